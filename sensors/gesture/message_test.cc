// Behaviour of the chassis-gesture classes: proto3 presence, one-of case
// queries and clears, nested enums under their prefixed names and aliases,
// the message-kind check, every message round-tripping with all its fields set,
// random and cut-short input, and the names the library exports.
#include <dlfcn.h>

#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/random_input.h"
#include "sensors/proto/testing/wire_case.h"
#include "vendor/vellor_orvenna/proto/chassis.pb.h"
#include "vendor/vellor_orvenna/proto/chre_messages.pb.h"
#include "vendor/vellor_orvenna/proto/filter.pb.h"
#include "vendor/vellor_orvenna/proto/gesture_detector.pb.h"
#include "vendor/vellor_orvenna/proto/snapshot.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using sensorcore_testing::ToHex;

// The round-trip, random-input and export tests take their message types from this list. A schema
// file missing here would drop out of all three, so a new file belongs in the list, together with
// a new count in the round-trip test.
const std::vector<std::string> kFiles = {
    "vendor/vellor_orvenna/proto/filter.proto",
    "vendor/vellor_orvenna/proto/chassis.proto",
    "vendor/vellor_orvenna/proto/gesture_detector.proto",
    "vendor/vellor_orvenna/proto/chre_messages.proto",
    "vendor/vellor_orvenna/proto/snapshot.proto",
};

TEST(OrvennaProtosMessageTest, SubMessagesArePresentOnlyWhenSet) {
  orvenna::pb::DetectorSetup setup;
  EXPECT_FALSE(setup.has_root());
  // The address is compared because the getter of an absent sub-message returns the shared default
  // instance, not an object owned by setup.
  EXPECT_EQ(&setup.root(), &orvenna::pb::DetectorId::default_instance());
  EXPECT_FALSE(setup.has_root()) << "reading an absent sub-message creates nothing";
  // A plain proto3 scalar has no presence: setting it to zero leaves it equal to its default, so
  // nothing is written.
  setup.set_global_sensitivity(0);
  EXPECT_EQ(setup.ByteSizeLong(), 0u);
  setup.mutable_root();
  EXPECT_TRUE(setup.has_root());
  // 0A is field 1 with wire type 2 (1 << 3 | 2), and 00 is the length. A sub-message that is
  // present but empty therefore still takes two bytes, which is how it differs from an absent one.
  EXPECT_EQ(ToHex(setup.SerializeAsString()), "0A 00");
  setup.clear_root();
  EXPECT_FALSE(setup.has_root());

  orvenna::pb::NanoappConfig config;
  // The expected bytes read 1A for field 3, a sub-message, 05 for its length, 1D for field 3
  // inside it as a 32-bit value (3 << 3 | 5), then the float 0x80000000 with its low byte first.
  config.mutable_detector_setup()->set_min_sensitivity(-0.0f);
  // Negative zero differs from zero in its bits and is written.
  EXPECT_EQ(ToHex(config.SerializeAsString()), "1A 05 1D 00 00 00 80");
  config.Clear();
  EXPECT_FALSE(config.has_detector_setup());
  EXPECT_EQ(config.ByteSizeLong(), 0u);
}

