/*
 * Implements the HIDL base interface at both ends of a binder call. A call on a proxy goes through
 * a static function to CallBase, which writes the IBase token and the arguments, transacts on the
 * remote binder and decodes the reply. BnHwBase::onTransact checks that token, runs the call on
 * the implementation and, for a two-way call, writes a status followed by the result. The two ends
 * must agree on code, token and field order. Death links stay out of this path: a proxy links an
 * adapter to the remote binder and tracks it under a mutex.
 */
#include "platform/hidl/base.h"

#include <android/log.h>

#include <utility>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/sysprop_change.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using hardware::hidl_array;
using hardware::hidl_handle;
using hardware::hidl_string;
using hardware::hidl_vec;
using hardware::Parcel;
using hardware::Return;
using hardware::Status;
using hardware::Void;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

// SHA-256 of platform/hidl/definitions/android.hidl.base@1.0-IBase.hal.
const hidl_array<uint8_t, 32> IBase::kHash = {{
    0xde, 0xbd, 0xf0, 0x63, 0x2f, 0x6d, 0xf5, 0x6c, 0x33, 0xa3, 0x00, 0xa3, 0x0c, 0x79, 0xdf, 0xd9,
    0xf2, 0xad, 0xe2, 0xf7, 0xcd, 0x97, 0x68, 0xf4, 0x88, 0x40, 0x44, 0x61, 0xca, 0x97, 0x60, 0xed,
}};

Return<void> IBase::interfaceChain(interfaceChain_cb hidl_cb) {
  hidl_cb(hidl_vec<hidl_string>{hidl_string(descriptor)});
  return Void();
}

Return<void> IBase::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Void(); }

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb hidl_cb) {
  hidl_cb(hidl_string(descriptor));
  return Void();
}

Return<void> IBase::getHashChain(getHashChain_cb hidl_cb) {
  hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>{kHash});
  return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

// A local object cannot outlive its own process, so the recipient is not recorded and will not be
// told; the result merely says whether one was given.
Return<bool> IBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t) { return recipient != nullptr; }

Return<void> IBase::ping() { return Void(); }

// The defaults identify no process or object: a client of an implementation that does not override
// this gets pid -1 and ptr 0, even through the stub.
Return<void> IBase::getDebugInfo(getDebugInfo_cb hidl_cb) {
  DebugInfo info;
  info.pid = -1;
  info.ptr = 0;
  info.arch = DebugInfo::Architecture::IS_64BIT;
  hidl_cb(info);
  return Void();
}

Return<void> IBase::notifySyspropsChanged() {
  report_sysprop_change();
  return Void();
}

Return<bool> IBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) { return recipient != nullptr; }

Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool) { return parent; }

// The adapter holds both the recipient and the interface weakly. The proxy keeps its adapters in
// death_recipients_, so a strong reference back to the proxy would form a cycle and neither would
// be freed.
hidl_binder_death_recipient::hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                                         const sp<IBase>& base)
    : recipient_(recipient), cookie_(cookie), base_(base) {}

void hidl_binder_death_recipient::binderDied(const wp<hardware::IBinder>&) {
  sp<hidl_death_recipient> recipient = recipient_.promote();
  if (recipient != nullptr) recipient->serviceDied(cookie_, base_);
}

namespace {

// The status_t that stands for a failed local call.
status_t ErrorOf(const Status& status) {
  // A call can fail without a transport error, for example with an exception status. Passing on
  // its OK would make the stub report success, so UNKNOWN_ERROR takes its place.
  return status.transactionError() != OK ? status.transactionError() : UNKNOWN_ERROR;
}

status_t WriteHashChain(const hidl_vec<hidl_array<uint8_t, 32>>& chain, Parcel* reply) {
  size_t handle = 0;
  status_t status = reply->writeBuffer(&chain, sizeof(chain), &handle);
  if (status != OK) return status;
  size_t elements = 0;
  return writeEmbeddedToParcel(chain, reply, handle, 0, &elements);
}

// Mirrors WriteHashChain: the vector header first, then the elements embedded in it. The result
// points into the parcel's memory and is not a copy, so it must be used while the reply is still
// alive.
status_t ReadHashChain(const Parcel& reply, const hidl_vec<hidl_array<uint8_t, 32>>** chain) {
  size_t handle = 0;
  const void* header = nullptr;
  status_t status = reply.readBuffer(sizeof(hidl_vec<hidl_array<uint8_t, 32>>), &handle, &header);
  if (status != OK) return status;
  const auto* result = static_cast<const hidl_vec<hidl_array<uint8_t, 32>>*>(header);
  size_t elements = 0;
  status = readEmbeddedFromParcel(*result, reply, handle, 0, &elements);
  if (status != OK) return status;
  *chain = result;
  return OK;
}

}  // namespace

