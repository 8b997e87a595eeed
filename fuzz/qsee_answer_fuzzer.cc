// The ConfirmationUI client parses the answers of the trusted applications from their shared buffer:
// the framed fields of every message with an answer, and the keymaster's raw auth-token key answer.
// The input is a byte that picks the message, a byte that picks the shared buffer's size, then the
// answer the application writes. A parse gives the fields of the answer or a failed status, and a key
// read from the keymaster's answer fits in the shared buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "fuzz/android_log_sink.h"
#include "platform/trusted_app/secure_world.h"
#include "security/confirmationui/teeui/include/QSEEApp.h"

namespace {

using platform::trusted_app::PhysicalMemory;
using platform::trusted_app::SecureWorld;
using platform::trusted_app::TrustedApplication;

constexpr char kFolder[] = "/vendor/firmware";
constexpr char kName[] = "answers";

std::vector<uint8_t> answer;

// Answers every command with the current input, cut to the answer region.
class AnswerApp : public TrustedApplication {
 public:
  void HandleCommand(const std::vector<uint8_t>&, uint8_t* response, uint32_t response_length,
                     const PhysicalMemory&) override {
    const size_t n = answer.size() < response_length ? answer.size() : response_length;
    if (n > 0) memcpy(response, answer.data(), n);
  }
};

constexpr uint32_t kSizes[] = {8192, 4096, 1024, 200, 72, 64, 16};

teeui::QSEEApp* AppOfSize(uint32_t size) {
  static std::map<uint32_t, std::unique_ptr<teeui::QSEEApp>> apps;
  std::unique_ptr<teeui::QSEEApp>& app = apps[size];
  if (app == nullptr) {
    app = std::make_unique<teeui::QSEEApp>();
    app->start(kFolder, kName, size);
    if (app->handle() == nullptr) __builtin_trap();
  }
  return app.get();
}

template <typename Tuple>
void CheckFailed(const Tuple& result) {
  const int status = std::get<0>(result);
  if (status != 0 && status != -1 && status != -2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::DropAndroidLog();
  auto world = std::make_shared<SecureWorld>();
  world->RegisterApplication(kFolder, kName, [] { return std::make_unique<AnswerApp>(); });
  platform::trusted_app::InstallInProcessSecureWorld(world);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t message = data[0] % 9;
  const uint32_t buffer_size = kSizes[data[1] % (sizeof(kSizes) / sizeof(kSizes[0]))];
  answer.assign(data + 2, data + size);
  teeui::QSEEApp* app = AppOfSize(buffer_size);
  const teeui::MsgVector text = {'o', 'k'};
  const teeui::SecureInputArray nonce = {};
  switch (message) {
    case 0:
      CheckFailed(app->issueCmd<teeui::PromptUserConfirmationMsg>(text, text, text,
                                                                  std::vector<teeui::UIOption>{}));
      break;
    case 1: {
      const auto result = app->issueCmd<teeui::FetchConfirmationResultMsg>();
      CheckFailed(result);
      // The two byte fields come out of the shared buffer.
      if (std::get<0>(result) == 0 &&
          std::get<2>(result).size() + std::get<3>(result).size() > buffer_size) {
        __builtin_trap();
      }
      break;
    }
    case 2:
      CheckFailed(app->issueCmd<teeui::DeliverTestCommandMsg>(teeui::TestModeCommands::OK_EVENT));
      break;
    case 3:
      CheckFailed(app->issueCmd<teeui::BeginHandshakeMsg>());
      break;
    case 4:
      CheckFailed(app->issueCmd<teeui::FinalizeHandshakeMsg>(nonce, nonce));
      break;
    case 5:
      CheckFailed(app->issueCmd<teeui::DeliverInputEventMsg>(secure_input::DTupKeyEvent::VOL_UP, nonce));
      break;
    case 6:
      CheckFailed(app->issueCmd<teeui::InstallHmacKeyMsg>(text));
      break;
    case 7:
      CheckFailed(app->issueCmd<teeui::VendorCommand2Msg>());
      break;
    default: {
      const auto [status, km_status, key] = app->issueCmd<teeui::GetAuthTokenKeyMsg>();
      if (status != 0 && status != -1 && status != -2) __builtin_trap();
      if (key.size() > buffer_size || ((status != 0 || km_status != 0) && !key.empty())) __builtin_trap();
      break;
    }
  }
  return 0;
}
