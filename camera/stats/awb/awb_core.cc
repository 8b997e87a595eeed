/*
 * Manages the lifetime of a white-balance instance behind an opaque handle and relays requests to
 * it. awb_init builds a control block and links a custom-data block into it, and the handle it
 * yields is what the other calls cast back. Get, set and process check their pointers, forward to
 * a dispatcher and return its code unchanged. awb_deinit releases the blocks and ends the handle's
 * use.
 */
#include "camera/stats/awb/awb_core.h"

#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/algorithm/awb_get.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"
#include "platform/camera/camx_utils.h"

namespace {

constexpr size_t kAwbAllocAlignment = 8;

awb_core_testing::ObjectSizeFunction g_object_size = nullptr;

// A null hook falls through to awb_get_object_size, so the check in awb_init has a figure to
// compare in both cases.
unsigned int object_size(_awb_internal_control* awb) {
  return g_object_size != nullptr ? g_object_size(awb) : awb_get_object_size(awb);
}

}  // namespace

namespace awb_core_testing {
void SetObjectSizeFunction(ObjectSizeFunction function) { g_object_size = function; }
}  // namespace awb_core_testing

// Writes *handle only on success, so the caller's value survives each failure.
int awb_init(void** handle) {
  if (handle == nullptr) {
    AWB_LOG_ERROR("invalid input %p", static_cast<void*>(handle));
    return 3;
  }
  auto* awb = static_cast<_awb_internal_control*>(
      CamX::Utils::CallocAligned(kAwbInternalControlBytes, kAwbAllocAlignment));
  if (awb == nullptr) {
    AWB_LOG_ERROR("memory alloc failed");
    return 2;
  }
  const unsigned int reported = object_size(awb);
  // Runs before the second allocation, leaving a single block to undo. A reported 1234 against
  // 7106968 frees it and returns 2.
  if (reported != kAwbInternalControlBytes) {
    AWB_LOG_ERROR("ERROR: AWB control structure size mismatch.");
    AWB_LOG_ERROR("ERROR: Newly allocated size=%u, precompiled mm-camera-lib size=%u",
                  kAwbInternalControlBytes, reported);
    CamX::Utils::FreeAligned(awb);
    return 2;
  }
  auto* custom = static_cast<_awb_custom_data*>(
      CamX::Utils::CallocAligned(kAwbCustomDataBytes, kAwbAllocAlignment));
  if (custom == nullptr) {
    AWB_LOG_ERROR("memory alloc failed for awb custom data");
    CamX::Utils::FreeAligned(awb);
    return 2;
  }
  // Clears after the size query has had the block, and before the fields below are set, which it
  // would otherwise wipe.
  CamX::Utils::Memset(awb, 0, kAwbInternalControlBytes);
  awb->first_init = 1;
  awb->bypass_temporal_filter = 0;
  CamX::Utils::Memset(custom, 0, kAwbCustomDataBytes);
  // Ownership passes to the instance; awb_deinit frees it.
  awb->awb_custom_data_p = custom;
  *handle = awb;
  return 0;
}

int awb_get_param(void* handle, const awb_get_param_info_type* info, awb_get_param_output_type* out) {
  if (handle == nullptr || info == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input %p,%p,%p", handle, static_cast<const void*>(info),
                  static_cast<void*>(out));
    return 3;
  }
  const int rc = awb_core_get_param(static_cast<_awb_internal_control*>(handle), info, out);
  if (rc != 0) AWB_LOG_ERROR("awb get parameter failed: %d", rc);
  return rc;
}

int awb_set_param(void* handle, const awb_set_param_info_type* info) {
  if (handle == nullptr || info == nullptr) {
    AWB_LOG_ERROR("invalid input %p %p", handle, static_cast<const void*>(info));
    return 3;
  }
  const int rc = awb_core_set_param(static_cast<_awb_internal_control*>(handle), info);
  if (rc != 0) AWB_LOG_ERROR("awb set parameter failed: %d", rc);
  return rc;
}

int awb_process(void* handle, const awb_input_params_type* in, awb_output_params_type* out) {
  if (handle == nullptr || in == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input %p %p %p", handle, static_cast<const void*>(in),
                  static_cast<void*>(out));
    return 3;
  }
  auto* awb = static_cast<_awb_internal_control*>(handle);
  const int rc = awb_core_process(awb, in, out);
  // A frame before the tuning load is refused by the core with its own line.
  if (rc != 0 && awb->tuning_loaded != 0) AWB_LOG_ERROR("awb process failed: %d", rc);
  return rc;
}

void awb_deinit(void* handle) {
  if (handle == nullptr) return;
  auto* awb = static_cast<_awb_internal_control*>(handle);
  // The history pointer stays null until a tuning load allocates it. Both linked blocks must go
  // before the control block that holds their pointers.
  if (awb->awb_history != nullptr) CamX::Utils::FreeAligned(awb->awb_history);
  if (awb->awb_custom_data_p != nullptr) CamX::Utils::FreeAligned(awb->awb_custom_data_p);
  CamX::Utils::FreeAligned(awb);
}

// Returns an address inside the control block, not a copy, so it is valid only until awb_deinit.
void* awb_core_get_EXIF_debug_data(void* handle) {
  if (handle == nullptr) {
    AWB_LOG_ERROR("awb handle NULL");
    return nullptr;
  }
  return static_cast<_awb_internal_control*>(handle)->debug_data;
}
