// Publication of a frame's extra data through the host's metadata: the developer debug values, the
// debug-data blob (or its dump file in factory testing) and the per-region channel means of the
// frame's grid statistics.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_chi_shell_log.h"
#include "camera/stats/awb/awb_interface.h"
#include "platform/camera/camx_utils.h"

namespace {

// Passes a frame's extra data to the host as metadata, addressed by vendor tag and request id.
// AWB_get_debug_mode and shouldPopulateBgStats read one byte that tells what the request asks for,
// and give 0 when it can't be read. The populate functions check the handle and callback, look up
// tag ids, build entries that point at the data and send them through Publish. All of them use the
// host function table in g_module, which has to be set first.
constexpr char kSection2016[] = "com.vellor.orbel.experimental2016";
constexpr char kSection2018[] = "com.vellor.orbel.experimental2018";

void ShellLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ShellLog(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  CamX::Utils::VLog(CamX::kLogGroupStatsAwb, level, format, args);
  va_end(args);
}

// One request tag of a single byte, read with the internal flag; true with the byte when it came.
bool ReadRequestByte(CHISTATSHANDLE handle, uint32_t tag, uint64_t requestId, uint8_t* value, uint32_t* size,
                     int* rc) {
  void* data = nullptr;
  *size = 0;
  *rc = CamX::AWBReadTag(handle, tag | kChiTagFlagInternal, requestId, kChiMetadataRequest, 1, &data, size);
  // A zero return code alone is not enough: the value is used only if the host also gave a pointer
  // and at least one byte.
  if (*rc != 0 || data == nullptr || *size < 1) return false;
  *value = *static_cast<const uint8_t*>(data);
  return true;
}

// Sends all entries in one call, with tags[i] naming the place of entries[i]. The callback is used
// unchecked, so CanPublish has to pass first.
void Publish(CHISTATSHANDLE handle, const uint32_t* tags, ChiMetadataEntry* entries, uint32_t count) {
  ChiMetadataInfo info = MakeChiMetadataInfo(handle, tags, entries, count, kChiMetadataRequest);
  CamX::g_module.g_awbAlgoInterface.pSetMetaData(&info);
}

bool CanPublish(CHISTATSHANDLE handle) {
  if (handle == nullptr || CamX::g_module.g_awbAlgoInterface.pSetMetaData == nullptr) {
    ShellLog(CamX::kLogLevelError, "ERROR: chiStatsHandle == Null ");
    return false;
  }
  return true;
}

}  // namespace

int AWB_get_debug_mode(CHISTATSHANDLE handle, uint64_t requestId) {
  const ChiAlgorithmInterface& host = CamX::g_module.g_awbAlgoInterface;
  if (handle == nullptr || host.pQueryVendorTagLocation == nullptr || requestId == 0) return 0;
  uint32_t tag = 0;
  CamX::AWBQueryTagLocation(kSection2016, "devcamdebug_meta_enable", &tag);
  uint8_t mode = 0;
  uint32_t size = 0;
  int rc = 0;
  if (host.pGetMetadata != nullptr && ReadRequestByte(handle, tag, requestId, &mode, &size, &rc)) return mode;
  ShellLog(CamX::kLogLevelInfo, "Failed to receive vendor tag devcamdebug_meta_enable (%u)", tag);
  return 0;
}

