// libkelm's client of the kelm_debug service: the start-up and reconnect threads and the callbacks the QMI
// library calls.
#ifndef SENSORS_KELM_KELM_CLIENT_H_
#define SENSORS_KELM_KELM_CLIENT_H_

#include <stdint.h>

#include "platform/qmi/qmi_client.h"

// Body of the start-up thread: one connection attempt within the initial limit.
void kelm_init_async();
// One connection attempt with its set-up (error callback, debug configuration, calibration push); true when
// connected with the error callback registered.
bool kelm_init_with_timeout(uint32_t timeout_ms);
void kelm_debug_qmi_ind_cb(qmi_client_type client, unsigned int msg_id, void* ind_buf, unsigned int ind_buf_len,
                           void* ind_cb_data);
void kelm_debug_error_callback(qmi_client_type client, qmi_client_error_type error, void* err_cb_data);
// Body of a reconnect thread.
void kelm_debug_reconnect_thread();

namespace kelm {

// The client handle in use now (null before the first connection).
qmi_client_type CurrentClient();

// For tests: the reconnect guard's try-lock and release, and the release of the client in use.
bool TryTakeReconnectGuard();
void ReleaseReconnectGuard();
void ReleaseClient();

}  // namespace kelm

#endif  // SENSORS_KELM_KELM_CLIENT_H_
