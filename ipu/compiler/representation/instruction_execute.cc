// Generic execution of the instruction families: the bodies that read and widen the operand values
// of one lane, call the opcode's lane formula and narrow, saturate and distribute the result, with
// the width operations, the multiply-accumulate, the grid coordinates of memory instructions, the
// stall wait and the lane-wise copies.
#include <algorithm>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"

using lane_math::Extend;
using lane_math::Mask;

namespace execution {

// The processor's program wins over the instruction's own, which is used only when the context has
// no processor or the processor has no program. The result can still be null, so callers test it,
// as BufferRecord does.
Program* ExecutingProgram(const ExecutionContext& context, const Instruction* instruction) {
  Program* program = context.processor_ != nullptr ? context.processor_->GetProgram() : nullptr;
  return program != nullptr ? program : instruction->program();
}

// Looks the record up in the executing program, so the same instruction can see other buffers when
// a processor runs another program. The result refers to an element of the program's list and is
// not a copy. A negative index or one equal to the list's size fails a check.
const InputOutputBuffer& BufferRecord(const ExecutionContext& context, const Instruction* instruction, int64_t index) {
  const Program* program = ExecutingProgram(context, instruction);
  CHECK(program != nullptr);
  const std::vector<InputOutputBuffer>& buffers = program->io_buffers();
  const int64_t buffer_index = index;
  CHECK(buffer_index >= 0);
  CHECK(static_cast<size_t>(buffer_index) < buffers.size());
  return buffers[static_cast<size_t>(buffer_index)];
}

// Returns the operands from position `first` on. A start at or past the end gives an empty list;
// without that test the iterator would be formed beyond end(), which is undefined.
std::vector<Operand*> Tail(const std::vector<Operand*>& operands, size_t first) {
  if (first >= operands.size()) return {};
  return std::vector<Operand*>(operands.begin() + static_cast<std::ptrdiff_t>(first), operands.end());
}

// Needs a context with a processor: unlike ExecutingProgram, it dereferences processor_ without a
// test.
void Invalid(const ExecutionContext& context, const std::string& message) {
  context.processor_->ReportInvalidProgram(message);
}

// Reads an operand over the whole grid. A scalar gives a 1x1 array, so the caller has to pick
// element (0, 0) for it instead of indexing by lane. Other operands are indexed (x, y), and the
// shift class also covers the halo: a 4x4 grid with a halo of 2 in both directions gives 6x6.
Array2d<int64_t> ReadAllLanes(const ExecutionContext& context, const Operand* op) {
  Processor* processor = context.processor_;
  if (op->IsScalar()) {
    Array2d<int64_t> values(1, 1);
    values(0, 0) = op->Read(context);
    return values;
  }
  const bool shift_class = op->IsShiftClass();
  const int32_t columns = processor->GetWidth() + (shift_class ? processor->GetHaloWidth() : 0);
  const int32_t rows = processor->GetHeight() + (shift_class ? processor->GetHaloHeight() : 0);
  Array2d<int64_t> values(columns, rows);
  for (int32_t y = 0; y < rows; ++y) {
    // A fresh context is built for each lane, so the position in the caller's context plays no
    // part here.
    for (int32_t x = 0; x < columns; ++x) values(x, y) = op->Read(ExecutionContext{processor, x, y});
  }
  return values;
}

}  // namespace execution

