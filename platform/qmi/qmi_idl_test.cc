// The codec, driven by the kelm_debug service's exported tables: round trips of every message, bodies
// worked out by hand, and malformed bodies.
#include "platform/qmi/qmi_idl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sensors/kelm/kelm_debug_v01.h"

namespace {

qmi_idl_service_object_type Svc() { return kelm_debug_get_service_object_v01(); }

// Returns an empty vector both when encoding fails and when the message has no TLVs to send, so a
// caller that must tell the two apart passes rc_out. The default room of 8192 bytes is well above
// the largest message, 4115 bytes, so only a test that passes its own room can run out of it.
std::vector<uint8_t> Encode(qmi_idl_type_of_message_type kind, uint16_t id, const void* rec, uint32_t rec_len,
                            int32_t* rc_out = nullptr, uint32_t room = 8192) {
  std::vector<uint8_t> buf(room);
  uint32_t len = 0;
  const int32_t rc = qmi_idl_message_encode(Svc(), kind, id, rec, rec_len, buf.data(), room, &len);
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != QMI_NO_ERR) return {};
  buf.resize(len);
  return buf;
}

// Decodes into a record followed by a guard area, and checks the guard.
constexpr size_t kGuard = 64;
int32_t DecodeGuarded(qmi_idl_type_of_message_type kind, uint16_t id, const std::vector<uint8_t>& body,
                      uint32_t rec_len, std::vector<uint8_t>* rec) {
  // The fill is non-zero on purpose: a record byte that the decoder leaves alone comes back as
  // 0xa5 and breaks a comparison with a zero-filled original. The decoder is told rec_len only, so
  // the 64 bytes behind it must still hold 0xa5 afterwards, whether decoding succeeds or fails.
  rec->assign(rec_len + kGuard, 0xa5);
  const int32_t rc = qmi_idl_message_decode(Svc(), kind, id, body.data(), static_cast<uint32_t>(body.size()),
                                            rec->data(), rec_len);
  for (size_t i = rec_len; i < rec->size(); ++i) {
    EXPECT_EQ((*rec)[i], 0xa5) << "write past the record at " << i;
  }
  // Without the guard the vector can be compared as a whole with the original record.
  rec->resize(rec_len);
  return rc;
}

// Derives the floats from base so that swapped members, elements or sensors fail the round trip.
// Params(1) has offset {1, 2, 3}, temp_sensitivity {2, 3, 4}, temp_intercept {-1, -2, -3} and
// offset_temp_celsius 26.5.
cal_params Params(float base) {
  cal_params p;
  // Clears the padding along with the members, because records are compared byte by byte.
  std::memset(&p, 0, sizeof(p));
  for (int i = 0; i < 3; ++i) {
    p.offset[i] = base + i;
    p.temp_sensitivity[i] = base * 2 + i;
    p.temp_intercept[i] = -base - i;
    p.scale_factor[i] = 1.0f + base / 100 + i;
    p.cross_axis[i] = base / 1000 - i;
  }
  p.offset_temp_celsius = 25.5f + base;
  p.offset_source = 1;
  p.offset_temp_celsius_source = 2;
  p.temp_sensitivity_source = 3;
  p.temp_intercept_source = 4;
  p.scale_factor_source = 5;
  // The largest byte value, so a source byte that is narrowed or sign-extended on the way would
  // show.
  p.cross_axis_source = 255;
  return p;
}

// One message to encode and decode again. The record is the C struct as raw bytes;
// expected_body_len counts the TLVs alone, each a 3-byte header (tag and 16-bit length) plus its
// value.
struct RoundTrip {
  std::string name;
  qmi_idl_type_of_message_type kind;
  uint16_t id;
  std::vector<uint8_t> record;
  size_t expected_body_len;
};

// Copies the object as it lies in memory, padding included. T must therefore be trivially
// copyable, and a record with padding has to be cleared with memset before its members are set.
template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + sizeof(v));
}

