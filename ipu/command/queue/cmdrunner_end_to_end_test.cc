// netrund's command queue client and remote buffers against the real command processor: the
// ipu_cmdrunner program runs as a child process on the simulated link, ION and IPU, and this
// process drives it through the queue client over the link (an issuer from the test support that
// assigns command ids, sends one link message per batch and routes statuses back by id).
//
// The two sides speak two revisions of the command schema; where they differ, the tests show what
// the command processor answers.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/queue/command_queue.h"
#include "ipu/command/queue/oskel_buffer.h"
#include "ipu/command/queue/testing/link_command_issuer.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/link/testing/log_recorder.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace ipu {
namespace {

using ipu_testing::LinkCommandIssuer;
using ::testing::HasSubstr;

constexpr int32_t kPort = 13;
constexpr absl::Duration kTimeout = absl::Seconds(20);

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 13 * i + (i >> 5));
  return bytes;
}

std::vector<uint8_t> BytesOf(BufferInterface* buffer, uint64_t offset, uint64_t size) {
  const auto* data = static_cast<const uint8_t*>(buffer->GetData()) + offset;
  return std::vector<uint8_t>(data, data + size);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CmdrunnerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("cmdq-e2e-XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
    StartProcessor();
    ASSERT_GT(child_, 0);
    Connect();
    ASSERT_NE(issuer_, nullptr);
    std::unique_ptr<CommandQueueInterface> queue = CreateCommandQueue(issuer_.get());
    ASSERT_NE(queue, nullptr);
    queue_ = queue.get();
    factory_ = std::make_unique<OskelBufferFactory>(std::move(queue));
  }

  void TearDown() override {
    factory_.reset();
    issuer_.reset();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
    platform::oskelcomm::UninstallSimulatedLink();
    std::error_code error;
    std::filesystem::remove_all(run_dir_, error);
  }

  std::string LogPath() const { return run_dir_ + "/ipu_cmdrunner.log"; }
  std::string ProcessorLog() const { return ReadFile(LogPath()); }

  // The program on the port, its standard error into LogPath().
  void StartProcessor() {
    const std::string log_path = LogPath();
    std::vector<std::string> arguments = {IPU_CMDRUNNER_PROGRAM,
                                          absl::StrCat("--oskel_comm_port=", kPort)};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    child_ = fork();
    if (child_ == 0) {
      const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
      setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // The program registers its port a moment after it starts: retry until it is there.
  void Connect() {
    const absl::Time deadline = absl::Now() + kTimeout;
    while (issuer_ == nullptr && absl::Now() < deadline) {
      issuer_ = LinkCommandIssuer::Connect(kPort);
      if (issuer_ == nullptr) absl::SleepFor(absl::Milliseconds(20));
    }
  }

  // SIGTERM, then the exit status; a program that does not end in time is killed.
  void StopProcessorAndExpectStatusZero() {
    ASSERT_GT(child_, 0);
    ASSERT_EQ(kill(child_, SIGTERM), 0);
    const absl::Time deadline = absl::Now() + kTimeout;
    int status = 0;
    pid_t result = 0;
    while ((result = waitpid(child_, &status, WNOHANG)) == 0 && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    ASSERT_EQ(result, child_) << "ipu_cmdrunner did not end after SIGTERM";
    child_ = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << ProcessorLog();
    EXPECT_EQ(WEXITSTATUS(status), 0) << ProcessorLog();
    EXPECT_THAT(ProcessorLog(), HasSubstr("Received SIGTERM (signal 15)"));
  }

  // Submits and syncs `command`; its GetStatus afterwards.
  int Run(CommandInterface* command) {
    SubmitAndWait(command, kTimeout);
    return command->GetStatus();
  }
  int Run(const CommandPtr& command) { return Run(command.get()); }

  std::unique_ptr<BufferInterface> DeviceBuffer(uint64_t size) {
    return factory_->CreateBuffer(BufferInterface::DEVICE, 64, size);
  }
  std::unique_ptr<BufferInterface> HostBuffer(uint64_t size, uint8_t fill) {
    std::unique_ptr<BufferInterface> buffer = factory_->CreateBuffer(BufferInterface::HOST, 64, size);
    if (buffer != nullptr) memset(buffer->GetData(), fill, size);
    return buffer;
  }

  // Copies between a host and a device buffer and waits; whether the transfer succeeded.
  bool Transfer(BufferInterface* src, uint64_t src_offset, BufferInterface* dst,
                uint64_t dst_offset, uint64_t size) {
    std::unique_ptr<BufferTransferInterface> transfer =
        factory_->CreateTransfer(src, src_offset, dst, dst_offset, size);
    if (transfer == nullptr) {
      ADD_FAILURE() << "the transfer's flush was refused";
      return false;
    }
    if (!transfer->Wait(kTimeout)) {
      ADD_FAILURE() << "no answer to the transfer";
      return false;
    }
    return transfer->Succeeded();
  }

  std::string run_dir_;
  pid_t child_ = -1;
  std::unique_ptr<LinkCommandIssuer> issuer_;
  CommandQueueInterface* queue_ = nullptr;  // owned by the factory
  std::unique_ptr<OskelBufferFactory> factory_;
  oskel_testing::LogRecorder log_;
};

TEST_F(CmdrunnerQueueTest, DeviceBuffersAreWrittenReadBackAndFreed) {
  ASSERT_EQ(Run(queue_->CreateIpuInit("")), 0) << ProcessorLog();

  std::unique_ptr<BufferInterface> a = DeviceBuffer(256);
  std::unique_ptr<BufferInterface> b = DeviceBuffer(100);
  ASSERT_NE(a, nullptr) << ProcessorLog();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->GetType(), BufferInterface::DEVICE);
  EXPECT_EQ(a->GetSize(), 256u);
  EXPECT_EQ(b->GetSize(), 100u);
  EXPECT_GE(a->GetId(), 0);
  EXPECT_NE(a->GetId(), b->GetId());

  // Host offsets are the client's own: the bytes come from and land in the middle of host buffers.
  const std::vector<uint8_t> a_bytes = Pattern(256, 5), b_bytes = Pattern(100, 77);
  std::unique_ptr<BufferInterface> source = HostBuffer(512, 0);
  memcpy(static_cast<uint8_t*>(source->GetData()) + 32, a_bytes.data(), a_bytes.size());
  memcpy(static_cast<uint8_t*>(source->GetData()) + 300, b_bytes.data(), b_bytes.size());
  EXPECT_TRUE(Transfer(source.get(), 32, a.get(), 0, 256));
  EXPECT_TRUE(Transfer(source.get(), 300, b.get(), 0, 100));

  std::unique_ptr<BufferInterface> target = HostBuffer(400, 0xcc);
  EXPECT_TRUE(Transfer(a.get(), 0, target.get(), 16, 256));
  EXPECT_TRUE(Transfer(b.get(), 0, target.get(), 290, 100));
  EXPECT_EQ(BytesOf(target.get(), 16, 256), a_bytes);
  EXPECT_EQ(BytesOf(target.get(), 290, 100), b_bytes);
  EXPECT_EQ(BytesOf(target.get(), 0, 16), std::vector<uint8_t>(16, 0xcc));
  EXPECT_EQ(BytesOf(target.get(), 272, 18), std::vector<uint8_t>(18, 0xcc));
  EXPECT_EQ(BytesOf(target.get(), 390, 10), std::vector<uint8_t>(10, 0xcc));

  // Overwriting one buffer leaves the other alone.
  const std::vector<uint8_t> again = Pattern(256, 200);
  std::unique_ptr<BufferInterface> source2 = HostBuffer(256, 0);
  memcpy(source2->GetData(), again.data(), again.size());
  EXPECT_TRUE(Transfer(source2.get(), 0, a.get(), 0, 256));
  std::unique_ptr<BufferInterface> check_a = HostBuffer(256, 0);
  std::unique_ptr<BufferInterface> check_b = HostBuffer(100, 0);
  EXPECT_TRUE(Transfer(a.get(), 0, check_a.get(), 0, 256));
  EXPECT_TRUE(Transfer(b.get(), 0, check_b.get(), 0, 100));
  EXPECT_EQ(BytesOf(check_a.get(), 0, 256), again);
  EXPECT_EQ(BytesOf(check_b.get(), 0, 100), b_bytes);

  // Destroying a device buffer frees it remotely without waiting; the status comes with the
  // queue's next flush. Afterwards the handle is unknown to the command processor.
  const int32_t freed = a->GetId();
  a.reset();
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  uint8_t scratch[256];
  memset(scratch, 0x11, sizeof(scratch));
  CommandPtr read_freed = queue_->CreateBufferRead(freed, 0, scratch, sizeof(scratch));
  EXPECT_EQ(Run(read_freed), 1);
  EXPECT_EQ(std::vector<uint8_t>(scratch, scratch + 256), std::vector<uint8_t>(256, 0x11));
  read_freed.reset();
  EXPECT_THAT(ProcessorLog(), HasSubstr(absl::StrCat("BufferRead unknown buffer handle: ", freed)));
  EXPECT_FALSE(log_.Has(base_logging::ERROR,
                        absl::StrCat("Failed to free remote buffer ", freed, ": error 2")))
      << "the first free succeeded";

  // A second free of the same handle is refused remotely and logged here.
  std::make_unique<OskelDeviceBuffer>(freed, 256, factory_.get()).reset();
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  EXPECT_THAT(ProcessorLog(), HasSubstr(absl::StrCat("BufferFree failed: unknown buffer handle: ", freed)));
  EXPECT_TRUE(log_.Has(base_logging::ERROR,
                       absl::StrCat("Failed to free remote buffer ", freed, ": error 2")));

  b.reset();
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  EXPECT_EQ(issuer_->held_count(), 0u) << "every status was delivered";
  StopProcessorAndExpectStatusZero();
}

TEST_F(CmdrunnerQueueTest, CommandProcessorMovesWholeBuffersOnly) {
  // The client's commands carry a device offset and a size; the command processor ignores the
  // offset and refuses any size but the buffer's, so partial transfers fail and store nothing.
  std::unique_ptr<BufferInterface> device = DeviceBuffer(256);
  ASSERT_NE(device, nullptr) << ProcessorLog();
  const std::vector<uint8_t> bytes = Pattern(256, 9);
  std::unique_ptr<BufferInterface> host = HostBuffer(256, 0);
  memcpy(host->GetData(), bytes.data(), bytes.size());
  ASSERT_TRUE(Transfer(host.get(), 0, device.get(), 0, 256));

  std::unique_ptr<BufferInterface> other = HostBuffer(256, 0x5a);
  struct Case {
    bool to_device;
    uint64_t offset, size;
    const char* log;
  };
  const Case cases[] = {
      {true, 64, 128, "BufferWrite size mismatch: size: 128 vs buf_size: 256"},
      {true, 0, 255, "BufferWrite size mismatch: size: 255 vs buf_size: 256"},
      {true, 256, 0, "BufferWrite size mismatch: size: 0 vs buf_size: 256"},
      {false, 0, 128, "BufferRead size mismatch: size: 128 vs buf_size: 256"},
      {false, 128, 128, "BufferRead size mismatch: size: 128 vs buf_size: 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.to_device ? "write" : "read", " offset ", c.offset, " size ",
                              c.size));
    EXPECT_FALSE(c.to_device
                     ? Transfer(other.get(), c.offset, device.get(), c.offset, c.size)
                     : Transfer(device.get(), c.offset, other.get(), c.offset, c.size));
    EXPECT_THAT(ProcessorLog(), HasSubstr(c.log));
  }
  EXPECT_EQ(BytesOf(other.get(), 0, 256), std::vector<uint8_t>(256, 0x5a))
      << "a refused read stored nothing";
  std::unique_ptr<BufferInterface> check = HostBuffer(256, 0);
  ASSERT_TRUE(Transfer(device.get(), 0, check.get(), 0, 256));
  EXPECT_EQ(BytesOf(check.get(), 0, 256), bytes) << "a refused write stored nothing";

  device.reset();
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  StopProcessorAndExpectStatusZero();
}

TEST_F(CmdrunnerQueueTest, GetStatusMapsWhatTheCommandProcessorAnswers) {
  // The hardware description before the IPU is set up, and the one of the simulated device after.
  proto::HardwareConfig before, after;
  ASSERT_EQ(Run(queue_->CreateIpuGetHwConfig(&before)), 0);

  ulx_hal::WaitInterrupts wait;
  wait.set_timeout(absl::Milliseconds(50));
  wait.AddWaitInterrupt(0, 1, false);
  ulx_hal::TriggeredInterrupts triggered;
  int64_t timestamp = 0;
  struct Step {
    const char* what;
    CommandPtr command;
    int status;            // GetStatus: 0 success, 1 invalid, 2 failed
    const char* log;       // what the command processor logged, if anything
  };
  std::vector<Step> steps;
  steps.push_back({"cleanup before init", queue_->CreateIpuCleanup(), 1,
                   "IpuCleanup failed: not initialized."});
  steps.push_back({"reset before init", queue_->CreateIpuReset(), 1,
                   "IpuReset failed: not initialized."});
  steps.push_back({"init on a path that is no IPU node", queue_->CreateIpuInit("/etc/passwd"), 2,
                   "Invalid tessarel/ipu device path: /etc/passwd"});
  steps.push_back({"init", queue_->CreateIpuInit(""), 0, nullptr});
  steps.push_back({"init again", queue_->CreateIpuInit(""), 1,
                   "IpuInit failed: already initialized."});
  steps.push_back({"hardware description", queue_->CreateIpuGetHwConfig(&after), 0, nullptr});
  steps.push_back({"reset", queue_->CreateIpuReset(), 0, nullptr});
  steps.push_back({"DMA channel", queue_->CreateDmaAcquire(2), 0, nullptr});
  steps.push_back({"a DMA channel the IPU does not have", queue_->CreateDmaAcquire(1000), 2,
                   "DmaAcquire failed: "});
  steps.push_back({"interrupt", queue_->CreateIrqAcquire(0), 0, nullptr});
  // Nothing raises the interrupt: the wait runs out. The command processor reports that as a
  // failure (2), never as ERROR_TIMEOUT (3), and sends no body.
  steps.push_back({"wait that runs out", queue_->CreateIrqWait(wait, &triggered), 2,
                   "IrqWait failed: "});
  steps.push_back({"acknowledge", queue_->CreateIrqAck(1), 0, nullptr});
  steps.push_back({"release the interrupt", queue_->CreateIrqRelease(0), 0, nullptr});
  steps.push_back({"release it again", queue_->CreateIrqRelease(0), 2, nullptr});
  steps.push_back({"timestamp", queue_->CreateCtrlGetTimestamp(&timestamp), 0, nullptr});
  steps.push_back({"cleanup", queue_->CreateIpuCleanup(), 0, nullptr});
  steps.push_back({"DMA after cleanup", queue_->CreateDmaAcquire(3), 1,
                   "DmaAcquire failed: not initialized."});
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(Run(step.command.get()), step.status);
    if (step.log != nullptr) {
      EXPECT_THAT(ProcessorLog(), HasSubstr(step.log));
    }
  }
  EXPECT_GT(timestamp, 0);
  EXPECT_TRUE(triggered.pending().empty()) << "a failed wait delivers no interrupts";

  // The command processor's revision of the hardware description reads in the client's revision,
  // which keeps the fields it does not declare as unknown fields. Before the IPU is set up the
  // answer is the built-in default, afterwards the description of the simulated device.
  EXPECT_TRUE(after.has_hardware_id());
  EXPECT_GT(after.hardware_id(), 0);
  EXPECT_NE(before.hardware_id(), after.hardware_id());
  EXPECT_GT(after.GetReflection()->GetUnknownFields(after).field_count(), 0);

  // Statuses travel only with a CTRL_FLUSH_STATUSES: until then a command reports 4.
  CommandPtr pending = queue_->CreateCtrlGetTimestamp(nullptr);
  pending->Submit();
  ASSERT_TRUE(queue_->Flush());
  EXPECT_FALSE(pending->Wait(absl::Milliseconds(100)));
  EXPECT_EQ(pending->GetStatus(), 4);
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  EXPECT_EQ(pending->GetStatus(), 4) << "its wait gave up: the late status is not taken";
  CommandPtr answered = queue_->CreateCtrlGetTimestamp(nullptr);
  answered->Submit();
  EXPECT_EQ(answered->GetStatus(), 4);
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  EXPECT_EQ(answered->GetStatus(), 0) << "the status came with a later flush-statuses";

  StopProcessorAndExpectStatusZero();
}

