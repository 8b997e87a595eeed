// The hardware abstraction's stencil-processor, line-buffer, memory, MIPI-stream and
// performance-monitor operations, on the simulated IPU device.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/hal_test_fixture.h"
#include "ipu/hal/hal_test_util.h"
#include "ipu/hal/ipu_hardware_hal.h"
#include "ipu/hal/value_types_test_util.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using ::common::hardware::MemoryIdentifier;
using ::common::hardware::MemoryRegion;
using ::ipu_hal_testing::Count;
using ::ipu_hal_testing::Get;
using ::ipu_hal_testing::Golden;
using ::ipu_hal_testing::HalTest;
using ::ipu_hal_testing::kError;
using ::ipu_hal_testing::kHal;
using ::ipu_hal_testing::kPath;
using ::ipu_hal_testing::kWarning;
using ::ipu_hal_testing::Last;
using ::ipu_hal_testing::LogLine;
using ::ipu_hal_testing::Request;
using ::ipu_hal_testing::TakeLog;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace common::hardware;  // NOLINT: node and memory kinds

// A failure of the device for one operation: the request, what the operation returns and logs.
struct FailureCase {
  // Names the case in the trace of a failed expectation, since the cases of one test share the
  // same lines of ExpectFailures.
  std::string name;
  // Makes exactly one HAL call and returns its result. The lambdas capture the test's locals by
  // reference, which holds because ExpectFailures runs them before those locals go out of scope.
  std::function<int()> call;
  unsigned long request;
  // A positive errno value. The device is told to fail with it, and the call must return it
  // negated: EIO, 5 on Linux, comes back as -5, the number that also stands in the log text.
  int error;
  // The whole log that the call may write, compared for equality, so an extra line fails the case
  // just as a missing one does.
  std::vector<LogLine> log;
};

// Runs each case with the device failing its request once.
void ExpectFailures(platform::SimulatedIpu& device, const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and request list are emptied before the failure is armed, so that both comparisons below
    // see only what this case's call produced.
    TakeLog();
    device.TakeRequests();
    device.FailNextRequests(c.request, c.error);
    EXPECT_EQ(c.call(), -c.error);
    EXPECT_EQ(TakeLog(), c.log);
    const std::vector<Request> requests = device.TakeRequests();
    // Has to be an ASSERT because back() on an empty vector is undefined. It returns from this
    // helper only: the remaining cases are skipped, while the calling test goes on.
    ASSERT_FALSE(requests.empty());
    // Only the last request is compared. A call may send others first, but it must not send
    // anything after the one that failed.
    EXPECT_EQ(requests.back().request, c.request);
    EXPECT_EQ(requests.back().error, c.error);
  }
}

// The record as received, with the 8 bytes at `offset` (a host address) checked and cleared.
std::vector<uint8_t> WithoutAddress(std::vector<uint8_t> record, size_t offset, uint64_t address) {
  // The record is taken by value, so the caller's copy keeps its address. Clearing the 8 bytes
  // lets the rest be compared with a Golden whose unset bytes are zero, as a host address differs
  // from run to run.
  EXPECT_EQ(Get<uint64_t>(record, offset), address);
  memset(record.data() + offset, 0, 8);
  return record;
}

// --- Stencil processors -------------------------------------------------------------------------

TEST_F(HalTest, ProcessorRequestsAndTheirFailures) {
  // The device refuses requests for a processor that the HAL does not hold, so processor and
  // interrupt are allocated first. Their own requests are then dropped, which makes the bind below
  // requests[0].
  ASSERT_EQ(hal_->AllocateProcessor(3), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(18), 0);
  device_->TakeRequests();

  // Requests by value, and the records.
  EXPECT_EQ(hal_->BindStpInterrupt(3, 18), 0);
  // An interrupt of -1 means unbind. It goes out as a different request that carries just the
  // processor id by value, where a bind sends a record with both ids.
  EXPECT_EQ(hal_->BindStpInterrupt(3, -1), 0);
  // The set-up records hold the address of the caller's bytes, and the expectations below compare
  // it. Text and image therefore have to be named locals that stay unchanged until then, not
  // temporaries.
  const std::string text = "HALT";
  EXPECT_EQ(hal_->SetupStencilProcessor(3, text), 0);
  const std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(hal_->SetupStencilProcessor(3, image), 0);
  // The histogram switches take a mask with one bit for each processor, not an id: processor 3 is
  // 1 << 3 = 8, the value expected in requests[4] and requests[5].
  EXPECT_EQ(hal_->ClearStpPcHistogram(uint64_t{1} << 3), 0);
  EXPECT_EQ(hal_->EnableStpPcHistogram(uint64_t{1} << 3), 0);
  EXPECT_EQ(hal_->StartProcessor(3), 0);
  EXPECT_EQ(hal_->StopProcessor(3), 0);
  EXPECT_EQ(hal_->ResetProcessor(3), 0);
  EXPECT_EQ(hal_->ResetAllProcessors(), 0);
  ProcessorState state;
  EXPECT_EQ(hal_->GetProgramState(3, &state), 0);
  std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 11u);
  // The numbers are written out here so that a change to the driver interface shows up. As in
  // Linux ioctl numbers, bits 16 to 29 hold the argument's size: 0x4008703e carries 8 bytes and
  // 0x40187013 carries 0x18 = 24, matching the Golden sizes. A record that grows therefore changes
  // its request number too.
  EXPECT_EQ(requests[0].request, 0x4008703eu);
  EXPECT_EQ(requests[0].record, Golden(8).I32(0, 3).I32(4, 18).bytes());
  EXPECT_EQ(requests[1].request, 0x4004703fu);
  EXPECT_EQ(requests[1].value, 3u);
  EXPECT_EQ(requests[2].request, 0x40187013u);
  // The text goes with its terminating zero byte.
  EXPECT_EQ(
      requests[2].record,
      Golden(24).I32(0, 3).U64(8, reinterpret_cast<uintptr_t>(text.c_str())).U64(16, 5).bytes());
  // An image goes out with its plain size, 6 here, whereas the text "HALT" is sent as 4 + 1 = 5
  // bytes.
  EXPECT_EQ(
      requests[3].record,
      Golden(24).I32(0, 3).U64(8, reinterpret_cast<uintptr_t>(image.data())).U64(16, 6).bytes());
  EXPECT_EQ(requests[4].request, 0x40087044u);
  EXPECT_EQ(requests[4].value, 8u);
  EXPECT_EQ(requests[5].request, 0x40087042u);
  EXPECT_EQ(requests[5].value, 8u);
  EXPECT_EQ(requests[6].request, 0x40047014u);
  EXPECT_EQ(requests[6].value, 3u);
  EXPECT_EQ(requests[7].request, 0x4004701cu);
  EXPECT_EQ(requests[8].request, 0x4004701eu);
  EXPECT_EQ(requests[9].request, 0x703bu);
  EXPECT_EQ(requests[9].value, 0u);
  EXPECT_EQ(requests[10].request, 0xc008701fu);
  // The processor id is a single byte at offset 4 here, unlike the 32-bit id at offset 0 in the
  // bind and set-up records.
  EXPECT_EQ(requests[10].record, Golden(8).U8(4, 3).bytes());
  // The image is what the instruction memory holds now.
  std::vector<uint8_t> memory(6);
  // Reads the device directly instead of through the HAL, so the check does not depend on the
  // HAL's own read path. The image was set up after the text and has replaced it from offset 0.
  ASSERT_TRUE(device_->ReadStpMemory(3, platform::StpMemoryKind::kInstruction, 0, 0, memory.data(),
                                     memory.size()));
  EXPECT_EQ(memory, image);
  EXPECT_THAT(TakeLog(), IsEmpty());

  // Builds the usual expectation of one error line from the HAL's source file.
  auto error = [](const std::string& text) { return std::vector<LogLine>{{kError, kHal, text}}; };
  // Serves as both outputs of the state query in the "states" case. That call fails, so its value
  // is not looked at.
  uint64_t mask = 0;
  StpPcHistogram histogram;
  ExpectFailures(
      *device_, {
                    {"start", [&] { return hal_->StartProcessor(3); }, ipu_driver::kStartStp, EIO,
                     error("start processor failed, error = -5")},
                    {"stop", [&] { return hal_->StopProcessor(3); }, ipu_driver::kStopStp, EIO,
                     error("stop processor failed, error = -5")},
                    {"resume", [&] { return hal_->ResumeProcessor(3); }, ipu_driver::kResumeStp, EIO,
                     error("resume processor failed, error = -5")},
                    {"reset", [&] { return hal_->ResetProcessor(3); }, ipu_driver::kResetStp, EIO,
                     error("reset processor failed, error = -5")},
                    {"reset all", [&] { return hal_->ResetAllProcessors(); }, ipu_driver::kResetAllStps, EIO,
                     error("reset all processors failed, error = -5")},
                    {"state", [&] { return hal_->GetProgramState(3, &state); }, ipu_driver::kGetProgramState, EIO,
                     error("get program state failed, error = -5")},
                    {"counter",
                     [&] {
                       // The program counter has no request of its own: it is read through the
                       // program state request, so a failure carries that request's log text, and
                       // carries it once.
                       int32_t pc = 0;
                       return hal_->GetProgramCounter(3, &pc);
                     },
                     ipu_driver::kGetProgramState, EIO, error("get program state failed, error = -5")},
                    {"states", [&] { return hal_->GetAllProcessorStates(&mask, &mask); }, ipu_driver::kGetAllStpStates,
                     EIO, error("get all processor states failed, error = -5")},
                    {"setup text", [&] { return hal_->SetupStencilProcessor(3, text); }, ipu_driver::kSetupStp, EBUSY,
                     error("setup stencil processor failed, error = -16")},
                    {"setup image", [&] { return hal_->SetupStencilProcessor(3, image); }, ipu_driver::kSetupStp, EBUSY,
                     error("setup stencil processor failed, error = -16")},
                    {"bind", [&] { return hal_->BindStpInterrupt(3, 18); }, ipu_driver::kBindStpInterrupt, EPERM,
                     error("bind stp interrupt failed, error = -1")},
                    // Unlike DMA channels and MIPI streams, nothing to unbind is an error.
                    {"unbind", [&] { return hal_->BindStpInterrupt(3, -1); }, ipu_driver::kUnbindStpInterrupt, ENOENT,
                     error("unbind stp interrupt failed, error = -2")},
                    {"clear", [&] { return hal_->ClearStpPcHistogram(8); }, ipu_driver::kPcHistogramClear, EIO,
                     error("TSL_STP_PC_HISTOGRAM_CLEAR failed, error = -5")},
                    {"enable", [&] { return hal_->EnableStpPcHistogram(8); }, ipu_driver::kPcHistogramEnable, EIO,
                     error("TSL_STP_PC_HISTOGRAM_ENABLE failed, error = -5")},
                    {"read", [&] { return hal_->ReadStpPcHistogram(3, &histogram); }, ipu_driver::kPcHistogramRead, EIO,
                     error("TSL_STP_PC_HISTOGRAM_READ failed, error = -5")},
                });
  // The failed read in the last case must not have sized or filled the caller's histogram.
  EXPECT_THAT(histogram.counts, IsEmpty());

  // The bool-returning operations answer false after their logs.
  device_->FailNextRequests(ipu_driver::kGetStpIdle, EIO);
  EXPECT_FALSE(hal_->GetProcessorIdle(3));
  device_->FailNextRequests(ipu_driver::kWaitAllStpsIdle, EINTR);
  EXPECT_FALSE(hal_->WaitForAllStpsIdle());
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, "get processor idle failed, error = -5"},
                                     LogLine{kError, kHal,
                                             "wait for all stps to go idle failed, error = -4"}));
  // A null output is treated as a programming error and stops the process, instead of coming back
  // as an errno. GetAllProcessorStates differs: it accepts null for either output.
  EXPECT_FATAL(hal_->GetProgramCounter(3, nullptr), kHal,
               "Check failed: program_counter != nullptr ");
}

