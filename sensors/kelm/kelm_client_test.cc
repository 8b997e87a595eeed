// libkelm's client against the simulated kelm_debug service: start-up, reconnect, indications and the
// forced crash. The service runs in process, or as the kelm_debug_simd program for the reconnect.
#include "sensors/kelm/kelm_client.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim_control.h"
#include "platform/qmi/qmi_transport.h"
#include "sensors/kelm/kelm.h"
#include "sensors/kelm/kelm_cal.h"
#include "sensors/kelm/kelm_settings.h"
#include "sensors/kelm/kelm_test_root.h"

#include "platform/temp_folder.h"
namespace base_testing {
// gtest finds PrintTo by the namespace of its argument, so it has to live beside AndroidLogEntry.
// Elsewhere it would not be found and failed log comparisons would print raw bytes.
void PrintTo(const AndroidLogEntry& e, std::ostream* os) { *os << e.priority << " " << e.tag << " \"" << e.text << "\""; }
}  // namespace base_testing

namespace {

namespace fs = std::filesystem;
using base_testing::AndroidLogEntry;
using platform::qmi::KelmDebugSim;
using platform::qmi::ToHex;
using namespace std::chrono_literals;

// Android's own priority numbers. They rise with severity, so `>= kError` keeps errors and
// anything worse.
constexpr int kDebug = 3, kInfo = 4, kWarn = 5, kError = 6;
constexpr char kConfigureBody[] = "10010000";  // TLV 0x10: config 0
// TLV 0x01, length 1, value 0: the flag for saved parameters is off and no sensor block follows
// it.
constexpr char kPushWithoutSavedParams[] = "01010000";

const std::string& Root() { return kelm_testing::TestRoot(); }

// Everything logged so far, gathered from the capture as it comes.
class Log {
 public:
  // Moves what the capture holds to the end of entries_, which so keeps the whole history since
  // the last Clear. The other members gather before they look, because the client logs from
  // threads of its own.
  void Gather() {
    for (auto& e : base_testing::TakeAndroidLog()) entries_.push_back(std::move(e));
  }
  // Waits (bounded) until `pred` holds for the entries gathered.
  bool WaitFor(const std::function<bool(const std::vector<AndroidLogEntry>&)>& pred,
               std::chrono::milliseconds timeout = 10s) {
    // The predicate is tried before the deadline is checked, so it runs at least once even with a
    // zero timeout. It runs again over all entries every 2 ms, and some tests use it to poll a
    // file or the service instead of the log.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Gather();
      if (pred(entries_)) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // A snapshot of exact matches in priority, tag and text. It does not wait, so a count of 0 or 1
  // proves something only once the work that would log the line is known to be over.
  size_t Count(const AndroidLogEntry& entry) {
    Gather();
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Satisfied by n or more matches; use Count where an extra line must fail the test.
  bool WaitForCount(const AndroidLogEntry& entry, size_t n, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&](const auto& all) { return static_cast<size_t>(std::count(all.begin(), all.end(), entry)) >= n; },
                   timeout);
  }
  // The reference is to the live vector: another call on this object may grow it, so do not make
  // one while iterating over the result.
  std::vector<AndroidLogEntry>& entries() {
    Gather();
    return entries_;
  }
  // Gathers first so that lines still waiting in the capture are dropped too; otherwise they would
  // turn up in the next check.
  void Clear() {
    Gather();
    entries_.clear();
  }

