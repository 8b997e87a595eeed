/*
 * Loads a camera node library, drives it through the callback table its entry point fills, and
 * serves the node's own calls through a table of static functions. Those functions get no host
 * argument and find their host through one global pointer. Load comes first, because it fetches
 * the callbacks the other calls go through. During a request the node may ask for tags and fences;
 * ProcessRequest waits on a condition variable that publishing, signalling and releasing notify,
 * then calls the node again. One mutex guards the metadata, fences and logs, and it is not held
 * while the node's callbacks run.
 */
#include "platform/camera/node_host.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace platform {
namespace camera {
namespace {

// The host that the static interface entries work on: the one constructed last. While it is null,
// the entries return ChiResultInvalidPointer.
NodeHost* g_current = nullptr;

// The host's own sections that the nodes' items live in, beside the statistics sections the camera
// host already has.
struct HostSection {
  const char* name;
  // The bases in the table lie 0x10000 apart, the same step QueryVendorTags uses for the sections
  // it adds for a node.
  uint32_t base;
  std::vector<std::string> tags;
};
const std::vector<HostSection>& HostSections() {
  // Built on first use and never freed, so the list stays usable while other static objects are
  // destroyed at exit.
  static const auto* sections = new std::vector<HostSection>{
      {"org.quic.camera.qtimer", 0x80100000u,
       {"timestamp", "timestamp_sof_boottime", "timestamp_exposure_start_boottime"}},
      {"org.quic.camera.ifecropinfo", 0x80110000u, {"AppliedCrop"}},
      {"com.vuz.chi.multicamerainfo", 0x80120000u, {"MultiCameraIdRole"}},
      {"org.quic.camera2.ipeicaconfigs", 0x80130000u, {"ICAInGridTransform", "ICAInGridTransformLookAhead"}},
      {"org.quic.camera2.statsconfigs", 0x80140000u,
       {"AFFrameInfo", "AWBFrameControl", "AECFrameControl", "DigitalGainControl"}},
      {"org.quic.camera2.iqsettings", 0x80150000u, {"GAMMA_LUT", "LTM_curve", "LTM_scale", "GTM_LUT"}},
      {"com.vellor.oisinfo", 0x80160000u, {"ois.info"}},
      {"org.codeaurora.qcamera3.sensor_meta_data", 0x80170000u, {"sensor_noise_coeff", "sensor_mode_info"}},
      {"org.quic.camera.streamDimension", 0x80180000u, {"video", "preview", "snapshot"}},
      {"org.quic.camera.recording", 0x80190000u, {"VideoStarted"}},
  };
  return *sections;
}
const std::vector<std::string>& Experimental2018NodeTags() {
  static const auto* tags = new std::vector<std::string>{
      "lensDistortion.highQuality", "lensDistortion.opticalCenter", "lensDistortion.normalization",
      "lensDistortion.activeRectangle", "lensDistortion.validRectangle", "faceLandmark.ids", "faceLandmark.xy",
      "faceLandmark.depth", "faceLandmark.count", "faceOrientation", "thermal.info"};
  return *tags;
}

// Standard tags whose elements are not single bytes.
const std::map<uint32_t, uint32_t>& StandardElementSizes() {
  static const auto* sizes = new std::map<uint32_t, uint32_t>{
      {0x000E0000u, 8}, {0x000E001Au, 8}, {0x000E0013u, 8}, {0x00010011u, 1}, {0x00080002u, 4},
      {0x000F0005u, 4}, {0x000F0006u, 4}, {0x001B0000u, 1}, {0x0011000Bu, 4}, {0x000E0002u, 4},
      {0x000E0010u, 8}, {0x000A0000u, 1}, {0x000E0001u, 8}, {0x000D0000u, 4}, {0x00110006u, 4},
  };
  return *sizes;
}

// Bounds the loop in ProcessRequest, so a node that asks for another call every time still comes
// to an end.
constexpr uint32_t kMaxRequestCalls = 16;

}  // namespace

// ---- Images ----

std::unique_ptr<ImageBuffer> ImageBuffer::Nv12(uint32_t width, uint32_t height, uint32_t chi_format) {
  // The OR has its lowest bit set when either size is odd; the chroma plane has half the rows, so
  // odd sizes are refused. The upper limit keeps the stride and both plane sizes within 32 bits.
  if (width == 0 || height == 0 || (width | height) & 1 || width > 16384 || height > 16384) return nullptr;
  // Rounds the row length up to a multiple of 64: a width of 1080 gives 1088, while 1920 stays
  // 1920. At 1920 x 1080 the luma plane takes 2073600 bytes and the chroma plane 1036800.
  const uint64_t stride = (static_cast<uint64_t>(width) + 63) / 64 * 64;
  const uint64_t luma = stride * height;
  const uint64_t chroma = stride * (height / 2);
  std::unique_ptr<ImageBuffer> image(new ImageBuffer);
  image->size_ = luma + chroma;
  image->fd_ = memfd_create("chi_image", MFD_CLOEXEC);
  // A new memfd has length zero, so it must be given its size before the mapping is touched. On
  // failure the image's destructor closes the descriptor.
  if (image->fd_ < 0 || ftruncate(image->fd_, static_cast<off_t>(image->size_)) != 0) return nullptr;
  void* map = mmap(nullptr, image->size_, PROT_READ | PROT_WRITE, MAP_SHARED, image->fd_, 0);
  // MAP_FAILED is not null, so it must not reach data_, which the destructor unmaps whenever it is
  // not null.
  if (map == MAP_FAILED) return nullptr;
  image->data_ = static_cast<uint8_t*>(map);
  ChiImageList& l = image->list_;
  l.size = sizeof(ChiImageList);
  l.width = width;
  l.height = height;
  l.format = chi_format;
  l.planes[0] = ChiYuvPlane{width, height, static_cast<uint32_t>(stride), height, {}};
  l.planes[1] = ChiYuvPlane{width, height / 2, static_cast<uint32_t>(stride), height / 2, {}};
  l.numberOfPlanes = 2;
  l.planeSize[0] = luma;
  l.planeSize[1] = chroma;
  l.imageCount = 1;
  l.images[0].size = sizeof(ChiImage);
  l.images[0].fd[0] = image->fd_;
  // Both planes lie in the one memfd, so they share its descriptor; the chroma plane starts
  // planeSize[0] bytes in, as pAddr[1] shows.
  l.images[0].fd[1] = image->fd_;
  l.images[0].fd[2] = -1;
  l.images[0].pAddr[0] = image->data_;
  l.images[0].pAddr[1] = image->data_ + luma;
  return image;
}

ImageBuffer::~ImageBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

// ---- Host ----

NodeHost::NodeHost(camera_host::CameraHost& host) : host_(host) {
  for (const HostSection& s : HostSections()) host_.vendorTags().AddSection(s.name, s.base, s.tags);
  host_.vendorTags().AddTags("com.vellor.orbel.experimental2018", Experimental2018NodeTags());
  interface_.size = sizeof(interface_);
  interface_.pGetMetadata = GetMetadata;
  interface_.pSetMetadata = SetMetadata;
  interface_.pGetVendorTagBase = GetVendorTagBase;
  interface_.pRequestNotify = RequestNotify;
  interface_.pCreateFence = CreateFence;
  interface_.pReleaseFence = ReleaseFence;
  interface_.pGetFenceStatus = GetFenceStatus;
  interface_.pSignalFence = SignalFence;
  // From here on the interface entries reach this host; a host constructed later takes over from
  // it.
  g_current = this;
}

NodeHost::~NodeHost() {
  // Only the current host clears the pointer, so destroying an older one does not cut off a newer
  // one.
  if (g_current == this) g_current = nullptr;
  // The callbacks point into the library, whose code may be unmapped here, so node sessions have
  // to be finished before the host goes.
  if (library_ != nullptr) dlclose(library_);
}

NodeHost* NodeHost::Current() { return g_current; }

bool NodeHost::Load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol now, so a missing one fails here with a message instead of in
  // the middle of a later call. RTLD_LOCAL keeps the node's symbols from resolving those of
  // libraries loaded afterwards.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    *error = dlerror();
    return false;
  }
  entry_ = reinterpret_cast<PFNCHINODEENTRY>(dlsym(library_, "ChiNodeEntry"));
  // The library stays open on this path; the destructor closes it.
  if (entry_ == nullptr) {
    *error = "no ChiNodeEntry in " + path;
    return false;
  }
  std::vector<uint8_t> table = CallEntry(sizeof(ChiNodeCallbacks));
  std::memcpy(&callbacks_, table.data(), sizeof(callbacks_));
  return true;
}