BnHwBase::BnHwBase(const sp<IBase>& impl) : BnHwBase(impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interface)
    : hardware::details::HidlInstrumentor(package, interface), impl_(impl) {}

BnHwBase::~BnHwBase() = default;

status_t BnHwBase::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                              TransactCallback callback) {
  // The reserved codes are contiguous, 0x0f000001 to 0x0f000008, so a range test is enough; a
  // ninth code would need the upper bound moved as well as a new case.
  const bool known = code >= kInterfaceChainTransaction && code <= kSyspropsChangedTransaction;
  if (!known) return UNKNOWN_TRANSACTION;
  // The token is that of IBase even when impl_ is a more derived interface, because CallBase
  // writes this one for the reserved codes. It is checked before the arguments are read, as it
  // precedes them in the parcel.
  if (!data.enforceInterface(IBase::descriptor)) return BAD_TYPE;
  status_t status = OK;
  switch (code) {
    case kInterfaceChainTransaction: {
      hidl_vec<hidl_string> chain;
      // The value is copied out because the callback's argument need not outlive the callback. An
      // implementation that returns ok without calling back makes the client see an empty list
      // rather than an error.
      Return<void> ret = impl_->interfaceChain([&](const hidl_vec<hidl_string>& value) { chain = value; });
      if (!ret.isOk()) return ErrorOf(ret.getStatus());
      status = writeToParcel(Status::ok(), reply);
      if (status == OK) status = writeStringVectorToParcel(chain, reply);
      break;
    }
    case kDebugTransaction: {
      const native_handle_t* fd = nullptr;
      const hidl_vec<hidl_string>* options = nullptr;
      // NoDup leaves the descriptors with the parcel, so an implementation that wants one after
      // the call must duplicate it. The handle is read before the options, the order in which
      // _hidl_debug writes them.
      status = data.readNullableNativeHandleNoDup(&fd);
      if (status == OK) status = readStringVectorFromParcel(data, &options);
      if (status != OK) return status;
      Return<void> ret = impl_->debug(hidl_handle(fd), *options);
      // The outcome is not passed on: once the arguments are read, a failed debug call does not
      // change the status sent to the client.
      ret.isOk();
      status = writeToParcel(Status::ok(), reply);
      break;
    }
    case kInterfaceDescriptorTransaction: {
      hidl_string name;
      Return<void> ret = impl_->interfaceDescriptor([&](const hidl_string& value) { name = value; });
      if (!ret.isOk()) return ErrorOf(ret.getStatus());
      status = writeToParcel(Status::ok(), reply);
      if (status == OK) status = writeStringToParcel(name, reply);
      break;
    }
    case kHashChainTransaction: {
      hidl_vec<hidl_array<uint8_t, 32>> chain;
      Return<void> ret = impl_->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& value) { chain = value; });
      if (!ret.isOk()) return ErrorOf(ret.getStatus());
      status = writeToParcel(Status::ok(), reply);
      if (status == OK) status = WriteHashChain(chain, reply);
      break;
    }
    case kSetHalInstrumentationTransaction: {
      impl_->setHALInstrumentation().isOk();
      status = writeToParcel(Status::ok(), reply);
      break;
    }
    case kPingTransaction: {
      impl_->ping().isOk();
      status = writeToParcel(Status::ok(), reply);
      break;
    }
    case kDebugInfoTransaction: {
      DebugInfo info;
      Return<void> ret = impl_->getDebugInfo([&](const DebugInfo& value) { info = value; });
      if (!ret.isOk()) return ErrorOf(ret.getStatus());
      size_t handle = 0;
      status = writeToParcel(Status::ok(), reply);
      // DebugInfo holds no pointers, so its 24 bytes (4 + 4 + 8 + 4 + 4, padding fields included)
      // travel as one flat buffer. The proxy reads the same size, so the struct layout is part of
      // the wire format.
      if (status == OK) status = reply->writeBuffer(&info, sizeof(info), &handle);
      break;
    }
    case kSyspropsChangedTransaction: {
      // One-way: no reply.
      impl_->notifySyspropsChanged().isOk();
      return OK;
    }
  }
  if (status != OK) return status;
  if (callback) callback(*reply);
  return OK;
}

