// Simulated IPU device ("/dev/tessarel") behind the device-file seam.
//
// It stands in for the IPU's kernel driver when the machine has no such node. Each open file is one
// client of the driver. The device keeps what the driver keeps: which client owns which stencil
// processor (STP), line-buffer pool (LBP), DMA channel, interrupt and MIPI stream; the set-up, the
// interrupt binding and the pending read-back data of every DMA channel; the interrupts that fired
// and were not yet delivered to a wait; and the IPU's own memories (the pool memory of every LBP and
// the instruction, constant, scalar and vector memories of every STP) as real bytes, so that a DMA
// transfer moves data between host memory (an address in this process or a shared descriptor such as
// an ION buffer) and those memories.
//
// Requests (records little-endian; "by value" requests carry the id itself as the argument):
//   0x80247001 capabilities (36 bytes; also 0x80246901, the same record under type 'i').
//   0x7052 reset the IPU, 0x7401 reset the DMA engine, 0x40047402 reset one DMA channel (by value).
//   0x40887003 DMA set-up, older 136-byte record; 0x40986102 DMA set-up, newer 152-byte record.
//   0x40047004 start a DMA transfer (by value).
//   0x40087005 bind a DMA channel to an interrupt {channel, interrupt}; 0x40047006 unbind (by value).
//   0xc018700b interrupt wait (24-byte header and one 24-byte entry per interrupt, read and written).
//   0x4004703a DMA read-back status (by value): 1 when read-back data waits, else 0.
//   0x40187023 DMA read-back {channel, host address, length}.
//   Allocation / release, each by value: STP 0x40047012 / 0x40047015, LBP 0x4004700d / 0x40047011,
//   DMA channel 0x40047002 / 0x40047007, interrupt 0x40047008 / 0x4004700c, MIPI input stream
//   0x40047024 / 0x40047025, MIPI output stream 0x4004702d / 0x4004702e.
//   0x40287053 bulk allocation {STP mask >> 1, LBP mask, DMA mask, interrupt mask, time-out ns};
//   0x40047054 release every resource of the client (argument 0).
// Other requests answer ENOTTY.
//
// Behaviour the callers rely on:
//   - Ids outside the device's counts answer EINVAL. Allocating a resource another client holds
//     answers EBUSY (a client may allocate what it already holds); releasing one the client does not
//     hold answers EINVAL, or EPERM when another client holds it. Closing a file releases everything
//     its client held; a released DMA channel forgets its set-up, binding and read-back data.
//   - Bulk allocation grants all resources of the masks together once none of them is held by another
//     client, waiting up to the time-out (ETIMEDOUT); STP ids start at 1, so bit i of the record's STP
//     mask stands for processor i + 1.
//   - DMA set-up, start, bind and read-back need the client to hold the channel (EPERM otherwise);
//     binding also needs the interrupt. Unbinding a channel without an interrupt answers ENOENT. A set-up
//     while read-back data of the channel waits answers EBUSY.
//   - A transfer runs when it is started (or at set-up with auto start): DRAM to LBP, DRAM to STP and
//     LBP to DRAM move their bytes at once; the interrupt bound to the channel fires (when the set-up
//     asked to be notified) after the configured DMA latency (0 by default). A DRAM destination given by
//     address is not written: its bytes wait in the channel (the destination's current bytes with the
//     transferred components in place) until the read-back copies them to the host address; one given
//     by a shared descriptor is written in place. MIPI transfers are accepted and armed but never
//     complete: MIPI streams are not modelled.
//   - Line buffers: every LBP entry is 16 bits; a component of 8 or 16 bits takes one entry. A line
//     buffer that nothing has laid out yet takes its layout from the first transfer into it: it starts
//     at line-buffer id x (pool bytes / line buffers per pool), holds (x offset + transfer width) pixels
//     of (planes x components) entries per row and (y offset + transfer height) rows, which wrap.
//     The transfer region is the buffer from its image offset to its right and bottom edges, placed at
//     the line-buffer offset. DRAM to STP copies the DRAM length to the SRAM address (a byte offset)
//     of the memory kind.
//   - Interrupt wait: the wait completes when every entry flagged required has fired, or when any entry
//     flagged priority fires (with no required entry: when any entry fires). An entry fires when an
//     interrupt of its id is pending: the pending record is consumed and its timestamp, error and
//     data are written to the entry with the triggered byte set. Header word 16 is the driver's resume
//     mark: the device sets it when it returns before the wait is complete (a priority interrupt, a
//     signal) and clears it otherwise; only on a resumed wait do entries whose triggered byte is set on
//     entry count as already seen (they are neither delivered again nor marked on return). The time
//     left (header word 8) is written back on every return; a wait that runs out answers ETIMEDOUT
//     with 0 left. CancelWaits ends waits with ECANCELED; InterruptWaits ends them with EINTR.
//   - Resets: a DMA reset (of the engine or one channel) forgets set-ups, armed transfers and read-back
//     data and keeps interrupt bindings; an IPU reset also forgets the bindings, the pending interrupts
//     and the line-buffer layouts. Ownership and memory contents survive resets.
//   - Time comes from the device's clock. With a ManualDeviceClock a blocked wait moves the clock to
//     its deadline or to the next scheduled event at once, so tests never sleep.
#ifndef PLATFORM_IPU_SIMULATED_IPU_H_
#define PLATFORM_IPU_SIMULATED_IPU_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_files.h"

