// The command processor's hardware abstraction on the chip's IPU node of the simulated device.
#include "ipu/hal/ipu_hardware_hal.h"

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/testing/log_lines.h"
#include "ipu/command/hal/hal_test_devices.h"
#include "ipu/hal/value_types_test_util.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::cmdrunner_hal_testing::CapabilitiesOf;
using ::cmdrunner_hal_testing::Golden;
using ::cmdrunner_hal_testing::IpuNodes;
using ::cmdrunner_hal_testing::kError;
using ::cmdrunner_hal_testing::kInfo;
using ::cmdrunner_hal_testing::kWarning;
using ::cmdrunner_hal_testing::LogLine;
using ::cmdrunner_hal_testing::TakeLog;
using ::common::hardware::MemoryIdentifier;
using ::common::hardware::MemoryRegion;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ::ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ::ulx_hal::DMA_CHANNEL_TERMINAL_STP;
using ::ulx_hal::DmaChannelConfig;
using Request = platform::SimulatedIpu::Request;
using namespace common::hardware;  // NOLINT: node and memory kinds

// Source name expected in log lines from the hardware HAL's implementation. Messages raised by
// inline methods carry "ipu_hardware_hal.h" instead, which the tests spell out.
constexpr char kHal[] = "ipu_hardware_hal.cc";
// Processor ids start at 1, so this is the first one.
constexpr int32_t kStp = 1;

::testing::Environment* const capture_environment =
    ::testing::AddGlobalTestEnvironment(new ipu_hal_testing::CaptureEnvironment);

// Bytes in host memory, described as a one-dimensional buffer of 8-bit components.
struct Bytes {
  // Must stay declared before description, whose initializer reads storage.size(); members are
  // initialized in declaration order.
  std::vector<uint8_t> storage;
  BufferDescription description;

  // The description points into the vector's own buffer. Growing storage would leave a stale
  // address, and a copied Bytes would still point at the original's data, so objects are built
  // once and used in place.
  explicit Bytes(std::vector<uint8_t> bytes)
      : storage(std::move(bytes)),
        description(DmaBufferLayout::Create1D(static_cast<int64_t>(storage.size()), 8)) {
    // The layout carries no location, so the memory space and address are filled in by hand. Host
    // memory is required here: WriteBlobToMemory refuses blobs from another space.
    description.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    description.base_address_ = reinterpret_cast<int64_t>(storage.data());
  }
};

// A 16 x 4 image of 8-bit pixels in host memory.
struct Image {
  // 16 x 4 pixels of one byte each make 64 bytes; this size and the layout below must change
  // together. As with Bytes, the description holds the address of this object's own buffer, so the
  // image has to outlive every transfer that uses it.
  std::vector<uint8_t> storage = std::vector<uint8_t>(64);
  BufferDescription description{DmaBufferLayout::Create(16, 4, 1, 8)};

  Image() {
    description.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    description.base_address_ = reinterpret_cast<int64_t>(storage.data());
  }
};

// A transfer between an image and line buffer `lb_id` of pool 0.
DmaChannelConfig Transfer(ulx_hal::DmaChannelTerminal source,
                          ulx_hal::DmaChannelTerminal destination, const Image& image,
                          int32_t lb_id) {
  // The values pass every check of AttachDmaBuffer, which lets the refusal cases break one field
  // at a time. Sheet and stripe cover the whole 16 x 4 image, so one stripe moves all of it, and 2
  // outstanding requests stay under the limit of 8 for hardware id 19.
  DmaChannelConfig config;
  config.source_terminal = source;
  config.destination_terminal = destination;
  config.lb_address.pool_id = 0;
  config.lb_address.lb_id = lb_id;
  // Copies the description but not the pixels; the address in it still refers to the image passed
  // in.
  config.buffer_description = image.description;
  config.sheet_size = {16, 4};
  config.stripe_height = 4;
  config.noc_outstanding = 2;
  config.retry_interval = 5;
  config.noc_terminal_index = 3;
  return config;
}

// A valid stream configuration for both directions. Most numbers differ from one another, so a
// value written to the wrong place in the record usually shows up as a mismatch.
ulx_hal::MipiStreamConfig Stream() {
  ulx_hal::MipiStreamConfig config;
  config.set_virtual_channel(2);
  config.set_data_type(0x2b);
  config.set_image_width(64);
  config.set_image_height(48);
  config.set_processor_data_type(0x2a);
  config.set_stripe_height(8);
  config.set_segment_start(3);
  config.set_segment_end(11);
  config.set_segment_words_per_row(8);
  config.set_segments_per_row(1);
  return config;
}

// One request as the device should receive it: by value, with the record the program wrote, or
// reading only (nothing sent).
struct Expected {
  unsigned long request;
  // Compared only for a request without a record; with a record, or for a pure read, it is
  // ignored.
  uint64_t value;
  // Empty means that the argument travels in the request value itself.
  std::vector<uint8_t> record;
  // Tells a pure read from a request by value, as both have an empty record.
  bool read_only = false;
};
Expected ByValue(unsigned long request, uint64_t value) { return {request, value, {}}; }
Expected WithRecord(unsigned long request, const Golden& golden) {
  return {request, 0, golden.bytes()};
}
Expected ReadOnly(unsigned long request) { return {request, 0, {}, true}; }

// A hardware abstraction on "/dev/ipu" of a device with the counts of hardware id 19 (hardware
// version 6: the newer set-up records).
class CmdrunnerHalTest : public ::testing::Test {
 protected:
  // Brings the device, the set-up and the HAL to a working state, then throws away the requests
  // and log lines this caused, so each test starts with both lists empty. A failed ASSERT here
  // keeps the test body from running with a null hal_.
  void SetUp() override {
    clock_ = std::make_shared<platform::ManualDeviceClock>(1000000);
    device_ = nodes_.AddChip(CapabilitiesOf(19), /*powered_on=*/true, clock_);
    ASSERT_EQ(setup_.ConfigureHardware(""), 0);
    hal_ = setup_.CreateHal();
    ASSERT_NE(hal_, nullptr);
    ASSERT_EQ(hal_->GetCapabilities(), 0);
    device_->TakeRequests();
    TakeLog();
  }

  // Refers into setup_, so it is valid for the life of the fixture.
  const IpuDescription& desc() const { return *setup_.GetIpuDescription(); }

  // Builds a wait for one occurrence of one interrupt. The wait is given the address of the
  // interrupt description inside setup_, so it must not outlive the fixture. The object is marked
  // initialized last, after the interrupt and the timeout are in place.
  ulx_hal::WaitInterrupts WaitFor(int32_t interrupt_id, absl::Duration timeout) const {
    ulx_hal::WaitInterrupts wait(&desc().interrupt_desc);
    wait.AddWaitInterrupt(interrupt_id, 1, false);
    wait.set_timeout(timeout);
    wait.set_initialized(true);
    return wait;
  }

