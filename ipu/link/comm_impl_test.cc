/*
 * Runs two services against each other over a simulated link and checks what reaches the handlers,
 * what the calls return and what gets logged. The fixture gives each test its own run directory
 * and link, and turns on the verbose log lines that many checks read. A test typically registers a
 * handler, opens a server, starts its receiving thread, then opens a client and sends. Handlers
 * run on whichever thread receives, so results come back through a mutex and condition variable, a
 * promise or the recorded log. Several tests end by checking that the driver holds no payload.
 */
#include "ipu/link/comm_impl.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ipu/link/message_impl.h"
#include "ipu/link/oskel_comm_pcie.h"
#include "ipu/link/testing/echo_peer.h"
#include "ipu/link/testing/link_test.pb.h"
#include "ipu/link/testing/log_recorder.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
// The environment handed to the echo peer process, which is how it learns the run directory that
// SetUp puts into a variable.
extern char** environ;

namespace oskel {
namespace {

using base_logging::ERROR;
using base_logging::WARNING;
using oskel_testing::Pattern;
using oskel_testing::ReadBuffer;
using oskel_testing::WriteBuffer;

// Limit of the timed waits. They normally end as soon as their event comes, so the length costs
// time mainly when something is broken.
constexpr auto kWait = std::chrono::seconds(20);

// Keeps every message it gets, so that tests can look at them (and their payloads) later.
class Collector : public MessageHandler {
 public:
  // Called on the receiving thread. The message is moved into the queue, so it stays valid after
  // the handler has returned and its payload can still be fetched from the test's thread.
  void OnReceive(std::unique_ptr<Message> message, Comm*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    arrived_.notify_all();
  }
  // Hands out the oldest message first and passes its ownership to the caller. The predicate also
  // covers a message that came before the call; after kWait without one the result is null, which
  // callers check before using it.
  std::unique_ptr<Message> Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, kWait, [this] { return !messages_.empty(); })) return nullptr;
    std::unique_ptr<Message> message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  // Guards messages_, which the receiving thread fills and the test's thread empties.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::unique_ptr<Message>> messages_;
};

// Passes on ownership of the message and the service it came in on, for handlers that answer or
// close the service. FunctionHandler, used elsewhere here, gives its function only a const
// reference.
class LambdaHandler : public MessageHandler {
 public:
  explicit LambdaHandler(std::function<void(std::unique_ptr<Message>, Comm*)> function)
      : function_(std::move(function)) {}
  void OnReceive(std::unique_ptr<Message> message, Comm* comm) override {
    function_(std::move(message), comm);
  }

 private:
  std::function<void(std::unique_ptr<Message>, Comm*)> function_;
};

// Copies the body by its size, so zero bytes inside it are kept. A message without a body has a
// null pointer, which must not reach the string constructor.
std::string BodyOf(const Message& message) {
  if (message.GetBody() == nullptr) return "";
  return std::string(static_cast<const char*>(message.GetBody()), message.GetBodySize());
}

// The change the echo peer makes to payloads, applied to a copy. Bytes wrap, so 255 becomes 0.
std::vector<uint8_t> PlusOne(std::vector<uint8_t> bytes) {
  for (uint8_t& byte : bytes) ++byte;
  return bytes;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks with HasVerbose look for level 1 lines; TearDown sets the level back so that it
    // does not leak into other tests.
    base_logging::FLAGS_v = 1;
    std::string pattern_path = platform_testing::TempPath("lnkt-XXXXXX");
    // mkdtemp overwrites the six X in place, so it needs the string's writable memory; run_dir_
    // then copies the finished name.
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    // Set in the process environment, not just passed to the call below, because a spawned peer
    // has to find the same directory.
    setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
  }
  void TearDown() override {
    // The link goes first, as it works in the directory that is removed next.
    platform::oskelcomm::UninstallSimulatedLink();
    std::filesystem::remove_all(run_dir_);
    base_logging::FLAGS_v = 0;
  }

  // Waits until `text` was logged at `severity` at least `count` times.
  bool WaitForLog(int severity, const std::string& text, int count = 1) {
    // Polls the recorder. The count covers everything logged since the recorder started, so a
    // caller waiting for a second occurrence passes 2, not 1.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (log_.Count(severity, text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Ends a server's OpenPersistent: a client comes and goes while the link is unavailable, so that
  // the reopen fails.
  void EndPersistent(int32_t service_id) {
    auto client = Comm::Create(Comm::CLIENT);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(client->Open(service_id), 0);
    // Must come between the client's Open and its Close. Earlier, the client could not connect;
    // later, the server might already have reopened and would go on serving.
    ASSERT_TRUE(platform::oskelcomm::SetLinkAvailable(run_dir_, false));
    client->Close();
  }

  std::string run_dir_;
  oskel_testing::LogRecorder log_;
};

