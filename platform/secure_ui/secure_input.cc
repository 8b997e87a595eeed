/*
 * Carries simulated key presses and taps from a pipe or FIFO to a session that signs them. The
 * loop's thread polls the devices and calls the registered callback; `handleEvent` then reads one
 * record, computes its MAC from the key, both nonces and a counter, and passes both to the deliver
 * callback. Events get through only after `activate` has finished the handshake. The devices, the
 * grab, the script and the result count are shared by the whole process under one mutex, while
 * sessions and loops have their own. Callbacks are called with none of these mutexes held, so they
 * may call back into this code.
 */
#include "platform/secure_ui/secure_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <string.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <utility>

#include "platform/trusted_app/qseecom.h"
#include "platform/trusted_app/simulated_applications.h"

namespace secure_input {
namespace {

using Clock = std::chrono::steady_clock;

// Little-endian: bytes 01 02 00 00 give 0x201 = 513. The top byte is widened to unsigned first,
// since shifting a value of 0x80 or more by 24 would not fit an int.
uint32_t GetU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The auth-token key from the keymaster application (empty when it cannot be read).
std::vector<uint8_t> ReadAuthTokenKey() {
  constexpr uint32_t kBufferSize = 1024;
  constexpr uint32_t kRequestSize = 64;
  std::vector<uint8_t> key;
  QSEECom_handle* handle = nullptr;
  if (QSEECom_start_app(&handle, "/vendor/firmware", "keymaster64", kBufferSize) != 0 || handle == nullptr) {
    if (handle != nullptr) QSEECom_shutdown_app(&handle);
    return key;
  }
  uint8_t* buffer = handle->ion_sbuffer;
  // With the buffer zeroed, an answer the application leaves unwritten reads as status 0 and
  // length 0, which yields an empty key rather than stale bytes.
  memset(buffer, 0, kBufferSize);
  const uint32_t request[2] = {static_cast<uint32_t>(qseekm::KeymasterUtilsCmd::KEYMASTER_GET_AUTH_TOKEN_KEY), 0};
  memcpy(buffer, request, sizeof(request));
  uint8_t* answer = buffer + kRequestSize;
  const uint32_t answer_size = kBufferSize - kRequestSize;
  if (QSEECom_send_cmd(handle, buffer, kRequestSize, answer, answer_size) == 0 &&
      GetU32(answer + qseekm::kAuthTokenKeyStatusOffset) == 0) {
    const uint32_t offset = GetU32(answer + qseekm::kAuthTokenKeyOffsetOffset);
    const uint32_t length = GetU32(answer + qseekm::kAuthTokenKeyLengthOffset);
    // Subtracting instead of adding keeps the sum from wrapping. The answer area is 1024 - 64 =
    // 960 bytes: offset 16 with length 32 passes (32 <= 944), offset 950 with length 32 does not
    // (32 > 10) and the key stays empty.
    if (offset <= answer_size && length <= answer_size - offset) key.assign(answer + offset, answer + offset + length);
  }
  // The key also lies in the shared buffer, so it is wiped there while the handle still gives
  // access to it.
  OPENSSL_cleanse(answer, answer_size);
  QSEECom_shutdown_app(&handle);
  return key;
}

// The simulated input devices: pipes of fixed-size records, grabbed together by at most one loop.
// With VENDOR_INPUT_DEVICE_DIR set they are the FIFOs of that directory instead, so that other
// processes press keys and tap too (platform::secure_ui::PressKeyInDevice, TouchInDevice).
struct InputDevice {
  const char* name;
  size_t record_size;
  int read_fd = -1;
  int write_fd = -1;

