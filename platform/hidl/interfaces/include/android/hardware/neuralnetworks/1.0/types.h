// android.hardware.neuralnetworks@1.0 types: models, requests, capabilities and statuses, with the
// interface's own numbers.
#ifndef ANDROID_HARDWARE_NEURALNETWORKS_V1_0_TYPES_H_
#define ANDROID_HARDWARE_NEURALNETWORKS_V1_0_TYPES_H_

#include <cstdint>
#include <string>

#include "platform/hidl/hidl_types.h"

namespace android {
namespace hardware {
namespace neuralnetworks {
namespace V1_0 {

// Plain values that the neural network interfaces pass by reference in a process and field by
// field in a parcel. A Model holds the graph: its operations name operands by their index in
// `operands`, and constant data sits in `operandValues` or in a pool. A Request then supplies the
// inputs and outputs of one execution, with its own pools. The enums are int32_t so that they
// match the parcel's 32-bit form. The scalar fields have no default values, so set them or
// value-initialise the struct before reading them.
enum class OperandType : int32_t {
  FLOAT32 = 0,
  INT32 = 1,
  UINT32 = 2,
  TENSOR_FLOAT32 = 3,
  TENSOR_INT32 = 4,
  TENSOR_QUANT8_ASYMM = 5,
  OEM = 10000,
  TENSOR_OEM_BYTE = 10001,
};

enum class OperationType : int32_t {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEPTH_TO_SPACE = 5,
  DEQUANTIZE = 6,
  EMBEDDING_LOOKUP = 7,
  FLOOR = 8,
  FULLY_CONNECTED = 9,
  HASHTABLE_LOOKUP = 10,
  L2_NORMALIZATION = 11,
  L2_POOL_2D = 12,
  LOCAL_RESPONSE_NORMALIZATION = 13,
  LOGISTIC = 14,
  LSH_PROJECTION = 15,
  LSTM = 16,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RELU1 = 20,
  RELU6 = 21,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  RNN = 24,
  SOFTMAX = 25,
  SPACE_TO_DEPTH = 26,
  SVDF = 27,
  TANH = 28,
  OEM_OPERATION = 10000,
};

// Tells which storage an operand's location refers to: CONSTANT_COPY means the model's
// `operandValues`, CONSTANT_REFERENCE one of the model's `pools`.
enum class OperandLifeTime : int32_t {
  TEMPORARY_VARIABLE = 0,
  MODEL_INPUT = 1,
  MODEL_OUTPUT = 2,
  CONSTANT_COPY = 3,
  CONSTANT_REFERENCE = 4,
  NO_VALUE = 5,
};

enum class DeviceStatus : int32_t { AVAILABLE = 0, BUSY = 1, OFFLINE = 2, UNKNOWN = 3 };

enum class ErrorStatus : int32_t {
  NONE = 0,
  DEVICE_UNAVAILABLE = 1,
  GENERAL_FAILURE = 2,
  OUTPUT_INSUFFICIENT_SIZE = 3,
  INVALID_ARGUMENT = 4,
};

struct PerformanceInfo {
  float execTime;
  float powerUsage;
};

struct Capabilities {
  PerformanceInfo float32Performance;
  PerformanceInfo quantized8Performance;
};

// A byte range. With poolIndex 1, offset 64 and length 16 it covers bytes 64 to 79 of the second
// pool.
struct DataLocation {
  uint32_t poolIndex;
  uint32_t offset;
  uint32_t length;
};

struct Operand {
  OperandType type;
  hidl_vec<uint32_t> dimensions;
  uint32_t numberOfConsumers;
  float scale;
  int32_t zeroPoint;
  OperandLifeTime lifetime;
  DataLocation location;
};

struct Operation {
  OperationType type;
  hidl_vec<uint32_t> inputs;
  hidl_vec<uint32_t> outputs;
};

struct Model {
  hidl_vec<Operand> operands;
  hidl_vec<Operation> operations;
  hidl_vec<uint32_t> inputIndexes;
  hidl_vec<uint32_t> outputIndexes;
  hidl_vec<uint8_t> operandValues;
  hidl_vec<hidl_memory> pools;
};

// The location and dimensions are sent even when `hasNoValue` is true, so the parcel form has the
// same fields either way.
struct RequestArgument {
  bool hasNoValue;
  DataLocation location;
  hidl_vec<uint32_t> dimensions;
};

struct Request {
  hidl_vec<RequestArgument> inputs;
  hidl_vec<RequestArgument> outputs;
  hidl_vec<hidl_memory> pools;
};

// Text forms of a request and its parts, as in "{.inputs = [1]{{.hasNoValue = false, .location =
// {.poolIndex = 0, .offset = 0, .length = 16}, .dimensions = [0]{}}}, .outputs = ..., .pools = ...}".
std::string toString(const DataLocation& location);
std::string toString(const RequestArgument& argument);
std::string toString(const Request& request);

}  // namespace V1_0
}  // namespace neuralnetworks
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_NEURALNETWORKS_V1_0_TYPES_H_
