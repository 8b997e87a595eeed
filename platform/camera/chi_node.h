// Camera host stand-in: the records through which the host and a pipeline-node plug-in talk. A node
// relies on byte positions inside them; every position it relies on is checked below. Bytes that no
// node reads are this host's own choice.
//
// Records shared with the statistics plug-ins come from chi_algorithm.h: the vendor-tag base record
// (ChiVendorTagBaseInfo), the vendor-tag description and query (ChiVendorTagInfo, ChiQueryVendorTag),
// and the metadata read and publish records (ChiMetadataInfo with its ChiMetadataEntry tag data).
#ifndef PLATFORM_CAMERA_CHI_NODE_H_
#define PLATFORM_CAMERA_CHI_NODE_H_

#include <cstddef>
#include <cstdint>

#include "platform/camera/chi_algorithm.h"

// Opaque host handles: the host's session of a node, a node's own session (its manager), a fence.
using CHIHANDLE = void*;
using CHIFENCEHANDLE = void*;

// ---- Callback table a node fills in its entry (112 bytes) ----
struct ChiNodeCapsInfo;
struct ChiNodeCreateInfo;
struct ChiNodeDestroyInfo;
using ChiNodedestroyInfo = ChiNodeDestroyInfo;
struct ChiNodeQueryBufferInfo;
struct ChiNodeSetBufferPropertiesInfo;
struct ChiNodeProcessRequestInfo;
struct ChiNodeInterface;
struct ChiNodeOnStreamOffInfo;

using PFNNODEGETCAPS = int (*)(ChiNodeCapsInfo* info);
using PFNNODEQUERYVENDORTAG = int (*)(ChiQueryVendorTag* info);
using PFNNODECREATE = int (*)(ChiNodeCreateInfo* info);
using PFNNODEDESTROY = int (*)(ChiNodeDestroyInfo* info);
using PFNNODEQUERYBUFFERINFO = int (*)(ChiNodeQueryBufferInfo* info);
using PFNNODESETBUFFERINFO = int (*)(ChiNodeSetBufferPropertiesInfo* info);
using PFNNODEPROCREQUEST = int (*)(ChiNodeProcessRequestInfo* info);
using PFNCHINODESETNODEINTERFACE = void (*)(ChiNodeInterface* info);
using PFNNODEONSTREAMOFF = int (*)(ChiNodeOnStreamOffInfo* info);
using PFNNODEHOSTSPARE = void (*)();

struct ChiNodeCallbacks {
  uint32_t size;          // 0: set by the host, 112
  uint32_t majorVersion;  // 4
  uint32_t minorVersion;  // 8
  uint32_t reserved12;
  PFNNODEGETCAPS pGetCapabilities;               // 16
  PFNNODEQUERYVENDORTAG pQueryVendorTag;         // 24
  PFNNODECREATE pCreate;                         // 32
  PFNNODEDESTROY pDestroy;                       // 40
  PFNNODEQUERYBUFFERINFO pQueryBufferInfo;       // 48
  PFNNODESETBUFFERINFO pSetBufferInfo;           // 56
  PFNNODEPROCREQUEST pProcessRequest;            // 64
  PFNCHINODESETNODEINTERFACE pChiNodeSetNodeInterface;  // 72
  PFNNODEHOSTSPARE pSpare80;                     // 80: not used by this host
  PFNNODEHOSTSPARE pSpare88;                     // 88
  PFNNODEHOSTSPARE pSpare96;                     // 96
  PFNNODEONSTREAMOFF pOnStreamOff;               // 104
};
static_assert(sizeof(ChiNodeCallbacks) == 112, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, majorVersion) == 4, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, minorVersion) == 8, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pGetCapabilities) == 16, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pQueryVendorTag) == 24, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pCreate) == 32, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pDestroy) == 40, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pQueryBufferInfo) == 48, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pSetBufferInfo) == 56, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pProcessRequest) == 64, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pChiNodeSetNodeInterface) == 72, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pSpare80) == 80, "node callback table");
static_assert(offsetof(ChiNodeCallbacks, pOnStreamOff) == 104, "node callback table");

