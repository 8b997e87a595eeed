/*
 * Checks the sensor commands, their retry, the capture sequence and the cancel against a scripted
 * application and a simulated sensor. Each test queues answers for chosen commands, runs a capture
 * or a single command, and compares the exact list of commands the application received. Time
 * comes from a clock that moves only through sleeps and queued actions, which makes the retry
 * waits and the touch limit exact. Cancel tests run the capture on a second thread and wait until
 * the application has seen a certain command before they act.
 */
#include "security/fingerprint/ridgel_sensor.h"

#include <errno.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "security/fingerprint/ridgel_clock.h"
#include "security/fingerprint/ridgel_commands.h"
#include "security/fingerprint/ridgel_test_env.h"

namespace {

using namespace ridgel_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A clock that moves only when told to, or by the time slept on it.
class ManualClock : public RidgelClock {
 public:
  timespec MonotonicRaw() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Splits the milliseconds as the real clock would: 100999 becomes 100 s and 999000000 ns.
    return {static_cast<time_t>(now_ms_ / 1000), static_cast<long>(now_ms_ % 1000) * 1000000};
  }
  time_t WallTime() override { return 1577934245; }
  void SleepMs(unsigned milliseconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ms_ += milliseconds;
    // Kept in order over the whole test, so the retry waits can be compared without spending real
    // time.
    sleeps_.push_back(milliseconds);
  }
  void Advance(long milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ms_ += milliseconds;
  }
  std::vector<unsigned> Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  long now_ms_ = 100999;  // just before a whole second, so that differences cross one
  std::vector<unsigned> sleeps_;
};

// The argument has to point to an int; the captures here pass finger_downs_.
void CountFingerDown(void* argument) { ++*static_cast<int*>(argument); }