// Builds the records and works out each body length from the TLVs that should be sent. An optional
// member that is absent must be zero here, since the round trip compares its bytes too.
std::vector<RoundTrip> Catalogue() {
  std::vector<RoundTrip> cases;
  {
    sns_common_cancel_req_msg_v01 r{};
    cases.push_back({"cancel request", QMI_IDL_REQUEST, KELM_DEBUG_CANCEL_REQ_V01, Bytes(r), 0});
  }
  {
    sns_common_cancel_resp_msg_v01 r{};
    r.resp = {1, 7};
    // 5 bytes: a 3-byte TLV header and the two bytes of resp.
    cases.push_back({"cancel response", QMI_IDL_RESPONSE, KELM_DEBUG_CANCEL_RESP_V01, Bytes(r), 5});
  }
  {
    sns_common_version_req_msg_v01 r{};
    cases.push_back({"version request", QMI_IDL_REQUEST, KELM_DEBUG_VERSION_REQ_V01, Bytes(r), 0});
  }
  {
    sns_common_version_resp_msg_v01 r;
    std::memset(&r, 0, sizeof(r));
    r.resp = {0, 0};
    r.interface_version_number = 0x01020304;
    r.max_message_id = 0xa1b2;
    // 17 bytes in three TLVs: 3 + 2 for resp, 3 + 4 for the version number and 3 + 2 for the
    // message id.
    cases.push_back({"version response", QMI_IDL_RESPONSE, KELM_DEBUG_VERSION_RESP_V01, Bytes(r), 17});
  }
  {
    kelm_debug_config_req_msg_v01 r{1, 0x5a};
    cases.push_back({"configure request", QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, Bytes(r), 4});
  }
  {
    kelm_debug_config_resp_msg_v01 r{};
    r.resp = {1, 42};
    cases.push_back({"configure response", QMI_IDL_RESPONSE, KELM_DEBUG_CONFIG_RESP_V01, Bytes(r), 5});
  }
  {
    kelm_debug_push_saved_cal_params_req_msg_v01 r;
    std::memset(&r, 0, sizeof(r));
    r.saved_params_available = 1;
    r.accel_valid = 1;
    r.accel = Params(1);
    r.gyro_valid = 1;
    r.gyro = Params(2);
    r.mag_valid = 1;
    r.mag = Params(3);
    // 223 is 4 bytes for saved_params_available plus three calibration TLVs of 73, each a 3-byte
    // header and a 70-byte cal_params.
    cases.push_back({"push request, all sensors", QMI_IDL_REQUEST, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01,
                     Bytes(r), 223});
    r.accel_valid = 0;
    // Clearing the flag already keeps accel out of the body, but the decoder is expected to return
    // zeros for it, so the old values must go from the original too.
    std::memset(&r.accel, 0, sizeof(r.accel));
    cases.push_back({"push request, no accel", QMI_IDL_REQUEST, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01,
                     Bytes(r), 223 - 73});
  }
  {
    kelm_debug_push_saved_cal_params_resp_msg_v01 r{};
    r.resp = {0, 3};
    cases.push_back({"push response", QMI_IDL_RESPONSE, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_RESP_V01, Bytes(r), 5});
  }
  {
    kelm_debug_force_crash_req_msg_v01 r;
    std::memset(&r, 0, sizeof(r));
    r.reason_code_valid = 1;
    r.reason_code = 0xdeadbeef;
    cases.push_back({"force crash request", QMI_IDL_REQUEST, KELM_DEBUG_FORCE_CRASH_REQ_V01, Bytes(r), 7});
    r.reason_code_valid = 0;
    r.reason_code = 0;
    cases.push_back({"force crash request, no reason", QMI_IDL_REQUEST, KELM_DEBUG_FORCE_CRASH_REQ_V01, Bytes(r), 0});
  }
  {
    kelm_debug_force_crash_resp_msg_v01 r{};
    r.resp = {1, 1};
    cases.push_back({"force crash response", QMI_IDL_RESPONSE, KELM_DEBUG_FORCE_CRASH_RESP_V01, Bytes(r), 5});
  }
  // The lengths cover an empty log, a short one and a full array. The log TLV takes 5 + len bytes
  // (header, 2-byte count, data) and each counter present takes 7, which gives bodies of 19, 17
  // and 4115 bytes. The 5-byte case also leaves out total_messages.
  for (uint32_t len : {0u, 5u, 4096u}) {
    kelm_debug_log_ind_msg_v01 r;
    std::memset(&r, 0, sizeof(r));
    r.log_len = len;
    // The step of 7 makes any 256 consecutive bytes differ, so shifted data is noticed.
    for (uint32_t i = 0; i < len; ++i) r.log[i] = static_cast<uint8_t>(i * 7 + 1);
    r.total_dropped_valid = 1;
    r.total_dropped = 17;
    r.total_messages_valid = len == 5 ? 0 : 1;
    r.total_messages = len == 5 ? 0 : 123456;
    cases.push_back({"log indication, " + std::to_string(len) + " bytes", QMI_IDL_INDICATION,
                     KELM_DEBUG_LOG_IND_V01, Bytes(r), 5 + len + 7 + (len == 5 ? 0 : 7)});
  }
  {
    kelm_debug_cal_params_ind_msg_v01 r;
    std::memset(&r, 0, sizeof(r));
    r.accel_valid = 1;
    r.accel = Params(-4);
    r.mag_valid = 1;
    r.mag = Params(9);
    // Two TLVs of 73 bytes; the gyroscope, whose flag stays 0, adds nothing.
    cases.push_back({"calibration indication, accel and mag", QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01,
                     Bytes(r), 146});
  }
  return cases;
}

