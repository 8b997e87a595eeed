/*
 * Tests the PCIe transport through the real OskelCommPcieIoctlImpl, with simulated device files in
 * place of the driver. A request travels from the transport to ScriptedLink's file, which stores a
 * copy of its record and then asks the test's answer function for the result. FakeClock makes the
 * retry timing exact, and LogRecorder catches the log lines. Tests set the answer, call the
 * transport, and then compare the recorded requests, their order and fields, the return value and
 * the log.
 */
#include "ipu/link/oskel_comm_pcie.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/link/testing/log_recorder.h"
#include "platform/device_files.h"

namespace oskel {
namespace {

using base_logging::ERROR;
using base_logging::WARNING;

// The driver's records as the driver reads them.
struct MessageRecord {
  uint64_t id;
  uint64_t reserved0;
  uint32_t size;
  uint32_t dma_size;
  uint64_t reserved1;
  // Lies at byte 32 (8 + 8 + 4 + 4 + 8), where the production descriptor has its wait limit.
  int32_t wait_ms;
  uint32_t reserved2;
};
struct BufferRecord {
  // Declared apart from OskelCommBufferDesc, so a field moved there shows up here as a wrong
  // value. Two 8-byte and eight 4-byte fields make the 48 bytes that the simulated file copies.
  uint64_t id;
  uint64_t address;
  // The tests expect -1 here when address names the memory, and address 0 when this descriptor
  // names it.
  int32_t fd;
  int32_t kind;
  uint32_t size;
  int32_t timeout_ms;
  uint32_t offset;
  uint32_t width;
  uint32_t stride;
  uint32_t padding;
};

// Written out again rather than taken from the header, so a number changed there no longer matches
// what the tests look for.
constexpr unsigned long kRegister = 0x4004ea00;
constexpr unsigned long kSendMessage = 0xc008ea01;
constexpr unsigned long kReadData = 0x4008ea02;
constexpr unsigned long kWriteData = 0x4008ea03;
constexpr unsigned long kSendDmaShort = 0x4008ea04;
constexpr unsigned long kReceiveDmaShort = 0x4008ea05;
constexpr unsigned long kWaitMessage = 0xc008ea07;
constexpr unsigned long kShutdown = 0x0000ea08;
constexpr unsigned long kSendDmaLong = 0x4030ea0c;
constexpr unsigned long kReceiveDmaLong = 0x4030ea0d;

// A link node whose answers a test scripts; it records every request with a copy of its record.
class ScriptedLink : public platform::SimulatedDevice {
 public:
  // Only the member that fits the request is filled; the others stay zero, and a shutdown fills
  // none of them.
  struct Call {
    unsigned long request;
    intptr_t value;  // the argument of a register request
    MessageRecord message;
    BufferRecord buffer;
  };

  // Plays the driver: returns a result or a negative errno, and may write into the caller's record
  // through the pointer. It runs without mutex_ held, so it should be replaced only while no
  // request is under way.
  std::function<int(unsigned long, void*)> answer = [](unsigned long, void*) { return 0; };

  std::vector<Call> Calls() {
    // Hands out a copy, so a test can go through the list while further requests are being added.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Call> CallsOf(unsigned long request) {
    std::vector<Call> result;
    // Calls() does the locking. Taking mutex_ here as well would lock it twice on one thread,
    // which std::mutex does not allow.
    for (const Call& call : Calls()) {
      if (call.request == request) result.push_back(call);
    }
    return result;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves opens_ alone, so tests that count opens must compare two readings.
    calls_.clear();
  }
  int opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
  }

  // Opening always succeeds here, so a test makes the transport's Open fail through the answer to
  // kRegister. The file keeps a plain pointer to the link, which therefore has to outlive it.
  std::unique_ptr<platform::DeviceFile> Open(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opens_;
    return std::make_unique<File>(this);
  }

