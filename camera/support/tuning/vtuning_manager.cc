/*
 * Keeps the two tuning tables and answers lookups in them. LoadTuningData has the subclass fill
 * both tables and must run before the getters, which otherwise return a null blob named
 * "Unsupported". Each getter turns the caller's mode list into a key and returns a copy of the
 * matching header, whose blob pointer still refers to the library's own data.
 */
#include "camera/support/tuning/vtuning_manager.h"

#include <android/log.h>

namespace {
constexpr char kLogTag[] = "VlorTuning";
}  // namespace

VTuningManager::~VTuningManager() = default;

void VTuningManager::LoadTuningData() {
  PopulateChromatixData(chromatixData_);
  PopulateAFTuningData(afData_);
}

VTuningHeader VTuningManager::GetChromatixData(ChiTuningMode* modes, uint32_t count) {
  return lookup(chromatixData_, makeKey(modes, count));
}

VTuningHeader VTuningManager::GetAFData(ChiTuningMode* modes, uint32_t count) {
  return lookup(afData_, makeKey(modes, count));
}

VTuningKey VTuningManager::makeKey(const ChiTuningMode* modes, uint32_t count) {
  VTuningKey key{kTuningUnsetUsecase, kTuningUnset};
  // A null list counts as empty, so both members stay unset and the lookup ends at the default row
  // of the tables filled by these libraries.
  for (uint32_t i = 0; modes != nullptr && i < count; ++i) {
    switch (modes[i].mode) {
      case ChiModeTypeSensor:
        key.second = static_cast<uint16_t>(modes[i].value & 0xFFFFu);
        break;
      case ChiModeTypeUsecase:
        key.first = static_cast<ChiModeUsecaseSubModeType>(modes[i].value);
        break;
      default:
        break;
    }
  }
  return key;
}

VTuningKey VTuningManager::makeKey(uint16_t sensorMode, ChiModeUsecaseSubModeType usecase) {
  return VTuningKey{usecase, sensorMode};
}

VTuningKey VTuningManager::makeKey(ChiModeUsecaseSubModeType usecase, uint16_t sensorMode) {
  return VTuningKey{usecase, sensorMode};
}

VTuningHeader VTuningManager::lookup(const VTuningData& data, VTuningKey key) {
  if (data.table.empty()) {
    __android_log_write(ANDROID_LOG_ERROR, kLogTag, "Tuning table is not populated!");
    return VTuningHeader(nullptr, "Unsupported");
  }
  // For use case Video and sensor mode 2, an AF table hits on the second candidate (Video,
  // 0xFFFE), while a chromatix table hits on the third (0xFFFE, 2).
  const VTuningKey candidates[] = {
      key,
      VTuningKey{key.first, kTuningWildcard},
      VTuningKey{kTuningWildcardUsecase, key.second},
  };
  for (const VTuningKey& candidate : candidates) {
    auto it = data.table.find(candidate);
    if (it != data.table.end()) return it->second;
  }
  // The default is tried last and logged as an error, since the caller then gets tuning made for
  // another mode. An unset member is printed as 65535.
  auto it = data.table.find(data.defaultKey);
  if (it != data.table.end()) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "Error! Unsupported tuning mode (usecase: %u, sensorMode: %u) - using the "
                        "default tuning header instead",
                        static_cast<unsigned>(key.first), static_cast<unsigned>(key.second));
    return it->second;
  }
  __android_log_write(ANDROID_LOG_ERROR, kLogTag, "Default tuning key is not set properly!");
  return VTuningHeader(nullptr, "Unsupported");
}

void PopulateTuningTable(VTuningData& data, VTuningKey defaultKey, const VTuningRow* rows,
                         size_t count, size_t blobBytes) {
  data.defaultKey = defaultKey;
  for (size_t i = 0; i < count; ++i) {
    // A later row with the same key replaces the earlier one, so loading again overwrites entries
    // instead of adding duplicates.
    data.table[rows[i].key] = VTuningHeader(rows[i].blob, rows[i].name, blobBytes);
  }
}