// The exported entry of a node plug-in.
using PFNCHINODEENTRY = void (*)(ChiNodeCallbacks* callbacks);

// ---- The host's interface handed to a node (144 bytes) ----
// Per-request entry at byte 48 takes this 32-byte record.
struct ChiNodeRequestNotifyInfo {
  uint32_t size;  // 32
  uint32_t reserved4;
  CHIHANDLE hChiSession;  // 8
  uint64_t frameNum;      // 16
  uint32_t reserved24;    // 24: 0
  uint32_t reserved28;
};
static_assert(sizeof(ChiNodeRequestNotifyInfo) == 32, "per-request record");
static_assert(offsetof(ChiNodeRequestNotifyInfo, hChiSession) == 8, "per-request record");
static_assert(offsetof(ChiNodeRequestNotifyInfo, frameNum) == 16, "per-request record");
static_assert(offsetof(ChiNodeRequestNotifyInfo, reserved24) == 24, "per-request record");

// Fence create record (16 bytes).
struct ChiFenceCreateParams {
  uint32_t size;  // 16
  uint32_t type;  // 0
  uint64_t reserved8;
};
static_assert(sizeof(ChiFenceCreateParams) == 16, "fence create record");

// Metadata read of a node: the host fills each entry's data pointer and element count
// (ChiMetadataEntry::dataSize); the entry's offset says how many requests back to read.
using PFNNODEGETMETADATA = int (*)(ChiMetadataInfo* info);
using PFNNODESETMETADATA = int (*)(ChiMetadataInfo* info);
using PFNNODEGETVENDORTAGBASE = int (*)(ChiVendorTagBaseInfo* info);
using PFNNODEREQUESTNOTIFY = int (*)(ChiNodeRequestNotifyInfo* info);
using PFNNODECREATEFENCE = int (*)(CHIHANDLE session, ChiFenceCreateParams* params, CHIFENCEHANDLE* fence);
using PFNNODERELEASEFENCE = int (*)(CHIHANDLE session, CHIFENCEHANDLE fence);
using PFNNODEFENCESTATUS = int (*)(CHIHANDLE session, CHIFENCEHANDLE fence, int* status);
using PFNNODESIGNALFENCE = int (*)(CHIHANDLE session, CHIFENCEHANDLE fence, int status);

struct ChiNodeInterface {
  uint32_t size;          // 0: 144
  uint32_t majorVersion;  // 4
  uint32_t minorVersion;  // 8
  uint32_t reserved12;
  PFNNODEGETMETADATA pGetMetadata;            // 16
  PFNNODESETMETADATA pSetMetadata;            // 24: publish
  PFNNODEGETVENDORTAGBASE pGetVendorTagBase;  // 32
  void* reserved40;                           // 40
  PFNNODEREQUESTNOTIFY pRequestNotify;        // 48: per-request entry
  PFNNODECREATEFENCE pCreateFence;            // 56
  PFNNODERELEASEFENCE pReleaseFence;          // 64
  PFNNODEFENCESTATUS pGetFenceStatus;         // 72: not called by the nodes
  PFNNODESIGNALFENCE pSignalFence;            // 80
  void* reserved88[7];                        // 88 to 143
};
static_assert(sizeof(ChiNodeInterface) == 144, "node interface");
static_assert(offsetof(ChiNodeInterface, pGetMetadata) == 16, "node interface");
static_assert(offsetof(ChiNodeInterface, pSetMetadata) == 24, "node interface");
static_assert(offsetof(ChiNodeInterface, pGetVendorTagBase) == 32, "node interface");
static_assert(offsetof(ChiNodeInterface, pRequestNotify) == 48, "node interface");
static_assert(offsetof(ChiNodeInterface, pCreateFence) == 56, "node interface");
static_assert(offsetof(ChiNodeInterface, pReleaseFence) == 64, "node interface");
static_assert(offsetof(ChiNodeInterface, pSignalFence) == 80, "node interface");

