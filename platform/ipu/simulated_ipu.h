// Simulated IPU device ("/dev/tessarel") behind the device-file seam.
//
// It stands in for the IPU's kernel driver when the machine has no such node. Each open file is one
// client of the driver. The device keeps what the driver keeps: which client owns which stencil
// processor (STP), line-buffer pool (LBP), DMA channel, interrupt, MIPI stream and performance-monitor
// block; the set-up, the interrupt binding and the pending read-back data of every DMA channel; the
// interrupts that fired and were not yet delivered to a wait; the state of every processor (running,
// stopped, stalled, program counter, PC histogram); line-buffer set-ups; MIPI stream configurations
// and their enabled state; performance-monitor configurations, counters and enables; and the IPU's own
// memories as real bytes (the pool memory of every LBP; the instruction, constant and scalar memories,
// the per-lane vector memory and the per-lane vector register file of every STP), so that what a
// request or a DMA transfer writes can be read back, and later executed.
//
// Requests, named as in platform/ipu/ipu_driver_interface.h, which gives their numbers and records
// ("by value" requests carry the id itself as the argument):
//   kGetCapabilities (also kGetCapabilitiesChip, the same record under type 'i').
//   kResetIpu, kResetDma, and kResetDmaChannel (by value).
//   kDmaSetupOlder and kDmaSetupNewer set up a DMA channel; kDmaStart starts its transfer (by value).
//   kDmaBindInterrupt binds a DMA channel to an interrupt; kDmaUnbindInterrupt unbinds (by value).
//   kWaitInterrupts waits (a header and one entry per interrupt, read and written).
//   kDmaReadBackStatus (by value) answers 1 when read-back data waits, else 0; kDmaReadBack copies it.
//   Allocation / release, each by value: kAllocateStp / kReleaseStp, kAllocateLbp / kReleaseLbp,
//   kAllocateDmaChannel / kReleaseDmaChannel, kAllocateInterrupt / kReleaseInterrupt,
//   kAllocateMipiInput / kReleaseMipiInput, kAllocateMipiOutput / kReleaseMipiOutput, and for a
//   performance-monitor block kPmonAllocate / kPmonRelease.
//   kAllocateBulk allocates by masks with a time-out; kReleaseBulk releases every resource of the
//   client (argument 0).
//   Processors, by value: kStartStp, kStopStp, kResumeStp, kResetStp, kGetStpIdle (answers 1 idle,
//   0 running), kUnbindStpInterrupt; without an argument: kResetAllStps, kWaitAllStpsIdle.
//   kGetProgramState (written back); kGetAllStpStates, bit i for processor i.
//   kSetupStp loads the program bytes at instruction entry 0; kBindStpInterrupt binds a processor's
//   interrupt.
//   PC histograms, by value with a 64-bit processor mask (bit i for processor i): kPcHistogramClear,
//   kPcHistogramEnable (the mask replaces the set of the client's processors that sample);
//   kPcHistogramRead, its header followed by one u32 count per instruction entry.
//   Line-buffer set-up: kSetupLineBufferOlder, kSetupLineBufferNewer.
//   Linear memories: kLbpWrite / kLbpRead (SRAM kind 0), kStpLinearWrite / kStpLinearRead (SRAM kind
//   1 instruction, 2 constant, 3 scalar).
//   Vector memories: kStpVectorWrite, kStpVectorRead (fills the caller's lanes); kStpBroadcastWrite.
//   MIPI input / output streams: kMipiInputConfigure / kMipiOutputConfigure (the stream's DMA channel
//   in the record), kMipiInputEnable / kMipiOutputEnable, kMipiInputDisable / kMipiOutputDisable,
//   kMipiInputBind / kMipiOutputBind; by value: kMipiInputUnbind / kMipiOutputUnbind,
//   kMipiInputReset / kMipiOutputReset, kMipiInputCleanup / kMipiOutputCleanup.
//   Performance monitors: kPmonConfig (sent to the driver although the number says read),
//   kPmonValueRead (written back) / kPmonValueWrite, kPmonEnable.
// Other requests answer ENOTTY.
//
// Behaviour the callers rely on:
//   - Ids outside the device's counts answer EINVAL. Allocating a resource another client holds
//     answers EBUSY (a client may allocate what it already holds); releasing one the client does not
//     hold answers EINVAL, or EPERM when another client holds it. Closing a file releases everything
//     its client held; a released DMA channel forgets its set-up, binding and read-back data, a
//     released processor is reset and unbound, a released stream or performance-monitor block
//     forgets its configuration.
//   - Bulk allocation grants all resources of the masks together once none of them is held by another
//     client, waiting up to the time-out (ETIMEDOUT); STP ids start at 1, so bit i of the record's STP
//     mask stands for processor i + 1.
//   - DMA set-up, start, bind and read-back need the client to hold the channel (EPERM otherwise);
//     binding also needs the interrupt. Unbinding a channel without an interrupt answers ENOENT. A set-up
//     while read-back data of the channel waits answers EBUSY. A set-up while the channel's transfer
//     into or out of a paced line buffer is in progress queues behind it when it has auto start (up to
//     kDmaQueueDepth set-ups, one per launch enqueued behind the running one; the next answers EBUSY),
//     and answers EBUSY without; the queued set-ups become the channel's in order, each starting when
//     the transfer before it completes (a queued set-up may move another line buffer: the writers of
//     their own rows of one output leave one after another on one channel). Such a transfer of the
//     next frame moves nothing until the line buffer's flow has started that frame. A transfer that
//     ends without notifying hands its error, if any, to the channel's next notified end.
//   - A transfer runs when it is started (or at set-up with auto start): DRAM to LBP, DRAM to STP and
//     LBP to DRAM move their bytes at once; the interrupt bound to the channel fires (when the set-up
//     asked to be notified) after the configured DMA latency (0 by default). A DRAM destination given by
//     address is not written: its bytes wait in the channel (the destination's current bytes with the
//     transferred components in place) until the read-back copies them to the host address; one given
//     by a shared descriptor is written in place. MIPI transfers are accepted and armed but never
//     complete: MIPI streams carry no data here.
//   - Line buffers: every LBP entry is 16 bits; a component of 8 or 16 bits takes one entry. A
//     line-buffer set-up lays its line buffer out from byte fb_base_addr of the pool: image_width
//     pixels of num_components entries per row and fb_rows rows, which wrap (EINVAL when any of them is
//     0 or it does not fit the pool). A line buffer that nothing has laid out yet takes its layout from
//     the first transfer into it: it starts at line-buffer id x (pool bytes / line buffers per pool),
//     holds (x offset + transfer width) pixels of (planes x components) entries per row and (y offset +
//     transfer height) rows. The transfer region is the buffer from its image offset to its right and
//     bottom edges, placed at the line-buffer offset. A line buffer set up by its record is addressed
//     by DMA in its image coordinates: a transfer into it drops the pixels outside its image region
//     (an input DMA starts at its traversal's step, which may lie left of or above the region) and
//     must reach some of it; a transfer out of it must lie inside its columns and start at or below
//     its first row (EINVAL otherwise). DRAM to STP copies the DRAM length to the SRAM
//     address (a byte offset) of the memory kind, as the hardware places an image: into instruction
//     memory each 16-byte entry byte-reversed (the instruction image order; the length must be whole
//     entries); into vector memory (sub-kind 0) a vector memory image of whole planes, each the
//     array's lanes (16 bits) in 4 x 4 tiles of 32 bytes in row order, 8 bytes per row of a tile,
//     placed lane by lane, with the address counting 8-byte units and starting a plane.
//   - Processors, memories, line buffers, streams and performance-monitor blocks need the client to
//     hold them (EPERM), except the state queries (program state, all states, idle).
//   - With a StencilProgramEngine (platform/ipu/stencil_execution.h), a processor started with a
//     program in its instruction memory executes it: a load (program record, linear write, DMA into
//     instruction memory) marks the program stale, the next start decodes the memory up to the
//     program end once, and the program runs in turns of steps on the device clock (with its
//     memories copied in at start and resume, out at halt, fault and stop). It halts at its end (or
//     a terminate) and raises its bound interrupt; a word that does not decode or a fault of the run
//     stops it with the message (ProcessorState::fault) and raises the interrupt with error EFAULT.
//     Its sheet-generator transfers (startio) read and write the line buffers in the pools' memory
//     (LineBufferPoolView) at buffer coordinates: a line buffer set up by its record holds the image
//     region from its image offset (pixel (x, y) is column x + offset x and row y + offset y of its
//     layout, image_width by image_height pixels); a read outside the region takes the set-up's
//     padding (constant: the value; periodic: the region's first or last period pixels repeated
//     before or after it, the region's extent when the period is 0; symmetric and mirror image:
//     mirrored with the edge; mirror interior: mirrored without it; repeat image: the image
//     repeated, c + extent before it and c - extent after it),
//     while a write outside it is dropped (the sheet generator writes the image region only: a
//     stage shifted past the image, a sheet reaching past its edge) and a read with no padding, or
//     one that a period longer than the region brings outside it, is refused.
//   - Flow control: a line buffer set up by its record with consumers (num_consumers above 0)
//     paces its writers and readers by rows, counted from the top of its image region. A pointer
//     update (a transfer with update_ptr_y set; a bare one of no pixels is a commit or consume) moves
//     its side's pointer to the row of the transfer's position: a writer's commit makes the rows
//     above it readable (and every row it wrote across the buffer's whole width), a reader's consume
//     frees the rows above it but the set-up's num_reuse_rows, which the reader's next strip reads
//     again (a DMA transfer out frees the rows it has moved). A frame update
//     (update_ptr_frame), and the last row of a DMA transfer, ends that side's frame; once the writer
//     and every reader have ended it, the flow starts afresh for the next frame. An executing
//     processor stalled after ending a frame, before it read any row of the next, is idle, and so
//     is one whose program waits for rows while none of its client's processors can move on (each
//     stalled through a whole turn, no rows moved since): stages that run over a region larger
//     than the image start the next frame on its padding rows and wait there for the next
//     launch's input. A line-buffer set-up starts that line buffer's flow afresh and holds the
//     client's processors waiting so for the next launch: they stay stalled and idle, reading
//     nothing of the new set-up, until they are resumed, stopped or reset. A
//     processor's read of rows not yet written, or write over rows not yet freed by every consumer
//     (a row is overwritten when the rows wrap), waits, with its interlock
//     busy, until they are; so does a stall on that interlock (the program state shows it stalled).
//     DMA into such a line buffer writes rows as its readers free them, DMA out of it reads rows as
//     they are committed, and the transfer's interrupt fires when its last row has moved. A
//     processor that goes back to rows it has committed or freed (a compiled kernel starting its
//     next frame) waits, since nothing hands the next frame's rows on. Rows
//     outside the image region are padding and never wait. Other line buffers, and those set up
//     while processors keep timed runs (no engine, or SetTimedProcessorRuns(true)), are not paced.
//   - A set-up with a sliding part (sb_rows and sb_cols above 0) is paced along x instead: its
//     image is cut into strips of sb_rows + fb_rows rows from row fb_offset + fb_rows on, each
//     strip's first sb_rows rows in the sliding part (sb_rows rows of sb_cols columns from
//     sb_base_addr) and its other fb_rows rows full width (fb_rows rows of image_width + sb_cols
//     columns from fb_base_addr; none in a sliding window, whose fb_rows is 0), both parts wrapping
//     the flow position (strip x image width + column, strips counted from the one holding the
//     image's first row) round their widths (EINVAL when a part does not fit the pool or the parts
//     overlap). A read waits until the writer has passed its block's
//     end and frees what lies before the block in its strip (the strip of its first sliding row):
//     the strip's sliding rows and the previous strip's full-width rows, which that strip's reader
//     reads again. A write waits for the sliding part's columns past what every reader freed;
//     full-width rows wait for the image width and the sliding part's columns past it, and the
//     columns before the image's first sliding row (a writer whose strips start above the image
//     writes its first rows as the full-width rows of a strip) hold nothing to wait for. DMA
//     moves such a line buffer's pixels in blocks of one strip's rows and half the sliding part's
//     columns, along the strips.
//   - Otherwise (no engine, empty instruction memory, or SetTimedProcessorRuns(true)) stencil
//     processors do not execute: a started (or resumed) processor runs for the processor
//     run time of the device clock (0 by default: it halts at once; kInfinite: until stopped or reset)
//     at program counter 0, then halts at the end of its program (the instruction entry after the last
//     one written by a program record, a linear write or a DMA transfer), raises its bound interrupt and
//     is idle. Stop keeps the time left, resume runs it out; start restarts, reset returns to pc 0 and
//     idle. Starting a running processor, or resuming one that is not stalled, answers EBUSY (resuming a
//     stalled one lets it go on); resuming one that has no run in
//     progress EINVAL; loading a program into a running processor EBUSY. The wait for all processors
//     covers the client's processors; it answers ETIMEDOUT once it has waited the device's idle
//     time-out (SetIdleWaitTimeout; by default the time a job may take on the platform the
//     capabilities report: 1 s on the device, 100 s on an FPGA, 300 s on an emulator). While a processor runs with its
//     histogram enabled, its program counter is sampled once per sample period of the device clock; the histogram's
//     64-bit value is the number of samples since the last clear.
//   - Memories: linear writes with the pad byte set zero the rest of every SRAM write unit they touch;
//     without it they keep those bytes (read-modify-write). Vector records address lane groups of a
//     sheet of the processor's array with its halo: lane (x, y) of a plane is in lane-group column
//     x / group width and row y / group height; planes index the per-lane vector memory entries, or
//     with the register byte the per-lane registers (shift registers first, then temp registers). The
//     length must be one lane group of 16-bit lanes. A broadcast lays its 16-bit values over every lane
//     group of the array, one group's lanes per plane: value k goes to lane k mod L (row order in
//     the group, L lanes a group) of plane (plane + k / L), the lanes after the last value cleared.
//   - MIPI streams: configuration needs a stripe height above 0, a width and height above 0 and data
//     types of 0 to 63, and answers EBUSY while the stream is enabled. Enable and disable act on the
//     streams of the mask, or with the all byte on every configured stream of the client (the mask must
//     then be 0); enabling needs configured streams and a count of -1 (continuous, with the continuous
//     byte) or above 0. Reset disables a stream and keeps its configuration; clean-up forgets it.
//   - Performance monitors: block 0 BIF, 1 MMU, 2 DMA, 3 LBP (one core per pool), 4 STP (one core per
//     processor, core c is processor c + 1); cores count from 0, counters from 0 to the layout's count.
//     Modes above 6 answer EINVAL. Counters keep what is written; the simulation counts no
//     events (tests set a counter's values with SetPerformanceMonitorCounterValue).
//   - Interrupt wait: the wait completes when every entry flagged required has fired, or when any entry
//     flagged priority fires (with no required entry: when any entry fires). An entry fires when an
//     interrupt of its id is pending: the pending record is consumed and its timestamp, error and
//     data are written to the entry with the triggered byte set. Header word 16 is the driver's resume
//     mark: the device sets it when it returns before the wait is complete (a priority interrupt, a
//     signal) and clears it otherwise; only on a resumed wait do entries whose triggered byte is set on
//     entry count as already seen (they are neither delivered again nor marked on return). The time
//     left (header word 8) is written back on every return; a wait that runs out answers ETIMEDOUT
//     with 0 left. CancelWaits ends waits (the wait for idle processors too) with ECANCELED;
//     InterruptWaits ends them with EINTR.
//   - Resets: a DMA reset (of the engine or one channel) forgets set-ups, armed transfers and read-back
//     data, drops the completion interrupts its transfers have still to raise (the DMA latency) and
//     keeps interrupt bindings; an IPU reset also forgets the bindings, the pending interrupts,
//     the line-buffer layouts, the stream configurations and the performance-monitor state, and resets
//     every processor. Ownership and memory contents survive resets.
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

