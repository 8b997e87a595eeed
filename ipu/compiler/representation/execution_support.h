// Helpers shared by the execution bodies of the instruction families and opcodes.
#ifndef IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_
#define IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"

class ArithmeticInstruction;
class InputOutputBuffer;
class Instruction;
class Program;

namespace execution {

// The program an instruction executes in: the processor's program, else the instruction's own.
Program* ExecutingProgram(const ExecutionContext& context, const Instruction* instruction);

// The I/O buffer record at `index` of the executing program ("buffer_index < buffers.size()").
const InputOutputBuffer& BufferRecord(const ExecutionContext& context, const Instruction* instruction, int64_t index);

// The operands of `operands` from position `first` on.
std::vector<Operand*> Tail(const std::vector<Operand*>& operands, size_t first);

// The lane coordinate of a context, with "all lanes" read as 0.
inline int64_t LaneCoordinate(int32_t coordinate) {
  return coordinate == ExecutionContext::kAllLanes ? 0 : coordinate;
}

// Reports an invalid program to the context's processor; the caller produces no value.
void Invalid(const ExecutionContext& context, const std::string& message);
inline bool Declined(const ExecutionContext& context) { return context.processor_->invalid_program(); }

// Runs `body(x, y)` at lanes x < columns (outer) and y < rows (inner), as the processor executes
// an instruction lane by lane: no further lane once it has stalled or found the program invalid.
template <typename Body>
inline void ForEachLane(const Processor* processor, int32_t columns, int32_t rows, Body body) {
  for (int32_t x = 0; x < columns; ++x) {
    for (int32_t y = 0; y < rows; ++y) {
      if (processor->stalled() || processor->invalid_program()) return;
      body(x, y);
    }
  }
}

// Calls `lanes(width, is_signed)` with std::integral_constant values: 16 or 32 bits and the
// signedness given, so that a loop has its extensions folded in, else width 0 (the loop then
// takes the instruction's width and signedness at run time).
template <typename Lanes>
inline void WithFoldedWidth(int width, bool is_signed, Lanes lanes) {
  using Signed = std::true_type;
  using Unsigned = std::false_type;
  if (width == 16) {
    is_signed ? lanes(std::integral_constant<int, 16>{}, Signed{}) : lanes(std::integral_constant<int, 16>{}, Unsigned{});
  } else if (width == 32) {
    is_signed ? lanes(std::integral_constant<int, 32>{}, Signed{}) : lanes(std::integral_constant<int, 32>{}, Unsigned{});
  } else {
    lanes(std::integral_constant<int, 0>{}, Unsigned{});
  }
}

// A register element that LaneTarget::Write writes as it is (no predicate, no held writes), and that
// write.
inline bool IsPlain(const LaneTarget& target) {
  return target.base != nullptr && !target.predicate && target.held == nullptr;
}
inline void WritePlain(const LaneTarget& target, int32_t x, int32_t y, int64_t value) {
  target.base[x * target.x_stride + y * target.y_stride] = value;
}

// The value every lane reads from an input that is not data: a lane loop reads it as any other.
inline constexpr int64_t kNoLaneValue = 0;
inline LaneSource NoLaneSource() { return LaneSource{&kNoLaneValue, 0, 0}; }

// The inputs of an arithmetic lane loop: the data operands among an instruction's first `count`
// inputs and its carry-in (a trailing predicate input), resolved for all lanes. Inputs that are not
// data, and those past `count`, read 0; without a carry-in the carry reads 0.
struct ArithmeticSources {
  size_t count = 0;
  bool data[6] = {};
  LaneSource value[6] = {NoLaneSource(), NoLaneSource(), NoLaneSource(),
                         NoLaneSource(), NoLaneSource(), NoLaneSource()};
  bool has_carry = false;
  // 1 for the opcodes with an inverted carry when there is a carry-in.
  int64_t carry_flip = 0;
  LaneSource carry = NoLaneSource();

