/*
 * Gathers instructions of a loop and moves them across the iteration boundary. Hoisted members run
 * at the end of the iteration before, with a copy ahead of the loop for the first one; sunk
 * members run at the top of the next, with a copy behind the loop for the last. TryAdd grows a
 * move cluster, then Move runs once: it rewrites the values that enter and leave, sets has_moved_
 * and calls Relocate. Live-ins and live-outs are worked out from membership at each call.
 * ClusterCloner makes the copies through an operand map that each direction prepares.
 */
#include "ipu/compiler/translation/instruction_cluster.h"

#include <algorithm>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

// A null loop stands for the top level; any other must be a block start. The copies a
// ClusterCloner makes are given copy_block as their block head.
InstructionCluster::InstructionCluster(Instruction* loop, Program* program, Instruction* copy_block)
    : loop_(loop), program_(program), copy_block_(copy_block) {
  CHECK(loop_ == nullptr || loop_->IsBlockStart());
}

InstructionCluster::~InstructionCluster() = default;

void InstructionCluster::Add(Instruction* inst) {
  if (!Contains(inst)) instructions_.push_back(inst);
}

std::string InstructionCluster::ToString() const {
  std::ostringstream os;
  if (loop_ != nullptr) {
    os << "## Instruction Cluster for loop: " << loop_ << "\n";
  } else {
    os << "## Instruction Cluster for top-level\n";
  }
  for (Instruction* inst : instructions_) os << "  " << inst << "\n";
  return os.str();
}

bool InstructionCluster::Contains(const Instruction* inst) const {
  return instructions_.count(const_cast<Instruction*>(inst)) != 0;
}

// Adds producers depth first, so an instruction comes after the ones it reads. The walk stops at
// operands without a producer, at the loop's own outputs, at its imports and at positions. Any
// other producer must sit in the same block, or the check at the top fails on the recursive call.
void InstructionCluster::AddWithProducers(Instruction* loop, Instruction* inst) {
  CHECK(inst->block_head() == loop);
  for (Operand* input : inst->Inputs()) {
    Instruction* producer = input->producer();
    if (producer == nullptr || producer == loop) continue;
    if (loop != nullptr && loop->HasInput(input)) continue;  // an import of the loop
    if (input->IsPosition()) continue;
    AddWithProducers(loop, producer);
  }
  Add(inst);
}

void InstructionCluster::SortBy(bool by_position) {
  std::vector<Instruction*> members(instructions_.begin(), instructions_.end());
  // Sorts a copy of the members, because the list is emptied and filled again in the new order.
  std::stable_sort(members.begin(), members.end(), [by_position](const Instruction* a, const Instruction* b) {
    return by_position ? a->position() < b->position() : a->id() < b->id();
  });
  instructions_.clear();
  for (Instruction* inst : members) instructions_.push_back(inst);
}

void InstructionCluster::SortByPosition() { SortBy(true); }
void InstructionCluster::SortById() { SortBy(false); }

// Lists one pair per input slot, so an operand read twice appears twice. Operands without a
// producer, such as constants, are included too, and the callers filter them out.
std::vector<OperandUse> InstructionCluster::LiveIns() const {
  std::vector<OperandUse> live_ins;
  for (Instruction* inst : instructions_) {
    for (Operand* input : inst->Inputs()) {
      if (input->producer() == nullptr || !Contains(input->producer())) live_ins.emplace_back(input, inst);
    }
  }
  return live_ins;
}

// Pairs each output with each consumer outside the cluster. Outputs whose recorded producer is a
// different instruction are passed over.
std::vector<OperandUse> InstructionCluster::LiveOuts() const {
  std::vector<OperandUse> live_outs;
  for (Instruction* inst : instructions_) {
    for (Operand* output : inst->Outputs()) {
      if (output->producer() != inst) continue;
      for (Instruction* consumer : output->consumers()) {
        if (!Contains(consumer)) live_outs.emplace_back(output, consumer);
      }
    }
  }
  return live_outs;
}

