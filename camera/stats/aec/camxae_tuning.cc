// Tuning load of the exposure plug-in and the few tuning values the shell reads itself.
#include <cstring>

#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_log.h"
#include "camera/stats/aec/common/aec_tuning_types.h"
#include "camera/stats/aec/common/stats_chromatix_wrapper.h"
#include "camera/support/tuning/vtuning_manager.h"

namespace CamX {

namespace {

const aec_tuning_adapter* Adapter(const AECCustomData* instance) {
  return instance->tuning_block != nullptr
             ? reinterpret_cast<const aec_tuning_adapter*>(instance->tuning_block + kAecTuningAdapterOffset)
             : nullptr;
}

}  // namespace

float AecTuningIso100Gain(const AECCustomData* instance) {
  const aec_tuning_adapter* adapter = Adapter(instance);
  return adapter != nullptr ? adapter->generic.iso100_gain : 0.0f;
}

uint16_t AecTuningExpTableCount(const AECCustomData* instance) {
  const aec_tuning_adapter* adapter = Adapter(instance);
  if (adapter == nullptr) return 0;
  const uint16_t n = adapter->exposure_table.num_entries;
  return n > kAecExpTableEntries ? static_cast<uint16_t>(kAecExpTableEntries) : n;
}

void AecTuningExpTableEntry(const AECCustomData* instance, uint32_t i, uint16_t* gainQ8, uint32_t* lineCount) {
  const aec_tuning_adapter* adapter = Adapter(instance);
  if (adapter == nullptr) {
    *gainQ8 = 0;
    *lineCount = 0;
    return;
  }
  if (i >= kAecExpTableEntries) i = kAecExpTableEntries - 1;
  *gainQ8 = adapter->exposure_table.entries[i].gain_q8;
  *lineCount = adapter->exposure_table.entries[i].line_count;
}

void AecTuningLedMatch(const AECCustomData* instance, uint32_t table, uint16_t currents[2], float values[2]) {
  const aec_tuning_adapter* adapter = Adapter(instance);
  if (adapter == nullptr) {
    currents[0] = currents[1] = 0;
    values[0] = values[1] = 0.0f;
    return;
  }
  const aec_led_match_entry& entry = adapter->flash.led_match_table[table % kAecLedTables][0];
  currents[0] = entry.led1_current;
  currents[1] = entry.led2_current;
  values[0] = entry.ref_x;
  values[1] = entry.ref_y;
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
  // A blob too short for the exposure section is refused before anything is read: the previous
  // tuning stays in the tuning block and keeps serving the frames.
  if (header.size < kAecTuningBlobMinBytes) {
    AEC_SHELL_ERROR("Tuning blob of %zu bytes, the exposure section needs %zu", header.size,
                    kAecTuningBlobMinBytes);
    AEC_SHELL_ERROR("Cannot load custom tuning data");
    return ChiResultFailed;
  }
  // The blob's exposure section into the tuning block's adapter; then, from what the blob holds
  // after the section, the IR-mode, sensor-HDR and plug-in groups.
  const uint8_t* section = static_cast<const uint8_t*>(header.blob) + kAecTuningSectionOffset;
  const size_t section_bytes = header.size - kAecTuningSectionOffset;
  if (instance->tuning_block != nullptr) {
    auto* adapter = reinterpret_cast<aec_tuning_adapter*>(instance->tuning_block + kAecTuningAdapterOffset);
    auto* group = reinterpret_cast<aec_plugin_tuning_adapter*>(instance->tuning_block + kAecPluginTuningOffset);
    if (parse_AEC_chromatix(section, section_bytes, adapter) == 0 ||
        parse_AEC_extension_groups(section, section_bytes, adapter, group) == 0) {
      AEC_SHELL_ERROR("Cannot load custom tuning data");
      return ChiResultFailed;
    }
    // The module's calibration block replaces the two calibration values of LED tables 0 and 1.
    // They are written into the parsed tuning, not into the blob: the blob is the tuning manager's
    // constant data, shared by every camera that uses it.
    if (instance->create_calib[0] != 0) {
      float a;
      float b;
      std::memcpy(&a, instance->create_calib + 4, sizeof(a));
      std::memcpy(&b, instance->create_calib + 52, sizeof(b));
      for (size_t table = 0; table < 2; ++table) {
        adapter->flash.led_match_table[table][0].ref_x = a;
        adapter->flash.led_match_table[table][0].ref_y = b;
      }
    }
  }
  instance->loaded_blob = header.blob;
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
