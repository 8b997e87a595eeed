/*
 * Drives a CommandProcessor end to end over a simulated link and checks the statuses, payloads,
 * error lines and device requests that come out. The fixture puts a simulated link, ION and IPU in
 * place, runs the processor's serving loop on a thread and connects a client; a test then sends
 * batches of text-format commands and reads the reply that a flush triggers. Expected failures are
 * compared with the Android log captured in this process, and hardware effects with what the
 * simulated IPU recorded. Ids must rise within a queue, so tests carry an id counter along, and
 * they drain the log and the request record between steps so that leftovers of one step do not
 * disturb the next. Two tests without the fixture cover the counter behind the timestamps.
 */
#include "ipu/command/processor/command_processor.h"

#include <android/log.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "google/protobuf/empty.pb.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "ipu/command/buffer_allocator/buffer_allocator_ion_impl.h"
#include "ipu/command/processor/client/command_client.h"
#include "ipu/command/processor/hal_types.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace ipu {
namespace {

namespace ipu_driver = platform::ipu_driver;

using ::ipu_client::CommandClient;
using ::ipu_client::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Link port used on both sides: SetUp() gives it to the processor and Connect() to the client, so
// the two have to agree.
constexpr int32_t kPort = 13;
// Upper bound for a reply that is expected to come. It can be generous because an arriving reply
// ends the wait, so the full time is spent just when something is broken. Tests that expect
// silence pass their own short limit instead, such as 100 ms.
constexpr absl::Duration kReplyTimeout = absl::Seconds(20);

// Parses one command from protobuf text format. A text that does not parse is a non-fatal failure
// that prints the text, and the caller goes on with whatever was read, so later mismatches in the
// same test may be mere consequences of it.
CommandMessage Cmd(const std::string& text) {
  CommandMessage cmd;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &cmd)) << text;
  return cmd;
}

// Builds a batch with the commands in the given order, which is also the order their ids are
// judged in. The queue id is passed on unchecked, so a test can address a queue the processor
// refuses, such as 32.
CommandMessages Batch(uint32_t q_id, const std::vector<std::string>& commands) {
  CommandMessages batch;
  batch.set_q_id(q_id);
  for (const std::string& text : commands) *batch.add_cmds() = Cmd(text);
  return batch;
}

// Keeps the order of the reply, so a comparison with ElementsAre checks the sequence of the
// answers as well as their presence.
std::vector<uint64_t> Ids(const CommandStatusMessages& statuses) {
  std::vector<uint64_t> ids;
  for (const CommandStatusMessage& status : statuses.statuses()) ids.push_back(status.cmd_id());
  return ids;
}

// Runs parallel to Ids(): the entry at a given position in both lists describes the same command.
std::vector<CommandStatusMessage::Error> Errors(const CommandStatusMessages& statuses) {
  std::vector<CommandStatusMessage::Error> errors;
  for (const CommandStatusMessage& status : statuses.statuses()) errors.push_back(status.error());
  return errors;
}

// The text of a captured log entry without its "<file>:<line> " prefix.
std::string EntryText(const base_testing::AndroidLogEntry& entry) {
  std::string text = entry.text;
  // The line end goes first so that expected texts can be written without it. An entry "a.cc:12
  // Bad id\n" comes out as "Bad id".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The cut is at the first blank, so blanks inside the message survive. A text without a blank is
  // returned whole.
  const size_t blank = text.find(' ');
  return blank == std::string::npos ? text : text.substr(blank + 1);
}

// A command processor serving the simulated link in this process, on simulated ION and IPU
// devices, with a client connected to it.
class CommandProcessorTest : public ::testing::Test {
 protected:
  // Link, devices and log capture are in place before the allocator and the processor are created,
  // so what those open or log lands in the simulations. The processor is left built but not
  // serving: a test can still adjust it, for example with SetVirtualCounterForTesting() or
  // SetWaitSliceForTesting(), before Serve() starts the thread.
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("cmdrunner_processor_test.XXXXXX");
    char* pattern = pattern_path.data();
    // mkdtemp() replaces the six trailing X characters in place, so it needs the string's own
    // writable buffer. The unique name is copied into run_dir_ afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
    ion_ = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, ion_heaps_);
    platform::RegisterDevice(platform::kIonDevicePath, ion_);
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice(platform::kIpuDevicePath, ipu_);
    base_testing::InstallAndroidLogCapture();

    std::unique_ptr<oskel::BufferAllocator> allocator = oskel::BufferAllocatorIon::Create();
    // The allocator is checked here because it is moved into the processor below and cannot be
    // looked at from the test after that.
    ASSERT_NE(allocator, nullptr);
    processor_ = std::make_unique<CommandProcessor>(oskel::Comm::Create(oskel::Comm::SERVER),
                                                    std::make_unique<IpuHardwareSetup>(),
                                                    std::move(allocator));
    processor_->set_port(kPort);
    processor_->SetOpenBackoffForTesting(1, 20);
  }

  // The order matters. Closing the client ends the connection the serving loop is busy with, the
  // join makes sure no thread still uses processor_, and the devices and the link are withdrawn
  // after the processor is gone. The two checks cover a test that never called Serve(). A test
  // should open as many connections as it announced to Serve(), because the join waits for Run()
  // to return.
  void TearDown() override {
    if (client_ != nullptr) client_->Close();
    if (server_.joinable()) server_.join();
    processor_.reset();
    client_.reset();
    platform::UnregisterDevice(platform::kIpuDevicePath);
    platform::UnregisterDevice(platform::kIonDevicePath);
    platform::oskelcomm::UninstallSimulatedLink();
    // The directory is unique to this test instance, so removing it recursively does not touch
    // another test's files.
    std::string command = "rm -rf '" + run_dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Serves `connections` link connections on a thread, and connects the first client.
  void Serve(uint32_t connections = 1) {
    // Run() gets the count less one, so Serve(2) calls Run(1), and the count must be at least 1
    // for the unsigned subtraction to make sense. The lambda copies `connections` because the
    // thread outlives this call.
    server_ = std::thread([this, connections] { processor_->Run(connections - 1); });
    Connect();
  }

  void Connect() {
    // Allows up to 10 seconds for the connection. That is why Serve() can call this right after
    // starting the thread, and a test right after Disconnect(), without a separate signal that the
    // port is open.
    client_ = CommandClient::Connect(kPort, absl::Seconds(10));
    ASSERT_NE(client_, nullptr);
  }

  // Closes the client; the processor sees the link go down.
  void Disconnect() {
    // The explicit Close() comes before the pointer is dropped, and client_ is null until the next
    // Connect(), so no Execute() may come in between.
    client_->Close();
    client_.reset();
  }

  // Sends one batch and waits for one reply. The batch needs a flush, because replies are sent for
  // flushes and not for batches; without one this waits for the whole of kReplyTimeout, records a
  // failure and returns an empty reply. `payload` may be null; otherwise its bytes travel with the
  // batch for a BUFFER_WRITE to take.
  Reply Execute(const CommandMessages& batch, const std::string* payload = nullptr) {
    EXPECT_EQ(client_->Send(batch, payload), 0);
    Reply reply;
    EXPECT_TRUE(client_->WaitForReply(&reply, kReplyTimeout));
    return reply;
  }

  // Executes the commands on queue 0 followed by a flush with id `flush_id`.
  Reply ExecuteWithFlush(std::vector<std::string> commands, uint64_t flush_id,
                         const std::string* payload = nullptr) {
    // The flush goes last, so the reply holds the statuses of the given commands, anything still
    // pending on queue 0, and the flush's own status as the final entry. With one command and
    // nothing pending, that is status 0 for the command and status 1 for the flush. `flush_id` has
    // to lie above the ids in `commands`, or the flush itself is answered with ERROR_INVALID.
    commands.push_back("cmd_id: " + std::to_string(flush_id) + " type: CTRL_FLUSH_STATUSES");
    return Execute(Batch(0, commands), payload);
  }

  // The ERROR texts logged since the last call, without the file and line.
  std::vector<std::string> TakeErrors() {
    // Taking the log empties it, including the entries of other priorities that are skipped here.
    // Tests also call this without using the result, to throw away lines that a preparing step has
    // logged.
    std::vector<std::string> errors;
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      if (entry.priority == ANDROID_LOG_ERROR) errors.push_back(EntryText(entry));
    }
    return errors;
  }

  // Uses two ids on queue 0, `cmd_id` for the allocation and `cmd_id` + 1 for the flush: after
  // Allocate(1, 4096) the next free id is 3. The returned handle is what later commands name in
  // their text.
  int32_t Allocate(uint64_t cmd_id, uint32_t size) {
    Reply reply = ExecuteWithFlush(
        {"cmd_id: " + std::to_string(cmd_id) + " type: BUFFER_ALLOC buf_alloc { size: " +
         std::to_string(size) + " align: 64 }"},
        cmd_id + 1);
    EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
    return reply.statuses.statuses(0).buf_alloc().handle();
  }

  // Heaps the simulated ION will offer. SetUp() reads the list when it creates the device, so a
  // derived fixture has to change it earlier, in its constructor.
  std::vector<platform::IonHeap> ion_heaps_ = platform::DefaultIonHeaps();
  // Fresh directory given to the simulated link; TearDown() deletes it with its contents.
  std::string run_dir_;
  std::shared_ptr<platform::SimulatedIon> ion_;
  // Held here as well as by the device registry, so a test can inject failures and read back state
  // while the processor uses the device. It also lets a test withdraw the device node and register
  // the same instance again.
  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::unique_ptr<CommandProcessor> processor_;
  // Runs the serving loop. It is not joinable until Serve() has been called, which TearDown()
  // relies on.
  std::thread server_;
  std::unique_ptr<CommandClient> client_;
};

// ---------------------------------------------------------------------------------------------
// Batches, ids, queues and flushes.

