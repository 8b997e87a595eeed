// Client of one trusted application of the secure world: starts it with a shared buffer, turns
// every command into bytes in that buffer, sends it, parses the answer from the same buffer and
// shuts the application down when the object goes. The object also runs the secure-touch session
// of its application (see start_secure_touch); the session and the commands share one lock.
//
// Log lines of this header's errors carry its source location ("teeui/include/QSEEApp.h:<line>: ").
#ifndef SECURITY_CONFIRMATIONUI_TEEUI_INCLUDE_QSEEAPP_H_
#define SECURITY_CONFIRMATIONUI_TEEUI_INCLUDE_QSEEAPP_H_

#include <android/log.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/secure_ui/secure_ui.h"
#include "platform/trusted_app/qseecom.h"
#include "platform/trusted_app/teeui/message_types.h"
#include "platform/trusted_app/teeui/msg_formatting.h"

namespace teeui {

// One log line to the Android log with the process's default tag; with a file and line it is
// preceded by "<file>:<line>: ", the file named from the service's folder on
// ("teeui/include/QSEEApp.h"), however the build named it.
class QseeLogLine {
 public:
  explicit QseeLogLine(int priority) : priority_(priority) {}
  QseeLogLine(int priority, const char* file, int line) : priority_(priority) {
    static constexpr char kServiceFolder[] = "security/confirmationui/";
    const char* inside = strstr(file, kServiceFolder);
    if (inside != nullptr) file = inside + sizeof(kServiceFolder) - 1;
    stream_ << file << ':' << line << ": ";
  }
  ~QseeLogLine() { __android_log_write(priority_, nullptr, stream_.str().c_str()); }
  std::ostream& stream() { return stream_; }

