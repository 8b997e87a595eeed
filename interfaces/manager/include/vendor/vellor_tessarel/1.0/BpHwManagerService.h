// The proxy of an IManagerService in another process: each method writes its request, sends it to the
// remote binder and reads the (status, value) of the reply. The static `_hidl_*` functions do the work
// so that the proxy of a derived interface could call them.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_BPHWMANAGERSERVICE_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_BPHWMANAGERSERVICE_H_

#include <vendor/vellor_tessarel/1.0/IManagerService.h>

#include "platform/hidl/base.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

// Lets a client use a remote manager through the same IManagerService interface as a local one.
// Each override has a static counterpart that takes the proxy as a plain IBase and an instrumentor
// pointer, followed by the method's own arguments. Results come wrapped in Return, so a caller has
// to check the call's status before using the number: after a failed transaction there is no
// answer from the manager. Only startService takes a callback object, which makes this process a
// server for the manager's later notifications.
struct BpHwManagerService : public ::android::hidl::base::V1_0::BpHwInterface<IManagerService> {
  using HidlInstrumentor = ::android::hardware::details::HidlInstrumentor;
  using IBase = ::android::hidl::base::V1_0::IBase;
  // Lets template code that is given only the proxy type name the interface behind it.
  typedef IManagerService Pure;

  // Explicit, so that a plain IBinder does not silently turn into a manager proxy where one is
  // expected.
  explicit BpHwManagerService(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

  // `startService` also starts this process's binder thread pool, so that the manager's calls on the
  // callback can come in.
  static ::android::hardware::Return<int32_t> _hidl_startService(IBase* _hidl_this,
                                                                 HidlInstrumentor* _hidl_this_instrumentor,
                                                                 int32_t service,
                                                                 const ::android::sp<IServiceStatusCallback>& callback);
  // Being static, it has no object of its own, and the proxy to call through must come in as
  // `_hidl_this`.
  static ::android::hardware::Return<int32_t> _hidl_stopService(IBase* _hidl_this,
                                                                HidlInstrumentor* _hidl_this_instrumentor,
                                                                int32_t service);
  // Has the same signature as stopService, standby and resume, so calling the wrong one still
  // compiles; on the wire only the transaction code tells them apart.
  static ::android::hardware::Return<int32_t> _hidl_suspend(IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor,
                                                            int32_t service);
  static ::android::hardware::Return<int32_t> _hidl_standby(IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor,
                                                            int32_t service);
  static ::android::hardware::Return<int32_t> _hidl_resume(IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor,
                                                           int32_t service);
  // The whole vector goes out in one call and one number comes back: three requests still give a
  // single result, with no place for a result per request. The written request must fit into
  // binder's limited transaction buffer.
  static ::android::hardware::Return<int32_t> _hidl_pushFile(
      IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor, int32_t target,
      const ::android::hardware::hidl_vec<FileTransferRequest>& requests);
  // The first number is a target, as in pushFile, not a service. Both are int32_t, so the compiler
  // does not notice a mix-up.
  static ::android::hardware::Return<int32_t> _hidl_deletePath(IBase* _hidl_this,
                                                               HidlInstrumentor* _hidl_this_instrumentor,
                                                               int32_t target,
                                                               const ::android::hardware::hidl_string& path);
  // Returns a value, so the call cannot be one-way: the calling thread waits for the manager's
  // reply, however long that takes.
  static ::android::hardware::Return<int32_t> _hidl_updateFirmware(IBase* _hidl_this,
                                                                   HidlInstrumentor* _hidl_this_instrumentor,
                                                                   const FirmwareUpdateRequest& request);
  static ::android::hardware::Return<int32_t> _hidl_useDynamicService(IBase* _hidl_this,
                                                                      HidlInstrumentor* _hidl_this_instrumentor,
                                                                      int32_t service);
  // With no argument to send, the request only has to identify the interface. A transport failure
  // shows in the Return's status, not in the number.
  static ::android::hardware::Return<int32_t> _hidl_getThermalCondition(IBase* _hidl_this,
                                                                        HidlInstrumentor* _hidl_this_instrumentor);

  ::android::hardware::Return<int32_t> startService(int32_t service,
                                                    const ::android::sp<IServiceStatusCallback>& callback) override;
  ::android::hardware::Return<int32_t> stopService(int32_t service) override;
  ::android::hardware::Return<int32_t> suspend(int32_t service) override;
  ::android::hardware::Return<int32_t> standby(int32_t service) override;
  ::android::hardware::Return<int32_t> resume(int32_t service) override;
  ::android::hardware::Return<int32_t> pushFile(
      int32_t target, const ::android::hardware::hidl_vec<FileTransferRequest>& requests) override;
  ::android::hardware::Return<int32_t> deletePath(int32_t target, const ::android::hardware::hidl_string& path) override;
  ::android::hardware::Return<int32_t> updateFirmware(const FirmwareUpdateRequest& request) override;
  ::android::hardware::Return<int32_t> useDynamicService(int32_t service) override;
  ::android::hardware::Return<int32_t> getThermalCondition() override;
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_BPHWMANAGERSERVICE_H_