TEST(QmiIdlCodec, EveryMessageRoundTripsThroughTheTables) {
  for (const RoundTrip& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    int32_t rc;
    const std::vector<uint8_t> body =
        Encode(c.kind, c.id, c.record.data(), static_cast<uint32_t>(c.record.size()), &rc);
    // Stops here on failure, because the empty vector from a failed encode would make the later
    // checks meaningless.
    ASSERT_EQ(rc, QMI_NO_ERR);
    EXPECT_EQ(body.size(), c.expected_body_len);
    uint32_t max_len = 0;
    ASSERT_EQ(qmi_idl_get_max_message_len(Svc(), c.kind, c.id, &max_len), QMI_NO_ERR);
    // The length reported by the tables is an upper bound, so it may exceed the body when optional
    // TLVs or log bytes are left out.
    EXPECT_LE(body.size(), max_len);
    std::vector<uint8_t> decoded;
    ASSERT_EQ(DecodeGuarded(c.kind, c.id, body, static_cast<uint32_t>(c.record.size()), &decoded), QMI_NO_ERR);
    // Compares every byte, including padding and absent optional members, so the decoder has to
    // clear what it does not fill.
    EXPECT_EQ(decoded, c.record);
  }
}

// Checks the exact bytes, which a round trip cannot: an encoder and decoder that shared the same
// wrong tag or byte order would still agree with each other.
TEST(QmiIdlCodec, BodiesWorkedOutByHand) {
  // Configure request: optional TLV 0x10 holding the config byte.
  kelm_debug_config_req_msg_v01 config{1, 0};
  // A config value of 0 is still sent, because config_valid and not the value decides whether the
  // TLV is present.
  EXPECT_EQ(Encode(QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, &config, sizeof(config)),
            (std::vector<uint8_t>{0x10, 0x01, 0x00, 0x00}));
  config.config_valid = 0;
  EXPECT_TRUE(Encode(QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, &config, sizeof(config)).empty());

  // A response whose common_resp record is reached in the common type table by reference.
  kelm_debug_config_resp_msg_v01 resp{};
  resp.resp = {1, 0x33};
  EXPECT_EQ(Encode(QMI_IDL_RESPONSE, KELM_DEBUG_CONFIG_RESP_V01, &resp, sizeof(resp)),
            (std::vector<uint8_t>{0x02, 0x02, 0x00, 0x01, 0x33}));

  sns_common_version_resp_msg_v01 version;
  std::memset(&version, 0, sizeof(version));
  version.resp = {0, 2};
  version.interface_version_number = 0x11223344;
  version.max_message_id = 0x0006;
  // The TLVs 0x02, 0x03 and 0x04 follow in that order, each number with its low byte first:
  // 0x11223344 goes out as 44 33 22 11.
  EXPECT_EQ(Encode(QMI_IDL_RESPONSE, KELM_DEBUG_VERSION_RESP_V01, &version, sizeof(version)),
            (std::vector<uint8_t>{0x02, 0x02, 0x00, 0x00, 0x02, 0x03, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11, 0x04,
                                  0x02, 0x00, 0x06, 0x00}));

  kelm_debug_force_crash_req_msg_v01 crash;
  std::memset(&crash, 0, sizeof(crash));
  crash.reason_code_valid = 1;
  crash.reason_code = 0x1234;
  EXPECT_EQ(Encode(QMI_IDL_REQUEST, KELM_DEBUG_FORCE_CRASH_REQ_V01, &crash, sizeof(crash)),
            (std::vector<uint8_t>{0x10, 0x04, 0x00, 0x34, 0x12, 0x00, 0x00}));

  // A push request without saved parameters is the single 4-byte TLV 0x01.
  kelm_debug_push_saved_cal_params_req_msg_v01 push;
  std::memset(&push, 0, sizeof(push));
  EXPECT_EQ(Encode(QMI_IDL_REQUEST, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, &push, sizeof(push)),
            (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x00}));

  // The log indication with 4096 bytes and both counters is the service's largest message.
  kelm_debug_log_ind_msg_v01 log;
  std::memset(&log, 0, sizeof(log));
  log.log_len = 4096;
  log.log[0] = 0xab;
  log.total_dropped_valid = 1;
  log.total_dropped = 2;
  log.total_messages_valid = 1;
  log.total_messages = 0x01020304;
  const std::vector<uint8_t> body = Encode(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, &log, sizeof(log));
  // The slices below reach 6 bytes in from the front and 14 back from the end, so a wrong size
  // ends the test first.
  ASSERT_EQ(body.size(), 4115u);
  // The TLV length is 4098 (0x1002), the 2-byte count plus 4096 data bytes, sent as 02 10. The
  // count 4096 (0x1000) follows as 00 10, then the first log byte.
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 6),
            (std::vector<uint8_t>{0x01, 0x02, 0x10, 0x00, 0x10, 0xab}));
  // The last 14 bytes are the two counter TLVs of 7 bytes each, tags 0x10 and 0x11.
  EXPECT_EQ(std::vector<uint8_t>(body.end() - 14, body.end()),
            (std::vector<uint8_t>{0x10, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x11, 0x04, 0x00, 0x04, 0x03, 0x02,
                                  0x01}));
}

