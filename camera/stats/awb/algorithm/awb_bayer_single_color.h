// Single-colour scenes: a frame filled by one strong colour is recognised by how many of its samples
// fall inside a tuned colour block's boxes (single_color_count), and then given the block's tuned
// decision (the noon point times the block's gains) instead of the statistical one. Extended blocks
// (extended_tuning_enable set) follow a 15-frame hysteresis window per block (slots 0 to 7) or
// scale the decision by count and exposure; legacy blocks enter on a count and exposure test and
// hold for a number of frames.
//
// heuristic_code_fourth: k + 5 for an active extended block k, 13 to 16 for the ratio adjustment.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_SINGLE_COLOR_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_SINGLE_COLOR_H_

#include "camera/stats/awb/awb_internal_control.h"

// Runs every single-colour block of the tuning, extended or legacy by extended_tuning_enable.
void awb_single_color_heuristic(_awb_internal_control* awb);
// Extended block k with mode 0 or 1: the entry test through the block's hysteresis window.
void awb_single_color_hysteresis(_awb_internal_control* awb, int k);
// Extended block k with mode 2 or 3: scales the decision point by the block's gains, faded by its
// sample count and by exposure; the decision index is kept.
void awb_single_color_adjust_ratio(_awb_internal_control* awb, int k);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_SINGLE_COLOR_H_