// Start, stall, stop, resume and halt as the device reports them through the state queries, the
// idle query, the wait for idle processors and the processor's interrupt.
TEST_F(HalTest, ProcessorStateTransitions) {
  // The id comes from the device description, which assigns processor 2 its interrupt. The bind
  // below is what lets the halt be seen through WaitForInterrupts later in the test.
  const int32_t interrupt = desc().interrupt_desc.GetStpInterruptId(2);
  ASSERT_EQ(hal_->AllocateProcessor(2), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(interrupt), 0);
  ASSERT_EQ(hal_->BindStpInterrupt(2, interrupt), 0);
  // 21 bytes: the program ends after instruction entry 1 (entries of 16 bytes).
  ASSERT_EQ(hal_->SetupStencilProcessor(2, std::string(20, 'x')), 0);
  // In nanoseconds of the simulated clock, so each run lasts 5 ms unless it is stopped or reset
  // first.
  device_->SetProcessorRunTime(5000000);

  // Asks the device again at every call, so each state() below is a fresh reading. It uses EXPECT
  // because an ASSERT cannot appear in a function that returns a value.
  auto state = [&] {
    ProcessorState s;
    EXPECT_EQ(hal_->GetProgramState(2, &s), 0);
    return s;
  };
  // Returns the enabled and the stalled mask in that order, bit n standing for processor n.
  auto masks = [&] {
    uint64_t enabled = 0;
    uint64_t stalled = 0;
    EXPECT_EQ(hal_->GetAllProcessorStates(&enabled, &stalled), 0);
    return std::make_pair(enabled, stalled);
  };
  EXPECT_TRUE(hal_->GetProcessorIdle(2));
  EXPECT_EQ(hal_->StartProcessor(2), 0);
  EXPECT_TRUE(state().enabled);
  EXPECT_FALSE(state().stalled);
  EXPECT_EQ(state().pc, 0);
  EXPECT_FALSE(hal_->GetProcessorIdle(2));
  EXPECT_EQ(masks(), std::make_pair(uint64_t{1} << 2, uint64_t{0}));
  // A stalled processor still counts as enabled: bit 2 ends up set in both masks.
  device_->SetProcessorStalled(2, true);
  EXPECT_TRUE(state().stalled);
  EXPECT_EQ(masks(), std::make_pair(uint64_t{1} << 2, uint64_t{1} << 2));
  uint64_t stalled_only = 0;
  // Either output may be null when the caller wants only the other one, and even both may be.
  EXPECT_EQ(hal_->GetAllProcessorStates(nullptr, &stalled_only), 0);
  EXPECT_EQ(stalled_only, uint64_t{1} << 2);
  EXPECT_EQ(hal_->GetAllProcessorStates(nullptr, nullptr), 0);
  // A running processor cannot be started again.
  EXPECT_EQ(hal_->StartProcessor(2), -EBUSY);

  // 2 ms of the 5 run, then a stop: the stopped time does not count.
  clock_->Advance(2000000);
  EXPECT_EQ(hal_->StopProcessor(2), 0);
  EXPECT_FALSE(state().enabled);
  EXPECT_TRUE(hal_->GetProcessorIdle(2));
  clock_->Advance(10000000);
  EXPECT_EQ(hal_->ResumeProcessor(2), 0);
  EXPECT_FALSE(hal_->GetProcessorIdle(2));
  // Taken after the resume, so the difference below is the remaining run time alone: 5 ms - 2 ms =
  // 3 ms. The 10 ms spent stopped must not show up in it.
  const int64_t resumed = Now();
  EXPECT_TRUE(hal_->WaitForAllStpsIdle());
  EXPECT_EQ(Now() - resumed, 3000000);

  // Halted at the end of its program, with its interrupt raised.
  const ProcessorState halted = state();
  EXPECT_FALSE(halted.enabled);
  EXPECT_FALSE(halted.stalled);
  // The 20 characters and the zero byte make 21 bytes, which reach into a second entry of 16. The
  // program thus fills entries 0 and 1, and the counter rests at 2, just behind it.
  EXPECT_EQ(halted.pc, 2);
  int32_t pc = -1;
  EXPECT_EQ(hal_->GetProgramCounter(2, &pc), 0);
  EXPECT_EQ(pc, 2);
  EXPECT_EQ(masks(), std::make_pair(uint64_t{0}, uint64_t{0}));
  ulx_hal::TriggeredInterrupts triggered;
  // The processor has already halted, so the interrupt is pending when the wait begins and a
  // timeout of 1 ms is enough.
  EXPECT_EQ(
      hal_->WaitForInterrupts(WaitSet({{interrupt, 1, true}}, absl::Milliseconds(1)), &triggered),
      0);
  EXPECT_TRUE(triggered.HasInterrupt(interrupt));
  // Nothing is left to resume; a reset returns to the start.
  EXPECT_EQ(hal_->ResumeProcessor(2), -EINVAL);
  EXPECT_EQ(hal_->ResetProcessor(2), 0);
  EXPECT_EQ(state().pc, 0);
  // The log has not been taken since the test began, so it must hold just the two refusals so far:
  // the start while running, EBUSY = 16, and the resume after the halt, EINVAL = 22.
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kError, kHal, "start processor failed, error = -16"},
                          LogLine{kError, kHal, "resume processor failed, error = -22"}));

  // Reset all stops every processor of this HAL; a processor of another HAL is not touched.
  std::unique_ptr<HalInterface> other = NewHal();
  ASSERT_EQ(other->AllocateProcessor(5), 0);
  // With an endless run time neither processor can halt on its own, so whatever stops below was
  // stopped by the reset.
  device_->SetProcessorRunTime(platform::DeviceClock::kInfinite);
  ASSERT_EQ(hal_->StartProcessor(2), 0);
  ASSERT_EQ(other->StartProcessor(5), 0);
  EXPECT_EQ(hal_->ResetAllProcessors(), 0);
  // The state query covers the whole device: this HAL sees bit 5 although the other HAL owns
  // processor 5.
  EXPECT_EQ(masks().first, uint64_t{1} << 5);
  // The wait covers only the processors of the calling HAL. It returns true while processor 5 is
  // still running without end.
  EXPECT_TRUE(hal_->WaitForAllStpsIdle());
  // Processors are the HAL's own: another HAL's requests are refused.
  EXPECT_EQ(other->StopProcessor(2), -EPERM);
  EXPECT_EQ(other->ResetProcessor(5), 0);

  // A processor that never goes idle: the device ends the wait at its deadline (the device's job
  // time-out, a second), and the HAL answers false after its log line.
  ASSERT_EQ(hal_->StartProcessor(2), 0);
  // Drops the line logged for the refused stop above, leaving only the timeout line for the
  // comparison.
  TakeLog();
  const int64_t waited = Now();
  EXPECT_FALSE(hal_->WaitForAllStpsIdle());
  // One second in nanoseconds of simulated time. The logged error is ETIMEDOUT, 110 on Linux.
  EXPECT_EQ(Now() - waited, 1000000000);
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, "wait for all stps to go idle failed, error = -110"}));
  // The processor would run on after the timeout. The reset stops it, and the next wait then
  // succeeds.
  EXPECT_EQ(hal_->ResetProcessor(2), 0);
  EXPECT_TRUE(hal_->WaitForAllStpsIdle());
}

TEST_F(HalTest, PcHistogramSamplesTheRunningProgramCounter) {
  ASSERT_EQ(hal_->AllocateProcessor(1), 0);
  ASSERT_EQ(hal_->AllocateProcessor(4), 0);
  device_->SetProcessorRunTime(platform::DeviceClock::kInfinite);
  // Sampling is switched on for processor 1 only, and before it starts, so that its run is sampled
  // from the beginning. Processor 4 runs beside it as the counter-example.
  ASSERT_EQ(hal_->EnableStpPcHistogram(uint64_t{1} << 1), 0);
  ASSERT_EQ(hal_->StartProcessor(1), 0);
  ASSERT_EQ(hal_->StartProcessor(4), 0);
  // 10500 ns gives ten whole periods of 1000 ns. The extra half period keeps the reading clear of
  // a sample edge, where the count could be 9 or 10.
  clock_->Advance(10500);  // ten sample periods of 1 us
  device_->TakeRequests();

  StpPcHistogram histogram;
  ASSERT_EQ(hal_->ReadStpPcHistogram(1, &histogram), 0);
  // The total number of samples. All ten fell on program counter 0, so counts[0] equals the total
  // and its neighbour stays 0.
  EXPECT_EQ(histogram.value, 10u);
  ASSERT_EQ(histogram.counts.size(), 2048u);
  EXPECT_EQ(histogram.counts[0], 10u);
  EXPECT_EQ(histogram.counts[1], 0u);
  const std::vector<Request> requests = device_->TakeRequests();
  // A single request fetches the total and all 2048 counters. The recorded bytes show only the
  // processor id, because the record is kept as the HAL sent it, before the answer is filled in.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, 0xc00c7043u);
  EXPECT_EQ(requests[0].record, Golden(12).I32(0, 1).bytes());
  // Processor 4 does not sample.
  ASSERT_EQ(hal_->ReadStpPcHistogram(4, &histogram), 0);
  EXPECT_EQ(histogram.value, 0u);
  EXPECT_THAT(histogram.counts, Each(0u));

  // The clock is not advanced between clear and read, so no new sample can arrive and the count
  // must be exactly 0.
  ASSERT_EQ(hal_->ClearStpPcHistogram(uint64_t{1} << 1), 0);
  ASSERT_EQ(hal_->ReadStpPcHistogram(1, &histogram), 0);
  EXPECT_EQ(histogram.value, 0u);
  EXPECT_EQ(histogram.counts[0], 0u);
  // A processor this HAL does not hold is refused.
  EXPECT_EQ(hal_->EnableStpPcHistogram(uint64_t{1} << 2), -EPERM);
}

