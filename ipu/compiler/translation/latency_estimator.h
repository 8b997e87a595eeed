// Latency estimators: how many stencil-processor cycles an instruction keeps the hardware busy
// before a stall that waits for it may pass. The schedulers turn these answers into delays between
// an interlocked memory transfer and its stall.
#ifndef IPU_COMPILER_TRANSLATION_LATENCY_ESTIMATOR_H_
#define IPU_COMPILER_TRANSLATION_LATENCY_ESTIMATOR_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class InstructionScheduler;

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

// The static latency plus the time a transfer queue is still busy: one queue for transfers that read
// a data operand, one for the others, each serving one transfer at a time from the scheduler's
// current cycle on.
class StatefulLatencyEstimator : public StaticLatencyEstimator {
 public:
  // `scheduler` is borrowed; its cycle counter is read.
  StatefulLatencyEstimator(const StencilProcessorDescription& description, const InstructionScheduler* scheduler)
      : StaticLatencyEstimator(description), scheduler_(scheduler) {}
  int GetLatency(const Instruction* instruction) override;

 private:
  const InstructionScheduler* scheduler_;
  int data_ready_cycle_ = 0;
  int other_ready_cycle_ = 0;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LATENCY_ESTIMATOR_H_
