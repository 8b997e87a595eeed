// The ConfirmationUI service object: the prompt state over every HAL call, the prompt thread and the
// result callback, driven by a scripted prompt flow over a recording trusted application.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/secure_world.h"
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
using platform::trusted_app::PhysicalMemory;
using platform::trusted_app::SecureWorld;
using platform::trusted_app::TrustedApplication;

// Reads a little-endian word, so bytes 01 02 00 00 give 0x201. The top byte is cast before the
// shift because as a promoted int a value of 0x80 or more would run into the sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// What the recording application saw, and the code it answers test commands with.
struct Recorder {
  // Guards the two vectors while the application appends to them on whichever thread sends the
  // command.
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> commands;  // (protocol, command)
  std::vector<uint64_t> test_commands;
  // The fixture sets this before a test command is sent; 0 makes the service answer OK.
  uint32_t test_answer = 0;

  int Count(teeui::Command command) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // The command number alone is not enough: the same number under another protocol is not
    // counted.
    for (const auto& c : commands) n += c.first == 0 && c.second == static_cast<uint32_t>(command);
    return n;
  }
};

// The records live in a shared Recorder, so they can still be read after the application instance
// is gone.
class RecordingApp : public TrustedApplication {
 public:
  explicit RecordingApp(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response, uint32_t response_length,
                     const PhysicalMemory&) override {
    // Protocol and command take 8 bytes; a shorter request is neither recorded nor answered.
    if (request.size() < 8) return;
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    const uint32_t protocol = U32(request.data()), command = U32(request.data() + 4);
    // Recorded before the command is looked at, so commands that get no answer here, such as
    // Abort, are counted as well.
    recorder_->commands.emplace_back(protocol, command);
    if (protocol == 0 && command == static_cast<uint32_t>(teeui::Command::DeliverTestCommand) &&
        request.size() >= 20 && response_length >= 8) {
      // The 64-bit test command sits in bytes 12 to 19, low word first, hence the minimum of 20
      // bytes. For 0x100000001 both words are 1.
      recorder_->test_commands.push_back(U32(request.data() + 12) |
                                         static_cast<uint64_t>(U32(request.data() + 16)) << 32);
      // The answer is two words, 8 bytes, which is why a smaller response buffer is left
      // untouched.
      const uint32_t answer[2] = {4, recorder_->test_answer};
      memcpy(response, answer, sizeof(answer));
    }
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// How the scripted flow goes: the state it reaches, then the code it ends with.
struct Script {
  // Starting makes the flow return before set-up is done, Ready keeps it there, and Interactive
  // takes it through Ready first.
  PromptState reach = PromptState::Interactive;
  teeui::ResponseCode code = teeui::ResponseCode::OK;
  bool wait_for_release = true;  // after reaching the state, wait for abort, a test command or Release()
};

// Replaces only the prompt flow; the HAL calls under test are the base class's own. Both sides
// share mutex_, condition_, prompt_state_, app_ and the abort and test-input flags, so each state
// change here is made under mutex_ and followed by a notify where a HAL call may be waiting for
// it.
class ScriptedService : public QSEEConfirmationUI {
 public:
  // A running prompt is aborted (the base destructor would be too late: the flow is ours).
  ~ScriptedService() override { EndPrompt(); }

  Script script;
  std::vector<std::string> flow_arguments;

  // Counts only for a flow that has already started: the flow clears released_ on its way in, so
  // an earlier call is lost.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    condition_.notify_all();
  }
  PromptState State() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prompt_state_;
  }

