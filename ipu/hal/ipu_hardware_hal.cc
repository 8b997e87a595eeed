/*
 * Drives an IPU through ioctl requests on one device file descriptor, turning typed calls into the
 * driver's fixed-layout records and its answers into 0 or a negated errno. Initialize() has to
 * succeed before AttachDmaBuffer() can accept a channel, because it sizes the channel table. The
 * path with the most state is DMA into DRAM given by address: AttachDmaBuffer() notes the
 * destination, WaitForInterrupts() blocks for the driver, and DrainDmaReadBacks() then fetches the
 * finished data. The channel table and the cached wait record are shared between threads under
 * mutex_.
 */
#include "ipu/hal/ipu_hardware_hal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ios>
#include <mutex>

#include "absl/time/time.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/hal/hal_interface.h"
#include "ipu/hal/ipu_types.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"

// The records go to the driver in the host's own byte order; Put() and Get() copy values without
// swapping bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "driver records are little-endian");

DEFINE_bool(sram_write_pad_to_align, false,
            "Pad unaligned or short SRAM writes through the WriteBlobToMemory() and "
            "WriteBlobToLineBufferMemory() with zeros instead of doing a read-modify-write.");

HalInterface::~HalInterface() = default;

// What the two revisions do differently with a failed request and with an argument that breaks a
// check.
//
// HAL_REQUEST_ERROR(result): the ERROR message of a request that failed with `result` (a negated
// errno). The command processor's revision appends the system's text for the error.
//
// HAL_REQUIRE(condition, refused), HAL_REQUIRE_MSG(condition, text, refused) and
// HAL_REQUIRE_OP(NAME, op, a, b, refused): a check of the DMA, line-buffer and MIPI set-ups. netrund's
// callers build these arguments themselves, so a broken one is a fatal check there; the command
// processor's come from its clients' commands, so it logs the check's text (or `text`) at ERROR and
// returns `refused`.
#if defined(IPU_HAL_CMDRUNNER_REVISION)
namespace {

// Sets errno before the message saves it, so that the message appends the text of `error`.
struct ErrnoSetter {
  explicit ErrnoSetter(int error) { errno = error; }
};
// Base classes are constructed in the order they are listed, so ErrnoSetter has to stay before
// LogMessage. With the two swapped, the message would save whatever errno held earlier.
class RequestErrorMessage : private ErrnoSetter, public base_logging::LogMessage {
 public:
  // `result` is a negated errno, so the sign is turned back here: a result of -22 sets errno to 22
  // before the text is looked up.
  RequestErrorMessage(const char* file, int line, int result)
      : ErrnoSetter(-result), LogMessage(file, line, base_logging::ERROR) {
    AppendErrno();
  }
};

}  // namespace

#define HAL_REQUEST_ERROR(result) RequestErrorMessage(__FILE__, __LINE__, (result)).stream()
// Returns from the function that uses the macro, so `refused` has to fit that function's return
// type: a negated errno in the int methods, false in the Fill functions. The do-while wrapper
// makes the macro a single statement that takes a semicolon, also under an unbraced if.
#define HAL_REFUSE_(text, refused) \
  do {                             \
    LOG(ERROR) << text;            \
    return refused;                \
  } while (0)
#define HAL_REQUIRE(condition, refused) \
  do {                                  \
    if (!(condition)) HAL_REFUSE_(#condition, refused); \
  } while (0)
#define HAL_REQUIRE_MSG(condition, text, refused) \
  do {                                            \
    if (!(condition)) HAL_REFUSE_(text, refused); \
  } while (0)
// `name` is unused in this variant; the operator itself builds both the test and the logged text.
// For example, (GT, >, x, 0, -EINVAL) with x = 0 logs "x > 0" and returns -EINVAL. The operands
// appear once in the test, so they are evaluated once.
#define HAL_REQUIRE_OP(name, op, a, b, refused)                \
  do {                                                         \
    if (!((a)op(b))) HAL_REFUSE_(#a " " #op " " #b, refused); \
  } while (0)
#else
// Drops `result`, which is why the messages at the call sites stream the number themselves.
#define HAL_REQUEST_ERROR(result) LOG(ERROR)
// `refused` is not evaluated in this variant: a failed check ends the process, so the code after
// it can rely on the condition in both variants.
#define HAL_REQUIRE(condition, refused) CHECK(condition)
#define HAL_REQUIRE_MSG(condition, text, refused) CHECK(condition) << text
#define HAL_REQUIRE_OP(name, op, a, b, refused) CHECK_##name(a, b)
#endif

namespace {

using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
using ulx_hal::DMA_CHANNEL_TERMINAL_STP;

namespace driver = platform::ipu_driver;

constexpr char kRecoverNote[] = " (Note: IPU Runtime may be able to recover)";

using driver::DmaTransferType;
using driver::kDramToLbp;
using driver::kDramToStp;
using driver::kLbpToDram;
using driver::kLbpToMipi;
using driver::kMipiToDram;
using driver::kMipiToLbp;

template <typename T>
void Put(uint8_t* record, size_t offset, T value) {
  // Copying bytes instead of writing through a cast pointer keeps this valid at offsets that are
  // not aligned for T. T has to be trivially copyable, and the caller has to make sure that offset
  // + sizeof(T) lies within the record, since nothing here checks it.
  memcpy(record + offset, &value, sizeof(value));
}

template <typename T>
T Get(const uint8_t* record, size_t offset) {
  // The counterpart of Put(), with the same demands on T and on the offset. It returns a copy, so
  // changes to the result reach the record only through another Put().
  T value;
  memcpy(&value, record + offset, sizeof(value));
  return value;
}

// An explicit length wins; a length of 0 stands for the whole buffer, as computed from its
// description. AttachDmaBuffer() uses this for the driver's record and again for the table entry,
// so the set-up and the later read-back agree on the size.
int64_t DramLength(const ulx_hal::DmaChannelConfig& config) {
  return config.length_in_bytes != 0 ? config.length_in_bytes
                                     : config.buffer_description.ComputeSize();
}

// The format part of both set-up records. The Fill functions answer false for a configuration
// they refuse.
bool FillFormat(const ulx_hal::DmaChannelConfig& config, driver::DmaFormat* part) {
  // Writes into a part that the caller has zeroed: fields not assigned on the chosen path, such as
  // `tiled` for a linear buffer, keep their 0.
  const BufferDescription& buffer = config.buffer_description;
  part->plane_stride = static_cast<uint32_t>(buffer.plane_stride_in_bytes_);
  part->width = static_cast<uint32_t>(buffer.width_);
  part->height = static_cast<uint32_t>(buffer.height_);
  part->offset_x = static_cast<uint32_t>(config.image_offset.x);
  part->offset_y = static_cast<uint32_t>(config.image_offset.y);
  part->row_stride = static_cast<uint32_t>(buffer.row_stride_in_bytes_);
  // The accepted packings travel as their numeric enum values, so renumbering that enum would
  // change what the driver receives.
  switch (buffer.rgba_packing_) {
    case BUFFER_RGBA_PACKING_DISABLED:
    case BUFFER_RGBA_PACKING_RGBA:
    case BUFFER_RGBA_PACKING_ARGB:
      part->rgba_packing = static_cast<uint32_t>(buffer.rgba_packing_);
      break;
    default:
      HAL_REQUIRE_MSG(0, "Invalid packing format", false);
  }
  part->bits_per_component = static_cast<uint8_t>(buffer.bits_per_component_);
  part->planes = static_cast<uint8_t>(buffer.planes_);
  switch (buffer.layout_) {
    case BUFFER_LAYOUT_TILED:
      // A tiled buffer is reported with one component per plane whatever its description says; the
      // linear case below takes the described number.
      part->components_per_plane = 1;
      part->tiled = 1;
      break;
    case BUFFER_LAYOUT_LINEAR:
      part->components_per_plane = static_cast<uint8_t>(buffer.components_per_plane_);
      break;
    default:
      HAL_REQUIRE_MSG(0, "Invalid layout", false);
  }
  part->raw_packing = buffer.is_raw_packing_ ? 1 : 0;
  return true;
}

// Describes the DRAM end of a transfer in one of two ways: a shared descriptor with an offset into
// it, or a plain address. Just one of them is filled, and `kind` tells the driver which. The
// length is set for both.
bool FillDram(const ulx_hal::DmaChannelConfig& config, driver::DmaDramTerminal* part) {
  const BufferDescription& buffer = config.buffer_description;
  if (buffer.shareable_) {
    part->kind = driver::kDramBySharedDescriptor;
    part->share_fd = buffer.share_fd_;
    part->share_offset = static_cast<uint64_t>(buffer.share_offset_bytes_);
  } else {
    // The memory space is tested for buffers given by address; a shared buffer skips this test
    // because its address is not used.
    if (buffer.memory_space_ != BUFFER_MEMORY_SPACE_IPU &&
        buffer.memory_space_ != BUFFER_MEMORY_SPACE_HOST) {
      HAL_REQUIRE_MSG(false, "Invalid memory space", false);
    }
    part->kind = driver::kDramByAddress;
    part->address = static_cast<uint64_t>(buffer.base_address_);
  }
  part->length = static_cast<uint64_t>(DramLength(config));
  return true;
}

// The older record carries no NoC terminal and no slice of a spanning line buffer.
bool FillLbp(const ulx_hal::DmaChannelConfig& config, bool newer, driver::DmaLbpTerminal* part) {
  const LinebufferAddress& linebuffer_address = config.lb_address;
  if (!newer) {
#if defined(IPU_HAL_CMDRUNNER_REVISION)
    HAL_REQUIRE_MSG(linebuffer_address.slice_id_width == 0, "LBP spanning not supported for DMA",
                    false);
#else
    CHECK_EQ(linebuffer_address.slice_id_width, 0) << "LBP spanning not supported for DMA";
#endif
  }
  part->pool_id = static_cast<uint32_t>(linebuffer_address.pool_id);
  part->lb_id = static_cast<uint32_t>(linebuffer_address.lb_id);
  part->ptr_id = static_cast<uint32_t>(linebuffer_address.ptr_id);
  part->offset_x = config.lb_offset.x;
  part->offset_y = config.lb_offset.y;
  part->gather_mode = config.gather_mode ? 1 : 0;
  // On the older path these three fields keep the zeros the caller put there.
  if (newer) {
    part->noc_terminal_index = static_cast<uint32_t>(config.noc_terminal_index);
    part->slice_id_lsb = static_cast<uint32_t>(linebuffer_address.slice_id_lsb);
    part->slice_id_width = static_cast<uint32_t>(linebuffer_address.slice_id_width);
  }
  return true;
}

// The SRAM kind comes from the line-buffer offset's y; the older record carries no NoC terminal.
bool FillStp(const ulx_hal::DmaChannelConfig& config, bool newer, driver::DmaStpTerminal* part) {
  const LinebufferAddress& linebuffer_address = config.lb_address;
  if (!newer) {
#if defined(IPU_HAL_CMDRUNNER_REVISION)
    HAL_REQUIRE_MSG(linebuffer_address.slice_id_width == 0, "LBP spanning not supported for DMA",
                    false);
#else
    CHECK_EQ(linebuffer_address.slice_id_width, 0) << "LBP spanning not supported for DMA";
#endif
  }
  uint32_t kind = 0;
  uint8_t sub_kind = 0;
  // The y offset acts as a selector here, not as a row. For example, y = 8 gives kind 3, while y =
  // 12 and y = 16 both give kind 4 and differ in sub_kind, 0 against 1. Values in between, such as
  // 2, are refused.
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
      HAL_REQUIRE_MSG(false, "Invalid STP SRAM type", false);
  }
  part->sram_kind = kind;
  // For a stencil-processor terminal the line-buffer address is reused: pool_id carries the
  // processor's id and the x offset carries the address inside the SRAM.
  part->stp_id = static_cast<uint32_t>(linebuffer_address.pool_id);
  part->sram_address = static_cast<uint32_t>(config.lb_offset.x);
  part->sub_kind = sub_kind;
  if (newer) part->noc_terminal_index = static_cast<uint32_t>(config.noc_terminal_index);
  return true;
}

// Where entry `i` of a wait record starts.
size_t WaitEntryOffset(size_t i) {
  // Passing the number of entries yields the size of the whole record, which is how
  // TakeWaitRecord() computes its allocation.
  return sizeof(driver::WaitHeader) + sizeof(driver::WaitEntry) * i;
}

// Some requests take their argument by value in the pointer-sized ioctl parameter. The result is
// such a number in pointer form and must not be dereferenced. Going through intptr_t keeps the
// sign of negative values.
void* ArgumentValue(int64_t value) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

}  // namespace

// Takes ownership of `fd`, which the destructor closes, but merely stores the pointer to the
// description; that object has to outlive this one. No request is issued here, so a device that
// does not answer shows up in Initialize().
IpuHardwareHal::IpuHardwareHal(int fd, const IpuDescription* ipu_desc)
    : ipu_desc_(ipu_desc), capabilities_request_(driver::kGetCapabilities), fd_(fd) {
  CHECK_NE(fd_, -1);
}

#if defined(IPU_HAL_CMDRUNNER_REVISION)
// As the constructor above, with the capabilities request chosen by the caller; Initialize()
// issues it and expects a driver::Capabilities record as the answer.
IpuHardwareHal::IpuHardwareHal(int fd, const IpuDescription* ipu_desc,
                               unsigned long capabilities_request)
    : ipu_desc_(ipu_desc), capabilities_request_(capabilities_request), fd_(fd) {
  CHECK_NE(fd_, -1);
}
#endif

// Frees the wait record with free() because TakeWaitRecord() gets it from calloc(). A null record,
// when no wait took place, is fine for free().
IpuHardwareHal::~IpuHardwareHal() {
  platform::Close(fd_);
  free(wait_record_);
}

// Sends a request whose argument is the number itself. ioctl reports failure as a negative result
// plus errno, and both are folded into one negated errno, read before another call can overwrite
// it. Results of 0 and above pass through unchanged because some requests answer with them, such
// as the idle query and the read-back status.
int IpuHardwareHal::IssueValue(unsigned long request, int64_t value) {
  const int result = platform::Ioctl(fd_, request, ArgumentValue(value));
  return result < 0 ? -errno : result;
}

// Like IssueValue(), but for requests that take the address of a record. The driver may write its
// answer into the same record, so the caller has to provide one of the size and layout that belong
// to `request`.
int IpuHardwareHal::IssueRecord(unsigned long request, void* record) {
  const int result = platform::Ioctl(fd_, request, record);
  return result < 0 ? -errno : result;
}

// ---------------------------------------------------------------------------------------------
// Device.

int IpuHardwareHal::Initialize() {
  // Zeroed first, so that a field the driver leaves alone reads as 0.
  driver::Capabilities capabilities{};
  const int result = IssueRecord(capabilities_request_, &capabilities);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "unable to get IPU capabilities, error = " << result;
    return result;
  }
  // Sizes the channel table from the driver's answer. The constructors put no entries in it, and
  // AttachDmaBuffer() refuses channel ids beyond its size. Calling this again replaces the entries
  // and so drops the notes about read-backs still to come. After a failed request the table stays
  // as it was.
  std::lock_guard<std::mutex> lock(mutex_);
  num_dma_channels_ = capabilities.num_dma_channels;
  dma_channels_.assign(num_dma_channels_, DmaChannelEntry());
  return 0;
}

