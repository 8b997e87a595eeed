/*
 * Turns the program order of I/O and memory accesses into dependency operands between
 * instructions, and merges neighbouring loads. The ordering part makes four walks over the
 * instruction list, each with its own maps from buffer to the accesses seen so far; nothing but
 * the program carries over from one walk to the next. The two barrier walks also put `memdep`
 * nodes in the place of the barriers. The load part runs the bounds and alignment inference first,
 * because its grouping reads the alignments, then collects loads by key and rewrites the groups
 * afterwards.
 */
#include "ipu/compiler/translation/io_dependency_insertion.h"

#include <map>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

// Tested against Meta() to pick the accesses that a later `membar` has to wait for.
constexpr int32_t kMemoryWriteTrait = 0x80000;
// The stride input of a `vldu`.
constexpr int VLDU_INPUT_STRIDE = 1;

// A copy of the instruction pointers, so that a walk can insert and remove instructions while it
// loops. Nodes added during a walk are not visited by that walk.
std::vector<Instruction*> InstructionsOf(const Program* program) {
  return {program->instructions().begin(), program->instructions().end()};
}

// A `memdep` in the place of `barrier`, inserted just before it.
Instruction* InsertBarrierNode(Program* program, Instruction* barrier) {
  Instruction* node = CreateInstruction(barrier, OPCODE_memdep);
  program->InsertBefore(barrier, node);
  return node;
}

// Inputs 5, 6 and 7 (the start and io flags) are not all the constant 0.
bool HasNonZeroStartioInputs(const Instruction* access) {
  // A missing input ends the search: with six inputs only input 5 is tested. An input that is not
  // a constant fails IsConstantInt and so counts as set.
  for (int i = 5; i <= 7; ++i) {
    if (i >= static_cast<int>(access->Inputs().size())) return false;
    if (!access->IsConstantInt(i, 0)) return true;
  }
  return false;
}

// The same resource dependency between the first consumers of two accesses' outputs.
void ConnectFirstConsumers(Instruction* earlier, Instruction* later) {
  // The consumers are typically the stalls, so ordering the accesses alone would leave their waits
  // unordered. An output without consumers gives null, and then no link is made.
  if (!IsLowLevelLineBufferAccess(earlier) || HasUnstalledInterlock(later)) return;
  Instruction* from = GetFirstOutputConsumer(earlier);
  Instruction* to = GetFirstOutputConsumer(later);
  if (from != nullptr && to != nullptr) InsertResourceDependency(from, to);
}

}  // namespace

void IODependencyInsertion::Translate() {
  InsertFullBarriers();
  InsertBufferBarriers();
  InsertLocalMemoryOrder();
  InsertSheetAccessOrder();
}

// `node` is the `memdep` of the latest barrier and `since_barrier` holds the accesses met after
// it. An access gets a link from `node`; a new `memdep` gets one from each collected access.
// Stalls are collected too, so a barrier also waits for the completion of earlier transfers.
void IODependencyInsertion::InsertFullBarriers() {
  Instruction* node = nullptr;
  std::vector<Instruction*> since_barrier;
  for (Instruction* inst : InstructionsOf(program_)) {
    if (IsHighLevelLineBufferAccess(inst) || IsLowLevelLineBufferAccess(inst) || inst->Opcode() == OPCODE_stall) {
      InsertGenericDependency(node, inst);
      since_barrier.push_back(inst);
    } else if (inst->Opcode() == OPCODE_membarall) {
      // The barrier gives the `memdep` its position, so it can be removed only after the node is
      // in place.
      Instruction* barrier_node = InsertBarrierNode(program_, inst);
      for (Instruction* access : since_barrier) InsertGenericDependency(access, barrier_node);
      RemoveInstructionAndRelease(inst);
      since_barrier.clear();
      node = barrier_node;
    }
  }
}

