// The QMI client library against the kelm_debug service: in one process (the service object) and across
// two processes (the kelm_debug_simd program).
#include "platform/qmi/qmi_client.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim_control.h"
#include "platform/qmi/qmi_transport.h"
#include "sensors/kelm/kelm_debug_v01.h"

#include "platform/temp_folder.h"
namespace {

using platform::qmi::KelmDebugSim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the library delivered on its callbacks.
struct Events {
  // Guards the fields below, which the library's thread writes while the test reads them.
  std::mutex mutex;
  std::condition_variable cv;
  // Message id and a copy of the undecoded body, in order of arrival.
  std::vector<std::pair<unsigned, std::vector<uint8_t>>> indications;
  std::vector<int> errors;
  std::vector<int> async_results;
  // Thread of the latest indication or error; OnAsyncResponse does not record its own.
  std::thread::id callback_thread;

  // Copies taken under the lock: the library's thread may still deliver.
  auto Indications() {
    std::lock_guard<std::mutex> lock(mutex);
    return indications;
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::vector<int> AsyncResults() {
    std::lock_guard<std::mutex> lock(mutex);
    return async_results;
  }
  std::thread::id CallbackThread() {
    std::lock_guard<std::mutex> lock(mutex);
    return callback_thread;
  }

  // The predicate runs with the mutex held, so it must read the fields directly: calling Errors()
  // or another of the copying accessors inside it would lock the same mutex twice. Returns false
  // if the condition still does not hold at the timeout.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
};

void OnIndication(qmi_client_type, unsigned int msg_id, void* buf, unsigned int len, void* data) {
  auto* e = static_cast<Events*>(data);
  std::lock_guard<std::mutex> lock(e->mutex);
  const auto* p = static_cast<const uint8_t*>(buf);
  // The buffer belongs to the library's receive loop and is reused for the next frame, hence the
  // copy.
  e->indications.emplace_back(msg_id, std::vector<uint8_t>(p, p + len));
  e->callback_thread = std::this_thread::get_id();
  e->cv.notify_all();
}

void OnError(qmi_client_type, qmi_client_error_type error, void* data) {
  auto* e = static_cast<Events*>(data);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->errors.push_back(error);
  e->callback_thread = std::this_thread::get_id();
  e->cv.notify_all();
}

// Records only the transport error; the decoded response lands in the buffer that the sender
// supplied.
void OnAsyncResponse(qmi_client_type, unsigned int, void*, unsigned int, void* data, qmi_client_error_type err) {
  auto* e = static_cast<Events*>(data);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->async_results.push_back(err);
  e->cv.notify_all();
}

// Gives each test a run directory of its own, so services and clients of different tests cannot
// meet. Tests use client_ for their main connection and events_ for what its callbacks deliver.
class QmiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_path = platform_testing::TempPath("qmi-test-XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    // qmi_client_init_instance takes no directory argument and looks in the default one, so the
    // variable has to be set before a test connects.
    setenv(platform::qmi::kRunDirVariable, run_dir_.c_str(), 1);
  }
  void TearDown() override {
    // A test that releases client_ itself must set it back to null, or it would be released a
    // second time here.
    if (client_ != nullptr) qmi_client_release(client_);
    std::filesystem::remove_all(run_dir_);
  }

  // Connects client_ and routes its indications and errors to events_. After a timeout client_
  // keeps its former value, which is null as long as the test has cleared it.
  int Connect(uint32_t timeout_ms, uint32_t instance = KELM_DEBUG_INSTANCE_ANY_V01) {
    const int rc = qmi_client_init_instance(kelm_debug_get_service_object_v01(), instance, OnIndication, &events_,
                                            nullptr, timeout_ms, &client_);
    if (rc == QMI_NO_ERR) {
      // Would fail if the service went away between connecting and registering.
      EXPECT_EQ(qmi_client_register_error_cb(client_, OnError, &events_), QMI_NO_ERR);
    }
    return rc;
  }

