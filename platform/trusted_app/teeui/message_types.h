// Numbers exchanged with the ConfirmationUI and keymaster trusted applications: protocols,
// commands, response codes and the enumerations carried in message fields. Both the normal-world
// clients and the simulated applications use these.
#ifndef PLATFORM_TRUSTED_APP_TEEUI_MESSAGE_TYPES_H_
#define PLATFORM_TRUSTED_APP_TEEUI_MESSAGE_TYPES_H_

#include <cstdint>

namespace teeui {

// Response codes carried in answers (unsigned 32-bit).
enum class ResponseCode : uint32_t {
  OK = 0,
  Canceled = 1,
  Aborted = 2,
  OperationPending = 3,
  Ignored = 4,
  SystemError = 5,
  Unimplemented = 6,
  Unexpected = 7,
  UIError = 0x10000,
  UIErrorMissingGlyph = 0x10001,
  UIErrorMessageTooLong = 0x10002,
  UIErrorMalformedUTF8Encoding = 0x10003,
};

// Prompt options (32-bit each).
enum class UIOption : uint32_t {
  AccessibilityInverted = 0,
  AccessibilityMagnified = 1,
};

// Test commands (64-bit): the answer a test harness gives in place of the user.
enum class TestModeCommands : uint64_t {
  OK_EVENT = 0,
  CANCEL_EVENT = 1,
};

// Protocol 0: the ConfirmationUI commands.
enum class Protocol : uint32_t {
  Command = 0,
  SecureInputCommand = 1,
  VendorCommand = 2,
};

enum class Command : uint32_t {
  PromptUserConfirmation = 1,
  FetchConfirmationResult = 2,
  DeliverTestCommand = 3,
  Abort = 4,
};

// Size of the header of every ConfirmationUI command: protocol and command, two u32 words.
inline constexpr uint32_t kCommandHeaderSize = 8;
// A request never takes more of the shared buffer than this.
inline constexpr uint32_t kMaxRequestSize = 8192;
// Requests are sent in whole multiples of this; the answer region starts right after.
inline constexpr uint32_t kRequestAlignment = 64;
// Size of the nonces and MACs of the secure-input handshake and input events.
inline constexpr uint32_t kSecureInputArraySize = 32;

}  // namespace teeui

namespace secure_input {

enum class SecureInputCommand : uint32_t {
  BeginHandshake = 1,
  FinalizeHandshake = 2,
  DeliverInputEvent = 3,
};

// Key events of the secure input path (32-bit); the values are the input layer's key codes.
enum class DTupKeyEvent : uint32_t {
  RESERVED = 0,
  VOL_DOWN = 114,
  VOL_UP = 115,
  PWR = 116,
};

// A tap on the touch screen travels in the same 32-bit field as a key: bit 31 marks it, bits 16..27
// hold x and bits 0..11 y, in pixels of the screen (each below 4096). Key codes never set bit 31.
inline constexpr uint32_t kTouchEventFlag = 0x80000000u;
inline constexpr uint32_t kTouchCoordinateLimit = 4096;
constexpr DTupKeyEvent TouchEvent(uint32_t x, uint32_t y) {
  return static_cast<DTupKeyEvent>(kTouchEventFlag | (x % kTouchCoordinateLimit) << 16 | (y % kTouchCoordinateLimit));
}
constexpr bool IsTouchEvent(DTupKeyEvent event) { return (static_cast<uint32_t>(event) & kTouchEventFlag) != 0; }
constexpr uint32_t TouchX(DTupKeyEvent event) { return (static_cast<uint32_t>(event) >> 16) & 0xfff; }
constexpr uint32_t TouchY(DTupKeyEvent event) { return static_cast<uint32_t>(event) & 0xfff; }

// The application's verdict on one input event (32-bit).
enum class InputResponse : uint32_t {
  OK = 0,
  PENDING_MORE = 1,
  TIMED_OUT = 2,
};

}  // namespace secure_input

enum class QSEEVendorCommand : uint32_t {
  InstallHmacKey = 1,
  VendorCommand2 = 2,
};

namespace qseekm {

// Raw keymaster utility command: fetch the auth-token HMAC key.
enum class KeymasterUtilsCmd : uint32_t {
  KEYMASTER_GET_AUTH_TOKEN_KEY = 517,
};

// Layout of the keymaster answer to the auth-token key request, little-endian u32 words.
inline constexpr uint32_t kAuthTokenKeyResponseSize = 12;
inline constexpr uint32_t kAuthTokenKeyStatusOffset = 0;
inline constexpr uint32_t kAuthTokenKeyOffsetOffset = 4;
inline constexpr uint32_t kAuthTokenKeyLengthOffset = 8;

}  // namespace qseekm

#endif  // PLATFORM_TRUSTED_APP_TEEUI_MESSAGE_TYPES_H_
