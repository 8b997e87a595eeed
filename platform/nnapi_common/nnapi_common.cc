/*
 * Decides whether a model or a request is consistent enough to be used, and keeps the verbose-log
 * mask. Both validators check the pools first, then the entries that point into them, and give up
 * at the first fault, which Refuse logs and turns into the false handed back to the caller.
 * validateRequest checks the model's indexes for range again but not its operands' types or
 * lifetimes, so its answer counts for a model that validateModel has accepted. The one piece of
 * shared state is vLogMask, which changes when initVLogMask is called.
 */
#include "platform/nnapi_common/nnapi_common.h"

#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/properties/properties.h"

namespace android {
namespace nn {
namespace {

constexpr char kTag[] = "NNAPI_COMMON";

// Returns false so that a check can log its reason and fail in a single return statement.
bool Refuse(const std::string& text) {
  __android_log_write(ANDROID_LOG_ERROR, kTag, text.c_str());
  return false;
}

// The bytes of one element of a tensor, or of a scalar; 0 for the OEM scalar, whose size the model
// does not say.
uint64_t ElementSize(V1_0::OperandType type) {
  switch (type) {
    case V1_0::OperandType::FLOAT32:
    case V1_0::OperandType::INT32:
    case V1_0::OperandType::UINT32:
    case V1_0::OperandType::TENSOR_FLOAT32:
    case V1_0::OperandType::TENSOR_INT32:
      return 4;
    case V1_0::OperandType::TENSOR_QUANT8_ASYMM:
    case V1_0::OperandType::TENSOR_OEM_BYTE:
      return 1;
    // The OEM scalar and values outside the enumeration both get 0 here, so a caller that must
    // tell them apart has to name OEM itself.
    default:
      return 0;
  }
}

}  // namespace

// A nonzero element size marks a known type. OEM is tested by name because its size of 0 would
// otherwise make it look unknown.
bool validOperandType(V1_0::OperandType type) {
  return type == V1_0::OperandType::OEM || ElementSize(type) != 0;
}

namespace {

bool IsScalar(V1_0::OperandType type) {
  return type == V1_0::OperandType::FLOAT32 || type == V1_0::OperandType::INT32 ||
         type == V1_0::OperandType::UINT32 || type == V1_0::OperandType::OEM;
}

// Relies on the regular operation types being numbered without gaps from 0 to TANH. The OEM
// operation lies outside that range and is tested separately. The value is signed, so a negative
// one is refused too.
bool KnownOperationType(V1_0::OperationType type) {
  const int32_t value = static_cast<int32_t>(type);
  return (value >= 0 && value <= static_cast<int32_t>(V1_0::OperationType::TANH)) ||
         type == V1_0::OperationType::OEM_OPERATION;
}

// offset + length <= size, in 64 bits.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Checks that each listed operand exists and has the lifetime its list stands for. `what` names
// the list in the log. An empty list passes.
bool ValidateIndexes(const hardware::hidl_vec<uint32_t>& indexes, const V1_0::Model& model,
                     V1_0::OperandLifeTime lifetime, const char* what) {
  for (size_t i = 0; i < indexes.size(); ++i) {
    const uint32_t index = indexes[i];
    // The range test must come first, since the lifetime test uses the index as a subscript.
    if (index >= model.operands.size()) {
      return Refuse(std::string(what) + " " + std::to_string(i) + " names operand " + std::to_string(index) +
                    " of " + std::to_string(model.operands.size()));
    }
    if (model.operands[index].lifetime != lifetime) {
      return Refuse(std::string(what) + " " + std::to_string(i) + " has operand " + std::to_string(index) +
                    " of the wrong lifetime");
    }
  }
  return true;
}

// Every pool has a handle and is of a kind a driver can map ("ashmem" or "mmap_fd").
bool ValidatePools(const hardware::hidl_vec<hardware::hidl_memory>& pools, const char* what) {
  for (size_t i = 0; i < pools.size(); ++i) {
    const std::string pool = std::string(what) + " pool " + std::to_string(i);
    // A missing handle is reported as such, before the kind is looked at. No pools at all is
    // accepted, as a model may keep its constants in operandValues.
    if (!pools[i].valid()) return Refuse(pool + " has no handle");
    const std::string kind = pools[i].name();
    if (kind != "ashmem" && kind != "mmap_fd") return Refuse(pool + " is of the unsupported kind \"" + kind + "\"");
  }
  return true;
}

}  // namespace

bool validateModel(const V1_0::Model& model) {
  // The pools come first because constants held in a pool are measured against the pool sizes
  // below.
  if (!ValidatePools(model.pools, "Model")) return false;
  for (size_t i = 0; i < model.operands.size(); ++i) {
    const V1_0::Operand& operand = model.operands[i];
    const std::string name = "Operand " + std::to_string(i);
    if (!validOperandType(operand.type)) {
      return Refuse(name + " has invalid type " + std::to_string(static_cast<int32_t>(operand.type)));
    }
    // The reverse is allowed: a tensor without dimensions has an unknown rank, which a request's
    // argument may settle.
    if (IsScalar(operand.type) && operand.dimensions.size() != 0) return Refuse(name + ": scalar with dimensions");
    const V1_0::DataLocation& location = operand.location;
    // The lifetime decides what the location means: a range in operandValues, a range in a pool,
    // or nothing, in which case it must be all zero.
    switch (operand.lifetime) {
      case V1_0::OperandLifeTime::CONSTANT_COPY:
        // operandValues is a single block, so the pool index has no meaning and must be 0. With 12
        // bytes of values, offset 8 and length 4 just fit; offset 9 leaves 3 bytes and is refused.
        if (location.poolIndex != 0 || !Inside(location.offset, location.length, model.operandValues.size())) {
          return Refuse(name + ": constant outside operandValues");
        }
        break;
      case V1_0::OperandLifeTime::CONSTANT_REFERENCE:
        // The short circuit matters: the pool is looked up only once its index is known to exist.
        if (location.poolIndex >= model.pools.size() ||
            !Inside(location.offset, location.length, model.pools[location.poolIndex].size())) {
          return Refuse(name + ": constant outside its pool");
        }
        break;
      case V1_0::OperandLifeTime::TEMPORARY_VARIABLE:
      case V1_0::OperandLifeTime::MODEL_INPUT:
      case V1_0::OperandLifeTime::MODEL_OUTPUT:
      case V1_0::OperandLifeTime::NO_VALUE:
        // Such operands carry no data in the model, so a location would contradict the lifetime.
        if (location.poolIndex != 0 || location.offset != 0 || location.length != 0) {
          return Refuse(name + ": unexpected location");
        }
        break;
      // The lifetime comes from the caller and may hold a number outside the enumeration, so the
      // switch needs this branch.
      default:
        return Refuse(name + " has invalid lifetime " + std::to_string(static_cast<int32_t>(operand.lifetime)));
    }
  }
  for (size_t i = 0; i < model.operations.size(); ++i) {
    const V1_0::Operation& operation = model.operations[i];
    const std::string name = "Operation " + std::to_string(i);
    if (!KnownOperationType(operation.type)) return Refuse(name + " has invalid type");
    // Inputs and outputs need the same range check, and the pointers let one loop walk both lists
    // without copying them. Lifetimes are not compared here, since an operation may read constants
    // as well as results of other operations.
    for (const hardware::hidl_vec<uint32_t>* list : {&operation.inputs, &operation.outputs}) {
      for (size_t k = 0; k < list->size(); ++k) {
        if ((*list)[k] >= model.operands.size()) return Refuse(name + " names an unknown operand");
      }
    }
  }
  return ValidateIndexes(model.inputIndexes, model, V1_0::OperandLifeTime::MODEL_INPUT, "Model input") &&
         ValidateIndexes(model.outputIndexes, model, V1_0::OperandLifeTime::MODEL_OUTPUT, "Model output");
}

namespace {

// The bytes an argument for `operand` holds: its own dimensions where it gives them, the operand's
// otherwise. False when they are not all known (a tensor of unknown rank or with a dimension 0, or
// the OEM scalar).
bool ArgumentBytes(const V1_0::Operand& operand, const V1_0::RequestArgument& argument, uint64_t* bytes) {
  // Starts from one element and multiplies the dimensions in. A float tensor of {2, 3} goes 4, 8,
  // 24. `*bytes` is written only when the result is true.
  uint64_t size = ElementSize(operand.type);
  if (size == 0) return false;
  if (IsScalar(operand.type)) {
    *bytes = size;
    return true;
  }
  // The argument's dimensions win when present. For a byte tensor the model declares as {0}, an
  // argument with {32} gives 32 bytes; without dimensions of its own it falls back to {0} and the
  // size stays unknown.
  const hardware::hidl_vec<uint32_t>& dimensions =
      argument.dimensions.size() != 0 ? argument.dimensions : operand.dimensions;
  if (dimensions.size() == 0) return false;
  for (size_t d = 0; d < dimensions.size(); ++d) {
    if (dimensions[d] == 0) return false;
    // Beyond 32 bits no argument length can match: keep the size there.
    size = std::min<uint64_t>(size * dimensions[d], uint64_t{1} << 33);
  }
  *bytes = size;
  return true;
}

// Pairs the arguments with the model's index list by position: argument i describes operand
// indexes[i]. `what` is the singular word used in the log.
bool ValidateArguments(const hardware::hidl_vec<V1_0::RequestArgument>& arguments,
                       const hardware::hidl_vec<uint32_t>& indexes, const V1_0::Request& request,
                       const V1_0::Model& model, const char* what) {
  // Equal counts are also what lets the loop below use i in both lists.
  if (arguments.size() != indexes.size()) {
    return Refuse(std::string("Request has ") + std::to_string(arguments.size()) + " " + what + "s, model " +
                  std::to_string(indexes.size()));
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    const V1_0::RequestArgument& argument = arguments[i];
    const std::string name = std::string("Request ") + what + " " + std::to_string(i);
    if (indexes[i] >= model.operands.size()) return Refuse(name + " names an unknown operand");
    const V1_0::Operand& operand = model.operands[indexes[i]];
    // An omitted argument has to be empty throughout. It then skips the pool and size checks,
    // since it refers to no memory.
    if (argument.hasNoValue) {
      if (argument.location.poolIndex != 0 || argument.location.offset != 0 || argument.location.length != 0 ||
          argument.dimensions.size() != 0) {
        return Refuse(name + " has no value but a location or dimensions");
      }
      continue;
    }
    // The index is tested before the pool is looked up, and the range is checked against this
    // request's pools, not the model's.
    if (argument.location.poolIndex >= request.pools.size() ||
        !Inside(argument.location.offset, argument.location.length,
                request.pools[argument.location.poolIndex].size())) {
      return Refuse(name + " lies outside its pool");
    }
    if (argument.dimensions.size() != 0) {
      // The rank is compared only if the model states one; an operand without dimensions accepts
      // whatever rank the argument brings.
      if (operand.dimensions.size() != 0 && argument.dimensions.size() != operand.dimensions.size()) {
        return Refuse(name + " has the wrong rank");
      }
      for (size_t d = 0; d < argument.dimensions.size() && d < operand.dimensions.size(); ++d) {
        // A 0 in the model leaves that dimension open. A 0 in the argument gets no such treatment
        // and is refused where the model has a fixed value.
        if (operand.dimensions[d] != 0 && operand.dimensions[d] != argument.dimensions[d]) {
          return Refuse(name + " dimension " + std::to_string(d) + " differs from the model's");
        }
      }
    }
    // The executor reads an input's and writes an output's whole operand at the location.
    uint64_t bytes = 0;
    // The length must match exactly, neither shorter nor longer. Where the size cannot be
    // computed, the pool bounds checked above are the only limit on the length.
    if (ArgumentBytes(operand, argument, &bytes) && bytes != argument.location.length) {
      return Refuse(name + " has length " + std::to_string(argument.location.length) + ", its operand " +
                    std::to_string(bytes) + " bytes");
    }
  }
  return true;
}

}  // namespace

bool validateRequest(const V1_0::Request& request, const V1_0::Model& model) {
  if (!ValidatePools(request.pools, "Request")) return false;
  // Inputs and outputs draw on the same request pools. A fault among the inputs ends the check
  // before the outputs are looked at.
  return ValidateArguments(request.inputs, model.inputIndexes, request, model, "input") &&
         ValidateArguments(request.outputs, model.outputIndexes, request, model, "output");
}

// Bit n belongs to the area with value n in VLogArea. Until initVLogMask runs, every area is off.
uint32_t vLogMask = 0;

void initVLogMask() {
  // The order must follow VLogArea, because a name's position becomes its bit: "execution" at
  // position 2 sets 1 << 2 = 4, the bit that vLogOn(EXECUTION) tests.
  static const char* const kAreas[] = {"model", "compilation", "execution", "cpuexe", "manager", "driver"};
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("debug.nn.vlog", value, "");
  uint32_t mask = 0;
  std::string list(value);
  // With all separators turned into spaces, the stream splits the list and repeated separators
  // yield no empty words. "manager:cpuexe compilation" becomes three words and the mask 16 + 8 + 2
  // = 26.
  for (char& c : list) {
    if (c == ',' || c == ':') c = ' ';
  }
  std::istringstream words(list);
  std::string word;
  while (words >> word) {
    if (word == "1" || word == "all") {
      // Sets all 32 bits, not just those of the named areas. Reading goes on, so an unknown word
      // later in the list is still logged.
      mask = ~0u;
      continue;
    }
    bool known = false;
    for (uint32_t area = 0; area < sizeof(kAreas) / sizeof(kAreas[0]); ++area) {
      if (word == kAreas[area]) {
        mask |= 1u << area;
        known = true;
      }
    }
    if (!known) __android_log_print(ANDROID_LOG_ERROR, kTag, "Unknown vlog area: %s", word.c_str());
  }
  // Assigned once at the end, so the mask is never seen half built. It replaces the old value, so
  // areas no longer in the property are switched off.
  vLogMask = mask;
}

namespace {
// Gives "[1, 2]" for two values and "[]" for none.
std::string Join(const hardware::hidl_vec<uint32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}
}  // namespace

// Writes a summary and then one record per operand and per operation, which keeps records short,
// as the Android log cuts off long ones. Operand indexes are printed but never followed, so the
// dump does not depend on the model being valid.
void logModelToInfo(const V1_0::Model& model) {
  std::ostringstream out;
  out << "Model: operands " << model.operands.size() << ", operations " << model.operations.size()
      << ", inputIndexes " << Join(model.inputIndexes) << ", outputIndexes " << Join(model.outputIndexes)
      << ", operandValues " << model.operandValues.size() << " bytes, pools " << model.pools.size();
  __android_log_write(ANDROID_LOG_INFO, kTag, out.str().c_str());
  for (size_t i = 0; i < model.operands.size(); ++i) {
    const V1_0::Operand& o = model.operands[i];
    std::ostringstream line;
    // Types and lifetimes are printed as numbers, which also works for values outside the
    // enumerations. The location reads pool index, offset, length.
    line << "operand " << i << ": type " << static_cast<int32_t>(o.type) << " dimensions " << Join(o.dimensions)
         << " lifetime " << static_cast<int32_t>(o.lifetime) << " location {" << o.location.poolIndex << ", "
         << o.location.offset << ", " << o.location.length << "}";
    __android_log_write(ANDROID_LOG_INFO, kTag, line.str().c_str());
  }
  for (size_t i = 0; i < model.operations.size(); ++i) {
    const V1_0::Operation& o = model.operations[i];
    std::ostringstream line;
    line << "operation " << i << ": type " << static_cast<int32_t>(o.type) << " inputs " << Join(o.inputs)
         << " outputs " << Join(o.outputs);
    __android_log_write(ANDROID_LOG_INFO, kTag, line.str().c_str());
  }
}

}  // namespace nn
}  // namespace android
