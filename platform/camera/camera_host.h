// Camera host stand-in: the host side of the statistics-algorithm interface. It loads a plug-in
// (by file name, or from an entry linked into the program), hands it the host interface, the tuning
// manager of a tuning library loaded by name and the log callback, opens and closes cameras in the
// host's order, keeps the metadata a plug-in reads and publishes, and captures its log lines.
//
// One host is current at a time: the callbacks handed to plug-ins reach it.
#ifndef PLATFORM_CAMERA_CAMERA_HOST_H_
#define PLATFORM_CAMERA_CAMERA_HOST_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/camera/chi_algorithm.h"
#include "platform/camera/chi_tuning_mode.h"

class VTuningManager;

namespace camera_host {

struct LogLine {
  std::string file;
  int line = 0;
  std::string function;
  uint32_t group = 0;
  uint32_t level = 0;
  std::string text;
};

struct PublishedTag {
  uint32_t tag;
  uint64_t requestId;
  std::vector<uint8_t> data;
};

// Tags by (tag id without the internal flag, internal flag, request id, kind). Static tags (kind 1)
// stored for no particular request answer every request.
class MetadataStore {
 public:
  static constexpr uint64_t kAnyRequest = ~0ull;
  void Set(uint32_t tag, uint64_t requestId, uint32_t kind, std::vector<uint8_t> data);
  void SetStatic(uint32_t tag, std::vector<uint8_t> data) { Set(tag, kAnyRequest, kChiMetadataStatic, std::move(data)); }
  // Reads of this tag (any request, either kind) answer `rc` (0 ends the failure).
  void FailReads(uint32_t tag, int rc) {
    if (rc == 0) {
      failures_.erase(tag & ~kChiTagFlagInternal);
    } else {
      failures_[tag & ~kChiTagFlagInternal] = rc;
    }
  }
  // Null when absent; `rc` receives a scripted failure.
  const std::vector<uint8_t>* Find(uint32_t tag, uint64_t requestId, uint32_t kind, int* rc) const;
  struct Read {
    uint32_t tag;
    uint64_t requestId;
    uint32_t kind;
    uint32_t expectedSize;
  };
  const std::vector<Read>& reads() const { return reads_; }
  std::vector<Read>& mutable_reads() { return reads_; }
  void Publish(uint32_t tag, uint64_t requestId, const void* data, uint32_t size);
  const std::vector<PublishedTag>& published() const { return published_; }
  void ClearRecords() {
    reads_.clear();
    published_.clear();
  }

 private:
  using Key = std::tuple<uint32_t, bool, uint64_t, uint32_t>;
  std::map<Key, std::vector<uint8_t>> tags_;
  std::map<uint32_t, int> failures_;
  std::vector<Read> reads_;
  std::vector<PublishedTag> published_;
};

// Vendor-tag sections with their bases; a tag's location is its section's base plus its index.
class VendorTags {
 public:
  VendorTags();
  void AddSection(const std::string& name, uint32_t base, const std::vector<std::string>& tags);
  void RemoveSection(const std::string& name) { sections_.erase(name); }
  // Appends tags that a section does not have yet; false when there is no such section.
  bool AddTags(const std::string& name, const std::vector<std::string>& tags);
  bool Base(const std::string& section, uint32_t* base) const;
  bool Location(const std::string& section, const std::string& tag, uint32_t* id) const;

 private:
  struct Section {
    uint32_t base;
    std::vector<std::string> tags;
  };
  std::map<std::string, Section> sections_;
};

// Well-known tag ids.
constexpr uint32_t kTagLensFacing = 0x80005;
constexpr uint32_t kTagControlAeLock = 0x10002;

// What the host hands a camera at open.
struct OpenOptions {
  uint32_t cameraId = 0;
  uint32_t role = 0;
  uint32_t lensType = 0;
  bool withCameraInfo = true;
  bool withLogCallback = true;  // the create list's second entry
  bool withHandle = true;
  VTuningManager* tuningManager = nullptr;
  std::vector<ChiTuningMode> tuningModes;
  std::vector<uint8_t> moduleCalibration;  // type 6 when not empty
  std::vector<uint8_t> ledCalibration;     // type 7 when not empty
  uint32_t overrideCameraOpen = 0;
};

// What the host hands an exposure camera at open: the create list in the host's order (log
// function, statistics handle, tuning record, camera information, LED calibration), each entry
// left out or cut short as a test asks.
struct AecOpenOptions {
  uint32_t cameraId = 0;
  uint32_t role = 0;
  bool withLogCallback = true;
  bool withHandle = true;
  bool withCameraInfo = true;
  uint32_t cameraInfoSize = sizeof(ChiCameraInfo);
  std::vector<uint8_t> ledCalibration;  // type 4 when not empty
};

class CameraHost {
 public:
  CameraHost();
  ~CameraHost();
  CameraHost(const CameraHost&) = delete;
  CameraHost& operator=(const CameraHost&) = delete;
  static CameraHost* Current();

