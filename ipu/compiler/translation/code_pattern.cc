/*
 * Matches small expression trees by walking from an operand to its producer and on to that
 * producer's inputs, then replaces the matched root with a single instruction. Each pattern checks
 * one property and passes the operand on to the next pattern in its chain. The MatchContext
 * carries captured operands and non-data inputs from the match to RewriteInstruction, so a rewrite
 * must follow a successful match with the same context. A failed match can leave entries behind in
 * it.
 */
#include "ipu/compiler/translation/code_pattern.h"

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace pattern {
namespace {

// An operand without a producer counts as 16 bits wide.
int64_t ProducerWidth(const Operand* operand) {
  return operand->producer() == nullptr ? 16 : operand->producer()->modifiers().width();
}

}  // namespace

OperandPattern::~OperandPattern() = default;

bool OperandPattern::MatchNext(MatchContext* context, Operand* operand) const {
  return next_ == nullptr || next_->Match(context, operand);
}

bool CapturePattern::Match(MatchContext* context, Operand* operand) const {
  // Captures may arrive in any order, so skipped slots are filled with null: capturing index 2
  // first makes three slots. Indices should have no gaps, because RewriteInstruction adds every
  // slot as an input.
  if (context->captures.size() < index_ + 1) context->captures.resize(index_ + 1, nullptr);
  context->captures[index_] = operand;
  return MatchNext(context, operand);
}

bool WidthPattern::Match(MatchContext* context, Operand* operand) const {
  int64_t width = ProducerWidth(operand);
  // Looks through one mov at most. On success the rest of the chain sees the mov's source, so a
  // later capture takes that operand and not the mov's result.
  if (width != width_ && look_through_mov_ && operand->producer() != nullptr &&
      operand->producer()->Opcode() == OPCODE_mov) {
    operand = operand->producer()->Input(0);
    width = ProducerWidth(operand);
  }
  if (width != width_ && !(width < width_ && allow_narrower_)) {
    if (context->log_failures) {
      VLOG(1) << "Failed width check for " << operand->ToString() << " " << width << " " << width_ << "\n";
    }
    return false;
  }
  return MatchNext(context, operand);
}

bool ConsumerWidthPattern::Match(MatchContext* context, Operand* operand) const {
  // An operand without consumers passes, and one wider consumer is enough to fail.
  for (const Instruction* consumer : operand->consumers()) {
    if (consumer->modifiers().width() > width_) return false;
  }
  return MatchNext(context, operand);
}

bool ImmediatePattern::Match(MatchContext* context, Operand* operand) const {
  const bool found = operand->IsConstant() && !operand->consumers().empty() &&
                     values_.count(ReadConstant(operand)) != 0;
  if (!found) {
    if (context->log_failures) VLOG(1) << "Failed immediate pattern check " << operand->ToString();
    return false;
  }
  return MatchNext(context, operand);
}

bool ProducerPattern::MatchInputs(MatchContext* context, const Instruction* producer, bool reverse) const {
  // In reverse the patterns are taken from last to first while the inputs keep their order.
  int64_t index = reverse ? static_cast<int64_t>(inputs_.size()) - 1 : 0;
  for (Operand* input : producer->Inputs()) {
    if (!input->IsData()) {
      context->extra_inputs.push_back(input);
      continue;
    }
    // More data inputs than patterns is a mismatch. Non-data inputs use up no pattern and are kept
    // for the replacement.
    if (index < 0 || index >= static_cast<int64_t>(inputs_.size())) return false;
    if (same_signedness_ && IsSignedOperand(input) != producer->is_signed()) return false;
    if (!inputs_[static_cast<size_t>(index)]->Match(context, input)) return false;
    index += reverse ? -1 : 1;
  }
  return true;
}

bool ProducerPattern::Match(MatchContext* context, Operand* operand) const {
  const Instruction* producer = operand->producer();
  if (producer == nullptr || producer->GetNumDataOutputs() != 1) return false;
  // An inner value with a second consumer would still be needed after the rewrite. The root is
  // exempt because its output moves to the replacement.
  if (context->exclusive && operand != context->root && operand->consumers().size() >= 2) {
    if (context->log_failures) VLOG(1) << "Failed exclusive check " << operand->ToString();
    return false;
  }
  // An opcode_ of 0 accepts any opcode.
  if (opcode_ != 0 && static_cast<int32_t>(opcode_) != producer->Opcode()) {
    if (context->log_failures) VLOG(1) << "Failed opcode check " << operand->ToString() << "\n";
    return false;
  }
  if (inputs_.size() > producer->Inputs().size()) {
    if (context->log_failures) VLOG(1) << "Failed input count check " << operand->ToString() << "\n";
    return false;
  }
  // The first attempt may already have added captures and extra inputs; without restoring this
  // copy, the swapped attempt would collect the extra inputs twice.
  const MatchContext saved = *context;
  bool matched = MatchInputs(context, producer, false);
  if (!matched && (producer->Meta() & META_COMMUTATIVE) != 0 && inputs_.size() == 2) {
    *context = saved;
    // Patterns (immediate, capture) on add(t1, 4) fail in the given order because t1 is no
    // constant; reversed, the capture takes t1 and the immediate takes 4.
    matched = MatchInputs(context, producer, true);
  }
  return matched && MatchNext(context, operand);
}

Instruction* RewriteInstruction(Instruction* inst, int opcode, int width, MatchContext* context) {
  Instruction* replacement = CreateInstruction(inst, opcode);
  InstructionModifiers modifiers;
  modifiers.UpdateWithDefaultWidth();
  modifiers.SetWidth(width);
  replacement->set_modifiers(modifiers);
  // Signedness is the only modifier carried over from the old instruction.
  if (inst->HasModifier(INSTRUCTION_MODIFIER_s)) replacement->AddModifier(INSTRUCTION_MODIFIER_s);
  // Capture indices fix the operand order of the new instruction, with the non-data inputs
  // following.
  for (Operand* capture : context->captures) replacement->AddInput(capture);
  for (Operand* extra : context->extra_inputs) replacement->AddInput(extra);
  CHECK(inst->GetNumDataOutputs() == 1);
  // Outputs move and the replacement is inserted while inst is still in the program, since inst
  // marks the position. Afterwards callers should continue with the returned instruction.
  MoveOutput(inst, 0, replacement, -1);
  MoveNonDataOutputs(inst, replacement);
  inst->program()->InsertBefore(inst, replacement);
  RemoveInstructionAndRelease(inst, true, true);
  return replacement;
}

}  // namespace pattern
}  // namespace translation
