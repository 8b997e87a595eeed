// Wire rows of the device-state, motion and activity event, and physical and
// calibration sensor schema files: enums whose first value is -1 or 1, numbers
// outside an enum in singular, repeated and packed fields, unknown fields after
// known ones, unsigned extremes, floats beside enums, and required fields.
#include <string>

#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace {

using sensorcore_testing::Hex;
using sensorcore_testing::kParseFails;
using sensorcore_testing::RunWireCases;
using sensorcore_testing::Text;

// The varint of -1 sign-extended to 64 bits. The same ten bytes are the largest uint64, which is
// why the charge current and voltage rows use this constant as well as the orientation and heart
// rate rows. Nine bytes of seven set bits and one last bit make up the 64.
constexpr const char* kMinusOne = "FF FF FF FF FF FF FF FF FF 01";

// Puts a space between the two parts so that the result has the same spacing as the handwritten
// hex rows. The first part need not be a single key: it may hold earlier fields as long as it ends
// with the key that the value belongs to, as in 08 00 10 for a current of 0 followed by the
// voltage's key.
std::string Key(const char* key, const char* value) { return std::string(key) + " " + value; }

// A row holds a label, a message type, the input as text or hex, the expected bytes or
// kParseFails, a flag, and a text form or nullptr. The flag is true in rows whose required fields
// are all present, nested ones included, and false in the rows that fail to parse. A new row has
// to set the flag by that rule: an event with no device modes is complete, since the list may be
// empty, but a new orientation is not.
TEST(SensorcoreSensorStateWireTest, DeviceState) {
  // Numbers outside an enum move behind the known fields: in the entry 08 02 10 01, mode 2 is
  // unknown, so 10 01 08 02 is written and the length stays 4. As unknown text, orientation -2
  // appears unsigned, as 18446744073709551614. Brightness 300 is AC 02, its low seven bits 2C with
  // the continuation bit set, then 2. The speed entry has length 7, two bytes for the state and
  // five for the float. The cut rows end inside a nested entry, a float or a varint, and each
  // makes the parse fail.
  RunWireCases({
      {"a new orientation writes nothing", "sns_device_orient_event", Text(""), "", false, ""},
      {"orientation unknown set explicitly takes ten varint bytes", "sns_device_orient_event",
       Text("state: SNS_DEVICE_ORIENT_EVENT_TYPE_UNKNOWN"), Key("08", kMinusOne), true,
       "state: SNS_DEVICE_ORIENT_EVENT_TYPE_UNKNOWN"},
      {"position 3", "sns_device_orient_event", Text("state: SNS_DEVICE_ORIENT_EVENT_TYPE_POS_3"),
       "08 03", true, nullptr},
      {"orientation -2 stays unknown", "sns_device_orient_event",
       Hex("08 FE FF FF FF FF FF FF FF FF 01"), "08 FE FF FF FF FF FF FF FF FF 01", false,
       "1: 18446744073709551614"},
      {"orientation 4 stays unknown", "sns_device_orient_event", Hex("08 04"), "08 04", false,
       "1: 4"},
      {"dpc state 0 is not accepted", "sns_dpc_event", Hex("08 00"), "08 00", false, "1: 0"},
      {"dpc state 6 is not accepted", "sns_dpc_event_config", Hex("08 06"), "08 06", false,
       "1: 6"},
      {"dpc facing", "sns_dpc_event", Text("dpc_state: SNS_DPC_FACING"), "08 05", true, nullptr},
      {"dpc configured unknown", "sns_dpc_event_config", Text("dpc_state: SNS_DPC_UNKNOWN"),
       "08 01", true, "dpc_state: SNS_DPC_UNKNOWN"},
      {"no device modes", "sns_device_mode_event", Text(""), "", true, ""},
      {"the flip open", "sns_device_mode_event",
       Text("device_mode { mode: SNS_DEVICE_MODE_FLIP_OPEN state: SNS_DEVICE_STATE_ACTIVE }"),
       "0A 04 08 01 10 01", true, nullptr},
      {"a mode without its state", "sns_device_mode_event",
       Text("device_mode { mode: SNS_DEVICE_MODE_FLIP_OPEN }"), "0A 02 08 01", false, nullptr},
      {"mode 2 stays unknown in its entry", "sns_device_mode_event", Hex("0A 04 08 02 10 01"),
       "0A 04 10 01 08 02", false, "device_mode { state: SNS_DEVICE_STATE_ACTIVE 1: 2 }"},
      {"a mode entry cut short", "sns_device_mode_event", Hex("0A 04 08 01 10"), kParseFails,
       false, nullptr},
      {"a bound without speeds", "sns_set_distance_bound", Text("distance_bound: 1"),
       "0D 00 00 80 3F", true, "distance_bound: 1"},
      {"speeds without the bound", "sns_set_distance_bound",
       Text("speed_bound { state: SNS_DB_MS_WALK speed: 1 }"), "12 07 08 06 15 00 00 80 3F", false,
       nullptr},
      {"the last motion state is a state", "sns_set_distance_bound",
       Text("distance_bound: 1 speed_bound { state: SNS_DB_MS_MAX speed: 2.5 }"),
       "0D 00 00 80 3F 12 07 08 09 15 00 00 20 40", true, nullptr},
      {"motion state 10 stays unknown", "sns_set_distance_bound",
       Hex("0D 00 00 80 3F 12 07 08 0A 15 00 00 20 40"), "0D 00 00 80 3F 12 07 15 00 00 20 40 08 0A",
       false, "distance_bound: 1 speed_bound { speed: 2.5 1: 10 }"},
      {"accumulated distance", "sns_distance_bound_event", Text("distance_accumulated: 2.5"),
       "0D 00 00 20 40", true, nullptr},
      {"accumulated distance asked for", "sns_get_distance_accumulated_event",
       Text("distance_accumulated: 2.5"), "0D 00 00 20 40", true, nullptr},
      {"a distance cut short", "sns_distance_bound_event", Hex("0D 00 00 20"), kParseFails, false,
       nullptr},
      {"the display at high brightness", "sns_display_info_cfg",
       Text("status: SNS_DISPLAY_STATUS_HBM brightness: 300 refresh_rate: 120"),
       "08 03 10 AC 02 18 78", true, nullptr},
      {"a display without its refresh rate", "sns_display_info_cfg",
       Text("status: SNS_DISPLAY_STATUS_ON brightness: 300"), "08 01 10 AC 02", false, nullptr},
      {"display status 4 stays unknown after the known fields", "sns_display_info_cfg",
       Hex("08 04 10 01 18 3C"), "10 01 18 3C 08 04", false,
       "brightness: 1 refresh_rate: 60 1: 4"},
      {"a brightness cut short", "sns_display_info_cfg", Hex("08 01 10 AC"), kParseFails, false,
       nullptr},
  });
}