  // Loads a plug-in by file name and calls its entry; false (with `error`) when it cannot.
  bool LoadPlugin(const std::string& path, std::string* error);
  // Uses an entry linked into the program.
  void AttachEntry(PFNCHIAWBALGORITHMENTRY entry);
  // Loads a tuning library by file name, creates its manager and loads its data (null on failure).
  VTuningManager* LoadTuning(const std::string& path, std::string* error);

  // The exposure plug-in: loads it by file name (its entry "ChiAECAlgorithmEntry") or uses a
  // linked entry; either way the entry is called with a zero-filled table whose size word is 48.
  bool LoadAecPlugin(const std::string& path, std::string* error);
  void AttachAecEntry(PFNCHIAECALGORITHMENTRY entry);
  const ChiAECAlgorithmCallbacks& aecCallbacks() const { return aecCallbacks_; }
  // Hands the host interface to the exposure plug-in (its set-interface callback).
  void SetAecInterface();
  // Queries the exposure plug-in's vendor tags; the table pointer or null.
  int QueryAecVendorTags(const ChiVendorTagInfo** info);
  // Hands the interface over and creates the exposure algorithm of a camera.
  int OpenAec(const AecOpenOptions& options, ChiAECAlgorithm** algo);
  // Destroys with the destroy flag and, when `cameraId` is 0 or more, a camera-information entry.
  void CloseAec(ChiAECAlgorithm* algo, uint32_t destroyFlag, int cameraId = -1);

  const ChiAlgorithmCallbacks& callbacks() const { return callbacks_; }
  ChiAlgorithmInterface HostInterface() const;

  // Hands the interface over and creates the camera's algorithm.
  int Open(const OpenOptions& options, ChiAWBAlgorithm** algo);
  // Destroys with overrideCameraClose.
  void Close(ChiAWBAlgorithm* algo, uint32_t overrideCameraClose, bool withCameraInfo = false);

  CHISTATSHANDLE Handle(uint32_t cameraId);

  MetadataStore& metadata() { return metadata_; }
  VendorTags& vendorTags() { return vendorTags_; }
  std::vector<LogLine>& logs() { return logs_; }
  // The callbacks that the host interface carries (null ones are left out of the next open).
  void DropCallback(int slot) { dropped_.insert(slot); }

  // Host callbacks.
  static int GetMetadata(ChiMetadataInfo* info);
  static int SetMetadata(ChiMetadataInfo* info);
  static int GetVendorTagBase(ChiVendorTagBaseInfo* info);
  static int QueryVendorTagLocation(const char* section, const char* tag, uint32_t* id);
  static void LogCallback(const char* file, int line, const char* function, uint32_t group, uint32_t level,
                          const char* format, ...) __attribute__((format(printf, 6, 7)));

 private:
  // Loads a library by file name and finds its entry (null, with `error`, when either fails).
  void* OpenEntry(const std::string& path, const char* symbol, std::string* error);

  ChiAlgorithmCallbacks callbacks_{};
  ChiAECAlgorithmCallbacks aecCallbacks_{};
  std::vector<void*> libraries_;
  std::vector<VTuningManager*> managers_;
  MetadataStore metadata_;
  VendorTags vendorTags_;
  std::vector<LogLine> logs_;
  std::set<int> dropped_;
  uint8_t handles_[8] = {};
};

}  // namespace camera_host

#endif  // PLATFORM_CAMERA_CAMERA_HOST_H_