namespace {

// Bounds of a width for saturation and overflow: widths 8, 16 and 32 only.
bool SaturationBounds(int width, bool is_signed, int64_t* low, int64_t* high) {
  // For another width, the bounds are left unset and the callers end with a fatal error. For width
  // 8 the bounds are -128 and 127 when signed, 0 and 255 when unsigned.
  if (width != 8 && width != 16 && width != 32) return false;
  *low = is_signed ? -(int64_t{1} << (width - 1)) : 0;
  *high = is_signed ? (int64_t{1} << (width - 1)) - 1 : (int64_t{1} << width) - 1;
  return true;
}

// The carry-in of an arithmetic instruction: bit 0 of a trailing predicate input, inverted for the
// opcodes with an inverted carry; 0 without one.
inline int64_t CarryIn(const ExecutionContext& context, const Instruction* instruction) {
  const std::vector<Operand*>& inputs = instruction->Inputs();
  // This return comes before the inversion, so an inverted-carry opcode without a predicate input
  // gets 0, not 1.
  if (inputs.empty() || !inputs.back()->IsPredicateOperand()) return 0;
  int64_t carry = inputs.back()->Read(context) & 1;
  if ((instruction->Meta() & META_INVERTED_CARRY) != 0) carry ^= 1;
  return carry;
}

// Both properties are required, so a predicate output that is not a data operand never has a flag
// written to it.
bool IsDataPredicate(const Operand* op) { return op->IsDataOperand() && op->IsPredicateOperand(); }

// The values of one lane's inputs, zeroed: on the stack for the usual counts, else on the heap (an
// instruction executes at every lane, so its values must not cost an allocation each time).
class LaneValues {
 public:
  explicit LaneValues(size_t count) {
    if (count > kOnStack) {
      // The vector is sized once and never grows afterwards, so the pointer taken from it stays
      // valid for the object's life.
      heap_.assign(count, 0);
      data_ = heap_.data();
    } else {
      std::fill_n(on_stack_, count, 0);
    }
  }
  // data_ may point into this object's own array; a member-wise copy would point into the source's
  // array instead.
  LaneValues(const LaneValues&) = delete;
  LaneValues& operator=(const LaneValues&) = delete;

  int64_t* data() { return data_; }
  int64_t& operator[](size_t i) { return data_[i]; }

 private:
  static constexpr size_t kOnStack = 24;
  // Only the first `count` elements are set by the constructor; the rest stay uninitialized and
  // must not be read.
  int64_t on_stack_[kOnStack];
  std::vector<int64_t> heap_;
  int64_t* data_ = on_stack_;
};

using execution::ArithmeticSources;
using execution::CarryOrOverflow;

// Resolves the data operands among the first `limit` inputs and the carry-in (CarryIn).
bool ResolveArithmeticSources(const Instruction* instruction, Processor* processor, int32_t columns, int32_t rows,
                              size_t limit, ArithmeticSources* sources) {
  const std::vector<Operand*>& inputs = instruction->Inputs();
  // The limit is the number of values the formula family takes: 3 for the plain instructions, 6
  // for the wide ones. Further inputs are not resolved as data.
  sources->count = inputs.size() < limit ? inputs.size() : limit;
  for (size_t i = 0; i < sources->count; ++i) {
    sources->data[i] = inputs[i]->IsDataOperand();
    // On failure the sources are only partly filled, so the caller has to give up the lane run
    // rather than use them.
    if (sources->data[i] && !inputs[i]->ResolveSource(processor, columns, rows, &sources->value[i])) return false;
  }
  // The trailing predicate may also lie among the first `limit` inputs. If it is a data operand it
  // is then resolved twice, as a value and as the carry, matching how Execute reads it both ways.
  sources->has_carry = !inputs.empty() && inputs.back()->IsPredicateOperand();
  // The flip is 1 only when there is a carry to flip, which keeps the rule of CarryIn that a
  // missing carry is 0 even for inverted opcodes.
  sources->carry_flip = sources->has_carry && (instruction->Meta() & META_INVERTED_CARRY) != 0 ? 1 : 0;
  return !sources->has_carry || inputs.back()->ResolveSource(processor, columns, rows, &sources->carry);
}

}  // namespace

