// confirmationui_service as its own process with trusted_appd: this test process finds the service by
// name over the HIDL transport, runs prompts to confirmation (a tap on the service's simulated touch
// screen), cancellation (a test command, and a key pressed in its simulated key device) and abort,
// and receives the result calls on its callback.
#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/hidl/testing/echo_service.h"
#include "platform/properties/properties.h"
#include "platform/secure_ui/secure_input.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/simulated_applications.h"
#include "platform/trusted_app/testing/trusted_appd_process.h"

#include "platform/temp_folder.h"
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::confirmationui::V1_0::IConfirmationResultCallback;
using ::android::hardware::confirmationui::V1_0::IConfirmationUI;
using ::android::hardware::confirmationui::V1_0::ResponseCode;
using ::android::hardware::confirmationui::V1_0::UIOption;
using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using Result = std::tuple<ResponseCode, std::vector<uint8_t>, std::vector<uint8_t>>;

std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string MakeTempDir(const char* prefix) {
  std::string pattern = platform_testing::TempPath(std::string(prefix) + "-XXXXXX");
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

struct ResultRecord : public IConfirmationResultCallback {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Result> results;
  std::vector<pid_t> callers;

  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& message, const hidl_vec<uint8_t>& token) override {
    std::lock_guard<std::mutex> lock(mutex);
    results.emplace_back(error, std::vector<uint8_t>(message), std::vector<uint8_t>(token));
    callers.push_back(::android::hardware::IPCThreadState::self()->getCallingPid());
    changed.notify_all();
    return Void();
  }
  bool Wait(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return results.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
};

HardwareAuthToken TestCommand(teeui::TestModeCommands command) {
  HardwareAuthToken token;
  token.challenge = static_cast<uint64_t>(command);
  token.mac = hidl_vec<uint8_t>(std::vector<uint8_t>(32, 0xaa));
  return token;
}

class ConfirmationServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidl_dir_ = MakeTempDir("cui-hidl");
    property_dir_ = MakeTempDir("cui-props");
    input_dir_ = MakeTempDir("cui-input");
    ASSERT_FALSE(hidl_dir_.empty() || property_dir_.empty() || input_dir_.empty());
    setenv("VENDOR_HIDL_RUN_DIR", hidl_dir_.c_str(), 1);
    setenv(platform::kPropertyRootVariable, property_dir_.c_str(), 1);
    setenv(platform::secure_ui::kInputDeviceDirVariable, input_dir_.c_str(), 1);
    ASSERT_TRUE(trusted_appd_.Start(TRUSTED_APPD_PATH));
  }
  void TearDown() override {
    service_ = nullptr;
    if (service_pid_ > 0) {
      kill(service_pid_, SIGTERM);
      int status = 0;
      waitpid(service_pid_, &status, 0);
    }
    trusted_appd_.Stop();
    unsetenv("VENDOR_HIDL_RUN_DIR");
    unsetenv(platform::kPropertyRootVariable);
    unsetenv(platform::secure_ui::kInputDeviceDirVariable);
    ASSERT_EQ(system(("rm -rf " + hidl_dir_ + " " + property_dir_ + " " + input_dir_).c_str()), 0);
  }

  // Starts the service and looks it up by name (at most 5 s).
  void StartService() {
    service_pid_ = hidl_testing::SpawnProgram({CONFIRMATIONUI_SERVICE_PATH});
    ASSERT_GT(service_pid_, 0);
    for (int i = 0; i < 500 && service_ == nullptr; ++i) {
      service_ = IConfirmationUI::tryGetService("default");
      if (service_ == nullptr) usleep(10000);
    }
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(service_->isRemote());
  }

  // Presses `key` in the service's key device, or taps (x, y) on its touch screen, until `callback` has
  // `count` results (events before the secure-input session is active are dropped).
  bool PressUntil(secure_input::DTupKeyEvent key, ResultRecord* callback, size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (callback->Wait(count, std::chrono::milliseconds(10))) return true;
      platform::secure_ui::PressKeyInDevice(input_dir_, key);
    }
    return false;
  }
  bool TapUntil(uint32_t x, uint32_t y, ResultRecord* callback, size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (callback->Wait(count, std::chrono::milliseconds(10))) return true;
      platform::secure_ui::TouchInDevice(input_dir_, x, y);
    }
    return false;
  }

  std::string hidl_dir_, property_dir_, input_dir_;
  platform::trusted_app::TrustedAppdProcess trusted_appd_;
  pid_t service_pid_ = -1;
  sp<IConfirmationUI> service_;
};

