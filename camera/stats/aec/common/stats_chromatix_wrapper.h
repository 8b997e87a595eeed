// Parse of a chromatix blob's exposure section into the exposure tuning adapter (aec_tuning_types.h).
// `parse_AEC_chromatix` reads the section (which stores
// almost every scalar as a 32-bit float) into the adapter: it converts, substitutes defaults for
// unset values and reshapes a few tables. The core copies the adapter whole and distributes it.
#ifndef CAMERA_STATS_AEC_COMMON_STATS_CHROMATIX_WRAPPER_H_
#define CAMERA_STATS_AEC_COMMON_STATS_CHROMATIX_WRAPPER_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/aec/common/aec_tuning_types.h"

// 1 when parsed, 0 when either pointer is null or the section is shorter than its layout (logged; the
// adapter is then left as it was). `section` addresses `section_bytes` readable bytes (blob +
// kAecTuningSectionOffset); only the layout's kAecTuningLayoutBytes are read. Every value is
// accepted. The IR-mode and sensor-HDR groups of the adapter are not filled.
int32_t parse_AEC_chromatix(const void* section, size_t section_bytes, aec_tuning_adapter* adapter);

// The groups a blob may carry after the section's layout, each read only when `section_bytes` holds
// the whole group (in its own layout): the IR-mode and sensor-HDR groups into the adapter and the
// plug-in group into `group`. A group the blob does not hold is zero-filled: its features are off.
// 1 when done, 0 when a pointer is null (logged).
int32_t parse_AEC_extension_groups(const void* section, size_t section_bytes, aec_tuning_adapter* adapter,
                                   aec_plugin_tuning_adapter* group);

#endif  // CAMERA_STATS_AEC_COMMON_STATS_CHROMATIX_WRAPPER_H_