// Computes the flag output from the raw result, which must not have been narrowed yet, since the
// flag depends on the bits above the width. Without the overflow modifier it is the bit just above
// the result: at width 16, 0xFFFF + 1 = 0x10000 has bit 16 set, so the carry is 1. With the
// modifier it tells whether the value lies outside the range of the type: a signed 16-bit sum of
// 40000 exceeds 32767, so the flag is set.
bool execution::CarryOrOverflow(const Instruction* instruction, int64_t raw, int width) {
  const InstructionModifiers& modifiers = instruction->modifiers();
  if (!modifiers.overflow_) {
    // A shift by 64 would be undefined, so at that width the carry counts as 0 before any
    // inversion.
    bool carry = width < 64 && ((static_cast<uint64_t>(raw) >> width) & 1) != 0;
    if ((instruction->Meta() & META_INVERTED_CARRY) != 0) carry = !carry;
    return carry;
  }
  int64_t low = 0;
  int64_t high = 0;
  // Overflow is defined only for the widths SaturationBounds knows. The wide instructions pass
  // twice their width, so a width of 32 arrives as 64 and ends here.
  if (!SaturationBounds(width, modifiers.signed_, &low, &high)) {
    LOG(FATAL) << "Unsupported instruction width: " << width;
  }
  return raw > high || raw < low;
}

// Goes through the instruction's own ComputeLane, the same formula that Execute calls for a single
// lane.
int64_t execution::VirtualFormula::Compute(ArithmeticInstruction* instruction, const ExecutionContext& context,
                                           int64_t a, int64_t b, int64_t c, int64_t carry) {
  return instruction->ComputeLane(context, a, b, c, carry);
}

// ---------------------------------------------------------------------------------------------
// Width operations

int64_t Instruction::SaturateToWidth(int64_t value, int width) const {
  const bool is_signed = modifiers_.signed_;
  int64_t low = 0;
  int64_t high = 0;
  if (!SaturationBounds(width, is_signed, &low, &high)) LOG(FATAL) << "Unsupported instruction width: " << width;
  // Clamps instead of wrapping: at width 8, 300 becomes 127 when signed and 255 when unsigned, and
  // -5 becomes 0 when unsigned.
  if (value < low) value = low;
  if (value > high) value = high;
  return Extend(value, width, is_signed);
}

// Counts data outputs at any position, not just leading ones. The wide instructions use the count
// to index outputs 0 and 1, so they rely on the data outputs coming first.
int Instruction::GetNumDataOutputs() const {
  int count = 0;
  for (const Operand* output : output_operands_) count += output->IsDataOperand() ? 1 : 0;
  return count;
}

// Counts over the whole input list, so the result can differ from the leading run that
// StoreInstruction uses when a non-data input stands in between.
int Instruction::GetNumDataInputs() const {
  int count = 0;
  for (const Operand* input : input_operands_) count += input->IsDataOperand() ? 1 : 0;
  return count;
}

// The lane width is the width of one formula result. For a modifier width of 16 it is 16 here, 8
// for the vector family, which works on halves, and 32 for the wide family.
int ArithmeticInstruction::LaneWidth() const { return modifiers_.width_; }
int VectorArithmeticInstruction::LaneWidth() const { return modifiers_.width_ / 2; }
int WideArithmeticInstruction::LaneWidth() const { return 2 * modifiers_.width_; }

// ---------------------------------------------------------------------------------------------
// Family bodies

void ArithmeticInstruction::Execute(const ExecutionContext& context) {
  // The carry and the values are all read before the first write, so an output may name the same
  // register as an input.
  const int64_t carry = CarryIn(context, this);
  // Absent inputs and inputs that are not data operands enter the formula as 0.
  int64_t value[3] = {0, 0, 0};
  const size_t count = input_operands_.size() < 3 ? input_operands_.size() : 3;
  for (size_t i = 0; i < count; ++i) {
    if (input_operands_[i]->IsDataOperand()) value[i] = ExtendToWidth(input_operands_[i]->Read(context), modifiers_.width_);
  }
  // r keeps its bits above the width: the result is narrowed at the write, while the flag below
  // needs the unnarrowed value.
  const int64_t r = ComputeLane(context, value[0], value[1], value[2], carry);
  // A formula that declines leaves both the result and the flag unwritten.
  if (execution::Declined(context)) return;
  if (!output_operands_.empty() && output_operands_[0]->IsDataOperand()) {
    output_operands_[0]->Write(context, FitToWidth(r, modifiers_.width_));
  }
  // At least two outputs are required, so a lone predicate output receives the narrowed result
  // from the write above and is not overwritten with the flag.
  if (output_operands_.size() >= 2 && IsDataPredicate(output_operands_.back())) {
    output_operands_.back()->Write(context, CarryOrOverflow(this, r, modifiers_.width_) ? 1 : 0);
  }
}

