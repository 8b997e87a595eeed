// One stabilisation node instance: created by the node's Create callback from the host's create
// record, handed to the host as the node session, deleted by Destroy.
#ifndef CAMERA_NODES_EIS_EIS_MANAGER_H_
#define CAMERA_NODES_EIS_EIS_MANAGER_H_

#include "platform/camera/chi_node.h"

namespace camera_vellor_eis {

class EisManager {
 public:
  // A manager built from the create record, or none (null record, a record too short to hold the
  // mode word, or no memory).
  static EisManager* Create(const ChiNodeCreateInfo* create_info);
  // Releases everything the manager holds.
  ~EisManager();
  EisManager(const EisManager&) = delete;
  EisManager& operator=(const EisManager&) = delete;

  // A host result code.
  int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info);
  // A host result code: 0, 1 on a metadata or publish failure, 2 on a bad input image count.
  int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info);
  // Stops the fence checker and signals the fences still pending.
  void ReleaseRemainingFences();

 private:
  explicit EisManager(const ChiNodeCreateInfo* create_info);

  CHIHANDLE chi_session_ = nullptr;
};

}  // namespace camera_vellor_eis

#endif  // CAMERA_NODES_EIS_EIS_MANAGER_H_
