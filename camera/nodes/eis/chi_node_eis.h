// com.vellor.node.eis: the stabilisation node's host callbacks, its vendor-tag description and its
// process-wide copy of the host interface. The host finds the node through the exported, unmangled
// ChiNodeEntry.
#ifndef CAMERA_NODES_EIS_CHI_NODE_EIS_H_
#define CAMERA_NODES_EIS_CHI_NODE_EIS_H_

#include "platform/camera/chi_node.h"

extern "C" void ChiNodeEntry(ChiNodeCallbacks* node_callbacks);

namespace camera_vellor_eis {

// Sections "com.vellor.node.eis", "vlor.camera.settings", "org.quic.camera.eislookahead".
extern const ChiVendorTagInfo kVendorTagInfo;
// The node's copy of the host interface, read whole (zero until the host sets it).
ChiNodeInterface ChiInterface();

int QueryVendorTag(ChiQueryVendorTag* query_vendor_tag);
int Create(ChiNodeCreateInfo* create_info);
int Destroy(ChiNodeDestroyInfo* destroy_info);
int QueryBufferInfo(ChiNodeQueryBufferInfo* query_buffer_info);
int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info);
int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info);
void SetChiNodeInterface(ChiNodeInterface* chi_node_interface);
int PipelineOnStreamOff(ChiNodeOnStreamOffInfo* stream_off_info);

}  // namespace camera_vellor_eis

#endif  // CAMERA_NODES_EIS_CHI_NODE_EIS_H_
