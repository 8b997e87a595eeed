/*
 * The tests work at two levels. The first fixture puts the factory on an in-memory issuer that
 * records calls and answers only when told, which pins down the exact commands, their order and
 * their release. The second runs a fake command processor across a simulated link, so bytes,
 * statuses and late answers take the whole path. Both record the log, because several failures
 * show up nowhere else. Misuse that stops the program is checked with death tests on the first
 * fixture.
 */
#include "ipu/command/queue/oskel_buffer.h"

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/queue/testing/fake_command_processor.h"
#include "ipu/command/queue/testing/link_command_issuer.h"
#include "ipu/command/queue/testing/manual_issuer.h"
#include "ipu/link/testing/log_recorder.h"
#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace ipu {
namespace {

using ipu_testing::FakeCommandProcessor;
using ipu_testing::LinkCommandIssuer;
using ipu_testing::ManualIssuer;
using ::testing::ElementsAre;

// The threadsafe style starts the test binary anew for each death test instead of continuing in a
// bare fork, which is unreliable once other threads run. The style has to be set before the first
// death test, hence a global environment, which the test framework owns and deletes.
class DeathTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const death_test_environment =
    ::testing::AddGlobalTestEnvironment(new DeathTestEnvironment);

// The standard-error line of a fatal message `text` logged in oskel_buffer.cc.
std::string Fatal(const std::string& text) {
  // The first and last characters of the result are cut off below, so that the escaped text can
  // stand between the log prefix and the newline. The line number in the prefix is matched by any
  // digits, so edits to the source file do not break the tests.
  const std::string exact = base_testing::ExactRegex(text);
  return "native : oskel_buffer\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Multiplying by 7 alone would repeat every 256 bytes, because 7 * 256 is a multiple of 256;
  // adding i >> 8 shifts each further block by one. With seed 11 the bytes start 11, 18, 25, and
  // byte 256 is 12 rather than 11 again.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Takes a copy, so the result stays valid after the buffer changes. For host buffers only: GetData
// of a device buffer stops the program.
std::vector<uint8_t> BytesOf(BufferInterface* buffer) {
  const auto* data = static_cast<const uint8_t*>(buffer->GetData());
  return std::vector<uint8_t>(data, data + buffer->GetSize());
}

// A buffer of a type that neither side knows.
class OddBuffer : public BufferInterface {
 public:
  int GetId() override { return 0; }
  // Large enough for a one-byte transfer to pass the range checks, so that the type checks are the
  // ones to fail.
  uint64_t GetSize() override { return 16; }
  // The failure messages print HOST as 0 and DEVICE as 1, so 2 matches neither.
  Type GetType() override { return static_cast<Type>(2); }
  void* GetData() override { return nullptr; }
};

// ---------------------------------------------------------------------------------------------
// The factory on an in-memory issuer

class BufferFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<CommandQueueInterface> queue = CreateCommandQueue(&issuer_);
    ASSERT_NE(queue, nullptr);
    factory_ = std::make_unique<OskelBufferFactory>(std::move(queue));
    host_ = factory_->CreateBuffer(BufferInterface::HOST, 16, 16);
    ASSERT_NE(host_, nullptr);
    // Built directly with handle 3 instead of through CreateBuffer, so no allocation is submitted
    // and the first command of a test gets id 1.
    device_ = std::make_unique<OskelDeviceBuffer>(3, 16, factory_.get());
  }

  // Members are destroyed from the bottom up, and the tests rely on it: the device buffer frees
  // itself through the factory, and the factory's queue still uses the issuer.
  ManualIssuer issuer_;
  std::unique_ptr<OskelBufferFactory> factory_;
  std::unique_ptr<BufferInterface> host_;
  std::unique_ptr<BufferInterface> device_;
  oskel_testing::LogRecorder log_;
};

