// The sensor processor's side of the kelm_debug service, for tests and local runs: answers the cancel,
// version, configure, push and force-crash requests, keeps the last pushed calibration, sends indications
// on command and records every request it received. A force-crash request is answered as set for it (or
// not at all) and then "restarts" the service: every client is dropped and the service comes back after
// the restart delay.
//
// Tests drive it in process through this class, or as the program kelm_debug_simd through its control
// socket (kelm_debug_sim_control.h).
#ifndef PLATFORM_QMI_KELM_DEBUG_SIM_KELM_DEBUG_SIM_H_
#define PLATFORM_QMI_KELM_DEBUG_SIM_KELM_DEBUG_SIM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/qmi/qmi_service.h"
#include "sensors/kelm/kelm_debug_v01.h"

namespace platform {
namespace qmi {

class KelmDebugSim {
 public:
  // How the service answers one request id.
  struct Answer {
    enum class Mode { kRespond, kNoAnswer, kDropConnection };
    Mode mode = Mode::kRespond;
    uint8_t result = 0;
    uint8_t error = 0;
    std::chrono::milliseconds delay{0};
  };

  struct ReceivedRequest {
    uint16_t msg_id = 0;
    std::vector<uint8_t> body;  // as encoded by the client
    int decode_error = QMI_NO_ERR;
  };

  explicit KelmDebugSim(std::string run_dir, uint32_t instance = 0);
  ~KelmDebugSim();

  bool Start();
  void Stop();  // the service goes away: clients get their error callback
  bool running() const;
  // Drops every client and stops; comes back after `delay`.
  void Restart(std::chrono::milliseconds delay);
  void SetRestartDelay(std::chrono::milliseconds delay);
  void SetRefusing(bool refusing);
  void SetAnswer(uint16_t msg_id, const Answer& answer);

  int SendCalibrationIndication(const kelm_debug_cal_params_ind_msg_v01& ind);
  int SendLogIndication(const kelm_debug_log_ind_msg_v01& ind);
  int SendRawIndication(uint16_t msg_id, const std::vector<uint8_t>& body);

  std::vector<ReceivedRequest> Requests() const;
  void ClearRequests();
  // Waits until at least `count` requests were received; false on timeout.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` clients are connected; false on timeout.
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;
  size_t ConnectionCount() const;
  std::optional<kelm_debug_push_saved_cal_params_req_msg_v01> LastPushedCalibration() const;
  int restart_count() const;

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    int connection;
    uint16_t msg_id;
    uint32_t txn;
    common_resp resp;
    bool respond;
    bool restart_after;
  };

  void OnRequest(const Service::Request& request);
  void Respond(const Delayed& d);
  void Worker();

  Service service_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<uint16_t, Answer> answers_;
  std::vector<ReceivedRequest> requests_;
  std::optional<kelm_debug_push_saved_cal_params_req_msg_v01> last_push_;
  std::vector<Delayed> delayed_;
  std::optional<std::chrono::steady_clock::time_point> restart_at_;
  std::chrono::milliseconds restart_delay_{200};
  bool stopping_ = false;
  int restart_count_ = 0;
  std::thread worker_;
};

}  // namespace qmi
}  // namespace platform

#endif  // PLATFORM_QMI_KELM_DEBUG_SIM_KELM_DEBUG_SIM_H_
