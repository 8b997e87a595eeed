/*
 * Tests the field framing, the QSEECom client calls, the daemon's wire protocol and the serialised
 * form of faults. The client tests talk either to a SecureWorld installed in this process or to a
 * forked trusted_appd, and a fixture hides which. They build requests in the session's shared
 * buffer, with the command in the first word and the answer region usually at byte 64. Faults
 * queued in the chosen world script its failures. The installed world is state of the whole
 * process, so tests that install one put nullptr back when they finish.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/trusted_app/qseecom.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/teeui/msg_formatting.h"
#include "platform/trusted_app/testing/trusted_appd_process.h"

namespace platform {
namespace trusted_app {
namespace {

// --- Message framing -------------------------------------------------------------------------

TEST(MsgFormattingTest, FieldsRoundTripWithTheirLengths) {
  uint8_t buffer[64];
  // In a zeroed buffer the zero bytes of the length words would match even if write skipped them.
  memset(buffer, 0xee, sizeof(buffer));
  teeui::msg::WriteStream out(buffer, buffer + sizeof(buffer));
  out = teeui::msg::write(out, "abc", 3);
  out = teeui::msg::write(out, nullptr, 0);
  out = teeui::msg::write(out, "\x01\x02\x03\x04", 4);
  ASSERT_TRUE(out);
  // "abc" takes 7 bytes, the empty field 4 and the last one 8, so the stream holds 19.
  EXPECT_EQ(out.size(), 4u + 3 + 4 + 4 + 4);
  const uint8_t expected[] = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(0, memcmp(buffer, expected, sizeof(expected)));

  // The window ends at the last byte written. Over the whole buffer the loop would go on into the
  // 0xee filler and read it as a length.
  teeui::msg::ReadStream in(buffer, buffer + out.size());
  std::vector<std::string> fields;
  while (in.remaining() > 0) {
    auto [next, data, length] = teeui::msg::read(in);
    ASSERT_TRUE(next);
    // An empty field still has a non-null address, just after its length word, so building a
    // string from it with length 0 is valid.
    fields.emplace_back(reinterpret_cast<const char*>(data), length);
    in = next;
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"abc", "", "\x01\x02\x03\x04"}));
}

TEST(MsgFormattingTest, WritesAndReadsStopAtTheEnd) {
  struct WriteCase {
    const char* title;
    size_t room;
    std::vector<uint32_t> lengths;
    bool good;
  };
  // The first case needs (4 + 4) + (4 + 0) = 12 bytes, exactly its room. In the fourth, 20 bytes
  // of room leave 16 after the length word, too few for 20; the empty field after it would fit on
  // its own but must fail as well.
  const std::vector<WriteCase> writes = {
      {"exactly fits", 12, {4, 0}, true},
      {"length word does not fit", 3, {0}, false},
      {"bytes do not fit", 7, {4}, false},
      {"a failed stream stays failed", 20, {20, 0}, false},
      {"huge length", 16, {0xfffffffcu}, false},
  };
  // The huge length is far more than these 64 bytes, so write has to refuse it before it touches
  // the source.
  std::vector<uint8_t> data(64, 7);
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.title);
    // The stream is told of c.room bytes only; the 8 behind them are guards that must keep their
    // 0xee.
    std::vector<uint8_t> buffer(c.room + 8, 0xee);
    teeui::msg::WriteStream out(buffer.data(), buffer.data() + c.room);
    for (uint32_t length : c.lengths) out = teeui::msg::write(out, data.data(), length);
    EXPECT_EQ(out.good(), c.good);
    // Nothing is written past the window.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + c.room, buffer.end()), std::vector<uint8_t>(8, 0xee));
  }

  struct ReadCase {
    const char* title;
    std::vector<uint8_t> bytes;
    bool good;
  };
  // In the third case five bytes leave one after the length word, while the word asks for two. The
  // last case is good with nothing after its length word, because a count of 0 needs no further
  // bytes.
  const std::vector<ReadCase> reads = {
      {"empty stream", {}, false},
      {"partial length word", {1, 0, 0}, false},
      {"length one past the end", {2, 0, 0, 0, 9}, false},
      {"length that would wrap an address", {0xff, 0xff, 0xff, 0xff, 9}, false},
      {"zero-length field", {0, 0, 0, 0}, true},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.title);
    // Copy to the heap so that a read past the end shows under the address sanitizer.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size()]);
    if (!c.bytes.empty()) memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    teeui::msg::ReadStream in(bytes.get(), bytes.get() + c.bytes.size());
    auto [next, field, length] = teeui::msg::read(in);
    EXPECT_EQ(next.good(), c.good);
    if (!c.good) {
      EXPECT_EQ(field, nullptr);
      EXPECT_EQ(length, 0u);
      // Failure is sticky for reads too: the returned stream refuses another read.
      EXPECT_FALSE(std::get<0>(teeui::msg::read(next)).good());
    }
  }
}

// --- Client library against a secure world ---------------------------------------------------

constexpr char kFolder[] = "/vendor/firmware";

// Echo application: answers with the request's bytes after a one-byte marker, reports the thread
// it ran on, and for modified commands adds 1 to every byte of the first ION buffer, whose address
// and length it reads from the request (u32 length at offset 0, u32 address at offset 4).
struct EchoState {
  // Shared by the test and the application object, so the test can look at it while the
  // application is owned by the world. The fields have no lock; the test reads them after a send
  // has returned.
  std::thread::id thread;
  int commands = 0;
};

class EchoApp : public TrustedApplication {
 public:
  explicit EchoApp(std::shared_ptr<EchoState> state) : state_(std::move(state)) {}
  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response, uint32_t response_length,
                     const PhysicalMemory& memory) override {
    state_->thread = std::this_thread::get_id();
    ++state_->commands;
    if (request.size() >= 8) {
      uint32_t length, address;
      memcpy(&length, request.data(), 4);
      memcpy(&address, request.data() + 4, 4);
      // The address is the word the library patched into the request. When the range does not
      // resolve, no data changes and the echo is still sent, so the sender sees a normal answer.
      if (uint8_t* data = memory.Resolve(address, length)) {
        for (uint32_t i = 0; i < length; ++i) ++data[i];
      }
    }
    // With a length of 0 there is no room for the marker, and response_length - 1 below would wrap
    // to a huge count.
    if (response_length == 0) return;
    response[0] = 0xa5;
    // The marker uses one byte, so a 64-byte request echoed into a 64-byte answer loses its last
    // byte.
    memcpy(response + 1, request.data(), std::min<size_t>(request.size(), response_length - 1));
  }

 private:
  std::shared_ptr<EchoState> state_;
};

// The library's behaviour is the same in this process and across processes: every test runs on
// both (the parameter: true for trusted_appd).
class QseecomTest : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT here makes the test framework skip the test body but still run TearDown, which
  // copes with a daemon that did not come up because Stop accepts a missing child.
  void SetUp() override {
    if (GetParam()) {
      ASSERT_TRUE(daemon_.Start(TRUSTED_APPD_PATH));
      ASSERT_EQ(RemoteSessionCount(), 0);
    } else {
      world_ = std::make_shared<SecureWorld>();
      InstallInProcessSecureWorld(world_);
    }
  }
  void TearDown() override {
    if (GetParam()) {
      // SIGTERM ends the daemon with exit status 0.
      const int status = daemon_.Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      InstallInProcessSecureWorld(nullptr);
    }
  }

  // A failed ASSERT leaves only this helper, not the calling test, which then runs on without its
  // fault.
  void AddFault(const Fault& fault) {
    if (GetParam()) {
      ASSERT_TRUE(RemoteAddFault(fault));
    } else {
      world_->AddFault(fault);
    }
  }
  int Sessions() { return GetParam() ? RemoteSessionCount() : world_->SessionCount(); }
  // The expected key is taken from the world under test, so the tests hold no key value of their
  // own.
  std::vector<uint8_t> Key() {
    if (!GetParam()) return world_->AuthTokenKey();
    std::vector<uint8_t> key;
    EXPECT_TRUE(RemoteAuthTokenKey(&key));
    return key;
  }

  // Only one of these is in use per run: world_ stays null with trusted_appd, and daemon_ is not
  // started in process.
  std::shared_ptr<SecureWorld> world_;
  TrustedAppdProcess daemon_;
};

// Uses EXPECT because ASSERT works only in functions returning void. Callers must therefore check
// the handle for null themselves before using it.
QSEECom_handle* StartKeymaster(uint32_t size = 1024) {
  QSEECom_handle* handle = nullptr;
  EXPECT_EQ(QSEECom_start_app(&handle, kFolder, "keymaster64", size), 0) << strerror(errno);
  return handle;
}

// Copying by memcpy works at any alignment; the words are in the byte order of the host.
void PutU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

TEST_P(QseecomTest, StartSendShutDown) {
  QSEECom_handle* handle = StartKeymaster();
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(handle->ion_sbuffer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handle->ion_sbuffer) % 4096, 0u);
  EXPECT_EQ(Sessions(), 1);

  uint8_t* b = handle->ion_sbuffer;
  PutU32(b, 517);
  PutU32(b + 4, 8);
  // The 64 request bytes and 960 answer bytes together fill the 1024-byte buffer exactly.
  ASSERT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), 0);
  EXPECT_EQ(GetU32(b + 64), 0u);
  // The answer's second and third words, at 64 + 4 and 64 + 8. The offset counts from the start of
  // the answer, not of the buffer, and 12 puts the key right behind the three header words.
  const uint32_t offset = GetU32(b + 68), length = GetU32(b + 72);
  ASSERT_EQ(offset, 12u);
  EXPECT_EQ(std::vector<uint8_t>(b + 64 + offset, b + 64 + offset + length), Key());

  // An unknown command and an answer region without room for the key: error status.
  PutU32(b, 518);
  ASSERT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), 0);
  EXPECT_EQ(GetU32(b + 64), 0xffffffffu);
  PutU32(b, 517);
  // The region holds the 12-byte header and at most 31 bytes of key. The send itself succeeds; the
  // refusal comes from the application, in the status word.
  ASSERT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 12 + 31), 0);
  EXPECT_EQ(GetU32(b + 64), 0xffffffffu);

  EXPECT_EQ(QSEECom_shutdown_app(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Sessions(), 0);
}

TEST_P(QseecomTest, RefusesRegionsOutsideTheBufferAndBadArguments) {
  QSEECom_handle* handle = StartKeymaster(1000);
  ASSERT_NE(handle, nullptr);
  uint8_t* b = handle->ion_sbuffer;
  uint8_t outside[64];
  struct Case {
    const char* title;
    void* send;
    uint32_t send_length;
    void* answer;
    uint32_t answer_length;
  };
  // The limit is the 1000 bytes asked for, not a full page: the first request would end at 960 +
  // 64 = 1024 and the second answer at 64 + 937 = 1001. An answer of 936 bytes ends at exactly
  // 1000 and is accepted below.
  const std::vector<Case> cases = {
      {"request past the end", b + 960, 64, b, 10},
      {"answer past the end", b, 64, b + 64, 937},
      {"request before the buffer", b - 64, 64, b + 64, 10},
      {"request elsewhere", outside, 64, b + 64, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Cleared so that an EINVAL left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(QSEECom_send_cmd(handle, c.send, c.send_length, c.answer, c.answer_length), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 936), 0);
  EXPECT_EQ(QSEECom_send_cmd(nullptr, b, 64, b + 64, 10), -1);
  EXPECT_EQ(QSEECom_shutdown_app(&handle), 0);
  // The first shut-down set the handle to null, so this call is given no session.
  EXPECT_EQ(QSEECom_shutdown_app(&handle), -1);

  QSEECom_handle* none = nullptr;
  errno = 0;
  EXPECT_NE(QSEECom_start_app(&none, kFolder, "nosuch", 1024), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(QSEECom_start_app(&none, kFolder, "keymaster64", 0), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Sessions(), 0);
}

TEST_P(QseecomTest, ScriptedFaults) {
  {
    SCOPED_TRACE("missing application, with and without a handle handed out");
    Fault fault;
    fault.kind = Fault::kStartFails;
    fault.app = "keymaster64";
    fault.result = -1;
    fault.error = ENODEV;
    // Used up by the next two starts. The second fault is queued between them, so it has to wait
    // until the third start, the only one that hands out a handle.
    fault.times = 2;
    AddFault(fault);
    QSEECom_handle* handle = nullptr;
    EXPECT_EQ(QSEECom_start_app(&handle, kFolder, "keymaster64", 1024), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(handle, nullptr);
    fault.times = 1;
    fault.return_handle = true;
    AddFault(fault);
    EXPECT_EQ(QSEECom_start_app(&handle, kFolder, "keymaster64", 1024), -1);
    EXPECT_EQ(handle, nullptr);  // the first fault is used up first
    EXPECT_EQ(QSEECom_start_app(&handle, kFolder, "keymaster64", 1024), -1);
    ASSERT_NE(handle, nullptr);
    // A handle that came with a failed start is not usable: even an empty send on it fails.
    EXPECT_EQ(QSEECom_send_cmd(handle, handle->ion_sbuffer, 0, handle->ion_sbuffer, 0), -1);
  }
  {
    SCOPED_TRACE("a fault that lets the first start pass");
    Fault fault;
    fault.kind = Fault::kStartFails;
    fault.app = "keymaster64";
    fault.error = EBUSY;
    // Skip and times work in turn: the first start passes, the second meets the fault, and the
    // third passes again because the single use is spent.
    fault.skip = 1;
    fault.times = 1;
    AddFault(fault);
    QSEECom_handle* first = StartKeymaster();
    ASSERT_NE(first, nullptr);
    QSEECom_handle* second = nullptr;
    EXPECT_EQ(QSEECom_start_app(&second, kFolder, "keymaster64", 1024), -1);
    EXPECT_EQ(errno, EBUSY);
    QSEECom_handle* third = StartKeymaster();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(QSEECom_shutdown_app(&first), 0);
    EXPECT_EQ(QSEECom_shutdown_app(&third), 0);
  }
  QSEECom_handle* handle = StartKeymaster();
  ASSERT_NE(handle, nullptr);
  uint8_t* b = handle->ion_sbuffer;
  {
    SCOPED_TRACE("send failures matched by command, scripted answers and delays");
    Fault fail;
    fail.kind = Fault::kSendFails;
    // Each of the three faults is tied to a value in the first or second request word, so they can
    // be queued together and be set off one at a time by what the test writes there.
    fail.match_word0 = true;
    fail.word0 = 600;
    fail.result = -7;
    fail.error = EIO;
    fail.times = 1;
    AddFault(fail);
    Fault answer;
    answer.kind = Fault::kAnswer;
    answer.match_word1 = true;
    answer.word1 = 9;
    answer.answer = {5, 0, 0, 0, 1, 2, 3};
    AddFault(answer);
    Fault delay;
    delay.kind = Fault::kDelay;
    delay.delay_ms = 60;
    delay.match_word0 = true;
    delay.word0 = 601;
    AddFault(delay);

    PutU32(b, 600);
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), -7);
    EXPECT_EQ(errno, EIO);
    // The same command now reaches the application. The return value tells of delivery only; the
    // application's own status is in the answer, which is not examined here.
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), 0);  // used up
    PutU32(b, 517);
    PutU32(b + 4, 9);
    memset(b + 64, 0xee, 16);
    // The scripted answer has 7 bytes but the region only 5, so it is cut there and the next three
    // bytes keep their 0xee.
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(b + 64, b + 64 + 8), (std::vector<uint8_t>{5, 0, 0, 0, 1, 0xee, 0xee, 0xee}));
    PutU32(b, 601);
    // Moves the second word off 9, which would otherwise still match the scripted answer; now only
    // the delay applies.
    PutU32(b + 4, 8);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), 0);
    // Only a lower bound is tested, since scheduling can add any amount of time on top of the
    // delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  }
  {
    SCOPED_TRACE("an application that dies");
    Fault dies;
    dies.kind = Fault::kDies;
    // Counted from when the fault is added, not from the start of the session, which has served
    // commands already. One more command is answered and the next finds the application gone.
    dies.after_commands = 1;
    dies.times = 1;
    AddFault(dies);
    PutU32(b, 517);
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), 0);
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), -1);
    EXPECT_EQ(errno, ESRCH);
    // The fault had a single use, yet the session does not recover: a dead application stays dead.
    EXPECT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 960), -1);
  }
  {
    SCOPED_TRACE("a failing shut-down still ends the session");
    Fault fault;
    fault.kind = Fault::kShutdownFails;
    fault.result = 3;
    fault.error = EBUSY;
    AddFault(fault);
    // This session's application died above, so the call also covers shutting down such a session.
    // The scripted result comes back, but the handle is cleared all the same.
    EXPECT_EQ(QSEECom_shutdown_app(&handle), 3);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Sessions(), 0);
  }
}

TEST_P(QseecomTest, ModifiedCommandsPassIonBuffers) {
  QSEECom_handle* handle = StartKeymaster();
  ASSERT_NE(handle, nullptr);
  uint8_t* b = handle->ion_sbuffer;
  // An anonymous memory file stands in for an ION buffer: like one, it is shared by passing its
  // descriptor.
  int ion = memfd_create("ion-buffer", MFD_CLOEXEC);
  ASSERT_GE(ion, 0);
  ASSERT_EQ(ftruncate(ion, 4096), 0);
  PutU32(b, 517);
  PutU32(b + 4, 2);
  // Zeroed first so that a non-zero word afterwards can only come from the patching.
  PutU32(b + 12, 0);
  QSEECom_ion_fd_info info{};
  // Each entry pairs a descriptor with the byte offset in the request where the buffer's address
  // goes, here the word just cleared.
  info.data[0] = {ion, 12};
  info.data[1] = {-1, 20};  // unused
  ASSERT_EQ(QSEECom_send_modified_cmd(handle, b, 64, b + 64, 960, &info), 0) << strerror(errno);
  EXPECT_NE(GetU32(b + 12), 0u);  // the simulated physical address was patched in
  EXPECT_EQ(GetU32(b + 64), 0u);
  // A patch offset outside the request is refused.
  info.data[0].cmd_buf_offset = 61;
  // A four-byte address at offset 61 would cover bytes 61 to 64, one past the 64-byte request.
  EXPECT_EQ(QSEECom_send_modified_cmd(handle, b, 64, b + 64, 960, &info), -1);
  EXPECT_EQ(errno, EINVAL);
  close(ion);
  EXPECT_EQ(QSEECom_shutdown_app(&handle), 0);
}

// Runs every QseecomTest case once with false and once with true; the lambda puts the kind of
// world into the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(InProcessAndTrustedAppd, QseecomTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TrustedAppd") : std::string("InProcess");
                         });

TEST(InProcessSecureWorldTest, ApplicationsServeOnTheirOwnThreadAndSeeIonBuffers) {
  auto world = std::make_shared<SecureWorld>();
  auto echo = std::make_shared<EchoState>();
  // The lambda captures echo by value and so holds a reference of its own, which keeps the state
  // valid whenever the world creates an application.
  world->RegisterApplication(kFolder, "echo", [echo] { return std::make_unique<EchoApp>(echo); });
  InstallInProcessSecureWorld(world);
  QSEECom_handle* handle = nullptr;
  ASSERT_EQ(QSEECom_start_app(&handle, kFolder, "echo", 256), 0);
  uint8_t* b = handle->ion_sbuffer;
  ASSERT_EQ(QSEECom_send_cmd(handle, b, 64, b + 64, 64), 0);
  EXPECT_EQ(echo->commands, 1);
  EXPECT_NE(echo->thread, std::this_thread::get_id());

  int ion = memfd_create("ion-buffer", MFD_CLOEXEC);
  ASSERT_GE(ion, 0);
  ASSERT_EQ(ftruncate(ion, 4096), 0);
  // The mapping must be shared: with a private one, the bytes written here would not reach the
  // application, nor its changes come back.
  auto* data = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ion, 0));
  ASSERT_NE(data, MAP_FAILED);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
  PutU32(b, 100);  // the length the application works on
  QSEECom_ion_fd_info info{};
  // Offset 4 is where EchoApp looks for the address; the length stays in the word before it.
  info.data[0] = {ion, 4};
  ASSERT_EQ(QSEECom_send_modified_cmd(handle, b, 64, b + 64, 64, &info), 0);
  // Exactly one more than before shows that the application worked on this memory and ran over it
  // once. Byte 100 is the first beyond the length and keeps the zero it got from ftruncate.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i + 1)) << i;
  EXPECT_EQ(data[100], 0);
  // A range past the buffer resolves to nothing.
  PutU32(b, 4097);
  // The buffer has 4096 bytes, so 4097 is one too many and the whole range is refused rather than
  // shortened. Byte 0 keeps the 1 from the first pass; another pass would make it 2.
  ASSERT_EQ(QSEECom_send_modified_cmd(handle, b, 64, b + 64, 64, &info), 0);
  EXPECT_EQ(data[0], 1);
  munmap(data, 4096);
  close(ion);
  EXPECT_EQ(QSEECom_shutdown_app(&handle), 0);
  InstallInProcessSecureWorld(nullptr);
}

// Requests from other processes are outside input: trusted_appd refuses what it cannot use and
// keeps serving.
TEST(TrustedAppdTest, RefusesMalformedRequestsAndKeepsServing) {
  TrustedAppdProcess daemon;
  ASSERT_TRUE(daemon.Start(TRUSTED_APPD_PATH));
  // Sends one request with its payload and descriptors as a single packet and waits for the reply.
  // The 1 it returns for a closed connection is this test's own marker. Descriptors that arrive
  // with a reply belong to the receiver and are closed here.
  auto exchange = [](int socket, const WireRequest& request, const std::string& payload,
                     const std::vector<int>& fds) {
    EXPECT_TRUE(SendPacket(socket, &request, sizeof(request), payload.data(), payload.size(), fds));
    std::vector<uint8_t> data;
    std::vector<int> received;
    WireReply reply{0, 0, 0};
    if (ReceivePacket(socket, &data, &received) && data.size() >= sizeof(reply)) {
      memcpy(&reply, data.data(), sizeof(reply));
    } else {
      reply.result = 1;  // no reply: the connection ended
    }
    for (int fd : received) close(fd);
    return reply;
  };
  // The separator is added as a char because a zero byte inside a literal would end the string
  // there.
  const std::string name = std::string("/vendor/firmware") + '\0' + "keymaster64";
  // Made without MFD_ALLOW_SEALING, so its size cannot be sealed. A file that shrinks while mapped
  // raises SIGBUS on access beyond its new end, which is why a fixed size matters to the process
  // mapping it.
  int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(unsealed, 4096), 0);

  struct Case {
    const char* title;
    WireRequest request;
    std::string payload;
    bool with_fd;
    int result;  // 1: the connection ends without a reply
    int error;
  };
  WireRequest start{};
  start.op = kWireStart;
  start.args[0] = 1024;
  WireRequest send{};
  send.op = kWireSend;
  send.args[1] = 64;
  WireRequest unknown{};
  unknown.op = 77;
  WireRequest bad_fault{};
  bad_fault.op = kWireAddFault;
  const std::vector<Case> cases = {
      {"start with a buffer whose size is not sealed", start, name, true, -1, EINVAL},
      {"start without a buffer", start, name, false, -1, EINVAL},
      {"start without a name separator", start, "keymaster64", true, -1, EINVAL},
      {"send before start", send, "", false, -1, EINVAL},
      {"unknown request", unknown, "", false, -1, EINVAL},
      {"damaged fault script", bad_fault, "xyz", false, -1, EINVAL},
      {"payload length that disagrees with the packet", [] {
         WireRequest r{};
         r.op = kWireClearFaults;
         r.payload_length = 5;
         return r;
       }(), "", false, -1, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new connection per case keeps one refusal from influencing the next.
    int socket = ConnectTrustedAppd();
    ASSERT_GE(socket, 0);
    WireRequest request = c.request;
    // Fills in the true payload size unless the case has set its own. The last case keeps its 5
    // although its payload is empty, which is the mismatch it tests.
    request.payload_length = request.payload_length != 0 ? request.payload_length : c.payload.size();
    WireReply reply = exchange(socket, request, c.payload, c.with_fd ? std::vector<int>{unsealed} : std::vector<int>{});
    EXPECT_EQ(reply.result, c.result);
    if (c.result == -1) {
      EXPECT_EQ(reply.error, c.error);
    }
    close(socket);
  }
  {
    SCOPED_TRACE("a packet shorter than a request ends its connection");
    int socket = ConnectTrustedAppd();
    ASSERT_GE(socket, 0);
    const uint32_t word = kWireStart;
    ASSERT_TRUE(SendPacket(socket, &word, sizeof(word), nullptr, 0, {}));
    std::vector<uint8_t> data;
    std::vector<int> received;
    ASSERT_TRUE(ReceivePacket(socket, &data, &received));  // the refusal
    // Only one packet comes back; after the refusal the connection is closed, so the second
    // receive fails.
    EXPECT_FALSE(ReceivePacket(socket, &data, &received));
    close(socket);
  }
  close(unsealed);
  // None of the refused starts may have left a session behind, and the ordinary start that follows
  // shows that the daemon still serves.
  EXPECT_EQ(RemoteSessionCount(), 0);
  QSEECom_handle* handle = StartKeymaster();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(QSEECom_shutdown_app(&handle), 0);
  const int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FaultTest, SerialisedFormRoundTripsAndRefusesDamage) {
  Fault fault;
  fault.kind = Fault::kAnswer;
  fault.app = "confirmationui";
  fault.match_word1 = true;
  fault.word1 = 3;
  fault.result = -9;
  fault.error = EIO;
  fault.times = 2;
  fault.skip = 3;
  fault.return_handle = true;
  fault.answer = {1, 2, 3};
  std::vector<uint8_t> bytes = fault.Serialize();
  Fault parsed;
  ASSERT_TRUE(Fault::Parse(bytes.data(), bytes.size(), &parsed));
  // Comparing the bytes covers the serialised fields at once, but a field left out of both
  // directions would go unnoticed; skip is therefore also checked by value.
  EXPECT_EQ(parsed.Serialize(), bytes);
  EXPECT_EQ(parsed.skip, 3u);
  // Tries every proper prefix, from no bytes to all but one. Each copy has exactly its own size on
  // the heap, so a parser that trusts a count in the data would read outside the allocation.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::unique_ptr<uint8_t[]> cut(new uint8_t[size]);
    memcpy(cut.get(), bytes.data(), size);
    EXPECT_FALSE(Fault::Parse(cut.get(), size, &parsed)) << size;
  }
  // The length is right again here, so the refusal has to come from the content.
  bytes[0] = 99;
  EXPECT_FALSE(Fault::Parse(bytes.data(), bytes.size(), &parsed));
}

}  // namespace
}  // namespace trusted_app
}  // namespace platform
