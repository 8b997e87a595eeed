// The white-balance tuning comes from outside: the white-balance section of a chromatix tuning file
// and the camera module's calibration data. The input starts from one of the generated sections
// (first byte) and changes it: a flag byte (bit 0: a module calibration of 128 bytes follows, applied
// with `eeprom_whitebalance_calibration`; bit 1: a 3-byte little-endian length follows, and the blob
// holding the section is cut to it, any size up to the whole section: a blob too short for the
// section is refused by `awb_blob_section` before anything is read, a longer one is read from a
// buffer of exactly its length), then patches of the section, each a 3-byte little-endian
// offset, a length byte and the bytes. The section is then parsed into the tuning adapter
// (`parse_AWB_chromatix`) and loaded into a white-balance instance (core set request 0); the
// decision services that read tuning tables on use (triangle mesh, ext gain tables, colour-matrix
// selection, flash colour matrix, the pre-flash and flash chain, the sub-decision-zone outdoor
// heuristic and the extreme scenes) then run once over the loaded tuning.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"
#include "camera/stats/awb/algorithm/awb_bayer_extreme_scene.h"
#include "camera/stats/awb/algorithm/awb_bayer_flash_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_outdoor_subzones.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_preflash.h"
#include "camera/stats/awb/algorithm/awb_bayer_triangle_adjust_gain.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_chromatix_wrapper.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_eeprom_calibration.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace {

