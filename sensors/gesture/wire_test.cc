// Wire form of the chassis-gesture messages: the field keys of every message,
// proto3 presence (zeros not written, sub-messages and one-of members written
// whenever set), packed lists read in either form, open enums, retired and
// unknown numbers kept, and fields written in number order.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using sensorcore_testing::Hex;
using sensorcore_testing::kParseFails;
using sensorcore_testing::NewGenerated;
using sensorcore_testing::RunWireCases;
using sensorcore_testing::Text;

// Sets `field` of `message` to a value that is written: 1 (or true, or the
// enum's value 1) for a scalar, an empty message, one element for a list.
void SetWrittenValue(Message* message, const FieldDescriptor* field) {
  // The list flag picks between the Add and Set calls below: reflection treats a Set call on a
  // repeated field, or an Add call on a singular one, as a fatal usage error.
  const Reflection* reflection = message->GetReflection();
  const bool list = field->is_repeated();
  switch (field->cpp_type()) {
    // An empty sub-message is enough here, because its presence alone puts a key and a zero length
    // on the wire, such as 0A 00 for field 1.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (list) {
        reflection->AddMessage(message, field);
      } else {
        // Asking for the mutable sub-message creates it and marks it present; the returned pointer
        // is not needed.
        reflection->MutableMessage(message, field);
      }
      break;
    // Scalars get 1, not 0: a singular proto3 scalar without presence that holds zero leaves no
    // bytes, so there would be no key to read back.
    case FieldDescriptor::CPPTYPE_FLOAT:
      list ? reflection->AddFloat(message, field, 1) : reflection->SetFloat(message, field, 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      list ? reflection->AddUInt32(message, field, 1) : reflection->SetUInt32(message, field, 1);
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      list ? reflection->AddInt32(message, field, 1) : reflection->SetInt32(message, field, 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      list ? reflection->AddUInt64(message, field, 1) : reflection->SetUInt64(message, field, 1);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      list ? reflection->AddInt64(message, field, 1) : reflection->SetInt64(message, field, 1);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      list ? reflection->AddBool(message, field, true) : reflection->SetBool(message, field, true);
      break;
    // The integer forms of the enum calls are used, so no enum value descriptor has to be looked
    // up for 1.
    case FieldDescriptor::CPPTYPE_ENUM:
      list ? reflection->AddEnumValue(message, field, 1)
           : reflection->SetEnumValue(message, field, 1);
      break;
    // String, bytes and double fields end here. The failure is not fatal, so the caller goes on
    // with an empty message and its key comparison fails as well.
    default:
      ADD_FAILURE() << "no value for " << field->full_name();
  }
}

// The key each field is written with, in declaration order of the fields.
struct TagRow {
  // Name without the package; the test puts "orvenna.pb." in front of it.
  const char* type;
  // A key is the field number times 8 plus the wire type: 13 is field 1 as four fixed bytes (1 * 8
  // + 5), 16 is field 2 as a varint (2 * 8 + 0), and 26 is field 3 with a length in front (3 * 8 +
  // 2). Packed lists and sub-messages both use wire type 2.
  std::vector<uint32_t> tags;
};

// Pins field numbers and wire types together: renumbering a field, or changing its type to one
// with another wire type, alters its key and fails here. A change within one wire type, such as
// int32 to uint32, leaves the key as it is and goes unnoticed.
TEST(OrvennaProtosWireTest, EveryFieldIsWrittenWithItsKey) {
  // An empty list of keys, as for SlopeDetector, still checks something: the count comparison
  // below then demands that the type declares no fields.
  const std::vector<TagRow> rows = {
      {"FIRFilter", {10}},
      {"HighpassFilter", {13, 21}},
      {"LowpassFilter", {13, 21}},
      {"MedianFilter", {8}},
      {"Filter", {10, 18, 26, 34}},
      {"Sensor", {8, 16, 29, 34}},
      {"Chassis", {10, 18}},
      {"SensorEvent", {8, 18}},
      {"DetectorId", {8}},
      {"DetectorSetup", {10, 18, 29, 37, 45, 53, 61, 69, 77, 85, 93}},
      {"SlopeDetector", {}},
      {"AggregateDetector", {10}},
      {"AggregateDetectorBuilder", {8, 18, 26}},
      {"SingleChannelDetector", {18}},
      {"SingleChannelAdapter", {8, 18}},
      {"ModelBasedDetector", {13, 21, 26, 34, 42, 53, 56, 64, 72, 80, 93, 101}},
      {"MultiChannelDetector", {10, 18, 26, 34, 42}},
      {"NanoappConfig", {10, 16, 26}},
      {"RecognizerStart", {13, 21}},
      {"SensitivityUpdate", {13}},
      {"GestureProgress", {13}},
      {"GestureDetected", {8, 16}},
      {"SnapshotHeader", {8, 16, 24}},
      {"Snapshot", {10, 18, 29}},
      {"Snapshots", {10}},
      {"Event", {10, 16}},
  };
  for (const TagRow& row : rows) {
    SCOPED_TRACE(row.type);
    std::unique_ptr<Message> prototype = NewGenerated(std::string("orvenna.pb.") + row.type);
    ASSERT_NE(prototype, nullptr);
    const Descriptor* type = prototype->GetDescriptor();
    // Checked before the loop because row.tags is indexed by field position. A field added to a
    // message fails here until its key is added to the row; being an ASSERT, it also ends the test
    // before the later rows.
    ASSERT_EQ(static_cast<size_t>(type->field_count()), row.tags.size());
    for (int i = 0; i < type->field_count(); ++i) {
      // Each field gets a new message, so the first key in the bytes can only be its own, and
      // members of one one-of do not displace each other.
      std::unique_ptr<Message> message(prototype->New());
      SetWrittenValue(message.get(), type->field(i));
      const std::string bytes = message->SerializeAsString();
      // The stream reads straight from the string's buffer, so `bytes` has to outlive it.
      google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<int>(bytes.size()));
      // ReadTag returns 0 at the end of the input, so a field that was not written shows up as 0
      // against the expected key.
      EXPECT_EQ(in.ReadTag(), row.tags[i]) << type->field(i)->name();
    }
  }
}