// Works per buffer, on high-level accesses. Accesses with the write trait are remembered for the
// next `membar`, while reads and writes alike wait for the last one. The writers are kept after a
// barrier, so a second `membar` of the same buffer is linked to the earlier writers again.
void IODependencyInsertion::InsertBufferBarriers() {
  std::map<int64_t, Instruction*> last_barrier;
  std::map<int64_t, std::vector<Instruction*>> writers;
  for (Instruction* inst : InstructionsOf(program_)) {
    if (inst->Opcode() == OPCODE_membar) {
      for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
        // Dependency operands may sit among the inputs and name no buffer.
        if (!inst->Input(i)->IsData()) continue;
        const int64_t buffer = inst->ReadConstantInput(i);
        // One node per buffer: a `membar` of buffers 0 and 1 becomes two nodes, so an access of
        // buffer 0 does not wait for the writers of buffer 1.
        Instruction* barrier_node = InsertBarrierNode(program_, inst);
        for (Instruction* writer : writers[buffer]) InsertGenericDependency(writer, barrier_node);
        last_barrier[buffer] = barrier_node;
      }
      RemoveInstructionAndRelease(inst);
    } else if (IsHighLevelLineBufferAccess(inst)) {
      for (const int64_t buffer : GetAccessedBuffers(inst)) {
        auto it = last_barrier.find(buffer);
        if (it != last_barrier.end()) InsertGenericDependency(it->second, inst);
        if ((inst->Meta() & kMemoryWriteTrait) != 0) writers[buffer].push_back(inst);
      }
    }
  }
}

// Loads between two stores stay free to move against each other. Only the buffer index is
// compared, not the address, so accesses of different words in one buffer are ordered as well.
void IODependencyInsertion::InsertLocalMemoryOrder() {
  std::map<int64_t, Instruction*> last_store;
  std::map<int64_t, std::vector<Instruction*>> loads_since_store;
  for (Instruction* inst : InstructionsOf(program_)) {
    const int opcode = inst->Opcode();
    if (opcode != OPCODE_load && opcode != OPCODE_store) continue;
    const int64_t buffer = GetBufferIndex(inst);
    Instruction* store = last_store.count(buffer) != 0 ? last_store[buffer] : nullptr;
    if (opcode == OPCODE_load) {
      InsertDependency(OPERAND_DEPENDENCY_LocalMemory, store, inst);
      loads_since_store[buffer].push_back(inst);
      continue;
    }
    InsertDependency(OPERAND_DEPENDENCY_LocalMemory, store, inst);
    for (Instruction* load : loads_since_store[buffer]) InsertDependency(OPERAND_DEPENDENCY_LocalMemory, load, inst);
    // The new store now stands for these loads: whatever waits for it comes after them too.
    loads_since_store[buffer].clear();
    last_store[buffer] = inst;
  }
}

// An access that sets start or io flags is an anchor. It waits for the accesses of its buffer
// since the previous anchor, and those after it wait for it alone; accesses between two anchors
// get no links among themselves.
void IODependencyInsertion::InsertSheetAccessOrder() {
  std::map<int64_t, Instruction*> last_anchor;
  std::map<int64_t, std::vector<Instruction*>> since_anchor;
  for (Instruction* inst : InstructionsOf(program_)) {
    if (!IsLowLevelLineBufferAccess(inst)) continue;
    const bool anchored = HasNonZeroStartioInputs(inst);
    for (const int64_t buffer : GetAccessedBuffers(inst)) {
      std::vector<Instruction*>& accesses = since_anchor[buffer];
      if (anchored) {
        for (Instruction* earlier : accesses) {
          InsertResourceDependency(earlier, inst);
          ConnectFirstConsumers(earlier, inst);
        }
        accesses.clear();
        last_anchor[buffer] = inst;
      } else {
        auto it = last_anchor.find(buffer);
        if (it != last_anchor.end()) {
          InsertResourceDependency(it->second, inst);
          ConnectFirstConsumers(it->second, inst);
        }
      }
      // An anchor enters the list it has just cleared, so the next anchor waits for it even when
      // nothing lies between.
      accesses.push_back(inst);
    }
  }
}