 private:
  class File : public platform::DeviceFile {
   public:
    explicit File(ScriptedLink* link) : link_(link) {}
    int Ioctl(unsigned long request, void* arg) override {
      Call call = {};
      call.request = request;
      if (request == kRegister) {
        // The argument is the service id itself, not an address, so it must not be read as a
        // record.
        call.value = reinterpret_cast<intptr_t>(arg);
      } else if (request == kSendMessage || request == kWaitMessage) {
        memcpy(&call.message, arg, sizeof(MessageRecord));
      } else if (request != kShutdown) {
        memcpy(&call.buffer, arg, sizeof(BufferRecord));
      }
      {
        // The lock covers only the append and ends before answer runs. The copy was taken earlier
        // still, so it shows what the transport sent and not what the answer writes back.
        std::lock_guard<std::mutex> lock(link_->mutex_);
        link_->calls_.push_back(call);
      }
      const int result = link_->answer(request, arg);
      // Follows the system call convention: a scripted -EIO becomes errno EIO and -1, which
      // OskelCommPcieIoctlImpl::Request turns back into -EIO.
      if (result < 0) {
        errno = -result;
        return -1;
      }
      return result;
    }

   private:
    ScriptedLink* link_;
  };

  // Guards calls_ and opens_, but not answer.
  std::mutex mutex_;
  std::vector<Call> calls_;
  int opens_ = 0;
};

// A clock that moves only when the transport sleeps; it starts just before a whole second so that
// the nanosecond difference goes negative.
class FakeClock : public OskelCommClock {
 public:
  struct timespec MonotonicNow() override { return now_; }
  void SleepOneMillisecond() override {
    // The first sleep takes 999000000 ns to 1000000000, which is carried over to 101 s and 0 ns.
    // Elapsed time is then 1 s minus 999000000 ns, or 1 ms, and code that ignores the seconds
    // would get it wrong.
    now_.tv_nsec += 1000000;
    if (now_.tv_nsec >= 1000000000) {
      now_.tv_nsec -= 1000000000;
      ++now_.tv_sec;
    }
  }

 private:
  struct timespec now_ = {100, 999000000};
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets level 1 verbose lines through, which the HasVerbose checks depend on; TearDown sets the
    // level back to 0 for other tests.
    base_logging::FLAGS_v = 1;
    platform::RegisterDevice(kOskelCommServerPath, link_);
    // Each path has its own link, so a transport that opens the wrong one leaves the expected link
    // without requests.
    platform::RegisterDevice(kOskelCommClientPath, client_link_);
  }
  void TearDown() override {
    platform::UnregisterDevice(kOskelCommServerPath);
    platform::UnregisterDevice(kOskelCommClientPath);
    base_logging::FLAGS_v = 0;
  }

  std::unique_ptr<OskelCommPcie> MakeTransport(Comm::Type type = Comm::SERVER) {
    // The transport is given the address of clock_, so it must not outlive the fixture.
    return std::make_unique<OskelCommPcie>(std::make_unique<OskelCommPcieIoctlImpl>(), type, &clock_);
  }

  // An open server transport; the scripted driver gives message id 77 to every message sent.
  std::unique_ptr<OskelCommPcie> OpenTransport() {
    link_->answer = [](unsigned long request, void* arg) {
      if (request == kSendMessage) static_cast<MessageRecord*>(arg)->id = 77;
      return 0;
    };
    auto transport = MakeTransport();
    EXPECT_EQ(transport->Open(5, 0), 0);
    // Drops the registration, so that index 0 is the first request the test itself causes.
    link_->ClearCalls();
    return transport;
  }

  std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>();
  std::shared_ptr<ScriptedLink> client_link_ = std::make_shared<ScriptedLink>();
  FakeClock clock_;
  oskel_testing::LogRecorder log_;
};

