/*
 * Runs one confirmation prompt at a time through a trusted application, on a thread of its own.
 * promptUserConfirmation starts the thread and waits until the flow in promptUserConfirmation_
 * reports Ready or ends in set-up. PromptThread then stores the outcome and, if the prompt had
 * been up, hands it to the caller's callback. The flow holds mutex_ through set-up, so abort, a
 * caller's death or a test input takes effect only on a prompt that is up. These methods set flags
 * under mutex_ and notify condition_, on which the flow sleeps.
 */
#include "security/confirmationui/confirmatioui_hal/QSEEConfirmationUI.h"

#include <poll.h>
#include <string.h>

#include <utility>

#include "platform/properties/properties.h"
#include "platform/secure_ui/secure_input.h"
#include "security/confirmationui/response_code_names.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {
namespace implementation {

namespace {

// Starting does not count: a prompt still in set-up can be neither aborted nor answered. Pass
// prompt_state_ read under mutex_, or a copy taken under it as in EndPrompt.
bool PromptIsUp(PromptState state) { return state == PromptState::Ready || state == PromptState::Interactive; }

// Copies exactly size() bytes, so no terminating NUL is added.
teeui::MsgVector Bytes(const std::string& s) { return teeui::MsgVector(s.begin(), s.end()); }

}  // namespace

// The whole value is compared, so "userdebug" differs from "user" and allows test commands.
bool TestCommandsAllowed() {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("ro.build.type", value, "");
  return strcmp(value, "user") != 0;
}

QSEEConfirmationUI::~QSEEConfirmationUI() {
  // Detach comes first: once it returns, no death notice can call into this object while it is
  // being torn down.
  caller_death_->Detach();
  EndPrompt();
}

void QSEEConfirmationUI::EndPrompt() {
  PromptState state;
  {
    // Only a copy of the state is taken here, because abort() locks mutex_ itself and the mutex is
    // not recursive. abort() checks the state again, so a prompt that finishes in between is left
    // alone.
    std::lock_guard<std::mutex> lock(mutex_);
    state = prompt_state_;
  }
  if (PromptIsUp(state)) abort();
  // The joinable check lets a derived destructor and this class's destructor both run EndPrompt:
  // the second call finds nothing to join.
  if (state != PromptState::Idle && prompt_thread_.joinable()) prompt_thread_.join();
}

// Answers OperationPending if another prompt is under way, OK once the new one is up, or the
// flow's own code if set-up failed. Only after OK does the callback receive a result.
Return<ResponseCode> QSEEConfirmationUI::promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                                                const hidl_string& promptText,
                                                                const hidl_vec<uint8_t>& extraData,
                                                                const hidl_string& locale,
                                                                const hidl_vec<UIOption>& uiOptions) {
  // A blocking lock would stall a second caller for the whole set-up of the first prompt, as the
  // flow keeps mutex_ until Ready. The Starting check covers the gap after a failed set-up, when
  // the flow has released mutex_ but PromptThread has not yet stored Finished.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || prompt_state_ == PromptState::Starting || PromptIsUp(prompt_state_)) {
    return ResponseCode::OperationPending;
  }
  if (prompt_state_ == PromptState::Finished) {
    // Assigning to a std::thread that is still joinable terminates the process, so the last thread
    // is joined before a new one is stored. PromptThread does not take mutex_ after setting
    // Finished, so joining under the lock does not block on it.
    if (prompt_thread_.joinable()) prompt_thread_.join();
    prompt_state_ = PromptState::Idle;
  }
  finished_after_up_ = false;
  // Must be raised before linkToDeath, which passes the number as the cookie that OnCallerDied
  // compares.
  ++prompt_number_;
  if (resultCB != nullptr && resultCB->isRemote()) {
    // A caller that dies mid-prompt can neither answer nor abort it: its death ends the prompt.
    Return<bool> linked = resultCB->linkToDeath(caller_death_, prompt_number_);
    // A failed link is only logged; the prompt still goes ahead, without the death watch.
    if (!linked.isOk() || !static_cast<bool>(linked)) {
      QSEEAPP_LOG(WARN) << "promptUserConfirmation: the caller's death cannot be watched";
    }
  }
  // The arguments are copied into strings and vectors of their own because the thread runs on
  // after this call has returned.
  prompt_thread_ = std::thread(&QSEEConfirmationUI::PromptThread, this, resultCB, std::string(promptText),
                               std::vector<uint8_t>(extraData), std::string(locale),
                               std::vector<UIOption>(uiOptions));
  // Waiting releases mutex_, which the flow needs before it can begin.
  condition_.wait(lock, [this] { return PromptIsUp(prompt_state_) || prompt_state_ == PromptState::Finished; });
  // A prompt that was up and has already finished (before this thread woke) answers through the
  // callback alone.
  if (prompt_state_ == PromptState::Finished && !finished_after_up_) {
    // The prompt ended before it was set up: its code is the answer, and no callback follows.
    prompt_thread_.join();
    prompt_state_ = PromptState::Idle;
    return static_cast<ResponseCode>(stored_result_);
  }
  return ResponseCode::OK;
}