TEST_F(BufferFactoryTest, HostBuffersOwnOrBorrowTheirMemory) {
  std::unique_ptr<BufferInterface> owned = factory_->CreateBuffer(BufferInterface::HOST, 64, 100);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->GetType(), BufferInterface::HOST);
  EXPECT_EQ(owned->GetSize(), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(owned->GetData()) % 64, 0u);
  // Touches every byte, so that a memory checker would notice an allocation that is too short.
  memset(owned->GetData(), 1, 100);
  owned.reset();  // frees the memory (a leak would fail the sanitizer build)

  void* memory = malloc(8);
  std::unique_ptr<BufferInterface> wrapped = factory_->WrapBuffer(BufferInterface::HOST, memory, 8);
  EXPECT_EQ(wrapped->GetData(), memory);
  EXPECT_EQ(wrapped->GetSize(), 8u);
  wrapped.reset();  // leaves the memory to its owner
  // Writing after the wrapper is gone would be a use after free if the wrapper had released the
  // memory.
  memset(memory, 2, 8);
  free(memory);

  // 3 is not a power of two, so it is not raised to the pointer size and posix_memalign refuses it
  // with EINVAL, which is 22.
  EXPECT_EQ(factory_->CreateBuffer(BufferInterface::HOST, 3, 8), nullptr);
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Failed to allocate host buffer. Error: 22"));
  // The one call comes from creating the queue in SetUp.
  EXPECT_THAT(issuer_.calls(), ElementsAre("AllocateQueue 0")) << "host buffers are local";
}

// The four offsets differ on purpose, so that swapping the host and the device offset in either
// direction would be caught.
TEST_F(BufferFactoryTest, TransfersPickTheirCommandByDirection) {
  std::unique_ptr<BufferTransferInterface> write =
      factory_->CreateTransfer(host_.get(), 4, device_.get(), 2, 10);
  ASSERT_NE(write, nullptr);
  std::shared_ptr<CommandState> state = issuer_.submitted(0, 1);
  ASSERT_NE(state, nullptr);
  // Offset 2 is the device side. The host side's 4 does not appear in the command, only in the
  // source pointer checked next.
  EXPECT_EQ(state->command.ShortDebugString(),
            "cmd_id: 1 type: BUFFER_WRITE buf_write { handle: 3 size: 10 offset: 2 }");
  EXPECT_EQ(state->write_source, static_cast<uint8_t*>(host_->GetData()) + 4);
  EXPECT_EQ(state->write_size, 10u);

  std::unique_ptr<BufferTransferInterface> read =
      factory_->CreateTransfer(device_.get(), 6, host_.get(), 1, 9);
  ASSERT_NE(read, nullptr);
  // The id is 3 because the write's CTRL_FLUSH_STATUSES took id 2.
  state = issuer_.submitted(0, 3);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->command.ShortDebugString(),
            "cmd_id: 3 type: BUFFER_READ buf_read { handle: 3 size: 9 offset: 6 }");
  EXPECT_EQ(state->read_destination, static_cast<uint8_t*>(host_->GetData()) + 1);
  EXPECT_EQ(state->read_size, 9u);

  // Each transfer submits its command and a flush-statuses command and flushes; the flush-statuses
  // command is released at once, the transfer keeps its command.
  EXPECT_THAT(issuer_.calls(),
              ElementsAre("AllocateQueue 0", "Submit 0 303", "Submit 0 101", "Flush 0",
                          "Release 101", "Submit 0 302", "Submit 0 101", "Flush 0", "Release 101"));

  // The transfer waits on its command and succeeds with it.
  issuer_.AnswerAll(0, {issuer_.submitted(0, 1)});
  // The answer is already in, so a wait of zero length is enough.
  EXPECT_TRUE(write->Wait(absl::ZeroDuration()));
  EXPECT_TRUE(write->Succeeded());
  // The read was never answered: the wait gives up at once, and a pending command does not count
  // as succeeded.
  EXPECT_FALSE(read->Wait(absl::ZeroDuration()));
  EXPECT_FALSE(read->Succeeded());
}

