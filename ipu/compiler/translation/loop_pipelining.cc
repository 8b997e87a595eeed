/*
 * Moves slow sheet accesses of one loop so that their latency runs across the back edge instead of
 * holding up the body. A scan of the loop's direct children scores loads and stores by the latency
 * a move would hide, and the best are taken in turn within the access and sheet limits. Each one
 * taken gets a copy before the loop, a rewired stall inside and a new stall after it, with
 * interlock and data passed round as loop operand pairs. The interlock is carried before the data,
 * as later steps build on the operands it leaves. Memdeps then order the pipelined stalls against
 * other stalls and later loops.
 */
#include "ipu/compiler/translation/loop_pipelining.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// A value as a multiple of the loop counter plus an offset, asked afresh for each operand.
struct LoopCounterDerivative {
  explicit LoopCounterDerivative(const Operand* counter) { state.target = counter; }
  // Works on a copy of `state`, so bounds gathered for one operand do not leak into the next
  // query.
  bool Make(const Operand* operand) const {
    LinearValueBounds fresh = state;
    return ComputeValueBounds(&fresh, operand);
  }
  LinearValueBounds state;
};

// An access worth pipelining. The index matters for loads only; stores carry a 0 there that is not
// read.
struct Candidate {
  // Latency less the distance the access already has, never negative here; higher is taken first.
  int benefit;
  Instruction* access;
  int loop_dependent_input_index;
};

Operand* NewConstant(int type, int64_t value) { return CreateConstantOperand(type, value); }

// `inst` or the block around it that lies in the block `level` (a block start, or null for the top
// level): a dependency on an instruction of an inner block goes from that block as a whole.
Instruction* AtLevel(Instruction* inst, const Instruction* level) {
  while (inst->block_head() != level && inst->block_head() != nullptr) inst = inst->block_head();
  // If `level` is not met on the way out, this is the outermost block around `inst`.
  return inst;
}

}  // namespace

LoopPipelining::LoopPipelining(Program* program, LatencyEstimator* latency_estimator, Instruction* loop,
                               int max_accesses, bool pipeline_loads, bool pipeline_stores, bool predicate_loads)
    : BaseTranslation(program),
      latency_estimator_(latency_estimator),
      loop_(loop),
      max_accesses_(max_accesses),
      pipeline_loads_(pipeline_loads),
      pipeline_stores_(pipeline_stores),
      predicate_loads_(predicate_loads) {}

// Eight interlock registers give 6 and two give 0, at which PipelineLoop changes nothing.
int LoopPipelining::AccessLimit(const StencilProcessorDescription& description) {
  return static_cast<int>(description.number_of_register_[OPERAND_REGISTER_Interlock]) - 2;
}

int LoopPipelining::LoadedSheets(const Instruction* load) {
  int sheets = 0;
  for (const Operand* value : load->Outputs()) {
    if (value->IsData() && value->IsRegister() && value->RegisterType() != OPERAND_REGISTER_Interlock) ++sheets;
  }
  return sheets;
}

void LoopPipelining::Translate() {
  // Checked before the loop is looked up, so a null estimator fails even in a program without a
  // loop.
  CHECK(latency_estimator_ != nullptr);
  Instruction* loop = loop_ != nullptr ? loop_ : FindTraversalLoop(program_, 0);
  if (loop == nullptr) return;
  PipelineLoop(loop);
}