// A reset drops the transfers of the channels it resets, so no data will come back for them: their
// table entries are freed for the next set-up.
int IpuHardwareHal::ResetIpu() {
  const int result = IssueValue(driver::kResetIpu, 0);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "IPU reset failed, error = " << result;
    return result;
  }
  // Reached only after the reset succeeded. If the table were cleared after a failed reset, data
  // of transfers that are still running would not be fetched by DrainDmaReadBacks().
  ForgetDmaReadBacks();
  return 0;
}

int IpuHardwareHal::ResetDma() {
  const int result = IssueValue(driver::kResetDma, 0);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "DMA reset failed, error = " << result;
    return result;
  }
  ForgetDmaReadBacks();
  return 0;
}

// Resets one channel and frees just that channel's table entry; the other channels keep their
// pending read-backs. The DMA id is ignored.
int IpuHardwareHal::ResetDmaChannel(int32_t /*dma_id*/, int32_t channel_id) {
  const int result = IssueValue(driver::kResetDmaChannel, channel_id);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "dma channel reset failed, error = " << result;
    return result;
  }
  ForgetDmaReadBack(channel_id);
  return 0;
}

// Puts the table's entries back to their default state. It takes mutex_ itself, so it must not be
// called with the lock held.
void IpuHardwareHal::ForgetDmaReadBacks() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (DmaChannelEntry& entry : dma_channels_) entry = DmaChannelEntry();
}

void IpuHardwareHal::ForgetDmaReadBack(int32_t channel_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id outside the table has no entry to clear and is passed over without an error. The sign is
  // tested before the cast, since -1 as size_t would be a huge number.
  if (channel_id >= 0 && static_cast<size_t>(channel_id) < dma_channels_.size()) {
    dma_channels_[channel_id] = DmaChannelEntry();
  }
}

// ---------------------------------------------------------------------------------------------
// DMA.

#if defined(IPU_HAL_CMDRUNNER_REVISION)
namespace {

// The text of the first offset check of the channel that fails (see CheckDmaChannelOffsets), or
// null when the offsets are aligned as the DMA engine needs.
const char* FindDmaChannelOffsetViolation(const ulx_hal::DmaChannelConfig& config,
                                          const DmaDescription& dma_description) {
  const ulx_hal::DmaOffset& image_offset = config.image_offset;
  const ulx_hal::DmaOffset& linebuffer_offset = config.lb_offset;
  const BufferDescription& buffer_description = config.buffer_description;
  // The NoC alignment applies if any of these holds: the hardware description asks for it, the
  // buffer is tiled, gather mode is on, or either end is a MIPI or internal terminal. Otherwise
  // just the byte-boundary test further down remains.
  const bool noc_alignment =
      dma_description.aligned_offsets || buffer_description.layout_ == BUFFER_LAYOUT_TILED ||
      config.gather_mode || config.source_terminal == DMA_CHANNEL_TERMINAL_MIPI ||
      config.destination_terminal == DMA_CHANNEL_TERMINAL_MIPI ||
      config.source_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL ||
      config.destination_terminal == ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
  if (noc_alignment) {
    if (!IsAlignedToNocWidth(image_offset.x)) return "IsAlignedToNocWidth(image_offset.x)";
    if (!IsAlignedToNocHeight(image_offset.y)) return "IsAlignedToNocHeight(image_offset.y)";
    if (!IsAlignedToNocWidth(linebuffer_offset.x)) return "IsAlignedToNocWidth(linebuffer_offset.x)";
    if (!IsAlignedToNocHeight(linebuffer_offset.y)) {
      return "IsAlignedToNocHeight(linebuffer_offset.y)";
    }
  }
  // A row offset has to start on a whole byte. With 10 bits per component, x = 4 gives 40 bits and
  // passes, while x = 3 gives 30 bits, leaves a remainder of 6 and is refused. The product is
  // computed in 64 bits so that a large offset cannot overflow int32_t.
  if ((int64_t{image_offset.x} * buffer_description.bits_per_component_) % 8 != 0) {
    return "Image offset must align to byte boundary";
  }
  return nullptr;
}

}  // namespace
#endif

