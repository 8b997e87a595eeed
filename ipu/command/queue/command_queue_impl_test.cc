/*
 * Tests a command queue against a hand-driven issuer that records the calls reaching it and
 * delivers a status when a test says so. The first part builds commands with the queue's factories
 * and compares the protobuf message in the command's state with literal text, without submitting
 * anything. The second part calls the stored completions directly with made-up statuses and checks
 * what they copy or which error they set. The last part takes the whole path: Submit numbers a
 * command, Flush hands a batch to the issuer, Deliver brings a status by command id, and Wait and
 * GetStatus report it.
 */
#include "ipu/command/queue/command_queue_impl.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/queue/testing/manual_issuer.h"
#include "ipu/link/testing/log_recorder.h"

namespace ipu {
namespace {

using ipu_testing::ManualIssuer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Status = CommandStatusMessage;

// Every test process, death-test children included, runs its death tests in a fresh process.
class DeathTestEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this after it has parsed the command line, so the style set here wins over one
  // given as a flag.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
::testing::Environment* const death_test_environment =
    ::testing::AddGlobalTestEnvironment(new DeathTestEnvironment);

// The standard-error line of a fatal message `text` logged in command_queue_impl.cc.
std::string Fatal(const std::string& text) {
  // The first and last characters of the exact pattern are dropped so that it can stand in the
  // middle of a longer one, after the file name and the line number.
  const std::string exact = base_testing::ExactRegex(text);
  return "native : command_queue_impl\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

// Two lower-case digits per byte with single spaces between, so the bytes 0x10 0xa4 become "10 a4"
// and an empty string stays empty. The loop variable must be unsigned: a negative char would make
// c >> 4 a negative index into kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Opens the state behind a handle so that tests can read the message and call the completion
// without the issuer. The cast is unchecked, so the command must be non-null and a CommandImpl;
// the tests pass what the queue's own factories return.
CommandState& StateOf(const CommandPtr& command) {
  return *static_cast<CommandImpl*>(command.get())->state();
}

// Gives each test its own issuer and a queue already allocated on it, which is why the call lists
// expected further down begin with "AllocateQueue 0". The log recorder is a member too, so it is
// in place before SetUp creates the queue.
class CommandQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = CreateCommandQueue(&issuer_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use queue_
    // without checking it again.
    ASSERT_NE(queue_, nullptr);
  }

  // An answer to command `cmd_id` of queue 0.
  static Status Answer(uint64_t cmd_id, Status::Error error = Status::ERROR_NONE) {
    // The status carries no queue number; that goes to Deliver as a separate argument. A body,
    // where a command needs one, is added by the caller.
    Status status;
    status.set_cmd_id(cmd_id);
    status.set_error(error);
    return status;
  }

  // Declared before queue_ and so destroyed after it: the queue holds a pointer to the issuer and
  // still calls it on release, as "ReleaseQueue 0" shows.
  ManualIssuer issuer_;
  std::unique_ptr<CommandQueueInterface> queue_;
  oskel_testing::LogRecorder log_;
};

// ---------------------------------------------------------------------------------------------
// Factories

// Outputs the factories of the table write to; they outlive every command.
proto::HardwareConfig hw_config_out;
int32_t handle_out;
ProcessorState processor_state_out;
uint64_t enabled_out, stalled_out;
PerformanceMonitorValue pmon_value_out;
// Large enough for the biggest read in the table, 64 bytes. The BufferWrite row uses the same
// array as its source.
uint8_t read_out[64];
uint64_t read_size = 64;
// Differs from read_size so that the LbpReadRam row expects "size: 16" where the StpRead rows
// expect "size: 64".
uint64_t lbp_read_size = 16;
int64_t timestamp_out;

// One row of the factory table: how to build a command and what its fresh state must look like.
// The type number and the body field are separate columns because commands can share a body:
// StpWriteScram, StpWriteSdram and StpWriteIram have types 717, 719 and 720 but all use body field
// 717.
struct FactoryCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  const char* name;
  // Takes the queue as an argument because the table is built once, while each test has a queue of
  // its own.
  std::function<CommandPtr(CommandQueueInterface*)> make;
  int type;
  int body_field;  // the one-of case; 0 for none
  bool completion;
  const char* text;  // the whole command, single-line text form
};

// A counter configuration with different numbers in its selectors, masks and threshold, so that
// swapped fields would show in the text. Only sel is set in the inc part, hence the expected "inc
// { sel: 4 }" with nothing else in it.
proto::PerformanceMonitorConfig CounterConfig() {
  proto::PerformanceMonitorConfig config;
  config.set_block(proto::PERFORMANCE_MONITOR_STP);  // the block argument is sent, not this
  config.set_mode(proto::PERFORMANCE_MONITOR_COUNT_INCREMENT);
  config.set_label("cycles");
  config.mutable_dec()->set_inv(true);
  config.mutable_dec()->set_sel(1);
  config.mutable_dec()->set_match(2);
  config.mutable_dec()->set_mask(3);
  config.mutable_inc()->set_sel(4);
  config.set_threshold(9);
  return config;
}

const std::vector<FactoryCase>& FactoryCases() {
  // Built on the first call and never deleted, so no destructor for it runs at exit. In the
  // expected texts a zero argument leaves no trace: the StpReadIram row passes offset 0 and its
  // text has no offset.
  static const auto* cases = new std::vector<FactoryCase>{
      {"CtrlFlushStatuses", [](auto* q) { return q->CreateCtrlFlushStatuses(); }, 101, 0, false,
       "type: CTRL_FLUSH_STATUSES"},
      {"IpuInit", [](auto* q) { return q->CreateIpuInit("/dev/tessarel"); }, 200, 200, false,
       "type: IPU_INIT ipu_init { cfg_or_dev_path: \"/dev/tessarel\" }"},
      {"IpuCleanup", [](auto* q) { return q->CreateIpuCleanup(); }, 201, 0, false,
       "type: IPU_CLEANUP"},
      {"IpuGetHwConfig", [](auto* q) { return q->CreateIpuGetHwConfig(&hw_config_out); }, 202, 0,
       true, "type: IPU_GET_HW_CONFIG"},
      {"IpuReset", [](auto* q) { return q->CreateIpuReset(); }, 203, 0, false, "type: IPU_RESET"},
      {"IpuAcquireResources",
       [](auto* q) { return q->CreateIpuAcquireResources(1, 2, 4, 8, 1000); }, 204, 204, false,
       "type: IPU_ACQUIRE_RESOURCES ipu_acquire_resources { stp_id_mask: 1 lbp_id_mask: 2 "
       "dma_chan_id_mask: 4 irq_id_mask: 8 timeout_ns: 1000 }"},
      // A size beyond 32 bits is truncated.
      {"BufferAlloc", [](auto* q) { return q->CreateBufferAlloc(0x100000010, 64, &handle_out); },
       300, 300, true, "type: BUFFER_ALLOC buf_alloc { size: 16 align: 64 }"},
      {"BufferFree", [](auto* q) { return q->CreateBufferFree(7); }, 301, 301, false,
       "type: BUFFER_FREE buf_free { handle: 7 }"},
      {"BufferRead", [](auto* q) { return q->CreateBufferRead(7, 16, read_out, 32); }, 302, 302,
       false, "type: BUFFER_READ buf_read { handle: 7 size: 32 offset: 16 }"},
      {"BufferWrite", [](auto* q) { return q->CreateBufferWrite(7, 8, read_out, 24); }, 303, 303,
       false, "type: BUFFER_WRITE buf_write { handle: 7 size: 24 offset: 8 }"},
      {"DmaAcquire", [](auto* q) { return q->CreateDmaAcquire(3); }, 400, 400, false,
       "type: DMA_ACQUIRE dma_acquire { chan_id: 3 }"},
      {"DmaRelease", [](auto* q) { return q->CreateDmaRelease(3); }, 401, 401, false,
       "type: DMA_RELEASE dma_release { chan_id: 3 }"},
      {"DmaBindIrq", [](auto* q) { return q->CreateDmaBindIrq(3, -1); }, 402, 402, false,
       "type: DMA_BIND_IRQ dma_bind_irq { chan_id: 3 irq_id: -1 }"},
      {"DmaStart", [](auto* q) { return q->CreateDmaStart(3); }, 405, 405, false,
       "type: DMA_START dma_start { chan_id: 3 }"},
      {"IrqAcquire", [](auto* q) { return q->CreateIrqAcquire(9); }, 500, 500, false,
       "type: IRQ_ACQUIRE irq_acquire { irq_id: 9 }"},
      {"IrqRelease", [](auto* q) { return q->CreateIrqRelease(9); }, 501, 501, false,
       "type: IRQ_RELEASE irq_release { irq_id: 9 }"},
      // The mask field is signed.
      {"IrqAck", [](auto* q) { return q->CreateIrqAck(0x8000000000000001); }, 502, 502, false,
       "type: IRQ_ACK irq_ack { irq_id_mask: -9223372036854775807 }"},
      {"LbpAcquire", [](auto* q) { return q->CreateLbpAcquire(2); }, 600, 600, false,
       "type: LBP_ACQUIRE lbp_acquire { lbp_id: 2 }"},
      {"LbpRelease", [](auto* q) { return q->CreateLbpRelease(2); }, 601, 601, false,
       "type: LBP_RELEASE lbp_release { lbp_id: 2 }"},
      {"StpAcquire", [](auto* q) { return q->CreateStpAcquire(1); }, 700, 700, false,
       "type: STP_ACQUIRE stp_acquire { stp_id: 1 }"},
      {"StpRelease", [](auto* q) { return q->CreateStpRelease(1); }, 701, 701, false,
       "type: STP_RELEASE stp_release { stp_id: 1 }"},
      {"StpBindIrq", [](auto* q) { return q->CreateStpBindIrq(1, 5); }, 702, 702, false,
       "type: STP_BIND_IRQ stp_bind_irq { stp_id: 1 irq_id: 5 }"},
      {"StpUnbindIrq", [](auto* q) { return q->CreateStpUnbindIrq(1); }, 703, 703, false,
       "type: STP_UNBIND_IRQ stp_unbind_irq { stp_id: 1 }"},
      {"StpStart", [](auto* q) { return q->CreateStpStart(1); }, 705, 705, false,
       "type: STP_START stp_start { stp_id: 1 }"},
      {"StpGetState", [](auto* q) { return q->CreateStpGetState(1, &processor_state_out); }, 706,
       706, true, "type: STP_GET_STATE stp_get_state { stp_id: 1 }"},
      {"StpGetAllState",
       [](auto* q) { return q->CreateStpGetAllState(&enabled_out, &stalled_out); }, 707, 0, true,
       "type: STP_GET_ALL_STATE"},
      {"StpSetProgramName", [](auto* q) { return q->CreateStpSetProgramName(1, "blur"); }, 708, 708,
       false,
       "type: STP_SET_PROGRAM_NAME stp_set_program_name { stp_id: 1 program_name: \"blur\" }"},
      {"StpReset", [](auto* q) { return q->CreateStpReset(1); }, 709, 709, false,
       "type: STP_RESET stp_reset { stp_id: 1 }"},
      {"StpResetAll", [](auto* q) { return q->CreateStpResetAll(); }, 710, 0, false,
       "type: STP_RESET_ALL"},
      {"StpResumeOrStart", [](auto* q) { return q->CreateStpResumeOrStart(1); }, 712, 712, false,
       "type: STP_RESUME_OR_START stp_resume_or_start { stp_id: 1 }"},
      {"StpWaitAll", [](auto* q) { return q->CreateStpWaitAll(); }, 713, 0, false,
       "type: STP_WAIT_ALL"},
      {"StpWriteScram", [](auto* q) { return q->CreateStpWriteScram(1, 64, "ab", 2); }, 717, 717,
       false, "type: STP_WRITE_SCRAM stp_write_ram { stp_id: 1 offset: 64 data: \"ab\" }"},
      {"PmonAcquire", [](auto* q) { return q->CreatePmonAcquire(proto::PERFORMANCE_MONITOR_BIF); },
       800, 800, false, "type: PMON_ACQUIRE pmon_acquire { block: PMON_BLOCK_BIF }"},
      {"PmonRelease", [](auto* q) { return q->CreatePmonRelease(proto::PERFORMANCE_MONITOR_STP); },
       801, 801, false, "type: PMON_RELEASE pmon_release { block: PMON_BLOCK_STP }"},
      {"PmonWriteConfig",
       [](auto* q) {
         // CounterConfig names the STP block while the argument is DMA, so the expected
         // PMON_BLOCK_DMA proves which of the two is sent.
         return q->CreatePmonWriteConfig(proto::PERFORMANCE_MONITOR_DMA, 2, 3, CounterConfig());
       },
       802, 802, false,
       "type: PMON_WRITE_CONFIG pmon_write_config { id { block: PMON_BLOCK_DMA core_id: 2 "
       "counter_id: 3 } mode: PMON_MODE_INCREMENT label: \"cycles\" dec { inv: true sel: 1 "
       "match: 2 mask: 3 } inc { sel: 4 } threshold: 9 }"},
      {"PmonReadVal",
       [](auto* q) {
         // Type 804 goes with body field 803 here, and the PmonWriteVal row below has 803 with
         // 804. Making the two columns equal would break both rows.
         return q->CreatePmonReadVal(proto::PERFORMANCE_MONITOR_DMA, 2, 3, &pmon_value_out);
       },
       804, 803, true,
       "type: PMON_READ_VAL pmon_read_val { id { block: PMON_BLOCK_DMA core_id: 2 counter_id: 3 } "
       "}"},
      {"PmonWriteVal",
       [](auto* q) {
         // The count 1 << 40 is 1099511627776, which shows that more than 32 bits survive, and -5
         // shows that the sign does. The two flags left false and counter id 0 do not appear in
         // the text.
         PerformanceMonitorValue value;
         value.count = 1ll << 40;
         value.accumulator = -5;
         value.count_overflow = true;
         value.accumulator_underflow = true;
         return q->CreatePmonWriteVal(proto::PERFORMANCE_MONITOR_LBP, 1, 0, value);
       },
       803, 804, false,
       "type: PMON_WRITE_VAL pmon_write_val { id { block: PMON_BLOCK_LBP core_id: 1 } value { "
       "count: 1099511627776 accumulator: -5 count_overflow: true accumulator_underflow: true } }"},
      {"PmonEnable",
       [](auto* q) {
         // The last three arguments are 4, 5 and 6 so that exchanging any two of them would change
         // the text.
         return q->CreatePmonEnable(proto::PERFORMANCE_MONITOR_MMU, 1, true, 4, 5, 6);
       },
       805, 805, false,
       "type: PMON_ENABLE pmon_enable { block: PMON_BLOCK_MMU core_id: 1 enable: true "
       "channel_id_0: 4 channel_id_1: 5 rd_pointer: 6 }"},
      {"StpWriteSdram", [](auto* q) { return q->CreateStpWriteSdram(1, 64, "ab", 2); }, 719, 717,
       false, "type: STP_WRITE_SDRAM stp_write_ram { stp_id: 1 offset: 64 data: \"ab\" }"},
      {"StpWriteIram", [](auto* q) { return q->CreateStpWriteIram(2, 0, "\x01", 1); }, 720, 717,
       false, "type: STP_WRITE_IRAM stp_write_ram { stp_id: 2 data: \"\\001\" }"},
      // The size field is not set.
      {"LbpWriteRam", [](auto* q) { return q->CreateLbpWriteRam(2, 16, "xyz", 3); }, 603, 603,
       false, "type: LBP_WRITE_RAM lbp_write_ram { lbp_id: 2 offset: 16 data: \"xyz\" }"},
      {"StpReadScram", [](auto* q) { return q->CreateStpReadScram(1, 32, read_out, &read_size); },
       721, 721, true, "type: STP_READ_SCRAM stp_read_ram { stp_id: 1 size: 64 offset: 32 }"},
      {"StpReadSdram", [](auto* q) { return q->CreateStpReadSdram(1, 32, read_out, &read_size); },
       722, 721, true, "type: STP_READ_SDRAM stp_read_ram { stp_id: 1 size: 64 offset: 32 }"},
      {"StpReadIram", [](auto* q) { return q->CreateStpReadIram(1, 0, read_out, &read_size); }, 723,
       721, true, "type: STP_READ_IRAM stp_read_ram { stp_id: 1 size: 64 }"},
      {"LbpReadRam", [](auto* q) { return q->CreateLbpReadRam(2, 8, read_out, &lbp_read_size); },
       604, 604, true, "type: LBP_READ_RAM lbp_read_ram { lbp_id: 2 size: 16 offset: 8 }"},
      {"CtrlGetTimestamp", [](auto* q) { return q->CreateCtrlGetTimestamp(&timestamp_out); }, 102,
       0, true, "type: CTRL_GET_TIMESTAMP"},
  };
  return *cases;
}

// Runs the table on top of the common fixture, so a row starts with a fresh queue and an empty
// history apart from the queue's allocation.
class FactoryTest : public CommandQueueTest, public ::testing::WithParamInterface<FactoryCase> {};

// Checks what holds between creation and Submit: the command has no id yet, no status callback,
// and an unknown error that GetStatus reports as 4. A completion is expected just for the rows
// that say so.
TEST_P(FactoryTest, BuildsTheCommandAndSendsNothing) {
  const FactoryCase& c = GetParam();
  // Taken before the factory runs, because the list already holds the allocation made by SetUp;
  // comparing with it isolates the calls of the factory.
  const std::vector<std::string> before = issuer_.calls();
  CommandPtr command = c.make(queue_.get());
  // Must be a fatal check, since StateOf dereferences the handle right after it.
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(issuer_.calls(), before) << "a factory reached the issuer";

  const CommandState& state = StateOf(command);
  EXPECT_EQ(state.command.type(), c.type);
  // Protobuf numbers the case of an unset one-of 0, which is why rows without a body use 0 in
  // body_field.
  EXPECT_EQ(static_cast<int>(state.command.command_oneof_case()), c.body_field);
  EXPECT_EQ(state.command.cmd_id(), 0u);
  // Compares the whole message as one string, so a field that is set but not expected fails the
  // test just as a missing one does.
  EXPECT_EQ(state.command.ShortDebugString(), c.text);
  EXPECT_EQ(static_cast<bool>(state.completion), c.completion);
  EXPECT_FALSE(state.status_callback);
  EXPECT_EQ(state.reserved, 0);
  EXPECT_EQ(state.error.load(), Status::ERROR_UNKNOWN);
  EXPECT_EQ(command->GetStatus(), 4);
  EXPECT_EQ(command->GetQueue(), queue_.get());
}

// The row's name replaces the default index, which gives names such as
// EveryOperation/FactoryTest.BuildsTheCommandAndSendsNothing/IpuInit.
INSTANTIATE_TEST_SUITE_P(EveryOperation, FactoryTest, ::testing::ValuesIn(FactoryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Buffer reads and writes keep the caller's pointer and length in the state, next to the message
// rather than in it. A read fills only the read pair and a write only the write pair; the other
// pointer stays null.
TEST_F(CommandQueueTest, BufferCommandsNameTheHostMemory) {
  uint8_t memory[32];
  CommandPtr read = queue_->CreateBufferRead(7, 0, memory, 32);
  EXPECT_EQ(StateOf(read).read_destination, memory);
  EXPECT_EQ(StateOf(read).read_size, 32u);
  EXPECT_EQ(StateOf(read).write_source, nullptr);
  // The write starts 4 bytes in and is 28 long, so 4 + 28 ends exactly at the array's 32 bytes,
  // and its pointer cannot be mistaken for the read's.
  CommandPtr write = queue_->CreateBufferWrite(7, 0, memory + 4, 28);
  EXPECT_EQ(StateOf(write).write_source, memory + 4);
  EXPECT_EQ(StateOf(write).write_size, 28u);
  EXPECT_EQ(StateOf(write).read_destination, nullptr);
}

// The two performance-monitor value commands cross over: names pair with names, not numbers.
TEST_F(CommandQueueTest, PerformanceMonitorValueBodiesTravelUnderTheCrossedFieldNumbers) {
  // Compares raw bytes because the text form shows names, not field numbers. A varint holds seven
  // bits per byte, lowest first: a4 06 is 0x24 + 6 * 128 = 804, and the tag 9a 32 is 0x1a + 0x32 *
  // 128 = 6426 = 803 * 8 + 2, where 2 marks a length-delimited field.
  CommandPtr read =
      queue_->CreatePmonReadVal(proto::PERFORMANCE_MONITOR_DMA, 2, 3, &pmon_value_out);
  // type 804; field 803 (tag 9a 32) { id { block: 3 core_id: 2 counter_id: 3 } }
  EXPECT_EQ(Hex(StateOf(read).command.SerializeAsString()),
            "10 a4 06 9a 32 08 0a 06 08 03 10 02 18 03");
  // Only the count is non-zero, so it is the one field of the value that takes up bytes: 12 02 08
  // 01.
  PerformanceMonitorValue value;
  value.count = 1;
  CommandPtr write = queue_->CreatePmonWriteVal(proto::PERFORMANCE_MONITOR_BIF, 0, 0, value);
  // type 803; field 804 (tag a2 32) { id { block: 1 } value { count: 1 } }
  EXPECT_EQ(Hex(StateOf(write).command.SerializeAsString()),
            "10 a3 06 a2 32 08 0a 02 08 01 12 02 08 01");
}

// A configuration whose fields are filled with non-default and mostly different values, so that a
// field copied to the wrong place shows up in the text. It is also the valid starting point for
// the death test, which spoils one field at a time.
ulx_hal::DmaChannelConfig SampleDmaConfig() {
  ulx_hal::DmaChannelConfig config;
  config.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  config.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  config.lb_address.pool_id = 1;
  config.lb_address.lb_id = 2;
  config.lb_address.ptr_id = 3;
  config.lb_address.slice_id_width = 4;
  config.lb_address.slice_id_lsb = 5;
  config.lb_address.x_abstract_min = -6;
  config.lb_address.x_abstract_max = 7;
  config.lb_address.y_abstract_max = 99;  // not sent
  BufferDescription& buffer = config.buffer_description;
  buffer.width_ = 640;
  buffer.height_ = 480;
  buffer.planes_ = 2;
  buffer.components_per_plane_ = 3;
  buffer.layout_ = BUFFER_LAYOUT_TILED_PLANE_INTERLEAVED;
  buffer.is_raw_packing_ = true;
  buffer.rgba_packing_ = BUFFER_RGBA_PACKING_ARGB;
  buffer.encoding_ = BUFFER_ENCODING_ARGB2101010;
  // Hexadecimal 1000 is 4096, and the expected message holds it twice, as base_address and as
  // alloc_address_base.
  buffer.base_address_ = 0x1000;
  buffer.bits_per_component_ = 10;
  buffer.numeric_type_ = BUFFER_NUMERIC_TYPE_FLOAT;  // not sent
  buffer.pixelgroup_size_in_pixels_ = 4;
  buffer.pixelgroup_stride_in_bits_ = 40;
  // The strides agree with the size: 640 pixels in groups of 4 make 160 groups of 40 bits, which
  // is 6400 bits or 800 bytes a row, and 480 such rows make the plane stride of 384000.
  buffer.row_stride_in_bytes_ = 800;
  buffer.plane_stride_in_bytes_ = 384000;
  buffer.swizzle_ = BUFFER_SWIZZLE_BIG_ENDIAN;
  buffer.manually_configured = true;
  buffer.memory_space_ = BUFFER_MEMORY_SPACE_IPU;  // sent as none
  buffer.shareable_ = true;
  buffer.share_fd_ = 11;
  buffer.share_offset_bytes_ = 256;
  config.lb_offset = {8, 12};
  config.image_offset = {16, 20};
  config.sheet_size = {32, 4};
  config.stripe_height = 64;
  config.gather_mode = true;
  // This is 8589934592, too large for 32 bits, so a narrowed length field would be noticed.
  config.length_in_bytes = 1ll << 33;
  config.noc_outstanding = 2;
  config.retry_interval = 3;
  config.noc_terminal_index = 1;
  return config;
}

TEST_F(CommandQueueTest, DmaSetupCopiesTheChannelConfiguration) {
  // The third argument comes out as auto_start. The fourth is false and leaves no field in the
  // text; the next test passes the two the other way round and finds notify_on_done set.
  CommandPtr command = queue_->CreateDmaSetup(5, SampleDmaConfig(), true, false);
  // The sample never sets alloc_alignment, yet the message carries 8 for it. The fields marked as
  // not sent in the sample, and the memory space, are absent from the string.
  EXPECT_EQ(
      StateOf(command).command.ShortDebugString(),
      "type: DMA_SETUP dma_setup { chan_id: 5 src_terminal: TERMINAL_DRAM "
      "dst_terminal: TERMINAL_LBP lb_addr { base_pool: 1 lb_id: 2 ptr_id: 3 slice_id_width: 4 "
      "slice_id_lsb: 5 x_abstract_min: -6 x_abstract_max: 7 } buf_desc { width: 640 "
      "height: 480 planes: 2 components_per_plane: 3 layout: LAYOUT_TILED_PLANE_INTERLEAVED "
      "is_raw_packing: true rgba_packing: RGBA_PACKING_ARGB encoding: ENCODING_ARGB2101010 "
      "base_address: 4096 bits_per_component: 10 pixelgroup_size_in_pixels: 4 "
      "pixelgroup_stride_in_bits: 40 row_stride_in_bytes: 800 plane_stride_in_bytes: 384000 "
      "swizzle: SWIZZLE_BIG_ENDIAN manually_configured: true shareable: true share_fd: 11 "
      "share_offset_bytes: 256 alloc_alignment: 8 alloc_address_base: 4096 } "
      "lb_offset { x: 8 y: 12 } image_offset { x: 16 y: 20 } sheet_size { x: 32 y: 4 } "
      "stripe_height: 64 gather_mode: true length_in_bytes: 8589934592 noc_outstanding: 2 "
      "retry_interval: 3 noc_terminal_index: 1 auto_start: true }");
}

TEST_F(CommandQueueTest, DmaSetupOfDefaultsSetsEveryConvertedField) {
  // The command processor refuses an unset terminal, layout, packing, encoding or swizzle.
  CommandPtr command = queue_->CreateDmaSetup(0, ulx_hal::DmaChannelConfig(), false, true);
  // Refers into the message inside the command's state, so it is valid only while the command
  // handle above is kept.
  const auto& desc = StateOf(command).command.dma_setup().buf_desc();
  EXPECT_EQ(StateOf(command).command.dma_setup().src_terminal(),
            CommandMessage::DmaSetup::TERMINAL_LBP);
  EXPECT_EQ(desc.layout(), CommandMessage::DmaSetup::BufferDesc::LAYOUT_LINEAR);
  EXPECT_EQ(desc.rgba_packing(), CommandMessage::DmaSetup::BufferDesc::RGBA_PACKING_DISABLED);
  EXPECT_EQ(desc.encoding(), CommandMessage::DmaSetup::BufferDesc::ENCODING_FLAT);
  EXPECT_EQ(desc.swizzle(), CommandMessage::DmaSetup::BufferDesc::SWIZZLE_DISABLED);
  // Zero is a valid file descriptor, so the absence of a shared one has to travel as -1 and cannot
  // be left to the protobuf default.
  EXPECT_EQ(desc.share_fd(), -1);
  EXPECT_TRUE(StateOf(command).command.dma_setup().notify_on_done());
}

// Filled with non-default values for the same reason as the DMA sample, and used again by the
// death test as a valid base that has one field spoiled.
LinebufferConfig SampleLinebufferConfig() {
  LinebufferConfig config;
  config.image_width = 640;
  config.image_height = 480;
  config.num_components = 3;
  config.image_offset = {1, 2, 3};
  config.num_consumers = 2;
  config.fb_rows = 8;
  config.num_reuse_rows = 4;
  config.fb_base_addr = 100;
  config.sb_enable = true;
  config.sb_rows = 5;
  config.sb_cols = 6;
  config.fb_offset = 7;
  config.sb_base_addr = 200;
  config.padding.method = PADDING_MIRROR_IMAGE;
  config.padding.value_or_period = 9;
  // The four arguments are left, right, top and bottom, as the expected region shows. The negative
  // edges check that the sign is kept.
  config.padding.padding_region = base::ImageRegion(-1, 640, -2, 481);
  config.enable_chaining = true;
  // Physical is chosen because a default configuration gives the abstract mode, as the end of the
  // next test shows; leaving the default here would not prove that the field is copied.
  config.addr_mode = LinebufferAddrMode::kPhysical;
  return config;
}

TEST_F(CommandQueueTest, LbSetupCopiesTheLineBufferConfiguration) {
  CommandPtr command = queue_->CreateLbSetup(1, 2, SampleLinebufferConfig());
  EXPECT_EQ(StateOf(command).command.ShortDebugString(),
            "type: LB_SETUP lb_setup { lbp_id: 1 lb_id: 2 image_width: 640 image_height: 480 "
            "num_components: 3 image_offset { x: 1 y: 2 z: 3 } num_consumers: 2 fb_rows: 8 "
            "num_reuse_rows: 4 fb_base_addr: 100 sb_enable: true sb_rows: 5 sb_cols: 6 "
            "fb_offset: 7 sb_base_addr: 200 padding { method: METHOD_MIRROR value_or_period: 9 "
            "region { left: -1 right: 640 top: -2 bottom: 481 } } enable_chaining: true "
            "addr_mode: ADDRESS_MODE_PHYSICAL }");
  // A default configuration must still convert to a definite padding method and address mode.
  CommandPtr defaults = queue_->CreateLbSetup(0, 0, LinebufferConfig());
  EXPECT_EQ(StateOf(defaults).command.lb_setup().padding().method(),
            CommandMessage::LbSetup::Padding::METHOD_DONT);
  EXPECT_EQ(StateOf(defaults).command.lb_setup().addr_mode(),
            CommandMessage::LbSetup::ADDRESS_MODE_ABSTRACT);
}

// The timeout is sent in nanoseconds, so 5 ms becomes 5000000. The second interrupt is added with
// 0 and false, and its entry therefore shows nothing but its id.
TEST_F(CommandQueueTest, IrqWaitListsTheWaitSet) {
  ulx_hal::WaitInterrupts wait;
  wait.AddWaitInterrupt(4, 1, true);
  wait.AddWaitInterrupt(9, 0, false);
  wait.set_timeout(absl::Milliseconds(5));
  ulx_hal::TriggeredInterrupts triggered;
  CommandPtr command = queue_->CreateIrqWait(wait, &triggered);
  EXPECT_EQ(StateOf(command).command.ShortDebugString(),
            "type: IRQ_WAIT irq_wait { timeout_ns: 5000000 irqs { irq_id: 4 required: true "
            "priority: true } irqs { irq_id: 9 } }");
  EXPECT_TRUE(StateOf(command).completion);

  // An infinite wait travels as the largest 64-bit value; a null output installs no completion.
  wait.set_timeout(absl::InfiniteDuration());
  // The same wait set is used with a null output. The largest signed 64-bit number stands for "no
  // limit", so the wire format needs no separate flag for it.
  CommandPtr forever = queue_->CreateIrqWait(wait, nullptr);
  EXPECT_EQ(StateOf(forever).command.irq_wait().timeout_ns(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(StateOf(forever).completion);
}

// Enumeration values outside their ranges and the placeholder slot are broken invariants.
using CommandQueueDeathTest = CommandQueueTest;

// GoogleTest runs suites whose names end in DeathTest before the others. Each EXPECT_DEATH
// statement runs in a child process, so the queue of this process survives and can be used for the
// next one.
TEST_F(CommandQueueDeathTest, OutOfRangeValuesAreFatal) {
  const auto block = static_cast<proto::PerformanceMonitorBlock>(5);
  EXPECT_DEATH(queue_->CreatePmonAcquire(block), Fatal("Unimplemented code "));
  EXPECT_DEATH(queue_->CreatePmonEnable(block, 0, true, 0, 0, 0), Fatal("Unimplemented code "));
  proto::PerformanceMonitorConfig config;
  // The block passed with this configuration is valid, so the bad mode alone has to cause the
  // death.
  config.set_mode(static_cast<proto::PerformanceMonitorMode>(7));
  EXPECT_DEATH(queue_->CreatePmonWriteConfig(proto::PERFORMANCE_MONITOR_BIF, 0, 0, config),
               Fatal("Unimplemented code "));
  EXPECT_DEATH(queue_->UnnamedFactory0(), Fatal("Unimplemented code "));

  LinebufferConfig lb = SampleLinebufferConfig();
  lb.addr_mode = static_cast<LinebufferAddrMode>(2);
  EXPECT_DEATH(queue_->CreateLbSetup(0, 0, lb), Fatal("Unimplemented code "));
  // Starts again from the sample so that the bad address mode set above cannot be what kills the
  // process. The padding method tried next is a named enumerator, not a cast number, and is
  // refused all the same.
  lb = SampleLinebufferConfig();
  lb.padding.method = PADDING_MIRROR_INTERIOR;
  EXPECT_DEATH(queue_->CreateLbSetup(0, 0, lb), Fatal("Unimplemented code "));

  // Each function spoils one field of a fresh sample. Two of them use named enumerators, the
  // internal terminal and the 16-bit big-endian swizzle, which have no counterpart in the message.
  // The memory space must be in range even though the sample's value is sent as none. These
  // conversions die with "Unreachable code", not with the "Unimplemented code" of the checks
  // above.
  const std::vector<std::function<void(ulx_hal::DmaChannelConfig*)>> broken = {
      [](auto* c) { c->source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL; },
      [](auto* c) { c->destination_terminal = static_cast<ulx_hal::DmaChannelTerminal>(-1); },
      [](auto* c) { c->buffer_description.layout_ = static_cast<BufferLayout>(3); },
      [](auto* c) { c->buffer_description.rgba_packing_ = static_cast<BufferRgbaPacking>(3); },
      [](auto* c) { c->buffer_description.encoding_ = static_cast<BufferEncoding>(5); },
      [](auto* c) { c->buffer_description.swizzle_ = BUFFER_SWIZZLE_BIG_ENDIAN_16; },
      [](auto* c) { c->buffer_description.memory_space_ = static_cast<BufferMemorySpace>(3); },
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    // The index is the only thing that tells these cases apart in a failure report.
    SCOPED_TRACE(i);
    ulx_hal::DmaChannelConfig dma = SampleDmaConfig();
    broken[i](&dma);
    EXPECT_DEATH(queue_->CreateDmaSetup(0, dma, false, false), Fatal("Unreachable code "));
  }
}

// ---------------------------------------------------------------------------------------------
// Completions

TEST_F(CommandQueueTest, CompletionsCopyTheStatusBodies) {
  // The variables the commands write to are declared before the list of cases, so they outlive the
  // commands that hold pointers to them.
  proto::HardwareConfig hw;
  int32_t handle = 0;
  ulx_hal::TriggeredInterrupts triggered;
  ProcessorState processor;
  uint64_t enabled = 0, stalled = 0;
  // The sizes given below equal the lengths of "abcd" and "xyz", since a memory read copies only
  // an answer of exactly the requested length.
  uint8_t scram[4] = {}, lbp[3] = {};
  uint64_t scram_size = 4, lbp_size = 3;
  PerformanceMonitorValue value;
  int64_t timestamp = 0;

  // Pairs a command with a function that fills in the status body its completion looks for.
  struct Case {
    CommandPtr command;
    std::function<void(Status*)> body;
  };
  ulx_hal::WaitInterrupts wait;
  std::vector<Case> cases;
  cases.push_back({queue_->CreateIpuGetHwConfig(&hw),
                   [](Status* s) { s->mutable_ipu_get_hw_config()->set_hardware_id(7); }});
  cases.push_back({queue_->CreateBufferAlloc(64, 8, &handle),
                   [](Status* s) { s->mutable_buf_alloc()->set_handle(12); }});
  // The first interrupt fills in every field that is compared, and 0x12345 cut to 16 bits is
  // 0x2345. The second sets just its id, so its other fields must arrive as zero.
  cases.push_back({queue_->CreateIrqWait(wait, &triggered), [](Status* s) {
                     auto* irq = s->mutable_irq_wait()->add_irqs();
                     irq->set_irq_id(4);
                     irq->set_timestamp(1000);
                     irq->set_error(-2);
                     irq->set_data(0x12345);  // the record keeps 16 bits
                     s->mutable_irq_wait()->add_irqs()->set_irq_id(9);
                   }});
  cases.push_back({queue_->CreateStpGetState(1, &processor), [](Status* s) {
                     s->mutable_stp_get_state()->set_enabled(true);
                     s->mutable_stp_get_state()->set_pc(33);
                   }});
  cases.push_back({queue_->CreateStpGetAllState(&enabled, &stalled), [](Status* s) {
                     s->mutable_stp_get_all_state()->set_enabled_mask(6);
                     // The top bit is used to show that the mask passes through as a full unsigned
                     // 64-bit value.
                     s->mutable_stp_get_all_state()->set_stalled_mask(1ull << 63);
                   }});
  cases.push_back({queue_->CreateStpReadSdram(1, 0, scram, &scram_size),
                   [](Status* s) { s->mutable_stp_read_ram()->set_data("abcd"); }});
  cases.push_back({queue_->CreateLbpReadRam(1, 0, lbp, &lbp_size),
                   [](Status* s) { s->mutable_lbp_read_ram()->set_data("xyz"); }});
  cases.push_back(
      {queue_->CreatePmonReadVal(proto::PERFORMANCE_MONITOR_BIF, 0, 0, &value), [](Status* s) {
         // Both accumulator flags are set and the count's overflow flag is left out, so a
         // completion that mixed the flags up would fail one of the checks below.
         auto* val = s->mutable_pmon_read_val()->mutable_pmon_val();
         val->set_count(1ll << 40);
         val->set_accumulator(-3);
         val->set_accumulator_overflow(true);
         val->set_accumulator_underflow(true);
       }});
  cases.push_back({queue_->CreateCtrlGetTimestamp(&timestamp), [](Status* s) {
                     s->mutable_ctrl_get_timestamp()->set_timestamp_ns(123456789);
                   }});
  for (Case& c : cases) {
    // The id has no effect here: the completion is called directly, so no lookup by id takes
    // place.
    Status status = Answer(1);
    c.body(&status);
    CommandState& state = StateOf(c.command);
    SCOPED_TRACE(state.command.type());
    EXPECT_TRUE(state.completion(status));
    // A completion touches the error only when it fails. After a successful copy the initial
    // unknown value must still be there, because nothing has delivered the status through the
    // issuer.
    EXPECT_EQ(state.error.load(), Status::ERROR_UNKNOWN)
        << "a completion that copied changed the error";
  }
  EXPECT_EQ(hw.hardware_id(), 7);
  EXPECT_EQ(handle, 12);
  // Must be a fatal check, because the next two lines index the list.
  ASSERT_EQ(triggered.pending().size(), 2u);
  EXPECT_EQ(triggered.pending()[0], (ulx_hal::InterruptRecord{4, 1000, -2, 0x2345}));
  EXPECT_EQ(triggered.pending()[1], (ulx_hal::InterruptRecord{9, 0, 0, 0}));
  EXPECT_TRUE(processor.enabled);
  EXPECT_FALSE(processor.stalled);
  EXPECT_EQ(processor.pc, 33);
  EXPECT_EQ(enabled, 6u);
  EXPECT_EQ(stalled, 1ull << 63);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(scram), 4), "abcd");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(lbp), 3), "xyz");
  EXPECT_EQ(value.count, 1ll << 40);
  EXPECT_EQ(value.accumulator, -3);
  EXPECT_FALSE(value.count_overflow);
  EXPECT_TRUE(value.accumulator_overflow);
  EXPECT_TRUE(value.accumulator_underflow);
  EXPECT_EQ(timestamp, 123456789);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A status that reports no error but lacks the expected body must make the completion return
// false, set the internal error and log exactly one line naming the absent field.
TEST_F(CommandQueueTest, CompletionsWithoutTheirBodyLogAndReportAnInternalError) {
  proto::HardwareConfig hw;
  int32_t handle = 0;
  ulx_hal::TriggeredInterrupts triggered;
  ProcessorState processor;
  uint64_t mask = 0, size = 4;
  uint8_t data[4];
  PerformanceMonitorValue value;
  ulx_hal::WaitInterrupts wait;

  struct Case {
    CommandPtr command;
    const char* text;
    // A null function leaves the status with no body at all; the others give it a body that is
    // wrong or incomplete.
    std::function<void(Status*)> body;  // what the status carries instead
  };
  std::vector<Case> cases;
  cases.push_back({queue_->CreateIpuGetHwConfig(&hw),
                   "IpuGetHwConfig status missing ipu_get_hw_config field", nullptr});
  cases.push_back({queue_->CreateBufferAlloc(1, 1, &handle),
                   "BufferAlloc status missing buf_alloc field", nullptr});
  cases.push_back(
      {queue_->CreateIrqWait(wait, &triggered), "IrqWait status missing irq_wait field", nullptr});
  cases.push_back({queue_->CreateStpGetState(1, &processor),
                   "StpGetState status missing stp_get_state field", nullptr});
  // The same variable can serve as both outputs because no case here gets as far as writing to it.
  cases.push_back({queue_->CreateStpGetAllState(&mask, &mask),
                   "StpGetAllState status missing stp_get_all_state field", nullptr});
  // A body of another member is no body.
  cases.push_back({queue_->CreateStpReadIram(1, 0, data, &size),
                   "StpReadRam status missing stp_read_ram field",
                   [](Status* s) { s->mutable_lbp_read_ram()->set_data("abcd"); }});
  cases.push_back({queue_->CreateLbpReadRam(1, 0, data, &size),
                   "LbpReadRam status missing lbp_read_ram field",
                   [](Status* s) { s->mutable_stp_read_ram()->set_data("abcd"); }});
  cases.push_back({queue_->CreatePmonReadVal(proto::PERFORMANCE_MONITOR_BIF, 0, 0, &value),
                   "CreatePmonReadVal status missing pmon_read_val field", nullptr});
  // The outer body is present here but the value inside it is not. That is a separate check with
  // its own message.
  cases.push_back({queue_->CreatePmonReadVal(proto::PERFORMANCE_MONITOR_BIF, 0, 0, &value),
                   "CreatePmonReadVal status missing pmon_val field",
                   [](Status* s) { s->mutable_pmon_read_val(); }});
  // Having no output pointer does not excuse a missing body: the completion still fails and logs.
  cases.push_back({queue_->CreateCtrlGetTimestamp(nullptr),
                   "CtrlGetTimestamp status missing ctrl_get_timestamp field", nullptr});
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The recorder is shared by the whole loop, so it is emptied first to make the counts below
    // apply to one case.
    log_.Clear();
    Status status = Answer(1);
    if (c.body) c.body(&status);
    EXPECT_FALSE(StateOf(c.command).completion(status));
    // The raw code is checked because GetStatus reports 4 for the internal error and for the
    // unknown error the command started with, and so could not show the change.
    EXPECT_EQ(StateOf(c.command).error.load(), Status::ERROR_INTERNAL);
    EXPECT_EQ(c.command->GetStatus(), 4);
    EXPECT_EQ(log_.Count(base_logging::ERROR, c.text), 1);
    EXPECT_EQ(log_.Lines().size(), 1u);
  }
  EXPECT_EQ(handle, 0);
  EXPECT_TRUE(triggered.pending().empty());
}

// The array has one byte more than the 64 requested. If the 65-byte answer were copied, it would
// stay inside the array and be caught by the fill pattern instead of running past the end.
TEST_F(CommandQueueTest, MemoryReadsOfTheWrongLengthCopyNothing) {
  uint8_t destination[65];
  memset(destination, 0xee, sizeof(destination));
  uint64_t size = 64;
  struct Case {
    CommandPtr command;
    std::function<void(Status*, const std::string&)> body;
  };
  std::vector<Case> cases;
  cases.push_back(
      {queue_->CreateStpReadScram(1, 0, destination, &size),
       [](Status* s, const std::string& d) { s->mutable_stp_read_ram()->set_data(d); }});
  cases.push_back(
      {queue_->CreateLbpReadRam(1, 0, destination, &size),
       [](Status* s, const std::string& d) { s->mutable_lbp_read_ram()->set_data(d); }});
  for (Case& c : cases) {
    // One byte short, one byte long, and empty. The empty answer still counts as a body that is
    // present, so it is a wrong length, reported as 1 without a log line, and not the logged
    // internal error of the previous test.
    for (const size_t length : {63u, 65u, 0u}) {
      SCOPED_TRACE(length);
      // Reset each time round, because the command is reused for three lengths and the completion
      // stores its error in it. The 1 expected below can then only come from this call.
      StateOf(c.command).error = Status::ERROR_NONE;
      Status status = Answer(1);
      c.body(&status, std::string(length, 'x'));
      EXPECT_FALSE(StateOf(c.command).completion(status));
      EXPECT_EQ(c.command->GetStatus(), 1);
    }
  }
  for (uint8_t byte : destination) ASSERT_EQ(byte, 0xee);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A null output is accepted for the timestamp: with the body present the completion succeeds and
// has nothing to store.
TEST_F(CommandQueueTest, TimestampWithoutOutputAcceptsTheStatus) {
  CommandPtr command = queue_->CreateCtrlGetTimestamp(nullptr);
  Status status = Answer(1);
  status.mutable_ctrl_get_timestamp()->set_timestamp_ns(5);
  EXPECT_TRUE(StateOf(command).completion(status));
}

// The list holds plain integers so that it can include 6 and -1, which the named codes do not
// cover. Anything outside the first four codes, the internal error included, comes out as 4.
TEST_F(CommandQueueTest, GetStatusMapsTheErrorCodes) {
  const std::vector<std::pair<int32_t, int>> cases = {
      {Status::ERROR_NONE, 0},
      {Status::ERROR_INVALID, 1},
      {Status::ERROR_FAILED, 2},
      {Status::ERROR_TIMEOUT, 3},
      {Status::ERROR_UNKNOWN, 4},
      {Status::ERROR_INTERNAL, 4},
      {6, 4},
      {-1, 4},
  };
  CommandPtr command = queue_->CreateIpuReset();
  for (const auto& c : cases) {
    StateOf(command).error = c.first;
    EXPECT_EQ(command->GetStatus(), c.second) << c.first;
  }
}

// ---------------------------------------------------------------------------------------------
// Queues, handles and the finishing operations

TEST_F(CommandQueueTest, QueueAndHandleReachTheIssuer) {
  // Follows one command from creation to release. The expected list at the end gives the queue
  // number after each call and, for Wait, the command id.
  CommandPtr command = queue_->CreateStpStart(1);
  EXPECT_TRUE(command->Submit());
  EXPECT_EQ(StateOf(command).command.cmd_id(), 1u);
  // No status has been delivered yet, so a zero wait fails at once, but it still reaches the
  // issuer as the first "Wait 0 1".
  EXPECT_FALSE(command->Wait(absl::ZeroDuration()));
  EXPECT_TRUE(queue_->Flush());
  bool called = false;
  // Installed after Submit, which works here because the status has not arrived yet. The
  // assignment inside the return statement records the call and also returns true.
  command->SetStatusCallback([&called](const Status&) { return called = true; });
  ASSERT_TRUE(issuer_.Deliver(0, Answer(1, Status::ERROR_FAILED)));
  EXPECT_TRUE(called);
  // Wait tells only whether the status has arrived, so it succeeds for a command that failed; the
  // failure itself is read from GetStatus. The earlier wait that timed out does not turn the
  // result into 4, as this command has no outputs to lose.
  EXPECT_TRUE(command->Wait(absl::ZeroDuration()));
  EXPECT_EQ(command->GetStatus(), 2);
  // The command goes before its queue, which puts "Release 705" ahead of "ReleaseQueue 0" in the
  // list.
  command.reset();
  queue_.reset();
  EXPECT_THAT(issuer_.calls(), ElementsAre("AllocateQueue 0", "Submit 0 705", "Wait 0 1", "Flush 0",
                                           "Wait 0 1", "Release 705", "ReleaseQueue 0"));
}

// When the issuer refuses, the caller gets null and one recorded call. No ReleaseQueue follows,
// since no queue was ever allocated.
TEST(CreateCommandQueueTest, RefusedQueueIsLoggedAndNull) {
  oskel_testing::LogRecorder log;
  ManualIssuer issuer;
  issuer.allocate_result = false;
  EXPECT_EQ(CreateCommandQueue(&issuer), nullptr);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "CommandQueueImpl AllocateQueue failed."));
  EXPECT_THAT(issuer.calls(), ElementsAre("AllocateQueue refused"));
}

