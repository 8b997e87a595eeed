#include "platform/ipu/simulated_ipu.h"

#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu_core/pixel_run.h"

namespace platform {

namespace {

// The driver's requests.
using ipu_driver::kAllocateBulk;
using ipu_driver::kAllocateDmaChannel;
using ipu_driver::kAllocateInterrupt;
using ipu_driver::kAllocateLbp;
using ipu_driver::kAllocateMipiInput;
using ipu_driver::kAllocateMipiOutput;
using ipu_driver::kAllocateStp;
using ipu_driver::kBindStpInterrupt;
using ipu_driver::kDmaBindInterrupt;
using ipu_driver::kDmaReadBack;
using ipu_driver::kDmaReadBackStatus;
using ipu_driver::kDmaSetupNewer;
using ipu_driver::kDmaSetupOlder;
using ipu_driver::kDmaStart;
using ipu_driver::kDmaUnbindInterrupt;
using ipu_driver::kGetAllStpStates;
using ipu_driver::kGetCapabilities;
using ipu_driver::kGetCapabilitiesChip;
using ipu_driver::kGetProgramState;
using ipu_driver::kGetStpIdle;
using ipu_driver::kLbpRead;
using ipu_driver::kLbpWrite;
using ipu_driver::kMipiInputBind;
using ipu_driver::kMipiInputCleanup;
using ipu_driver::kMipiInputConfigure;
using ipu_driver::kMipiInputDisable;
using ipu_driver::kMipiInputEnable;
using ipu_driver::kMipiInputReset;
using ipu_driver::kMipiInputUnbind;
using ipu_driver::kMipiOutputBind;
using ipu_driver::kMipiOutputCleanup;
using ipu_driver::kMipiOutputConfigure;
using ipu_driver::kMipiOutputDisable;
using ipu_driver::kMipiOutputEnable;
using ipu_driver::kMipiOutputReset;
using ipu_driver::kMipiOutputUnbind;
using ipu_driver::kPcHistogramClear;
using ipu_driver::kPcHistogramEnable;
using ipu_driver::kPcHistogramRead;
using ipu_driver::kPmonAllocate;
using ipu_driver::kPmonConfig;
using ipu_driver::kPmonEnable;
using ipu_driver::kPmonRelease;
using ipu_driver::kPmonValueRead;
using ipu_driver::kPmonValueWrite;
using ipu_driver::kReleaseBulk;
using ipu_driver::kReleaseDmaChannel;
using ipu_driver::kReleaseInterrupt;
using ipu_driver::kReleaseLbp;
using ipu_driver::kReleaseMipiInput;
using ipu_driver::kReleaseMipiOutput;
using ipu_driver::kReleaseStp;
using ipu_driver::kResetAllStps;
using ipu_driver::kResetDma;
using ipu_driver::kResetDmaChannel;
using ipu_driver::kResetIpu;
using ipu_driver::kResetStp;
using ipu_driver::kResumeStp;
using ipu_driver::kSetupLineBufferNewer;
using ipu_driver::kSetupLineBufferOlder;
using ipu_driver::kSetupStp;
using ipu_driver::kStartStp;
using ipu_driver::kStopStp;
using ipu_driver::kStpBroadcastWrite;
using ipu_driver::kStpLinearRead;
using ipu_driver::kStpLinearWrite;
using ipu_driver::kStpVectorRead;
using ipu_driver::kStpVectorWrite;
using ipu_driver::kUnbindStpInterrupt;
using ipu_driver::kWaitAllStpsIdle;
using ipu_driver::kWaitInterrupts;

constexpr size_t kWaitHeaderSize = sizeof(ipu_driver::WaitHeader);
constexpr size_t kWaitEntrySize = sizeof(ipu_driver::WaitEntry);
constexpr uint32_t kMaxWaitEntries = 64;
constexpr uint32_t kLbpEntryBytes = 2;
constexpr uint32_t kLaneBytes = 2;
constexpr uint32_t kNumPerformanceMonitorBlocks = 5;
constexpr uint32_t kPerformanceMonitorModes = 7;
constexpr int32_t kMaxMipiDataType = 63;

constexpr int kResourceKinds = 7;

int Fail(int error) {
  errno = error;
  return -1;
}

template <typename T>
T Get(const uint8_t* record, size_t offset) {
  T value;
  memcpy(&value, record + offset, sizeof(value));
  return value;
}

template <typename T>
void Put(uint8_t* record, size_t offset, T value) {
  memcpy(record + offset, &value, sizeof(value));
}

// Copies between this process's memory at a caller-given address and the device, as the kernel's
// user-copy does: a bad address answers EFAULT instead of crashing.
int CopyFromCaller(void* destination, uint64_t address, size_t size) {
  if (size == 0) return 0;
  if (address == 0) return EFAULT;
  iovec local{destination, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (copied == static_cast<ssize_t>(size)) return 0;
  if (copied < 0 && (errno == ENOSYS || errno == EPERM)) {
    memcpy(destination, remote.iov_base, size);
    return 0;
  }
  return EFAULT;
}

int CopyToCaller(uint64_t address, const void* source, size_t size) {
  if (size == 0) return 0;
  if (address == 0) return EFAULT;
  iovec local{const_cast<void*>(source), size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t copied = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
  if (copied == static_cast<ssize_t>(size)) return 0;
  if (copied < 0 && (errno == ENOSYS || errno == EPERM)) {
    memcpy(remote.iov_base, source, size);
    return 0;
  }
  return EFAULT;
}

int ReadDescriptor(int fd, uint64_t offset, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EINVAL;  // the buffer is shorter than the transfer
    done += static_cast<size_t>(n);
  }
  return 0;
}

int WriteDescriptor(int fd, uint64_t offset, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int ResourceIndex(IpuResource resource) { return static_cast<int>(resource); }

// Decoded parts of a DMA set-up record.
struct DmaFormat {
  uint64_t plane_stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t offset_x = 0;
  uint32_t offset_y = 0;
  uint32_t row_stride = 0;
  uint32_t packing = 0;
  uint8_t bits_per_component = 0;
  uint8_t planes = 0;
  uint8_t components = 0;
  uint8_t tiled = 0;
  uint8_t raw_packing = 0;
};

struct DramPart {
  uint32_t kind = 0;  // 1 address, 2 shared descriptor
  uint64_t address = 0;
  int32_t fd = -1;
  uint64_t fd_offset = 0;
  uint64_t length = 0;
};

struct LbpPart {
  uint32_t pool = 0;
  uint32_t line_buffer = 0;
  uint32_t pointer = 0;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  uint8_t gather = 0;
  uint32_t noc_terminal_index = 0;
  uint32_t slice_id_lsb = 0;
  uint32_t slice_id_width = 0;
};

struct StpPart {
  uint32_t kind = 0;
  uint32_t stp = 0;
  uint32_t address = 0;
  uint8_t sub_kind = 0;
  uint32_t noc_terminal_index = 0;
};

using ipu_driver::kDramToLbp;
using ipu_driver::kDramToStp;
using ipu_driver::kLbpToDram;
using ipu_driver::kLbpToMipi;
using ipu_driver::kMipiToDram;
using ipu_driver::kMipiToLbp;

struct DmaSetup {
  bool newer = false;
  uint32_t channel = 0;
  uint32_t type = 0;
  DmaFormat format;
  DramPart dram;
  LbpPart lbp;
  StpPart stp;
  int32_t sheet_x = 0;
  int32_t sheet_y = 0;
  int32_t stripe_height = 0;
  int32_t noc_outstanding = 0;
  int32_t retry_interval = 0;
  bool notify = false;
  bool auto_start = false;
};

struct DmaChannel {
  bool configured = false;
  DmaSetup setup;
  int32_t interrupt_id = -1;
  bool armed = false;
  uint32_t completed = 0;
  bool read_back_ready = false;
  std::vector<uint8_t> read_back;
  // A transfer between DRAM and a flow-controlled line buffer in progress: its DRAM bytes (the
  // source, or the destination being filled) and the rows moved so far.
  bool streaming = false;
  std::vector<uint8_t> dram;
  // For DMA out, which of those bytes its pixels were moved into: only they go back to a shared
  // buffer, so that transfers into other parts of it (other channels' rows, say) keep theirs.
  std::vector<uint8_t> dram_moved;
  uint32_t rows_done = 0;
  // Set-ups with auto start that arrived while the transfer was in progress, oldest first: each
  // becomes the channel's set-up and starts when the transfer before it completes (the channel's
  // descriptor queue).
  std::deque<DmaSetup> queued;
  // The error of a transfer that ended without notifying (a set-up queued before others): the next
  // notified end of the channel reports it, so that a queue's failure is not lost.
  int32_t unreported_error = 0;
  // Counts resets and releases: a completion interrupt still to come (the DMA latency) belongs to the
  // transfer of its generation and is dropped once the channel was reset.
  uint64_t generation = 0;

  // What a reset or a release of the channel forgets (the binding stays).
  void Clear() {
    ++generation;
    configured = false;
    setup = DmaSetup();
    armed = false;
    read_back_ready = false;
    read_back.clear();
    streaming = false;
    dram.clear();
    dram_moved.clear();
    rows_done = 0;
    queued.clear();
    unreported_error = 0;
  }
};

struct PendingInterrupt {
  int64_t timestamp_ns = 0;
  int32_t error = 0;
  uint16_t data = 0;
};

struct Event {
  enum Kind { kInterrupt, kCancelWaits, kInterruptWaits, kProcessorHalt, kProcessorTurn } kind = kInterrupt;
  int32_t interrupt_id = 0;
  int32_t error = 0;
  uint16_t data = 0;
  uint32_t stp = 0;         // kProcessorHalt, kProcessorTurn: the processor
  uint64_t generation = 0;  // kProcessorHalt, kProcessorTurn: the run it belongs to; a DMA completion
                            // (kInterrupt with dma_channel set): the channel's generation
  int32_t dma_channel = -1;  // kInterrupt: the DMA channel whose transfer completed, or -1
};

struct LineBufferLayout {
  bool set = false;
  uint32_t base = 0;
  uint32_t width = 0;
  uint32_t components = 0;
  uint32_t rows = 0;
  SimulatedIpu::LineBufferSetup setup;  // configured only after a set-up request

  // Flow control of a line buffer set up with consumers, in layout rows (buffer row + image
  // offset y, before the rows wrap): rows [0, rows_written) are written and committed; a reader
  // has freed the rows before its entry in `freed`. A pointer update moves its side's pointer to
  // the row the transfer names (a commit or consume names where the pointer goes; a sheet access
  // that updates is at its own position); a frame update ends that side's frame. Once the writer
  // and every reader have ended the frame, the flow starts afresh for the next one.
  // Pacing needs processors that execute (an engine, no timed runs) when the set-up arrives: with
  // timed runs nothing commits or consumes, and DMA moves every row at once as before.
  bool pacing = false;
  bool Paced() const { return setup.configured && setup.num_consumers > 0 && pacing; }
  // A sliding window (a set-up with no full-width rows and a sliding part): `rows` x `width` holds
  // sb_rows rows of sb_cols columns, and its flow is paced by positions along the image's strips of
  // sb_rows rows from row fb_offset on (strip x image width + column) instead of rows, the
  // positions wrapping round its columns; `rows_written` and `freed` then hold positions.
  //
  // A set-up with both full-width rows and a sliding part splits each strip of sb_rows + fb_rows
  // rows, from row fb_offset + fb_rows of the image on (where its writer's strips start), into
  // the sliding part's sb_rows rows (`rows` x `width` at the sliding base) and fb_rows full-width
  // rows (`frame_rows` rows of image width + sb_cols columns at the frame base): the rows the next
  // strip's reader reads again, kept while that reader comes round. Both parts wrap the strips'
  // positions round their widths. A reader in strip q frees what lies before its column in strip
  // q's sliding rows and in strip q - 1's full-width rows, so a writer that stays within each
  // part's columns past what every reader freed (`MayWrite`) overwrites neither.
  bool sliding = false;
  uint32_t frame_rows = 0;  // full-width rows of a two-part set-up; 0 otherwise
  uint32_t frame_base = 0;
  // The rows of a strip and the layout row its strips count from.
  int64_t StripRows() const { return int64_t{rows} + frame_rows; }
  int64_t StripOrigin() const { return int64_t{setup.fb_offset} + frame_rows; }
  int64_t Strip(int64_t row) const {
    const int64_t relative = row - StripOrigin();
    const int64_t strip_rows = StripRows();
    return relative >= 0 ? relative / strip_rows : -((-relative + strip_rows - 1) / strip_rows);
  }
  // The flow position of pixel column `x` of layout row `row` (both in layout coordinates).
  // Positions count from the strip of the image's first row: the flow starts at 0.
  int64_t Position(int64_t x, int64_t row) const {
    const int64_t image_width = setup.image_width;
    return (Strip(row) - Strip(0)) * image_width + std::clamp<int64_t>(x, 0, image_width);
  }
  // Where the pixels of layout row `row` lie: the pool byte of the row's first pixel in its part,
  // the part's width in pixels (its columns wrap) and the pixel that layout column 0 takes.
  struct RowSpan {
    uint64_t base = 0;
    int64_t ring = 1;
    int64_t first = 0;
    uint64_t components = 1;
    // The pixel of layout column `column`, and the pool byte of entry `component` of pixel `pixel`.
    int64_t Pixel(int64_t column) const { return Wrap(first + column, ring); }
    uint64_t Offset(int64_t pixel, int64_t component) const {
      return base + (static_cast<uint64_t>(pixel) * components + static_cast<uint64_t>(component)) * kLbpEntryBytes;
    }
  };
  // (Rows and columns inside the image region for a sliding layout.)
  RowSpan Row(int64_t row) const {
    RowSpan span;
    span.components = components;
    const uint64_t row_bytes = uint64_t{components} * kLbpEntryBytes;
    if (!sliding) {
      span.ring = width;
      span.base = base + (static_cast<uint64_t>(row) % rows) * width * row_bytes;
      return span;
    }
    const int64_t strip = Strip(row);
    const int64_t index = row - StripOrigin() - strip * StripRows();
    if (index < int64_t{rows}) {
      span.ring = width;
      span.base = base + static_cast<uint64_t>(index) * width * row_bytes;
    } else {
      span.ring = int64_t{setup.image_width} + width;
      span.base = frame_base + static_cast<uint64_t>(index - rows) * static_cast<uint64_t>(span.ring) * row_bytes;
    }
    span.first = Wrap(strip * int64_t{setup.image_width}, span.ring);
    return span;
  }
  // The pool byte of entry `component` of the pixel at layout column `column` and row `row`.
  uint64_t Offset(int64_t component, int64_t column, int64_t row) const {
    const RowSpan span = Row(row);
    return span.Offset(span.Pixel(column), component);
  }
  // The row whose strip a reader of layout rows [top, bottom] is in: the first of the sliding
  // rows among them, else the first row.
  int64_t ReaderRow(int64_t top, int64_t bottom) const {
    if (frame_rows == 0) return top;
    const int64_t strip = Strip(top);
    const int64_t index = top - StripOrigin() - strip * StripRows();
    if (index < int64_t{rows}) return top;
    const int64_t next = top + StripRows() - index;  // the next strip's first sliding row
    return next <= bottom ? next : top;
  }
  static int64_t Wrap(int64_t value, int64_t modulus) { return ((value % modulus) + modulus) % modulus; }
  static constexpr int64_t kFrameEnd = INT64_MAX / 4;  // a pointer past every row of the frame
  int64_t rows_written = 0;
  int64_t pending_bottom = -1;              // the writer's last full-width row since its last commit
  std::map<int64_t, int64_t> freed;         // reader -> rows it has freed
  // The rows every reader has freed: none until each of the set-up's consumers has freed some.
  int64_t FreedRows() const {
    if (freed.size() < setup.num_consumers) return 0;
    int64_t rows = INT64_MAX;
    for (const auto& reader : freed) rows = std::min(rows, reader.second);
    return rows;
  }
  // The last row a writer may write: the rows the buffer holds past those every reader freed.
  int64_t WritableEnd() const { return std::min(kFrameEnd, FreedRows() + rows); }
  // The flow position of the first sliding row in the image: 0, or the next strip's start when the
  // image's first rows are the full-width rows of a strip whose sliding rows lie above the image
  // (a writer whose strips start above the buffer's first row).
  int64_t FirstSlidingPosition() const {
    const int64_t index = -StripOrigin() - Strip(0) * StripRows();
    return index < int64_t{rows} ? 0 : int64_t{setup.image_width};
  }
  // Whether a writer may write the columns before layout column `column_end` of layout rows
  // [top, bottom] (inside the image). A pixel takes the place of the one a whole part's width
  // before it: in the sliding rows `width` positions before, in the full-width rows image width +
  // `width` before (kept until the next strip's reader passes it). The write waits until every
  // reader freed what it overwrites; a place nothing was written into yet (before the first
  // sliding row, or before the flow's start) is free.
  bool MayWrite(int64_t top, int64_t bottom, int64_t column_end) const {
    const int64_t freed = FreedRows();
    for (int64_t strip = Strip(top); strip <= Strip(bottom); ++strip) {
      const int64_t strip_top = StripOrigin() + strip * StripRows();
      const int64_t first = std::max(top, strip_top) - strip_top;
      const int64_t last = std::min(bottom, strip_top + StripRows() - 1) - strip_top;
      const int64_t end = Position(column_end, strip_top);
      if (first < int64_t{rows} && end > std::min(kFrameEnd, std::max(freed, FirstSlidingPosition()) + width)) {
        return false;
      }
      if (last >= int64_t{rows} &&
          end > std::min(kFrameEnd, std::max<int64_t>(freed, setup.image_width) + width)) {
        return false;
      }
    }
    return true;
  }
  // Whether the writer (`write`) or reader `pointer` has ended this frame while another side has
  // not: whatever it moves next belongs to the next frame, which waits until the flow starts it.
  // (With several readers the first to end its frame would otherwise take the ended flow for the
  // next frame's: a reader would read rows not written for it, and a writer that ended would
  // overwrite rows the slower readers still read.)
  bool EndedFrame(bool write, int64_t pointer) const {
    if (write) return rows_written >= kFrameEnd;
    const auto reader = freed.find(pointer);
    return reader != freed.end() && reader->second >= kFrameEnd;
  }
  // Starts the next frame once the writer and every reader have ended this one.
  void EndFrameIfDone() {
    if (rows_written < kFrameEnd || FreedRows() < kFrameEnd) return;
    rows_written = 0;
    pending_bottom = -1;
    freed.clear();
  }
};

struct StpMemories {
  std::vector<uint8_t> instruction;
  std::vector<uint8_t> constant;
  std::vector<uint8_t> scalar;
  std::vector<uint8_t> vector;     // per-lane vector memory
  std::vector<uint8_t> registers;  // per-lane register file
};

// The run state of one stencil processor.
struct Processor {
  bool enabled = false;
  bool stalled = false;
  bool running = false;  // a run in progress (enabled, or stopped with time left)
  uint32_t pc = 0;
  uint32_t program_end = 0;
  int64_t run_left_ns = 0;  // of the run in progress, as of run_since_ns while enabled
  int64_t run_since_ns = 0;
  uint64_t generation = 0;  // changes whenever a scheduled halt no longer applies
  int32_t interrupt_id = -1;
  bool histogram_enabled = false;
  std::vector<uint32_t> histogram;
  uint64_t samples = 0;
  int64_t sampled_until_ns = 0;
  // Program execution: the program decoded at the last start, whether a load has changed the
  // instruction memory since (or nothing was decoded yet), why the decode failed, whether the run in
  // progress executes it, and why the last executed run stopped early.
  std::unique_ptr<StencilProgram> program;
  // The lane operations of the programs decoded before `program`.
  uint64_t earlier_lane_operations = 0;
  bool program_stale = true;
  std::string decode_error;
  bool executing = false;
  uint32_t decodes = 0;
  uint64_t steps = 0;  // of the run since its start at the program's beginning
  std::string fault;
  // The executed program has ended a frame on a paced line buffer (a frame update) and has read
  // none of the next frame's rows since: stalled there, it waits for the next frame and is idle.
  bool frame_ended = false;
  // The executed program raised an interrupt (an `interrupt` instruction): it waits, stalled, until
  // the host resumes it.
  bool debug_stalled = false;
  // Its client set up a line buffer afresh while the program waited for its next launch (idle):
  // what it waited for belonged to the line buffers' earlier set-up, so it takes no turn, stalled
  // and idle, until the host resumes, stops or resets it.
  bool parked = false;
  // Its owner's flow count (State::flow_changes) at the start of its last turn when every step of
  // that turn stalled and nothing the flow of rows depends on changed during it, else kNotBlocked:
  // while the count is still that value, the processor waits for rows nothing on the device moves.
  static constexpr uint64_t kNotBlocked = UINT64_MAX;
  uint64_t blocked_at = kNotBlocked;
};

struct MipiStream {
  SimulatedIpu::MipiStreamState state;

  // What a clean-up or a release forgets (the binding stays on a clean-up).
  void Forget() {
    const int32_t interrupt_id = state.interrupt_id;
    state = SimulatedIpu::MipiStreamState();
    state.interrupt_id = interrupt_id;
  }
};

struct PerformanceMonitorCoreState {
  SimulatedIpu::PerformanceMonitorCore core;
  std::vector<SimulatedIpu::PerformanceMonitorCounter> counters;
};

// Per-request properties: whether the argument is the value itself and how many record bytes the
// device reads from the caller.
bool IsByValue(unsigned long request) {
  switch (request) {
    case kResetIpu:
    case kResetDma:
    case kResetDmaChannel:
    case kDmaStart:
    case kDmaUnbindInterrupt:
    case kDmaReadBackStatus:
    case kAllocateStp:
    case kReleaseStp:
    case kAllocateLbp:
    case kReleaseLbp:
    case kAllocateDmaChannel:
    case kReleaseDmaChannel:
    case kAllocateInterrupt:
    case kReleaseInterrupt:
    case kAllocateMipiInput:
    case kReleaseMipiInput:
    case kAllocateMipiOutput:
    case kReleaseMipiOutput:
    case kReleaseBulk:
    case kStartStp:
    case kStopStp:
    case kResumeStp:
    case kResetStp:
    case kResetAllStps:
    case kUnbindStpInterrupt:
    case kGetStpIdle:
    case kWaitAllStpsIdle:
    case kPcHistogramClear:
    case kPcHistogramEnable:
    case kMipiInputUnbind:
    case kMipiOutputUnbind:
    case kMipiInputReset:
    case kMipiOutputReset:
    case kMipiInputCleanup:
    case kMipiOutputCleanup:
    case kPmonAllocate:
    case kPmonRelease:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clocks.

DeviceClock::~DeviceClock() = default;
StencilProgram::~StencilProgram() = default;
uint64_t StencilProgram::lane_operations() const { return 0; }

LineBufferPoolView::~LineBufferPoolView() = default;

int64_t LineBufferPoolView::ReadRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t step,
                                    int64_t count, int64_t y, uint16_t* values, std::string* message) {
  return MovePixelRun(x, step, count, [&](int64_t i, int64_t column) {
    return Read(lbp, line_buffer, component, column, y, &values[i], message);
  });
}

int64_t LineBufferPoolView::WriteRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t step,
                                     int64_t count, int64_t y, const uint16_t* values, std::string* message) {
  return MovePixelRun(x, step, count, [&](int64_t i, int64_t column) {
    return Write(lbp, line_buffer, component, column, y, values[i], message);
  });
}
bool LineBufferPoolView::BeginTransfer(int64_t, int64_t, int64_t, bool, int64_t, int64_t) { return true; }
bool LineBufferPoolView::BeginBlockTransfer(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write, int64_t,
                                            int64_t, int64_t first_row, int64_t last_row) {
  return BeginTransfer(lbp, line_buffer, pointer, write, first_row, last_row);
}
void LineBufferPoolView::UpdatePointers(int64_t, int64_t, int64_t, bool, bool, bool, bool, int64_t, int64_t) {}
StencilProgramEngine::~StencilProgramEngine() = default;

uint64_t StpLaneOffset(const IpuMemoryLayout& layout, uint32_t plane, uint32_t x, uint32_t y) {
  const uint32_t width = layout.stp_lane_group_width;
  const uint32_t height = layout.stp_lane_group_height;
  const uint64_t columns = layout.stp_sheet_width / width;
  const uint64_t rows = layout.stp_sheet_height / height;
  const uint64_t group = ((uint64_t{plane} * rows + y / height) * columns + x / width) * width * height;
  return (group + uint64_t{y % height} * width + x % width) * kLaneBytes;
}

int64_t SteadyDeviceClock::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadyDeviceClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                  int64_t deadline_ns) {
  if (deadline_ns == kInfinite) {
    cv.wait(lock);
    return;
  }
  cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
}

int64_t ManualDeviceClock::NowNs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_ns_;
}

void ManualDeviceClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                  int64_t deadline_ns) {
  if (deadline_ns == kInfinite) {
    cv.wait(lock);
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  now_ns_ = std::max(now_ns_, deadline_ns);
}

void ManualDeviceClock::Advance(int64_t ns) {
  std::lock_guard<std::mutex> guard(mutex_);
  now_ns_ += ns;
}

// ---------------------------------------------------------------------------------------------
// Device state.

struct SimulatedIpu::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::shared_ptr<DeviceClock> clock;
  IpuCapabilities capabilities;
  IpuMemoryLayout layout;
  int next_client = 1;

  // Owner client per resource kind and id (STPs by id - 1); 0 when free.
  std::array<std::vector<int>, kResourceKinds> owners;
  std::vector<DmaChannel> channels;
  // Counts the pixel runs DMA transfers moved, so that a transfer's advance tells whether it moved.
  uint64_t pixel_moves = 0;
  std::vector<std::deque<PendingInterrupt>> pending;
  std::multimap<int64_t, Event> events;
  uint64_t cancel_generation = 0;
  uint64_t interrupt_generation = 0;
  int blocked_requests = 0;
  int64_t dma_latency_ns = 0;

  std::vector<std::vector<uint8_t>> lbp_memory;
  std::vector<std::vector<LineBufferLayout>> line_buffers;

  // The pools' line buffers for running programs; called from their steps, under the state's lock.
  class PoolView : public LineBufferPoolView {
   public:
    explicit PoolView(State* state) : state_(state) {}
    bool Read(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, uint16_t* value,
              std::string* message) override {
      uint64_t offset = 0;
      bool padded = false;
      if (!Locate(lbp, line_buffer, component, x, y, true, &offset, &padded, value, message)) return false;
      if (!padded) *value = Get<uint16_t>(state_->lbp_memory[static_cast<size_t>(lbp)].data(), offset);
      return true;
    }
    bool Write(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, uint16_t value,
               std::string* message) override {
      uint64_t offset = 0;
      bool padded = false;
      uint16_t unused = 0;
      if (!Locate(lbp, line_buffer, component, x, y, false, &offset, &padded, &unused, message)) return false;
      if (padded) return true;
      Put<uint16_t>(state_->lbp_memory[static_cast<size_t>(lbp)].data(), offset, value);
      LineBufferLayout& layout = state_->line_buffers[static_cast<size_t>(lbp)][static_cast<size_t>(line_buffer)];
      // The rows a commit makes readable: those written across the whole width.
      if (layout.Paced() && !layout.sliding && x + layout.setup.image_offset_x == static_cast<int64_t>(layout.width) - 1) {
        layout.pending_bottom = std::max(layout.pending_bottom, y + layout.setup.image_offset_y);
      }
      return true;
    }

    // Runs: the pixels inside the image region of a laid-out line buffer go straight to their pool
    // bytes, as Locate places them; any other pixel (padding, a refusal) goes through Read or Write.
    int64_t ReadRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t step, int64_t count,
                    int64_t y, uint16_t* values, std::string* message) override {
      RunPlace place;
      if (!FindRun(lbp, line_buffer, component, y, &place)) {
        return LineBufferPoolView::ReadRun(lbp, line_buffer, component, x, step, count, y, values, message);
      }
      const uint8_t* memory = state_->lbp_memory[static_cast<size_t>(lbp)].data();
      for (int64_t i = 0; i < count; ++i) {
        const int64_t column = x + i * step + place.offset_x;
        if (column < 0 || column >= place.width) {
          if (!Read(lbp, line_buffer, component, x + i * step, y, &values[i], message)) return i;
          continue;
        }
        values[i] = Get<uint16_t>(memory, place.span.Offset(place.span.Pixel(column), component));
      }
      return count;
    }
    int64_t WriteRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t step, int64_t count,
                     int64_t y, const uint16_t* values, std::string* message) override {
      RunPlace place;
      if (!FindRun(lbp, line_buffer, component, y, &place)) {
        return LineBufferPoolView::WriteRun(lbp, line_buffer, component, x, step, count, y, values, message);
      }
      uint8_t* memory = state_->lbp_memory[static_cast<size_t>(lbp)].data();
      LineBufferLayout& layout = state_->line_buffers[static_cast<size_t>(lbp)][static_cast<size_t>(line_buffer)];
      const bool paced_rows = layout.Paced() && !layout.sliding;
      for (int64_t i = 0; i < count; ++i) {
        const int64_t column = x + i * step + place.offset_x;
        if (column < 0 || column >= place.width) {
          if (!Write(lbp, line_buffer, component, x + i * step, y, values[i], message)) return i;
          continue;
        }
        Put<uint16_t>(memory, place.span.Offset(place.span.Pixel(column), component), values[i]);
        // As Write: the rows a commit makes readable.
        if (paced_rows && x + i * step + layout.setup.image_offset_x == static_cast<int64_t>(layout.width) - 1) {
          layout.pending_bottom = std::max(layout.pending_bottom, y + layout.setup.image_offset_y);
        }
      }
      return count;
    }

