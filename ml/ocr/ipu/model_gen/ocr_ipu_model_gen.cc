#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include "base/logging.h"

namespace ocr_ipu_model_gen {

namespace {

using ocr::glyphon::KernletLayer;

// Output channels of a 1 x 1 layer whose sums are built together.
constexpr int kOutputGroup = 4;

// The halves of a 32-bit value the rescaling works with: value = high 2^16 + low, low in
// -2^15 .. 2^15 - 1, high = (value >> 16) + 1 when low is negative (in -2^15 .. 2^15; no overflow).
struct Halves {
  int32_t high;
  int32_t low;
};
Halves Split(int32_t value) {
  const int32_t low = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xffff));
  const int32_t high = (value >> 16) - (low >> 15);
  return {high, low};
}

// Wrapping 32-bit sum and product (the stage's add and mul keep the low 32 bits).
int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Writes the instructions of one stage: every result goes to a new temporary.
class StageWriter {
 public:
  // `op` with its modifiers ("add.b32.s"); the new temporary's name.
  std::string Op(const std::string& op, std::initializer_list<std::string> inputs) {
    return Write("t" + std::to_string(next_++), op, inputs);
  }
  // The same for an operation that gives a predicate (a comparison, a predicate and).
  std::string PredicateOp(const std::string& op, std::initializer_list<std::string> inputs) {
    return Write("p" + std::to_string(next_predicate_++), op, inputs);
  }
  std::string Write(const std::string& out, const std::string& op, std::initializer_list<std::string> inputs) {
    text_ += op + " " + out + " <- ";
    bool first = true;
    for (const std::string& input : inputs) {
      if (!first) text_ += ", ";
      text_ += input;
      first = false;
    }
    text_ += ";\n";
    return out;
  }
  // Reads plane `plane` of `buffer` at (x + dx, y + dy).
  std::string Input(const std::string& buffer, int dx, int dy, int plane) {
    const std::string out = "t" + std::to_string(next_++);
    text_ += "input.b16 " + out + " <- " + buffer + ", x, 1, " + std::to_string(dx) + ", 1, y, 1, " +
             std::to_string(dy) + ", 1, " + std::to_string(plane) + ";\n";
    return out;
  }
  // Reads `ref` at the cell (x + dx, y + dy): a plane of a grid tensor, or a channel of the
  // space-to-depth of an image (its component, then the byte: `and.b16` 255 or `shr.b16` 8).
  std::string Read(const PlaneRef& ref, int dx, int dy) {
    if (ref.block == 0) return Input(ref.buffer, dx, dy, ref.plane);
    const int half = ref.block / 2;
    const int cx = ref.plane % ref.block;
    const int cy = ref.plane / ref.block;
    const std::string component = "t" + std::to_string(next_++);
    text_ += "input.b16 " + component + " <- " + ref.buffer + ", x, " + std::to_string(half) + ", " +
             std::to_string(half * dx + cx / 2) + ", 1, y, " + std::to_string(ref.block) + ", " +
             std::to_string(ref.block * dy + cy) + ", 1, 0;\n";
    return cx % 2 == 0 ? Op("and.b16", {component, "255"}) : Op("shr.b16", {component, "8"});
  }
  void Output(const std::string& buffer, int plane, const std::string& value, int bits = 16) {
    text_ += "output.b" + std::to_string(bits) + " " + buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(plane) + " <- " + value + ";\n";
  }
  void Line(const std::string& line) { text_ += line + "\n"; }
  int NewTemp() { return next_++; }
  const std::string& text() const { return text_; }

  // The grid row the traversal's block of rows starts at (a program writing rows 16 k .. 16 k + 15
  // of an output of several images' grids): the grid's own rows are y - row_base.
  int row_base() const { return row_base_; }
  void set_row_base(int row_base) { row_base_ = row_base; }

  // Values the stage computes once and reuses, by a key of the caller's choice (empty: none yet).
  std::string cached(const std::string& key) const {
    const auto it = cache_.find(key);
    return it == cache_.end() ? std::string() : it->second;
  }
  void set_cached(const std::string& key, const std::string& value) { cache_[key] = value; }

 private:
  std::map<std::string, std::string> cache_;
  std::string text_;
  int row_base_ = 0;
  int next_ = 1;
  int next_predicate_ = 1;
};

std::string Number(int64_t value) { return std::to_string(value); }

// floor(y / divisor) for every y in 0 .. rows - 1 as ((y >> pre) m) >> post with every product
// within 15 bits (the stage's 16-bit operations): the constants, found by trying them.
struct RowDivision {
  int pre = 0;
  int m = 0;
  int post = 0;
};
RowDivision FindRowDivision(int divisor, int rows) {
  for (int pre = 0; pre <= 4; ++pre) {
    for (int post = 0; post <= 15; ++post) {
      const int m = ((1 << post) + (divisor >> pre) - 1) / std::max(1, divisor >> pre);
      bool exact = (divisor >> pre) > 0;
      for (int y = 0; exact && y < rows; ++y) {
        const int product = (y >> pre) * m;
        exact = product < (1 << 15) && (product >> post) == y / divisor;
      }
      if (exact) return {pre, m, post};
    }
  }
  LOG(FATAL) << "no 16-bit division of rows 0 .. " << rows - 1 << " by " << divisor;
  return {};
}

// The row of the lane within its item, for a grid of items of `item_height` rows stacked along y
// from row row_base on: (y - row_base) mod item_height, made once per stage.
std::string RowInItem(StageWriter* w, int item_height, int rows) {
  const std::string key = Number(item_height) + "/" + Number(rows);
  if (!w->cached(key).empty()) return w->cached(key);
  const std::string row = w->row_base() == 0 ? "y" : w->Op("sub.b16", {"y", Number(w->row_base())});
  const RowDivision d = FindRowDivision(item_height, rows);
  const std::string shifted = d.pre == 0 ? row : w->Op("shr.b16", {row, Number(d.pre)});
  const std::string item = w->Op("shr.b16", {w->Op("mul.b16", {shifted, Number(d.m)}), Number(d.post)});
  const std::string in_item = w->Op("sub.b16", {row, w->Op("mul.b16", {item, Number(item_height)})});
  w->set_cached(key, in_item);
  return in_item;
}

// Whether the neighbour (dx, dy) of the lane lies within the grid of width x height lanes: a
// predicate made where it is used, so that no predicate lives long (empty for the lane itself).
// The row within the grid is y - row_base: its bounds are moved by row_base instead. With
// `item_height` above 0 and below `height`, the grid is items of that many rows one below the
// other, and a neighbour in another item is outside too.
std::string TapInside(StageWriter* w, int dx, int dy, int width, int height, int item_height = 0) {
  std::string along_x;
  std::string along_y;
  const int base = w->row_base();
  if (dx < 0) along_x = w->PredicateOp("sle.b16.s", {"1", "x"});
  if (dx > 0) along_x = w->PredicateOp("sle.b16.s", {"x", Number(width - 2)});
  if (item_height > 0 && item_height < height && dy != 0) {
    const std::string row = RowInItem(w, item_height, height);
    along_y = dy < 0 ? w->PredicateOp("sle.b16.s", {"1", row})
                     : w->PredicateOp("sle.b16.s", {row, Number(item_height - 2)});
  } else {
    if (dy < 0) along_y = w->PredicateOp("sle.b16.s", {Number(base + 1), "y"});
    if (dy > 0) along_y = w->PredicateOp("sle.b16.s", {"y", Number(base + height - 2)});
  }
  if (along_x.empty()) return along_y;
  if (along_y.empty()) return along_x;
  return w->PredicateOp("pand.b16", {along_x, along_y});
}

// Whether the part of `layer` computing output channels out_first .. out_first + out_count - 1
// from input channels in_first .. in_first + in_count - 1 (1 x 1 only) has every weight at the
// zero point: its sums are its biases (or the sums it continues) alone. Such a part still reads
// its input channels and adds them times 0 when it continues no sums (a stage needs an input) or
// its StageSpec asks for it (the network's builder does: every stage's output needs a reader), so
// that a network of such layers gives their constant outputs.
bool ReadsNothing(const LayerConstants& layer, int out_first, int out_count, int in_first, int in_count) {
  const int zero = layer.weights_zero_point;
  for (int o = out_first; o < out_first + out_count; ++o) {
    if (layer.kind == KernletLayer::kDepthwise3x3) {
      for (int tap = 0; tap < 9; ++tap) {
        if (layer.weights[tap * layer.input_depth + o] != zero) return false;
      }
      continue;
    }
    for (int k = in_first; k < in_first + in_count; ++k) {
      if (layer.weights[o * layer.input_depth + k] != zero) return false;
    }
  }
  return true;
}

// The operands of the rescaling and clamp: numbers written into the program, or scalar registers
// read at run time.
struct RescaleOperands {
  std::string multiplier_low;
  std::string multiplier_high;
  std::string multiplier_high_twice;
  std::string shift;
  std::string half_mask;
  std::string mask;
  std::string output_zero_point;
  std::string output_min;
  std::string output_max;
};

// The signed halves (low, high) of a 32-bit value, as Split forms them.
std::pair<std::string, std::string> EmitSplit(StageWriter* w, const std::string& value) {
  const std::string low = w->Op("shr.b32.s", {w->Op("shl.b32.s", {value, "16"}), "16"});
  const std::string high = w->Op("sub.b32.s", {w->Op("shr.b32.s", {value, "16"}), w->Op("shr.b32.s", {low, "15"})});
  return {low, high};
}

// The doubling high multiply of `acc` by the multiplier of halves `low` and `high` (`high_twice`
// = 2 high), as the header's formula gives it.
std::string EmitDoublingHighMul(StageWriter* w, const std::string& acc, const std::string& low,
                                const std::string& high, const std::string& high_twice) {
  const auto [al, ah] = EmitSplit(w, acc);
  const std::string q0 = w->Op("shr.b32.s", {w->Op("mul.b32.s", {al, low}), "16"});
  const std::string b = w->Op("mul.b32.s", {al, high});
  std::string sum = w->Op("add.b32.s", {w->Op("mul.b32.s", {ah, low}), w->Op("and.b32.s", {b, "32767"})});
  sum = w->Op("add.b32.s", {w->Op("add.b32.s", {sum, q0}), "16384"});
  const std::string x = w->Op("add.b32.s", {w->Op("mul.b32.s", {ah, high_twice}), w->Op("shr.b32.s", {b, "15"})});
  return w->Op("add.b32.s", {x, w->Op("shr.b32.s", {sum, "15"})});
}

// The 32-bit signed operations of the rescaling and clamp (the sequence StagedRescale models);
// without `shifts` the rounding divide and without `adds_zero_point` the output offset are left out.
std::string EmitRescaleWith(StageWriter* w, const RescaleOperands& c, const std::string& acc, bool shifts,
                            bool adds_zero_point) {
  const std::string x = EmitDoublingHighMul(w, acc, c.multiplier_low, c.multiplier_high, c.multiplier_high_twice);
  std::string result = x;
  if (shifts) {
    const std::string threshold = w->Op("sub.b32.s", {c.half_mask, w->Op("shr.b32.s", {x, "31"})});
    const std::string over = w->Op("sub.b32.s", {threshold, w->Op("and.b32.s", {x, c.mask})});
    result = w->Op("sub.b32.s", {w->Op("shr.b32.s", {x, c.shift}), w->Op("shr.b32.s", {over, "31"})});
  }
  if (adds_zero_point) result = w->Op("add.b32.s", {result, c.output_zero_point});
  return w->Op("min.b32.s", {w->Op("max.b32.s", {result, c.output_min}), c.output_max});
}

// The rescaling and clamp with `layer`'s constants written into the program. A left shift saturates:
// acc 2^e leaves the int32 range exactly when acc is above INT32_MAX >> e or below INT32_MIN >> e.
// The multiplier's operands (low, high, twice the high half) as registers of the caller's, in
// place of the layer's (a rescaling that serves layers of several multipliers).
struct MultiplierOperands {
  std::string low;
  std::string high;
  std::string high_twice;
};

std::string EmitRescale(StageWriter* w, const LayerConstants& layer, const std::string& in,
                        const MultiplierOperands& multiplier = MultiplierOperands()) {
  std::string acc = in;
  if (layer.left_shift > 0) {
    const int e = layer.left_shift;
    const std::string shifted = w->Op("shl.b32.s", {in, Number(e)});
    const std::string above = w->PredicateOp("slt.b32.s", {Number(INT32_MAX >> e), in});
    acc = w->Op("sel.b32.s", {above, Number(INT32_MAX), shifted});
    const std::string below = w->PredicateOp("slt.b32.s", {in, Number(INT32_MIN >> e)});
    acc = w->Op("sel.b32.s", {below, Number(INT32_MIN), acc});
  }
  const Halves m = Split(layer.multiplier);
  const int64_t mask = layer.shift > 0 ? (int64_t{1} << layer.shift) - 1 : 0;
  const bool given = !multiplier.low.empty();
  const RescaleOperands c{given ? multiplier.low : Number(m.low),
                          given ? multiplier.high : Number(m.high),
                          given ? multiplier.high_twice : Number(2 * static_cast<int64_t>(m.high)),
                          Number(layer.shift),
                          Number(mask >> 1),
                          Number(mask),
                          Number(layer.output_zero_point),
                          Number(layer.output_min),
                          Number(layer.output_max)};
  return EmitRescaleWith(w, c, acc, layer.shift > 0, layer.output_zero_point != 0);
}

// The buffer line of `name`: kind IN or OUT, id, the window's x and y offsets and the planes.
// `dy` moves the window along y; `tall` rows more below it are read (an input several grids tall
// read at a row offset chosen at run time).
std::string BufferLine(const std::string& name, const char* kind, int id, int window, int planes, int bits = 16,
                       int dy = 0, int tall = 0) {
  const std::string range = "[" + Number(-window) + ".." + Number(window) + "]";
  const std::string rows = "[" + Number(dy - window) + ".." + Number(dy + window + tall) + "]";
  return ".buffer " + name + " " + kind + "[" + Number(id) + "].b" + Number(bits) + " 1/1:1/1 " + range + rows + "[0.." +
         Number(planes - 1) + "][0..4294967295][0..4294967295] -1 -1 16";
}

// The buffer line of an image read by its block x block space-to-depth (see PlaneRef): scaled by
// block / 2 and block, its offsets those of the cells within `window` of the cell.
// `dy` moves the offsets along y (image rows).
std::string SpaceToDepthBufferLine(const std::string& name, int id, int window, int block, int dy = 0) {
  const int half = block / 2;
  return ".buffer " + name + " IN[" + Number(id) + "].b16 " + Number(half) + "/1:" + Number(block) + "/1 [" +
         Number(-half * window) + ".." + Number(half * (window + 1) - 1) + "][" + Number(dy - block * window) + ".." +
         Number(dy + block * (window + 1) - 1) + "][0..0][0..4294967295][0..4294967295] -1 -1 16";
}

}  // namespace

LayerConstants LayerFromPayload(const ocr::glyphon::KernletArchitecture& architecture,
                                const ocr::glyphon::KernletLayerQuantization* quantization, int index,
                                const uint8_t* payload) {
  CHECK(index >= 0 && index < architecture.num_layers);
  const KernletLayer& table = architecture.layers[index];
  LayerConstants layer;
  layer.kind = table.kind;
  layer.input_depth = table.input_depth;
  layer.output_depth = table.output_depth;
  layer.input_zero_point = index == 0 ? architecture.first_input_zero_point : 0;
  layer.weights_zero_point = quantization[index].weights_zero_point;
  layer.multiplier = quantization[index].multiplier;
  layer.shift = quantization[index].shift;
  layer.bias.resize(table.output_depth);
  memcpy(layer.bias.data(), payload + table.bias_at, layer.bias.size() * sizeof(int32_t));
  const size_t weights = table.kind == KernletLayer::kDepthwise3x3
                             ? size_t{9} * table.input_depth
                             : static_cast<size_t>(table.input_depth) * table.output_depth;
  layer.weights.assign(payload + table.weights_at, payload + table.weights_at + weights);
  return layer;
}

std::string CheckLayer(const LayerConstants& layer) {
  const bool depthwise = layer.kind == KernletLayer::kDepthwise3x3;
  if (layer.input_depth < 1 || layer.output_depth < 1) return "depths must be at least 1";
  if (depthwise && layer.input_depth != layer.output_depth) return "a depthwise layer keeps its depth";
  const size_t weights = depthwise ? size_t{9} * layer.input_depth
                                   : static_cast<size_t>(layer.input_depth) * layer.output_depth;
  if (layer.weights.size() != weights) return "weights: " + Number(layer.weights.size()) + ", expected " + Number(weights);
  if (layer.bias.size() != static_cast<size_t>(layer.output_depth)) return "one bias per output channel expected";
  if (layer.input_zero_point < 0 || layer.input_zero_point > 255) return "input zero point outside 0..255";
  if (layer.weights_zero_point < 0 || layer.weights_zero_point > 255) return "weights zero point outside 0..255";
  if (layer.shift < 0 || layer.shift > 31) return "shift outside 0..31";
  if (layer.left_shift < 0 || layer.left_shift > 31) return "left shift outside 0..31";
  if (layer.left_shift > 0 && layer.shift > 0) return "both a left and a right shift";
  if (layer.output_min < -32768 || layer.output_max > 32767 || layer.output_min > layer.output_max) {
    return "clamp range outside -32768..32767";
  }
  // The accumulator must stay within 32 bits, as on the CPU.
  const int64_t terms = depthwise ? 9 : layer.input_depth;
  for (int32_t bias : layer.bias) {
    if (std::abs(static_cast<int64_t>(bias)) + terms * 255 * 255 > INT32_MAX) return "a bias leaves no room for its sums";
  }
  return "";
}

std::string LayerStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                       const std::string& output, int grid_width, int grid_height) {
  StageSpec spec;
  spec.name = stage_name;
  for (int k = 0; k < layer.input_depth; ++k) spec.inputs.push_back({input, k});
  spec.output = output;
  spec.grid_width = grid_width;
  spec.grid_height = grid_height;
  return LayerStagePart(layer, spec);
}

