// The simulated IPU executes what is loaded into a processor's instruction memory: programs
// assembled by the compiler's assembler, loaded, started and waited for through the device file.
#include "platform/ipu/stencil_execution.h"
#include "platform/ipu/ipu_driver_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "platform/device_files.h"

namespace platform {
namespace {

constexpr char kPath[] = "/dev/tessarel-execution-test";
constexpr uint32_t kStp = 2;
constexpr int32_t kInterrupt = 5;
constexpr int kIsaVersion = 1;  // hardware id 8

template <typename T>
void Put(std::vector<uint8_t>& record, size_t offset, T value) {
  memcpy(record.data() + offset, &value, sizeof(value));
}

void* ByValue(uint64_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }
int Errno(int result) { return result < 0 ? errno : 0; }

// The machine code of pISA words ("<broadcast> | <scalar> | <math> | <memory>;" lines).
std::vector<uint8_t> Assemble(const std::string& words) {
  parser_testing::ParsedPipeline pipeline(assembler_testing::PisaProgram(words));
  EXPECT_TRUE(pipeline.ok()) << pipeline.error();
  if (!pipeline.ok()) return {};
  assembler::Assembler assembler(kIsaVersion);
  assembler::AssemblerOptions options;
  options.isa_version = kIsaVersion;
  assembler.SetOptions(options);
  assembler.Initialize();
  return assembler.Assemble(pipeline.program()).bytes;
}

// What a wait for the processor's interrupt reports.
struct Completion {
  int error = 0;            // of the wait request
  bool triggered = false;
  int32_t interrupt_error = 0;
  uint16_t data = 0;
};

class StencilExecutionTest : public ::testing::Test {
 protected:
  StencilExecutionTest() {
    IpuCapabilities caps;
    caps.hardware_id = 8;
    caps.num_stps = 4;
    clock_ = std::make_shared<ManualDeviceClock>(1000);
    device_ = std::make_shared<SimulatedIpu>(caps, clock_);
    EXPECT_TRUE(EnableStencilExecution(*device_));
    RegisterDevice(kPath, device_);
    fd_ = Open(kPath, O_RDWR);
    EXPECT_GE(fd_, 0);
    Claim(kStp, kInterrupt);
  }
  ~StencilExecutionTest() override {
    Close(fd_);
    UnregisterDevice(kPath);
  }

  int Request(unsigned long request, uint64_t value) { return Errno(Ioctl(fd_, request, ByValue(value))); }

  // Allocates processor `stp` and `interrupt` and binds them.
  void Claim(uint32_t stp, int32_t interrupt) {
    EXPECT_EQ(Request(ipu_driver::kAllocateStp, stp), 0);
    EXPECT_EQ(Request(ipu_driver::kAllocateInterrupt, static_cast<uint64_t>(interrupt)), 0);
    std::vector<uint8_t> bind(8, 0);
    Put<int32_t>(bind, 0, static_cast<int32_t>(stp));
    Put<int32_t>(bind, 4, interrupt);
    EXPECT_EQ(Errno(Ioctl(fd_, ipu_driver::kBindStpInterrupt, bind.data())), 0);
  }

  int Load(const std::vector<uint8_t>& bytes, uint32_t stp = kStp) {
    std::vector<uint8_t> record(24, 0);
    Put<int32_t>(record, 0, static_cast<int32_t>(stp));
    Put<uint64_t>(record, 8, reinterpret_cast<uintptr_t>(bytes.data()));
    Put<uint64_t>(record, 16, bytes.size());
    return Errno(Ioctl(fd_, ipu_driver::kSetupStp, record.data()));
  }

  Completion Wait(int64_t timeout_ns = 1000000000) {
    std::vector<uint8_t> record(48, 0);
    Put<uint32_t>(record, 0, 1);
    Put<uint32_t>(record, 4, 1);
    Put<int64_t>(record, 8, timeout_ns);
    Put<int32_t>(record, 24 + 16, kInterrupt);
    record[24 + 20] = 2;  // required
    Completion completion;
    completion.error = Errno(Ioctl(fd_, ipu_driver::kWaitInterrupts, record.data()));
    completion.triggered = record[24 + 21] != 0;
    memcpy(&completion.interrupt_error, record.data() + 24 + 8, 4);
    memcpy(&completion.data, record.data() + 24 + 12, 2);
    return completion;
  }

