// Speed of the recurrent networks' kernels beside plain gemmlowp GEMMs of the same shapes and
// output stages, measured in the same run:
// - lstm_cell/system/<network>/<layer>/<batch> beside lstm_cell/gemm (the gate matrix product
//   alone, with bias, fixed-point scaling and the int16 cast): items are multiply-accumulates.
// - fully_connected/system/<layer>/<batch> beside fully_connected/gemm for the Japanese logits and
//   the Chinese bottleneck and logits: items are multiply-accumulates.
// - lstm_network_step/system/<network>/<batch>: one Run (one time step) of a whole network, beside
//   lstm_network_step/gemms, the network's matrix products alone; items are sequences.
// Networks: 0 Japanese, 1 Latin, 2 Chinese, 3 script classifier.
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "benchmark/benchmark.h"
#include "gemmlowp/public/gemmlowp.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace {

using ocr::glyphon::KernletFullyConnectedLayer;
using ocr::glyphon::KernletLstmArchitecture;
using ocr::glyphon::KernletLstmLayer;
using ocr::glyphon::KernletNetworkIndex;

// The order must match the array in Architecture: BM_NetworkStep uses one number to take the
// network's info from here and its layers from there.
constexpr KernletNetworkIndex kNetworks[] = {
    ocr::glyphon::kKernletJaLstm, ocr::glyphon::kKernletLatinLstmQuant,
    ocr::glyphon::kKernletZhLstm, ocr::glyphon::kKernletScriptLstm};

// The networks are function statics, built on the first call and alive until the process ends, so
// callers can keep the reference for a whole benchmark. Only the small array of pointers is
// rebuilt on each call. `network` must be 0 to 3; it is not checked.
const KernletLstmArchitecture& Architecture(int network) {
  static const ocr::glyphon::KernletJaLstm ja;
  static const ocr::glyphon::KernletLatinLstmQuant latin;
  static const ocr::glyphon::KernletZhLstm zh;
  static const ocr::glyphon::KernletScriptLstm script;
  const ocr::glyphon::KernletLstmNetwork* networks[] = {&ja, &latin, &zh, &script};
  return networks[network]->architecture();
}

// The system kernels and the GEMMs get this same context, so both are held to one thread. It is
// never deleted.
gemmlowp::GemmContext* SingleThreadContext() {
  static gemmlowp::GemmContext* context = [] {
    auto* c = new gemmlowp::GemmContext;
    c->set_max_num_threads(1);
    return c;
  }();
  return context;
}

// A GEMM rows x depth x cols with bias, fixed-point scaling (`exponent`: positive multiplies) and
// the saturating cast to the result type as its output stages (for uint8 also the clamp).
template <typename Result>
void Gemm(const uint8_t* lhs_data, const uint8_t* rhs_data, const int32_t* bias, Result* out,
          int rows, int depth, int cols, int32_t lhs_offset, int32_t rhs_offset,
          int32_t multiplier, int exponent, int32_t result_offset) {
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(lhs_data, rows, depth);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(rhs_data, depth, cols);
  gemmlowp::MatrixMap<Result, gemmlowp::MapOrder::ColMajor> result(out, rows, cols);
  typedef gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Col> ColVectorMap;
  gemmlowp::OutputStageBiasAddition<ColVectorMap> bias_stage;
  // One bias per row, read from the caller's array, which must hold `rows` values.
  bias_stage.bias_vector = ColVectorMap(bias, rows);
  gemmlowp::OutputStageScaleInt32ByFixedPointAndExponent scale_stage;
  scale_stage.result_fixedpoint_multiplier = multiplier;
  // Passed through unchanged: the LSTM layers store an exponent of this sign, while the
  // fully-connected callers negate their right shift first.
  scale_stage.result_exponent = exponent;
  scale_stage.result_offset_after_shift = result_offset;
  // The choice is made at compile time, so only the pipeline that ends in the right result type is
  // instantiated. The int16 form needs no clamp, as its cast already limits values to -32768 to
  // 32767.
  if constexpr (sizeof(Result) == 2) {
    const auto pipeline =
        std::make_tuple(bias_stage, scale_stage, gemmlowp::OutputStageSaturatingCastToInt16());
    gemmlowp::GemmWithOutputPipeline<uint8_t, Result, gemmlowp::DefaultL8R8BitDepthParams>(
        SingleThreadContext(), lhs, rhs, &result, lhs_offset, rhs_offset, pipeline);
  } else {
    gemmlowp::OutputStageClamp clamp_stage;
    // The full uint8 range leaves the values as the saturating cast would give them, but keeps the
    // clamp stage in the measured work.
    clamp_stage.min = 0;
    clamp_stage.max = 255;
    const auto pipeline = std::make_tuple(bias_stage, scale_stage, clamp_stage,
                                          gemmlowp::OutputStageSaturatingCastToUint8());
    gemmlowp::GemmWithOutputPipeline<uint8_t, Result, gemmlowp::DefaultL8R8BitDepthParams>(
        SingleThreadContext(), lhs, rhs, &result, lhs_offset, rhs_offset, pipeline);
  }
}

