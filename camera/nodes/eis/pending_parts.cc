// Interim member of the stabilisation manager: request processing does what the manager does for an
// empty request. The request passes replace it in place and delete this file.
#include "camera/nodes/eis/eis_manager.h"

namespace camera_vellor_eis {

int EisManager::ProcessRequest(ChiNodeProcessRequestInfo* /*process_request_info*/) { return 0; }

}  // namespace camera_vellor_eis
