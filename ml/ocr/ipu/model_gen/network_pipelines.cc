#include "ml/ocr/ipu/model_gen/network_pipelines.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/program_parts.h"
#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

namespace {

using ocr::glyphon::KernletLayer;

}  // namespace

namespace {

// A layer whose constants are read at run time (a layer of a loop over layers): its biases (1 x 1)
// and rescaling constants lie in the plane `constants_plane` (a scalar register) of `weights`, the
// constants of this layer in block row `constants_row` (see LoopedTailLayerWeights).
struct RunTimeLayer {
  std::string weights;
  std::string constants_plane;
  int constants_row = 0;
};

// The rescaling constants of a run-time layer, each a 32-bit value: its low half in row
// 4 constants_row + 2, its high half in the row below, at the column of its index.
enum RunTimeConstant {
  kRtInputZeroPoint,
  kRtMultiplierLow,
  kRtMultiplierHigh,
  kRtMultiplierHighTwice,
  kRtShift,
  kRtHalfMask,
  kRtMask,
  kRtOutputZeroPoint,
  kRtOutputMin,
  kRtOutputMax,
  kRtConstants
};

// The 32-bit values of `layer`'s constants in the order of RunTimeConstant.
std::vector<int32_t> RunTimeConstantValues(const LayerConstants& layer) {
  CHECK(layer.left_shift == 0) << "a run-time layer has no left shift";
  const Halves m = Split(layer.multiplier);
  const int32_t mask = static_cast<int32_t>((int64_t{1} << layer.shift) - 1);
  return {layer.input_zero_point,
          m.low,
          m.high,
          2 * m.high,
          layer.shift,
          mask >> 1,
          mask,
          layer.output_zero_point,
          layer.output_min,
          layer.output_max};
}

// The constants of a run-time layer, read for all lanes into scalar registers.
struct RunTimeValues {
  std::string input_zero_point;     // 16-bit
  std::vector<std::string> values;  // 32-bit, by RunTimeConstant
};
RunTimeValues ReadRunTimeValues(LoopWriter* l, const RunTimeLayer& rt) {
  const std::string plane = l->Read(rt.weights, rt.constants_plane);
  const std::string row = Number(4 * rt.constants_row + 2);
  const std::string high_row = Number(4 * rt.constants_row + 3);
  RunTimeValues values;
  values.input_zero_point = l->Lane(plane, Number(kRtInputZeroPoint), row);
  for (int k = 0; k < kRtConstants; ++k) {
    values.values.push_back(
        k == kRtInputZeroPoint ? "" : l->Pack(l->Lane(plane, Number(k), row), l->Lane(plane, Number(k), high_row)));
  }
  return values;
}

// EmitRescale with the constants of `v` (a shift of 0 goes through the rounding divide unchanged).
std::string EmitRunTimeRescale(StageWriter* w, const RunTimeValues& v, const std::string& acc) {
  const std::vector<std::string>& c = v.values;
  const RescaleOperands operands{c[kRtMultiplierLow],   c[kRtMultiplierHigh], c[kRtMultiplierHighTwice],
                                 c[kRtShift],           c[kRtHalfMask],       c[kRtMask],
                                 c[kRtOutputZeroPoint], c[kRtOutputMin],      c[kRtOutputMax]};
  return EmitRescaleWith(w, operands, acc, true, true);
}

constexpr char kDescribedLaneBuffer[] = "__act0";

// The descriptor of a (depthwise, 1 x 1) pair: 16-bit values in row kDescriptorRow of the pair's
// constants plane, at the column of their field. The depthwise layer runs in place at its entry
// base; the 1 x 1 layer adds the taps of up to two parts of 64 input channels, part 0 with its
// factor planes in the factors buffer, part 1 in the layers buffer (a part of no rows adds
// nothing; a part of a layer of fewer inputs has factors 0 for the others), and writes its groups
// of 4 channels from its output entry base on. Counts are kept less 1 and entries as offsets, so
// that masks give the compiler the bounds of every index.
constexpr int kDescriptorRow = 10;
// Rows of 16 input channels of a 1 x 1 part (64 channels).
constexpr int kPartRows = kLoopedPlaneInputs / kLanes;
enum DescriptorField {
  kDwBase,      // entry of the depthwise layer's first two channels (0 or kRegionEntries)
  kDwPlanes,    // its weight planes (16 channels each), less 1 (0 .. 7)
  kDwTaps,      // its first weight plane in the layers buffer
  kPwGroups,    // output groups of the 1 x 1 layer, less 1 (0 .. 15)
  kPwOut,       // entry of its first two output channels (0 or kRegionEntries)
  kPwIn0,       // part 0: entry of its first input channels (0 or kRegionEntries),
  kPwRows0,     //   its rows (0, or kPartRows),
  kPwFactors0,  //   its first factor plane (group 0) in the factors buffer
  kPwIn1,       // part 1, the same, its entry less kRegionEntries, its factor planes in the
  kPwRows1,     //   layers buffer
  kPwFactors1,
  kPwIn2,    // part 2 (a program with a second factors buffer only), as part 0, its factor
  kPwRows2,  //   planes in the second factors buffer
  kPwFactors2,
  kDescriptorFields
};

// Where everything of a described-layers program lies: the descriptors, the planes of its two
// weights buffers and their values.
struct DescribedLayout {
  std::string error;  // empty when the layers fit; otherwise why not
  std::vector<std::vector<int>> descriptors;
  int input_entry = 0;   // of the program's input
  int output_entry = 0;  // of the last layer's output
  int factor_planes = 0;
  int layer_planes = 0;
  std::vector<uint16_t> factors;
  std::vector<uint16_t> layer_weights;
  // The second factors buffer (a program that has one): its planes and values.
  int second_factor_planes = 0;
  std::vector<uint16_t> second_factors;
};

// The layout of `layers`: pairs of a depthwise layer and a 1 x 1 layer. The layers buffer holds
// the pairs' constants planes (plane p for pair p: the 1 x 1 biases and both layers' constants as
// for LoopedTailLayerWeights, the descriptor in row kDescriptorRow), then each depthwise layer's
// planes (LoopedDepthwiseWeights), then the 1 x 1 parts that the factors buffer had no room for.
// A 1 x 1 layer's part is its factor planes (LoopedPointwiseWeights) of one 64-channel part of
// its input, one plane per group; parts go to the factors buffer while it has room (part 0), the
// others to the layers buffer (part 1). With `second_factors` a first part that finds no room in
// the factors buffer goes to a second factors buffer while it has room (part 2), before the layers
// buffer.
DescribedLayout Describe(const std::vector<LayerConstants>& layers, bool second_factors = false) {
  DescribedLayout layout;
  if (layers.size() < 2 || layers.size() % 2 != 0) {
    layout.error =
        Number(static_cast<int64_t>(layers.size())) + " layers: pairs of a depthwise and a 1 x 1 layer expected";
    return layout;
  }
  layout.error = CheckLoopedChain(layers);
  if (!layout.error.empty()) return layout;
  const int pairs = static_cast<int>(layers.size() / 2);
  for (size_t i = 0; i < layers.size() && layout.error.empty(); ++i) {
    const LayerConstants& layer = layers[i];
    const bool pointwise = i % 2 == 1;
    const KernletLayer::Kind kind = pointwise ? KernletLayer::kConv1x1 : KernletLayer::kDepthwise3x3;
    std::string error;
    if (layer.kind != kind) error = pointwise ? "a 1 x 1 layer expected" : "a depthwise 3 x 3 layer expected";
    const int limit = i <= 1 ? 2 * kLoopedPlaneInputs : kLoopedPlaneInputs;
    if (error.empty() && layer.input_depth > limit) {
      error = "input depth " + Number(layer.input_depth) + ", more than the " + Number(limit) +
              " channels lane memory keeps";
    }
    if (error.empty() && pointwise && layer.output_depth > kLoopedPlaneInputs) {
      error = "output depth " + Number(layer.output_depth) + ", more than the " + Number(kLoopedPlaneInputs) +
              " channels lane memory keeps";
    }
    if (!error.empty()) layout.error = "layer " + Number(static_cast<int64_t>(i) + 1) + ": " + error;
  }
  if (!layout.error.empty()) return layout;

  std::vector<uint16_t> part1;
  layout.input_entry = pairs % 2 == 1 || layers.front().input_depth > kLoopedPlaneInputs ? kRegionEntries : 0;
  int at = layout.input_entry;
  int taps = pairs;  // the depthwise planes follow the constants planes
  for (int p = 0; p < pairs; ++p) taps += LoopedDepthwiseWeightPlanes(layers[2 * p]);
  int dw_first = pairs;
  std::vector<uint16_t> taps_values;
  for (int p = 0; p < pairs; ++p) {
    const LayerConstants& depthwise = layers[2 * p];
    const LayerConstants& pointwise = layers[2 * p + 1];
    std::vector<int> d(kDescriptorFields, 0);
    d[kDwBase] = at;
    d[kDwPlanes] = LoopedDepthwiseWeightPlanes(depthwise) - 1;
    d[kDwTaps] = dw_first;
    dw_first += LoopedDepthwiseWeightPlanes(depthwise);
    const std::vector<uint16_t> dw = LoopedDepthwiseWeights(depthwise);
    taps_values.insert(taps_values.end(), dw.begin(), dw.end());
    const int groups = (pointwise.output_depth + kLoopedGroup - 1) / kLoopedGroup;
    d[kPwGroups] = groups - 1;
    d[kPwOut] = at == 0 ? kRegionEntries : 0;
    const std::vector<uint16_t> factors = LoopedPointwiseWeights(pointwise);
    const int parts = InputChunks(pointwise);
    for (int part = 0; part < parts; ++part) {
      const auto first = factors.begin() + static_cast<std::ptrdiff_t>(part * groups * kPlane);
      const auto last = first + static_cast<std::ptrdiff_t>(groups * kPlane);
      const int entry = at + kRegionEntries * part;
      // The first part goes to the factors buffer while it has room; a second part, and a first
      // one that finds no room, go to the layers buffer (each buffer serves one part of a layer,
      // and the layers buffer's part reads entries from kRegionEntries on).
      if (part == 0 && layout.factor_planes + groups <= kMaxInputPlanes) {
        d[kPwIn0] = entry;
        d[kPwRows0] = kPartRows;
        d[kPwFactors0] = layout.factor_planes;
        layout.factor_planes += groups;
        layout.factors.insert(layout.factors.end(), first, last);
      } else if (part == 0 && second_factors && layout.second_factor_planes + groups <= kMaxInputPlanes) {
        d[kPwIn2] = entry;
        d[kPwRows2] = kPartRows;
        d[kPwFactors2] = layout.second_factor_planes;
        layout.second_factor_planes += groups;
        layout.second_factors.insert(layout.second_factors.end(), first, last);
      } else if (d[kPwRows1] == 0 && entry >= kRegionEntries) {
        d[kPwIn1] = entry - kRegionEntries;
        d[kPwRows1] = kPartRows;
        d[kPwFactors1] = taps + static_cast<int>(part1.size() / kPlane);
        part1.insert(part1.end(), first, last);
      } else {
        layout.error =
            "layer " + Number(2 * p + 2) + ": its factors fit neither the factors buffer nor the layers buffer";
        return layout;
      }
    }
    layout.descriptors.push_back(d);
    at = d[kPwOut];
  }
  layout.output_entry = at;
  // The constants planes, then the depthwise planes, then the second parts.
  for (int p = 0; p < pairs; ++p) {
    const LayerConstants& depthwise = layers[2 * p];
    const LayerConstants& pointwise = layers[2 * p + 1];
    std::vector<uint16_t> constants(kPlane, 0);
    for (int o = 0; o < pointwise.output_depth; ++o) {
      const int g = o / kLoopedGroup;
      const size_t bias_at = (kLoopedGroup * (g / 4)) * kLanes + kLoopedGroup * (g % 4) + o % kLoopedGroup;
      const uint32_t bias = static_cast<uint32_t>(pointwise.bias[o]);
      constants[bias_at] = static_cast<uint16_t>(bias & 0xffff);
      constants[bias_at + kLanes] = static_cast<uint16_t>(bias >> 16);
    }
    const LayerConstants* pair[] = {&pointwise, &depthwise};
    for (int row = 0; row < 2; ++row) {
      const std::vector<int32_t> layer_values = RunTimeConstantValues(*pair[row]);
      for (size_t k = 0; k < layer_values.size(); ++k) {
        const uint32_t value = static_cast<uint32_t>(layer_values[k]);
        constants[(4 * row + 2) * kLanes + k] = static_cast<uint16_t>(value & 0xffff);
        constants[(4 * row + 3) * kLanes + k] = static_cast<uint16_t>(value >> 16);
      }
    }
    for (int k = 0; k < kDescriptorFields; ++k) {
      constants[kDescriptorRow * kLanes + k] = static_cast<uint16_t>(layout.descriptors[p][k]);
    }
    layout.layer_weights.insert(layout.layer_weights.end(), constants.begin(), constants.end());
  }
  layout.layer_weights.insert(layout.layer_weights.end(), taps_values.begin(), taps_values.end());
  layout.layer_weights.insert(layout.layer_weights.end(), part1.begin(), part1.end());
  layout.layer_planes = static_cast<int>(layout.layer_weights.size() / kPlane);
  if (layout.layer_planes > kMaxInputPlanes) {
    layout.error = "the layers buffer takes " + Number(layout.layer_planes) + " planes, more than the " +
                   Number(kMaxInputPlanes) + " of a DRAM input";
  }
  return layout;
}

// Field `field` of the descriptor in the constants plane `plane` (read), for all lanes.
std::string DescriptorValue(LoopWriter* l, const std::string& plane, DescriptorField field) {
  return l->Lane(plane, Number(field), Number(kDescriptorRow));
}

// `value` (a descriptor's entry base, 0 or kRegionEntries) plus `offset`, with the compiler's bounds
// of offset .. offset + kRegionEntries. (The bounds come from masks, one instruction each.)
std::string EntryBase(LoopWriter* l, const std::string& value, int offset = 0) {
  const std::string base = l->Scalar("and.b16", {value, Number(kRegionEntries)});
  return offset == 0 ? base : l->Scalar("add.b16", {base, Number(offset)});
}

// A loop's end of 1 .. at_most (a power of two) from a descriptor's `value`, the end less 1.
std::string Count(LoopWriter* l, const std::string& value, int at_most) {
  return l->Scalar("add.b16", {l->Scalar("and.b16", {value, Number(at_most - 1)}), "1"});
}

// `value` (a descriptor's first weight plane, 0 .. 63) with the compiler's bounds of 0 .. 63.
std::string PlaneBase(LoopWriter* l, const std::string& value) {
  return l->Scalar("and.b16", {value, Number(kMaxInputPlanes - 1)});
}

// Rescales `sums` (4 channels' 32-bit sums) with the constants of `v` and stores the bytes, two to
// an entry, from `first_entry` on in the lane buffer `lane`: one channel an iteration of a loop, so
// that the program holds one copy of the rescaling. The iteration picks its channel's sum by masks
// of its counter's bits; an even channel's entry is stored with its byte alone, then an odd
// channel's with its byte above the even one's (read back).
void StoreRescaled(StageWriter* w, LoopWriter* l, const RunTimeValues& v, const std::vector<std::string>& sums,
                   const std::string& lane, const std::string& first_entry) {
  const LoopWriter::Loop channel = l->Open(kLoopedGroup, 1, {}, {});
  // All ones when bit `bit` of the counter is set, as a 32-bit value.
  auto mask = [&](int bit) {
    const std::string set = l->Scalar("and.b16", {l->Scalar("shr.b16", {channel.counter, Number(bit)}), "1"});
    const std::string ones = l->Scalar("sub.b16", {"0", set});
    return l->Pack(ones, ones);
  };
  // `b` where the mask is all ones, `a` where it is 0.
  auto pick = [&](const std::string& a, const std::string& b, const std::string& m) {
    return w->Op("xor.b32.s", {a, w->Op("and.b32.s", {w->Op("xor.b32.s", {a, b}), m})});
  };
  const std::string odd_mask = mask(0);
  const std::string sum = pick(pick(sums[0], sums[1], odd_mask), pick(sums[2], sums[3], odd_mask), mask(1));
  const std::string byte = EmitRunTimeRescale(w, v, sum);
  const std::string odd = l->Scalar("and.b16", {channel.counter, "1"});
  const std::string below = l->Scalar("sub.b16", {l->Scalar("shl.b16", {odd, "8"}), odd});  // 255 for odd
  const std::string entry = l->Scalar("add.b16", {first_entry, l->Scalar("shr.b16", {channel.counter, "1"})});
  const std::string pair = w->Op("or.b16", {w->Op("and.b16", {l->Load(lane, entry), below}),
                                            w->Op("mul.b16", {byte, l->Scalar("add.b16", {below, "1"})})});
  l->Store(lane, entry, pair);
  l->Close(channel, {}, {});
}

// The grid whose cells the lanes of a sheet hold: the 16 x 16 sheet itself, or one text line
// folded into it (see kFoldedLineHalfRows).
enum class LaneGrid { kSheet, kFoldedLine };

// The lane's place in a folded line: its column in the line, its row in the sheet and its row in
// the line, made once for a body's taps.
struct FoldedLane {
  std::string column;
  std::string sheet_row;
  std::string row;
};
FoldedLane EmitFoldedLane(StageWriter* w) {
  FoldedLane lane;
  lane.column = w->Op("and.b16", {"x", Number(kFoldedLineHalfColumn - 1)});
  lane.sheet_row = w->Op("and.b16", {"y", Number(kLanes - 1)});
  const std::string half = w->Op("and.b16", {w->Op("shr.b16", {"x", "3"}), "1"});
  lane.row = w->Op("add.b16", {lane.sheet_row, w->Op("mul.b16", {half, Number(kFoldedLineHalfRows)})});
  return lane;
}

// The value of the neighbour (dx, dy) of `centre` in the lane grid `grid`: by a shift on the sheet;
// in a folded line the row above (below) of a half's first (last) row is the other half's last
// (first) row, so that `rows` (the rows above and below, made at their first tap) are chosen from
// two shifts at those rows.
std::string NeighbourValue(StageWriter* w, LaneGrid grid, const FoldedLane& lane, const std::string& centre, int dx,
                           int dy, std::string rows[2]) {
  if (dx == 0 && dy == 0) return centre;
  if (grid == LaneGrid::kSheet) return w->Op("shift.b16", {centre, Number(dx), Number(dy)});
  std::string row = centre;
  if (dy != 0) {
    std::string& made = rows[dy < 0 ? 0 : 1];
    if (made.empty()) {
      const int across = kFoldedLineHalfRows - 1;
      const std::string at_fold = dy < 0 ? w->PredicateOp("sle.b16.s", {lane.sheet_row, "0"})
                                         : w->PredicateOp("sle.b16.s", {Number(across), lane.sheet_row});
      // The rows above go as two shorter shifts, written when a constant shift longer than half the
      // sheet in the positive direction was lowered as one the other way round.
      const std::string folded =
          dy < 0 ? w->Op("shift.b16",
                         {w->Op("shift.b16", {centre, Number(-kFoldedLineHalfColumn), Number(across / 2 + 1)}), "0",
                          Number(across / 2)})
                 : w->Op("shift.b16", {centre, Number(kFoldedLineHalfColumn), Number(-across)});
      made = w->Op("sel.b16.s", {at_fold, folded, w->Op("shift.b16", {centre, "0", Number(dy)})});
    }
    row = made;
  }
  return dx == 0 ? row : w->Op("shift.b16", {row, Number(dx), "0"});
}

// Whether the neighbour (dx, dy) lies within the grid (see TapInside).
std::string NeighbourInside(StageWriter* w, LaneGrid grid, const FoldedLane& lane, int dx, int dy) {
  if (grid == LaneGrid::kSheet) return TapInside(w, dx, dy, kLanes, kLanes);
  std::string along_x;
  std::string along_y;
  if (dx < 0) along_x = w->PredicateOp("sle.b16.s", {"1", lane.column});
  if (dx > 0) along_x = w->PredicateOp("sle.b16.s", {lane.column, Number(kFoldedLineWidth - 2)});
  if (dy < 0) along_y = w->PredicateOp("sle.b16.s", {"1", lane.row});
  if (dy > 0) along_y = w->PredicateOp("sle.b16.s", {lane.row, Number(2 * kFoldedLineHalfRows - 2)});
  if (along_x.empty()) return along_y;
  if (along_y.empty()) return along_x;
  return w->PredicateOp("pand.b16", {along_x, along_y});
}

// The depthwise layer that the descriptor in the constants plane `constants_plane` (a scalar
// register) of the layers buffer describes, in place in the lane buffer `lane`: its weight planes
// and biases as for LoopedDepthwiseWeights, the neighbours by shifts, the taps outside the grid
// left out.
void EmitDescribedDepthwise(StageWriter* w, LoopWriter* l, const std::string& lane, const std::string& layers,
                            const std::string& constants_plane, LaneGrid grid = LaneGrid::kSheet) {
  const std::string descriptor = l->Read(layers, constants_plane);
  const std::string base = EntryBase(l, DescriptorValue(l, descriptor, kDwBase));
  const std::string planes = Count(l, DescriptorValue(l, descriptor, kDwPlanes), 8);
  const std::string taps_base = PlaneBase(l, DescriptorValue(l, descriptor, kDwTaps));
  const RunTimeLayer rt{layers, constants_plane, 1};
  const LoopWriter::Loop plane = l->Open(planes, 1, {}, {});
  const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, {}, {});
  const std::string taps = l->Read(layers, l->Scalar("add.b16", {plane.counter, taps_base}));
  const RunTimeValues values = ReadRunTimeValues(l, rt);
  const std::string block_x = l->Scalar("shl.b16", {column.counter, "2"});
  const std::string first_entry = l->Scalar(
      "add.b16",
      {base, l->Scalar("shr.b16", {l->Scalar("add.b16", {l->Scalar("shl.b16", {plane.counter, "4"}), block_x}), "1"})});
  std::vector<std::string> entries;
  for (int k = 0; k < kLoopedGroup / 2; ++k) entries.push_back(l->Scalar("add.b16", {first_entry, Number(k)}));
  std::vector<std::string> sums;
  const FoldedLane folded = grid == LaneGrid::kFoldedLine ? EmitFoldedLane(w) : FoldedLane();
  for (int u = 0; u < kLoopedGroup; ++u) {
    const std::string lane_x = l->Scalar("add.b16", {block_x, Number(u)});
    std::string acc = w->Op("mov.b32.s", {l->Pack(l->Lane(taps, lane_x, Number(kDepthwiseBiasRow)),
                                                  l->Lane(taps, lane_x, Number(kDepthwiseBiasRow + 1)))});
    const std::string pair = l->Load(lane, entries[u / 2]);
    const std::string centre = u % 2 == 0 ? w->Op("and.b16", {pair, "255"}) : w->Op("shr.b16", {pair, "8"});
    std::string rows[2];
    for (int tap = 0; tap < 9; ++tap) {
      const int dx = tap % 3 - 1;
      const int dy = tap / 3 - 1;
      const bool middle = dx == 0 && dy == 0;
      std::string value =
          w->Op("sub.b16.s", {NeighbourValue(w, grid, folded, centre, dx, dy, rows), values.input_zero_point});
      if (!middle) value = w->Op("sel.b16.s", {NeighbourInside(w, grid, folded, dx, dy), value, "0"});
      acc = w->Op("mad.b32.s", {value, l->Lane(taps, lane_x, Number(tap)), acc});
    }
    sums.push_back(acc);
  }
  // Each entry was read above by this iteration alone: the results go over it.
  StoreRescaled(w, l, values, sums, lane, first_entry);
  l->Close(column, {}, {});
  l->Close(plane, {}, {});
}

