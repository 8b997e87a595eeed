// Descriptor tables of the five chassis-gesture schema files: package, imports
// in order, file options, messages with their fields, one-ofs and reserved
// numbers, and enums.
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using sensorcore_testing::ExpectFileTable;

// A macro rather than a constant, because the compiler joins only adjacent literals. Each table
// closes its raw string, places this ordinary literal and opens a new raw string, so the option
// row comes out as one line of text. The quotes are escaped here because this literal is not raw.
#define JAVA_PACKAGE "java_package: \"com.vellor.android.systemui.orvenna.proto\""

// A field row reads number, name, label, type and, for a one-of member, the one-of's name. The
// numbers are what goes on the wire, so renumbering a field breaks readers of data already
// written, while a rename changes only the generated accessors and the text forms. The label
// optional is what descriptors report for a plain singular proto3 field; it does not mean the
// schema uses that keyword.
TEST(OrvennaProtosDescriptorTest, Filter) {
  ExpectFileTable("vendor/vellor_orvenna/proto/filter.proto", R"(
      package orvenna.pb
      option )" JAVA_PACKAGE R"( java_outer_classname: "OrvennaFilters"
      message FIRFilter
        1 coefficients repeated float
      message HighpassFilter
        1 cutoff optional float
        2 rate optional float
      message LowpassFilter
        1 cutoff optional float
        2 rate optional float
      message MedianFilter
        1 window_size optional uint32
      message Filter
        1 fir optional orvenna.pb.FIRFilter oneof=parameters
        2 highpass optional orvenna.pb.HighpassFilter oneof=parameters
        3 lowpass optional orvenna.pb.LowpassFilter oneof=parameters
        4 median optional orvenna.pb.MedianFilter oneof=parameters
  )");
}

// Filter rows carry the same package prefix as the local types, since both files share one
// package; only the import row shows that Filter comes from another file.
TEST(OrvennaProtosDescriptorTest, Chassis) {
  ExpectFileTable("vendor/vellor_orvenna/proto/chassis.proto", R"(
      package orvenna.pb
      import vendor/vellor_orvenna/proto/filter.proto
      option )" JAVA_PACKAGE R"( java_outer_classname: "ChassisProtos"
      message Sensor
        1 source optional uint32
        2 gain optional int32
        3 sensitivity optional float
        4 filters repeated orvenna.pb.Filter
      message Chassis
        1 sensors repeated orvenna.pb.Sensor
        2 default_filters repeated orvenna.pb.Filter
      message SensorEvent
        1 timestamp optional uint64
        2 values repeated float
  )");
}

// The slope detector keeps only its five retired numbers, each a range of its
// own; the single-channel detector leaves number 1 unused.
TEST(OrvennaProtosDescriptorTest, GestureDetector) {
  // The option row ends after the Java package, as this file sets no outer class name, unlike the
  // other four. DetectorSetup may name MultiChannelDetector before its declaration because order
  // within a schema file does not matter. Aggregates refer to their parts by DetectorId instead of
  // nesting detectors, which keeps the message types free of cycles. A reserved row such as 1 to 1
  // covers a single number, and protoc rejects a new field that takes it.
  ExpectFileTable("vendor/vellor_orvenna/proto/gesture_detector.proto", R"(
      package orvenna.pb
      option )" JAVA_PACKAGE R"(
      message DetectorId
        1 value optional uint32
      message DetectorSetup
        1 root optional orvenna.pb.DetectorId
        2 detectors repeated orvenna.pb.MultiChannelDetector
        3 min_sensitivity optional float
        4 max_sensitivity optional float
        5 min_upper_threshold optional float
        6 max_upper_threshold optional float
        7 min_lower_threshold optional float
        8 max_lower_threshold optional float
        9 min_time_threshold optional float
        10 max_time_threshold optional float
        11 global_sensitivity optional float
      message SlopeDetector
        reserved 1 to 1
        reserved 2 to 2
        reserved 3 to 3
        reserved 4 to 4
        reserved 5 to 5
      message AggregateDetector
        1 detectors repeated orvenna.pb.DetectorId
      message AggregateDetectorBuilder
        1 count optional uint32
        2 single optional orvenna.pb.SingleChannelDetector oneof=detector
        3 multi optional orvenna.pb.DetectorId oneof=detector
      message SingleChannelDetector
        2 slope optional orvenna.pb.SlopeDetector oneof=detector
      message SingleChannelAdapter
        1 source optional uint32
        2 detector optional orvenna.pb.SingleChannelDetector
      message ModelBasedDetector
        1 decision_threshold_min optional float
        2 decision_threshold_max optional float
        3 weights repeated float
        4 normalizing_means repeated float
        5 normalizing_stds repeated float
        6 intercept optional float
        7 window_length optional uint32
        8 window_step optional uint32
        9 num_features optional uint32
        10 sample_latency optional uint32
        11 model_based_peak_threshold_min optional float
        12 model_based_peak_threshold_max optional float
      message MultiChannelDetector
        1 id optional orvenna.pb.DetectorId
        2 aggregate optional orvenna.pb.AggregateDetector oneof=detector
        3 aggregate_builder optional orvenna.pb.AggregateDetectorBuilder oneof=detector
        4 adapter optional orvenna.pb.SingleChannelAdapter oneof=detector
        5 model_based_detector optional orvenna.pb.ModelBasedDetector oneof=detector
  )");
}