// Scoring comes first and changes no instruction; rewriting starts only once the candidates are
// sorted. Benefits are computed from instruction positions, so these are refreshed on entry, and
// again after the rewrite because the code that places the last memdep compares them.
void LoopPipelining::PipelineLoop(Instruction* loop) {
  UpdateInstructionPositions(program_);
  Instruction* endloop = GetBlockEnd(loop);
  Operand* counter = loop->Output(1);
  std::vector<Instruction*> body_stalls;
  std::vector<Candidate> candidates;
  std::vector<Instruction*> body;
  for (Instruction* inst : program_->instructions()) {
    // Only direct children count: accesses and stalls in nested blocks are neither moved nor
    // ordered here.
    if (inst->block_head() == loop && inst != loop && inst != endloop) body.push_back(inst);
  }
  for (Instruction* inst : body) {
    if (inst->Opcode() == OPCODE_stall) {
      body_stalls.push_back(inst);
    } else if (inst->Opcode() == OPCODE_stsheet && pipeline_stores_) {
      CHECK(inst->Outputs().size() >= 1);
      if (HasUnstalledInterlock(inst)) continue;
      // The distance from the store to the endloop is subtracted from its latency. A store two
      // positions before the endloop with latency 2 has benefit 0 and still qualifies; with
      // latency 1 it has -1 and is skipped.
      const int benefit = latency_estimator_->GetLatency(inst) + inst->position() - endloop->position();
      if (IsDebugOutputOn()) printf("Benefit for %s: %d\n", inst->ToString().c_str(), benefit);
      if (benefit < 0) continue;
      const Instruction* stall = inst->Output(0)->consumers_.front();
      // A store's stall is moved to the top of the body, so one that writes outputs is left alone.
      if (!stall->Outputs().empty()) continue;
      candidates.push_back({benefit, inst, 0});
    } else if (inst->Opcode() == OPCODE_ldsheet && pipeline_loads_ && !HasUnstalledInterlock(inst)) {
      const int latency = latency_estimator_->GetLatency(inst);
      // The distance from the loop start to the load is subtracted from its latency: at body
      // position 3 with latency 10 the benefit is 7, which goes ahead of position 1 with latency
      // 5, benefit 4.
      const int benefit = latency + loop->position() - inst->position();
      if (IsDebugOutputOn()) printf("Benefit for %s: %d (latency %d)\n", inst->ToString().c_str(), benefit, latency);
      if (benefit < 0) continue;
      int loop_dependent_input_index = -1;
      bool failed = false;
      for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
        Operand* input = inst->Input(i);
        // At least one input must follow the counter, since the address for the next iteration is
        // found by substituting the next counter value. If several do, the last index is kept.
        if (LoopCounterDerivative(counter).Make(input)) {
          loop_dependent_input_index = i;
          continue;
        }
        if (!input->IsData()) {
          failed = true;
          break;
        }
        // Other inputs must have the same value in the next iteration. One computed from a value
        // the loop carries, such as `st5 + 1`, would be wrong when evaluated an iteration early.
        if (DependsOnInstruction(loop, input) &&
            (input->producer() == nullptr || !IsLoopInvariant(input->producer(), false))) {
          failed = true;
          break;
        }
      }
      if (loop_dependent_input_index >= 0 && !failed) candidates.push_back({benefit, inst, loop_dependent_input_index});
    }
  }
  // Stands after the scan, so the benefit lines are printed even with a limit of 0.
  if (candidates.empty() || max_accesses_ <= 0) return;
  // The sort is stable, so accesses of equal benefit stay in program order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.benefit > b.benefit; });

  int loads = 0;
  int stores = 0;
  std::set<Instruction*> handled;
  std::vector<Instruction*> new_stalls;
  std::vector<Instruction*> moved_stalls;
  Operand* more = nullptr;
  int64_t carried_sheets = 0;
  for (const Candidate& candidate : candidates) {
    Instruction* inst = candidate.access;
    if (inst->Opcode() == OPCODE_ldsheet && sheet_entries_ > 0) {
      const int sheets = LoadedSheets(inst);
      // With loads of one sheet each and 6 entries, two loads take 4 and pass, while a third would
      // make 6 >= 6 and is refused; with 7 entries all three pass. A refused load does not end the
      // search: smaller loads and stores behind it are still tried.
      if (2 * (carried_sheets + sheets) >= sheet_entries_) {
        if (IsDebugOutputOn()) printf("Not pipelined, %d sheets: %s\n", sheets, inst->ToString().c_str());
        continue;
      }
      carried_sheets += sheets;
    }
    Instruction* old_stall = inst->Output(0)->consumers_.front();
    Instruction* new_stall = CreateInstruction(loop, OPCODE_stall);
    new_stall->set_group_id(old_stall->group_id());
    handled.insert(old_stall);
    if (inst->Opcode() == OPCODE_stsheet) {
      Instruction* prologue = MakePrologueAccess(loop, inst);
      // Must run before CarryStoredData: it orders the producers of the stored data after the old
      // stall, and can find them only while the stall still reads their values directly.
      RewireStall(loop, inst, old_stall, prologue, new_stall);
      CarryStoredData(loop, old_stall);
      // The moved stalls line up at the top of the body in the order they were taken, the first
      // right after the loop instruction.
      program_->MoveAfter(moved_stalls.empty() ? loop : moved_stalls.back(), old_stall);
      moved_stalls.push_back(old_stall);
      ++stores;
    } else {
      const int loop_dependent_input_index = candidate.loop_dependent_input_index;
      const LoopCounterDerivative loop_counter_derivate(counter);
      CHECK(loop_counter_derivate.Make( inst->Input(loop_dependent_input_index)));
      Instruction* prologue = MakePrologueAccess(loop, inst);
      // The counter value of the next iteration. Inputs 1, 2 and 3 of the loop are start, end and
      // step, and output 1 is the counter.
      Instruction* next = CreateInstruction(loop, OPCODE_add);
      next->set_modifiers(loop->modifiers());
      next->set_block_head(loop);
      next->AddInput(counter);
      next->AddInput(loop->Input(3));
      next->AddOutput(CreateScalarTempOperand(-1));
      program_->InsertBefore(inst, next);
      // Issues the load for the next iteration. For an address of counter * 4 + 2, step 1 and
      // counter 3, the copy computes 4 * 4 + 2 = 18, where the body's own load had 14.
      Instruction* end_copy = CloneLoadForCounter(endloop, inst, next->Output(0));
      RewireStall(loop, inst, old_stall, prologue, new_stall);
      while (!inst->Outputs().empty()) MoveOutput(inst, 0, end_copy, -1);
      // RewireStall put its ordering dependencies on the original load, so they have to move to
      // the copy before the original is removed.
      MoveNonDataInputs(inst, end_copy);
      RemoveInstructionAndRelease(inst, true);
      // Comes after RewireStall, so that the prologue load gets its interlock as output 0 and its
      // data after that, and after the outputs have moved, as it reads them from `end_copy`.
      CarryLoadedData(loop, prologue, end_copy);
      // In the last iteration there is no next one to load for. With end 10 and step 4 the counter
      // runs 0, 4, 8; at 8 the next value 12 is not below 10, so the load is switched off. A load
      // whose predicate is constant 0 needs no test.
      if (predicate_loads_ && !end_copy->IsConstantInt(4, 0)) {
        // One comparison serves all loads: later copies are inserted right before the endloop and
        // so stand behind it.
        if (more == nullptr) {
          Instruction* slt = CreateInstruction(loop, OPCODE_slt);
          slt->set_modifiers(loop->modifiers());
          slt->set_block_head(loop);
          slt->AddInput(next->Output(0));
          slt->AddInput(loop->Input(2));
          slt->AddOutput(CreateScalarPredicateOperand(-1));
          program_->InsertBefore(end_copy, slt);
          more = slt->Output(0);
        }
        if (end_copy->Input(4)->IsConstant()) {
          ReplaceInput(end_copy, 4, more);
        } else {
          // A predicate that is not constant still has to hold, so it is combined with the test
          // rather than replaced.
          Instruction* pand = CreateInstruction(loop, OPCODE_pand);
          pand->set_block_head(loop);
          pand->AddInput(end_copy->Input(4));
          pand->AddInput(more);
          pand->AddOutput(CreateScalarPredicateOperand(-1));
          program_->InsertBefore(end_copy, pand);
          ReplaceInput(end_copy, 4, pand->Output(0));
        }
      }
      ++loads;
    }
    new_stalls.push_back(new_stall);
    if (loads + stores >= max_accesses_) break;
  }

  // Needed only when pipelined and other stalls are mixed in the body. The pipelined ones wait for
  // accesses issued earlier, so the memdep lets them go first: with one of three stalls pipelined,
  // it waits for that one and the other two wait for it.
  if (!handled.empty() && handled.size() < body_stalls.size()) {
    Instruction* memdep = CreateInstruction(loop, OPCODE_memdep);
    memdep->set_block_head(loop);
    program_->InsertAfter(moved_stalls.empty() ? loop : moved_stalls.back(), memdep);
    for (Instruction* stall : body_stalls) {
      if (handled.count(stall) != 0) InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_Generic, stall, memdep);
    }
    for (Instruction* stall : body_stalls) {
      if (handled.count(stall) == 0) InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_Generic, memdep, stall);
    }
  }
  UpdateInstructionPositions(program_);

  std::vector<Instruction*> later_loops;
  const Instruction* block_end = GetBlockEnd(loop->block_head());
  for (Instruction* inst = program_->Next(endloop); inst != nullptr && inst != block_end; inst = program_->Next(inst)) {
    if (inst->block_head() == loop->block_head() && inst->Opcode() == OPCODE_loop) later_loops.push_back(inst);
  }
  // Loops that follow at the same level must not start before the last accesses of this one have
  // been waited for.
  if (!new_stalls.empty() && !later_loops.empty()) {
    Instruction* memdep = CreateInstruction(loop, OPCODE_memdep);
    // After the new stalls, which stand right after the endloop.
    Instruction* last = endloop;
    // RewireStall puts each new stall directly behind the endloop, so the first one created ends
    // up last; the furthest is found by position.
    for (Instruction* stall : new_stalls) {
      if (stall->position() > last->position()) last = stall;
    }
    program_->InsertAfter(last, memdep);
    for (Instruction* stall : new_stalls) InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_Generic, stall, memdep);
    for (Instruction* later : later_loops) InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_Generic, memdep, later);
    UpdateInstructionPositions(program_);
  }
}

