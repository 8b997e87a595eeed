// The optimised depthwise and 1 x 1 convolutions on the shapes of the line front ends' and detectors'
// layers, each beside a plain gemmlowp GEMM with the same output stages and the same number of
// multiply-accumulates, and whole network runs per item. Items processed are multiply-accumulates
// for the kernels and batch items for the networks.
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "benchmark/benchmark.h"
#include "gemmlowp/public/gemmlowp.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace {

using quantized_ops::DenseDims;
using quantized_ops::Dims;
using quantized_ops::QuantizedConvParams;

// The layer shapes: (input depth, output depth, width, height) and the batch size.
struct Shape {
  // Field order matters: the rows of the table below are brace-initialised by position, and the
  // depth, width and height are handed to DenseDims in that order with the batch size last.
  int input_depth, output_depth, width, height;
};
// Benchmarks pick a row by state.range(0). The depthwise ones ignore output_depth, so the last two
// rows, both 64 deep on 16 x 16, give them the same work. A 6 x 28 row has 168 positions per batch
// item, a 16 x 16 row 256.
constexpr Shape kShapes[] = {
    {16, 64, 6, 28},     // front-end layer 1 (depthwise 16) and layer 2 (1 x 1 16 -> 64)
    {64, 64, 6, 28},     // front-end layers 3 to 14
    {256, 128, 16, 16},  // detector layers 1 and 2
    {128, 64, 16, 16},   // detector layers 3 and 4
    {64, 64, 16, 16},    // detector layers 5 to 19
    {64, 7, 16, 16},     // detector last layer
};

// One set of parameters serves the kernels and the GEMMs, so both sides do the same output
// arithmetic. Fields not set here keep the defaults of QuantizedConvParams, and Gemm reads those
// too.
QuantizedConvParams Params() {
  QuantizedConvParams p;
  // The offset is added to each stored weight before it is multiplied, so bytes 0 to 255 act as
  // -128 to 127.
  p.filter_offset = -128;
  // The multiplier is a fraction of 2^31, about 0.734, and the shift divides by a further 64,
  // about 0.0115 in all. An accumulator of 1000 becomes 734 and then 11.
  p.output_multiplier = 1577061559;
  p.output_shift = 6;
  return p;
}

// Made on first use and kept until the process ends. The limit of one thread applies to the
// kernels that take this context as well as to the GEMMs, so neither side gains from extra cores.
gemmlowp::GemmContext* SingleThreadContext() {
  static gemmlowp::GemmContext* context = [] {
    auto* c = new gemmlowp::GemmContext;
    c->set_max_num_threads(1);
    return c;
  }();
  return context;
}

// A GEMM of rows x depth by depth x cols with the convolutions' output stages.
void Gemm(const uint8_t* lhs_data, const uint8_t* rhs_data, const int32_t* bias, uint8_t* out,
          int rows, int depth, int cols, const QuantizedConvParams& p) {
  // With the left side stored by rows and the right side by columns, each result entry is the
  // product of two contiguous runs of `depth` bytes.
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(lhs_data, rows, depth);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(rhs_data, depth, cols);
  // By columns, the result keeps all output channels of one position next to each other.
  gemmlowp::MatrixMap<uint8_t, gemmlowp::MapOrder::ColMajor> result(out, rows, cols);
  typedef gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Col> ColVectorMap;
  gemmlowp::OutputStageBiasAddition<ColVectorMap> bias_stage;
  // The map only points at the caller's values: one bias per result row, which is one per output
  // channel, shared by all columns.
  bias_stage.bias_vector = ColVectorMap(bias, rows);
  gemmlowp::OutputStageScaleInt32ByFixedPointAndExponent scale_stage;
  scale_stage.result_fixedpoint_multiplier = p.output_multiplier;
  // The sign flips because output_shift counts a right shift while a positive gemmlowp exponent
  // multiplies: a shift of 6 is passed as -6.
  scale_stage.result_exponent = -p.output_shift;
  scale_stage.result_offset_after_shift = p.output_offset;
  gemmlowp::OutputStageClamp clamp_stage;
  clamp_stage.min = p.output_activation_min;
  clamp_stage.max = p.output_activation_max;
  // The stages run in tuple order. The bias has to reach the raw 32-bit sums before scaling, and
  // the clamp limits compare with values that already include the output offset.
  const auto pipeline = std::make_tuple(bias_stage, scale_stage, clamp_stage,
                                        gemmlowp::OutputStageSaturatingCastToUint8());
  // The filter is the left operand and the input the right one, hence the order of the offsets.
  // Swapping them would still compile but would shift the wrong operand.
  gemmlowp::GemmWithOutputPipeline<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
      SingleThreadContext(), lhs, rhs, &result, p.filter_offset, p.input_offset, pipeline);
}