// --- Line buffers -------------------------------------------------------------------------------

LinebufferConfig LineBuffer() {
  LinebufferConfig config;
  config.image_width = 0x10000 + 64;  // the record takes the low 16 bits
  config.image_height = 480;
  config.num_components = 3;
  config.image_offset = {-8, -4, 2};
  config.num_consumers = 0x105;  // low 8 bits
  config.fb_rows = 8;
  config.num_reuse_rows = 2;
  config.fb_base_addr = 0x1000;
  config.sb_enable = true;
  config.sb_rows = 4;
  config.sb_cols = 12;
  config.fb_offset = -4;
  config.sb_base_addr = 0x4000;
  config.padding.method = PADDING_PERIODIC;
  // Only the low 16 bits are sent, so the record holds 0x2345.
  config.padding.value_or_period = 0x12345;
  config.padding.padding_region = base::ImageRegion(1, 2, 3, 4);  // not sent
  config.enable_chaining = true;
  config.addr_mode = LinebufferAddrMode::kPhysical;
  return config;
}

// The part common to both record versions, for pool 2 and line buffer 5; callers have to set up
// exactly that buffer. The size is 44 for the older record and 48 for the newer one, which adds
// its fields from byte 44 on and leaves everything before in place.
Golden LineBufferRecord(size_t size) {
  Golden g(size);
  g.I32(0, -8).I32(4, -4).I32(8, -4).U8(12, 2).U8(13, 5).U8(14, 5).U8(15, 2).U8(16, 3).U8(17, 2);
  g.U16(18, 8).U16(20, 64).U16(22, 480).U16(24, 4).U16(26, 12).U32(28, 0x1000).U32(32, 0x4000);
  g.U32(36, 2).U16(40, 0x2345);
  return g;
}

TEST_F(HalTest, OlderLineBufferRecordBeforeHardwareVersionTwo) {
  ASSERT_EQ(hal_->AllocateLineBufferPool(2), 0);
  device_->TakeRequests();
  // The set-up succeeds although the config asks for chaining and physical addressing, which this
  // record cannot carry. The two settings are dropped without an error or a log line.
  ASSERT_EQ(hal_->SetupLineBuffer(2, 5, LineBuffer()), 0);  // hardware version 1
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, 0x402c700eu);
  EXPECT_EQ(requests[0].record, LineBufferRecord(44).bytes());
  const platform::SimulatedIpu::LineBufferSetup setup = device_->GetLineBufferSetup(2, 5);
  EXPECT_TRUE(setup.configured);
  // 0x10000 + 64 reaches the device as 64, the low 16 bits.
  EXPECT_EQ(setup.image_width, 64u);
  EXPECT_FALSE(setup.chaining);  // the older record has no such field
}

// A device of hardware version 2 (hardware id 11).
class NewerHalTest : public HalTest {
 protected:
  void SetUp() override { SetUpDevice(11); }
};

TEST_F(NewerHalTest, NewerLineBufferRecordCarriesChainingAndAddressing) {
  ASSERT_EQ(hal_->AllocateLineBufferPool(2), 0);
  device_->TakeRequests();
  ASSERT_EQ(hal_->SetupLineBuffer(2, 5, LineBuffer()), 0);
  std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The newer record has its own request number, whose size bits are 0x30 = 48, against 0x2c = 44
  // for the older one. Hardware version 2 gets this request alone, with no older one beside it.
  EXPECT_EQ(requests[0].request, 0x40306101u);
  // Byte 44 is the chaining switch and byte 45 the physical addressing; both are 0 in the second
  // set-up below.
  EXPECT_EQ(requests[0].record, LineBufferRecord(48).U8(44, 1).U8(45, 1).bytes());
  const platform::SimulatedIpu::LineBufferSetup setup = device_->GetLineBufferSetup(2, 5);
  EXPECT_TRUE(setup.newer_record);
  EXPECT_TRUE(setup.chaining);
  EXPECT_TRUE(setup.physical_addressing);
  // Sets up the same line buffer a second time with both newer settings off. The record keeps its
  // 48 bytes, so the request depends on the hardware version and not on whether the newer fields
  // are used.
  LinebufferConfig abstract = LineBuffer();
  abstract.enable_chaining = false;
  abstract.addr_mode = LinebufferAddrMode::kAbstract;
  ASSERT_EQ(hal_->SetupLineBuffer(2, 5, abstract), 0);
  requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].record, LineBufferRecord(48).bytes());

  // A pool this HAL does not hold.
  EXPECT_EQ(hal_->SetupLineBuffer(3, 0, LineBuffer()), -EPERM);
  EXPECT_THAT(TakeLog(),
              ElementsAre(LogLine{kError, kHal, "setup line buffer failed, error = -1"}));
}

TEST_F(HalTest, LineBufferChecksStopInTheirOrder) {
  ASSERT_EQ(hal_->AllocateLineBufferPool(0), 0);
  // Without a sliding buffer the sliding columns may be 0.
  LinebufferConfig plain = LineBuffer();
  plain.sb_enable = false;
  plain.sb_cols = 0;
  EXPECT_EQ(hal_->SetupLineBuffer(0, 1, plain), 0);

  // `change` spoils a fresh copy of LineBuffer(), and `text` is the check that must stop it. Where
  // a case spoils two or more fields, the expected text shows which check comes first.
  struct Case {
    std::string text;
    std::function<void(LinebufferConfig&)> change;
  };
  // The cases follow the order of the checks: the signs of the row and column counts, the
  // alignment of rows, frame offset and sliding columns, then the reuse rows, and the image
  // offsets last. Moving a check in SetupLineBuffer changes the message of a case that spoils two
  // fields.
  const std::vector<Case> cases = {
      {"Check failed: config.fb_rows >= 0 (-4 vs. 0) ",
       [](LinebufferConfig& c) { c.fb_rows = -4; }},
      {"Check failed: config.sb_rows >= 0 (-1 vs. 0) ",
       [](LinebufferConfig& c) {
         c.sb_rows = -1;
         c.fb_rows = 6;  // the sign checks come before the alignment checks
       }},
      {"Check failed: config.sb_cols > 0 (0 vs. 0) ", [](LinebufferConfig& c) { c.sb_cols = 0; }},
      {"Check failed: IsAlignedToNocHeight(config.fb_rows) ",
       [](LinebufferConfig& c) { c.fb_rows = 6; }},
      {"Check failed: IsAlignedToNocHeight(config.sb_rows) ",
       [](LinebufferConfig& c) { c.sb_rows = 2; }},
      {"Check failed: IsAlignedToNocHeight(config.fb_offset) ",
       [](LinebufferConfig& c) { c.fb_offset = 1; }},
      {"Check failed: IsAlignedToNocWidth(config.sb_cols) ",
       [](LinebufferConfig& c) {
         // Turning the sliding buffer off skips the check for positive columns but not the one for
         // alignment, so 2 columns still stop. The bad reuse rows show that the alignment is
         // checked before them.
         c.sb_enable = false;
         c.sb_cols = 2;
         c.num_reuse_rows = -1;
       }},
      {"Check failed: config.num_reuse_rows >= 0 (-1 vs. 0) ",
       [](LinebufferConfig& c) {
         // An x offset of 2 would fail its own alignment check, so the message proves that the
         // reuse rows are tested first.
         c.num_reuse_rows = -1;
         c.image_offset.x = 2;
       }},
      {"Check failed: IsAlignedToNocWidth(config.image_offset.x) ",
       [](LinebufferConfig& c) {
         c.image_offset.x = 6;
         c.image_offset.y = 1;
       }},
      {"Check failed: IsAlignedToNocHeight(config.image_offset.y) ",
       [](LinebufferConfig& c) { c.image_offset.y = -2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LinebufferConfig config = LineBuffer();
    c.change(config);
    EXPECT_FATAL(hal_->SetupLineBuffer(0, 1, config), kHal, c.text);
  }
}

// The set-up lays the line buffer out in the pool: a DMA transfer into it lands at its base.
TEST_F(HalTest, DmaIntoASetUpLineBufferLandsAtItsBase) {
  ASSERT_EQ(hal_->AllocateLineBufferPool(1), 0);
  ASSERT_EQ(hal_->AllocateDmaChannel(0), 0);
  // Only the fields this transfer needs are set: one component of 8 x 4 pixels, held whole by 4
  // rows at base 0x2000.
  LinebufferConfig config;
  config.image_width = 8;
  config.image_height = 4;
  config.num_components = 1;
  config.fb_rows = 4;
  config.fb_base_addr = 0x2000;
  ASSERT_EQ(hal_->SetupLineBuffer(1, 3, config), 0);

  BufferDescription source(DmaBufferLayout::Create(8, 4, 1, 8));
  // 8 x 4 pixels of one byte each, matching the layout above. The description stores a bare
  // address, so the vector must keep its size and stay alive until the transfer is done.
  std::vector<uint8_t> pixels(32);
  // Counts from 1, so no pixel is 0 and a place that was never written cannot pass for a pixel.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i + 1);
  source.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  source.base_address_ = reinterpret_cast<int64_t>(pixels.data());
  ulx_hal::DmaChannelConfig in;
  in.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  // For a transfer into a line buffer pool, the destination is named by pool and line buffer id.
  // No memory address is given, so the device must take it from the set-up above.
  in.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  in.lb_address.pool_id = 1;
  in.lb_address.lb_id = 3;
  in.buffer_description = source;
  in.sheet_size = {8, 4};
  in.stripe_height = 4;
  in.noc_outstanding = 1;
  in.retry_interval = 1;
  ASSERT_EQ(hal_->AttachDmaBuffer(0, 0, in, true, false), 0);

  std::vector<uint16_t> entries(32);
  // The pool holds 16-bit entries, so the 32 one-byte pixels take 64 bytes. The read goes to
  // 0x2000 directly, past the line buffer, which proves that the pixels lie at fb_base_addr.
  ASSERT_EQ(hal_->ReadBlobFromMemory(MemoryIdentifier(LBP_NODE, 1, LBP_MEMORY, 0x2000), 64,
                                     MemoryRegion{HOST_DRAM, entries.data()}),
            0);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], i + 1) << i;
}

