// The NNAPI 1.0 interfaces over the transport: a device published on a socket and reached through its
// proxy, prepared models and callbacks passed both ways, Model and Request values with their pools'
// descriptors, and malformed requests answered with an error.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>
#include <android/hidl/memory/1.0/IMemory.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/hidl/binder.h"
#include "platform/hidl/transport.h"
#include "platform/nnapi_common/testing/nnapi_models.h"

#include "platform/temp_folder.h"
namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::hidl_memory;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::IPCThreadState;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

// Writes `byte` over the whole pool.
void Fill(const hidl_memory& pool, uint8_t byte) {
  sp<android::hidl::memory::V1_0::IMemory> mapped = android::hardware::mapMemory(pool);
  // A failed assertion returns from this helper only, so the calling test carries on with the pool
  // unfilled.
  ASSERT_NE(mapped, nullptr);
  std::memset(mapped->getPointer(), byte, mapped->getSize());
}
uint8_t FirstByte(const hidl_memory& pool) {
  sp<android::hidl::memory::V1_0::IMemory> mapped = android::hardware::mapMemory(pool);
  // The byte is copied out before `mapped` is released and the memory unmapped. A pool that can't
  // be mapped reads as 0, so tests should expect nonzero bytes to tell the two apart.
  return mapped == nullptr ? 0 : *static_cast<uint8_t*>(mapped->getPointer());
}

struct ExecutionCallback : V1_0::IExecutionCallback {
  Return<void> notify(V1_0::ErrorStatus status) override {
    notified = status;
    return Void();
  }
  // Starts as a failure so that a later NONE proves notify() really ran.
  V1_0::ErrorStatus notified = V1_0::ErrorStatus::GENERAL_FAILURE;
};

struct PreparedCallback : V1_0::IPreparedModelCallback {
  Return<void> notify(V1_0::ErrorStatus status, const sp<V1_0::IPreparedModel>& model) override {
    notified = status;
    prepared = model;
    return Void();
  }
  V1_0::ErrorStatus notified = V1_0::ErrorStatus::GENERAL_FAILURE;
  // Holds a strong reference, which lets the test go on using the prepared model after
  // prepareModel() has returned.
  sp<V1_0::IPreparedModel> prepared;
};

// Executes by filling every output pool with the first byte of pool 0 plus one, then notifying.
struct FakePreparedModel : V1_0::IPreparedModel {
  Return<V1_0::ErrorStatus> execute(const V1_0::Request& request, const sp<V1_0::IExecutionCallback>& callback) override {
    if (callback == nullptr) return V1_0::ErrorStatus::INVALID_ARGUMENT;
    caller = IPCThreadState::self()->getCallingPid();
    inputs = request.inputs.size();
    // The whole output pool is filled, whatever the argument's offset and length. With pool 0
    // starting with 0x10 and an output whose poolIndex is 1, every byte of pool 1 becomes 0x11;
    // 0xff would wrap to 0.
    for (size_t i = 0; i < request.outputs.size(); ++i) {
      Fill(request.pools[request.outputs[i].location.poolIndex], static_cast<uint8_t>(FirstByte(request.pools[0]) + 1));
    }
    // Notifying before returning means the caller can check its callback as soon as execute()
    // comes back, with no waiting.
    callback->notify(V1_0::ErrorStatus::NONE);
    return V1_0::ErrorStatus::NONE;
  }
  pid_t caller = 0;
  size_t inputs = 0;
};