TEST(OrvennaProtosMessageTest, OneOfsReportTheirCaseAndClear) {
  orvenna::pb::Filter filter;
  EXPECT_EQ(filter.parameters_case(), orvenna::pb::Filter::PARAMETERS_NOT_SET);
  filter.mutable_fir()->add_coefficients(0.5f);
  EXPECT_EQ(filter.parameters_case(), orvenna::pb::Filter::kFir);
  // Asking for the mutable median switches the one-of and destroys the fir member with its
  // coefficient; a pointer to the old member would dangle from here on.
  filter.mutable_median()->set_window_size(5);
  EXPECT_EQ(filter.parameters_case(), orvenna::pb::Filter::kMedian);
  EXPECT_FALSE(filter.has_fir());
  // Reading a member that is not selected gives its default instance, so the list is empty and the
  // case stays on median.
  EXPECT_EQ(filter.fir().coefficients_size(), 0);
  // 22 is field 4 with wire type 2, 02 the length, and 08 05 is window_size, field 1, with the
  // value 5.
  EXPECT_EQ(ToHex(filter.SerializeAsString()), "22 02 08 05");
  filter.clear_parameters();
  EXPECT_EQ(filter.parameters_case(), orvenna::pb::Filter::PARAMETERS_NOT_SET);
  EXPECT_EQ(filter.ByteSizeLong(), 0u);

  orvenna::pb::AggregateDetectorBuilder builder;
  builder.set_count(3);
  builder.mutable_multi()->set_value(7);
  // One chained call selects single, dropping multi, and then selects slope inside it.
  // SlopeDetector has no fields, so its being chosen is the only information it carries, and the
  // case must record that.
  builder.mutable_single()->mutable_slope();
  EXPECT_EQ(builder.detector_case(), orvenna::pb::AggregateDetectorBuilder::kSingle);
  EXPECT_TRUE(builder.single().has_slope());
  EXPECT_EQ(builder.single().detector_case(), orvenna::pb::SingleChannelDetector::kSlope);
  builder.clear_detector();
  EXPECT_EQ(builder.detector_case(), orvenna::pb::AggregateDetectorBuilder::DETECTOR_NOT_SET);
  EXPECT_EQ(builder.count(), 3u) << "clearing the one-of keeps the other fields";

  orvenna::pb::SingleChannelDetector single;
  single.mutable_slope();
  single.clear_detector();
  EXPECT_EQ(single.detector_case(), orvenna::pb::SingleChannelDetector::DETECTOR_NOT_SET);

  orvenna::pb::MultiChannelDetector multi;
  multi.mutable_id()->set_value(1);
  multi.mutable_aggregate()->add_detectors()->set_value(2);
  multi.mutable_model_based_detector()->add_weights(1);
  EXPECT_EQ(multi.detector_case(), orvenna::pb::MultiChannelDetector::kModelBasedDetector);
  EXPECT_FALSE(multi.has_aggregate());
  multi.mutable_adapter()->set_source(4);
  EXPECT_EQ(multi.detector_case(), orvenna::pb::MultiChannelDetector::kAdapter);
  multi.clear_detector();
  EXPECT_TRUE(multi.has_id());
  // Only id is left, since it lies outside the one-of: field 1, two bytes long, holding value 1.
  EXPECT_EQ(ToHex(multi.SerializeAsString()), "0A 02 08 01");

  orvenna::pb::Event event;
  event.set_gesture_stage(orvenna::pb::Event::PRIMED);
  event.mutable_sensor_event()->set_timestamp(9);
  EXPECT_EQ(event.types_case(), orvenna::pb::Event::kSensorEvent);
  // With sensor_event selected, the enum getter falls back to the zero value, so UNKNOWN alone
  // does not tell whether a stage was set; types_case does.
  EXPECT_EQ(event.gesture_stage(), orvenna::pb::Event::UNKNOWN);
  EXPECT_EQ(ToHex(event.SerializeAsString()), "0A 02 08 09");
  // Unlike a plain scalar, a one-of member set to zero counts as set: it switches the case and
  // drops sensor_event.
  event.set_gesture_stage(orvenna::pb::Event::UNKNOWN);
  EXPECT_EQ(event.types_case(), orvenna::pb::Event::kGestureStage);
  EXPECT_FALSE(event.has_sensor_event());
  event.clear_types();
  EXPECT_EQ(event.types_case(), orvenna::pb::Event::TYPES_NOT_SET);

  // Merging takes the source's member, dropping the target's other member.
  orvenna::pb::Filter target;
  target.mutable_median()->set_window_size(3);
  orvenna::pb::Filter source;
  source.mutable_highpass()->set_cutoff(2);
  target.MergeFrom(source);
  EXPECT_EQ(target.parameters_case(), orvenna::pb::Filter::kHighpass);
  EXPECT_EQ(target.highpass().cutoff(), 2.0f);
}

