// Schema of the command processor's "execute_parameters" file.

#include "system/oskel/manager/execute_parameters_io/execute_parameters.pb.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"

namespace {

using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::FieldNames;
using ipu_proto_test::FromHex;
using ipu_proto_test::MessageNames;
using ipu_proto_test::ToHex;

// Pins the generated ExecuteParameters classes to a fixed schema and fixed wire bytes. The first
// test reads names, numbers, labels and declaration order from the descriptors; the later ones
// serialize or parse small messages whose bytes are spelled out in hex. Each test builds its own
// messages and shares no state, so the order of the tests does not matter.
TEST(ExecuteParameters, FileLayout) {
  const auto* file = tessarel::ExecuteParameters::descriptor()->file();
  EXPECT_EQ(file->name(), "system/oskel/manager/execute_parameters_io/execute_parameters.proto");
  EXPECT_EQ(file->package(), "tessarel");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  EXPECT_EQ(MessageNames(file), (std::vector<std::string>{"SetEnv", "ExecuteParameters"}));

  DescriptorCounts expected;
  expected.messages = 2;
  expected.fields = 3 + 3;
  EXPECT_EQ(CountFile(file), expected);

  EXPECT_EQ(FieldNames(tessarel::SetEnv::descriptor()), (std::vector<std::string>{"name", "value", "overwrite"}));
  // Index and number must run in step: index 0 holds number 1 and index 2 holds number 3. Moving a
  // declaration therefore fails here even if the field keeps its number.
  for (int i = 0; i < 3; ++i) {
    const auto* f = tessarel::SetEnv::descriptor()->field(i);
    EXPECT_TRUE(f->is_required()) << f->name();
    EXPECT_EQ(f->number(), i + 1) << f->name();
  }
  EXPECT_EQ(FieldNames(tessarel::ExecuteParameters::descriptor()),
            (std::vector<std::string>{"setenv", "unsetenv", "arg"}));
  for (int i = 0; i < 3; ++i) {
    const auto* f = tessarel::ExecuteParameters::descriptor()->field(i);
    EXPECT_TRUE(f->is_repeated()) << f->name();
    EXPECT_EQ(f->number(), i + 1) << f->name();
  }
  EXPECT_EQ(tessarel::ExecuteParameters::descriptor()->field(0)->message_type(), tessarel::SetEnv::descriptor());
}

TEST(ExecuteParameters, GoldenBytes) {
  tessarel::ExecuteParameters params;
  auto* set = params.add_setenv();
  set->set_name("A");
  set->set_value("1");
  set->set_overwrite(false);  // present, so written
  params.add_unsetenv("B");
  params.add_arg("--v=1");
  // The entry's length 08 is 3 bytes of name, 3 of value and 2 of overwrite; 1a 05 then introduces
  // the five characters of "--v=1".
  const std::string expected = "0a 08 0a 01 41 12 01 31 18 00 12 01 42 1a 05 2d 2d 76 3d 31";
  EXPECT_EQ(ToHex(params.SerializeAsString()), expected);

  tessarel::ExecuteParameters back;
  // Parsing the literal instead of the serializer's output keeps the read check independent of the
  // write check.
  ASSERT_TRUE(back.ParseFromString(FromHex(expected)));
  EXPECT_EQ(back.setenv(0).name(), "A");
  EXPECT_FALSE(back.setenv(0).overwrite());
  EXPECT_EQ(back.unsetenv(0), "B");
  EXPECT_EQ(back.arg(0), "--v=1");
}

// With three repeated fields and no required one at the top level, zero bytes are a complete
// message.
TEST(ExecuteParameters, EmptyFile) {
  tessarel::ExecuteParameters params;
  EXPECT_EQ(params.SerializeAsString(), "");
  EXPECT_TRUE(params.ParseFromString(""));
  EXPECT_EQ(params.setenv_size() + params.unsetenv_size() + params.arg_size(), 0);
}

TEST(ExecuteParameters, RequiredSetEnvFields) {
  // One SetEnv entry missing one of its fields each time.
  const char* const incomplete[] = {
      "0a 05 12 01 31 18 01",  // no name
      "0a 05 0a 01 41 18 01",  // no value
      "0a 06 0a 01 41 12 01 31",  // no overwrite
  };
  // The same bytes go through both parsers: the partial one accepts them, which shows that the
  // encoding is well formed and that the strict one fails only on the missing field.
  for (const char* hex : incomplete) {
    tessarel::ExecuteParameters params;
    EXPECT_FALSE(params.ParseFromString(FromHex(hex))) << hex;
    EXPECT_TRUE(params.ParsePartialFromString(FromHex(hex))) << hex;
    EXPECT_FALSE(params.IsInitialized()) << hex;
  }
  tessarel::ExecuteParameters complete;
  EXPECT_TRUE(complete.ParseFromString(FromHex("0a 08 0a 01 41 12 01 31 18 01")));
  EXPECT_TRUE(complete.setenv(0).overwrite());
}

TEST(ExecuteParameters, Proto2StringsAreNotUtf8Checked) {
  // proto2 strings carry any bytes; only the command schema (proto3) rejects invalid UTF-8.
  tessarel::ExecuteParameters params;
  // 1a is field 3 with a length-delimited value, and ff can never occur in valid UTF-8.
  ASSERT_TRUE(params.ParseFromString(FromHex("1a 01 ff")));
  EXPECT_EQ(params.arg(0), "\xff");
}

}  // namespace
