// The ipu_cmdrunner program as a child process on the simulated link, ION and IPU, driven over the
// link by a client in this process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "base/testing/sanitizers.h"
#include "ipu/command/processor/client/command_client.h"
#include "platform/oskelcomm/simulated_link.h"
#include "proto/profiler/profiler.pb.h"

#include "platform/temp_folder.h"
namespace {

using ::ipu::CommandMessage;
using ::ipu::CommandMessages;
using ::ipu::CommandStatusMessage;
using ::ipu_client::CommandClient;
using ::ipu_client::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Limit for connecting, for a reply, for a log line and for holdings to return to a baseline. It
// is well above the 5-second interrupt waits (timeout_ns: 5000000000) in the batches below, so an
// interrupt that does not come shows as an error status in a reply and not as a missing reply.
constexpr absl::Duration kTimeout = absl::Seconds(20);

// The buffer description of a 16 x 4 image of 8-bit pixels, one plane, up to its buffer handle,
// and the rest of a DMA set-up that moves it whole to or from line buffer 0 of pool 0.
constexpr char kImage[] =
    "buf_desc { width: 16 height: 4 planes: 1 components_per_plane: 1 layout: LAYOUT_LINEAR "
    "rgba_packing: RGBA_PACKING_DISABLED encoding: ENCODING_FLAT bits_per_component: 8 "
    "pixelgroup_size_in_pixels: 1 pixelgroup_stride_in_bits: 8 row_stride_in_bytes: 16 "
    "plane_stride_in_bytes: 64 swizzle: SWIZZLE_DISABLED memory_space: MEMORY_SPACE_HOST "
    "share_fd: ";
// The text between the two pieces comes from the caller: a buffer handle and a closing brace,
// which ends buf_desc. The last brace here ends dma_setup. The sheet must match the image: 16 x 4
// pixels of one byte are the 64 bytes that the source and target buffers are allocated with.
constexpr char kTransfer[] =
    " lb_addr { base_pool: 0 lb_id: 0 } sheet_size { x: 16 y: 4 } stripe_height: 4 "
    "noc_outstanding: 1 retry_interval: 100 auto_start: true notify_on_done: true }";

// Command ids come from the texts, none is assigned here. A text that does not parse is recorded
// as a failure, but its command stays in the batch, so the positions of the later statuses do not
// shift. An empty list gives a batch with just the queue id, which some callers fill themselves.
CommandMessages Batch(uint32_t q_id, const std::vector<std::string>& commands) {
  CommandMessages batch;
  batch.set_q_id(q_id);
  for (const std::string& text : commands) {
    CommandMessage* cmd = batch.add_cmds();
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, cmd)) << text;
  }
  return batch;
}

// Keeps the order of the statuses, so that comparing with ElementsAre checks their number as well
// as each error.
std::vector<CommandStatusMessage::Error> Errors(const Reply& reply) {
  std::vector<CommandStatusMessage::Error> errors;
  for (const CommandStatusMessage& status : reply.statuses.statuses()) {
    errors.push_back(status.error());
  }
  return errors;
}