struct FakeDevice : V1_0::IDevice {
  Return<void> getCapabilities(getCapabilities_cb cb) override {
    cb(V1_0::ErrorStatus::NONE, {{0.4f, 0.5f}, {1.0f, 2.0f}});
    return Void();
  }
  Return<void> getSupportedOperations(const V1_0::Model& model, getSupportedOperations_cb cb) override {
    hidl_vec<bool> supported(model.operations.size());
    // Even indexes are supported and odd ones are not, so three operations give true, false, true.
    // The answer depends on the number of operations alone, not on their types.
    for (size_t i = 0; i < supported.size(); ++i) supported[i] = (i % 2) == 0;
    cb(V1_0::ErrorStatus::NONE, supported);
    return Void();
  }
  Return<V1_0::ErrorStatus> prepareModel(const V1_0::Model& model, const sp<V1_0::IPreparedModelCallback>& cb) override {
    // The test compares this copy with the model it sent once the call is over, so it is taken
    // before anything can return early.
    received = model;
    if (cb == nullptr) return V1_0::ErrorStatus::INVALID_ARGUMENT;
    cb->notify(V1_0::ErrorStatus::NONE, new FakePreparedModel);
    return V1_0::ErrorStatus::NONE;
  }
  Return<V1_0::DeviceStatus> getStatus() override { return V1_0::DeviceStatus::BUSY; }
  V1_0::Model received;
};

class NeuralNetworksInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place and so needs a writable buffer. `dir` points into
    // this local string, which is why the result is copied to dir_.
    std::string dir_path = platform_testing::TempPath("nn-if-XXXXXX");
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    android::hardware::ProcessState::self()->startThreadPool();
    device_ = new FakeDevice;
    stub_ = new V1_0::BnHwDevice(device_);
    // The stub must be published at the path before Connect can reach it. Both ends live in this
    // process, so the tests can call through the proxy and then look at the device directly.
    ASSERT_EQ(android::hardware::transport::Publish(dir_ + "/device", stub_), OK);
    remote_ = android::hardware::transport::Connect(dir_ + "/device");
    ASSERT_NE(remote_, nullptr);
    proxy_ = new V1_0::BpHwDevice(remote_);
  }
  void TearDown() override {
    const std::string command = "rm -rf " + dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string dir_;
  // Kept as the concrete type because `received` is not part of the IDevice interface.
  sp<FakeDevice> device_;
  sp<IBinder> stub_;
  // The bare connection under proxy_, used directly when a test has to send a parcel that the
  // proxy would not write.
  sp<IBinder> remote_;
  sp<V1_0::IDevice> proxy_;
};

TEST_F(NeuralNetworksInterfaceTest, DeviceAnswersTravel) {
  V1_0::Capabilities capabilities{};
  V1_0::ErrorStatus error = V1_0::ErrorStatus::GENERAL_FAILURE;
  // The lambda fills the locals by reference, and they are read only after the call has returned.
  ASSERT_TRUE(proxy_->getCapabilities([&](V1_0::ErrorStatus status, const V1_0::Capabilities& value) {
                      error = status;
                      capabilities = value;
                    }).isOk());
  EXPECT_EQ(error, V1_0::ErrorStatus::NONE);
  EXPECT_FLOAT_EQ(capabilities.float32Performance.execTime, 0.4f);
  EXPECT_FLOAT_EQ(capabilities.float32Performance.powerUsage, 0.5f);
  EXPECT_FLOAT_EQ(capabilities.quantized8Performance.powerUsage, 2.0f);
  EXPECT_EQ(static_cast<V1_0::DeviceStatus>(proxy_->getStatus()), V1_0::DeviceStatus::BUSY);

  V1_0::Model model = nnapi_testing::OemModel();
  // Repeating the single operation three times gives the device enough entries to show its
  // alternating pattern, and so that the order of the answers survives the trip.
  model.operations = std::vector<V1_0::Operation>{model.operations[0], model.operations[0], model.operations[0]};
  std::vector<bool> supported;
  ASSERT_TRUE(proxy_->getSupportedOperations(model, [&](V1_0::ErrorStatus, const hidl_vec<bool>& value) {
                      for (size_t i = 0; i < value.size(); ++i) supported.push_back(value[i]);
                    }).isOk());
  EXPECT_EQ(supported, (std::vector<bool>{true, false, true}));
}