  common_resp Configure(int* rc) {
    kelm_debug_config_req_msg_v01 req{1, 0};
    kelm_debug_config_resp_msg_v01 resp{};
    // Preset to values the tests do not expect, so a response that was never filled in cannot pass
    // for a real one.
    resp.resp = {0xee, 0xee};
    *rc = qmi_client_send_msg_sync(client_, KELM_DEBUG_CONFIG_REQ_V01, &req, sizeof(req), &resp, sizeof(resp), 500);
    return resp.resp;
  }

  // Sends every request of the service and checks its response.
  void ExchangeEveryRequest() {
    // Sends cancel, version and config synchronously, then the calibration push asynchronously;
    // tests rely on this order when they check the service's record. The forced crash is left out
    // because it takes the service down.
    sns_common_cancel_req_msg_v01 cancel{};
    sns_common_cancel_resp_msg_v01 cancel_resp{};
    EXPECT_EQ(qmi_client_send_msg_sync(client_, KELM_DEBUG_CANCEL_REQ_V01, &cancel, sizeof(cancel), &cancel_resp,
                                       sizeof(cancel_resp), 500),
              QMI_NO_ERR);
    sns_common_version_req_msg_v01 version{};
    sns_common_version_resp_msg_v01 version_resp{};
    EXPECT_EQ(qmi_client_send_msg_sync(client_, KELM_DEBUG_VERSION_REQ_V01, &version, sizeof(version),
                                       &version_resp, sizeof(version_resp), 500),
              QMI_NO_ERR);
    EXPECT_EQ(version_resp.max_message_id, KELM_DEBUG_V01_MAX_MESSAGE_ID);
    int rc;
    const common_resp configured = Configure(&rc);
    EXPECT_EQ(rc, QMI_NO_ERR);
    EXPECT_EQ(configured.result, 0);
    kelm_debug_push_saved_cal_params_req_msg_v01 push;
    // Clears the whole record, so the parts not set below are sent as absent.
    std::memset(&push, 0, sizeof(push));
    push.saved_params_available = 1;
    push.gyro_valid = 1;
    push.gyro.offset[1] = 0.25f;
    kelm_debug_push_saved_cal_params_resp_msg_v01 push_resp{};
    EXPECT_EQ(qmi_client_send_msg_async(client_, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, &push, sizeof(push),
                                        &push_resp, sizeof(push_resp), OnAsyncResponse, &events_, nullptr),
              QMI_NO_ERR);
    // Expects the first asynchronous result in events_, so this helper works once per test.
    // Waiting here also keeps push_resp alive until the library has written it.
    EXPECT_TRUE(events_.WaitFor([&] { return events_.async_results.size() == 1; }));
    EXPECT_EQ(events_.AsyncResults(), std::vector<int>{QMI_NO_ERR});
  }

  std::string run_dir_;
  Events events_;
  qmi_client_type client_ = nullptr;
};

// Checks both ends of the same exchange: what the client gets back and what the service recorded,
// down to the encoded bytes.
TEST_F(QmiClientTest, InProcessServiceAnswersEveryRequestAndRecordsIt) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  ExchangeEveryRequest();

  const auto requests = sim.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].msg_id, KELM_DEBUG_CANCEL_REQ_V01);
  EXPECT_EQ(requests[1].msg_id, KELM_DEBUG_VERSION_REQ_V01);
  EXPECT_EQ(requests[2].msg_id, KELM_DEBUG_CONFIG_REQ_V01);
  // One TLV: type 0x10, length 1 as two bytes with the low one first, then the value 0 from the
  // second field of Configure's request.
  EXPECT_EQ(requests[2].body, (std::vector<uint8_t>{0x10, 0x01, 0x00, 0x00}));
  EXPECT_EQ(requests[3].msg_id, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01);
  const auto pushed = sim.LastPushedCalibration();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->saved_params_available, 1);
  EXPECT_EQ(pushed->accel_valid, 0);
  EXPECT_EQ(pushed->gyro_valid, 1);
  // An exact comparison works because 0.25 has an exact binary representation.
  EXPECT_EQ(pushed->gyro.offset[1], 0.25f);

  // A chosen result and error code.
  sim.SetAnswer(KELM_DEBUG_CONFIG_REQ_V01, {KelmDebugSim::Answer::Mode::kRespond, 1, 9, 0ms});
  int rc;
  const common_resp refused = Configure(&rc);
  // The transport succeeded even though the service refused: rc tells only whether a response
  // arrived and could be decoded, while the refusal is inside the response.
  EXPECT_EQ(rc, QMI_NO_ERR);
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(refused.error, 9);
}

