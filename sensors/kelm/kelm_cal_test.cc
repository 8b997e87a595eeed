// The calibration store against the kelm_debug service object, with its files under a temporary root.
#include "sensors/kelm/kelm_cal.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"
#include "platform/qmi/qmi_transport.h"
#include "sensors/kelm/kelm_test_root.h"

#include "platform/temp_folder.h"
namespace {

namespace fs = std::filesystem;
using base_testing::AndroidLogEntry;
using base_testing::TakeAndroidLog;
using platform::qmi::KelmDebugSim;
using namespace std::chrono_literals;

// Android log priorities: 5 is a warning, 6 an error.
constexpr int kWarn = 5;
constexpr int kError = 6;

// The path root is read once per process: one root for every test of this binary.
const std::string& Root() { return kelm_testing::TestRoot(); }

std::string Folder() { return Root() + "/data/vendor/sensors"; }
std::string BinPath() { return Folder() + "/cal.bin"; }
std::string TxtPath() { return Folder() + "/cal.txt"; }

// A file that cannot be opened reads as empty, so a missing file fails a comparison with real
// content rather than stopping the test.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}
// Opens through symbolic links and cuts the old content, unlike the store itself; it is used to
// prepare files, not to check how they are replaced.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The record is zeroed first so that padding, if there is any, does not disturb the memcmp checks.
// The six source numbers all differ, so two swapped fields show in the text, and 255 would print
// as a negative number if it were treated as a signed byte.
cal_params Gyro() {
  cal_params p;
  std::memset(&p, 0, sizeof(p));
  const float offset[3] = {0.5f, -1.25f, 2.0f};
  const float sensitivity[3] = {0.001f, 0.002f, 0.003f};
  const float intercept[3] = {1, 2, 3};
  const float scale[3] = {1, 1.5f, 0.75f};
  const float cross[3] = {0, 0.125f, -0.125f};
  std::memcpy(p.offset, offset, sizeof(offset));
  std::memcpy(p.temp_sensitivity, sensitivity, sizeof(sensitivity));
  std::memcpy(p.temp_intercept, intercept, sizeof(intercept));
  std::memcpy(p.scale_factor, scale, sizeof(scale));
  std::memcpy(p.cross_axis, cross, sizeof(cross));
  p.offset_temp_celsius = 30.5f;
  p.offset_source = 1;
  p.offset_temp_celsius_source = 2;
  p.temp_sensitivity_source = 3;
  p.temp_intercept_source = 4;
  p.scale_factor_source = 5;
  p.cross_axis_source = 255;
  return p;
}

// The text expected for Gyro(), with each float rounded to six decimals; the tests also reuse it
// for the accelerometer by changing the first word.
const char kGyroSection[] =
    "gyro:\n"
    "  valid: true\n"
    "  offset: [0.500000, -1.250000, 2.000000]\n"
    "  offset_temp_celsius: 30.500000\n"
    "  temp_sensitivity: [0.001000, 0.002000, 0.003000]\n"
    "  temp_intercept: [1.000000, 2.000000, 3.000000]\n"
    "  scale_factor: [1.000000, 1.500000, 0.750000]\n"
    "  cross_axis: [0.000000, 0.125000, -0.125000]\n"
    "  offset_source: 1\n"
    "  offset_temp_celsius_source: 2\n"
    "  temp_sensitivity_source: 3\n"
    "  temp_intercept_source: 4\n"
    "  scale_factor_source: 5\n"
    "  cross_axis_source: 255\n";

// An indication carrying only the gyroscope, encoded as the sensor processor sends it.
kelm_debug_cal_params_ind_msg_v01 GyroOnly() {
  kelm_debug_cal_params_ind_msg_v01 ind;
  // The flags of the other two sensors stay 0, which keeps them out of the encoded body.
  std::memset(&ind, 0, sizeof(ind));
  ind.gyro_valid = 1;
  ind.gyro = Gyro();
  return ind;
}
std::vector<uint8_t> Encoded(const kelm_debug_cal_params_ind_msg_v01& ind) {
  // 219 bytes hold all three sensors: each takes one type byte, two length bytes and 70 bytes of
  // value (16 floats and six source bytes), so 3 * 73. The body is then cut to the encoded length.
  std::vector<uint8_t> body(219);
  uint32_t len = 0;
  EXPECT_EQ(qmi_idl_message_encode(kelm_debug_get_service_object_v01(), QMI_IDL_INDICATION,
                                   KELM_DEBUG_CAL_PARAMS_IND_V01, &ind, sizeof(ind), body.data(), 219, &len),
            QMI_NO_ERR);
  body.resize(len);
  return body;
}

// One TLV: type 1, length 1 in two little-endian bytes, value 0 for saved_params_available. No
// sensor follows.
const std::vector<uint8_t> kPushWithoutSavedParams = {0x01, 0x01, 0x00, 0x00};

// Gives each test an empty sensors folder and a run folder of its own. The simulated service
// starts only when a test connects, so tests that merely write files do without it.
class KelmCalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is shared by the whole binary, so files left by an earlier test have to go first.
    fs::remove_all(Root() + "/data");
    fs::create_directories(Folder());
    std::string dir_path = platform_testing::TempPath("kelm-cal-qmi-XXXXXX");
    // mkdtemp fills in the X characters in place, so `dir` has to point into a writable string.
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    // Set before any client is created, to the same folder the simulator is given, so that the two
    // can find each other.
    setenv(platform::qmi::kRunDirVariable, run_dir_.c_str(), 1);
    base_testing::InstallAndroidLogCapture();
    // Drops lines logged earlier, so that a test sees just its own.
    TakeAndroidLog();
  }
  void TearDown() override {
    // The client goes before the service it talks to. Tests that release it themselves set client_
    // to null, which prevents a second release here.
    if (client_ != nullptr) qmi_client_release(client_);
    sim_.reset();
    fs::remove_all(run_dir_);
  }

  void ConnectToService() {
    sim_ = std::make_unique<KelmDebugSim>(run_dir_);
    // An ASSERT in a helper leaves only the helper; the test that called it carries on.
    ASSERT_TRUE(sim_->Start());
    ASSERT_EQ(qmi_client_init_instance(kelm_debug_get_service_object_v01(), KELM_DEBUG_INSTANCE_ANY_V01, nullptr,
                                       nullptr, nullptr, 1000, &client_),
              QMI_NO_ERR);
  }

  // Runs the start-up push and returns the encoded request the service received.
  std::vector<uint8_t> Push() {
    // Connects on the first use only, so repeated pushes in one test share a connection. Clearing
    // the recorded requests makes requests[0] the push sent just below.
    if (sim_ == nullptr) ConnectToService();
    sim_->ClearRequests();
    kelm_cal_init(client_);
    // A push that does not arrive within two seconds gives an empty body, which matches none of
    // the expected ones.
    if (!sim_->WaitForRequests(1, 2000ms)) return {};
    const auto requests = sim_->Requests();
    EXPECT_EQ(requests[0].msg_id, KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01);
    return requests[0].body;
  }

  std::string run_dir_;
  std::unique_ptr<KelmDebugSim> sim_;
  qmi_client_type client_ = nullptr;
};

