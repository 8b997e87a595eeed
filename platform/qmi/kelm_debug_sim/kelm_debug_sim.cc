/*
 * Plays the service side of the protocol with answers that a test can script. The service hands
 * each request to OnRequest, which records it, looks up the answer set for its id and either
 * replies at once or queues the reply. A worker thread sleeps until the earliest queued reply or
 * pending restart is due, then carries it out. mutex_ guards the scripted answers, the records,
 * the queue and the restart time, and is released before calls into service_. cv_ wakes both the
 * worker and the threads waiting for requests.
 */
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"

#include <cstring>
#include <utility>

namespace platform {
namespace qmi {

using Clock = std::chrono::steady_clock;

KelmDebugSim::KelmDebugSim(std::string run_dir, uint32_t instance)
    : service_(&kelm_debug_qmi_idl_service_object_v01, instance, std::move(run_dir),
               [this](const Service::Request& request) { OnRequest(request); }) {
  // Started in the body, when the members the thread uses have been initialised.
  worker_ = std::thread(&KelmDebugSim::Worker, this);
}

KelmDebugSim::~KelmDebugSim() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  // The worker must be gone before the service is stopped, since a restart falling due could
  // otherwise start it again.
  worker_.join();
  service_.Stop();
}

bool KelmDebugSim::Start() { return service_.Start(); }

void KelmDebugSim::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this, a restart scheduled earlier would bring the service back after the stop.
    restart_at_.reset();
    delayed_.clear();
  }
  service_.Stop();
}

bool KelmDebugSim::running() const { return service_.running(); }

void KelmDebugSim::Restart(std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delayed_.clear();
    ++restart_count_;
  }
  service_.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  // Set only once the service is down: the worker cannot start it before the stop is complete, and
  // the delay counts from that point.
  restart_at_ = Clock::now() + delay;
  cv_.notify_all();
}

void KelmDebugSim::SetRestartDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  restart_delay_ = delay;
}

void KelmDebugSim::SetRefusing(bool refusing) { service_.SetRefusing(refusing); }

void KelmDebugSim::SetAnswer(uint16_t msg_id, const Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[msg_id] = answer;
}

void KelmDebugSim::OnRequest(const Service::Request& request) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({request.msg_id, request.body, request.decode_error});
    // A push that failed to decode is recorded as a request but leaves the last good calibration
    // in place.
    if (request.msg_id == KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01 && request.decode_error == QMI_NO_ERR) {
      kelm_debug_push_saved_cal_params_req_msg_v01 push;
      std::memcpy(&push, request.record.data(), sizeof(push));
      last_push_ = push;
    }
    auto it = answers_.find(request.msg_id);
    // An id with no answer set keeps the default Answer: respond at once with result 0 and error
    // 0.
    if (it != answers_.end()) answer = it->second;
    // notify_all, because the worker and WaitForRequests share cv_; waking just one thread could
    // pick the wrong one.
    cv_.notify_all();
  }
  // A request this side cannot decode gets no answer; the client's wait runs out.
  if (request.decode_error != QMI_NO_ERR) return;
  if (answer.mode == Answer::Mode::kDropConnection) service_.DropConnection(request.connection);
  Delayed d{Clock::now() + answer.delay,
            request.connection,
            request.msg_id,
            request.txn_id,
            {answer.result, answer.error},
            answer.mode == Answer::Mode::kRespond,
            request.msg_id == KELM_DEBUG_FORCE_CRASH_REQ_V01};
  // A force-crash request is queued even when it gets no reply, because the restart still has to
  // happen.
  if (!d.respond && !d.restart_after) return;
  // A force crash goes through the queue even with no delay, so that Restart runs on the worker
  // thread and not inside the service's request callback.
  if (answer.delay.count() == 0 && !d.restart_after) {
    Respond(d);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  delayed_.push_back(d);
  cv_.notify_all();
}

void KelmDebugSim::Respond(const Delayed& d) {
  // d.msg_id is the id of the request, and the response is sent under that same id.
  if (d.msg_id == KELM_DEBUG_VERSION_RESP_V01) {
    sns_common_version_resp_msg_v01 resp{};
    resp.resp = d.resp;
    resp.interface_version_number = KELM_DEBUG_V01_IDL_MINOR_VERS;
    resp.max_message_id = KELM_DEBUG_V01_MAX_MESSAGE_ID;
    service_.Respond(d.connection, d.msg_id, d.txn, &resp, sizeof(resp));
    return;
  }
  // Every other response of the service is a common response alone.
  service_.Respond(d.connection, d.msg_id, d.txn, &d.resp, sizeof(d.resp));
}

void KelmDebugSim::Worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The earliest deadline wins: with a restart due in 200 ms and a reply in 50 ms, the worker
    // wakes after 50.
    std::optional<Clock::time_point> next = restart_at_;
    for (const Delayed& d : delayed_) {
      if (!next || d.due < *next) next = d.due;
    }
    if (!next) {
      cv_.wait(lock);
      continue;
    }
    // Woken before the deadline, the loop starts over, since an earlier entry may have been
    // queued, the queue cleared or stopping_ set.
    if (cv_.wait_until(lock, *next) != std::cv_status::timeout && Clock::now() < *next) continue;
    const Clock::time_point now = Clock::now();
    std::vector<Delayed> due;
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->due <= now) {
        due.push_back(*it);
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
    const bool restart_now = restart_at_ && *restart_at_ <= now;
    if (restart_now) restart_at_.reset();
    const std::chrono::milliseconds restart_delay = restart_delay_;
    // Due entries were taken out under the lock and are handled without it: Restart locks mutex_
    // itself and would deadlock here.
    lock.unlock();
    for (const Delayed& d : due) {
      // The reply goes out first, because Restart then drops the client it is meant for.
      if (d.respond) Respond(d);
      if (d.restart_after) Restart(restart_delay);
    }
    if (restart_now) service_.Start();
    lock.lock();
  }
}

int KelmDebugSim::SendCalibrationIndication(const kelm_debug_cal_params_ind_msg_v01& ind) {
  return service_.SendIndication(-1, KELM_DEBUG_CAL_PARAMS_IND_V01, &ind, sizeof(ind));
}

int KelmDebugSim::SendLogIndication(const kelm_debug_log_ind_msg_v01& ind) {
  return service_.SendIndication(-1, KELM_DEBUG_LOG_IND_V01, &ind, sizeof(ind));
}

int KelmDebugSim::SendRawIndication(uint16_t msg_id, const std::vector<uint8_t>& body) {
  return service_.SendRawIndication(-1, msg_id, body);
}

std::vector<KelmDebugSim::ReceivedRequest> KelmDebugSim::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void KelmDebugSim::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Counts requests since the last ClearRequests, including those that came before this call.
bool KelmDebugSim::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool KelmDebugSim::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  // New connections do not signal cv_, so this polls every 5 ms. The count is tested before the
  // deadline, so a zero timeout still checks once.
  while (service_.Connections().size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t KelmDebugSim::ConnectionCount() const { return service_.Connections().size(); }

std::optional<kelm_debug_push_saved_cal_params_req_msg_v01> KelmDebugSim::LastPushedCalibration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty until a push has been decoded; ClearRequests does not reset it.
  return last_push_;
}

int KelmDebugSim::restart_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Goes up when a restart begins, before the service is stopped, so a higher count does not mean
  // the service is back.
  return restart_count_;
}

}  // namespace qmi
}  // namespace platform