namespace {

// The loop to build a move cluster on, which must be a block start.
Instruction* RequireBlockStart(Instruction* loop_) {
  CHECK(loop_ != nullptr);
  CHECK(loop_->IsBlockStart());
  return loop_;
}

// Meeting one of these opcodes anywhere in the collected set makes hoisting and sinking alike turn
// the whole addition down.
bool IsRefusedLoad(const Instruction* inst) {
  return inst->Opcode() == OPCODE_vldpm || inst->Opcode() == OPCODE_vlddm;
}

// A new instruction of `opcode` with `loop`'s modifiers and block, inputs a and b, and a fresh
// output like `like` (a predicate of the same scalarness when `predicate` is set), before `position`.
Operand* InsertBinary(int opcode, Instruction* loop, Operand* a, Operand* b, const Operand* like, bool predicate,
                      Instruction* position) {
  Instruction* inst = CreateInstruction(position, opcode);
  inst->set_modifiers(loop->modifiers());
  inst->AddInput(a);
  inst->AddInput(b);
  // A scalar value (a loop counter, which may still be a position operand) goes to a scalar
  // temporary; a position operand has no register of its own kind to copy.
  Operand* result = predicate           ? CreatePredicateOrScalarPredicate(like->IsScalar())
                    : like->IsScalar()  ? CreateScalarTempOperand(-1)
                                        : CreateSimilarRegisterOperand(like);
  inst->AddOutput(result);
  position->program()->InsertBefore(position, inst);
  return result;
}

}  // namespace

InstructionMoveCluster::InstructionMoveCluster(Instruction* loop)
    : InstructionCluster(RequireBlockStart(loop), loop->program(), loop->block_head()) {}

Instruction* InstructionMoveCluster::endloop() const { return GetBlockEnd(loop_); }

// True for the loop's own block and for blocks nested in it. The loop instruction itself does not
// count, so callers that also mean its outputs test for it separately.
bool InstructionMoveCluster::IsInsideLoop(const Instruction* producer) const {
  if (producer == nullptr || producer == loop_) return false;
  return producer->block_head() == loop_ || IsSurroundingBlock(loop_, producer->block_head());
}

// Output 1 of the loop is its counter. A scalar position operand is treated the same way.
bool InstructionMoveCluster::IsInductionOperand(const Operand* operand) const {
  CHECK(operand != nullptr);
  if (operand == loop_->Output(1)) return true;
  return operand->IsPosition() && operand->IsScalar();
}

// Collect may have added several instructions before it meets one that cannot move. Restoring the
// saved list drops that partial set and keeps the members accepted earlier.
bool InstructionMoveCluster::TryAdd(Instruction* inst) {
  CHECK(loop_ == inst->block_head());
  const base::IndexedList<Instruction*> before = instructions_;
  const bool accepted = Collect(inst);
  if (!accepted) instructions_ = before;
  return accepted;
}

// The rewriting steps must run while has_moved_ is false and the map builders called by Relocate
// need it true, hence the place of the assignment. For sinking, the first body instruction is
// noted before any rewriting, as both the shifted operands and the members go before it.
void InstructionMoveCluster::Move() {
  CHECK(!has_moved_);
  if (IsHoist()) {
    RewriteLiveIns();
    RewriteLiveOuts();
  } else {
    insertion_point_ = program_->Next(loop_);
    RewriteLiveOuts();
    RewriteLiveIns();
  }
  has_moved_ = true;
  Relocate();
}