TEST_F(QmiClientTest, IndicationsArriveOnTheLibrarysThreadAsEncodedBodies) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  // Makes sure that the service has taken the connection before the first indication is sent.
  ASSERT_TRUE(sim.WaitForConnections(1, 1000ms));

  kelm_debug_cal_params_ind_msg_v01 cal;
  // Zeroes the padding too, which the memcmp of the decoded record further down compares along
  // with the fields.
  std::memset(&cal, 0, sizeof(cal));
  cal.mag_valid = 1;
  cal.mag.scale_factor[2] = 1.5f;
  ASSERT_EQ(sim.SendCalibrationIndication(cal), QMI_NO_ERR);
  kelm_debug_log_ind_msg_v01 log;
  std::memset(&log, 0, sizeof(log));
  // The three log bytes are 0, 0 and 'x'.
  log.log_len = 3;
  log.log[2] = 'x';
  ASSERT_EQ(sim.SendLogIndication(log), QMI_NO_ERR);
  // A cut-off body: type 0x10 announces 0x50, that is 80, bytes, but only one follows.
  ASSERT_EQ(sim.SendRawIndication(KELM_DEBUG_CAL_PARAMS_IND_V01, {0x10, 0x50, 0x00, 1}), QMI_NO_ERR);
  ASSERT_TRUE(events_.WaitFor([&] { return events_.indications.size() == 3; }));
  // Indications come from the receiving thread, not from the thread that called into the library.
  EXPECT_NE(events_.CallbackThread(), std::this_thread::get_id());

  const auto indications = events_.Indications();
  // Larger than the decoded records; the decoder is told its full size.
  std::vector<uint8_t> record(8192);
  const auto& [cal_id, cal_body] = indications[0];
  EXPECT_EQ(cal_id, KELM_DEBUG_CAL_PARAMS_IND_V01);
  EXPECT_EQ(cal_body.size(), 73u);
  ASSERT_EQ(qmi_client_message_decode(client_, QMI_IDL_INDICATION, cal_id, cal_body.data(),
                                      static_cast<unsigned>(cal_body.size()), record.data(), 8192),
            QMI_NO_ERR);
  EXPECT_EQ(0, std::memcmp(record.data(), &cal, sizeof(cal)));

  const auto& [log_id, log_body] = indications[1];
  EXPECT_EQ(log_id, KELM_DEBUG_LOG_IND_V01);
  // Type 0x01, length 5, then the count 3 in two bytes and the three log bytes: 2 + 3 = 5.
  EXPECT_EQ(log_body, (std::vector<uint8_t>{0x01, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 'x'}));

  const auto& [bad_id, bad_body] = indications[2];
  // The library delivers the damaged body like any other; the damage shows only when the client
  // asks for it to be decoded.
  EXPECT_EQ(qmi_client_message_decode(client_, QMI_IDL_INDICATION, bad_id, bad_body.data(),
                                      static_cast<unsigned>(bad_body.size()), record.data(), 8192),
            QMI_IDL_LIB_MESSAGE_TRUNCATED);
}

