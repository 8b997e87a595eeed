// A small pipeline-node plug-in for the node host's own tests. Each request takes three calls:
// call 0 declares a dependency on the qtimer "timestamp" tag of the request; call 1 reads it,
// puts a host fence in the dependency record and (when configured) signals it from a thread after
// a delay; call 2 publishes the timestamp plus one under "com.test.node" / "Ready", releases its
// fence when the host has not, and sets the done word.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/android/system_clock.h"
#include "platform/camera/chi_node.h"

namespace {

// Must be set through SetInterface before the first request, since ProcessRequest calls the host
// through it.
ChiNodeInterface g_interface{};
int g_signal_delay_ms = 0;  // below 0: the fence is never signalled

const ChiVendorTagData kTags[] = {{"Ready", 0, 0, 8}};
const ChiVendorTagSectionData kSections[] = {{"com.test.node", 0, 1, kTags, 0xFFFFFFFFu, 0}};
const ChiVendorTagInfo kVendorTags = {kSections, 1, 0};

// Holds one fence and one timestamp, carried from call 1 to call 2, so a session can work on one
// request at a time.
struct TestNode {
  CHIHANDLE session;
  std::thread signaller;
  CHIFENCEHANDLE fence = nullptr;
  uint64_t timestamp = 0;
};

int GetCaps(ChiNodeCapsInfo* info) {
  if (info == nullptr) return 5;
  info->nodeCapsMask = 7;
  return 0;
}
int QueryVendorTag(ChiQueryVendorTag* query) { return ChiNodeUtils::QueryVendorTag(query, &kVendorTags); }
int Create(ChiNodeCreateInfo* info) {
  // Mode word 99 is refused before anything is allocated, which gives a host test a creation
  // failure on demand.
  if (info == nullptr || info->modeWord == 99) return 8;
  info->phNodeSession = new TestNode{info->hChiSession, {}, nullptr, 0};
  return 0;
}
int Destroy(ChiNodeDestroyInfo* info) {
  if (info == nullptr || info->hNodeSession == nullptr) return 0;
  auto* node = static_cast<TestNode*>(info->hNodeSession);
  // Destroying a joinable std::thread ends the process, so the thread is joined before the delete.
  // This can block for the rest of the signal delay.
  if (node->signaller.joinable()) node->signaller.join();
  delete node;
  // Clearing the handle makes a second Destroy with the same info do nothing.
  info->hNodeSession = nullptr;
  return 0;
}
int QueryBufferInfo(ChiNodeQueryBufferInfo*) { return 0; }
int SetBufferInfo(ChiNodeSetBufferPropertiesInfo*) { return 0; }
void SetInterface(ChiNodeInterface* iface) {
  if (iface != nullptr) g_interface = *iface;
}
int StreamOff(ChiNodeOnStreamOffInfo*) { return 0; }

// Looks the tag up through the host interface on each use and returns 0 when the lookup fails.
uint32_t Tag(const char* section, const char* name) {
  ChiVendorTagBaseInfo base{};
  return ChiNodeUtils::GetVendorTagBase(section, name, &g_interface, &base) == 0 ? base.vendorTagBase : 0;
}

// The sequence id in the dependency record selects the step, and each of the first two steps
// stores the id of the next. When call 1 fails early, the id stays at 1.
int ProcessRequest(ChiNodeProcessRequestInfo* info) {
  if (info == nullptr || info->hNodeSession == nullptr || info->pDependency == nullptr) return 5;
  auto* node = static_cast<TestNode*>(info->hNodeSession);
  ChiDependencyInfo* d = info->pDependency;
  switch (d->processSequenceId) {
    case 0:
      d->properties[0] = Tag("org.quic.camera.qtimer", "timestamp");
      d->offsets[0] = 0;
      d->count = 1;
      d->hNodeSession = node->session;
      d->processSequenceId = 1;
      return 0;
    case 1: {
      uint64_t count = 0;
      const void* data = ChiNodeUtils::GetMetaData(info->frameNum, Tag("org.quic.camera.qtimer", "timestamp"), 2,
                                                   &g_interface, node->session, 0, &count);
      // The copy below reads 8 bytes, so a shorter entry fails the request like a missing one.
      if (data == nullptr || count < 8) return 1;
      std::memcpy(&node->timestamp, data, 8);
      ChiFenceCreateParams params{sizeof(params), 0, 0};
      if (g_interface.pCreateFence(node->session, &params, &node->fence) != 0) return 1;
      d->pChiFences[0] = node->fence;
      d->fenceCount = 1;
      d->processSequenceId = 2;
      // Assigning to a joinable std::thread also ends the process, so the previous request's
      // signaller must finish first. That wait happens inside this call.
      if (node->signaller.joinable()) node->signaller.join();
      if (g_signal_delay_ms >= 0) {
        const int delay = g_signal_delay_ms;
        CHIFENCEHANDLE fence = node->fence;
        CHIHANDLE session = node->session;
        // The handles are captured by value, so the thread does not read node fields that a later
        // request overwrites.
        node->signaller = std::thread([delay, fence, session] {
          android::SleepMicros(delay * 1000LL);
          g_interface.pSignalFence(session, fence, 0);
        });
      }
      return 0;
    }
    case 2: {
      // Relies on call 1 having stored the timestamp: a value of 1000 is published as 1001.
      uint64_t ready = node->timestamp + 1;
      const uint32_t tag = Tag("com.test.node", "Ready");
      ChiMetadataEntry entry = MakeChiMetadataEntry(info->frameNum, &ready, 8);
      ChiMetadataInfo publish = MakeChiMetadataInfo(reinterpret_cast<CHISTATSHANDLE>(node->session), &tag, &entry,
                                                    1, 0);
      g_interface.pSetMetadata(&publish);
      // Set only in this step; the earlier calls return 0 without it, so success alone does not
      // mean the request is finished.
      info->doneWord = 1;
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

// The delay is read once per request, in call 1, so a change does not affect a signaller already
// started.
extern "C" __attribute__((visibility("default"))) void TestNodeSetSignalDelay(int ms) { g_signal_delay_ms = ms; }

extern "C" __attribute__((visibility("default"))) void ChiNodeEntry(ChiNodeCallbacks* table) {
  // The size must match exactly; a smaller or larger table is left untouched, so its callbacks
  // keep whatever the caller put there.
  if (table == nullptr || table->size != sizeof(ChiNodeCallbacks)) return;
  table->majorVersion = 0;
  table->minorVersion = 0;
  table->pGetCapabilities = GetCaps;
  table->pQueryVendorTag = QueryVendorTag;
  table->pCreate = Create;
  table->pDestroy = Destroy;
  table->pQueryBufferInfo = QueryBufferInfo;
  table->pSetBufferInfo = SetBufferInfo;
  table->pProcessRequest = ProcessRequest;
  table->pChiNodeSetNodeInterface = SetInterface;
  table->pOnStreamOff = StreamOff;
}
