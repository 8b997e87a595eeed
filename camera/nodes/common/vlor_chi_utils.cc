/*
 * Gives the node plug-ins their common groundwork: checks on host records before they are read,
 * the answer to a buffer query, shared vendor-tag tables and a locked copy of the host interface.
 * An entry point passes AcceptNodeCallbacks before it fills the host's table, and each process
 * request passes CheckProcessRequest before it reaches a manager. Failures come back as false or
 * as a host result code. The interface copy is the mutable state here: SetFrom and Set write it,
 * and Get hands it out by value, all under one mutex.
 */
#include "camera/nodes/common/vlor_chi_utils.h"

#include <cstdarg>

void VlorLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  __android_log_vprint(ANDROID_LOG_ERROR, kVlorNoLogTag, format, args);
  va_end(args);
}

int VlorChiUtils::DummyGetCaps(ChiNodeCapsInfo* caps_info) {
  if (caps_info == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kVlorNoLogTag, "%s", "Invalid argument: caps_info is nullptr.");
    return kVlorChiInvalidArg;
  }
  caps_info->nodeCapsMask = 0;
  return kVlorChiSuccess;
}

int VlorChiUtils::DummyQueryBufferInfo(ChiNodeQueryBufferInfo* query_buffer_info) {
  // The null option makes the input ask for the same buffer requirement as the output.
  return camera_vlor_chi_utils::AnswerBufferQuery(query_buffer_info, kVlorNoLogTag, nullptr);
}

#include <cstddef>

namespace camera_vlor_chi_utils {

const ChiVendorTagData kNodeEnabledTags[1] = {{"Enabled", 0, 0, 4}};
// A plug-in's section table repeats this length as a plain number, so a new tag also means
// changing the extern declaration and that count.
const ChiVendorTagData kVlorCameraSettingsTags[4] = {{"eis_margin", 0, 0, 4},
                                                     {"eis_compensation_transform", 0, 0, 36},
                                                     {"scaler_crop_region_source", 0, 0, 16},
                                                     {"scaler_crop_region_warped", 0, 0, 16}};

bool AcceptNodeCallbacks(const ChiNodeCallbacks* node_callbacks, const char* log_tag) {
  if (node_callbacks == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", "Invalid argument: node_callbacks is nullptr.");
    return false;
  }
  // The size must match exactly, because the table is about to be written and another size means
  // another layout.
  if (node_callbacks->size != sizeof(ChiNodeCallbacks)) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "Chi API structure mismatch (Ver%d.%d), size = %d(expected = %zu)",
                        node_callbacks->majorVersion, node_callbacks->minorVersion, node_callbacks->size,
                        sizeof(ChiNodeCallbacks));
    return false;
  }
  return true;
}

bool ReadableCreateRecord(const ChiNodeCreateInfo* create_info) {
  // Only the fields up to the mode word are guaranteed, 40 + 4 = 44 bytes; a reader of later
  // fields needs its own size check.
  return create_info != nullptr && create_info->size >= offsetof(ChiNodeCreateInfo, modeWord) + 4;
}

int CheckProcessRequest(const ChiNodeProcessRequestInfo* info) {
  if (info == nullptr || info->hNodeSession == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kVlorNoLogTag, "%s", "Invalid argument");
    return kVlorChiInvalidArg;
  }
  // A minimum rather than an exact match, so a longer record is accepted. The size can only be
  // read after the null check above.
  if (info->size < sizeof(ChiNodeProcessRequestInfo)) {
    __android_log_print(ANDROID_LOG_ERROR, kVlorNoLogTag, "%s", "CHINODEPROCESSREQUESTINFO is smaller than expected");
    return kVlorChiFailed;
  }
  return kVlorChiSuccess;
}

int AnswerBufferQuery(ChiNodeQueryBufferInfo* query_buffer_info, const char* log_tag,
                      const ChiNodeBufferRequirement* input_option) {
  constexpr char kInvalid[] = "Invalid argument: query_buffer_info is nullptr.";
  if (query_buffer_info == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", kInvalid);
    return kVlorChiInvalidArg;
  }
  ChiNodeQueryBufferInfo& q = *query_buffer_info;
  // A count other than one is only logged here: with 2 ports the query goes on using the first,
  // while 0 is refused further down.
  if (q.numInputPorts != 1) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "Input number %d is not one. Please check.",
                        static_cast<int>(q.numInputPorts));
  }
  if (q.numOutputPorts != 1) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "Output number %d is not one. Please check.",
                        static_cast<int>(q.numOutputPorts));
  }
  // The first ports and the first connected requirement must be there before they are read.
  if (q.numInputPorts == 0 || q.numOutputPorts == 0 || q.pInputOptions == nullptr ||
      q.pOutputPortQueryInfo == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", kInvalid);
    return kVlorChiInvalidArg;
  }
  ChiOutputPortQueryBufferInfo& output = q.pOutputPortQueryInfo[0];
  if (output.numConnectedInputPorts != 1) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "Output port connection %d is not one. Please check.",
                        static_cast<int>(output.numConnectedInputPorts));
  }
  if (output.numConnectedInputPorts == 0 || output.pBufferRequirementsOfInputPorts == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", kInvalid);
    return kVlorChiInvalidArg;
  }
  const ChiNodeBufferRequirement requirement = output.pBufferRequirementsOfInputPorts[0];
  output.outputBufferOption = requirement;
  q.pInputOptions[0].inputBufferOption = input_option != nullptr ? *input_option : requirement;
  return kVlorChiSuccess;
}

void NodeInterfaceCopy::Set(const ChiNodeInterface& host_interface) {
  std::lock_guard<std::mutex> lock(mutex_);
  copy_ = host_interface;
}

void NodeInterfaceCopy::SetFrom(const ChiNodeInterface* host_interface, const char* log_tag) {
  if (host_interface == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", "Invalid argument: chi_node_interface is nullptr.");
    return;
  }
  // Set takes the lock itself. std::mutex is not recursive, so it must not be held here.
  Set(*host_interface);
}

ChiNodeInterface NodeInterfaceCopy::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The returned copy is made before the lock is released, so a concurrent Set cannot mix into it.
  return copy_;
}

}  // namespace camera_vlor_chi_utils
