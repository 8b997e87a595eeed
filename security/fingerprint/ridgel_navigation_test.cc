/*
 * Checks the task worker, the virtual input device and the gesture loop against a simulated
 * uinput, a scripted application and a clock the tests move themselves. The navigation tests
 * follow one path: poll answers are queued, a resume starts the loop on its worker, and the test
 * waits in real time for a command or key event before it looks at the results. Commands, events
 * and sleeps are recorded by the fakes and compared as whole sequences. The input device has to
 * exist before a loop is expected to deliver keys, and a loop has to be paused before its complete
 * command list can be read.
 */
#include "security/fingerprint/ridgel_navigation.h"

#include <errno.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "platform/uinput/simulated_uinput.h"
#include "security/fingerprint/ridgel_clock.h"
#include "security/fingerprint/ridgel_hal.h"
#include "security/fingerprint/ridgel_input.h"
#include "security/fingerprint/ridgel_test_env.h"
#include "security/fingerprint/ridgel_worker.h"

namespace {

using namespace ridgel_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using platform::UinputEvent;

AndroidLogEntry H(const std::string& text) { return {ANDROID_LOG_ERROR, "ridgel_fingerprint_hal", text}; }

// Waits (in real time) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  // Gives up after 5000 sleeps of 1 ms, so at least five seconds. The sleep is real because the
  // condition depends on another thread, which the fake clock does not drive.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, since the condition may have come true during the last sleep.
  return done();
}

// ---- Worker ----

TEST(RidgelWorkerTest, TasksRunOneAtATimeInOrderAndJoinWaitsForTheRunningOne) {
  ridgel_worker* worker = ridgel_worker_new();
  ASSERT_NE(worker, nullptr);
  struct Shared {
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> release;
    // Initialised from release, so it has to stay declared after it.
    std::shared_future<void> released{release.get_future().share()};
  } shared;
  struct Task {
    Shared* shared;
    int id;
    bool blocks;
  };
  // Captures nothing, so it converts to a plain function pointer; everything it needs comes
  // through the argument.
  auto run = [](void* argument) {
    Task* task = static_cast<Task*>(argument);
    // The wait comes before the lock, so a blocked task does not hold the mutex that guards the
    // order.
    if (task->blocks) task->shared->released.wait();
    std::lock_guard<std::mutex> lock(task->shared->mutex);
    task->shared->order.push_back(task->id);
  };
  Task first{&shared, 1, true};
  // The post returns once the task is taken, while it still runs.
  ridgel_worker_run_task(worker, run, &first);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    ridgel_worker_join_task(worker);
    joined = true;
  });
  // Gives the joiner time to return too early. On a slow machine the check below can miss such a
  // return, but it cannot fail without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(joined);
  // Has to come before joiner.join(): the first task waits for this promise, and the joiner waits
  // for the task.
  shared.release.set_value();
  joiner.join();
  EXPECT_TRUE(joined);
  std::vector<Task> rest;
  // The vector is filled completely before addresses of its elements are handed out, because a
  // growing vector moves them.
  for (int id = 2; id <= 5; ++id) rest.push_back({&shared, id, false});
  for (Task& task : rest) {
    // Each post follows a join, so the ids are recorded in posting order and no two tasks overlap.
    ridgel_worker_join_task(worker);
    ridgel_worker_run_task(worker, run, &task);
  }
  ridgel_worker_join_task(worker);
  EXPECT_THAT(shared.order, ElementsAre(1, 2, 3, 4, 5));
  // Joining an idle worker returns at once.
  ridgel_worker_join_task(worker);
  ridgel_worker_destroy(worker);
  ridgel_worker_destroy(nullptr);
}

TEST(RidgelWorkerTest, DestroyLetsTheRunningTaskFinish) {
  ridgel_worker* worker = ridgel_worker_new();
  ASSERT_NE(worker, nullptr);
  std::atomic<bool> finished{false};
  struct Arg {
    std::atomic<bool>* finished;
  } arg{&finished};
  ridgel_worker_run_task(worker, [](void* a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    *static_cast<Arg*>(a)->finished = true;
  }, &arg);
  // The task writes to a local of this test through its argument, so destroy has to wait out the
  // 30 ms; returning early would leave finished false.
  ridgel_worker_destroy(worker);
  EXPECT_TRUE(finished);
}

