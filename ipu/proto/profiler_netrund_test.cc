// Profile record schema, netrund's revision, and the file framing of its records.

#include "proto/profiler/profiler.pb.h"

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include "ipu/proto/proto_test_util.h"
#include "ipu/proto/wire_fixtures.h"

namespace {

using ipu_proto_test::CountFile;
using ipu_proto_test::DescriptorCounts;
using ipu_proto_test::EnumValueNames;
using ipu_proto_test::FromHex;
using ipu_proto_test::MessageNames;
using ipu_proto_test::ToHex;
using ipu_proto_test::UnknownVarint;

// One record as a profile file holds it: its length as a 32-bit varint, then the record.
std::string Framed(const profiler::ProfilerTimeslice& record) {
  // The inner scope matters: the coded stream buffers its output and settles the string's final
  // length when it is destroyed. Both streams must be gone before out is returned, and coded,
  // declared last, goes first.
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // ByteSizeLong also stores the sizes of nested messages, which SerializeWithCachedSizes then
    // relies on. It must run first, and the record must not change between the two calls.
    coded.WriteVarint32(static_cast<uint32_t>(record.ByteSizeLong()));
    record.SerializeWithCachedSizes(&coded);
  }
  return out;
}

TEST(ProfilerNetrund, FileLayout) {
  const auto* file = profiler::ProfilerTimeslice::descriptor()->file();
  EXPECT_EQ(file->name(), "proto/profiler/profiler.proto");
  EXPECT_EQ(file->package(), "profiler");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // This stops the test on a mismatch, since dependency(0) needs at least one entry.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "host_sw/api/proto/performance_monitor_config.proto");
  // MessageNames lists top-level messages only. With the total of three below, it also shows that
  // no message is nested in another.
  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{"ProfilerTimeslice", "TessarelDeviceBuffer", "TessarelTimeslice"}));

  DescriptorCounts expected;
  expected.messages = 3;
  expected.enums = 1;
  expected.enum_values = 27;
  // The terms follow the message order above: five fields in ProfilerTimeslice, two in
  // TessarelDeviceBuffer and four in TessarelTimeslice. The deprecated event_type is one of the
  // five.
  expected.fields = 5 + 2 + 4;
  expected.extensions = 1;
  EXPECT_EQ(CountFile(file), expected);

  const auto* slice = profiler::ProfilerTimeslice::descriptor();
  EXPECT_TRUE(slice->FindFieldByName("event_type")->options().deprecated());
  ASSERT_EQ(slice->extension_range_count(), 1);
  EXPECT_EQ(slice->extension_range(0)->start, 1000);
  // 536870911 is 2^29 - 1, the largest field number protobuf allows, so everything from 1000 up is
  // open to extensions, 162417399 included.
  EXPECT_EQ(slice->extension_range(0)->end, 536870911 + 1);  // end is exclusive

  const auto* ext = profiler::TessarelTimeslice::descriptor()->FindExtensionByName("tessarel");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "profiler.TessarelTimeslice.tessarel");
  EXPECT_EQ(ext->number(), 162417399);
  EXPECT_EQ(ext->containing_type(), slice);
  EXPECT_EQ(ext->message_type(), profiler::TessarelTimeslice::descriptor());
  EXPECT_TRUE(ext->is_optional());

  EXPECT_EQ(profiler::TessarelTimeslice::descriptor()->FindFieldByName("performance_monitors")->message_type(),
            proto::PerformanceMonitorConfigs::descriptor());
}