// Runs the node's entry point on a fresh table whose size field holds `size_word`, and returns the
// table's bytes. Load passes the real size; another value shows how the node answers a table of a
// different size. Without an entry point the bytes come back as the marker pattern with only the
// size set.
std::vector<uint8_t> NodeHost::CallEntry(uint32_t size_word) {
  // The table the node sees is the host's aligned record; the bytes come back for inspection.
  ChiNodeCallbacks table;
  // Every byte starts as the marker, so a slot the node does not write can later be told from a
  // real callback by Filled. The size is written afterwards, or the marker would overwrite it.
  std::memset(&table, kTableMarker, sizeof(table));
  table.size = size_word;
  if (entry_ != nullptr) entry_(&table);
  std::vector<uint8_t> bytes(sizeof(table));
  std::memcpy(bytes.data(), &table, sizeof(table));
  return bytes;
}

namespace {
// A slot the node left as the host wrote it is no callback.
template <typename F>
bool Filled(F f) {
  // Compares the slot byte by byte with a pointer made wholly of marker bytes. A null slot counts
  // as not filled either, so callers need just this one test before calling.
  F marker;
  std::memset(&marker, NodeHost::kTableMarker, sizeof(marker));
  return f != nullptr && std::memcmp(&f, &marker, sizeof(f)) != 0;
}
}  // namespace

