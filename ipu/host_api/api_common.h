// The host API's value types (element types, shapes, parameter types, layouts and conversions) and
// the small rules every part of the host API applies to them: validity checks, element sizes, the
// integer reading of a typed scalar, the compiler data type and translator preset they map to, the
// process-wide execution platform with its job time-out, and their text forms.
//
// Every refusal here is a fatal check: the callers pass values they have checked or built.
#ifndef IPU_HOST_API_API_COMMON_H_
#define IPU_HOST_API_API_COMMON_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "absl/time/time.h"
#include "ipu/compiler/representation/data_type.h"
#include "ipu/compiler/translation/translator_options.h"
#include "simulator/proto/hardware_config.pb.h"

// Element types. 0 to 7 are the processor types the IPU computes in; 8 to 14 exist only in memory
// and on the DMA path. 0 to 7 are numbered as ParameterType.NumericType of precompiled graphs.
enum UlxNumericType : int32_t {
  ULX_INT8 = 0,
  ULX_UINT8 = 1,
  ULX_INT16 = 2,
  ULX_UINT16 = 3,
  ULX_INT32 = 4,
  ULX_UINT32 = 5,
  ULX_FLOAT16 = 6,
  ULX_FLOAT32 = 7,
  ULX_UINT10 = 8,
  ULX_UINT12 = 9,
  ULX_PACKED656 = 10,
  ULX_PACKED5551 = 11,
  ULX_PACKED1555 = 12,
  ULX_PACKED2101010 = 13,
  ULX_PACKED1010102 = 14,
};
constexpr int32_t ULX_kMaxProcessorNumericType = 8;
constexpr int32_t ULX_kMaxNumericType = ULX_PACKED1010102;

// The kind of one shape dimension; numbered as ParameterDimension.SizeKind.
enum UlxDimensionKind : int32_t {
  ULX_ACTUAL_SIZE = 0,  // the extent is the real size
  ULX_MAX_SIZE = 1,     // the extent is an upper bound, the real size comes later
  ULX_UNKNOWN_SIZE = 2,  // not known; the extent may be 0
};

// Memory layout code of a transfer node's data. 3 is UINT10 storage packed as RAW10; 4 is refused.
enum UlxLayout : int32_t {
  ULX_LAYOUT_LINEAR = 0,
  ULX_LAYOUT_PLANAR = 1,
  ULX_LAYOUT_LINEAR_PLANAR = 2,
  ULX_LAYOUT_RAW10 = 3,
  ULX_LAYOUT_UNSUPPORTED = 4,
  ULX_LAYOUT_TILED = 5,
};

// How a transfer node converts between its storage and kernel element types.
enum UlxConversion : int32_t {
  ULX_CONVERT_NONE = 0,
  ULX_CONVERT_LOWBITS = 1,
};

constexpr uint32_t kUlxMaxDimensions = 4;

struct UlxDimension {
  UlxDimensionKind kind;
  uint64_t extent;  // elements
  int64_t min;      // coordinate of the first element
};

// Dimension 0 is x (width), 1 y (height), 2 planes, 3 components per plane. Entries at and beyond
// `dimensions` are ignored.
struct UlxShape {
  uint32_t dimensions;
  UlxDimension dim[kUlxMaxDimensions];
};

struct UlxParameterType {
  UlxShape shape;
  UlxNumericType element_type;
};

using ExecutionPlatform = proto::HardwareConfig::ExecutionPlatform;

// Stores the process-wide execution platform and returns what was stored: UNKNOWN is logged and
// stored as DEVICE. The platform is DEVICE until a device initialises.
ExecutionPlatform SetExecutionPlatform(ExecutionPlatform platform);
// The job time-out of the current platform: 300 s on the simulator and emulation, 100 s on FPGA,
// 1 s on the device.
absl::Duration GetJobTimeout();

// True for a shape of at most 4 dimensions whose used dimensions have a kind not above
// `max_kind` and a non-zero extent (0 is allowed for ULX_UNKNOWN_SIZE); a fatal stop otherwise.
bool is_shape_valid(const UlxShape& shape_to_check, UlxDimensionKind max_kind);
// True for a type up to 14, below 8 unless storage types are allowed; a fatal stop otherwise.
bool CheckNumericType(UlxNumericType type, bool allow_storage_types);
// CheckNumericType (processor types only) and is_shape_valid.
bool CheckTransferParameterType(const UlxParameterType& type, UlxDimensionKind max_kind);
// An internal node's kernel shape: exactly 2 dimensions of ULX_MAX_SIZE with non-zero extents.
bool IsValidInternalShape(const UlxShape& shape_to_check);
// Whether a storage element type fits a transfer node's layout code and shape.
bool IsValidStorageElementType(UlxNumericType storage_type, int32_t layout, const UlxShape& shape);

// Bytes per element of a processor type.
int GetElementSizeBytes(UlxNumericType type);
// The product of the used extents (1 for no dimensions); a fatal stop when it does not fit 32 bits.
int32_t GetNumElements(const UlxShape& shape);
// Reads one value of `type` at `value` into *result: integers sign- or zero-extended, FLOAT32 as its
// bit pattern. FLOAT16 and the storage types are a fatal stop.
bool ConvertToInteger(UlxNumericType type, const void* value, int64_t* result);
// The compiler data type of a processor type.
common::software::DataType NumericTypeToDataType(UlxNumericType type);
// The translator options of the device target's preset (HYBRID has none).
translation::TranslatorOptions GetTranslatorPresetForTarget(
    proto::CompilerConfig::TranslatorConfig target);

// "int8" ... "packed1010102".
std::ostream& operator<<(std::ostream& os, UlxNumericType type);
// "(" dimensions ")" then "[" min ":" extent "]" per used dimension.
std::ostream& operator<<(std::ostream& os, const UlxShape& shape);
// The shape, "," and the element type.
std::ostream& operator<<(std::ostream& os, const UlxParameterType& type);

// Lower-case hexadecimal digits, no prefix, no padding.
std::string ToHexString(uint64_t value);

#endif  // IPU_HOST_API_API_COMMON_H_