// Splits each live-in into a base and a symbolic offset and lets shift move it by one iteration.
// Uses with the same key share one shifted operand, so shift runs once per key and adds no
// duplicate code or carried registers.
void InstructionMoveCluster::RewriteLoopLiveIns(bool drop_non_data,
                                                const std::function<Operand*(const SymbolicOffset&)>& shift,
                                                const std::function<void(Instruction*, Instruction*)>& rewritten) {
  std::map<SymbolicOffset, Operand*> shifted;
  for (const OperandUse& use : LiveIns()) {
    Operand* live_in = use.first;
    Instruction* member = use.second;
    if (live_in->producer() == nullptr) continue;
    // When sinking, non-data inputs from outside the cluster are dropped, as the member leaves the
    // place they ordered. When hoisting, a live-in with a producer has to be data.
    if (drop_non_data && !live_in->IsData()) {
      RemoveInputOperand(member, live_in);
      continue;
    }
    CHECK(live_in->IsData());
    const SymbolicOffset key = GetSymbolicOffset(live_in, member);
    // A key without a base is a plain constant, the same in each iteration. So is a base made
    // outside the loop, which the next test skips.
    if (key.base == nullptr) continue;
    Instruction* base_producer = key.base->producer();
    if (base_producer != loop_ && !IsInsideLoop(base_producer)) continue;
    auto it = shifted.find(key);
    if (it == shifted.end()) it = shifted.emplace(key, shift(key)).first;
    if (it->second == live_in) continue;
    ReplaceInputOperand(member, live_in, it->second);
    rewritten(member, base_producer);
  }
}

// Input 4 is the access's enable. A constant 0 means it does not run and stays, another constant
// gives way to the predicate, and a computed enable is combined with it by an and placed just
// before the access.
void InstructionMoveCluster::AddAccessPredicate(Instruction* access, Operand* predicate) {
  Operand* enable = access->Input(4);
  if (enable->IsConstant() && ReadConstant(enable) == 0) return;
  if (enable->IsConstant()) {
    ReplaceInput(access, 4, predicate);
    return;
  }
  ReplaceInput(access, 4, InsertBinary(OPCODE_pand, loop_, enable, predicate, predicate, true, access));
}

// --- Hoisting ---

bool HoistCluster::Collect(Instruction* inst) {
  if (Contains(inst)) return true;
  if (IsRefusedLoad(inst)) return false;
  instructions_.push_front(inst);
  for (Operand* input : inst->Inputs()) {
    Instruction* producer = input->producer();
    if (producer == nullptr || producer == loop_) continue;
    if (producer->block_head() != loop_ && IsSurroundingBlock(producer->block_head(), loop_)) continue;
    if (!Collect(producer)) return false;
  }
  for (Operand* output : inst->Outputs()) {
    if (output->producer() != inst) continue;
    for (Instruction* consumer : output->consumers()) {
      if (consumer->IsBlockEnd()) return false;
    }
  }
  return true;
}

// Hoisted members work for the next iteration, so their inputs must be next iteration's values. A
// counter-based input gains one step: with step 1, i + 2 becomes i + 1 + 2. Any other base must be
// a loop output and is replaced by the endloop input paired with it, which is the value that
// output takes next.
void HoistCluster::RewriteLiveIns() {
  CHECK(!has_moved_);
  Instruction* first_body = program_->Next(loop_);
  RewriteLoopLiveIns(
      false,
      [this, first_body](const SymbolicOffset& key) {
        SymbolicOffset operand_key = key;
        if (IsInductionOperand(key.base)) {
          operand_key.AddSymbol(loop_->Input(3));
        } else {
          CHECK(loop_ == operand_key.base->producer_);
          Operand* bottom_input = GetEndloopInputForLoopOutput(operand_key.base);
          CHECK(bottom_input != nullptr);
          CHECK(loop_ != bottom_input->producer_);
          operand_key.base = bottom_input;
        }
        return operand_key.Materialize(first_body);
      },
      [](Instruction*, Instruction*) {});
}

