// com.vellor.node.warping: the warping node's entry and host callbacks.
#include <android/log.h>

#include <new>

#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/warping/chi_node_warping.h"
#include "camera/nodes/warping/warping_manager.h"
#include "platform/camera/rivlet/rivlet_api.h"

namespace camera_vellor_warping {
namespace {

// Connects the warping node to the host. The one exported function fills the host's callback
// table; the create, destroy, buffer and request callbacks then forward their records to shared
// helper templates instantiated with WarpingManager, which holds the per-node state. The host
// hands over its own function table through SetChiNodeInterface, and ChiInterface gives it to the
// manager from one module-wide copy, so that callback has to run before a manager needs the table.
constexpr char kTag[] = "vlor_warping";
// Kind of the pipeline library's warping node.
constexpr int32_t kRivWarpingNodeKind = 3;

// An object of the library itself (not of the heap), so that nothing is left behind when the host
// unloads the plug-in.
camera_vlor_chi_utils::NodeInterfaceCopy& InterfaceCopy() {
  // Constructed on first use, so SetFrom and Get reach the same copy whichever of them runs first.
  static camera_vlor_chi_utils::NodeInterfaceCopy copy;
  return copy;
}

const ChiVendorTagSectionData kSections[] = {
    {"com.vellor.node.warping", 0, 1, camera_vlor_chi_utils::kNodeEnabledTags, 0xFFFFFFFFu, 0},
    {"vlor.camera.settings", 0, 4, camera_vlor_chi_utils::kVlorCameraSettingsTags, 0xFFFFFFFFu, 0},
};

}  // namespace

// The 2 is the number of entries in kSections and has to change with it.
const ChiVendorTagInfo kVendorTagInfo = {kSections, 2, 0};

ChiNodeInterface ChiInterface() { return InterfaceCopy().Get(); }

int QueryVendorTag(ChiQueryVendorTag* query_vendor_tag) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "QueryVendorTag");
  // The manager passes the same kind to RivNodeCreate from a constant of its own; the two must
  // stay equal.
  RivNodeInitStatic(kRivWarpingNodeKind);
  return ChiNodeUtils::QueryVendorTag(query_vendor_tag, &kVendorTagInfo);
}

int Create(ChiNodeCreateInfo* create_info) {
  return camera_vlor_chi_utils::CreateNode<WarpingManager>(create_info, kTag, "Cannot create WarpingManager.");
}

int Destroy(ChiNodeDestroyInfo* destroy_info) {
  return camera_vlor_chi_utils::DestroyNode<WarpingManager>(destroy_info, kTag);
}

int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info) {
  return camera_vlor_chi_utils::SetNodeBufferInfo<WarpingManager>(set_buffer_info, kTag);
}

int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info) {
  return camera_vlor_chi_utils::ProcessNodeRequest<WarpingManager>(process_request_info);
}

void SetChiNodeInterface(ChiNodeInterface* chi_node_interface) {
  InterfaceCopy().SetFrom(chi_node_interface, kTag);
}

}  // namespace camera_vellor_warping

extern "C" __attribute__((visibility("default"))) void ChiNodeEntry(ChiNodeCallbacks* node_callbacks) {
  using namespace camera_vellor_warping;  // NOLINT
  // A refused table gets none of the assignments below, so the function leaves its callbacks as
  // they were.
  if (!camera_vlor_chi_utils::AcceptNodeCallbacks(node_callbacks, kTag)) return;
  node_callbacks->majorVersion = 0;
  node_callbacks->minorVersion = 0;
  node_callbacks->pGetCapabilities = VlorChiUtils::DummyGetCaps;
  node_callbacks->pQueryVendorTag = QueryVendorTag;
  node_callbacks->pCreate = Create;
  node_callbacks->pDestroy = Destroy;
  node_callbacks->pQueryBufferInfo = VlorChiUtils::DummyQueryBufferInfo;
  node_callbacks->pSetBufferInfo = SetBufferInfo;
  node_callbacks->pProcessRequest = ProcessRequest;
  node_callbacks->pChiNodeSetNodeInterface = SetChiNodeInterface;
}