TEST(OrvennaProtosMessageTest, NestedEnumsHaveTheirPrefixedNamesAndAliases) {
  using orvenna::pb::Event;
  using orvenna::pb::SnapshotHeader;
  // These aliases are compile-time constants, so a broken one stops the build rather than failing
  // at run time.
  static_assert(SnapshotHeader::SUNDRIFT_REQUEST == orvenna::pb::SnapshotHeader_GestureType_SUNDRIFT_REQUEST);
  static_assert(SnapshotHeader::ZUR_ORVENNA_NO_QUERY_SUBMITTED ==
                orvenna::pb::SnapshotHeader_ZURFeedback_ZUR_ORVENNA_NO_QUERY_SUBMITTED);
  static_assert(Event::DETECTED == orvenna::pb::Event_GestureStage_DETECTED);
  // The _MAX constants equal the highest declared number, so adding a value above it breaks this
  // line and asks for an update.
  static_assert(SnapshotHeader::GestureType_MAX == 4 && SnapshotHeader::ZURFeedback_MAX == 2 &&
                Event::GestureStage_MAX == 4);
  // UNKNOWN of the two enums of different messages stay apart.
  static_assert(SnapshotHeader::UNKNOWN == 0 && Event::UNKNOWN == 0);
  EXPECT_EQ(SnapshotHeader::GestureType_descriptor(),
            orvenna::pb::SnapshotHeader_GestureType_descriptor());
  EXPECT_EQ(SnapshotHeader::GestureType_descriptor()->full_name(),
            "orvenna.pb.SnapshotHeader.GestureType");
  EXPECT_EQ(SnapshotHeader::GestureType_Name(SnapshotHeader::PRIMED_NO_GESTURE),
            "PRIMED_NO_GESTURE");
  EXPECT_EQ(Event::GestureStage_Name(Event::NONE), "NONE");
  SnapshotHeader::ZURFeedback feedback = SnapshotHeader::ZUR_UNKNOWN;
  EXPECT_TRUE(SnapshotHeader::ZURFeedback_Parse("ZUR_ORVENNA_QUERY_SUBMITTED", &feedback));
  EXPECT_EQ(feedback, SnapshotHeader::ZUR_ORVENNA_QUERY_SUBMITTED);
  EXPECT_FALSE(SnapshotHeader::ZURFeedback_Parse("ZUR_SOMETHING", &feedback));
  EXPECT_EQ(orvenna::pb::MessageType_Name(orvenna::pb::GRAB_RELEASED), "GRAB_RELEASED");
}

// IsValid of each enum, probed from -2 to 400 and at the ends of the int range,
// is true exactly for the declared numbers.
TEST(OrvennaProtosMessageTest, IsValidAcceptsExactlyTheDeclaredNumbers) {
  // std::function lets a row hold either the namespace-level function or the static member of the
  // message class; the rows use both forms.
  struct Row {
    std::function<bool(int)> is_valid;
    const EnumDescriptor* descriptor;
    std::set<int> valid;
  };
  const std::vector<Row> rows = {
      {orvenna::pb::MessageType_IsValid, orvenna::pb::MessageType_descriptor(),
       {0, 1, 100, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304, 305}},
      {orvenna::pb::SnapshotHeader_GestureType_IsValid,
       orvenna::pb::SnapshotHeader_GestureType_descriptor(), {0, 1, 2, 3, 4}},
      {orvenna::pb::SnapshotHeader::ZURFeedback_IsValid,
       orvenna::pb::SnapshotHeader_ZURFeedback_descriptor(), {0, 1, 2}},
      {orvenna::pb::Event_GestureStage_IsValid, orvenna::pb::Event_GestureStage_descriptor(),
       {0, 1, 2, 3, 4}},
  };
  // 1 << 16 has its low 16 bits clear, so a check that narrowed its argument to 16 bits would
  // mistake it for the declared 0. The run up to 400 covers the gaps of MessageType and goes past
  // its last number, 305.
  std::vector<int> probes = {INT_MIN, INT_MAX, 1 << 16};
  for (int n = -2; n <= 400; ++n) probes.push_back(n);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.descriptor->full_name());
    std::set<int> declared;
    for (int i = 0; i < row.descriptor->value_count(); ++i) {
      declared.insert(row.descriptor->value(i)->number());
    }
    // Ties the hand-written set to the schema first, so that the probes below measure IsValid
    // against the declared numbers and not against a stale list.
    EXPECT_EQ(declared, row.valid);
    for (int n : probes) EXPECT_EQ(row.is_valid(n), row.valid.count(n) == 1) << n;
  }
  // These sit right beside declared numbers: 2 follows 1, 99 precedes 100, 207 follows 206 and 306
  // follows 305.
  for (int n : {2, 99, 207, 306}) EXPECT_FALSE(orvenna::pb::MessageType_IsValid(n)) << n;
}