TEST_F(TransportTest, OpenRetriesEveryMillisecondUntilTheTimeOut) {
  struct Case {
    Comm::Type type;
    int64_t timeout_ms;
    int attempts;
    const char* path;
  };
  // The expected attempts are the limit plus 2. With 3 ms, tries at 0, 1, 2 and 3 ms are still
  // within the limit, and the one at 4 ms is the fifth and last. A limit of 0 still gives two.
  const Case cases[] = {
      {Comm::SERVER, 5000, 5002, "/dev/oskelcomm-server"},
      {Comm::SERVER, 0, 2, "/dev/oskelcomm-server"},
      {Comm::CLIENT, 3, 5, "/dev/oskelcomm-client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    ScriptedLink* link = c.type == Comm::SERVER ? link_.get() : client_link_.get();
    link->answer = [](unsigned long, void*) { return -ENODEV; };
    link->ClearCalls();
    // The server link serves two of the cases and its count of opens keeps growing, so only the
    // difference belongs to this case.
    const int opens_before = link->opens();
    log_.Clear();
    auto transport = MakeTransport(c.type);
    // The caller gets the time-out, not the -ENODEV that the driver gave on each attempt.
    EXPECT_EQ(transport->Open(5, c.timeout_ms), -ETIME);
    EXPECT_FALSE(transport->IsOpen());
    EXPECT_EQ(static_cast<int>(link->CallsOf(kRegister).size()), c.attempts);
    EXPECT_EQ(link->opens() - opens_before, c.attempts);
    EXPECT_TRUE(link->CallsOf(kShutdown).empty());  // a failed registration only closes the file
    // Count compares the whole text, so path and number must both be right: the client case ends
    // in "retried 5". One line is expected for the whole loop.
    EXPECT_EQ(log_.Count(ERROR, std::string("Open: Failed to open device ") + c.path + ", retried " +
                                    std::to_string(c.attempts)),
              1);
  }
}

TEST_F(TransportTest, OpenRegistersOnceAndRefusesWhatItCannotRetry) {
  auto transport = MakeTransport();
  ASSERT_EQ(transport->Open(5, 0), 0);
  EXPECT_TRUE(transport->IsOpen());
  ASSERT_EQ(link_->CallsOf(kRegister).size(), 1u);
  EXPECT_EQ(link_->CallsOf(kRegister)[0].value, 5);

  // A second open leaves the first registration alone.
  EXPECT_EQ(transport->Open(6, 0), -EBUSY);
  EXPECT_TRUE(log_.Has(ERROR, "Already open"));
  EXPECT_EQ(link_->CallsOf(kRegister).size(), 1u);
  EXPECT_TRUE(link_->CallsOf(kShutdown).empty());

  transport->Close();
  EXPECT_FALSE(transport->IsOpen());
  EXPECT_EQ(link_->CallsOf(kShutdown).size(), 1u);
  // The second Close finds no open descriptor and must not send another shutdown.
  transport->Close();
  EXPECT_EQ(link_->CallsOf(kShutdown).size(), 1u);

  // A registration the driver refuses for another reason is not retried.
  link_->answer = [](unsigned long request, void*) { return request == kRegister ? -EBUSY : 0; };
  link_->ClearCalls();
  // Here -EBUSY comes from the driver. The limit of 5000 ms leaves ample time for retries, so a
  // single register request shows that this error ends the loop at once.
  EXPECT_EQ(transport->Open(5, 5000), -EBUSY);
  EXPECT_EQ(link_->CallsOf(kRegister).size(), 1u);
  EXPECT_TRUE(log_.Has(ERROR,
                       "Open: Failed to register service_id 5, error: -16. Please check if the same "
                       "service_id has not been registered before."));
  EXPECT_FALSE(transport->IsOpen());

  // The transport opens again after a close.
  link_->answer = [](unsigned long, void*) { return 0; };
  EXPECT_EQ(transport->Open(5, 0), 0);
}

TEST_F(TransportTest, DmaRequestFormFollowsOffsetWidthAndStride) {
  struct Case {
    const char* name;
    int32_t kind;
    uint64_t offset, width, stride, size;
    unsigned long send_request, receive_request;
  };
  // The short form needs offset 0, width equal to size and stride equal to width. Width 16 with
  // size 64 breaks the second condition, and stride 128 with width 64 the third. The last case has
  // a layout that would need the long form, yet stays short because user memory is sent as one
  // run.
  const Case cases[] = {
      {"whole dma-buf", 2, 0, 64, 64, 64, kSendDmaShort, kReceiveDmaShort},
      {"dma-buf at an offset", 2, 4, 64, 64, 64, kSendDmaLong, kReceiveDmaLong},
      {"narrow lines", 2, 0, 16, 16, 64, kSendDmaLong, kReceiveDmaLong},
      {"lines apart", 2, 0, 64, 128, 64, kSendDmaLong, kReceiveDmaLong},
      {"user memory ignores the layout", 1, 4, 16, 32, 64, kSendDmaShort, kReceiveDmaShort},
  };
  auto transport = OpenTransport();
  char body[40] = "header and body";
  char user_memory[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->ClearCalls();
    OskelMessage message;
    message.message_buf = body;
    message.message_buf_size = sizeof(body);
    message.dma_buf_type = c.kind;
    if (c.kind == 2) {
      message.dma_buf_fd = 9;
    } else {
      message.dma_buf = user_memory;
    }
    message.dma_offset = c.offset;
    message.dma_width = c.width;
    message.dma_stride = c.stride;
    message.dma_size = c.size;
    ASSERT_EQ(transport->Send(message, 250), 0);

    const auto calls = link_->Calls();
    // The order matters: the answer to the message request supplies id 77, which the data and DMA
    // requests then have to carry.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request, kSendMessage);
    // The whole array of 40 bytes counts, not the length of the text in it.
    EXPECT_EQ(calls[0].message.size, sizeof(body));
    EXPECT_EQ(calls[0].message.dma_size, c.size);
    EXPECT_EQ(calls[0].message.wait_ms, 0);
    EXPECT_EQ(calls[1].request, kWriteData);
    const BufferRecord& data = calls[1].buffer;
    EXPECT_EQ(data.id, 77u);
    EXPECT_EQ(data.address, reinterpret_cast<uint64_t>(body));
    EXPECT_EQ(data.fd, -1);
    EXPECT_EQ(data.kind, 0);
    EXPECT_EQ(data.size, sizeof(body));
    // The limit of 250 given to Send applies to the DMA request alone; the message bytes are
    // written without a limit.
    EXPECT_EQ(data.timeout_ms, -1);
    EXPECT_EQ(data.offset, 0u);
    EXPECT_EQ(data.width, sizeof(body));
    EXPECT_EQ(data.stride, sizeof(body));
    EXPECT_EQ(calls[2].request, c.send_request);
    const BufferRecord& dma = calls[2].buffer;
    EXPECT_EQ(dma.id, 77u);
    EXPECT_EQ(dma.kind, c.kind);
    EXPECT_EQ(dma.size, c.size);
    EXPECT_EQ(dma.timeout_ms, 250);
    if (c.kind == 2) {
      EXPECT_EQ(dma.address, 0u);
      EXPECT_EQ(dma.fd, 9);
      EXPECT_EQ(dma.offset, c.offset);
      EXPECT_EQ(dma.width, c.width);
      EXPECT_EQ(dma.stride, c.stride);
    } else {
      EXPECT_EQ(dma.address, reinterpret_cast<uint64_t>(user_memory));
      EXPECT_EQ(dma.fd, -1);
      // The case's offset 4, width 16 and stride 32 have been replaced by 0, 64 and 64.
      EXPECT_EQ(dma.offset, 0u);
      EXPECT_EQ(dma.width, c.size);
      EXPECT_EQ(dma.stride, c.size);
    }

    // Receiving into the same description chooses the same form and waits without limit.
    link_->ClearCalls();
    // Differs from 77, so the check below shows that the id is taken from this message and not
    // from the earlier send.
    message.message_id = 31;
    ASSERT_EQ(transport->ReceiveDma(message), 0);
    ASSERT_EQ(link_->Calls().size(), 1u);
    EXPECT_EQ(link_->Calls()[0].request, c.receive_request);
    EXPECT_EQ(link_->Calls()[0].buffer.id, 31u);
    EXPECT_EQ(link_->Calls()[0].buffer.timeout_ms, -1);
    EXPECT_EQ(link_->Calls()[0].buffer.size, c.size);
  }
}

TEST_F(TransportTest, SendLimitsTheMessageBytes) {
  auto transport = OpenTransport();
  // One byte more than the limit, so both sizes tried below stay inside real memory.
  std::vector<char> bytes(12289, 'x');
  OskelMessage message;
  message.message_buf = bytes.data();
  message.message_buf_size = 12288;
  EXPECT_EQ(transport->Send(message, -1), 0);
  EXPECT_EQ(link_->Calls().size(), 2u);  // no DMA part: message and data only

  link_->ClearCalls();
  message.message_buf_size = 12289;
  // Refused before the first request, so the driver never learns of a message whose bytes would
  // not follow.
  EXPECT_EQ(transport->Send(message, -1), -E2BIG);
  EXPECT_TRUE(link_->Calls().empty());
  EXPECT_TRUE(log_.Has(ERROR, "message_buf_size larger than limit 12288"));

  // A DMA size without a buffer would leave the receiver waiting for a part that never comes.
  message.message_buf_size = 16;
  message.dma_size = 100;
  EXPECT_EQ(transport->Send(message, -1), -EINVAL);
  // The same check for the other kind: a descriptor of -1 means no buffer, as a null dma_buf does
  // for user memory.
  message.dma_buf_type = 2;
  message.dma_buf_fd = -1;
  EXPECT_EQ(transport->Send(message, -1), -EINVAL);
  EXPECT_TRUE(link_->Calls().empty());

  // A refused request is returned as it is.
  link_->answer = [](unsigned long request, void*) { return request == kWriteData ? -EIO : 0; };
  // Back to 0, or Send would return -EINVAL before it reached the failing write.
  message.dma_size = 0;
  EXPECT_EQ(transport->Send(message, -1), -EIO);
}

TEST_F(TransportTest, WaitResultsOfReceiveMessage) {
  struct Case {
    int wait_result;
    int expected;
    int severity;  // -1: no line
    const char* text;
  };
  // A wait on a descriptor that has been closed gives EBADF, so the transport reports it as a
  // shutdown, without an error line. An error such as EIO keeps its value and is logged.
  const Case cases[] = {
      {-ESHUTDOWN, -ESHUTDOWN, -1, nullptr},
      {-EBADF, -ESHUTDOWN, -1, nullptr},
      {-EIO, -EIO, ERROR, "ReceiveMessage: WaitMessage failed, error 5"},
  };
  auto transport = OpenTransport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_result);
    link_->answer = [&](unsigned long request, void*) { return request == kWaitMessage ? c.wait_result : 0; };
    log_.Clear();
    OskelMessage message;
    // The simulated file sets errno to EBADF during the call, so finding ESHUTDOWN afterwards
    // shows that the transport replaced it.
    errno = 0;
    EXPECT_EQ(transport->ReceiveMessage(&message), c.expected);
    if (c.wait_result == -EBADF) {
      EXPECT_EQ(errno, ESHUTDOWN);
      EXPECT_TRUE(log_.Lines().empty());
    }
    if (c.wait_result == -ESHUTDOWN) {
      EXPECT_TRUE(log_.HasVerbose(1, "ReceiveMessageOskelComm closed."));
    }
    if (c.text != nullptr) {
      EXPECT_TRUE(log_.Has(c.severity, c.text));
    }
    // A failed receive leaves no memory behind for the caller to free.
    EXPECT_EQ(message.message_buf, nullptr);
  }
  const auto waits = link_->CallsOf(kWaitMessage);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits[0].message.wait_ms, -1);
}