    bool BeginTransfer(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write, int64_t first_row,
                       int64_t last_row) override {
      LineBufferLayout* layout = Paced(lbp, line_buffer);
      if (layout == nullptr) return true;
      int64_t first = first_row + layout->setup.image_offset_y;
      int64_t last = last_row + layout->setup.image_offset_y;
      // Rows outside the image region are padding (or refused): they never wait, but the rows
      // periodic padding repeats are read in their place and wait like them.
      const int64_t height = layout->setup.image_height == 0 ? INT64_MAX : layout->setup.image_height;
      const std::pair<int64_t, int64_t> repeated =
          write ? std::pair<int64_t, int64_t>{0, -1} : PeriodicRows(layout->setup, first, last);
      first = std::max<int64_t>(first, 0);
      last = std::min<int64_t>(last, height - 1);
      if (repeated.first <= repeated.second) {
        const bool inside = first <= last;
        first = inside ? std::min(first, repeated.first) : repeated.first;
        last = inside ? std::max(last, repeated.second) : repeated.second;
      }
      if (first > last) return true;
      if (layout->EndedFrame(write, pointer)) return false;
      if (write) return last < layout->WritableEnd();
      if (last >= layout->rows_written) return false;
      if (Processor* p = state_->TurnProcessor()) p->frame_ended = false;
      return true;
    }

    // A sliding window paces blocks by their flow positions: a read waits until the writer has
    // passed the block's end, a write until every reader has freed what the window must reuse.
    // Open: it does not wait for the rows that periodic padding repeats.
    bool BeginBlockTransfer(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write, int64_t first_column,
                            int64_t last_column, int64_t first_row, int64_t last_row) override {
      LineBufferLayout* layout = Paced(lbp, line_buffer);
      if (layout == nullptr || !layout->sliding) {
        return BeginTransfer(lbp, line_buffer, pointer, write, first_row, last_row);
      }
      const SimulatedIpu::LineBufferSetup& setup = layout->setup;
      const int64_t height = setup.image_height == 0 ? INT64_MAX : setup.image_height;
      const int64_t top = std::max<int64_t>(first_row + setup.image_offset_y, 0);
      const int64_t bottom = std::min<int64_t>(last_row + setup.image_offset_y, height - 1);
      const int64_t left = std::max<int64_t>(first_column + setup.image_offset_x, 0);
      const int64_t right = std::min<int64_t>(last_column + setup.image_offset_x, setup.image_width - 1);
      if (top > bottom || left > right) return true;  // padding only
      if (layout->EndedFrame(write, pointer)) return false;
      const int64_t end = layout->Position(right + 1, bottom);
      if (write) return layout->MayWrite(top, bottom, right + 1);
      if (end > layout->rows_written) return false;
      if (Processor* p = state_->TurnProcessor()) p->frame_ended = false;
      state_->FlowChanged(state_->TurnClient());
      // The window slides with its reader: what lies before the block it reads now is no longer
      // needed by it. With full-width rows, the reader's strip is that of the block's first sliding
      // row (a block of full-width rows only counts as the strip that wrote them): the full-width
      // rows above it belong to the strip before and stay until the reader has passed them.
      int64_t& freed = layout->freed[pointer];
      freed = std::max(freed, layout->Position(left, layout->ReaderRow(top, bottom)));
      state_->AdvanceStreams(static_cast<uint32_t>(lbp), static_cast<uint32_t>(line_buffer));
      return true;
    }

    void UpdatePointers(int64_t lbp, int64_t line_buffer, int64_t pointer, bool write, bool x, bool y, bool frame,
                        int64_t to_x, int64_t to_y) override {
      LineBufferLayout* layout = Paced(lbp, line_buffer);
      if (layout != nullptr) state_->FlowChanged(state_->TurnClient());
      if (layout != nullptr && layout->sliding && (x || y || frame)) {
        // The pointer moves to the flow position of (to_x, to_y).
        if (Processor* p = state_->TurnProcessor(); p != nullptr && frame) p->frame_ended = true;
        const int64_t position = frame ? LineBufferLayout::kFrameEnd
                                       : layout->Position(to_x + layout->setup.image_offset_x,
                                                          to_y + layout->setup.image_offset_y);
        int64_t& moved = write ? layout->rows_written : layout->freed[pointer];
        moved = std::max(moved, position);
        layout->EndFrameIfDone();
        state_->AdvanceStreams(static_cast<uint32_t>(lbp), static_cast<uint32_t>(line_buffer));
        return;
      }
      if (layout == nullptr || (!y && !frame)) return;
      if (Processor* p = state_->TurnProcessor(); p != nullptr && frame) p->frame_ended = true;
      // The pointer's row in layout rows: the rows before it are done.
      const int64_t row = frame ? LineBufferLayout::kFrameEnd : to_y + layout->setup.image_offset_y;
      if (write) {
        layout->rows_written = std::max({layout->rows_written, layout->pending_bottom + 1, row});
        layout->pending_bottom = -1;
      } else {
        // A consume keeps the set-up's reuse rows above its position: the reader's next strip
        // reads them again.
        int64_t& freed = layout->freed[pointer];
        freed = std::max(freed, frame ? row : row - int64_t{layout->setup.num_reuse_rows});
      }
      layout->EndFrameIfDone();
      state_->AdvanceStreams(static_cast<uint32_t>(lbp), static_cast<uint32_t>(line_buffer));
    }

   private:
    // Where a run's pixels inside the image region lie: row y's span and the region's columns.
    struct RunPlace {
      LineBufferLayout::RowSpan span;
      int64_t offset_x = 0;
      int64_t width = 0;
    };
    // The place of buffer row y of a laid-out line buffer when the row lies inside the image region
    // and the component exists (Locate then places each pixel inside the columns there); false
    // otherwise.
    bool FindRun(int64_t lbp, int64_t line_buffer, int64_t component, int64_t y, RunPlace* place) const {
      if (lbp < 0 || static_cast<uint64_t>(lbp) >= state_->line_buffers.size() || line_buffer < 0 ||
          static_cast<uint64_t>(line_buffer) >= state_->line_buffers[static_cast<size_t>(lbp)].size()) {
        return false;
      }
      const LineBufferLayout& layout = state_->line_buffers[static_cast<size_t>(lbp)][static_cast<size_t>(line_buffer)];
      if (!layout.set || layout.rows == 0 || layout.width == 0) return false;
      if (component < 0 || static_cast<uint64_t>(component) >= layout.components) return false;
      const SimulatedIpu::LineBufferSetup& setup = layout.setup;
      int64_t row = y;
      int64_t height = -1;
      place->offset_x = 0;
      if (setup.configured) {
        place->offset_x = setup.image_offset_x;
        row += setup.image_offset_y;
        if (setup.image_height != 0) height = setup.image_height;
      }
      if (row < 0 || (height >= 0 && row >= height)) return false;
      place->width = layout.sliding ? static_cast<int64_t>(setup.image_width) : layout.width;
      place->span = layout.Row(row);
      return true;
    }

    LineBufferLayout* Paced(int64_t lbp, int64_t line_buffer) const {
      if (lbp < 0 || static_cast<uint64_t>(lbp) >= state_->line_buffers.size() || line_buffer < 0 ||
          static_cast<uint64_t>(line_buffer) >= state_->line_buffers[static_cast<size_t>(lbp)].size()) {
        return nullptr;
      }
      LineBufferLayout& layout = state_->line_buffers[static_cast<size_t>(lbp)][static_cast<size_t>(line_buffer)];
      return layout.set && layout.Paced() ? &layout : nullptr;
    }

    // The hull of the image rows that periodic padding reads for the padding rows among layout
    // rows [first, last] of a set-up with a height (first > last when there are none): the first
    // period rows for rows above the region, the last period rows for rows below it, each row
    // repeating the one a whole number of periods away. Rows a period longer than the region
    // would bring outside it are left out (their read is refused).
    static std::pair<int64_t, int64_t> PeriodicRows(const SimulatedIpu::LineBufferSetup& setup, int64_t first,
                                                    int64_t last) {
      std::pair<int64_t, int64_t> hull{INT64_MAX, INT64_MIN};
      if (setup.padding_method != 2 || setup.image_height == 0) return {0, -1};
      const int64_t height = setup.image_height;
      const int64_t period = setup.padding_value_or_period == 0 ? height : setup.padding_value_or_period;
      const auto add = [&](int64_t row) {
        bool constant = false;
        if (!PadCoordinate(2, static_cast<uint32_t>(period), height, &row, &constant)) return;
        hull.first = std::min(hull.first, row);
        hull.second = std::max(hull.second, row);
      };
      // One period of rows on each side repeats every row the side reads.
      for (int64_t row = first; row <= std::min(last, int64_t{-1}) && row < first + period; ++row) add(row);
      for (int64_t row = std::max(first, height); row <= last && row < std::max(first, height) + period; ++row) {
        add(row);
      }
      return hull.first <= hull.second ? hull : std::pair<int64_t, int64_t>{0, -1};
    }

    // Coordinate `c` of a read outside [0, extent) brought inside by the padding method; false
    // when the method pads with a constant (`*constant` set) or does not pad (`*constant` clear).
    static bool PadCoordinate(uint32_t method, uint32_t period, int64_t extent, int64_t* c, bool* constant) {
      *constant = false;
      switch (method) {
        case 1:  // constant
          *constant = true;
          return false;
        case 2: {  // periodic: the first (last) `period` pixels repeat before (after) the region,
                   // counted from its edge; its extent when 0. A pixel a period longer than the
                   // region brings outside it is not held: the read is refused.
          const int64_t p = period == 0 ? extent : period;
          if (*c < 0) *c += ((-*c + p - 1) / p) * p;
          if (*c >= extent) *c -= ((*c - extent) / p + 1) * p;
          return *c >= 0 && *c < extent;
        }
        case 3:    // symmetric
        case 4: {  // mirror image: the edge pixel repeats
          const int64_t p = 2 * extent;
          const int64_t m = ((*c % p) + p) % p;
          *c = m < extent ? m : p - 1 - m;
          return true;
        }
        case 5: {  // mirror interior: the edge pixel does not repeat
          if (extent == 1) {
            *c = 0;
            return true;
          }
          const int64_t p = 2 * extent - 2;
          const int64_t m = ((*c % p) + p) % p;
          *c = m < extent ? m : p - m;
          return true;
        }
        case 6:  // repeat image: the image repeated, c + extent before it, c - extent after it
          if (extent <= 0) return false;
          *c = ((*c % extent) + extent) % extent;
          return true;
        default:  // no padding
          return false;
      }
    }

