// Camera host stand-in: the records through which the host and a statistics-algorithm plug-in talk.
// The plug-in relies on byte positions inside them; every position it relies on is checked below.
#ifndef PLATFORM_CAMERA_CHI_ALGORITHM_H_
#define PLATFORM_CAMERA_CHI_ALGORITHM_H_

#include <cstddef>
#include <cstdint>

// The host's handle of one camera's statistics node.
struct ChiStatsHandleObject;
using CHISTATSHANDLE = ChiStatsHandleObject*;
static_assert(sizeof(CHISTATSHANDLE) == 8, "handle");

// Host result codes.
enum ChiResult : int {
  ChiResultSuccess = 0,
  ChiResultFailed = 1,
  ChiResultInvalidArg = 4,
  ChiResultInvalidPointer = 5,
  ChiResultNoMemory = 8,
  ChiResultUnsupported = 26,
};

// Metadata kinds of a read or write.
constexpr uint32_t kChiMetadataStatic = 1;   // camera tags (lens facing, ...)
constexpr uint32_t kChiMetadataRequest = 2;  // tags of one request
// Flag ORed into a tag id for the reads of the host's own debug tags.
constexpr uint32_t kChiTagFlagInternal = 0x8000000;

// One tag of a metadata read or write (48 bytes): its size word, the request it belongs to, and the
// data (filled by the host on a read, by the plug-in on a write). On a read, dataSize holds the
// size the reader expects.
struct ChiMetadataEntry {
  uint32_t size;  // 48
  uint32_t reserved4;
  uint64_t requestId;  // 8
  void* pData;         // 16
  uint64_t dataSize;   // 24
  int64_t offset;      // 32: a node's read: how many requests back (0 on every other use)
  uint32_t reserved40;
  uint32_t reserved44;
};
static_assert(sizeof(ChiMetadataEntry) == 48, "metadata entry");
static_assert(offsetof(ChiMetadataEntry, requestId) == 8, "metadata entry");
static_assert(offsetof(ChiMetadataEntry, pData) == 16, "metadata entry");
static_assert(offsetof(ChiMetadataEntry, dataSize) == 24, "metadata entry");
static_assert(offsetof(ChiMetadataEntry, offset) == 32, "metadata entry");

// A metadata read or write (48 bytes): its size word, the statistics handle, the tags and one entry
// per tag, and the kind (kChiMetadataStatic or kChiMetadataRequest).
struct ChiMetadataInfo {
  uint32_t size;  // 48
  uint32_t reserved4;
  CHISTATSHANDLE handle;       // 8
  uint32_t tagCount;           // 16
  uint32_t reserved20;
  const uint32_t* tagIds;      // 24
  ChiMetadataEntry* entries;   // 32
  uint32_t kind;               // 40
  uint32_t reserved44;
};
static_assert(sizeof(ChiMetadataInfo) == 48, "metadata request");
static_assert(offsetof(ChiMetadataInfo, handle) == 8, "metadata request");
static_assert(offsetof(ChiMetadataInfo, tagCount) == 16, "metadata request");
static_assert(offsetof(ChiMetadataInfo, tagIds) == 24, "metadata request");
static_assert(offsetof(ChiMetadataInfo, entries) == 32, "metadata request");
static_assert(offsetof(ChiMetadataInfo, kind) == 40, "metadata request");

// The records as a plug-in fills them.
inline ChiMetadataEntry MakeChiMetadataEntry(uint64_t requestId, void* data, uint64_t dataSize) {
  ChiMetadataEntry e{};
  e.size = sizeof(ChiMetadataEntry);
  e.requestId = requestId;
  e.pData = data;
  e.dataSize = dataSize;
  return e;
}
inline ChiMetadataInfo MakeChiMetadataInfo(CHISTATSHANDLE handle, const uint32_t* tagIds, ChiMetadataEntry* entries,
                                           uint32_t tagCount, uint32_t kind) {
  ChiMetadataInfo info{};
  info.size = sizeof(ChiMetadataInfo);
  info.handle = handle;
  info.tagCount = tagCount;
  info.tagIds = tagIds;
  info.entries = entries;
  info.kind = kind;
  return info;
}