TEST_F(CmdrunnerQueueTest, CommandsTheCommandProcessorsRevisionDoesNotExecuteAreInvalid) {
  ASSERT_EQ(Run(queue_->CreateIpuInit("")), 0) << ProcessorLog();
  ASSERT_EQ(Run(queue_->CreateDmaAcquire(1)), 0);
  ASSERT_EQ(Run(queue_->CreateIrqAcquire(1)), 0);

  // All in one batch, each followed by a command that the command processor does execute, to show
  // that a refused type does not stop the batch.
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t memory[8];
  memset(memory, 0xab, sizeof(memory));
  uint64_t size = sizeof(memory);
  struct Case {
    const char* what;
    CommandPtr command;
  };
  std::vector<Case> cases;
  // Types that the command processor's revision no longer names.
  cases.push_back({"DMA_RELEASE (401)", queue_->CreateDmaRelease(1)});
  cases.push_back({"LBP_RELEASE (601)", queue_->CreateLbpRelease(0)});
  cases.push_back({"STP_RELEASE (701)", queue_->CreateStpRelease(1)});
  // Types both revisions name that the command processor does not execute.
  cases.push_back({"LBP_WRITE_RAM (603)", queue_->CreateLbpWriteRam(0, 0, data, sizeof(data))});
  cases.push_back({"LBP_READ_RAM (604)", queue_->CreateLbpReadRam(0, 0, memory, &size)});
  cases.push_back({"STP_WRITE_IRAM (720)", queue_->CreateStpWriteIram(1, 0, data, sizeof(data))});
  cases.push_back({"STP_READ_SCRAM (721)", queue_->CreateStpReadScram(1, 0, memory, &size)});
  cases.push_back({"STP_READ_SDRAM (722)", queue_->CreateStpReadSdram(1, 0, memory, &size)});
  cases.push_back({"STP_READ_IRAM (723)", queue_->CreateStpReadIram(1, 0, memory, &size)});
  std::vector<std::pair<CommandPtr, int64_t>> timestamps;
  timestamps.reserve(cases.size());  // the timestamp outputs must not move
  for (Case& c : cases) {
    ASSERT_TRUE(c.command->Submit());
    timestamps.emplace_back(nullptr, 0);
    timestamps.back().first = queue_->CreateCtrlGetTimestamp(&timestamps.back().second);
    ASSERT_TRUE(timestamps.back().first->Submit());
  }
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));

  // The init, the DMA channel and the interrupt took ids 1 to 6 with their flush-statuses: the
  // refused commands have ids 7, 9, ..., 23, each followed by a timestamp.
  const std::string log = ProcessorLog();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].command->GetStatus(), 1);
    EXPECT_THAT(log, HasSubstr(absl::StrCat("Received command with invalid Type: id = ", 7 + 2 * i,
                                            "\n")));
  }
  for (auto& timestamp : timestamps) {
    EXPECT_EQ(timestamp.first->GetStatus(), 0);
    EXPECT_GT(timestamp.second, 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(memory, memory + 8), std::vector<uint8_t>(8, 0xab))
      << "refused reads store nothing";
  EXPECT_FALSE(log_.Has(base_logging::ERROR, "StpReadRam status missing stp_read_ram field"));
  EXPECT_FALSE(log_.Has(base_logging::ERROR, "LbpReadRam status missing lbp_read_ram field"));

  // So a DMA channel that the client took stays held (binding needs a held channel): the client
  // cannot give it back.
  EXPECT_EQ(Run(queue_->CreateDmaBindIrq(1, 1)), 0);
  // Only IPU_CLEANUP (or the end of the connection) returns it, with the rest of the IPU.
  ASSERT_EQ(Run(queue_->CreateIpuCleanup()), 0);
  ASSERT_EQ(Run(queue_->CreateIpuInit("")), 0);
  ASSERT_EQ(Run(queue_->CreateIrqAcquire(1)), 0);
  EXPECT_EQ(Run(queue_->CreateDmaBindIrq(1, 1)), 2);
  EXPECT_THAT(ProcessorLog(), HasSubstr("DmaBindIrq failed: "));

  StopProcessorAndExpectStatusZero();
}

