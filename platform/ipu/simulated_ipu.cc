#include "platform/ipu/simulated_ipu.h"

#include <errno.h>
#include <linux/ioctl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <utility>

namespace platform {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian");

namespace {

// Request numbers of the driver.
constexpr unsigned long kGetCapabilities = 0x80247001;
constexpr unsigned long kGetCapabilitiesIpu = 0x80246901;
constexpr unsigned long kResetIpu = 0x7052;
constexpr unsigned long kResetDma = 0x7401;
constexpr unsigned long kResetDmaChannel = 0x40047402;
constexpr unsigned long kDmaSetupOlder = 0x40887003;
constexpr unsigned long kDmaSetupNewer = 0x40986102;
constexpr unsigned long kDmaStart = 0x40047004;
constexpr unsigned long kDmaBindInterrupt = 0x40087005;
constexpr unsigned long kDmaUnbindInterrupt = 0x40047006;
constexpr unsigned long kWaitInterrupts = 0xc018700b;
constexpr unsigned long kDmaReadBackStatus = 0x4004703a;
constexpr unsigned long kDmaReadBack = 0x40187023;
constexpr unsigned long kAllocateStp = 0x40047012;
constexpr unsigned long kReleaseStp = 0x40047015;
constexpr unsigned long kAllocateLbp = 0x4004700d;
constexpr unsigned long kReleaseLbp = 0x40047011;
constexpr unsigned long kAllocateDmaChannel = 0x40047002;
constexpr unsigned long kReleaseDmaChannel = 0x40047007;
constexpr unsigned long kAllocateInterrupt = 0x40047008;
constexpr unsigned long kReleaseInterrupt = 0x4004700c;
constexpr unsigned long kAllocateMipiInput = 0x40047024;
constexpr unsigned long kReleaseMipiInput = 0x40047025;
constexpr unsigned long kAllocateMipiOutput = 0x4004702d;
constexpr unsigned long kReleaseMipiOutput = 0x4004702e;
constexpr unsigned long kAllocateBulk = 0x40287053;
constexpr unsigned long kReleaseBulk = 0x40047054;

static_assert(kGetCapabilities == _IOR('p', 1, uint8_t[36]));
static_assert(kDmaSetupOlder == _IOW('p', 3, uint8_t[136]));
static_assert(kDmaSetupNewer == _IOW('a', 2, uint8_t[152]));
static_assert(kWaitInterrupts == _IOWR('p', 11, uint8_t[24]));
static_assert(kDmaReadBack == _IOW('p', 35, uint8_t[24]));
static_assert(kAllocateBulk == _IOW('p', 83, uint8_t[40]));

constexpr size_t kCapabilitiesSize = 36;
constexpr size_t kOlderSetupSize = 136;
constexpr size_t kNewerSetupSize = 152;
constexpr size_t kWaitHeaderSize = 24;
constexpr size_t kWaitEntrySize = 24;
constexpr uint32_t kMaxWaitEntries = 64;
constexpr uint32_t kLbpEntryBytes = 2;

constexpr int kResourceKinds = 6;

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

enum TransferType : uint32_t {
  kDramToLbp = 0,
  kDramToStp = 1,
  kLbpToDram = 2,
  kMipiToLbp = 3,
  kLbpToMipi = 4,
  kMipiToDram = 5,
};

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

  // What a reset or a release of the channel forgets (the binding stays).
  void Clear() {
    configured = false;
    setup = DmaSetup();
    armed = false;
    read_back_ready = false;
    read_back.clear();
  }
};

struct PendingInterrupt {
  int64_t timestamp_ns = 0;
  int32_t error = 0;
  uint16_t data = 0;
};

struct Event {
  enum Kind { kInterrupt, kCancelWaits, kInterruptWaits } kind = kInterrupt;
  int32_t interrupt_id = 0;
  int32_t error = 0;
  uint16_t data = 0;
};

struct LineBufferLayout {
  bool set = false;
  uint32_t base = 0;
  uint32_t width = 0;
  uint32_t components = 0;
  uint32_t rows = 0;
};

struct StpMemories {
  std::vector<uint8_t> instruction;
  std::vector<uint8_t> constant;
  std::vector<uint8_t> scalar;
  std::array<std::vector<uint8_t>, 2> vector;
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
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clocks.

DeviceClock::~DeviceClock() = default;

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
  std::vector<std::deque<PendingInterrupt>> pending;
  std::multimap<int64_t, Event> events;
  uint64_t cancel_generation = 0;
  uint64_t interrupt_generation = 0;
  int blocked_requests = 0;
  int64_t dma_latency_ns = 0;

