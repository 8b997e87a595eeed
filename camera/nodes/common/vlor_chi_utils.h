// Node support shared by the two pipeline-node plug-ins: the callbacks both fill in, the check of a
// process-request record, the buffer-query answer, and the templates of the callbacks that hand a
// record to a node's manager. This code logs without a tag unless a caller gives its own.
#ifndef CAMERA_NODES_COMMON_VLOR_CHI_UTILS_H_
#define CAMERA_NODES_COMMON_VLOR_CHI_UTILS_H_

#include <android/log.h>

#include <mutex>
#include <new>

#include "platform/camera/chi_node.h"

// Host result codes the nodes answer.
constexpr int kVlorChiSuccess = 0;
constexpr int kVlorChiFailed = 1;
constexpr int kVlorChiInvalidArg = 5;
constexpr int kVlorChiNoMemory = 8;

// The tag of the shared support code's lines: none.
constexpr char kVlorNoLogTag[] = "";

class VlorChiUtils {
 public:
  static int DummyGetCaps(ChiNodeCapsInfo* caps_info);
  static int DummyQueryBufferInfo(ChiNodeQueryBufferInfo* query_buffer_info);
};

namespace camera_vlor_chi_utils {

// 5 for a null record or node session, 1 for a record under 96 bytes, else 0.
int CheckProcessRequest(const ChiNodeProcessRequestInfo* info);

// Answers a buffer query: the port-count lines under `log_tag`, the first connected input's
// requirement copied into the first output's option, and the first input's option set to
// `input_option` (or to that same requirement when null). 5 with the invalid-argument line when the
// record, a needed port or a requirement is missing.
int AnswerBufferQuery(ChiNodeQueryBufferInfo* query_buffer_info, const char* log_tag,
                      const ChiNodeBufferRequirement* input_option);

// The vendor tags both plug-ins declare: the "Enabled" tag of the node's own section and the four
// tags of "vlor.camera.settings" (byte type, counts in bytes).
extern const ChiVendorTagData kNodeEnabledTags[1];
extern const ChiVendorTagData kVlorCameraSettingsTags[4];

// Whether the host's table may be filled: false, with the plug-in's error line, for a null table or a
// size word other than 112 (the table is left as the host wrote it).
bool AcceptNodeCallbacks(const ChiNodeCallbacks* node_callbacks, const char* log_tag);

// Whether a create record can be read: not null and long enough to hold the mode word at byte 40.
bool ReadableCreateRecord(const ChiNodeCreateInfo* create_info);

// A node's process-wide copy of the host interface: written whole under a lock, read whole by each
// call, so a late second write cannot tear a copy in use. Zero until set.
class NodeInterfaceCopy {
 public:
  void Set(const ChiNodeInterface& host_interface);
  // The set-node-interface callback's copy: a null record logs the plug-in's error line and leaves
  // the copy as it was.
  void SetFrom(const ChiNodeInterface* host_interface, const char* log_tag);
  ChiNodeInterface Get() const;

 private:
  mutable std::mutex mutex_;
  ChiNodeInterface copy_{};
};

// ---- The callbacks that hand a record to a node's manager (Manager::Create, ~Manager,
// SetBufferInfo, ProcessRequest) ----

template <typename Manager>
int CreateNode(ChiNodeCreateInfo* create_info, const char* log_tag, const char* failure_line) {
  __android_log_print(ANDROID_LOG_INFO, log_tag, "%s", "Create");
  Manager* manager = Manager::Create(create_info);
  if (manager == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", failure_line);
    return kVlorChiNoMemory;
  }
  create_info->phNodeSession = manager;
  return kVlorChiSuccess;
}

template <typename Manager>
int DestroyNode(ChiNodeDestroyInfo* destroy_info, const char* log_tag) {
  __android_log_print(ANDROID_LOG_INFO, log_tag, "%s", "Destroy");
  if (destroy_info != nullptr && destroy_info->hNodeSession != nullptr) {
    delete static_cast<Manager*>(destroy_info->hNodeSession);
    destroy_info->hNodeSession = nullptr;
  }
  return kVlorChiSuccess;
}

template <typename Manager>
int SetNodeBufferInfo(ChiNodeSetBufferPropertiesInfo* set_buffer_info, const char* log_tag) {
  if (set_buffer_info == nullptr || set_buffer_info->hNodeSession == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s",
                        "Invalid argument: set_buffer_info or set_buffer_info->hNodeSession is nullptr.");
    return kVlorChiInvalidArg;
  }
  if (set_buffer_info->size < 32) {
    __android_log_print(ANDROID_LOG_ERROR, log_tag, "%s", "set_buffer_info is smaller than expected.");
    return kVlorChiFailed;
  }
  return static_cast<Manager*>(set_buffer_info->hNodeSession)->SetBufferInfo(set_buffer_info);
}

template <typename Manager>
int ProcessNodeRequest(ChiNodeProcessRequestInfo* process_request_info) {
  const int result = CheckProcessRequest(process_request_info);
  if (result != kVlorChiSuccess) return result;
  return static_cast<Manager*>(process_request_info->hNodeSession)->ProcessRequest(process_request_info);
}

}  // namespace camera_vlor_chi_utils

#endif  // CAMERA_NODES_COMMON_VLOR_CHI_UTILS_H_
