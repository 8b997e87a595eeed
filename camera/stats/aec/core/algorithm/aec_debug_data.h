// The exposure debug record: a packed little-endian record of each frame's decision, full (level 2,
// 4190 bytes) or concise (level 1, its first 144 bytes laid out differently), reset and filled by the
// frame loop, the LED estimation and the snapshot step, and fetched with AEC_GET_META_INFO.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_DEBUG_DATA_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_DEBUG_DATA_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

constexpr uint32_t kAecDebugMagic = 0xAECF9009u;
constexpr uint32_t kAecDebugVersion = 0x18000001u;
constexpr uint32_t kAecDebugConciseBytes = 144;
static_assert(kAecDebugDataBytes == 4190, "full debug record");

// Fills the record with 0xFF, then the "not written" markers: byte 53 = 127, the i16 at 2794 and the
// ten u16 at 3944 = 32767. Only while debug data is enabled.
void reset_aec_debug_data(_aec_internal_control* aec);
// 1 when the core is set and its level is neither 0 nor 255.
int32_t is_aec_debug_data_enable(const _aec_internal_control* aec);
// The level; 255 for a null core.
uint32_t aec_debug_data_get_level(const _aec_internal_control* aec);
// The per-frame copy steps of the level in force (2 full, 1 concise, others nothing).
void update_aec_debug_data_after_frame(_aec_internal_control* aec);
// The snapshot rows (gain, line count, exposure time) and the low-light status rows of the level.
void update_aec_snapshot_gain_linecount(_aec_internal_control* aec);
// The LED flash block (full record) after an LED estimation stored its result: 1 written, 0 not.
int32_t update_aec_flash_information(_aec_internal_control* aec);
// Low-light shot status at record offset `status`, with its gain and line count at `lls_gain` and
// `lls_line_count`, from the frame's gain and line count at `gain` and `line_count` (offsets).
void copy_lls_gain_linecount_status(_aec_internal_control* aec, size_t gain, size_t line_count, size_t status,
                                    size_t lls_gain, size_t lls_line_count);
// The record delivered by AEC_GET_META_INFO for the level in force: level 2 writes the header first.
// The size of the level's record (0 for other levels) and its start.
uint32_t aec_debug_data_prepare_fetch(_aec_internal_control* aec, const uint8_t** record);

// External codes of the record.
int32_t map_led_type_to_extrenal_type(int32_t led_mode);
int32_t map_led_state_to_external_type(int32_t led_state);
int32_t map_antibanding_type_to_extrenal_type(int32_t antibanding);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_DEBUG_DATA_H_