namespace {

// The remote binder of a proxy, or null for an object that is not one.
sp<hardware::IBinder> RemoteOf(IBase* object) {
  // IBase and BpHwRefBase are separate bases that a proxy inherits side by side, so this cross
  // cast needs dynamic_cast; it gives null for a local object and for a null pointer.
  auto* ref = dynamic_cast<hardware::BpHwRefBase*>(object);
  return ref != nullptr ? ref->remote() : nullptr;
}

// Sends a base request (the token alone, or what `write` adds) and reads the reply's status; `read`
// then reads the value. The (status) result follows the usual steps: transport error, status read
// error, failed status, value read error.
Return<void> CallBase(IBase* object, uint32_t code, const std::function<status_t(Parcel*)>& write,
                      const std::function<status_t(const Parcel&)>& read, bool oneway = false) {
  sp<hardware::IBinder> remote = RemoteOf(object);
  if (remote == nullptr) return Status::fromStatusT(INVALID_OPERATION);
  Parcel data;
  status_t status = data.writeInterfaceToken(IBase::descriptor);
  if (status == OK && write) status = write(&data);
  if (status != OK) return Status::fromStatusT(status);
  Parcel reply;
  status = remote->transact(code, data, &reply, oneway ? uint32_t{hardware::IBinder::FLAG_ONEWAY} : uint32_t{0});
  if (status != OK) return Status::fromStatusT(status);
  // The stub writes nothing for a one-way call, so there is no status to read. Ok here means that
  // transact accepted the request, not that it was carried out.
  if (oneway) return Void();
  Status reply_status;
  status = readFromParcel(&reply_status, reply);
  if (status != OK) return Status::fromStatusT(status);
  if (!reply_status.isOk()) return reply_status;
  if (read) {
    status = read(reply);
    if (status != OK) return Status::fromStatusT(status);
  }
  return Void();
}

}  // namespace

BpHwBase::BpHwBase(const sp<hardware::IBinder>& remote)
    : BpInterface<IBase>(remote), hardware::details::HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

// Static and taking an IBase, so that proxies not derived from BpHwBase can share it. hidl_cb runs
// before this returns, and just after a successful read, so the caller must check the result. The
// vector it gets belongs to the reply, which is gone once CallBase returns.
Return<void> BpHwBase::_hidl_interfaceChain(IBase* _hidl_this, HidlInstrumentor*, interfaceChain_cb hidl_cb) {
  return CallBase(_hidl_this, kInterfaceChainTransaction, nullptr, [&](const Parcel& reply) {
    const hidl_vec<hidl_string>* chain = nullptr;
    status_t status = hardware::readStringVectorFromParcel(reply, &chain);
    if (status == OK) hidl_cb(*chain);
    return status;
  });
}

Return<void> BpHwBase::_hidl_debug(IBase* _hidl_this, HidlInstrumentor*, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
  return CallBase(
      _hidl_this, kDebugTransaction,
      [&](Parcel* data) {
        status_t status = data->writeNativeHandleNoDup(fd.getNativeHandle());
        if (status == OK) status = hardware::writeStringVectorToParcel(options, data);
        return status;
      },
      nullptr);
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IBase* _hidl_this, HidlInstrumentor*,
                                                 interfaceDescriptor_cb hidl_cb) {
  return CallBase(_hidl_this, kInterfaceDescriptorTransaction, nullptr, [&](const Parcel& reply) {
    const hidl_string* name = nullptr;
    status_t status = hardware::readStringFromParcel(reply, &name);
    if (status == OK) hidl_cb(*name);
    return status;
  });
}

