// How the IPU's interrupt lines are numbered: one block of consecutive ids per kind (DMA channels,
// stencil processors, bus interface, MMU, MIPI input and output streams), and the conversions
// between an interrupt id and the unit it belongs to.
#ifndef IPU_HAL_INTERRUPT_DESCRIPTION_H_
#define IPU_HAL_INTERRUPT_DESCRIPTION_H_

#include <cstdint>
#include <ostream>

namespace common {
namespace hardware {

enum class IpuInterruptType : int32_t {
  UNKNOWN_INTERRUPT = 0,
  DMA_CHANNEL_INTERRUPT = 1,
  STP_INTERRUPT = 2,
  BIF_INTERRUPT = 3,
  MMU_INTERRUPT = 4,
  MIPI_INPUT_INTERRUPT = 5,
  MIPI_OUTPUT_INTERRUPT = 6,
};

// "Unknown interrupt", "dma_channel_interrupt", "stp_interrupt", ...; any value outside the table
// prints "Unknown interrupt".
const char* IpuInterruptTypeName(IpuInterruptType type);
std::ostream& operator<<(std::ostream& os, IpuInterruptType type);

}  // namespace hardware
}  // namespace common

struct InterruptDescription {
  int32_t num_interrupts = 0;               // valid ids are 0 .. num_interrupts - 1
  int32_t first_dma_channel_interrupt = 0;  // DMA channel 0
  int32_t first_stp_interrupt = 0;          // stencil processor 1
  int32_t bif_interrupt = 0;                // bus interface
  int32_t mmu_interrupt = 0;                // MMU
  int32_t first_mipi_input_interrupt = 0;   // MIPI input stream 0; 0 without input streams
  int32_t first_mipi_output_interrupt = 0;  // MIPI output stream 0; 0 without output streams

  // Numbers the interrupts of an IPU with the given numbers of DMA channels, stencil processors
  // and MIPI input and output streams (all interfaces together): DMA channels from 0, stencil
  // processors after them, then the bus interface, the MMU, the input streams and the output
  // streams. The first id of an empty block keeps its previous value.
  void NumberInterrupts(int32_t num_dma_channels, int32_t num_stps, int32_t num_mipi_input_streams,
                        int32_t num_mipi_output_streams);

  // The kind of an id; the id must be below num_interrupts.
  common::hardware::IpuInterruptType GetInterruptType(int32_t interrupt_id) const;

  // Stencil processors are numbered from 1.
  int32_t GetStpId(int32_t interrupt_id) const;
  int32_t GetStpInterruptId(int32_t stp_id) const;
  int32_t GetDmaInterruptId(int32_t channel) const;
  int32_t GetMipiInputStreamIndex(int32_t interrupt_id) const;
  int32_t GetMipiInputInterruptId(int32_t stream_index) const;
  int32_t GetMipiOutputStreamIndex(int32_t interrupt_id) const;
  int32_t GetMipiOutputInterruptId(int32_t stream_index) const;
};

#endif  // IPU_HAL_INTERRUPT_DESCRIPTION_H_
