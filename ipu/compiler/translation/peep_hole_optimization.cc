/*
 * Rewrites a program's instructions in place in two sweeps, first matching expressions that span
 * several instructions and then simplifying single instructions. The constructor builds the table
 * of patterns, and both sweeps splice their replacement in through shared helpers that also
 * release operands left without a reader. The sweeps must keep their order, because the second
 * turns a div by 2 into a shr by 1, a form the averaging patterns do not match. Constants of
 * commutative instructions are moved to second place beforehand, which is where the power-of-two
 * rules look for them.
 */
#include "ipu/compiler/translation/peep_hole_optimization.h"

#include <optional>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using pattern::CapturePattern;
using pattern::ConsumerWidthPattern;
using pattern::ImmediatePattern;
using pattern::OperandPattern;
using pattern::ProducerPattern;
using pattern::WidthPattern;

using PatternPtr = std::unique_ptr<OperandPattern>;

PatternPtr Capture(uint64_t index) { return std::make_unique<CapturePattern>(index); }
PatternPtr Immediate(int64_t value) { return std::make_unique<ImmediatePattern>(std::set<int64_t>{value}); }

// `b` is null for an opcode with one input, such as abs.
PatternPtr Producer(int opcode, PatternPtr a, PatternPtr b) {
  std::vector<PatternPtr> inputs;
  inputs.push_back(std::move(a));
  if (b != nullptr) inputs.push_back(std::move(b));
  return std::make_unique<ProducerPattern>(static_cast<uint32_t>(opcode), std::move(inputs), false);
}

// An operand `width` bits wide (or narrower with `allow_narrower`), a mov looked through, captured.
PatternPtr Leaf(int64_t width, bool allow_narrower, uint64_t index) {
  return std::make_unique<WidthPattern>(width, true, allow_narrower, Capture(index));
}

// Consumers at most `consumer_width` wide, produced at `width` by `expression`.
PatternPtr AtRoot(int64_t consumer_width, int64_t width, PatternPtr expression) {
  return std::make_unique<ConsumerWidthPattern>(
      consumer_width, std::make_unique<WidthPattern>(width, false, false, std::move(expression)));
}

// div(add(add(A, B), 1), 2).
PatternPtr Average(int64_t leaf_width, bool allow_narrower) {
  // The added 1 makes the halving round up: 3 and 4 give (3 + 4 + 1) / 2 = 4. The sum needs more
  // bits than its leaves, since 255 + 255 + 1 = 511 does not fit 8 bits, so the callers pair it
  // with an AtRoot width of twice the leaf width.
  return Producer(OPCODE_div,
                  Producer(OPCODE_add,
                           Producer(OPCODE_add, Leaf(leaf_width, allow_narrower, 0), Leaf(leaf_width, allow_narrower, 1)),
                           Immediate(1)),
                  Immediate(2));
}

bool IsCommutative(const Instruction* inst) { return (inst->Meta() & META_COMMUTATIVE) != 0; }

// The replacement that SimplifyInstruction builds: an opcode and its inputs (a mov of one input
// is a copy).
struct Replacement {
  int opcode;
  std::vector<Operand*> inputs;
};

Replacement Copy(Operand* source) { return {OPCODE_mov, {source}}; }
Operand* NewConstant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// The raw value of input 1 when it is a constant power of two above 0.
std::optional<int64_t> PowerOfTwoInput1(const Instruction* inst) {
  if (inst->Inputs().size() < 2 || !inst->Input(1)->IsConstant() || !inst->Input(1)->IsData()) return std::nullopt;
  const int64_t p = inst->ReadConstantInput(1);
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (p <= 0 || (p & (p - 1)) != 0) return std::nullopt;
  return p;
}

// Needs p above 0, as __builtin_clzll is undefined for 0. For 8 it counts 60 leading zeros and the
// result is 3.
int Log2(int64_t p) { return 63 - __builtin_clzll(static_cast<uint64_t>(p)); }