// Vendor-tag base of a section (and, with a tag name, the location of one tag).
struct ChiVendorTagBaseInfo {
  uint32_t size;  // 24
  uint32_t vendorTagBase;  // filled by the host
  const char* componentName;
  const char* tagName;
};
static_assert(sizeof(ChiVendorTagBaseInfo) == 24, "vendor-tag base query");
static_assert(offsetof(ChiVendorTagBaseInfo, vendorTagBase) == 4, "vendor-tag base query");
static_assert(offsetof(ChiVendorTagBaseInfo, componentName) == 8, "vendor-tag base query");
static_assert(offsetof(ChiVendorTagBaseInfo, tagName) == 16, "vendor-tag base query");

using PFNCHIGETMETADATA = int (*)(ChiMetadataInfo* info);
using PFNCHISETMETADATA = int (*)(ChiMetadataInfo* info);
using PFNCHIGETVENDORTAGBASE = int (*)(ChiVendorTagBaseInfo* info);
using PFNCHIQUERYVENDORTAGLOCATION = int (*)(const char* sectionName, const char* tagName, uint32_t* tagId);

// The host's interface handed to a plug-in at each camera open (48 bytes).
struct ChiAlgorithmInterface {
  uint32_t size;
  uint32_t reserved4;
  uint64_t reserved8;
  PFNCHIGETMETADATA pGetMetadata;                      // 16
  PFNCHISETMETADATA pSetMetaData;                      // 24
  PFNCHIGETVENDORTAGBASE pGetVendorTagBase;            // 32
  PFNCHIQUERYVENDORTAGLOCATION pQueryVendorTagLocation;  // 40
};
static_assert(sizeof(ChiAlgorithmInterface) == 48, "algorithm interface");
static_assert(offsetof(ChiAlgorithmInterface, pGetMetadata) == 16, "algorithm interface");
static_assert(offsetof(ChiAlgorithmInterface, pSetMetaData) == 24, "algorithm interface");
static_assert(offsetof(ChiAlgorithmInterface, pGetVendorTagBase) == 32, "algorithm interface");
static_assert(offsetof(ChiAlgorithmInterface, pQueryVendorTagLocation) == 40, "algorithm interface");

// An entry of the create, set and input lists.
struct ChiAlgoListEntry {
  void* pData;
  uint32_t size;
  uint32_t type;
};
static_assert(sizeof(ChiAlgoListEntry) == 16, "list entry");
static_assert(offsetof(ChiAlgoListEntry, size) == 8, "list entry");
static_assert(offsetof(ChiAlgoListEntry, type) == 12, "list entry");

// The create, set and input lists.
struct ChiAlgoList {
  ChiAlgoListEntry* pEntries;
  uint32_t count;
  uint32_t reserved12;
};
static_assert(sizeof(ChiAlgoList) == 16, "list");
static_assert(offsetof(ChiAlgoList, count) == 8, "list");

// An entry of the destroy list: the type first, the data in the slot at byte 8.
struct ChiAlgoDestroyEntry {
  uint32_t type;
  uint32_t reserved4;
  void* pData;
  uint32_t size;
  uint32_t reserved20;
};
static_assert(sizeof(ChiAlgoDestroyEntry) == 24, "destroy entry");
static_assert(offsetof(ChiAlgoDestroyEntry, pData) == 8, "destroy entry");

struct ChiAlgoDestroyList {
  ChiAlgoDestroyEntry* pEntries;
  uint32_t count;
  uint32_t reserved12;
};
static_assert(sizeof(ChiAlgoDestroyList) == 16, "destroy list");

// An output entry: the host's buffer and its size, the size the plug-in wrote, the output type.
struct ChiAlgoOutputEntry {
  void* pData;
  uint32_t bufferSize;
  uint32_t writtenSize;
  uint32_t type;
  uint32_t reserved20;
};
static_assert(sizeof(ChiAlgoOutputEntry) == 24, "output entry");
static_assert(offsetof(ChiAlgoOutputEntry, bufferSize) == 8, "output entry");
static_assert(offsetof(ChiAlgoOutputEntry, writtenSize) == 12, "output entry");
static_assert(offsetof(ChiAlgoOutputEntry, type) == 16, "output entry");

struct ChiAlgoOutputList {
  ChiAlgoOutputEntry* pEntries;
  uint32_t count;
  uint32_t reserved12;
};
static_assert(sizeof(ChiAlgoOutputList) == 16, "output list");

// A parameter get: the type first, the output entries through the pointer at byte 24.
struct ChiAlgoGetParam {
  uint32_t type;
  uint32_t reserved4;
  void* pInputs;
  uint32_t inputCount;
  uint32_t reserved20;
  ChiAlgoOutputEntry* pOutputs;  // 24
  uint32_t outputCount;          // 32
  uint32_t reserved36;
};
static_assert(sizeof(ChiAlgoGetParam) == 40, "get record");
static_assert(offsetof(ChiAlgoGetParam, pOutputs) == 24, "get record");
static_assert(offsetof(ChiAlgoGetParam, outputCount) == 32, "get record");