  InputDevice(const char* device_name, size_t size) : name(device_name), record_size(size) {
    const char* dir = getenv(platform::secure_ui::kInputDeviceDirVariable);
    if (dir != nullptr && dir[0] != '\0') {
      // A failure leaves both descriptors at -1, here as with the pipe below, and the grab is
      // refused later.
      read_fd = platform::secure_ui::OpenInputFifo(dir, name, /*create=*/true);
      write_fd = read_fd;  // opened for reading and writing: never at end of file
      return;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  // Discards whatever is queued. It ends only because the descriptor is non-blocking: an empty
  // pipe makes read fail instead of wait.
  void Drain() const {
    uint8_t record[8];
    while (read_fd >= 0 && read(read_fd, record, sizeof(record)) > 0) {
    }
  }
  void Write(const void* record) const {
    // Records of 4 or 8 bytes are below PIPE_BUF, so a write puts in the whole record or nothing
    // and readers stay aligned to record boundaries.
    if (write(write_fd, record, record_size) != static_cast<ssize_t>(record_size)) {
      // The pipe is full: the event is lost, as on a device nobody reads.
    }
  }
};

struct Devices {
  std::mutex mutex;
  InputDevice keys{platform::secure_ui::kKeyDeviceName, 4};
  InputDevice touch{platform::secure_ui::kTouchDeviceName, 8};
  // The `State` address of the grabbing loop, used only for comparison and never dereferenced;
  // null when no loop holds the devices.
  const void* grabbed_by = nullptr;
  platform::secure_ui::SecureInputScript script;
  int input_results = 0;
};

// The devices are built on the first call, so the device directory variable is read once and later
// changes to it have no effect.
Devices& Inputs() {
  static Devices* devices = new Devices();  // lives as long as the process
  return *devices;
}

// The event of one record read from `device`; false when there is none or it is dropped.
bool ReadEvent(const EventDev& device, DTupKeyEvent* event) {
  if (device.name() == platform::secure_ui::kTouchDeviceName) {
    uint32_t tap[2];
    if (read(device.fd(), tap, sizeof(tap)) != static_cast<ssize_t>(sizeof(tap))) return false;
    // The record has been consumed by now, so a tap off the range is lost and does not block the
    // next one.
    if (tap[0] >= kTouchCoordinateLimit || tap[1] >= kTouchCoordinateLimit) return false;
    *event = TouchEvent(tap[0], tap[1]);
    return true;
  }
  uint32_t raw = 0;
  if (read(device.fd(), &raw, sizeof(raw)) != static_cast<ssize_t>(sizeof(raw))) return false;
  *event = static_cast<DTupKeyEvent>(raw);
  // A key code that counts as a touch event is refused, so the key device cannot produce taps.
  return !IsTouchEvent(*event);
}

// Moves from kIdle to kHandshaking, then to kActive or, on failure, straight to kDone; it never
// goes back. `mutex_` guards the state, the nonces and the counter.
class Session : public SecureInput {
 public:
  Session(HsBeginCb begin, HsFinalizeCb finalize, DeliverEventCb deliver, InputResultCb input_result)
      : begin_(std::move(begin)),
        finalize_(std::move(finalize)),
        deliver_(std::move(deliver)),
        input_result_(std::move(input_result)),
        key_(ReadAuthTokenKey()) {
    Devices& devices = Inputs();
    std::lock_guard<std::mutex> lock(devices.mutex);
    report_each_answer_ = devices.script.report_each_answer;
  }
  ~Session() override {
    // The handshake thread uses this object, including `key_`, so it must end before the key is
    // wiped and the members are destroyed.
    if (handshake_thread_.joinable()) handshake_thread_.join();
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // To be checked before `activate`, which calls the callbacks without testing them. An empty key
  // means it could not be read from the keymaster application.
  bool isValid() const override { return begin_ && finalize_ && deliver_ && input_result_ && !key_.empty(); }

  void activate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Later calls do nothing: assigning over a thread that is still joinable would terminate the
    // process. The state changes before the thread starts, so an event arriving right away waits
    // instead of being dropped.
    if (state_ != State::kIdle) return;
    state_ = State::kHandshaking;
    handshake_thread_ = std::thread(&Session::Handshake, this);
  }

  void handleEvent(const EventDev& device) override {
    DTupKeyEvent event;
    // Reading comes before the state check so that unwanted events leave the device too; otherwise
    // poll would report them again and again.
    if (!ReadEvent(device, &event)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // An event while the handshake runs is held until it is over; earlier ones are dropped.
    changed_.wait(lock, [this] { return state_ != State::kHandshaking; });
    if (state_ != State::kActive) return;
    const Mac mac = platform::trusted_app::InputEventMac(key_, app_nonce_, client_nonce_, event, counter_);
    // The lock is not held during delivery. Two overlapping calls would sign with the same
    // counter, so events must come in one at a time, as they do from the loop's single thread.
    lock.unlock();
    const auto [code, response] = deliver_(event, mac);
    lock.lock();
    // Only deliveries answered OK advance the counter: the first event is signed with 0, the next
    // with 1, and after a failure the same number is used again.
    if (code == teeui::ResponseCode::OK) ++counter_;
    if (code == teeui::ResponseCode::OK && response == InputResponse::PENDING_MORE) return;
    // After a decided answer or an error the session is finished and drops further events, unless
    // the script keeps it active to report each one.
    if (!report_each_answer_) state_ = State::kDone;
    lock.unlock();
    if (code != teeui::ResponseCode::OK) {
      Report(code);
    } else {
      Report(response == InputResponse::OK ? teeui::ResponseCode::OK : teeui::ResponseCode::Aborted);
    }
  }

 private:
  enum class State { kIdle, kHandshaking, kActive, kDone };

  // Each step runs only if the one before returned OK, so a failed begin or a failed random nonce
  // skips finalize and its code is the one reported.
  void Handshake() {
    auto [code, app_nonce] = begin_();
    Nonce client_nonce{};
    if (code == teeui::ResponseCode::OK && RAND_bytes(client_nonce.data(), client_nonce.size()) != 1) {
      code = teeui::ResponseCode::SystemError;
    }
    if (code == teeui::ResponseCode::OK) {
      code = finalize_(platform::trusted_app::HandshakeMac(key_, app_nonce, client_nonce), client_nonce);
    }
    {
      // Nonces and state change under one lock, so a waiting event that sees kActive also sees the
      // nonces its MAC needs.
      std::lock_guard<std::mutex> lock(mutex_);
      app_nonce_ = app_nonce;
      client_nonce_ = client_nonce;
      state_ = code == teeui::ResponseCode::OK ? State::kActive : State::kDone;
    }
    changed_.notify_all();
    // Success is not reported here; the result callback then waits for the user's answer.
    if (code != teeui::ResponseCode::OK) Report(code);
  }

  // Counts after the callback has returned, so a test that sees the count rise knows the callback
  // is finished.
  void Report(teeui::ResponseCode code) {
    input_result_(code);
    Devices& devices = Inputs();
    std::lock_guard<std::mutex> lock(devices.mutex);
    ++devices.input_results;
  }

  HsBeginCb begin_;
  HsFinalizeCb finalize_;
  DeliverEventCb deliver_;
  InputResultCb input_result_;
  std::vector<uint8_t> key_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kIdle;
  Nonce app_nonce_{};
  Nonce client_nonce_{};
  uint32_t counter_ = 0;
  bool report_each_answer_ = false;
  std::thread handshake_thread_;
};

}  // namespace

std::shared_ptr<SecureInput> createSecureInput(HsBeginCb begin, HsFinalizeCb finalize, DeliverEventCb deliver,
                                               InputResultCb input_result) {
  return std::make_shared<Session>(std::move(begin), std::move(finalize), std::move(deliver),
                                   std::move(input_result));
}

// Shared by the `EventLoop` object and its thread. The mutex guards the lists and flags; `wake_fd`
// is set before the thread exists and is used without it.
struct EventLoop::State {
  struct Timer {
    Clock::time_point due;
    Clock::duration period;
    bool repeat;
    std::function<void()> action;
  };
  struct Receiver {
    EventDev device;
    std::function<void(int16_t, const EventDev&)> callback;
  };
  std::mutex mutex;
  int wake_fd = -1;
  bool started = false;
  bool stop = false;
  bool grabbed = false;
  std::vector<Timer> timers;
  std::vector<Receiver> receivers;

  void Wake() {
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof(one)) < 0) {
      // The counter is already nonzero: the loop wakes anyway.
    }
  }
};

EventLoop::EventLoop() : state_(std::make_shared<State>()) {
  state_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->Wake();
  // No callback runs after this join, so the grab can be released and the descriptor closed. For
  // the same reason the loop must not be destroyed from one of its own callbacks.
  if (thread_.joinable()) thread_.join();
  if (state_->grabbed) {
    Devices& devices = Inputs();
    std::lock_guard<std::mutex> lock(devices.mutex);
    if (devices.grabbed_by == state_.get()) devices.grabbed_by = nullptr;
    // Leftover events are discarded so that they do not reach the next loop that grabs the
    // devices.
    devices.keys.Drain();
    devices.touch.Drain();
  }
  if (state_->wake_fd >= 0) close(state_->wake_fd);
}

bool EventLoop::start() {
  {
    Devices& devices = Inputs();
    std::lock_guard<std::mutex> lock(devices.mutex);
    if (devices.script.start_fails) return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  // `started` is never reset, so a loop can be started only once.
  if (state_->started || state_->wake_fd < 0) return false;
  state_->started = true;
  std::shared_ptr<State> state = state_;
  thread_ = std::thread([state] {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stop) {
      int timeout_ms = -1;
      const Clock::time_point now = Clock::now();
      for (const auto& timer : state->timers) {
        // The cast rounds down, so 1 is added: with 2.7 ms left poll waits 3 ms. Without it the
        // last fraction of a millisecond would be spent polling with a timeout of 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now).count() + 1;
        const int ms = left < 0 ? 0 : static_cast<int>(left);
        if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
      }
      std::vector<pollfd> fds{{state->wake_fd, POLLIN, 0}};
      // A copy lets callbacks add receivers without a deadlock or a changing list. Slot 0 of `fds`
      // is the wake-up descriptor, so receiver i - 1 belongs to slot i.
      std::vector<State::Receiver> receivers = state->receivers;
      for (const auto& receiver : receivers) fds.push_back({receiver.device.fd(), POLLIN, 0});
      lock.unlock();
      const int ready = poll(fds.data(), fds.size(), timeout_ms);
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        // Reading resets the eventfd counter; left nonzero, it would make every later poll return
        // at once.
        if (read(state->wake_fd, &count, sizeof(count)) < 0) {
          // Nothing to take: another wake-up emptied it.
        }
      }
      for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents != 0) receivers[i - 1].callback(fds[i].revents, receivers[i - 1].device);
      }
      lock.lock();
      // Due actions are collected under the lock and run after it is released, because an action
      // may itself call `addTimer`.
      std::vector<std::function<void()>> due;
      const Clock::time_point after = Clock::now();
      for (auto it = state->timers.begin(); it != state->timers.end();) {
        if (it->due > after) {
          ++it;
          continue;
        }
        due.push_back(it->action);
        if (it->repeat) {
          // Counts from the planned time, not from now, so the timer does not drift and missed
          // runs are made up. With a period of 100 ms and a first pass at 250 ms, the due time
          // goes from 100 to 200 and the next pass runs the action again at once.
          it->due += it->period;
          ++it;
        } else {
          it = state->timers.erase(it);
        }
      }
      lock.unlock();
      for (auto& action : due) action();
      lock.lock();
    }
  });
  return true;
}