// ---- Records of the callbacks ----
struct ChiNodeCapsInfo {
  uint32_t size;          // 0
  uint32_t nodeCapsMask;  // 4: written by the node
  uint64_t reserved8;
};
static_assert(sizeof(ChiNodeCapsInfo) == 16, "capabilities record");
static_assert(offsetof(ChiNodeCapsInfo, nodeCapsMask) == 4, "capabilities record");

struct ChiNodeCreateInfo {
  uint32_t size;  // 0
  uint32_t reserved4;
  CHIHANDLE hChiSession;   // 8: the host's session
  CHIHANDLE phNodeSession;  // 16: written by the node (its manager)
  uint32_t nodeId;         // 24
  uint32_t nodeInstanceId;  // 28
  uint64_t reserved32;
  uint32_t modeWord;       // 40: the pipeline's mode (photo, 60 fps video, ...)
  uint32_t reserved44;
};
static_assert(sizeof(ChiNodeCreateInfo) == 48, "create record");
static_assert(offsetof(ChiNodeCreateInfo, hChiSession) == 8, "create record");
static_assert(offsetof(ChiNodeCreateInfo, phNodeSession) == 16, "create record");
static_assert(offsetof(ChiNodeCreateInfo, modeWord) == 40, "create record");

// Destroy and stream-off records: size, then the node's session at byte 8.
struct ChiNodeDestroyInfo {
  uint32_t size;
  uint32_t reserved4;
  CHIHANDLE hNodeSession;  // 8
};
static_assert(sizeof(ChiNodeDestroyInfo) == 16, "destroy record");
static_assert(offsetof(ChiNodeDestroyInfo, hNodeSession) == 8, "destroy record");
struct ChiNodeOnStreamOffInfo {
  uint32_t size;
  uint32_t reserved4;
  CHIHANDLE hNodeSession;  // 8
};
static_assert(sizeof(ChiNodeOnStreamOffInfo) == 16, "stream-off record");
static_assert(offsetof(ChiNodeOnStreamOffInfo, hNodeSession) == 8, "stream-off record");

// A buffer requirement or option: six 32-bit words.
struct ChiNodeBufferRequirement {
  uint32_t minW;
  uint32_t minH;
  uint32_t maxW;
  uint32_t maxH;
  uint32_t optimalW;
  uint32_t optimalH;
};
static_assert(sizeof(ChiNodeBufferRequirement) == 24, "buffer requirement");

struct ChiOutputPortQueryBufferInfo {
  uint32_t outputPortId;                   // 0
  uint32_t numConnectedInputPorts;         // 4
  ChiNodeBufferRequirement* pBufferRequirementsOfInputPorts;  // 8: one per connected input
  ChiNodeBufferRequirement outputBufferOption;                // 16
};
static_assert(sizeof(ChiOutputPortQueryBufferInfo) == 40, "output-port record");
static_assert(offsetof(ChiOutputPortQueryBufferInfo, numConnectedInputPorts) == 4, "output-port record");
static_assert(offsetof(ChiOutputPortQueryBufferInfo, pBufferRequirementsOfInputPorts) == 8, "output-port record");
static_assert(offsetof(ChiOutputPortQueryBufferInfo, outputBufferOption) == 16, "output-port record");

struct ChiInputPortQueryBufferInfo {
  uint32_t inputPortId;                        // 0
  ChiNodeBufferRequirement inputBufferOption;  // 4
};
static_assert(sizeof(ChiInputPortQueryBufferInfo) == 28, "input-port record");
static_assert(offsetof(ChiInputPortQueryBufferInfo, inputBufferOption) == 4, "input-port record");

