/*
 * Drives the HAL's entry points from the client's side and checks what comes out: callbacks in
 * order, commands sent to a simulated trusted application, log lines and files. The fixture joins
 * a simulated sensor, a simulated uinput device and an application model to one open device with
 * group 10 active. A test scripts answers with Queue under a command's two numbers, calls an entry
 * point, joins the worker and compares what the Recorder holds. Recorder, command record and log
 * run on from step to step, so a step either empties them or compares counts from before and
 * after.
 */
#include "security/fingerprint/ridgel_hal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "platform/uinput/simulated_uinput.h"
#include "security/fingerprint/ridgel_input.h"
#include "security/fingerprint/ridgel_test_env.h"

namespace {

using namespace ridgel_testing;
using platform::trusted_app::FingerprintAppModel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr uint32_t kGroup = 10;

// Every callback as one line, in the order made.
class Recorder {
 public:
  // Callbacks come from the worker and, for ridgel_cancel, from the test's own thread, hence the
  // lock.
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Empties the record, so each check covers only what came since the last one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Copies the bytes, because the pointer leads to a local array of do_authenticate that is gone
  // after the callback.
  void SetToken(const uint8_t* token, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_.assign(token, token + length);
  }
  std::vector<uint8_t> Token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<uint8_t> token_;
};

// The numbers are finger, group, then the remaining count or the token length: "enroll 0 10 2" is
// progress in group 10 with two samples left.
std::string Line(const char* what, uint32_t a, uint32_t b, uint32_t c) {
  return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
}
std::string Acq(int code) { return "acquired " + std::to_string(code); }
std::string Err(int code) { return "error " + std::to_string(code); }

Recorder* R(void* context) { return static_cast<Recorder*>(context); }

// Filled by position, so the order must follow the members of ridgel_hal_callbacks. The enrol,
// removal and enumeration entries share a type, and swapping them would still compile.
const ridgel_hal_callbacks kCallbacks = {
    [](void* c, uint32_t f, uint32_t g, uint32_t r) { R(c)->Add(Line("enroll", f, g, r)); },
    [](void* c, int32_t code) { R(c)->Add(Acq(code)); },
    [](void* c, uint32_t f, uint32_t g, const uint8_t* token, uint32_t length) {
      R(c)->Add(Line("auth", f, g, length) + (token != nullptr ? " token" : " none"));
      if (token != nullptr) R(c)->SetToken(token, length);
    },
    [](void* c, int32_t code) { R(c)->Add(Err(code)); },
    [](void* c, uint32_t f, uint32_t g, uint32_t r) { R(c)->Add(Line("removed", f, g, r)); },
    [](void* c, uint32_t f, uint32_t g, uint32_t r) { R(c)->Add(Line("enumerate", f, g, r)); },
};

// Asks up to 5000 times with 1 ms between, so for at least five seconds, and once more at the end.
// It serves effects that joining the worker does not cover, such as navigation starting to poll.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class RidgelHalTest : public RidgelTest {
 protected:
  void SetUp() override {
    RidgelTest::SetUp();
    uinput_ = std::make_shared<platform::SimulatedUinput>();
    // Registered before the open, which creates its input device through this path.
    platform::RegisterDevice(platform::kUinputDevicePath, uinput_);
    App().Edit([this](FingerprintAppScript& s) {
      // The model reads and sets the level of the fixture's sensor, so a finger placed there is
      // what the application sees.
      s.sensor_level = [this] { return sensor_->Level(); };
      s.set_sensor_level = [this](int level) { sensor_->SetLevel(level); };
    });
    directory_ = TestRoot() + "/data/fingerprint/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left, since the activation below would load an old database from
    // here.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    ASSERT_EQ(ridgel_hal_open(&device_, &kCallbacks, &recorder_), 0);
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(ridgel_set_active_group(device_, kGroup, directory_.c_str()), 0);
    // Drops the lines of opening and activation, so log checks see only what the test causes.
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    ridgel_hal_close(device_);
    // Checked once the device is closed: the HAL must have destroyed the input device it made.
    EXPECT_EQ(uinput_->LiveDevices(), 0);
    platform::UnregisterDevice(platform::kUinputDevicePath);
    RidgelTest::TearDown();
  }

  // The finger stays down; navigation then waits for it to leave instead of polling on.
  void HoldFinger() {
    App().Edit([](FingerprintAppScript& s) { s.nav_idle = {0, 0, 0, 2}; });
    sensor_->PlaceFinger();
  }
  // When this returns the task has sent its last callback, so the recorder can be read without
  // waiting.
  void Join() { ridgel_worker_join_task(device_->worker); }
  // The worker's busy flag, read under the lock the worker writes it with.
  int WorkerBusy() {
    pthread_mutex_lock(&device_->worker->lock);
    const int busy = device_->worker->busy;
    pthread_mutex_unlock(&device_->worker->lock);
    return busy;
  }