// The plug-in's function table inside its algorithm object (slot order).
struct ChiAWBAlgorithm;
using PFNAWBPROCESS = int (*)(ChiAWBAlgorithm* algo, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs);
using PFNAWBGETPARAM = int (*)(ChiAWBAlgorithm* algo, ChiAlgoGetParam* param);
using PFNAWBSETPARAM = int (*)(ChiAWBAlgorithm* algo, const ChiAlgoList* params);
using PFNAWBDESTROY = void (*)(ChiAWBAlgorithm* algo, const ChiAlgoDestroyList* list);
struct ChiAWBAlgorithm {
  PFNAWBPROCESS AWBProcess;
  PFNAWBGETPARAM AWBGetParam;
  PFNAWBSETPARAM AWBSetParam;
  void* reserved3;
  PFNAWBDESTROY AWBDestroy;
};
static_assert(sizeof(ChiAWBAlgorithm) == 40, "function table");

// The exposure plug-in's function table inside its algorithm object (slot order).
struct ChiAECAlgorithm;
using PFNAECPROCESS = int (*)(ChiAECAlgorithm* algo, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs);
using PFNAECGETPARAM = int (*)(ChiAECAlgorithm* algo, ChiAlgoGetParam* param);
using PFNAECSETPARAM = int (*)(ChiAECAlgorithm* algo, const ChiAlgoList* params);
using PFNAECGETFEATURECAPABILITY = int (*)(ChiAECAlgorithm* algo, void* query);
using PFNAECDESTROY = void (*)(ChiAECAlgorithm* algo, const ChiAlgoDestroyList* list);
struct ChiAECAlgorithm {
  PFNAECPROCESS AECProcess;                             // 0
  PFNAECGETPARAM AECGetParam;                           // 8
  PFNAECSETPARAM AECSetParam;                           // 16
  PFNAECGETFEATURECAPABILITY AECGetFeatureCapability;   // 24
  PFNAECDESTROY AECDestroy;                             // 32
};
static_assert(sizeof(ChiAECAlgorithm) == 40, "exposure function table");
static_assert(offsetof(ChiAECAlgorithm, AECSetParam) == 16, "exposure function table");
static_assert(offsetof(ChiAECAlgorithm, AECDestroy) == 32, "exposure function table");

// The exposure plug-in's create list, by entry type: 0 the core log function (the data pointer is
// the function), 1 the statistics handle (the data pointer is the handle), 3 the camera information
// (ChiCameraInfo, camera id at word 1), 4 the 100-byte LED calibration block.
constexpr uint32_t kChiAecCreateLog = 0;
constexpr uint32_t kChiAecCreateStatsHandle = 1;
constexpr uint32_t kChiAecCreateTuning = 2;
constexpr uint32_t kChiAecCreateCameraInfo = 3;
constexpr uint32_t kChiAecCreateCalibration = 4;
// The exposure plug-in's destroy list, by entry type: 0 the destroy flag (word 0 of the data),
// 1 the camera information (camera id at word 1).
constexpr uint32_t kChiAecDestroyFlag = 0;
constexpr uint32_t kChiAecDestroyCameraInfo = 1;

// Vendor-tag table of a plug-in.
struct ChiVendorTagData {
  const char* pVendorTagName;
  uint32_t vendorTagType;  // camera-metadata type numbering: 1 int32, 4 double
  uint32_t reserved12;
  uint64_t numUnits;
};
static_assert(sizeof(ChiVendorTagData) == 24, "vendor tag");
static_assert(offsetof(ChiVendorTagData, vendorTagType) == 8, "vendor tag");
static_assert(offsetof(ChiVendorTagData, numUnits) == 16, "vendor tag");
struct ChiVendorTagSectionData {
  const char* pVendorTagSectionName;
  uint32_t firstVendorTag;
  uint32_t numTags;
  const ChiVendorTagData* pVendorTagDataArray;
  uint32_t visbility;
  uint32_t reserved28;
};
static_assert(sizeof(ChiVendorTagSectionData) == 32, "vendor-tag section");
static_assert(offsetof(ChiVendorTagSectionData, firstVendorTag) == 8, "vendor-tag section");
static_assert(offsetof(ChiVendorTagSectionData, numTags) == 12, "vendor-tag section");
static_assert(offsetof(ChiVendorTagSectionData, pVendorTagDataArray) == 16, "vendor-tag section");
static_assert(offsetof(ChiVendorTagSectionData, visbility) == 24, "vendor-tag section");
struct ChiVendorTagInfo {
  const ChiVendorTagSectionData* pVendorTagDataArray;
  uint32_t numSections;
  uint32_t reserved12;
};
static_assert(sizeof(ChiVendorTagInfo) == 16, "vendor-tag information");
static_assert(offsetof(ChiVendorTagInfo, numSections) == 8, "vendor-tag information");
// The host's query for a plug-in's vendor tags: its size first, the table pointer at byte 8.
struct ChiQueryVendorTag {
  uint32_t size;
  uint32_t reserved4;
  const ChiVendorTagInfo* pVendorTagInfo;
};
static_assert(sizeof(ChiQueryVendorTag) == 16, "vendor-tag query");
static_assert(offsetof(ChiQueryVendorTag, pVendorTagInfo) == 8, "vendor-tag query");