std::string LayerStagePart(const LayerConstants& layer, const StageSpec& spec) {
  const std::string error = CheckLayer(layer);
  CHECK(error.empty()) << error;
  const bool depthwise = layer.kind == KernletLayer::kDepthwise3x3;
  const int out_count = spec.out_count == 0 ? layer.output_depth - spec.out_first : spec.out_count;
  const int in_first = depthwise ? 0 : spec.in_first;
  const int in_count = depthwise ? layer.input_depth : spec.in_count == 0 ? layer.input_depth - in_first : spec.in_count;
  CHECK(spec.out_first >= 0 && out_count >= 1 && spec.out_first + out_count <= layer.output_depth);
  CHECK(in_first >= 0 && in_count >= 1 && in_first + in_count <= layer.input_depth);
  CHECK(static_cast<int>(spec.inputs.size()) == layer.input_depth);
  CHECK(!depthwise || (spec.partial_in.empty() && !spec.partial_out)) << "a depthwise layer is split by channels only";
  CHECK(spec.copies.empty() || !spec.partial_out) << "partial sums go to one buffer";
  CHECK(!spec.output.empty() || !spec.copies.empty()) << "a stage needs an output";
  CHECK(spec.output_bits == 16 || (spec.output_bits == 8 && !spec.partial_out));
  CHECK(spec.output_bits == 16 || (layer.output_min >= 0 && layer.output_max <= 255)) << "bytes out of an int16 range";
  for (const OutputCopy& copy : spec.copies) {
    CHECK(!copy.buffer.empty() && !copy.channels.empty());
    for (int channel : copy.channels) CHECK(channel >= 0 && channel < out_count);
  }
  // A part whose weights are all at the zero point adds its taps times 0 when it has no sums to
  // continue (a stage needs an input) or when asked to.
  const bool reads_nothing = (spec.partial_in.empty() || spec.reads_unused_inputs) &&
                             ReadsNothing(layer, spec.out_first, out_count, in_first, in_count);
  StageWriter w;
  // The planes each buffer is read at, for the buffer lines.
  std::map<std::string, int> last_plane;
  // The images read by their space-to-depth, and their blocks.
  std::map<std::string, int> image_block;
  auto note = [&](const PlaneRef& ref) {
    CHECK(!ref.buffer.empty() && ref.plane >= 0);
    if (ref.block != 0) {
      CHECK(ref.block > 0 && ref.block % 2 == 0 && ref.plane < ref.block * ref.block) << "block " << ref.block;
      CHECK(image_block.emplace(ref.buffer, ref.block).first->second == ref.block) << ref.buffer << ": two blocks";
      return;
    }
    last_plane[ref.buffer] = std::max(last_plane[ref.buffer], ref.plane);
  };
  // Input values with the input offset added, as signed 16-bit values (-255 .. 255): a signed
  // 16-bit value times a 16-bit constant added to a 32-bit sum is one wide multiply-add.
  auto value = [&](const std::string& read) {
    return layer.input_zero_point == 0 ? w.Op("mov.b16.s", {read})
                                       : w.Op("sub.b16.s", {read, Number(layer.input_zero_point)});
  };
  auto add_tap = [&](std::string* acc, const std::string& v, uint8_t weight) {
    const int32_t factor = static_cast<int32_t>(weight) - layer.weights_zero_point;
    if (factor != 0 || reads_nothing) *acc = w.Op("mad.b32.s", {v, Number(factor), *acc});  // 0 adds nothing
  };
  // The sum a part starts from: the bias, or the partial sums of the parts before it (lo, hi).
  auto start = [&](int i) {
    if (spec.partial_in.empty()) return w.Op("mov.b32.s", {Number(layer.bias[spec.out_first + i])});
    note({spec.partial_in, 2 * i + 1});
    const std::string lo = w.Input(spec.partial_in, 0, 0, 2 * i);
    const std::string hi = w.Input(spec.partial_in, 0, 0, 2 * i + 1);
    return w.Op("pack.b32", {lo, hi});
  };
  // The end of output channel i of the part: rescaled into plane i, or its sum into planes 2i, 2i+1.
  auto finish = [&](int i, const std::string& acc) {
    if (!spec.partial_out) {
      const std::string result = EmitRescale(&w, layer, acc);
      if (!spec.output.empty()) w.Output(spec.output, i, result, spec.output_bits);
      for (const OutputCopy& copy : spec.copies) {
        for (size_t j = 0; j < copy.channels.size(); ++j) {
          if (copy.channels[j] == i) w.Output(copy.buffer, static_cast<int>(j), result, spec.output_bits);
        }
      }
      return;
    }
    const std::string lo = "t" + std::to_string(w.NewTemp());
    const std::string hi = "t" + std::to_string(w.NewTemp());
    w.Line("unpack.b16 " + lo + ", " + hi + " <- " + acc + ";");
    w.Output(spec.output, 2 * i, lo);
    w.Output(spec.output, 2 * i + 1, hi);
  };
  if (depthwise) {
    // With a grid: the taps outside it are left out by a select on the position; each predicate is
    // made where it is used, so that no predicate lives long.
    const bool masked = spec.grid_width > 0 && spec.grid_height > 0;
    for (int i = 0; i < out_count; ++i) {
      const int c = spec.out_first + i;
      std::string acc = start(i);
      for (int ky = 0; ky < 3; ++ky) {
        for (int kx = 0; kx < 3; ++kx) {
          const uint8_t weight = layer.weights[(ky * 3 + kx) * layer.input_depth + c];
          if (weight == layer.weights_zero_point && !reads_nothing) continue;
          const PlaneRef& ref = spec.inputs[c];
          note(ref);
          std::string v = value(w.Read(ref, kx - 1, ky - 1));
          if (masked && (kx != 1 || ky != 1)) {
            v = w.Op("sel.b16.s",
                     {TapInside(&w, kx - 1, ky - 1, spec.grid_width, spec.grid_height, spec.item_height), v, "0"});
          }
          add_tap(&acc, v, weight);
        }
      }
      finish(i, acc);
    }
  } else {
    // Output channels in groups: each input plane is read once per group and feeds the group's sums,
    // so only the group's sums stay live across the input planes.
    for (int group = 0; group < out_count; group += kOutputGroup) {
      const int count = std::min(kOutputGroup, out_count - group);
      std::vector<std::string> sums;
      for (int i = group; i < group + count; ++i) sums.push_back(start(i));
      for (int k = in_first; k < in_first + in_count; ++k) {
        bool used = false;
        for (int i = group; i < group + count; ++i) {
          used = used || layer.weights[(spec.out_first + i) * layer.input_depth + k] != layer.weights_zero_point;
        }
        if (!used && !reads_nothing) continue;
        const PlaneRef& ref = spec.inputs[k];
        note(ref);
        const std::string v = value(w.Read(ref, 0, 0));
        for (int i = 0; i < count; ++i) {
          add_tap(&sums[i], v, layer.weights[(spec.out_first + group + i) * layer.input_depth + k]);
        }
      }
      for (int i = 0; i < count; ++i) finish(group + i, sums[i]);
    }
  }
  w.Line("terminate.b16;");
  // The header: the stage's name, then a line for every buffer read (window 1 for a depthwise
  // layer's inputs) and for the output.
  std::string header = "[" + spec.name + "]\n!visa\n";
  int id = 0;
  for (const auto& [buffer, last] : last_plane) {
    CHECK(image_block.count(buffer) == 0) << buffer << " is read both as an image and as a tensor";
    const int window = depthwise && buffer != spec.partial_in ? 1 : 0;
    header += BufferLine(buffer, "IN", id++, window, last + 1) + "\n";
  }
  for (const auto& [buffer, block] : image_block) {
    header += SpaceToDepthBufferLine(buffer, id++, depthwise ? 1 : 0, block) + "\n";
  }
  if (!spec.output.empty()) {
    header += BufferLine(spec.output, "OUT", id++, 0, spec.partial_out ? 2 * out_count : out_count,
                         spec.partial_out ? 16 : spec.output_bits) + "\n";
  }
  for (const OutputCopy& copy : spec.copies) {
    header += BufferLine(copy.buffer, "OUT", id++, 0, static_cast<int>(copy.channels.size()), spec.output_bits) + "\n";
  }
  return header + w.text();
}

namespace {

// Output channels of one block of a looped layer's weights plane, and the lanes of a row.
constexpr int kLoopedGroup = 4;
constexpr int kLanes = 16;
constexpr size_t kPlane = kLanes * kLanes;
// Input channels one weights plane holds per group (4 rows of 16 columns for each output channel).
constexpr int kLoopedPlaneInputs = 64;
// Rows of a looped depthwise layer's weights plane: 9 taps, then the bias's halves.
constexpr int kDepthwiseBiasRow = 9;
// Channels of a lane buffer between looped layers: 64 entries (the compiler's local-buffer
// threshold) of two 8-bit channels.
constexpr int kLaneBufferChannels = 128;

// Writes a looping program: scalar registers, counted loops carrying values, plane reads at run
// time and one lane of a plane read for all lanes.
class LoopWriter {
 public:
  explicit LoopWriter(StageWriter* w) : w_(w) {}

  std::string Scalar(const std::string& op, std::initializer_list<std::string> inputs) {
    return w_->Write("st" + Number(next_scalar_++), op, inputs);
  }
  std::vector<std::string> Temps(int count) {
    std::vector<std::string> names;
    for (int k = 0; k < count; ++k) names.push_back("t" + Number(w_->NewTemp()));
    return names;
  }

  // A loop over 0, step, .. below end: `carried` enters it, `inside` names it in the body.
  struct Loop {
    std::string handle;
    std::string counter;
    std::string bounds;  // end and step
  };
  Loop Open(int end, int step, const std::vector<std::string>& carried, const std::vector<std::string>& inside) {
    return Open(Number(end), step, carried, inside);
  }
  // The same up to `end`, a scalar register (a loop that may run no iteration).
  Loop Open(const std::string& end, int step, const std::vector<std::string>& carried,
            const std::vector<std::string>& inside) {
    std::string start = next_start_;
    next_start_.clear();
    if (start.empty()) start = Scalar("mov.b16", {"0"});
    Loop loop{"handle" + Number(next_handle_++), "st" + Number(next_scalar_++), end + ", " + Number(step)};
    w_->Line("loop.b16 " + loop.handle + ", " + loop.counter + ", null, null" + Join(inside) + " <- null, " + start +
             ", " + loop.bounds + Join(carried) + ";");
    return loop;
  }
  // The next loop opened starts from the scalar register `start` (which must hold 0) in place of a
  // register set to 0.
  void set_next_start(const std::string& start) { next_start_ = start; }
  // The end of `loop`: `next` goes round again, `after` names the values after it.
  void Close(const Loop& loop, const std::vector<std::string>& next, const std::vector<std::string>& after) {
    w_->Line("endloop.b16 null, st" + Number(next_scalar_++) + ", null, null" + Join(after) + " <- " + loop.handle +
             ", " + loop.counter + ", " + loop.bounds + Join(next) + ";");
  }

  // Plane `plane` (a scalar register or a number) of `buffer` at (x + dx, y + dy) of the grid (at
  // y - row_base + dy of the traversal's row y).
  std::string Read(const std::string& buffer, const std::string& plane, int dx = 0, int dy = 0) {
    return ReadAtRows(buffer, plane, Number(dy - w_->row_base()), dx);
  }
  // The same at the row offset `rows` (a scalar register or a number) of the traversal's row y.
  std::string ReadAtRows(const std::string& buffer, const std::string& plane, const std::string& rows, int dx = 0) {
    const std::string out = "t" + Number(w_->NewTemp());
    w_->Line("input.b16 " + out + " <- " + buffer + ", x, 1, " + Number(dx) + ", 1, y, 1, " + rows + ", 1, " + plane +
             ";");
    return out;
  }
  void Write(const std::string& buffer, const std::string& plane, const std::string& value, int bits = 16) {
    w_->Line("output.b" + Number(bits) + " " + buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + plane + " <- " + value + ";");
  }
  // Lane (lane_x, lane_y) of a plane read at (x, y), in a scalar register: the same for every lane.
  // A lane chosen at run time must be a multiple of 4 plus a constant on each axis.
  std::string Lane(const std::string& plane_value, const std::string& lane_x, const std::string& lane_y) {
    return Scalar("broadcast.b16.s", {plane_value, lane_x, lane_y, Number(kLanes), Number(kLanes)});
  }
  // Entry `index` of the lane-local buffer `buffer`, in every lane its own.
  std::string Load(const std::string& buffer, const std::string& index) {
    const std::string out = "t" + Number(w_->NewTemp());
    w_->Line("load.b16 " + out + " <- " + buffer + ", " + index + ";");
    return out;
  }
  void Store(const std::string& buffer, const std::string& index, const std::string& value) {
    w_->Line("store.b16 " + buffer + ", " + index + " <- " + value + ";");
  }
  // The 32-bit value of two lanes' halves (low, high).
  std::string Pack(const std::string& low, const std::string& high) { return Scalar("pack.b32", {low, high}); }
  // A scalar predicate (a comparison of scalar registers), as scalar selections take it.
  std::string ScalarPredicate(const std::string& op, std::initializer_list<std::string> inputs) {
    return w_->Write("sp" + Number(next_scalar_predicate_++), op, inputs);
  }

 private:
  static std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += ", " + name;
    return text;
  }

  StageWriter* w_;
  std::string next_start_;
  int next_scalar_ = 1;
  int next_scalar_predicate_ = 1;
  int next_handle_ = 1;
};

// The properties of a traversal that starts on whole sheets.
std::string SheetAlignment() {
  return ".property __start_address_alignment_x = " + Number(kLanes) + "\n" +
         ".property __start_address_alignment_y = " + Number(kLanes) + "\n" +
         ".property __start_address_alignment_x_offset = 0\n" +
         ".property __start_address_alignment_y_offset = 0\n";
}

// The header of a looped stage: its input, weights and output buffers (LoopedBuffers of each, the
// window `window` on the input), and a traversal that starts on whole sheets (the grid is one
// sheet), which the reads of one lane for all lanes need.
std::string LoopedHeader(const std::string& stage_name, const std::string& input, int input_planes, int window,
                         const std::string& weights, int weight_planes, const std::string& output, int output_planes) {
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  auto lines = [&](const std::string& name, int planes, const char* kind, int buffer_window) {
    const std::vector<std::string> names = LoopedBuffers(name, planes);
    for (size_t k = 0; k < names.size(); ++k) {
      const int first = kLoopedBufferPlanes * static_cast<int>(k);
      header += BufferLine(names[k], kind, id++, buffer_window, std::min(kLoopedBufferPlanes, planes - first)) + "\n";
    }
  };
  lines(input, input_planes, "IN", window);
  lines(weights, weight_planes, "IN", 0);
  lines(output, output_planes, "OUT", 0);
  return header + SheetAlignment();
}

// An input value with the input offset added, as a signed 16-bit value.
std::string InputValue(StageWriter* w, const LayerConstants& layer, const std::string& read) {
  return layer.input_zero_point == 0 ? w->Op("mov.b16.s", {read})
                                     : w->Op("sub.b16.s", {read, Number(layer.input_zero_point)});
}

// The 64-channel parts of a 1 x 1 layer's input (one for 64 channels or fewer), each with its own
// weights plane per output group.
int InputChunks(const LayerConstants& layer) { return std::max(1, layer.input_depth / kLoopedPlaneInputs); }

uint16_t Factor(const LayerConstants& layer, size_t index) {
  return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(layer.weights[index]) - layer.weights_zero_point));
}

}  // namespace

std::vector<std::string> LoopedBuffers(const std::string& name, int planes, int per_buffer) {
  if (planes <= per_buffer) return {name};
  std::vector<std::string> names;
  for (int k = 0; k * per_buffer < planes; ++k) names.push_back(name + Number(k));
  return names;
}

std::string CheckLoopedPointwise(const LayerConstants& layer) {
  const std::string error = CheckLayer(layer);
  if (!error.empty()) return error;
  if (layer.kind != KernletLayer::kConv1x1) return "a 1 x 1 layer expected";
  const int d = layer.input_depth;
  if (d % kLanes != 0 || (d > kLoopedPlaneInputs && d % kLoopedPlaneInputs != 0)) {
    return "input depth " + Number(d) + ": 16, 32, 48, 64 or a multiple of 64 expected";
  }
  return "";
}

int LoopedPointwiseWeightPlanes(const LayerConstants& layer) {
  return (InputChunks(layer) + 1) * ((layer.output_depth + kLoopedGroup - 1) / kLoopedGroup);
}

std::vector<uint16_t> LoopedPointwiseWeights(const LayerConstants& layer) {
  const std::string error = CheckLoopedPointwise(layer);
  CHECK(error.empty()) << error;
  const int groups = (layer.output_depth + kLoopedGroup - 1) / kLoopedGroup;
  const int chunks = InputChunks(layer);
  std::vector<uint16_t> values(kPlane * (chunks + 1) * groups, 0);
  for (int o = 0; o < layer.output_depth; ++o) {
    const int g = o / kLoopedGroup;
    const int j = o % kLoopedGroup;
    for (int i = 0; i < layer.input_depth; ++i) {
      const int plane = i / kLoopedPlaneInputs * groups + g;
      const int row = kLoopedGroup * (i % kLoopedPlaneInputs / kLanes) + j;
      values[plane * kPlane + row * kLanes + i % kLanes] = Factor(layer, static_cast<size_t>(o) * layer.input_depth + i);
    }
    const uint32_t bias = static_cast<uint32_t>(layer.bias[o]);
    values[(chunks * groups + g) * kPlane + j] = static_cast<uint16_t>(bias & 0xffff);
    values[(chunks * groups + g) * kPlane + kLanes + j] = static_cast<uint16_t>(bias >> 16);
  }
  return values;
}

