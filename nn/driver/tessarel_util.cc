/*
 * Translates NNAPI structures into protocol messages field by field, and memory pools into link
 * buffers. The model and request conversions append to the output message, so it must come in
 * empty. Operand indexes and value offsets are carried over unchanged, so operations and locations
 * refer to the same positions on both sides. Pool conversion picks a path by the memory's name,
 * and both paths fill the caller's pool only after the new buffer has proved valid. Bad enum
 * values stop the process, while a bad pool just returns false.
 */
#include "nn/driver/tessarel_util.h"

#include <android/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "base/logging.h"
#include "nn/driver/oskel_ion_utils.h"
#include "platform/hidl/native_handle.h"
#include "platform/hidl/trace.h"
#include "platform/nnapi_common/nnapi_common.h"

namespace tessarel_util {
namespace {

constexpr char kTag[] = "TESSAREL_NN_CONVERSION";

void LogError(const char* text) { __android_log_write(ANDROID_LOG_ERROR, kTag, text); }

// The NNAPI 1.0 operand types have the protocol's numbers.
tessarel_nn::OperandType ConvertOperandType(V1_0::OperandType type) {
  if (!::android::nn::validOperandType(type)) CHECK(false) << " invalid operand type.";
  return static_cast<tessarel_nn::OperandType>(type);
}

tessarel_nn::OperandLifeTime ConvertLifeTime(V1_0::OperandLifeTime lifetime) {
  const int32_t value = static_cast<int32_t>(lifetime);
  // The protocol numbers lifetimes one higher, so MODEL_INPUT goes from 1 to 2 and NO_VALUE, the
  // last one, from 5 to 6. The range is checked first because the cast would accept any number.
  if (value < 0 || value > static_cast<int32_t>(V1_0::OperandLifeTime::NO_VALUE)) {
    CHECK(false) << " invalid operand life time.";
  }
  return static_cast<tessarel_nn::OperandLifeTime>(value + 1);
}

void ConvertLocation(const V1_0::DataLocation& location, tessarel_nn::DataLocation* out) {
  out->set_poolindex(location.poolIndex);
  out->set_offset(location.offset);
  out->set_length(location.length);
}

// Appends the arguments and returns the pool indexes they name, sorted and distinct.
std::set<int32_t> ConvertArguments(const ::android::hardware::hidl_vec<V1_0::RequestArgument>& arguments,
                                   ::google::protobuf::RepeatedPtrField<tessarel_nn::RequestArgument>* out) {
  std::set<int32_t> pools;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const V1_0::RequestArgument& argument = arguments[i];
    tessarel_nn::RequestArgument* converted = out->Add();
    converted->set_hasnovalue(argument.hasNoValue);
    ConvertLocation(argument.location, converted->mutable_location());
    for (size_t d = 0; d < argument.dimensions.size(); ++d) converted->add_dimensions(argument.dimensions[d]);
    // A pool counts even when the argument has no value. Arguments naming pools 2, 0, 2 and 3 give
    // the set 0, 2, 3.
    pools.insert(static_cast<int32_t>(argument.location.poolIndex));
  }
  return pools;
}

bool MapAshmem(const ::android::hardware::hidl_memory& memory, HardwareBufferPool* pool) {
  ATRACE_NAME("mapPool:ashmem");
  ::android::sp<::android::hidl::memory::V1_0::IMemory> mapping = ::android::hardware::mapMemory(memory);
  if (mapping.get() == nullptr) {
    LogError("Can't map shared memory.");
    return false;
  }
  // IMemory asks for update() before the memory is accessed through its pointer.
  mapping->update();
  void* data = mapping->getPointer();
  if (data == nullptr) {
    LogError("Can't access shared memory.");
    return false;
  }
  std::unique_ptr<oskel::HardwareBuffer> buffer = oskel::HardwareBuffer::Create(data, mapping->getSize(), 0);
  if (buffer == nullptr || !buffer->IsValid()) return false;
  pool->buffer = std::move(buffer);
  // The buffer works directly on the mapped bytes, so the mapping goes into the pool with it;
  // letting it go here could unmap them under the buffer.
  pool->memory = mapping;
  return true;
}

bool MapIonFd(const ::android::hardware::hidl_memory& memory, HardwareBufferPool* pool) {
  ATRACE_NAME("mapPool:fd");
  const native_handle_t* handle = memory.handle();
  // One descriptor and three integers: protection, offset low and high 32 bits.
  if (handle == nullptr || handle->numFds != 1 || handle->numInts != 3) {
    LogError("mmap_fd memory without its descriptor and three integers.");
    return false;
  }
  const uint64_t size = memory.size();
  // Both halves pass through uint32_t first, since a negative int would spread its sign over the
  // upper bits: a low word of 0xfffff000 must give 0xfffff000, not 0xfffffffffffff000.
  const uint64_t offset = static_cast<uint32_t>(handle->data[2]) | (static_cast<uint64_t>(static_cast<uint32_t>(handle->data[3])) << 32);
  // This is a new descriptor owned by this function, so once it is known to be valid every path
  // below closes it. The one in the handle stays with the memory.
  const int fd = tessarel_common::convertIonBufferFd(handle->data[0]);
  if (fd < 0) return false;
  if (offset != 0) {
    LogError("Tessarel NN driver does not support offset.");
    close(fd);
    return false;
  }
  struct stat file;
  // A negative st_size is ruled out before the cast, which would turn it into a size that nearly
  // any pool fits. A pool of 8193 bytes on an 8192-byte buffer fails; a smaller pool passes.
  if (fstat(fd, &file) != 0 || file.st_size < 0 || size > static_cast<uint64_t>(file.st_size)) {
    LogError("mmap_fd pool larger than its buffer.");
    close(fd);
    return false;
  }
  std::unique_ptr<oskel::HardwareBuffer> buffer = oskel::HardwareBuffer::Create(fd, size, 0);
  // Closed before the result is checked, so success and failure both give this descriptor back;
  // the buffer goes on without it.
  close(fd);
  if (buffer == nullptr || !buffer->IsValid()) return false;
  pool->buffer = std::move(buffer);
  pool->memory = nullptr;
  return true;
}

}  // namespace

