/*
 * Links memory instructions with generic dependencies in two independent steps. First the sheet
 * accesses of each buffer are bucketed by traversal iteration, and each bucket is made to wait for
 * the one before it; then one walk over the program orders the loads and stores of two memory
 * families. Both steps go through Depend, which drops pairs already linked, so a second run adds
 * nothing. Translate builds loop_info_ first because the OrderIterations overload that takes bare
 * instructions looks up their iterations there.
 */
#include "ipu/compiler/translation/memory_dependency_insertion.h"

#include <map>
#include <set>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Whether `consumer` already reads a dependency that `producer` outputs.
bool HasDirectDependency(const Instruction* producer, const Instruction* consumer) {
  // Data inputs do not count: a store that reads the value of an earlier load still gets its own
  // dependency on that load.
  for (const Operand* input : consumer->Inputs()) {
    if (!input->IsData() && input->producer() == producer) return true;
  }
  return false;
}

// A generic dependency, unless the very pair is already linked by one this pass made.
void Depend(std::set<std::pair<const Instruction*, const Instruction*>>* made, Instruction* producer,
            Instruction* consumer) {
  if (producer == consumer) return;
  // The set only knows pairs from the current call; the input scan after it finds links that
  // existed before, such as those of an earlier run.
  if (!made->insert({producer, consumer}).second) return;
  if (HasDirectDependency(producer, consumer)) return;
  InsertGenericDependency(producer, consumer);
}

}  // namespace

MemoryDependencyInsertion::MemoryDependencyInsertion(Program* program) : BaseTranslation(program) {}
MemoryDependencyInsertion::~MemoryDependencyInsertion() = default;

void MemoryDependencyInsertion::Translate() {
  loop_info_ = analysis::TraversalLoopInfo::Create(program_);
  const int64_t num_buffers = static_cast<int64_t>(program_->io_buffers().size());
  for (int64_t i = 0; i < num_buffers; ++i) {
    // Each side and each loop section is chained by itself, so this step links neither reads to
    // writes nor preloop accesses to kernel ones.
    for (const bool read_side : {true, false}) {
      OrderIterations(loop_info_->GetPreloopAccesses(i, read_side));
      OrderIterations(loop_info_->GetKernelAccesses(i, read_side));
      OrderIterations(loop_info_->GetPostloopAccesses(i, read_side));
    }
  }
  OrderMemoryAccesses();
}

void MemoryDependencyInsertion::OrderIterations(const std::vector<Instruction*>& group) {
  std::vector<std::pair<Instruction*, int32_t>> accesses;
  accesses.reserve(group.size());
  for (Instruction* inst : group) accesses.emplace_back(inst, loop_info_->GetIteration(inst));
  OrderIterations(accesses);
}

void MemoryDependencyInsertion::OrderIterations(const std::vector<std::pair<Instruction*, int32_t>>& group) {
  std::vector<int32_t> iterations;
  std::map<int32_t, std::vector<Instruction*>> buckets;
  for (const auto& [inst, iteration] : group) {
    // Iterations are kept in order of first appearance, not sorted: 1, 1, 0 makes the access of
    // iteration 0 wait for both of iteration 1.
    if (buckets.count(iteration) == 0) {
      iterations.push_back(iteration);
    } else {
      // With 0, 1, 0 the third access would join the first bucket and the second access would then
      // wait for it, against program order.
      CHECK(iterations.back() == iteration);
    }
    buckets[iteration].push_back(inst);
  }
  std::set<std::pair<const Instruction*, const Instruction*>> made;
  // Linking neighbours is enough, as no bucket is empty and waiting carries over: 0, 1, 1, 2 gives
  // 0->1, 0->2, 1->3 and 2->3.
  for (size_t k = 1; k < iterations.size(); ++k) {
    for (Instruction* producer : buckets[iterations[k - 1]]) {
      for (Instruction* consumer : buckets[iterations[k]]) Depend(&made, producer, consumer);
    }
  }
}

void MemoryDependencyInsertion::OrderMemoryAccesses() {
  struct Family {
    std::vector<Instruction*> loads;
    Instruction* last_store = nullptr;
  };
  Family families[2];
  std::set<std::pair<const Instruction*, const Instruction*>> made;
  // The instructions are collected first: the dependencies add no instruction, but the walk
  // must not depend on that.
  const std::vector<Instruction*> instructions(program_->instructions().begin(), program_->instructions().end());
  for (Instruction* inst : instructions) {
    int family = -1;
    bool load = false;
    if (inst->IsLduOrLdw() || inst->IsStuOrStw()) {
      family = 0;
      load = inst->IsLduOrLdw();
    } else if (inst->IsLdpOrLdd() || inst->IsStpOrStd()) {
      family = 1;
      load = inst->IsLdpOrLdd();
    }
    if (family < 0) continue;
    Family& f = families[family];
    if (load) {
      if (f.last_store != nullptr) Depend(&made, f.last_store, inst);
      f.loads.push_back(inst);
      continue;
    }
    // The list is not cleared at a store, so a later store is also linked directly to loads before
    // the previous store. The number of links can therefore grow with loads times stores.
    for (Instruction* earlier_load : f.loads) Depend(&made, earlier_load, inst);
    if (f.last_store != nullptr) Depend(&made, f.last_store, inst);
    // Updated only after the links are made; earlier, the store would be paired with itself and
    // lose its link to the previous one.
    f.last_store = inst;
  }
}

}  // namespace translation
