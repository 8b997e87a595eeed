// Command schema, the queue client's revision (netrund).

#include "host_sw/command/proto/command.pb.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"

namespace {

using ipu::CommandMessage;
using ipu::CommandMessages;
using ipu::CommandStatusMessage;
using ipu::CommandStatusMessages;
using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::FromHex;
using ipu_proto_test::MessageNames;
using ipu_proto_test::NestedMessageNames;
using ipu_proto_test::ToHex;
using ipu_proto_test::UnknownNumbers;
using ipu_proto_test::UnknownVarint;

// Pins the queue client's command schema and its wire format. Descriptor walks fix the counts,
// names, numbers and one-of membership, and a table ties each command type to the member that
// carries its body. Further tests compare serialized messages with literal bytes, then parse those
// bytes back. The rest covers what a reader meets at the edges: invalid UTF-8, absent required
// fields, unknown enum values, and fields that only the command processor declares. The tests
// share constant tables and fixtures but no mutable state, so their order does not matter.
TEST(CommandNetrund, FileLayout) {
  const auto* file = CommandMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "host_sw/command/proto/command.proto");
  EXPECT_EQ(file->package(), "ipu");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "simulator/proto/hardware_config.proto");
  EXPECT_EQ(MessageNames(file), (std::vector<std::string>{"CommandMessage", "CommandMessages",
                                                          "CommandStatusMessage", "CommandStatusMessages"}));
  // The 12 enums counted below are therefore nested in messages.
  EXPECT_EQ(file->enum_type_count(), 0);

  DescriptorCounts expected;
  expected.messages = 60;
  expected.enums = 12;
  expected.enum_values = 105;
  expected.fields = 229;
  // Command members plus status members; the two parts are checked separately below as 37 and 9.
  expected.oneof_members = 37 + 9;
  EXPECT_EQ(CountFile(file), expected);

  EXPECT_EQ(CommandMessage::descriptor()->oneof_decl_count(), 1);
  EXPECT_EQ(CommandMessage::descriptor()->oneof_decl(0)->name(), "command_oneof");
  EXPECT_EQ(CommandMessage::descriptor()->oneof_decl(0)->field_count(), 37);
  EXPECT_EQ(CommandStatusMessage::descriptor()->oneof_decl(0)->name(), "status_oneof");
  EXPECT_EQ(CommandStatusMessage::descriptor()->oneof_decl(0)->field_count(), 9);
  EXPECT_EQ(ipu::CommandMessage_Type_descriptor()->value_count(), 51);

  // Anchors the command processor's revision inserts against.
  const auto nested = NestedMessageNames(CommandMessage::descriptor());
  // The other revision puts ExecBuffer in front of IpuInit and StpParameter between
  // StpResumeOrStart and StpWriteRam, so these neighbours have to be adjacent here.
  EXPECT_EQ(nested.front(), "IpuInit");
  const auto resume = std::find(nested.begin(), nested.end(), "StpResumeOrStart");
  ASSERT_NE(resume, nested.end());
  EXPECT_EQ(*(resume + 1), "StpWriteRam");
  EXPECT_EQ(NestedMessageNames(CommandStatusMessage::descriptor()).back(), "PmonReadVal");
  EXPECT_EQ(CommandStatusMessage::descriptor()->oneof_decl(0)->field(0)->name(), "ctrl_get_timestamp");
  // The gap at 11 is used by two later tests: the DMA_SETUP bytes step from field 10 to 12, and
  // OpenEnumsAndUnknownFields sends an 11 to see it kept as unknown.
  EXPECT_EQ(ipu::CommandMessage_DmaSetup_BufferDesc::descriptor()->FindFieldByNumber(11), nullptr);
  EXPECT_EQ(ipu::CommandMessage_DmaSetup_BufferDesc::descriptor()->field_count(), 23);

  // Repeated fields hold messages only; no field carries an option.
  std::vector<const google::protobuf::Descriptor*> todo = {CommandMessage::descriptor(), CommandMessages::descriptor(),
                                                           CommandStatusMessage::descriptor(),
                                                           CommandStatusMessages::descriptor()};
  // Walks the message tree with an explicit stack: each message taken off pushes its nested types,
  // so declarations at any depth are reached from the four top-level messages. The visiting order
  // has no effect on the checks.
  while (!todo.empty()) {
    const auto* m = todo.back();
    todo.pop_back();
    for (int i = 0; i < m->nested_type_count(); ++i) todo.push_back(m->nested_type(i));
    for (int i = 0; i < m->field_count(); ++i) {
      const auto* f = m->field(i);
      if (f->is_repeated()) {
        // With no repeated scalars, the question of packed or unpacked encoding does not arise in
        // this revision.
        EXPECT_EQ(f->type(), google::protobuf::FieldDescriptor::TYPE_MESSAGE) << f->full_name();
      }
      // An options message of size zero has nothing set, so even an explicit packed or deprecated
      // option would fail here.
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name();
    }
  }
}

