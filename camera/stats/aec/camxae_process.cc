// Per-frame processing of the exposure plug-in: the host inputs into the core's frame input, the
// per-request metadata, the core run or the full-manual path, and the core output into the host's
// records; and the host's get queries.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_log.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "platform/camera/stats_bayer_grid.h"

namespace CamX {

namespace {

// Limits for each side of a grid, tested by GridFitsPlanes apart from the product: 100 x 10 is
// just 1000 regions, yet it is refused for its width.
constexpr uint32_t kMaxGridH = 72;
constexpr uint32_t kMaxGridV = 54;

// Copies the bytes instead of writing through a cast pointer, so the offset need not be aligned
// for T. There is no bounds check: the caller has already tested that the record reaches offset +
// sizeof(T). Callers name T explicitly because it fixes how many bytes are written.
template <typename T>
void Put(uint8_t* record, size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof(value));
}

// Reading counterpart of Put, with the same freedom of alignment and the same duty on the caller
// to check the record's size first.
template <typename T>
T Get(const uint8_t* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

// Output entry types of the start- and snapshot-exposure queries.
constexpr uint32_t kAecGetOutputFrameControl = kChiAecGetOutputFrameControl;
constexpr uint32_t kAecGetOutputExposureSets = kChiAecGetOutputExposureSets;
constexpr uint32_t kAecGetOutputLEDCurrents = kChiAecGetOutputLEDCurrents;
constexpr uint32_t kAecGetOutputExifInfo = kChiAecGetOutputExifInfo;

// A zero size stands for a host interface that is not filled in. Passing this test does not mean
// that a given function pointer is set, so callers test the one they need as well.
bool HostAvailable(CHISTATSHANDLE handle) { return handle != nullptr && g_ChiAlgoInterface.size != 0; }

// Statistics types of the core's input.
constexpr uint32_t kStatsTypeYuv = 0;
constexpr uint32_t kStatsTypeBayer = 1;
constexpr uint32_t kStatsTypeHdrVideo = 4;
constexpr uint32_t kStatsTypeBayerExposure = 5;

// The sixteen planes: sums of host channels 0-3, counts 0-3, second sums 0-3, second counts 0-3.
// Bayer grid (type 1) and Bayer exposure statistics (type 5) share the record and the planes.
void TranslateGrid(AECCustomData* instance, const StatsBayerGrid* grid, uint32_t type) {
  aec_stats_input_type& stats = instance->core_input.stats;
  q3a_core_bg_stats_type& bg = stats.bg;
  auto& p = instance->stats_planes;
  // With this flag the record's own fourth channel is passed over and the first set's Gb planes
  // are filled from channel 2, which is Gr.
  const bool gbFromGr = (grid->flags & kStatsBayerGridGbFromGrFlag) != 0;
  const bool twoSets = (grid->flags & kStatsBayerGridTwoSetsFlag) != 0;
  stats.type = type;
  // The id is whatever the request-id entry has stored so far. AecInputTranslate walks the list in
  // order, so that entry has to come before the grid for both ids to belong to the same frame.
  bg.frame_id = stats.frame_id;
  bg.max_regions = kAecStatsPlaneRegions;
  bg.num_regions_h = grid->horizontalRegions;
  bg.num_regions_v = grid->verticalRegions;
  bg.region_width = grid->regionWidth;
  bg.region_height = grid->regionHeight;
  bg.bit_depth = static_cast<uint8_t>(grid->bitDepth);
  // The host orders its channels R, B, Gr, Gb. The planes keep that order, which is why B takes
  // index 1 and Gr index 2 in the pointer assignments below.
  bg.sat_r = grid->saturation[0];
  bg.sat_b = grid->saturation[1];
  bg.sat_gr = grid->saturation[2];
  bg.sat_gb = grid->saturation[3];
  bg.pixels_per_region = grid->regionWidth * grid->regionHeight;
  bg.host_word12 = grid->bitDepthNotTaken;
  bg.r_sum = p[0], bg.r_count = p[4], bg.r_sum2 = p[8], bg.r_count2 = p[12];
  bg.gr_sum = p[2], bg.gr_count = p[6], bg.gr_sum2 = p[10], bg.gr_count2 = p[14];
  bg.b_sum = p[1], bg.b_count = p[5], bg.b_sum2 = p[9], bg.b_count2 = p[13];
  bg.gb_sum = p[3], bg.gb_count = p[7], bg.gb_sum2 = p[11], bg.gb_count2 = p[15];
  if (grid->regionData == nullptr) return;
  const uint32_t regions = grid->horizontalRegions * grid->verticalRegions;
  // One channel set takes 24 bytes and a record holds one or two of them, so regionData must
  // provide regions * 24 or regions * 48 bytes. In a two-set grid, region 10 starts at byte 480
  // and its second set at byte 504.
  const size_t recordBytes = twoSets ? 48 : 24;
  for (uint32_t i = 0; i < regions; ++i) {
    const uint8_t* r = grid->regionData + recordBytes * i;
    StatsBayerGridChannelSet first;
    std::memcpy(&first, r, sizeof(first));
    for (uint32_t c = 0; c < 3; ++c) {
      p[c][i] = first.sum[c];
      p[4 + c][i] = first.count[c];
    }
    // Channel 3 is kept out of the loop above because its source depends on the flag. With
    // gbFromGr, planes 3 and 7 end up equal to planes 2 and 6.
    const uint32_t gb = gbFromGr ? 2 : 3;
    p[3][i] = first.sum[gb];
    p[7][i] = first.count[gb];
    if (twoSets) {
      StatsBayerGridChannelSet second;
      std::memcpy(&second, r + 24, sizeof(second));
      for (uint32_t c = 0; c < 4; ++c) {
        p[8 + c][i] = second.sum[c];
        p[12 + c][i] = second.count[c];
      }
    } else {
      // With a single set the second-set planes repeat the first: k = 0-3 copies the sums to
      // planes 8-11 and k = 4-7 the counts to 12-15. This must come after planes 3 and 7 are
      // written, because they are copied too.
      for (uint32_t k = 0; k < 8; ++k) p[8 + k][i] = p[k][i];
    }
  }
}

// Bins the core's histogram readers need.
constexpr uint32_t kMinHistBins = 256;

// The histograms are copied: the core may read them again on a frame that brings none.
void TranslateHist(AECCustomData* instance, const StatsBayerHist* hist) {
  aec_stats_input_type& stats = instance->core_input.stats;
  q3a_core_bhist_stats_type& h = stats.bhist;
  // At most four histograms are taken; further ones in the host's record are ignored.
  const uint32_t n = std::min<uint32_t>(hist->count, 4);
  bool present = true;
  for (uint32_t i = 0; i < n; ++i) present = present && hist->pHist[i] != nullptr;
  // The upper limit keeps the copy inside hist_bins. This test and the one for missing bins both
  // come before the first write, so a refused record leaves the previous histogram whole. Refusing
  // a histogram does not set stats.invalid, unlike refusing a grid.
  if (hist->numBins < kMinHistBins || hist->numBins > kAecHistMaxBins) {
    AEC_SHELL_ERROR("Bayer histogram with %u bins not taken", hist->numBins);
    return;
  }
  if (!present) {
    AEC_SHELL_ERROR("Bayer histograms without their bins not taken");
    return;
  }
  h.num_bins = static_cast<uint16_t>(hist->numBins);
  h.zero = 0;
  h.host_word14 = hist->word14;
  h.count = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(instance->hist_bins[i], hist->pHist[i], sizeof(uint32_t) * hist->numBins);
    // The core is given the instance's copy, so its pointer stays good after the host takes its
    // own buffer back.
    h.hist[i] = instance->hist_bins[i];
    h.channel[i] = convertHistType(hist->channel[i]);
  }
  // The type is chosen from the converted channel codes, so it has to wait until the loop has
  // filled h.channel.
  stats.hist_type = AecHistTypeOfChannels(h.channel, n);
}

// TranslateGrid writes one plane element per region without a check of its own, so this test has
// to pass before it runs.
bool GridFitsPlanes(const StatsBayerGrid* grid) {
  // Widened before multiplying, so that the product is exact: 65536 x 65536 would come out as 0 in
  // 32 bits.
  const uint64_t regions = static_cast<uint64_t>(grid->horizontalRegions) * grid->verticalRegions;
  if (grid->horizontalRegions > kMaxGridH || grid->verticalRegions > kMaxGridV || regions > kAecStatsPlaneRegions) {
    AEC_SHELL_ERROR("Bayer grid of %u x %u regions does not fit the planes", grid->horizontalRegions,
                    grid->verticalRegions);
    return false;
  }
  return true;
}

// A grid entry (Bayer grid or Bayer exposure statistics); false when it is refused.
bool TakeGridEntry(AECCustomData* instance, const ChiAlgoListEntry& e, uint32_t type) {
  // The size test covers the StatsBayerGrid header, which is all the entry itself carries; the
  // region data hangs off a pointer inside it.
  if (e.pData == nullptr || e.size < sizeof(StatsBayerGrid)) {
    AEC_SHELL_ERROR("%s entry of %u bytes not taken", type == kStatsTypeBayer ? "Bayer grid" : "Bayer exposure",
                    e.size);
    return false;
  }
  const auto* grid = static_cast<const StatsBayerGrid*>(e.pData);
  if (!GridFitsPlanes(grid)) return false;
  TranslateGrid(instance, grid, type);
  return true;
}

// Copies the luma block into the instance, so that the pointer given to the core does not depend
// on the host's buffer. A larger entry is accepted and its tail ignored. A refused entry leaves
// the previous type and data in place, and the caller then marks the statistics invalid.
bool TakeHdrVideoLuma(AECCustomData* instance, const ChiAlgoListEntry& e) {
  aec_stats_input_type& stats = instance->core_input.stats;
  if (e.pData == nullptr || e.size < sizeof(instance->hdr_vid_luma)) {
    AEC_SHELL_ERROR("Video HDR luma entry of %u bytes not taken", e.size);
    return false;
  }
  std::memcpy(instance->hdr_vid_luma, e.pData, sizeof(instance->hdr_vid_luma));
  stats.type = kStatsTypeHdrVideo;
  stats.hdr_vid_luma = instance->hdr_vid_luma;
  return true;
}

// Writes the three 32-byte entries of an exposure set from one exposure time in seconds and one
// linear gain. The entries share time, gain and EV difference and differ in sensitivity alone. The
// caller must have checked that the array has room for 96 bytes.
void ExposureSetEntries(uint8_t* entries, float exposureTime, float gain, float drcGain, float darkBoost,
                        float targetLuma, float curLuma) {
  const double ns = static_cast<double>(exposureTime) * 1e9;
  // Converting a float outside the range of uint64_t is undefined, and 1.8e19 lies just below
  // 2^64. Zero, negative, NaN and oversized times all become 0. The fraction is cut off: 0.01f is
  // slightly less than 0.01 and gives 9999999 ns.
  const uint64_t timeNs = ns > 0.0 && ns < 1.8e19 ? static_cast<uint64_t>(ns) : 0;
  // Distance from the target in stops, positive when the frame is darker than wanted: target 50
  // and current 25 give 1.0. The logarithm needs both lumas above zero, otherwise the difference
  // is reported as 0.
  const float ev = targetLuma > 0.0f && curLuma > 0.0f ? std::log2(targetLuma / curLuma) : 0.0f;
  for (uint32_t i = 0; i < 3; ++i) {
    ChiAecExposureSetEntry e{};
    e.index = i;
    e.exposureTimeNs = timeNs;
    e.linearGain = gain;
    // Sensitivity is time in nanoseconds times gain. Entry 0 stays plain, entries 1 and 2 add the
    // DRC gain, and entry 1 the dark boost as well. With 0.01 s, gain 2, DRC gain 1.5 and dark
    // boost 1.2 the entries are about 2.0e7, 3.6e7 and 3.0e7.
    e.sensitivity = exposureTime * gain * 1e9f;
    if (i >= 1) e.sensitivity *= drcGain;
    if (i == 1) e.sensitivity *= darkBoost;
    e.deltaEv = ev;
    // The stride of 32 is the entrySize that the callers demand from the host's descriptor before
    // they call.
    std::memcpy(entries + 32ull * i, &e, sizeof(e));
    AEC_SHELL_VERB("pExpInfo[%d].exposureData.exposureTime = %llu, lineargain=%f", static_cast<int>(i),
                   static_cast<unsigned long long>(e.exposureTimeNs), e.linearGain);
  }
}

// Lays out the 40-byte frame-control record, shared by the per-frame output and both exposure
// queries so that they agree on the offsets. It does not look at the buffer's size; each caller
// does so beforehand. The last two floats are written as a neutral 1.0.
uint32_t FrameControl(uint8_t* record, uint32_t ledState, float sensitivityRatio, const float values[2], float lux,
                      uint32_t iso) {
  Put<uint32_t>(record, 0, ledState);
  Put<float>(record, 4, sensitivityRatio);
  Put<float>(record, 8, values[0]);
  Put<float>(record, 12, values[1]);
  Put<float>(record, 16, lux);
  Put<uint32_t>(record, 20, iso);
  Put<uint64_t>(record, 24, 0);
  Put<float>(record, 32, 1.0f);
  Put<float>(record, 36, 1.0f);
  return kChiAecFrameControlBytes;
}

// A zero divisor gives 0 instead of infinity or NaN, so a sensitivity that is not set cannot put a
// non-finite ratio into the host's record.
float SafeRatio(float a, float b) { return b != 0.0f ? a / b : 0.0f; }

}  // namespace

