// The ConfirmationUI interfaces in one process: their hashes against the definition files, every
// argument through a proxy, the request bytes and a stub, the pass-through wrappers, and malformed
// requests at the stubs.
#include <android/hardware/confirmationui/1.0/BnHwConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BnHwConfirmationUI.h>
#include <android/hardware/confirmationui/1.0/BpHwConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BpHwConfirmationUI.h>
#include <android/hardware/confirmationui/1.0/BsConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BsConfirmationUI.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hidl/hidl_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {
namespace {

using ::android::hardware::keymaster::V4_0::HardwareAuthenticatorType;
using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using ::android::hidl::base::V1_0::IBase;

// Exercises both interfaces inside one process with recording implementations in place of a real
// service. RecordingUI keeps the arguments it receives and calls the callback it is given, whose
// RecordingCallback stores the results, so one prompt tests both directions. StubOf turns an
// object into its binder; a proxy built on that binder sends real parcels to the stub. The tests
// cover hashes and interface chains, then arguments and answers with the wrapper, and lastly
// hand-built malformed requests that must leave both recorders untouched.
struct RecordingCallback : public IConfirmationResultCallback {
  std::vector<std::tuple<ResponseCode, std::vector<uint8_t>, std::vector<uint8_t>>> results;
  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& message, const hidl_vec<uint8_t>& token) override {
    // Copies the bytes, because the vectors passed in belong to the caller and need not outlive
    // the call.
    results.emplace_back(error, std::vector<uint8_t>(message), std::vector<uint8_t>(token));
    return Void();
  }
};

// Records every call with its arguments; answers `answer`.
struct RecordingUI : public IConfirmationUI {
  // Differs from OK, so a proxy that reported plain success instead of the transmitted code would
  // fail the comparison.
  ResponseCode answer = ResponseCode::UIErrorMessageTooLong;
  // Counts calls of the three methods together, which lets the malformed-request test check a
  // single number.
  int calls = 0;
  sp<IConfirmationResultCallback> callback;
  std::string text, locale;
  std::vector<uint8_t> extra;
  std::vector<UIOption> options;
  HardwareAuthToken token;
  int aborts = 0;

  Return<ResponseCode> promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                              const hidl_string& promptText, const hidl_vec<uint8_t>& extraData,
                                              const hidl_string& loc, const hidl_vec<UIOption>& uiOptions) override {
    ++calls;
    callback = resultCB;
    // Built with an explicit size, since the C string alone would end at an inner NUL.
    text = std::string(promptText.c_str(), promptText.size());
    locale = loc;
    extra = extraData;
    options = uiOptions;
    // The result is delivered before the prompt returns, so a test can look at the callback right
    // after its call. isOk() examines the Return, as a failed one left unexamined would abort when
    // destroyed.
    if (resultCB != nullptr) resultCB->result(ResponseCode::OK, extraData, {9, 9}).isOk();
    return answer;
  }
  Return<ResponseCode> deliverSecureInputEvent(const HardwareAuthToken& secureInputToken) override {
    ++calls;
    token = secureInputToken;
    // Differs from the default `answer`, so replies of the two methods cannot be confused
    // unnoticed.
    return ResponseCode::Ignored;
  }
  Return<void> abort() override {
    ++calls;
    ++aborts;
    return Void();
  }
};

// Relies on the stub factories registered while the library was loaded, which pick the stub class
// for the object's interface.
sp<IBinder> StubOf(const sp<IBase>& object) { return details::getOrCreateCachedBinder(object.get()); }