// Consumers that stay behind need the value computed at the end of the iteration before. It is
// carried round the loop: the endloop takes the operand, the loop delivers it as a new inner
// register, and the consumers read that one. The map gives an operand with several consumers one
// set of registers.
void HoistCluster::RewriteLiveOuts() {
  CHECK(!has_moved_);
  std::map<Operand*, Operand*> carried;
  for (const OperandUse& use : LiveOuts()) {
    Operand* operand = use.first;
    Instruction* consumer = use.second;
    // A non-data operand only ordered the producer before this consumer, and after the move the
    // producer comes later in the body.
    if (!operand->IsData()) {
      RemoveInputOperand(consumer, operand);
      continue;
    }
    auto it = carried.find(operand);
    if (it == carried.end()) {
      // Of the operand's own register type: a loop and its endloop pair registers of one type.
      Operand* before = CreateRegisterOperand(operand->RegisterType(), -1);
      Operand* inside = CreateRegisterOperand(operand->RegisterType(), -1);
      Operand* after = CreateRegisterOperand(operand->RegisterType(), -1);
      AddBlockOperandPair(loop_, before, inside);
      AddBlockOperandPair(endloop(), operand, after);
      it = carried.emplace(operand, inside).first;
    }
    ReplaceInputOperand(consumer, operand, it->second);
    Instruction* producer = operand->producer();
    // A stall merely passes a value through here, so the dependency goes to the instruction whose
    // result it waits for.
    if (producer->Opcode() == OPCODE_stall && producer->Input(0)->producer() != nullptr) {
      producer = producer->Input(0)->producer();
    }
    // Makes the hoisted producer follow this consumer in the body, the reverse of their order
    // before the move.
    InsertGenericDependency(consumer, producer);
  }
}

// Says which operands the copies ahead of the loop use. A loop-dependent base becomes the loop
// input of its pair, the value the first iteration starts with.
std::map<Operand*, Operand*> HoistCluster::MakePrologueMap() {
  CHECK(has_moved_);
  std::map<Operand*, Operand*> map;
  for (const OperandUse& use : LiveIns()) {
    Operand* live_in = use.first;
    if (live_in->producer() == nullptr || !live_in->IsData() || map.count(live_in) != 0) continue;
    SymbolicOffset key = GetSymbolicOffset(live_in, use.second);
    if (key.base != nullptr && (key.base->producer() == loop_ || IsInsideLoop(key.base->producer()))) {
      const bool induction = IsInductionOperand(key.base);
      Operand* top_output = GetLoopOutputForEndloopInput(key.base);
      Operand* top_input = top_output == nullptr ? nullptr : GetLoopInputForOutput(loop_, top_output);
      CHECK(top_input != nullptr);
      key.base = top_input;
      // RewriteLiveIns added a step for the next iteration, and the copy serves the first, so the
      // step comes off again: i + 1 + 2 turns into start + 2.
      if (induction) key.SubtractSymbol(loop_->Input(3));
    }
    map[live_in] = key.Materialize(loop_);
  }
  // The copy's result goes into the loop input that RewriteLiveOuts created, so the first
  // iteration finds its value there.
  for (const OperandUse& use : LiveOuts()) {
    Operand* operand = use.first;
    if (!operand->IsData() || map.count(operand) != 0) continue;
    Operand* top_output = GetLoopOutputForEndloopInput(operand);
    Operand* top_input = top_output == nullptr ? nullptr : GetLoopInputForOutput(loop_, top_output);
    CHECK(top_input != nullptr);
    map[operand] = top_input;
  }
  return map;
}

void HoistCluster::Relocate() {
  Instruction* end = endloop();
  for (Instruction* member : instructions_) program_->MoveBefore(end, member);
  ClusterCloner cloner(*this, MakePrologueMap());
  for (Instruction* copy : cloner.Clone()) {
    program_->InsertBefore(loop_, copy);
    // The cloner leaves non-data inputs out, so the copy is given those of the loop it now
    // precedes.
    CopyNonDataInputs(loop_, copy, true);
  }
  // Whether another iteration follows this one.
  Instruction* top = program_->Next(loop_);
  Operand* counter = loop_->Output(1);
  // The predicate is counter + step < limit. With start 0, step 1 and limit 3, counter 1 gives 2 <
  // 3 and loads for the next iteration; counter 2 gives 3 < 3, so the last iteration loads
  // nothing.
  Operand* next = InsertBinary(OPCODE_add, loop_, counter, loop_->Input(3), counter, false, top);
  Operand* more = InsertBinary(OPCODE_slt, loop_, next, loop_->Input(2), counter, true, top);
  for (Instruction* member : instructions_) {
    if (member->Opcode() == OPCODE_ldsheet) AddAccessPredicate(member, more);
  }
}

