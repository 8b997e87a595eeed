/*
 * Turns innermost loops with constant bounds into straight-line code, for one given loop or across
 * a program within a size limit. Translate ranks the accepted loops in a queue and looks at an
 * enclosing loop again once an inner one is gone. Unroll clones the body in front of the loop,
 * handing operand maps from copy to copy, then rewires what is read after the loop and deletes the
 * original. OrderIterations follows each batch of clones and keeps barriers_ from one call to the
 * next, so it has to see the iterations in execution order.
 */
#include "ipu/compiler/translation/loop_unrolling.h"

#include <cstdlib>
#include <queue>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The memory accesses of vISA: each names its buffer by the constant input 0.
bool IsVisaMemoryAccess(int opcode) {
  switch (opcode) {
    case OPCODE_load: case OPCODE_store: case OPCODE_ldc: case OPCODE_lut: case OPCODE_daadd:
    case OPCODE_daaddfp: case OPCODE_aadd: case OPCODE_aaddfp: case OPCODE_input: case OPCODE_output:
    case OPCODE_ldvec: case OPCODE_stvec: case OPCODE_ldsheet: case OPCODE_stsheet: case OPCODE_consume:
    case OPCODE_commit:
      return true;
    default:
      return false;
  }
}

// A subset of IsVisaMemoryAccess: OrderIterations makes barriers for these opcodes and then
// attaches them through the wider list, so an opcode added here belongs there too.
bool IsVisaMemoryWrite(int opcode) {
  switch (opcode) {
    case OPCODE_store: case OPCODE_daadd: case OPCODE_daaddfp: case OPCODE_aadd: case OPCODE_aaddfp:
    case OPCODE_output: case OPCODE_stvec: case OPCODE_stsheet: case OPCODE_commit:
      return true;
    default:
      return false;
  }
}

// Meaningful only for opcodes that IsVisaMemoryAccess accepts, since anything unlisted falls
// through to local memory.
int MemoryDependencyKind(int opcode) {
  switch (opcode) {
    case OPCODE_ldvec: case OPCODE_stvec: case OPCODE_ldsheet: case OPCODE_stsheet: case OPCODE_consume:
    case OPCODE_commit:
      return OPERAND_DEPENDENCY_GlobalMemory;
    default:
      return OPERAND_DEPENDENCY_LocalMemory;
  }
}

Operand* NewConstant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

}  // namespace

LoopUnrolling::LoopUnrolling(Program* program, const TranslatorOptions& options)
    : BaseTranslation(program), max_unrolled_visa_size_(options.max_unrolled_visa_size_) {}

// The size limit plays no part for a single loop: Translate consults it only in the queue.
LoopUnrolling::LoopUnrolling(Program* program, Instruction* loop) : BaseTranslation(program), loop_(loop) {}

int64_t LoopUnrolling::TripCount(const Instruction* loop) {
  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  if (bounds.step == 0) return 0;
  const int64_t distance = static_cast<int64_t>(bounds.end) - bounds.start;
  const int64_t step = bounds.step;
  // Every started step counts: 0 to 10 by 3 runs 0, 3, 6 and 9.
  const int64_t magnitude = std::llabs(distance), stride = std::llabs(step);
  // Rounds up: 0 to 10 by 3 gives (10 + 3 - 1) / 3 = 4, and 0 to 9 by 3 gives 11 / 3 = 3.
  const int64_t count = (magnitude + stride - 1) / stride;
  // The signs disagree when the step leads away from the end: 6 to 2 by 1 gives -4.
  return (distance < 0) != (step < 0) ? -count : count;
}

bool LoopUnrolling::CanUnrollLoop(const Instruction* loop) const {
  if (!HasConstantLoopBounds(loop)) return false;
  if (loop->Output(1)->IsPosition()) return false;
  if (ContainsNestedBlock(loop)) return false;
  // Iterations that never end at run time cannot be copied out either.
  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  if (bounds.start < bounds.end && bounds.step <= 0) return false;
  // The loop compares and counts at its own width and signedness: bounds that read differently
  // there would give other iterations than the copies.
  const InstructionModifiers& modifiers = loop->modifiers();
  const int64_t trips = TripCount(loop);
  // The counter's value after the last iteration must fit as well. From 32760 to 32767 by 3 there
  // are 3 trips, which end at 32769, so a signed 16-bit loop is refused. Negative trip counts are
  // taken as none.
  const int64_t final_counter = static_cast<int64_t>(bounds.start) + (trips > 0 ? trips : 0) * bounds.step;
  for (const int64_t value : {static_cast<int64_t>(bounds.start), static_cast<int64_t>(bounds.end),
                              static_cast<int64_t>(bounds.step), final_counter}) {
    if (lane_math::Extend(value, modifiers.width(), modifiers.is_signed()) != value) return false;
  }
  return true;
}