void EventLoop::addTimer(std::function<void()> action, int64_t ns, bool repeat) {
  const auto period = std::chrono::nanoseconds(ns < 1 ? 1 : ns);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->timers.push_back({Clock::now() + period, period, repeat, std::move(action)});
  }
  // Poll may be waiting without a limit or for a later timer; waking it makes the loop work out
  // its timeout again.
  state_->Wake();
}

void EventLoop::addEventReceiver(EventDev device, std::function<void(int16_t, const EventDev&)> callback) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receivers.push_back({std::move(device), std::move(callback)});
  }
  state_->Wake();
}

bool grabAllEvDevsAndRegisterCallbacks(EventLoop* loop, std::function<void(int16_t, const EventDev&)> on_event) {
  if (loop == nullptr || !on_event) return false;
  Devices& devices = Inputs();
  std::vector<EventDev> grabbed;
  {
    std::lock_guard<std::mutex> lock(devices.mutex);
    // A loop that already holds the devices is refused as well, so its callback is not registered
    // twice.
    if (devices.script.grab_fails || devices.keys.read_fd < 0 || devices.touch.read_fd < 0 ||
        devices.grabbed_by != nullptr) {
      return false;
    }
    devices.grabbed_by = loop->state_.get();
    for (const InputDevice* device : {&devices.keys, &devices.touch}) {
      // Events queued before the grab are discarded. Injection takes the same mutex, so within
      // this process nothing is written between the grab and the drain.
      device->Drain();
      grabbed.emplace_back(device->read_fd, device->name);
    }
  }
  {
    std::lock_guard<std::mutex> lock(loop->state_->mutex);
    loop->state_->grabbed = true;
  }
  for (EventDev& device : grabbed) loop->addEventReceiver(std::move(device), on_event);
  return true;
}

}  // namespace secure_input