// Starts the echo peer program as the server of `service_id` and waits for it at the end.
class PeerProcess {
 public:
  explicit PeerProcess(int32_t service_id) {
    const std::string id = std::to_string(service_id);
    // The argument list is the program, the service id in decimal and the closing null.
    // posix_spawn takes writable pointers, hence the casts; `id` has to live until it returns.
    char* argv[] = {const_cast<char*>(IPU_LINK_TEST_PEER), const_cast<char*>(id.c_str()), nullptr};
    // posix_spawn returns the error itself instead of setting errno. pid_ is unspecified after a
    // failure, so it is set back to -1, which started() and the destructor rely on.
    if (posix_spawn(&pid_, IPU_LINK_TEST_PEER, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~PeerProcess() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Collects the killed child, so that no zombie is left behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status, or -1 when the peer did not end in time (it is then killed).
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    // With WNOHANG the result is 0 while the child still runs. On a timeout pid_ is kept, and the
    // destructor then kills the child.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child has been collected and its id may be reused by the system, so the destructor must
    // no longer signal it.
    pid_ = -1;
    // A peer ended by a signal has no exit status and counts as -1, like one that ran out of time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The parameter tells whether the echo peer runs in a process of its own (true) or on a second
// service in this one (false).
class ExchangeTest : public LinkTest, public ::testing::WithParamInterface<bool> {};

// Sends each kind of message to the echo peer and compares the answers. The peer reverses raw
// bodies, adds one to a protobuf's number, adds one to each payload byte and raises the payload id
// by a fixed step, so an answer cannot be mistaken for the request itself.
TEST_P(ExchangeTest, EndpointsExchangeRawProtobufAndPayloadMessages) {
  constexpr int32_t kService = 21;
  const bool separate_process = GetParam();
  std::unique_ptr<PeerProcess> process;
  // Declared before `peer`, which keeps a pointer to it: locals are destroyed in reverse order, so
  // the service outlives its peer.
  std::unique_ptr<Comm> server;
  std::unique_ptr<oskel_testing::EchoPeer> peer;
  if (separate_process) {
    process = std::make_unique<PeerProcess>(kService);
    ASSERT_TRUE(process->started());
  } else {
    server = Comm::Create(Comm::SERVER);
    peer = std::make_unique<oskel_testing::EchoPeer>(server.get());
    ASSERT_EQ(server->Open(kService), 0);
    ASSERT_EQ(server->StartReceiving(), 0);
  }
  auto client = Comm::Create(Comm::CLIENT);
  Collector replies;
  // Both channels feed one collector, so answers are taken in order of arrival and GetChannel
  // tells them apart.
  client->RegisterHandler(oskel_testing::kEchoHeapChannel, &replies);
  client->RegisterHandler(oskel_testing::kEchoFdChannel, &replies);
  ASSERT_EQ(client->Open(kService), 0);  // retries until the peer has registered
  ASSERT_EQ(client->StartReceiving(), 0);

  // Raw bytes.
  ASSERT_EQ(client->Send(1, "hello", 5, nullptr, -1), 0);
  std::unique_ptr<Message> reply = replies.Next();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetChannel(), 1);
  // The type tells how the message was made: 0 for raw bytes, 1 for a protobuf and 2 for a payload
  // alone, as the checks below show.
  EXPECT_EQ(reply->GetType(), 0u);
  EXPECT_EQ(BodyOf(*reply), "olleh");
  EXPECT_EQ(reply->GetPayloadSize(), 0u);

  // A protobuf message, inline and over the limit.
  for (const size_t data_size : {3u, 20000u}) {
    SCOPED_TRACE(data_size);
    oskel_test::Probe probe;
    probe.set_number(41);
    probe.set_data(std::string(data_size, 'd'));
    ASSERT_EQ(client->Send(1, probe, nullptr, -1), 0);
    reply = replies.Next();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetType(), 1u);
    oskel_test::Probe answer;
    ASSERT_TRUE(reply->ToProto(&answer));
    // 41 was sent and the peer added one; the data comes back unchanged.
    EXPECT_EQ(answer.number(), 42);
    EXPECT_EQ(answer.data(), probe.data());
    EXPECT_EQ(reply->GetPayloadSize(), 0u);
  }

  // Bodies just under and just over the inline limit arrive the same; each answer is read after
  // the next one has come, from memory the message still owns.
  std::unique_ptr<Message> previous;
  std::string previous_expected;
  uint8_t seed = 0;
  for (const size_t size : {12272u, 12273u, 12273u, 12272u}) {
    SCOPED_TRACE(size);
    // Each round uses a new seed, 1 to 4, so a body left over from an earlier round would not
    // match. The order of sizes covers the steps from under to over the limit, over to over, and
    // back to under.
    const std::vector<uint8_t> body = Pattern(size, ++seed);
    ASSERT_EQ(client->Send(1, body.data(), body.size(), nullptr, -1), 0);
    reply = replies.Next();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetBodySize(), size);
    EXPECT_EQ(reply->GetPayloadSize(), 0u);
    std::string expected(body.rbegin(), body.rend());
    EXPECT_EQ(BodyOf(*reply), expected);
    if (previous != nullptr) {
      // Checked after the next answer has arrived, which would show a body that points into a
      // receive buffer used again.
      EXPECT_EQ(BodyOf(*previous), previous_expected);
    }
    previous = std::move(reply);
    previous_expected = expected;
  }

  // A payload-only message; the answer's payload goes into a buffer the receiver chooses, on this
  // thread after the handler has returned. A buffer one byte short is refused and receives nothing.
  const std::vector<uint8_t> data = Pattern(5000, 9);
  HardwareBufferImpl heap(data.size(), 7);
  WriteBuffer(&heap, data);
  ASSERT_EQ(client->Send(1, &heap, -1), 0);
  reply = replies.Next();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetType(), 2u);
  EXPECT_EQ(reply->GetBodySize(), 0u);
  EXPECT_EQ(reply->GetBody(), nullptr);
  EXPECT_EQ(reply->GetPayloadSize(), data.size());
  EXPECT_EQ(reply->GetPayloadId(), 7 + oskel_testing::kEchoPayloadIdStep);
  HardwareBufferImpl too_short(data.size() - 1, 0);
  // 4999 bytes cannot take a payload of 5000. The refusal leaves the payload with the driver,
  // which is why the next receive still succeeds.
  EXPECT_EQ(client->ReceivePayload(*reply, &too_short), -EINVAL);
  auto strided = oskel_testing::MakeFdBuffer(data.size(), 0, 24, 1000, 1500);
  ASSERT_EQ(client->ReceivePayload(*reply, strided.get()), 0);
  // ReadBuffer returns the bytes in payload order, so the strided layout of the target does not
  // show in the comparison.
  EXPECT_EQ(ReadBuffer(strided.get()), PlusOne(data));
  EXPECT_EQ(client->ReceivePayload(*reply, strided.get()), -ENOENT);  // received once