// ---- Host metadata ----

bool AecTagId(const char* section, const char* tag, uint32_t* id) {
  // A missing query function and a tag unknown to the host both give false; the callers then leave
  // the id unused.
  PFNCHIQUERYVENDORTAGLOCATION query = g_ChiAlgoInterface.pQueryVendorTagLocation;
  return query != nullptr && query(section, tag, id) == 0;
}

// Reads one tag through a one-entry metadata request. On success *data points at the host's
// memory, so callers copy what they need straight away. The size returned is the host's and may
// differ from expected, which is why callers test or limit it. A size beyond 32 bits is capped,
// not cut: 0x100000000 becomes 0xFFFFFFFF and not 0.
bool AecReadTag(CHISTATSHANDLE handle, uint32_t tag, uint64_t requestId, uint32_t kind, uint32_t expected,
                const void** data, uint32_t* size) {
  *data = nullptr;
  *size = 0;
  PFNCHIGETMETADATA get = g_ChiAlgoInterface.pGetMetadata;
  if (get == nullptr || handle == nullptr) return false;
  ChiMetadataEntry entry = MakeChiMetadataEntry(requestId, nullptr, expected);
  ChiMetadataInfo info = MakeChiMetadataInfo(handle, &tag, &entry, 1, kind);
  // A zero return code is not enough: an entry without a pointer or with no bytes also counts as a
  // failed read, so callers may read at least one byte after true.
  if (get(&info) != 0 || entry.pData == nullptr || entry.dataSize == 0) return false;
  *data = entry.pData;
  *size = entry.dataSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(entry.dataSize);
  return true;
}