 protected:
  // Holds mutex_ from start to return, except during the short sleep and the condition wait. Other
  // threads can therefore observe only the states in which the flow lets go of the lock.
  PromptResult promptUserConfirmation_(const teeui::MsgVector& text, const teeui::MsgVector& extra,
                                       const teeui::MsgVector& locale,
                                       const std::vector<teeui::UIOption>& options) override {
    std::unique_lock<std::mutex> lock(mutex_);
    flow_arguments = {std::string(text.begin(), text.end()), std::string(extra.begin(), extra.end()),
                      std::string(locale.begin(), locale.end()), std::to_string(options.size())};
    prompt_state_ = PromptState::Starting;
    condition_.notify_all();
    auto app = std::make_shared<teeui::QSEEApp>();
    app->start("/vendor/firmware", "recorder", 8192);
    // Published under the lock so that the HAL calls can send their abort and test commands
    // through the same session.
    app_ = app;
    released_ = false;
    // Ending before Ready means the code goes back as the answer of the HAL call, with no
    // callback.
    if (script.reach == PromptState::Starting) return {script.code, {}, {}};
    // Both flags may still be set from the previous prompt. They must be cleared before Ready is
    // visible, or the wait below would end at once, and clearing them later could wipe out a fresh
    // abort.
    abort_called_ = false;
    test_input_delivered_ = false;
    prompt_state_ = PromptState::Ready;
    condition_.notify_all();
    if (script.reach == PromptState::Interactive) {
      // Ready is seen by the waiting HAL call before the flow moves on.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
      prompt_state_ = PromptState::Interactive;
      condition_.notify_all();
    }
    if (script.wait_for_release) {
      // The predicate is tested before sleeping, so an abort or release that came during the
      // unlocked sleep is not missed.
      condition_.wait(lock, [this] { return released_ || abort_called_ || test_input_delivered_; });
    }
    // Abort wins over the scripted code, even when the flow was released as well.
    if (abort_called_) return {teeui::ResponseCode::Aborted, {}, {}};
    // One recognisable byte each for message and token, so a test can tell that they reached the
    // callback in the right order.
    return {script.code, {'m'}, {'t'}};
  }

 private:
  bool released_ = false;
};

// Results arrive from the prompt's thread, so they are copied into own vectors under the mutex and
// the waiter is notified.
struct CallbackRecord : public IConfirmationResultCallback {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<ResponseCode, std::vector<uint8_t>, std::vector<uint8_t>>> results;

  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& message, const hidl_vec<uint8_t>& token) override {
    std::lock_guard<std::mutex> lock(mutex);
    results.emplace_back(error, std::vector<uint8_t>(message), std::vector<uint8_t>(token));
    changed.notify_all();
    return Void();
  }
  // Returns the real count, which may be above n, or below it after 5 s. WaitFor(0) returns at
  // once with what is there, while WaitFor(1) in a test that expects no result takes the full 5 s.
  size_t WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return results.size() >= n; });
    return results.size();
  }
};

class ConfirmationUIServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer; the path
    // is then kept in property_root_ for the clean-up.
    std::string root_path = platform_testing::TempPath("cui-props-XXXXXX");
    char* root = root_path.data();
    ASSERT_NE(mkdtemp(root), nullptr);
    property_root_ = root;
    setenv(platform::kPropertyRootVariable, root, 1);
    world_ = std::make_shared<SecureWorld>();
    // The lambda reads recorder_ when an application is created, not when it is registered.
    world_->RegisterApplication("/vendor/firmware", "recorder",
                                [this] { return std::make_unique<RecordingApp>(recorder_); });
    platform::trusted_app::InstallInProcessSecureWorld(world_);
    service_ = new ScriptedService();
    callback_ = new CallbackRecord();
  }
  void TearDown() override {
    // The service goes first: its destructor ends a running prompt, and that abort still has to
    // reach the recording application in the installed world.
    service_ = nullptr;
    platform::trusted_app::InstallInProcessSecureWorld(nullptr);
    unsetenv(platform::kPropertyRootVariable);
    std::string command = "rm -rf " + property_root_;
    ASSERT_EQ(system(command.c_str()), 0);
    base_testing::TakeAndroidLog();
  }

  ResponseCode Prompt(const std::string& text = "confirm?") {
    return service_->promptUserConfirmation(callback_, text, hidl_vec<uint8_t>({1, 2}), "en",
                                            hidl_vec<UIOption>({UIOption::AccessibilityInverted}));
  }
  // Brings the service into `state` (Finished: a prompt that ran to its end).
  void Enter(PromptState state) {
    if (state == PromptState::Idle) return;
    // Finished is reached by holding a prompt in Ready and then releasing it; the other states are
    // where the script itself stops.
    service_->script.reach = state == PromptState::Finished ? PromptState::Ready : state;
    ASSERT_EQ(Prompt(), ResponseCode::OK);
    if (state == PromptState::Finished) {
      service_->Release();
      // Expects exactly one result, so Finished can be entered only while callback_ is still
      // empty.
      ASSERT_EQ(callback_->WaitFor(1), 1u);
    }
    // The prompt call can return as soon as Ready is seen, before the flow has moved on to
    // Interactive, so the state has to be awaited.
    ASSERT_EQ(AwaitState(state), state);
  }
  // The state once it is `state`, or after 5 s.
  PromptState AwaitState(PromptState state) {
    // Polls once a millisecond, up to 5000 times. On a timeout the caller gets the actual state,
    // which makes the failed comparison readable.
    for (int i = 0; i < 5000 && service_->State() != state; ++i) usleep(1000);
    return service_->State();
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<SecureWorld> world_;
  std::string property_root_;
  sp<ScriptedService> service_;
  sp<CallbackRecord> callback_;
};

enum class Call { kPrompt, kDeliver, kAbort };

TEST_F(ConfirmationUIServiceTest, EveryHalCallInEveryState) {
  struct Row {
    PromptState state;
    Call call;
    ResponseCode answer;      // abort: unused
    PromptState after;        // the state once the call returned (and the flow reacted)
    int abort_messages;       // AbortMsg sent by the call
    size_t callbacks;         // results delivered once the call returned
  };
  // Deliver in Ready has no row because that call blocks until the flow moves on; it has a test of
  // its own. In the Finished rows the one callback belongs to the prompt that Enter() ran. For
  // example, a new prompt from Finished waits in Interactive and adds no second result.
  const Row rows[] = {
      {PromptState::Idle, Call::kPrompt, ResponseCode::OK, PromptState::Interactive, 0, 0},
      {PromptState::Idle, Call::kDeliver, ResponseCode::Ignored, PromptState::Idle, 0, 0},
      {PromptState::Idle, Call::kAbort, ResponseCode::OK, PromptState::Idle, 0, 0},
      {PromptState::Ready, Call::kPrompt, ResponseCode::OperationPending, PromptState::Ready, 0, 0},
      {PromptState::Ready, Call::kAbort, ResponseCode::OK, PromptState::Finished, 1, 1},
      {PromptState::Interactive, Call::kPrompt, ResponseCode::OperationPending, PromptState::Interactive, 0, 0},
      {PromptState::Interactive, Call::kDeliver, ResponseCode::OK, PromptState::Finished, 0, 1},
      {PromptState::Interactive, Call::kAbort, ResponseCode::OK, PromptState::Finished, 1, 1},
      {PromptState::Finished, Call::kPrompt, ResponseCode::OK, PromptState::Interactive, 0, 1},
      {PromptState::Finished, Call::kDeliver, ResponseCode::Ignored, PromptState::Finished, 0, 1},
      {PromptState::Finished, Call::kAbort, ResponseCode::OK, PromptState::Finished, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(row.state) << " call "
                                      << static_cast<int>(row.call));
    // gtest has already run SetUp once, so each row first tears that down and builds a fresh
    // fixture; the last SetUp is matched by gtest's own TearDown. The recorder is swapped in
    // between, when no application is writing to it.
    TearDown();
    recorder_ = std::make_shared<Recorder>();
    SetUp();
    Enter(row.state);
    const int aborts_before = recorder_->Count(teeui::Command::Abort);
    switch (row.call) {
      case Call::kPrompt:
        // Meant for the prompt this call may start. A flow already held in Ready is not moved by
        // it: Ready becomes visible only once the flow waits, after it has checked reach.
        service_->script.reach = PromptState::Interactive;
        EXPECT_EQ(Prompt(), row.answer);
        break;
      case Call::kDeliver: {
        HardwareAuthToken token;
        token.challenge = 1;
        EXPECT_EQ(service_->deliverSecureInputEvent(token), row.answer);
        break;
      }
      case Call::kAbort:
        EXPECT_TRUE(service_->abort().isOk());
        break;
    }
    EXPECT_EQ(recorder_->Count(teeui::Command::Abort) - aborts_before, row.abort_messages);
    // For rows with 0 this does not wait; it only catches a result that has already arrived.
    EXPECT_EQ(callback_->WaitFor(row.callbacks), row.callbacks);
    EXPECT_EQ(AwaitState(row.after), row.after);
    // In the Finished rows the result came from the released prompt, so Aborted is expected only
    // where the abort met a running one.
    if (row.call == Call::kAbort && row.callbacks == 1 && row.state != PromptState::Finished) {
      EXPECT_EQ(std::get<0>(callback_->results[0]), ResponseCode::Aborted);
    }
  }
}

