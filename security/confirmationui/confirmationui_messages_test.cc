// Every message of the ConfirmationUI and keymaster applications through QSEEApp, against the
// simulated applications in this process and in trusted_appd (through the shared memfd buffer).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/secure_ui/secure_ui.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_applications.h"
#include "platform/trusted_app/testing/trusted_appd_process.h"
#include "security/confirmationui/teeui/include/QSEEApp.h"

namespace teeui {
namespace {

using platform::trusted_app::FormatConfirmationMessage;
using platform::trusted_app::HandshakeMac;
using platform::trusted_app::HmacSha256;
using platform::trusted_app::InputEventMac;
using secure_input::DTupKeyEvent;
using secure_input::InputResponse;

// The string is built from a C literal, so it ends at the first zero byte; a test that needs an
// embedded zero cannot go through this helper.
std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The bool parameter picks the home of the simulated applications: true runs them in a
// trusted_appd process, false in a SecureWorld inside this one. Each test body runs against both,
// and world_ stays null in the daemon runs, so a body must not touch it directly.
class ConfirmationUiMessagesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::secure_ui::SetSecureTouchScript({});
    if (GetParam()) {
      ASSERT_TRUE(daemon_.Start(TRUSTED_APPD_PATH));
    } else {
      world_ = std::make_shared<platform::trusted_app::SecureWorld>();
      platform::trusted_app::InstallInProcessSecureWorld(world_);
    }
  }
  void TearDown() override {
    if (GetParam()) {
      // Stop() hands back a wait status, so a daemon that crashed or exited with an error fails
      // the test here even when every message check passed.
      const int status = daemon_.Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      platform::trusted_app::InstallInProcessSecureWorld(nullptr);
    }
    // Empties the captured log so that its lines do not carry over into the next test.
    base_testing::TakeAndroidLog();
  }

  // Reads the auth-token key without a QSEEApp message, from the world object or over the remote
  // call. That gives the tests a second source to compare with what GetAuthTokenKeyMsg returned.
  std::vector<uint8_t> KeymasterKey() {
    if (!GetParam()) return world_->AuthTokenKey();
    std::vector<uint8_t> key;
    EXPECT_TRUE(platform::trusted_app::RemoteAuthTokenKey(&key));
    return key;
  }

  // The auth-token key, fetched from the keymaster and installed into a started ConfirmationUI.
  std::unique_ptr<QSEEApp> StartWithKey(std::vector<uint8_t>* key) {
    {
      // The inner scope destroys the keymaster session before the ConfirmationUI one starts; the
      // key bytes are copied out to the caller's vector before that.
      QSEEApp keymaster;
      keymaster.start("/vendor/firmware", "keymaster64", 1024);
      EXPECT_NE(keymaster.handle(), nullptr);
      auto [status, km_status, fetched] = keymaster.issueCmd<GetAuthTokenKeyMsg>();
      EXPECT_EQ(status, 0);
      EXPECT_EQ(km_status, 0u);
      *key = fetched.bytes();
    }
    EXPECT_EQ(*key, KeymasterKey());
    auto app = std::make_unique<QSEEApp>();
    const uint32_t hint = secureUISharedBufferSizeHint();
    // The shared buffer is the larger of the library's hint and 8192 bytes.
    app->start("/vendor/firmware", "confirmationui", hint > 8192 ? hint : 8192);
    EXPECT_NE(app->handle(), nullptr);
    auto [status, code] = app->issueCmd<InstallHmacKeyMsg>(*key);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, ResponseCode::OK);
    // The key does not stay in the shared buffer.
    const uint8_t* b = app->handle()->ion_sbuffer;
    EXPECT_EQ(std::vector<uint8_t>(b, b + 64), std::vector<uint8_t>(64, 0));
    return app;
  }

  // The extra data, locale and option are fixed, so a test that computes the expected message must
  // use the same extra bytes 1 and 2. Only the transport status is checked here; the response code
  // is left to the caller.
  ResponseCode Prompt(QSEEApp& app, const std::string& text) {
    auto [status, code] = app.issueCmd<PromptUserConfirmationMsg>(
        B(text), B("\x01\x02"), B("en"), std::vector<UIOption>{UIOption::AccessibilityInverted});
    EXPECT_EQ(status, 0);
    return code;
  }

  // A finished handshake: the application's nonce and the client's.
  std::pair<SecureInputArray, SecureInputArray> Handshake(QSEEApp& app, const std::vector<uint8_t>& key) {
    // The application's nonce must come first, because the MAC that finishes the handshake covers
    // both nonces.
    auto [status, code, app_nonce] = app.issueCmd<BeginHandshakeMsg>();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, ResponseCode::OK);
    SecureInputArray client_nonce;
    client_nonce.fill(0x42);
    auto [fstatus, fcode] =
        app.issueCmd<FinalizeHandshakeMsg>(client_nonce, HandshakeMac(key, app_nonce, client_nonce));
    EXPECT_EQ(fstatus, 0);
    EXPECT_EQ(fcode, ResponseCode::OK);
    // Both nonces are handed back because the MAC of each later input event is computed over them
    // too.
    return {app_nonce, client_nonce};
  }

  std::shared_ptr<platform::trusted_app::SecureWorld> world_;
  platform::trusted_app::TrustedAppdProcess daemon_;
};

