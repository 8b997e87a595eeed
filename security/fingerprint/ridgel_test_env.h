// What the fingerprint service's tests share: a private path root and property store, the
// simulated ION driver with the application's heap, the simulated sensor device, the secure world
// in this process, the Android log captured, and an open command layer.
#ifndef SECURITY_FINGERPRINT_RIDGEL_TEST_ENV_H_
#define SECURITY_FINGERPRINT_RIDGEL_TEST_ENV_H_

#include <android/log.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"
#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"
#include "platform/ion/simulated_ion.h"
#include "platform/path_root.h"
#include "platform/path_root_test_support.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"
#include "security/fingerprint/ridgel_tac.h"

#include "platform/temp_folder.h"
namespace ridgel_testing {

using base_testing::AndroidLogEntry;
using platform::trusted_app::FingerprintAnswer;
using platform::trusted_app::FingerprintAppScript;
using platform::trusted_app::FingerprintAppState;
using Command = std::pair<uint32_t, uint32_t>;

// The path root of this test program, made on first use (before anything reads it).
inline const std::string& TestRoot() {
  static const std::string* root = [] {
    std::string folder_path = platform_testing::TempPath("ridgel_test.XXXXXX");
    char* folder = folder_path.data();
    if (mkdtemp(folder) == nullptr) abort();
    setenv(platform::kPathRootVariable, folder, 1);
    platform_testing::RemoveAtExit(folder);
    setenv(platform::kPropertyRootVariable, (std::string(folder) + "/properties").c_str(), 1);
    return new std::string(folder);
  }();
  return *root;
}

inline AndroidLogEntry E(const std::string& text) { return {ANDROID_LOG_ERROR, "ridgel_tac", text}; }

// The texts of the captured lines that contain `part`.
inline std::vector<std::string> LinesWith(const std::vector<AndroidLogEntry>& log, const std::string& part) {
  std::vector<std::string> lines;
  for (const AndroidLogEntry& entry : log) {
    if (entry.text.find(part) != std::string::npos) lines.push_back(entry.text);
  }
  return lines;
}

inline std::atomic<int> sigint_count{0};
inline void CountSigint(int) { ++sigint_count; }

// The simulated world without the command layer: path root, ION with the application's heap, sensor,
// secure world, SIGINT counted and the log captured. `tee_`, once a test opens it, is released at the
// end.
class RidgelWorldTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kQseecomHeap = 27;

  void SetUp() override {
    ASSERT_FALSE(TestRoot().empty());
    std::filesystem::remove_all(TestRoot() + "/properties");
    sensor_ = std::make_unique<platform::SimulatedFingerprintSensor>();
    auto heaps = platform::DefaultIonHeaps();
    heaps.push_back({"qsecom", platform::kIonHeapTypeDma, kQseecomHeap});
    ion_ = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, heaps);
    platform::RegisterDevice(platform::kIonDevicePath, ion_);
    world_ = std::make_shared<platform::trusted_app::SecureWorld>();
    platform::trusted_app::InstallInProcessSecureWorld(world_);
    struct sigaction action = {};
    action.sa_handler = CountSigint;
    sigaction(SIGINT, &action, &previous_sigint_);
    sigint_count = 0;
    base_testing::InstallAndroidLogCapture();
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    ridgel_tee_release(tee_);
    EXPECT_EQ(world_->SessionCount(), 0);
    EXPECT_EQ(ion_->HandleCount(), 0);
    platform::trusted_app::InstallInProcessSecureWorld(nullptr);
    platform::UnregisterDevice(platform::kIonDevicePath);
    sigaction(SIGINT, &previous_sigint_, nullptr);
  }

  std::unique_ptr<platform::SimulatedFingerprintSensor> sensor_;
  std::shared_ptr<platform::SimulatedIon> ion_;
  std::shared_ptr<platform::trusted_app::SecureWorld> world_;
  ridgel_tee* tee_ = nullptr;
  struct sigaction previous_sigint_ = {};
};

// The simulated world with the command layer open.
class RidgelTest : public RidgelWorldTest {
 protected:
  void SetUp() override {
    RidgelWorldTest::SetUp();
    if (HasFatalFailure()) return;
    tee_ = ridgel_tee_init();
    ASSERT_NE(tee_, nullptr);
    base_testing::TakeAndroidLog();
  }

  FingerprintAppState& App() { return *world_->FingerprintApp(); }
  void Queue(uint32_t group, uint32_t command, int32_t response, std::vector<uint8_t> payload = {},
             std::function<void()> action = {}) {
    App().Queue(group, command, FingerprintAnswer{response, std::move(payload), std::move(action)});
  }
  // Commands the application received since the last call.
  std::vector<Command> NewCommands() {
    const auto record = App().Record();
    std::vector<Command> commands(record.commands.begin() + std::min(seen_, record.commands.size()),
                                  record.commands.end());
    seen_ = record.commands.size();
    return commands;
  }

  size_t seen_ = 0;
};

// Little-endian bytes of a u32 and a u64.
inline std::vector<uint8_t> U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> bytes = U32(static_cast<uint32_t>(v));
  const std::vector<uint8_t> high = U32(static_cast<uint32_t>(v >> 32));
  bytes.insert(bytes.end(), high.begin(), high.end());
  return bytes;
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

}  // namespace ridgel_testing

#endif  // SECURITY_FINGERPRINT_RIDGEL_TEST_ENV_H_
