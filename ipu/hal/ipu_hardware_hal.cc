#include "ipu/hal/ipu_hardware_hal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ios>

#include "absl/time/time.h"
#include "ipu/hal/hal_interface.h"
#include "platform/device_files.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "driver records are little-endian");

HalInterface::~HalInterface() = default;

namespace {

using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
using ulx_hal::DMA_CHANNEL_TERMINAL_STP;

// Driver requests ('p' 0x70 for most commands, 't' 0x74 for the DMA resets, 'a' 0x61 for the
// newer driver interface's records).
constexpr unsigned long kGetCapabilities = 0x80247001;
constexpr unsigned long kResetIpu = 0x7052;
constexpr unsigned long kResetDma = 0x7401;
constexpr unsigned long kResetDmaChannel = 0x40047402;
constexpr unsigned long kSetupDmaOlder = 0x40887003;
constexpr unsigned long kSetupDmaNewer = 0x40986102;
constexpr unsigned long kStartDma = 0x40047004;
constexpr unsigned long kBindDmaInterrupt = 0x40087005;
constexpr unsigned long kUnbindDmaInterrupt = 0x40047006;
constexpr unsigned long kWaitInterrupts = 0xc018700b;
constexpr unsigned long kDmaReadBackStatus = 0x4004703a;
constexpr unsigned long kDmaReadBack = 0x40187023;
constexpr unsigned long kAllocateStp = 0x40047012;
constexpr unsigned long kAllocateLbp = 0x4004700d;
constexpr unsigned long kAllocateDmaChannel = 0x40047002;
constexpr unsigned long kAllocateInterrupt = 0x40047008;
constexpr unsigned long kAllocateMipiInput = 0x40047024;
constexpr unsigned long kAllocateMipiOutput = 0x4004702d;
constexpr unsigned long kAllocateBulk = 0x40287053;
constexpr unsigned long kReleaseStp = 0x40047015;
constexpr unsigned long kReleaseLbp = 0x40047011;
constexpr unsigned long kReleaseDmaChannel = 0x40047007;
constexpr unsigned long kReleaseInterrupt = 0x4004700c;
constexpr unsigned long kReleaseMipiInput = 0x40047025;
constexpr unsigned long kReleaseMipiOutput = 0x4004702e;

constexpr size_t kCapabilitiesSize = 36;
constexpr size_t kCapabilitiesDmaChannels = 28;
constexpr size_t kNewerSetupSize = 152;
constexpr size_t kWaitHeaderSize = 24;
constexpr size_t kWaitEntrySize = 24;

constexpr char kRecoverNote[] = " (Note: IPU Runtime may be able to recover)";

// DMA transfer types of the set-up records.
enum DmaTransferType : uint32_t {
  kDramToLbp = 0,
  kDramToStp = 1,
  kLbpToDram = 2,
  kMipiToLbp = 3,
  kLbpToMipi = 4,
  kMipiToDram = 5,
};

template <typename T>
void Put(uint8_t* record, size_t offset, T value) {
  memcpy(record + offset, &value, sizeof(value));
}

template <typename T>
T Get(const uint8_t* record, size_t offset) {
  T value;
  memcpy(&value, record + offset, sizeof(value));
  return value;
}

int64_t DramLength(const ulx_hal::DmaChannelConfig& config) {
  return config.length_in_bytes != 0 ? config.length_in_bytes
                                     : config.buffer_description.ComputeSize();
}

// The format part (40 bytes) of both set-up records.
void FillFormat(const ulx_hal::DmaChannelConfig& config, uint8_t* part) {
  const BufferDescription& buffer = config.buffer_description;
  Put<uint64_t>(part, 0, static_cast<uint32_t>(buffer.plane_stride_in_bytes_));
  Put<uint32_t>(part, 8, static_cast<uint32_t>(buffer.width_));
  Put<uint32_t>(part, 12, static_cast<uint32_t>(buffer.height_));
  Put<uint32_t>(part, 16, static_cast<uint32_t>(config.image_offset.x));
  Put<uint32_t>(part, 20, static_cast<uint32_t>(config.image_offset.y));
  Put<uint32_t>(part, 24, static_cast<uint32_t>(buffer.row_stride_in_bytes_));
  switch (buffer.rgba_packing_) {
    case BUFFER_RGBA_PACKING_DISABLED:
    case BUFFER_RGBA_PACKING_RGBA:
    case BUFFER_RGBA_PACKING_ARGB:
      Put<uint32_t>(part, 28, static_cast<uint32_t>(buffer.rgba_packing_));
      break;
    default:
      CHECK(0) << "Invalid packing format";
  }
  part[32] = static_cast<uint8_t>(buffer.bits_per_component_);
  part[33] = static_cast<uint8_t>(buffer.planes_);
  switch (buffer.layout_) {
    case BUFFER_LAYOUT_TILED:
      part[34] = 1;
      part[35] = 1;
      break;
    case BUFFER_LAYOUT_LINEAR:
      part[34] = static_cast<uint8_t>(buffer.components_per_plane_);
      break;
    default:
      CHECK(0) << "Invalid layout";
  }
  part[36] = buffer.is_raw_packing_ ? 1 : 0;
}

// The DRAM terminal part (32 bytes).
void FillDram(const ulx_hal::DmaChannelConfig& config, uint8_t* part) {
  const BufferDescription& buffer = config.buffer_description;
  if (buffer.shareable_) {
    Put<uint32_t>(part, 0, 2);
    Put<int32_t>(part, 8, buffer.share_fd_);
    Put<uint64_t>(part, 16, static_cast<uint64_t>(buffer.share_offset_bytes_));
  } else {
    if (buffer.memory_space_ != BUFFER_MEMORY_SPACE_IPU &&
        buffer.memory_space_ != BUFFER_MEMORY_SPACE_HOST) {
      CHECK(false) << "Invalid memory space";
    }
    Put<uint32_t>(part, 0, 1);
    Put<uint64_t>(part, 8, static_cast<uint64_t>(buffer.base_address_));
  }
  Put<uint64_t>(part, 24, static_cast<uint64_t>(DramLength(config)));
}

// The LBP terminal part (24 bytes in the older record, 40 in the newer).
void FillLbp(const ulx_hal::DmaChannelConfig& config, bool newer, uint8_t* part) {
  const LinebufferAddress& linebuffer_address = config.lb_address;
  if (!newer) {
    CHECK_EQ(linebuffer_address.slice_id_width, 0) << "LBP spanning not supported for DMA";
  }
  Put<uint32_t>(part, 0, static_cast<uint32_t>(linebuffer_address.pool_id));
  Put<uint32_t>(part, 4, static_cast<uint32_t>(linebuffer_address.lb_id));
  Put<uint32_t>(part, 8, static_cast<uint32_t>(linebuffer_address.ptr_id));
  Put<int32_t>(part, 12, config.lb_offset.x);
  Put<int32_t>(part, 16, config.lb_offset.y);
  part[20] = config.gather_mode ? 1 : 0;
  if (newer) {
    Put<uint32_t>(part, 24, static_cast<uint32_t>(config.noc_terminal_index));
    Put<uint32_t>(part, 28, static_cast<uint32_t>(linebuffer_address.slice_id_lsb));
    Put<uint32_t>(part, 32, static_cast<uint32_t>(linebuffer_address.slice_id_width));
  }
}

// The STP terminal part (16 bytes in the older record, 20 in the newer): the SRAM kind comes from the
// line-buffer offset's y.
void FillStp(const ulx_hal::DmaChannelConfig& config, bool newer, uint8_t* part) {
  const LinebufferAddress& linebuffer_address = config.lb_address;
  if (!newer) {
    CHECK_EQ(linebuffer_address.slice_id_width, 0) << "LBP spanning not supported for DMA";
  }
  uint32_t kind = 0;
  uint8_t sub_kind = 0;
  switch (config.lb_offset.y) {
    case 0:
      kind = 1;
      break;
    case 4:
      kind = 2;
      break;
    case 8:
      kind = 3;
      break;
    case 12:
      kind = 4;
      break;
    case 16:
      kind = 4;
      sub_kind = 1;
      break;
    default:
      CHECK(false) << "Invalid STP SRAM type";
  }
  Put<uint32_t>(part, 0, kind);
  Put<uint32_t>(part, 4, static_cast<uint32_t>(linebuffer_address.pool_id));
  Put<uint32_t>(part, 8, static_cast<uint32_t>(config.lb_offset.x));
  part[12] = sub_kind;
  if (newer) Put<uint32_t>(part, 16, static_cast<uint32_t>(config.noc_terminal_index));
}

void* ArgumentValue(int64_t value) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

}  // namespace

