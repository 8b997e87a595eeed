// The node host's warp stage: the realtime grid a warping node published for a request, applied to
// the request's first input image into its first output image.
#include <string>
#include <vector>

#include "platform/camera/node_host.h"
#include "platform/camera/warp_stage.h"

namespace platform {
namespace camera {

int NodeHost::RunWarpStage(uint64_t frame_num, const std::vector<ChiImageList*>& inputs,
                           const std::vector<ChiImageList*>& outputs, std::string* error) {
  if (inputs.empty() || inputs[0] == nullptr || outputs.empty() || outputs[0] == nullptr) {
    *error = "the request has no input or no output image";
    return ChiResultInvalidArg;
  }
  std::vector<uint8_t> record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t tag = 0;
    int rc = 0;
    const std::vector<uint8_t>* published =
        host_.vendorTags().Location("org.quic.camera2.ipeicaconfigs", "ICAInGridTransform", &tag)
            ? host_.metadata().Find(tag, frame_num, kChiMetadataRequest, &rc)
            : nullptr;
    if (published == nullptr) {
      *error = "no realtime grid published for request " + std::to_string(frame_num);
      return ChiResultFailed;
    }
    record = *published;
  }
  WarpGrid grid;
  if (!ParseWarpGrid(record.data(), record.size(), &grid, error)) return ChiResultInvalidArg;
  return WarpNv12(grid, *inputs[0], outputs[0], error);
}

}  // namespace camera
}  // namespace platform