// Opens one sensor layer per test on top of the base fixture, with a finger already on the sensor,
// so waits return at once unless a test lifts it.
class RidgelSensorTest : public RidgelTest {
 protected:
  void SetUp() override {
    RidgelTest::SetUp();
    ridgel_set_clock(&clock_);
    sensor_->PlaceFinger();
    sensor_layer_ = ridgel_tee_sensor_init(tee_);
    ASSERT_NE(sensor_layer_, nullptr);
    // Opening sends init (0) and idle (5). Reading them here keeps them out of the lists the tests
    // compare.
    EXPECT_THAT(NewCommands(), ElementsAre(Command(10, 0), Command(10, 5)));
  }
  void TearDown() override {
    // Sends the idle command, so it has to run while the base fixture's application is still
    // there.
    ridgel_tee_sensor_release(sensor_layer_);
    ridgel_set_clock(nullptr);
    RidgelTest::TearDown();
  }
  // The sensor commands sent since the last call (the dump's commands left out).
  std::vector<uint32_t> SensorCommands() {
    std::vector<uint32_t> commands;
    for (const Command& c : NewCommands()) {
      if (c.first == 10) commands.push_back(c.second);
    }
    return commands;
  }
  // Waits until the application has received (group, command) `times` times in all.
  void AwaitCommand(Command command, size_t times = 1) {
    // Waits in real time, since the command comes from another thread. The count covers the whole
    // record, including commands already read through SensorCommands().
    for (int i = 0; i < 5000; ++i) {
      const auto record = App().Record();
      if (static_cast<size_t>(std::count(record.commands.begin(), record.commands.end(), command)) >= times) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Ends only this helper; the calling test continues with the failure recorded.
    FAIL() << "command never arrived";
  }

  ManualClock clock_;
  ridgel_sensor* sensor_layer_ = nullptr;
  int finger_downs_ = 0;
};

TEST_F(RidgelSensorTest, OpenAndReleaseSendTheirCommandsAndFailClosed) {
  EXPECT_EQ(sensor_command(nullptr, 0), RIDGEL_ERROR_INPUT);
  ridgel_sensor no_layer{nullptr, {}, 0, nullptr};
  EXPECT_EQ(sensor_command(&no_layer, 0), RIDGEL_ERROR_INPUT);
  EXPECT_EQ(ridgel_tee_sensor_init(nullptr), nullptr);
  EXPECT_EQ(ridgel_tee_set_cancel(nullptr), RIDGEL_ERROR_INPUT);
  EXPECT_EQ(ridgel_tee_clear_cancel(nullptr), RIDGEL_ERROR_INPUT);
  EXPECT_EQ(ridgel_tee_capture_image(nullptr, nullptr, nullptr), RIDGEL_ERROR_INPUT);

  const int open_files = sensor_->OpenIrqFiles();
  for (uint32_t failing : {0u, 5u}) {
    Queue(10, failing, RIDGEL_ERROR_PN);
    EXPECT_EQ(ridgel_tee_sensor_init(tee_), nullptr);
    EXPECT_EQ(sensor_->OpenIrqFiles(), open_files);
  }
  // The first round stops at the refused init (0); the second gets through init and fails at idle
  // (0, 5).
  EXPECT_THAT(SensorCommands(), ElementsAre(0u, 0u, 5u));
  // Without the device there is no interrupt handle and no command.
  sensor_->SetModaliasPresent(false);
  EXPECT_EQ(ridgel_tee_sensor_init(tee_), nullptr);
  EXPECT_THAT(SensorCommands(), IsEmpty());
  sensor_->SetModaliasPresent(true);

  ridgel_tee_sensor_release(sensor_layer_);
  // Prevents a second release in TearDown.
  sensor_layer_ = nullptr;
  EXPECT_THAT(SensorCommands(), ElementsAre(5u));
  ridgel_tee_sensor_release(nullptr);
}

TEST_F(RidgelSensorTest, HardwareErrorsAreRetriedOnceAfterTheirWaits) {
  struct Case {
    std::vector<int32_t> answers;
    int result;
    std::vector<unsigned> sleeps;
    int resets;  // "Resetting HW..." lines
  };
  // The second answer decides: another hardware error gives RIDGEL_ERROR_HARDWARE after 10 and 20
  // ms, while 0, 261 or RIDGEL_ERROR_PN is returned as it is. A first answer that is no hardware
  // error causes neither a wait nor a second command.
  const Case cases[] = {
      {{RIDGEL_ERROR_IO, RIDGEL_ERROR_IO}, RIDGEL_ERROR_HARDWARE, {10, 20}, 2},
      {{RIDGEL_ERROR_RESET_HARDWARE, RIDGEL_ERROR_COMM}, RIDGEL_ERROR_HARDWARE, {10, 20}, 2},
      {{RIDGEL_ERROR_HARDWARE, 0}, 0, {10}, 1},
      {{RIDGEL_ERROR_COMM, 261}, 261, {10}, 1},
      {{RIDGEL_ERROR_IO, RIDGEL_ERROR_PN}, RIDGEL_ERROR_PN, {10}, 1},
      {{RIDGEL_ERROR_PN}, RIDGEL_ERROR_PN, {}, 0},
      {{264}, 264, {}, 0},
  };
  size_t sleeps_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answers));
    for (int32_t answer : c.answers) Queue(10, 4, answer);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(sensor_command(sensor_layer_, 4), c.result);
    EXPECT_EQ(SensorCommands(), std::vector<uint32_t>(c.answers.size(), 4u));
    const std::vector<unsigned> sleeps = clock_.Sleeps();
    // The clock keeps the sleeps of all cases, so only those added by this case are compared.
    EXPECT_EQ(std::vector<unsigned>(sleeps.begin() + sleeps_before, sleeps.end()), c.sleeps);
    sleeps_before = sleeps.size();
    const auto log = base_testing::TakeAndroidLog();
    std::vector<std::string> resets;
    for (int i = 0; i < c.resets; ++i) {
      // Each reset message carries the answer of its own attempt, so the i-th message names the
      // i-th answer.
      resets.push_back("sensor_transfer, HW error while executing command in TA, response: " +
                       std::to_string(c.answers[i]) + ". Resetting HW...");
    }
    EXPECT_EQ(LinesWith(log, "Resetting HW"), resets);
    // A response such as RIDGEL_ERROR_PN is a result and not a failed transfer, so only the double
    // hardware error logs this message.
    if (c.result == RIDGEL_ERROR_HARDWARE) {
      EXPECT_THAT(LinesWith(log, "Failed to send command"),
                  ElementsAre("sensor_command, Failed to send command: 4 to TA, status code: RIDGEL_ERROR_HARDWARE(-209)"));
    } else {
      EXPECT_THAT(LinesWith(log, "Failed to send command"), IsEmpty());
    }
  }
  // A broken link is no hardware error: no retry, the transfer's error.
  App().Edit([](FingerprintAppScript& s) { s.transport_status = 1; });
  EXPECT_EQ(sensor_command(sensor_layer_, 3), RIDGEL_ERROR_COMM);
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "Failed to send command"),
              ElementsAre("sensor_command, Failed to send command: 3 to TA, status code: RIDGEL_ERROR_COMM(-204)"));
  App().Edit([](FingerprintAppScript& s) { s.transport_status = 0; });
}

