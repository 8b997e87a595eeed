/*
 * Derives one factor for R and one for B by interpolating in a triangle mesh taken from the
 * tuning. The gains become a point, which is followed from a start triangle through neighbour
 * links to the triangle that holds it or to an outer edge. The corners and weights found stay in
 * the control structure, where the blend functions read them, so locating must come before
 * blending, and the mesh check before both. The exposure index and a further metric choose which
 * gain columns are mixed. Unusable gains or a malformed mesh end with both factors at 1.0.
 */
#include "camera/stats/awb/algorithm/awb_bayer_triangle_adjust_gain.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Serves both as the neighbour byte of an outer edge and as the result for a point outside the
// mesh. The mesh check admits at most 254 triangles, so no triangle index can equal it.
constexpr int kNoNeighbour = 255;
// The highest offset handed out is 9 and the blend reads two columns further, so column 11 is the
// last one needed.
constexpr int kGainColumns = 12;  // (R, B) for regions 0 to 5

// View of the mesh tables: a vertex is a row of stride values, a triangle is a record with corner
// indexes in bytes 0 to 2 and neighbours in bytes 3 to 5. It holds a reference, so it must not
// outlive the control structure. The accessors check no bounds and rely on
// awb_triadjgain_mesh_valid for that.
struct Mesh {
  const awb_tuning_derived_type& d;
  int64_t stride() const { return d.triangle_config[kAwbTriVertexStride]; }
  int64_t record_size() const { return d.triangle_config[kAwbTriRecordSize]; }
  float value(int vertex, int64_t column) const {
    float v;
    // Copies the element's bits into the float, with no numeric conversion.
    std::memcpy(&v, &d.triangle_table[vertex * stride() + column], sizeof(v));
    return v;
  }
  double x(int vertex) const { return value(vertex, d.triangle_config[kAwbTriXCol]); }
  double y(int vertex) const { return value(vertex, d.triangle_config[kAwbTriYCol]); }
  int byte(int tri, int k) const { return d.table25248[tri * record_size() + k]; }
};

Mesh mesh_of(const _awb_internal_control* awb) { return Mesh{awb->derived}; }

// Factor of vertex v at column offset o: the region at o blended with the next one by w.
double vertex_factor(const Mesh& m, int v, double w, int offset) {
  // Columns alternate between R and B, so + 2 reaches the same colour in the next region. With w =
  // 0.75 and offset 2 the result is 0.75 of gain column 2 plus 0.25 of gain column 4.
  const int64_t col = m.d.triangle_config[kAwbTriGainCol] + offset;
  return w * m.value(v, col) + (1.0 - w) * m.value(v, col + 2);
}

// Edges in walk order: a-b (neighbour byte 3), b-c (byte 4), a-c (byte 5).
constexpr int kEdgeEnds[3][2] = {{0, 1}, {1, 2}, {0, 2}};

// Handles a point outside the mesh by projecting it on the given edge; the first corner's share
// goes to tri_weight[0]. With corners (0, 0) and (4, 0) and the point (1, 2), d1 = 5, d2 = 13 and
// l = 16, so w = (13 - 5 + 16) / 32 = 0.75.
int boundary(_awb_internal_control* awb, const Mesh& m, int tri, int edge, double px, double py) {
  AWB_LOG_ERROR("WARNING:: The AWB decision is out of the triangle zone; Need to tune triangles correctly.\n");
  const int first = m.byte(tri, kEdgeEnds[edge][0]);
  const int second = m.byte(tri, kEdgeEnds[edge][1]);
  awb->tri_vertex_idx[0] = first;
  awb->tri_vertex_idx[1] = second;
  // An edge has no third corner. awb_triadjgain_getTriangleGain must not run on this state, as it
  // would read vertex -1.
  awb->tri_vertex_idx[2] = -1;
  const double d1 = (m.x(first) - px) * (m.x(first) - px) + (m.y(first) - py) * (m.y(first) - py);
  const double d2 = (m.x(second) - px) * (m.x(second) - px) + (m.y(second) - py) * (m.y(second) - py);
  const double l = (m.x(first) - m.x(second)) * (m.x(first) - m.x(second)) +
                   (m.y(first) - m.y(second)) * (m.y(first) - m.y(second));
  // Coincident corners have no direction: the first corner's factors are taken.
  double w = l > 0.0 ? (d2 - d1 + l) / (2.0 * l) : 1.0;
  if (w < 0.0) w = 1.0;
  awb->tri_weight[0] = static_cast<float>(w);
  // The second corner's share is not stored here; awb_triadjgain_getBoundaryTriangleGain derives
  // it as 1 - tri_weight[0].
  awb->tri_weight[1] = 0.0f;
  awb->tri_weight[2] = 0.0f;
  return kNoNeighbour;
}

}  // namespace