namespace {

// Where a looped layer reads its input channels and writes its output channels: planes of buffers
// of the graph (channel c in buffer c / 64 at plane c mod 64, see LoopedBuffers), or bytes of a
// lane-local buffer (two 8-bit channels an entry, the even one in the low byte), at run-time
// indices.
struct LoopedTensor {
  std::vector<std::string> buffers;
  bool local = false;
};

// `counter` << shift + constant (a scalar register), or the constant without a counter.
std::string CounterAt(LoopWriter* l, const std::string& counter, int shift, int constant) {
  if (counter.empty()) return Number(constant);
  const std::string scaled = shift == 0 ? counter : l->Scalar("shl.b16", {counter, Number(shift)});
  return constant == 0 ? scaled : l->Scalar("add.b16", {scaled, Number(constant)});
}

// Channel first + u of `in` (`first` a multiple of 4 at run time): from a buffer of the graph
// `first` is the plane within `buffer`; from lane memory the channel is base + first + u.
std::string ReadChannel(StageWriter* w, LoopWriter* l, const LoopedTensor& in, int buffer, const std::string& first,
                        int u, int base = 0) {
  if (!in.local) return l->Read(in.buffers[buffer], l->Scalar("add.b16", {first, Number(u)}));
  const std::string pair =
      l->Load(in.buffers[0], l->Scalar("add.b16", {l->Scalar("shr.b16", {first, "1"}), Number((base + u) / 2)}));
  return u % 2 == 0 ? w->Op("and.b16", {pair, "255"}) : w->Op("shr.b16", {pair, "8"});
}

// Writes `results` (bytes) to channels first, first + 1, .. of `out`, `first` a multiple of 4 at
// run time and the results an even number: to a buffer of the graph `first` is the plane within
// `buffer`; to lane memory it is the channel.
void WriteChannels(StageWriter* w, LoopWriter* l, const LoopedTensor& out, int buffer, const std::string& first,
                   const std::vector<std::string>& results) {
  if (!out.local) {
    for (size_t u = 0; u < results.size(); ++u) {
      l->Write(out.buffers[buffer], l->Scalar("add.b16", {first, Number(static_cast<int64_t>(u))}), results[u]);
    }
    return;
  }
  const std::string first_entry = l->Scalar("shr.b16", {first, "1"});
  for (size_t k = 0; k + 1 < results.size(); k += 2) {
    const std::string pair = w->Op("or.b16", {results[k], w->Op("shl.b16", {results[k + 1], "8"})});
    l->Store(out.buffers[0], l->Scalar("add.b16", {first_entry, Number(static_cast<int64_t>(k / 2))}), pair);
  }
}

// The buffer of `tensor` that holds channel (or weights plane) `index`.
int BufferOf(const LoopedTensor& tensor, int index) { return tensor.local ? 0 : index / kLoopedBufferPlanes; }

// The runs of consecutive iterations 0 .. count - 1 that share their `key` (the buffers they use):
// each run is one loop, since a loop cannot choose a buffer at run time.
template <typename Key>
std::vector<std::pair<int, int>> Runs(int count, Key key) {
  std::vector<std::pair<int, int>> runs;
  for (int i = 0; i < count; ++i) {
    if (runs.empty() || key(i) != key(runs.back().first)) {
      runs.push_back({i, i + 1});
    } else {
      runs.back().second = i + 1;
    }
  }
  return runs;
}

// The loops of the 1 x 1 `layer` from `in` to `out`, its weights and biases in the planes of
// `weights` from `first_plane` on (LoopedPointwiseWeights). An input of more than 64 channels is
// taken 64 channels at a time (each part its own weights planes, its loops written out once per
// part); the groups run in one loop for each run of groups whose output, weights and bias planes
// lie in the same buffers.
void EmitLoopedPointwise(StageWriter* w, LoopWriter* l, const LayerConstants& layer, const LoopedTensor& in,
                         const LoopedTensor& out, const LoopedTensor& weights, int first_plane) {
  const int groups = (layer.output_depth + kLoopedGroup - 1) / kLoopedGroup;
  const int chunks = InputChunks(layer);
  const int bias_first = first_plane + chunks * groups;
  // The rows of 4 x 4 blocks a group's plane fills (one per 16 input channels). The counters count
  // blocks (not lanes), so that the channel indices computed from them have tight bounds.
  const int rows = std::min(layer.input_depth, kLoopedPlaneInputs) / kLanes;
  auto buffers_of = [&](int g) {
    std::vector<int> key{BufferOf(out, kLoopedGroup * g), BufferOf(weights, bias_first + g)};
    for (int c = 0; c < chunks; ++c) key.push_back(BufferOf(weights, first_plane + c * groups + g));
    return key;
  };
  // Output channels 4 g .. 4 g + count - 1 of group g = counter + a (without a counter, g = a).
  auto group_body = [&](const std::string& counter, int a, int count) {
    const std::vector<int> key = buffers_of(a);
    // The group's biases start its sums.
    const std::string bias_plane =
        l->Read(weights.buffers[key[1]], CounterAt(l, counter, 0, bias_first + a - kLoopedBufferPlanes * key[1]));
    std::vector<std::string> sums;
    for (int j = 0; j < kLoopedGroup; ++j) {
      sums.push_back(
          w->Op("mov.b32.s", {l->Pack(l->Lane(bias_plane, Number(j), "0"), l->Lane(bias_plane, Number(j), "1"))}));
    }
    for (int c = 0; c < chunks; ++c) {
      const int wb = key[2 + c];
      const std::string weights_plane =
          CounterAt(l, counter, 0, first_plane + c * groups + a - kLoopedBufferPlanes * wb);
      // Block rows (4 output channels by 16 input channels each), then 4 x 4 blocks along the row.
      const std::vector<std::string> in_rows = l->Temps(kLoopedGroup);
      const LoopWriter::Loop row = l->Open(rows, 1, sums, in_rows);
      const std::vector<std::string> in_block = l->Temps(kLoopedGroup);
      const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, in_rows, in_block);
      const std::string block = l->Read(weights.buffers[wb], weights_plane);
      const std::string block_x = l->Scalar("shl.b16", {column.counter, "2"});
      const std::string block_y = l->Scalar("shl.b16", {row.counter, "2"});
      const std::string first_input = l->Scalar("add.b16", {l->Scalar("shl.b16", {row.counter, "4"}), block_x});
      std::vector<std::string> lane_rows;
      for (int j = 0; j < kLoopedGroup; ++j) lane_rows.push_back(l->Scalar("add.b16", {block_y, Number(j)}));
      std::vector<std::string> block_sums = in_block;
      for (int u = 0; u < kLoopedGroup; ++u) {
        const std::string value =
            InputValue(w, layer, ReadChannel(w, l, in, in.local ? 0 : c, first_input, u, kLoopedPlaneInputs * c));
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
    std::vector<std::string> results;
    for (int j = 0; j < count; ++j) results.push_back(EmitRescale(w, layer, sums[j]));
    const int first_out = kLoopedGroup * a - (out.local ? 0 : kLoopedBufferPlanes * key[0]);
    WriteChannels(w, l, out, key[0], CounterAt(l, counter, 2, first_out), results);
  };
  const int whole = layer.output_depth / kLoopedGroup;
  for (const auto& [a, b] : Runs(whole, buffers_of)) {
    if (b - a == 1) {
      group_body("", a, kLoopedGroup);
      continue;
    }
    const LoopWriter::Loop group = l->Open(b - a, 1, {}, {});
    group_body(group.counter, a, kLoopedGroup);
    l->Close(group, {}, {});
  }
  // A last group of fewer channels (its plane's other factors are 0) runs once after the loop.
  if (layer.output_depth % kLoopedGroup != 0) group_body("", whole, layer.output_depth % kLoopedGroup);
}

// The loops of the depthwise `layer` from `in` to `out`, its weights and biases in the planes of
// `weights` from `first_plane` on (LoopedDepthwiseWeights), one loop over the weights planes for
// each run of planes whose input, output and weights lie in the same buffers. From a buffer of the
// graph the taps outside the grid read its padding; from lane memory the neighbours come by shifts
// and the taps outside the grid are left out by the position (each predicate made where it is
// used, so that no predicate lives long).
void EmitLoopedDepthwise(StageWriter* w, LoopWriter* l, const LayerConstants& layer, const LoopedTensor& in,
                         const LoopedTensor& out, const LoopedTensor& weights, int first_plane) {
  auto buffers_of = [&](int r) {
    return std::vector<int>{BufferOf(in, kLanes * r), BufferOf(out, kLanes * r), BufferOf(weights, first_plane + r)};
  };
  for (const auto& [a, b] : Runs(LoopedDepthwiseWeightPlanes(layer), buffers_of)) {
    const std::vector<int> key = buffers_of(a);
    const LoopWriter::Loop plane = l->Open(b - a, 1, {}, {});
    const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, {}, {});
    const std::string constants = l->Read(
        weights.buffers[key[2]], CounterAt(l, plane.counter, 0, first_plane + a - kLoopedBufferPlanes * key[2]));
    const std::string block_x = l->Scalar("shl.b16", {column.counter, "2"});
    // The first of the 4 channels: the channel in lane memory, or the plane within the buffer.
    std::map<int, std::string> firsts;
    auto first_at = [&](const LoopedTensor& tensor, int buffer) {
      const int constant = kLanes * a - (tensor.local ? 0 : kLoopedBufferPlanes * buffer);
      auto found = firsts.find(constant);
      if (found != firsts.end()) return found->second;
      const std::string first = l->Scalar("add.b16", {CounterAt(l, plane.counter, 4, constant), block_x});
      firsts[constant] = first;
      return first;
    };
    const std::string first_in = first_at(in, key[0]);
    std::vector<std::string> results;
    for (int u = 0; u < kLoopedGroup; ++u) {
      const std::string lane_x = l->Scalar("add.b16", {block_x, Number(u)});
      std::string acc = w->Op("mov.b32.s", {l->Pack(l->Lane(constants, lane_x, Number(kDepthwiseBiasRow)),
                                                   l->Lane(constants, lane_x, Number(kDepthwiseBiasRow + 1)))});
      const std::string channel = in.local ? "" : l->Scalar("add.b16", {first_in, Number(u)});
      const std::string centre = in.local ? ReadChannel(w, l, in, 0, first_in, u) : "";
      for (int tap = 0; tap < 9; ++tap) {
        const int dx = tap % 3 - 1;
        const int dy = tap / 3 - 1;
        std::string value;
        if (!in.local) {
          value = InputValue(w, layer, l->Read(in.buffers[key[0]], channel, dx, dy));
        } else {
          const std::string read = dx == 0 && dy == 0 ? centre : w->Op("shift.b16", {centre, Number(dx), Number(dy)});
          value = InputValue(w, layer, read);
          if (dx != 0 || dy != 0) value = w->Op("sel.b16.s", {TapInside(w, dx, dy, kLanes, kLanes), value, "0"});
        }
        acc = w->Op("mad.b32.s", {value, l->Lane(constants, lane_x, Number(tap)), acc});
      }
      results.push_back(EmitRescale(w, layer, acc));
    }
    WriteChannels(w, l, out, key[1], first_at(out, key[1]), results);
    l->Close(column, {}, {});
    l->Close(plane, {}, {});
  }
}

}  // namespace

std::string LoopedPointwiseStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                                 const std::string& weights, const std::string& output) {
  return LoopedChain({layer}, stage_name, input, weights, output);
}

std::string CheckLoopedChain(const std::vector<LayerConstants>& layers) {
  if (layers.empty()) return "no layers";
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string error = layers[i].kind == KernletLayer::kConv1x1 ? CheckLoopedPointwise(layers[i])
                                                                 : CheckLoopedDepthwise(layers[i]);
    if (error.empty() && i > 0 && layers[i].input_depth != layers[i - 1].output_depth) {
      error = "input depth " + Number(layers[i].input_depth) + ", the layer before gives " +
              Number(layers[i - 1].output_depth);
    }
    if (error.empty() && i > 0 && layers[i].input_zero_point != layers[i - 1].output_zero_point) {
      error = "input zero point differs from the output zero point of the layer before";
    }
    if (error.empty() && i + 1 < layers.size() && layers[i].output_depth > kLaneBufferChannels) {
      error = "output depth " + Number(layers[i].output_depth) + " does not fit a lane buffer (at most " +
              Number(kLaneBufferChannels) + " channels)";
    }
    if (!error.empty()) return "layer " + Number(static_cast<int64_t>(i) + 1) + ": " + error;
  }
  return "";
}

namespace {

int LoopedWeightPlanes(const LayerConstants& layer) {
  return layer.kind == KernletLayer::kConv1x1 ? LoopedPointwiseWeightPlanes(layer) : LoopedDepthwiseWeightPlanes(layer);
}

}  // namespace

int LoopedChainWeightPlanes(const std::vector<LayerConstants>& layers) {
  int planes = 0;
  for (const LayerConstants& layer : layers) planes += LoopedWeightPlanes(layer);
  return planes;
}

std::vector<uint16_t> LoopedChainWeights(const std::vector<LayerConstants>& layers) {
  const std::string error = CheckLoopedChain(layers);
  CHECK(error.empty()) << error;
  std::vector<uint16_t> values;
  for (const LayerConstants& layer : layers) {
    const std::vector<uint16_t> planes =
        layer.kind == KernletLayer::kConv1x1 ? LoopedPointwiseWeights(layer) : LoopedDepthwiseWeights(layer);
    values.insert(values.end(), planes.begin(), planes.end());
  }
  return values;
}

std::string LoopedChain(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                        const std::string& input, const std::string& weights, const std::string& output) {
  const std::string error = CheckLoopedChain(layers);
  CHECK(error.empty()) << error;
  StageWriter w;
  LoopWriter l(&w);
  int first_plane = 0;
  const LoopedTensor weight_planes{LoopedBuffers(weights, LoopedChainWeightPlanes(layers)), false};
  LoopedTensor in{LoopedBuffers(input, layers.front().input_depth), false};
  // The lane buffer the next activations go to. A depthwise layer of more than 64 channels reading
  // lane memory writes its output over its input (each entry is read before it is written, by the
  // same iteration): two buffers of 64 entries would take the whole lane memory.
  int next_buffer = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool last = i + 1 == layers.size();
    const bool in_place = in.local && layers[i].kind == KernletLayer::kDepthwise3x3 &&
                          layers[i].input_depth > kLaneBufferChannels / 2;
    LoopedTensor out = in;
    if (last) {
      out = LoopedTensor{LoopedBuffers(output, layers.back().output_depth), false};
    } else if (!in_place) {
      out = LoopedTensor{{"__act" + Number(next_buffer)}, true};
      next_buffer = 1 - next_buffer;
    }
    if (layers[i].kind == KernletLayer::kConv1x1) {
      EmitLoopedPointwise(&w, &l, layers[i], in, out, weight_planes, first_plane);
    } else {
      EmitLoopedDepthwise(&w, &l, layers[i], in, out, weight_planes, first_plane);
    }
    first_plane += LoopedWeightPlanes(layers[i]);
    in = out;
  }
  w.Line("terminate.b16;");
  const int window = layers.front().kind == KernletLayer::kDepthwise3x3 ? 1 : 0;
  return LoopedHeader(stage_name, input, layers.front().input_depth, window, weights, first_plane, output,
                      layers.back().output_depth) +
         w.text();
}

std::string CheckLoopedDepthwise(const LayerConstants& layer) {
  const std::string error = CheckLayer(layer);
  if (!error.empty()) return error;
  if (layer.kind != KernletLayer::kDepthwise3x3) return "a depthwise 3 x 3 layer expected";
  if (layer.input_depth % kLanes != 0) return "depth " + Number(layer.input_depth) + " is not a multiple of 16";
  return "";
}

int LoopedDepthwiseWeightPlanes(const LayerConstants& layer) { return layer.input_depth / kLanes; }

std::vector<uint16_t> LoopedDepthwiseWeights(const LayerConstants& layer) {
  const std::string error = CheckLoopedDepthwise(layer);
  CHECK(error.empty()) << error;
  std::vector<uint16_t> values(kPlane * LoopedDepthwiseWeightPlanes(layer), 0);
  for (int c = 0; c < layer.input_depth; ++c) {
    uint16_t* column = &values[c / kLanes * kPlane + c % kLanes];
    for (int tap = 0; tap < 9; ++tap) column[tap * kLanes] = Factor(layer, static_cast<size_t>(tap) * layer.input_depth + c);
    const uint32_t bias = static_cast<uint32_t>(layer.bias[c]);
    column[kDepthwiseBiasRow * kLanes] = static_cast<uint16_t>(bias & 0xffff);
    column[(kDepthwiseBiasRow + 1) * kLanes] = static_cast<uint16_t>(bias >> 16);
  }
  return values;
}

std::string LoopedDepthwiseStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                                 const std::string& weights, const std::string& output) {
  return LoopedChain({layer}, stage_name, input, weights, output);
}

namespace {

// The two channels 2 i and 2 i + 1 (of block row dy = first_row + i / 8, component q = i mod 8)
// of the depthwise layer over the space-to-depth of `image` for iteration i (`counter`) of a loop
// over the components of the block rows from `first_row` on, rescaled (bytes): the component read
// at run-time offsets (one single-sample load of the image), the weights as
// LoopedSpaceToDepthWeights lays them out in `weights` from plane `first_plane` on: the weights
// plane is 2 dy + q / 4 = 2 first_row + i / 4, the first weights lane 4 (q mod 4) = 4 i - 16 (i / 4)
// (a multiple of 4 the compiler sees).
std::vector<std::string> EmitSpaceToDepthComponent(StageWriter* w, LoopWriter* l, const LayerConstants& layer,
                                                   const std::string& image, const std::string& weights,
                                                   const std::string& counter, int first_row, int first_plane = 0) {
  // Image row 16 y + dy of the traversal's row y is row 16 (y - row_base) + block row.
  // (a signed sum, so that its bounds stay those of the rows read).
  const std::string block_row = l->Scalar("shr.b16", {counter, "3"});
  const int row_offset = first_row - kLanes * w->row_base();
  const std::string dy =
      w->row_base() == 0 ? CounterAt(l, block_row, 0, first_row) : l->Scalar("add.b16.s", {block_row, Number(row_offset)});
  const std::string x = l->Scalar("and.b16", {counter, "7"});
  const std::string quarter = l->Scalar("shr.b16", {counter, "2"});
  const std::string plane = CounterAt(l, quarter, 0, 2 * first_row + first_plane);
  const std::string first_lane =
      l->Scalar("sub.b16", {l->Scalar("shl.b16", {counter, "2"}), l->Scalar("shl.b16", {quarter, "4"})});
  const std::string constants = l->Read(weights, plane);
  const std::string component = "t" + Number(w->NewTemp());
  w->Line("input.b16 " + component + " <- " + image + ", x, " + Number(kLanes / 2) + ", " + x + ", 1, y, " +
          Number(kLanes) + ", " + dy + ", 1, 0;");
  std::vector<std::string> results;
  for (int byte = 0; byte < 2; ++byte) {
    const std::string lane_x = l->Scalar("add.b16", {first_lane, Number(byte)});
    const std::string centre = byte == 0 ? w->Op("and.b16", {component, "255"}) : w->Op("shr.b16", {component, "8"});
    std::string acc = w->Op("mov.b32.s", {l->Pack(l->Lane(constants, lane_x, Number(kDepthwiseBiasRow)),
                                                  l->Lane(constants, lane_x, Number(kDepthwiseBiasRow + 1)))});
    for (int tap = 0; tap < 9; ++tap) {
      const int tx = tap % 3 - 1;
      const int ty = tap / 3 - 1;
      const std::string read = tx == 0 && ty == 0 ? centre : w->Op("shift.b16", {centre, Number(tx), Number(ty)});
      std::string value = InputValue(w, layer, read);
      if (tx != 0 || ty != 0) value = w->Op("sel.b16.s", {TapInside(w, tx, ty, kLanes, kLanes), value, "0"});
      acc = w->Op("mad.b32.s", {value, l->Lane(constants, lane_x, Number(tap)), acc});
    }
    results.push_back(EmitRescale(w, layer, acc));
  }
  return results;
}

// The loop of the depthwise layer over the space-to-depth of `image` for the block rows
// first_row .. first_row + rows - 1 into planes 16 (dy - first_row) + dx of `output`, one
// component (two channels) an iteration (EmitSpaceToDepthComponent): iteration i's first output
// plane is 16 (dy - first_row) + 2 q = 2 i.
void EmitSpaceToDepthComponentLoop(StageWriter* w, LoopWriter* l, const LayerConstants& layer, const std::string& image,
                                   const std::string& weights, const std::string& output, int first_row, int rows) {
  const LoopWriter::Loop step = l->Open(kLanes / 2 * rows, 1, {}, {});
  const std::vector<std::string> results =
      EmitSpaceToDepthComponent(w, l, layer, image, weights, step.counter, first_row);
  const std::string first = l->Scalar("shl.b16", {step.counter, "1"});
  for (int byte = 0; byte < 2; ++byte) l->Write(output, l->Scalar("add.b16", {first, Number(byte)}), results[byte]);
  l->Close(step, {}, {});
}

}  // namespace

int LoopedSpaceToDepthWeightPlanes(const LayerConstants& layer) { return 2 * layer.input_depth / kLanes; }

std::vector<uint16_t> LoopedSpaceToDepthWeights(const LayerConstants& layer) {
  const std::vector<uint16_t> rows = LoopedDepthwiseWeights(layer);
  std::vector<uint16_t> values(kPlane * LoopedSpaceToDepthWeightPlanes(layer), 0);
  for (int c = 0; c < layer.input_depth; ++c) {
    const int dy = c / kLanes;
    const int q = c % kLanes / 2;
    const int column = 4 * (q % 4) + c % 2;
    for (int r = 0; r < kLanes; ++r) {
      values[(2 * dy + q / 4) * kPlane + r * kLanes + column] = rows[dy * kPlane + r * kLanes + c % kLanes];
    }
  }
  return values;
}

std::string LoopedSpaceToDepthDepthwiseStage(const LayerConstants& layer, const std::string& stage_name,
                                             const std::string& image, const std::string& weights,
                                             const std::string& output, int first_row, int rows) {
  const std::string error = CheckLoopedDepthwise(layer);
  CHECK(error.empty()) << error;
  CHECK(layer.input_depth == kLanes * kLanes) << "depth " << layer.input_depth;
  CHECK(rows >= 1 && first_row >= 0 && first_row + rows <= kLanes && kLanes * rows <= kLoopedBufferPlanes)
      << "rows " << first_row << " + " << rows;
  StageWriter w;
  LoopWriter l(&w);
  EmitSpaceToDepthComponentLoop(&w, &l, layer, image, weights, output, first_row, rows);
  w.Line("terminate.b16;");
  return "[" + stage_name + "]\n!visa\n" + SpaceToDepthBufferLine(image, 0, 0, kLanes) + "\n" +
         BufferLine(weights, "IN", 1, 0, LoopedSpaceToDepthWeightPlanes(layer)) + "\n" +
         BufferLine(output, "OUT", 2, 0, kLanes * rows) + "\n" + SheetAlignment() + w.text();
}

