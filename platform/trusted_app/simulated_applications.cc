/*
 * Simulates two trusted applications: one hands out an auth-token key, the other runs a
 * confirmation prompt and authenticates what the user confirmed. The second dispatches on the
 * protocol word and keeps state between commands. It needs an installed key first; an open prompt
 * and a finished handshake are then both required before input events count. Fetching a final
 * result or aborting an open prompt closes prompt and handshake together. The message and MAC
 * functions at the end have external linkage, so a client can compute the same values.
 */
#include "platform/trusted_app/simulated_applications.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/trusted_app/teeui/msg_formatting.h"

namespace platform {
namespace trusted_app {
namespace {

using secure_input::DTupKeyEvent;
using secure_input::InputResponse;
using teeui::ResponseCode;

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Append(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t word[4];
  WriteU32(word, v);
  Append(out, word, 4);
}

// CBOR head of `major` type with argument `value`.
void AppendCborHead(std::vector<uint8_t>* out, uint8_t major, uint64_t value) {
  const uint8_t type = static_cast<uint8_t>(major << 5);
  // Values below 24 sit in the head byte itself, so major 5 with value 2 is a2. Larger ones take
  // the shortest of 1, 2, 4 or 8 big-endian bytes: major 2 with value 500 is 59 01 f4.
  if (value < 24) {
    out->push_back(type | static_cast<uint8_t>(value));
    return;
  }
  int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffffu ? 4 : 8;
  out->push_back(type | static_cast<uint8_t>(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendCborText(std::vector<uint8_t>* out, const void* data, size_t size) {
  AppendCborHead(out, 3, size);
  Append(out, data, size);
}

// Accepts empty text. The prompt ends up in a CBOR text string, which must be valid UTF-8, so
// PromptUserConfirmation runs this check before storing it.
bool IsValidUtf8(const std::vector<uint8_t>& text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = text[i];
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (text[i + k] & 0x3f);
    }
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length rejects overlong forms: c0 80 decodes to 0, below 0x80, while e2
    // 82 ac gives 0x20ac and passes. Surrogates and values past 0x10ffff are not characters.
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Answers written field by field into the answer region; what does not fit is left out.
class Answer {
 public:
  Answer(uint8_t* response, uint32_t length) : out_(response, response + length) {}
  Answer& Code(ResponseCode code) { return U32(static_cast<uint32_t>(code)); }
  Answer& U32(uint32_t v) {
    uint8_t word[4];
    WriteU32(word, v);
    out_ = teeui::msg::write(out_, word, 4);
    return *this;
  }
  Answer& Bytes(const void* data, size_t size) {
    out_ = teeui::msg::write(out_, data, static_cast<uint32_t>(size));
    return *this;
  }

 private:
  teeui::msg::WriteStream out_;
};

// The fields of a request after its header, up to the first that does not parse. The client pads
// a request with zeros to its 64-byte length, and zeros read as empty fields: the handlers count
// the fields they need and end variable lists at an empty field.
std::vector<std::vector<uint8_t>> ReadFields(const std::vector<uint8_t>& request) {
  // The request must be at least a header long, which HandleCommand checks first; otherwise the
  // start would lie past the end.
  std::vector<std::vector<uint8_t>> fields;
  teeui::msg::ReadStream in(request.data() + teeui::kCommandHeaderSize,
                            request.data() + request.size());
  while (in.remaining() >= teeui::msg::kFieldHeaderSize) {
    auto [next, data, length] = teeui::msg::read(in);
    if (!next) break;
    fields.emplace_back(data, data + length);
    in = next;
  }
  return fields;
}

// Knows one command, which returns the key. The answer starts with three words: status, offset of
// the key within the answer, and key length.
class SimulatedKeymaster : public TrustedApplication {
 public:
  explicit SimulatedKeymaster(std::vector<uint8_t> key) : key_(std::move(key)) {}
  ~SimulatedKeymaster() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response,
                     uint32_t response_length, const PhysicalMemory&) override {
    // Without room for the fixed part nothing is written at all. This return also keeps the
    // subtraction below from wrapping.
    if (response_length < qseekm::kAuthTokenKeyResponseSize) return;
    const bool known =
        request.size() >= 8 &&
        ReadU32(request.data()) ==
            static_cast<uint32_t>(qseekm::KeymasterUtilsCmd::KEYMASTER_GET_AUTH_TOKEN_KEY);
    if (!known || response_length - qseekm::kAuthTokenKeyResponseSize < key_.size()) {
      WriteU32(response, kKeymasterErrorStatus);
      WriteU32(response + 4, 0);
      WriteU32(response + 8, 0);
      return;
    }
    WriteU32(response, 0);
    WriteU32(response + 4, qseekm::kAuthTokenKeyResponseSize);
    WriteU32(response + 8, static_cast<uint32_t>(key_.size()));
    memcpy(response + qseekm::kAuthTokenKeyResponseSize, key_.data(), key_.size());
  }

 private:
  std::vector<uint8_t> key_;
};

// State machine of one session. `user_answer_` links its parts: test commands and input events set
// it, and FetchConfirmationResult reports it. Each start makes a new instance, so the key must be
// installed again in every session.
class SimulatedConfirmationUi : public TrustedApplication {
 public:
  ~SimulatedConfirmationUi() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response,
                     uint32_t response_length, const PhysicalMemory&) override {
    Answer answer(response, response_length);
    if (request.size() < teeui::kCommandHeaderSize) {
      answer.Code(ResponseCode::Unexpected);
      return;
    }
    const uint32_t protocol = ReadU32(request.data());
    const uint32_t command = ReadU32(request.data() + 4);
    Fields fields = ReadFields(request);
    switch (protocol) {
      case static_cast<uint32_t>(teeui::Protocol::Command):
        return HandleConfirmation(command, fields, answer);
      case static_cast<uint32_t>(teeui::Protocol::SecureInputCommand):
        return HandleSecureInput(command, fields, answer);
      case static_cast<uint32_t>(teeui::Protocol::VendorCommand):
        return HandleVendor(command, fields, answer);
      default:
        answer.Code(ResponseCode::Unimplemented);
    }
  }

 private:
  using Fields = std::vector<std::vector<uint8_t>>;

  void HandleConfirmation(uint32_t command, Fields& fields, Answer& answer) {
    switch (static_cast<teeui::Command>(command)) {
      case teeui::Command::PromptUserConfirmation: {
        // Text, extra data, locale and the options: one field of 4 bytes per option (empty when
        // there are none).
        if (fields.size() < 4 || fields[3].size() % 4 != 0) {
          answer.Code(ResponseCode::Unexpected);
          return;
        }
        std::vector<uint32_t> options;
        for (size_t i = 0; i < fields[3].size(); i += 4) options.push_back(ReadU32(fields[3].data() + i));
        // Refused early, as the result could not be authenticated without a key.
        if (key_.empty()) {
          answer.Code(ResponseCode::Unexpected);
          return;
        }
        if (prompt_active_) {
          answer.Code(ResponseCode::OperationPending);
          return;
        }
        if (!IsValidUtf8(fields[0])) {
          answer.Code(ResponseCode::UIErrorMalformedUTF8Encoding);
          return;
        }
        // State changes only after every check has passed, so a refused prompt leaves nothing
        // behind. A handshake finished earlier stays valid for this prompt.
        prompt_active_ = true;
        prompt_text_ = fields[0];
        extra_data_ = fields[1];
        locale_ = fields[2];
        options_ = options;
        user_answer_ = ResponseCode::OperationPending;
        test_mode_ = false;
        answer.Code(ResponseCode::OK);
        return;
      }
      case teeui::Command::FetchConfirmationResult: {
        if (!prompt_active_) {
          // Failures still carry two empty fields, so the answer keeps the same three-part shape
          // as a success.
          answer.Code(ResponseCode::Unexpected).Bytes(nullptr, 0).Bytes(nullptr, 0);
          return;
        }
        if (user_answer_ != ResponseCode::OK) {
          answer.Code(user_answer_).Bytes(nullptr, 0).Bytes(nullptr, 0);
        } else {
          // The token is an HMAC over the exact message bytes returned beside it, so a holder of
          // the key can check it by recomputing.
          std::vector<uint8_t> message = FormatConfirmationMessage(prompt_text_, extra_data_);
          SecureInputArray token = HmacSha256(key_, message);
          answer.Code(ResponseCode::OK).Bytes(message.data(), message.size()).Bytes(token.data(), token.size());
        }
        // A pending answer keeps the prompt open for polling. A final one is reported once, and
        // the next fetch gets Unexpected. EndPrompt resets user_answer_, so it must come after the
        // answer is written.
        if (user_answer_ != ResponseCode::OperationPending) EndPrompt();
        return;
      }
      case teeui::Command::DeliverTestCommand: {
        if (fields.empty() || fields[0].size() != 8) {
          answer.Code(ResponseCode::Unexpected);
          return;
        }
        // Two little-endian words, low one first: bytes 01 00 00 00 01 00 00 00 give 0x100000001.
        uint64_t value = ReadU32(fields[0].data()) | static_cast<uint64_t>(ReadU32(fields[0].data() + 4)) << 32;
        // Only a pending prompt takes a test command, so a verdict already reached can't be
        // changed. Every accepted value other than OK_EVENT counts as a cancel.
        if (!prompt_active_ || user_answer_ != ResponseCode::OperationPending ||
            value > static_cast<uint64_t>(teeui::TestModeCommands::CANCEL_EVENT)) {
          answer.Code(ResponseCode::Ignored);
          return;
        }
        test_mode_ = true;
        user_answer_ = value == static_cast<uint64_t>(teeui::TestModeCommands::OK_EVENT)
                           ? ResponseCode::OK
                           : ResponseCode::Canceled;
        answer.Code(user_answer_);
        return;
      }
      case teeui::Command::Abort:
        if (prompt_active_) EndPrompt();
        answer.Code(ResponseCode::OK);
        return;
    }
    answer.Code(ResponseCode::Unimplemented);
  }

  void HandleSecureInput(uint32_t command, Fields& fields, Answer& answer) {
    switch (static_cast<secure_input::SecureInputCommand>(command)) {
      case secure_input::SecureInputCommand::BeginHandshake:
        // A fresh nonce keeps MACs of earlier handshakes from matching, and the event counter
        // restarts with it. An open prompt is not touched.
        RAND_bytes(app_nonce_.data(), static_cast<int>(app_nonce_.size()));
        handshake_begun_ = true;
        handshake_done_ = false;
        event_counter_ = 0;
        answer.Code(ResponseCode::OK).Bytes(app_nonce_.data(), app_nonce_.size());
        return;
      case secure_input::SecureInputCommand::FinalizeHandshake: {
        if (fields.size() < 2 || fields[0].size() != 32 || fields[1].size() != 32) {
          answer.Code(ResponseCode::Unexpected);
          return;
        }
        if (!handshake_begun_ || key_.empty()) {
          answer.Code(ResponseCode::Unexpected);
          return;
        }
        SecureInputArray client_nonce;
        memcpy(client_nonce.data(), fields[0].data(), 32);
        SecureInputArray expected = HandshakeMac(key_, app_nonce_, client_nonce);
        // Compares in constant time, so the duration does not tell how many bytes matched. A
        // mismatch ends the handshake, and the client must begin again with a new nonce.
        if (CRYPTO_memcmp(expected.data(), fields[1].data(), 32) != 0) {
          handshake_begun_ = false;
          answer.Code(ResponseCode::Aborted);
          return;
        }
        client_nonce_ = client_nonce;
        handshake_done_ = true;
        answer.Code(ResponseCode::OK);
        return;
      }
      case secure_input::SecureInputCommand::DeliverInputEvent: {
        if (fields.size() < 2 || fields[0].size() != 4 || fields[1].size() != 32) {
          answer.Code(ResponseCode::Unexpected).U32(static_cast<uint32_t>(InputResponse::OK));
          return;
        }
        const auto event = static_cast<DTupKeyEvent>(ReadU32(fields[0].data()));
        bool valid = handshake_done_ && prompt_active_ && !key_.empty();
        if (valid) {
          // The MAC binds the event to both nonces and to its position. The first event is checked
          // with counter 0 and the second with 1, so a repeated packet no longer matches.
          SecureInputArray expected = InputEventMac(key_, app_nonce_, client_nonce_, event, event_counter_);
          valid = CRYPTO_memcmp(expected.data(), fields[1].data(), 32) == 0;
        }
        if (!valid) {
          // A bad event aborts a prompt that is still pending, but a verdict already reached
          // stands. The counter does not move here, so the client must count accepted events only.
          if (prompt_active_ && user_answer_ == ResponseCode::OperationPending) {
            user_answer_ = ResponseCode::Aborted;
          }
          answer.Code(ResponseCode::Aborted).U32(static_cast<uint32_t>(InputResponse::PENDING_MORE));
          return;
        }
        ++event_counter_;
        InputResponse verdict = InputResponse::PENDING_MORE;
        if (user_answer_ == ResponseCode::OperationPending) {
          const bool touch = secure_input::IsTouchEvent(event);
          const uint32_t x = secure_input::TouchX(event), y = secure_input::TouchY(event);
          // Touches are judged by position, keys by code: PWR confirms and VOL_DOWN cancels. A
          // touch outside both buttons, or another key, leaves the verdict at PENDING_MORE and the
          // prompt open.
          if (touch ? kConfirmButton.Contains(x, y) : event == DTupKeyEvent::PWR) {
            user_answer_ = ResponseCode::OK;
            verdict = InputResponse::OK;
          } else if (touch ? kCancelButton.Contains(x, y) : event == DTupKeyEvent::VOL_DOWN) {
            user_answer_ = ResponseCode::Canceled;
            verdict = InputResponse::OK;
          }
        } else {
          // The prompt is already decided, so a further valid event is acknowledged without
          // changing the answer.
          verdict = InputResponse::OK;
        }
        answer.Code(ResponseCode::OK).U32(static_cast<uint32_t>(verdict));
        return;
      }
    }
    answer.Code(ResponseCode::Unimplemented);
  }

  void HandleVendor(uint32_t command, Fields& fields, Answer& answer) {
    switch (static_cast<QSEEVendorCommand>(command)) {
      case QSEEVendorCommand::InstallHmacKey:
        // An empty key is refused because an empty key_ means that none is installed. A refused
        // install keeps the previous key.
        if (fields.empty() || fields[0].empty() || fields[0].size() > kMaxHmacKeySize) {
          answer.Code(ResponseCode::SystemError);
        } else {
          // The old key is wiped first, since the assignment may free its storage with the bytes
          // still in it.
          OPENSSL_cleanse(key_.data(), key_.size());
          key_ = fields[0];
          answer.Code(ResponseCode::OK);
        }
        // These are copies made by ReadFields, wiped on refusal too because a rejected field may
        // still hold key material.
        for (auto& field : fields) OPENSSL_cleanse(field.data(), field.size());
        return;
      case QSEEVendorCommand::VendorCommand2:
        answer.Code(ResponseCode::OK);
        return;
    }
    answer.Code(ResponseCode::Unimplemented);
  }

  // Clears the handshake as well, so the next prompt needs a new one before its events count. The
  // key stays installed.
  void EndPrompt() {
    prompt_active_ = false;
    handshake_begun_ = false;
    handshake_done_ = false;
    user_answer_ = ResponseCode::OperationPending;
  }

  std::vector<uint8_t> key_;
  bool prompt_active_ = false;
  std::vector<uint8_t> prompt_text_;
  std::vector<uint8_t> extra_data_;
  std::vector<uint8_t> locale_;
  std::vector<uint32_t> options_;
  // Stays OperationPending until a test command or an input event decides; it has meaning only
  // while prompt_active_ is set.
  ResponseCode user_answer_ = ResponseCode::OperationPending;
  bool test_mode_ = false;
  bool handshake_begun_ = false;
  bool handshake_done_ = false;
  SecureInputArray app_nonce_{};
  SecureInputArray client_nonce_{};
  uint32_t event_counter_ = 0;
};

}  // namespace

std::unique_ptr<TrustedApplication> MakeSimulatedKeymaster(std::vector<uint8_t> auth_token_key) {
  return std::make_unique<SimulatedKeymaster>(std::move(auth_token_key));
}

std::unique_ptr<TrustedApplication> MakeSimulatedConfirmationUi() {
  return std::make_unique<SimulatedConfirmationUi>();
}

// Builds a CBOR map of two entries. Prompt "Hi" with the single extra byte 01 gives a2, 66
// "prompt", 62 48 69, 65 "extra", 41 01. The token covers these bytes, so changing the entry order
// changes every token.
std::vector<uint8_t> FormatConfirmationMessage(const std::vector<uint8_t>& prompt,
                                               const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> out;
  AppendCborHead(&out, 5, 2);
  AppendCborText(&out, "prompt", 6);
  AppendCborText(&out, prompt.data(), prompt.size());
  AppendCborText(&out, "extra", 5);
  AppendCborHead(&out, 2, extra.size());
  Append(&out, extra.data(), extra.size());
  return out;
}

SecureInputArray HmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  SecureInputArray mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
       &length);
  return mac;
}

SecureInputArray HandshakeMac(const std::vector<uint8_t>& key, const SecureInputArray& app_nonce,
                              const SecureInputArray& client_nonce) {
  std::vector<uint8_t> data;
  // The label, without its terminating zero, keeps handshake MACs apart from event MACs made with
  // the same key. The nonces have a fixed size, so no separators are needed.
  Append(&data, "DTupHandshake", 13);
  Append(&data, app_nonce.data(), app_nonce.size());
  Append(&data, client_nonce.data(), client_nonce.size());
  return HmacSha256(key, data);
}

SecureInputArray InputEventMac(const std::vector<uint8_t>& key, const SecureInputArray& app_nonce,
                               const SecureInputArray& client_nonce,
                               secure_input::DTupKeyEvent event, uint32_t counter) {
  std::vector<uint8_t> data;
  Append(&data, "DTupInput", 9);
  Append(&data, app_nonce.data(), app_nonce.size());
  Append(&data, client_nonce.data(), client_nonce.size());
  // Event and counter go in as little-endian words; the client must encode them the same way or
  // its events are refused.
  AppendU32(&data, static_cast<uint32_t>(event));
  AppendU32(&data, counter);
  return HmacSha256(key, data);
}

}  // namespace trusted_app
}  // namespace platform
