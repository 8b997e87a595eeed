// The white-balance statistics screening on a grid from the camera host. The input is the grid's
// header and then its region records:
//   bytes 0-1: horizontal and vertical region counts (one byte each);
//   byte 2: 0 gives a total of horizontal x vertical, any other value a total of that byte times 16;
//   bytes 3-4: region width and height in pixels (one byte each);
//   byte 5: bit depth; byte 6: bit 0 two sets per region, bit 1 the statistics-format flag;
//   byte 7: sample step;
//   the rest: region records (24 or 48 bytes each), repeated to fill the total the header names.
// One instance with a generated tuning screens every input and makes its grey and white decisions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_decision.h"
#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "fuzz/awb_fuzz_grid.h"

namespace {

_awb_internal_control* Instance() {
  static awb_testing::Instance awb = [] {
    awb_testing::Instance made = awb_testing::NewInstance();
    if (made == nullptr) abort();
    static auto adapter = awb_testing::GeneratedAdapter(0);
    if (awb_testing::LoadTuning(made.get(), adapter.get()) != 0) abort();
    return made;
  }();
  return awb.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  _awb_internal_control* awb = Instance();
  std::vector<uint8_t> regions;
  StatsBayerGrid grid = MakeFuzzGrid(data, data[5], (data[6] & 1) != 0, data + 8, size - 8, &regions);
  awb->current_stats = &grid;
  awb->stats_format_flag = (data[6] & 2) != 0 ? 1 : 0;
  awb->sample_step = data[7];
  awb->stats_gain = 1.0f + static_cast<float>(data[7] & 3);
  awb->exp_index = 150 + data[6];
  awb->lux_idx = 200.0f;
  awb_bayer_stat_screening(awb, nullptr);
  awb_bayer_stat_initial_decision(awb);
  awb_bayer_white_decision(awb);
  awb->current_stats = nullptr;
  return 0;
}