  int64_t Value(size_t i, int32_t x, int32_t y) const { return value[i].Read(x, y); }
  int64_t Carry(int32_t x, int32_t y) const { return (carry.Read(x, y) & 1) ^ carry_flip; }
};

// The carry or overflow flag of an arithmetic instruction's raw result at `width`.
bool CarryOrOverflow(const Instruction* instruction, int64_t raw, int width);

// The lane formula of an arithmetic instruction through its virtual ComputeLane.
struct VirtualFormula {
  static int64_t Compute(ArithmeticInstruction* instruction, const ExecutionContext& context, int64_t a, int64_t b,
                         int64_t c, int64_t carry);
};

// One plain arithmetic instruction (not a packed pair or wide) at the lanes of a lane loop, its
// operands resolved once: Lane executes lane (x, y) as ArithmeticInstruction::Execute does there,
// Run every lane as the processor does. The hot opcodes have their formula compiled into the loop;
// the others call it through ComputeLane.
class ArithmeticLanes {
 public:
  // False when an operand cannot be resolved for lanes x < columns, y < rows.
  bool Resolve(ArithmeticInstruction* instruction, Processor* processor, int32_t columns, int32_t rows);
  void Lane(int32_t x, int32_t y) const { kernels_.lane(*this, x, y); }
  void Run(int32_t columns, int32_t rows) const { kernels_.run(*this, columns, rows); }
  // Whether every operand resolved is one element that all lanes share (a scalar register, a
  // constant) and no write is held back: executing the instruction once for all lanes then reads
  // and writes what it reads and writes at any lane.
  bool SharedByLanes() const {
    const auto shared = [](ptrdiff_t x_stride, ptrdiff_t y_stride) { return x_stride == 0 && y_stride == 0; };
    for (const LaneSource& source : in_.value) {
      if (!shared(source.x_stride, source.y_stride)) return false;
    }
    if (!shared(in_.carry.x_stride, in_.carry.y_stride)) return false;
    if (has_result_ && (!shared(result_.x_stride, result_.y_stride) || result_.held != nullptr)) return false;
    if (has_tee_ && (!shared(tee_.x_stride, tee_.y_stride) || tee_.held != nullptr)) return false;
    return !has_flag_ || (shared(flag_.x_stride, flag_.y_stride) && flag_.held == nullptr);
  }
  // The instruction once for all lanes, as Execute does in the context of all lanes.
  void Once() const { Lane(ExecutionContext::kAllLanes, ExecutionContext::kAllLanes); }

  // `Formula::Compute(instruction, context, a, b, c, carry)` is the opcode's lane formula.
  template <typename Formula>
  void LaneWith(int32_t x, int32_t y) const {
    const ExecutionContext context{processor_, x, y};
    const int64_t carry = in_.Carry(x, y);
    const int64_t a = Extend(in_.value[0].Read(x, y));
    const int64_t b = Extend(in_.value[1].Read(x, y));
    const int64_t c = Extend(in_.value[2].Read(x, y));
    const int64_t r = Formula::Compute(instruction_, context, a, b, c, carry);
    if (processor_->invalid_program()) return;
    if (has_result_) {
      const int64_t value = instruction_->FitToWidth(r, width_);
      result_.Write(x, y, value);
      if (has_tee_) tee_.Write(x, y, value);
    }
    if (has_flag_) flag_.Write(x, y, CarryOrOverflow(instruction_, r, width_) ? 1 : 0);
  }

