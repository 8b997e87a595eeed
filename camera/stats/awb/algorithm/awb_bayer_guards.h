// Guards of the decision: a moving-average hysteresis, the purple-sky guard of bright daylight
// decisions, the A/H choice with the white-world point and the bit mask of a light type.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_GUARDS_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_GUARDS_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

// Pushes `value` `count` times into channel `channel` (0 to 11); the moving average of the last 15
// values once the ring is full, else 0.0. A channel outside 0..11 gives 0.0 and changes nothing.
float awb_bayer_prevent_haunting_hysteresis(_awb_internal_control* awb, int channel, uint32_t value,
                                            int count);
// Share of the last 15 entries of hysteresis channel `channel` after pushing a pass `enter` times
// or a fail `exit` times; with hysteresis_bypass exactly 1.0 or 0.0 and the window untouched.
float awb_bayer_hysteresis_share(_awb_internal_control* awb, int channel, bool pass, int enter, int exit);
// Keeps a daylight decision from turning bluer than the shifted D50 point at bright exposures;
// returns 1.
int awb_bayer_awb_purple_sky_prevention(_awb_internal_control* awb);
// Chooses between the current decision and the white-world point for the candidate light; returns 0.
int A_H_heuristic(_awb_internal_control* awb, int light);
// Bit of a light type 0 to 11; 0 for any other value.
uint32_t awb_bayer_decision_mask(int light);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_GUARDS_H_
