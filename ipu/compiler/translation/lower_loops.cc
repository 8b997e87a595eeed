#include "ipu/compiler/translation/lower_loops.h"

#include "base/logging.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The recorded bounds of `operand`; an operand without an entry is entered as unbounded.
Bounds LookUpBounds(Program* program, const Operand* operand) {
  auto inserted = program->bounds().emplace(operand->id(), Bounds::Unbounded());
  return inserted.first->second;
}

Instruction* NewInstruction(Instruction* context, int opcode, const InstructionModifiers& modifiers) {
  Instruction* inst = CreateInstruction(context, opcode);
  inst->set_modifiers(modifiers);
  return inst;
}

// A new `opcode` of (a, b) with `inst`'s modifiers and a fresh scalar output (a predicate when
// `predicate`), placed before `inst`; returns the output.
Operand* InsertScalarOp(Program* program, Instruction* inst, int opcode, Operand* a, Operand* b, bool predicate) {
  Instruction* op = NewInstruction(inst, opcode, inst->modifiers());
  op->AddInput(a);
  op->AddInput(b);
  Operand* result = predicate ? CreatePredicateOrScalarPredicate(/*scalar=*/true) : CreateTempOrScalarTemp(true);
  op->AddOutput(result);
  program->InsertBefore(inst, op);
  return result;
}

}  // namespace

LowerLoops::LowerLoops(Program* program) : BaseTranslation(program) {}

LowerLoops::~LowerLoops() { ReleaseRemoved(); }

void LowerLoops::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    const auto replaced = replaced_.find(inst->block_head());
    if (replaced != replaced_.end()) inst->set_block_head(replaced->second);
    switch (inst->Opcode()) {
      case OPCODE_loop: LowerLoop(inst); break;
      case OPCODE_endloop: LowerEndloop(inst); break;
      case OPCODE_if: LowerIf(inst); break;
      case OPCODE_endif: LowerEndif(inst); break;
      default: break;
    }
  }
  ReleaseRemoved();
}

void LowerLoops::ReleaseRemoved() {
  // The replaced block starts were kept alive so that no new instruction could reuse their
  // addresses while block heads were still being matched against them.
  for (Instruction* removed : removed_) {
    removed->Unpin();
    delete removed;
  }
  removed_.clear();
  replaced_.clear();
}

Operand* LowerLoops::InsertBranch(Instruction* inst, Operand* condition) {
  Instruction* branch = NewInstruction(inst, OPCODE_vbranch, inst->modifiers());
  branch->AddInput(condition);
  Operand* taken = CreatePredicateOrScalarPredicate(/*scalar=*/true);
  branch->AddOutput(taken);
  program_->InsertBefore(inst, branch);
  return taken;
}

void LowerLoops::LowerLoop(Instruction* loop) {
  Operand* start = loop->Input(1);
  Operand* end = loop->Input(2);
  const Bounds start_bounds = LookUpBounds(program_, start);
  const Bounds end_bounds = LookUpBounds(program_, end);
  Operand* predicate = nullptr;
  if (start_bounds.max_ < end_bounds.min_) {
    // The loop runs at least once: the skip branch is never taken.
    predicate = CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, 0);
  } else {
    Operand* runs_zero_times = InsertScalarOp(program_, loop, OPCODE_sle, end, start, /*predicate=*/true);
    predicate = InsertBranch(loop, runs_zero_times);
  }
  MakeBlockStart(loop, predicate);
}

void LowerLoops::LowerEndloop(Instruction* endloop) {
  Operand* counter = endloop->Input(1);
  Operand* end = endloop->Input(2);
  Operand* step = endloop->Input(3);
  Operand* next = InsertScalarOp(program_, endloop, OPCODE_add, counter, step, /*predicate=*/false);
  ReplaceInput(endloop, 1, next);
  Operand* another_iteration = InsertScalarOp(program_, endloop, OPCODE_slt, next, end, /*predicate=*/true);
  MakeBlockEnd(endloop, InsertBranch(endloop, another_iteration));
}

void LowerLoops::LowerIf(Instruction* if_instruction) {
  // Made without a context, so that InsertBefore places it (and the block gives it its head).
  Instruction* negation = CreateInstruction(OPCODE_pnot);
  negation->AddInput(if_instruction->Input(1));
  negation->AddOutput(CreatePredicateOrScalarPredicate(/*scalar=*/true));
  InsertBefore(if_instruction, negation);
  MakeBlockStart(if_instruction, InsertBranch(if_instruction, negation->Output(0)));
}

void LowerLoops::LowerEndif(Instruction* endif) {
  MakeBlockEnd(endif,
               InsertBranch(endif, CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, 0)));
}

Instruction* LowerLoops::MakeBlock(Instruction* inst, int opcode, Operand* first_input, Operand* predicate) {
  Instruction* block = NewInstruction(inst, opcode, inst->modifiers());
  block->AddInput(first_input);
  block->AddInput(predicate);
  MoveOutput(inst, 0, block, -1);
  block->AddOutput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  while (!inst->Outputs().empty()) MoveOutput(inst, 0, block, -1);
  for (size_t i = 1; i < inst->Inputs().size(); ++i) block->AddInput(inst->Input(static_cast<int>(i)));
  program_->InsertBefore(inst, block);
  if (opcode == OPCODE_block_start) {
    inst->Pin();
    removed_.push_back(inst);
  }
  Operand* old_first_input = inst->Input(0);
  RemoveInstruction(inst, /*remove_dead_producers=*/true);
  old_first_input->DeleteIfUnused(program_);  // a loop's or if's Null placeholder
  return block;
}

Instruction* LowerLoops::MakeBlockStart(Instruction* inst, Operand* predicate) {
  Instruction* block_start =
      MakeBlock(inst, OPCODE_block_start, CreateConstantOperand(OPERAND_CONSTANT_Null, 0), predicate);
  replaced_[inst] = block_start;
  return block_start;
}

Instruction* LowerLoops::MakeBlockEnd(Instruction* inst, Operand* predicate) {
  return MakeBlock(inst, OPCODE_block_end, inst->Input(0), predicate);
}

}  // namespace translation