  // Counts over the whole record, so tests compare with a count taken before the step.
  size_t Count(Command command) {
    const auto record = App().Record();
    return static_cast<size_t>(std::count(record.commands.begin(), record.commands.end(), command));
  }
  // A token that authorises the enrolment challenge.
  std::vector<uint8_t> TokenFor(uint64_t challenge) {
    // Zero except for the challenge, which follows the first byte and fills bytes 1 to 8.
    std::vector<uint8_t> token(kRidgelAuthTokenSize, 0);
    const std::vector<uint8_t> bytes = U64(challenge);
    std::copy(bytes.begin(), bytes.end(), token.begin() + 1);
    return token;
  }
  // Enrols through the entry points with the model's three samples; the new finger id.
  uint32_t EnrolFinger() {
    const uint64_t challenge = ridgel_pre_enroll(device_);
    const std::vector<uint8_t> token = TokenFor(challenge);
    EXPECT_EQ(ridgel_enroll(device_, token.data(), kRidgelAuthTokenSize, kGroup, 60), 0);
    Join();
    // The newest finger is the last in the list; 0 tells the caller that none was enrolled.
    const auto fingers = App().Model().db.finger_ids;
    return fingers.empty() ? 0 : fingers.back();
  }
  // Puts the ids straight into the model and leaves the database file as it was.
  void SetFingers(std::vector<uint32_t> fingers) {
    App().EditModel([&](FingerprintAppModel& m) { m.db.finger_ids = fingers; });
  }
  // Takes the log instead of just reading it, so lines without the wanted part are gone as well.
  // The loops below rely on this to see one case's lines at a time.
  std::vector<std::string> HalLines(const std::string& part) {
    return LinesWith(base_testing::TakeAndroidLog(), part);
  }

  std::shared_ptr<platform::SimulatedUinput> uinput_;
  std::string directory_;
  Recorder recorder_;
  ridgel_hal_device* device_ = nullptr;
};