// Sets up one DMA channel: checks the arguments, fills the format, terminal and tail parts, copies
// them into the record the hardware generation needs, and issues it. A destination in DRAM given
// by address is then noted in the channel table, for DrainDmaReadBacks() to fetch after a wait. An
// error is returned before the table is changed, so a refused set-up leaves no entry behind.
int IpuHardwareHal::AttachDmaBuffer(int32_t dma_id, int32_t channel_id,
                                    const ulx_hal::DmaChannelConfig& dma_channel_config,
                                    bool auto_start, bool notify_on_done) {
  // The records carry a channel id but no DMA id, so 0 is the one value accepted.
  HAL_REQUIRE_OP(EQ, ==, dma_id, 0, -EINVAL);
  // Held until the end, across the driver request as well. Another thread can therefore neither
  // claim the same channel nor drain the table between the busy check and the moment the entry is
  // written.
  std::lock_guard<std::mutex> lock(mutex_);
  // Also the answer for each id while the table is empty, before Initialize() has filled it.
  if (channel_id < 0 || static_cast<size_t>(channel_id) >= dma_channels_.size()) {
    LOG(ERROR) << "setup dma channel" << channel_id << " failed, error = " << -EINVAL;
    return -EINVAL;
  }
  // The hardware's major version picks the record layout and the request code together, so the two
  // cannot be mixed.
  const bool newer = ipu_desc_->hardware_version_major >= 2;
  const BufferDescription& buffer = dma_channel_config.buffer_description;
  const ulx_hal::DmaChannelTerminal source = dma_channel_config.source_terminal;
  const ulx_hal::DmaChannelTerminal destination = dma_channel_config.destination_terminal;
  // Tiled writes to DRAM need both a major hardware version of at least 2 and an ISA version of at
  // least 2. Hardware version 2 with ISA version 1 is refused, for instance.
  if (destination == DMA_CHANNEL_TERMINAL_DRAM && buffer.layout_ == BUFFER_LAYOUT_TILED &&
      (!newer || ipu_desc_->isa_version < 2)) {
    LOG(ERROR) << "TILED_4x4 layout is not supported for DRAM writes";
    return -EINVAL;
  }

  // The parts of the record; the older record holds each terminal's first bytes.
  driver::DmaFormat format{};
  // Both ends start out zeroed. A MIPI terminal has no part of its own, so on the MIPI paths below
  // that end is sent as zeros.
  driver::DmaTerminal source_part{};
  driver::DmaTerminal destination_part{};
  driver::DmaSetupTail tail{};
  tail.notify_on_done = notify_on_done ? 1 : 0;
  tail.auto_start = auto_start ? 1 : 0;
  // The format first: the terminal parts compute the DRAM buffer's size from its layout.
  if (!FillFormat(dma_channel_config, &format)) return -EINVAL;

  DmaTransferType type = kDramToLbp;
  bool filled = false;
  // Maps the pair of terminals to a transfer type and fills the ends that have a part. The &&
  // stops at the first part that refuses, leaving `filled` false. Pairs not listed, such as DRAM
  // to MIPI or a stencil processor as the source, end in the last branch.
  if (source == DMA_CHANNEL_TERMINAL_DRAM && destination == DMA_CHANNEL_TERMINAL_LBP) {
    type = kDramToLbp;
    filled =
        FillDram(dma_channel_config, &source_part.dram) && FillLbp(dma_channel_config, newer, &destination_part.lbp);
  } else if (source == DMA_CHANNEL_TERMINAL_DRAM && destination == DMA_CHANNEL_TERMINAL_STP) {
    type = kDramToStp;
    filled =
        FillDram(dma_channel_config, &source_part.dram) && FillStp(dma_channel_config, newer, &destination_part.stp);
  } else if (source == DMA_CHANNEL_TERMINAL_LBP && destination == DMA_CHANNEL_TERMINAL_DRAM) {
    type = kLbpToDram;
    filled =
        FillLbp(dma_channel_config, newer, &source_part.lbp) && FillDram(dma_channel_config, &destination_part.dram);
  } else if (source == DMA_CHANNEL_TERMINAL_MIPI && destination == DMA_CHANNEL_TERMINAL_LBP) {
    type = kMipiToLbp;
    filled = FillLbp(dma_channel_config, newer, &destination_part.lbp);
  } else if (source == DMA_CHANNEL_TERMINAL_LBP && destination == DMA_CHANNEL_TERMINAL_MIPI) {
    type = kLbpToMipi;
    filled = FillLbp(dma_channel_config, newer, &source_part.lbp);
  } else if (source == DMA_CHANNEL_TERMINAL_MIPI && destination == DMA_CHANNEL_TERMINAL_DRAM) {
    type = kMipiToDram;
    filled = FillDram(dma_channel_config, &destination_part.dram);
  } else {
    HAL_REQUIRE_MSG(false, "Unsupported DMA configuration", -EINVAL);
  }
  // The part that refused has already logged its reason, so nothing more is logged here.
  if (!filled) return -EINVAL;

  // A DRAM destination given by address receives its data through the read-back after the wait.
  const bool read_back = (type == kLbpToDram || type == kMipiToDram) && !buffer.shareable_;
  if (read_back) {
    // A channel holds at most one pending read-back. Setting it up again before
    // DrainDmaReadBacks() or a reset has freed the entry would overwrite the address the earlier
    // data still has to go to.
    HAL_REQUIRE(dma_channels_[channel_id].buf == nullptr, -EBUSY);
    HAL_REQUIRE_OP(EQ, ==, dma_channels_[channel_id].len_bytes, 0, -EBUSY);
  }

#if defined(IPU_HAL_CMDRUNNER_REVISION)
  // Runs after the terminals are known to be a supported pair but before the driver is involved,
  // so a misaligned configuration changes nothing.
  if (const char* violation =
          FindDmaChannelOffsetViolation(dma_channel_config, ipu_desc_->dma_desc)) {
    LOG(ERROR) << violation;
    return -EINVAL;
  }
#else
  CheckDmaChannelOffsets(dma_channel_config, ipu_desc_->dma_desc);
#endif

  // These limits have to hold before the values are copied into the tail. Zero is refused for all
  // of them, and the outstanding NoC requests are also bounded by the maximum in the hardware
  // description: with a maximum of 16, the values 1 to 16 pass.
  HAL_REQUIRE_OP(GT, >, dma_channel_config.sheet_size.x, 0, -EINVAL);
  HAL_REQUIRE_OP(GT, >, dma_channel_config.sheet_size.y, 0, -EINVAL);
  HAL_REQUIRE_OP(GT, >, dma_channel_config.stripe_height, 0, -EINVAL);
  HAL_REQUIRE_OP(GT, >, dma_channel_config.noc_outstanding, 0, -EINVAL);
  HAL_REQUIRE_OP(LE, <=, dma_channel_config.noc_outstanding,
                 ipu_desc_->dma_desc.max_noc_outstanding, -EINVAL);
  HAL_REQUIRE_OP(GT, >, dma_channel_config.retry_interval, 0, -EINVAL);
  tail.sheet_x = dma_channel_config.sheet_size.x;
  tail.sheet_y = dma_channel_config.sheet_size.y;
  tail.stripe_height = dma_channel_config.stripe_height;
  tail.noc_outstanding = dma_channel_config.noc_outstanding;
  tail.retry_interval = dma_channel_config.retry_interval;

  int result;
  // Both records are built from the same parts. The newer one takes the terminals whole; the older
  // one has smaller terminal fields and takes a prefix of each.
  if (newer) {
    driver::DmaSetupNewer record{};
    record.channel_id = static_cast<uint32_t>(channel_id);
    record.transfer_type = type;
    record.format = format;
    record.source = source_part;
    record.destination = destination_part;
    record.tail = tail;
    result = IssueRecord(driver::kDmaSetupNewer, &record);
  } else {
    driver::DmaSetupOlder record{};
    record.channel_id = static_cast<uint32_t>(channel_id);
    record.transfer_type = type;
    record.format = format;
    // The size comes from the destination field, so exactly as many bytes are copied as the older
    // record has room for.
    memcpy(record.source, source_part.bytes, sizeof(record.source));
    memcpy(record.destination, destination_part.bytes, sizeof(record.destination));
    record.tail = tail;
    result = IssueRecord(driver::kDmaSetupOlder, &record);
  }
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "setup dma channel" << channel_id << " failed, error = " << result;
    return result;
  }
  // Written after the driver has accepted the set-up. The buffer itself is not owned here: its
  // memory has to stay valid until the data has been read back or the entry has been cleared.
  if (read_back) {
    dma_channels_[channel_id].buf = buffer.GetBaseAddressAsPointer();
    dma_channels_[channel_id].len_bytes = DramLength(dma_channel_config);
  }
  return 0;
}

// Starts the transfer of a channel by its id. The channel table is not consulted, so a channel
// that was not set up is left for the driver to reject.
int IpuHardwareHal::StartDmaTransfer(int32_t dma_id, int32_t channel_id) {
  HAL_REQUIRE_OP(EQ, ==, dma_id, 0, -EINVAL);
  const int result = IssueValue(driver::kDmaStart, channel_id);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "start dma transfer failed, error = " << result;
    return result;
  }
  return 0;
}

// Binds the channel to an interrupt, or removes the binding when `interrupt_id` is -1. The two
// directions are separate driver requests: binding needs a record with both ids, unbinding just
// the channel number.
int IpuHardwareHal::BindDmaInterrupt(int32_t dma_id, int32_t channel_id, int32_t interrupt_id) {
  HAL_REQUIRE_OP(EQ, ==, dma_id, 0, -EINVAL);
  if (interrupt_id != -1) {
    driver::InterruptBind record{channel_id, interrupt_id};
    const int result = IssueRecord(driver::kDmaBindInterrupt, &record);
    if (result < 0) {
      HAL_REQUEST_ERROR(result) << "dma" << channel_id << ": bind to int" << interrupt_id
                                << " failed, error = " << result;
      return result;
    }
    return 0;
  }
  const int result = IssueValue(driver::kDmaUnbindInterrupt, channel_id);
  // A missing binding counts as success with a warning, because the state the caller asked for
  // already holds. Unbinding twice is therefore harmless to the caller.
  if (result == -ENOENT) {
    LOG(WARNING) << "dma" << channel_id << ": no interrupt to unbind";
    return 0;
  }
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "dma" << channel_id << ": unbind failed, error = " << result;
    return result;
  }
  return 0;
}

// Copies on the CPU and issues no driver request; `dst_address` has to be mapped in this process.
// Both pointers must be non-null even for a size of 0, since the checks come first.
int IpuHardwareHal::WriteToBuffer(const BufferDescription& /*buffer*/, void* dst_address,
                                  size_t size, const void* data) {
  CHECK(dst_address != nullptr);
  CHECK(data != nullptr);
  // Equal pointers mean the data is already in place, and memcpy() does not allow overlapping
  // ranges. Ranges that overlap partly are not handled, so callers have to keep them apart.
  if (dst_address != data) memcpy(dst_address, data, size);
  return 0;
}

// The mirror of WriteToBuffer(), with the same rules for null pointers and overlap.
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
  // Open: not built; it logs and stops.
  LOG(ERROR) << "poll interrupt unimplemented";
  CHECK(false);
  return 0;
}

// Returns a private copy of the wait record for this set of interrupts. The cache holds one
// record, keyed by the interrupt mask and the record size: a match is reused together with its
// flags and remaining time, anything else builds a new record that replaces it. An empty vector
// means that memory ran out; a successful result is not empty, because it holds at least the
// header.
std::vector<uint8_t> IpuHardwareHal::TakeWaitRecord(
    const ulx_hal::WaitInterrupts& wait_interrupts) {
  const std::vector<ulx_hal::WaitInterrupts::Entry>& interrupts = wait_interrupts.interrupts();
  const size_t count = interrupts.size();
  const uint64_t mask = wait_interrupts.interrupts_mask();
  const int64_t timeout_ns = absl::ToInt64Nanoseconds(wait_interrupts.timeout());
  const size_t size = WaitEntryOffset(count);

  std::lock_guard<std::mutex> lock(mutex_);
  uint8_t* record = static_cast<uint8_t*>(wait_record_);
  if (record != nullptr && wait_mask_ == mask && wait_record_size_ == size) {
    // A wait that returned early goes on with the time that was left; a finished one starts over.
    driver::WaitHeader header = Get<driver::WaitHeader>(record, 0);
    // A record still holding, say, 4000000 is used as it is, so the wait goes on for 4 ms even if
    // the caller passes 10 ms again. With 0 in it, the caller's timeout is written and `resumed`
    // is cleared.
    if (header.timeout_ns == 0) {
      header.timeout_ns = timeout_ns;
      header.resumed = 0;
      Put(record, 0, header);
    }
  } else {
    record = static_cast<uint8_t*>(calloc(1, size));
    // The cached record has not been touched at this point, so a failed allocation leaves the
    // previous wait intact.
    if (record == nullptr) return {};
    uint32_t required = 0;
    for (size_t i = 0; i < count; ++i) {
      driver::WaitEntry entry{};
      entry.interrupt_id = interrupts[i].interrupt_id;
      entry.flags = interrupts[i].priority ? driver::kWaitPriority : 0;
      // A positive count marks an interrupt the wait requires; the others are merely listed. For
      // counts of 1, 0 and 2, two entries get the flag and the header's required_count becomes 2,
      // the number of such entries and not the sum of their counts.
      if (interrupts[i].count > 0) {
        entry.flags |= driver::kWaitRequired;
        ++required;
      }
      Put(record, WaitEntryOffset(i), entry);
    }
    driver::WaitHeader header{};
    header.count = static_cast<uint32_t>(count);
    header.required_count = required;
    header.timeout_ns = timeout_ns;
    Put(record, 0, header);
    // The old record is freed once its replacement is complete. Pointer, size and mask are then
    // changed together under the lock, because a later match relies on all three belonging to the
    // same record.
    free(wait_record_);
    wait_record_ = record;
    wait_record_size_ = size;
    wait_mask_ = mask;
  }
  return std::vector<uint8_t>(record, record + size);
}

// Stores what the driver wrote, provided the cache still holds the record of the same wait.
// Another thread may have replaced it while this one was blocked; the answer is then dropped from
// the cache, though the caller has already received it. Comparing the size also keeps the memcpy()
// within the allocation.
void IpuHardwareHal::KeepWaitRecord(uint64_t mask, const std::vector<uint8_t>& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (wait_record_ != nullptr && wait_mask_ == mask && wait_record_size_ == record.size()) {
    memcpy(wait_record_, record.data(), record.size());
  }
}

