// The ConfirmationUI stubs reading requests that another process sent. The first byte picks the stub
// (bit 7: IConfirmationUI, else IConfirmationResultCallback) and the transaction code (bits 0-6); the
// rest is the request in the transport's form. A request is served or refused, never read past its
// bytes; what reaches the implementations is well formed (strings terminated at their length, vectors
// as long as they say).
#include <android/hardware/confirmationui/1.0/BnHwConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BnHwConfirmationUI.h>

#include <cstddef>
#include <cstdint>

#include "platform/hidl/hidl_support.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::android::hardware::confirmationui::V1_0;  // NOLINT(build/namespaces)

// Reads every byte it is given, so a value that is not what it claims shows under the sanitizers.
uint32_t Touch(const hidl_string& s) {
  if (s.c_str()[s.size()] != '\0') __builtin_trap();
  uint32_t sum = 0;
  for (size_t i = 0; i < s.size(); ++i) sum += static_cast<uint8_t>(s.c_str()[i]);
  return sum;
}
template <typename T>
uint32_t Touch(const hidl_vec<T>& v) {
  uint32_t sum = 0;
  for (size_t i = 0; i < v.size(); ++i) sum += static_cast<uint32_t>(v[i]);
  return sum;
}

struct Service : public IConfirmationUI {
  volatile uint32_t sink = 0;
  Return<ResponseCode> promptUserConfirmation(const sp<IConfirmationResultCallback>&, const hidl_string& text,
                                              const hidl_vec<uint8_t>& extra, const hidl_string& locale,
                                              const hidl_vec<UIOption>& options) override {
    sink = Touch(text) + Touch(extra) + Touch(locale) + Touch(options);
    return ResponseCode::OK;
  }
  Return<ResponseCode> deliverSecureInputEvent(
      const ::android::hardware::keymaster::V4_0::HardwareAuthToken& token) override {
    sink = static_cast<uint32_t>(token.challenge) + Touch(token.mac);
    return ResponseCode::Ignored;
  }
  Return<void> abort() override { return Void(); }
};

struct Callback : public IConfirmationResultCallback {
  volatile uint32_t sink = 0;
  Return<void> result(ResponseCode code, const hidl_vec<uint8_t>& message, const hidl_vec<uint8_t>& token) override {
    sink = static_cast<uint32_t>(code) + Touch(message) + Touch(token);
    return Void();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sp<Service> service = new Service;
  static sp<Callback> callback = new Callback;
  static sp<::android::hardware::IBinder> service_stub =
      ::android::hardware::details::getOrCreateCachedBinder(service.get());
  static sp<::android::hardware::IBinder> callback_stub =
      ::android::hardware::details::getOrCreateCachedBinder(callback.get());
  if (size < 1) return 0;
  const bool to_service = (data[0] & 0x80) != 0;
  const uint32_t code = data[0] & 0x7f;
  // A copy of exactly the input, so that a read past its end is caught.
  std::vector<uint8_t> input(data + 1, data + size);
  ::android::hardware::Parcel request;
  if (request.Deserialize(input.data(), input.size(), {}, nullptr) != ::android::OK) return 0;
  ::android::hardware::Parcel reply;
  (to_service ? service_stub : callback_stub)->transact(code, request, &reply, 0, nullptr);
  return 0;
}
