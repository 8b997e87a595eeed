// Tuning load of the exposure plug-in and the few tuning values the shell reads itself.
#include <cstring>

#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_log.h"
#include "camera/support/tuning/vtuning_manager.h"

namespace CamX {

namespace {

// Places inside the exposure tuning adapter (which starts at kAecTuningAdapterOffset of the block):
// the generic block's `iso100_gain`, the exposure table (count, then 700 entries of 8 bytes from
// byte 12) and the LED-match tables of the flash block (28-byte entries, 16 per table).
constexpr size_t kIso100GainOffset = 28;
constexpr size_t kExpTableOffset = 748;
constexpr size_t kExpTableEntriesOffset = kExpTableOffset + 12;
constexpr uint32_t kExpTableEntries = 700;
constexpr size_t kFlashTuningOffset = 8736;
constexpr size_t kLedMatchOffset = kFlashTuningOffset + 44;
constexpr size_t kLedMatchEntryBytes = 28;
constexpr size_t kLedMatchTableBytes = 16 * kLedMatchEntryBytes;
static_assert(kLedMatchOffset + 6 * kLedMatchTableBytes <= kAecTuningCopyBytes, "LED-match tables in the adapter");

const uint8_t* Adapter(const AECCustomData* instance) {
  return instance->tuning_block != nullptr ? instance->tuning_block + kAecTuningAdapterOffset : nullptr;
}

template <typename T>
T Read(const uint8_t* base, size_t offset) {
  T v{};
  if (base != nullptr) std::memcpy(&v, base + offset, sizeof(v));
  return v;
}

}  // namespace

float AecTuningIso100Gain(const AECCustomData* instance) { return Read<float>(Adapter(instance), kIso100GainOffset); }

uint16_t AecTuningExpTableCount(const AECCustomData* instance) {
  const uint16_t n = Read<uint16_t>(Adapter(instance), kExpTableOffset);
  return n > kExpTableEntries ? static_cast<uint16_t>(kExpTableEntries) : n;
}

void AecTuningExpTableEntry(const AECCustomData* instance, uint32_t i, uint16_t* gainQ8, uint32_t* lineCount) {
  if (i >= kExpTableEntries) i = kExpTableEntries - 1;
  const size_t at = kExpTableEntriesOffset + 8ull * i;
  *gainQ8 = Read<uint16_t>(Adapter(instance), at);
  *lineCount = Read<uint32_t>(Adapter(instance), at + 4);
}

void AecTuningLedMatch(const AECCustomData* instance, uint32_t table, uint16_t currents[2], float values[2]) {
  const size_t at = kLedMatchOffset + kLedMatchTableBytes * (table % 6);
  currents[0] = Read<uint16_t>(Adapter(instance), at);
  currents[1] = Read<uint16_t>(Adapter(instance), at + 2);
  values[0] = Read<float>(Adapter(instance), at + 4);
  values[1] = Read<float>(Adapter(instance), at + 8);
}

}  // namespace CamX

int AECLoadTuning(CamX::AECCustomData* instance, const ChiTuningRecord* tuning) {
  using namespace CamX;
  if (instance == nullptr || tuning == nullptr) return ChiResultInvalidPointer;
  uint32_t sensorMode = kAecNoKey;
  uint32_t usecase = kAecNoKey;
  const auto* modes = static_cast<const ChiTuningMode*>(tuning->pTuningModes);
  const uint32_t count = modes != nullptr ? tuning->numTuningModes : 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (modes[i].mode == ChiModeTypeSensor) sensorMode = modes[i].value & 0xFFFFu;
    if (modes[i].mode == ChiModeTypeUsecase) usecase = modes[i].value;
  }
  if (sensorMode == kAecNoKey || usecase == kAecNoKey) {
    instance->last_usecase = kAecNoKey;
    instance->last_sensor_mode = kAecNoKey;
    instance->loaded_blob = nullptr;
    return ChiResultFailed;
  }
  if (usecase == instance->last_usecase && sensorMode == instance->last_sensor_mode) return ChiResultSuccess;
  auto* manager = static_cast<VTuningManager*>(tuning->pTuningManager);
  if (manager == nullptr) {
    AEC_SHELL_ERROR("Cannot load custom tuning data");
    return ChiResultFailed;
  }
  VTuningHeader header =
      manager->GetChromatixData(const_cast<ChiTuningMode*>(modes), count);
  if (header.blob == nullptr) {
    AEC_SHELL_ERROR("Cannot load custom tuning data");
    return ChiResultFailed;
  }
  // The key is committed only once a blob was fetched, so a failed load is tried again.
  instance->last_usecase = usecase;
  instance->last_sensor_mode = static_cast<uint16_t>(sensorMode);
  if (header.blob == instance->loaded_blob) {
    AEC_SHELL_INFO("Same tuning");
    return ChiResultSuccess;
  }
  instance->loaded_blob = header.blob;
  // The exposure section's parse into the tuning block joins with the core's tuning parse
  // (docs/open-work.md).
  if (instance->op_mode_map != nullptr) {
    auto it = instance->op_mode_map->find(
        AecOpModeKey{instance->camera_role[1], static_cast<uint16_t>(sensorMode), usecase});
    if (it != instance->op_mode_map->end()) {
      instance->init_param.op_mode = it->second;
    } else {
      AEC_SHELL_ERROR("Not supported combination (%u,%u,%d)", instance->camera_role[1], sensorMode,
                      static_cast<int>(usecase));
    }
  }
  AEC_SHELL_WARN("load tuning(cameraID,SensorMode,Usecase)=(%u,%u,%d),opMode=%d, name:%s", instance->camera_role[1],
                 sensorMode, static_cast<int>(usecase), static_cast<int>(instance->init_param.op_mode),
                 header.name.c_str());
  StatsSensorInfo sensor;
  std::memcpy(&sensor, instance->host_sensor_info, sizeof(sensor));
  AECSetSensorInfo(instance, &sensor);
  return ChiResultSuccess;
}