IpuHardwareHal::IpuHardwareHal(int fd, const IpuDescription* ipu_desc)
    : ipu_desc_(ipu_desc), fd_(fd) {
  CHECK_NE(fd_, -1);
}

IpuHardwareHal::~IpuHardwareHal() {
  platform::Close(fd_);
  free(wait_record_);
}

int IpuHardwareHal::IssueValue(unsigned long request, int64_t value) {
  const int result = platform::Ioctl(fd_, request, ArgumentValue(value));
  return result < 0 ? -errno : result;
}

int IpuHardwareHal::IssueRecord(unsigned long request, void* record) {
  const int result = platform::Ioctl(fd_, request, record);
  return result < 0 ? -errno : result;
}

// ---------------------------------------------------------------------------------------------
// Device.

int IpuHardwareHal::Initialize() {
  uint8_t capabilities[kCapabilitiesSize] = {};
  const int result = IssueRecord(kGetCapabilities, capabilities);
  if (result < 0) {
    LOG(ERROR) << "unable to get IPU capabilities, error = " << result;
    return result;
  }
  num_dma_channels_ = Get<uint32_t>(capabilities, kCapabilitiesDmaChannels);
  dma_channels_.assign(num_dma_channels_, DmaChannelEntry());
  return 0;
}

int IpuHardwareHal::ResetIpu() {
  const int result = IssueValue(kResetIpu, 0);
  if (result < 0) {
    LOG(ERROR) << "IPU reset failed, error = " << result;
    return result;
  }
  return 0;
}