TEST_P(ConfirmationUiMessagesTest, ConfirmedBySecureInput) {
  std::vector<uint8_t> key;
  auto app = StartWithKey(&key);
  ASSERT_NE(app->handle(), nullptr);
  EXPECT_EQ(Prompt(*app, "Pay 10?"), ResponseCode::OK);
  // The second prompt is refused and must not disturb the first: the message fetched below still
  // carries "Pay 10?".
  EXPECT_EQ(Prompt(*app, "Pay 20?"), ResponseCode::OperationPending);

  auto [app_nonce, client_nonce] = Handshake(*app, key);
  {
    // Fetching before any input answers OperationPending with empty vectors and leaves the prompt
    // running, since the same prompt is confirmed afterwards.
    auto [status, code, message, token] = app->issueCmd<FetchConfirmationResultMsg>();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, ResponseCode::OperationPending);
    EXPECT_TRUE(message.empty());
    EXPECT_TRUE(token.empty());
  }
  // The MAC binds the event to this handshake and to a counter that starts at 0 and goes up by one
  // for each event.
  auto deliver = [&](DTupKeyEvent event, uint32_t counter) {
    return app->issueCmd<DeliverInputEventMsg>(event, InputEventMac(key, app_nonce, client_nonce, event, counter));
  };
  // Confirmation takes two events: VOL_UP with counter 0 leaves the input pending, then PWR with
  // counter 1 completes it.
  EXPECT_EQ(deliver(DTupKeyEvent::VOL_UP, 0), std::make_tuple(0, ResponseCode::OK, InputResponse::PENDING_MORE));
  EXPECT_EQ(deliver(DTupKeyEvent::PWR, 1), std::make_tuple(0, ResponseCode::OK, InputResponse::OK));
  EXPECT_EQ(app->issueCmd<VendorCommand2Msg>(), std::make_tuple(0, ResponseCode::OK));

  auto [status, code, message, token] = app->issueCmd<FetchConfirmationResultMsg>();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, ResponseCode::OK);
  EXPECT_EQ(message, FormatConfirmationMessage(B("Pay 10?"), B("\x01\x02")));
  // The token is the HMAC-SHA256 of the whole formatted message, not of the prompt text alone,
  // under the key read through KeymasterKey().
  const auto expected_token = HmacSha256(KeymasterKey(), message);
  EXPECT_EQ(token, std::vector<uint8_t>(expected_token.begin(), expected_token.end()));

  // The prompt ended with the fetch: a new one can start.
  EXPECT_EQ(Prompt(*app, "Pay 30?"), ResponseCode::OK);
}