  // Runs `call` and checks its result, the requests the device received and the log.
  void Expect(const std::string& name, const std::function<int()>& call, int result,
              const std::vector<Expected>& requests, const std::vector<LogLine>& log = {}) {
    // Names the operation in every failure below, since dozens of calls share these assertions.
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), result);
    // TakeRequests empties the device's list, so each call is compared with its own requests only.
    const std::vector<Request> received = device_->TakeRequests();
    // The loop indexes both lists together, so they must have equal length. A mismatch leaves this
    // helper, not the calling test, which goes on to its next operation.
    ASSERT_EQ(received.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(received[i].request, requests[i].request) << i;
      EXPECT_EQ(received[i].error, 0) << i;
      // Exactly one of three forms applies: a pure read sends no bytes, a request by value is
      // compared by its number, and a request with a record is compared byte for byte. The value
      // is left unchecked for the first and the last form.
      if (requests[i].read_only) {
        EXPECT_TRUE(received[i].record.empty()) << i;
      } else if (requests[i].record.empty()) {
        EXPECT_TRUE(received[i].record.empty()) << i;
        EXPECT_EQ(received[i].value, requests[i].value) << i;
      } else {
        EXPECT_EQ(received[i].record, requests[i].record) << i;
      }
    }
    // Compared on every call; with the default empty list, an operation that logs anything at all
    // fails.
    EXPECT_EQ(TakeLog(), log);
  }

  // Members are destroyed in reverse order, so the HAL goes first, then the set-up that created
  // it, then the device and its nodes. Keep this order when adding members.
  IpuNodes nodes_;
  std::shared_ptr<platform::ManualDeviceClock> clock_;
  std::shared_ptr<platform::SimulatedIpu> device_;
  // The callback receives a duration and does nothing with it, so it costs the tests no real time.
  IpuHardwareSetup setup_{[](absl::Duration) {}};
  std::unique_ptr<HalInterface> hal_;
};

