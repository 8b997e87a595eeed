// Behaviour of the device-state, motion and physical sensor classes beyond
// wire rows: fields whose default is not zero (read, never written unless set,
// back after Clear), nested classes under their global names, numbers outside
// an enum kept aside, and the sensor types' enum functions.
#include <cstdint>
#include <limits>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"
#include "sns_device_mode.pb.h"
#include "sns_device_orient.pb.h"
#include "sns_distance_bound.pb.h"
#include "sns_dpc.pb.h"
#include "sns_facing.pb.h"
#include "sns_hall.pb.h"
#include "sns_heart_rate.pb.h"
#include "sns_magcc.pb.h"
#include "sns_sar.pb.h"

namespace {

using sensorcore_testing::FromHex;
using sensorcore_testing::ToHex;

// The C++ generator emits a nested message as a global class named Outer_Inner and adds an alias
// inside the outer class. These checks run at compile time and keep both spellings usable for the
// same type.
static_assert(std::is_same_v<sns_device_mode_event::mode_spec, sns_device_mode_event_mode_spec>);
static_assert(std::is_same_v<sns_set_distance_bound::speeds, sns_set_distance_bound_speeds>);

// Follows one field through unset, set to its default, set to another value, and cleared. Presence
// is tracked apart from the value, so the first two states read alike but serialize differently.
TEST(SensorcoreSensorStateMessageTest, OrientationStartsAtMinusOne) {
  sns_device_orient_event event;
  EXPECT_FALSE(event.has_state());
  EXPECT_EQ(event.state(), SNS_DEVICE_ORIENT_EVENT_TYPE_UNKNOWN);
  EXPECT_EQ(event.state(), -1);
  // The partial form is needed because the required state is missing; the full form expects an
  // initialized message.
  EXPECT_EQ(event.SerializePartialAsString(), "");
  event.set_state(SNS_DEVICE_ORIENT_EVENT_TYPE_UNKNOWN);
  // One key byte plus ten varint bytes. A negative enum number is sign-extended to 64 bits, and at
  // 7 bits a byte the first nine carry 63 of them, leaving a final 01.
  EXPECT_EQ(event.ByteSizeLong(), 11u);
  EXPECT_EQ(ToHex(event.SerializeAsString()), "08 FF FF FF FF FF FF FF FF FF 01");
  // A value other than the default is set first, so that reading -1 after Clear shows a real
  // reset.
  event.set_state(SNS_DEVICE_ORIENT_EVENT_TYPE_POS_2);
  event.Clear();
  EXPECT_FALSE(event.has_state());
  EXPECT_EQ(event.state(), -1);
  EXPECT_EQ(sns_device_orient_event::default_instance().state(), -1);
}

TEST(SensorcoreSensorStateMessageTest, DpcStatesStartAtOneAndRefuseZero) {
  sns_dpc_event event;
  sns_dpc_event_config config;
  EXPECT_EQ(event.dpc_state(), SNS_DPC_UNKNOWN);
  EXPECT_EQ(config.dpc_state(), 1);
  // 08 is field 1 as a varint, and its value 0 is not in the enum. Proto2 treats that as an
  // unknown field, so the parse succeeds, presence stays false and the number is kept. The partial
  // form skips the check for required fields.
  ASSERT_TRUE(event.ParsePartialFromString(FromHex("08 00")));
  EXPECT_FALSE(event.has_dpc_state());
  EXPECT_EQ(event.dpc_state(), SNS_DPC_UNKNOWN);
  EXPECT_EQ(event.GetReflection()->GetUnknownFields(event).field_count(), 1);
  EXPECT_FALSE(event.IsInitialized());
  config.set_dpc_state(SNS_DPC_IN_HAND);
  config.Clear();
  EXPECT_FALSE(config.has_dpc_state());
  EXPECT_EQ(config.dpc_state(), 1);
  // Reflection reads the same first value.
  const auto* field = sns_dpc_event::descriptor()->FindFieldByName("dpc_state");
  // No default is declared, yet default_value_enum still answers with the first listed value. Code
  // that needs to know whether the schema states one has to ask has_default_value.
  EXPECT_FALSE(field->has_default_value());
  EXPECT_EQ(field->default_value_enum()->number(), 1);
}

// The declared default equals the enum's first value: it is kept in the
// descriptor, reads as -1, and is written only once set.
TEST(SensorcoreSensorStateMessageTest, HeartRateDeclaresItsNegativeDefault) {
  sns_heart_rate_event event;
  EXPECT_EQ(event.heart_rate(), 0.0f);
  EXPECT_EQ(event.heart_rate_event_type(), SNS_HR_STATUS_NO_CONTACT);
  EXPECT_FALSE(event.has_heart_rate_event_type());
  event.set_heart_rate(72.0f);
  // 0D is field 1 with the four-byte wire type, and 72.0f is 0x42900000, stored low byte first.
  // The unset type adds no bytes.
  EXPECT_EQ(ToHex(event.SerializePartialAsString()), "0D 00 00 90 42");
  event.set_heart_rate_event_type(SNS_HR_STATUS_ACCURACY_HIGH);
  event.Clear();
  EXPECT_EQ(event.heart_rate_event_type(), -1);
  EXPECT_EQ(event.ByteSizeLong(), 0u);

  sns_heart_rate_event read;
  // The full parse returns true because both required fields are present. The ten bytes after key
  // 10 are -1 in 64 bits, cut back to the 32-bit enum number.
  ASSERT_TRUE(read.ParseFromString(FromHex("0D 00 00 00 00 10 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_TRUE(read.has_heart_rate_event_type());
  EXPECT_EQ(read.heart_rate_event_type(), SNS_HR_STATUS_NO_CONTACT);

  const auto* field = sns_heart_rate_event::descriptor()->FindFieldByName("heart_rate_event_type");
  ASSERT_TRUE(field->has_default_value());
  EXPECT_EQ(field->default_value_enum()->name(), "SNS_HR_STATUS_NO_CONTACT");
  // These defaults equal zero, so reading an unset field could not show that they are declared;
  // the descriptor is asked instead.
  for (const auto* declared :
       {sns_facing_event::descriptor()->FindFieldByName("state"),
        sns_hall_event::descriptor()->FindFieldByName("status"),
        sns_sar_event::descriptor()->FindFieldByName("sar_event_type")}) {
    EXPECT_TRUE(declared->has_default_value()) << declared->full_name();
    EXPECT_EQ(declared->default_value_enum()->number(), 0) << declared->full_name();
  }
}

TEST(SensorcoreSensorStateMessageTest, NumbersOutsideAnEnumAreKeptAside) {
  sns_device_mode_event event;
  // An entry of four bytes holds mode 2, which the enum lacks, and state 1. The entry itself is
  // kept, with its mode unset.
  ASSERT_TRUE(event.ParsePartialFromString(FromHex("0A 04 08 02 10 01")));
  ASSERT_EQ(event.device_mode_size(), 1);
  EXPECT_FALSE(event.device_mode(0).has_mode());
  EXPECT_EQ(event.device_mode(0).mode(), SNS_DEVICE_MODE_UNKNOWN);
  // Initialization is checked through nested messages, so one incomplete entry makes the whole
  // event incomplete.
  EXPECT_FALSE(event.IsInitialized());
  // Merging carries the unknown number along with the known fields.
  sns_device_mode_event merged;
  // Merging appends to repeated fields. The entry added first stays at index 0 and the parsed one
  // arrives at index 1.
  merged.add_device_mode()->set_mode(SNS_DEVICE_MODE_FLIP_OPEN);
  merged.MergeFrom(event);
  ASSERT_EQ(merged.device_mode_size(), 2);
  // Known fields are written before unknown ones, so the mode that came first on the wire now
  // follows the state.
  EXPECT_EQ(ToHex(merged.device_mode(1).SerializePartialAsString()), "10 01 08 02");

  sns_magcc_cfg cfg;
  cfg.set_charge_current(std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(cfg.IsInitialized());
  sns_magcc_cfg read;
  ASSERT_TRUE(read.ParseFromString(cfg.SerializeAsString()));
  EXPECT_EQ(read.charge_current(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(read.has_charge_voltage());
}

TEST(SensorcoreSensorStateMessageTest, MessageIdsAreValidOnlyInTheirOwnEnum) {
  for (int id : {516, 517, 772, 773}) EXPECT_TRUE(sns_distance_bound_msgid_IsValid(id)) << id;
  // The rejected numbers lie next to or between the valid ids, and 776 belongs to the orientation
  // schema.
  for (int id : {515, 518, 771, 774, 776}) EXPECT_FALSE(sns_distance_bound_msgid_IsValid(id)) << id;
  // Runs one step past each end of the range -1 to 3, so both limits are tested from inside and
  // outside.
  for (int n = -2; n <= 4; ++n) {
    EXPECT_EQ(sns_device_orient_event_type_IsValid(n), n >= -1 && n <= 3) << n;
    EXPECT_EQ(sns_heart_rate_event_type_IsValid(n), n >= -1 && n <= 3) << n;
  }
  // 772 names a different message in each of these files.
  EXPECT_TRUE(sns_device_mode_msgid_IsValid(772));
  EXPECT_FALSE(sns_dpc_msgid_IsValid(772));
  EXPECT_TRUE(sns_sar_msgid_IsValid(778));
  EXPECT_EQ(sns_device_mode_msgid_descriptor()->FindValueByNumber(772)->name(),
            "SNS_DEVICE_MODE_MSGID_SNS_DEVICE_MODE_EVENT");
  EXPECT_EQ(sns_distance_bound_msgid_descriptor()->FindValueByNumber(772)->name(),
            "SNS_DISTANCE_BOUND_MSGID_SNS_DISTANCE_BOUND_EVENT");
}

}  // namespace
