// One warping node instance: created by the node's Create callback from the host's create record,
// handed to the host as the node session, deleted by Destroy.
#ifndef CAMERA_NODES_WARPING_WARPING_MANAGER_H_
#define CAMERA_NODES_WARPING_WARPING_MANAGER_H_

#include "platform/camera/chi_node.h"

namespace camera_vellor_warping {

class WarpingManager {
 public:
  // A manager built from the create record, or none (null record, a record too short to hold the
  // mode word, or no memory).
  static WarpingManager* Create(const ChiNodeCreateInfo* create_info);
  // Releases the pipeline node and the sensor handles.
  ~WarpingManager();
  WarpingManager(const WarpingManager&) = delete;
  WarpingManager& operator=(const WarpingManager&) = delete;

  // A host result code.
  int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info);
  // A host result code: 0, 1 on missing metadata or a failed publish, 2 on an input it cannot take.
  int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info);

 private:
  explicit WarpingManager(const ChiNodeCreateInfo* create_info);

  CHIHANDLE session_ = nullptr;
};

}  // namespace camera_vellor_warping

#endif  // CAMERA_NODES_WARPING_WARPING_MANAGER_H_
