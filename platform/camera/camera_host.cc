/*
 * Plays the host side of a camera plug-in interface: it opens libraries, lets their entry
 * functions fill callback tables, and creates and destroys algorithms through those tables with
 * lists of typed inputs. The functions handed to plug-ins get no host pointer, so they find the
 * host through g_current and fail or do nothing when it is null. Through them plug-ins read stored
 * metadata and vendor tags, while their reads, published tags and log lines are recorded. An entry
 * must be attached before an algorithm is opened, and algorithms closed before the host goes,
 * since its destructor unloads their code.
 */
#include "platform/camera/camera_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "camera/support/tuning/vtuning_manager.h"

namespace camera_host {

namespace {
// The host constructed last. Destroying an older host leaves it alone; destroying this one sets it
// to null, even if an older host still exists.
CameraHost* g_current = nullptr;
}  // namespace

// The internal flag is taken out of the tag number and kept as its own part of the key, so the
// internal and the plain form of one tag hold separate data. Setting the same key again replaces
// the bytes.
void MetadataStore::Set(uint32_t tag, uint64_t requestId, uint32_t kind, std::vector<uint8_t> data) {
  tags_[Key{tag & ~kChiTagFlagInternal, (tag & kChiTagFlagInternal) != 0, requestId, kind}] = std::move(data);
}

// A planned failure wins over stored data and is looked up by the plain number alone, so it covers
// both forms of the tag, whatever the request and kind. A tag that is simply absent gives null
// with *rc still 0. The result points into the store, not to a copy.
const std::vector<uint8_t>* MetadataStore::Find(uint32_t tag, uint64_t requestId, uint32_t kind, int* rc) const {
  *rc = 0;
  const uint32_t plain = tag & ~kChiTagFlagInternal;
  auto failure = failures_.find(plain);
  if (failure != failures_.end()) {
    *rc = failure->second;
    return nullptr;
  }
  const bool internal = (tag & kChiTagFlagInternal) != 0;
  auto it = tags_.find(Key{plain, internal, requestId, kind});
  // Only static metadata falls back to the entry stored for any request; other kinds must match
  // the request exactly.
  if (it == tags_.end() && kind == kChiMetadataStatic) it = tags_.find(Key{plain, internal, kAnyRequest, kind});
  return it == tags_.end() ? nullptr : &it->second;
}

// Keeps its own copy of the bytes and the tag with its flag bit still in place. Null data is
// recorded as an empty entry whatever the size says. Published tags go to a separate list, so Find
// does not return them.
void MetadataStore::Publish(uint32_t tag, uint64_t requestId, const void* data, uint32_t size) {
  PublishedTag p{tag, requestId, {}};
  if (data != nullptr) p.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  published_.push_back(std::move(p));
}

// A tag's id is its section's base plus its position in the list, so the order of these names
// matters: inserting one in the middle shifts the ids of those after it. AFAlgoTag2, second in its
// section, is 0x80020001.
VendorTags::VendorTags() {
  AddSection("com.vellor.stats.awb", 0x80010000u, {"AWBAlgoTag1", "AWBAlgoTag2"});
  AddSection("com.vellor.stats.af", 0x80020000u, {"AFAlgoTag1", "AFAlgoTag2"});
  AddSection("com.vellor.orbel.experimental2016", 0x80030000u,
             {"devcamdebug_meta_enable", "devcamdebug_aec_target_luma", "devcamdebug_aec_comp_luma",
              "devcamdebug_aec_avg_luma", "devcamdebug_aec_cur_luma", "devcamdebug_aec_linecount",
              "devcamdebug_aec_real_gain", "devcamdebug_aec_exp_index", "devcamdebug_aec_lux_idx",
              "devcamdebug_aec_l_real_gain", "devcamdebug_aec_l_linecount", "devcamdebug_aec_s_real_gain",
              "devcamdebug_aec_s_linecount", "devcamdebug_aec_hdr_sensitivity_ratio",
              "devcamdebug_aec_hdr_exp_time_ratio", "devcamdebug_aec_total_drc_gain",
              "devcamdebug_aec_color_drc_gain", "devcamdebug_aec_gtm_ratio", "devcamdebug_aec_ltm_ratio",
              "devcamdebug_aec_la_ratio", "devcamdebug_aec_gamma_ratio", "devcamdebug_aec_camera_motion_dx",
              "devcamdebug_aec_camera_motion_dy", "devcamdebug_aec_subject_motion"});
  AddSection("com.vellor.orbel.experimental2017", 0x80070000u,
             {"stats.motion_detection_enable", "stats.camera_motion_x", "stats.camera_motion_y",
              "stats.subject_motion"});
  AddSection("com.vellor.orbel.experimental2018", 0x80040000u, {"3a.spectral_data", "requestBgStat", "aecDebugBlob"});
  AddSection("com.vellor.internal", 0x80050000u, {"rearCameraPortrait", "Sensor60fpsMode"});
  AddSection("com.vellor.stats.aec", 0x80060000u, {"VendorTag1", "VendorTag2"});
}

// A section added under an existing name replaces it, tags included.
void VendorTags::AddSection(const std::string& name, uint32_t base, const std::vector<std::string>& tags) {
  sections_[name] = Section{base, tags};
}

// New names go to the end, which leaves the ids already given out unchanged. A name already
// present is skipped, and an unknown section is refused rather than created.
bool VendorTags::AddTags(const std::string& name, const std::vector<std::string>& tags) {
  auto it = sections_.find(name);
  if (it == sections_.end()) return false;
  for (const std::string& tag : tags) {
    std::vector<std::string>& have = it->second.tags;
    if (std::find(have.begin(), have.end(), tag) == have.end()) have.push_back(tag);
  }
  return true;
}

bool VendorTags::Base(const std::string& section, uint32_t* base) const {
  auto it = sections_.find(section);
  if (it == sections_.end()) return false;
  *base = it->second.base;
  return true;
}

// Linear search within one section: aecDebugBlob is at index 2 of a section based at 0x80040000,
// so its id is 0x80040002. *id is left untouched when nothing matches.
bool VendorTags::Location(const std::string& section, const std::string& tag, uint32_t* id) const {
  auto it = sections_.find(section);
  if (it == sections_.end()) return false;
  for (size_t i = 0; i < it->second.tags.size(); ++i) {
    if (it->second.tags[i] == tag) {
      *id = it->second.base + static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

CameraHost::CameraHost() {
  callbacks_.size = sizeof(callbacks_);
  g_current = this;
}

// The managers go first because their code, destructors included, lives in the libraries closed
// next. Libraries close in the reverse of their opening order. g_current is cleared last, so a
// plug-in that calls back while unloading still finds this host.
CameraHost::~CameraHost() {
  for (VTuningManager* m : managers_) delete m;
  for (auto it = libraries_.rbegin(); it != libraries_.rend(); ++it) dlclose(*it);
  if (g_current == this) g_current = nullptr;
}

CameraHost* CameraHost::Current() { return g_current; }

void* CameraHost::OpenEntry(const std::string& path, const char* symbol, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
  // keeps one plug-in's symbols from being used to resolve another's.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  // Stored before the symbol lookup, so a library without the entry is still closed by the
  // destructor.
  libraries_.push_back(library);
  void* entry = dlsym(library, symbol);
  if (entry == nullptr) *error = std::string("no ") + symbol + " in " + path;
  return entry;
}

bool CameraHost::LoadPlugin(const std::string& path, std::string* error) {
  void* entry = OpenEntry(path, "ChiAWBAlgorithmEntry", error);
  if (entry == nullptr) return false;
  AttachEntry(reinterpret_cast<PFNCHIAWBALGORITHMENTRY>(entry));
  return true;
}

// The table is cleared first so that no callback of an earlier plug-in survives when the new one
// leaves a field unset. The size is filled in before the call for the entry to read.
void CameraHost::AttachEntry(PFNCHIAWBALGORITHMENTRY entry) {
  callbacks_ = ChiAlgorithmCallbacks{};
  callbacks_.size = sizeof(callbacks_);
  entry(&callbacks_);
}

bool CameraHost::LoadAecPlugin(const std::string& path, std::string* error) {
  void* entry = OpenEntry(path, "ChiAECAlgorithmEntry", error);
  if (entry == nullptr) return false;
  AttachAecEntry(reinterpret_cast<PFNCHIAECALGORITHMENTRY>(entry));
  return true;
}

void CameraHost::AttachAecEntry(PFNCHIAECALGORITHMENTRY entry) {
  aecCallbacks_ = ChiAECAlgorithmCallbacks{};
  aecCallbacks_.size = sizeof(aecCallbacks_);
  entry(&aecCallbacks_);
}

// The interface is a local, so the pointer is good only during the call; a plug-in that needs the
// functions later has to copy them.
void CameraHost::SetAecInterface() {
  if (aecCallbacks_.pfnSetAlgoInterface == nullptr) return;
  ChiAlgorithmInterface iface = HostInterface();
  aecCallbacks_.pfnSetAlgoInterface(&iface);
}

// The plug-in's own result code is passed on together with whatever pointer it left in the query,
// so callers should look at both. *info is null when the plug-in has no such callback.
int CameraHost::QueryAecVendorTags(const ChiVendorTagInfo** info) {
  *info = nullptr;
  if (aecCallbacks_.pfnQueryVendorTag == nullptr) return ChiResultFailed;
  ChiQueryVendorTag query{sizeof(query), 0, nullptr};
  const int rc = aecCallbacks_.pfnQueryVendorTag(&query);
  *info = query.pVendorTagInfo;
  return rc;
}

// Hands over the host interface first, so the plug-in can already use it while creating. The
// records listed as inputs are locals that end with this call, and optional ones are left out of
// the list entirely instead of being passed as null.
int CameraHost::OpenAec(const AecOpenOptions& o, ChiAECAlgorithm** algo) {
  if (aecCallbacks_.pfnCreate == nullptr) return ChiResultFailed;
  SetAecInterface();
  CHISTATSHANDLE handle = Handle(o.cameraId);
  ChiCameraInfo info{o.role, o.cameraId, 0, {0, 0}, 0};
  ChiTuningRecord tuning{};
  std::vector<uint8_t> led = o.ledCalibration;
  std::vector<ChiAlgoListEntry> entries;
  if (o.withLogCallback) {
    entries.push_back({reinterpret_cast<void*>(&CameraHost::LogCallback), 8, kChiAecCreateLog});
  }
  // The entry's pointer is the handle value itself, whereas Open passes the address of a variable
  // that holds it.
  if (o.withHandle) entries.push_back({reinterpret_cast<void*>(handle), sizeof(handle), kChiAecCreateStatsHandle});
  entries.push_back({&tuning, sizeof(tuning), kChiAecCreateTuning});
  // The size comes from the options, so a caller can announce one that differs from the real
  // struct.
  if (o.withCameraInfo) entries.push_back({&info, o.cameraInfoSize, kChiAecCreateCameraInfo});
  if (!led.empty()) entries.push_back({led.data(), static_cast<uint32_t>(led.size()), kChiAecCreateCalibration});
  ChiAlgoList list{entries.data(), static_cast<uint32_t>(entries.size()), 0};
  return aecCallbacks_.pfnCreate(&list, algo);
}

void CameraHost::CloseAec(ChiAECAlgorithm* algo, uint32_t destroyFlag, int cameraId) {
  if (algo == nullptr || algo->AECDestroy == nullptr) return;
  ChiCameraInfo info{0, static_cast<uint32_t>(cameraId), 0, {0, 0}, 0};
  // Both entries are always built; the count in the list decides whether the second is seen. A
  // negative cameraId gives a count of 1 and so hides the camera info.
  ChiAlgoDestroyEntry entries[2] = {{kChiAecDestroyFlag, 0, &destroyFlag, 4, 0},
                                    {kChiAecDestroyCameraInfo, 0, &info, sizeof(info), 0}};
  ChiAlgoDestroyList list{entries, cameraId >= 0 ? 2u : 1u, 0};
  algo->AECDestroy(algo, &list);
}

// The host owns the returned manager and deletes it in its destructor, so callers must not.
// Success takes both a return value of 1 and a non-null manager. A library that fails this test
// stays loaded until the host is destroyed.
VTuningManager* CameraHost::LoadTuning(const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  libraries_.push_back(library);
  auto create = reinterpret_cast<CreateTuningManagerFunction>(dlsym(library, "CreateTuningManager"));
  VTuningManager* manager = nullptr;
  if (create == nullptr || create(&manager) != 1 || manager == nullptr) {
    *error = "no tuning manager from " + path;
    return nullptr;
  }
  manager->LoadTuningData();
  managers_.push_back(manager);
  return manager;
}

// The struct starts zeroed, so a function whose number is in dropped_ stays null. With 24 in the
// set, pSetMetaData is null and the other three are filled in.
ChiAlgorithmInterface CameraHost::HostInterface() const {
  ChiAlgorithmInterface i{};
  i.size = sizeof(i);
  if (dropped_.count(16) == 0) i.pGetMetadata = GetMetadata;
  if (dropped_.count(24) == 0) i.pSetMetaData = SetMetadata;
  if (dropped_.count(32) == 0) i.pGetVendorTagBase = GetVendorTagBase;
  if (dropped_.count(40) == 0) i.pQueryVendorTagLocation = QueryVendorTagLocation;
  return i;
}

// A handle is the address of a slot in this host, so the same camera gets the same handle for the
// host's lifetime. Ids wrap at 8: cameras 1 and 9 share a slot.
CHISTATSHANDLE CameraHost::Handle(uint32_t cameraId) {
  return reinterpret_cast<CHISTATSHANDLE>(&handles_[cameraId % 8]);
}

// Needs both callbacks and gives the plug-in the host interface before asking it to create
// anything. The tuning record points straight at the mode array in the options, while the tuning
// manager is passed through as the caller set it.
int CameraHost::Open(const OpenOptions& o, ChiAWBAlgorithm** algo) {
  if (callbacks_.pfnSetAlgoInterface == nullptr || callbacks_.pfnCreate == nullptr) return ChiResultFailed;
  ChiAlgorithmInterface iface = HostInterface();
  callbacks_.pfnSetAlgoInterface(&iface);
  ChiTuningRecord tuning{};
  tuning.pTuningModes = o.tuningModes.data();
  tuning.numTuningModes = static_cast<uint32_t>(o.tuningModes.size());
  tuning.pTuningManager = o.tuningManager;
  CHISTATSHANDLE handle = Handle(o.cameraId);
  ChiCameraInfo info{o.role, o.cameraId, o.lensType, {0, 0}, 0};
  uint32_t overrideOpen = o.overrideCameraOpen;
  std::vector<ChiAlgoListEntry> entries;
  entries.push_back({&tuning, sizeof(tuning), 0});
  if (o.withLogCallback) entries.push_back({reinterpret_cast<void*>(&CameraHost::LogCallback), 8, 1});
  if (o.withHandle) entries.push_back({&handle, sizeof(handle), 3});
  entries.push_back({&overrideOpen, sizeof(overrideOpen), 4});
  if (o.withCameraInfo) entries.push_back({&info, sizeof(info), 5});
  // Copied because the list takes writable pointers: a plug-in that writes to them cannot change
  // the caller's options. The copies must stay in scope until pfnCreate returns.
  std::vector<uint8_t> calibration = o.moduleCalibration;
  std::vector<uint8_t> led = o.ledCalibration;
  if (!calibration.empty()) entries.push_back({calibration.data(), static_cast<uint32_t>(calibration.size()), 6});
  if (!led.empty()) entries.push_back({led.data(), static_cast<uint32_t>(led.size()), 7});
  ChiAlgoList list{entries.data(), static_cast<uint32_t>(entries.size()), 0};
  return callbacks_.pfnCreate(&list, algo);
}

// A null algorithm or one without a destroy function is ignored, so this can follow a failed Open
// that left the pointer null. As in CloseAec, the list count alone drops the camera info.
void CameraHost::Close(ChiAWBAlgorithm* algo, uint32_t overrideCameraClose, bool withCameraInfo) {
  if (algo == nullptr || algo->AWBDestroy == nullptr) return;
  ChiCameraInfo info{};
  ChiAlgoDestroyEntry entries[2] = {{0, 0, &overrideCameraClose, 4, 0}, {1, 0, &info, sizeof(info), 0}};
  ChiAlgoDestroyList list{entries, withCameraInfo ? 2u : 1u, 0};
  algo->AWBDestroy(algo, &list);
}

namespace {
// A metadata record the host takes: its size words say 48 and its arrays are there.
bool WellFormed(const ChiMetadataInfo* info) {
  if (info == nullptr || info->size != sizeof(ChiMetadataInfo) || info->tagIds == nullptr || info->entries == nullptr) {
    return false;
  }
  // All entries are checked before the callers handle the first one, so a bad record is refused as
  // a whole, never half served.
  for (uint32_t i = 0; i < info->tagCount; ++i) {
    if (info->entries[i].size != sizeof(ChiMetadataEntry)) return false;
  }
  return true;
}
}  // namespace

// Each read is noted before the lookup, so reads that fail or find nothing are recorded too. One
// failing tag does not stop the rest; the result is the last non-zero code. Missing data shows as
// a null pointer and size 0 while the call still succeeds.
int CameraHost::GetMetadata(ChiMetadataInfo* info) {
  CameraHost* host = g_current;
  if (host == nullptr || !WellFormed(info)) return ChiResultFailed;
  int result = ChiResultSuccess;
  for (uint32_t i = 0; i < info->tagCount; ++i) {
    ChiMetadataEntry& e = info->entries[i];
    host->metadata_.mutable_reads().push_back(
        {info->tagIds[i], e.requestId, info->kind, static_cast<uint32_t>(e.dataSize)});
    int rc = 0;
    const std::vector<uint8_t>* data = host->metadata_.Find(info->tagIds[i], e.requestId, info->kind, &rc);
    if (rc != 0) result = rc;
    // Points into the store without copying, so a plug-in that writes through it changes what
    // later reads return.
    e.pData = data != nullptr ? const_cast<uint8_t*>(data->data()) : nullptr;
    e.dataSize = data != nullptr ? static_cast<uint32_t>(data->size()) : 0;
  }
  return result;
}

int CameraHost::SetMetadata(ChiMetadataInfo* info) {
  CameraHost* host = g_current;
  if (host == nullptr || !WellFormed(info)) return ChiResultFailed;
  for (uint32_t i = 0; i < info->tagCount; ++i) {
    const ChiMetadataEntry& e = info->entries[i];
    // Publish copies the bytes, so the plug-in may reuse its buffer once this returns.
    host->metadata_.Publish(info->tagIds[i], e.requestId, e.pData, static_cast<uint32_t>(e.dataSize));
  }
  return ChiResultSuccess;
}

int CameraHost::GetVendorTagBase(ChiVendorTagBaseInfo* info) {
  CameraHost* host = g_current;
  if (host == nullptr || info == nullptr || info->componentName == nullptr) return ChiResultFailed;
  uint32_t base = 0;
  // The lookup fills a local first, so a failed call leaves the caller's record as it was.
  if (!host->vendorTags_.Base(info->componentName, &base)) return ChiResultFailed;
  info->vendorTagBase = base;
  return ChiResultSuccess;
}

int CameraHost::QueryVendorTagLocation(const char* section, const char* tag, uint32_t* id) {
  CameraHost* host = g_current;
  if (host == nullptr || section == nullptr || tag == nullptr || id == nullptr) return ChiResultFailed;
  return host->vendorTags_.Location(section, tag, id) ? ChiResultSuccess : ChiResultFailed;
}

void CameraHost::LogCallback(const char* file, int line, const char* function, uint32_t group, uint32_t level,
                             const char* format, ...) {
  CameraHost* host = g_current;
  if (host == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  if (format != nullptr) {
    // Cuts a message to 1023 characters plus the terminator. A null format is kept away from
    // vsnprintf and logged as an empty text.
    std::vsnprintf(text, sizeof(text), format, args);
  } else {
    text[0] = '\0';
  }
  va_end(args);
  // Null names become empty strings, since a std::string must not be built from a null pointer.
  host->logs_.push_back(LogLine{file != nullptr ? file : "", line, function != nullptr ? function : "", group, level, text});
}

}  // namespace camera_host