// One long script on a single device, in the order a client would work: allocate, configure, run,
// read back, release. Steps rely on earlier ones, for example the interrupt wait needs the
// binding, the set-up and the start before it, so they cannot be reordered freely.
TEST_F(CmdrunnerHalTest, EveryOperationAsTheDeviceReceivesIt) {
  // A started processor never finishes by itself, which makes the later idle query answer 0 every
  // time instead of depending on timing.
  device_->SetProcessorRunTime(platform::DeviceClock::kInfinite);
  HalInterface& hal = *hal_;
  Image image;
  // Pixels 1 to 64, so no byte is zero and none repeats.
  for (int i = 0; i < 64; ++i) image.storage[i] = static_cast<uint8_t>(i + 1);
  const DmaChannelConfig in = Transfer(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, image, 0);
  const std::string text = "HALT";
  const std::vector<uint8_t> program = {1, 2, 3, 4, 5, 6};
  ProcessorState state;
  int32_t pc = -1;
  uint64_t enabled = 0, stalled = 0;
  StpPcHistogram histogram;
  proto::PerformanceMonitorConfig pmon;
  pmon.set_mode(proto::PERFORMANCE_MONITOR_ACCUMULATE);
  // Negative on purpose, to show that the sign survives in the 32-bit field at offset 16 of the
  // configuration record.
  pmon.set_threshold(-7);
  pmon.mutable_inc()->set_sel(3);
  pmon.mutable_inc()->set_mask(0xff);
  pmon.mutable_inc()->set_match(5);
  pmon.mutable_inc()->set_inv(true);
  pmon.mutable_dec()->set_sel(9);
  PerformanceMonitorValue value;
  // Needs more than 32 bits: a count cut to 32 bits would come back as 5.
  value.count = (int64_t{1} << 40) + 5;
  value.accumulator = -3;
  value.count_overflow = true;
  PerformanceMonitorValue read_value;
  LinebufferConfig lb;
  lb.image_width = 16;
  lb.image_height = 4;
  lb.num_components = 1;
  lb.num_consumers = 1;
  // Eight rows satisfy the NoC height alignment that SetupLineBuffer demands; 6 rows are refused
  // in RefusesArgumentsThatBreakTheChecks.
  lb.fb_rows = 8;
  lb.fb_base_addr = 4096;
  lb.enable_chaining = true;
  lb.addr_mode = LinebufferAddrMode::kPhysical;
  Bytes blob({9, 8, 7, 6, 5, 4, 3, 2});
  Bytes broadcast({1, 0, 2, 0});
  uint8_t lbp_bytes[8] = {};
  uint8_t scalar_bytes[6] = {};
  const auto stp = proto::PERFORMANCE_MONITOR_STP;
  // DMA interrupts are numbered from 0 in channel order, so channel 2 has interrupt 2. The
  // assertion guards the literal 2 in the records below.
  const int32_t dma_interrupt = desc().interrupt_desc.GetDmaInterruptId(2);
  ASSERT_EQ(dma_interrupt, 2);

  Expect("GetCapabilities", [&] { return hal.GetCapabilities(); }, 0, {ReadOnly(ipu_driver::kGetCapabilitiesChip)});
  // A single allocation sends the processor id as it is, 1. Only the bulk allocation further down
  // turns ids into bits counted from 0.
  Expect("AllocateProcessor", [&] { return hal.AllocateProcessor(kStp); }, 0, {ByValue(ipu_driver::kAllocateStp, 1)});
  Expect("AllocateLineBufferPool", [&] { return hal.AllocateLineBufferPool(0); }, 0,
         {ByValue(ipu_driver::kAllocateLbp, 0)});
  Expect("AllocateDmaChannel", [&] { return hal.AllocateDmaChannel(2); }, 0,
         {ByValue(ipu_driver::kAllocateDmaChannel, 2)});
  Expect("AllocateInterrupt", [&] { return hal.AllocateInterrupt(dma_interrupt); }, 0,
         {ByValue(ipu_driver::kAllocateInterrupt, 2)});
  Expect("AllocateMipiInputStream", [&] { return hal.AllocateMipiInputStream(0); }, 0,
         {ByValue(ipu_driver::kAllocateMipiInput, 0)});
  Expect("AllocateMipiOutputStream", [&] { return hal.AllocateMipiOutputStream(0); }, 0,
         {ByValue(ipu_driver::kAllocateMipiOutput, 0)});
  // Processors 1 and 2 (ids from 1) reach the driver as bits 0 and 1.
  Expect("AllocateBulkResources", [&] { return hal.AllocateBulkResources(0x6, 0x2, 0x8, 0x18, 5000); }, 0,
         {WithRecord(ipu_driver::kAllocateBulk,
                     Golden(40).U64(0, 0x3).U64(8, 0x2).U64(16, 0x8).U64(24, 0x18).U64(32, 5000))});
  // Returns success without sending a request, which the empty list checks.
  Expect("the operation after the bulk allocation", [&] { return hal.UnnamedOperation15(); }, 0, {});
  Expect("ResetIpu", [&] { return hal.ResetIpu(); }, 0, {ByValue(ipu_driver::kResetIpu, 0)});
  Expect("ResetDma", [&] { return hal.ResetDma(); }, 0, {ByValue(ipu_driver::kResetDma, 0)});
  // Only the channel reaches the driver; the first argument, the DMA id, is not part of the
  // request.
  Expect("ResetDmaChannel", [&] { return hal.ResetDmaChannel(0, 2); }, 0, {ByValue(ipu_driver::kResetDmaChannel, 2)});
  // The interrupt has to be bound before the transfer starts for the later wait to be woken by
  // channel 2.
  Expect("BindDmaInterrupt", [&] { return hal.BindDmaInterrupt(0, 2, dma_interrupt); }, 0,
         {WithRecord(ipu_driver::kDmaBindInterrupt, Golden(8).I32(0, 2).I32(4, 2))});
  // auto_start is false here, so the call sends the set-up alone and the transfer begins with the
  // separate StartDmaTransfer. The sheet of 16 x 4, the stripe height 4, the 2 outstanding
  // requests and the retry interval 5 from Transfer appear in that order at offsets 128 to 144.
  Expect("AttachDmaBuffer", [&] { return hal.AttachDmaBuffer(0, 2, in, false, true); }, 0,
         {WithRecord(ipu_driver::kDmaSetupNewer, Golden(152)
                                                     .U32(0, 2)
                                                     .U32(4, 0)
                                                     // format: plane stride, size, offset, row stride, 8 bits, 1
                                                     // plane, 1 component
                                                     .U64(8, 64)
                                                     .U32(16, 16)
                                                     .U32(20, 4)
                                                     .U32(32, 16)
                                                     .U8(40, 8)
                                                     .U8(41, 1)
                                                     .U8(42, 1)
                                                     // DRAM by address, 64 bytes; line buffer 0:0:0
                                                     .U32(48, 1)
                                                     .Ptr(56, image.storage.data())
                                                     .U64(72, 64)
                                                     .U32(112, 3)
                                                     .I32(128, 16)
                                                     .I32(132, 4)
                                                     .I32(136, 4)
                                                     .I32(140, 2)
                                                     .I32(144, 5)
                                                     .U8(148, 1))});
  Expect("StartDmaTransfer", [&] { return hal.StartDmaTransfer(0, 2); }, 0, {ByValue(ipu_driver::kDmaStart, 2)});
  // The limit of 10 milliseconds is sent in nanoseconds, which is the 10000000 at offset 8 of the
  // wait record.
  const ulx_hal::WaitInterrupts wait = WaitFor(dma_interrupt, absl::Milliseconds(10));
  ulx_hal::TriggeredInterrupts triggered;
  Expect(
      "WaitForInterrupts", [&] { return hal.WaitForInterrupts(wait, &triggered); }, 0,
      {WithRecord(ipu_driver::kWaitInterrupts, Golden(48).U32(0, 1).U32(4, 1).U64(8, 10000000).I32(40, 2).U8(44, 2))});
  // The result object must name the interrupt as well; a return value of 0 alone does not say
  // which one fired.
  EXPECT_TRUE(triggered.HasInterrupt(dma_interrupt));
  // An interrupt id of -1 means unbind. It uses a different request, which carries just the
  // channel by value.
  Expect("BindDmaInterrupt, unbind", [&] { return hal.BindDmaInterrupt(0, 2, -1); }, 0,
         {ByValue(ipu_driver::kDmaUnbindInterrupt, 2)});
  // Answered without the driver: no request goes out.
  Expect("AcknowledgeInterrupts", [&] { return hal.AcknowledgeInterrupts(4); }, 0, {});
  // Pool 0 and line buffer 1 are the bytes at offsets 12 and 13. The row count 8 and the image
  // size 16 x 4 follow as 16-bit fields at 18, 20 and 22, and the base address 4096 at 28.
  Expect("SetupLineBuffer", [&] { return hal.SetupLineBuffer(0, 1, lb); }, 0,
         {WithRecord(ipu_driver::kSetupLineBufferNewer, Golden(48)
                                                            .U8(12, 0)
                                                            .U8(13, 1)
                                                            .U8(14, 1)
                                                            .U8(16, 1)
                                                            .U16(18, 8)
                                                            .U16(20, 16)
                                                            .U16(22, 4)
                                                            .U32(28, 4096)
                                                            .U8(44, 1)
                                                            .U8(45, 1))});
  Expect("two operations after the line-buffer set-up",
         [&] { return hal.UnnamedOperation1() + hal.UnnamedOperation2(); }, 0, {});

  // Processors.
  Expect("SetupStencilProcessor, text", [&] { return hal.SetupStencilProcessor(kStp, text); }, 0,
         {WithRecord(ipu_driver::kSetupStp, Golden(24).I32(0, 1).Ptr(8, text.c_str()).U64(16, 5))});
  // A binary program goes out with its exact length, 6 bytes here, through the same request as the
  // text.
  Expect("SetupStencilProcessor, image", [&] { return hal.SetupStencilProcessor(kStp, program); }, 0,
         {WithRecord(ipu_driver::kSetupStp, Golden(24).I32(0, 1).Ptr(8, program.data()).U64(16, 6))});
  Expect("BindStpInterrupt", [&] { return hal.BindStpInterrupt(kStp, 3); }, 0,
         {WithRecord(ipu_driver::kBindStpInterrupt, Golden(8).I32(0, 1).I32(4, 3))});
  Expect("ClearStpPcHistogram", [&] { return hal.ClearStpPcHistogram(2); }, 0,
         {ByValue(ipu_driver::kPcHistogramClear, 2)});
  Expect("EnableStpPcHistogram", [&] { return hal.EnableStpPcHistogram(2); }, 0,
         {ByValue(ipu_driver::kPcHistogramEnable, 2)});
  // Start, stop and resume are issued in this order so that the processor is running again when
  // its idle state is queried.
  Expect("StartProcessor", [&] { return hal.StartProcessor(kStp); }, 0, {ByValue(ipu_driver::kStartStp, 1)});
  Expect("StopProcessor", [&] { return hal.StopProcessor(kStp); }, 0, {ByValue(ipu_driver::kStopStp, 1)});
  Expect("GetProgramState", [&] { return hal.GetProgramState(kStp, &state); }, 0,
         {WithRecord(ipu_driver::kGetProgramState, Golden(8).U8(4, 1))});
  // There is no request of its own for the counter: it is taken from the program state, so the
  // record equals the one of GetProgramState.
  Expect("GetProgramCounter", [&] { return hal.GetProgramCounter(kStp, &pc); }, 0,
         {WithRecord(ipu_driver::kGetProgramState, Golden(8).U8(4, 1))});
  // pc started at -1, so 0 proves that the call wrote it.
  EXPECT_EQ(pc, 0);
  Expect("three queries that are not implemented",
         [&] { return hal.UnnamedQuery0() + hal.UnnamedQuery1() + hal.UnnamedQuery2(); }, 0, {},
         {LogLine{kError, "ipu_hardware_hal.h", "Not implemented"},
          LogLine{kError, "ipu_hardware_hal.h", "Not implemented"},
          LogLine{kError, "ipu_hardware_hal.h", "Not implemented"}});
  // Both masks come back from a single read, so the request sends nothing.
  Expect("GetAllProcessorStates", [&] { return hal.GetAllProcessorStates(&enabled, &stalled); }, 0,
         {ReadOnly(ipu_driver::kGetAllStpStates)});
  Expect("ResumeProcessor", [&] { return hal.ResumeProcessor(kStp); }, 0, {ByValue(ipu_driver::kResumeStp, 1)});
  // The braces turn the bool into the int that Expect compares; 0 means not idle.
  Expect("GetProcessorIdle, running", [&] { return int{hal.GetProcessorIdle(kStp)}; }, 0,
         {ByValue(ipu_driver::kGetStpIdle, 1)});
  Expect("ResetProcessor", [&] { return hal.ResetProcessor(kStp); }, 0, {ByValue(ipu_driver::kResetStp, 1)});
  Expect("ResetAllProcessors", [&] { return hal.ResetAllProcessors(); }, 0, {ByValue(ipu_driver::kResetAllStps, 0)});
  // Comes after ResetAllProcessors because the endless run time would otherwise keep a started
  // processor from becoming idle. The 1 is the bool true.
  Expect("WaitForAllStpsIdle", [&] { return int{hal.WaitForAllStpsIdle()}; }, 1,
         {ByValue(ipu_driver::kWaitAllStpsIdle, 0)});
  // Only the processor id is sent; the remaining bytes of the record stay zero on the way in.
  Expect("ReadStpPcHistogram", [&] { return hal.ReadStpPcHistogram(kStp, &histogram); }, 0,
         {WithRecord(ipu_driver::kPcHistogramRead, Golden(12).I32(0, 1))});
  // One counter for each of the 2048 instruction memory entries of hardware id 19.
  EXPECT_EQ(histogram.counts.size(), 2048u);
  // Accepted without a request, so the name does not reach the driver.
  Expect("SetStpProgramName", [&] { return hal.SetStpProgramName(kStp, "name"); }, 0, {});

  // Performance monitors.
  Expect("AcquirePerformanceMonitor", [&] { return hal.AcquirePerformanceMonitor(stp); }, 0,
         {ByValue(ipu_driver::kPmonAllocate, 4)});
  // The record begins with the monitor's address: 4 for the processors, then the arguments 1 and
  // 2. The increment settings 3, 0xff, 5 and the inversion flag follow the threshold, and the
  // decrement selector 9 comes after them at offset 36.
  Expect("PerformanceMonitorConfigWrite", [&] { return hal.PerformanceMonitorConfigWrite(stp, 1, 2, pmon); }, 0,
         {WithRecord(ipu_driver::kPmonConfig, Golden(52)
                                                  .U32(0, 4)
                                                  .U32(4, 1)
                                                  .U32(8, 2)
                                                  .U32(12, 2)
                                                  .I32(16, -7)
                                                  .U32(20, 3)
                                                  .U32(24, 0xff)
                                                  .U32(28, 5)
                                                  .U8(32, 1)
                                                  .U32(36, 9))});
  // Writes the value that the next step reads back. The overflow flag is a byte of its own at
  // offset 30, apart from the count and the accumulator.
  Expect("PerformanceMonitorValueWrite", [&] { return hal.PerformanceMonitorValueWrite(stp, 1, 2, value); }, 0,
         {WithRecord(ipu_driver::kPmonValueWrite,
                     Golden(32).U32(0, 4).U32(4, 1).U32(8, 2).U64(16, value.count).I32(24, -3).U8(30, 1))});
  // The record carries only the monitor's address; the device fills in the value. Reading the same
  // monitor as written above must return the count beyond 32 bits and the negative accumulator.
  Expect("PerformanceMonitorValueRead", [&] { return hal.PerformanceMonitorValueRead(stp, 1, 2, &read_value); }, 0,
         {WithRecord(ipu_driver::kPmonValueRead, Golden(32).U32(0, 4).U32(4, 1).U32(8, 2))});
  EXPECT_EQ(read_value.count, value.count);
  EXPECT_EQ(read_value.accumulator, -3);
  // The three trailing numbers are passed on unchanged at offsets 12, 16 and 20, including -1.
  Expect(
      "PerformanceMonitorEnable", [&] { return hal.PerformanceMonitorEnable(stp, 1, true, 4, -1, 6); }, 0,
      {WithRecord(ipu_driver::kPmonEnable, Golden(24).U32(0, 4).U32(4, 1).U8(8, 1).I32(12, 4).I32(16, -1).I32(20, 6))});
  Expect("ReleasePerformanceMonitor", [&] { return hal.ReleasePerformanceMonitor(stp); }, 0,
         {ByValue(ipu_driver::kPmonRelease, 4)});

  // MIPI streams: the input streams, then their output twins.
  Golden stream(56);
  // Holds the fields common to both directions. The input case copies this record and adds offsets
  // 36 and 40, so the object itself stays unchanged for the output case later.
  stream.I32(4, 2).I32(8, 0x2b).I32(12, 0x2a).I32(16, 64).I32(20, 48).I32(24, 11).I32(28, 1);
  stream.I32(32, 8).I32(52, 1);
  // Input streams send two fields more than output streams: the segment start 3 at offset 36 and
  // an 8 at offset 40.
  Expect("ConfigureMipiInputStream", [&] { return hal.ConfigureMipiInputStream(0, Stream(), false); }, 0,
         {WithRecord(ipu_driver::kMipiInputConfigure, Golden(stream).I32(36, 3).I32(40, 8))});
  // Stream 0 is sent as bit 0 of a mask, hence the 1 at offset 0. The final argument true sets the
  // byte at offset 10.
  Expect("EnableMipiInputStream", [&] { return hal.EnableMipiInputStream(0, 1, true); }, 0,
         {WithRecord(ipu_driver::kMipiInputEnable, Golden(12).U32(0, 1).I32(4, 1).U8(10, 1))});
  Expect("DisableMipiInputStream", [&] { return hal.DisableMipiInputStream(0); }, 0,
         {WithRecord(ipu_driver::kMipiInputDisable, Golden(8).U32(0, 1))});
  // A second argument of -1 is sent as it is and also sets the byte at offset 8. The list {0}
  // gives the same mask as the single-stream call, so both forms use one request.
  Expect("EnableMipiInputStreams", [&] { return hal.EnableMipiInputStreams({0}, -1, false); }, 0,
         {WithRecord(ipu_driver::kMipiInputEnable, Golden(12).U32(0, 1).I32(4, -1).U8(8, 1))});
  Expect("DisableMipiInputStreams", [&] { return hal.DisableMipiInputStreams({0}); }, 0,
         {WithRecord(ipu_driver::kMipiInputDisable, Golden(8).U32(0, 1))});
  // Enabling all streams leaves the mask at 0 and sets the byte at offset 9 instead, so the caller
  // needs no list of streams.
  Expect("EnableAllMipiInputStreams", [&] { return hal.EnableAllMipiInputStreams(2, true); }, 0,
         {WithRecord(ipu_driver::kMipiInputEnable, Golden(12).I32(4, 2).U8(9, 1).U8(10, 1))});
  // Disabling follows the same scheme: mask 0 and a byte for all streams, here at offset 4.
  Expect("DisableAllMipiInputStreams", [&] { return hal.DisableAllMipiInputStreams(); }, 0,
         {WithRecord(ipu_driver::kMipiInputDisable, Golden(8).U8(4, 1))});
  Expect("BindMipiInputInterrupt", [&] { return hal.BindMipiInputInterrupt(0, 4); }, 0,
         {WithRecord(ipu_driver::kMipiInputBind, Golden(8).I32(0, 0).I32(4, 4))});
  // As with DMA channels, -1 selects the unbind request, which carries only the stream. The
  // binding just above gives it something to remove.
  Expect("BindMipiInputInterrupt, unbind", [&] { return hal.BindMipiInputInterrupt(0, -1); }, 0,
         {ByValue(ipu_driver::kMipiInputUnbind, 0)});
  Expect("ResetMipiInputStream", [&] { return hal.ResetMipiInputStream(0); }, 0,
         {ByValue(ipu_driver::kMipiInputReset, 0)});
  Expect("CleanupMipiInputStream", [&] { return hal.CleanupMipiInputStream(0); }, 0,
         {ByValue(ipu_driver::kMipiInputCleanup, 0)});
  Expect("four operations after the input streams",
         [&] {
           return hal.UnnamedOperation3() + hal.UnnamedOperation4() + hal.UnnamedOperation5() +
                  hal.UnnamedOperation6();
         },
         0, {});
  // Sends the common record alone: offsets 36 and 40 stay 0 even though Stream() sets a segment
  // start.
  Expect("ConfigureMipiOutputStream", [&] { return hal.ConfigureMipiOutputStream(0, Stream(), false); }, 0,
         {WithRecord(ipu_driver::kMipiOutputConfigure, stream)});
  // The output streams never send the flag.
  Expect("EnableMipiOutputStream", [&] { return hal.EnableMipiOutputStream(0, -1, true); }, 0,
         {WithRecord(ipu_driver::kMipiOutputEnable, Golden(12).U32(0, 1).I32(4, -1).U8(8, 1))});
  Expect("DisableMipiOutputStream", [&] { return hal.DisableMipiOutputStream(0); }, 0,
         {WithRecord(ipu_driver::kMipiOutputDisable, Golden(8).U32(0, 1))});
  // Differs from the input form in one byte: the true is passed in but offset 10 stays 0.
  Expect("EnableMipiOutputStreams", [&] { return hal.EnableMipiOutputStreams({0}, 3, true); }, 0,
         {WithRecord(ipu_driver::kMipiOutputEnable, Golden(12).U32(0, 1).I32(4, 3))});
  Expect("DisableMipiOutputStreams", [&] { return hal.DisableMipiOutputStreams({0}); }, 0,
         {WithRecord(ipu_driver::kMipiOutputDisable, Golden(8).U32(0, 1))});
  Expect("EnableAllMipiOutputStreams", [&] { return hal.EnableAllMipiOutputStreams(1, true); }, 0,
         {WithRecord(ipu_driver::kMipiOutputEnable, Golden(12).I32(4, 1).U8(9, 1))});
  Expect("DisableAllMipiOutputStreams", [&] { return hal.DisableAllMipiOutputStreams(); }, 0,
         {WithRecord(ipu_driver::kMipiOutputDisable, Golden(8).U8(4, 1))});
  // The same interrupt 4 served the input stream earlier; it was unbound there before being bound
  // here.
  Expect("BindMipiOutputInterrupt", [&] { return hal.BindMipiOutputInterrupt(0, 4); }, 0,
         {WithRecord(ipu_driver::kMipiOutputBind, Golden(8).I32(0, 0).I32(4, 4))});
  Expect("BindMipiOutputInterrupt, unbind", [&] { return hal.BindMipiOutputInterrupt(0, -1); }, 0,
         {ByValue(ipu_driver::kMipiOutputUnbind, 0)});
  Expect("ResetMipiOutputStream", [&] { return hal.ResetMipiOutputStream(0); }, 0,
         {ByValue(ipu_driver::kMipiOutputReset, 0)});
  Expect("CleanupMipiOutputStream", [&] { return hal.CleanupMipiOutputStream(0); }, 0,
         {ByValue(ipu_driver::kMipiOutputCleanup, 0)});
  Expect("three operations after the output streams",
         [&] { return hal.UnnamedOperation8() + hal.UnnamedOperation9() + hal.UnnamedOperation11(); },
         0, {});
  // Removes the binding of interrupt 3 made before the processor was started.
  Expect("BindStpInterrupt, unbind", [&] { return hal.BindStpInterrupt(kStp, -1); }, 0,
         {ByValue(ipu_driver::kUnbindStpInterrupt, 1)});

  // Memories (the flag sram_write_pad_to_align is off).
  Expect("WriteBlobToMemory, line-buffer pool",
         [&] {
           // The braces give node kind, node index, memory kind and offset. For a pool, the offset
           // 64 goes to position 16 of the record, after the host address and the length of 8.
           return hal.WriteBlobToMemory(blob.description, {LBP_NODE, 0, LBP_MEMORY, 64});
         },
         0, {WithRecord(ipu_driver::kLbpWrite, Golden(32).Ptr(0, blob.storage.data()).U64(8, 8).I32(16, 64))});
  Expect("WriteBlobToMemory, constants",
         [&] {
           // Processor memories that are addressed linearly share one request and are told apart
           // by the number at offset 24: 2 for the constants. The offset 8 and processor 1 come
           // before it.
           return hal.WriteBlobToMemory(blob.description,
                                        {STP_NODE, kStp, STP_SCALAR_CONSTANT_MEMORY, 8});
         },
         0,
         {WithRecord(ipu_driver::kStpLinearWrite,
                     Golden(32).Ptr(0, blob.storage.data()).U64(8, 8).I32(16, 8).I32(20, 1).U32(24, 2))});
  Expect("WriteBlobToMemory, instructions",
         [&] {
           // Instruction memory is number 1 of the same request. This write also sets the byte at
           // offset 28, which the write to constant memory leaves at 0.
           return hal.WriteBlobToMemory(blob.description,
                                        {STP_NODE, kStp, STP_INSTRUCTION_MEMORY, 0});
         },
         0,
         {WithRecord(ipu_driver::kStpLinearWrite,
                     Golden(32).Ptr(0, blob.storage.data()).U64(8, 8).I32(20, 1).U32(24, 1).U8(28, 1))});
  // Plane = offset / (16 x 2 x 16 bytes).
  Expect("WriteBlobToMemory, broadcast",
         [&] {
           // The offset 1024 divided by 512 bytes per plane gives plane 2, the value at offset 16
           // of the record; the processor id moves to offset 24.
           return hal.WriteBlobToMemory(broadcast.description,
                                        {STP_NODE, kStp, STP_VECTOR_BROADCAST_MEMORY, 1024});
         },
         0,
         {WithRecord(ipu_driver::kStpBroadcastWrite,
                     Golden(32).Ptr(0, broadcast.storage.data()).U64(8, 4).I32(16, 2).I32(24, 1))});
  Expect("ReadBlobFromMemory, line-buffer pool",
         [&] {
           // Reads the 8 bytes stored at offset 64 of the pool earlier, so the comparison below
           // checks both directions.
           return hal.ReadBlobFromMemory({LBP_NODE, 0, LBP_MEMORY, 64}, 8,
                                         MemoryRegion{HOST_DRAM, lbp_bytes});
         },
         0, {WithRecord(ipu_driver::kLbpRead, Golden(32).Ptr(0, lbp_bytes).U64(8, 8).I32(16, 64))});
  EXPECT_EQ(memcmp(lbp_bytes, blob.storage.data(), 8), 0);
  Expect("ReadBlobFromMemory, scalars",
         [&] {
           // Scalar data memory is number 3 at offset 24. Reading 6 bytes from offset 4 shows that
           // neither has to be a multiple of 8.
           return hal.ReadBlobFromMemory({STP_NODE, kStp, STP_SCALAR_DATA_MEMORY, 4}, 6,
                                         MemoryRegion{HOST_DRAM, scalar_bytes});
         },
         0,
         {WithRecord(ipu_driver::kStpLinearRead,
                     Golden(32).Ptr(0, scalar_bytes).U64(8, 6).I32(16, 4).I32(20, 1).U32(24, 3))});

  // Resources.
  Expect("ReleaseProcessor", [&] { return hal.ReleaseProcessor(kStp); }, 0, {ByValue(ipu_driver::kReleaseStp, 1)});
  Expect("FreeLineBufferPool", [&] { return hal.FreeLineBufferPool(0); }, 0, {ByValue(ipu_driver::kReleaseLbp, 0)});
  Expect("ReleaseDmaChannel", [&] { return hal.ReleaseDmaChannel(2); }, 0,
         {ByValue(ipu_driver::kReleaseDmaChannel, 2)});
  Expect("ReleaseInterrupt", [&] { return hal.ReleaseInterrupt(dma_interrupt); }, 0,
         {ByValue(ipu_driver::kReleaseInterrupt, 2)});
  Expect("ReleaseMipiInputStream", [&] { return hal.ReleaseMipiInputStream(0); }, 0,
         {ByValue(ipu_driver::kReleaseMipiInput, 0)});
  Expect("ReleaseMipiOutputStream", [&] { return hal.ReleaseMipiOutputStream(0); }, 0,
         {ByValue(ipu_driver::kReleaseMipiOutput, 0)});
  // Processor 2 and interrupt 4 were obtained by the bulk allocation near the start, as bits of
  // the masks 0x6 and 0x18, and the single releases above did not touch them. An owner of 0 means
  // free.
  EXPECT_NE(device_->ResourceOwner(platform::IpuResource::kStp, 2), 0);
  EXPECT_NE(device_->ResourceOwner(platform::IpuResource::kInterrupt, 4), 0);
  Expect("ReleaseBulkResources", [&] { return hal.ReleaseBulkResources(); }, 0, {ByValue(ipu_driver::kReleaseBulk, 0)});
  // One resource of each kind in the bulk request is looked at: processor 2, pool 1, channel 3 and
  // interrupt 4, all of them free after a single release.
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kStp, 2), 0);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kLbp, 1), 0);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kDmaChannel, 3), 0);
  EXPECT_EQ(device_->ResourceOwner(platform::IpuResource::kInterrupt, 4), 0);

  EXPECT_EQ(hal.UnnamedQuery3(), nullptr);
  EXPECT_EQ(hal.UnnamedQuery4(), nullptr);
  EXPECT_EQ(hal.UnnamedQuery5(), nullptr);
  // Must not send a request; the list checked next also covers the three null queries before it.
  hal.OnDeviceDelete();
  EXPECT_THAT(device_->TakeRequests(), IsEmpty());
}

