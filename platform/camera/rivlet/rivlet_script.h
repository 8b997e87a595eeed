// The camera pipeline library stand-in (libvlor_rivlet.so): records every call with its arguments
// and answers from the script a test sets. Nothing is computed: a receive writes only what the
// script holds for that data id and frame.
#ifndef PLATFORM_CAMERA_RIVLET_RIVLET_SCRIPT_H_
#define PLATFORM_CAMERA_RIVLET_RIVLET_SCRIPT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/camera/outside_call.h"

namespace platform {
namespace camera {
namespace rivlet {

// Clears the script and the record; every node still alive is forgotten (and freed).
void Reset();
// Node creation of a kind fails (true) or succeeds (false, the default).
void FailCreate(int32_t kind, bool fail);
// The property of this name is refused (true) or accepted (false, the default).
void RefuseProperty(const std::string& name, bool refuse);
// What a receive of this data id for this frame writes (at most the bytes the caller asked for).
void ScriptReceive(int32_t tag_id, int64_t frame, std::vector<uint8_t> bytes);
std::vector<OutsideCall> Calls();
// Computing mode (for whole streams): while on, a stabilisation node (kind 4) answers the crop
// margin (id 33) with `margin`, and at each process call integrates the gyro samples it was sent for
// the frame (ids 28 to 31) into a rotation since the first processed frame; its receives of id 13
// then give a 33 x 25 grid (x values, then y values) of the crop that counter-rotates within the
// margin, using the focal length and sensor width it was sent (ids 19, 20), and id 53 the matching
// 3 x 3 transform (row-major, grid units). A warping node (kind 3) computes the same grid and
// transform from its frame's gyro samples, and its receives of id 55 (int32) give the crop region it
// was sent for the frame with the margin taken off each side. Scripted receives still take
// precedence.
void SetComputing(bool on, float margin = 0.1f);
// Nodes created and not destroyed.
int LiveNodes();
// Size in bytes of one value of a value type (0 for an unknown type).
uint32_t ValueSize(int32_t type);

}  // namespace rivlet
}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_RIVLET_RIVLET_SCRIPT_H_