// Prepares a run over the grid by resolving the operands once instead of once per lane. The tests
// for the result and the flag repeat those of Execute and have to change together with them, or
// the two paths would write different outputs. False means some operand could not be resolved, and
// no lane has been computed.
bool execution::ArithmeticLanes::Resolve(ArithmeticInstruction* instruction, Processor* processor, int32_t columns,
                                        int32_t rows) {
  instruction_ = instruction;
  processor_ = processor;
  width_ = instruction->modifiers_.width_;
  signed_ = instruction->modifiers_.signed_;
  if (!ResolveArithmeticSources(instruction, processor, columns, rows, 3, &in_)) return false;
  const std::vector<Operand*>& outputs = instruction->Outputs();
  has_result_ = !outputs.empty() && outputs[0]->IsDataOperand();
  has_flag_ = outputs.size() >= 2 && IsDataPredicate(outputs.back());
  // A result that goes to two registers (a tee, in a fused bundle) is written to the first, then
  // to the second, as the tee writes it.
  const auto* tee = has_result_ ? dynamic_cast<const TeeOperand*>(outputs[0]) : nullptr;
  has_tee_ = tee != nullptr;
  if (has_tee_) {
    if (!tee->first()->ResolveTarget(processor, columns, rows, &result_) ||
        !tee->second()->ResolveTarget(processor, columns, rows, &tee_)) {
      return false;
    }
  } else if (has_result_ && !outputs[0]->ResolveTarget(processor, columns, rows, &result_)) {
    return false;
  }
  if (has_flag_ && !outputs.back()->ResolveTarget(processor, columns, rows, &flag_)) return false;
  kernels_ = ArithmeticKernels(instruction);
  return true;
}

// A false result comes before any lane has run, so nothing has been computed when the caller
// learns that this path is not available.
bool ArithmeticInstruction::ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) {
  execution::ArithmeticLanes lanes;
  if (!lanes.Resolve(this, processor, columns, rows)) return false;
  lanes.Run(columns, rows);
  return true;
}

// Overrides the grid path of the plain family, whose kernels take whole values and would not split
// them into halves; the lanes are left to Execute.
bool VectorArithmeticInstruction::ExecuteLanes(Processor*, int32_t, int32_t) { return false; }

// Applies the formula separately to the low and the high half of the operands. At width 16, adding
// 0x0305 and 0x0102 gives 0x07 in the low byte and 0x04 in the high one, packed as 0x0407. Both
// calls pass a carry of 0, so nothing crosses from one half to the other.
void VectorArithmeticInstruction::Execute(const ExecutionContext& context) {
  int64_t value[3] = {0, 0, 0};
  const size_t count = input_operands_.size() < 3 ? input_operands_.size() : 3;
  for (size_t i = 0; i < count; ++i) {
    if (input_operands_[i]->IsDataOperand()) value[i] = input_operands_[i]->Read(context);
  }
  const int h = static_cast<int>(base::DivideExactly(modifiers_.width_, 2));
  const int64_t lo = FitToWidth(ComputeLane(context, ExtendToWidth(value[0], h), ExtendToWidth(value[1], h),
                                            ExtendToWidth(value[2], h), 0),
                                h);
  if (execution::Declined(context)) return;
  const int64_t hi = FitToWidth(ComputeLane(context, ExtendToWidth(value[0] >> h, h), ExtendToWidth(value[1] >> h, h),
                                            ExtendToWidth(value[2] >> h, h), 0),
                                h);
  // Either half can decline, so the output is written only after both have gone through.
  if (execution::Declined(context)) return;
  if (!output_operands_.empty()) {
    // Without the mask a negative low half would carry its sign bits into the high half: at width
    // 16, -1 has to contribute 0xFF only.
    const uint64_t m = Mask(h);
    output_operands_[0]->Write(context,
                               static_cast<int64_t>(((static_cast<uint64_t>(hi) & m) << h) | (static_cast<uint64_t>(lo) & m)));
  }
}

