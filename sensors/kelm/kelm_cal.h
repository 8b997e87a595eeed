// Calibration store: keeps the sensor processor's last calibration report in
// /data/vendor/sensors/cal.bin (the indication body as received) and cal.txt (the same as text), and
// pushes the saved calibration back to the processor at every connection.
#ifndef SENSORS_KELM_KELM_CAL_H_
#define SENSORS_KELM_KELM_CAL_H_

#include <stdint.h>
#include <stdio.h>

#include "platform/qmi/qmi_client.h"
#include "sensors/kelm/kelm_debug_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads and decodes cal.bin and sends the push saved calibration request on `client` (without saved
// parameters when there is no usable file).
void kelm_cal_init(qmi_client_type client);

// Saves one calibration parameters indication: `raw` is its encoded body of `len` bytes, `params` the
// decoded record.
void kelm_cal_update_params(const void* raw, unsigned int len, const kelm_debug_cal_params_ind_msg_v01* params);

// Response callback of the push request; frees the response record.
void kelm_cal_push_saved_params_resp_cb(qmi_client_type client, unsigned int msg_id, void* resp_c_struct,
                                        unsigned int resp_c_struct_len, void* resp_cb_data,
                                        qmi_client_error_type transp_err);

// Writes one sensor's section of cal.txt.
void kelm_cal_print_params(FILE* file, const char* name, uint8_t valid, const cal_params* params);

#ifdef __cplusplus
}
#endif

#endif  // SENSORS_KELM_KELM_CAL_H_
