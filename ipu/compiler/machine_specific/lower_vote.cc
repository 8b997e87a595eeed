#include "ipu/compiler/machine_specific/lower_vote.h"

#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// An unplaced instruction of `opcode` in the context of `context` with the given modifiers,
// inputs and one new output.
Instruction* Make(const Instruction* context, int opcode, const InstructionModifiers& modifiers,
                  const std::vector<Operand*>& inputs, Operand* output) {
  Instruction* inst = CreateInstruction(context, opcode);
  inst->set_modifiers(modifiers);
  for (Operand* input : inputs) inst->AddInput(input);
  inst->AddOutput(output);
  return inst;
}

}  // namespace

LowerVote::LowerVote(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

void LowerVote::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    if (inst->IsVote()) LowerOne(inst);
  }
}

void LowerVote::LowerOne(Instruction* vote) {
  const bool any = vote->Opcode() == OPCODE_voteor;
  if (any) {
    // Some lane holds p exactly when not every lane holds !p.
    Instruction* negate = Make(vote, OPCODE_pnot, vote->modifiers(), {vote->Input(0)},
                               CreatePredicateOrScalarPredicate(/*scalar=*/false));
    program_->InsertBefore(vote, negate);
    Instruction* all = CreateInstruction(vote, OPCODE_voteand);
    all->set_modifiers(vote->modifiers());
    all->AddInput(negate->Output(0));
    ReplaceInstruction(vote, all, /*move_outputs=*/true);
    vote = all;
  }
  if (description_.isa_version_ == 0) EmulateGroupVote(vote);

  Instruction* status = Make(vote, OPCODE_srdstat, UnsignedB16Modifiers(),
                             {CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, 0)},
                             CreateTempOrScalarTemp(/*scalar=*/true));
  Instruction* result = CreateInstruction(vote, any ? OPCODE_seq : OPCODE_sne);
  result->set_modifiers(vote->modifiers());
  result->AddInput(status->Output(0));
  result->AddInput(Constant(0));
  MoveOutput(vote, 0, result, -1);
  MoveNonDataOutputs(vote, result);

  Instruction* last = vote;
  for (int32_t i = 1; i < description_.vote_delay_cycles_; ++i) {
    Instruction* wait = CreateInstruction(vote, OPCODE_snop);
    program_->InsertAfter(last, wait);
    InsertGenericDependency(last, wait);
    last = wait;
  }
  program_->InsertAfter(last, status);
  InsertGenericDependency(last, status);
  program_->InsertAfter(status, result);
}

void LowerVote::EmulateGroupVote(Instruction* vote) {
  const InstructionModifiers b16 = UnsignedB16Modifiers();
  auto temp = [] { return CreateTempOrScalarTemp(/*scalar=*/false); };
  // r holds 1 where the lane votes yes; after the steps, the first lane of each group holds the
  // AND of its group (each step ANDs in the lane a further along the axis).
  auto place = [&](Instruction* inst) {
    program_->InsertBefore(vote, inst);
    return inst;
  };
  Instruction* r = place(Make(vote, OPCODE_sel, b16, {vote->Input(0), Constant(1), Constant(0)}, temp()));
  auto step = [&](int64_t dx, int64_t dy) {
    Instruction* moved = place(Make(vote, OPCODE_shift, b16, {r->Output(0), Constant(dx), Constant(dy)}, temp()));
    r = place(Make(vote, OPCODE_and, b16, {r->Output(0), moved->Output(0)}, temp()));
  };
  for (int64_t a = 1; a < description_.lane_group_width_; a *= 2) step(a, 0);
  for (int64_t a = 1; a < description_.lane_group_height_; a *= 2) step(0, a);

  // Through a spill slot, every lane of a group loads word 0 of its group: the first lane's value.
  Operand* slot = CreateRegisterOperand(OPERAND_REGISTER_Spill, -1);
  Instruction* store = Make(vote, OPCODE_mmov, b16, {r->Output(0)}, slot);
  place(store);
  const int64_t lanes = description_.lanes_per_sram_bank_;
  const int64_t mask = lanes >= 32 ? 0xffffffff : (int64_t{1} << lanes) - 1;
  Instruction* load =
      Make(vote, OPCODE_vlddm, b16, {Constant(0), Constant(mask), Constant(0), Constant(1), slot}, temp());
  place(load);
  Instruction* ballot = Make(vote, OPCODE_sne, DefaultModifiers(), {load->Output(0), Constant(0)},
                             CreatePredicateOrScalarPredicate(/*scalar=*/false));
  place(ballot);
  ReplaceInput(vote, 0, ballot->Output(0));
}

}  // namespace translation