  std::vector<std::vector<uint8_t>> lbp_memory;
  std::vector<std::vector<LineBufferLayout>> line_buffers;
  std::vector<StpMemories> stp_memory;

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
    }
    return 0;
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
      stp.instruction.resize(layout.stp_instruction_bytes, 0);
      stp.constant.resize(layout.stp_constant_bytes, 0);
      stp.scalar.resize(layout.stp_scalar_bytes, 0);
      for (auto& vector : stp.vector) vector.resize(layout.stp_vector_bytes, 0);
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
        return sub_kind < 2 ? &memories.vector[sub_kind] : nullptr;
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
          Raise(event.interrupt_id, event.error, event.data);
          break;
        case Event::kCancelWaits:
          ++cancel_generation;
          cv.notify_all();
          break;
        case Event::kInterruptWaits:
          ++interrupt_generation;
          cv.notify_all();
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
    if (resource == IpuResource::kDmaChannel) {
      channels[slot].Clear();
      channels[slot].interrupt_id = -1;
    } else if (resource == IpuResource::kInterrupt) {
      for (DmaChannel& channel : channels) {
        if (channel.interrupt_id == slot) channel.interrupt_id = -1;
      }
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

  int AllocateBulk(int client, const uint8_t* record, std::unique_lock<std::mutex>& lock) {
    // The record's STP mask is shifted right by one: bit i stands for processor i + 1.
    const std::array<std::pair<IpuResource, uint64_t>, 4> masks = {{
        {IpuResource::kStp, Get<uint64_t>(record, 0) << 1},
        {IpuResource::kLbp, Get<uint64_t>(record, 8)},
        {IpuResource::kDmaChannel, Get<uint64_t>(record, 16)},
        {IpuResource::kInterrupt, Get<uint64_t>(record, 24)},
    }};
    if ((Get<uint64_t>(record, 0) >> 63) != 0) return EINVAL;  // processor 64 does not exist
    for (const auto& [resource, mask] : masks) {
      for (uint64_t id = 0; id < 64; ++id) {
        if ((mask >> id) & 1) {
          if (Slot(resource, id) < 0) return EINVAL;
        }
      }
    }
    const int64_t deadline = Deadline(clock->NowNs(), Get<uint64_t>(record, 32));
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

  void ResetIpu() {
    for (DmaChannel& channel : channels) {
      channel.Clear();
      channel.interrupt_id = -1;
    }
    for (auto& queue : pending) queue.clear();
    for (auto& pool : line_buffers) {
      for (LineBufferLayout& line_buffer : pool) line_buffer = LineBufferLayout();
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

  static DmaFormat DecodeFormat(const uint8_t* part) {
    DmaFormat format;
    format.plane_stride = Get<uint64_t>(part, 0);
    format.width = Get<uint32_t>(part, 8);
    format.height = Get<uint32_t>(part, 12);
    format.offset_x = Get<uint32_t>(part, 16);
    format.offset_y = Get<uint32_t>(part, 20);
    format.row_stride = Get<uint32_t>(part, 24);
    format.packing = Get<uint32_t>(part, 28);
    format.bits_per_component = part[32];
    format.planes = part[33];
    format.components = part[34];
    format.tiled = part[35];
    format.raw_packing = part[36];
    return format;
  }

  static DramPart DecodeDram(const uint8_t* part) {
    DramPart dram;
    dram.kind = Get<uint32_t>(part, 0);
    if (dram.kind == 1) {
      dram.address = Get<uint64_t>(part, 8);
    } else {
      dram.fd = Get<int32_t>(part, 8);
      dram.fd_offset = Get<uint64_t>(part, 16);
    }
    dram.length = Get<uint64_t>(part, 24);
    return dram;
  }

  static LbpPart DecodeLbp(const uint8_t* part, bool newer) {
    LbpPart lbp;
    lbp.pool = Get<uint32_t>(part, 0);
    lbp.line_buffer = Get<uint32_t>(part, 4);
    lbp.pointer = Get<uint32_t>(part, 8);
    lbp.offset_x = Get<int32_t>(part, 12);
    lbp.offset_y = Get<int32_t>(part, 16);
    lbp.gather = part[20];
    if (newer) {
      lbp.noc_terminal_index = Get<uint32_t>(part, 24);
      lbp.slice_id_lsb = Get<uint32_t>(part, 28);
      lbp.slice_id_width = Get<uint32_t>(part, 32);
    }
    return lbp;
  }

  static StpPart DecodeStp(const uint8_t* part, bool newer) {
    StpPart stp;
    stp.kind = Get<uint32_t>(part, 0);
    stp.stp = Get<uint32_t>(part, 4);
    stp.address = Get<uint32_t>(part, 8);
    stp.sub_kind = part[12];
    if (newer) stp.noc_terminal_index = Get<uint32_t>(part, 16);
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

  int DecodeSetup(const uint8_t* record, bool newer, DmaSetup* setup) {
    const size_t part_size = newer ? 40 : 32;
    const size_t source_offset = 48;
    const size_t destination_offset = source_offset + part_size;
    const size_t tail = destination_offset + part_size;
    setup->newer = newer;
    setup->channel = Get<uint32_t>(record, 0);
    setup->type = Get<uint32_t>(record, 4);
    setup->format = DecodeFormat(record + 8);
    setup->sheet_x = Get<int32_t>(record, tail);
    setup->sheet_y = Get<int32_t>(record, tail + 4);
    setup->stripe_height = Get<int32_t>(record, tail + 8);
    setup->noc_outstanding = Get<int32_t>(record, tail + 12);
    setup->retry_interval = Get<int32_t>(record, tail + 16);
    setup->notify = record[tail + 20] != 0;
    setup->auto_start = record[tail + 21] != 0;
    const uint8_t* source = record + source_offset;
    const uint8_t* destination = record + destination_offset;
    int error = 0;
    switch (setup->type) {
      case kDramToLbp:
        setup->dram = DecodeDram(source);
        setup->lbp = DecodeLbp(destination, newer);
        if ((error = ValidateDram(setup->dram)) == 0) error = ValidateLbp(setup->lbp);
        break;
      case kDramToStp:
        setup->dram = DecodeDram(source);
        setup->stp = DecodeStp(destination, newer);
        if ((error = ValidateDram(setup->dram)) == 0) error = ValidateStp(setup->stp);
        break;
      case kLbpToDram:
        setup->lbp = DecodeLbp(source, newer);
        setup->dram = DecodeDram(destination);
        if ((error = ValidateLbp(setup->lbp)) == 0) error = ValidateDram(setup->dram);
        break;
      case kMipiToLbp:
        setup->lbp = DecodeLbp(destination, newer);
        error = ValidateLbp(setup->lbp);
        break;
      case kLbpToMipi:
        setup->lbp = DecodeLbp(source, newer);
        error = ValidateLbp(setup->lbp);
        break;
      case kMipiToDram:
        setup->dram = DecodeDram(destination);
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
    const uint32_t channel_id = Get<uint32_t>(record, 0);
    if (int error = ChannelAccess(client, channel_id)) return error;
    if (int error = DecodeSetup(record, newer, &setup)) return error;
    DmaChannel& channel = channels[channel_id];
    if (channel.armed || channel.read_back_ready) return EBUSY;
    channel.configured = true;
    channel.setup = setup;
    if (setup.auto_start) return Run(channel_id);
    return 0;
  }

  int StartDma(int client, uint64_t channel_id) {
    if (int error = ChannelAccess(client, channel_id)) return error;
    DmaChannel& channel = channels[channel_id];
    if (!channel.configured) return EINVAL;
    if (channel.armed || channel.read_back_ready) return EBUSY;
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
  };

  static int CheckRegion(const DmaSetup& setup, Region* region) {
    const DmaFormat& format = setup.format;
    if (format.tiled || format.packing != 0 || format.raw_packing) return EOPNOTSUPP;
    if (format.bits_per_component != 8 && format.bits_per_component != 16) return EOPNOTSUPP;
    if (setup.lbp.slice_id_width != 0) return EOPNOTSUPP;  // line buffers spanning pools
    if (format.planes == 0 || format.components == 0) return EINVAL;
    if (format.offset_x >= format.width || format.offset_y >= format.height) return EINVAL;
    region->width = format.width - format.offset_x;
    region->height = format.height - format.offset_y;
    region->components = uint32_t{format.planes} * format.components;
    region->bytes_per_component = format.bits_per_component / 8;
    const uint64_t last = uint64_t{format.planes - 1u} * format.plane_stride +
                          uint64_t{format.height - 1u} * format.row_stride +
                          (uint64_t{format.width} * format.components) * region->bytes_per_component;
    if (last > setup.dram.length) return EINVAL;
    return 0;
  }

  static uint64_t DramOffset(const DmaFormat& format, uint32_t plane, uint32_t component, uint32_t x,
                             uint32_t y) {
    return uint64_t{plane} * format.plane_stride + uint64_t{format.offset_y + y} * format.row_stride +
           (uint64_t{format.offset_x + x} * format.components + component) *
               (format.bits_per_component / 8);
  }

  // The layout of the line buffer of a transfer; lays it out from the transfer when `create` and it
  // has none.
  int LineBuffer(const LbpPart& lbp, const Region& region, bool create, LineBufferLayout** result) {
    LineBufferLayout& line_buffer = line_buffers[lbp.pool][lbp.line_buffer];
    const uint64_t right = uint64_t(lbp.offset_x) + region.width;
    if (!line_buffer.set) {
      if (!create) return EINVAL;
      const uint64_t slot = layout.lbp_bytes / layout.line_buffers_per_pool;
      const uint64_t rows = uint64_t(lbp.offset_y) + region.height;
      if (right * region.components * kLbpEntryBytes * rows > slot) return ENOSPC;
      line_buffer.set = true;
      line_buffer.base = static_cast<uint32_t>(slot * lbp.line_buffer);
      line_buffer.width = static_cast<uint32_t>(right);
      line_buffer.components = region.components;
      line_buffer.rows = static_cast<uint32_t>(rows);
    }
    if (right > line_buffer.width || region.components > line_buffer.components) return EINVAL;
    *result = &line_buffer;
    return 0;
  }

  static uint64_t LineBufferOffset(const LineBufferLayout& line_buffer, const LbpPart& lbp,
                                   uint32_t component, uint32_t x, uint32_t y) {
    const uint64_t row = (uint64_t(lbp.offset_y) + y) % line_buffer.rows;
    const uint64_t pixel = row * line_buffer.width + uint64_t(lbp.offset_x) + x;
    return line_buffer.base + (pixel * line_buffer.components + component) * kLbpEntryBytes;
  }

  int DramToLbp(const DmaSetup& setup) {
    Region region;
    if (int error = CheckRegion(setup, &region)) return error;
    std::vector<uint8_t> dram;
    if (int error = ReadDram(setup.dram, &dram)) return error;
    LineBufferLayout* line_buffer = nullptr;
    if (int error = LineBuffer(setup.lbp, region, true, &line_buffer)) return error;
    std::vector<uint8_t>& pool = lbp_memory[setup.lbp.pool];
    const DmaFormat& format = setup.format;
    for (uint32_t plane = 0; plane < format.planes; ++plane) {
      for (uint32_t component = 0; component < format.components; ++component) {
        for (uint32_t y = 0; y < region.height; ++y) {
          for (uint32_t x = 0; x < region.width; ++x) {
            const uint8_t* source = &dram[DramOffset(format, plane, component, x, y)];
            const uint16_t value = region.bytes_per_component == 1 ? source[0] : Get<uint16_t>(source, 0);
            Put<uint16_t>(pool.data(),
                          LineBufferOffset(*line_buffer, setup.lbp,
                                           plane * format.components + component, x, y),
                          value);
          }
        }
      }
    }
    return 0;
  }

  int LbpToDram(DmaChannel& channel) {
    const DmaSetup& setup = channel.setup;
    Region region;
    if (int error = CheckRegion(setup, &region)) return error;
    LineBufferLayout* line_buffer = nullptr;
    if (int error = LineBuffer(setup.lbp, region, false, &line_buffer)) return error;
    // The destination's bytes with the transferred components in place.
    std::vector<uint8_t> dram;
    if (int error = ReadDram(setup.dram, &dram)) return error;
    const std::vector<uint8_t>& pool = lbp_memory[setup.lbp.pool];
    const DmaFormat& format = setup.format;
    for (uint32_t plane = 0; plane < format.planes; ++plane) {
      for (uint32_t component = 0; component < format.components; ++component) {
        for (uint32_t y = 0; y < region.height; ++y) {
          for (uint32_t x = 0; x < region.width; ++x) {
            const uint16_t value = Get<uint16_t>(
                pool.data(), LineBufferOffset(*line_buffer, setup.lbp,
                                              plane * format.components + component, x, y));
            uint8_t* target = &dram[DramOffset(format, plane, component, x, y)];
            if (region.bytes_per_component == 1) {
              target[0] = static_cast<uint8_t>(value);
            } else {
              Put<uint16_t>(target, 0, value);
            }
          }
        }
      }
    }
    if (setup.dram.kind == 2) {
      return WriteDescriptor(setup.dram.fd, setup.dram.fd_offset, dram.data(), dram.size());
    }
    channel.read_back = std::move(dram);
    channel.read_back_ready = true;
    return 0;
  }

  int DramToStp(const DmaSetup& setup) {
    std::vector<uint8_t>* memory = StpMemory(setup.stp.stp, setup.stp.kind, setup.stp.sub_kind);
    if (uint64_t{setup.stp.address} + setup.dram.length > memory->size()) return EINVAL;
    std::vector<uint8_t> dram;
    if (int error = ReadDram(setup.dram, &dram)) return error;
    std::copy(dram.begin(), dram.end(), memory->begin() + setup.stp.address);
    return 0;
  }

  int Run(uint32_t channel_id) {
    DmaChannel& channel = channels[channel_id];
    const DmaSetup& setup = channel.setup;
    int error = 0;
    switch (setup.type) {
      case kDramToLbp:
        error = DramToLbp(setup);
        break;
      case kDramToStp:
        error = DramToStp(setup);
        break;
      case kLbpToDram:
        error = LbpToDram(channel);
        break;
      default:
        // MIPI transfers wait for stream data, which the simulation never produces.
        channel.armed = true;
        return 0;
    }
    if (error != 0) return error;
    ++channel.completed;
    if (setup.notify && channel.interrupt_id >= 0) {
      Event event;
      event.interrupt_id = channel.interrupt_id;
      if (dma_latency_ns > 0) {
        Schedule(clock->NowNs() + dma_latency_ns, event);
      } else {
        Raise(event.interrupt_id, 0, 0);
      }
    }
    return 0;
  }

  int Bind(int client, const uint8_t* record) {
    const int32_t channel_id = Get<int32_t>(record, 0);
    const int32_t interrupt_id = Get<int32_t>(record, 4);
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
    const uint32_t channel_id = Get<uint32_t>(record, 0);
    const uint64_t address = Get<uint64_t>(record, 8);
    const uint64_t length = Get<uint64_t>(record, 16);
    if (int error = ChannelAccess(client, channel_id)) return error;
    DmaChannel& channel = channels[channel_id];
    if (!channel.read_back_ready) return ENODATA;
    if (length > channel.read_back.size()) return EINVAL;
    if (int error = CopyToCaller(address, channel.read_back.data(), length)) return error;
    channel.read_back_ready = false;
    channel.read_back.clear();
    return 0;
  }

  // --- Interrupt wait.

  int Wait(std::vector<uint8_t>& block, std::unique_lock<std::mutex>& lock) {
    uint8_t* header = block.data();
    const uint32_t count = Get<uint32_t>(header, 0);
    const uint32_t required_count = Get<uint32_t>(header, 4);
    const int64_t timeout_ns = Get<int64_t>(header, 8);
    const bool resumed = Get<uint32_t>(header, 16) != 0;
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
      const uint8_t* entry = header + kWaitHeaderSize + i * kWaitEntrySize;
      const int32_t id = Get<int32_t>(entry, 16);
      if (id < 0 || static_cast<size_t>(id) >= pending.size() || id >= 64) return EINVAL;
      if ((ids >> id) & 1) return EINVAL;
      ids |= uint64_t{1} << id;
      const uint8_t flags = entry[20];
      entries.push_back({id, (flags & 2) != 0, (flags & 1) != 0, resumed && entry[21] != 0});
      if (flags & 2) ++flagged_required;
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
        uint8_t* out = header + kWaitHeaderSize + i * kWaitEntrySize;
        Put<int64_t>(out, 0, interrupt.timestamp_ns);
        Put<int32_t>(out, 8, interrupt.error);
        Put<uint16_t>(out, 12, interrupt.data);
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
    Put<int64_t>(header, 8, remaining);
    const bool resume = (result == 0 && complete && required_count > 0 && !all_required) || result == EINTR;
    Put<uint32_t>(header, 16, resume ? 1 : 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      header[kWaitHeaderSize + i * kWaitEntrySize + 21] = entries[i].fired ? 1 : 0;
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
    } else if (_IOC_DIR(request) & _IOC_WRITE) {
      error = ReadRecord(request, value, &record);
      received.record = record;
    }
    if (error == 0) error = ScriptedFailure(request);
    int result = 0;
    if (error == 0) error = Dispatch(request, value, record, &result, lock);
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
      const uint32_t count = Get<uint32_t>(record->data(), 0);
      if (count == 0 || count > kMaxWaitEntries) return EINVAL;
      record->resize(kWaitHeaderSize + count * kWaitEntrySize);
      return CopyFromCaller(record->data(), address, record->size());
    }
    record->resize(_IOC_SIZE(request));
    return CopyFromCaller(record->data(), address, record->size());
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
      case kGetCapabilitiesIpu: {
        uint8_t caps[kCapabilitiesSize] = {};
        Put<uint32_t>(caps, 0, s.capabilities.version_major);
        Put<uint32_t>(caps, 4, s.capabilities.version_minor);
        Put<uint32_t>(caps, 8, s.capabilities.version_build);
        Put<uint32_t>(caps, 12, s.capabilities.hardware_id);
        Put<uint32_t>(caps, 16, s.capabilities.num_stps);
        Put<uint32_t>(caps, 20, s.capabilities.num_interrupts);
        Put<uint32_t>(caps, 24, s.capabilities.num_lbps);
        Put<uint32_t>(caps, 28, s.capabilities.num_dma_channels);
        caps[32] = s.capabilities.on_qemu ? 1 : 0;
        caps[33] = s.capabilities.on_fpga ? 1 : 0;
        return CopyToCaller(value, caps, sizeof(caps));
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
  state_->line_buffers[lbp][line_buffer] = {true, base, width, components, rows};
  return true;
}

std::shared_ptr<SimulatedIpu> InstallSimulatedIpuIfAbsent() {
  static std::mutex install_mutex;
  std::lock_guard<std::mutex> lock(install_mutex);
  if (std::shared_ptr<SimulatedDevice> claimed = FindDevice(kIpuDevicePath)) {
    return std::dynamic_pointer_cast<SimulatedIpu>(claimed);
  }
  if (access(kIpuDevicePath, F_OK) == 0) return nullptr;
  auto device = std::make_shared<SimulatedIpu>();
  RegisterDevice(kIpuDevicePath, device);
  return device;
}

}  // namespace platform
