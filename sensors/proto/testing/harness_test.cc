// The harness itself must catch the faults it exists for: a descriptor that
// differs from its table in any of the ways a schema can go wrong, and a wire row
// whose expectations the message does not meet.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"
#include "sns_client.pb.h"
#include "sensors/proto/testing/wire_case.h"

namespace sensorcore_testing {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// Builds `proto` into `pool`, its imports first, taken from the generated pool.
const FileDescriptor* BuildWithImports(DescriptorPool* pool, const FileDescriptorProto& proto) {
  // BuildFile() returns null for a file whose imports are not in the pool yet, so the recursion
  // goes down to the files without imports and builds upwards. A file reached by two import paths
  // is found in the pool the second time and skipped.
  for (const std::string& dependency : proto.dependency()) {
    if (pool->FindFileByName(dependency) != nullptr) continue;
    FileDescriptorProto imported;
    DescriptorPool::generated_pool()->FindFileByName(dependency)->CopyTo(&imported);
    if (BuildWithImports(pool, imported) == nullptr) return nullptr;
  }
  return pool->BuildFile(proto);
}

// The table of `file_name` after `change` was applied to its descriptor.
std::string TableAfter(const std::string& file_name,
                       const std::function<void(FileDescriptorProto*)>& change) {
  // The change is made to a copy and built into a local pool, so the generated pool keeps its
  // descriptor. The local pool owns the new descriptor and dies on return, which is why the result
  // is a string.
  FileDescriptorProto proto;
  DescriptorPool::generated_pool()->FindFileByName(file_name)->CopyTo(&proto);
  change(&proto);
  DescriptorPool pool;
  const FileDescriptor* file = BuildWithImports(&pool, proto);
  // Without this check a change that does not build would return an empty table, which differs
  // from the original and would pass as a detected fault.
  EXPECT_NE(file, nullptr) << "the changed descriptor does not build";
  return file == nullptr ? std::string() : DescribeFile(*file);
}

TEST(SensorcoreDescriptorTableTest, EveryKindOfSchemaFaultChangesTheTable) {
  // Names a generated class so that the library stays linked; the harness itself
  // only reaches it through the generated pool.
  ASSERT_NE(sns_client_request_msg::descriptor(), nullptr);
  const std::string original =
      DescribeFile(*DescriptorPool::generated_pool()->FindFileByName("sns_client.proto"));
  // An unchanged copy must give the same table. Otherwise a difference found below could come from
  // the copying and not from the fault.
  ASSERT_EQ(TableAfter("sns_client.proto", [](FileDescriptorProto*) {}), original);

  // One deliberate edit of the schema, made by index into the copied proto; the name tells which
  // edit went unnoticed when the check fails.
  struct Fault {
    const char* name;
    std::function<void(FileDescriptorProto*)> change;
  };
  // sns_client.proto: message 0 sns_client_request_msg (nested 0 suspend_config),
  // message 1 sns_client_event_msg; imports nanopb, sns_std, sns_std_type.
  const std::vector<Fault> faults = {
      {"field renumbered", [](auto* p) { p->mutable_message_type(0)->mutable_field(1)->set_number(7); }},
      {"field omitted", [](auto* p) { p->mutable_message_type(0)->mutable_field()->RemoveLast(); }},
      {"fields misplaced",
       [](auto* p) { p->mutable_message_type(0)->mutable_field()->SwapElements(1, 2); }},
      {"label changed",
       [](auto* p) {
         p->mutable_message_type(1)->mutable_field(0)->set_label(
             google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
       }},
      {"type changed",
       [](auto* p) {
         p->mutable_message_type(0)->mutable_field(1)->set_type(
             google::protobuf::FieldDescriptorProto::TYPE_UINT32);
       }},
      {"default missing",
       [](auto* p) {
         // Without a declared default the field line loses its "default=" part, although readers
         // of the field may see the same value.
         p->mutable_message_type(0)->mutable_nested_type(0)->mutable_field(0)->clear_default_value();
       }},
      {"packed option added",
       [](auto* p) {
         p->mutable_message_type(0)->mutable_nested_type(0)->mutable_field(2)->mutable_options()
             ->set_packed(true);
       }},
      {"enum option missing", [](auto* p) { p->mutable_enum_type(1)->clear_options(); }},
      {"enum value renumbered",
       [](auto* p) { p->mutable_enum_type(1)->mutable_value(1)->set_number(2); }},
      {"imports reordered", [](auto* p) { p->mutable_dependency()->SwapElements(1, 2); }},
      {"import made public", [](auto* p) { p->add_public_dependency(2); }},
      {"reserved range added",
       [](auto* p) {
         auto* range = p->mutable_message_type(1)->add_reserved_range();
         // The end is exclusive, so this reserves the number 5 alone and adds the line "reserved 5
         // to 5".
         range->set_start(5);
         range->set_end(6);
       }},
  };
  for (const Fault& fault : faults) {
    EXPECT_NE(TableAfter("sns_client.proto", fault.change), original) << fault.name;
  }
}

TEST(SensorcoreDescriptorTableTest, NormalizeTableDropsTheCommonIndentAndBlankLines) {
  // The first line sets an indent of 6, so the field at 8 keeps 2 spaces. The last line holds
  // nothing but spaces and is dropped like the empty one.
  EXPECT_EQ(NormalizeTable(R"(
      import nanopb.proto

      message a
        1 x optional bool   
  )"),
            "import nanopb.proto\nmessage a\n  1 x optional bool\n");
}

TEST(SensorcoreDescriptorTableTest, ReportsTheFirstDifferingLine) {
  EXPECT_NONFATAL_FAILURE(ExpectFileTable("sns_fw.proto", R"(
      import nanopb.proto
      enum sns_fw_msgid option [nanopb_enumopt] { long_names: false }
        SNS_FW_MSGID_SNS_DESTROY_REQ = 120
        SNS_FW_MSGID_SNS_DESTROY_COMPLETE_EVENT = 251
  )"),
                          "first difference at line 4");
}

// The failure messages that running `row` reports (none when the row holds).
std::vector<std::string> FailuresOf(const WireCase& row) {
  testing::TestPartResultArray results;
  {
    // While this object lives, failures on this thread go to `results` and do not fail the running
    // test. The inner block ends its life before the results are read, which puts the normal
    // reporter back.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    RunWireCase(row);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

bool Mentions(const std::vector<std::string>& failures, const std::string& text) {
  for (const std::string& failure : failures) {
    // One match is enough, because a false row often breaks several checks: wrong bytes also show
    // up in the reflection read, the copy and the re-read.
    if (failure.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SensorcoreWireCaseTest, AFalseExpectationFailsTheRow) {
  // 09 is the key of field 1 and 11 that of field 2, both with wire type 1 (1 * 8 + 1 = 9, 2 * 8 +
  // 1 = 17). Eight bytes follow each, lowest first, giving 1 and 2.
  const std::string suid = "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00";
  EXPECT_TRUE(
      FailuresOf({"right", "sns_std_suid", Hex(suid), suid, true, "suid_low: 1 suid_high: 2"})
          .empty());
  EXPECT_TRUE(Mentions(FailuresOf({"wrong bytes", "sns_std_suid", Text("suid_low: 1 suid_high: 2"),
                                   "09 01 00 00 00 00 00 00 00 11 03 00 00 00 00 00 00 00", true,
                                   nullptr}),
                       "written bytes"));
  // The text searched for here is part of the checked expression, which gtest prints on failure.
  // Rewording that expression in RunWireCase breaks this test; the same goes for
  // "ShortDebugString" below.
  EXPECT_TRUE(Mentions(FailuresOf({"wrong completeness", "sns_std_suid", Text("suid_low: 1"),
                                   "09 01 00 00 00 00 00 00 00", true, nullptr}),
                       "IsInitialized"));
  EXPECT_TRUE(Mentions(FailuresOf({"wrong content", "sns_std_suid", Hex(suid), suid, true,
                                   "suid_low: 2 suid_high: 1"}),
                       "ShortDebugString"));
  // One whole field reads well even though the message is incomplete, since the rows are read with
  // the partial calls.
  EXPECT_TRUE(Mentions(FailuresOf({"not failing", "sns_std_suid", Hex("09 01 00 00 00 00 00 00 00"),
                                   kParseFails, false, nullptr}),
                       "the read succeeded"));
  // The key 09 calls for eight bytes and two follow, so the read fails in a row that expects it to
  // succeed.
  EXPECT_TRUE(Mentions(FailuresOf({"not reading", "sns_std_suid", Hex("09 01 00"), "", false,
                                   nullptr}),
                       "the read failed"));
  EXPECT_TRUE(Mentions(FailuresOf({"no such type", "sns_no_such_type", Hex(""), "", true, nullptr}),
                       "no message type sns_no_such_type"));
}

}  // namespace
}  // namespace sensorcore_testing