// The random operands of one LSTM layer for n sequences.
struct CellOperands {
  // The weights form 4 * units rows, one block of units for each of the four gates, by input_depth
  // + units columns: the layer's input joined to its previous activations. With input_depth 64 and
  // units 32 that is 128 rows by 96 columns. The initialisers follow the order in which the
  // members are declared.
  CellOperands(const KernletLstmLayer& l, int n)
      : input(kernlet_testing::RandomBytes(l.input_depth * n, 1)),
        prev_activ(kernlet_testing::RandomBytes(l.units * n, 2)),
        weights(kernlet_testing::RandomBytes(4 * l.units * (l.input_depth + l.units), 3)),
        bias(4 * l.units, 1000),
        prev_state(l.units * n, 1000),
        state(l.units * n),
        gates(4 * l.units * n),
        activ(l.units * n),
        concat((l.input_depth + l.units) * n) {}
  std::vector<uint8_t> input, prev_activ, weights;
  std::vector<int32_t> bias;
  // The cell state and the gate values are 16-bit, while activations and weights are bytes.
  // `gates` holds 4 * units values per sequence, the result size of the gate product.
  std::vector<int16_t> prev_state, state, gates;
  // `concat` starts as zeros. LstmCell gets it as a buffer beside its outputs, and the gate GEMM
  // reads it as its right operand, where its shape sets the amount of work.
  std::vector<uint8_t> activ, concat;
};

// The products of the gate matrix alone: 4 * units rows, input_depth + units deep, n columns. The
// leading int64_t makes the whole product 64-bit. With units 32, input_depth 64 and n 8 it is 4 *
// 32 * 96 * 8 = 98,304.
int64_t GateMacs(const KernletLstmLayer& l, int n) {
  return int64_t{4} * l.units * (l.input_depth + l.units) * n;
}

// Four networks, two LSTM layers each and three batch sizes make 24 runs. The arguments are read
// back as state.range(0), (1) and (2) in this order.
void CellArgs(benchmark::internal::Benchmark* b) {
  for (int network = 0; network < 4; ++network) {
    for (int layer = 0; layer < 2; ++layer) {
      for (int batch : {1, 8, 32}) b->Args({network, layer, batch});
    }
  }
}

void BM_LstmCell(benchmark::State& state) {
  const KernletLstmLayer& l = Architecture(state.range(0)).lstm[state.range(1)];
  const int n = static_cast<int>(state.range(2));
  CellOperands o(l, n);
  quantized_ops::LstmCellParams p;
  // Only the layer's own quantisation values are set; other parameters keep the defaults of
  // LstmCellParams.
  p.weights_zero_point = l.weights_zero_point;
  p.accum_multiplier = l.accum_multiplier;
  p.accum_exponent = l.accum_exponent;
  for (auto _ : state) {
    // The new state and activations go to buffers of their own and are not fed back, so each
    // iteration computes the same step from the same operands.
    quantized_ops::LstmCell<4>(o.input.data(), l.input_depth, o.prev_activ.data(),
                               o.weights.data(), o.bias.data(), o.prev_state.data(), l.units, n, p,
                               o.state.data(), o.activ.data(), o.concat.data(), o.gates.data(),
                               SingleThreadContext());
    benchmark::DoNotOptimize(o.activ.data());
  }
  // Only the gate products are counted, as in BM_GateGemm. Whatever else the cell computes
  // therefore shows as a lower rate than the GEMM's, not as more items.
  state.SetItemsProcessed(state.iterations() * GateMacs(l, n));
}