void NodeHost::SetNodeInterface() {
  // The node receives the address of a member, so a node that keeps the pointer may use it only
  // while this host exists.
  if (Filled(callbacks_.pChiNodeSetNodeInterface)) callbacks_.pChiNodeSetNodeInterface(&interface_);
}

int NodeHost::QueryCaps(uint32_t* caps) {
  if (!Filled(callbacks_.pGetCapabilities)) return ChiResultFailed;
  ChiNodeCapsInfo info{sizeof(ChiNodeCapsInfo), 0xFFFFFFFFu, 0};
  const int rc = callbacks_.pGetCapabilities(&info);
  // The mask is handed over whatever the node returned, so callers should look at the result
  // first. When the slot is not filled, `*caps` is left untouched.
  if (caps != nullptr) *caps = info.nodeCapsMask;
  return rc;
}

// Asks the node for its vendor tags and registers them with the host, so that TagId and
// GetVendorTagBase can find them. Sections without a name are skipped, and a section without a tag
// array is registered with no names.
int NodeHost::QueryVendorTags(const ChiVendorTagInfo** info) {
  if (info != nullptr) *info = nullptr;
  if (!Filled(callbacks_.pQueryVendorTag)) return ChiResultFailed;
  ChiQueryVendorTag query{sizeof(query), 0, nullptr};
  const int rc = callbacks_.pQueryVendorTag(&query);
  // The node's own error code is passed on; a success that brings no tag info becomes
  // ChiResultFailed.
  if (rc != ChiResultSuccess || query.pVendorTagInfo == nullptr) return rc != 0 ? rc : ChiResultFailed;
  const ChiVendorTagInfo* tags = query.pVendorTagInfo;
  if (info != nullptr) *info = tags;
  if (tags->pVendorTagDataArray == nullptr && tags->numSections != 0) return ChiResultFailed;
  for (uint32_t s = 0; s < tags->numSections; ++s) {
    const ChiVendorTagSectionData& section = tags->pVendorTagDataArray[s];
    if (section.pVendorTagSectionName == nullptr) continue;
    std::vector<std::string> names;
    for (uint32_t t = 0; section.pVendorTagDataArray != nullptr && t < section.numTags; ++t) {
      const char* name = section.pVendorTagDataArray[t].pVendorTagName;
      // A tag without a name still takes its place in the list, so the names after it keep their
      // positions.
      names.push_back(name != nullptr ? name : "");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Names are first offered to a section the host already has; only when AddTags returns false
    // is a new section made, at the next free base.
    if (!host_.vendorTags().AddTags(section.pVendorTagSectionName, names)) {
      host_.vendorTags().AddSection(section.pVendorTagSectionName, next_section_base_, names);
      next_section_base_ += 0x10000u;
    }
  }
  return rc;
}

int NodeHost::Create(CHIHANDLE session, uint32_t mode_word, CHIHANDLE* node_session) {
  if (node_session != nullptr) *node_session = nullptr;
  if (!Filled(callbacks_.pCreate)) return ChiResultFailed;
  ChiNodeCreateInfo info{};
  info.size = sizeof(info);
  info.hChiSession = session;
  info.modeWord = mode_word;
  const int rc = callbacks_.pCreate(&info);
  // The session the node wrote is handed over even when the result is an error; it is null if the
  // node wrote none, because the record starts zeroed.
  if (node_session != nullptr) *node_session = info.phNodeSession;
  return rc;
}

int NodeHost::SetBufferProperties(CHIHANDLE node_session, uint32_t width, uint32_t height, uint32_t format) {
  if (!Filled(callbacks_.pSetBufferInfo)) return ChiResultFailed;
  ChiNodeImageFormat image{width, height, format, 0};
  // Both the record and the image format it points to are on the stack, so the node can read them
  // only during the call.
  ChiNodeSetBufferPropertiesInfo info{sizeof(info), 0, node_session, 0, 0, &image};
  return callbacks_.pSetBufferInfo(&info);
}

int NodeHost::StreamOff(CHIHANDLE node_session) {
  if (!Filled(callbacks_.pOnStreamOff)) return ChiResultFailed;
  ChiNodeOnStreamOffInfo info{sizeof(info), 0, node_session};
  return callbacks_.pOnStreamOff(&info);
}

int NodeHost::Destroy(CHIHANDLE node_session) {
  if (!Filled(callbacks_.pDestroy)) return ChiResultFailed;
  ChiNodeDestroyInfo info{sizeof(info), 0, node_session};
  return callbacks_.pDestroy(&info);
}

// Looks for the tag under the request first, then among the static metadata. It takes no lock
// itself: ProcessRequest calls it from a wait that already holds mutex_.
bool NodeHost::Published(uint32_t tag, uint64_t request_id) {
  int rc = 0;
  return host_.metadata().Find(tag, request_id, kChiMetadataRequest, &rc) != nullptr ||
         host_.metadata().Find(tag, request_id, kChiMetadataStatic, &rc) != nullptr;
}

// Calls the node for one request, as often as the node asks, starting with sequence 0. If the
// first call sets processSequenceId to 1 and lists one tag, the host waits for that tag and calls
// again with sequence 1; if that call leaves the record unchanged, the loop ends and the report's
// sequences are 0, 1. When a wait runs out, the result is still that of the last call, so callers
// must also check missingTags and unsignalledFences.
int NodeHost::ProcessRequest(CHIHANDLE node_session, uint64_t frame_num, const std::vector<ChiImageList*>& inputs,
                             const std::vector<ChiImageList*>& outputs, NodeRequestReport* report) {
  NodeRequestReport local;
  NodeRequestReport& r = report != nullptr ? *report : local;
  r = NodeRequestReport{};
  if (!Filled(callbacks_.pProcessRequest)) return r.result = ChiResultFailed;
  // The node gets arrays of its own, so changing an entry there does not alter the caller's lists.
  std::vector<ChiImageList*> in = inputs, out = outputs;
  ChiNodeProcessRequestInfo info{};
  info.size = sizeof(info);
  info.hNodeSession = node_session;
  info.frameNum = frame_num;
  info.inputNum = static_cast<uint32_t>(in.size());
  info.phInputBuffer = in.empty() ? nullptr : in.data();
  info.outputNum = static_cast<uint32_t>(out.size());
  info.phOutputBuffer = out.empty() ? nullptr : out.data();
  auto dependency = std::make_unique<ChiDependencyInfo>();
  std::vector<CHIFENCEHANDLE> waited;
  uint32_t sequence = 0;
  for (uint32_t call = 0; call < kMaxRequestCalls; ++call) {
    // Cleared before each call, or tags and fences from the previous round would look like a new
    // demand.
    std::memset(dependency.get(), 0, sizeof(ChiDependencyInfo));
    dependency->size = sizeof(ChiDependencyInfo);
    dependency->processSequenceId = sequence;
    info.pDependency = dependency.get();
    r.sequences.push_back(sequence);
    // mutex_ must not be held here: the node may call the interface entries from inside this
    // callback, and they lock it.
    r.result = callbacks_.pProcessRequest(&info);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      process_calls_.push_back(NodeProcessCall{frame_num, sequence, r.result});
    }
    r.doneWord = info.doneWord;
    // The warp stage runs after a successful call with sequence 1 and before the host waits for
    // anything that call asked for. Its outcome goes into warpResult and leaves the node's result
    // alone.
    if (warp_stage_ && sequence == 1 && r.result == ChiResultSuccess) {
      r.warpResult = RunWarpStage(frame_num, in, out, &r.warpError);
    }
    const ChiDependencyInfo& d = *dependency;
    // A different sequence number, a tag or a fence each means the node wants another call. With
    // tags or fences but the same number, it is called again with that number.
    const bool again = d.processSequenceId != sequence || d.count != 0 || d.fenceCount != 0;
    if (r.result != ChiResultSuccess || !again) break;
    // One deadline covers all tags and fences of this round, so the wait does not grow with their
    // number.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts from the node are checked against the record's room before use.
    const uint32_t tags = d.count <= kChiMaxDependencies ? d.count : kChiMaxDependencies;
    for (uint32_t i = 0; i < tags; ++i) {
      // Metadata is stored under tags without the flag bits, so they have to come off before the
      // lookup.
      const uint32_t tag = d.properties[i] & ~kNodeTagFlags;
      const int64_t back = d.offsets[i];
      // The offset counts requests back: at frame 10 an offset of 2 means request 8. A negative
      // offset, or one reaching before request 0, falls back to the frame itself.
      const uint64_t request = back >= 0 && static_cast<uint64_t>(back) <= frame_num ? frame_num - back : frame_num;
      // The wait releases mutex_, which lets other threads publish. Once the deadline has passed
      // the condition is still tested, so a tag that is already there is not reported missing.
      if (!changed_.wait_until(lock, deadline, [&] { return Published(tag, request); })) {
        r.missingTags.push_back(tag);
      }
    }
    const uint32_t fences = d.fenceCount <= kChiMaxDependencyFences ? d.fenceCount : kChiMaxDependencyFences;
    for (uint32_t i = 0; i < fences; ++i) {
      CHIFENCEHANDLE fence = d.pChiFences[i];
      waited.push_back(fence);
      // A fence that is no longer in the map counts as done, so releasing one ends the wait as
      // signalling does.
      if (!changed_.wait_until(lock, deadline, [&] {
            auto it = fences_.find(fence);
            return it == fences_.end() || it->second->signalled;
          })) {
        r.unsignalledFences.push_back(fence);
      }
    }
    // The node is not called again when something it asked for did not arrive.
    if (!r.missingTags.empty() || !r.unsignalledFences.empty()) break;
    sequence = d.processSequenceId;
  }
  // The fences a request waited on are the host's: it releases those the node left behind.
  std::lock_guard<std::mutex> lock(mutex_);
  for (CHIFENCEHANDLE fence : waited) {
    // Erase returns 0 for a fence the node has already released or one listed twice, so no release
    // is logged a second time.
    if (fences_.erase(fence) != 0) released_.push_back(fence);
  }
  return r.result;
}