  // Raw bytes with a dma-buf payload, which the peer receives into a dma-buf of its own.
  const std::vector<uint8_t> bulk = Pattern(70000, 1);
  auto fd_payload = oskel_testing::MakeFdBuffer(bulk.size(), 3);
  WriteBuffer(fd_payload.get(), bulk);
  ASSERT_EQ(client->Send(2, "data", 4, fd_payload.get(), -1), 0);
  reply = replies.Next();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetChannel(), 2);
  EXPECT_EQ(BodyOf(*reply), "atad");
  EXPECT_EQ(reply->GetPayloadId(), 3 + oskel_testing::kEchoPayloadIdStep);
  // The answer to a dma-buf payload is received into heap memory: the two sides need not use the
  // same kind of buffer.
  HardwareBufferImpl into(bulk.size(), 0);
  ASSERT_EQ(client->ReceivePayload(*reply, &into), 0);
  EXPECT_EQ(ReadBuffer(&into), PlusOne(bulk));

  // The peer stops: it closes its service, and this side's receiving ends with the link.
  ASSERT_EQ(client->Send(oskel_testing::kStopChannel, nullptr, 0, nullptr, -1), 0);
  if (separate_process) {
    // The peer's own checks are out of reach in another process, so its exit status stands in for
    // them.
    EXPECT_EQ(process->Wait(), 0);
  } else {
    server->JoinReceiving();
    EXPECT_TRUE(peer->stopped());
    EXPECT_TRUE(peer->errors().empty());
  }
  client->JoinReceiving();
  // Looked for only after JoinReceiving, when the thread has ended and its last line has been
  // logged.
  EXPECT_TRUE(log_.HasVerbose(1, "Receiving thread terminated: connection closed, errno ESHUTDOWN"));
  client->Close();
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Link, ExchangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Becomes the last part of the test's name, in place of the index 0 or
                           // 1.
                           return info.param ? "AcrossProcesses" : "InOneProcess";
                         });