// Capability record of a plug-in: size and algorithm mask first.
struct ChiAlgoCapabilities {
  uint32_t size;
  uint32_t algorithmMask;
};

// The host's log callback: (source file, line, function, group, level, format, arguments).
using PFNCHILOG = void (*)(const char* file, int line, const char* function, uint32_t group, uint32_t level,
                           const char* format, ...);

// The callback table a plug-in fills at load: its size first, four slots from byte 16.
using PFNCHIAWBGETCAPABILITIES = int (*)(ChiAlgoCapabilities* caps);
using PFNCHIAWBQUERYVENDORTAG = int (*)(ChiQueryVendorTag* query);
using PFNCHIAWBCREATE = int (*)(const ChiAlgoList* createList, ChiAWBAlgorithm** out);
using PFNCHIAWBSETNODEINTERFACE = void (*)(ChiAlgorithmInterface* iface);
template <typename CreateFunction>
struct ChiAlgorithmCallbackTable {
  uint32_t size;
  uint32_t reserved4;
  uint64_t reserved8;
  PFNCHIAWBGETCAPABILITIES pfnGetCapabilities;      // 16
  PFNCHIAWBQUERYVENDORTAG pfnQueryVendorTag;        // 24
  CreateFunction pfnCreate;                         // 32
  PFNCHIAWBSETNODEINTERFACE pfnSetAlgoInterface;    // 40
};
using ChiAlgorithmCallbacks = ChiAlgorithmCallbackTable<PFNCHIAWBCREATE>;
static_assert(sizeof(ChiAlgorithmCallbacks) == 48, "callback table");
static_assert(offsetof(ChiAlgorithmCallbacks, pfnGetCapabilities) == 16, "callback table");
static_assert(offsetof(ChiAlgorithmCallbacks, pfnQueryVendorTag) == 24, "callback table");
static_assert(offsetof(ChiAlgorithmCallbacks, pfnCreate) == 32, "callback table");
static_assert(offsetof(ChiAlgorithmCallbacks, pfnSetAlgoInterface) == 40, "callback table");
using PFNCHIAWBALGORITHMENTRY = void (*)(ChiAlgorithmCallbacks* callbacks);

// The exposure plug-in's callback table: the same layout, with its own create callback.
using PFNCHIAECCREATE = int (*)(const ChiAlgoList* createList, ChiAECAlgorithm** out);
using ChiAECAlgorithmCallbacks = ChiAlgorithmCallbackTable<PFNCHIAECCREATE>;
static_assert(sizeof(ChiAECAlgorithmCallbacks) == 48, "exposure callback table");
static_assert(offsetof(ChiAECAlgorithmCallbacks, pfnCreate) == 32, "exposure callback table");
using PFNCHIAECALGORITHMENTRY = void (*)(ChiAECAlgorithmCallbacks* callbacks);

// Host records of the create, set and input lists, with the sizes a plug-in checks before reading.
// Tuning record: mode list at byte 8, mode count at 16, tuning manager at 24.
struct ChiTuningRecord {
  uint64_t reserved0;
  const void* pTuningModes;  // ChiTuningMode array
  uint32_t numTuningModes;
  uint32_t reserved20;
  void* pTuningManager;  // VTuningManager
};
static_assert(sizeof(ChiTuningRecord) == 32, "tuning record");
static_assert(offsetof(ChiTuningRecord, pTuningModes) == 8, "tuning record");
static_assert(offsetof(ChiTuningRecord, numTuningModes) == 16, "tuning record");
static_assert(offsetof(ChiTuningRecord, pTuningManager) == 24, "tuning record");

