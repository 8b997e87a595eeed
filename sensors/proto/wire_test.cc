// Wire rows of the schema files: what each message writes, whether it is
// initialised and what it holds after reading, for the encoding rules that every
// generated class follows (presence, field order, unknown fields, closed enums,
// unpacked repeated scalars read in any form, defaults, required fields, one-ofs,
// strings without a UTF-8 check) and the particular cases of each file.
#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace {

using sensorcore_testing::Hex;
using sensorcore_testing::kParseFails;
using sensorcore_testing::RunWireCases;
using sensorcore_testing::Text;

// This is a macro rather than a constant so that the compiler can join it to neighbouring
// literals, as in "0A 12 " SUID_1_2. A key byte is the field number times 8 plus the wire type: 09
// is field 1 and 11 is field 2, both with wire type 1, eight little-endian bytes. Two records of 1
// + 8 bytes give 18, which is the length byte 12 (hex) in front of a nested suid. Changing a byte
// here changes the expectation of rows in several tests. Keep the separating space in the
// neighbouring literal, so the text stays in the form ToHex writes.
#define SUID_1_2 "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00"

// Lengths in the expected bytes count whole nested records. For attr_id 0, the string record 12 03
// 61 62 63 has 5 bytes, its wrapper 0A 05 makes 7, and hence 12 07. In the merge row the payloads
// of 5 and 7 bytes become one record of 12, written 0A 0C. An undeclared enum number goes to the
// unknown fields and leaves the required field unset, so 08 08 comes back byte for byte yet counts
// as uninitialised. The bool input 80 01 is the varint 128, which is written back as plain 01, so
// input and output may differ in length.
TEST(SensorcoreWireTest, StandardTypesAndRequests) {
  RunWireCases({
      {"suid is always 18 bytes", "sns_std_suid", Text("suid_low: 1 suid_high: 2"), SUID_1_2,
       true, "suid_low: 1 suid_high: 2"},
      {"the last record of a scalar wins", "sns_std_suid",
       Hex("09 05 00 00 00 00 00 00 00 " SUID_1_2), SUID_1_2, true, "suid_low: 1 suid_high: 2"},
      {"fields are written in ascending number", "sns_std_suid",
       Hex("11 02 00 00 00 00 00 00 00 09 01 00 00 00 00 00 00 00"), SUID_1_2, true, nullptr},
      {"unknown fields are kept and written after the known ones", "sns_std_suid",
       Hex("19 05 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00 09 01 00 00 00 00 00 00 00"),
       SUID_1_2 " 19 05 00 00 00 00 00 00 00", true,
       "suid_low: 1 suid_high: 2 3: 0x0000000000000005"},
      {"a missing required half", "sns_std_suid", Hex("09 01 00 00 00 00 00 00 00"),
       "09 01 00 00 00 00 00 00 00", false, "suid_low: 1"},
      {"attr_id 0 is written", "sns_std_attr", Text("attr_id: 0 value { values { str: \"abc\" } }"),
       "08 00 12 07 0A 05 12 03 61 62 63", true, "attr_id: 0 value { values { str: \"abc\" } }"},
      {"negative int32 takes ten bytes", "sns_std_attr", Text("attr_id: -1 value { }"),
       "08 FF FF FF FF FF FF FF FF FF 01 12 00", true, "attr_id: -1 value { }"},
      {"an attribute without value", "sns_std_attr", Text("attr_id: 1"), "08 01", false,
       "attr_id: 1"},
      {"one-of: the last member read wins", "sns_std_attr_value.data",
       Hex("12 03 61 62 63 1D 00 00 80 3F"), "1D 00 00 80 3F", true, "flt: 1"},
      {"one-of: a second subtype record merges", "sns_std_attr_value.data",
       Hex("0A 05 0A 03 12 01 61 0A 07 0A 05 1D 00 00 80 3F"),
       "0A 0C 0A 03 12 01 61 0A 05 1D 00 00 80 3F", true,
       "subtype { values { str: \"a\" } values { flt: 1 } }"},
      {"sfixed64 in two's complement", "sns_std_attr_value.data", Text("sint: -2"),
       "21 FE FF FF FF FF FF FF FF", true, "sint: -2"},
      {"a string is not checked for UTF-8", "sns_std_attr_value.data", Hex("12 02 FF FE"),
       "12 02 FF FE", true, "str: \"\\377\\376\""},
      {"a bool reads true for any non-zero varint", "sns_std_attr_value.data",
       Hex("28 80 01"), "28 01", true, "boolean: true"},
      {"an undeclared error number stays unknown", "sns_std_error_event", Hex("08 08"), "08 08",
       false, "1: 8"},
      {"a declared error number", "sns_std_error_event", Hex("08 07"), "08 07", true,
       "error: SNS_STD_ERROR_POLICY"},
      {"a negative error number, sign-extended", "sns_std_error_event",
       Hex("08 FF FF FF FF FF FF FF FF FF 01"), "08 FF FF FF FF FF FF FF FF FF 01", false,
       "1: 18446744073709551615"},
      {"a known number with another wire type", "sns_std_error_event", Hex("0D 01 00 00 00"),
       "0D 01 00 00 00", false, "1: 0x00000001"},
      {"a default request writes nothing", "sns_std_request", Text(""), "", true, ""},
      {"a field set to its default is written", "sns_std_request", Text("is_passive: false"),
       "18 00", true, "is_passive: false"},
      {"batching without batch_period", "sns_std_request", Text("batching { }"), "0A 00", false,
       "batching { }"},
      {"batch_period 0", "sns_std_request", Text("batching { batch_period: 0 }"), "0A 02 08 00",
       true, "batching { batch_period: 0 }"},
      {"field 1 of attr_req is unknown", "sns_std_attr_req", Hex("08 01"), "08 01", true, "1: 1"},
      {"an attribute event element lacking value", "sns_std_attr_event",
       Text("attributes { attr_id: 1 }"), "0A 02 08 01", false, nullptr},
      // This runtime may already have stored a fixed-width value cut short by the end
      // of the input (read from its zero-padded buffer); the read fails either way.
      {"a truncated fixed64", "sns_std_suid", Hex("09 01 00"), kParseFails, false, nullptr},
      {"a length past the end keeps what came before", "sns_std_attr", Hex("08 05 12 10 0A"),
       kParseFails, false, "attr_id: 5 value { values { } }"},
      {"an invalid wire type", "sns_std_suid", Hex("0F 01"), kParseFails, false, nullptr},
      {"a key of 0 inside an embedded message", "sns_std_attr", Hex("12 02 00 00"), kParseFails,
       false, nullptr},
      {"a varint that does not end", "sns_std_attr", Hex("08 FF FF"), kParseFails, false, nullptr},
  });
}