// Stores metadata as if an earlier stage had produced it and wakes a waiting request. To end a
// wait in progress it must be called from another thread, since ProcessRequest blocks its own.
void NodeHost::PublishUpstream(uint32_t tag, uint64_t request_id, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_.metadata().Set(tag & ~kNodeTagFlags, request_id, kChiMetadataRequest, std::move(bytes));
  changed_.notify_all();
}

// Static metadata meets a dependency on the tag for any request, because Published falls back to
// it.
void NodeHost::PublishStatic(uint32_t tag, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_.metadata().SetStatic(tag & ~kNodeTagFlags, std::move(bytes));
  changed_.notify_all();
}

// Overrides the standard size of a tag's elements. The size must be at least 1, because
// GetMetadata divides by it.
void NodeHost::SetElementSize(uint32_t tag, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  element_sizes_[tag & ~kNodeTagFlags] = size;
}

// Expects a tag without flag bits and takes no lock; the metadata entries call it with mutex_
// held. A size set by SetElementSize wins over the standard table, and a tag in neither counts as
// single bytes.
uint32_t NodeHost::ElementSize(uint32_t tag) const {
  auto it = element_sizes_.find(tag);
  if (it != element_sizes_.end()) return it->second;
  auto standard = StandardElementSizes().find(tag);
  return standard != StandardElementSizes().end() ? standard->second : 1;
}