// Resolves the names of the items to tag ids and hands all the resolved ones to the host in a
// single call. The data is passed by address, so it must stay alive until that call is done.
void AecPublishTags(AECCustomData* instance, const AecPublishItem* items, uint32_t count) {
  if (!HostAvailable(instance->stats_handle) || g_ChiAlgoInterface.pSetMetaData == nullptr) {
    AEC_SHELL_CORE_LOG(kAecLogError, "ERROR: g_ChiAlgoInterface.size == 0!");
    return;
  }
  constexpr uint32_t kMaxTags = 32;  // the developer tags are the largest set (23)
  uint32_t ids[kMaxTags];
  ChiMetadataEntry entries[kMaxTags];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count && n < kMaxTags; ++i) {
    uint32_t id = 0;
    // A tag the host does not know is dropped and the others still go out. n advances on success
    // alone, which keeps ids and entries packed and matching index by index.
    if (!AecTagId(items[i].section, items[i].tag, &id)) continue;
    ids[n] = id;
    // The entry type takes a non-const pointer because reads and writes share it, hence the cast.
    // The entries are filed under the frame id in the core's output, not under
    // instance->request_id.
    entries[n] = MakeChiMetadataEntry(instance->core_output.frame_id, const_cast<void*>(items[i].data), items[i].size);
    ++n;
  }
  if (n == 0) return;
  ChiMetadataInfo info = MakeChiMetadataInfo(instance->stats_handle, ids, entries, n, kChiMetadataRequest);
  g_ChiAlgoInterface.pSetMetaData(&info);
}

// Reads three tags. The first two are just logged; the third sets g_debug_meta_mode, which steers
// the debug output of the frame. When that tag cannot be read, the mode set earlier stays in
// force.
void GetUpdatedMetadata(uint32_t frameId, CHISTATSHANDLE handle) {
  if (!HostAvailable(handle)) {
    AEC_SHELL_VERB("chi handle or chi interface not available");
    return;
  }
  const void* data = nullptr;
  uint32_t size = 0;
  const uint32_t lensFacing = 0x80005;
  if (AecReadTag(handle, lensFacing, frameId, kChiMetadataStatic, 4, &data, &size)) {
    int32_t v = 0;
    // Copies no more than the host delivered and no more than v holds; v starts at 0, so a shorter
    // value leaves its other bytes zero.
    std::memcpy(&v, data, std::min<uint32_t>(size, 4));
    AEC_SHELL_INFO("Received static vendor tag Lens Facing.  id(%u) value(%d) DataSize(%d)", lensFacing,
                   static_cast<int>(v), static_cast<int>(size));
  } else {
    AEC_SHELL_INFO("Failed to receive static vendor tag Lens Facing.  id(%u)", lensFacing);
  }
  const uint32_t aeLock = 0x10002;
  if (AecReadTag(handle, aeLock, frameId, kChiMetadataRequest, 1, &data, &size)) {
    AEC_SHELL_INFO("Received input vendor tag ControlAELock.  id(%u) value(%d) DataSize(%d)", aeLock,
                   static_cast<int>(*static_cast<const uint8_t*>(data)), static_cast<int>(size));
  } else {
    AEC_SHELL_INFO("Failed to receive input vendor tag ControlAELock id(%u) ", aeLock);
  }
  uint32_t tag = 0;
  if (!AecTagId("com.vellor.orbel.experimental2016", "devcamdebug_meta_enable", &tag)) return;
  tag |= kChiTagFlagInternal;
  if (AecReadTag(handle, tag, frameId, kChiMetadataRequest, 1, &data, &size)) {
    const uint8_t mode = *static_cast<const uint8_t*>(data);
    // The mode is a global and not part of an instance, so a value read for one camera also
    // applies to the others. AecSetDebugDataEnable and the end of AECProcess read it back.
    g_debug_meta_mode = mode;
    AEC_SHELL_INFO("Recevied devcamdebug_meta_enable vendor tag. id(%u) value(%d) DataSize(%d)", tag,
                   static_cast<int>(mode), static_cast<int>(size));
  } else {
    AEC_SHELL_INFO("Failed to receive input vendor tag devcamdebug_meta_enable id(%u) ", tag);
  }
}

// ---- Frame ----

uint32_t convertHistType(uint32_t channel) { return channel <= 5 ? channel + 1 : 0; }

// Expects codes already passed through convertHistType, not the host's channel numbers. Returns 0
// when none of the preferred codes is present, which includes an empty list.
uint32_t AecHistTypeOfChannels(const uint32_t* channels, uint32_t count) {
  // {converted channel code, histogram type}, by preference.
  constexpr uint32_t kTypes[3][2] = {{6, 1}, {5, 3}, {2, 4}};
  // The types form the outer loop, so preference decides and not the position in the list: codes
  // {2, 5} give type 3, because 5 is looked for before 2.
  for (const auto& t : kTypes) {
    for (uint32_t i = 0; i < count; ++i) {
      if (channels[i] == t[0]) return t[1];
    }
  }
  return 0;
}

