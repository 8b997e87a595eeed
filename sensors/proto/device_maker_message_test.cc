// Behaviour of the bus access, axis map and device maker's classes beyond wire
// rows: nested classes under their global names, the axis map's elements of
// the engine's own class, limits created on mutable access and merged field by
// field, the one non-zero default, and enums nested without options.
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "nanopb.pb.h"
#include "sensors/proto/testing/wire_case.h"
#include "sns_dae.pb.h"
#include "sns_dae_ccd.pb.h"
#include "sns_gba.pb.h"
#include "sns_kanalo.pb.h"
#include "sns_oem_als_cal.pb.h"
#include "sns_oem_register_rw.pb.h"
#include "sns_orvenna.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using sensorcore_testing::ToHex;

// These hold at compile time: the nested name must be the very same type as the global class, not
// a lookalike, or the test binary does not build.
static_assert(std::is_same_v<sns_gba_request::access, sns_gba_request_access>);
static_assert(std::is_same_v<sns_gba_response::result, sns_gba_response_result>);

TEST(SensorcoreDeviceMakerMessageTest, BusAccessListsDecideCompleteness) {
  // All four scalar fields are set, bus_speed to 0, because completeness looks at presence and not
  // at the value.
  sns_gba_request request;
  request.set_bus_instance(1);
  request.set_bus_type(SNS_GBA_BUS_TYPE_SPI);
  request.set_bus_speed(0);
  request.set_slave_address(0x68);
  EXPECT_TRUE(request.IsInitialized());
  // IsInitialized descends into repeated elements, so adding one access turns a complete request
  // incomplete until that access has both its read count and its write buffer.
  sns_gba_request_access* access = request.add_access_list();
  access->set_bytes_to_read(6);
  EXPECT_FALSE(request.IsInitialized());
  // The explicit length makes a one-byte buffer holding 3B.
  access->set_write_buffer(std::string("\x3B", 1));
  EXPECT_TRUE(request.IsInitialized());
  EXPECT_EQ(sns_gba_request_access::descriptor()->full_name(), "sns_gba_request.access");

  sns_gba_response response;
  response.set_error(SNS_GBA_RESPONSE_ERROR_NONE);
  // The first result has an error and no buffer, the second a buffer and no error. Only the second
  // is incomplete, and that alone makes the whole response incomplete.
  response.add_result_list()->set_error(SNS_GBA_RESPONSE_ERROR_NONE);
  response.add_result_list()->set_read_buffer("ab");
  EXPECT_FALSE(response.IsInitialized());
  response.mutable_result_list(1)->set_error(SNS_GBA_RESPONSE_ERROR_BUS_TRANSFER_FAILURE);
  EXPECT_TRUE(response.IsInitialized());
  sns_gba_response read;
  // ParseFromString also fails on a missing required field, so its success confirms completeness
  // on the reading side too.
  EXPECT_TRUE(read.ParseFromString(response.SerializeAsString()));
  EXPECT_EQ(read.result_list(1).read_buffer(), "ab");
  // The first result never had a buffer, and the round trip must not turn its absence into a
  // present empty one.
  EXPECT_FALSE(read.result_list(0).has_read_buffer());
}