bool NodeHost::TagId(const std::string& section, const std::string& tag, uint32_t* id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_.vendorTags().Location(section, tag, id);
}

// This and the getters below return copies made under the lock, so a caller can go through them
// while the node keeps adding entries.
std::vector<NodePublish> NodeHost::publishes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishes_;
}
std::vector<NodeRequestNotify> NodeHost::notifies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifies_;
}
std::vector<NodeProcessCall> NodeHost::processCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_calls_;
}
std::vector<CHIFENCEHANDLE> NodeHost::fencesCreated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}
std::vector<CHIFENCEHANDLE> NodeHost::fencesSignalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}
std::vector<CHIFENCEHANDLE> NodeHost::fencesReleased() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}
int NodeHost::liveFences() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(fences_.size());
}

// ---- Entries of the node interface ----

int NodeHost::GetMetadata(ChiMetadataInfo* info) {
  NodeHost* host = g_current;
  if (host == nullptr || info == nullptr || info->size != sizeof(ChiMetadataInfo) || info->tagIds == nullptr ||
      info->entries == nullptr || info->tagCount > 256) {
    return ChiResultInvalidPointer;
  }
  std::lock_guard<std::mutex> lock(host->mutex_);
  int result = ChiResultSuccess;
  for (uint32_t i = 0; i < info->tagCount; ++i) {
    ChiMetadataEntry& e = info->entries[i];
    const uint32_t tag = info->tagIds[i] & ~kNodeTagFlags;
    // Logged with its flag bits and before the offset is checked, so reads that find nothing
    // appear as well.
    host->host_.metadata().mutable_reads().push_back({info->tagIds[i], e.requestId, info->kind, 0});
    e.pData = nullptr;
    e.dataSize = 0;
    // An offset reaching before request 0 would wrap around in the unsigned subtraction below.
    // Such an entry stays null with size 0 and does not change the result.
    if (e.offset < 0 || static_cast<uint64_t>(e.offset) > e.requestId) continue;
    int rc = 0;
    const std::vector<uint8_t>* data =
        host->host_.metadata().Find(tag, e.requestId - static_cast<uint64_t>(e.offset), info->kind, &rc);
    // An error does not stop the loop: the other entries are still looked up, and the last error
    // is the one returned.
    if (rc != 0) result = rc;
    if (data == nullptr || data->empty()) continue;
    // The node gets a pointer into the host's store, not a copy, and goes on reading it after the
    // lock is released. The cast only fits the type of the interface's field.
    e.pData = const_cast<uint8_t*>(data->data());
    // The size is a count of elements, not bytes: 32 bytes of a tag with 8-byte elements give 4.
    e.dataSize = data->size() / host->ElementSize(tag);
  }
  return result;
}