    // The pool byte of a program's pixel. A line buffer laid out by a set-up record holds the
    // image region from its image offset: buffer pixel (x, y) is column x + image offset x and row
    // y + image offset y of its layout, for image_width columns and image_height rows (no bottom
    // edge when the height is 0), rows wrapping at fb_rows. A read outside the region takes the
    // set-up's padding (`*padded`, with the value in `*value`); a write outside it is dropped
    // (`*padded`, no pool byte). A
    // line buffer laid out otherwise starts its region at pixel (0, 0).
    bool Locate(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, bool read,
                uint64_t* offset, bool* padded, uint16_t* value, std::string* message) const {
      // The text is made only for a refusal: every pixel of a transfer comes through here.
      const auto where = [&] { return "line buffer " + std::to_string(lbp) + ":" + std::to_string(line_buffer); };
      if (lbp < 0 || static_cast<uint64_t>(lbp) >= state_->line_buffers.size() || line_buffer < 0 ||
          static_cast<uint64_t>(line_buffer) >= state_->line_buffers[static_cast<size_t>(lbp)].size()) {
        *message = "No " + where() + " on the device";
        return false;
      }
      const LineBufferLayout& layout = state_->line_buffers[static_cast<size_t>(lbp)][static_cast<size_t>(line_buffer)];
      if (!layout.set || layout.rows == 0 || layout.width == 0) {
        *message = "The " + where() + " has no layout";
        return false;
      }
      const SimulatedIpu::LineBufferSetup& setup = layout.setup;
      int64_t column = x;
      int64_t row = y;
      int64_t height = -1;  // no bottom edge
      if (setup.configured) {
        column += setup.image_offset_x;
        row += setup.image_offset_y;
        if (setup.image_height != 0) height = setup.image_height;
      }
      const int64_t width = layout.sliding ? static_cast<int64_t>(setup.image_width) : layout.width;
      const bool outside_x = column < 0 || column >= width;
      const bool outside_y = row < 0 || (height >= 0 && row >= height);
      const bool bad_component = component < 0 || static_cast<uint64_t>(component) >= layout.components;
      if (!bad_component && (outside_x || outside_y) && read && setup.configured) {
        // Padding needs the extent it pads to: rows outside a set-up with no height are refused.
        bool constant = false;
        const bool inside =
            (!outside_x || PadCoordinate(setup.padding_method, setup.padding_value_or_period, width, &column, &constant)) &&
            (!outside_y || constant ||
             (height >= 0 && PadCoordinate(setup.padding_method, setup.padding_value_or_period, height, &row, &constant)));
        if (constant) {
          *padded = true;
          *value = static_cast<uint16_t>(setup.padding_value_or_period);
          return true;
        }
        if (inside && outside_y && !Holds(layout, row)) {
          // The row that padding repeats has wrapped out of a paced buffer's rows.
          *message = "The " + where() + " pads row " + std::to_string(y) + " from layout row " + std::to_string(row) +
                     ", which its " + std::to_string(layout.rows) + " rows no longer hold";
          return false;
        }
        if (inside) return Place(layout, component, column, row, offset);
      }
      if (!bad_component && (outside_x || outside_y) && !read && setup.configured && (height >= 0 || !outside_y)) {
        // The sheet generator writes only the image region: a pixel outside it (a stage shifted
        // past the image, a sheet reaching past its edge) is not kept.
        *padded = true;
        return true;
      }
      if (outside_x || outside_y || bad_component) {
        std::ostringstream text;
        text << "The " << where() << " has " << layout.width << " pixels of " << layout.components
             << " components a row: pixel (" << x << ", " << y << ") component " << component << " is outside it";
        *message = text.str();
        return false;
      }
      return Place(layout, component, column, row, offset);
    }

    // Whether a paced full-width line buffer still holds layout row `row` of its image: no row a
    // whole number of buffer rows below it has been written since (other layouts always hold it).
    static bool Holds(const LineBufferLayout& layout, int64_t row) {
      if (!layout.Paced() || layout.sliding) return true;
      const int64_t height = layout.setup.image_height == 0 ? INT64_MAX : layout.setup.image_height;
      const int64_t last_written = std::max(layout.pending_bottom, std::min(layout.rows_written, height) - 1);
      return row + int64_t{layout.rows} > last_written;
    }

    static bool Place(const LineBufferLayout& layout, int64_t component, int64_t column, int64_t row, uint64_t* offset) {
      *offset = layout.Offset(component, column, row);
      return true;
    }