// A file that cannot be opened gives an empty string and no failure. WaitForLog needs that, as it
// may look before the child has created its log. Copying the stream to its end also suits files
// under /proc, whose reported size says nothing about their content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own run directory, which holds the simulated link, the children's logs and
// whatever files the test writes. The client in this process and the started programs meet through
// that directory, so tests can reuse port numbers.
class CmdrunnerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("ipu_cmdrunner_e2e.XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; run_dir_ then
    // takes a copy of the finished name.
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    // Sets up the link for this process. Children get the same directory through the environment
    // variable set after fork; with another directory the two sides would not meet.
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
  }

  void TearDown() override {
    // The order matters: the client goes while the link is still installed, the children are
    // killed and reaped before their directory is removed, and the link is uninstalled before its
    // files disappear.
    client_.reset();
    // Holds the programs that Terminate has not already reaped. SIGKILL cannot be ignored, so the
    // waitpid that follows does not hang on a program stuck in a command.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    platform::oskelcomm::UninstallSimulatedLink();
    std::string command = "rm -rf '" + run_dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Starts the program with `arguments`; its standard error goes to stderr_path(index).
  pid_t Start(const std::vector<std::string>& arguments) {
    // The index is the number of children listed at this moment: the first program logs to
    // stderr.0, and a second one started while the first is still listed logs to stderr.1.
    // Terminate takes a child off the list, so the index is not a running count of starts.
    const std::string log_path = StderrPath(static_cast<int>(children_.size()));
    std::vector<std::string> argv_strings = {IPU_CMDRUNNER_PROGRAM};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    const pid_t pid = fork();
    // The child must not return into the test framework. It either becomes the program or leaves
    // through _exit, which skips the exit handlers and buffered output inherited from the test
    // process.
    if (pid == 0) {
      const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Descriptor 2 survives execv, so what the program logs from its first line on lands in the
      // file that ReadFile and WaitForLog look at.
      if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
      setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
      // execv wants a null-terminated array of pointers to writable characters. The pointers refer
      // into argv_strings, which must therefore stay unchanged until the call.
      std::vector<char*> argv;
      for (std::string& argument : argv_strings) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  std::string StderrPath(int index) const {
    return run_dir_ + "/stderr." + std::to_string(index);
  }

  void Connect(int32_t port) {
    // Start returns as soon as it has forked, without waiting for the program to open its port, so
    // the time-out given here has to cover the program's start-up too. A client still held in
    // client_ is destroyed after the new one has been made.
    client_ = CommandClient::Connect(port, kTimeout);
    ASSERT_NE(client_, nullptr);
  }

  // Takes the next reply that arrives, whatever queue it is for, so it suits one batch in flight
  // at a time; the load test reads replies in another way. The batch should end in a flush, which
  // is what makes the statuses come back. On failure the test goes on with an empty Reply, hence
  // the size checks before statuses are indexed.
  Reply Execute(const CommandMessages& batch, const std::string* payload = nullptr) {
    EXPECT_EQ(client_->Send(batch, payload), 0);
    Reply reply;
    EXPECT_TRUE(client_->WaitForReply(&reply, kTimeout));
    return reply;
  }

  // Sends SIGTERM and returns the wait status.
  int Terminate(pid_t pid) {
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    // Blocks until the program has ended, so a caller may read its log and the files it wrote at
    // exit right afterwards.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Once reaped, the pid may be given to an unrelated process; leaving it in the list would make
    // TearDown kill that one.
    children_.erase(std::find(children_.begin(), children_.end(), pid));
    return status;
  }

  // Waits until the child's standard error holds `text`.
  bool WaitForLog(int index, const std::string& text) {
    const absl::Time deadline = absl::Now() + kTimeout;
    while (absl::Now() < deadline) {
      // The whole log is read again on each pass, so the text is found wherever it stands and even
      // if it was written before the call.
      if (absl::StrContains(ReadFile(StderrPath(index)), text)) return true;
      absl::SleepFor(absl::Milliseconds(10));
    }
    return false;
  }

  std::string run_dir_;
  std::vector<pid_t> children_;
  std::unique_ptr<CommandClient> client_;
};

TEST_F(CmdrunnerEndToEndTest, DataTravelsThroughTheIpuAndBack) {
  Start({});  // the default port, 13
  Connect(13);
  // The order is needed: channels and interrupts are acquired before they are bound to each other.
  // Ids run from 1 without gaps and statuses come back in order, so command n has its status at
  // index n - 1.
  Reply reply = Execute(Batch(0, {"cmd_id: 1 type: IPU_INIT ipu_init {}",
                                  "cmd_id: 2 type: DMA_ACQUIRE dma_acquire { chan_id: 0 }",
                                  "cmd_id: 3 type: DMA_ACQUIRE dma_acquire { chan_id: 1 }",
                                  "cmd_id: 4 type: IRQ_ACQUIRE irq_acquire { irq_id: 0 }",
                                  "cmd_id: 5 type: IRQ_ACQUIRE irq_acquire { irq_id: 1 }",
                                  "cmd_id: 6 type: DMA_BIND_IRQ dma_bind_irq { chan_id: 0 irq_id: 0 }",
                                  "cmd_id: 7 type: DMA_BIND_IRQ dma_bind_irq { chan_id: 1 irq_id: 1 }",
                                  "cmd_id: 8 type: BUFFER_ALLOC buf_alloc { size: 64 align: 64 }",
                                  "cmd_id: 9 type: BUFFER_ALLOC buf_alloc { size: 64 align: 64 }",
                                  "cmd_id: 10 type: CTRL_FLUSH_STATUSES"}));
  ASSERT_EQ(reply.statuses.statuses_size(), 10);
  for (const CommandStatusMessage& status : reply.statuses.statuses()) {
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE) << status.cmd_id();
  }
  // Indexes 7 and 8 are commands 8 and 9, the two allocations. Handles are chosen by the program,
  // so the second batch can be written only after this reply.
  const std::string source = std::to_string(reply.statuses.statuses(7).buf_alloc().handle());
  const std::string target = std::to_string(reply.statuses.statuses(8).buf_alloc().handle());
  const std::string image = kImage;
  const std::string transfer = kTransfer;
  std::string data(64, '\0');
  // Gives 1, 4, 7 and so on up to 3 * 63 + 1 = 190. No value repeats within the 64 bytes, so a
  // shifted, swapped or missing byte changes the comparison at the end.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(3 * i + 1);
  // The first wait keeps the second transfer from reading the line buffer before the first has
  // filled it, and the second wait keeps the read from seeing the target buffer too early. The
  // bytes pass from source through line buffer 0 to target, a different buffer, so equal data at
  // the end proves both transfers.
  reply = Execute(
      Batch(0, {"cmd_id: 11 type: BUFFER_WRITE buf_write { handle: " + source + " size: 64 }",
                "cmd_id: 12 type: DMA_SETUP dma_setup { chan_id: 0 src_terminal: TERMINAL_DRAM "
                "dst_terminal: TERMINAL_LBP " + image + source + " }" + transfer,
                "cmd_id: 13 type: IRQ_WAIT irq_wait { timeout_ns: 5000000000 "
                "irqs { irq_id: 0 required: true } irqs { irq_id: 1 } }",
                "cmd_id: 14 type: DMA_SETUP dma_setup { chan_id: 1 src_terminal: TERMINAL_LBP "
                "dst_terminal: TERMINAL_DRAM " + image + target + " }" + transfer,
                "cmd_id: 15 type: IRQ_WAIT irq_wait { timeout_ns: 9223372036854775807 "
                "irqs { irq_id: 1 required: true } }",
                "cmd_id: 16 type: BUFFER_READ buf_read { handle: " + target + " size: 64 }",
                "cmd_id: 17 type: CTRL_FLUSH_STATUSES"}),
      &data);
  ASSERT_EQ(reply.statuses.statuses_size(), 7);
  for (const CommandStatusMessage& status : reply.statuses.statuses()) {
    EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE) << status.cmd_id();
  }
  // The status of a wait lists the required interrupts only.
  ASSERT_EQ(reply.statuses.statuses(2).irq_wait().irqs_size(), 1);
  // Index 2 is command 13, which names interrupts 0 and 1 but marks 0 alone as required.
  EXPECT_EQ(reply.statuses.statuses(2).irq_wait().irqs(0).irq_id(), 0);
  ASSERT_TRUE(reply.has_payload);
  EXPECT_EQ(reply.payload, data);
}

