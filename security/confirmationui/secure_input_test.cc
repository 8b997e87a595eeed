// The secure-input library over the simulated key device and touch screen, against the simulated
// ConfirmationUI application: handshake, key and touch events with MACs, input results, the event
// loop's timers and the grab.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/secure_ui/secure_input.h"
#include "platform/secure_ui/secure_ui.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_applications.h"
#include "security/confirmationui/teeui/include/QSEEApp.h"

namespace teeui {
namespace {

using platform::secure_ui::InjectKeyEvent;
using secure_input::DTupKeyEvent;
using secure_input::InputResponse;

std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Connects the parts under test: the session from createSecureInput, the confirmationui
// application behind QSEEApp, and injected key and touch events. The session's callbacks run on
// other threads than the test's, so they write results_ and on_test_thread_ under mutex_.
class SecureInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    // The input script lives outside the fixture, so it is reset here and again in TearDown.
    platform::secure_ui::SetSecureInputScript({});
    world_ = std::make_shared<platform::trusted_app::SecureWorld>();
    platform::trusted_app::InstallInProcessSecureWorld(world_);
  }
  void TearDown() override {
    platform::trusted_app::InstallInProcessSecureWorld(nullptr);
    platform::secure_ui::SetSecureInputScript({});
    base_testing::TakeAndroidLog();
  }

  // A ConfirmationUI application with the keymaster's key and a prompt.
  void StartPrompt() {
    app_ = std::make_shared<QSEEApp>();
    app_->start("/vendor/firmware", "confirmationui", 8192);
    ASSERT_NE(app_->handle(), nullptr);
    // The token of a confirmed prompt is a MAC made with this key, so the key is installed before
    // the prompt starts.
    ASSERT_EQ(app_->issueCmd<InstallHmacKeyMsg>(world_->AuthTokenKey()), std::make_tuple(0, ResponseCode::OK));
    ASSERT_EQ(app_->issueCmd<PromptUserConfirmationMsg>(B("Pay?"), B("x"), B("en"), std::vector<UIOption>{}),
              std::make_tuple(0, ResponseCode::OK));
  }

  // A session whose callbacks go to the application and record the threads they ran on.
  std::shared_ptr<secure_input::SecureInput> Session() {
    // The closures that talk to the application hold this copy, so a session keeps its own QSEEApp
    // when StartPrompt replaces app_. They also capture the fixture, which must outlive the
    // session.
    auto app = app_;
    return secure_input::createSecureInput(
        [this, app] {
          Note();
          auto [status, code, nonce] = app->issueCmd<BeginHandshakeMsg>();
          // After a failed exchange the code is still at its default, OK, so the status has to be
          // tested first and turned into SystemError. The next two callbacks do the same.
          return std::make_tuple(status != 0 ? ResponseCode::SystemError : code, nonce);
        },
        [this, app](const SecureInputArray& first, const SecureInputArray& second) {
          Note();
          // The message takes the two arrays in the reverse of the callback's order. Both have the
          // same type, so the compiler would not notice a mix-up.
          auto [status, code] = app->issueCmd<FinalizeHandshakeMsg>(second, first);
          return status != 0 ? ResponseCode::SystemError : code;
        },
        [this, app](DTupKeyEvent event, const SecureInputArray& mac) {
          Note();
          auto [status, code, response] = app->issueCmd<DeliverInputEventMsg>(event, mac);
          return std::make_tuple(status != 0 ? ResponseCode::SystemError : code, response);
        },
        [this](ResponseCode code) {
          Note();
          std::lock_guard<std::mutex> lock(mutex_);
          results_.push_back(code);
          changed_.notify_all();
        });
  }
  void Note() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Or-ing keeps even a single call on the test's thread visible to the check after all rows.
    on_test_thread_ |= std::this_thread::get_id() == test_thread_;
  }
  std::vector<ResponseCode> WaitResults(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after 5 seconds and returns whatever has arrived, so a lost result shows up as a
    // failed comparison in the caller and not as a hang.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return results_.size() >= n; });
    return results_;
  }

  std::shared_ptr<platform::trusted_app::SecureWorld> world_;
  std::shared_ptr<QSEEApp> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ResponseCode> results_;
  bool on_test_thread_ = false;
  std::thread::id test_thread_ = std::this_thread::get_id();
};