// Covers an outstanding asynchronous request, the error callback, and calls made on the client
// afterwards.
TEST_F(QmiClientTest, ServiceGoingAwayGivesTheErrorCallbackAndFailsWhatIsOutstanding) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  // Without an answer the push stays outstanding until the service stops.
  sim.SetAnswer(KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, {KelmDebugSim::Answer::Mode::kNoAnswer, 0, 0, 0ms});
  kelm_debug_push_saved_cal_params_req_msg_v01 push;
  std::memset(&push, 0, sizeof(push));
  kelm_debug_push_saved_cal_params_resp_msg_v01 push_resp{};
  ASSERT_EQ(qmi_client_send_msg_async(client_, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, &push, sizeof(push),
                                      &push_resp, sizeof(push_resp), OnAsyncResponse, &events_, nullptr),
            QMI_NO_ERR);
  // The service must have received the push before it stops, so that the failure comes from the
  // lost connection and not from the send.
  ASSERT_TRUE(sim.WaitForRequests(1, 1000ms));

  sim.Stop();
  ASSERT_TRUE(events_.WaitFor([&] { return !events_.errors.empty(); }));
  EXPECT_EQ(events_.Errors(), std::vector<int>{QMI_SERVICE_ERR});
  // Needs no wait of its own: ReceiveLoop fails the outstanding requests before it calls the error
  // callback.
  EXPECT_EQ(events_.AsyncResults(), std::vector<int>{QMI_SERVICE_ERR});
  EXPECT_NE(events_.CallbackThread(), std::this_thread::get_id());
  int rc;
  // The client is marked as disconnected before its error callback runs, so this is refused
  // without anything being sent.
  Configure(&rc);
  EXPECT_EQ(rc, QMI_SERVICE_ERR);
  EXPECT_EQ(qmi_client_register_error_cb(client_, OnError, &events_), QMI_SERVICE_ERR);
}

// Three ways for a synchronous request to go: no answer until the timeout, an answer within it,
// and a connection lost while waiting.
TEST_F(QmiClientTest, UnansweredSlowAndDroppedRequests) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  int rc;

  sim.SetAnswer(KELM_DEBUG_CONFIG_REQ_V01, {KelmDebugSim::Answer::Mode::kNoAnswer, 0, 0, 0ms});
  const Clock::time_point start = Clock::now();
  Configure(&rc);
  EXPECT_EQ(rc, QMI_TIMEOUT_ERR);
  // 500 ms is the timeout that Configure passes; returning sooner would mean that the wait was cut
  // short.
  EXPECT_GE(Clock::now() - start, 500ms);

  // The 100 ms delay is well inside Configure's 500 ms, so the chosen error code 4 arrives as a
  // normal response.
  sim.SetAnswer(KELM_DEBUG_CONFIG_REQ_V01, {KelmDebugSim::Answer::Mode::kRespond, 0, 4, 100ms});
  EXPECT_EQ(Configure(&rc).error, 4);
  EXPECT_EQ(rc, QMI_NO_ERR);

  // The lost connection wakes the waiting send with QMI_SERVICE_ERR, where silence gave
  // QMI_TIMEOUT_ERR above.
  sim.SetAnswer(KELM_DEBUG_CONFIG_REQ_V01, {KelmDebugSim::Answer::Mode::kDropConnection, 0, 0, 0ms});
  Configure(&rc);
  EXPECT_EQ(rc, QMI_SERVICE_ERR);
  ASSERT_TRUE(events_.WaitFor([&] { return !events_.errors.empty(); }));
  EXPECT_EQ(events_.Errors(), std::vector<int>{QMI_SERVICE_ERR});
}

