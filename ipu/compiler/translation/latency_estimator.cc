/*
 * Estimates the cycles of a transfer from the number of 4 x 4 blocks, or groups of 16 vectors, it
 * moves. The static estimate first resolves a stall to the access that produces its interlock,
 * then caps the transfer cost and adds the line-buffer latency. The stateful estimate builds on
 * that result and adds the wait behind earlier transfers, so its answers depend on the calls made
 * before.
 */
#include "ipu/compiler/translation/latency_estimator.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

constexpr int kMaxTransferCost = 100;

// Division truncates toward zero, so one is added just when a remainder is left and the signs
// agree: 5 / 4 gives 2, -5 / 4 stays -1.
int64_t CeilDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

// The word a startio register input carries: the constant a mov wrote into it, else 0.
uint32_t RegisterWord(const Operand* operand) {
  const Instruction* producer = GetNonBlockProducer(operand);
  if (producer == nullptr || producer->Opcode() != OPCODE_mov || !producer->Input(0)->IsConstant()) return 0;
  return static_cast<uint32_t>(producer->ReadConstantInput(0));
}

}  // namespace

int StaticLatencyEstimator::TransferCost(const Instruction* access) const {
  switch (access->Opcode()) {
    case OPCODE_startio: {
      SheetGeneratorRegisters registers(stp_desc_);
      for (int32_t word = 0; word < registers.NumWords(); ++word) {
        // Word n of the registers is input n + 7 of the startio.
        registers.DecodeWord(word, RegisterWord(access->Input(word + 7)));
      }
      return static_cast<int>(CeilDiv(registers.XSize(), 4) * CeilDiv(registers.YSize(), 4));
    }
    case OPCODE_ldvec:
      return static_cast<int>(CeilDiv(access->ReadConstantInput(10), 16));
    case OPCODE_ldsheet:
    case OPCODE_stsheet: {
      const InputOutputBuffer* buffer = GetAccessedBuffer(access);
      const std::array<int32_t, 4> window =
          GetLineBufferAccessOffsets(access, stp_desc_.simd_width_, stp_desc_.simd_height_);
      int64_t width = CeilDiv((window[2] - window[0]) * buffer->scale_x_, 4);
      // A buffer that starts off the 4-pixel grid is charged one more block: 16 pixels at scale 1
      // take 4, but 5 with a minimum offset of 2.
      if (buffer->min_offset_x_ % 4 != 0) ++width;
      int64_t height = CeilDiv((window[3] - window[1]) * buffer->scale_y_, 4);
      if (buffer->min_offset_y_ % 4 != 0) ++height;
      return static_cast<int32_t>(width * height);
    }
    default:
      return 0;
  }
}

int StaticLatencyEstimator::GetLatency(const Instruction* instruction) {
  const Instruction* access = instruction;
  if (instruction->Opcode() == OPCODE_stall) {
    const Operand* interlock = instruction->Input(0);
    CHECK(interlock->producer_);
    access = interlock->producer_;
    if (!access->IsLineBufferAccess()) return 0;
  }
  // The cap comes before the latency is added: 256 blocks with a latency of 9 give 109, not 100.
  return std::min(TransferCost(access), kMaxTransferCost) + stp_desc_.linebuffer_latency_;
}

int StatefulLatencyEstimator::GetLatency(const Instruction* instruction) {
  const int latency = StaticLatencyEstimator::GetLatency(instruction);
  bool reads_data = false;
  for (const Operand* input : instruction->Inputs()) reads_data = reads_data || input->IsData();
  int& queue = reads_data ? data_ready_cycle_ : other_ready_cycle_;
  const int now = scheduler_->cycle();
  // The transfer starts when its queue is free. At cycle 10 an idle queue and a latency of 25 give
  // 35 and return 25; the same transfer at cycle 12 then gives 60 and returns 48. Asking twice
  // about one instruction books it twice.
  queue = std::max(queue, now) + latency;
  return queue - now;
}

}  // namespace translation