// --- Memories -----------------------------------------------------------------------------------

// Host memory described as a buffer: one sheet of 16-bit lanes per plane, or a run of bytes.
struct HostBuffer {
  // Owns the lanes that `description` points to. Resizing it, or copying the whole object, would
  // leave the description with the address of another or a freed block.
  std::vector<uint16_t> storage;
  BufferDescription description;

  HostBuffer(int64_t width, int64_t height, int64_t planes)
      : storage(static_cast<size_t>(width * height * planes)),
        description(DmaBufferLayout::Create(width, height, planes, 16)) {
    description.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    description.base_address_ = reinterpret_cast<int64_t>(storage.data());
  }
  // Planes follow one another, each stored row by row. In a 16 x 16 sheet, lane (3, 2) of plane 1
  // is at (1 * 16 + 2) * 16 + 3 = 291.
  uint16_t& at(int64_t x, int64_t y, int64_t plane) {
    return storage[static_cast<size_t>((plane * description.height_ + y) * description.width_ + x)];
  }
  // Distinct values from `seed` on.
  HostBuffer& Fill(uint16_t seed) {
    // The sum wraps at 16 bits, but 7 is odd, so values repeat only after 65536 lanes. The largest
    // buffer here has 20 * 20 * 2 = 800, which makes a swapped or shifted lane visible.
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<uint16_t>(seed + 7 * i);
    return *this;
  }
};

struct Bytes {
  // Must be declared before `description`: members are initialised in the order of their
  // declaration, and the description's length is taken from storage.size() after the bytes have
  // moved in.
  std::vector<uint8_t> storage;
  BufferDescription description;

  explicit Bytes(std::vector<uint8_t> bytes)
      : storage(std::move(bytes)),
        description(DmaBufferLayout::Create1D(static_cast<int64_t>(storage.size()), 8)) {
    description.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    description.base_address_ = reinterpret_cast<int64_t>(storage.data());
  }
};

// Restores the pad flag.
class PadFlag {
 public:
  // The old value is saved before the new one is set. Since the destructor puts it back, the flag
  // is restored even when an ASSERT leaves the test early, and later tests do not inherit it.
  explicit PadFlag(bool value) : saved_(FLAGS_sram_write_pad_to_align) {
    FLAGS_sram_write_pad_to_align = value;
  }
  ~PadFlag() { FLAGS_sram_write_pad_to_align = saved_; }

 private:
  bool saved_;
};

// 512 bytes: 16 x 16 lanes of 2 bytes. Offsets into the vector memories count in such planes, or
// in planes of 800 bytes for the kinds that include the halo.
constexpr int32_t kSheetBytes = 16 * 16 * 2;      // one plane of the array
constexpr int32_t kHaloSheetBytes = 20 * 20 * 2;  // one plane of the array with its halo

TEST(PadFlagTest, IsACommandLineFlagOfThisFile) {
  std::vector<base_flags::FlagDescription> flags;
  base_flags::GetAllFlags(&flags);
  // Points into `flags`, so the vector must not change while `pad` is in use.
  const base_flags::FlagDescription* pad = nullptr;
  for (const base_flags::FlagDescription& flag : flags) {
    if (flag.name == "sram_write_pad_to_align") pad = &flag;
  }
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->type, "bool");
  EXPECT_EQ(pad->default_value, "false");
  EXPECT_EQ(pad->filename, "ipu/hal/ipu_hardware_hal.cc");
  EXPECT_EQ(pad->description,
            "Pad unaligned or short SRAM writes through the WriteBlobToMemory() and "
            "WriteBlobToLineBufferMemory() with zeros instead of doing a read-modify-write.");
  // Forces the flag to false first, so the change to true is really the work of
  // SetCommandLineOption, and restores the earlier value when the test ends.
  const PadFlag restore(false);
  // The function returns a description of the new value, or an empty string when the option could
  // not be set.
  EXPECT_FALSE(base_flags::SetCommandLineOption("sram_write_pad_to_align", "true").empty());
  EXPECT_TRUE(FLAGS_sram_write_pad_to_align);
}

TEST_F(HalTest, LinearRecordsCarryThePadFlagOnWritesOnly) {
  ASSERT_EQ(hal_->AllocateProcessor(6), 0);
  ASSERT_EQ(hal_->AllocateLineBufferPool(4), 0);
  // The flag stays on for writes and reads alike, so its absence from the read records below is
  // the HAL's doing.
  const PadFlag pad(true);
  // One row for each memory reached by a linear transfer. The stencil-processor memories share one
  // pair of requests and are told apart by sram_kind, with an extra byte set for instruction
  // memory. The line buffer pool has its own requests and sends kind 0.
  const struct {
    MemoryIdentifier memory;
    unsigned long write;
    unsigned long read;
    uint32_t sram_kind;
    uint8_t instruction;
  } cases[] = {
      {MemoryIdentifier(STP_NODE, 6, STP_INSTRUCTION_MEMORY, 48), ipu_driver::kStpLinearWrite,
       ipu_driver::kStpLinearRead, 1, 1},
      {MemoryIdentifier(STP_NODE, 6, STP_SCALAR_CONSTANT_MEMORY, 64), ipu_driver::kStpLinearWrite,
       ipu_driver::kStpLinearRead, 2, 0},
      {MemoryIdentifier(STP_NODE, 6, STP_SCALAR_DATA_MEMORY, 32), ipu_driver::kStpLinearWrite,
       ipu_driver::kStpLinearRead, 3, 0},
      {MemoryIdentifier(LBP_NODE, 4, LBP_MEMORY, 0x100), ipu_driver::kLbpWrite, ipu_driver::kLbpRead, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sram_kind);
    device_->TakeRequests();
    Bytes source({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11, 12, 13, 14, 15});
    ASSERT_EQ(hal_->WriteBlobToMemory(source.description, c.memory), 0);
    // Filled with a value that the source does not contain, so a read that delivers nothing cannot
    // match.
    std::vector<uint8_t> back(16, 0xee);
    ASSERT_EQ(hal_->ReadBlobFromMemory(c.memory, 16, MemoryRegion{HOST_DRAM, back.data()}), 0);
    EXPECT_EQ(back, source.storage);
    const std::vector<Request> requests = device_->TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request, c.write);
    Golden g(32);
    // Host address and length come first, then offset, node id and kind. Byte 28 marks instruction
    // memory and byte 29 carries the pad flag.
    g.U64(0, reinterpret_cast<uintptr_t>(source.storage.data())).U64(8, 16);
    g.I32(16, c.memory.offset).I32(20, c.memory.node.id).U32(24, c.sram_kind);
    g.U8(28, c.instruction).U8(29, 1);
    EXPECT_EQ(requests[0].record, g.bytes());
    EXPECT_EQ(requests[1].request, c.read);
    // The read record equals the write record apart from the host address and byte 29, which a
    // read leaves at 0 even though the flag is on.
    g.U64(0, reinterpret_cast<uintptr_t>(back.data())).U8(29, 0);
    EXPECT_EQ(requests[1].record, g.bytes());
  }
}

// Without padding a short write keeps the other bytes of its SRAM words; with it they become 0.
TEST_F(HalTest, PaddedWritesZeroTheRestOfTheirWords) {
  ASSERT_EQ(hal_->AllocateProcessor(1), 0);
  // Offset 17 with 3 bytes touches bytes 17 to 19, strictly inside the 16-byte word from 16 to 31,
  // so there are neighbours on both sides to keep or to clear.
  const MemoryIdentifier scalar(STP_NODE, 1, STP_SCALAR_DATA_MEMORY, 17);
  Bytes source({1, 2, 3});
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded);
    // Three words of 0xff: the one written to and one on either side, which must survive in both
    // modes. They are rewritten through the device for each pass, so the second does not start
    // from the result of the first.
    const std::vector<uint8_t> ones(48, 0xff);
    ASSERT_TRUE(device_->WriteStpMemory(1, platform::StpMemoryKind::kScalar, 0, 0, ones.data(),
                                        ones.size()));
    const PadFlag pad(padded);
    ASSERT_EQ(hal_->WriteBlobToMemory(source.description, scalar), 0);
    std::vector<uint8_t> memory(48);
    ASSERT_EQ(hal_->ReadBlobFromMemory(MemoryIdentifier(STP_NODE, 1, STP_SCALAR_DATA_MEMORY, 0), 48,
                                       MemoryRegion{HOST_DRAM, memory.data()}),
              0);
    std::vector<uint8_t> expected = ones;
    // With padding, the whole word from 16 to 31 is cleared before the three bytes are put in:
    // byte 16 and bytes 20 to 31 end as 0. Without it, only bytes 17 to 19 change.
    if (padded) std::fill(expected.begin() + 16, expected.begin() + 32, 0);
    expected[17] = 1;
    expected[18] = 2;
    expected[19] = 3;
    EXPECT_EQ(memory, expected);
  }
}

