#include "security/confirmationui/confirmatioui_hal/QSEEConfirmationUI.h"

#include <string.h>

#include <utility>

#include "platform/properties/properties.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {
namespace implementation {

namespace {

bool PromptIsUp(PromptState state) { return state == PromptState::Ready || state == PromptState::Interactive; }

teeui::MsgVector Bytes(const std::string& s) { return teeui::MsgVector(s.begin(), s.end()); }

}  // namespace

bool TestCommandsAllowed() {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("ro.build.type", value, "");
  return strcmp(value, "user") != 0;
}

QSEEConfirmationUI::~QSEEConfirmationUI() { EndPrompt(); }

void QSEEConfirmationUI::EndPrompt() {
  PromptState state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = prompt_state_;
  }
  if (PromptIsUp(state)) abort();
  if (state != PromptState::Idle && prompt_thread_.joinable()) prompt_thread_.join();
}

Return<ResponseCode> QSEEConfirmationUI::promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                                                const hidl_string& promptText,
                                                                const hidl_vec<uint8_t>& extraData,
                                                                const hidl_string& locale,
                                                                const hidl_vec<UIOption>& uiOptions) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || prompt_state_ == PromptState::Starting || PromptIsUp(prompt_state_)) {
    return ResponseCode::OperationPending;
  }
  if (prompt_state_ == PromptState::Finished) {
    if (prompt_thread_.joinable()) prompt_thread_.join();
    prompt_state_ = PromptState::Idle;
  }
  prompt_thread_ = std::thread(&QSEEConfirmationUI::PromptThread, this, resultCB, std::string(promptText),
                               std::vector<uint8_t>(extraData), std::string(locale),
                               std::vector<UIOption>(uiOptions));
  condition_.wait(lock, [this] { return PromptIsUp(prompt_state_) || prompt_state_ == PromptState::Finished; });
  if (prompt_state_ == PromptState::Finished) {
    // The prompt ended before it was set up: its code is the answer, and no callback follows.
    prompt_thread_.join();
    prompt_state_ = PromptState::Idle;
    return static_cast<ResponseCode>(stored_result_);
  }
  return ResponseCode::OK;
}

void QSEEConfirmationUI::PromptThread(sp<IConfirmationResultCallback> callback, std::string text,
                                      std::vector<uint8_t> extra, std::string locale, std::vector<UIOption> options) {
  std::vector<teeui::UIOption> ui_options;
  ui_options.reserve(options.size());
  for (UIOption option : options) ui_options.push_back(static_cast<teeui::UIOption>(option));
  PromptResult result = promptUserConfirmation_(Bytes(text), extra, Bytes(locale), ui_options);

  bool reached_ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_result_ = std::get<0>(result);
    reached_ready = PromptIsUp(prompt_state_);
    prompt_state_ = PromptState::Finished;
    condition_.notify_all();
  }
  if (reached_ready && callback != nullptr) {
    Return<void> delivered = callback->result(static_cast<ResponseCode>(std::get<0>(result)),
                                              hidl_vec<uint8_t>(std::get<1>(result)),
                                              hidl_vec<uint8_t>(std::get<2>(result)));
    if (!delivered.isOk()) QSEEAPP_LOG(ERROR) << "Failed to deliver the confirmation result";
  }
}

Return<ResponseCode> QSEEConfirmationUI::deliverSecureInputEvent(
    const ::android::hardware::keymaster::V4_0::HardwareAuthToken& secureInputToken) {
  if (!TestCommandsAllowed()) {
    // The token's MAC is not checked here, so a user build takes no test commands.
    QSEEAPP_LOG(WARN) << "deliverSecureInputEvent: test commands are not accepted on a user build";
    return ResponseCode::Ignored;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return prompt_state_ != PromptState::Ready; });
  if (prompt_state_ != PromptState::Interactive) return ResponseCode::Ignored;
  std::shared_ptr<teeui::QSEEApp> app = app_.lock();
  if (app == nullptr) return ResponseCode::Ignored;
  const auto [status, code] = app->issueCmd<teeui::DeliverTestCommandMsg>(
      static_cast<teeui::TestModeCommands>(secureInputToken.challenge));
  if (status != 0) return ResponseCode::SystemError;
  if (code == teeui::ResponseCode::Ignored) return ResponseCode::Ignored;
  test_input_delivered_ = true;
  lock.unlock();
  condition_.notify_all();
  return code == teeui::ResponseCode::Canceled ? ResponseCode::OK : static_cast<ResponseCode>(code);
}

Return<void> QSEEConfirmationUI::abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (PromptIsUp(prompt_state_)) {
      if (std::shared_ptr<teeui::QSEEApp> app = app_.lock()) app->issueCmd<teeui::AbortMsg>();
      abort_called_ = true;
    }
  }
  condition_.notify_all();
  return Void();
}

}  // namespace implementation
}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android