TEST_F(ConfirmationServiceProcessTest, PromptsConfirmedCanceledAndAbortedAcrossProcesses) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The service answers as IConfirmationUI with the interface's own hash.
  std::string descriptor;
  ASSERT_TRUE(service_->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
  EXPECT_EQ(descriptor, IConfirmationUI::descriptor);
  hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain;
  ASSERT_TRUE(service_->getHashChain([&](const auto& c) { chain = c; }).isOk());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], IConfirmationUI::kHash);

  // Without a prompt a test command is ignored.
  Return<ResponseCode> ignored = service_->deliverSecureInputEvent(
      TestCommand(teeui::TestModeCommands::OK_EVENT));
  ASSERT_TRUE(ignored.isOk());
  EXPECT_EQ(static_cast<ResponseCode>(ignored), ResponseCode::Ignored);

  // Confirmed by a tap on the confirm button; a second prompt meanwhile is refused.
  sp<ResultRecord> callback = new ResultRecord();
  Return<ResponseCode> prompted = service_->promptUserConfirmation(
      callback, "Pay 42?", hidl_vec<uint8_t>({7, 8, 9}), "en", hidl_vec<UIOption>({UIOption::AccessibilityInverted}));
  ASSERT_TRUE(prompted.isOk());
  ASSERT_EQ(static_cast<ResponseCode>(prompted), ResponseCode::OK);
  sp<ResultRecord> other = new ResultRecord();
  Return<ResponseCode> refused = service_->promptUserConfirmation(other, "Pay 43?", {}, "en", {});
  ASSERT_TRUE(refused.isOk());
  EXPECT_EQ(static_cast<ResponseCode>(refused), ResponseCode::OperationPending);
  ASSERT_TRUE(TapUntil(platform::trusted_app::kConfirmButton.left, platform::trusted_app::kConfirmButton.top,
                       callback.get(), 1));
  {
    std::lock_guard<std::mutex> lock(callback->mutex);
    const auto& [code, message, token] = callback->results[0];
    EXPECT_EQ(code, ResponseCode::OK);
    EXPECT_EQ(message, platform::trusted_app::FormatConfirmationMessage(B("Pay 42?"), {7, 8, 9}));
    std::vector<uint8_t> key;
    ASSERT_TRUE(platform::trusted_app::RemoteAuthTokenKey(&key));
    const auto expected = platform::trusted_app::HmacSha256(key, message);
    EXPECT_EQ(token, std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(callback->callers[0], service_pid_);
  }

  // Canceled through a test command: the call answers OK, the callback carries the fetched Canceled.
  ASSERT_EQ(static_cast<ResponseCode>(service_->promptUserConfirmation(callback, "Pay 44?", {}, "de", {})),
            ResponseCode::OK);
  Return<ResponseCode> delivered = service_->deliverSecureInputEvent(
      TestCommand(teeui::TestModeCommands::CANCEL_EVENT));
  ASSERT_TRUE(delivered.isOk());
  EXPECT_EQ(static_cast<ResponseCode>(delivered), ResponseCode::OK);
  ASSERT_TRUE(callback->Wait(2, std::chrono::seconds(10)));

  // Canceled by the user's key.
  ASSERT_EQ(static_cast<ResponseCode>(service_->promptUserConfirmation(callback, "Pay 46?", {}, "en", {})),
            ResponseCode::OK);
  ASSERT_TRUE(PressUntil(secure_input::DTupKeyEvent::VOL_DOWN, callback.get(), 3));

  // Aborted by the caller.
  ASSERT_EQ(static_cast<ResponseCode>(service_->promptUserConfirmation(callback, "Pay 45?", {}, "en", {})),
            ResponseCode::OK);
  ASSERT_TRUE(service_->abort().isOk());
  ASSERT_TRUE(callback->Wait(4, std::chrono::seconds(10)));

  // A prompt too long for the application's window fails in set-up, without a callback.
  Return<ResponseCode> too_long = service_->promptUserConfirmation(callback, std::string(9000, 'x'), {}, "en", {});
  ASSERT_TRUE(too_long.isOk());
  EXPECT_EQ(static_cast<ResponseCode>(too_long), ResponseCode::UIErrorMessageTooLong);

  std::lock_guard<std::mutex> lock(callback->mutex);
  ASSERT_EQ(callback->results.size(), 4u);
  EXPECT_EQ(callback->results[1], Result(ResponseCode::Canceled, {}, {}));
  EXPECT_EQ(callback->results[2], Result(ResponseCode::Canceled, {}, {}));
  EXPECT_EQ(std::get<0>(callback->results[3]), ResponseCode::Aborted);
  EXPECT_EQ(other->Count(), 0u);
}