struct ChiNodeQueryBufferInfo {
  uint32_t size;  // 0
  uint32_t reserved4;
  CHIHANDLE hNodeSession;                             // 8
  uint32_t numOutputPorts;                            // 16
  uint32_t reserved20;
  ChiOutputPortQueryBufferInfo* pOutputPortQueryInfo;  // 24
  uint32_t numInputPorts;                             // 32
  uint32_t reserved36;
  ChiInputPortQueryBufferInfo* pInputOptions;         // 40
};
static_assert(sizeof(ChiNodeQueryBufferInfo) == 48, "buffer query record");
static_assert(offsetof(ChiNodeQueryBufferInfo, numOutputPorts) == 16, "buffer query record");
static_assert(offsetof(ChiNodeQueryBufferInfo, pOutputPortQueryInfo) == 24, "buffer query record");
static_assert(offsetof(ChiNodeQueryBufferInfo, numInputPorts) == 32, "buffer query record");
static_assert(offsetof(ChiNodeQueryBufferInfo, pInputOptions) == 40, "buffer query record");

// The image format a set-buffer record points to: width and height first.
struct ChiNodeImageFormat {
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t reserved12;
};

struct ChiNodeSetBufferPropertiesInfo {
  uint32_t size;  // 0: at least 32
  uint32_t reserved4;
  CHIHANDLE hNodeSession;        // 8
  uint32_t portId;               // 16
  uint32_t reserved20;
  const ChiNodeImageFormat* pFormat;  // 24
};
static_assert(sizeof(ChiNodeSetBufferPropertiesInfo) == 32, "set-buffer record");
static_assert(offsetof(ChiNodeSetBufferPropertiesInfo, hNodeSession) == 8, "set-buffer record");
static_assert(offsetof(ChiNodeSetBufferPropertiesInfo, pFormat) == 24, "set-buffer record");

// ---- Images ----
constexpr uint32_t kChiFormatYUV420NV12 = 3;
constexpr uint32_t kChiFormatFDYUV420NV12 = 21;
constexpr uint32_t kChiMaxPlanes = 3;
constexpr uint32_t kChiMaxImagesPerList = 8;

struct ChiYuvPlane {
  uint32_t width;        // 0
  uint32_t height;       // 4
  uint32_t planeStride;  // 8
  uint32_t sliceHeight;  // 12
  uint32_t reserved16[6];
};
static_assert(sizeof(ChiYuvPlane) == 40, "plane description");

// One image (buffer) of a list: the file descriptor and address of each plane.
struct ChiImage {
  uint32_t size;                    // 0
  int32_t fd[kChiMaxPlanes];        // 4: fd of plane p at 4 + 4p
  uint8_t* pAddr[kChiMaxPlanes];    // 16: address of plane p at 16 + 8p
  uint64_t reserved40;
};
static_assert(sizeof(ChiImage) == 48, "image record");
static_assert(offsetof(ChiImage, fd) == 4, "image record");
static_assert(offsetof(ChiImage, pAddr) == 16, "image record");

struct ChiImageList {
  uint32_t size;    // 0
  uint32_t portId;  // 4
  uint32_t width;   // 8
  uint32_t height;  // 12
  uint32_t format;  // 16: ChiFormat value
  uint32_t reserved20[3];
  ChiYuvPlane planes[kChiMaxPlanes];  // 32 + 40p; for other formats words 32 and 36 are stride and scanlines
  uint8_t reserved152[32];
  uint32_t numberOfPlanes;  // 184
  uint32_t reserved188;
  uint64_t planeSize[6];    // 192 + 8p
  uint32_t imageCount;      // 240
  uint32_t reserved244;
  ChiImage images[kChiMaxImagesPerList];  // 248 + 48k
};
static_assert(offsetof(ChiImageList, width) == 8, "image list");
static_assert(offsetof(ChiImageList, height) == 12, "image list");
static_assert(offsetof(ChiImageList, format) == 16, "image list");
static_assert(offsetof(ChiImageList, planes) == 32, "image list");
static_assert(offsetof(ChiImageList, numberOfPlanes) == 184, "image list");
static_assert(offsetof(ChiImageList, planeSize) == 192, "image list");
static_assert(offsetof(ChiImageList, imageCount) == 240, "image list");
static_assert(offsetof(ChiImageList, images) == 248, "image list");