// Floats are four little-endian bytes: 1 is 00 00 80 3F. A negative int32 is widened to 64 bits
// before it is written as a varint, so -1 needs nine bytes of seven bits and a tenth for the last
// bit, hence FF nine times and then 01.
TEST(OrvennaProtosWireTest, Configuration) {
  // In the filter chain, 22 07 opens a `filters` entry of seven bytes, and 1A 05 inside it the
  // low-pass member of five. The cut list announces 0C, twelve bytes, while four follow, so
  // parsing fails. In the one-of case, 0A 00 sets the FIR member and 22 02 then replaces it.
  RunWireCases({
      {"zero scalars are not written", "orvenna.pb.HighpassFilter", Text("cutoff: 0 rate: 0"),
       "", true, ""},
      {"a high-pass filter", "orvenna.pb.HighpassFilter", Text("cutoff: 1 rate: 2"),
       "0D 00 00 80 3F 15 00 00 00 40", true, "cutoff: 1 rate: 2"},
      {"a one-of member is written when empty", "orvenna.pb.Filter", Text("median { }"), "22 00",
       true, "median { }"},
      {"the last one-of member on the wire wins", "orvenna.pb.Filter", Hex("0A 00 22 02 08 03"),
       "22 02 08 03", true, "median { window_size: 3 }"},
      {"FIR coefficients packed", "orvenna.pb.FIRFilter", Text("coefficients: 1 coefficients: 2"),
       "0A 08 00 00 80 3F 00 00 00 40", true, nullptr},
      {"a negative gain takes ten bytes", "orvenna.pb.Sensor", Text("gain: -1"),
       "10 FF FF FF FF FF FF FF FF FF 01", true, "gain: -1"},
      {"a sensor with its filter chain", "orvenna.pb.Sensor",
       Text("source: 2 sensitivity: 0.5 filters { lowpass { cutoff: 1 } } "
            "filters { fir { } }"),
       "08 02 1D 00 00 00 3F 22 07 1A 05 0D 00 00 80 3F 22 02 0A 00", true, nullptr},
      {"three values packed", "orvenna.pb.SensorEvent", Text("values: 1 values: 2 values: 3"),
       "12 0C 00 00 80 3F 00 00 00 40 00 00 40 40", true, nullptr},
      {"three values read unpacked", "orvenna.pb.SensorEvent",
       Hex("15 00 00 80 3F 15 00 00 00 40 15 00 00 40 40"),
       "12 0C 00 00 80 3F 00 00 00 40 00 00 40 40", true, "values: 1 values: 2 values: 3"},
      {"packed values cut short", "orvenna.pb.SensorEvent", Hex("08 01 12 0C 00 00 80 3F"),
       kParseFails, false, nullptr},
      {"an unknown field is kept after the known ones", "orvenna.pb.MedianFilter",
       Hex("30 01 08 05"), "08 05 30 01", true, "window_size: 5 6: 1"},
  });
}