TEST_F(CommandProcessorTest, FlushSendsThePendingStatusesOfEarlierBatchesInOrder) {
  Serve();
  // This batch has no flush, so no reply would come and Send() is used instead of Execute(). Its
  // status stays pending on the queue until the flush with id 3 collects ids 1, 2 and 3 together.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 1 type: IPU_GET_HW_CONFIG"})), 0);
  Reply reply = Execute(Batch(0, {"cmd_id: 2 type: BUFFER_ALLOC buf_alloc { size: 64 }",
                                  "cmd_id: 3 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_EQ(reply.statuses.q_id(), 0u);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(1, 2, 3));
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  EXPECT_FALSE(reply.has_payload);

  // The next flush carries only what came after the previous one.
  reply = Execute(Batch(0, {"cmd_id: 4 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(4));
}

// The last accepted id starts at 0, so id 0 is refused. Id 5 is accepted although 1 to 4 were
// skipped, the second 5 fails against 5, and 6 and 9 pass. A refused command keeps its place in
// the reply, but its handler does not run, which is why status 0 has no timestamp.
TEST_F(CommandProcessorTest, CommandIdsMustRiseStrictlyFromOne) {
  Serve();
  Reply reply = Execute(Batch(0, {"cmd_id: 0 type: CTRL_GET_TIMESTAMP",
                                  "cmd_id: 5 type: CTRL_GET_TIMESTAMP",
                                  "cmd_id: 5 type: CTRL_GET_TIMESTAMP",
                                  "cmd_id: 6 type: CTRL_GET_TIMESTAMP",
                                  "cmd_id: 9 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(0, 5, 5, 6, 9));
  EXPECT_THAT(Errors(reply.statuses),
              ElementsAre(CommandStatusMessage::ERROR_INVALID, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_INVALID, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_NONE));
  EXPECT_FALSE(reply.statuses.statuses(0).has_ctrl_get_timestamp());
  EXPECT_THAT(TakeErrors(), ElementsAre("Received command with invalid ID: id = 0, expected > 0",
                                        "Received command with invalid ID: id = 5, expected > 5"));

  // Ids rise across batches too.
  reply = Execute(Batch(0, {"cmd_id: 3 type: CTRL_GET_TIMESTAMP",
                            "cmd_id: 10 type: CTRL_FLUSH_STATUSES"}));
  // The flush with id 9 counted like any other command, so id 3 of the next batch is measured
  // against 9. The refused 3 does not lower that mark, and 10 passes.
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_INVALID,
                                                  CommandStatusMessage::ERROR_NONE));
  EXPECT_THAT(TakeErrors(), ElementsAre("Received command with invalid ID: id = 3, expected > 9"));
}

TEST_F(CommandProcessorTest, TypesWithoutHandlerAreInvalidAndStillRaiseTheLastId) {
  Serve();
  // Types of the other revision (401, 601, 701), types both name but this one does not execute, and
  // numbers nobody names.
  const std::vector<int> types = {0, 103, 401, 601, 701, 603, 604, 718, 720, 721, 722, 723, 999};
  CommandMessages batch;
  // The thirteen types take ids 1 to 13, the repeated command uses 13 again and the flush takes
  // 14. The repeat is of a type that does execute, so its refusal with "id = 13, expected > 13"
  // can come from the id alone: a command with a rejected type has moved the mark forward.
  uint64_t id = 0;
  for (int type : types) {
    CommandMessage* cmd = batch.add_cmds();
    cmd->set_cmd_id(++id);
    // The cast lets through numbers that have no enumerator.
    cmd->set_type(static_cast<CommandMessage::Type>(type));
  }
  // Gives two of the rejected commands a filled body: index 2 is type 401 and index 1 is type 103.
  // The body makes no difference to the answer.
  batch.mutable_cmds(2)->mutable_dma_release()->set_chan_id(1);
  batch.mutable_cmds(1)->mutable_exec_buffer()->add_buffer_handles(3);
  // The same id again after a rejected type.
  CommandMessage* repeated = batch.add_cmds();
  repeated->set_cmd_id(id);
  repeated->set_type(CommandMessage::CTRL_GET_TIMESTAMP);
  *batch.add_cmds() = ipu_client::MakeFlush(++id);

  Reply reply = Execute(batch);
  // One status per type, plus one for the repeated id and one for the flush: 13 + 2 = 15.
  ASSERT_EQ(reply.statuses.statuses_size(), static_cast<int>(types.size()) + 2);
  std::vector<std::string> expected_errors;
  for (size_t i = 0; i < types.size(); ++i) {
    const CommandStatusMessage& status = reply.statuses.statuses(i);
    EXPECT_EQ(status.cmd_id(), i + 1);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_INVALID) << types[i];
    // A refused command carries an error code and no result body.
    EXPECT_EQ(status.status_oneof_case(), CommandStatusMessage::STATUS_ONEOF_NOT_SET);
    expected_errors.push_back("Received command with invalid Type: id = " + std::to_string(i + 1));
  }
  EXPECT_EQ(reply.statuses.statuses(types.size()).error(), CommandStatusMessage::ERROR_INVALID);
  expected_errors.push_back("Received command with invalid ID: id = " + std::to_string(types.size()) +
                            ", expected > " + std::to_string(types.size()));
  EXPECT_EQ(TakeErrors(), expected_errors);
}

TEST_F(CommandProcessorTest, QueuesAreIndependent) {
  Serve();
  // Left unflushed on purpose. Id 7 must not stop queue 1 from starting at id 1, must not show up
  // in the replies of queues 1 and 31, and must still be there when queue 0 flushes with id 8.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 7 type: CTRL_GET_TIMESTAMP"})), 0);
  // Queue 1 has its own ids and statuses.
  Reply reply = Execute(Batch(1, {"cmd_id: 1 type: CTRL_GET_TIMESTAMP",
                                  "cmd_id: 2 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_EQ(reply.statuses.q_id(), 1u);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(1, 2));
  reply = Execute(Batch(31, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  // 31 is the highest queue id that is served; the next test shows 32 being refused.
  EXPECT_EQ(reply.statuses.q_id(), 31u);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(1));
  reply = Execute(Batch(0, {"cmd_id: 8 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_EQ(reply.statuses.q_id(), 0u);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(7, 8));
  EXPECT_THAT(TakeErrors(), ElementsAre());
}

TEST_F(CommandProcessorTest, BatchForQueue32IsDroppedWithItsPayload) {
  Serve();
  const std::string payload(256, 'x');
  // Even the flush inside a dropped batch is not answered, so waiting for a reply here would run
  // into the time limit. The answer from queue 31 below shows that the processor has moved past
  // this batch and still serves.
  ASSERT_EQ(client_->Send(Batch(32, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}), &payload), 0);
  // The queue that is served replies; nothing came for queue 32.
  Reply reply = Execute(Batch(31, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_EQ(reply.statuses.q_id(), 31u);
  EXPECT_FALSE(client_->WaitForReply(&reply, absl::Milliseconds(100)));
  EXPECT_THAT(TakeErrors(), ElementsAre("Received command batch with invalid queue ID: 32"));
  // A payload is a separate DMA part that the link holds until it is received or cancelled. A
  // count of 0 shows that dropping the batch did not leave its 256 bytes behind.
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
}

TEST_F(CommandProcessorTest, BatchThatDoesNotParseIsDroppedAndServingGoesOn) {
  Serve();
  const std::string payload(128, 'y');
  // A command whose bytes hold wire type 7, which does not exist: the body does not parse.
  google::protobuf::Empty bad_wire_type;
  // An Empty message has no fields of its own and serialises just its unknown fields, which makes
  // it a carrier for bytes that the setters of CommandMessages would not produce. The bytes go
  // under field number 2, where the receiver expects a command. The low three bits of a tag byte
  // are its wire type, and for 0x0f they are 7.
  bad_wire_type.GetReflection()->MutableUnknownFields(&bad_wire_type)->AddLengthDelimited(
      2, std::string("\x0f\x01\x02", 3));
  ASSERT_EQ(client_->Send(bad_wire_type, &payload), 0);
  // A string field holding invalid UTF-8 fails the parse too.
  std::string command = Cmd("cmd_id: 1 type: IPU_INIT ipu_init { cfg_or_dev_path: \"x\" }")
                            .SerializeAsString();
  // Swaps the one character of the path for 0xff, a byte that does not occur in valid UTF-8. One
  // byte replaces another, so the length prefixes stay right and the parse fails on the string's
  // content rather than on its framing.
  command[command.size() - 1] = '\xff';
  google::protobuf::Empty bad_utf8;
  bad_utf8.GetReflection()->MutableUnknownFields(&bad_utf8)->AddLengthDelimited(2, command);
  ASSERT_EQ(client_->Send(bad_utf8), 0);

  // The second bad batch held a command with id 1. Since it was dropped as a whole it did not
  // advance the queue, and id 1 is still accepted here.
  Reply reply = Execute(Batch(0, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(1));
  std::vector<std::string> errors = TakeErrors();
  // Counted by prefix, so that further error lines around the two dropped batches do not matter.
  int dropped = 0;
  for (const std::string& error : errors) {
    if (absl::StartsWith(error, "Received command batch that does not parse")) ++dropped;
  }
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(platform::oskelcomm::HeldDmaPartCount(), 0u);
}

TEST_F(CommandProcessorTest, FlushWithNothingPendingSendsItsOwnStatus) {
  Serve();
  // A flush is a command with an id and a status of its own, so a queue that has done nothing yet
  // still answers with one entry.
  Reply reply = Execute(Batch(5, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  ASSERT_EQ(reply.statuses.statuses_size(), 1);
  EXPECT_EQ(reply.statuses.statuses(0).cmd_id(), 1u);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
}

// Control and buffer batches of an idle queue run on the receiving thread; behind a batch that is
// still executing they wait their turn, and a queue in a wait holds up no other queue's answers.
TEST_F(CommandProcessorTest, ControlBatchesKeepTheirQueuesOrderAndAreNotHeldUpByAWait) {
  Serve();
  // The interrupt has to be acquired before it can be waited for, and acquiring needs the HAL that
  // IPU_INIT creates.
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_INIT ipu_init {}",
                                  "cmd_id: 2 type: IRQ_ACQUIRE irq_acquire { irq_id: 5 }"},
                                 3);
  ASSERT_EQ(reply.statuses.statuses_size(), 3);
  // The time-out is the largest int64 value, so the wait is ended by the interrupt raised below
  // and not by time.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 4 type: IRQ_WAIT irq_wait { timeout_ns: 9223372036854775807 "
                                    "irqs { irq_id: 5 required: true } }"})),
            0);
  // These two commands would run on the receiving thread if queue 0 were idle. Behind the wait
  // they have to queue up, or the reply would list them before id 4 or leave id 4 out.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 5 type: CTRL_GET_TIMESTAMP", "cmd_id: 6 type: CTRL_FLUSH_STATUSES"})),
            0);
  // Queue 1 answers while queue 0 waits (for an interrupt only raised afterwards).
  reply = Execute(Batch(1, {"cmd_id: 1 type: BUFFER_ALLOC buf_alloc { size: 64 }",
                            "cmd_id: 2 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_EQ(reply.statuses.q_id(), 1u);
  // Raised after queue 1 has answered, which shows that its answer did not depend on queue 0's
  // wait ending.
  ipu_->RaiseInterrupt(5);
  ASSERT_TRUE(client_->WaitForReply(&reply, kReplyTimeout));
  EXPECT_EQ(reply.statuses.q_id(), 0u);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(4, 5, 6));
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
}

// Every flush is answered: one whose id does not rise gets ERROR_INVALID but still sends what is
// pending, and the largest id lets the queue go on from 1.
TEST_F(CommandProcessorTest, EveryFlushIsAnsweredWhateverItsId) {
  Serve();
  // One batch for queue 0 with the ids and errors that its reply must hold. The cases share the
  // queue, so each starts from the mark the one before it left; changing their order changes what
  // they expect.
  struct Case {
    std::vector<std::string> commands;
    std::vector<uint64_t> ids;
    std::vector<CommandStatusMessage::Error> errors;
  };
  const auto kNone = CommandStatusMessage::ERROR_NONE;
  const auto kInvalid = CommandStatusMessage::ERROR_INVALID;
  // The last accepted id runs through the cases like this: it stays 0 after the refused flush 0,
  // becomes 5, stays 5 while flushes 5 and 3 are refused, and goes back to the start after the
  // largest id, so that 1 and 2 pass. The largest id on a flush sends it back once more, and the
  // final flush with id 1 passes too.
  const std::vector<Case> cases = {
      // The first flush of a new queue with id 0.
      {{"cmd_id: 0 type: CTRL_FLUSH_STATUSES"}, {0}, {kInvalid}},
      // After id 5 a flush with id 5, then one with id 3: both answered with what is pending.
      {{"cmd_id: 5 type: CTRL_GET_TIMESTAMP", "cmd_id: 5 type: CTRL_FLUSH_STATUSES"},
       {5, 5},
       {kNone, kInvalid}},
      {{"cmd_id: 3 type: CTRL_FLUSH_STATUSES"}, {3}, {kInvalid}},
      // The largest id executes; the ids start again from 1.
      {{"cmd_id: 18446744073709551615 type: CTRL_GET_TIMESTAMP",
        "cmd_id: 1 type: CTRL_GET_TIMESTAMP", "cmd_id: 2 type: CTRL_FLUSH_STATUSES"},
       {18446744073709551615ull, 1, 2},
       {kNone, kNone, kNone}},
      // The largest id on the flush itself: the next flush may be 1.
      {{"cmd_id: 18446744073709551615 type: CTRL_FLUSH_STATUSES"}, {18446744073709551615ull}, {kNone}},
      {{"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}, {1}, {kNone}},
  };
  for (const Case& c : cases) {
    Reply reply;
    ASSERT_EQ(client_->Send(Batch(0, c.commands)), 0);
    // A shorter limit than kReplyTimeout: an unanswered flush is the very failure this test looks
    // for, so it should show up soon.
    ASSERT_TRUE(client_->WaitForReply(&reply, absl::Seconds(5))) << c.commands.back();
    EXPECT_EQ(Ids(reply.statuses), c.ids) << c.commands.back();
    EXPECT_EQ(Errors(reply.statuses), c.errors) << c.commands.back();
  }
  // The line for id 3 still reads "expected > 5", because refused ids leave the mark where it was.
  // The largest ids log nothing, being accepted.
  std::vector<std::string> errors = TakeErrors();
  EXPECT_THAT(errors, ElementsAre("Received command with invalid ID: id = 0, expected > 0",
                                  "Received command with invalid ID: id = 5, expected > 5",
                                  "Received command with invalid ID: id = 3, expected > 5"));
}

// A client that never flushes: the queue keeps a bounded number of statuses, refuses the first
// command beyond them, drops the rest until the flush, and serves normally afterwards.
TEST_F(CommandProcessorTest, UnflushedStatusesAreBounded) {
  Serve();
  // The limit is 4096, as the log line expected below spells out.
  constexpr int kLimit = CommandProcessor::kMaxUnflushedStatuses;
  uint64_t id = 0;
  // Sends batches of 1000 until the limit is passed by more than 100. `sent` runs through 0, 1000,
  // 2000, 3000 and 4000, which makes five batches with ids 1 to 5000, and the flush gets id 5001.
  // No reply comes in between, as none of these batches holds a flush.
  for (int sent = 0; sent < kLimit + 100; sent += 1000) {
    CommandMessages batch;
    batch.set_q_id(2);
    for (int i = 0; i < 1000; ++i) {
      *batch.add_cmds() = ipu_client::MakeCommand(++id, CommandMessage::CTRL_GET_TIMESTAMP);
    }
    ASSERT_EQ(client_->Send(batch), 0);
  }
  CommandMessages flush;
  flush.set_q_id(2);
  *flush.add_cmds() = ipu_client::MakeFlush(++id);
  Reply reply = Execute(flush);
  // The reply holds 4096 executed commands, one ERROR_FAILED for id 4097 and the flush's own
  // status, 4098 in total. Ids 4098 to 5000 were dropped without a status, so beyond the limit a
  // client cannot match statuses to commands by counting.
  ASSERT_EQ(reply.statuses.statuses_size(), kLimit + 2);
  EXPECT_EQ(reply.statuses.statuses(kLimit - 1).cmd_id(), static_cast<uint64_t>(kLimit));
  EXPECT_EQ(reply.statuses.statuses(kLimit - 1).error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(reply.statuses.statuses(kLimit).cmd_id(), static_cast<uint64_t>(kLimit + 1));
  EXPECT_EQ(reply.statuses.statuses(kLimit).error(), CommandStatusMessage::ERROR_FAILED);
  // The flush executes although the queue is full; otherwise the queue could not be emptied again.
  EXPECT_EQ(reply.statuses.statuses(kLimit + 1).cmd_id(), id);
  EXPECT_EQ(reply.statuses.statuses(kLimit + 1).error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_THAT(TakeErrors(),
              ElementsAre("Queue 2 holds 4096 statuses that were never flushed: command id = 4097 "
                          "and those after it are not executed until the next flush"));
  // Afterwards the queue serves as before.
  reply = Execute(Batch(2, {"cmd_id: 6000 type: CTRL_GET_TIMESTAMP",
                            "cmd_id: 6001 type: CTRL_FLUSH_STATUSES"}));
  // Ids 6000 and 6001 lie above the flush's 5001, so they meet the rule for rising ids whether or
  // not the dropped ids counted.
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(6000, 6001));
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
}

// Buffers outlive the connection: a client that never frees them meets the limits, across
// reconnections too, until it frees one.
TEST_F(CommandProcessorTest, AllocatedBuffersAreBoundedAcrossReconnections) {
  Serve(2);
  // One byte above the byte limit: 268435456 + 1 = 268435457. No buffer exists at this point, so
  // the refusal rests on the size alone.
  const uint64_t too_large = CommandProcessor::kMaxBufferBytes + 1;
  Reply reply = ExecuteWithFlush(
      {"cmd_id: 1 type: BUFFER_ALLOC buf_alloc { size: " + std::to_string(too_large) + " }"}, 2);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
  EXPECT_THAT(TakeErrors(), ElementsAre("BufferAlloc failed: 0 buffers of 0 bytes are allocated; the "
                                        "command processor holds at most 256 buffers of 268435456 "
                                        "bytes together (asked for 268435457 bytes)"));
  // The count limit, 256 according to the log text above.
  constexpr int kCount = static_cast<int>(CommandProcessor::kMaxBuffers);
  CommandMessages batch;
  uint64_t id = 2;
  // Runs one time more than the limit: 257 allocations with ids 3 to 259, then the flush with id
  // 260. At 4096 bytes apiece, 256 buffers take 1048576 bytes, far below the byte limit, so the
  // 257th fails on the count.
  for (int i = 0; i <= kCount; ++i) {
    CommandMessage* cmd = batch.add_cmds();
    *cmd = ipu_client::MakeCommand(++id, CommandMessage::BUFFER_ALLOC);
    cmd->mutable_buf_alloc()->set_size(4096);
  }
  *batch.add_cmds() = ipu_client::MakeFlush(++id);
  reply = Execute(batch);
  ASSERT_EQ(reply.statuses.statuses_size(), kCount + 2);
  EXPECT_EQ(reply.statuses.statuses(kCount - 1).error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(reply.statuses.statuses(kCount).error(), CommandStatusMessage::ERROR_FAILED);
  // Kept across the reconnection, to free one of the buffers from the new connection.
  const int32_t first = reply.statuses.statuses(0).buf_alloc().handle();
  TakeErrors();

  // The new connection starts its ids at 1 again, but the 256 buffers of the old one still count.
  Disconnect();
  Connect();
  const std::string alloc = "type: BUFFER_ALLOC buf_alloc { size: 4096 }";
  reply = ExecuteWithFlush({"cmd_id: 1 " + alloc,
                            "cmd_id: 2 type: BUFFER_FREE buf_free { handle: " + std::to_string(first) + " }",
                            "cmd_id: 3 " + alloc},
                           4);
  // The first allocation meets the full limit, the free makes room for one buffer, and the second
  // allocation takes that room.
  EXPECT_THAT(Errors(reply.statuses),
              ElementsAre(CommandStatusMessage::ERROR_FAILED, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_NONE));
  EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr("BufferAlloc failed: 256 buffers of 1048576 bytes")));
}

// ---------------------------------------------------------------------------------------------
// Timestamps.

uint64_t test_count = 0;
// Readings that the fake counter hands out. The two functions below carry no state of their own,
// so the values live at namespace scope; a test sets them before Serve() starts the thread that
// reads them.
uint64_t test_frequency = 1;
uint64_t TestCount() { return test_count; }
uint64_t TestFrequency() { return test_frequency; }

TEST(CounterToNanosecondsTest, ConvertsWithoutOverflow) {
  struct Case {
    uint64_t count;
    uint64_t frequency;
    int64_t nanoseconds;
  };
  // Three ticks at 19200000 Hz are 3 * 10^9 / 19200000 = 156.25 ns, cut to 156. With 2^40 ticks
  // the product with 10^9 is about 1.1 * 10^21, more than 64 bits hold, yet the quotient must be
  // exact. The largest count at 2^40 Hz is a fraction of a nanosecond short of 2^24 seconds, hence
  // 16777215999999999. At 10^9 Hz the largest count would give 2^64 - 1 ns, which is held at the
  // int64 maximum.
  const Case cases[] = {
      {0, 19200000, 0},
      {19200000, 19200000, 1000000000},
      {3, 19200000, 156},  // 156.25 truncated
      {3000000005ull, 1000000000, 3000000005},
      // count * 10^9 exceeds 64 bits: still exact.
      {1ull << 40, 19200000, 57266230613333},
      {std::numeric_limits<uint64_t>::max(), 1ull << 40, 16777215999999999},
      // Beyond int64: the largest value.
      {std::numeric_limits<uint64_t>::max(), 1000000000, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CounterToNanoseconds(c.count, c.frequency), c.nanoseconds)
        << c.count << " / " << c.frequency;
  }
}

TEST_F(CommandProcessorTest, GetTimestampReadsTheVirtualCounter) {
  test_count = 96000000;  // 5 s at 19.2 MHz
  test_frequency = 19200000;
  // Installed before Serve(), while no other thread uses the processor.
  processor_->SetVirtualCounterForTesting(VirtualCounter{&TestCount, &TestFrequency});
  Serve();
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: CTRL_GET_TIMESTAMP"}, 2);
  const CommandStatusMessage& status = reply.statuses.statuses(0);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(status.ctrl_get_timestamp().timestamp_ns(), 5000000000);
}

TEST(VirtualCounterTest, SystemCounterRises) {
  const VirtualCounter counter = VirtualCounter::System();
  const int64_t first = CounterToNanoseconds(counter.read_count(), counter.read_frequency());
  absl::SleepFor(absl::Milliseconds(2));
  const int64_t second = CounterToNanoseconds(counter.read_count(), counter.read_frequency());
  // The sleep lasts at least 2 ms, which gives the lower bound of 2000000 ns. There is no upper
  // bound, since a busy machine may sleep much longer.
  EXPECT_GE(second - first, 2000000);
}

// ---------------------------------------------------------------------------------------------
// Buffers.

TEST_F(CommandProcessorTest, WrittenBufferComesBackAsTheFlushPayload) {
  Serve();
  const int32_t handle = Allocate(1, 4096);
  std::string data(4096, '\0');
  // The byte pattern repeats after 256 bytes, so a copy shifted by either of the offsets named
  // below, 99 or 7, would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string h = std::to_string(handle);
  // Ids start at 3 because Allocate() used 1 and 2. The write takes the batch's payload, the read
  // marks the buffer to go out with the next flush, and the flush sends it. The bytes arrive as
  // the payload of the reply and not inside the status of the read.
  Reply reply = ExecuteWithFlush({"cmd_id: 3 type: BUFFER_WRITE buf_write { handle: " + h +
                                      " size: 4096 offset: 99 }",
                                  "cmd_id: 4 type: BUFFER_READ buf_read { handle: " + h +
                                      " size: 4096 offset: 7 }"},
                                 5, &data);
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  ASSERT_TRUE(reply.has_payload);
  EXPECT_EQ(reply.payload, data);  // offsets are not used: the whole buffer

  // The payload went with that flush only.
  reply = ExecuteWithFlush({}, 6);
  EXPECT_FALSE(reply.has_payload);
  EXPECT_THAT(TakeErrors(), ElementsAre());
}

// True once the simulated link holds no DMA part, polling until the time limit.
bool NoDmaPartHeldWithin(absl::Duration limit) {
  // The count is tested before the clock, so an idle link gives true at once, even with a limit of
  // zero. Polling is needed because the part is released on another thread.
  const absl::Time deadline = absl::Now() + limit;
  while (platform::oskelcomm::HeldDmaPartCount() != 0) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

TEST_F(CommandProcessorTest, BufferCommandsRefuseWhatDoesNotFit) {
  Serve();
  const int32_t handle = Allocate(1, 4096);
  const std::string h = std::to_string(handle);
  const std::string payload(4096, 'p');
  const std::string short_payload(100, 's');
  // A command that must be refused, the payload sent along with it (null for none), and the one
  // error line it must log. The payload pointers refer to strings of this test, which outlive the
  // table.
  struct Case {
    std::string command;
    const std::string* payload;
    CommandStatusMessage::Error error;
    std::string log;
  };
  // The writes separate the two size checks. Size 16 without a payload fails against the payload's
  // 0 bytes; size 100 with a payload of 100 bytes passes that check and fails against the buffer's
  // 4096. A read has to name the exact buffer size as well, so 4095 is refused although it would
  // fit.
  const Case cases[] = {
      {"type: BUFFER_ALLOC", nullptr, CommandStatusMessage::ERROR_INVALID,
       "BufferAlloc missing buf_alloc field"},
      {"type: BUFFER_FREE", nullptr, CommandStatusMessage::ERROR_INVALID,
       "BufferFree missing buf_free field"},
      {"type: BUFFER_READ", nullptr, CommandStatusMessage::ERROR_INVALID,
       "BufferRead missing buf_read field"},
      {"type: BUFFER_WRITE", nullptr, CommandStatusMessage::ERROR_INVALID,
       "BufferWrite missing buf_write field"},
      {"type: BUFFER_FREE buf_free { handle: 999 }", nullptr, CommandStatusMessage::ERROR_INVALID,
       "BufferFree failed: unknown buffer handle: 999"},
      {"type: BUFFER_READ buf_read { handle: 999 size: 4096 }", nullptr,
       CommandStatusMessage::ERROR_INVALID, "BufferRead unknown buffer handle: 999"},
      {"type: BUFFER_READ buf_read { handle: " + h + " size: 4095 }", nullptr,
       CommandStatusMessage::ERROR_INVALID, "BufferRead size mismatch: size: 4095 vs buf_size: 4096"},
      {"type: BUFFER_WRITE buf_write { handle: " + h + " size: 16 }", nullptr,
       CommandStatusMessage::ERROR_INVALID,
       "BufferWrite size mismatch: size: 16 vs message payload size: 0"},
      {"type: BUFFER_WRITE buf_write { handle: 999 size: 4096 }", &payload,
       CommandStatusMessage::ERROR_INVALID, "BufferWrite unknown buffer handle: 999"},
      {"type: BUFFER_WRITE buf_write { handle: " + h + " size: 100 }", &short_payload,
       CommandStatusMessage::ERROR_INVALID, "BufferWrite size mismatch: size: 100 vs buf_size: 4096"},
  };
  // Allocate() used ids 1 and 2; from here each case takes two, one for its command and one for
  // the flush.
  uint64_t id = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Reply reply = ExecuteWithFlush({"cmd_id: " + std::to_string(id) + " " + c.command}, id + 1,
                                   c.payload);
    id += 2;
    ASSERT_EQ(reply.statuses.statuses_size(), 2);
    EXPECT_EQ(reply.statuses.statuses(0).error(), c.error);
    EXPECT_THAT(TakeErrors(), ElementsAre(c.log));
    // A refused write's payload is cancelled, not left with the link. The statuses are flushed
    // from inside the batch and the payload is cancelled when the batch ends, so the reply can
    // arrive first: wait (bounded) for the cancel.
    EXPECT_TRUE(NoDmaPartHeldWithin(absl::Seconds(10)));
  }
}

TEST_F(CommandProcessorTest, FreeAcceptsAHandleOnceAndAPendingReadKeepsTheBuffer) {
  Serve();
  const int32_t handle = Allocate(1, 64);
  const std::string h = std::to_string(handle);
  std::string data(64, 'd');
  Reply reply = ExecuteWithFlush({"cmd_id: 3 type: BUFFER_WRITE buf_write { handle: " + h +
                                      " size: 64 }",
                                  "cmd_id: 4 type: BUFFER_READ buf_read { handle: " + h +
                                      " size: 64 }",
                                  "cmd_id: 5 type: BUFFER_READ buf_read { handle: " + h +
                                      " size: 64 }",
                                  "cmd_id: 6 type: BUFFER_FREE buf_free { handle: " + h + " }",
                                  "cmd_id: 7 type: BUFFER_FREE buf_free { handle: " + h + " }"},
                                 8, &data);
  // In order: the write, the first read, a second read that is refused while the first is pending
  // for the same flush, the free, a second free whose handle no longer exists, and the flush.
  EXPECT_THAT(Errors(reply.statuses),
              ElementsAre(CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_INVALID, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_INVALID, CommandStatusMessage::ERROR_NONE));
  // The freed buffer still travelled with the flush that its pending read belonged to.
  ASSERT_TRUE(reply.has_payload);
  EXPECT_EQ(reply.payload, data);
  std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("BufferRead failed: a read of buffer handle"));
  EXPECT_EQ(errors[1], "BufferFree failed: unknown buffer handle: " + h);
}

TEST_F(CommandProcessorTest, OnlyOneWriteOfABatchReceivesItsPayload) {
  Serve();
  // The two allocations use ids 1 to 4, so the batch below starts at 5.
  const int32_t first = Allocate(1, 32);
  const int32_t second = Allocate(3, 32);
  std::string data(32, 'w');
  Reply reply = ExecuteWithFlush(
      {"cmd_id: 5 type: BUFFER_WRITE buf_write { handle: " + std::to_string(first) + " size: 32 }",
       "cmd_id: 6 type: BUFFER_WRITE buf_write { handle: " + std::to_string(second) + " size: 32 }"},
      7, &data);
  // The first write takes the payload away, so the second finds 0 bytes and fails the size check.
  // The position in the batch decides who gets the data.
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_INVALID,
                                                  CommandStatusMessage::ERROR_NONE));
  EXPECT_THAT(TakeErrors(),
              ElementsAre("BufferWrite size mismatch: size: 32 vs message payload size: 0"));
}

// ION without the heap the allocator asks for.
class CommandProcessorWithoutCarveoutTest : public CommandProcessorTest {
 protected:
  // The base class has already filled ion_heaps_ with the defaults, so the list is emptied and
  // rebuilt without heap 2. The constructor is the place for this because SetUp() passes the list
  // to the simulated ION.
  CommandProcessorWithoutCarveoutTest() {
    ion_heaps_.clear();
    for (const platform::IonHeap& heap : platform::DefaultIonHeaps()) {
      if (heap.id != 2) ion_heaps_.push_back(heap);
    }
  }
};

TEST_F(CommandProcessorWithoutCarveoutTest, AllocationFailureAnswersFailed) {
  Serve();
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: BUFFER_ALLOC buf_alloc { size: 4096 }"}, 2);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
  // Without the body a client cannot take a default value for the handle of a real buffer.
  EXPECT_FALSE(reply.statuses.statuses(0).has_buf_alloc());
  std::vector<std::string> errors = TakeErrors();
  // Layers below the processor may log lines of their own first, so the processor's line is looked
  // for at the end. Other tests that use errors.back() do so in the same way.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "BufferAlloc failed: AllocateBuffer() failed: ");
}

// ---------------------------------------------------------------------------------------------
// IPU, DMA and interrupt commands.

// The single-line text of a command, as the log lines append it.
std::string WithCommand(const std::string& message, const std::string& command_text) {
  // The text is parsed and printed again instead of being appended as written, because the log
  // holds protobuf's own rendering, whose spacing differs from the literals used here.
  return message + " Command: " + Cmd(command_text).ShortDebugString();
}

TEST_F(CommandProcessorTest, HalCommandsBeforeIpuInitAreInvalidAndTouchNoDevice) {
  Serve();
  // Pairs of the name that starts the failure line and the command without its id. Commands that
  // need a body have a usable one, with the enums they convert filled in, because a missing or
  // unconvertible body is answered with another error before the HAL is looked at.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IpuReset", "type: IPU_RESET"},
      {"IpuAcquireResources", "type: IPU_ACQUIRE_RESOURCES ipu_acquire_resources { stp_id_mask: 2 }"},
      {"IpuReleaseResources", "type: IPU_RELEASE_RESOURCES"},
      {"DmaAcquire", "type: DMA_ACQUIRE dma_acquire { chan_id: 1 }"},
      {"DmaBindIrq", "type: DMA_BIND_IRQ dma_bind_irq { chan_id: 1 irq_id: 1 }"},
      {"DmaStart", "type: DMA_START dma_start { chan_id: 1 }"},
      {"IrqAcquire", "type: IRQ_ACQUIRE irq_acquire { irq_id: 1 }"},
      {"IrqRelease", "type: IRQ_RELEASE irq_release { irq_id: 1 }"},
      {"IrqAck", "type: IRQ_ACK irq_ack { irq_id_mask: 1 }"},
      {"IrqWait", "type: IRQ_WAIT irq_wait { timeout_ns: 1 irqs { irq_id: 1 required: true } }"},
      {"LbpAcquire", "type: LBP_ACQUIRE lbp_acquire { lbp_id: 0 }"},
      {"LbSetup", "type: LB_SETUP lb_setup { padding { method: METHOD_DONT } "
                  "addr_mode: ADDRESS_MODE_ABSTRACT }"},
      {"StpAcquire", "type: STP_ACQUIRE stp_acquire { stp_id: 1 }"},
      {"StpBindIrq", "type: STP_BIND_IRQ stp_bind_irq { stp_id: 1 irq_id: 1 }"},
      {"StpUnbindIrq", "type: STP_UNBIND_IRQ stp_unbind_irq { stp_id: 1 }"},
      {"StpStart", "type: STP_START stp_start { stp_id: 1 }"},
      {"StpGetState", "type: STP_GET_STATE stp_get_state { stp_id: 1 }"},
      {"StpGetAllState", "type: STP_GET_ALL_STATE"},
      {"StpSetProgramName", "type: STP_SET_PROGRAM_NAME stp_set_program_name { stp_id: 1 }"},
      {"StpReset", "type: STP_RESET stp_reset { stp_id: 1 }"},
      {"StpResetAll", "type: STP_RESET_ALL"},
      {"StpResumeOrStart", "type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }"},
      {"StpWaitAll", "type: STP_WAIT_ALL"},
      {"StpWriteRam", "type: STP_WRITE_SCRAM stp_write_ram { stp_id: 1 data: \"ab\" }"},
      {"ProcessPmonAcquire", "type: PMON_ACQUIRE pmon_acquire { block: PMON_BLOCK_DMA }"},
      {"ProcessPmonRelease", "type: PMON_RELEASE pmon_release { block: PMON_BLOCK_DMA }"},
      {"ProcessPmonWriteConfig",
       "type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_DMA } dec {} inc {} }"},
      {"ProcessPmonWriteVal",
       "type: PMON_WRITE_VAL pmon_write_val { id { block: PMON_BLOCK_DMA } value {} }"},
      {"ProcessPmonReadVal", "type: PMON_READ_VAL pmon_read_val { id { block: PMON_BLOCK_DMA } }"},
      {"ProcessPmonEnable", "type: PMON_ENABLE pmon_enable { block: PMON_BLOCK_DMA }"},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string command = "cmd_id: " + std::to_string(id) + " " + c.second;
    Reply reply = ExecuteWithFlush({command}, id + 1);
    id += 2;
    EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_INVALID);
    // Exactly one line is expected, so a command must stop at the missing HAL and not run into
    // further failures.
    EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand(c.first + " failed: not initialized.", command)));
  }
  // A DMA set-up that passes every other check is refused the same way.
  const int32_t handle = Allocate(id, 64);
  // This command needs the handle of a real buffer, which is why it is not in the table.
  // Allocate() used `id` and `id` + 1, so the set-up takes `id` + 2 and its flush `id` + 3.
  const std::string setup =
      "cmd_id: " + std::to_string(id + 2) +
      " type: DMA_SETUP dma_setup { src_terminal: TERMINAL_DRAM dst_terminal: TERMINAL_LBP "
      "buf_desc { layout: LAYOUT_LINEAR rgba_packing: RGBA_PACKING_DISABLED encoding: ENCODING_FLAT "
      "swizzle: SWIZZLE_DISABLED share_fd: " + std::to_string(handle) + " } }";
  Reply reply = ExecuteWithFlush({setup}, id + 3);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_INVALID);
  EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand("DmaSetup failed: not initialized.", setup)));
  // The request record was not drained before in this test, so this covers the whole run: none of
  // the commands reached the device.
  EXPECT_THAT(ipu_->TakeRequests(), ElementsAre());
}

TEST_F(CommandProcessorTest, MissingBodiesAreAnsweredWithTheirCodeAndText) {
  Serve();
  // `with_command` tells whether the log line ends with the command's text. IPU_INIT is the
  // exception in the table twice over: its line does not, and it is answered with ERROR_INVALID
  // where the others get ERROR_INTERNAL.
  struct Case {
    std::string type;
    CommandStatusMessage::Error error;
    std::string message;
    bool with_command;
  };
  const Case cases[] = {
      {"IPU_INIT", CommandStatusMessage::ERROR_INVALID, "IpuInit missing ipu_init field", false},
      {"IPU_ACQUIRE_RESOURCES", CommandStatusMessage::ERROR_INTERNAL,
       "IpuAcquireResources missing ipu_acquire_resources field", true},
      {"DMA_ACQUIRE", CommandStatusMessage::ERROR_INTERNAL, "DmaAcquire missing dma_acquire field.",
       true},
      {"DMA_BIND_IRQ", CommandStatusMessage::ERROR_INTERNAL,
       "DmaBindIrq missing dma_bind_irq field.", true},
      {"DMA_SETUP", CommandStatusMessage::ERROR_INTERNAL, "DmaSetup missing dma_setup field.", true},
      {"DMA_START", CommandStatusMessage::ERROR_INTERNAL, "DmaStart missing dma_start field.", true},
      {"IRQ_ACQUIRE", CommandStatusMessage::ERROR_INTERNAL, "IrqAcquire missing irq_acquire field.",
       true},
      {"IRQ_RELEASE", CommandStatusMessage::ERROR_INTERNAL, "IrqRelease missing irq_release field.",
       true},
      {"IRQ_ACK", CommandStatusMessage::ERROR_INTERNAL, "IrqAck missing irq_ack field.", true},
      {"IRQ_WAIT", CommandStatusMessage::ERROR_INTERNAL, "IrqWait missing irq_wait field.", true},
      {"LBP_ACQUIRE", CommandStatusMessage::ERROR_INTERNAL,
       "LbpAcquire missing lbp_acquire field.", true},
      {"LB_SETUP", CommandStatusMessage::ERROR_INTERNAL, "LbSetup missing lb_setup field.", true},
      {"STP_ACQUIRE", CommandStatusMessage::ERROR_INTERNAL, "StpAcquire missing stp_acquire field",
       true},
      {"STP_BIND_IRQ", CommandStatusMessage::ERROR_INTERNAL,
       "StpBindIrq missing stp_bind_irq field", true},
      {"STP_UNBIND_IRQ", CommandStatusMessage::ERROR_INTERNAL,
       "StpUnbindIrq missing stp_unbind_irq field", true},
      {"STP_START", CommandStatusMessage::ERROR_INTERNAL, "StpStart missing stp_start field", true},
      {"STP_GET_STATE", CommandStatusMessage::ERROR_INTERNAL,
       "StpGetState missing stp_get_state field", true},
      {"STP_SET_PROGRAM_NAME", CommandStatusMessage::ERROR_INTERNAL,
       "StpSetProgramName missing stp_set_program_name field", true},
      {"STP_RESET", CommandStatusMessage::ERROR_INTERNAL, "StpReset missing stp_reset field", true},
      {"STP_RESUME_OR_START", CommandStatusMessage::ERROR_INTERNAL,
       "StpResumeOrStart missing stp_resume_or_start field", true},
      {"STP_WRITE_SCRAM", CommandStatusMessage::ERROR_INTERNAL,
       "StpWriteRam missing stp_write_ram field", true},
      {"STP_WRITE_SDRAM", CommandStatusMessage::ERROR_INTERNAL,
       "StpWriteRam missing stp_write_ram field", true},
      {"PMON_ACQUIRE", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonAcquire missing pmon_acquire field", true},
      {"PMON_RELEASE", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonRelease missing pmon_release field", true},
      {"PMON_WRITE_CONFIG", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonWriteConfig missing pmon_write_config field", true},
      {"PMON_WRITE_VAL", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonWriteVal missing pmon_write_val field", true},
      {"PMON_READ_VAL", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonReadVal missing read_val field", true},
      {"PMON_ENABLE", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonEnable missing pmon_enable field", true},
  };
  // With and without a HAL: the body is checked first.
  uint64_t id = 1;
  // Runs the same table without and then with a HAL and expects the same answers. IPU_INIT is in
  // the table too, and in the second round it still reports its missing body rather than that a
  // HAL already exists. `id` carries on across both rounds, since the queue stays the same.
  for (bool initialized : {false, true}) {
    if (initialized) {
      Reply reply = ExecuteWithFlush({"cmd_id: " + std::to_string(id) + " type: IPU_INIT ipu_init {}"},
                                     id + 1);
      ASSERT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
      id += 2;
      TakeErrors();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      // A body of another command does not count.
      const std::string command =
          "cmd_id: " + std::to_string(id) + " type: " + c.type + " buf_free { handle: 1 }";
      Reply reply = ExecuteWithFlush({command}, id + 1);
      id += 2;
      EXPECT_EQ(reply.statuses.statuses(0).error(), c.error);
      EXPECT_THAT(TakeErrors(),
                  ElementsAre(c.with_command ? WithCommand(c.message, command) : c.message));
    }
  }
}

TEST_F(CommandProcessorTest, IpuInitConfiguresOnceAndCleanupReleasesTheHal) {
  Serve();
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_GET_HW_CONFIG"}, 2);
  ASSERT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
  // Before the first IPU_INIT: the setup's default configuration.
  const proto::HardwareConfig& defaults = reply.statuses.statuses(0).ipu_get_hw_config();
  EXPECT_EQ(defaults.hardware_id(), -1);
  EXPECT_TRUE(defaults.has_hardware_version_major());
  EXPECT_EQ(defaults.num_stencil_processors(), 1);

  reply = ExecuteWithFlush({"cmd_id: 3 type: IPU_INIT ipu_init {}",
                            "cmd_id: 4 type: IPU_INIT ipu_init {}",
                            "cmd_id: 5 type: IPU_GET_HW_CONFIG",
                            "cmd_id: 6 type: IPU_CLEANUP",
                            "cmd_id: 7 type: IPU_CLEANUP",
                            "cmd_id: 8 type: IPU_INIT ipu_init { cfg_or_dev_path: \"/dev/ipu\" }",
                            "cmd_id: 9 type: IPU_RESET"},
                           10);
  // In order: IPU_INIT, a second one refused because the HAL exists, the configuration, the
  // clean-up, a second clean-up refused because the HAL is gone, the new IPU_INIT, the reset and
  // the flush.
  EXPECT_THAT(Errors(reply.statuses),
              ElementsAre(CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_INVALID,
                          CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_INVALID, CommandStatusMessage::ERROR_NONE,
                          CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_NONE));
  // After configuration: the built-in configuration of the device's hardware id with its counts.
  const proto::HardwareConfig& configured = reply.statuses.statuses(2).ipu_get_hw_config();
  EXPECT_EQ(configured.hardware_id(), 8);
  EXPECT_EQ(configured.num_stencil_processors(), 8);
  EXPECT_EQ(configured.num_line_buffer_pools(), 9);
  EXPECT_EQ(configured.execution_platform(), proto::HardwareConfig::DEVICE);
  EXPECT_THAT(TakeErrors(),
              ElementsAre(WithCommand("IpuInit failed: already initialized.",
                                      "cmd_id: 4 type: IPU_INIT ipu_init {}"),
                          "IpuCleanup failed: not initialized."));
  // The second IPU_INIT did not configure again (its path, a missing node, was not opened).
  int capability_requests = 0;
  // Ids 3 and 8 each create a hardware abstraction, and id 3 configures as well, which makes three
  // requests. Configuring again for id 8 would add a fourth.
  for (const platform::SimulatedIpu::Request& request : ipu_->TakeRequests()) {
    if (request.request == IpuHardwareSetup::kTessarelCapabilitiesRequest) ++capability_requests;
  }
  EXPECT_EQ(capability_requests, 3);  // configuration, then each hardware abstraction's own
}

TEST_F(CommandProcessorTest, IpuInitFailures) {
  Serve();
  // A device path the setup does not accept, then a node that is missing.
  Reply reply = ExecuteWithFlush(
      {"cmd_id: 1 type: IPU_INIT ipu_init { cfg_or_dev_path: \"/etc/passwd\" }",
       "cmd_id: 2 type: IPU_INIT ipu_init { cfg_or_dev_path: \"/dev/ipu\" }"},
      3);
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_FAILED,
                                                  CommandStatusMessage::ERROR_FAILED,
                                                  CommandStatusMessage::ERROR_NONE));
  std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 4u);  // the setup's own line before each of ours
  // Entries 0 and 2 are the setup's lines, 1 and 3 the processor's. The error texts belong to
  // EINVAL for the path that is not accepted and ENOENT for the node that does not exist.
  EXPECT_EQ(errors[1], WithCommand("IpuInit failed to setup hardware.",
                                   "cmd_id: 1 type: IPU_INIT ipu_init { cfg_or_dev_path: "
                                   "\"/etc/passwd\" }") +
                           " Error: Invalid argument");
  EXPECT_EQ(errors[3], WithCommand("IpuInit failed to setup hardware.",
                                   "cmd_id: 2 type: IPU_INIT ipu_init { cfg_or_dev_path: "
                                   "\"/dev/ipu\" }") +
                           " Error: No such file or directory");

  // Configured, but the hardware abstraction cannot initialise, then cannot open the device.
  reply = ExecuteWithFlush({"cmd_id: 4 type: IPU_INIT ipu_init {}", "cmd_id: 5 type: IPU_CLEANUP"},
                           6);
  // Leaves the hardware configured but without a HAL. The two failures that follow need this
  // state: a capability request that fails from now on is the one of the hardware abstraction and
  // not that of the configuration.
  ASSERT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  ipu_->FailNextRequests(IpuHardwareSetup::kTessarelCapabilitiesRequest, EIO);
  reply = ExecuteWithFlush({"cmd_id: 7 type: IPU_INIT ipu_init {}"}, 8);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
  errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "IpuInit failed to initialize hardware: Input/output error");

  // With the node gone, opening the device fails. It is registered again as soon as the reply is
  // in, with the same simulation, so that the last IPU_INIT of the test finds it.
  platform::UnregisterDevice(platform::kIpuDevicePath);
  reply = ExecuteWithFlush({"cmd_id: 9 type: IPU_INIT ipu_init {}"}, 10);
  platform::RegisterDevice(platform::kIpuDevicePath, ipu_);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
  EXPECT_THAT(TakeErrors(), ElementsAre("IpuInit failed to create HAL."));

  // The configuration stayed: the next IPU_INIT only creates the hardware abstraction.
  reply = ExecuteWithFlush({"cmd_id: 11 type: IPU_INIT ipu_init {}"}, 12);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
}

TEST_F(CommandProcessorTest, SimpleHalCommandsSucceedAndReportDeviceFailures) {
  Serve();
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_INIT ipu_init {}"}, 2);
  ASSERT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
  // Each case: the command, the name in its failure line, and whether that line ends with it.
  struct Case {
    std::string command;
    std::string name;
    bool with_command;
  };
  // The cases run in this order on one HAL and build on one another: channel 0 and interrupt 0 are
  // acquired before they are bound, and the interrupt is released last.
  const Case cases[] = {
      {"type: IPU_RESET", "IpuReset", true},
      {"type: IPU_ACQUIRE_RESOURCES ipu_acquire_resources { stp_id_mask: 6 lbp_id_mask: 1 "
       "dma_chan_id_mask: 12 irq_id_mask: 12 timeout_ns: 1000000 }",
       "IpuAcquireResources", false},
      {"type: IPU_RELEASE_RESOURCES", "IpuReleaseResources", false},
      {"type: DMA_ACQUIRE dma_acquire { chan_id: 0 }", "DmaAcquire", true},
      {"type: IRQ_ACQUIRE irq_acquire { irq_id: 0 }", "IrqAcquire", true},
      {"type: DMA_BIND_IRQ dma_bind_irq { chan_id: 0 irq_id: 0 }", "DmaBindIrq", true},
      {"type: DMA_BIND_IRQ dma_bind_irq { chan_id: 0 irq_id: -1 }", "DmaBindIrq", true},
      {"type: IRQ_RELEASE irq_release { irq_id: 0 }", "IrqRelease", true},
  };
  uint64_t id = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // It succeeds, and the device saw one request for it.
    ipu_->TakeRequests();
    const std::string command = "cmd_id: " + std::to_string(id) + " " + c.command;
    reply = ExecuteWithFlush({command}, id + 1);
    id += 2;
    EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
    EXPECT_THAT(TakeErrors(), ElementsAre());
    std::vector<platform::SimulatedIpu::Request> requests = ipu_->TakeRequests();
    // One request per command is what lets the second half of the loop learn which request number
    // to make fail, without listing it in the table.
    ASSERT_EQ(requests.size(), 1u);

    // The same request failing in the device.
    ipu_->FailNextRequests(requests[0].request, EIO);
    const std::string failing = "cmd_id: " + std::to_string(id) + " " + c.command;
    reply = ExecuteWithFlush({failing}, id + 1);
    id += 2;
    EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
    std::vector<std::string> errors = TakeErrors();
    ASSERT_FALSE(errors.empty());
    const std::string message = c.name + " failed: Input/output error";
    EXPECT_EQ(errors.back(), c.with_command ? WithCommand(message, failing) : message);
  }
  // The hardware abstraction acknowledges interrupts without a request.
  ipu_->TakeRequests();
  // The loop uses four ids for each of its eight cases, 3 to 34, so ids from 100 on are free.
  reply = ExecuteWithFlush({"cmd_id: 100 type: IRQ_ACK irq_ack { irq_id_mask: 255 }"}, 101);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_THAT(ipu_->TakeRequests(), ElementsAre());
  // A channel that was never set up cannot start.
  reply = ExecuteWithFlush({"cmd_id: 102 type: DMA_ACQUIRE dma_acquire { chan_id: 3 }",
                            "cmd_id: 103 type: DMA_START dma_start { chan_id: 3 }"},
                           104);
  // Acquiring channel 3 succeeds and starting it fails, so the failure is about the missing set-up
  // and not about ownership.
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_FAILED,
                                                  CommandStatusMessage::ERROR_NONE));
  std::vector<std::string> errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), WithCommand("DmaStart failed: Invalid argument",
                                       "cmd_id: 103 type: DMA_START dma_start { chan_id: 3 }"));
}

// A DMA set-up on channel 0 of a 16 x 4 image of 8-bit pixels in the buffer of `handle`, from DRAM
// into line buffer 0 of pool 0.
CommandMessage DmaSetup(uint64_t cmd_id, int32_t handle) {
  // A valid set-up that exactly fills its buffer: 4 rows with a stride of 16 bytes are 64 bytes,
  // the size the test allocates. One byte of offset or of extra length is therefore already too
  // much. `share_fd` carries the buffer handle from BUFFER_ALLOC, not a file descriptor.
  return Cmd("cmd_id: " + std::to_string(cmd_id) +
             " type: DMA_SETUP dma_setup { chan_id: 0 src_terminal: TERMINAL_DRAM "
             "dst_terminal: TERMINAL_LBP lb_addr { base_pool: 0 lb_id: 0 } buf_desc { width: 16 "
             "height: 4 planes: 1 components_per_plane: 1 layout: LAYOUT_LINEAR rgba_packing: "
             "RGBA_PACKING_DISABLED encoding: ENCODING_FLAT bits_per_component: 8 "
             "pixelgroup_size_in_pixels: 1 pixelgroup_stride_in_bits: 8 row_stride_in_bytes: 16 "
             "plane_stride_in_bytes: 64 swizzle: SWIZZLE_DISABLED memory_space: MEMORY_SPACE_HOST "
             "share_fd: " + std::to_string(handle) + " } sheet_size { x: 16 y: 4 } stripe_height: 4 "
             "noc_outstanding: 1 retry_interval: 100 }");
}

TEST_F(CommandProcessorTest, DmaSetupConvertsChecksAndAttaches) {
  Serve();
  const int32_t handle = Allocate(1, 64);
  Reply reply = ExecuteWithFlush({"cmd_id: 3 type: IPU_INIT ipu_init {}",
                                  "cmd_id: 4 type: DMA_ACQUIRE dma_acquire { chan_id: 0 }"},
                                 5);
  ASSERT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  using Body = CommandMessage::DmaSetup;
  using Desc = CommandMessage::DmaSetup::BufferDesc;
  // `change` edits a fresh copy of the valid set-up, so a case states just what differs from it.
  // The two cases about channels and acceptance at the end of the table show the unchanged set-up
  // passing and the device having the last word.
  struct Case {
    std::function<void(Body*)> change;
    CommandStatusMessage::Error error;
    std::string message;  // the log line without the command; none when empty
  };
  const Case cases[] = {
      // Conversions, in their order; a terminal of 0 fails before the buffer is looked up.
      {[](Body* b) {
         // Both the terminal and the handle are wrong here. The terminal is the one reported,
         // which fixes the order of the checks.
         b->set_src_terminal(Body::TERMINAL_UNKNOWN);
         b->mutable_buf_desc()->set_share_fd(999);
       },
       CommandStatusMessage::ERROR_INTERNAL, "DmaSetup ProtoToDmaChannelTerminal failed."},
      {[](Body* b) { b->set_dst_terminal(static_cast<Body::Terminal>(5)); },
       CommandStatusMessage::ERROR_INTERNAL, "DmaSetup ProtoToDmaChannelTerminal failed."},
      {[](Body* b) { b->mutable_buf_desc()->clear_layout(); }, CommandStatusMessage::ERROR_INTERNAL,
       "DmaSetup ProtoToBufferLayout failed."},
      {[](Body* b) { b->mutable_buf_desc()->clear_rgba_packing(); },
       CommandStatusMessage::ERROR_INTERNAL, "DmaSetup ProtoToBufferRGBAPacking failed."},
      {[](Body* b) { b->mutable_buf_desc()->set_encoding(static_cast<Desc::Encoding>(6)); },
       CommandStatusMessage::ERROR_INTERNAL, "DmaSetup ProtoToBufferEncoding failed."},
      {[](Body* b) { b->mutable_buf_desc()->clear_swizzle(); }, CommandStatusMessage::ERROR_INTERNAL,
       "DmaSetup ProtoToBufferSwizzle failed."},
      {[](Body* b) { b->mutable_buf_desc()->set_memory_space(static_cast<Desc::MemorySpace>(3)); },
       CommandStatusMessage::ERROR_INTERNAL, "DmaSetup ProtoToBufferMemorySpace failed."},
      {[](Body* b) { b->mutable_buf_desc()->set_share_fd(999); },
       CommandStatusMessage::ERROR_INVALID, "DmaSetup unknown buffer handle: 999"},
      // The memory side must lie in the buffer.
      {[](Body* b) { b->mutable_buf_desc()->set_share_offset_bytes(1); },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: offset 1 and length 64 do not fit the buffer of 64 bytes"},
      {[](Body* b) { b->set_length_in_bytes(65); }, CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: offset 0 and length 65 do not fit the buffer of 64 bytes"},
      {[](Body* b) {
         // The offset is 2^63 - 8 = 9223372036854775800. Adding the length of 8 gives 2^63, one
         // more than an int64 holds, so a plain comparison of offset + length with the buffer size
         // would not do.
         b->set_length_in_bytes(8);
         b->mutable_buf_desc()->set_share_offset_bytes(std::numeric_limits<int64_t>::max() - 7);
       },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: offset 9223372036854775800 and length 8 do not fit the "
       "buffer of 64 bytes"},
      {[](Body* b) { b->mutable_buf_desc()->set_share_offset_bytes(-8); },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: offset -8 and length 64 do not fit the buffer of 64 bytes"},
      {[](Body* b) {
         // The fourth plane would start at 3 * 2^62, beyond the int64 range. The extent cannot be
         // given as a number, so the case has a message of its own instead of the one with offset
         // and length.
         b->mutable_buf_desc()->set_planes(4);
         b->mutable_buf_desc()->set_plane_stride_in_bytes(int64_t{1} << 62);
       },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: the buffer description spans more bytes than any buffer "
       "holds"},
      {[](Body* b) {
         // A manually configured description of several planes does not settle the buffer's size
         // by itself, and no length is given, so the set-up is refused even though two planes with
         // a stride of 32 might seem to fit.
         b->mutable_buf_desc()->set_planes(2);
         b->mutable_buf_desc()->set_plane_stride_in_bytes(32);
         b->mutable_buf_desc()->set_manually_configured(true);
       },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: the size of a manually configured buffer of several planes "
       "needs length_in_bytes"},
      // Values the hardware abstraction does not take.
      {[](Body* b) { b->set_src_terminal(Body::TERMINAL_LBP); }, CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: no transfer from LBP to LBP"},
      {[](Body* b) { b->set_noc_outstanding(9); }, CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: outstanding NoC requests must be 1 to 8"},
      {[](Body* b) { b->set_stripe_height(0); }, CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: sheet size, stripe height and retry interval must be "
       "positive"},
      {[](Body* b) { b->mutable_image_offset()->set_x(2); }, CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: offsets must be multiples of 4"},
      {[](Body* b) { b->mutable_buf_desc()->set_layout(Desc::LAYOUT_TILED_PLANE_INTERLEAVED); },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: the DMA engine takes linear and tiled layouts only"},
      {[](Body* b) {
         // With a stencil processor as the destination, lb_offset.y is taken as the number of one
         // of its memories, as the expected message shows.
         b->set_dst_terminal(Body::TERMINAL_STP);
         b->mutable_lb_offset()->set_y(3);
       },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: stencil-processor memory 3 does not exist"},
      {[](Body* b) { b->mutable_lb_addr()->set_slice_id_width(1); },
       CommandStatusMessage::ERROR_INVALID,
       "DmaSetup invalid configuration: line buffers spanning pools need a newer IPU"},
      // Accepted; then a channel this client does not hold, which the device refuses.
      {[](Body*) {}, CommandStatusMessage::ERROR_NONE, ""},
      {[](Body* b) { b->set_chan_id(5); }, CommandStatusMessage::ERROR_FAILED,
       "DmaSetup failed: Operation not permitted"},
  };
  // Ids 1 to 5 went to the allocation, IPU_INIT, DMA_ACQUIRE and their flushes.
  uint64_t id = 6;
  for (const Case& c : cases) {
    // Built anew in each round, so the changes of earlier cases do not add up.
    CommandMessage cmd = DmaSetup(id, handle);
    c.change(cmd.mutable_dma_setup());
    SCOPED_TRACE(cmd.ShortDebugString());
    CommandMessages batch;
    *batch.add_cmds() = cmd;
    *batch.add_cmds() = ipu_client::MakeFlush(id + 1);
    id += 2;
    Reply reply = Execute(batch);
    EXPECT_EQ(reply.statuses.statuses(0).error(), c.error);
    std::vector<std::string> errors = TakeErrors();
    if (c.message.empty()) {
      EXPECT_THAT(errors, ElementsAre());
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(), c.message + " Command: " + cmd.ShortDebugString());
    }
  }
}

TEST_F(CommandProcessorTest, IrqWaitChecksItsIdsAndListsTheRequiredInterrupts) {
  Serve();
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_INIT ipu_init {}",
                                  "cmd_id: 2 type: IRQ_ACQUIRE irq_acquire { irq_id: 4 }",
                                  "cmd_id: 3 type: IRQ_ACQUIRE irq_acquire { irq_id: 5 }"},
                                 4);
  ASSERT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  // Each pair holds the command and the message it must log. The IPU has 48 interrupts, so valid
  // ids run from 0 to 47 and 48 is the first one beyond. A repeated id is refused even when just
  // one of its two entries is marked as required.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"cmd_id: 5 type: IRQ_WAIT irq_wait { irqs { irq_id: 4 } irqs { irq_id: 4 required: true } }",
       "IrqWait repeated interrupt id: 4"},
      {"cmd_id: 7 type: IRQ_WAIT irq_wait { irqs { irq_id: -1 } }",
       "IrqWait invalid interrupt id: -1 (the IPU has 48)"},
      {"cmd_id: 9 type: IRQ_WAIT irq_wait { irqs { irq_id: 48 required: true } }",
       "IrqWait invalid interrupt id: 48 (the IPU has 48)"},
  };
  for (const auto& c : refused) {
    // The ids 5, 7 and 9 are written into the texts, so the flush id is taken from the parsed
    // command plus one.
    reply = ExecuteWithFlush({c.first}, Cmd(c.first).cmd_id() + 1);
    EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_INVALID);
    EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand(c.second, c.first)));
  }

  // Nothing arrives within the time-out: the wait fails.
  const std::string timed_out =
      "cmd_id: 11 type: IRQ_WAIT irq_wait { timeout_ns: 1000000 irqs { irq_id: 4 required: true } }";
  // The time-out is 1000000 ns, or 1 ms, and nothing has raised interrupt 4 yet.
  reply = ExecuteWithFlush({timed_out}, 12);
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
  std::vector<std::string> errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors.back(), HasSubstr("IrqWait failed: "));
  // With an empty message WithCommand() gives just the " Command: ..." part, so the text between
  // it and the start of the line is left open.
  EXPECT_THAT(errors.back(), HasSubstr(WithCommand("", timed_out)));

  // Both fire; the status names the required one only. No time-out: the largest value.
  ipu_->RaiseInterrupt(4);
  // Both interrupts are raised before the wait is sent, so they have to be remembered until then.
  // With the largest time-out, a wait that missed them would not end by itself.
  ipu_->RaiseInterrupt(5);
  reply = ExecuteWithFlush({"cmd_id: 13 type: IRQ_WAIT irq_wait { timeout_ns: 9223372036854775807 "
                            "irqs { irq_id: 4 } irqs { irq_id: 5 required: true priority: true } }"},
                           14);
  const CommandStatusMessage& status = reply.statuses.statuses(0);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  ASSERT_EQ(status.irq_wait().irqs_size(), 1);
  EXPECT_EQ(status.irq_wait().irqs(0).irq_id(), 5);
  EXPECT_EQ(status.irq_wait().irqs(0).timestamp(), 0);
  EXPECT_THAT(TakeErrors(), ElementsAre());
}