  uint16_t Scalar(uint32_t entry) {
    uint16_t value = 0;
    EXPECT_TRUE(device_->ReadStpMemory(kStp, StpMemoryKind::kScalar, 0, 2 * entry, &value, 2));
    return value;
  }
  void SetScalar(uint32_t entry, uint16_t value) {
    EXPECT_TRUE(device_->WriteStpMemory(kStp, StpMemoryKind::kScalar, 0, 2 * entry, &value, 2));
  }
  void SetConstant(uint32_t entry, uint16_t value) {
    EXPECT_TRUE(device_->WriteStpMemory(kStp, StpMemoryKind::kConstant, 0, 2 * entry, &value, 2));
  }
  uint16_t Lane(uint32_t sub_kind, uint32_t plane, uint32_t x, uint32_t y) {
    uint16_t value = 0;
    EXPECT_TRUE(device_->ReadStpLane(kStp, sub_kind, plane, x, y, &value));
    return value;
  }

  std::shared_ptr<ManualDeviceClock> clock_;
  std::shared_ptr<SimulatedIpu> device_;
  int fd_ = -1;
};

// Scalar memory and the constants after it are the program's; results land in the device's memory.
const char kScalarProgram[] =
    "nop | ldu.b16 st1 <- 3 | nop | nop;\n"
    "nop | ldu.b16 st2 <- 1025 | nop | nop;\n"
    "nop | add.b16 st3 <- st1, st2 | nop | nop;\n"
    "nop | stu.b16 7 <- st3 | nop | nop;\n";

TEST_F(StencilExecutionTest, ScalarProgramReadsAndWritesTheProcessorsMemories) {
  const std::vector<uint8_t> program = Assemble(kScalarProgram);
  ASSERT_EQ(program.size(), 4u * 16u);
  ASSERT_EQ(Load(program), 0);
  SetScalar(3, 40);
  SetConstant(1, 2);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  const Completion done = Wait();
  ASSERT_EQ(done.error, 0);
  EXPECT_TRUE(done.triggered);
  EXPECT_EQ(done.interrupt_error, 0);
  const SimulatedIpu::ProcessorState state = device_->GetProcessorState(kStp);
  EXPECT_EQ(state.fault, "");
  EXPECT_TRUE(state.executing);
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.pc, 4u);  // halted at the end of the program
  EXPECT_EQ(Scalar(7), 42);
  EXPECT_EQ(state.decodes, 1u);

  // Started again without a load: the same program, decoded once, reads the new inputs.
  SetScalar(3, 100);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  ASSERT_EQ(Wait().error, 0);
  EXPECT_EQ(Scalar(7), 102);
  EXPECT_EQ(device_->GetProcessorState(kStp).decodes, 1u);

  // A load marks the program stale: the next start decodes what is there now.
  ASSERT_EQ(Load(Assemble("nop | ldu.b16 st1 <- 3 | nop | nop;\nnop | stu.b16 8 <- st1 | nop | nop;\n")), 0);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  ASSERT_EQ(Wait().error, 0);
  EXPECT_EQ(Scalar(8), 100);
  EXPECT_EQ(device_->GetProcessorState(kStp).decodes, 2u);
}

// Vector registers are the device's register file (shift registers first, then temp registers) and
// the per-lane data memory is its vector memory, lane by lane over the sheet.
TEST_F(StencilExecutionTest, VectorProgramWorksOnTheLanesOfTheRegisterFileAndVectorMemory) {
  ASSERT_EQ(Load(Assemble("nop | nop | add.b16 t1 <- t2, t3 | ldp.b16 t4 <- 5;\n")), 0);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      ASSERT_TRUE(device_->WriteStpLane(kStp, 1, 4 + 2, x, y, static_cast<uint16_t>(x)));
      ASSERT_TRUE(device_->WriteStpLane(kStp, 1, 4 + 3, x, y, static_cast<uint16_t>(100 * y)));
      ASSERT_TRUE(device_->WriteStpLane(kStp, 0, 5, x, y, static_cast<uint16_t>(7 + x + y)));
    }
  }
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  ASSERT_EQ(Wait().error, 0);
  EXPECT_EQ(device_->GetProcessorState(kStp).fault, "");
  for (uint32_t y = 0; y < 16; y += 5) {
    for (uint32_t x = 0; x < 16; x += 3) {
      EXPECT_EQ(Lane(1, 4 + 1, x, y), x + 100 * y) << x << "," << y;
      EXPECT_EQ(Lane(1, 4 + 4, x, y), 7 + x + y) << x << "," << y;
    }
  }
}