 private:
  std::vector<AndroidLogEntry> entries_;
};

// One "id:hex" string per request in order of arrival: message 2 with bytes 10 01 00 00 becomes
// "2:10010000". Comparing whole lists therefore checks the order as well.
std::vector<std::string> Bodies(const std::vector<KelmDebugSim::ReceivedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(std::to_string(r.msg_id) + ":" + ToHex(r.body));
  return out;
}

class KelmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cal.bin left by an earlier test would turn the expected empty push into one with saved
    // parameters.
    fs::remove_all(Root() + "/data");
    fs::create_directories(Root() + "/data/vendor/sensors/log");
    fs::create_directories(Root() + "/props");
    std::string dir_path = platform_testing::TempPath("kelm-client-qmi-XXXXXX");
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    setenv(platform::qmi::kRunDirVariable, run_dir_.c_str(), 1);
    base_testing::InstallAndroidLogCapture();
    kelm::Settings settings;
    // The long first limit leaves room for a service that starts late; the short reconnect limit
    // lets several attempts fail within one brief outage.
    settings.initial_connect_timeout_ms = 5000;
    settings.reconnect_timeout_ms = 100;
    kelm::SetSettings(settings);
    log_.Clear();
  }
  void TearDown() override {
    // The client goes before the service. In the other order it would see the service leave and
    // start a detached reconnect thread that could run on into the next test.
    kelm::ReleaseClient();
    sim_.reset();
    fs::remove_all(run_dir_);
    kelm::SetSettings(kelm::Settings());
  }

  void StartSim() {
    sim_ = std::make_unique<KelmDebugSim>(run_dir_);
    ASSERT_TRUE(sim_->Start());
  }

  // kelm_init against the running service, through the configure and push requests.
  void InitAndWaitForSetUp() {
    // kelm_init returns at once and connects on a detached thread, so both waits are needed. The
    // count of 2 covers configure and push, which assumes a simulator with no earlier requests
    // recorded.
    kelm_init();
    ASSERT_TRUE(sim_->WaitForRequests(2, 10000ms));
    ASSERT_TRUE(log_.WaitFor([](const auto& all) {
      for (const auto& e : all) {
        if (e.priority == kDebug && e.tag == "KELM" && e.text.rfind("Connected to KELM debug service in ", 0) == 0) return true;
      }
      return false;
    }));
  }

  bool ConnectedLineIsWellFormed() {
    // "Connected to KELM debug service in <seconds>.<three digits> sec"
    const std::string prefix = "Connected to KELM debug service in ";
    int n = 0;
    for (const auto& e : log_.entries()) {
      // The short prefix also catches a line whose later wording is wrong, so that it fails the
      // check below instead of being skipped.
      if (e.text.rfind("Connected to KELM", 0) != 0) continue;
      if (e.text.rfind(prefix, 0) != 0 || e.priority != kDebug) return false;
      const std::string seconds = e.text.substr(prefix.size());
      const size_t point = seconds.find('.');
      // With "0.012 sec" the point is at 1, and the text from 1 + 4 on must be exactly " sec". A
      // point at 0 means there are no whole seconds.
      if (point == 0 || point == std::string::npos || seconds.substr(point + 4) != " sec") return false;
      for (size_t i = 0; i < point + 4; ++i) {
        if (i != point && !isdigit(static_cast<unsigned char>(seconds[i]))) return false;
      }
      ++n;
    }
    return n == 1;
  }

  std::string run_dir_;
  std::unique_ptr<KelmDebugSim> sim_;
  Log log_;
};