// Offset 16 in a 16-byte buffer leaves 16 - 16 = 0 bytes, and a size of 0 still fits. The command
// is sent all the same, with its zero size left out of the printed form.
TEST_F(BufferFactoryTest, ZeroBytesAtTheEndPassTheBounds) {
  std::unique_ptr<BufferTransferInterface> transfer =
      factory_->CreateTransfer(host_.get(), 16, device_.get(), 16, 0);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(issuer_.submitted(0, 1)->command.ShortDebugString(),
            "cmd_id: 1 type: BUFFER_WRITE buf_write { handle: 3 offset: 16 }");
}

// The flush is refused after both commands were submitted, so both must be released: 101 right
// after the flush, then 303 when the factory drops the transfer's command on its way out.
TEST_F(BufferFactoryTest, RefusedFlushGivesNoTransfer) {
  issuer_.flush_result = false;
  EXPECT_EQ(factory_->CreateTransfer(host_.get(), 0, device_.get(), 0, 16), nullptr);
  EXPECT_THAT(issuer_.calls(), ElementsAre("AllocateQueue 0", "Submit 0 303", "Submit 0 101",
                                           "Flush 0", "Release 101", "Release 303"));
}

TEST_F(BufferFactoryTest, DestroyingADeviceBufferFreesItWithoutWaiting) {
  // The destructor submits the free and flushes once. No 101 follows, unlike after a transfer, and
  // the command is released although nothing answered it.
  device_.reset();
  EXPECT_EQ(issuer_.submitted(0, 1)->command.ShortDebugString(),
            "cmd_id: 1 type: BUFFER_FREE buf_free { handle: 3 }");
  EXPECT_THAT(issuer_.calls(),
              ElementsAre("AllocateQueue 0", "Submit 0 301", "Flush 0", "Release 301"));

  // A free whose batch cannot be sent is logged.
  issuer_.flush_result = false;
  // A temporary that is destroyed at once, so its free meets the refused flush. Handle 8 sets its
  // log line apart from the buffer with handle 3.
  std::make_unique<OskelDeviceBuffer>(8, 16, factory_.get()).reset();
  EXPECT_TRUE(log_.Has(base_logging::ERROR,
                       "Failed to free remote buffer 8: the queue could not be flushed."));

  // Destroying the factory releases its queue.
  factory_.reset();
  // The device buffers are gone by now, as they must be before their factory is destroyed.
  EXPECT_EQ(issuer_.calls().back(), "ReleaseQueue 0");
}

using BufferFactoryDeathTest = BufferFactoryTest;

TEST_F(BufferFactoryDeathTest, TransferBeyondABufferIsFatalAndNeverWraps) {
  // The largest size makes the true sums exceed 64 bits. 8 + kMax is 2^64 + 7, which would wrap to
  // 7 and pass a plain comparison with 16.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_DEATH(factory_->CreateTransfer(host_.get(), 8, device_.get(), 0, 9),
               Fatal("Check failed: src_offset + size <= src_buf->GetSize() (17 vs. 16) "));
  EXPECT_DEATH(factory_->CreateTransfer(host_.get(), 0, device_.get(), 15, 2),
               Fatal("Check failed: dst_offset + size <= dst_buf->GetSize() (17 vs. 16) "));
  // An offset past the end is refused even for zero bytes: 17 <= 16 fails before the length is
  // looked at.
  EXPECT_DEATH(factory_->CreateTransfer(host_.get(), 17, device_.get(), 0, 0),
               Fatal("Check failed: src_offset + size <= src_buf->GetSize() (17 vs. 16) "));
  // Sums that a 64-bit addition would wrap to a small number.
  EXPECT_DEATH(
      factory_->CreateTransfer(host_.get(), 8, device_.get(), 0, kMax),
      Fatal(
          "Check failed: src_offset + size <= src_buf->GetSize() (18446744073709551623 vs. 16) "));
  // Here the true sum is exactly 2^64, which would wrap to 0. It also covers the destination check
  // in the direction from device to host, where the source range of one byte is fine.
  EXPECT_DEATH(
      factory_->CreateTransfer(device_.get(), 0, host_.get(), kMax, 1),
      Fatal(
          "Check failed: dst_offset + size <= dst_buf->GetSize() (18446744073709551616 vs. 16) "));
}