// --- Sinking ---

bool SinkCluster::Collect(Instruction* inst) {
  if (Contains(inst)) return true;
  if (IsRefusedLoad(inst)) return false;
  instructions_.push_back(inst);
  for (Operand* output : inst->Outputs()) {
    if (output->producer() != inst) continue;
    const std::vector<Instruction*> consumers(output->consumers().begin(), output->consumers().end());
    for (Instruction* consumer : consumers) {
      if (consumer->IsBlockEnd()) continue;
      if (!Collect(consumer)) return false;
    }
  }
  for (Operand* input : inst->Inputs()) {
    Instruction* producer = input->producer();
    if (producer != loop_ && !IsInsideLoop(producer)) continue;
    if (IsInductionOperand(input)) continue;
    if (producer == loop_) return false;
  }
  // A stored address has to be the counter plus an offset, so that it can be moved back by a step.
  if (inst->Opcode() == OPCODE_stsheet) {
    const SymbolicOffset address = GetSymbolicOffset(inst->Input(1), nullptr);
    return address.base != nullptr && IsInductionOperand(address.base);
  }
  return true;
}

// Collect took in the other consumers, so a value that leaves the cluster goes to a block end. Its
// outcome behind the loop may be read by undef alone; a real use there is fatal.
void SinkCluster::RewriteLiveOuts() {
  CHECK(!has_moved_);
  for (const OperandUse& use : LiveOuts()) {
    Operand* r = use.first;
    Instruction* consumer = use.second;
    Instruction* producer = r->producer();
    CHECK(producer);
    CHECK(consumer->IsBlockEnd());
    const int index = GetInputIndex(consumer, r);
    for (Instruction* bottom_consumer : consumer->Output(index)->consumers()) {
      CHECK(OPCODE_undef == bottom_consumer->Opcode());
    }
    // A sunk member computes the previous iteration's value within the current one. That is what
    // the paired loop output delivered, so the output's uses can take the member's new register
    // directly.
    Operand* top_output = GetLoopOutputForEndloopInput(r);
    Operand* fresh = CreateRegisterOperand(r->RegisterType(), -1);
    if (top_output != nullptr) ReplaceOperand(top_output, fresh);
    ReplaceOutputOperand(producer, r, fresh);
  }
}

// Sunk members work for the iteration before. A counter-based input loses one step, so with step 1
// i + 2 becomes i + 2 - 1; any other value from the body is kept in registers carried round the
// loop.
void SinkCluster::RewriteLiveIns() {
  CHECK(!has_moved_);
  RewriteLoopLiveIns(
      true,
      [this](const SymbolicOffset& key) {
        SymbolicOffset operand_key = key;
        if (IsInductionOperand(key.base)) {
          operand_key.SubtractSymbol(loop_->Input(3));
        } else {
          // The value of the previous iteration, carried round the loop.
          // Of the base's own register type: a loop and its endloop pair registers of one type.
          Operand* before = CreateRegisterOperand(key.base->RegisterType(), -1);
          Operand* inside = CreateRegisterOperand(key.base->RegisterType(), -1);
          Operand* after = CreateRegisterOperand(key.base->RegisterType(), -1);
          AddBlockOperandPair(loop_, before, inside);
          AddBlockOperandPair(endloop(), key.base, after);
          // The carried copies hold the base's values: offsets on them are sized from its bounds.
          auto& bounds = program_->bounds();
          if (bounds.count(key.base->id()) != 0) {
            for (Operand* copy : {before, inside, after}) bounds[copy->id()] = bounds[key.base->id()];
          }
          // The first iteration has no predecessor, so the register entering the loop holds no
          // real value; the def merely gives it a producer. The sheet stores of that iteration are
          // switched off in Relocate.
          Instruction* def = CreateInstruction(loop_, OPCODE_def);
          def->AddOutput(before);
          program_->InsertBefore(loop_, def);
          operand_key.base = inside;
        }
        CHECK(operand_key.base != nullptr);
        return operand_key.Materialize(insertion_point_);
      },
      [this](Instruction* member, Instruction* base_producer) {
        // The member reads the last iteration's value, so it has to run before the producer that
        // makes the new one.
        if (base_producer != loop_) InsertGenericDependency(member, base_producer);
      });
}