// The wait blocks on a copy of the cached record, so that other threads can set up DMA channels
// (or wait for other interrupts) meanwhile; what the driver wrote goes back into the cache.
int IpuHardwareHal::WaitForInterrupts(const ulx_hal::WaitInterrupts& wait_interrupts,
                                      ulx_hal::TriggeredInterrupts* triggered_interrupts) {
  // An uninitialized wait description is a programming error and stops the process in both
  // revisions.
  const bool initialized_ = wait_interrupts.initialized();
  CHECK(initialized_);
  const size_t count = wait_interrupts.interrupts().size();
  const uint64_t mask = wait_interrupts.interrupts_mask();

  std::vector<uint8_t> copy = TakeWaitRecord(wait_interrupts);
  // TakeWaitRecord() reports failure through an empty vector, and running out of memory is its one
  // way to fail.
  if (copy.empty()) return -ENOMEM;
  uint8_t* record = copy.data();
  // Entries the caller's record holds are flagged as triggered. One that arrived in this record and
  // was taken off it again (a processor's debug interrupt, handled and resumed) is no longer
  // flagged, so that it may fire again within the same wait; the others keep the flag of the last
  // answer.
  const std::vector<ulx_hal::InterruptRecord>& arrived = triggered_interrupts->history();
  // Brings the flags in line with what the caller currently holds before the driver sees them. The
  // entry is copied out, changed and put back, as the record is a plain byte array.
  for (size_t i = 0; i < count; ++i) {
    driver::WaitEntry entry = Get<driver::WaitEntry>(record, WaitEntryOffset(i));
    const int32_t id = entry.interrupt_id;
    if (triggered_interrupts->HasInterrupt(id)) {
      entry.triggered = 1;
    } else if (std::any_of(arrived.begin(), arrived.end(),
                           [id](const ulx_hal::InterruptRecord& r) { return r.interrupt_id == id; })) {
      entry.triggered = 0;
    }
    Put(record, WaitEntryOffset(i), entry);
  }

  int result;
  for (;;) {
    // Blocks without holding mutex_. When a signal interrupts the request, the loop issues it
    // again with the same record, so the time and the flags the driver has left in it carry over
    // to the next attempt.
    result = IssueRecord(driver::kWaitInterrupts, record);
    // Published after each attempt and before the result is examined, so the caller learns the
    // time left even when the wait fails.
    triggered_interrupts->set_remaining_time(absl::Nanoseconds(Get<driver::WaitHeader>(record, 0).timeout_ns));
    for (size_t i = 0; i < count; ++i) {
      const driver::WaitEntry entry = Get<driver::WaitEntry>(record, WaitEntryOffset(i));
      // Triggered entries are collected whatever the result was: interrupts that arrived before an
      // interrupted, cancelled or failed wait still reach the caller.
      if (entry.triggered != 0) {
        triggered_interrupts->AddInterrupt(entry.interrupt_id, entry.timestamp_ns, entry.error, entry.data);
      }
    }
    if (result != -EINTR) break;
  }
  // Lets the steps below change the time field alone, without copying the whole header out and
  // back.
  constexpr size_t kTimeLeft = offsetof(driver::WaitHeader, timeout_ns);
  // A cancelled wait counts as finished. The 0 stored here makes TakeWaitRecord() start the next
  // wait for the same interrupts with its full timeout.
  if (result == -ECANCELED) {
    Put<int64_t>(record, kTimeLeft, 0);
    KeepWaitRecord(mask, copy);
    return -ECANCELED;
  }
  // Other failures keep the time field as the driver left it. If some time remains, the next call
  // for the same interrupts continues with it; if the field is 0, it starts over.
  if (result < 0) {
    KeepWaitRecord(mask, copy);
    return result;
  }

  // Once the required interrupts have all arrived, the wait is complete and any leftover time is
  // discarded, in the cache and for the caller. If some are still missing, the leftover time stays
  // for the next call.
  if (triggered_interrupts->HasAllInterrupts(wait_interrupts.required_interrupts_mask())) {
    Put<int64_t>(record, kTimeLeft, 0);
    triggered_interrupts->set_remaining_time(absl::ZeroDuration());
  }
  KeepWaitRecord(mask, copy);
  // The data is fetched after the interrupts are recorded. A failed read-back becomes the result
  // of the wait, so a caller can get an error here although its interrupts have arrived.
  return DrainDmaReadBacks();
}

// Fetches the data of finished transfers into the addresses that AttachDmaBuffer() noted. It looks
// at the noted channels in order of their ids and stops at the first failure: channels before it
// are already freed, while the failing one and those after it keep their entries for a later wait.
// It takes mutex_ itself and holds it across the requests, so no channel can be set up in between.
int IpuHardwareHal::DrainDmaReadBacks() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The smaller of the two numbers keeps the index inside the table.
  const size_t channels = std::min<size_t>(num_dma_channels_, dma_channels_.size());
  for (size_t channel_id = 0; channel_id < channels; ++channel_id) {
    DmaChannelEntry& entry = dma_channels_[channel_id];
    // A null address marks a channel with nothing to bring back, such as one that feeds a line
    // buffer or writes to a shared descriptor.
    if (entry.buf == nullptr) continue;
    const int status = IssueValue(driver::kDmaReadBackStatus, static_cast<int64_t>(channel_id));
    if (status < 0) {
      HAL_REQUEST_ERROR(status) << "error getting status for dma channel_id " << channel_id
                                << " err = " << status;
      return status;
    }
    // A status of 0 means there is nothing to fetch yet. The entry stays, and the next successful
    // wait asks again.
    if (status == 0) continue;
    driver::DmaReadBack read_back{};
    read_back.channel_id = static_cast<uint32_t>(channel_id);
    read_back.address = reinterpret_cast<uintptr_t>(entry.buf);
    read_back.length = static_cast<uint64_t>(entry.len_bytes);
    const int result = IssueRecord(driver::kDmaReadBack, &read_back);
    if (result < 0) {
      HAL_REQUEST_ERROR(result) << "error reading data for dma channel_id " << channel_id
                                << " err = " << result;
      return result;
    }
    // Frees the channel: AttachDmaBuffer() accepts a new set-up by address only after the entry is
    // back in its default state.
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
  HAL_REQUEST_ERROR(error) << prefix << id << text << error;
}

}  // namespace

// The single-resource calls down to ReleaseMipiOutputStream() share one pattern: the id travels as
// the request's value, results of 0 and above become 0, and a failure is logged and returned as a
// negated errno. No record of what was allocated is kept here, so matching each allocation with a
// release is up to the caller.
int IpuHardwareHal::AllocateProcessor(int32_t stp_id) {
  const int result = IssueValue(driver::kAllocateStp, stp_id);
  if (result >= 0) return 0;
  LogAllocationFailure("stp", stp_id, ": unable to allocate processor , error = ", result);
  return result;
}

int IpuHardwareHal::AllocateLineBufferPool(int32_t lbp_id) {
  const int result = IssueValue(driver::kAllocateLbp, lbp_id);
  if (result >= 0) return 0;
  LogAllocationFailure("lbp", lbp_id, ": unable to allocate line buffer pool, error = ", result);
  return result;
}

int IpuHardwareHal::AllocateDmaChannel(int32_t channel_id) {
  const int result = IssueValue(driver::kAllocateDmaChannel, channel_id);
  if (result >= 0) return 0;
  LogAllocationFailure("dma_ch", channel_id, ": unable to allocate dma channel, error = ", result);
  return result;
}

int IpuHardwareHal::AllocateInterrupt(int32_t interrupt_id) {
  const int result = IssueValue(driver::kAllocateInterrupt, interrupt_id);
  if (result >= 0) return 0;
  LogAllocationFailure("int", interrupt_id, ": unable to allocate interrupt , error = ", result);
  return result;
}

// A stream that cannot be allocated is logged as an ERROR, without the note about recovery that
// the processor, pool, channel and interrupt allocations carry.
int IpuHardwareHal::AllocateMipiInputStream(int32_t stream_id) {
  const int result = IssueValue(driver::kAllocateMipiInput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi input stream", stream_id, ": unable to allocate stream , error = ",
                    result);
  return result;
}

int IpuHardwareHal::AllocateMipiOutputStream(int32_t stream_id) {
  const int result = IssueValue(driver::kAllocateMipiOutput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi output stream", stream_id, ": unable to allocate stream , error = ",
                    result);
  return result;
}

// Asks for whole sets of resources in one request, each set given as a bit mask, and hands the
// driver the timeout for it. The result is one answer for the whole request; nothing here tells
// which resource was the obstacle.
int IpuHardwareHal::AllocateBulkResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                                          uint64_t dma_channel_id_mask, uint64_t interrupt_id_mask,
                                          int64_t timeout_ns) {
  // For example, a mask of 0b0110 names processors 1 and 2 and is sent as 0b0011. Bit 0 of the
  // caller's mask is shifted out, while the other three masks are passed without a shift.
  driver::BulkAllocation record{};
  // STP ids start at 1: bit i of the driver's mask stands for processor i + 1.
  record.stp_mask = stp_id_mask >> 1;
  record.lbp_mask = lbp_id_mask;
  record.dma_channel_mask = dma_channel_id_mask;
  record.interrupt_mask = interrupt_id_mask;
  record.timeout_ns = static_cast<uint64_t>(timeout_ns);
  const int result = IssueRecord(driver::kAllocateBulk, &record);
  if (result >= 0) return 0;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  // The preprocessor picks just the head of the statement, and the message after it is common to
  // both. The command processor logs at ERROR with the system's text, the other revision at
  // WARNING.
  HAL_REQUEST_ERROR(result)
#else
  LOG(WARNING)
#endif
      << "Unable to allocate bulk resources;"
               << " stp_id_mask = " << std::hex << stp_id_mask << " lbp_id_mask = " << lbp_id_mask
               << " dma_channel_id_mask = " << dma_channel_id_mask
               << " interrupt_id_mask = " << interrupt_id_mask << " timeout_ns = " << timeout_ns
               << " , error = " << result;
  return result;
}

int IpuHardwareHal::ReleaseProcessor(int32_t stp_id) {
  const int result = IssueValue(driver::kReleaseStp, stp_id);
  if (result >= 0) return 0;
  LogErrorFailure("stp", stp_id, ": unable to release processor , error = ", result);
  return result;
}

int IpuHardwareHal::FreeLineBufferPool(int32_t lbp_id) {
  const int result = IssueValue(driver::kReleaseLbp, lbp_id);
  if (result >= 0) return 0;
  LogErrorFailure("lbp", lbp_id, ": unable to release line buffer pool , error = ", result);
  return result;
}

int IpuHardwareHal::ReleaseDmaChannel(int32_t channel_id) {
  const int result = IssueValue(driver::kReleaseDmaChannel, channel_id);
  if (result >= 0) return 0;
  LogErrorFailure("dma_ch", channel_id, ": unable to release dma channel , error = ", result);
  return result;
}

int IpuHardwareHal::ReleaseInterrupt(int32_t interrupt_id) {
  const int result = IssueValue(driver::kReleaseInterrupt, interrupt_id);
  if (result >= 0) return 0;
  LogErrorFailure("int", interrupt_id, ": unable to release interrupt , error = ", result);
  return result;
}

int IpuHardwareHal::ReleaseMipiInputStream(int32_t stream_id) {
  const int result = IssueValue(driver::kReleaseMipiInput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi input stream", stream_id, ": unable to release stream , error = ",
                    result);
  return result;
}

int IpuHardwareHal::ReleaseMipiOutputStream(int32_t stream_id) {
  const int result = IssueValue(driver::kReleaseMipiOutput, stream_id);
  if (result >= 0) return 0;
  LogErrorFailure("mipi output stream", stream_id, ": unable to release stream , error = ",
                    result);
  return result;
}

#if defined(IPU_HAL_CMDRUNNER_REVISION)
// Takes no list of resources: one request stands for the release. If it fails, the channel table
// is left alone.
int IpuHardwareHal::ReleaseBulkResources() {
  const int result = IssueValue(driver::kReleaseBulk, 0);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "Unable to release IPU resources , error = " << result;
    return result;
  }
  // The released DMA channels drop their transfers: no data will come back for them.
  ForgetDmaReadBacks();
  return 0;
}
#endif