TEST_F(HalTest, VectorRoundTripsThroughEveryKind) {
  ASSERT_EQ(hal_->AllocateProcessor(2), 0);
  const struct {
    MemoryType type;
    int64_t side;  // the sheet with or without its halo
    int32_t sheet_bytes;
  } kinds[] = {
      {STP_VECTOR_MEMORY, 16, kSheetBytes},      {STP_SHEET_MEMORY, 20, kHaloSheetBytes},
      {STP_SPILL_MEMORY, 16, kSheetBytes},       {STP_VECTOR_REGISTER, 16, kSheetBytes},
      {STP_SHIFT_REGISTER, 20, kHaloSheetBytes}, {STP_TEMP_REGISTER, 16, kSheetBytes},
  };
  uint16_t seed = 1;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    // Two planes from the second plane of the kind on.
    const MemoryIdentifier memory(STP_NODE, 2, k.type, k.sheet_bytes);
    HostBuffer source(k.side, k.side, 2);
    // The seed moves on by 1000 for each kind, so data left behind by an earlier kind cannot be
    // taken for this one's. `seed` is updated here, and the first kind gets 1001.
    source.Fill(seed += 1000);
    ASSERT_EQ(hal_->WriteBlobToMemory(source.description, memory), 0);
    HostBuffer back(k.side, k.side, 2);
    ASSERT_EQ(hal_->ReadBlobFromMemory(memory, 2 * k.sheet_bytes,
                                       MemoryRegion{HOST_DRAM, back.storage.data()}),
              0);
    EXPECT_EQ(back.storage, source.storage);
  }

  // Plane arithmetic: the spill memory lies behind the halo entries of the vector memory, the temp
  // registers behind the shift registers.
  HostBuffer spill(16, 16, 1);
  spill.Fill(5);
  // Spill plane 0 is the same storage as vector plane 64, at byte offset 64 * 512 = 32768. The
  // write goes through one kind and the read through the other to prove it.
  ASSERT_EQ(hal_->WriteBlobToMemory(spill.description,
                                    MemoryIdentifier(STP_NODE, 2, STP_SPILL_MEMORY, 0)),
            0);
  HostBuffer vector(16, 16, 1);
  ASSERT_EQ(
      hal_->ReadBlobFromMemory(MemoryIdentifier(STP_NODE, 2, STP_VECTOR_MEMORY, 64 * kSheetBytes),
                               kSheetBytes, MemoryRegion{HOST_DRAM, vector.storage.data()}),
      0);
  EXPECT_EQ(vector.storage, spill.storage);
  HostBuffer temp(16, 16, 1);
  temp.Fill(9);
  // Temp register 0 is register plane 4, so four shift registers lie in front of it. A change to
  // that count in the HAL would move the temp registers onto other planes.
  ASSERT_EQ(hal_->WriteBlobToMemory(temp.description,
                                    MemoryIdentifier(STP_NODE, 2, STP_TEMP_REGISTER, 0)),
            0);
  HostBuffer registers(16, 16, 1);
  ASSERT_EQ(
      hal_->ReadBlobFromMemory(MemoryIdentifier(STP_NODE, 2, STP_VECTOR_REGISTER, 4 * kSheetBytes),
                               kSheetBytes, MemoryRegion{HOST_DRAM, registers.storage.data()}),
      0);
  EXPECT_EQ(registers.storage, temp.storage);

  // A broadcast lays its values over every lane group (4 x 2 lanes) of the array, eight a plane:
  // value k in lane (k mod 8) of plane 2 + k / 8, the lanes after the last value cleared.
  std::vector<uint16_t> values(10);
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<uint16_t>(0x1230 + k);
  // Described as a plain run of ten 16-bit values, not as a sheet, because the device spreads them
  // over the lanes itself.
  BufferDescription broadcast(DmaBufferLayout::Create1D(10, 16));
  broadcast.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  broadcast.base_address_ = reinterpret_cast<int64_t>(values.data());
  device_->TakeRequests();
  ASSERT_EQ(
      hal_->WriteBlobToMemory(
          broadcast, MemoryIdentifier(STP_NODE, 2, STP_VECTOR_BROADCAST_MEMORY, 2 * kSheetBytes)),
      0);
  const std::vector<Request> requests = device_->TakeRequests();
  // One request is enough for a broadcast, whatever its length, while an ordinary vector write
  // sends one for each lane group. Its length is in bytes, 10 * 2 = 20, and its start is a plane
  // number, 1024 / 512 = 2.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, 0x40207021u);
  EXPECT_EQ(requests[0].record, Golden(32)
                                    .U64(0, reinterpret_cast<uintptr_t>(values.data()))
                                    .U64(8, 20)
                                    .I32(16, 2)
                                    .I32(24, 2)
                                    .bytes());
  HostBuffer planes(16, 16, 2);
  ASSERT_EQ(
      hal_->ReadBlobFromMemory(MemoryIdentifier(STP_NODE, 2, STP_VECTOR_MEMORY, 2 * kSheetBytes),
                               2 * kSheetBytes, MemoryRegion{HOST_DRAM, planes.storage.data()}),
      0);
  for (size_t y = 0; y < 16; ++y) {
    for (size_t x = 0; x < 16; ++x) {
      // The place inside the 4 x 2 lane group. Lane (5, 3) gives 1 * 4 + 1 = 5 and must hold
      // values[5] = 0x1235. In the second plane only places 0 and 1 are filled, by values[8] and
      // values[9]; the other six are cleared.
      const size_t lane = (y % 2) * 4 + x % 4;
      EXPECT_EQ(planes.storage[y * 16 + x], values[lane]) << x << " " << y;
      EXPECT_EQ(planes.storage[256 + y * 16 + x], lane < 2 ? values[8 + lane] : 0) << x << " " << y;
    }
  }
}

TEST_F(HalTest, VectorRecordsSendOneLaneGroupEach) {
  ASSERT_EQ(hal_->AllocateProcessor(3), 0);
  const struct {
    MemoryType type;
    int64_t side;
    int32_t offset;
    // The plane number that goes to the device: the offset in whole sheets plus the start of the
    // kind. Spill gives 64 + 512 / 512 = 65 and temp gives 4 + 1 = 5. For the shift register, 802
    // / 800 rounds down to 1.
    int32_t plane;  // of the first record
    // Goes into byte 36 and separates the registers from the vector memory, as both count their
    // planes from 0.
    uint8_t registers;
  } kinds[] = {
      {STP_VECTOR_MEMORY, 16, 3 * kSheetBytes, 3, 0},
      {STP_SHEET_MEMORY, 20, 2 * kHaloSheetBytes, 2, 0},
      {STP_SPILL_MEMORY, 16, kSheetBytes, 65, 0},
      {STP_VECTOR_REGISTER, 16, 0, 0, 1},
      {STP_SHIFT_REGISTER, 20, kHaloSheetBytes + 2, 1, 1},  // offsets round down to a plane
      {STP_TEMP_REGISTER, 16, kSheetBytes, 5, 1},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    HostBuffer source(k.side, k.side, 1);
    source.Fill(100);
    device_->TakeRequests();
    ASSERT_EQ(hal_->WriteBlobToMemory(source.description,
                                      MemoryIdentifier(STP_NODE, 3, k.type, k.offset)),
              0);
    const std::vector<Request> requests = device_->TakeRequests();
    // Lane groups of 4 columns by 2 rows: columns run fastest.
    ASSERT_EQ(requests.size(), static_cast<size_t>((k.side / 2) * (k.side / 4)));
    // The first, second and last record are enough to pin the order: the second must move to
    // column 1 and not to row 1, and the last must reach the far corner, column 3 and row 7 for a
    // side of 16.
    for (size_t n : {size_t{0}, size_t{1}, requests.size() - 1}) {
      EXPECT_EQ(requests[n].request, 0x40287020u);
      const int32_t column = static_cast<int32_t>(n % (k.side / 4));
      const int32_t row = static_cast<int32_t>(n / (k.side / 4));
      // The address is read from the record itself, so it is cleared here and not pinned. The
      // length is 16 bytes, one group of 4 x 2 lanes of 2 bytes.
      EXPECT_EQ(WithoutAddress(requests[n].record, 0, Get<uint64_t>(requests[n].record, 0)),
                Golden(40)
                    .U64(8, 16)
                    .I32(16, column)
                    .I32(20, row)
                    .I32(24, k.plane)
                    .I32(32, 3)
                    .U8(36, k.registers)
                    .bytes());
    }
  }
}

// Sheets need not be square: rows of lane groups follow the height, columns the width.
TEST_F(HalTest, VectorTransfersOfANonSquareSheet) {
  // A changed copy of the fixture's description. It is declared before `hal`, which gets a pointer
  // to it, and is therefore destroyed after it.
  IpuDescription wide = desc();
  wide.stp_desc.simd_height_ = 8;  // 16 lanes wide, 8 high
  // A second HAL with its own descriptor on the same simulated device. It has to be initialised
  // and to allocate its own processor, as hal_ holds nothing on its behalf.
  IpuHardwareHal hal(platform::Open(kPath, O_RDWR), &wide);
  ASSERT_EQ(hal.Initialize(), 0);
  ASSERT_EQ(hal.AllocateProcessor(4), 0);
  HostBuffer source(16, 8, 1);
  for (int y = 0; y < 8; ++y) {
    // 100 * y + x is different for every lane and can be read at a glance: 302 is row 3, column 2.
    // Swapping width and height would show at once.
    for (int x = 0; x < 16; ++x) source.at(x, y, 0) = static_cast<uint16_t>(100 * y + x);
  }
  device_->TakeRequests();
  const MemoryIdentifier memory(STP_NODE, 4, STP_VECTOR_MEMORY, 16 * 8 * 2);  // plane 1
  ASSERT_EQ(hal.WriteBlobToMemory(source.description, memory), 0);
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 16u);                         // 4 rows of 4 lane groups
  // The last group is in column 16 / 4 - 1 = 3 and row 8 / 2 - 1 = 3. Taking the rows from the
  // width would have sent 32 requests and ended in row 7.
  EXPECT_EQ(Get<int32_t>(requests.back().record, 16), 3);  // column
  EXPECT_EQ(Get<int32_t>(requests.back().record, 20), 3);  // row
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      uint16_t lane = 0;
      // Checks each lane on the device itself. A round trip through the HAL alone could hide a
      // wrong layout that its write and read have in common.
      ASSERT_TRUE(device_->ReadStpLane(4, 0, 1, x, y, &lane));
      EXPECT_EQ(lane, 100 * y + x) << x << "," << y;
    }
  }
  HostBuffer back(16, 8, 1);
  ASSERT_EQ(
      hal.ReadBlobFromMemory(memory, 16 * 8 * 2, MemoryRegion{HOST_DRAM, back.storage.data()}), 0);
  EXPECT_EQ(back.storage, source.storage);
}