TEST(RidgelWorkerTest, AThreadThatCannotStartGivesNoWorker) {
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  // The replacement returns its error as pthread_create does, as the result and not in errno.
  // EAGAIN is 11 on Linux, the number at the end of the expected log line.
  ridgel_worker_set_thread_create([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
  EXPECT_EQ(ridgel_worker_new(), nullptr);
  // The hook outlives this test, so it is unset before other tests create workers.
  ridgel_worker_set_thread_create(nullptr);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(H("ridgel_worker_new pthread_create failed 11\n")));
}

// ---- Input device and navigation ----

// A wall clock in microseconds that moves only by sleeps and by the test.
class NavClock : public RidgelClock {
 public:
  timespec MonotonicRaw() override { return {0, 0}; }
  time_t WallTime() override { return 1577934245; }
  // Moves the time but is not recorded: Sleeps() lists only the microsecond sleeps.
  void SleepMs(unsigned milliseconds) override { Advance(int64_t{milliseconds} * 1000); }
  int64_t WallMicros() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_us_;
  }
  void SleepUs(unsigned microseconds) override {
    // The loop sleeps on the worker's thread while the test reads and advances the clock, hence
    // the lock around both fields.
    std::lock_guard<std::mutex> lock(mutex_);
    now_us_ += microseconds;
    sleeps_.push_back(microseconds);
  }
  void Advance(int64_t microseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_us_ += microseconds;
  }
  std::vector<unsigned> Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  // 1000 seconds, far more than one poll period, so a first poll measured from time 0 counts as
  // overdue.
  int64_t now_us_ = 1000000000;
  std::vector<unsigned> sleeps_;
};

// Puts the navigation object on top of the base fixture's application and sensor, with the clock
// and uinput replaced. Tests that only need the input device leave nav_ null.
class RidgelNavigationTest : public RidgelTest {
 protected:
  void SetUp() override {
    RidgelTest::SetUp();
    ridgel_set_clock(&clock_);
    uinput_ = std::make_shared<platform::SimulatedUinput>();
    platform::RegisterDevice(platform::kUinputDevicePath, uinput_);
  }
  void TearDown() override {
    // Goes first, because a loop still running uses the input device and the clock that are taken
    // away next. The pointer is null in tests that created no navigation object.
    ridgel_navigation_destroy(nav_);
    destroy_input_device();
    platform::UnregisterDevice(platform::kUinputDevicePath);
    // The clock was installed by address, so it is taken out before the fixture's member goes
    // away.
    ridgel_set_clock(nullptr);
    RidgelTest::TearDown();
  }
  // The navigation commands sent since the last call.
  std::vector<uint32_t> NavCommands() {
    std::vector<uint32_t> commands;
    // Reading consumes: commands of other groups are dropped here and do not turn up in a later
    // call.
    for (const Command& c : NewCommands()) {
      if (c.first == 8) commands.push_back(c.second);
    }
    return commands;
  }
  // Counts over the entire record and consumes nothing, so it can be polled from Eventually
  // without disturbing the next NavCommands().
  size_t Count(Command command) {
    const auto record = App().Record();
    return static_cast<size_t>(std::count(record.commands.begin(), record.commands.end(), command));
  }
  std::vector<UinputEvent> Events() {
    const auto devices = uinput_->Devices();
    // Only the device created last is looked at; without a device the list is empty.
    return devices.empty() ? std::vector<UinputEvent>{} : devices.back().events;
  }
  void QueuePoll(uint32_t event, uint32_t mode, std::function<void()> action = {}) {
    // Answers command 3 of group 8 with response 0 and four words: the gesture first, the wait
    // mode last. The action runs while the application handles the poll.
    Queue(8, 3, 0, Cat({U32(event), U32(0), U32(0), U32(mode)}), std::move(action));
  }
  void NewNavigation() {
    nav_ = ridgel_navigation_new(&device_, tee_);
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_NE(nav_, nullptr);
    // Creation sends one navigation command, the read of the configuration (5). Checking it here
    // also removes it from what the tests compare later.
    EXPECT_THAT(NavCommands(), ElementsAre(5u));
  }