// ---------------------------------------------------------------------------------------------
// Reconnections.

// ---------------------------------------------------------------------------------------------
// Line buffers, stencil processors and performance monitors.

class IpuUnitCommandsTest : public CommandProcessorTest {
 protected:
  // Brings the processor to the point where HAL commands work. IPU_INIT and its flush use ids 1
  // and 2, which is why next_id_ starts at 3. The log and the request record are emptied at the
  // end, so a test sees just what its own commands cause.
  void SetUp() override {
    CommandProcessorTest::SetUp();
    Serve();
    Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_INIT ipu_init {}"}, 2);
    ASSERT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
    TakeErrors();
    ipu_->TakeRequests();
  }

  // Whether this processor's client holds the resource.
  bool Held(platform::IpuResource resource, uint32_t id) {
    // An owner number above 0 counts as held. The processor is the one user of the simulated IPU
    // in these tests, so the owner is taken to be the processor.
    return ipu_->ResourceOwner(resource, id) > 0;
  }

  // Executes one command (its text without the id) and returns its status; `sent` gets the text
  // with the id.
  CommandStatusMessage Run(const std::string& command, std::string* sent = nullptr) {
    // Takes two ids on queue 0 per call, next_id_ for the command and next_id_ + 1 for the flush.
    // A test that also sends batches of its own on queue 0 has to move next_id_ past their ids.
    // `sent` exists because log lines repeat the command with its id, which the caller does not
    // know beforehand.
    const std::string text = "cmd_id: " + std::to_string(next_id_) + " " + command;
    if (sent != nullptr) *sent = text;
    Reply reply = ExecuteWithFlush({text}, next_id_ + 1);
    next_id_ += 2;
    // Two statuses mean nothing was pending from before; with an older status in the reply, entry
    // 0 would belong to another command.
    EXPECT_EQ(reply.statuses.statuses_size(), 2);
    return reply.statuses.statuses(0);
  }

