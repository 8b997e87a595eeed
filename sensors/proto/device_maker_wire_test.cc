// Wire rows of the bus access, axis map and device maker's schema files:
// required fields deciding completeness, undeclared enum numbers kept as
// unknown varints and written after the known fields, fixed32 fields, bools
// read from any varint, present zeros and empty byte strings written, and the
// reports whose field numbers start at 2 and whose one default is not zero.
#include <string>

#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace {

using sensorcore_testing::Hex;
using sensorcore_testing::kParseFails;
using sensorcore_testing::RunWireCases;
using sensorcore_testing::Text;

// The four required fields of a request in text form. It is a macro, not a constant, so that a row
// can extend it by joining string literals.
#define GBA_TEXT \
  "bus_instance: 1 bus_type: SNS_GBA_BUS_TYPE_I3C bus_speed: 400 slave_address: 8"
// The same fields as bytes. The speed 400 needs two varint bytes: its low seven bits are 10 hex,
// sent as 90 with the continuation bit, and the remaining 3 follows as 03.
#define GBA_HEX "08 01 10 03 18 90 03 20 08"

// Each row gives a label, the message type, the input as text or hex, the bytes expected back,
// whether the message is complete, and the expected text, or nullptr where the row states none.
// Rows with kParseFails in place of the bytes hold input that cannot be parsed at all.
TEST(SensorcoreDeviceMakerWireTest, GenericBusAccess) {
  // Forty bytes give the length byte 28 hex in the row that uses them. Each byte's hex starts with
  // a space, so the string can follow that length directly.
  const std::string long_buffer(40, '\x5A');
  std::string long_hex;
  for (size_t i = 0; i < long_buffer.size(); ++i) long_hex += " 5A";
  // An access is field 5, so it opens with 2A and its length: 2A 02 08 02 holds the read count
  // alone and is incomplete, while 2A 04 08 00 12 00 adds a present empty buffer and is complete.
  // Bus type 5 arrives first but is written last as 10 05, and since the required bus_type then
  // counts as missing, the request is incomplete. In the last row the length 05 promises more than
  // the two bytes that follow, so parsing fails outright.
  RunWireCases({
      {"a request without accesses", "sns_gba_request", Text(GBA_TEXT), GBA_HEX, true, GBA_TEXT},
      {"an access without its write buffer", "sns_gba_request",
       Text(GBA_TEXT " access_list { bytes_to_read: 2 }"), GBA_HEX " 2A 02 08 02", false,
       nullptr},
      {"an access with an empty write buffer", "sns_gba_request",
       Text(GBA_TEXT " access_list { bytes_to_read: 0 write_buffer: \"\" }"),
       GBA_HEX " 2A 04 08 00 12 00", true, nullptr},
      {"a write buffer past any bound", "sns_gba_request.access",
       Hex("08 00 12 28" + long_hex), "08 00 12 28" + long_hex, true, nullptr},
      {"bus type INVALID is a declared value", "sns_gba_request", Hex("10 04"), "10 04", false,
       "bus_type: SNS_GBA_BUS_TYPE_INVALID"},
      {"bus type 5 stays unknown", "sns_gba_request", Hex("10 05 08 01 18 00 20 00"),
       "08 01 18 00 20 00 10 05", false, "bus_instance: 1 bus_speed: 0 slave_address: 0 2: 5"},
      {"results without read buffers", "sns_gba_response",
       Text("error: SNS_GBA_RESPONSE_ERROR_BUS_TRANSFER_FAILURE "
            "result_list { error: SNS_GBA_RESPONSE_ERROR_INVALID_PARAMETER }"),
       "08 03 12 02 08 02", true, nullptr},
      {"a second result without its error", "sns_gba_response",
       Text("error: SNS_GBA_RESPONSE_ERROR_NONE result_list { error: "
            "SNS_GBA_RESPONSE_ERROR_NONE read_buffer: \"\\001\" } result_list { read_buffer: \"\" }"),
       "08 00 12 05 08 00 12 01 01 12 02 12 00", false, nullptr},
      {"an undeclared error of a result stays unknown inside it", "sns_gba_response",
       Hex("08 00 12 02 08 07"), "08 00 12 02 08 07", false,
       "error: SNS_GBA_RESPONSE_ERROR_NONE result_list { 1: 7 }"},
      {"a result longer than the input", "sns_gba_response", Hex("08 00 12 05 08 00"),
       kParseFails, false, nullptr},
  });
}

// One entry: tag 0A, length 06, then ipaxis 0, opaxis 1 and invert true at two bytes each.
#define AXIS_ENTRY "0A 06 08 00 10 01 18 01"

