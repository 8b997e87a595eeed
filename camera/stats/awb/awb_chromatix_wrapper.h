// The tuning wrapper: rearranges the white-balance section of a chromatix blob
// (awb_algo_struct_type) into the algorithm's tuning adapter (awb_algo_tuning_adapter), which the
// core layer loads into an algorithm instance.
#ifndef CAMERA_STATS_AWB_AWB_CHROMATIX_WRAPPER_H_
#define CAMERA_STATS_AWB_AWB_CHROMATIX_WRAPPER_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/awb_tuning_section.h"

// An outdoor special record as the algorithm keeps it: the section's layout, copied member by
// member.
struct awb_outdoor_special_adapter {
  awb_light_entry_type entry[8];
  uint32_t count_threshold[2];
  uint32_t param168[2];
  awb_item8_type item176[2];
  uint32_t param192[2];
  float count_threshold_f[2];
  uint32_t param208[4];
  awb_item8_type item224[2];
  uint32_t param240[2];
};
static_assert(sizeof(awb_outdoor_special_adapter) == sizeof(awb_outdoor_special_type),
              "same layout as the section's record");

// A table of seven pairs stored de-interleaved.
struct awb_deinterleaved_pairs_type {
  float first[7];
  float second[7];
};

// The extension record of the adapter: values gathered from the section's extension fields.
struct awb_adapter_extension_type {
  uint32_t word16448;
  uint32_t unused16452;
  int32_t words16456[6];
  awb_rg_bg_point points[16];
  int32_t ints26456[5];
  float point_scale_rg;  // 30612
  float point_scale_bg;  // 30616
  float f30620[11];
  float f26664[3];       // the integers at 26664, 26668, 26672 as floats
  float f30676[2];
  float f30692[2];
  float f30684[2];
  float f30700[15];
  awb_deinterleaved_pairs_type pairs30760;
  awb_deinterleaved_pairs_type pairs30816;
  awb_deinterleaved_pairs_type pairs30872;
};

