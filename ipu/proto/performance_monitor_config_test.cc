// Performance-monitor configuration schema. Both revisions carry the same file; this test
// is built once against each revision's library (PMON_SUITE names the suite).

#include "host_sw/api/proto/performance_monitor_config.pb.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"

#ifndef PMON_SUITE
#error "PMON_SUITE must name the test suite"
#endif

namespace {

using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::FromHex;
using ipu_proto_test::MessageNames;
using ipu_proto_test::ToHex;
using ipu_proto_test::UnknownVarint;

// Pins the performance-monitor schema by descriptor layout, defaults and exact bytes, with the
// same expectations for both revisions' libraries. Since the two builds compare with the same
// literals, passing in both means that either program can read what the other writes in these
// cases. The later tests cover a missing required block and enum numbers outside the declared
// ranges, where the effect depends on whether the field is required. Tests share no messages.
TEST(PMON_SUITE, FileLayout) {
  const auto* file = proto::PerformanceMonitorConfigs::descriptor()->file();
  EXPECT_EQ(file->name(), "host_sw/api/proto/performance_monitor_config.proto");
  EXPECT_EQ(file->package(), "proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(MessageNames(file), (std::vector<std::string>{"PerformanceMonitorOp", "PerformanceMonitorValue",
                                                          "PerformanceMonitorConfig",
                                                          "PerformanceMonitorConfigs"}));
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->enum_type(0)->name(), "PerformanceMonitorBlock");
  EXPECT_EQ(file->enum_type(1)->name(), "PerformanceMonitorMode");

  DescriptorCounts expected;
  expected.messages = 4;
  expected.enums = 2;
  expected.enum_values = 5 + 7;
  // The terms follow the declaration order of the messages checked above, from
  // PerformanceMonitorOp to PerformanceMonitorConfigs, and add up to 24.
  expected.fields = 4 + 8 + 11 + 1;
  EXPECT_EQ(CountFile(file), expected);

  const auto* config = proto::PerformanceMonitorConfig::descriptor();
  EXPECT_TRUE(config->FindFieldByName("block")->is_required());
  EXPECT_TRUE(config->FindFieldByName("value")->is_repeated());
  EXPECT_EQ(config->FindFieldByName("core_mask")->type(), google::protobuf::FieldDescriptor::TYPE_INT64);
  EXPECT_EQ(proto::PerformanceMonitorValue::descriptor()->FindFieldByName("count")->type(),
            google::protobuf::FieldDescriptor::TYPE_INT64);

  // The range runs past both ends of both enums, so an added value fails as well as a removed one:
  // 5 must be a mode but not a block.
  for (int v = -1; v <= 8; ++v) {
    EXPECT_EQ(proto::PerformanceMonitorBlock_IsValid(v), v >= 0 && v <= 4) << v;
    EXPECT_EQ(proto::PerformanceMonitorMode_IsValid(v), v >= 0 && v <= 6) << v;
  }
}

TEST(PMON_SUITE, EmptyAndMinimal) {
  proto::PerformanceMonitorConfigs configs;
  EXPECT_EQ(configs.SerializeAsString(), "");
  // The outer message has no required field, so an empty list is complete; the required block
  // matters once an entry exists.
  EXPECT_TRUE(configs.IsInitialized());

  proto::PerformanceMonitorConfig config;
  config.set_block(proto::PERFORMANCE_MONITOR_LBP);
  // The default of -1 has every bit set, unlike the zero that an unset integer often gives.
  // Leaving core_mask out is therefore different from sending 0.
  EXPECT_EQ(config.core_mask(), -1);
  EXPECT_EQ(config.mode(), proto::PERFORMANCE_MONITOR_DISABLED);
  EXPECT_EQ(config.threshold(), 0);
  EXPECT_EQ(config.label(), "");
  EXPECT_EQ(ToHex(config.SerializeAsString()), "08 03");
}