TEST_F(TransportTest, ReceiveMessageReadsTheBytes) {
  auto transport = OpenTransport();
  uint32_t next_size = 0;
  // Captures next_size by reference, so the test can change the size between two receives without
  // a new answer.
  link_->answer = [&](unsigned long request, void* arg) {
    if (request == kWaitMessage) {
      auto* record = static_cast<MessageRecord*>(arg);
      record->id = 9;
      record->size = next_size;
      record->dma_size = 0;
    } else if (request == kReadData) {
      auto* record = static_cast<BufferRecord*>(arg);
      // An empty message comes with address 0, which must not be written to.
      if (record->size > 0) memset(reinterpret_cast<void*>(record->address), 'm', record->size);
    }
    return 0;
  };

  // An empty message is still read, with size 0 and no memory.
  OskelMessage empty;
  ASSERT_EQ(transport->ReceiveMessage(&empty), 0);
  EXPECT_EQ(empty.message_buf, nullptr);
  EXPECT_EQ(empty.message_buf_size, 0u);
  EXPECT_EQ(empty.message_id, 9u);
  ASSERT_EQ(link_->CallsOf(kReadData).size(), 1u);
  EXPECT_EQ(link_->CallsOf(kReadData)[0].buffer.size, 0u);
  EXPECT_EQ(link_->CallsOf(kReadData)[0].buffer.address, 0u);

  // A record that still holds memory is warned about and overwritten.
  next_size = 20;
  // Kept in a variable of the test, because ReceiveMessage overwrites the pointer in the record
  // without freeing the block.
  void* old_bytes = malloc(4);
  char old_dma[4];
  OskelMessage used;
  used.message_buf = old_bytes;
  used.message_buf_size = 4;
  used.dma_buf = old_dma;
  ASSERT_EQ(transport->ReceiveMessage(&used), 0);
  EXPECT_TRUE(log_.Has(WARNING, "ReceiveMessage message_buf not empty, this may lead to a memory leak"));
  EXPECT_TRUE(log_.Has(WARNING, "ReceiveMessage dma_buf not empty, this may lead to a memory leak"));
  // The old block is still allocated, so malloc cannot return the same address again and a
  // different pointer proves new memory.
  ASSERT_NE(used.message_buf, old_bytes);
  EXPECT_EQ(used.dma_buf, nullptr);
  EXPECT_EQ(used.message_buf_size, 20u);
  EXPECT_EQ(std::string(static_cast<char*>(used.message_buf), 20), std::string(20, 'm'));
  // Index 0 is the read of the empty message above.
  const BufferRecord read = link_->CallsOf(kReadData)[1].buffer;
  EXPECT_EQ(read.id, 9u);
  EXPECT_EQ(read.address, reinterpret_cast<uint64_t>(used.message_buf));
  EXPECT_EQ(read.fd, -1);
  EXPECT_EQ(read.kind, 0);
  EXPECT_EQ(read.timeout_ms, -1);
  EXPECT_EQ(read.width, 20u);
  EXPECT_EQ(read.stride, 20u);
  // Received bytes belong to the caller, who releases them with free.
  free(used.message_buf);
  free(old_bytes);
}