// Each transfer moves one byte at offset 0 of 16-byte buffers, so the range checks pass and the
// type checks decide. The fatal statements run in child processes, which leaves the fixture usable
// for the next one.
TEST_F(BufferFactoryDeathTest, MisuseOfBufferTypesIsFatal) {
  std::unique_ptr<BufferInterface> other_host =
      factory_->CreateBuffer(BufferInterface::HOST, 8, 16);
  // Destroyed when the test body ends, while the fixture's factory is still there to take its
  // free.
  OskelDeviceBuffer other_device(4, 16, factory_.get());
  OddBuffer odd;
  EXPECT_DEATH(factory_->CreateTransfer(host_.get(), 0, other_host.get(), 0, 1),
               Fatal("Check failed: dst_buf->GetType() == BufferInterface::DEVICE "
                     "Un{known,supported} buffer type: 0"));
  EXPECT_DEATH(factory_->CreateTransfer(device_.get(), 0, &other_device, 0, 1),
               Fatal("Check failed: dst_buf->GetType() == BufferInterface::HOST "
                     "Un{known,supported} buffer type: 1"));
  // A source that is not HOST is taken for the device-to-host direction, so the message names
  // DEVICE as the expected source type, and the destination is not examined.
  EXPECT_DEATH(factory_->CreateTransfer(&odd, 0, host_.get(), 0, 1),
               Fatal("Check failed: src_buf->GetType() == BufferInterface::DEVICE "
                     "Un{known,supported} buffer type: 2"));
  EXPECT_DEATH(factory_->CreateBuffer(static_cast<BufferInterface::Type>(2), 8, 8),
               Fatal("Check failed: type == BufferInterface::DEVICE "
                     "Un{known,supported} buffer type: 2"));
  int memory = 0;
  // This check adds no text of its own, so the message ends with the space after the condition.
  EXPECT_DEATH(factory_->WrapBuffer(BufferInterface::DEVICE, &memory, 4),
               Fatal("Check failed: type == BufferInterface::HOST "));
  EXPECT_DEATH(host_->GetId(), Fatal("Unimplemented code "));
  EXPECT_DEATH(device_->GetData(), Fatal("Unimplemented code "));
}

// ---------------------------------------------------------------------------------------------
// Remote buffers on a command processor across the simulated link

constexpr int32_t kService = 13;

