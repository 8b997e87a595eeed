// The secure-input library: a session that conducts the secure-input handshake with the ConfirmationUI
// trusted application and hands it the user's key events with their MACs, an event loop, and the grab
// of the input devices.
//
// On this machine the input devices are simulated: tests inject key events into them
// (`platform::secure_ui::InjectKeyEvent`). The handshake and event MACs are those the simulated
// ConfirmationUI application checks (platform/trusted_app/simulated_applications.h), keyed with the
// auth-token key the session reads from the keymaster application when it is created (standing in for
// the key the security chip shares with the secure world); the session wipes its copy when it goes.
//
// Threads: the event loop runs its own thread, which calls the registered device callbacks and the
// timers; the session's activation runs the handshake on a thread of the session. Callbacks are thus
// always called from the library's threads.
#ifndef PLATFORM_SECURE_UI_SECURE_INPUT_H_
#define PLATFORM_SECURE_UI_SECURE_INPUT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/trusted_app/teeui/message_types.h"

namespace secure_input {

using Nonce = std::array<uint8_t, teeui::kSecureInputArraySize>;
using Mac = Nonce;

// Begins the handshake: the application's code and its nonce.
using HsBeginCb = std::function<std::tuple<teeui::ResponseCode, Nonce>()>;
// Finalizes the handshake with (MAC, client nonce).
using HsFinalizeCb = std::function<teeui::ResponseCode(const Mac& first, const Nonce& second)>;
// Hands one key event with its MAC to the application.
using DeliverEventCb = std::function<std::tuple<teeui::ResponseCode, InputResponse>(DTupKeyEvent, const Mac&)>;
// The outcome of the user's input (once per decided answer).
using InputResultCb = std::function<void(teeui::ResponseCode)>;

// One input device whose events the loop watches.
class EventDev {
 public:
  EventDev(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

class SecureInput {
 public:
  virtual ~SecureInput() = default;
  // Reads the pending event of `device` and, once the session is active, delivers it.
  virtual void handleEvent(const EventDev& device) = 0;
  // Whether the session can run (it holds the key and all four callbacks).
  virtual bool isValid() const = 0;
  // Runs the handshake (on the session's thread); key events are delivered from then on.
  virtual void activate() = 0;
};

std::shared_ptr<SecureInput> createSecureInput(HsBeginCb begin, HsFinalizeCb finalize, DeliverEventCb deliver,
                                               InputResultCb input_result);

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; false when it runs already or cannot start.
  bool start();
  // Calls `action` on the loop's thread after `ns` nanoseconds, and again every `ns` when `repeat`.
  void addTimer(std::function<void()> action, int64_t ns, bool repeat);
  // Calls `callback` with the poll flags whenever `device` has an event.
  void addEventReceiver(EventDev device, std::function<void(int16_t, const EventDev&)> callback);

 private:
  friend bool grabAllEvDevsAndRegisterCallbacks(EventLoop* loop,
                                                std::function<void(int16_t, const EventDev&)> on_event);
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Grabs every input device for the loop (no other loop gets their events while it lives) and registers
// `on_event` for each; false when a device is grabbed by another loop or there is none.
bool grabAllEvDevsAndRegisterCallbacks(EventLoop* loop, std::function<void(int16_t, const EventDev&)> on_event);

}  // namespace secure_input

namespace platform {
namespace secure_ui {

// Injects a key press into the simulated key device (it waits there until a grabbing loop reads it;
// without a grab it is dropped).
void InjectKeyEvent(::secure_input::DTupKeyEvent event);
// Scripts the library: the grab fails, the loop does not start.
struct SecureInputScript {
  bool grab_fails = false;
  bool start_fails = false;
};
void SetSecureInputScript(const SecureInputScript& script);

// The key device of another process: with VENDOR_INPUT_DEVICE_DIR set (a directory of this user that
// no one else may write), the library's key device is the FIFO "gpio-keys" there.
inline constexpr char kInputDeviceDirVariable[] = "VENDOR_INPUT_DEVICE_DIR";
// Opens the FIFO of `dir` (made first when `create`, for reading and writing; otherwise for writing);
// -1 when the directory or the FIFO is not this user's own.
int OpenKeyFifo(const std::string& dir, bool create);
// Presses `event` in the key device whose FIFO is in `dir` (a service in another process); false when
// there is no such device or the press could not be written.
bool PressKeyInDevice(const std::string& dir, ::secure_input::DTupKeyEvent event);

}  // namespace secure_ui
}  // namespace platform

#endif  // PLATFORM_SECURE_UI_SECURE_INPUT_H_
