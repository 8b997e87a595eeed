// Latency estimators: how many stencil-processor cycles an instruction keeps the hardware busy
// before a stall that waits for it may pass. The schedulers turn these answers into delays between
// an interlocked memory transfer and its stall.
#ifndef IPU_COMPILER_TRANSLATION_LATENCY_ESTIMATOR_H_
#define IPU_COMPILER_TRANSLATION_LATENCY_ESTIMATOR_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class LatencyEstimator {
 public:
  virtual ~LatencyEstimator() = default;
  // The cycles until a stall on `instruction` may pass.
  virtual int GetLatency(const Instruction* instruction) = 0;
};

// The same latency for every instruction (software pipelining uses 1).
class ConstantLatencyEstimator : public LatencyEstimator {
 public:
  explicit ConstantLatencyEstimator(int latency) : latency_(latency) {}
  int GetLatency(const Instruction*) override { return latency_; }

 private:
  int latency_;
};

// The transfer cost of the line-buffer and vector-memory accesses, capped at 100 cycles, plus the
// description's line-buffer latency. A stall costs what the access it waits for costs, or nothing
// when that is no line-buffer access.
class StaticLatencyEstimator : public LatencyEstimator {
 public:
  explicit StaticLatencyEstimator(const StencilProcessorDescription& description) : stp_desc_(description) {}
  int GetLatency(const Instruction* instruction) override;

 protected:
  const StencilProcessorDescription stp_desc_;

 private:
  // In 4 x 4 blocks: the sheet generator's region of a startio, the vector count of an ldvec, the
  // window of an ldsheet or stsheet in its buffer; 0 for any other opcode.
  int TransferCost(const Instruction* access) const;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LATENCY_ESTIMATOR_H_
