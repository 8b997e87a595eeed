/*
 * Walks the program backwards, deleting instructions without side effects whose results nothing
 * reads, turning a sel with a constant condition into a mov, and deleting loops whose constant
 * start is not below their constant bound. Because readers are visited before their producers, a
 * chain of dead code can disappear in one walk. Each removal collects the operands first and hands
 * them to ReleaseUnused afterwards, which deletes those no longer used.
 */
#include "ipu/compiler/translation/dead_code_elimination.h"

#include <set>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

namespace {

bool IsPlaceholder(const Operand* operand) {
  return IsBlockPlaceholder(operand) || operand->ConstantType() == OPERAND_CONSTANT_PredicateNull;
}

}  // namespace

void ReleaseUnused(Program* program, const std::vector<Operand*>& operands) {
  std::set<Operand*> seen;
  std::vector<Operand*> placeholders;
  for (Operand* operand : operands) {
    // An operand can be collected several times; a repeat must be skipped before it is
    // dereferenced, since the first visit may have deleted it.
    if (!seen.insert(operand).second) continue;
    if (IsPlaceholder(operand)) {
      placeholders.push_back(operand);
    } else if (operand->IsUnused()) {
      operand->DeleteIfUnused(program);
    }
  }
  if (placeholders.empty() || program == nullptr) return;
  // A placeholder keeps no count of the instructions that list it as an output: it is freed only
  // when no instruction of the program lists it any more.
  std::set<const Operand*> listed;
  for (const Instruction* inst : program->instructions()) {
    listed.insert(inst->Inputs().begin(), inst->Inputs().end());
    listed.insert(inst->Outputs().begin(), inst->Outputs().end());
  }
  for (Operand* placeholder : placeholders) {
    if (listed.count(placeholder) == 0 && placeholder->IsUnused()) placeholder->DeleteIfUnused(program);
  }
}

namespace {

// The operands of `instruction` and, with `producers`, of every instruction it depends on.
void CollectOperands(const Instruction* instruction, bool producers, std::set<const Instruction*>* visited,
                     std::vector<Operand*>* operands) {
  if (!visited->insert(instruction).second) return;
  for (Operand* output : instruction->Outputs()) {
    // Constant outputs other than placeholders may be listed elsewhere without trace.
    if (!output->IsConstant() || IsPlaceholder(output)) operands->push_back(output);
  }
  for (Operand* input : instruction->Inputs()) {
    operands->push_back(input);
    // This also reaches producers that stay in the program, which is harmless because
    // ReleaseUnused deletes only unused operands.
    if (producers && input->producer() != nullptr) CollectOperands(input->producer(), true, visited, operands);
  }
}

}  // namespace

void RemoveInstructionAndRelease(Instruction* instruction, bool remove_dead_producers, bool ignore_non_data) {
  Program* program = instruction->program();
  std::vector<Operand*> operands;
  std::set<const Instruction*> visited;
  CollectOperands(instruction, remove_dead_producers, &visited, &operands);
  // Read before the removal, because the instruction may not exist afterwards. For a pinned
  // instruction nothing is released.
  const bool pinned = instruction->IsPinned();
  RemoveInstruction(instruction, remove_dead_producers, ignore_non_data);
  if (!pinned) ReleaseUnused(program, operands);
}

namespace {

// A block end stays with its block even when nothing reads what it exports: removing it would
// leave the block start and the body without their closing instruction.
bool IsDead(const Instruction* inst) {
  if (inst->HasSideEffects() || inst->IsBlockEnd()) return false;
  for (const Operand* output : inst->Outputs()) {
    // Constant outputs do not keep an instruction alive, and one without outputs passes as dead.
    if (!output->IsConstant() && !output->consumers().empty()) return false;
  }
  return true;
}

}  // namespace

void DeadCodeElimination::RemoveLoop(Instruction* loop) {
  Instruction* endloop = GetBlockEnd(loop);
  // Readers of output i of the block end get input i of the loop instead, which has to happen
  // before the end is deleted. Index 0 is not paired.
  for (size_t i = 1; i < endloop->Outputs().size() && i < loop->Inputs().size(); ++i) {
    Operand* after = endloop->Output(static_cast<int>(i));
    if (after->ConstantType() == OPERAND_CONSTANT_Null) continue;
    ReplaceOperand(after, loop->Input(static_cast<int>(i)));
  }
  for (Instruction* inst = endloop; inst != loop;) {
    // Fetched while inst still has its place in the program.
    Instruction* previous = program_->Previous(inst);
    RemoveInstructionAndRelease(inst);
    inst = previous;
  }
  RemoveInstructionAndRelease(loop);
}

void DeadCodeElimination::Translate() {
  if (program_->instructions().empty()) return;
  Instruction* inst = program_->instructions().back();
  while (inst != nullptr) {
    Instruction* previous = program_->Previous(inst);
    if (IsDead(inst)) {
      RemoveInstructionAndRelease(inst);
    } else if (inst->Opcode() == OPCODE_sel && inst->Input(0)->IsConstant()) {
      // A zero condition picks input 2, any other constant input 1: sel 0, a, b becomes mov b.
      Operand* chosen = inst->IsConstantInt(0, 0) ? inst->Input(2) : inst->Input(1);
      Instruction* mov = CreateInstruction(inst, OPCODE_mov);
      mov->set_modifiers(inst->modifiers());
      mov->AddInput(chosen);
      // Copied so that the condition and the operand not chosen can still be released once the sel
      // is replaced.
      std::vector<Operand*> inputs(inst->Inputs().begin(), inst->Inputs().end());
      ReplaceInstruction(inst, mov, true);
      ReleaseUnused(program_, inputs);
    } else if (inst->Opcode() == OPCODE_loop && GetLoopStart(inst)->IsConstant() && inst->Input(2)->IsConstant() &&
               GetLoopStart(inst)->Read(program_->ConstantContext()) >=
                   inst->Input(2)->Read(program_->ConstantContext())) {
      // Equal values count as an empty loop: start 4 with bound 4 is removed, start 3 with bound 4
      // stays.
      RemoveLoop(inst);
    }
    inst = previous;
  }
}

}  // namespace translation