TEST_P(ConfirmationUiMessagesTest, CanceledAbortedAndRefused) {
  std::vector<uint8_t> key;
  auto app = StartWithKey(&key);
  ASSERT_NE(app->handle(), nullptr);
  {
    SCOPED_TRACE("a test command decides the prompt");
    EXPECT_EQ(app->issueCmd<DeliverTestCommandMsg>(TestModeCommands::OK_EVENT),
              std::make_tuple(0, ResponseCode::Ignored));  // no prompt yet
    EXPECT_EQ(Prompt(*app, "Delete?"), ResponseCode::OK);
    EXPECT_EQ(app->issueCmd<DeliverTestCommandMsg>(TestModeCommands::CANCEL_EVENT),
              std::make_tuple(0, ResponseCode::Canceled));
    auto [status, code, message, token] = app->issueCmd<FetchConfirmationResultMsg>();
    EXPECT_EQ(std::make_tuple(status, code), std::make_tuple(0, ResponseCode::Canceled));
    EXPECT_TRUE(message.empty());
    EXPECT_TRUE(token.empty());
  }
  {
    SCOPED_TRACE("abort ends the prompt");
    EXPECT_EQ(Prompt(*app, "Delete?"), ResponseCode::OK);
    // AbortMsg returns only a transport status, so its effect has to be seen through the fetch,
    // which then answers Unexpected because there is no prompt left.
    EXPECT_EQ(app->issueCmd<AbortMsg>(), 0);
    EXPECT_EQ(std::get<1>(app->issueCmd<FetchConfirmationResultMsg>()), ResponseCode::Unexpected);
  }
  {
    SCOPED_TRACE("input with a wrong MAC aborts the prompt");
    EXPECT_EQ(Prompt(*app, "Delete?"), ResponseCode::OK);
    auto [app_nonce, client_nonce] = Handshake(*app, key);
    // Key, nonces and event are all right; only the counter is off, 5 where the first event needs
    // 0. The refusal therefore shows that the counter is checked.
    SecureInputArray wrong = InputEventMac(key, app_nonce, client_nonce, DTupKeyEvent::PWR, 5);
    EXPECT_EQ(std::get<1>(app->issueCmd<DeliverInputEventMsg>(DTupKeyEvent::PWR, wrong)), ResponseCode::Aborted);
    // Unlike after AbortMsg, the failed input leaves a result to fetch, and that result is
    // Aborted.
    EXPECT_EQ(std::get<1>(app->issueCmd<FetchConfirmationResultMsg>()), ResponseCode::Aborted);
  }
  {
    SCOPED_TRACE("a handshake with a wrong MAC");
    auto [status, code, app_nonce] = app->issueCmd<BeginHandshakeMsg>();
    SecureInputArray client_nonce{};
    // The nonces match the running handshake and only the key differs.
    SecureInputArray wrong = HandshakeMac(B("another key"), app_nonce, client_nonce);
    EXPECT_EQ(app->issueCmd<FinalizeHandshakeMsg>(client_nonce, wrong), std::make_tuple(0, ResponseCode::Aborted));
  }
  {
    SCOPED_TRACE("malformed text and an empty key");
    // 0xc3 opens a two-byte UTF-8 sequence and needs a second byte from 0x80 to 0xbf; 0x28 is a
    // plain "(", so the text is malformed.
    EXPECT_EQ(Prompt(*app, "\xc3\x28"), ResponseCode::UIErrorMalformedUTF8Encoding);
    // The transport status is still 0: the application refuses the empty key in its response code.
    EXPECT_EQ(app->issueCmd<InstallHmacKeyMsg>(MsgVector{}), std::make_tuple(0, ResponseCode::SystemError));
  }
}

TEST_P(ConfirmationUiMessagesTest, PromptWithoutKeyIsRefused) {
  QSEEApp app;
  // No InstallHmacKeyMsg follows the start, which is the only step StartWithKey() would have added
  // for this application, so the prompt is refused for want of a key.
  app.start("/vendor/firmware", "confirmationui", 8192);
  ASSERT_NE(app.handle(), nullptr);
  EXPECT_EQ(Prompt(app, "Pay?"), ResponseCode::Unexpected);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndTrustedAppd, ConfirmationUiMessagesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The names become test name suffixes, which gtest requires to be
                           // unique and free of spaces and punctuation.
                           return info.param ? std::string("TrustedAppd") : std::string("InProcess");
                         });

}  // namespace
}  // namespace teeui