TEST_F(TransportTest, FailedReadEmptiesTheRecordAndCancelsItsDma) {
  auto transport = OpenTransport();
  link_->answer = [](unsigned long request, void* arg) {
    if (request == kWaitMessage) {
      auto* record = static_cast<MessageRecord*>(arg);
      record->id = 12;
      record->size = 30;
      // Announces a DMA part that will not be fetched once the read fails, so the transport has to
      // tell the driver to drop it.
      record->dma_size = 4096;
    }
    return request == kReadData ? -EIO : 0;
  };
  OskelMessage message;
  EXPECT_EQ(transport->ReceiveMessage(&message), -EIO);
  EXPECT_EQ(message.message_buf, nullptr);
  EXPECT_EQ(message.message_buf_size, 0u);
  EXPECT_EQ(message.dma_size, 0u);
  EXPECT_TRUE(log_.Has(ERROR, "ReceiveMessageReadData failed, error -5"));
  EXPECT_TRUE(log_.HasVerbose(1, "ReceiveDmaImpl cancel receiving a DMA"));
  // A cancellation has offset, size, width and stride all 0, which passes as one contiguous run
  // and so takes the short form.
  const auto cancels = link_->CallsOf(kReceiveDmaShort);
  ASSERT_EQ(cancels.size(), 1u);
  const BufferRecord& cancel = cancels[0].buffer;
  EXPECT_EQ(cancel.id, 12u);
  EXPECT_EQ(cancel.address, 0u);
  EXPECT_EQ(cancel.fd, -1);
  EXPECT_EQ(cancel.kind, 1);
  EXPECT_EQ(cancel.size, 0u);
  EXPECT_EQ(cancel.timeout_ms, 0);
  EXPECT_EQ(cancel.width, 0u);
  EXPECT_EQ(cancel.stride, 0u);
}