void LoadVectorization::Translate() {
  BoundsInference(program_).Translate();
  AlignmentInference(program_).Translate();

  // Block head, base (by operand id; -1 for an absolute address), aligned offset, signedness, and
  // the data inputs of a `vldu` from input 2 on (by operand id).
  using Key = std::tuple<int32_t, int32_t, int64_t, bool, std::vector<int32_t>>;
  struct Member {
    Instruction* load;
    int64_t offset;
  };
  std::map<Key, std::vector<Member>> groups;
  std::map<Key, Operand*> group_base;
  for (Instruction* inst : InstructionsOf(program_)) {
    if (inst->Opcode() != OPCODE_ldu && inst->Opcode() != OPCODE_vldu) continue;
    const OperandWithOffset address = GetOperandWithOffset(inst->Input(0));
    if (address.base != nullptr) {
      const int64_t factor = program_->alignments().count(address.base->id()) != 0
                                 ? program_->alignments().at(address.base->id()).factor()
                                 : 1;
      // The low bits of the address must come from the offset alone. For width 2 a factor of 8
      // passes and 3 does not; a base without an entry counts as factor 1 and is left out.
      if (factor % width_ != 0) continue;
    }
    // With width 2, offsets 4 and 5 both give 4 and can share a load, while 5 and 6 give 4 and 6
    // and stay apart. Negative offsets round down as well: -1 gives -2.
    const int64_t aligned = base::round_down_to_multiple(address.offset, width_, 0);
    std::vector<int32_t> data_inputs;
    if (inst->Opcode() == OPCODE_vldu) {
      for (size_t i = 2; i < inst->Inputs().size(); ++i) {
        if (inst->Input(i)->IsData()) data_inputs.push_back(inst->Input(i)->id());
      }
    }
    // The block is part of the key because the merged load stands at one place, before the first
    // member.
    const Key key(inst->block_head() != nullptr ? inst->block_head()->id() : -1,
                  address.base != nullptr ? address.base->id() : -1, aligned, inst->is_signed(), data_inputs);
    groups[key].push_back({inst, address.offset});
    // The key holds the id of the base; the operand itself is needed to build the merged address.
    group_base[key] = address.base;
  }

  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // The members were collected in program order, so a load placed before the first one precedes
    // the users of them all.
    Instruction* first = members.front().load;
    const Instruction* proto_ldu = first;
    const bool vector = first->Opcode() == OPCODE_vldu;
    const int64_t aligned = std::get<2>(key);
    Instruction* merged = CreateInstruction(first, vector ? OPCODE_vldu : OPCODE_ldw);
    Operand* base_operand = group_base[key];
    merged->AddInput(base_operand == nullptr
                         ? CreateConstantOperand(OPERAND_CONSTANT_Constant, aligned)
                         : InsertScaleAndOffset(first, base_operand, 1, aligned, -1, false));
    if (vector) {
      // The outputs are numbered by address distance, which fits consecutive addresses only. The
      // stride is not in the key, so the first load is checked here.
      CHECK(proto_ldu->IsConstantInt(VLDU_INPUT_STRIDE, 1));
      merged->AddInput(CreateConstantOperand(OPERAND_CONSTANT_InternalConstant, 1));
      for (size_t i = 2; i < first->Inputs().size(); ++i) {
        if (first->Input(i)->IsData()) merged->AddInput(first->Input(i));
      }
    }
    for (const Member& member : members) {
      // The ordering carried by non-data operands would be lost when the members are removed.
      MoveNonDataInputs(member.load, merged);
      MoveNonDataOutputs(member.load, merged);
    }
    for (int i = 0; i < width_; ++i) merged->AddOutput(CreateScalarTempOperand(-1));
    merged->set_modifiers(first->modifiers());
    program_->InsertBefore(first, merged);
    for (const Member& member : members) {
      // The difference lies between 0 and width - 1. For offsets 5 and 4 the aligned offset is 4,
      // so the first load takes output 1 and the second output 0.
      ReplaceOperand(member.load->Output(0), merged->Output(static_cast<int>(member.offset - aligned)));
      RemoveInstructionAndRelease(member.load, true);
    }
  }
}

}  // namespace translation
