// Parse of a chromatix blob's exposure section into the exposure tuning adapter (aec_tuning_types.h).
// `parse_AEC_chromatix` reads the section (which stores
// almost every scalar as a 32-bit float) into the adapter: it converts, substitutes defaults for
// unset values and reshapes a few tables. The core copies the adapter whole and distributes it.
#ifndef CAMERA_STATS_AEC_COMMON_STATS_CHROMATIX_WRAPPER_H_
#define CAMERA_STATS_AEC_COMMON_STATS_CHROMATIX_WRAPPER_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/aec/common/aec_tuning_types.h"

// 1 when parsed, 0 when either pointer is null (logged). `section` addresses the section's
// kAecTuningSectionBytes bytes (blob + kAecTuningSectionOffset). Every value is accepted.
int32_t parse_AEC_chromatix(const void* section, aec_tuning_adapter* adapter);

// The plug-in group of the same section (aec_section::kPluginTuning, in the group's own layout) into
// `group`: 1 when read, 0 when either pointer is null (logged). Every value is accepted.
int32_t parse_AEC_plugin_tuning(const void* section, aec_plugin_tuning_adapter* group);

#endif  // CAMERA_STATS_AEC_COMMON_STATS_CHROMATIX_WRAPPER_H_