// SlopeDetector declares no fields, so its five numbered values travel entirely as unknown fields
// and have to come out byte for byte. The order case feeds field 11 (5D) before field 1 (0A) and
// expects them swapped on output.
TEST(OrvennaProtosWireTest, Detectors) {
  // Nested lengths count everything inside: the adapter's 22 06 covers 08 01 for the source and 12
  // 02 12 00 for a detector holding an empty slope. In the model, 1A 08 holds two packed floats,
  // 38 19 is field 7 with 25, and 65 starts field 12.
  RunWireCases({
      {"an empty slope detector is written", "orvenna.pb.SingleChannelDetector",
       Text("slope { }"), "12 00", true, "slope { }"},
      {"retired slope fields are kept", "orvenna.pb.SlopeDetector",
       Hex("08 01 10 02 1D 00 00 80 3F 20 04 28 05"), "08 01 10 02 1D 00 00 80 3F 20 04 28 05",
       true, "1: 1 2: 2 3: 0x3f800000 4: 4 5: 5"},
      {"a set sub-message is written when empty", "orvenna.pb.DetectorSetup", Text("root { }"),
       "0A 00", true, "root { }"},
      {"fields in number order", "orvenna.pb.DetectorSetup", Hex("5D 00 00 80 3F 0A 02 08 01"),
       "0A 02 08 01 5D 00 00 80 3F", true, "root { value: 1 } global_sensitivity: 1"},
      {"a builder of a zero count of one detector", "orvenna.pb.AggregateDetectorBuilder",
       Text("count: 0 multi { }"), "1A 00", true, "multi { }"},
      {"an adapter", "orvenna.pb.MultiChannelDetector",
       Text("id { value: 2 } adapter { source: 1 detector { slope { } } }"),
       "0A 02 08 02 22 06 08 01 12 02 12 00", true, nullptr},
      {"a model", "orvenna.pb.ModelBasedDetector",
       Text("weights: 1 weights: -1 window_length: 25 model_based_peak_threshold_max: 2"),
       "1A 08 00 00 80 3F 00 00 80 BF 38 19 65 00 00 00 40", true, nullptr},
  });
}

// The two UNKNOWN cases differ by presence: gesture_stage belongs to a one-of, so its zero is
// written as 10 00, while gesture_type is a plain field and its zero disappears.
TEST(OrvennaProtosWireTest, NanoappMessagesAndSnapshots) {
  // In the cut snapshot, 0A 06 promises six bytes but four remain, and the header inside promises
  // four with two left. In the full snapshot, the second `events` entry is 12 02 10 03, two bytes
  // that carry the stage PRIMED as 3.
  RunWireCases({
      {"both flags true", "orvenna.pb.GestureDetected",
       Text("host_suspended: true haptic_consumed: true"), "08 01 10 01", true, nullptr},
      {"both flags false", "orvenna.pb.GestureDetected",
       Text("host_suspended: false haptic_consumed: false"), "", true, ""},
      {"a gesture stage UNKNOWN is written", "orvenna.pb.Event", Text("gesture_stage: UNKNOWN"),
       "10 00", true, "gesture_stage: UNKNOWN"},
      {"a gesture type UNKNOWN is not", "orvenna.pb.SnapshotHeader",
       Text("identifier: 0 gesture_type: UNKNOWN"), "", true, ""},
      {"an undeclared feedback is kept", "orvenna.pb.SnapshotHeader", Hex("18 07"), "18 07", true,
       "feedback: 7"},
      {"an undeclared stage is kept in the one-of", "orvenna.pb.Event", Hex("10 09"), "10 09",
       true, "gesture_stage: 9"},
      {"a negative identifier", "orvenna.pb.SnapshotHeader",
       Text("identifier: -2 feedback: ZUR_ORVENNA_NO_QUERY_SUBMITTED"),
       "08 FE FF FF FF FF FF FF FF FF 01 18 02", true, nullptr},
      {"a snapshot", "orvenna.pb.Snapshot",
       Text("header { gesture_type: SUNDRIFT_REQUEST } events { sensor_event { timestamp: 3 } } "
            "events { gesture_stage: PRIMED } sensitivity_setting: 1"),
       "0A 02 10 04 12 04 0A 02 08 03 12 02 10 03 1D 00 00 80 3F", true, nullptr},
      {"a configuration", "orvenna.pb.NanoappConfig",
       Text("chassis { default_filters { median { } } } sampling_interval: 10 "
            "detector_setup { root { value: 1 } }"),
       "0A 04 12 02 22 00 10 0A 1A 04 0A 02 08 01", true, nullptr},
      {"a snapshot cut inside its header", "orvenna.pb.Snapshots", Hex("0A 06 0A 04 08 01"),
       kParseFails, false, nullptr},
  });
}

}  // namespace