// ---------------------------------------------------------------------------------------------
// Stencil processors.

namespace {

// 0, or the failure after logging `text` and the error.
int LogIfFailed(int result, const char* text) {
  // Reduces each non-negative result to 0, so it does not suit requests that answer with a number.
  // `text` should end just before the number, as in "error = ", because the result is appended
  // directly.
  if (result >= 0) return 0;
  HAL_REQUEST_ERROR(result) << text << result;
  return result;
}

// The same, always without the system's text for the error.
int LogPlainIfFailed(int result, const char* text) {
  if (result >= 0) return 0;
  LOG(ERROR) << text << result;
  return result;
}

}  // namespace

int IpuHardwareHal::StartProcessor(int32_t stp_id) {
  return LogIfFailed(IssueValue(driver::kStartStp, stp_id), "start processor failed, error = ");
}

int IpuHardwareHal::StopProcessor(int32_t stp_id) {
  return LogIfFailed(IssueValue(driver::kStopStp, stp_id), "stop processor failed, error = ");
}

int IpuHardwareHal::ResumeProcessor(int32_t stp_id) {
  return LogIfFailed(IssueValue(driver::kResumeStp, stp_id), "resume processor failed, error = ");
}

int IpuHardwareHal::ResetProcessor(int32_t stp_id) {
  return LogIfFailed(IssueValue(driver::kResetStp, stp_id), "reset processor failed, error = ");
}

int IpuHardwareHal::ResetAllProcessors() {
  return LogIfFailed(IssueValue(driver::kResetAllStps, 0), "reset all processors failed, error = ");
}

// Reads the program counter and the enabled and stalled flags in one request. The record has a
// single byte for the processor, so ids have to fit in 0 to 255. `state` is written on success
// alone and must not be null.
int IpuHardwareHal::GetProgramState(int32_t stp_id, ProcessorState* state) {
  driver::ProgramState record{};
  record.stp_id = static_cast<uint8_t>(stp_id);
  const int result = IssueRecord(driver::kGetProgramState, &record);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "get program state failed, error = " << result;
    return result;
  }
  state->pc = static_cast<int32_t>(record.pc);
  state->enabled = record.enabled != 0;
  state->stalled = record.stalled != 0;
  return 0;
}

// A shortcut over GetProgramState(), which also logs the failure. The output keeps its old value
// when the request fails.
int IpuHardwareHal::GetProgramCounter(int32_t stp_id, int32_t* program_counter) {
  CHECK(program_counter != nullptr);
  ProcessorState state;
  const int result = GetProgramState(stp_id, &state);
  if (result == 0) *program_counter = state.pc;
  return result;
}

// Either pointer may be null if the caller does not need that mask. On failure neither is written.
int IpuHardwareHal::GetAllProcessorStates(uint64_t* enabled_mask, uint64_t* stalled_mask) {
  driver::AllStpStates record{};
  const int result = IssueRecord(driver::kGetAllStpStates, &record);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "get all processor states failed, error = " << result;
    return result;
  }
  if (enabled_mask != nullptr) *enabled_mask = record.enabled_mask;
  if (stalled_mask != nullptr) *stalled_mask = record.stalled_mask;
  return 0;
}

// A failed request also gives false, so false means "not known to be idle" and not necessarily
// "busy"; just the log tells the two apart.
bool IpuHardwareHal::GetProcessorIdle(int32_t stp_id) {
  const int result = IssueValue(driver::kGetStpIdle, stp_id);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "get processor idle failed, error = " << result;
    return false;
  }
  // The driver's answer has to be exactly 1; other non-negative values count as not idle.
  return result == 1;
}

// Unlike GetProcessorIdle(), this takes any non-negative answer as success, and false means that
// the request failed.
bool IpuHardwareHal::WaitForAllStpsIdle() {
  const int result = IssueValue(driver::kWaitAllStpsIdle, 0);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "wait for all stps to go idle failed, error = " << result;
    return false;
  }
  return true;
}

namespace {

// Stores the address of the program, not a copy of it, so the bytes have to stay alive and
// unchanged until the request has returned.
driver::StpProgram ProgramRecord(int32_t stp_id, const void* bytes, uint64_t length) {
  driver::StpProgram record{};
  record.stp_id = stp_id;
  record.address = reinterpret_cast<uintptr_t>(bytes);
  record.length = length;
  return record;
}

}  // namespace

// Loads a program given as text. A text of "abc" is sent with a length of 4; c_str() guarantees
// that the extra byte exists and is zero.
int IpuHardwareHal::SetupStencilProcessor(int32_t stp_id, const std::string& program_text) {
  // The terminating zero byte goes with the text.
  driver::StpProgram record = ProgramRecord(stp_id, program_text.c_str(), program_text.size() + 1);
  return LogIfFailed(IssueRecord(driver::kSetupStp, &record), "setup stencil processor failed, error = ");
}

// Loads a program given as an image. The length is exactly the size of the vector, with no
// terminator added, but the request is the same one as for text.
int IpuHardwareHal::SetupStencilProcessor(int32_t stp_id,
                                          const std::vector<uint8_t>& program_image) {
  driver::StpProgram record = ProgramRecord(stp_id, program_image.data(), program_image.size());
  return LogIfFailed(IssueRecord(driver::kSetupStp, &record), "setup stencil processor failed, error = ");
}

// An id of -1 removes the binding. Unlike the DMA and MIPI variants, a missing binding gets no
// special treatment: -ENOENT is logged and returned like other failures.
int IpuHardwareHal::BindStpInterrupt(int32_t stp_id, int32_t interrupt_id) {
  if (interrupt_id == -1) {
    return LogIfFailed(IssueValue(driver::kUnbindStpInterrupt, stp_id), "unbind stp interrupt failed, error = ");
  }
  driver::InterruptBind record{stp_id, interrupt_id};
  return LogIfFailed(IssueRecord(driver::kBindStpInterrupt, &record), "bind stp interrupt failed, error = ");
}

// The mask itself is the request's argument. The cast to a signed type keeps its bit pattern, so
// bit 63 gets through as well.
int IpuHardwareHal::ClearStpPcHistogram(uint64_t stp_mask) {
  return LogIfFailed(IssueValue(driver::kPcHistogramClear, static_cast<int64_t>(stp_mask)),
                     "TSL_STP_PC_HISTOGRAM_CLEAR failed, error = ");
}

int IpuHardwareHal::EnableStpPcHistogram(uint64_t stp_mask) {
  return LogIfFailed(IssueValue(driver::kPcHistogramEnable, static_cast<int64_t>(stp_mask)),
                     "TSL_STP_PC_HISTOGRAM_ENABLE failed, error = ");
}