// Takes the node's results: each entry is logged and stored under its request, where GetMetadata
// and a waiting ProcessRequest find it. A refused entry ends the call, and the entries before it
// stay stored.
int NodeHost::SetMetadata(ChiMetadataInfo* info) {
  NodeHost* host = g_current;
  if (host == nullptr || info == nullptr || info->size != sizeof(ChiMetadataInfo) || info->tagIds == nullptr ||
      info->entries == nullptr || info->tagCount > 256) {
    return ChiResultInvalidPointer;
  }
  std::lock_guard<std::mutex> lock(host->mutex_);
  for (uint32_t i = 0; i < info->tagCount; ++i) {
    const ChiMetadataEntry& e = info->entries[i];
    const uint32_t tag = info->tagIds[i] & ~kNodeTagFlags;
    uint64_t bytes = 0;
    // The node gives a count of elements, so the multiplication is checked for overflow. The limit
    // of 2^24 bytes also keeps the later cast to 32 bits exact. A null pointer is accepted only
    // with no data.
    if (__builtin_mul_overflow(e.dataSize, static_cast<uint64_t>(host->ElementSize(tag)), &bytes) ||
        bytes > (1u << 24) || (e.pData == nullptr && bytes != 0)) {
      return ChiResultInvalidArg;
    }
    NodePublish p{tag, info->tagIds[i] & kNodeTagFlags, e.requestId, e.dataSize, {}};
    if (bytes != 0) {
      const auto* data = static_cast<const uint8_t*>(e.pData);
      p.bytes.assign(data, data + bytes);
    }
    host->host_.metadata().Publish(info->tagIds[i], e.requestId, e.pData, static_cast<uint32_t>(bytes));
    // Stored without the flag bits so that lookups match. This reads p.bytes, so it has to come
    // before p is moved into the log.
    host->host_.metadata().Set(tag, e.requestId, kChiMetadataRequest, p.bytes);
    host->publishes_.push_back(std::move(p));
  }
  host->changed_.notify_all();
  return ChiResultSuccess;
}