// Start-up goes from the link to the processor, the issuer, the queue and the factory, each on top
// of the one before. TearDown takes them apart in reverse, and device buffers made by a test must
// be gone before it runs, which holds for locals of the test body.
class RemoteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("cmdq-XXXXXX");
    // mkdtemp writes the final name over the X characters, so it needs this writable string and
    // not a literal.
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
    processor_ = FakeCommandProcessor::Start(
        kService, ipu_proto_test::FromHex(ipu_proto_test::kCmdrunnerHardwareConfig));
    ASSERT_NE(processor_, nullptr);
    issuer_ = LinkCommandIssuer::Connect(kService);
    ASSERT_NE(issuer_, nullptr);
    std::unique_ptr<CommandQueueInterface> queue = CreateCommandQueue(issuer_.get());
    ASSERT_NE(queue, nullptr);
    // Taken before the move below, which leaves the local pointer empty. Valid until the factory
    // is destroyed.
    queue_ = queue.get();
    factory_ = std::make_unique<OskelBufferFactory>(std::move(queue));
  }

  void TearDown() override {
    // The factory owns the queue, and the queue was created on the issuer, so the issuer has to go
    // second.
    factory_.reset();
    issuer_.reset();
    processor_.reset();
    // Checked once all users of the link are gone, so a part still held at this point is a leak.
    EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
    platform::oskelcomm::UninstallSimulatedLink();
    std::filesystem::remove_all(run_dir_);
  }

  // Waits until the processor holds `count` buffers.
  bool WaitForBufferCount(size_t count) {
    // Polls for about 10 seconds (2000 times 5 ms), since a free offers nothing to wait on.
    for (int i = 0; i < 2000; ++i) {
      if (processor_->buffer_count() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string run_dir_;
  std::unique_ptr<FakeCommandProcessor> processor_;
  std::unique_ptr<LinkCommandIssuer> issuer_;
  CommandQueueInterface* queue_ = nullptr;  // owned by the factory
  std::unique_ptr<OskelBufferFactory> factory_;
  oskel_testing::LogRecorder log_;
};

TEST_F(RemoteBufferTest, DeviceBufferIsCreatedWrittenAndReadBack) {
  std::unique_ptr<BufferInterface> device =
      factory_->CreateBuffer(BufferInterface::DEVICE, 64, 256);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetType(), BufferInterface::DEVICE);
  EXPECT_EQ(device->GetId(), 3);
  EXPECT_EQ(device->GetSize(), 256u);
  // The command processor's answer: { cmd_id: 1 error: ERROR_NONE buf_alloc { handle: 3 } }
  // { cmd_id: 2 error: ERROR_NONE } for queue 0.
  ASSERT_EQ(processor_->sent_status_batches().size(), 1u);
  EXPECT_EQ(ipu_proto_test::ToHex(processor_->sent_status_batches()[0]),
            "12 09 08 01 10 01 e2 12 02 08 03 12 04 08 02 10 01");

  std::unique_ptr<BufferInterface> source = factory_->CreateBuffer(BufferInterface::HOST, 64, 256);
  const std::vector<uint8_t> bytes = Pattern(256, 11);
  memcpy(source->GetData(), bytes.data(), bytes.size());
  std::unique_ptr<BufferTransferInterface> write =
      factory_->CreateTransfer(source.get(), 0, device.get(), 0, 256);
  ASSERT_NE(write, nullptr);
  // The long timeout only keeps a broken run from hanging; a normal answer ends the wait early.
  ASSERT_TRUE(write->Wait(absl::Seconds(20)));
  EXPECT_TRUE(write->Succeeded());
  std::vector<uint8_t> remote;
  // Looks at the processor's copy before reading back, so that a fault in the write is not blamed
  // on the read.
  ASSERT_TRUE(processor_->BufferBytes(3, &remote));
  EXPECT_EQ(remote, bytes);

  std::unique_ptr<BufferInterface> target = factory_->CreateBuffer(BufferInterface::HOST, 8, 256);
  // Clears the target, so that matching bytes can only have come from the read.
  memset(target->GetData(), 0, 256);
  std::unique_ptr<BufferTransferInterface> read =
      factory_->CreateTransfer(device.get(), 0, target.get(), 0, 256);
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->Wait(absl::Seconds(20)));
  EXPECT_TRUE(read->Succeeded());
  EXPECT_EQ(BytesOf(target.get()), bytes);

  // Batches: the allocation with its flush; the write with its payload; the read.
  const std::vector<FakeCommandProcessor::Batch> batches = processor_->batches();
  // Allocation, write and read each take two ids, one for the command and one for its
  // CTRL_FLUSH_STATUSES: 1 and 2, 3 and 4, 5 and 6.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_THAT(batches[1].commands, ElementsAre(std::make_pair(3u, 303u), std::make_pair(4u, 101u)));
  EXPECT_EQ(batches[1].payload_size, 256u);
  EXPECT_THAT(batches[2].commands, ElementsAre(std::make_pair(5u, 302u), std::make_pair(6u, 101u)));
  EXPECT_EQ(batches[2].payload_size, 0u);

  // Destroying the buffer frees it remotely; nobody waits for that.
  device.reset();
  // The destructor returns before the processor has acted, so the count has to be polled.
  EXPECT_TRUE(WaitForBufferCount(0));
}

