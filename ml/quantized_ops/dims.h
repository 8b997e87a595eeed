// The shape record of the quantised kernels: sizes and element strides, innermost dimension first.
#ifndef ML_QUANTIZED_OPS_DIMS_H_
#define ML_QUANTIZED_OPS_DIMS_H_

namespace quantized_ops {

// For N = 4: index 0 is the depth (channels), 1 the width, 2 the height, 3 the batch.
template <int N>
struct Dims {
  int sizes[N];
  int strides[N];
};

// The dense record of depth x width x height x batch: strides[0] = 1 and every further stride the
// product of the sizes inside it.
inline Dims<4> DenseDims(int depth, int width, int height, int batch) {
  Dims<4> dims;
  dims.sizes[0] = depth;
  dims.sizes[1] = width;
  dims.sizes[2] = height;
  dims.sizes[3] = batch;
  dims.strides[0] = 1;
  dims.strides[1] = depth;
  dims.strides[2] = depth * width;
  dims.strides[3] = depth * width * height;
  return dims;
}

inline bool operator==(const Dims<4>& a, const Dims<4>& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.sizes[i] != b.sizes[i] || a.strides[i] != b.strides[i]) return false;
  }
  return true;
}

}  // namespace quantized_ops

#endif  // ML_QUANTIZED_OPS_DIMS_H_