TEST_F(NeuralNetworksInterfaceTest, ModelPoolsAndPreparedModelCrossTheConnection) {
  V1_0::Model model = nnapi_testing::OemModel();
  // The byte is written through the sender's descriptor and read back below through the received
  // one, which shows that both refer to the same memory.
  Fill(model.pools[1], 0x5a);
  sp<PreparedCallback> callback = new PreparedCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(proxy_->prepareModel(model, callback)), V1_0::ErrorStatus::NONE);
  // The device called back before it answered.
  EXPECT_EQ(callback->notified, V1_0::ErrorStatus::NONE);
  ASSERT_NE(callback->prepared, nullptr);
  // The model object was created in this same process, yet it comes back as a proxy, so the
  // execute() calls below also cross the connection.
  EXPECT_TRUE(callback->prepared->isRemote());

  // The model arrived whole, its pools as new descriptors of the same memory.
  const V1_0::Model& got = device_->received;
  ASSERT_EQ(got.operands.size(), model.operands.size());
  for (size_t i = 0; i < got.operands.size(); ++i) {
    EXPECT_EQ(got.operands[i].type, model.operands[i].type);
    EXPECT_EQ(got.operands[i].dimensions, model.operands[i].dimensions);
    EXPECT_EQ(got.operands[i].lifetime, model.operands[i].lifetime);
    // This 7, the scale of 0.5 and the pool size of 128 below are written out here, so they must
    // change together with OemModel().
    EXPECT_EQ(got.operands[i].zeroPoint, 7);
    EXPECT_FLOAT_EQ(got.operands[i].scale, 0.5f);
    EXPECT_EQ(got.operands[i].location.offset, model.operands[i].location.offset);
    EXPECT_EQ(got.operands[i].location.length, model.operands[i].location.length);
  }
  ASSERT_EQ(got.operations.size(), 1u);
  EXPECT_EQ(got.operations[0].type, V1_0::OperationType::OEM_OPERATION);
  EXPECT_EQ(got.operations[0].inputs, model.operations[0].inputs);
  EXPECT_EQ(got.outputIndexes, model.outputIndexes);
  EXPECT_EQ(got.operandValues, model.operandValues);
  ASSERT_EQ(got.pools.size(), 2u);
  EXPECT_EQ(got.pools[1].size(), 128u);
  EXPECT_STREQ(got.pools[1].name().c_str(), "ashmem");
  // Both descriptors are open in this one process at the same time, so a duplicate must have a
  // different number.
  EXPECT_NE(got.pools[1].handle()->data[0], model.pools[1].handle()->data[0]);
  EXPECT_EQ(FirstByte(got.pools[1]), 0x5a);

  // An execution through the prepared model's proxy writes into the caller's output pool.
  V1_0::Request request;
  // The inner braces are pool index, offset and length: the input is 16 bytes at the start of pool
  // 0 and the output 32 bytes at the start of pool 1.
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 32}, {}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(32)};
  Fill(request.pools[0], 0x10);
  sp<ExecutionCallback> executed = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(callback->prepared->execute(request, executed)), V1_0::ErrorStatus::NONE);
  EXPECT_EQ(executed->notified, V1_0::ErrorStatus::NONE);
  // The input pool was filled with 0x10 and the fake model adds one, giving 0x11.
  EXPECT_EQ(FirstByte(request.pools[1]), 0x11);
  // A null callback travels as null.
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(callback->prepared->execute(request, nullptr)),
            V1_0::ErrorStatus::INVALID_ARGUMENT);
}

