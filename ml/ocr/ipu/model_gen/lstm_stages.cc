#include "ml/ocr/ipu/model_gen/lstm_stages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/gate_arithmetic.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/program_parts.h"
#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

namespace {

using ocr::glyphon::KernletLayer;

}  // namespace

namespace {

// Offsets of the replica input's reads: a cell's pairs 2 x' - 4 q - 1 (x' up to 13, q up to 3) from
// the lane's column, its row y' (0 .. kFoldedLineHalfRows - 1) in every line.
constexpr int kReplicaLowestPair = -4 * 3 - 1;
// Sheet entries the program declares as spill slots.
constexpr int kReplicaSheetsAsSpill = 16;
constexpr int kReplicaHighestPair = 2 * (kFoldedLineHalfColumn + kFoldedLineWidth - 1) - 1;

// The replica input's buffer line for a program of row block `row_block`: read at pairs
// x + dx and rows 16 y + dy of the traversal's lane (x, y).
std::string ReplicaInputBufferLine(const std::string& input, int id, int row_block) {
  const int row_offset = -kLanes * kLanes * row_block;
  return ".buffer " + input + " IN[" + Number(id) + "].b16 1/1:" + Number(kLanes) + "/1 [" +
         Number(kReplicaLowestPair) + ".." + Number(kReplicaHighestPair) + "][" + Number(row_offset) + ".." +
         Number(row_offset + kFoldedLineHalfRows - 1) + "][0.." + Number(kReplicaInputPlanes - 1) +
         "][0..4294967295][0..4294967295] -1 -1 16";
}

// The 16 x 16 sheet `value` transposed (lane (x, y) gets lane (y, x)): the off-diagonal halves of
// every block of 2 s x 2 s lanes swapped, for s = 8, 4, 2, 1.
std::string Transposed(StageWriter* w, std::string value) {
  for (int s = kLanes / 2; s >= 1; s /= 2) {
    const std::string x_bit = w->Op("and.b16", {"x", Number(s)});
    const std::string y_bit = w->Op("and.b16", {"y", Number(s)});
    // Lanes with the bit in x only take the lane s left and s down, those with it in y only the
    // lane s right and s up.
    const std::string from_left = w->PredicateOp("seq.b16", {w->Op("sub.b16", {x_bit, y_bit}), Number(s)});
    const std::string from_right = w->PredicateOp("seq.b16", {w->Op("sub.b16", {y_bit, x_bit}), Number(s)});
    const std::string left = w->Op("shift.b16", {value, Number(-s), Number(s)});
    const std::string right = w->Op("shift.b16", {value, Number(s), Number(-s)});
    value = w->Op("sel.b16", {from_left, left, w->Op("sel.b16", {from_right, right, value})});
  }
  return value;
}

// The feature column of cell `column` (a scalar register, 0 .. kFoldedLineWidth - 1) of step
// `step` (a scalar register, 0 .. kReplicaSteps - 1) of the replica input `input` (its buffer line
// ReplicaInputBufferLine), as a plane of LstmLayersProgram's step input: channel 16 (2 h + b) + r
// of line j as byte b of lane (j + 8 h, r).
//
// The cell lies at lane (x', y') of each line's folded sheet. A read at rows 16 y + y' brings line
// j's row y' to lane row j, so the sheet is first made transposed (line j's channel 32 h + 16 b + r
// as byte b of lane (r, j + 8 h)), then transposed. For each half h and byte b, plane
// 8 h + 4 b + q (q = 0 .. 3) gives lane columns 4 q .. 4 q + 3: read at pair 2 x' - 4 q - 1 from the
// lane's column, columns 4 q + 1 and 4 q + 2 hold pairs 2 x' and 2 x' + 1, and columns 4 q and
// 4 q + 3 take those of their neighbours; even columns keep the pair's low byte, odd ones its high
// byte. Lane rows 8 on (lines 8 and up of the read, past the replica's rows) are padding.
std::string ReplicaStepColumn(StageWriter* w, LoopWriter* l, const std::string& input, const std::string& step,
                              const std::string& column, int row_block) {
  // 1 for the steps of the grid's second half (its cells kFoldedLineHalfColumn lanes right).
  static_assert(kFoldedLineHalfRows == 14 && kFoldedLineHalfColumn == 8, "the shifts below");
  const std::string first_half =
      l->Scalar("shr.b16", {l->Scalar("sub.b16", {step, Number(kFoldedLineHalfRows)}), "15"});
  const std::string in_second = l->Scalar("sub.b16", {"1", first_half});
  const std::string half_rows =
      l->Scalar("sub.b16", {l->Scalar("shl.b16", {in_second, "4"}), l->Scalar("shl.b16", {in_second, "1"})});
  const std::string lane_y =
      l->Scalar("min.b16", {l->Scalar("sub.b16", {step, half_rows}), Number(kFoldedLineHalfRows - 1)});
  const std::string lane_x =
      l->Scalar("min.b16", {l->Scalar("add.b16", {column, l->Scalar("shl.b16", {in_second, "3"})}),
                            Number(kFoldedLineHalfColumn + kFoldedLineWidth - 1)});
  const std::string row = l->Scalar("add.b16.s", {lane_y, Number(-kLanes * kLanes * row_block)});
  const std::string pair = l->Scalar("shl.b16", {lane_x, "1"});
  const std::string lx = w->Op("and.b16", {"x", Number(kLanes - 1)});
  const std::string quarter = w->Op("shr.b16", {lx, "2"});
  // A loop over the quarters q, the four planes of (h, b) read in each (few reads at a time keep
  // within the sheet slots), their pairs carried.
  std::vector<std::string> pairs;
  for (int k = 0; k < 4; ++k) pairs.push_back(w->Op("mov.b16", {"0"}));
  const std::vector<std::string> inside = l->Temps(4);
  const LoopWriter::Loop q = l->Open(4, 1, pairs, inside);
  const std::string dx =
      l->Scalar("sub.b16.s", {l->Scalar("add.b16.s", {pair, "-1"}), l->Scalar("shl.b16", {q.counter, "2"})});
  const std::string in_quarter = w->PredicateOp("seq.b16", {quarter, q.counter});
  std::vector<std::string> next;
  for (int k = 0; k < 4; ++k) {
    const int h = k / 2;
    const int b = k % 2;
    const std::string plane = l->Scalar("add.b16", {q.counter, Number(kLineGraphPrograms * h + 4 * b)});
    const std::string read = "t" + Number(w->NewTemp());
    w->Line("input.b16 " + read + " <- " + input + ", x, 1, " + dx + ", 1, y, " + Number(kLanes) + ", " + row +
            ", 1, " + plane + ";");
    next.push_back(w->Op("sel.b16", {in_quarter, read, inside[k]}));
  }
  pairs = l->Temps(4);
  l->Close(q, next, pairs);
  const std::string within = w->Op("and.b16", {lx, "3"});
  const std::string from_right = w->PredicateOp("seq.b16", {within, "0"});
  const std::string from_left = w->PredicateOp("seq.b16", {within, "3"});
  const std::string high_byte = w->PredicateOp("seq.b16", {w->Op("and.b16", {lx, "1"}), "1"});
  std::string halves[2];
  for (int h = 0; h < 2; ++h) {
    // The low bytes of the pairs of (h, 0) and (h, 1) as one value, their high bytes as another:
    // an even column takes the first, an odd one the second, columns 4 q and 4 q + 3 from their
    // neighbour.
    const std::string& v0 = pairs[2 * h];
    const std::string& v1 = pairs[2 * h + 1];
    const std::string low = w->Op("or.b16", {w->Op("and.b16", {v0, "255"}), w->Op("shl.b16", {v1, "8"})});
    const std::string high = w->Op("or.b16", {w->Op("shr.b16", {v0, "8"}), w->Op("and.b16", {v1, "65280"})});
    halves[h] = w->Op("sel.b16", {from_right, w->Op("shift.b16", {low, "1", "0"}),
                                  w->Op("sel.b16", {from_left, w->Op("shift.b16", {high, "-1", "0"}),
                                                    w->Op("sel.b16", {high_byte, high, low})})});
  }
  const std::string lower =
      w->PredicateOp("sle.b16.s", {Number(kLineGraphPrograms), w->Op("and.b16", {"y", Number(kLanes - 1)})});
  return Transposed(
      w, w->Op("sel.b16", {lower, w->Op("shift.b16", {halves[1], "0", Number(-kLineGraphPrograms)}), halves[0]}));
}

}  // namespace

int ReplicaStepInputPlanes(int steps) {
  return steps * LstmLoopPlanes(kReplicaStepDepth);
}

std::string CheckReplicaStepInput(int first_step, int steps) {
  if (steps < 1) return Number(steps) + " steps";
  if (first_step < 0 || first_step + steps > kReplicaSteps) {
    return "steps " + Number(first_step) + " .. " + Number(first_step + steps - 1) + " outside the line's " +
           Number(kReplicaSteps);
  }
  if (ReplicaStepInputPlanes(steps) > kMaxInputPlanes) {
    return Number(steps) + " steps take " + Number(ReplicaStepInputPlanes(steps)) + " planes, more than the " +
           Number(kMaxInputPlanes) + " of a DRAM output";
  }
  return "";
}

std::string ReplicaStepInputStage(const std::string& stage_name, const std::string& input, const std::string& output,
                                  int first_step, int steps, const LoopedNetworkOptions& options) {
  const std::string error = CheckReplicaStepInput(first_step, steps);
  CHECK(error.empty()) << error;
  const int columns = LstmLoopPlanes(kReplicaStepDepth);
  CHECK_EQ(columns, kFoldedLineWidth);
  const int planes = ReplicaStepInputPlanes(steps);
  StageWriter w;
  LoopWriter l(&w);
  StartLoopedNetwork(options, &w, &l);
  const LoopWriter::Loop step = l.Open(steps, 1, {}, {});
  const std::string t = l.Scalar("add.b16", {step.counter, Number(first_step)});
  static_assert(kReplicaStepDepth / 64 == 6, "the shifts below");
  const std::string first_plane =
      l.Scalar("add.b16", {l.Scalar("shl.b16", {step.counter, "2"}), l.Scalar("shl.b16", {step.counter, "1"})});
  const LoopWriter::Loop column = l.Open(columns, 1, {}, {});
  const std::string value = ReplicaStepColumn(&w, &l, input, t, column.counter, options.row_block);
  l.Write(output, l.Scalar("min.b16", {l.Scalar("add.b16", {first_plane, column.counter}), Number(planes - 1)}), value);
  l.Close(column, {}, {});
  l.Close(step, {}, {});
  LoopedNetworkOptions text_options = options;
  text_options.output_bits = 16;
  // No lane memory: most of the sheet area is left to the reads and the transposition's values.
  text_options.sheets_as_spill = kReplicaSheetsAsSpill;
  return LoopedNetworkText(stage_name, ReplicaInputBufferLine(input, 0, options.row_block), {}, output, planes,
                           text_options, &w);
}

