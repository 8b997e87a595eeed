/*
 * Maps an element type to its byte size through a switch and to its printed name through a table
 * indexed by the enum value.
 */
#include "ipu/compiler/representation/data_type.h"

#include "base/logging.h"

namespace common {
namespace software {

int GetDataTypeSizeInBytes(DataType type) {
  switch (type) {
    case DATA_TYPE_INT8:
    case DATA_TYPE_UINT8:
      return 1;
    case DATA_TYPE_INT16:
    case DATA_TYPE_UINT16:
    case DATA_TYPE_FLOAT16:
      return 2;
    case DATA_TYPE_INT32:
    case DATA_TYPE_UINT32:
    case DATA_TYPE_FLOAT32:
      return 4;
    // DATA_TYPE_UNKNOWN lands here too, as it has no size.
    default:
      break;
  }
  LOG(FATAL) << "Unreachable code ";
  return 0;
}

std::ostream& operator<<(std::ostream& os, DataType type) {
  // The order must follow the enum's numbering: DATA_TYPE_FLOAT16 is 7 and picks "float16".
  static const char* const kNames[] = {"unknown", "int8",   "int16",   "int32",  "uint8",
                                       "uint16",  "uint32", "float16", "float32"};
  if (type >= DATA_TYPE_UNKNOWN && type <= DATA_TYPE_FLOAT32) os << kNames[type];
  return os;
}

}  // namespace software
}  // namespace common
