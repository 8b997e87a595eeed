#include "ipu/compiler/translation/dependency_analysis.h"

#include <set>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

namespace translation {

DependencyAnalysis::DependencyAnalysis(Program* program) : BaseTranslation(program) {}

void DependencyAnalysis::Translate() {}

bool DependencyAnalysis::DependsOn(const Instruction* a, const Instruction* b) {
  if (a == nullptr || b == nullptr) return false;
  // The answer for `x` when it needs no walk: 1 true, 0 false, -1 unknown.
  auto settled = [&](const Instruction* x) -> int {
    if (x == b) return 1;
    if (x->position() < b->position()) return 0;
    const auto found = memo_.find({b->id(), x->id()});
    return found == memo_.end() ? -1 : (found->second ? 1 : 0);
  };
  const int direct = settled(a);
  if (direct >= 0) return direct == 1;

  // An explicit stack in place of one call per instruction, so long chains cannot exhaust the
  // native stack. A producer already on the stack (a value carried around a loop) adds nothing.
  struct Frame {
    const Instruction* inst;
    size_t next_input;
  };
  std::vector<Frame> stack{{a, 0}};
  std::set<int32_t> on_stack{a->id()};
  bool result = false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::vector<Operand*>& inputs = frame.inst->Inputs();
    bool found = false;
    bool descended = false;
    while (frame.next_input < inputs.size()) {
      const Instruction* producer = inputs[frame.next_input++]->producer();
      if (producer == nullptr || on_stack.count(producer->id()) != 0) continue;
      const int answer = settled(producer);
      if (answer == 1) {
        found = true;
        break;
      }
      if (answer == 0) continue;
      stack.push_back({producer, 0});
      on_stack.insert(producer->id());
      descended = true;
      break;
    }
    if (descended) continue;
    // Every input of this frame is answered (or one answered true): store and return to the caller.
    result = found;
    memo_.emplace(std::make_pair(b->id(), frame.inst->id()), result);
    on_stack.erase(frame.inst->id());
    stack.pop_back();
    if (result) {
      // True propagates to every caller on the stack.
      for (const Frame& caller : stack) {
        memo_.emplace(std::make_pair(b->id(), caller.inst->id()), true);
        on_stack.erase(caller.inst->id());
      }
      stack.clear();
    }
  }
  return result;
}

}  // namespace translation