TEST_F(RidgelHalTest, OpenStartsNavigationAndCloseTakesEverythingDown) {
  // Open: the input device exists and navigation polls.
  EXPECT_EQ(uinput_->LiveDevices(), 1);
  EXPECT_EQ(uinput_->Devices().back().name, "uinput-ridgel");
  // The open can return before navigation has begun to poll, so this is awaited.
  ASSERT_TRUE(Eventually([&] {
    return device_->state == RIDGEL_STATE_NAVIGATING && App().Record().commands.back() == Command(8, 3);
  }));
  // A second device in the same process cannot make its input device and fails whole, leaving the
  // first one's in place.
  ridgel_hal_device* second = reinterpret_cast<ridgel_hal_device*>(1);
  EXPECT_EQ(ridgel_hal_open(&second, &kCallbacks, &recorder_), -1);
  // The pointer began as 1, so null here proves that a failed open clears it.
  EXPECT_EQ(second, nullptr);
  EXPECT_THAT(HalLines("ridgel_hal_open"),
              ElementsAre("ridgel_hal_open Failed to create input device.", "ridgel_hal_open failed\n"));
  // The failed open cleaned up through ridgel_hal_close, and owns_input_device kept it from
  // destroying the first device's input device.
  EXPECT_EQ(uinput_->LiveDevices(), 1);
  ridgel_hal_close(device_);
  device_ = nullptr;
  EXPECT_EQ(uinput_->LiveDevices(), 0);
  const auto record = App().Record();
  EXPECT_EQ(record.commands.back(), Command(10, 5));
  EXPECT_THAT(record.commands, Contains(Command(8, 2)));
  ridgel_hal_close(nullptr);

  // Open failures: each leaves no device, no input device and no session behind.
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::vector<std::string> callbacks;
  };
  // Each case breaks a later step of the open than the one before. Only the sensor step also sends
  // a callback, 1002, which is RIDGEL_HAL_ERROR_HARDWARE; the rest show in the return value and
  // the log.
  const Case cases[] = {
      {"no uinput", [&] { uinput_->FailOpen(ENODEV); }, {}},
      {"foreign application build", [&] { App().Edit([](FingerprintAppScript& s) { s.version = "0"; }); }, {}},
      {"sensor does not start", [&] { Queue(10, 0, RIDGEL_ERROR_PN); }, {Err(1002)}},
      {"no auth-token key", [&] { Queue(3, 5, RIDGEL_ERROR_CRYPTO); }, {}},
      {"no navigation configuration", [&] { Queue(8, 5, RIDGEL_ERROR_PN); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before scripted, and the link to the sensor with it, which the next
    // line restores.
    App().Reset();
    App().Edit([this](FingerprintAppScript& s) { s.sensor_level = [this] { return sensor_->Level(); }; });
    c.inject();
    ridgel_hal_device* failed = nullptr;
    EXPECT_EQ(ridgel_hal_open(&failed, &kCallbacks, &recorder_), -1);
    EXPECT_EQ(failed, nullptr);
    EXPECT_THAT(recorder_.Take(), ElementsAreArray(c.callbacks));
    EXPECT_THAT(HalLines("ridgel_hal_open failed"), ElementsAre("ridgel_hal_open failed\n"));
    EXPECT_EQ(uinput_->LiveDevices(), 0);
    EXPECT_EQ(world_->SessionCount(), 1);  // the fixture's own command layer
    // Lets the uinput device open again after the case that made it fail.
    uinput_->FailOpen(0);
  }
  App().Reset();
  // Gives TearDown an open device to close again.
  ASSERT_EQ(ridgel_hal_open(&device_, &kCallbacks, &recorder_), 0);
}

TEST_F(RidgelHalTest, GroupActivationCommitsPathAndGroupOnlyWhenEverythingWorked) {
  const std::string path = directory_ + "/user.db";
  EXPECT_STREQ(device_->db_path, path.c_str());
  EXPECT_EQ(device_->active_gid, kGroup);
  EXPECT_EQ(App().Model().db.group_id, kGroup);
  EXPECT_EQ(ridgel_get_authenticator_id(device_), App().Model().db.id);
  EXPECT_NE(ridgel_get_authenticator_id(device_), 0u);

  // A stored database is loaded.
  HoldFinger();
  const uint32_t finger = EnrolFinger();
  ASSERT_NE(finger, 0u);
  const uint64_t stored_id = App().Model().db.id;
  // Wipes the model's database, so the finger found afterwards can only have come from the file.
  App().EditModel([](FingerprintAppModel& m) { m.db = {}; });
  ASSERT_EQ(ridgel_set_active_group(device_, kGroup, directory_.c_str()), 0);
  EXPECT_THAT(App().Model().db.finger_ids, ElementsAre(finger));
  EXPECT_EQ(ridgel_get_authenticator_id(device_), stored_id);

  struct Case {
    const char* name;
    std::string directory;
    std::function<void()> inject;
    std::string line;
  };
  const std::string other = TestRoot() + "/data/fingerprint/other";
  std::filesystem::create_directories(other);
  // 4089 characters and the 8 of "/user.db" make 4097, too long for the path buffer, and that
  // result has no name in the error table. The other two fail at the load and at the change of
  // group, the last two steps before the device's fields change.
  const Case cases[] = {
      {"directory too long", std::string(4089, 'd'), {}, "ridgel_set_active_group failed UNKNOWN ERROR\n"},
      {"database cannot load", other, [&] { Queue(11, 6, RIDGEL_ERROR_PN); },
       "ridgel_set_active_group: ridgel_tac_load_user_db failed with error RIDGEL_ERROR_PN"},
      {"group refused", other, [&] { Queue(11, 9, RIDGEL_ERROR_INPUT); },
       "ridgel_set_active_group failed RIDGEL_ERROR_INPUT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inject) c.inject();
    EXPECT_EQ(ridgel_set_active_group(device_, 11, c.directory.c_str()), -1);
    EXPECT_THAT(HalLines("ridgel_set_active_group"), Contains(c.line));
    // After each refusal path and group are still the old pair, not one old and one new.
    EXPECT_STREQ(device_->db_path, path.c_str());
    EXPECT_EQ(device_->active_gid, kGroup);
  }
  // The application holds the active group's database again, and later stores write its file.
  EXPECT_THAT(App().Model().db.finger_ids, ElementsAre(finger));
  EXPECT_EQ(App().Model().db.group_id, kGroup);
  // The attempts above named the other directory too, so only paths recorded from here on are
  // judged.
  const size_t paths_before = App().Record().db_paths.size();
  ASSERT_EQ(ridgel_remove(device_, kGroup, finger), 0);
  Join();
  const auto paths = App().Record().db_paths;
  EXPECT_THAT(std::vector<std::string>(paths.begin() + paths_before, paths.end()), Contains(path + ".bak"));
  for (size_t i = paths_before; i < paths.size(); ++i) EXPECT_EQ(paths[i].find(other), std::string::npos);

  // A new group with an empty directory: activated, but without its id the authenticator id is 0.
  Queue(11, 10, RIDGEL_ERROR_PN);
  // Reports failure although the group is active, because the id is read after path and group have
  // been set.
  EXPECT_EQ(ridgel_set_active_group(device_, 11, other.c_str()), -1);
  EXPECT_EQ(device_->active_gid, 11u);
  EXPECT_STREQ(device_->db_path, (other + "/user.db").c_str());
  EXPECT_EQ(ridgel_get_authenticator_id(device_), 0u);
  EXPECT_THAT(HalLines("auth id"), ElementsAre("ridgel_set_active_group failed to get auth id -213\n"));
}

// The road of one authentication: the finger placed on the sensor is captured, identified, the
// token handed on, the template updated and the database stored.
TEST_F(RidgelHalTest, AuthenticationFromTheEntryPointToTheCallbacks) {
  HoldFinger();
  const uint32_t finger = EnrolFinger();
  ASSERT_NE(finger, 0u);
  // Three samples. The first two leave 2 and 1 to go, each with acquired 7 at the touch and 0 for
  // a good image. The third completes the enrolment, so after its touch comes the finished finger
  // with 0 left.
  EXPECT_THAT(recorder_.Take(), ElementsAre(Acq(7), Acq(0), Line("enroll", 0, kGroup, 2), Acq(7), Acq(0),
                                            Line("enroll", 0, kGroup, 1), Acq(7), Line("enroll", finger, kGroup, 0)));
  EXPECT_EQ(ridgel_get_authenticator_id(device_), App().Model().db.id);
  sensor_->LiftFinger();
  // A match that also changes the template, so that the request runs on into the store.
  App().Edit([&](FingerprintAppScript& s) {
    s.nav_idle = {0, 0, 0, 1};
    s.presented_finger = finger;
    s.update_changes_template = true;
    s.lift_after_capture = true;
  });
  // Navigation polls, then waits for a finger.
  ASSERT_TRUE(Eventually([&] { return App().Record().commands.back() == Command(8, 3); }));
  const size_t before = App().Record().commands.size();
  const size_t stores_before = App().Record().db_paths.size();
  const size_t starts = Count({8, 1});

  ASSERT_EQ(ridgel_authenticate(device_, 0x5151, kGroup), 0);
  // The task waits for the finger; navigation has stopped.
  ASSERT_TRUE(Eventually([&] { return Count({10, 2}) >= 4; }));
  EXPECT_EQ(device_->state, RIDGEL_STATE_AUTHENTICATING);
  sensor_->PlaceFinger();
  Join();
  EXPECT_THAT(recorder_.Take(), ElementsAre(Acq(7), Acq(0), Line("auth", finger, kGroup, 69) + " token"));
  const std::vector<uint8_t> token = recorder_.Token();
  ASSERT_EQ(token.size(), 69u);
  // The number given to ridgel_authenticate comes back at byte 1, followed by the group at 9 and
  // the authenticator id at 17.
  EXPECT_EQ(ridgel_read_u64(token.data() + 1), 0x5151u);
  EXPECT_EQ(ridgel_read_u64(token.data() + 9), kGroup);
  EXPECT_EQ(ridgel_read_u64(token.data() + 17), ridgel_get_authenticator_id(device_));
  const std::vector<uint8_t> key = world_->AuthTokenKey();
  uint8_t mac[32];
  unsigned int mac_length = sizeof(mac);
  // The MAC is computed over the first 37 bytes and fills the last 32: 37 + 32 = 69, the token's
  // size.
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), token.data(), 37, mac, &mac_length), nullptr);
  EXPECT_EQ(0, memcmp(mac, token.data() + 37, 32));

  // Navigation starts again once the task has ended.
  ASSERT_TRUE(Eventually([&] { return Count({8, 1}) == starts + 1; }));
  const auto record = App().Record();
  const std::vector<Command> commands(record.commands.begin() + before, record.commands.end());
  // The index of a command's first appearance since the request; the order checks below compare
  // these.
  auto at = [&](Command c) { return std::find(commands.begin(), commands.end(), c) - commands.begin(); };
  // Navigation stops before the task and starts again after it.
  EXPECT_LT(at({8, 2}), at({3, 1}));
  for (Command c : {Command(3, 1), Command(10, 4), Command(11, 3), Command(3, 4), Command(11, 4), Command(2, 12)}) {
    // The + 1 turns "less than" into "at most", so 3/1 passes when compared with itself.
    EXPECT_LT(at({3, 1}), at(c) + 1) << c.first << "/" << c.second;
  }
  EXPECT_LT(at({11, 3}), at({3, 4}));
  EXPECT_LT(at({3, 4}), at({11, 4}));
  EXPECT_LT(at({11, 4}), at({2, 12}));
  const auto last_nav_start = std::find(commands.rbegin(), commands.rend(), Command(8, 1));
  ASSERT_NE(last_nav_start, commands.rend());
  // Turns the reverse iterator into a forward index: with ten commands and the last start at index
  // 8, rend minus the iterator is 9, and 9 - 1 = 8.
  EXPECT_GT(commands.rend() - last_nav_start - 1, at({2, 12}));
  // The range begins with 8/2 itself, so a count of 1 means that navigation sent nothing between
  // its stop and the store.
  EXPECT_EQ(std::count_if(commands.begin() + at({8, 2}), commands.begin() + at({2, 12}),
                          [](Command c) { return c.first == 8; }), 1);
  ASSERT_EQ(record.db_paths.size(), stores_before + 1);
  EXPECT_EQ(record.db_paths.back(), directory_ + "/user.db.bak");
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/user.db"));
  ASSERT_TRUE(Eventually([&] { return device_->state == RIDGEL_STATE_NAVIGATING; }));
}