// Repeated floats arrive in two forms: key 0D holds one value, key 0A a packed run with a byte
// length. A length of 0C is 12 bytes, three floats; a length of 3 is no multiple of 4 and fails
// the parse. Mixed forms append in order of arrival, and writing uses 0D for each value. A
// required status is satisfied by being set, not by its value, so the explicit default 10 00
// passes while data alone does not. In the anchor row the largest 32-bit varint takes five bytes
// and the largest 64-bit one ten, and field 9 precedes field 10 although the text gives them the
// other way round.
TEST(SensorcoreWireTest, StandardSensorMessages) {
  const char* event = "0D 00 00 00 3F 0D 00 00 80 BF 0D 00 00 1C 41 10 03";
  const char* event_debug = "data: 0.5 data: -1 data: 9.75 status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH";
  RunWireCases({
      {"config", "sns_std_sensor_config", Text("sample_rate: 100"), "0D 00 00 C8 42", true,
       "sample_rate: 100"},
      {"config without rate", "sns_std_sensor_config", Hex(""), "", false, ""},
      {"event written unpacked", "sns_std_sensor_event",
       Text("data: 0.5 data: -1 data: 9.75 status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH"),
       event, true, event_debug},
      {"event read packed", "sns_std_sensor_event",
       Hex("0A 0C 00 00 00 3F 00 00 80 BF 00 00 1C 41 10 03"), event, true, event_debug},
      {"event read unpacked, packed and unpacked", "sns_std_sensor_event",
       Hex("0D 00 00 00 3F 0A 04 00 00 80 BF 0D 00 00 1C 41 10 00"),
       "0D 00 00 00 3F 0D 00 00 80 BF 0D 00 00 1C 41 10 00", true,
       "data: 0.5 data: -1 data: 9.75 status: SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE"},
      {"status set to its default", "sns_std_sensor_event",
       Text("status: SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE"), "10 00", true, nullptr},
      {"event with data only", "sns_std_sensor_event", Text("data: 1"), "0D 00 00 80 3F", false,
       "data: 1"},
      {"an undeclared status stays unknown", "sns_std_sensor_event", Hex("10 04"), "10 04", false,
       "2: 4"},
      // This runtime may keep a different part of a packed run of a bad length
      // than older releases did; the read fails either way.
      {"a packed run of length 3", "sns_std_sensor_event", Hex("0A 03 00 00 80"), kParseFails,
       false, nullptr},
      {"range is not bound by its max_count of 2", "sns_std_sensor_physical_config_event",
       Text("range: 1 range: 2 range: 3 range: 4 range: 5"),
       "1D 00 00 80 3F 1D 00 00 00 40 1D 00 00 40 40 1D 00 00 80 40 1D 00 00 A0 40", true,
       "range: 1 range: 2 range: 3 range: 4 range: 5"},
      {"range read packed", "sns_std_sensor_physical_config_event",
       Hex("1A 08 00 00 80 3F 00 00 00 40"), "1D 00 00 80 3F 1D 00 00 00 40", true,
       "range: 1 range: 2"},
      {"an empty physical config", "sns_std_sensor_physical_config_event", Hex(""), "", true, ""},
      {"uint64 anchor takes the full 64 bits", "sns_std_sensor_physical_config_event",
       Text("sync_ts_anchor: 18446744073709551615 DAE_watermark: 4294967295"),
       "48 FF FF FF FF 0F 50 FF FF FF FF FF FF FF FF FF 01", true,
       "DAE_watermark: 4294967295 sync_ts_anchor: 18446744073709551615"},
      {"operation_mode is not checked for UTF-8", "sns_std_sensor_physical_config_event",
       Hex("2A 01 C3 38 00 40 01"), "2A 01 C3 38 00 40 01", true,
       "operation_mode: \"\\303\" stream_is_synchronous: false dri_enabled: true"},
  });
}