void LoopUnrolling::Translate() {
  if (loop_ != nullptr) {
    CHECK(CanUnrollLoop(loop_));
    Unroll(loop_);
    return;
  }
  UpdateInstructionPositions(program_);
  // Highest priority first; equal priorities by the higher instruction id, so runs agree.
  using Candidate = std::tuple<int64_t, int32_t, Instruction*>;
  std::priority_queue<Candidate> queue;
  auto enter = [&queue](Instruction* loop) {
    // Each reader of the counter gets a constant in the copies, so loops with many readers and
    // many trips go first: 2 readers and 4 trips give (2 + 2) * 4 = 16. The added 2 keeps the trip
    // count relevant when nothing reads the counter.
    const int64_t consumers = static_cast<int64_t>(loop->Output(1)->consumers().size());
    queue.emplace((consumers + 2) * TripCount(loop), loop->id(), loop);
  };
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_loop && CanUnrollLoop(inst)) enter(inst);
  }
  while (!queue.empty()) {
    Instruction* loop = std::get<2>(queue.top());
    queue.pop();
    const int64_t size = static_cast<int64_t>(GetBlockEnd(loop)->position()) - loop->position() - 1;
    // The size counts the instructions strictly between loop and endloop. A body of 2 with 4 trips
    // makes 8, which passes a limit of 9 but not of 8. A negative trip count passes any positive
    // limit, and such a loop yields no copies. A loop skipped here stays, and so keeps its
    // enclosing loops from being accepted.
    if (size * TripCount(loop) >= max_unrolled_visa_size_) continue;
    // Read now, because Unroll removes the loop.
    Instruction* enclosing = loop->block_head();
    Unroll(loop);
    // Folding comes before the renumbering so that an enclosing loop is measured by its simplified
    // body.
    ConstantFolding(program_).Translate();
    UpdateInstructionPositions(program_);
    // With several inner loops, the enclosing one is accepted only after the last of them has
    // gone, as CanUnrollLoop refuses nested blocks.
    if (enclosing != nullptr && enclosing->Opcode() == OPCODE_loop && CanUnrollLoop(enclosing)) enter(enclosing);
  }
}

