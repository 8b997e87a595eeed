// The element types of the compiler's data blobs and of external symbols.
#ifndef IPU_COMPILER_REPRESENTATION_DATA_TYPE_H_
#define IPU_COMPILER_REPRESENTATION_DATA_TYPE_H_

#include <cstdint>
#include <ostream>

namespace common {
namespace software {

// Numbered as DataBlob.DataType of the precompiled-graph schema.
enum DataType : int32_t {
  DATA_TYPE_UNKNOWN = 0,
  DATA_TYPE_INT8 = 1,
  DATA_TYPE_INT16 = 2,
  DATA_TYPE_INT32 = 3,
  DATA_TYPE_UINT8 = 4,
  DATA_TYPE_UINT16 = 5,
  DATA_TYPE_UINT32 = 6,
  DATA_TYPE_FLOAT16 = 7,
  DATA_TYPE_FLOAT32 = 8,
};

// Bytes per element of types 1 to 8; any other value is a fatal stop ("Unreachable code ").
int GetDataTypeSizeInBytes(DataType type);

// "unknown", "int8", "int16", "int32", "uint8", "uint16", "uint32", "float16", "float32" for 0 to 8;
// any other value prints nothing.
std::ostream& operator<<(std::ostream& os, DataType type);

}  // namespace software
}  // namespace common

#endif  // IPU_COMPILER_REPRESENTATION_DATA_TYPE_H_