// What a client loads is outside input: a word the decoder refuses, a program that reads outside a
// memory and one that fails a check of the lane semantics stop that processor with the message, its interrupt reports the failure, and
// the device goes on with the next program.
TEST_F(StencilExecutionTest, FaultsStopTheProcessorWithTheMessageAndTheDeviceGoesOn) {
  std::vector<uint8_t> corrupted = Assemble(kScalarProgram);
  std::string bits = assembler::BytesToBitString(corrupted);
  const std::pair<int, int>& math = assembler_testing::WordFields().at("Vop0");
  assembler::SetBits(assembler::EncodeValue(7, math.second), 128 + math.first, &bits);
  corrupted = assembler::BitStringToBytes(bits);
  struct Case {
    const char* name;
    std::vector<uint8_t> program;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"undecodable word", corrupted, "Map Math does not contain value 0x7"},
      {"read outside the scalar memory", Assemble("nop | ldu.b16 st1 <- 3000 | nop | nop;\n"), "scalar memory"},
      // A fatal check of the lane semantics stops the program, not the device.
      {"status the core does not have", Assemble("nop | rdstat.b16 st1 <- 7 | nop | nop;\n"), "Invalid input for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Load(c.program), 0);
    ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
    const Completion failed = Wait();
    ASSERT_EQ(failed.error, 0);
    EXPECT_TRUE(failed.triggered);
    EXPECT_EQ(failed.interrupt_error, EFAULT);
    const SimulatedIpu::ProcessorState state = device_->GetProcessorState(kStp);
    EXPECT_FALSE(state.enabled);
    EXPECT_NE(state.fault.find(c.message), std::string::npos) << state.fault;
    // A start without a new load fails the same way, without decoding again.
    ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
    EXPECT_EQ(Wait().interrupt_error, EFAULT);
    EXPECT_EQ(device_->GetProcessorState(kStp).decodes, state.decodes);

    ASSERT_EQ(Load(Assemble(kScalarProgram)), 0);
    SetScalar(3, 1);
    SetConstant(1, 2);
    ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
    const Completion done = Wait();
    EXPECT_EQ(done.interrupt_error, 0);
    EXPECT_EQ(device_->GetProcessorState(kStp).fault, "");
    EXPECT_EQ(Scalar(7), 3);
  }
}

// A program runs in turns on the device clock (a step of 1000 ns here): a wait shorter than the
// run runs out, stop keeps its place and copies its results out, resume goes on from there; the PC
// histogram samples the program counter of the running program.
TEST_F(StencilExecutionTest, RunsInTurnsOnTheClockAndSamplesTheRealProgramCounter) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "nop | add.b16 st1 <- st1, 1 | nop | nop;\nnop | stu.b16 9 <- st1 | nop | nop;\n";
  ASSERT_EQ(Load(Assemble(words)), 0);
  device_->SetProcessorStepTime(1000, 4);
  ASSERT_EQ(Request(ipu_driver::kPcHistogramEnable, uint64_t{1} << kStp), 0);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  EXPECT_EQ(Wait(30500).error, ETIMEDOUT);
  EXPECT_TRUE(device_->GetProcessorState(kStp).enabled);
  ASSERT_EQ(Request(ipu_driver::kStopStp, kStp), 0);
  const SimulatedIpu::ProcessorState stopped = device_->GetProcessorState(kStp);
  // 32 steps in 8 turns by 31500 ns: the store of the 16th count was the last word executed.
  EXPECT_EQ(stopped.pc, 32u);
  EXPECT_EQ(Scalar(9), 16);
  const std::vector<uint32_t> histogram = device_->GetPcHistogram(kStp);
  for (uint32_t pc = 1; pc < 32; ++pc) EXPECT_EQ(histogram[pc], 1u) << pc;
  EXPECT_EQ(histogram[40], 0u);

  ASSERT_EQ(Request(ipu_driver::kResumeStp, kStp), 0);
  const Completion done = Wait();
  ASSERT_EQ(done.error, 0);
  EXPECT_EQ(done.interrupt_error, 0);
  EXPECT_EQ(Scalar(9), 40);
  EXPECT_EQ(device_->GetProcessorState(kStp).pc, 80u);
  EXPECT_EQ(device_->GetPcHistogram(kStp)[79], 1u);
}

