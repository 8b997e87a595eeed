#include "ipu/compiler/machine_specific/lower_multiply.h"

#include <cstdint>
#include <set>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

using pattern::MatchContext;
using pattern::OperandPattern;

namespace {

using P = std::unique_ptr<OperandPattern>;

// Shift amounts, rounding constants and shift-left amounts the patterns accept.
const std::set<int64_t> kShifts = {8, 12, 16};
const std::set<int64_t> kRounding = {128, 2048};
const std::set<int64_t> kShiftLeft = {1, 2, 3, 4, 5, 6, 7, 8};

P C(uint64_t index) { return std::make_unique<pattern::CapturePattern>(index); }
P W16(P next) { return std::make_unique<pattern::WidthPattern>(16, false, false, std::move(next)); }
P W32(P next) { return std::make_unique<pattern::WidthPattern>(32, false, false, std::move(next)); }
P U16(P next) { return std::make_unique<pattern::ConsumerWidthPattern>(16, std::move(next)); }
P Imm(const std::set<int64_t>& values, uint64_t index) {
  return std::make_unique<pattern::ImmediatePattern>(values, C(index));
}
P Producer(int opcode, P a, P b, bool same_signedness = false) {
  std::vector<P> inputs;
  inputs.push_back(std::move(a));
  if (b != nullptr) inputs.push_back(std::move(b));
  return std::make_unique<pattern::ProducerPattern>(opcode, std::move(inputs), same_signedness);
}
// The 16 x 16 product widened to 32 bits.
P Product() { return W32(Producer(OPCODE_mul, W16(C(0)), W16(C(1)))); }
// The product shifted right by a shift amount (capture 3).
P ShiftedProduct() { return W32(Producer(OPCODE_shr, Product(), Imm(kShifts, 3))); }
// The product plus a rounding constant (capture 4), shifted right (capture 3).
P RoundedProduct() {
  return W32(Producer(OPCODE_shr, Producer(OPCODE_add, Product(), Imm(kRounding, 4)), Imm(kShifts, 3)));
}

int Precision(int64_t shift) {
  switch (shift) {
    case 1: return INSTRUCTION_MODIFIER_f1;
    case 2: return INSTRUCTION_MODIFIER_f2;
    case 4: return INSTRUCTION_MODIFIER_f4;
    case 8: return INSTRUCTION_MODIFIER_f8;
    case 12: return INSTRUCTION_MODIFIER_f12;
    case 16: return INSTRUCTION_MODIFIER_f16;
    default: LOG(FATAL) << "Unimplemented code " << shift; return 0;
  }
}

Operand* Capture(const MatchContext& context, size_t index) {
  return index < context.captures.size() ? context.captures[index] : nullptr;
}

// The last capture is the shift amount: it becomes the precision modifier of a `mad`/`msub` at 32
// bits for a shift of 16, else of `madnn`/`msubnn` at 16 bits.
Instruction* PrecisionRewrite(Instruction* inst, int wide_opcode, int narrow_opcode, MatchContext* context) {
  const int64_t shift = ReadConstant(context->captures.back());
  context->captures.pop_back();
  const bool wide = shift == 16;
  Instruction* replacement =
      pattern::RewriteInstruction(inst, wide ? wide_opcode : narrow_opcode, wide ? 32 : 16, context);
  replacement->AddModifier(Precision(shift));
  return replacement;
}

// Capture 4 is the rounding constant of a shift by capture 3 (half its unit), and is dropped.
bool DropRoundingConstant(MatchContext* context) {
  const int64_t rounding = ReadConstant(Capture(*context, 4));
  const int64_t shift = ReadConstant(Capture(*context, 3));
  if (rounding != (int64_t{1} << (shift - 1))) return false;
  context->captures.resize(4);
  return true;
}

// Capture 2, the addend, is absent from the pattern and becomes Zero.
void ZeroAddend(MatchContext* context) {
  if (context->captures.size() < 3) context->captures.resize(3, nullptr);
  CHECK(context->captures[2] == nullptr);
  context->captures[2] = lowering::Zero();
}

}  // namespace

LowerMultiply::LowerMultiply(Program* program) : BaseTranslation(program) {}

LowerMultiply::~LowerMultiply() = default;

