// Instruction priorities: the ASAP and ALAP times of the instructions of one block, with the edge
// from a line-buffer access to the stall that waits for it weighted by a latency estimator and every
// other dependence edge weighing one cycle.
#ifndef IPU_COMPILER_TRANSLATION_INSTRUCTION_PRIORITY_H_
#define IPU_COMPILER_TRANSLATION_INSTRUCTION_PRIORITY_H_

#include <map>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/latency_estimator.h"

namespace translation {

class InstructionPriority {
 public:
  // `block` is the block start whose instructions are timed (null: the whole program);
  // `latency_estimator` is borrowed and must outlive the object.
  InstructionPriority(Program* program, Instruction* block, LatencyEstimator* latency_estimator)
      : program_(program), block_(block), latency_estimator_(latency_estimator) {}

  // Numbers the program and fills both time maps; call once.
  void Calculate();
  // The time of an instruction inside the block.
  int GetAsapTime(const Instruction* inst) const;
  int GetAlapTime(const Instruction* inst) const;

 private:
  bool IsInsideBlock(const Instruction* inst) const;
  int EdgeLatency(const Instruction* producer, const Instruction* consumer) const;
  // Relax every edge from the stored times (roots, respectively leaves) in one ordered walk.
  void SetAsapTimes();
  void SetAlapTimes();

  Program* program_;
  Instruction* block_;
  LatencyEstimator* latency_estimator_;
  std::map<const Instruction*, int> asap_times_;
  std::map<const Instruction*, int> alap_times_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_INSTRUCTION_PRIORITY_H_
