// The client road: a request envelope that configures a sensor and the event
// envelope that answers it with a data event, built from the generated classes,
// written, compared with the bytes laid out field by field, and read back down to
// their bodies.
#include <string>

#include <gtest/gtest.h>

#include "sensors/proto/testing/wire_case.h"
#include "sns_client.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"

namespace {

using sensorcore_testing::FromHex;
using sensorcore_testing::ToHex;

// The two halves differ so that swapping them would change the expected bytes.
sns_std_suid SensorId() {
  sns_std_suid suid;
  suid.set_suid_low(1);
  suid.set_suid_high(2);
  return suid;
}

TEST(SensorcoreClientRoadTest, ConfigurationRequestEnvelope) {
  sns_std_sensor_config config;
  config.set_sample_rate(100.0f);

  sns_client_request_msg request;
  *request.mutable_suid() = SensorId();
  // The payload is opaque bytes to the envelope, so this id is what tells the receiver which
  // message type to parse it as.
  request.set_msg_id(SNS_STD_SENSOR_MSGID_SNS_STD_SENSOR_CONFIG);
  request.mutable_susp_config()->set_client_proc_type(SNS_STD_CLIENT_PROCESSOR_APSS);
  request.mutable_susp_config()->set_delivery_type(SNS_CLIENT_DELIVERY_WAKEUP);
  request.mutable_request()->set_payload(config.SerializeAsString());
  // Covers required fields of nested messages too; it comes before serializing, which expects them
  // all to be set.
  ASSERT_TRUE(request.IsInitialized());

  std::string bytes;
  ASSERT_TRUE(request.SerializeToString(&bytes));
  // A tag byte is the field number times 8 plus the wire type: 0A is field 1, length-delimited,
  // and 15 is field 2, fixed 32-bit. Fixed-width values are little-endian, so 01 02 00 00 reads as
  // 0x0201, which is 513. The delivery type is written although its value is 0, because it was set
  // explicitly.
  const std::string expected = FromHex(
      "0A 12"                        // suid, 18 bytes
      " 09 01 00 00 00 00 00 00 00"  // suid_low 1
      " 11 02 00 00 00 00 00 00 00"  // suid_high 2
      " 15 01 02 00 00"              // msg_id 513
      " 1A 04 08 01 10 00"           // susp_config: APSS, wake-up
      " 22 07 12 05"                 // request, its payload
      " 0D 00 00 C8 42");            // sample_rate 100
  EXPECT_EQ(ToHex(bytes), ToHex(expected));
  // 20 bytes of suid, 5 of msg_id, 6 of susp_config and 9 of request, tags and lengths included.
  EXPECT_EQ(bytes.size(), 40u);

  sns_client_request_msg received;
  ASSERT_TRUE(received.ParseFromString(bytes));
  EXPECT_EQ(received.suid().suid_low(), 1u);
  EXPECT_EQ(received.suid().suid_high(), 2u);
  ASSERT_TRUE(sns_std_sensor_msgid_IsValid(static_cast<int>(received.msg_id())));
  EXPECT_EQ(received.msg_id(), 513u);
  sns_std_sensor_config body;
  // The second parse is needed because parsing the envelope leaves the payload as raw bytes.
  ASSERT_TRUE(body.ParseFromString(received.request().payload()));
  EXPECT_EQ(body.sample_rate(), 100.0f);
}

TEST(SensorcoreClientRoadTest, DataEventEnvelope) {
  sns_std_sensor_event data;
  // All three values are exact in binary floating point, so the comparisons after the round trip
  // can use plain equality.
  for (float value : {0.5f, -1.0f, 9.75f}) data.add_data(value);
  data.set_status(SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH);

  sns_client_event_msg envelope;
  *envelope.mutable_suid() = SensorId();
  sns_client_event_msg_sns_client_event* event = envelope.add_events();
  event->set_msg_id(SNS_STD_SENSOR_MSGID_SNS_STD_SENSOR_EVENT);
  event->set_timestamp(4096);
  event->set_payload(data.SerializeAsString());
  ASSERT_TRUE(envelope.IsInitialized());

  std::string bytes;
  ASSERT_TRUE(envelope.SerializeToString(&bytes));
  // The event's 33 bytes are 5 for msg_id, 9 for the timestamp and 19 for the payload with its tag
  // and length. Inside the payload each float repeats the tag 0D, since the field is not packed:
  // three times 5 bytes plus 2 for the status gives 17.
  const std::string expected = FromHex(
      "0A 12 09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00"  // suid
      " 12 21"                                                        // one event, 33 bytes
      " 0D 01 04 00 00"                                               // msg_id 1025
      " 11 00 10 00 00 00 00 00 00"                                   // timestamp 4096
      " 1A 11"                                                        // payload, 17 bytes
      " 0D 00 00 00 3F 0D 00 00 80 BF 0D 00 00 1C 41 10 03");         // the data event
  EXPECT_EQ(ToHex(bytes), ToHex(expected));
  // The 20 bytes of suid, then the event's tag, its length and its 33 bytes.
  EXPECT_EQ(bytes.size(), 55u);

  sns_client_event_msg received;
  ASSERT_TRUE(received.ParseFromString(bytes));
  ASSERT_EQ(received.events_size(), 1);
  EXPECT_EQ(received.events(0).msg_id(), 1025u);
  EXPECT_EQ(received.events(0).timestamp(), 4096u);
  sns_std_sensor_event body;
  ASSERT_TRUE(body.ParseFromString(received.events(0).payload()));
  ASSERT_EQ(body.data_size(), 3);
  EXPECT_EQ(body.data(0), 0.5f);
  EXPECT_EQ(body.data(1), -1.0f);
  EXPECT_EQ(body.data(2), 9.75f);
  EXPECT_EQ(body.status(), SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH);
}

TEST(SensorcoreClientRoadTest, ClearingASubMessageOfAnotherFileKeepsItAllocated) {
  sns_client_request_msg request;
  sns_std_suid* suid = request.mutable_suid();
  suid->set_suid_low(5);
  request.clear_suid();
  EXPECT_FALSE(request.has_suid());
  // Getting the same pointer back shows that clearing reset the sub-message instead of freeing it.
  // This call also marks suid as present again, so the has_suid check has to come first.
  EXPECT_EQ(request.mutable_suid(), suid);
  // The kept object was emptied: the 5 stored earlier doesn't come back with it.
  EXPECT_FALSE(suid->has_suid_low());
}

}  // namespace
