// The bayer grid the white-balance fuzz targets read from their input: region counts and sizes from
// five header bytes, the region records repeating the given bytes until the total is filled.
#ifndef FUZZ_AWB_FUZZ_GRID_H_
#define FUZZ_AWB_FUZZ_GRID_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/camera/stats_bayer_grid.h"

// Header: horizontal and vertical region counts; 0 for a total of horizontal x vertical, any other
// value a total of that value times 16; region width and height. `regions` holds the records the
// grid points at.
inline StatsBayerGrid MakeFuzzGrid(const uint8_t* header, uint8_t bit_depth, bool two_sets, const uint8_t* fill,
                                   size_t fill_size, std::vector<uint8_t>* regions) {
  StatsBayerGrid grid{};
  grid.horizontalRegions = header[0];
  grid.verticalRegions = header[1];
  grid.totalRegions = header[2] == 0 ? static_cast<uint32_t>(header[0]) * header[1] : header[2] * 16u;
  grid.regionWidth = header[3];
  grid.regionHeight = header[4];
  grid.bitDepth = bit_depth;
  grid.flags = two_sets ? kStatsBayerGridTwoSetsFlag : 0u;
  regions->assign(static_cast<size_t>(grid.totalRegions) * grid.RecordBytes(), 0);
  if (fill_size > 0) {
    for (size_t k = 0; k < regions->size(); ++k) (*regions)[k] = fill[k % fill_size];
  }
  grid.regionData = regions->data();
  return grid;
}

#endif  // FUZZ_AWB_FUZZ_GRID_H_