std::string GateFunctionStage(GateFunction function, const std::string& stage_name, const std::string& input,
                              const std::string& output) {
  StageWriter w;
  StageGateOps o{&w};
  const std::string x = o.Signed(w.Input(input, 0, 0, 0));
  w.Output(output, 0, function == GateFunction::kLogistic ? Logistic(&o, x) : Tanh(&o, x));
  w.Line("terminate.b16;");
  return "[" + stage_name + "]\n!visa\n" + BufferLine(input, "IN", 0, 0, 1) + "\n" +
         BufferLine(output, "OUT", 1, 0, 1) + "\n" + w.text();
}

std::string LstmGateStage(int units, const std::string& stage_name, const std::string& gates,
                          const std::string& prev_state, const std::string& state_out, const std::string& activ_out,
                          int activ_bits) {
  CHECK(units >= 1 && 4 * units <= kLoopedBufferPlanes) << "units " << units;
  CHECK(activ_bits == 8 || activ_bits == 16) << "activation bits " << activ_bits;
  StageWriter w;
  LoopWriter l(&w);
  StageGateOps o{&w};
  // One unit an iteration, its planes chosen at run time: the body is too long to repeat (some 600
  // instruction words).
  const LoopWriter::Loop unit = l.Open(units, 1, {}, {});
  std::string gate[4];
  for (int g = 0; g < 4; ++g) {
    gate[g] = o.Signed(l.Read(gates, g == 0 ? unit.counter : l.Scalar("add.b16", {unit.counter, Number(g * units)})));
  }
  const auto [state, activation] =
      GateArithmetic(&o, gate[0], gate[1], gate[2], gate[3], o.Signed(l.Read(prev_state, unit.counter)));
  l.Write(state_out, unit.counter, state);
  l.Write(activ_out, unit.counter, activation, activ_bits);
  l.Close(unit, {}, {});
  w.Line("terminate.b16;");
  return "[" + stage_name + "]\n!visa\n" + BufferLine(gates, "IN", 0, 0, 4 * units) + "\n" +
         BufferLine(prev_state, "IN", 1, 0, units) + "\n" + BufferLine(state_out, "OUT", 2, 0, units) + "\n" +
         BufferLine(activ_out, "OUT", 3, 0, units, activ_bits) + "\n" + SheetAlignment() + w.text();
}

std::vector<int> LstmStageGateUnits(int units, int first_unit, int count) {
  CHECK(first_unit >= 0 && count >= 1 && first_unit + count <= units) << "units " << first_unit << " + " << count;
  std::vector<int> gate_units;
  for (int g = 0; g < 4; ++g) {
    for (int u = 0; u < count; ++u) gate_units.push_back(g * units + first_unit + u);
  }
  return gate_units;
}

namespace {

// The input depth the looped 1 x 1 form takes for `depth` channels: a multiple of 16 up to 64, of
// 64 above.
int LoopedInputDepth(int depth) {
  return depth <= kLoopedPlaneInputs ? (depth + kLanes - 1) / kLanes * kLanes
                                     : (depth + kLoopedPlaneInputs - 1) / kLoopedPlaneInputs * kLoopedPlaneInputs;
}

}  // namespace

LayerConstants LstmGateProductLayer(const uint8_t* weights, const int32_t* bias, int input_depth, int units,
                                    const quantized_ops::LstmCellParams& quantization,
                                    const std::vector<int>& gate_units) {
  CHECK(input_depth >= 1 && units >= 1 && !gate_units.empty()) << "input depth " << input_depth << ", units " << units;
  for (int o : gate_units) CHECK(o >= 0 && o < 4 * units) << "gate unit " << o;
  const int total = input_depth + units;
  const int count = static_cast<int>(gate_units.size());
  LayerConstants layer;
  layer.kind = KernletLayer::kConv1x1;
  layer.input_depth = LoopedInputDepth(total);
  layer.output_depth = count;
  layer.input_zero_point = 128;
  layer.weights_zero_point = quantization.weights_zero_point;
  layer.multiplier = quantization.accum_multiplier;
  layer.shift = std::max(0, -quantization.accum_exponent);
  layer.left_shift = std::max(0, quantization.accum_exponent);
  layer.output_min = -32768;
  layer.output_max = 32767;
  for (int o : gate_units) layer.bias.push_back(bias[o]);
  // The padding channels' weights are the zero point: they add nothing, whatever they read.
  layer.weights.assign(static_cast<size_t>(count) * layer.input_depth,
                       static_cast<uint8_t>(quantization.weights_zero_point));
  for (int o = 0; o < count; ++o) {
    std::copy_n(weights + static_cast<size_t>(gate_units[o]) * total, total,
                layer.weights.begin() + static_cast<size_t>(o) * layer.input_depth);
  }
  return layer;
}

LayerConstants LstmFullyConnectedLayer(const ocr::glyphon::KernletFullyConnectedLayer& fc, const uint8_t* payload) {
  CHECK(fc.input_depth >= 1 && fc.output_depth >= 1) << "depths " << fc.input_depth << " -> " << fc.output_depth;
  LayerConstants layer;
  layer.kind = KernletLayer::kConv1x1;
  layer.input_depth = LoopedInputDepth(fc.input_depth);
  layer.output_depth = fc.output_depth;
  layer.input_zero_point = fc.input_zero_point;
  layer.weights_zero_point = fc.weights_zero_point;
  layer.output_zero_point = fc.output_zero_point;
  layer.multiplier = fc.multiplier;
  layer.shift = fc.shift;
  layer.bias.resize(fc.output_depth);
  memcpy(layer.bias.data(), payload + fc.bias_at, sizeof(int32_t) * fc.output_depth);
  layer.weights.assign(static_cast<size_t>(fc.output_depth) * layer.input_depth,
                       static_cast<uint8_t>(fc.weights_zero_point));
  for (int o = 0; o < fc.output_depth; ++o) {
    std::copy_n(payload + fc.weights_at + static_cast<size_t>(o) * fc.input_depth, fc.input_depth,
                layer.weights.begin() + static_cast<size_t>(o) * layer.input_depth);
  }
  return layer;
}

