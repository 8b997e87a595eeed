/*
 * Makes operands, modifier records and instructions that a lowering can chain before placing them.
 * Op returns the output of what Build made, ready to be an input of the next call. Modifier
 * records come either as shared constants or as changed copies from With and Without.
 */
#include "ipu/compiler/machine_specific/lowering_builders.h"


#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace lowering {

namespace {
// The modifiers of width flag `width_flag`, plus `s` when signed.
InstructionModifiers Sized(int width_flag, bool is_signed) {
  // Update follows the last flag change, here as in With and Without, so that it works on the
  // final flags.
  InstructionModifiers m;
  m.Set(width_flag);
  if (is_signed) m.Set(INSTRUCTION_MODIFIER_s);
  m.Update();
  return m;
}
}  // namespace

InstructionModifiers Width16(bool is_signed) { return Sized(INSTRUCTION_MODIFIER_b16, is_signed); }

Operand* Const(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }
Operand* Zero() { return CreateConstantOperand(OPERAND_CONSTANT_Zero, 0); }
Operand* Null() { return CreateConstantOperand(OPERAND_CONSTANT_Null, 0); }

// Built on the first call and kept from then on, so the address can be passed to Build as its
// modifiers; the same holds for the three below.
const InstructionModifiers& U16() {
  static const InstructionModifiers m = Width16(false);
  return m;
}
const InstructionModifiers& S16() {
  static const InstructionModifiers m = Width16(true);
  return m;
}
const InstructionModifiers& U32() {
  static const InstructionModifiers m = Sized(INSTRUCTION_MODIFIER_b32, false);
  return m;
}
const InstructionModifiers& S32() {
  static const InstructionModifiers m = Sized(INSTRUCTION_MODIFIER_b32, true);
  return m;
}

// The record is taken by value, so passing a shared one such as U16() leaves it unchanged.
InstructionModifiers With(InstructionModifiers modifiers, int modifier) {
  modifiers.Set(modifier);
  modifiers.Update();
  return modifiers;
}
InstructionModifiers Without(InstructionModifiers modifiers, int modifier) {
  modifiers.Clear(modifier);
  modifiers.Update();
  return modifiers;
}

Instruction* Build(int opcode, std::initializer_list<Operand*> inputs, const InstructionModifiers* modifiers,
                   int outputs, const Instruction* context) {
  Instruction* inst = CreateInstruction(opcode, context);
  CHECK(inst != nullptr) << "No instruction for opcode " << opcode;
  if (modifiers != nullptr) inst->set_modifiers(*modifiers);
  // One non-scalar input makes the outputs non-scalar; with no inputs at all they are scalar.
  bool scalar = true;
  for (Operand* input : inputs) {
    inst->AddInput(input);
    scalar = scalar && input->IsScalar();
  }
  // The opcode alone decides this, so all outputs of one instruction are of the same kind.
  const bool predicate = (OpcodeMeta(opcode) & META_PREDICATE_OUTPUT) != 0;
  for (int i = 0; i < outputs; ++i) {
    inst->AddOutput(predicate ? CreatePredicateOrScalarPredicate(scalar) : CreateTempOrScalarTemp(scalar));
  }
  return inst;
}

Operand* Op(int opcode, std::initializer_list<Operand*> inputs, const InstructionModifiers* modifiers) {
  return Build(opcode, inputs, modifiers)->Output(0);
}

}  // namespace lowering
}  // namespace translation