TEST_F(RidgelSensorTest, CaptureLeavesTheImageForTheNextCommand) {
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, CountFingerDown, &finger_downs_), 0);
  // The list ends with the capture: after an image no idle command is sent.
  EXPECT_THAT(SensorCommands(), ElementsAre(2u, 1u, 3u, 4u));
  EXPECT_EQ(finger_downs_, 1);
  EXPECT_THAT(sensor_->WakeupWrites(), ElementsAre("enable", "disable"));
  EXPECT_TRUE(App().Model().image_ready);
  // The image serves one identify; the next finds none (262) and leaves the finger id alone.
  App().EditModel([](platform::trusted_app::FingerprintAppModel& m) { m.db.finger_ids = {5}; });
  App().Edit([](FingerprintAppScript& s) { s.presented_finger = 5; });
  // 77 is a marker: it shows below that a failed identify does not write to the finger id.
  uint32_t finger = 77;
  EXPECT_EQ(ridgel_tee_identify(tee_, &finger), 0);
  EXPECT_EQ(finger, 5u);
  finger = 77;
  EXPECT_EQ(ridgel_tee_identify(tee_, &finger), kRidgelStatusImageUnusable);
  EXPECT_EQ(finger, 77u);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

TEST_F(RidgelSensorTest, RepeatedStatusEndsAfterFourCapturesOfOneTouch) {
  struct Case {
    long third_wait_ms;  // how long the third wait for the finger takes
    int captures;
    int finger_downs;
  };
  // With 501 ms the third wait counts as a new touch: two captures before it and four after it
  // make six, with two callbacks. 500 ms is one short of the limit and changes nothing.
  for (const Case& c : {Case{0, 4, 1}, Case{500, 4, 1}, Case{501, 6, 2}}) {
    SCOPED_TRACE(c.third_wait_ms);
    finger_downs_ = 0;
    App().Edit([](FingerprintAppScript& s) { s.queue.clear(); });
    // Eight repeats are more than the six captures of the longest case, so the queue does not run
    // out; the remainder is cleared before the next round.
    for (int i = 0; i < 8; ++i) Queue(10, 4, kRidgelStatusCaptureRepeat);
    // Two plain answers come first, so that the third setup command is the one that moves the
    // clock. Its time counts because the measurement starts before the setup.
    Queue(10, 3, 0);
    Queue(10, 3, 0);
    Queue(10, 3, 0, {}, [this, ms = c.third_wait_ms] { clock_.Advance(ms); });
    EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, CountFingerDown, &finger_downs_), kRidgelStatusCaptureRepeat);
    std::vector<uint32_t> expected = {2, 1};
    for (int i = 0; i < c.captures; ++i) expected.insert(expected.end(), {3, 4});
    expected.push_back(5);
    EXPECT_EQ(SensorCommands(), expected);
    EXPECT_EQ(finger_downs_, c.finger_downs);
  }
  // An image on the third try ends the capture there.
  App().Edit([](FingerprintAppScript& s) { s.queue.clear(); });
  Queue(10, 4, kRidgelStatusCaptureRepeat);
  Queue(10, 4, kRidgelStatusCaptureRepeat);
  // A null callback is allowed; the capture simply does not announce the finger.
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, nullptr, nullptr), 0);
  EXPECT_THAT(SensorCommands(), ElementsAre(2u, 1u, 3u, 4u, 3u, 4u, 3u, 4u));
}

TEST_F(RidgelSensorTest, AFailingStepEndsTheCaptureWithTheIdleCommand) {
  struct Case {
    const char* name;
    uint32_t command;
    int32_t answer;
    int result;
    std::vector<uint32_t> commands;
    int finger_downs;
  };
  // One answer is queued per case and the model answers the other commands. The callback count
  // shows how far the capture came: it is 1 only where the finger-down wait was passed.
  const Case cases[] = {
      {"begin refused", 2, 264, 264, {2, 5}, 0},
      {"after-wait command is not checked", 1, RIDGEL_ERROR_PN, 0, {2, 1, 3, 4}, 1},
      {"finger-down setup refused", 3, 264, 264, {2, 1, 3, 5}, 0},
      {"capture answers 261", 4, 261, 261, {2, 1, 3, 4, 5}, 1},
      {"capture answers 264", 4, 264, 264, {2, 1, 3, 4, 5}, 1},
      {"capture fails", 4, RIDGEL_ERROR_CRYPTO, RIDGEL_ERROR_CRYPTO, {2, 1, 3, 4, 5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finger_downs_ = 0;
    Queue(10, c.command, c.answer);
    EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, CountFingerDown, &finger_downs_), c.result);
    EXPECT_EQ(SensorCommands(), c.commands);
    EXPECT_EQ(finger_downs_, c.finger_downs);
    // Wake-up is switched off at the end of failed and successful captures alike.
    EXPECT_EQ(sensor_->WakeupWrites().back(), "disable");
  }
  // Wake-up cannot be enabled: nothing but the idle command.
  sensor_->FailWakeupWrites(EIO);
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, nullptr, nullptr), RIDGEL_ERROR_IO);
  EXPECT_THAT(SensorCommands(), ElementsAre(5u));
}