  NavClock clock_;
  std::shared_ptr<platform::SimulatedUinput> uinput_;
  ridgel_hal_device device_{};
  ridgel_navigation* nav_ = nullptr;
};

UinputEvent Key(uint16_t code, int32_t value) { return {0, 0, EV_KEY, code, value}; }
const UinputEvent kSync{0, 0, EV_SYN, SYN_REPORT, 0};

TEST_F(RidgelNavigationTest, InputDeviceIsDescribedOnceAndRemoved) {
  ASSERT_EQ(create_input_device(), 0);
  // The refused second call leaves the first device in place, as the single entry checked below
  // shows.
  EXPECT_EQ(create_input_device(), kRidgelInputAlreadyCreated);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(H("create_input_device - Input device already created please revise API usage.")));
  auto devices = uinput_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "uinput-ridgel");
  EXPECT_EQ(devices[0].bus_type, BUS_VIRTUAL);
  EXPECT_EQ(devices[0].vendor + devices[0].product + devices[0].version, 0);
  EXPECT_TRUE(devices[0].description_all_zero_else);
  EXPECT_THAT(devices[0].event_types, ElementsAre(EV_KEY));
  EXPECT_THAT(devices[0].keys, ElementsAre(KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN));
  EXPECT_EQ(uinput_->LiveDevices(), 1);
  EXPECT_EQ(destroy_input_device(), 0);
  EXPECT_EQ(uinput_->LiveDevices(), 0);
  EXPECT_EQ(uinput_->OpenFiles(), 0);
  // Destroying again with no device present still reports success.
  EXPECT_EQ(destroy_input_device(), 0);
  // A gesture without a device fails its write.
  EXPECT_EQ(report_input_event(kRidgelNavEventType, 3, 1), kRidgelInputFailed);
  EXPECT_EQ(create_input_device(), 0);
  EXPECT_EQ(uinput_->LiveDevices(), 1);
}

TEST_F(RidgelNavigationTest, InputDeviceSetUpFailuresLeaveNothingBehind) {
  struct Case {
    std::function<void()> inject;
    std::string line;
  };
  // Each case breaks another step: open, event type, key, description, creation. The logged codes
  // are the injected errno values, and 105 is KEY_LEFT, the first key registered.
  const Case cases[] = {
      {[&] { uinput_->FailOpen(ENOENT); },
       "create_input_device - Error during open when trying to setup interface to the linux kernel input subsystem, "
       "code: 2"},
      {[&] { uinput_->FailIoctl(UI_SET_EVBIT, EPERM); },
       "create_input_device - Error during ioctl when setting up key events, code: 1"},
      {[&] { uinput_->FailIoctl(UI_SET_KEYBIT, EINVAL); },
       "create_input_device - Error during ioctl when registering key event: 105, code: 22"},
      {[&] { uinput_->FailWrites(ENOSPC); },
       "create_input_device - Error during write when setting up device conf, code: 28"},
      {[&] { uinput_->FailIoctl(UI_DEV_CREATE, ENOMEM); },
       "create_input_device - Error during ioctl when trying to create device, code: 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    c.inject();
    EXPECT_EQ(create_input_device(), kRidgelInputFailed);
    EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(H(c.line)));
    // A failed step has to close the descriptor it leaves behind, whichever step it was.
    EXPECT_EQ(uinput_->OpenFiles(), 0);
    EXPECT_EQ(uinput_->LiveDevices(), 0);
    // The open and write failures are switched off by hand. The ioctl failures need no reset: the
    // later cases get past those same requests.
    uinput_->FailOpen(0);
    uinput_->FailWrites(0);
  }
  EXPECT_EQ(create_input_device(), 0);
}

