// Descriptor tables of the device-state, motion and activity event, and
// physical, calibration and fused sensor schema files, with the files that
// declare only a message id or consist of their imports.
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"

namespace {

using google::protobuf::DescriptorPool;
using sensorcore_testing::ExpectFileTable;

// A string literal rather than a constant, because the tables below rely on adjacent literals
// joining: each raw string closes after an enum's name, this text follows, and a new raw string
// opens on the same row. In nanopb the option stops the enum's name from being put before its
// constants; it leaves the C++ enums unchanged. It is undefined again at the end of the file.
#define LONG_NAMES_FALSE "option [nanopb_enumopt] { long_names: false }"

// Each table lists imports, then messages, then enums. A field row gives number, name, label and
// type, followed by a declared default or an option where there is one. Rows nested one level
// deeper belong to the message or enum above them.
TEST(SensorcoreSensorStateDescriptorTest, DeviceStateFiles) {
  // The nested type is referred to by its full name, sns_device_mode_event.mode_spec, but its own
  // row gives the short name and is indented inside the parent. Both fields of an entry are
  // required, while the list itself may be empty.
  ExpectFileTable("sns_device_mode.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_device_mode_event
        1 device_mode repeated sns_device_mode_event.mode_spec
        message mode_spec
          1 mode required sns_device_mode
          2 state required sns_device_state
      enum sns_device_mode_msgid )" LONG_NAMES_FALSE R"(
        SNS_DEVICE_MODE_MSGID_SNS_DEVICE_MODE_EVENT = 772
      enum sns_device_mode )" LONG_NAMES_FALSE R"(
        SNS_DEVICE_MODE_UNKNOWN = 0
        SNS_DEVICE_MODE_FLIP_OPEN = 1
      enum sns_device_state )" LONG_NAMES_FALSE R"(
        SNS_DEVICE_STATE_INACTIVE = 0
        SNS_DEVICE_STATE_ACTIVE = 1
  )");
  // No default is declared for state, so under proto2 an unset state reads as the first listed
  // enum value. That is UNKNOWN at -1, not DEFAULT at 0, which makes the order of the enum rows
  // part of the contract.
  ExpectFileTable("sns_device_orient.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_device_orient_event
        1 state required sns_device_orient_event_type
      enum sns_device_orient_msgid )" LONG_NAMES_FALSE R"(
        SNS_DEVICE_ORIENT_MSGID_SNS_DEVICE_ORIENT_EVENT = 776
      enum sns_device_orient_event_type )" LONG_NAMES_FALSE R"(
        SNS_DEVICE_ORIENT_EVENT_TYPE_UNKNOWN = -1
        SNS_DEVICE_ORIENT_EVENT_TYPE_DEFAULT = 0
        SNS_DEVICE_ORIENT_EVENT_TYPE_POS_1 = 1
        SNS_DEVICE_ORIENT_EVENT_TYPE_POS_2 = 2
        SNS_DEVICE_ORIENT_EVENT_TYPE_POS_3 = 3
  )");
  // This schema imports nanopb.proto alone, as its fields use nothing but its own enum and uint32.
  // The message id ends in REQ and does not repeat the message's name, so the one cannot be
  // derived from the other.
  ExpectFileTable("sns_display_info.proto", R"(
      import nanopb.proto
      message sns_display_info_cfg
        1 status required sns_display_status
        2 brightness required uint32
        3 refresh_rate required uint32
      enum sns_display_info_msgid )" LONG_NAMES_FALSE R"(
        SNS_DISPLAY_INFO_MSGID_REQ = 999
      enum sns_display_status )" LONG_NAMES_FALSE R"(
        SNS_DISPLAY_STATUS_OFF = 0
        SNS_DISPLAY_STATUS_ON = 1
        SNS_DISPLAY_STATUS_AOD = 2
        SNS_DISPLAY_STATUS_HBM = 3
  )");
  // Four ids stand beside three top-level messages: 517 has no message of its own name in this
  // schema, while 773 has one. The motion states use the short prefix SNS_DB_MS_ instead of the
  // enum's name. SNS_DB_MS_MAX is an ordinary value, so 9 is accepted on the wire and 10 is not.
  ExpectFileTable("sns_distance_bound.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_set_distance_bound
        1 distance_bound required float
        2 speed_bound repeated sns_set_distance_bound.speeds
        message speeds
          1 state required sns_distance_bound_motion_state
          2 speed required float
      message sns_distance_bound_event
        1 distance_accumulated required float
      message sns_get_distance_accumulated_event
        1 distance_accumulated required float
      enum sns_distance_bound_msgid )" LONG_NAMES_FALSE R"(
        SNS_DISTANCE_BOUND_MSGID_SNS_SET_DISTANCE_BOUND = 516
        SNS_DISTANCE_BOUND_MSGID_SNS_GET_DISTANCE_ACCUMULATED = 517
        SNS_DISTANCE_BOUND_MSGID_SNS_DISTANCE_BOUND_EVENT = 772
        SNS_DISTANCE_BOUND_MSGID_SNS_GET_DISTANCE_ACCUMULATED_EVENT = 773
      enum sns_distance_bound_motion_state )" LONG_NAMES_FALSE R"(
        SNS_DB_MS_UNKNOWN = 0
        SNS_DB_MS_STATIONARY = 1
        SNS_DB_MS_MOVE = 2
        SNS_DB_MS_FIDDLE = 3
        SNS_DB_MS_PEDESTRIAN = 4
        SNS_DB_MS_VEHICLE = 5
        SNS_DB_MS_WALK = 6
        SNS_DB_MS_RUN = 7
        SNS_DB_MS_BIKE = 8
        SNS_DB_MS_MAX = 9
  )");
  // The state enum starts at 1 and has no zero. An unset dpc_state therefore reads as 1, and a 0
  // on the wire is not a known state. The ids are listed with the configuration first, the reverse
  // of the order of the two messages.
  ExpectFileTable("sns_dpc.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_dpc_event
        1 dpc_state required sns_dpc_state
      message sns_dpc_event_config
        1 dpc_state required sns_dpc_state
      enum sns_dpc_msgid )" LONG_NAMES_FALSE R"(
        SNS_DPC_MSGID_SNS_DPC_EVENT_CONFIG = 777
        SNS_DPC_MSGID_SNS_DPC_EVENT = 1030
      enum sns_dpc_state )" LONG_NAMES_FALSE R"(
        SNS_DPC_UNKNOWN = 1
        SNS_DPC_FLAT_STATIC = 2
        SNS_DPC_HIDDEN = 3
        SNS_DPC_IN_HAND = 4
        SNS_DPC_FACING = 5
  )");
}

// Pins the length of each serialized descriptor next to the tables above. An edit that lengthens a
// name or adds an option moves the number, so a deliberate schema change has to update both the
// table and the size.
TEST(SensorcoreSensorStateDescriptorTest, DeviceStateDescriptorSizes) {
  // sns_display_info.proto shows how a size comes about: 24 bytes for its name, 14 for the import,
  // 103 for the message, and 66 and 141 for the two enums, tags and lengths included, which gives
  // 348. The nanopb option accounts for 7 bytes in each enum.
  const std::vector<std::pair<const char*, size_t>> sizes = {
      {"sns_device_mode.proto", 474},    {"sns_device_orient.proto", 475},
      {"sns_display_info.proto", 348},   {"sns_distance_bound.proto", 899},
      {"sns_dpc.proto", 393},
  };
  for (const auto& [name, size] : sizes) {
    // The generated pool knows just the schemas whose generated code is linked into the test
    // binary. No generated header is included here, so the build has to bring that code in, or the
    // lookup returns null.
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer. It leaves the whole
    // test, so sizes listed after a missing schema are not checked in that run.
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(sensorcore_testing::SerializedDescriptorSize(*file), size) << name;
  }
}

// The single-state events of the motion files, each with its declared default.
TEST(SensorcoreSensorStateDescriptorTest, MotionEventFiles) {
  // The default is spelled out although it equals the enum's first value. An unset state would
  // read the same without it, but the descriptor records a declared default separately from an
  // implied one, and the table keeps that difference.
  ExpectFileTable("sns_facing.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_facing_event
        1 state required sns_facing_event_state default=SNS_FACING_EVENT_STATE_UNKNOWN
      enum sns_facing_msgid )" LONG_NAMES_FALSE R"(
        SNS_FACING_MSGID_SNS_FACING_EVENT = 1024
      enum sns_facing_event_state )" LONG_NAMES_FALSE R"(
        SNS_FACING_EVENT_STATE_UNKNOWN = 0
        SNS_FACING_EVENT_STATE_UP = 1
        SNS_FACING_EVENT_STATE_DOWN = 2
        SNS_FACING_EVENT_STATE_NEUTRAL = 3
  )");
  // Three schemas differ just in their name and message id, so one template covers them. The
  // upper-case form is given by hand because it appears inside the constants: free_fall with
  // FREE_FALL and 773 gives SNS_FREE_FALL_MSGID_SNS_FREE_FALL_EVENT = 773.
  const struct {
    const char* base;
    const char* upper;
    int id;
  } detectors[] = {{"free_fall", "FREE_FALL", 773},
                   {"high_shock", "HIGH_SHOCK", 774},
                   {"motion_detect", "MOTION_DETECT", 771}};
  for (const auto& d : detectors) {
    // Copied into std::string so that + joins text; adding a literal to a const char* would not
    // compile.
    const std::string base = d.base, up = d.upper;
    // Neighbouring literals, the option macro among them, merge before any + is applied, so each
    // line break has to be written out. Rows start at column zero here, unlike in the raw strings,
    // but members still sit two spaces deeper than their message or enum.
    ExpectFileTable("sns_" + base + ".proto",
                    "import nanopb.proto\n"
                    "import sns_std_sensor.proto\n"
                    "import sns_physical_sensor_test.proto\n"
                    "message sns_" + base + "_event\n"
                    "  1 " + base + "_event_type required sns_" + base + "_event_type default=SNS_" +
                        up + "_EVENT_TYPE_DISABLED\n"
                    "enum sns_" + base + "_msgid " LONG_NAMES_FALSE "\n"
                    "  SNS_" + up + "_MSGID_SNS_" + up + "_EVENT = " + std::to_string(d.id) + "\n"
                    "enum sns_" + base + "_event_type " LONG_NAMES_FALSE "\n"
                    "  SNS_" + up + "_EVENT_TYPE_DISABLED = 0\n"
                    "  SNS_" + up + "_EVENT_TYPE_ENABLED = 1\n"
                    "  SNS_" + up + "_EVENT_TYPE_FIRED = 2\n");
  }
  // Unlike the three detectors above, this schema does not import sns_physical_sensor_test.proto.
  // Its zero value means unknown, with ON at 1 and OFF at 2, so the number cannot be read as a
  // boolean.
  ExpectFileTable("sns_offbody_detect.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_offbody_detect_event
        1 state required sns_offbody_detect_event_type default=SNS_OFFBODY_DETECT_EVENT_TYPE_UNKNOWN
      enum sns_offbody_detect_msgid )" LONG_NAMES_FALSE R"(
        SNS_OFFBODY_DETECT_MSGID_SNS_OFFBODY_DETECT_EVENT = 772
      enum sns_offbody_detect_event_type )" LONG_NAMES_FALSE R"(
        SNS_OFFBODY_DETECT_EVENT_TYPE_UNKNOWN = 0
        SNS_OFFBODY_DETECT_EVENT_TYPE_ON = 1
        SNS_OFFBODY_DETECT_EVENT_TYPE_OFF = 2
  )");
  // Id 772 is also used by the off-body schema above. Ids may repeat between schemas because each
  // has its own enum, but the constants' names may not: protobuf places enum values in the scope
  // around their enum, and these schemas share the global one. The long prefixes keep them apart.
  ExpectFileTable("sns_rmd.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_rmd_event
        1 state required sns_rmd_event_type default=SNS_RMD_EVENT_TYPE_UNKNOWN
      enum sns_rmd_msgid )" LONG_NAMES_FALSE R"(
        SNS_RMD_MSGID_SNS_RMD_EVENT = 772
      enum sns_rmd_event_type )" LONG_NAMES_FALSE R"(
        SNS_RMD_EVENT_TYPE_UNKNOWN = 0
        SNS_RMD_EVENT_TYPE_STATIONARY = 1
        SNS_RMD_EVENT_TYPE_MOTION = 2
  )");
}

TEST(SensorcoreSensorStateDescriptorTest, MotionConfigurationAndPedometerFiles) {
  // The enum lists an id for an event, 768, but the schema declares no event message, just the
  // configuration. The type field has no declared default and so reads as STATIONARY while unset.
  ExpectFileTable("sns_psmd.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_psmd_config
        1 type required sns_psmd_type
      enum sns_psmd_msgid )" LONG_NAMES_FALSE R"(
        SNS_PSMD_MSGID_SNS_PSMD_CONFIG = 512
        SNS_PSMD_MSGID_SNS_PSMD_EVENT = 768
      enum sns_psmd_type )" LONG_NAMES_FALSE R"(
        SNS_PSMD_TYPE_STATIONARY = 0
        SNS_PSMD_TYPE_MOTION = 1
  )");
  // Same shape as the schema before it, down to configuration id 512. The event id is 770 here
  // instead of 768, so the two tables cannot be merged by swapping the prefix alone.
  ExpectFileTable("sns_mcmd.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_mcmd_config
        1 type required sns_mcmd_type
      enum sns_mcmd_msgid )" LONG_NAMES_FALSE R"(
        SNS_MCMD_MSGID_SNS_MCMD_CONFIG = 512
        SNS_MCMD_MSGID_SNS_MCMD_EVENT = 770
      enum sns_mcmd_type )" LONG_NAMES_FALSE R"(
        SNS_MCMD_TYPE_STATIONARY = 0
        SNS_MCMD_TYPE_MOTION = 1
  )");
  // max_count sizes the fixed array in nanopb's C structs; the C++ class does not enforce it and
  // takes a fourth axis. With no packed option, a proto2 repeated enum is written with one key per
  // element. The axis enum lacks the sns_ prefix of the other types.
  ExpectFileTable("sns_multishake.proto", R"(
      import nanopb.proto
      message sns_multishake_config
        1 shake_axis repeated multishake_axis option [nanopb] { max_count: 3 }
      message sns_multishake_event
        1 shake_axis required multishake_axis
      enum sns_multishake_msgid )" LONG_NAMES_FALSE R"(
        SNS_MULTISHAKE_MSGID_SNS_MULTISHAKE_CONFIG = 512
        SNS_MULTISHAKE_MSGID_SNS_MULTISHAKE_EVENT = 1024
      enum multishake_axis )" LONG_NAMES_FALSE R"(
        MULTISHAKE_AXIS_UNKNOWN_AXIS = 0
        MULTISHAKE_AXIS_X_AXIS = 1
        MULTISHAKE_AXIS_Y_AXIS = 2
  )");
  // The step event's id is declared before the configuration's, above it.
  ExpectFileTable("sns_pedometer.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_step_event
        1 step_count required uint32
      message sns_step_event_config
        1 step_count required uint32
      enum sns_pedometer_msgid )" LONG_NAMES_FALSE R"(
        SNS_PEDOMETER_MSGID_SNS_STEP_EVENT = 1028
        SNS_PEDOMETER_MSGID_SNS_STEP_EVENT_CONFIG = 775
  )");
  // Ids 1028 and 775 match those of sns_pedometer.proto, and the field is the same too. The
  // messages carry longer names because both schemas live in the global scope, where a second
  // sns_step_event would clash.
  ExpectFileTable("sns_pedometer_wrist.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_pedometer_step_event
        1 step_count required uint32
      message sns_pedometer_step_event_config
        1 step_count required uint32
      enum sns_pedometer_wrist_msgid )" LONG_NAMES_FALSE R"(
        SNS_PEDOMETER_WRIST_MSGID_SNS_PEDOMETER_STEP_EVENT = 1028
        SNS_PEDOMETER_WRIST_MSGID_SNS_PEDOMETER_STEP_EVENT_CONFIG = 775
  )");
}

// The six files of this group that declare a message-id enum and nothing else.
TEST(SensorcoreSensorStateDescriptorTest, FilesOfOneMessageId) {
  // The value column holds a complete enum row, name and number together, because the name does
  // not always follow from the schema's. The wrist tilt gesture names SNS_TILT_EVENT with 774, as
  // tilt does, and the rotation matrix names SNS_STD_SENSOR_EVENT.
  const struct {
    const char* file;
    const char* value;
  } files[] = {
      {"sig_motion", "SNS_SIG_MOTION_MSGID_SNS_SIG_MOTION_EVENT = 772"},
      {"step_detect", "SNS_STEP_DETECT_MSGID_SNS_STEP_DETECT_EVENT = 1029"},
      {"tilt", "SNS_TILT_MSGID_SNS_TILT_EVENT = 774"},
      {"tilt_to_wake", "SNS_TILT_TO_WAKE_MSGID_SNS_TILT_TO_WAKE_EVENT = 775"},
      {"wrist_tilt_gesture", "SNS_WRIST_TILT_GESTURE_MSGID_SNS_TILT_EVENT = 774"},
      {"gyro_rot_matrix", "SNS_GYRO_ROT_MATRIX_MSGID_SNS_STD_SENSOR_EVENT = 1024"},
  };
  // For tilt the text becomes the two imports, then enum sns_tilt_msgid with its option, then the
  // indented row SNS_TILT_MSGID_SNS_TILT_EVENT = 774. With no message rows, the table describes a
  // schema without messages.
  for (const auto& f : files) {
    const std::string base = f.file;
    ExpectFileTable("sns_" + base + ".proto",
                    "import nanopb.proto\n"
                    "import sns_std_sensor.proto\n"
                    "enum sns_" + base + "_msgid " LONG_NAMES_FALSE "\n"
                    "  " + f.value + "\n");
  }
}

TEST(SensorcoreSensorStateDescriptorTest, PhysicalSensorFiles) {
  // The type of status is not declared in this schema but reached through its imports, so no enum
  // rows for it appear here. Both required fields declare a default, which gives unset fields a
  // reading but does not count as setting them.
  ExpectFileTable("sns_hall.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      import sns_physical_sensor_test.proto
      message sns_hall_event
        1 hall_event_type required sns_hall_event_type default=SNS_HALL_EVENT_TYPE_FAR
        2 status required sns_std_sensor_sample_status default=SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE
      enum sns_hall_msgid )" LONG_NAMES_FALSE R"(
        SNS_HALL_MSGID_SNS_HALL_EVENT = 770
      enum sns_hall_event_type )" LONG_NAMES_FALSE R"(
        SNS_HALL_EVENT_TYPE_FAR = 0
        SNS_HALL_EVENT_TYPE_NEAR = 1
  )");
  // The declared default is negative and is also the first enum value. The constants start with
  // SNS_HR_STATUS_ rather than the enum's name, so a search for the enum's name does not find
  // them.
  ExpectFileTable("sns_heart_rate.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_heart_rate_event
        1 heart_rate required float
        2 heart_rate_event_type required sns_heart_rate_event_type default=SNS_HR_STATUS_NO_CONTACT
      enum sns_heart_rate_msgid )" LONG_NAMES_FALSE R"(
        SNS_HEART_RATE_MSGID_SNS_HEART_RATE_EVENT = 779
      enum sns_heart_rate_event_type )" LONG_NAMES_FALSE R"(
        SNS_HR_STATUS_NO_CONTACT = -1
        SNS_HR_STATUS_UNRELIABLE = 0
        SNS_HR_STATUS_ACCURACY_LOW = 1
        SNS_HR_STATUS_ACCURACY_MEDIUM = 2
        SNS_HR_STATUS_ACCURACY_HIGH = 3
  )");
  // The voltage is optional, so a message with the current alone is complete, while one with the
  // voltage alone is not. Both are uint64 and use the full unsigned range.
  ExpectFileTable("sns_magcc.proto", R"(
      import nanopb.proto
      message sns_magcc_cfg
        1 charge_current required uint64
        2 charge_voltage optional uint64
      enum sns_magcc_msgid )" LONG_NAMES_FALSE R"(
        SNS_MAGCC_MSGID_SEND_CURRENT = 1031
  )");
  // The readings in data have neither a packed option nor a max_count, so they are written with a
  // key for each float. The three fields before them are required, raw_adc without a declared
  // default.
  ExpectFileTable("sns_proximity.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      import sns_physical_sensor_test.proto
      import sns_cal.proto
      message sns_proximity_event
        1 proximity_event_type required sns_proximity_event_type default=SNS_PROXIMITY_EVENT_TYPE_FAR
        2 raw_adc required uint32
        3 status required sns_std_sensor_sample_status default=SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE
        4 data repeated float
      enum sns_proximity_msgid )" LONG_NAMES_FALSE R"(
        SNS_PROXIMITY_MSGID_SNS_PROXIMITY_EVENT = 769
      enum sns_proximity_event_type )" LONG_NAMES_FALSE R"(
        SNS_PROXIMITY_EVENT_TYPE_FAR = 0
        SNS_PROXIMITY_EVENT_TYPE_NEAR = 1
  )");
  // The optional bytes field sits between two required ones, and its number, 2, decides its place
  // on the wire. Of the three ids, COMP_REQ at 778 has no message in this schema, while
  // sns_sar_comp_resp carries the two offsets.
  ExpectFileTable("sns_sar.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      import sns_physical_sensor_test.proto
      message sns_sar_event
        1 sar_event_type required sns_sar_event_type default=SNS_SAR_EVENT_TYPE_FAR
        2 additional_sar_data optional bytes
        3 status required sns_std_sensor_sample_status default=SNS_STD_SENSOR_SAMPLE_STATUS_UNRELIABLE
      message sns_sar_comp_resp
        1 top_offset required float
        2 bottom_offset required float
      enum sns_sar_msgid )" LONG_NAMES_FALSE R"(
        SNS_SAR_MSGID_SNS_SAR_EVENT = 769
        SNS_SAR_MSGID_COMP_REQ = 778
        SNS_SAR_MSGID_COMP_RESP = 779
      enum sns_sar_event_type )" LONG_NAMES_FALSE R"(
        SNS_SAR_EVENT_TYPE_FAR = 0
        SNS_SAR_EVENT_TYPE_NEAR = 1
  )");
  // Here accuracy has the same enum type as the status fields above but no declared default. It
  // still reads as the enum's first value when unset, and the missing default on this row is
  // deliberate table content.
  ExpectFileTable("sns_oem1.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_oem1_data
        1 oem1 repeated float option [nanopb] { max_count: 3 }
        2 accuracy required sns_std_sensor_sample_status
      enum sns_oem1_msgid )" LONG_NAMES_FALSE R"(
        SNS_OEM1_MSGID_SNS_OEM1_DATA = 1024
  )");
}

// The eighteen physical, calibration and fused sensor files without a type of
// their own, with their imports in order (the gravity file among them).
TEST(SensorcoreSensorStateDescriptorTest, FilesOfImportsOnly) {
  // The import groups are built up as strings so that each schema below names its combination.
  // Order inside a group matters, as the rows are expected in import order: self_test gives
  // nanopb, the standard sensor, then the physical sensor test.
  const std::string std_sensor = "import sns_std_sensor.proto\n";
  const std::string nanopb = "import nanopb.proto\n";
  const std::string self_test = nanopb + std_sensor + "import sns_physical_sensor_test.proto\n";
  const std::string cal = "import sns_cal.proto\n";
  // The second member is a std::string, not a pointer, because sums such as self_test + cal are
  // temporaries and the list has to own their text. The sum gives four import lines; the two
  // calibration entries use just two and skip the standard sensor.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"sns_fmv.proto", std_sensor},
      {"sns_game_rv.proto", std_sensor},
      {"sns_geomag_rv.proto", std_sensor},
      {"sns_heart_beat.proto", std_sensor},
      {"sns_pose_6dof.proto", std_sensor},
      {"sns_rotv.proto", std_sensor},
      {"sns_gravity.proto", nanopb + std_sensor},
      {"sns_gyro_cal.proto", nanopb + cal},
      {"sns_mag_cal.proto", nanopb + cal},
      {"sns_ppg.proto", self_test},
      {"sns_gyro.proto", self_test + cal},
      {"sns_humidity.proto", self_test + cal},
      {"sns_mag.proto", self_test + cal},
      {"sns_pressure.proto", self_test + cal},
      {"sns_rgb.proto", self_test + cal},
      {"sns_sensor_temperature.proto", self_test + cal},
      {"sns_thermopile.proto", self_test + cal},
      {"sns_ultra_violet.proto", self_test + cal},
  };
  // The expected text consists of import lines alone, with no message or enum row. A schema that
  // gains a type of its own needs a full table elsewhere in this test file.
  for (const auto& [file, imports] : files) ExpectFileTable(file, imports);
}

#undef LONG_NAMES_FALSE

}  // namespace
