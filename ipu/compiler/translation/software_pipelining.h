// Software pipelining of one loop: input sheet loads that sit early in the body's dependence graph
// run one iteration ahead (a hoist cluster) and output sheet stores that sit late in it one
// iteration behind (a sink cluster), so the body overlaps the transfers of its neighbours.
#ifndef IPU_COMPILER_TRANSLATION_SOFTWARE_PIPELINING_H_
#define IPU_COMPILER_TRANSLATION_SOFTWARE_PIPELINING_H_

#include <memory>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/instruction_priority.h"
#include "ipu/compiler/translation/latency_estimator.h"

namespace translation {

class SoftwarePipelining : public BaseTranslation {
 public:
  // Works on `loop`, or with none on the traversal loop of dimension 0 (a program without one is
  // left unchanged). The body's ASAP and ALAP times are computed here with unit latencies.
  SoftwarePipelining(Program* program, LatencyEstimator* latency_estimator, Instruction* loop = nullptr);
  ~SoftwarePipelining() override;

  void Translate() override;
  // Removes the loop-carried pairs whose values inside and after the loop both go unread.
  void RemoveDeadLoopPairs();

  Instruction* loop() const { return loop_; }
  int body_length() const { return body_length_; }
  void set_hoist_threshold(float threshold) { hoist_threshold_ = threshold; }
  void set_sink_threshold(float threshold) { sink_threshold_ = threshold; }

 private:
  LatencyEstimator* latency_estimator_;
  Instruction* loop_;
  int body_length_ = 0;
  bool hoist_enabled_ = true;
  bool sink_enabled_ = true;
  float hoist_threshold_ = 0.5f;
  float sink_threshold_ = 0.5f;
  ConstantLatencyEstimator unit_latency_{1};
  std::unique_ptr<InstructionPriority> priority_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SOFTWARE_PIPELINING_H_
