// android.hardware.neuralnetworks@1.0: descriptors and hashes, the parcel forms of Model and Request,
// the proxies and stubs of the four interfaces and the registration of the stubs' factories.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/hidl/interface_instantiation.h"

namespace android {
namespace hardware {
namespace neuralnetworks {
namespace V1_0 {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

// Carries four interfaces across binder as flat parcels. A proxy method goes through Call, which
// writes the interface token and the arguments, sends them and hands the reply to a reader. On the
// other side a stub's onTransact leads to a handler that checks the token, reads the arguments in
// the same order and calls the implementation. Writers and readers form pairs, so a field added or
// moved in one must change in the other too. Callbacks and prepared models travel as binders, so
// calls also run back towards the process that made the first one.
const char* IExecutionCallback::descriptor = "android.hardware.neuralnetworks@1.0::IExecutionCallback";
const char* IPreparedModel::descriptor = "android.hardware.neuralnetworks@1.0::IPreparedModel";
const char* IPreparedModelCallback::descriptor = "android.hardware.neuralnetworks@1.0::IPreparedModelCallback";
const char* IDevice::descriptor = "android.hardware.neuralnetworks@1.0::IDevice";

// SHA-256 of the definitions in platform/hidl/interfaces/neuralnetworks/hal/.
const hidl_array<uint8_t, 32> IExecutionCallback::kHash = {{
    0x51, 0xbe, 0x1d, 0xa8, 0x38, 0x14, 0x76, 0xa7, 0x68, 0xa9, 0xe1, 0x40, 0x8e, 0xde, 0x4f, 0xfc,
    0x0c, 0xde, 0xad, 0x57, 0x65, 0x65, 0x97, 0x85, 0x27, 0x33, 0x50, 0x05, 0xa7, 0x23, 0x6b, 0xf4,
}};
const hidl_array<uint8_t, 32> IPreparedModel::kHash = {{
    0xc9, 0xfe, 0x9d, 0x25, 0x4a, 0x65, 0x71, 0x9f, 0x75, 0xe0, 0x17, 0x8e, 0xe5, 0x50, 0xcf, 0x0c,
    0x2f, 0xe7, 0xa2, 0xaa, 0x69, 0x0e, 0x8d, 0x96, 0x63, 0x64, 0xc9, 0x93, 0x88, 0x62, 0x9a, 0x3a,
}};
const hidl_array<uint8_t, 32> IPreparedModelCallback::kHash = {{
    0x87, 0x13, 0xef, 0x14, 0x32, 0x7c, 0xa9, 0x59, 0x84, 0x7b, 0x83, 0xf1, 0xb8, 0x19, 0x76, 0x68,
    0xdf, 0x8e, 0x91, 0x66, 0xbc, 0x0a, 0x31, 0x86, 0x96, 0x7c, 0x5e, 0xe2, 0x8b, 0x6f, 0x57, 0x11,
}};
const hidl_array<uint8_t, 32> IDevice::kHash = {{
    0x9f, 0x70, 0x7f, 0x57, 0x59, 0x25, 0xf5, 0x9b, 0xd8, 0xde, 0x57, 0x99, 0xd9, 0x6e, 0x4e, 0x1f,
    0x13, 0x30, 0xd7, 0x21, 0x2f, 0xb3, 0x0f, 0x4b, 0x35, 0x88, 0xe5, 0xb4, 0xe3, 0xa7, 0x8d, 0x25,
}};

namespace {

// Given to the base class of the proxies and stubs together with the interface's short name.
constexpr char kPackage[] = "android.hardware.neuralnetworks@1.0";

// Values.

// A count of elements that each take at least four bytes of the stream: more than the parcel holds is
// BAD_VALUE.
status_t readCount(const Parcel& parcel, uint32_t* count) {
  status_t status = parcel.readUint32(count);
  if (status != OK) return status;
  // Taken after the count itself has been read, so `left` covers only the bytes that can hold
  // elements.
  const size_t left = parcel.dataSize() - parcel.dataPosition();
  // Dividing the bytes left avoids the overflow that multiplying the count could cause: 0x40000000
  // * 4 wraps to 0 in 32 bits. With 40 bytes left, a count of 10 passes and 11 is BAD_VALUE. The
  // rejected number stays in `*count`, so callers must test the status before they use it.
  return *count <= left / 4 ? OK : BAD_VALUE;
}

// An empty vector is written as the single word 0. The vector {2, 3} becomes the three words 2, 2,
// 3.
status_t writeU32s(const hidl_vec<uint32_t>& values, Parcel* parcel) {
  status_t status = parcel->writeUint32(static_cast<uint32_t>(values.size()));
  for (size_t i = 0; status == OK && i < values.size(); ++i) status = parcel->writeUint32(values[i]);
  return status;
}
status_t readU32s(const Parcel& parcel, hidl_vec<uint32_t>* out) {
  uint32_t count = 0;
  status_t status = readCount(parcel, &count);
  if (status != OK) return status;
  // The size is bounded by readCount, so this allocates no more than the parcel's remaining bytes
  // could fill.
  out->resize(count);
  for (uint32_t i = 0; status == OK && i < count; ++i) status = parcel.readUint32(&(*out)[i]);
  return status;
}

status_t writeLocation(const DataLocation& location, Parcel* parcel) {
  status_t status = parcel->writeUint32(location.poolIndex);
  if (status == OK) status = parcel->writeUint32(location.offset);
  if (status == OK) status = parcel->writeUint32(location.length);
  return status;
}
// The numbers are not compared with a pool here, as the pools come later in the stream.
status_t readLocation(const Parcel& parcel, DataLocation* location) {
  status_t status = parcel.readUint32(&location->poolIndex);
  if (status == OK) status = parcel.readUint32(&location->offset);
  if (status == OK) status = parcel.readUint32(&location->length);
  return status;
}

status_t writePools(const hidl_vec<hidl_memory>& pools, Parcel* parcel) {
  status_t status = parcel->writeUint32(static_cast<uint32_t>(pools.size()));
  for (size_t i = 0; status == OK && i < pools.size(); ++i) {
    // A pool without a handle has nothing to share. The parcel is left half written by this
    // return, which does no harm in a proxy call because Call drops it without sending.
    if (pools[i].handle() == nullptr) return BAD_VALUE;
    // The handle is written without duplicating its descriptors, so the pools must stay alive
    // until the transaction is over. Call sends the parcel before the proxy method returns, while
    // the caller's reference still holds them.
    status = parcel->writeNativeHandleNoDup(pools[i].handle());
    if (status == OK) status = parcel->writeUint64(pools[i].size());
    if (status == OK) status = parcel->writeCString(pools[i].name().c_str());
  }
  return status;
}
status_t readPools(const Parcel& parcel, hidl_vec<hidl_memory>* out) {
  uint32_t count = 0;
  status_t status = readCount(parcel, &count);
  if (status != OK) return status;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The handle and the name are borrowed from the parcel. The hidl_memory built from them below
    // has its own copies, so the result can outlive the parcel.
    const native_handle_t* handle = nullptr;
    uint64_t size = 0;
    const char* name = nullptr;
    status = parcel.readNativeHandleNoDup(&handle);
    if (status == OK) status = parcel.readUint64(&size);
    if (status == OK) status = parcel.readCString(&name);
    // Must come before the hidl_memory is built: after a failed read the handle or the name may
    // still be null.
    if (status != OK) return status;
    (*out)[i] = hidl_memory(hidl_string(name), handle, size);
    if (!(*out)[i].valid()) return NO_MEMORY;  // the descriptors could not be duplicated
  }
  return OK;
}

status_t writeArguments(const hidl_vec<RequestArgument>& arguments, Parcel* parcel) {
  status_t status = parcel->writeUint32(static_cast<uint32_t>(arguments.size()));
  // Each argument goes out as the flag, the location and then the dimensions, the order in which
  // readArguments takes them back. The loop condition stops at the first failed write and keeps
  // its status.
  for (size_t i = 0; status == OK && i < arguments.size(); ++i) {
    status = parcel->writeBool(arguments[i].hasNoValue);
    if (status == OK) status = writeLocation(arguments[i].location, parcel);
    if (status == OK) status = writeU32s(arguments[i].dimensions, parcel);
  }
  return status;
}
status_t readArguments(const Parcel& parcel, hidl_vec<RequestArgument>* out) {
  uint32_t count = 0;
  status_t status = readCount(parcel, &count);
  if (status != OK) return status;
  // The count check is only a first bound here. An argument needs at least 16 bytes for its
  // location and dimension count, so 80 bytes left admit a count of 20 although no more than five
  // can fit. The reads below then run out of data and end the loop with their error.
  out->resize(count);
  for (uint32_t i = 0; status == OK && i < count; ++i) {
    RequestArgument& argument = (*out)[i];
    status = parcel.readBool(&argument.hasNoValue);
    if (status == OK) status = readLocation(parcel, &argument.location);
    if (status == OK) status = readU32s(parcel, &argument.dimensions);
  }
  return status;
}

}  // namespace

// Writes the fields in the order that the matching readFromParcel expects. There are no field tags
// in the stream, so a change of order or width here shifts everything that follows unless the
// reader changes with it.
status_t writeToParcel(const Model& model, Parcel* parcel) {
  status_t status = parcel->writeUint32(static_cast<uint32_t>(model.operands.size()));
  for (size_t i = 0; status == OK && i < model.operands.size(); ++i) {
    const Operand& operand = model.operands[i];
    status = parcel->writeInt32(static_cast<int32_t>(operand.type));
    if (status == OK) status = writeU32s(operand.dimensions, parcel);
    if (status == OK) status = parcel->writeUint32(operand.numberOfConsumers);
    if (status == OK) status = parcel->writeFloat(operand.scale);
    if (status == OK) status = parcel->writeInt32(operand.zeroPoint);
    if (status == OK) status = parcel->writeInt32(static_cast<int32_t>(operand.lifetime));
    if (status == OK) status = writeLocation(operand.location, parcel);
  }
  if (status == OK) status = parcel->writeUint32(static_cast<uint32_t>(model.operations.size()));
  for (size_t i = 0; status == OK && i < model.operations.size(); ++i) {
    status = parcel->writeInt32(static_cast<int32_t>(model.operations[i].type));
    if (status == OK) status = writeU32s(model.operations[i].inputs, parcel);
    if (status == OK) status = writeU32s(model.operations[i].outputs, parcel);
  }
  if (status == OK) status = writeU32s(model.inputIndexes, parcel);
  if (status == OK) status = writeU32s(model.outputIndexes, parcel);
  // The length is always written, but the buffer only when it is not empty. The reader makes the
  // same choice from the length, so the two conditions must agree or the pools would be read from
  // the wrong place.
  if (status == OK) status = parcel->writeUint64(model.operandValues.size());
  if (status == OK && model.operandValues.size() != 0) {
    // writeBuffer reports the buffer's handle for use as a parent of embedded objects. These bytes
    // have none, so the handle is not used again.
    size_t handle = 0;
    status = parcel->writeBuffer(model.operandValues.data(), model.operandValues.size(), &handle);
  }
  if (status == OK) status = writePools(model.pools, parcel);
  return status;
}

// Reads into `*out` as it goes, so after an error the model may be partly filled and must be
// discarded. The handlers do this by returning before they call the implementation.
status_t readFromParcel(Model* out, const Parcel& parcel) {
  uint32_t count = 0;
  status_t status = readCount(parcel, &count);
  if (status != OK) return status;
  out->operands.resize(count);
  for (uint32_t i = 0; status == OK && i < count; ++i) {
    Operand& operand = out->operands[i];
    // The enums are read through plain integers because the parcel reads an int32_t. Starting at 0
    // gives the casts below a defined value even when a read fails.
    int32_t type = 0, lifetime = 0;
    status = parcel.readInt32(&type);
    if (status == OK) status = readU32s(parcel, &operand.dimensions);
    if (status == OK) status = parcel.readUint32(&operand.numberOfConsumers);
    if (status == OK) status = parcel.readFloat(&operand.scale);
    if (status == OK) status = parcel.readInt32(&operand.zeroPoint);
    if (status == OK) status = parcel.readInt32(&lifetime);
    if (status == OK) status = readLocation(parcel, &operand.location);
    // The enum's underlying type is int32_t, so a number without an enumerator survives the cast
    // unchanged. Code that switches over the type or lifetime therefore needs a default case.
    operand.type = static_cast<OperandType>(type);
    operand.lifetime = static_cast<OperandLifeTime>(lifetime);
  }
  if (status == OK) status = readCount(parcel, &count);
  // Stops before the resize, since `count` may hold a number that readCount has just rejected.
  if (status != OK) return status;
  out->operations.resize(count);
  for (uint32_t i = 0; status == OK && i < count; ++i) {
    int32_t type = 0;
    status = parcel.readInt32(&type);
    if (status == OK) status = readU32s(parcel, &out->operations[i].inputs);
    if (status == OK) status = readU32s(parcel, &out->operations[i].outputs);
    out->operations[i].type = static_cast<OperationType>(type);
  }
  if (status == OK) status = readU32s(parcel, &out->inputIndexes);
  if (status == OK) status = readU32s(parcel, &out->outputIndexes);
  uint64_t values = 0;
  if (status == OK) status = parcel.readUint64(&values);
  if (status != OK) return status;
  // This length counts bytes and does not go through readCount, so it needs its own limit before
  // the resize. The test is made on the 64-bit value, ahead of the casts to size_t, so that a
  // large length cannot be cut down to a small one on a 32-bit build.
  if (values > Parcel::kMaxSerializedBytes) return BAD_VALUE;
  out->operandValues.resize(static_cast<size_t>(values));
  if (values != 0) {
    size_t handle = 0;
    const void* buffer = nullptr;
    // The expected size is passed in, which ties the buffer object to the length read from the
    // stream. The memcpy below relies on that.
    status = parcel.readBuffer(static_cast<size_t>(values), &handle, &buffer);
    if (status != OK) return status;
    // The buffer belongs to the parcel, so its bytes are copied into the model, which may be used
    // after the parcel is gone.
    std::memcpy(out->operandValues.data(), buffer, static_cast<size_t>(values));
  }
  return readPools(parcel, &out->pools);
}

// Inputs and outputs have the same form and carry no label. Only their order tells the reader
// which list is which.
status_t writeToParcel(const Request& request, Parcel* parcel) {
  status_t status = writeArguments(request.inputs, parcel);
  if (status == OK) status = writeArguments(request.outputs, parcel);
  if (status == OK) status = writePools(request.pools, parcel);
  return status;
}

// On an error the lists read so far stay in `*out`, so the request is usable only when the result
// is OK.
status_t readFromParcel(Request* out, const Parcel& parcel) {
  status_t status = readArguments(parcel, &out->inputs);
  if (status == OK) status = readArguments(parcel, &out->outputs);
  if (status == OK) status = readPools(parcel, &out->pools);
  return status;
}

namespace {

// One two-way call of a proxy: the token, the arguments, then `read` on the transaction's status and
// reply (like CallRemote, with a reader that may call the method's callback).
template <typename Result>
Result Call(IBase* proxy, const char* interface, const char* token, const char* method, uint32_t code,
            const std::function<status_t(Parcel*)>& write,
            const std::function<Result(status_t, const Parcel&)>& read) {
  // Covers the whole client side, from writing the arguments to the reader and a callback it may
  // run, because the section lasts until Call returns.
  details::HalTraceSection section(interface, method, "client");
  // The remote binder is reached through BpHwRefBase. An object that is not such a proxy gives
  // null here, and the call ends with INVALID_OPERATION before anything is written.
  auto* ref = dynamic_cast<BpHwRefBase*>(proxy);
  if (ref == nullptr) return Status::fromStatusT(INVALID_OPERATION);
  Parcel data;
  // The token has to come first, since the handlers check it before they read an argument.
  status_t status = data.writeInterfaceToken(token);
  if (status == OK) status = write(&data);
  // A failed write ends the call locally: nothing is sent and `read` does not run, so a method's
  // callback is not called either.
  if (status != OK) return Status::fromStatusT(status);
  // Interfaces that this process passes (callbacks, prepared models) are called back on its threads.
  ProcessState::self()->startThreadPool();
  // The reply lives only until Call returns, so `read` must copy out what it wants to keep.
  Parcel reply;
  status = ref->remote()->transact(code, data, &reply, 0);
  // The transaction's status is passed on even when it is an error. The reader has to test it
  // before it takes values from the reply.
  return read(status, reply);
}

// Gives the shared reply reader the signature that Call expects, so that proxies can pass its
// address. ValueReply does the same for methods that return one value.
Return<void> VoidReply(status_t status, const Parcel& reply) { return details::readVoidReply(status, reply); }
template <typename T>
Return<T> ValueReply(status_t status, const Parcel& reply) {
  return details::readValueReply<T>(status, reply);
}

// Handlers take the common BnHwBase so that they fit in one table type. The interface named here
// must be the one that the stub serves, as the handler has no other knowledge of it.
template <typename I>
I* ImplOf(BnHwBase* stub) {
  return details::BnHwInterface<I>::ImplOf(stub);
}

// Execution callback.
status_t ExecutionNotifyHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  // Checked before the arguments are read, so a parcel meant for another interface is not
  // interpreted as this one's.
  if (!data.enforceInterface(IExecutionCallback::descriptor)) return BAD_TYPE;
  int32_t status = 0;
  const status_t read = data.readInt32(&status);
  if (read != OK) return read;
  IExecutionCallback* impl = ImplOf<IExecutionCallback>(stub);
  return details::ServeVoidCall("IExecutionCallback", "notify", reply,
                                [&] { return impl->notify(static_cast<ErrorStatus>(status)); });
}

// Prepared model.
status_t ExecuteHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  if (!data.enforceInterface(IPreparedModel::descriptor)) return BAD_TYPE;
  // The request is local to this handler, and the implementation gets a reference to it. An
  // implementation that goes on working after `execute` returns must keep its own copy.
  Request request;
  status_t status = readFromParcel(&request, data);
  sp<IBinder> binder;
  // The nullable read does not treat a missing callback as a malformed parcel, so answering such a
  // request is up to the implementation.
  if (status == OK) status = data.readNullableStrongBinder(&binder);
  if (status != OK) return status;
  // Turns the binder back into an interface. BpHwExecutionCallback is the proxy type to use when
  // the callback lives in another process.
  sp<IExecutionCallback> callback = details::fromBinder<IExecutionCallback, BpHwExecutionCallback>(binder);
  IPreparedModel* impl = ImplOf<IPreparedModel>(stub);
  return details::ServeValueCall<ErrorStatus>("IPreparedModel", "execute", reply, cb,
                                              [&] { return impl->execute(request, callback); });
}

// Prepared-model callback.
status_t PreparedNotifyHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  if (!data.enforceInterface(IPreparedModelCallback::descriptor)) return BAD_TYPE;
  int32_t status = 0;
  sp<IBinder> binder;
  status_t read = data.readInt32(&status);
  // The binder may be null, which lets a failed preparation report its status without a model.
  if (read == OK) read = data.readNullableStrongBinder(&binder);
  if (read != OK) return read;
  sp<IPreparedModel> model = details::fromBinder<IPreparedModel, BpHwPreparedModel>(binder);
  IPreparedModelCallback* impl = ImplOf<IPreparedModelCallback>(stub);
  return details::ServeVoidCall("IPreparedModelCallback", "notify", reply,
                                [&] { return impl->notify(static_cast<ErrorStatus>(status), model); });
}

// Device. The methods with a callback answer an OK status and the callback's values; a method that did
// not call its callback answers UNKNOWN_ERROR.
status_t GetCapabilitiesHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  if (!data.enforceInterface(IDevice::descriptor)) return BAD_TYPE;
  IDevice* impl = ImplOf<IDevice>(stub);
  details::HalTraceSection section("IDevice", "getCapabilities", "server");
  // The lambda captures these locals and `reply` by reference. The implementation must therefore
  // run its callback before `getCapabilities` returns and must not store it for later.
  bool called = false;
  status_t written = OK;
  Return<void> result = impl->getCapabilities([&](ErrorStatus status, const Capabilities& capabilities) {
    called = true;
    // The OK status goes ahead of the values because the proxy reads it first, through
    // readReplyStatus. The ErrorStatus that follows is the device's own answer, separate from
    // whether the call itself worked.
    written = details::writeVoidReply(reply);
    if (written == OK) written = reply->writeInt32(static_cast<int32_t>(status));
    if (written == OK) written = reply->writeFloat(capabilities.float32Performance.execTime);
    if (written == OK) written = reply->writeFloat(capabilities.float32Performance.powerUsage);
    if (written == OK) written = reply->writeFloat(capabilities.quantized8Performance.execTime);
    if (written == OK) written = reply->writeFloat(capabilities.quantized8Performance.powerUsage);
  });
  // Ends the server's trace section here, so that checking the result and sending the reply are
  // not counted as time in the method.
  section.close();
  // A failed call is itself sent as a reply: its status is written to the parcel, and the caller's
  // readReplyStatus reports it.
  if (!result.isOk()) return writeToParcel(result.getStatus(), reply);
  if (!called) return UNKNOWN_ERROR;
  if (written != OK) return written;
  // Hands over the finished reply, so it comes after the checks and the last write. The callback
  // may be empty, hence the test.
  if (cb) cb(*reply);
  return OK;
}