TEST_F(QmiClientTest, ForcedCrashIsAnsweredThenTheServiceRestarts) {
  KelmDebugSim sim(run_dir_);
  // Long enough for the connection attempt of 100 ms further down to end while the service is
  // still away.
  sim.SetRestartDelay(300ms);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  kelm_debug_force_crash_req_msg_v01 crash;
  std::memset(&crash, 0, sizeof(crash));
  crash.reason_code_valid = 1;
  crash.reason_code = 0x1234;
  kelm_debug_force_crash_resp_msg_v01 resp{};
  EXPECT_EQ(qmi_client_send_msg_sync(client_, KELM_DEBUG_FORCE_CRASH_REQ_V01, &crash, sizeof(crash), &resp,
                                     sizeof(resp), 500),
            QMI_NO_ERR);
  ASSERT_TRUE(events_.WaitFor([&] { return !events_.errors.empty(); }));
  EXPECT_EQ(events_.Errors(), std::vector<int>{QMI_SERVICE_ERR});
  EXPECT_EQ(sim.restart_count(), 1);
  // The handle outlives the service: a client whose connection has ended must still be released,
  // and a new one made to reach the restarted service.
  ASSERT_EQ(qmi_client_release(client_), QMI_NO_ERR);
  client_ = nullptr;

  // Gone for the restart delay, then back.
  EXPECT_EQ(Connect(100), QMI_TIMEOUT_ERR);
  // Three seconds cover what remains of the 300 ms restart delay with a wide margin.
  ASSERT_EQ(Connect(3000), QMI_NO_ERR);
  ExchangeEveryRequest();
  auto requests = sim.Requests();
  ASSERT_FALSE(requests.empty());
  // The service's record survives the restart, so the crash request is still first: type 0x10,
  // length 4, then 0x1234 as 34 12 00 00.
  EXPECT_EQ(requests[0].body, (std::vector<uint8_t>{0x10, 0x04, 0x00, 0x34, 0x12, 0x00, 0x00}));

  // A crash that the service does not answer restarts it all the same: the waiting send fails.
  sim.SetAnswer(KELM_DEBUG_FORCE_CRASH_REQ_V01, {KelmDebugSim::Answer::Mode::kNoAnswer, 0, 0, 0ms});
  // The long timeout separates the two outcomes: QMI_SERVICE_ERR shows that the end of the
  // connection woke the sender, not the clock.
  EXPECT_EQ(qmi_client_send_msg_sync(client_, KELM_DEBUG_FORCE_CRASH_REQ_V01, &crash, sizeof(crash), &resp,
                                     sizeof(resp), 2000),
            QMI_SERVICE_ERR);
  // One error from the first client and one from the second, both recorded in the same events_.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.errors.size() == 2; }));
  EXPECT_EQ(sim.restart_count(), 2);
}

// Carries the result of a send made inside a callback back to the test's thread.
struct SendFromCallback {
  qmi_client_type client = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  // 1 stands for "the callback has not run yet"; the test waits for it to change, so it must
  // differ from the codes the send may return.
  int rc = 1;
};

TEST_F(QmiClientTest, SyncSendFromTheClientsOwnCallbackIsRefusedInsteadOfHanging) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  SendFromCallback state;
  ASSERT_EQ(qmi_client_init_instance(
                kelm_debug_get_service_object_v01(), KELM_DEBUG_INSTANCE_ANY_V01,
                [](qmi_client_type c, unsigned int, void*, unsigned int, void* data) {
                  auto* s = static_cast<SendFromCallback*>(data);
                  kelm_debug_config_req_msg_v01 req{1, 0};
                  kelm_debug_config_resp_msg_v01 resp{};
                  // Refused by the thread check before anything is encoded or sent, so the 500 ms
                  // timeout is never waited out.
                  const int rc = qmi_client_send_msg_sync(c, KELM_DEBUG_CONFIG_REQ_V01, &req, sizeof(req), &resp,
                                                          sizeof(resp), 500);
                  std::lock_guard<std::mutex> lock(s->mutex);
                  s->rc = rc;
                  s->cv.notify_all();
                },
                &state, nullptr, 1000, &client_),
            QMI_NO_ERR);
  ASSERT_TRUE(sim.WaitForConnections(1, 1000ms));
  // The empty body is enough: the indication only has to make the callback run.
  ASSERT_EQ(sim.SendRawIndication(KELM_DEBUG_LOG_IND_V01, {}), QMI_NO_ERR);
  std::unique_lock<std::mutex> lock(state.mutex);
  ASSERT_TRUE(state.cv.wait_for(lock, 3s, [&] { return state.rc != 1; }));
  // Had the send been let through, it would have blocked the one thread able to read its response
  // and ended in a timeout.
  EXPECT_EQ(state.rc, QMI_INTERNAL_ERR);
}