// Converts sensor lines to seconds. With 5000 clocks per line at a 500000000 Hz pixel clock a line
// lasts 10 us, so 1000 lines give 0.01 s. Without a sensor record or a clock the result is 0.
float AECConvertLineToExp(uint32_t lineCount, const _aec_sensor_info* sensor) {
  if (sensor == nullptr || sensor->pixel_clock == 0) return 0.0f;
  return static_cast<float>(sensor->pixel_clock_per_line) / static_cast<float>(sensor->pixel_clock) *
         static_cast<float>(lineCount);
}

// Spreads the host's input list over the core's frame input and the instance. A refused statistics
// entry does not fail the call: it is recorded in stats.invalid and the remaining entries are
// still taken. What a list does not mention keeps its value from the previous frame, apart from
// the invalid mark, which is cleared each time.
uint32_t AecInputTranslate(const ChiAlgoList* inputs, AECCustomData* instance) {
  if (inputs == nullptr || instance == nullptr) return 1;
  const uint32_t count = inputs->pEntries != nullptr ? inputs->count : 0;
  aec_stats_input_type& stats = instance->core_input.stats;
  // The Bayer grid is the frame's statistics when it comes with others: the core asks for Bayer
  // exposure statistics only where no grid is offered.
  bool withGrid = false;
  // A pass of its own, because the exposure entry may stand before the grid in the list and must
  // be skipped in that case too.
  for (uint32_t i = 0; i < count; ++i) withGrid = withGrid || inputs->pEntries[i].type == kChiAecInputBayerGrid;
  // A statistics entry the plug-in refuses marks the frame's statistics as not to be used: the core
  // keeps the exposure it has instead of metering the previous frame's statistics again.
  stats.invalid = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChiAlgoListEntry& e = inputs->pEntries[i];
    switch (e.type) {
      case kChiAecInputRequestId: {
        if (e.pData == nullptr || e.size < 8) break;
        uint64_t id;
        std::memcpy(&id, e.pData, sizeof(id));
        // The core works with the low 32 bits; the full id is kept beside it because the metadata
        // lookups need it.
        stats.frame_id = static_cast<uint32_t>(id);
        instance->request_id = id;
        break;
      }
      case kChiAecInputBayerGrid:
        if (!TakeGridEntry(instance, e, kStatsTypeBayer)) stats.invalid = 1;
        break;
      case kChiAecInputBayerExposure:
        // The presence of a grid entry decides here, not whether it was accepted. If the grid is
        // refused, the exposure entry does not step in and the frame stays marked invalid.
        if (withGrid) break;
        if (!TakeGridEntry(instance, e, kStatsTypeBayerExposure)) stats.invalid = 1;
        break;
      case kChiAecInputHdrVideoLuma:
        if (!TakeHdrVideoLuma(instance, e)) stats.invalid = 1;
        break;
      case kChiAecInputYuvStats: stats.type = kStatsTypeYuv; break;
      case kChiAecInputBayerHist:
        if (e.pData == nullptr || e.size < sizeof(StatsBayerHist)) break;
        TranslateHist(instance, static_cast<const StatsBayerHist*>(e.pData));
        break;
      // The pointer value itself is the handle; nothing is read through it. It stays in the
      // instance for later frames.
      case kChiAecInputStatsHandle: instance->stats_handle = static_cast<CHISTATSHANDLE>(e.pData); break;
      case kChiAecInputCameraInfo:
        if (e.pData == nullptr || e.size < sizeof(aec_camera_info_t)) break;
        // This set takes the address of the pointer and the pointer's size, not the camera
        // information itself.
        AECSendCoreSet(instance, AEC_SET_CAMERA_INFO, &e.pData, sizeof(e.pData));
        break;
      default: break;
    }
  }
  // Has to follow the loop, since both the handle and the frame id may have arrived with this very
  // list.
  GetUpdatedMetadata(stats.frame_id, instance->stats_handle);
  return 0;
}

// Sent on every frame, so leaving mode 2 switches the core's debug data off again. Mode 2 sends
// enable 1 and level 2, any other mode sends 0 for both. AECProcess ends the frame when the
// returned result is not zero.
int32_t AecSetDebugDataEnable(AECCustomData* instance) {
  const bool debug = g_debug_meta_mode.load() == 2;
  const uint32_t on = debug ? 1 : 0;
  const uint32_t level = debug ? 2 : 0;
  AECSendCoreSet(instance, AEC_SET_ENABLE_DEBUG_DATA, &on, sizeof(on));
  return AECSendCoreSet(instance, AEC_SET_DEBUG_DATA_LEVEL, &level, sizeof(level));
}

// Fetches the spectral sample into the instance. Every failure returns 1 before the copy, so the
// last good sample survives.
uint32_t AecGetMetadata(AECCustomData* instance) {
  if (g_ChiAlgoInterface.pQueryVendorTagLocation == nullptr || instance->stats_handle == nullptr) return 1;
  uint32_t tag = 0;
  if (!AecTagId("com.vellor.orbel.experimental2018", "3a.spectral_data", &tag)) return 1;
  // Request 0 has no predecessor: subtracting 1 from it would wrap round to the largest 64-bit id.
  if (g_ChiAlgoInterface.pGetMetadata == nullptr || instance->request_id == 0) return 1;
  const void* data = nullptr;
  uint32_t size = 0;
  const uint64_t previous = instance->request_id - 1;
  // The sample is looked up under the previous request. The size is tested again after the read
  // because the host may deliver fewer bytes than expected.
  if (!AecReadTag(instance->stats_handle, tag, previous, kChiMetadataRequest, kChiSpectralSampleBytes, &data, &size) ||
      size < kChiSpectralSampleBytes) {
    return 1;
  }
  std::memcpy(instance->spectral, data, sizeof(instance->spectral));
  float f[8];
  int32_t freq, conf;
  // These values are unpacked for the log line: eight floats fill bytes 4 to 35, followed by the
  // two integers at 36 and 40.
  std::memcpy(f, instance->spectral + 4, sizeof(f));
  std::memcpy(&freq, instance->spectral + 36, 4);
  std::memcpy(&conf, instance->spectral + 40, 4);
  AEC_SHELL_VERB("AE:frame=%llu R-G-B-UV-IR-CLR %.2f-%.2f-%.2f-%.2f-%.2f-%.2f,freq-conf %d-%d, exposure: %.2f-%.2f",
                 static_cast<unsigned long long>(previous), f[0], f[1], f[2], f[3], f[4], f[5],
                 static_cast<int>(freq), static_cast<int>(conf), f[6], f[7]);
  return 0;
}

