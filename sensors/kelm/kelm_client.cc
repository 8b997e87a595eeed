// libkelm's connection to the kelm_debug service.
#include "sensors/kelm/kelm_client.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "sensors/kelm/kelm.h"
#include "sensors/kelm/kelm_cal.h"
#include "sensors/kelm/kelm_debug_v01.h"
#include "sensors/kelm/kelm_log.h"
#include "sensors/kelm/kelm_logger.h"
#include "sensors/kelm/kelm_settings.h"

namespace {

constexpr unsigned kSendTimeoutMs = 500;
constexpr size_t kIndicationRecordSize = 8192;

// The client in use. Held under the mutex by whoever uses it, so a crash request never sends on a client a
// reconnect is releasing.
std::mutex g_client_mutex;
qmi_client_type g_client = nullptr;

// Taken (never waited for) when a disconnection starts a reconnect thread, released by that thread once the
// old client is gone. The thread that frees it is not the one that took it, so it is a flag rather than a
// mutex.
std::atomic<bool> g_reconnect_guard{false};

double BootSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Starts a detached thread; the error's text when it cannot be started.
template <typename F>
bool StartDetached(F body, std::string* error) {
  try {
    std::thread(body).detach();
    return true;
  } catch (const std::system_error& e) {
    *error = strerror(e.code().value());
    return false;
  }
}

// Takes the client in use out of the shared handle and releases it.
void ReleaseCurrentClient() {
  qmi_client_type client;
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    client = g_client;
    g_client = nullptr;
  }
  if (client == nullptr) return;
  const int rc = qmi_client_release(client);
  if (rc != QMI_NO_ERR) KELM_LOGD("Failed to release client: %d", rc);
}

}  // namespace

namespace kelm {

qmi_client_type CurrentClient() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return g_client;
}

bool TryTakeReconnectGuard() {
  bool expected = false;
  return g_reconnect_guard.compare_exchange_strong(expected, true);
}

void ReleaseReconnectGuard() { g_reconnect_guard.store(false); }

void ReleaseClient() { ReleaseCurrentClient(); }

}  // namespace kelm

bool kelm_init_with_timeout(uint32_t timeout_ms) {
  const double start = BootSeconds();
  qmi_client_type client = nullptr;
  int rc = qmi_client_init_instance(kelm_debug_get_service_object_internal_v01(1, 3, 6), QMI_CLIENT_INSTANCE_ANY,
                                    kelm_debug_qmi_ind_cb, nullptr, nullptr, timeout_ms, &client);
  if (rc != QMI_NO_ERR) {
    KELM_LOGE("Couldn't initialize QMI client: %d", rc);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    g_client = client;
  }
  KELM_LOGD("Connected to KELM debug service in %.3f sec", static_cast<double>(static_cast<float>(BootSeconds() - start)));

  rc = qmi_client_register_error_cb(client, kelm_debug_error_callback, nullptr);
  const bool registered = rc == QMI_NO_ERR;
  if (!registered) KELM_LOGE("Failed to register error callback: %d", rc);

  kelm_debug_config_req_msg_v01 req;
  memset(&req, 0, sizeof(req));
  req.config_valid = 1;
  req.config = 0;
  kelm_debug_config_resp_msg_v01 resp;
  memset(&resp, 0, sizeof(resp));
  rc = qmi_client_send_msg_sync(client, KELM_DEBUG_CONFIG_REQ_V01, &req, sizeof(req), &resp, sizeof(resp),
                                kSendTimeoutMs);
  if (rc != QMI_NO_ERR) {
    KELM_LOGW("Error sending debug configure req: %d", rc);
  } else if (resp.resp.result != 0) {
    KELM_LOGW("Error configuring debug: %u", resp.resp.error);
  }

  kelm_cal_init(client);
  return registered;
}

void kelm_init_async() {
  if (!kelm_init_with_timeout(kelm::CurrentSettings().initial_connect_timeout_ms)) {
    KELM_LOGE("Initial connection failed");
  }
}

void kelm_debug_reconnect_thread() {
  ReleaseCurrentClient();
  kelm::ReleaseReconnectGuard();
  while (!kelm_init_with_timeout(kelm::CurrentSettings().reconnect_timeout_ms)) {
    KELM_LOGI("Still trying to reconnect...");
    // An attempt that connected but could not register its error callback leaves a client whose service is
    // already gone; it is released before the next attempt rather than kept for ever.
    ReleaseCurrentClient();
  }
}

void kelm_debug_error_callback(qmi_client_type, qmi_client_error_type error, void*) {
  if (error != QMI_SERVICE_ERR) return;
  KELM_LOGD("Disconnected from service, trying to reconnect...");
  if (!kelm::TryTakeReconnectGuard()) {
    KELM_LOGI("Reconnect thread already running");
    return;
  }
  std::string failure;
  if (!StartDetached(kelm_debug_reconnect_thread, &failure)) {
    KELM_LOGE("Couldn't start reconnect thread: %s", failure.c_str());
    kelm::ReleaseReconnectGuard();
  }
}

void kelm_debug_qmi_ind_cb(qmi_client_type client, unsigned int msg_id, void* ind_buf, unsigned int ind_buf_len,
                           void*) {
  alignas(8) uint8_t record[kIndicationRecordSize];
  memset(record, 0, sizeof(record));
  const int rc =
      qmi_client_message_decode(client, QMI_IDL_INDICATION, msg_id, ind_buf, ind_buf_len, record, sizeof(record));
  if (rc != QMI_NO_ERR) {
    KELM_LOGE("Error decoding indication 0x%x: %d", msg_id, rc);
    return;
  }
  switch (msg_id) {
    case KELM_DEBUG_CAL_PARAMS_IND_V01:
      kelm_cal_update_params(ind_buf, ind_buf_len, reinterpret_cast<const kelm_debug_cal_params_ind_msg_v01*>(record));
      break;
    case KELM_DEBUG_LOG_IND_V01:
      kelm_logger_handle_log_ind(reinterpret_cast<kelm_debug_log_ind_msg_v01*>(record));
      break;
    default:
      break;
  }
}

extern "C" {

void kelm_init(void) {
  kelm_logger_init();
  std::string failure;
  if (!StartDetached(kelm_init_async, &failure)) KELM_LOGE("Couldn't start kelm_init thread: %s", failure.c_str());
}

void kelm_trigger_crash(uint32_t reason) {
  KELM_LOGE("Forcing SLPI crash with reason code: 0x%x", reason);
  kelm_debug_force_crash_req_msg_v01 req;
  memset(&req, 0, sizeof(req));
  req.reason_code_valid = 1;
  req.reason_code = reason;
  kelm_debug_force_crash_resp_msg_v01 resp;
  memset(&resp, 0, sizeof(resp));
  std::lock_guard<std::mutex> lock(g_client_mutex);
  const int rc = qmi_client_send_msg_sync(g_client, KELM_DEBUG_FORCE_CRASH_REQ_V01, &req, sizeof(req), &resp,
                                          sizeof(resp), kSendTimeoutMs);
  if (rc != QMI_NO_ERR) KELM_LOGW("Error sending force crash req: %d", rc);
}

}  // extern "C"
