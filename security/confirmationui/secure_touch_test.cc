#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/secure_ui/secure_ui.h"
#include "platform/trusted_app/secure_world.h"
#include "security/confirmationui/teeui/include/QSEEApp.h"

namespace teeui {
namespace {

using platform::secure_ui::HookCallCount;
using platform::secure_ui::HookResults;
using platform::secure_ui::SecureTouchScript;
using platform::secure_ui::SetSecureTouchScript;
using platform::secure_ui::StepsStarted;

class SecureTouchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    world_ = std::make_shared<platform::trusted_app::SecureWorld>();
    platform::trusted_app::InstallInProcessSecureWorld(world_);
    app_ = std::make_unique<QSEEApp>();
    app_->start(platform::trusted_app::kFirmwareFolder, platform::trusted_app::kConfirmationUiName, 8192);
    ASSERT_NE(app_->handle(), nullptr);
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    app_.reset();
    platform::trusted_app::InstallInProcessSecureWorld(nullptr);
  }

  // Starts a session whose end value lands in `ended`.
  bool Start(const SecureTouchScript& script) {
    SetSecureTouchScript(script);
    return app_->start_secure_touch([this](int value) {
      end_values_.push_back(value);
      // The callback runs on the session thread with the command lock held.
      EXPECT_NE(std::this_thread::get_id(), test_thread_);
    });
  }

  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const auto& entry : base_testing::TakeAndroidLog()) texts.push_back(entry.text);
    return texts;
  }

  std::shared_ptr<platform::trusted_app::SecureWorld> world_;
  std::unique_ptr<QSEEApp> app_;
  std::vector<int> end_values_;
  std::thread::id test_thread_ = std::this_thread::get_id();
};

TEST_F(SecureTouchTest, EachPseudoEventLetsOneStepRun) {
  SecureTouchScript script;
  script.end_result = 7;
  ASSERT_TRUE(Start(script));
  EXPECT_EQ(app_->touch_state(), TouchSessionState::Running);
  EXPECT_EQ(HookCallCount(), 1);
  EXPECT_EQ(StepsStarted(), 0);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"starting secure touch thread", "wait for secure touch to start",
                                                  "starting Secure Touch session",
                                                  "secure touch thread transitioned to running",
                                                  "done starting secure touch"}));

  // A trigger returns once the hook has been called again: the step it allowed is complete.
  ASSERT_TRUE(app_->trigger_pseudo_touch_event());
  EXPECT_EQ(StepsStarted(), 1);
  EXPECT_EQ(HookCallCount(), 2);
  ASSERT_TRUE(app_->trigger_pseudo_touch_event());
  EXPECT_EQ(StepsStarted(), 2);
  EXPECT_EQ(HookCallCount(), 3);
  EXPECT_TRUE(end_values_.empty());

  app_->end_secure_touch();
  EXPECT_EQ(app_->touch_state(), TouchSessionState::Idle);
  EXPECT_EQ(end_values_, std::vector<int>{7});
  EXPECT_EQ(HookResults(), (std::vector<int>{0, 0, kPseudoPollStop}));
  EXPECT_FALSE(app_->trigger_pseudo_touch_event());

  // A new session can start on the same object.
  ASSERT_TRUE(Start(script));
  app_->end_secure_touch();
  EXPECT_EQ(end_values_, (std::vector<int>{7, 7}));
}

TEST_F(SecureTouchTest, AfterTerminationEveryHookCallStops) {
  SecureTouchScript script;
  script.calls_after_stop = 3;
  ASSERT_TRUE(Start(script));
  app_->end_secure_touch();
  EXPECT_EQ(HookResults(), (std::vector<int>{kPseudoPollStop, kPseudoPollStop, kPseudoPollStop, kPseudoPollStop}));
}

TEST_F(SecureTouchTest, SessionsThatDoNotRun) {
  {
    SCOPED_TRACE("the touch library returns at once");
    SecureTouchScript script;
    script.return_at_once = true;
    script.at_once_result = -16;
    EXPECT_FALSE(Start(script));
    EXPECT_EQ(app_->touch_state(), TouchSessionState::Idle);
    EXPECT_EQ(end_values_, std::vector<int>{-16});
    EXPECT_EQ(HookCallCount(), 0);
  }
  {
    SCOPED_TRACE("ending an idle session does nothing");
    LogTexts();
    app_->end_secure_touch();
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
    EXPECT_FALSE(app_->trigger_pseudo_touch_event());
  }
  {
    SCOPED_TRACE("a second start while a session runs");
    ASSERT_TRUE(Start({}));
    EXPECT_FALSE(app_->start_secure_touch([](int) {}));
    app_->end_secure_touch();
  }
}

TEST_F(SecureTouchTest, LibraryEndsTheSessionThroughTheEventfd) {
  SecureTouchScript script;
  script.signal_end_after_calls = 1;  // in the first step, before the second hook call
  script.end_result = 0;
  ASSERT_TRUE(Start(script));
  // The step writes the eventfd; the listener posts Terminate. Whether this trigger still sees its
  // event consumed depends on when the listener runs; the session ends either way.
  app_->trigger_pseudo_touch_event();
  // Wait for the session's end, then only the join is left.
  while (app_->touch_state() != TouchSessionState::Ended) std::this_thread::yield();
  EXPECT_EQ(end_values_, std::vector<int>{0});
  EXPECT_EQ(HookResults().back(), kPseudoPollStop);
  EXPECT_FALSE(app_->trigger_pseudo_touch_event());
  LogTexts();
  app_->end_secure_touch();
  EXPECT_EQ(app_->touch_state(), TouchSessionState::Idle);
  // The session thread's last line may come before or after the join's.
  std::vector<std::string> lines = LogTexts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ending touch session"), lines.end());
}

TEST_F(SecureTouchTest, CommandsTakeTurnsWithTheSession) {
  SecureTouchScript script;
  script.step_work_ms = 50;
  ASSERT_TRUE(Start(script));

  // While the hook waits, a command from another thread passes.
  std::thread([this] { EXPECT_EQ(std::get<0>(app_->issueCmd<VendorCommand2Msg>()), 0); }).join();

  // While the library works on a step, a command waits until the hook is called again.
  std::thread trigger([this] { EXPECT_TRUE(app_->trigger_pseudo_touch_event()); });
  while (StepsStarted() == 0) std::this_thread::yield();
  auto [status, code] = app_->issueCmd<VendorCommand2Msg>();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, ResponseCode::OK);
  EXPECT_EQ(HookCallCount(), 2);
  trigger.join();
  app_->end_secure_touch();
}

}  // namespace
}  // namespace teeui