// The sign tells on which side of the line through the first two points the third one lies; zero
// means on the line.
double get_cross(double x0, double y0, double x1, double y1, double x2, double y2) {
  return (x0 - x2) * (y1 - y2) - (y0 - y2) * (x1 - x2);
}

// Same product as get_cross, but the callers here pass the tested point first and the edge after
// it.
double point_in_triangle_sign(double px, double py, double qx, double qy, double rx, double ry) {
  return (px - rx) * (qy - ry) - (qx - rx) * (py - ry);
}

// The point is inside when it lies on the same side of all three edges, for either winding. For
// corners (0, 0), (4, 0), (0, 4) and the point (1, 1) the products are 4, 8 and 4, so the result
// is 1. A product of zero counts as not negative.
int point_in_triangle(double px, double py, double ax, double ay, double bx, double by, double cx,
                      double cy) {
  const bool s1 = point_in_triangle_sign(px, py, ax, ay, bx, by) < 0.0;
  const bool s2 = point_in_triangle_sign(px, py, bx, by, cx, cy) < 0.0;
  const bool s3 = point_in_triangle_sign(px, py, cx, cy, ax, ay) < 0.0;
  return (s1 == s2 && s2 == s3) ? 1 : 0;
}

// Gives twice the area, 16 for the corners (0, 0), (4, 0), (0, 4). The weights divide such values
// by their sum, so the factor 2 cancels.
double get_triangle_area(double x0, double y0, double x1, double y1, double x2, double y2) {
  return std::fabs(x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
}

// Works from the outside in: table sizes and column positions first, contents after, because
// reading the contents is in bounds only once the sizes are known to fit.
int awb_triadjgain_mesh_valid(const _awb_internal_control* awb) {
  const awb_tuning_derived_type& d = awb->derived;
  // Counts are widened to 64 bits before they are multiplied, so a product of large 32-bit values
  // does not wrap ahead of the size comparison.
  const int64_t vertices = d.triangle_rows;
  const int64_t stride = d.triangle_config[kAwbTriVertexStride];
  const int64_t record = d.triangle_config[kAwbTriRecordSize];
  const int64_t triangles = d.table25248_rows;
  const int64_t xc = d.triangle_config[kAwbTriXCol];
  const int64_t yc = d.triangle_config[kAwbTriYCol];
  // The whole gain block must fit in a vertex row: with the gain column at 2 the stride has to be
  // at least 2 + 12 = 14.
  const int64_t gc = d.triangle_config[kAwbTriGainCol];
  const char* fault = nullptr;
  if (vertices < 3 || stride <= 0 || vertices * stride > static_cast<int64_t>(std::size(d.triangle_table))) {
    fault = "vertex table";
  } else if (xc >= stride || yc >= stride || gc + kGainColumns > stride) {
    fault = "vertex columns";
  } else if (triangles < 1 || triangles >= kNoNeighbour || record < 6 ||
             triangles * record > static_cast<int64_t>(sizeof(d.table25248))) {
    fault = "triangle records";
  }
  if (fault == nullptr) {
    const Mesh m = mesh_of(awb);
    for (int v = 0; v < vertices && fault == nullptr; ++v) {
      for (int64_t c = 0; c < stride; ++c) {
        // A NaN coordinate would make the side comparisons of the walk false, so it could neither
        // find the triangle nor choose an edge.
        if (!std::isfinite(m.value(v, c))) {
          fault = "vertex value";
          break;
        }
      }
    }
    for (int t = 0; t < triangles && fault == nullptr; ++t) {
      for (int k = 0; k < 3; ++k) {
        if (m.byte(t, k) >= vertices) fault = "triangle corner";
        const int n = m.byte(t, 3 + k);
        // A neighbour is either the outer-edge mark or an index the walk may jump to; another
        // value would lead past the records.
        if (n != kNoNeighbour && n >= triangles) fault = "triangle neighbour";
      }
    }
    // The walk starts at one of these, so they need the same bound as the neighbours.
    for (uint32_t s : d.triangle_words) {
      if (s >= triangles) fault = "start triangle";
    }
  }
  if (fault != nullptr) {
    AWB_LOG_ERROR("invalid tuning: triangle mesh %s out of range, no triangle gain adjustment", fault);
    return 0;
  }
  return 1;
}

void awb_triadjgain_compute_triangle_ratio(_awb_internal_control* awb, int tri, double x, double y) {
  const Mesh m = mesh_of(awb);
  const int a = m.byte(tri, 0);
  const int b = m.byte(tri, 1);
  const int c = m.byte(tri, 2);
  awb->tri_vertex_idx[0] = a;
  awb->tri_vertex_idx[1] = b;
  awb->tri_vertex_idx[2] = c;
  // A corner's weight is the area spanned by the point and the opposite edge, divided by the sum
  // of the three. For corners (0, 0), (4, 0), (0, 4) and the point (1, 1) the values are 8, 4 and
  // 4, giving weights 0.5, 0.25 and 0.25.
  const double wa = get_triangle_area(x, y, m.x(b), m.y(b), m.x(c), m.y(c));
  const double wb = get_triangle_area(x, y, m.x(c), m.y(c), m.x(a), m.y(a));
  const double wc = get_triangle_area(x, y, m.x(a), m.y(a), m.x(b), m.y(b));
  const double s = wa + wb + wc;
  if (s > 0.0) {
    awb->tri_weight[0] = static_cast<float>(wa / s);
    awb->tri_weight[1] = static_cast<float>(wb / s);
    awb->tri_weight[2] = static_cast<float>(wc / s);
  } else {
    // A triangle of no area with the point on its corners: the first corner alone.
    awb->tri_weight[0] = 1.0f;
    awb->tri_weight[1] = 0.0f;
    awb->tri_weight[2] = 0.0f;
  }
}

int awb_triadjgain_find_triangle(_awb_internal_control* awb, float r, float g, float b) {
  const Mesh m = mesh_of(awb);
  const awb_tuning_derived_type& d = awb->derived;
  const int decision = awb->bayer.frame_result.decision;
  double px = 0.0;
  double py = 0.0;
  if (decision < 0 || decision > 15) {
    // The point stays at (0, 0) and the walk still runs with it.
    AWB_LOG_ERROR("Invalid decission=%d", decision);
  } else {
    // The caller has checked that r and b are positive. The decision selects the scale pair: r =
    // 2, g = 1 and a reciprocal of 1.6 give px = 0.8.
    px = g / r * d.reciprocal[decision][0];
    py = g / b * d.reciprocal[decision][1];
  }
  const double x_min = d.triangle_param[0];
  const double x_max = d.triangle_param[1];
  // Maps px to one of four start triangles. At 60 percent of the range, with triangle_param25228
  // equal to 4, s is 2.4 and entry 2 is used. Equal bounds would divide by zero, so they give 0.
  double s = x_max != x_min ? (px - x_min) / (x_max - x_min) * d.triangle_param25228 : 0.0;
  // The negated comparison also turns NaN into 0, which matters because s is cast to an index
  // below.
  if (!(s > 0.0)) s = 0.0;
  if (s > 3.0) s = 3.0;
  int tri = static_cast<int>(d.triangle_words[static_cast<int>(s)]);

  // The walk takes at most one step more than there are triangles; a longer walk (a mesh whose
  // neighbours form a cycle around the point) ends as outside the mesh at its last crossed edge.
  for (int step = 0;; ++step) {
    int exit_edge = 0;
    int corner[3] = {m.byte(tri, 0), m.byte(tri, 1), m.byte(tri, 2)};
    const double ax = m.x(corner[0]), ay = m.y(corner[0]);
    const double bx = m.x(corner[1]), by = m.y(corner[1]);
    const double cx = m.x(corner[2]), cy = m.y(corner[2]);
    if (point_in_triangle(px, py, ax, ay, bx, by, cx, cy) != 0) {
      awb_triadjgain_compute_triangle_ratio(awb, tri, px, py);
      return 1;
    }
    // The centroid lies inside the triangle, so it marks the inner side of each edge whatever the
    // winding.
    const double mx = (ax + bx + cx) / 3.0;
    const double my = (ay + by + cy) / 3.0;
    int mask = 0;
    int crossed = 0;
    int next = kNoNeighbour;
    for (int e = 0; e < 3; ++e) {
      const int p = corner[kEdgeEnds[e][0]];
      const int q = corner[kEdgeEnds[e][1]];
      const double side_m = get_cross(m.x(p), m.y(p), m.x(q), m.y(q), mx, my);
      const double side_p = get_cross(m.x(p), m.y(p), m.x(q), m.y(q), px, py);
      // Opposite signs mean that this edge separates the point from the centroid.
      if (side_m * side_p < 0.0) {
        mask |= 1 << e;
        ++crossed;
        exit_edge = e;
        const int neighbour = m.byte(tri, 3 + e);
        // Two edges can be crossed at once. The walk follows the last crossed edge that has a
        // neighbour, while exit_edge keeps the last crossed edge even if it has none.
        if (neighbour != kNoNeighbour) next = neighbour;
      }
    }
    // No separating edge (the point on an edge line whose other signs disagree) or only boundary
    // edges crossed: the point is outside the mesh.
    if (mask == 0 || next == kNoNeighbour || step >= d.table25248_rows) {
      return boundary(awb, m, tri, exit_edge, px, py);
    }
    tri = next;
  }
}

// Below start[k] region k counts fully; between start[k] and end[k] it fades into region k + 1.
// With start 200, end 300 and an index of 225, w is 1 - 25 / 100 = 0.75. Past the last end, region
// 4 applies alone.
float awb_triadjgain_find_triangle_exp_index_region(_awb_internal_control* awb, int* r_offset,
                                                    int* b_offset) {
  awb_exp_region_tuning regions;
  awb_get_exp_index_regions(awb, &regions);
  const int64_t x = awb->bayer.current_exp_index;
  float w = 1.0f;
  *r_offset = 8;
  *b_offset = 9;
  for (int k = 0; k < 4; ++k) {
    if (x < regions.start[k]) {
      w = 1.0f;
    } else if (x < regions.end[k]) {
      // The bounds come from the tuning: their differences are taken in double.
      w = 1.0f - static_cast<float>(
                     (static_cast<double>(x) - static_cast<double>(regions.start[k])) /
                     (static_cast<double>(regions.end[k]) - static_cast<double>(regions.start[k])));
      if (!std::isfinite(w)) w = 1.0f;
    } else {
      continue;
    }
    *r_offset = 2 * k;
    *b_offset = 2 * k + 1;
    break;
  }
  if (regions.special_enable != 0) {
    const float metric = awb->aec_metric;
    // The metric overrides the exposure choice and is the one way to reach region 5, which is what
    // offset 8 with w below 1 mixes in. With low 10 and high 20 a metric of 12.5 gives w = 0.75;
    // above 20 region 5 counts alone.
    if (metric > regions.special_high) {
      w = 0.0f;
      *r_offset = 8;
      *b_offset = 9;
    } else if (metric > regions.special_low) {
      w = (metric - regions.special_high) / (regions.special_low - regions.special_high);
      *r_offset = 8;
      *b_offset = 9;
    }
  }
  return w;
}

// Adds the weighted corner factors to what the outputs already hold, so the caller must zero them
// first.
void awb_triadjgain_getTriangleGain(_awb_internal_control* awb, float w, int r_offset, int b_offset,
                                    float* r_factor, float* b_factor) {
  const Mesh m = mesh_of(awb);
  for (int k = 0; k < 3; ++k) {
    const int v = awb->tri_vertex_idx[k];
    *r_factor = static_cast<float>(*r_factor + awb->tri_weight[k] * vertex_factor(m, v, w, r_offset));
    *b_factor = static_cast<float>(*b_factor + awb->tri_weight[k] * vertex_factor(m, v, w, b_offset));
  }
}

void awb_triadjgain_getBoundaryTriangleGain(_awb_internal_control* awb, float w, int r_offset,
                                            int b_offset, float* r_factor, float* b_factor) {
  const Mesh m = mesh_of(awb);
  // Only the first weight is read; the two shares q and 1 - q add up to 1. The outputs are
  // accumulated here as well.
  const double q = awb->tri_weight[0];
  const int first = awb->tri_vertex_idx[0];
  const int second = awb->tri_vertex_idx[1];
  *r_factor = static_cast<float>(*r_factor + q * vertex_factor(m, first, w, r_offset) +
                                 (1.0 - q) * vertex_factor(m, second, w, r_offset));
  *b_factor = static_cast<float>(*b_factor + q * vertex_factor(m, first, w, b_offset) +
                                 (1.0 - q) * vertex_factor(m, second, w, b_offset));
}

void awb_process_compute_triangle_adjust_gain(_awb_internal_control* awb, float* r_factor,
                                              float* b_factor) {
  awb_frame_result_type& result = awb->bayer.frame_result;
  float gains[3] = {result.r_gain, result.g_gain, result.b_gain};
  if (result.valid == 0) {
    // When the decision is not valid, the point comes from last_wb, read in the order R, G, B.
    std::memcpy(gains, awb->last_wb, sizeof(gains));
    // Both values are divisors in the grid conversion; if one is not positive, the decision stays
    // as it was and the gains are refused below.
    if (gains[0] > 0.0f && gains[2] > 0.0f) {
      int rg_idx = 0;
      int bg_idx = 0;
      awb_bayer_float_to_grid_conversion(awb, gains[1] / gains[0], gains[1] / gains[2], &rg_idx, &bg_idx);
      int distance = 0;
      int light = kAwbLightNone;
      awb_bayer_grid_sample_distance(awb, &awb->bayer, rg_idx, bg_idx, &distance, &light);
      // Written to the frame result because awb_triadjgain_find_triangle takes the decision from
      // there, so the change outlives this call.
      result.decision = light;
    }
  }
  *r_factor = 0.0f;
  *b_factor = 0.0f;
  // The located gains must be positive too: last_wb of 0 would put the point at infinity.
  const bool usable = result.r_gain > 0.0f && result.g_gain > 0.0f && result.b_gain > 0.0f &&
                      gains[0] > 0.0f && gains[1] > 0.0f && gains[2] > 0.0f;
  // With unusable gains the short circuit skips the mesh check and its log message.
  if (!usable || awb_triadjgain_mesh_valid(awb) == 0) {
    *r_factor = 1.0f;
    *b_factor = 1.0f;
    return;
  }
  const int found = awb_triadjgain_find_triangle(awb, gains[0], gains[1], gains[2]);
  int r_offset = 0;
  int b_offset = 0;
  const float w = awb_triadjgain_find_triangle_exp_index_region(awb, &r_offset, &b_offset);
  if (found == 1) {
    // Both blend functions add to the factors, which is why these were set to zero above.
    awb_triadjgain_getTriangleGain(awb, w, r_offset, b_offset, r_factor, b_factor);
  } else {
    awb_triadjgain_getBoundaryTriangleGain(awb, w, r_offset, b_offset, r_factor, b_factor);
  }
  // Vertex values at the float range's end (or a point there) give no number: no adjustment.
  if (!std::isfinite(*r_factor) || !std::isfinite(*b_factor)) {
    AWB_LOG_ERROR("invalid tuning: triangle gain adjustment gave no finite factor, no adjustment");
    *r_factor = 1.0f;
    *b_factor = 1.0f;
  }
}