TEST_F(CmdrunnerEndToEndTest, LineBufferProcessorAndMonitorCommandsRunOnTheDevice) {
  Start({"--oskel_comm_port=17"});
  Connect(17);
  // Each command, its status and, for a failure, the line the program logs.
  struct Case {
    std::string command;
    CommandStatusMessage::Error error;
    std::string log;
  };
  // The rows form one sequence on one device: later rows use what earlier ones acquired, bound or
  // wrote, and a failing row does not stop those after it. STP 2 is not acquired by any row, which
  // is why starting it fails. The checks below pick statuses by row, 13, 14 and 22, so a row added
  // or removed above them shifts those numbers.
  const Case cases[] = {
      {"type: IPU_INIT ipu_init {}", CommandStatusMessage::ERROR_NONE, ""},
      {"type: LBP_ACQUIRE lbp_acquire { lbp_id: 0 }", CommandStatusMessage::ERROR_NONE, ""},
      {"type: LB_SETUP lb_setup { lbp_id: 0 lb_id: 0 image_width: 16 image_height: 4 "
       "num_components: 1 fb_rows: 4 padding { method: METHOD_CONSTANT } "
       "addr_mode: ADDRESS_MODE_ABSTRACT }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: LB_SETUP lb_setup { lbp_id: 0 lb_id: 0 fb_rows: 3 padding { method: METHOD_DONT } "
       "addr_mode: ADDRESS_MODE_ABSTRACT }",
       CommandStatusMessage::ERROR_INVALID, "LbSetup invalid configuration: fb_rows is not a multiple of 4"},
      {"type: LB_SETUP lb_setup { lbp_id: 0 lb_id: 0 }", CommandStatusMessage::ERROR_INTERNAL,
       "LbSetup ProtoToPaddingMethod failed."},
      {"type: STP_ACQUIRE stp_acquire { stp_id: 1 }", CommandStatusMessage::ERROR_NONE, ""},
      {"type: IRQ_ACQUIRE irq_acquire { irq_id: 2 }", CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_BIND_IRQ stp_bind_irq { stp_id: 1 irq_id: 2 }", CommandStatusMessage::ERROR_NONE,
       ""},
      {"type: STP_WRITE_SCRAM stp_write_ram { stp_id: 1 data: \"\\001\\000\\002\\000\" }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_WRITE_SDRAM stp_write_ram { stp_id: 1 data: \"abc\" }",
       CommandStatusMessage::ERROR_INVALID,
       "StpWriteRam invalid data: 3 bytes are not a whole number of 16-bit values"},
      {"type: STP_SET_PROGRAM_NAME stp_set_program_name { stp_id: 1 program_name: \"p\" }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_WAIT_ALL", CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_GET_STATE stp_get_state { stp_id: 1 }", CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_GET_ALL_STATE", CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_START stp_start { stp_id: 2 }", CommandStatusMessage::ERROR_FAILED,
       "StpStart failed: Operation not permitted"},
      {"type: STP_UNBIND_IRQ stp_unbind_irq { stp_id: 1 }", CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_RESET stp_reset { stp_id: 1 }", CommandStatusMessage::ERROR_NONE, ""},
      {"type: STP_RESET_ALL", CommandStatusMessage::ERROR_NONE, ""},
      {"type: PMON_ACQUIRE pmon_acquire { block: PMON_BLOCK_DMA }", CommandStatusMessage::ERROR_NONE,
       ""},
      {"type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_DMA counter_id: 1 } "
       "mode: PMON_MODE_ACCUMULATE dec {} inc { sel: 2 } }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: PMON_WRITE_VAL pmon_write_val { id { block: PMON_BLOCK_DMA counter_id: 1 } "
       "value { count: 77 accumulator: 5 accumulator_overflow: true } }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: PMON_READ_VAL pmon_read_val { id { block: PMON_BLOCK_DMA counter_id: 1 } }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: PMON_ENABLE pmon_enable { block: PMON_BLOCK_DMA enable: true }",
       CommandStatusMessage::ERROR_NONE, ""},
      {"type: PMON_READ_VAL pmon_read_val { id {} }", CommandStatusMessage::ERROR_INTERNAL,
       "ProcessPmonReadVal ProtoToPmonBlock failed."},
      {"type: PMON_RELEASE pmon_release { block: PMON_BLOCK_DMA }", CommandStatusMessage::ERROR_NONE,
       ""},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) {
    // The size is taken before the push, so row 0 gets id 1. The 26 rows take ids 1 to 26 and the
    // flush after the loop takes 27.
    commands.push_back("cmd_id: " + std::to_string(commands.size() + 1) + " " + c.command);
  }
  commands.push_back("cmd_id: " + std::to_string(commands.size() + 1) + " type: CTRL_FLUSH_STATUSES");
  Reply reply = Execute(Batch(0, commands));
  // Ends the test on a short reply, since the checks below index statuses by position.
  ASSERT_EQ(reply.statuses.statuses_size(), static_cast<int>(commands.size()));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reply.statuses.statuses(i).error(), cases[i].error) << cases[i].command;
  }
  // Read after the reply, when the commands have been handled. A row's line may stand anywhere in
  // the log; its order among the others is not checked.
  const std::string log = ReadFile(StderrPath(0));
  for (const Case& c : cases) {
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
  // The processor ran to its end and halted; the counter came back as written.
  const CommandStatusMessage& state = reply.statuses.statuses(13);
  ASSERT_TRUE(state.has_stp_get_state());
  EXPECT_FALSE(state.stp_get_state().enabled());
  EXPECT_EQ(reply.statuses.statuses(14).stp_get_all_state().enabled_mask(), 0u);
  // Row 22 reads the counter after row 21 wrote it and before row 23 enables the block, so no
  // counting can have changed 77 and 5 in between. The write left count_overflow unset, so it has
  // to read back as false.
  const CommandMessage::PmonVal& value = reply.statuses.statuses(22).pmon_read_val().pmon_val();
  EXPECT_EQ(value.count(), 77);
  EXPECT_EQ(value.accumulator(), 5);
  EXPECT_TRUE(value.accumulator_overflow());
  EXPECT_FALSE(value.count_overflow());
}