// A failed request logs its failure with the system's text for the error, except where the
// failure is a warning or the operation logs nothing.
TEST_F(CmdrunnerHalTest, FailedRequestsCarryTheSystemErrorText) {
  // Channel 2 and processor 1 are held beforehand, so the calls that use them get as far as the
  // request that is made to fail.
  ASSERT_EQ(hal_->AllocateDmaChannel(2), 0);
  ASSERT_EQ(hal_->AllocateProcessor(kStp), 0);
  Image image;
  const DmaChannelConfig out = Transfer(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, image, 0);
  proto::PerformanceMonitorConfig pmon;
  PerformanceMonitorValue value;
  struct Case {
    std::string name;
    std::function<int()> call;
    // Serves twice: the device is told to fail this request, and the one it received must be the
    // same.
    unsigned long request;
    // The negated error number, except for GetProcessorIdle, which returns a bool and so reports a
    // failure as 0, the same as not idle.
    int result;
    std::vector<LogLine> log;
  };
  // The text and number that the system gives for EIO, appended to most messages. Cases that log
  // without the system text leave it out.
  const std::string eio = ": Input/output error [5]";
  // Most cases log one error line. AcquirePerformanceMonitor logs nothing and AllocateProcessor
  // gives a warning. The bulk allocation prints its numbers in hexadecimal, so a timeout of 16
  // reads 0x10, -5 reads 0xfffffffb and the error number 5 reads 0x5.
  const std::vector<Case> cases = {
      {"GetCapabilities",
       [&] { return hal_->GetCapabilities(); },
       ipu_driver::kGetCapabilitiesChip,
       -EIO,
       {{kError, kHal, "unable to get IPU capabilities, error = -5" + eio}}},
      {"ResetIpu",
       [&] { return hal_->ResetIpu(); },
       ipu_driver::kResetIpu,
       -EIO,
       {{kError, kHal, "IPU reset failed, error = -5" + eio}}},
      {"AttachDmaBuffer",
       [&] { return hal_->AttachDmaBuffer(0, 2, out, false, true); },
       ipu_driver::kDmaSetupNewer,
       -EIO,
       {{kError, kHal, "setup dma channel2 failed, error = -5" + eio}}},
      {"BindDmaInterrupt",
       [&] { return hal_->BindDmaInterrupt(0, 2, 7); },
       ipu_driver::kDmaBindInterrupt,
       -EIO,
       {{kError, kHal, "dma2: bind to int7 failed, error = -5" + eio}}},
      {"StartProcessor",
       [&] { return hal_->StartProcessor(kStp); },
       ipu_driver::kStartStp,
       -EIO,
       {{kError, kHal, "start processor failed, error = -5" + eio}}},
      {"GetProcessorIdle",
       [&] { return int{hal_->GetProcessorIdle(kStp)}; },
       ipu_driver::kGetStpIdle,
       0,
       {{kError, kHal, "get processor idle failed, error = -5" + eio}}},
      {"SetupStencilProcessor",
       [&] { return hal_->SetupStencilProcessor(kStp, "x"); },
       ipu_driver::kSetupStp,
       -EIO,
       {{kError, kHal, "setup stencil processor failed, error = -5" + eio}}},
      {"EnableMipiInputStream",
       [&] { return hal_->EnableMipiInputStream(1, 1, false); },
       ipu_driver::kMipiInputEnable,
       -EIO,
       {{kError, kHal, "unable to enable mipi input streams, error = -5" + eio}}},
      {"ResetMipiOutputStream",
       [&] { return hal_->ResetMipiOutputStream(3); },
       ipu_driver::kMipiOutputReset,
       -EIO,
       {{kError, kHal, "mipi output stream3: unable to reset stream, error = -5" + eio}}},
      {"PerformanceMonitorValueRead",
       [&] { return hal_->PerformanceMonitorValueRead(proto::PERFORMANCE_MONITOR_DMA, 0, 0, &value); },
       ipu_driver::kPmonValueRead,
       -EIO,
       {{kError, kHal, "PerformanceMonitorValueRead failed, error = -5" + eio}}},
      {"PerformanceMonitorConfigWrite, a plain error",
       [&] { return hal_->PerformanceMonitorConfigWrite(proto::PERFORMANCE_MONITOR_DMA, 0, 0, pmon); },
       ipu_driver::kPmonConfig,
       -EIO,
       {{kError, kHal, "PerformanceMonitorConfigWrite failed, error = -5"}}},
      {"AcquirePerformanceMonitor, unlogged",
       [&] { return hal_->AcquirePerformanceMonitor(proto::PERFORMANCE_MONITOR_DMA); },
       ipu_driver::kPmonAllocate,
       -EIO,
       {}},
      {"AllocateProcessor, a warning",
       [&] { return hal_->AllocateProcessor(2); },
       ipu_driver::kAllocateStp,
       -EIO,
       {{kWarning, kHal,
         "stp2: unable to allocate processor , error = -5 (Note: IPU Runtime may be able to "
         "recover)"}}},
      {"AllocateMipiInputStream",
       [&] { return hal_->AllocateMipiInputStream(1); },
       ipu_driver::kAllocateMipiInput,
       -EIO,
       {{kError, kHal, "mipi input stream1: unable to allocate stream , error = -5" + eio}}},
      {"AllocateBulkResources",
       [&] { return hal_->AllocateBulkResources(0x4, 0, 0, 0, 16); },
       ipu_driver::kAllocateBulk,
       -EIO,
       {{kError, kHal,
         "Unable to allocate bulk resources; stp_id_mask = 0x4 lbp_id_mask = 0 "
         "dma_channel_id_mask = 0 interrupt_id_mask = 0 timeout_ns = 0x10 , error = 0xfffffffb"
         ": Input/output error [0x5]"}}},
      {"ReleaseProcessor",
       [&] { return hal_->ReleaseProcessor(3); },
       ipu_driver::kReleaseStp,
       -EIO,
       {{kError, kHal, "stp3: unable to release processor , error = -5" + eio}}},
      {"ReleaseBulkResources",
       [&] { return hal_->ReleaseBulkResources(); },
       ipu_driver::kReleaseBulk,
       -EIO,
       {{kError, kHal, "Unable to release IPU resources , error = -5" + eio}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind, so a failed case does not spoil the next one.
    device_->TakeRequests();
    TakeLog();
    // Affects only requests with this number, so the same call has to reach the device for the
    // failure to show.
    device_->FailNextRequests(c.request, EIO);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(TakeLog(), c.log);
    const std::vector<Request> requests = device_->TakeRequests();
    // Exactly one request: the HAL neither tries again after a failure nor sends anything to
    // follow it up.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, c.request);
    EXPECT_EQ(requests[0].error, EIO);
  }
  // Unbinding a DMA interrupt that was never bound is a warning and counts as success.
  EXPECT_EQ(hal_->BindDmaInterrupt(0, 2, -1), 0);
  // The whole log is compared, so the warning has to be the only line.
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kWarning, kHal, "dma2: no interrupt to unbind"}));
}