// The motion messages here have one required enum field, number 1, so 08 is the key in nearly all
// rows and the flag depends on whether that field was understood. A number the enum lacks leaves
// the field unset, and the message stays incomplete even though the bytes are kept and written
// back.
TEST(SensorcoreSensorStateWireTest, MotionEvents) {
  // Setting a value equal to the declared default still writes 08 00, because presence decides,
  // not the value. A singular field seen twice keeps the later one, so 08 01 08 02 shrinks to 08
  // 02. Key 0D names field 1 with the four-byte wire type; that does not fit an enum, so the field
  // is kept as unknown and printed in hex. Key 0F carries wire type 7, which does not exist, and
  // there the parse fails.
  RunWireCases({
      {"a new facing event writes nothing", "sns_facing_event", Text(""), "", false, ""},
      {"facing down", "sns_facing_event", Text("state: SNS_FACING_EVENT_STATE_DOWN"), "08 02", true,
       "state: SNS_FACING_EVENT_STATE_DOWN"},
      {"a state equal to the declared default is written", "sns_facing_event",
       Text("state: SNS_FACING_EVENT_STATE_UNKNOWN"), "08 00", true, nullptr},
      {"facing 7 stays unknown", "sns_facing_event", Hex("08 07"), "08 07", false, "1: 7"},
      {"free fall fired", "sns_free_fall_event",
       Text("free_fall_event_type: SNS_FREE_FALL_EVENT_TYPE_FIRED"), "08 02", true, nullptr},
      {"high shock 3 stays unknown", "sns_high_shock_event", Hex("08 03"), "08 03", false, "1: 3"},
      {"motion detected", "sns_motion_detect_event",
       Text("motion_detect_event_type: SNS_MOTION_DETECT_EVENT_TYPE_ENABLED"), "08 01", true,
       nullptr},
      {"taken off", "sns_offbody_detect_event", Text("state: SNS_OFFBODY_DETECT_EVENT_TYPE_OFF"),
       "08 02", true, nullptr},
      {"relative motion", "sns_rmd_event", Text("state: SNS_RMD_EVENT_TYPE_MOTION"), "08 02", true,
       nullptr},
      {"a state read twice keeps the second", "sns_rmd_event", Hex("08 01 08 02"), "08 02", true,
       "state: SNS_RMD_EVENT_TYPE_MOTION"},
      {"persistent motion", "sns_psmd_config", Text("type: SNS_PSMD_TYPE_MOTION"), "08 01", true,
       nullptr},
      {"motion change type 2 stays unknown", "sns_mcmd_config", Hex("08 02"), "08 02", false,
       "1: 2"},
      {"a state with the four-byte wire type stays unknown", "sns_mcmd_config",
       Hex("0D 01 00 00 00"), "0D 01 00 00 00", false, "1: 0x00000001"},
      {"an invalid wire type", "sns_psmd_config", Hex("0F"), kParseFails, false, nullptr},
  });
}