namespace {

// Lane-memory entries of the LSTM program, 16-bit, one block of 16 units (or channels) an entry:
// each layer's previous activation and new activation (layer 2's new one padded to whole planes of
// the output: 4 blocks a plane), then the two layers' states. The lane buffer's indices are masked
// to kLstmLaneEntries - 1, so that the compiler sees their bounds.
constexpr int kLstmLaneEntries = 64;
constexpr char kLstmLaneBuffer[] = "__lstm";
// Blocks of one plane of the DRAM layout: (h, b) for h, b in 0, 1.
constexpr int kLstmPlaneBlocks = 4;

struct LstmLoopLayout {
  int pairs1 = 0;  // units of each layer whose weights share planes (half its units)
  int pairs2 = 0;
  int blocks1 = 0;  // blocks of each unit's weights in layer 1 and 2 (the concatenation's)
  int blocks2 = 0;
  int input_blocks = 0;  // of layer 1's step input (whole DRAM planes)
  int unit_planes1 = 0;  // weight planes of one unit
  int unit_planes2 = 0;
  int entries1 = 0;  // blocks of each layer's units
  int entries2 = 0;
  int input_planes = 0;  // DRAM planes of one step's input and output
  int output_planes = 0;
  // Lane-memory entries.
  int activ1 = 0;
  int new_activ1 = 0;
  int activ2 = 0;
  int new_activ2 = 0;
  int states = 0;  // layer 1's states, then layer 2's
  // The step's feature column (input_planes entries) when the program makes it from a replica
  // input at the start of each step; -1 when the unit loop reads it from the DRAM step input.
  int step_input = -1;
  int entries = 0;
  int steps = 0;
};

LstmLoopLayout LayOutLstmLoop(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps = 1,
                              bool from_replica = false) {
  LstmLoopLayout k;
  k.steps = steps;
  k.pairs1 = first.units / 2;
  k.pairs2 = second.units / 2;
  k.entries1 = first.units / kLstmLoopUnits;
  k.entries2 = second.units / kLstmLoopUnits;
  k.input_planes = LstmLoopPlanes(first.input_depth);
  k.output_planes = LstmLoopPlanes(second.units);
  k.input_blocks = kLstmPlaneBlocks * k.input_planes;
  k.blocks1 = k.input_blocks + k.entries1;
  k.blocks2 = k.entries1 + k.entries2;
  k.unit_planes1 = (k.blocks1 + kLstmPlaneBlocks - 1) / kLstmPlaneBlocks;
  k.unit_planes2 = (k.blocks2 + kLstmPlaneBlocks - 1) / kLstmPlaneBlocks;
  k.activ1 = 0;
  k.new_activ1 = k.entries1;
  k.activ2 = 2 * k.entries1;  // right after layer 1's new activation: layer 2 reads both in one run
  k.new_activ2 = k.activ2 + k.entries2;
  k.states = k.new_activ2 + kLstmPlaneBlocks * k.output_planes;
  k.entries = k.states + k.entries1 + k.entries2;
  if (from_replica) {
    k.step_input = k.entries;
    k.entries += k.input_planes;
  }
  return k;
}

// The weights planes of one layer (`blocks` blocks of the concatenation, the first `input_blocks`
// of them the input's, channels past its depth padding) as the header lays them out.
std::vector<uint16_t> LstmLoopLayerPlanes(const LstmLoopLayer& layer, int input_blocks, int blocks) {
  const int unit_planes = (blocks + kLstmPlaneBlocks - 1) / kLstmPlaneBlocks;
  const int columns = layer.input_depth + layer.units;
  const int pairs = layer.units / 2;
  const int zero = layer.params.weights_zero_point;
  // Every byte at the zero point (padding channels add nothing).
  std::vector<uint16_t> values(static_cast<size_t>(pairs) * unit_planes * kPlane,
                               static_cast<uint16_t>(zero | zero << 8));
  for (int u = 0; u < layer.units; ++u) {
    const int high = u / pairs;
    uint16_t* unit = values.data() + static_cast<size_t>(u % pairs) * unit_planes * kPlane;
    for (int g = 0; g < 4; ++g) {
      const uint8_t* row = layer.weights.data() + static_cast<size_t>(g * layer.units + u) * columns;
      for (int i = 0; i < blocks; ++i) {
        for (int c = 0; c < kLanes; ++c) {
          const int channel = i < input_blocks ? kLanes * i + c : -1;
          const int column = i < input_blocks ? (channel < layer.input_depth ? channel : -1)
                                              : layer.input_depth + kLanes * (i - input_blocks) + c;
          if (column < 0) continue;
          uint16_t& at =
              unit[(i / kLstmPlaneBlocks) * kPlane + (kLoopedGroup * (i % kLstmPlaneBlocks) + g) * kLanes + c];
          at = static_cast<uint16_t>((at & (0xff00 >> (8 * high))) | row[column] << (8 * high));
        }
      }
    }
  }
  return values;
}

// The biases of both layers: unit e of the two layers' units (layer 1's first) in plane e / 16, the
// 4 x 4 block (e mod 4, e / 4 mod 4), gate g's low half at its column g of row 0, its high half in
// row 1 (one DRAM input, read without selections).
std::vector<uint16_t> LstmLoopBiasPlanes(const LstmLoopLayer& first, const LstmLoopLayer& second) {
  const int units = first.units + second.units;
  std::vector<uint16_t> values(static_cast<size_t>((units + kLstmLoopUnits - 1) / kLstmLoopUnits) * kPlane, 0);
  for (int e = 0; e < units; ++e) {
    const LstmLoopLayer& layer = e < first.units ? first : second;
    const int u = e < first.units ? e : e - first.units;
    uint16_t* block = values.data() + static_cast<size_t>(e / kLstmLoopUnits) * kPlane +
                      kLoopedGroup * (e / 4 % 4) * kLanes + kLoopedGroup * (e % 4);
    for (int g = 0; g < 4; ++g) {
      const uint32_t bias = static_cast<uint32_t>(layer.bias[g * layer.units + u]);
      block[g] = static_cast<uint16_t>(bias & 0xffff);
      block[kLanes + g] = static_cast<uint16_t>(bias >> 16);
    }
  }
  return values;
}

// The buffers of a tensor of `planes` planes of the program (see LstmLoopBuffers): how many, and
// the planes and grids of each (alike, so that a load can choose among them at run time).
struct LstmTensorLayout {
  int buffers = 1;
  int planes = 0;
  int grids = 1;
  int buffer_shift = 0;  // log2 of buffers
};
LstmTensorLayout LayOutLstmTensor(int planes) {
  LstmTensorLayout layout;
  if (planes <= kMaxInputPlanes) {
    layout.planes = planes;
    return layout;
  }
  const int grids = (planes + kMaxInputPlanes - 1) / kMaxInputPlanes;
  while (layout.buffers * kLstmTensorGrids < grids) {
    layout.buffers *= 2;
    ++layout.buffer_shift;
  }
  layout.planes = kMaxInputPlanes;
  layout.grids = (grids + layout.buffers - 1) / layout.buffers;
  return layout;
}
std::vector<std::string> LstmTensorBuffers(const std::string& name, int planes) {
  const int buffers = LayOutLstmTensor(planes).buffers;
  if (buffers == 1) return {name};
  std::vector<std::string> names;
  for (int b = 0; b < buffers; ++b) names.push_back(name + Number(b));
  return names;
}

// `value` times the constant `factor` (a scalar register) by shifts and sums.
std::string ScalarTimes(LoopWriter* l, const std::string& value, int factor) {
  std::string sum;
  for (int bit = 0; (factor >> bit) != 0; ++bit) {
    if (((factor >> bit) & 1) == 0) continue;
    const std::string term = bit == 0 ? value : l->Scalar("shl.b16", {value, Number(bit)});
    sum = sum.empty() ? term : l->Scalar("add.b16", {sum, term});
  }
  return sum.empty() ? l->Scalar("mov.b16", {"0"}) : sum;
}

// A plane chosen at run time with the bounds of a buffer of `planes` planes (a loop that runs no
// iteration computes planes past them: they are clamped).
std::string PlaneWithin(LoopWriter* l, const std::string& value, int planes) {
  int mask = 1;
  while (mask < planes) mask *= 2;
  return l->Scalar("min.b16", {l->Scalar("and.b16", {value, Number(mask - 1)}), Number(planes - 1)});
}

// A lane-memory index with the bounds of the lane buffer.
std::string LaneIndex(LoopWriter* l, const std::string& value) {
  return l->Scalar("and.b16", {value, Number(kLstmLaneEntries - 1)});
}

// Plane `plane` (a scalar register) of the tensor `name` of `planes` planes (see
// LstmTensorLayout): the plane within its buffer at the rows of its grid; in several buffers, each
// is read there and scalar selections of the buffer's index choose one (the compiler makes them one
// load).
// The plane within the buffer, the first row of its grid (a scalar register; empty for buffers one
// grid tall), the row offset of a read there and the predicates of the selections of
// ReadTensorPlane: buffer index below b + 1, for b = 0 .. buffers - 2.
struct TensorPlaneChoice {
  std::string within;
  std::string grid_rows;
  std::string read_rows;
  std::vector<std::string> below;
};
TensorPlaneChoice ChooseTensorPlane(StageWriter* w, LoopWriter* l, int planes, const std::string& plane) {
  const LstmTensorLayout layout = LayOutLstmTensor(planes);
  TensorPlaneChoice choice;
  if (layout.grids == 1 && layout.buffers == 1) {
    choice.within = PlaneWithin(l, plane, planes);
    return choice;
  }
  // (the planes past the tensor are the buffers' padding: the reads stay within them.)
  const std::string bounded = PlaneWithin(l, plane, layout.buffers * layout.grids * kMaxInputPlanes);
  choice.within = l->Scalar("and.b16", {bounded, Number(kMaxInputPlanes - 1)});
  const std::string grid = l->Scalar("shr.b16", {bounded, "6"});
  const std::string own_grid =
      layout.buffer_shift == 0 ? grid : l->Scalar("shr.b16", {grid, Number(layout.buffer_shift)});
  choice.grid_rows = l->Scalar("shl.b16", {own_grid, "4"});
  choice.read_rows =
      w->row_base() == 0 ? choice.grid_rows : l->Scalar("add.b16.s", {choice.grid_rows, Number(-w->row_base())});
  if (layout.buffers > 1) {
    const std::string index = l->Scalar("and.b16", {grid, Number(layout.buffers - 1)});
    for (int b = 0; b + 1 < layout.buffers; ++b) {
      choice.below.push_back(l->ScalarPredicate("slt.b16", {index, Number(b + 1)}));
    }
  }
  return choice;
}
// Plane `plane` of buffers of `per_buffer` planes a buffer (LoopedBuffers; a power of two), one
// grid tall: the plane within its buffer and the selections of the buffer.
TensorPlaneChoice ChooseBufferPlane(LoopWriter* l, int buffers, const std::string& plane, int per_buffer) {
  int bits = 0;
  while ((1 << bits) < per_buffer) ++bits;
  CHECK_EQ(1 << bits, per_buffer) << "buffers of " << per_buffer << " planes";
  TensorPlaneChoice choice;
  choice.within = l->Scalar("and.b16", {plane, Number(per_buffer - 1)});
  const std::string index = l->Scalar("shr.b16", {plane, Number(bits)});
  for (int b = 0; b + 1 < buffers; ++b) choice.below.push_back(l->ScalarPredicate("slt.b16", {index, Number(b + 1)}));
  return choice;
}
// With `at_grid`, the read is at the rows of the plane's grid; otherwise at the first grid's (its
// lanes then broadcast at the grid's rows: a broadcast whose read and lane are both at run-time
// rows is refused).
std::string ReadTensorPlane(StageWriter* w, LoopWriter* l, const std::vector<std::string>& buffers,
                            const TensorPlaneChoice& choice, bool at_grid = true) {
  auto read = [&](const std::string& buffer) {
    return !at_grid || choice.read_rows.empty() ? l->Read(buffer, choice.within)
                                                : l->ReadAtRows(buffer, choice.within, choice.read_rows);
  };
  std::string value = read(buffers.back());
  for (int b = static_cast<int>(buffers.size()) - 2; b >= 0; --b) {
    value = w->Op("sel.b16", {choice.below[b], read(buffers[b]), value});
  }
  return value;
}
std::string ReadTensorPlane(StageWriter* w, LoopWriter* l, const std::string& name, int planes,
                            const std::string& plane) {
  return ReadTensorPlane(w, l, LstmTensorBuffers(name, planes), ChooseTensorPlane(w, l, planes, plane));
}
// The same of a tensor in LoopedBuffers of `per_buffer` planes each (a power of two).
std::string ReadTensorPlane(StageWriter* w, LoopWriter* l, const std::string& name, int planes,
                            const std::string& plane, int per_buffer) {
  const std::vector<std::string> buffers = LoopedBuffers(name, planes, per_buffer);
  if (buffers.size() == 1) return l->Read(name, PlaneWithin(l, plane, planes));
  return ReadTensorPlane(w, l, buffers, ChooseBufferPlane(l, static_cast<int>(buffers.size()), plane, per_buffer));
}

// A unit's weights: the factors' byte within their components (a scalar register, 0 or 8) and the
// weights zero point.
struct LstmUnitBytes {
  std::string shift;
  std::string zero_point;  // a number or a scalar register
};

// A plane (a scalar register) of a tensor of the program whose lanes are broadcast: read once
// from a tensor in one buffer; from a tensor in several, read again for each broadcast, since the
// compiler merges a tree of selections only when its root has one reader. The broadcasts' rows
// are within the buffer's column of grids: the grid's first row (grid_rows) plus the row in it.
class LstmWeightsPlane {
 public:
  LstmWeightsPlane(StageWriter* w, LoopWriter* l, const std::string& name, int planes, const std::string& plane)
      : w_(w), l_(l), buffers_(LstmTensorBuffers(name, planes)), choice_(ChooseTensorPlane(w, l, planes, plane)) {
    if (buffers_.size() == 1) read_ = ReadTensorPlane(w, l, buffers_, choice_, false);
  }
  // Empty for buffers one grid tall.
  const std::string& grid_rows() const { return choice_.grid_rows; }
  std::string Lane(const std::string& x, const std::string& y) const {
    return l_->Lane(read_.empty() ? ReadTensorPlane(w_, l_, buffers_, choice_, false) : read_, x, y);
  }