// Arguments from the processor's clients that break a check are refused before any request.
TEST_F(CmdrunnerHalTest, RefusesArgumentsThatBreakTheChecks) {
  // Holds channel 2, so a refusal in the cases below comes from the argument under test and not
  // from a missing channel.
  ASSERT_EQ(hal_->AllocateDmaChannel(2), 0);
  device_->TakeRequests();
  Image image;
  const DmaChannelConfig in = Transfer(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, image, 0);
  // Makes a call from the valid configuration with one change applied. The inner lambda captures
  // in and change by value, as it runs later from the table; because that captured copy is const,
  // it is copied once more before being changed.
  auto attach = [&](std::function<void(DmaChannelConfig*)> change) {
    return [this, in, change] {
      DmaChannelConfig config = in;
      change(&config);
      return hal_->AttachDmaBuffer(0, 2, config, false, false);
    };
  };
  // A valid line buffer to start from; every case changes a single field, so the logged condition
  // identifies the check.
  LinebufferConfig lb;
  lb.image_width = 16;
  lb.image_height = 4;
  lb.num_components = 1;
  lb.fb_rows = 8;
  // Does for line buffers what attach does for DMA configurations.
  auto setup_line_buffer = [&](std::function<void(LinebufferConfig*)> change) {
    return [this, lb, change] {
      LinebufferConfig config = lb;
      change(&config);
      return hal_->SetupLineBuffer(0, 1, config);
    };
  };
  // Both directions refuse a stripe height of 0, but through different conditions: the input
  // demands more than 0, the output only a value other than 0.
  ulx_hal::MipiStreamConfig flat = Stream();
  flat.set_stripe_height(0);
  // The same image with only its memory space changed, so nothing but the space can cause the
  // refusal.
  BufferDescription ipu_memory = image.description;
  ipu_memory.memory_space_ = BUFFER_MEMORY_SPACE_IPU;

  struct Case {
    std::string name;
    std::function<int()> call;
    int result;
    std::string log;
  };
  // Each text is the failed condition or the message of one check. Limits come from hardware id
  // 19: 9 outstanding requests exceed its 8, and channel 16 lies just past its last channel, 15.
  // All cases give -EINVAL apart from the blob outside host memory, which gives -EOPNOTSUPP.
  const std::vector<Case> cases = {
      {"DMA id", [&] { return hal_->AttachDmaBuffer(1, 2, in, false, false); }, -EINVAL,
       "dma_id == 0"},
      {"DMA id of a start", [&] { return hal_->StartDmaTransfer(1, 2); }, -EINVAL, "dma_id == 0"},
      {"DMA id of a binding", [&] { return hal_->BindDmaInterrupt(2, 2, 5); }, -EINVAL,
       "dma_id == 0"},
      {"channel outside the table", [&] { return hal_->AttachDmaBuffer(0, 16, in, false, false); },
       -EINVAL, "setup dma channel16 failed, error = -22"},
      {"sheet width", attach([](DmaChannelConfig* c) { c->sheet_size.x = 0; }), -EINVAL,
       "dma_channel_config.sheet_size.x > 0"},
      {"sheet height", attach([](DmaChannelConfig* c) { c->sheet_size.y = -1; }), -EINVAL,
       "dma_channel_config.sheet_size.y > 0"},
      {"stripe height", attach([](DmaChannelConfig* c) { c->stripe_height = 0; }), -EINVAL,
       "dma_channel_config.stripe_height > 0"},
      {"outstanding requests", attach([](DmaChannelConfig* c) { c->noc_outstanding = 9; }),
       -EINVAL,
       "dma_channel_config.noc_outstanding <= ipu_desc_->dma_desc.max_noc_outstanding"},
      {"retry interval", attach([](DmaChannelConfig* c) { c->retry_interval = 0; }), -EINVAL,
       "dma_channel_config.retry_interval > 0"},
      {"layout",
       attach([](DmaChannelConfig* c) {
         // The casts to 7 here, and to 3 and 9 in the next cases, make numbers that the checks do
         // not recognize, as could arrive from a client that fills the field with a plain integer.
         c->buffer_description.layout_ = static_cast<BufferLayout>(7);
       }),
       -EINVAL, "Invalid layout"},
      {"packing",
       attach([](DmaChannelConfig* c) {
         c->buffer_description.rgba_packing_ = static_cast<BufferRgbaPacking>(3);
       }),
       -EINVAL, "Invalid packing format"},
      {"outstanding requests, none", attach([](DmaChannelConfig* c) { c->noc_outstanding = 0; }),
       -EINVAL, "dma_channel_config.noc_outstanding > 0"},
      {"memory space",
       attach([](DmaChannelConfig* c) {
         c->buffer_description.memory_space_ = static_cast<BufferMemorySpace>(9);
       }),
       -EINVAL, "Invalid memory space"},
      {"terminal pair",
       attach([](DmaChannelConfig* c) { c->source_terminal = DMA_CHANNEL_TERMINAL_STP; }), -EINVAL,
       "Unsupported DMA configuration"},
      {"STP memory kind",
       attach([](DmaChannelConfig* c) {
         // For a processor destination, lb_offset.y selects the kind of processor memory, and 3 is
         // not an accepted kind.
         c->destination_terminal = DMA_CHANNEL_TERMINAL_STP;
         c->lb_offset.y = 3;
       }),
       -EINVAL, "Invalid STP SRAM type"},
      {"aligned offsets in gather mode",
       attach([](DmaChannelConfig* c) {
         // An x offset of 2 breaks the NoC width alignment, which is checked here with gather mode
         // switched on.
         c->gather_mode = true;
         c->image_offset.x = 2;
       }),
       -EINVAL, "IsAlignedToNocWidth(image_offset.x)"},
      {"byte boundary",
       attach([](DmaChannelConfig* c) {
         // One component of 4 bits puts the offset in the middle of a byte.
         c->buffer_description.bits_per_component_ = 4;
         c->image_offset.x = 1;
       }),
       -EINVAL, "Image offset must align to byte boundary"},
      {"full-buffer rows", setup_line_buffer([](LinebufferConfig* c) { c->fb_rows = -4; }),
       -EINVAL, "config.fb_rows >= 0"},
      {"scratch-buffer columns",
       setup_line_buffer([](LinebufferConfig* c) { c->sb_enable = true; }), -EINVAL,
       "config.sb_cols > 0"},
      {"NoC height of the full-buffer rows",
       setup_line_buffer([](LinebufferConfig* c) { c->fb_rows = 6; }), -EINVAL,
       "IsAlignedToNocHeight(config.fb_rows)"},
      {"image offset", setup_line_buffer([](LinebufferConfig* c) { c->image_offset.x = 2; }),
       -EINVAL, "IsAlignedToNocWidth(config.image_offset.x)"},
      {"input stripe height", [&] { return hal_->ConfigureMipiInputStream(0, flat, false); },
       -EINVAL, "stream_config.stripe_height() > 0"},
      {"output stripe height", [&] { return hal_->ConfigureMipiOutputStream(0, flat, false); },
       -EINVAL, "stream_config.stripe_height() != 0"},
      {"empty stream list", [&] { return hal_->EnableMipiOutputStreams({}, 1, false); }, -EINVAL,
       "no streams specified\n"},
      {"blob outside host memory",
       [&] { return hal_->WriteBlobToMemory(ipu_memory, {LBP_NODE, 0, LBP_MEMORY, 0}); },
       -EOPNOTSUPP, "write blob from other than host RAM is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    // Exactly one error line, so the first broken check ends the call and no later check reports
    // as well.
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, c.log}));
    // The refusal must happen before the driver is involved, so the device state cannot have
    // changed.
    EXPECT_THAT(device_->TakeRequests(), IsEmpty());
  }
}