namespace platform {

inline constexpr char kIpuDevicePath[] = "/dev/tessarel";

// The time source of the device, in nanoseconds.
class DeviceClock {
 public:
  static constexpr int64_t kInfinite = INT64_MAX;

  virtual ~DeviceClock();
  virtual int64_t NowNs() = 0;
  // Blocks on `cv` (with `lock` held on entry and on return) until it is notified or the clock reaches
  // `deadline_ns` (kInfinite: no deadline). May return early.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         int64_t deadline_ns) = 0;
};

// The steady clock of the machine.
class SteadyDeviceClock : public DeviceClock {
 public:
  int64_t NowNs() override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadline_ns) override;
};

// A clock that only moves when told to, or when a wait with a deadline blocks: the wait then jumps the
// clock to its deadline. A wait without a deadline blocks until notified.
class ManualDeviceClock : public DeviceClock {
 public:
  explicit ManualDeviceClock(int64_t start_ns = 0) : now_ns_(start_ns) {}
  int64_t NowNs() override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 int64_t deadline_ns) override;
  void Advance(int64_t ns);

 private:
  std::mutex mutex_;
  int64_t now_ns_;
};

// The capabilities record as the driver reports it.
struct IpuCapabilities {
  uint32_t version_major = 1;
  uint32_t version_minor = 0;
  uint32_t version_build = 0;
  uint32_t hardware_id = 8;
  uint32_t num_stps = 8;
  uint32_t num_interrupts = 48;
  uint32_t num_lbps = 9;
  uint32_t num_dma_channels = 16;
  bool on_qemu = false;
  bool on_fpga = false;
};

// Sizes of the simulated IPU's memories and counts the capabilities record does not carry.
struct IpuMemoryLayout {
  uint32_t lbp_bytes = 512 * 1024;  // pool memory of each LBP
  uint32_t line_buffers_per_pool = 16;
  uint32_t stp_instruction_bytes = 2048 * 8 * 2;
  uint32_t stp_constant_bytes = 1024 * 2;
  uint32_t stp_scalar_bytes = 1024 * 2;
  uint32_t stp_vector_bytes = 24 * 24 * 128 * 2;  // each of the two vector sub-kinds
  uint32_t num_mipi_input_streams = 12;
  uint32_t num_mipi_output_streams = 8;
};

enum class IpuResource { kStp, kLbp, kDmaChannel, kInterrupt, kMipiInputStream, kMipiOutputStream };

// STP memory kinds as the DMA set-up names them (sub-kind 0 or 1 for the vector memory).
enum class StpMemoryKind : uint32_t { kInstruction = 1, kConstant = 2, kScalar = 3, kVector = 4 };