void BM_GateGemm(benchmark::State& state) {
  const KernletLstmLayer& l = Architecture(state.range(0)).lstm[state.range(1)];
  const int n = static_cast<int>(state.range(2));
  CellOperands o(l, n);
  for (auto _ : state) {
    // gemmlowp adds offsets, so zero points are passed negated: a concat byte of 128 counts as 0
    // and a byte of 0 as -128. The int16 result is centred on zero and needs no result offset.
    Gemm<int16_t>(o.weights.data(), o.concat.data(), o.bias.data(), o.gates.data(), 4 * l.units,
                  l.input_depth + l.units, n, -l.weights_zero_point, -128, l.accum_multiplier,
                  l.accum_exponent, 0);
    benchmark::DoNotOptimize(o.gates.data());
  }
  state.SetItemsProcessed(state.iterations() * GateMacs(l, n));
}

// Fully-connected layers measured: (network, index in its table).
constexpr int kFullyConnected[][2] = {{0, 0}, {2, 0}, {2, 1}};

// For example `which` 2 selects {2, 1}: network 2, the Chinese one, and the second entry of its
// fully-connected table.
const KernletFullyConnectedLayer& FullyConnectedLayer(int which) {
  return Architecture(kFullyConnected[which][0]).fully_connected[kFullyConnected[which][1]];
}

void FullyConnectedArgs(benchmark::internal::Benchmark* b) {
  // The bound must stay equal to the number of rows in kFullyConnected, since FullyConnectedLayer
  // does not check its index.
  for (int which = 0; which < 3; ++which) {
    for (int batch : {1, 8, 32}) b->Args({which, batch});
  }
}

