// Helpers the exposure engine's steps share.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_UTILS_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_UTILS_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

// Lux-trigger interpolation over at most 6 zones: the zone of `value` and the weight of zone + 1
// against it. With no zone the outputs are left as they are (logged).
void aec_utils_get_trigger_ratio(float value, uint16_t num_zones, const aec_lux_trigger_adapter* triggers,
                                 uint16_t* zone, float* ratio);

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_UTILS_H_