// Each command type and the one-of member that carries its body.
struct Body {
  const char* type;
  // Number of the enum value, which travels in the type field of a command.
  int value;
  const char* member;
  // Field number of the member. It differs from value where several types share one body and for
  // the PMON value pair.
  int number;
};
// The table has 42 rows but 37 distinct members: four STP write types share stp_write_ram and
// three STP read types share stp_read_ram. Together with the nine types without a body, listed in
// TypesAndBodies, the rows account for the 51 values of the enum. PMON_WRITE_VAL and PMON_READ_VAL
// are crossed: type 803 has its body in field 804, and type 804 in field 803.
const Body kBodies[] = {
    {"IPU_INIT", 200, "ipu_init", 200},
    {"IPU_ACQUIRE_RESOURCES", 204, "ipu_acquire_resources", 204},
    {"BUFFER_ALLOC", 300, "buf_alloc", 300},
    {"BUFFER_FREE", 301, "buf_free", 301},
    {"BUFFER_READ", 302, "buf_read", 302},
    {"BUFFER_WRITE", 303, "buf_write", 303},
    {"DMA_ACQUIRE", 400, "dma_acquire", 400},
    {"DMA_RELEASE", 401, "dma_release", 401},
    {"DMA_BIND_IRQ", 402, "dma_bind_irq", 402},
    {"DMA_SETUP", 404, "dma_setup", 404},
    {"DMA_START", 405, "dma_start", 405},
    {"IRQ_ACQUIRE", 500, "irq_acquire", 500},
    {"IRQ_RELEASE", 501, "irq_release", 501},
    {"IRQ_ACK", 502, "irq_ack", 502},
    {"IRQ_WAIT", 503, "irq_wait", 503},
    {"LBP_ACQUIRE", 600, "lbp_acquire", 600},
    {"LBP_RELEASE", 601, "lbp_release", 601},
    {"LB_SETUP", 602, "lb_setup", 602},
    {"LBP_WRITE_RAM", 603, "lbp_write_ram", 603},
    {"LBP_READ_RAM", 604, "lbp_read_ram", 604},
    {"STP_ACQUIRE", 700, "stp_acquire", 700},
    {"STP_RELEASE", 701, "stp_release", 701},
    {"STP_BIND_IRQ", 702, "stp_bind_irq", 702},
    {"STP_UNBIND_IRQ", 703, "stp_unbind_irq", 703},
    {"STP_START", 705, "stp_start", 705},
    {"STP_GET_STATE", 706, "stp_get_state", 706},
    {"STP_SET_PROGRAM_NAME", 708, "stp_set_program_name", 708},
    {"STP_RESET", 709, "stp_reset", 709},
    {"STP_RESUME_OR_START", 712, "stp_resume_or_start", 712},
    {"STP_WRITE_SCRAM", 717, "stp_write_ram", 717},
    {"STP_WRITE_NRAM", 718, "stp_write_ram", 717},
    {"STP_WRITE_SDRAM", 719, "stp_write_ram", 717},
    {"STP_WRITE_IRAM", 720, "stp_write_ram", 717},
    {"STP_READ_SCRAM", 721, "stp_read_ram", 721},
    {"STP_READ_SDRAM", 722, "stp_read_ram", 721},
    {"STP_READ_IRAM", 723, "stp_read_ram", 721},
    {"PMON_ACQUIRE", 800, "pmon_acquire", 800},
    {"PMON_RELEASE", 801, "pmon_release", 801},
    {"PMON_WRITE_CONFIG", 802, "pmon_write_config", 802},
    {"PMON_WRITE_VAL", 803, "pmon_write_val", 804},
    {"PMON_READ_VAL", 804, "pmon_read_val", 803},
    {"PMON_ENABLE", 805, "pmon_enable", 805},
};