// ---- Per-request records ----
constexpr uint32_t kChiMaxDependencies = 64;
constexpr uint32_t kChiMaxDependencyFences = 8;

// What a node waits for before its next call of the same request.
struct ChiDependencyInfo {
  uint32_t size;  // 0
  uint32_t reserved4;
  CHIHANDLE hNodeSession;                     // 8: written by the node (the host's session)
  uint32_t count;                             // 16: tag dependencies
  uint32_t properties[kChiMaxDependencies];   // 20: tag numbers
  uint32_t reserved276;
  int64_t offsets[kChiMaxDependencies];       // 280: requests back
  uint32_t processSequenceId;                 // 792: sequence number of the next call
  uint32_t reserved796;
  CHIFENCEHANDLE pChiFences[kChiMaxDependencyFences];  // 800
  uint32_t fenceCount;                        // 864
  uint8_t reserved868[392];
  uint32_t hostWord1260;                      // 1260: written 1 by the nodes; not read by this host
  uint32_t hostWord1264;                      // 1264: written 1 by the nodes; not read by this host
  uint32_t reserved1268;
};
static_assert(offsetof(ChiDependencyInfo, hNodeSession) == 8, "dependency record");
static_assert(offsetof(ChiDependencyInfo, count) == 16, "dependency record");
static_assert(offsetof(ChiDependencyInfo, properties) == 20, "dependency record");
static_assert(offsetof(ChiDependencyInfo, offsets) == 280, "dependency record");
static_assert(offsetof(ChiDependencyInfo, processSequenceId) == 792, "dependency record");
static_assert(offsetof(ChiDependencyInfo, pChiFences) == 800, "dependency record");
static_assert(offsetof(ChiDependencyInfo, fenceCount) == 864, "dependency record");
static_assert(offsetof(ChiDependencyInfo, hostWord1260) == 1260, "dependency record");
static_assert(offsetof(ChiDependencyInfo, hostWord1264) == 1264, "dependency record");

struct ChiNodeProcessRequestInfo {
  uint32_t size;  // 0: at least 96
  uint32_t reserved4;
  CHIHANDLE hNodeSession;          // 8
  uint64_t frameNum;               // 16
  ChiDependencyInfo* pDependency;  // 24
  uint32_t inputNum;               // 32
  uint32_t reserved36;
  ChiImageList** phInputBuffer;    // 40
  void* reserved48;
  uint32_t outputNum;              // 56
  uint32_t reserved60;
  ChiImageList** phOutputBuffer;   // 64
  uint64_t reserved72[2];
  uint32_t reserved88;
  uint32_t doneWord;               // 92: written 1 by a node at the end of its last call
};
static_assert(sizeof(ChiNodeProcessRequestInfo) == 96, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, hNodeSession) == 8, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, frameNum) == 16, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, pDependency) == 24, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, inputNum) == 32, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, phInputBuffer) == 40, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, outputNum) == 56, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, phOutputBuffer) == 64, "process-request record");
static_assert(offsetof(ChiNodeProcessRequestInfo, doneWord) == 92, "process-request record");

// ---- The platform's node utilities (platform_camera_node_utils) ----
class ChiNodeUtils {
 public:
  // Answers the host's vendor-tag query with a node's description: 0, or 5 for a null query.
  static int QueryVendorTag(ChiQueryVendorTag* query, const ChiVendorTagInfo* info);
  // Reads one tag of a request (`offset` requests back) through the interface's read at byte 16:
  // the host's payload or null; `count` (when given) receives the payload's element count.
  static void* GetMetaData(uint64_t requestId, uint32_t tag, uint32_t kind, const ChiNodeInterface* iface,
                           CHIHANDLE session, int64_t offset, uint64_t* count);
  // Fills the vendor-tag base record and calls the interface's entry at byte 32: the host's result.
  static int GetVendorTagBase(const char* section, const char* tag, const ChiNodeInterface* iface,
                              ChiVendorTagBaseInfo* info);
};

#endif  // PLATFORM_CAMERA_CHI_NODE_H_