// Builds the core's output directly from the host's exposure time and sensitivity, without running
// the core. Values out of range are clamped to the exposure table and logged, and the frame still
// succeeds. The fields set here are the ones AecOutputTranslate then reads; those not set keep
// their earlier contents.
uint32_t AecFullManualControl(AECCustomData* instance) {
  if (instance->manual_ctrl.mode != 3) return ChiResultInvalidPointer;
  const _aec_sensor_info* sensor = &instance->init_param.sensor_info;
  const uint16_t entries = AecTuningExpTableCount(instance);
  // A zero clock would turn every line count into 0 seconds, and an empty table has no last row to
  // read, so both are ruled out before the limits are worked out.
  if (sensor->pixel_clock == 0 || entries == 0) {
    AEC_SHELL_ERROR("Full manual exposure without sensor information or exposure table");
    return ChiResultFailed;
  }
  const float iso100 = AecTuningIso100Gain(instance);
  uint16_t firstGain, lastGain;
  uint32_t firstLines, lastLines;
  // The first row supplies the shortest time and the last row the longest time and highest gain,
  // so the table must run in ascending order.
  AecTuningExpTableEntry(instance, 0, &firstGain, &firstLines);
  AecTuningExpTableEntry(instance, entries - 1u, &lastGain, &lastLines);
  const float minExp = AECConvertLineToExp(firstLines, sensor);
  const float maxExp = AECConvertLineToExp(lastLines, sensor);
  // Table gains are fixed point with 256 as 1.0: an entry of 2048 means a gain of 8.0.
  const float maxGain = static_cast<float>(lastGain) / 256.0f;
  // The division is done in double and narrowed afterwards, so the nanosecond count is not rounded
  // to float precision first.
  float exposure = static_cast<float>(static_cast<double>(instance->manual_ctrl.exposure_time_ns) / 1e9);
  // Sensitivity is scaled by the gain that corresponds to ISO 100: with an ISO 100 gain of 1.5,
  // sensitivity 400 asks for a gain of 6.0.
  float gain = static_cast<float>(instance->manual_ctrl.sensitivity) / 100.0f * iso100;
  if (exposure > maxExp) {
    AEC_SHELL_ERROR("Input ExposureTime is out of range! %f > %f", exposure, maxExp);
    exposure = maxExp;
  } else if (exposure < minExp) {
    AEC_SHELL_ERROR("Input ExposureTime is out of range! %f < %f", exposure, minExp);
    exposure = minExp;
  }
  if (gain > maxGain) {
    AEC_SHELL_ERROR("Input Gain is out of range! %f > %f", gain, maxGain);
    gain = maxGain;
  } else if (gain < 1.0f) {
    AEC_SHELL_ERROR("Input Gain is out of range! %f < %f", gain, 1.0f);
    gain = 1.0f;
  }
  aec_core_output_type& out = instance->core_output;
  // A manual frame is reported as converged, with no LED needed or lit. A touch_ev_status of 2 is
  // the one mapOutputFrameInfo turns into 0.
  out.luma_settled_cnt = 1;
  out.settled = 1;
  out.led_needed = 0;
  out.touch_ev_status = 2;
  out.led_est_state = 0;
  out.external_flash_mode = 0;
  out.led_state = 0;
  // Worked back from the clamped gain, so the host sees the ISO that is applied and not the one it
  // asked for.
  const float iso = iso100 > 0.0f ? gain / iso100 * 100.0f : 0.0f;
  out.manual_iso = iso > 0.0f && iso < 4.0e9f ? static_cast<uint32_t>(iso) : 0;
  out.exposure_time = exposure;
  out.sensor_gain = gain;
  out.real_gain = gain;
  // Equal lumas make the EV difference in the exposure sets come out as 0, since log2(1) is 0.
  out.cur_luma = out.target_luma;
  out.drc_gain = 1.0f;
  const float base = static_cast<float>(firstGain) / 256.0f * minExp;
  out.lux_idx = base > 0.0f ? static_cast<float>(std::log10(gain * maxExp / base) / std::log10(1.03)) : 0.0f;
  return ChiResultSuccess;
}

// Fills the frame-info record at fixed byte offsets and returns the bytes written, or 0 when it is
// refused. Offsets not written here, such as 1064 to 1067 and 1128 to 1143, keep whatever the
// host's buffer held. A new field has to respect both the offsets and the width named in Put.
uint32_t mapOutputFrameInfo(void* record, uint32_t size, const aec_core_output_type* out) {
  if (record == nullptr || out == nullptr || size < kChiAecFrameInfoBytes) return 0;
  auto* r = static_cast<uint8_t*>(record);
  Put<uint32_t>(r, 0, out->luma_settled_cnt != 0 ? 1 : 0);
  Put<uint32_t>(r, 4, out->settled);
  Put<float>(r, 8, 1.0f);
  Put<float>(r, 12, 1.0f);
  Put<uint32_t>(r, 16, out->led_needed != 0 ? 1 : 0);
  uint32_t touch = 0;
  // The host numbers the touch states differently: 0 becomes 2, 1 becomes 3 and 2 becomes 0. An
  // unknown state is logged and reported as 0.
  switch (out->touch_ev_status) {
    case 0: touch = 2; break;
    case 1: touch = 3; break;
    case 2: touch = 0; break;
    default: AEC_SHELL_ERROR("Wrong touch_ev_status %d", static_cast<int>(out->touch_ev_status)); break;
  }
  Put<uint32_t>(r, 20, touch);
  Put<uint32_t>(r, 24, out->flash_needed);
  // The 256 floats cover bytes 28 to 1051, right up to the field at 1052.
  for (uint32_t i = 0; i < 256; ++i) Put<float>(r, 28 + 4 * i, static_cast<float>(out->region_luma[i]));
  Put<uint32_t>(r, 1052, out->led_fd_use_delay);
  Put<uint64_t>(r, 1056, 0);
  Put<uint32_t>(r, 1068, 1);
  Put<uint32_t>(r, 1072, out->exp_index);
  Put<uint32_t>(r, 1076, out->exp_index_for_awb);
  Put<uint32_t>(r, 1080, out->exp_tbl_val);
  // Converting a negative, NaN or too large float to uint32_t is undefined, so those become 0;
  // 4.0e9 lies just below 2^32. Other values lose their fraction: 117.9 becomes 117.
  auto trunc = [](float v) -> uint32_t { return v > 0.0f && v < 4.0e9f ? static_cast<uint32_t>(v) : 0; };
  Put<uint32_t>(r, 1084, trunc(out->target_luma));
  Put<uint32_t>(r, 1088, trunc(out->cur_luma));
  Put<float>(r, 1092, out->flash_sensitivity_off);
  Put<float>(r, 1096, out->flash_sensitivity_low);
  Put<float>(r, 1100, out->flash_sensitivity_high);
  Put<uint32_t>(r, 1104, 0);
  Put<uint32_t>(r, 1108, out->led_state);
  Put<uint32_t>(r, 1112, out->led_est_state);
  Put<uint32_t>(r, 1116, 0);
  Put<uint32_t>(r, 1120, out->external_flash_mode);
  Put<uint32_t>(r, 1124, 1);
  for (uint32_t k = 0; k < 3; ++k) {
    const aec_led_combination_type& led = out->dual_led.entries[k];
    // Each LED entry takes 28 bytes, two integers and five floats. The third starts at 1200 and
    // ends at 1228, where the next field begins.
    const size_t at = 1144 + 28 * k;
    Put<uint32_t>(r, at, led.led1_current);
    Put<uint32_t>(r, at + 4, led.led2_current);
    const float v[5] = {led.ref_x, led.ref_y, led.flux, led.mix_weight1, led.mix_weight2};
    std::memcpy(r + at + 8, v, sizeof(v));
  }
  Put<uint32_t>(r, 1228, static_cast<uint32_t>(out->preview_fps));
  // Anti-banding codes 1 and 2 trade places for the host, 0 stays 0, and any other code is
  // reported as 3.
  uint8_t band = 3;
  if (out->antibanding == 0) band = 0;
  if (out->antibanding == 1) band = 2;
  if (out->antibanding == 2) band = 1;
  r[1232] = band;
  Put<uint32_t>(r, 1236, out->lock_af);
  return kChiAecFrameInfoBytes;
}

