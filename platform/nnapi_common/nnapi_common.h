// The NNAPI common layer the driver calls: validation of the models and requests an application
// hands over (what a single-operation OEM model and its requests can hold), the verbose-log mask and
// the model dump at INFO.
#ifndef PLATFORM_NNAPI_COMMON_NNAPI_COMMON_H_
#define PLATFORM_NNAPI_COMMON_NNAPI_COMMON_H_

#include <android/hardware/neuralnetworks/1.0/types.h>

#include <cstdint>

namespace android {
namespace nn {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;

// Whether `type` is one of NNAPI 1.0's operand types.
bool validOperandType(V1_0::OperandType type);

// True when every pool has a handle and is "ashmem" or "mmap_fd" memory, every operand has a known
// type and lifetime, every constant lies inside operandValues or its pool, every operation names
// known operands, and the model's inputs and outputs are operands of those lifetimes. Refusals are
// logged at ERROR (tag "NNAPI_COMMON").
bool validateModel(const V1_0::Model& model);
// True when the request's pools are as a model's must be, it has one argument per model input and
// output, and every argument with a value lies inside its pool and has dimensions that agree with
// the operand's.
bool validateRequest(const V1_0::Request& request, const V1_0::Model& model);

// Verbose-log areas of the property "debug.nn.vlog": a list of "model", "compilation", "execution",
// "cpuexe", "manager", "driver" separated by spaces, commas or colons, or "1"/"all" for every area.
enum VLogArea : uint32_t { MODEL = 0, COMPILATION, EXECUTION, CPUEXE, MANAGER, DRIVER };
extern uint32_t vLogMask;
void initVLogMask();
inline bool vLogOn(VLogArea area) { return (vLogMask & (1u << area)) != 0; }

// Writes the model's operands, operations, inputs, outputs and sizes at INFO (tag "NNAPI_COMMON").
void logModelToInfo(const V1_0::Model& model);

}  // namespace nn
}  // namespace android

#endif  // PLATFORM_NNAPI_COMMON_NNAPI_COMMON_H_