namespace platform {
namespace secure_ui {

void InjectKeyEvent(::secure_input::DTupKeyEvent event) {
  ::secure_input::Devices& devices = ::secure_input::Inputs();
  std::lock_guard<std::mutex> lock(devices.mutex);
  if (devices.grabbed_by == nullptr) return;
  const uint32_t raw = static_cast<uint32_t>(event);
  devices.keys.Write(&raw);
}

void InjectTouchEvent(uint32_t x, uint32_t y) {
  ::secure_input::Devices& devices = ::secure_input::Inputs();
  std::lock_guard<std::mutex> lock(devices.mutex);
  if (devices.grabbed_by == nullptr) return;
  const uint32_t tap[2] = {x, y};
  devices.touch.Write(tap);
}

int OpenInputFifo(const std::string& dir, const std::string& name, bool create) {
  // Only a directory of this user that no one else may write, holding a FIFO of this user.
  struct stat dir_stat;
  // lstat does not follow links, so a symbolic link to a directory is refused. Modes 0700 and 0755
  // pass, 0775 does not.
  if (lstat(dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode) || dir_stat.st_uid != geteuid() ||
      (dir_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return -1;
  }
  const std::string path = dir + "/" + name;
  // An existing file is accepted here because the check after opening decides whether it is a FIFO
  // of this user.
  if (create && mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
  // A write-only, non-blocking open fails when no process has the FIFO open for reading, so a
  // press with no service running is reported as false.
  const int fd = open(path.c_str(), (create ? O_RDWR : O_WRONLY) | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat fifo_stat;
  // Checks the opened descriptor rather than the path, so the file examined is the one that will
  // be used.
  if (fstat(fd, &fifo_stat) != 0 || !S_ISFIFO(fifo_stat.st_mode) || fifo_stat.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Writes one record into the FIFO `name` of `dir` (records up to PIPE_BUF bytes arrive whole).
bool WriteToDevice(const std::string& dir, const char* name, const void* record, size_t size) {
  const int fd = OpenInputFifo(dir, name, /*create=*/false);
  if (fd < 0) return false;
  const bool written = write(fd, record, size) == static_cast<ssize_t>(size);
  close(fd);
  return written;
}

}  // namespace

// True means the record is in the FIFO, not that it was read: if the service has not grabbed its
// devices yet, the grab will discard it.
bool PressKeyInDevice(const std::string& dir, ::secure_input::DTupKeyEvent event) {
  const uint32_t raw = static_cast<uint32_t>(event);
  return WriteToDevice(dir, kKeyDeviceName, &raw, sizeof(raw));
}

bool TouchInDevice(const std::string& dir, uint32_t x, uint32_t y) {
  const uint32_t tap[2] = {x, y};
  return WriteToDevice(dir, kTouchDeviceName, tap, sizeof(tap));
}

// The grab and the loop start read the new script at their next call, while existing sessions keep
// the reporting mode they were created with.
void SetSecureInputScript(const SecureInputScript& script) {
  ::secure_input::Devices& devices = ::secure_input::Inputs();
  std::lock_guard<std::mutex> lock(devices.mutex);
  devices.script = script;
  devices.input_results = 0;
}

int InputResultCount() {
  ::secure_input::Devices& devices = ::secure_input::Inputs();
  std::lock_guard<std::mutex> lock(devices.mutex);
  return devices.input_results;
}

}  // namespace secure_ui
}  // namespace platform