TEST_F(KelmCalTest, IndicationIsSavedAsReceivedAndAsText) {
  const kelm_debug_cal_params_ind_msg_v01 ind = GyroOnly();
  const std::vector<uint8_t> raw = Encoded(ind);
  // One sensor only: three bytes of type and length plus 70 of value.
  ASSERT_EQ(raw.size(), 73u);
  kelm_cal_update_params(raw.data(), static_cast<unsigned>(raw.size()), &ind);

  EXPECT_EQ(ReadFile(BinPath()), raw);
  struct stat st;
  ASSERT_EQ(stat(BinPath().c_str(), &st), 0);
  // The binary file is readable and writable by its owner alone; the text file's mode depends on
  // the umask and is not checked.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(TxtPath()), std::string("accel:\n  valid: false\n") + kGyroSection + "mag:\n  valid: false\n");
  EXPECT_TRUE(TakeAndroidLog().empty());
  // Nothing but the two files is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 2);

  // A valid flag of 2 counts as valid.
  kelm_debug_cal_params_ind_msg_v01 two;
  std::memset(&two, 0, sizeof(two));
  // Only the text depends on this flag here; the raw bytes passed along are still those of the
  // first record.
  two.accel_valid = 2;
  two.accel = Gyro();
  kelm_cal_update_params(raw.data(), static_cast<unsigned>(raw.size()), &two);
  std::string accel_section = kGyroSection;
  // Replaces the four letters of "gyro" at the start; the rest of the section is the same for both
  // sensors.
  accel_section.replace(0, 4, "accel");
  EXPECT_EQ(ReadText(TxtPath()), accel_section + "gyro:\n  valid: false\nmag:\n  valid: false\n");
}