  // Whether every lane writes its result as it is (or as a predicate) and nothing else: a result
  // into a register target that holds no writes back, unsaturated, and no flag. With a formula
  // that cannot refuse the program, no lane can then stop the loop.
  // A tee's second register counts as a second such result, of the same kind (predicate or not).
  // A tee's second register that ignores writes (no element) is no result.
  bool Plain() const {
    return has_result_ && !has_flag_ && !instruction_->modifiers_.saturate_ && result_.base != nullptr &&
           result_.held == nullptr && (!TeeWrites() || (tee_.held == nullptr && tee_.predicate == result_.predicate));
  }
  bool TeeWrites() const { return has_tee_ && (tee_.base != nullptr || tee_.held != nullptr); }
  // Every lane as LaneWith does, for a formula that cannot refuse the program and Plain() lanes.
  template <typename Formula>
  void RunPlain(int32_t columns, int32_t rows) const {
    if (processor_->stalled() || processor_->invalid_program()) return;
    WithFoldedWidth(width_, signed_, [&](auto width, auto is_signed) {
      if (result_.predicate) {
        RunPlainLanes<Formula, decltype(width)::value, decltype(is_signed)::value, true>(columns, rows);
      } else {
        RunPlainLanes<Formula, decltype(width)::value, decltype(is_signed)::value, false>(columns, rows);
      }
    });
  }
  // The lanes of RunPlain. With kWidth other than 0, the width is kWidth and the signedness
  // kSigned (the instruction's); with kPredicate the target is a predicate.
  template <typename Formula, int kWidth, bool kSigned, bool kPredicate>
  void RunPlainLanes(int32_t columns, int32_t rows) const {
    // Copies that the stores to the lanes' elements cannot change: the compiler keeps them in
    // registers.
    ArithmeticInstruction* const instruction = instruction_;
    Processor* const processor = processor_;
    const LaneSource in0 = in_.value[0];
    const LaneSource in1 = in_.value[1];
    const LaneSource in2 = in_.value[2];
    const LaneSource carry_in = in_.carry;
    const int64_t carry_flip = in_.carry_flip;
    const LaneTarget result = result_;
    const bool has_tee = TeeWrites();
    const LaneTarget tee = tee_;
    const int w = kWidth != 0 ? kWidth : width_;
    const bool is_signed = kWidth != 0 ? kSigned : signed_;
    const auto lane = [&](int32_t x, int32_t y) {
      const ExecutionContext context{processor, x, y};
      const int64_t carry = (carry_in.Read(x, y) & 1) ^ carry_flip;
      const int64_t a = ArithmeticInstruction::ExtendBits(in0.Read(x, y), w, is_signed);
      const int64_t b = ArithmeticInstruction::ExtendBits(in1.Read(x, y), w, is_signed);
      const int64_t c = ArithmeticInstruction::ExtendBits(in2.Read(x, y), w, is_signed);
      const int64_t r = lane_math::Extend(Formula::Compute(instruction, context, a, b, c, carry), w, is_signed);
      const int64_t value = kPredicate ? (r != 0 ? -1 : 0) : r;
      WritePlain(result, x, y, value);
      if (has_tee) WritePlain(tee, x, y, value);
    };
    // Every lane writes its own element, so the lanes may go in any order: row after row, along
    // the elements' storage, which the compiler vectorises. A result that all lanes share keeps the
    // lanes' own order (the last lane's value stays, and a lane may read what the one before wrote).
    if ((result.x_stride == 0 && result.y_stride == 0) || (has_tee && tee.x_stride == 0 && tee.y_stride == 0)) {
      for (int32_t x = 0; x < columns; ++x) {
        for (int32_t y = 0; y < rows; ++y) lane(x, y);
      }
      return;
    }
    if (RowsAlongStorage(columns, rows)) {
      // A row of lanes at a time from rows of contiguous elements (a shared input spread over a
      // row once), into a row of results that then goes to the result's elements: a loop over
      // arrays. When the rows follow one another in every operand's storage, all lanes are one row.
      const LaneSource* sources[4] = {&in0, &in1, &in2, &carry_in};
      bool one_row = result.y_stride == columns && (!has_tee || tee.y_stride == columns);
      for (const LaneSource* source : sources) {
        one_row = one_row && source->y_stride == (source->x_stride == 1 ? columns : 0);
      }
      const int32_t row_lanes = one_row ? columns * rows : columns;
      const int32_t row_count = one_row ? 1 : rows;
      int64_t spread[4][kMaxRowLanes];
      for (int i = 0; i < 4; ++i) {
        if (sources[i]->x_stride == 0 && sources[i]->y_stride == 0)
          std::fill_n(spread[i], row_lanes, sources[i]->base[0]);
      }
      const auto row_of = [&](int i, int32_t y) -> const int64_t* {
        const LaneSource& source = *sources[i];
        if (source.x_stride == 1) return source.base + y * source.y_stride;
        if (source.y_stride != 0) std::fill_n(spread[i], row_lanes, source.base[y * source.y_stride]);
        return spread[i];
      };
      int64_t row[kMaxRowLanes];
      for (int32_t y = 0; y < row_count; ++y) {
        const int64_t* const a_row = row_of(0, y);
        const int64_t* const b_row = row_of(1, y);
        const int64_t* const c_row = row_of(2, y);
        const int64_t* const carry_row = row_of(3, y);
        RowLanes<Formula, kWidth, kSigned, kPredicate>(RowInputs{a_row, b_row, c_row, carry_row}, row_lanes,
                                                       one_row ? columns : 0, y, row);
        std::copy_n(row, row_lanes, result.base + y * result.y_stride);
        if (has_tee) std::copy_n(row, row_lanes, tee.base + y * tee.y_stride);
      }
      return;
    }
    for (int32_t y = 0; y < rows; ++y) {
      for (int32_t x = 0; x < columns; ++x) lane(x, y);
    }
  }
  struct RowInputs {
    const int64_t* a;
    const int64_t* b;
    const int64_t* c;
    const int64_t* carry;
  };
  // The results of a row of `lanes` lanes into `row`, from their inputs' rows: lanes (i, y), or
  // with `columns` (not 0) lanes (i % columns, i / columns) of rows that follow one another. The
  // formula is compiled into the loop.
  template <typename Formula, int kWidth, bool kSigned, bool kPredicate>
  __attribute__((flatten)) void RowLanes(const RowInputs in, int32_t lanes, int32_t columns, int32_t y,
                                         int64_t* row) const {
    ArithmeticInstruction* const instruction = instruction_;
    Processor* const processor = processor_;
    const int64_t carry_flip = in_.carry_flip;
    const int w = kWidth != 0 ? kWidth : width_;
    const bool is_signed = kWidth != 0 ? kSigned : signed_;
    for (int32_t i = 0; i < lanes; ++i) {
      // Lane (x, y) of the array (the compiler drops them for a formula that does not ask).
      const ExecutionContext context{processor, columns != 0 ? i % columns : i, columns != 0 ? i / columns : y};
      const int64_t carry = (in.carry[i] & 1) ^ carry_flip;
      const int64_t a = ArithmeticInstruction::ExtendBits(in.a[i], w, is_signed);
      const int64_t b = ArithmeticInstruction::ExtendBits(in.b[i], w, is_signed);
      const int64_t c = ArithmeticInstruction::ExtendBits(in.c[i], w, is_signed);
      const int64_t r = lane_math::Extend(Formula::Compute(instruction, context, a, b, c, carry), w, is_signed);
      row[i] = kPredicate ? (r != 0 ? -1 : 0) : r;
    }
  }
  // The lanes that RunPlainLanes computes a row at a time, at most.
  static constexpr int32_t kMaxRowLanes = 1024;
  // Whether RunPlainLanes may compute a row of lanes before it writes their results: every result
  // lies along the storage (one element after the other in a row), every input too or is one
  // element for the row, and no input reads a result element other than its own lane's (an input
  // is the result register itself, or apart from it), so no lane reads what another one wrote.
  bool RowsAlongStorage(int32_t columns, int32_t rows) const {
    if (columns <= 0 || rows <= 0 || int64_t{columns} * rows > kMaxRowLanes) return false;
    const bool has_tee = TeeWrites();
    const LaneTarget* targets[2] = {&result_, has_tee ? &tee_ : nullptr};
    const auto last_of = [&](const int64_t* base, ptrdiff_t x_stride, ptrdiff_t y_stride) {
      return base + (columns - 1) * x_stride + (rows - 1) * y_stride;
    };
    for (const LaneTarget* target : targets) {
      if (target != nullptr && (target->x_stride != 1 || target->y_stride < columns)) return false;
    }
    // A tee writes its second register after the first at each lane: the two are one or apart.
    if (has_tee && !(tee_.base == result_.base && tee_.y_stride == result_.y_stride) &&
        !std::less<const int64_t*>()(last_of(tee_.base, 1, tee_.y_stride), result_.base) &&
        !std::less<const int64_t*>()(last_of(result_.base, 1, result_.y_stride), tee_.base)) {
      return false;
    }
    const LaneSource* sources[4] = {&in_.value[0], &in_.value[1], &in_.value[2], &in_.carry};
    for (const LaneSource* source : sources) {
      if (source->x_stride != 1 && source->x_stride != 0) return false;
      if (source->x_stride == 1 && source->y_stride < columns) return false;
      const int64_t* first = source->base;
      const int64_t* last = last_of(source->base, source->x_stride, source->y_stride);
      for (const LaneTarget* target : targets) {
        if (target == nullptr) continue;
        const bool same = source->x_stride == 1 && source->base == target->base && source->y_stride == target->y_stride;
        const int64_t* target_last = last_of(target->base, 1, target->y_stride);
        const bool apart =
            std::less<const int64_t*>()(last, target->base) || std::less<const int64_t*>()(target_last, first);
        if (!same && !apart) return false;
      }
    }
    return true;
  }