// Covers an absent service, a refusing one, one that starts late, and instances asked for by
// number.
TEST_F(QmiClientTest, ConnectingWaitsForTheServiceUntilItsTimeout) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Connect(200), QMI_TIMEOUT_ERR);
  EXPECT_GE(Clock::now() - start, 200ms);
  // The handle is written only after a successful connection.
  EXPECT_EQ(client_, nullptr);

  // A refusing service counts as absent.
  KelmDebugSim sim(run_dir_);
  // Set before the start, so no connection can slip through. The client sees a handshake that
  // fails and keeps retrying until its deadline.
  sim.SetRefusing(true);
  ASSERT_TRUE(sim.Start());
  EXPECT_EQ(Connect(200), QMI_TIMEOUT_ERR);
  sim.SetRefusing(false);
  sim.Stop();

  // A service that appears while the client waits.
  start = Clock::now();
  // Starts the service from another thread, because Connect blocks this one.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    sim.Start();
  });
  EXPECT_EQ(Connect(5000), QMI_NO_ERR);
  // The time was taken before the thread was created, so a connection cannot come sooner than the
  // 300 ms sleep.
  EXPECT_GE(Clock::now() - start, 300ms);
  late.join();
  // A named instance other than the running one is not found.
  qmi_client_type other = nullptr;
  // A numbered instance is tried at its own socket path only, so the service running as instance 0
  // is not taken instead.
  EXPECT_EQ(qmi_client_init_instance(kelm_debug_get_service_object_v01(), 5, nullptr, nullptr, nullptr, 50, &other),
            QMI_TIMEOUT_ERR);
  EXPECT_EQ(qmi_client_init_instance(kelm_debug_get_service_object_v01(), 0, nullptr, nullptr, nullptr, 50, &other),
            QMI_NO_ERR);
  EXPECT_EQ(qmi_client_release(other), QMI_NO_ERR);
}

// Lets the test wait until the error callback has released its own client.
struct ReleaseFromCallback {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  // A start value that cannot be mistaken for success if the callback never stores its result.
  int rc = -100;
};

// Covers both ways to release: from the test's thread, which waits for the receiving thread, and
// from a callback on the receiving thread itself.
TEST_F(QmiClientTest, ReleaseFailsOutstandingRequestsAndWorksFromTheErrorCallback) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  sim.SetAnswer(KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, {KelmDebugSim::Answer::Mode::kNoAnswer, 0, 0, 0ms});
  kelm_debug_push_saved_cal_params_req_msg_v01 push;
  std::memset(&push, 0, sizeof(push));
  kelm_debug_push_saved_cal_params_resp_msg_v01 push_resp{};
  ASSERT_EQ(qmi_client_send_msg_async(client_, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, &push, sizeof(push),
                                      &push_resp, sizeof(push_resp), OnAsyncResponse, &events_, nullptr),
            QMI_NO_ERR);
  ASSERT_EQ(qmi_client_release(client_), QMI_NO_ERR);
  client_ = nullptr;
  // No wait is needed, as the release joined the receiving thread after it had failed the
  // outstanding push.
  EXPECT_EQ(events_.AsyncResults(), std::vector<int>{QMI_SERVICE_ERR});
  // A release asked for by the client is not reported as the loss of the service.
  EXPECT_TRUE(events_.Errors().empty());

  ReleaseFromCallback state;
  // Kept out of client_ because the callback releases it, and TearDown must not release it again.
  qmi_client_type client = nullptr;
  ASSERT_EQ(qmi_client_init_instance(kelm_debug_get_service_object_v01(), KELM_DEBUG_INSTANCE_ANY_V01, nullptr,
                                     nullptr, nullptr, 1000, &client),
            QMI_NO_ERR);
  ASSERT_EQ(qmi_client_register_error_cb(
                client,
                [](qmi_client_type c, qmi_client_error_type, void* data) {
                  auto* s = static_cast<ReleaseFromCallback*>(data);
                  // Runs on the receiving thread, so it returns without joining; the client is
                  // freed after this callback returns, when ReceiveLoop ends.
                  const int rc = qmi_client_release(c);
                  std::lock_guard<std::mutex> lock(s->mutex);
                  s->rc = rc;
                  s->released = true;
                  s->cv.notify_all();
                },
                &state),
            QMI_NO_ERR);
  // Ends the connection, which brings the error callback and with it the release.
  sim.Stop();
  std::unique_lock<std::mutex> lock(state.mutex);
  ASSERT_TRUE(state.cv.wait_for(lock, 3s, [&] { return state.released; }));
  EXPECT_EQ(state.rc, QMI_NO_ERR);
}