// Callers killed at random points of their prompt, or once it is up and waiting for the user: the
// service learns of the death, ends the prompt as an abort would, and takes the next one.
TEST_F(ConfirmationServiceProcessTest, ACallerKilledMidPromptLeavesTheServiceFree) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::mt19937 random(138);
  std::uniform_int_distribution<int> delay_ms(0, 300);
  for (int round = 0; round < 4; ++round) {
    const std::string output = input_dir_ + "/client." + std::to_string(round);
    const pid_t client = hidl_testing::SpawnProgram({CONFIRMATIONUI_CLIENT_PATH, "--no-tap", "Pay 47?"}, output);
    ASSERT_GT(client, 0);
    if (round % 2 == 0) {
      // Up and waiting for a user who never answers.
      bool up = false;
      for (int i = 0; i < 1000 && !up; ++i) {
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        up = text.str().find("promptUserConfirmation: OK") != std::string::npos;
        if (!up) usleep(10000);
      }
      EXPECT_TRUE(up) << "round " << round;
    } else {
      usleep(static_cast<useconds_t>(delay_ms(random)) * 1000);
    }
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);

    sp<ResultRecord> callback = new ResultRecord();
    ResponseCode code = ResponseCode::OperationPending;
    for (int i = 0; i < 500 && code == ResponseCode::OperationPending; ++i) {
      Return<ResponseCode> prompted = service_->promptUserConfirmation(callback, "Pay 48?", {}, "en", {});
      ASSERT_TRUE(prompted.isOk());
      code = prompted;
      if (code == ResponseCode::OperationPending) usleep(20000);
    }
    ASSERT_EQ(code, ResponseCode::OK) << "round " << round;
    ASSERT_TRUE(service_->abort().isOk());
    ASSERT_TRUE(callback->Wait(1, std::chrono::seconds(10))) << "round " << round;
    std::lock_guard<std::mutex> lock(callback->mutex);
    EXPECT_EQ(std::get<0>(callback->results[0]), ResponseCode::Aborted) << "round " << round;
  }
}

TEST_F(ConfirmationServiceProcessTest, RegistrationFailureEndsTheProcessWithTheFatalLine) {
  // A run directory that is a plain file: there is no service manager to register with.
  const std::string not_a_dir = hidl_dir_ + "/file";
  std::ofstream(not_a_dir) << "x";
  const std::string log = hidl_dir_ + "/stderr";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VENDOR_HIDL_RUN_DIR", not_a_dir.c_str(), 1);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    execl(CONFIRMATIONUI_SERVICE_PATH, CONFIRMATIONUI_SERVICE_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("Could not register service for ConfirmationUI 1.0 ("), std::string::npos) << text.str();
}

}  // namespace