// The copy gives the interlock a producer on entry, so that the stall in the first iteration has
// something to wait for.
Instruction* LoopPipelining::MakePrologueAccess(Instruction* loop, Instruction* access) {
  if (access->Opcode() == OPCODE_ldsheet) return CloneLoadForCounter(loop, access, GetLoopStart(loop));
  Instruction* store = CreateInstruction(loop, OPCODE_stsheet);
  store->set_modifiers(access->modifiers());
  const int inputs = static_cast<int>(access->Inputs().size());
  for (int i = 0; i < inputs; ++i) {
    if (i == 0 || (i >= 5 && i <= 13)) {
      store->AddInput(access->Input(i));
    } else if (i >= 1 && i <= 3) {
      store->AddInput(NewConstant(OPERAND_CONSTANT_Zero, 0));
    } else if (i == 4) {
      // A false predicate keeps the store from writing, which is why its coordinates can be zero
      // and its data null.
      store->AddInput(NewConstant(OPERAND_CONSTANT_ScalarPredicateConstant, 0));
    } else if (access->Input(i)->IsData()) {
      store->AddInput(NewConstant(OPERAND_CONSTANT_Null, 0));
    }
  }
  program_->InsertBefore(loop, store);
  return store;
}

Instruction* LoopPipelining::CloneLoadForCounter(Instruction* position, Instruction* load, Operand* value) {
  Instruction* loop = load->block_head();
  InstructionCluster cluster(position->block_head(), program_, position->block_head());
  // Replacing the counter in the copied producers moves the whole address computation to another
  // iteration.
  std::map<Operand*, Operand*> map = {{loop->Output(1), value}};
  for (int i = GetBlockImportIndex(loop); i < static_cast<int>(loop->Inputs().size()); ++i) {
    // Values the loop merely imports map to themselves, so the copies read the same operands as
    // the original.
    if (IsPureLoopImport(loop, i)) map.emplace(loop->Input(i), loop->Input(i));
  }
  cluster.AddWithProducers(loop, load);
  ClusterCloner cloner(cluster, map);
  std::vector<Instruction*> copies = cloner.Clone();
  for (Instruction* copy : copies) program_->InsertBefore(position, copy);
  // The load depends on the other copied instructions and so comes last.
  Instruction* copy = copies.back();
  // The caller supplies the outputs: new registers for the prologue copy, the original load's own
  // for the copy at the end of the body.
  while (!copy->Outputs().empty()) {
    Operand* output = copy->Output(0);
    RemoveOutput(copy, 0);
    output->DeleteIfUnused(program_);
  }
  return copy;
}