TEST_F(NeuralNetworksInterfaceTest, MalformedRequestsGetAnErrorAndTheDeviceGoesOn) {
  struct Case {
    const char* name;
    uint32_t code;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*write)(Parcel*);
  };
  const Case cases[] = {
      {"wrong token", V1_0::IDevice::kGetStatus, [](Parcel* p) { p->writeInterfaceToken(V1_0::IPreparedModel::descriptor); }},
      {"operand count beyond the parcel", V1_0::IDevice::kPrepareModel,
       [](Parcel* p) {
         p->writeInterfaceToken(V1_0::IDevice::descriptor);
         // Announces the largest possible 32-bit operand count and then ends, so no operand
         // follows.
         p->writeUint32(0xffffffffu);
       }},
      {"dimension count beyond the parcel", V1_0::IDevice::kGetSupportedOperations,
       [](Parcel* p) {
         p->writeInterfaceToken(V1_0::IDevice::descriptor);
         // One operand with type 0 whose dimension count is 2^30. At four bytes each that is 2^32
         // bytes, a product that wraps to 0 in 32-bit arithmetic, so the case also covers a length
         // check that multiplies.
         p->writeUint32(1);
         p->writeInt32(0);
         p->writeUint32(1u << 30);
       }},
      {"operand values larger than any parcel", V1_0::IDevice::kPrepareModel,
       [](Parcel* p) {
         p->writeInterfaceToken(V1_0::IDevice::descriptor);
         // Four zero counts stand for the empty vectors ahead of the operand values, whose 64-bit
         // length is then the largest possible.
         for (int i = 0; i < 4; ++i) p->writeUint32(0);
         p->writeUint64(~0ull);
       }},
      {"pool without its handle", V1_0::IDevice::kPrepareModel,
       [](Parcel* p) {
         p->writeInterfaceToken(V1_0::IDevice::descriptor);
         for (int i = 0; i < 4; ++i) p->writeUint32(0);
         // No operand values, then a single pool of size 64, after which the parcel ends where
         // more of the pool should follow.
         p->writeUint64(0);
         p->writeUint32(1);
         p->writeUint64(64);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel data, reply;
    c.write(&data);
    const status_t transact = remote_->transact(c.code, data, &reply, 0);
    Status status;
    // The error may show up in the transaction result, in a reply that holds no readable status,
    // or in the status itself; any of the three counts as a refusal.
    const bool ok = transact == OK && readFromParcel(&status, reply) == OK && status.isOk();
    EXPECT_FALSE(ok);
  }
  // All the cases went over the same connection, so a normal answer here shows that neither it nor
  // the device was lost.
  EXPECT_EQ(static_cast<V1_0::DeviceStatus>(proxy_->getStatus()), V1_0::DeviceStatus::BUSY);
}

}  // namespace

namespace {

// The text form of a request: its arguments, then each pool's name, size and the descriptors and
// integers of its handle (a pool without a handle shows "null").
TEST(NeuralNetworksTypesTest, RequestTextForm) {
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {1, 8, 4}, std::vector<uint32_t>{2, 2}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{true, {0, 0, 0}, {}}};
  // One descriptor and two integers share the data array, descriptors first: data[0] is the
  // descriptor, data[1] and data[2] the integers.
  native_handle_t* handle = native_handle_create(1, 2);
  ASSERT_NE(handle, nullptr);
  handle->data[0] = memfd_create("pool", MFD_CLOEXEC);
  handle->data[1] = 5;
  handle->data[2] = -3;
  // The 4096 is only a stated size: the memory is never mapped here, since the text form prints no
  // contents. The second pool covers the null handle.
  request.pools = std::vector<hidl_memory>{hidl_memory("ashmem", handle, 4096), hidl_memory("none", nullptr, 0)};
  // Closing releases the descriptor and deleting frees only the structure, so both calls are
  // needed, in this order.
  native_handle_close(handle);
  native_handle_delete(handle);
  // The memory keeps its own copy of the descriptor.
  const std::string fd = std::to_string(request.pools[0].handle()->data[0]);
  EXPECT_EQ(V1_0::toString(request),
            "{.inputs = [1]{{.hasNoValue = false, .location = {.poolIndex = 1, .offset = 8, .length = 4}, "
            ".dimensions = [2]{2, 2}}}, .outputs = [1]{{.hasNoValue = true, .location = {.poolIndex = 0, "
            ".offset = 0, .length = 0}, .dimensions = [0]{}}}, .pools = [2]{{.name = \"ashmem\", .size = 4096, "
            ".handle = {.fds = [1]{" + fd + "}, .ints = [2]{5, -3}}}, {.name = \"none\", .size = 0, "
            ".handle = null}}}");
}

}  // namespace
