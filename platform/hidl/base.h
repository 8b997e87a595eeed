// The platform's base interface `android.hidl.base@1.0::IBase`, its stub `BnHwBase` (which serves the
// base interface's reserved transaction codes for every interface's stub), its proxy `BpHwBase` (whose
// static `_hidl_*` functions every interface's proxy uses for the base methods), and death recipients.
#ifndef PLATFORM_HIDL_BASE_H_
#define PLATFORM_HIDL_BASE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hidl/binder.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/instrumentor.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/status.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

class IBase;

// The base interface's reserved transaction codes, above the range of interface methods.
enum BaseTransaction : uint32_t {
  kInterfaceChainTransaction = 0x0f000001,
  kDebugTransaction = 0x0f000002,
  kInterfaceDescriptorTransaction = 0x0f000003,
  kHashChainTransaction = 0x0f000004,
  kSetHalInstrumentationTransaction = 0x0f000005,
  kPingTransaction = 0x0f000006,
  kDebugInfoTransaction = 0x0f000007,
  kSyspropsChangedTransaction = 0x0f000008,
};

struct DebugInfo {
  enum class Architecture : int32_t { UNKNOWN = 0, IS_64BIT = 1, IS_32BIT = 2 };
  int32_t pid = 0;
  uint32_t padding = 0;
  uint64_t ptr = 0;
  Architecture arch = Architecture::UNKNOWN;
  uint32_t padding2 = 0;
};
static_assert(sizeof(DebugInfo) == 24, "DebugInfo is 24 bytes");

// Told when a remote object's process goes away, with the cookie given to `linkToDeath`.
struct hidl_death_recipient : public virtual RefBase {
  virtual void serviceDied(uint64_t cookie, const wp<IBase>& who) = 0;
};

class IBase : public virtual RefBase {
 public:
  static const char* descriptor;  // "android.hidl.base@1.0::IBase"
  // The base interface's own hash: the last entry of every interface's hash chain.
  static const hardware::hidl_array<uint8_t, 32> kHash;

  using interfaceChain_cb = std::function<void(const hardware::hidl_vec<hardware::hidl_string>& descriptors)>;
  using interfaceDescriptor_cb = std::function<void(const hardware::hidl_string& descriptor)>;
  using getHashChain_cb = std::function<void(const hardware::hidl_vec<hardware::hidl_array<uint8_t, 32>>& hashchain)>;
  using getDebugInfo_cb = std::function<void(const DebugInfo& info)>;

  // The base operations, in slot order; the defaults are those of a local object.
  virtual bool isRemote() const { return false; }
  virtual hardware::Return<void> interfaceChain(interfaceChain_cb hidl_cb);
  virtual hardware::Return<void> debug(const hardware::hidl_handle& fd,
                                       const hardware::hidl_vec<hardware::hidl_string>& options);
  virtual hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb hidl_cb);
  virtual hardware::Return<void> getHashChain(getHashChain_cb hidl_cb);
  virtual hardware::Return<void> setHALInstrumentation();
  virtual hardware::Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie);
  virtual hardware::Return<void> ping();
  virtual hardware::Return<void> getDebugInfo(getDebugInfo_cb hidl_cb);
  virtual hardware::Return<void> notifySyspropsChanged();
  virtual hardware::Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient);

  ~IBase() override = default;

  static hardware::Return<sp<IBase>> castFrom(const sp<IBase>& parent, bool emitError = false);
};

// Hands a binder's death to a HIDL death recipient, with its cookie and the interface it watched.
class hidl_binder_death_recipient : public hardware::IBinder::DeathRecipient {
 public:
  hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie, const sp<IBase>& base);
  void binderDied(const wp<hardware::IBinder>& who) override;
  wp<hidl_death_recipient> getRecipient() const { return recipient_; }

 private:
  const wp<hidl_death_recipient> recipient_;
  const uint64_t cookie_;
  const wp<IBase> base_;
};

// The stub of the base interface: serves the reserved codes on the implementation; every other code is
// UNKNOWN_TRANSACTION. Interface stubs pass the codes they do not know to it.
class BnHwBase : public hardware::BHwBinder, public hardware::details::HidlInstrumentor {
 public:
  explicit BnHwBase(const sp<IBase>& impl);
  BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interface);

  const sp<IBase>& getImpl() const { return impl_; }

  status_t onTransact(uint32_t code, const hardware::Parcel& data, hardware::Parcel* reply, uint32_t flags,
                      TransactCallback callback) override;

 protected:
  ~BnHwBase() override;

 private:
  const sp<IBase> impl_;
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public hardware::BpHwRefBase {
 public:
  explicit BpInterface(const sp<hardware::IBinder>& remote) : hardware::BpHwRefBase(remote) {}
  bool isRemote() const override { return true; }
};

// Proxy of an object seen only as IBase (what a lookup gives before it is cast).
class BpHwBase : public BpInterface<IBase>, public hardware::details::HidlInstrumentor {
 public:
  explicit BpHwBase(const sp<hardware::IBinder>& remote);

  // The base methods over the reserved codes; `_hidl_this` is any interface proxy (a BpHwRefBase).
  static hardware::Return<void> _hidl_interfaceChain(IBase* _hidl_this, HidlInstrumentor* instrumentor,
                                                     interfaceChain_cb hidl_cb);
  static hardware::Return<void> _hidl_debug(IBase* _hidl_this, HidlInstrumentor* instrumentor,
                                            const hardware::hidl_handle& fd,
                                            const hardware::hidl_vec<hardware::hidl_string>& options);
  static hardware::Return<void> _hidl_interfaceDescriptor(IBase* _hidl_this, HidlInstrumentor* instrumentor,
                                                          interfaceDescriptor_cb hidl_cb);
  static hardware::Return<void> _hidl_getHashChain(IBase* _hidl_this, HidlInstrumentor* instrumentor,
                                                   getHashChain_cb hidl_cb);
  static hardware::Return<void> _hidl_setHALInstrumentation(IBase* _hidl_this, HidlInstrumentor* instrumentor);
  static hardware::Return<void> _hidl_ping(IBase* _hidl_this, HidlInstrumentor* instrumentor);
  static hardware::Return<void> _hidl_getDebugInfo(IBase* _hidl_this, HidlInstrumentor* instrumentor,
                                                   getDebugInfo_cb hidl_cb);
  static hardware::Return<void> _hidl_notifySyspropsChanged(IBase* _hidl_this, HidlInstrumentor* instrumentor);

  hardware::Return<void> interfaceChain(interfaceChain_cb hidl_cb) override;
  hardware::Return<void> debug(const hardware::hidl_handle& fd,
                               const hardware::hidl_vec<hardware::hidl_string>& options) override;
  hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb hidl_cb) override;
  hardware::Return<void> getHashChain(getHashChain_cb hidl_cb) override;
  hardware::Return<void> setHALInstrumentation() override;
  hardware::Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override;
  hardware::Return<void> ping() override;
  hardware::Return<void> getDebugInfo(getDebugInfo_cb hidl_cb) override;
  hardware::Return<void> notifySyspropsChanged() override;
  hardware::Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override;

 protected:
  void onLastStrongRef(const void* id) override;

 private:
  std::mutex mutex_;
  std::vector<sp<hidl_binder_death_recipient>> death_recipients_;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

#endif  // PLATFORM_HIDL_BASE_H_