std::string LoopedSpaceToDepthDepthwiseLayer(const LayerConstants& layer, const std::string& stage_name,
                                             const std::string& image, const std::string& weights,
                                             const std::string& output) {
  const std::string error = CheckLoopedDepthwise(layer);
  CHECK(error.empty()) << error;
  CHECK(layer.input_depth == kLanes * kLanes) << "depth " << layer.input_depth;
  StageWriter w;
  LoopWriter l(&w);
  const std::vector<std::string> outputs = LoopedBuffers(output, layer.input_depth);
  constexpr int kRowsPerBuffer = kLoopedBufferPlanes / kLanes;
  std::string header = "[" + stage_name + "]\n!visa\n" + SpaceToDepthBufferLine(image, 0, 0, kLanes) + "\n" +
                       BufferLine(weights, "IN", 1, 0, LoopedSpaceToDepthWeightPlanes(layer)) + "\n";
  for (size_t k = 0; k < outputs.size(); ++k) {
    header += BufferLine(outputs[k], "OUT", 2 + static_cast<int>(k), 0, kLoopedBufferPlanes) + "\n";
    EmitSpaceToDepthComponentLoop(&w, &l, layer, image, weights, outputs[k], kRowsPerBuffer * static_cast<int>(k),
                                  kRowsPerBuffer);
  }
  w.Line("terminate.b16;");
  return header + SheetAlignment() + w.text();
}

std::string CheckLoopedFirstLayers(const LayerConstants& first, const LayerConstants& second, int group) {
  CHECK(group == 4 || group == 8 || group == 16) << "group " << group;
  std::string error = CheckLoopedDepthwise(first);
  if (error.empty() && first.input_depth != kLanes * kLanes) error = "depth " + Number(first.input_depth) + ", 256 expected";
  if (!error.empty()) return "layer 1: " + error;
  error = CheckLayer(second);
  if (error.empty() && second.kind != KernletLayer::kConv1x1) error = "a 1 x 1 layer expected";
  if (error.empty() && second.input_depth != first.output_depth) {
    error = "input depth " + Number(second.input_depth) + ", the layer before gives " + Number(first.output_depth);
  }
  if (error.empty() && second.input_zero_point != first.output_zero_point) {
    error = "input zero point differs from the output zero point of the layer before";
  }
  if (error.empty() && (second.output_depth % group != 0 || second.output_depth > kLaneBufferChannels)) {
    error = "output depth " + Number(second.output_depth) + ": a multiple of " + Number(group) + " up to " +
            Number(kLaneBufferChannels) + " expected";
  }
  return error.empty() ? "" : "layer 2: " + error;
}

namespace {

// Sheet entries the fused program hands to its spills. The lane buffer of 64 entries leaves no
// lane memory to spill into, so the group's sums (two slots each) and the first layer's values
// spill into sheet entries: the program asks for 32 (of 64; its loads need some 14). The 16 the
// compiler hands over by itself, or 24, take them as well.
constexpr int kFirstLayersSheetsAsSpill = 32;

// The image components of the fused program's iteration: a block of 4 x 4 lanes holds the second
// layer's factors of an iteration, 16 pairs of channels: `group` channels by the iteration's
// components.
int FirstLayersComponents(int group) { return kLanes / group; }

// Block k of a plane (of 16 blocks of 4 x 4 lanes) lies at column 4 (k mod 4), row 4 (k / 4 mod 4).
int BlockColumn(int k) { return 4 * (k % 4); }
int BlockRow(int k) { return 4 * (k / 4 % 4); }

// Where the second layer's bias of channel c = group g + j lies (see LoopedFirstLayersWeights),
// from the first bias plane on.
size_t FirstLayersBiasIndex(int c, int half, int group) {
  const int j = c % group;
  const int k = std::max(1, group / 8) * (c / group) + j / 8;
  return static_cast<size_t>(k / kLanes) * kPlane +
         static_cast<size_t>(BlockRow(k) + 2 * (j % 8 / 4) + half) * kLanes + BlockColumn(k) + j % 4;
}

int FirstLayersBiasPlanes(const LayerConstants& second, int group) {
  const int blocks = std::max(1, group / 8) * (second.output_depth / group);
  return (blocks + kLanes - 1) / kLanes;
}

}  // namespace

int LoopedFirstLayersWeightPlanes(const LayerConstants& first, const LayerConstants& second, int group) {
  return LoopedSpaceToDepthWeightPlanes(first) + FirstLayersBiasPlanes(second, group);
}

std::vector<uint16_t> LoopedFirstLayersWeights(const LayerConstants& first, const LayerConstants& second, int group) {
  const std::string error = CheckLoopedFirstLayers(first, second, group);
  CHECK(error.empty()) << error;
  std::vector<uint16_t> values = LoopedSpaceToDepthWeights(first);
  const size_t bias_plane = values.size();
  values.resize(values.size() + kPlane * FirstLayersBiasPlanes(second, group), 0);
  for (int c = 0; c < second.output_depth; ++c) {
    const uint32_t bias = static_cast<uint32_t>(second.bias[c]);
    values[bias_plane + FirstLayersBiasIndex(c, 0, group)] = static_cast<uint16_t>(bias & 0xffff);
    values[bias_plane + FirstLayersBiasIndex(c, 1, group)] = static_cast<uint16_t>(bias >> 16);
  }
  return values;
}

int LoopedFirstLayersFactorPlanes(const LayerConstants& second) { return second.output_depth * second.input_depth / 2 / 16 / kLanes; }

std::vector<uint16_t> LoopedFirstLayersFactors(const LayerConstants& second, int group) {
  CHECK((group == 4 || group == 8 || group == 16) && second.kind == KernletLayer::kConv1x1 &&
        second.output_depth % group == 0 && second.input_depth % (2 * kLanes) == 0)
      << "a 1 x 1 layer of " << second.input_depth << " -> " << second.output_depth << " in groups of " << group;
  const int per_iteration = FirstLayersComponents(group);
  const int iterations = second.input_depth / 2 / per_iteration;
  std::vector<uint16_t> values(kPlane * LoopedFirstLayersFactorPlanes(second), 0);
  for (int o = 0; o < second.output_depth; ++o) {
    const size_t row = static_cast<size_t>(o) * second.input_depth;
    for (int i = 0; i < second.input_depth / 2; ++i) {
      const int k = o / group * iterations + i / per_iteration;
      const int e = i % per_iteration * group + o % group;
      const size_t index = static_cast<size_t>(k / kLanes) * kPlane +
                           static_cast<size_t>(BlockRow(k) + e / 4) * kLanes + BlockColumn(k) + e % 4;
      values[index] = static_cast<uint16_t>(second.weights[row + 2 * i] | second.weights[row + 2 * i + 1] << 8);
    }
  }
  return values;
}

namespace {

// Column and row of block k (`k` a scalar register; its plane aside) on the scalar lane:
// multiples of 4, as a broadcast's lanes must be (plus a constant).
std::pair<std::string, std::string> BlockLanes(LoopWriter* l, const std::string& k) {
  const std::string x = l->Scalar("shl.b16", {l->Scalar("and.b16", {k, "3"}), "2"});
  const std::string y = l->Scalar("shl.b16", {l->Scalar("and.b16", {l->Scalar("shr.b16", {k, "2"}), "3"}), "2"});
  return {x, y};
}

// The first two layers fused, from the image into the lane-local buffer `lane_buffer` (the second
// layer's channels, two an entry). A loop over groups of `group` of the second layer's output
// channels carries their sums in registers (channel c goes to channel first_channel + c of the
// buffer); inside it a loop over the image block's 128
// components, 16 / group of them an iteration, computes each component's two first-layer channels
// (EmitSpaceToDepthComponent) and adds them into the sums. The second layer's factors come as raw
// weights, a byte of each channel pair per lane (one block of `factors` an iteration), so the
// weights zero point times the sum of the inputs is added once after the loop. The first layer is
// computed again for every group.
void EmitLoopedFirstLayers(StageWriter* w, LoopWriter* l, const LayerConstants& first, const LayerConstants& second,
                           const std::string& image, const std::string& weights, const std::string& factors,
                           const std::string& lane_buffer, int group, int first_channel = 0) {
  const int per_iteration = FirstLayersComponents(group);
  const int iterations = first.output_depth / 2 / per_iteration;
  const int bias_blocks = std::max(1, group / 8);
  const LoopWriter::Loop groups = l->Open(second.output_depth / group, 1, {}, {});
  const std::string bias_base = group >= 8 ? CounterAt(l, groups.counter, __builtin_ctz(bias_blocks), 0) : groups.counter;
  std::vector<std::string> sums;
  for (int b = 0; b < bias_blocks; ++b) {
    const std::string k = b == 0 ? bias_base : l->Scalar("add.b16", {bias_base, Number(b)});
    const std::string biases = l->Read(weights, CounterAt(l, l->Scalar("shr.b16", {k, "4"}), 0, LoopedSpaceToDepthWeightPlanes(first)));
    const auto [bx, by] = BlockLanes(l, k);
    for (int e = 0; e < std::min(group, 8); ++e) {
      const std::string lx = l->Scalar("add.b16", {bx, Number(e % 4)});
      const std::string low = l->Lane(biases, lx, l->Scalar("add.b16", {by, Number(2 * (e / 4))}));
      const std::string high = l->Lane(biases, lx, l->Scalar("add.b16", {by, Number(2 * (e / 4) + 1)}));
      sums.push_back(w->Op("mov.b32.s", {l->Pack(low, high)}));
    }
  }
  const bool corrects = second.weights_zero_point != 0;
  if (corrects) sums.push_back(w->Op("mov.b32.s", {"0"}));
  const std::vector<std::string> inside = l->Temps(static_cast<int>(sums.size()));
  const LoopWriter::Loop step = l->Open(iterations, 1, sums, inside);
  // The iteration's block of factors: k = iterations g + step, in plane k / 16.
  const std::string plane = l->Scalar("add.b16", {l->Scalar("shl.b16", {groups.counter, Number(__builtin_ctz(iterations / kLanes))}),
                                                  l->Scalar("shr.b16", {step.counter, "4"})});
  const std::string block = l->Read(factors, plane);
  const auto [fx, fy] = BlockLanes(l, step.counter);
  std::vector<std::string> next = inside;
  for (int p = 0; p < per_iteration; ++p) {
    const std::string component =
        per_iteration == 1 ? step.counter
                           : CounterAt(l, step.counter, __builtin_ctz(per_iteration), p);
    const std::vector<std::string> channels = EmitSpaceToDepthComponent(w, l, first, image, weights, component, 0);
    const std::string x0 = InputValue(w, second, channels[0]);
    const std::string x1 = InputValue(w, second, channels[1]);
    for (int j = 0; j < group; ++j) {
      const int e = p * group + j;
      const std::string pair =
          l->Lane(block, l->Scalar("add.b16", {fx, Number(e % 4)}), l->Scalar("add.b16", {fy, Number(e / 4)}));
      next[j] = w->Op("mad.b32.s", {x0, l->Scalar("and.b16", {pair, "255"}), next[j]});
      next[j] = w->Op("mad.b32.s", {x1, l->Scalar("shr.b16", {pair, "8"}), next[j]});
    }
    if (corrects) {
      next[group] = w->Op("mad.b32.s", {w->Op("add.b16.s", {x0, x1}), Number(-second.weights_zero_point), next[group]});
    }
  }
  const std::vector<std::string> after = l->Temps(static_cast<int>(sums.size()));
  l->Close(step, next, after);
  std::vector<std::string> results;
  for (int j = 0; j < group; ++j) {
    const std::string sum = corrects ? w->Op("add.b32.s", {after[j], after[group]}) : after[j];
    results.push_back(EmitRescale(w, second, sum));
  }
  WriteChannels(w, l, LoopedTensor{{lane_buffer}, true}, 0,
                CounterAt(l, groups.counter, __builtin_ctz(group), first_channel), results);
  l->Close(groups, {}, {});
}

}  // namespace

std::string LoopedFirstLayers(const LayerConstants& first, const LayerConstants& second, const std::string& stage_name,
                              const std::string& image, const std::string& weights, const std::string& factors,
                              const std::string& output, int group) {
  const std::string error = CheckLoopedFirstLayers(first, second, group);
  CHECK(error.empty()) << error;
  StageWriter w;
  LoopWriter l(&w);
  EmitLoopedFirstLayers(&w, &l, first, second, image, weights, factors, kFirstLayersLaneBuffer, group);
  // The lane buffer's channels out to the output buffers, 64 planes (32 entries) each.
  const std::vector<std::string> outputs = LoopedBuffers(output, second.output_depth);
  std::string header = "[" + stage_name + "]\n!visa\n" + SpaceToDepthBufferLine(image, 0, 0, kLanes) + "\n" +
                       BufferLine(weights, "IN", 1, 0, LoopedFirstLayersWeightPlanes(first, second, group)) + "\n" +
                       BufferLine(factors, "IN", 2, 0, LoopedFirstLayersFactorPlanes(second)) + "\n";
  for (size_t k = 0; k < outputs.size(); ++k) {
    const int planes = std::min(kLoopedBufferPlanes, second.output_depth - kLoopedBufferPlanes * static_cast<int>(k));
    header += BufferLine(outputs[k], "OUT", 3 + static_cast<int>(k), 0, planes) + "\n";
    const LoopWriter::Loop entry = l.Open(planes / 2, 1, {}, {});
    const std::string pair =
        l.Load(kFirstLayersLaneBuffer, CounterAt(&l, entry.counter, 0, kLoopedBufferPlanes / 2 * static_cast<int>(k)));
    const std::string plane = l.Scalar("shl.b16", {entry.counter, "1"});
    l.Write(outputs[k], plane, w.Op("and.b16", {pair, "255"}));
    l.Write(outputs[k], l.Scalar("add.b16", {plane, "1"}), w.Op("shr.b16", {pair, "8"}));
    l.Close(entry, {}, {});
  }
  w.Line("terminate.b16;");
  return header + SheetAlignment() + ".property __reserve_sheet_as_spill = " + Number(kFirstLayersSheetsAsSpill) + "\n" +
         w.text();
}

namespace {

// Planes of a DRAM input of a graph, at most.
constexpr int kMaxInputPlanes = 64;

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
  return {layer.input_zero_point, m.low,     m.high, 2 * m.high,       layer.shift,
          mask >> 1,              mask,      layer.output_zero_point, layer.output_min, layer.output_max};
}

// The constants of a run-time layer, read for all lanes into scalar registers.
struct RunTimeValues {
  std::string input_zero_point;  // 16-bit
  std::vector<std::string> values;  // 32-bit, by RunTimeConstant
};
RunTimeValues ReadRunTimeValues(LoopWriter* l, const RunTimeLayer& rt) {
  const std::string plane = l->Read(rt.weights, rt.constants_plane);
  const std::string row = Number(4 * rt.constants_row + 2);
  const std::string high_row = Number(4 * rt.constants_row + 3);
  RunTimeValues values;
  values.input_zero_point = l->Lane(plane, Number(kRtInputZeroPoint), row);
  for (int k = 0; k < kRtConstants; ++k) {
    values.values.push_back(k == kRtInputZeroPoint
                                ? ""
                                : l->Pack(l->Lane(plane, Number(k), row), l->Lane(plane, Number(k), high_row)));
  }
  return values;
}

// EmitRescale with the constants of `v` (a shift of 0 goes through the rounding divide unchanged).
std::string EmitRunTimeRescale(StageWriter* w, const RunTimeValues& v, const std::string& acc) {
  const std::vector<std::string>& c = v.values;
  const RescaleOperands operands{c[kRtMultiplierLow], c[kRtMultiplierHigh], c[kRtMultiplierHighTwice],
                                 c[kRtShift],         c[kRtHalfMask],       c[kRtMask],
                                 c[kRtOutputZeroPoint], c[kRtOutputMin],   c[kRtOutputMax]};
  return EmitRescaleWith(w, operands, acc, true, true);
}

// A program of described layers keeps its activations in one lane buffer of kDescribedEntries
// entries, two 8-bit channels an entry (the even channel in the low byte): the tensors of the
// layers take turns at entries 0 and kRegionEntries (at most 64 channels each), the program's
// input (up to 128 channels) starts at either (at kRegionEntries when it is wider than 64
// channels). Every index a body computes is bounded by the layout, not by the layer, so that the
// compiler sizes the buffer once for all of them.
constexpr int kRegionEntries = 32;
constexpr int kDescribedEntries = 3 * kRegionEntries;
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
  kPwIn2,       // part 2 (a program with a second factors buffer only), as part 0, its factor
  kPwRows2,     //   planes in the second factors buffer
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
    layout.error = Number(static_cast<int64_t>(layers.size())) + " layers: pairs of a depthwise and a 1 x 1 layer expected";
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
      error = "input depth " + Number(layer.input_depth) + ", more than the " + Number(limit) + " channels lane memory keeps";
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
        layout.error = "layer " + Number(2 * p + 2) + ": its factors fit neither the factors buffer nor the layers buffer";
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
std::string NeighbourValue(StageWriter* w, LaneGrid grid, const FoldedLane& lane, const std::string& centre,
                           int dx, int dy, std::string rows[2]) {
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
          dy < 0 ? w->Op("shift.b16", {w->Op("shift.b16", {centre, Number(-kFoldedLineHalfColumn), Number(across / 2 + 1)}),
                                       "0", Number(across / 2)})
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
  std::vector<Part> parts = {
      {factors, EntryBase(l, DescriptorValue(l, descriptor, kPwIn0)),
       l->Scalar("and.b16", {DescriptorValue(l, descriptor, kPwRows0), Number(kPartRows)}), PlaneBase(l, DescriptorValue(l, descriptor, kPwFactors0))},
      {layers, EntryBase(l, DescriptorValue(l, descriptor, kPwIn1), kRegionEntries),
       l->Scalar("and.b16", {DescriptorValue(l, descriptor, kPwRows1), Number(kPartRows)}), PlaneBase(l, DescriptorValue(l, descriptor, kPwFactors1))}};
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
        "add.b16", {part.in, l->Scalar("shr.b16", {l->Scalar("add.b16", {l->Scalar("shl.b16", {row.counter, "4"}),
                                                                          block_x}),
                                                    "1"})});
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
int TailFactorPlanes(int depth) { return depth / kLoopedGroup; }
int TailLayerPlanes(int depth) { return 1 + depth / kLanes; }

}  // namespace

std::string CheckDescribedLayers(const std::vector<LayerConstants>& layers) { return Describe(layers).error; }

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