// Says which operands the copies behind the loop use. After RewriteLiveIns a base from the loop
// must be one of its outputs, and it is replaced by the endloop output of the same pair.
std::map<Operand*, Operand*> SinkCluster::MakeEpilogueMap(std::vector<Instruction*>* undefs) {
  CHECK(has_moved_);
  Instruction* after = program_->Next(endloop());
  CHECK(after != nullptr);
  std::map<Operand*, Operand*> map;
  for (const OperandUse& use : LiveIns()) {
    Operand* live_in = use.first;
    // Constants, symbols and buffers are no values of an iteration: the copies take them as they
    // are (a constant rebuilt from its value would lose its kind, spt becoming 1).
    if (live_in->producer() == nullptr || !live_in->IsData() || map.count(live_in) != 0) continue;
    SymbolicOffset operand_key = GetSymbolicOffset(live_in, use.second);
    if (operand_key.base != nullptr &&
        (operand_key.base->producer() == loop_ || IsInsideLoop(operand_key.base->producer()))) {
      CHECK(loop_ == operand_key.base->producer_);
      Operand* bottom_input = GetEndloopInputForLoopOutput(operand_key.base);
      CHECK(bottom_input != nullptr);
      // No step is added or taken off here. With start 0, step 1 and limit 3 the counter leaves
      // the loop as 3, and the shifted i - 1 gives 2, the last iteration.
      operand_key.base = endloop()->Output(GetInputIndex(endloop(), bottom_input));
      CHECK(operand_key.base != nullptr);
      // The value after the loop is the last iteration's plus, for the counter, one step; offsets on
      // it are sized from those bounds when nothing has bounded it yet.
      auto& bounds = program_->bounds();
      if (bounds.count(operand_key.base->id()) == 0 && bounds.count(bottom_input->id()) != 0) {
        Bounds after = bounds[bottom_input->id()];
        if (bottom_input == loop_->Output(1) && loop_->Input(3)->IsConstant()) {
          after = after + Bounds(ReadConstant(loop_->Input(3)));
        }
        bounds[operand_key.base->id()] = after;
      }
    }
    map[live_in] = operand_key.Materialize(after);
  }
  for (const OperandUse& use : LiveOuts()) {
    Operand* operand = use.first;
    if (!operand->IsData() || map.count(operand) != 0) continue;
    // What the copies hand out of the cluster is not needed behind the loop. Each such value gets
    // a register of its own, read by an undef that Relocate places after the copies.
    Operand* dead = CreateSimilarRegisterOperand(operand);
    Instruction* undef = CreateInstruction(loop_, OPCODE_undef);
    undef->AddInput(dead);
    undefs->push_back(undef);
    map[operand] = dead;
  }
  return map;
}