// Import rows follow the order of the schema, gesture_detector before chassis, so swapping the
// imports changes the table. MessageType starts with 0, as proto3 demands of an enum's first
// value, and then jumps to 100, 200 and 300, leaving gaps that are not declared values. A new
// value needs a row here and an entry in the IsValid test of message_test.cc.
TEST(OrvennaProtosDescriptorTest, ChreMessages) {
  ExpectFileTable("vendor/vellor_orvenna/proto/chre_messages.proto", R"(
      package orvenna.pb
      import vendor/vellor_orvenna/proto/gesture_detector.proto
      import vendor/vellor_orvenna/proto/chassis.proto
      option )" JAVA_PACKAGE R"( java_outer_classname: "ContextHubMessages"
      message NanoappConfig
        1 chassis optional orvenna.pb.Chassis
        2 sampling_interval optional uint32
        3 detector_setup optional orvenna.pb.DetectorSetup
      message RecognizerStart
        1 progress_report_threshold optional float
        2 sensitivity optional float
      message SensitivityUpdate
        1 sensitivity optional float
      message GestureProgress
        1 progress optional float
      message GestureDetected
        1 host_suspended optional bool
        2 haptic_consumed optional bool
      enum MessageType
        UNDEFINED = 0
        NANOAPP_LOADED = 1
        NANOAPP_CONFIG = 100
        RECOGNIZER_START = 200
        RECOGNIZER_STOP = 201
        SENSITIVITY_UPDATE = 202
        SNAPSHOT_REQUEST = 203
        CHASSIS_REQUEST = 204
        GRAB_RECOGNIZER_START = 205
        GRAB_RECOGNIZER_STOP = 206
        GESTURE_PROGRESS = 300
        GESTURE_DETECTED = 301
        SNAPSHOT_RESPONSE = 302
        CHASSIS_RESPONSE = 303
        GRAB_DETECTED = 304
        GRAB_RELEASED = 305
  )");
}

// The deeper indentation marks enums nested in a message. Enum values are scoped beside their
// enum, not inside it, so two enums of SnapshotHeader could not both declare UNKNOWN; the ZUR_
// prefix keeps them apart. Event is a different scope and can use UNKNOWN again. In GestureStage
// the zero value is UNKNOWN, and NONE is a separate value, 1.
TEST(OrvennaProtosDescriptorTest, Snapshot) {
  ExpectFileTable("vendor/vellor_orvenna/proto/snapshot.proto", R"(
      package orvenna.pb
      import vendor/vellor_orvenna/proto/chassis.proto
      option )" JAVA_PACKAGE R"( java_outer_classname: "SnapshotProtos"
      message SnapshotHeader
        1 identifier optional int64
        2 gesture_type optional orvenna.pb.SnapshotHeader.GestureType
        3 feedback optional orvenna.pb.SnapshotHeader.ZURFeedback
        enum GestureType
          UNKNOWN = 0
          GESTURE_DETECTED = 1
          PRIMED_NO_GESTURE = 2
          PROGRESS_NO_PRIME = 3
          SUNDRIFT_REQUEST = 4
        enum ZURFeedback
          ZUR_UNKNOWN = 0
          ZUR_ORVENNA_QUERY_SUBMITTED = 1
          ZUR_ORVENNA_NO_QUERY_SUBMITTED = 2
      message Snapshot
        1 header optional orvenna.pb.SnapshotHeader
        2 events repeated orvenna.pb.Event
        3 sensitivity_setting optional float
      message Snapshots
        1 snapshots repeated orvenna.pb.Snapshot
      message Event
        1 sensor_event optional orvenna.pb.SensorEvent oneof=types
        2 gesture_stage optional orvenna.pb.Event.GestureStage oneof=types
        enum GestureStage
          UNKNOWN = 0
          NONE = 1
          PROGRESS = 2
          PRIMED = 3
          DETECTED = 4
  )");
}

// Every file is proto3 and each import is the very descriptor registered under
// the imported path.
TEST(OrvennaProtosDescriptorTest, FilesAreProto3AndResolveTheirImports) {
  // The generated pool knows the files whose generated code is linked into this binary, so a
  // lookup gives null when that library is absent.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name : {"filter", "chassis", "gesture_detector", "chre_messages", "snapshot"}) {
    const std::string path = std::string("vendor/vellor_orvenna/proto/") + name + ".proto";
    const FileDescriptor* file = pool->FindFileByName(path);
    // Must be an ASSERT: the next lines dereference the file, and a null has to end the test
    // first.
    ASSERT_NE(file, nullptr) << path;
    // Proto3 matters beyond the syntax mark: a plain scalar equal to zero is left out of the
    // output, which the presence tests in message_test.cc rely on.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << path;
    for (int i = 0; i < file->dependency_count(); ++i) {
      // Compares descriptor addresses, not names, so a second copy of an imported file would fail.
      // For chassis the one import must be the object found under the path of filter.proto; filter
      // and gesture_detector have no imports and skip the loop.
      EXPECT_EQ(file->dependency(i), pool->FindFileByName(file->dependency(i)->name())) << path;
    }
  }
  // A type reached through an import is the import's own.
  EXPECT_EQ(pool->FindMessageTypeByName("orvenna.pb.Event")
                ->FindFieldByName("sensor_event")
                ->message_type()
                ->file()
                ->name(),
            "vendor/vellor_orvenna/proto/chassis.proto");
  // The same check for a repeated field: its element type must be the pool's one Filter
  // descriptor, not merely a type of equal name.
  EXPECT_EQ(pool->FindMessageTypeByName("orvenna.pb.Sensor")
                ->FindFieldByName("filters")
                ->message_type(),
            pool->FindMessageTypeByName("orvenna.pb.Filter"));
}

}  // namespace
