// The IPU driver's interface: its request numbers and the records they carry.
//
// One definition for every side of the interface: the hardware abstraction that issues the
// requests, the hardware setup that reads the capabilities, the simulated devices that answer them
// and the tests that issue them directly. Each request number is built from its record with the
// kernel's ioctl macros, so a record whose size changes changes its request number, and the layout
// of every record is checked below field by field.
//
// Records are little-endian and packed; bytes named reserved are sent as 0. Requests whose argument
// is one id (a processor, pool, channel, interrupt, stream or monitor block) are write requests of
// the id's size but carry the id itself as the ioctl argument, not its address.
#ifndef PLATFORM_IPU_IPU_DRIVER_INTERFACE_H_
#define PLATFORM_IPU_IPU_DRIVER_INTERFACE_H_

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

namespace platform {
namespace ipu_driver {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the driver's records are little-endian");

// Request types: 'p' for most requests, 't' for the DMA and MIPI resets, 'a' for the records of the
// newer driver interface, 'i' for the coprocessor chip's capabilities.
constexpr unsigned kTypeIpu = 'p';
constexpr unsigned kTypeReset = 't';
constexpr unsigned kTypeNewer = 'a';
constexpr unsigned kTypeChip = 'i';

// ---------------------------------------------------------------------------------------------
// Records.

#pragma pack(push, 1)

struct Capabilities {
  uint32_t version_major;
  uint32_t version_minor;
  uint32_t version_build;
  uint32_t hardware_id;
  uint32_t num_stps;
  uint32_t num_interrupts;
  uint32_t num_lbps;
  uint32_t num_dma_channels;
  uint8_t on_qemu;  // running on an emulator
  uint8_t on_fpga;
  uint8_t reserved[2];
};

// DMA transfer types of the set-up records.
enum DmaTransferType : uint32_t {
  kDramToLbp = 0,
  kDramToStp = 1,
  kLbpToDram = 2,
  kMipiToLbp = 3,
  kLbpToMipi = 4,
  kMipiToDram = 5,
};

// The buffer format part of both set-up records.
struct DmaFormat {
  uint64_t plane_stride;
  uint32_t width;
  uint32_t height;
  uint32_t offset_x;
  uint32_t offset_y;
  uint32_t row_stride;
  uint32_t rgba_packing;
  uint8_t bits_per_component;
  uint8_t planes;
  uint8_t components_per_plane;  // 1 for a tiled buffer
  uint8_t tiled;
  uint8_t raw_packing;
  uint8_t reserved[3];
};

// How a DRAM terminal names its buffer.
enum DmaDramKind : uint32_t {
  kDramByAddress = 1,
  kDramBySharedDescriptor = 2,
};

struct DmaDramTerminal {
  uint32_t kind;  // DmaDramKind
  uint32_t reserved;
  union {
    uint64_t address;  // kDramByAddress
    int32_t share_fd;  // kDramBySharedDescriptor
  };
  uint64_t share_offset;  // kDramBySharedDescriptor
  uint64_t length;
};

// A line-buffer terminal; the older record carries the fields up to gather_mode.
struct DmaLbpTerminal {
  uint32_t pool_id;
  uint32_t lb_id;
  uint32_t ptr_id;
  int32_t offset_x;
  int32_t offset_y;
  uint8_t gather_mode;
  uint8_t reserved0[3];
  uint32_t noc_terminal_index;  // newer record only, as the two below
  uint32_t slice_id_lsb;
  uint32_t slice_id_width;
  uint8_t reserved1[4];
};

// A stencil-processor memory terminal; the older record carries the fields up to sub_kind.
struct DmaStpTerminal {
  uint32_t sram_kind;  // 1 instruction, 2 constant, 3 scalar, 4 vector
  uint32_t stp_id;
  uint32_t sram_address;
  uint8_t sub_kind;
  uint8_t reserved0[3];
  uint32_t noc_terminal_index;  // newer record only
  uint8_t reserved1[20];
};

// One end of a transfer as the newer record holds it; the older record holds the first
// kOlderDmaTerminalSize bytes. A MIPI end carries no terminal data.
union DmaTerminal {
  uint8_t bytes[40];  // first, so that a value-initialised terminal is zero throughout
  DmaDramTerminal dram;
  DmaLbpTerminal lbp;
  DmaStpTerminal stp;
};
constexpr size_t kOlderDmaTerminalSize = 32;

// The sheet and stream part that closes both set-up records.
struct DmaSetupTail {
  int32_t sheet_x;
  int32_t sheet_y;
  int32_t stripe_height;
  int32_t noc_outstanding;
  int32_t retry_interval;
  uint8_t notify_on_done;
  uint8_t auto_start;
  uint8_t reserved[2];
};

struct DmaSetupOlder {
  uint32_t channel_id;
  uint32_t transfer_type;  // DmaTransferType
  DmaFormat format;
  uint8_t source[kOlderDmaTerminalSize];       // a DmaTerminal's first bytes
  uint8_t destination[kOlderDmaTerminalSize];  // a DmaTerminal's first bytes
  DmaSetupTail tail;
};

struct DmaSetupNewer {
  uint32_t channel_id;
  uint32_t transfer_type;  // DmaTransferType
  DmaFormat format;
  DmaTerminal source;
  DmaTerminal destination;
  DmaSetupTail tail;
};

// Binds a DMA channel, a processor or a MIPI stream to an interrupt.
struct InterruptBind {
  int32_t id;
  int32_t interrupt_id;
};

// The interrupt wait: this header, then `count` entries; the driver reads and writes the whole
// block.
struct WaitHeader {
  uint32_t count;
  uint32_t required_count;
  int64_t timeout_ns;  // in: the time-out; out: the time left
  uint32_t resumed;    // set by the driver when the wait goes on where an earlier one stopped
  uint8_t reserved[4];
};

// Flags of a wait entry.
constexpr uint8_t kWaitPriority = 1;
constexpr uint8_t kWaitRequired = 2;

struct WaitEntry {
  int64_t timestamp_ns;  // out
  int32_t error;         // out
  uint16_t data;         // out
  uint8_t reserved0[2];
  int32_t interrupt_id;  // in
  uint8_t flags;         // in: kWaitPriority, kWaitRequired
  uint8_t triggered;     // in: already seen; out: fired
  uint8_t reserved1[2];
};

struct DmaReadBack {
  uint32_t channel_id;
  uint8_t reserved[4];
  uint64_t address;
  uint64_t length;
};

// Processor ids start at 1, so bit i of stp_mask stands for processor i + 1.
struct BulkAllocation {
  uint64_t stp_mask;
  uint64_t lbp_mask;
  uint64_t dma_channel_mask;
  uint64_t interrupt_mask;
  uint64_t timeout_ns;
};

struct ProgramState {
  uint32_t pc;  // out
  uint8_t stp_id;
  uint8_t enabled;  // out
  uint8_t stalled;  // out
  uint8_t reserved;
};

// Bit i stands for processor i.
struct AllStpStates {
  uint64_t enabled_mask;
  uint64_t stalled_mask;
};

struct StpProgram {
  int32_t stp_id;
  uint8_t reserved[4];
  uint64_t address;
  uint64_t length;
};

// The histogram read: this header, then one u32 sample count per instruction-memory entry.
struct PcHistogramHeader {
  int32_t stp_id;    // in
  uint64_t samples;  // out
};

struct LineBufferSetupOlder {
  int32_t image_offset_x;
  int32_t image_offset_y;
  int32_t fb_offset;
  uint8_t lbp_id;
  uint8_t lb_id;
  uint8_t num_consumers;
  uint8_t num_reuse_rows;
  uint8_t num_components;
  uint8_t image_offset_z;
  uint16_t fb_rows;
  uint16_t image_width;
  uint16_t image_height;
  uint16_t sb_rows;
  uint16_t sb_cols;
  uint32_t fb_base_addr;
  uint32_t sb_base_addr;
  uint32_t padding_method;
  uint16_t padding_value_or_period;
  uint8_t reserved[2];
};

struct LineBufferSetupNewer {
  LineBufferSetupOlder base;
  uint8_t enable_chaining;
  uint8_t physical_addressing;
  uint8_t reserved[2];
};

// SRAM kinds of the linear transfers (a pool's memory is kind 0).
enum SramKind : int32_t {
  kSramLinebuffer = 0,
  kSramInstruction = 1,
  kSramConstant = 2,
  kSramScalar = 3,
};

// Linear transfers between host memory and a pool's or a processor's memory.
struct LinearTransfer {
  uint64_t address;
  uint64_t length;
  int32_t offset;
  int32_t node_id;
  int32_t sram_kind;  // SramKind
  uint8_t instruction;
  uint8_t pad_to_align;  // writes only
  uint8_t reserved[2];
};

// Per-lane transfers of one lane group of 16-bit values.
struct VectorTransfer {
  uint64_t address;
  uint64_t length;
  int32_t column;
  int32_t row;
  int32_t plane;
  int32_t reserved0;
  int32_t stp_id;
  uint8_t registers;  // 1 for the register files
  uint8_t reserved1[3];
};

struct BroadcastWrite {
  uint64_t address;
  uint64_t size;
  int32_t plane;
  int32_t reserved0;
  int32_t stp_id;
  uint8_t reserved1[4];
};

// The stream configuration; an output stream leaves segment_start and segment_words_per_row 0.
struct MipiStreamConfig {
  int32_t stream_id;
  int32_t virtual_channel;
  int32_t data_type;
  int32_t processor_data_type;
  int32_t image_width;
  int32_t image_height;
  int32_t segment_end;
  int32_t segments_per_row;
  int32_t stripe_height;
  int32_t segment_start;
  int32_t segment_words_per_row;
  int32_t dma_channel_id;
  uint8_t enable;
  uint8_t reserved[3];
  int32_t one;  // always 1
};

struct MipiStreamEnable {
  uint32_t mask;  // 0: every stream
  int32_t count;
  uint8_t continuous;
  uint8_t all_streams;
  uint8_t flag;
  uint8_t reserved;
};

struct MipiStreamDisable {
  uint32_t mask;  // 0: every stream
  uint8_t all_streams;
  uint8_t reserved[3];
};

struct PerformanceMonitorOperation {
  uint32_t sel;
  uint32_t mask;
  uint32_t match;
  uint8_t inv;
  uint8_t reserved[3];
};

struct PerformanceMonitorConfig {
  uint32_t block;
  uint32_t core_id;
  uint32_t counter_id;
  uint32_t mode;
  int32_t threshold;
  PerformanceMonitorOperation increment;
  PerformanceMonitorOperation decrement;
};

struct PerformanceMonitorValue {
  uint32_t block;
  uint32_t core_id;
  uint32_t counter_id;
  uint8_t reserved0[4];
  int64_t count;
  int32_t accumulator;
  uint8_t accumulator_overflow;
  uint8_t accumulator_underflow;
  uint8_t count_overflow;
  uint8_t reserved1;
};

struct PerformanceMonitorEnable {
  uint32_t block;
  uint32_t core_id;
  uint8_t enable;
  uint8_t reserved[3];
  int32_t channel_id_0;
  int32_t channel_id_1;
  int32_t rd_pointer;
};

#pragma pack(pop)

// ---------------------------------------------------------------------------------------------
// Layouts.

#define IPU_DRIVER_AT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)

static_assert(sizeof(Capabilities) == 36);
IPU_DRIVER_AT(Capabilities, num_dma_channels, 28);
IPU_DRIVER_AT(Capabilities, on_qemu, 32);

static_assert(sizeof(DmaFormat) == 40);
IPU_DRIVER_AT(DmaFormat, width, 8);
IPU_DRIVER_AT(DmaFormat, offset_x, 16);
IPU_DRIVER_AT(DmaFormat, row_stride, 24);
IPU_DRIVER_AT(DmaFormat, rgba_packing, 28);
IPU_DRIVER_AT(DmaFormat, bits_per_component, 32);
IPU_DRIVER_AT(DmaFormat, components_per_plane, 34);
IPU_DRIVER_AT(DmaFormat, raw_packing, 36);

static_assert(sizeof(DmaDramTerminal) == 32);
IPU_DRIVER_AT(DmaDramTerminal, address, 8);
IPU_DRIVER_AT(DmaDramTerminal, share_fd, 8);
IPU_DRIVER_AT(DmaDramTerminal, share_offset, 16);
IPU_DRIVER_AT(DmaDramTerminal, length, 24);
static_assert(sizeof(DmaLbpTerminal) == 40);
IPU_DRIVER_AT(DmaLbpTerminal, offset_x, 12);
IPU_DRIVER_AT(DmaLbpTerminal, gather_mode, 20);
IPU_DRIVER_AT(DmaLbpTerminal, noc_terminal_index, 24);
IPU_DRIVER_AT(DmaLbpTerminal, slice_id_lsb, 28);
IPU_DRIVER_AT(DmaLbpTerminal, slice_id_width, 32);
static_assert(sizeof(DmaStpTerminal) == 40);
IPU_DRIVER_AT(DmaStpTerminal, sram_address, 8);
IPU_DRIVER_AT(DmaStpTerminal, sub_kind, 12);
IPU_DRIVER_AT(DmaStpTerminal, noc_terminal_index, 16);
static_assert(sizeof(DmaTerminal) == 40);
static_assert(offsetof(DmaLbpTerminal, gather_mode) < kOlderDmaTerminalSize &&
                  offsetof(DmaStpTerminal, sub_kind) < kOlderDmaTerminalSize,
              "the older record's terminals fit its slots");

static_assert(sizeof(DmaSetupTail) == 24);
IPU_DRIVER_AT(DmaSetupTail, retry_interval, 16);
IPU_DRIVER_AT(DmaSetupTail, notify_on_done, 20);
IPU_DRIVER_AT(DmaSetupTail, auto_start, 21);
static_assert(sizeof(DmaSetupOlder) == 136);
IPU_DRIVER_AT(DmaSetupOlder, format, 8);
IPU_DRIVER_AT(DmaSetupOlder, source, 48);
IPU_DRIVER_AT(DmaSetupOlder, destination, 80);
IPU_DRIVER_AT(DmaSetupOlder, tail, 112);
static_assert(sizeof(DmaSetupNewer) == 152);
IPU_DRIVER_AT(DmaSetupNewer, format, 8);
IPU_DRIVER_AT(DmaSetupNewer, source, 48);
IPU_DRIVER_AT(DmaSetupNewer, destination, 88);
IPU_DRIVER_AT(DmaSetupNewer, tail, 128);

static_assert(sizeof(InterruptBind) == 8);
static_assert(sizeof(WaitHeader) == 24);
IPU_DRIVER_AT(WaitHeader, timeout_ns, 8);
IPU_DRIVER_AT(WaitHeader, resumed, 16);
static_assert(sizeof(WaitEntry) == 24);
IPU_DRIVER_AT(WaitEntry, error, 8);
IPU_DRIVER_AT(WaitEntry, data, 12);
IPU_DRIVER_AT(WaitEntry, interrupt_id, 16);
IPU_DRIVER_AT(WaitEntry, flags, 20);
IPU_DRIVER_AT(WaitEntry, triggered, 21);
static_assert(sizeof(DmaReadBack) == 24);
IPU_DRIVER_AT(DmaReadBack, address, 8);
IPU_DRIVER_AT(DmaReadBack, length, 16);
static_assert(sizeof(BulkAllocation) == 40);
IPU_DRIVER_AT(BulkAllocation, timeout_ns, 32);

static_assert(sizeof(ProgramState) == 8);
IPU_DRIVER_AT(ProgramState, stp_id, 4);
IPU_DRIVER_AT(ProgramState, enabled, 5);
IPU_DRIVER_AT(ProgramState, stalled, 6);
static_assert(sizeof(AllStpStates) == 16);
static_assert(sizeof(StpProgram) == 24);
IPU_DRIVER_AT(StpProgram, address, 8);
IPU_DRIVER_AT(StpProgram, length, 16);
static_assert(sizeof(PcHistogramHeader) == 12);
IPU_DRIVER_AT(PcHistogramHeader, samples, 4);

static_assert(sizeof(LineBufferSetupOlder) == 44);
IPU_DRIVER_AT(LineBufferSetupOlder, lbp_id, 12);
IPU_DRIVER_AT(LineBufferSetupOlder, image_offset_z, 17);
IPU_DRIVER_AT(LineBufferSetupOlder, fb_rows, 18);
IPU_DRIVER_AT(LineBufferSetupOlder, sb_cols, 26);
IPU_DRIVER_AT(LineBufferSetupOlder, fb_base_addr, 28);
IPU_DRIVER_AT(LineBufferSetupOlder, padding_method, 36);
IPU_DRIVER_AT(LineBufferSetupOlder, padding_value_or_period, 40);
static_assert(sizeof(LineBufferSetupNewer) == 48);
IPU_DRIVER_AT(LineBufferSetupNewer, enable_chaining, 44);
IPU_DRIVER_AT(LineBufferSetupNewer, physical_addressing, 45);

static_assert(sizeof(LinearTransfer) == 32);
IPU_DRIVER_AT(LinearTransfer, offset, 16);
IPU_DRIVER_AT(LinearTransfer, node_id, 20);
IPU_DRIVER_AT(LinearTransfer, sram_kind, 24);
IPU_DRIVER_AT(LinearTransfer, instruction, 28);
IPU_DRIVER_AT(LinearTransfer, pad_to_align, 29);
static_assert(sizeof(VectorTransfer) == 40);
IPU_DRIVER_AT(VectorTransfer, column, 16);
IPU_DRIVER_AT(VectorTransfer, plane, 24);
IPU_DRIVER_AT(VectorTransfer, stp_id, 32);
IPU_DRIVER_AT(VectorTransfer, registers, 36);
static_assert(sizeof(BroadcastWrite) == 32);
IPU_DRIVER_AT(BroadcastWrite, plane, 16);
IPU_DRIVER_AT(BroadcastWrite, stp_id, 24);

static_assert(sizeof(MipiStreamConfig) == 56);
IPU_DRIVER_AT(MipiStreamConfig, image_width, 16);
IPU_DRIVER_AT(MipiStreamConfig, stripe_height, 32);
IPU_DRIVER_AT(MipiStreamConfig, segment_start, 36);
IPU_DRIVER_AT(MipiStreamConfig, dma_channel_id, 44);
IPU_DRIVER_AT(MipiStreamConfig, enable, 48);
IPU_DRIVER_AT(MipiStreamConfig, one, 52);
static_assert(sizeof(MipiStreamEnable) == 12);
IPU_DRIVER_AT(MipiStreamEnable, continuous, 8);
IPU_DRIVER_AT(MipiStreamEnable, flag, 10);
static_assert(sizeof(MipiStreamDisable) == 8);
IPU_DRIVER_AT(MipiStreamDisable, all_streams, 4);

static_assert(sizeof(PerformanceMonitorOperation) == 16);
IPU_DRIVER_AT(PerformanceMonitorOperation, inv, 12);
static_assert(sizeof(PerformanceMonitorConfig) == 52);
IPU_DRIVER_AT(PerformanceMonitorConfig, threshold, 16);
IPU_DRIVER_AT(PerformanceMonitorConfig, increment, 20);
IPU_DRIVER_AT(PerformanceMonitorConfig, decrement, 36);
static_assert(sizeof(PerformanceMonitorValue) == 32);
IPU_DRIVER_AT(PerformanceMonitorValue, count, 16);
IPU_DRIVER_AT(PerformanceMonitorValue, accumulator, 24);
IPU_DRIVER_AT(PerformanceMonitorValue, accumulator_overflow, 28);
IPU_DRIVER_AT(PerformanceMonitorValue, count_overflow, 30);
static_assert(sizeof(PerformanceMonitorEnable) == 24);
IPU_DRIVER_AT(PerformanceMonitorEnable, enable, 8);
IPU_DRIVER_AT(PerformanceMonitorEnable, channel_id_0, 12);
IPU_DRIVER_AT(PerformanceMonitorEnable, rd_pointer, 20);
// Every performance-monitor record opens with the block and the core, the counter records then
// with the counter; both set-up records with the channel.
static_assert(offsetof(PerformanceMonitorConfig, core_id) == offsetof(PerformanceMonitorEnable, core_id) &&
                  offsetof(PerformanceMonitorValue, core_id) == offsetof(PerformanceMonitorEnable, core_id) &&
                  offsetof(PerformanceMonitorConfig, counter_id) == offsetof(PerformanceMonitorValue, counter_id),
              "performance-monitor record heads");
static_assert(offsetof(DmaSetupOlder, channel_id) == offsetof(DmaSetupNewer, channel_id));

#undef IPU_DRIVER_AT

// ---------------------------------------------------------------------------------------------
// Requests.

// Device.
constexpr unsigned long kGetCapabilities = _IOR(kTypeIpu, 1, Capabilities);
constexpr unsigned long kGetCapabilitiesChip = _IOR(kTypeChip, 1, Capabilities);
constexpr unsigned long kResetIpu = _IO(kTypeIpu, 82);

// DMA.
constexpr unsigned long kResetDma = _IO(kTypeReset, 1);
constexpr unsigned long kResetDmaChannel = _IOW(kTypeReset, 2, int32_t);
constexpr unsigned long kDmaSetupOlder = _IOW(kTypeIpu, 3, DmaSetupOlder);
constexpr unsigned long kDmaSetupNewer = _IOW(kTypeNewer, 2, DmaSetupNewer);
constexpr unsigned long kDmaStart = _IOW(kTypeIpu, 4, int32_t);
constexpr unsigned long kDmaBindInterrupt = _IOW(kTypeIpu, 5, InterruptBind);
constexpr unsigned long kDmaUnbindInterrupt = _IOW(kTypeIpu, 6, int32_t);
constexpr unsigned long kDmaReadBackStatus = _IOW(kTypeIpu, 58, int32_t);
constexpr unsigned long kDmaReadBack = _IOW(kTypeIpu, 35, DmaReadBack);

// Interrupts. The record is a WaitHeader followed by its entries; the number carries the header's
// size.
constexpr unsigned long kWaitInterrupts = _IOWR(kTypeIpu, 11, WaitHeader);

// Resources, each by value.
constexpr unsigned long kAllocateDmaChannel = _IOW(kTypeIpu, 2, int32_t);
constexpr unsigned long kReleaseDmaChannel = _IOW(kTypeIpu, 7, int32_t);
constexpr unsigned long kAllocateInterrupt = _IOW(kTypeIpu, 8, int32_t);
constexpr unsigned long kReleaseInterrupt = _IOW(kTypeIpu, 12, int32_t);
constexpr unsigned long kAllocateLbp = _IOW(kTypeIpu, 13, int32_t);
constexpr unsigned long kReleaseLbp = _IOW(kTypeIpu, 17, int32_t);
constexpr unsigned long kAllocateStp = _IOW(kTypeIpu, 18, int32_t);
constexpr unsigned long kReleaseStp = _IOW(kTypeIpu, 21, int32_t);
constexpr unsigned long kAllocateMipiInput = _IOW(kTypeIpu, 36, int32_t);
constexpr unsigned long kReleaseMipiInput = _IOW(kTypeIpu, 37, int32_t);
constexpr unsigned long kAllocateMipiOutput = _IOW(kTypeIpu, 45, int32_t);
constexpr unsigned long kReleaseMipiOutput = _IOW(kTypeIpu, 46, int32_t);
constexpr unsigned long kAllocateBulk = _IOW(kTypeIpu, 83, BulkAllocation);
constexpr unsigned long kReleaseBulk = _IOW(kTypeIpu, 84, int32_t);  // argument 0

// Stencil processors.
constexpr unsigned long kSetupStp = _IOW(kTypeIpu, 19, StpProgram);
constexpr unsigned long kStartStp = _IOW(kTypeIpu, 20, int32_t);
constexpr unsigned long kGetStpIdle = _IOW(kTypeIpu, 22, int32_t);
constexpr unsigned long kWaitAllStpsIdle = _IO(kTypeIpu, 23);
constexpr unsigned long kStopStp = _IOW(kTypeIpu, 28, int32_t);
constexpr unsigned long kResumeStp = _IOW(kTypeIpu, 29, int32_t);
constexpr unsigned long kResetStp = _IOW(kTypeIpu, 30, int32_t);
constexpr unsigned long kGetProgramState = _IOWR(kTypeIpu, 31, ProgramState);
constexpr unsigned long kResetAllStps = _IO(kTypeIpu, 59);
constexpr unsigned long kGetAllStpStates = _IOR(kTypeIpu, 60, AllStpStates);
constexpr unsigned long kBindStpInterrupt = _IOW(kTypeIpu, 62, InterruptBind);
constexpr unsigned long kUnbindStpInterrupt = _IOW(kTypeIpu, 63, int32_t);
// The histogram requests other than the read carry a 64-bit processor mask by value; the read's
// record is a PcHistogramHeader followed by the counts.
constexpr unsigned long kPcHistogramEnable = _IOW(kTypeIpu, 66, uint64_t);
constexpr unsigned long kPcHistogramRead = _IOWR(kTypeIpu, 67, PcHistogramHeader);
constexpr unsigned long kPcHistogramClear = _IOW(kTypeIpu, 68, uint64_t);

// Line buffers and memories.
constexpr unsigned long kSetupLineBufferOlder = _IOW(kTypeIpu, 14, LineBufferSetupOlder);
constexpr unsigned long kSetupLineBufferNewer = _IOW(kTypeNewer, 1, LineBufferSetupNewer);
constexpr unsigned long kLbpWrite = _IOW(kTypeIpu, 24, LinearTransfer);
constexpr unsigned long kLbpRead = _IOWR(kTypeIpu, 25, LinearTransfer);
constexpr unsigned long kStpLinearWrite = _IOW(kTypeIpu, 26, LinearTransfer);
constexpr unsigned long kStpLinearRead = _IOWR(kTypeIpu, 27, LinearTransfer);
constexpr unsigned long kStpVectorWrite = _IOW(kTypeIpu, 32, VectorTransfer);
constexpr unsigned long kStpBroadcastWrite = _IOW(kTypeIpu, 33, BroadcastWrite);
constexpr unsigned long kStpVectorRead = _IOW(kTypeIpu, 34, VectorTransfer);  // fills the lanes

// MIPI streams.
constexpr unsigned long kMipiInputConfigure = _IOW(kTypeIpu, 38, MipiStreamConfig);
constexpr unsigned long kMipiInputCleanup = _IOW(kTypeIpu, 42, int32_t);
constexpr unsigned long kMipiOutputConfigure = _IOW(kTypeIpu, 47, MipiStreamConfig);
constexpr unsigned long kMipiOutputCleanup = _IOW(kTypeIpu, 51, int32_t);
constexpr unsigned long kMipiInputBind = _IOW(kTypeIpu, 54, InterruptBind);
constexpr unsigned long kMipiInputUnbind = _IOW(kTypeIpu, 55, int32_t);
constexpr unsigned long kMipiOutputBind = _IOW(kTypeIpu, 56, InterruptBind);
constexpr unsigned long kMipiOutputUnbind = _IOW(kTypeIpu, 57, int32_t);
constexpr unsigned long kMipiInputEnable = _IOW(kTypeIpu, 77, MipiStreamEnable);
constexpr unsigned long kMipiInputDisable = _IOW(kTypeIpu, 78, MipiStreamDisable);
constexpr unsigned long kMipiOutputEnable = _IOW(kTypeIpu, 79, MipiStreamEnable);
constexpr unsigned long kMipiOutputDisable = _IOW(kTypeIpu, 80, MipiStreamDisable);
constexpr unsigned long kMipiInputReset = _IOW(kTypeReset, 3, int32_t);
constexpr unsigned long kMipiOutputReset = _IOW(kTypeReset, 4, int32_t);

// Performance monitors. The allocation and release carry the block by value; the configuration is
// numbered as a read although it carries its record to the driver.
constexpr unsigned long kPmonAllocate = _IOR(kTypeIpu, 71, uint32_t);
constexpr unsigned long kPmonRelease = _IOR(kTypeIpu, 72, uint32_t);
constexpr unsigned long kPmonConfig = _IOR(kTypeIpu, 73, PerformanceMonitorConfig);
constexpr unsigned long kPmonValueRead = _IOWR(kTypeIpu, 74, PerformanceMonitorValue);
constexpr unsigned long kPmonValueWrite = _IOW(kTypeIpu, 75, PerformanceMonitorValue);
constexpr unsigned long kPmonEnable = _IOW(kTypeIpu, 76, PerformanceMonitorEnable);

}  // namespace ipu_driver
}  // namespace platform

#endif  // PLATFORM_IPU_IPU_DRIVER_INTERFACE_H_