TEST(CommandNetrund, TypesAndBodies) {
  const auto* type = ipu::CommandMessage_Type_descriptor();
  const auto* command = CommandMessage::descriptor();
  for (const Body& b : kBodies) {
    const auto* value = type->FindValueByName(b.type);
    // Fatal, because the descriptor found by name is dereferenced on the next line.
    ASSERT_NE(value, nullptr) << b.type;
    EXPECT_EQ(value->number(), b.value) << b.type;
    const auto* member = command->FindFieldByName(b.member);
    ASSERT_NE(member, nullptr) << b.member;
    EXPECT_EQ(member->number(), b.number) << b.member;
    // Membership matters beyond the number: setting one body of a one-of clears the one set
    // before, so a command carries at most one.
    EXPECT_EQ(member->containing_oneof(), command->oneof_decl(0)) << b.member;
  }
  for (const char* bodiless : {"TYPE_UNKNOWN", "CTRL_FLUSH_STATUSES", "CTRL_GET_TIMESTAMP", "IPU_CLEANUP",
                               "IPU_GET_HW_CONFIG", "IPU_RESET", "STP_GET_ALL_STATE", "STP_RESET_ALL", "STP_WAIT_ALL"})
    EXPECT_NE(type->FindValueByName(bodiless), nullptr) << bodiless;
  // 103 and 205 are the values that the command processor's revision names CTRL_EXEC_BUFFER and
  // IPU_RELEASE_RESOURCES; here they must stay free.
  for (int unassigned : {103, 205, 403, 704, 711, 714, 715, 716})
    EXPECT_EQ(type->FindValueByNumber(unassigned), nullptr) << unassigned;

  // Status bodies: the member's number equals the type value, except for the shared reads.
  const auto* status = CommandStatusMessage::descriptor();
  // pmon_read_val has number 803 here too, although the command it answers has type 804.
  const std::pair<const char*, int> members[] = {
      {"ctrl_get_timestamp", 102}, {"ipu_get_hw_config", 202}, {"buf_alloc", 300},
      {"irq_wait", 503},           {"lbp_read_ram", 604},      {"stp_get_state", 706},
      {"stp_get_all_state", 707},  {"stp_read_ram", 721},      {"pmon_read_val", 803}};
  for (const auto& [name, number] : members) {
    const auto* member = status->FindFieldByName(name);
    ASSERT_NE(member, nullptr) << name;
    EXPECT_EQ(member->number(), number) << name;
    EXPECT_EQ(member->containing_oneof(), status->oneof_decl(0)) << name;
  }
  EXPECT_EQ(status->FindFieldByName("ipu_get_hw_config")->message_type(), proto::HardwareConfig::descriptor());
  // The counter value in the answer is the same message type that is nested in CommandMessage, so
  // both directions share one definition.
  EXPECT_EQ(status->FindFieldByName("pmon_read_val")->message_type()->FindFieldByName("pmon_val")->message_type(),
            ipu::CommandMessage_PmonVal::descriptor());
}

