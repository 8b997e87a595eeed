// Triangle gain adjustment of the white-balance decision: the point of the gains is located in the
// tuning's triangle mesh and the R and B adjustment factors are blended from the mesh's corners.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_TRIANGLE_ADJUST_GAIN_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_TRIANGLE_ADJUST_GAIN_H_

#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_internal_control.h"

// The whole method: factors of the final gains (or of last_wb when the decision is not confident);
// 1.0 each when a final gain is not positive or the mesh is malformed.
void awb_process_compute_triangle_adjust_gain(_awb_internal_control* awb, float* r_factor,
                                              float* b_factor);

// Locates the point of the gains: 1 inside a triangle, 255 outside the mesh; fills tri_vertex_idx
// and tri_weight. The mesh must have passed awb_triadjgain_mesh_valid.
int awb_triadjgain_find_triangle(_awb_internal_control* awb, float r, float g, float b);
// Weight of the region at the returned offsets (1 - w for the next region).
float awb_triadjgain_find_triangle_exp_index_region(_awb_internal_control* awb, int* r_offset,
                                                    int* b_offset);
void awb_triadjgain_getTriangleGain(_awb_internal_control* awb, float w, int r_offset, int b_offset,
                                    float* r_factor, float* b_factor);
void awb_triadjgain_getBoundaryTriangleGain(_awb_internal_control* awb, float w, int r_offset,
                                            int b_offset, float* r_factor, float* b_factor);
// Barycentric weights of (x, y) in triangle tri.
void awb_triadjgain_compute_triangle_ratio(_awb_internal_control* awb, int tri, double x, double y);
// 1 when the tuning's mesh can be walked (counts within their tables, indexes within the counts,
// finite vertex values); else logs the fault and returns 0.
int awb_triadjgain_mesh_valid(const _awb_internal_control* awb);

double get_cross(double x0, double y0, double x1, double y1, double x2, double y2);
double point_in_triangle_sign(double px, double py, double qx, double qy, double rx, double ry);
int point_in_triangle(double px, double py, double ax, double ay, double bx, double by, double cx,
                      double cy);
double get_triangle_area(double x0, double y0, double x1, double y1, double x2, double y2);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_TRIANGLE_ADJUST_GAIN_H_
