// The secure-touch session of a QSEEApp.
//
// The session thread holds the command lock while the secure UI library works; the pseudo-poll
// hook, called by the touch driver from within the session on that thread, releases it only while
// it waits for the next pseudo touch event. So the application's commands pass only while the hook
// waits, and a posted Touch lets exactly one step of the session run.
#include "security/confirmationui/teeui/include/QSEEApp.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>

namespace teeui {
namespace {

// What the hook works on, all owned by the session thread or the QSEEApp.
struct HookContext {
  std::unique_lock<std::mutex>& lock;
  std::condition_variable& state_changed;
  TouchSessionState& state;
  PseudoTouchEvent& pending;
  std::condition_variable& event_posted;
  bool& notify_pending;
};

int PseudoPollHook(void* context, uint32_t /*value*/) {
  HookContext& c = *static_cast<HookContext*>(context);
  if (c.state == TouchSessionState::Starting) {
    c.state = TouchSessionState::Running;
    c.notify_pending = true;
    QSEEAPP_LOG(INFO) << "secure touch thread transitioned to running";
  }
  if (c.notify_pending) {
    // The step that the last Touch allowed is complete: let its poster go on.
    c.notify_pending = false;
    c.lock.unlock();
    c.state_changed.notify_all();
    c.lock.lock();
  }
  while (c.pending == PseudoTouchEvent::None) c.event_posted.wait(c.lock);
  switch (c.pending) {
    case PseudoTouchEvent::Touch:
      c.notify_pending = true;
      c.pending = PseudoTouchEvent::None;
      return kPseudoPollContinue;
    case PseudoTouchEvent::Terminate:
      return kPseudoPollStop;
    case PseudoTouchEvent::None:
      break;
  }
  QSEEAPP_LOG(ERROR) << "Returned from cv->wait with PseudoTouchEvent::None. This should never happen.";
  return kPseudoPollStop;
}

}  // namespace

bool QSEEApp::start_secure_touch(std::function<void(int)> callback) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (touch_state_ != TouchSessionState::Idle) return false;
  QSEEAPP_LOG(INFO) << "starting secure touch thread";
  pending_event_ = PseudoTouchEvent::None;
  touch_thread_ = std::thread(&QSEEApp::SessionThread, this, std::move(callback));
  touch_state_ = TouchSessionState::Starting;
  QSEEAPP_LOG(INFO) << "wait for secure touch to start";
  state_changed_.wait(lock, [this] { return touch_state_ != TouchSessionState::Starting; });
  QSEEAPP_LOG(INFO) << "done starting secure touch";
  switch (touch_state_) {
    case TouchSessionState::Ended:
      touch_thread_.join();
      touch_state_ = TouchSessionState::Idle;
      return false;
    case TouchSessionState::Running:
      return true;
    default:
      break;
  }
  __android_log_write(ANDROID_LOG_FATAL, nullptr,
                      "Trying to start secure touch session yields TouchSessionState::Starting. "
                      "This must not happen.");
  abort();
}

void QSEEApp::SessionThread(std::function<void(int)> callback) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool notify_pending = false;
  HookContext context{lock, state_changed_, touch_state_, pending_event_, event_posted_, notify_pending};
  stSetVellorPseudoPollHook(&PseudoPollHook, &context);
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    QSEEAPP_LOG(ERROR) << "secure touch, failed to created eventfd";
    callback(error);
  } else {
    // The library reports the end of the session through the eventfd; the listener turns it into
    // a Terminate for the hook.
    std::packaged_task<void()> listener([this, fd] {
      pollfd pfd{fd, POLLIN, 0};
      while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard<std::mutex> listener_lock(mutex_);
        pending_event_ = PseudoTouchEvent::Terminate;
      }
      event_posted_.notify_all();
    });
    std::future<void> listener_done = listener.get_future();
    std::thread(std::move(listener)).detach();
    QSEEAPP_LOG(INFO) << "starting Secure Touch session";
    const int result = UseSecureTouch(fd, handle_);
    callback(result);
    lock.unlock();
    eventfd_write(fd, 1);
    listener_done.wait();
    close(fd);
    lock.lock();
  }
  stSetVellorPseudoPollHook(nullptr, nullptr);
  touch_state_ = TouchSessionState::Ended;
  lock.unlock();
  state_changed_.notify_all();
  QSEEAPP_LOG(INFO) << "Secure Touch session ended ";
}

bool QSEEApp::trigger_pseudo_touch_event() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (touch_state_ != TouchSessionState::Running || pending_event_ != PseudoTouchEvent::None) {
    return false;
  }
  pending_event_ = PseudoTouchEvent::Touch;
  lock.unlock();
  event_posted_.notify_all();
  lock.lock();
  while (touch_state_ == TouchSessionState::Running && pending_event_ == PseudoTouchEvent::Touch) {
    state_changed_.wait(lock);
  }
  return pending_event_ == PseudoTouchEvent::None;
}

void QSEEApp::end_secure_touch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (touch_state_ == TouchSessionState::Idle) return;
  QSEEAPP_LOG(DEBUG) << "ending touch session";
  if (touch_state_ != TouchSessionState::Ended) {
    pending_event_ = PseudoTouchEvent::Terminate;
    lock.unlock();
    event_posted_.notify_all();
    lock.lock();
    state_changed_.wait(lock, [this] { return touch_state_ == TouchSessionState::Ended; });
  }
  touch_thread_.join();
  touch_state_ = TouchSessionState::Idle;
}

TouchSessionState QSEEApp::touch_state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return touch_state_;
}

}  // namespace teeui