// Builds the frame-control record from the core's output. LED states other than 1 and 2 are
// reported as 0.
uint32_t mapOutputFrameControl(void* record, uint32_t size, const aec_core_output_type* out,
                               const AECCustomData* instance) {
  if (record == nullptr || out == nullptr || size < kChiAecFrameControlBytes) return 0;
  const uint32_t led = out->led_state == 1 ? 1 : out->led_state == 2 ? 2 : 0;
  // The ratio matters just in LED state 1 and once the exposure has settled; at other times it is
  // a neutral 1.0. Sensitivities of 3.0 off and 1.5 low give 2.0.
  const float ratio =
      led == 1 && out->settled != 0 ? SafeRatio(out->flash_sensitivity_off, out->flash_sensitivity_low) : 1.0f;
  uint16_t currents[2];
  float values[2];
  // The call fills both arrays and this record uses the values; the LED-current record makes the
  // same call with selector 0 and uses the currents.
  AecTuningLedMatch(instance, 1, currents, values);
  return FrameControl(static_cast<uint8_t*>(record), led, ratio, values, out->lux_idx, out->manual_iso);
}

uint32_t mapOutputExifInfo(void* record, uint32_t size, const aec_core_output_type* out) {
  if (record == nullptr || out == nullptr || size < kChiAecExifBytes) return 0;
  auto* r = static_cast<uint8_t*>(record);
  // The APEX values occupy the first 16 bytes, and the reserved word follows to make up the 20
  // bytes that the queries report.
  std::memcpy(r, out->apex, sizeof(out->apex));
  Put<uint32_t>(r, 16, out->apex_reserved);
  return kChiAecExifBytes;
}

uint32_t mapOutputLEDCurrents(void* record, uint32_t size, const aec_core_output_type* out,
                              const AECCustomData* instance) {
  if (record == nullptr || out == nullptr || size < 8) return 0;
  uint16_t currents[2];
  float values[2];
  AecTuningLedMatch(instance, 0, currents, values);
  // The tuning supplies 16-bit currents while the host's record has 32-bit fields, so each is
  // widened on the way.
  Put<uint32_t>(static_cast<uint8_t*>(record), 0, currents[0]);
  Put<uint32_t>(static_cast<uint8_t*>(record), 4, currents[1]);
  return size;
}

// The record is a descriptor whose pEntries points to the array that receives the values. The
// returned size is that of the descriptor; the entry count and entry size are reported inside it.
uint32_t mapOutputExposureSets(void* record, uint32_t size, const aec_core_output_type* out) {
  if (record == nullptr || out == nullptr) return 0;
  ChiAecExposureSets sets;
  if (size >= sizeof(sets)) std::memcpy(&sets, record, sizeof(sets));
  // The size has to be tested first: with a record that is too small sets was not filled, and the
  // short circuit keeps its fields from being read.
  if (size < sizeof(sets) || sets.capacity < 3 || sets.entrySize != 32 || sets.pEntries == nullptr) {
    AEC_SHELL_ERROR("wrong input size");
    return 0;
  }
  ExposureSetEntries(static_cast<uint8_t*>(sets.pEntries), out->exposure_time, out->sensor_gain, out->drc_gain,
                     out->dark_boost_ratio, out->target_luma, out->cur_luma);
  sets.count = 3;
  sets.writtenSize = 32;
  // The whole descriptor goes back, so the host's capacity, entry size and pointer return
  // unchanged next to the new count and written size.
  std::memcpy(record, &sets, sizeof(sets));
  return sizeof(sets);
}

// Fills each output entry the host asks for from the core's output. A refused entry shows as
// writtenSize 0 and does not fail the call; an entry of unknown type is left untouched.
uint32_t AecOutputTranslate(ChiAlgoOutputList* outputs, AECCustomData* instance) {
  if (outputs == nullptr || instance == nullptr) return 1;
  const uint32_t count = outputs->pEntries != nullptr ? outputs->count : 0;
  const aec_core_output_type* out = &instance->core_output;
  for (uint32_t i = 0; i < count; ++i) {
    ChiAlgoOutputEntry& e = outputs->pEntries[i];
    switch (e.type) {
      case kChiAecOutputFrameInfo: e.writtenSize = mapOutputFrameInfo(e.pData, e.bufferSize, out); break;
      case kChiAecOutputFrameControl:
        e.writtenSize = mapOutputFrameControl(e.pData, e.bufferSize, out, instance);
        break;
      case kChiAecOutputExifInfo: e.writtenSize = mapOutputExifInfo(e.pData, e.bufferSize, out); break;
      case kChiAecOutputLEDCurrents:
        e.writtenSize = mapOutputLEDCurrents(e.pData, e.bufferSize, out, instance);
        break;
      case kChiAecOutputExposureSets: e.writtenSize = mapOutputExposureSets(e.pData, e.bufferSize, out); break;
      default: break;
    }
  }
  return 0;
}

}  // namespace CamX

using CamX::AECCustomData;