// A DRAM destination that waits for its read-back keeps its channel busy until then; a second
// set-up is refused, and releasing every resource frees the channel.
TEST_F(CmdrunnerHalTest, ChannelWaitingForReadBack) {
  // The masks ask for pool 0 and channel 2 and for no processors or interrupts.
  ASSERT_EQ(hal_->AllocateBulkResources(0, 1, 1 << 2, 0, 0), 0);
  Image image;
  const DmaChannelConfig out = Transfer(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, image, 0);
  // The data for a DRAM destination is read back later, so the HAL keeps the buffer on the channel
  // after this call returns.
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 2, out, false, false), 0);
  device_->TakeRequests();
  TakeLog();
  // The channel still holds the first buffer. The second set-up is refused with -EBUSY and must
  // not replace it, and no request is sent.
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 2, out, false, false), -EBUSY);
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kError, kHal, "dma_channels_[channel_id].buf == nullptr"}));
  EXPECT_THAT(device_->TakeRequests(), IsEmpty());

  // The release drops the waiting buffer together with the resources, so the channel and the pool
  // have to be allocated again before the set-up can be repeated.
  ASSERT_EQ(hal_->ReleaseBulkResources(), 0);
  ASSERT_EQ(hal_->AllocateDmaChannel(2), 0);
  ASSERT_EQ(hal_->AllocateLineBufferPool(0), 0);
  // Succeeds with the same arguments that were refused before, which shows that the release
  // cleared the channel's buffer.
  EXPECT_EQ(hal_->AttachDmaBuffer(0, 2, out, false, false), 0);
  EXPECT_THAT(TakeLog(), IsEmpty());
}