// Fills every field of `message` with a value that is written; in each one-of
// the member at `variant` (modulo the one-of's size) is the one set.
void FillAll(Message* message, int variant, int depth) {
  // Stops runaway recursion if a message type ever comes to contain itself. The deepest chain now
  // runs from NanoappConfig through DetectorSetup, MultiChannelDetector, AggregateDetectorBuilder
  // and SingleChannelDetector to SlopeDetector, at depth 5. A failed ASSERT returns from this call
  // only, which is also why the function returns void.
  ASSERT_LT(depth, 8) << "the schemas nest no deeper";
  const Descriptor* type = message->GetDescriptor();
  const Reflection* reflection = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (const auto* oneof = field->containing_oneof()) {
      // The choice goes by position in the one-of, not by field number. For the four members of
      // Filter, variant 5 gives position 1, highpass; the other three are skipped.
      if (oneof->field(variant % oneof->field_count()) != field) continue;
    }
    const bool list = field->is_repeated();
    // Two elements per list, with different values, let the round trip notice a lost or reordered
    // element.
    for (int k = 0; k < (list ? 2 : 1); ++k) {
      // Values start at 1.5 and 3 and so are never zero, which proto3 would leave out. The first
      // field, if a float list, gets 1.5 and 2.5; both are exact in binary, so they compare equal
      // after parsing.
      const float f = 1.5f + static_cast<float>(i + k);
      const int n = 3 + i + k;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Adding k makes neighbouring list elements pick different members: at variant 0 the two
          // filters of a Sensor become fir and highpass.
          FillAll(list ? reflection->AddMessage(message, field)
                       : reflection->MutableMessage(message, field),
                  variant + k, depth + 1);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          list ? reflection->AddFloat(message, field, f) : reflection->SetFloat(message, field, f);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          list ? reflection->AddUInt32(message, field, n) : reflection->SetUInt32(message, field, n);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          // From here on the cases have no list form, because no field of these types is repeated
          // in the five schemas. Reflection aborts on a Set call for a repeated field, so adding
          // such a field means adding the Add call too. A negative int32 is sign-extended to a
          // ten-byte varint.
          reflection->SetInt32(message, field, -n);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          // Needs more than 32 bits, so a value cut to 32 bits would come back as zero.
          reflection->SetUInt64(message, field, uint64_t{1} << 40);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          reflection->SetInt64(message, field, -(int64_t{1} << 40));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          reflection->SetBool(message, field, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          // Uses the value count as a number, which holds only for enums numbered from 0 without
          // gaps: GestureType has five values and gets 4. MessageType has gaps, but no field has
          // that type.
          reflection->SetEnumValue(message, field, field->enum_type()->value_count() - 1);
          break;
        default:
          ADD_FAILURE() << "no value for " << field->full_name();
      }
    }
  }
}

// Each present field of `message` and its sub-messages, as "Type.field".
void CollectPresent(const Message& message, std::set<std::string>* present) {
  std::vector<const FieldDescriptor*> fields;
  // ListFields leaves out scalars equal to zero, empty lists and unselected one-of members, so
  // what it returns is what would be written.
  message.GetReflection()->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    present->insert(field->full_name());
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < message.GetReflection()->FieldSize(message, field); ++i) {
        CollectPresent(message.GetReflection()->GetRepeatedMessage(message, field, i), present);
      }
    } else {
      CollectPresent(message.GetReflection()->GetMessage(message, field), present);
    }
  }
}