TEST(QmiIdlCodec, CalibrationIndicationWithOnlyTheGyroscope) {
  // TLV 0x11 holding one cal_params: 16 floats then 6 source bytes, 70 bytes.
  std::vector<uint8_t> body = {0x11, 70, 0x00};
  const float values[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5f};
  // The float's bits are taken with memcpy and pushed low byte first, so the body comes out the
  // same on a host of either byte order.
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  for (uint8_t s = 1; s <= 6; ++s) body.push_back(s);
  ASSERT_EQ(body.size(), 73u);
  std::vector<uint8_t> rec;
  // 228 is the length of the whole record, three sensors of 76 bytes: a flag, three bytes of
  // padding and a cal_params padded from 70 to 72 bytes.
  ASSERT_EQ(DecodeGuarded(QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01, body, 228, &rec), QMI_NO_ERR);
  kelm_debug_cal_params_ind_msg_v01 ind;
  // Copied into a real struct so that its members can be read with the right type and alignment.
  std::memcpy(&ind, rec.data(), sizeof(ind));
  EXPECT_EQ(ind.accel_valid, 0);
  EXPECT_EQ(ind.gyro_valid, 1);
  EXPECT_EQ(ind.mag_valid, 0);
  // Values spread over the struct show that the floats land in order: the 4th is
  // offset_temp_celsius, the 7th temp_sensitivity[2] and the 16th cross_axis[2].
  EXPECT_EQ(ind.gyro.offset[0], 1.0f);
  EXPECT_EQ(ind.gyro.offset_temp_celsius, 4.0f);
  EXPECT_EQ(ind.gyro.temp_sensitivity[2], 7.0f);
  EXPECT_EQ(ind.gyro.cross_axis[2], 16.5f);
  EXPECT_EQ(ind.gyro.offset_source, 1);
  EXPECT_EQ(ind.gyro.cross_axis_source, 6);
  // The TLVs may come in any order, and a TLV this side does not know is skipped.
  std::vector<uint8_t> with_unknown = {0x7e, 0x02, 0x00, 0xff, 0xff};
  with_unknown.insert(with_unknown.end(), body.begin(), body.end());
  ASSERT_EQ(DecodeGuarded(QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01, with_unknown, 228, &rec), QMI_NO_ERR);
  // The unknown TLV must leave no trace, so the whole record is compared with the first result,
  // the flags of the absent sensors included.
  EXPECT_EQ(0, std::memcmp(rec.data(), &ind, sizeof(ind)));
}

