// com.vellor.node.warping: the warping node's entry and host callbacks.
#include <android/log.h>

#include <cstddef>
#include <new>

#include "camera/nodes/common/rivlet_api.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/warping/chi_node_warping.h"
#include "camera/nodes/warping/warping_manager.h"

namespace camera_vellor_warping {
namespace {

constexpr char kTag[] = "vlor_warping";
// Kind of the pipeline library's warping node.
constexpr int32_t kRivWarpingNodeKind = 3;

camera_vlor_chi_utils::NodeInterfaceCopy& InterfaceCopy() {
  static auto* copy = new camera_vlor_chi_utils::NodeInterfaceCopy;
  return *copy;
}

const ChiVendorTagData kNodeTags[] = {{"Enabled", 0, 0, 4}};
const ChiVendorTagData kSettingsTags[] = {{"eis_margin", 0, 0, 4},
                                          {"eis_compensation_transform", 0, 0, 36},
                                          {"scaler_crop_region_source", 0, 0, 16},
                                          {"scaler_crop_region_warped", 0, 0, 16}};
const ChiVendorTagSectionData kSections[] = {
    {"com.vellor.node.warping", 0, 1, kNodeTags, 0xFFFFFFFFu, 0},
    {"vlor.camera.settings", 0, 4, kSettingsTags, 0xFFFFFFFFu, 0},
};

}  // namespace

const ChiVendorTagInfo kVendorTagInfo = {kSections, 2, 0};

ChiNodeInterface ChiInterface() { return InterfaceCopy().Get(); }

WarpingManager* WarpingManager::Create(const ChiNodeCreateInfo* create_info) {
  if (create_info == nullptr || create_info->size < offsetof(ChiNodeCreateInfo, modeWord) + 4) return nullptr;
  return new (std::nothrow) WarpingManager(create_info);
}

int QueryVendorTag(ChiQueryVendorTag* query_vendor_tag) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "QueryVendorTag");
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
  if (chi_node_interface == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", "Invalid argument: chi_node_interface is nullptr.");
    return;
  }
  InterfaceCopy().Set(*chi_node_interface);
}

}  // namespace camera_vellor_warping

extern "C" __attribute__((visibility("default"))) void ChiNodeEntry(ChiNodeCallbacks* node_callbacks) {
  using namespace camera_vellor_warping;  // NOLINT
  if (node_callbacks == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, "vlor_warping", "%s", "Invalid argument: node_callbacks is nullptr.");
    return;
  }
  if (node_callbacks->size != sizeof(ChiNodeCallbacks)) {
    __android_log_print(ANDROID_LOG_ERROR, "vlor_warping",
                        "Chi API structure mismatch (Ver%d.%d), size = %d(expected = %zu)",
                        node_callbacks->majorVersion, node_callbacks->minorVersion, node_callbacks->size,
                        sizeof(ChiNodeCallbacks));
    return;
  }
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
