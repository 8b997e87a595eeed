// Camera host stand-in, node side: loads a pipeline-node plug-in by file name, fills its callback
// table, hands it the host's node interface, registers its vendor-tag sections beside the host's
// own, creates node instances, negotiates buffers and drives every request by the host protocol:
// the process call with sequence number 0, then, while the node asks for another call, its declared
// metadata dependencies are waited for in the metadata store, its fences are waited for (both within
// a host-side limit that reports what never came), and the next call carries the sequence number the
// node wrote. It records the per-request entry calls, every publish, every fence and the done word.
//
// It works on a camera_host::CameraHost's metadata store and vendor-tag registry. One node host is
// current at a time: the interface handed to nodes reaches it.
#ifndef PLATFORM_CAMERA_NODE_HOST_H_
#define PLATFORM_CAMERA_NODE_HOST_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/camera/camera_host.h"
#include "platform/camera/chi_node.h"

namespace platform {
namespace camera {

// Flags a node ORs into a tag number on reads and publishes; the store keeps tags without them.
constexpr uint32_t kNodeTagFlagRequestSetting = 0x08000000;
constexpr uint32_t kNodeTagFlagVendorSetting = 0x20000000;
constexpr uint32_t kNodeTagFlags = kNodeTagFlagRequestSetting | kNodeTagFlagVendorSetting;

// A YUV image in a memfd buffer, described by an image list of one image.
class ImageBuffer {
 public:
  // Two-plane 4:2:0 image (luma, then interleaved chroma); strides rounded up to 64 bytes. Null
  // when the size is zero, odd or too large.
  static std::unique_ptr<ImageBuffer> Nv12(uint32_t width, uint32_t height, uint32_t chi_format);
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ChiImageList* list() { return &list_; }
  uint8_t* data() { return data_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  ImageBuffer() = default;
  ChiImageList list_{};
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

struct NodePublish {
  uint32_t tag;    // without flags
  uint32_t flags;  // the flags the node ORed in
  uint64_t requestId;
  uint64_t count;  // in the tag's units
  std::vector<uint8_t> bytes;
};

struct NodeRequestNotify {
  CHIHANDLE session;
  uint64_t frameNum;
  uint32_t size;
};

// One process call of a request: the sequence number it carried and the node's answer.
struct NodeProcessCall {
  uint64_t frameNum;
  uint32_t sequence;
  int result;
};

// What became of one request.
struct NodeRequestReport {
  int result = 0;                       // the last call's result
  std::vector<uint32_t> sequences;      // the sequence number of each call, in order
  std::vector<uint32_t> missingTags;    // dependencies not published within the host limit
  std::vector<CHIFENCEHANDLE> unsignalledFences;  // fences not signalled within the host limit
  uint32_t doneWord = 0;                // the request record's word at byte 92 after the last call
  int warpResult = -1;                  // the warp stage's result (-1: it did not run)
  std::string warpError;                // why the warp stage wrote no output
};

class NodeHost {
 public:
  explicit NodeHost(camera_host::CameraHost& host);
  ~NodeHost();
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;
  static NodeHost* Current();

  // The byte the host fills an entry table with before the call.
  static constexpr uint8_t kTableMarker = 0xA5;

  // Loads a plug-in by file name with RTLD_NOW and calls its ChiNodeEntry on a marker-filled table
  // whose size word is 112; false (with `error`) when either fails.
  bool Load(const std::string& path, std::string* error);
  // Calls the loaded entry again on a fresh marker-filled table with this size word; the table's
  // bytes after the call.
  std::vector<uint8_t> CallEntry(uint32_t size_word);
  const ChiNodeCallbacks& callbacks() const { return callbacks_; }

  // The host's interface record as handed to the node (a test may change it afterwards).
  ChiNodeInterface& interfaceRecord() { return interface_; }
  void SetNodeInterface();
  int QueryCaps(uint32_t* caps);
  // Asks the node for its vendor tags and registers its sections (a new base for each section not
  // known yet); `info` receives the node's description.
  int QueryVendorTags(const ChiVendorTagInfo** info = nullptr);
  // Creates an instance with the host session `session` and the mode word.
  int Create(CHIHANDLE session, uint32_t mode_word, CHIHANDLE* node_session);
  int SetBufferProperties(CHIHANDLE node_session, uint32_t width, uint32_t height, uint32_t format);
  // Drives one request to its end; the last call's result.
  int ProcessRequest(CHIHANDLE node_session, uint64_t frame_num, const std::vector<ChiImageList*>& inputs,
                     const std::vector<ChiImageList*>& outputs, NodeRequestReport* report);
  int StreamOff(CHIHANDLE node_session);
  int Destroy(CHIHANDLE node_session);

  // With the warp stage on, every successful call with sequence number 1 (a warping node's second
  // call) is followed by the warp stage (warp_stage.h): the realtime grid the node published for
  // the request is applied to the first input image and written into the first output image.
  void set_warp_stage(bool on) { warp_stage_ = on; }

  // How long the host waits for a dependency or a fence of a request (real time).
  void set_wait_limit_ms(int ms) { wait_limit_ms_ = ms; }
  // Publishes a tag for a request as an upstream stage would (safe from any thread); wakes a wait.
  void PublishUpstream(uint32_t tag, uint64_t request_id, std::vector<uint8_t> bytes);
  void PublishStatic(uint32_t tag, std::vector<uint8_t> bytes);
  // Size in bytes of one element of a tag (1 when not set: the byte type of vendor tags).
  void SetElementSize(uint32_t tag, uint32_t size);
  // A tag number by section and tag name, from the host's registry.
  bool TagId(const std::string& section, const std::string& tag, uint32_t* id) const;

  // Records.
  std::vector<NodePublish> publishes() const;
  std::vector<NodeRequestNotify> notifies() const;
  std::vector<NodeProcessCall> processCalls() const;
  std::vector<CHIFENCEHANDLE> fencesCreated() const;
  std::vector<CHIFENCEHANDLE> fencesSignalled() const;
  std::vector<CHIFENCEHANDLE> fencesReleased() const;
  int liveFences() const;

  // Host entries of the node interface.
  static int GetMetadata(ChiMetadataInfo* info);
  static int SetMetadata(ChiMetadataInfo* info);
  static int GetVendorTagBase(ChiVendorTagBaseInfo* info);
  static int RequestNotify(ChiNodeRequestNotifyInfo* info);
  static int CreateFence(CHIHANDLE session, ChiFenceCreateParams* params, CHIFENCEHANDLE* fence);
  static int ReleaseFence(CHIHANDLE session, CHIFENCEHANDLE fence);
  static int GetFenceStatus(CHIHANDLE session, CHIFENCEHANDLE fence, int* status);
  static int SignalFence(CHIHANDLE session, CHIFENCEHANDLE fence, int status);

 private:
  struct Fence {
    bool signalled = false;
    int status = 0;
  };
  uint32_t ElementSize(uint32_t tag) const;  // callers hold mutex_
  bool Published(uint32_t tag, uint64_t request_id);  // callers hold mutex_
  // The warp stage of a request (node_host_warp_stage.cc); its result, `error` set on failure.
  int RunWarpStage(uint64_t frame_num, const std::vector<ChiImageList*>& inputs,
                   const std::vector<ChiImageList*>& outputs, std::string* error);

  camera_host::CameraHost& host_;
  void* library_ = nullptr;
  PFNCHINODEENTRY entry_ = nullptr;
  ChiNodeCallbacks callbacks_{};
  ChiNodeInterface interface_{};
  uint32_t next_section_base_ = 0x80800000u;
  int wait_limit_ms_ = 1000;
  bool warp_stage_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, uint32_t> element_sizes_;
  std::vector<NodePublish> publishes_;
  std::vector<NodeRequestNotify> notifies_;
  std::vector<NodeProcessCall> process_calls_;
  std::map<CHIFENCEHANDLE, std::unique_ptr<Fence>> fences_;  // live fences; the handle is the record
  std::vector<CHIFENCEHANDLE> created_, signalled_, released_;
};

}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_NODE_HOST_H_