// With a tag name the answer is that tag's id, without one the section's base. If nothing is
// found, vendorTagBase keeps its old value.
int NodeHost::GetVendorTagBase(ChiVendorTagBaseInfo* info) {
  NodeHost* host = g_current;
  if (host == nullptr || info == nullptr || info->componentName == nullptr) return ChiResultInvalidPointer;
  std::lock_guard<std::mutex> lock(host->mutex_);
  uint32_t id = 0;
  const bool found = info->tagName != nullptr ? host->host_.vendorTags().Location(info->componentName, info->tagName, &id)
                                              : host->host_.vendorTags().Base(info->componentName, &id);
  if (!found) return ChiResultFailed;
  info->vendorTagBase = id;
  return ChiResultSuccess;
}

int NodeHost::RequestNotify(ChiNodeRequestNotifyInfo* info) {
  NodeHost* host = g_current;
  if (host == nullptr || info == nullptr) return ChiResultInvalidPointer;
  std::lock_guard<std::mutex> lock(host->mutex_);
  // The notification is only recorded, along with the size the node gave, which is not checked
  // here.
  host->notifies_.push_back(NodeRequestNotify{info->hChiSession, info->frameNum, info->size});
  return ChiResultSuccess;
}

int NodeHost::CreateFence(CHIHANDLE /*session*/, ChiFenceCreateParams* params, CHIFENCEHANDLE* fence) {
  NodeHost* host = g_current;
  if (host == nullptr || params == nullptr || fence == nullptr || params->size != sizeof(ChiFenceCreateParams)) {
    return ChiResultInvalidPointer;
  }
  std::lock_guard<std::mutex> lock(host->mutex_);
  auto record = std::make_unique<Fence>();
  *fence = record.get();
  // The handle is the address of the record, taken before the move; moving the unique_ptr leaves
  // the record in place, so the handle remains its key. The map owns the record, and a later fence
  // may get the same address once this one is released.
  host->fences_[*fence] = std::move(record);
  host->created_.push_back(*fence);
  return ChiResultSuccess;
}

// Removes the fence, which frees its record, and wakes waiting requests, since a missing fence
// counts as done. Releasing a fence twice gives ChiResultInvalidArg.
int NodeHost::ReleaseFence(CHIHANDLE /*session*/, CHIFENCEHANDLE fence) {
  NodeHost* host = g_current;
  if (host == nullptr) return ChiResultInvalidPointer;
  std::lock_guard<std::mutex> lock(host->mutex_);
  if (host->fences_.erase(fence) == 0) return ChiResultInvalidArg;
  host->released_.push_back(fence);
  host->changed_.notify_all();
  return ChiResultSuccess;
}

// Gives -1 until the fence is signalled, then the status passed to SignalFence.
int NodeHost::GetFenceStatus(CHIHANDLE /*session*/, CHIFENCEHANDLE fence, int* status) {
  NodeHost* host = g_current;
  if (host == nullptr || status == nullptr) return ChiResultInvalidPointer;
  std::lock_guard<std::mutex> lock(host->mutex_);
  auto it = host->fences_.find(fence);
  if (it == host->fences_.end()) return ChiResultInvalidArg;
  *status = it->second->signalled ? it->second->status : -1;
  return ChiResultSuccess;
}

// Marks the fence and wakes waiting requests; the fence stays in the map until it is released. A
// second signal replaces the status and is logged again.
int NodeHost::SignalFence(CHIHANDLE /*session*/, CHIFENCEHANDLE fence, int status) {
  NodeHost* host = g_current;
  if (host == nullptr) return ChiResultInvalidPointer;
  std::lock_guard<std::mutex> lock(host->mutex_);
  auto it = host->fences_.find(fence);
  if (it == host->fences_.end()) return ChiResultInvalidArg;
  it->second->signalled = true;
  it->second->status = status;
  host->signalled_.push_back(fence);
  host->changed_.notify_all();
  return ChiResultSuccess;
}

}  // namespace camera
}  // namespace platform