// Sizes of the simulated IPU's memories and counts the capabilities record does not carry. The
// defaults are those of the built-in hardware configurations.
struct IpuMemoryLayout {
  uint32_t lbp_bytes = 512 * 1024;  // pool memory of each LBP
  uint32_t line_buffers_per_pool = 16;
  uint32_t stp_instruction_entries = 2048;
  uint32_t stp_instruction_entry_bytes = 16;  // 8 words of 16 bits
  uint32_t stp_constant_bytes = 1024 * 2;
  uint32_t stp_scalar_bytes = 1024 * 2;
  // Lanes of the processor's array with its halo, and of one lane group (which must divide them).
  uint32_t stp_sheet_width = 20;
  uint32_t stp_sheet_height = 20;
  // Lanes of the array alone (the halo is the rest of the sheet), and the shift registers among the
  // vector registers; what an executing processor's core is configured with.
  uint32_t stp_array_width = 16;
  uint32_t stp_array_height = 16;
  uint32_t stp_shift_registers = 4;
  uint32_t stp_lane_group_width = 4;
  uint32_t stp_lane_group_height = 2;
  uint32_t stp_vector_memory_entries = 128;  // 16-bit entries per lane
  uint32_t stp_vector_registers = 10;        // 16-bit registers per lane: 4 shift, then 6 temp
  uint32_t sram_write_unit_bytes = 16;       // what a linear write without padding reads back
  uint32_t num_mipi_input_streams = 12;
  uint32_t num_mipi_output_streams = 8;
  uint32_t performance_monitor_counters = 8;  // per core
  int64_t pc_sample_period_ns = 1000;
};