TEST_F(RidgelHalTest, AuthenticationOutcomes) {
  HoldFinger();
  const uint32_t finger = EnrolFinger();
  ASSERT_NE(finger, 0u);
  recorder_.Take();
  const std::string none = Line("auth", 0, kGroup, 0) + " none";
  const std::string match = Line("auth", finger, kGroup, 69) + " token";
  const std::vector<std::string> unmatched = {Acq(7), Acq(0), none};
  std::vector<std::string> five_unmatched;
  for (int i = 0; i < 5; ++i) five_unmatched.insert(five_unmatched.end(), unmatched.begin(), unmatched.end());
  struct Case {
    const char* name;
    uint32_t presented;
    std::function<void()> inject;
    std::vector<std::string> callbacks;
    std::string line;  // the task's failure line, if any
    size_t captures = 0;  // images captured (0: not checked)
  };
  // Returns a function that queues the answers when its case runs. Queued while the table is
  // built, they would be used up by the cases before. The values are copied, as the parameters are
  // gone by then.
  auto queue_n = [&](uint32_t group, uint32_t command, int32_t response, int n) {
    return [=] {
      for (int i = 0; i < n; ++i) Queue(group, command, response);
    };
  };
  // Four answers of 263 give one acquired 2, so repeats within a touch are settled below the HAL.
  // Two I/O errors surface as one hardware error, 1002. With one answer of 262 among the misses,
  // one unusable image and five misses make six captures. Failures at the challenge come before
  // any touch, so no acquired 7 goes out.
  const Case cases[] = {
      {"match", finger, {}, {Acq(7), Acq(0), match}, "", 1},
      {"five unmatched touches end without an error", 0, {}, five_unmatched,
       "do_authenticate failed RIDGEL_ERROR_CANCELLED\n", 5},
      {"and the next request is judged afresh", 0, {}, five_unmatched, "do_authenticate failed RIDGEL_ERROR_CANCELLED\n",
       5},
      {"insufficient image is not counted", finger, [&] { Queue(11, 3, 262); },
       {Acq(7), Acq(2), Acq(7), Acq(0), match}, "", 0},
      {"nor among the five unmatched touches", 0, [&] { Queue(11, 3, 262); },
       [&] {
         std::vector<std::string> expected = {Acq(7), Acq(2)};
         expected.insert(expected.end(), five_unmatched.begin(), five_unmatched.end());
         return expected;
       }(),
       "do_authenticate failed RIDGEL_ERROR_CANCELLED\n", 6},
      {"unusable capture", finger, queue_n(10, 4, 264, 1), {Acq(7), Acq(2), Acq(7), Acq(0), match}, "", 0},
      {"capture repeated within one touch", finger, queue_n(10, 4, 263, 4), {Acq(7), Acq(2), Acq(7), Acq(0), match},
       "", 0},
      {"no finger while capturing", finger, queue_n(10, 4, 261, 1), {Acq(7), Acq(5), Acq(7), Acq(0), match}, "", 0},
      {"dead pixels", finger, queue_n(10, 4, RIDGEL_ERROR_TOO_MANY_DEAD_PIXELS, 1), {Acq(7), Err(1004)},
       "do_authenticate failed UNKNOWN ERROR\n", 0},
      {"sensor broken", finger, queue_n(10, 4, RIDGEL_ERROR_SENSOR_BROKEN, 1), {Acq(7), Err(1003)},
       "do_authenticate failed UNKNOWN ERROR\n", 0},
      {"hardware error twice", finger, queue_n(10, 4, RIDGEL_ERROR_IO, 2), {Acq(7), Err(1002)},
       "do_authenticate failed RIDGEL_ERROR_HARDWARE\n", 0},
      {"challenge refused", finger, queue_n(3, 1, RIDGEL_ERROR_NOSPACE, 1), {Err(1)},
       "do_authenticate failed RIDGEL_ERROR_NOSPACE\n", 0},
      {"timed out", finger, queue_n(3, 1, RIDGEL_ERROR_TIMEDOUT, 1), {Err(1)},
       "do_authenticate failed RIDGEL_ERROR_TIMEDOUT\n", 0},
      {"identify fails", finger, queue_n(11, 3, RIDGEL_ERROR_PN, 1), {Acq(7), Err(1)},
       "do_authenticate failed RIDGEL_ERROR_PN\n", 0},
      {"no token", finger, queue_n(3, 4, RIDGEL_ERROR_CRYPTO, 1), {Acq(7), Acq(0), Err(1)},
       "do_authenticate failed RIDGEL_ERROR_CRYPTO\n", 0},
      {"template update fails after a miss", 0, queue_n(11, 4, RIDGEL_ERROR_DB, 1), {Acq(7), Acq(0), none, Err(1)},
       "do_authenticate failed RIDGEL_ERROR_DB\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App().Edit([&](FingerprintAppScript& s) { s.presented_finger = c.presented; });
    if (c.inject) c.inject();
    const size_t captures = Count({10, 4});
    ASSERT_EQ(ridgel_authenticate(device_, 0x77, kGroup), 0);
    Join();
    EXPECT_THAT(recorder_.Take(), ElementsAreArray(c.callbacks));
    const auto failures = HalLines("do_authenticate failed");
    if (c.line.empty()) {
      EXPECT_THAT(failures, IsEmpty());
    } else {
      EXPECT_THAT(failures, ElementsAre(c.line));
    }
    if (c.captures != 0) {
      EXPECT_EQ(Count({10, 4}) - captures, c.captures);
    }
    // Not compared with idle, because navigation may already have resumed and set its own state.
    EXPECT_EQ(device_->state == RIDGEL_STATE_AUTHENTICATING, false);
  }
  // Another group is refused and leaves a running task alone.
  sensor_->LiftFinger();
  App().Edit([](FingerprintAppScript& s) { s.nav_idle = {0, 0, 0, 1}; });
  ASSERT_EQ(ridgel_authenticate(device_, 0x78, kGroup), 0);
  ASSERT_TRUE(Eventually([&] { return WorkerBusy() == 1; }));
  // Refused before the stop, so the running task keeps its operation id and its worker stays busy.
  EXPECT_EQ(ridgel_authenticate(device_, 0x79, kGroup + 1), -1);
  EXPECT_EQ(device_->auth_operation_id, 0x78u);
  EXPECT_EQ(WorkerBusy(), 1);
  EXPECT_EQ(ridgel_cancel(device_), 0);
  // Just the cancel's own message; the task itself ends without one.
  EXPECT_THAT(recorder_.Take(), ElementsAre(Err(5)));
}

TEST_F(RidgelHalTest, EnrolmentOutcomes) {
  HoldFinger();
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::vector<std::string> callbacks;
    std::string line;
  };
  // Scripts one application answer per sample. With ends set it also scripts the closing answer
  // with finger id 0x2001, which is needed only where the last status is 0; 272 and 273 end the
  // task before that.
  auto statuses = [&](std::vector<std::pair<int32_t, uint32_t>> answers, bool ends) {
    return [=] {
      for (const auto& [status, remaining] : answers) Queue(11, 1, status, U32(remaining));
      if (ends) Queue(11, 2, 0, U32(0x2001));
    };
  };
  const std::string done = Line("enroll", 0x2001, kGroup, 0);
  // In the first case 271 sends acquired before the progress and 275 the other way round. 280 is a
  // status do_enroll does not know, so only the touch is seen and sampling goes on. The final 0
  // leads straight to the finished finger.
  const Case cases[] = {
      {"progress statuses", statuses({{271, 4}, {275, 3}, {274, 3}, {276, 3}, {280, 3}, {0, 0}}, true),
       {Acq(7), Acq(0), Line("enroll", 0, kGroup, 4), Acq(7), Line("enroll", 0, kGroup, 3), Acq(1000), Acq(7), Acq(1),
        Acq(7), Acq(3), Acq(7), Acq(7), done},
       ""},
      {"unable to process", statuses({{272, 2}}, false), {Acq(7), Err(2)}, ""},
      {"vendor error", statuses({{273, 2}}, false), {Acq(7), Err(1000)}, ""},
      {"unusable capture retried silently", [&] { Queue(10, 4, 264); statuses({{0, 0}}, true)(); },
       {Acq(7), Acq(7), done}, ""},
      {"repeated capture", [&] { for (int i = 0; i < 4; ++i) Queue(10, 4, 263); statuses({{0, 0}}, true)(); },
       {Acq(7), Acq(2), Acq(7), done}, ""},
      {"timed out", [&] { App().Edit([](FingerprintAppScript& s) { s.enrol_elapsed_seconds = 61; }); },
       {Acq(7), Err(3)}, "do_enroll failed RIDGEL_ERROR_TIMEDOUT\n"},
      {"database full", [&] { Queue(11, 0, RIDGEL_ERROR_NOSPACE); }, {Err(4)}, "do_enroll failed RIDGEL_ERROR_NOSPACE\n"},
      {"token refused", [&] { Queue(3, 3, RIDGEL_ERROR_CRYPTO); }, {Err(1)}, "do_enroll failed RIDGEL_ERROR_CRYPTO\n"},
      {"sensor broken", [&] { Queue(10, 4, RIDGEL_ERROR_SENSOR_BROKEN); }, {Acq(7), Err(1003)},
       "do_enroll failed UNKNOWN ERROR\n"},
      {"sample refused", [&] { Queue(11, 1, RIDGEL_ERROR_TEMPLATE_CORRUPTED); }, {Acq(7), Err(1)},
       "do_enroll failed RIDGEL_ERROR_TEMPLATE_CORRUPTED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout case sets 61 elapsed seconds against a limit of 60; cleared here, so that the
    // cases after it start in time.
    App().Edit([](FingerprintAppScript& s) { s.enrol_elapsed_seconds.reset(); });
    // Each case draws its own challenge, since the token has to carry the current one.
    const uint64_t challenge = ridgel_pre_enroll(device_);
    c.inject();
    const std::vector<uint8_t> token = TokenFor(challenge);
    ASSERT_EQ(ridgel_enroll(device_, token.data(), kRidgelAuthTokenSize, kGroup, 60), 0);
    Join();
    EXPECT_THAT(recorder_.Take(), ElementsAreArray(c.callbacks));
    const auto failures = HalLines("do_enroll failed");
    if (c.line.empty()) {
      EXPECT_THAT(failures, IsEmpty());
    } else {
      EXPECT_THAT(failures, ElementsAre(c.line));
    }
    // Some cases stop between the beginning and the end of an enrolment; this puts the model back
    // for the next one.
    App().EditModel([](FingerprintAppModel& m) { m.enrolling = false; });
  }
  // Refused requests change nothing.
  const std::vector<uint8_t> token(kRidgelAuthTokenSize, 0);
  // One byte short of 69 here, then the right size with the wrong group.
  EXPECT_EQ(ridgel_enroll(device_, token.data(), 68, kGroup, 60), -1);
  EXPECT_EQ(ridgel_enroll(device_, token.data(), 69, kGroup + 1, 60), -1);
  EXPECT_EQ(device_->enroll_timeout, 60u);
}

TEST_F(RidgelHalTest, EnrolmentStoreFailureReloadsAndCancelAtCompletionRollsBack) {
  HoldFinger();
  // The store fails: the database is reloaded from its file and the error reported.
  const uint32_t first = EnrolFinger();
  ASSERT_NE(first, 0u);
  recorder_.Take();
  const uint64_t challenge = ridgel_pre_enroll(device_);
  // The samples succeed and only the store fails. RIDGEL_ERROR_IO has no client code of its own,
  // so it arrives as error 1, RIDGEL_HAL_ERROR_HW_UNAVAILABLE.
  Queue(2, 12, RIDGEL_ERROR_IO);
  std::vector<uint8_t> token = TokenFor(challenge);
  ASSERT_EQ(ridgel_enroll(device_, token.data(), 69, kGroup, 60), 0);
  Join();
  EXPECT_EQ(recorder_.Take().back(), Err(1));
  EXPECT_THAT(App().Model().db.finger_ids, ElementsAre(first));
  EXPECT_THAT(HalLines("do_enroll failed"), ElementsAre("do_enroll failed RIDGEL_ERROR_IO\n"));

  // A cancel arriving as the enrolment is stored: the new template is deleted and stored again,
  // and nothing is reported.
  const uint64_t second_challenge = ridgel_pre_enroll(device_);
  // The cancel comes with the last sample's timeout check (the enrolment's start and three samples).
  for (int i = 0; i < 4; ++i) {
    // Four timeout checks are answered, and the fourth sets the cancel. The last capture is over
    // by then, so only the check that follows the store can notice it.
    Queue(3, 6, 0, Cat({U32(60), U32(0), U32(0)}), i < 3 ? std::function<void()>() : [this] {
      ridgel_tee_set_cancel(device_->sensor);
    });
  }
  const size_t stores = Count({2, 12});
  token = TokenFor(second_challenge);
  const size_t deletes = Count({11, 8});
  ASSERT_EQ(ridgel_enroll(device_, token.data(), 69, kGroup, 60), 0);
  Join();
  // The cancel was set on the sensor directly and not through ridgel_cancel, so the test clears it
  // by hand.
  ridgel_tee_clear_cancel(device_->sensor);
  const auto callbacks = recorder_.Take();
  EXPECT_THAT(callbacks, Not(Contains(Line("enroll", first + 1, kGroup, 0))));
  EXPECT_THAT(callbacks, Not(Contains(::testing::StartsWith("error"))));
  EXPECT_EQ(Count({11, 8}), deletes + 1);
  EXPECT_THAT(App().Model().db.finger_ids, ElementsAre(first));
  EXPECT_EQ(Count({2, 12}), stores + 2);  // the enrolment, then the rollback
  EXPECT_THAT(HalLines("do_enroll failed"), ElementsAre("do_enroll failed RIDGEL_ERROR_CANCELLED\n"));
}

TEST_F(RidgelHalTest, CancelEndsATaskEvenWithTheFingerAlreadyDown) {
  // The finger is down and every capture is unusable: the enrolment retries silently until the
  // cancel, which the waits alone would not notice.
  HoldFinger();
  // A standing answer that holds until responses is cleared, whereas queued ones are used up one
  // by one.
  App().Edit([](FingerprintAppScript& s) { s.responses[{10, 4}] = 264; });
  const uint64_t challenge = ridgel_pre_enroll(device_);
  const std::vector<uint8_t> token = TokenFor(challenge);
  ASSERT_EQ(ridgel_enroll(device_, token.data(), 69, kGroup, 60), 0);
  ASSERT_TRUE(Eventually([&] { return Count({10, 4}) >= 3; }));
  EXPECT_EQ(ridgel_cancel(device_), 0);
  EXPECT_EQ(recorder_.Take().back(), Err(5));
  // Needs no waiting, as ridgel_cancel returns only after the join. The flag checked next must be
  // clear again, or the following task would end at its first capture.
  EXPECT_EQ(WorkerBusy(), 0);
  EXPECT_EQ(ridgel_tee_sensor_cancelled(device_->sensor), 0);
  EXPECT_THAT(HalLines("failed"), ElementsAre("do_enroll failed RIDGEL_ERROR_CANCELLED\n"));

  // A task waiting for a finger ends on the cancel pipe; navigation runs again afterwards.
  App().Edit([](FingerprintAppScript& s) {
    s.responses.clear();
    s.nav_idle = {0, 0, 0, 1};
  });
  sensor_->LiftFinger();
  ASSERT_EQ(ridgel_authenticate(device_, 1, kGroup), 0);
  ASSERT_TRUE(Eventually([&] { return device_->state == RIDGEL_STATE_AUTHENTICATING; }));
  // Taken before the cancel, so that a later rise shows navigation polling again.
  const size_t polls = Count({8, 3});
  EXPECT_EQ(ridgel_cancel(device_), 0);
  EXPECT_THAT(recorder_.Take(), ElementsAre(Err(5)));
  ASSERT_TRUE(Eventually([&] { return Count({8, 3}) > polls; }));
}

TEST_F(RidgelHalTest, CancelDuringAStateDumpLetsItFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // Holds the dump inside one of its commands until release is set. entered tells the test that
  // the dump is under way, so the cancel surely meets a running task.
  Queue(9, 2, 0, {}, [&entered, released] {
    entered.set_value();
    released.wait();
  });
  ridgel_dumpstate(device_);
  entered.get_future().wait();
  // If the cancel joined the dump, this call would never return, because release is set only
  // afterwards.
  EXPECT_EQ(ridgel_cancel(device_), 0);
  EXPECT_THAT(recorder_.Take(), ElementsAre(Err(5)));
  release.set_value();
  Join();
  const auto log = base_testing::TakeAndroidLog();
  EXPECT_THAT(LinesWith(log, "Dumping state"), ElementsAre("Dumping state", "Dumping state completed"));
  EXPECT_EQ(Count({12, 2}), 1u);  // diagnostics printed
  EXPECT_GE(Count({12, 0}), 1u);  // and the application log
}

TEST_F(RidgelHalTest, RemovalAndEnumeration) {
  struct Case {
    const char* name;
    std::vector<uint32_t> fingers;
    uint32_t remove;
    std::function<void()> inject;
    std::vector<std::string> callbacks;
    std::vector<uint32_t> left;
    size_t stores;
    std::vector<std::string> lines;
  };
  // Two fingers count down 1, 0 with a store each. A finger that does not exist is reported as
  // removed without a store. In the failing cases only error 6 goes out, and after the failed
  // store the second finger is not tried.
  const Case cases[] = {
      {"one finger", {0x1001, 0x1002}, 0x1002, {}, {Line("removed", 0x1002, kGroup, 0)}, {0x1001}, 1, {}},
      {"all fingers", {0x1001, 0x1002}, 0, {},
       {Line("removed", 0x1001, kGroup, 1), Line("removed", 0x1002, kGroup, 0)}, {}, 2, {}},
      {"empty database", {}, 0, {}, {Line("removed", 0, kGroup, 0)}, {}, 0, {}},
      {"no such finger", {0x1001}, 0x1005, {}, {Line("removed", 0x1005, kGroup, 0)}, {0x1001}, 0, {}},
      {"delete fails", {0x1001}, 0x1001, [&] { Queue(11, 8, RIDGEL_ERROR_IO); }, {Err(6)}, {0x1001}, 0,
       {"do_remove delete_tempalte failed -206", "do_remove failed -206, reloading db\n"}},
      {"store fails", {0x1001, 0x1002}, 0, [&] { Queue(2, 12, RIDGEL_ERROR_DB); }, {Err(6)}, {}, 1,
       {"do_remove store_template_db failed -217", "do_remove failed -217, reloading db\n"}},
      {"listing fails", {0x1001}, 0, [&] { Queue(11, 7, RIDGEL_ERROR_PN); }, {Err(6)}, {0x1001}, 0,
       {"do_remove failed -213, reloading db\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFingers(c.fingers);
    if (c.inject) c.inject();
    const size_t stores = Count({2, 12});
    ASSERT_EQ(ridgel_remove(device_, kGroup, c.remove), 0);
    Join();
    EXPECT_THAT(recorder_.Take(), ElementsAreArray(c.callbacks));
    // A failure reloads the database from its file, which SetFingers did not write, so the list is
    // compared only in cases that succeed.
    if (c.lines.empty()) {
      EXPECT_THAT(App().Model().db.finger_ids, ElementsAreArray(c.left));
    }
    EXPECT_EQ(Count({2, 12}) - stores, c.stores);
    EXPECT_THAT(HalLines("do_remove"), ElementsAreArray(c.lines));
  }
  EXPECT_EQ(ridgel_remove(device_, kGroup + 1, 0), -2);

  SetFingers({});
  ASSERT_EQ(ridgel_enumerate(device_), 0);
  Join();
  EXPECT_THAT(recorder_.Take(), ElementsAre(Line("enumerate", 0, kGroup, 0)));
  SetFingers({0x1001, 0x1003, 0x1004});
  ASSERT_EQ(ridgel_enumerate(device_), 0);
  Join();
  EXPECT_THAT(recorder_.Take(), ElementsAre(Line("enumerate", 0x1001, kGroup, 2), Line("enumerate", 0x1003, kGroup, 1),
                                            Line("enumerate", 0x1004, kGroup, 0)));
  // A count beyond the room is refused by the command layer and reported as a failure.
  Queue(11, 7, 0, Cat({U32(9)}));
  ASSERT_EQ(ridgel_enumerate(device_), 0);
  Join();
  EXPECT_THAT(recorder_.Take(), ElementsAre(Err(2)));
  EXPECT_THAT(HalLines("do_enumerate"), ElementsAre("do_enumerate failed RIDGEL_ERROR_INPUT"));
}

TEST_F(RidgelHalTest, EnrolmentChallengesAndPostEnrolRestartingAuthentication) {
  const uint64_t challenge = ridgel_pre_enroll(device_);
  EXPECT_NE(challenge, 0u);
  EXPECT_EQ(challenge, App().Model().enrol_challenge);
  Queue(3, 2, RIDGEL_ERROR_PN);
  // 0 is the answer for a challenge that could not be had; the reason is found in the log alone.
  EXPECT_EQ(ridgel_pre_enroll(device_), 0u);
  EXPECT_THAT(HalLines("ridgel_pre_enroll"), ElementsAre("ridgel_pre_enroll failed -213\n"));

  // Idle: post-enrol retires the challenge and leaves navigation running.
  EXPECT_EQ(ridgel_post_enroll(device_), 0);
  EXPECT_NE(App().Model().enrol_challenge, challenge);
  // No challenge for an authentication was sent, so post-enrol started no task from idle.
  EXPECT_EQ(Count({3, 1}), 0u);
  Queue(3, 2, RIDGEL_ERROR_PN);
  EXPECT_EQ(ridgel_post_enroll(device_), -5);
  EXPECT_THAT(HalLines("ridgel_post_enroll"), ElementsAre("ridgel_post_enroll failed -213\n"));

  // During an authentication: it starts again with the same operation id.
  ASSERT_EQ(ridgel_authenticate(device_, 0xABCDEF, kGroup), 0);
  ASSERT_TRUE(Eventually([&] { return device_->state == RIDGEL_STATE_AUTHENTICATING && Count({10, 2}) >= 1; }));
  // Zeroed, so that the number found below can only come from the restarted task.
  App().EditModel([](FingerprintAppModel& m) { m.operation_id = 0; });
  EXPECT_EQ(ridgel_post_enroll(device_), 0);
  ASSERT_TRUE(Eventually([&] { return Count({3, 1}) == 2; }));
  EXPECT_EQ(App().Model().operation_id, 0xABCDEFu);
  EXPECT_EQ(WorkerBusy(), 1);
  // The client sees nothing of the restart, neither an error nor a cancel.
  EXPECT_THAT(recorder_.Take(), IsEmpty());
  EXPECT_EQ(ridgel_cancel(device_), 0);
}

TEST_F(RidgelHalTest, FingerDownCallbackNeedsADeviceAndItsCallback) {
  on_finger_down(nullptr);
  // kCallbacks is constant and shared, so a copy loses its entry and stands in for one call.
  ridgel_hal_callbacks no_acquired = kCallbacks;
  no_acquired.on_acquired = nullptr;
  const ridgel_hal_callbacks* saved = device_->callback;
  device_->callback = &no_acquired;
  on_finger_down(device_);
  // Put back before the copy goes out of scope, since the device keeps just a pointer to the
  // table.
  device_->callback = saved;
  on_finger_down(device_);
  // Of the three calls only the last had both a device and a callback; the first two left a log
  // line each.
  EXPECT_THAT(recorder_.Take(), ElementsAre(Acq(7)));
  EXPECT_THAT(HalLines("on_finger_down"),
              ElementsAre("on_finger_down dev is null",
                          "on_finger_down dev->callback or dev->callback->on_acquired is null"));
}

}  // namespace
