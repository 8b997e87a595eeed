/*
 * Packs the calls of IManagerService and IServiceStatusCallback into parcels on the sending side
 * and unpacks them on the receiving side, replies included. A request starts with its interface's
 * descriptor as a token, and its arguments follow in the order in which the matching reader takes
 * them, so a write function and its read function have to change together. The functions keep no
 * state: each step's status is checked before the next, and the first failure is returned with the
 * parcel left as far as it got. Requests that carry one int32 share two helpers.
 */
#include <vendor/vellor_tessarel/1.0/ManagerEncoding.h>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_support.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {
namespace encoding {
namespace {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::hardware::Return;
using ::android::hardware::Status;

// Stops at a failed token, so the value is never written without the token that the reader checks
// first.
status_t WriteTokenAndInt32(Parcel* data, const char* descriptor, int32_t value) {
  status_t status = data->writeInterfaceToken(descriptor);
  if (status != OK) return status;
  return data->writeInt32(value);
}

// A token of another interface gives BAD_TYPE before anything is read, and `*value` then keeps
// what the caller put there.
status_t ReadTokenAndInt32(const Parcel& data, const char* descriptor, int32_t* value) {
  if (!data.enforceInterface(descriptor)) return BAD_TYPE;
  return data.readInt32(value);
}

}  // namespace

// The callback goes last, after the service number, and is passed as a raw pointer: the caller's
// `sp` keeps it alive during the write.
status_t writeStartServiceRequest(Parcel* data, int32_t service, const sp<IServiceStatusCallback>& callback) {
  status_t status = WriteTokenAndInt32(data, IManagerService::descriptor, service);
  if (status != OK) return status;
  return ::android::hardware::details::writeInterfaceToParcel(callback.get(), data);
}

status_t writeStopServiceRequest(Parcel* data, int32_t service) {
  return WriteTokenAndInt32(data, IManagerService::descriptor, service);
}
status_t writeSuspendRequest(Parcel* data, int32_t service) {
  return WriteTokenAndInt32(data, IManagerService::descriptor, service);
}
status_t writeStandbyRequest(Parcel* data, int32_t service) {
  return WriteTokenAndInt32(data, IManagerService::descriptor, service);
}
status_t writeResumeRequest(Parcel* data, int32_t service) {
  return WriteTokenAndInt32(data, IManagerService::descriptor, service);
}
status_t writeUseDynamicServiceRequest(Parcel* data, int32_t service) {
  return WriteTokenAndInt32(data, IManagerService::descriptor, service);
}

// Writes three levels: the vector object itself, its element array as a child of that buffer, and
// then what each element points to as children of the array. `header` and `elements` are the
// handles by which a child names its parent.
status_t writePushFileRequest(Parcel* data, int32_t target, const hidl_vec<FileTransferRequest>& requests) {
  status_t status = WriteTokenAndInt32(data, IManagerService::descriptor, target);
  if (status != OK) return status;
  size_t header = 0;
  status = data->writeBuffer(&requests, sizeof(requests), &header);
  if (status != OK) return status;
  size_t elements = 0;
  status = ::android::hardware::writeEmbeddedToParcel(requests, data, header, 0, &elements);
  // An element's parent offset is its byte position in the array: element 2 sits at 2 *
  // sizeof(FileTransferRequest). An empty vector skips the loop, and the first failure ends it.
  for (size_t i = 0; status == OK && i < requests.size(); ++i) {
    status = writeEmbeddedToParcel(requests[i], data, elements, i * sizeof(FileTransferRequest));
  }
  return status;
}

status_t writeDeletePathRequest(Parcel* data, int32_t target, const hidl_string& path) {
  status_t status = WriteTokenAndInt32(data, IManagerService::descriptor, target);
  if (status != OK) return status;
  return ::android::hardware::writeStringToParcel(path, data);
}

// The struct is the only argument, so there is no int32 before it and the token is written
// directly.
status_t writeUpdateFirmwareRequest(Parcel* data, const FirmwareUpdateRequest& request) {
  status_t status = data->writeInterfaceToken(IManagerService::descriptor);
  if (status != OK) return status;
  return ::android::hardware::writeStructToParcel(request, data);
}

status_t writeGetThermalConditionRequest(Parcel* data) {
  return data->writeInterfaceToken(IManagerService::descriptor);
}

// The binder is read as nullable, so a request without a callback is not refused here; turning the
// binder into an interface is left to the caller.
status_t readStartServiceRequest(const Parcel& data, int32_t* service, sp<IBinder>* callback) {
  status_t status = ReadTokenAndInt32(data, IManagerService::descriptor, service);
  if (status != OK) return status;
  return data.readNullableStrongBinder(callback);
}

// Serves the five requests that hold just a service number: stop, suspend, standby, resume and the
// dynamic service one. Their parcels look alike, and only the transaction code tells them apart.
status_t readServiceRequest(const Parcel& data, int32_t* service) {
  return ReadTokenAndInt32(data, IManagerService::descriptor, service);
}

// Mirrors writePushFileRequest level by level. The vector is not copied: `*requests` points at the
// bytes that readBuffer returned, so it must not be used after the parcel's data is gone.
status_t readPushFileRequest(const Parcel& data, int32_t* target, const hidl_vec<FileTransferRequest>** requests) {
  status_t status = ReadTokenAndInt32(data, IManagerService::descriptor, target);
  if (status != OK) return status;
  size_t header = 0;
  const void* bytes = nullptr;
  status = data.readBuffer(sizeof(hidl_vec<FileTransferRequest>), &header, &bytes);
  if (status != OK) return status;
  const auto* result = static_cast<const hidl_vec<FileTransferRequest>*>(bytes);
  size_t elements = 0;
  // The element array has to be read before the loop, because the elements may be looked at only
  // once this step has succeeded and `elements` names their parent.
  status = ::android::hardware::readEmbeddedFromParcel(*result, data, header, 0, &elements);
  for (size_t i = 0; status == OK && i < result->size(); ++i) {
    status = readEmbeddedFromParcel((*result)[i], data, elements, i * sizeof(FileTransferRequest));
  }
  // `*requests` is set only when every level was read; `*target` may already have been changed by
  // a read that fails later.
  if (status != OK) return status;
  *requests = result;
  return OK;
}

status_t readDeletePathRequest(const Parcel& data, int32_t* target, const hidl_string** path) {
  status_t status = ReadTokenAndInt32(data, IManagerService::descriptor, target);
  if (status != OK) return status;
  return ::android::hardware::readStringFromParcel(data, path);
}

status_t readUpdateFirmwareRequest(const Parcel& data, const FirmwareUpdateRequest** request) {
  if (!data.enforceInterface(IManagerService::descriptor)) return BAD_TYPE;
  return ::android::hardware::readStructFromParcel(data, request);
}

status_t readGetThermalConditionRequest(const Parcel& data) {
  return data.enforceInterface(IManagerService::descriptor) ? OK : BAD_TYPE;
}

status_t writeOnServiceStartRequest(Parcel* data) {
  return data->writeInterfaceToken(IServiceStatusCallback::descriptor);
}
status_t writeOnServiceEndRequest(Parcel* data, int32_t code) {
  return WriteTokenAndInt32(data, IServiceStatusCallback::descriptor, code);
}
status_t writeOnServiceErrorRequest(Parcel* data, int32_t code) {
  return WriteTokenAndInt32(data, IServiceStatusCallback::descriptor, code);
}

status_t readOnServiceStartRequest(const Parcel& data) {
  return data.enforceInterface(IServiceStatusCallback::descriptor) ? OK : BAD_TYPE;
}

// Reads both the end and the error request, which have the same layout.
status_t readCallbackCodeRequest(const Parcel& data, int32_t* code) {
  return ReadTokenAndInt32(data, IServiceStatusCallback::descriptor, code);
}

status_t writeManagerReply(Parcel* reply, int32_t result) {
  return ::android::hardware::details::writeValueReply(reply, result);
}

status_t writeCallbackReply(Parcel* reply) { return ::android::hardware::details::writeVoidReply(reply); }

status_t writeNullPointerReply(Parcel* reply) { return ::android::hardware::details::writeNullPointerReply(reply); }

// Takes the transaction's own status along with the reply, so that a failed transport and a
// returned value both come back as one Return.
Return<int32_t> readManagerReply(status_t transactStatus, const Parcel& reply) {
  return ::android::hardware::details::readValueReply<int32_t>(transactStatus, reply);
}

Return<void> readCallbackReply(status_t transactStatus, const Parcel& reply) {
  return ::android::hardware::details::readVoidReply(transactStatus, reply);
}

}  // namespace encoding
}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor
