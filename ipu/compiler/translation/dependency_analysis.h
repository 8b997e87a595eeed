// Whether one instruction depends on another through the data flow, with every answer remembered.
#ifndef IPU_COMPILER_TRANSLATION_DEPENDENCY_ANALYSIS_H_
#define IPU_COMPILER_TRANSLATION_DEPENDENCY_ANALYSIS_H_

#include <cstdint>
#include <map>
#include <utility>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

class DependencyAnalysis : public BaseTranslation {
 public:
  explicit DependencyAnalysis(Program* program);

  // Does nothing: the analysis answers queries only.
  void Translate() override;

  // True when `a` is `b` or consumes, directly or through the producers of its inputs, a value of
  // `b`. An instruction earlier in program order (by current positions) depends on no later one.
  // Answers are remembered, keyed by instruction id, until Clear().
  bool DependsOn(const Instruction* a, const Instruction* b);

  // Forgets every answer; callers that edit the program between queries call it after the edit.
  void Clear() { memo_.clear(); }

 private:
  // (id of b, id of a) -> whether a depends on b.
  std::map<std::pair<int32_t, int32_t>, bool> memo_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_DEPENDENCY_ANALYSIS_H_