 private:
  StageWriter* w_;
  LoopWriter* l_;
  std::vector<std::string> buffers_;
  TensorPlaneChoice choice_;
  std::string read_;
};

// The block `block` (a vector: channel 16 i + r at row r) added into the four gate sums of a unit,
// its weights the bytes `bytes` of the weights plane `plane` (read) at rows 4 `quarter` + g of its
// grid (`quarter_rows` a scalar register, 4 times the quarter): a loop over the block's 4 columns
// of 4 channels, the block carried and shifted up 4 rows an iteration, so that each channel
// reaches row 0 by a short shift.
std::vector<std::string> EmitLstmBlock(StageWriter* w, LoopWriter* l, const std::string& block,
                                       const LstmWeightsPlane& plane, const std::string& quarter_rows,
                                       const LstmUnitBytes& bytes, const std::vector<std::string>& sums) {
  std::vector<std::string> carried = {block};
  carried.insert(carried.end(), sums.begin(), sums.end());
  const std::vector<std::string> inside = l->Temps(1 + kLoopedGroup);
  const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, carried, inside);
  const std::string lane_x = l->Scalar("shl.b16", {column.counter, "2"});
  const std::string first_row =
      plane.grid_rows().empty() ? quarter_rows : l->Scalar("add.b16", {plane.grid_rows(), quarter_rows});
  std::vector<std::string> lane_rows = {first_row};
  for (int g = 1; g < 4; ++g) lane_rows.push_back(l->Scalar("add.b16", {first_row, Number(g)}));
  std::vector<std::string> next(inside.begin() + 1, inside.end());
  for (int c = 0; c < kLoopedGroup; ++c) {
    const std::string channel = c == 0 ? inside[0] : w->Op("shift.b16", {inside[0], "0", Number(c)});
    const std::string value = w->Op("sub.b16.s", {channel, "128"});
    const std::string x = c == 0 ? lane_x : l->Scalar("add.b16", {lane_x, Number(c)});
    for (int g = 0; g < 4; ++g) {
      const std::string byte =
          l->Scalar("and.b16", {l->Scalar("shr.b16", {plane.Lane(x, lane_rows[g]), bytes.shift}), "255"});
      const std::string factor = l->Scalar("sub.b16.s", {byte, bytes.zero_point});
      next[g] = w->Op("mad.b32.s", {value, factor, next[g]});
    }
  }
  next.insert(next.begin(), w->Op("shift.b16", {inside[0], "0", Number(kLoopedGroup)}));
  const std::vector<std::string> after = l->Temps(1 + kLoopedGroup);
  l->Close(column, next, after);
  return std::vector<std::string>(after.begin() + 1, after.end());
}

// `if_set` where the scalar register `mask` is all ones, `if_clear` where it is 0 (scalar
// registers, or numbers: their difference then a number, modulo 2^16 as the sums wrap, written as
// its unsigned pattern: the assembler stops at a negative immediate of an unsigned operation).
std::string PickScalar(LoopWriter* l, const std::string& mask, const std::string& if_set, const std::string& if_clear) {
  return l->Scalar("add.b16", {if_clear, l->Scalar("and.b16", {mask, l->Scalar("sub.b16", {if_set, if_clear})})});
}
std::string PickScalar(LoopWriter* l, const std::string& mask, int if_set, int if_clear) {
  const int difference = static_cast<uint16_t>(if_set - if_clear);
  return l->Scalar("add.b16", {Number(if_clear), l->Scalar("and.b16", {mask, Number(difference)})});
}
// All ones where the scalar register `flag` is 1, 0 where it is 0.
std::string FlagMask(LoopWriter* l, const std::string& flag) {
  return l->Scalar("sub.b16", {"0", flag});
}

// The first plane of layer 2's weights in the one weights tensor of both layers (layer 1's from 0).
int LstmSecondLayerPlane(const LstmLoopLayout& k) {
  return k.pairs1 * k.unit_planes1;
}
int LstmWeightPlanes(const LstmLoopLayout& k) {
  return LstmSecondLayerPlane(k) + k.pairs2 * k.unit_planes2;
}
// The weights tensor with the biases' planes (LstmLoopBiasPlanes) after the weights'.
int LstmTensorPlanes(const LstmLoopLayout& k) {
  return LstmWeightPlanes(k) + k.entries1 + k.entries2;
}

// The loop over the 16 units of a block, unit = 16 `block` + r of layer 1 where the scalar
// register `in_first` is 1, of layer 2 where it is 0 (`block` then counts from layer 2's first):
// each unit's four gate sums (from its biases, the step input's blocks from DRAM for layer 1, the
// lane blocks of its layer), rescaled to int16, gathered into `gates` (four vectors carried
// through the loop: after 16 iterations row r holds unit r's gate). One body serves both layers,
// its constants picked at run time, so that the program holds one copy of it.
std::vector<std::string> EmitLstmUnits(StageWriter* w, LoopWriter* l, const LstmLoopLayer& first,
                                       const LstmLoopLayer& second, const LstmLoopLayout& k,
                                       const std::string& in_first, const std::string& block, const std::string& step,
                                       const std::string& input, const std::string& weights,
                                       const std::vector<std::string>& gates) {
  const std::string first_mask = FlagMask(l, in_first);
  auto pick = [&](int if_first, int if_second) { return PickScalar(l, first_mask, if_first, if_second); };
  LayerConstants rescale[2];
  const LstmLoopLayer* layers[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    std::vector<int> gate_units;
    for (int g = 0; g < 4; ++g) gate_units.push_back(g * layers[i]->units);
    rescale[i] = LstmGateProductLayer(layers[i]->weights.data(), layers[i]->bias.data(), layers[i]->input_depth,
                                      layers[i]->units, layers[i]->params, gate_units);
  }
  const std::string sheet_row = w->Op("and.b16", {"y", Number(kLanes - 1)});
  const std::vector<std::string> inside = l->Temps(4);
  const LoopWriter::Loop unit = l->Open(kLstmLoopUnits, 1, gates, inside);
  const std::string u = l->Scalar("add.b16", {l->Scalar("shl.b16", {block, "4"}), unit.counter});
  // Units u and u + pairs share their weights' planes, the low and the high bytes.
  const std::string pairs = pick(k.pairs1, k.pairs2);
  const std::string past_low = l->Scalar("sub.b16", {u, pairs});
  const std::string low = l->Scalar("shr.b16", {past_low, "15"});
  const std::string high = l->Scalar("sub.b16", {"1", low});
  // (a loop of layer 1's blocks makes every plane of it; the reads bound the planes they take.)
  const std::string pair = l->Scalar("add.b16", {past_low, l->Scalar("and.b16", {FlagMask(l, low), pairs})});
  const LstmUnitBytes bytes{l->Scalar("shl.b16", {high, "3"}),
                            pick(first.params.weights_zero_point, second.params.weights_zero_point)};
  const std::string unit_plane =
      PickScalar(l, first_mask, ScalarTimes(l, pair, k.unit_planes1),
                 l->Scalar("add.b16", {ScalarTimes(l, pair, k.unit_planes2), Number(LstmSecondLayerPlane(k))}));
  const int tensor_planes = LstmTensorPlanes(k);
  auto read_weights = [&](const std::string& plane) {
    return LstmWeightsPlane(w, l, weights, tensor_planes, l->Scalar("add.b16", {unit_plane, plane}));
  };
  // The biases, from the tensor's planes after the weights (LstmLoopBiasPlanes).
  const std::string e = l->Scalar("add.b16", {u, pick(0, first.units)});
  const LstmWeightsPlane bias_plane(
      w, l, weights, tensor_planes,
      l->Scalar("add.b16", {l->Scalar("shr.b16", {e, "4"}), Number(LstmWeightPlanes(k))}));
  const std::string bias_x = l->Scalar("shl.b16", {l->Scalar("and.b16", {e, "3"}), "2"});
  const std::string block_rows =
      l->Scalar("shl.b16", {l->Scalar("and.b16", {l->Scalar("shr.b16", {e, "2"}), "3"}), "2"});
  const std::string bias_rows =
      bias_plane.grid_rows().empty() ? block_rows : l->Scalar("add.b16", {bias_plane.grid_rows(), block_rows});
  const std::string bias_high_rows = l->Scalar("add.b16", {bias_rows, "1"});
  std::vector<std::string> sums;
  for (int g = 0; g < 4; ++g) {
    const std::string x = l->Scalar("add.b16", {bias_x, Number(g)});
    sums.push_back(w->Op("mov.b32.s", {l->Pack(bias_plane.Lane(x, bias_rows), bias_plane.Lane(x, bias_high_rows))}));
  }
  {
    // The blocks of the concatenation, one loop for both kinds: layer 1's step input from DRAM
    // (each plane 4 blocks: the bytes of its left and of its right half), then the lane blocks
    // (layer 1's previous activation; layer 2's input, layer 1's new activation, and its previous
    // activation, one after the other in lane memory). Both are read for every block and the
    // block's own kept.
    const std::string input_blocks = pick(k.input_blocks, 0);
    const std::string lane_first = l->Scalar("sub.b16", {pick(k.activ1, k.new_activ1), input_blocks});
    const std::string step_plane = k.step_input >= 0 ? "" : ScalarTimes(l, step, k.input_planes);
    std::vector<std::string> block_sums = l->Temps(4);
    const LoopWriter::Loop at = l->Open(pick(k.blocks1, k.blocks2), 1, sums, block_sums);
    const std::string plane = l->Scalar("shr.b16", {at.counter, "2"});
    const std::string quarter = l->Scalar("and.b16", {at.counter, "3"});
    const std::string sheet =
        k.step_input >= 0
            ? l->Load(kLstmLaneBuffer, LaneIndex(l, l->Scalar("add.b16", {plane, Number(k.step_input)})))
            : ReadTensorPlane(w, l, input, k.steps * k.input_planes, l->Scalar("add.b16", {step_plane, plane}));
    const std::string byte_shift = l->Scalar("shl.b16", {l->Scalar("and.b16", {quarter, "1"}), "3"});
    const std::string half = w->Op("sel.b16", {l->ScalarPredicate("slt.b16", {"1", quarter}),
                                               w->Op("shift.b16", {sheet, Number(kLanes / 2), "0"}), sheet});
    const std::string from_input = w->Op("and.b16", {w->Op("shr.b16", {half, byte_shift}), "255"});
    const std::string from_lane =
        l->Load(kLstmLaneBuffer, LaneIndex(l, l->Scalar("add.b16", {at.counter, lane_first})));
    const std::string channels =
        w->Op("sel.b16", {l->ScalarPredicate("slt.b16", {at.counter, input_blocks}), from_input, from_lane});
    const LstmWeightsPlane factors = read_weights(plane);
    const std::vector<std::string> next_sums =
        EmitLstmBlock(w, l, channels, factors, l->Scalar("shl.b16", {quarter, "2"}), bytes, block_sums);
    sums = l->Temps(4);
    l->Close(at, next_sums, sums);
  }
  // The rescaling with the layer's multiplier (both layers' exponents are the same).
  const Halves m1 = Split(rescale[0].multiplier);
  const Halves m2 = Split(rescale[1].multiplier);
  auto pick32 = [&](int64_t a, int64_t b) {
    const uint32_t ua = static_cast<uint32_t>(a);
    const uint32_t ub = static_cast<uint32_t>(b);
    return l->Pack(pick(static_cast<int>(ua & 0xffff), static_cast<int>(ub & 0xffff)),
                   pick(static_cast<int>(ua >> 16), static_cast<int>(ub >> 16)));
  };
  const std::string multiplier_low = pick32(m1.low, m2.low);
  const std::string multiplier_high = pick32(m1.high, m2.high);
  const std::string multiplier_high_twice = pick32(2 * int64_t{m1.high}, 2 * int64_t{m2.high});
  // Row 0's gate goes to row 15 (a computed vector, shifted its own way), the rows before it one up.
  std::vector<std::string> next;
  for (int g = 0; g < 4; ++g) {
    // (16-bit instructions read the rescaled value's low half: the int16 gate.)
    const std::string gate =
        EmitRescale(w, rescale[0], sums[g], {multiplier_low, multiplier_high, multiplier_high_twice});
    const std::string last = w->Op("shift.b16", {gate, "0", Number(1 - kLanes)});
    const std::string at_last = w->PredicateOp("seq.b16", {sheet_row, Number(kLanes - 1)});
    next.push_back(w->Op("sel.b16.s", {at_last, last, w->Op("shift.b16", {inside[g], "0", "1"})}));
  }
  std::vector<std::string> after = l->Temps(4);
  l->Close(unit, next, after);
  return after;
}

}  // namespace