// The first rule that fits wins, which matters where rules overlap: mul by 1 becomes a copy before
// the power-of-two rule could make it a shl by 0.
std::optional<Replacement> FindSimplification(Instruction* inst) {
  const int opcode = inst->Opcode();
  const size_t n = inst->Inputs().size();
  // The index is tested first so that IsConstantInt is not asked about an input the instruction
  // lacks.
  const auto is = [&](int index, int64_t value) {
    return static_cast<size_t>(index) < n && inst->IsConstantInt(index, value);
  };
  const bool same = n >= 2 && inst->Input(0) == inst->Input(1);
  const auto one_of = [opcode](std::initializer_list<int> opcodes) {
    for (int candidate : opcodes) {
      if (candidate == opcode) return true;
    }
    return false;
  };
  Operand* in0 = n > 0 ? inst->Input(0) : nullptr;
  Operand* in1 = n > 1 ? inst->Input(1) : nullptr;

  if (one_of({OPCODE_add, OPCODE_sub, OPCODE_shr, OPCODE_shl}) && is(1, 0)) return Copy(in0);
  if (one_of({OPCODE_and, OPCODE_or, OPCODE_avg}) && same) return Copy(in0);
  if (opcode == OPCODE_absd && is(1, 0)) return Replacement{OPCODE_abs, {in0}};
  if (one_of({OPCODE_or, OPCODE_xor}) && is(1, 0)) return Copy(in0);
  if (one_of({OPCODE_mul, OPCODE_div}) && is(1, 1)) return Copy(in0);
  if (opcode == OPCODE_add && is(0, 0)) return Copy(in1);
  if (opcode == OPCODE_mul && is(0, 1)) return Copy(in1);
  if (one_of({OPCODE_sub, OPCODE_xor, OPCODE_absd}) && same) return Copy(NewConstant(0));
  if (opcode == OPCODE_and && is(1, -1)) return Copy(in0);
  if (opcode == OPCODE_or && is(1, -1)) return Copy(NewConstant(-1));
  if (opcode == OPCODE_mul && (is(0, 0) || is(1, 0))) return Copy(NewConstant(0));
  // For these opcodes a zero counts only as input 0; a div whose divisor is 0 stays as it is.
  if (one_of({OPCODE_div, OPCODE_shr, OPCODE_shl, OPCODE_and}) && is(0, 0)) return Copy(NewConstant(0));
  if (opcode == OPCODE_mul && is(1, -1)) return Replacement{OPCODE_sub, {NewConstant(0), in0}};
  if (opcode == OPCODE_sel && n >= 3 && in0->IsConstant()) {
    return Copy(inst->ReadConstantInput(0) != 0 ? in1 : inst->Input(2));
  }
  if (opcode == OPCODE_rem) {
    // The mask keeps the low bits: rem by 8 becomes and with 7.
    if (const std::optional<int64_t> p = PowerOfTwoInput1(inst)) return Replacement{OPCODE_and, {in0, NewConstant(*p - 1)}};
  }
  if (opcode == OPCODE_div) {
    if (const std::optional<int64_t> p = PowerOfTwoInput1(inst)) return Replacement{OPCODE_shr, {in0, NewConstant(Log2(*p))}};
  }
  if (one_of({OPCODE_seq, OPCODE_sne}) && same) {
    return Copy(CreateConstantOperand(OPERAND_CONSTANT_PredicateConstant, opcode == OPCODE_seq ? 1 : 0));
  }
  if (opcode == OPCODE_mul) {
    if (const std::optional<int64_t> p = PowerOfTwoInput1(inst)) return Replacement{OPCODE_shl, {in0, NewConstant(Log2(*p))}};
  }
  if (one_of({OPCODE_shift, OPCODE_rdnx, OPCODE_rdny}) && n > 0 && in0->IsScalar()) return Copy(in0);
  // When the result enters a block the mov stays, since SimplifyInstruction could not replace it
  // by a constant there and would only build the same mov again.
  if (opcode == OPCODE_mov && n > 0 && in0->IsConstant() && !IsUsedByBlockStart(inst->Output(0))) return Copy(in0);
  return std::nullopt;
}

}  // namespace

void OrderCommutativeInputs(Instruction* inst) {
  if (!IsCommutative(inst) || inst->Inputs().size() != 2) return;
  // With two constants a swap would gain nothing, so they keep their order.
  if (inst->Input(0)->IsConstant() && !inst->Input(1)->IsConstant()) {
    std::swap(inst->input_operands_[0], inst->input_operands_[1]);
  }
}