// Required message and bytes fields are judged by presence, not content: 22 00 is an empty request
// that is set, and dropping those two bytes alone makes the row uninitialised. The same holds for
// an empty payload, 1A 00. The ids in nowakeup_msg_ids are four little-endian bytes, so 1025
// (0x401) reads 01 04 00 00 and 768 (0x300) reads 00 03 00 00; a packed run of 5 bytes cannot be
// split into such values and fails. In the last row two suid records of 9 bytes fill different
// halves of one message, which is then written as a single record of 18 bytes.
TEST(SensorcoreWireTest, ClientEnvelopes) {
  RunWireCases({
      {"disable request", "sns_client_request_msg",
       Text("suid { suid_low: 1 suid_high: 2 } msg_id: 10 susp_config { client_proc_type: "
            "SNS_STD_CLIENT_PROCESSOR_APSS delivery_type: SNS_CLIENT_DELIVERY_WAKEUP } request { }"),
       "0A 12 " SUID_1_2 " 15 0A 00 00 00 1A 04 08 01 10 00 22 00", true, nullptr},
      {"disable request without request", "sns_client_request_msg",
       Text("suid { suid_low: 1 suid_high: 2 } msg_id: 10 susp_config { client_proc_type: "
            "SNS_STD_CLIENT_PROCESSOR_APSS delivery_type: SNS_CLIENT_DELIVERY_WAKEUP }"),
       "0A 12 " SUID_1_2 " 15 0A 00 00 00 1A 04 08 01 10 00", false, nullptr},
      {"suspend config with no-wakeup ids", "sns_client_request_msg.suspend_config",
       Text("client_proc_type: SNS_STD_CLIENT_PROCESSOR_APSS delivery_type: "
            "SNS_CLIENT_DELIVERY_NO_WAKEUP nowakeup_msg_ids: 1025 nowakeup_msg_ids: 768"),
       "08 01 10 01 1D 01 04 00 00 1D 00 03 00 00", true, nullptr},
      {"no-wakeup ids read packed", "sns_client_request_msg.suspend_config",
       Hex("08 01 10 01 1A 08 01 04 00 00 00 03 00 00"),
       "08 01 10 01 1D 01 04 00 00 1D 00 03 00 00", true,
       "client_proc_type: SNS_STD_CLIENT_PROCESSOR_APSS delivery_type: "
       "SNS_CLIENT_DELIVERY_NO_WAKEUP nowakeup_msg_ids: 1025 nowakeup_msg_ids: 768"},
      {"no-wakeup ids in a packed run of bad length", "sns_client_request_msg.suspend_config",
       Hex("1A 05 01 04 00 00 00"), kParseFails, false, nullptr},
      {"declared defaults do not satisfy required fields", "sns_client_request_msg.suspend_config",
       Hex(""), "", false, ""},
      {"an undeclared processor stays unknown", "sns_client_request_msg.suspend_config",
       Hex("08 05"), "08 05", false, "1: 5"},
      {"an undeclared delivery stays unknown", "sns_client_request_msg.suspend_config",
       Hex("08 01 10 02"), "08 01 10 02", false,
       "client_proc_type: SNS_STD_CLIENT_PROCESSOR_APSS 2: 2"},
      {"any msg_id is carried", "sns_client_event_msg.sns_client_event",
       Text("msg_id: 4294967295"), "0D FF FF FF FF", false, "msg_id: 4294967295"},
      {"event envelope without events", "sns_client_event_msg",
       Text("suid { suid_low: 1 suid_high: 2 }"), "0A 12 " SUID_1_2, true, nullptr},
      {"flush event with an empty payload", "sns_client_event_msg.sns_client_event",
       Text("msg_id: 129 timestamp: 5 payload: \"\""),
       "0D 81 00 00 00 11 05 00 00 00 00 00 00 00 1A 00", true, nullptr},
      {"flush event without payload", "sns_client_event_msg.sns_client_event",
       Text("msg_id: 129 timestamp: 5"), "0D 81 00 00 00 11 05 00 00 00 00 00 00 00", false,
       nullptr},
      {"a second suid record merges", "sns_client_event_msg",
       Hex("0A 09 09 01 00 00 00 00 00 00 00 0A 09 11 02 00 00 00 00 00 00 00"),
       "0A 12 " SUID_1_2, true, "suid { suid_low: 1 suid_high: 2 }"},
  });
}