// The axis map's entries are the engine's sensor_to_phone_conversion, whose
// three required fields decide whether the event is complete.
TEST(SensorcoreDeviceMakerWireTest, AxisMap) {
  // A missing field and a truncated one end differently. Length 04 with four bytes is well formed,
  // so the entry is read and merely incomplete; length 06 with the same four bytes cannot be
  // parsed. Fields that arrive as 3, 2, 1 are written back as 1, 2, 3, and the fourth entry
  // survives because the option's count is not applied here.
  RunWireCases({
      {"no entries", "sns_dae_axis_map_event", Text(""), "", true, ""},
      {"a present zero axis is written", "sns_dae_axis_map_event",
       Text("map { ipaxis: 0 opaxis: 1 invert: true }"), AXIS_ENTRY, true,
       "map { ipaxis: 0 opaxis: 1 invert: true }"},
      {"four entries past the count of three", "sns_dae_axis_map_event",
       Hex(AXIS_ENTRY " " AXIS_ENTRY " " AXIS_ENTRY " 0A 06 08 02 10 02 18 00"),
       AXIS_ENTRY " " AXIS_ENTRY " " AXIS_ENTRY " 0A 06 08 02 10 02 18 00", true, nullptr},
      {"an entry without invert", "sns_dae_axis_map_event", Hex("0A 04 08 00 10 01"),
       "0A 04 08 00 10 01", false, "map { ipaxis: 0 opaxis: 1 }"},
      {"an entry's fields out of order", "sns_dae_axis_map_event",
       Hex("0A 06 18 00 10 02 08 01"), "0A 06 08 01 10 02 18 00", true, nullptr},
      {"an entry cut short", "sns_dae_axis_map_event", Hex("0A 06 08 00 10 01"), kParseFails,
       false, nullptr},
  });
}

// Floats travel as four little-endian bytes after their tag: 1.0 is 3F800000 and appears as 00 00
// 80 3F, and -1 is BF800000. The gain of 300 is 2 times 128 plus 44, so it is written as AC 02.
TEST(SensorcoreDeviceMakerWireTest, AmbientLightCalibration) {
  // A command of -1 is sign-extended to 64 bits, which takes ten varint bytes and prints as
  // 18446744073709551615 once it is an unknown field. A delay under tag 10 has the right field
  // number but the varint wire type instead of the fixed32 of tag 15, so it is kept as unknown and
  // the required delay stays missing. A bool read from varint 2 becomes true and is written back
  // as 01, so those bytes do not survive unchanged.
  RunWireCases({
      {"auto gain enable", "sns_oem_auto_gain_req",
       Text("command: SNS_OEM_AUTO_GAIN_CMD_ENABLE"), "08 01", true, nullptr},
      {"auto gain status, a present default", "sns_oem_auto_gain_req",
       Text("command: SNS_OEM_AUTO_GAIN_CMD_STATUS"), "08 00", true, nullptr},
      {"a new request writes nothing", "sns_oem_auto_gain_req", Text(""), "", false, ""},
      {"a negative command stays unknown, sign-extended", "sns_oem_auto_gain_req",
       Hex("08 FF FF FF FF FF FF FF FF FF 01"), "08 FF FF FF FF FF FF FF FF FF 01", false,
       "1: 18446744073709551615"},
      {"integration time 1.0", "sns_oem_set_itime_req", Text("itime: 1"), "0D 00 00 80 3F", true,
       "itime: 1"},
      {"trigger command 3 stays unknown and goes last", "sns_oem_als_trigger_req",
       Hex("08 03 15 00 00 80 3F"), "15 00 00 80 3F 08 03", false, "delay: 1 1: 3"},
      {"a disabling trigger still needs its delay", "sns_oem_als_trigger_req",
       Text("command: SNS_OEM_ALS_TRIGGER_CMD_DISABLE"), "08 02", false, nullptr},
      {"delay sent as a varint stays unknown", "sns_oem_als_trigger_req", Hex("08 01 10 05"),
       "08 01 10 05", false, "command: SNS_OEM_ALS_TRIGGER_CMD_ENABLE 2: 5"},
      {"a trigger response without enabled", "sns_oem_als_trigger_resp",
       Text("succeeded: false"), "08 00", false, nullptr},
      {"a bool read from varint 2", "sns_oem_set_gain_resp", Hex("08 02"), "08 01", true,
       "succeeded: true"},
      {"delay calibration without its delay", "sns_oem_delay_calib_req",
       Text("gain: 3 itime: 0.5"), "08 03 15 00 00 00 3F", false, nullptr},
      {"delay calibration", "sns_oem_delay_calib_req", Text("gain: 3 itime: 0.5 delay: 2"),
       "08 03 15 00 00 00 3F 1D 00 00 00 40", true, nullptr},
      {"gain and integration time", "sns_oem_set_gain_itime_req", Text("gain: 300 itime: -1"),
       "08 AC 02 15 00 00 80 BF", true, nullptr},
  });
}