    State* state_;
  };
  PoolView pool_view{this};
  uint32_t turn_stp = 0;  // the processor whose turn runs, 0 outside turns
  Processor* TurnProcessor() { return turn_stp == 0 ? nullptr : &ProcessorOf(turn_stp); }
  // The client holding the processor whose turn runs (0 outside turns).
  int TurnClient() const { return turn_stp == 0 ? 0 : owners[ResourceIndex(IpuResource::kStp)][turn_stp - 1]; }
  // A processor is idle when it does not run, or when it executes and waits for the next frame.
  static bool IdleProcessor(const Processor& p) {
    return !p.enabled || p.parked || (p.executing && p.stalled && p.frame_ended);
  }
  // Changes of what a stalled program waits for, counted per client: pointer updates and DMA moves
  // of the line buffers its processors use, and every request of the client that may change them
  // (set-ups, starts, resets). See Processor::blocked_at.
  // Changes made from outside the requests (the test hooks' layouts) count for every client.
  std::map<int, uint64_t> flow_changes;
  uint64_t every_client_flow_changes = 0;
  void FlowChanged(int client) { ++flow_changes[client]; }
  uint64_t FlowChanges(int client) const {
    const auto it = flow_changes.find(client);
    return every_client_flow_changes + (it == flow_changes.end() ? 0 : it->second);
  }
  // Every processor `client` holds is idle, or executes a program that waits for rows (not at an
  // interrupt) while no processor of the client can move on: each of them stalled through a whole
  // turn and no rows have moved since. Such a program has started the next frame on what the last
  // one left (rows of a stage's padding around the image) and waits for the next launch's input,
  // as a program stalled at the end of its frame does.
  bool ProcessorsIdle(int client) const {
    const uint64_t changes = FlowChanges(client);
    for (uint32_t stp = 1; stp <= processors.size(); ++stp) {
      if (!Holds(client, IpuResource::kStp, stp)) continue;
      const Processor& p = processors[stp - 1];
      if (IdleProcessor(p)) continue;
      if (!p.executing || !p.stalled || p.debug_stalled || p.blocked_at != changes) return false;
    }
    return true;
  }
  // The deadline of the wait for idle processors: set by a test, or the time a job may take on the
  // platform the device reports (as the host API's job time-out).
  int64_t idle_wait_timeout_ns = -1;
  int64_t IdleWaitTimeout() const {
    if (idle_wait_timeout_ns >= 0) return idle_wait_timeout_ns;
    constexpr int64_t kSecond = 1000000000;
    if (capabilities.on_qemu) return 300 * kSecond;
    if (capabilities.on_fpga) return 100 * kSecond;
    return kSecond;
  }
  std::vector<StpMemories> stp_memory;
  std::vector<Processor> processors;  // by STP id - 1
  int64_t processor_run_time_ns = 0;
  std::shared_ptr<StencilProgramEngine> engine;
  bool timed_runs_only = false;
  int64_t step_ns = 1;
  int64_t steps_per_turn = 256;
  std::array<std::vector<MipiStream>, 2> streams;  // inputs, outputs
  std::array<std::vector<PerformanceMonitorCoreState>, kNumPerformanceMonitorBlocks> pmon;

  std::vector<Request> requests;
  std::map<unsigned long, std::deque<int>> failures;

  State(IpuCapabilities caps, std::shared_ptr<DeviceClock> device_clock, IpuMemoryLayout mem_layout)
      : clock(std::move(device_clock)), capabilities(caps), layout(mem_layout) {
    Resize();
  }

  uint32_t Count(IpuResource resource) const {
    switch (resource) {
      case IpuResource::kStp:
        return capabilities.num_stps;
      case IpuResource::kLbp:
        return capabilities.num_lbps;
      case IpuResource::kDmaChannel:
        return capabilities.num_dma_channels;
      case IpuResource::kInterrupt:
        return capabilities.num_interrupts;
      case IpuResource::kMipiInputStream:
        return layout.num_mipi_input_streams;
      case IpuResource::kMipiOutputStream:
        return layout.num_mipi_output_streams;
      case IpuResource::kPerformanceMonitorBlock:
        return kNumPerformanceMonitorBlocks;
    }
    return 0;
  }

  // Cores of a performance-monitor block.
  uint32_t PmonCores(uint32_t block) const {
    switch (block) {
      case 3:
        return capabilities.num_lbps;
      case 4:
        return capabilities.num_stps;
      default:
        return 1;
    }
  }

  // Lane groups of the processor's sheet (with its halo).
  uint32_t GroupColumns() const { return layout.stp_sheet_width / layout.stp_lane_group_width; }
  uint32_t GroupRows() const { return layout.stp_sheet_height / layout.stp_lane_group_height; }
  uint32_t GroupLanes() const { return layout.stp_lane_group_width * layout.stp_lane_group_height; }
  uint64_t LaneMemoryBytes(uint32_t planes) const {
    return uint64_t{GroupColumns()} * GroupRows() * GroupLanes() * planes * kLaneBytes;
  }
  // The byte of one lane group of one plane.
  uint64_t LaneGroupOffset(uint32_t plane, uint32_t row, uint32_t column) const {
    return ((uint64_t{plane} * GroupRows() + row) * GroupColumns() + column) * GroupLanes() *
           kLaneBytes;
  }
  uint64_t LaneOffset(uint32_t plane, uint32_t x, uint32_t y) const {
    return StpLaneOffset(layout, plane, x, y);
  }

  void Resize() {
    for (int kind = 0; kind < kResourceKinds; ++kind) {
      owners[kind].resize(Count(static_cast<IpuResource>(kind)), 0);
    }
    channels.resize(capabilities.num_dma_channels);
    pending.resize(capabilities.num_interrupts);
    for (DmaChannel& channel : channels) {
      if (channel.interrupt_id >= static_cast<int32_t>(capabilities.num_interrupts)) {
        channel.interrupt_id = -1;
      }
    }
    lbp_memory.resize(capabilities.num_lbps);
    for (auto& memory : lbp_memory) memory.resize(layout.lbp_bytes, 0);
    line_buffers.resize(capabilities.num_lbps);
    for (auto& pool : line_buffers) pool.resize(layout.line_buffers_per_pool);
    stp_memory.resize(capabilities.num_stps);
    for (StpMemories& stp : stp_memory) {
      stp.instruction.resize(
          uint64_t{layout.stp_instruction_entries} * layout.stp_instruction_entry_bytes, 0);
      stp.constant.resize(layout.stp_constant_bytes, 0);
      stp.scalar.resize(layout.stp_scalar_bytes, 0);
      stp.vector.resize(LaneMemoryBytes(layout.stp_vector_memory_entries), 0);
      stp.registers.resize(LaneMemoryBytes(layout.stp_vector_registers), 0);
    }
    processors.resize(capabilities.num_stps);
    for (Processor& processor : processors) {
      processor.histogram.resize(layout.stp_instruction_entries, 0);
      if (processor.interrupt_id >= static_cast<int32_t>(capabilities.num_interrupts)) {
        processor.interrupt_id = -1;
      }
    }
    streams[0].resize(layout.num_mipi_input_streams);
    streams[1].resize(layout.num_mipi_output_streams);
    for (auto& list : streams) {
      for (MipiStream& stream : list) {
        if (stream.state.interrupt_id >= static_cast<int32_t>(capabilities.num_interrupts)) {
          stream.state.interrupt_id = -1;
        }
      }
    }
    for (uint32_t block = 0; block < kNumPerformanceMonitorBlocks; ++block) {
      pmon[block].resize(PmonCores(block));
      for (PerformanceMonitorCoreState& core : pmon[block]) {
        core.counters.resize(layout.performance_monitor_counters);
      }
    }
  }

  // The slot of a resource id in `owners`, or -1 when the id does not exist.
  int64_t Slot(IpuResource resource, uint64_t id) const {
    if (resource == IpuResource::kStp) {
      if (id == 0 || id > Count(resource)) return -1;
      return static_cast<int64_t>(id - 1);
    }
    if (id >= Count(resource)) return -1;
    return static_cast<int64_t>(id);
  }

  bool Holds(int client, IpuResource resource, uint64_t id) const {
    const int64_t slot = Slot(resource, id);
    return slot >= 0 && owners[ResourceIndex(resource)][slot] == client;
  }

  std::vector<uint8_t>* StpMemory(uint32_t stp, uint32_t kind, uint32_t sub_kind) {
    if (stp == 0 || stp > stp_memory.size()) return nullptr;
    StpMemories& memories = stp_memory[stp - 1];
    switch (kind) {
      case 1:
        return sub_kind == 0 ? &memories.instruction : nullptr;
      case 2:
        return sub_kind == 0 ? &memories.constant : nullptr;
      case 3:
        return sub_kind == 0 ? &memories.scalar : nullptr;
      case 4:
        return sub_kind == 0 ? &memories.vector : sub_kind == 1 ? &memories.registers : nullptr;
      default:
        return nullptr;
    }
  }

  // --- Interrupts and events.

  void Raise(int32_t interrupt_id, int32_t error, uint16_t data) {
    if (interrupt_id < 0 || static_cast<size_t>(interrupt_id) >= pending.size()) return;
    pending[interrupt_id].push_back({clock->NowNs(), error, data});
    cv.notify_all();
  }

  void Schedule(int64_t at_ns, const Event& event) {
    events.emplace(at_ns, event);
    cv.notify_all();
  }

  void ProcessDueEvents() {
    const int64_t now = clock->NowNs();
    while (!events.empty() && events.begin()->first <= now) {
      const Event event = events.begin()->second;
      events.erase(events.begin());
      switch (event.kind) {
        case Event::kInterrupt:
          if (event.dma_channel < 0 ||
              channels[static_cast<size_t>(event.dma_channel)].generation == event.generation) {
            Raise(event.interrupt_id, event.error, event.data);
          }
          break;
        case Event::kCancelWaits:
          ++cancel_generation;
          cv.notify_all();
          break;
        case Event::kInterruptWaits:
          ++interrupt_generation;
          cv.notify_all();
          break;
        case Event::kProcessorHalt:
          if (event.stp >= 1 && event.stp <= processors.size() &&
              processors[event.stp - 1].generation == event.generation) {
            Halt(event.stp);
          }
          break;
        case Event::kProcessorTurn:
          if (event.stp >= 1 && event.stp <= processors.size() &&
              processors[event.stp - 1].generation == event.generation) {
            Turn(event.stp);
          }
          break;
      }
    }
  }

  int64_t NextEventTime() const {
    return events.empty() ? DeviceClock::kInfinite : events.begin()->first;
  }

  // Blocks until notified, the deadline or the next event; then runs the events that are due.
  void Block(std::unique_lock<std::mutex>& lock, int64_t deadline_ns) {
    clock->WaitUntil(cv, lock, std::min(deadline_ns, NextEventTime()));
    ProcessDueEvents();
  }

  static int64_t Deadline(int64_t now, uint64_t timeout_ns) {
    if (timeout_ns >= static_cast<uint64_t>(DeviceClock::kInfinite - std::max<int64_t>(now, 0))) {
      return DeviceClock::kInfinite;
    }
    return now + static_cast<int64_t>(timeout_ns);
  }

  // --- Resources.

  int Allocate(int client, IpuResource resource, uint64_t id) {
    const int64_t slot = Slot(resource, id);
    if (slot < 0) return EINVAL;
    int& owner = owners[ResourceIndex(resource)][slot];
    if (owner != 0 && owner != client) return EBUSY;
    owner = client;
    return 0;
  }

  void Free(IpuResource resource, int64_t slot) {
    owners[ResourceIndex(resource)][slot] = 0;
    switch (resource) {
      case IpuResource::kDmaChannel:
        channels[slot].Clear();
        channels[slot].interrupt_id = -1;
        break;
      case IpuResource::kInterrupt:
        for (DmaChannel& channel : channels) {
          if (channel.interrupt_id == slot) channel.interrupt_id = -1;
        }
        for (Processor& processor : processors) {
          if (processor.interrupt_id == slot) processor.interrupt_id = -1;
        }
        for (auto& list : streams) {
          for (MipiStream& stream : list) {
            if (stream.state.interrupt_id == slot) stream.state.interrupt_id = -1;
          }
        }
        break;
      case IpuResource::kStp: {
        const uint32_t stp = static_cast<uint32_t>(slot) + 1;
        ResetProcessor(stp);
        processors[slot].interrupt_id = -1;
        Accrue(stp);
        processors[slot].histogram_enabled = false;
        break;
      }
      case IpuResource::kMipiInputStream:
      case IpuResource::kMipiOutputStream: {
        MipiStream& stream = streams[resource == IpuResource::kMipiOutputStream][slot];
        stream.Forget();
        stream.state.interrupt_id = -1;
        break;
      }
      case IpuResource::kPerformanceMonitorBlock:
        ForgetPerformanceMonitor(static_cast<uint32_t>(slot));
        break;
      case IpuResource::kLbp:
        break;
    }
    cv.notify_all();
  }

  int Release(int client, IpuResource resource, uint64_t id) {
    const int64_t slot = Slot(resource, id);
    if (slot < 0) return EINVAL;
    const int owner = owners[ResourceIndex(resource)][slot];
    if (owner == 0) return EINVAL;
    if (owner != client) return EPERM;
    Free(resource, slot);
    return 0;
  }

  void ReleaseAll(int client) {
    for (int kind = 0; kind < kResourceKinds; ++kind) {
      for (size_t slot = 0; slot < owners[kind].size(); ++slot) {
        if (owners[kind][slot] == client) Free(static_cast<IpuResource>(kind), slot);
      }
    }
  }

  int AllocateBulk(int client, const uint8_t* bytes, std::unique_lock<std::mutex>& lock) {
    const auto record = Get<ipu_driver::BulkAllocation>(bytes, 0);
    // The record's STP mask is shifted right by one: bit i stands for processor i + 1.
    const std::array<std::pair<IpuResource, uint64_t>, 4> masks = {{
        {IpuResource::kStp, record.stp_mask << 1},
        {IpuResource::kLbp, record.lbp_mask},
        {IpuResource::kDmaChannel, record.dma_channel_mask},
        {IpuResource::kInterrupt, record.interrupt_mask},
    }};
    if ((record.stp_mask >> 63) != 0) return EINVAL;  // processor 64 does not exist
    for (const auto& [resource, mask] : masks) {
      for (uint64_t id = 0; id < 64; ++id) {
        if ((mask >> id) & 1) {
          if (Slot(resource, id) < 0) return EINVAL;
        }
      }
    }
    const int64_t deadline = Deadline(clock->NowNs(), record.timeout_ns);
    for (;;) {
      bool available = true;
      for (const auto& [resource, mask] : masks) {
        for (uint64_t id = 0; id < 64 && available; ++id) {
          if (((mask >> id) & 1) == 0) continue;
          const int owner = owners[ResourceIndex(resource)][Slot(resource, id)];
          if (owner != 0 && owner != client) available = false;
        }
      }
      if (available) {
        for (const auto& [resource, mask] : masks) {
          for (uint64_t id = 0; id < 64; ++id) {
            if ((mask >> id) & 1) owners[ResourceIndex(resource)][Slot(resource, id)] = client;
          }
        }
        return 0;
      }
      if (clock->NowNs() >= deadline) return ETIMEDOUT;
      ++blocked_requests;
      Block(lock, deadline);
      --blocked_requests;
    }
  }

  // --- Resets.

  // An IPU reset returns channels, line buffers, processors and streams to their idle state and drops
  // pending interrupts; ownership and interrupt bindings are the driver's and stay (a client binds its
  // interrupts when it acquires the IPU and may reset it afterwards).
  void ResetIpu() {
    for (DmaChannel& channel : channels) channel.Clear();
    for (auto& queue : pending) queue.clear();
    for (auto& pool : line_buffers) {
      for (LineBufferLayout& line_buffer : pool) line_buffer = LineBufferLayout();
    }
    for (uint32_t stp = 1; stp <= processors.size(); ++stp) ResetProcessor(stp);
    for (auto& list : streams) {
      for (MipiStream& stream : list) stream.Forget();
    }
    for (uint32_t block = 0; block < kNumPerformanceMonitorBlocks; ++block) {
      ForgetPerformanceMonitor(block);
    }
  }

  void ForgetPerformanceMonitor(uint32_t block) {
    for (PerformanceMonitorCoreState& core : pmon[block]) {
      core.core = SimulatedIpu::PerformanceMonitorCore();
      for (auto& counter : core.counters) counter = SimulatedIpu::PerformanceMonitorCounter();
    }
  }

  void ResetDma() {
    for (DmaChannel& channel : channels) channel.Clear();
  }

  // --- DMA.

  int ChannelAccess(int client, uint64_t channel) const {
    if (channel >= channels.size()) return EINVAL;
    if (!Holds(client, IpuResource::kDmaChannel, channel)) return EPERM;
    return 0;
  }

  static DmaFormat DecodeFormat(const ipu_driver::DmaFormat& part) {
    DmaFormat format;
    format.plane_stride = part.plane_stride;
    format.width = part.width;
    format.height = part.height;
    format.offset_x = part.offset_x;
    format.offset_y = part.offset_y;
    format.row_stride = part.row_stride;
    format.packing = part.rgba_packing;
    format.bits_per_component = part.bits_per_component;
    format.planes = part.planes;
    format.components = part.components_per_plane;
    format.tiled = part.tiled;
    format.raw_packing = part.raw_packing;
    return format;
  }

  static DramPart DecodeDram(const ipu_driver::DmaDramTerminal& part) {
    DramPart dram;
    dram.kind = part.kind;
    if (dram.kind == ipu_driver::kDramByAddress) {
      dram.address = part.address;
    } else {
      dram.fd = part.share_fd;
      dram.fd_offset = part.share_offset;
    }
    dram.length = part.length;
    return dram;
  }

  static LbpPart DecodeLbp(const ipu_driver::DmaLbpTerminal& part, bool newer) {
    LbpPart lbp;
    lbp.pool = part.pool_id;
    lbp.line_buffer = part.lb_id;
    lbp.pointer = part.ptr_id;
    lbp.offset_x = part.offset_x;
    lbp.offset_y = part.offset_y;
    lbp.gather = part.gather_mode;
    if (newer) {
      lbp.noc_terminal_index = part.noc_terminal_index;
      lbp.slice_id_lsb = part.slice_id_lsb;
      lbp.slice_id_width = part.slice_id_width;
    }
    return lbp;
  }

  static StpPart DecodeStp(const ipu_driver::DmaStpTerminal& part, bool newer) {
    StpPart stp;
    stp.kind = part.sram_kind;
    stp.stp = part.stp_id;
    stp.address = part.sram_address;
    stp.sub_kind = part.sub_kind;
    if (newer) stp.noc_terminal_index = part.noc_terminal_index;
    return stp;
  }

  int ValidateDram(const DramPart& dram) const {
    if (dram.kind != 1 && dram.kind != 2) return EINVAL;
    if (dram.length == 0) return EINVAL;
    if (dram.kind == 2 && dram.fd < 0) return EBADF;
    return 0;
  }

  int ValidateLbp(const LbpPart& lbp) const {
    if (lbp.pool >= capabilities.num_lbps) return EINVAL;
    if (lbp.line_buffer >= layout.line_buffers_per_pool) return EINVAL;
    if (lbp.offset_x < 0 || lbp.offset_y < 0) return EINVAL;
    return 0;
  }

  int ValidateStp(const StpPart& stp) {
    return StpMemory(stp.stp, stp.kind, stp.sub_kind) == nullptr ? EINVAL : 0;
  }

  // Reads either set-up record as the newer one: the older holds each terminal's first bytes.
  static ipu_driver::DmaSetupNewer SetupRecord(const uint8_t* record, bool newer) {
    if (newer) return Get<ipu_driver::DmaSetupNewer>(record, 0);
    const auto older = Get<ipu_driver::DmaSetupOlder>(record, 0);
    ipu_driver::DmaSetupNewer setup{};
    setup.channel_id = older.channel_id;
    setup.transfer_type = older.transfer_type;
    setup.format = older.format;
    memcpy(setup.source.bytes, older.source, sizeof(older.source));
    memcpy(setup.destination.bytes, older.destination, sizeof(older.destination));
    setup.tail = older.tail;
    return setup;
  }

  int DecodeSetup(const uint8_t* bytes, bool newer, DmaSetup* setup) {
    const ipu_driver::DmaSetupNewer record = SetupRecord(bytes, newer);
    setup->newer = newer;
    setup->channel = record.channel_id;
    setup->type = record.transfer_type;
    setup->format = DecodeFormat(record.format);
    setup->sheet_x = record.tail.sheet_x;
    setup->sheet_y = record.tail.sheet_y;
    setup->stripe_height = record.tail.stripe_height;
    setup->noc_outstanding = record.tail.noc_outstanding;
    setup->retry_interval = record.tail.retry_interval;
    setup->notify = record.tail.notify_on_done != 0;
    setup->auto_start = record.tail.auto_start != 0;
    const ipu_driver::DmaTerminal& source = record.source;
    const ipu_driver::DmaTerminal& destination = record.destination;
    int error = 0;
    switch (setup->type) {
      case kDramToLbp:
        setup->dram = DecodeDram(source.dram);
        setup->lbp = DecodeLbp(destination.lbp, newer);
        if ((error = ValidateDram(setup->dram)) == 0) error = ValidateLbp(setup->lbp);
        break;
      case kDramToStp:
        setup->dram = DecodeDram(source.dram);
        setup->stp = DecodeStp(destination.stp, newer);
        if ((error = ValidateDram(setup->dram)) == 0) error = ValidateStp(setup->stp);
        break;
      case kLbpToDram:
        setup->lbp = DecodeLbp(source.lbp, newer);
        setup->dram = DecodeDram(destination.dram);
        if ((error = ValidateLbp(setup->lbp)) == 0) error = ValidateDram(setup->dram);
        break;
      case kMipiToLbp:
        setup->lbp = DecodeLbp(destination.lbp, newer);
        error = ValidateLbp(setup->lbp);
        break;
      case kLbpToMipi:
        setup->lbp = DecodeLbp(source.lbp, newer);
        error = ValidateLbp(setup->lbp);
        break;
      case kMipiToDram:
        setup->dram = DecodeDram(destination.dram);
        error = ValidateDram(setup->dram);
        break;
      default:
        return EINVAL;
    }
    if (error != 0) return error;
    if (setup->sheet_x <= 0 || setup->sheet_y <= 0 || setup->stripe_height <= 0 ||
        setup->noc_outstanding <= 0 || setup->retry_interval <= 0) {
      return EINVAL;
    }
    return 0;
  }

  int SetupDma(int client, const uint8_t* record, bool newer) {
    DmaSetup setup;
    const uint32_t channel_id = Get<uint32_t>(record, offsetof(ipu_driver::DmaSetupNewer, channel_id));
    if (int error = ChannelAccess(client, channel_id)) return error;
    if (int error = DecodeSetup(record, newer, &setup)) return error;
    DmaChannel& channel = channels[channel_id];
    if (channel.armed || channel.read_back_ready) return EBUSY;
    if (channel.streaming) {
      // The transfer in progress keeps its set-up; an auto-started one queues behind it.
      if (!setup.auto_start || channel.queued.size() >= SimulatedIpu::kDmaQueueDepth) return EBUSY;
      channel.queued.push_back(setup);
      return 0;
    }
    channel.configured = true;
    channel.setup = setup;
    if (setup.auto_start) return Run(channel_id);
    return 0;
  }

  int StartDma(int client, uint64_t channel_id) {
    if (int error = ChannelAccess(client, channel_id)) return error;
    DmaChannel& channel = channels[channel_id];
    if (!channel.configured) return EINVAL;
    if (channel.armed || channel.read_back_ready || channel.streaming) return EBUSY;
    return Run(channel_id);
  }

  // Reads the whole DRAM side of a transfer.
  static int ReadDram(const DramPart& dram, std::vector<uint8_t>* bytes) {
    bytes->resize(dram.length);
    if (dram.kind == 1) return CopyFromCaller(bytes->data(), dram.address, bytes->size());
    return ReadDescriptor(dram.fd, dram.fd_offset, bytes->data(), bytes->size());
  }

  // The region of an image transfer and where its components lie on the DRAM side.
  struct Region {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t components = 0;  // planes x components per plane
    uint32_t bytes_per_component = 0;
    uint64_t dram_bytes = 0;  // the DRAM bytes from the transfer's start to the end of its last pixel
  };

  // The DRAM side's image offset along one axis, signed: a positive offset starts the transfer that
  // far into the image; a negative one places the transfer's first rows (columns) before the image,
  // and those are not moved (the transfer's first moved row is then the image's first).
  static int64_t SignedOffset(uint32_t offset) { return static_cast<int32_t>(offset); }
  static uint32_t DramStart(uint32_t offset) { return static_cast<uint32_t>(std::max<int64_t>(SignedOffset(offset), 0)); }
  static uint64_t MovedExtent(uint32_t extent, uint32_t offset) {
    const int64_t moved = int64_t{extent} - std::abs(SignedOffset(offset));
    return moved > 0 ? static_cast<uint64_t>(moved) : 0;
  }

  static int CheckRegion(const DmaSetup& setup, Region* region) {
    const DmaFormat& format = setup.format;
    if (format.tiled || format.packing != 0 || format.raw_packing) return EOPNOTSUPP;
    if (format.bits_per_component != 8 && format.bits_per_component != 16) return EOPNOTSUPP;
    if (setup.lbp.slice_id_width != 0) return EOPNOTSUPP;  // line buffers spanning pools
    if (format.planes == 0 || format.components == 0) return EINVAL;
    const uint64_t width = MovedExtent(format.width, format.offset_x);
    const uint64_t height = MovedExtent(format.height, format.offset_y);
    if (width == 0 || height == 0) return EINVAL;
    region->width = static_cast<uint32_t>(width);
    region->height = static_cast<uint32_t>(height);
    region->components = uint32_t{format.planes} * format.components;
    region->bytes_per_component = format.bits_per_component / 8;
    const uint64_t last = uint64_t{format.planes - 1u} * format.plane_stride +
                          (uint64_t{DramStart(format.offset_y)} + height - 1) * format.row_stride +
                          ((DramStart(format.offset_x) + width) * format.components) * region->bytes_per_component;
    if (last > setup.dram.length) return EINVAL;
    region->dram_bytes = last;
    return 0;
  }

  static uint64_t DramOffset(const DmaFormat& format, uint32_t plane, uint32_t component, uint32_t x,
                             uint32_t y) {
    return uint64_t{plane} * format.plane_stride + (uint64_t{DramStart(format.offset_y)} + y) * format.row_stride +
           ((uint64_t{DramStart(format.offset_x)} + x) * format.components + component) *
               (format.bits_per_component / 8);
  }

  // Where the first pixel of a transfer lies in its line buffer's layout. A line buffer set up by a
  // record is addressed in its image coordinates, by DMA as by the processors: the transfer's
  // line-buffer offset is a coordinate, at layout column offset + image offset x (row likewise). A
  // line buffer laid out from a transfer starts at its pixel (0, 0).
  static std::pair<int64_t, int64_t> LayoutOrigin(const LineBufferLayout& line_buffer, const LbpPart& lbp) {
    int64_t x = lbp.offset_x;
    int64_t y = lbp.offset_y;
    if (line_buffer.setup.configured) {
      x += line_buffer.setup.image_offset_x;
      y += line_buffer.setup.image_offset_y;
    }
    return {x, y};
  }

  // Whether a transfer into `line_buffer` keeps only the pixels of its image region: one set up by
  // a record drops the columns and rows outside it (layout columns 0 to its width - 1, the image
  // width for a sliding window; layout rows 0 to image_height - 1, no bottom edge when the height
  // is 0), as it drops the processors' writes outside it. An input DMA starts at the step of its
  // traversal: left of the region or above it when the first pixel a stage reads lies further in
  // (the line buffer then holds the image from that pixel on), and it may reach past its far edges.
  static bool ClipsToRegion(const LineBufferLayout& line_buffer, bool into_pool) {
    return into_pool && line_buffer.setup.configured;
  }
  static int64_t ImageColumns(const LineBufferLayout& line_buffer) {
    return line_buffer.sliding ? int64_t{line_buffer.setup.image_width} : int64_t{line_buffer.width};
  }
  static int64_t ImageRows(const LineBufferLayout& line_buffer) {
    return line_buffer.setup.image_height == 0 ? INT64_MAX : int64_t{line_buffer.setup.image_height};
  }

  // The layout of the line buffer of a transfer; lays it out from the transfer when `create` and it
  // has none. A transfer into a line buffer set up by a record must reach some of its image region
  // (it drops the rest); any other transfer must lie inside the line buffer's columns and start at
  // or below its first row.
  int LineBuffer(const LbpPart& lbp, const Region& region, bool into_pool, bool create, LineBufferLayout** result) {
    LineBufferLayout& line_buffer = line_buffers[lbp.pool][lbp.line_buffer];
    if (!line_buffer.set) {
      if (!create) return EINVAL;
      const uint64_t right = uint64_t(lbp.offset_x) + region.width;
      const uint64_t slot = layout.lbp_bytes / layout.line_buffers_per_pool;
      const uint64_t rows = uint64_t(lbp.offset_y) + region.height;
      if (right * region.components * kLbpEntryBytes * rows > slot) return ENOSPC;
      line_buffer.set = true;
      line_buffer.base = static_cast<uint32_t>(slot * lbp.line_buffer);
      line_buffer.width = static_cast<uint32_t>(right);
      line_buffer.components = region.components;
      line_buffer.rows = static_cast<uint32_t>(rows);
    }
    const int64_t columns = ImageColumns(line_buffer);
    const auto [left, top] = LayoutOrigin(line_buffer, lbp);
    const int64_t right = left + int64_t{region.width};
    const int64_t bottom = top + int64_t{region.height};
    const bool inside = ClipsToRegion(line_buffer, into_pool)
                            ? left < columns && right > 0 && top < ImageRows(line_buffer) && bottom > 0
                            : left >= 0 && right <= columns && top >= 0;
    if (!inside || region.components > line_buffer.components) return EINVAL;
    *result = &line_buffer;
    return 0;
  }

  // Starts a transfer between DRAM and a line buffer: DMA in reads its DRAM bytes, DMA out the
  // destination's current bytes (the transferred components go in place); then its rows move as
  // the line buffer's flow control lets them (all at once when the line buffer is not paced).
  int StartStream(uint32_t channel_id) {
    DmaChannel& channel = channels[channel_id];
    const DmaSetup& setup = channel.setup;
    const bool into_pool = setup.type == kDramToLbp;
    Region region;
    if (int error = CheckRegion(setup, &region)) return error;
    // A shared buffer's transfer moves the bytes its pixels lie in: the set-up's length may reach
    // past the buffer's end (it counts from the buffer's start when the start was moved to the
    // transfer's first pixel).
    DramPart touched = setup.dram;
    if (touched.kind == 2) touched.length = region.dram_bytes;
    std::vector<uint8_t> dram;
    if (int error = ReadDram(touched, &dram)) return error;
    LineBufferLayout* line_buffer = nullptr;
    if (int error = LineBuffer(setup.lbp, region, into_pool, into_pool, &line_buffer)) return error;
    channel.dram = std::move(dram);
    channel.dram_moved.assign(into_pool ? 0 : channel.dram.size(), 0);
    channel.rows_done = 0;
    channel.streaming = true;
    if (!into_pool && line_buffer->Paced()) {
      int64_t& freed = line_buffer->freed[DmaReader(channel_id)];
      freed = std::max<int64_t>(freed, LayoutOrigin(*line_buffer, setup.lbp).second);
    }
    Advance(channel_id);
    return 0;
  }

  // The key of a DMA transfer out among a line buffer's readers (processors use read pointers 0 to 15).
  static int64_t DmaReader(uint32_t channel_id) { return -1 - static_cast<int64_t>(channel_id); }

  // Advances a streaming transfer. What it moves may let the other transfers of its line buffer
  // move: a DMA in that wrote rows feeds a DMA out of them, a DMA out that freed rows makes room for
  // a DMA in (a line buffer between two transfers has no processor whose pointer updates would).
  void Advance(uint32_t channel_id) {
    const uint64_t moves = pixel_moves;
    const DmaChannel& channel = channels[channel_id];
    const uint32_t pool = channel.setup.lbp.pool;
    const uint32_t line_buffer = channel.setup.lbp.line_buffer;
    AdvanceTransfer(channel_id);
    if (pixel_moves != moves) AdvanceStreams(pool, line_buffer);
  }

  // Moves the rows of a streaming transfer that its line buffer's flow control lets move: DMA in up
  // to the rows the buffer holds past those every reader has freed, DMA out up to the committed
  // rows. After its last row the transfer completes.
  void AdvanceTransfer(uint32_t channel_id) {
    DmaChannel& channel = channels[channel_id];
    const DmaSetup& setup = channel.setup;
    const bool into_pool = setup.type == kDramToLbp;
    Region region;
    CheckRegion(setup, &region);  // checked at the start
    // A set-up since the start may have laid the line buffer out anew: the transfer must still fit
    // it, or it ends with the error.
    LineBufferLayout* layout = nullptr;
    if (int error = LineBuffer(setup.lbp, region, into_pool, false, &layout)) {
      channel.streaming = false;
      channel.dram.clear();
      Complete(channel, error);
      return;
    }
    LineBufferLayout& line_buffer = *layout;
    if (line_buffer.Paced() && EndedThisFrame(line_buffer, channel_id, into_pool)) return;
    if (line_buffer.Paced() && line_buffer.sliding) {
      AdvanceThroughWindow(channel_id, line_buffer, region);
      return;
    }
    uint32_t end = region.height;
    const int64_t top = LayoutOrigin(line_buffer, setup.lbp).second;  // the layout row of its first row
    if (line_buffer.Paced()) {
      const int64_t limit = into_pool ? line_buffer.WritableEnd() : line_buffer.rows_written;
      end = static_cast<uint32_t>(std::max<int64_t>(channel.rows_done, std::min<int64_t>(limit - top, region.height)));
    }
    if (end > channel.rows_done) {
      MoveRows(channel, line_buffer, region, into_pool, channel.rows_done, end);
      channel.rows_done = end;
      if (line_buffer.Paced()) {
        // A transfer's last row ends its side's frame.
        const bool last = end == region.height;
        if (into_pool) {
          line_buffer.rows_written =
              last ? LineBufferLayout::kFrameEnd : std::max<int64_t>(line_buffer.rows_written, top + end);
        } else {
          line_buffer.freed[DmaReader(channel_id)] = last ? LineBufferLayout::kFrameEnd : top + end;
        }
        line_buffer.EndFrameIfDone();
      }
    }
    if (channel.rows_done < region.height) return;
    FinishStream(channel);
  }

  // Whether the transfer's side of a paced line buffer (its writer for DMA in, this channel as a
  // reader for DMA out) has ended the frame that the others have not: the transfer belongs to the
  // next frame and moves nothing until the flow starts it.
  static bool EndedThisFrame(const LineBufferLayout& line_buffer, uint32_t channel_id, bool into_pool) {
    return line_buffer.EndedFrame(into_pool, DmaReader(channel_id));
  }

  // Writes the runs of a DMA out's bytes that its pixels were moved into to the shared buffer.
  static int WriteMovedBytes(const DramPart& dram, const DmaChannel& channel) {
    const std::vector<uint8_t>& moved = channel.dram_moved;
    for (size_t i = 0; i < moved.size();) {
      if (moved[i] == 0) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < moved.size() && moved[end] != 0) ++end;
      if (int error = WriteDescriptor(dram.fd, dram.fd_offset + i, channel.dram.data() + i, end - i)) return error;
      i = end;
    }
    return 0;
  }

  // A streaming transfer whose last pixels moved: DMA out hands its DRAM bytes over; it completes,
  // and a queued set-up of the channel starts.
  void FinishStream(DmaChannel& channel) {
    const DmaSetup& setup = channel.setup;
    channel.streaming = false;
    int error = 0;
    if (setup.type != kDramToLbp) {
      if (setup.dram.kind == 2) {
        error = WriteMovedBytes(setup.dram, channel);
      } else {
        channel.read_back = std::move(channel.dram);
        channel.read_back_ready = true;
      }
    }
    channel.dram.clear();
    channel.dram_moved.clear();
    Complete(channel, error);
    // A queued set-up that cannot start ends at once with its error, and the next one starts.
    const uint32_t channel_id = static_cast<uint32_t>(&channel - channels.data());
    while (!channel.queued.empty()) {
      channel.setup = channel.queued.front();
      channel.queued.pop_front();
      const int start_error = Run(channel_id);
      if (start_error == 0) return;
      Complete(channel, start_error);
    }
  }

  // The same through a paced sliding window: the transfer moves blocks of its line buffer's strips
  // (the rows of one strip, at most half the window's columns wide) in order along the strips, DMA
  // in up to the window's columns past what every reader has freed, DMA out up to what was
  // committed; `rows_done` counts the blocks' flow (strip of the transfer x transfer width +
  // column).
  void AdvanceThroughWindow(uint32_t channel_id, LineBufferLayout& line_buffer, const Region& region) {
    DmaChannel& channel = channels[channel_id];
    const bool into_pool = channel.setup.type == kDramToLbp;
    const int64_t width = region.width;
    // The layout row and column of the transfer's first pixel.
    const auto [left, top] = LayoutOrigin(line_buffer, channel.setup.lbp);
    const int64_t strip_rows = line_buffer.StripRows();
    const int64_t first_strip = line_buffer.Strip(top);
    const int64_t strips = line_buffer.Strip(top + int64_t{region.height} - 1) - first_strip + 1;
    const int64_t total = strips * width;
    const int64_t block = std::max<int64_t>(1, line_buffer.width / 2);
    int64_t done = channel.rows_done;
    while (done < total) {
      const int64_t strip = first_strip + done / width;
      const int64_t x = done % width;
      const int64_t next = done + std::min(block, width - x);
      // The flow position past the block.
      const int64_t strip_top = line_buffer.StripOrigin() + strip * strip_rows;  // in layout rows
      const int64_t end = line_buffer.Position(left + x + next - done, strip_top);
      const uint32_t y0 = static_cast<uint32_t>(std::max<int64_t>(0, strip_top - top));
      const uint32_t y1 = static_cast<uint32_t>(std::min<int64_t>(strip_top - top + strip_rows, region.height));
      if (into_pool ? !line_buffer.MayWrite(std::max<int64_t>(top + y0, 0), top + y1 - 1, left + x + next - done)
                    : end > std::min(line_buffer.rows_written, LineBufferLayout::kFrameEnd)) {
        break;
      }
      MovePixels(channel, line_buffer, region, into_pool, static_cast<uint32_t>(x), static_cast<uint32_t>(x + next - done),
                 y0, y1);
      done = next;
      const int64_t moved = done == total ? LineBufferLayout::kFrameEnd : end;
      if (into_pool) {
        line_buffer.rows_written = std::max(line_buffer.rows_written, moved);
      } else {
        line_buffer.freed[DmaReader(channel_id)] = moved;
      }
    }
    channel.rows_done = static_cast<uint32_t>(done);
    line_buffer.EndFrameIfDone();
    if (done == total) FinishStream(channel);
  }

  // Advances the streaming transfers of a line buffer whose pointers moved.
  void AdvanceStreams(uint32_t pool, uint32_t line_buffer) {
    for (uint32_t id = 0; id < channels.size(); ++id) {
      const DmaChannel& channel = channels[id];
      if (channel.streaming && channel.setup.lbp.pool == pool && channel.setup.lbp.line_buffer == line_buffer) {
        Advance(id);
      }
    }
  }

  // Moves rows [first, end) of a transfer between the channel's DRAM bytes and its line buffer.
  void MoveRows(DmaChannel& channel, const LineBufferLayout& line_buffer, const Region& region, bool into_pool,
                uint32_t first, uint32_t end) {
    MovePixels(channel, line_buffer, region, into_pool, 0, region.width, first, end);
  }

  // Moves columns [left, right) of rows [first, end) of a transfer, a run of pixels that lie one
  // after the other in the line buffer at a time.
  void MovePixels(DmaChannel& channel, const LineBufferLayout& line_buffer, const Region& region, bool into_pool,
                  uint32_t left, uint32_t right, uint32_t first, uint32_t end) {
    ++pixel_moves;
    const DmaSetup& setup = channel.setup;
    uint8_t* pool = lbp_memory[setup.lbp.pool].data();
    const DmaFormat& format = setup.format;
    const uint32_t bytes = region.bytes_per_component;
    const uint64_t dram_step = uint64_t{format.components} * bytes;
    const uint64_t pool_step = uint64_t{line_buffer.components} * kLbpEntryBytes;
    // Entries and DRAM components of 16 bits, both packed: a run is one block of bytes.
    const bool packed = bytes == kLbpEntryBytes && dram_step == kLbpEntryBytes && pool_step == kLbpEntryBytes;
    const auto [origin_x, origin_y] = LayoutOrigin(line_buffer, setup.lbp);
    const bool clip = ClipsToRegion(line_buffer, into_pool);
    const int64_t columns = ImageColumns(line_buffer);
    const int64_t image_rows = ImageRows(line_buffer);
    for (uint32_t plane = 0; plane < format.planes; ++plane) {
      for (uint32_t component = 0; component < format.components; ++component) {
        const uint32_t entry = plane * format.components + component;
        for (uint32_t y = first; y < end; ++y) {
          // The row's pixels in the pool, column after column round its part's width; rows and
          // columns the line buffer drops are skipped.
          const int64_t row = origin_y + int64_t{y};
          if (clip && (row < 0 || row >= image_rows)) continue;
          const LineBufferLayout::RowSpan span = line_buffer.Row(row);
          for (uint32_t x = left; x < right;) {
            const int64_t column = origin_x + x;
            if (column < 0 || column >= columns) {
              ++x;
              continue;
            }
            const int64_t pixel = span.Pixel(column);
            // The pixels up to where the part's columns wrap, and within the image's columns (a
            // sliding window's part may be wider), lie one after the other.
            const uint32_t run = static_cast<uint32_t>(std::min<int64_t>({right - x, span.ring - pixel, columns - column}));
            uint8_t* lb = pool + span.Offset(pixel, entry);
            const uint64_t dram_offset = DramOffset(format, plane, component, x, y);
            uint8_t* dram = &channel.dram[dram_offset];
            if (!into_pool) {
              for (uint32_t i = 0; i < run; ++i) {
                std::fill_n(channel.dram_moved.begin() + static_cast<std::ptrdiff_t>(dram_offset + i * dram_step),
                            bytes, uint8_t{1});
              }
            }
            if (packed) {
              if (into_pool) {
                memcpy(lb, dram, uint64_t{run} * kLbpEntryBytes);
              } else {
                memcpy(dram, lb, uint64_t{run} * kLbpEntryBytes);
              }
            } else {
              for (uint32_t i = 0; i < run; ++i, lb += pool_step, dram += dram_step) {
                if (into_pool) {
                  Put<uint16_t>(lb, 0, bytes == 1 ? dram[0] : Get<uint16_t>(dram, 0));
                } else if (bytes == 1) {
                  dram[0] = static_cast<uint8_t>(Get<uint16_t>(lb, 0));
                } else {
                  Put<uint16_t>(dram, 0, Get<uint16_t>(lb, 0));
                }
              }
            }
            x += run;
          }
        }
      }
    }
  }

  // A transfer done: counted, and its interrupt raised when the set-up asked to be notified.
  void Complete(DmaChannel& channel, int32_t error) {
    ++channel.completed;
    if (!channel.setup.notify) {
      if (channel.unreported_error == 0) channel.unreported_error = error;
      return;
    }
    if (error == 0) error = channel.unreported_error;
    channel.unreported_error = 0;
    if (channel.interrupt_id >= 0) {
      Event event;
      event.interrupt_id = channel.interrupt_id;
      event.error = error;
      event.dma_channel = static_cast<int32_t>(&channel - channels.data());
      event.generation = channel.generation;
      if (dma_latency_ns > 0) {
        Schedule(clock->NowNs() + dma_latency_ns, event);
      } else {
        Raise(event.interrupt_id, error, 0);
      }
    }
  }

  int DramToStp(const DmaSetup& setup) {
    std::vector<uint8_t>* memory = StpMemory(setup.stp.stp, setup.stp.kind, setup.stp.sub_kind);
    const bool vector = setup.stp.kind == static_cast<uint32_t>(StpMemoryKind::kVector) && setup.stp.sub_kind == 0;
    if (vector) return DramToStpVector(setup, memory);
    if (uint64_t{setup.stp.address} + setup.dram.length > memory->size()) return EINVAL;
    const bool instruction = setup.stp.kind == static_cast<uint32_t>(StpMemoryKind::kInstruction);
    // An instruction image holds each 16-byte entry byte-reversed.
    if (instruction && setup.dram.length % layout.stp_instruction_entry_bytes != 0) return EINVAL;
    std::vector<uint8_t> dram;
    if (int error = ReadDram(setup.dram, &dram)) return error;
    if (instruction) {
      const size_t entry = layout.stp_instruction_entry_bytes;
      for (size_t i = 0; i < dram.size(); ++i) {
        (*memory)[setup.stp.address + i] = dram[i - i % entry + (entry - 1 - i % entry)];
      }
      ProgramWritten(setup.stp.stp, uint64_t{setup.stp.address} + setup.dram.length, false);
    } else {
      std::copy(dram.begin(), dram.end(), memory->begin() + setup.stp.address);
    }
    return 0;
  }

  // A vector memory image: planes of the array's lanes (16 bits each), each plane in 4 x 4 tiles
  // of 32 bytes in row order, four lanes of one row per 8 bytes. The SRAM address counts 8-byte
  // units of the image and must start a plane.
  int DramToStpVector(const DmaSetup& setup, std::vector<uint8_t>* memory) {
    const uint64_t width = layout.stp_array_width;
    const uint64_t height = layout.stp_array_height;
    const uint64_t plane_bytes = width * height * kLaneBytes;
    if (width % 4 != 0 || height % 4 != 0) return EINVAL;
    const uint64_t start = uint64_t{setup.stp.address} * 8;
    if (start % plane_bytes != 0 || setup.dram.length % plane_bytes != 0) return EINVAL;
    const uint64_t first_plane = start / plane_bytes;
    const uint64_t planes = setup.dram.length / plane_bytes;
    if (first_plane + planes > layout.stp_vector_memory_entries) return EINVAL;
    std::vector<uint8_t> dram;
    if (int error = ReadDram(setup.dram, &dram)) return error;
    for (uint64_t p = 0; p < planes; ++p) {
      for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) {
          const uint64_t source = p * plane_bytes + (y / 4) * width * 8 + (y % 4) * 8 + (x / 4) * 32 + (x % 4) * 2;
          const uint64_t target = StpLaneOffset(layout, static_cast<uint32_t>(first_plane + p),
                                                static_cast<uint32_t>(x), static_cast<uint32_t>(y));
          (*memory)[target] = dram[source];
          (*memory)[target + 1] = dram[source + 1];
        }
      }
    }
    return 0;
  }

  int Run(uint32_t channel_id) {
    DmaChannel& channel = channels[channel_id];
    const DmaSetup& setup = channel.setup;
    switch (setup.type) {
      case kDramToLbp:
      case kLbpToDram:
        return StartStream(channel_id);
      case kDramToStp:
        if (int error = DramToStp(setup)) return error;
        Complete(channel, 0);
        return 0;
      default:
        // MIPI transfers wait for stream data, which the simulation never produces.
        channel.armed = true;
        return 0;
    }
  }

  int Bind(int client, const uint8_t* record) {
    const auto bind = Get<ipu_driver::InterruptBind>(record, 0);
    const int32_t channel_id = bind.id;
    const int32_t interrupt_id = bind.interrupt_id;
    if (channel_id < 0 || static_cast<size_t>(channel_id) >= channels.size()) return EINVAL;
    if (interrupt_id < 0 || static_cast<size_t>(interrupt_id) >= pending.size()) return EINVAL;
    if (int error = ChannelAccess(client, channel_id)) return error;
    if (!Holds(client, IpuResource::kInterrupt, interrupt_id)) return EPERM;
    channels[channel_id].interrupt_id = interrupt_id;
    return 0;
  }

  int Unbind(int client, uint64_t channel_id) {
    if (int error = ChannelAccess(client, channel_id)) return error;
    if (channels[channel_id].interrupt_id < 0) return ENOENT;
    channels[channel_id].interrupt_id = -1;
    return 0;
  }

  int ReadBackStatus(int client, uint64_t channel_id, int* result) {
    if (int error = ChannelAccess(client, channel_id)) return error;
    *result = channels[channel_id].read_back_ready ? 1 : 0;
    return 0;
  }

  int ReadBack(int client, const uint8_t* record) {
    const auto read_back = Get<ipu_driver::DmaReadBack>(record, 0);
    const uint32_t channel_id = read_back.channel_id;
    const uint64_t address = read_back.address;
    const uint64_t length = read_back.length;
    if (int error = ChannelAccess(client, channel_id)) return error;
    DmaChannel& channel = channels[channel_id];
    if (!channel.read_back_ready) return ENODATA;
    if (length > channel.read_back.size()) return EINVAL;
    if (int error = CopyToCaller(address, channel.read_back.data(), length)) return error;
    channel.read_back_ready = false;
    channel.read_back.clear();
    return 0;
  }

  // --- Stencil processors.

  int StpAccess(int client, int64_t stp) const {
    if (stp < 0 || Slot(IpuResource::kStp, static_cast<uint64_t>(stp)) < 0) return EINVAL;
    if (!Holds(client, IpuResource::kStp, static_cast<uint64_t>(stp))) return EPERM;
    return 0;
  }

  bool ValidStp(int64_t stp) const {
    return stp >= 1 && stp <= static_cast<int64_t>(processors.size());
  }

  Processor& ProcessorOf(uint32_t stp) { return processors[stp - 1]; }

  // The entry after the last instruction entry of [0, end_byte).
  uint32_t InstructionEnd(uint64_t end_byte) const {
    const uint64_t entry = layout.stp_instruction_entry_bytes;
    return static_cast<uint32_t>((end_byte + entry - 1) / entry);
  }

  // A load into the instruction memory of `stp` that ends at `end_byte`: the program now ends
  // there (`replace`) or at least there, and must be decoded again before it executes.
  void ProgramWritten(uint32_t stp, uint64_t end_byte, bool replace) {
    Processor& p = ProcessorOf(stp);
    p.program_end = replace ? InstructionEnd(end_byte) : std::max(p.program_end, InstructionEnd(end_byte));
    p.program_stale = true;
  }

  // Credits the PC samples of a running processor with its histogram enabled up to now.
  void Accrue(uint32_t stp) { AccrueUntil(stp, clock->NowNs()); }

  // The same up to `now` (a time within a turn of an executing processor).
  void AccrueUntil(uint32_t stp, int64_t now) {
    Processor& p = ProcessorOf(stp);
    const int64_t period = layout.pc_sample_period_ns;
    if (!p.enabled || !p.histogram_enabled || period <= 0) {
      p.sampled_until_ns = now;
      return;
    }
    const int64_t samples = (now - p.sampled_until_ns) / period;
    if (samples <= 0) return;
    if (p.pc < p.histogram.size()) p.histogram[p.pc] += static_cast<uint32_t>(samples);
    p.samples += static_cast<uint64_t>(samples);
    p.sampled_until_ns += samples * period;
  }

  // Lets the run in progress go on for the time it has left.
  void RunProcessor(uint32_t stp) {
    Processor& p = ProcessorOf(stp);
    p.enabled = true;
    p.run_since_ns = clock->NowNs();
    p.sampled_until_ns = p.run_since_ns;
    ++p.generation;
    if (p.run_left_ns <= 0) {
      Halt(stp);
      return;
    }
    const int64_t at = Deadline(p.run_since_ns, static_cast<uint64_t>(p.run_left_ns));
    if (at == DeviceClock::kInfinite) return;
    Event event;
    event.kind = Event::kProcessorHalt;
    event.stp = stp;
    event.generation = p.generation;
    Schedule(at, event);
  }

  // The program has run out: the processor stops at the end of its program and says so.
  void Halt(uint32_t stp) {
    Accrue(stp);
    Processor& p = ProcessorOf(stp);
    p.enabled = false;
    p.stalled = false;
    p.running = false;
    p.run_left_ns = 0;
    p.pc = p.executing && p.program != nullptr ? p.program->pc() : p.program_end;
    ++p.generation;
    if (p.interrupt_id >= 0) Raise(p.interrupt_id, 0, 0);
    cv.notify_all();
  }

  StpMemoryImage MemoryImage(uint32_t stp) {
    StpMemories& memories = stp_memory[stp - 1];
    return {&memories.constant, &memories.scalar, &memories.vector, &memories.registers, &pool_view};
  }

  // Whether a start of `stp` executes its program rather than the timed run.
  bool Executes(uint32_t stp) {
    return engine != nullptr && !timed_runs_only && ProcessorOf(stp).program_end > 0;
  }

  // The executed program stopped early: it stays stopped with the message, and its bound interrupt
  // fires with an error.
  void StopWithFault(uint32_t stp, const std::string& message) {
    Accrue(stp);
    Processor& p = ProcessorOf(stp);
    p.fault = message;
    p.enabled = false;
    p.stalled = false;
    p.running = false;
    ++p.generation;
    if (p.interrupt_id >= 0) Raise(p.interrupt_id, EFAULT, 0);
    cv.notify_all();
  }

  void ScheduleTurn(uint32_t stp, int64_t at_ns) {
    Event event;
    event.kind = Event::kProcessorTurn;
    event.stp = stp;
    event.generation = ProcessorOf(stp).generation;
    Schedule(at_ns, event);
  }

  // Starts (or resumes) executing the program of `stp`, decoding it first when it is stale.
  void StartExecution(uint32_t stp, bool resume) {
    Processor& p = ProcessorOf(stp);
    p.executing = true;
    p.debug_stalled = false;
    p.parked = false;
    if (!resume) p.steps = 0;
    if (!resume && p.program_stale) {
      if (p.program != nullptr) p.earlier_lane_operations += p.program->lane_operations();
      p.program.reset();
      const std::vector<uint8_t>& memory = stp_memory[stp - 1].instruction;
      const uint64_t end = std::min<uint64_t>(uint64_t{p.program_end} * layout.stp_instruction_entry_bytes,
                                              memory.size());
      const std::vector<uint8_t> words(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(end));
      p.decode_error.clear();
      ++p.decodes;
      p.program = engine->Decode(stp, words, layout, &p.decode_error);
      if (p.program == nullptr && p.decode_error.empty()) p.decode_error = "The program does not decode";
      p.program_stale = false;
    }
    if (p.program == nullptr) {
      StopWithFault(stp, p.decode_error);
      return;
    }
    p.program->Start(MemoryImage(stp), resume);
    const int64_t now = clock->NowNs();
    p.enabled = true;
    p.run_since_ns = now;
    p.sampled_until_ns = now;
    ++p.generation;
    ScheduleTurn(stp, now);
  }

  // One turn of an executing processor: up to steps_per_turn steps, each taking step_ns from the
  // turn's time on; the PC histogram samples the program counter of the step under way.
  void Turn(uint32_t stp) {
    Processor& p = ProcessorOf(stp);
    if (!p.enabled || !p.executing || p.program == nullptr || p.parked) return;
    int64_t t = clock->NowNs();
    bool stalled = false;
    const int owner = owners[ResourceIndex(IpuResource::kStp)][stp - 1];
    const uint64_t changes_at_start = FlowChanges(owner);
    bool every_step_stalled = true;
    p.blocked_at = Processor::kNotBlocked;
    turn_stp = stp;
    struct TurnEnd {
      uint32_t* stp;
      ~TurnEnd() { *stp = 0; }
    } turn_end{&turn_stp};
    for (int64_t i = 0; i < steps_per_turn; ++i) {
      AccrueUntil(stp, t);
      const StencilProgram::StepResult result = p.program->Step();
      ++p.steps;
      t += step_ns;
      p.pc = p.program->pc();
      bool interrupted = false;
      for (int64_t value : p.program->TakeInterrupts()) {
        if (p.interrupt_id >= 0) Raise(p.interrupt_id, 0, static_cast<uint16_t>(value));
        interrupted = true;
      }
      switch (result) {
        case StencilProgram::StepResult::kHalted:
          p.program->CopyOut(MemoryImage(stp));
          Halt(stp);
          return;
        case StencilProgram::StepResult::kFaulted:
          p.program->CopyOut(MemoryImage(stp));
          StopWithFault(stp, p.program->fault());
          return;
        case StencilProgram::StepResult::kStalled:
          stalled = true;
          break;
        case StencilProgram::StepResult::kRunning:
          stalled = false;
          every_step_stalled = false;
          break;
      }
      if (interrupted) {
        // The program waits at its interrupt until the host resumes it; meanwhile the host reads its
        // registers and memories (a debug message's values) as the program left them.
        p.program->CopyOut(MemoryImage(stp));
        p.stalled = true;
        p.debug_stalled = true;
        cv.notify_all();
        return;
      }
    }
    p.stalled = stalled;
    if (every_step_stalled && FlowChanges(owner) == changes_at_start) p.blocked_at = changes_at_start;
    if (IdleProcessor(p) || p.blocked_at != Processor::kNotBlocked) cv.notify_all();
    ScheduleTurn(stp, t);
  }

  void ResetProcessor(uint32_t stp) {
    Accrue(stp);
    Processor& p = ProcessorOf(stp);
    p.enabled = false;
    p.stalled = false;
    p.running = false;
    p.run_left_ns = 0;
    p.pc = 0;
    p.executing = false;
    p.frame_ended = false;
    p.debug_stalled = false;
    p.parked = false;
    ++p.generation;
    cv.notify_all();
  }

  int StartProcessor(int client, uint64_t stp) {
    if (int error = StpAccess(client, static_cast<int64_t>(stp))) return error;
    Processor& p = ProcessorOf(static_cast<uint32_t>(stp));
    if (p.enabled) return EBUSY;
    Accrue(static_cast<uint32_t>(stp));
    p.stalled = false;
    p.running = true;
    p.pc = 0;
    p.frame_ended = false;
    p.fault.clear();
    if (Executes(static_cast<uint32_t>(stp))) {
      StartExecution(static_cast<uint32_t>(stp), false);
      return 0;
    }
    p.executing = false;
    p.run_left_ns = processor_run_time_ns;
    RunProcessor(static_cast<uint32_t>(stp));
    return 0;
  }

  int StopProcessor(int client, uint64_t stp) {
    if (int error = StpAccess(client, static_cast<int64_t>(stp))) return error;
    Processor& p = ProcessorOf(static_cast<uint32_t>(stp));
    if (!p.enabled) return 0;
    Accrue(static_cast<uint32_t>(stp));
    if (p.executing && p.program != nullptr) p.program->CopyOut(MemoryImage(static_cast<uint32_t>(stp)));
    if (p.run_left_ns != DeviceClock::kInfinite) {
      p.run_left_ns = std::max<int64_t>(0, p.run_left_ns - (clock->NowNs() - p.run_since_ns));
    }
    p.enabled = false;
    ++p.generation;
    cv.notify_all();
    return 0;
  }

  int ResumeProcessor(int client, uint64_t stp) {
    if (int error = StpAccess(client, static_cast<int64_t>(stp))) return error;
    Processor& p = ProcessorOf(static_cast<uint32_t>(stp));
    // A stalled processor that runs goes on: one waiting at an interrupt runs again, one held by a
    // line buffer's new set-up waits for its rows under that set-up, one waiting for a transfer
    // still waits for its rows.
    if (p.enabled) {
      if (!p.stalled) return EBUSY;
      if (p.debug_stalled || p.parked) {
        Accrue(static_cast<uint32_t>(stp));
        p.stalled = p.parked;  // a held program stalls again until its rows come
        p.debug_stalled = false;
        p.parked = false;
        ScheduleTurn(static_cast<uint32_t>(stp), clock->NowNs());
      }
      return 0;
    }
    if (!p.running) return EINVAL;
    Accrue(static_cast<uint32_t>(stp));
    if (p.executing) {
      StartExecution(static_cast<uint32_t>(stp), true);
      return 0;
    }
    RunProcessor(static_cast<uint32_t>(stp));
    return 0;
  }

  int ResetProcessorRequest(int client, uint64_t stp) {
    if (int error = StpAccess(client, static_cast<int64_t>(stp))) return error;
    ResetProcessor(static_cast<uint32_t>(stp));
    return 0;
  }

  void ResetAllProcessors(int client) {
    for (uint32_t stp = 1; stp <= processors.size(); ++stp) {
      if (Holds(client, IpuResource::kStp, stp)) ResetProcessor(stp);
    }
  }

  int ProgramState(uint8_t* bytes) {
    auto record = Get<ipu_driver::ProgramState>(bytes, 0);
    const uint32_t stp = record.stp_id;
    if (!ValidStp(stp)) return EINVAL;
    Processor& p = ProcessorOf(stp);
    record.pc = p.pc;
    record.enabled = p.enabled ? 1 : 0;
    record.stalled = p.stalled ? 1 : 0;
    Put(bytes, 0, record);
    return 0;
  }

  void AllStates(uint8_t* record) const {
    uint64_t enabled = 0;
    uint64_t stalled = 0;
    for (uint32_t stp = 1; stp <= processors.size() && stp < 64; ++stp) {
      if (processors[stp - 1].enabled) enabled |= uint64_t{1} << stp;
      if (processors[stp - 1].stalled) stalled |= uint64_t{1} << stp;
    }
    Put(record, 0, ipu_driver::AllStpStates{enabled, stalled});
  }

  int Idle(uint64_t stp, int* result) {
    if (!ValidStp(static_cast<int64_t>(stp))) return EINVAL;
    const int owner = owners[ResourceIndex(IpuResource::kStp)][stp - 1];
    *result = IdleProcessor(ProcessorOf(static_cast<uint32_t>(stp))) || (owner != 0 && ProcessorsIdle(owner)) ? 1 : 0;
    return 0;
  }

  int WaitAllIdle(int client, std::unique_lock<std::mutex>& lock) {
    ++blocked_requests;
    const uint64_t cancel_start = cancel_generation;
    const uint64_t interrupt_start = interrupt_generation;
    const int64_t deadline = Deadline(clock->NowNs(), static_cast<uint64_t>(IdleWaitTimeout()));
    int result = 0;
    for (;;) {
      if (ProcessorsIdle(client)) break;
      if (cancel_generation != cancel_start) {
        result = ECANCELED;
        break;
      }
      if (interrupt_generation != interrupt_start) {
        result = EINTR;
        break;
      }
      if (clock->NowNs() >= deadline) {
        result = ETIMEDOUT;
        break;
      }
      Block(lock, deadline);
    }
    --blocked_requests;
    return result;
  }

  int SetupProgram(int client, const uint8_t* record) {
    const auto load = Get<ipu_driver::StpProgram>(record, 0);
    const int32_t stp = load.stp_id;
    const uint64_t address = load.address;
    const uint64_t length = load.length;
    if (int error = StpAccess(client, stp)) return error;
    Processor& p = ProcessorOf(static_cast<uint32_t>(stp));
    if (p.enabled) return EBUSY;
    std::vector<uint8_t>& memory = stp_memory[stp - 1].instruction;
    if (length == 0 || length > memory.size()) return EINVAL;
    std::vector<uint8_t> program(length);
    if (int error = CopyFromCaller(program.data(), address, length)) return error;
    std::copy(program.begin(), program.end(), memory.begin());
    ProgramWritten(static_cast<uint32_t>(stp), length, true);
    return 0;
  }

  int BindProcessor(int client, const uint8_t* record) {
    const auto bind = Get<ipu_driver::InterruptBind>(record, 0);
    const int32_t stp = bind.id;
    const int32_t interrupt_id = bind.interrupt_id;
    if (!ValidStp(stp)) return EINVAL;
    if (interrupt_id < 0 || static_cast<size_t>(interrupt_id) >= pending.size()) return EINVAL;
    if (int error = StpAccess(client, stp)) return error;
    if (!Holds(client, IpuResource::kInterrupt, interrupt_id)) return EPERM;
    ProcessorOf(static_cast<uint32_t>(stp)).interrupt_id = interrupt_id;
    return 0;
  }

  int UnbindProcessor(int client, uint64_t stp) {
    if (int error = StpAccess(client, static_cast<int64_t>(stp))) return error;
    Processor& p = ProcessorOf(static_cast<uint32_t>(stp));
    if (p.interrupt_id < 0) return ENOENT;
    p.interrupt_id = -1;
    return 0;
  }

  // Every processor of a histogram mask (bit i for processor i) must exist and be the client's.
  int CheckProcessorMask(int client, uint64_t mask) const {
    if (mask & 1) return EINVAL;
    for (uint32_t stp = 1; stp < 64; ++stp) {
      if (((mask >> stp) & 1) == 0) continue;
      if (int error = StpAccess(client, stp)) return error;
    }
    return 0;
  }

  int ClearHistograms(int client, uint64_t mask) {
    if (int error = CheckProcessorMask(client, mask)) return error;
    for (uint32_t stp = 1; stp <= processors.size() && stp < 64; ++stp) {
      if (((mask >> stp) & 1) == 0) continue;
      Accrue(stp);
      Processor& p = ProcessorOf(stp);
      std::fill(p.histogram.begin(), p.histogram.end(), 0);
      p.samples = 0;
    }
    return 0;
  }

  int EnableHistograms(int client, uint64_t mask) {
    if (int error = CheckProcessorMask(client, mask)) return error;
    for (uint32_t stp = 1; stp <= processors.size() && stp < 64; ++stp) {
      if (!Holds(client, IpuResource::kStp, stp)) continue;
      Accrue(stp);
      ProcessorOf(stp).histogram_enabled = ((mask >> stp) & 1) != 0;
    }
    return 0;
  }

  int ReadHistogram(int client, const uint8_t* bytes, uint64_t address) {
    auto header = Get<ipu_driver::PcHistogramHeader>(bytes, 0);
    const int32_t stp = header.stp_id;
    if (int error = StpAccess(client, stp)) return error;
    Accrue(static_cast<uint32_t>(stp));
    const Processor& p = ProcessorOf(static_cast<uint32_t>(stp));
    std::vector<uint8_t> block(sizeof(header) + 4 * p.histogram.size(), 0);
    header.samples = p.samples;
    Put(block.data(), 0, header);
    if (!p.histogram.empty()) {
      memcpy(block.data() + sizeof(header), p.histogram.data(), 4 * p.histogram.size());
    }
    return CopyToCaller(address, block.data(), block.size());
  }

  // --- Line buffers.

  int SetupLineBuffer(int client, const uint8_t* bytes, bool newer) {
    const auto record = Get<ipu_driver::LineBufferSetupOlder>(bytes, 0);
    const uint32_t pool = record.lbp_id;
    const uint32_t line_buffer = record.lb_id;
    if (Slot(IpuResource::kLbp, pool) < 0 || line_buffer >= layout.line_buffers_per_pool) {
      return EINVAL;
    }
    if (!Holds(client, IpuResource::kLbp, pool)) return EPERM;
    SimulatedIpu::LineBufferSetup setup;
    setup.configured = true;
    setup.newer_record = newer;
    setup.image_offset_x = record.image_offset_x;
    setup.image_offset_y = record.image_offset_y;
    setup.fb_offset = record.fb_offset;
    setup.num_consumers = record.num_consumers;
    setup.num_reuse_rows = record.num_reuse_rows;
    setup.num_components = record.num_components;
    setup.image_offset_z = record.image_offset_z;
    setup.fb_rows = record.fb_rows;
    setup.image_width = record.image_width;
    setup.image_height = record.image_height;
    setup.sb_rows = record.sb_rows;
    setup.sb_cols = record.sb_cols;
    setup.fb_base_addr = record.fb_base_addr;
    setup.sb_base_addr = record.sb_base_addr;
    setup.padding_method = record.padding_method;
    setup.padding_value_or_period = record.padding_value_or_period;
    if (newer) {
      const auto newer_record = Get<ipu_driver::LineBufferSetupNewer>(bytes, 0);
      setup.chaining = newer_record.enable_chaining != 0;
      setup.physical_addressing = newer_record.physical_addressing != 0;
    }
    // A sliding part (sb_rows rows of sb_cols columns at the sliding base), alone (a sliding window)
    // or beside fb_rows full-width rows of image width + sb_cols columns at the frame base; else
    // fb_rows rows of the image's width at the frame base.
    const bool sliding = setup.sb_rows > 0 && setup.sb_cols > 0;
    if (setup.image_width == 0 || setup.num_components == 0 || (setup.fb_rows == 0 && !sliding)) return EINVAL;
    const uint32_t base = sliding ? setup.sb_base_addr : setup.fb_base_addr;
    const uint32_t columns = sliding ? setup.sb_cols : setup.image_width;
    const uint32_t rows = sliding ? setup.sb_rows : setup.fb_rows;
    const uint64_t entry_bytes = uint64_t{setup.num_components} * kLbpEntryBytes;
    const uint64_t end = uint64_t{base} + uint64_t{columns} * entry_bytes * rows;
    if (end > layout.lbp_bytes) return EINVAL;
    const uint32_t frame_rows = sliding ? setup.fb_rows : 0;
    if (frame_rows > 0) {
      // The full-width rows must fit the pool and lie clear of the sliding part.
      const uint64_t frame_end =
          uint64_t{setup.fb_base_addr} + (uint64_t{setup.image_width} + setup.sb_cols) * entry_bytes * frame_rows;
      if (frame_end > layout.lbp_bytes || (setup.fb_base_addr < end && base < frame_end)) return EINVAL;
    }
    LineBufferLayout& target = line_buffers[pool][line_buffer];
    target = LineBufferLayout();  // a new set-up starts its flow control afresh
    target.set = true;
    target.base = base;
    target.width = columns;
    target.components = setup.num_components;
    target.rows = rows;
    target.sliding = sliding;
    target.frame_rows = frame_rows;
    target.frame_base = setup.fb_base_addr;
    target.setup = setup;
    target.pacing = engine != nullptr && !timed_runs_only;
    HoldWaitingProcessors(client);
    return 0;
  }

  // A set-up starts its line buffer's flow afresh, for the next launch. A program of the client
  // that waits for its next launch (ended its frame, or started the next one on padding rows and
  // waits there) waited on the earlier set-up: under the new one the rows it waits for may be
  // padding or another job's, and going on it would write them into the next launch's line
  // buffers before the host resets it. It is held until the host resumes, stops or resets it.
  void HoldWaitingProcessors(int client) {
    const bool all_waiting = ProcessorsIdle(client);
    for (uint32_t stp = 1; stp <= processors.size(); ++stp) {
      if (!Holds(client, IpuResource::kStp, stp)) continue;
      Processor& p = processors[stp - 1];
      if (!p.enabled || !p.executing || !p.stalled || p.debug_stalled) continue;
      if (p.frame_ended || all_waiting) p.parked = true;
    }
  }

  // --- Memories.

  // The memory of a linear record and the checks of its fields.
  int LinearMemory(int client, const uint8_t* bytes, bool lbp, std::vector<uint8_t>** memory) {
    const auto record = Get<ipu_driver::LinearTransfer>(bytes, 0);
    const uint64_t length = record.length;
    const int32_t offset = record.offset;
    const int32_t node = record.node_id;
    const int32_t kind = record.sram_kind;
    const uint8_t instruction = record.instruction;
    if (lbp) {
      if (kind != 0 || instruction != 0) return EINVAL;
      if (node < 0 || Slot(IpuResource::kLbp, static_cast<uint64_t>(node)) < 0) return EINVAL;
      if (!Holds(client, IpuResource::kLbp, static_cast<uint64_t>(node))) return EPERM;
      *memory = &lbp_memory[node];
    } else {
      if (kind < 1 || kind > 3 || (instruction != 0) != (kind == 1)) return EINVAL;
      if (int error = StpAccess(client, node)) return error;
      *memory = StpMemory(static_cast<uint32_t>(node), static_cast<uint32_t>(kind), 0);
    }
    if (offset < 0 || uint64_t(offset) + length > (*memory)->size()) return EINVAL;
    return 0;
  }

  int LinearWrite(int client, const uint8_t* bytes_in, bool lbp) {
    std::vector<uint8_t>* memory = nullptr;
    if (int error = LinearMemory(client, bytes_in, lbp, &memory)) return error;
    const auto record = Get<ipu_driver::LinearTransfer>(bytes_in, 0);
    const uint64_t address = record.address;
    const uint64_t length = record.length;
    const uint64_t offset = static_cast<uint64_t>(record.offset);
    std::vector<uint8_t> bytes(length);
    if (int error = CopyFromCaller(bytes.data(), address, length)) return error;
    if (record.pad_to_align != 0 && length > 0) {
      // Pad the rest of every write unit the bytes touch with zeros.
      const uint64_t unit = std::max<uint32_t>(layout.sram_write_unit_bytes, 1);
      const uint64_t first = offset / unit * unit;
      const uint64_t last = std::min<uint64_t>((offset + length + unit - 1) / unit * unit,
                                               memory->size());
      std::fill(memory->begin() + first, memory->begin() + last, 0);
    }
    std::copy(bytes.begin(), bytes.end(), memory->begin() + offset);
    if (!lbp && record.sram_kind == ipu_driver::kSramInstruction) {
      ProgramWritten(static_cast<uint32_t>(record.node_id), offset + length, false);
    }
    return 0;
  }

  int LinearRead(int client, const uint8_t* bytes, bool lbp) {
    std::vector<uint8_t>* memory = nullptr;
    if (int error = LinearMemory(client, bytes, lbp, &memory)) return error;
    const auto record = Get<ipu_driver::LinearTransfer>(bytes, 0);
    const uint64_t offset = static_cast<uint64_t>(record.offset);
    return CopyToCaller(record.address, memory->data() + offset, record.length);
  }

  // The lane group of a vector record.
  int VectorLanes(int client, const uint8_t* bytes, uint8_t** lanes) {
    const auto record = Get<ipu_driver::VectorTransfer>(bytes, 0);
    const uint64_t length = record.length;
    const int32_t column = record.column;
    const int32_t row = record.row;
    const int32_t plane = record.plane;
    const int32_t stp = record.stp_id;
    const bool registers = record.registers != 0;
    if (int error = StpAccess(client, stp)) return error;
    StpMemories& memories = stp_memory[stp - 1];
    std::vector<uint8_t>& memory = registers ? memories.registers : memories.vector;
    const uint32_t planes =
        registers ? layout.stp_vector_registers : layout.stp_vector_memory_entries;
    if (column < 0 || uint32_t(column) >= GroupColumns() || row < 0 ||
        uint32_t(row) >= GroupRows() || plane < 0 || uint32_t(plane) >= planes) {
      return EINVAL;
    }
    if (length != uint64_t{GroupLanes()} * kLaneBytes) return EINVAL;
    *lanes = memory.data() + LaneGroupOffset(plane, row, column);
    return 0;
  }

  int VectorWrite(int client, const uint8_t* bytes) {
    uint8_t* lanes = nullptr;
    if (int error = VectorLanes(client, bytes, &lanes)) return error;
    const auto record = Get<ipu_driver::VectorTransfer>(bytes, 0);
    std::vector<uint8_t> values(record.length);
    if (int error = CopyFromCaller(values.data(), record.address, values.size())) {
      return error;
    }
    std::copy(values.begin(), values.end(), lanes);
    return 0;
  }

  int VectorRead(int client, const uint8_t* bytes) {
    uint8_t* lanes = nullptr;
    if (int error = VectorLanes(client, bytes, &lanes)) return error;
    const auto record = Get<ipu_driver::VectorTransfer>(bytes, 0);
    return CopyToCaller(record.address, lanes, record.length);
  }

  // A broadcast write fills every lane group of the array with the same table, one lane group's
  // worth of entries per plane: entry e goes to lane e mod L of each group (lanes in row order
  // inside the group, L lanes a group) in plane + e / L, and the lanes after the last entry of the
  // last plane are cleared. A lane group's lanes share one bank, so a divergent read of address e
  // by any lane of the group finds entry e (lane e mod L, element e div L), which is how a lookup
  // table is read. The halo's lane groups are left as they are, as by a vector memory image.
  int Broadcast(int client, const uint8_t* bytes) {
    const auto record = Get<ipu_driver::BroadcastWrite>(bytes, 0);
    const uint64_t size = record.size;
    const int32_t plane = record.plane;
    const int32_t stp = record.stp_id;
    if (int error = StpAccess(client, stp)) return error;
    const uint64_t lanes = GroupLanes();
    const uint64_t entries = size / kLaneBytes;
    const uint64_t planes = (entries + lanes - 1) / lanes;
    if (size == 0 || size % kLaneBytes != 0 || plane < 0 ||
        uint64_t(plane) + planes > layout.stp_vector_memory_entries ||
        layout.stp_array_width % layout.stp_lane_group_width != 0 ||
        layout.stp_array_height % layout.stp_lane_group_height != 0) {
      return EINVAL;
    }
    std::vector<uint8_t> values(size);
    if (int error = CopyFromCaller(values.data(), record.address, size)) return error;
    std::vector<uint8_t>& memory = stp_memory[stp - 1].vector;
    const uint32_t columns = layout.stp_array_width / layout.stp_lane_group_width;
    const uint32_t rows = layout.stp_array_height / layout.stp_lane_group_height;
    for (uint64_t k = 0; k < planes; ++k) {
      const uint64_t used = std::min(lanes, entries - k * lanes);
      const uint8_t* chunk = values.data() + k * lanes * kLaneBytes;
      for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
          uint8_t* group = memory.data() + LaneGroupOffset(static_cast<uint32_t>(plane + k), row, column);
          memcpy(group, chunk, used * kLaneBytes);
          memset(group + used * kLaneBytes, 0, (lanes - used) * kLaneBytes);
        }
      }
    }
    return 0;
  }

  // --- MIPI streams.

  static IpuResource StreamResource(bool output) {
    return output ? IpuResource::kMipiOutputStream : IpuResource::kMipiInputStream;
  }

  int StreamAccess(int client, bool output, int64_t stream) const {
    if (stream < 0 || Slot(StreamResource(output), static_cast<uint64_t>(stream)) < 0) {
      return EINVAL;
    }
    if (!Holds(client, StreamResource(output), static_cast<uint64_t>(stream))) return EPERM;
    return 0;
  }

  int ConfigureStream(int client, bool output, const uint8_t* bytes) {
    const auto record = Get<ipu_driver::MipiStreamConfig>(bytes, 0);
    const int32_t id = record.stream_id;
    if (int error = StreamAccess(client, output, id)) return error;
    SimulatedIpu::MipiStreamState& state = streams[output][id].state;
    if (state.enabled) return EBUSY;
    SimulatedIpu::MipiStreamState config;
    config.configured = true;
    config.virtual_channel = record.virtual_channel;
    config.data_type = record.data_type;
    config.processor_data_type = record.processor_data_type;
    config.image_width = record.image_width;
    config.image_height = record.image_height;
    config.segment_end = record.segment_end;
    config.segments_per_row = record.segments_per_row;
    config.stripe_height = record.stripe_height;
    if (!output) {
      config.segment_start = record.segment_start;
      config.segment_words_per_row = record.segment_words_per_row;
    }
    config.dma_channel_id = record.dma_channel_id;
    const auto valid_type = [](int32_t type) { return type >= 0 && type <= kMaxMipiDataType; };
    if (!valid_type(config.data_type) || !valid_type(config.processor_data_type) ||
        config.image_width <= 0 || config.image_height <= 0 || config.stripe_height <= 0) {
      return EINVAL;
    }
    config.enabled = record.enable != 0;
    config.continuous = config.enabled;
    config.interrupt_id = state.interrupt_id;
    state = config;
    return 0;
  }

  // The streams of a mask, or with `all` every configured stream of the client.
  int SelectStreams(int client, bool output, uint32_t mask, bool all, bool need_configuration,
                    std::vector<SimulatedIpu::MipiStreamState*>* selected) {
    std::vector<MipiStream>& list = streams[output];
    if (all) {
      if (mask != 0) return EINVAL;
      for (uint32_t id = 0; id < list.size(); ++id) {
        if (Holds(client, StreamResource(output), id) && list[id].state.configured) {
          selected->push_back(&list[id].state);
        }
      }
      return 0;
    }
    if (mask == 0) return EINVAL;
    for (uint32_t id = 0; id < 32; ++id) {
      if (((mask >> id) & 1) == 0) continue;
      if (int error = StreamAccess(client, output, id)) return error;
      if (need_configuration && !list[id].state.configured) return EINVAL;
      selected->push_back(&list[id].state);
    }
    return 0;
  }

  int EnableStreams(int client, bool output, const uint8_t* bytes) {
    const auto record = Get<ipu_driver::MipiStreamEnable>(bytes, 0);
    const uint32_t mask = record.mask;
    const int32_t count = record.count;
    const bool continuous = record.continuous != 0;
    if (continuous != (count == -1) || (count != -1 && count <= 0)) return EINVAL;
    std::vector<SimulatedIpu::MipiStreamState*> selected;
    if (int error = SelectStreams(client, output, mask, record.all_streams != 0, true, &selected)) {
      return error;
    }
    for (SimulatedIpu::MipiStreamState* state : selected) {
      state->enabled = true;
      state->continuous = continuous;
      state->frames = continuous ? 0 : count;
      state->flag = record.flag != 0;
    }
    return 0;
  }

  static void Disable(SimulatedIpu::MipiStreamState* state) {
    state->enabled = false;
    state->continuous = false;
    state->frames = 0;
    state->flag = false;
  }

  int DisableStreams(int client, bool output, const uint8_t* bytes) {
    const auto record = Get<ipu_driver::MipiStreamDisable>(bytes, 0);
    std::vector<SimulatedIpu::MipiStreamState*> selected;
    if (int error = SelectStreams(client, output, record.mask, record.all_streams != 0, false, &selected)) {
      return error;
    }
    for (SimulatedIpu::MipiStreamState* state : selected) Disable(state);
    return 0;
  }

  int ResetStream(int client, bool output, uint64_t id) {
    if (int error = StreamAccess(client, output, static_cast<int64_t>(id))) return error;
    Disable(&streams[output][id].state);
    return 0;
  }

  int CleanupStream(int client, bool output, uint64_t id) {
    if (int error = StreamAccess(client, output, static_cast<int64_t>(id))) return error;
    streams[output][id].Forget();
    return 0;
  }

  int BindStream(int client, bool output, const uint8_t* record) {
    const auto bind = Get<ipu_driver::InterruptBind>(record, 0);
    const int32_t id = bind.id;
    const int32_t interrupt_id = bind.interrupt_id;
    if (interrupt_id < 0 || static_cast<size_t>(interrupt_id) >= pending.size()) return EINVAL;
    if (int error = StreamAccess(client, output, id)) return error;
    if (!Holds(client, IpuResource::kInterrupt, interrupt_id)) return EPERM;
    streams[output][id].state.interrupt_id = interrupt_id;
    return 0;
  }

  int UnbindStream(int client, bool output, uint64_t id) {
    if (int error = StreamAccess(client, output, static_cast<int64_t>(id))) return error;
    int32_t& interrupt_id = streams[output][id].state.interrupt_id;
    if (interrupt_id < 0) return ENOENT;
    interrupt_id = -1;
    return 0;
  }

  // --- Performance monitors.

  // The block and core open every performance-monitor record, the counter the counter records.
  int PmonCore(int client, const uint8_t* record, PerformanceMonitorCoreState** core) {
    const uint32_t block = Get<uint32_t>(record, offsetof(ipu_driver::PerformanceMonitorEnable, block));
    const uint32_t core_id = Get<uint32_t>(record, offsetof(ipu_driver::PerformanceMonitorEnable, core_id));
    if (block >= kNumPerformanceMonitorBlocks || core_id >= pmon[block].size()) return EINVAL;
    if (!Holds(client, IpuResource::kPerformanceMonitorBlock, block)) return EPERM;
    *core = &pmon[block][core_id];
    return 0;
  }

  int PmonCounter(int client, const uint8_t* record,
                  SimulatedIpu::PerformanceMonitorCounter** counter) {
    PerformanceMonitorCoreState* core = nullptr;
    if (int error = PmonCore(client, record, &core)) return error;
    const uint32_t counter_id = Get<uint32_t>(record, offsetof(ipu_driver::PerformanceMonitorValue, counter_id));
    if (counter_id >= core->counters.size()) return EINVAL;
    *counter = &core->counters[counter_id];
    return 0;
  }

  static SimulatedIpu::PerformanceMonitorOperation DecodeOperation(
      const ipu_driver::PerformanceMonitorOperation& part) {
    SimulatedIpu::PerformanceMonitorOperation op;
    op.sel = part.sel;
    op.mask = part.mask;
    op.match = part.match;
    op.inv = part.inv != 0;
    return op;
  }

  int PmonConfigure(int client, const uint8_t* bytes) {
    SimulatedIpu::PerformanceMonitorCounter* counter = nullptr;
    if (int error = PmonCounter(client, bytes, &counter)) return error;
    const auto record = Get<ipu_driver::PerformanceMonitorConfig>(bytes, 0);
    const uint32_t mode = record.mode;
    if (mode >= kPerformanceMonitorModes) return EINVAL;
    counter->configured = true;
    counter->mode = mode;
    counter->threshold = record.threshold;
    counter->increment = DecodeOperation(record.increment);
    counter->decrement = DecodeOperation(record.decrement);
    return 0;
  }

  int PmonValueRead(int client, uint8_t* bytes) {
    SimulatedIpu::PerformanceMonitorCounter* counter = nullptr;
    if (int error = PmonCounter(client, bytes, &counter)) return error;
    auto record = Get<ipu_driver::PerformanceMonitorValue>(bytes, 0);
    record.count = counter->count;
    record.accumulator = counter->accumulator;
    record.accumulator_overflow = counter->accumulator_overflow ? 1 : 0;
    record.accumulator_underflow = counter->accumulator_underflow ? 1 : 0;
    record.count_overflow = counter->count_overflow ? 1 : 0;
    Put(bytes, 0, record);
    return 0;
  }

  int PmonValueWrite(int client, const uint8_t* bytes) {
    SimulatedIpu::PerformanceMonitorCounter* counter = nullptr;
    if (int error = PmonCounter(client, bytes, &counter)) return error;
    const auto record = Get<ipu_driver::PerformanceMonitorValue>(bytes, 0);
    counter->count = record.count;
    counter->accumulator = record.accumulator;
    counter->accumulator_overflow = record.accumulator_overflow != 0;
    counter->accumulator_underflow = record.accumulator_underflow != 0;
    counter->count_overflow = record.count_overflow != 0;
    return 0;
  }

  int PmonEnable(int client, const uint8_t* bytes) {
    PerformanceMonitorCoreState* core = nullptr;
    if (int error = PmonCore(client, bytes, &core)) return error;
    const auto record = Get<ipu_driver::PerformanceMonitorEnable>(bytes, 0);
    core->core.enabled = record.enable != 0;
    core->core.channel_id_0 = record.channel_id_0;
    core->core.channel_id_1 = record.channel_id_1;
    core->core.rd_pointer = record.rd_pointer;
    return 0;
  }

  // --- Interrupt wait.

  int Wait(std::vector<uint8_t>& block, std::unique_lock<std::mutex>& lock) {
    uint8_t* header = block.data();
    const auto head = Get<ipu_driver::WaitHeader>(header, 0);
    const uint32_t count = head.count;
    const uint32_t required_count = head.required_count;
    const int64_t timeout_ns = head.timeout_ns;
    const bool resumed = head.resumed != 0;
    if (timeout_ns < 0) return EINVAL;

    struct Entry {
      int32_t id;
      bool required;
      bool priority;
      bool seen;
      bool fired = false;
    };
    std::vector<Entry> entries;
    uint64_t ids = 0;
    uint32_t flagged_required = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const auto entry = Get<ipu_driver::WaitEntry>(header, kWaitHeaderSize + i * kWaitEntrySize);
      const int32_t id = entry.interrupt_id;
      if (id < 0 || static_cast<size_t>(id) >= pending.size() || id >= 64) return EINVAL;
      if ((ids >> id) & 1) return EINVAL;
      ids |= uint64_t{1} << id;
      const bool required = (entry.flags & ipu_driver::kWaitRequired) != 0;
      entries.push_back(
          {id, required, (entry.flags & ipu_driver::kWaitPriority) != 0, resumed && entry.triggered != 0});
      if (required) ++flagged_required;
    }
    if (flagged_required != required_count) return EINVAL;

    ++blocked_requests;
    const uint64_t cancel_start = cancel_generation;
    const uint64_t interrupt_start = interrupt_generation;
    const int64_t deadline = Deadline(clock->NowNs(), static_cast<uint64_t>(timeout_ns));
    int result = 0;
    bool complete = false;
    bool all_required = false;
    for (;;) {
      bool priority_fired = false;
      for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        if (entry.seen || entry.fired || pending[entry.id].empty()) continue;
        const PendingInterrupt interrupt = pending[entry.id].front();
        pending[entry.id].pop_front();
        entry.fired = true;
        priority_fired = priority_fired || entry.priority;
        const size_t at = kWaitHeaderSize + i * kWaitEntrySize;
        auto out = Get<ipu_driver::WaitEntry>(header, at);
        out.timestamp_ns = interrupt.timestamp_ns;
        out.error = interrupt.error;
        out.data = interrupt.data;
        Put(header, at, out);
      }
      all_required = true;
      for (const Entry& entry : entries) {
        if (entry.required && !entry.seen && !entry.fired) all_required = false;
      }
      bool any_fired = false;
      for (const Entry& entry : entries) any_fired = any_fired || entry.fired;
      complete = required_count > 0 ? (all_required || priority_fired) : any_fired;
      if (complete) break;
      if (cancel_generation != cancel_start) {
        result = ECANCELED;
        break;
      }
      if (interrupt_generation != interrupt_start) {
        result = EINTR;
        break;
      }
      if (clock->NowNs() >= deadline) {
        result = ETIMEDOUT;
        break;
      }
      Block(lock, deadline);
    }
    --blocked_requests;

    const int64_t now = clock->NowNs();
    int64_t remaining = deadline == DeviceClock::kInfinite ? timeout_ns : std::max<int64_t>(0, deadline - now);
    if (result == ETIMEDOUT) remaining = 0;
    const bool resume = (result == 0 && complete && required_count > 0 && !all_required) || result == EINTR;
    auto answer = Get<ipu_driver::WaitHeader>(header, 0);
    answer.timeout_ns = remaining;
    answer.resumed = resume ? 1 : 0;
    Put(header, 0, answer);
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t at = kWaitHeaderSize + i * kWaitEntrySize;
      auto out = Get<ipu_driver::WaitEntry>(header, at);
      out.triggered = entries[i].fired ? 1 : 0;
      Put(header, at, out);
    }
    return result;
  }
};

