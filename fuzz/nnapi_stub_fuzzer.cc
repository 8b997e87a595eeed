// The NNAPI 1.0 stubs (device, prepared model, prepared-model callback, execution callback) reading
// requests that an application or the driver sent. The first byte picks the stub (bits 6-7) and the
// transaction code (bits 0-5); the rest is the request in the transport's form. A request is served or
// refused, never read past its bytes, and no count in it makes an allocation larger than the request.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hidl/hidl_support.h"

namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

volatile uint64_t sink = 0;

uint64_t Touch(const hidl_vec<uint32_t>& values) {
  uint64_t sum = 0;
  for (size_t i = 0; i < values.size(); ++i) sum += values[i];
  return sum;
}

uint64_t Touch(const V1_0::Model& model) {
  uint64_t sum = model.operandValues.size() + model.pools.size();
  for (size_t i = 0; i < model.operands.size(); ++i) sum += Touch(model.operands[i].dimensions);
  for (size_t i = 0; i < model.operations.size(); ++i) {
    sum += Touch(model.operations[i].inputs) + Touch(model.operations[i].outputs);
  }
  for (size_t i = 0; i < model.operandValues.size(); ++i) sum += model.operandValues[i];
  return sum + Touch(model.inputIndexes) + Touch(model.outputIndexes);
}

struct Prepared : V1_0::IPreparedModel {
  Return<V1_0::ErrorStatus> execute(const V1_0::Request& request, const sp<V1_0::IExecutionCallback>&) override {
    uint64_t sum = request.pools.size();
    for (size_t i = 0; i < request.inputs.size(); ++i) sum += Touch(request.inputs[i].dimensions);
    for (size_t i = 0; i < request.outputs.size(); ++i) sum += Touch(request.outputs[i].dimensions);
    sink = sum;
    return V1_0::ErrorStatus::NONE;
  }
};

struct Device : V1_0::IDevice {
  Return<void> getCapabilities(getCapabilities_cb cb) override {
    cb(V1_0::ErrorStatus::NONE, {{1.0f, 1.0f}, {1.0f, 1.0f}});
    return Void();
  }
  Return<void> getSupportedOperations(const V1_0::Model& model, getSupportedOperations_cb cb) override {
    sink = Touch(model);
    cb(V1_0::ErrorStatus::NONE, hidl_vec<bool>(model.operations.size()));
    return Void();
  }
  Return<V1_0::ErrorStatus> prepareModel(const V1_0::Model& model, const sp<V1_0::IPreparedModelCallback>&) override {
    sink = Touch(model);
    return V1_0::ErrorStatus::NONE;
  }
  Return<V1_0::DeviceStatus> getStatus() override { return V1_0::DeviceStatus::AVAILABLE; }
};

struct PreparedCallback : V1_0::IPreparedModelCallback {
  Return<void> notify(V1_0::ErrorStatus status, const sp<V1_0::IPreparedModel>&) override {
    sink = static_cast<uint64_t>(status);
    return Void();
  }
};

struct ExecutionCallback : V1_0::IExecutionCallback {
  Return<void> notify(V1_0::ErrorStatus status) override {
    sink = static_cast<uint64_t>(status);
    return Void();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sp<Device> device = new Device;
  static sp<Prepared> prepared = new Prepared;
  static sp<PreparedCallback> prepared_callback = new PreparedCallback;
  static sp<ExecutionCallback> execution_callback = new ExecutionCallback;
  static sp<::android::hardware::IBinder> stubs[4] = {
      ::android::hardware::details::getOrCreateCachedBinder(device.get()),
      ::android::hardware::details::getOrCreateCachedBinder(prepared.get()),
      ::android::hardware::details::getOrCreateCachedBinder(prepared_callback.get()),
      ::android::hardware::details::getOrCreateCachedBinder(execution_callback.get()),
  };
  if (size < 1) return 0;
  const unsigned target = data[0] >> 6;
  const uint32_t code = data[0] & 0x3f;
  // A copy of exactly the input, so that a read past its end is caught.
  std::vector<uint8_t> input(data + 1, data + size);
  ::android::hardware::Parcel request;
  if (request.Deserialize(input.data(), input.size(), {}, nullptr) != ::android::OK) return 0;
  ::android::hardware::Parcel reply;
  stubs[target]->transact(code, request, &reply, 0, nullptr);
  return 0;
}