// Runs the flow, publishes its result under mutex_, then delivers it with the lock released, so a
// callback may call abort() without deadlock.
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
    // Read before the state is overwritten below. A flow that failed in set-up leaves Starting,
    // which gives false and leaves the answer to the waiting promptUserConfirmation.
    reached_ready = PromptIsUp(prompt_state_);
    finished_after_up_ = reached_ready;
    prompt_state_ = PromptState::Finished;
    condition_.notify_all();
  }
  if (reached_ready && callback != nullptr) {
    Return<void> delivered = callback->result(static_cast<ResponseCode>(std::get<0>(result)),
                                              hidl_vec<uint8_t>(std::get<1>(result)),
                                              hidl_vec<uint8_t>(std::get<2>(result)));
    if (!delivered.isOk()) QSEEAPP_LOG(ERROR) << "Failed to deliver the confirmation result";
  }
  if (callback != nullptr && callback->isRemote()) callback->unlinkToDeath(caller_death_);
}

void QSEEConfirmationUI::CallerDeath::serviceDied(uint64_t cookie,
                                                  const wp<::android::hidl::base::V1_0::IBase>& /*who*/) {
  // Held across the call into the service, so Detach waits for a notice already being handled. The
  // order is this mutex first, then the service's; Detach must therefore not be called with the
  // service's mutex_ held.
  std::lock_guard<std::mutex> lock(mutex_);
  if (service_ != nullptr) service_->OnCallerDied(cookie);
}

void QSEEConfirmationUI::CallerDeath::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  service_ = nullptr;
}

void QSEEConfirmationUI::OnCallerDied(uint64_t prompt_number) {
  {
    // A prompt in set-up holds the mutex until it is up: the abort then finds it up.
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops late notices: if prompt 3's caller dies while prompt 4 is up, cookie 3 does not match
    // and prompt 4 goes on.
    if (prompt_number != prompt_number_ || !PromptIsUp(prompt_state_)) return;
    QSEEAPP_LOG(WARN) << "The caller of the prompt died: aborting the prompt";
    // app_ is a weak pointer to an object the flow owns, so lock() may yield null. The flag is set
    // either way, and it is what ends the flow's waits.
    if (std::shared_ptr<teeui::QSEEApp> app = app_.lock()) app->issueCmd<teeui::AbortMsg>();
    abort_called_ = true;
  }
  condition_.notify_all();
}