// Works on values of twice the width, held as pairs of operands. A multiply takes two single-width
// factors in inputs 0 and 1, and its addend as low word in input 2 and high word in input 3. Other
// opcodes take the low words of both values first (0 and 1), then the high words (2 and 3). At
// width 16, in[0] = 0x5678 and in[2] = 0x1234 form a = 0x12345678.
void WideArithmeticInstruction::Execute(const ExecutionContext& context) {
  const int64_t carry = CarryIn(context, this);
  const int w = modifiers_.width_;
  const bool is_signed = modifiers_.signed_;
  const uint64_t m = Mask(w);
  int64_t in[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 6 && i < input_operands_.size(); ++i) {
    if (input_operands_[i]->IsDataOperand()) in[i] = input_operands_[i]->Read(context);
  }
  auto ext = [&](int64_t v) { return Extend(v, w, is_signed); };
  // At a width of 64 there is no room above the low word, and the shift would be out of range, so
  // the high word is dropped.
  auto high_half = [&](int64_t v) { return w >= 64 ? 0 : lane_math::Shl(v, w); };
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;
  if ((meta_ & META_MULTIPLY) != 0) {
    a = ExtendToWidth(in[0], w);
    b = ExtendToWidth(in[1], w);
    c = high_half(ext(in[3])) | static_cast<int64_t>(static_cast<uint64_t>(in[2]) & m);
  } else {
    // Only the high word carries the sign. The low word is masked, since its sign bits would
    // otherwise be or-ed over the high word.
    a = static_cast<int64_t>(static_cast<uint64_t>(in[0]) & m) | high_half(ext(in[2]));
    b = static_cast<int64_t>(static_cast<uint64_t>(in[1]) & m) | high_half(ext(in[3]));
  }
  const int64_t raw = ComputeLane(context, a, b, c, carry);
  if (execution::Declined(context)) return;
  // The narrowed r feeds the data outputs; raw is kept for the flag, which looks above twice the
  // width.
  const int64_t r = FitToWidth(raw, 2 * w);
  const int data_outputs = GetNumDataOutputs();
  if (data_outputs == 1) {
    // A single output receives only the low word, extended by the instruction's signedness.
    output_operands_[0]->Write(context, ext(r));
  } else if (data_outputs >= 2) {
    output_operands_[0]->Write(context, static_cast<int64_t>(static_cast<uint64_t>(r) & m));
    Operand* high = output_operands_[1];
    // The second output is either the high word or, for a predicate, a test of the whole
    // double-width result against zero. At width 16, r = 0x12340000 writes 0 to output 0 and
    // either 0x1234 or a predicate of 1 here. At width 64 the shift by 63 fills the word with the
    // sign.
    high->Write(context, high->IsPredicateOperand() ? (r != 0 ? 1 : 0) : ext(w >= 64 ? (r >> 63) : (r >> w)));
  }
  // Three outputs are required, so a predicate in second place keeps the nonzero test written
  // above and is not taken for the carry flag.
  if (output_operands_.size() >= 3 && IsDataPredicate(output_operands_.back())) {
    output_operands_.back()->Write(context, CarryOrOverflow(this, raw, 2 * w) ? 1 : 0);
  }
}