TEST_F(KelmClientTest, StartUpConnectsThenConfiguresAndPushesTheCalibration) {
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved calibration" : "no saved calibration");
    // Both cases share one fixture, so each pass undoes the previous one by hand: client, saved
    // file, then simulator.
    kelm::ReleaseClient();
    fs::remove(Root() + "/data/vendor/sensors/cal.bin");
    if (saved) {
      // An accelerometer-only report (TLV 0x10: 70 bytes of parameters).
      std::vector<uint8_t> raw = {0x10, 70, 0};
      raw.resize(3 + 70, 0);
      // offset[1] is the second float, bytes 4 to 7 after the 3-byte header. 1.0f is 0x3f800000,
      // stored low byte first, so just bytes 6 and 7 are not zero. The raw bytes and the decoded
      // record below must say the same.
      raw[3 + 6] = 0x80;  // offset[1] = 1.0f
      raw[3 + 7] = 0x3f;
      kelm_debug_cal_params_ind_msg_v01 ind;
      std::memset(&ind, 0, sizeof(ind));
      ind.accel_valid = 1;
      ind.accel.offset[1] = 1.0f;
      kelm_cal_update_params(raw.data(), static_cast<unsigned>(raw.size()), &ind);
    }
    // Assigning a new simulator would construct it before destroying the old one, leaving two on
    // the same run directory for a moment.
    sim_.reset();
    StartSim();
    log_.Clear();
    InitAndWaitForSetUp();
    EXPECT_TRUE(ConnectedLineIsWellFormed());
    const auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Bodies(requests)[0], std::string("2:") + kConfigureBody);
    EXPECT_EQ(requests[1].msg_id, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01);
    const auto pushed = sim_->LastPushedCalibration();
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(pushed->saved_params_available, saved ? 1 : 0);
    EXPECT_EQ(pushed->accel_valid, saved ? 1 : 0);
    EXPECT_EQ(pushed->accel.offset[1], saved ? 1.0f : 0.0f);
    if (!saved) {
      EXPECT_EQ(ToHex(requests[1].body), kPushWithoutSavedParams);
    }
    EXPECT_NE(kelm::CurrentClient(), nullptr);
  }
}

TEST_F(KelmClientTest, ServiceThatAppearsLateIsStillReached) {
  sim_ = std::make_unique<KelmDebugSim>(run_dir_);
  kelm_init();
  // Lets the connection attempt begin while nothing is listening. kelm_init makes a single
  // attempt, so success shows that this attempt itself waited for the service.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sim_->Start());
  ASSERT_TRUE(sim_->WaitForRequests(2, 10000ms));
  EXPECT_EQ(Bodies(sim_->Requests()),
            (std::vector<std::string>{std::string("2:") + kConfigureBody, std::string("4:") + kPushWithoutSavedParams}));
}

TEST_F(KelmClientTest, ServiceThatNeverAppearsEndsTheStartUpQuietly) {
  kelm::Settings settings = kelm::CurrentSettings();
  settings.initial_connect_timeout_ms = 50;
  kelm::SetSettings(settings);
  kelm_init();
  const AndroidLogEntry failed{kError, "KELM", "Initial connection failed"};
  ASSERT_TRUE(log_.WaitForCount(failed, 1));
  // The inner failure is logged first, then the start-up thread's own line.
  const std::vector<AndroidLogEntry> expected = {{kError, "KELM", "Couldn't initialize QMI client: -3"}, failed};
  std::vector<AndroidLogEntry> got;
  for (const auto& e : log_.entries()) {
    if (e.priority >= kError) got.push_back(e);
  }
  EXPECT_EQ(got, expected);
  // No second attempt follows.
  std::this_thread::sleep_for(200ms);
  // The pause is four times the 50 ms limit, long enough for a second attempt to have failed and
  // logged.
  EXPECT_EQ(log_.Count({kError, "KELM", "Couldn't initialize QMI client: -3"}), 1u);
  EXPECT_EQ(kelm::CurrentClient(), nullptr);
}

TEST_F(KelmClientTest, ConfigureAnswersAndSendFailuresAreLogged) {
  StartSim();
  KelmDebugSim::Answer refused;
  // The send itself succeeds here; the refusal is in the response, which is why error 7 is logged
  // by a different branch from a failed send.
  refused.result = 1;
  refused.error = 7;
  sim_->SetAnswer(KELM_DEBUG_CONFIG_REQ_V01, refused);
  InitAndWaitForSetUp();
  EXPECT_TRUE(log_.WaitForCount({kWarn, "KELM", "Error configuring debug: 7"}, 1));
  // The next attempt stores its handle over the current one, so the current client has to be
  // released first.
  kelm::ReleaseClient();

  KelmDebugSim::Answer silent;
  silent.mode = KelmDebugSim::Answer::Mode::kNoAnswer;
  sim_->SetAnswer(KELM_DEBUG_CONFIG_REQ_V01, silent);
  sim_->ClearRequests();
  // Runs on this thread, so its lines are complete on return and Count needs no wait. It still
  // returns true after the 500 ms send limit passes, since the result depends on registering the
  // error callback, not on the configure request.
  EXPECT_TRUE(kelm_init_with_timeout(1000));
  EXPECT_EQ(log_.Count({kWarn, "KELM", "Error sending debug configure req: -3"}), 1u);
  ASSERT_TRUE(sim_->WaitForRequests(2, 5000ms));  // the push still goes out
}