TEST(ProfilerNetrund, EventTypes) {
  const auto* type = profiler::TessarelTimeslice_EventType_descriptor();
  // Aliases must be allowed because the two ULX_BUFFER_COPY names repeat the numbers of ULXB_D2H
  // and ULXB_H2D.
  EXPECT_TRUE(type->options().allow_alias());
  EXPECT_EQ(EnumValueNames(type),
            (std::vector<std::string>{
                "UNKNOWN", "ASYNC_TASK", "RUNTIME_TASK", "CONFIG_TASK", "IPU_TASK", "STRIPE_TASK", "BUFFER_ION",
                "BUFFER_MALLOC", "ULXB_D2H", "ULXB_H2D", "ULX_BUFFER_COPY_DEVICE_TO_HOST",
                "ULX_BUFFER_COPY_HOST_TO_DEVICE", "PMON_CONFIGS", "IMAGE_RESIZER", "AP_ALLOC", "AP_FREE", "AP_READ",
                "AP_WRITE", "AP_JOB_SETUP", "AP_JOB_WRITE", "AP_JOB_WAIT", "OSKEL_ALLOC", "OSKEL_FREE", "OSKEL_READ",
                "OSKEL_WRITE", "OSKEL_CONFIG", "OSKEL_EXECUTE"}));

  // The first name of a value is the one the name lookup returns.
  EXPECT_EQ(profiler::TessarelTimeslice::EventType_Name(profiler::TessarelTimeslice::ULXB_D2H), "ULXB_D2H");
  EXPECT_EQ(profiler::TessarelTimeslice::EventType_Name(profiler::TessarelTimeslice::ULXB_H2D), "ULXB_H2D");
  EXPECT_EQ(type->FindValueByName("ULX_BUFFER_COPY_DEVICE_TO_HOST")->number(), 8);
  EXPECT_EQ(type->FindValueByName("ULX_BUFFER_COPY_HOST_TO_DEVICE")->number(), 9);

  std::set<int> valid;
  for (int v = 0; v <= 11; ++v) valid.insert(v);
  // 24, 25, 50, 51 and the numbers from 100 up are valid in the command processor's revision but
  // must be rejected here. LaterEventTypeStaysUnknown depends on that for 50.
  for (int v : {20, 21, 22, 23, 30, 31, 32, 40, 41, 42, 43, 44, 45}) valid.insert(v);
  for (int v = -1; v <= 200; ++v)
    EXPECT_EQ(profiler::TessarelTimeslice::EventType_IsValid(v), valid.count(v) == 1) << v;
}

TEST(ProfilerNetrund, TaskRecordBytes) {
  profiler::ProfilerTimeslice record;
  record.set_end_time(1000);
  record.set_elapsed_time(250);
  // Setting a field to its default still marks it present in proto2, so the empty description is
  // written as 22 00 and the false flag as 28 00.
  record.set_description("");
  record.set_skip_parsing(false);
  auto* slice = record.MutableExtension(profiler::TessarelTimeslice::tessarel);
  slice->set_type(profiler::TessarelTimeslice::IPU_TASK);
  slice->set_log_info("");
  // The leading 14 is the length, 20 bytes: 3 for end_time, 3 for elapsed_time, 2 each for
  // description and skip_parsing, 5 for the extension's tag, 1 for its length and 4 for its
  // content. 1000 is the varint e8 07.
  EXPECT_EQ(ToHex(Framed(record)), "14 10 e8 07 18 fa 01 22 00 28 00 ba af c9 eb 04 04 08 04 1a 00");
}

TEST(ProfilerNetrund, BufferRecordBytes) {
  profiler::ProfilerTimeslice record;
  record.set_end_time(1);
  record.set_description("");
  record.set_skip_parsing(false);
  auto* slice = record.MutableExtension(profiler::TessarelTimeslice::tessarel);
  slice->set_type(profiler::TessarelTimeslice::BUFFER_ION);
  slice->mutable_device_buffer()->set_size_bytes(4096);
  // The second mutable_device_buffer() call returns the same submessage, so both values end up in
  // one buffer. A zigzag type would turn -4096 into 8191 and need only two bytes, so the expected
  // bytes also pin the field's encoding.
  slice->mutable_device_buffer()->set_difference(-4096);  // a release: ten-byte varint
  slice->set_log_info("ion");
  const std::string expected =
      "10 01 22 00 28 00 ba af c9 eb 04 17 08 06 12 0e 08 80 20 10 80 e0 ff ff ff ff ff ff ff 01 1a 03 69 6f 6e";
  // The nested lengths add up from the inside: the buffer takes 3 + 11 = 14 bytes (0e), and the
  // extension takes 2 for type, 16 for the buffer and 5 for log_info, 23 in all (17). No 18 tag
  // appears because elapsed_time was never set.
  EXPECT_EQ(ToHex(record.SerializeAsString()), expected);
}

TEST(ProfilerNetrund, RecordStreamReadsBack) {
  std::string file;
  for (int i = 1; i <= 3; ++i) {
    profiler::ProfilerTimeslice record;
    // 100 fits a one-byte varint while 200 and 300 need two, so the records are 10, 11 and 11
    // bytes long and the reader has to follow each length prefix.
    record.set_end_time(i * 100);
    record.MutableExtension(profiler::TessarelTimeslice::tessarel)->set_type(profiler::TessarelTimeslice::STRIPE_TASK);
    file += Framed(record);
  }
  // One input stream serves all the reads. Each call takes exactly one prefix and record and
  // leaves the position at the next, so the stream must not be recreated inside the loop.
  google::protobuf::io::ArrayInputStream input(file.data(), static_cast<int>(file.size()));
  for (int i = 1; i <= 3; ++i) {
    profiler::ProfilerTimeslice record;
    bool clean_eof = false;
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&record, &input, &clean_eof));
    EXPECT_EQ(record.end_time(), i * 100);
    EXPECT_EQ(record.GetExtension(profiler::TessarelTimeslice::tessarel).type(),
              profiler::TessarelTimeslice::STRIPE_TASK);
  }
  profiler::ProfilerTimeslice none;
  bool clean_eof = false;
  // At the end of the data the call returns false just as it does for a damaged record. Only
  // clean_eof tells the two apart: it is true when the stream ends exactly between records.
  EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&none, &input, &clean_eof));
  EXPECT_TRUE(clean_eof);
}