// ---------------------------------------------------------------------------------------------
// Open files.

namespace {

class IpuClient : public DeviceFile {
 public:
  IpuClient(std::shared_ptr<SimulatedIpu::State> state, int id) : state_(std::move(state)), id_(id) {}

  ~IpuClient() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ReleaseAll(id_);
  }

  int Ioctl(unsigned long request, void* arg) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ProcessDueEvents();
    SimulatedIpu::Request received;
    received.request = request;
    received.client = id_;
    const uint64_t value = reinterpret_cast<uintptr_t>(arg);
    std::vector<uint8_t> record;
    int error = 0;
    if (IsByValue(request)) {
      received.value = value;
    } else if ((_IOC_DIR(request) & _IOC_WRITE) || request == kPmonConfig) {
      error = ReadRecord(request, value, &record);
      received.record = record;
    }
    if (error == 0) error = ScriptedFailure(request);
    int result = 0;
    if (error == 0) error = Dispatch(request, value, record, &result, lock);
    if (ChangesFlow(request)) state_->FlowChanged(id_);
    received.error = error;
    state_->requests.push_back(std::move(received));
    if (error != 0) return Fail(error);
    return result;
  }

 private:
  // Copies the record of a request that carries one to the driver.
  int ReadRecord(unsigned long request, uint64_t address, std::vector<uint8_t>* record) {
    if (request == kWaitInterrupts) {
      record->resize(kWaitHeaderSize);
      if (int error = CopyFromCaller(record->data(), address, kWaitHeaderSize)) return error;
      const uint32_t count = Get<ipu_driver::WaitHeader>(record->data(), 0).count;
      if (count == 0 || count > kMaxWaitEntries) return EINVAL;
      record->resize(kWaitHeaderSize + count * kWaitEntrySize);
      return CopyFromCaller(record->data(), address, record->size());
    }
    record->resize(_IOC_SIZE(request));
    return CopyFromCaller(record->data(), address, record->size());
  }

  // Whether a request may change what a stalled program waits for: all but the waits and the
  // queries of state.
  static bool ChangesFlow(unsigned long request) {
    switch (request) {
      case kGetCapabilities:
      case kGetCapabilitiesChip:
      case kWaitInterrupts:
      case kWaitAllStpsIdle:
      case kGetStpIdle:
      case kGetProgramState:
      case kGetAllStpStates:
      case kDmaReadBackStatus:
        return false;
      default:
        return true;
    }
  }

  int ScriptedFailure(unsigned long request) {
    auto it = state_->failures.find(request);
    if (it == state_->failures.end() || it->second.empty()) return 0;
    const int error = it->second.front();
    it->second.pop_front();
    return error;
  }

  int Dispatch(unsigned long request, uint64_t value, std::vector<uint8_t>& record, int* result,
               std::unique_lock<std::mutex>& lock) {
    SimulatedIpu::State& s = *state_;
    switch (request) {
      case kGetCapabilities:
      case kGetCapabilitiesChip: {
        ipu_driver::Capabilities caps{};
        caps.version_major = s.capabilities.version_major;
        caps.version_minor = s.capabilities.version_minor;
        caps.version_build = s.capabilities.version_build;
        caps.hardware_id = s.capabilities.hardware_id;
        caps.num_stps = s.capabilities.num_stps;
        caps.num_interrupts = s.capabilities.num_interrupts;
        caps.num_lbps = s.capabilities.num_lbps;
        caps.num_dma_channels = s.capabilities.num_dma_channels;
        caps.on_qemu = s.capabilities.on_qemu ? 1 : 0;
        caps.on_fpga = s.capabilities.on_fpga ? 1 : 0;
        return CopyToCaller(value, &caps, sizeof(caps));
      }
      case kResetIpu:
        s.ResetIpu();
        return 0;
      case kResetDma:
        s.ResetDma();
        return 0;
      case kResetDmaChannel:
        if (int error = s.ChannelAccess(id_, static_cast<uint32_t>(value))) return error;
        s.channels[static_cast<uint32_t>(value)].Clear();
        return 0;
      case kDmaSetupOlder:
        return s.SetupDma(id_, record.data(), false);
      case kDmaSetupNewer:
        return s.SetupDma(id_, record.data(), true);
      case kDmaStart:
        return s.StartDma(id_, static_cast<uint32_t>(value));
      case kDmaBindInterrupt:
        return s.Bind(id_, record.data());
      case kDmaUnbindInterrupt:
        return s.Unbind(id_, static_cast<uint32_t>(value));
      case kWaitInterrupts: {
        const int error = s.Wait(record, lock);
        // The driver writes the whole block back, whatever the result.
        if (int copy_error = CopyToCaller(value, record.data(), record.size())) return copy_error;
        return error;
      }
      case kDmaReadBackStatus:
        return s.ReadBackStatus(id_, static_cast<uint32_t>(value), result);
      case kDmaReadBack:
        return s.ReadBack(id_, record.data());
      case kAllocateStp:
        return s.Allocate(id_, IpuResource::kStp, static_cast<uint32_t>(value));
      case kReleaseStp:
        return s.Release(id_, IpuResource::kStp, static_cast<uint32_t>(value));
      case kAllocateLbp:
        return s.Allocate(id_, IpuResource::kLbp, static_cast<uint32_t>(value));
      case kReleaseLbp:
        return s.Release(id_, IpuResource::kLbp, static_cast<uint32_t>(value));
      case kAllocateDmaChannel:
        return s.Allocate(id_, IpuResource::kDmaChannel, static_cast<uint32_t>(value));
      case kReleaseDmaChannel:
        return s.Release(id_, IpuResource::kDmaChannel, static_cast<uint32_t>(value));
      case kAllocateInterrupt:
        return s.Allocate(id_, IpuResource::kInterrupt, static_cast<uint32_t>(value));
      case kReleaseInterrupt:
        return s.Release(id_, IpuResource::kInterrupt, static_cast<uint32_t>(value));
      case kAllocateMipiInput:
        return s.Allocate(id_, IpuResource::kMipiInputStream, static_cast<uint32_t>(value));
      case kReleaseMipiInput:
        return s.Release(id_, IpuResource::kMipiInputStream, static_cast<uint32_t>(value));
      case kAllocateMipiOutput:
        return s.Allocate(id_, IpuResource::kMipiOutputStream, static_cast<uint32_t>(value));
      case kReleaseMipiOutput:
        return s.Release(id_, IpuResource::kMipiOutputStream, static_cast<uint32_t>(value));
      case kAllocateBulk:
        return s.AllocateBulk(id_, record.data(), lock);
      case kReleaseBulk:
        s.ReleaseAll(id_);
        return 0;
      // Stencil processors.
      case kStartStp:
        return s.StartProcessor(id_, value);
      case kStopStp:
        return s.StopProcessor(id_, value);
      case kResumeStp:
        return s.ResumeProcessor(id_, value);
      case kResetStp:
        return s.ResetProcessorRequest(id_, value);
      case kResetAllStps:
        s.ResetAllProcessors(id_);
        return 0;
      case kGetProgramState: {
        if (int error = s.ProgramState(record.data())) return error;
        return CopyToCaller(value, record.data(), record.size());
      }
      case kGetAllStpStates: {
        uint8_t states[16] = {};
        s.AllStates(states);
        return CopyToCaller(value, states, sizeof(states));
      }
      case kGetStpIdle:
        return s.Idle(value, result);
      case kWaitAllStpsIdle:
        return s.WaitAllIdle(id_, lock);
      case kSetupStp:
        return s.SetupProgram(id_, record.data());
      case kBindStpInterrupt:
        return s.BindProcessor(id_, record.data());
      case kUnbindStpInterrupt:
        return s.UnbindProcessor(id_, value);
      case kPcHistogramClear:
        return s.ClearHistograms(id_, value);
      case kPcHistogramEnable:
        return s.EnableHistograms(id_, value);
      case kPcHistogramRead:
        return s.ReadHistogram(id_, record.data(), value);
      // Line buffers and memories.
      case kSetupLineBufferOlder:
        return s.SetupLineBuffer(id_, record.data(), false);
      case kSetupLineBufferNewer:
        return s.SetupLineBuffer(id_, record.data(), true);
      case kLbpWrite:
        return s.LinearWrite(id_, record.data(), true);
      case kLbpRead:
        return s.LinearRead(id_, record.data(), true);
      case kStpLinearWrite:
        return s.LinearWrite(id_, record.data(), false);
      case kStpLinearRead:
        return s.LinearRead(id_, record.data(), false);
      case kStpVectorWrite:
        return s.VectorWrite(id_, record.data());
      case kStpVectorRead:
        return s.VectorRead(id_, record.data());
      case kStpBroadcastWrite:
        return s.Broadcast(id_, record.data());
      // MIPI streams.
      case kMipiInputConfigure:
      case kMipiOutputConfigure:
        return s.ConfigureStream(id_, request == kMipiOutputConfigure, record.data());
      case kMipiInputEnable:
      case kMipiOutputEnable:
        return s.EnableStreams(id_, request == kMipiOutputEnable, record.data());
      case kMipiInputDisable:
      case kMipiOutputDisable:
        return s.DisableStreams(id_, request == kMipiOutputDisable, record.data());
      case kMipiInputReset:
      case kMipiOutputReset:
        return s.ResetStream(id_, request == kMipiOutputReset, value);
      case kMipiInputCleanup:
      case kMipiOutputCleanup:
        return s.CleanupStream(id_, request == kMipiOutputCleanup, value);
      case kMipiInputBind:
      case kMipiOutputBind:
        return s.BindStream(id_, request == kMipiOutputBind, record.data());
      case kMipiInputUnbind:
      case kMipiOutputUnbind:
        return s.UnbindStream(id_, request == kMipiOutputUnbind, value);
      // Performance monitors.
      case kPmonAllocate:
        return s.Allocate(id_, IpuResource::kPerformanceMonitorBlock, value);
      case kPmonRelease:
        return s.Release(id_, IpuResource::kPerformanceMonitorBlock, value);
      case kPmonConfig:
        return s.PmonConfigure(id_, record.data());
      case kPmonValueRead: {
        if (int error = s.PmonValueRead(id_, record.data())) return error;
        return CopyToCaller(value, record.data(), record.size());
      }
      case kPmonValueWrite:
        return s.PmonValueWrite(id_, record.data());
      case kPmonEnable:
        return s.PmonEnable(id_, record.data());
      default:
        return ENOTTY;
    }
  }

  std::shared_ptr<SimulatedIpu::State> state_;
  const int id_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The device.

