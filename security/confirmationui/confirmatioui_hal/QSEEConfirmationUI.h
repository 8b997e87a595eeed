// QSEEConfirmationUI: the ConfirmationUI HAL service object. Each prompt runs on a prompt thread of its
// own; promptUserConfirmation returns once the prompt is set up, and the outcome then reaches the
// caller's result callback.
#ifndef SECURITY_CONFIRMATIONUI_CONFIRMATIOUI_HAL_QSEECONFIRMATIONUI_H_
#define SECURITY_CONFIRMATIONUI_CONFIRMATIOUI_HAL_QSEECONFIRMATIONUI_H_

#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "security/confirmationui/teeui/include/QSEEApp.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {
namespace implementation {

enum class PromptState : uint32_t {
  Idle = 0,
  Starting = 1,
  Ready = 2,
  Interactive = 3,
  Finished = 4,
};

// The outcome of one prompt: response code, formatted message, confirmation token.
using PromptResult = std::tuple<teeui::ResponseCode, teeui::MsgVector, teeui::MsgVector>;

class QSEEConfirmationUI : public IConfirmationUI {
 public:
  QSEEConfirmationUI() = default;
  ~QSEEConfirmationUI() override;

  Return<ResponseCode> promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                              const hidl_string& promptText, const hidl_vec<uint8_t>& extraData,
                                              const hidl_string& locale,
                                              const hidl_vec<UIOption>& uiOptions) override;
  Return<ResponseCode> deliverSecureInputEvent(
      const ::android::hardware::keymaster::V4_0::HardwareAuthToken& secureInputToken) override;
  Return<void> abort() override;

 protected:
  // The work of one prompt, on the prompt thread. It moves prompt_state_ from Idle to Starting, Ready
  // and Interactive under mutex_ (notifying condition_), and returns the prompt's outcome.
  virtual PromptResult promptUserConfirmation_(const teeui::MsgVector& text, const teeui::MsgVector& extra,
                                               const teeui::MsgVector& locale,
                                               const std::vector<teeui::UIOption>& options) = 0;

  // Ends a running prompt and joins the prompt thread (the destructor's work). A derived class whose
  // flow uses its own members calls it from its destructor, before those members go.
  void EndPrompt();

  // The fields the flow shares with the HAL methods; mutex_ guards prompt_state_, abort_called_,
  // stored_result_, test_input_delivered_ and app_, and every change of prompt_state_ is followed by a
  // notification of condition_.
  std::weak_ptr<teeui::QSEEApp> app_;
  std::thread prompt_thread_;
  PromptState prompt_state_ = PromptState::Idle;
  bool abort_called_ = false;
  std::mutex mutex_;
  std::condition_variable condition_;
  teeui::ResponseCode stored_result_ = teeui::ResponseCode::Ignored;
  bool test_input_delivered_ = false;

 private:
  void PromptThread(sp<IConfirmationResultCallback> callback, std::string text, std::vector<uint8_t> extra,
                    std::string locale, std::vector<UIOption> options);
};

// Whether test commands (deliverSecureInputEvent) are accepted: not on a "user" build, as the service
// cannot check the token's MAC.
bool TestCommandsAllowed();

}  // namespace implementation
}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // SECURITY_CONFIRMATIONUI_CONFIRMATIOUI_HAL_QSEECONFIRMATIONUI_H_