// The 1 x 1 layer that the descriptor in the constants plane `constants_plane` describes, from
// its input entries to its output entries of the lane buffer `lane`: part 0's factor planes in
// `factors`, part 1's in `layers`, its biases in the constants plane.
void EmitDescribedPointwise(StageWriter* w, LoopWriter* l, const std::string& lane, const std::string& factors,
                            const std::string& layers, const std::string& constants_plane,
                            const std::string& second_factors = "") {
  const std::string descriptor = l->Read(layers, constants_plane);
  const std::string groups = Count(l, DescriptorValue(l, descriptor, kPwGroups), 16);
  const std::string out = EntryBase(l, DescriptorValue(l, descriptor, kPwOut));
  struct Part {
    std::string buffer;
    std::string in;
    std::string rows;
    std::string first_plane;
  };
  std::vector<Part> parts = {{factors, EntryBase(l, DescriptorValue(l, descriptor, kPwIn0)),
                              l->Scalar("and.b16", {DescriptorValue(l, descriptor, kPwRows0), Number(kPartRows)}),
                              PlaneBase(l, DescriptorValue(l, descriptor, kPwFactors0))},
                             {layers, EntryBase(l, DescriptorValue(l, descriptor, kPwIn1), kRegionEntries),
                              l->Scalar("and.b16", {DescriptorValue(l, descriptor, kPwRows1), Number(kPartRows)}),
                              PlaneBase(l, DescriptorValue(l, descriptor, kPwFactors1))}};
  if (!second_factors.empty()) {
    parts.push_back({second_factors, EntryBase(l, DescriptorValue(l, descriptor, kPwIn2)),
                     l->Scalar("and.b16", {DescriptorValue(l, descriptor, kPwRows2), Number(kPartRows)}),
                     PlaneBase(l, DescriptorValue(l, descriptor, kPwFactors2))});
  }
  const RunTimeLayer rt{layers, constants_plane, 0};
  const LoopWriter::Loop group = l->Open(groups, 1, {}, {});
  const std::string g = group.counter;
  const RunTimeValues values = ReadRunTimeValues(l, rt);
  // Group g's biases in block (g mod 4, g / 4) of the constants plane, rows 0 and 1.
  const std::string bias_plane = l->Read(layers, constants_plane);
  const std::string bias_x = l->Scalar("shl.b16", {l->Scalar("and.b16", {g, "3"}), "2"});
  const std::string bias_y = l->Scalar("shl.b16", {l->Scalar("shr.b16", {g, "2"}), "2"});
  const std::string bias_high_y = l->Scalar("add.b16", {bias_y, "1"});
  std::vector<std::string> sums;
  for (int j = 0; j < kLoopedGroup; ++j) {
    const std::string lane_x = l->Scalar("add.b16", {bias_x, Number(j)});
    sums.push_back(
        w->Op("mov.b32.s", {l->Pack(l->Lane(bias_plane, lane_x, bias_y), l->Lane(bias_plane, lane_x, bias_high_y))}));
  }
  for (const Part& part : parts) {
    const std::string weights_plane = l->Scalar("add.b16", {g, part.first_plane});
    // Block rows (4 output channels by 16 input channels each), then 4 x 4 blocks along the row; the
    // counters count blocks, so that the entries computed from them have tight bounds.
    const std::vector<std::string> in_rows = l->Temps(kLoopedGroup);
    const LoopWriter::Loop row = l->Open(part.rows, 1, sums, in_rows);
    const std::vector<std::string> in_block = l->Temps(kLoopedGroup);
    const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, in_rows, in_block);
    const std::string block = l->Read(part.buffer, weights_plane);
    const std::string block_x = l->Scalar("shl.b16", {column.counter, "2"});
    const std::string block_y = l->Scalar("shl.b16", {row.counter, "2"});
    const std::string first_entry = l->Scalar(
        "add.b16",
        {part.in,
         l->Scalar("shr.b16", {l->Scalar("add.b16", {l->Scalar("shl.b16", {row.counter, "4"}), block_x}), "1"})});
    std::vector<std::string> lane_rows;
    for (int j = 0; j < kLoopedGroup; ++j) lane_rows.push_back(l->Scalar("add.b16", {block_y, Number(j)}));
    std::vector<std::string> block_sums = in_block;
    for (int u = 0; u < kLoopedGroup; ++u) {
      const std::string pair = l->Load(lane, l->Scalar("add.b16", {first_entry, Number(u / 2)}));
      const std::string read = u % 2 == 0 ? w->Op("and.b16", {pair, "255"}) : w->Op("shr.b16", {pair, "8"});
      const std::string value = w->Op("sub.b16.s", {read, values.input_zero_point});
      const std::string lane_x = l->Scalar("add.b16", {block_x, Number(u)});
      for (int j = 0; j < kLoopedGroup; ++j) {
        block_sums[j] = w->Op("mad.b32.s", {value, l->Lane(block, lane_x, lane_rows[j]), block_sums[j]});
      }
    }
    const std::vector<std::string> after_block = l->Temps(kLoopedGroup);
    l->Close(column, block_sums, after_block);
    sums = l->Temps(kLoopedGroup);
    l->Close(row, after_block, sums);
  }
  StoreRescaled(w, l, values, sums, lane, l->Scalar("add.b16", {out, l->Scalar("shl.b16", {g, "1"})}));
  l->Close(group, {}, {});
}