  // The numbers of the requests the device received since the last call.
  std::vector<unsigned long> RequestNumbers() {
    // Draws on the same record as ipu_->TakeRequests(), so a direct call to that one also resets
    // what this returns.
    std::vector<unsigned long> numbers;
    for (const platform::SimulatedIpu::Request& request : ipu_->TakeRequests()) {
      numbers.push_back(request.request);
    }
    return numbers;
  }

  // Next free command id on queue 0. Run() raises it by two.
  uint64_t next_id_ = 3;
};

// Every command of one HAL call: the request the device sees, then the same request failing in
// the device and the failure text.
TEST_F(IpuUnitCommandsTest, SimpleCommandsReachTheDeviceAndReportItsFailures) {
  struct Case {
    std::string command;
    unsigned long request;
    std::string failure;  // the failure line's start
    bool with_command;
  };
  // The order counts: processor 2 and interrupt 5 are acquired before they are bound, and the
  // monitor block is acquired before it is enabled and released. The loop sends each command
  // twice, first with the device accepting it and then with the same request failing.
  const Case cases[] = {
      {"type: LBP_ACQUIRE lbp_acquire { lbp_id: 1 }", ipu_driver::kAllocateLbp, "LbpAcquire failed: ", true},
      {"type: STP_ACQUIRE stp_acquire { stp_id: 2 }", ipu_driver::kAllocateStp, "StpAcquire failed: ", false},
      {"type: IRQ_ACQUIRE irq_acquire { irq_id: 5 }", ipu_driver::kAllocateInterrupt, "IrqAcquire failed: ", true},
      {"type: STP_BIND_IRQ stp_bind_irq { stp_id: 2 irq_id: 5 }", ipu_driver::kBindStpInterrupt,
       "StpBindIrq failed: ", false},
      // The interrupt id is not used: the processor is unbound.
      {"type: STP_UNBIND_IRQ stp_unbind_irq { stp_id: 2 irq_id: 5 }", ipu_driver::kUnbindStpInterrupt,
       "StpUnbindIrq failed: ", false},
      {"type: STP_START stp_start { stp_id: 2 }", ipu_driver::kStartStp, "StpStart failed: ", false},
      {"type: STP_RESET stp_reset { stp_id: 2 }", ipu_driver::kResetStp, "StpReset failed: ", false},
      {"type: STP_RESET_ALL", ipu_driver::kResetAllStps, "StpResetAll failed: ", false},
      {"type: STP_GET_STATE stp_get_state { stp_id: 2 }", ipu_driver::kGetProgramState, "StpGetState failed: ", false},
      {"type: STP_GET_ALL_STATE", ipu_driver::kGetAllStpStates, "StpGetAllState failed: ", false},
      {"type: STP_WAIT_ALL", ipu_driver::kWaitAllStpsIdle, "StpWaitAll failed: ", false},
      {"type: PMON_ACQUIRE pmon_acquire { block: PMON_BLOCK_LBP }", ipu_driver::kPmonAllocate,
       "ProcessPmonAcquire failed: ", true},
      {"type: PMON_ENABLE pmon_enable { block: PMON_BLOCK_LBP core_id: 1 enable: true }", ipu_driver::kPmonEnable,
       "ProcessPmonEnable failed: ", true},
      {"type: PMON_RELEASE pmon_release { block: PMON_BLOCK_LBP }", ipu_driver::kPmonRelease,
       "ProcessPmonRelease failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandStatusMessage status = Run(c.command);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
    EXPECT_THAT(TakeErrors(), ElementsAre());
    // Exactly one request per command; an additional query or a retry would show here.
    EXPECT_THAT(RequestNumbers(), ElementsAre(c.request));

    ipu_->FailNextRequests(c.request, EIO);
    std::string sent;
    status = Run(c.command, &sent);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
    EXPECT_EQ(status.status_oneof_case(), CommandStatusMessage::STATUS_ONEOF_NOT_SET);
    std::vector<std::string> errors = TakeErrors();
    ASSERT_FALSE(errors.empty());
    const std::string message = c.failure + "Input/output error";
    EXPECT_EQ(errors.back(), c.with_command ? WithCommand(message, sent) : message);
    // Discards the requests of the failing run, so that the next case's RequestNumbers() holds
    // just its own.
    ipu_->TakeRequests();
  }
  // What the successful commands left in the device.
  EXPECT_TRUE(Held(platform::IpuResource::kLbp, 1));
  EXPECT_TRUE(Held(platform::IpuResource::kStp, 2));
  // An interrupt id of -1 means that none is bound, the result of STP_UNBIND_IRQ.
  EXPECT_EQ(ipu_->GetProcessorState(2).interrupt_id, -1);
  EXPECT_FALSE(Held(platform::IpuResource::kPerformanceMonitorBlock, 3));
}

TEST_F(IpuUnitCommandsTest, ProcessorCommandsActOnTheProcessor) {
  // With an infinite run time a started processor stays enabled until it is reset, so the states
  // checked below do not depend on timing.
  ipu_->SetProcessorRunTime(platform::DeviceClock::kInfinite);
  ASSERT_EQ(Run("type: STP_ACQUIRE stp_acquire { stp_id: 1 }").error(),
            CommandStatusMessage::ERROR_NONE);
  ASSERT_EQ(Run("type: IRQ_ACQUIRE irq_acquire { irq_id: 3 }").error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(Run("type: STP_BIND_IRQ stp_bind_irq { stp_id: 1 irq_id: 3 }").error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(ipu_->GetProcessorState(1).interrupt_id, 3);
  // Names interrupt 9, while 3 is the one bound. The binding goes away all the same, since the
  // command acts on the processor.
  EXPECT_EQ(Run("type: STP_UNBIND_IRQ stp_unbind_irq { stp_id: 1 irq_id: 9 }").error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(ipu_->GetProcessorState(1).interrupt_id, -1);

  // A program name needs no processor and reaches no device.
  ipu_->TakeRequests();
  EXPECT_EQ(Run("type: STP_SET_PROGRAM_NAME stp_set_program_name { stp_id: 7 program_name: "
                "\"blur\" }").error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_THAT(RequestNumbers(), ElementsAre());

  // Stopped: started.
  CommandStatusMessage status = Run("type: STP_GET_STATE stp_get_state { stp_id: 1 }");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_FALSE(status.stp_get_state().enabled());
  // STP_RESUME_OR_START reads the processor's state first and chooses by it: a disabled processor
  // is started, a stalled one resumed, and one that is enabled and running is refused. The test
  // takes processor 1 through these three states in turn.
  EXPECT_EQ(Run("type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }").error(),
            CommandStatusMessage::ERROR_NONE);
  std::vector<unsigned long> requests = RequestNumbers();
  // The record also holds the state queries made since it was last emptied; the start has to be
  // the last request.
  EXPECT_EQ(requests.back(), ipu_driver::kStartStp);
  EXPECT_TRUE(ipu_->GetProcessorState(1).enabled);

  status = Run("type: STP_GET_STATE stp_get_state { stp_id: 1 }");
  EXPECT_TRUE(status.stp_get_state().enabled());
  EXPECT_FALSE(status.stp_get_state().stalled());
  EXPECT_EQ(status.stp_get_state().pc(), 0);
  status = Run("type: STP_GET_ALL_STATE");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  // Bit n of the mask stands for processor n, so processor 1 alone gives 1 << 1 = 2.
  EXPECT_EQ(status.stp_get_all_state().enabled_mask(), 1u << 1);
  EXPECT_EQ(status.stp_get_all_state().stalled_mask(), 0u);
  TakeErrors();

  // Running: refused without a request beyond the state query.
  ipu_->TakeRequests();
  status = Run("type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
  EXPECT_THAT(TakeErrors(), ElementsAre("StpResumeOrStart(resume/start) failed: stp is neither "
                                        "disabled nor stalled (already started)"));
  EXPECT_THAT(RequestNumbers(), ElementsAre(ipu_driver::kGetProgramState));

  // Stalled: resumed.
  ipu_->SetProcessorStalled(1, true);
  status = Run("type: STP_GET_ALL_STATE");
  EXPECT_EQ(status.stp_get_all_state().stalled_mask(), 1u << 1);
  ipu_->TakeRequests();
  status = Run("type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }");
  // The state query comes before the resume, and no start request is made.
  EXPECT_THAT(RequestNumbers(), ElementsAre(ipu_driver::kGetProgramState, ipu_driver::kResumeStp));
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_THAT(TakeErrors(), ElementsAre());

  // Ids beyond the state record's byte would query another processor (257 is processor 1).
  std::string sent;
  status = Run("type: STP_GET_STATE stp_get_state { stp_id: 257 }", &sent);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_INVALID);
  EXPECT_FALSE(status.has_stp_get_state());
  EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand("StpGetState invalid stp_id: 257", sent)));
  status = Run("type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 257 }", &sent);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_INVALID);
  EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand("StpResumeOrStart invalid stp_id: 257", sent)));
  EXPECT_THAT(RequestNumbers(), ElementsAre());

  // The state query failing.
  ipu_->FailNextRequests(ipu_driver::kGetProgramState, EIO);
  status = Run("type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
  std::vector<std::string> errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  // The text in brackets names the step that failed: here the state query, and at the end of the
  // test the resume or start itself.
  EXPECT_EQ(errors.back(), "StpResumeOrStart(get_stp_state) failed: Input/output error");

  // Reset: idle, and the wait for all returns.
  EXPECT_EQ(Run("type: STP_RESET stp_reset { stp_id: 1 }").error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_FALSE(ipu_->GetProcessorState(1).enabled);
  EXPECT_EQ(Run("type: STP_WAIT_ALL").error(), CommandStatusMessage::ERROR_NONE);
  // Stopped again: a start with the device refusing it.
  ipu_->FailNextRequests(ipu_driver::kStartStp, EBUSY);
  status = Run("type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
  errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "StpResumeOrStart(resume/start) failed: Device or resource busy");
}

TEST_F(IpuUnitCommandsTest, WaitAllHoldsEveryOtherQueuesHalCommandUntilItEnds) {
  ipu_->SetProcessorRunTime(platform::DeviceClock::kInfinite);
  // No deadline in the device: the wait ends when it is cancelled.
  ipu_->SetIdleWaitTimeout(platform::DeviceClock::kInfinite);
  ASSERT_EQ(Run("type: STP_ACQUIRE stp_acquire { stp_id: 1 }").error(),
            CommandStatusMessage::ERROR_NONE);
  ASSERT_EQ(Run("type: STP_START stp_start { stp_id: 1 }").error(), CommandStatusMessage::ERROR_NONE);
  // Sent directly because Run() would sit waiting for the reply. Ids 100 and 101 leap ahead of
  // next_id_, which is moved past them later on.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 100 type: STP_WAIT_ALL",
                                    "cmd_id: 101 type: CTRL_FLUSH_STATUSES"})),
            0);
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  // Waits until the command is blocked inside the device. Sent any earlier, queue 1's query might
  // get to the HAL first, and the test would show nothing. The assertion after the loop tells
  // success from a deadline that ran out.
  while (ipu_->BlockedRequestCount() == 0 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  ASSERT_EQ(ipu_->BlockedRequestCount(), 1);
  // Another queue's state query waits for the HAL.
  ASSERT_EQ(client_->Send(Batch(1, {"cmd_id: 1 type: STP_GET_ALL_STATE",
                                    "cmd_id: 2 type: CTRL_FLUSH_STATUSES"})),
            0);
  Reply reply;
  // Silence for 100 ms stands for being held up; control and buffer commands of another queue
  // would have been answered, as they do not need the HAL.
  EXPECT_FALSE(client_->WaitForReply(&reply, absl::Milliseconds(100)));
  // The wait ends in the device: both queues answer.
  ipu_->CancelWaits();
  Reply first;
  Reply second;
  ASSERT_TRUE(client_->WaitForReply(&first, kReplyTimeout));
  ASSERT_TRUE(client_->WaitForReply(&second, kReplyTimeout));
  // Once the wait has ended, the two queues answer in no fixed order, so the replies are told
  // apart by their queue id.
  const Reply& wait = first.statuses.q_id() == 0 ? first : second;
  const Reply& query = first.statuses.q_id() == 0 ? second : first;
  // The cancelled wait fails, but the flush behind it still executes and delivers that failure.
  EXPECT_THAT(Errors(wait.statuses), ElementsAre(CommandStatusMessage::ERROR_FAILED,
                                                 CommandStatusMessage::ERROR_NONE));
  EXPECT_THAT(Errors(query.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  EXPECT_EQ(query.statuses.statuses(0).stp_get_all_state().enabled_mask(), 1u << 1);
  std::vector<std::string> errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "StpWaitAll failed: Operation canceled");

  // The processor still runs: at the device's deadline the wait fails with its error.
  ipu_->SetIdleWaitTimeout(5 * 1000 * 1000);
  next_id_ = 102;  // past the batch's ids
  EXPECT_EQ(Run("type: STP_WAIT_ALL").error(), CommandStatusMessage::ERROR_FAILED);
  errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "StpWaitAll failed: Connection timed out");
}