// The envelope's members share a one-of, told apart by their keys: 0A request, 12 response, 1A
// indication. A different member discards the one read before, so the request bytes vanish from
// the output; the same member again merges field by field. In the merge row the second response
// overrides request_id 1 with 3 and adds client_id 2, while the error of the first survives: 9 + 5
// + 2 bytes give the length 10 (hex). The required check follows the member that is set, so the
// undeclared error 8 inside the response makes the whole envelope uninitialised although its bytes
// return unchanged.
TEST(SensorcoreWireTest, SocketTransport) {
  RunWireCases({
      {"a unit without member", "sns_client_qsocket_msg", Hex(""), "", true, ""},
      {"request_id as four bytes", "sns_client_qsocket_req", Text("request_id: 1"),
       "15 01 00 00 00", false, "request_id: 1"},
      {"a request then an indication", "sns_client_qsocket_msg",
       Hex("0A 05 15 01 00 00 00 1A 09 09 07 00 00 00 00 00 00 00"),
       "1A 09 09 07 00 00 00 00 00 00 00", false, "ind { client_id: 7 }"},
      {"two responses merge", "sns_client_qsocket_msg",
       Hex("12 07 15 01 00 00 00 18 01 12 0E 09 02 00 00 00 00 00 00 00 15 03 00 00 00"),
       "12 10 09 02 00 00 00 00 00 00 00 15 03 00 00 00 18 01", true,
       "resp { client_id: 2 request_id: 3 error: SNS_STD_ERROR_FAILED }"},
      {"a response with error 8", "sns_client_qsocket_msg",
       Hex("12 10 09 02 00 00 00 00 00 00 00 15 03 00 00 00 18 08"),
       "12 10 09 02 00 00 00 00 00 00 00 15 03 00 00 00 18 08", false,
       "resp { client_id: 2 request_id: 3 3: 8 }"},
      {"a request whose envelope lacks fields", "sns_client_qsocket_msg",
       Text("req { request { msg_id: 1 } request_id: 4 }"),
       "0A 0C 0A 05 15 01 00 00 00 15 04 00 00 00", false, nullptr},
  });
}

