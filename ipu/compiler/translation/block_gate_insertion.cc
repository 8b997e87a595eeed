#include "ipu/compiler/translation/block_gate_insertion.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/lifetime_splitting.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// A register that carries a value between blocks: every register but a block's handle.
bool IsGatedRegister(const Operand* operand) {
  return operand->IsRegister() && operand->RegisterType() != OPERAND_REGISTER_Handle;
}

bool IsNullConstant(const Operand* operand) {
  return operand->IsConstant() && operand->ConstantType() == OPERAND_CONSTANT_Null;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Block gates

void BlockGateInsertion::Translate() {
  CHECK(!program_->has_block_gates());
  UpdateInstructionPositions(program_);
  scopes_.clear();
  scopes_.emplace_back();
  const std::vector<Instruction*> instructions(program_->instructions().begin(), program_->instructions().end());
  for (Instruction* inst : instructions) {
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      if (!IsGatedRegister(input)) continue;
      auto iter = scopes_.back().find(input->ToString());
      CHECK(iter != scopes_.back().end()) << "Use of nonexistent variable";
      if (iter->second != input) ReplaceInput(inst, i, iter->second);
    }
    if (inst->IsBlockStart()) EnterBlock(inst);
    if (inst->IsBlockEnd()) scopes_.pop_back();
    for (Operand* output : inst->Outputs()) {
      if (IsGatedRegister(output)) scopes_.back()[output->ToString()] = output;
    }
  }
  LifetimeSplitting(program_).Translate();
  program_->set_has_block_gates();
}

void BlockGateInsertion::EnterBlock(Instruction* block_start) {
  // The enclosing scope is copied: gating adds pairs to the block but no names to that scope.
  const Scope enclosing = scopes_.back();
  scopes_.emplace_back();
  // The gates' pairs are appended to both block instructions, so an end that leaves pairs out is
  // completed first; otherwise they would pair with the wrong imports.
  Instruction* block_end = GetBlockEnd(block_start);
  if (block_end != nullptr) CompleteBlockEnd(block_start, block_end);
  for (const auto& entry : enclosing) scopes_.back()[entry.first] = GateValue(block_start, entry.second);
}

Operand* BlockGateInsertion::GateValue(Instruction* block, Operand* operand) {
  CHECK(block != nullptr);
  CHECK(block->IsBlockStart());
  Instruction* block_end = GetBlockEnd(block);
  const std::string name = operand->ToString();
  for (int i = 0; i < static_cast<int>(block->Inputs().size()); ++i) {
    if (block->Input(i)->ToString() != name) continue;
    Operand* inside = block->Output(i);
    // A pair whose inside value has a name of its own (`loop ..., t10 <- ..., t1`) is a variable
    // of the block, started from the outside value: it may change from trip to trip, so the body's
    // reads of the outside name are gated by a pair of their own.
    if (!IsNullConstant(inside) && inside->ToString() != name) continue;
    if (!IsNullConstant(inside)) return inside;
    if (i < GetBlockImportIndex(block)) return operand;
    Operand* gated = operand->CloneInto(program_);
    SetOutput(block, i, gated);
    SetOutput(block_end, i, gated->CloneInto(program_));
    return gated;
  }
  // A new pair of the block start (the outside value in, a copy inside) and of the block end (the
  // inside value in, a copy after the block).
  block->AddInput(operand);
  block->AddOutput(operand);
  Operand* inside = block->Outputs().back();
  block_end->AddInput(inside);
  block_end->AddOutput(inside);
  return inside;
}

// ---------------------------------------------------------------------------------------------
// Dump dependencies

void DumpDependencyInsertion::Translate() {
  Instruction* last_dump = nullptr;
  const std::vector<Instruction*> instructions(program_->instructions().begin(), program_->instructions().end());
  for (Instruction* inst : instructions) {
    const int opcode = inst->Opcode();
    const bool is_dump = opcode == OPCODE_dump || opcode == OPCODE_dumpc;
    const bool is_ordered = is_dump || opcode == OPCODE_output || opcode == OPCODE_stsheet || opcode == OPCODE_commit;
    if (is_ordered && last_dump != nullptr) InsertGenericDependency(last_dump, inst);
    if (is_dump) last_dump = inst;
  }
}

// ---------------------------------------------------------------------------------------------
// Idempotent writes

IdempotentWriteOptimization::IdempotentWriteOptimization(Program* program, int register_type)
    : BaseTranslation(program), register_type_(register_type) {}

void IdempotentWriteOptimization::Translate() {
  writes_.clear();
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_mov && !inst->Outputs().empty()) {
      const Operand* output = inst->Output(0);
      if (output->IsRegister() && output->RegisterType() == register_type_) writes_[output->Index()].push_back(inst);
    } else if (inst->Opcode() == OPCODE_startio && inst->Inputs().size() > 16) {
      // A startio whose three region inputs are all Null writes no register.
      if (IsNullConstant(inst->Input(4)) && IsNullConstant(inst->Input(5)) && IsNullConstant(inst->Input(6))) continue;
      writes_[inst->Input(16)->Index()].push_back(inst);
    }
  }
  for (auto& entry : writes_) {
    std::vector<Instruction*>& writes = entry.second;
    size_t i = 0;
    while (i < writes.size()) {
      Instruction* write = writes[i];
      Instruction* previous = i > 0 ? writes[i - 1] : nullptr;
      Instruction* next = i + 1 < writes.size() ? writes[i + 1] : nullptr;
      bool changed = false;
      if (write->Opcode() != OPCODE_startio) {
        if ((previous == nullptr || previous->Opcode() == OPCODE_mov) && RemoveRedundantWrite(write, previous, next)) {
          writes.erase(writes.begin() + static_cast<std::ptrdiff_t>(i));
          changed = true;
        } else {
          changed = HoistWrite(write, previous, next);
        }
      }
      if (changed) {
        i = i > 0 ? i - 1 : 0;
      } else {
        ++i;
      }
    }
  }
}

bool IdempotentWriteOptimization::RemoveRedundantWrite(Instruction* write, Instruction* previous, Instruction* next) {
  if (previous == nullptr) return false;
  Instruction* previous_block = previous->block_head();
  if (!IsSurroundingOrSameBlock(previous_block, write->block_head())) return false;
  if (next != nullptr && IsSurroundingBlock(previous_block, next->block_head())) return false;
  if (!AreOperandsEqual(program_, previous->Input(0), write->Input(0))) return false;
  Operand* result = previous->Output(0);
  for (Instruction* block = write->block_head(); block != previous_block; block = block->block_head()) {
    AddBlockImport(block, result);
  }
  ReplaceOperand(write->Output(0), result);
  RemoveInstructionAndRelease(write, true);
  return true;
}

bool IdempotentWriteOptimization::HoistWrite(Instruction* write, Instruction* previous, Instruction* next) {
  Instruction* block = write->block_head();
  if (block == nullptr) return false;
  for (const Instruction* neighbour : {previous, next}) {
    if (neighbour != nullptr && IsSurroundingOrSameBlock(block, neighbour->block_head())) return false;
  }
  if (!IsLoopInvariant(write, false)) return false;
  if (write->Input(0)->producer() != nullptr) return false;
  program_->MoveBefore(block, write);
  write->set_block_head(block->block_head());
  AddBlockImport(block, write->Output(0));
  return true;
}

}  // namespace translation