// Reads the sample total and one 32-bit count per instruction-memory entry of a processor. Header
// and counts share one heap block, because their number depends on the hardware description.
// `histogram` is left unchanged on failure, and the block is freed on each path after the
// allocation.
int IpuHardwareHal::ReadStpPcHistogram(int32_t stp_id, StpPcHistogram* histogram) {
  // A negative size in the description is treated as 0, since converted to size_t it would ask for
  // an enormous allocation.
  const size_t entries =
      static_cast<size_t>(std::max(ipu_desc_->stp_desc.instruction_memory_entries_, 0));
  // The driver writes the header and one count per instruction-memory entry behind it.
  driver::PcHistogramHeader header{};
  // Room for the header plus 4 bytes per count: 512 entries need 2048 bytes behind the header.
  uint8_t* block = static_cast<uint8_t*>(calloc(1, sizeof(header) + 4 * entries));
  if (block == nullptr) {
    LOG(ERROR) << "TSL_STP_PC_HISTOGRAM_READ failed, error = " << -ENOMEM;
    return -ENOMEM;
  }
  header.stp_id = stp_id;
  Put(block, 0, header);
  const int result = IssueRecord(driver::kPcHistogramRead, block);
  if (result < 0) {
    free(block);
    HAL_REQUEST_ERROR(result) << "TSL_STP_PC_HISTOGRAM_READ failed, error = " << result;
    return result;
  }
  histogram->value = Get<driver::PcHistogramHeader>(block, 0).samples;
  // Resized to the described number of entries before the copy, so the vector has room for it and
  // any older, longer content is cut off.
  histogram->counts.resize(entries);
  // With no entries, data() may be null, and memcpy() must not be given a null pointer even for 0
  // bytes.
  if (entries > 0) memcpy(histogram->counts.data(), block + sizeof(header), 4 * entries);
  free(block);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Line buffers.

int IpuHardwareHal::SetupLineBuffer(int32_t lbp_id, int32_t lb_id, const LinebufferConfig& config) {
  // The checks come before the record is built, so a refused configuration does not reach the
  // driver. Row counts may be 0 but not negative, while an enabled sb needs at least one column.
  // Rows, columns and offsets also have to lie on the NoC grid.
  HAL_REQUIRE_OP(GE, >=, config.fb_rows, 0, -EINVAL);
  HAL_REQUIRE_OP(GE, >=, config.sb_rows, 0, -EINVAL);
  if (config.sb_enable) HAL_REQUIRE_OP(GT, >, config.sb_cols, 0, -EINVAL);
  HAL_REQUIRE(IsAlignedToNocHeight(config.fb_rows), -EINVAL);
  HAL_REQUIRE(IsAlignedToNocHeight(config.sb_rows), -EINVAL);
  HAL_REQUIRE(IsAlignedToNocHeight(config.fb_offset), -EINVAL);
  HAL_REQUIRE(IsAlignedToNocWidth(config.sb_cols), -EINVAL);
  HAL_REQUIRE_OP(GE, >=, config.num_reuse_rows, 0, -EINVAL);
  HAL_REQUIRE(IsAlignedToNocWidth(config.image_offset.x), -EINVAL);
  HAL_REQUIRE(IsAlignedToNocHeight(config.image_offset.y), -EINVAL);

  // The narrow fields take the low bits of the configuration's values.
  // The older record is the newer one's first part.
  driver::LineBufferSetupNewer record{};
  // Filling through this reference serves both hardware generations with the same assignments.
  driver::LineBufferSetupOlder& base = record.base;
  base.image_offset_x = config.image_offset.x;
  base.image_offset_y = config.image_offset.y;
  base.fb_offset = config.fb_offset;
  base.lbp_id = static_cast<uint8_t>(lbp_id);
  base.lb_id = static_cast<uint8_t>(lb_id);
  // A byte field holds 0 to 255: a value of 260 would arrive as 4. The 16-bit fields below wrap in
  // the same way at 65536.
  base.num_consumers = static_cast<uint8_t>(config.num_consumers);
  base.num_reuse_rows = static_cast<uint8_t>(config.num_reuse_rows);
  base.num_components = static_cast<uint8_t>(config.num_components);
  base.image_offset_z = static_cast<uint8_t>(config.image_offset.z);
  base.fb_rows = static_cast<uint16_t>(config.fb_rows);
  base.image_width = static_cast<uint16_t>(config.image_width);
  base.image_height = static_cast<uint16_t>(config.image_height);
  base.sb_rows = static_cast<uint16_t>(config.sb_rows);
  base.sb_cols = static_cast<uint16_t>(config.sb_cols);
  base.fb_base_addr = static_cast<uint32_t>(config.fb_base_addr);
  base.sb_base_addr = static_cast<uint32_t>(config.sb_base_addr);
  base.padding_method = static_cast<uint32_t>(config.padding.method);
  base.padding_value_or_period = static_cast<uint16_t>(config.padding.value_or_period);
  const bool newer = ipu_desc_->hardware_version_major >= 2;
  // Chaining and physical addressing exist in the newer record alone; on older hardware these
  // settings of the configuration are not sent.
  if (newer) {
    record.enable_chaining = config.enable_chaining ? 1 : 0;
    record.physical_addressing = config.addr_mode == LinebufferAddrMode::kPhysical ? 1 : 0;
  }
  // The address is the same in both cases; the request code tells the driver how much of the
  // record to use.
  const int result = IssueRecord(newer ? driver::kSetupLineBufferNewer : driver::kSetupLineBufferOlder, &record);
  return LogIfFailed(result, "setup line buffer failed, error = ");
}

// ---------------------------------------------------------------------------------------------
// Memories.

namespace {

using common::hardware::MemoryIdentifier;
using common::hardware::MemoryRegion;

// The SRAM kind of the linear records: 1 instruction, 2 constant, 3 scalar memory; 0 for the
// line-buffer pool.
uint32_t SramKind(common::hardware::MemoryType type) {
  // Depends on the numeric values of MemoryType: the added 1 leaves 0 free for the line-buffer
  // pool. Reordering that enum would silently send the wrong kind.
  return static_cast<uint32_t>(type) + 1;
}

// The linear record of the line-buffer pool and the linear stencil-processor memories.
driver::LinearTransfer LinearRecord(uint64_t host_address, uint64_t length, const MemoryIdentifier& memory,
                                    uint32_t sram_kind, bool pad) {
  // Shared by reads and writes: `host_address` is the source of a write and the destination of a
  // read, and the request code gives the direction. Instruction memory is marked twice, through
  // sram_kind and through a flag of its own.
  driver::LinearTransfer record{};
  record.address = host_address;
  record.length = length;
  record.offset = memory.offset;
  record.node_id = memory.node.id;
  record.sram_kind = static_cast<int32_t>(sram_kind);
  record.instruction = sram_kind == driver::kSramInstruction ? 1 : 0;
  record.pad_to_align = pad ? 1 : 0;
  return record;
}

// A range test on the enum, so the order of its enumerators matters: a kind inserted between these
// two is treated as a vector memory and sent in lane groups. IsLinearKind() works the same way.
bool IsVectorKind(common::hardware::MemoryType type) {
  return type >= common::hardware::STP_VECTOR_MEMORY && type <= common::hardware::STP_TEMP_REGISTER;
}

bool IsLinearKind(common::hardware::MemoryType type) {
  return type >= common::hardware::STP_INSTRUCTION_MEMORY &&
         type <= common::hardware::STP_SCALAR_DATA_MEMORY;
}

// The kinds whose sheet includes the halo.
bool HasHalo(common::hardware::MemoryType type) {
  return type == common::hardware::STP_SHEET_MEMORY || type == common::hardware::STP_SHIFT_REGISTER;
}

// The register kinds travel with the register byte set.
bool IsRegisterKind(common::hardware::MemoryType type) {
  return type == common::hardware::STP_VECTOR_REGISTER ||
         type == common::hardware::STP_SHIFT_REGISTER ||
         type == common::hardware::STP_TEMP_REGISTER;
}

// The vector record: one lane group of one plane.
driver::VectorTransfer VectorRecord(const uint16_t* lanes, size_t count, int32_t column, int32_t row, int32_t plane,
                                    const MemoryIdentifier& memory) {
  // `column` and `row` count lane groups, not lanes, and the length is in bytes: 16 lanes make 32.
  // The record points at the caller's lanes, which have to stay in place until the request
  // returns; for a read, the driver fills them.
  driver::VectorTransfer record{};
  record.address = reinterpret_cast<uintptr_t>(lanes);
  record.length = count * sizeof(uint16_t);
  record.column = column;
  record.row = row;
  record.plane = plane;
  record.stp_id = memory.node.id;
  record.registers = IsRegisterKind(memory.type) ? 1 : 0;
  return record;
}

}  // namespace

// Picks the transfer by node type and then by memory kind, since the driver has separate requests
// for linear, vector and broadcast writes. The source has to be in host memory, because its
// address is used from this process. Other combinations are logged and answered with -EOPNOTSUPP.
int IpuHardwareHal::WriteBlobToMemory(const BufferDescription& source,
                                      const MemoryIdentifier& memory) {
  if (source.memory_space_ != BUFFER_MEMORY_SPACE_HOST) {
    LOG(ERROR) << "write blob from other than host RAM is not supported";
    return -EOPNOTSUPP;
  }
  switch (memory.node.type) {
    case common::hardware::LBP_NODE:
      return WriteBlobToLineBufferMemory(source, memory);
    case common::hardware::STP_NODE:
      if (IsLinearKind(memory.type)) return WriteStpLinear(source, memory);
      if (IsVectorKind(memory.type)) return WriteStpVector(source, memory);
      // Broadcast memory falls outside both range tests above and is matched by name. It can be
      // written but not read: ReadBlobFromMemory() has no case for it.
      if (memory.type == common::hardware::STP_VECTOR_BROADCAST_MEMORY) {
        return WriteStpBroadcast(source, memory);
      }
      LOG(ERROR) << "unsupported memory type";
      return -EOPNOTSUPP;
    default:
      LOG(ERROR) << "write blob to unsupported node type";
      return -EOPNOTSUPP;
  }
}

// Sends the buffer as one run of bytes from its base address, with the size computed from its
// description. Rows and planes are not visited one by one.
int IpuHardwareHal::WriteBlobToLineBufferMemory(const BufferDescription& source,
                                                const MemoryIdentifier& memory) {
  driver::LinearTransfer record =
      LinearRecord(static_cast<uint64_t>(source.base_address_), static_cast<uint64_t>(source.ComputeSize()), memory,
                   driver::kSramLinebuffer, FLAGS_sram_write_pad_to_align);
  return LogIfFailed(IssueRecord(driver::kLbpWrite, &record), "lbp write failed, error = ");
}

// Differs from the line-buffer write in the request code and in the SRAM kind taken from the
// memory type. The padding flag applies here too, but not to vector and broadcast writes.
int IpuHardwareHal::WriteStpLinear(const BufferDescription& source,
                                   const MemoryIdentifier& memory) {
  driver::LinearTransfer record =
      LinearRecord(static_cast<uint64_t>(source.base_address_), static_cast<uint64_t>(source.ComputeSize()), memory,
                   SramKind(memory.type), FLAGS_sram_write_pad_to_align);
  return LogIfFailed(IssueRecord(driver::kStpLinearWrite, &record), "stp linear write failed, error = ");
}

// Turns a byte offset into the plane number used by the vector records. A sheet of 20 by 20 lanes
// of 2 bytes takes 800 bytes, so an offset of 1600 gives plane 2; the division drops a remainder,
// so 1700 gives plane 2 as well. The width and height include the halo for the kinds that have
// one, which changes the size of a plane.
int32_t IpuHardwareHal::FirstVectorPlane(const MemoryIdentifier& memory) const {
  const StencilProcessorDescription& stp = ipu_desc_->stp_desc;
  const bool has_halo = HasHalo(memory.type);
  const int64_t sheet_bytes = int64_t{stp.GetSheetWidth(has_halo)} *
                              GetMemoryEntrySizeBytes(memory.type) *
                              stp.GetSheetHeight(has_halo);
  int64_t plane = memory.offset / sheet_bytes;
  // These kinds come behind others in the driver's numbering: spill memory after the
  // private-memory halo entries, temporary registers after the shift registers. With 8 shift
  // registers, the first temporary register is plane 8.
  if (memory.type == common::hardware::STP_SPILL_MEMORY) {
    plane += stp.private_memory_halo_entries_;
  } else if (memory.type == common::hardware::STP_TEMP_REGISTER) {
    plane += stp.number_of_register_[OPERAND_REGISTER_Shift];
  }
  return static_cast<int32_t>(plane);
}

// A sheet of `height` rows and `width` columns of lanes is sent one lane group at a time: rows of
// lane groups are height / lane_group_height_, columns width / lane_group_width_.
int IpuHardwareHal::WriteStpVector(const BufferDescription& source,
                                   const MemoryIdentifier& memory) {
  const StencilProcessorDescription& stp = ipu_desc_->stp_desc;
  const int32_t entry_size = GetMemoryEntrySizeBytes(memory.type);
  // The lanes are moved through a uint16_t buffer, so a kind with another entry size would be sent
  // with a wrong length.
  CHECK_EQ(entry_size, 2);
  const int64_t group_rows = base::DivideExactly(source.height_, stp.lane_group_height_);
  const int64_t group_columns = base::DivideExactly(source.width_, stp.lane_group_width_);
  const int32_t first_plane = FirstVectorPlane(memory);
  // One buffer is reused for each lane group. This is possible because the request for one group
  // has returned before the next is gathered.
  std::vector<uint16_t> lanes(static_cast<size_t>(stp.lane_group_height_) * stp.lane_group_width_);
  for (int64_t p = 0; p < source.planes_; ++p) {
    for (int64_t g = 0; g < group_rows; ++g) {
      for (int64_t f = 0; f < group_columns; ++f) {
        // Gathers one lane group row by row into consecutive lanes. With groups 4 lanes wide,
        // group column 2 and j = 1 read x = 9 of the source. ReadStpVector() scatters in the same
        // order, so the two have to be changed together.
        size_t n = 0;
        for (int32_t i = 0; i < stp.lane_group_height_; ++i) {
          for (int32_t j = 0; j < stp.lane_group_width_; ++j) {
            const int64_t x = f * stp.lane_group_width_ + j;
            const int64_t y = g * stp.lane_group_height_ + i;
            lanes[n++] = static_cast<uint16_t>(
                source.ReadComponent(x, y, p * source.components_per_plane_));
          }
        }
        driver::VectorTransfer record =
            VectorRecord(lanes.data(), lanes.size(), static_cast<int32_t>(f), static_cast<int32_t>(g),
                         first_plane + static_cast<int32_t>(p), memory);
        const int result = IssueRecord(driver::kStpVectorWrite, &record);
        // Stops at the first failure. Lane groups sent before it remain in the processor's memory,
        // so a failed write can leave the sheet partly updated.
        if (result < 0) {
          HAL_REQUEST_ERROR(result) << "stp vector write failed, error = " << result;
          return result;
        }
      }
    }
  }
  return 0;
}

// Sends the whole buffer in one request, unlike WriteStpVector(). Only the starting plane is
// derived from the offset, and the size of a plane is that of the SIMD array, without a halo: 16
// by 16 lanes of 2 bytes are 512 bytes, so an offset of 1024 gives plane 2.
int IpuHardwareHal::WriteStpBroadcast(const BufferDescription& source,
                                      const MemoryIdentifier& memory) {
  const StencilProcessorDescription& stp = ipu_desc_->stp_desc;
  const int64_t plane_bytes = int64_t{stp.simd_width_} * GetMemoryEntrySizeBytes(memory.type) *
                              stp.simd_height_;
  driver::BroadcastWrite record{};
  record.address = static_cast<uint64_t>(source.base_address_);
  record.size = static_cast<uint64_t>(source.ComputeSize());
  record.plane = static_cast<int32_t>(base::DivideExactly(memory.offset, plane_bytes));
  record.stp_id = memory.node.id;
  return LogIfFailed(IssueRecord(driver::kStpBroadcastWrite, &record), "stp vector write failed, error = ");
}

// The counterpart of WriteBlobToMemory(), with the same choice by node and memory kind. The
// destination has to be host memory with room for `size_bytes`, since the driver or
// ReadStpVector() writes straight to its address.
int IpuHardwareHal::ReadBlobFromMemory(const MemoryIdentifier& memory, int32_t size_bytes,
                                       const MemoryRegion& destination) {
  if (destination.kind != common::hardware::HOST_DRAM) {
    LOG(ERROR) << "write blob from other than host RAM is not supported";
    return -EOPNOTSUPP;
  }
  const uint64_t host_address = reinterpret_cast<uintptr_t>(destination.address);
  switch (memory.node.type) {
    case common::hardware::LBP_NODE: {
      VLOG(2) << "Reading blob from lbp memory " << memory.offset << " " << size_bytes << "\n";
      // The padding argument is false for reads whatever the command-line flag says, as padding
      // concerns writes.
      driver::LinearTransfer record =
          LinearRecord(host_address, static_cast<uint64_t>(size_bytes), memory, driver::kSramLinebuffer, false);
      return LogIfFailed(IssueRecord(driver::kLbpRead, &record), "lbp read failed, error = ");
    }
    case common::hardware::STP_NODE:
      if (IsLinearKind(memory.type)) {
        VLOG(2) << "Reading blob from stp scalar " << static_cast<int32_t>(memory.type) << " "
                << memory.offset << " " << size_bytes << "\n";
        driver::LinearTransfer record =
            LinearRecord(host_address, static_cast<uint64_t>(size_bytes), memory, SramKind(memory.type), false);
        return LogIfFailed(IssueRecord(driver::kStpLinearRead, &record), "stp linear read failed, error = ");
      }
      if (IsVectorKind(memory.type)) return ReadStpVector(memory, size_bytes, destination);
      LOG(ERROR) << "unsupported memory type";
      return -EOPNOTSUPP;
    default:
      LOG(ERROR) << "write blob to unsupported node type";
      return -EOPNOTSUPP;
  }
}

// Reads whole sheets one lane group at a time and scatters the lanes into the caller's memory. It
// uses the same plane numbering and lane order as WriteStpVector(), so data written by the one can
// be read back by the other.
int IpuHardwareHal::ReadStpVector(const MemoryIdentifier& memory, int32_t size_bytes,
                                  const MemoryRegion& destination) {
  const StencilProcessorDescription& stp = ipu_desc_->stp_desc;
  const bool has_halo = HasHalo(memory.type);
  const int32_t entry_size = GetMemoryEntrySizeBytes(memory.type);
  CHECK_EQ(entry_size, 2);
  // The destination as a sheet-sized host buffer of 16-bit lanes, one plane per vector.
  const int64_t width = stp.GetSheetWidth(has_halo);
  const int64_t height = stp.GetSheetHeight(has_halo);
  // The number of planes follows from the requested size: a sheet of 20 by 20 lanes of 2 bytes
  // takes 800 bytes, so 2400 bytes make 3 planes. The integer division ignores a remainder, and a
  // size below one sheet gives no planes.
  BufferDescription dest(
      DmaBufferLayout::Create(width, height, size_bytes / (entry_size * width * height), 16));
  // Points the description at the caller's memory, so WriteComponent() below stores directly into
  // it and no copy follows at the end.
  dest.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  dest.base_address_ = static_cast<int64_t>(reinterpret_cast<uintptr_t>(destination.address));
  // The loops compute positions from the sheet's size, so the layout must not have rounded the
  // width or height.
  CHECK_EQ(dest.width_, ipu_desc_->stp_desc.GetSheetWidth(has_halo));
  CHECK_EQ(dest.height_, ipu_desc_->stp_desc.GetSheetHeight(has_halo));

  const int64_t group_rows = base::DivideExactly(dest.height_, stp.lane_group_height_);
  const int64_t group_columns = base::DivideExactly(dest.width_, stp.lane_group_width_);
  const int32_t first_plane = FirstVectorPlane(memory);
  std::vector<uint16_t> lanes(static_cast<size_t>(stp.lane_group_height_) * stp.lane_group_width_);
  for (int64_t p = 0; p < dest.planes_; ++p) {
    for (int64_t g = 0; g < group_rows; ++g) {
      for (int64_t f = 0; f < group_columns; ++f) {
        // Clears the lanes of the previous group, so that values from it cannot show up in this
        // one if the driver fills fewer lanes.
        std::fill(lanes.begin(), lanes.end(), 0);
        driver::VectorTransfer record =
            VectorRecord(lanes.data(), lanes.size(), static_cast<int32_t>(f), static_cast<int32_t>(g),
                         first_plane + static_cast<int32_t>(p), memory);
        const int result = IssueRecord(driver::kStpVectorRead, &record);
        if (result < 0) {
          HAL_REQUEST_ERROR(result) << "stp vector read failed, error = " << result;
          return result;
        }
        // `n` runs through the lanes in the order the driver delivers them, row after row within
        // the group. If a later group fails, the groups stored so far stay in the caller's memory.
        size_t n = 0;
        for (int32_t i = 0; i < stp.lane_group_height_; ++i) {
          for (int32_t j = 0; j < stp.lane_group_width_; ++j) {
            dest.WriteComponent(f * stp.lane_group_width_ + j, g * stp.lane_group_height_ + i, p,
                                lanes[n++]);
          }
        }
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// MIPI streams.

namespace {

// The request codes of one MIPI direction. Input and output streams go through the same steps with
// different codes, so the shared methods pick one of two tables by their `input` argument instead
// of being written twice.
struct MipiRequests {
  const char* direction;  // "input" or "output"
  unsigned long configure;
  unsigned long enable;
  unsigned long disable;
  unsigned long reset;
  unsigned long cleanup;
  unsigned long bind;
  unsigned long unbind;
};

// The values are matched to the fields by position alone. As most of them have the same type, a
// swapped pair would compile and issue the wrong request.
constexpr MipiRequests kMipiInput = {"input",
                                     driver::kMipiInputConfigure,
                                     driver::kMipiInputEnable,
                                     driver::kMipiInputDisable,
                                     driver::kMipiInputReset,
                                     driver::kMipiInputCleanup,
                                     driver::kMipiInputBind,
                                     driver::kMipiInputUnbind};
constexpr MipiRequests kMipiOutput = {"output",
                                      driver::kMipiOutputConfigure,
                                      driver::kMipiOutputEnable,
                                      driver::kMipiOutputDisable,
                                      driver::kMipiOutputReset,
                                      driver::kMipiOutputCleanup,
                                      driver::kMipiOutputBind,
                                      driver::kMipiOutputUnbind};

const MipiRequests& Mipi(bool input) { return input ? kMipiInput : kMipiOutput; }

// The driver's stream masks have 32 bits.
uint32_t StreamBit(int32_t stream_id) {
  // Masking with 31 keeps the shift inside the 32-bit type, where a larger shift would be
  // undefined. Stream ids therefore have to lie in 0 to 31 to be distinct: 33 yields the same bit
  // as 1.
  return uint32_t{1} << (static_cast<uint32_t>(stream_id) & 31);
}

// Combines the ids into one mask; duplicates simply set the same bit again. An empty list has to
// be refused here, because EnableMipiStreams() and DisableMipiStreams() take a mask of 0 to mean
// all streams. `mask` is not written in that case.
bool StreamMask(const std::vector<int32_t>& stream_ids, uint32_t* mask) {
  if (stream_ids.empty()) {
    LOG(ERROR) << "no streams specified\n";
    return false;
  }
  *mask = 0;
  for (int32_t stream_id : stream_ids) *mask |= StreamBit(stream_id);
  return true;
}

}  // namespace

// Copies the stream configuration field by field into the driver's record for either direction.
// The public wrappers have checked the stripe height beforehand; the other values are passed on
// for the driver to judge. `enable` travels in the same record, so a stream can be configured and
// enabled with one request.
int IpuHardwareHal::ConfigureMipiStream(bool input, int32_t stream_id,
                                        const ulx_hal::MipiStreamConfig& stream_config,
                                        bool enable) {
  driver::MipiStreamConfig record{};
  record.stream_id = stream_id;
  record.virtual_channel = stream_config.virtual_channel();
  record.data_type = stream_config.data_type();
  record.processor_data_type = stream_config.processor_data_type();
  record.image_width = static_cast<int32_t>(stream_config.image_width());
  record.image_height = static_cast<int32_t>(stream_config.image_height());
  record.segment_end = stream_config.segment_end();
  record.segments_per_row = stream_config.segments_per_row();
  record.stripe_height = stream_config.stripe_height();
  // The segment start and the words per row are sent for input streams; for output streams both
  // stay 0.
  if (input) {
    record.segment_start = stream_config.segment_start();
    record.segment_words_per_row = stream_config.segment_words_per_row();
  }
  record.dma_channel_id = stream_config.dma_channel_id();
  record.enable = enable ? 1 : 0;
  record.one = 1;
  const int result = IssueRecord(Mipi(input).configure, &record);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "mipi " << Mipi(input).direction << " stream" << stream_id
                              << ": unable to configure , error = " << result;
    return result;
  }
  return 0;
}

// The common end of the six enable methods. Two values have a special meaning: a count of -1 asks
// for continuous operation and a mask of 0 for all streams. Both the raw value and the derived
// marker are sent, so the driver sees -1 together with continuous = 1.
int IpuHardwareHal::EnableMipiStreams(bool input, uint32_t mask, int32_t count, bool flag) {
  driver::MipiStreamEnable record{};
  record.mask = mask;
  record.count = count;
  record.continuous = count == -1 ? 1 : 0;
  record.all_streams = mask == 0 ? 1 : 0;
  // `flag` takes effect for input streams only; for outputs this yields 0 whatever the caller
  // passed.
  record.flag = input && flag ? 1 : 0;
  const int result = IssueRecord(Mipi(input).enable, &record);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "unable to enable mipi " << Mipi(input).direction
                              << " streams, error = " << result;
    return result;
  }
  return 0;
}

// As in EnableMipiStreams(), a mask of 0 selects all streams, so a caller that builds a mask has
// to rule out an empty one first.
int IpuHardwareHal::DisableMipiStreams(bool input, uint32_t mask) {
  driver::MipiStreamDisable record{};
  record.mask = mask;
  record.all_streams = mask == 0 ? 1 : 0;
  const int result = IssueRecord(Mipi(input).disable, &record);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "unable to disable mipi " << Mipi(input).direction
                              << " streams, error = " << result;
    return result;
  }
  return 0;
}

// Two boolean arguments select one of four request codes: the direction picks the table and
// `reset` the field. The wrappers pass them as literals in the order input, reset.
int IpuHardwareHal::ResetOrCleanupMipiStream(bool input, bool reset, int32_t stream_id) {
  const int result = IssueValue(reset ? Mipi(input).reset : Mipi(input).cleanup, stream_id);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "mipi " << Mipi(input).direction << " stream" << stream_id
                              << ": unable to "
               << (reset ? "reset" : "cleanup") << " stream, error = " << result;
    return result;
  }
  return 0;
}

// Follows BindDmaInterrupt(): -1 unbinds, other ids bind, and a missing binding is reported as a
// warning and a success. The log text names no direction, so input and output stream 2 both appear
// as "mipi2".
int IpuHardwareHal::BindMipiStreamInterrupt(bool input, int32_t stream_id, int32_t interrupt_id) {
  if (interrupt_id != -1) {
    driver::InterruptBind record{stream_id, interrupt_id};
    const int result = IssueRecord(Mipi(input).bind, &record);
    if (result < 0) {
      HAL_REQUEST_ERROR(result) << "mipi" << stream_id << ": bind to int" << interrupt_id
                                << " failed, error = " << result;
      return result;
    }
    return 0;
  }
  const int result = IssueValue(Mipi(input).unbind, stream_id);
  if (result == -ENOENT) {
    LOG(WARNING) << "mipi" << stream_id << ": no interrupt to unbind";
    return 0;
  }
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "mipi" << stream_id << ": unbind failed, error = " << result;
    return result;
  }
  return 0;
}

