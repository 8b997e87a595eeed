// Warp stage of the camera host stand-in: the image processor's grid warp that consumes the realtime
// grid a warping node publishes for a request ("org.quic.camera2.ipeicaconfigs" /
// "ICAInGridTransform").
//
// The grid record (6652 bytes) holds 33 x 25 vertices as (x, y) float pairs, row by row, from byte
// 8; its enable word is at byte 0. The grid is a backward mesh: vertex (j, i) sits at the output
// position (j / 32, i / 24) of the output frame and holds the input position it reads from, in a
// 65536 x 49152 frame space centred on 0 (x = -32768 is the input's left edge, 32767 + 1 its right
// edge). Between vertices the source position is interpolated bilinearly; the source pixel is read
// bilinearly in both planes of an NV12 image, the border replicated. Output pixel (px, py) is
// taken at its centre: output position ((px + 0.5) / width, (py + 0.5) / height), and a source
// position s of the frame space gives the source pixel coordinate (s / 65536 + 0.5) * width - 0.5
// (49152 and height for y), so the identity grid copies the image.
#ifndef PLATFORM_CAMERA_WARP_STAGE_H_
#define PLATFORM_CAMERA_WARP_STAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/camera/chi_node.h"

namespace platform {
namespace camera {

constexpr uint32_t kWarpGridColumns = 33;
constexpr uint32_t kWarpGridRows = 25;
constexpr uint32_t kWarpGridRecordBytes = 6652;
constexpr float kWarpFrameSpaceWidth = 65536.0f;
constexpr float kWarpFrameSpaceHeight = 49152.0f;

// The vertices of a grid record, checked: x and y of vertex k at 2k and 2k + 1.
struct WarpGrid {
  bool enabled = true;
  std::vector<float> vertices;  // 2 * 33 * 25
};

// Reads a grid record; false (with `error`) when it is shorter than a record or a vertex is not
// finite.
bool ParseWarpGrid(const uint8_t* record, size_t size, WarpGrid* grid, std::string* error);

// Dense backward maps (source pixel coordinates, out_width x out_height floats each, row by row)
// of a grid for an output plane of out_width x out_height read from an input plane of in_width x
// in_height. Vertices far outside the frame (beyond four frame sizes) are held there, so that the
// maps stay finite and bounded; they read the replicated border either way.
void ExpandWarpGrid(const WarpGrid& grid, uint32_t in_width, uint32_t in_height, uint32_t out_width,
                    uint32_t out_height, float* map_x, float* map_y);

// Warps the first image of an NV12 list into the first image of another (luma plane, then the
// interleaved chroma plane at half size). A grid that is not enabled copies the input (scaled
// when the sizes differ). 0 on success; false cases give ChiResultInvalidArg with `error`.
int WarpNv12(const WarpGrid& grid, const ChiImageList& input, ChiImageList* output, std::string* error);

}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_WARP_STAGE_H_