int32_t getOemModel(const V1_0::Model& model, const V1_0::Operation& operation) {
  if (operation.type != V1_0::OperationType::OEM_OPERATION) return -1;
  if (operation.inputs.size() == 0) return -1;
  const uint32_t index = operation.inputs[0];
  if (index >= model.operands.size()) return -1;
  const V1_0::Operand& operand = model.operands[index];
  if (operand.type != V1_0::OperandType::INT32) return -1;
  const uint64_t offset = operand.location.offset;
  // The subtraction runs only when the offset is within the values, so it can't wrap. With 12
  // bytes of values, offset 8 leaves 4 and is read; offset 9 leaves 3 and gives -1.
  if (offset > model.operandValues.size() || model.operandValues.size() - offset < sizeof(int32_t)) return -1;
  int32_t value;
  // The offset need not be a multiple of four, so the bytes are copied instead of being read
  // through an int pointer.
  std::memcpy(&value, model.operandValues.data() + offset, sizeof(value));
  return value;
}

void convertHidlModel(const V1_0::Model& model, int64_t model_id, tessarel_nn::Model* out) {
  ATRACE_NAME("convertHidlModel");
  for (size_t i = 0; i < model.operands.size(); ++i) {
    const V1_0::Operand& operand = model.operands[i];
    tessarel_nn::Operand* converted = out->add_operands();
    converted->set_type(ConvertOperandType(operand.type));
    for (size_t d = 0; d < operand.dimensions.size(); ++d) converted->add_dimensions(operand.dimensions[d]);
    converted->set_numberofconsumers(operand.numberOfConsumers);
    converted->set_scale(operand.scale);
    converted->set_zeropoint(operand.zeroPoint);
    converted->set_lifetime(ConvertLifeTime(operand.lifetime));
    ConvertLocation(operand.location, converted->mutable_location());
  }
  for (size_t i = 0; i < model.operations.size(); ++i) {
    const V1_0::Operation& operation = model.operations[i];
    tessarel_nn::Operation* converted = out->add_operations();
    // Input 0 holds the model number, which is sent as oemmodel below, so {0, 1, 2} becomes {1,
    // 2}. Its operand stays in the operand list, which keeps the other indexes right. An operation
    // without inputs sends none.
    for (size_t k = 1; k < operation.inputs.size(); ++k) converted->add_inputs(operation.inputs[k]);
    for (size_t k = 0; k < operation.outputs.size(); ++k) converted->add_outputs(operation.outputs[k]);
    converted->set_oemmodel(getOemModel(model, operation));
  }
  for (size_t i = 0; i < model.inputIndexes.size(); ++i) out->add_inputindexes(model.inputIndexes[i]);
  for (size_t i = 0; i < model.outputIndexes.size(); ++i) out->add_outputindexes(model.outputIndexes[i]);
  out->set_operandvalues(reinterpret_cast<const char*>(model.operandValues.data()), model.operandValues.size());
  for (size_t i = 0; i < model.pools.size(); ++i) out->add_poolsizes(model.pools[i].size());
  out->set_modelid(model_id);
}

void convertHidlRequest(const V1_0::Request& request, int64_t model_id, tessarel_nn::Request* out) {
  ATRACE_NAME("convertHidlRequest");
  // One call both appends the arguments and collects their pools; the returned set lives until the
  // loop ends.
  for (int32_t pool : ConvertArguments(request.inputs, out->mutable_inputs())) out->add_inputpools(pool);
  for (int32_t pool : ConvertArguments(request.outputs, out->mutable_outputs())) out->add_outputpools(pool);
  for (size_t i = 0; i < request.pools.size(); ++i) out->add_poolsizes(request.pools[i].size());
  out->set_modelid(model_id);
}

bool convertPoolToHardwareBuffer(const ::android::hardware::hidl_memory& memory, HardwareBufferPool* pool) {
  ATRACE_NAME("convertPoolToHardwareBuffer");
  const char* name = memory.name().c_str();
  if (std::strcmp(name, "ashmem") == 0) return MapAshmem(memory, pool);
  if (std::strcmp(name, "mmap_fd") == 0) return MapIonFd(memory, pool);
  LogError("unsupported hidl_memory type");
  return false;
}

V1_0::ErrorStatus convertProtoError(int32_t status) {
  // The range is tested before the cast, so 4 becomes INVALID_ARGUMENT while 5 and -1 fall through
  // to GENERAL_FAILURE.
  if (status >= 0 && status <= static_cast<int32_t>(V1_0::ErrorStatus::INVALID_ARGUMENT)) {
    return static_cast<V1_0::ErrorStatus>(status);
  }
  return V1_0::ErrorStatus::GENERAL_FAILURE;
}

}  // namespace tessarel_util
