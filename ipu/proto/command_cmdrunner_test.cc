// Command schema, the command processor's revision.

#include "host_sw/command/proto/command.pb.h"

#include <algorithm>
#include <string>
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
using ipu_proto_test::EnumValueNames;
using ipu_proto_test::FieldNames;
using ipu_proto_test::FromHex;
using ipu_proto_test::NestedMessageNames;
using ipu_proto_test::ToHex;

// Pins the generated command schema in two ways: by walking its descriptors for counts, order and
// field types, and by comparing serialized messages with hex fixtures. The tests share no state
// and can run in any order. Several fixtures are also used by the netrund tests, so the bytes one
// program is tested to write are the bytes the other is tested to read. IndexOf turns a name list
// into positions for the order checks; an absent name gives -1, so with two absent names a
// "directly after" check compares -1 with 0 and fails.
int IndexOf(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

TEST(CommandCmdrunner, FileLayout) {
  const auto* file = CommandMessage::descriptor()->file();
  EXPECT_EQ(file->name(), "host_sw/command/proto/command.proto");
  EXPECT_EQ(file->package(), "ipu");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "simulator/proto/hardware_config.proto");

  DescriptorCounts expected;
  // The queue client's revision has 60 messages and 229 fields. Three messages come on top (two
  // named ExecBuffer, one StpParameter) and ten fields: 3 + 3 + 1 inside those messages, the two
  // exec_buffer members and StpWriteRam.parameters.
  expected.messages = 63;
  expected.enums = 12;
  // 105 - 3 + 2: the three release types are gone, CTRL_EXEC_BUFFER and IPU_RELEASE_RESOURCES are
  // added. The same step takes the Type enum from 51 values to the 50 checked below.
  expected.enum_values = 104;
  expected.fields = 239;
  // Members of the command one-of plus members of the status one-of; each has one exec_buffer more
  // than the other revision's 37 + 9.
  expected.oneof_members = 38 + 10;
  EXPECT_EQ(CountFile(file), expected);
  EXPECT_EQ(ipu::CommandMessage_Type_descriptor()->value_count(), 50);
}

// Positions are declaration order, which is independent of the wire numbers: moving an entry fails
// this test even when no serialized byte changes.
TEST(CommandCmdrunner, WhereTheAdditionsStand) {
  const auto types = EnumValueNames(ipu::CommandMessage_Type_descriptor());
  EXPECT_EQ(IndexOf(types, "CTRL_EXEC_BUFFER"), IndexOf(types, "CTRL_GET_TIMESTAMP") + 1);
  EXPECT_EQ(IndexOf(types, "IPU_RELEASE_RESOURCES"), IndexOf(types, "IPU_ACQUIRE_RESOURCES") + 1);
  // Only the enum names are gone. The messages and one-of members of the same commands stay, as
  // checked further down, and this is what lets ReadsQueueClientReleaseCommands decode a release
  // body under a type without a name.
  for (const char* removed : {"DMA_RELEASE", "LBP_RELEASE", "STP_RELEASE"}) EXPECT_EQ(IndexOf(types, removed), -1);
  EXPECT_EQ(types.front(), "TYPE_UNKNOWN");
  EXPECT_EQ(types.back(), "PMON_ENABLE");
  EXPECT_EQ(CommandMessage::CTRL_EXEC_BUFFER, 103);
  EXPECT_EQ(CommandMessage::IPU_RELEASE_RESOURCES, 205);

  const auto nested = NestedMessageNames(CommandMessage::descriptor());
  EXPECT_EQ(nested[0], "ExecBuffer");
  EXPECT_EQ(nested[1], "IpuInit");
  EXPECT_EQ(IndexOf(nested, "StpParameter"), IndexOf(nested, "StpResumeOrStart") + 1);
  EXPECT_EQ(IndexOf(nested, "StpWriteRam"), IndexOf(nested, "StpParameter") + 1);
  for (const char* kept : {"DmaRelease", "LbpRelease", "StpRelease"}) EXPECT_NE(IndexOf(nested, kept), -1);
  const auto status_nested = NestedMessageNames(CommandStatusMessage::descriptor());
  EXPECT_EQ(status_nested.back(), "ExecBuffer");
  EXPECT_EQ(status_nested[status_nested.size() - 2], "PmonReadVal");

  const auto* command_oneof = CommandMessage::descriptor()->oneof_decl(0);
  // Asserted, since field(0) and field(1) are read next. IPU_RELEASE_RESOURCES brings no member of
  // its own: the growth from 37 to 38 is exec_buffer alone.
  ASSERT_EQ(command_oneof->field_count(), 38);
  EXPECT_EQ(command_oneof->field(0)->name(), "exec_buffer");
  EXPECT_EQ(command_oneof->field(0)->number(), 103);
  EXPECT_EQ(command_oneof->field(1)->name(), "ipu_init");
  for (const char* kept : {"dma_release", "lbp_release", "stp_release"})
    EXPECT_EQ(CommandMessage::descriptor()->FindFieldByName(kept)->containing_oneof(), command_oneof) << kept;
  const auto* status_oneof = CommandStatusMessage::descriptor()->oneof_decl(0);
  ASSERT_EQ(status_oneof->field_count(), 10);
  EXPECT_EQ(status_oneof->field(0)->name(), "ctrl_get_timestamp");
  EXPECT_EQ(status_oneof->field(1)->name(), "exec_buffer");
  // Two messages are called ExecBuffer. The status member must use the one nested in
  // CommandStatusMessage, which holds inner_cmd_id and not the handle lists.
  EXPECT_EQ(status_oneof->field(1)->message_type(), ipu::CommandStatusMessage_ExecBuffer::descriptor());

  // Whole lists are compared, so an extra, renamed or reordered field fails as well as an absent
  // one.
  EXPECT_EQ(FieldNames(ipu::CommandMessage_StpWriteRam::descriptor()),
            (std::vector<std::string>{"stp_id", "offset", "data", "parameters"}));
  EXPECT_EQ(FieldNames(ipu::CommandMessage_ExecBuffer::descriptor()),
            (std::vector<std::string>{"handle", "buffer_handles", "parameter_values"}));
  EXPECT_EQ(FieldNames(ipu::CommandMessage_StpParameter::descriptor()),
            (std::vector<std::string>{"name", "offset_bytes", "size_bytes"}));
  EXPECT_EQ(FieldNames(ipu::CommandStatusMessage_ExecBuffer::descriptor()), std::vector<std::string>{"inner_cmd_id"});

  // The only repeated scalars, both packed.
  const auto* exec = ipu::CommandMessage_ExecBuffer::descriptor();
  for (const char* name : {"buffer_handles", "parameter_values"}) {
    const auto* f = exec->FindFieldByName(name);
    EXPECT_TRUE(f->is_repeated()) << name;
    EXPECT_TRUE(f->is_packed()) << name;
    EXPECT_EQ(f->type(), google::protobuf::FieldDescriptor::TYPE_UINT64) << name;
  }
}