int IpuHardwareHal::ConfigureMipiInputStream(int32_t stream_id,
                                             const ulx_hal::MipiStreamConfig& stream_config,
                                             bool enable) {
  HAL_REQUIRE_OP(GT, >, stream_config.stripe_height(), 0, -EINVAL);
  return ConfigureMipiStream(true, stream_id, stream_config, enable);
}

int IpuHardwareHal::EnableMipiInputStream(int32_t stream_id, int32_t count, bool flag) {
  return EnableMipiStreams(true, StreamBit(stream_id), count, flag);
}

// Enables several streams with one request instead of one per stream. An empty list gives -EINVAL
// and leaves the driver untouched.
int IpuHardwareHal::EnableMipiInputStreams(const std::vector<int32_t>& stream_ids, int32_t count,
                                           bool flag) {
  uint32_t mask = 0;
  if (!StreamMask(stream_ids, &mask)) return -EINVAL;
  return EnableMipiStreams(true, mask, count, flag);
}

// Passes the mask 0, which EnableMipiStreams() turns into the marker for all streams.
int IpuHardwareHal::EnableAllMipiInputStreams(int32_t count, bool flag) {
  return EnableMipiStreams(true, 0, count, flag);
}

int IpuHardwareHal::DisableMipiInputStream(int32_t stream_id) {
  return DisableMipiStreams(true, StreamBit(stream_id));
}