TEST_F(HalTest, UnsupportedTransfersAreRefusedWithoutARequest) {
  ASSERT_EQ(hal_->AllocateProcessor(1), 0);
  device_->TakeRequests();
  Bytes bytes({1, 2, 3, 4});
  BufferDescription in_ipu = bytes.description;
  // The same bytes, labelled as IPU memory. Only the label differs, so it alone must cause the
  // refusal.
  in_ipu.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
  std::vector<uint8_t> host(4);
  const MemoryRegion to_host{HOST_DRAM, host.data()};
  // Reads log these same texts, so the read cases below expect the word "write" as well.
  const std::string not_host = "write blob from other than host RAM is not supported";
  const std::string node = "write blob to unsupported node type";
  const std::string type = "unsupported memory type";
  const struct {
    std::function<int()> call;
    std::string text;
  } cases[] = {
      {[&] {
         return hal_->WriteBlobToMemory(in_ipu,
                                        MemoryIdentifier(STP_NODE, 1, STP_SCALAR_DATA_MEMORY, 0));
       },
       not_host},
      {[&] {
         return hal_->WriteBlobToMemory(bytes.description,
                                        MemoryIdentifier(DMA_NODE, 1, STP_SCALAR_DATA_MEMORY, 0));
       },
       node},
      {[&] {
         return hal_->WriteBlobToMemory(bytes.description,
                                        MemoryIdentifier(STP_NODE, 1, LBP_MEMORY, 0));
       },
       type},
      {[&] {
         return hal_->ReadBlobFromMemory(MemoryIdentifier(STP_NODE, 1, STP_SCALAR_DATA_MEMORY, 0),
                                         4, MemoryRegion{IPU_DRAM, host.data()});
       },
       not_host},
      {[&] {
         return hal_->ReadBlobFromMemory(MemoryIdentifier(DMA_NODE, 1, STP_SCALAR_DATA_MEMORY, 0),
                                         4, to_host);
       },
       node},
      {[&] {
         // Broadcast memory can only be written. The values have to be read back through the
         // ordinary vector memory instead.
         return hal_->ReadBlobFromMemory(
             MemoryIdentifier(STP_NODE, 1, STP_VECTOR_BROADCAST_MEMORY, 0), 4, to_host);
       },
       type},
      {[&] {
         return hal_->ReadBlobFromMemory(MemoryIdentifier(STP_NODE, 1, LBP_MEMORY, 0), 4, to_host);
       },
       type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.call(), -EOPNOTSUPP);
    EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kError, kHal, c.text}));
  }
  // All seven refusals are decided in the HAL; nothing may have reached the device.
  EXPECT_THAT(device_->TakeRequests(), IsEmpty());

  // Offsets and sheets that do not divide evenly stop.
  BufferDescription broadcast = bytes.description;
  // A broadcast must start exactly on a plane: 100 % 512 leaves 100, the second number in the
  // message. The ordinary vector kinds round such an offset down.
  EXPECT_FATAL(hal_->WriteBlobToMemory(
                   broadcast, MemoryIdentifier(STP_NODE, 1, STP_VECTOR_BROADCAST_MEMORY, 100)),
               "math_helpers.cc", "Check failed: 0 == a % b (0 vs. 100) ");
  // A width of 18 does not divide into lane groups of 4 columns: 18 % 4 = 2. The transfer stops
  // instead of dropping the last columns.
  HostBuffer ragged(18, 16, 1);
  EXPECT_FATAL(hal_->WriteBlobToMemory(ragged.description,
                                       MemoryIdentifier(STP_NODE, 1, STP_VECTOR_MEMORY, 0)),
               "math_helpers.cc", "Check failed: 0 == a % b (0 vs. 2) ");
}

TEST_F(HalTest, MemoryRequestFailuresAreLoggedAndReturned) {
  ASSERT_EQ(hal_->AllocateProcessor(1), 0);
  ASSERT_EQ(hal_->AllocateLineBufferPool(0), 0);
  Bytes bytes({1, 2, 3, 4});
  // Vector transfers need whole lane groups, so they get a full sheet, while the linear and
  // broadcast cases make do with four bytes.
  HostBuffer sheet(16, 16, 1);
  std::vector<uint8_t> host(kSheetBytes);
  const MemoryRegion to_host{HOST_DRAM, host.data()};
  const MemoryIdentifier lbp(LBP_NODE, 0, LBP_MEMORY, 0);
  const MemoryIdentifier scalar(STP_NODE, 1, STP_SCALAR_DATA_MEMORY, 0);
  const MemoryIdentifier vector(STP_NODE, 1, STP_VECTOR_MEMORY, 0);
  const MemoryIdentifier broadcast(STP_NODE, 1, STP_VECTOR_BROADCAST_MEMORY, 0);
  auto error = [](const std::string& text) { return std::vector<LogLine>{{kError, kHal, text}}; };
  // The broadcast and the ordinary vector write log the same text, so only the request number
  // checked by ExpectFailures tells these two cases apart.
  ExpectFailures(*device_, {
                               {"lbp write", [&] { return hal_->WriteBlobToMemory(bytes.description, lbp); },
                                ipu_driver::kLbpWrite, EIO, error("lbp write failed, error = -5")},
                               {"lbp read", [&] { return hal_->ReadBlobFromMemory(lbp, 4, to_host); },
                                ipu_driver::kLbpRead, EIO, error("lbp read failed, error = -5")},
                               {"linear write", [&] { return hal_->WriteBlobToMemory(bytes.description, scalar); },
                                ipu_driver::kStpLinearWrite, EIO, error("stp linear write failed, error = -5")},
                               {"linear read", [&] { return hal_->ReadBlobFromMemory(scalar, 4, to_host); },
                                ipu_driver::kStpLinearRead, EIO, error("stp linear read failed, error = -5")},
                               {"vector write", [&] { return hal_->WriteBlobToMemory(sheet.description, vector); },
                                ipu_driver::kStpVectorWrite, EIO, error("stp vector write failed, error = -5")},
                               {"broadcast", [&] { return hal_->WriteBlobToMemory(bytes.description, broadcast); },
                                ipu_driver::kStpBroadcastWrite, EIO, error("stp vector write failed, error = -5")},
                               {"vector read", [&] { return hal_->ReadBlobFromMemory(vector, kSheetBytes, to_host); },
                                ipu_driver::kStpVectorRead, EIO, error("stp vector read failed, error = -5")},
                           });
  // A vector transfer stops at its first failure.
  device_->FailNextRequests(ipu_driver::kStpVectorWrite, EIO);
  // The sheet would take 32 requests. The first one fails, and the count below shows that the
  // other 31 are not sent. ExpectFailures emptied the list after its last case, so nothing older
  // is counted.
  EXPECT_EQ(hal_->WriteBlobToMemory(sheet.description, vector), -EIO);
  EXPECT_EQ(Count(device_->TakeRequests(), ipu_driver::kStpVectorWrite), 1);
  // The device's own refusal: a processor this HAL does not hold.
  EXPECT_EQ(hal_->WriteBlobToMemory(bytes.description,
                                    MemoryIdentifier(STP_NODE, 2, STP_SCALAR_DATA_MEMORY, 0)),
            -EPERM);
}

// --- MIPI streams -------------------------------------------------------------------------------

ulx_hal::MipiStreamConfig Stream() {
  ulx_hal::MipiStreamConfig config;
  config.set_virtual_channel(2);
  config.set_data_type(0x2b);
  // The low 32 bits of this sum are 64, the width expected in the records.
  config.set_image_width((int64_t{1} << 32) + 64);  // sent truncated to 32 bits
  config.set_image_height(48);
  config.set_processor_data_type(0x2a);
  config.set_stripe_height(8);
  config.set_segment_start(3);
  config.set_segment_end(11);
  config.set_segment_words_per_row(8);
  config.set_segments_per_row(1);
  return config;
}

TEST_F(HalTest, MipiStreamConfigurationRecords) {
  ASSERT_EQ(hal_->AllocateMipiInputStream(3), 0);
  ASSERT_EQ(hal_->AllocateMipiOutputStream(1), 0);
  device_->TakeRequests();
  // The last argument chooses whether the stream starts at once: the input stream is enabled by
  // its configuration, the output stream is only configured.
  ASSERT_EQ(hal_->ConfigureMipiInputStream(3, Stream(), true), 0);
  ASSERT_EQ(hal_->ConfigureMipiOutputStream(1, Stream(), false), 0);
  const std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The fields that both directions send at the same offsets. Each expectation copies it before
  // adding its own, so the input stream's extra fields do not leak into the output record.
  Golden common(56);
  common.I32(4, 2).I32(8, 0x2b).I32(12, 0x2a).I32(16, 64).I32(20, 48).I32(24, 11).I32(28, 1);
  common.I32(32, 8).I32(52, 1);
  EXPECT_EQ(requests[0].request, 0x40387026u);
  // Only the input record fills bytes 36 to 43 and byte 48. The output record keeps them at zero
  // even though Stream() sets the segment start.
  EXPECT_EQ(requests[0].record, Golden(common).I32(0, 3).I32(36, 3).I32(40, 8).U8(48, 1).bytes());
  EXPECT_EQ(requests[1].request, 0x4038702fu);
  EXPECT_EQ(requests[1].record, Golden(common).I32(0, 1).bytes());

  const platform::SimulatedIpu::MipiStreamState input = device_->GetMipiStreamState(false, 3);
  EXPECT_TRUE(input.configured);
  EXPECT_TRUE(input.enabled);
  EXPECT_EQ(input.segment_words_per_row, 8);
  EXPECT_FALSE(device_->GetMipiStreamState(true, 1).enabled);

  // The two directions check differently: input requires a stripe height above 0, output only one
  // that is not 0. Zero stops both, each with its own text.
  ulx_hal::MipiStreamConfig flat = Stream();
  flat.set_stripe_height(0);
  EXPECT_FATAL(hal_->ConfigureMipiInputStream(3, flat, false), kHal,
               "Check failed: stream_config.stripe_height() > 0 (0 vs. 0) ");
  EXPECT_FATAL(hal_->ConfigureMipiOutputStream(1, flat, false), kHal,
               "Check failed: stream_config.stripe_height() != 0 (0 vs. 0) ");
  // A negative stripe height passes the output check and reaches the device, which refuses it.
  flat.set_stripe_height(-4);
  EXPECT_EQ(hal_->ConfigureMipiOutputStream(1, flat, false), -EINVAL);
  EXPECT_THAT(
      TakeLog(),
      ElementsAre(LogLine{kError, kHal, "mipi output stream1: unable to configure , error = -22"}));
}

