// com.vellor.node.eis: the stabilisation node's entry and host callbacks.
#include <android/log.h>

#include <new>

#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/eis/chi_node_eis.h"
#include "camera/nodes/eis/eis_manager.h"

namespace camera_vellor_eis {
namespace {

constexpr char kTag[] = "vlor_eis";

// An object of the library itself (not of the heap), so that nothing is left behind when the host
// unloads the plug-in.
camera_vlor_chi_utils::NodeInterfaceCopy& InterfaceCopy() {
  // Built on the first call, which the language makes thread-safe, so it does not matter whether a
  // writer or a reader gets here first.
  static camera_vlor_chi_utils::NodeInterfaceCopy copy;
  return copy;
}

const ChiVendorTagData kLookaheadTags[] = {{"FrameDelay", 0, 0, 4}};
// The third field of each row is the length of the tag array beside it (1, 4 and 1) and has to
// follow any change to that array.
const ChiVendorTagSectionData kSections[] = {
    {"com.vellor.node.eis", 0, 1, camera_vlor_chi_utils::kNodeEnabledTags, 0xFFFFFFFFu, 0},
    {"vlor.camera.settings", 0, 4, camera_vlor_chi_utils::kVlorCameraSettingsTags, 0xFFFFFFFFu, 0},
    {"org.quic.camera.eislookahead", 0, 1, kLookaheadTags, 0xFFFFFFFFu, 0},
};

}  // namespace

// The 3 is the number of rows in kSections and must grow with it.
const ChiVendorTagInfo kVendorTagInfo = {kSections, 3, 0};

ChiNodeInterface ChiInterface() { return InterfaceCopy().Get(); }

// Returns null both for an unreadable record and for a failed allocation, and CreateNode answers
// either with kVlorChiNoMemory. CreateNode also relies on the refusal of a null record, since it
// later writes the session into that record without a check of its own.
EisManager* EisManager::Create(const ChiNodeCreateInfo* create_info) {
  if (!camera_vlor_chi_utils::ReadableCreateRecord(create_info)) return nullptr;
  return new (std::nothrow) EisManager(create_info);
}

int QueryVendorTag(ChiQueryVendorTag* query_vendor_tag) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "QueryVendorTag");
  return ChiNodeUtils::QueryVendorTag(query_vendor_tag, &kVendorTagInfo);
}

int Create(ChiNodeCreateInfo* create_info) {
  return camera_vlor_chi_utils::CreateNode<EisManager>(create_info, kTag, "Cannot create EisManager.");
}

// The session handle carries no type, so this callback and the others must name the same
// EisManager that Create stored in it.
int Destroy(ChiNodeDestroyInfo* destroy_info) {
  return camera_vlor_chi_utils::DestroyNode<EisManager>(destroy_info, kTag);
}

int QueryBufferInfo(ChiNodeQueryBufferInfo* query_buffer_info) {
  // Gives the input fixed limits of its own, so that it is not tied to the requirement copied into
  // the output option.
  static const ChiNodeBufferRequirement kUnconstrained = {0, 0, 65535, 65535, 0, 0};
  return camera_vlor_chi_utils::AnswerBufferQuery(query_buffer_info, kTag, &kUnconstrained);
}

int SetBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info) {
  return camera_vlor_chi_utils::SetNodeBufferInfo<EisManager>(set_buffer_info, kTag);
}

int ProcessRequest(ChiNodeProcessRequestInfo* process_request_info) {
  return camera_vlor_chi_utils::ProcessNodeRequest<EisManager>(process_request_info);
}

void SetChiNodeInterface(ChiNodeInterface* chi_node_interface) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s", "SetChiNodeInterface");
  // ChiInterface returns a zeroed interface until this has run with a record, so it has to come
  // before any call through the host's entries.
  InterfaceCopy().SetFrom(chi_node_interface, kTag);
}

int PipelineOnStreamOff(ChiNodeOnStreamOffInfo* stream_off_info) {
  // Releases only the fences still held; the session itself lives on until Destroy. A missing
  // record or session is not an error.
  if (stream_off_info != nullptr && stream_off_info->hNodeSession != nullptr) {
    static_cast<EisManager*>(stream_off_info->hNodeSession)->ReleaseRemainingFences();
  }
  return kVlorChiSuccess;
}

}  // namespace camera_vellor_eis

extern "C" __attribute__((visibility("default"))) void ChiNodeEntry(ChiNodeCallbacks* node_callbacks) {
  using namespace camera_vellor_eis;  // NOLINT
  // The entry returns nothing, so a refusal shows only in the log line and in the callbacks left
  // unset.
  if (!camera_vlor_chi_utils::AcceptNodeCallbacks(node_callbacks, kTag)) return;
  // Overwrites the versions the host wrote, which AcceptNodeCallbacks may have needed for its
  // mismatch line, so the check has to come first.
  node_callbacks->majorVersion = 0;
  node_callbacks->minorVersion = 0;
  node_callbacks->pGetCapabilities = VlorChiUtils::DummyGetCaps;
  node_callbacks->pQueryVendorTag = QueryVendorTag;
  node_callbacks->pCreate = Create;
  node_callbacks->pDestroy = Destroy;
  node_callbacks->pQueryBufferInfo = QueryBufferInfo;
  node_callbacks->pSetBufferInfo = SetBufferInfo;
  node_callbacks->pProcessRequest = ProcessRequest;
  node_callbacks->pChiNodeSetNodeInterface = SetChiNodeInterface;
  node_callbacks->pOnStreamOff = PipelineOnStreamOff;
}
