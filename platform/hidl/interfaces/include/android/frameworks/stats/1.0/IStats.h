// IStats: the platform statistics service. This system sends only `reportHardwareFailed` (code 2);
// code 1 is a report it never sends, which the stub answers as an unknown transaction.
#ifndef ANDROID_FRAMEWORKS_STATS_V1_0_ISTATS_H_
#define ANDROID_FRAMEWORKS_STATS_V1_0_ISTATS_H_

#include <android/frameworks/stats/1.0/types.h>

#include <cstdint>
#include <string>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/status.h"

namespace android {
namespace frameworks {
namespace stats {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::Return;

struct BpHwStats;

struct IStats : public ::android::hardware::details::HidlInterface<IStats, BpHwStats> {
  static const char* descriptor;  // "android.frameworks.stats@1.0::IStats"
  // SHA-256 of platform/hidl/interfaces/stats/hal/IStats.hal.
  static const hidl_array<uint8_t, 32> kHash;

  enum : uint32_t { kReportHardwareFailed = 2 };

  virtual Return<void> reportHardwareFailed(const HardwareFailed& hardwareFailed) = 0;
  ~IStats() override = default;
};

// Proxy: the token and the record's three 32-bit fields in order; the reply is a status.
struct BpHwStats : public ::android::hidl::base::V1_0::BpHwInterface<IStats> {
  typedef IStats Pure;
  explicit BpHwStats(const sp<::android::hardware::IBinder>& _hidl_impl);
  Return<void> reportHardwareFailed(const HardwareFailed& hardwareFailed) override;
};

// Stub: a wrong token answers BAD_TYPE, a short request the read's error; code 1 answers
// UNKNOWN_TRANSACTION.
struct BnHwStats : public ::android::hardware::details::BnHwInterface<IStats> {
  explicit BnHwStats(const sp<IStats>& _hidl_impl);
  ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                 ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                 TransactCallback _hidl_cb) override;
};

struct BsStats : public ::android::hardware::details::BsPassthrough<IStats> {
  typedef IStats Pure;
  explicit BsStats(const sp<IStats> impl);
  Return<void> reportHardwareFailed(const HardwareFailed& hardwareFailed) override;
};

}  // namespace V1_0
}  // namespace stats
}  // namespace frameworks
}  // namespace android

#endif  // ANDROID_FRAMEWORKS_STATS_V1_0_ISTATS_H_