// ab8 is a variable, so it cannot be joined like the literals around it; the std::string starts
// the chain of + that builds the expected text. The decimal id in that row is 0xABABABABABABABAB,
// whose eight equal bytes look alike in either byte order, so the row proves the value but not the
// order; the rows with SUID_1_2 do that. A declared default does not count as a set value and
// therefore does not fill a required field. For repeated suids the required check visits the
// elements: the first is complete, but the second, 12 09 with one half only, makes the event
// uninitialised.
TEST(SensorcoreWireTest, SensorDiscovery) {
  const char* ab8 = "AB AB AB AB AB AB AB AB";
  RunWireCases({
      {"the lookup sensor's defaults are not written", "sns_suid_sensor", Hex(""), "", false, ""},
      {"the lookup sensor's id set", "sns_suid_sensor",
       Text("suid_low: 12370169555311111083 suid_high: 12370169555311111083"),
       std::string("09 ") + ab8 + " 11 " + ab8, true, nullptr},
      {"a request with its data type only", "sns_suid_req", Text("data_type: \"accel\""),
       "0A 05 61 63 63 65 6C", true, "data_type: \"accel\""},
      {"default_only set true", "sns_suid_req", Text("data_type: \"a\" default_only: true"),
       "0A 01 61 18 01", true, nullptr},
      {"default_only set false", "sns_suid_req", Text("data_type: \"a\" default_only: false"),
       "0A 01 61 18 00", true, "data_type: \"a\" default_only: false"},
      {"an event without suids", "sns_suid_event", Text("data_type: \"a\""), "0A 01 61", true,
       nullptr},
      {"an event whose second suid lacks a half", "sns_suid_event",
       Text("data_type: \"a\" suid { suid_low: 1 suid_high: 2 } suid { suid_low: 3 }"),
       "0A 01 61 12 12 " SUID_1_2 " 12 09 09 03 00 00 00 00 00 00 00", false, nullptr},
      {"a data type that is not UTF-8", "sns_suid_event", Hex("0A 02 80 FF"), "0A 02 80 FF",
       true, "data_type: \"\\200\\377\""},
  });
}

// The value members of an item form a one-of with keys 52 (field 10, subgroup), 5A (11, str), 65
// (12, flt) and 69 (13, sint). Reading 65 after 5A therefore drops the string. Two subgroup
// records merge into one, but the repeated items inside are appended, not merged with each other:
// two payloads of 5 bytes become one of 10, 52 0A, holding items b and c. The required name is
// checked through the nesting as well, so an inner item with only a string makes the outer group
// uninitialised, even though the outer item has its name.
TEST(SensorcoreWireTest, Registry) {
  RunWireCases({
      {"an item with its name only", "sns_registry_data.item", Text("name: \"a\""), "0A 01 61",
       true, "name: \"a\""},
      {"str then flt keeps the float", "sns_registry_data.item",
       Hex("0A 01 61 5A 01 62 65 00 00 80 3F"), "0A 01 61 65 00 00 80 3F", true,
       "name: \"a\" flt: 1"},
      {"sint -1 and version 2", "sns_registry_data.item",
       Text("name: \"a\" version: 2 sint: -1"),
       "0A 01 61 15 02 00 00 00 69 FF FF FF FF FF FF FF FF", true, nullptr},
      {"two subgroup records merge", "sns_registry_data.item",
       Hex("0A 01 61 52 05 1A 03 0A 01 62 52 05 1A 03 0A 01 63"),
       "0A 01 61 52 0A 1A 03 0A 01 62 1A 03 0A 01 63", true,
       "name: \"a\" subgroup { items { name: \"b\" } items { name: \"c\" } }"},
      {"an item without name inside a group", "sns_registry_data",
       Text("items { name: \"a\" subgroup { items { str: \"x\" } } }"),
       "1A 0A 0A 01 61 52 05 1A 03 5A 01 78", false, nullptr},
      {"an empty group", "sns_registry_data", Hex(""), "", true, ""},
      {"a read event with an empty group", "sns_registry_read_event",
       Text("name: \"g\" data { }"), "0A 01 67 12 00", true, nullptr},
      {"an undeclared write status", "sns_registry_write_event", Hex("08 02"), "08 02", false,
       "1: 2"},
      {"a name that is not UTF-8", "sns_registry_read_req", Hex("0A 01 FF"), "0A 01 FF", true,
       "name: \"\\377\""},
  });
}

