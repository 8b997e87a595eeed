// The exposure tuning comes from outside: the exposure section of a chromatix tuning file. The
// input starts from one of the generated sections (first byte) and changes it: a flag byte (bits
// 0-1: operation mode preview, video or a mode change after a preview start; bit 2: a warm start
// that is not the first launch), a 2-byte little-endian length that the section is cut to (any
// size up to the groups after the section's layout), then patches of the section, each a 2-byte
// little-endian offset, a length byte and the bytes. The section, in a buffer of exactly its
// length, is parsed into the tuning adapter (`parse_AEC_chromatix`: a section shorter than its
// layout is refused and leaves the adapter as it was) and the groups after the layout are read as
// far as the length holds them (`parse_AEC_extension_groups`); a core is initialised from both
// through its set requests and the exposure-index setters run on the result.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/aec/common/stats_chromatix_wrapper.h"
#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/aec_sensor_testing.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace {

std::vector<std::vector<uint8_t>>& Sections() {
  static std::vector<std::vector<uint8_t>> sections = [] {
    std::vector<std::vector<uint8_t>> made;
    for (const auto& spec : camera_tuning_gen::chromatix_blob_specs()) {
      made.push_back(camera_tuning_gen::generate_aec_section(spec));
    }
    return made;
  }();
  return sections;
}

// Formats every line, so that the values the core logs are exercised too.
void Log(const char*, int, const char*, uint32_t, uint32_t, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
}

uint32_t Set(_aec_internal_control* aec, uint32_t code, const _aec_set_parameter_init& init) {
  aec_core_set_param_type r{};
  r.type = code;
  r.u.init = init;
  return static_cast<uint32_t>(aec_set_param(aec, &r));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Sections();
  g_core_log = Log;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::vector<uint8_t> section = Sections()[data[0] % Sections().size()];
  const uint8_t flags = data[1];
  const size_t cut = static_cast<size_t>(data[2] | data[3] << 8) % (section.size() + 1);
  data += 4;
  size -= 4;
  while (size >= 3) {
    const size_t offset = (data[0] | data[1] << 8) % section.size();
    size_t length = data[2];
    data += 3;
    size -= 3;
    if (length > size) length = size;
    if (length > section.size() - offset) length = section.size() - offset;
    std::memcpy(section.data() + offset, data, length);
    data += length;
    size -= length;
  }

  // Exactly `cut` bytes, so that a read past them is caught.
  std::unique_ptr<uint8_t[]> cut_section(new uint8_t[cut == 0 ? 1 : cut]);
  std::memcpy(cut_section.get(), section.data(), cut);
  std::vector<uint8_t> block(kAecTuningBlockBytes, 0);
  auto* adapter = reinterpret_cast<aec_tuning_adapter*>(block.data() + kAecTuningAdapterOffset);
  const int32_t parsed = parse_AEC_chromatix(cut_section.get(), cut, adapter);
  if (cut < kAecTuningLayoutBytes) {
    // Refused, and nothing written.
    if (parsed != 0) __builtin_trap();
    for (uint8_t b : block) {
      if (b != 0) __builtin_trap();
    }
    return 0;
  }
  if (parsed != 1) __builtin_trap();
  auto* group = reinterpret_cast<aec_plugin_tuning_adapter*>(block.data() + kAecPluginTuningOffset);
  if (parse_AEC_extension_groups(cut_section.get(), cut, adapter, group) != 1) __builtin_trap();

  _aec_internal_control* aec = nullptr;
  if (aec_init(&aec) != 0) return 0;
  aec_warm_start_store_t store{};
  store.first_launch = (flags & 4) ? 0 : 1;
  store.exp_index = flags * 3u;
  store.sensitivity = 0.01f * (flags + 1);
  _aec_set_parameter_init init{};
  init.tuning_data = block.data();
  init.op_mode = (flags & 3) == 1 ? 4 : 2;
  init.warm_start.store = &store;
  init.sensor_info = aec_testing::ScriptedSensor();
  Set(aec, AEC_SET_INIT_SENSOR_INFO, init);
  Set(aec, AEC_SET_COPY_CHROMATIX_SENSOR, init);
  Set(aec, AEC_SET_INIT_CHROMATIX_SENSOR, init);
  if ((flags & 3) == 2) {
    aec->startup_conv_active = 0;
    aec->current_sensitivity = 0.02f;
    init.op_mode = 4;
    Set(aec, AEC_SET_INIT_CHROMATIX_SENSOR, init);
  }
  // The index setters on what the tuning left.
  const int32_t ev = static_cast<int8_t>(flags);
  aec_set_exposure_compensation(aec, ev, 0);
  aec_set_fps_range(aec, 7680, 1920);
  aec->iso_mode = 2;
  aec_set_iso_value(aec, 100u * (flags & 0x3F));
  aec_set_hjr_af(aec, 1);
  aec_set_hjr_af(aec, 0);
  aec_adjust_exp_idx(aec, ev);
  const _aec_role_switch_params_t role{1, flags * 5u, 100.0f, 0.01f, 2.0f, 1000};
  aec_set_role_switch(aec, &role);
  if (aec->exp_index < 0 || static_cast<uint32_t>(aec->exp_index) >= aec->exp_tbl_val ||
      aec->exp_tbl_val > kAecExpTableEntries) {
    __builtin_trap();
  }
  aec_deinit(aec);
  return 0;
}
