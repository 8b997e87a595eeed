// The exposure core's set request and per-frame input from bytes that a host's values fill: one set
// request (code and payload), then one frame whose input-entry list and statistics copy come from
// the input. The input is:
//   bytes 0-3: the set request's code (little-endian); then 256 payload bytes; then the frame's
//   input (entry list, then statistics), cut short at the end of the input and zero-filled past it.
// Payloads that are pointers inside this process (camera information, calibration) are cleared: the
// plug-in hands its own pointers there. One core serves every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/aec/common/aec_tuning_types.h"
#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

namespace {

_aec_internal_control* Core() {
  static _aec_internal_control* core = [] {
    _aec_internal_control* made = nullptr;
    if (aec_init(&made) != 0) abort();
    return made;
  }();
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _aec_internal_control* aec = Core();
  aec_core_set_param_type request;
  std::memset(&request, 0, sizeof(request));
  size_t at = 0;
  const size_t code_bytes = std::min<size_t>(size, 4);
  std::memcpy(&request.type, data, code_bytes);
  at += code_bytes;
  const size_t payload = std::min(size - at, sizeof(request.u.raw));
  std::memcpy(request.u.raw, data + at, payload);
  at += payload;
  if (request.type == AEC_SET_CAMERA_INFO || request.type == AEC_SET_CALIBRATION_DATA) request.u.pointer = nullptr;
  // The tuning requests carry the plug-in's tuning block: a block of the plug-in's size, filled with
  // the input's bytes.
  if (request.type == AEC_SET_COPY_CHROMATIX_SENSOR || request.type == AEC_SET_INIT_CHROMATIX_SENSOR) {
    static std::vector<uint8_t> block(kAecTuningAdapterOffset + sizeof(aec_tuning_adapter) + 72 + 56 + 72);
    for (size_t i = 0; i < block.size(); ++i) block[i] = size > 0 ? data[i % size] : 0;
    request.u.init.tuning_data = block.data();
    // The warm-start store is the plug-in's own record; the other two pointers are never read.
    static aec_warm_start_store_t store;
    store = aec_warm_start_store_t{};
    request.u.init.warm_start.store = &store;
    request.u.init.unread = nullptr;
    request.u.init.led_calibration = nullptr;
  }
  aec_set_param(aec, &request);

  auto input = std::make_unique<aec_core_input_type>();
  std::memset(input.get(), 0, sizeof(*input));
  std::memcpy(input.get(), data + at, std::min(size - at, sizeof(*input)));
  auto output = std::make_unique<aec_core_output_type>();
  aec_process(aec, input.get(), output.get());
  return 0;
}