// Gives state.range(0) as the row of kShapes and state.range(1) as the batch size: 6 rows by 2
// batches, 12 runs. A row added to the table is picked up through std::size.
void ShapeArgs(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < static_cast<int>(std::size(kShapes)); ++shape) {
    for (int batch : {8, 1}) b->Args({shape, batch});
  }
}

void BM_DepthwiseConv(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  // The same dims describe input and output, so width, height and depth are kept and the output
  // buffer can take the input's size.
  const Dims<4> dims = DenseDims(s.input_depth, s.width, s.height, n);
  const auto input = kernlet_testing::RandomBytes(s.input_depth * s.width * s.height * n, 1);
  // A 3 x 3 filter has 9 weights for each input channel; channels are not mixed.
  const auto filter = kernlet_testing::RandomBytes(9 * s.input_depth, 2);
  const std::vector<int32_t> bias(s.input_depth, 1000);
  std::vector<uint8_t> output(input.size());
  for (auto _ : state) {
    quantized_ops::DepthwiseConv(input.data(), dims, filter.data(),
                                 DenseDims(s.input_depth, 3, 3, 1), bias.data(), 1, 1, 1, Params(),
                                 output.data(), dims);
    benchmark::DoNotOptimize(output.data());
  }
  // Nine products per channel and position. Row 0 at batch 8 counts 9 * 16 * 168 * 8 = 193,536 per
  // iteration.
  state.SetItemsProcessed(state.iterations() * int64_t{9} * s.input_depth * s.width * s.height * n);
}

// The GEMM of the depthwise layer's multiply-accumulate shape: channels x 9 by 9 x positions.
void BM_DepthwiseShapedGemm(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  const int positions = s.width * s.height * n;
  const auto lhs = kernlet_testing::RandomBytes(9 * s.input_depth, 2);
  // Each position has a single column of 9 bytes that all channels share, whereas the depthwise
  // kernel reads each channel's own neighbourhood. The amount of arithmetic matches, the output
  // values do not.
  const auto rhs = kernlet_testing::RandomBytes(9 * positions, 1);
  const std::vector<int32_t> bias(s.input_depth, 1000);
  std::vector<uint8_t> output(s.input_depth * positions);
  for (auto _ : state) {
    Gemm(lhs.data(), rhs.data(), bias.data(), output.data(), s.input_depth, 9, positions, Params());
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{9} * s.input_depth * positions);
}

void BM_Conv1x1(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  const auto input = kernlet_testing::RandomBytes(s.input_depth * s.width * s.height * n, 1);
  // One weight for each pair of input and output channel. The filter dims put the input channels
  // innermost, which is the row order that the GEMM below expects of its left operand.
  const auto filter = kernlet_testing::RandomBytes(s.input_depth * s.output_depth, 2);
  const std::vector<int32_t> bias(s.output_depth, 1000);
  std::vector<uint8_t> output(s.output_depth * s.width * s.height * n);
  for (auto _ : state) {
    quantized_ops::Conv1x1(input.data(), DenseDims(s.input_depth, s.width, s.height, n),
                           filter.data(), DenseDims(s.input_depth, 1, 1, s.output_depth),
                           bias.data(), Params(), output.data(),
                           DenseDims(s.output_depth, s.width, s.height, n), SingleThreadContext());
    benchmark::DoNotOptimize(output.data());
  }
  // Each output value sums input_depth products: row 0 at batch 1 counts 16 * 64 * 168 = 172,032.
  state.SetItemsProcessed(state.iterations() * int64_t{s.input_depth} * s.output_depth * s.width *
                          s.height * n);
}
BENCHMARK(BM_Conv1x1)->Apply(ShapeArgs);