// The all-zero configuration: 08 00, then each limit's tag, length 0A and its
// two zero floats.
std::string ZeroFilterConfigHex() {
  std::string hex = "08 00";
  // The tags are fields 2 to 7 with the length-delimited wire type, so limit0 is field 2 (12) and
  // limit5 is field 7 (3A).
  for (const char* tag : {"12", "1A", "22", "2A", "32", "3A"}) {
    // Length 0A is ten bytes: two floats of one tag byte and four value bytes each.
    hex += std::string(" ") + tag + " 0A 0D 00 00 00 00 15 00 00 00 00";
  }
  return hex;
}

// Builds the text of a full configuration in which limit3's body comes from the caller. Passing
// the same zeros as the others gives the complete message, and passing only low leaves out one
// required field.
std::string FilterConfigText(const char* limit3) {
  std::string text = "hpf_freq: 0";
  for (int i = 0; i < 6; ++i) {
    text += " limit" + std::to_string(i) + " { " + (i == 3 ? limit3 : "low: 0 high: 0") + " }";
  }
  return text;
}

TEST(SensorcoreDeviceMakerWireTest, OrvennaFilter) {
  const std::string zero = ZeroFilterConfigHex();
  // The hex builder is checked before any row relies on it: 2 bytes for hpf_freq plus six limits
  // of 12 bytes make 74.
  ASSERT_EQ(sensorcore_testing::FromHex(zero).size(), 74u);
  // The NaN and the negative infinity come back with the same bits, so no range check stands in
  // the way. The extra field has tag 40 (field 8, varint); it is put in front of the known fields
  // in the input and is expected behind them in the output.
  RunWireCases({
      {"a limit", "sns_orvenna_filter_limit", Text("low: 1 high: 2"),
       "0D 00 00 80 3F 15 00 00 00 40", true, "low: 1 high: 2"},
      {"any float is carried", "sns_orvenna_filter_limit", Hex("0D 00 00 C0 7F 15 00 00 80 FF"),
       "0D 00 00 C0 7F 15 00 00 80 FF", true, "low: nan high: -inf"},
      {"every field present and zero", "sns_orvenna_filter_cfg",
       Text(FilterConfigText("low: 0 high: 0")), zero, true, nullptr},
      {"a new configuration writes nothing", "sns_orvenna_filter_cfg", Text(""), "", false, ""},
      {"an extra field 8 is kept after limit5", "sns_orvenna_filter_cfg", Hex("40 05 " + zero),
       zero + " 40 05", true, nullptr},
  });
  // The row above without limit3's high: its bytes lose two of limit3's.
  std::string partial = zero;
  // Only limit3 has the tag 2A, so the search finds exactly its twelve bytes. The replacement
  // keeps the tag and the low float, and the length drops from 0A to 05 to match.
  const std::string limit3 = "2A 0A 0D 00 00 00 00 15 00 00 00 00";
  partial.replace(partial.find(limit3), limit3.size(), "2A 05 0D 00 00 00 00");
  // The incomplete configuration is still expected to give its bytes, with completeness reported
  // separately as false.
  RunWireCases({{"limit3 without high", "sns_orvenna_filter_cfg",
                 Text(FilterConfigText("low: 0")), partial, false, nullptr}});
}