// Covers a repeated enum, where unknown numbers do not affect completeness, and required uint32
// counters. The configuration has no required field, so its flag is true even when it is empty or
// some of its axes are unknown; the event needs its single axis.
TEST(SensorcoreSensorStateWireTest, ShakeAxesAndSteps) {
  // The parser accepts packed and unpacked input, but the output follows the schema: 0A 02 01 02
  // comes back as 08 01 08 02. In the run 01 05 the 5 is taken out and stored as an unknown varint
  // of field 1, so it is written with its own key. In 08 03 08 02 the unknown 3 moves behind the
  // known 2, so the order of elements can change on a round trip. The run of length 3 has just two
  // bytes left and fails. The largest uint32 takes five bytes, four of seven bits and a last 0F.
  RunWireCases({
      {"four axes over a max_count of 3", "sns_multishake_config",
       Text("shake_axis: MULTISHAKE_AXIS_X_AXIS shake_axis: MULTISHAKE_AXIS_Y_AXIS "
            "shake_axis: MULTISHAKE_AXIS_X_AXIS shake_axis: MULTISHAKE_AXIS_Y_AXIS"),
       "08 01 08 02 08 01 08 02", true, nullptr},
      {"axes read packed", "sns_multishake_config", Hex("0A 02 01 02"), "08 01 08 02", true,
       "shake_axis: MULTISHAKE_AXIS_X_AXIS shake_axis: MULTISHAKE_AXIS_Y_AXIS"},
      {"axis 5 in a packed run stays unknown", "sns_multishake_config", Hex("0A 02 01 05"),
       "08 01 08 05", true, "shake_axis: MULTISHAKE_AXIS_X_AXIS 1: 5"},
      {"axis 3 unpacked stays unknown", "sns_multishake_config", Hex("08 03 08 02"), "08 02 08 03",
       true, "shake_axis: MULTISHAKE_AXIS_Y_AXIS 1: 3"},
      {"no axes", "sns_multishake_config", Text(""), "", true, ""},
      {"a packed run past the end", "sns_multishake_config", Hex("0A 03 01 02"), kParseFails, false,
       nullptr},
      {"the axis shaken", "sns_multishake_event", Text("shake_axis: MULTISHAKE_AXIS_Y_AXIS"),
       "08 02", true, nullptr},
      {"no axis shaken", "sns_multishake_event", Text(""), "", false, ""},
      {"300 steps", "sns_step_event", Text("step_count: 300"), "08 AC 02", true, nullptr},
      {"300 steps configured", "sns_step_event_config", Text("step_count: 300"), "08 AC 02", true,
       nullptr},
      {"300 wrist steps", "sns_pedometer_step_event", Text("step_count: 300"), "08 AC 02", true,
       nullptr},
      {"the largest step count", "sns_pedometer_step_event_config", Text("step_count: 4294967295"),
       "08 FF FF FF FF 0F", true, nullptr},
      {"an unknown field after a known one", "sns_step_event", Hex("18 05 08 01"), "08 01 18 05",
       true, "step_count: 1 3: 5"},
      {"a step count cut short", "sns_step_event", Hex("08 AC"), kParseFails, false, nullptr},
  });
}