TEST(PMON_SUITE, GoldenBytes) {
  proto::PerformanceMonitorConfigs configs;
  auto* config = configs.add_performance_monitor_config();
  config->set_block(proto::PERFORMANCE_MONITOR_STP);
  config->set_core_mask(5);
  config->set_mode(proto::PERFORMANCE_MONITOR_COUNT_INCREMENT);
  // The mutable accessor creates inc, which makes it present; dec is never touched and must stay
  // absent after the round trip below.
  config->mutable_inc()->set_sel(3);
  config->set_label("a");
  auto* value = config->add_value();
  value->set_core_id(2);
  value->set_count(300);
  config->add_value()->set_count_overflow(true);
  // 0a 18 { block 4, core_mask 5, mode 6, inc { sel 3 }, label "a",
  //         value { core_id 2, count 300 }, value { count_overflow true } }
  const std::string expected =
      "0a 18 08 04 10 05 18 06 2a 02 10 03 52 01 61 5a 05 08 02 10 ac 02 5a 02 20 01";
  // The length 18 is hex for 24 bytes. The first value takes 5 of them, with 300 written as ac 02
  // because 2 * 128 + 44 = 300, and the second takes 2 to hold a single flag.
  EXPECT_EQ(ToHex(configs.SerializeAsString()), expected);

  proto::PerformanceMonitorConfigs back;
  ASSERT_TRUE(back.ParseFromString(FromHex(expected)));
  ASSERT_EQ(back.performance_monitor_config(0).value_size(), 2);
  EXPECT_EQ(back.performance_monitor_config(0).value(0).count(), 300);
  EXPECT_TRUE(back.performance_monitor_config(0).value(1).count_overflow());
  EXPECT_FALSE(back.performance_monitor_config(0).has_dec());

  // A negative core mask other than the default is written as a ten-byte varint.
  proto::PerformanceMonitorConfig negative;
  negative.set_block(proto::PERFORMANCE_MONITOR_BIF);
  negative.set_core_mask(-2);
  // BIF is block 0 and is still written as 08 00, because a set field is written even when it is
  // zero. For -2 the lowest seven bits are 7e, which with the continuation bit gives fe.
  EXPECT_EQ(ToHex(negative.SerializeAsString()), "08 00 10 fe ff ff ff ff ff ff ff ff 01");
}

TEST(PMON_SUITE, RequiredBlock) {
  // One configuration with core_mask 1 and no block.
  const std::string bytes = FromHex("0a 02 10 01");
  proto::PerformanceMonitorConfigs configs;
  // The required check descends into repeated entries, so one entry without a block fails the
  // whole list.
  EXPECT_FALSE(configs.ParseFromString(bytes));
  EXPECT_TRUE(configs.ParsePartialFromString(bytes));
  EXPECT_EQ(configs.performance_monitor_config(0).core_mask(), 1);
  EXPECT_FALSE(configs.IsInitialized());
}

TEST(PMON_SUITE, ClosedEnumsKeepUnknownValues) {
  // block 5 is not a block: retained as unknown field 1, and the configuration is incomplete.
  const std::string bad_block = FromHex("0a 02 08 05");
  proto::PerformanceMonitorConfigs configs;
  EXPECT_FALSE(configs.ParseFromString(bad_block));
  ASSERT_TRUE(configs.ParsePartialFromString(bad_block));
  const auto& config = configs.performance_monitor_config(0);
  EXPECT_FALSE(config.has_block());
  EXPECT_EQ(UnknownVarint(config.GetReflection()->GetUnknownFields(config), 1), 5);
  // The partial serializer is used because the message lacks its required block. The retained 5
  // goes back out under its original tag, so nothing is lost.
  EXPECT_EQ(ToHex(configs.SerializePartialAsString()), ToHex(bad_block));

  // mode 7 is not a mode: retained as unknown field 3; the configuration stays complete.
  const std::string bad_mode = FromHex("08 01 18 07");
  proto::PerformanceMonitorConfig with_mode;
  // The strict parse succeeds here because mode is not required; block 1 is present and only the
  // mode falls back to its default.
  ASSERT_TRUE(with_mode.ParseFromString(bad_mode));
  EXPECT_TRUE(with_mode.IsInitialized());
  EXPECT_FALSE(with_mode.has_mode());
  EXPECT_EQ(with_mode.mode(), proto::PERFORMANCE_MONITOR_DISABLED);
  EXPECT_EQ(UnknownVarint(with_mode.GetReflection()->GetUnknownFields(with_mode), 3), 7);
  EXPECT_EQ(ToHex(with_mode.SerializeAsString()), ToHex(bad_mode));
}

}  // namespace