SimulatedIpu::SimulatedIpu(IpuCapabilities capabilities, std::shared_ptr<DeviceClock> clock,
                           IpuMemoryLayout layout)
    : state_(std::make_shared<State>(capabilities, std::move(clock), layout)) {}

SimulatedIpu::~SimulatedIpu() = default;

std::unique_ptr<DeviceFile> SimulatedIpu::Open(int /*flags*/) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::make_unique<IpuClient>(state_, state_->next_client++);
}

void SimulatedIpu::SetCapabilities(const IpuCapabilities& capabilities) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->capabilities = capabilities;
  state_->Resize();
}

void SimulatedIpu::SetHardwareId(uint32_t hardware_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->capabilities.hardware_id = hardware_id;
}

IpuCapabilities SimulatedIpu::capabilities() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->capabilities;
}

DeviceClock& SimulatedIpu::clock() const { return *state_->clock; }

void SimulatedIpu::FailNextRequests(unsigned long request, int error, int count) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (int i = 0; i < count; ++i) state_->failures[request].push_back(error);
}

void SimulatedIpu::RaiseInterrupt(int32_t interrupt_id, int32_t error, uint16_t data) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->Raise(interrupt_id, error, data);
}

void SimulatedIpu::ScheduleInterrupt(int64_t at_ns, int32_t interrupt_id, int32_t error,
                                     uint16_t data) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Event event;
  event.kind = Event::kInterrupt;
  event.interrupt_id = interrupt_id;
  event.error = error;
  event.data = data;
  state_->Schedule(at_ns, event);
}