TEST_F(SecureInputTest, KeysAndTapsDecideThePromptThroughTheHandshakenSession) {
  // One input: a key press, or a tap at (x, y) on the touch screen.
  struct Input {
    DTupKeyEvent key;
    bool tap = false;
    uint32_t x = 0, y = 0;
  };
  auto key = [](DTupKeyEvent k) { return Input{k}; };
  // The key of a tap is a filler; the injecting loop tests the tap flag first.
  auto tap = [](uint32_t x, uint32_t y) { return Input{DTupKeyEvent::RESERVED, true, x, y}; };
  const auto& ok = platform::trusted_app::kConfirmButton;
  const auto& cancel = platform::trusted_app::kCancelButton;
  struct Row {
    const char* name;
    std::vector<Input> inputs;
    ResponseCode fetched;
  };
  // A button includes its left and top edges but not its right and bottom ones: a tap at
  // (ok.right, ok.top) misses, and one at (cancel.right - 1, cancel.bottom - 1) hits. In the last
  // row either dropped input would have confirmed the prompt, so Canceled proves that neither got
  // through.
  const Row rows[] = {
      {"confirm key", {key(DTupKeyEvent::PWR)}, ResponseCode::OK},
      {"other keys first", {key(DTupKeyEvent::VOL_UP), key(DTupKeyEvent::VOL_UP), key(DTupKeyEvent::PWR)},
       ResponseCode::OK},
      {"cancel key", {key(DTupKeyEvent::VOL_DOWN)}, ResponseCode::Canceled},
      {"tap on confirm", {tap(ok.left, ok.top)}, ResponseCode::OK},
      {"taps beside the buttons first", {tap(ok.right, ok.top), tap(ok.left, ok.bottom), tap(cancel.right - 1, cancel.bottom - 1)},
       ResponseCode::Canceled},
      // Dropped by the session: a tap off the coordinate range, and a key code that looks like a tap.
      {"taps off the range and forged in the key device",
       {tap(4096 + ok.left, ok.top), key(secure_input::TouchEvent(ok.left, ok.top)), key(DTupKeyEvent::VOL_DOWN)},
       ResponseCode::Canceled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A result left from the previous row would satisfy WaitResults(1) at once.
    results_.clear();
    StartPrompt();
    auto session = Session();
    ASSERT_TRUE(session->isValid());
    secure_input::EventLoop loop;
    auto handled = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(secure_input::grabAllEvDevsAndRegisterCallbacks(
        &loop, [session, handled](int16_t flags, const secure_input::EventDev& device) {
          if (flags & POLLIN) session->handleEvent(device);
          // Counting after handleEvent, and not before it, lets the wait below take a non-zero
          // count as a sign that the early press has been read.
          ++*handled;
        }));
    // PWR is the confirm key: if this press were kept, the rows that expect Canceled would fetch
    // OK.
    InjectKeyEvent(DTupKeyEvent::PWR);  // before activation: dropped
    ASSERT_TRUE(loop.start());
    // The session must have read (and dropped) that press before it is activated, however slow the
    // loop's thread is to start.
    for (int i = 0; i < 500 && handled->load() == 0; ++i) usleep(10000);
    // The wait above is bounded at 500 sleeps of 10 ms, about 5 seconds.
    ASSERT_GT(handled->load(), 0);
    session->activate();
    for (const Input& input : row.inputs) {
      if (input.tap) {
        platform::secure_ui::InjectTouchEvent(input.x, input.y);
      } else {
        InjectKeyEvent(input.key);
      }
    }
    // The input result is OK for cancelled prompts too. It says that the input was handled; the
    // user's decision comes from the fetch below.
    EXPECT_EQ(WaitResults(1), std::vector<ResponseCode>{ResponseCode::OK});
    auto [status, code, message, token] = app_->issueCmd<FetchConfirmationResultMsg>();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, row.fetched);
    if (row.fetched == ResponseCode::OK) {
      // The MAC is recomputed over the fetched message, so a token made with another key or over
      // other text fails.
      const auto expected = platform::trusted_app::HmacSha256(world_->AuthTokenKey(), message);
      EXPECT_EQ(token, std::vector<uint8_t>(expected.begin(), expected.end()));
    }
    // Later keys are not delivered: the answer was given.
    InjectKeyEvent(DTupKeyEvent::PWR);
    usleep(20000);
    // WaitResults returns the whole list, so a second result arriving during the sleep would make
    // the size 2.
    EXPECT_EQ(WaitResults(1).size(), 1u);
  }
  // Although activate() is called on the test's thread, no callback may run there.
  EXPECT_FALSE(on_test_thread_);
}