TEST_F(RidgelNavigationTest, GesturesBecomeKeyPressReleaseAndReport) {
  ASSERT_EQ(create_input_device(), 0);
  const std::pair<uint32_t, uint16_t> gestures[] = {{3, KEY_UP}, {4, KEY_DOWN}, {5, KEY_LEFT}, {6, KEY_RIGHT}};
  for (const auto& [event, key] : gestures) {
    SCOPED_TRACE(event);
    // Events pile up on one device, so each round compares only what was added after this
    // position.
    const size_t before = Events().size();
    // The press writes the key alone; the report follows the release, which makes three events for
    // a gesture and not four.
    EXPECT_EQ(report_input_event(kRidgelNavEventType, event, 1), 0);
    EXPECT_EQ(report_input_event(kRidgelNavEventType, event, 0), 0);
    const auto events = Events();
    EXPECT_THAT(std::vector<UinputEvent>(events.begin() + before, events.end()),
                ElementsAre(Key(key, 1), Key(key, 0), kSync));
  }
  // Unknown events (and a known number under another type) are logged and write nothing.
  const size_t before = Events().size();
  base_testing::TakeAndroidLog();
  // 0x10003 is 65536 + 3: its low half is a known gesture, yet the whole number is compared, so it
  // stays unrecognised.
  for (const auto& [type, event] : {std::pair<uint32_t, uint32_t>{kRidgelNavEventType, 7},
                                    {kRidgelNavEventType, 0x10003}, {0, 3}}) {
    EXPECT_EQ(report_input_event(type, event, 1), kRidgelInputUnrecognised);
  }
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(H("report_input_event - Unrecognized trigger_event: 7, trigger_event_type: 65536"),
                          H("report_input_event - Unrecognized trigger_event: 65539, trigger_event_type: 65536"),
                          H("report_input_event - Unrecognized trigger_event: 3, trigger_event_type: 0")));
  EXPECT_EQ(Events().size(), before);
  // Write failures: the key's own, and the report after a release.
  uinput_->FailWrites(EIO);
  EXPECT_EQ(report_input_event(kRidgelNavEventType, 5, 1), kRidgelInputFailed);
  // The second argument lets one write pass: the key release gets through and the report after it
  // fails, as the second log text shows.
  uinput_->FailWrites(EIO, 1);
  EXPECT_EQ(report_input_event(kRidgelNavEventType, 5, 0), kRidgelInputFailed);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(H("send_event - Error: 5 during write. Failed to report event type: 1, code: 105, value:1"),
                          H("send_event - Error: 5 during write. Failed to report event buffer.")));
}

TEST_F(RidgelNavigationTest, CreationReadsTheConfigurationAndFailsWithoutIt) {
  // Command 5 reads the configuration, so this error reaches the constructor itself.
  Queue(8, 5, RIDGEL_ERROR_PN);
  EXPECT_EQ(ridgel_navigation_new(&device_, tee_), nullptr);
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "ridgel_navigation_new"),
              ElementsAre("ridgel_navigation_new ridgel_tee_nav_get_config failed"));
  // Taken before the attempt without a sensor device, to show that the failed creation leaves no
  // interrupt file open.
  const int irq_files = sensor_->OpenIrqFiles();
  sensor_->SetModaliasPresent(false);
  EXPECT_EQ(ridgel_navigation_new(&device_, tee_), nullptr);
  sensor_->SetModaliasPresent(true);
  EXPECT_EQ(sensor_->OpenIrqFiles(), irq_files);

  std::array<uint8_t, 48> config;
  // The values 1 to 48 are all different, so a shifted or shortened copy would be noticed.
  for (size_t i = 0; i < config.size(); ++i) config[i] = static_cast<uint8_t>(i + 1);
  App().EditModel([&](platform::trusted_app::FingerprintAppModel& model) { model.nav_config = config; });
  // Throws away the commands of the failed attempts; NewNavigation() expects to find a single 5.
  NewCommands();
  NewNavigation();
  uint8_t read[48] = {};
  nav_->ops.get_config(nav_, read);
  EXPECT_THAT(read, ElementsAreArray(config));
  // A new object is enabled but paused, so no loop runs before the first resume.
  EXPECT_EQ(nav_->ops.get_enabled(nav_), 1);
  EXPECT_EQ(nav_->paused, 1);
}