void SimulatedIpu::CancelWaits() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->cancel_generation;
  state_->cv.notify_all();
}

void SimulatedIpu::ScheduleCancelWaits(int64_t at_ns) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Event event;
  event.kind = Event::kCancelWaits;
  state_->Schedule(at_ns, event);
}

void SimulatedIpu::InterruptWaits() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->interrupt_generation;
  state_->cv.notify_all();
}

void SimulatedIpu::ScheduleInterruptWaits(int64_t at_ns) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Event event;
  event.kind = Event::kInterruptWaits;
  state_->Schedule(at_ns, event);
}

void SimulatedIpu::SetDmaLatency(int64_t ns) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->dma_latency_ns = ns;
}

std::vector<SimulatedIpu::Request> SimulatedIpu::TakeRequests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Request> requests;
  requests.swap(state_->requests);
  return requests;
}

int SimulatedIpu::ResourceOwner(IpuResource resource, uint32_t id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const int64_t slot = state_->Slot(resource, id);
  if (slot < 0) return -1;
  return state_->owners[ResourceIndex(resource)][slot];
}

SimulatedIpu::DmaChannelState SimulatedIpu::GetDmaChannelState(uint32_t channel_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  DmaChannelState result;
  if (channel_id >= state_->channels.size()) return result;
  const DmaChannel& channel = state_->channels[channel_id];
  result.configured = channel.configured;
  result.newer_record = channel.setup.newer;
  result.transfer_type = channel.setup.type;
  result.interrupt_id = channel.interrupt_id;
  result.armed = channel.armed;
  result.completed_transfers = channel.completed;
  result.read_back_bytes = channel.read_back_ready ? channel.read_back.size() : 0;
  result.queued_setups = channel.queued.size();
  return result;
}