void LoopPipelining::RewireStall(Instruction* loop, Instruction* access, Instruction* old_stall,
                                 Instruction* prologue_access, Instruction* new_stall) {
  Instruction* endloop = GetBlockEnd(loop);
  program_->InsertAfter(endloop, new_stall);
  // A copy of the list, because CarryInterlock replaces inputs of the stall during the walk.
  const std::vector<Operand*> inputs = old_stall->Inputs();
  for (Operand* input : inputs) {
    if (input->IsData() && input->producer() != nullptr) {
      // The stall now belongs to the previous iteration's access, so whatever writes its data
      // registers in this iteration must come after it.
      InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_Generic, old_stall, input->producer());
    }
  }
  for (Operand* input : inputs) {
    if (input->IsRegister() && input->RegisterType() == OPERAND_REGISTER_Interlock) {
      CarryInterlock(old_stall, input, prologue_access, new_stall);
    }
  }
  for (Operand* output : old_stall->Outputs()) {
    if (!output->IsData()) continue;
    const std::vector<Instruction*> consumers(output->consumers_.begin(), output->consumers_.end());
    for (Instruction* consumer : consumers) {
      // Readers of what the stall delivers must finish before the access is issued again, or it
      // could overwrite a register still being read.
      InsertDependencyAtSameLevel(OPERAND_DEPENDENCY_Generic, AtLevel(consumer, access->block_head()), access);
    }
  }
  // The prologue access runs ahead of the loop and therefore has to respect the dependencies the
  // loop itself waits for.
  CopyNonDataInputs(loop, prologue_access, false);
}