TEST_F(HalTest, MipiEnableAndDisableRecords) {
  // An enable is refused for a stream without a configuration, so all streams are configured
  // first. Their ids become the mask bits 0x02, 0x10 and 0x20 in the records below.
  for (int32_t id : {1, 4, 5}) {
    ASSERT_EQ(hal_->AllocateMipiInputStream(id), 0);
    ASSERT_EQ(hal_->AllocateMipiOutputStream(id), 0);
    ASSERT_EQ(hal_->ConfigureMipiInputStream(id, Stream(), false), 0);
    ASSERT_EQ(hal_->ConfigureMipiOutputStream(id, Stream(), false), 0);
  }
  device_->TakeRequests();
  struct Case {
    std::function<int()> call;
    unsigned long request;
    std::vector<uint8_t> record;
  };
  // Enable records hold a stream mask at 0 and the frame count at 4. Byte 8 is set for a count of
  // -1, byte 9 for all streams and byte 10 for the caller's flag. Streams 1 and 5 give 0x02 + 0x20
  // = 0x22. "All" sends mask 0 with byte 9 set. Disable records have only the mask and, at byte 4,
  // the switch for all.
  const Case cases[] = {
      {[&] { return hal_->EnableMipiInputStream(4, 1, true); }, ipu_driver::kMipiInputEnable,
       Golden(12).U32(0, 0x10).I32(4, 1).U8(10, 1).bytes()},
      {[&] {
         return hal_->EnableMipiInputStreams({1, 5}, -1, false);
       },
       ipu_driver::kMipiInputEnable, Golden(12).U32(0, 0x22).I32(4, -1).U8(8, 1).bytes()},
      {[&] { return hal_->EnableAllMipiInputStreams(2, true); }, ipu_driver::kMipiInputEnable,
       Golden(12).I32(4, 2).U8(9, 1).U8(10, 1).bytes()},
      // The output streams never send the flag.
      {[&] { return hal_->EnableMipiOutputStream(5, -1, true); }, ipu_driver::kMipiOutputEnable,
       Golden(12).U32(0, 0x20).I32(4, -1).U8(8, 1).bytes()},
      {[&] {
         return hal_->EnableMipiOutputStreams({4, 1}, 3, true);
       },
       ipu_driver::kMipiOutputEnable, Golden(12).U32(0, 0x12).I32(4, 3).bytes()},
      {[&] { return hal_->EnableAllMipiOutputStreams(1, true); }, ipu_driver::kMipiOutputEnable,
       Golden(12).I32(4, 1).U8(9, 1).bytes()},
      {[&] { return hal_->DisableMipiInputStream(1); }, ipu_driver::kMipiInputDisable, Golden(8).U32(0, 2).bytes()},
      {[&] {
         return hal_->DisableMipiInputStreams({4, 5});
       },
       ipu_driver::kMipiInputDisable, Golden(8).U32(0, 0x30).bytes()},
      {[&] { return hal_->DisableAllMipiInputStreams(); }, ipu_driver::kMipiInputDisable, Golden(8).U8(4, 1).bytes()},
      {[&] { return hal_->DisableMipiOutputStream(5); }, ipu_driver::kMipiOutputDisable,
       Golden(8).U32(0, 0x20).bytes()},
      {[&] { return hal_->DisableMipiOutputStreams({1}); }, ipu_driver::kMipiOutputDisable,
       Golden(8).U32(0, 2).bytes()},
      {[&] { return hal_->DisableAllMipiOutputStreams(); }, ipu_driver::kMipiOutputDisable, Golden(8).U8(4, 1).bytes()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The cases run in turn on the same streams without being undone, so enabling a stream that
    // already runs must succeed as well.
    EXPECT_EQ(cases[i].call(), 0);
    const std::vector<Request> requests = device_->TakeRequests();
    // One request serves any number of streams, because the list is folded into the mask. Its
    // order is lost on the way: {4, 1} is sent as 0x12.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, cases[i].request);
    EXPECT_EQ(requests[0].record, cases[i].record);
  }
  EXPECT_THAT(TakeLog(), IsEmpty());
}

TEST_F(HalTest, MipiStreamsAsTheDeviceKeepsThem) {
  ASSERT_EQ(hal_->AllocateMipiInputStream(2), 0);
  ASSERT_EQ(hal_->AllocateMipiInputStream(6), 0);
  ASSERT_EQ(hal_->AllocateInterrupt(30), 0);
  ASSERT_EQ(hal_->ConfigureMipiInputStream(2, Stream(), false), 0);
  ASSERT_EQ(hal_->ConfigureMipiInputStream(6, Stream(), false), 0);
  ASSERT_EQ(hal_->BindMipiInputStreamInterrupt(2, 30), 0);
  // Both streams are started by one request, with 5 frames and the flag set. Stream 6 is looked at
  // below to show that the settings reach every stream in the list.
  ASSERT_EQ(hal_->EnableMipiInputStreams({2, 6}, 5, true), 0);
  platform::SimulatedIpu::MipiStreamState state = device_->GetMipiStreamState(false, 6);
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.frames, 5);
  EXPECT_TRUE(state.flag);
  // A configuration is refused while the stream runs.
  EXPECT_EQ(hal_->ConfigureMipiInputStream(6, Stream(), false), -EBUSY);
  ASSERT_EQ(hal_->DisableMipiInputStream(6), 0);
  EXPECT_FALSE(device_->GetMipiStreamState(false, 6).enabled);
  EXPECT_TRUE(device_->GetMipiStreamState(false, 2).enabled);
  // Reset disables and keeps the configuration; clean-up forgets it, and the stream must be
  // configured again before it can run.
  ASSERT_EQ(hal_->ResetMipiInputStream(2), 0);
  state = device_->GetMipiStreamState(false, 2);
  EXPECT_FALSE(state.enabled);
  EXPECT_TRUE(state.configured);
  // The interrupt binding survives a reset along with the configuration.
  EXPECT_EQ(state.interrupt_id, 30);
  ASSERT_EQ(hal_->CleanupMipiInputStream(2), 0);
  EXPECT_FALSE(device_->GetMipiStreamState(false, 2).configured);
  EXPECT_EQ(hal_->EnableMipiInputStream(2, 1, false), -EINVAL);
  // Stream 6 was disabled but not cleaned up, so it still has its configuration and starts. Stream
  // 2 is passed over without an error, although enabling it by name was refused just above.
  ASSERT_EQ(hal_->EnableAllMipiInputStreams(-1, false), 0);  // the configured stream 6 only
  EXPECT_TRUE(device_->GetMipiStreamState(false, 6).continuous);
  EXPECT_FALSE(device_->GetMipiStreamState(false, 2).enabled);
  // Releasing the interrupt unbinds it.
  ASSERT_EQ(hal_->ReleaseInterrupt(30), 0);
  EXPECT_EQ(device_->GetMipiStreamState(false, 2).interrupt_id, -1);
}

TEST_F(HalTest, MipiFailuresAndEmptyStreamLists) {
  device_->TakeRequests();
  const std::vector<int32_t> none;
  // Both functions have the same signature, so one loop over member pointers covers them. It goes
  // through hal_.get() because std::unique_ptr has no ->* operator.
  for (int (HalInterface::*enable)(const std::vector<int32_t>&, int32_t, bool) :
       {&HalInterface::EnableMipiInputStreams, &HalInterface::EnableMipiOutputStreams}) {
    EXPECT_EQ((hal_.get()->*enable)(none, 1, false), -EINVAL);
  }
  EXPECT_EQ(hal_->DisableMipiInputStreams(none), -EINVAL);
  EXPECT_EQ(hal_->DisableMipiOutputStreams(none), -EINVAL);
  // The HAL refuses an empty list itself. Its mask would be 0, which is also the mask in a request
  // for all streams, where only another byte tells the two apart.
  EXPECT_THAT(device_->TakeRequests(), IsEmpty());
  // The text's own line end stays in the message.
  EXPECT_THAT(TakeLog(), Each(LogLine{kError, kHal, "no streams specified\n"}));

  auto error = [](const std::string& text) { return std::vector<LogLine>{{kError, kHal, text}}; };
  const ulx_hal::MipiStreamConfig stream = Stream();
  // Streams 2 and 3 are not allocated, yet each call has to reach the device before it fails. The
  // texts for enable and disable name no stream, since one request can cover several; the others
  // carry the id. A bind to -1 uses the unbind request and its own text.
  ExpectFailures(
      *device_,
      {
          {"configure in", [&] { return hal_->ConfigureMipiInputStream(3, stream, false); },
           ipu_driver::kMipiInputConfigure, EPERM, error("mipi input stream3: unable to configure , error = -1")},
          {"configure out", [&] { return hal_->ConfigureMipiOutputStream(2, stream, false); },
           ipu_driver::kMipiOutputConfigure, EPERM, error("mipi output stream2: unable to configure , error = -1")},
          {"enable in", [&] { return hal_->EnableMipiInputStream(3, 1, false); }, ipu_driver::kMipiInputEnable, EIO,
           error("unable to enable mipi input streams, error = -5")},
          {"enable out", [&] { return hal_->EnableAllMipiOutputStreams(1, false); }, ipu_driver::kMipiOutputEnable, EIO,
           error("unable to enable mipi output streams, error = -5")},
          {"disable in", [&] { return hal_->DisableAllMipiInputStreams(); }, ipu_driver::kMipiInputDisable, EIO,
           error("unable to disable mipi input streams, error = -5")},
          {"disable out", [&] { return hal_->DisableMipiOutputStream(2); }, ipu_driver::kMipiOutputDisable, EIO,
           error("unable to disable mipi output streams, error = -5")},
          {"reset in", [&] { return hal_->ResetMipiInputStream(3); }, ipu_driver::kMipiInputReset, EPERM,
           error("mipi input stream3: unable to reset stream, error = -1")},
          {"reset out", [&] { return hal_->ResetMipiOutputStream(2); }, ipu_driver::kMipiOutputReset, EPERM,
           error("mipi output stream2: unable to reset stream, error = -1")},
          {"cleanup in", [&] { return hal_->CleanupMipiInputStream(3); }, ipu_driver::kMipiInputCleanup, EPERM,
           error("mipi input stream3: unable to cleanup stream, error = -1")},
          {"cleanup out", [&] { return hal_->CleanupMipiOutputStream(2); }, ipu_driver::kMipiOutputCleanup, EPERM,
           error("mipi output stream2: unable to cleanup stream, error = -1")},
          {"bind in", [&] { return hal_->BindMipiInputStreamInterrupt(3, 7); }, ipu_driver::kMipiInputBind, EPERM,
           error("mipi3: bind to int7 failed, error = -1")},
          {"bind out", [&] { return hal_->BindMipiOutputStreamInterrupt(2, 7); }, ipu_driver::kMipiOutputBind, EPERM,
           error("mipi2: bind to int7 failed, error = -1")},
          {"unbind in", [&] { return hal_->BindMipiInputStreamInterrupt(3, -1); }, ipu_driver::kMipiInputUnbind, EPERM,
           error("mipi3: unbind failed, error = -1")},
          {"unbind out", [&] { return hal_->BindMipiOutputStreamInterrupt(2, -1); }, ipu_driver::kMipiOutputUnbind,
           EPERM, error("mipi2: unbind failed, error = -1")},
      });
  // Nothing bound is not an error for a stream.
  ASSERT_EQ(hal_->AllocateMipiOutputStream(2), 0);
  // The HAL turns the device's answer into a warning and returns 0. BindStpInterrupt, by contrast,
  // returns -ENOENT and logs an error in the same situation.
  EXPECT_EQ(hal_->BindMipiOutputStreamInterrupt(2, -1), 0);
  EXPECT_THAT(TakeLog(), ElementsAre(LogLine{kWarning, kHal, "mipi2: no interrupt to unbind"}));
  const std::vector<Request> requests = device_->TakeRequests();
  // The unbind was really sent, with the stream id as its value, so the HAL does not track
  // bindings itself to skip the request.
  const Request* bind = Last(requests, ipu_driver::kMipiOutputUnbind);
  ASSERT_NE(bind, nullptr);
  EXPECT_EQ(bind->value, 2u);
}