size_t SimulatedIpu::PendingInterruptCount(int32_t interrupt_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (interrupt_id < 0 || static_cast<size_t>(interrupt_id) >= state_->pending.size()) return 0;
  return state_->pending[interrupt_id].size();
}

int SimulatedIpu::BlockedRequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->blocked_requests;
}

bool SimulatedIpu::ReadLbpMemory(uint32_t lbp, uint32_t offset, void* data, size_t size) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (lbp >= state_->lbp_memory.size()) return false;
  const std::vector<uint8_t>& memory = state_->lbp_memory[lbp];
  if (uint64_t{offset} + size > memory.size()) return false;
  memcpy(data, memory.data() + offset, size);
  return true;
}

bool SimulatedIpu::WriteLbpMemory(uint32_t lbp, uint32_t offset, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (lbp >= state_->lbp_memory.size()) return false;
  std::vector<uint8_t>& memory = state_->lbp_memory[lbp];
  if (uint64_t{offset} + size > memory.size()) return false;
  memcpy(memory.data() + offset, data, size);
  return true;
}

bool SimulatedIpu::ReadStpMemory(uint32_t stp, StpMemoryKind kind, uint32_t sub_kind,
                                 uint32_t offset, void* data, size_t size) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::vector<uint8_t>* memory =
      state_->StpMemory(stp, static_cast<uint32_t>(kind), sub_kind);
  if (memory == nullptr || uint64_t{offset} + size > memory->size()) return false;
  memcpy(data, memory->data() + offset, size);
  return true;
}

bool SimulatedIpu::WriteStpMemory(uint32_t stp, StpMemoryKind kind, uint32_t sub_kind,
                                  uint32_t offset, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<uint8_t>* memory = state_->StpMemory(stp, static_cast<uint32_t>(kind), sub_kind);
  if (memory == nullptr || uint64_t{offset} + size > memory->size()) return false;
  memcpy(memory->data() + offset, data, size);
  if (kind == StpMemoryKind::kInstruction) state_->ProcessorOf(stp).program_stale = true;
  return true;
}

bool SimulatedIpu::SetLineBufferLayout(uint32_t lbp, uint32_t line_buffer, uint32_t base,
                                       uint32_t width, uint32_t components, uint32_t rows) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (lbp >= state_->line_buffers.size() || line_buffer >= state_->layout.line_buffers_per_pool) {
    return false;
  }
  if (width == 0 || components == 0 || rows == 0) return false;
  const uint64_t end = uint64_t{base} + uint64_t{width} * components * kLbpEntryBytes * rows;
  if (end > state_->layout.lbp_bytes) return false;
  LineBufferLayout& target = state_->line_buffers[lbp][line_buffer];
  ++state_->every_client_flow_changes;
  target = LineBufferLayout();
  target.set = true;
  target.base = base;
  target.width = width;
  target.components = components;
  target.rows = rows;
  return true;
}

bool SimulatedIpu::ReadStpLane(uint32_t stp, uint32_t sub_kind, uint32_t plane, uint32_t x,
                               uint32_t y, uint16_t* value) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State& s = *state_;
  const uint32_t planes =
      sub_kind == 0 ? s.layout.stp_vector_memory_entries : s.layout.stp_vector_registers;
  const std::vector<uint8_t>* memory =
      state_->StpMemory(stp, static_cast<uint32_t>(StpMemoryKind::kVector), sub_kind);
  if (memory == nullptr || plane >= planes ||
      x >= s.GroupColumns() * s.layout.stp_lane_group_width ||
      y >= s.GroupRows() * s.layout.stp_lane_group_height) {
    return false;
  }
  memcpy(value, memory->data() + s.LaneOffset(plane, x, y), sizeof(*value));
  return true;
}

bool SimulatedIpu::WriteStpLane(uint32_t stp, uint32_t sub_kind, uint32_t plane, uint32_t x,
                                uint32_t y, uint16_t value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  const uint32_t planes =
      sub_kind == 0 ? s.layout.stp_vector_memory_entries : s.layout.stp_vector_registers;
  std::vector<uint8_t>* memory =
      s.StpMemory(stp, static_cast<uint32_t>(StpMemoryKind::kVector), sub_kind);
  if (memory == nullptr || plane >= planes ||
      x >= s.GroupColumns() * s.layout.stp_lane_group_width ||
      y >= s.GroupRows() * s.layout.stp_lane_group_height) {
    return false;
  }
  memcpy(memory->data() + s.LaneOffset(plane, x, y), &value, sizeof(value));
  return true;
}

void SimulatedIpu::SetProcessorRunTime(int64_t ns) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->processor_run_time_ns = std::max<int64_t>(ns, 0);
}

void SimulatedIpu::SetStencilProgramEngine(std::shared_ptr<StencilProgramEngine> engine) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->engine = std::move(engine);
}

void SimulatedIpu::SetTimedProcessorRuns(bool timed_runs_only) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->timed_runs_only = timed_runs_only;
}

void SimulatedIpu::SetIdleWaitTimeout(int64_t ns) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->idle_wait_timeout_ns = ns;
}

void SimulatedIpu::SetProcessorStepTime(int64_t step_ns, int64_t steps_per_turn) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->step_ns = std::max<int64_t>(step_ns, 1);
  state_->steps_per_turn = std::max<int64_t>(steps_per_turn, 1);
}

void SimulatedIpu::SetProcessorStalled(uint32_t stp, bool stalled) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->ValidStp(stp)) return;
  state_->ProcessorOf(stp).stalled = stalled;
}

SimulatedIpu::ProcessorState SimulatedIpu::GetProcessorState(uint32_t stp) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ProcessorState result;
  state_->ProcessDueEvents();
  if (!state_->ValidStp(stp)) return result;
  state_->Accrue(stp);
  const Processor& p = state_->ProcessorOf(stp);
  result.enabled = p.enabled;
  result.stalled = p.stalled;
  result.running = p.running;
  result.pc = p.pc;
  result.program_end = p.program_end;
  result.interrupt_id = p.interrupt_id;
  result.histogram_enabled = p.histogram_enabled;
  result.histogram_samples = p.samples;
  result.executing = p.executing;
  result.decodes = p.decodes;
  result.steps = p.steps;
  result.lane_operations = p.earlier_lane_operations + (p.program != nullptr ? p.program->lane_operations() : 0);
  result.fault = p.fault;
  return result;
}

std::vector<uint32_t> SimulatedIpu::GetPcHistogram(uint32_t stp) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ProcessDueEvents();
  if (!state_->ValidStp(stp)) return {};
  state_->Accrue(stp);
  return state_->ProcessorOf(stp).histogram;
}

SimulatedIpu::LineBufferSetup SimulatedIpu::GetLineBufferSetup(uint32_t lbp,
                                                               uint32_t line_buffer) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (lbp >= state_->line_buffers.size() || line_buffer >= state_->line_buffers[lbp].size()) {
    return LineBufferSetup();
  }
  return state_->line_buffers[lbp][line_buffer].setup;
}

SimulatedIpu::MipiStreamState SimulatedIpu::GetMipiStreamState(bool output, uint32_t stream) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::vector<MipiStream>& list = state_->streams[output];
  return stream < list.size() ? list[stream].state : MipiStreamState();
}

SimulatedIpu::PerformanceMonitorCounter SimulatedIpu::GetPerformanceMonitorCounter(
    uint32_t block, uint32_t core, uint32_t counter) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (block >= kNumPerformanceMonitorBlocks || core >= state_->pmon[block].size() ||
      counter >= state_->pmon[block][core].counters.size()) {
    return PerformanceMonitorCounter();
  }
  return state_->pmon[block][core].counters[counter];
}

bool SimulatedIpu::SetPerformanceMonitorCounterValue(uint32_t block, uint32_t core,
                                                     uint32_t counter, int64_t count,
                                                     int32_t accumulator, bool count_overflow,
                                                     bool accumulator_overflow,
                                                     bool accumulator_underflow) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (block >= kNumPerformanceMonitorBlocks || core >= state_->pmon[block].size() ||
      counter >= state_->pmon[block][core].counters.size()) {
    return false;
  }
  PerformanceMonitorCounter& target = state_->pmon[block][core].counters[counter];
  target.count = count;
  target.accumulator = accumulator;
  target.count_overflow = count_overflow;
  target.accumulator_overflow = accumulator_overflow;
  target.accumulator_underflow = accumulator_underflow;
  return true;
}

SimulatedIpu::PerformanceMonitorCore SimulatedIpu::GetPerformanceMonitorCore(uint32_t block,
                                                                              uint32_t core) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (block >= kNumPerformanceMonitorBlocks || core >= state_->pmon[block].size()) {
    return PerformanceMonitorCore();
  }
  return state_->pmon[block][core].core;
}

}  // namespace platform
