/*
 * Lays out the interrupt ids of an IPU in consecutive blocks and converts between an id and its
 * unit. NumberInterrupts fills in the block starts, and the other methods only read them.
 * GetInterruptType finds the block of an id, and the conversions from an id to a unit check that
 * kind before they subtract the block start. The opposite conversions are plain sums without a
 * check, so the caller must pass a unit that exists. While num_interrupts is 0, GetInterruptType
 * refuses every id.
 */
#include "ipu/hal/interrupt_description.h"

#include "base/logging.h"

namespace common {
namespace hardware {

// UNKNOWN_INTERRUPT breaks out of the switch and a value without a case matches nothing, so both
// reach the last return and the result is never null.
const char* IpuInterruptTypeName(IpuInterruptType type) {
  switch (type) {
    case IpuInterruptType::UNKNOWN_INTERRUPT:
      break;
    case IpuInterruptType::DMA_CHANNEL_INTERRUPT:
      return "dma_channel_interrupt";
    case IpuInterruptType::STP_INTERRUPT:
      return "stp_interrupt";
    case IpuInterruptType::BIF_INTERRUPT:
      return "bif_interrupt";
    case IpuInterruptType::MMU_INTERRUPT:
      return "mmu_interrupt";
    case IpuInterruptType::MIPI_INPUT_INTERRUPT:
      return "mipi_input_interrupt";
    case IpuInterruptType::MIPI_OUTPUT_INTERRUPT:
      return "mipi_output_interrupt";
  }
  return "Unknown interrupt";
}

// Lets the kinds be streamed as names, which CHECK_EQ on two kinds needs for its message.
std::ostream& operator<<(std::ostream& os, IpuInterruptType type) {
  return os << IpuInterruptTypeName(type);
}

}  // namespace hardware
}  // namespace common

using common::hardware::IpuInterruptType;

// With 2 DMA channels, 1 stencil processor, no input and 1 output stream, the channels get 0 and
// 1, the processor 2, the bus interface 3, the MMU 4 and the output stream 5, which makes
// num_interrupts 6.
void InterruptDescription::NumberInterrupts(int32_t num_dma_channels, int32_t num_stps,
                                            int32_t num_mipi_input_streams,
                                            int32_t num_mipi_output_streams) {
  if (num_dma_channels > 0) first_dma_channel_interrupt = 0;
  if (num_stps > 0) first_stp_interrupt = num_dma_channels;
  bif_interrupt = num_dma_channels + num_stps;
  mmu_interrupt = bif_interrupt + 1;
  // The bus interface and MMU ids are given out whatever the counts are, so with counts of 0 or
  // more this is at least 2. That lets a first stream id of 0 mean that there are no such streams.
  const int32_t first_stream_id = mmu_interrupt + 1;
  if (num_mipi_input_streams > 0) first_mipi_input_interrupt = first_stream_id;
  if (num_mipi_output_streams > 0) {
    first_mipi_output_interrupt = first_stream_id + num_mipi_input_streams;
  }
  num_interrupts = first_stream_id + num_mipi_input_streams + num_mipi_output_streams;
}

IpuInterruptType InterruptDescription::GetInterruptType(int32_t interrupt_id) const {
  CHECK_GE(interrupt_id, 0);
  CHECK_LT(interrupt_id, num_interrupts);
  if (interrupt_id >= first_dma_channel_interrupt && interrupt_id < first_stp_interrupt) {
    return IpuInterruptType::DMA_CHANNEL_INTERRUPT;
  }
  if (interrupt_id >= first_stp_interrupt && interrupt_id < bif_interrupt) {
    return IpuInterruptType::STP_INTERRUPT;
  }
  if (interrupt_id == bif_interrupt) return IpuInterruptType::BIF_INTERRUPT;
  if (interrupt_id == mmu_interrupt) return IpuInterruptType::MMU_INTERRUPT;
  if (first_mipi_input_interrupt != 0 && interrupt_id >= first_mipi_input_interrupt) {
    // No block length is stored, so the input block ends where the outputs begin, or at
    // num_interrupts without outputs. For counts 16, 4, 8 and 0 the inputs start at 22 and end
    // before 30.
    const int32_t end =
        first_mipi_output_interrupt != 0 ? first_mipi_output_interrupt : num_interrupts;
    if (interrupt_id < end) return IpuInterruptType::MIPI_INPUT_INTERRUPT;
  }
  if (first_mipi_output_interrupt != 0 && interrupt_id >= first_mipi_output_interrupt) {
    return IpuInterruptType::MIPI_OUTPUT_INTERRUPT;
  }
  return IpuInterruptType::UNKNOWN_INTERRUPT;
}

int32_t InterruptDescription::GetStpId(int32_t interrupt_id) const {
  auto get_interrupt_type = [this](int32_t id) { return GetInterruptType(id); };
  // An id of another kind stops here instead of giving a processor number outside the block.
  CHECK_EQ(common::hardware::IpuInterruptType::STP_INTERRUPT, get_interrupt_type(interrupt_id));
  return interrupt_id - first_stp_interrupt + 1;
}

// Inverse of GetStpId: with the block at 16, processor 3 gives 16 + 3 - 1 = 18, and 18 gives back
// 3.
int32_t InterruptDescription::GetStpInterruptId(int32_t stp_id) const {
  return first_stp_interrupt + stp_id - 1;
}

int32_t InterruptDescription::GetDmaInterruptId(int32_t channel) const {
  return first_dma_channel_interrupt + channel;
}

int32_t InterruptDescription::GetMipiInputStreamIndex(int32_t interrupt_id) const {
  auto get_interrupt_type = [this](int32_t id) { return GetInterruptType(id); };
  CHECK_EQ(common::hardware::IpuInterruptType::MIPI_INPUT_INTERRUPT,
           get_interrupt_type(interrupt_id));
  // Streams count from 0, so unlike GetStpId nothing is added: with the block at 22, id 23 is
  // stream 1.
  return interrupt_id - first_mipi_input_interrupt;
}

int32_t InterruptDescription::GetMipiInputInterruptId(int32_t stream_index) const {
  return first_mipi_input_interrupt + stream_index;
}

int32_t InterruptDescription::GetMipiOutputStreamIndex(int32_t interrupt_id) const {
  auto get_interrupt_type = [this](int32_t id) { return GetInterruptType(id); };
  CHECK_EQ(common::hardware::IpuInterruptType::MIPI_OUTPUT_INTERRUPT,
           get_interrupt_type(interrupt_id));
  return interrupt_id - first_mipi_output_interrupt;
}

// Only meaningful when there are output streams, since otherwise the block has no start of its
// own.
int32_t InterruptDescription::GetMipiOutputInterruptId(int32_t stream_index) const {
  return first_mipi_output_interrupt + stream_index;
}
