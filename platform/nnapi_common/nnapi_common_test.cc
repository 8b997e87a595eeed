/*
 * Exercises the validators, the verbose-log mask and memory mapping on small inputs built in
 * place. The validation tests start from a model and a request that are accepted as they are, then
 * apply one fault at a time to a fresh copy, so that a refusal can be traced to that fault. The
 * sizes are chosen so that constants and arguments exactly fill their space and a single byte more
 * is already too much. The mask test works on a temporary property store of its own, which it
 * removes at the end.
 */
#include "platform/nnapi_common/nnapi_common.h"

#include <android/hidl/memory/1.0/IMemory.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/hidl/native_handle.h"
#include "platform/nnapi_common/testing/nnapi_models.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace android {
namespace nn {
namespace {

using hardware::hidl_memory;
using hardware::hidl_vec;
using V1_0::OperandLifeTime;
using V1_0::OperandType;

using nnapi_testing::MakeOperand;
using nnapi_testing::OemOperation;
hidl_memory AshmemPool(uint64_t size) { return nnapi_testing::AshmemMemory(size); }

// OEM operation: INT32 constant 3 at operandValues offset 8, a byte tensor input, a constant weight
// blob in pool 0, a byte tensor output.
V1_0::Model OemModel() {
  V1_0::Model model;
  // An operand's position is its number: the operation and the index lists below refer to 0 to 3.
  // The output's dimension 0 leaves its size open, so each request can choose it.
  model.operands = std::vector<V1_0::Operand>{
      MakeOperand(OperandType::INT32, {}, OperandLifeTime::CONSTANT_COPY, {0, 8, 4}),
      MakeOperand(OperandType::TENSOR_OEM_BYTE, {16}, OperandLifeTime::MODEL_INPUT),
      MakeOperand(OperandType::TENSOR_OEM_BYTE, {64}, OperandLifeTime::CONSTANT_REFERENCE, {0, 0, 64}),
      MakeOperand(OperandType::TENSOR_OEM_BYTE, {0}, OperandLifeTime::MODEL_OUTPUT)};
  model.operations = std::vector<V1_0::Operation>{OemOperation({0, 1, 2}, {3})};
  model.inputIndexes = std::vector<uint32_t>{1};
  model.outputIndexes = std::vector<uint32_t>{3};
  // The constant takes bytes 8 to 11, the last of the 12, so moving its offset by one pushes it
  // out.
  std::vector<uint8_t> values(12, 0);
  // Setting the lowest byte alone gives the INT32 value 3 in little-endian order.
  values[8] = 3;
  model.operandValues = values;
  // Exactly as large as the weight operand, so a length of 65 is out of bounds.
  model.pools = std::vector<hidl_memory>{AshmemPool(64)};
  return model;
}

// Matches OemModel: 16 bytes for the fixed input and 32 for the open output, each in a pool of
// just that size.
V1_0::Request OemRequest() {
  V1_0::Request request;
  V1_0::RequestArgument input{false, {0, 0, 16}, {16}};
  V1_0::RequestArgument output{false, {1, 0, 32}, {32}};
  request.inputs = std::vector<V1_0::RequestArgument>{input};
  request.outputs = std::vector<V1_0::RequestArgument>{output};
  request.pools = std::vector<hidl_memory>{AshmemPool(16), AshmemPool(32)};
  return request;
}

TEST(ValidateModelTest, AcceptsOemModelAndRefusesEachFault) {
  EXPECT_TRUE(validateModel(OemModel()));
  // The faults keep the rest of the model valid. In the wrapping case, 0xffffffff + 4 would be 3
  // in 32 bits and seem to lie within the 12 bytes, so it fails only if the sum is not allowed to
  // wrap. The pool of unknown kind keeps its handle, so only its name can be the reason. Operand 3
  // as a model input exists but has the output lifetime.
  const std::vector<std::pair<std::string, std::function<void(V1_0::Model&)>>> faults = {
      {"unknown operand type", [](V1_0::Model& m) { m.operands[1].type = static_cast<OperandType>(6); }},
      {"scalar with dimensions", [](V1_0::Model& m) { m.operands[0].dimensions = std::vector<uint32_t>{1}; }},
      {"unknown lifetime", [](V1_0::Model& m) { m.operands[1].lifetime = static_cast<OperandLifeTime>(6); }},
      {"constant past operandValues", [](V1_0::Model& m) { m.operands[0].location.offset = 9; }},
      {"constant offset wraps", [](V1_0::Model& m) { m.operands[0].location = {0, 0xffffffffu, 4}; }},
      {"constant in a missing pool", [](V1_0::Model& m) { m.operands[2].location.poolIndex = 1; }},
      {"constant past its pool", [](V1_0::Model& m) { m.operands[2].location.length = 65; }},
      {"input with a location", [](V1_0::Model& m) { m.operands[1].location.length = 4; }},
      {"unknown operation type", [](V1_0::Model& m) { m.operations[0].type = static_cast<V1_0::OperationType>(29); }},
      {"operation names unknown operand", [](V1_0::Model& m) { m.operations[0].outputs = std::vector<uint32_t>{4}; }},
      {"model input out of range", [](V1_0::Model& m) { m.inputIndexes = std::vector<uint32_t>{7}; }},
      {"model input not an input", [](V1_0::Model& m) { m.inputIndexes = std::vector<uint32_t>{3}; }},
      {"model output not an output", [](V1_0::Model& m) { m.outputIndexes = std::vector<uint32_t>{1}; }},
      {"pool without handle", [](V1_0::Model& m) { m.pools = std::vector<hidl_memory>{hidl_memory()}; }},
      {"pool of an unknown kind", [](V1_0::Model& m) { m.pools[0] = hidl_memory("ion", m.pools[0].handle(), 64); }},
  };
  // The model is rebuilt for each entry so that faults do not add up, and the name tells which
  // entry was wrongly accepted.
  for (const auto& [name, mutate] : faults) {
    V1_0::Model model = OemModel();
    mutate(model);
    EXPECT_FALSE(validateModel(model)) << name;
  }
}

TEST(ValidateRequestTest, AcceptsRequestAndRefusesEachFault) {
  const V1_0::Model model = OemModel();
  EXPECT_TRUE(validateRequest(OemRequest(), model));
  // In the wrapping case, 0xfffffff0 + 32 is 16 in 32 bits, just the size of the pool. The
  // overlong input gets a 32-byte pool, so that its 17 bytes are within bounds and only the
  // comparison with its operand can refuse it. The input without dimensions is measured by the
  // model's {16}, which 15 bytes do not fill.
  const std::vector<std::pair<std::string, std::function<void(V1_0::Request&)>>> faults = {
      {"missing input", [](V1_0::Request& r) { r.inputs = hidl_vec<V1_0::RequestArgument>(); }},
      {"extra output", [](V1_0::Request& r) { r.outputs = std::vector<V1_0::RequestArgument>{r.outputs[0], r.outputs[0]}; }},
      {"pool index past pools", [](V1_0::Request& r) { r.inputs[0].location.poolIndex = 2; }},
      {"argument past its pool", [](V1_0::Request& r) { r.outputs[0].location.offset = 1; }},
      {"offset wraps", [](V1_0::Request& r) { r.inputs[0].location = {0, 0xfffffff0u, 32}; }},
      {"rank differs", [](V1_0::Request& r) { r.inputs[0].dimensions = std::vector<uint32_t>{4, 4}; }},
      {"fixed dimension differs", [](V1_0::Request& r) { r.inputs[0].dimensions = std::vector<uint32_t>{15}; }},
      {"no value with a location", [](V1_0::Request& r) { r.inputs[0].hasNoValue = true; }},
      {"pool without handle", [](V1_0::Request& r) { r.pools[1] = hidl_memory(); }},
      {"pool of an unknown kind", [](V1_0::Request& r) { r.pools[1] = hidl_memory("pool", r.pools[1].handle(), r.pools[1].size()); }},
      {"input shorter than its operand", [](V1_0::Request& r) { r.inputs[0].location.length = 8; }},
      {"input longer than its operand", [](V1_0::Request& r) { r.inputs[0].location.length = 17; r.pools[0] = AshmemPool(32); }},
      {"input shorter than the model's dimensions", [](V1_0::Request& r) { r.inputs[0].dimensions = hidl_vec<uint32_t>(); r.inputs[0].location.length = 15; }},
      {"output shorter than its dimensions", [](V1_0::Request& r) { r.outputs[0].location.length = 31; }},
      {"output dimensions far beyond its length", [](V1_0::Request& r) { r.outputs[0].dimensions = std::vector<uint32_t>{0x80000000u}; }},
  };
  for (const auto& [name, mutate] : faults) {
    V1_0::Request request = OemRequest();
    mutate(request);
    EXPECT_FALSE(validateRequest(request, model)) << name;
  }
  // No value: the location and dimensions empty, whatever the pools.
  V1_0::Request request = OemRequest();
  // The argument keeps its place in the list, because the number of arguments must still equal the
  // number of model inputs.
  request.inputs[0] = V1_0::RequestArgument{true, {0, 0, 0}, {}};
  EXPECT_TRUE(validateRequest(request, model));
  // An unknown output dimension (0) in the model takes any size.
  request = OemRequest();
  // Seven bytes are fewer than the 32-byte pool holds: an argument need not fill its pool, only
  // its operand.
  request.outputs[0].dimensions = std::vector<uint32_t>{7};
  request.outputs[0].location.length = 7;
  EXPECT_TRUE(validateRequest(request, model));
  // Without dimensions of its own, an output of unknown size takes the length it is given.
  request.outputs[0].dimensions = hidl_vec<uint32_t>();
  // The size now falls back to the model's {0} and is unknown, so 5 is checked against the pool
  // alone.
  request.outputs[0].location.length = 5;
  EXPECT_TRUE(validateRequest(request, model));
}

// Scalars and element types: the length an argument needs for its operand.
TEST(ValidateRequestTest, ArgumentLengthFollowsTheOperandType) {
  // `dimensions` belong to the model's operand; the request gives none, so the length is judged by
  // the model.
  struct Case {
    OperandType type;
    std::vector<uint32_t> dimensions;
    uint32_t length;
    bool accepted;
  };
  // Element size times dimensions gives the length: {2, 3} needs 4 * 2 * 3 = 24 bytes as floats
  // but 6 as quantized bytes, and {4} of INT32 needs 16, so 12 is refused. The OEM scalar has no
  // known size, so 3 bytes pass.
  const std::vector<Case> cases = {
      {OperandType::INT32, {}, 4, true},          {OperandType::INT32, {}, 2, false},
      {OperandType::FLOAT32, {}, 8, false},       {OperandType::TENSOR_FLOAT32, {2, 3}, 24, true},
      {OperandType::TENSOR_FLOAT32, {2, 3}, 6, false}, {OperandType::TENSOR_QUANT8_ASYMM, {2, 3}, 6, true},
      {OperandType::TENSOR_INT32, {4}, 12, false},  {OperandType::OEM, {}, 3, true},
  };
  for (const Case& c : cases) {
    V1_0::Model model = OemModel();
    // Operand 1 keeps the input lifetime, so the model's input list still fits it.
    model.operands[1] = MakeOperand(c.type, c.dimensions, OperandLifeTime::MODEL_INPUT);
    V1_0::Request request = OemRequest();
    request.inputs[0] = V1_0::RequestArgument{false, {0, 0, c.length}, {}};
    // Larger than the longest case, 24 bytes, so a refusal cannot come from the pool bounds.
    request.pools[0] = AshmemPool(64);
    EXPECT_EQ(validateRequest(request, model), c.accepted)
        << static_cast<int32_t>(c.type) << " length " << c.length;
  }
}

TEST(VLogMaskTest, ReadsAreasFromProperty) {
  std::string root_path = platform_testing::TempPath("nnapi_common_test_XXXXXX");
  // mkdtemp fills in the name inside this buffer, so `root_path` must stay alive and unchanged as
  // long as `root` is used.
  char* root = root_path.data();
  ASSERT_NE(mkdtemp(root), nullptr);
  // Must precede the first property_set, so that the test writes to its own store.
  setenv("VENDOR_PROPERTY_ROOT", root, 1);
  // Each mask is the union of the bits named, whatever the separator or the order. An unknown word
  // adds no bit.
  const std::vector<std::pair<const char*, uint32_t>> cases = {
      {"", 0}, {"model", 1u << MODEL}, {"execution,driver", (1u << EXECUTION) | (1u << DRIVER)},
      {"manager:cpuexe compilation", (1u << MANAGER) | (1u << CPUEXE) | (1u << COMPILATION)},
      {"all", ~0u}, {"1", ~0u}, {"nonsense", 0}};
  for (const auto& [value, mask] : cases) {
    ASSERT_EQ(property_set("debug.nn.vlog", value), 0);
    // The mask does not follow the property by itself, so it is read again after each change.
    initVLogMask();
    EXPECT_EQ(vLogMask, mask) << value;
    EXPECT_EQ(vLogOn(MODEL), (mask & 1u) != 0) << value;
  }
  // Cleared before the folder goes, so that later tests in this process are not pointed at a
  // removed store.
  unsetenv("VENDOR_PROPERTY_ROOT");
  std::string cleanup = std::string("rm -rf ") + root;
  ASSERT_EQ(system(cleanup.c_str()), 0);
}

TEST(MapMemoryTest, MapsAshmemSharedAndRefusesOtherKinds) {
  hidl_memory memory = AshmemPool(4096);
  {
    // Two separate mappings of one memory: bytes written through the first must show up through
    // the second.
    sp<hidl::memory::V1_0::IMemory> first = hardware::mapMemory(memory);
    sp<hidl::memory::V1_0::IMemory> second = hardware::mapMemory(memory);
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(first->getSize(), 4096u);
    std::memcpy(first->getPointer(), "pool", 4);
    // The commit closes the write and the update comes before the read, as the IMemory interface
    // asks of its users.
    first->commit();
    second->update();
    EXPECT_EQ(std::memcmp(second->getPointer(), "pool", 4), 0);  // both map the same bytes
  }
  // Room for one descriptor and three integers. The descriptor is borrowed from `memory`, and
  // native_handle_delete frees the structure without closing it.
  native_handle_t* handle = native_handle_create(1, 3);
  handle->data[0] = memory.handle()->data[0];
  hidl_memory other("mmap_fd", handle, 4096);
  native_handle_delete(handle);
  // The validators accept a pool of this kind, yet mapping it here gives null, so code that maps a
  // validated pool still has to test the result.
  EXPECT_EQ(hardware::mapMemory(other).get(), nullptr);
  EXPECT_EQ(hardware::mapMemory(hidl_memory()).get(), nullptr);
  // The handle and the kind are those that mapped above, so the size of 0 alone causes the
  // refusal.
  EXPECT_EQ(hardware::mapMemory(hidl_memory("ashmem", memory.handle(), 0)).get(), nullptr);
}

}  // namespace
}  // namespace nn
}  // namespace android