// The grid counterpart of WideArithmeticInstruction::Execute: the choice of low, high and flag
// outputs follows the same tests, and a change in one has to be made in the other. As with the
// plain family, false means that no lane has been computed.
bool execution::WideLanes::Resolve(WideArithmeticInstruction* instruction, Processor* processor, int32_t columns,
                                  int32_t rows) {
  instruction_ = instruction;
  processor_ = processor;
  if (!ResolveArithmeticSources(instruction, processor, columns, rows, 6, &in_)) return false;
  const std::vector<Operand*>& outputs = instruction->Outputs();
  data_outputs_ = instruction->GetNumDataOutputs();
  has_flag_ = outputs.size() >= 3 && IsDataPredicate(outputs.back());
  if (data_outputs_ >= 1 && !outputs[0]->ResolveTarget(processor, columns, rows, &low_)) return false;
  if (data_outputs_ >= 2 && !outputs[1]->ResolveTarget(processor, columns, rows, &high_)) return false;
  if (has_flag_ && !outputs.back()->ResolveTarget(processor, columns, rows, &flag_)) return false;
  high_predicate_ = data_outputs_ >= 2 && outputs[1]->IsPredicateOperand();
  width_ = instruction->modifiers_.width_;
  signed_ = instruction->modifiers_.signed_;
  multiply_ = (instruction->meta_ & META_MULTIPLY) != 0;
  run_ = WideKernel(instruction);
  // The formulas that cannot refuse the program: the wide adds, moves and bounds, and the
  // multiply-adds unless they saturate at a width saturation does not know (the narrowed
  // intermediate of 34 - precision bits, or the result of twice the width).
  switch (instruction->opcode_) {
    case OPCODE_addw:
    case OPCODE_subw:
    case OPCODE_movw:
    case OPCODE_maxw:
    case OPCODE_minw:
      faultless_ = true;
      break;
    case OPCODE_madww:
    case OPCODE_msubww:
    case OPCODE_madnw:
    case OPCODE_msubnw: {
      const InstructionModifiers& modifiers = instruction->modifiers_;
      const auto settled = [](int bits) { return bits == 8 || bits == 16 || bits == 32; };
      // A multiply-add at width 16 with a precision of 18 narrows to 34 - 18 = 16 bits and ends at
      // 32, both known, so it is faultless. At width 32 the result has 64 bits, so a saturating
      // one is not.
      faultless_ = !modifiers.saturate_ ||
                   ((modifiers.precision_ == 0 || settled(34 - modifiers.precision_)) && settled(2 * modifiers.width_));
      break;
    }
    default:
      // An opcode not listed above counts as able to refuse, so a new wide opcode is treated with
      // caution until it is added.
      faultless_ = false;
      break;
  }
  return true;
}

bool WideArithmeticInstruction::ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) {
  execution::WideLanes lanes;
  if (!lanes.Resolve(this, processor, columns, rows)) return false;
  lanes.Run(columns, rows);
  return true;
}

// The halves have to be split apart, which the wide kernels inherited from the base family do not
// do, so Execute handles each lane.
bool WideVectorArithmeticInstruction::ExecuteLanes(Processor*, int32_t, int32_t) { return false; }

// Multiplies the halves separately and writes each double-width product to its own output: the low
// halves go to output 0, the high halves to output 1. At width 16, 0x0203 and 0x0405 with zero
// addends give 3 * 5 = 15 and 2 * 4 = 8.
void WideVectorArithmeticInstruction::Execute(const ExecutionContext& context) {
  int64_t in[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 6 && i < input_operands_.size(); ++i) {
    if (input_operands_[i]->IsDataOperand()) in[i] = input_operands_[i]->Read(context);
  }
  const int h = static_cast<int>(base::DivideExactly(modifiers_.width_, 2));
  const int w = modifiers_.width_;
  // With exactly three inputs the addends are packed as two halves in input 2. Otherwise each lane
  // has a full-width addend, input 2 for the first and input 3 for the second.
  const bool three_inputs = input_operands_.size() == 3;
  CHECK(Meta() & META_MULTIPLY) << "WideVectorArithmeticInstruction has only been implemented for dmadnw and dmadww";
  int64_t a = ExtendToWidth(in[0], h);
  int64_t b = ExtendToWidth(in[1], h);
  int64_t c = ExtendToWidth(in[2], three_inputs ? h : w);
  const int64_t first = ComputeLane(context, a, b, c, 0);
  if (execution::Declined(context)) return;
  // All inputs were copied into in[] beforehand, so this write cannot disturb the second lane even
  // if the output shares a register with an input.
  if (!output_operands_.empty()) output_operands_[0]->Write(context, FitToWidth(first, w));
  a = ExtendToWidth(in[0] >> h, h);
  b = ExtendToWidth(in[1] >> h, h);
  c = three_inputs ? ExtendToWidth(in[2] >> h, h) : ExtendToWidth(in[3], w);
  const int64_t second = ComputeLane(context, a, b, c, 0);
  if (execution::Declined(context)) return;
  if (output_operands_.size() >= 2) output_operands_[1]->Write(context, FitToWidth(second, w));
}

