// The writers of the generators' vISA text, which every generator of this folder shares (not for
// callers outside it): a stage's instructions (StageWriter), a looping program's scalar registers,
// loops and run-time reads (LoopWriter), and the pieces of emission the stages have in common (the
// rescaling in 32-bit operations, buffer lines, the predicates of taps inside the grid).
#ifndef ML_OCR_IPU_MODEL_GEN_STAGE_WRITER_H_
#define ML_OCR_IPU_MODEL_GEN_STAGE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"

namespace ocr_ipu_model_gen {

// Output channels of a 1 x 1 layer whose sums are built together.
constexpr int kOutputGroup = 4;

// The halves of a 32-bit value the rescaling works with: value = high 2^16 + low, low in
// -2^15 .. 2^15 - 1, high = (value >> 16) + 1 when low is negative (in -2^15 .. 2^15; no overflow).
struct Halves {
  int32_t high;
  int32_t low;
};

Halves Split(int32_t value);

// Wrapping 32-bit sum and product (the stage's add and mul keep the low 32 bits).
int32_t Add(int32_t a, int32_t b);

int32_t Mul(int32_t a, int32_t b);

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
    text_ += "output.b" + std::to_string(bits) + " " + buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(plane) +
             " <- " + value + ";\n";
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

std::string Number(int64_t value);

// Whether the neighbour (dx, dy) of the lane lies within the grid of width x height lanes: a
// predicate made where it is used, so that no predicate lives long (empty for the lane itself).
// The row within the grid is y - row_base: its bounds are moved by row_base instead. With
// `item_height` above 0 and below `height`, the grid is items of that many rows one below the
// other, and a neighbour in another item is outside too.
std::string TapInside(StageWriter* w, int dx, int dy, int width, int height, int item_height = 0);

// Whether the part of `layer` computing output channels out_first .. out_first + out_count - 1
// from input channels in_first .. in_first + in_count - 1 (1 x 1 only) has every weight at the
// zero point: its sums are its biases (or the sums it continues) alone. Such a part still reads
// its input channels and adds them times 0 when it continues no sums (a stage needs an input) or
// its StageSpec asks for it (the network's builder does: every stage's output needs a reader), so
// that a network of such layers gives their constant outputs.
bool ReadsNothing(const LayerConstants& layer, int out_first, int out_count, int in_first, int in_count);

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
std::pair<std::string, std::string> EmitSplit(StageWriter* w, const std::string& value);

// The doubling high multiply of `acc` by the multiplier of halves `low` and `high` (`high_twice`
// = 2 high), as staged_arithmetic.h's formula gives it.
std::string EmitDoublingHighMul(StageWriter* w, const std::string& acc, const std::string& low, const std::string& high,
                                const std::string& high_twice);

// The 32-bit signed operations of the rescaling and clamp (the sequence StagedRescale models);
// without `shifts` the rounding divide and without `adds_zero_point` the output offset are left out.
std::string EmitRescaleWith(StageWriter* w, const RescaleOperands& c, const std::string& acc, bool shifts,
                            bool adds_zero_point);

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
                        const MultiplierOperands& multiplier = MultiplierOperands());

// The buffer line of `name`: kind IN or OUT, id, the window's x and y offsets and the planes.
// `dy` moves the window along y; `tall` rows more below it are read (an input several grids tall
// read at a row offset chosen at run time).
std::string BufferLine(const std::string& name, const char* kind, int id, int window, int planes, int bits = 16,
                       int dy = 0, int tall = 0);

// The buffer line of an image read by its block x block space-to-depth (see PlaneRef): scaled by
// block / 2 and block, its offsets those of the cells within `window` of the cell.
// `dy` moves the offsets along y (image rows).
std::string SpaceToDepthBufferLine(const std::string& name, int id, int window, int block, int dy = 0);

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
std::string SheetAlignment();

// The header of a looped stage: its input, weights and output buffers (LoopedBuffers of each, the
// window `window` on the input), and a traversal that starts on whole sheets (the grid is one
// sheet), which the reads of one lane for all lanes need.
std::string LoopedHeader(const std::string& stage_name, const std::string& input, int input_planes, int window,
                         const std::string& weights, int weight_planes, const std::string& output, int output_planes);

// An input value with the input offset added, as a signed 16-bit value.
std::string InputValue(StageWriter* w, const LayerConstants& layer, const std::string& read);

// The 64-channel parts of a 1 x 1 layer's input (one for 64 channels or fewer), each with its own
// weights plane per output group.
int InputChunks(const LayerConstants& layer);

uint16_t Factor(const LayerConstants& layer, size_t index);

// `counter` << shift + constant (a scalar register), or the constant without a counter.
std::string CounterAt(LoopWriter* l, const std::string& counter, int shift, int constant);

// The byte of each lane of `value` that the scalar `shift` (0 or 8) takes down.
std::string LaneByte(StageWriter* w, const std::string& value, const std::string& shift);

// The lane's row within its sheet: y is the traversal's row, and a traversal over several sheets
// (a replica's steps one a sheet) starts each on a multiple of 16.
std::string EmitSheetRow(StageWriter* w);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_STAGE_WRITER_H_