// A missing issuer is a broken precondition and ends the process, unlike a refused queue, which is
// reported by returning null.
TEST(CreateCommandQueueDeathTest, NullIssuerIsFatal) {
  EXPECT_DEATH(CreateCommandQueue(nullptr), Fatal("Check failed: issuer != nullptr "));
}

// SubmitAndWait follows the command with a status flush command (type 101) and waits for that one,
// hence "Wait 0 2" and no wait for id 1. The flush command is released on return, while the
// allocation's handle is still held by the test and so has no release in the list.
TEST_F(CommandQueueTest, SubmitAndWaitSyncsTheQueue) {
  issuer_.on_flush = [this](uint32_t queue_id, const ManualIssuer::Batch& batch) {
    for (const auto& state : batch) {
      Status status = Answer(state->command.cmd_id());
      // Only the allocation needs a body, because its completion would fail without one; the flush
      // command has no completion. Both are answered inside Flush, so the wait that follows finds
      // its status there.
      if (state->command.type() == CommandMessage::BUFFER_ALLOC) {
        status.mutable_buf_alloc()->set_handle(42);
      }
      issuer_.Deliver(queue_id, status);
    }
  };
  int32_t handle = 0;
  CommandPtr alloc = queue_->CreateBufferAlloc(64, 8, &handle);
  EXPECT_TRUE(SubmitAndWait(alloc.get(), absl::Seconds(1)));
  EXPECT_EQ(handle, 42);
  EXPECT_THAT(issuer_.calls(), ElementsAre("AllocateQueue 0", "Submit 0 300", "Submit 0 101",
                                           "Flush 0", "Wait 0 2", "Release 101"));
}