// These messages mix enums with floats, bytes and uint64, so the rows also check field order and
// wire types side by side. A value set to zero or to its default is written in full, as for hall
// far, which gives 08 00 10 00. Leaving out a required field clears the flag but does not stop the
// remaining fields from being written.
TEST(SensorcoreSensorStateWireTest, PhysicalSensors) {
  // Packed proximity data uses key 22 with length 4 and comes back under key 25, field 4 as a
  // four-byte value. Empty sar data set explicitly is written as 12 00, since an optional field in
  // proto2 records presence even for an empty value. An unknown status leaves a required field
  // unset, so hall status 5 clears the flag although all its bytes survive. A varint may take at
  // most ten bytes, so the current with eleven fails. The max_count of 3 does not bind the C++
  // class, and five values are kept.
  RunWireCases({
      {"a heart rate of 72", "sns_heart_rate_event",
       Text("heart_rate: 72 heart_rate_event_type: SNS_HR_STATUS_ACCURACY_HIGH"),
       "0D 00 00 90 42 10 03", true, nullptr},
      {"no contact set explicitly", "sns_heart_rate_event",
       Text("heart_rate: 0 heart_rate_event_type: SNS_HR_STATUS_NO_CONTACT"),
       Key("0D 00 00 00 00 10", kMinusOne), true,
       "heart_rate: 0 heart_rate_event_type: SNS_HR_STATUS_NO_CONTACT"},
      {"heart-rate state 4 stays unknown", "sns_heart_rate_event", Hex("10 04"), "10 04", false,
       "2: 4"},
      {"hall status 5 stays unknown", "sns_hall_event", Hex("08 01 10 05"), "08 01 10 05", false,
       "hall_event_type: SNS_HALL_EVENT_TYPE_NEAR 2: 5"},
      {"hall far with the declared defaults set", "sns_hall_event",
       Text("hall_event_type: SNS_HALL_EVENT_TYPE_FAR status: SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE"),
       "08 00 10 00", true, nullptr},
      {"proximity near", "sns_proximity_event",
       Text("proximity_event_type: SNS_PROXIMITY_EVENT_TYPE_NEAR raw_adc: 300 "
            "status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH data: 1"),
       "08 01 10 AC 02 18 03 25 00 00 80 3F", true, nullptr},
      {"proximity data read packed", "sns_proximity_event",
       Hex("08 01 10 AC 02 18 03 22 04 00 00 80 3F"), "08 01 10 AC 02 18 03 25 00 00 80 3F", true,
       "proximity_event_type: SNS_PROXIMITY_EVENT_TYPE_NEAR raw_adc: 300 "
       "status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH data: 1"},
      {"proximity without its raw reading", "sns_proximity_event",
       Text("proximity_event_type: SNS_PROXIMITY_EVENT_TYPE_NEAR "
            "status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH"),
       "08 01 18 03", false, nullptr},
      {"a sar event without extra data", "sns_sar_event",
       Text("sar_event_type: SNS_SAR_EVENT_TYPE_NEAR status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_LOW"),
       "08 01 18 01", true, nullptr},
      {"empty extra data is written", "sns_sar_event",
       Text("sar_event_type: SNS_SAR_EVENT_TYPE_NEAR additional_sar_data: \"\" "
            "status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_LOW"),
       "08 01 12 00 18 01", true, nullptr},
      {"sar status 4 stays unknown", "sns_sar_event", Hex("08 01 18 04"), "08 01 18 04", false,
       "sar_event_type: SNS_SAR_EVENT_TYPE_NEAR 3: 4"},
      {"extra data past the end", "sns_sar_event", Hex("08 01 12 03 AA"), kParseFails, false,
       nullptr},
      {"compensation offsets", "sns_sar_comp_resp", Text("top_offset: 1 bottom_offset: 2"),
       "0D 00 00 80 3F 15 00 00 00 40", true, nullptr},
      {"a top offset alone", "sns_sar_comp_resp", Text("top_offset: 1"), "0D 00 00 80 3F", false,
       nullptr},
      {"the largest charge current", "sns_magcc_cfg", Text("charge_current: 18446744073709551615"),
       Key("08", kMinusOne), true, "charge_current: 18446744073709551615"},
      {"a charge current and voltage 0", "sns_magcc_cfg",
       Text("charge_current: 0 charge_voltage: 18446744073709551615"),
       Key("08 00 10", kMinusOne), true, nullptr},
      {"a voltage alone", "sns_magcc_cfg", Text("charge_voltage: 1"), "10 01", false, nullptr},
      {"a current of eleven varint bytes", "sns_magcc_cfg",
       Hex("08 FF FF FF FF FF FF FF FF FF FF 01"), kParseFails, false, nullptr},
      {"five values over a max_count of 3", "sns_oem1_data",
       Text("oem1: 1 oem1: 2 oem1: 1 oem1: 2 oem1: 1 accuracy: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH"),
       "0D 00 00 80 3F 0D 00 00 00 40 0D 00 00 80 3F 0D 00 00 00 40 0D 00 00 80 3F 10 03", true,
       nullptr},
      {"values read packed", "sns_oem1_data", Hex("0A 08 00 00 80 3F 00 00 00 40 10 00"),
       "0D 00 00 80 3F 0D 00 00 00 40 10 00", true,
       "oem1: 1 oem1: 2 accuracy: SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE"},
      {"values without their accuracy", "sns_oem1_data", Text("oem1: 1"), "0D 00 00 80 3F", false,
       nullptr},
      {"accuracy 4 stays unknown", "sns_oem1_data", Hex("10 04"), "10 04", false, "2: 4"},
  });
}

}  // namespace