// The axis map's entries are the engine schema's sensor_to_phone_conversion,
// reached through the import and deciding completeness by its required fields.
TEST(SensorcoreDeviceMakerMessageTest, AxisMapEntriesAreTheEnginesConversions) {
  // A pool holds one descriptor per type, so comparing the pointers below proves that the field
  // uses this exact message type.
  const auto* map = sns_dae_axis_map_event::descriptor()->FindFieldByName("map");
  EXPECT_EQ(map->message_type(), sensor_to_phone_conversion::descriptor());
  EXPECT_EQ(map->message_type()->file()->name(), "sns_dae.proto");
  // The count of 3 is only an option that C++ code can read. The loop below adds four entries and
  // the class keeps them all.
  EXPECT_EQ(map->options().GetExtension(nanopb).max_count(), 3);

  sns_dae_axis_map_event event;
  // With no entries there is nothing that could lack a required field, so an empty event is
  // complete.
  EXPECT_TRUE(event.IsInitialized());
  // For axes 0 to 3 this gives opaxis 2, 1, 0, 2 and invert false, true, false, true. The
  // remainder is at most 2, so the unsigned subtraction cannot wrap.
  for (uint32_t axis = 0; axis < 4; ++axis) {
    sensor_to_phone_conversion* entry = event.add_map();
    entry->set_ipaxis(axis);
    entry->set_opaxis(2 - axis % 3);
    entry->set_invert(axis % 2 == 1);
  }
  EXPECT_TRUE(event.IsInitialized());
  // Clearing drops the field's presence, which is different from setting it to false; the last
  // entry now lacks a required field.
  event.mutable_map(3)->clear_invert();
  EXPECT_FALSE(event.IsInitialized());
  sns_dae_axis_map_event read;
  // The partial variants are needed because the event is incomplete. The strict parse reports
  // failure, while the partial parse of the same bytes keeps all four entries and leaves the gap
  // visible.
  EXPECT_FALSE(read.ParseFromString(event.SerializePartialAsString()));
  EXPECT_TRUE(read.ParsePartialFromString(event.SerializePartialAsString()));
  EXPECT_EQ(read.map_size(), 4);
  EXPECT_FALSE(read.map(3).has_invert());

  // The long-named engine file is found by name with its two imports and no types.
  const auto* engine =
      DescriptorPool::generated_pool()->FindFileByName("sns_data_acquisition_engine.proto");
  // These two are ASSERTs because the lines after them dereference the file and index its second
  // import.
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->dependency_count(), 2);
  EXPECT_EQ(engine->dependency(1), sns_dae_set_static_config::descriptor()->file());
  // Neither count can be negative, so a sum of zero means that both are zero.
  EXPECT_EQ(engine->message_type_count() + engine->enum_type_count(), 0);
}

TEST(SensorcoreDeviceMakerMessageTest, FilterLimitsAreCreatedAndMergedFieldByField) {
  sns_orvenna_filter_cfg config;
  // An absent submessage reads through a shared default object, so the getter leaves neither
  // presence nor bytes behind.
  EXPECT_EQ(config.limit2().low(), 0.0f);
  EXPECT_FALSE(config.has_limit2()) << "reading an absent limit creates nothing";
  EXPECT_EQ(config.ByteSizeLong(), 0u);
  // Asking for the mutable pointer is enough to make limit2 present. It is then written as tag 22
  // (field 4, length-delimited) and length 00, even though nothing inside it was set.
  config.mutable_limit2();
  EXPECT_TRUE(config.has_limit2());
  EXPECT_EQ(ToHex(config.SerializePartialAsString()), "22 00");

  sns_orvenna_filter_cfg target;
  // Both messages hold limit0, but the source sets only its high end. Merging works inside the
  // submessage: low stays 1 and high goes from 2 to 5, where replacing the whole limit would have
  // lost low.
  target.mutable_limit0()->set_low(1);
  target.mutable_limit0()->set_high(2);
  target.set_hpf_freq(10);
  sns_orvenna_filter_cfg source;
  source.mutable_limit0()->set_high(5);
  source.mutable_limit4()->set_low(-1);
  target.MergeFrom(source);
  EXPECT_EQ(target.hpf_freq(), 10u);
  EXPECT_EQ(target.limit0().low(), 1.0f);
  EXPECT_EQ(target.limit0().high(), 5.0f);
  // The target had no limit4, so merging creates it with just the low end that the source carried;
  // limit5 is in neither message and stays absent.
  EXPECT_TRUE(target.has_limit4());
  EXPECT_FALSE(target.limit4().has_high());
  EXPECT_FALSE(target.has_limit5());
  EXPECT_EQ(SNS_ORVENNA_MSGID_FILTER_CFG, 0x6570E2A1);
}

