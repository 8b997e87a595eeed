// Profile record schema, the command processor's revision.

#include "proto/profiler/profiler.pb.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"

namespace {

using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::EnumValueNames;
using ipu_proto_test::FromHex;
using ipu_proto_test::ToHex;

TEST(ProfilerCmdrunner, FileLayout) {
  const auto* file = profiler::ProfilerTimeslice::descriptor()->file();
  EXPECT_EQ(file->name(), "proto/profiler/profiler.proto");
  EXPECT_EQ(file->package(), "profiler");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "host_sw/api/proto/performance_monitor_config.proto");

  // CountFile walks every nesting level, so nested enums and extensions count too. oneof_members
  // keeps its zero, which means the comparison also requires that no message declares a one-of.
  DescriptorCounts expected;
  expected.messages = 3;
  expected.enums = 1;
  // 27 values are shared with netrund's revision. On top come AP_WRITE_ASYNC and AP_WRITE_WAIT,
  // GRAPH_CREATE and GRAPH_COMPILE, and 5 * 5 CUSTOM names, 56 in all. Aliases count separately
  // because value_count() counts names, not distinct numbers.
  expected.enum_values = 27 + 2 + 2 + 25;
  expected.fields = 5 + 2 + 4;
  expected.extensions = 1;
  EXPECT_EQ(CountFile(file), expected);

  // The extension is declared in the scope of TessarelTimeslice but extends ProfilerTimeslice, so
  // it is looked up on one message and its containing type is the other. SharedFingerprint does
  // not visit extensions, so a changed number has to be caught here.
  const auto* ext = profiler::TessarelTimeslice::descriptor()->FindExtensionByName("tessarel");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 162417399);
  EXPECT_EQ(ext->containing_type(), profiler::ProfilerTimeslice::descriptor());
}

TEST(ProfilerCmdrunner, EventTypes) {
  const auto* type = profiler::TessarelTimeslice_EventType_descriptor();
  EXPECT_TRUE(type->options().allow_alias());
  std::vector<std::string> names = {
      "UNKNOWN", "ASYNC_TASK", "RUNTIME_TASK", "CONFIG_TASK", "IPU_TASK", "STRIPE_TASK", "BUFFER_ION",
      "BUFFER_MALLOC", "ULXB_D2H", "ULXB_H2D", "ULX_BUFFER_COPY_DEVICE_TO_HOST", "ULX_BUFFER_COPY_HOST_TO_DEVICE",
      "PMON_CONFIGS", "IMAGE_RESIZER", "AP_ALLOC", "AP_FREE", "AP_READ", "AP_WRITE", "AP_WRITE_ASYNC",
      "AP_WRITE_WAIT", "AP_JOB_SETUP", "AP_JOB_WRITE", "AP_JOB_WAIT", "OSKEL_ALLOC", "OSKEL_FREE", "OSKEL_READ",
      "OSKEL_WRITE", "OSKEL_CONFIG", "OSKEL_EXECUTE", "GRAPH_CREATE", "GRAPH_COMPILE"};
  // Names are compared in declaration order, so the group must be the outer loop: CUSTOM_1_1 to
  // CUSTOM_1_5 come before CUSTOM_2_1.
  for (int group = 1; group <= 5; ++group)
    for (int k = 1; k <= 5; ++k) names.push_back("CUSTOM_" + std::to_string(group) + "_" + std::to_string(k));
  EXPECT_EQ(EnumValueNames(type), names);

  EXPECT_EQ(type->FindValueByName("AP_WRITE_ASYNC")->number(), 24);
  EXPECT_EQ(type->FindValueByName("GRAPH_COMPILE")->number(), 51);
  EXPECT_EQ(type->FindValueByName("CUSTOM_1_1")->number(), 100);
  // Groups are ten numbers apart and k counts from 1, so this is 100 + (3 - 1) * 10 + (4 - 1) =
  // 123.
  EXPECT_EQ(type->FindValueByName("CUSTOM_3_4")->number(), 123);
  EXPECT_EQ(type->FindValueByName("CUSTOM_5_5")->number(), 144);
  EXPECT_EQ(profiler::TessarelTimeslice::EventType_Name(profiler::TessarelTimeslice::ULXB_H2D), "ULXB_H2D");

  std::set<int> valid;
  for (int v = 0; v <= 11; ++v) valid.insert(v);
  for (int v : {20, 21, 22, 23, 24, 25, 30, 31, 32, 40, 41, 42, 43, 44, 45, 50, 51}) valid.insert(v);
  // Only the first five numbers of each ten are taken: 100 to 104 are valid, 105 to 109 are not.
  for (int base = 100; base <= 140; base += 10)
    for (int k = 0; k < 5; ++k) valid.insert(base + k);
  // The range also probes the gaps and both ends, so a value added without updating the set fails
  // here. The set has 54 numbers for 56 names because two names are aliases.
  for (int v = -1; v <= 200; ++v)
    EXPECT_EQ(profiler::TessarelTimeslice::EventType_IsValid(v), valid.count(v) == 1) << v;
}

