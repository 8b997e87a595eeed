// The kelm_debug service of the sensor processor (service id 347): message ids, the decoded records the
// QMI codec fills, and the exported description tables.
#ifndef SENSORS_KELM_KELM_DEBUG_V01_H_
#define SENSORS_KELM_KELM_DEBUG_V01_H_

#include <stdint.h>

#include "platform/qmi/qmi_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELM_DEBUG_V01_IDL_MAJOR_VERS 0x01
#define KELM_DEBUG_V01_IDL_MINOR_VERS 0x03
#define KELM_DEBUG_V01_IDL_TOOL_VERS 0x06
#define KELM_DEBUG_V01_MAX_MESSAGE_ID 0x0006
#define KELM_DEBUG_SVC_ID_V01 347
#define KELM_DEBUG_INSTANCE_ANY_V01 0xFFFF

// Message ids (requests and responses share theirs).
#define KELM_DEBUG_CANCEL_REQ_V01 0x0000
#define KELM_DEBUG_CANCEL_RESP_V01 0x0000
#define KELM_DEBUG_VERSION_REQ_V01 0x0001
#define KELM_DEBUG_VERSION_RESP_V01 0x0001
#define KELM_DEBUG_CONFIG_REQ_V01 0x0002
#define KELM_DEBUG_CONFIG_RESP_V01 0x0002
#define KELM_DEBUG_LOG_IND_V01 0x0003
#define KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01 0x0004
#define KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_RESP_V01 0x0004
#define KELM_DEBUG_CAL_PARAMS_IND_V01 0x0005
#define KELM_DEBUG_FORCE_CRASH_REQ_V01 0x0006
#define KELM_DEBUG_FORCE_CRASH_RESP_V01 0x0006

#define KELM_DEBUG_LOG_MAX_LEN_V01 4096
#define KELM_DEBUG_MAX_MSG_LEN_V01 4115

// Common response of the sensor services: result 0 on success, error the service's code.
typedef struct common_resp {
  uint8_t result;
  uint8_t error;
} common_resp;

// Calibration of one sensor.
typedef struct cal_params {
  float offset[3];
  float offset_temp_celsius;
  float temp_sensitivity[3];
  float temp_intercept[3];
  float scale_factor[3];
  float cross_axis[3];
  uint8_t offset_source;
  uint8_t offset_temp_celsius_source;
  uint8_t temp_sensitivity_source;
  uint8_t temp_intercept_source;
  uint8_t scale_factor_source;
  uint8_t cross_axis_source;
} cal_params;

// The common type table's second type, which no message of this service uses.
typedef struct sns_common_type1 {
  uint32_t value;
  uint8_t flag;
} sns_common_type1;

// Requests without TLVs have a one-byte record.
typedef struct {
  char __placeholder;
} sns_common_cancel_req_msg_v01;

typedef struct {
  common_resp resp;
} sns_common_cancel_resp_msg_v01;

typedef struct {
  char __placeholder;
} sns_common_version_req_msg_v01;

typedef struct {
  common_resp resp;
  uint32_t interface_version_number;
  uint16_t max_message_id;
} sns_common_version_resp_msg_v01;

typedef struct {
  uint8_t config_valid;
  uint8_t config;
} kelm_debug_config_req_msg_v01;

typedef struct {
  common_resp resp;
} kelm_debug_config_resp_msg_v01;

typedef struct {
  uint32_t log_len;
  uint8_t log[KELM_DEBUG_LOG_MAX_LEN_V01];
  uint8_t total_dropped_valid;
  uint32_t total_dropped;
  uint8_t total_messages_valid;
  uint32_t total_messages;
} kelm_debug_log_ind_msg_v01;

typedef struct {
  uint8_t saved_params_available;
  uint8_t accel_valid;
  cal_params accel;
  uint8_t gyro_valid;
  cal_params gyro;
  uint8_t mag_valid;
  cal_params mag;
} kelm_debug_push_saved_cal_params_req_msg_v01;

typedef struct {
  common_resp resp;
} kelm_debug_push_saved_cal_params_resp_msg_v01;

typedef struct {
  uint8_t accel_valid;
  cal_params accel;
  uint8_t gyro_valid;
  cal_params gyro;
  uint8_t mag_valid;
  cal_params mag;
} kelm_debug_cal_params_ind_msg_v01;

typedef struct {
  uint8_t reason_code_valid;
  uint32_t reason_code;
} kelm_debug_force_crash_req_msg_v01;

typedef struct {
  common_resp resp;
} kelm_debug_force_crash_resp_msg_v01;

// Exported description of the service and of the common sensor service types.
extern const qmi_idl_service_object kelm_debug_qmi_idl_service_object_v01;
extern const qmi_idl_type_table_object sns_common_qmi_idl_type_table_object_v01;

// The service object, for exactly the IDL major and minor version and IDL tool version 1, 3 and 6; no
// object for any other triple.
qmi_idl_service_object_type kelm_debug_get_service_object_internal_v01(int32_t idl_maj_version,
                                                                       int32_t idl_min_version,
                                                                       int32_t library_version);

#define kelm_debug_get_service_object_v01()                                                     \
  kelm_debug_get_service_object_internal_v01(KELM_DEBUG_V01_IDL_MAJOR_VERS,                     \
                                             KELM_DEBUG_V01_IDL_MINOR_VERS,                     \
                                             KELM_DEBUG_V01_IDL_TOOL_VERS)

#ifdef __cplusplus
}
#endif

#endif  // SENSORS_KELM_KELM_DEBUG_V01_H_