TEST_F(CmdrunnerQueueTest, DmaMovesDeviceBufferBytesThroughTheIpu) {
  ASSERT_EQ(Run(queue_->CreateIpuInit("")), 0) << ProcessorLog();
  // A 16 x 4 image of 8-bit pixels, one plane: 64 bytes.
  std::unique_ptr<BufferInterface> source = DeviceBuffer(64);
  std::unique_ptr<BufferInterface> target = DeviceBuffer(64);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  const std::vector<uint8_t> bytes = Pattern(64, 42);
  std::unique_ptr<BufferInterface> host = HostBuffer(64, 0);
  memcpy(host->GetData(), bytes.data(), bytes.size());
  ASSERT_TRUE(Transfer(host.get(), 0, source.get(), 0, 64));

  for (int32_t id : {0, 1}) {
    ASSERT_EQ(Run(queue_->CreateDmaAcquire(id)), 0);
    ASSERT_EQ(Run(queue_->CreateIrqAcquire(id)), 0);
    ASSERT_EQ(Run(queue_->CreateDmaBindIrq(id, id)), 0);
  }
  auto transfer = [&](ulx_hal::DmaChannelTerminal from, ulx_hal::DmaChannelTerminal to,
                      int32_t handle) {
    ulx_hal::DmaChannelConfig config;
    config.source_terminal = from;
    config.destination_terminal = to;
    config.buffer_description = BufferDescription(DmaBufferLayout::Create(16, 4, 1, 8));
    config.buffer_description.row_stride_in_bytes_ = 16;
    config.buffer_description.plane_stride_in_bytes_ = 64;
    // The client never sends the memory space: the command processor finds the memory through the
    // buffer handle in share_fd.
    config.buffer_description.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
    config.buffer_description.share_fd_ = handle;
    config.sheet_size = {16, 4};
    config.stripe_height = 4;
    config.noc_outstanding = 1;
    config.retry_interval = 100;
    return config;
  };
  // Channel 0 moves the source buffer into line buffer 0 of pool 0, channel 1 moves it back out
  // into the target buffer; each raises its interrupt when done.
  CommandPtr in = queue_->CreateDmaSetup(
      0, transfer(ulx_hal::DMA_CHANNEL_TERMINAL_DRAM, ulx_hal::DMA_CHANNEL_TERMINAL_LBP,
                  source->GetId()),
      true, true);
  ulx_hal::WaitInterrupts wait_in;
  wait_in.set_timeout(absl::Seconds(5));
  wait_in.AddWaitInterrupt(0, 1, false);
  ulx_hal::TriggeredInterrupts triggered_in;
  CommandPtr wait_in_command = queue_->CreateIrqWait(wait_in, &triggered_in);
  CommandPtr out = queue_->CreateDmaSetup(
      1, transfer(ulx_hal::DMA_CHANNEL_TERMINAL_LBP, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM,
                  target->GetId()),
      true, true);
  ulx_hal::WaitInterrupts wait_out;
  wait_out.set_timeout(absl::InfiniteDuration());
  wait_out.AddWaitInterrupt(1, 1, true);
  wait_out.AddWaitInterrupt(0, 0, false);  // listed, not needed: not reported
  ulx_hal::TriggeredInterrupts triggered_out;
  CommandPtr wait_out_command = queue_->CreateIrqWait(wait_out, &triggered_out);
  for (CommandPtr* command : {&in, &wait_in_command, &out, &wait_out_command}) {
    ASSERT_TRUE((*command)->Submit());
  }
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  EXPECT_EQ(in->GetStatus(), 0) << ProcessorLog();
  EXPECT_EQ(wait_in_command->GetStatus(), 0);
  EXPECT_EQ(out->GetStatus(), 0);
  EXPECT_EQ(wait_out_command->GetStatus(), 0);
  ASSERT_EQ(triggered_in.pending().size(), 1u);
  EXPECT_EQ(triggered_in.pending()[0].interrupt_id, 0);
  ASSERT_EQ(triggered_out.pending().size(), 1u);
  EXPECT_EQ(triggered_out.pending()[0].interrupt_id, 1);

  std::unique_ptr<BufferInterface> check = HostBuffer(64, 0);
  ASSERT_TRUE(Transfer(target.get(), 0, check.get(), 0, 64));
  EXPECT_EQ(BytesOf(check.get(), 0, 64), bytes);

  // A description the DMA engine cannot take is refused by the command processor, not fatal.
  ulx_hal::DmaChannelConfig bad = transfer(ulx_hal::DMA_CHANNEL_TERMINAL_DRAM,
                                           ulx_hal::DMA_CHANNEL_TERMINAL_LBP, source->GetId());
  bad.noc_outstanding = 0;
  EXPECT_EQ(Run(queue_->CreateDmaSetup(0, bad, true, true)), 1);
  EXPECT_THAT(ProcessorLog(), HasSubstr("DmaSetup invalid configuration: "));

  source.reset();
  target.reset();
  ASSERT_TRUE(SyncQueue(queue_, kTimeout));
  StopProcessorAndExpectStatusZero();
}

}  // namespace
}  // namespace ipu