TEST_F(RidgelNavigationTest, LoopReportsGesturesPacesByWaitModeAndStopsOnPause) {
  // Without the device the gestures below would fail their writes and leave no events.
  ASSERT_EQ(create_input_device(), 0);
  NewNavigation();
  // Each poll's action moves the wall clock as if the application took that long.
  QueuePoll(5, 0);                                   // first poll: long since time 0, shortest sleep
  QueuePoll(0, 0, [&] { clock_.Advance(2000); });    // 10 + 2000 + ... -> sleep up to 12.5 ms
  QueuePoll(0, 0, [&] { clock_.Advance(12495); });   // elapsed + 10 > 12500: shortest sleep
  QueuePoll(0, 0, [&] { clock_.Advance(12490); });   // elapsed + 10 == 12500: 10 left
  QueuePoll(7, 3);                                   // unknown gesture, mode 3: poll again at once
  QueuePoll(3, 2);                                   // wait for level 0: already there
  // Then the model answers {0, 0, 0, 1}: the loop waits for a finger.
  ridgel_navigation_resume(nav_);
  EXPECT_EQ(nav_->paused, 0);
  // Six queued polls plus one answered by the model. The loop sends the seventh only after
  // handling the sixth, so the sleeps and events checked next are complete.
  ASSERT_TRUE(Eventually([&] { return Count({8, 3}) >= 7; }));
  EXPECT_EQ(device_.state, RIDGEL_STATE_NAVIGATING);
  // Only mode 0 sleeps: 10 for the overdue first poll, 12500 - 2000 = 10500, then 10 because 12495
  // + 10 = 12505 exceeds the period, then 12500 - 12490 = 10.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(10u, 10500u, 10u, 10u));
  EXPECT_THAT(Events(), ElementsAre(Key(KEY_LEFT, 1), Key(KEY_LEFT, 0), kSync, Key(KEY_UP, 1), Key(KEY_UP, 0), kSync));
  // The press and the release of an unknown gesture are each logged.
  EXPECT_THAT(LinesWith(base_testing::TakeAndroidLog(), "Unrecognized"),
              ElementsAre("report_input_event - Unrecognized trigger_event: 7, trigger_event_type: 65536",
                          "report_input_event - Unrecognized trigger_event: 7, trigger_event_type: 65536"));

  // A pause while the loop waits for the interrupt returns after the loop has said stop.
  ridgel_navigation_pause(nav_);
  // One start (1), seven polls (3) and one stop (2). No 4 appears, because no configuration was
  // set on this object.
  EXPECT_THAT(NavCommands(), ElementsAre(1u, 3u, 3u, 3u, 3u, 3u, 3u, 3u, 2u));
  EXPECT_EQ(device_.state, RIDGEL_STATE_IDLE);
  EXPECT_EQ(nav_->paused, 1);
  // The flag is lowered again after the stop; left raised, it would end the loop of the next
  // resume.
  EXPECT_EQ(nav_->stop, 0);
  ridgel_navigation_pause(nav_);
  EXPECT_THAT(NavCommands(), IsEmpty());

  // Resume polls again; a finger placed ends the wait and polling goes on.
  ridgel_navigation_resume(nav_);
  ASSERT_TRUE(Eventually([&] { return Count({8, 3}) >= 8; }));
  // Queued before the finger is placed, so the answer is ready for the poll that follows the wait.
  QueuePoll(6, 1);
  sensor_->PlaceFinger();
  // Six events from the first run plus the three of this gesture.
  ASSERT_TRUE(Eventually([&] { return Events().size() >= 9; }));
  const auto events = Events();
  EXPECT_THAT(std::vector<UinputEvent>(events.begin() + 6, events.end()),
              ElementsAre(Key(KEY_RIGHT, 1), Key(KEY_RIGHT, 0), kSync));
  sensor_->LiftFinger();
  ridgel_navigation_pause(nav_);
  const auto commands = NavCommands();
  // With the finger on the sensor, mode 1 does not hold the loop back, so the number of polls
  // varies. Only the first and last commands are fixed.
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands.front(), 1u);
  EXPECT_EQ(commands.back(), 2u);
}