// The algorithm's tuning adapter: the section's groups in section order, with the extension
// fields gathered next to the groups that use them (27,496 bytes, zeroed by the caller).
struct awb_algo_tuning_adapter {
  awb_rg_bg_point reference_points[16];
  awb_item8_type bayer_config[2];
  awb_gain_triple_type fixed_gain_mapping[2];
  int32_t snapshot_param;
  float unified_gain[2];
  uint8_t screening_flag;
  uint8_t unused181[3];
  awb_screening_tuning screening;
  uint8_t flag280;
  uint8_t unused281[7];
  float param288[2];
  awb_item8_type item296[2];
  float param312[2];
  awb_item8_type item320[2];
  uint8_t flag336;
  uint8_t unused337[3];
  awb_item8_type table340[3][16];
  int32_t derived_mode_default;
  uint8_t block728[120];
  uint8_t block848[320];
  awb_item8_type table1168[3][16];
  uint8_t block1552[120];
  uint8_t block1672[120];
  // 2 when the section's extension mode is 2, else derived_mode_default.
  int32_t derived_mode;
  uint32_t words1792[10];
  uint8_t unused1832[8];
  uint8_t block1840[56];
  awb_outlier_distance_type outlier_distance[3];
  uint8_t block2028[4];
  uint32_t param2032;
  uint32_t record2036[2][3];
  uint8_t unused2060[4];
  float ext_f30604;
  int32_t ext_int27248;
  int32_t ext_int26528;
  int32_t ext_int26496;
  int32_t ext_int26648;
  awb_weight_row_type weight_table[13];
  uint8_t block4092[964];
  float green_param5056;
  int32_t green_offsets[3];
  float green_param5072[2];
  uint32_t green_words5080[7];
  float green_param5108[2];
  uint8_t unused5116[4];
  awb_zone_record_type records5120[5];
  awb_pair_record_type pair_records5440[2];
  uint32_t words5488[2];
  float param5496[6];
  float param5520;
  uint32_t words5524[6];
  float param5548[2];
  awb_item8_type item5556[2];
  uint8_t unused5572[4];
  uint32_t history_size;
  awb_temporal_tuning_type temporal;
  uint8_t block5632[36];
  uint8_t block5668[640];
  // The record from 6308 with its first two members moved to its end.
  uint32_t record6308_c;
  float record6308_d;
  uint32_t record6308_e[3];
  float record6308_f[2];
  float record6308_a;
  int32_t record6308_b;
  float param6344[11];
  int32_t grey_zone_cluster_weight[4];
  uint8_t block6404[16];
  uint8_t block6420[24];
  uint8_t unused6444[4];
  uint8_t block6448[1512];
  awb_preflash_record_type preflash;
  uint8_t block8080[160];
  uint32_t led_words8240[2];
  float led_param8248[3];
  uint8_t unused8260[4];
  int32_t ext_int27244;
  float param8264[5];
  uint8_t block8284[16];
  // Dual-LED settings area: the section's dual-LED settings from its extension area (31380).
  awb_dual_led_settings_type dual_led_settings;
  uint8_t unused8300[4];
  float param8304;
  uint8_t unused8308[4];
  awb_outdoor_special_adapter outdoor_special[8];
  float param10296[4];
  uint32_t words10312[7];
  uint8_t block10340[2][12];
  uint8_t unused10364[4];
  awb_outdoor_special_adapter outdoor_special9;
  uint8_t block10616[2][120];
  awb_single_color_table_type single_color;
  uint8_t block12856[2][120];
  int32_t mlc_count_threshold[4];
  awb_zone_record_type mlc_zone[30];
  int32_t mlc_zone_count;
  awb_mlc_record_type mlc_record[10];
  uint8_t block15876[120];
  awb_extreme_cct_thresholds_type extreme_cct;
  uint8_t unused16116[4];
  awb_calibration_block_type calibration;
  uint8_t flag16316;
  uint8_t unused16317[3];
  uint32_t screening_value;
  uint32_t heuristics_value[2];
  uint32_t words16332[3];
  uint32_t scale_count;
  uint32_t core_value;
  uint32_t default_cct;
  uint32_t mirrored_value;
  uint32_t word16360;
  awb_gain_triple_type default_initial_gains;
  // The f32 at section 30972 truncated toward zero.
  int32_t ext_int30972;
  float extreme_blue_limit[2];
  uint8_t block16384[64];
  awb_adapter_extension_type extension;
  uint8_t block16608[20];
  uint32_t grid_distance_switch;
  uint32_t gain_mapping_correction;
  uint32_t word16636;
  awb_gain_triple_type manual_gains[6];
  awb_gain_update_tuning_type gain_update;
  uint8_t block16748[76];
  float param16824;
  awb_frame_switch_type frame_switches;
  uint8_t block16844[180];
  awb_light_entry_type extreme_entry[3];  // the special zones' entries
  uint8_t block17084[336];
  int32_t special_zone_enable;
  awb_flash_group_type flash;
  uint32_t frame_skip_enable;
  uint32_t frame_skip_words[3];
  float frame_skip_param[2];
  // Correlation frame skip: 1 when the section's f32 at 30576 is exactly 1.0.
  uint32_t cfs_enable;
  float cfs_param;
  int32_t cfs_skip_threshold;
  uint32_t triangle_config[6];
  uint32_t triangle_table[1400];
  int32_t triangle_rows;
  float triangle_param[2];
  int32_t triangle_param25228;
  uint32_t triangle_words[4];
  uint8_t table25248[1200];
  int32_t table25248_rows;
  awb_rg_bg_point ext_pairs31124[16];
  uint8_t reserved[40];
  // 1 once the adapter is filled.
  uint32_t tuning_filled;
};

constexpr size_t kAwbTuningAdapterBytes = 27496;
static_assert(sizeof(awb_algo_tuning_adapter) == kAwbTuningAdapterBytes, "tuning adapter size");
static_assert(offsetof(awb_algo_tuning_adapter, tuning_filled) == kAwbTuningAdapterBytes - 4,
              "the filled word is the adapter's last word");

// The white-balance section of a chromatix blob of `blob_bytes` bytes, or null (with an error line)
// when the blob is missing or too short to hold the section.
const awb_algo_struct_type* awb_blob_section(const void* blob, size_t blob_bytes);

// Fills `adapter` from `section`; 1, or 0 (with an error line) when either pointer is null.
int parse_AWB_chromatix(const awb_algo_struct_type* section, awb_algo_tuning_adapter* adapter);
// Copies one outdoor special record; 1, or 0 when either pointer is null.
int parse_awb_outdoor_special_adapter(awb_outdoor_special_adapter* out,
                                      const awb_outdoor_special_type* in);

#endif  // CAMERA_STATS_AWB_AWB_CHROMATIX_WRAPPER_H_