// On a service that was never opened, sending and starting to receive fail with -ECONNREFUSED,
// while Close and JoinReceiving simply return.
TEST_F(LinkTest, NothingIsSentOrReceivedWhileClosed) {
  auto comm = Comm::Create(Comm::SERVER);
  HardwareBufferImpl heap(8, 1);
  oskel_test::Probe probe;
  EXPECT_EQ(comm->Send(1, &heap, -1), -ECONNREFUSED);
  EXPECT_EQ(comm->Send(1, "x", 1, nullptr, -1), -ECONNREFUSED);
  EXPECT_EQ(comm->Send(1, probe, nullptr, -1), -ECONNREFUSED);
  EXPECT_EQ(comm->StartReceiving(), -ECONNREFUSED);
  EXPECT_TRUE(log_.HasVerbose(1, "OskelCommImpl: Connection refused."));
  EXPECT_FALSE(comm->IsConnected());
  MessageImpl without_payload(1, "x", 1, nullptr);
  // The message carries no payload, and that is reported as -EINVAL rather than as a refused
  // connection.
  EXPECT_EQ(comm->ReceivePayload(without_payload, &heap), -EINVAL);
  EXPECT_EQ(comm->CancelPayload(without_payload), -EINVAL);
  comm->Close();
  comm->JoinReceiving();
}