status_t GetSupportedOperationsHandler(BnHwBase* stub, const Parcel& data, Parcel* reply,
                                       IBinder::TransactCallback cb) {
  if (!data.enforceInterface(IDevice::descriptor)) return BAD_TYPE;
  // Rebuilt in full from the parcel before the implementation is called. It lives until this
  // handler returns, so the reference passed on is good only for the length of the call.
  Model model;
  const status_t read = readFromParcel(&model, data);
  if (read != OK) return read;
  IDevice* impl = ImplOf<IDevice>(stub);
  details::HalTraceSection section("IDevice", "getSupportedOperations", "server");
  bool called = false;
  status_t written = OK;
  Return<void> result = impl->getSupportedOperations(model, [&](ErrorStatus status, const hidl_vec<bool>& supported) {
    called = true;
    written = details::writeVoidReply(reply);
    if (written == OK) written = reply->writeInt32(static_cast<int32_t>(status));
    // The flags follow their count. For {true, false, true} the stream holds the count 3 and then
    // three bools, which the proxy reads back in the same order.
    if (written == OK) written = reply->writeUint32(static_cast<uint32_t>(supported.size()));
    for (size_t i = 0; written == OK && i < supported.size(); ++i) written = reply->writeBool(supported[i]);
  });
  section.close();
  if (!result.isOk()) return writeToParcel(result.getStatus(), reply);
  if (!called) return UNKNOWN_ERROR;
  if (written != OK) return written;
  if (cb) cb(*reply);
  return OK;
}