TEST_F(RidgelNavigationTest, AFailingPollEndsTheLoopQuietlyUntilTheNextResume) {
  NewNavigation();
  Queue(8, 3, RIDGEL_ERROR_PN);
  ridgel_navigation_resume(nav_);
  // The loop sends its stop command even after a failed poll, which marks its end without a pause.
  ASSERT_TRUE(Eventually([&] { return Count({8, 2}) >= 1; }));
  EXPECT_THAT(NavCommands(), ElementsAre(1u, 3u, 2u));
  // Waited for separately, because the state may change only after the stop command has been
  // recorded.
  EXPECT_TRUE(Eventually([&] { return device_.state == RIDGEL_STATE_IDLE; }));
  // The loop has already ended, so nothing is sent, but the object becomes paused again; without
  // that the next resume would not start a loop.
  ridgel_navigation_pause(nav_);
  EXPECT_THAT(NavCommands(), IsEmpty());
  // A failing start ends the task before any poll.
  Queue(8, 1, RIDGEL_ERROR_PN);
  ridgel_navigation_resume(nav_);
  ridgel_navigation_pause(nav_);
  // After a refused start neither a poll nor a stop command follows.
  EXPECT_THAT(NavCommands(), ElementsAre(1u));
}

TEST_F(RidgelNavigationTest, EnablingAndConfigurationControlTheLoop) {
  NewNavigation();
  // Disabled: resume only clears the paused flag.
  nav_->ops.set_enabled(nav_, 0);
  ridgel_navigation_resume(nav_);
  EXPECT_EQ(nav_->paused, 0);
  // Real time in which a loop started by mistake would send its first command.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(NavCommands(), IsEmpty());
  // A configuration set now goes to the application before the next start.
  uint8_t config[48];
  for (size_t i = 0; i < sizeof(config); ++i) config[i] = static_cast<uint8_t>(0xA0 + i);
  nav_->ops.set_config(nav_, config);
  EXPECT_EQ(nav_->config_set, 1);
  // The object is no longer paused, so enabling it starts the loop at once, without another
  // resume.
  nav_->ops.set_enabled(nav_, 1);
  EXPECT_EQ(nav_->ops.get_enabled(nav_), 1);
  // The configuration is sent before the start and the first poll, so once a poll is seen the
  // model already holds it.
  ASSERT_TRUE(Eventually([&] { return Count({8, 3}) >= 1; }));
  EXPECT_THAT(App().Model().nav_config, ElementsAreArray(config));
  // Disabling a running loop stops it; enabling while paused does not start it.
  nav_->ops.set_enabled(nav_, 0);
  auto commands = NavCommands();
  ASSERT_GE(commands.size(), 4u);
  // Configuration (4), start (1), first poll (3). What comes between these and the final stop
  // depends on timing and is left open.
  EXPECT_THAT(std::vector<uint32_t>(commands.begin(), commands.begin() + 3), ElementsAre(4u, 1u, 3u));
  EXPECT_EQ(commands.back(), 2u);
  ridgel_navigation_pause(nav_);
  nav_->ops.set_enabled(nav_, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(NavCommands(), IsEmpty());
  // The configuration flag stays set: every start sends it.
  ridgel_navigation_resume(nav_);
  // The pause may arrive before any poll, so only the leading 4 and the closing 2 are required
  // below.
  ridgel_navigation_pause(nav_);
  commands = NavCommands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands.front(), 4u);
  EXPECT_EQ(commands.back(), 2u);
}

}  // namespace