  struct Kernels {
    void (*lane)(const ArithmeticLanes& lanes, int32_t x, int32_t y);
    void (*run)(const ArithmeticLanes& lanes, int32_t columns, int32_t rows);
    // Whether the formula never refuses the program.
    bool faultless;
  };
  // Whether no lane can stop the loop and every lane writes only its own result element (no
  // element that all lanes share): the lanes of two such instructions may then run one
  // instruction after the other instead of lane by lane.
  bool Independent() const {
    const auto own = [](const LaneTarget& target) { return target.x_stride != 0 || target.y_stride != 0; };
    return kernels_.faultless && Plain() && own(result_) && (!TeeWrites() || own(tee_));
  }
  // The element that all lanes share among the results, when there is exactly one such (a bypass
  // register that a fused bundle passes from its first member to its second), else null.
  int64_t* SharedResult() const {
    const auto shared = [](const LaneTarget& target) { return target.x_stride == 0 && target.y_stride == 0; };
    if (!has_result_ || result_.base == nullptr) return nullptr;
    const bool tee = TeeWrites() && tee_.base != nullptr;
    if (shared(result_) && !(tee && shared(tee_))) return result_.base;
    if (tee && shared(tee_) && !shared(result_)) return tee_.base;
    return nullptr;
  }
  // Whether an input (or the carry-in) reads `element`.
  bool Reads(const int64_t* element) const {
    for (size_t i = 0; i < 3; ++i) {
      if (in_.value[i].base == element) return true;
    }
    return in_.carry.base == element;
  }
  // The shared result `element` goes to lane (x, y)'s entry x + y * columns of `lanes` instead.
  void RedirectResult(const int64_t* element, int64_t* lanes, int32_t columns) {
    LaneTarget& target = result_.base == element ? result_ : tee_;
    target.base = lanes;
    target.x_stride = 1;
    target.y_stride = columns;
  }
  // The inputs that read the shared `element` read lane (x, y)'s entry x + y * columns of `lanes`.
  void RedirectSource(const int64_t* element, const int64_t* lanes, int32_t columns) {
    const auto redirect = [&](LaneSource& source) {
      if (source.base != element || source.x_stride != 0 || source.y_stride != 0) return;
      source = LaneSource{lanes, 1, columns};
    };
    for (LaneSource& source : in_.value) redirect(source);
    redirect(in_.carry);
  }
  // With kFaultless, Formula never refuses the program.
  template <typename Formula, bool kFaultless>
  static Kernels KernelsOf() {
    return Kernels{[](const ArithmeticLanes& lanes, int32_t x, int32_t y) { lanes.LaneWith<Formula>(x, y); },
                   [](const ArithmeticLanes& lanes, int32_t columns, int32_t rows) {
                     if (kFaultless && lanes.Plain()) {
                       lanes.RunPlain<Formula>(columns, rows);
                       return;
                     }
                     ForEachLane(lanes.processor_, columns, rows,
                                 [&](int32_t x, int32_t y) { lanes.LaneWith<Formula>(x, y); });
                   },
                   kFaultless};
  }