// Two processors advance in turns on the same clock: started together, both finish when one alone
// would, and each computes on its own memories.
TEST_F(StencilExecutionTest, ProcessorsRunSideBySideInTurns) {
  constexpr uint32_t kOther = 3;
  constexpr int32_t kOtherInterrupt = 6;
  Claim(kOther, kOtherInterrupt);

  std::string words;
  for (int i = 0; i < 20; ++i) words += "nop | add.b16 st1 <- st1, 1 | nop | nop;\n";
  words += "nop | stu.b16 9 <- st1 | nop | nop;\n";
  const std::vector<uint8_t> program = Assemble(words);
  ASSERT_EQ(Load(program), 0);
  ASSERT_EQ(Load(program, kOther), 0);
  device_->SetProcessorStepTime(1000, 4);

  const int64_t start = clock_->NowNs();
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kOther), 0);
  // Both interrupts required.
  std::vector<uint8_t> wait(72, 0);
  Put<uint32_t>(wait, 0, 2);
  Put<uint32_t>(wait, 4, 2);
  Put<int64_t>(wait, 8, 1000000000);
  Put<int32_t>(wait, 24 + 16, kInterrupt);
  wait[24 + 20] = 2;
  Put<int32_t>(wait, 48 + 16, kOtherInterrupt);
  wait[48 + 20] = 2;
  ASSERT_EQ(Errno(Ioctl(fd_, ipu_driver::kWaitInterrupts, wait.data())), 0);
  // 22 steps each (the last finds the end), in turns of 4: the last turn of each starts at 20 us.
  EXPECT_EQ(clock_->NowNs() - start, 20000);
  EXPECT_EQ(Scalar(9), 20);
  uint16_t other = 0;
  ASSERT_TRUE(device_->ReadStpMemory(kOther, StpMemoryKind::kScalar, 0, 18, &other, 2));
  EXPECT_EQ(other, 20);
}

// Empty instruction memory, or the device setting for placeholder bytes, keeps the timed run.
TEST_F(StencilExecutionTest, TimedRunWithoutAProgramOrWhenTheDeviceSaysSo) {
  device_->SetProcessorRunTime(5000);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  EXPECT_FALSE(device_->GetProcessorState(kStp).executing);
  ASSERT_EQ(Wait().error, 0);
  EXPECT_EQ(clock_->NowNs(), 6000);

  const std::vector<uint8_t> placeholder(64, 0xff);
  ASSERT_EQ(Load(placeholder), 0);
  device_->SetTimedProcessorRuns(true);
  ASSERT_EQ(Request(ipu_driver::kStartStp, kStp), 0);
  const Completion done = Wait();
  EXPECT_EQ(done.interrupt_error, 0);
  const SimulatedIpu::ProcessorState state = device_->GetProcessorState(kStp);
  EXPECT_FALSE(state.executing);
  EXPECT_EQ(state.decodes, 0u);
  EXPECT_EQ(state.pc, 4u);
}

// A program's start-up claims the node once (when the system has none) for a device that executes
// what is loaded into its processors.
TEST(SimulatedIpuInstallTest, ClaimsTheNodeOnceForADeviceThatExecutesPrograms) {
  if (access(kIpuDevicePath, F_OK) == 0) GTEST_SKIP() << "a real IPU node exists";
  const std::shared_ptr<SimulatedIpu> device = InstallSimulatedIpuIfAbsent();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(InstallSimulatedIpuIfAbsent(), device);
  const int fd = Open(kIpuDevicePath, O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t caps[36];
  EXPECT_EQ(Ioctl(fd, ipu_driver::kGetCapabilities, caps), 0);
  EXPECT_EQ(caps[12], 8);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kAllocateStp, ByValue(kStp))), 0);
  const std::vector<uint8_t> program = Assemble(kScalarProgram);
  std::vector<uint8_t> record(24, 0);
  Put<int32_t>(record, 0, static_cast<int32_t>(kStp));
  Put<uint64_t>(record, 8, reinterpret_cast<uintptr_t>(program.data()));
  Put<uint64_t>(record, 16, program.size());
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kSetupStp, record.data())), 0);
  const uint16_t scalar = 40, constant = 2;
  ASSERT_TRUE(device->WriteStpMemory(kStp, StpMemoryKind::kScalar, 0, 6, &scalar, 2));
  ASSERT_TRUE(device->WriteStpMemory(kStp, StpMemoryKind::kConstant, 0, 2, &constant, 2));
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kStartStp, ByValue(kStp))), 0);
  EXPECT_TRUE(device->GetProcessorState(kStp).executing);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, nullptr)), 0);  // wait until the processors are idle
  uint16_t result = 0;
  ASSERT_TRUE(device->ReadStpMemory(kStp, StpMemoryKind::kScalar, 0, 14, &result, 2));
  EXPECT_EQ(result, 42);
  Close(fd);
  UnregisterDevice(kIpuDevicePath);
}

}  // namespace
}  // namespace platform