TEST_F(ConfirmationUIServiceTest, PromptEndingBeforeSetUpReturnsItsCodeWithoutCallback) {
  for (auto code : {teeui::ResponseCode::UIErrorMessageTooLong, teeui::ResponseCode::SystemError,
                    teeui::ResponseCode::UIErrorMalformedUTF8Encoding}) {
    // Each early end must bring the service back to Idle, or the next round's prompt would be
    // refused.
    service_->script.reach = PromptState::Starting;
    service_->script.code = code;
    // The cast relies on both ResponseCode enums using the same numbers for these codes.
    EXPECT_EQ(Prompt(), static_cast<ResponseCode>(code));
    EXPECT_EQ(service_->State(), PromptState::Idle);
  }
  EXPECT_EQ(callback_->WaitFor(1), 0u);
  // The service takes the next prompt, and the flow got the arguments as bytes.
  service_->script = Script();
  EXPECT_EQ(Prompt("text"), ResponseCode::OK);
  // The extra data is built with an explicit length of 2, and the last entry is the number of
  // options as text.
  EXPECT_EQ(service_->flow_arguments, (std::vector<std::string>{"text", std::string("\1\2", 2), "en", "1"}));
  service_->Release();
  ASSERT_EQ(callback_->WaitFor(1), 1u);
  EXPECT_EQ(callback_->results[0],
            std::make_tuple(ResponseCode::OK, std::vector<uint8_t>{'m'}, std::vector<uint8_t>{'t'}));
}