TEST_F(TransportTest, ReceiveDmaWithoutADestinationCancels) {
  auto transport = OpenTransport();
  // Refuses the cancellation too, so its error should be both logged and returned.
  link_->answer = [](unsigned long, void*) { return -EINVAL; };
  OskelMessage message;
  message.message_id = 3;
  message.dma_size = 64;  // kind 1 with no address
  EXPECT_EQ(transport->ReceiveDma(message), -EINVAL);
  EXPECT_TRUE(log_.Has(WARNING,
                       "ReceiveDmaImpl: Input OskelMessage does not have a valid DMA configuration. "
                       "Cancel the DMA."));
  EXPECT_TRUE(log_.Has(ERROR, "ReceiveDmaImplReceiveDma failed. error -22"));
  ASSERT_EQ(link_->Calls().size(), 1u);
  EXPECT_EQ(link_->Calls()[0].buffer.size, 0u);
  EXPECT_EQ(link_->Calls()[0].buffer.id, 3u);

  // CancelDma sends the same cancellation.
  link_->ClearCalls();
  // Gives the record a usable destination, so address 0 below shows that CancelDma does not pass
  // it on. Nothing is written there.
  message.dma_buf = &message;
  transport->CancelDma(message);
  ASSERT_EQ(link_->Calls().size(), 1u);
  EXPECT_EQ(link_->Calls()[0].buffer.size, 0u);
  EXPECT_EQ(link_->Calls()[0].buffer.address, 0u);
}

}  // namespace
}  // namespace oskel