enum class IpuResource {
  kStp,
  kLbp,
  kDmaChannel,
  kInterrupt,
  kMipiInputStream,
  kMipiOutputStream,
  kPerformanceMonitorBlock,
};

// STP memory kinds as the DMA set-up names them. The vector kind has two sub-kinds: 0 the per-lane
// vector memory, 1 the per-lane register file. Their bytes are laid out by lane group: entry e of
// lane (x, y) is at ((e x group rows + y / group height) x group columns + x / group width) x group
// lanes x 2 + ((y % group height) x group width + x % group width) x 2.
enum class StpMemoryKind : uint32_t { kInstruction = 1, kConstant = 2, kScalar = 3, kVector = 4 };

// Byte of entry `plane` of lane (x, y) in a per-lane vector memory or register file laid out by
// `layout` (see StpMemoryKind).
uint64_t StpLaneOffset(const IpuMemoryLayout& layout, uint32_t plane, uint32_t x, uint32_t y);

// The line buffers of the pools as a running program reaches them: entry `component` of pixel
// (x, y) of a line buffer laid out in its pool's memory (by a line-buffer set-up, SetLineBufferLayout
// or the first transfer into it), row y taken modulo the buffer's rows. A pool or line buffer that
// does not exist or has no layout, x outside the row, a negative y or a component beyond the
// buffer's components is refused with a message. Used only from a program's steps.
class LineBufferPoolView {
 public:
  virtual ~LineBufferPoolView();
  virtual bool Read(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, uint16_t* value,
                    std::string* message) = 0;
  virtual bool Write(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, uint16_t value,
                     std::string* message) = 0;
  // `count` pixels of row y, from column x on, `step` columns apart: Read (Write) of each in turn
  // until one is refused. The pixels moved. Default: pixel by pixel.
  virtual int64_t ReadRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t step, int64_t count,
                          int64_t y, uint16_t* values, std::string* message);
  virtual int64_t WriteRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t step,
                           int64_t count, int64_t y, const uint16_t* values, std::string* message);
  // Whether a transfer of rows `first_row` to `last_row` (buffer coordinates) through read pointer
  // `pointer` can move now; see the flow control of line buffers above. Default: always.
  virtual bool BeginTransfer(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write, int64_t first_row,
                             int64_t last_row);
  // The same for columns `first_column` to `last_column` of those rows. Default: BeginTransfer.
  virtual bool BeginBlockTransfer(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write,
                                  int64_t first_column, int64_t last_column, int64_t first_row, int64_t last_row);
  // A transfer's pointer updates: a commit of what a writer wrote, a consume of what a reader read,
  // moving the pointer to (`to_x`, `to_y`) in buffer coordinates, the position the transfer names.
  virtual void UpdatePointers(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write, bool x, bool y,
                              bool frame, int64_t to_x, int64_t to_y);
};