int IpuHardwareHal::ResetDma() {
  const int result = IssueValue(kResetDma, 0);
  if (result < 0) {
    LOG(ERROR) << "DMA reset failed, error = " << result;
    return result;
  }
  return 0;
}

int IpuHardwareHal::ResetDmaChannel(int32_t /*dma_id*/, int32_t channel_id) {
  const int result = IssueValue(kResetDmaChannel, channel_id);
  if (result < 0) {
    LOG(ERROR) << "dma channel reset failed, error = " << result;
    return result;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// DMA.

int IpuHardwareHal::AttachDmaBuffer(int32_t dma_id, int32_t channel_id,
                                    const ulx_hal::DmaChannelConfig& dma_channel_config,
                                    bool auto_start, bool notify_on_done) {
  CHECK_EQ(dma_id, 0);
  if (channel_id < 0 || static_cast<size_t>(channel_id) >= dma_channels_.size()) {
    LOG(ERROR) << "setup dma channel" << channel_id << " failed, error = " << -EINVAL;
    return -EINVAL;
  }
  const bool newer = ipu_desc_->hardware_version_major >= 2;
  const BufferDescription& buffer = dma_channel_config.buffer_description;
  const ulx_hal::DmaChannelTerminal source = dma_channel_config.source_terminal;
  const ulx_hal::DmaChannelTerminal destination = dma_channel_config.destination_terminal;
  if (destination == DMA_CHANNEL_TERMINAL_DRAM && buffer.layout_ == BUFFER_LAYOUT_TILED &&
      (!newer || ipu_desc_->isa_version < 2)) {
    LOG(ERROR) << "TILED_4x4 layout is not supported for DRAM writes";
    return -EINVAL;
  }

  uint8_t record[kNewerSetupSize] = {};
  const size_t part_size = newer ? 40 : 32;
  uint8_t* source_part = record + 48;
  uint8_t* destination_part = source_part + part_size;
  const size_t tail = 48 + 2 * part_size;
  Put<uint32_t>(record, 0, static_cast<uint32_t>(channel_id));
  record[tail + 20] = notify_on_done ? 1 : 0;
  record[tail + 21] = auto_start ? 1 : 0;

  DmaTransferType type;
  if (source == DMA_CHANNEL_TERMINAL_DRAM && destination == DMA_CHANNEL_TERMINAL_LBP) {
    type = kDramToLbp;
    FillDram(dma_channel_config, source_part);
    FillLbp(dma_channel_config, newer, destination_part);
  } else if (source == DMA_CHANNEL_TERMINAL_DRAM && destination == DMA_CHANNEL_TERMINAL_STP) {
    type = kDramToStp;
    FillDram(dma_channel_config, source_part);
    FillStp(dma_channel_config, newer, destination_part);
  } else if (source == DMA_CHANNEL_TERMINAL_LBP && destination == DMA_CHANNEL_TERMINAL_DRAM) {
    type = kLbpToDram;
    FillLbp(dma_channel_config, newer, source_part);
    FillDram(dma_channel_config, destination_part);
  } else if (source == DMA_CHANNEL_TERMINAL_MIPI && destination == DMA_CHANNEL_TERMINAL_LBP) {
    type = kMipiToLbp;
    FillLbp(dma_channel_config, newer, destination_part);
  } else if (source == DMA_CHANNEL_TERMINAL_LBP && destination == DMA_CHANNEL_TERMINAL_MIPI) {
    type = kLbpToMipi;
    FillLbp(dma_channel_config, newer, source_part);
  } else if (source == DMA_CHANNEL_TERMINAL_MIPI && destination == DMA_CHANNEL_TERMINAL_DRAM) {
    type = kMipiToDram;
    FillDram(dma_channel_config, destination_part);
  } else {
    CHECK(false) << "Unsupported DMA configuration";
  }
  Put<uint32_t>(record, 4, type);

  // A DRAM destination given by address receives its data through the read-back after the wait.
  const bool read_back = (type == kLbpToDram || type == kMipiToDram) && !buffer.shareable_;
  if (read_back) {
    CHECK(dma_channels_[channel_id].buf == nullptr);
    CHECK_EQ(dma_channels_[channel_id].len_bytes, 0);
    dma_channels_[channel_id].buf = buffer.GetBaseAddressAsPointer();
    dma_channels_[channel_id].len_bytes = DramLength(dma_channel_config);
  }

  CheckDmaChannelOffsets(dma_channel_config, ipu_desc_->dma_desc);
  FillFormat(dma_channel_config, record + 8);

  CHECK_GT(dma_channel_config.sheet_size.x, 0);
  CHECK_GT(dma_channel_config.sheet_size.y, 0);
  CHECK_GT(dma_channel_config.stripe_height, 0);
  CHECK_GT(dma_channel_config.noc_outstanding, 0);
  CHECK_LE(dma_channel_config.noc_outstanding, ipu_desc_->dma_desc.max_noc_outstanding);
  CHECK_GT(dma_channel_config.retry_interval, 0);
  Put<int32_t>(record, tail, dma_channel_config.sheet_size.x);
  Put<int32_t>(record, tail + 4, dma_channel_config.sheet_size.y);
  Put<int32_t>(record, tail + 8, dma_channel_config.stripe_height);
  Put<int32_t>(record, tail + 12, dma_channel_config.noc_outstanding);
  Put<int32_t>(record, tail + 16, dma_channel_config.retry_interval);

  const int result = IssueRecord(newer ? kSetupDmaNewer : kSetupDmaOlder, record);
  if (result < 0) {
    // The transfer was not set up: no data will come back for this channel.
    if (read_back) dma_channels_[channel_id] = DmaChannelEntry();
    LOG(ERROR) << "setup dma channel" << channel_id << " failed, error = " << result;
    return result;
  }
  return 0;
}

int IpuHardwareHal::StartDmaTransfer(int32_t dma_id, int32_t channel_id) {
  CHECK_EQ(dma_id, 0);
  const int result = IssueValue(kStartDma, channel_id);
  if (result < 0) {
    LOG(ERROR) << "start dma transfer failed, error = " << result;
    return result;
  }
  return 0;
}

int IpuHardwareHal::BindDmaInterrupt(int32_t dma_id, int32_t channel_id, int32_t interrupt_id) {
  CHECK_EQ(dma_id, 0);
  if (interrupt_id != -1) {
    uint8_t record[8] = {};
    Put<int32_t>(record, 0, channel_id);
    Put<int32_t>(record, 4, interrupt_id);
    const int result = IssueRecord(kBindDmaInterrupt, record);
    if (result < 0) {
      LOG(ERROR) << "dma" << channel_id << ": bind to int" << interrupt_id
                 << " failed, error = " << result;
      return result;
    }
    return 0;
  }
  const int result = IssueValue(kUnbindDmaInterrupt, channel_id);
  if (result == -ENOENT) {
    LOG(WARNING) << "dma" << channel_id << ": no interrupt to unbind";
    return 0;
  }
  if (result < 0) {
    LOG(ERROR) << "dma" << channel_id << ": unbind failed, error = " << result;
    return result;
  }
  return 0;
}

int IpuHardwareHal::WriteToBuffer(const BufferDescription& /*buffer*/, void* dst_address,
                                  size_t size, const void* data) {
  CHECK(dst_address != nullptr);
  CHECK(data != nullptr);
  if (dst_address != data) memcpy(dst_address, data, size);
  return 0;
}

int IpuHardwareHal::ReadFromBuffer(const BufferDescription& /*buffer*/, const void* src_address,
                                   size_t size, void* data) {
  CHECK(src_address != nullptr);
  CHECK(data != nullptr);
  if (src_address != data) memcpy(data, src_address, size);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Interrupts.

int IpuHardwareHal::PollInterrupt(const ulx_hal::WaitInterrupts& /*wait_interrupts*/,
                                  ulx_hal::TriggeredInterrupts* /*triggered_interrupts*/) {
  LOG(ERROR) << "poll interrupt unimplemented";
  CHECK(false);
  return 0;
}

int IpuHardwareHal::WaitForInterrupts(const ulx_hal::WaitInterrupts& wait_interrupts,
                                      ulx_hal::TriggeredInterrupts* triggered_interrupts) {
  const bool initialized_ = wait_interrupts.initialized();
  CHECK(initialized_);
  const std::vector<ulx_hal::WaitInterrupts::Entry>& interrupts = wait_interrupts.interrupts();
  const size_t count = interrupts.size();
  const uint64_t mask = wait_interrupts.interrupts_mask();
  const int64_t timeout_ns = absl::ToInt64Nanoseconds(wait_interrupts.timeout());

  uint8_t* record = static_cast<uint8_t*>(wait_record_);
  if (record != nullptr && wait_mask_ == mask) {
    // A wait that returned early goes on with the time that was left; a finished one starts over.
    if (Get<int64_t>(record, 8) == 0) {
      Put<int64_t>(record, 8, timeout_ns);
      Put<uint32_t>(record, 16, 0);
    }
  } else {
    record = static_cast<uint8_t*>(calloc(1, kWaitHeaderSize + kWaitEntrySize * count));
    if (record == nullptr) return -ENOMEM;
    uint32_t required = 0;
    for (size_t i = 0; i < count; ++i) {
      uint8_t* entry = record + kWaitHeaderSize + kWaitEntrySize * i;
      Put<int32_t>(entry, 16, interrupts[i].interrupt_id);
      uint8_t flags = interrupts[i].priority ? 1 : 0;
      if (interrupts[i].count > 0) {
        flags |= 2;
        ++required;
      }
      entry[20] = flags;
    }
    Put<uint32_t>(record, 0, static_cast<uint32_t>(count));
    Put<uint32_t>(record, 4, required);
    Put<int64_t>(record, 8, timeout_ns);
    free(wait_record_);
    wait_record_ = record;
    wait_mask_ = mask;
  }

  for (size_t i = 0; i < count; ++i) {
    uint8_t* entry = record + kWaitHeaderSize + kWaitEntrySize * i;
    if (triggered_interrupts->HasInterrupt(Get<int32_t>(entry, 16))) entry[21] = 1;
  }

  int result;
  for (;;) {
    result = IssueRecord(kWaitInterrupts, record);
    triggered_interrupts->set_remaining_time(absl::Nanoseconds(Get<int64_t>(record, 8)));
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* entry = record + kWaitHeaderSize + kWaitEntrySize * i;
      if (entry[21] != 0) {
        triggered_interrupts->AddInterrupt(Get<int32_t>(entry, 16), Get<int64_t>(entry, 0),
                                           Get<int32_t>(entry, 8), Get<uint16_t>(entry, 12));
      }
    }
    if (result != -EINTR) break;
  }
  if (result == -ECANCELED) {
    Put<int64_t>(record, 8, 0);
    return -ECANCELED;
  }
  if (result < 0) return result;

  if (triggered_interrupts->HasAllInterrupts(wait_interrupts.required_interrupts_mask())) {
    Put<int64_t>(record, 8, 0);
    triggered_interrupts->set_remaining_time(absl::ZeroDuration());
  }
  return DrainDmaReadBacks();
}

int IpuHardwareHal::DrainDmaReadBacks() {
  const size_t channels = std::min<size_t>(num_dma_channels_, dma_channels_.size());
  for (size_t channel_id = 0; channel_id < channels; ++channel_id) {
    DmaChannelEntry& entry = dma_channels_[channel_id];
    if (entry.buf == nullptr) continue;
    const int status = IssueValue(kDmaReadBackStatus, static_cast<int64_t>(channel_id));
    if (status < 0) {
      LOG(ERROR) << "error getting status for dma channel_id " << channel_id << " err = " << status;
      return status;
    }
    if (status == 0) continue;
    uint8_t read_back[24] = {};
    Put<uint32_t>(read_back, 0, static_cast<uint32_t>(channel_id));
    Put<uint64_t>(read_back, 8, reinterpret_cast<uintptr_t>(entry.buf));
    Put<uint64_t>(read_back, 16, static_cast<uint64_t>(entry.len_bytes));
    const int result = IssueRecord(kDmaReadBack, read_back);
    if (result < 0) {
      LOG(ERROR) << "error reading data for dma channel_id " << channel_id << " err = " << result;
      return result;
    }
    entry = DmaChannelEntry();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Resources.

namespace {

// Logs a failed allocation of a single resource (the runtime may recover from it).
void LogAllocationFailure(const char* prefix, int32_t id, const char* text, int error) {
  LOG(WARNING) << prefix << id << text << error << kRecoverNote;
}

// Logs a failed release, or a failed allocation of a MIPI stream.
void LogErrorFailure(const char* prefix, int32_t id, const char* text, int error) {
  LOG(ERROR) << prefix << id << text << error;
}

}  // namespace

int IpuHardwareHal::AllocateProcessor(int32_t stp_id) {
  const int result = IssueValue(kAllocateStp, stp_id);
  if (result >= 0) return 0;
  LogAllocationFailure("stp", stp_id, ": unable to allocate processor , error = ", result);
  return result;
}

int IpuHardwareHal::AllocateLineBufferPool(int32_t lbp_id) {
  const int result = IssueValue(kAllocateLbp, lbp_id);
  if (result >= 0) return 0;
  LogAllocationFailure("lbp", lbp_id, ": unable to allocate line buffer pool, error = ", result);
  return result;
}

int IpuHardwareHal::AllocateDmaChannel(int32_t channel_id) {
  const int result = IssueValue(kAllocateDmaChannel, channel_id);
  if (result >= 0) return 0;
  LogAllocationFailure("dma_ch", channel_id, ": unable to allocate dma channel, error = ", result);
  return result;
}

int IpuHardwareHal::AllocateInterrupt(int32_t interrupt_id) {
  const int result = IssueValue(kAllocateInterrupt, interrupt_id);
  if (result >= 0) return 0;
  LogAllocationFailure("int", interrupt_id, ": unable to allocate interrupt , error = ", result);
  return result;
}

int IpuHardwareHal::AllocateMipiInputStream(int32_t stream_id) {
  const int result = IssueValue(kAllocateMipiInput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi input stream", stream_id, ": unable to allocate stream , error = ",
                    result);
  return result;
}

int IpuHardwareHal::AllocateMipiOutputStream(int32_t stream_id) {
  const int result = IssueValue(kAllocateMipiOutput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi output stream", stream_id, ": unable to allocate stream , error = ",
                    result);
  return result;
}

int IpuHardwareHal::AllocateBulkResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                                          uint64_t dma_channel_id_mask, uint64_t interrupt_id_mask,
                                          int64_t timeout_ns) {
  uint8_t record[40] = {};
  // STP ids start at 1: bit i of the driver's mask stands for processor i + 1.
  Put<uint64_t>(record, 0, stp_id_mask >> 1);
  Put<uint64_t>(record, 8, lbp_id_mask);
  Put<uint64_t>(record, 16, dma_channel_id_mask);
  Put<uint64_t>(record, 24, interrupt_id_mask);
  Put<uint64_t>(record, 32, static_cast<uint64_t>(timeout_ns));
  const int result = IssueRecord(kAllocateBulk, record);
  if (result >= 0) return 0;
  LOG(WARNING) << "Unable to allocate bulk resources;"
               << " stp_id_mask = " << std::hex << stp_id_mask << " lbp_id_mask = " << lbp_id_mask
               << " dma_channel_id_mask = " << dma_channel_id_mask
               << " interrupt_id_mask = " << interrupt_id_mask << " timeout_ns = " << timeout_ns
               << " , error = " << result;
  return result;
}

int IpuHardwareHal::ReleaseProcessor(int32_t stp_id) {
  const int result = IssueValue(kReleaseStp, stp_id);
  if (result >= 0) return 0;
  LogErrorFailure("stp", stp_id, ": unable to release processor , error = ", result);
  return result;
}

int IpuHardwareHal::FreeLineBufferPool(int32_t lbp_id) {
  const int result = IssueValue(kReleaseLbp, lbp_id);
  if (result >= 0) return 0;
  LogErrorFailure("lbp", lbp_id, ": unable to release line buffer pool , error = ", result);
  return result;
}

int IpuHardwareHal::ReleaseDmaChannel(int32_t channel_id) {
  const int result = IssueValue(kReleaseDmaChannel, channel_id);
  if (result >= 0) return 0;
  LogErrorFailure("dma_ch", channel_id, ": unable to release dma channel , error = ", result);
  return result;
}

int IpuHardwareHal::ReleaseInterrupt(int32_t interrupt_id) {
  const int result = IssueValue(kReleaseInterrupt, interrupt_id);
  if (result >= 0) return 0;
  LogErrorFailure("int", interrupt_id, ": unable to release interrupt , error = ", result);
  return result;
}

int IpuHardwareHal::ReleaseMipiInputStream(int32_t stream_id) {
  const int result = IssueValue(kReleaseMipiInput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi input stream", stream_id, ": unable to release stream , error = ",
                    result);
  return result;
}

int IpuHardwareHal::ReleaseMipiOutputStream(int32_t stream_id) {
  const int result = IssueValue(kReleaseMipiOutput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi output stream", stream_id, ": unable to release stream , error = ",
                    result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Stencil processors, line buffers, IPU memories, MIPI streams and performance monitors: their
// driver requests are not issued by this hardware abstraction yet. Each stops the program rather
// than answer without the device.

namespace {

[[noreturn]] void NotYetImplemented(const char* operation) {
  LOG(FATAL) << "IpuHardwareHal::" << operation << " is not implemented yet";
  abort();
}

}  // namespace

int IpuHardwareHal::StartProcessor(int32_t) { NotYetImplemented("StartProcessor"); }
int IpuHardwareHal::StopProcessor(int32_t) { NotYetImplemented("StopProcessor"); }
int IpuHardwareHal::GetProgramState(int32_t, ProcessorState*) {
  NotYetImplemented("GetProgramState");
}
int IpuHardwareHal::GetProgramCounter(int32_t, int32_t*) { NotYetImplemented("GetProgramCounter"); }
int IpuHardwareHal::GetAllProcessorStates(uint64_t*, uint64_t*) {
  NotYetImplemented("GetAllProcessorStates");
}
int IpuHardwareHal::ResumeProcessor(int32_t) { NotYetImplemented("ResumeProcessor"); }
int IpuHardwareHal::ResetProcessor(int32_t) { NotYetImplemented("ResetProcessor"); }
int IpuHardwareHal::ResetAllProcessors() { NotYetImplemented("ResetAllProcessors"); }
bool IpuHardwareHal::WaitForAllStpsIdle() { NotYetImplemented("WaitForAllStpsIdle"); }
int IpuHardwareHal::PerformanceMonitorAllocate(proto::PerformanceMonitorBlock) {
  NotYetImplemented("PerformanceMonitorAllocate");
}
int IpuHardwareHal::PerformanceMonitorRelease(proto::PerformanceMonitorBlock) {
  NotYetImplemented("PerformanceMonitorRelease");
}
int IpuHardwareHal::PerformanceMonitorConfigWrite(proto::PerformanceMonitorBlock, int32_t, int32_t,
                                                  const proto::PerformanceMonitorConfig&) {
  NotYetImplemented("PerformanceMonitorConfigWrite");
}
int IpuHardwareHal::PerformanceMonitorValueRead(proto::PerformanceMonitorBlock, int32_t, int32_t,
                                                PerformanceMonitorValue*) {
  NotYetImplemented("PerformanceMonitorValueRead");
}
int IpuHardwareHal::PerformanceMonitorValueWrite(proto::PerformanceMonitorBlock, int32_t, int32_t,
                                                 const PerformanceMonitorValue&) {
  NotYetImplemented("PerformanceMonitorValueWrite");
}
int IpuHardwareHal::PerformanceMonitorEnable(proto::PerformanceMonitorBlock, int32_t, bool, int32_t,
                                             int32_t, int32_t) {
  NotYetImplemented("PerformanceMonitorEnable");
}
bool IpuHardwareHal::GetProcessorIdle(int32_t) { NotYetImplemented("GetProcessorIdle"); }
int IpuHardwareHal::SetupLineBuffer(int32_t, int32_t, const LinebufferConfig&) {
  NotYetImplemented("SetupLineBuffer");
}
int IpuHardwareHal::ConfigureMipiInputStream(int32_t, const ulx_hal::MipiStreamConfig&, bool) {
  NotYetImplemented("ConfigureMipiInputStream");
}
int IpuHardwareHal::EnableMipiInputStream(int32_t, int32_t, bool) {
  NotYetImplemented("EnableMipiInputStream");
}
int IpuHardwareHal::EnableMipiInputStreams(const std::vector<int32_t>&, int32_t, bool) {
  NotYetImplemented("EnableMipiInputStreams");
}
int IpuHardwareHal::EnableAllMipiInputStreams(int32_t, bool) {
  NotYetImplemented("EnableAllMipiInputStreams");
}
int IpuHardwareHal::DisableMipiInputStream(int32_t) { NotYetImplemented("DisableMipiInputStream"); }
int IpuHardwareHal::DisableMipiInputStreams(const std::vector<int32_t>&) {
  NotYetImplemented("DisableMipiInputStreams");
}
int IpuHardwareHal::DisableAllMipiInputStreams() {
  NotYetImplemented("DisableAllMipiInputStreams");
}
int IpuHardwareHal::ResetMipiInputStream(int32_t) { NotYetImplemented("ResetMipiInputStream"); }
int IpuHardwareHal::CleanupMipiInputStream(int32_t) { NotYetImplemented("CleanupMipiInputStream"); }
int IpuHardwareHal::BindMipiInputStreamInterrupt(int32_t, int32_t) {
  NotYetImplemented("BindMipiInputStreamInterrupt");
}
int IpuHardwareHal::ConfigureMipiOutputStream(int32_t, const ulx_hal::MipiStreamConfig&, bool) {
  NotYetImplemented("ConfigureMipiOutputStream");
}
int IpuHardwareHal::EnableMipiOutputStream(int32_t, int32_t, bool) {
  NotYetImplemented("EnableMipiOutputStream");
}
int IpuHardwareHal::EnableMipiOutputStreams(const std::vector<int32_t>&, int32_t, bool) {
  NotYetImplemented("EnableMipiOutputStreams");
}
int IpuHardwareHal::EnableAllMipiOutputStreams(int32_t, bool) {
  NotYetImplemented("EnableAllMipiOutputStreams");
}
int IpuHardwareHal::DisableMipiOutputStream(int32_t) {
  NotYetImplemented("DisableMipiOutputStream");
}
int IpuHardwareHal::DisableMipiOutputStreams(const std::vector<int32_t>&) {
  NotYetImplemented("DisableMipiOutputStreams");
}
int IpuHardwareHal::DisableAllMipiOutputStreams() {
  NotYetImplemented("DisableAllMipiOutputStreams");
}
int IpuHardwareHal::ResetMipiOutputStream(int32_t) { NotYetImplemented("ResetMipiOutputStream"); }
int IpuHardwareHal::CleanupMipiOutputStream(int32_t) {
  NotYetImplemented("CleanupMipiOutputStream");
}
int IpuHardwareHal::BindMipiOutputStreamInterrupt(int32_t, int32_t) {
  NotYetImplemented("BindMipiOutputStreamInterrupt");
}
int IpuHardwareHal::BindStpInterrupt(int32_t, int32_t) { NotYetImplemented("BindStpInterrupt"); }
int IpuHardwareHal::SetupStencilProcessor(int32_t, const std::string&) {
  NotYetImplemented("SetupStencilProcessor");
}
int IpuHardwareHal::SetupStencilProcessor(int32_t, const std::vector<uint8_t>&) {
  NotYetImplemented("SetupStencilProcessor");
}
int IpuHardwareHal::ClearStpPcHistogram(uint64_t) { NotYetImplemented("ClearStpPcHistogram"); }
int IpuHardwareHal::EnableStpPcHistogram(uint64_t) { NotYetImplemented("EnableStpPcHistogram"); }
int IpuHardwareHal::ReadStpPcHistogram(int32_t, StpPcHistogram*) {
  NotYetImplemented("ReadStpPcHistogram");
}
int IpuHardwareHal::WriteBlobToMemory(const BufferDescription&,
                                      const common::hardware::MemoryIdentifier&) {
  NotYetImplemented("WriteBlobToMemory");
}
int IpuHardwareHal::ReadBlobFromMemory(const common::hardware::MemoryIdentifier&, int64_t,
                                       const BufferDescription&) {
  NotYetImplemented("ReadBlobFromMemory");
}
