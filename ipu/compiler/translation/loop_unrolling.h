// Full unrolling of innermost loops with constant bounds: each loop becomes one straight-line copy
// of its body per iteration, the counter replaced by the iteration's constant, while body length
// times trip count stays under a limit. Loops whose inner loops are all unrolled become candidates
// in turn.
#ifndef IPU_COMPILER_TRANSLATION_LOOP_UNROLLING_H_
#define IPU_COMPILER_TRANSLATION_LOOP_UNROLLING_H_

#include <cstdint>
#include <map>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"

namespace translation {

class LoopUnrolling : public BaseTranslation {
 public:
  // Unrolls every loop of the program that fits under the options' "max_unrolled_visa_size".
  LoopUnrolling(Program* program, const TranslatorOptions& options);
  // Unrolls `loop` only, which CanUnrollLoop must accept.
  LoopUnrolling(Program* program, Instruction* loop);

  void Translate() override;

  // Constant bounds, a counter that is not a position, no block inside, and iterations that end
  // (start >= end, or a positive step).
  bool CanUnrollLoop(const Instruction* loop) const;
  // Replaces the loop by one copy of its body per iteration, before the loop, and removes it.
  void Unroll(Instruction* loop);

  // The number of iterations of a loop with constant bounds that points its step at the end (every
  // started step counts); negative when the step points away from the end, 0 for a step of 0.
  static int64_t TripCount(const Instruction* loop);

 private:
  // Orders the memory accesses of the copies just made after those of the previous iteration.
  void OrderIterations(const std::vector<Instruction*>& copies, Instruction* loop, bool first, bool last);

  Instruction* loop_ = nullptr;
  // The memdep of each buffer index the iteration copied last wrote.
  std::map<int64_t, Instruction*> barriers_;
  int32_t max_unrolled_visa_size_ = TranslatorOptions().max_unrolled_visa_size_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOP_UNROLLING_H_