TEST(CommandCmdrunner, ExecBufferBytes) {
  CommandMessage command;
  command.set_cmd_id(5);
  command.set_type(CommandMessage::CTRL_EXEC_BUFFER);
  auto* exec = command.mutable_exec_buffer();
  exec->set_handle(9);
  for (uint64_t h : {1, 2, 300}) exec->add_buffer_handles(h);
  const std::string bytes = command.SerializeAsString();
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex(ipu_proto_test::kCmdrunnerExecBufferCommand)));
  // cmd_id takes the bytes 08 05 and type takes 10 67, so the tag of the body starts at offset 4.
  // It is 103 << 3 | 2 = 826, written as the varint ba 06.
  EXPECT_EQ(ToHex(bytes.substr(4, 2)), "ba 06");  // field 103, wire type 2
  EXPECT_EQ(command.command_oneof_case(), 103);

  // Packed and unpacked forms read to the same list.
  for (const char* form : {"12 04 01 02 ac 02", "10 01 10 02 10 ac 02", "10 01 12 03 02 ac 02"}) {
    // buffer_handles is field 2: tag 12 opens a packed run, tag 10 carries one single value, and
    // the third form mixes both. 300 needs two bytes, ac 02, so the packed run of three values is
    // 4 bytes long.
    ipu::CommandMessage_ExecBuffer parsed;
    ASSERT_TRUE(parsed.ParseFromString(FromHex(form))) << form;
    EXPECT_EQ(std::vector<uint64_t>(parsed.buffer_handles().begin(), parsed.buffer_handles().end()),
              (std::vector<uint64_t>{1, 2, 300}))
        << form;
    // The form of the input is not remembered: writing gives the packed form for each of the
    // three.
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), "12 04 01 02 ac 02") << form;
  }

  CommandStatusMessage status;
  status.set_cmd_id(2);
  status.set_error(CommandStatusMessage::ERROR_NONE);
  status.mutable_exec_buffer()->set_inner_cmd_id(3);
  EXPECT_EQ(ToHex(status.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kCmdrunnerExecBufferStatus)));
}