TEST_F(IpuUnitCommandsTest, LineBufferSetupConvertsAndLaysOutTheLineBuffer) {
  ASSERT_EQ(Run("type: LBP_ACQUIRE lbp_acquire { lbp_id: 0 }").error(),
            CommandStatusMessage::ERROR_NONE);
  ipu_->TakeRequests();
  CommandStatusMessage status = Run(
      "type: LB_SETUP lb_setup { lbp_id: 0 lb_id: 1 image_width: 16 image_height: 8 "
      "num_components: 2 image_offset { x: 4 y: 8 z: 1 } num_consumers: 3 fb_rows: 8 "
      "num_reuse_rows: 2 fb_base_addr: 512 fb_offset: 4 sb_base_addr: 64 "
      "padding { method: METHOD_PERIODIC value_or_period: 9 region { left: 1 right: 2 } } "
      "enable_chaining: true addr_mode: ADDRESS_MODE_PHYSICAL }");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_THAT(TakeErrors(), ElementsAre());
  std::vector<unsigned long> requests = RequestNumbers();
  ASSERT_EQ(requests.size(), 1u);
  // The arguments are the pool and the line buffer, matching lbp_id 0 and lb_id 1 of the command.
  // Most numbers in the command differ from one another, so fields that were mixed up would show
  // in the comparisons below.
  const platform::SimulatedIpu::LineBufferSetup setup = ipu_->GetLineBufferSetup(0, 1);
  EXPECT_TRUE(setup.configured);
  EXPECT_EQ(setup.image_width, 16u);
  EXPECT_EQ(setup.image_height, 8u);
  EXPECT_EQ(setup.num_components, 2u);
  EXPECT_EQ(setup.image_offset_x, 4);
  EXPECT_EQ(setup.image_offset_y, 8);
  EXPECT_EQ(setup.image_offset_z, 1u);
  EXPECT_EQ(setup.num_consumers, 3u);
  EXPECT_EQ(setup.fb_rows, 8u);
  EXPECT_EQ(setup.num_reuse_rows, 2u);
  EXPECT_EQ(setup.fb_base_addr, 512u);
  EXPECT_EQ(setup.fb_offset, 4);
  EXPECT_EQ(setup.sb_base_addr, 64u);
  EXPECT_EQ(setup.padding_method, 2u);  // periodic
  EXPECT_EQ(setup.padding_value_or_period, 9u);
  // The hardware abstraction may use either of two request forms. Chaining and physical addressing
  // are compared for the newer form alone, so the test holds with either.
  if (requests[0] == ipu_driver::kSetupLineBufferNewer) {
    EXPECT_TRUE(setup.chaining);
    EXPECT_TRUE(setup.physical_addressing);
  } else {
    EXPECT_EQ(requests[0], ipu_driver::kSetupLineBufferOlder);
  }

  // The device refusing it (a line buffer of no rows).
  std::string sent;
  // fb_rows is left out and therefore 0. The processor's own checks let that pass, so the refusal
  // comes from the device and is answered with ERROR_FAILED; values the processor turns down
  // itself give ERROR_INVALID.
  status = Run("type: LB_SETUP lb_setup { lbp_id: 0 lb_id: 1 image_width: 16 image_height: 8 "
               "num_components: 1 padding { method: METHOD_DONT } "
               "addr_mode: ADDRESS_MODE_ABSTRACT }",
               &sent);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
  std::vector<std::string> errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), WithCommand("LbSetup failed: Invalid argument", sent));
}