std::vector<std::unique_ptr<awb_algo_struct_type>>& Sections() {
  static std::vector<std::unique_ptr<awb_algo_struct_type>> sections = [] {
    std::vector<std::unique_ptr<awb_algo_struct_type>> made;
    for (const auto& spec : camera_tuning_gen::chromatix_blob_specs()) {
      made.push_back(std::make_unique<awb_algo_struct_type>());
      camera_tuning_gen::generate_awb_section(spec, made.back().get());
    }
    return made;
  }();
  return sections;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Sections();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto section = std::make_unique<awb_algo_struct_type>(*Sections()[data[0] % Sections().size()]);
  const uint8_t flags = data[1];
  data += 2;
  size -= 2;
  size_t cut = kAwbSectionOffset + sizeof(awb_algo_struct_type);
  if (flags & 2) {
    if (size < 3) return 0;
    cut = static_cast<size_t>(data[0] | data[1] << 8 | data[2] << 16) % (cut + 1);
    data += 3;
    size -= 3;
  }
  std::unique_ptr<wbcalib_data_t> module;
  if (flags & 1) {
    if (size < sizeof(wbcalib_data_t)) return 0;
    module = std::make_unique<wbcalib_data_t>();
    memcpy(module.get(), data, sizeof(wbcalib_data_t));
    data += sizeof(wbcalib_data_t);
    size -= sizeof(wbcalib_data_t);
  }
  auto* bytes = reinterpret_cast<uint8_t*>(section.get());
  while (size >= 4) {
    const size_t offset = (data[0] | data[1] << 8 | data[2] << 16) % sizeof(awb_algo_struct_type);
    size_t length = data[3];
    data += 4;
    size -= 4;
    if (length > size) length = size;
    if (length > sizeof(awb_algo_struct_type) - offset) length = sizeof(awb_algo_struct_type) - offset;
    memcpy(bytes + offset, data, length);
    data += length;
    size -= length;
  }
  if (module != nullptr) eeprom_whitebalance_calibration(section.get(), module.get());
  // The blob: its header and as much of the section as the length keeps, in a buffer of exactly
  // that length.
  std::unique_ptr<uint8_t[]> blob(new uint8_t[cut == 0 ? 1 : cut]());
  if (cut > kAwbSectionOffset) std::memcpy(blob.get() + kAwbSectionOffset, bytes, cut - kAwbSectionOffset);
  const awb_algo_struct_type* in_blob = awb_blob_section(blob.get(), cut);
  if ((in_blob == nullptr) != (cut < kAwbSectionOffset + sizeof(awb_algo_struct_type))) __builtin_trap();
  if (in_blob == nullptr) return 0;
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  parse_AWB_chromatix(in_blob, adapter.get());
  awb_testing::Instance awb = awb_testing::NewInstance();
  if (awb == nullptr) __builtin_trap();
  awb_testing::LoadTuning(awb.get(), adapter.get());
  awb_testing::SetFinalDecisionOnReference(awb.get(), 0);
  for (int32_t exp_index : {0, 150, 250, 500}) {
    awb->bayer.current_exp_index = exp_index;
    float r = 0.0f;
    float b = 0.0f;
    awb_process_compute_triangle_adjust_gain(awb.get(), &r, &b);
    awb_calculate_ext_adjust_gain(awb.get(), &r, &b, 4500);
    const awb_get_ccm_info_type info{4500, exp_index};
    awb_bayer_get_ccm(awb.get(), &info);
  }
  awb->flash_sensitivity_off = 8.0f;
  awb->flash_sensitivity_low = 4.0f;
  awb->flash_sensitivity_high = 1.0f;
  awb->flash_cct = 4500;
  awb_bayer_get_flash_ccm(awb.get());
  // The pre-flash and main-flash chain and the misleading-colour zones over the tuning's lines,
  // bands, tables and zone rules, in both generations and both modes.
  awb->region_stats.num_h_regions = 4;
  awb->region_stats.num_v_regions = 1;
  for (int i = 0; i < 4; ++i) {
    awb->region_stats.region_rg[i] = 0.5f + 0.2f * static_cast<float>(i);
    awb->region_stats.region_bg[i] = 0.9f - 0.2f * static_cast<float>(i);
  }
  for (uint32_t extended : {0u, 1u}) {
    awb->extended_tuning_enable = extended;
    for (uint32_t state : {0u, 1u}) {
      awb->aec.led_estimation_state = state;
      awb_bayer_set_led_gains_for_pre_flash(awb.get());
      awb_bayer_set_led_gains_for_pre_flash_enhance(awb.get());
    }
    awb_bayer_handle_preflash(awb.get(), nullptr);
    awb_bayer_handle_preflash_enhance(awb.get());
    float r, g, b;
    awb_bayer_preflash_update_wb_gain_values(awb.get(), &r, &g, &b);
    awb_bayer_preflash_update_wb_gain_values_enhance(awb.get(), &r, &g, &b);
    awb_bayer_outlier_compute_ratio_mlc_zones(awb.get());
    awb_bayer_interpolate_adjust_gain(awb.get(), adapter->outdoor_special[0], &r, &b, 0);
    // The colour zones, the outdoor heuristic with sub-decision zones and the extreme scenes over
    // the tuning's records, masks, bands, tables and push counts.
    awb_bayer_outlier_init_single_color_zone(awb.get());
    awb_bayer_struct_t& bayer = awb->bayer;
    for (int c = 0; c < kAwbLocusRegionCounters; ++c) bayer.locus_region_cnt[c] = (c * 7) % 50;
    for (int k = 0; k < kAwbOutdoorZoneRecords; ++k) bayer.outdoor_zone_counter[k] = (k * 13) % 40;
    bayer.outdoor_extra_zone_count = 5;
    awb_bayer_check_stat_for_outdoor_zones(&bayer, 120, 120);
    awb_bayer_outdoor_zone_average(&bayer);
    bayer.valid_stat_cnt = 30;
    bayer.frame_count = 40;
    for (int32_t exp_index : {0, 150, 250, 500}) {
      for (float lux : {0.0f, 150.0f, 350.0f, 1000.0f}) {
        bayer.current_exp_index = exp_index;
        awb->lux_idx = lux;
        awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(awb.get());
        awb_extreme_lowlight_heuristic(awb.get());
        awb_extreme_low_cct_heuristic(awb.get());
        awb_extreme_high_cct_heuristic(awb.get());
      }
    }
  }
  return 0;
}