TEST_F(KelmClientTest, IndicationsReachTheCalibrationStoreAndTheLogCapture) {
  StartSim();
  InitAndWaitForSetUp();
  kelm_debug_cal_params_ind_msg_v01 cal;
  std::memset(&cal, 0, sizeof(cal));
  cal.gyro_valid = 1;
  cal.gyro.offset[1] = 0.25f;
  ASSERT_EQ(sim_->SendCalibrationIndication(cal), QMI_NO_ERR);
  const std::string bin = Root() + "/data/vendor/sensors/cal.bin";
  ASSERT_TRUE(log_.WaitFor([&](const auto&) { return fs::exists(bin); }));

  kelm_debug_log_ind_msg_v01 ind;
  std::memset(&ind, 0, sizeof(ind));
  // The first four bytes are 0x3039 = 12345, low byte first, which is printed as 12.345. The text
  // "hub" ends with a zero byte, and log_len counts all 10 bytes.
  const uint8_t entry[] = {0x39, 0x30, 0, 0, 1, 2, 'h', 'u', 'b', 0};
  std::memcpy(ind.log, entry, sizeof(entry));
  ind.log_len = sizeof(entry);
  ASSERT_EQ(sim_->SendLogIndication(ind), QMI_NO_ERR);
  EXPECT_TRUE(log_.WaitForCount({kInfo, "VSC", "@  12.345: hub"}, 1));

  // Outside input the client cannot decode is reported and dropped.
  ASSERT_EQ(sim_->SendRawIndication(KELM_DEBUG_LOG_IND_V01, {0x01, 0x05, 0x00, 1, 2}), QMI_NO_ERR);
  // Message 9 has no entry in the service description. The log indication before it fails
  // differently: its TLV announces 5 bytes and 2 follow.
  ASSERT_EQ(sim_->SendRawIndication(0x0009, {}), QMI_NO_ERR);
  EXPECT_TRUE(log_.WaitForCount({kError, "KELM", "Error decoding indication 0x9: -51"}, 1));
  EXPECT_TRUE(log_.WaitFor([](const auto& all) {
    for (const auto& e : all) {
      if (e.text.rfind("Error decoding indication 0x3: ", 0) == 0) return true;
    }
    return false;
  }));
}

TEST_F(KelmClientTest, ForcedCrashSendsItsReasonAndLogsTheOutcome) {
  // Before any connection there is no client: the request fails as a send error.
  kelm_trigger_crash(0x77);
  EXPECT_EQ(log_.entries(), (std::vector<AndroidLogEntry>{{kError, "KELM", "Forcing SLPI crash with reason code: 0x77"},
                                                           {kWarn, "KELM", "Error sending force crash req: " + std::to_string(QMI_CLIENT_INVALID_ARG)}}));
  StartSim();
  sim_->SetRestartDelay(50ms);
  InitAndWaitForSetUp();
  sim_->ClearRequests();
  log_.Clear();
  kelm_trigger_crash(0xAB);
  // Just the first line is compared, because the disconnection and reconnect may already be adding
  // theirs.
  EXPECT_EQ(log_.entries().front(), (AndroidLogEntry{kError, "KELM", "Forcing SLPI crash with reason code: 0xab"}));
  // The processor restarts and the client comes back to it.
  ASSERT_TRUE(sim_->WaitForRequests(3, 10000ms));
  // The first request went out on the old connection, the other two on the new one. The crash body
  // is TLV 0x10, length 4, then reason 0xab low byte first.
  EXPECT_EQ(Bodies(sim_->Requests()),
            (std::vector<std::string>{"6:100400ab000000", std::string("2:") + kConfigureBody,
                                      std::string("4:") + kPushWithoutSavedParams}));
  for (const auto& e : log_.entries()) EXPECT_EQ(e.text.find("Error sending force crash req"), std::string::npos);
}

