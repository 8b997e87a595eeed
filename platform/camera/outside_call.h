// One call into an outside-library stand-in, as the stand-in records it for tests: the function's
// name, its integer arguments in order (handles as their addresses), a string argument and the
// bytes it was handed.
#ifndef PLATFORM_CAMERA_OUTSIDE_CALL_H_
#define PLATFORM_CAMERA_OUTSIDE_CALL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace camera {

struct OutsideCall {
  std::string function;
  std::vector<int64_t> args;
  std::string text;
  std::vector<uint8_t> data;
};

}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_OUTSIDE_CALL_H_