// Runs one frame: inputs, debug switches, then the core or the manual path by mode, debug
// metadata, and outputs last. The host's algorithm pointer is the instance itself under another
// type, so it must be one that this plug-in handed out.
int AECProcess(ChiAECAlgorithm* algo, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs) {
  using namespace CamX;
  if (algo == nullptr || inputs == nullptr || outputs == nullptr) return ChiResultInvalidPointer;
  auto* instance = reinterpret_cast<AECCustomData*>(algo);
  AecInputTranslate(inputs, instance);
  // Comes after the input translation, which may have changed the debug mode through the frame's
  // metadata, and before the core run that the setting applies to.
  int result = static_cast<int>(AecSetDebugDataEnable(instance));
  if (result != 0) return result;
  switch (instance->manual_ctrl.mode) {
    case 0: {
      // The result is ignored on purpose of the flow here: a frame without a spectral sample runs
      // with the one already stored.
      AecGetMetadata(instance);
      const int32_t rc = aec_process(instance->core, &instance->core_input, &instance->core_output);
      // Done before the result is tested, so the parameter list's head is reset after a failed run
      // as well.
      instance->core_input.info.first = AEC_INPUT_PARAM_MAX;
      if (rc != 0) {
        AEC_SHELL_ERROR("aec_process failed %d", static_cast<int>(rc));
        return ChiResultFailed;
      }
      uint8_t enable = 0;
      // enable starts at 0, so motion detection stays off unless the call sets it to 1.
      getMotionDetectionEnable(instance, &enable);
      if (enable == 1) {
        // Uses the planes that TranslateGrid filled and the output the core has just written, so
        // it has to follow a successful run. Finding no result is logged and does not fail the
        // frame.
        if (aec_estimate_motion(&instance->core_input, instance->stats_planes, &instance->core_output) == 1) {
          populateEstimateMotionMeta(instance);
        } else {
          AEC_SHELL_VERB("motion function return false");
        }
      } else {
        AEC_SHELL_VERB("motion detection disable");
      }
      break;
    }
    case 3: result = static_cast<int>(AecFullManualControl(instance)); break;
    // An unsupported mode does not return at once: debug metadata is still published below, but
    // the non-zero result keeps the outputs from being written.
    default:
      AEC_SHELL_ERROR("not supported manual mode %d", static_cast<int>(instance->manual_ctrl.mode));
      result = 2;
      break;
  }
  const uint8_t debugMode = g_debug_meta_mode.load();
  if (debugMode == 1) {
    populateDevCamDebugMetaAec(instance);
  } else if (debugMode == 2) {
    populateExifDebugMetaAec(instance);
  }
  // The host's records are written for a successful frame alone; after a failure their writtenSize
  // fields stay as the host left them.
  if (result == 0) result = static_cast<int>(AecOutputTranslate(outputs, instance));
  return result;
}

int AECGetParam(ChiAECAlgorithm* algo, ChiAlgoGetParam* query) {
  if (algo == nullptr || query == nullptr) {
    AEC_SHELL_ERROR("Invalid parameter");
    return ChiResultInvalidPointer;
  }
  AECGetParamTransfer(reinterpret_cast<AECCustomData*>(algo), query);
  return ChiResultSuccess;
}

// Dispatches by query type: 0 and 1 go to the exposure queries and 12 is answered here from the
// core. Other types return 2 without touching the outputs.
int AECGetParamTransfer(AECCustomData* instance, ChiAlgoGetParam* query) {
  if (instance == nullptr || query == nullptr) return ChiResultInvalidPointer;
  AEC_SHELL_VERB("GetParam Type %d", static_cast<int>(query->type));
  switch (query->type) {
    case 0: return AecGetStartExposure(instance, query);
    case 1: return AecGetSnapshotExposure(instance, query);
    case 12: {
      aec_get_param_query_t core_query{AEC_GET_PEER_INFO, 0};
      aec_get_param_output_t answer{};
      if (aec_get_param(instance->core, &core_query, &answer) != 0) {
        AEC_SHELL_CORE_LOG(kAecLogError, "aec get parameter failed");
        return ChiResultFailed;
      }
      // The core's 8-byte handle (the value at the address the core answers) goes into the first output
      // entry when it holds 8 bytes: the peer camera hands it back with set type 25, and the core finds
      // this camera's core by it in its registry of live cores, never through an address.
      ChiAlgoOutputEntry* outputs = query->pOutputs;
      // When the output entry cannot take the handle or the core gives none, nothing is written
      // and the query still succeeds, so writtenSize is what tells the host.
      if (outputs != nullptr && query->outputCount > 0 && outputs[0].pData != nullptr && outputs[0].bufferSize >= 8 &&
          answer.peer_info != nullptr) {
        const uint64_t handle = *answer.peer_info;
        std::memcpy(outputs[0].pData, &handle, sizeof(handle));
        outputs[0].writtenSize = 8;
      }
      return ChiResultSuccess;
    }
    default: return 2;
  }
}

// Answers with exposure parameters asked from the core at this moment, not with those of the last
// frame's output. The lumas behind the EV difference and the EXIF data do come from that last
// output. Entries with a missing or too small buffer are skipped without failing the query.
int AecGetStartExposure(AECCustomData* instance, ChiAlgoGetParam* query) {
  using namespace CamX;
  if (instance == nullptr || query == nullptr) return ChiResultInvalidPointer;
  aec_get_param_query_t core_query{AEC_GET_EXPOSURE_PARAMS, 0};
  aec_get_param_output_t answer{};
  if (aec_get_param(instance->core, &core_query, &answer) != 0) {
    AEC_SHELL_CORE_LOG(kAecLogError, "aec get parameter failed");
    return ChiResultFailed;
  }
  const _aec_exp_parms& p = answer.exp_parms;
  ChiAlgoOutputEntry* outputs = query->pOutputs;
  const uint32_t outputCount = outputs != nullptr ? query->outputCount : 0;
  for (uint32_t i = 0; i < outputCount; ++i) {
    ChiAlgoOutputEntry& e = outputs[i];
    auto* data = static_cast<uint8_t*>(e.pData);
    switch (e.type) {
      case kAecGetOutputFrameControl:
        if (data != nullptr && e.bufferSize >= kChiAecFrameControlBytes) {
          const float ones[2] = {1.0f, 1.0f};
          // The record is input as well as output: unless last_op_mode is 2, the LED state the
          // host put in its first word is read and written back unchanged.
          const uint32_t state = instance->last_op_mode == 2 ? 1 : Get<uint32_t>(data, 0);
          FrameControl(data, state, 1.0f, ones, p.lux_idx, p.iso[0]);
          e.writtenSize = 40;
        }
        break;
      case kAecGetOutputExposureSets:
        if (data != nullptr && e.bufferSize >= sizeof(ChiAecExposureSets)) {
          ChiAecExposureSets sets;
          std::memcpy(&sets, data, sizeof(sets));
          // The host's entry array must hold the three 32-byte entries.
          if (sets.pEntries != nullptr && sets.capacity >= 3 && sets.entrySize == 32) {
            const aec_core_output_type& out = instance->core_output;
            ExposureSetEntries(static_cast<uint8_t*>(sets.pEntries), p.exposure_time[0], p.sensor_gain[0],
                               p.adrc_gain.drc_gain, p.dark_boost_ratio, out.target_luma, out.cur_luma);
            sets.count = 3;
            sets.writtenSize = 32;
            std::memcpy(data, &sets, sizeof(sets));
            // This is the size of the descriptor; the three entries themselves went to the host's
            // array through pEntries.
            e.writtenSize = 24;
          } else {
            AEC_SHELL_ERROR("wrong input size");
          }
        }
        break;
      case kAecGetOutputLEDCurrents:
        if (data != nullptr && e.bufferSize >= 8) {
          uint16_t currents[2];
          float values[2];
          AecTuningLedMatch(instance, 0, currents, values);
          Put<uint32_t>(data, 0, currents[0]);
          Put<uint32_t>(data, 4, currents[1]);
          e.writtenSize = 8;
        }
        break;
      case kAecGetOutputExifInfo:
        if (data != nullptr && e.bufferSize >= kChiAecExifBytes) {
          mapOutputExifInfo(data, kChiAecExifBytes, &instance->core_output);
          e.writtenSize = 20;
        }
        break;
      // These types are passed over quietly; other unknown types are logged.
      case 4: case 5: case 6: case 7: case 11: case 13: break;
      default: AEC_SHELL_VERB("Unhandled Get Output type: %d.", static_cast<int>(e.type)); break;
    }
  }
  return ChiResultSuccess;
}