// The program of `layers` as Describe lays them out: the input's channels into lane memory, one
// loop over the pairs through the two bodies, the last layer's channels to the output. The factors
// buffer is declared with `factor_planes` planes (at least the layout's).
// The pairs of `layers` over the lane buffer kDescribedLaneBuffer (their input already in it at
// the layout's input entry), then the last layer's channels from lane memory to `output`.
// With `second_factors` the 1 x 1 layers also take the parts in that buffer; `grid` is the lanes'.
// Channel c goes to plane c of `output`, or plane `output_base` + c with an `output_base` (a scalar
// register).
void EmitDescribedPairs(StageWriter* w, LoopWriter* l, const std::vector<LayerConstants>& layers,
                        const DescribedLayout& layout, const std::string& factors, const std::string& layer_weights,
                        const std::string& output, int output_bits = 16, const std::string& second_factors = "",
                        LaneGrid grid = LaneGrid::kSheet, const std::string& output_base = "") {
  auto out_plane = [&](const std::string& plane) {
    return output_base.empty() ? plane : l->Scalar("add.b16", {plane, output_base});
  };
  const std::string lane = kDescribedLaneBuffer;
  // The pairs; the loop's counter is the pair's constants plane.
  const LoopWriter::Loop pair = l->Open(static_cast<int>(layout.descriptors.size()), 1, {}, {});
  EmitDescribedDepthwise(w, l, lane, layer_weights, pair.counter, grid);
  EmitDescribedPointwise(w, l, lane, factors, layer_weights, pair.counter, second_factors);
  l->Close(pair, {}, {});
  const int out_depth = layers.back().output_depth;
  if (out_depth >= 2) {
    const LoopWriter::Loop out_entry = l->Open(out_depth / 2, 1, {}, {});
    const std::string entry_value = l->Load(lane, CounterAt(l, out_entry.counter, 0, layout.output_entry));
    const std::string out_even = l->Scalar("shl.b16", {out_entry.counter, "1"});
    l->Write(output, out_plane(out_even), w->Op("and.b16", {entry_value, "255"}), output_bits);
    l->Write(output, out_plane(l->Scalar("add.b16", {out_even, "1"})), w->Op("shr.b16", {entry_value, "8"}),
             output_bits);
    l->Close(out_entry, {}, {});
  }
  if (out_depth % 2 != 0) {
    l->Write(output, out_plane(Number(out_depth - 1)),
             w->Op("and.b16", {l->Load(lane, Number(layout.output_entry + out_depth / 2)), "255"}), output_bits);
  }
}