namespace {

// The start of a whole-network program of `options`: the traversal's rows, and the late-bound
// parameter (a launch count, 0 .. 32767), read and its value used so that the compiler keeps its
// buffer: shifted right by 15 it is the 0 the first loop starts from.
void StartLoopedNetwork(const LoopedNetworkOptions& options, StageWriter* w, LoopWriter* l) {
  w->set_row_base(kLanes * options.row_block);
  if (!options.late_parameter.empty()) {
    l->set_next_start(l->Scalar("shr.b16", {l->Scalar("ldc.b16", {options.late_parameter, "0"}), "15"}));
  }
}

// The steps a looping program over a replica's steps runs at the traversal's position: all of them
// on the first sheet (its row block's), none on the others. An output taller or wider than a sheet
// (the replica output, 32 x 224) makes the traversal run the program once for every sheet, and
// every stage of the graph with it: the work is done once, and lane memory keeps what the later
// sheets write.
std::string StepsOnTheFirstSheet(LoopWriter* l, int row_base, int steps) {
  const std::string row = row_base == 0 ? "sy" : l->Scalar("xor.b16", {"sy", Number(row_base)});
  const std::string first = l->ScalarPredicate("seq.b16", {l->Scalar("or.b16", {"sx", row}), "0"});
  return l->Scalar("sel.b16", {first, Number(steps), "0"});
}

// The text of a whole-network program written by `w`: its header (the image's buffer line, the
// weights buffers, the output of `depth` planes, the late-bound parameter) and its body.
std::string LoopedNetworkText(const std::string& stage_name, const std::string& image_line,
                              const std::vector<LoopedWeightsBuffer>& buffers, const std::string& output, int depth,
                              const LoopedNetworkOptions& options, StageWriter* w) {
  const int row_base = kLanes * options.row_block;
  w->Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  if (options.declares_rows) {
    header += ".property __output_rows = \"" + output + ":" + Number(row_base) + ":" + Number(row_base + kLanes - 1) +
              "\"\n";
  }
  header += image_line + "\n";
  int id = 1;
  for (const LoopedWeightsBuffer& buffer : buffers) {
    header += BufferLine(buffer.name, "IN", id++, 0, buffer.planes, 16, -row_base, kLanes * (buffer.grids - 1)) + "\n";
  }
  header += BufferLine(output, "OUT", id++, 0, depth, options.output_bits) + "\n";
  if (!options.late_parameter.empty()) header += BufferLine(options.late_parameter, "CONST", id++, 0, 1) + "\n";
  header += options.extra_properties;
  return header + DescribedThreshold() + SheetAlignment() + ".property __reserve_sheet_as_spill = " +
         Number(options.sheets_as_spill) + "\n" + w->text();
}


// Every weights buffer of a whole-network program is a DRAM input of 1 to 64 planes, 1 to
// kLstmTensorGrids grids tall.
void CheckWeightsBuffers(const std::vector<LoopedWeightsBuffer>& buffers) {
  for (const LoopedWeightsBuffer& buffer : buffers) {
    CHECK(buffer.planes > 0 && buffer.planes <= kMaxInputPlanes) << buffer.name << ": " << buffer.planes;
    CHECK(buffer.grids > 0 && buffer.grids <= kLstmTensorGrids) << buffer.name << ": " << buffer.grids;
    CHECK_EQ(buffer.values.size(), static_cast<size_t>(buffer.planes) * buffer.grids * kPlane) << buffer.name;
  }
}

}  // namespace

std::string CheckLoopedDetectorNetwork(const std::vector<LayerConstants>& layers, int group) {
  if (layers.size() < 4) {
    return Number(static_cast<int64_t>(layers.size())) + " layers: the two first layers and pairs after them expected";
  }
  const std::string first = CheckLoopedFirstLayers(layers[0], layers[1], group);
  if (!first.empty()) return first;
  const std::vector<LayerConstants> rest(layers.begin() + 2, layers.end());
  const DescribedLayout layout = Describe(rest);
  if (!layout.error.empty()) {
    // The later layers' numbers in the whole network.
    const std::string prefix = "layer ";
    size_t end = prefix.size();
    int index = 0;
    while (end < layout.error.size() && end < prefix.size() + 4 && layout.error[end] >= '0' && layout.error[end] <= '9') {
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
  return LoopedNetworkText(stage_name, SpaceToDepthBufferLine(image, 0, 0, kLanes, -kLanes * row_base), buffers,
                           output, layers.back().output_depth, options, &w);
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
  const std::string first_half = l->Scalar("shr.b16", {l->Scalar("sub.b16", {step, Number(kFoldedLineHalfRows)}), "15"});
  const std::string in_second = l->Scalar("sub.b16", {"1", first_half});
  const std::string half_rows =
      l->Scalar("sub.b16", {l->Scalar("shl.b16", {in_second, "4"}), l->Scalar("shl.b16", {in_second, "1"})});
  const std::string lane_y =
      l->Scalar("min.b16", {l->Scalar("sub.b16", {step, half_rows}), Number(kFoldedLineHalfRows - 1)});
  const std::string lane_x = l->Scalar(
      "min.b16", {l->Scalar("add.b16", {column, l->Scalar("shl.b16", {in_second, "3"})}),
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
  const std::string dx = l->Scalar("sub.b16.s", {l->Scalar("add.b16.s", {pair, "-1"}), l->Scalar("shl.b16", {q.counter, "2"})});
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
  const std::string lower = w->PredicateOp("sle.b16.s", {Number(kLineGraphPrograms), w->Op("and.b16", {"y", Number(kLanes - 1)})});
  return Transposed(w, w->Op("sel.b16", {lower, w->Op("shift.b16", {halves[1], "0", Number(-kLineGraphPrograms)}), halves[0]}));
}

}  // namespace

int ReplicaStepInputPlanes(int steps) { return steps * LstmLoopPlanes(kReplicaStepDepth); }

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

namespace {

// The lane-memory layout of a line network's layers (all of them described pairs, the second
// factors buffer in use).
DescribedLayout DescribeLine(const std::vector<LayerConstants>& layers) { return Describe(layers, true); }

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
    const std::string out = "t" + Number(w.NewTemp());
    w.Line("input.b16 " + out + " <- " + image + ", x, " + Number(half) + ", " + Number(dx) + ", 1, y, " +
           Number(kFoldedLineBlock) + ", " + Number(first_row + dy) + ", 1, " + plane + ";");
    return out;
  };
  for (int e = 0; e < kFoldedLineBlock * half; ++e) {
    const int q = e % half;
    const int dy = e / half;
    const std::string first = read(q, dy);
    const std::string second = read(second_x + q, second_y + dy);
    const std::string in_second = w.PredicateOp(
        "sle.b16.s", {Number(kFoldedLineHalfColumn), w.Op("and.b16", {"x", Number(kLanes - 1)})});
    l.Store(kDescribedLaneBuffer, Number(layout.input_entry + e), w.Op("sel.b16.s", {in_second, second, first}));
  }
  const bool second_factors = layout.second_factor_planes > 0;
  EmitDescribedPairs(&w, &l, layers, layout, buffers[0].name, buffers.back().name, output, options.output_bits,
                     second_factors ? buffers[1].name : "", LaneGrid::kFoldedLine, output_base);
  l.Close(line, {}, {});
  const std::string image_line = ".buffer " + image + " IN[0].b16 " + Number(half) + "/1:" +
                                 Number(kFoldedLineBlock) + "/1 [" + Number(second_x) + ".." + Number(half - 1) +
                                 "][" + Number(first_row) + ".." + Number(first_row + second_y + kFoldedLineBlock - 1) +
                                 "][0.." + Number(options.image_lines - 1) + "][0..4294967295][0..4294967295] -1 -1 16";
  return LoopedNetworkText(stage_name, image_line, buffers, output, LineOutputPlanes(options.image_lines), options,
                           &w);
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
      const bool one_reader = limits_.one_reader_per_buffer ||
                              shared_planes[r.consumer] + partial_planes > limits_.max_planes_read;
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
  for (int i = 0; i < architecture.num_layers; ++i) layers.push_back(LayerFromPayload(architecture, quantization, i, payload));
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

namespace {

// The doubling high multiply of two run-time values.
std::string EmitProduct(StageWriter* w, const std::string& a, const std::string& b) {
  const auto [low, high] = EmitSplit(w, b);
  return EmitDoublingHighMul(w, a, low, high, w->Op("shl.b32.s", {high, "1"}));
}

// x 2^k saturated to the int32 range (k 1 or 2): x clamped to [-2^31 >> k, (2^31 - 1) >> k]
// shifted, and 2^k - 1 more for an x above the range (which then gives 2^31 - 1).
std::string EmitSaturatingShiftLeft(StageWriter* w, const std::string& x, int k) {
  const int64_t high = (int64_t{1} << (31 - k)) - 1;
  const std::string clamped =
      w->Op("min.b32.s", {w->Op("max.b32.s", {x, Number(-(int64_t{1} << (31 - k)))}), Number(high + 1)});
  const std::string above = w->Op("shr.b32.s", {w->Op("sub.b32.s", {Number(high), clamped}), "31"});
  const std::string shifted = w->Op("shl.b32.s", {w->Op("min.b32.s", {clamped, Number(high)}), Number(k)});
  return w->Op("add.b32.s", {shifted, w->Op("and.b32.s", {above, Number((1 << k) - 1)})});
}

}  // namespace

std::vector<uint16_t> SoftmaxTablePlanes(const quantized_ops::SoftmaxParams& params) {
  int32_t exp_raw[256];
  int32_t accum_raw[256];
  quantized_ops::SoftmaxTables(params, exp_raw, accum_raw);
  std::vector<uint16_t> values(kSoftmaxTablePlanes * kPlane);
  for (size_t d = 0; d < kPlane; ++d) {
    const uint32_t e = static_cast<uint32_t>(exp_raw[d]);
    const uint32_t a = static_cast<uint32_t>(accum_raw[d]);
    values[d] = static_cast<uint16_t>(e & 0xffff);
    values[kPlane + d] = static_cast<uint16_t>(e >> 16);
    values[2 * kPlane + d] = static_cast<uint16_t>(a & 0xffff);
    values[3 * kPlane + d] = static_cast<uint16_t>(a >> 16);
  }
  return values;
}

namespace {

// `value` of every lane combined by `op` across the 16 x 16 lanes, the result in every lane; the
// values are not negative, and a lane shift brings 0 from past the grid's edge. A maximum
// (`totals` false) takes the lanes 8, 4, 2 and 1 away on both sides along each axis. A total takes
// those on one side, which leaves it in lane (0, 0) and parts of it in the others, and then spreads
// it by their unsigned maximum from lane (0, 0) on (the parts are not above it).
std::string EmitAcrossLanes(StageWriter* w, std::string value, const std::string& op, const std::string& bits,
                            bool totals) {
  auto shifted = [&](int axis, int by) {
    return w->Op("shift" + bits, {value, axis == 0 ? Number(by) : "0", axis == 0 ? "0" : Number(by)});
  };
  for (int axis = 0; axis < 2; ++axis) {
    for (int s = kLanes / 2; s >= 1; s /= 2) {
      for (int side : {1, -1}) {
        if (!totals || side > 0) value = w->Op(op, {value, shifted(axis, side * s)});
      }
    }
  }
  if (!totals) return value;
  for (int axis = 0; axis < 2; ++axis) {
    for (int s = 1; s < kLanes; s *= 2) value = w->Op("max" + bits, {value, shifted(axis, -s)});
  }
  return value;
}

}  // namespace

int SoftmaxLogitPlanes(int classes) { return (classes + static_cast<int>(kPlane) - 1) / static_cast<int>(kPlane); }

int SoftmaxLinesPerLogitBuffer(int classes) {
  return std::min(kSoftmaxLines, kLoopedBufferPlanes / SoftmaxLogitPlanes(classes));
}

int ReplicaLinesPerLogitBuffer(int classes) { return kLoopedBufferPlanes / SoftmaxLogitPlanes(classes); }

std::string ReplicaStepLogits(const std::string& replica) {
  return replica.empty() ? kReplicaStepLogits : kReplicaStepLogits + replica + "_";
}

std::vector<std::string> ReplicaStepLogitBuffers(int classes, int lines, int steps, const std::string& replica) {
  return SoftmaxLogitBuffers(ReplicaStepLogits(replica), classes, steps * lines, ReplicaLinesPerLogitBuffer(classes));
}

std::vector<std::string> SoftmaxLogitBuffers(const std::string& name, int classes, int lines, int per_buffer) {
  if (per_buffer == 0) per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  if (lines <= per_buffer) return {name};
  std::vector<std::string> names;
  for (int k = 0; k * per_buffer < lines; ++k) names.push_back(name + Number(k));
  return names;
}

namespace {

// The input buffer lines of SoftmaxLogitBuffers of `name`, from id *id on.
std::string LineBufferLines(const std::string& name, int classes, int lines, int* id, int per_buffer = 0) {
  const int planes = SoftmaxLogitPlanes(classes);
  if (per_buffer == 0) per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(name, classes, lines, per_buffer);
  std::string text;
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int buffer_lines = std::min(per_buffer, lines - static_cast<int>(k) * per_buffer);
    text += BufferLine(buffers[k], "IN", (*id)++, 0, buffer_lines * planes) + "\n";
  }
  return text;
}

// The byte of each lane of `value` that the scalar `shift` (0 or 8) takes down.
std::string LaneByte(StageWriter* w, const std::string& value, const std::string& shift) {
  return w->Op("and.b16", {w->Op("shr.b16", {value, shift}), "255"});
}

// Where the loops over a line's planes (its SoftmaxLogitPlanes planes of logits or scores) read
// them: Plane gives plane p (a scalar) for all lanes; Reads the DRAM reads of plane p, of which Lane
// takes one lane for every lane (only from a line of one buffer).
class LinePlanes {
 public:
  // The line's planes from `first_plane` (a scalar or a number) of `buffer`.
  LinePlanes(LoopWriter* l, StageWriter* w, const std::string& buffer, const std::string& first_plane)
      : l_(l), w_(w), parts_{{buffer, first_plane, ""}} {}
  // Line `line` (a scalar, 0 .. lines - 1) of the SoftmaxLogitBuffers of `name` (`per_buffer` lines
  // a buffer), chosen at run time: every buffer is read at the line's planes within it (at its
  // first line's for a buffer that does not hold the line), and the values of the buffers that do
  // not hold the line count 0.
  LinePlanes(LoopWriter* l, StageWriter* w, const std::string& name, int classes, int lines, const std::string& line,
             int per_buffer = 0)
      : l_(l), w_(w) {
    if (per_buffer == 0) per_buffer = SoftmaxLinesPerLogitBuffer(classes);
    const std::vector<std::string> buffers = SoftmaxLogitBuffers(name, classes, lines, per_buffer);
    const std::string planes = Number(SoftmaxLogitPlanes(classes));
    if (buffers.size() == 1) {
      parts_.push_back({buffers[0], l->Scalar("mul.b16", {line, planes}), ""});
      return;
    }
    for (size_t k = 0; k < buffers.size(); ++k) {
      const int count = std::min(per_buffer, lines - static_cast<int>(k) * per_buffer);
      // in = 0 <= a < count for the line's place a in the buffer (a sign bit each way).
      const std::string a = l->Scalar("sub.b16", {line, Number(static_cast<int>(k) * per_buffer)});
      const std::string below_count = l->Scalar("shr.b16", {l->Scalar("sub.b16", {a, Number(count)}), "15"});
      const std::string from_first = l->Scalar("sub.b16", {"1", l->Scalar("shr.b16", {a, "15"})});
      const std::string in = l->Scalar("and.b16", {below_count, from_first});
      // The line's place where the buffer holds it, else 0; the mask bounds it for the compiler (a
      // buffer holds at most 64 lines).
      const std::string place =
          l->Scalar("and.b16", {l->Scalar("mul.b16", {a, in}), Number(kLoopedBufferPlanes - 1)});
      parts_.push_back({buffers[k], l->Scalar("mul.b16", {place, planes}), in});
    }
  }

  // The line's planes from entry `first_entry` (a scalar or a number) of the lane-local buffer
  // `buffer` (plane p at entry first_entry + p); with a `byte_shift` (a scalar, 0 or 8), the byte
  // of each entry that shift takes down (entries that hold two lines' bytes).
  static LinePlanes InLaneMemory(LoopWriter* l, StageWriter* w, const std::string& buffer,
                                 const std::string& first_entry, const std::string& byte_shift = "") {
    LinePlanes line(l, w, buffer, first_entry);
    line.local_ = true;
    line.byte_shift_ = byte_shift;
    return line;
  }

  std::vector<std::string> Reads(const std::string& p) const {
    CHECK(!local_) << "DRAM reads of a line in lane memory";
    std::vector<std::string> reads;
    for (const Part& part : parts_) {
      reads.push_back(l_->Read(part.buffer, l_->Scalar("add.b16", {part.first_plane, p})));
    }
    return reads;
  }
  // The sum of the buffers' reads of plane p times their `in`.
  std::string Plane(const std::string& p) const {
    if (local_) {
      const std::string entry = l_->Load(parts_[0].buffer, l_->Scalar("add.b16", {parts_[0].first_plane, p}));
      return byte_shift_.empty() ? entry : LaneByte(w_, entry, byte_shift_);
    }
    const std::vector<std::string> reads = Reads(p);
    if (parts_.size() == 1) return reads[0];
    std::string total;
    for (size_t k = 0; k < parts_.size(); ++k) {
      const std::string term = w_->Op("mul.b16", {reads[k], parts_[k].in});
      total = total.empty() ? term : w_->Op("add.b16", {total, term});
    }
    return total;
  }
  // A lane of one buffer's read (a line of one buffer only).
  std::string Lane(const std::vector<std::string>& reads, const std::string& lane_x, const std::string& lane_y) const {
    CHECK_EQ(parts_.size(), 1u) << "a lane of a line whose buffer is chosen at run time";
    return l_->Lane(reads[0], lane_x, lane_y);
  }

 private:
  struct Part {
    std::string buffer;
    std::string first_plane;
    std::string in;  // 1 when the buffer holds the line, else 0 (empty: the only buffer)
  };

  LoopWriter* l_;
  StageWriter* w_;
  std::vector<Part> parts_;
  bool local_ = false;  // parts_[0] a lane-local buffer
  std::string byte_shift_;  // of a lane-local buffer of two lines' bytes
};

// The maximum of a line's logits in every lane: of each lane's classes, then of all lanes (no
// logit is below 0).
std::string EmitRowMax(LoopWriter* l, StageWriter* w, const LinePlanes& line, int planes) {
  const std::vector<std::string> lane_max = l->Temps(1);
  const LoopWriter::Loop over_planes = l->Open(planes, 1, {w->Op("mov.b16", {"0"})}, lane_max);
  const std::vector<std::string> after_max = l->Temps(1);
  l->Close(over_planes, {w->Op("max.b16", {lane_max[0], line.Plane(over_planes.counter)})}, after_max);
  return EmitAcrossLanes(w, after_max[0], "max.b16", ".b16", false);
}

// A line's sum of exponentials in every lane, cut at 2^31 - 1, from its logits (0 past the last
// of `classes` classes), their maximum `row_max`, and `accum` (accum_raw of the lane's difference
// 16 y + x, 32 bits): lane d counts the classes of difference d, each class's logit read for all
// lanes, and the counts times accum_raw are summed across the lanes.
std::string EmitLineSum(LoopWriter* l, StageWriter* w, const LinePlanes& line, int classes, const std::string& row_max,
                        const std::string& accum) {
  const int planes = SoftmaxLogitPlanes(classes);
  const int padding = planes * static_cast<int>(kPlane) - classes;
  const std::string difference = w->Op("add.b16", {w->Op("shl.b16", {"y", "4"}), "x"});
  // Each plane's 4 x 4 blocks, each class of a block read for all lanes (each takes 1 from every
  // lane but the one of its difference).
  const std::vector<std::string> plane_count = l->Temps(1);
  const LoopWriter::Loop plane = l->Open(planes, 1, {w->Op("mov.b16", {"0"})}, plane_count);
  const std::vector<std::string> block_count = l->Temps(1);
  const LoopWriter::Loop block = l->Open(kLanes, 1, plane_count, block_count);
  const std::vector<std::string> reads = line.Reads(plane.counter);
  const std::string block_x = l->Scalar("shl.b16", {l->Scalar("and.b16", {block.counter, "3"}), "2"});
  const std::string block_y = l->Scalar("shl.b16", {l->Scalar("shr.b16", {block.counter, "2"}), "2"});
  std::string count = block_count[0];
  for (int u = 0; u < kLoopedGroup * kLoopedGroup; ++u) {
    const std::string q = line.Lane(reads, l->Scalar("add.b16", {block_x, Number(u % kLoopedGroup)}),
                                    l->Scalar("add.b16", {block_y, Number(u / kLoopedGroup)}));
    const std::string d = w->Op("sub.b16", {row_max, q});
    count = w->Op("sub.b16", {count, w->Op("min.b16", {w->Op("absd.b16", {difference, d}), "1"})});
  }
  const std::vector<std::string> after_block = l->Temps(1);
  l->Close(block, {count}, after_block);
  const std::vector<std::string> after_plane = l->Temps(1);
  l->Close(plane, after_block, after_plane);
  // The zeros past the last class were counted at the difference of the maximum.
  count = w->Op("add.b16", {after_plane[0], Number(planes * static_cast<int>(kPlane))});
  if (padding > 0) {
    const std::string other = w->Op("min.b16", {w->Op("absd.b16", {difference, row_max}), "1"});
    count = w->Op("sub.b16", {count, w->Op("mul.b16", {w->Op("sub.b16", {"1", other}), Number(padding)})});
  }
  const std::string sum = w->Op("mul.b32.s", {w->Op("pack.b32", {count, "0"}), accum});
  return w->Op("min.b32", {EmitAcrossLanes(w, sum, "add.b32", ".b32", true), "2147483647"});
}

}  // namespace

std::string SoftmaxSumStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                            const std::string& tables, const std::string& sums) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(classes >= 1 && classes < 8192) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(logits, classes, lines);
  StageWriter w;
  LoopWriter l(&w);
  const std::string accum = w.Op("pack.b32", {l.Read(tables, "2"), l.Read(tables, "3")});
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    // One line of the buffer an iteration: its planes from first_plane on.
    const LoopWriter::Loop line = l.Open(std::min(per_buffer, lines - first), 1, {}, {});
    const LinePlanes planes_of_line(&l, &w, buffers[k], l.Scalar("mul.b16", {line.counter, Number(planes)}));
    const std::string row_max = EmitRowMax(&l, &w, planes_of_line, planes);
    const std::string sum = EmitLineSum(&l, &w, planes_of_line, classes, row_max, accum);
    const std::string low = "t" + Number(w.NewTemp());
    const std::string high = "t" + Number(w.NewTemp());
    w.Line("unpack.b16 " + low + ", " + high + " <- " + sum + ";");
    const std::string low_plane = l.Scalar("shl.b16", {l.Scalar("add.b16", {line.counter, Number(first)}), "1"});
    l.Write(sums, low_plane, low);
    l.Write(sums, l.Scalar("add.b16", {low_plane, "1"}), high);
    l.Close(line, {}, {});
  }
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  header += LineBufferLines(logits, classes, lines, &id);
  header += BufferLine(tables, "IN", id++, 0, kSoftmaxTablePlanes) + "\n";
  header += BufferLine(sums, "OUT", id++, 0, 2 * lines) + "\n";
  return header + SheetAlignment() + w.text();
}