TEST_F(KelmCalTest, NextPushCarriesTheSavedParameters) {
  const kelm_debug_cal_params_ind_msg_v01 ind = GyroOnly();
  const std::vector<uint8_t> raw = Encoded(ind);
  kelm_cal_update_params(raw.data(), static_cast<unsigned>(raw.size()), &ind);

  // The flag's TLV now carries 1, and the saved body follows unchanged, since the push request
  // encodes the sensor records just as the indication does.
  std::vector<uint8_t> expected = {0x01, 0x01, 0x00, 0x01};
  expected.insert(expected.end(), raw.begin(), raw.end());
  EXPECT_EQ(Push(), expected);
  const auto pushed = sim_->LastPushedCalibration();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->saved_params_available, 1);
  EXPECT_EQ(pushed->accel_valid, 0);
  EXPECT_EQ(pushed->gyro_valid, 1);
  EXPECT_EQ(pushed->mag_valid, 0);
  const cal_params gyro = Gyro();
  EXPECT_EQ(0, std::memcmp(&pushed->gyro, &gyro, sizeof(gyro)));
  EXPECT_TRUE(TakeAndroidLog().empty());

  // All three sensors, and the accelerometer's flag moved from offset 0 to offset 1.
  kelm_debug_cal_params_ind_msg_v01 all = ind;
  all.accel_valid = 1;
  all.accel = Gyro();
  // This value and the mag source 9 below make the three records differ, so a copy that mixed up
  // two sensors would be noticed.
  all.accel.offset[0] = 7;
  all.mag_valid = 1;
  all.mag = Gyro();
  all.mag.cross_axis_source = 9;
  const std::vector<uint8_t> all_raw = Encoded(all);
  kelm_cal_update_params(all_raw.data(), static_cast<unsigned>(all_raw.size()), &all);
  Push();
  const auto pushed_all = sim_->LastPushedCalibration();
  ASSERT_TRUE(pushed_all.has_value());
  EXPECT_EQ(pushed_all->saved_params_available, 1);
  EXPECT_EQ(pushed_all->accel_valid, 1);
  // Compares the same range that kelm_cal_init copies in one piece, from `accel` to the end, with
  // the gyro and mag flags inside it.
  EXPECT_EQ(0, std::memcmp(&pushed_all->accel, &all.accel, sizeof(all) - offsetof(kelm_debug_cal_params_ind_msg_v01, accel)));
}

// One way for cal.bin to be missing or unusable: `make` puts it in place, and `log` holds the
// exact lines the push should then produce. The lambdas capture nothing, so they convert to plain
// function pointers.
struct UnusableFile {
  const char* name;
  void (*make)();
  std::vector<AndroidLogEntry> log;
};

TEST_F(KelmCalTest, WithoutAUsableFileThePushSaysNoneWereLoaded) {
  // The cut file announces 70 bytes of value but has 37 left after the three header bytes. The
  // overlong one has its length raised from 70 to 71 and a byte added, so the body is complete (3
  // + 71 = 74) and the decoder has to object to the record's size instead.
  const UnusableFile cases[] = {
      {"no file", [] {}, {{kWarn, "KELM", "Couldn't stat saved cal params file: No such file or directory"}}},
      {"cut short",
       [] {
         std::vector<uint8_t> raw = Encoded(GyroOnly());
         raw.resize(40);
         WriteFile(BinPath(), raw);
       },
       {{kWarn, "KELM", "Couldn't decode saved calibration params: -56"}}},
      {"not an indication body",
       [] { WriteFile(BinPath(), {0x10, 0x03, 0x00, 1, 2, 3}); },
       {{kWarn, "KELM", "Couldn't decode saved calibration params: -56"}}},
      {"TLV longer than its record",
       [] {
         std::vector<uint8_t> raw = Encoded(GyroOnly());
         raw[1] = 71;
         raw.push_back(0);
         WriteFile(BinPath(), raw);
       },
       {{kWarn, "KELM", "Couldn't decode saved calibration params: -53"}}},
      {"symbolic link",
       [] {
         const std::string target = Folder() + "/elsewhere.bin";
         WriteFile(target, Encoded(GyroOnly()));
         fs::create_symlink(target, BinPath());
       },
       {{kError, "KELM", "Couldn't open cal params file for read: Too many levels of symbolic links"}}},
      // A folder in its place: the read fails, which ends reading short, without a line.
      {"unreadable", [] { fs::create_directory(BinPath()); }, {}},
  };
  for (const UnusableFile& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a file, a link or a folder under that name, so the folder is
    // rebuilt each time.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    c.make();
    TakeAndroidLog();
    EXPECT_EQ(Push(), kPushWithoutSavedParams);
    // The push has arrived by now and the file is read before it is sent, so the lines about the
    // file are already logged.
    EXPECT_EQ(TakeAndroidLog(), c.log);
  }
}

