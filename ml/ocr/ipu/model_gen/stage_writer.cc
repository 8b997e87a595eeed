/*
 * Generates vISA text for model stages. Emitting helpers append instructions to the writer they
 * are given and return an operand, usually a new register name, that later instructions take as
 * input, so the order of calls is the order of the program. Other helpers run in the generator
 * itself and work out constants, buffer lines or headers. In the rescaling path, EmitRescale
 * saturates the left shift and prepares the operands, then EmitRescaleWith multiplies through
 * EmitDoublingHighMul, divides with rounding, adds the output offset and clamps.
 */
#include "ml/ocr/ipu/model_gen/stage_writer.h"

#include <algorithm>

#include "base/logging.h"

namespace ocr_ipu_model_gen {

namespace {

using ocr::glyphon::KernletLayer;

// floor(y / divisor) for every y in 0 .. rows - 1 as ((y >> pre) m) >> post with every product
// within 15 bits (the stage's 16-bit operations): the constants, found by trying them.
struct RowDivision {
  // A shift before the multiply makes y smaller, which keeps the product within 15 bits.
  int pre = 0;
  int m = 0;
  int post = 0;
};
// Tries the smallest pre first, then the smallest post, and checks each candidate on every row, so
// a result is exact only for rows below `rows`. For divisor 12 and 24 rows it gives pre 0, m 11,
// post 7: row 11 gives 121 >> 7 = 0, row 12 gives 132 >> 7 = 1 and row 23 gives 253 >> 7 = 1.
RowDivision FindRowDivision(int divisor, int rows) {
  for (int pre = 0; pre <= 4; ++pre) {
    for (int post = 0; post <= 15; ++post) {
      // 2^post over the shifted divisor, rounded up. The max avoids a division by zero when pre
      // shifts the divisor away; the next line rejects that case.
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
  // The key leaves out row_base, so the base must stay the same once a row has been cached.
  const std::string key = Number(item_height) + "/" + Number(rows);
  if (!w->cached(key).empty()) return w->cached(key);
  const std::string row = w->row_base() == 0 ? "y" : w->Op("sub.b16", {"y", Number(w->row_base())});
  const RowDivision d = FindRowDivision(item_height, rows);
  const std::string shifted = d.pre == 0 ? row : w->Op("shr.b16", {row, Number(d.pre)});
  const std::string item = w->Op("shr.b16", {w->Op("mul.b16", {shifted, Number(d.m)}), Number(d.post)});
  std::string in_item = w->Op("sub.b16", {row, w->Op("mul.b16", {item, Number(item_height)})});
  w->set_cached(key, in_item);
  return in_item;
}

}  // namespace

// low >> 15 is -1 for a negative low, so subtracting it adds the 1 that high needs. 98304
// (0x18000) gives low -32768 and high 2: 2 * 65536 - 32768 = 98304.
Halves Split(int32_t value) {
  const int32_t low = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xffff));
  const int32_t high = (value >> 16) - (low >> 15);
  return {high, low};
}

// Goes through unsigned because signed overflow is undefined in C++.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

std::string Number(int64_t value) {
  return std::to_string(value);
}

// Only the signs of dx and dy are looked at, so the bounds hold for neighbours one cell away.
std::string TapInside(StageWriter* w, int dx, int dy, int width, int height, int item_height) {
  std::string along_x;
  std::string along_y;
  const int base = w->row_base();
  if (dx < 0) along_x = w->PredicateOp("sle.b16.s", {"1", "x"});
  if (dx > 0) along_x = w->PredicateOp("sle.b16.s", {"x", Number(width - 2)});
  if (item_height > 0 && item_height < height && dy != 0) {
    const std::string row = RowInItem(w, item_height, height);
    along_y =
        dy < 0 ? w->PredicateOp("sle.b16.s", {"1", row}) : w->PredicateOp("sle.b16.s", {row, Number(item_height - 2)});
  } else {
    // With base 16 and height 16, the row above exists for y from 17 and the row below for y up to
    // 30.
    if (dy < 0) along_y = w->PredicateOp("sle.b16.s", {Number(base + 1), "y"});
    if (dy > 0) along_y = w->PredicateOp("sle.b16.s", {"y", Number(base + height - 2)});
  }
  if (along_x.empty()) return along_y;
  if (along_y.empty()) return along_x;
  return w->PredicateOp("pand.b16", {along_x, along_y});
}

bool ReadsNothing(const LayerConstants& layer, int out_first, int out_count, int in_first, int in_count) {
  const int zero = layer.weights_zero_point;
  for (int o = out_first; o < out_first + out_count; ++o) {
    // Depthwise weights are stored tap by tap with one weight per channel, so the input range
    // plays no part here.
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

// The shift up and the arithmetic shift down sign-extend the lower 16 bits. The pair is (low,
// high), the reverse of the field order in Halves.
std::pair<std::string, std::string> EmitSplit(StageWriter* w, const std::string& value) {
  const std::string low = w->Op("shr.b32.s", {w->Op("shl.b32.s", {value, "16"}), "16"});
  const std::string high = w->Op("sub.b32.s", {w->Op("shr.b32.s", {value, "16"}), w->Op("shr.b32.s", {low, "15"})});
  return {low, high};
}

// Gives acc * multiplier / 2^31 rounded to nearest, ties upwards, without a 64-bit product. For
// acc 100000 and multiplier 2^30, the halves are al -31072, ah 2, low 0, high 16384; b >> 15 is
// -15536, sum >> 15 is 0, and 2 * 32768 - 15536 = 50000.
std::string EmitDoublingHighMul(StageWriter* w, const std::string& acc, const std::string& low, const std::string& high,
                                const std::string& high_twice) {
  const auto [al, ah] = EmitSplit(w, acc);
  const std::string q0 = w->Op("shr.b32.s", {w->Op("mul.b32.s", {al, low}), "16"});
  const std::string b = w->Op("mul.b32.s", {al, high});
  // Only the lower 15 bits of b join this sum; the rest goes into x. Adding the two whole cross
  // products could reach 2^31 and overflow.
  std::string sum = w->Op("add.b32.s", {w->Op("mul.b32.s", {ah, low}), w->Op("and.b32.s", {b, "32767"})});
  // 16384 is half of 2^15, which turns the final shift by 15 into rounding.
  sum = w->Op("add.b32.s", {w->Op("add.b32.s", {sum, q0}), "16384"});
  const std::string x = w->Op("add.b32.s", {w->Op("mul.b32.s", {ah, high_twice}), w->Op("shr.b32.s", {b, "15"})});
  return w->Op("add.b32.s", {x, w->Op("shr.b32.s", {sum, "15"})});
}

std::string EmitRescaleWith(StageWriter* w, const RescaleOperands& c, const std::string& acc, bool shifts,
                            bool adds_zero_point) {
  const std::string x = EmitDoublingHighMul(w, acc, c.multiplier_low, c.multiplier_high, c.multiplier_high_twice);
  std::string result = x;
  if (shifts) {
    // Divides by 2^shift, rounding halves away from zero. The threshold is one higher for negative
    // x, and `over` is negative exactly when the remainder exceeds it, which adds 1 to the
    // quotient. With shift 2, x = 6 has remainder 2 over threshold 1 and gives 2; x = -6 has
    // remainder 2 at threshold 2 and stays at -2.
    const std::string threshold = w->Op("sub.b32.s", {c.half_mask, w->Op("shr.b32.s", {x, "31"})});
    const std::string over = w->Op("sub.b32.s", {threshold, w->Op("and.b32.s", {x, c.mask})});
    result = w->Op("sub.b32.s", {w->Op("shr.b32.s", {x, c.shift}), w->Op("shr.b32.s", {over, "31"})});
  }
  if (adds_zero_point) result = w->Op("add.b32.s", {result, c.output_zero_point});
  // The clamp comes after the offset, so its bounds are in output units.
  return w->Op("min.b32.s", {w->Op("max.b32.s", {result, c.output_min}), c.output_max});
}

std::string EmitRescale(StageWriter* w, const LayerConstants& layer, const std::string& in,
                        const MultiplierOperands& multiplier) {
  std::string acc = in;
  if (layer.left_shift > 0) {
    const int e = layer.left_shift;
    const std::string shifted = w->Op("shl.b32.s", {in, Number(e)});
    // The comparisons use the unshifted input, since the shifted one may already have wrapped. For
    // e = 4 the limit is 134217727: it shifts to 2147483632, while 134217728 becomes INT32_MAX.
    const std::string above = w->PredicateOp("slt.b32.s", {Number(INT32_MAX >> e), in});
    acc = w->Op("sel.b32.s", {above, Number(INT32_MAX), shifted});
    const std::string below = w->PredicateOp("slt.b32.s", {in, Number(INT32_MIN >> e)});
    acc = w->Op("sel.b32.s", {below, Number(INT32_MIN), acc});
  }
  const Halves m = Split(layer.multiplier);
  // Formed in 64 bits so that a shift of 31 does not overflow.
  const int64_t mask = layer.shift > 0 ? (int64_t{1} << layer.shift) - 1 : 0;
  // Only `low` is tested, so a caller sets all three registers or none.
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

std::string BufferLine(const std::string& name, const char* kind, int id, int window, int planes, int bits, int dy,
                       int tall) {
  const std::string range = "[" + Number(-window) + ".." + Number(window) + "]";
  // Both ends are inclusive: window 1, dy 16 and tall 32 give [15..49].
  const std::string rows = "[" + Number(dy - window) + ".." + Number(dy + window + tall) + "]";
  return ".buffer " + name + " " + kind + "[" + Number(id) + "].b" + Number(bits) + " 1/1:1/1 " + range + rows +
         "[0.." + Number(planes - 1) + "][0..4294967295][0..4294967295] -1 -1 16";
}

// One 16-bit component holds two image bytes side by side, hence half the block along x. Block 4
// with window 1 gives x -2..3 and y -4..7, exactly the offsets StageWriter::Read can form for dx
// and dy in -1..1.
std::string SpaceToDepthBufferLine(const std::string& name, int id, int window, int block, int dy) {
  const int half = block / 2;
  return ".buffer " + name + " IN[" + Number(id) + "].b16 " + Number(half) + "/1:" + Number(block) + "/1 [" +
         Number(-half * window) + ".." + Number(half * (window + 1) - 1) + "][" + Number(dy - block * window) + ".." +
         Number(dy + block * (window + 1) - 1) + "][0..0][0..4294967295][0..4294967295] -1 -1 16";
}

std::string SheetAlignment() {
  return ".property __start_address_alignment_x = " + Number(kLanes) + "\n" +
         ".property __start_address_alignment_y = " + Number(kLanes) + "\n" +
         ".property __start_address_alignment_x_offset = 0\n" + ".property __start_address_alignment_y_offset = 0\n";
}

std::string LoopedHeader(const std::string& stage_name, const std::string& input, int input_planes, int window,
                         const std::string& weights, int weight_planes, const std::string& output, int output_planes) {
  std::string header = "[" + stage_name + "]\n!visa\n";
  // Ids run on across inputs, weights and outputs: after three IN buffers the first output is
  // OUT[3]. Whoever binds the buffers must follow this order.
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

std::string InputValue(StageWriter* w, const LayerConstants& layer, const std::string& read) {
  return layer.input_zero_point == 0 ? w->Op("mov.b16.s", {read})
                                     : w->Op("sub.b16.s", {read, Number(layer.input_zero_point)});
}

int InputChunks(const LayerConstants& layer) {
  return std::max(1, layer.input_depth / kLoopedPlaneInputs);
}

// The signed difference is kept as its 16-bit two's complement pattern: weight 3 with zero point
// 128 is -125, stored as 65411.
uint16_t Factor(const LayerConstants& layer, size_t index) {
  return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(layer.weights[index]) - layer.weights_zero_point));
}

// Emits nothing for a zero shift or a zero constant, so the result can be the counter itself.
// Counter 5 with shift 2 and constant 3 gives 23.
std::string CounterAt(LoopWriter* l, const std::string& counter, int shift, int constant) {
  if (counter.empty()) return Number(constant);
  const std::string scaled = shift == 0 ? counter : l->Scalar("shl.b16", {counter, Number(shift)});
  return constant == 0 ? scaled : l->Scalar("add.b16", {scaled, Number(constant)});
}

// The mask is needed for shift 0, where the upper byte is still present: 0x1234 gives 0x34, and
// 0x12 for shift 8.
std::string LaneByte(StageWriter* w, const std::string& value, const std::string& shift) {
  return w->Op("and.b16", {w->Op("shr.b16", {value, shift}), "255"});
}

// The mask works as a remainder because kLanes is a power of two: row 37 gives 5.
std::string EmitSheetRow(StageWriter* w) {
  return w->Op("and.b16", {"y", Number(kLanes - 1)});
}

}  // namespace ocr_ipu_model_gen