// The lane buffer's entries reach kDescribedEntries - 1: above the default threshold of 64.
std::string DescribedThreshold() {
  return ".property __translator_option_local_buffer_threshold=" + Number(kDescribedEntries) + "\n";
}

std::string DescribedProgram(const std::vector<LayerConstants>& layers, const DescribedLayout& layout,
                             int factor_planes, const std::string& stage_name, const std::string& input,
                             const std::string& factors, const std::string& layer_weights, const std::string& output) {
  CHECK(layout.error.empty()) << layout.error;
  CHECK(factor_planes >= layout.factor_planes && factor_planes > 0) << factor_planes;
  StageWriter w;
  LoopWriter l(&w);
  const std::string lane = kDescribedLaneBuffer;
  // The input's channels into lane memory, two to an entry, a loop for each of its buffers (the
  // depthwise layers leave out the taps outside the grid, as the input's padding would).
  const int depth = layers.front().input_depth;
  const std::vector<std::string> inputs = LoopedBuffers(input, depth);
  for (size_t k = 0; k < inputs.size(); ++k) {
    const int planes = std::min(kLoopedBufferPlanes, depth - kLoopedBufferPlanes * static_cast<int>(k));
    const LoopWriter::Loop entry = l.Open(planes / 2, 1, {}, {});
    const std::string even = l.Scalar("shl.b16", {entry.counter, "1"});
    const std::string low = l.Read(inputs[k], even);
    const std::string high = l.Read(inputs[k], l.Scalar("add.b16", {even, "1"}));
    const int first = layout.input_entry + kLoopedBufferPlanes / 2 * static_cast<int>(k);
    l.Store(lane, CounterAt(&l, entry.counter, 0, first), w.Op("or.b16", {low, w.Op("shl.b16", {high, "8"})}));
    l.Close(entry, {}, {});
  }
  EmitDescribedPairs(&w, &l, layers, layout, factors, layer_weights, output);
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const int planes = std::min(kLoopedBufferPlanes, depth - kLoopedBufferPlanes * static_cast<int>(k));
    header += BufferLine(inputs[k], "IN", id++, 0, planes) + "\n";
  }
  header += BufferLine(factors, "IN", id++, 0, factor_planes) + "\n";
  header += BufferLine(output, "OUT", id++, 0, layers.back().output_depth) + "\n";
  header += BufferLine(layer_weights, "IN", id++, 0, layout.layer_planes) + "\n";
  header += DescribedThreshold();
  return header + SheetAlignment() + w.text();
}

// The planes of one (depthwise, 1 x 1) pair of a looped tail: in the factors buffer its 1 x 1
// layer's factor planes (those of a last layer of fewer channels included, as zeros); in the
// layers buffer its constants plane and its depthwise layer's planes.
int TailFactorPlanes(int depth) {
  return depth / kLoopedGroup;
}
int TailLayerPlanes(int depth) {
  return 1 + depth / kLanes;
}

}  // namespace

std::string CheckDescribedLayers(const std::vector<LayerConstants>& layers) {
  return Describe(layers).error;
}

int DescribedFactorPlanes(const std::vector<LayerConstants>& layers) {
  const DescribedLayout layout = Describe(layers);
  CHECK(layout.error.empty()) << layout.error;
  return layout.factor_planes;
}

int DescribedLayerPlanes(const std::vector<LayerConstants>& layers) {
  const DescribedLayout layout = Describe(layers);
  CHECK(layout.error.empty()) << layout.error;
  return layout.layer_planes;
}

std::vector<uint16_t> DescribedFactorWeights(const std::vector<LayerConstants>& layers) {
  const DescribedLayout layout = Describe(layers);
  CHECK(layout.error.empty()) << layout.error;
  return layout.factors;
}

std::vector<uint16_t> DescribedLayerWeights(const std::vector<LayerConstants>& layers) {
  const DescribedLayout layout = Describe(layers);
  CHECK(layout.error.empty()) << layout.error;
  return layout.layer_weights;
}

std::string DescribedLayers(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                            const std::string& input, const std::string& factors, const std::string& layer_weights,
                            const std::string& output) {
  const DescribedLayout layout = Describe(layers);
  CHECK(layout.error.empty()) << layout.error;
  return DescribedProgram(layers, layout, layout.factor_planes, stage_name, input, factors, layer_weights, output);
}

void StartLoopedNetwork(const LoopedNetworkOptions& options, StageWriter* w, LoopWriter* l) {
  w->set_row_base(kLanes * options.row_block);
  if (!options.late_parameter.empty()) {
    l->set_next_start(l->Scalar("shr.b16", {l->Scalar("ldc.b16", {options.late_parameter, "0"}), "15"}));
  }
}

std::string StepsOnTheFirstSheet(LoopWriter* l, int row_base, int steps) {
  const std::string row = row_base == 0 ? "sy" : l->Scalar("xor.b16", {"sy", Number(row_base)});
  const std::string first = l->ScalarPredicate("seq.b16", {l->Scalar("or.b16", {"sx", row}), "0"});
  return l->Scalar("sel.b16", {first, Number(steps), "0"});
}