// Four registers replace one: the prologue writes `q`, the loop hands it in as `r` for the old
// stall, the access writes `a`, and the endloop passes that back or out as `p`. With a single
// iteration the old stall waits for the prologue and the new stall for the body's access.
void LoopPipelining::CarryInterlock(Instruction* old_stall, Operand* operand, Instruction* prologue_access,
                                    Instruction* new_stall) {
  CHECK(operand->IsRegister());
  Instruction* access = operand->producer();
  Instruction* loop = old_stall->block_head();
  Instruction* endloop = GetBlockEnd(loop);
  const int type = operand->RegisterType();
  Operand* q = CreateRegisterOperand(type, -1);
  Operand* r = CreateRegisterOperand(type, -1);
  Operand* a = CreateRegisterOperand(type, -1);
  Operand* p = new_stall != nullptr ? CreateRegisterOperand(type, -1) : NewConstant(OPERAND_CONSTANT_Null, 0);
  prologue_access->AddOutput(q);
  AddBlockOperandPair(loop, q, r);
  // Must precede the general replacement below, which would otherwise make the old stall wait for
  // this iteration's access.
  ReplaceInputOperand(old_stall, operand, r);
  ReplaceOperand(operand, a);
  if (access != nullptr) ReplaceOutputOperand(access, operand, a);
  AddBlockOperandPair(endloop, a, p);
  if (new_stall != nullptr) new_stall->AddInput(p);
}