namespace {

// What a line's scores take from its sum of exponentials (the same in every lane): the
// reciprocal's scale and the bits of the sum over 1.
struct SumScale {
  std::string scale;
  std::string over;
};

SumScale EmitSumScale(StageWriter* w, const std::string& sum) {
  // The sum brought into [2^31, 2^32) by its leading zeros (1 .. 12), less 2^31: the x of
  // 1 / (1 + x) in [0, 1).
  const std::string zeros = w->Op("clz.b32", {sum});
  const std::string x = w->Op("and.b32", {w->Op("shl.b32", {sum, zeros}), "2147483647"});
  // Half the denominator, rounded: (x + 2^31 - 1 + 1) / 2.
  const std::string half = w->Op("add.b32.s", {w->Op("shr.b32", {x, "1"}), "1073741824"});
  // Newton-Raphson with 2 integer bits: 48/17 - 32/17 half, then three steps.
  std::string r = w->Op("add.b32.s", {EmitProduct(w, half, "-1010580540"), "1515870810"});
  for (int step = 0; step < 3; ++step) {
    const std::string one_minus = w->Op("sub.b32.s", {"536870912", EmitProduct(w, half, r)});
    r = w->Op("add.b32.s", {r, EmitSaturatingShiftLeft(w, EmitProduct(w, r, one_minus), 2)});
  }
  // Bits of the sum over 1 (12 integer bits): 12 - zeros, 0 .. 11.
  return {EmitSaturatingShiftLeft(w, r, 1), w->Op("sub.b32.s", {"12", zeros})};
}

// The score of the exponential `exp` (exp_raw of its difference) in a line of sum scale `s`.
std::string EmitScore(StageWriter* w, const SumScale& s, const std::string& exp) {
  // The product rounded by 2^(23 + over): its top bits from bit 22, plus half of 2^(1 + over),
  // shifted by 1 + over; non-negative throughout.
  const std::string top = w->Op("shr.b32", {EmitProduct(w, s.scale, exp), "22"});
  const std::string rounded = w->Op("shr.b32", {w->Op("add.b32.s", {top, w->Op("shl.b32", {"1", s.over})}),
                                                w->Op("add.b32.s", {s.over, "1"})});
  return w->Op("min.b32.s", {rounded, "255"});
}

// exp_raw of the difference of logit `logit` in a line of maximum `row_max`, looked up in the table
// `exp_table` of `differences` differences (in every lane its own entry; a difference past them
// takes the last pair, 0).
std::string EmitTableExp(StageWriter* w, const std::string& row_max, const std::string& logit,
                         const std::string& exp_table, int differences) {
  const std::string difference = w->Op("sub.b16", {row_max, logit});
  const std::string entry = w->Op("shl.b16", {w->Op("min.b16", {difference, Number(differences)}), "1"});
  const std::string low = w->Op("lut.b16", {exp_table, entry});
  const std::string high = w->Op("lut.b16", {exp_table, w->Op("add.b16", {entry, "1"})});
  return w->Op("pack.b32", {low, high});
}

// The score of a class of logit `logit` in a line of maximum `row_max` and sum scale `s`
// (EmitTableExp).
std::string EmitClassScore(StageWriter* w, const SumScale& s, const std::string& row_max, const std::string& logit,
                           const std::string& exp_table, int differences) {
  return EmitScore(w, s, EmitTableExp(w, row_max, logit, exp_table, differences));
}

// A line's sum from planes 2 j and 2 j + 1 of `sums` (j the scalar `line`).
std::string ReadSum(LoopWriter* l, StageWriter* w, const std::string& sums, const std::string& line) {
  const std::string low_plane = l->Scalar("shl.b16", {line, "1"});
  return w->Op("pack.b32", {l->Read(sums, low_plane), l->Read(sums, l->Scalar("add.b16", {low_plane, "1"}))});
}

}  // namespace

std::string SoftmaxScoreStage(const std::string& stage_name, const std::string& sums, const std::string& tables,
                              const std::string& output, int lines) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  StageWriter w;
  LoopWriter l(&w);
  // One line an iteration (the lines unrolled pass the instruction memory from 8 lines on).
  const LoopWriter::Loop loop = l.Open(lines, 1, {}, {});
  const std::string exp = w.Op("pack.b32", {l.Read(tables, "0"), l.Read(tables, "1")});
  const SumScale scale = EmitSumScale(&w, ReadSum(&l, &w, sums, loop.counter));
  l.Write(output, loop.counter, EmitScore(&w, scale, exp));
  l.Close(loop, {}, {});
  w.Line("terminate.b16;");
  return "[" + stage_name + "]\n!visa\n" + BufferLine(sums, "IN", 0, 0, 2 * lines) + "\n" +
         BufferLine(tables, "IN", 1, 0, kSoftmaxTablePlanes) + "\n" + BufferLine(output, "OUT", 2, 0, lines) + "\n" + w.text();
}

namespace {

// The exponentials of the 256 differences, how many of the first can score above 0, and how many
// add to the sum (accum_raw above 0).
struct ExpTable {
  int32_t exp_raw[256];
  int differences = 0;
  int summed = 0;
};

ExpTable ScoringExponentials(const quantized_ops::SoftmaxParams& params) {
  ExpTable table;
  int32_t accum_raw[256];
  quantized_ops::SoftmaxTables(params, table.exp_raw, accum_raw);
  while (table.differences < 256 && table.exp_raw[table.differences] >= kSoftmaxLeastScoringExp) ++table.differences;
  for (int d = 0; d < 256; ++d) {
    if (accum_raw[d] != 0) table.summed = d + 1;
  }
  return table;
}

}  // namespace

int SoftmaxExpTableDifferences(const quantized_ops::SoftmaxParams& params) {
  return ScoringExponentials(params).differences;
}

int SoftmaxSumTableDifferences(const quantized_ops::SoftmaxParams& params) {
  return ScoringExponentials(params).summed;
}

std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params) {
  return SoftmaxExpTable(params, SoftmaxExpTableDifferences(params));
}

std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params, int differences) {
  CHECK(differences >= 0 && differences <= 256) << "differences " << differences;
  const ExpTable table = ScoringExponentials(params);
  const int32_t* exp_raw = table.exp_raw;
  std::vector<uint16_t> entries(2 * (differences + 1));  // the last pair 0
  for (int d = 0; d < differences; ++d) {
    const uint32_t e = static_cast<uint32_t>(exp_raw[d]);
    entries[2 * d] = static_cast<uint16_t>(e & 0xffff);
    entries[2 * d + 1] = static_cast<uint16_t>(e >> 16);
  }
  return entries;
}

std::string ClassScoresStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& sums, const std::string& exp_table, int differences,
                             const std::string& scores) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(differences >= 0 && differences <= kSoftmaxMaxTableDifferences) << "differences " << differences;
  CHECK(classes >= 1 && classes < 8192) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> in_buffers = SoftmaxLogitBuffers(logits, classes, lines);
  const std::vector<std::string> out_buffers = SoftmaxLogitBuffers(scores, classes, lines);
  StageWriter w;
  LoopWriter l(&w);
  for (size_t k = 0; k < in_buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    // One line of the buffer an iteration: its planes from first_plane on.
    const LoopWriter::Loop line = l.Open(std::min(per_buffer, lines - first), 1, {}, {});
    const std::string first_plane = l.Scalar("mul.b16", {line.counter, Number(planes)});
    const std::string row_max = EmitRowMax(&l, &w, LinePlanes(&l, &w, in_buffers[k], first_plane), planes);
    const SumScale scale =
        EmitSumScale(&w, ReadSum(&l, &w, sums, l.Scalar("add.b16", {line.counter, Number(first)})));
    // Each class's exponential looked up by its own difference, in every lane its own.
    const LoopWriter::Loop plane = l.Open(planes, 1, {}, {});
    const std::string at = l.Scalar("add.b16", {first_plane, plane.counter});
    l.Write(out_buffers[k], at,
            EmitClassScore(&w, scale, row_max, l.Read(in_buffers[k], at), exp_table, differences));
    l.Close(plane, {}, {});
    l.Close(line, {}, {});
  }
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  header += LineBufferLines(logits, classes, lines, &id);
  header += BufferLine(sums, "IN", id++, 0, 2 * lines) + "\n";
  header += BufferLine(exp_table, "LUT", id++, 0, 2 * (differences + 1)) + "\n";
  for (size_t k = 0; k < out_buffers.size(); ++k) {
    const int buffer_lines = std::min(per_buffer, lines - static_cast<int>(k) * per_buffer);
    header += BufferLine(out_buffers[k], "OUT", id++, 0, buffer_lines * planes) + "\n";
  }
  return header + SheetAlignment() + w.text();
}

int LineLogitsInputs(int classes, int block) {
  const int planes = std::min(static_cast<int>(kPlane), classes - block * static_cast<int>(kPlane));
  return (planes + kLoopedBufferPlanes - 1) / kLoopedBufferPlanes;
}

std::string LineLogitsStage(const std::string& stage_name, const std::string& logits, int classes, int block,
                            int lines, const std::string& output) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(block >= 0 && block < SoftmaxLogitPlanes(classes)) << "block " << block << " of " << classes << " classes";
  const int first_class = block * static_cast<int>(kPlane);
  const int inputs = LineLogitsInputs(classes, block);
  StageWriter w;
  LoopWriter l(&w);
  // Line j's block, carried through the loops over the input buffers: each plane's logit of line j
  // (read at the line's cell for all lanes) placed at the class's own lane.
  std::vector<std::string> placed;
  for (int j = 0; j < lines; ++j) placed.push_back(w.Op("mov.b16", {"0"}));
  std::string header = "[" + stage_name + "]\n!visa\n";
  for (int i = 0; i < inputs; ++i) {
    const int planes = std::min(kLoopedBufferPlanes, classes - first_class - i * kLoopedBufferPlanes);
    const std::string buffer = logits + Number(i);
    header += BufferLine(buffer, "IN", i, 0, planes) + "\n";
    const std::vector<std::string> inside = l.Temps(lines);
    const LoopWriter::Loop plane = l.Open(planes, 1, placed, inside);
    const std::string value = l.Read(buffer, plane.counter);
    // The class's lane: (t mod 16, 4 i + t / 16) for plane t of buffer i.
    const std::string lane_x = l.Scalar("and.b16", {plane.counter, "15"});
    const std::string lane_y = l.Scalar("add.b16", {l.Scalar("shr.b16", {plane.counter, "4"}), Number(4 * i)});
    const std::string at = w.Op(
        "sub.b16",
        {"1", w.Op("min.b16", {w.Op("add.b16", {w.Op("absd.b16", {"x", lane_x}), w.Op("absd.b16", {"y", lane_y})}),
                               "1"})});
    std::vector<std::string> next;
    for (int j = 0; j < lines; ++j) {
      const std::string logit = l.Lane(value, Number(j % kLanes), Number(j / kLanes));
      next.push_back(w.Op("add.b16", {inside[j], w.Op("mul.b16", {at, logit})}));
    }
    placed = l.Temps(lines);
    l.Close(plane, next, placed);
  }
  for (int j = 0; j < lines; ++j) l.Write(output, Number(j), placed[j]);
  w.Line("terminate.b16;");
  header += BufferLine(output, "OUT", inputs, 0, lines) + "\n";
  return header + SheetAlignment() + w.text();
}

std::vector<std::string> TopClassesRankBuffers(const std::string& stage_name, int lines) {
  std::vector<std::string> names;
  for (int k = 0; k * kTopClassesLinesPerRankBuffer < lines; ++k) names.push_back("__" + stage_name + "_ranks" + Number(k));
  return names;
}

namespace {

// The selection's key of class `cls` (a vector) of score `score`: score x 8192 + 8191 - class, 0
// for a class of `classes` or more.
std::string EmitClassKey(StageWriter* w, const std::string& score, const std::string& cls, int classes) {
  // All ones for a class of the step, 0 past the last.
  const std::string valid = w->Op("shr.b16.s", {w->Op("sub.b16", {cls, Number(classes)}), "15"});
  const std::string key_low = w->Op(
      "and.b16",
      {w->Op("or.b16", {w->Op("shl.b16", {w->Op("and.b16", {score, "7"}), "13"}), w->Op("sub.b16", {"8191", cls})}),
       valid});
  const std::string key_high = w->Op("and.b16", {w->Op("shr.b16", {score, "3"}), valid});
  return w->Op("pack.b32", {key_low, key_high});
}

// The lane's row within its sheet: y is the traversal's row, and a traversal over several sheets
// (a replica's steps one a sheet) starts each on a multiple of 16.
std::string EmitSheetRow(StageWriter* w) { return w->Op("and.b16", {"y", Number(kLanes - 1)}); }

// The classes of plane `p` (a scalar) of a line: 256 p + 16 y + x, y the row within the sheet.
std::string EmitPlaneClasses(LoopWriter* l, StageWriter* w, const std::string& p) {
  return w->Op("add.b16",
               {w->Op("add.b16", {w->Op("shl.b16", {EmitSheetRow(w), "4"}), "x"}), l->Scalar("shl.b16", {p, "8"})});
}

// One round of a line's selection: the largest of the keys below `last` (32 bits, every lane the
// same) that `key_of_plane` gives for each of the line's planes (a scalar), in every lane.
template <typename KeyOfPlane>
std::string EmitRound(LoopWriter* l, StageWriter* w, int planes, KeyOfPlane key_of_plane, const std::string& last) {
  const std::vector<std::string> lane_best = l->Temps(1);
  const LoopWriter::Loop plane = l->Open(planes, 1, {w->Op("mov.b32.s", {"0"})}, lane_best);
  const std::string key = key_of_plane(plane.counter);
  const std::string below = w->Op("shr.b32.s", {w->Op("sub.b32.s", {key, last}), "31"});
  const std::vector<std::string> after_plane = l->Temps(1);
  l->Close(plane, {w->Op("max.b32.s", {lane_best[0], w->Op("and.b32", {key, below})})}, after_plane);
  return EmitAcrossLanes(w, after_plane[0], "max.b32.s", ".b32", false);
}

// The class and the score of the key `top` of round `round` (a scalar) placed at the round's values
// 2 i and 2 i + 1 of the line's 32: row `first_row` + i / 8 (a scalar or a number), columns
// 2 (i mod 8) and the next; 0 elsewhere. Key 0 (no class) gives kNoClass (all ones) and score 0.
std::string EmitPlacedRank(LoopWriter* l, StageWriter* w, const std::string& top, const std::string& round,
                           const std::string& first_row) {
  const std::string top_low = "t" + Number(w->NewTemp());
  const std::string top_high = "t" + Number(w->NewTemp());
  w->Line("unpack.b16 " + top_low + ", " + top_high + " <- " + top + ";");
  const std::string none = w->Op("sub.b16", {"1", w->Op("min.b16", {w->Op("or.b16", {top_low, top_high}), "1"})});
  const std::string top_class =
      w->Op("or.b16", {w->Op("sub.b16", {"8191", w->Op("and.b16", {top_low, "8191"})}), w->Op("sub.b16", {"0", none})});
  const std::string top_score = w->Op("or.b16", {w->Op("shr.b16", {top_low, "13"}), w->Op("shl.b16", {top_high, "3"})});
  const std::string column = l->Scalar("shl.b16", {l->Scalar("and.b16", {round, "7"}), "1"});
  const std::string at_row = w->Op("absd.b16", {EmitSheetRow(w), l->Scalar("add.b16", {l->Scalar("shr.b16", {round, "3"}), first_row})});
  auto at = [&](const std::string& lane_x) {
    return w->Op("sub.b16", {"1", w->Op("min.b16", {w->Op("add.b16", {w->Op("absd.b16", {"x", lane_x}), at_row}), "1"})});
  };
  return w->Op("add.b16", {w->Op("mul.b16", {at(column), top_class}),
                           w->Op("mul.b16", {at(l->Scalar("add.b16", {column, "1"})), top_score})});
}

}  // namespace