TEST(OrvennaProtosMessageTest, EveryMessageRoundTripsWithAllFieldsSet) {
  const std::vector<const Descriptor*> types = sensorcore_testing::MessageTypesOf(kFiles);
  EXPECT_EQ(types.size(), 26u);
  std::set<std::string> seen;
  for (const Descriptor* type : types) {
    SCOPED_TRACE(type->full_name());
    // A type needs as many runs as its largest one-of has members: MultiChannelDetector takes
    // four, a type without a one-of takes one. One-ofs of nested messages are not counted, since
    // those types get their own turn in the outer loop.
    int variants = 1;
    for (int i = 0; i < type->oneof_decl_count(); ++i) {
      variants = std::max(variants, type->oneof_decl(i)->field_count());
    }
    for (int variant = 0; variant < variants; ++variant) {
      std::unique_ptr<Message> message = sensorcore_testing::NewGenerated(type->full_name());
      ASSERT_NE(message, nullptr);
      FillAll(message.get(), variant, 0);
      std::set<std::string> present;
      CollectPresent(*message, &present);
      for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        // One-of members are exempt here because one run sets a single member; the final loop
        // checks them over the runs together.
        if (field->containing_oneof() == nullptr) {
          EXPECT_EQ(present.count(field->full_name()), 1u) << field->name() << " is not set";
        }
      }
      seen.insert(present.begin(), present.end());
      const std::string bytes = message->SerializeAsString();
      // New makes an empty message of the same generated class and passes ownership to the caller.
      std::unique_ptr<Message> read(message->New());
      ASSERT_TRUE(read->ParseFromString(bytes));
      EXPECT_TRUE(MessageDifferencer::Equals(*read, *message))
          << read->ShortDebugString() << "\n" << message->ShortDebugString();
      EXPECT_EQ(read->SerializeAsString(), bytes);
      // A field the parser did not recognize would be kept as unknown and written back, so
      // matching bytes alone would not reveal it.
      EXPECT_EQ(read->GetReflection()->GetUnknownFields(*read).field_count(), 0);
    }
  }
  // Across the variants every field of every message was set and carried.
  for (const Descriptor* type : types) {
    for (int i = 0; i < type->field_count(); ++i) {
      EXPECT_EQ(seen.count(type->field(i)->full_name()), 1u) << type->field(i)->full_name();
    }
  }
}

TEST(OrvennaProtosMessageTest, RandomAndTruncatedInputIsReadSafely) {
  // The sample mixes several encodings for the cuts to fall in: three levels of nesting, a
  // negative int64 that takes ten bytes, a packed float list and both kinds of Event.
  orvenna::pb::Snapshots snapshots;
  orvenna::pb::Snapshot* snapshot = snapshots.add_snapshots();
  snapshot->mutable_header()->set_identifier(-5);
  snapshot->mutable_header()->set_gesture_type(orvenna::pb::SnapshotHeader::GESTURE_DETECTED);
  snapshot->add_events()->mutable_sensor_event()->add_values(1.25f);
  snapshot->add_events()->set_gesture_stage(orvenna::pb::Event::DETECTED);
  snapshot->set_sensitivity_setting(0.5f);
  sensorcore_testing::ExpectRandomAndTruncatedInputReadSafely(
      sensorcore_testing::MessageTypesOf(kFiles), snapshots.SerializeAsString(), 54);
}

// A C++ name in namespace orvenna::pb, as the linker writes it.
std::string Mangled(const std::string& name, const char* parameters) {
  // Follows the Itanium C++ ABI: _ZN opens a nested name, every part is preceded by its length,
  // and E closes it. MessageType_IsValid has 19 characters, so with parameter code i the result is
  // _ZN7orvenna2pb19MessageType_IsValidEi. The code v stands for an empty parameter list, and a
  // variable takes no code.
  return "_ZN7orvenna2pb" + std::to_string(name.size()) + name + "E" + parameters;
}

TEST(OrvennaProtosMessageTest, ExportsTheGeneratedNames) {
  std::vector<std::string> names;
  for (const Descriptor* type : sensorcore_testing::MessageTypesOf(kFiles)) {
    std::string class_name = type->full_name().substr(std::string("orvenna.pb.").size());
    // protoc flattens a nested message into one class name joined by underscores, so a dot left
    // after the package is stripped has to become one.
    for (char& c : class_name) c = c == '.' ? '_' : c;
    names.push_back(Mangled("_" + class_name + "_default_instance_", ""));
    // A vtable symbol puts _ZTV straight before the nested name, so Mangled, which begins with
    // _ZN, cannot build it. Filter gives _ZTVN7orvenna2pb6FilterE.
    names.push_back("_ZTVN7orvenna2pb" + std::to_string(class_name.size()) + class_name + "E");
  }
  for (const char* e : {"MessageType", "SnapshotHeader_GestureType", "SnapshotHeader_ZURFeedback",
                        "Event_GestureStage"}) {
    names.push_back(Mangled(std::string(e) + "_IsValid", "i"));
    names.push_back(Mangled(std::string(e) + "_descriptor", "v"));
  }
  for (const std::string& name : names) {
    // dlsym sees only dynamic symbols, so a name that is linked in but hidden comes back null,
    // just like one that is missing.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
  }
}

}  // namespace