TEST_F(KelmClientTest, SecondNoticeWhileTheGuardIsHeldStartsNothing) {
  StartSim();
  InitAndWaitForSetUp();
  const qmi_client_type client = kelm::CurrentClient();
  log_.Clear();
  // Only the service's going away counts.
  for (const int code : {-1, -3, 1}) kelm_debug_error_callback(client, code, nullptr);
  EXPECT_TRUE(log_.entries().empty());

  // Holding the guard here plays the part of a reconnect thread that has not yet released the old
  // client.
  ASSERT_TRUE(kelm::TryTakeReconnectGuard());
  kelm_debug_error_callback(client, QMI_SERVICE_ERR, nullptr);
  kelm::ReleaseReconnectGuard();
  EXPECT_EQ(log_.entries(), (std::vector<AndroidLogEntry>{{kDebug, "KELM", "Disconnected from service, trying to reconnect..."},
                                                           {kInfo, "KELM", "Reconnect thread already running"}}));
  std::this_thread::sleep_for(50ms);
  // A reconnect thread would begin by releasing the current client, so an unchanged handle and no
  // requests beyond the two of the set-up show that none ran.
  EXPECT_EQ(kelm::CurrentClient(), client);
  EXPECT_EQ(sim_->Requests().size(), 2u);
}

// ---- The service as a program of its own ----

class KelmClientProcessTest : public KelmClientTest {
 protected:
  void StartDaemon() {
    pid_ = platform::qmi::SpawnKelmDebugSimd(KELM_DEBUG_SIMD_PATH, run_dir_);
    ASSERT_GE(pid_, 0);
  }
  void TearDown() override {
    kelm::ReleaseClient();
    // The check matters: kill with -1 would signal every process the user may signal, and with 0
    // the test's own group. waitpid then reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Comes last because it removes the run directory the program was using. Its own client
    // release finds nothing left to do.
    KelmClientTest::TearDown();
  }
  std::string Command(const std::string& line) { return platform::qmi::KelmDebugSimCommand(run_dir_, line); }

  pid_t pid_ = -1;
};

TEST_F(KelmClientProcessTest, ServiceRestartIsFollowedByReconnectConfigureAndPush) {
  StartDaemon();
  kelm_init();
  ASSERT_TRUE(log_.WaitFor([&](const auto&) { return Command("requests") == "ok 2 2:10010000 4:01010000"; }));
  const qmi_client_type first = kelm::CurrentClient();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Command("clear"), "ok");
  log_.Clear();

  ASSERT_EQ(Command("restart 400"), "ok");  // away for four reconnect attempts
  // The reply must match in full, so a repeated configure or push would keep this from ever
  // holding.
  ASSERT_TRUE(log_.WaitFor([&](const auto&) { return Command("requests") == "ok 2 2:10010000 4:01010000"; }));
  EXPECT_TRUE(log_.WaitForCount({kInfo, "KELM", "Still trying to reconnect..."}, 1));
  EXPECT_EQ(log_.entries().front(), (AndroidLogEntry{kDebug, "KELM", "Disconnected from service, trying to reconnect..."}));
  EXPECT_EQ(log_.Count({kDebug, "KELM", "Disconnected from service, trying to reconnect..."}), 1u);
  EXPECT_EQ(log_.Count({kError, "KELM", "Failed to register error callback: -2"}), 0u);
  ASSERT_TRUE(log_.WaitFor([](const auto& all) {
    for (const auto& e : all) {
      if (e.text.rfind("Connected to KELM debug service in ", 0) == 0) return true;
    }
    return false;
  }));
  // The old client was released: one client is connected, the new one.
  EXPECT_EQ(Command("clients"), "ok 1");
  EXPECT_NE(kelm::CurrentClient(), nullptr);
}

}  // namespace