// The GEMM of the 1 x 1 layer's shape: output channels x input channels by input channels x
// positions.
void BM_Conv1x1ShapedGemm(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  const int positions = s.width * s.height * n;
  // Sizes and seeds are those of BM_Conv1x1, with the filter on the left and the input on the
  // right.
  const auto lhs = kernlet_testing::RandomBytes(s.input_depth * s.output_depth, 2);
  const auto rhs = kernlet_testing::RandomBytes(s.input_depth * positions, 1);
  const std::vector<int32_t> bias(s.output_depth, 1000);
  std::vector<uint8_t> output(s.output_depth * positions);
  for (auto _ : state) {
    Gemm(lhs.data(), rhs.data(), bias.data(), output.data(), s.output_depth, s.input_depth,
         positions, Params());
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{s.input_depth} * s.output_depth *
                          positions);
}
BENCHMARK(BM_Conv1x1ShapedGemm)->Apply(ShapeArgs);

// A whole network run on random weights; items processed are batch items.
void BM_NetworkRun(benchmark::State& state) {
  using namespace ocr::glyphon;
  // Here the first argument is the network's enum value, used directly as the index into
  // kKernletNetworks, not a row of kShapes.
  const auto index = static_cast<KernletNetworkIndex>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const KernletNetworkInfo& info = kKernletNetworks[index];
  // The architecture must describe the same network as `info`, because the blob is built from
  // both. An input width of 256 selects a detector, and the index then separates the mini detector
  // from the others, since the width cannot.
  const KernletArchitecture& arch = info.input_width == 256
                                        ? (index == kKernletRpnDetectorGraySpaceToDepthMiniQuantized
                                               ? RpnDetectorMiniArchitecture()
                                               : RpnDetectorArchitecture())
                                        : LineFrontEndArchitecture();
  // Declared before the model, so it is destroyed after it and its bytes stay valid for the
  // model's whole life.
  const auto blob = kernlet_testing::MakeRandomBlob(info, arch, 3);
  std::unique_ptr<KernletModelInterface> model =
      CreateKernletModel(info.registered_name, blob.data(), blob.size());
  if (model == nullptr) {
    state.SkipWithError("network not made");
    return;
  }
  Dims<4> in, out;
  model->InputDims(&in);
  model->OutputDims(&out);
  // strides[3] is the distance between batch items, so times n it gives the bytes of the whole
  // batch. The cast makes the product size_t.
  const auto input = kernlet_testing::RandomBytes(static_cast<size_t>(in.strides[3]) * n, 4);
  std::vector<uint8_t> output(static_cast<size_t>(out.strides[3]) * n);
  // Scratch grows with the batch and is allocated once, outside the timed loop, so a run's time
  // holds no allocation made here.
  AlignedBlob scratch = AlignedAlloc(64, static_cast<size_t>(model->ScratchBytesPerBatch()) * n);
  for (auto _ : state) {
    model->Run(input.data(), output.data(), scratch.get(), SingleThreadContext(), n);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(info.model_name);
}
void NetworkRunArgs(benchmark::internal::Benchmark* b) {
  using namespace ocr::glyphon;
  // Three line front ends and three detectors, each at both batch sizes, make 12 runs.
  for (int index :
       {kKernletJaConv, kKernletLatinConvQuant, kKernletZhConv,
        kKernletRpnDetectorGraySpaceToDepthQuantized,
        kKernletRpnDetectorGraySpaceToDepthQuantizedV2,
        kKernletRpnDetectorGraySpaceToDepthMiniQuantized}) {
    for (int batch : {8, 1}) b->Args({index, batch});
  }
}

}  // namespace

// Each kernel and its GEMM are registered with the same argument function, so every system line
// has a baseline line with equal arguments. The hooks given to RunBenchmarks just return true
// because each benchmark builds its own operands.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("depthwise/system", BM_DepthwiseConv)->Apply(ShapeArgs);
  bench::Register("depthwise/gemm", BM_DepthwiseShapedGemm)->Apply(ShapeArgs);
  bench::Register("conv1x1/system", BM_Conv1x1)->Apply(ShapeArgs);
  bench::Register("conv1x1/gemm", BM_Conv1x1ShapedGemm)->Apply(ShapeArgs);
  bench::Register("kernlet_network/system", BM_NetworkRun)->Apply(NetworkRunArgs);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
