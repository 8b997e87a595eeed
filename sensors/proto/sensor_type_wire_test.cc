// Wire rows of the motion, activity and aont sensor-type schema files: closed
// enums in singular and repeated fields, sparse and 1-based enums, unpacked
// writing of repeated enums and floats read in any form, and nanopb counts that
// bound nothing.
#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"

namespace {

using sensorcore_testing::Hex;
using sensorcore_testing::kParseFails;
using sensorcore_testing::RunWireCases;
using sensorcore_testing::Text;

// These enums are closed, as in proto2: a number that the enum does not declare goes to the
// unknown fields and leaves the required field unset. Such a message is kept byte for byte, yet it
// counts as incomplete.
TEST(SensorcoreSensorTypeWireTest, SingleStateEvents) {
  // A row gives a name, a message type, the input, the bytes written back, whether all required
  // fields are set, and the expected text or nullptr. The tag is the field number times 8 plus the
  // wire type: 08 is field 1 as a varint, 0D field 1 as four bytes, 2A field 5 with a length. A
  // negative enum number is sign-extended to 64 bits, so -1 takes ten bytes and prints as
  // 18446744073709551615. In the last row the tags 2A 25 1D 15 come back as 15 1D 25 2A.
  RunWireCases({
      {"motion", "sns_amd_event", Text("state: SNS_AMD_EVENT_TYPE_MOTION"), "08 02", true,
       "state: SNS_AMD_EVENT_TYPE_MOTION"},
      {"a state equal to its default is written", "sns_amd_event",
       Text("state: SNS_AMD_EVENT_TYPE_UNKNOWN"), "08 00", true,
       "state: SNS_AMD_EVENT_TYPE_UNKNOWN"},
      {"a new event writes nothing", "sns_amd_event", Text(""), "", false, ""},
      {"an undeclared state stays unknown", "sns_amd_event", Hex("08 05"), "08 05", false,
       "1: 5"},
      {"a state with the four-byte wire type stays unknown", "sns_amd_event",
       Hex("0D 01 00 00 00"), "0D 01 00 00 00", false, "1: 0x00000001"},
      {"an undeclared activity stays unknown", "sns_activity_event", Hex("08 03"), "08 03",
       false, "1: 3"},
      {"activity fired", "sns_activity_event", Text("activity_event_type: SNS_ACTIVITY_EVENT_TYPE_FIRED"),
       "08 02", true, nullptr},
      {"inactivity enabled", "sns_inactivity_event",
       Text("inactivity_event_type: SNS_INACTIVITY_EVENT_TYPE_ENABLED"), "08 01", true, nullptr},
      {"a negative inactivity stays unknown, sign-extended", "sns_inactivity_event",
       Hex("08 FF FF FF FF FF FF FF FF FF 01"), "08 FF FF FF FF FF FF FF FF FF 01", false,
       "1: 18446744073709551615"},
      {"gravity: the device in motion", "vuz_gravity_motion_data_event",
       Text("device_motion_state: VUZ_GRAVITY_DEVICE_MOTION_STATE_MOTION"), "08 03", true,
       nullptr},
      {"gravity: state 4 stays unknown", "vuz_gravity_motion_data_event", Hex("08 04"), "08 04",
       false, "1: 4"},
      {"a gesture 0 stays unknown", "sns_basic_gestures_event", Hex("08 00"), "08 00", false,
       "1: 0"},
      {"the last gesture", "sns_basic_gestures_event",
       Text("state: SNS_BASIC_GESTURES_EVENT_TYPE_SHAKE_OTHER"), "08 07", true, nullptr},
      {"a gesture configuration", "sns_basic_gestures_config",
       Text("sleep: 1 event_mask: \"\\001\\002\""), "0D 00 00 80 3F 2A 02 01 02", true, nullptr},
      {"an empty gesture configuration", "sns_basic_gestures_config", Text(""), "", true, ""},
      {"fields in ascending number", "sns_basic_gestures_config",
       Hex("2A 01 FF 25 00 00 80 3F 1D 00 00 00 40 15 00 00 40 40"),
       "15 00 00 40 40 1D 00 00 00 40 25 00 00 80 3F 2A 01 FF", true,
       "push_threshold: 3 pull_threshold: 2 shake_threshold: 1 event_mask: \"\\377\""},
  });
}

// sns_ar_event has no required field, so unknown states leave it complete. In sns_cmc_event each
// element has two required fields, and one incomplete element makes the whole event incomplete.
TEST(SensorcoreSensorTypeWireTest, MotionStateLists) {
  // Unknown values are written after the known fields, so 1, 9, 2 comes back as 1, 2, 9 and the
  // place of the 9 in the list is lost. A packed run, tag 0A, is accepted but written back with
  // one 08 tag per state. State 0 is undeclared in sns_cmc_motion_state and moves behind 10 01
  // inside its element, whose length stays 4. A length that reaches past the input, such as 4 with
  // two bytes left, fails the parse.
  RunWireCases({
      {"an undeclared state among the list stays unknown", "sns_ar_event",
       Hex("08 01 08 09 08 02"), "08 01 08 02 08 09", true,
       "states: SNS_AR_STATIONARY states: SNS_AR_PED 1: 9"},
      {"states read packed", "sns_ar_event", Hex("0A 02 01 02"), "08 01 08 02", true,
       "states: SNS_AR_STATIONARY states: SNS_AR_PED"},
      {"an undeclared state inside a packed run stays unknown", "sns_ar_event",
       Hex("0A 03 01 09 02"), "08 01 08 02 08 09", true,
       "states: SNS_AR_STATIONARY states: SNS_AR_PED 1: 9"},
      {"packed then unpacked", "sns_ar_event", Hex("0A 01 08 08 00"), "08 08 08 00", true,
       "states: SNS_AR_CAR states: SNS_AR_UNKNOWN"},
      {"five states over a max_count of 4", "sns_ar_event",
       Text("states: SNS_AR_WALK states: SNS_AR_RUN states: SNS_AR_WALK states: SNS_AR_RUN "
            "states: SNS_AR_CAR"),
       "08 05 08 06 08 05 08 06 08 08", true, nullptr},
      {"a negative state in a packed run stays unknown", "sns_ar_event",
       Hex("0A 0A FF FF FF FF FF FF FF FF FF 01"), "08 FF FF FF FF FF FF FF FF FF 01", true,
       "1: 18446744073709551615"},
      {"configured states read packed", "sns_ar_config_event", Hex("0A 03 05 06 07"),
       "08 05 08 06 08 07", true, "states: SNS_AR_WALK states: SNS_AR_RUN states: SNS_AR_BICYCLE"},
      {"a packed run past the end", "sns_ar_config_event", Hex("0A 04 05 06"), kParseFails, false,
       nullptr},
      {"one classified state", "sns_cmc_event",
       Text("events { ms_state: SNS_CMC_WALK ms_state_event: SNS_MS_ACTIVE }"),
       "0A 04 08 06 10 01", true, nullptr},
      {"a state without its event", "sns_cmc_event", Text("events { ms_state: SNS_CMC_WALK }"),
       "0A 02 08 06", false, nullptr},
      {"state 0 is no classified state", "sns_cmc_event", Hex("0A 04 08 00 10 01"),
       "0A 04 10 01 08 00", false, "events { ms_state_event: SNS_MS_ACTIVE 1: 0 }"},
      {"an empty list", "sns_cmc_event", Text(""), "", true, ""},
      {"an element cut short", "sns_cmc_event", Hex("0A 04 08 06 10"), kParseFails, false,
       nullptr},
  });
}

TEST(SensorcoreSensorTypeWireTest, Aont) {
  // Each value is the tag 0D and a little-endian float, so 1.0, which is 0x3F800000, becomes 00 00
  // 80 3F. The rows also use this text as a prefix, which needs a std::string because two C
  // strings cannot be added.
  const char* three = "0D 00 00 80 3F 0D 00 00 00 40 0D 00 00 40 40";
  // A packed length must be a multiple of 4: 8 gives two floats and 3 fails. Packed and unpacked
  // pieces append to one list in input order, and the fourth value is kept because max_count
  // limits nanopb's storage, not the C++ message.
  RunWireCases({
      {"three values unpacked", "sns_aont_data", Text("aont: 1 aont: 2 aont: 3"), three, true,
       "aont: 1 aont: 2 aont: 3"},
      {"two values read packed", "sns_aont_data", Hex("0A 08 00 00 80 3F 00 00 00 40"),
       "0D 00 00 80 3F 0D 00 00 00 40", true, "aont: 1 aont: 2"},
      {"packed, unpacked and packed", "sns_aont_data",
       Hex("0A 04 00 00 80 3F 0D 00 00 00 40 0A 04 00 00 40 40"), three, true, nullptr},
      {"four values over a max_count of 3", "sns_aont_data",
       Text("aont: 1 aont: 2 aont: 3 aont: 4"), std::string(three) + " 0D 00 00 80 40", true,
       "aont: 1 aont: 2 aont: 3 aont: 4"},
      {"an empty event", "sns_aont_data", Text(""), "", true, ""},
      {"a packed run of length 3", "sns_aont_data", Hex("0A 03 00 00 80"), kParseFails, false,
       nullptr},
      {"a value cut short", "sns_aont_data", Hex("0D 00 00 80"), kParseFails, false, nullptr},
  });
}

}  // namespace