// The memories of one stencil processor as the device keeps them: bytes, 16-bit entries
// little-endian; the vector memory and the register file (shift registers first, then temp
// registers) by lane group; and the device's line buffers, which the program's transfers reach.
struct StpMemoryImage {
  std::vector<uint8_t>* constant = nullptr;
  std::vector<uint8_t>* scalar = nullptr;
  std::vector<uint8_t>* vector = nullptr;
  std::vector<uint8_t>* registers = nullptr;
  LineBufferPoolView* line_buffers = nullptr;
};

// A program decoded from a processor's instruction memory, ready to run on an execution core.
class StencilProgram {
 public:
  enum class StepResult { kRunning, kStalled, kHalted, kFaulted };

  virtual ~StencilProgram();
  // Starts at instruction 0 (with `resume`: goes on where it stopped) with the processor's memories
  // copied in.
  virtual void Start(const StpMemoryImage& memories, bool resume) = 0;
  // Executes one instruction word (a stalled word executes again on the next step).
  virtual StepResult Step() = 0;
  virtual uint32_t pc() const = 0;
  // Why the program stopped with kFaulted.
  virtual std::string fault() const = 0;
  // The values of the interrupts the program raised since the last call. After a step that raised
  // one the processor stalls until the host resumes it.
  virtual std::vector<int64_t> TakeInterrupts() = 0;
  // Copies what the program holds in the processor's memories back to them.
  virtual void CopyOut(const StpMemoryImage& memories) = 0;
  // The lane operations the program executed since it was decoded: each slot operation executed
  // counts the lanes it executed at (1 for an operation executed once for all lanes).
  virtual uint64_t lane_operations() const;
};