TEST_F(CmdrunnerEndToEndTest, ReconnectStartsFreshQueuesAndKeepsBuffers) {
  Start({"--oskel_comm_port=12"});
  Connect(12);
  Reply reply = Execute(Batch(3, {"cmd_id: 1 type: BUFFER_ALLOC buf_alloc { size: 32 }",
                                  "cmd_id: 2 type: CTRL_FLUSH_STATUSES"}));
  ASSERT_EQ(reply.statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
  // Kept as text in this process, because the handle has to outlive the connection that allocated
  // it.
  const std::string handle = std::to_string(reply.statuses.statuses(0).buf_alloc().handle());
  const std::string data(32, 'r');
  reply = Execute(Batch(3, {"cmd_id: 3 type: BUFFER_WRITE buf_write { handle: " + handle +
                                " size: 32 }",
                            "cmd_id: 4 type: CTRL_FLUSH_STATUSES"}),
                  &data);
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                         CommandStatusMessage::ERROR_NONE));
  // Ends the connection but not the program. No BUFFER_FREE has been sent, so the buffer and its
  // 32 bytes have to survive the disconnect.
  client_->Close();
  Connect(12);
  // Reuses queue 3 and ids 1 and 2, which the first connection already used there. Two clean
  // statuses show that nothing of the old queue is carried over, while the handle still leads to
  // the bytes written before.
  reply = Execute(Batch(3, {"cmd_id: 1 type: BUFFER_READ buf_read { handle: " + handle +
                                " size: 32 }",
                            "cmd_id: 2 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                         CommandStatusMessage::ERROR_NONE));
  EXPECT_EQ(reply.payload, data);
}

TEST_F(CmdrunnerEndToEndTest, SigtermEndsWithStatusZeroAfterWritingTheProfile) {
  // Lies in the run directory, so TearDown removes it with the rest.
  const std::string profile = run_dir_ + "/profile";
  const pid_t pid = Start({"--oskel_comm_port=14", "--profiler_timing_out=" + profile});
  Connect(14);
  Reply reply = Execute(Batch(0, {"cmd_id: 1 type: BUFFER_ALLOC buf_alloc { size: 32 }",
                                  "cmd_id: 2 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE,
                                         CommandStatusMessage::ERROR_NONE));
  // The batch's record is made when its handling ends, after its statuses went out: a reply to a
  // second batch, handled on the same thread, shows that the first one's record is made.
  reply = Execute(Batch(0, {"cmd_id: 3 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE));
  const int status = Terminate(pid);
  // Tells an orderly exit from death by the signal itself, where WIFEXITED is false and there is
  // no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadFile(StderrPath(0));
  EXPECT_THAT(log, HasSubstr("Command processor starting."));
  EXPECT_THAT(log, HasSubstr("Received SIGTERM (signal 15)"));

  // The allocation, then the batch around it; the second batch's record when its handling ended
  // before the signal.
  const std::string bytes = ReadFile(profile);
  // The profile is a plain series of records, each a varint length followed by that many bytes of
  // a ProfilerTimeslice.
  std::vector<int32_t> types;
  google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&input);
  uint32_t size;
  // Ends cleanly when no further length can be read. A length without its full record behind it
  // fails the ASSERT below, so a profile cut off in the middle of a record is caught.
  while (coded.ReadVarint32(&size)) {
    std::string record;
    ASSERT_TRUE(coded.ReadString(&record, static_cast<int>(size)));
    profiler::ProfilerTimeslice slice;
    ASSERT_TRUE(slice.ParseFromString(record));
    types.push_back(slice.GetExtension(profiler::TessarelTimeslice::tessarel).type());
  }
  // Depending on when the signal arrived there are two or three records. Dropping the third, once
  // its type is checked, lets both cases share the comparison below.
  if (types.size() == 3) {
    EXPECT_EQ(types[2], profiler::TessarelTimeslice::OSKEL_CONFIG);
    types.pop_back();
  }
  EXPECT_THAT(types, ElementsAre(profiler::TessarelTimeslice::OSKEL_ALLOC,
                                 profiler::TessarelTimeslice::OSKEL_CONFIG));
}

TEST_F(CmdrunnerEndToEndTest, WithoutExecuteParametersItWarnsAndServes) {
  Start({"--oskel_comm_port=15"});
  Connect(15);
  Reply reply = Execute(Batch(0, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE));
  const std::string log = ReadFile(StderrPath(0));
  // The path in the message is the one Start passes as argv[0], so the expected text is built from
  // the same macro and not written out.
  EXPECT_THAT(log, HasSubstr("Unable to load ExecuteParameters proto for command processor, using "
                             "default OskelComm port. Command processor path: \"" +
                             std::string(IPU_CMDRUNNER_PROGRAM) +
                             "\". This is expected for divedoz_izorurora_3ri"));
}

TEST_F(CmdrunnerEndToEndTest, PortHeldByAnotherServerIsRetriedUntilItIsFree) {
  const pid_t first = Start({"--oskel_comm_port=16"});
  Connect(16);
  Reply reply = Execute(Batch(0, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE));
  Start({"--oskel_comm_port=16"});
  // Index 1 is the second program's log, since the first was still listed when it started. The
  // match stops before the reason for the failure. Waiting for this line proves that the second
  // program really met the held port before the first one goes away.
  ASSERT_TRUE(WaitForLog(1, "Oskelcomm Open with channel_id: 16 failed: "));
  // The client leaves before its program is terminated, and client_ is free for the connection to
  // the second program.
  client_.reset();
  const int status = Terminate(first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The second program takes the port over.
  Connect(16);
  reply = Execute(Batch(0, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Load: several client threads drive all 32 queues at once.

// What a process holds: open descriptors, threads and mapped memory files (buffers).
struct ProcessHoldings {
  int descriptors = 0;
  int threads = 0;
  // Counts mappings and not files: a memory file mapped at two places counts twice.
  int mapped_buffers = 0;
  // Exact equality in all three counts, so holding fewer than the baseline is a difference just as
  // holding more is.
  bool operator==(const ProcessHoldings& other) const {
    return descriptors == other.descriptors && threads == other.threads &&
           mapped_buffers == other.mapped_buffers;
  }
};

// Lets gtest print the three counts when a comparison fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const ProcessHoldings& h) {
  return os << h.descriptors << " descriptors, " << h.threads << " threads, " << h.mapped_buffers
            << " mapped buffers";
}

int CountEntries(const std::string& folder) {
  int count = 0;
  // The iterator leaves out "." and "..", so the count is that of the real entries. It throws if
  // the folder does not exist, as for a process that is gone.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Looks at the process from outside through /proc, so the look itself adds no descriptor or thread
// to it. The three counts are taken one after the other, not at one instant, which is why callers
// compare repeated readings.
ProcessHoldings HoldingsOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessHoldings holdings;
  holdings.descriptors = CountEntries(proc + "/fd");
  holdings.threads = CountEntries(proc + "/task");
  std::istringstream maps(ReadFile(proc + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    // Linux lists the mapping of a memfd_create file in maps with a path that starts with
    // "/memfd:".
    if (absl::StrContains(line, "/memfd:")) ++holdings.mapped_buffers;
  }
  return holdings;
}

// Waits until the process holds what it held before (the processor ends its queues and closes what
// the connection used once it sees the link go down); returns what it holds then or at the limit.
ProcessHoldings WaitForHoldings(pid_t pid, const ProcessHoldings& expected) {
  const absl::Time deadline = absl::Now() + kTimeout;
  ProcessHoldings now = HoldingsOf(pid);
  // Reads at least once, even if the first reading already matches. At the limit the last reading
  // is returned without a failure here; the caller compares it, so the message shows the actual
  // counts.
  while (!(now == expected) && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(20));
    now = HoldingsOf(pid);
  }
  return now;
}

// Settled once nothing changes for a while (the processor ends a connection's queues first).
ProcessHoldings SettledHoldings(pid_t pid) {
  ProcessHoldings before = HoldingsOf(pid);
  for (int same = 0; same < 5;) {
    absl::SleepFor(absl::Milliseconds(50));
    const ProcessHoldings now = HoldingsOf(pid);
    // Five equal readings in a row are needed, 50 ms apart, so the state has held for about 250
    // ms. One difference starts the count at zero again, because a pause between two steps of the
    // clean-up could look like its end.
    same = now == before ? same + 1 : 0;
    before = now;
  }
  return before;
}

TEST_F(CmdrunnerEndToEndTest, ClientThreadsDriveAllQueuesAtOnceAndLeaveNothingBehind) {
  constexpr int kThreads = 4;
  constexpr uint32_t kQueues = 32;
  constexpr int kRounds = 6;
  // Has to agree with the sizes written as 4096 in the command texts below.
  constexpr size_t kBufferSize = 4096;
  const pid_t pid = Start({"--oskel_comm_port=15"});
  // One connection first, so that what the program sets up once is in the baseline.
  Connect(15);
  Reply reply = Execute(Batch(0, {"cmd_id: 1 type: CTRL_FLUSH_STATUSES"}));
  ASSERT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE));
  client_->Close();
  client_.reset();
  ProcessHoldings before = SettledHoldings(pid);

  Connect(15);
  // The IPU and one DMA channel pair with its interrupts, for the round trips.
  reply = Execute(Batch(0, {"cmd_id: 1 type: IPU_INIT ipu_init {}",
                            "cmd_id: 2 type: DMA_ACQUIRE dma_acquire { chan_id: 0 }",
                            "cmd_id: 3 type: DMA_ACQUIRE dma_acquire { chan_id: 1 }",
                            "cmd_id: 4 type: IRQ_ACQUIRE irq_acquire { irq_id: 0 }",
                            "cmd_id: 5 type: IRQ_ACQUIRE irq_acquire { irq_id: 1 }",
                            "cmd_id: 6 type: DMA_BIND_IRQ dma_bind_irq { chan_id: 0 irq_id: 0 }",
                            "cmd_id: 7 type: DMA_BIND_IRQ dma_bind_irq { chan_id: 1 irq_id: 1 }",
                            "cmd_id: 8 type: CTRL_FLUSH_STATUSES"}));
  ASSERT_EQ(reply.statuses.statuses_size(), 8);
  for (const CommandStatusMessage& status : reply.statuses.statuses()) {
    ASSERT_EQ(status.error(), CommandStatusMessage::ERROR_NONE) << status.cmd_id();
  }

  // One reader hands each reply to the queue it belongs to.
  absl::Mutex mutex;
  std::vector<std::deque<Reply>> mailboxes(kQueues);
  bool reading = true;
  std::thread reader([&] {
    for (;;) {
      Reply next;
      // The short time-out lets the reader look at the flag about 20 times a second when nothing
      // arrives. The wait happens before the lock is taken, so workers are not kept from their
      // mailboxes meanwhile.
      const bool got = client_->WaitForReply(&next, absl::Milliseconds(50));
      absl::MutexLock lock(&mutex);
      if (got) {
        // Copied out before next is moved into the mailbox.
        const uint32_t q_id = next.statuses.q_id();
        if (q_id < kQueues) mailboxes[q_id].push_back(std::move(next));
      } else if (!reading) {
        // Reached only when a wait brought nothing and the flag is down, so replies that have
        // already arrived are still sorted into their boxes before the reader ends.
        return;
      }
    }
  });
  // Waits for the oldest reply of one queue. After kTimeout it returns an empty Reply, which
  // callers notice by the number of statuses, the payload or the ids that are missing at the end.
  auto take = [&](uint32_t q_id) {
    Reply got;
    absl::MutexLock lock(&mutex);
    // absl::Mutex checks the condition again when the mutex is released, so the reader needs no
    // separate signal after filling a box. The pointer to the box stays valid because the vector
    // is not resized.
    if (mutex.AwaitWithTimeout(absl::Condition(
                                   +[](std::deque<Reply>* box) { return !box->empty(); },
                                   &mailboxes[q_id]),
                               kTimeout)) {
      got = std::move(mailboxes[q_id].front());
      mailboxes[q_id].pop_front();
    }
    return got;
  };

  // Round trips through the IPU share the channel pair: one at a time.
  absl::Mutex dma_mutex;
  // Indexed by queue, and each queue belongs to one worker, so no lock is needed; the main thread
  // compares them after the join. A worker's first queue sends 4 + 6 * (3 + 7) + 4 = 68 ids, 100
  // to 167; its other queues send 4 + 6 * 3 + 4 = 26, 100 to 125.
  std::vector<std::vector<uint64_t>> sent_ids(kQueues), received_ids(kQueues);
  // One list per worker, written without a lock and reported by the main thread after the join.
  std::vector<std::string> failures[kThreads];
  auto worker = [&](int index) {
    std::vector<std::string>& failed = failures[index];
    std::vector<uint32_t> queues;
    // Deals the queues out in turn: worker 1 gets 1, 5, 9 and so on up to 29. The four sets of
    // eight do not overlap and cover all 32.
    for (uint32_t q = index; q < kQueues; q += kThreads) queues.push_back(q);
    std::vector<uint64_t> next_id(kQueues, 100);  // above the set-up batch's ids on queue 0
    std::vector<std::string> handle(kQueues), source(kQueues), target(kQueues);
    // Sends one batch (a flush is appended) and returns its reply, checking the ids it answers.
    auto send = [&](uint32_t q, std::vector<std::string> commands, const std::string* payload) {
      CommandMessages batch = Batch(q, {});
      commands.push_back("type: CTRL_FLUSH_STATUSES");
      for (const std::string& text : commands) {
        CommandMessage* cmd = batch.add_cmds();
        google::protobuf::TextFormat::ParseFromString(text, cmd);
        // The texts carry no id; it is set after parsing, from a counter of its own for each
        // queue, and noted in the order of sending for the comparison at the end.
        cmd->set_cmd_id(next_id[q]++);
        sent_ids[q].push_back(cmd->cmd_id());
      }
      if (client_->Send(batch, payload) != 0) failed.push_back("send failed on queue " + std::to_string(q));
    };
    auto receive = [&](uint32_t q) {
      // A reply that did not come in time adds no ids, so the queue fails the final comparison
      // even though nothing is recorded here.
      Reply got = take(q);
      for (const CommandStatusMessage& status : got.statuses.statuses()) {
        received_ids[q].push_back(status.cmd_id());
        if (status.error() != CommandStatusMessage::ERROR_NONE) {
          failed.push_back("queue " + std::to_string(q) + " command " + std::to_string(status.cmd_id()) +
                           ": " + CommandStatusMessage::Error_Name(status.error()));
        }
      }
      return got;
    };
    auto pattern = [](uint32_t q, int round) {
      std::string bytes(kBufferSize, '\0');
      // Each byte depends on queue, round and position: queue 1 in round 2 starts at 31 + 14 = 45
      // and counts up, wrapping at 256. From one round to the next the bytes move by 7, so data
      // left over from the round before does not pass as new.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(q * 31 + round * 7 + i);
      return bytes;
    };

    // Round 0: every queue allocates its buffers.
    for (uint32_t q : queues) {
      send(q, {"type: BUFFER_ALLOC buf_alloc { size: 4096 }",
               "type: BUFFER_ALLOC buf_alloc { size: 64 align: 64 }",
               "type: BUFFER_ALLOC buf_alloc { size: 64 align: 64 }"},
           nullptr);
    }
    for (uint32_t q : queues) {
      Reply got = receive(q);
      // Three allocations and the flush. With any other number the positions below would not be
      // reliable, so the handles of this queue stay empty.
      if (got.statuses.statuses_size() != 4) continue;
      handle[q] = std::to_string(got.statuses.statuses(0).buf_alloc().handle());
      source[q] = std::to_string(got.statuses.statuses(1).buf_alloc().handle());
      target[q] = std::to_string(got.statuses.statuses(2).buf_alloc().handle());
    }
    // Writes and reads on all queues interleaved; the first queue of each thread also moves data
    // through the IPU and back.
    for (int round = 1; round <= kRounds; ++round) {
      std::vector<std::string> written(kQueues);
      for (uint32_t q : queues) {
        written[q] = pattern(q, round);
        // The write and the read stand in one batch, and a queue handles its commands in order, so
        // the read has to return what this round wrote.
        send(q, {"type: BUFFER_WRITE buf_write { handle: " + handle[q] + " size: 4096 }",
                 "type: BUFFER_READ buf_read { handle: " + handle[q] + " size: 4096 }"},
             &written[q]);
      }
      for (uint32_t q : queues) {
        Reply got = receive(q);
        if (got.payload != written[q]) {
          failed.push_back("queue " + std::to_string(q) + " round " + std::to_string(round) +
                           ": read bytes differ from the written ones");
        }
      }
      // The worker's own index, 0 to 3, as its queues start there.
      const uint32_t q = queues.front();
      const std::string image = kImage;
      const std::string transfer = kTransfer;
      const std::string data = pattern(q, round).substr(0, 64);
      // Held to the end of the round, over the sending and the receiving. The channels, their
      // interrupts and line buffer 0 are shared, so a second worker in between could overwrite the
      // image or use up an interrupt this one waits for.
      absl::MutexLock dma_lock(&dma_mutex);
      send(q, {"type: BUFFER_WRITE buf_write { handle: " + source[q] + " size: 64 }",
               "type: DMA_SETUP dma_setup { chan_id: 0 src_terminal: TERMINAL_DRAM "
               "dst_terminal: TERMINAL_LBP " + image + source[q] + " }" + transfer,
               "type: IRQ_WAIT irq_wait { timeout_ns: 5000000000 irqs { irq_id: 0 required: true } }",
               "type: DMA_SETUP dma_setup { chan_id: 1 src_terminal: TERMINAL_LBP "
               "dst_terminal: TERMINAL_DRAM " + image + target[q] + " }" + transfer,
               "type: IRQ_WAIT irq_wait { timeout_ns: 5000000000 irqs { irq_id: 1 required: true } }",
               "type: BUFFER_READ buf_read { handle: " + target[q] + " size: 64 }"},
           &data);
      // Besides returning the payload, receive notes the ids and errors of all seven commands.
      if (receive(q).payload != data) {
        failed.push_back("queue " + std::to_string(q) + " round " + std::to_string(round) +
                         ": bytes back from the IPU differ");
      }
    }
    // Every queue frees its buffers.
    for (uint32_t q : queues) {
      send(q, {"type: BUFFER_FREE buf_free { handle: " + handle[q] + " }",
               "type: BUFFER_FREE buf_free { handle: " + source[q] + " }",
               "type: BUFFER_FREE buf_free { handle: " + target[q] + " }"},
           nullptr);
    }
    for (uint32_t q : queues) receive(q);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  // The workers have to be done before the flag is lowered; otherwise the reader could end while
  // replies are still expected.
  for (std::thread& thread : threads) thread.join();
  {
    absl::MutexLock lock(&mutex);
    reading = false;
  }
  reader.join();

  // An empty ElementsAre matches an empty list and prints what the list holds when it is not.
  for (int i = 0; i < kThreads; ++i) EXPECT_THAT(failures[i], ElementsAre()) << "thread " << i;
  for (uint32_t q = 0; q < kQueues; ++q) {
    // Every status exactly once, in the order sent; nothing left over.
    EXPECT_EQ(received_ids[q], sent_ids[q]) << "queue " << q;
    EXPECT_TRUE(mailboxes[q].empty()) << "queue " << q;
  }

  client_->Close();
  client_.reset();
  // The baseline dates from before the channels and interrupts were acquired, and no command
  // releases them. Equality therefore also needs the program to give back by itself whatever they
  // took when the connection ended.
  const ProcessHoldings after = WaitForHoldings(pid, before);
  EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------------------------
// Careless and hostile clients, one after the other on the same program.

namespace {

int64_t ResidentKilobytes(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   5120 kB". Six characters are the label; stoll skips the blanks
    // after it and stops at the unit, giving 5120. A process without such a line gives -1.
    if (absl::StartsWith(line, "VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// A batch on queue 0 that frees `handles`, then flushes; ids from *id + 1 on.
CommandMessages FreeBatch(const std::vector<int32_t>& handles, uint64_t* id) {
  // The id is read and advanced through the pointer, so a session can go on numbering. With *id at
  // 0 and 256 handles, the frees get 1 to 256 and the flush 257.
  CommandMessages frees = Batch(0, {});
  for (int32_t handle : handles) {
    CommandMessage* cmd = frees.add_cmds();
    cmd->set_cmd_id(++*id);
    cmd->set_type(CommandMessage::BUFFER_FREE);
    cmd->mutable_buf_free()->set_handle(handle);
  }
  frees.add_cmds()->CopyFrom(ipu_client::MakeFlush(++*id));
  return frees;
}

}  // namespace

TEST_F(CmdrunnerEndToEndTest, SessionsInARowLeaveNothingBehindAndCarelessOnesMeetTheLimits) {
  const pid_t pid = Start({"--oskel_comm_port=17"});
  // One session that uses the IPU and a buffer first, so that what the program sets up once is in
  // the baseline.
  auto session = [&](bool free_buffers, int buffers, std::vector<int32_t>* kept) {
    // One whole visit: connect, allocate, use the first buffer, then free the buffers or leave
    // them, and close. Returns how many allocations were refused. With two buffers the ids are 1
    // for the init, 2 and 3 for the allocations, 4 for the flush, 5 to 7 for the write, read and
    // flush, and 8 to 10 for the frees and their flush.
    Connect(17);
    CommandMessages batch = Batch(0, {"cmd_id: 1 type: IPU_INIT ipu_init {}"});
    uint64_t id = 1;
    for (int i = 0; i < buffers; ++i) {
      CommandMessage* cmd = batch.add_cmds();
      cmd->set_cmd_id(++id);
      cmd->set_type(CommandMessage::BUFFER_ALLOC);
      cmd->mutable_buf_alloc()->set_size(4096);
    }
    batch.add_cmds()->CopyFrom(ipu_client::MakeFlush(++id));
    Reply reply = Execute(batch);
    std::vector<int32_t> handles;
    int refused = 0;
    for (const CommandStatusMessage& status : reply.statuses.statuses()) {
      // A handle is taken only from a status that carries an allocation result, so refused
      // allocations add nothing to the list and are counted by their error instead.
      if (status.has_buf_alloc()) handles.push_back(status.buf_alloc().handle());
      if (status.error() == CommandStatusMessage::ERROR_FAILED) ++refused;
    }
    // A session whose allocations were all refused has no buffer to write to and skips this step.
    if (!handles.empty()) {
      const std::string data(4096, 'd');
      // The elements of a braced list are evaluated from left to right, so the three increments
      // give rising ids in the order of the commands.
      reply = Execute(Batch(0, {"cmd_id: " + std::to_string(++id) + " type: BUFFER_WRITE buf_write { handle: " +
                                    std::to_string(handles[0]) + " size: 4096 }",
                                "cmd_id: " + std::to_string(++id) + " type: BUFFER_READ buf_read { handle: " +
                                    std::to_string(handles[0]) + " size: 4096 }",
                                "cmd_id: " + std::to_string(++id) + " type: CTRL_FLUSH_STATUSES"}),
                      &data);
      EXPECT_EQ(reply.payload, data);
    }
    if (free_buffers) {
      reply = Execute(FreeBatch(handles, &id));
      for (const CommandStatusMessage& status : reply.statuses.statuses()) {
        EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE) << status.cmd_id();
      }
    } else if (kept != nullptr) {
      // Handles are handed to the caller because another connection has to free these buffers
      // later.
      kept->insert(kept->end(), handles.begin(), handles.end());
    }
    client_->Close();
    client_.reset();
    return refused;
  };
  session(true, 2, nullptr);
  const ProcessHoldings baseline = SettledHoldings(pid);

  // Many clients that free what they allocate: descriptors, threads, buffers and memory stay flat.
  int64_t resident_early = 0;
  for (int i = 0; i < 60; ++i) {
    session(true, 2, nullptr);
    // Measured after ten sessions, when memory that is taken up once and kept should be in place.
    // The 50 sessions that follow may together add less than 4096 kB, about 82 kB each.
    if (i == 9) resident_early = ResidentKilobytes(pid);
  }
  EXPECT_EQ(WaitForHoldings(pid, baseline), baseline);
  // The sanitizers keep memory of their own, such as freed blocks held back, so resident size says
  // little about the program under them.
  if (!base_testing::kAddressSanitizer && !base_testing::kThreadSanitizer) {
    // The allocator may keep a little; a leak per session would show as far more.
    EXPECT_LT(ResidentKilobytes(pid) - resident_early, 4096);
  }

  // Clients that leave their buffers: the program holds at most its limit of them, across
  // connections, and refuses the rest.
  std::vector<int32_t> kept;
  int refused = 0;
  // The three sessions ask for 300 buffers: the first two get 100 each, the third gets 56 and has
  // 44 refused.
  for (int i = 0; i < 3; ++i) refused += session(false, 100, &kept);
  EXPECT_EQ(kept.size(), 256u);
  EXPECT_EQ(refused, 300 - 256);
  const ProcessHoldings full = SettledHoldings(pid);
  // One descriptor per buffer.
  EXPECT_EQ(full.descriptors - baseline.descriptors, 256) << full;
  // A fourth such client changes nothing.
  EXPECT_EQ(session(false, 10, &kept), 10);
  EXPECT_EQ(SettledHoldings(pid), full);
  // Freeing them brings the program back to where it started.
  Connect(17);
  uint64_t id = 0;
  // Frees from a new connection what three earlier ones allocated. The reply has 256 statuses for
  // the frees and one for the flush.
  Reply reply = Execute(FreeBatch(kept, &id));
  EXPECT_EQ(reply.statuses.statuses_size(), 257);
  client_->Close();
  client_.reset();
  EXPECT_EQ(WaitForHoldings(pid, baseline), baseline);
}

// Clients that end at random points of their calls, killed or leaving in a wait without time-out:
// after each, the next client finds the port open and is served.
TEST_F(CmdrunnerEndToEndTest, ClientsKilledOrLeavingMidCallLeaveTheProgramServing) {
  const pid_t pid = Start({"--oskel_comm_port=18"});
  const std::string script = run_dir_ + "/client.script";
  {
    // The inner scope closes the stream, so the script is complete on disk before the first client
    // opens it.
    std::ofstream out(script);
    out << "q_id: 0 cmds { cmd_id: 1 type: IPU_INIT ipu_init {} }\n"
           "cmds { cmd_id: 2 type: IRQ_ACQUIRE irq_acquire { irq_id: 3 } }\n"
           "cmds { cmd_id: 3 type: BUFFER_ALLOC buf_alloc { size: 65536 } }\n"
           "cmds { cmd_id: 4 type: CTRL_FLUSH_STATUSES }\n\n";
    uint64_t id = 5;
    // Twenty batches in turn on queues 0 to 3, each moving 64 KiB both ways, so that a kill is
    // likely to fall into a transfer. Ids go on across the queues: the first batch has 5 to 7, the
    // last 62 to 64.
    for (int i = 0; i < 20; ++i) {
      out << "payload 65536\nq_id: " << i % 4 << " cmds { cmd_id: " << id
          << " type: BUFFER_WRITE buf_write { handle: $H0 size: 65536 } }\n"
          << "cmds { cmd_id: " << id + 1 << " type: BUFFER_READ buf_read { handle: $H0 size: 65536 } }\n"
          << "cmds { cmd_id: " << id + 2 << " type: CTRL_FLUSH_STATUSES }\n\n";
      id += 3;
    }
    // The last batch waits for interrupt 3, which the script acquires but gives nothing to raise,
    // with the largest signed 64-bit time-out. It has queue 5 to itself, so it does not hold up
    // the others.
    out << "q_id: 5 cmds { cmd_id: 1 type: IRQ_WAIT irq_wait { timeout_ns: 9223372036854775807 "
           "irqs { irq_id: 3 required: true } } }\ncmds { cmd_id: 2 type: CTRL_FLUSH_STATUSES }\n";
  }
  // A fixed seed gives the same twelve delays in each run, though where a client stands at that
  // moment still varies with the machine.
  std::mt19937 random(138);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  for (int round = 0; round < 12; ++round) {
    // Forked here and not through Start, so that it stays out of children_ and is killed and
    // reaped within the round.
    const pid_t client = fork();
    if (client == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
      // execl takes its arguments up to a null pointer; the cast makes sure that a pointer is
      // passed through the variadic list.
      execl(CMDRUNNER_CLIENT_PROGRAM, CMDRUNNER_CLIENT_PROGRAM, "--port=18", "--timeout_ms=20000",
            script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Has to come before the kill: a failed fork returns -1, and kill with -1 signals all
    // processes that this one may signal.
    ASSERT_GT(client, 0);
    absl::SleepFor(absl::Milliseconds(delay_ms(random)));
    // Every fourth client is let run into its wait, which never ends by itself.
    if (round % 4 == 3) absl::SleepFor(absl::Milliseconds(300));
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    Connect(18);
    // Queue 7 is not used by the script, and both commands are simple ones, so the check is that
    // the program accepts and serves a new client at all.
    Reply reply = Execute(Batch(7, {"cmd_id: 1 type: CTRL_GET_TIMESTAMP", "cmd_id: 2 type: CTRL_FLUSH_STATUSES"}));
    EXPECT_THAT(Errors(reply), ElementsAre(CommandStatusMessage::ERROR_NONE, CommandStatusMessage::ERROR_NONE))
        << "round " << round;
    client_->Close();
    client_.reset();
  }
  // The killed clients' buffers stay (they were never freed): one at most per client.
  const ProcessHoldings holdings = SettledHoldings(pid);
  // A client killed before its allocation leaves none, so twelve rounds give an upper bound and
  // not an exact number.
  EXPECT_LE(holdings.mapped_buffers, 12) << holdings;
  // One descriptor for each buffer that can remain, plus an allowance of 32 for the rest of the
  // program.
  EXPECT_LE(holdings.descriptors, 12 + 32) << holdings;
  EXPECT_EQ(kill(pid, 0), 0);
}
