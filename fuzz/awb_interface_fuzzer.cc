// The white-balance interface layer's per-frame path and get requests with records from the host.
// The input is:
//   byte 0: interface state: bits 0-1 the white-balance mode (0 auto, 1 incandescent, 2 manual,
//           3 off), bit 2 lock, bit 3 still capture, bit 4 flash firing, bit 5 snapshot flash,
//           bit 6 longshot, bit 7 the debug metadata mode;
//   byte 1: the statistics bit depth; byte 2: the number of outputs asked of the frame;
//   bytes 3-8: the region counts and dimensions of the grid (h, v, total / 16 or 0 for h x v,
//           width, height, bit 0 of byte 8: two sets);
//   bytes 9-10: the get request's type (modulo 7) and camera index; byte 11: a set request sent
//           before the frame (code modulo 52; the pointer-carrying codes 1 and 50 are left out);
//   the rest: the grid's region records (repeated) and the payloads of both requests.
// One interface with a generated tuning serves every input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_interface.h"
#include "fuzz/awb_fuzz_grid.h"

namespace {

constexpr size_t kHeaderBytes = 13;

_awb_interface_t* Interface() {
  static _awb_interface_t* iface = [] {
    void* handle = nullptr;
    if (awb_interface_init(&handle) != 0) abort();
    auto* made = static_cast<_awb_interface_t*>(handle);
    static auto adapter = awb_testing::GeneratedAdapter(0);
    adapter->frame_skip_enable = 0;
    adapter->cfs_enable = 0;
    if (awb_testing::LoadTuning(static_cast<_awb_internal_control*>(made->handle), adapter.get()) != 0) abort();
    made->core_input.max_exp_index = 400;
    made->core_input.exp_index = 200;
    made->core_input.stats_gain = 1.0f;
    return made;
  }();
  return iface;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  _awb_interface_t* iface = Interface();
  const uint8_t state = data[0];
  static constexpr uint32_t kModes[4] = {0, 2, 9, 10};
  iface->current_wb = kModes[state & 3u];
  iface->awb_lock = (state >> 2) & 1u;
  iface->op_mode = (state & 8u) != 0 ? kAwbOpModeStill : kAwbOpModePreview;
  iface->flash_in_use = (state >> 4) & 1u;
  iface->snapshot_flash = (state >> 5) & 1u;
  iface->longshot = (state >> 6) & 1u;
  iface->debug_meta_mode = (state >> 7) & 1u;
  g_awbDebugMetadataMask = (state & 0x80u) != 0 ? 0x20000u : 0u;
  g_awbDebugMetadataLevel = (state & 0x80u) != 0 ? 2u : 0u;
  iface->stats_bit_depth = data[1];

  const uint8_t* h = data + 3;
  const uint8_t* rest = data + kHeaderBytes;
  const size_t rest_size = size - kHeaderBytes;
  std::vector<uint8_t> regions;
  StatsBayerGrid grid = MakeFuzzGrid(h, data[1], (h[5] & 1) != 0, rest, rest_size, &regions);
  iface->core_input.stats_grid = &grid;

  auto set = std::make_unique<_awb_set_parameter>();
  set->type = data[11] % 52u;
  set->camera = data[10];
  std::memcpy(set->payload, rest, std::min(rest_size, sizeof(set->payload)));
  auto out = std::make_unique<_awb_output_data>();
  if (set->type != 1 && set->type != 50) awb_interface_set_params(set.get(), out.get(), 1, iface);
  g_awbDebugMetadataMask = (state & 0x80u) != 0 ? 0x20000u : 0u;
  g_awbDebugMetadataLevel = (state & 0x80u) != 0 ? 2u : 0u;
  iface->awb_enabled = 1;
  iface->core_input.stats_grid = &grid;

  stats_t stats{};
  stats.stats_type_mask = kAwbStatsTypeBayerGrid;
  stats.frame_id = data[9];
  awb_interface_process(&stats, iface, out.get(), data[2]);
  awb_interface_pack_output(iface, out.get());

  auto param = std::make_unique<_awb_get_parameter>();
  param->type = data[9] % 7u;
  param->camera = data[10];
  auto* request = reinterpret_cast<uint8_t*>(&param->u);
  std::memcpy(request, rest, std::min(rest_size, sizeof(param->u)));
  awb_interface_get_params(param.get(), iface);

  iface->core_input.stats_grid = nullptr;
  return 0;
}
