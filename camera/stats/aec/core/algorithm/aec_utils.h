// Helpers the exposure engine's steps share.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_UTILS_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_UTILS_H_

#include <cstdint>
#include <cstdio>

#include "camera/stats/aec/core/aec_core_types.h"

// Lux-trigger interpolation over at most 6 zones: the zone of `value` and the weight of zone + 1
// against it. With no zone the outputs are left as they are (logged).
void aec_utils_get_trigger_ratio(float value, uint16_t num_zones, const aec_lux_trigger_adapter* triggers,
                                 uint16_t* zone, float* ratio);

// Creates (or truncates) the dump file at the platform path `path` (taken under the path root) for
// writing, and for reading too when `read_write`: mode 0640, a symbolic link in its place refused.
// Null when it cannot be opened.
FILE* aec_utils_create_dump_file(const char* path, bool read_write);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_UTILS_H_
