// The buffer library stand-in (lib_dorn_buffer.so): records every import with its arguments and
// answers the result a test sets.
#ifndef PLATFORM_CAMERA_DORN_DORN_SCRIPT_H_
#define PLATFORM_CAMERA_DORN_DORN_SCRIPT_H_

#include <cstdint>
#include <vector>

#include "platform/camera/outside_call.h"

namespace platform {
namespace camera {
namespace dorn {

void Reset();
// What every import answers from now on (0, the default, is success).
void SetImportResult(int32_t result);
std::vector<OutsideCall> Calls();

}  // namespace dorn
}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_DORN_DORN_SCRIPT_H_
