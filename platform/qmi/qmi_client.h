// QMI client library: connects to a service described by its service object, sends requests and delivers
// responses, indications and errors. Indications, asynchronous responses and error notices are delivered
// on a thread of the library (one per client).
//
// Services are reached over Unix-domain sockets in the run directory (VENDOR_QMI_RUN_DIR, default
// /tmp/qmi-<uid>), one socket per service id and instance, so the service may live in this process or in
// another one; see qmi_service.h.
#ifndef PLATFORM_QMI_QMI_CLIENT_H_
#define PLATFORM_QMI_QMI_CLIENT_H_

#include <stdint.h>

#include "platform/qmi/qmi_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int qmi_client_error_type;
typedef struct qmi_client_struct* qmi_client_type;
typedef struct qmi_txn_struct* qmi_txn_handle;
// Platform-specific connection parameters; none are needed here (pass null).
typedef struct qmi_client_os_params qmi_client_os_params;

// Any instance of the service.
#define QMI_CLIENT_INSTANCE_ANY 0xFFFF

typedef void (*qmi_client_ind_cb)(qmi_client_type user_handle, unsigned int msg_id, void* ind_buf,
                                  unsigned int ind_buf_len, void* ind_cb_data);
typedef void (*qmi_client_recv_msg_async_cb)(qmi_client_type user_handle, unsigned int msg_id,
                                             void* resp_c_struct, unsigned int resp_c_struct_len,
                                             void* resp_cb_data, qmi_client_error_type transp_err);
typedef void (*qmi_client_error_cb)(qmi_client_type user_handle, qmi_client_error_type error,
                                    void* err_cb_data);

// Connects to an instance of the service, waiting up to `timeout_ms` for it to appear. 0 and a client
// handle once connected; QMI_TIMEOUT_ERR when no instance answered in time.
qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data,
                                               qmi_client_os_params* os_params, uint32_t timeout_ms,
                                               qmi_client_type* user_handle);

// The error callback is called once, with QMI_SERVICE_ERR (-2), when the service goes away. Registering on
// a client whose service is already gone answers QMI_SERVICE_ERR.
qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void* err_cb_data);

// Sends a request and waits up to `timeout_msecs` for its response, decoded into `resp_c_struct`. Not from
// this client's own callbacks (QMI_INTERNAL_ERR): their thread is the one that receives the response.
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id,
                                               void* req_c_struct, unsigned int req_c_struct_len,
                                               void* resp_c_struct, unsigned int resp_c_struct_len,
                                               unsigned int timeout_msecs);

// Queues a request; 0 when it was sent. The callback is called once, later, with the decoded response and
// transport error 0, or with a non-zero error when no response can come (the service went away, the client
// was released, or the response could not be decoded). `resp_c_struct` must stay valid until then.
qmi_client_error_type qmi_client_send_msg_async(qmi_client_type user_handle, unsigned int msg_id,
                                                void* req_c_struct, unsigned int req_c_struct_len,
                                                void* resp_c_struct, unsigned int resp_c_struct_len,
                                                qmi_client_recv_msg_async_cb resp_cb, void* resp_cb_data,
                                                qmi_txn_handle* txn_handle);

// Closes the connection. Outstanding asynchronous requests get their callback with QMI_SERVICE_ERR before
// this returns (unless called from a callback of this client); no error callback follows.
qmi_client_error_type qmi_client_release(qmi_client_type user_handle);

// Decodes a message of the client's service (an indication body handed to the indication callback).
qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle,
                                                qmi_idl_type_of_message_type req_resp_ind, unsigned int msg_id,
                                                const void* msg_buf, unsigned int msg_buf_len,
                                                void* c_struct, unsigned int c_struct_len);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_QMI_QMI_CLIENT_H_