LstmLoopLayer LstmLoopLayerFromPayload(const ocr::glyphon::KernletLstmArchitecture& architecture, int index,
                                       const uint8_t* payload) {
  CHECK(index == 0 || index == 1) << index;
  const ocr::glyphon::KernletLstmLayer& table = architecture.lstm[index];
  LstmLoopLayer layer;
  layer.input_depth = table.input_depth;
  layer.units = table.units;
  layer.params.weights_zero_point = table.weights_zero_point;
  layer.params.accum_multiplier = table.accum_multiplier;
  layer.params.accum_exponent = table.accum_exponent;
  const size_t weights = static_cast<size_t>(4 * table.units) * (table.input_depth + table.units);
  layer.weights.assign(payload + table.weights_at, payload + table.weights_at + weights);
  layer.bias.resize(4 * table.units);
  memcpy(layer.bias.data(), payload + table.bias_at, sizeof(int32_t) * layer.bias.size());
  return layer;
}

int LstmLoopPlanes(int depth) {
  return (depth + kLoopedPlaneInputs - 1) / kLoopedPlaneInputs;
}

std::vector<uint16_t> LstmLoopPack(const uint8_t* bytes, int lines, int depth) {
  CHECK(lines >= 0 && lines <= kLstmLoopLines) << lines;
  std::vector<uint16_t> planes(static_cast<size_t>(LstmLoopPlanes(depth)) * kPlane, 0);
  for (int j = 0; j < lines; ++j) {
    for (int c = 0; c < depth; ++c) {
      const int within = c % kLoopedPlaneInputs;
      const int block = within / kLanes;
      const size_t at =
          (c / kLoopedPlaneInputs) * kPlane + (within % kLanes) * kLanes + j + kLstmLoopLines * (block / 2);
      planes[at] = static_cast<uint16_t>(planes[at] | bytes[static_cast<size_t>(j) * depth + c] << (8 * (block % 2)));
    }
  }
  return planes;
}

uint8_t LstmLoopByte(const uint16_t* planes, int line, int channel) {
  const int within = channel % kLoopedPlaneInputs;
  const int block = within / kLanes;
  const uint16_t v = planes[(channel / kLoopedPlaneInputs) * kPlane + (within % kLanes) * kLanes + line +
                            kLstmLoopLines * (block / 2)];
  return static_cast<uint8_t>(v >> (8 * (block % 2)));
}

namespace {

// CheckLstmLayersProgram, or with `from_replica` CheckLstmLayersFromReplica.
std::string CheckLstmLayers(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps, bool from_replica) {
  const LstmLoopLayer* layers[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    const LstmLoopLayer& layer = *layers[i];
    const std::string name = "layer " + Number(i + 1) + ": ";
    if (layer.units < kLstmLoopUnits || layer.units % kLstmLoopUnits != 0) {
      return name + Number(layer.units) + " units, a multiple of " + Number(kLstmLoopUnits) + " expected";
    }
    if (layer.input_depth < 1) return name + "no input";
    if (layer.weights.size() != 4 * static_cast<size_t>(layer.units) * (layer.input_depth + layer.units) ||
        layer.bias.size() != 4 * static_cast<size_t>(layer.units)) {
      return name + "weights or biases of the wrong size";
    }
    if (layer.params.accum_exponent < -31 || layer.params.accum_exponent > 31) return name + "exponent out of range";
  }
  if (second.input_depth != first.units) return "layer 2's input is not layer 1's activation";
  // One rescaling serves both layers: their multipliers differ, their exponents may not.
  if (second.params.accum_exponent != first.params.accum_exponent) return "the layers' exponents differ";
  if (steps < 1) return Number(steps) + " steps";
  if (from_replica) {
    if (first.input_depth > kReplicaStepDepth) {
      return "layer 1: input depth " + Number(first.input_depth) + ", more than the " + Number(kReplicaStepDepth) +
             " of a replica input's step";
    }
    if (steps > kReplicaSteps) return Number(steps) + " steps, more than the line's " + Number(kReplicaSteps);
  }
  const LstmLoopLayout k = LayOutLstmLoop(first, second, steps, from_replica);
  if (steps * k.output_planes > kMaxInputPlanes) {
    return "the outputs take " + Number(steps * k.output_planes) + " planes, more than the " + Number(kMaxInputPlanes) +
           " of a DRAM output";
  }
  // The step input's and the weights' buffers (the biases among the weights), the output and the
  // late-bound parameter.
  // (the replica input is one buffer).
  const size_t input_buffers = from_replica ? 1 : LstmTensorBuffers("", steps * k.input_planes).size();
  const int buffers = static_cast<int>(input_buffers + LstmTensorBuffers("", LstmTensorPlanes(k)).size()) + 2;
  const StageLimits limits;
  if (buffers > limits.max_dram_buffers_per_graph) {
    return std::string(from_replica ? "the replica input" : "the step inputs") +
           ", the weights, the output and the late-bound parameter take " + Number(buffers) +
           " DRAM buffers, more than the " + Number(limits.max_dram_buffers_per_graph) + " of a graph";
  }
  if (k.entries > kLstmLaneEntries) {
    return "states and activations take " + Number(k.entries) + " lane-memory entries, more than " +
           Number(kLstmLaneEntries);
  }
  return "";
}

}  // namespace

std::string CheckLstmLayersProgram(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps) {
  return CheckLstmLayers(first, second, steps, false);
}

std::string CheckLstmLayersFromReplica(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps) {
  return CheckLstmLayers(first, second, steps, true);
}

std::vector<LoopedWeightsBuffer> LstmLoopWeights(const LstmLoopLayer& first, const LstmLoopLayer& second,
                                                 const std::string& weights) {
  const std::string error = CheckLstmLayersProgram(first, second, 1);
  CHECK(error.empty()) << error;
  const LstmLoopLayout k = LayOutLstmLoop(first, second);
  // Both layers' planes in one tensor, layer 2's from LstmSecondLayerPlane on, then the biases.
  std::vector<uint16_t> values = LstmLoopLayerPlanes(first, k.input_blocks, k.blocks1);
  values.resize(static_cast<size_t>(LstmSecondLayerPlane(k)) * kPlane, 0);
  const std::vector<uint16_t> second_values = LstmLoopLayerPlanes(second, k.entries1, k.blocks2);
  values.insert(values.end(), second_values.begin(), second_values.end());
  const std::vector<uint16_t> biases = LstmLoopBiasPlanes(first, second);
  CHECK_EQ(biases.size(), static_cast<size_t>(k.entries1 + k.entries2) * kPlane);
  values.insert(values.end(), biases.begin(), biases.end());
  return LstmLoopBuffers(weights, LstmTensorPlanes(k), values);
}

std::vector<LoopedWeightsBuffer> LstmLoopBuffers(const std::string& name, int planes,
                                                 const std::vector<uint16_t>& values) {
  CHECK(planes >= 1 && values.size() == static_cast<size_t>(planes) * kPlane) << name << ": " << planes;
  const LstmTensorLayout layout = LayOutLstmTensor(planes);
  std::vector<LoopedWeightsBuffer> buffers;
  for (const std::string& buffer_name : LstmTensorBuffers(name, planes)) {
    buffers.push_back({buffer_name, layout.planes,
                       std::vector<uint16_t>(static_cast<size_t>(layout.planes) * layout.grids * kPlane, 0), 1,
                       layout.grids});
  }
  // Plane p: grid g = p / 64 in buffer g mod B at rows 16 (g / B) of its plane p mod 64.
  for (int p = 0; p < planes; ++p) {
    const int grid = p / kMaxInputPlanes;
    const size_t at =
        (static_cast<size_t>(p % kMaxInputPlanes) * layout.grids + (grid >> layout.buffer_shift)) * kPlane;
    std::copy_n(values.begin() + static_cast<size_t>(p) * kPlane, kPlane,
                buffers[grid & (layout.buffers - 1)].values.begin() + at);
  }
  CheckWeightsBuffers(buffers);
  return buffers;
}