TEST_F(CommandQueueTest, SubmitAndWaitReportsAFailedCommand) {
  issuer_.on_flush = [this](uint32_t queue_id, const ManualIssuer::Batch& batch) {
    for (const auto& state : batch) {
      // The flush command succeeds and the allocation fails. The wait itself therefore succeeds,
      // and the false result has to come from the status of the allocation.
      const bool flush = state->command.type() == CommandMessage::CTRL_FLUSH_STATUSES;
      issuer_.Deliver(queue_id, Answer(state->command.cmd_id(),
                                       flush ? Status::ERROR_NONE : Status::ERROR_INVALID));
    }
  };
  int32_t handle = -7;
  CommandPtr alloc = queue_->CreateBufferAlloc(64, 8, &handle);
  EXPECT_FALSE(SubmitAndWait(alloc.get(), absl::Seconds(1)));
  EXPECT_EQ(alloc->GetStatus(), 1);
  // A failed status runs no completion: nothing copied, nothing logged about a missing body.
  EXPECT_EQ(handle, -7);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// After a refused flush no answer can be expected, so the sync command is released without being
// waited for.
TEST_F(CommandQueueTest, SubmitAndWaitWithARefusedFlushWaitsForNothing) {
  issuer_.flush_result = false;
  CommandPtr command = queue_->CreateIpuReset();
  EXPECT_FALSE(SubmitAndWait(command.get(), absl::Seconds(1)));
  // The zero wait on the command itself is how its outputs are detached.
  EXPECT_THAT(issuer_.calls(), ElementsAre("AllocateQueue 0", "Submit 0 203", "Submit 0 101",
                                           "Flush 0", "Release 101", "Wait 0 1"));
  EXPECT_TRUE(StateOf(command).outputs_detached());
}

// No sync command and no wait appear in the list. With the flush refused the second command has
// still been submitted, so a false result does not mean that the queue never received it.
TEST_F(CommandQueueTest, SubmitAndFlushAwaitsNothing) {
  CommandPtr command = queue_->CreateBufferFree(3);
  EXPECT_TRUE(SubmitAndFlush(command.get()));
  issuer_.flush_result = false;
  CommandPtr second = queue_->CreateBufferFree(4);
  EXPECT_FALSE(SubmitAndFlush(second.get()));
  EXPECT_THAT(issuer_.calls(),
              ElementsAre("AllocateQueue 0", "Submit 0 301", "Flush 0", "Submit 0 301", "Flush 0"));
}

// A status that arrives after the caller stopped waiting never writes the caller's outputs.
TEST_F(CommandQueueTest, LateStatusesLeaveDetachedOutputsAlone) {
  // SubmitAndWait gives up: the allocation's handle output stays as it was.
  int32_t handle = -1;
  // No on_flush handler is installed in this test, so nothing answers and the wait below runs out
  // after its millisecond.
  CommandPtr alloc = queue_->CreateBufferAlloc(64, 8, &handle);
  EXPECT_FALSE(SubmitAndWait(alloc.get(), absl::Milliseconds(1)));
  // The allocation was the first command submitted on this queue, so its id is 1. The sync command
  // of SubmitAndWait took an id as well, which is why the later steps read theirs from the state.
  Status alloc_status = Answer(1);
  alloc_status.mutable_buf_alloc()->set_handle(5);
  ASSERT_TRUE(issuer_.Deliver(0, alloc_status));
  EXPECT_EQ(handle, -1);
  // The two results differ on purpose: the status did arrive and carried no error, but the handle
  // it brought was not stored. Reporting 0 would let the caller use a handle of -1.
  EXPECT_TRUE(alloc->Wait(absl::ZeroDuration())) << "the status was delivered";
  EXPECT_EQ(alloc->GetStatus(), 4) << "but its result never reached the caller";

  // The command's own Wait gives up.
  uint8_t memory[4] = {1, 2, 3, 4};
  uint64_t size = 4;
  CommandPtr read = queue_->CreateStpReadScram(1, 0, memory, &size);
  read->Submit();
  EXPECT_FALSE(read->Wait(absl::Milliseconds(1)));
  Status read_status = Answer(StateOf(read).command.cmd_id());
  // The answer has exactly the four bytes asked for, so its length is no reason to reject it; only
  // the detached output keeps the memory as it was.
  read_status.mutable_stp_read_ram()->set_data("abcd");
  ASSERT_TRUE(issuer_.Deliver(0, read_status));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), 4), "\x01\x02\x03\x04");

  // The handle is gone before its status came: a BUFFER_READ's bytes are not stored.
  CommandPtr buffer_read = queue_->CreateBufferRead(3, 0, memory, 4);
  buffer_read->Submit();
  // Read before the handle is dropped, as StateOf needs a live command.
  const uint64_t cmd_id = StateOf(buffer_read).command.cmd_id();
  buffer_read.reset();
  // Deliver still succeeds, so the issuer knows the command after the caller's handle has gone.
  // The third argument holds the bytes that would have gone to the read's destination.
  ASSERT_TRUE(issuer_.Deliver(0, Answer(cmd_id), "wxyz"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), 4), "\x01\x02\x03\x04");

  // A status callback is the caller's own and still runs.
  bool called = false;
  // The flag is captured by reference and declared before the command, so it is still there when
  // the late status arrives.
  CommandPtr reset = queue_->CreateIpuReset();
  reset->SetStatusCallback([&called](const Status&) { return called = true; });
  reset->Submit();
  EXPECT_FALSE(reset->Wait(absl::Milliseconds(1)));
  ASSERT_TRUE(issuer_.Deliver(0, Answer(StateOf(reset).command.cmd_id())));
  EXPECT_TRUE(called);
  EXPECT_EQ(reset->GetStatus(), 0) << "a command without outputs lost nothing";
}

}  // namespace
}  // namespace ipu
