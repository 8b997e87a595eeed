/*
 * Answers questions about element types from one table indexed by the type's number, with a second
 * name list for the storage types that follow the processor types. The validity checks return true
 * or end the process through CHECK or LOG(FATAL); IsValidStorageElementType is the exception and
 * can return false. The execution platform is the one piece of changing shared state, written by
 * SetExecutionPlatform and read by GetJobTimeout. The stream operators build on one another, and
 * some fatal messages print shapes and types through them.
 */
#include "ipu/host_api/api_common.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "base/logging.h"

namespace {

// Written by device initialisation before jobs run, read afterwards.
std::atomic<int32_t> g_execution_platform{proto::HardwareConfig::DEVICE};

struct NumericTypeRow {
  const char* name;
  int size_bytes;
  common::software::DataType data_type;
};

// Rows must follow the enum order because the type itself is the index: ULX_FLOAT16 is 6 and finds
// the row of "float16" with 2 bytes. A missing row would still compile and leave a null name and
// size 0 at the end.
constexpr NumericTypeRow kProcessorTypes[ULX_kMaxProcessorNumericType] = {
    {"int8", 1, common::software::DATA_TYPE_INT8},
    {"uint8", 1, common::software::DATA_TYPE_UINT8},
    {"int16", 2, common::software::DATA_TYPE_INT16},
    {"uint16", 2, common::software::DATA_TYPE_UINT16},
    {"int32", 4, common::software::DATA_TYPE_INT32},
    {"uint32", 4, common::software::DATA_TYPE_UINT32},
    {"float16", 2, common::software::DATA_TYPE_FLOAT16},
    {"float32", 4, common::software::DATA_TYPE_FLOAT32},
};

// Indexed by the type minus 8, so ULX_PACKED656 (10) finds entry 2.
constexpr const char* kStorageTypeNames[] = {"uint10",        "uint12",        "packed656",
                                             "packed5551",    "packed1555",    "packed2101010",
                                             "packed1010102"};

// The lower bound matters because the enum is a signed 32-bit number: a negative cast value would
// index in front of the table.
bool IsProcessorType(UlxNumericType type) {
  return type >= 0 && type < ULX_kMaxProcessorNumericType;
}

const char* NumericTypeName(UlxNumericType type) {
  if (IsProcessorType(type)) return kProcessorTypes[type].name;
  if (type >= ULX_kMaxProcessorNumericType && type <= ULX_kMaxNumericType) {
    return kStorageTypeNames[type - ULX_kMaxProcessorNumericType];
  }
  LOG(FATAL) << "Unreachable code ";
  return "";
}

// Copying the bytes puts no alignment demand on the pointer. The widening cast then follows the
// signedness of T: the byte 0xff becomes -1 as int8_t and 255 as uint8_t.
template <typename T>
int64_t Load(const void* value) {
  T v;
  std::memcpy(&v, value, sizeof(v));
  return static_cast<int64_t>(v);
}

}  // namespace

ExecutionPlatform SetExecutionPlatform(ExecutionPlatform platform) {
  if (platform == proto::HardwareConfig::UNKNOWN) {
    LOG(INFO) << "Received UNKNOWN execution_platform! Will proceed assuming "
              << "that platform is DEVICE.";
    platform = proto::HardwareConfig::DEVICE;
  }
  // Relaxed order makes the value itself atomic but orders no other memory, so reading the
  // platform does not show that other initialisation data is visible.
  g_execution_platform.store(platform, std::memory_order_relaxed);
  return platform;
}

absl::Duration GetJobTimeout() {
  switch (g_execution_platform.load(std::memory_order_relaxed)) {
    case proto::HardwareConfig::DIRECT_LINKED_SIMULATOR:
    case proto::HardwareConfig::EMULATION:
      return absl::Seconds(300);
    case proto::HardwareConfig::FPGA:
      return absl::Seconds(100);
    case proto::HardwareConfig::DEVICE:
      return absl::Seconds(1);
    // SetExecutionPlatform replaces UNKNOWN alone, so another number without a case here is stored
    // unchanged and stops at this point.
    default:
      break;
  }
  LOG(FATAL) << "Invalid execution_platform specified";
  return absl::ZeroDuration();
}

bool is_shape_valid(const UlxShape& shape_to_check, UlxDimensionKind max_kind) {
  // Must come before the loop, which would otherwise read past the four entries of dim.
  if (shape_to_check.dimensions > kUlxMaxDimensions) {
    CHECK(false) << "shape_to_check.dimensions=" << shape_to_check.dimensions;
  }
  for (uint32_t i = 0; i < shape_to_check.dimensions; ++i) {
    const UlxDimension& dim = shape_to_check.dim[i];
    // Kinds are compared as numbers: a limit of ULX_MAX_SIZE (1) admits kinds 0 and 1 and refuses
    // ULX_UNKNOWN_SIZE (2).
    if (dim.kind > max_kind) CHECK(false);
    if (dim.extent == 0 && dim.kind != ULX_UNKNOWN_SIZE) CHECK(false) << "extent=" << dim.extent;
  }
  return true;
}

bool CheckNumericType(UlxNumericType type, bool allow_storage_types) {
  // One constant is the last valid type and the other is a count, hence the single + 1: the limits
  // are 15 and 8.
  const int32_t limit = allow_storage_types ? ULX_kMaxNumericType + 1 : ULX_kMaxProcessorNumericType;
  if (type < 0 || type >= limit) CHECK(false);
  return true;
}

bool CheckTransferParameterType(const UlxParameterType& type, UlxDimensionKind max_kind) {
  CheckNumericType(type.element_type, /*allow_storage_types=*/false);
  return is_shape_valid(type.shape, max_kind);
}