TEST(CommandCmdrunner, StpParameters) {
  CommandMessages batch;
  auto* command = batch.add_cmds();
  command->set_cmd_id(1);
  command->set_type(CommandMessage::STP_WRITE_SCRAM);
  // stp_id and offset stay zero and therefore leave no bytes in the fixture.
  command->mutable_stp_write_ram()->set_data("\x01");
  command->mutable_stp_write_ram()->add_parameters()->set_name("p");
  EXPECT_EQ(ToHex(batch.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kStpParameterBatch)));

  CommandMessages parsed;
  ASSERT_TRUE(parsed.ParseFromString(FromHex(ipu_proto_test::kStpParameterBatch)));
  ASSERT_EQ(parsed.cmds(0).stp_write_ram().parameters_size(), 1);
  EXPECT_EQ(parsed.cmds(0).stp_write_ram().parameters(0).name(), "p");

  // A parameter name that is not UTF-8 fails the whole batch here (netrund's revision accepts it).
  EXPECT_FALSE(parsed.ParseFromString(FromHex(ipu_proto_test::kStpParameterBadUtf8Batch)));
  // The three strings of the queue client's revision are still checked.
  CommandMessage bad;
  // Tag c2 0c is 200 << 3 | 2, the ipu_init body. Its field 1 is a string of one byte, ff, which
  // cannot occur in UTF-8 text.
  EXPECT_FALSE(bad.ParseFromString(FromHex("c2 0c 03 0a 01 ff")));
}

TEST(CommandCmdrunner, ReadsQueueClientReleaseCommands) {
  CommandMessages batch;
  ASSERT_TRUE(batch.ParseFromString(FromHex(ipu_proto_test::kNetrundDmaReleaseBatch)));
  EXPECT_EQ(batch.q_id(), 3u);
  ASSERT_EQ(batch.cmds_size(), 2);
  const auto& release = batch.cmds(0);
  EXPECT_EQ(release.cmd_id(), 7u);
  EXPECT_EQ(static_cast<int>(release.type()), 401);
  // Type and body are decoded independently: the open enum keeps 401 as a bare number, while the
  // one-of case still says dma_release. Code that handles such a command must go by the number or
  // the case, because the name is empty.
  EXPECT_FALSE(ipu::CommandMessage_Type_IsValid(release.type()));
  EXPECT_EQ(CommandMessage::Type_Name(release.type()), "");
  EXPECT_EQ(release.command_oneof_case(), CommandMessage::kDmaRelease);
  EXPECT_EQ(release.dma_release().chan_id(), 2);
  EXPECT_EQ(release.ShortDebugString(), "cmd_id: 7 type: 401 dma_release { chan_id: 2 }");
  EXPECT_EQ(batch.cmds(1).type(), CommandMessage::DMA_START);
  EXPECT_EQ(batch.cmds(1).dma_start().chan_id(), 2);
  EXPECT_EQ(ToHex(batch.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kNetrundDmaReleaseBatch)));
}

TEST(CommandCmdrunner, WritesStatusBatch) {
  CommandStatusMessages statuses;
  statuses.set_q_id(1);
  auto* config = statuses.add_statuses();
  config->set_cmd_id(4);
  config->set_error(CommandStatusMessage::ERROR_NONE);
  config->mutable_ipu_get_hw_config()->set_hardware_id(7);
  config->mutable_ipu_get_hw_config()->set_ddr_type(proto::HardwareConfig_DdrType_LPDDR4X);
  auto* invalid = statuses.add_statuses();
  invalid->set_cmd_id(5);
  invalid->set_error(CommandStatusMessage::ERROR_INVALID);
  EXPECT_EQ(ToHex(statuses.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kCmdrunnerStatusBatch)));

  // Without hardware_id the hardware description makes the batch incomplete.
  config->mutable_ipu_get_hw_config()->clear_hardware_id();
  // The check descends into submessages, so one incomplete hardware description inside one status
  // marks the whole batch.
  EXPECT_FALSE(statuses.IsInitialized());
  // The partial calls skip the check for required fields. ParseFromString makes it after reading,
  // which is why it rejects the very bytes that ParsePartialFromString accepts.
  const std::string partial = statuses.SerializePartialAsString();
  CommandStatusMessages read;
  EXPECT_FALSE(read.ParseFromString(partial));
  EXPECT_TRUE(read.ParsePartialFromString(partial));
}

// Both revisions must give the same constant once their own entries are left out. A new difference
// therefore needs an entry in this list, while a change to a shared field has to be made in both
// schemas along with the constant.
TEST(CommandCmdrunner, SharedFieldsMatchTheOtherRevision) {
  // Everything but this revision's own differences is declared as in the other revision.
  EXPECT_EQ(ipu_proto_test::SharedFingerprint(CommandMessage::descriptor()->file(),
                                            {
                                        "ipu.CommandMessage.ExecBuffer.*",
                                        "ipu.CommandMessage.exec_buffer",
                                        "ipu.CommandMessage.StpParameter.*",
                                        "ipu.CommandMessage.StpWriteRam.parameters",
                                        "ipu.CommandStatusMessage.ExecBuffer.*",
                                        "ipu.CommandStatusMessage.exec_buffer",
                                        "ipu.CommandMessage.Type.CTRL_EXEC_BUFFER",
                                        "ipu.CommandMessage.Type.IPU_RELEASE_RESOURCES",
                                            }),
            ipu_proto_test::kCommandSharedFingerprint);
}

}  // namespace