namespace {

// LstmLayersProgram, or with `from_replica` LstmLayersFromReplica (`input` the replica input).
std::string LstmLayers(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                       const std::string& stage_name, const std::string& input, bool from_replica,
                       const std::string& weights, const std::string& output, const LoopedNetworkOptions& options) {
  const std::string error = CheckLstmLayers(first, second, steps, from_replica);
  CHECK(error.empty()) << error;
  const std::vector<LoopedWeightsBuffer> buffers = LstmLoopWeights(first, second, weights);
  const LstmLoopLayout k = LayOutLstmLoop(first, second, steps, from_replica);
  const std::string lane = kLstmLaneBuffer;
  StageWriter w;
  LoopWriter l(&w);
  StageGateOps o{&w};
  StartLoopedNetwork(options, &w, &l);
  // The reset: every entry 0 (the padding of layer 2's output planes too), then the previous
  // activations 128.
  {
    const LoopWriter::Loop entry = l.Open(k.entries, 1, {}, {});
    l.Store(lane, LaneIndex(&l, entry.counter), w.Op("mov.b16", {"0"}));
    l.Close(entry, {}, {});
    {
      // The weights are broadcast at rows of their buffers' lower grids, which the reads (at the
      // first grid's rows) do not reach: the rows a DRAM input streams are those its reads reach.
      // A read of each buffer's last grid, taken as a loop's start (its lane (0, 0) min 0: 0
      // whatever it holds), makes them stream every grid.
      const LstmTensorLayout tensor = LayOutLstmTensor(LstmTensorPlanes(k));
      if (tensor.grids > 1) {
        std::string zero;
        for (const std::string& name : LstmTensorBuffers(weights, LstmTensorPlanes(k))) {
          const std::string value = l.Lane(l.Read(name, "0", 0, kLanes * (tensor.grids - 1)), "0", "0");
          const std::string none = l.Scalar("min.b16", {value, "0"});
          zero = zero.empty() ? none : l.Scalar("add.b16", {zero, none});
        }
        l.set_next_start(zero);
      }
    }
    const int activations[][2] = {{k.activ1, k.entries1}, {k.activ2, k.entries2}};
    for (const auto& [at, count] : activations) {
      const LoopWriter::Loop activ = l.Open(count, 1, {}, {});
      l.Store(lane, LaneIndex(&l, l.Scalar("add.b16", {activ.counter, Number(at)})), w.Op("mov.b16", {"128"}));
      l.Close(activ, {}, {});
    }
  }
  const LoopWriter::Loop step = l.Open(StepsOnTheFirstSheet(&l, w.row_base(), steps), 1, {}, {});
  if (from_replica) {
    // The step's feature column from the replica input, a cell a lane-memory entry (the cells
    // layer 1 takes).
    const LoopWriter::Loop column = l.Open(k.input_planes, 1, {}, {});
    const std::string value = ReplicaStepColumn(&w, &l, input, step.counter, column.counter, options.row_block);
    l.Store(lane, LaneIndex(&l, l.Scalar("add.b16", {column.counter, Number(k.step_input)})), value);
    l.Close(column, {}, {});
  }
  {
    // The blocks of both layers, layer 1's first: a block's units run through its layer's loop (the
    // other layer's runs no iteration), then its gate arithmetic, 16 units at once.
    const LoopWriter::Loop block = l.Open(k.entries1 + k.entries2, 1, {}, {});
    const std::string in_first = l.Scalar("shr.b16", {l.Scalar("sub.b16", {block.counter, Number(k.entries1)}), "15"});
    std::vector<std::string> gates;
    for (int g = 0; g < 4; ++g) gates.push_back(w.Op("mov.b16.s", {"0"}));
    const std::string layer_block =
        PickScalar(&l, FlagMask(&l, in_first), block.counter, l.Scalar("sub.b16", {block.counter, Number(k.entries1)}));
    gates = EmitLstmUnits(&w, &l, first, second, k, in_first, layer_block, step.counter, input, weights, gates);
    const std::string state_entry = LaneIndex(&l, l.Scalar("add.b16", {block.counter, Number(k.states)}));
    // Layer 1's new activations from entry new_activ1 on, layer 2's from new_activ2 on.
    const std::string skip =
        l.Scalar("and.b16", {l.Scalar("sub.b16", {"0", in_first}), Number(k.new_activ2 - k.new_activ1 - k.entries1)});
    const std::string activ_entry = LaneIndex(
        &l, l.Scalar("sub.b16", {l.Scalar("add.b16", {block.counter, Number(k.new_activ2 - k.entries1)}), skip}));
    // The input and forget gates' logistics as one: the forget gates in the lanes right of the
    // lines' (columns 8 .. 15, which hold no line), then back. So too the modulation's tanh and
    // the output gate's logistic, the output gates right of the lines'.
    const std::string right =
        w.PredicateOp("sle.b16.s", {Number(kLstmLoopLines), w.Op("and.b16", {"x", Number(kLanes - 1)})});
    auto paired = [&](const std::string& left_gate, const std::string& right_gate) {
      return o.Signed(
          w.Op("sel.b16.s", {right, w.Op("shift.b16", {right_gate, Number(-kLstmLoopLines), "0"}), left_gate}));
    };
    auto from_right = [&](const std::string& value) {
      return o.Signed(w.Op("shift.b16", {value, Number(kLstmLoopLines), "0"}));
    };
    const std::string logistics = Logistic(&o, paired(gates[0], gates[2]));
    const std::string tanh_lanes = w.Op("sel.b16.s", {right, "0", "1"});
    const std::string tanh_and_logistic = TanhOrLogistic(&o, paired(gates[1], gates[3]), tanh_lanes);
    const auto [state, activation] =
        GateArithmeticOf(&o, logistics, tanh_and_logistic, from_right(logistics), from_right(tanh_and_logistic),
                         o.Signed(l.Load(lane, state_entry)));
    l.Store(lane, state_entry, state);
    l.Store(lane, activ_entry, activation);
    l.Close(block, {}, {});
  }
  // The new activations become the previous ones.
  {
    // Entry i of the previous activations: layer 1's for i below entries1, then layer 2's.
    const LoopWriter::Loop entry = l.Open(k.entries1 + k.entries2, 1, {}, {});
    const std::string in_first = l.Scalar("shr.b16", {l.Scalar("sub.b16", {entry.counter, Number(k.entries1)}), "15"});
    const std::string mask = FlagMask(&l, in_first);
    const std::string to = l.Scalar("add.b16", {entry.counter, PickScalar(&l, mask, k.activ1, k.activ2 - k.entries1)});
    const std::string from =
        l.Scalar("add.b16", {to, PickScalar(&l, mask, k.new_activ1 - k.activ1, k.new_activ2 - k.activ2)});
    l.Store(lane, LaneIndex(&l, to), l.Load(lane, LaneIndex(&l, from)));
    l.Close(entry, {}, {});
  }
  // Layer 2's new activation to the step's output planes: blocks 4 q + 2 h + b as byte b of lane
  // (j + 8 h, r) of plane q.
  {
    const std::string step_plane = ScalarTimes(&l, step.counter, k.output_planes);
    const LoopWriter::Loop plane = l.Open(k.output_planes, 1, {}, {});
    const std::string first_entry =
        l.Scalar("add.b16", {l.Scalar("shl.b16", {plane.counter, "2"}), Number(k.new_activ2)});
    std::string halves[2];
    for (int h = 0; h < 2; ++h) {
      const std::string low = l.Load(lane, LaneIndex(&l, l.Scalar("add.b16", {first_entry, Number(2 * h)})));
      const std::string high = l.Load(lane, LaneIndex(&l, l.Scalar("add.b16", {first_entry, Number(2 * h + 1)})));
      halves[h] = w.Op("or.b16", {w.Op("and.b16", {low, "255"}), w.Op("shl.b16", {high, "8"})});
    }
    const std::string right =
        w.PredicateOp("sle.b16.s", {Number(kLstmLoopLines), w.Op("and.b16", {"x", Number(kLanes - 1)})});
    const std::string value =
        w.Op("sel.b16", {right, w.Op("shift.b16", {halves[1], Number(-kLstmLoopLines), "0"}), halves[0]});
    l.Write(output, PlaneWithin(&l, l.Scalar("add.b16", {step_plane, plane.counter}), steps * k.output_planes), value);
    l.Close(plane, {}, {});
  }
  l.Close(step, {}, {});
  // The reads of a tensor in several buffers are one load when the compiler merges their selections.
  LoopedNetworkOptions with_selection = options;
  with_selection.extra_properties += ".property __translator_option_optimize_select_tree=1\n";
  if (from_replica) {
    return LoopedNetworkText(stage_name, ReplicaInputBufferLine(input, 0, options.row_block), buffers, output,
                             steps * k.output_planes, with_selection, &w);
  }
  // The step input's first buffer is the header's input line; its other buffers go with the weights.
  const int input_planes = steps * k.input_planes;
  const std::vector<std::string> inputs = LstmTensorBuffers(input, input_planes);
  const LstmTensorLayout input_layout = LayOutLstmTensor(input_planes);
  std::vector<LoopedWeightsBuffer> lines;
  for (size_t b = 1; b < inputs.size(); ++b)
    lines.push_back({inputs[b], input_layout.planes, {}, 1, input_layout.grids});
  lines.insert(lines.end(), buffers.begin(), buffers.end());
  const std::string input_line = BufferLine(inputs[0], "IN", 0, 0, input_layout.planes, 16, -kLanes * options.row_block,
                                            kLanes * (input_layout.grids - 1));
  return LoopedNetworkText(stage_name, input_line, lines, output, steps * k.output_planes, with_selection, &w);
}

}  // namespace

std::string LstmLayersProgram(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                              const std::string& stage_name, const std::string& input, const std::string& weights,
                              const std::string& output, const LoopedNetworkOptions& options) {
  return LstmLayers(first, second, steps, stage_name, input, false, weights, output, options);
}