// The run of length 10 holds two whole floats and two bytes left over, so the parse fails although
// a well-formed status record, 20 03, follows it. In the test log the wire type decides the size
// of a negative number: time_to_last_event -1 has key 15 and takes four bytes, FF FF FF FF, where
// a varint int32 would take ten. The varint 300 is 2 x 128 + 44, written low part first as AC 02,
// with the top bit of AC saying that another byte follows. Removing the last record, 35 and its
// four bytes, is enough to make the log uninitialised.
TEST(SensorcoreWireTest, CalibrationAndSelfTests) {
  const char* three_bias = "0D 00 00 80 3F 0D 00 00 00 40 0D 00 00 40 40 20 03";
  RunWireCases({
      {"three bias values unpacked", "sns_cal_event",
       Text("bias: 1 bias: 2 bias: 3 status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH"),
       three_bias, true, nullptr},
      {"three bias values read packed", "sns_cal_event",
       Hex("0A 0C 00 00 80 3F 00 00 00 40 00 00 40 40 20 03"), three_bias, true, nullptr},
      {"a packed run of length 10", "sns_cal_event",
       Hex("0A 0A 00 00 80 3F 00 00 00 40 00 00 20 03"), kParseFails, false, nullptr},
      {"status alone", "sns_cal_event", Text("status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH"),
       "20 03", true, nullptr},
      {"an undeclared status", "sns_cal_event", Hex("20 04"), "20 04", false, "4: 4"},
      {"a new test event", "sns_physical_sensor_test_event", Hex(""), "", false, ""},
      {"a failed hardware test", "sns_physical_sensor_test_event",
       Text("test_passed: false test_type: SNS_PHYSICAL_SENSOR_TEST_TYPE_HW"), "08 00 10 01",
       true, nullptr},
      {"an undeclared test type", "sns_physical_sensor_test_config", Hex("08 04"), "08 04", false,
       "1: 4"},
      {"an undeclared test type in the event", "sns_physical_sensor_test_event",
       Hex("08 01 10 04"), "08 01 10 04", false, "test_passed: true 2: 4"},
      {"a test log", "sns_da_test_log",
       Text("time_to_first_event: 1 time_to_last_event: -1 sample_ts: 300 total_samples: 2 "
            "avg_delta: 3 recvd_phy_config_sample_rate: -2"),
       "08 01 15 FF FF FF FF 18 AC 02 20 02 28 03 35 FE FF FF FF", true, nullptr},
      {"a test log without its sample rate", "sns_da_test_log",
       Text("time_to_first_event: 1 time_to_last_event: -1 sample_ts: 300 total_samples: 2 "
            "avg_delta: 3"),
       "08 01 15 FF FF FF FF 18 AC 02 20 02 28 03", false, nullptr},
      {"an empty test request", "sns_da_test_req", Hex(""), "", true, ""},
      {"an empty test event", "sns_da_test_event", Hex(""), "", true, ""},
  });
}