 private:
  int64_t Extend(int64_t value) const;

  ArithmeticInstruction* instruction_ = nullptr;
  Processor* processor_ = nullptr;
  ArithmeticSources in_;
  int width_ = 0;
  bool signed_ = false;
  bool has_result_ = false;
  bool has_flag_ = false;
  bool has_tee_ = false;
  LaneTarget result_;
  // The second register of a tee result.
  LaneTarget tee_;
  LaneTarget flag_;
  Kernels kernels_{};
};

// The loops of an arithmetic instruction's opcode: its own formula compiled in for the hot
// opcodes, else VirtualFormula's.
ArithmeticLanes::Kernels ArithmeticKernels(const ArithmeticInstruction* instruction);

// One wide arithmetic instruction (not a wide packed pair) at every lane of a lane loop, its
// operands resolved once, as WideArithmeticInstruction::Execute does lane by lane.
class WideLanes {
 public:
  bool Resolve(WideArithmeticInstruction* instruction, Processor* processor, int32_t columns, int32_t rows);
  void Run(int32_t columns, int32_t rows) const { run_(*this, columns, rows); }

  template <typename Formula>
  void RunWith(int32_t columns, int32_t rows) const;
  // Whether a multiply-add's lanes write their results as they are and nothing else: no precision,
  // packing, saturation or flag, and the data outputs are plain register targets (the high one not
  // a predicate). Its lanes cannot refuse the program then.
  bool PlainMultiplyAdd() const;
  // Whether the opcode's formula never refuses the program and every output is a plain register
  // element of the lane's own: the lanes may then run in any order.
  bool AnyOrder() const;
  // Every lane of a multiply-add with PlainMultiplyAdd(), as RunWith does.
  template <bool kSubtract, bool kNarrowAccumulator>
  void RunPlainMultiplyAdd(int32_t columns, int32_t rows) const;

