// The platform's secure UI library (the secure-touch session and the shared-memory size it needs)
// and the touch driver interface's pseudo-poll hook.
//
// Stand-in behaviour: UseSecureTouch runs the session on the calling thread. It calls the installed
// pseudo-poll hook with the hook's context and the number of the step (0, 1, ...) until the hook
// returns a negative value, and then returns the script's end result. A script can make it return
// at once with a result of its own (the hook is never called), and can make it signal the end of
// the session itself by writing 1 to the session's eventfd after a number of hook calls (it then
// goes on calling the hook), can give every step a duration, and can call the hook a number of
// times more after it said stop. A session without a valid eventfd or handle returns -EINVAL at
// once.
#ifndef PLATFORM_SECURE_UI_SECURE_UI_H_
#define PLATFORM_SECURE_UI_SECURE_UI_H_

#include <cstdint>
#include <vector>

#include "platform/trusted_app/qseecom.h"

extern "C" {

// Returns 0 to let the session go on, a negative value to end it.
typedef int (*PseudoPollHook)(void* context, uint32_t value);

// Installs the hook that the touch driver calls from within a secure-touch session.
void stSetVellorPseudoPollHook(PseudoPollHook hook, void* context);

// Runs a secure-touch session for the application of `handle`; `fd` is an eventfd through which
// the library reports that the session ends. Returns when the session has ended.
int UseSecureTouch(int fd, struct QSEECom_handle* handle);

// The shared-buffer size the secure UI needs of its trusted application: 0 with *size set, or an
// error.
int GetSharedMemorySize(uint32_t* size);

}  // extern "C"

namespace platform {
namespace secure_ui {

struct SecureTouchScript {
  int size_result = 0;
  uint32_t size = 16384;
  bool return_at_once = false;  // UseSecureTouch returns `at_once_result` without a hook call
  int at_once_result = 0;
  int end_result = 0;               // what UseSecureTouch returns once the hook said stop
  int signal_end_after_calls = -1;  // write the eventfd after this many hook calls (-1: never)
  int step_work_ms = 0;             // time a step takes (after the hook said go on)
  int calls_after_stop = 0;         // further hook calls after the first stop (results recorded)
};

// Ends the running session now, as the library does when the touch controller is taken back: writes
// its eventfd (the session then ends with the script's `end_result`). False when no session runs.
bool EndSecureTouchSession();
// Replaces the script (and clears the counters).
void SetSecureTouchScript(const SecureTouchScript& script);
// Since the script was set: hook calls made, steps started (hook calls that said go on), the
// results of the hook calls, and sessions run.
int HookCallCount();
int StepsStarted();
std::vector<int> HookResults();
int SessionCount();

}  // namespace secure_ui
}  // namespace platform

#endif  // PLATFORM_SECURE_UI_SECURE_UI_H_