// Talks to the service socket directly, since the client library would refuse to encode these
// messages, then checks that a normal client is still served.
TEST_F(QmiClientTest, MalformedRequestsAreRecordedAndLeaveTheServiceServing) {
  KelmDebugSim sim(run_dir_);
  ASSERT_TRUE(sim.Start());
  // A peer that speaks the transport but sends what no client library would.
  const std::string path = platform::qmi::ServiceSocketPath(run_dir_, KELM_DEBUG_SVC_ID_V01, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // The service id 0x15b, low byte first, as ConnectOnce sends it.
  const uint8_t id[4] = {0x5b, 0x01, 0, 0};
  ASSERT_TRUE(platform::qmi::SendFrame(fd, platform::qmi::FrameKind::kHello, 0, 0, id, 4));
  platform::qmi::Frame hello;
  // The requests go out only after the service has answered the handshake.
  ASSERT_EQ(platform::qmi::ReceiveFrame(fd, &hello), platform::qmi::ReceiveResult::kFrame);
  // Type 0x10 announces five bytes, and none follow.
  const uint8_t cut[] = {0x10, 0x05, 0x00};
  ASSERT_TRUE(platform::qmi::SendFrame(fd, platform::qmi::FrameKind::kRequest, KELM_DEBUG_CONFIG_REQ_V01, 1, cut, 3));
  // 0x0009 is not a message of this service, so its record is expected to carry "message id not
  // found".
  ASSERT_TRUE(platform::qmi::SendFrame(fd, platform::qmi::FrameKind::kRequest, 0x0009, 2, nullptr, 0));
  // Three bytes, too short to be a frame. Neither this packet nor the next one is counted as a
  // request.
  const uint8_t runt[] = {2, 0, 2};
  ASSERT_EQ(send(fd, runt, sizeof(runt), 0), 3);
  const uint8_t unknown_kind[] = {9, 0, 2, 0, 3, 0, 0, 0};
  ASSERT_EQ(send(fd, unknown_kind, sizeof(unknown_kind), 0), 8);
  ASSERT_TRUE(sim.WaitForRequests(2, 1000ms));

  ASSERT_EQ(Connect(1000), QMI_NO_ERR);
  int rc;
  Configure(&rc);
  EXPECT_EQ(rc, QMI_NO_ERR);
  const auto requests = sim.Requests();
  // The two damaged requests and the one from Configure; the short packet and the unknown kind
  // have left no entry.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].decode_error, QMI_IDL_LIB_MESSAGE_TRUNCATED);
  EXPECT_EQ(requests[1].decode_error, QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND);
  EXPECT_EQ(requests[2].decode_error, QMI_NO_ERR);
  close(fd);
}

// ---- Two processes ----

class QmiTwoProcessTest : public QmiClientTest {
 protected:
  // Starts kelm_debug_simd on this test's run directory with additional options.
  void StartDaemon(const std::vector<std::string>& extra) {
    pid_ = platform::qmi::SpawnKelmDebugSimd(KELM_DEBUG_SIMD_PATH, run_dir_, extra);
    ASSERT_GE(pid_, 0);
  }
  int WaitDaemon() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process has been reaped and its id may be given to another one, so TearDown must no
    // longer signal it.
    pid_ = -1;
    return status;
  }
  void TearDown() override {
    // Guards against kill(-1, ...), which would signal every process this user may signal. The
    // kill is for tests that ended before the program's own exit.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Runs last, so the directory is removed only when the program can no longer write to it.
    QmiClientTest::TearDown();
  }
  // Sends one command line through the control socket and gives back the reply.
  std::string Command(const std::string& line) { return platform::qmi::KelmDebugSimCommand(run_dir_, line); }

  pid_t pid_ = -1;
};