TEST_F(IpuUnitCommandsTest, LineBufferSetupRefusesWhatTheHalWouldNotAccept) {
  ASSERT_EQ(Run("type: LBP_ACQUIRE lbp_acquire { lbp_id: 0 }").error(),
            CommandStatusMessage::ERROR_NONE);
  // The two enums that must convert before any value is checked. The cases append one bad value to
  // it, so the trailing blank is needed.
  const std::string valid = "padding { method: METHOD_DONT } addr_mode: ADDRESS_MODE_ABSTRACT ";
  struct Case {
    std::string fields;
    CommandStatusMessage::Error error;
    std::string message;
  };
  // The first case lacks both enums and reports the padding method, which shows the order of the
  // conversions. In the value cases, fb_rows -4 is a multiple of 4 and so fails on its sign, while
  // 6 is positive and fails on divisibility. An offset of -1 is reported as not being a multiple
  // of 4. Omitted fields are 0 and pass these checks.
  const Case cases[] = {
      // Conversions, in order: the padding method (absent is 0), then the address mode.
      {"", CommandStatusMessage::ERROR_INTERNAL, "LbSetup ProtoToPaddingMethod failed."},
      {"addr_mode: ADDRESS_MODE_ABSTRACT", CommandStatusMessage::ERROR_INTERNAL,
       "LbSetup ProtoToPaddingMethod failed."},
      {"padding { method: 6 } addr_mode: ADDRESS_MODE_ABSTRACT", CommandStatusMessage::ERROR_INTERNAL,
       "LbSetup ProtoToPaddingMethod failed."},
      {"padding { method: METHOD_DONT }", CommandStatusMessage::ERROR_INTERNAL,
       "LbSetup ProtoToAddressMode failed."},
      {"padding { method: METHOD_MIRROR } addr_mode: 3", CommandStatusMessage::ERROR_INTERNAL,
       "LbSetup ProtoToAddressMode failed."},
      // Values the hardware abstraction does not accept.
      {valid + "fb_rows: -4", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: fb_rows is negative"},
      {valid + "sb_rows: -4", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: sb_rows is negative"},
      {valid + "sb_enable: true", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: sb_cols must be positive with sb_enable"},
      {valid + "fb_rows: 6", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: fb_rows is not a multiple of 4"},
      {valid + "sb_rows: 2", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: sb_rows is not a multiple of 4"},
      {valid + "fb_offset: 3", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: fb_offset is not a multiple of 4"},
      {valid + "sb_cols: 5", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: sb_cols is not a multiple of 4"},
      {valid + "num_reuse_rows: -1", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: num_reuse_rows is negative"},
      {valid + "image_offset { x: 2 }", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: image_offset.x is not a multiple of 4"},
      {valid + "image_offset { y: -1 }", CommandStatusMessage::ERROR_INVALID,
       "LbSetup invalid configuration: image_offset.y is not a multiple of 4"},
  };
  ipu_->TakeRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string sent;
    const CommandStatusMessage status =
        Run("type: LB_SETUP lb_setup { lbp_id: 0 lb_id: 0 " + c.fields + " }", &sent);
    EXPECT_EQ(status.error(), c.error);
    EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand(c.message, sent)));
  }
  // Ids beyond the record's byte would set up another line buffer (256 is pool 0 again).
  for (const std::string ids : {"lbp_id: 256 lb_id: 0", "lbp_id: 0 lb_id: 257", "lbp_id: -1"}) {
    // Cut to a byte, 257 would become line buffer 1 and -1 would become pool 255.
    std::string sent;
    const CommandStatusMessage status =
        Run("type: LB_SETUP lb_setup { " + ids + " fb_rows: 4 image_width: 4 image_height: 4 "
            "num_components: 1 " + valid + "}", &sent);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_INVALID) << ids;
    // The expected ids are read from the parsed command because the third entry leaves lb_id out,
    // and the message then shows it as 0.
    const CommandMessage::LbSetup body = Cmd(sent).lb_setup();
    EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand(
                                  "LbSetup invalid configuration: lbp_id " +
                                      std::to_string(body.lbp_id()) + " or lb_id " +
                                      std::to_string(body.lb_id()) + " is outside 0 to 255",
                                  sent)));
  }
  // Nothing has reached the device since the record was emptied before the first loop, so both
  // groups were refused inside the processor.
  EXPECT_THAT(RequestNumbers(), ElementsAre());
  EXPECT_FALSE(ipu_->GetLineBufferSetup(0, 0).configured);
}

TEST_F(IpuUnitCommandsTest, StpWriteRamWritesTheMemoryOfItsType) {
  ASSERT_EQ(Run("type: STP_ACQUIRE stp_acquire { stp_id: 1 }").error(),
            CommandStatusMessage::ERROR_NONE);
  ipu_->TakeRequests();
  // The doubled backslashes leave escapes such as \x01 in the command's text, and the text parser
  // turns these into single bytes. The data is 8 bytes long, four 16-bit values. The parameter
  // entry describes the data and does not change what is written.
  EXPECT_EQ(Run("type: STP_WRITE_SCRAM stp_write_ram { stp_id: 1 offset: 4 data: \"\\x01\\x02"
                "\\x03\\x04\\x05\\x06\\x07\\x08\" parameters { name: \"k\" size_bytes: 2 } }")
                .error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(Run("type: STP_WRITE_SDRAM stp_write_ram { stp_id: 1 offset: 2 data: \"abcdef\" }")
                .error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_THAT(TakeErrors(), ElementsAre());
  // Both memory types go out under the same request number, so the request alone does not show
  // which memory was written; the readback below does.
  EXPECT_THAT(RequestNumbers(), ElementsAre(ipu_driver::kStpLinearWrite, ipu_driver::kStpLinearWrite));
  char constant[8] = {};
  ASSERT_TRUE(ipu_->ReadStpMemory(1, platform::StpMemoryKind::kConstant, 0, 4, constant, 8));
  EXPECT_EQ(std::string(constant, 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
  char scalar[6] = {};
  ASSERT_TRUE(ipu_->ReadStpMemory(1, platform::StpMemoryKind::kScalar, 0, 2, scalar, 6));
  EXPECT_EQ(std::string(scalar, 6), "abcdef");
  // The constant memory kept its own bytes.
  ASSERT_TRUE(ipu_->ReadStpMemory(1, platform::StpMemoryKind::kConstant, 0, 2, constant, 6));
  // This is the place in constant memory that corresponds to the scalar write's offset of 2. Had
  // both command types written to one memory, the text would be found here.
  EXPECT_NE(std::string(constant, 6), "abcdef");

  // An odd number of bytes is refused whole, without a request.
  std::string sent;
  // 7 bytes would leave half a 16-bit value at the end. The processor refuses them itself, hence
  // ERROR_INVALID and no request.
  CommandStatusMessage status =
      Run("type: STP_WRITE_SDRAM stp_write_ram { stp_id: 1 data: \"1234567\" }", &sent);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_INVALID);
  EXPECT_THAT(TakeErrors(),
              ElementsAre(WithCommand("StpWriteRam invalid data: 7 bytes are not a whole number "
                                      "of 16-bit values",
                                      sent)));
  EXPECT_THAT(RequestNumbers(), ElementsAre());

  // Failures name the type.
  struct Case {
    std::string command;
    std::string message;
  };
  // Processor 2 was not acquired, so the device answers with "Operation not permitted"; the second
  // command names an offset outside the memory. Both lines start with the same name, so the type
  // after it is what tells them apart.
  const Case cases[] = {
      {"type: STP_WRITE_SCRAM stp_write_ram { stp_id: 2 data: \"ab\" }",
       "StpWriteSram: STP_WRITE_SCRAM failed: Operation not permitted"},
      {"type: STP_WRITE_SDRAM stp_write_ram { stp_id: 1 offset: 1000000000 data: \"ab\" }",
       "StpWriteSram: STP_WRITE_SDRAM failed: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    status = Run(c.command);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
    std::vector<std::string> errors = TakeErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.message);
  }
}

TEST_F(IpuUnitCommandsTest, PerformanceMonitorCommandsConvertAndKeepTheCounter) {
  ASSERT_EQ(Run("type: STP_ACQUIRE stp_acquire { stp_id: 2 }").error(),
            CommandStatusMessage::ERROR_NONE);
  ASSERT_EQ(Run("type: PMON_ACQUIRE pmon_acquire { block: PMON_BLOCK_STP }").error(),
            CommandStatusMessage::ERROR_NONE);
  EXPECT_TRUE(Held(platform::IpuResource::kPerformanceMonitorBlock, 4));

  // The decrement values 3, 4, 5 and the increment values 6, 7, 8 are all different, so swapped
  // fields or swapped halves would show. `inv` is set on one side alone for the same reason.
  EXPECT_EQ(Run("type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_STP core_id: 1 "
                "counter_id: 2 } mode: PMON_MODE_INCREMENT label: \"cycles\" dec { inv: true sel: 3 "
                "match: 4 mask: 5 } inc { sel: 6 match: 7 mask: 8 } threshold: -9 }")
                .error(),
            CommandStatusMessage::ERROR_NONE);
  // The arguments are block, core and counter. The command's core_id 1 and counter_id 2 arrive
  // unchanged, while the block is given by the device's own number for it.
  platform::SimulatedIpu::PerformanceMonitorCounter counter =
      ipu_->GetPerformanceMonitorCounter(4, 1, 2);
  EXPECT_TRUE(counter.configured);
  EXPECT_EQ(counter.mode, 6u);
  EXPECT_EQ(counter.threshold, -9);
  EXPECT_TRUE(counter.decrement.inv);
  EXPECT_EQ(counter.decrement.sel, 3u);
  EXPECT_EQ(counter.decrement.match, 4u);
  EXPECT_EQ(counter.decrement.mask, 5u);
  EXPECT_FALSE(counter.increment.inv);
  EXPECT_EQ(counter.increment.sel, 6u);
  EXPECT_EQ(counter.increment.match, 7u);
  EXPECT_EQ(counter.increment.mask, 8u);

  // The count of 5000000000 does not fit in 32 bits and the accumulator is negative, so the width
  // and the sign of both have to survive the way to the device and back. Of the three flags the
  // middle one, accumulator_overflow, is left out and must stay false.
  EXPECT_EQ(Run("type: PMON_WRITE_VAL pmon_write_val { id { block: PMON_BLOCK_STP core_id: 1 "
                "counter_id: 2 } value { count: 5000000000 accumulator: -3 count_overflow: true "
                "accumulator_underflow: true } }")
                .error(),
            CommandStatusMessage::ERROR_NONE);
  counter = ipu_->GetPerformanceMonitorCounter(4, 1, 2);
  EXPECT_EQ(counter.count, 5000000000);
  EXPECT_EQ(counter.accumulator, -3);
  EXPECT_TRUE(counter.count_overflow);
  EXPECT_FALSE(counter.accumulator_overflow);
  EXPECT_TRUE(counter.accumulator_underflow);

  CommandStatusMessage status = Run(
      "type: PMON_READ_VAL pmon_read_val { id { block: PMON_BLOCK_STP core_id: 1 counter_id: 2 } }");
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  ASSERT_TRUE(status.has_pmon_read_val());
  // Read through the processor this time, where the checks above asked the simulation. Both have
  // to agree with what was written.
  const CommandMessage::PmonVal& value = status.pmon_read_val().pmon_val();
  EXPECT_EQ(value.count(), 5000000000);
  EXPECT_EQ(value.accumulator(), -3);
  EXPECT_TRUE(value.count_overflow());
  EXPECT_FALSE(value.accumulator_overflow());
  EXPECT_TRUE(value.accumulator_underflow());

  EXPECT_EQ(Run("type: PMON_ENABLE pmon_enable { block: PMON_BLOCK_STP core_id: 1 enable: true "
                "channel_id_0: 2 channel_id_1: 3 rd_pointer: 4 }")
                .error(),
            CommandStatusMessage::ERROR_NONE);
  // The arguments are the block and the core; these settings belong to the core as a whole and not
  // to one of its counters.
  const platform::SimulatedIpu::PerformanceMonitorCore core = ipu_->GetPerformanceMonitorCore(4, 1);
  EXPECT_TRUE(core.enabled);
  EXPECT_EQ(core.channel_id_0, 2);
  EXPECT_EQ(core.channel_id_1, 3);
  EXPECT_EQ(core.rd_pointer, 4);
  EXPECT_THAT(TakeErrors(), ElementsAre());

  // Device failures of the counter commands.
  struct Failure {
    std::string command;
    unsigned long request;
    std::string message;
    bool with_command;
  };
  const Failure failures[] = {
      {"type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_STP } mode: "
       "PMON_MODE_DISABLED dec {} inc {} }",
       ipu_driver::kPmonConfig, "ProcessPmonWriteConfig failed: Input/output error", false},
      {"type: PMON_WRITE_VAL pmon_write_val { id { block: PMON_BLOCK_STP } value {} }", ipu_driver::kPmonValueWrite,
       "ProcessPmonWriteVal failed: Input/output error", true},
      {"type: PMON_READ_VAL pmon_read_val { id { block: PMON_BLOCK_STP } }", ipu_driver::kPmonValueRead,
       "ProcessPmonReadVal failed: Input/output error", true},
  };
  // After a failed read the status holds no value, so a client cannot take zeros for a
  // measurement.
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.command);
    ipu_->FailNextRequests(f.request, EIO);
    std::string sent;
    status = Run(f.command, &sent);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_FAILED);
    EXPECT_EQ(status.status_oneof_case(), CommandStatusMessage::STATUS_ONEOF_NOT_SET);
    std::vector<std::string> errors = TakeErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), f.with_command ? WithCommand(f.message, sent) : f.message);
  }
}

TEST_F(IpuUnitCommandsTest, PerformanceMonitorBodiesAreCheckedInOrder) {
  struct Case {
    std::string command;
    std::string message;
  };
  // For PMON_WRITE_CONFIG the presence of id, dec and inc comes first, then the block, then the
  // mode. An empty `id {}` counts as present, and the unset block inside it is what fails. With an
  // empty id and a valid mode the block is reported; with a valid block and no mode, or mode 8,
  // the mode is.
  const Case cases[] = {
      {"type: PMON_ACQUIRE pmon_acquire {}", "ProcessPmonAcquire ProtoToPmonBlock failed."},
      {"type: PMON_ACQUIRE pmon_acquire { block: 6 }", "ProcessPmonAcquire ProtoToPmonBlock failed."},
      {"type: PMON_RELEASE pmon_release {}", "ProcessPmonRelease ProtoToPmonBlock failed."},
      {"type: PMON_WRITE_CONFIG pmon_write_config { dec {} inc {} }",
       "PmonWriteConfig missing id field"},
      {"type: PMON_WRITE_CONFIG pmon_write_config { id {} inc {} }",
       "PmonWriteConfig missing dec field"},
      {"type: PMON_WRITE_CONFIG pmon_write_config { id {} dec {} }",
       "PmonWriteConfig missing inc field"},
      {"type: PMON_WRITE_CONFIG pmon_write_config { id {} dec {} inc {} mode: PMON_MODE_DISABLED }",
       "ProcessPmonWriteConfig ProtoToPmonBlock failed."},
      {"type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_BIF } dec {} inc {} }",
       "ProcessPmonWriteConfig ProtoToPmonMode failed."},
      {"type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_BIF } dec {} inc {} "
       "mode: 8 }",
       "ProcessPmonWriteConfig ProtoToPmonMode failed."},
      {"type: PMON_WRITE_VAL pmon_write_val { value {} }", "ProcessPmonWriteVal missing id field"},
      {"type: PMON_WRITE_VAL pmon_write_val { id { block: PMON_BLOCK_BIF } }",
       "ProcessPmonWriteVal missing value field"},
      {"type: PMON_WRITE_VAL pmon_write_val { id {} value {} }",
       "ProcessPmonWriteVal ProtoToPmonBlock failed."},
      // The value commands pair their types with the body members of the same name.
      {"type: PMON_WRITE_VAL pmon_read_val { id { block: PMON_BLOCK_BIF } }",
       "ProcessPmonWriteVal missing pmon_write_val field"},
      {"type: PMON_READ_VAL pmon_write_val { id { block: PMON_BLOCK_BIF } value {} }",
       "ProcessPmonReadVal missing read_val field"},
      {"type: PMON_READ_VAL pmon_read_val {}", "ProcessPmonReadVal missing id field"},
      {"type: PMON_READ_VAL pmon_read_val { id { core_id: 1 } }",
       "ProcessPmonReadVal ProtoToPmonBlock failed."},
      {"type: PMON_ENABLE pmon_enable { enable: true }", "ProcessPmonEnable ProtoToPmonBlock failed."},
  };
  ipu_->TakeRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string sent;
    const CommandStatusMessage status = Run(c.command, &sent);
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_INTERNAL);
    EXPECT_THAT(TakeErrors(), ElementsAre(WithCommand(c.message, sent)));
  }
  // The checks ran on blocks that were never acquired, and no request was made: they come before
  // the device is involved.
  EXPECT_THAT(RequestNumbers(), ElementsAre());
}