// Queue workers share one hardware abstraction: a wait that blocks does not keep another worker
// from setting up the transfer it waits for, and the waiting worker reads its data back.
TEST(CmdrunnerHalSharingTest, WaitDoesNotBlockOtherWorkers) {
  // Built without the fixture because two threads and a real wait need a clock that runs by
  // itself, not the manual one.
  IpuNodes nodes;
  std::shared_ptr<platform::SimulatedIpu> device =
      nodes.AddChip(CapabilitiesOf(19), true, std::make_shared<platform::SteadyDeviceClock>());
  IpuHardwareSetup setup([](absl::Duration) {});
  ASSERT_EQ(setup.ConfigureHardware("/dev/ipu"), 0);
  std::unique_ptr<HalInterface> hal = setup.CreateHal();
  ASSERT_EQ(hal->GetCapabilities(), 0);
  const InterruptDescription& interrupts = setup.GetIpuDescription()->interrupt_desc;
  const int32_t interrupt = interrupts.GetDmaInterruptId(1);
  // Asks for pool 0, channels 0 and 1, and the interrupt of channel 1 as a 64-bit mask; the
  // constant is widened before the shift so that ids above 31 would work too.
  ASSERT_EQ(hal->AllocateBulkResources(0, 1, 0x3, uint64_t{1} << interrupt, 0), 0);
  // Only channel 1, which writes the result to host memory, has an interrupt; channel 0 just fills
  // the line buffer.
  ASSERT_EQ(hal->BindDmaInterrupt(0, 1, interrupt), 0);

  Image source;
  // 5 * i + 3 reduced to a byte gives 64 different values, since 5 is odd, so misplaced pixels are
  // noticed.
  for (int i = 0; i < 64; ++i) source.storage[i] = static_cast<uint8_t>(5 * i + 3);
  Image destination;
  // Fills line buffer 0 first, so that the second transfer has data to carry on to the
  // destination.
  ASSERT_EQ(hal->AttachDmaBuffer(
                0, 0, Transfer(DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, source, 0),
                /*auto_start=*/true, /*notify_on_done=*/false),
            0);

  ulx_hal::WaitInterrupts wait(&interrupts);
  wait.AddWaitInterrupt(interrupt, 1, false);
  // An upper bound for the failing case only: the wait returns as soon as the interrupt arrives,
  // and a broken HAL ends the test after 20 seconds instead of hanging it.
  wait.set_timeout(absl::Seconds(20));
  wait.set_initialized(true);
  ulx_hal::TriggeredInterrupts triggered;
  // Starts at 1, which is neither success nor a negative error, so a 0 must have been written by
  // the worker.
  int wait_result = 1;
  // The thread uses locals of this test by reference, so it has to be joined before they go out of
  // scope, and its results may be read only after the join.
  std::thread worker([&] { wait_result = hal->WaitForInterrupts(wait, &triggered); });
  while (device->BlockedRequestCount() == 0) std::this_thread::yield();
  // The loop above has made sure that the worker is blocked inside the device. If the HAL held a
  // lock during the wait, this call could not proceed until the wait had run out, and the transfer
  // that should end the wait would come too late.
  EXPECT_EQ(hal->AttachDmaBuffer(
                0, 1, Transfer(DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, destination, 0),
                /*auto_start=*/true, /*notify_on_done=*/true),
            0);
  // Gives this thread a proper view of wait_result, triggered and the destination pixels, all
  // written by the worker.
  worker.join();
  EXPECT_EQ(wait_result, 0);
  EXPECT_TRUE(triggered.HasInterrupt(interrupt));
  // No further HAL call is made after the wait, so the pixels must have been copied to the
  // destination by the time WaitForInterrupts returned.
  EXPECT_EQ(destination.storage, source.storage);
}