std::vector<uint8_t> Sha256OfFile(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored, which a hash needs. A file that cannot be
  // opened yields no bytes and shows up as a hash mismatch.
  std::ifstream in(path, std::ios::binary);
  // The parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

TEST(ConfirmationUIInterfaceTest, HashesAreThoseOfTheDefinitionsAndChainsEndInTheBase) {
  const std::string dir = CONFIRMATIONUI_HAL_DIR;
  // The hash covers the raw bytes of the definition, so even an edited comment or line ending in
  // the .hal file requires a new kHash.
  EXPECT_EQ(Sha256OfFile(dir + "/IConfirmationUI.hal"),
            std::vector<uint8_t>(IConfirmationUI::kHash.data(), IConfirmationUI::kHash.data() + 32));
  EXPECT_EQ(Sha256OfFile(dir + "/IConfirmationResultCallback.hal"),
            std::vector<uint8_t>(IConfirmationResultCallback::kHash.data(),
                                 IConfirmationResultCallback::kHash.data() + 32));
  sp<RecordingUI> ui = new RecordingUI;
  std::vector<std::string> chain;
  // The chain is valid during the callback, so the strings are copied out to be compared
  // afterwards.
  ui->interfaceChain([&](const hidl_vec<hidl_string>& c) {
    for (const auto& d : c) chain.push_back(d);
  });
  EXPECT_EQ(chain, (std::vector<std::string>{"android.hardware.confirmationui@1.0::IConfirmationUI",
                                             "android.hidl.base@1.0::IBase"}));
  hidl_vec<hidl_array<uint8_t, 32>> hashes;
  ui->getHashChain([&](const auto& h) { hashes = h; });
  // Stops the test here if the size is wrong, because the next check indexes element 1.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[1], IBase::kHash);
  // The checked cast from the base interface keeps the object; an object of another interface is refused.
  EXPECT_EQ(IConfirmationUI::castFrom(sp<IBase>(ui)).withDefault(nullptr), ui);
  EXPECT_EQ(IConfirmationUI::castFrom(sp<IBase>(new RecordingCallback)).withDefault(nullptr), nullptr);
}

TEST(ConfirmationUIInterfaceTest, ProxiesAndStubsCarryEveryArgumentAndAnswer) {
  sp<RecordingUI> ui = new RecordingUI;
  // Although both ends are in this process, calls on this proxy go through a parcel and the stub's
  // handlers, not directly to `ui`.
  sp<BpHwConfirmationUI> proxy = new BpHwConfirmationUI(StubOf(ui));
  sp<RecordingCallback> callback = new RecordingCallback;
  const std::string text("Pay 5 \xe2\x82\xac?\0tail", 14);  // UTF-8 and an inner NUL travel unchanged
  // The inputs sit at the edges: extra data with a zero and a 255 byte, and an option made by
  // casting 77, which must arrive as the same number.
  Return<ResponseCode> code = proxy->promptUserConfirmation(
      callback, hidl_string(text.data(), text.size()), hidl_vec<uint8_t>({0, 1, 255}), "de-CH",
      hidl_vec<UIOption>({UIOption::AccessibilityMagnified, static_cast<UIOption>(77)}));
  // Has to come before the conversion below, since taking the value out of a failed Return aborts.
  ASSERT_TRUE(code.isOk());
  EXPECT_EQ(static_cast<ResponseCode>(code), ResponseCode::UIErrorMessageTooLong);
  EXPECT_EQ(ui->text, text);
  EXPECT_EQ(ui->locale, "de-CH");
  EXPECT_EQ(ui->extra, (std::vector<uint8_t>{0, 1, 255}));
  EXPECT_EQ(ui->options, (std::vector<UIOption>{UIOption::AccessibilityMagnified, static_cast<UIOption>(77)}));
  // The local callback travelled as its stub and came back as the object itself.
  EXPECT_EQ(ui->callback.get(), static_cast<IConfirmationResultCallback*>(callback.get()));
  // This one result came from RecordingUI calling back during the prompt.
  ASSERT_EQ(callback->results.size(), 1u);

  // A null callback and empty values.
  ASSERT_TRUE(proxy->promptUserConfirmation(nullptr, "", {}, "", {}).isOk());
  // The previous prompt left these fields filled, so finding them null and empty proves that the
  // second call really arrived with such values.
  EXPECT_EQ(ui->callback, nullptr);
  EXPECT_TRUE(ui->text.empty() && ui->extra.empty() && ui->options.empty());

  HardwareAuthToken token;
  // Every byte of the challenge is different, so truncation or swapped bytes would show; the small
  // numbers that follow also differ from one another.
  token.challenge = 0x0123456789abcdefull;
  token.userId = 2;
  token.authenticatorId = 3;
  token.authenticatorType = HardwareAuthenticatorType::FINGERPRINT;
  token.timestamp = 4;
  // The 32 bytes live outside the struct, so this checks the child buffer as well as the fixed
  // part.
  token.mac = hidl_vec<uint8_t>(std::vector<uint8_t>(32, 0x5a));
  Return<ResponseCode> delivered = proxy->deliverSecureInputEvent(token);
  ASSERT_TRUE(delivered.isOk());
  EXPECT_EQ(static_cast<ResponseCode>(delivered), ResponseCode::Ignored);
  EXPECT_EQ(ui->token.challenge, token.challenge);
  EXPECT_EQ(ui->token.authenticatorType, HardwareAuthenticatorType::FINGERPRINT);
  EXPECT_EQ(ui->token.timestamp, 4u);
  EXPECT_EQ(ui->token.mac, token.mac);
  ASSERT_TRUE(proxy->abort().isOk());
  EXPECT_EQ(ui->aborts, 1);

  // The callback's own proxy and stub.
  sp<BpHwConfirmationResultCallback> callback_proxy = new BpHwConfirmationResultCallback(StubOf(callback));
  ASSERT_TRUE(callback_proxy->result(ResponseCode::Canceled, hidl_vec<uint8_t>({1}), {}).isOk());
  // The first result is from the earlier prompt and the second from this direct call. The prompt
  // with a null callback added none.
  ASSERT_EQ(callback->results.size(), 2u);
  EXPECT_EQ(callback->results[1],
            std::make_tuple(ResponseCode::Canceled, std::vector<uint8_t>{1}, std::vector<uint8_t>{}));

  // Pass-through: the wrapper calls the implementation, and a local callback reaches it wrapped.
  sp<IBase> wrapped = details::wrapPassthroughInternal(ui);
  // The helper returns an IBase, so the cast is what shows that the wrapper class for this
  // interface was chosen.
  auto* wrapper = dynamic_cast<BsConfirmationUI*>(wrapped.get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_TRUE(wrapper->promptUserConfirmation(callback, "x", {}, "en", {}).isOk());
  // RecordingUI has to see the wrapper and not the raw object, unlike the binder path above, where
  // the original came back.
  EXPECT_NE(dynamic_cast<BsConfirmationResultCallback*>(ui->callback.get()), nullptr);
  // The prompt through the wrapper adds the third result, which shows that the wrapped callback
  // still forwards to the same object.
  EXPECT_EQ(callback->results.size(), 3u);
}

// Writes each request by hand, because the proxies cannot produce broken ones, and sends it to the
// stub directly.
TEST(ConfirmationUIInterfaceTest, MalformedRequestsAreAnsweredWithAnErrorAndCallNothing) {
  sp<RecordingUI> ui = new RecordingUI;
  sp<RecordingCallback> callback = new RecordingCallback;
  const char* kUI = IConfirmationUI::descriptor;
  const char* kCallback = IConfirmationResultCallback::descriptor;
  // Writes a valid start of a prompt: 0 gives the interface token alone, 1 adds a null callback
  // and 2 adds the text. A row then appends its damaged part at the field it wants to reach.
  auto prompt_up_to = [&](Parcel* p, int fields) {
    p->writeInterfaceToken(kUI);
    if (fields > 0) p->writeStrongBinder(nullptr);
    if (fields > 1) writeStringToParcel("text", p);
  };
  struct Row {
    const char* request;
    // Chooses the receiving stub: the service's when true, the callback's when false.
    bool to_ui;
    // Passed to transact unchanged. The value 4 in the last row is one past the service's three
    // codes.
    uint32_t code;
    std::function<void(Parcel*)> write;
    status_t status;    // what the transaction answers
    int32_t exception;  // the reply's exception when it answers OK
  };
  const std::vector<Row> rows = {
      {"callback token at the service", true, IConfirmationUI::kAbort,
       [&](Parcel* p) { p->writeInterfaceToken(kCallback); }, BAD_TYPE, 0},
      {"service token at the callback", false, IConfirmationResultCallback::kResult,
       [&](Parcel* p) { p->writeInterfaceToken(kUI); }, BAD_TYPE, 0},
      {"prompt without its callback", true, IConfirmationUI::kPromptUserConfirmation,
       [&](Parcel* p) { prompt_up_to(p, 0); }, NOT_ENOUGH_DATA, 0},
      {"prompt cut after the text", true, IConfirmationUI::kPromptUserConfirmation,
       [&](Parcel* p) { prompt_up_to(p, 2); }, NOT_ENOUGH_DATA, 0},
      {"extra data header of the wrong size", true, IConfirmationUI::kPromptUserConfirmation,
       [&](Parcel* p) {
         prompt_up_to(p, 2);
         // Eight bytes stand where a 16-byte vector header is expected, so the size check refuses
         // the buffer.
         uint64_t small = 0;
         size_t handle;
         p->writeBuffer(&small, sizeof(small), &handle);
       },
       BAD_VALUE, 0},
      {"options counted but missing", true, IConfirmationUI::kPromptUserConfirmation,
       [&](Parcel* p) {
         prompt_up_to(p, 2);
         // Valid extra data and a valid locale come first, so that reading gets as far as the
         // options.
         writeVectorToParcel(hidl_vec<uint8_t>(), p);
         writeStringToParcel("en", p);
         hidl_vec<UIOption> header;
         // The header claims three options while the child buffer below has none, and the mismatch
         // must be noticed before an element is read.
         header.setToExternal(nullptr, 3);
         size_t handle, elements;
         p->writeBuffer(&header, sizeof(header), &handle);
         p->writeEmbeddedBuffer(nullptr, 0, &elements, handle, 0);
       },
       BAD_VALUE, 0},
      {"a text without its characters", true, IConfirmationUI::kPromptUserConfirmation,
       [&](Parcel* p) {
         // Just the callback is written, so the string header that follows is taken as the prompt
         // text. Here the transaction itself answers OK, and the failure is an exception inside
         // the reply.
         prompt_up_to(p, 1);
         hidl_string text;
         size_t handle, characters;
         p->writeBuffer(&text, sizeof(text), &handle);
         p->writeEmbeddedBuffer(nullptr, 0, &characters, handle, 0);
       },
       OK, Status::EX_NULL_POINTER},
      {"auth token cut short", true, IConfirmationUI::kDeliverSecureInputEvent,
       [&](Parcel* p) {
         p->writeInterfaceToken(kUI);
         // 40 bytes are fewer than the 56 of a whole token.
         uint8_t bytes[40] = {};
         size_t handle;
         p->writeBuffer(bytes, sizeof(bytes), &handle);
       },
       BAD_VALUE, 0},
      {"auth token without its mac", true, IConfirmationUI::kDeliverSecureInputEvent,
       [&](Parcel* p) {
         p->writeInterfaceToken(kUI);
         HardwareAuthToken token;
         // The mac claims 32 bytes, but no child buffer follows the struct, so the read runs out
         // of data. The external pointer is not owned, so destroying the token frees nothing.
         token.mac.setToExternal(nullptr, 32);
         size_t handle;
         p->writeBuffer(&token, sizeof(token), &handle);
       },
       NOT_ENOUGH_DATA, 0},
      {"result without its vectors", false, IConfirmationResultCallback::kResult,
       [&](Parcel* p) {
         p->writeInterfaceToken(kCallback);
         // A complete response code, after which the request ends where the message should begin.
         p->writeUint32(0);
       },
       NOT_ENOUGH_DATA, 0},
      {"unknown code", true, 4, [&](Parcel* p) { p->writeInterfaceToken(kUI); }, UNKNOWN_TRANSACTION, 0},
  };
  for (const Row& row : rows) {
    // Adds the row's description to any failure message from this iteration.
    SCOPED_TRACE(row.request);
    // Fresh parcels for each row keep data and read positions from carrying over.
    Parcel data, reply;
    row.write(&data);
    const status_t status = (row.to_ui ? StubOf(ui) : StubOf(callback))->transact(row.code, data, &reply, 0, nullptr);
    EXPECT_EQ(status, row.status);
    // The reply is read only for a transaction that answered OK; for other rows the `exception`
    // column is unused.
    if (status == OK) {
      Status reply_status;
      ASSERT_EQ(readFromParcel(&reply_status, reply), OK);
      EXPECT_EQ(reply_status.exceptionCode(), row.exception);
    }
  }
  // Checked after the whole table, so it also covers the row that answers OK: even there the
  // implementation must not have been entered.
  EXPECT_EQ(ui->calls, 0);
  EXPECT_TRUE(callback->results.empty());
}

}  // namespace
}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android