TEST(ProfilerNetrund, PerformanceMonitorRecordCompleteness) {
  profiler::ProfilerTimeslice record;
  record.set_end_time(1);
  auto* slice = record.MutableExtension(profiler::TessarelTimeslice::tessarel);
  slice->set_type(profiler::TessarelTimeslice::PMON_CONFIGS);
  // block is a required field, and the check for required fields descends through the extension
  // and the repeated configs, so this one gap makes the whole record incomplete.
  slice->mutable_performance_monitors()->add_performance_monitor_config()->set_core_mask(1);  // no block
  EXPECT_FALSE(record.IsInitialized());
  // The partial variant is needed because the ordinary serialisers expect every required field to
  // be set.
  const std::string bytes = record.SerializePartialAsString();
  EXPECT_EQ(ToHex(bytes), "10 01 ba af c9 eb 04 08 08 0a 22 04 0a 02 10 01");

  profiler::ProfilerTimeslice read;
  // The bytes are well formed; ParseFromString refuses them only because block is missing. The
  // partial parse below accepts the same bytes.
  EXPECT_FALSE(read.ParseFromString(bytes));
  EXPECT_TRUE(read.ParsePartialFromString(bytes));

  slice->mutable_performance_monitors()->mutable_performance_monitor_config(0)->set_block(
      proto::PERFORMANCE_MONITOR_DMA);
  EXPECT_TRUE(record.IsInitialized());
  // Parsing clears the message first, so the config left by the partial parse does not remain as
  // element 0 of the repeated field.
  ASSERT_TRUE(read.ParseFromString(record.SerializeAsString()));
  EXPECT_EQ(read.GetExtension(profiler::TessarelTimeslice::tessarel)
                .performance_monitors()
                .performance_monitor_config(0)
                .block(),
            proto::PERFORMANCE_MONITOR_DMA);
}

TEST(ProfilerNetrund, LaterEventTypeStaysUnknown) {
  const std::string bytes = FromHex(ipu_proto_test::kCmdrunnerGraphCreateRecord);
  profiler::ProfilerTimeslice record;
  ASSERT_TRUE(record.ParseFromString(bytes));
  EXPECT_EQ(record.end_time(), 5);
  ASSERT_TRUE(record.HasExtension(profiler::TessarelTimeslice::tessarel));
  const auto& slice = record.GetExtension(profiler::TessarelTimeslice::tessarel);
  // A proto2 enum is closed: 50 is no value of this revision, so the parser leaves type unset and
  // the accessor falls back to its default, UNKNOWN. A reader that needs to tell this from a real
  // UNKNOWN must ask has_type().
  EXPECT_FALSE(slice.has_type());
  EXPECT_EQ(slice.type(), profiler::TessarelTimeslice::UNKNOWN);
  // The number is kept in the unknown fields of the extension message, where type (field 1) was
  // read, not in those of the outer record.
  EXPECT_EQ(UnknownVarint(slice.GetReflection()->GetUnknownFields(slice), 1), 50);
  // Unknown fields are written after the known ones. The bytes come back identical here because
  // type is the only field in the extension.
  EXPECT_EQ(ToHex(record.SerializeAsString()), ToHex(bytes));
}

TEST(ProfilerNetrund, EmptyRecord) {
  profiler::ProfilerTimeslice record;
  EXPECT_EQ(record.SerializeAsString(), "");
  // An empty record still takes one byte in a file, a zero length, so it remains distinct from the
  // end of the file.
  EXPECT_EQ(ToHex(Framed(record)), "00");
  EXPECT_TRUE(record.ParseFromString(""));
  EXPECT_FALSE(record.HasExtension(profiler::TessarelTimeslice::tessarel));
  // An extension that is present but empty is still written: tag and a zero length.
  record.MutableExtension(profiler::TessarelTimeslice::tessarel);
  EXPECT_EQ(ToHex(record.SerializeAsString()), "ba af c9 eb 04 00");
}

TEST(ProfilerNetrund, SharedFieldsMatchTheOtherRevision) {
  // Everything but this revision's own differences is declared as in the other revision.
  EXPECT_EQ(ipu_proto_test::SharedFingerprint(profiler::ProfilerTimeslice::descriptor()->file(), {}),
            ipu_proto_test::kProfilerSharedFingerprint);
}

}  // namespace
