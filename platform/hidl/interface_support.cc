/*
 * Holds the parts of a remote call that do not depend on the interface's type. A reply starts with
 * a status, which the serving functions write and the reply readers check before anything after it
 * is used.
 */
#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace details {

status_t writeInterfaceToParcel(::android::hidl::base::V1_0::IBase* object, Parcel* parcel) {
  if (object == nullptr) return parcel->writeStrongBinder(nullptr);
  sp<IBinder> binder = getOrCreateCachedBinder(object);
  // Nothing is written on this path, so a failed lookup cannot pass for the null binder that
  // stands for a null argument.
  if (binder == nullptr) return UNKNOWN_ERROR;
  return parcel->writeStrongBinder(binder);
}

bool readReplyStatus(status_t transactStatus, const Parcel& reply, Status* out) {
  if (transactStatus != OK) {
    *out = Status::fromStatusT(transactStatus);
    return false;
  }
  const status_t result = readFromParcel(out, reply);
  if (result != OK) {
    *out = Status::fromStatusT(result);
    return false;
  }
  // False here leaves the server's own failure in *out, such as the EX_NULL_POINTER that
  // writeNullPointerReply sends.
  return out->isOk();
}

Return<void> readVoidReply(status_t transactStatus, const Parcel& reply) {
  Status status;
  if (!readReplyStatus(transactStatus, reply, &status)) return status;
  return Void();
}

status_t writeVoidReply(Parcel* reply) { return writeToParcel(Status::ok(), reply); }

status_t writeNullPointerReply(Parcel* reply) {
  return writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER), reply);
}

status_t ServeVoidCall(const char* interface, const char* method, Parcel* reply,
                       const std::function<Return<void>()>& call) {
  HalTraceSection section(interface, method, "server");
  Return<void> result = call();
  // Closed before the reply is written, so the section covers the implementation's call but not
  // the writing.
  section.close();
  if (!result.isOk()) return writeToParcel(result.getStatus(), reply);
  return writeVoidReply(reply);
}

Status CannotWrapPassthroughStatus() {
  return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "Cannot wrap passthrough interface.");
}

// Undoes RegisterFactories for one descriptor.
void EraseFactories(const char* descriptor) {
  getBnConstructorMap().erase(descriptor);
  getBsConstructorMap().erase(descriptor);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