// Payload fields with numbers from 100 on need two key bytes: AA 06 is 42 + 6 x 128 = 810, which
// is field 101 with wire type 2. A2 06 and B2 06 are fields 100 and 102 in the same way. Enums are
// checked by membership, not by range: heap 100 is declared while heap 5 is not. That undeclared 5
// is read in the middle but written last, as unknown fields follow the known ones. With 08 01 08
// 09 the undeclared 9 does not overwrite the earlier 1; both records are kept. Merged client
// payloads of 9 and 3 bytes give the length 0C.
TEST(SensorcoreWireTest, DiagnosticLogs) {
  RunWireCases({
      {"framework record with an island transition", "sns_diag_fw_log",
       Text("log_id: 1 timestamp: 2 island_mode_payload { timestamp: 3 island_state: "
            "SNS_DIAG_ISLAND_STATE_NOT_IN_ISLAND_MODE }"),
       "0D 01 00 00 00 11 02 00 00 00 00 00 00 00 AA 06 0B 09 03 00 00 00 00 00 00 00 10 01",
       true, nullptr},
      {"batch sample", "sns_diag_batch_sample",
       Text("sample_type: SNS_DIAG_BATCH_SAMPLE_TYPE_FIRST timestamp: 5 sample: 1 sample: 2 "
            "status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH"),
       "08 01 11 05 00 00 00 00 00 00 00 1D 00 00 80 3F 1D 00 00 00 40 20 03", true, nullptr},
      {"batch sample read packed", "sns_diag_batch_sample",
       Hex("08 01 11 05 00 00 00 00 00 00 00 1A 08 00 00 80 3F 00 00 00 40 20 03"),
       "08 01 11 05 00 00 00 00 00 00 00 1D 00 00 80 3F 1D 00 00 00 40 20 03", true, nullptr},
      {"a batch sample with no values", "sns_diag_batch_sample",
       Text("sample_type: SNS_DIAG_BATCH_SAMPLE_TYPE_ONLY timestamp: 0 status: "
            "SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE"),
       "08 00 11 00 00 00 00 00 00 00 00 20 00", true, nullptr},
      {"heap 100", "sns_diag_mem_utilization_log", Hex("10 64"), "10 64", false,
       "heap_id: SNS_DIAG_HEAP_ID_EVENT_BUFFER"},
      {"heap 5 is written back after the known fields", "sns_diag_mem_utilization_log",
       Hex("09 01 00 00 00 00 00 00 00 10 05 1D 10 00 00 00 25 08 00 00 00"),
       "09 01 00 00 00 00 00 00 00 1D 10 00 00 00 25 08 00 00 00 10 05", false,
       "timestamp: 1 total_memory: 16 used_memory: 8 2: 5"},
      {"an undeclared number keeps the earlier value", "sns_diag_sensor_state_interrupt",
       Hex("08 01 08 09"), "08 01 08 09", false, "interrupt: SNS_DIAG_INTERRUPT_MOTION 1: 9"},
      {"opaque then sensor API payload", "sns_diag_sensor_log",
       Hex("A2 06 02 0A 00 AA 06 05 0D 07 00 00 00"), "AA 06 05 0D 07 00 00 00", false,
       "sensor_api_payload { message_id: 7 }"},
      {"two client API payloads merge", "sns_diag_sensor_log",
       Hex("B2 06 09 09 05 00 00 00 00 00 00 00 B2 06 03 12 01 61"),
       "B2 06 0C 09 05 00 00 00 00 00 00 00 12 01 61", false,
       "client_api_payload { client_id: 5 src_sensor_type: \"a\" }"},
      {"a sensor record whose suid lacks a half", "sns_diag_sensor_log",
       Text("log_id: 1 timestamp: 2 suid { suid_low: 1 } sensor_type: \"s\" instance_id: 3"),
       "0D 01 00 00 00 11 02 00 00 00 00 00 00 00 1A 09 09 01 00 00 00 00 00 00 00 22 01 73 29 "
       "03 00 00 00 00 00 00 00",
       false, nullptr},
      {"a client API record with an error reply", "sns_diag_client_api_log",
       Text("client_id: 1 src_sensor_type: \"x\" resp_payload { error: SNS_STD_ERROR_FAILED }"),
       "09 01 00 00 00 00 00 00 00 12 01 78 B2 06 02 08 01", true, nullptr},
      {"an instance map with its source only", "sns_diag_instance_map_log",
       Text("src_instance_id: 1"), "09 01 00 00 00 00 00 00 00", true, nullptr},
      {"instance ids read packed", "sns_diag_instance_map_log",
       Hex("09 01 00 00 00 00 00 00 00 12 08 02 00 00 00 00 00 00 00"),
       "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00", true,
       "src_instance_id: 1 dest_instance_id: 2"},
      {"an exit vote alone", "sns_diag_island_exit_vote_log", Text("timestamp: 1"),
       "09 01 00 00 00 00 00 00 00", true, nullptr},
      {"an exit vote naming half a sensor", "sns_diag_island_exit_vote_log",
       Text("timestamp: 1 sensor { suid_low: 1 }"),
       "09 01 00 00 00 00 00 00 00 12 09 09 01 00 00 00 00 00 00 00", false, nullptr},
      {"error set to its default", "sns_diag_client_resp_msg",
       Text("error: SNS_STD_ERROR_NO_ERROR"), "08 00", true, nullptr},
      {"error absent", "sns_diag_client_resp_msg", Hex(""), "", false, ""},
  });
}