// The values keep the positions of their inputs, with 0 standing in for inputs that are not data,
// so the formula can index them by operand number.
void LoadInstruction::Execute(const ExecutionContext& context) {
  LaneValues values(input_operands_.size());
  for (size_t i = 0; i < input_operands_.size(); ++i) {
    if (input_operands_[i]->IsDataOperand()) values[i] = ExtendToWidth(input_operands_[i]->Read(context), modifiers_.width_);
  }
  const std::pair<bool, int64_t> result = ComputeLane(context, values.data());
  if (execution::Declined(context)) return;
  // The first member tells whether the load produced a value. If not, the output is left
  // unwritten.
  if (result.first) {
    CHECK(!output_operands_.empty());
    output_operands_[0]->Write(context, FitToWidth(result.second, modifiers_.width_));
  }
}

// The leading data inputs are the address operands followed by the value to store: with four of
// them, the first three are addresses and the fourth is the value.
void StoreInstruction::Execute(const ExecutionContext& context) {
  const size_t n = CountLeadingDataInputs();
  // n is unsigned, so without this check a store with no data inputs would wrap n - 1 around to a
  // huge count.
  CHECK_GE(n, 1u);
  LaneValues addresses(n - 1);
  for (size_t j = 0; j + 1 < n; ++j) {
    addresses[j] = ExtendToWidth(input_operands_[j]->Read(context), modifiers_.width_);
  }
  const int64_t value = FitToWidth(input_operands_[n - 1]->Read(context), modifiers_.width_);
  ComputeLane(context, addresses.data(), static_cast<int>(n - 1), value);
}

void branchInstruction::Execute(const ExecutionContext& context) {
  // The back end writes its branches as (Null, predicate, target); the leading Null is passed over.
  const int first =
      input_operands_.size() == 3 && input_operands_[0]->ConstantType() == OPERAND_CONSTANT_Null ? 1 : 0;
  // Any nonzero predicate takes the branch; otherwise the jump target is not touched.
  if (Input(first)->Read(context) != 0) context.processor_->SetJumpTarget(Input(first + 1)->Read(context));
  // The link value is written whether or not the branch is taken, and only after the predicate and
  // target have been read.
  if (!output_operands_.empty() && output_operands_[0]->IsData()) {
    output_operands_[0]->Write(context, context.processor_->link_value());
  }
}

// ---------------------------------------------------------------------------------------------
// Grid coordinates of memory instructions

void MemoryInstruction::CheckGridCoordinates() const {
  // The size first: an instruction without its coordinates must fail the check, not be read past.
  CHECK_GT(input_operands_.size(), static_cast<size_t>(GRID_Z_COORD));
  // Only x and y must be position operands; z is not held to that.
  CHECK(((input_operands_[GRID_X_COORD]->Meta() & OPERAND_POSITION) != 0) &&
        ((input_operands_[GRID_Y_COORD]->Meta() & OPERAND_POSITION) != 0));
}

