// Description tables of the kelm_debug service and of the common sensor service types.
#include "sensors/kelm/kelm_debug_v01.h"

#include <cstddef>

namespace {

// Record layouts the tables describe.
static_assert(sizeof(common_resp) == 2, "common_resp");
// Five groups of three 4-byte values and one 4-byte temperature fill 64 bytes, the six source
// bytes take 64 to 69, and padding rounds 70 up to 72. A message carries just the 70, so the
// record cannot be copied to or from a TLV as it stands.
static_assert(sizeof(cal_params) == 72, "cal_params");
static_assert(offsetof(cal_params, offset_temp_celsius) == 12 && offsetof(cal_params, temp_sensitivity) == 16 &&
                  offsetof(cal_params, temp_intercept) == 28 && offsetof(cal_params, scale_factor) == 40 &&
                  offsetof(cal_params, cross_axis) == 52 && offsetof(cal_params, offset_source) == 64 &&
                  offsetof(cal_params, cross_axis_source) == 69,
              "cal_params members");
static_assert(sizeof(sns_common_type1) == 8 && offsetof(sns_common_type1, flag) == 4, "common type 1");
// C++ gives no object a size of zero, so a request without TLVs still has a 1-byte record.
static_assert(sizeof(sns_common_cancel_req_msg_v01) == 1 && sizeof(sns_common_version_req_msg_v01) == 1,
              "requests without TLVs");
static_assert(sizeof(sns_common_cancel_resp_msg_v01) == 2, "cancel response");
static_assert(sizeof(sns_common_version_resp_msg_v01) == 12 &&
                  offsetof(sns_common_version_resp_msg_v01, interface_version_number) == 4 &&
                  offsetof(sns_common_version_resp_msg_v01, max_message_id) == 8,
              "version response");
// The valid flag comes right before its optional value. A sender has to set the flag as well as
// the value, as kelm_init_with_timeout does, for the value to be sent.
static_assert(sizeof(kelm_debug_config_req_msg_v01) == 2 && offsetof(kelm_debug_config_req_msg_v01, config) == 1,
              "configure request");
static_assert(sizeof(kelm_debug_config_resp_msg_v01) == 2, "configure response");
// A 4-byte length and 4096 bytes of log end at 4100. Each flag after that takes 4 bytes instead of
// 1, because the counter behind it must be aligned.
static_assert(sizeof(kelm_debug_log_ind_msg_v01) == 4116 && offsetof(kelm_debug_log_ind_msg_v01, log) == 4 &&
                  offsetof(kelm_debug_log_ind_msg_v01, total_dropped_valid) == 4100 &&
                  offsetof(kelm_debug_log_ind_msg_v01, total_dropped) == 4104 &&
                  offsetof(kelm_debug_log_ind_msg_v01, total_messages_valid) == 4108 &&
                  offsetof(kelm_debug_log_ind_msg_v01, total_messages) == 4112,
              "log indication");
// After two flag bytes, accel is aligned to 4. Each later block starts 76 bytes on, 4 for the
// padded flag and 72 for cal_params: 4, 80, 156, and the end at 228.
static_assert(sizeof(kelm_debug_push_saved_cal_params_req_msg_v01) == 228 &&
                  offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, accel_valid) == 1 &&
                  offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, accel) == 4 &&
                  offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, gyro_valid) == 76 &&
                  offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, gyro) == 80 &&
                  offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, mag_valid) == 152 &&
                  offsetof(kelm_debug_push_saved_cal_params_req_msg_v01, mag) == 156,
              "push saved calibration request");
// The blocks sit at the same offsets as in the push request, whose additional leading flag fits in
// the padding before accel.
static_assert(sizeof(kelm_debug_cal_params_ind_msg_v01) == 228 &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, accel) == 4 &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, gyro_valid) == 76 &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, gyro) == 80 &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, mag_valid) == 152 &&
                  offsetof(kelm_debug_cal_params_ind_msg_v01, mag) == 156,
              "calibration parameters indication");
// The 4-byte reason code is aligned past its flag, which makes the record 8 bytes.
static_assert(sizeof(kelm_debug_force_crash_req_msg_v01) == 8 &&
                  offsetof(kelm_debug_force_crash_req_msg_v01, reason_code) == 4,
              "force crash request");
static_assert(sizeof(kelm_debug_force_crash_resp_msg_v01) == 2, "force crash response");

// ---- Common sensor service types ----

const uint8_t common_resp_data[] = {0x00, 0x00, 0x00, 0x01, QMI_IDL_END_OF_TYPE};
const uint8_t common_type1_data[] = {0x02, 0x00, 0x00, 0x04, QMI_IDL_END_OF_TYPE};

// Descriptions refer to a type by its position here, so common_resp must stay 0 and
// sns_common_type1 must stay 1.
const qmi_idl_type_table_entry common_type_table[] = {
    {sizeof(common_resp), common_resp_data},
    {sizeof(sns_common_type1), common_type1_data},
};

const uint8_t common_cancel_resp_data[] = {0x82, 0x07, 0x00, 0x00, 0x00};
const uint8_t common_version_resp_data[] = {0x02, 0x07, 0x00, 0x00, 0x00,  //
                                            0x03, 0x02, 0x04,              //
                                            0x84, 0x01, 0x08};