// Does not check the loop itself: the caller must have had it accepted by CanUnrollLoop. The
// original body stays in place as the template for the clones until the end.
void LoopUnrolling::Unroll(Instruction* loop) {
  Instruction* endloop = GetBlockEnd(loop);
  CHECK(endloop != nullptr);
  InstructionCluster body(loop->block_head(), program_, loop->block_head());
  std::set<Instruction*> members;
  for (Instruction* inst = program_->Next(loop); inst != endloop; inst = program_->Next(inst)) {
    body.Add(inst);
    members.insert(inst);
  }
  std::map<Operand*, Operand*> seeds;
  SeedPureImports(&seeds, loop);
  // The body may read values of the enclosing blocks directly: each copy reads them too.
  for (const OperandUse& live_in : body.LiveIns()) {
    Operand* value = live_in.first;
    // The loop's own outputs are left out because they stand for a different value in each
    // iteration and are mapped there.
    if (!value->IsRegister() || value->producer() == loop) continue;
    seeds.emplace(value, value);
  }

  const ConstantLoopBounds bounds = GetConstantLoopBounds(loop);
  const int first_import = GetBlockImportIndex(loop);
  // One index ties four operands together. In "loop st11 <- st10" and "endloop st13 <- st12", st10
  // enters, st11 is read inside, st12 goes to the next iteration and st13 is read afterwards.
  const int pairs = static_cast<int>(endloop->Outputs().size());
  // The carried values: the endloop hands a body result to the next iteration. Any other value the
  // endloop carries out (unchanged through the loop, or from outside) is resolved after the copies.
  std::vector<int> carried, passed;
  for (int i = first_import; i < pairs; ++i) {
    // Nothing can read the value inside or after the loop when neither side has a register for it.
    if (!endloop->Output(i)->IsRegister() && !(i < static_cast<int>(loop->Outputs().size()) &&
                                               loop->Output(i)->IsRegister())) {
      continue;
    }
    Instruction* producer = endloop->Input(i)->producer();
    (producer != nullptr && members.count(producer) != 0 ? carried : passed).push_back(i);
  }

  std::map<Operand*, Operand*> running = seeds;  // grows with what each copy wrote
  std::map<Operand*, Operand*> previous;         // endloop input -> what the last copy wrote for it
  std::map<int, Operand*> after;                 // endloop output index -> value after the loop
  std::vector<Instruction*> all_copies;
  std::vector<Operand*> constants;               // counters of the copies, constants leaving the loop
  std::vector<int64_t> iterations;
  // The test is "below the end", so a start at or above the end gives no iterations whatever the
  // step. Otherwise CanUnrollLoop has ensured a positive step, without which this would not
  // finish.
  for (int64_t v = bounds.start; v < bounds.end; v += bounds.step) iterations.push_back(v);
  int64_t value = bounds.start;
  for (size_t n = 0; n < iterations.size(); ++n) {
    value = iterations[n];
    const bool first = n == 0;
    const bool last = n + 1 == iterations.size();
    std::map<Operand*, Operand*> map = running;
    constants.push_back(NewConstant(value));
    map[loop->Output(1)] = constants.back();
    for (int i : passed) {
      if (i < static_cast<int>(loop->Outputs().size()) && loop->Output(i)->IsRegister()) {
        map[loop->Output(i)] = loop->Input(i);
      }
    }
    for (int i : carried) {
      Operand* inside = i < static_cast<int>(loop->Outputs().size()) ? loop->Output(i) : nullptr;
      Operand* next = endloop->Input(i);
      // The first copy reads what entered the loop, later ones what the copy before wrote. The
      // lookup has to precede the update of previous at the end of this pass.
      if (inside != nullptr && inside->IsRegister()) map[inside] = first ? loop->Input(i) : previous.at(next);
      if (!last) {
        map[next] = CreateSimilarRegisterOperand(endloop->Output(i)->IsRegister() ? endloop->Output(i) : next);
      } else if (endloop->Output(i)->IsRegister()) {
        // The last copy writes the very register the endloop produced, so readers after the loop
        // need no change. A null constant takes its place on the endloop.
        map[next] = SwapOutput(endloop, i, CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
      } else {
        map[next] = CreateSimilarRegisterOperand(next);
      }
      previous[next] = map[next];
    }
    ClusterCloner copier(body, map);
    std::vector<Instruction*> copies = copier.Clone();
    running = copier.map();
    for (Instruction* copy : copies) {
      CopyNonDataInputs(loop, copy, true);
      // Inserting before the loop puts each copy behind the earlier ones, which keeps the
      // iterations in order.
      program_->InsertBefore(loop, copy);
      all_copies.push_back(copy);
    }
    OrderIterations(copies, loop, first, last);
    if (last) {
      for (int i : passed) {
        auto it = running.find(endloop->Input(i));
        after[i] = it != running.end() ? it->second : endloop->Input(i);
      }
    }
  }
  if (iterations.empty()) {
    // No iteration: every value leaves the loop as it entered.
    for (int i : carried) after[i] = loop->Input(i);
    for (int i : passed) after[i] = loop->Input(i);
  } else {
    // The counter leaves one step past the last iteration: 0 to 10 by 3 ends with 9 + 3 = 12.
    // Without iterations it remains the start.
    value += bounds.step;
  }
  for (const auto& entry : after) {
    Operand* out = endloop->Output(entry.first);
    if (!out->IsRegister()) continue;
    Operand* replacement = entry.second;
    if (replacement->IsConstant()) {
      replacement = NewConstant(replacement->Read(program_->ConstantContext()));
      constants.push_back(replacement);
    }
    ReplaceOperand(out, replacement);
  }
  // The final counter.
  Operand* final_counter = endloop->Output(1);
  if (!IsBlockPlaceholder(final_counter) && final_counter->IsRegister() && !final_counter->consumers().empty()) {
    Instruction* mov = CreateInstruction(loop, OPCODE_mov);
    mov->set_modifiers(loop->modifiers());
    mov->AddInput(NewConstant(value));
    // The mov takes over the endloop's register, so the readers of the final counter keep their
    // operand.
    mov->AddOutput(SwapOutput(endloop, 1, CreateConstantOperand(OPERAND_CONSTANT_Null, 0)));
    program_->InsertBefore(loop, mov);
  }
  // The call for the last copy returns without clearing, so barriers of this loop would otherwise
  // linger into the next one.
  barriers_.clear();
  // The loop's dependants wait for every copy: through a memdep in the loop's place.
  bool has_dependants = false;
  for (Operand* output : endloop->Outputs()) {
    if (!output->IsData() && output->producer() == endloop && !output->consumers().empty()) has_dependants = true;
  }
  if (has_dependants) {
    Instruction* exit = CreateInstruction(loop, OPCODE_memdep);
    program_->InsertBefore(loop, exit);
    for (Instruction* copy : all_copies) {
      if (IsVisaMemoryAccess(copy->Opcode())) InsertDependency(MemoryDependencyKind(copy->Opcode()), copy, exit);
    }
    MoveNonDataOutputs(endloop, exit);
  }
  // What the removed instructions read or write and nothing else refers to any more goes with them:
  // parsed bounds and placeholders, the outputs no copy took over, and the counter constants no copy
  // reads. Constant outputs other than placeholders may be listed elsewhere without trace.
  std::vector<Instruction*> members_in_order(body.instructions().begin(), body.instructions().end());
  // Collected before the removals, while the instructions still list their operands.
  std::vector<Operand*> orphans(constants.begin(), constants.end());
  std::vector<Instruction*> doomed = members_in_order;
  for (Instruction* inst : {endloop, loop}) doomed.push_back(inst);
  for (const Instruction* inst : doomed) {
    orphans.insert(orphans.end(), inst->Inputs().begin(), inst->Inputs().end());
    for (Operand* output : inst->Outputs()) {
      if (!output->IsConstant() || IsBlockPlaceholder(output)) orphans.push_back(output);
    }
  }
  // Back to front, so that readers go before the instructions that produce their values.
  RemoveInstruction(endloop);
  for (auto it = members_in_order.rbegin(); it != members_in_order.rend(); ++it) RemoveInstruction(*it);
  RemoveInstruction(loop);
  ReleaseUnused(program_, orphans);
}

// Places one memdep per written buffer between neighbouring iterations: the earlier accesses feed
// it and the later ones wait for it. Three iterations that write buffer 2 and only read buffer 3
// get two memdeps, both for buffer 2. As the copies share one body, they write the same buffers,
// and the waits chain through the whole loop.
void LoopUnrolling::OrderIterations(const std::vector<Instruction*>& copies, Instruction* loop, bool first,
                                    bool last) {
  if (!first) {
    for (Instruction* copy : copies) {
      if (!IsVisaMemoryAccess(copy->Opcode())) continue;
      // The key is the buffer index alone, so a local and a global access with equal index share a
      // memdep, each through its own kind of dependency.
      auto it = barriers_.find(copy->ReadConstantInput(0));
      if (it != barriers_.end()) InsertDependency(MemoryDependencyKind(copy->Opcode()), it->second, copy);
    }
  }
  if (last) return;
  // Only now may the old barriers go, after this iteration's accesses were tied to them.
  barriers_.clear();
  for (Instruction* copy : copies) {
    if (!IsVisaMemoryWrite(copy->Opcode())) continue;
    const int64_t buffer = copy->ReadConstantInput(0);
    if (barriers_.count(buffer) != 0) continue;
    Instruction* memdep = CreateInstruction(loop, OPCODE_memdep);
    // The copies are already in place, so the memdep lands behind them and ahead of the next
    // iteration.
    program_->InsertBefore(loop, memdep);
    barriers_[buffer] = memdep;
  }
  // A second pass, because an access can precede the write that created its barrier: a load from
  // buffer 2 ahead of the store to it must also hold back the next iteration's store.
  for (Instruction* copy : copies) {
    if (!IsVisaMemoryAccess(copy->Opcode())) continue;
    auto it = barriers_.find(copy->ReadConstantInput(0));
    if (it != barriers_.end()) InsertDependency(MemoryDependencyKind(copy->Opcode()), copy, it->second);
  }
}

}  // namespace translation
