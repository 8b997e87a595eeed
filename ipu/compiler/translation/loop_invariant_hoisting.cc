/*
 * Works through a queue of sheet loads and input reads, keeping each at the front while it can
 * still leave the block around it. Every hoist moves it and its producers in that block to just
 * before the block, so the next turn tests the next block out. It leaves the queue at the top
 * level, when an input depends on the block, or when its stall does not match.
 */
#include "ipu/compiler/translation/loop_invariant_hoisting.h"

#include <deque>
#include <vector>

#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// What has to move for `inst`: the instruction itself, or for a sheet load the stall that waits for
// it, which must take exactly the load's outputs. Null when the load's stall does not match.
Instruction* InstructionToMove(Instruction* inst) {
  if (inst->Opcode() != OPCODE_ldsheet || inst->Outputs().empty()) return inst;
  const auto& waiting = inst->Output(0)->consumers();
  if (waiting.empty()) return inst;
  Instruction* stall = *waiting.begin();
  // Only the counts are compared: a load with outputs interlock1 and t3 needs a stall with two
  // inputs, and a stall on interlock1 alone keeps the load in place.
  if (stall->Opcode() != OPCODE_stall || stall->Inputs().size() != inst->Outputs().size()) return nullptr;
  // The stall is enough to move both, since the load is its producer and joins the cluster.
  return stall;
}

}  // namespace

void LoopInvariantHoisting::Translate() {
  std::deque<Instruction*> worklist;
  // The queue is filled before anything moves, because hoisting reorders the list walked here.
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_ldsheet || inst->Opcode() == OPCODE_input) worklist.push_back(inst);
  }
  while (!worklist.empty()) {
    Instruction* inst = worklist.front();
    Instruction* block = inst->block_head();
    if (block == nullptr) {
      worklist.pop_front();
      continue;
    }
    bool depends = false;
    for (const Operand* input : inst->Inputs()) depends = depends || DependsOnInstruction(block, input);
    Instruction* to_move = depends ? nullptr : InstructionToMove(inst);
    if (to_move == nullptr) {
      worklist.pop_front();
      continue;
    }
    HoistOneLevel(to_move);
    CopyNonDataInputs(block, inst, true);
  }
}

void LoopInvariantHoisting::HoistOneLevel(Instruction* inst) {
  Instruction* block = inst->block_head();
  Instruction* outer = block->block_head();
  InstructionCluster cluster(outer, program_, outer);
  cluster.AddWithProducers(block, inst);
  for (Instruction* member : cluster.instructions()) {
    // Each member lands directly before the block, behind those moved earlier, so the cluster's
    // order is kept.
    program_->MoveBefore(block, member);
    member->set_block_head(outer);
  }
  for (const OperandUse& live_out : cluster.LiveOuts()) {
    Operand* value = live_out.first;
    bool read_in_block = false;
    // A reader in a deeper block does not count here, nor does one after the block.
    for (const Instruction* consumer : value->consumers()) read_in_block = read_in_block || consumer->block_head() == block;
    if (read_in_block) AddBlockImport(block, value);
  }
}

}  // namespace translation