namespace CamX {

// Returns the tag's byte as it came, not reduced to 0 or 1. A 0 can also mean that the tag was not
// readable.
int shouldPopulateBgStats(CHISTATSHANDLE handle, uint64_t requestId) {
  const ChiAlgorithmInterface& host = g_module.g_awbAlgoInterface;
  if (handle == nullptr || host.pQueryVendorTagLocation == nullptr || host.pGetMetadata == nullptr) return 0;
  uint32_t tag = 0;
  AWBQueryTagLocation(kSection2018, "requestBgStat", &tag);
  uint8_t value = 0;
  uint32_t size = 0;
  int rc = 0;
  if (ReadRequestByte(handle, tag, requestId, &value, &size, &rc)) {
    ShellLog(kLogLevelInfo, "requestBgStat vendor tag received. id(%u), ret value(%d), Data value (%d), DataSize(%d)",
             tag, rc, static_cast<int>(value), static_cast<int>(size));
    return value;
  }
  ShellLog(kLogLevelInfo, "Failed to receive input vendor tag awb.bRequestBgStat id(%u)", tag);
  return 0;
}

void populateDevCamDebugMetaAWB(const _awb_output_data* out, CHISTATSHANDLE handle, uint64_t requestId) {
  if (!CanPublish(handle) || out == nullptr) return;
  if (g_module.g_awbAlgoInterface.pQueryVendorTagLocation == nullptr) return;
  struct Value {
    const char* tag;
    const void* data;
  };
  const Value values[5] = {{"devcamdebug_awb_r_gain", &out->gains[0]},
                           {"devcamdebug_awb_g_gain", &out->gains[1]},
                           {"devcamdebug_awb_b_gain", &out->gains[2]},
                           {"devcamdebug_awb_cct", &out->cct},
                           {"devcamdebug_awb_decision", &out->decision}};
  uint32_t tags[5];
  ChiMetadataEntry entries[5];
  uint32_t count = 0;
  // Entries are packed: a tag the host doesn't know leaves no gap. If only the red gain, cct and
  // decision are known, they take indexes 0 to 2 and count ends at 3.
  for (const Value& v : values) {
    uint32_t id = 0;
    if (AWBQueryTagLocation(kSection2016, v.tag, &id) != 0) continue;
    tags[count] = id;
    // The entry holds the address of a 4-byte field, so out must stay valid until Publish returns.
    entries[count] = MakeChiMetadataEntry(requestId, const_cast<void*>(v.data), 4);
    ++count;
  }
  Publish(handle, tags, entries, count);
}

// debugData must hold at least kAwbDebugBlobBytes, since both the file and the tag take that fixed
// size. CanPublish runs before the choice, so even a dump needs a handle and a set callback.
void populateEXIFDebugMetaAWB(void* debugData, CHISTATSHANDLE handle, uint64_t requestId) {
  if (!CanPublish(handle) || debugData == nullptr) return;
  if (g_module.g_awbFatpEnable == 1) {
    char path[100];
    Utils::SNPrintF(path, sizeof(path), kAwbDebugDumpPattern, static_cast<long long>(requestId));
    FILE* file = Utils::FOpen(path, "wb+");
    if (file == nullptr) {
      ShellLog(kLogLevelError, "Debug dump failed: cannot open %s", path);
      return;
    }
    // An 8-byte marker without its terminator precedes the blob: a blob of 26560 bytes makes a
    // file of 26568.
    Utils::FWrite("awbDebug", 8, 1, file);
    Utils::FWrite(debugData, kAwbDebugBlobBytes, 1, file);
    Utils::FClose(file);
    ShellLog(kLogLevelInfo, "Dump complete %lld", static_cast<long long>(requestId));
    return;
  }
  uint32_t tag = 0;
  if (AWBQueryTagLocation(kSection2018, "awbDebugBlob", &tag) != 0) return;
  ChiMetadataEntry entry = MakeChiMetadataEntry(requestId, debugData, kAwbDebugBlobBytes);
  Publish(handle, &tag, &entry, 1);
}

// Builds a record of fixed size: five header words in bytes 0 to 19, four saturation levels in 20
// to 27, then one plane of kAwbBgStatRegions floats per channel. With 3072 regions that is 28 + 4
// * 3072 * 4 = 49180 bytes, however small the grid is.
void populateBgStats(AWBInternalDataType* object, CHISTATSHANDLE handle, uint64_t requestId) {
  if (object == nullptr) {
    ShellLog(kLogLevelError, "ERROR: pAWBInternalData == Null ");
    return;
  }
  const auto* iface = static_cast<const _awb_interface_t*>(object->interfaceHandle);
  if (iface == nullptr) {
    ShellLog(kLogLevelError, "ERROR: awb_interface == Null ");
    return;
  }
  const StatsBayerGrid* grid = iface->core_input.stats_grid;
  if (grid == nullptr) {
    ShellLog(kLogLevelError, "ERROR: pstatsBayerGrid == Null ");
    return;
  }
  if (!CanPublish(handle)) return;
  uint32_t tag = 0;
  const int rc = AWBQueryTagLocation(kSection2018, "bgStat_data", &tag);
  if (rc != 0) {
    ShellLog(kLogLevelError, "ERROR: query awb.bgState_data location fail %u", static_cast<uint32_t>(rc));
    return;
  }
  // The zero fill is what regions skipped below keep as their means. The entry points into this
  // buffer, so its pointer is good only until this function returns.
  std::vector<uint8_t> record(kAwbBgStatBytes, 0);
  const uint32_t header[5] = {grid->horizontalRegions, grid->verticalRegions, grid->totalRegions,
                              grid->regionHeight, grid->regionWidth};
  std::memcpy(record.data(), header, sizeof(header));
  std::memcpy(record.data() + 20, object->saturation, sizeof(object->saturation));
  const bool two = (grid->flags & kStatsBayerGridTwoSetsFlag) != 0;
  for (uint32_t i = 0; i < kAwbBgStatRegions; ++i) {
    const auto* sets = static_cast<const StatsBayerGridChannelSet*>(grid->GetChannelData(i));
    if (sets == nullptr) continue;
    for (uint32_t c = 0; c < 4; ++c) {
      // Sums and counts are added up before dividing, so the larger set weighs more: 100 over 10
      // pixels and 50 over 40 give 150 / 50 = 3, not the average of 10 and 1.25.
      double sum = sets[0].sum[c];
      double count = sets[0].count[c];
      if (two) {
        sum += sets[1].sum[c];
        count += sets[1].count[c];
      }
      // A region without pixels has no mean: 0, like a region without light.
      const float mean = (sum == 0.0 || count == 0.0) ? 0.0f : static_cast<float>(sum / count);
      // Planes follow each other by channel: with 3072 regions, channel 2 of region 0 starts at 28
      // + 2 * 3072 * 4 = 24604.
      std::memcpy(record.data() + 28 + (static_cast<size_t>(c) * kAwbBgStatRegions + i) * 4, &mean, 4);
    }
  }
  ChiMetadataEntry entry = MakeChiMetadataEntry(requestId, record.data(), kAwbBgStatBytes);
  Publish(handle, &tag, &entry, 1);
}

}  // namespace CamX