void SinkCluster::Relocate() {
  for (Instruction* member : instructions_) program_->MoveBefore(insertion_point_, member);
  // The copies follow the values the epilogue map computes before this instruction.
  Instruction* after = program_->Next(endloop());
  std::vector<Instruction*> undefs;
  ClusterCloner cloner(*this, MakeEpilogueMap(&undefs));
  Instruction* previous = nullptr;
  for (Instruction* copy : cloner.Clone()) {
    program_->InsertBefore(after, copy);
    // Chains the copies one after another, because the cloner drops the non-data operands that
    // ordered the originals.
    if (previous != nullptr) InsertGenericDependency(previous, copy);
    previous = copy;
  }
  for (Instruction* undef : undefs) program_->InsertBefore(after, undef);
  // Stores of the previous iteration: none in the first.
  Instruction* top = program_->Next(loop_);
  Operand* counter = loop_->Output(1);
  // The predicate is start < counter. With start 0, the first iteration gives 0 < 0 and stores
  // nothing; the next gives 0 < 1 and stores for the one before.
  Operand* notfirst = InsertBinary(OPCODE_slt, loop_, FollowCopies(loop_->Input(1)), counter, counter, true, top);
  for (Instruction* member : instructions_) {
    if (member->Opcode() == OPCODE_stsheet) AddAccessPredicate(member, notfirst);
  }
}

ClusterCloner::ClusterCloner(const InstructionCluster& cluster, const std::map<Operand*, Operand*>& map)
    : cluster_(cluster), map_(map) {}

// Returns the copies in member order without linking them into the program; the caller inserts
// them. Non-data operands are left out on both sides, so the caller also adds the ordering the
// copies need.
std::vector<Instruction*> ClusterCloner::Clone() {
  std::vector<Instruction*> copies;
  for (Instruction* member : cluster_.instructions()) {
    Instruction* copy = CreateInstruction(member->Opcode());
    copy->set_program(cluster_.program());
    copy->set_block_head(cluster_.copy_block());
    copy->set_group_id(member->group_id());
    copy->set_modifiers(member->modifiers());
    for (Operand* input : member->Inputs()) {
      if (input->IsData()) copy->AddInput(MapOperand(input, false));
    }
    for (Operand* output : member->Outputs()) {
      if (!output->IsData()) continue;
      Operand* new_output = MapOperand(output, true);
      // A copied output must land in a register that nothing defines yet.
      CHECK(!new_output->producer_);
      copy->AddOutput(new_output);
    }
    copies.push_back(copy);
  }
  return copies;
}

// Registers are renamed through the map, constants are built anew from their value, and symbols or
// other operands are shared with the original. An input that the map already knows takes that
// entry, whatever its kind.
Operand* ClusterCloner::MapOperand(Operand* operand, bool is_output) {
  auto it = map_.find(operand);
  if (!is_output && it != map_.end()) return it->second;
  if (!operand->IsRegister()) {
    if (operand->IsSymbol() || !operand->IsConstant()) return operand;
    const int64_t value = operand->Read(cluster_.program()->ConstantContext());
    return CreateConstantOperand(operand->ConstantType(), value);
  }
  // The entry may come from the prepared map or from a copy that read the register first; the
  // defining copy then takes it over. Once it has a producer, a further definition gets a fresh
  // register, and later reads follow that one.
  if (it != map_.end() && it->second->producer() == nullptr) return it->second;
  // Of the same register type: a copied sheet or spill access writes lanes' memory as the original.
  Operand* fresh = CreateRegisterOperand(operand->RegisterType(), -1);
  map_[operand] = fresh;
  return fresh;
}

// The bound against the outputs matters because callers pass input indices, and a block may have
// more inputs than outputs. An import counts as pure when its output slot is just a placeholder,
// with no register inside the block.
bool IsPureLoopImport(const Instruction* block, int index) {
  if (index < GetBlockImportIndex(block) || index >= static_cast<int>(block->Outputs().size())) return false;
  return IsBlockPlaceholder(block->Output(index));
}

// Maps pure imports to themselves, so a cloner reads the same operand and does not invent a
// register without a definition. An entry already in the map is kept, as emplace does not
// overwrite.
void SeedPureImports(std::map<Operand*, Operand*>* map, Instruction* block) {
  for (int i = 0; i < static_cast<int>(block->Inputs().size()); ++i) {
    if (IsPureLoopImport(block, i)) map->emplace(block->Input(i), block->Input(i));
  }
}

}  // namespace translation
