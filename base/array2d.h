// A two-dimensional array of values stored row by row.
#ifndef BASE_ARRAY2D_H_
#define BASE_ARRAY2D_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/logging.h"

template <typename T>
class Array2d {
 public:
  Array2d() = default;
  // A width by height array of `fill`.
  Array2d(int32_t width, int32_t height, const T& fill = T())
      : width_(width), height_(height), values_(static_cast<size_t>(width) * height, fill) {
    CHECK_GE(width, 0);
    CHECK_GE(height, 0);
  }
  // One row per inner list; every row has the length of the first.
  Array2d(std::initializer_list<std::initializer_list<T>> rows)
      : width_(rows.size() == 0 ? 0 : static_cast<int32_t>(rows.begin()->size())),
        height_(static_cast<int32_t>(rows.size())) {
    for (const std::initializer_list<T>& inner_list : rows) {
      CHECK(inner_list.size() == static_cast<size_t>(width_));
      values_.insert(values_.end(), inner_list.begin(), inner_list.end());
    }
  }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // The cell (x, y), at index x + y * width.
  T& operator()(int32_t x, int32_t y) { return values_[Index(x, y)]; }
  const T& operator()(int32_t x, int32_t y) const { return values_[Index(x, y)]; }
  const std::vector<T>& values() const { return values_; }

 private:
  size_t Index(int32_t x, int32_t y) const {
    CHECK(x >= 0 && x < width_ && y >= 0 && y < height_);
    return static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width_);
  }

  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<T> values_;
};

#endif  // BASE_ARRAY2D_H_
