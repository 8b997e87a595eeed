// Interim members of the warping manager: each does what the manager does for an empty request
// (no metadata lists, no pipeline node, no gyro sources). The manager's own sources replace them in
// place and delete this file.
#include "camera/nodes/warping/warping_manager.h"

namespace camera_vellor_warping {

WarpingManager::WarpingManager(const ChiNodeCreateInfo* create_info) : session_(create_info->hChiSession) {}

WarpingManager::~WarpingManager() = default;

int WarpingManager::SetBufferInfo(ChiNodeSetBufferPropertiesInfo* /*set_buffer_info*/) { return 0; }

int WarpingManager::ProcessRequest(ChiNodeProcessRequestInfo* /*process_request_info*/) { return 0; }

}  // namespace camera_vellor_warping