// Fixed32 fields are little-endian, so 0x01020304 is written as 04 03 02 01, and even a small
// address such as 1F takes four bytes. The pulse length of 200 is a varint: 72 plus 128 gives C8
// 01.
TEST(SensorcoreDeviceMakerWireTest, PoffsetOreAndRegisterAccess) {
  // An event with error 7 loses its required error: 08 07 moves behind the known fields and the
  // event is incomplete although the other two are present. An address under tag 08 has the varint
  // wire type, where the field expects 0D, so it prints as the unknown 1: 31. After 0D four bytes
  // must follow; with two the parse fails.
  RunWireCases({
      {"a poffset command 3 stays unknown", "sns_oem_poffset_req", Hex("08 03"), "08 03", false,
       "1: 3"},
      {"poffset enable", "sns_oem_poffset_req", Text("command: SNS_OEM_POFFSET_CMD_ENABLE"),
       "08 01", true, nullptr},
      {"a response read from varint 2", "sns_oem_poffset_resp", Hex("08 02 10 00"), "08 01 10 00",
       true, "succeeded: true enabled: false"},
      {"an ore request", "sns_oem_ore_req",
       Text("command: SNS_OEM_ORE_CMD_DISABLE pulse_number: 3 pulse_len: 200"),
       "08 02 10 03 18 C8 01", true, nullptr},
      {"an ore request without its pulse length", "sns_oem_ore_req",
       Text("command: SNS_OEM_ORE_CMD_STATUS pulse_number: 0"), "08 00 10 00", false, nullptr},
      {"an ore response without enabled", "sns_oem_ore_resp", Text("succeeded: true"), "08 01",
       false, nullptr},
      {"a read request", "sns_oem_register_rw_request",
       Text("register_address: 0x1F transfer_length: 2 is_write: false"),
       "0D 1F 00 00 00 15 02 00 00 00 18 00", true, nullptr},
      {"a write request with an empty buffer", "sns_oem_register_rw_request",
       Text("register_address: 1 transfer_length: 0 is_write: true write_buffer: \"\" "
            "write_read_back: true"),
       "0D 01 00 00 00 15 00 00 00 00 18 01 22 00 28 01", true, nullptr},
      {"fixed32 takes four bytes whatever its value", "sns_oem_register_rw_request",
       Text("register_address: 0xFFFFFFFF transfer_length: 0x01020304 is_write: true"),
       "0D FF FF FF FF 15 04 03 02 01 18 01", true, nullptr},
      {"an address sent as a varint stays unknown", "sns_oem_register_rw_request", Hex("08 1F"),
       "08 1F", false, "1: 31"},
      {"an address cut short", "sns_oem_register_rw_request", Hex("0D 1F 00"), kParseFails,
       false, nullptr},
      {"an event with error 7", "sns_oem_register_rw_event", Hex("08 07 15 1F 00 00 00 1A 00"),
       "15 1F 00 00 00 1A 00 08 07", false, "register_address: 31 read_buffer: \"\" 1: 7"},
      {"an event with an empty read buffer", "sns_oem_register_rw_event",
       Text("error: SNS_OEM_REGISTER_RW_SUCCESS register_address: 2 read_buffer: \"\""),
       "08 00 15 02 00 00 00 1A 00", true, nullptr},
      {"an event without its read buffer", "sns_oem_register_rw_event",
       Text("error: SNS_OEM_REGISTER_RW_BUS_TRANSFER_ERROR register_address: 2"),
       "08 03 15 02 00 00 00", false, nullptr},
  });
}

// An unknown enum number leaves these reports complete, unlike the commands above, because no
// field in them is required. An explicitly set sensor_instance of 1 is written as 18 01 even
// though it equals the default.
TEST(SensorcoreDeviceMakerWireTest, SensorSystemReports) {
  // Negative int32 values are sign-extended to 64 bits, so -1 and -2 take ten bytes each and start
  // with FF and FE. Field 1 matches nothing declared and moves behind sensor_type on output. In
  // the last row AC has its continuation bit set with no byte after it, so the varint never ends
  // and parsing fails.
  RunWireCases({
      {"a new runtime error writes nothing", "sensor_runtime_error_detected", Text(""), "", true,
       ""},
      {"sensor_instance set to its default is written", "sensor_runtime_error_detected",
       Text("sensor_instance: 1"), "18 01", true, "sensor_instance: 1"},
      {"an unresponsive sensor", "sensor_runtime_error_detected",
       Text("error_type: SENSOR_UNRESPONSIVE"), "20 08", true, nullptr},
      {"the misspelt error type", "sensor_runtime_error_detected",
       Text("error_type: SENSOR_TIMESTAMP_CALCUALTION_ERROR"), "20 0A", true, nullptr},
      {"a negative error code takes ten bytes", "sensor_runtime_error_detected",
       Text("error_code: -1"), "28 FF FF FF FF FF FF FF FF FF 01", true, "error_code: -1"},
      {"error type 11 stays unknown and goes last", "sensor_runtime_error_detected",
       Hex("20 0B 28 01"), "28 01 20 0B", true, "error_code: 1 4: 11"},
      {"field 1 reaches no accessor", "sensor_runtime_error_detected", Hex("08 05 10 03"),
       "10 03 08 05", true, "sensor_type: 3 1: 5"},
      {"fields in ascending number", "sensor_processor_diagnostics_reported",
       Hex("28 04 20 03 18 02 10 01"), "10 01 18 02 20 03 28 04", true,
       "sleep_duration_millis: 1 sram_duration_millis: 2 dram_duration_millis: 3 "
       "peak_mips_duration_millis: 4"},
      {"a work queue", "sensor_system_queue_stress_reported",
       Text("queue_type: WORK_QUEUE total_active_time_millis: 0 total_wait_time_millis: 7 "
            "peak_length: 300 overflow_count: -2"),
       "10 02 18 00 20 07 28 AC 02 30 FE FF FF FF FF FF FF FF FF 01", true, nullptr},
      {"queue type 4 stays unknown", "sensor_system_queue_stress_reported", Hex("10 04 18 05"),
       "18 05 10 04", true, "total_active_time_millis: 5 2: 4"},
      {"a peak length cut short", "sensor_system_queue_stress_reported", Hex("28 AC"),
       kParseFails, false, nullptr},
  });
}

}  // namespace
