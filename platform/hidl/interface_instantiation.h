// The functions of HidlInterface<I, Bp> that need the complete proxy Bp. An interface library includes
// this header in the one source that defines its interface's proxy and instantiates the class there, at
// global scope:
//   INSTANTIATE_HIDL_INTERFACE(IFoo, BpHwFoo);
// (INSTANTIATE_HIDL_INTERFACE_EXTENDING(IFoo, BpHwFoo, IFooEarlier) for a later version of an interface).
// Its clients then link those functions from the library.
#ifndef PLATFORM_HIDL_INTERFACE_INSTANTIATION_H_
#define PLATFORM_HIDL_INTERFACE_INSTANTIATION_H_

#include <string>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/service_manager.h"

namespace android {
namespace hardware {
namespace details {

template <typename I, typename Bp, typename Parent>
Return<sp<I>> HidlInterface<I, Bp, Parent>::castFrom(const sp<IBase>& parent, bool emitError) {
  return castInterface<I, IBase, Bp>(parent, I::descriptor, emitError);
}

template <typename I, typename Bp, typename Parent>
sp<I> HidlInterface<I, Bp, Parent>::tryGetService(const std::string& serviceName, bool getStub) {
  return getServiceInternal<Bp, I>(serviceName, false, getStub);
}

template <typename I, typename Bp, typename Parent>
sp<I> HidlInterface<I, Bp, Parent>::getService(const std::string& serviceName, bool getStub) {
  return getServiceInternal<Bp, I>(serviceName, true, getStub);
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#define INSTANTIATE_HIDL_INTERFACE(I, Bp) template class ::android::hardware::details::HidlInterface<I, Bp>
// The same for an interface that extends an earlier version `Parent` of itself.
#define INSTANTIATE_HIDL_INTERFACE_EXTENDING(I, Bp, Parent) \
  template class ::android::hardware::details::HidlInterface<I, Bp, Parent>

#endif  // PLATFORM_HIDL_INTERFACE_INSTANTIATION_H_