Return<ResponseCode> QSEEConfirmationUI::deliverSecureInputEvent(
    const ::android::hardware::keymaster::V4_0::HardwareAuthToken& secureInputToken) {
  if (!TestCommandsAllowed()) {
    // The token's MAC is not checked here, so a user build takes no test commands.
    QSEEAPP_LOG(WARN) << "deliverSecureInputEvent: test commands are not accepted on a user build";
    return ResponseCode::Ignored;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // A test event sent during the grace period waits here until the flow turns Interactive or
  // finishes. With no prompt running, the state is not Ready and the call returns Ignored at once.
  condition_.wait(lock, [this] { return prompt_state_ != PromptState::Ready; });
  if (prompt_state_ != PromptState::Interactive) return ResponseCode::Ignored;
  std::shared_ptr<teeui::QSEEApp> app = app_.lock();
  if (app == nullptr) return ResponseCode::Ignored;
  // The token's challenge field carries the number of the test command.
  const auto [status, code] = app->issueCmd<teeui::DeliverTestCommandMsg>(
      static_cast<teeui::TestModeCommands>(secureInputToken.challenge));
  if (status != 0) return ResponseCode::SystemError;
  // An ignored command leaves the flag unset, so the prompt keeps waiting for input.
  if (code == teeui::ResponseCode::Ignored) return ResponseCode::Ignored;
  test_input_delivered_ = true;
  lock.unlock();
  condition_.notify_all();
  // A cancel counts as a delivered command, so the caller gets OK; the prompt's own outcome is
  // fetched by the flow and goes to the callback.
  return code == teeui::ResponseCode::Canceled ? ResponseCode::OK : static_cast<ResponseCode>(code);
}

// During set-up this blocks on mutex_ until the prompt is up or has failed. With no prompt up it
// changes nothing.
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

PromptResult QSEEConfirmationUI::promptUserConfirmation_(const teeui::MsgVector& text, const teeui::MsgVector& extra,
                                                         const teeui::MsgVector& locale,
                                                         const std::vector<teeui::UIOption>& options) {
  using teeui::ResponseCode;
  // The locals are declared so that they go in this order when the flow ends: the touch guard, the
  // touch state, the event loop, the abort guard, the key, the secure-input session, the application
  // and last the service mutex.
  std::unique_lock<std::mutex> lock(mutex_);
  // SystemError is the default outcome: each plain "return result" below means that unless the
  // code was replaced first.
  PromptResult result{ResponseCode::SystemError, {}, {}};
  prompt_state_ = PromptState::Starting;
  condition_.notify_all();

  auto app = std::make_shared<teeui::QSEEApp>();
  const uint32_t hint = teeui::secureUISharedBufferSizeHint();
  app->start("/vendor/firmware", "confirmationui", hint > teeui::kMaxRequestSize ? hint : teeui::kMaxRequestSize);
  // Stored weakly so that abort and the test input can reach the application without keeping it
  // loaded after the flow ends.
  app_ = app;
  if (app->handle() == nullptr) {
    // Without the application no command can be sent: the prompt ends in set-up.
    QSEEAPP_LOG(ERROR) << "Failed to connect to ConfirmationUI TA";
    return result;
  }

  // Declared before the session, whose result callback refers to both, so that they outlive it.
  std::mutex input_mutex;
  ResponseCode input_result = ResponseCode::OperationPending;
  std::shared_ptr<secure_input::SecureInput> session = secure_input::createSecureInput(
      [app] {
        auto [status, code, nonce] = app->issueCmd<teeui::BeginHandshakeMsg>();
        if (status != 0 || code != ResponseCode::OK) {
          QSEEAPP_LOG(ERROR) << "Failed to begin secure input handshake (" << status << "/"
                             << static_cast<uint32_t>(code) << ")";
        }
        return std::make_tuple(status != 0 ? ResponseCode::SystemError : code, nonce);
      },
      [app](const teeui::SecureInputArray& first, const teeui::SecureInputArray& second) {
        auto [status, code] = app->issueCmd<teeui::FinalizeHandshakeMsg>(second, first);
        if (status != 0 || code != ResponseCode::OK) {
          QSEEAPP_LOG(ERROR) << "Failed to finalize secure input handshake (" << status << "/"
                             << static_cast<uint32_t>(code) << ")";
        }
        return status != 0 ? ResponseCode::SystemError : code;
      },
      [app](secure_input::DTupKeyEvent event, const teeui::SecureInputArray& mac) {
        auto [status, code, response] = app->issueCmd<teeui::DeliverInputEventMsg>(event, mac);
        if (status != 0) {
          QSEEAPP_LOG(ERROR) << "Failed to deliver input command";
          // Without a good status the code from the reply is not used; SystemError takes its
          // place.
          code = ResponseCode::SystemError;
        }
        return std::make_tuple(code, response);
      },
      [this, &input_mutex, &input_result](ResponseCode code) {
        {
          std::lock_guard<std::mutex> input_lock(input_mutex);
          // The first decision stands: if OK arrives and Canceled follows, input_result stays OK.
          if (input_result == ResponseCode::OperationPending) input_result = code;
        }
        condition_.notify_all();
      });
  if (session == nullptr || !session->isValid()) {
    QSEEAPP_LOG(ERROR) << "Failed to connect to secure input method";
    return result;
  }

  teeui::SecretBytes key;
  {
    // Lives only in this block, so the keymaster session is closed before the key is installed.
    teeui::QSEEApp keymaster;
    keymaster.start("/vendor/firmware", "keymaster64", 1024);
    if (keymaster.handle() == nullptr) {
      QSEEAPP_LOG(ERROR) << "Failed to connect to keymaster TA";
    } else {
      auto [status, keymaster_status, fetched] = keymaster.issueCmd<teeui::GetAuthTokenKeyMsg>();
      if (status != 0) {
        QSEEAPP_LOG(ERROR) << "Failed to issue get auth token key request";
      } else if (keymaster_status != 0) {
        QSEEAPP_LOG(ERROR) << "Failed to get HMAC key blob from keymaster. Keymaster returned: " << keymaster_status;
      } else {
        key = std::move(fetched);
      }
    }
  }
  // One check covers a failed connection, a failed command and a keymaster error, since each
  // leaves key empty.
  if (key.empty()) return result;
  {
    auto [status, code] = app->issueCmd<teeui::InstallHmacKeyMsg>(key.bytes());
    if (status != 0) {
      QSEEAPP_LOG(ERROR) << "Failed to issue install HMAC key request";
      return result;
    }
    if (code != ResponseCode::OK) {
      QSEEAPP_LOG(ERROR) << "Installation of HMAC key failed " << static_cast<uint32_t>(code);
      return result;
    }
    QSEEAPP_LOG(INFO) << "Successfully installed HMAC key";
  }
  // The key is not needed past the install: no copy stays in the service.
  key = teeui::SecretBytes();

  Finalize abort_guard;
  // Set before the prompt command is sent, so AbortMsg follows on each later way out, including a
  // refused prompt and a normal finish.
  abort_guard = [app] { app->issueCmd<teeui::AbortMsg>(); };

  {
    auto [status, code] = app->issueCmd<teeui::PromptUserConfirmationMsg>(text, extra, locale, options);
    // Status -2 alone is reported as a too-long message; other non-zero statuses keep SystemError.
    // With status 0, a code other than OK is passed on as it is.
    if (status == -2) {
      QSEEAPP_LOG(ERROR) << "PromptUserConfirmationMsg failed: message too long";
      std::get<0>(result) = ResponseCode::UIErrorMessageTooLong;
      return result;
    }
    if (status != 0) {
      QSEEAPP_LOG(ERROR) << "PromptUserConfirmationMsg failed: " << status;
      return result;
    }
    if (code != ResponseCode::OK) {
      QSEEAPP_LOG(ERROR) << "PromptUserConfirmationMsg failed: " << teeui::toString(code);
      std::get<0>(result) = code;
      return result;
    }
  }

  secure_input::EventLoop loop;
  if (!secure_input::grabAllEvDevsAndRegisterCallbacks(
          &loop, [session](int16_t flags, const secure_input::EventDev& device) {
            // The handler holds its own reference to the session. Events without POLLIN are
            // dropped.
            if (flags & POLLIN) session->handleEvent(device);
          })) {
    return result;
  }

  std::mutex touch_mutex;
  bool touch_terminated = false;
  int touch_result = -1;
  // Returns both values under one lock, so a reader never pairs a fresh flag with an old result.
  auto touch_ended = [&]() {
    std::lock_guard<std::mutex> touch_lock(touch_mutex);
    return std::make_pair(touch_terminated, touch_result);
  };
  Finalize touch_guard;
  // Set before the touch session starts, so it also runs when the start fails. It is declared
  // after the touch variables, so they still exist while the session is being ended.
  touch_guard = [app] { app->end_secure_touch(); };

  // Flags left by the last prompt would end this one at its first wait. They are cleared before
  // Ready, under mutex_, and abort() sets its flag only on a prompt that is up, so no abort meant
  // for this prompt is lost.
  abort_called_ = false;
  test_input_delivered_ = false;
  prompt_state_ = PromptState::Ready;
  lock.unlock();
  condition_.notify_all();
  // From here on the outcome reaches the caller through the result callback.

  const bool touch_started = app->start_secure_touch([this, &touch_mutex, &touch_terminated, &touch_result](int v) {
    {
      std::lock_guard<std::mutex> touch_lock(touch_mutex);
      touch_terminated = true;
      touch_result = v;
    }
    condition_.notify_all();
  });
  if (!touch_started) {
    QSEEAPP_LOG(ERROR) << "Failed to start secure touch";
    bool aborted;
    {
      std::lock_guard<std::mutex> relock(mutex_);
      aborted = abort_called_;
    }
    // An earlier abort or a touch result of -16 gives Aborted. If the callback never ran,
    // touch_result is still -1 and the outcome is SystemError.
    std::get<0>(result) =
        aborted || touch_ended().second == -16 ? ResponseCode::Aborted : ResponseCode::SystemError;
    return result;
  }
  if (!loop.start()) return result;
  // count() passes a bare number of nanoseconds: the default 32 ms becomes 32000000.
  loop.addTimer([app] { app->issueCmd<teeui::VendorCommand2Msg>(); }, timings_.timer.count(), false);

  // Only an abort or the end of the touch session cuts the grace period short (750.05 ms by
  // default); user input does not.
  lock.lock();
  QSEEAPP_LOG(INFO) << "going to sleep for the grace period";
  // On the steady clock: a change of the wall clock neither shortens nor stretches the grace period.
  condition_.wait_for(lock, timings_.grace_period, [&] { return touch_ended().first || abort_called_; });
  QSEEAPP_LOG(INFO) << "waking up";
  if (abort_called_) {
    QSEEAPP_LOG(ERROR) << "Abort called";
    return {ResponseCode::Aborted, {}, {}};
  }
  if (auto [terminated, value] = touch_ended(); terminated) {
    // A touch session that ended with 0 counts as an abort, any other value as an error.
    std::get<0>(result) = value == 0 ? ResponseCode::Aborted : ResponseCode::SystemError;
    QSEEAPP_LOG(ERROR) << "Quitting prematurely due to terminating touch session";
    return result;
  }

  session->activate();
  // The state stays Ready during the unlocked call, so test events keep waiting. An abort in this
  // gap is kept in abort_called_ and found by the next wait.
  lock.unlock();
  QSEEAPP_LOG(INFO) << "Triggering pseudo touch event 1";
  if (!app->trigger_pseudo_touch_event()) {
    QSEEAPP_LOG(ERROR) << "Triggering pseudo touch event 1 failed";
    return result;
  }

  QSEEAPP_LOG(INFO) << "Transition to Interactive";
  lock.lock();
  prompt_state_ = PromptState::Interactive;
  // Releases a deliverSecureInputEvent call that waited for Ready to pass.
  condition_.notify_all();
  // Takes input_mutex while mutex_ is held, as touch_ended does with touch_mutex. Keep that order:
  // the callbacks must not lock mutex_ while holding either of these.
  auto input_decided = [&] {
    std::lock_guard<std::mutex> input_lock(input_mutex);
    return input_result != ResponseCode::OperationPending;
  };
  condition_.wait(lock, [&] { return input_decided() || touch_ended().first || abort_called_ || test_input_delivered_; });
  QSEEAPP_LOG(INFO) << "Listener waking up";
  // The touch session is checked before the abort flag: if it ended with 5 and abort was also
  // called, the outcome is SystemError.
  if (auto [terminated, value] = touch_ended(); terminated) {
    QSEEAPP_LOG(ERROR) << "Secure touch terminated " << value;
    return {value == 0 ? ResponseCode::Aborted : ResponseCode::SystemError, {}, {}};
  }
  if (abort_called_) {
    QSEEAPP_LOG(ERROR) << "Abort called";
    return {ResponseCode::Aborted, {}, {}};
  }
  // A test command does not set input_result, which may still be OperationPending, so the check is
  // skipped and the application's own result decides.
  if (!test_input_delivered_) {
    std::lock_guard<std::mutex> input_lock(input_mutex);
    if (input_result != ResponseCode::OK) {
      QSEEAPP_LOG(ERROR) << "Bad input response";
      return {input_result, {}, {}};
    }
  }

  lock.unlock();
  QSEEAPP_LOG(INFO) << "Triggering pseudo touch event 2";
  // Unlike the first event, a failure here does not end the prompt: the result is fetched anyway.
  app->trigger_pseudo_touch_event();
  QSEEAPP_LOG(INFO) << "Fetching Result";
  auto [status, code, message, token] = app->issueCmd<teeui::FetchConfirmationResultMsg>();
  QSEEAPP_LOG(INFO) << "Result yields " << status << "/" << teeui::toString(code);
  if (status != 0) return {ResponseCode::SystemError, {}, {}};
  // The application's code is passed on unchanged, so a user's refusal also leaves through this
  // line, with whatever message and token came with it.
  return {code, std::move(message), std::move(token)};
}

}  // namespace implementation
}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android