TEST_F(RemoteBufferTest, CommandProcessorAnswersPartialTransfersAsInvalid) {
  // The command processor always moves a whole buffer: it does not use the offset and refuses a
  // size other than the buffer's.
  std::unique_ptr<BufferInterface> device = factory_->CreateBuffer(BufferInterface::DEVICE, 8, 256);
  ASSERT_NE(device, nullptr);
  std::unique_ptr<BufferInterface> host = factory_->CreateBuffer(BufferInterface::HOST, 8, 256);
  // A value other than the zeros of the new device buffer, so that a refused write or read that
  // moved bytes anyway would show on either side.
  memset(host->GetData(), 0x5a, 256);
  struct Case {
    bool to_device;
    uint64_t offset, size;
    const char* log;
  };
  // All three ranges are within bounds locally (64 + 128 = 192, 0 + 128 = 128 and 256 + 0 = 256,
  // against 256), so the factory submits them and the refusal comes from the processor.
  const std::vector<Case> cases = {
      {true, 64, 128, "BufferWrite size mismatch: size: 128 vs buf_size: 256"},
      {false, 0, 128, "BufferRead size mismatch: size: 128 vs buf_size: 256"},
      {true, 256, 0, "BufferWrite size mismatch: size: 0 vs buf_size: 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::unique_ptr<BufferTransferInterface> transfer =
        c.to_device
            ? factory_->CreateTransfer(host.get(), c.offset, device.get(), c.offset, c.size)
            : factory_->CreateTransfer(device.get(), c.offset, host.get(), c.offset, c.size);
    ASSERT_NE(transfer, nullptr);
    // Wait returns true for a refused transfer as well: it says that a status arrived, not that
    // the status was good.
    ASSERT_TRUE(transfer->Wait(absl::Seconds(20)));
    EXPECT_FALSE(transfer->Succeeded());
    EXPECT_TRUE(log_.Has(base_logging::ERROR, c.log));
  }
  std::vector<uint8_t> remote;
  ASSERT_TRUE(processor_->BufferBytes(device->GetId(), &remote));
  EXPECT_EQ(remote, std::vector<uint8_t>(256, 0)) << "a refused write stored nothing";
  EXPECT_EQ(BytesOf(host.get()), std::vector<uint8_t>(256, 0x5a))
      << "a refused read stored nothing";
}

TEST_F(RemoteBufferTest, RefusedAllocationGivesNoBuffer) {
  // The processor answers the allocation with an error, so the factory returns null without making
  // a buffer object, and no free follows.
  processor_->FailAllocations(true);
  EXPECT_EQ(factory_->CreateBuffer(BufferInterface::DEVICE, 8, 64), nullptr);
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Failed to allocate remote buffer."));
}

TEST_F(RemoteBufferTest, ReadAnsweredAfterTheWaitGaveUpLeavesTheHostMemoryAlone) {
  std::unique_ptr<BufferInterface> device = factory_->CreateBuffer(BufferInterface::DEVICE, 8, 128);
  ASSERT_NE(device, nullptr);
  std::unique_ptr<BufferInterface> source = factory_->CreateBuffer(BufferInterface::HOST, 8, 128);
  // Device bytes of 0x33 against a target filled with 0xee make it plain which of the two the
  // target holds at the end.
  memset(source->GetData(), 0x33, 128);
  std::unique_ptr<BufferTransferInterface> write =
      factory_->CreateTransfer(source.get(), 0, device.get(), 0, 128);
  ASSERT_TRUE(write->Wait(absl::Seconds(20)));
  ASSERT_TRUE(write->Succeeded());

  // From here on answers are held back, so the short wait below is sure to give up.
  processor_->Hold();
  std::unique_ptr<BufferInterface> target = factory_->CreateBuffer(BufferInterface::HOST, 8, 128);
  memset(target->GetData(), 0xee, 128);
  std::unique_ptr<BufferTransferInterface> read =
      factory_->CreateTransfer(device.get(), 0, target.get(), 0, 128);
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->Wait(absl::Milliseconds(20)));
  // Read before Resume, while no answer can arrive. The two deliveries awaited below are then
  // those of the read and of its CTRL_FLUSH_STATUSES.
  const int delivered = issuer_->delivered_count();
  processor_->Resume();
  // Without this wait the next check could pass simply because the late answer had not come in
  // yet.
  ASSERT_TRUE(issuer_->WaitForDelivered(delivered + 2, absl::Seconds(20)));
  EXPECT_EQ(BytesOf(target.get()), std::vector<uint8_t>(128, 0xee));
  EXPECT_FALSE(read->Succeeded()) << "the outcome arrived, but the bytes were not stored";

  // The queue goes on: a new read stores its bytes.
  std::unique_ptr<BufferTransferInterface> again =
      factory_->CreateTransfer(device.get(), 0, target.get(), 0, 128);
  ASSERT_TRUE(again->Wait(absl::Seconds(20)));
  EXPECT_TRUE(again->Succeeded());
  EXPECT_EQ(BytesOf(target.get()), std::vector<uint8_t>(128, 0x33));
}

