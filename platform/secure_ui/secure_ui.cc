/*
 * Plays a secure-touch session by calling the installed hook in a loop on the caller's thread, as
 * a script directs, and records what happened. The hook has to be installed before
 * `UseSecureTouch`, which copies hook and script at its start, so later changes affect only later
 * sessions. One mutex guards all the shared state and is released around the hook and the step
 * delays, so other threads can query the counters or end the session meanwhile.
 */
#include "platform/secure_ui/secure_ui.h"

#include <errno.h>
#include <sys/eventfd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::mutex state_mutex;
PseudoPollHook installed_hook = nullptr;
void* installed_context = nullptr;
platform::secure_ui::SecureTouchScript script;
int hook_calls = 0;
int steps_started = 0;
std::vector<int> hook_results;
int sessions = 0;
int running_session_fd = -1;  // the eventfd of the session UseSecureTouch runs, -1 when none

// The call is counted before the hook runs and its result stored after, so during a call there is
// one more call than results. The hook itself may use the query functions, as the lock is free.
int CallHook(PseudoPollHook hook, void* context, uint32_t step) {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    ++hook_calls;
  }
  const int result = hook(context, step);
  std::lock_guard<std::mutex> lock(state_mutex);
  hook_results.push_back(result);
  if (result >= 0) ++steps_started;
  return result;
}

}  // namespace

extern "C" {

void stSetVellorPseudoPollHook(PseudoPollHook hook, void* context) {
  std::lock_guard<std::mutex> lock(state_mutex);
  installed_hook = hook;
  installed_context = context;
}

int UseSecureTouch(int fd, QSEECom_handle* handle) {
  platform::secure_ui::SecureTouchScript session_script;
  PseudoPollHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    session_script = script;
    hook = installed_hook;
    context = installed_context;
    // Counts every call, including those refused or answered at once below.
    ++sessions;
  }
  if (fd < 0 || handle == nullptr || handle->ion_sbuffer == nullptr) return -EINVAL;
  if (session_script.return_at_once) return session_script.at_once_result;
  if (hook == nullptr) return -EINVAL;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    running_session_fd = fd;
  }
  uint32_t step = 0;
  for (;; ++step) {
    // With a value of 2, steps 0 and 1 run, the eventfd is written, and the hook is then called
    // with step 2.
    if (session_script.signal_end_after_calls >= 0 &&
        step == static_cast<uint32_t>(session_script.signal_end_after_calls)) {
      eventfd_write(fd, 1);
    }
    if (CallHook(hook, context, step) < 0) break;
    if (session_script.step_work_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(session_script.step_work_ms));
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Cleared before the extra calls, so `EndSecureTouchSession` already returns false during
    // them.
    running_session_fd = -1;
  }
  // Step numbers continue: after a stop at step 3, the extra calls get 4, 5 and so on.
  for (int i = 0; i < session_script.calls_after_stop; ++i) CallHook(hook, context, ++step);
  return session_script.end_result;
}

int GetSharedMemorySize(uint32_t* size) {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (size == nullptr) return -EINVAL;
  if (script.size_result != 0) return script.size_result;
  *size = script.size;
  return 0;
}

}  // extern "C"

namespace platform {
namespace secure_ui {

bool EndSecureTouchSession() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (running_session_fd < 0) return false;
  // Holding the lock keeps the session from ending between the check and the write.
  eventfd_write(running_session_fd, 1);
  return true;
}

void SetSecureTouchScript(const SecureTouchScript& new_script) {
  std::lock_guard<std::mutex> lock(state_mutex);
  script = new_script;
  hook_calls = 0;
  steps_started = 0;
  hook_results.clear();
  sessions = 0;
}

int HookCallCount() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return hook_calls;
}

int StepsStarted() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return steps_started;
}

std::vector<int> HookResults() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return hook_results;
}

int SessionCount() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return sessions;
}

}  // namespace secure_ui
}  // namespace platform