// The ErrorStatus returned here only answers the request. The prepared model reaches the client
// separately, through `notify` on the callback that is read after the model.
status_t PrepareModelHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  if (!data.enforceInterface(IDevice::descriptor)) return BAD_TYPE;
  Model model;
  status_t status = readFromParcel(&model, data);
  sp<IBinder> binder;
  if (status == OK) status = data.readNullableStrongBinder(&binder);
  if (status != OK) return status;
  sp<IPreparedModelCallback> callback =
      details::fromBinder<IPreparedModelCallback, BpHwPreparedModelCallback>(binder);
  IDevice* impl = ImplOf<IDevice>(stub);
  return details::ServeValueCall<ErrorStatus>("IDevice", "prepareModel", reply, cb,
                                              [&] { return impl->prepareModel(model, callback); });
}

// There are no arguments to read, so the token check is the only test before the call.
status_t GetStatusHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  if (!data.enforceInterface(IDevice::descriptor)) return BAD_TYPE;
  IDevice* impl = ImplOf<IDevice>(stub);
  return details::ServeValueCall<DeviceStatus>("IDevice", "getStatus", reply, cb, [&] { return impl->getStatus(); });
}

}  // namespace

// Proxies.

BpHwExecutionCallback::BpHwExecutionCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IExecutionCallback>(_hidl_impl, kPackage, "IExecutionCallback") {}