Return<void> BpHwBase::_hidl_getHashChain(IBase* _hidl_this, HidlInstrumentor*, getHashChain_cb hidl_cb) {
  return CallBase(_hidl_this, kHashChainTransaction, nullptr, [&](const Parcel& reply) {
    const hidl_vec<hidl_array<uint8_t, 32>>* chain = nullptr;
    status_t status = ReadHashChain(reply, &chain);
    if (status == OK) hidl_cb(*chain);
    return status;
  });
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(IBase* _hidl_this, HidlInstrumentor*) {
  return CallBase(_hidl_this, kSetHalInstrumentationTransaction, nullptr, nullptr);
}

Return<void> BpHwBase::_hidl_ping(IBase* _hidl_this, HidlInstrumentor*) {
  return CallBase(_hidl_this, kPingTransaction, nullptr, nullptr);
}

Return<void> BpHwBase::_hidl_getDebugInfo(IBase* _hidl_this, HidlInstrumentor*, getDebugInfo_cb hidl_cb) {
  return CallBase(_hidl_this, kDebugInfoTransaction, nullptr, [&](const Parcel& reply) {
    size_t handle = 0;
    const void* info = nullptr;
    status_t status = reply.readBuffer(sizeof(DebugInfo), &handle, &info);
    if (status == OK) hidl_cb(*static_cast<const DebugInfo*>(info));
    return status;
  });
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(IBase* _hidl_this, HidlInstrumentor*) {
  return CallBase(_hidl_this, kSyspropsChangedTransaction, nullptr, nullptr, /*oneway=*/true);
}

Return<void> BpHwBase::interfaceChain(interfaceChain_cb hidl_cb) { return _hidl_interfaceChain(this, this, hidl_cb); }
Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
  return _hidl_debug(this, this, fd, options);
}
Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb hidl_cb) {
  return _hidl_interfaceDescriptor(this, this, hidl_cb);
}
Return<void> BpHwBase::getHashChain(getHashChain_cb hidl_cb) { return _hidl_getHashChain(this, this, hidl_cb); }
Return<void> BpHwBase::setHALInstrumentation() { return _hidl_setHALInstrumentation(this, this); }
Return<void> BpHwBase::ping() { return _hidl_ping(this, this); }
Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb hidl_cb) { return _hidl_getDebugInfo(this, this, hidl_cb); }
Return<void> BpHwBase::notifySyspropsChanged() { return _hidl_notifySyspropsChanged(this, this); }

Return<bool> BpHwBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
  if (recipient == nullptr) return false;
  // Takes effect at the first start; later calls do nothing. A setThreadPoolConfiguration that
  // comes after this is ignored, so configure the pool before linking.
  hardware::ProcessState::self()->startThreadPool();
  sp<hidl_binder_death_recipient> adapter = new hidl_binder_death_recipient(recipient, cookie, this);
  std::lock_guard<std::mutex> lock(mutex_);
  if (remote()->linkToDeath(adapter) != OK) return false;
  death_recipients_.push_back(adapter);
  return true;
}

Return<bool> BpHwBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches from the newest link: if one recipient was linked with cookie 1 and then cookie 2,
  // the first unlink removes the link for 2 and the next one the link for 1.
  for (size_t i = death_recipients_.size(); i-- > 0;) {
    if (death_recipients_[i]->getRecipient() == recipient.get()) {
      // The adapter alone identifies the link, as linkToDeath registered it with the default null
      // cookie. The entry is erased even when the remote answers with an error such as
      // DEAD_OBJECT.
      const status_t status = remote()->unlinkToDeath(death_recipients_[i]);
      death_recipients_.erase(death_recipients_.begin() + static_cast<std::ptrdiff_t>(i));
      return status == OK;
    }
  }
  return false;
}

// Drops the adapters when the last strong reference goes; the inner scope releases the mutex
// before the base class handler runs.
void BpHwBase::onLastStrongRef(const void* id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    death_recipients_.clear();
  }
  BpInterface<IBase>::onLastStrongRef(id);
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