std::string LoopedNetworkText(const std::string& stage_name, const std::string& image_line,
                              const std::vector<LoopedWeightsBuffer>& buffers, const std::string& output, int depth,
                              const LoopedNetworkOptions& options, StageWriter* w) {
  const int row_base = kLanes * options.row_block;
  w->Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  if (options.declares_rows) {
    header +=
        ".property __output_rows = \"" + output + ":" + Number(row_base) + ":" + Number(row_base + kLanes - 1) + "\"\n";
  }
  header += image_line + "\n";
  int id = 1;
  for (const LoopedWeightsBuffer& buffer : buffers) {
    header += BufferLine(buffer.name, "IN", id++, 0, buffer.planes, 16, -row_base, kLanes * (buffer.grids - 1)) + "\n";
  }
  header += BufferLine(output, "OUT", id++, 0, depth, options.output_bits) + "\n";
  if (!options.late_parameter.empty()) header += BufferLine(options.late_parameter, "CONST", id++, 0, 1) + "\n";
  header += options.extra_properties;
  return header + DescribedThreshold() + SheetAlignment() +
         ".property __reserve_sheet_as_spill = " + Number(options.sheets_as_spill) + "\n" + w->text();
}

void CheckWeightsBuffers(const std::vector<LoopedWeightsBuffer>& buffers) {
  for (const LoopedWeightsBuffer& buffer : buffers) {
    CHECK(buffer.planes > 0 && buffer.planes <= kMaxInputPlanes) << buffer.name << ": " << buffer.planes;
    CHECK(buffer.grids > 0 && buffer.grids <= kLstmTensorGrids) << buffer.name << ": " << buffer.grids;
    CHECK_EQ(buffer.values.size(), static_cast<size_t>(buffer.planes) * buffer.grids * kPlane) << buffer.name;
  }
}

std::string CheckLoopedDetectorNetwork(const std::vector<LayerConstants>& layers, int group) {
  if (layers.size() < 4) {
    return Number(static_cast<int64_t>(layers.size())) + " layers: the two first layers and pairs after them expected";
  }
  std::string first = CheckLoopedFirstLayers(layers[0], layers[1], group);
  if (!first.empty()) return first;
  const std::vector<LayerConstants> rest(layers.begin() + 2, layers.end());
  const DescribedLayout layout = Describe(rest);
  if (!layout.error.empty()) {
    // The later layers' numbers in the whole network.
    const std::string prefix = "layer ";
    size_t end = prefix.size();
    int index = 0;
    while (end < layout.error.size() && end < prefix.size() + 4 && layout.error[end] >= '0' &&
           layout.error[end] <= '9') {
      index = 10 * index + (layout.error[end++] - '0');
    }
    if (layout.error.compare(0, prefix.size(), prefix) == 0 && end > prefix.size() && end < layout.error.size() &&
        layout.error[end] == ':') {
      return prefix + Number(index + 2) + layout.error.substr(end);
    }
    return "layers from the third: " + layout.error;
  }
  if (rest.front().input_depth != layers[1].output_depth) {
    return "layer 3: input depth " + Number(rest.front().input_depth) + ", the layer before gives " +
           Number(layers[1].output_depth);
  }
  if (rest.front().input_zero_point != layers[1].output_zero_point) {
    return "layer 3: input zero point differs from the output zero point of the layer before";
  }
  return "";
}

std::vector<LoopedWeightsBuffer> LoopedDetectorNetworkWeights(const std::vector<LayerConstants>& layers,
                                                              const std::string& weights, int group) {
  const std::string error = CheckLoopedDetectorNetwork(layers, group);
  CHECK(error.empty()) << error;
  const std::vector<LayerConstants> rest(layers.begin() + 2, layers.end());
  const DescribedLayout layout = Describe(rest);
  std::vector<LoopedWeightsBuffer> buffers = {
      {weights + "0", LoopedFirstLayersWeightPlanes(layers[0], layers[1], group),
       LoopedFirstLayersWeights(layers[0], layers[1], group)},
      {weights + "1", LoopedFirstLayersFactorPlanes(layers[1]), LoopedFirstLayersFactors(layers[1], group)},
      {weights + "2", layout.factor_planes, layout.factors},
      {weights + "3", layout.layer_planes, layout.layer_weights}};
  CheckWeightsBuffers(buffers);
  return buffers;
}

std::string LoopedDetectorNetwork(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                                  const std::string& image, const std::string& weights, const std::string& output,
                                  const LoopedNetworkOptions& options) {
  const std::vector<LoopedWeightsBuffer> buffers = LoopedDetectorNetworkWeights(layers, weights, options.group);
  const std::vector<LayerConstants> rest(layers.begin() + 2, layers.end());
  const DescribedLayout layout = Describe(rest);
  CHECK(options.output_bits == 8 || options.output_bits == 16) << options.output_bits;
  CHECK(options.row_block >= 0 && options.row_block < kDetectorGraphImages) << options.row_block;
  const int row_base = kLanes * options.row_block;
  StageWriter w;
  LoopWriter l(&w);
  StartLoopedNetwork(options, &w, &l);
  // Layers 1 and 2 write their channels straight to where the later layers take their input.
  static_assert(std::string_view(kFirstLayersLaneBuffer) == std::string_view(kDescribedLaneBuffer));
  EmitLoopedFirstLayers(&w, &l, layers[0], layers[1], image, buffers[0].name, buffers[1].name, kDescribedLaneBuffer,
                        options.group, 2 * layout.input_entry);
  EmitDescribedPairs(&w, &l, rest, layout, buffers[2].name, buffers[3].name, output, options.output_bits);
  return LoopedNetworkText(stage_name, SpaceToDepthBufferLine(image, 0, 0, kLanes, -kLanes * row_base), buffers, output,
                           layers.back().output_depth, options, &w);
}

namespace {

// The options of program k of a graph of one program a processor: it writes rows 16 k .. 16 k + 15
// of the graph's 8-bit output and declares the late-bound parameter.
LoopedNetworkOptions GraphProgramOptions(int k) {
  LoopedNetworkOptions options;
  options.row_block = k;
  options.declares_rows = true;
  options.output_bits = 8;
  options.late_parameter = kDetectorLateParameter;
  return options;
}

}  // namespace

std::string DetectorGraphPipeline(const std::vector<LayerConstants>& layers, const std::string& stage_prefix,
                                  const std::string& image_prefix, const std::string& weights,
                                  const std::string& output, int images, int group) {
  CHECK(images >= 1 && images <= kDetectorGraphImages) << images;
  std::string text;
  for (int k = 0; k < images; ++k) {
    LoopedNetworkOptions options = GraphProgramOptions(k);
    options.group = group;
    text += LoopedDetectorNetwork(layers, stage_prefix + Number(k), image_prefix + Number(k), weights, output, options);
  }
  return text;
}

int LineOutputPlanes(int lines) {
  CHECK(lines >= 1 && lines <= kLineGraphLines) << lines;
  return kLineOutputChannels * ((lines + kLineGraphPrograms - 1) / kLineGraphPrograms);
}

std::string LineNetworkGraphPipeline(const std::vector<LayerConstants>& layers, const std::string& stage_prefix,
                                     const std::string& image, const std::string& weights, const std::string& output,
                                     int lines) {
  CHECK(lines >= 1 && lines <= kLineGraphLines) << lines;
  std::string text;
  for (int k = 0; k < std::min(lines, kLineGraphPrograms); ++k) {
    LoopedNetworkOptions options = GraphProgramOptions(k);
    options.sheets_as_spill = kLineNetworkSheetsAsSpill;
    options.image_lines = lines;
    text += LoopedLineNetwork(layers, stage_prefix + Number(k), image, weights, output, options);
  }
  return text;
}

namespace {

// The lane-memory layout of a line network's layers (all of them described pairs, the second
// factors buffer in use).
DescribedLayout DescribeLine(const std::vector<LayerConstants>& layers) {
  return Describe(layers, true);
}

}  // namespace

std::string CheckLoopedLineNetwork(const std::vector<LayerConstants>& layers) {
  constexpr int kBlockChannels = kFoldedLineBlock * kFoldedLineBlock;
  if (layers.empty() || layers.front().kind != KernletLayer::kDepthwise3x3 ||
      layers.front().input_depth != kBlockChannels) {
    return "layer 1: a depthwise 3 x 3 layer over the " + Number(kBlockChannels) + " channels of the image's " +
           Number(kFoldedLineBlock) + " x " + Number(kFoldedLineBlock) + " space-to-depth expected";
  }
  if (layers.back().output_depth > kLineOutputChannels) {
    return "layer " + Number(static_cast<int64_t>(layers.size())) + ": " + Number(layers.back().output_depth) +
           " output channels, at most " + Number(kLineOutputChannels) + " expected";
  }
  return DescribeLine(layers).error;
}

std::vector<LoopedWeightsBuffer> LoopedLineNetworkWeights(const std::vector<LayerConstants>& layers,
                                                          const std::string& weights) {
  const std::string error = CheckLoopedLineNetwork(layers);
  CHECK(error.empty()) << error;
  const DescribedLayout layout = DescribeLine(layers);
  std::vector<LoopedWeightsBuffer> buffers = {{weights + "0", layout.factor_planes, layout.factors}};
  if (layout.second_factor_planes > 0) {
    buffers.push_back({weights + "1", layout.second_factor_planes, layout.second_factors});
  }
  buffers.push_back({weights + "2", layout.layer_planes, layout.layer_weights});
  CheckWeightsBuffers(buffers);
  return buffers;
}

