// QSEEConfirmationUI: the ConfirmationUI HAL service object. Each prompt runs on a prompt thread of its
// own; promptUserConfirmation returns once the prompt is set up, and the outcome then reaches the
// caller's result callback.
#ifndef SECURITY_CONFIRMATIONUI_CONFIRMATIOUI_HAL_QSEECONFIRMATIONUI_H_
#define SECURITY_CONFIRMATIONUI_CONFIRMATIOUI_HAL_QSEECONFIRMATIONUI_H_

#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// The durations of a prompt: the vendor command's timer after the event loop starts, and the grace
// period before the session turns interactive. Tests shorten them; the defaults are the service's.
struct PromptTimings {
  std::chrono::nanoseconds timer = std::chrono::milliseconds(32);
  std::chrono::microseconds grace_period = std::chrono::microseconds(750050);
};

// Holds a function and calls it when destroyed (if it holds one).
class Finalize {
 public:
  Finalize() = default;
  Finalize(const Finalize&) = delete;
  Finalize& operator=(const Finalize&) = delete;
  Finalize& operator=(std::function<void()> f) {
    f_ = std::move(f);
    return *this;
  }
  ~Finalize() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

class QSEEConfirmationUI : public IConfirmationUI {
 public:
  explicit QSEEConfirmationUI(PromptTimings timings = PromptTimings()) : timings_(timings) {}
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
  // and Interactive under mutex_ (notifying condition_), and returns the prompt's outcome. Virtual so
  // tests of the prompt state can script it.
  virtual PromptResult promptUserConfirmation_(const teeui::MsgVector& text, const teeui::MsgVector& extra,
                                               const teeui::MsgVector& locale,
                                               const std::vector<teeui::UIOption>& options);

  // Ends a running prompt and joins the prompt thread (the destructor's work). A derived class whose
  // flow uses its own members calls it from its destructor, before those members go.
  void EndPrompt();

  // The fields the flow shares with the HAL methods; mutex_ guards prompt_state_, abort_called_,
  // stored_result_, finished_after_up_, test_input_delivered_ and app_, and every change of prompt_state_ is followed by a
  // notification of condition_.
  std::weak_ptr<teeui::QSEEApp> app_;
  std::thread prompt_thread_;
  PromptState prompt_state_ = PromptState::Idle;
  bool abort_called_ = false;
  std::mutex mutex_;
  std::condition_variable condition_;
  teeui::ResponseCode stored_result_ = teeui::ResponseCode::Ignored;
  // Whether the finished prompt had been up: its answer then goes to the callback, not to the caller.
  bool finished_after_up_ = false;
  bool test_input_delivered_ = false;
  // Counts the prompts; a death notice names the prompt whose caller it watched.
  uint64_t prompt_number_ = 0;
  const PromptTimings timings_;

 private:
  // Told when the process of a prompt's result callback goes away; ends that prompt as an abort
  // would, so that a caller killed mid-prompt does not hold the service.
  class CallerDeath : public ::android::hidl::base::V1_0::hidl_death_recipient {
   public:
    explicit CallerDeath(QSEEConfirmationUI* service) : service_(service) {}
    void serviceDied(uint64_t cookie, const wp<::android::hidl::base::V1_0::IBase>& who) override;
    // The service goes: later notices find no one to tell.
    void Detach();

   private:
    std::mutex mutex_;
    QSEEConfirmationUI* service_;
  };
  void OnCallerDied(uint64_t prompt_number);

  sp<CallerDeath> caller_death_ = new CallerDeath(this);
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