TEST_F(LinkTest, ASecondOpenIsRefusedAndTheFirstKeepsServing) {
  auto server = Comm::Create(Comm::SERVER);
  std::promise<std::string> received;
  // A promise can be set only once, so this handler suits a test that sends exactly one message.
  FunctionHandler handler([&](const Message& message) { received.set_value(BodyOf(message)); });
  server->RegisterHandler(1, &handler);
  ASSERT_EQ(server->Open(30), 0);
  EXPECT_EQ(static_cast<CommImpl*>(server.get())->service_id(), 30);

  // The same object refuses a second Open by itself; below, another object asks for the same id
  // and fails to register it. Both see -EBUSY, which is the -16 in the logged text.
  EXPECT_EQ(server->Open(30), -EBUSY);
  EXPECT_TRUE(log_.Has(ERROR, "Already open"));
  auto other = Comm::Create(Comm::SERVER);
  EXPECT_EQ(other->Open(30), -EBUSY);
  EXPECT_TRUE(log_.Has(ERROR,
                       "Open: Failed to register service_id 30, error: -16. Please check if the same "
                       "service_id has not been registered before."));
  // A failed Open leaves the id at its initial 14.
  EXPECT_EQ(static_cast<CommImpl*>(other.get())->service_id(), 14);

  ASSERT_EQ(server->StartReceiving(), 0);
  EXPECT_TRUE(log_.HasVerbose(1, "OskelCommImpl: Starting new communication thread."));
  auto client = Comm::Create(Comm::CLIENT);
  ASSERT_EQ(client->Open(30), 0);
  ASSERT_EQ(client->Send(1, "still here", 10, nullptr, -1), 0);
  auto body = received.get_future();
  ASSERT_EQ(body.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(body.get(), "still here");
  client->Close();
  server->Close();
}

// Closing the client must wake its own blocked receiver and, through the link, the server's too.
// Each of the two threads logs its end once, hence the count of 2 further down.
TEST_F(LinkTest, CloseFromAnotherThreadEndsABlockedReceive) {
  auto server = Comm::Create(Comm::SERVER);
  ASSERT_EQ(server->Open(31), 0);
  ASSERT_EQ(server->StartReceiving(), 0);
  auto client = Comm::Create(Comm::CLIENT);
  ASSERT_EQ(client->Open(31), 0);
  ASSERT_EQ(client->StartReceiving(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both receivers are waiting by now

  client->Close();  // returns only once the client's receiving thread has ended
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(log_.HasVerbose(1, "ReceiveMessageOskelComm closed."));
  EXPECT_TRUE(log_.HasVerbose(1, "OskelComm closed"));

  // The server's receive ends too, as the link went down with the client.
  ASSERT_TRUE(WaitForLog(base_logging::INFO, "Receiving thread terminated: connection closed, errno ESHUTDOWN", 2));
  EXPECT_TRUE(server->IsConnected());  // until its owner closes it

  // A thread that ended on its own is collected by the next start.
  EXPECT_EQ(server->StartReceiving(), 0);
  EXPECT_TRUE(log_.HasVerbose(1, "OskelCommImpl: Cleaning up zombie communication thread."));
  server->Close();
  EXPECT_FALSE(server->IsConnected());
}

// A caller waiting for answers receives them on its own thread while the turn is free, and every
// message reaches the handler once and in the order sent, whichever thread hands it over: the server
// answers each request with three messages, of which the caller waits for the first only, so the
// others are handed over by the caller or by the receiving thread.
TEST_F(LinkTest, CallersWaitingForAnswersReceiveThemInOrder) {
  auto server = Comm::Create(Comm::SERVER);
  LambdaHandler echo([](std::unique_ptr<Message> message, Comm* comm) {
    const std::string body = BodyOf(*message);
    for (const char* part : {".0", ".1", ".2"}) {
      const std::string answer = body + part;
      ASSERT_EQ(comm->Send(1, answer.data(), answer.size(), nullptr, -1), 0);
    }
  });
  server->RegisterHandler(1, &echo);
  ASSERT_EQ(server->Open(36), 0);
  ASSERT_EQ(server->StartReceiving(), 0);

  auto client = Comm::Create(Comm::CLIENT);
  // Guards `answers`, `on_caller` and `caller`, which the requesting thread, the receiving thread
  // and the test's thread share.
  std::mutex mutex;
  std::vector<std::string> answers;
  int on_caller = 0;
  std::thread::id caller;
  LambdaHandler collect([&](std::unique_ptr<Message> message, Comm*) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(BodyOf(*message));
    if (std::this_thread::get_id() == caller) ++on_caller;
  });
  client->RegisterHandler(1, &collect);
  ASSERT_EQ(client->Open(36), 0);
  ASSERT_EQ(client->StartReceiving(), 0);

  constexpr int kRequests = 200;
  std::vector<std::string> expected;
  std::thread requester([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored before the first request goes out, so the handler already knows the caller when the
      // first answer comes.
      caller = std::this_thread::get_id();
    }
    for (int i = 0; i < kRequests; ++i) {
      const std::string request = std::to_string(i);
      // Gives 0.0, 0.1, 0.2, 1.0 and so on, 600 entries in all. Only this thread writes the list,
      // and the test reads it after the join, so it needs no lock.
      for (const char* part : {".0", ".1", ".2"}) expected.push_back(request + part);
      ASSERT_EQ(client->Send(1, request.data(), request.size(), nullptr, -1), 0);
      const std::string first = request + ".0";
      const int result = client->ReceiveUntil(
          [&] {
            // The handler takes the same mutex, possibly on this very thread. This works because
            // the handler has returned before the condition is asked again.
            std::lock_guard<std::mutex> lock(mutex);
            return std::find(answers.begin(), answers.end(), first) != answers.end();
          },
          std::chrono::steady_clock::now() + kWait);
      // 1 means the condition came true; the checks below show 0 for a passed deadline and a
      // negative errno when the link is down.
      ASSERT_EQ(result, 1) << "request " << i;
    }
  });
  requester.join();
  // The last two answers may still be on their way to the receiving thread.
  auto all_came = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size() >= expected.size();
  };
  // 2000 rounds of 10 ms are 20 seconds, the same limit as kWait.
  for (int waited = 0; waited < 2000 && !all_came(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Comparing whole lists finds a lost, repeated or swapped answer alike. The lock is still
    // needed, as the receiving thread is running.
    EXPECT_EQ(answers, expected);
    // Requests follow each other closely: the caller finds the turn free and receives itself.
    EXPECT_GT(on_caller, 0);
  }

  // Nothing that would end the wait arrives: the deadline ends it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->ReceiveUntil([] { return false; }, start + std::chrono::milliseconds(120)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));

  // The link goes down under a caller that waits without end: its wait ends with the link.
  std::promise<int> down;
  std::thread waiter([&] {
    // The latest possible time point stands for no deadline, so only the link going down can end
    // this wait.
    down.set_value(client->ReceiveUntil([] { return false; }, std::chrono::steady_clock::time_point::max()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->Close();
  auto result = down.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get(), -ESHUTDOWN);
  waiter.join();
  client->Close();
  // A closed service cannot be received on.
  EXPECT_LT(client->ReceiveUntil([] { return false; }, std::chrono::steady_clock::now() + kWait), 0);
}

TEST_F(LinkTest, OpenPersistentReopensAfterTheServiceGoesDown) {
  auto server = Comm::Create(Comm::SERVER);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  FunctionHandler handler([&](const Message& message) {
    std::lock_guard<std::mutex> lock(mutex);
    bodies.push_back(BodyOf(message));
    changed.notify_all();
  });
  server->RegisterHandler(1, &handler);
  // OpenPersistent blocks while it keeps the service up, so it runs on its own thread. The
  // future's destructor waits for that thread, so the test has to make the call return.
  auto persistent = std::async(std::launch::async, [&] { return server->OpenPersistent(32, true); });

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto client = Comm::Create(Comm::CLIENT);
    ASSERT_EQ(client->Open(32), 0);
    const std::string body = "round " + std::to_string(round);
    ASSERT_EQ(client->Send(1, body.data(), body.size(), nullptr, -1), 0);
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Handlers stay registered across a reopen: the count reaches 2 in the second round without
      // a new RegisterHandler.
      ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return bodies.size() == static_cast<size_t>(round); }));
      EXPECT_EQ(bodies.back(), body);
    }
    client->Close();
    // Waits until the server has noticed this client's end before the next one connects. Lines add
    // up, so round 2 waits for the second one.
    ASSERT_TRUE(WaitForLog(WARNING, "OpenPersistent service 32 down, reopening...", round));
  }

  EndPersistent(32);
  ASSERT_EQ(persistent.wait_for(kWait), std::future_status::ready);
  // The reopen ran out of time: -ETIME, the -62 in the logged text.
  EXPECT_EQ(persistent.get(), -ETIME);
  EXPECT_TRUE(log_.Has(ERROR, "OpenPersistent open service 32 failed, error -62"));
}