 private:
  int priority_;
  std::ostringstream stream_;
};

#define QSEEAPP_LOG(priority) ::teeui::QseeLogLine(ANDROID_LOG_##priority).stream()
#define QSEEAPP_LOG_LOCATED(priority) \
  ::teeui::QseeLogLine(ANDROID_LOG_##priority, __FILE__, __LINE__).stream()

// Bytes of a message field.
using MsgVector = std::vector<uint8_t>;
using SecureInputArray = std::array<uint8_t, kSecureInputArraySize>;

// Key material: the bytes are wiped when the object lets go of them.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::vector<uint8_t> bytes_;
};

// The field lists of a message.
template <typename... T>
struct Fields {};
// Marks a message whose answer is not read.
struct NoAnswer {};

template <uint32_t P, uint32_t C, typename Request, typename Answer, bool SecretRequest = false>
struct Message {
  static constexpr uint32_t kProtocol = P;
  static constexpr uint32_t kCommand = C;
  static constexpr bool kSecretRequest = SecretRequest;
  using RequestFields = Request;
  using AnswerFields = Answer;
};

constexpr uint32_t kCommandProtocol = static_cast<uint32_t>(Protocol::Command);
constexpr uint32_t kSecureInputProtocol = static_cast<uint32_t>(Protocol::SecureInputCommand);
constexpr uint32_t kVendorProtocol = static_cast<uint32_t>(Protocol::VendorCommand);

using PromptUserConfirmationMsg =
    Message<kCommandProtocol, static_cast<uint32_t>(Command::PromptUserConfirmation),
            Fields<MsgVector, MsgVector, MsgVector, std::vector<UIOption>>, Fields<ResponseCode>>;
using FetchConfirmationResultMsg =
    Message<kCommandProtocol, static_cast<uint32_t>(Command::FetchConfirmationResult), Fields<>,
            Fields<ResponseCode, MsgVector, MsgVector>>;
using DeliverTestCommandMsg =
    Message<kCommandProtocol, static_cast<uint32_t>(Command::DeliverTestCommand),
            Fields<TestModeCommands>, Fields<ResponseCode>>;
using AbortMsg = Message<kCommandProtocol, static_cast<uint32_t>(Command::Abort), Fields<>, NoAnswer>;

using BeginHandshakeMsg =
    Message<kSecureInputProtocol, static_cast<uint32_t>(secure_input::SecureInputCommand::BeginHandshake),
            Fields<>, Fields<ResponseCode, SecureInputArray>>;
using FinalizeHandshakeMsg =
    Message<kSecureInputProtocol, static_cast<uint32_t>(secure_input::SecureInputCommand::FinalizeHandshake),
            Fields<SecureInputArray, SecureInputArray>, Fields<ResponseCode>>;
using DeliverInputEventMsg =
    Message<kSecureInputProtocol, static_cast<uint32_t>(secure_input::SecureInputCommand::DeliverInputEvent),
            Fields<secure_input::DTupKeyEvent, SecureInputArray>,
            Fields<ResponseCode, secure_input::InputResponse>>;

using InstallHmacKeyMsg =
    Message<kVendorProtocol, static_cast<uint32_t>(QSEEVendorCommand::InstallHmacKey), Fields<MsgVector>,
            Fields<ResponseCode>, /*SecretRequest=*/true>;
using VendorCommand2Msg =
    Message<kVendorProtocol, static_cast<uint32_t>(QSEEVendorCommand::VendorCommand2), Fields<>,
            Fields<ResponseCode>>;

// The keymaster application's raw auth-token key request (no message formatting).
struct GetAuthTokenKeyMsg {
  static constexpr uint32_t kCommand =
      static_cast<uint32_t>(qseekm::KeymasterUtilsCmd::KEYMASTER_GET_AUTH_TOKEN_KEY);
  static constexpr uint32_t kArgument = 8;
};

namespace detail {

inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline msg::WriteStream WriteU32Field(msg::WriteStream out, uint32_t value) {
  uint8_t word[4];
  PutU32(word, value);
  return msg::write(out, word, sizeof(word));
}

inline msg::WriteStream WriteField(msg::WriteStream out, const MsgVector& bytes) {
  return msg::write(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
inline msg::WriteStream WriteField(msg::WriteStream out, const SecureInputArray& bytes) {
  return msg::write(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
inline msg::WriteStream WriteField(msg::WriteStream out, secure_input::DTupKeyEvent event) {
  return WriteU32Field(out, static_cast<uint32_t>(event));
}
inline msg::WriteStream WriteField(msg::WriteStream out, TestModeCommands command) {
  const auto value = static_cast<uint64_t>(command);
  uint8_t bytes[8];
  PutU32(bytes, static_cast<uint32_t>(value));
  PutU32(bytes + 4, static_cast<uint32_t>(value >> 32));
  return msg::write(out, bytes, sizeof(bytes));
}
// UI options: one field of 4 bytes per option, each a little-endian 32-bit value; written (empty) also
// when there are none.
inline msg::WriteStream WriteField(msg::WriteStream out, const std::vector<UIOption>& options) {
  std::vector<uint8_t> bytes(options.size() * 4);
  for (size_t i = 0; i < options.size(); ++i) PutU32(bytes.data() + 4 * i, static_cast<uint32_t>(options[i]));
  return msg::write(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Readers: false when the stream failed or a fixed field has the wrong length.
template <typename Enum>
std::enable_if_t<std::is_enum_v<Enum> && sizeof(Enum) == 4, bool> ReadField(msg::ReadStream* in,
                                                                              Enum* value) {
  auto [next, data, length] = msg::read(*in);
  *in = next;
  if (!next || length != 4) return false;
  *value = static_cast<Enum>(GetU32(data));
  return true;
}
inline bool ReadField(msg::ReadStream* in, SecureInputArray* value) {
  auto [next, data, length] = msg::read(*in);
  *in = next;
  if (!next || length != value->size()) return false;
  memcpy(value->data(), data, value->size());
  return true;
}
inline bool ReadField(msg::ReadStream* in, MsgVector* value) {
  auto [next, data, length] = msg::read(*in);
  *in = next;
  if (!next) return false;
  value->assign(data, data + length);
  return true;
}

template <typename Message, typename... Args>
struct RequestMatches;
template <uint32_t P, uint32_t C, typename... R, typename Answer, bool S, typename... Args>
struct RequestMatches<Message<P, C, Fields<R...>, Answer, S>, Args...>
    : std::is_same<Fields<R...>, Fields<std::decay_t<Args>...>> {};

}  // namespace detail

// The secure-touch session's state and pending event.
enum class TouchSessionState : uint32_t { Idle = 0, Starting = 1, Running = 2, Ended = 3 };
enum class PseudoTouchEvent : uint32_t { None = 0, Touch = 1, Terminate = 2 };

// The hook's answers.
inline constexpr int kPseudoPollContinue = 0;
inline constexpr int kPseudoPollStop = -103;

class QSEEApp {
 public:
  QSEEApp() = default;
  QSEEApp(const QSEEApp&) = delete;
  QSEEApp& operator=(const QSEEApp&) = delete;

  // Ends a secure-touch session still running, then shuts the application down if it runs.
  ~QSEEApp() {
    end_secure_touch();
    if (handle_ != nullptr) {
      int result = QSEECom_shutdown_app(&handle_);
      if (result != 0) {
        QSEEAPP_LOG_LOCATED(ERROR) << "failed to shut down app with return code " << result;
      }
    }
    QSEEAPP_LOG(INFO) << "Done shutting down QSEEApp";
  }

  // Starts application `name` of `folder` with a shared buffer of `bufferSize` bytes. Success
  // shows as a non-null handle().
  void start(const char* folder, const char* name, uint32_t bufferSize) {
    buffer_size_ = bufferSize;
    QSEEAPP_LOG_LOCATED(INFO) << "buffer_size: " << buffer_size_;
    int result = QSEECom_start_app(&handle_, folder, name, buffer_size_);
    if (result != 0) {
      const int error = errno;
      QSEEAPP_LOG_LOCATED(ERROR) << "stat failed to start QSEE app \"" << folder << "/" << name
                                 << ": " << strerror(error) << "(" << error << ")";
      if (handle_ != nullptr) {
        QSEEAPP_LOG_LOCATED(ERROR) << "a handle was returned by QSEECom_start_app although it "
                                   << "failed.";
        handle_ = nullptr;
      }
    }
  }

  QSEECom_handle* handle() const { return handle_; }
  uint32_t buffer_size() const { return buffer_size_; }

  // One exchange of a message of protocol 0, 1 or 2: the status (0, -2 not formatted, -1 buffer
  // size or malformed answer, else the send's result) and, with status 0, the answer's fields.
  // AbortMsg returns the status alone.
  // GetAuthTokenKeyMsg (keymaster) returns the status, the keymaster's status and the key (empty
  // unless both are 0).
  template <typename Msg, typename... Args>
  auto issueCmd(const Args&... args) {
    if constexpr (std::is_same_v<Msg, GetAuthTokenKeyMsg>) {
      static_assert(sizeof...(Args) == 0, "GetAuthTokenKeyMsg has no request fields");
      return IssueGetAuthTokenKey();
    } else {
      static_assert(detail::RequestMatches<Msg, Args...>::value, "request fields of the message");
      return IssueFormatted<Msg>(typename Msg::AnswerFields{}, args...);
    }
  }

  // Secure touch (the session runs on a thread of its own, see QSEEApp.cc).
  bool start_secure_touch(std::function<void(int)> callback);
  bool trigger_pseudo_touch_event();
  void end_secure_touch();
  TouchSessionState touch_state();

 private:
  std::tuple<int, uint32_t, SecretBytes> IssueGetAuthTokenKey() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t* buffer = handle_ != nullptr ? handle_->ion_sbuffer : nullptr;
    const uint32_t size = buffer_size_;
    if (buffer == nullptr || size < kCommandHeaderSize) {
      QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: message formatting";
      return {-2, 0, SecretBytes()};
    }
    detail::PutU32(buffer, GetAuthTokenKeyMsg::kCommand);
    detail::PutU32(buffer + 4, GetAuthTokenKeyMsg::kArgument);
    const uint32_t length = kRequestAlignment;
    if (length > size) {
      QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: buffer size";
      return {-1, 0, SecretBytes()};
    }
    memset(buffer + kCommandHeaderSize, 0, length - kCommandHeaderSize);
    uint8_t* answer = buffer + length;
    const uint32_t answer_length = size - length;
    LogExchange(buffer, length, answer, answer_length);
    int result = QSEECom_send_cmd(handle_, buffer, length, answer, answer_length);
    if (result != 0) {
      const int error = errno;
      QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: " << strerror(error);
      return {result, 0, SecretBytes()};
    }
    std::tuple<int, uint32_t, SecretBytes> out{-1, 0, SecretBytes()};
    // Every bound is compared as an integer against what is left of the answer region.
    if (answer_length < qseekm::kAuthTokenKeyResponseSize) {
      QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: message parsing";
    } else {
      const uint32_t status = detail::GetU32(answer + qseekm::kAuthTokenKeyStatusOffset);
      const uint32_t key_offset = detail::GetU32(answer + qseekm::kAuthTokenKeyOffsetOffset);
      const uint32_t key_length = detail::GetU32(answer + qseekm::kAuthTokenKeyLengthOffset);
      if (status != 0) {
        out = {0, status, SecretBytes()};
      } else if (key_offset > answer_length || key_length > answer_length - key_offset) {
        QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: message parsing";
      } else {
        out = {0, 0, SecretBytes(answer + key_offset, key_length)};
      }
    }
    OPENSSL_cleanse(answer, answer_length);
    return out;
  }

  void LogExchange(const uint8_t* buffer, uint32_t length, const uint8_t* answer, uint32_t answer_length) {
    QSEEAPP_LOG(INFO) << static_cast<const void*>(buffer) << " " << length << " "
                      << static_cast<const void*>(answer) << " " << answer_length;
  }

  template <typename Msg, typename... Args>
  std::pair<int, uint32_t> SendFormatted(bool log, const Args&... args);
  template <typename Msg, typename... Args>
  int IssueFormatted(NoAnswer, const Args&... args);
  template <typename Msg, typename... Answers, typename... Args>
  std::tuple<int, Answers...> IssueFormatted(Fields<Answers...>, const Args&... args);

  void SessionThread(std::function<void(int)> callback);

  QSEECom_handle* handle_ = nullptr;
  uint32_t buffer_size_ = 0;
  std::thread touch_thread_;
  std::mutex mutex_;
  std::condition_variable state_changed_;
  std::condition_variable event_posted_;
  TouchSessionState touch_state_ = TouchSessionState::Idle;
  PseudoTouchEvent pending_event_ = PseudoTouchEvent::None;
};

template <typename Msg, typename... Args>
std::pair<int, uint32_t> QSEEApp::SendFormatted(bool log, const Args&... args) {
  uint8_t* buffer = handle_ != nullptr ? handle_->ion_sbuffer : nullptr;
  const uint32_t size = buffer_size_;
  const uint32_t window = size < kMaxRequestSize ? size : kMaxRequestSize;
  // Header, then the fields in order; the stream is tested after the last.
  bool formatted = buffer != nullptr && window >= kCommandHeaderSize;
  uint32_t written = 0;
  if (formatted) {
    detail::PutU32(buffer, Msg::kProtocol);
    detail::PutU32(buffer + 4, Msg::kCommand);
    msg::WriteStream out(buffer + kCommandHeaderSize, buffer + window);
    ((out = detail::WriteField(out, args)), ...);
    formatted = out.good();
    written = static_cast<uint32_t>(kCommandHeaderSize + out.size());
  }
  if (!formatted) {
    if (log) QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: message formatting";
    return {-2, 0};
  }
  const uint32_t length = (written + kRequestAlignment - 1) / kRequestAlignment * kRequestAlignment;
  if (length > size) {
    if (log) QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: buffer size";
    return {-1, 0};
  }
  // The padding up to the request length goes out as zeros, never as the bytes of an older message.
  memset(buffer + written, 0, length - written);
  if (log) LogExchange(buffer, length, buffer + length, size - length);
  const int result = QSEECom_send_cmd(handle_, buffer, length, buffer + length, size - length);
  const int error = errno;
  if constexpr (Msg::kSecretRequest) OPENSSL_cleanse(buffer, length);
  if (result != 0 && log) QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: " << strerror(error);
  return {result, length};
}

template <typename Msg, typename... Args>
int QSEEApp::IssueFormatted(NoAnswer, const Args&... args) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SendFormatted<Msg>(false, args...).first;
}

template <typename Msg, typename... Answers, typename... Args>
std::tuple<int, Answers...> QSEEApp::IssueFormatted(Fields<Answers...>, const Args&... args) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::tuple<int, Answers...> out{};
  const auto [status, length] = SendFormatted<Msg>(true, args...);
  if (status != 0) {
    std::get<0>(out) = status;
    return out;
  }
  // The answer ends with the shared buffer; the reader never goes past it.
  const uint8_t* buffer = handle_->ion_sbuffer;
  msg::ReadStream in(buffer + length, buffer + buffer_size_);
  const bool parsed = std::apply(
      [&in](int&, Answers&... fields) { return (detail::ReadField(&in, &fields) && ...); }, out);
  if (!parsed) {
    QSEEAPP_LOG_LOCATED(ERROR) << "send command failed: message parsing";
    std::tuple<int, Answers...> failed{};
    std::get<0>(failed) = -1;
    return failed;
  }
  return out;
}

// The shared-buffer size the secure UI library asks for; 8192 when it cannot tell.
inline uint32_t secureUISharedBufferSizeHint() {
  uint32_t size = 0;
  if (GetSharedMemorySize(&size) != 0) {
    QSEEAPP_LOG_LOCATED(ERROR) << "failed to get min required buffer size";
    return kMaxRequestSize;
  }
  return size;
}

}  // namespace teeui

#endif  // SECURITY_CONFIRMATIONUI_TEEUI_INCLUDE_QSEEAPP_H_
