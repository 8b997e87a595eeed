// The exposure core's set request and per-frame input from bytes that a host's values fill: one set
// request (code and payload), then one frame whose input-entry list and statistics copy come from
// the input (a tuning request also hands back stored LED-calibration results: the record is the
// payload's first bytes). The input is:
//   bytes 0-3: the set request's code (little-endian); then 256 payload bytes; then the frame's
//   input (entry list, then statistics), cut short at the end of the input and zero-filled past it.
// Payloads that are pointers inside this process (camera information, calibration) are cleared: the
// plug-in hands its own pointers there. The statistics' pointers are replaced by planes and
// histograms of the sizes the plug-in hands (planes of the record's `max_regions`, at most 3,888
// regions; histograms of the record's bin count), filled with the input's bytes. One core serves
// every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "camera/stats/aec/common/aec_tuning_types.h"
#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/aec_core_types.h"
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
    static std::vector<uint8_t> block(kAecTuningBlockBytes);
    for (size_t i = 0; i < block.size(); ++i) block[i] = size > 0 ? data[i % size] : 0;
    request.u.init.tuning_data = block.data();
    // The warm-start store is the plug-in's own record; the other two pointers are never read.
    static aec_warm_start_store_t store;
    store = aec_warm_start_store_t{};
    request.u.init.warm_start.store = &store;
    request.u.init.unread = nullptr;
    // The stored LED-calibration results the host hands back: a record filled with the input's bytes.
    static _aec_led_cal_output_t calibration;
    std::memset(&calibration, 0, sizeof(calibration));
    std::memcpy(&calibration, data + at - payload, std::min(payload, sizeof(calibration)));
    request.u.init.led_calibration = &calibration;
  }
  aec_set_param(aec, &request);

  auto input = std::make_unique<aec_core_input_type>();
  std::memset(input.get(), 0, sizeof(*input));
  std::memcpy(input.get(), data + at, std::min(size - at, sizeof(*input)));
  auto output = std::make_unique<aec_core_output_type>();
  // Statistics planes and histograms as the plug-in hands them: owned arrays of the sizes the
  // record states, filled with the input's bytes.
  static std::vector<uint32_t> planes[16];
  static std::vector<uint32_t> hists[4];
  static std::vector<uint32_t> hdr_luma(256);
  auto fill = [&](std::vector<uint32_t>& v, size_t n, size_t salt) {
    v.assign(n, 0);
    for (size_t i = 0; i < n && size > 0; ++i) {
      const size_t k = (i * 4 + salt) % size;
      v[i] = data[k] | (static_cast<uint32_t>(data[(k + 1) % size]) << 8);
    }
  };
  q3a_core_bg_stats_type& bg = input->stats.bg;
  bg.max_regions = std::min<uint32_t>(bg.max_regions, kAecMaxBgRegions);
  uint32_t** plane_ptrs[16] = {&bg.r_sum,  &bg.r_count,  &bg.r_sum2,  &bg.r_count2, &bg.gr_sum, &bg.gr_count,
                               &bg.gr_sum2, &bg.gr_count2, &bg.b_sum,  &bg.b_count,  &bg.b_sum2, &bg.b_count2,
                               &bg.gb_sum, &bg.gb_count, &bg.gb_sum2, &bg.gb_count2};
  for (size_t p = 0; p < 16; ++p) {
    const bool present = (reinterpret_cast<uintptr_t>(*plane_ptrs[p]) & 1) != 0;
    fill(planes[p], bg.max_regions, p);
    *plane_ptrs[p] = present ? planes[p].data() : nullptr;
  }
  q3a_core_bhist_stats_type& hist = input->stats.bhist;
  for (size_t h = 0; h < 4; ++h) {
    fill(hists[h], hist.num_bins, 7 * h);
    hist.hist[h] = hists[h].data();
  }
  fill(hdr_luma, 256, 3);
  input->stats.hdr_vid_luma = (reinterpret_cast<uintptr_t>(input->stats.hdr_vid_luma) & 1) != 0 ? hdr_luma.data()
                                                                                                 : nullptr;
  aec_process(aec, input.get(), output.get());
  return 0;
}
