// The secure-input library: a session that conducts the secure-input handshake with the ConfirmationUI
// trusted application and hands it the user's key presses and taps with their MACs, an event loop,
// and the grab of the input devices.
//
// On this machine the input devices are simulated: a key device "gpio-keys" (records of one 32-bit
// key code) and a touch screen "touchscreen" (records of two 32-bit words, x and y of a tap in
// pixels). Tests inject presses and taps into them (`platform::secure_ui::InjectKeyEvent`,
// `InjectTouchEvent`); the session hands a tap to the application as `secure_input::TouchEvent(x, y)`
// and drops taps off the coordinate range. The handshake and event MACs are those the simulated
// ConfirmationUI application checks (platform/trusted_app/simulated_applications.h), keyed with the
// auth-token key the session reads from the keymaster application when it is created (standing in for
// the key the security chip shares with the secure world); the session wipes its copy when it goes.
//
// A session reports the user's answer once (the first decided event ends its delivery), unless the
// script asks it to report every decided event.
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

inline constexpr char kKeyDeviceName[] = "gpio-keys";
inline constexpr char kTouchDeviceName[] = "touchscreen";

// Injects a key press into the simulated key device, or a tap at (x, y) into the simulated touch
// screen (it waits there until a grabbing loop reads it; without a grab it is dropped).
void InjectKeyEvent(::secure_input::DTupKeyEvent event);
void InjectTouchEvent(uint32_t x, uint32_t y);
// Scripts the library: the grab fails, the loop does not start, sessions report every decided event
// (not only the first).
struct SecureInputScript {
  bool grab_fails = false;
  bool start_fails = false;
  bool report_each_answer = false;
};
// Replaces the script (sessions created later follow it) and clears the count below.
void SetSecureInputScript(const SecureInputScript& script);
// Input results the sessions have reported (the callback returned) since the script was set.
int InputResultCount();

// The input devices of another process: with VENDOR_INPUT_DEVICE_DIR set (a directory of this user
// that no one else may write), the library's devices are the FIFOs "gpio-keys" and "touchscreen" there.
inline constexpr char kInputDeviceDirVariable[] = "VENDOR_INPUT_DEVICE_DIR";
// Opens the FIFO `name` of `dir` (made first when `create`, for reading and writing; otherwise for
// writing); -1 when the directory or the FIFO is not this user's own.
int OpenInputFifo(const std::string& dir, const std::string& name, bool create);
// Presses `event` in the key device, or taps (x, y) on the touch screen, whose FIFO is in `dir` (a
// service in another process); false when there is no such device or the event could not be written.
bool PressKeyInDevice(const std::string& dir, ::secure_input::DTupKeyEvent event);
bool TouchInDevice(const std::string& dir, uint32_t x, uint32_t y);

}  // namespace secure_ui
}  // namespace platform

#endif  // PLATFORM_SECURE_UI_SECURE_INPUT_H_