void BM_FullyConnected(benchmark::State& state) {
  const KernletFullyConnectedLayer& fc = FullyConnectedLayer(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const auto input = kernlet_testing::RandomBytes(fc.input_depth * n, 1);
  const auto weights = kernlet_testing::RandomBytes(fc.input_depth * fc.output_depth, 2);
  const std::vector<int32_t> bias(fc.output_depth, 1000);
  std::vector<uint8_t> output(fc.output_depth * n);
  quantized_ops::QuantizedConvParams p;
  // The two operand offsets are negated zero points because they are added to the stored bytes.
  // The output zero point keeps its sign, as it is added to the result after scaling.
  p.input_offset = -fc.input_zero_point;
  p.filter_offset = -fc.weights_zero_point;
  p.output_offset = fc.output_zero_point;
  p.output_multiplier = fc.multiplier;
  p.output_shift = fc.shift;
  for (auto _ : state) {
    quantized_ops::FullyConnected(input.data(), fc.input_depth, n, weights.data(),
                                  fc.output_depth, bias.data(), p, output.data(),
                                  SingleThreadContext());
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{fc.input_depth} * fc.output_depth * n);
}

void BM_FullyConnectedGemm(benchmark::State& state) {
  const KernletFullyConnectedLayer& fc = FullyConnectedLayer(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const auto input = kernlet_testing::RandomBytes(fc.input_depth * n, 1);
  const auto weights = kernlet_testing::RandomBytes(fc.input_depth * fc.output_depth, 2);
  const std::vector<int32_t> bias(fc.output_depth, 1000);
  std::vector<uint8_t> output(fc.output_depth * n);
  for (auto _ : state) {
    // Weights are the left operand with one row per output, and each column of the right operand
    // is one sequence's input. The sizes and seeds match BM_FullyConnected, and fc.shift is
    // negated because Gemm takes an exponent whose positive values multiply.
    Gemm<uint8_t>(weights.data(), input.data(), bias.data(), output.data(), fc.output_depth,
                  fc.input_depth, n, -fc.weights_zero_point, -fc.input_zero_point, fc.multiplier,
                  -fc.shift, fc.output_zero_point);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{fc.input_depth} * fc.output_depth * n);
}

// The first argument is a position in kNetworks, 0 to 3, not a KernletNetworkIndex value. With
// three batch sizes this gives 12 runs.
void NetworkArgs(benchmark::internal::Benchmark* b) {
  for (int network = 0; network < 4; ++network) {
    for (int batch : {1, 8, 32}) b->Args({network, batch});
  }
}

void BM_NetworkStep(benchmark::State& state) {
  const ocr::glyphon::KernletNetworkInfo& info =
      ocr::glyphon::kKernletNetworks[kNetworks[state.range(0)]];
  const int n = static_cast<int>(state.range(1));
  // Info and architecture must belong to the same network, which the shared argument ensures. The
  // blob is declared before the model and so outlives it.
  const std::vector<uint8_t> blob =
      kernlet_testing::MakeRandomLstmBlob(info, Architecture(state.range(0)), 5);
  std::unique_ptr<ocr::glyphon::KernletModelInterface> model =
      ocr::glyphon::CreateKernletModel(info.registered_name, blob.data(), blob.size());
  ocr::glyphon::AlignedBlob scratch =
      ocr::glyphon::AlignedAlloc(64, static_cast<size_t>(info.scratch_bytes_per_batch) * n);
  // The recurrent state lives in the scratch buffer, so it must be reset for all n sequences
  // before the first Run. It is not reset inside the loop: each iteration is the next time step,
  // starting from the state the last one left.
  model->ResetLstmState(scratch.get(), n);
  // Every network is given 384 input bytes per sequence, whatever its type. A network with a wider
  // input would need a larger buffer here.
  const auto input = kernlet_testing::RandomBytes(384 * n, 6);
  std::vector<uint8_t> output(static_cast<size_t>(info.output_depth) * n);
  for (auto _ : state) {
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!model->Run(input.data(), output.data(), scratch.get(), SingleThreadContext(), n)) {
      state.SkipWithError("Run failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The matrix products of one step of the network alone: both gate products and every
// fully-connected layer.
void BM_NetworkGemms(benchmark::State& state) {
  const KernletLstmArchitecture& arch = Architecture(state.range(0));
  const int n = static_cast<int>(state.range(1));
  // Each layer gets operands of its own because the sizes follow from that layer's input depth and
  // units.
  CellOperands layer1(arch.lstm[0], n), layer2(arch.lstm[1], n);
  // The push_back below fills this by position. Input, weights and output share one type, so a
  // changed field order would mix them up without a compile error.
  struct FcOperands {
    std::vector<uint8_t> input, weights, output;
    std::vector<int32_t> bias;
  };
  std::vector<FcOperands> fcs;
  for (int i = 0; i < arch.num_fully_connected; ++i) {
    const KernletFullyConnectedLayer& fc = arch.fully_connected[i];
    fcs.push_back({kernlet_testing::RandomBytes(fc.input_depth * n, 1),
                   kernlet_testing::RandomBytes(fc.input_depth * fc.output_depth, 2),
                   std::vector<uint8_t>(fc.output_depth * n),
                   std::vector<int32_t>(fc.output_depth, 1000)});
  }
  for (auto _ : state) {
    for (CellOperands* o : {&layer1, &layer2}) {
      // The address tells which layer the operands belong to, so that sizes and offsets come from
      // the same layer as the buffers.
      const KernletLstmLayer& l = o == &layer1 ? arch.lstm[0] : arch.lstm[1];
      Gemm<int16_t>(o->weights.data(), o->concat.data(), o->bias.data(), o->gates.data(),
                    4 * l.units, l.input_depth + l.units, n, -l.weights_zero_point, -128,
                    l.accum_multiplier, l.accum_exponent, 0);
    }
    for (int i = 0; i < arch.num_fully_connected; ++i) {
      const KernletFullyConnectedLayer& fc = arch.fully_connected[i];
      Gemm<uint8_t>(fcs[i].weights.data(), fcs[i].input.data(), fcs[i].bias.data(),
                    fcs[i].output.data(), fc.output_depth, fc.input_depth, n,
                    -fc.weights_zero_point, -fc.input_zero_point, fc.multiplier, -fc.shift,
                    fc.output_zero_point);
    }
    benchmark::DoNotOptimize(layer2.gates.data());
  }
  // Items are sequences, as in BM_NetworkStep, so the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// Each pair shares its argument function, so a system run and its GEMM run have the same network,
// layer and batch. The hooks do no work, since operands are built inside the benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("lstm_cell/system", BM_LstmCell)->Apply(CellArgs);
  bench::Register("lstm_cell/gemm", BM_GateGemm)->Apply(CellArgs);
  bench::Register("fully_connected/system", BM_FullyConnected)->Apply(FullyConnectedArgs);
  bench::Register("fully_connected/gemm", BM_FullyConnectedGemm)->Apply(FullyConnectedArgs);
  bench::Register("lstm_network_step/system", BM_NetworkStep)->Apply(NetworkArgs);
  bench::Register("lstm_network_step/gemms", BM_NetworkGemms)->Apply(NetworkArgs);
  return bench::RunBenchmarks([] { return true; }, [] { return true; });
}