// Only channel 1 has a handler and the message goes to channel 5. The receiving thread gives up
// with -EINVAL, the 22 in the logged line, after letting go of the payload.
TEST_F(LinkTest, AMessageWithoutAHandlerEndsReceivingAndItsPayloadIsCancelled) {
  auto server = Comm::Create(Comm::SERVER);
  Collector collector;
  server->RegisterHandler(1, &collector);
  ASSERT_EQ(server->Open(33), 0);
  ASSERT_EQ(server->StartReceiving(), 0);

  auto client = Comm::Create(Comm::CLIENT);
  ASSERT_EQ(client->Open(33), 0);
  HardwareBufferImpl heap(256, 4);
  ASSERT_EQ(client->Send(5, "lost", 4, &heap, -1), 0);
  ASSERT_TRUE(WaitForLog(ERROR, "Receiving thread terminated: receive message error, errno-22"));
  server->JoinReceiving();
  EXPECT_TRUE(log_.Has(ERROR, "No handler on channel 5 registered"));
  // The service is still open, yet the payload is no longer held by the driver.
  EXPECT_TRUE(server->IsConnected());
  // Checked before Close, so it is the cancelled payload that brings the count to 0 and not the
  // closing of the service.
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
  client->Close();
  server->Close();
}

TEST_F(LinkTest, MessagesShorterThanTheHeaderAreDroppedWithTheirPayloads) {
  auto server = Comm::Create(Comm::SERVER);
  Collector collector;
  server->RegisterHandler(1, &collector);
  ASSERT_EQ(server->Open(34), 0);
  ASSERT_EQ(server->StartReceiving(), 0);

  // A peer that sends what it likes through the transport.
  OskelCommPcie peer(std::make_unique<OskelCommPcieIoctlImpl>(), Comm::CLIENT);
  ASSERT_EQ(peer.Open(34, 5000), 0);
  char part[128] = {};
  // Five bytes cannot hold the 16-byte header, so there is no complete channel and type to act on.
  // The 128-byte payload must be released all the same.
  char five[5] = {1, 0, 0, 0, 0};
  OskelMessage short_message;
  short_message.message_buf = five;
  short_message.message_buf_size = sizeof(five);
  short_message.dma_buf = part;
  short_message.dma_size = sizeof(part);
  ASSERT_EQ(peer.Send(short_message, -1), 0);
  // No body at all, just a payload; this takes a different path and is logged as a warning.
  OskelMessage empty_message;
  empty_message.dma_buf = part;
  empty_message.dma_size = sizeof(part);
  ASSERT_EQ(peer.Send(empty_message, -1), 0);
  MessageImpl good(1, "ok", 2, nullptr);
  ASSERT_EQ(peer.Send(good.record(), -1), 0);

  // Messages arrive in order, so once "ok" is here both bad ones have been dealt with and the log
  // can be checked without waiting.
  std::unique_ptr<Message> message = collector.Next();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(BodyOf(*message), "ok");
  EXPECT_TRUE(log_.Has(ERROR, "Dropped a message of 5 bytes, shorter than the 16-byte header"));
  EXPECT_TRUE(log_.Has(WARNING, "Received empty message."));
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
  EXPECT_TRUE(server->IsConnected());
  peer.Close();
  server->Close();
}

