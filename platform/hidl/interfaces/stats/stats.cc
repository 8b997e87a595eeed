// IStats: descriptor and hash, proxy, stub, pass-through wrapper and the registration of its factories.
#include <android/frameworks/stats/1.0/IStats.h>

#include "platform/hidl/interface_instantiation.h"

namespace android {
namespace frameworks {
namespace stats {
namespace V1_0 {

using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::BnHwBase;
namespace details = ::android::hardware::details;

// BpHwStats writes this text as the interface token and ReportHardwareFailedHandler refuses a call
// whose token differs, so both ends of a connection must agree on it to the letter. EraseFactories
// also uses it as its key.
const char* IStats::descriptor = "android.frameworks.stats@1.0::IStats";

const hidl_array<uint8_t, 32> IStats::kHash = {{
    0xab, 0x79, 0x4a, 0xc4, 0x30, 0x6a, 0x86, 0xd4, 0x00, 0x59, 0x54, 0x6c, 0xb2, 0xfb, 0xda, 0x48,
    0x1f, 0x43, 0xa8, 0xc7, 0x0f, 0xa8, 0x53, 0x15, 0xb6, 0x67, 0xcf, 0xc9, 0xf9, 0x00, 0xe1, 0x70,
}};

namespace {

// Joined by "::", the package and the interface name give exactly IStats::descriptor, so the three
// strings have to change together.
constexpr char kPackage[] = "android.frameworks.stats@1.0";
constexpr char kInterfaceName[] = "IStats";

// Takes slot 0 of the handler table in onTransact and answers with an error without touching
// either parcel.
status_t UnknownHandler(BnHwBase*, const Parcel&, Parcel*, IBinder::TransactCallback) {
  return ::android::UNKNOWN_TRANSACTION;
}

status_t ReportHardwareFailedHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  // The token has to be read first: enforceInterface moves the read position past it, leaving the
  // three integers next. On a mismatch the implementation is not called.
  if (!data.enforceInterface(IStats::descriptor)) return ::android::BAD_TYPE;
  int32_t type = 0, location = 0, code = 0;
  // Each read runs only if the one before it succeeded, so a parcel cut short returns the first
  // error and no half-filled record reaches the implementation.
  status_t status = data.readInt32(&type);
  if (status == ::android::OK) status = data.readInt32(&location);
  if (status == ::android::OK) status = data.readInt32(&code);
  if (status != ::android::OK) return status;
  HardwareFailed record;
  // These casts reverse the ones in BpHwStats::reportHardwareFailed, which sends both enums as
  // int32.
  record.hardwareType = static_cast<HardwareFailed::HardwareType>(type);
  record.hardwareLocation = location;
  record.errorCode = static_cast<HardwareFailed::HardwareErrorCode>(code);
  IStats* impl = details::BnHwInterface<IStats>::ImplOf(stub);
  return details::ServeVoidCall(kInterfaceName, "reportHardwareFailed", reply,
                                [&] { return impl->reportHardwareFailed(record); });
}

}  // namespace

BpHwStats::BpHwStats(const sp<IBinder>& _hidl_impl) : BpHwInterface<IStats>(_hidl_impl, kPackage, kInterfaceName) {}

Return<void> BpHwStats::reportHardwareFailed(const HardwareFailed& hardwareFailed) {
  return details::CallRemote<Return<void>>(
      this, kInterfaceName, "reportHardwareFailed", IStats::kReportHardwareFailed,
      [&](Parcel* data) {
        // Token, type, location, code: this order is the contract with
        // ReportHardwareFailedHandler. All three fields are int32, so swapping two of them on one
        // side only would still decode without an error, but into the wrong fields.
        status_t status = data->writeInterfaceToken(IStats::descriptor);
        if (status == ::android::OK) status = data->writeInt32(static_cast<int32_t>(hardwareFailed.hardwareType));
        if (status == ::android::OK) status = data->writeInt32(hardwareFailed.hardwareLocation);
        if (status == ::android::OK) status = data->writeInt32(static_cast<int32_t>(hardwareFailed.errorCode));
        return status;
      },
      false, &details::readVoidReply);
}

BnHwStats::BnHwStats(const sp<IStats>& _hidl_impl) : BnHwInterface<IStats>(_hidl_impl, kPackage, kInterfaceName) {}

status_t BnHwStats::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  static const Handler kHandlers[] = {&UnknownHandler, &ReportHardwareFailedHandler};
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

BsStats::BsStats(const sp<IStats> impl) : BsPassthrough<IStats>(impl, kPackage, kInterfaceName) {}

Return<void> BsStats::reportHardwareFailed(const HardwareFailed& hardwareFailed) {
  // The section is a local object, so it stays alive until the forwarded call below has returned.
  // No parcel is involved on this path.
  details::HalTraceSection section(kInterfaceName, "reportHardwareFailed", "passthrough");
  return getImpl()->reportHardwareFailed(hardwareFailed);
}

namespace {

// Runs when the library is loaded, ahead of constructors with a higher priority number or none.
// The descriptor can be used this early because a pointer to a string literal needs no run-time
// initialisation.
__attribute__((constructor(201))) void static_constructor() { details::RegisterFactories<IStats, BnHwStats, BsStats>(); }
// Priorities work in reverse for destructors, so this runs after those with a higher number.
__attribute__((destructor(201))) void static_destructor() { details::EraseFactories(IStats::descriptor); }

}  // namespace

}  // namespace V1_0
}  // namespace stats
}  // namespace frameworks
}  // namespace android

INSTANTIATE_HIDL_INTERFACE(::android::frameworks::stats::V1_0::IStats, ::android::frameworks::stats::V1_0::BpHwStats);