// Each call ends the process, so it runs in the child process of a death test and hal_ stays
// usable here for the next one.
TEST_F(CmdrunnerHalTest, UnsupportedOperationsStop) {
  ulx_hal::WaitInterrupts wait(&desc().interrupt_desc);
  ulx_hal::TriggeredInterrupts triggered;
  // The message comes from the header, where the unsupported operations have their inline bodies.
  EXPECT_DEATH(hal_->UnnamedOperation0(),
               cmdrunner_testing::LogLinePattern('F', "ipu_hardware_hal.h", "Unimplemented code "));
  EXPECT_DEATH(hal_->WriteNamedBuffer(1, "b", 0, 0, 0, 0),
               cmdrunner_testing::LogLinePattern(
                   'F', "ipu_hardware_hal.h",
                   "Unimplemented code Named buffers are not supported in hardware HAL"));
  // Polling logs an error and then fails a check. Two patterns are joined by an expression that
  // also matches line breaks, because the two messages stand on separate lines of the output.
  EXPECT_DEATH(hal_->PollInterrupt(wait, &triggered),
               cmdrunner_testing::LogLinePattern('E', kHal, "poll interrupt unimplemented") +
                   "(.|\n)*" + cmdrunner_testing::LogLinePattern('F', kHal, "Check failed: false "));
}

}  // namespace