// --- Performance monitors -----------------------------------------------------------------------

TEST_F(HalTest, PerformanceMonitorRecords) {
  ASSERT_EQ(hal_->PerformanceMonitorAllocate(proto::PERFORMANCE_MONITOR_STP), 0);
  device_->TakeRequests();
  proto::PerformanceMonitorConfig config;
  config.set_block(proto::PERFORMANCE_MONITOR_STP);
  config.set_mode(proto::PERFORMANCE_MONITOR_ACCUMULATE);
  // Negative, so the record must carry the threshold as a signed 32-bit value.
  config.set_threshold(-7);
  config.set_label("not sent");
  config.mutable_inc()->set_inv(true);
  config.mutable_inc()->set_sel(3);
  config.mutable_inc()->set_match(5);
  config.mutable_inc()->set_mask(0xff);
  config.mutable_dec()->set_sel(9);
  config.mutable_dec()->set_mask(1);
  // Core 1, counter 2. Using different numbers for the two makes a mix-up visible in the record at
  // offsets 4 and 8.
  ASSERT_EQ(hal_->PerformanceMonitorConfigWrite(proto::PERFORMANCE_MONITOR_STP, 1, 2, config), 0);
  ASSERT_EQ(hal_->PerformanceMonitorEnable(proto::PERFORMANCE_MONITOR_STP, 1, true, 4, -1, 6), 0);
  std::vector<Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request, 0x80347049u);
  Golden g(52);
  // The block is sent as 4 and the mode as 2. The selector fields go out as sel, mask, match and
  // inv, not in the order they were set above: 3, 0xff, 5, 1. The decrement half leaves match and
  // inv unset, and they are sent as 0.
  g.U32(0, 4).U32(4, 1).U32(8, 2).U32(12, 2).I32(16, -7);
  g.U32(20, 3).U32(24, 0xff).U32(28, 5).U8(32, 1);
  g.U32(36, 9).U32(40, 1).U32(44, 0).U8(48, 0);
  EXPECT_EQ(requests[0].record, g.bytes());
  EXPECT_EQ(requests[1].request, 0x4018704cu);
  EXPECT_EQ(requests[1].record,
            Golden(24).U32(0, 4).U32(4, 1).U8(8, 1).I32(12, 4).I32(16, -1).I32(20, 6).bytes());
  // Asks the device by its own block number, 4, to confirm that the record was understood and not
  // merely sent.
  const platform::SimulatedIpu::PerformanceMonitorCounter counter =
      device_->GetPerformanceMonitorCounter(4, 1, 2);
  EXPECT_EQ(counter.mode, 2u);
  EXPECT_EQ(counter.increment.mask, 0xffu);
  EXPECT_TRUE(counter.increment.inv);
  EXPECT_EQ(counter.decrement.sel, 9u);
  EXPECT_TRUE(device_->GetPerformanceMonitorCore(4, 1).enabled);

  // A value written and read back keeps its count and accumulator apart.
  PerformanceMonitorValue value;
  // Needs more than 32 bits, so a count cut to 32 would come back as 5. The negative accumulator
  // likewise shows whether the sign is kept.
  value.count = (int64_t{1} << 40) + 5;
  value.accumulator = -3;
  value.count_overflow = true;
  value.accumulator_underflow = true;
  ASSERT_EQ(hal_->PerformanceMonitorValueWrite(proto::PERFORMANCE_MONITOR_STP, 1, 2, value), 0);
  // Goes to counter 3 between the write and the read of counter 2, so mixed-up counters would show
  // in the values read back. Its single flag, the accumulator overflow, pins byte 28, which the
  // first value leaves at 0.
  PerformanceMonitorValue other;
  other.count = 1;
  other.accumulator = 2;
  other.accumulator_overflow = true;
  ASSERT_EQ(hal_->PerformanceMonitorValueWrite(proto::PERFORMANCE_MONITOR_STP, 1, 3, other), 0);
  PerformanceMonitorValue back;
  ASSERT_EQ(hal_->PerformanceMonitorValueRead(proto::PERFORMANCE_MONITOR_STP, 1, 2, &back), 0);
  EXPECT_EQ(back.count, value.count);
  EXPECT_EQ(back.accumulator, -3);
  EXPECT_TRUE(back.count_overflow);
  EXPECT_FALSE(back.accumulator_overflow);
  EXPECT_TRUE(back.accumulator_underflow);
  requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, 0x4020704bu);
  EXPECT_EQ(requests[0].record, Golden(32)
                                    .U32(0, 4)
                                    .U32(4, 1)
                                    .U32(8, 2)
                                    .U64(16, value.count)
                                    .I32(24, -3)
                                    .U8(29, 1)
                                    .U8(30, 1)
                                    .bytes());
  EXPECT_EQ(requests[1].record,
            Golden(32).U32(0, 4).U32(4, 1).U32(8, 3).U64(16, 1).I32(24, 2).U8(28, 1).bytes());
  EXPECT_EQ(requests[2].request, 0xc020704au);
  // The read request is recorded as sent, with only block, core and counter filled in. The answer
  // does not show here but in `back`.
  EXPECT_EQ(requests[2].record, Golden(32).U32(0, 4).U32(4, 1).U32(8, 2).bytes());
  EXPECT_THAT(TakeLog(), IsEmpty());
}

TEST_F(HalTest, PerformanceMonitorOwnershipAndFailures) {
  ASSERT_EQ(hal_->PerformanceMonitorAllocate(proto::PERFORMANCE_MONITOR_DMA), 0);
  std::unique_ptr<HalInterface> other = NewHal();
  // Allocation and release report to the caller only.
  EXPECT_EQ(other->PerformanceMonitorAllocate(proto::PERFORMANCE_MONITOR_DMA), -EBUSY);
  EXPECT_EQ(other->PerformanceMonitorRelease(proto::PERFORMANCE_MONITOR_DMA), -EPERM);
  EXPECT_THAT(TakeLog(), IsEmpty());
  std::vector<Request> requests = device_->TakeRequests();
  // The DMA block travels by value as 2, the number that the device queries at the end of the test
  // use as well.
  const Request* allocate = Last(requests, ipu_driver::kPmonAllocate);
  ASSERT_NE(allocate, nullptr);
  EXPECT_EQ(allocate->value, 2u);

  // Left at its defaults, which are valid, so the config case fails for the injected error and not
  // in a check of the HAL.
  proto::PerformanceMonitorConfig config;
  PerformanceMonitorValue value;
  auto error = [](const std::string& text) { return std::vector<LogLine>{{kError, kHal, text}}; };
  ExpectFailures(
      *device_,
      {
          {"config", [&] { return other->PerformanceMonitorConfigWrite(proto::PERFORMANCE_MONITOR_DMA, 0, 0, config); },
           ipu_driver::kPmonConfig, EPERM, error("PerformanceMonitorConfigWrite failed, error = -1")},
          {"read", [&] { return other->PerformanceMonitorValueRead(proto::PERFORMANCE_MONITOR_DMA, 0, 0, &value); },
           ipu_driver::kPmonValueRead, EPERM, error("PerformanceMonitorValueRead failed, error = -1")},
          {"write", [&] { return other->PerformanceMonitorValueWrite(proto::PERFORMANCE_MONITOR_DMA, 0, 0, value); },
           ipu_driver::kPmonValueWrite, EPERM, error("PerformanceMonitorValueWrite failed, error = -1")},
          {"enable", [&] { return other->PerformanceMonitorEnable(proto::PERFORMANCE_MONITOR_DMA, 0, true, 0, 0, 0); },
           ipu_driver::kPmonEnable, EPERM, error("PerformanceMonitorEnable failed, error = -1")},
      });
  // Without the injected failures the device refuses the same way: the block is not theirs.
  EXPECT_EQ(other->PerformanceMonitorEnable(proto::PERFORMANCE_MONITOR_DMA, 0, true, 0, 0, 0),
            -EPERM);
  // The owner's call succeeds and enables core 0. This has to come first, or the check after the
  // release would hold without the release having done anything.
  EXPECT_EQ(hal_->PerformanceMonitorEnable(proto::PERFORMANCE_MONITOR_DMA, 0, true, 0, 0, 0), 0);
  EXPECT_EQ(hal_->PerformanceMonitorRelease(proto::PERFORMANCE_MONITOR_DMA), 0);
  EXPECT_FALSE(device_->GetPerformanceMonitorCore(2, 0).enabled);  // a release forgets

  // Values outside the enum stop the process, because there is no device number to translate them
  // to.
  EXPECT_FATAL(hal_->PerformanceMonitorAllocate(static_cast<proto::PerformanceMonitorBlock>(7)),
               kHal, "Unreachable code ");
  // hal_ has already released the block, so a request would come back with -EPERM. The fatal
  // message shows that the mode is translated before anything is sent.
  config.set_mode(static_cast<proto::PerformanceMonitorMode>(7));
  EXPECT_FATAL(hal_->PerformanceMonitorConfigWrite(proto::PERFORMANCE_MONITOR_DMA, 0, 0, config),
               kHal, "Unreachable code ");
}

}  // namespace