TEST_F(KelmCalTest, PushFailuresAreLoggedAndTheResponseRecordFreed) {
  ConnectToService();
  sim_->Stop();
  // The library sees the service go away; the push then cannot be sent.
  for (int i = 0; i < 200; ++i) {
    // Registering a callback serves as a probe: its result turns to QMI_SERVICE_ERR once the
    // client has noticed the loss. The loop waits up to 200 times 5 ms, about a second, because
    // the notice arrives asynchronously.
    qmi_client_error_type rc = qmi_client_register_error_cb(
        client_, [](qmi_client_type, qmi_client_error_type, void*) {}, nullptr);
    if (rc == QMI_SERVICE_ERR) break;
    std::this_thread::sleep_for(5ms);
  }
  TakeAndroidLog();
  kelm_cal_init(client_);
  // The second line is a warning because the send itself was refused; the same code from the
  // response callback, as at the end of this test, is logged as an error.
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{
                {kWarn, "KELM", "Couldn't stat saved cal params file: No such file or directory"},
                {kWarn, "KELM", "Error sending calibration data: -2"}}));

  // A push that never gets its response: the client's release fails it.
  qmi_client_release(client_);
  client_ = nullptr;
  sim_.reset();
  ConnectToService();
  // The service takes the request but stays silent, so the response record is still outstanding
  // when the client is released.
  sim_->SetAnswer(KELM_DEBUG_PUSH_SAVED_CAL_PARAMS_REQ_V01, {KelmDebugSim::Answer::Mode::kNoAnswer, 0, 0, 0ms});
  Push();
  // Throws away the warning about the missing file, leaving just the line that the release causes.
  TakeAndroidLog();
  qmi_client_release(client_);
  client_ = nullptr;
  EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{kError, "KELM", "Error sending calibration data: -2"}}));
}

TEST_F(KelmCalTest, UnwritableFolderGivesTwoLinesAndNothingElse) {
  // With the folder gone, creating the temporary file fails with "No such file or directory". That
  // is not a name clash, so no other name is tried and each file gives one line.
  fs::remove_all(Folder());
  const kelm_debug_cal_params_ind_msg_v01 ind = GyroOnly();
  const std::vector<uint8_t> raw = Encoded(ind);
  kelm_cal_update_params(raw.data(), static_cast<unsigned>(raw.size()), &ind);
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{
                {kError, "KELM", "Failed to open cal (binary) file for writing: No such file or directory"},
                {kWarn, "KELM", "Failed to open cal (text) file: No such file or directory"}}));
  // The store does not create its folder.
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(KelmCalTest, FilesAreReplacedWholeAndNeverThroughALink) {
  const kelm_debug_cal_params_ind_msg_v01 ind = GyroOnly();
  const std::vector<uint8_t> raw = Encoded(ind);
  kelm_cal_update_params(raw.data(), static_cast<unsigned>(raw.size()), &ind);
  const std::string old_text = ReadText(TxtPath());

  // A write that fails part way (the file size limit) leaves the last good files in place.
  kelm_debug_cal_params_ind_msg_v01 all = ind;
  all.accel_valid = 1;
  all.accel = Gyro();
  all.mag_valid = 1;
  all.mag = Gyro();
  const std::vector<uint8_t> all_raw = Encoded(all);
  // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with "File
  // too large" and the store can handle it.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. 100 bytes is
  // less than the 219 of the full binary record and less than its text, so both writes fail part
  // way.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  kelm_cal_update_params(all_raw.data(), static_cast<unsigned>(all_raw.size()), &all);
  // Restored before any check, so that a failing one cannot leave the limit on for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{{kError, "KELM", "Failed to write to cal (binary) file: File too large"},
                                          {kWarn, "KELM", "Failed to write cal (text) file: File too large"}}));
  EXPECT_EQ(ReadFile(BinPath()), raw);
  EXPECT_EQ(ReadText(TxtPath()), old_text);
  // Both failed writes must have removed their temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 2);

  // Links in place of the files are replaced, and what they point at is left alone.
  const std::string outside = Root() + "/outside";
  // A known content outside the folder: if the store wrote through a link, these four bytes would
  // change.
  WriteFile(outside, {'k', 'e', 'e', 'p'});
  fs::remove(BinPath());
  fs::remove(TxtPath());
  fs::create_symlink(outside, BinPath());
  fs::create_symlink(outside, TxtPath());
  kelm_cal_update_params(all_raw.data(), static_cast<unsigned>(all_raw.size()), &all);
  EXPECT_EQ(ReadFile(outside), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // The rename put regular files where the links were, so the new content is in the folder and not
  // at the links' target.
  EXPECT_FALSE(fs::is_symlink(BinPath()));
  EXPECT_FALSE(fs::is_symlink(TxtPath()));
  EXPECT_EQ(ReadFile(BinPath()), all_raw);
  fs::remove(outside);
}

}  // namespace
