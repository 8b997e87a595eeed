// Deterministic generator of the tuning blobs that the camera tuning libraries carry: the
// chromatix blobs (white-balance section written through awb_algo_struct_type; the header and the
// exposure section written field by field at its offsets) and the AF blobs (all zero: nothing in this system reads them).
#ifndef TOOLS_CAMERA_TUNING_GEN_CAMERA_TUNING_GEN_H_
#define TOOLS_CAMERA_TUNING_GEN_CAMERA_TUNING_GEN_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "camera/stats/aec/common/stats_chromatix_wrapper.h"
#include "camera/stats/awb/awb_tuning_section.h"

namespace camera_tuning_gen {

constexpr size_t kAFBlobBytes = 8816;

// Where the generator puts values inside groups that the white-balance section declares as
// opaque bytes (the section's own reader of each group decides their final meaning).
//  - block848: the split ratios of the seven reference lines (day 1, day 2, day 3, day-fluorescent,
//    fluorescent, F-A, A-H), f32 each, from byte 0.
//  - words1792: indoor exposure index [0], outdoor exposure index [1], outdoor lux threshold [2],
//    indoor lux threshold [3], exposure-switch limit [4].
//  - block6448: the override switch (1), then the colour-matrix selection tuning
//    (awb_ccm_selection_tuning: exposure and colour-temperature bands, F and D family, low-light,
//    outdoor and torch matrices), then the flash colour-matrix tuning (awb_flash_ccm_tuning); the
//    flash group's ccm_tables: the enhanced flash tables; its block120: the five main-flash
//    correction records, then the main-flash gain tuning (awb_flash_gain_tuning, with flash gain
//    tables 1 and 2); block17084: flash gain tables 3 and 4; the flash group from byte 1908: the
//    pre-flash tuning (awb_preflash_tuning); each pre-flash zone's last 36 bytes: its gain rule.
//  - block16748: the gain-adjustment tables, R then B, seven f32 each (anchors 6500, 7500, 2850,
//    4100, 4180, 2300 and 5000 K).
//  - block15876 and the end of block16748: the exposure regions and the special region of the
//    gain adjustment; block4092 (from byte 192) and block5668: the ext gain tables and their
//    colour-temperature anchors; the triangle configuration, vertex and record tables: a mesh of
//    four triangles (all as declared in awb_tuning_section.h).
//  - the extension area at section offset 31380: the dual-LED settings.
//  - block16844, bytes 0 to 55: the scene-heuristics driver and temporal tuning
//    (awb_heuristics_tuning_type); the extreme entries follow at its byte 180.
//  - block16844, bytes 56 to 123: the cluster and all-outlier heuristics with the same-group
//    blend weights (awb_cluster_heuristics_tuning_type).
//  - block16844, bytes 124 to 163: the single-colour and extreme-scene switches and the legacy
//    single-colour hold (awb_scene_switch_tuning_type), left 0: both heuristics off.
//  - block848, bytes 32 to 319 (after the split ratios): the mixed-lighting weight sets
//    (awb_mixed_lighting_tuning_type).
//  - block728, bytes 0 to 71: the outdoor, green and blue-sky heuristics
//    (awb_outdoor_green_tuning_type).
//  - weight_table (the first 2,028 bytes of the group at 2064), outlier_distance (the three 44-byte
//    tables at 1896) and the enable word and grid-unit bounds of the misleading-colour zone records,
//    as declared in awb_tuning_section.h.
//  - the screening's exposure adjustments, green zone values, face mode and extended switch:
//    words1792[7], the end of block1840, the byte at 180, block5668 from byte 320, table1168, the
//    words at 5080 and the heuristics values at 16324 and 16328 (awb_tuning_section.h).


struct awb_generated_thresholds {
  uint32_t indoor_exp_index;
  uint32_t outdoor_exp_index;
  uint32_t outdoor_lux;
  uint32_t indoor_lux;
  uint32_t exp_switch_limit;
};

constexpr int kReferenceLineCount = 7;

// Readers of the generator's placements (shared by the generator and its checks).
const float* split_ratios(const awb_algo_struct_type& s);
awb_generated_thresholds thresholds(const awb_algo_struct_type& s);
awb_ccm_selection_tuning ccm_selection(const awb_algo_struct_type& s);
const float* gain_adjust_r(const awb_algo_struct_type& s);
const float* gain_adjust_b(const awb_algo_struct_type& s);

// One chromatix blob: its library, its row in the library's chromatix table and its seed.
struct ChromatixBlobSpec {
  std::string library;  // "imx363", "imx355", "default"
  int row;
  uint32_t seed;
};

// One tuning library: its name, its chromatix rows and its number of distinct AF blobs.
struct LibrarySpec {
  std::string name;
  int chromatix_rows;
  int af_blobs;
};

const std::vector<LibrarySpec>& library_specs();
// The 20 chromatix blobs, library by library, row by row.
std::vector<ChromatixBlobSpec> chromatix_blob_specs();

void generate_awb_section(const ChromatixBlobSpec& spec, awb_algo_struct_type* section);

// Writes single little-endian fields at section offsets into an otherwise zero exposure section
// (kAecTuningExtendedBytes: the layout and the groups after it). The generator writes its sections with it; tests build sections
// holding just the fields they exercise.
class AecSectionBuilder {
 public:
  AecSectionBuilder() : bytes_(kAecTuningExtendedBytes, 0) {}
  template <typename T>
  AecSectionBuilder& put(size_t offset, T value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain value");
    if (offset + sizeof(T) <= bytes_.size()) std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    return *this;
  }
  AecSectionBuilder& put_floats(size_t offset, const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) put(offset + 4 * i, values[i]);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The sensor a generated exposure table is drawn for: its frame length in lines at the fixed
// frame rate and its maximum analogue gain.
struct AecGeneratedSensor {
  uint32_t frame_length_lines;
  float max_gain;
};
AecGeneratedSensor aec_generated_sensor(const ChromatixBlobSpec& spec);

// The exposure section of a blob with the groups after its layout (kAecTuningExtendedBytes bytes).
std::vector<uint8_t> generate_aec_section(const ChromatixBlobSpec& spec);
std::vector<uint8_t> generate_chromatix_blob(const ChromatixBlobSpec& spec);

// Writes, for every library, its blob files and the source that embeds them
// ("<library>_tuning_blobs.cc", defining kVTuningBlobs). False with `error` set on failure.
bool write_outputs(const std::string& out_dir, std::string* error);

}  // namespace camera_tuning_gen

#endif  // TOOLS_CAMERA_TUNING_GEN_CAMERA_TUNING_GEN_H_