std::string TopClassesStage(const std::string& stage_name, const std::string& scores, int classes, int lines,
                            const std::string& output) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  // The lowest key of a class, 8191 - class for a score of 0, must stay above the 0 of no class.
  CHECK(classes >= 1 && classes < 8191) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(scores, classes, lines);
  const std::vector<std::string> ranks = TopClassesRankBuffers(stage_name, lines);
  StageWriter w;
  LoopWriter l(&w);
  // The lines one after the other, each line's planes at run time. The rounds' loop carries the last
  // key alone (written when the compiler took no loop in a loop that carries more), so each round writes
  // its two values to a plane of their own, rank i of line j to plane 16 (j mod 4) + i of rank
  // buffer j / 4, 0 elsewhere; the second stage adds the planes up.
  for (int j = 0; j < lines; ++j) {
    const std::string& buffer = buffers[j / per_buffer];
    const int first_plane = (j % per_buffer) * planes;
    // Round i: the key of rank i, below the key of rank i - 1 (the first below 2^21, above every key).
    const std::vector<std::string> last = l.Temps(1);
    const LoopWriter::Loop round = l.Open(kTopClasses, 1, {w.Op("mov.b32.s", {"2097152"})}, last);
    const std::string top = EmitRound(
        &l, &w, planes,
        [&](const std::string& p) {
          const std::string score = l.Read(buffer, l.Scalar("add.b16", {p, Number(first_plane)}));
          return EmitClassKey(&w, score, EmitPlaneClasses(&l, &w, p), classes);
        },
        last[0]);
    const int first_rank = kTopClasses * (j % kTopClassesLinesPerRankBuffer);
    l.Write(ranks[j / kTopClassesLinesPerRankBuffer], l.Scalar("add.b16", {round.counter, Number(first_rank)}),
            EmitPlacedRank(&l, &w, top, round.counter, Number(2 * j)));
    l.Close(round, {top}, l.Temps(1));
  }
  w.Line("terminate.b16;");
  std::string text = "[" + stage_name + "_rounds]\n!visa\n";
  int id = 0;
  text += LineBufferLines(scores, classes, lines, &id);
  auto rank_planes = [&](size_t k) {
    return kTopClasses * std::min(kTopClassesLinesPerRankBuffer, lines - static_cast<int>(k) * kTopClassesLinesPerRankBuffer);
  };
  for (size_t k = 0; k < ranks.size(); ++k) text += BufferLine(ranks[k], "OUT", id++, 0, rank_planes(k)) + "\n";
  text += SheetAlignment() + w.text();

  // The sum of the rank planes.
  StageWriter sw;
  LoopWriter sl(&sw);
  std::string values = sw.Op("mov.b16", {"0"});
  for (size_t k = 0; k < ranks.size(); ++k) {
    const std::vector<std::string> inside = sl.Temps(1);
    const LoopWriter::Loop loop = sl.Open(rank_planes(k), 1, {values}, inside);
    const std::vector<std::string> after = sl.Temps(1);
    sl.Close(loop, {sw.Op("add.b16", {inside[0], sl.Read(ranks[k], loop.counter)})}, after);
    values = after[0];
  }
  sl.Write(output, "0", values);
  sw.Line("terminate.b16;");
  text += "[" + stage_name + "]\n!visa\n";
  id = 0;
  for (size_t k = 0; k < ranks.size(); ++k) text += BufferLine(ranks[k], "IN", id++, 0, rank_planes(k)) + "\n";
  text += BufferLine(output, "OUT", id++, 0, 1) + "\n";
  return text + sw.text();
}

namespace {

// One line's softmax and selection within a program: from the line's logits (`line`, each read in
// its own lane only), the plane `rows` with line `line_index`'s (a scalar) 32 values added at rows
// 2 j and 2 j + 1 (StepSummaryStage): the new plane. The scores go to lane memory, plane p at entry
// `scores_first` + p (a scalar or a number) of `scores`; over the logits' own entries when the line
// is in lane memory there (each plane's score is stored after its logit is read). With a
// `scores_shift` (a scalar, 0 or 8), the scores are the byte of their entries that shift takes
// down, the other byte kept (entries that hold two lines' bytes).
std::string EmitLineSummary(LoopWriter* l, StageWriter* w, const LinePlanes& line, int classes,
                            const std::string& exp_table, int differences, const std::string& line_index,
                            const std::string& rows, const std::string& scores = kStepSummaryScores,
                            const std::string& scores_first = "0", const std::string& scores_shift = "") {
  const int planes = SoftmaxLogitPlanes(classes);
  const std::string row_max = EmitRowMax(l, w, line, planes);
  // The sum: each class's accum_raw, exp_raw of its own difference rounded by 2^12 (gemmlowp's
  // rescale to 12 integer bits), the table holding every difference whose accum_raw is above 0;
  // summed over the line's planes in each lane (the positions past the last class left out), then
  // across the lanes in unsigned 32 bits, and cut at 2^31 - 1.
  const std::vector<std::string> lane_sum = l->Temps(1);
  const LoopWriter::Loop summed = l->Open(planes, 1, {w->Op("mov.b32.s", {"0"})}, lane_sum);
  const std::string exp = EmitTableExp(w, row_max, line.Plane(summed.counter), exp_table, differences);
  const std::string term = w->Op("shr.b32", {w->Op("add.b32", {exp, "2048"}), "12"});
  const std::string classes_of_plane = EmitPlaneClasses(l, w, summed.counter);
  const std::string valid = w->Op("shr.b16.s", {w->Op("sub.b16", {classes_of_plane, Number(classes)}), "15"});
  const std::vector<std::string> after_sum = l->Temps(1);
  l->Close(summed, {w->Op("add.b32", {lane_sum[0], w->Op("and.b32", {term, w->Op("pack.b32", {valid, valid})})})},
           after_sum);
  const std::string sum = w->Op("min.b32", {EmitAcrossLanes(w, after_sum[0], "add.b32", ".b32", true), "2147483647"});
  const SumScale scale = EmitSumScale(w, sum);
  // The line's scores in lane memory, entry p for plane p.
  const LoopWriter::Loop plane = l->Open(planes, 1, {}, {});
  std::string score = EmitClassScore(w, scale, row_max, line.Plane(plane.counter), exp_table, differences);
  const std::string score_entry =
      scores_first == "0" ? plane.counter : l->Scalar("add.b16", {scores_first, plane.counter});
  if (!scores_shift.empty()) {
    // The score (0 .. 255) into its byte, the entry's other byte as it was.
    const std::string kept =
        w->Op("and.b16", {l->Load(scores, score_entry), l->Scalar("shr.b16", {"65280", scores_shift})});
    score = w->Op("or.b16", {kept, w->Op("shl.b16", {score, scores_shift})});
  }
  l->Store(scores, score_entry, score);
  l->Close(plane, {}, {});
  // Round i: the key of rank i, below the key of rank i - 1 (the first below 2^21, above every key).
  const std::vector<std::string> round_values = l->Temps(2);
  const LoopWriter::Loop round = l->Open(kTopClasses, 1, {w->Op("mov.b32.s", {"2097152"}), rows}, round_values);
  const std::string top = EmitRound(
      l, w, planes,
      [&](const std::string& p) {
        const std::string at = scores_first == "0" ? p : l->Scalar("add.b16", {scores_first, p});
        const std::string plane_classes = EmitPlaneClasses(l, w, p);
        const std::string entry = l->Load(scores, at);
        return EmitClassKey(w, scores_shift.empty() ? entry : LaneByte(w, entry, scores_shift), plane_classes,
                            classes);
      },
      round_values[0]);
  const std::string placed = EmitPlacedRank(l, w, top, round.counter, l->Scalar("shl.b16", {line_index, "1"}));
  const std::vector<std::string> after_rounds = l->Temps(2);
  l->Close(round, {top, w->Op("add.b16", {round_values[1], placed})}, after_rounds);
  return after_rounds[1];
}

}  // namespace

std::string StepSummaryStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& exp_table, int differences, const std::string& output, int steps,
                             int lines_per_buffer) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(steps >= 1) << "steps " << steps;
  CHECK(differences >= 0 && differences <= 256) << "differences " << differences;
  // The lowest key of a class, 8191 - class for a score of 0, must stay above the 0 of no class.
  CHECK(classes >= 1 && classes < 8191) << "classes " << classes;
  StageWriter w;
  LoopWriter l(&w);
  const LoopWriter::Loop step = l.Open(steps, 1, {}, {});
  // One line an iteration, its buffer and planes chosen at run time; the loop carries the step's
  // output plane, to which each line's rounds add their values.
  const std::vector<std::string> rows = l.Temps(1);
  const LoopWriter::Loop line = l.Open(lines, 1, {w.Op("mov.b16", {"0"})}, rows);
  const LinePlanes in_buffers(&l, &w, logits, classes, steps * lines,
                              l.Scalar("add.b16", {l.Scalar("mul.b16", {step.counter, Number(lines)}), line.counter}),
                              lines_per_buffer);
  // A line whose buffer is chosen at run time reads every buffer at each of its planes; its loops
  // read the planes three times, so they take them from lane memory, where they are gathered once.
  const bool gathered = SoftmaxLogitBuffers(logits, classes, steps * lines, lines_per_buffer).size() > 1;
  if (gathered) {
    const LoopWriter::Loop plane = l.Open(SoftmaxLogitPlanes(classes), 1, {}, {});
    l.Store(kStepSummaryLine, plane.counter, in_buffers.Plane(plane.counter));
    l.Close(plane, {}, {});
  }
  const std::string summed_rows = EmitLineSummary(
      &l, &w, gathered ? LinePlanes::InLaneMemory(&l, &w, kStepSummaryLine, "0") : in_buffers, classes, exp_table,
      differences, line.counter, rows[0]);
  const std::vector<std::string> after_lines = l.Temps(1);
  l.Close(line, {summed_rows}, after_lines);
  l.Write(output, step.counter, after_lines[0]);
  l.Close(step, {}, {});
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  header += LineBufferLines(logits, classes, steps * lines, &id, lines_per_buffer);
  header += BufferLine(exp_table, "LUT", id++, 0, 2 * (differences + 1)) + "\n";
  header += BufferLine(output, "OUT", id++, 0, steps) + "\n";
  return header + SheetAlignment() + w.text();
}

std::string StepLogitsStage(const std::string& stage_name, const std::string& source, int classes, int lines,
                            int steps, const std::string& output) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(steps >= 1) << "steps " << steps;
  CHECK(classes >= 1 && classes < 8191) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = ReplicaLinesPerLogitBuffer(classes);
  const int total = steps * lines;
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(output, classes, total, per_buffer);
  StageWriter w;
  LoopWriter l(&w);
  // A buffer's lines in a loop, its planes in a loop within; line n's source line n mod 8, at run
  // time.
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    const int count = std::min(per_buffer, total - first);
    const LoopWriter::Loop line = l.Open(count, 1, {}, {});
    const std::string n = l.Scalar("add.b16", {line.counter, Number(first)});
    const LinePlanes from(&l, &w, source, classes, kSoftmaxLines,
                          l.Scalar("and.b16", {n, Number(kSoftmaxLines - 1)}));
    const std::string factor = l.Scalar("add.b16", {l.Scalar("shl.b16", {n, "1"}), "1"});
    const std::string offset = l.Scalar("mul.b16", {n, "37"});
    const std::string base = l.Scalar("mul.b16", {line.counter, Number(planes)});
    const LoopWriter::Loop plane = l.Open(planes, 1, {}, {});
    const std::string mixed =
        w.Op("and.b16", {w.Op("add.b16", {w.Op("mul.b16", {from.Plane(plane.counter), factor}), offset}), "255"});
    const std::string valid =
        w.Op("shr.b16.s", {w.Op("sub.b16", {EmitPlaneClasses(&l, &w, plane.counter), Number(classes)}), "15"});
    l.Write(buffers[k], l.Scalar("add.b16", {base, plane.counter}), w.Op("and.b16", {mixed, valid}));
    l.Close(plane, {}, {});
    l.Close(line, {}, {});
  }
  w.Line("terminate.b16;");
  std::string text = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  text += LineBufferLines(source, classes, kSoftmaxLines, &id);
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int count = std::min(per_buffer, total - static_cast<int>(k) * per_buffer);
    text += BufferLine(buffers[k], "OUT", id++, 0, count * planes) + "\n";
  }
  return text + SheetAlignment() + w.text();
}

uint8_t StepLogit(uint8_t source_logit, int line) {
  return static_cast<uint8_t>((source_logit * (2 * line + 1) + 37 * line) & 255);
}

int32_t StagedRescale(int32_t acc, int32_t multiplier, int shift, int left_shift) {
  if (left_shift > 0) {
    acc = acc > (INT32_MAX >> left_shift)   ? INT32_MAX
          : acc < (INT32_MIN >> left_shift) ? INT32_MIN
                                            : static_cast<int32_t>(static_cast<uint32_t>(acc) << left_shift);
  }
  const Halves a = Split(acc);
  const Halves m = Split(multiplier);
  const int32_t q0 = Mul(a.low, m.low) >> 16;
  const int32_t b = Mul(a.low, m.high);
  const int32_t c = Add(Add(Add(Mul(a.high, m.low), b & 32767), q0), 16384);
  int32_t x = Add(Add(Mul(a.high, static_cast<int32_t>(2 * static_cast<int64_t>(m.high))), b >> 15), c >> 15);
  if (shift == 0) return x;
  const int32_t mask = static_cast<int32_t>((int64_t{1} << shift) - 1);
  const int32_t threshold = (mask >> 1) - (x >> 31);
  const int32_t over = threshold - (x & mask);
  return (x >> shift) - (over >> 31);
}

