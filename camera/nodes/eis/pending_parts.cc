// Interim members of the stabilisation manager: each does what the manager does for an empty
// request (no metadata lists, no pipeline node, no fence checker). The manager's own sources
// replace them in place and delete this file.
#include "camera/nodes/eis/eis_manager.h"

namespace camera_vellor_eis {

EisManager::EisManager(const ChiNodeCreateInfo* create_info) : chi_session_(create_info->hChiSession) {}

EisManager::~EisManager() = default;

int EisManager::SetBufferInfo(ChiNodeSetBufferPropertiesInfo* /*set_buffer_info*/) { return 0; }

int EisManager::ProcessRequest(ChiNodeProcessRequestInfo* /*process_request_info*/) { return 0; }

void EisManager::ReleaseRemainingFences() {}

}  // namespace camera_vellor_eis