TEST_F(CommandProcessorTest, ReconnectResetsQueuesAndHalAndKeepsBuffers) {
  Serve(2);
  const int32_t handle = Allocate(1, 128);
  std::string data(128, 'k');
  // The write ends the first connection with known bytes in the buffer, and IPU_INIT leaves a HAL
  // behind that the reconnection has to remove.
  Reply reply = ExecuteWithFlush({"cmd_id: 3 type: IPU_INIT ipu_init {}",
                                  "cmd_id: 4 type: BUFFER_WRITE buf_write { handle: " +
                                      std::to_string(handle) + " size: 128 }"},
                                 5, &data);
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  Disconnect();
  Connect();
  // Command ids start over, the HAL is gone, the buffer and its bytes are still there.
  reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_RESET",
                            "cmd_id: 2 type: BUFFER_READ buf_read { handle: " +
                                std::to_string(handle) + " size: 128 }"},
                           3);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(1, 2, 3));
  // The reset is refused because the HAL went with the old connection. The read uses the handle
  // from that connection and still succeeds.
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_INVALID,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
  EXPECT_EQ(reply.payload, data);
  // A new IPU_INIT works without configuring the hardware again.
  reply = ExecuteWithFlush({"cmd_id: 4 type: IPU_INIT ipu_init { cfg_or_dev_path: \"/no/such\" }",
                            "cmd_id: 5 type: IPU_RESET"},
                           6);
  // "/no/such" is a path that configuring the hardware would have to reject, so the success shows
  // that it was not looked at.
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE,
                                                  CommandStatusMessage::ERROR_NONE));
}