int IpuHardwareHal::DisableMipiInputStreams(const std::vector<int32_t>& stream_ids) {
  uint32_t mask = 0;
  if (!StreamMask(stream_ids, &mask)) return -EINVAL;
  return DisableMipiStreams(true, mask);
}

int IpuHardwareHal::DisableAllMipiInputStreams() { return DisableMipiStreams(true, 0); }

int IpuHardwareHal::ResetMipiInputStream(int32_t stream_id) {
  return ResetOrCleanupMipiStream(true, true, stream_id);
}

int IpuHardwareHal::CleanupMipiInputStream(int32_t stream_id) {
  return ResetOrCleanupMipiStream(true, false, stream_id);
}

int IpuHardwareHal::BindMipiInputStreamInterrupt(int32_t stream_id, int32_t interrupt_id) {
  return BindMipiStreamInterrupt(true, stream_id, interrupt_id);
}

int IpuHardwareHal::ConfigureMipiOutputStream(int32_t stream_id,
                                              const ulx_hal::MipiStreamConfig& stream_config,
                                              bool enable) {
  HAL_REQUIRE_OP(NE, !=, stream_config.stripe_height(), 0, -EINVAL);
  return ConfigureMipiStream(false, stream_id, stream_config, enable);
}

// The output streams take no flag: the flag byte is always 0.
int IpuHardwareHal::EnableMipiOutputStream(int32_t stream_id, int32_t count, bool flag) {
  return EnableMipiStreams(false, StreamBit(stream_id), count, flag);
}

// The same list rule as for the inputs: without the check for an empty list, the mask would stay 0
// and enable the outputs altogether.
int IpuHardwareHal::EnableMipiOutputStreams(const std::vector<int32_t>& stream_ids, int32_t count,
                                            bool flag) {
  uint32_t mask = 0;
  if (!StreamMask(stream_ids, &mask)) return -EINVAL;
  return EnableMipiStreams(false, mask, count, flag);
}

int IpuHardwareHal::EnableAllMipiOutputStreams(int32_t count, bool flag) {
  return EnableMipiStreams(false, 0, count, flag);
}

int IpuHardwareHal::DisableMipiOutputStream(int32_t stream_id) {
  return DisableMipiStreams(false, StreamBit(stream_id));
}

int IpuHardwareHal::DisableMipiOutputStreams(const std::vector<int32_t>& stream_ids) {
  uint32_t mask = 0;
  if (!StreamMask(stream_ids, &mask)) return -EINVAL;
  return DisableMipiStreams(false, mask);
}

int IpuHardwareHal::DisableAllMipiOutputStreams() { return DisableMipiStreams(false, 0); }

int IpuHardwareHal::ResetMipiOutputStream(int32_t stream_id) {
  return ResetOrCleanupMipiStream(false, true, stream_id);
}

int IpuHardwareHal::CleanupMipiOutputStream(int32_t stream_id) {
  return ResetOrCleanupMipiStream(false, false, stream_id);
}

int IpuHardwareHal::BindMipiOutputStreamInterrupt(int32_t stream_id, int32_t interrupt_id) {
  return BindMipiStreamInterrupt(false, stream_id, interrupt_id);
}

// ---------------------------------------------------------------------------------------------
// Performance monitors.

namespace {


// Checks that the value is one of the known blocks and then passes its number on unchanged, so the
// protocol's numbering is also the driver's. Another value, which a protocol enum can hold, ends
// the process through LOG(FATAL); the return after it just satisfies the signature.
uint32_t DriverBlock(proto::PerformanceMonitorBlock block) {
  switch (block) {
    case proto::PERFORMANCE_MONITOR_BIF:
    case proto::PERFORMANCE_MONITOR_MMU:
    case proto::PERFORMANCE_MONITOR_DMA:
    case proto::PERFORMANCE_MONITOR_LBP:
    case proto::PERFORMANCE_MONITOR_STP:
      return static_cast<uint32_t>(block);
  }
  LOG(FATAL) << "Unreachable code ";
  return 0;
}

// Works like DriverBlock(): known modes pass through as their numbers and an unknown one is fatal.
// Adding a mode to the protocol therefore needs a case here too.
uint32_t DriverMode(proto::PerformanceMonitorMode mode) {
  switch (mode) {
    case proto::PERFORMANCE_MONITOR_DISABLED:
    case proto::PERFORMANCE_MONITOR_INCREMENT:
    case proto::PERFORMANCE_MONITOR_ACCUMULATE:
    case proto::PERFORMANCE_MONITOR_LESS_THAN_THRESHOLD:
    case proto::PERFORMANCE_MONITOR_EQUAL_TO_THRESHOLD:
    case proto::PERFORMANCE_MONITOR_GREATER_THAN_THRESHOLD:
    case proto::PERFORMANCE_MONITOR_COUNT_INCREMENT:
      return static_cast<uint32_t>(mode);
  }
  LOG(FATAL) << "Unreachable code ";
  return 0;
}

// One operation of a counter.
driver::PerformanceMonitorOperation Operation(const proto::PerformanceMonitorOp& op) {
  // Used twice by PerformanceMonitorConfigWrite(), for what increments a counter and for what
  // decrements it.
  driver::PerformanceMonitorOperation part{};
  part.sel = static_cast<uint32_t>(op.sel());
  part.mask = static_cast<uint32_t>(op.mask());
  part.match = static_cast<uint32_t>(op.match());
  part.inv = op.inv() ? 1 : 0;
  return part;
}

// The head shared by the counter records: block, core and counter.
template <typename Record>
void FillCounter(proto::PerformanceMonitorBlock block, int32_t core_id, int32_t counter_id, Record* record) {
  // A template because the configuration and value records are separate types that merely share
  // these three field names. An unknown block stops the process here, before a request is issued.
  record->block = DriverBlock(block);
  record->core_id = static_cast<uint32_t>(core_id);
  record->counter_id = static_cast<uint32_t>(counter_id);
}

}  // namespace

// Allocation and release report their failures to the caller only.
int IpuHardwareHal::PerformanceMonitorAllocate(proto::PerformanceMonitorBlock block) {
  const int result = IssueValue(driver::kPmonAllocate, DriverBlock(block));
  return result < 0 ? result : 0;
}

int IpuHardwareHal::PerformanceMonitorRelease(proto::PerformanceMonitorBlock block) {
  const int result = IssueValue(driver::kPmonRelease, DriverBlock(block));
  return result < 0 ? result : 0;
}

// Sends the whole configuration of one counter at once: mode, threshold and both operations. No
// earlier settings are read, so fields that the caller left at their protocol defaults overwrite
// what was there.
int IpuHardwareHal::PerformanceMonitorConfigWrite(proto::PerformanceMonitorBlock block,
                                                  int32_t core_id, int32_t counter_id,
                                                  const proto::PerformanceMonitorConfig& config) {
  driver::PerformanceMonitorConfig record{};
  FillCounter(block, core_id, counter_id, &record);
  record.mode = DriverMode(config.mode());
  record.threshold = config.threshold();
  record.increment = Operation(config.inc());
  record.decrement = Operation(config.dec());
  // Uses the plain variant, so this message has the same form in both revisions.
  return LogPlainIfFailed(IssueRecord(driver::kPmonConfig, &record), "PerformanceMonitorConfigWrite failed, error = ");
}

// Reads one counter: the record goes in with block, core and counter id, and comes back with the
// values. `value` is written on success alone.
int IpuHardwareHal::PerformanceMonitorValueRead(proto::PerformanceMonitorBlock block,
                                                int32_t core_id, int32_t counter_id,
                                                PerformanceMonitorValue* value) {
  driver::PerformanceMonitorValue record{};
  FillCounter(block, core_id, counter_id, &record);
  const int result = IssueRecord(driver::kPmonValueRead, &record);
  if (result < 0) {
    HAL_REQUEST_ERROR(result) << "PerformanceMonitorValueRead failed, error = " << result;
    return result;
  }
  value->count = record.count;
  value->accumulator = record.accumulator;
  value->accumulator_overflow = record.accumulator_overflow != 0;
  value->accumulator_underflow = record.accumulator_underflow != 0;
  value->count_overflow = record.count_overflow != 0;
  return 0;
}

// Sends the same record type that the read uses, including the overflow and underflow marks.
// Writing a zeroed value with its marks false therefore clears the counter and the marks together.
int IpuHardwareHal::PerformanceMonitorValueWrite(proto::PerformanceMonitorBlock block,
                                                 int32_t core_id, int32_t counter_id,
                                                 const PerformanceMonitorValue& value) {
  driver::PerformanceMonitorValue record{};
  FillCounter(block, core_id, counter_id, &record);
  record.count = value.count;
  record.accumulator = value.accumulator;
  record.accumulator_overflow = value.accumulator_overflow ? 1 : 0;
  record.accumulator_underflow = value.accumulator_underflow ? 1 : 0;
  record.count_overflow = value.count_overflow ? 1 : 0;
  return LogIfFailed(IssueRecord(driver::kPmonValueWrite, &record), "PerformanceMonitorValueWrite failed, error = ");
}

// Switches monitoring of one block and core, not of a single counter. This is why the head is
// filled here by hand: FillCounter() would also need a counter id. The channel ids and the read
// pointer are passed on unchecked for each kind of block.
int IpuHardwareHal::PerformanceMonitorEnable(proto::PerformanceMonitorBlock block, int32_t core_id,
                                             bool enable, int32_t channel_id_0,
                                             int32_t channel_id_1, int32_t rd_pointer) {
  driver::PerformanceMonitorEnable record{};
  record.block = DriverBlock(block);
  record.core_id = static_cast<uint32_t>(core_id);
  record.enable = enable ? 1 : 0;
  record.channel_id_0 = channel_id_0;
  record.channel_id_1 = channel_id_1;
  record.rd_pointer = rd_pointer;
  return LogIfFailed(IssueRecord(driver::kPmonEnable, &record), "PerformanceMonitorEnable failed, error = ");
}
