// The prompt flow of the ConfirmationUI service in this process: the simulated keymaster and
// ConfirmationUI applications, the secure-touch and secure-input stand-ins, and the result callback.
#include <gtest/gtest.h>
#include <android/log.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/properties/properties.h"
#include "platform/secure_ui/secure_input.h"
#include "platform/secure_ui/secure_ui.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_applications.h"
#include "security/confirmationui/confirmatioui_hal/QSEEConfirmationUI.h"

#include "platform/temp_folder.h"
namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {
namespace implementation {
namespace {

using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using platform::trusted_app::Fault;

std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Keeps every result instead of the last one, so that a test can tell a prompt answered once from
// one answered twice.
struct ResultRecord : public IConfirmationResultCallback {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<ResponseCode, std::vector<uint8_t>, std::vector<uint8_t>>> results;

  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& message, const hidl_vec<uint8_t>& token) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Copies the vectors, as the service's buffers need not outlive the call.
    results.emplace_back(error, std::vector<uint8_t>(message), std::vector<uint8_t>(token));
    changed.notify_all();
    return Void();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also accepts a result that came before the wait began. For the same reason
    // `results` must be cleared before the next prompt, or Wait() returns at once with the old
    // answer.
    return changed.wait_for(lock, timeout, [&] { return !results.empty(); });
  }
};

// Runs the real service against an in-process secure world and scripted touch and input sessions.
// The tests set faults and scripts first, start a prompt, then steer the flow by what it logs,
// since its steps show nowhere else.
class PromptFlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    std::string root_path = platform_testing::TempPath("cui-flow-XXXXXX");
    char* root = root_path.data();
    ASSERT_NE(mkdtemp(root), nullptr);
    // Taken after mkdtemp(), which replaces the X's of the template in place.
    property_root_ = root;
    setenv(platform::kPropertyRootVariable, root, 1);
    platform::secure_ui::SetSecureTouchScript({});
    platform::secure_ui::SetSecureInputScript({});
    world_ = std::make_shared<platform::trusted_app::SecureWorld>();
    platform::trusted_app::InstallInProcessSecureWorld(world_);
    callback_ = new ResultRecord();
  }
  void TearDown() override {
    // Comes first: a flow thread still held at a log line could not run to its end while the
    // service is torn down.
    ResetHold();
    service_ = nullptr;
    platform::trusted_app::InstallInProcessSecureWorld(nullptr);
    platform::secure_ui::SetSecureTouchScript({});
    platform::secure_ui::SetSecureInputScript({});
    unsetenv(platform::kPropertyRootVariable);
    const std::string command = "rm -rf " + property_root_;
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // Starts a prompt on a new service. The second timing is the grace period, which the failure
  // tables vary.
  ResponseCode Prompt(const std::string& text = "Pay 10?",
                      PromptTimings timings = {std::chrono::milliseconds(1), std::chrono::milliseconds(30)},
                      const std::vector<UIOption>& options = {UIOption::AccessibilityMagnified}) {
    // Lets go of the old service before the new one is built; the assignment below alone would
    // construct the new one while the old still lives.
    service_ = nullptr;
    service_ = new QSEEConfirmationUI(timings);
    return service_->promptUserConfirmation(callback_, text, hidl_vec<uint8_t>({1, 2}), "en", options);
  }
  // Presses `key`, or taps (x, y), until the prompt has its answer (events before the session is active
  // are dropped).
  void PressUntilAnswered(secure_input::DTupKeyEvent key) {
    // Waits before each press, so no key is sent once an answer is there. 500 rounds of 10 ms give
    // up after about 5 seconds, and the caller's own check then reports the lack of a result.
    for (int i = 0; i < 500 && !callback_->Wait(std::chrono::milliseconds(10)); ++i) {
      platform::secure_ui::InjectKeyEvent(key);
    }
  }
  void TapUntilAnswered(uint32_t x, uint32_t y) {
    for (int i = 0; i < 500 && !callback_->Wait(std::chrono::milliseconds(10)); ++i) {
      platform::secure_ui::InjectTouchEvent(x, y);
    }
  }
  // The next thread that logs exactly `line` is held there until Release() (the flow's thread, at one
  // of its steps).
  void HoldAt(const std::string& line) {
    // Works because the observer blocks the thread that is logging. The match is on the whole
    // text, unlike the substring search of Logged(). Once released, later occurrences of the line
    // pass straight through.
    base_testing::SetAndroidLogObserver([this, line](const base_testing::AndroidLogEntry& entry) {
      if (entry.text != line) return;
      std::unique_lock<std::mutex> lock(hold_mutex_);
      if (hold_released_) return;
      held_ = true;
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [this] { return hold_released_; });
    });
  }
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    // False when no thread has reached the line within 5 seconds.
    return hold_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
  }
  void Release() {
    {
      // Set under the mutex, so the held thread cannot miss the change between testing its
      // predicate and going to sleep.
      std::lock_guard<std::mutex> lock(hold_mutex_);
      hold_released_ = true;
    }
    hold_changed_.notify_all();
  }
  // Needed before a further HoldAt(): hold_released_ stays true after Release() and would let the
  // next thread pass its line unheld.
  void ResetHold() {
    Release();
    base_testing::SetAndroidLogObserver(nullptr);
    std::lock_guard<std::mutex> lock(hold_mutex_);
    held_ = hold_released_ = false;
  }
  // Waits until the secure-input sessions have reported `count` input results.
  static bool AwaitInputResults(int count) {
    for (int i = 0; i < 5000 && platform::secure_ui::InputResultCount() < count; ++i) usleep(1000);
    // Compares for equality, so a session that reported more results than expected fails the check
    // as well as one that timed out below the count.
    return platform::secure_ui::InputResultCount() == count;
  }
  // The ERROR lines of the flow and the service (those of the application client carry its source
  // location and are left out), in order.
  std::vector<std::string> FlowErrors() {
    // Called for its effect: it moves the newly captured lines into entries_, which is read next.
    Log();
    std::vector<std::string> errors;
    for (const auto& [priority, text] : entries_) {
      // rfind() with position 0 can match only at the start, so this is a prefix test.
      if (priority == ANDROID_LOG_ERROR && text.rfind("teeui/include/QSEEApp.h:", 0) != 0) errors.push_back(text);
    }
    return errors;
  }
  // Waits until the log has shown `line`, keeping what it took.
  bool AwaitLogLine(const std::string& line) {
    // Polls for about 5 seconds. It searches everything since the last ClearLog(), so a line
    // logged before this call is found too, and a stale one would be taken for new without that
    // clearing.
    for (int i = 0; i < 5000; ++i) {
      Log();
      for (const auto& text : log_) {
        if (text.find(line) != std::string::npos) return true;
      }
      usleep(1000);
    }
    return false;
  }
  void ClearLog() {
    // Drains the capture first; lines still waiting there would otherwise turn up in the next
    // Log() as if they were new.
    Log();
    log_.clear();
    entries_.clear();
  }
  // Taking entries removes them from the capture, so they are gathered here and the result is the
  // whole log since the last ClearLog(). Neither list has a lock: they are for the test's thread
  // only, and the observer of HoldAt() does not touch them.
  std::vector<std::string> Log() {
    for (auto& entry : base_testing::TakeAndroidLog()) {
      log_.push_back(entry.text);
      entries_.emplace_back(entry.priority, entry.text);
    }
    return log_;
  }
  // Looks once and does not wait; use AwaitLogLine() for a line that may still be coming.
  bool Logged(const std::string& line) {
    for (const auto& text : Log()) {
      if (text.find(line) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<platform::trusted_app::SecureWorld> world_;
  std::string property_root_;
  sp<QSEEConfirmationUI> service_;
  sp<ResultRecord> callback_;
  std::vector<std::string> log_;
  std::vector<std::pair<int, std::string>> entries_;
  // Guards held_ and hold_released_, which the test's thread and the logging thread share.
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool held_ = false;
  bool hold_released_ = false;
};

// Follows one prompt from the grace period to a confirmed result, then reuses the same service for
// a second one that ends in a cancel.
TEST_F(PromptFlowTest, ConfirmedByTheUsersTapWithAVerifiableToken) {
  ASSERT_EQ(Prompt(), ResponseCode::OK);
  // A tap beside the buttons asks for more input; one on the confirm button confirms.
  for (int i = 0; i < 500 && !callback_->Wait(std::chrono::milliseconds(10)); ++i) {
    platform::secure_ui::InjectTouchEvent(10, 10);
    // One unit in from the left and bottom edges, so the button is also tried at its corner and
    // not just in the middle.
    platform::secure_ui::InjectTouchEvent(platform::trusted_app::kConfirmButton.left + 1,
                                          platform::trusted_app::kConfirmButton.bottom - 1);
  }
  ASSERT_EQ(callback_->results.size(), 1u);
  const auto& [code, message, token] = callback_->results[0];
  EXPECT_EQ(code, ResponseCode::OK);
  EXPECT_EQ(message, platform::trusted_app::FormatConfirmationMessage(B("Pay 10?"), {1, 2}));
  // Computed here from the secure world's own key, so the token matches only if the same key
  // reached the ConfirmationUI application.
  const auto expected = platform::trusted_app::HmacSha256(world_->AuthTokenKey(), message);
  EXPECT_EQ(token, std::vector<uint8_t>(expected.begin(), expected.end()));
  // Checks that each step was logged, not the order of the steps.
  for (const char* line : {"Successfully installed HMAC key", "going to sleep for the grace period", "waking up",
                           "Triggering pseudo touch event 1", "Transition to Interactive", "Listener waking up",
                           "Triggering pseudo touch event 2", "Fetching Result", "Result yields 0/OK"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  // The next prompt joins the finished one and runs; the user cancels it with a key.
  callback_->results.clear();
  ClearLog();
  // Calls the service directly, since Prompt() would replace it and there would be no finished
  // prompt to join.
  ASSERT_EQ(service_->promptUserConfirmation(callback_, "Pay 20?", {}, "en", {}), ResponseCode::OK);
  // No key has been pressed yet, so the prompt for 20 is still open and this one must be turned
  // away without disturbing it.
  EXPECT_EQ(service_->promptUserConfirmation(callback_, "Pay 30?", {}, "en", {}), ResponseCode::OperationPending);
  PressUntilAnswered(secure_input::DTupKeyEvent::VOL_DOWN);
  ASSERT_EQ(callback_->results.size(), 1u);
  EXPECT_EQ(callback_->results[0], std::make_tuple(ResponseCode::Canceled, std::vector<uint8_t>(),
                                                   std::vector<uint8_t>()));
}

// Covers failures that come before the prompt is up. They are told by the return value alone, and
// each row also pins the exact error lines and whether the key had been installed by then.
TEST_F(PromptFlowTest, SetUpFailuresAreReturnedWithoutCallback) {
  struct Row {
    const char* name;
    // Null for the rows whose text or options alone cause the failure.
    std::function<void(platform::trusted_app::SecureWorld*)> script;
    std::string text;
    ResponseCode code;
    std::vector<std::string> errors;  // exactly, in order
    // Shows how far the flow got: the rows with true fail only after the key was handed to the
    // ConfirmationUI application.
    bool key_installed;
    std::vector<UIOption> options = {UIOption::AccessibilityMagnified};
  };
  // A fault of `app` for the commands (word0, word1) (-1: any), after `skip` uses that pass.
  auto fault = [](Fault::Kind kind, const char* app, int word0 = -1, int word1 = -1, uint32_t skip = 0,
                  std::vector<uint8_t> answer = {}) {
    Fault f;
    f.kind = kind;
    f.app = app;
    // A word of -1 leaves its match flag off, so the value stored beside it plays no part.
    f.match_word0 = word0 >= 0;
    f.word0 = word0;
    f.match_word1 = word1 >= 0;
    f.word1 = word1;
    f.skip = skip;
    f.answer = std::move(answer);
    return f;
  };
  // The secure-input session reads the keymaster's key first: the flow's own request is the second
  // keymaster start and command.
  auto keymaster = [&](Fault::Kind kind, std::vector<uint8_t> answer = {}) {
    return [&fault, kind, answer](platform::trusted_app::SecureWorld* w) {
      // Skipping one use lets the session's start and key request through and hits the flow's own.
      // Without the skip the session itself fails, which is what the row "no secure-input session"
      // wants.
      w->AddFault(fault(kind, "keymaster64", -1, -1, /*skip=*/1, answer));
    };
  };
  // Keymaster answers: status, key offset, key length.
  const std::vector<uint8_t> kStatus5 = {5, 0, 0, 0, 12, 0, 0, 0, 16, 0, 0, 0};
  // The status reports success and only the length is zero, so the flow has to look at the length
  // as well. It then returns SystemError without an error line.
  const std::vector<uint8_t> kEmptyKey = {0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
  // The install answered with one framed code field: SystemError.
  const std::vector<uint8_t> kInstallRefused = {4, 0, 0, 0, 5, 0, 0, 0};
  // In the fault rows for "confirmationui" the words 0, 1 select the prompt command and 2, 1 the
  // key installation, so one application can fail at either step.
  const Row rows[] = {
      {"message too long", nullptr, std::string(9000, 'x'), ResponseCode::UIErrorMessageTooLong,
       {"PromptUserConfirmationMsg failed: message too long"}, true},
      {"too many options for the window", nullptr, "Pay?", ResponseCode::UIErrorMessageTooLong,
       {"PromptUserConfirmationMsg failed: message too long"}, true, std::vector<UIOption>(3000)},
      {"malformed text", nullptr, "\xff\xfe", ResponseCode::UIErrorMalformedUTF8Encoding,
       {"PromptUserConfirmationMsg failed: UIErrorMalformedUTF8Encoding"}, true},
      {"prompt fails in transport", [&](auto* w) { w->AddFault(fault(Fault::kSendFails, "confirmationui", 0, 1)); },
       "Pay?", ResponseCode::SystemError, {"PromptUserConfirmationMsg failed: -1"}, true},
      {"no secure-input session (it cannot read its key)",
       [&](auto* w) { w->AddFault(fault(Fault::kStartFails, "keymaster64")); }, "Pay?", ResponseCode::SystemError,
       {"Failed to connect to secure input method"}, false},
      {"keymaster does not start", keymaster(Fault::kStartFails), "Pay?", ResponseCode::SystemError,
       {"Failed to connect to keymaster TA"}, false},
      {"key request fails in transport", keymaster(Fault::kSendFails), "Pay?", ResponseCode::SystemError,
       {"Failed to issue get auth token key request"}, false},
      {"keymaster answers a status", keymaster(Fault::kAnswer, kStatus5), "Pay?", ResponseCode::SystemError,
       {"Failed to get HMAC key blob from keymaster. Keymaster returned: 5"}, false},
      {"keymaster answers an empty key", keymaster(Fault::kAnswer, kEmptyKey), "Pay?", ResponseCode::SystemError,
       {}, false},
      {"no ConfirmationUI application", [&](auto* w) { w->AddFault(fault(Fault::kStartFails, "confirmationui")); },
       "Pay?", ResponseCode::SystemError, {"Failed to connect to ConfirmationUI TA"}, false},
      {"install fails in transport", [&](auto* w) { w->AddFault(fault(Fault::kSendFails, "confirmationui", 2, 1)); },
       "Pay?", ResponseCode::SystemError, {"Failed to issue install HMAC key request"}, false},
      {"install answered not OK",
       [&](auto* w) { w->AddFault(fault(Fault::kAnswer, "confirmationui", 2, 1, 0, kInstallRefused)); }, "Pay?",
       ResponseCode::SystemError, {"Installation of HMAC key failed 5"}, false},
      {"grab fails", [&](auto*) { platform::secure_ui::SetSecureInputScript({true, false}); }, "Pay?",
       ResponseCode::SystemError, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Old faults go before the row's script runs; cleared later, the row's own fault would be lost
    // too.
    world_->ClearFaults();
    platform::secure_ui::SetSecureInputScript({});
    if (row.script) row.script(world_.get());
    // Cleared just before the prompt, because the error lines below are compared as a complete
    // list.
    ClearLog();
    EXPECT_EQ(Prompt(row.text, {std::chrono::milliseconds(1), std::chrono::milliseconds(30)}, row.options), row.code);
    // Dropped before the checks, so the log and the session count are read after the service's
    // teardown.
    service_ = nullptr;
    EXPECT_EQ(FlowErrors(), row.errors);
    const std::vector<std::string> log = Log();
    // Counts whole lines that are equal, so a second installation would fail the row as well.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Successfully installed HMAC key"), row.key_installed ? 1 : 0);
    // Every application the prompt started is shut down again.
    EXPECT_EQ(world_->SessionCount(), 0);
    EXPECT_TRUE(callback_->results.empty());
  }
}

// Covers what goes wrong once promptUserConfirmation() has returned OK. The caller can then learn
// of it only through the callback, which must come exactly once and with empty message and token.
TEST_F(PromptFlowTest, LaterFailuresReachTheCallback) {
  struct Row {
    const char* name;
    std::function<void(PromptFlowTest*)> script;  // before the prompt
    std::function<void(PromptFlowTest*)> during;  // once the prompt is up
    ResponseCode code;
    const char* line;
    // The rows that end the touch session in the grace period use 30 seconds. Wait() gives up
    // after 5, so they pass only if the end of the session wakes the flow early.
    std::chrono::milliseconds grace = std::chrono::milliseconds(200);
  };
  // The touch session (which will end with `end_result`) ends once the flow has logged `line`: the
  // grace period of those rows is long, so an end in it reaches the flow while it waits there.
  auto touch_ending_with = [](int end_result) {
    return [end_result](PromptFlowTest*) {
      platform::secure_ui::SecureTouchScript s;
      s.end_result = end_result;
      platform::secure_ui::SetSecureTouchScript(s);
    };
  };
  auto end_touch_after = [](const char* line) {
    return [line](PromptFlowTest* t) {
      // A failed ASSERT leaves only this lambda. The row's loop goes on and waits for the
      // callback.
      ASSERT_TRUE(t->AwaitLogLine(line));
      EXPECT_TRUE(platform::secure_ui::EndSecureTouchSession());
    };
  };
  // The ConfirmationUI application's sends of one command (protocol, command) fail with `error`.
  auto send_fails = [](uint32_t protocol, uint32_t command, int error) {
    return [protocol, command, error](PromptFlowTest* t) {
      Fault f;
      f.kind = Fault::kSendFails;
      f.app = "confirmationui";
      f.match_word0 = f.match_word1 = true;
      f.word0 = protocol;
      f.word1 = command;
      f.error = error;
      t->world_->AddFault(f);
    };
  };
  const char* kGrace = "going to sleep for the grace period";
  const char* kInteractive = "Transition to Interactive";
  const Row rows[] = {
      {"touch ends in the grace period", touch_ending_with(0), end_touch_after(kGrace), ResponseCode::Aborted,
       "Quitting prematurely due to terminating touch session", std::chrono::seconds(30)},
      {"touch fails in the grace period", touch_ending_with(-5), end_touch_after(kGrace), ResponseCode::SystemError,
       "Quitting prematurely due to terminating touch session", std::chrono::seconds(30)},
      {"touch ends while interactive", touch_ending_with(0), end_touch_after(kInteractive), ResponseCode::Aborted,
       "Secure touch terminated 0"},
      {"touch fails while interactive", touch_ending_with(-5), end_touch_after(kInteractive),
       ResponseCode::SystemError, "Secure touch terminated -5"},
      {"the timer's vendor command reaches the application",
       // Seen through a send failure scripted for that command alone.
       send_fails(2, static_cast<uint32_t>(::QSEEVendorCommand::VendorCommand2), EREMOTEIO),
       [](PromptFlowTest* t) {
         // An EXPECT, so that abort() is still called when the line is missing and the prompt does
         // not stay open.
         EXPECT_TRUE(t->AwaitLogLine(std::string("send command failed: ") + strerror(EREMOTEIO)));
         t->service_->abort();
       },
       ResponseCode::Aborted, "Abort called"},
      {"abort while interactive", nullptr,
       [](PromptFlowTest* t) {
         // Waits for this state first; an earlier abort would hit the grace period and test
         // another path.
         ASSERT_TRUE(t->AwaitLogLine("Transition to Interactive"));
         t->service_->abort();
       },
       ResponseCode::Aborted, "Abort called"},
      {"the touch session ends before the first pseudo touch event",
       [](PromptFlowTest* t) { t->HoldAt("Triggering pseudo touch event 1"); },
       // Past the grace period's check the flow is held before its trigger; the session ends meanwhile.
       [](PromptFlowTest* t) {
         // The order matters: the flow must be held before the session is ended, and the end must
         // be in the log before the release. Otherwise the trigger could still find a live session
         // and succeed.
         ASSERT_TRUE(t->AwaitHeld());
         EXPECT_TRUE(platform::secure_ui::EndSecureTouchSession());
         EXPECT_TRUE(t->AwaitLogLine("Secure Touch session ended "));
         t->Release();
       },
       ResponseCode::SystemError, "Triggering pseudo touch event 1 failed"},
      {"secure touch does not start",
       [](PromptFlowTest*) {
         // A session that never starts gives Aborted even though its result is negative, unlike
         // the -5 of a running session above.
         platform::secure_ui::SecureTouchScript s;
         s.return_at_once = true;
         s.at_once_result = -16;
         platform::secure_ui::SetSecureTouchScript(s);
       },
       nullptr, ResponseCode::Aborted, "Failed to start secure touch"},
      {"event loop does not start",
       [](PromptFlowTest*) { platform::secure_ui::SetSecureInputScript({false, true}); }, nullptr,
       ResponseCode::SystemError, "Successfully installed HMAC key"},
      {"test command answered with cancel", nullptr,
       [](PromptFlowTest* t) {
         ASSERT_TRUE(t->AwaitLogLine("Transition to Interactive"));
         HardwareAuthToken token;
         // The challenge carries the test command; the other fields of the token keep their
         // defaults.
         token.challenge = static_cast<uint64_t>(teeui::TestModeCommands::CANCEL_EVENT);
         EXPECT_EQ(t->service_->deliverSecureInputEvent(token), ResponseCode::OK);
       },
       ResponseCode::Canceled, "Result yields 0/Canceled"},
      {"fetch fails in transport",
       send_fails(0, static_cast<uint32_t>(teeui::Command::FetchConfirmationResult), 0),
       [](PromptFlowTest* t) { t->PressUntilAnswered(secure_input::DTupKeyEvent::PWR); }, ResponseCode::SystemError,
       "Result yields -1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_->ClearFaults();
    platform::secure_ui::SetSecureTouchScript({});
    platform::secure_ui::SetSecureInputScript({});
    // Removes the observer and the released state that the row with HoldAt() leaves behind.
    ResetHold();
    callback_->results.clear();
    ClearLog();
    // Runs before the prompt, as the flow's thread may reach a scripted step as soon as the prompt
    // is up.
    if (row.script) row.script(this);
    ASSERT_EQ(Prompt("Pay?", {std::chrono::milliseconds(1), row.grace}), ResponseCode::OK);
    if (row.during) row.during(this);
    ASSERT_TRUE(callback_->Wait());
    EXPECT_EQ(callback_->results[0], std::make_tuple(row.code, std::vector<uint8_t>(), std::vector<uint8_t>()));
    EXPECT_TRUE(Logged(row.line)) << row.line;
    // Counting again after the teardown catches a service that answers a second time while it
    // shuts down.
    service_ = nullptr;
    EXPECT_EQ(callback_->results.size(), 1u);
  }
}

// Two input results are made to wait before the flow reads either, so the test shows which one it
// keeps. The rows swap the order of the good and the failed one.
TEST_F(PromptFlowTest, TheFirstInputResultWins) {
  // The session reports every decided event. The flow is held before it looks at the input result
  // until the session has reported two; one delivery of the two fails in transport.
  struct Row {
    const char* name;
    // Used as the fault's skip count: 1 lets the first delivery pass and fails the second, 0 fails
    // the first.
    uint32_t failing_delivery;  // 0: the first, 1: the second
    ResponseCode code;
    std::vector<std::string> errors;
  };
  // In both rows the failed delivery is logged, but only when it came first does it decide the
  // outcome and add "Bad input response".
  const Row rows[] = {
      {"a confirmation, then a failed delivery", 1, ResponseCode::OK, {"Failed to deliver input command"}},
      {"a failed delivery, then a confirmation", 0, ResponseCode::SystemError,
       {"Failed to deliver input command", "Bad input response"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_->ClearFaults();
    ResetHold();
    callback_->results.clear();
    ClearLog();
    platform::secure_ui::SetSecureInputScript({false, false, /*report_each_answer=*/true});
    Fault fail;
    fail.kind = Fault::kSendFails;
    fail.app = "confirmationui";
    fail.match_word0 = fail.match_word1 = true;
    fail.word0 = static_cast<uint32_t>(teeui::Protocol::SecureInputCommand);
    fail.word1 = static_cast<uint32_t>(secure_input::SecureInputCommand::DeliverInputEvent);
    fail.skip = row.failing_delivery;
    // Limits the fault to one delivery, so in the second row the later key press really is a
    // confirmation.
    fail.times = 1;
    world_->AddFault(fail);
    // Set before the prompt starts, or the flow could pass this line before the observer is there.
    HoldAt("Transition to Interactive");
    ASSERT_EQ(Prompt(), ResponseCode::OK);
    ASSERT_TRUE(AwaitHeld());
    platform::secure_ui::InjectKeyEvent(secure_input::DTupKeyEvent::PWR);
    // Each press is awaited before the next, so the deliveries meet the fault in a known order.
    // The count has to start from zero again for each row.
    ASSERT_TRUE(AwaitInputResults(1));
    platform::secure_ui::InjectKeyEvent(secure_input::DTupKeyEvent::PWR);
    ASSERT_TRUE(AwaitInputResults(2));
    Release();
    ASSERT_TRUE(callback_->Wait());
    // Dropped before the count, so a second result sent during the teardown would show.
    service_ = nullptr;
    ASSERT_EQ(callback_->results.size(), 1u);
    const auto& [code, message, token] = callback_->results[0];
    EXPECT_EQ(code, row.code);
    if (row.code == ResponseCode::OK) {
      EXPECT_EQ(message, platform::trusted_app::FormatConfirmationMessage(B("Pay 10?"), {1, 2}));
      const auto expected = platform::trusted_app::HmacSha256(world_->AuthTokenKey(), message);
      EXPECT_EQ(token, std::vector<uint8_t>(expected.begin(), expected.end()));
    } else {
      EXPECT_TRUE(message.empty() && token.empty());
    }
    EXPECT_EQ(FlowErrors(), row.errors);
  }
}

// Ends prompts on one service in three ways and at varying moments, to show that no timing gives a
// prompt two answers or none.
TEST_F(PromptFlowTest, RepeatedPromptsWithAbortsTestCommandsAndKeysEachEndOnce) {
  // The 5 ms grace period lies inside the range of delays used below, so the endings fall on both
  // sides of it.
  service_ = new QSEEConfirmationUI({std::chrono::milliseconds(1), std::chrono::milliseconds(5)});
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    callback_->results.clear();
    ASSERT_EQ(service_->promptUserConfirmation(callback_, "Pay?", {}, "en", {}), ResponseCode::OK);
    // A second prompt while this one runs is refused.
    EXPECT_EQ(service_->promptUserConfirmation(callback_, "Pay?", {}, "en", {}), ResponseCode::OperationPending);
    // Delays of 0, 3, 6 and 9 ms. As 4 and 3 share no factor, i % 4 and i % 3 meet in all 12
    // combinations, each twice in 24 rounds; round 5, for example, waits 3 ms and then presses a
    // key.
    usleep((i % 4) * 3000);
    switch (i % 3) {
      case 0:
        service_->abort();
        break;
      case 1: {
        HardwareAuthToken token;
        token.challenge = static_cast<uint64_t>(teeui::TestModeCommands::OK_EVENT);
        const ResponseCode answer = service_->deliverSecureInputEvent(token);
        EXPECT_TRUE(answer == ResponseCode::OK || answer == ResponseCode::Ignored) << static_cast<uint32_t>(answer);
        // An ignored event leaves the prompt running, so it is aborted to get the answer awaited
        // below.
        if (answer == ResponseCode::Ignored) service_->abort();
        break;
      }
      case 2:
        PressUntilAnswered(secure_input::DTupKeyEvent::PWR);
        break;
    }
    ASSERT_TRUE(callback_->Wait());
    // Gives a wrong second result a moment to arrive before the count.
    usleep(2000);
    // The service is still alive here, unlike in the other tests, so the results are read under
    // the callback's lock.
    std::lock_guard<std::mutex> lock(callback_->mutex);
    EXPECT_EQ(callback_->results.size(), 1u);
    const ResponseCode code = std::get<0>(callback_->results[0]);
    // Both codes are right, since it depends on the round and its timing whether the prompt was
    // confirmed or aborted.
    EXPECT_TRUE(code == ResponseCode::OK || code == ResponseCode::Aborted) << static_cast<uint32_t>(code);
  }
}

}  // namespace
}  // namespace implementation
}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android