TEST_F(ConfirmationUIServiceTest, TestCommandsByTheApplicationsAnswer) {
  struct Row {
    uint32_t app_code;
    ResponseCode answer;
    bool prompt_ends;
  };
  // OK and Canceled from the application both mean the command was taken, so the HAL answers OK.
  // Unexpected is passed on yet still ends the prompt; only Ignored leaves it running.
  const Row rows[] = {
      {static_cast<uint32_t>(teeui::ResponseCode::OK), ResponseCode::OK, true},
      {static_cast<uint32_t>(teeui::ResponseCode::Canceled), ResponseCode::OK, true},
      {static_cast<uint32_t>(teeui::ResponseCode::Unexpected), ResponseCode::Unexpected, true},
      {static_cast<uint32_t>(teeui::ResponseCode::Ignored), ResponseCode::Ignored, false},
  };
  // The fixture is not rebuilt between rows, so results pile up in callback_ and the expected
  // count rises by one per row.
  size_t callbacks = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.app_code);
    recorder_->test_answer = row.app_code;
    Enter(PromptState::Interactive);
    HardwareAuthToken token;
    // Has a bit in each 32-bit half, so losing or swapping in a zero for either word would show.
    token.challenge = 0x100000001ull;
    EXPECT_EQ(service_->deliverSecureInputEvent(token), row.answer);
    EXPECT_EQ(recorder_->test_commands.back(), 0x100000001ull);
    if (!row.prompt_ends) {
      EXPECT_EQ(service_->State(), PromptState::Interactive);
      // An ignored command leaves the flow waiting, so it is released by hand to let the next row
      // start a prompt.
      service_->Release();
    }
    EXPECT_EQ(callback_->WaitFor(++callbacks), callbacks);
  }
  // The transport failing: SystemError, and the prompt goes on.
  AwaitState(PromptState::Finished);
  Enter(PromptState::Interactive);
  Fault fault;
  fault.kind = Fault::kSendFails;
  fault.app = "recorder";
  // One failure only, and added after Enter(), so that it hits the test command and is not spent
  // on setting up the prompt.
  fault.times = 1;
  world_->AddFault(fault);
  EXPECT_EQ(service_->deliverSecureInputEvent(HardwareAuthToken()), ResponseCode::SystemError);
  EXPECT_EQ(service_->State(), PromptState::Interactive);
}

TEST_F(ConfirmationUIServiceTest, UserBuildRefusesTestCommands) {
  // The property lives under this test's own temporary root, so the user build setting does not
  // reach other tests.
  ASSERT_EQ(property_set("ro.build.type", "user"), 0);
  Enter(PromptState::Interactive);
  // Drops what the set-up logged, so the line searched for below must come from the refused call.
  base_testing::TakeAndroidLog();
  EXPECT_EQ(service_->deliverSecureInputEvent(HardwareAuthToken()), ResponseCode::Ignored);
  // The refusal happens before anything is sent to the application.
  EXPECT_TRUE(recorder_->test_commands.empty());
  EXPECT_EQ(service_->State(), PromptState::Interactive);
  bool logged = false;
  for (const auto& entry : base_testing::TakeAndroidLog()) {
    logged |= entry.text.find("test commands are not accepted on a user build") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The same service object must now accept the command, so the build type has to be looked up
  // again for each call rather than kept from the start.
  ASSERT_EQ(property_set("ro.build.type", "userdebug"), 0);
  recorder_->test_answer = 0;
  EXPECT_EQ(service_->deliverSecureInputEvent(HardwareAuthToken()), ResponseCode::OK);
}

TEST_F(ConfirmationUIServiceTest, DeliverDuringReadyWaitsUntilThePromptMovesOn) {
  // A flow that stays in Ready until it ends: the waiting call sees Finished and answers Ignored.
  Enter(PromptState::Ready);
  // The release needs its own thread because the deliver call blocks this one while the state is
  // Ready. The 20 ms give that call time to start waiting.
  std::thread release([this] {
    usleep(20000);
    service_->Release();
  });
  EXPECT_EQ(service_->deliverSecureInputEvent(HardwareAuthToken()), ResponseCode::Ignored);
  release.join();
  EXPECT_EQ(callback_->WaitFor(1), 1u);
  EXPECT_TRUE(recorder_->test_commands.empty());
}

TEST_F(ConfirmationUIServiceTest, DestroyingTheServiceEndsARunningPrompt) {
  Enter(PromptState::Interactive);
  // Drops the fixture's reference, and the destructor ends the prompt. The callback record is held
  // separately, so its result can still be read afterwards.
  service_ = nullptr;
  ASSERT_EQ(callback_->WaitFor(1), 1u);
  EXPECT_EQ(std::get<0>(callback_->results[0]), ResponseCode::Aborted);
  // Exactly one abort message, although the derived destructor has already ended the prompt when
  // the base destructor runs.
  EXPECT_EQ(recorder_->Count(teeui::Command::Abort), 1);
}

}  // namespace
}  // namespace implementation
}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android