// A free reports errors through its status callback alone, so the log is the place to look. By the
// time the answer arrives the buffer object and its command are both destroyed.
TEST_F(RemoteBufferTest, FailingFreeIsLogged) {
  // A handle the command processor does not know; its answer comes with the queue's next flush.
  std::make_unique<OskelDeviceBuffer>(99, 16, factory_.get()).reset();
  // The free was sent without a request for statuses; syncing the queue brings its answer in and
  // waits for it.
  ASSERT_TRUE(SyncQueue(queue_, absl::Seconds(20)));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "BufferFree failed: unknown buffer handle: 99"));
  EXPECT_TRUE(log_.Has(base_logging::ERROR, "Failed to free remote buffer 99: error 2"));
  // Once answered, the abandoned free leaves nothing behind in the issuer.
  EXPECT_EQ(issuer_->held_count(), 0u);
}

TEST_F(RemoteBufferTest, CommandsTheCommandProcessorDoesNotExecuteAreInvalid) {
  // DMA_RELEASE (401) and the stencil-processor memory reads are not executed by the command
  // processor's revision; without an initialised IPU, IPU commands are refused too.
  uint8_t memory[8];
  uint64_t size = 8;
  std::vector<CommandPtr> commands;
  commands.push_back(queue_->CreateDmaRelease(1));
  commands.push_back(queue_->CreateStpReadScram(1, 0, memory, &size));
  commands.push_back(queue_->CreateLbpReadRam(0, 0, memory, &size));
  commands.push_back(queue_->CreateIpuReset());
  // One command at a time, each with its own CTRL_FLUSH_STATUSES, so the four commands get the ids
  // 1, 3, 5 and 7. The log lines checked below name the first three.
  for (CommandPtr& command : commands) {
    EXPECT_FALSE(SubmitAndWait(command.get(), absl::Seconds(20)));
    EXPECT_EQ(command->GetStatus(), 1);
  }
  EXPECT_EQ(log_.Count(base_logging::ERROR, "Received command with invalid Type: id = 1"), 1);
  EXPECT_EQ(log_.Count(base_logging::ERROR, "Received command with invalid Type: id = 3"), 1);
  EXPECT_EQ(log_.Count(base_logging::ERROR, "Received command with invalid Type: id = 5"), 1);
  // A refused read comes back without a body, and that must not be reported as a second error.
  EXPECT_FALSE(log_.Has(base_logging::ERROR, "StpReadRam status missing stp_read_ram field"));
}