bool IsValidInternalShape(const UlxShape& shape_to_check) {
  if (shape_to_check.dimensions != 2) {
    CHECK(false) << "shape_to_check.dimensions=" << shape_to_check.dimensions;
  }
  for (uint32_t i = 0; i < shape_to_check.dimensions; ++i) {
    const UlxDimension& dim = shape_to_check.dim[i];
    if (dim.kind != ULX_MAX_SIZE) CHECK(false);
    if (dim.extent == 0) CHECK(false) << "extent=" << dim.extent;
  }
  return true;
}

// A bad storage type, or RAW10 with a type other than ULX_UINT10, ends the process. An unusable
// layout code or packed shape returns false, which the caller has to handle.
bool IsValidStorageElementType(UlxNumericType storage_type, int32_t layout, const UlxShape& shape) {
  if (storage_type < 0 || storage_type > ULX_kMaxNumericType) CHECK(false);
  if (layout < 0 || layout > ULX_LAYOUT_TILED) return false;
  switch (layout) {
    case ULX_LAYOUT_RAW10:
      if (storage_type != ULX_UINT10) CHECK(false);
      return true;
    case ULX_LAYOUT_UNSUPPORTED:
      return false;
    default:
      break;
  }
  uint64_t components;
  switch (storage_type) {
    case ULX_PACKED5551:
    case ULX_PACKED1555:
    case ULX_PACKED2101010:
    case ULX_PACKED1010102:
      components = 4;
      break;
    case ULX_PACKED656:
      components = 3;
      break;
    default:
      return true;
  }
  // The last used dimension holds the components of one pixel. A shape beyond 4 dimensions has
  // no valid last dimension.
  if (shape.dimensions == 0 || shape.dimensions > kUlxMaxDimensions) return false;
  // A bound is refused even when its number matches: packed656 with a last dimension of kind
  // ULX_MAX_SIZE and extent 3 gives false.
  const UlxDimension& last = shape.dim[shape.dimensions - 1];
  return last.kind == ULX_ACTUAL_SIZE && last.extent == components;
}

int GetElementSizeBytes(UlxNumericType type) {
  if (!IsProcessorType(type)) CHECK(false);
  return kProcessorTypes[type].size_bytes;
}

int32_t GetNumElements(const UlxShape& shape) {
  CHECK_LE(shape.dimensions, kUlxMaxDimensions);
  uint64_t count = 1;
  for (uint32_t i = 0; i < shape.dimensions; ++i) {
    const uint64_t extent = shape.dim[i].extent;
    // Dividing the limit tests the product before it is formed: for 65536 x 65536 the limit is
    // 2147483647 / 65536 = 32767, below the count of 65536. An extent of 0 skips the division and
    // makes the count 0.
    const bool fits = extent == 0 || count <= static_cast<uint64_t>(
                                                  std::numeric_limits<int32_t>::max()) / extent;
    CHECK(fits) << "element count of " << shape << " does not fit 32 bits";
    count *= extent;
  }
  return static_cast<int32_t>(count);
}

bool ConvertToInteger(UlxNumericType type, const void* value, int64_t* result) {
  *result = 0;
  switch (type) {
    case ULX_INT8:
      *result = Load<int8_t>(value);
      break;
    case ULX_UINT8:
      *result = Load<uint8_t>(value);
      break;
    case ULX_INT16:
      *result = Load<int16_t>(value);
      break;
    case ULX_UINT16:
      *result = Load<uint16_t>(value);
      break;
    case ULX_INT32:
      *result = Load<int32_t>(value);
      break;
    case ULX_UINT32:
    case ULX_FLOAT32:  // the bit pattern, not the number
      *result = Load<uint32_t>(value);
      break;
    default:
      CHECK(false) << "Don't know how to convert this type to integer:" << type;
  }
  return true;
}

common::software::DataType NumericTypeToDataType(UlxNumericType type) {
  if (!IsProcessorType(type)) LOG(FATAL) << "Unreachable code ";
  return kProcessorTypes[type].data_type;
}

translation::TranslatorOptions GetTranslatorPresetForTarget(
    proto::CompilerConfig::TranslatorConfig target) {
  int preset = -1;
  switch (target) {
    case proto::CompilerConfig::DEFAULT:
    case proto::CompilerConfig::STANDARD:
    case proto::CompilerConfig::RELEASE:
    case proto::CompilerConfig::API_DEFAULT:
    case proto::CompilerConfig::OSKEL:
      // The enum number is passed on as the preset number, so renumbering these targets would
      // select other presets.
      preset = static_cast<int>(target);
      break;
    case proto::CompilerConfig::TARVOS:
      preset = 5;
      break;
    case proto::CompilerConfig::BELLCOURT:
      preset = 6;
      break;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
  translation::TranslatorOptions options;
  options.FromPreset(preset);
  return options;
}

std::ostream& operator<<(std::ostream& os, UlxNumericType type) {
  return os << NumericTypeName(type);
}

std::ostream& operator<<(std::ostream& os, const UlxShape& shape) {
  os << "(" << shape.dimensions << ")";
  // The second bound lets a shape with too many dimensions be printed in a fatal message: 5
  // dimensions print "(5)" and four brackets.
  for (uint32_t i = 0; i < shape.dimensions && i < kUlxMaxDimensions; ++i) {
    os << "[" << shape.dim[i].min << ":" << shape.dim[i].extent << "]";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const UlxParameterType& type) {
  return os << type.shape << "," << type.element_type;
}

std::string ToHexString(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string reversed;
  // Digits come out lowest first, so 0xabc collects "cba" and is reversed at the end. Testing
  // after the first round makes 0 give "0" instead of an empty string.
  do {
    reversed.push_back(kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return std::string(reversed.rbegin(), reversed.rend());
}