// Camera information: role, camera id, lens type, two further words, the force word.
struct ChiCameraInfo {
  uint32_t algoRole;
  uint32_t cameraId;
  uint32_t lensType;
  uint32_t reserved12[2];
  uint32_t forceRoleSwitch;  // word 5
};
static_assert(sizeof(ChiCameraInfo) == 24, "camera information");
static_assert(offsetof(ChiCameraInfo, cameraId) == 4, "camera information");
static_assert(offsetof(ChiCameraInfo, forceRoleSwitch) == 20, "camera information");

// Sensor information: value at word 0, width and height at words 10 and 11, name at byte 64.
struct ChiSensorInfo {
  uint32_t value0;
  uint32_t reserved4[9];
  uint32_t width;   // 40
  uint32_t height;  // 44
  uint32_t reserved48[4];
  const char* name;  // 64
};
static_assert(sizeof(ChiSensorInfo) == 72, "sensor information");
static_assert(offsetof(ChiSensorInfo, width) == 40, "sensor information");
static_assert(offsetof(ChiSensorInfo, name) == 64, "sensor information");

// Module calibration: 51 words; the three light blocks' validity at words 11, 31, 36.
constexpr uint32_t kChiModuleCalibrationBytes = 204;
// LED calibration: validity in the first byte, rg at word 1, bg at word 13.
constexpr uint32_t kChiLedCalibrationBytes = 100;
// Exposure information read as 32-bit words w0 to w44.
constexpr uint32_t kChiAecInfoWords = 45;
constexpr uint32_t kChiAecInfoBytes = kChiAecInfoWords * 4;
// Face list: count, then six words per face.
constexpr uint32_t kChiFaceWords = 6;
// Flash information: flash type at word 0, trigger at word 4.
constexpr uint32_t kChiFlashInfoBytes = 20;
// Statistics region of interest: words 4 to 7.
constexpr uint32_t kChiStatsRoiBytes = 32;
// Dual-camera role record.
constexpr uint32_t kChiRoleRecordBytes = 648;
// Spectral-sensor sample of "3a.spectral_data".
constexpr uint32_t kChiSpectralSampleBytes = 44;
// Vendor-tag list of an input: count first; item i's id at 8 + 32i, data at 16 + 32i, size at 24 + 32i.
struct ChiVendorTagListItem {
  uint32_t reserved0[2];
  uint32_t tagId;
  uint32_t reserved12;
  const void* pData;
  uint32_t size;
  uint32_t reserved28;
};
static_assert(sizeof(ChiVendorTagListItem) == 32, "vendor-tag list item");
static_assert(offsetof(ChiVendorTagListItem, tagId) == 8, "vendor-tag list item");


// ---- Exposure plug-in host records ----
// Input-list entry types of an exposure frame.
constexpr uint32_t kChiAecInputRequestId = 0;   // u64
constexpr uint32_t kChiAecInputBayerGrid = 1;   // StatsBayerGrid
constexpr uint32_t kChiAecInputBayerHist = 2;   // StatsBayerHist
constexpr uint32_t kChiAecInputStatsHandle = 6; // the data pointer is the handle
constexpr uint32_t kChiAecInputCameraInfo = 8;  // ChiCameraInfo
// Statistics of the frames that carry no Bayer grid: Bayer exposure statistics (a StatsBayerGrid
// record of the BE grid), the 16 x 16 luma grid of video-HDR statistics (256 u32, 8-bit scale,
// row-major) and YUV statistics (the entry marks the frame's statistics as YUV; its data is not read).
constexpr uint32_t kChiAecInputBayerExposure = 9;
constexpr uint32_t kChiAecInputHdrVideoLuma = 10;
constexpr uint32_t kChiAecInputYuvStats = 11;
constexpr uint32_t kChiAecHdrVideoLumaCells = 256;
// Output types of a frame and of a get.
constexpr uint32_t kChiAecOutputFrameInfo = 0;      // 1240 bytes
constexpr uint32_t kChiAecOutputFrameControl = 1;   // 40 bytes
constexpr uint32_t kChiAecOutputExifInfo = 2;       // 20 bytes
constexpr uint32_t kChiAecOutputLEDCurrents = 3;    // two u32
constexpr uint32_t kChiAecOutputExposureSets = 4;   // ChiAecExposureSets
// Output types of the start- and snapshot-exposure gets.
constexpr uint32_t kChiAecGetOutputFrameControl = 0;  // 40 bytes
constexpr uint32_t kChiAecGetOutputExposureSets = 1;  // ChiAecExposureSets
constexpr uint32_t kChiAecGetOutputLEDCurrents = 2;   // two u32
constexpr uint32_t kChiAecGetOutputExifInfo = 3;      // 20 bytes
// Set types of the flash calibration: the LED-calibration switch (u32, 1 enters calibration mode,
// 0 leaves it) and the sensor flash mode the host reports at every change (u32, 2 fired, 0 off).
constexpr uint32_t kChiAecSetLedCalibration = 32;
constexpr uint32_t kChiAecSetSensorFlashMode = 33;
// Set type of the video-HDR switch (u32, 1 on: the video-HDR luma grid is metered, 0 off).
constexpr uint32_t kChiAecSetVideoHdr = 34;
constexpr uint32_t kChiAecFrameInfoBytes = 1240;
constexpr uint32_t kChiAecFrameControlBytes = 40;
constexpr uint32_t kChiAecExifBytes = 20;

