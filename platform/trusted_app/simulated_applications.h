// The simulated trusted applications: "keymaster64" and "confirmationui".
//
// keymaster64 answers the raw auth-token key request (command 517, any argument) at the start of
// the answer region: u32 status 0, u32 key offset 12 (from the start of the answer), u32 key length,
// then the key. Any other command, or an answer region too small for the key, is answered with
// status 0xffffffff.
//
// confirmationui reads the 8-byte header and the framed fields (msg_formatting.h) and answers with
// framed fields. Its prompt state: the HMAC key installed through the vendor protocol, the prompt
// (text, extra data, locale, options), the user's answer, whether a test command decided it, and
// the secure-input handshake (the application's and the client's nonce, an event counter).
//  - Secure-input handshake: BeginHandshake answers a fresh 32-byte application nonce.
//    FinalizeHandshake carries the client nonce and then
//    HMAC-SHA256(key, "DTupHandshake" | application nonce | client nonce); a bad MAC is answered
//    Aborted, a finalize without a begun handshake or without a key Unexpected.
//  - DeliverInputEvent carries the event and
//    HMAC-SHA256(key, "DTupInput" | application nonce | client nonce | event u32 | counter u32),
//    the counter being the number of events accepted before. PWR confirms the prompt (OK),
//    VOL_DOWN cancels it (Canceled); a tap (secure_input::TouchEvent) on the prompt's confirm
//    button (kConfirmButton) confirms it, one on its cancel button (kCancelButton) cancels it;
//    other keys and taps ask for more input (PENDING_MORE). A bad MAC, or an
//    event without a finished handshake or prompt, is answered Aborted and the prompt's answer
//    becomes Aborted.
//  - DeliverTestCommand decides an active prompt: OK_EVENT answers and records OK, CANCEL_EVENT
//    Canceled; without a prompt or with another value it answers Ignored.
//  - FetchConfirmationResult answers the prompt's answer: OperationPending while the user has not
//    answered; with OK the formatted message and its confirmation token
//    HMAC-SHA256(key, formatted message); a decided prompt ends with the fetch.
//  - The formatted message is a CBOR map of two entries: "prompt" (text string, the prompt text) and
//    "extra" (byte string, the extra data).
#ifndef PLATFORM_TRUSTED_APP_SIMULATED_APPLICATIONS_H_
#define PLATFORM_TRUSTED_APP_SIMULATED_APPLICATIONS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/teeui/message_types.h"

namespace platform {
namespace trusted_app {

inline constexpr uint32_t kKeymasterErrorStatus = 0xffffffffu;

// A rectangle of the prompt's screen in pixels: [left, right) x [top, bottom).
struct ScreenRect {
  uint32_t left, top, right, bottom;
  constexpr bool Contains(uint32_t x, uint32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
};
// The buttons of the prompt the confirmationui application draws (on a 1080 x 2340 screen).
inline constexpr ScreenRect kConfirmButton{560, 1980, 1040, 2200};
inline constexpr ScreenRect kCancelButton{40, 1980, 520, 2200};
inline constexpr uint32_t kMaxHmacKeySize = 64;

std::unique_ptr<TrustedApplication> MakeSimulatedKeymaster(std::vector<uint8_t> auth_token_key);
std::unique_ptr<TrustedApplication> MakeSimulatedConfirmationUi();

using SecureInputArray = std::array<uint8_t, teeui::kSecureInputArraySize>;

// The formatted message of a confirmed prompt.
std::vector<uint8_t> FormatConfirmationMessage(const std::vector<uint8_t>& prompt,
                                               const std::vector<uint8_t>& extra);
// HMAC-SHA256 of `data` with `key`.
SecureInputArray HmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data);
// The MACs of the secure-input handshake and of one input event.
SecureInputArray HandshakeMac(const std::vector<uint8_t>& key, const SecureInputArray& app_nonce,
                              const SecureInputArray& client_nonce);
SecureInputArray InputEventMac(const std::vector<uint8_t>& key, const SecureInputArray& app_nonce,
                               const SecureInputArray& client_nonce,
                               secure_input::DTupKeyEvent event, uint32_t counter);

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_SIMULATED_APPLICATIONS_H_