std::string LoopedLineNetwork(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                              const std::string& image, const std::string& weights, const std::string& output,
                              const LoopedNetworkOptions& options) {
  const std::vector<LoopedWeightsBuffer> buffers = LoopedLineNetworkWeights(layers, weights);
  const DescribedLayout layout = DescribeLine(layers);
  CHECK(options.output_bits == 8 || options.output_bits == 16) << options.output_bits;
  CHECK(options.image_lines >= 1 && options.image_lines <= kLineGraphLines) << options.image_lines;
  CHECK(options.row_block >= 0 && options.row_block < std::min(options.image_lines, kLineGraphPrograms))
      << options.row_block << " of " << options.image_lines << " lines";
  StageWriter w;
  LoopWriter l(&w);
  StartLoopedNetwork(options, &w, &l);
  // One pass a line: line row_block + kLineGraphPrograms n is the image's plane of that number, and
  // its channels go to the output's planes from kLineOutputChannels n on.
  const int lines = (options.image_lines - 1 - options.row_block) / kLineGraphPrograms + 1;
  static_assert(kLineGraphPrograms == 8 && kLineOutputChannels == 64, "the shifts below");
  const LoopWriter::Loop line = l.Open(lines, 1, {}, {});
  const std::string plane = l.Scalar("add.b16", {l.Scalar("shl.b16", {line.counter, "3"}), Number(options.row_block)});
  const std::string output_base = l.Scalar("shl.b16", {line.counter, "6"});
  // The line's image as byte pairs, 2 components by 4 rows a cell: component (2 x + q, 4 y + dy)
  // holds the cell's channels 4 dy + 2 q and 4 dy + 2 q + 1, lane-memory entry 2 dy + q of its
  // lane. A lane of the second half takes the cell kFoldedLineHalfRows rows down and
  // kFoldedLineHalfColumn columns left of its place; the traversal's row 16 k + r is row 4 r of the
  // line's plane.
  const int half = kFoldedLineBlock / 2;
  const int first_row = -kFoldedLineBlock * kLanes * options.row_block;
  const int second_x = -half * kFoldedLineHalfColumn;
  const int second_y = kFoldedLineBlock * kFoldedLineHalfRows;
  auto read = [&](int dx, int dy) {
    std::string out = "t" + Number(w.NewTemp());
    w.Line("input.b16 " + out + " <- " + image + ", x, " + Number(half) + ", " + Number(dx) + ", 1, y, " +
           Number(kFoldedLineBlock) + ", " + Number(first_row + dy) + ", 1, " + plane + ";");
    return out;
  };
  for (int e = 0; e < kFoldedLineBlock * half; ++e) {
    const int q = e % half;
    const int dy = e / half;
    const std::string first = read(q, dy);
    const std::string second = read(second_x + q, second_y + dy);
    const std::string in_second =
        w.PredicateOp("sle.b16.s", {Number(kFoldedLineHalfColumn), w.Op("and.b16", {"x", Number(kLanes - 1)})});
    l.Store(kDescribedLaneBuffer, Number(layout.input_entry + e), w.Op("sel.b16.s", {in_second, second, first}));
  }
  const bool second_factors = layout.second_factor_planes > 0;
  EmitDescribedPairs(&w, &l, layers, layout, buffers[0].name, buffers.back().name, output, options.output_bits,
                     second_factors ? buffers[1].name : "", LaneGrid::kFoldedLine, output_base);
  l.Close(line, {}, {});
  const std::string image_line = ".buffer " + image + " IN[0].b16 " + Number(half) + "/1:" + Number(kFoldedLineBlock) +
                                 "/1 [" + Number(second_x) + ".." + Number(half - 1) + "][" + Number(first_row) + ".." +
                                 Number(first_row + second_y + kFoldedLineBlock - 1) + "][0.." +
                                 Number(options.image_lines - 1) + "][0..4294967295][0..4294967295] -1 -1 16";
  return LoopedNetworkText(stage_name, image_line, buffers, output, LineOutputPlanes(options.image_lines), options, &w);
}

std::string CheckLoopedTail(const std::vector<LayerConstants>& layers) {
  if (layers.size() < 2 || layers.size() % 2 != 0) {
    return Number(static_cast<int64_t>(layers.size())) + " layers: pairs of a depthwise and a 1 x 1 layer expected";
  }
  std::string error = CheckLoopedChain(layers);
  if (!error.empty()) return error;
  const int depth = layers.front().input_depth;
  if (depth != 16 && depth != 32 && depth != 64) return "depth " + Number(depth) + ": 16, 32 or 64 expected";
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool pointwise = i % 2 == 1;
    const KernletLayer::Kind kind = pointwise ? KernletLayer::kConv1x1 : KernletLayer::kDepthwise3x3;
    if (layers[i].kind != kind) error = pointwise ? "a 1 x 1 layer expected" : "a depthwise 3 x 3 layer expected";
    if (error.empty() && i + 1 < layers.size() && layers[i].output_depth != depth) {
      error = "output depth " + Number(layers[i].output_depth) + ", the tail's depth is " + Number(depth);
    }
    if (error.empty() && i + 1 == layers.size() && layers[i].output_depth > depth) {
      error = "output depth " + Number(layers[i].output_depth) + ", more than the tail's depth " + Number(depth);
    }
    if (!error.empty()) return "layer " + Number(static_cast<int64_t>(i) + 1) + ": " + error;
  }
  const int planes = LoopedTailFactorPlanes(layers);
  if (planes > kMaxInputPlanes) {
    return "the 1 x 1 factors take " + Number(planes) + " planes, more than the " + Number(kMaxInputPlanes) +
           " of a DRAM input";
  }
  return Describe(layers).error;
}

int LoopedTailFactorPlanes(const std::vector<LayerConstants>& layers) {
  return static_cast<int>(layers.size() / 2) * TailFactorPlanes(layers.front().input_depth);
}

int LoopedTailLayerPlanes(const std::vector<LayerConstants>& layers) {
  return static_cast<int>(layers.size() / 2) * TailLayerPlanes(layers.front().input_depth);
}

std::vector<uint16_t> LoopedTailFactorWeights(const std::vector<LayerConstants>& layers) {
  const std::string error = CheckLoopedTail(layers);
  CHECK(error.empty()) << error;
  // The described layout packs a last layer of fewer channels into fewer planes; the tail's buffer
  // keeps the planes of a whole pair, the rest zeros.
  std::vector<uint16_t> values = Describe(layers).factors;
  values.resize(static_cast<size_t>(LoopedTailFactorPlanes(layers)) * kPlane, 0);
  return values;
}

std::vector<uint16_t> LoopedTailLayerWeights(const std::vector<LayerConstants>& layers) {
  const std::string error = CheckLoopedTail(layers);
  CHECK(error.empty()) << error;
  return Describe(layers).layer_weights;
}

std::string LoopedTail(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                       const std::string& input, const std::string& factors, const std::string& layer_weights,
                       const std::string& output) {
  const std::string error = CheckLoopedTail(layers);
  CHECK(error.empty()) << error;
  return DescribedProgram(layers, Describe(layers), LoopedTailFactorPlanes(layers), stage_name, input, factors,
                          layer_weights, output);
}

namespace {

// Where a channel of a tensor comes from: the stage that computes it (-1: the network's input) and
// its place among that stage's output channels.
struct ChannelSource {
  int stage = -1;
  int index = 0;
};

struct PlannedStage {
  const LayerConstants* layer;
  StageSpec spec;
};

// Channels of the layer input that a stage reads: those with a weight away from the zero point
// (LayerStagePart leaves the others out).
std::vector<int> ChannelsRead(const LayerConstants& layer, const StageSpec& spec) {
  std::vector<int> channels;
  const int zero = layer.weights_zero_point;
  if ((spec.partial_in.empty() || spec.reads_unused_inputs) &&
      ReadsNothing(layer, spec.out_first, spec.out_count, spec.in_first, spec.in_count)) {
    const bool depthwise = layer.kind == KernletLayer::kDepthwise3x3;
    for (int k = 0; k < (depthwise ? spec.out_count : spec.in_count); ++k) {
      channels.push_back((depthwise ? spec.out_first : spec.in_first) + k);
    }
    return channels;
  }
  if (layer.kind == KernletLayer::kDepthwise3x3) {
    for (int c = spec.out_first; c < spec.out_first + spec.out_count; ++c) {
      for (int tap = 0; tap < 9; ++tap) {
        if (layer.weights[tap * layer.input_depth + c] != zero) {
          channels.push_back(c);
          break;
        }
      }
    }
    return channels;
  }
  for (int k = spec.in_first; k < spec.in_first + spec.in_count; ++k) {
    for (int o = spec.out_first; o < spec.out_first + spec.out_count; ++o) {
      if (layer.weights[o * layer.input_depth + k] != zero) {
        channels.push_back(k);
        break;
      }
    }
  }
  return channels;
}

// Parts of the chain of a 1 x 1 group of `outputs` channels over `inputs` channels, and how many
// input channels its first and later parts take; 0 parts when the limits leave no room.
struct ChainShape {
  int parts = 0;
  int first = 0;
  int later = 0;
};
ChainShape Chain(int inputs, int outputs, const StageLimits& limits) {
  ChainShape shape;
  shape.first = std::min({inputs, limits.max_planes_read, limits.max_multiply_adds / outputs});
  if (shape.first < 1) return shape;
  if (shape.first == inputs) {
    shape.parts = 1;
    return shape;
  }
  shape.later = std::min(limits.max_planes_read - 2 * outputs, limits.max_multiply_adds / outputs);
  if (shape.later < 1) return shape;
  shape.parts = 1 + (inputs - shape.first + shape.later - 1) / shape.later;
  return shape;
}

class NetworkPlanner {
 public:
  // `image` describes the network's input (NetworkPipeline's input fields).
  NetworkPlanner(const StageLimits& limits, int grid_width, int grid_height, int item_height, const DramBuffer& image,
                 int block)
      : limits_(limits),
        grid_width_(grid_width),
        grid_height_(grid_height),
        item_height_(item_height),
        image_(image),
        block_(block) {}