// Decodes what clients load into instruction memory. Decoding is outside input: it never aborts.
class StencilProgramEngine {
 public:
  virtual ~StencilProgramEngine();
  // The program of `instructions` (the instruction memory of processor `stp` up to its program
  // end), or null with `*message` saying why the words do not decode.
  virtual std::unique_ptr<StencilProgram> Decode(uint32_t stp, const std::vector<uint8_t>& instructions,
                                                 const IpuMemoryLayout& layout, std::string* message) = 0;
};

class SimulatedIpu : public SimulatedDevice {
 public:
  // Auto-started set-ups one DMA channel holds behind its transfer in progress (its descriptor
  // queue): a host that enqueues launches back to back re-arms each channel once per launch.
  static constexpr size_t kDmaQueueDepth = 16;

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
    size_t queued_setups = 0;      // set-ups waiting behind the transfer in progress
  };

  // What the device reports of one stencil processor.
  struct ProcessorState {
    bool enabled = false;
    bool stalled = false;
    bool running = false;  // a run in progress, also while stopped
    uint32_t pc = 0;
    uint32_t program_end = 0;  // instruction entries
    int32_t interrupt_id = -1;
    bool histogram_enabled = false;
    uint64_t histogram_samples = 0;
    bool executing = false;  // the run in progress executes a decoded program
    uint32_t decodes = 0;    // times the instruction memory was decoded
    // Steps of the run since its start at the program's beginning: the words it executed and the
    // steps it waited, stalled (its cycles on the device).
    uint64_t steps = 0;
    // Lane operations the processor's programs executed since the device was made (see
    // StencilProgram::lane_operations).
    uint64_t lane_operations = 0;
    std::string fault;       // why the last executed program stopped early; empty when it did not
  };

  // A line buffer as its set-up record configured it.
  struct LineBufferSetup {
    bool configured = false;
    bool newer_record = false;
    int32_t image_offset_x = 0;
    int32_t image_offset_y = 0;
    int32_t fb_offset = 0;
    uint32_t num_consumers = 0;
    uint32_t num_reuse_rows = 0;
    uint32_t num_components = 0;
    uint32_t image_offset_z = 0;
    uint32_t fb_rows = 0;
    uint32_t image_width = 0;
    uint32_t image_height = 0;
    uint32_t sb_rows = 0;
    uint32_t sb_cols = 0;
    uint32_t fb_base_addr = 0;
    uint32_t sb_base_addr = 0;
    uint32_t padding_method = 0;
    uint32_t padding_value_or_period = 0;
    bool chaining = false;
    bool physical_addressing = false;
  };

  // One MIPI stream: its configuration record and what enable and disable made of it.
  struct MipiStreamState {
    bool configured = false;
    int32_t virtual_channel = 0;
    int32_t data_type = 0;
    int32_t processor_data_type = 0;
    int32_t image_width = 0;
    int32_t image_height = 0;
    int32_t segment_end = 0;
    int32_t segments_per_row = 0;
    int32_t stripe_height = 0;
    int32_t segment_start = 0;
    int32_t segment_words_per_row = 0;
    int32_t dma_channel_id = 0;  // the DMA channel that moves the stream
    bool enabled = false;
    bool continuous = false;
    int32_t frames = 0;  // frames still to run when not continuous
    bool flag = false;
    int32_t interrupt_id = -1;
  };

  struct PerformanceMonitorOperation {
    uint32_t sel = 0;
    uint32_t mask = 0;
    uint32_t match = 0;
    bool inv = false;
  };

  // One counter of one core of a performance-monitor block.
  struct PerformanceMonitorCounter {
    bool configured = false;
    uint32_t mode = 0;
    int32_t threshold = 0;
    PerformanceMonitorOperation increment;
    PerformanceMonitorOperation decrement;
    int64_t count = 0;
    int32_t accumulator = 0;
    bool accumulator_overflow = false;
    bool accumulator_underflow = false;
    bool count_overflow = false;
  };

  // The enable state of one core of a performance-monitor block.
  struct PerformanceMonitorCore {
    bool enabled = false;
    int32_t channel_id_0 = 0;
    int32_t channel_id_1 = 0;
    int32_t rd_pointer = 0;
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
  // How long a started processor runs before it halts (DeviceClock::kInfinite: until stopped). The
  // runs started afterwards use it.
  void SetProcessorRunTime(int64_t ns);
  // Marks a processor as stalled (waiting) or not; halting and resets clear it.
  void SetProcessorStalled(uint32_t stp, bool stalled);
  // Program execution. With an engine, a processor started with a program in its instruction
  // memory executes it (see the head of this file); `timed_runs_only` keeps the timed run for every
  // processor (tests that load placeholder bytes). A step of a program takes `step_ns` of the device
  // clock (at least 1), and a processor executes up to `steps_per_turn` steps before the other
  // processors and the DMA take their turns.
  void SetStencilProgramEngine(std::shared_ptr<StencilProgramEngine> engine);
  void SetTimedProcessorRuns(bool timed_runs_only);
  void SetProcessorStepTime(int64_t step_ns, int64_t steps_per_turn = 256);
  // How long the wait for idle processors waits before it answers ETIMEDOUT (DeviceClock::kInfinite:
  // no deadline; below 0: the platform's, the default). The waits started afterwards use it.
  void SetIdleWaitTimeout(int64_t ns);

  // Observation.
  std::vector<Request> TakeRequests();
  // The owning client of a resource, 0 when free, -1 when the id does not exist.
  int ResourceOwner(IpuResource resource, uint32_t id) const;
  DmaChannelState GetDmaChannelState(uint32_t channel) const;
  // Interrupts fired and not yet delivered, for one id.
  size_t PendingInterruptCount(int32_t interrupt_id) const;
  // Requests blocked in the device: interrupt waits, waits for idle processors and bulk allocations
  // that wait for resources.
  int BlockedRequestCount() const;
  // The state of a processor (default state for an id that does not exist) and its PC histogram.
  ProcessorState GetProcessorState(uint32_t stp) const;
  std::vector<uint32_t> GetPcHistogram(uint32_t stp) const;
  LineBufferSetup GetLineBufferSetup(uint32_t lbp, uint32_t line_buffer) const;
  MipiStreamState GetMipiStreamState(bool output, uint32_t stream) const;
  PerformanceMonitorCounter GetPerformanceMonitorCounter(uint32_t block, uint32_t core,
                                                         uint32_t counter) const;
  PerformanceMonitorCore GetPerformanceMonitorCore(uint32_t block, uint32_t core) const;
  // Test hook: the simulation counts no events, so a test sets what a counter holds (its count,
  // accumulator and flags), as if the IPU had counted. False for a counter that does not exist.
  bool SetPerformanceMonitorCounterValue(uint32_t block, uint32_t core, uint32_t counter,
                                         int64_t count, int32_t accumulator,
                                         bool count_overflow = false,
                                         bool accumulator_overflow = false,
                                         bool accumulator_underflow = false);

  // The IPU's memories. Reads and writes outside a memory return false.
  bool ReadLbpMemory(uint32_t lbp, uint32_t offset, void* data, size_t size) const;
  bool WriteLbpMemory(uint32_t lbp, uint32_t offset, const void* data, size_t size);
  bool ReadStpMemory(uint32_t stp, StpMemoryKind kind, uint32_t sub_kind, uint32_t offset, void* data,
                     size_t size) const;
  bool WriteStpMemory(uint32_t stp, StpMemoryKind kind, uint32_t sub_kind, uint32_t offset,
                      const void* data, size_t size);
  // Entry `plane` of lane (x, y) of the vector memory (sub-kind 0) or register file (sub-kind 1).
  bool ReadStpLane(uint32_t stp, uint32_t sub_kind, uint32_t plane, uint32_t x, uint32_t y,
                   uint16_t* value) const;
  bool WriteStpLane(uint32_t stp, uint32_t sub_kind, uint32_t plane, uint32_t x, uint32_t y,
                    uint16_t value);
  // Lays out one line buffer (what a line-buffer set-up does): `width` pixels of `components` entries
  // per row, `rows` rows that wrap, from byte `base` of the pool memory. False when it does not fit.
  // A reset of the IPU forgets every layout.
  bool SetLineBufferLayout(uint32_t lbp, uint32_t line_buffer, uint32_t base, uint32_t width,
                           uint32_t components, uint32_t rows);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_IPU_SIMULATED_IPU_H_