TEST_F(SecureInputTest, FailedHandshakeIsTheInputResult) {
  StartPrompt();
  // The application answers the begin with Unexpected (and a nonce): no finalize, the code is the result.
  std::vector<uint8_t> answer = {4, 0, 0, 0, static_cast<uint8_t>(ResponseCode::Unexpected), 0, 0, 0, 32};
  // The 9 bytes above are a framed code and the first byte of the nonce's length. Growing to 8 + 4
  // + 32 = 44 adds the length's three zero bytes and a nonce of 32 zeros.
  answer.resize(8 + 4 + 32);
  platform::trusted_app::Fault fault;
  fault.kind = platform::trusted_app::Fault::kAnswer;
  fault.app = "confirmationui";
  // Matching both header words confines the fault to BeginHandshake.
  fault.match_word0 = true;
  fault.word0 = static_cast<uint32_t>(Protocol::SecureInputCommand);
  fault.match_word1 = true;
  fault.word1 = static_cast<uint32_t>(secure_input::SecureInputCommand::BeginHandshake);
  fault.answer = answer;
  world_->AddFault(fault);
  auto session = Session();
  // Activation alone starts the handshake; no event loop is needed for its result to arrive.
  session->activate();
  EXPECT_EQ(WaitResults(1), std::vector<ResponseCode>{ResponseCode::Unexpected});
}

TEST_F(SecureInputTest, SessionWithoutKeymasterIsInvalid) {
  platform::trusted_app::Fault fault;
  fault.kind = platform::trusted_app::Fault::kStartFails;
  // The fault names just the keymaster, so confirmationui still starts and StartPrompt can
  // succeed.
  fault.app = "keymaster64";
  world_->AddFault(fault);
  StartPrompt();
  EXPECT_FALSE(Session()->isValid());
}

TEST_F(SecureInputTest, GrabIsExclusiveAndScriptable) {
  {
    secure_input::EventLoop first;
    ASSERT_TRUE(secure_input::grabAllEvDevsAndRegisterCallbacks(&first, [](int16_t, const secure_input::EventDev&) {}));
    secure_input::EventLoop second;
    EXPECT_FALSE(
        secure_input::grabAllEvDevsAndRegisterCallbacks(&second, [](int16_t, const secure_input::EventDev&) {}));
    EXPECT_TRUE(first.start());
    EXPECT_FALSE(first.start());
  }
  // The block above has destroyed the first loop and so released its grab.
  secure_input::EventLoop again;
  EXPECT_TRUE(secure_input::grabAllEvDevsAndRegisterCallbacks(&again, [](int16_t, const secure_input::EventDev&) {}));
  platform::secure_ui::SetSecureInputScript({/*grab_fails=*/true, /*start_fails=*/true});
  secure_input::EventLoop scripted;
  EXPECT_FALSE(
      secure_input::grabAllEvDevsAndRegisterCallbacks(&scripted, [](int16_t, const secure_input::EventDev&) {}));
  EXPECT_FALSE(scripted.start());
}

TEST_F(SecureInputTest, TimersFireOnTheLoopThread) {
  // Declared outside the block because the timers refer to these variables for as long as the loop
  // lives.
  std::atomic<int> once{0}, repeated{0};
  std::atomic<bool> on_test_thread{false};
  const auto me = std::this_thread::get_id();
  {
    secure_input::EventLoop loop;
    loop.addTimer([&] { ++once; on_test_thread = on_test_thread || std::this_thread::get_id() == me; }, 5000000,
                  false);
    ASSERT_TRUE(loop.start());
    // Added to a loop that is already running, unlike the first timer.
    loop.addTimer([&] { ++repeated; }, 2000000, true);
    for (int i = 0; i < 2000 && (once == 0 || repeated < 3); ++i) usleep(1000);
    // Leaves time for the one-shot timer to fire wrongly again, which the count of 1 would reveal.
    usleep(20000);
  }
  EXPECT_EQ(once, 1);
  EXPECT_GE(repeated, 3);
  EXPECT_FALSE(on_test_thread);
}

}  // namespace
}  // namespace teeui