TEST(SensorcoreDeviceMakerMessageTest, AbsentFieldsReadTheirDefaults) {
  sensor_runtime_error_detected error;
  EXPECT_FALSE(error.has_sensor_instance());
  EXPECT_EQ(error.sensor_instance(), 1);
  EXPECT_EQ(error.error_type(), sensor_runtime_error_detected::UNKNOWN);
  // Zero differs from the default of 1 but is an ordinary present value here, written as tag 18
  // (field 3, varint) and 00.
  error.set_sensor_instance(0);
  EXPECT_EQ(ToHex(error.SerializeAsString()), "18 00");
  // Clearing brings back the declared default of 1, not zero.
  error.clear_sensor_instance();
  EXPECT_EQ(error.sensor_instance(), 1);
  error.set_sensor_instance(4);
  error.set_error_code(-7);
  // Clear has to restore the non-zero default as well as drop presence; merely zeroing the fields
  // would make sensor_instance read 0.
  error.Clear();
  EXPECT_EQ(error.sensor_instance(), 1);
  EXPECT_EQ(error.ByteSizeLong(), 0u);
  EXPECT_EQ(sensor_runtime_error_detected::default_instance().sensor_instance(), 1);

  // Without declared defaults: zero, false, empty and the enum's first value.
  sns_oem_als_trigger_req trigger;
  EXPECT_EQ(trigger.command(), SNS_OEM_ALS_TRIGGER_CMD_STATUS);
  EXPECT_EQ(trigger.delay(), 0.0f);
  sns_oem_register_rw_event event;
  EXPECT_EQ(event.error(), SNS_OEM_REGISTER_RW_SUCCESS);
  EXPECT_TRUE(event.read_buffer().empty());
  // The getters above return usable values, yet the event is incomplete because its required
  // fields were never set.
  EXPECT_FALSE(event.IsInitialized());
}

TEST(SensorcoreDeviceMakerMessageTest, ReportEnumsAreNestedUnderTheirMessages) {
  // The short name inside the class and the long global enumerator must be the same number, so
  // callers may use either spelling.
  static_assert(sensor_runtime_error_detected::SENSOR_TIMESTAMP_CALCUALTION_ERROR ==
                sensor_runtime_error_detected_error_types_SENSOR_TIMESTAMP_CALCUALTION_ERROR);
  static_assert(sensor_system_queue_stress_reported::EVENT_QUEUE ==
                sensor_system_queue_stress_reported_queue_types_EVENT_QUEUE);
  static_assert(sensor_runtime_error_detected::UNKNOWN == 0 &&
                sensor_system_queue_stress_reported::UNKNOWN == 0);
  EXPECT_EQ(sensor_runtime_error_detected::error_types_descriptor(),
            sensor_runtime_error_detected_error_types_descriptor());
  // The misspelling is part of the declared name and so of the text form; respelling it in the
  // schema would break this check and any text that uses it.
  EXPECT_EQ(sensor_runtime_error_detected::error_types_Name(
                sensor_runtime_error_detected::SENSOR_TIMESTAMP_CALCUALTION_ERROR),
            "SENSOR_TIMESTAMP_CALCUALTION_ERROR");
  // The misspelt error type is number 10 on the wire, so 11 lies just above it, and -1 lies below
  // UNKNOWN, which is 0.
  EXPECT_FALSE(sensor_runtime_error_detected::error_types_IsValid(11));
  EXPECT_FALSE(sensor_runtime_error_detected::error_types_IsValid(-1));
  EXPECT_FALSE(sensor_system_queue_stress_reported::queue_types_IsValid(4));
  // Neither the enums nor anything else of the file carry options.
  for (const auto* type : {sensor_runtime_error_detected_error_types_descriptor(),
                           sensor_system_queue_stress_reported_queue_types_descriptor()}) {
    // A size of zero rules out options of every kind, including ones kept as unknown fields; the
    // next line then asks for the nanopb extension by its own identifier.
    EXPECT_EQ(type->options().ByteSizeLong(), 0u) << type->full_name();
    EXPECT_FALSE(type->options().HasExtension(nanopb_enumopt)) << type->full_name();
  }
}

}  // namespace