TEST_F(CommandProcessorTest, WorkAfterTheLinkWentDownFailsWithoutStoppingTheProgram) {
  Serve(2);
  const int32_t handle = Allocate(1, 64);
  std::string data(64, 'z');
  // Queue 0's wait (without time-out: the link going down ends it) holds the HAL mutex, so queue 1's
  // reset waits for it until the link is down; the write's payload and the flush's send of queue 1
  // then have no link.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 3 type: IPU_INIT ipu_init {}",
                                    "cmd_id: 4 type: IRQ_ACQUIRE irq_acquire { irq_id: 5 }",
                                    "cmd_id: 5 type: IRQ_WAIT irq_wait { timeout_ns: 9223372036854775807 "
                                    "irqs { irq_id: 5 required: true } }"})),
            0);
  // Gives queue 0 time to reach its wait and take the HAL mutex. Queue 1's reset has to come
  // second, or it would run at once instead of being held up.
  absl::SleepFor(absl::Milliseconds(50));
  ASSERT_EQ(client_->Send(Batch(1, {"cmd_id: 1 type: IPU_RESET",
                                    "cmd_id: 2 type: BUFFER_WRITE buf_write { handle: " +
                                        std::to_string(handle) + " size: 64 }",
                                    "cmd_id: 3 type: CTRL_FLUSH_STATUSES"}),
                          &data),
            0);
  // Lets queue 1 take up its batch and block on the reset before the link goes away.
  absl::SleepFor(absl::Milliseconds(50));
  Disconnect();
  Connect();
  // An empty batch with a flush on the new connection. Its single status shows that nothing from
  // the old queues has been carried over.
  Reply reply = ExecuteWithFlush({}, 1);
  EXPECT_THAT(Ids(reply.statuses), ElementsAre(1));
  // The log holds other lines too, such as that of the ended wait, so the two of interest are
  // picked out by their start.
  bool write_failed = false;
  bool flush_dropped = false;
  for (const std::string& error : TakeErrors()) {
    if (absl::StartsWith(error, "BufferWrite failed to receive the message payload: ")) {
      write_failed = true;
    }
    if (absl::StartsWith(error, "Sending the statuses of queue 1 failed: ")) {
      // The three are the statuses of the reset, the write and the flush itself.
      EXPECT_THAT(error, HasSubstr("dropped 3 statuses"));
      flush_dropped = true;
    }
  }
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(flush_dropped);
}

// A client that leaves in the middle of a wait without time-out: the wait ends when the link goes
// down, the rest of its queue is dropped, and the next client finds the port open. A wait sent
// while the link is going down (queue 1, behind the HAL mutex) ends at once too.
TEST_F(CommandProcessorTest, LinkDownEndsWaitsWithoutTimeOutAndTheNextClientIsServed) {
  Serve(2);
  const std::string forever = "irq_wait { timeout_ns: 9223372036854775807 irqs { irq_id: 5 required: true } }";
  // The wait is the third of five commands, which leaves ids 4 and 5 behind it in the same batch.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 1 type: IPU_INIT ipu_init {}",
                                    "cmd_id: 2 type: IRQ_ACQUIRE irq_acquire { irq_id: 5 }",
                                    "cmd_id: 3 type: IRQ_WAIT " + forever,
                                    "cmd_id: 4 type: CTRL_GET_TIMESTAMP",
                                    "cmd_id: 5 type: CTRL_FLUSH_STATUSES"})),
            0);
  absl::SleepFor(absl::Milliseconds(50));
  ASSERT_EQ(client_->Send(Batch(1, {"cmd_id: 1 type: IRQ_WAIT " + forever,
                                    "cmd_id: 2 type: CTRL_FLUSH_STATUSES"})),
            0);
  // A second batch for the waiting queue. It is dropped separately from the rest of the first one
  // and gets its own log line.
  ASSERT_EQ(client_->Send(Batch(0, {"cmd_id: 6 type: CTRL_FLUSH_STATUSES"})), 0);
  absl::SleepFor(absl::Milliseconds(50));
  // Taken before Disconnect(), so the limit of 5 seconds covers ending the waits, opening the port
  // again and the first answer.
  const absl::Time down = absl::Now();
  Disconnect();
  Connect();
  // Fresh queues, and no HAL until IPU_INIT.
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_RESET"}, 2);
  EXPECT_LT(absl::Now() - down, absl::Seconds(5));
  EXPECT_THAT(Errors(reply.statuses), ElementsAre(CommandStatusMessage::ERROR_INVALID,
                                                  CommandStatusMessage::ERROR_NONE));
  std::vector<std::string> errors = TakeErrors();
  int ended = 0;
  for (const std::string& error : errors) {
    if (absl::StartsWith(error, "IrqWait failed: the link went down.")) ++ended;
  }
  // One wait of queue 0 and one of queue 1. The second never had the device to itself while the
  // link was up, yet it has to end as well.
  EXPECT_EQ(ended, 2);
  // Queue 0 drops ids 4 and 5 of its first batch and id 6 of the second; queue 1 drops the flush
  // behind its wait. Drops are logged per batch, hence two lines for queue 0.
  EXPECT_THAT(errors, testing::Contains("Queue 0 dropped 2 commands: a wait ended because the link "
                                        "went down"));
  EXPECT_THAT(errors, testing::Contains("Queue 0 dropped 1 commands: a wait ended because the link "
                                        "went down"));
  EXPECT_THAT(errors, testing::Contains("Queue 1 dropped 1 commands: a wait ended because the link "
                                        "went down"));
}

// A wait with a time-out longer than one slice still sees interrupts that arrive in a later slice,
// and one required interrupt that arrived in an early slice is not waited for again.
TEST_F(CommandProcessorTest, SlicedWaitKeepsItsTimeOutAndWhatArrived) {
  // Cuts long waits into slices of 10 ms. Set before Serve(), while no other thread uses the
  // processor.
  processor_->SetWaitSliceForTesting(10'000'000);
  Serve();
  Reply reply = ExecuteWithFlush({"cmd_id: 1 type: IPU_INIT ipu_init {}",
                                  "cmd_id: 2 type: IRQ_ACQUIRE irq_acquire { irq_id: 4 }",
                                  "cmd_id: 3 type: IRQ_ACQUIRE irq_acquire { irq_id: 5 }"},
                                 4);
  ASSERT_EQ(reply.statuses.statuses_size(), 4);
  // Interrupt 4 comes in the first slice, 5 some slices later.
  const int64_t now = ipu_->clock().NowNs();
  // The times are absolute on the device's clock, 2 ms and 45 ms after `now`. With slices of 10 ms
  // the second interrupt arrives about four slices after the first.
  ipu_->ScheduleInterrupt(now + 2'000'000, 4);
  ipu_->ScheduleInterrupt(now + 45'000'000, 5);
  reply = ExecuteWithFlush({"cmd_id: 5 type: IRQ_WAIT irq_wait { timeout_ns: 2000000000 "
                            "irqs { irq_id: 4 required: true } irqs { irq_id: 5 required: true } }"},
                           6);
  // If interrupt 4 were waited for again after the slice it arrived in, this command would run
  // into its time-out of 2 seconds and fail.
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
  ASSERT_EQ(reply.statuses.statuses(0).irq_wait().irqs_size(), 2);
  // A time-out of several slices runs out as a whole.
  const absl::Time start = absl::Now();
  reply = ExecuteWithFlush({"cmd_id: 7 type: IRQ_WAIT irq_wait { timeout_ns: 35000000 "
                            "irqs { irq_id: 4 required: true } }"},
                           8);
  // 35 ms are three full slices and half of a fourth. The wait must not end with the first slice
  // that passes without an interrupt, which the lower bound on the elapsed time checks. Interrupt
  // 4 was used up by the wait before, so nothing is left to satisfy this one.
  EXPECT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_FAILED);
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(35));
  EXPECT_THAT(TakeErrors(), testing::Contains(HasSubstr("IrqWait failed: Connection timed out")));
}

}  // namespace
}  // namespace ipu