std::string LstmLayersFromReplica(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                                  const std::string& stage_name, const std::string& replica_input,
                                  const std::string& weights, const std::string& output,
                                  const LoopedNetworkOptions& options) {
  return LstmLayers(first, second, steps, stage_name, replica_input, true, weights, output, options);
}

namespace {

// The lines of a group (kReplicaLogitsGroupLines) are one block of 4 columns (lanes j + 8 h), so
// that their activations' broadcasts take a run-time lane that is a multiple of 4 plus a constant.
static_assert(kReplicaLogitsGroupLines == 4, "a group of lines is one block of lanes");
// Lane memory of the four lines' logits, line i's plane p at entry i P + p.
constexpr char kReplicaLogitsGroupLinesBuffer[] = "__group_logits";
static_assert(kReplicaLogitsLaneEntries == kDescribedEntries,
              "the program's local buffers take the looping programs' threshold");
// Lane memory of the steps' rows, step s's at entry s (StepSummaryStage's plane of one step: the
// 512 bytes of rows 8 s .. 8 s + 7 of the replica output, lane (x, y) its value 16 y + x): as many
// entries as steps.
constexpr char kReplicaStepRowsBuffer[] = "__step_rows";
static_assert(kReplicaSteps <= kReplicaLogitsLaneEntries, "a replica's rows fit a local buffer");
static_assert(kReplicaOutputWidth == 2 * kLanes && kReplicaOutputHeight == kReplicaSteps * kLstmLoopLines,
              "the replica output: a step's 8 lines of 32 values in 8 rows, two sheets wide");

// The replica output's sheet at the traversal's position (sx, sy) from the steps' rows in lane
// memory: its row y is line y mod 8 of step sy / 8 + y / 8, its column x value sx + x of that
// line, which the step's entry holds at lane (x, 2 (y mod 8) + sx / 16). Steps from `steps` on
// are 0.
std::string ReplicaOutputSheet(LoopWriter* l, StageWriter* w, int steps) {
  const std::string first_step = l->Scalar("shr.b16", {"sy", "3"});
  const std::string right_sheet = l->ScalarPredicate("slt.b16", {"0", "sx"});
  const std::string row = EmitSheetRow(w);
  std::string sheet;
  // One step's half at a time, so that few values live at once.
  for (int h = 0; h < 2; ++h) {
    const std::string step = h == 0 ? first_step : l->Scalar("add.b16", {first_step, "1"});
    const std::string rows = l->Load(kReplicaStepRowsBuffer, l->Scalar("min.b16", {step, Number(steps - 1)}));
    const std::string column = w->Op("sel.b16", {right_sheet, w->Op("shift.b16", {rows, "0", "1"}), rows});
    const std::string half =
        w->Op("sel.b16", {l->ScalarPredicate("slt.b16", {step, Number(steps)}), column, w->Op("mov.b16", {"0"})});
    // Row y takes row 2 y (y < 8) or 2 y - 16 (the second step's) of its half.
    for (int y = kLstmLoopLines * h; y < kLstmLoopLines * (h + 1); ++y) {
      const int distance = y < kLstmLoopLines ? y : y - 2 * kLstmLoopLines;
      if (y == 0) {
        sheet = half;
        continue;
      }
      const std::string moved = w->Op("shift.b16", {half, "0", Number(distance)});
      sheet = w->Op("sel.b16", {w->PredicateOp("seq.b16", {row, Number(y)}), moved, sheet});
    }
  }
  return sheet;
}

// Chunk `chunk` (8 k + 4 h + q: the rows 4 q .. 4 q + 3 of half h of the step's activation plane
// k, the step's planes from `step_plane` on, of the `planes` of `input`) for the group of lines
// `group` (lines 4 g .. 4 g + 3): the chunk's first row, the plane read, and the column of the
// group's first line in half h (line 4 g + i of half h at column 4 (g + 2 h) + i).
struct ActivationChunk {
  std::string quarter_rows;
  std::string activation;
  std::string column;
};
ActivationChunk ReadActivationChunk(LoopWriter* l, const std::string& chunk, const std::string& group,
                                    const std::string& input, const std::string& step_plane, int planes) {
  const std::string k = l->Scalar("shr.b16", {chunk, "3"});
  const std::string h = l->Scalar("and.b16", {l->Scalar("shr.b16", {chunk, "2"}), "1"});
  ActivationChunk read;
  read.quarter_rows = l->Scalar("shl.b16", {l->Scalar("and.b16", {chunk, "3"}), "2"});
  read.activation = l->Read(input, PlaneWithin(l, l->Scalar("add.b16", {step_plane, k}), planes));
  read.column = l->Scalar("shl.b16", {l->Scalar("add.b16", {group, l->Scalar("shl.b16", {h, "1"})}), "2"});
  return read;
}

// ReplicaLogitsProgram, or with `rows_out` ReplicaLogitsRowsProgram.
std::string ReplicaLogits(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params, int steps,
                          const std::string& stage_name, const std::string& input, const std::string& weights,
                          const std::string& output, const LoopedNetworkOptions& options, bool rows_out) {
  if (rows_out) {
    CHECK(steps >= 1 && steps <= kReplicaSteps) << steps;
  } else {
    const std::string error = CheckReplicaLogitsProgram({layer}, params, steps);
    CHECK(error.empty()) << error;
  }
  const int classes = layer.output_depth;
  const int planes = SoftmaxLogitPlanes(classes);
  const int input_planes = LstmLoopPlanes(layer.input_depth);
  const int weight_planes = ReplicaLogitsWeightPlanes(layer);
  const int bias_plane = ReplicaLogitsBiasPlane(layer);
  const int differences = SoftmaxSumTableDifferences(params);
  const std::vector<LoopedWeightsBuffer> buffers = ReplicaLogitsWeights(layer, weights);
  StageWriter w;
  LoopWriter l(&w);
  StartLoopedNetwork(options, &w, &l);
  const std::string lane_class = w.Op("add.b16", {w.Op("shl.b16", {EmitSheetRow(&w), "4"}), "x"});
  const LoopWriter::Loop step = l.Open(StepsOnTheFirstSheet(&l, w.row_base(), steps), 1, {}, {});
  const std::string step_plane = ScalarTimes(&l, step.counter, input_planes);
  // The step's rows, carried through the groups of lines and their lines.
  const std::vector<std::string> rows = l.Temps(1);
  const LoopWriter::Loop group = l.Open(kLstmLoopLines / kReplicaLogitsGroupLines, 1, {w.Op("mov.b16", {"0"})}, rows);
  // The group's logits a plane of classes at a time: each line's sums over the activation's
  // halves, then its rescaled logits to lane memory, line i's plane p at entry i P + p.
  const LoopWriter::Loop class_plane = l.Open(planes, 1, {}, {});
  // (The sums start from 0 and take the biases after the loop: one value entering a loop in
  // several places stops the compiler.)
  std::vector<std::string> sums;
  for (int i = 0; i < kReplicaLogitsGroupLines; ++i) sums.push_back(w.Op("mov.b32.s", {"0"}));
  {
    // A chunk an iteration: the rows 4 q .. 4 q + 3 of the half h of activation plane k (chunk
    // 8 k + 4 h + q), both bytes of each lane, from the lines' columns; the halves whose channels
    // add nothing left out.
    const std::vector<std::string> inside = l.Temps(kReplicaLogitsGroupLines);
    const LoopWriter::Loop chunk = l.Open(ReplicaLogitsHalves(layer) * kLoopedGroup, 1, sums, inside);
    const ActivationChunk read =
        ReadActivationChunk(&l, chunk.counter, group.counter, input, step_plane, steps * input_planes);
    const std::string& quarter_rows = read.quarter_rows;
    const std::string& activation = read.activation;
    const std::string& column = read.column;
    const std::string first_weights =
        l.Scalar("add.b16", {ScalarTimes(&l, chunk.counter, kLoopedGroup * planes), class_plane.counter});
    std::vector<std::string> next = inside;
    for (int row = 0; row < kLoopedGroup; ++row) {
      const std::string lane_y = l.Scalar("add.b16", {quarter_rows, Number(row)});
      const std::string plane =
          ReadTensorPlane(&w, &l, weights, weight_planes, l.Scalar("add.b16", {first_weights, Number(row * planes)}),
                          kReplicaLogitsBufferPlanes);
      const std::string factors[2] = {
          w.Op("sub.b16.s", {w.Op("and.b16", {plane, "255"}), Number(layer.weights_zero_point)}),
          w.Op("sub.b16.s", {w.Op("shr.b16", {plane, "8"}), Number(layer.weights_zero_point)})};
      // Each line's two channels of the lane, less the input zero point.
      for (int i = 0; i < kReplicaLogitsGroupLines; ++i) {
        const std::string lane = l.Lane(activation, l.Scalar("add.b16", {column, Number(i)}), lane_y);
        const std::string values[2] = {
            l.Scalar("sub.b16.s", {l.Scalar("and.b16", {lane, "255"}), Number(layer.input_zero_point)}),
            l.Scalar("sub.b16.s", {l.Scalar("shr.b16", {lane, "8"}), Number(layer.input_zero_point)})};
        for (int b = 0; b < 2; ++b) next[i] = w.Op("mad.b32.s", {factors[b], values[b], next[i]});
      }
    }
    sums = l.Temps(kReplicaLogitsGroupLines);
    l.Close(chunk, next, sums);
  }
  // The logits, 0 past the last class (the summary's row maximum reads them).
  const std::string bias_low =
      l.Scalar("add.b16", {l.Scalar("shl.b16", {class_plane.counter, "1"}), Number(bias_plane)});
  const std::string bias =
      w.Op("pack.b32", {ReadTensorPlane(&w, &l, weights, weight_planes, bias_low, kReplicaLogitsBufferPlanes),
                        ReadTensorPlane(&w, &l, weights, weight_planes, l.Scalar("add.b16", {bias_low, "1"}),
                                        kReplicaLogitsBufferPlanes)});
  const std::string valid = w.Op(
      "shr.b16.s", {w.Op("sub.b16", {w.Op("add.b16", {lane_class, l.Scalar("shl.b16", {class_plane.counter, "8"})}),
                                     Number(classes)}),
                    "15"});
  // Line i's plane p at entry i P + p; or, packed, at entry (i mod 2) P + p, byte i / 2 (lines i
  // and i + 2 stored together).
  const bool packed = ReplicaLogitsPacked(classes);
  std::string logits[kReplicaLogitsGroupLines];
  for (int i = 0; i < kReplicaLogitsGroupLines; ++i) {
    logits[i] = w.Op("and.b16", {EmitRescale(&w, layer, w.Op("add.b32.s", {sums[i], bias})), valid});
    if (packed && i < kReplicaLogitsGroupLines / 2) continue;
    const int entry = packed ? i - kReplicaLogitsGroupLines / 2 : i;
    const std::string value = packed ? w.Op("or.b16", {logits[entry], w.Op("shl.b16", {logits[i], "8"})}) : logits[i];
    l.Store(kReplicaLogitsGroupLinesBuffer, l.Scalar("add.b16", {class_plane.counter, Number(entry * planes)}), value);
  }
  l.Close(class_plane, {}, {});
  // Each line's summary from its logits in lane memory.
  const std::vector<std::string> line_rows = l.Temps(1);
  const LoopWriter::Loop line = l.Open(kReplicaLogitsGroupLines, 1, {rows[0]}, line_rows);
  const std::string line_index = l.Scalar("add.b16", {l.Scalar("shl.b16", {group.counter, "2"}), line.counter});
  const std::string first_entry =
      ScalarTimes(&l, packed ? l.Scalar("and.b16", {line.counter, "1"}) : line.counter, planes);
  const std::string byte_shift =
      packed ? l.Scalar("shl.b16", {l.Scalar("shr.b16", {line.counter, "1"}), "3"}) : std::string();
  const std::string summed =
      EmitLineSummary(&l, &w, LinePlanes::InLaneMemory(&l, &w, kReplicaLogitsGroupLinesBuffer, first_entry, byte_shift),
                      classes, kStepSummaryExpTable, differences, line_index, line_rows[0],
                      kReplicaLogitsGroupLinesBuffer, first_entry, byte_shift);
  const std::vector<std::string> after_lines = l.Temps(1);
  l.Close(line, {summed}, after_lines);
  const std::vector<std::string> after_groups = l.Temps(1);
  l.Close(group, after_lines, after_groups);
  if (rows_out) {
    l.Write(output, step.counter, after_groups[0]);
  } else {
    l.Store(kReplicaStepRowsBuffer, step.counter, after_groups[0]);
  }
  l.Close(step, {}, {});
  if (!rows_out) l.Write(output, "0", ReplicaOutputSheet(&l, &w, steps));
  const std::string input_line = BufferLine(input, "IN", 0, 0, steps * input_planes);
  LoopedNetworkOptions with_table = options;
  with_table.sheets_as_spill = kReplicaLogitsSheetsAsSpill;
  const int table_id = static_cast<int>(buffers.size()) + 2 + (options.late_parameter.empty() ? 0 : 1);
  with_table.extra_properties += BufferLine(kStepSummaryExpTable, "LUT", table_id, 0, 2 * (differences + 1)) + "\n";
  // The weights' reads are one load when the compiler merges their selections.
  with_table.extra_properties += ".property __translator_option_optimize_select_tree=1\n";
  return LoopedNetworkText(stage_name, input_line, buffers, output, rows_out ? steps : 1, with_table, &w);
}

}  // namespace