// The position is the message number used with kCommonTable in the catalogue. The two requests
// have no TLVs and so no description.
const qmi_idl_message_table_entry common_message_table[] = {
    {sizeof(sns_common_cancel_req_msg_v01), nullptr},
    {sizeof(sns_common_cancel_resp_msg_v01), common_cancel_resp_data},
    {sizeof(sns_common_version_req_msg_v01), nullptr},
    {sizeof(sns_common_version_resp_msg_v01), common_version_resp_data},
};

// This list and the table object point at each other, which works because the object is already
// declared and its address is a constant.
const qmi_idl_type_table_object* const common_referenced_tables[] = {
    &sns_common_qmi_idl_type_table_object_v01,
};

// ---- Types of the kelm_debug service ----

const uint8_t cal_params_data[] = {
    0x42, 0x00, 0x03,  // offset
    0x02, 0x0c,        // offset_temp_celsius
    0x42, 0x10, 0x03,  // temp_sensitivity
    0x42, 0x1c, 0x03,  // temp_intercept
    0x42, 0x28, 0x03,  // scale_factor
    0x42, 0x34, 0x03,  // cross_axis
    0x00, 0x40,        // offset_source
    0x00, 0x41,        // offset_temp_celsius_source
    0x00, 0x42,        // temp_sensitivity_source
    0x00, 0x43,        // temp_intercept_source
    0x00, 0x44,        // scale_factor_source
    0x00, 0x45,        // cross_axis_source
    QMI_IDL_END_OF_TYPE,
};

const qmi_idl_type_table_entry kelm_debug_type_table[] = {
    {sizeof(cal_params), cal_params_data},
};

