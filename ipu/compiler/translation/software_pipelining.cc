/*
 * Picks the loads and stores of one loop body that can overlap with neighbouring iterations and
 * moves them as two clusters. The constructor settles the loop and times its body with unit
 * latencies; Translate then offers input loads, through their stalls, to the hoist cluster and
 * output or accumulator stores to the sink cluster, comparing their relative times with the
 * thresholds. Positions are refreshed before the clusters are sorted, the sink moves before the
 * hoist, and loop-carried values that nobody reads are dropped last.
 */
#include "ipu/compiler/translation/software_pipelining.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

bool IsNullConstantOperand(const Operand* operand) {
  return operand->IsConstant() && operand->ConstantType() == OPERAND_CONSTANT_Null;
}

// The type of the buffer a sheet access names, or -1 when it names no buffer record.
int AccessedBufferType(const Instruction* access) {
  const InputOutputBuffer* buffer = GetAccessedBuffer(access);
  return buffer == nullptr ? -1 : buffer->type_;
}

}  // namespace

SoftwarePipelining::SoftwarePipelining(Program* program, LatencyEstimator* latency_estimator, Instruction* loop)
    : BaseTranslation(program),
      latency_estimator_(latency_estimator),
      loop_(loop != nullptr ? loop : FindTraversalLoop(program, 0)) {
  // Without a loop priority_ stays null, so Translate has to return before it asks for any time.
  if (loop_ == nullptr) return;
  // Unit latencies, whatever the estimator member says: the thresholds compare positions in the
  // body's dependence graph, not cycles.
  priority_ = std::make_unique<InstructionPriority>(program, loop_, &unit_latency_);
  priority_->Calculate();
  body_length_ = priority_->GetAlapTime(GetBlockEnd(loop_));
}

SoftwarePipelining::~SoftwarePipelining() = default;

void SoftwarePipelining::Translate() {
  if (loop_ == nullptr) return;
  VLOG(2) << "Software Pipelining: loop " << loop_->ToString();
  HoistCluster hoist(loop_);
  SinkCluster sink(loop_);
  const float length = static_cast<float>(body_length_);
  std::vector<Instruction*> body;
  // Candidates are gathered before anything moves, and only from the loop's own block:
  // instructions of nested loops have another block head.
  for (Instruction* inst : program_->instructions()) {
    if (inst->block_head() == loop_) body.push_back(inst);
  }
  for (Instruction* inst : body) {
    if (inst->Opcode() == OPCODE_stall) {
      if (inst->Inputs().empty()) continue;
      const Instruction* load = inst->Input(0)->producer();
      if (load == nullptr || load->Opcode() != OPCODE_ldsheet || AccessedBufferType(load) != IO_INPUT) continue;
      const float time = static_cast<float>(priority_->GetAsapTime(inst));
      // In a body of length 10 a stall at ASAP time 5 gives 0.5 and is offered at the default
      // threshold, while one at 6 is not. The length test keeps an empty body from dividing by
      // zero.
      if (length > 0 && time / length <= hoist_threshold_) hoist.TryAdd(inst);
    } else if (inst->Opcode() == OPCODE_stsheet) {
      const int type = AccessedBufferType(inst);
      if (type != IO_OUTPUT && type != IO_ACCUMULATOR) continue;
      // This compares the caller's latency estimate with a unit-latency position: at ASAP time 4 a
      // store of latency 3 goes on to the threshold, one of latency 4 is skipped.
      if (latency_estimator_->GetLatency(inst) >= priority_->GetAsapTime(inst)) continue;
      const float time = static_cast<float>(priority_->GetAlapTime(inst));
      if (length > 0 && time / length >= sink_threshold_) sink.TryAdd(inst);
    }
  }
  UpdateInstructionPositions(program_);
  sink.SortByPosition();
  hoist.SortByPosition();
  if (sink_enabled_ && !sink.instructions().empty()) {
    VLOG(2) << "Sinking cluster: " << sink.ToString();
    sink.Move();
  }
  if (hoist_enabled_ && !hoist.instructions().empty()) {
    VLOG(2) << "Hoisting cluster: " << hoist.ToString();
    hoist.Move();
  }
  RemoveDeadLoopPairs();
}

void SoftwarePipelining::RemoveDeadLoopPairs() {
  if (loop_ == nullptr) return;
  Instruction* endloop = GetBlockEnd(loop_);
  struct Pair {
    Operand* loop_input;
    Operand* endloop_input;
    Operand* top_output;
    Operand* bottom_output;
  };
  // Pairs are collected as operands and removed afterwards, because removing one during the scan
  // would shift the indices that match inputs to outputs.
  std::vector<Pair> dead;
  for (int i = GetBlockImportIndex(loop_); i < static_cast<int>(loop_->Outputs().size()); ++i) {
    if (i >= static_cast<int>(loop_->Inputs().size())) break;
    Operand* top = loop_->Output(i);
    if (IsNullConstantOperand(top) || !top->IsData()) continue;
    Operand* endloop_input = GetEndloopInputForLoopOutput(top);
    if (endloop_input == nullptr) continue;
    const int index = GetInputIndex(endloop, endloop_input);
    if (index < 0 || index >= static_cast<int>(endloop->Outputs().size())) continue;
    Operand* bottom = endloop->Output(index);
    if (IsNullConstantOperand(bottom)) continue;
    // A value still read on either side keeps the whole pair, since the loop and its endloop must
    // go on carrying the same list.
    if (!top->consumers_.empty() || !bottom->consumers_.empty()) continue;
    dead.push_back({loop_->Input(i), endloop_input, top, bottom});
  }
  for (const Pair& pair : dead) {
    Operand* top_output = pair.top_output;
    Operand* bottom_output = pair.bottom_output;
    CHECK(0 == top_output->consumers_.size());
    CHECK(0 == bottom_output->consumers_.size());
    RemoveInputOperand(loop_, pair.loop_input);
    RemoveInputOperand(endloop, pair.endloop_input);
    loop_->RemoveOutput(top_output);
    endloop->RemoveOutput(bottom_output);
  }
}

}  // namespace translation