Return<void> BpHwExecutionCallback::notify(ErrorStatus status) {
  // The lambda may capture `status` by reference because Call runs it before returning. The same
  // holds for the other proxies here that capture their arguments.
  return Call<Return<void>>(
      this, "IExecutionCallback", IExecutionCallback::descriptor, "notify", IExecutionCallback::kNotify,
      [&](Parcel* data) { return data->writeInt32(static_cast<int32_t>(status)); }, &VoidReply);
}

BpHwPreparedModel::BpHwPreparedModel(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IPreparedModel>(_hidl_impl, kPackage, "IPreparedModel") {}

Return<ErrorStatus> BpHwPreparedModel::execute(const Request& request, const sp<IExecutionCallback>& callback) {
  return Call<Return<ErrorStatus>>(
      this, "IPreparedModel", IPreparedModel::descriptor, "execute", IPreparedModel::kExecute,
      [&](Parcel* data) {
        // The request comes before the callback, as ExecuteHandler reads them. If the request
        // cannot be written, its error is kept and the callback is not added.
        status_t status = writeToParcel(request, data);
        if (status == OK) status = details::writeInterfaceToParcel(callback.get(), data);
        return status;
      },
      &ValueReply<ErrorStatus>);
}

BpHwPreparedModelCallback::BpHwPreparedModelCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IPreparedModelCallback>(_hidl_impl, kPackage, "IPreparedModelCallback") {}

Return<void> BpHwPreparedModelCallback::notify(ErrorStatus status, const sp<IPreparedModel>& preparedModel) {
  return Call<Return<void>>(
      this, "IPreparedModelCallback", IPreparedModelCallback::descriptor, "notify", IPreparedModelCallback::kNotify,
      [&](Parcel* data) {
        // PreparedNotifyHandler takes the status first and the model's binder second, so this
        // order must stay.
        status_t result = data->writeInt32(static_cast<int32_t>(status));
        if (result == OK) result = details::writeInterfaceToParcel(preparedModel.get(), data);
        return result;
      },
      &VoidReply);
}

BpHwDevice::BpHwDevice(const sp<IBinder>& _hidl_impl) : BpHwInterface<IDevice>(_hidl_impl, kPackage, "IDevice") {}

Return<void> BpHwDevice::getCapabilities(getCapabilities_cb hidl_cb) {
  return Call<Return<void>>(
      this, "IDevice", IDevice::descriptor, "getCapabilities", IDevice::kGetCapabilities,
      [](Parcel*) { return OK; },
      [&](status_t transact, const Parcel& reply) -> Return<void> {
        Status status;
        // When this is false, `status` holds the failure of the transaction or of the remote
        // method. It is returned as it is, and `hidl_cb` is not called.
        if (!details::readReplyStatus(transact, reply, &status)) return status;
        int32_t error = 0;
        Capabilities capabilities{};
        status_t read = reply.readInt32(&error);
        if (read == OK) read = reply.readFloat(&capabilities.float32Performance.execTime);
        if (read == OK) read = reply.readFloat(&capabilities.float32Performance.powerUsage);
        if (read == OK) read = reply.readFloat(&capabilities.quantized8Performance.execTime);
        if (read == OK) read = reply.readFloat(&capabilities.quantized8Performance.powerUsage);
        // Tested before the callback, so a reply that ends early is reported as an error and the
        // caller does not see half-filled capabilities.
        if (read != OK) return Status::fromStatusT(read);
        // Runs on the calling thread before `getCapabilities` returns. The capabilities are local,
        // so the callback must copy what it needs. A device error is passed in `error`, while the
        // method still returns a successful Void().
        hidl_cb(static_cast<ErrorStatus>(error), capabilities);
        return Void();
      });
}

Return<void> BpHwDevice::getSupportedOperations(const Model& model, getSupportedOperations_cb hidl_cb) {
  return Call<Return<void>>(
      this, "IDevice", IDevice::descriptor, "getSupportedOperations", IDevice::kGetSupportedOperations,
      [&](Parcel* data) { return writeToParcel(model, data); },
      [&](status_t transact, const Parcel& reply) -> Return<void> {
        Status status;
        if (!details::readReplyStatus(transact, reply, &status)) return status;
        int32_t error = 0;
        uint32_t count = 0;
        status_t read = reply.readInt32(&error);
        // The reply comes from another process, so its count is bounded like an argument's before
        // the vector is allocated. With 12 bytes left, at most three flags are accepted.
        if (read == OK) read = readCount(reply, &count);
        if (read != OK) return Status::fromStatusT(read);
        hidl_vec<bool> supported(count);
        for (uint32_t i = 0; read == OK && i < count; ++i) read = reply.readBool(&supported[i]);
        // A missing flag fails the whole call. The caller gets either the complete list or an
        // error, without a shortened list in between.
        if (read != OK) return Status::fromStatusT(read);
        hidl_cb(static_cast<ErrorStatus>(error), supported);
        return Void();
      });
}

Return<ErrorStatus> BpHwDevice::prepareModel(const Model& model, const sp<IPreparedModelCallback>& callback) {
  return Call<Return<ErrorStatus>>(
      this, "IDevice", IDevice::descriptor, "prepareModel", IDevice::kPrepareModel,
      [&](Parcel* data) {
        // The model goes first and the callback last, matching PrepareModelHandler. The model's
        // pools and constant data stay valid throughout, as `model` is held by the caller until
        // this method returns.
        status_t status = writeToParcel(model, data);
        if (status == OK) status = details::writeInterfaceToParcel(callback.get(), data);
        return status;
      },
      &ValueReply<ErrorStatus>);
}

Return<DeviceStatus> BpHwDevice::getStatus() {
  // Nothing follows the token in the request. The reply is one DeviceStatus, read by ValueReply
  // after the call's own status.
  return Call<Return<DeviceStatus>>(
      this, "IDevice", IDevice::descriptor, "getStatus", IDevice::kGetStatus, [](Parcel*) { return OK; },
      &ValueReply<DeviceStatus>);
}

// Stubs.

BnHwExecutionCallback::BnHwExecutionCallback(const sp<IExecutionCallback>& _hidl_impl)
    : BnHwInterface<IExecutionCallback>(_hidl_impl, kPackage, "IExecutionCallback") {}
status_t BnHwExecutionCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  // The interface has one method, with code 1, so the table has one entry.
  static const Handler kHandlers[] = {&ExecutionNotifyHandler};
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

BnHwPreparedModel::BnHwPreparedModel(const sp<IPreparedModel>& _hidl_impl)
    : BnHwInterface<IPreparedModel>(_hidl_impl, kPackage, "IPreparedModel") {}
status_t BnHwPreparedModel::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                       uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  static const Handler kHandlers[] = {&ExecuteHandler};
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

BnHwPreparedModelCallback::BnHwPreparedModelCallback(const sp<IPreparedModelCallback>& _hidl_impl)
    : BnHwInterface<IPreparedModelCallback>(_hidl_impl, kPackage, "IPreparedModelCallback") {}
status_t BnHwPreparedModelCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  static const Handler kHandlers[] = {&PreparedNotifyHandler};
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

BnHwDevice::BnHwDevice(const sp<IDevice>& _hidl_impl) : BnHwInterface<IDevice>(_hidl_impl, kPackage, "IDevice") {}
status_t BnHwDevice::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  // The handlers stand in the order of the transaction codes, which start at 1: kGetCapabilities
  // is 1 and comes first, kGetStatus is 4 and comes last. A new method needs its handler at the
  // place that its code gives, or calls would reach the wrong one.
  static const Handler kHandlers[] = {&GetCapabilitiesHandler, &GetSupportedOperationsHandler,
                                      &PrepareModelHandler, &GetStatusHandler};
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

namespace {

// Only the stubs are registered: these interfaces are served between processes, never passed through.
__attribute__((constructor(201))) void static_constructor() {
  // Runs when the library is loaded, before initialisers without a priority. The descriptors can
  // be used this early because they are pointers to string literals, set without running code.
  // Each factory is stored under its interface's descriptor, the same key that the destructor
  // below erases.
  details::getBnConstructorMap().set(IExecutionCallback::descriptor,
                                     &details::MakeStub<IExecutionCallback, BnHwExecutionCallback>);
  details::getBnConstructorMap().set(IPreparedModel::descriptor, &details::MakeStub<IPreparedModel, BnHwPreparedModel>);
  details::getBnConstructorMap().set(IPreparedModelCallback::descriptor,
                                     &details::MakeStub<IPreparedModelCallback, BnHwPreparedModelCallback>);
  details::getBnConstructorMap().set(IDevice::descriptor, &details::MakeStub<IDevice, BnHwDevice>);
}
__attribute__((destructor(201))) void static_destructor() {
  // Undoes the registration when the library is unloaded or the process ends. Without it the map
  // would keep pointers to factory functions whose code is no longer loaded. An interface added to
  // the constructor belongs in this list too.
  for (const char* descriptor : {IExecutionCallback::descriptor, IPreparedModel::descriptor,
                                 IPreparedModelCallback::descriptor, IDevice::descriptor}) {
    details::EraseFactories(descriptor);
  }
}

}  // namespace

}  // namespace V1_0
}  // namespace neuralnetworks
}  // namespace hardware
}  // namespace android

// These lines stand at global scope, hence the fully qualified names. They come after the
// definitions above, where both the interface and its proxy are complete types. A new interface
// needs its own line here, with the matching proxy.
INSTANTIATE_HIDL_INTERFACE(::android::hardware::neuralnetworks::V1_0::IExecutionCallback,
                           ::android::hardware::neuralnetworks::V1_0::BpHwExecutionCallback);
INSTANTIATE_HIDL_INTERFACE(::android::hardware::neuralnetworks::V1_0::IPreparedModel,
                           ::android::hardware::neuralnetworks::V1_0::BpHwPreparedModel);
INSTANTIATE_HIDL_INTERFACE(::android::hardware::neuralnetworks::V1_0::IPreparedModelCallback,
                           ::android::hardware::neuralnetworks::V1_0::BpHwPreparedModelCallback);
INSTANTIATE_HIDL_INTERFACE(::android::hardware::neuralnetworks::V1_0::IDevice,
                           ::android::hardware::neuralnetworks::V1_0::BpHwDevice);