std::string ReplicaLogitsProgram(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params, int steps,
                                 const std::string& stage_name, const std::string& input, const std::string& weights,
                                 const std::string& output, const LoopedNetworkOptions& options) {
  return ReplicaLogits(layer, params, steps, stage_name, input, weights, output, options, false);
}

std::string ReplicaLogitsRowsProgram(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params, int steps,
                                     const std::string& stage_name, const std::string& input,
                                     const std::string& weights, const std::string& output,
                                     const LoopedNetworkOptions& options) {
  return ReplicaLogits(layer, params, steps, stage_name, input, weights, output, options, true);
}

std::string ReplicaRowsOutputProgram(int steps, const std::string& stage_name, const std::string& input,
                                     const std::string& output, const LoopedNetworkOptions& options) {
  CHECK(steps >= 1 && steps <= kReplicaSteps) << steps;
  StageWriter w;
  LoopWriter l(&w);
  StartLoopedNetwork(options, &w, &l);
  const LoopWriter::Loop step = l.Open(StepsOnTheFirstSheet(&l, w.row_base(), steps), 1, {}, {});
  l.Store(kReplicaStepRowsBuffer, step.counter, l.Read(input, PlaneWithin(&l, step.counter, steps)));
  l.Close(step, {}, {});
  l.Write(output, "0", ReplicaOutputSheet(&l, &w, steps));
  return LoopedNetworkText(stage_name, BufferLine(input, "IN", 0, 0, steps), {}, output, 1, options, &w);
}

std::string ReplicaBottleneckProgram(const LayerConstants& layer, int steps, const std::string& stage_name,
                                     const std::string& input, const std::string& weights, const std::string& output,
                                     const LoopedNetworkOptions& options) {
  const std::string error = CheckReplicaBottleneckProgram(layer, steps);
  CHECK(error.empty()) << error;
  const int input_planes = LstmLoopPlanes(layer.input_depth);
  const int planes = ReplicaBottleneckWeightPlanes(layer);
  const int bias_plane = planes - 4;
  const std::vector<LoopedWeightsBuffer> buffers = ReplicaBottleneckWeights(layer, weights);
  CHECK_EQ(buffers.size(), 1u);
  StageWriter w;
  LoopWriter l(&w);
  StartLoopedNetwork(options, &w, &l);
  const std::string lane_line = w.Op("and.b16", {"x", Number(kLstmLoopLines - 1)});
  const LoopWriter::Loop step = l.Open(StepsOnTheFirstSheet(&l, w.row_base(), steps), 1, {}, {});
  const std::string step_plane = ScalarTimes(&l, step.counter, input_planes);
  // Each lane's two sums (its low and high output) over the groups of four lines: in a group, the
  // sums of each of its lines over the activation's chunks (a chunk 8 k + 4 h + q the rows
  // 4 q .. 4 q + 3 of half h of plane k), then those of the lane's own line kept. (Each product
  // takes a broadcast byte, a scalar: a product of two vectors of 16 bits into 32 gave other
  // values than the host's.)
  const std::vector<std::string> group_sums = l.Temps(2);
  const LoopWriter::Loop group = l.Open(kLstmLoopLines / kReplicaLogitsGroupLines, 1,
                                        {w.Op("mov.b32.s", {"0"}), w.Op("mov.b32.s", {"0"})}, group_sums);
  constexpr int kSums = 2 * kReplicaLogitsGroupLines;  // line i's output b at 2 i + b
  std::vector<std::string> sums;
  for (int i = 0; i < kSums; ++i) sums.push_back(w.Op("mov.b32.s", {"0"}));
  const std::vector<std::string> chunk_sums = l.Temps(kSums);
  const LoopWriter::Loop chunk = l.Open(bias_plane / (2 * kLanes) * kLoopedGroup, 1, sums, chunk_sums);
  const ActivationChunk read =
      ReadActivationChunk(&l, chunk.counter, group.counter, input, step_plane, steps * input_planes);
  const std::string& quarter_rows = read.quarter_rows;
  const std::string& activation = read.activation;
  const std::string& column = read.column;
  const std::string first_weights = l.Scalar("shl.b16", {chunk.counter, "3"});
  std::vector<std::string> next = chunk_sums;
  for (int row = 0; row < kLoopedGroup; ++row) {
    const std::string lane_y = l.Scalar("add.b16", {quarter_rows, Number(row)});
    std::string lanes[kReplicaLogitsGroupLines];
    for (int i = 0; i < kReplicaLogitsGroupLines; ++i) {
      lanes[i] = l.Lane(activation, l.Scalar("add.b16", {column, Number(i)}), lane_y);
    }
    for (int b = 0; b < 2; ++b) {
      const std::string plane =
          ReadTensorPlane(&w, &l, weights, planes, l.Scalar("add.b16", {first_weights, Number(2 * row + b)}), planes);
      const std::string factors[2] = {
          w.Op("sub.b16.s", {w.Op("and.b16", {plane, "255"}), Number(layer.weights_zero_point)}),
          w.Op("sub.b16.s", {w.Op("shr.b16", {plane, "8"}), Number(layer.weights_zero_point)})};
      for (int i = 0; i < kReplicaLogitsGroupLines; ++i) {
        // Byte b of line 4 g + i, less the input zero point.
        const std::string byte = b == 0 ? l.Scalar("and.b16", {lanes[i], "255"}) : l.Scalar("shr.b16", {lanes[i], "8"});
        const std::string value = l.Scalar("sub.b16.s", {byte, Number(layer.input_zero_point)});
        for (int o = 0; o < 2; ++o) next[2 * i + o] = w.Op("mad.b32.s", {factors[o], value, next[2 * i + o]});
      }
    }
  }
  const std::vector<std::string> after_chunks = l.Temps(kSums);
  l.Close(chunk, next, after_chunks);
  const std::string first_line = l.Scalar("shl.b16", {group.counter, "2"});
  std::vector<std::string> kept = group_sums;
  for (int i = 0; i < kReplicaLogitsGroupLines; ++i) {
    const std::string on_line = w.PredicateOp("seq.b16", {lane_line, l.Scalar("add.b16", {first_line, Number(i)})});
    for (int o = 0; o < 2; ++o) kept[o] = w.Op("sel.b32.s", {on_line, after_chunks[2 * i + o], kept[o]});
  }
  const std::vector<std::string> after_groups = l.Temps(2);
  l.Close(group, kept, after_groups);
  std::string outputs[2];
  for (int half = 0; half < 2; ++half) {
    const std::string bias = w.Op("pack.b32", {l.Read(weights, Number(bias_plane + 2 * half)),
                                               l.Read(weights, Number(bias_plane + 2 * half + 1))});
    outputs[half] = EmitRescale(&w, layer, w.Op("add.b32.s", {after_groups[half], bias}));
  }
  l.Write(output, step.counter, w.Op("or.b16", {outputs[0], w.Op("shl.b16", {outputs[1], "8"})}));
  l.Close(step, {}, {});
  const std::string input_line = BufferLine(input, "IN", 0, 0, steps * input_planes);
  return LoopedNetworkText(stage_name, input_line, buffers, output, steps, options, &w);
}

}  // namespace ocr_ipu_model_gen