// Bayer histograms: count, bins per histogram, up to four histogram pointers and channel codes.
struct StatsBayerHist {
  uint32_t count;
  uint32_t numBins;          // bins of each histogram
  const uint32_t* pHist[4];  // 8
  uint32_t channel[4];       // 40, StatsColorChannelType
  uint32_t word14;           // 56
  uint32_t reserved60;
};
static_assert(offsetof(StatsBayerHist, pHist) == 8, "histogram record");
static_assert(offsetof(StatsBayerHist, channel) == 40, "histogram record");
static_assert(offsetof(StatsBayerHist, word14) == 56, "histogram record");

// Sensor information of the exposure plug-in (72 bytes; words w0 to w17).
struct StatsSensorInfo {
  uint32_t fps;                // w0
  uint32_t maxFps;             // w1
  uint32_t linesPerFrame;      // w2
  uint32_t maxLineCount;       // w3
  float maxGain;               // w4
  uint32_t pixelClock;         // w5
  uint32_t pixelClockPerLine;  // w6
  uint32_t reserved28[3];
  uint32_t sensorWidth;        // w10
  uint32_t sensorHeight;       // w11
  uint16_t binning;            // byte 48
  uint16_t reserved50;
  float statsBitRatio;         // w13
  uint32_t previewWidth;       // w14
  uint32_t previewHeight;      // w15
  uint32_t reserved64[2];
};
static_assert(sizeof(StatsSensorInfo) == 72, "sensor information");
static_assert(offsetof(StatsSensorInfo, sensorWidth) == 40, "sensor information");
static_assert(offsetof(StatsSensorInfo, binning) == 48, "sensor information");
static_assert(offsetof(StatsSensorInfo, statsBitRatio) == 52, "sensor information");
static_assert(offsetof(StatsSensorInfo, previewHeight) == 60, "sensor information");

// Exposure-set record: the host's entry array, capacity and entry size; the plug-in writes the count.
struct ChiAecExposureSets {
  void* pEntries;
  uint32_t capacity;
  uint32_t entrySize;
  uint32_t count;          // out
  uint32_t writtenSize;    // out: entry size
};
static_assert(sizeof(ChiAecExposureSets) == 24, "exposure sets");
static_assert(offsetof(ChiAecExposureSets, count) == 16, "exposure sets");
struct ChiAecExposureSetEntry {
  uint32_t index;
  uint32_t reserved4;
  uint64_t exposureTimeNs;  // 8
  float linearGain;         // 16
  float sensitivity;        // 20
  float deltaEv;            // 24
  uint32_t reserved28;
};
static_assert(sizeof(ChiAecExposureSetEntry) == 32, "exposure-set entry");
static_assert(offsetof(ChiAecExposureSetEntry, exposureTimeNs) == 8, "exposure-set entry");
static_assert(offsetof(ChiAecExposureSetEntry, deltaEv) == 24, "exposure-set entry");

// An input entry of a get query: the type first, the data at byte 8.
struct ChiAlgoGetInput {
  uint32_t type;
  uint32_t reserved4;
  void* pData;
};
static_assert(sizeof(ChiAlgoGetInput) == 16, "get input");

// Snapshot query of a get (input type 1).
struct ChiAecSnapshotQuery {
  uint32_t type;  // 0 or 2 preview exposure, 1 flash
  uint32_t evEnabled;
  int32_t ev;
};

#endif  // PLATFORM_CAMERA_CHI_ALGORITHM_H_