// Turns one coordinate group into either an absolute grid position or a distance from the
// executing lane, depending on the processor's mode. The group holds the coordinate first and its
// scale, offset and divisor at fixed places.
int64_t MemoryInstruction::ResolveGridCoordinate(int dimension, const ExecutionContext& context,
                                                  const int64_t* group) const {
  const int64_t coordinate = group[0];
  const int64_t scale = group[GRID_COORD_SCALE];
  const int64_t offset = group[GRID_COORD_OFFSET];
  const int64_t divisor = group[GRID_COORD_DIVISOR];
  // A coordinate may be scaled up or divided down, but not both at once.
  CHECK(scale == 1 || divisor == 1);
  if (context.processor_->absolute_grid_coordinates()) {
    // With scale 1, offset 1 and divisor 2, coordinate 5 gives floor(6 / 2) = 3.
    return lane_math::FloorDiv(offset + scale * coordinate, divisor);
  }
  const int64_t lane = execution::LaneCoordinate(dimension == 0 ? context.x : context.y);
  const int64_t f = context.processor_->GetOrigin(dimension) + lane;
  // f is the lane's own position on the full grid. With divisor 1 the f terms cancel and leave
  // offset + scale * (coordinate - f): for f = 10, coordinate 12, scale 2 and offset 1 the result
  // is 5. With divisor 2, f = 5, coordinate 7 and no offset, v = 7 - 4 = 3 and the result is 1,
  // the distance between the divided positions 3 and 2.
  const int64_t v = offset + f + scale * (coordinate - f) - divisor * lane_math::FloorDiv(f, divisor);
  return lane_math::FloorDiv(v, divisor);
}

// Packs a buffer and a z into one number, with 1024 components for each buffer id. For id 2 and
// min_z_ 3, z = 5 gives 2 + 2048 = 2050. The checks keep a component from running into the range
// of the neighbouring id. The record comes from the instruction's own program, not the processor's
// as in BufferRecord.
int64_t MemoryInstruction::ComponentIndex(int64_t buffer, int64_t z) const {
  CHECK(program_ != nullptr);
  const InputOutputBuffer& record = program_->GetIOBuffer(buffer);
  const int64_t component = z - record.min_z_;
  CHECK_GE(component, 0);
  CHECK_LT(component, 1024);
  return component + 1024 * record.buffer_id_;
}

// ---------------------------------------------------------------------------------------------
// Stalls and copies

void Instruction::StallCheck(const ExecutionContext& context, int64_t index) {
  // Waits on one interlock entry, with three outcomes: an unreadable entry halts the processor, a
  // zero entry lets the copies go through and ends the stall, and any other value makes the
  // instruction wait.
  Processor* processor = context.processor_;
  Memory& interlocks = processor->InterlockMemory();
  const uint32_t entry = static_cast<uint32_t>(index);
  if (!interlocks.IsReadable(entry, 0, 0)) {
    processor->Halt();
    return;
  }
  if (interlocks.Read(entry, 0, 0, "unknown") == 0) {
    // Input 0 is left out of the copy, so input 1 goes to output 0, input 2 to output 1 and so on.
    CopyInputsToOutputs(context, execution::Tail(input_operands_, 1), output_operands_);
    processor->EndStall(index);
    return;
  }
  // Stepping the counter back makes the same instruction come up again, so the entry is read anew
  // on each attempt.
  processor->SetPc(processor->GetPc() - 1);
  processor->Stall();
}

// Pairs inputs and outputs by position up to the shorter list; the surplus on either side is
// ignored.
void CopyInputsToOutputs(const ExecutionContext& context, const std::vector<Operand*>& inputs,
                         const std::vector<Operand*>& outputs) {
  Processor* processor = context.processor_;
  for (size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
    Operand* input = inputs[i];
    Operand* output = outputs[i];
    // Outputs that are not registers are passed over, but they still use up their position in the
    // pairing.
    if (!output->IsRegister()) continue;
    if (input->IsScalar()) {
      // A scalar is copied once, at the caller's own position, instead of once per lane.
      output->Write(context, input->Read(context));
      continue;
    }
    // The extent follows the input's class, not the output's: a shift-class input is copied with
    // its halo.
    const bool shift_class = input->IsShiftClass();
    const int32_t columns = processor->GetWidth() + (shift_class ? processor->GetHaloWidth() : 0);
    const int32_t rows = processor->GetHeight() + (shift_class ? processor->GetHaloHeight() : 0);
    for (int32_t x = 0; x < columns; ++x) {
      for (int32_t y = 0; y < rows; ++y) {
        const ExecutionContext lane{processor, x, y};
        output->Write(lane, input->Read(lane));
      }
    }
  }
}