  // The buffers of the network's output, in the order of their channels (NetworkPipeline's
  // output_parts).
  const std::vector<DramBuffer>& output_parts() const { return output_parts_; }

  // Once every layer is planned: with one part, the output buffer itself.
  void NameOutput() {
    if (output_parts_.size() != 1) return;
    for (PlannedStage& stage : stages_) {
      if (stage.spec.output == output_parts_[0].name) stage.spec.output = kNetworkOutputBuffer;
    }
    output_parts_[0].name = output_parts_[0].source = kNetworkOutputBuffer;
  }

  // Plans `layer`, reading `tensor` (one source per input channel); its output channels' sources go
  // to `next`. The last layer writes the network's output.
  std::string PlanLayer(const LayerConstants& layer, int index, bool last, int output_bits,
                        const std::vector<ChannelSource>& tensor, std::vector<ChannelSource>* next) {
    next->assign(layer.output_depth, ChannelSource());
    const std::string name = "l" + Number(index + 1);
    if (layer.kind == KernletLayer::kDepthwise3x3) {
      // An internal buffer holds its producer's values outside the grid; in a grid of several
      // items, the image holds the neighbouring item's pixels too: such taps are left out by the
      // position.
      const bool masked = index > 0 || item_height_ > 0;
      const int width = std::min(masked ? limits_.max_masked_depthwise_channels : limits_.max_depthwise_channels,
                                 limits_.max_planes_read);
      if (width < 1) return "the limits leave no room for a depthwise stage";
      if (last && layer.output_depth > width) return "the last layer does not fit one stage";
      for (int first = 0; first < layer.output_depth; first += width) {
        StageSpec spec;
        spec.reads_unused_inputs = true;
        spec.name = name + "c" + Number(first / width);
        spec.out_first = first;
        spec.out_count = std::min(width, layer.output_depth - first);
        if (masked) {
          spec.grid_width = grid_width_;
          spec.grid_height = grid_height_;
          spec.item_height = item_height_;
        }
        const int stage = Add(layer, spec);
        Route(stage, tensor);
        for (int i = 0; i < spec.out_count; ++i) (*next)[first + i] = {stage, i};
        if (last) Finish(stage, output_bits, spec.out_count);
      }
      return "";
    }
    // The group size that needs the fewest stages (the smaller on a tie); the last layer in one
    // when one stage can compute it, its groups writing parts of the output otherwise.
    int best_group = 0;
    int best_stages = 0;
    const bool one_group = last && Chain(layer.input_depth, layer.output_depth, limits_).parts == 1;
    for (int group = one_group ? layer.output_depth : 1; group <= layer.output_depth; ++group) {
      int stages = 0;
      for (int first = 0; first < layer.output_depth && stages >= 0; first += group) {
        const ChainShape shape = Chain(layer.input_depth, std::min(group, layer.output_depth - first), limits_);
        stages = shape.parts == 0 ? -1 : stages + shape.parts;
      }
      if (stages > 0 && (best_group == 0 || stages < best_stages)) {
        best_group = group;
        best_stages = stages;
      }
    }
    if (best_group == 0) return "the limits leave no room for layer " + Number(index + 1);
    for (int first = 0; first < layer.output_depth; first += best_group) {
      const int outputs = std::min(best_group, layer.output_depth - first);
      const ChainShape shape = Chain(layer.input_depth, outputs, limits_);
      std::string partial;
      int in_first = 0;
      for (int part = 0; part < shape.parts; ++part) {
        StageSpec spec;
        spec.reads_unused_inputs = true;
        spec.name = name + "g" + Number(first / best_group) + "p" + Number(part);
        spec.out_first = first;
        spec.out_count = outputs;
        spec.in_first = in_first;
        spec.in_count = std::min(part == 0 ? shape.first : shape.later, layer.input_depth - in_first);
        in_first += spec.in_count;
        spec.partial_in = partial;
        spec.partial_out = part + 1 < shape.parts;
        if (spec.partial_out) {
          partial = NewBuffer("__p");
          spec.output = partial;
        }
        const int stage = Add(layer, spec);
        if (!spec.partial_in.empty()) partial_reader_[spec.partial_in] = stage;
        if (spec.partial_out) partial_writer_[spec.output] = stage;
        Route(stage, tensor);
        if (!spec.partial_out) {
          for (int i = 0; i < outputs; ++i) (*next)[first + i] = {stage, i};
          if (last) Finish(stage, output_bits, outputs);
        }
      }
    }
    return "";
  }

  // The stages cut into graphs in their order, each within the limits, and their buffers made:
  // a line buffer for a read within a graph, the image for a read of the network's input, a DRAM
  // view for a read of an earlier graph's tensor. An error when a stage's output is read by none
  // or a single stage exceeds a graph's limits.
  std::string Graphs(int output_bits, std::vector<NetworkGraph>* graphs, int* internal_buffers) {
    const int count = stages();
    std::vector<bool> read(count, false);
    for (const Read& r : reads_) {
      if (r.producer >= 0) read[r.producer] = true;
    }
    for (int s = 0; s < count; ++s) {
      if (!read[s] && !stages_[s].spec.partial_out && !IsOutput(stages_[s].spec.output)) {
        return "the output of stage " + stages_[s].spec.name + " is read by no stage";
      }
    }
    int first = 0;
    *internal_buffers = 0;
    while (first < count) {
      NetworkGraph graph;
      int internal = 0;
      if (limits_.max_stages_per_graph < 1 ||
          Make(first, first, output_bits, &graph, &internal) > limits_.max_dram_buffers_per_graph) {
        return "stage " + stages_[first].spec.name + " alone exceeds a graph's limits";
      }
      int last = first;
      while (last + 1 < count && last + 1 - first < limits_.max_stages_per_graph) {
        NetworkGraph bigger;
        if (Make(first, last + 1, output_bits, &bigger, &internal) > limits_.max_dram_buffers_per_graph) break;
        ++last;
      }
      Make(first, last, output_bits, &graph, &internal);
      *internal_buffers += internal;
      graphs->push_back(graph);
      first = last + 1;
    }
    return "";
  }

  int stages() const { return static_cast<int>(stages_.size()); }

 private:
  // A stage's reads of channels one producer computes.
  struct Read {
    int producer;  // a stage, or -1 for the network's input
    int consumer;
    std::vector<int> channels;  // the consumer's input channels
    std::vector<int> planes;    // where each is among the producer's output channels
  };

  int Add(const LayerConstants& layer, const StageSpec& spec) {
    stages_.push_back({&layer, spec});
    stages_.back().spec.inputs.assign(layer.input_depth, PlaneRef());
    return static_cast<int>(stages_.size()) - 1;
  }

  // The stage writes the next `planes` channels of the network's output: the output buffer when it
  // writes them all, a part of its own otherwise (renamed once the parts are known).
  void Finish(int stage, int output_bits, int planes) {
    DramBuffer part;
    part.name = kNetworkOutputBuffer + std::string("_") + Number(static_cast<int64_t>(output_parts_.size()));
    part.source = part.name;
    part.planes = planes;
    part.bits = output_bits;
    output_parts_.push_back(part);
    stages_[stage].spec.output = part.name;
    stages_[stage].spec.output_bits = output_bits;
  }

  bool IsOutput(const std::string& buffer) const {
    return std::any_of(output_parts_.begin(), output_parts_.end(),
                       [&](const DramBuffer& part) { return part.name == buffer; });
  }

  std::string NewBuffer(const char* prefix) { return prefix + Number(buffers_++); }

  static std::string DramName(int stage) { return "__d" + Number(stage); }

  // Notes the reads of stage `consumer`: the channels of `tensor` it needs, by producer.
  void Route(int consumer, const std::vector<ChannelSource>& tensor) {
    const std::vector<int> channels = ChannelsRead(*stages_[consumer].layer, stages_[consumer].spec);
    std::map<int, Read> by_producer;
    for (int c : channels) {
      Read& r = by_producer[tensor[c].stage];
      r.producer = tensor[c].stage;
      r.consumer = consumer;
      r.channels.push_back(c);
      r.planes.push_back(tensor[c].stage < 0 ? c : tensor[c].index);
    }
    for (const auto& entry : by_producer) reads_.push_back(entry.second);
  }