// One body that must be refused, with the exact error expected for it.
struct Malformed {
  const char* name;
  qmi_idl_type_of_message_type kind;
  uint16_t id;
  std::vector<uint8_t> body;
  int32_t error;
};

TEST(QmiIdlCodec, MalformedBodiesAreErrorsAndNeverWritePastTheRecord) {
  // Neighbouring cases mark the limits between the errors. A 2-byte value for the 4-byte reason
  // code is truncated, while 2 bytes for the 1-byte config are an invalid length. A log count of
  // 0x1001 (4097) is too big for the array even though no data follows, so the count is checked
  // against the array before the data is looked for; a count of 5 with two bytes behind it is
  // truncated.
  const Malformed cases[] = {
      {"unknown indication id", QMI_IDL_INDICATION, 0x0007, {}, QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND},
      {"request id as an indication", QMI_IDL_INDICATION, KELM_DEBUG_CONFIG_REQ_V01, {}, QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND},
      {"cut TLV header", QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, {0x10, 0x01}, QMI_IDL_LIB_MESSAGE_TRUNCATED},
      {"TLV longer than the body", QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, {0x10, 0x02, 0x00, 0x01},
       QMI_IDL_LIB_MESSAGE_TRUNCATED},
      {"TLV value shorter than its member", QMI_IDL_REQUEST, KELM_DEBUG_FORCE_CRASH_REQ_V01,
       {0x10, 0x02, 0x00, 0x01, 0x02}, QMI_IDL_LIB_MESSAGE_TRUNCATED},
      {"TLV value longer than its member", QMI_IDL_REQUEST, KELM_DEBUG_CONFIG_REQ_V01, {0x10, 0x02, 0x00, 0x01, 0x02},
       QMI_IDL_LIB_TLV_LENGTH_INVALID},
      {"missing mandatory TLV", QMI_IDL_RESPONSE, KELM_DEBUG_CONFIG_RESP_V01, {}, QMI_IDL_LIB_MISSING_TLV},
      {"version response without its last TLV", QMI_IDL_RESPONSE, KELM_DEBUG_VERSION_RESP_V01,
       {0x02, 0x02, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 1, 2, 3, 4}, QMI_IDL_LIB_MISSING_TLV},
      {"log count beyond its room", QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, {0x01, 0x02, 0x00, 0x01, 0x10},
       QMI_IDL_LIB_ARRAY_TOO_BIG},
      {"log count beyond the TLV", QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, {0x01, 0x04, 0x00, 0x05, 0x00, 1, 2},
       QMI_IDL_LIB_MESSAGE_TRUNCATED},
      {"log without its count", QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, {0x01, 0x01, 0x00, 0x05},
       QMI_IDL_LIB_MESSAGE_TRUNCATED},
      {"calibration cut inside a record", QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01,
       {0x10, 0x05, 0x00, 1, 2, 3, 4, 5}, QMI_IDL_LIB_MESSAGE_TRUNCATED},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t rec_len = 0;
    // The first two cases have no message in the tables and so no record length. Any small record
    // will do, since decoding must fail on the id.
    if (qmi_idl_get_message_c_struct_len(Svc(), c.kind, c.id, &rec_len) != QMI_NO_ERR) rec_len = 8;
    std::vector<uint8_t> rec;
    EXPECT_EQ(DecodeGuarded(c.kind, c.id, c.body, rec_len, &rec), c.error);
  }
}