void LoopPipelining::CarryStoredData(Instruction* loop, Instruction* old_stall) {
  Instruction* endloop = GetBlockEnd(loop);
  const std::vector<Operand*> inputs = old_stall->Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Operand* value = inputs[i];
    if (!value->IsData() || !value->IsRegister() || value->RegisterType() == OPERAND_REGISTER_Interlock) continue;
    const Instruction* producer = value->producer();
    bool in_body = false;
    // Walks outward through all enclosing blocks, so a value made in a nested block counts as made
    // in the loop.
    for (const Instruction* head = producer != nullptr ? producer->block_head() : nullptr; head != nullptr;
         head = head->block_head()) {
      if (head == loop) in_body = true;
    }
    // A value from outside the loop is the same in each iteration and needs no carrying.
    if (!in_body) continue;
    Operand* before = CreateRegisterOperand(value->RegisterType(), -1);
    Operand* inside = CreateRegisterOperand(value->RegisterType(), -1);
    Operand* after = CreateRegisterOperand(value->RegisterType(), -1);
    // Gives the loop pair an operand on entry, although there is no stored value yet.
    Instruction* def = CreateInstruction(loop, OPCODE_def);
    def->AddOutput(before);
    program_->InsertBefore(loop, def);
    AddBlockOperandPair(loop, before, inside);
    AddBlockOperandPair(endloop, value, after);
    ReplaceInput(old_stall, static_cast<int>(i), inside);
  }
}

void LoopPipelining::CarryLoadedData(Instruction* loop, Instruction* prologue_load, Instruction* end_load) {
  Instruction* endloop = GetBlockEnd(loop);
  const std::vector<Operand*> outputs = end_load->Outputs();
  for (Operand* value : outputs) {
    if (!value->IsData() || value->RegisterType() == OPERAND_REGISTER_Interlock) continue;
    // Of the value's own register type: a loop and its endloop pair registers of one type.
    Operand* first = CreateRegisterOperand(value->RegisterType(), -1);
    Operand* inside = CreateRegisterOperand(value->RegisterType(), -1);
    Operand* after = CreateRegisterOperand(value->RegisterType(), -1);
    prologue_load->AddOutput(first);
    // A stall writes the register it waited for under that register's own number, so a reader
    // of the stall reads where the load wrote. The stall now waits for the carried value: its
    // output takes the carried register's number, or the stall and the end-of-body load would both
    // write the number of `value` inside one iteration.
    std::vector<Instruction*> stalls;
    // Collected before the replacement below, after which the stalls are consumers of `inside` and
    // no longer of `value`.
    for (Instruction* consumer : value->consumers_) {
      if (consumer->Opcode() == OPCODE_stall) stalls.push_back(consumer);
    }
    ReplaceOperandIf(value, inside, [](const Instruction*) { return true; });
    for (Instruction* stall : stalls) {
      const std::vector<Operand*> stall_outputs = stall->Outputs();
      for (Operand* written : stall_outputs) {
        if (!written->IsRegister() || written->RegisterType() != value->RegisterType() ||
            written->Index() != value->Index()) {
          continue;
        }
        // For `stall sheet10 <- interlock10, sheet10` with `inside` numbered 23, the stall reads
        // and writes sheet23, while the load at the end of the body keeps sheet10.
        Operand* renumbered = CreateRegisterOperand(inside->RegisterType(), inside->Index());
        ReplaceOperandIf(written, renumbered, [](const Instruction*) { return true; });
        ReplaceOutputOperand(stall, written, renumbered);
      }
    }
    AddBlockOperandPair(loop, first, inside);
    // Both pairs are added after the replacement, which takes every consumer: the endloop has to
    // go on reading `value` itself.
    AddBlockOperandPair(endloop, value, after);
  }
}

}  // namespace translation