// The descriptions from here on hold offsets into the records checked at the top. The compiler
// does not compare the two, so a member that moves needs its static_assert and its bytes changed
// together.
const uint8_t config_req_data[] = {0xc1, 0x10, 0x00, 0x01};
const uint8_t config_resp_data[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const uint8_t log_ind_data[] = {0x01, 0x70, 0x04, 0x00, 0x10, 0x04,  //
                                0x44, 0x10, 0x82, 0x08, 0x10,        //
                                0xc4, 0x11, 0x82, 0x10, 0x10};
const uint8_t push_saved_cal_params_req_data[] = {0x01, 0x00, 0x00,                    //
                                                  0x43, 0x10, 0x07, 0x04, 0x00, 0x00,  //
                                                  0x44, 0x11, 0x07, 0x50, 0x00, 0x00,  //
                                                  0xc4, 0x12, 0x07, 0x9c, 0x00, 0x00};
const uint8_t push_saved_cal_params_resp_data[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const uint8_t cal_params_ind_data[] = {0x44, 0x10, 0x07, 0x04, 0x00, 0x00,  //
                                       0x44, 0x11, 0x07, 0x50, 0x00, 0x00,  //
                                       0xc4, 0x12, 0x07, 0x9c, 0x00, 0x00};
const uint8_t force_crash_req_data[] = {0xc4, 0x10, 0x02, 0x04};
const uint8_t force_crash_resp_data[] = {0x82, 0x07, 0x00, 0x00, 0x01};

// The catalogue picks a message by its position here: the push request is the fourth entry, number
// 3. Inserting one in the middle would shift the later numbers. The size is that of the decoded
// record, and the client's 8192-byte indication buffer has to hold the larger indication, 4116
// bytes.
const qmi_idl_message_table_entry kelm_debug_message_table[] = {
    {sizeof(kelm_debug_config_req_msg_v01), config_req_data},
    {sizeof(kelm_debug_config_resp_msg_v01), config_resp_data},
    {sizeof(kelm_debug_log_ind_msg_v01), log_ind_data},
    {sizeof(kelm_debug_push_saved_cal_params_req_msg_v01), push_saved_cal_params_req_data},
    {sizeof(kelm_debug_push_saved_cal_params_resp_msg_v01), push_saved_cal_params_resp_data},
    {sizeof(kelm_debug_cal_params_ind_msg_v01), cal_params_ind_data},
    {sizeof(kelm_debug_force_crash_req_msg_v01), force_crash_req_data},
    {sizeof(kelm_debug_force_crash_resp_msg_v01), force_crash_resp_data},
};

// Declared ahead because the list below needs the object's address while the object needs the
// list. Without extern, this would be a definition of a const object with no initializer.
extern const qmi_idl_type_table_object kelm_debug_type_table_object;

// The order is fixed by kServiceTable and kCommonTable: the service's own table at 0, the common
// one at 1.
const qmi_idl_type_table_object* const kelm_debug_referenced_tables[] = {
    &kelm_debug_type_table_object,
    &sns_common_qmi_idl_type_table_object_v01,
};

// The type and message counts come from the arrays, so adding an entry updates them by itself.
const qmi_idl_type_table_object kelm_debug_type_table_object = {
    sizeof(kelm_debug_type_table) / sizeof(kelm_debug_type_table[0]),
    sizeof(kelm_debug_message_table) / sizeof(kelm_debug_message_table[0]),
    1,
    kelm_debug_type_table,
    kelm_debug_message_table,
    kelm_debug_referenced_tables,
    nullptr,
};

// ---- Message catalogue ----

constexpr uint16_t kServiceTable = 0;
// Table number within kelm_debug_referenced_tables. QMI_IDL_TYPE16(kCommonTable, 2) is thus the
// third common message, the version request.
constexpr uint16_t kCommonTable = 1;

// Each entry gives the message id, the record that describes it and the greatest encoded length. A
// TLV costs 3 bytes of header: configure is 3 + 1 = 4, force crash 3 + 4 = 7, and the push request
// 4 for its flag plus three blocks of 3 + 70, which is 223.
const qmi_idl_service_message_table_entry kelm_debug_requests[] = {
    {KELM_DEBUG_CANCEL_REQ_V01, QMI_IDL_TYPE16(kCommonTable, 0), 0},
    {KELM_DEBUG_VERSION_REQ_V01, QMI_IDL_TYPE16(kCommonTable, 2), 0},
    {KELM_DEBUG_CONFIG_REQ_V01, QMI_IDL_TYPE16(kServiceTable, 0), 4},
    {KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, QMI_IDL_TYPE16(kServiceTable, 3), 223},
    {KELM_DEBUG_FORCE_CRASH_REQ_V01, QMI_IDL_TYPE16(kServiceTable, 6), 7},
};

// Four of the five are 5 bytes long: a 3-byte header and the two bytes of common_resp. The version
// response adds its two numbers.
const qmi_idl_service_message_table_entry kelm_debug_responses[] = {
    {KELM_DEBUG_CANCEL_RESP_V01, QMI_IDL_TYPE16(kCommonTable, 1), 5},
    {KELM_DEBUG_VERSION_RESP_V01, QMI_IDL_TYPE16(kCommonTable, 3), 17},
    {KELM_DEBUG_CONFIG_RESP_V01, QMI_IDL_TYPE16(kServiceTable, 1), 5},
    {KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_RESP_V01, QMI_IDL_TYPE16(kServiceTable, 4), 5},
    {KELM_DEBUG_FORCE_CRASH_RESP_V01, QMI_IDL_TYPE16(kServiceTable, 7), 5},
};

// The log's 4115 is 3 of header, a 2-byte count, 4096 of log and two counters of 3 + 4. The count
// is thus narrower in the message than in the record. The calibration's 219 is three blocks of 73.
// An indication whose id is not listed here fails to decode, and the client drops it.
const qmi_idl_service_message_table_entry kelm_debug_indications[] = {
    {KELM_DEBUG_LOG_IND_V01, QMI_IDL_TYPE16(kServiceTable, 2), 4115},
    {KELM_DEBUG_CAL_PARAMS_IND_V01, QMI_IDL_TYPE16(kServiceTable, 5), 219},
};

}  // namespace

extern "C" {

// Has external linkage while the arrays it points to stay private, so other code reaches them
// through this object alone.
const qmi_idl_type_table_object sns_common_qmi_idl_type_table_object_v01 = {
    sizeof(common_type_table) / sizeof(common_type_table[0]),
    sizeof(common_message_table) / sizeof(common_message_table[0]),
    1,
    common_type_table,
    common_message_table,
    common_referenced_tables,
    nullptr,
};

// The counts and the lists must both run requests, responses, indications. Decoding with
// QMI_IDL_INDICATION, as the client's callback does, relies on that order.
const qmi_idl_service_object kelm_debug_qmi_idl_service_object_v01 = {
    KELM_DEBUG_V01_IDL_TOOL_VERS,
    KELM_DEBUG_V01_IDL_MAJOR_VERS,
    KELM_DEBUG_SVC_ID_V01,
    KELM_DEBUG_MAX_MSG_LEN_V01,
    {sizeof(kelm_debug_requests) / sizeof(kelm_debug_requests[0]),
     sizeof(kelm_debug_responses) / sizeof(kelm_debug_responses[0]),
     sizeof(kelm_debug_indications) / sizeof(kelm_debug_indications[0])},
    {kelm_debug_requests, kelm_debug_responses, kelm_debug_indications},
    &kelm_debug_type_table_object,
    KELM_DEBUG_V01_IDL_MINOR_VERS,
    nullptr,
};

// Gives out the description just to callers built against the same versions, and null to others.
// All three numbers must match exactly, so even a higher minor version is refused;
// kelm_init_with_timeout passes 1, 3, 6 and has to change along with the version constants.
qmi_idl_service_object_type kelm_debug_get_service_object_internal_v01(int32_t idl_maj_version,
                                                                       int32_t idl_min_version,
                                                                       int32_t library_version) {
  if (idl_maj_version != KELM_DEBUG_V01_IDL_MAJOR_VERS || idl_min_version != KELM_DEBUG_V01_IDL_MINOR_VERS ||
      library_version != KELM_DEBUG_V01_IDL_TOOL_VERS) {
    return nullptr;
  }
  return &kelm_debug_qmi_idl_service_object_v01;
}

}  // extern "C"
