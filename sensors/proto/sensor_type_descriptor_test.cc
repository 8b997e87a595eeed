// Descriptor tables of the motion, activity, ambient and aont sensor-type
// schema files, including the files that declare only a message id or nothing
// at all and consist of their imports.
#include <gtest/gtest.h>

#include "sensors/proto/testing/descriptor_table.h"

namespace {

using sensorcore_testing::ExpectFileTable;

TEST(SensorcoreSensorTypeDescriptorTest, GravityFiles) {
  // With no message or enum rows, this text says that the schema declares no types of its own; a
  // type added there needs rows here.
  ExpectFileTable("sns_gravity.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
  )");
  // A field row reads number, name, label and type, then any explicit default. The default here is
  // the value 0, which a getter returns while the field is unset; it does not satisfy required, so
  // a writer must still set the state.
  ExpectFileTable("vuz_gravity.proto", R"(
      import nanopb.proto
      import sns_gravity.proto
      message vuz_gravity_motion_data_event
        1 device_motion_state required vuz_gravity_device_motion_state default=VUZ_GRAVITY_DEVICE_MOTION_STATE_UNKNOWN
      enum vuz_gravity_msgid option [nanopb_enumopt] { long_names: false }
        VUZ_GRAVITY_MSGID_VUZ_GRAVITY_MOTION_DATA_EVENT = 1029
      enum vuz_gravity_device_motion_state option [nanopb_enumopt] { long_names: false }
        VUZ_GRAVITY_DEVICE_MOTION_STATE_UNKNOWN = 0
        VUZ_GRAVITY_DEVICE_MOTION_STATE_ABS_REST = 1
        VUZ_GRAVITY_DEVICE_MOTION_STATE_REL_REST = 2
        VUZ_GRAVITY_DEVICE_MOTION_STATE_MOTION = 3
  )");
}

TEST(SensorcoreSensorTypeDescriptorTest, FilesOfImportsOnly) {
  ExpectFileTable("sns_accel.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      import sns_physical_sensor_test.proto
      import sns_std_event_gated_sensor.proto
      import sns_cal.proto
  )");
  ExpectFileTable("sns_accel_cal.proto", R"(
      import nanopb.proto
      import sns_cal.proto
  )");
  // One expected text serves both files, so their import lists must stay the same; if one schema
  // gains an import, it needs a call of its own. Unlike sns_accel.proto, neither lists
  // sns_std_event_gated_sensor.proto.
  for (const char* file : {"sns_ambient_light.proto", "sns_ambient_temperature.proto"}) {
    ExpectFileTable(file, R"(
        import nanopb.proto
        import sns_std_sensor.proto
        import sns_physical_sensor_test.proto
        import sns_cal.proto
    )");
  }
}

// Each enum here has a single nonzero value, which proto2 allows, since the first declared value
// need not be 0. The value names repeat the enum name because protobuf puts enum values in the
// scope around the enum, where equal names would clash.
TEST(SensorcoreSensorTypeDescriptorTest, FilesOfOneMessageId) {
  // With long_names false, nanopb uses the value names as they stand in its C code instead of
  // putting the enum name in front of them once more.
  ExpectFileTable("sns_bring_to_ear.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      enum sns_bring_to_ear_msgid option [nanopb_enumopt] { long_names: false }
        SNS_BRING_TO_EAR_MSGID_SNS_BRING_TO_EAR_EVENT = 1024
  )");
  ExpectFileTable("sns_ccd_ttw.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      enum sns_ccd_ttw_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CCD_TTW_MSGID_SNS_CCD_TTW_EVENT = 775
  )");
  ExpectFileTable("sns_ccd_walk.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      enum sns_ccd_walk_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CCD_WALK_MSGID_SNS_CCD_WALK_EVENT = 773
  )");
  // The id 772 also belongs to sns_amd_event and sns_cmc_event, so an id picks out a message only
  // within its own schema file.
  ExpectFileTable("sns_cmd.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      enum sns_cmd_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CMD_MSGID_SNS_CMD_EVENT = 772
  )");
}

TEST(SensorcoreSensorTypeDescriptorTest, ActivityFiles) {
  // The two events use the same numbers 0 to 2 but separate enums, so only the message id, 778 or
  // 779, tells the payloads apart: the bytes 08 02 mean fired in both.
  ExpectFileTable("sns_activity.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      import sns_physical_sensor_test.proto
      message sns_activity_event
        1 activity_event_type required sns_activity_event_type default=SNS_ACTIVITY_EVENT_TYPE_DISABLED
      message sns_inactivity_event
        1 inactivity_event_type required sns_inactivity_event_type default=SNS_INACTIVITY_EVENT_TYPE_DISABLED
      enum sns_activity_msgid option [nanopb_enumopt] { long_names: false }
        SNS_ACTIVITY_MSGID_SNS_ACTIVITY_EVENT = 778
      enum sns_inactivity_msgid option [nanopb_enumopt] { long_names: false }
        SNS_INACTIVITY_MSGID_SNS_INACTIVITY_EVENT = 779
      enum sns_activity_event_type option [nanopb_enumopt] { long_names: false }
        SNS_ACTIVITY_EVENT_TYPE_DISABLED = 0
        SNS_ACTIVITY_EVENT_TYPE_ENABLED = 1
        SNS_ACTIVITY_EVENT_TYPE_FIRED = 2
      enum sns_inactivity_event_type option [nanopb_enumopt] { long_names: false }
        SNS_INACTIVITY_EVENT_TYPE_DISABLED = 0
        SNS_INACTIVITY_EVENT_TYPE_ENABLED = 1
        SNS_INACTIVITY_EVENT_TYPE_FIRED = 2
  )");
  // Both messages carry the same repeated field, but only sns_ar_event has a max_count, which
  // sizes the array in nanopb's C struct. The ids run against the declaration order: the event,
  // declared second, has 800 and the configuration 801. States end at 8, so 9 is the first
  // undeclared one.
  ExpectFileTable("sns_activity_recognition.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_ar_config_event
        1 states repeated sns_ar_motion_state
      message sns_ar_event
        1 states repeated sns_ar_motion_state option [nanopb] { max_count: 4 }
      enum sns_activity_recognition_msgid option [nanopb_enumopt] { long_names: false }
        SNS_ACTIVITY_RECOGNITION_MSGID_SNS_AR_EVENT = 800
        SNS_ACTIVITY_RECOGNITION_MSGID_SNS_AR_CONFIG_EVENT = 801
      enum sns_ar_motion_state option [nanopb_enumopt] { long_names: false }
        SNS_AR_UNKNOWN = 0
        SNS_AR_STATIONARY = 1
        SNS_AR_PED = 2
        SNS_AR_NMV = 3
        SNS_AR_MV = 4
        SNS_AR_WALK = 5
        SNS_AR_RUN = 6
        SNS_AR_BICYCLE = 7
        SNS_AR_CAR = 8
  )");
  ExpectFileTable("sns_amd.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_amd_event
        1 state required sns_amd_event_type default=SNS_AMD_EVENT_TYPE_UNKNOWN
      enum sns_amd_msgid option [nanopb_enumopt] { long_names: false }
        SNS_AMD_MSGID_SNS_AMD_EVENT = 772
      enum sns_amd_event_type option [nanopb_enumopt] { long_names: false }
        SNS_AMD_EVENT_TYPE_UNKNOWN = 0
        SNS_AMD_EVENT_TYPE_STATIONARY = 1
        SNS_AMD_EVENT_TYPE_MOTION = 2
  )");
  // The nested message is listed after its parent's fields and is named in full as
  // sns_cmc_event.data. ms_state has no default and its enum starts at 1, so an unset ms_state
  // reads as SNS_CMC_STATIONARY, the first declared value; presence has to be checked to tell the
  // two apart.
  ExpectFileTable("sns_cmc.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_cmc_event
        1 events repeated sns_cmc_event.data
        message data
          1 ms_state required sns_cmc_motion_state
          2 ms_state_event required sns_cmc_motion_state_event default=SNS_MS_UNKNOWN
      enum sns_cmc_msgid option [nanopb_enumopt] { long_names: false }
        SNS_CMC_MSGID_SNS_CMC_EVENT = 772
      enum sns_cmc_motion_state option [nanopb_enumopt] { long_names: false }
        SNS_CMC_STATIONARY = 1
        SNS_CMC_MOVE = 2
        SNS_CMC_FIDDLE = 3
        SNS_CMC_PEDESTRIAN = 4
        SNS_CMC_VEHICLE = 5
        SNS_CMC_WALK = 6
        SNS_CMC_RUN = 7
        SNS_CMC_BIKE = 8
      enum sns_cmc_motion_state_event option [nanopb_enumopt] { long_names: false }
        SNS_MS_UNKNOWN = 0
        SNS_MS_ACTIVE = 1
        SNS_MS_INACTIVE = 2
  )");
}

TEST(SensorcoreSensorTypeDescriptorTest, GesturesAndAont) {
  // The mask values are powers of two so that they can be combined, while event types are plain
  // consecutive numbers. The same 3 is therefore push-and-pull plus shake-left-and-right as a
  // mask, but SHAKE_LEFT as an event type. event_mask is declared as bytes, so the schema itself
  // does not tie it to the mask enum.
  ExpectFileTable("sns_basic_gestures.proto", R"(
      import nanopb.proto
      message sns_basic_gestures_config
        1 sleep optional float
        2 push_threshold optional float
        3 pull_threshold optional float
        4 shake_threshold optional float
        5 event_mask optional bytes
      message sns_basic_gestures_event
        1 state required sns_basic_gestures_event_type
      enum sns_basic_gestures_msgid option [nanopb_enumopt] { long_names: false }
        SNS_BASIC_GESTURES_MSGID_SNS_BASIC_GESTURES_CONFIG = 512
        SNS_BASIC_GESTURES_MSGID_SNS_BASIC_GESTURES_EVENT = 1024
      enum sns_basic_gestures_event_mask option [nanopb_enumopt] { long_names: false }
        SNS_BASIC_GESTURES_EVENT_MASK_PUSH_AND_PULL = 1
        SNS_BASIC_GESTURES_EVENT_MASK_SHAKE_LEFT_AND_RIGHT = 2
        SNS_BASIC_GESTURES_EVENT_MASK_SHAKE_TOP_AND_BOTTOM = 4
        SNS_BASIC_GESTURES_EVENT_MASK_SHAKE_OTHER = 8
      enum sns_basic_gestures_event_type option [nanopb_enumopt] { long_names: false }
        SNS_BASIC_GESTURES_EVENT_TYPE_PUSH = 1
        SNS_BASIC_GESTURES_EVENT_TYPE_PULL = 2
        SNS_BASIC_GESTURES_EVENT_TYPE_SHAKE_LEFT = 3
        SNS_BASIC_GESTURES_EVENT_TYPE_SHAKE_RIGHT = 4
        SNS_BASIC_GESTURES_EVENT_TYPE_SHAKE_TOP = 5
        SNS_BASIC_GESTURES_EVENT_TYPE_SHAKE_BOTTOM = 6
        SNS_BASIC_GESTURES_EVENT_TYPE_SHAKE_OTHER = 7
  )");
  // A repeated float without a packed option is written in proto2 with one tag for each value,
  // which the wire rows for this message rely on.
  ExpectFileTable("sns_aont.proto", R"(
      import nanopb.proto
      import sns_std_sensor.proto
      message sns_aont_data
        1 aont repeated float option [nanopb] { max_count: 3 }
      enum sns_aont_msgid option [nanopb_enumopt] { long_names: false }
        SNS_AONT_MSGID_SNS_AONT_DATA = 1024
  )");
}

}  // namespace
