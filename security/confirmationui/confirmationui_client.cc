// confirmationui_client: asks the ConfirmationUI service ("default") for one confirmation, taps the
// prompt's confirm button on the service's simulated touch screen (VENDOR_INPUT_DEVICE_DIR) as a user
// would, and
// prints the result: the response code, the formatted message, the confirmation token and whether the
// token verifies with the keymaster application's auth-token key (read from trusted_appd).
//
// Usage: confirmationui_client [--no-tap] [prompt text]. Exit status 0 when the prompt was confirmed and
// the token verifies. With --no-tap the user never answers: once the prompt is up the client waits until
// it is ended (a careless caller, for the service's tests).
#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/secure_ui/secure_input.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/simulated_applications.h"
#include "security/confirmationui/response_code_names.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::confirmationui::V1_0::IConfirmationResultCallback;
using ::android::hardware::confirmationui::V1_0::IConfirmationUI;
using ::android::hardware::confirmationui::V1_0::ResponseCode;

struct Callback : public IConfirmationResultCallback {
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  ResponseCode code = ResponseCode::SystemError;
  std::vector<uint8_t> message, token;

  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& formatted, const hidl_vec<uint8_t>& tok) override {
    std::lock_guard<std::mutex> lock(mutex);
    code = error;
    message = formatted;
    token = tok;
    called = true;
    done.notify_all();
    return Void();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, timeout, [this] { return called; });
  }
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string Name(ResponseCode code) { return teeui::toString(static_cast<teeui::ResponseCode>(code)); }

}  // namespace

int main(int argc, char** argv) {
  const bool tap = !(argc > 1 && std::string(argv[1]) == "--no-tap");
  if (!tap) {
    --argc;
    ++argv;
  }
  const std::string text = argc > 1 ? argv[1] : "Transfer 100 EUR to Alice?";
  const char* input_dir = getenv(platform::secure_ui::kInputDeviceDirVariable);
  if (input_dir == nullptr) {
    fprintf(stderr, "confirmationui_client: %s is not set\n", platform::secure_ui::kInputDeviceDirVariable);
    return 2;
  }
  sp<IConfirmationUI> service;
  for (int i = 0; i < 500 && service == nullptr; ++i) {
    service = IConfirmationUI::tryGetService("default");
    if (service == nullptr) usleep(10000);
  }
  if (service == nullptr) {
    fprintf(stderr, "confirmationui_client: no IConfirmationUI \"default\"\n");
    return 1;
  }
  sp<Callback> callback = new Callback();
  const std::vector<uint8_t> extra = {0x01, 0x02, 0x03};
  printf("prompt: \"%s\", extra data %s\n", text.c_str(), Hex(extra).c_str());
  Return<ResponseCode> prompted = service->promptUserConfirmation(callback, text, extra, "en", {});
  if (!prompted.isOk()) {
    fprintf(stderr, "confirmationui_client: the call failed: %s\n", prompted.description().c_str());
    return 1;
  }
  printf("promptUserConfirmation: %s\n", Name(prompted).c_str());
  if (static_cast<ResponseCode>(prompted) != ResponseCode::OK) return 1;
  if (!tap) {
    fflush(stdout);
    for (;;) pause();
  }

  // The user confirms: the confirm button is tapped until the secure-input session has taken the tap.
  const auto& button = platform::trusted_app::kConfirmButton;
  const uint32_t x = (button.left + button.right) / 2, y = (button.top + button.bottom) / 2;
  int taps = 0;
  while (!callback->Wait(std::chrono::milliseconds(20)) && taps < 500) {
    platform::secure_ui::TouchInDevice(input_dir, x, y);
    ++taps;
  }
  if (!callback->Wait(std::chrono::milliseconds(0))) {
    fprintf(stderr, "confirmationui_client: no result\n");
    return 1;
  }
  std::lock_guard<std::mutex> lock(callback->mutex);
  printf("result: %s after %d tap(s) at (%u, %u)\n", Name(callback->code).c_str(), taps, x, y);
  printf("formatted message: %s\n", Hex(callback->message).c_str());
  printf("confirmation token: %s\n", Hex(callback->token).c_str());
  std::vector<uint8_t> key;
  bool verified = false;
  if (platform::trusted_app::RemoteAuthTokenKey(&key)) {
    const auto expected = platform::trusted_app::HmacSha256(key, callback->message);
    verified = callback->token == std::vector<uint8_t>(expected.begin(), expected.end());
  }
  printf("token check with the keymaster key: %s\n", verified ? "verified" : "FAILED");
  return callback->code == ResponseCode::OK && verified ? 0 : 1;
}
