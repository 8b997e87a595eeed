// Illuminant clusters of the kept samples (day, fluorescent, A, H), the per-sub-zone counters and
// sub-decisions, and the white-sample screening of the brightest kept samples.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CLUSTERS_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CLUSTERS_H_

#include "camera/stats/awb/awb_internal_control.h"

// Cluster of a decision (AWB_CLUSTER_*), -1 for a decision that joins none.
int awb_cluster_of_decision(int decision);
// Slot of a cluster in the region record's luma maps (A, H, fluorescent, day).
int awb_cluster_luma_slot(int cluster);
// The locus_region_cnt counter of a kept sample of `decision` at `locus_position`, -1 for none.
int awb_locus_region_counter(int decision, int locus_position);

// Accumulates one kept sample; returns 0.
int awb_bayer_stat_clusters(_awb_internal_control* awb, int decision, int rg_idx, int bg_idx,
                            int dist_weight, int illu_weight, int weight, int region);
// Picks the white samples among the kept samples and averages them per cluster; returns 0.
int awb_bayer_white_stat_screening(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CLUSTERS_H_