class SimulatedIpu : public SimulatedDevice {
 public:
  // One request as the device received it.
  struct Request {
    unsigned long request = 0;
    uint64_t value = 0;           // the argument of a by-value request
    std::vector<uint8_t> record;  // the record of a request with a record, as received
    int client = 0;               // 1 for the first file opened, 2 for the next...
    int error = 0;                // 0 when the request succeeded
  };

  // The DMA state of one channel.
  struct DmaChannelState {
    bool configured = false;
    bool newer_record = false;
    uint32_t transfer_type = 0;
    int32_t interrupt_id = -1;     // bound interrupt, -1 when none
    bool armed = false;            // a started transfer that has not completed (MIPI)
    uint32_t completed_transfers = 0;
    size_t read_back_bytes = 0;    // read-back data waiting, 0 when none
  };

  explicit SimulatedIpu(IpuCapabilities capabilities = IpuCapabilities(),
                        std::shared_ptr<DeviceClock> clock = std::make_shared<SteadyDeviceClock>(),
                        IpuMemoryLayout layout = IpuMemoryLayout());
  ~SimulatedIpu() override;

  std::unique_ptr<DeviceFile> Open(int flags) override;

  // Replaces the capabilities; counts that change resize the resources (ownership, channel state
  // and memories of the removed ones are dropped).
  void SetCapabilities(const IpuCapabilities& capabilities);
  void SetHardwareId(uint32_t hardware_id);
  IpuCapabilities capabilities() const;
  DeviceClock& clock() const;

  // Fault injection. The next `count` requests with this number fail with `error` before they act.
  void FailNextRequests(unsigned long request, int error, int count = 1);
  // Fires an interrupt now, or at a time of the device clock.
  void RaiseInterrupt(int32_t interrupt_id, int32_t error = 0, uint16_t data = 0);
  void ScheduleInterrupt(int64_t at_ns, int32_t interrupt_id, int32_t error = 0, uint16_t data = 0);
  // Ends the waits in progress with ECANCELED or EINTR, now or at a time of the device clock.
  void CancelWaits();
  void ScheduleCancelWaits(int64_t at_ns);
  void InterruptWaits();
  void ScheduleInterruptWaits(int64_t at_ns);
  // Delay between the start of a DMA transfer and its completion interrupt.
  void SetDmaLatency(int64_t ns);

  // Observation.
  std::vector<Request> TakeRequests();
  // The owning client of a resource, 0 when free, -1 when the id does not exist.
  int ResourceOwner(IpuResource resource, uint32_t id) const;
  DmaChannelState GetDmaChannelState(uint32_t channel) const;
  // Interrupts fired and not yet delivered, for one id.
  size_t PendingInterruptCount(int32_t interrupt_id) const;
  // Requests blocked in the device: interrupt waits and bulk allocations that wait for resources.
  int BlockedRequestCount() const;

  // The IPU's memories. Reads and writes outside a memory return false.
  bool ReadLbpMemory(uint32_t lbp, uint32_t offset, void* data, size_t size) const;
  bool WriteLbpMemory(uint32_t lbp, uint32_t offset, const void* data, size_t size);
  bool ReadStpMemory(uint32_t stp, StpMemoryKind kind, uint32_t sub_kind, uint32_t offset, void* data,
                     size_t size) const;
  bool WriteStpMemory(uint32_t stp, StpMemoryKind kind, uint32_t sub_kind, uint32_t offset,
                      const void* data, size_t size);
  // Lays out one line buffer (what a line-buffer set-up does): `width` pixels of `components` entries
  // per row, `rows` rows that wrap, from byte `base` of the pool memory. False when it does not fit.
  // A reset of the IPU forgets every layout.
  bool SetLineBufferLayout(uint32_t lbp, uint32_t line_buffer, uint32_t base, uint32_t width,
                           uint32_t components, uint32_t rows);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// For a program's start-up: when the system has no "/dev/tessarel", claims the path for a
// SimulatedIpu with the default capabilities and the steady clock, and returns it; returns null when
// the real node is there (or the device a simulated device has already claimed when that is not a
// SimulatedIpu).
std::shared_ptr<SimulatedIpu> InstallSimulatedIpuIfAbsent();

}  // namespace platform

#endif  // PLATFORM_IPU_SIMULATED_IPU_H_