TEST_F(RidgelSensorTest, CancelEndsTheWaitForTheFinger) {
  struct Case {
    const char* name;
    Command await;  // cancel once the application has seen this
    std::vector<uint32_t> commands;
  };
  // In the first case the after-wait command (1) is still sent although the wait was cancelled; in
  // the second the capture command (4) is never reached.
  const Case cases[] = {
      {"first wait", {10, 2}, {2, 1, 5}},
      {"finger-down wait", {10, 3}, {2, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.await.second == 2) {
      sensor_->LiftFinger();
    } else {
      sensor_->PlaceFinger();
      // The finger must be present for the first wait and gone for the second, so it is lifted
      // while the application handles the setup between them.
      Queue(10, 3, 0, {}, [this] { sensor_->LiftFinger(); });
    }
    // The capture blocks in its wait, so it runs on a thread of its own while this one cancels it.
    auto capture = std::async(std::launch::async,
                              [this] { return ridgel_tee_capture_image(sensor_layer_, CountFingerDown, &finger_downs_); });
    AwaitCommand(c.await);
    // Shows that the capture is really waiting and that it is the cancel that ends it.
    EXPECT_EQ(capture.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(ridgel_tee_set_cancel(sensor_layer_), 0);
    EXPECT_EQ(capture.get(), RIDGEL_ERROR_CANCELLED);
    EXPECT_EQ(SensorCommands(), c.commands);
    EXPECT_EQ(finger_downs_, 0);
    EXPECT_EQ(sensor_->WakeupWrites().back(), "disable");
    // The flag remains set after the capture has returned, until it is cleared explicitly.
    EXPECT_EQ(ridgel_tee_sensor_cancelled(sensor_layer_), 1);
    EXPECT_EQ(ridgel_tee_clear_cancel(sensor_layer_), 0);
    EXPECT_EQ(ridgel_tee_sensor_cancelled(sensor_layer_), 0);
    // Empties the record, so the next AwaitCommand() does not count commands of this case. The
    // model then has to be marked as initialised again, because the layer stays open and sends no
    // new init.
    App().Reset();
    App().EditModel([](platform::trusted_app::FingerprintAppModel& m) { m.sensor_initialised = true; });
    // The read position has to restart together with the emptied record.
    seen_ = 0;
  }
  // After the clear a capture runs again.
  sensor_->PlaceFinger();
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, nullptr, nullptr), 0);
}

TEST_F(RidgelSensorTest, CancelDuringACaptureEndsTheNextWait) {
  // The cancel arrives while the application captures, and the finger leaves with its answer.
  Queue(10, 4, kRidgelStatusCaptureRepeat, {}, [this] {
    EXPECT_EQ(ridgel_tee_set_cancel(sensor_layer_), 0);
    sensor_->LiftFinger();
  });
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, CountFingerDown, &finger_downs_), RIDGEL_ERROR_CANCELLED);
  // The cancel does not interrupt the capture command. Its repeat answer leads to one more setup
  // (3), and only the wait after that ends with the cancel.
  EXPECT_THAT(SensorCommands(), ElementsAre(2u, 1u, 3u, 4u, 3u, 5u));
  // The second wait fails before the callback would be considered.
  EXPECT_EQ(finger_downs_, 1);
  EXPECT_EQ(ridgel_tee_clear_cancel(sensor_layer_), 0);
}

TEST_F(RidgelSensorTest, ModelledCaptureFollowsTheFingerOnTheDevice) {
  App().Edit([this](FingerprintAppScript& s) {
    // Connects the application's view of the finger to the simulated line, so both follow the same
    // level.
    s.sensor_level = [this] { return sensor_->Level(); };
    s.set_sensor_level = [this](int level) { sensor_->SetLevel(level); };
    s.lift_after_capture = true;
  });
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, nullptr, nullptr), 0);
  EXPECT_EQ(sensor_->Level(), 0);  // the application lifted it after the image
  // The finger leaves between the setup and the capture: the application answers 261.
  sensor_->PlaceFinger();
  // Only the application now sees level 0. The line itself stays high, so both waits pass and the
  // absence shows up first in the capture's answer.
  App().Edit([this](FingerprintAppScript& s) { s.sensor_level = [] { return 0; }; });
  EXPECT_EQ(ridgel_tee_capture_image(sensor_layer_, nullptr, nullptr), 261);
  // Both captures send the same four commands; only the failed one adds the idle command (5).
  EXPECT_THAT(SensorCommands(), ElementsAre(2u, 1u, 3u, 4u, 2u, 1u, 3u, 4u, 5u));
}

}  // namespace