namespace {

// The LSTM cell's fixed-point arithmetic on int16 values (gemmlowp's scalar int16 forms), written
// once over a set of operations `O` so that the stage's instructions (StageGateOps) and the host's
// model of them (HostGateOps) are the same sequence. Every value is an int16; sums and differences
// wrap modulo 2^16, comparisons are signed.
//
// O::V is a value; O provides C (a constant), Add, Sub, And, Shl, Shr (arithmetic), ShrU
// (logical), Min, Max, Select (a comparison of two values choosing between two values), MulHigh
// (gemmlowp's SaturatingRoundingDoublingHighMul without its saturation, whose one case, both
// factors -2^15, none of the products below meets: one factor of each is a constant, a logistic, an
// exp or a Newton step (all positive) or a value of the exp's interval, within -2^12 .. 2^12) and
// SatAdd (int16 saturating sum). The host's tests run every int16 input through both functions.
enum class Compare { kLess, kEqual, kNotEqual };

// gemmlowp's int16 constants are its int32 constants divided by 2^16, rounding halves away from 0.
int32_t Int16Constant(int32_t value) {
  const int32_t mask = 0xffff;
  const int32_t threshold = (mask >> 1) + (value < 0 ? 1 : 0);
  return (value >> 16) + ((value & mask) > threshold ? 1 : 0);
}

// RoundingDivideByPOT(x, s): (x >> s) - ((((2^s - 1) >> 1) - (x >> 15) - (x & (2^s - 1))) >> 15),
// every intermediate within int16.
template <typename O>
typename O::V RoundingDivide(O* o, typename O::V x, int s) {
  const int mask = (1 << s) - 1;
  const auto threshold = o->Sub(o->C(mask >> 1), o->Shr(x, 15));
  const auto over = o->Sub(threshold, o->And(x, o->C(mask)));
  return o->Sub(o->Shr(x, s), o->Shr(over, 15));
}

// SaturatingRoundingMultiplyByPOT<e> for e > 0: x clamped to the values whose product fits, shifted,
// and 32767 for the values above (the clamp's upper end shifted is 2^15 - 2^e, not 32767).
template <typename O>
typename O::V SaturatingShiftLeft(O* o, typename O::V x, int e) {
  const int high = (1 << (15 - e)) - 1;
  const auto clamped = o->Min(o->Max(x, o->C(-high - 1)), o->C(high));
  return o->Select(Compare::kLess, o->C(high), x, o->C(32767), o->Shl(clamped, e));
}

// exp_on_interval_between_negative_one_quarter_and_0_excl.
template <typename O>
typename O::V ExpOnQuarter(O* o, typename O::V a) {
  const auto constant_term = o->C(Int16Constant(1895147668));
  const auto one_third = o->C(Int16Constant(715827883));
  const auto x = o->Add(a, o->C(1 << 12));
  const auto x2 = o->MulHigh(x, x);
  const auto x3 = o->MulHigh(x2, x);
  const auto x4 = o->MulHigh(x2, x2);
  const auto x4_over_4 = RoundingDivide(o, x4, 2);
  const auto poly = RoundingDivide(o, o->Add(o->MulHigh(o->Add(x4_over_4, x3), one_third), x2), 1);
  return o->SatAdd(constant_term, o->MulHigh(constant_term, o->Add(x, poly)));
}

// The integer bits of an exp's argument (3 or 4): the same for every value (`fixed`), or chosen
// per value (`fixed` 0, `four` 1 where 4 and 0 where 3).
template <typename O>
struct ExpBits {
  int fixed = 0;
  typename O::V four{};
  // The constant `three` where the argument has 3 integer bits, `four_value` where 4.
  typename O::V Pick(O* o, int three, int four_value) const {
    if (fixed != 0) return o->C(fixed == 3 ? three : four_value);
    return o->Select(Compare::kNotEqual, four, o->C(0), o->C(four_value), o->C(three));
  }
  int most() const { return fixed != 0 ? fixed : 4; }
};

// exp_on_negative_values of `a` (a <= 0, or -2^15) with `bits` integer bits.
template <typename O>
typename O::V ExpOnNegative(O* o, typename O::V a, const ExpBits<O>& bits) {
  auto fractional = [](int integer_bits) { return 15 - integer_bits; };
  auto quarter = [&](int integer_bits) { return 1 << (fractional(integer_bits) - 2); };
  const auto a_mod_quarter_minus_quarter =
      o->Sub(o->And(a, bits.Pick(o, quarter(3) - 1, quarter(4) - 1)), bits.Pick(o, quarter(3), quarter(4)));
  // Rescale<0> of a value in -quarter .. -1: exact, nothing saturates.
  const auto shifted = o->Shl(a_mod_quarter_minus_quarter, bits.fixed != 0 ? bits.fixed : 3);
  auto result = ExpOnQuarter(o, bits.fixed != 0 ? shifted
                                                : o->Select(Compare::kNotEqual, bits.four, o->C(0),
                                                            o->Shl(shifted, 1), shifted));
  const auto remainder = o->Sub(a_mod_quarter_minus_quarter, a);
  static constexpr int32_t kMultipliers[] = {1672461947, 1302514674, 790015084, 290630308,
                                             39332535,   720401,     242};
  // (an exponent past an argument's integer bits takes no bit of it)
  auto bit_of = [&](int integer_bits, int exponent) {
    return exponent < integer_bits ? 1 << (fractional(integer_bits) + exponent) : 0;
  };
  for (int exponent = -2; exponent < bits.most() && exponent <= 4; ++exponent) {
    const auto bit = o->And(remainder, bits.Pick(o, bit_of(3, exponent), bit_of(4, exponent)));
    const auto multiplied = o->MulHigh(result, o->C(Int16Constant(kMultipliers[exponent + 2])));
    result = o->Select(Compare::kNotEqual, bit, o->C(0), multiplied, result);
  }
  return o->Select(Compare::kEqual, a, o->C(0), o->C(32767), result);
}

// The Newton-Raphson reciprocal of one_over_one_plus_x_for_x_in_0_1 and
// one_minus_x_over_one_plus_x_for_x_in_0_1 for `a` in 0 .. 32767 (an exp): 1 / (1 + a) with 2
// integer bits. Their half denominator RoundingHalfSum(a, 32767) is (a + 32768) >> 1 for such a:
// the unsigned shift of a - 32768's bits.
template <typename O>
typename O::V ReciprocalOfOnePlus(O* o, typename O::V a) {
  const auto half_denominator = o->ShrU(o->Sub(a, o->C(32768)), 1);
  auto x = o->Add(o->C(Int16Constant(1515870810)), o->MulHigh(half_denominator, o->C(Int16Constant(-1010580540))));
  for (int i = 0; i < 3; ++i) {
    const auto one_minus = o->Sub(o->C(1 << 13), o->MulHigh(half_denominator, x));
    x = o->Add(x, SaturatingShiftLeft(o, o->MulHigh(x, one_minus), 2));
  }
  return x;
}

// The reciprocal both functions take of -|a| (`bits` 3: e^-|a|; 4: the same bits read with 4
// integer bits, e^-2|a|): for a <= 0, -(-a) wraps back to a (also for -2^15).
template <typename O>
typename O::V ReciprocalOfExp(O* o, typename O::V a, const ExpBits<O>& bits) {
  const auto negative = o->Select(Compare::kLess, o->C(0), a, o->Sub(o->C(0), a), a);
  return ReciprocalOfOnePlus(o, ExpOnNegative(o, negative, bits));
}
template <typename O>
typename O::V LogisticOf(O* o, typename O::V a, typename O::V reciprocal) {
  const auto positive_result = SaturatingShiftLeft(o, reciprocal, 1);
  const auto result = o->Select(Compare::kLess, o->C(0), a, positive_result, o->Sub(o->C(32767), positive_result));
  return o->Select(Compare::kEqual, a, o->C(0), o->C(1 << 14), result);
}
template <typename O>
typename O::V TanhOf(O* o, typename O::V a, typename O::V reciprocal) {
  const auto t = SaturatingShiftLeft(o, o->Sub(reciprocal, o->C(1 << 13)), 2);
  const auto result = o->Select(Compare::kLess, a, o->C(0), o->Sub(o->C(0), t), t);
  return o->Select(Compare::kEqual, a, o->C(0), o->C(0), result);
}

// gemmlowp's logistic of an int16 with 3 integer bits, 0 integer bits out.
template <typename O>
typename O::V Logistic(O* o, typename O::V a) {
  return LogisticOf(o, a, ReciprocalOfExp(o, a, ExpBits<O>{3}));
}

// gemmlowp's tanh of an int16 with 3 integer bits, 0 integer bits out.
template <typename O>
typename O::V Tanh(O* o, typename O::V a) {
  return TanhOf(o, a, ReciprocalOfExp(o, a, ExpBits<O>{4}));
}

// The tanh of `a` where `is_tanh` is 1, its logistic where it is 0: one exp and one reciprocal
// serve both, so that a program computes two functions of different values (in different lanes)
// with the code of one.
template <typename O>
typename O::V TanhOrLogistic(O* o, typename O::V a, typename O::V is_tanh) {
  const auto reciprocal = ReciprocalOfExp(o, a, ExpBits<O>{0, is_tanh});
  return o->Select(Compare::kNotEqual, is_tanh, o->C(0), TanhOf(o, a, reciprocal), LogisticOf(o, a, reciprocal));
}

// The new state (4 integer bits) and the new activation's byte of one unit, from the logistics of
// its input, forget and output gates and the tanh of its modulation.
template <typename O>
std::pair<typename O::V, typename O::V> GateArithmeticOf(O* o, typename O::V input_logistic,
                                                         typename O::V modulation_tanh, typename O::V forget_logistic,
                                                         typename O::V output_logistic, typename O::V prev_state) {
  const auto input_times_modulation = o->MulHigh(input_logistic, modulation_tanh);
  const auto prev_times_forget = o->MulHigh(forget_logistic, prev_state);
  const auto state = o->SatAdd(RoundingDivide(o, input_times_modulation, 4), prev_times_forget);
  const auto activation = o->MulHigh(output_logistic, Tanh(o, SaturatingShiftLeft(o, state, 1)));
  const auto rescaled = o->Min(o->Max(RoundingDivide(o, activation, 8), o->C(-128)), o->C(127));
  return {state, o->Add(rescaled, o->C(128))};
}

// The same from the logistics of its input and forget gates.
template <typename O>
std::pair<typename O::V, typename O::V> GateArithmeticFrom(O* o, typename O::V input_logistic,
                                                           typename O::V modulation, typename O::V forget_logistic,
                                                           typename O::V output_gate, typename O::V prev_state) {
  return GateArithmeticOf(o, input_logistic, Tanh(o, modulation), forget_logistic, Logistic(o, output_gate),
                          prev_state);
}

// The same from the four gates.
template <typename O>
std::pair<typename O::V, typename O::V> GateArithmetic(O* o, typename O::V input_gate, typename O::V modulation,
                                                       typename O::V forget_gate, typename O::V output_gate,
                                                       typename O::V prev_state) {
  return GateArithmeticFrom(o, Logistic(o, input_gate), modulation, Logistic(o, forget_gate), output_gate, prev_state);
}

// The host's model: int16 values in int32.
struct HostGateOps {
  using V = int32_t;
  static V Wrap(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xffff)); }
  V C(int32_t v) { return Wrap(v); }
  V Add(V a, V b) { return Wrap(a + b); }
  V Sub(V a, V b) { return Wrap(a - b); }
  V And(V a, V b) { return Wrap(a & b); }
  V Shl(V a, int n) { return Wrap(static_cast<int32_t>(static_cast<uint32_t>(a) << n)); }
  V Shr(V a, int n) { return a >> n; }
  V ShrU(V a, int n) { return Wrap((a & 0xffff) >> n); }
  V Min(V a, V b) { return std::min(a, b); }
  V Max(V a, V b) { return std::max(a, b); }
  V Select(Compare compare, V x, V y, V a, V b) {
    const bool holds = compare == Compare::kLess ? x < y : compare == Compare::kEqual ? x == y : x != y;
    return holds ? a : b;
  }
  V MulHigh(V a, V b) { return Wrap((a * b + (1 << 14)) >> 15); }
  V SatAdd(V a, V b) { return std::min(32767, std::max(-32768, a + b)); }
};

// The stage's instructions: 16-bit signed operations, the products and saturating sums in 32 bits
// (a 16 x 16 -> 32 product is one wide multiply); a 16-bit instruction reading a 32-bit value takes
// its low half. A 32-bit instruction extends a 16-bit value by the signedness of the instruction
// that wrote it, not by its own: every value a product reads is written by a signed instruction.
struct StageGateOps {
  using V = std::string;
  StageWriter* w;
  // A value read from a buffer, made signed (a read is unsigned).
  V Signed(const V& read) { return w->Op("mov.b16.s", {read}); }
  V C(int32_t v) { return Number(HostGateOps::Wrap(v)); }
  V Add(const V& a, const V& b) { return w->Op("add.b16.s", {a, b}); }
  V Sub(const V& a, const V& b) { return w->Op("sub.b16.s", {a, b}); }
  V And(const V& a, const V& b) { return w->Op("and.b16.s", {a, b}); }
  V Shl(const V& a, int n) { return w->Op("shl.b16.s", {a, Number(n)}); }
  V Shr(const V& a, int n) { return w->Op("shr.b16.s", {a, Number(n)}); }
  V ShrU(const V& a, int n) { return w->Op("shr.b16", {a, Number(n)}); }
  V Min(const V& a, const V& b) { return w->Op("min.b16.s", {a, b}); }
  V Max(const V& a, const V& b) { return w->Op("max.b16.s", {a, b}); }
  V Select(Compare compare, const V& x, const V& y, const V& a, const V& b) {
    const char* op = compare == Compare::kLess ? "slt.b16.s" : compare == Compare::kEqual ? "seq.b16.s" : "sne.b16.s";
    return w->Op("sel.b16.s", {w->PredicateOp(op, {x, y}), a, b});
  }
  V MulHigh(const V& a, const V& b) {
    const V product = w->Op("add.b32.s", {w->Op("mul.b32.s", {a, b}), "16384"});
    return w->Op("mov.b16.s", {w->Op("shr.b32.s", {product, "15"})});
  }
  V SatAdd(const V& a, const V& b) {
    return w->Op("mov.b16.s", {w->Op("min.b32.s", {w->Op("max.b32.s", {w->Op("add.b32.s", {a, b}), "-32768"}), "32767"})});
  }
};

}  // namespace

int16_t StagedLogistic(int16_t x) {
  HostGateOps o;
  return static_cast<int16_t>(Logistic(&o, int32_t{x}));
}

int16_t StagedTanh(int16_t x) {
  HostGateOps o;
  return static_cast<int16_t>(Tanh(&o, int32_t{x}));
}

int16_t StagedTanhOrLogistic(int16_t x, bool tanh) {
  HostGateOps o;
  return static_cast<int16_t>(TanhOrLogistic(&o, int32_t{x}, tanh ? 1 : 0));
}

StagedCellOutput StagedGateArithmetic(int16_t input_gate, int16_t modulation, int16_t forget_gate,
                                      int16_t output_gate, int16_t prev_state) {
  HostGateOps o;
  const auto [state, activation] = GateArithmetic(&o, input_gate, modulation, forget_gate, output_gate, prev_state);
  return {static_cast<int16_t>(state), static_cast<uint8_t>(activation)};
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
  layer.weights.assign(static_cast<size_t>(count) * layer.input_depth, static_cast<uint8_t>(quantization.weights_zero_point));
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
  int blocks1 = 0;      // blocks of each unit's weights in layer 1 and 2 (the concatenation's)
  int blocks2 = 0;
  int input_blocks = 0;  // of layer 1's step input (whole DRAM planes)
  int unit_planes1 = 0;  // weight planes of one unit
  int unit_planes2 = 0;
  int entries1 = 0;  // blocks of each layer's units
  int entries2 = 0;
  int input_planes = 0;   // DRAM planes of one step's input and output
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
          uint16_t& at = unit[(i / kLstmPlaneBlocks) * kPlane + (kLoopedGroup * (i % kLstmPlaneBlocks) + g) * kLanes + c];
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
std::string FlagMask(LoopWriter* l, const std::string& flag) { return l->Scalar("sub.b16", {"0", flag}); }

// The first plane of layer 2's weights in the one weights tensor of both layers (layer 1's from 0).
int LstmSecondLayerPlane(const LstmLoopLayout& k) { return k.pairs1 * k.unit_planes1; }
int LstmWeightPlanes(const LstmLoopLayout& k) { return LstmSecondLayerPlane(k) + k.pairs2 * k.unit_planes2; }
// The weights tensor with the biases' planes (LstmLoopBiasPlanes) after the weights'.
int LstmTensorPlanes(const LstmLoopLayout& k) { return LstmWeightPlanes(k) + k.entries1 + k.entries2; }

// The loop over the 16 units of a block, unit = 16 `block` + r of layer 1 where the scalar
// register `in_first` is 1, of layer 2 where it is 0 (`block` then counts from layer 2's first):
// each unit's four gate sums (from its biases, the step input's blocks from DRAM for layer 1, the
// lane blocks of its layer), rescaled to int16, gathered into `gates` (four vectors carried
// through the loop: after 16 iterations row r holds unit r's gate). One body serves both layers,
// its constants picked at run time, so that the program holds one copy of it.
std::vector<std::string> EmitLstmUnits(StageWriter* w, LoopWriter* l, const LstmLoopLayer& first,
                                       const LstmLoopLayer& second, const LstmLoopLayout& k,
                                       const std::string& in_first, const std::string& block,
                                       const std::string& step, const std::string& input,
                                       const std::string& weights, const std::vector<std::string>& gates) {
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
  const std::string unit_plane = PickScalar(l, first_mask, ScalarTimes(l, pair, k.unit_planes1),
                                            l->Scalar("add.b16", {ScalarTimes(l, pair, k.unit_planes2),
                                                                  Number(LstmSecondLayerPlane(k))}));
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
    const std::string half = w->Op(
        "sel.b16", {l->ScalarPredicate("slt.b16", {"1", quarter}), w->Op("shift.b16", {sheet, Number(kLanes / 2), "0"}), sheet});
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
    const std::string gate = EmitRescale(w, rescale[0], sums[g], {multiplier_low, multiplier_high, multiplier_high_twice});
    const std::string last = w->Op("shift.b16", {gate, "0", Number(1 - kLanes)});
    const std::string at_last = w->PredicateOp("seq.b16", {sheet_row, Number(kLanes - 1)});
    next.push_back(w->Op("sel.b16.s", {at_last, last, w->Op("shift.b16", {inside[g], "0", "1"})}));
  }
  const std::vector<std::string> after = l->Temps(4);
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

int LstmLoopPlanes(int depth) { return (depth + kLoopedPlaneInputs - 1) / kLoopedPlaneInputs; }

std::vector<uint16_t> LstmLoopPack(const uint8_t* bytes, int lines, int depth) {
  CHECK(lines >= 0 && lines <= kLstmLoopLines) << lines;
  std::vector<uint16_t> planes(static_cast<size_t>(LstmLoopPlanes(depth)) * kPlane, 0);
  for (int j = 0; j < lines; ++j) {
    for (int c = 0; c < depth; ++c) {
      const int within = c % kLoopedPlaneInputs;
      const int block = within / kLanes;
      const size_t at = (c / kLoopedPlaneInputs) * kPlane + (within % kLanes) * kLanes + j + kLstmLoopLines * (block / 2);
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
    if (layer.weights.size() != static_cast<size_t>(4 * layer.units) * (layer.input_depth + layer.units) ||
        layer.bias.size() != static_cast<size_t>(4 * layer.units)) {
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
    return "the outputs take " + Number(steps * k.output_planes) + " planes, more than the " +
           Number(kMaxInputPlanes) + " of a DRAM output";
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
    const size_t at = (static_cast<size_t>(p % kMaxInputPlanes) * layout.grids + (grid >> layout.buffer_shift)) * kPlane;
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
    const std::string layer_block = PickScalar(&l, FlagMask(&l, in_first), block.counter,
                                               l.Scalar("sub.b16", {block.counter, Number(k.entries1)}));
    gates = EmitLstmUnits(&w, &l, first, second, k, in_first, layer_block, step.counter, input, weights, gates);
    const std::string state_entry = LaneIndex(&l, l.Scalar("add.b16", {block.counter, Number(k.states)}));
    // Layer 1's new activations from entry new_activ1 on, layer 2's from new_activ2 on.
    const std::string skip = l.Scalar("and.b16", {l.Scalar("sub.b16", {"0", in_first}),
                                                  Number(k.new_activ2 - k.new_activ1 - k.entries1)});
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
    const auto [state, activation] = GateArithmeticOf(&o, logistics, tanh_and_logistic, from_right(logistics),
                                                      from_right(tanh_and_logistic),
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
    const std::string from = l.Scalar("add.b16", {to, PickScalar(&l, mask, k.new_activ1 - k.activ1, k.new_activ2 - k.activ2)});
    l.Store(lane, LaneIndex(&l, to), l.Load(lane, LaneIndex(&l, from)));
    l.Close(entry, {}, {});
  }
  // Layer 2's new activation to the step's output planes: blocks 4 q + 2 h + b as byte b of lane
  // (j + 8 h, r) of plane q.
  {
    const std::string step_plane = ScalarTimes(&l, step.counter, k.output_planes);
    const LoopWriter::Loop plane = l.Open(k.output_planes, 1, {}, {});
    const std::string first_entry = l.Scalar("add.b16", {l.Scalar("shl.b16", {plane.counter, "2"}), Number(k.new_activ2)});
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
    l.Write(output, PlaneWithin(&l, l.Scalar("add.b16", {step_plane, plane.counter}), steps * k.output_planes),
            value);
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
  for (size_t b = 1; b < inputs.size(); ++b) lines.push_back({inputs[b], input_layout.planes, {}, 1, input_layout.grids});
  lines.insert(lines.end(), buffers.begin(), buffers.end());
  const std::string input_line = BufferLine(inputs[0], "IN", 0, 0, input_layout.planes, 16,
                                            -kLanes * options.row_block, kLanes * (input_layout.grids - 1));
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
static_assert(kReplicaLogitsLaneEntries == kDescribedEntries, "the program's local buffers take the looping programs' threshold");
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
  const std::string bias_low = l.Scalar("add.b16", {l.Scalar("shl.b16", {class_plane.counter, "1"}), Number(bias_plane)});
  const std::string bias =
      w.Op("pack.b32", {ReadTensorPlane(&w, &l, weights, weight_planes, bias_low, kReplicaLogitsBufferPlanes),
                        ReadTensorPlane(&w, &l, weights, weight_planes, l.Scalar("add.b16", {bias_low, "1"}),
                                        kReplicaLogitsBufferPlanes)});
  const std::string valid = w.Op(
      "shr.b16.s",
      {w.Op("sub.b16", {w.Op("add.b16", {lane_class, l.Scalar("shl.b16", {class_plane.counter, "8"})}), Number(classes)}),
       "15"});
  // Line i's plane p at entry i P + p; or, packed, at entry (i mod 2) P + p, byte i / 2 (lines i
  // and i + 2 stored together).
  const bool packed = ReplicaLogitsPacked(classes);
  std::string logits[kReplicaLogitsGroupLines];
  for (int i = 0; i < kReplicaLogitsGroupLines; ++i) {
    logits[i] = w.Op("and.b16", {EmitRescale(&w, layer, w.Op("add.b32.s", {sums[i], bias})), valid});
    if (packed && i < kReplicaLogitsGroupLines / 2) continue;
    const int entry = packed ? i - kReplicaLogitsGroupLines / 2 : i;
    const std::string value =
        packed ? w.Op("or.b16", {logits[entry], w.Op("shl.b16", {logits[i], "8"})}) : logits[i];
    l.Store(kReplicaLogitsGroupLinesBuffer, l.Scalar("add.b16", {class_plane.counter, Number(entry * planes)}), value);
  }
  l.Close(class_plane, {}, {});
  // Each line's summary from its logits in lane memory.
  const std::vector<std::string> line_rows = l.Temps(1);
  const LoopWriter::Loop line = l.Open(kReplicaLogitsGroupLines, 1, {rows[0]}, line_rows);
  const std::string line_index =
      l.Scalar("add.b16", {l.Scalar("shl.b16", {group.counter, "2"}), line.counter});
  const std::string first_entry =
      ScalarTimes(&l, packed ? l.Scalar("and.b16", {line.counter, "1"}) : line.counter, planes);
  const std::string byte_shift =
      packed ? l.Scalar("shl.b16", {l.Scalar("shr.b16", {line.counter, "1"}), "3"}) : std::string();
  const std::string summed = EmitLineSummary(
      &l, &w, LinePlanes::InLaneMemory(&l, &w, kReplicaLogitsGroupLinesBuffer, first_entry, byte_shift), classes,
      kStepSummaryExpTable, differences, line_index, line_rows[0], kReplicaLogitsGroupLinesBuffer, first_entry,
      byte_shift);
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

std::string ReplicaLogitsRowsProgram(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params,
                                     int steps, const std::string& stage_name, const std::string& input,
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
  const LoopWriter::Loop group =
      l.Open(kLstmLoopLines / kReplicaLogitsGroupLines, 1, {w.Op("mov.b32.s", {"0"}), w.Op("mov.b32.s", {"0"})},
             group_sums);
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