// Repeats the exchange across a process boundary, steering the service through its control socket,
// from its delayed start to its regular exit.
TEST_F(QmiTwoProcessTest, ClientAndServiceProgramExchangeEveryMessage) {
  StartDaemon({"--start-delay-ms", "300"});
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(Connect(10000), QMI_NO_ERR);
  // Below the 300 ms start delay on purpose: the program may begin counting before this test takes
  // its start time.
  EXPECT_GE(Clock::now() - start, 250ms);
  ExchangeEveryRequest();
  kelm_debug_force_crash_req_msg_v01 crash;
  // The optional reason code stays unset, so the request has an empty body, listed as "6:-" below.
  std::memset(&crash, 0, sizeof(crash));
  kelm_debug_force_crash_resp_msg_v01 crash_resp{};
  // Message 6 is the forced crash; it is to be answered with result 1, error 3 and no delay.
  ASSERT_EQ(Command("answer 6 respond 1 3 0"), "ok");
  ASSERT_EQ(Command("restart-delay 100"), "ok");
  EXPECT_EQ(qmi_client_send_msg_sync(client_, KELM_DEBUG_FORCE_CRASH_REQ_V01, &crash, sizeof(crash), &crash_resp,
                                     sizeof(crash_resp), 500),
            QMI_NO_ERR);
  EXPECT_EQ(crash_resp.resp.result, 1);
  EXPECT_EQ(crash_resp.resp.error, 3);
  // The crash is answered first and the connection ends afterwards, so the error arrives
  // separately from the response.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.errors.size() == 1; }));
  qmi_client_release(client_);
  client_ = nullptr;
  ASSERT_EQ(Connect(5000), QMI_NO_ERR);

  // The push: TLV 0x01 holding 1, then TLV 0x11 of 70 bytes whose second float is 0.25.
  EXPECT_EQ(Command("requests"), "ok 5 0:- 1:- 2:10010000 4:01010001" "114600" "00000000" "0000803e" +
                                     std::string(2 * 62, '0') + " 6:-");
  // The service counts a client once its one thread has taken the connection, which may come a little
  // after the client's connect returned.
  const Clock::time_point counted_by = Clock::now() + 10s;
  while (Command("clients") != "ok 1" && Clock::now() < counted_by) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Command("clients"), "ok 1");

  // Indications with chosen bodies, a malformed one among them.
  kelm_debug_cal_params_ind_msg_v01 cal;
  std::memset(&cal, 0, sizeof(cal));
  cal.accel_valid = 1;
  cal.accel.offset[0] = -2.0f;
  std::vector<uint8_t> body(300);
  uint32_t len = 0;
  ASSERT_EQ(qmi_idl_message_encode(kelm_debug_get_service_object_v01(), QMI_IDL_INDICATION,
                                   KELM_DEBUG_CAL_PARAMS_IND_V01, &cal, sizeof(cal), body.data(), 300, &len),
            QMI_NO_ERR);
  // Cut to the encoded length, so the same vector serves as the command's argument and as the
  // expected body.
  body.resize(len);
  EXPECT_EQ(Command("ind 5 " + platform::qmi::ToHex(body)), "ok");
  // Two bytes cannot hold a complete TLV, yet they must reach the callback unchanged.
  EXPECT_EQ(Command("ind 3 0102"), "ok");
  // Text that is not hex is turned down by the command, so only two indications are awaited next.
  EXPECT_EQ(Command("ind 3 zz"), "error usage: ind <msg id> <hex body>");
  ASSERT_TRUE(events_.WaitFor([&] { return events_.indications.size() == 2; }));
  const auto indications = events_.Indications();
  EXPECT_EQ(indications[0].first, KELM_DEBUG_CAL_PARAMS_IND_V01);
  EXPECT_EQ(indications[0].second, body);
  EXPECT_EQ(indications[1].second, (std::vector<uint8_t>{0x01, 0x02}));

  // The reply is sent before the service stops, so the command itself still succeeds.
  EXPECT_EQ(Command("exit"), "ok");
  // The first error came from the forced crash, the second comes from this exit.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.errors.size() == 2; }));
  EXPECT_EQ(events_.Errors()[1], QMI_SERVICE_ERR);
  const int status = WaitDaemon();
  // Status 0 shows that the program left its loop and cleaned up, and was not ended by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
