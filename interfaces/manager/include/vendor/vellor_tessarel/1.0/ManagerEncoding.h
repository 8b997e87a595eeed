// The request and reply encodings of every method of IManagerService and IServiceStatusCallback, which
// the proxies and stubs call.
//
// A request is the interface token (the called interface's descriptor), then the arguments in
// declaration order. A request reader checks the token first (BAD_TYPE, nothing read, on a mismatch) and
// then reads the arguments in order; the first failed read is returned. What a reader gives points into
// the parcel. A reply is a status, then for IManagerService methods the int32 result.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_MANAGERENCODING_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_MANAGERENCODING_H_

#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/types.h>

#include <cstdint>

#include "platform/hidl/binder.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/status.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {
namespace encoding {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;

// IManagerService requests. `writeStartServiceRequest` writes a null callback as a null binder and a
// non-null one as the binder the runtime caches for it (its stub, or a proxy's remote binder); when the
// runtime yields none it answers UNKNOWN_ERROR and the request must not be sent.
status_t writeStartServiceRequest(Parcel* data, int32_t service, const sp<IServiceStatusCallback>& callback);
status_t writeStopServiceRequest(Parcel* data, int32_t service);
status_t writeSuspendRequest(Parcel* data, int32_t service);
status_t writeStandbyRequest(Parcel* data, int32_t service);
status_t writeResumeRequest(Parcel* data, int32_t service);
status_t writePushFileRequest(Parcel* data, int32_t target, const hidl_vec<FileTransferRequest>& requests);
status_t writeDeletePathRequest(Parcel* data, int32_t target, const hidl_string& path);
status_t writeUpdateFirmwareRequest(Parcel* data, const FirmwareUpdateRequest& request);
status_t writeUseDynamicServiceRequest(Parcel* data, int32_t service);
status_t writeGetThermalConditionRequest(Parcel* data);

// The same, read by the stub. The callback comes as a binder (null for a null callback), which the
// stub turns into an IServiceStatusCallback.
status_t readStartServiceRequest(const Parcel& data, int32_t* service, sp<IBinder>* callback);
// stopService, suspend, standby, resume and useDynamicService: the token, then one int32.
status_t readServiceRequest(const Parcel& data, int32_t* service);
status_t readPushFileRequest(const Parcel& data, int32_t* target, const hidl_vec<FileTransferRequest>** requests);
status_t readDeletePathRequest(const Parcel& data, int32_t* target, const hidl_string** path);
status_t readUpdateFirmwareRequest(const Parcel& data, const FirmwareUpdateRequest** request);
status_t readGetThermalConditionRequest(const Parcel& data);

// IServiceStatusCallback requests and their readers.
status_t writeOnServiceStartRequest(Parcel* data);
status_t writeOnServiceEndRequest(Parcel* data, int32_t code);
status_t writeOnServiceErrorRequest(Parcel* data, int32_t code);
status_t readOnServiceStartRequest(const Parcel& data);
// onServiceEnd and onServiceError: the token, then the int32 code.
status_t readCallbackCodeRequest(const Parcel& data, int32_t* code);

// Replies written by the stubs. `writeManagerReply` writes an OK status then the result and answers the
// result's write; `writeNullPointerReply` is the reply of a handler that ended with UNEXPECTED_NULL.
status_t writeManagerReply(Parcel* reply, int32_t result);
status_t writeCallbackReply(Parcel* reply);
status_t writeNullPointerReply(Parcel* reply);

// Replies read by the proxies: `transactStatus` is what the transaction answered. An IManagerService
// call gives (status, value) by these steps: a failed transaction, a status that cannot be read, a
// failed status, and an int32 that cannot be read each give that status with the value 0; otherwise OK
// and the result. A callback call stops after the status.
::android::hardware::Return<int32_t> readManagerReply(status_t transactStatus, const Parcel& reply);
::android::hardware::Return<void> readCallbackReply(status_t transactStatus, const Parcel& reply);

}  // namespace encoding
}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_MANAGERENCODING_H_
