// One white-balance frame through the core's process entry with a frame input record and a grid from
// the camera host. The input is:
//   bytes 0-527: the frame's input record (its last field, the grid pointer, is ours); byte 8 of it
//                (a word the core does not read) selects paths of the frame: bit 0 the plain
//                pre-flash handling, bit 1 the enhanced one, bit 2 single-LED mode, bit 3 colour
//                matrices, bit 4 the temporal-filter bypass, bits 5-7 the gain-adjustment mode;
//                byte 9 the pre-flash estimation state, byte 10 the forced dual-LED index,
//                byte 11 a core get request sent after the frame (code modulo 12, its request
//                data from the region bytes), byte 12 the debug-data level; byte 13 bits 0-1 the
//                face mode (face assistance and the spectral sensor), bits 2-3 the tuned frame
//                skip count, bit 4 the correlation skip, bit 5 its history-stability test; byte 14
//                the correlation threshold (in 255ths), byte 15 the correlation skip threshold
//                (modulo 5);
//   bytes 528-535: the grid header: horizontal and vertical region counts, 0 for a total of
//                horizontal x vertical or a total of that byte times 16, region width and height,
//                bit depth, bit 0 two sets per region, the sample step;
//   the rest: region records (24 or 48 bytes each), repeated to fill the total the header names.
// One instance with a generated tuning and a five-entry dual-LED table runs every input in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_get.h"
#include "camera/stats/awb/awb_core.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_process.h"
#include "fuzz/awb_fuzz_grid.h"

namespace {

constexpr size_t kRecordBytes = 528;
constexpr size_t kHeaderBytes = 8;

_awb_internal_control* Instance() {
  static awb_testing::Instance awb = [] {
    awb_testing::Instance made = awb_testing::NewInstance();
    if (made == nullptr) abort();
    static auto adapter = awb_testing::GeneratedAdapter(0);
    adapter->frame_skip_enable = 0;
    adapter->cfs_enable = 0;
    if (awb_testing::LoadTuning(made.get(), adapter.get()) != 0) abort();
    awb_testing::ApplyScreeningTuning(made.get());
    awb_testing::ApplyFrameTuning(made.get());
    return made;
  }();
  return awb.get();
}

void DualLedTable(_awb_internal_control* awb) {
  awb_dual_led_settings_type& d = awb->frame_tuning.dual_led;
  d = awb_dual_led_settings_type{};
  d.enable = 1;
  d.current_step = 12.5f;
  d.slope = 1.0f;
  d.entry_count = 5;
  for (int i = 0; i < 5; ++i) {
    const float f = static_cast<float>(i) / 4.0f;
    d.entry[i] = awb_led_combination_type{static_cast<uint16_t>(1000 - 250 * i), static_cast<uint16_t>(250 * i),
                                          0.7f - 0.2f * f, 0.5f + 0.2f * f, 1.0f + f, 0.0f, 2.0f, 0.0f};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kRecordBytes + kHeaderBytes) return 0;
  _awb_internal_control* awb = Instance();
  awb_input_params_type input{};
  std::memcpy(&input, data, kRecordBytes);
  const uint8_t* h = data + kRecordBytes;
  const size_t rest = size - kRecordBytes - kHeaderBytes;
  std::vector<uint8_t> regions;
  StatsBayerGrid grid = MakeFuzzGrid(h, h[5], (h[6] & 1) != 0, h + kHeaderBytes, rest, &regions);
  input.stats_grid = &grid;

  const uint8_t paths = input.unused8[0];
  awb_frame_tuning_type& t = awb->frame_tuning;
  t.preflash_handling_enable = paths & 1u;
  t.preflash_enhance_enable = (paths >> 1) & 1u;
  t.single_led_mode = (paths >> 2) & 1u;
  t.ccm_enable = (paths >> 3) & 1u;
  awb->bypass_temporal_filter = (paths >> 4) & 1u;
  t.gain_adjust_mode = paths >> 5;
  awb->aec.led_estimation_state = input.unused8[1];
  awb->dual_led_forced_idx = static_cast<int8_t>(input.unused8[2]);
  awb->sample_step = h[7];
  if (t.dual_led.enable == 0) DualLedTable(awb);
  // Face assistance and the spectral sensor (face mode 1 turns the spectral path off), and the
  // frame skips.
  const uint8_t modes = input.unused8[5];
  const int face_mode = modes & 3;
  if (awb->face_awb_mode != face_mode) {
    awb->face_awb_mode = face_mode;
    awb_bayer_face_init(awb);
  }
  t.frame_skip_count = (modes >> 2) & 3u;
  t.history_stability_enable = (modes >> 5) & 1u;
  awb->derived.cfs_enable = (modes >> 4) & 1u;
  awb->derived.cfs_param = static_cast<float>(input.unused8[6]) / 255.0f;
  awb->derived.cfs_skip_threshold = input.unused8[7] % 5;

  awb_output_params_type output{};
  awb_process(awb, &input, &output);
  awb_output_eztune_data_type eztune{};
  awb_process_pack_eztune_output(awb, &eztune);

  // A get request: code and level from the record, request data from the region bytes; the output
  // pointers the caller supplies (metadata buffer, tool record) are ours.
  static uint8_t metadata[kAwbDebugDataBytes];
  auto info = std::make_unique<awb_get_param_info_type>();
  auto answer = std::make_unique<awb_get_param_output_type>();
  info->type = input.unused8[3] % 12u;
  auto* request = reinterpret_cast<uint8_t*>(&info->u);
  for (size_t k = 0; k < sizeof(info->u); ++k) request[k] = rest > 0 ? h[kHeaderBytes + k % rest] : 0;
  awb->metadata_level = input.unused8[4] % 4u;
  if (info->type == AWB_GET_METADATA_INFO) answer->u.metadata.buffer = metadata;
  if (info->type == AWB_GET_EZTUNE_INFO) answer->u.eztune = &eztune;
  awb_get_param(awb, info.get(), answer.get());
  awb->current_stats = nullptr;
  awb->saved_input = nullptr;
  return 0;
}