// Each call breaks one limit and keeps within the others, so the error can only come from the
// limit meant.
TEST(QmiIdlCodec, RoomChecks) {
  std::vector<uint8_t> rec;
  // A record buffer smaller than the message's record.
  EXPECT_EQ(DecodeGuarded(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, {0x01, 0x02, 0x00, 0x00, 0x00}, 4115, &rec),
            QMI_IDL_LIB_BUFFER_TOO_SMALL);
  kelm_debug_log_ind_msg_v01 log;
  std::memset(&log, 0, sizeof(log));
  // One more than the array holds. The default room would take it, so the count alone is at fault.
  log.log_len = 4097;
  int32_t rc;
  Encode(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, &log, sizeof(log), &rc);
  EXPECT_EQ(rc, QMI_IDL_LIB_ARRAY_TOO_BIG);
  log.log_len = 100;
  // The log TLV needs 105 bytes (3 + 2 + 100) and gets 50.
  Encode(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, &log, sizeof(log), &rc, 50);
  EXPECT_EQ(rc, QMI_IDL_LIB_BUFFER_TOO_SMALL);
  // Here the output has room enough, but the record is declared one byte shorter than the
  // message's struct.
  Encode(QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01, &log, sizeof(log) - 1, &rc);
  EXPECT_EQ(rc, QMI_IDL_LIB_BUFFER_TOO_SMALL);
}

TEST(QmiIdlCodec, RandomBodiesNeverWritePastTheRecord) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(67);
  const std::pair<qmi_idl_type_of_message_type, uint16_t> messages[] = {
      {QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01},          {QMI_IDL_INDICATION, KELM_DEBUG_CAL_PARAMS_IND_V01},
      {QMI_IDL_REQUEST, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01}, {QMI_IDL_RESPONSE, KELM_DEBUG_VERSION_RESP_V01},
      {QMI_IDL_REQUEST, KELM_DEBUG_FORCE_CRASH_REQ_V01},
  };
  for (int round = 0; round < 2000; ++round) {
    // Five messages against an alternation of two mean that every message gets both purely random
    // bodies and prepared ones.
    const auto& [kind, id] = messages[round % 5];
    std::vector<uint8_t> body(rng() % 300);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    // Give some bodies a plausible first TLV so that the decoder gets past the header.
    if (body.size() >= 3 && round % 2 == 0) {
      body[0] = static_cast<uint8_t>(0x10 + rng() % 3);
      // Only the low byte of the length is kept. Up to 258 bytes the TLV spans the whole body; a
      // body of 299 gives 296, stored as 40, and the bytes behind it are read as further TLVs.
      body[1] = static_cast<uint8_t>(body.size() - 3);
      body[2] = 0;
    }
    uint32_t rec_len = 0;
    ASSERT_EQ(qmi_idl_get_message_c_struct_len(Svc(), kind, id, &rec_len), QMI_NO_ERR);
    std::vector<uint8_t> rec;
    // The result is ignored because random bytes may happen to be valid; the check is the guard
    // inside DecodeGuarded.
    DecodeGuarded(kind, id, body, rec_len, &rec);
  }
}

}  // namespace