TEST(CommandNetrund, GoldenBytes) {
  struct Case {
    const char* what;
    CommandMessage command;
    const char* bytes;
  };
  // Each case holds a copy of its command, taken when it is pushed, so a command must be filled in
  // completely before its push_back.
  std::vector<Case> cases;

  // Type 804 is written as a4 06. The body's tag is 803 << 3 | 2 = 6426, written as 9a 32. Its
  // length 06 covers the id's tag and length (0a 04) plus four bytes: block 5 and core 1.
  CommandMessage read_val;  // type 804, body in field 803
  read_val.set_cmd_id(1);
  read_val.set_type(CommandMessage::PMON_READ_VAL);
  read_val.mutable_pmon_read_val()->mutable_id()->set_block(CommandMessage::PMON_BLOCK_STP);
  read_val.mutable_pmon_read_val()->mutable_id()->set_core_id(1);
  cases.push_back({"PMON_READ_VAL", read_val, "08 01 10 a4 06 9a 32 06 0a 04 08 05 10 01"});

  // Tag a2 32 is 804 << 3 | 2. The id is not set, so the body starts directly with value, field 2.
  CommandMessage write_val;  // type 803, body in field 804
  write_val.set_cmd_id(2);
  write_val.set_type(CommandMessage::PMON_WRITE_VAL);
  write_val.mutable_pmon_write_val()->mutable_value()->set_count(5);
  cases.push_back({"PMON_WRITE_VAL", write_val, "08 02 10 a3 06 a2 32 04 12 02 08 05"});

  // d2 05 is 722, while the tag 8a 2d is 721 << 3 | 2. The type tells which memory is read; the
  // shared body cannot.
  CommandMessage read_sdram;  // type 722, body in field 721
  read_sdram.set_cmd_id(3);
  read_sdram.set_type(CommandMessage::STP_READ_SDRAM);
  read_sdram.mutable_stp_read_ram()->set_stp_id(1);
  read_sdram.mutable_stp_read_ram()->set_size(16);
  cases.push_back({"STP_READ_SDRAM", read_sdram, "08 03 10 d2 05 8a 2d 04 08 01 10 10"});

  // The offset is zero and leaves no bytes: after stp_id (08 02) comes data, field 3, with its
  // length 2.
  CommandMessage write_iram;  // type 720, body in field 717
  write_iram.set_cmd_id(4);
  write_iram.set_type(CommandMessage::STP_WRITE_IRAM);
  write_iram.mutable_stp_write_ram()->set_stp_id(2);
  write_iram.mutable_stp_write_ram()->set_data("ab");
  cases.push_back({"STP_WRITE_IRAM", write_iram, "08 04 10 d0 05 ea 2c 06 08 02 1a 02 61 62"});

  CommandMessage irq_wait;  // repeated messages; a zero scalar is not written
  irq_wait.set_cmd_id(5);
  irq_wait.set_type(CommandMessage::IRQ_WAIT);
  irq_wait.mutable_irq_wait()->set_timeout_ns(1000);
  auto* irq = irq_wait.mutable_irq_wait()->add_irqs();
  irq->set_irq_id(3);
  irq->set_required(true);
  // An element with only default values still counts: it is written as 12 00, an empty message, so
  // the receiver sees two entries. The body length 0b is 3 bytes of timeout, 6 for the first entry
  // and 2 for this one.
  irq_wait.mutable_irq_wait()->add_irqs()->set_irq_id(0);
  cases.push_back({"IRQ_WAIT", irq_wait, "08 05 10 f7 03 ba 1f 0b 08 e8 07 12 04 08 03 10 01 12 00"});

  // cmd_id is left at zero, so the bytes begin with the type, tag 10. In the descriptor, 50 08 is
  // field 10, 60 02 is field 12, and the two-byte tag 90 01 is field 18 with the value 2.
  CommandMessage dma_setup;  // a BufferDesc skips from field 10 to 12
  dma_setup.set_type(CommandMessage::DMA_SETUP);
  auto* desc = dma_setup.mutable_dma_setup()->mutable_buf_desc();
  desc->set_bits_per_component(8);
  desc->set_pixelgroup_size_in_pixels(2);
  desc->set_memory_space(ipu::CommandMessage_DmaSetup_BufferDesc::MEMORY_SPACE_HOST);
  cases.push_back({"DMA_SETUP", dma_setup, "10 94 03 a2 19 09 2a 07 50 08 60 02 90 01 02"});

  cases.push_back({"empty", CommandMessage(), ""});

  for (const Case& c : cases) {
    // Both sides go through ToHex, so a mismatch is printed as readable bytes.
    EXPECT_EQ(ToHex(c.command.SerializeAsString()), ToHex(FromHex(c.bytes))) << c.what;
    CommandMessage back;
    ASSERT_TRUE(back.ParseFromString(FromHex(c.bytes))) << c.what;
    // The parsed message is compared through its own serialization, which would also show a field
    // that was read into the wrong place.
    EXPECT_EQ(back.SerializeAsString(), c.command.SerializeAsString()) << c.what;
    EXPECT_EQ(back.command_oneof_case(), c.command.command_oneof_case()) << c.what;
  }

  CommandMessage empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.cmd_id(), 0u);
  // Absent fields read as zero, so a command without a type cannot be told from one that was sent
  // with TYPE_UNKNOWN.
  EXPECT_EQ(empty.type(), CommandMessage::TYPE_UNKNOWN);
  EXPECT_EQ(empty.command_oneof_case(), CommandMessage::COMMAND_ONEOF_NOT_SET);
  // The case constants are field numbers, not type values: kPmonReadVal is 803 while the type
  // PMON_READ_VAL is 804. Converting one into the other would pick the wrong PMON command.
  EXPECT_EQ(CommandMessage::kPmonReadVal, 803);
  EXPECT_EQ(CommandMessage::kIpuInit, 200);
}

