/*
 * Runs one time step of a two-layer quantised LSTM, then its fully-connected layers and softmax
 * heads, driven by constant tables for four networks. State and activation stay in scratch between
 * steps, so ResetLstmState must come before the first step of a new batch, and the batch size must
 * stay the same until the next reset because every region offset is multiplied by it. The other
 * regions hold temporary results and are reused within a step as soon as their contents have been
 * consumed.
 */
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"

#include <cstdint>
#include <cstring>

namespace ocr {
namespace glyphon {
namespace {

// input depth, units, weights at, bias at, weights zero point, accumulator multiplier and
// exponent; regions S, A, A's reset fill, new activation, new state, concatenation, gates.
constexpr KernletLstmLayer kJaLayer1 = {384, 128, 0, 262144, 169, 1287741376, 2,
                                        0, 256, 128, 768, 896, 1152, 1664};
// Layer 2 writes its new activation at 896, clear of layer 1's at 768, which it is still reading
// as input. The offsets chain: 4 x 128 x (128 + 128) = 131072 weight bytes from 264192 end at the
// bias, 395264.
constexpr KernletLstmLayer kJaLayer2 = {128, 128, 264192, 395264, 123, 1819466266, 2,
                                        384, 640, 128, 896, 1024, 1280, 1536};
constexpr KernletLstmLayer kZhLayer1 = {384, 128, 0, 262144, 97, 1123849140, 2,
                                        0, 256, 128, 768, 896, 1152, 1664};
constexpr KernletLstmLayer kZhLayer2 = {128, 128, 264192, 395264, 118, 1596058283, 2,
                                        384, 640, 128, 896, 1024, 1280, 1536};
// The Latin activation blocks are 96 bytes per sequence, but a reset fills 128 x n bytes of each.
constexpr KernletLstmLayer kLatinLayer1 = {384, 96, 0, 184320, 138, 1166077261, 2,
                                           0, 192, 128, 640, 768, 960, 1472};
// Layer 1's reset fill covers 192 to 320 and ends exactly where this layer's state begins; this
// layer's fill ends at 640, where layer 1's new activation starts.
constexpr KernletLstmLayer kLatinLayer2 = {96, 96, 185856, 259584, 161, 1192696346, 2,
                                           320, 512, 128, 768, 896, 1088, 1280};
constexpr KernletLstmLayer kScriptLayer1 = {384, 64, 0, 114688, 129, 1090750601, 0,
                                            0, 128, 64, 384, 448, 576, 1024};
constexpr KernletLstmLayer kScriptLayer2 = {64, 64, 115712, 148480, 117, 1419120206, 0,
                                            192, 320, 64, 448, 512, 640, 768};

// input -> output depth, input and output regions, weights at, bias at, zero points of input,
// weights and output, multiplier, right shift.
constexpr KernletFullyConnectedLayer kJaLogits[] = {
    {128, 3667, 896, 1024, 397312, 866688, 128, 77, 78, 1710358528, 9},
};
constexpr KernletFullyConnectedLayer kLatinLogits[] = {
    {96, 304, 768, 896, 261120, 290304, 128, 108, 78, 1187726966, 8},
};
// The first row narrows 128 values to 64 and the second expands them to the 7083 classes. The
// second must read the region and the zero point, 85, that the first writes.
constexpr KernletFullyConnectedLayer kZhBottleneckAndLogits[] = {
    {128, 64, 896, 768, 879232, 878976, 128, 114, 85, 1565745067, 8},
    {64, 7083, 768, 832, 397312, 850624, 85, 120, 85, 1096486575, 7},
};
constexpr KernletFullyConnectedLayer kScriptHeads[] = {
    {64, 12, 448, 384, 149824, 150592, 128, 119, 85, 1348361131, 8},  // head A
    {64, 4, 448, 512, 149504, 149760, 128, 116, 85, 1178996992, 8},   // head B
};

constexpr KernletSoftmaxHead kRecognizerLogits[] = {{0, kToOutput}};
// Index 1 picks the class scores; the bottleneck in row 0 gets no softmax.
constexpr KernletSoftmaxHead kZhLogits[] = {{1, kToOutput}};
// Head A's scores go to 448 x n, head B's to 384 x n (over head A's consumed logits); each
// sequence's output is then its 12 head-A scores followed by its 4 head-B scores.
constexpr KernletSoftmaxHead kScriptSoftmax[] = {{0, 448}, {1, 384}};

constexpr quantized_ops::SoftmaxParams kSoftmaxJaLatin = {1751672936, 23, -248};
constexpr quantized_ops::SoftmaxParams kSoftmaxZhScript = {1616928864, 23, -248};

// The last number follows from the tables: the logits bias starts at 866688 and holds 3667 int32
// values, 14668 bytes, ending at 881356.
const KernletLstmArchitecture kJa = {
    {kJaLayer1, kJaLayer2}, kJaLogits, 1, kRecognizerLogits, 1, kSoftmaxJaLatin, 881356};
const KernletLstmArchitecture kLatin = {
    {kLatinLayer1, kLatinLayer2}, kLatinLogits, 1, kRecognizerLogits, 1, kSoftmaxJaLatin, 291520};
const KernletLstmArchitecture kZh = {
    {kZhLayer1, kZhLayer2}, kZhBottleneckAndLogits, 2, kZhLogits, 1, kSoftmaxZhScript, 887424};
const KernletLstmArchitecture kScript = {
    {kScriptLayer1, kScriptLayer2}, kScriptHeads, 2, kScriptSoftmax, 2, kSoftmaxZhScript, 150640};

// The region is a byte offset, scaled before the cast; the result must be suitably aligned for
// int16.
int16_t* Int16Region(uint8_t* scratch, int region, int n) {
  return reinterpret_cast<int16_t*>(scratch + region * n);
}

}  // namespace

void KernletLstmNetwork::ResetLstmState(uint8_t* scratch, int batch_size) const {
  // A negative count would turn into a huge memset length.
  if (batch_size < 1) return;
  for (const KernletLstmLayer& layer : architecture().lstm) {
    // Two bytes per unit, as the state is int16.
    memset(scratch + layer.state_region * batch_size, 0, 2 * layer.units * batch_size);
    memset(scratch + layer.activ_region * batch_size, 128, layer.activ_fill * batch_size);
  }
}

bool KernletLstmNetwork::CheckPayload(const uint8_t* payload) const {
  const KernletLstmArchitecture& arch = architecture();
  for (int i = 0; i < 2; ++i) {
    const KernletLstmLayer& layer = arch.lstm[i];
    // One bias for each of the 4 x units outputs, each summing input depth + units products: 512
    // biases over 512 products in the first Japanese layer.
    if (!BiasesInRange(payload + layer.bias_at, 4 * layer.units, layer.input_depth + layer.units, info(), "LSTM",
                       i)) {
      return false;
    }
  }
  for (int i = 0; i < arch.num_fully_connected; ++i) {
    const KernletFullyConnectedLayer& fc = arch.fully_connected[i];
    if (!BiasesInRange(payload + fc.bias_at, fc.output_depth, fc.input_depth, info(), "fully-connected", i)) {
      return false;
    }
  }
  return true;
}

void KernletLstmNetwork::RunLayers(const uint8_t* payload, const uint8_t* input, uint8_t* output,
                                   uint8_t* scratch, gemmlowp::GemmContext* gemm_context,
                                   int batch_size) const {
  const KernletLstmArchitecture& arch = architecture();
  const int n = batch_size;
  const uint8_t* step_input = input;
  // Layer order matters, since the second layer's input is what the first has just produced.
  for (const KernletLstmLayer& layer : arch.lstm) {
    quantized_ops::LstmCellParams params;
    params.weights_zero_point = layer.weights_zero_point;
    params.accum_multiplier = layer.accum_multiplier;
    params.accum_exponent = layer.accum_exponent;
    uint8_t* state = scratch + layer.state_region * n;
    uint8_t* activ = scratch + layer.activ_region * n;
    uint8_t* new_state = scratch + layer.new_state_region * n;
    uint8_t* new_activ = scratch + layer.new_activ_region * n;
    // The cell reads the old state and activation while writing the new ones to separate regions,
    // so the kept blocks are untouched until it returns.
    quantized_ops::LstmCell<4>(
        step_input, layer.input_depth, activ, payload + layer.weights_at,
        reinterpret_cast<const int32_t*>(payload + layer.bias_at),
        reinterpret_cast<const int16_t*>(state), layer.units, n, params,
        reinterpret_cast<int16_t*>(new_state), new_activ, scratch + layer.concat_region * n,
        Int16Region(scratch, layer.gates_region, n), gemm_context);
    // Only now is the result carried over to the kept blocks, where the next Run finds it.
    memcpy(state, new_state, 2 * layer.units * n);
    memcpy(activ, new_activ, layer.units * n);
    // The next layer steps on this layer's new activation.
    step_input = new_activ;
  }
  // Run strictly in table order: a later layer may read an earlier one's output, as the Chinese
  // logits do, and both script heads read the same LSTM activation.
  for (int i = 0; i < arch.num_fully_connected; ++i) {
    const KernletFullyConnectedLayer& fc = arch.fully_connected[i];
    quantized_ops::QuantizedConvParams params;
    params.input_offset = -fc.input_zero_point;
    params.filter_offset = -fc.weights_zero_point;
    // The output keeps a nonzero zero point here, unlike in the convolution layers, so negative
    // logits remain representable.
    params.output_offset = fc.output_zero_point;
    params.output_multiplier = fc.multiplier;
    params.output_shift = fc.shift;
    quantized_ops::FullyConnected(scratch + fc.input_region * n, fc.input_depth, n,
                                  payload + fc.weights_at, fc.output_depth,
                                  reinterpret_cast<const int32_t*>(payload + fc.bias_at), params,
                                  scratch + fc.output_region * n, gemm_context);
  }
  // Set once a head has written to scratch; row_bytes grows to the full output row, 12 + 4 = 16
  // for the script classifier.
  bool gathered = false;
  int row_bytes = 0;
  for (int h = 0; h < arch.num_heads; ++h) {
    const KernletSoftmaxHead& head = arch.heads[h];
    const KernletFullyConnectedLayer& fc = arch.fully_connected[head.fully_connected];
    // A scratch head may land on data that is already used up: head A's scores replace the
    // activation both script heads have read, so every fully-connected layer has to finish before
    // the first softmax.
    uint8_t* scores = head.region == kToOutput ? output : scratch + head.region * n;
    quantized_ops::Softmax(scratch + fc.output_region * n, fc.output_depth, n, arch.softmax,
                           scores);
    gathered = gathered || head.region != kToOutput;
    row_bytes += fc.output_depth;
  }
  // A head that wrote straight to the output leaves nothing to gather.
  if (!gathered) return;
  // Heads in scratch: each sequence's output row is its scores of every head in turn.
  int at = 0;
  for (int h = 0; h < arch.num_heads; ++h) {
    const KernletSoftmaxHead& head = arch.heads[h];
    const int classes = arch.fully_connected[head.fully_connected].output_depth;
    for (int b = 0; b < n; ++b) {
      // For the second sequence of the script classifier, head B's scores go from byte 4 of its
      // region to output byte 1 x 16 + 12 = 28.
      memcpy(output + b * row_bytes + at, scratch + head.region * n + b * classes, classes);
    }
    at += classes;
  }
}

const KernletNetworkInfo& KernletJaLstm::info() const { return kKernletNetworks[kKernletJaLstm]; }
const KernletLstmArchitecture& KernletJaLstm::architecture() const { return kJa; }

const KernletNetworkInfo& KernletLatinLstmQuant::info() const {
  return kKernletNetworks[kKernletLatinLstmQuant];
}
const KernletLstmArchitecture& KernletLatinLstmQuant::architecture() const { return kLatin; }

const KernletNetworkInfo& KernletZhLstm::info() const { return kKernletNetworks[kKernletZhLstm]; }
const KernletLstmArchitecture& KernletZhLstm::architecture() const { return kZh; }

const KernletNetworkInfo& KernletScriptLstm::info() const {
  return kKernletNetworks[kKernletScriptLstm];
}
// The one network here with two heads, and so the one whose scores pass through the gathering
// loop.
const KernletLstmArchitecture& KernletScriptLstm::architecture() const { return kScript; }

}  // namespace glyphon
}  // namespace ocr