void SimplifyInstruction(Instruction* inst) {
  if (inst->HasSideEffects() || inst->Outputs().size() != 1) return;
  std::optional<Replacement> replacement = FindSimplification(inst);
  if (!replacement) return;
  Program* program = inst->program();
  Operand* result = inst->Output(0);
  if (replacement->opcode == OPCODE_mov) {
    Operand* source = replacement->inputs[0];
    // A register can stand in for the result everywhere, but a constant cannot be put into a block
    // instruction, so that case falls through and builds a mov.
    if (source->IsRegister() || !IsUsedByBlockInstruction(result)) {
      ReplaceOperand(result, source);
      RemoveInstructionAndRelease(inst, false);
      // A constant made by FindSimplification may have found no reader, so it is released here if
      // unused.
      ReleaseUnused(program, {source});
      return;
    }
  }
  Instruction* simpler = CreateInstruction(inst, replacement->opcode);
  for (Operand* input : replacement->inputs) simpler->AddInput(input);
  simpler->set_modifiers(inst->modifiers());
  // Copied before the replacement, because the operands are checked for remaining readers once
  // inst has been replaced.
  std::vector<Operand*> old_inputs(inst->Inputs().begin(), inst->Inputs().end());
  ReplaceInstruction(inst, simpler, true);
  ReleaseUnused(program, old_inputs);
}

PeepHoleOptimization::PeepHoleOptimization(Program* program) : BaseTranslation(program) {
  // Table order is match order. An exclusive rewrite is refused when an inner result has another
  // reader. The difference is taken at 32 bits because 32767 - (-32768) = 65535 does not fit a
  // signed 16-bit value.
  rewrites_.push_back({true,
                       AtRoot(16, 32,
                              Producer(OPCODE_abs,
                                       std::make_unique<WidthPattern>(
                                           32, false, false, Producer(OPCODE_sub, Leaf(16, false, 0), Leaf(16, false, 1))),
                                       nullptr)),
                       OPCODE_absd, 0});
  rewrites_.push_back({false, AtRoot(16, 16, Average(8, false)), OPCODE_avg, 8});
  rewrites_.push_back({false, AtRoot(16, 32, Average(16, true)), OPCODE_avg, 16});
  rewrites_.push_back({false, AtRoot(32, 64, Average(32, true)), OPCODE_avg, 32});
  // Subtracting a negation is an addition: 7 - (0 - 3) = 10 = 7 + 3.
  rewrites_.push_back(
      {true, Producer(OPCODE_sub, Capture(0), Producer(OPCODE_sub, Immediate(0), Capture(1))), OPCODE_add, 0});
}

PeepHoleOptimization::PeepHoleOptimization(Program* program, const TranslatorOptions&)
    : PeepHoleOptimization(program) {}

PeepHoleOptimization::~PeepHoleOptimization() = default;

bool PeepHoleOptimization::ApplyPatterns(Instruction* inst) {
  if (inst->HasSideEffects() || inst->Outputs().size() != 1) return false;
  pattern::MatchContext context;
  for (const Rewrite& rewrite : rewrites_) {
    // Captures left by a pattern that failed halfway must not reach the next one.
    context.captures.clear();
    context.extra_inputs.clear();
    context.root = inst->Output(0);
    context.exclusive = rewrite.exclusive;
    context.log_failures = false;
    if (!rewrite.pattern->Match(&context, context.root)) continue;
    const int width = rewrite.width != 0 ? rewrite.width : inst->modifiers().width();
    Instruction* rewritten = pattern::RewriteInstruction(inst, rewrite.opcode, width, &context);
    // The captures can arrive with the constant first: 5 - (0 - x) becomes add 5, x and then add
    // x, 5.
    OrderCommutativeInputs(rewritten);
    return true;
  }
  return false;
}

void PeepHoleOptimization::Translate() {
  for (auto it = program_->instructions().begin(); it != program_->instructions().end();) {
    // The iterator moves on before the rewrite, which may take inst out of the list.
    Instruction* inst = *it++;
    OrderCommutativeInputs(inst);
    ApplyPatterns(inst);
  }
  for (auto it = program_->instructions().begin(); it != program_->instructions().end();) {
    Instruction* inst = *it++;
    SimplifyInstruction(inst);
  }
}

}  // namespace translation