void LowerMultiply::BuildPatterns() {
  patterns_.clear();
  // 1, 2: c + (a * b >> k), (a * b >> k) - c.
  patterns_.push_back(W16(Producer(OPCODE_add, ShiftedProduct(), C(2))));
  patterns_.push_back(W16(Producer(OPCODE_sub, ShiftedProduct(), C(2))));
  // 3: c + 16-bit ((a * b + r) >> k).
  patterns_.push_back(W16(Producer(OPCODE_add, W16(Producer(OPCODE_mov, RoundedProduct(), nullptr)), W16(C(2)))));
  // 4, 5: (a * b + r) >> k and a * b >> k read only at 16 bits.
  patterns_.push_back(U16(RoundedProduct()));
  patterns_.push_back(U16(ShiftedProduct()));
  // 6: a * b + c of one signedness.
  patterns_.push_back(Producer(OPCODE_add, Producer(OPCODE_mul, C(0), C(1), true), C(2), true));
  // 7: c + (a << n) at 32 bits.
  patterns_.push_back(W32(Producer(OPCODE_add, W32(Producer(OPCODE_shl, W16(C(0)), Imm(kShiftLeft, 1))), C(2))));
  // 8: a * b - c of one signedness.
  patterns_.push_back(Producer(OPCODE_sub, Producer(OPCODE_mul, C(0), C(1), true), C(2), true));
  // 9, 10, 11.
  patterns_.push_back(Producer(OPCODE_mulhi, C(0), C(1)));
  patterns_.push_back(Producer(OPCODE_mul, C(0), C(1)));
  patterns_.push_back(Producer(OPCODE_addfp, Producer(OPCODE_mulfp, C(0), C(1)), C(2)));
}

void LowerMultiply::Translate() {
  if (patterns_.empty()) BuildPatterns();
  const auto& list = program_->instructions();
  // From the last instruction to the first; the instructions a rewrite makes are not visited, and
  // those it removes (the matched producers) are skipped.
  std::vector<Instruction*> order(list.rbegin(), list.rend());
  std::set<Instruction*> live(list.begin(), list.end());
  for (Instruction* inst : order) {
    if (live.count(inst) == 0 || inst->Outputs().empty()) continue;
    if (TryPatterns(inst)) live = std::set<Instruction*>(list.begin(), list.end());
  }
}

bool LowerMultiply::TryPatterns(Instruction* inst) {
  for (size_t row = 0; row < patterns_.size(); ++row) {
    MatchContext context;
    context.exclusive = true;
    context.root = inst->Output(0);
    if (!patterns_[row]->Match(&context, context.root)) continue;
    if (Apply(static_cast<int>(row) + 1, inst, &context)) return true;
  }
  return false;
}

bool LowerMultiply::Apply(int row, Instruction* inst, MatchContext* context) {
  const int width = inst->modifiers().width();
  switch (row) {
    case 1:
      PrecisionRewrite(inst, OPCODE_mad, OPCODE_madnn, context);
      return true;
    case 2:
      PrecisionRewrite(inst, OPCODE_msub, OPCODE_msubnn, context);
      return true;
    case 3:
      if (!DropRoundingConstant(context)) return false;
      PrecisionRewrite(inst, OPCODE_mad, OPCODE_madnn, context)->AddModifier(INSTRUCTION_MODIFIER_rtn);
      return true;
    case 4:
      if (!DropRoundingConstant(context)) return false;
      ZeroAddend(context);
      PrecisionRewrite(inst, OPCODE_mad, OPCODE_madnn, context)->AddModifier(INSTRUCTION_MODIFIER_rtn);
      return true;
    case 5:
      ZeroAddend(context);
      PrecisionRewrite(inst, OPCODE_mad, OPCODE_madnn, context);
      return true;
    case 6:
      pattern::RewriteInstruction(inst, width == 32 ? OPCODE_mad : OPCODE_madnn, width, context);
      return true;
    case 7: {
      const int64_t shift = ReadConstant(context->captures[1]);
      context->captures[1] = lowering::Const(int64_t{1} << shift);
      pattern::RewriteInstruction(inst, OPCODE_mad, width, context);
      return true;
    }
    case 8:
      pattern::RewriteInstruction(inst, width == 32 ? OPCODE_msub : OPCODE_msubnn, width, context);
      return true;
    case 9: {
      context->captures.push_back(lowering::Zero());
      context->captures.push_back(lowering::Zero());
      Instruction* madww = pattern::RewriteInstruction(inst, OPCODE_madww, width, context);
      // The high half: outputs (Null, result).
      Operand* result = SwapOutput(madww, 0, lowering::Null());
      madww->AddOutput(result);
      return true;
    }
    case 10:
      if (width >= 32) return false;
      context->captures.push_back(lowering::Zero());
      pattern::RewriteInstruction(inst, OPCODE_madnn, width, context);
      return true;
    case 11:
      pattern::RewriteInstruction(inst, OPCODE_madfp, width, context);
      return true;
    default:
      return false;
  }
}

}  // namespace translation