// Works in two passes: the first finds the usable output buffers, the second fills them according
// to the request type, because type 1 takes its exposure from the snapshot fields and types 0 and
// 2 from the current one.
int AecGetSnapshotExposure(AECCustomData* instance, ChiAlgoGetParam* query) {
  using namespace CamX;
  if (instance == nullptr || query == nullptr) return ChiResultInvalidPointer;
  const auto* inputs = static_cast<const ChiAlgoGetInput*>(query->pInputs);
  const uint32_t inputCount = inputs != nullptr ? query->inputCount : 0;
  const ChiAecSnapshotQuery* request = nullptr;
  for (uint32_t i = 0; i < inputCount; ++i) {
    // If several inputs match, the last one wins.
    if (inputs[i].type == 1 && inputs[i].pData != nullptr) request = static_cast<const ChiAecSnapshotQuery*>(inputs[i].pData);
  }
  if (request == nullptr) return ChiResultFailed;
  AEC_SHELL_VERB("Get Snapshot exposure : type: %d, enable EV: %d, EV: %d", static_cast<int>(request->type),
                 static_cast<int>(request->evEnabled), static_cast<int>(request->ev));
  const aec_core_output_type& out = instance->core_output;
  ChiAlgoOutputEntry* outputs = query->pOutputs;
  const uint32_t outputCount = outputs != nullptr ? query->outputCount : 0;
  uint8_t* frameControl = nullptr;
  uint8_t* exposureSets = nullptr;
  uint8_t* ledCurrents = nullptr;
  uint8_t* exif = nullptr;
  for (uint32_t i = 0; i < outputCount; ++i) {
    ChiAlgoOutputEntry& e = outputs[i];
    auto* data = static_cast<uint8_t*>(e.pData);
    // The get numbering, as the start-exposure get reads it.
    switch (e.type) {
      case kAecGetOutputFrameControl:
        if (data != nullptr && e.bufferSize >= kChiAecFrameControlBytes) frameControl = data, e.writtenSize = 40;
        break;
      case kAecGetOutputExposureSets:
        if (data != nullptr && e.bufferSize >= sizeof(ChiAecExposureSets)) exposureSets = data, e.writtenSize = 24;
        break;
      case kAecGetOutputLEDCurrents:
        if (data != nullptr && e.bufferSize >= 8) ledCurrents = data, e.writtenSize = 8;
        break;
      case kAecGetOutputExifInfo:
        if (data != nullptr && e.bufferSize >= kChiAecExifBytes) {
          exif = data;
          e.writtenSize = 20;
          // Cleared as soon as the buffer is accepted, so it holds zeros and not old bytes if the
          // request type turns out to be unsupported.
          std::memset(exif, 0, kChiAecExifBytes);
        }
        break;
      default: AEC_SHELL_VERB("Unhandled Get Output type: %d.", static_cast<int>(e.type)); break;
    }
  }
  // The host's exposure-set entries: capacity 3 of 32 bytes each are needed to write them.
  auto setEntries = [&](float time, float gain, float drc) {
    // Shared by all request types. The caller supplies time, gain and DRC gain, while dark boost
    // and both lumas come from the core's output in each case.
    if (exposureSets == nullptr) return;
    ChiAecExposureSets sets;
    std::memcpy(&sets, exposureSets, sizeof(sets));
    if (sets.pEntries == nullptr || sets.capacity < 3 || sets.entrySize != 32) {
      AEC_SHELL_ERROR("wrong input size");
      return;
    }
    ExposureSetEntries(static_cast<uint8_t*>(sets.pEntries), time, gain, drc, out.dark_boost_ratio, out.target_luma,
                       out.cur_luma);
    sets.count = 3;
    sets.writtenSize = 32;
    std::memcpy(exposureSets, &sets, sizeof(sets));
  };
  switch (request->type) {
    case 0:
    case 2:
      if (frameControl != nullptr) mapOutputFrameControl(frameControl, kChiAecFrameControlBytes, &out, instance);
      setEntries(out.exposure_time, out.sensor_gain, out.drc_gain);
      // These request types report no LED current, so both words are zeroed instead of being
      // looked up in the tuning.
      if (ledCurrents != nullptr) std::memset(ledCurrents, 0, 8);
      if (exif != nullptr) mapOutputExifInfo(exif, kChiAecExifBytes, &out);
      return ChiResultSuccess;
    case 1: {
      uint16_t currents[2];
      float values[2];
      // One lookup serves two records: the values go into the frame control and the currents into
      // the LED record, so both describe the same match.
      AecTuningLedMatch(instance, 1, currents, values);
      if (frameControl != nullptr) {
        // The LED state is fixed at 2, and the sensitivity ratio is applied without waiting for
        // the exposure to settle, unlike in mapOutputFrameControl.
        FrameControl(frameControl, 2, SafeRatio(out.flash_sensitivity_off, out.flash_sensitivity_low), values,
                     out.snap.snap_lux_idx, out.snap.snap_iso);
      }
      setEntries(out.snap.snap_exposure_time, out.snap.snap_sensor_gain, out.snap.snap_drc_gain);
      if (ledCurrents != nullptr) {
        Put<uint32_t>(ledCurrents, 0, currents[0]);
        Put<uint32_t>(ledCurrents, 4, currents[1]);
      }
      if (exif != nullptr) mapOutputExifInfo(exif, kChiAecExifBytes, &out);
      return ChiResultSuccess;
    }
    default: AEC_SHELL_ERROR("Non supported snapshot query!"); return ChiResultFailed;
  }
}