  // The graph of stages first .. last into `graph` (its stages' texts with their buffers), the
  // number of its line buffers between stages into `internal`; gives the number of its DRAM
  // buffers.
  int Make(int first, int last, int output_bits, NetworkGraph* graph, int* internal) {
    *graph = NetworkGraph();
    *internal = 0;
    std::vector<StageSpec> specs;
    for (int s = first; s <= last; ++s) specs.push_back(stages_[s].spec);
    auto spec_of = [&](int stage) -> StageSpec& { return specs[stage - first]; };
    // Without one reader per buffer, a consumer reads the line buffer its producer writes for all
    // its readers in the graph (all its channels), as long as the planes it then reads (up to the
    // last it needs of each) stay within the limit; otherwise it gets copies of its own. Reads of
    // DRAM are views of their own either way (a view is a transfer of just the planes read).
    std::map<int, int> shared_planes;
    for (const Read& r : reads_) {
      if (r.consumer < first || r.consumer > last) continue;
      const int low = r.producer >= first ? 0 : *std::min_element(r.planes.begin(), r.planes.end());
      shared_planes[r.consumer] += *std::max_element(r.planes.begin(), r.planes.end()) - low + 1;
    }
    std::map<int, std::string> shared;  // the line buffer each producer writes for all readers
    for (const Read& r : reads_) {
      if (r.consumer < first || r.consumer > last) continue;
      StageSpec& consumer = spec_of(r.consumer);
      const int partial_planes = consumer.partial_in.empty() ? 0 : 2 * consumer.out_count;
      const bool one_reader =
          limits_.one_reader_per_buffer || shared_planes[r.consumer] + partial_planes > limits_.max_planes_read;
      if (r.producer >= first) {  // within the graph: a line buffer
        StageSpec& producer = spec_of(r.producer);
        if (one_reader) {
          const std::string buffer = "__t" + Number(r.producer) + "_" + Number(r.consumer);
          producer.copies.push_back({buffer, r.planes});
          for (size_t j = 0; j < r.channels.size(); ++j) consumer.inputs[r.channels[j]] = {buffer, static_cast<int>(j)};
          ++*internal;
        } else {
          std::string& buffer = shared[r.producer];
          if (buffer.empty()) {
            buffer = "__t" + Number(r.producer);
            OutputCopy copy{buffer, {}};
            for (int i = 0; i < producer.out_count; ++i) copy.channels.push_back(i);
            producer.copies.push_back(copy);
            ++*internal;
          }
          for (size_t j = 0; j < r.channels.size(); ++j) consumer.inputs[r.channels[j]] = {buffer, r.planes[j]};
        }
        continue;
      }
      if (r.producer < 0) {
        ReadNetworkInput(r, &consumer, graph);
        continue;
      }
      // From DRAM: a view of the producer's tensor.
      DramBuffer view;
      view.source = DramName(r.producer);
      view.name = "__v" + Number(r.producer) + "_" + Number(r.consumer);
      view.first_plane = *std::min_element(r.planes.begin(), r.planes.end());
      view.planes = *std::max_element(r.planes.begin(), r.planes.end()) - view.first_plane + 1;
      graph->inputs.push_back(view);
      for (size_t j = 0; j < r.channels.size(); ++j) {
        consumer.inputs[r.channels[j]] = {view.name, r.planes[j] - view.first_plane};
      }
    }
    for (int s = first; s <= last; ++s) {
      StageSpec& spec = spec_of(s);
      const int out_count = spec.out_count;
      // Partial sums from an earlier graph, or to a later one.
      if (!spec.partial_in.empty() && partial_writer_.at(spec.partial_in) < first) {
        graph->inputs.push_back({spec.partial_in, spec.partial_in, 0, 2 * out_count, 16, 0});
      }
      if (spec.partial_out && partial_reader_.at(spec.output) > last) {
        graph->outputs.push_back({spec.output, spec.output, 0, 2 * out_count, 16, 0});
      }
      if (IsOutput(spec.output)) graph->outputs.push_back({spec.output, spec.output, 0, out_count, output_bits, 0});
      // The whole tensor to DRAM when a later graph reads it.
      bool later = false;
      for (const Read& r : reads_) later = later || (r.producer == s && r.consumer > last);
      if (later) {
        OutputCopy copy{DramName(s), {}};
        for (int i = 0; i < out_count; ++i) copy.channels.push_back(i);
        spec.copies.push_back(copy);
        graph->outputs.push_back({copy.buffer, copy.buffer, 0, out_count, 16, 0});
      }
    }
    for (int s = first; s <= last; ++s) graph->text += LayerStagePart(*stages_[s].layer, spec_of(s));
    graph->stages = last - first + 1;
    return static_cast<int>(graph->inputs.size() + graph->outputs.size());
  }

  // The first layer's read of the network's input: the channels `r` needs, each read from the
  // image by its space-to-depth (the one place that knows how the network's input reaches the
  // graph). The image is one input of the graph, whichever of its stages read it.
  void ReadNetworkInput(const Read& r, StageSpec* consumer, NetworkGraph* graph) const {
    const bool added = std::any_of(graph->inputs.begin(), graph->inputs.end(),
                                   [&](const DramBuffer& in) { return in.name == image_.name; });
    if (!added) graph->inputs.push_back(image_);
    for (int c : r.channels) consumer->inputs[c] = {image_.name, c, block_};
  }

  StageLimits limits_;
  int grid_width_;
  int grid_height_;
  int item_height_;
  DramBuffer image_;
  std::vector<DramBuffer> output_parts_;
  int block_;
  std::vector<PlannedStage> stages_;
  std::vector<Read> reads_;
  // The stage writing and the stage reading each buffer of partial sums.
  std::map<std::string, int> partial_writer_;
  std::map<std::string, int> partial_reader_;
  int buffers_ = 0;
};

}  // namespace

std::vector<LayerConstants> NetworkFromPayload(const ocr::glyphon::KernletArchitecture& architecture,
                                               const ocr::glyphon::KernletLayerQuantization* quantization,
                                               const uint8_t* payload) {
  std::vector<LayerConstants> layers;
  for (int i = 0; i < architecture.num_layers; ++i)
    layers.push_back(LayerFromPayload(architecture, quantization, i, payload));
  return layers;
}

NetworkPipeline BuildNetworkPipeline(const std::vector<LayerConstants>& layers, int grid_width, int grid_height,
                                     const StageLimits& limits, int output_bits, int item_height) {
  NetworkPipeline pipeline;
  if (layers.empty()) {
    pipeline.error = "no layers";
    return pipeline;
  }
  if (grid_width < 3 || grid_height < 3) {
    pipeline.error = "the grid must be at least 3 x 3";
    return pipeline;
  }
  if (output_bits != 8 && output_bits != 16) {
    pipeline.error = "output components of 8 or 16 bits";
    return pipeline;
  }
  if (item_height != 0 && (item_height < 3 || grid_height % item_height != 0)) {
    pipeline.error = "items of " + Number(item_height) + " rows do not tile the grid's " + Number(grid_height);
    return pipeline;
  }
  if (item_height == grid_height) item_height = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string error = CheckLayer(layers[i]);
    if (error.empty() && i > 0 && layers[i].input_depth != layers[i - 1].output_depth) {
      error = "input depth " + Number(layers[i].input_depth) + ", the layer before gives " +
              Number(layers[i - 1].output_depth);
    }
    if (error.empty() && i > 0 && layers[i].input_zero_point != layers[i - 1].output_zero_point) {
      error = "input zero point differs from the output zero point of the layer before";
    }
    if (!error.empty()) {
      pipeline.error = "layer " + Number(static_cast<int64_t>(i) + 1) + ": " + error;
      return pipeline;
    }
  }
  // The image whose space-to-depth the first layer reads: block x block channels.
  int block = 2;
  while (block * block < layers[0].input_depth) block += 2;
  if (block * block != layers[0].input_depth) {
    pipeline.error = "layer 1: input depth " + Number(layers[0].input_depth) +
                     " is not the space-to-depth of an image (the square of an even block)";
    return pipeline;
  }
  DramBuffer image;
  image.name = kNetworkInputBuffer;
  image.source = kNetworkInputBuffer;
  image.planes = 1;
  image.padding = layers[0].input_zero_point * 0x101;  // the zero point in both bytes
  image.width = block / 2 * grid_width;
  image.height = block * grid_height;
  NetworkPlanner planner(limits, grid_width, grid_height, item_height, image, block);
  std::vector<ChannelSource> tensor(layers[0].input_depth);
  for (size_t i = 0; i < layers.size(); ++i) {
    std::vector<ChannelSource> next;
    const std::string error =
        planner.PlanLayer(layers[i], static_cast<int>(i), i + 1 == layers.size(), output_bits, tensor, &next);
    if (!error.empty()) {
      pipeline.error = error;
      return pipeline;
    }
    tensor = next;
  }
  planner.NameOutput();
  const std::string error = planner.Graphs(output_bits, &pipeline.graphs, &pipeline.internal_buffers);
  if (!error.empty()) {
    pipeline.error = error;
    pipeline.graphs.clear();
    return pipeline;
  }
  pipeline.input = image.name;
  pipeline.input_block = block;
  pipeline.input_width = image.width;
  pipeline.input_height = image.height;
  pipeline.input_padding = image.padding;
  pipeline.output = kNetworkOutputBuffer;
  pipeline.output_parts = planner.output_parts();
  pipeline.output_planes = layers.back().output_depth;
  pipeline.output_bits = output_bits;
  pipeline.grid_width = grid_width;
  pipeline.grid_height = grid_height;
  pipeline.item_height = item_height;
  pipeline.stages = planner.stages();
  return pipeline;
}

}  // namespace ocr_ipu_model_gen