TEST(ProfilerCmdrunner, WritesLaterEventType) {
  profiler::ProfilerTimeslice record;
  record.set_end_time(5);
  record.MutableExtension(profiler::TessarelTimeslice::tessarel)->set_type(profiler::TessarelTimeslice::GRAPH_CREATE);
  // Passing the fixture through FromHex and ToHex normalises its spacing, and a mismatch prints as
  // readable hex. The last byte, 32, is GRAPH_CREATE, 50.
  EXPECT_EQ(ToHex(record.SerializeAsString()), ToHex(FromHex(ipu_proto_test::kCmdrunnerGraphCreateRecord)));

  profiler::ProfilerTimeslice back;
  ASSERT_TRUE(back.ParseFromString(record.SerializeAsString()));
  EXPECT_EQ(back.GetExtension(profiler::TessarelTimeslice::tessarel).type(), profiler::TessarelTimeslice::GRAPH_CREATE);
}

TEST(ProfilerCmdrunner, TaskRecordBytesMatchTheOtherRevision) {
  // The record netrund writes for an IPU task reads the same here.
  const std::string bytes = FromHex("10 e8 07 18 fa 01 22 00 28 00 ba af c9 eb 04 04 08 04 1a 00");
  profiler::ProfilerTimeslice record;
  ASSERT_TRUE(record.ParseFromString(bytes));
  EXPECT_EQ(record.end_time(), 1000);
  EXPECT_EQ(record.elapsed_time(), 250);
  // The bytes 22 00 carry an empty description. It still counts as present, which is why writing
  // the record again reproduces those two bytes.
  EXPECT_TRUE(record.has_description());
  EXPECT_EQ(record.GetExtension(profiler::TessarelTimeslice::tessarel).type(), profiler::TessarelTimeslice::IPU_TASK);
  EXPECT_EQ(ToHex(record.SerializeAsString()), ToHex(bytes));
}

TEST(ProfilerCmdrunner, SharedFieldsMatchTheOtherRevision) {
  // Everything but this revision's own differences is declared as in the other revision.
  EXPECT_EQ(ipu_proto_test::SharedFingerprint(profiler::ProfilerTimeslice::descriptor()->file(),
                                            {
                                        "profiler.TessarelTimeslice.EventType.AP_WRITE_ASYNC",
                                        "profiler.TessarelTimeslice.EventType.AP_WRITE_WAIT",
                                        "profiler.TessarelTimeslice.EventType.GRAPH_CREATE",
                                        "profiler.TessarelTimeslice.EventType.GRAPH_COMPILE",
                                        "profiler.TessarelTimeslice.EventType.CUSTOM_*",
                                            }),
            ipu_proto_test::kProfilerSharedFingerprint);
}

}  // namespace
