/*
 * Turns the white-balance section of a chromatix blob into the tuning adapter that the algorithm
 * works from. A caller first gets a typed view of the section with awb_blob_section, then passes
 * it with a zeroed adapter to parse_AWB_chromatix. Groups with the same form on both sides are
 * copied byte for byte by member name, so a group may sit at different places in the two structs.
 * The rest is derived or reshaped: a mode choice, an exact-match flag, floats cut to integers,
 * integers turned into floats and pair tables split in two. The adapter's tuning_filled word is
 * written last, once the other groups are in place.
 */
#include "camera/stats/awb/awb_chromatix_wrapper.h"

#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/awb_log.h"

using camera_common::float_to_integer;

namespace {

// Copies a group that has the same form in the section and the adapter.
#define AWB_COPY(field)                                                                     \
  do {                                                                                      \
    static_assert(sizeof(adapter->field) == sizeof(section->field), #field " differs");     \
    std::memcpy(&adapter->field, &section->field, sizeof(adapter->field));                  \
  } while (0)
#define AWB_COPY_TO(dst, src)                                                               \
  do {                                                                                      \
    static_assert(sizeof(adapter->dst) == sizeof(section->src), #dst " differs");           \
    std::memcpy(&adapter->dst, &section->src, sizeof(adapter->dst));                        \
  } while (0)

// Splits the table by column: in[0] supplies first[0] and second[0], in[6] supplies first[6] and
// second[6]. Taking the array by reference to exactly seven elements makes a table of another
// length a compile error.
void deinterleave_pairs(const awb_rg_bg_point (&in)[7], awb_deinterleaved_pairs_type* out) {
  for (int i = 0; i < 7; ++i) {
    out->first[i] = in[i].rg;
    out->second[i] = in[i].bg;
  }
}

// Expects both pointers to be non-null, which parse_AWB_chromatix checks before calling. The
// memcpy lengths come from the adapter's members and, unlike AWB_COPY, nothing here compares them
// with the section's sizes, so a changed array length must be made on both sides.
void parse_extension(const awb_algo_struct_type* section, awb_algo_tuning_adapter* adapter) {
  awb_adapter_extension_type* ext = &adapter->extension;
  ext->word16448 = section->ext_word16448;
  ext->unused16452 = section->unused16452;
  std::memcpy(ext->words16456, section->ext_words16456, sizeof(ext->words16456));
  std::memcpy(ext->points, section->ext_points, sizeof(ext->points));
  std::memcpy(ext->ints26456, section->ext_ints26456, sizeof(ext->ints26456));
  ext->point_scale_rg = section->ext_point_scale_rg;
  ext->point_scale_bg = section->ext_point_scale_bg;
  std::memcpy(ext->f30620, section->ext_f30620, sizeof(ext->f30620));
  // Converts by value, so an integer 3 arrives as 3.0f. A memcpy would keep the integer's bit
  // pattern and give an unrelated float.
  for (int i = 0; i < 3; ++i) ext->f26664[i] = static_cast<float>(section->ext_ints26664[i]);
  std::memcpy(ext->f30676, section->ext_f30676, sizeof(ext->f30676));
  std::memcpy(ext->f30692, section->ext_f30692, sizeof(ext->f30692));
  // The f30692 values go before these because the statements follow the adapter's member order.
  // Each copy has its own destination, so the order does not affect the result.
  std::memcpy(ext->f30684, section->ext_f30684, sizeof(ext->f30684));
  std::memcpy(ext->f30700, section->ext_f30700, sizeof(ext->f30700));
  deinterleave_pairs(section->ext_pairs30760, &ext->pairs30760);
  deinterleave_pairs(section->ext_pairs30816, &ext->pairs30816);
  deinterleave_pairs(section->ext_pairs30872, &ext->pairs30872);
}

}  // namespace

// Copies member by member with lengths taken from the output record. On a null pointer nothing is
// written, and the caller learns of it through the 0 result alone.
int parse_awb_outdoor_special_adapter(awb_outdoor_special_adapter* out,
                                      const awb_outdoor_special_type* in) {
  if (out == nullptr || in == nullptr) return 0;
  std::memcpy(out->entry, in->entry, sizeof(out->entry));
  std::memcpy(out->count_threshold, in->count_threshold, sizeof(out->count_threshold));
  std::memcpy(out->param168, in->param168, sizeof(out->param168));
  std::memcpy(out->item176, in->item176, sizeof(out->item176));
  std::memcpy(out->param192, in->param192, sizeof(out->param192));
  std::memcpy(out->count_threshold_f, in->count_threshold_f, sizeof(out->count_threshold_f));
  std::memcpy(out->param208, in->param208, sizeof(out->param208));
  std::memcpy(out->item224, in->item224, sizeof(out->item224));
  std::memcpy(out->param240, in->param240, sizeof(out->param240));
  return 1;
}

const awb_algo_struct_type* awb_blob_section(const void* blob, size_t blob_bytes) {
  if (blob == nullptr) return nullptr;
  // A blob that ends exactly where the section ends is long enough; one byte less is refused.
  if (blob_bytes < kAwbSectionOffset + kAwbSectionBytes) {
    AWB_LOG_ERROR("Chromatix blob of %zu bytes, the white-balance section needs %zu", blob_bytes,
                  kAwbSectionOffset + kAwbSectionBytes);
    return nullptr;
  }
  // The result points into the blob and is not a copy, so the blob must stay alive and unchanged
  // for as long as the section is read.
  return reinterpret_cast<const awb_algo_struct_type*>(static_cast<const uint8_t*>(blob) + kAwbSectionOffset);
}

// Both pointers are checked before the first write, so a refused call leaves the adapter as it
// was. If both are null, only the section's message is logged, because that check returns first.
int parse_AWB_chromatix(const awb_algo_struct_type* section, awb_algo_tuning_adapter* adapter) {
  if (section == nullptr) {
    AWB_LOG_ERROR("error: tuning_info is NULL");
    return 0;
  }
  if (adapter == nullptr) {
    AWB_LOG_ERROR("error: tuning_adapter is NULL");
    return 0;
  }

  // From here on the macro finds `section` and `adapter` by name in this scope, so the two
  // parameters cannot be renamed on their own. A group whose size differs between the structs
  // stops the build.
  AWB_COPY(reference_points);
  AWB_COPY(bayer_config);
  AWB_COPY(fixed_gain_mapping);
  AWB_COPY(snapshot_param);
  AWB_COPY(unified_gain);
  AWB_COPY(screening_flag);
  AWB_COPY(unused181);
  AWB_COPY(screening);
  AWB_COPY(flag280);
  AWB_COPY(unused281);
  AWB_COPY(param288);
  AWB_COPY(item296);
  AWB_COPY(param312);
  AWB_COPY(item320);
  AWB_COPY(flag336);
  AWB_COPY(unused337);
  AWB_COPY(table340);
  // The section's default is kept unchanged beside the derived mode. With ext_mode 2 and a default
  // of 7, this member holds 7 and derived_mode holds 2.
  AWB_COPY(derived_mode_default);
  AWB_COPY(block728);
  AWB_COPY(block848);
  AWB_COPY(table1168);
  AWB_COPY(block1552);
  AWB_COPY(block1672);
  // The extension mode 2 overrides the section's default mode.
  adapter->derived_mode = section->ext_mode == 2 ? 2 : section->derived_mode_default;
  AWB_COPY(words1792);
  AWB_COPY(unused1832);
  AWB_COPY(block1840);
  AWB_COPY(outlier_distance);
  AWB_COPY(block2028);
  AWB_COPY(param2032);
  AWB_COPY(record2036);
  AWB_COPY(unused2060);
  AWB_COPY(ext_f30604);
  AWB_COPY(ext_int27248);
  AWB_COPY(ext_int26528);
  AWB_COPY(ext_int26496);
  AWB_COPY(ext_int26648);
  AWB_COPY(weight_table);
  AWB_COPY(block4092);
  AWB_COPY(green_param5056);
  AWB_COPY(green_offsets);
  AWB_COPY(green_param5072);
  AWB_COPY(green_words5080);
  AWB_COPY(green_param5108);
  AWB_COPY(unused5116);
  AWB_COPY(records5120);
  AWB_COPY(pair_records5440);
  AWB_COPY(words5488);
  AWB_COPY(param5496);
  AWB_COPY(param5520);
  AWB_COPY(words5524);
  AWB_COPY(param5548);
  AWB_COPY(item5556);
  AWB_COPY(unused5572);
  AWB_COPY(history_size);
  AWB_COPY(temporal);
  AWB_COPY(block5632);
  AWB_COPY(block5668);
  // Members c to f come first and a and b last, as the adapter lays them out. One memcpy over the
  // whole record would put a and b in the wrong place.
  AWB_COPY(record6308_c);
  AWB_COPY(record6308_d);
  AWB_COPY(record6308_e);
  AWB_COPY(record6308_f);
  AWB_COPY(record6308_a);
  AWB_COPY(record6308_b);
  AWB_COPY(param6344);
  AWB_COPY(grey_zone_cluster_weight);
  AWB_COPY(block6404);
  AWB_COPY(block6420);
  AWB_COPY(unused6444);
  AWB_COPY(block6448);
  AWB_COPY(preflash);
  AWB_COPY(block8080);
  AWB_COPY(led_words8240);
  AWB_COPY(led_param8248);
  AWB_COPY(unused8260);
  AWB_COPY(ext_int27244);
  AWB_COPY(param8264);
  AWB_COPY(block8284);
  AWB_COPY(dual_led_settings);
  AWB_COPY(unused8300);
  AWB_COPY(param8304);
  AWB_COPY(unused8308);
  // The results can be ignored: both pointers are addresses of array elements inside structs
  // already checked for null, so the copy cannot be refused.
  for (int i = 0; i < 8; ++i) {
    parse_awb_outdoor_special_adapter(&adapter->outdoor_special[i], &section->outdoor_special[i]);
  }
  AWB_COPY(param10296);
  AWB_COPY(words10312);
  AWB_COPY(block10340);
  AWB_COPY(unused10364);
  parse_awb_outdoor_special_adapter(&adapter->outdoor_special9, &section->outdoor_special9);
  AWB_COPY(block10616);
  AWB_COPY(single_color);
  AWB_COPY(block12856);
  AWB_COPY(mlc_count_threshold);
  AWB_COPY(mlc_zone);
  AWB_COPY(mlc_zone_count);
  AWB_COPY(mlc_record);
  AWB_COPY(block15876);
  AWB_COPY(extreme_cct);
  AWB_COPY(unused16116);
  AWB_COPY(calibration);
  AWB_COPY(flag16316);
  AWB_COPY(unused16317);
  AWB_COPY(screening_value);
  AWB_COPY(heuristics_value);
  AWB_COPY(words16332);
  AWB_COPY(scale_count);
  AWB_COPY(core_value);
  AWB_COPY(default_cct);
  AWB_COPY(mirrored_value);
  AWB_COPY(word16360);
  AWB_COPY(default_initial_gains);
  // Drops the fraction, so 80.99 becomes 80. The tests also expect values beyond the int32 range
  // to stop at its ends, which a plain cast would not guarantee, since that conversion is
  // undefined in C++.
  adapter->ext_int30972 = float_to_integer<int32_t>(section->ext_f30972);
  AWB_COPY(extreme_blue_limit);
  AWB_COPY(block16384);
  parse_extension(section, adapter);
  AWB_COPY(block16608);
  AWB_COPY(grid_distance_switch);
  AWB_COPY(gain_mapping_correction);
  AWB_COPY(word16636);
  AWB_COPY(manual_gains);
  AWB_COPY(gain_update);
  AWB_COPY(block16748);
  AWB_COPY(param16824);
  AWB_COPY(frame_switches);
  AWB_COPY(block16844);
  AWB_COPY(extreme_entry);
  AWB_COPY(block17084);
  AWB_COPY(special_zone_enable);
  AWB_COPY(flash);
  AWB_COPY(frame_skip_enable);
  AWB_COPY(frame_skip_words);
  AWB_COPY(frame_skip_param);
  // Only exactly 1.0 switches this on; 0.999, 1.001 and NaN all give 0.
  adapter->cfs_enable = section->cfs_enable == 1.0f ? 1 : 0;
  adapter->cfs_param = section->cfs_param;
  adapter->cfs_skip_threshold = float_to_integer<int32_t>(section->cfs_skip_threshold);
  AWB_COPY(triangle_config);
  AWB_COPY(triangle_table);
  AWB_COPY(triangle_rows);
  AWB_COPY(triangle_param);
  AWB_COPY(triangle_param25228);
  AWB_COPY(triangle_words);
  AWB_COPY(table25248);
  AWB_COPY(table25248_rows);
  AWB_COPY(ext_pairs31124);
  // Set after all the copies, so a 1 means the parse ran to its end. The `reserved` bytes just
  // before it are not written here and keep what the caller put there, which is why the adapter
  // has to be zeroed beforehand.
  adapter->tuning_filled = 1;
  return 1;
}