TEST_F(RemoteBufferTest, StatusBodiesOfTheCommandProcessorsRevisionAreRead) {
  proto::HardwareConfig hardware_config;
  CommandPtr get = queue_->CreateIpuGetHwConfig(&hardware_config);
  ASSERT_TRUE(SubmitAndWait(get.get(), absl::Seconds(20)));
  // The value comes from the hardware configuration that SetUp hands to the processor.
  EXPECT_EQ(hardware_config.hardware_id(), 7);
  // Fields only the command processor's revision declares are kept as unknown fields.
  EXPECT_FALSE(hardware_config.GetReflection()->GetUnknownFields(hardware_config).empty());

  // Starts at zero, so a positive value shows that the status was stored here.
  int64_t timestamp = 0;
  CommandPtr time = queue_->CreateCtrlGetTimestamp(&timestamp);
  ASSERT_TRUE(SubmitAndWait(time.get(), absl::Seconds(20)));
  EXPECT_GT(timestamp, 0);
}

// Submits commands directly on the queue, without the factory's flush after each one, to see how
// the issuer itself divides them into batches.
TEST_F(RemoteBufferTest, IssuerSendsOnePayloadPerBatch) {
  std::unique_ptr<BufferInterface> a = factory_->CreateBuffer(BufferInterface::DEVICE, 8, 32);
  std::unique_ptr<BufferInterface> b = factory_->CreateBuffer(BufferInterface::DEVICE, 8, 48);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::vector<uint8_t> a_bytes = Pattern(32, 1), b_bytes = Pattern(48, 2);
  std::vector<uint8_t> read_back(32);
  CommandPtr write_a = queue_->CreateBufferWrite(a->GetId(), 0, a_bytes.data(), 32);
  CommandPtr write_b = queue_->CreateBufferWrite(b->GetId(), 0, b_bytes.data(), 48);
  CommandPtr read_a = queue_->CreateBufferRead(a->GetId(), 0, read_back.data(), 32);
  CommandPtr reset = queue_->CreateIpuReset();
  // The loop goes over addresses because the command pointers own their commands and cannot be
  // copied into a list. The order of submission fixes the ids 5, 6, 7 and 9 checked at the end.
  for (CommandPtr* command : {&write_a, &write_b, &read_a, &reset}) (*command)->Submit();
  // Nothing was flushed explicitly until here; afterwards the statuses and the bytes read back can
  // be examined.
  ASSERT_TRUE(SyncQueue(queue_, absl::Seconds(20)));
  EXPECT_EQ(write_a->GetStatus(), 0);
  EXPECT_EQ(write_b->GetStatus(), 0);
  EXPECT_EQ(read_a->GetStatus(), 0);
  EXPECT_EQ(read_back, a_bytes);
  std::vector<uint8_t> remote;
  ASSERT_TRUE(processor_->BufferBytes(b->GetId(), &remote));
  EXPECT_EQ(remote, b_bytes);

  // After the two allocations (ids 1 to 4): write A alone; write B, read A and the issuer's own
  // flush-statuses; then the reset and the caller's flush-statuses.
  const std::vector<FakeCommandProcessor::Batch> batches = processor_->batches();
  // One batch for each allocation and two for the rest. The payloads of 32 and 48 bytes cannot
  // share a batch, so write B opens a new one, while the commands after it carry no payload and
  // can join.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_THAT(batches[2].commands, ElementsAre(std::make_pair(5u, 303u)));
  EXPECT_EQ(batches[2].payload_size, 32u);
  EXPECT_THAT(batches[3].commands, ElementsAre(std::make_pair(6u, 303u), std::make_pair(7u, 302u),
                                               std::make_pair(8u, 101u), std::make_pair(9u, 203u),
                                               std::make_pair(10u, 101u)));
  EXPECT_EQ(batches[3].payload_size, 48u);
}

}  // namespace
}  // namespace ipu