TEST_F(LinkTest, HandlersAreReplacedAndMayCloseTheirService) {
  auto server = Comm::Create(Comm::SERVER);
  server->RegisterHandler(3, nullptr);
  EXPECT_TRUE(log_.Has(ERROR, "channel 3 handler is null"));
  int first_calls = 0;
  FunctionHandler first([&](const Message&) { ++first_calls; });
  std::promise<std::string> closed_by;
  LambdaHandler second([&](std::unique_ptr<Message> message, Comm* comm) {
    // A thread cannot join itself, so Close leaves the join out here and logs the warning checked
    // at the end.
    comm->Close();  // from the receiving thread itself
    // Set after Close, so the waiting test knows that Close returned inside the handler and that
    // the message was still readable.
    closed_by.set_value(BodyOf(*message));
  });
  server->RegisterHandler(3, &first);
  server->RegisterHandler(3, &second);
  // Exactly one warning: neither the null handler nor the first real one replaced anything.
  EXPECT_EQ(log_.Count(WARNING, "Channel 3 already registered and will be overridden."), 1);

  ASSERT_EQ(server->Open(36), 0);
  ASSERT_EQ(server->StartReceiving(), 0);
  auto client = Comm::Create(Comm::CLIENT);
  ASSERT_EQ(client->Open(36), 0);
  ASSERT_EQ(client->Send(3, "bye", 3, nullptr, -1), 0);
  auto body = closed_by.get_future();
  ASSERT_EQ(body.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(body.get(), "bye");
  server->JoinReceiving();  // the thread ends once the handler has returned
  EXPECT_EQ(first_calls, 0);
  EXPECT_FALSE(server->IsConnected());
  EXPECT_TRUE(log_.Has(WARNING, "JoinReceiving Handler thread trying to join itself, ignoring."));
  client->Close();
}

TEST_F(LinkTest, PayloadsMayBeCancelledOrReceivedFromAnotherThread) {
  auto server = Comm::Create(Comm::SERVER);
  Collector collector;
  server->RegisterHandler(1, &collector);
  ASSERT_EQ(server->Open(37), 0);
  ASSERT_EQ(server->StartReceiving(), 0);
  auto client = Comm::Create(Comm::CLIENT);
  ASSERT_EQ(client->Open(37), 0);

  HardwareBufferImpl first(100, 1), second(200, 2);
  WriteBuffer(&second, Pattern(200, 5));
  ASSERT_EQ(client->Send(1, &first, -1), 0);
  ASSERT_EQ(client->Send(1, &second, -1), 0);
  std::unique_ptr<Message> a = collector.Next();
  std::unique_ptr<Message> b = collector.Next();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Neither payload has been fetched, so the driver still holds both.
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 2u);

  EXPECT_EQ(server->ReceivePayload(*a, nullptr), 0);  // a null buffer cancels
  // The payload is already gone, so a second cancel finds nothing.
  EXPECT_EQ(server->CancelPayload(*a), -ENOENT);
  std::thread other([&] {
    HardwareBufferImpl into(200, 0);
    // The payload belongs to the message and the service, not to the thread that received the
    // message.
    EXPECT_EQ(server->ReceivePayload(*b, &into), 0);
    EXPECT_EQ(ReadBuffer(&into), Pattern(200, 5));
  });
  other.join();
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
  client->Close();
  server->Close();
}

}  // namespace
}  // namespace oskel