// Only numbers the enum declares count as a log type, and 0 gets no special treatment: 10 00 is
// stored as unknown field 2, the required log_type stays unset, and the row is uninitialised just
// as with 3. Because unknown fields are written after the known ones, the input that starts with
// 10 00 comes back with the cookie first. The response error differs in that 0 is declared, so 08
// 00 satisfies it. An empty command written as 0A 00 is present; that row is uninitialised because
// it has no parameter, which the row before it supplies as 300, AC 02.
TEST(SensorcoreWireTest, TriggeredLogsAndIslandDebug) {
  RunWireCases({
      {"trigger with a cookie", "sns_diag_log_trigger_req",
       Text("cookie: 7 log_type: SNS_DIAG_TRIGGERED_LOG_TYPE_MEMORY_USAGE_LOG"),
       "09 07 00 00 00 00 00 00 00 10 02", true, nullptr},
      {"a trigger with a cookie only", "sns_diag_log_trigger_req", Text("cookie: 7"),
       "09 07 00 00 00 00 00 00 00", false, "cookie: 7"},
      {"log type 0 is undeclared", "sns_diag_log_trigger_req",
       Hex("10 00 09 07 00 00 00 00 00 00 00"), "09 07 00 00 00 00 00 00 00 10 00", false,
       "cookie: 7 2: 0"},
      {"log type 3 is undeclared", "sns_diag_log_trigger_req",
       Hex("09 07 00 00 00 00 00 00 00 10 03"), "09 07 00 00 00 00 00 00 00 10 03", false,
       "cookie: 7 2: 3"},
      {"island debug request", "sns_island_debug_util_request",
       Text("command: \"abc\" parameter: 300"), "0A 03 61 62 63 10 AC 02", true, nullptr},
      {"an empty command that is set", "sns_island_debug_util_request", Text("command: \"\""),
       "0A 00", false, nullptr},
      {"response without error", "sns_island_debug_util_response",
       Text("error: SNS_ISLAND_DEBUG_UTIL_RESPONSE_ERROR_NONE"), "08 00", true, nullptr},
      {"response with a decode failure", "sns_island_debug_util_response",
       Text("error: SNS_ISLAND_DEBUG_UTIL_RESPONSE_ERROR_REQUEST_DECODE_FAILURE"), "08 01", true,
       nullptr},
      {"an undeclared response error", "sns_island_debug_util_response", Hex("08 02"), "08 02",
       false, "1: 2"},
  });
}

// The expected bytes follow the field numbers 1, 2, 4 and 8: keys 08, 10, 20 and 40, all varints.
// long_names is written as 20 00 because it was set, even though its value is false. The
// undeclared 3 under key 38 (field 7) lands in the unknown fields as elsewhere, but here the
// message still counts as initialised: it holds no known field at all, so nothing in it can be
// required. That is the difference from the undeclared numbers in the tables above, where the enum
// field itself, or another field left out, is required.
TEST(SensorcoreWireTest, NanopbOptionsMessage) {
  RunWireCases({
      {"options as the schemas set them", "NanoPBOptions",
       Text("max_size: 8 max_count: 4 long_names: false no_unions: true"),
       "08 08 10 04 20 00 40 01", true, nullptr},
      {"an undeclared int size", "NanoPBOptions", Hex("38 03"), "38 03", true, "7: 3"},
  });
}

}  // namespace