  using RunFunction = void (*)(const WideLanes& lanes, int32_t columns, int32_t rows);
  template <typename Formula>
  static RunFunction RunOf() {
    return [](const WideLanes& lanes, int32_t columns, int32_t rows) { lanes.RunWith<Formula>(columns, rows); };
  }

 private:
  WideArithmeticInstruction* instruction_ = nullptr;
  Processor* processor_ = nullptr;
  ArithmeticSources in_;
  int data_outputs_ = 0;
  bool has_flag_ = false;
  bool high_predicate_ = false;
  bool multiply_ = false;
  int width_ = 0;
  bool signed_ = false;
  LaneTarget low_;
  LaneTarget high_;
  LaneTarget flag_;
  RunFunction run_ = nullptr;
  // The opcode's formula never refuses the program (see Resolve).
  bool faultless_ = false;
};

// The loop of a wide arithmetic instruction's opcode, as ArithmeticKernels.
WideLanes::RunFunction WideKernel(const WideArithmeticInstruction* instruction);

inline int64_t ArithmeticLanes::Extend(int64_t value) const {
  return ArithmeticInstruction::ExtendBits(value, width_, signed_);
}

template <typename Formula>
void WideLanes::RunWith(int32_t columns, int32_t rows) const {
  // Everything the lanes need is copied here: the stores to the lanes' elements could otherwise
  // change the strides as far as the compiler knows, and it would read them again at every lane.
  WideArithmeticInstruction* const instruction = instruction_;
  Processor* const processor = processor_;
  const LaneSource in0 = in_.value[0];
  const LaneSource in1 = in_.value[1];
  const LaneSource in2 = in_.value[2];
  const LaneSource in3 = in_.value[3];
  const LaneSource carry_in = in_.carry;
  const int64_t carry_flip = in_.carry_flip;
  const LaneTarget low = low_;
  const LaneTarget high = high_;
  const LaneTarget flag = flag_;
  const int data_outputs = data_outputs_;
  const bool has_flag = has_flag_;
  const bool high_predicate = high_predicate_;
  const bool multiply = multiply_;
  const int w = width_;
  const bool is_signed = signed_;
  const uint64_t m = lane_math::Mask(w);
  const auto ext = [w, is_signed](int64_t v) { return lane_math::Extend(v, w, is_signed); };
  const auto high_half = [w](int64_t v) { return w >= 64 ? 0 : lane_math::Shl(v, w); };
  const auto lane = [&](int32_t x, int32_t y) {
    const ExecutionContext context{processor, x, y};
    const int64_t carry = (carry_in.Read(x, y) & 1) ^ carry_flip;
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
    if (multiply) {
      a = ArithmeticInstruction::ExtendBits(in0.Read(x, y), w, is_signed);
      b = ArithmeticInstruction::ExtendBits(in1.Read(x, y), w, is_signed);
      c = high_half(ext(in3.Read(x, y))) | static_cast<int64_t>(static_cast<uint64_t>(in2.Read(x, y)) & m);
    } else {
      a = static_cast<int64_t>(static_cast<uint64_t>(in0.Read(x, y)) & m) | high_half(ext(in2.Read(x, y)));
      b = static_cast<int64_t>(static_cast<uint64_t>(in1.Read(x, y)) & m) | high_half(ext(in3.Read(x, y)));
    }
    const int64_t raw = Formula::Compute(instruction, context, a, b, c, carry);
    if (processor->invalid_program()) return;
    const int64_t r = instruction->FitToWidth(raw, 2 * w);
    if (data_outputs == 1) {
      low.Write(x, y, ext(r));
    } else if (data_outputs >= 2) {
      low.Write(x, y, static_cast<int64_t>(static_cast<uint64_t>(r) & m));
      high.Write(x, y, high_predicate ? (r != 0 ? 1 : 0) : ext(w >= 64 ? (r >> 63) : (r >> w)));
    }
    if (has_flag) flag.Write(x, y, CarryOrOverflow(instruction, raw, 2 * w) ? 1 : 0);
  };
  // Lanes that cannot stop the loop and write only their own plain elements may go in any order:
  // row after row, along the storage.
  if (AnyOrder()) {
    if (processor->stalled() || processor->invalid_program()) return;
    for (int32_t y = 0; y < rows; ++y) {
      for (int32_t x = 0; x < columns; ++x) lane(x, y);
    }
    return;
  }
  ForEachLane(processor, columns, rows, lane);
}

inline bool WideLanes::AnyOrder() const {
  const auto own = [](const LaneTarget& target) {
    return IsPlain(target) && (target.x_stride != 0 || target.y_stride != 0);
  };
  if (!faultless_ || (has_flag_ && !own(flag_))) return false;
  if (data_outputs_ == 1) return own(low_);
  return data_outputs_ == 2 && own(low_) && own(high_);
}

inline bool WideLanes::PlainMultiplyAdd() const {
  const InstructionModifiers& modifiers = instruction_->modifiers_;
  if (!multiply_ || modifiers.precision_ != 0 || modifiers.pack_ || modifiers.saturate_ || has_flag_) return false;
  if (data_outputs_ == 1) return IsPlain(low_);
  return data_outputs_ == 2 && !high_predicate_ && IsPlain(low_) && IsPlain(high_);
}

// The lanes of RunPlainMultiplyAdd. With kWidth other than 0, the width is kWidth and the
// signedness kSigned (the instruction's), so that the compiler folds the extensions; else they are
// `width` and `is_signed`.
template <bool kSubtract, bool kNarrowAccumulator, int kWidth, bool kSigned>
// The operands come by value: the stores to the lanes' elements cannot change them, so that the
// compiler keeps their strides in registers.
void PlainMultiplyAddLanes(const LaneSource in0, const LaneSource in1, const LaneSource in2, const LaneSource in3,
                           const LaneTarget low, const LaneTarget high, bool both, int width, bool is_signed_in,
                           int32_t columns, int32_t rows) {
  const int w = kWidth != 0 ? kWidth : width;
  const bool is_signed = kWidth != 0 ? kSigned : is_signed_in;
  const uint64_t m = lane_math::Mask(w);
  const auto ext = [=](int64_t v) { return lane_math::Extend(v, w, is_signed); };
  const auto high_half = [=](int64_t v) { return w >= 64 ? 0 : lane_math::Shl(v, w); };
  for (int32_t x = 0; x < columns; ++x) {
    for (int32_t y = 0; y < rows; ++y) {
      const int64_t a = ArithmeticInstruction::ExtendBits(in0.Read(x, y), w, is_signed);
      const int64_t b = ArithmeticInstruction::ExtendBits(in1.Read(x, y), w, is_signed);
      int64_t c = high_half(ext(in3.Read(x, y))) | static_cast<int64_t>(static_cast<uint64_t>(in2.Read(x, y)) & m);
      if (kNarrowAccumulator) c = ext(c);
      // The multiply-accumulate without precision: the product plus or minus the accumulator.
      const int64_t product = lane_math::Mul(a, b);
      const int64_t raw = kSubtract ? lane_math::Add(product, lane_math::Neg(c)) : lane_math::Add(product, c);
      const int64_t r = lane_math::Extend(raw, 2 * w, is_signed);
      if (!both) {
        WritePlain(low, x, y, ext(r));
        continue;
      }
      WritePlain(low, x, y, static_cast<int64_t>(static_cast<uint64_t>(r) & m));
      WritePlain(high, x, y, ext(w >= 64 ? (r >> 63) : (r >> w)));
    }
  }
}

template <bool kSubtract, bool kNarrowAccumulator>
void WideLanes::RunPlainMultiplyAdd(int32_t columns, int32_t rows) const {
  if (processor_->stalled() || processor_->invalid_program()) return;
  const LaneSource in0 = in_.value[0];
  const LaneSource in1 = in_.value[1];
  const LaneSource in2 = in_.value[2];
  const LaneSource in3 = in_.value[3];
  const LaneTarget low = low_;
  const LaneTarget high = high_;
  const bool both = data_outputs_ == 2;
  WithFoldedWidth(width_, signed_, [&](auto width, auto is_signed) {
    PlainMultiplyAddLanes<kSubtract, kNarrowAccumulator, decltype(width)::value, decltype(is_signed)::value>(
        in0, in1, in2, in3, low, high, both, width_, signed_, columns, rows);
  });
}

// Reads every lane of a vector operand (with the halo for shift-class operands), or the single value
// of a scalar one read at lane (0, 0).
Array2d<int64_t> ReadAllLanes(const ExecutionContext& context, const Operand* op);

}  // namespace execution

#endif  // IPU_COMPILER_REPRESENTATION_EXECUTION_SUPPORT_H_