TEST(CommandNetrund, StatusBytes) {
  CommandStatusMessage done;  // answer to DMA_START: cmd_id and error only
  done.set_cmd_id(9);
  done.set_error(CommandStatusMessage::ERROR_NONE);
  // ERROR_NONE has the value 1, so success is written out as 10 01 instead of being dropped like a
  // zero.
  EXPECT_EQ(ToHex(done.SerializeAsString()), "08 09 10 01");

  CommandStatusMessage value;  // answer to PMON_READ_VAL, in field 803
  value.set_cmd_id(1);
  value.set_error(CommandStatusMessage::ERROR_NONE);
  value.mutable_pmon_read_val()->mutable_pmon_val()->set_count(300);
  // 300 is ac 02, so pmon_val is 3 bytes long and the whole body 5.
  EXPECT_EQ(ToHex(value.SerializeAsString()), "08 01 10 01 9a 32 05 0a 03 08 ac 02");

  CommandStatusMessage unset;
  ASSERT_TRUE(unset.ParseFromString(FromHex("08 09")));
  // A status that says nothing about its error reads as ERROR_UNKNOWN, so an omitted field is not
  // mistaken for success.
  EXPECT_EQ(unset.error(), CommandStatusMessage::ERROR_UNKNOWN);
  EXPECT_NE(unset.error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(unset.status_oneof_case(), CommandStatusMessage::STATUS_ONEOF_NOT_SET);
}

TEST(CommandNetrund, Utf8IsCheckedInStringsOnly) {
  // A command holding one string (or bytes) field whose content is the single byte given.
  struct Case {
    const char* what;
    const char* command;  // ends with the byte under test
    bool parses;
  };
  // The first two bytes of each row are the tag of the body, for example c2 0c for field 200,
  // followed by its length 03 and then one inner field of length 1. The byte ff is invalid in
  // UTF-8: string fields reject it, while the two data fields are declared as bytes and take it.
  const Case cases[] = {
      {"cfg_or_dev_path", "c2 0c 03 0a 01 ff", false},
      {"cfg_or_dev_path ok", "c2 0c 03 0a 01 2f", true},
      {"program_name", "a2 2c 03 12 01 ff", false},
      {"pmon label", "92 32 03 1a 01 ff", false},
      {"lbp_write_ram data", "da 25 03 22 01 ff", true},
      {"stp_write_ram data", "ea 2c 03 1a 01 ff", true},
  };
  for (const Case& c : cases) {
    const std::string command = FromHex(c.command);
    CommandMessage message;
    EXPECT_EQ(message.ParseFromString(command), c.parses) << c.what;
    // The whole batch holding it fails or parses with it.
    CommandMessages batch;
    // Builds q_id 1 followed by one cmds entry. The length is appended as a single byte, which is
    // a valid varint only below 128; the commands in the table are 6 bytes long. A longer row
    // would need a real varint here.
    const std::string batch_bytes = FromHex("08 01 12") + static_cast<char>(command.size()) + command;
    EXPECT_EQ(batch.ParseFromString(batch_bytes), c.parses) << c.what;
  }
}

TEST(CommandNetrund, StatusBatchCompleteness) {
  // One status whose hardware description lacks hardware_id.
  const std::string incomplete = FromHex("12 05 d2 0c 02 08 01");
  CommandStatusMessages statuses;
  // The bytes are well formed: status field 202 holds a description with num_stencil_processors =
  // 1. The parse fails only because the required hardware_id is absent.
  EXPECT_FALSE(statuses.ParseFromString(incomplete));
  ASSERT_TRUE(statuses.ParsePartialFromString(incomplete));
  EXPECT_EQ(statuses.statuses(0).ipu_get_hw_config().num_stencil_processors(), 1);
  EXPECT_FALSE(statuses.IsInitialized());

  // Zero is enough. The field tracks presence, so setting it to its default still counts as set,
  // unlike the plain scalars of the command messages.
  statuses.mutable_statuses(0)->mutable_ipu_get_hw_config()->set_hardware_id(0);
  EXPECT_TRUE(statuses.IsInitialized());
  // Every command batch is complete.
  CommandMessages batch;
  batch.add_cmds()->set_type(CommandMessage::IPU_GET_HW_CONFIG);
  EXPECT_TRUE(batch.IsInitialized());
}

TEST(CommandNetrund, OpenEnumsAndUnknownFields) {
  // type 9999 and error 77 are kept as numbers.
  CommandMessage command;
  ASSERT_TRUE(command.ParseFromString(FromHex("10 8f 4e")));
  EXPECT_EQ(static_cast<int>(command.type()), 9999);
  // The unknown number is written back as it came: 8f 4e is 15 + 78 * 128 = 9999.
  EXPECT_EQ(ToHex(command.SerializeAsString()), "10 8f 4e");
  CommandStatusMessage status;
  ASSERT_TRUE(status.ParseFromString(FromHex("10 4d")));
  EXPECT_EQ(static_cast<int>(status.error()), 77);

  // BufferDesc number 11 is not declared: kept aside, the rest reads.
  ipu::CommandMessage_DmaSetup_BufferDesc desc;
  // 80 05 is 640 for width, field 1; the tag 58 is 11 << 3 with wire type 0, carrying 7.
  ASSERT_TRUE(desc.ParseFromString(FromHex("08 80 05 58 07")));
  EXPECT_EQ(desc.width(), 640);
  EXPECT_EQ(UnknownVarint(desc.GetReflection()->GetUnknownFields(desc), 11), 7);
}

TEST(CommandNetrund, ReadsCommandProcessorBytes) {
  // A CTRL_EXEC_BUFFER command: type 103 without a name, body kept as unknown field 103.
  const std::string exec = FromHex(ipu_proto_test::kCmdrunnerExecBufferCommand);
  CommandMessage command;
  ASSERT_TRUE(command.ParseFromString(exec));
  EXPECT_EQ(command.cmd_id(), 5u);
  EXPECT_EQ(static_cast<int>(command.type()), 103);
  EXPECT_FALSE(ipu::CommandMessage_Type_IsValid(103));
  // The body is present in the bytes but invisible to the one-of, so a reader that looks at the
  // case alone sees a command without a body; the unknown fields show the difference.
  EXPECT_EQ(command.command_oneof_case(), CommandMessage::COMMAND_ONEOF_NOT_SET);
  EXPECT_EQ(UnknownNumbers(command.GetReflection()->GetUnknownFields(command)), std::vector<int>{103});
  // Unknown fields are written after the known ones. Byte equality holds here because 103 comes
  // after cmd_id and type in the input as well.
  EXPECT_EQ(ToHex(command.SerializeAsString()), ToHex(exec));

  // A status with a body of the later revision reads as having none.
  const std::string exec_status = FromHex(ipu_proto_test::kCmdrunnerExecBufferStatus);
  CommandStatusMessage status;
  ASSERT_TRUE(status.ParseFromString(exec_status));
  EXPECT_EQ(status.cmd_id(), 2u);
  EXPECT_EQ(status.error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(status.status_oneof_case(), CommandStatusMessage::STATUS_ONEOF_NOT_SET);
  EXPECT_EQ(ToHex(status.SerializeAsString()), ToHex(exec_status));

  // Stencil-processor parameters are unknown here, so their names are not checked.
  for (const char* fixture : {ipu_proto_test::kStpParameterBatch, ipu_proto_test::kStpParameterBadUtf8Batch}) {
    CommandMessages batch;
    ASSERT_TRUE(batch.ParseFromString(FromHex(fixture))) << fixture;
    const auto& write = batch.cmds(0).stp_write_ram();
    EXPECT_EQ(write.data(), "\x01");
    // Number 4 is the parameters field of the other revision. It is kept in the unknown fields of
    // the nested body, not in those of the command or the batch.
    EXPECT_EQ(UnknownNumbers(write.GetReflection()->GetUnknownFields(write)), std::vector<int>{4});
    EXPECT_EQ(ToHex(batch.SerializeAsString()), ToHex(FromHex(fixture)));
  }

  // The command processor's status batch, with a hardware description of its revision.
  const std::string answer = FromHex(ipu_proto_test::kCmdrunnerStatusBatch);
  CommandStatusMessages statuses;
  ASSERT_TRUE(statuses.ParseFromString(answer));
  EXPECT_EQ(statuses.q_id(), 1u);
  ASSERT_EQ(statuses.statuses_size(), 2);
  const auto& hw = statuses.statuses(0).ipu_get_hw_config();
  EXPECT_EQ(statuses.statuses(0).cmd_id(), 4u);
  EXPECT_EQ(statuses.statuses(0).error(), CommandStatusMessage::ERROR_NONE);
  EXPECT_EQ(hw.hardware_id(), 7);
  // The command processor's test fills in only hardware_id and ddr_type for this fixture, so
  // mmu_config is absent from the bytes and its type reads as the default declared in the schema.
  EXPECT_EQ(hw.mmu_config().type(), "complex");
  // The other value of the fixture, ddr_type, is not declared here and shows up as unknown field
  // 30.
  EXPECT_EQ(UnknownVarint(hw.GetReflection()->GetUnknownFields(hw), 30), 1);
  EXPECT_EQ(statuses.statuses(1).error(), CommandStatusMessage::ERROR_INVALID);
  EXPECT_EQ(ToHex(statuses.SerializeAsString()), ToHex(answer));
}

// The writing half of a pair: the command processor's ReadsQueueClientReleaseCommands parses this
// same fixture, where type 401 has no name. Changing these commands means changing the fixture and
// the expectations of that test.
TEST(CommandNetrund, WritesReleaseCommands) {
  CommandMessages batch;
  batch.set_q_id(3);
  auto* release = batch.add_cmds();
  release->set_cmd_id(7);
  release->set_type(CommandMessage::DMA_RELEASE);
  release->mutable_dma_release()->set_chan_id(2);
  auto* start = batch.add_cmds();
  start->set_cmd_id(8);
  start->set_type(CommandMessage::DMA_START);
  start->mutable_dma_start()->set_chan_id(2);
  EXPECT_EQ(ToHex(batch.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kNetrundDmaReleaseBatch)));
}

// Three enum names are enough to exclude, since the release messages and their one-of members
// exist in both revisions. What the command processor adds is left out on its own side, so both
// lists must lead to the same constant.
TEST(CommandNetrund, SharedFieldsMatchTheOtherRevision) {
  // Everything but this revision's own differences is declared as in the other revision.
  EXPECT_EQ(ipu_proto_test::SharedFingerprint(CommandMessage::descriptor()->file(),
                                            {
                                        "ipu.CommandMessage.Type.DMA_RELEASE",
                                        "ipu.CommandMessage.Type.LBP_RELEASE",
                                        "ipu.CommandMessage.Type.STP_RELEASE",
                                            }),
            ipu_proto_test::kCommandSharedFingerprint);
}

}  // namespace
