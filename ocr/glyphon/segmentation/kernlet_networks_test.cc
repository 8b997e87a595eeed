// The line front ends and the detectors: space-to-depth, the layer chain with chosen constants,
// batch independence, scratch bounds and output records.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/quantized_ops/quantized_conv.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr {
namespace glyphon {
namespace {

struct NetworkCase {
  KernletNetworkIndex index;
  std::unique_ptr<KernletLayeredNetwork> (*make)();
};

template <typename T>
std::unique_ptr<KernletLayeredNetwork> Make() {
  return std::make_unique<T>();
}

const NetworkCase kNetworks[] = {
    {kKernletJaConv, &Make<KernletJaConv>},
    {kKernletLatinConvQuant, &Make<KernletLatinConvQuant>},
    {kKernletZhConv, &Make<KernletZhConv>},
    {kKernletRpnDetectorGraySpaceToDepthQuantized,
     &Make<KernletRpnDetectorGraySpaceToDepthQuantized>},
    {kKernletRpnDetectorGraySpaceToDepthQuantizedV2,
     &Make<KernletRpnDetectorGraySpaceToDepthQuantizedV2>},
    {kKernletRpnDetectorGraySpaceToDepthMiniQuantized,
     &Make<KernletRpnDetectorGraySpaceToDepthMiniQuantized>},
};

class GemmTest : public ::testing::Test {
 protected:
  GemmTest() { context_.set_max_num_threads(1); }
  gemmlowp::GemmContext context_;
};

// Runs `model` over `n` items with scratch, input and output buffers of exactly the declared sizes,
// so that ASan sees any access outside them.
std::vector<uint8_t> RunExact(const KernletModelInterface& model, const std::vector<uint8_t>& input,
                              int n, gemmlowp::GemmContext* context) {
  Dims<4> in, out;
  model.InputDims(&in);
  model.OutputDims(&out);
  EXPECT_EQ(input.size(), static_cast<size_t>(in.strides[3]) * n);
  AlignedBlob exact_input = AlignedAlloc(64, input.size());
  memcpy(exact_input.get(), input.data(), input.size());
  AlignedBlob scratch = AlignedAlloc(64, static_cast<size_t>(model.ScratchBytesPerBatch()) * n);
  AlignedBlob output = AlignedAlloc(64, static_cast<size_t>(out.strides[3]) * n);
  EXPECT_TRUE(model.Run(exact_input.get(), output.get(), scratch.get(), context, n));
  return std::vector<uint8_t>(output.get(), output.get() + static_cast<size_t>(out.strides[3]) * n);
}

std::unique_ptr<KernletLayeredNetwork> WithBlob(const NetworkCase& c,
                                                const std::vector<uint8_t>& blob) {
  std::unique_ptr<KernletLayeredNetwork> model = c.make();
  AlignedBlob copy = AlignedAlloc(64, blob.size());
  memcpy(copy.get(), blob.data(), blob.size());
  EXPECT_TRUE(model->SetExternalWeights(copy.get()));
  copy.release();
  return model;
}

TEST(SpaceToDepthTest, ChosenPixelsLandInTheirBlockAndChannel) {
  struct Case {
    int block, grid_width, grid_height, n;
    int item, row, column;
    size_t expected_offset;
  };
  const Case cases[] = {
      // Front ends: row 5, column 9 -> block (1, 2), channel 4 x 1 + 1 = 5.
      {4, 6, 28, 1, 0, 5, 9, 1 * 96 + 2 * 16 + 5},
      {4, 6, 28, 3, 2, 111, 23, 2 * 2688 + 27 * 96 + 5 * 16 + 15},
      {4, 6, 28, 3, 1, 0, 0, 2688},
      // Detectors: row 17, column 250 -> block (1, 15), channel 16 x 1 + 10 = 26.
      {16, 16, 16, 1, 0, 17, 250, 4096 + 15 * 256 + 26},
      {16, 16, 16, 2, 1, 255, 255, 65536 + 65535},
  };
  for (const Case& c : cases) {
    const int row_bytes = c.grid_width * c.block;
    const size_t item_bytes = static_cast<size_t>(row_bytes) * c.grid_height * c.block;
    std::vector<uint8_t> input(item_bytes * c.n, 0), out(item_bytes * c.n, 0);
    input[c.item * item_bytes + c.row * row_bytes + c.column] = 200;
    SpaceToDepth(input.data(), c.block, c.grid_width, c.grid_height, c.n, out.data());
    std::vector<uint8_t> expected(out.size(), 0);
    expected[c.expected_offset] = 200;
    EXPECT_EQ(out, expected) << c.block << " " << c.row << " " << c.column;
  }
}

// With the constant blob (depthwise filters at their zero point but for the centre tap, `step`
// above it; 1 x 1 weights `step` above their zero point) a uniform input gives uniform layer
// outputs:
//   depthwise: clamp(rescale(bias + step x (previous value + input offset))), the centre tap always
//              inside the grid
//   1 x 1:     clamp(rescale(bias + input depth x step x previous value))
// where the input offset is minus the first layer's input zero point for layer 1 and 0 after it.
// The expected output is computed here from that formula and each layer's constants. The steps
// are chosen so that each layer passes a change of its input on with a gain near 1.
struct ConstantChain {
  std::vector<int32_t> bias;
  std::vector<int> step;
};

double Factor(const KernletLayerQuantization& q) {
  return q.multiplier / 2147483648.0 / (int64_t{1} << q.shift);
}

int32_t LayerValue(const KernletArchitecture& arch, const KernletLayerQuantization* quant, int i,
                   int32_t bias, int step, int32_t previous) {
  const KernletLayer& layer = arch.layers[i];
  const int32_t input_offset = i == 0 ? -arch.first_input_zero_point : 0;
  const int32_t acc = layer.kind == KernletLayer::kConv1x1
                          ? bias + layer.input_depth * step * previous
                          : bias + step * (previous + input_offset);
  const int32_t value =
      quantized_ops::MultiplyByQuantizedMultiplier(acc, quant[i].multiplier, quant[i].shift);
  return std::min(255, std::max(0, value));
}

int32_t PredictConstant(const KernletArchitecture& arch, const KernletLayerQuantization* quant,
                        const ConstantChain& chain, int32_t input) {
  int32_t value = input;
  for (int i = 0; i < arch.num_layers; ++i) {
    value = LayerValue(arch, quant, i, chain.bias[i], chain.step[i], value);
  }
  return value;
}

// Steps with a gain near 1 and biases that put each layer's value at 100 + 7 x layer mod 60 (inside
// 0..255 with room to move, and different from layer to layer) for a uniform input of `input`.
ConstantChain MidRangeChain(const KernletArchitecture& arch, const KernletLayerQuantization* quant,
                            int32_t input) {
  ConstantChain chain;
  int32_t value = input;
  for (int i = 0; i < arch.num_layers; ++i) {
    const KernletLayer& layer = arch.layers[i];
    const int fan_in = layer.kind == KernletLayer::kConv1x1 ? layer.input_depth : 1;
    const int room = 255 - quant[i].weights_zero_point;
    const int step = std::max(1, std::min(room, static_cast<int>(1 / (Factor(quant[i]) * fan_in))));
    const int32_t input_offset = i == 0 ? -arch.first_input_zero_point : 0;
    const int32_t from_input = layer.kind == KernletLayer::kConv1x1
                                   ? layer.input_depth * step * value
                                   : step * (value + input_offset);
    chain.step.push_back(step);
    chain.bias.push_back(static_cast<int32_t>((100 + (7 * i) % 60) / Factor(quant[i])) -
                         from_input);
    value = LayerValue(arch, quant, i, chain.bias.back(), step, value);
  }
  return chain;
}

TEST_F(GemmTest, ChosenConstantsGiveThePredictedOutputAndClampAtBothEnds) {
  constexpr int32_t kInput = 200;
  for (const NetworkCase& c : kNetworks) {
    const KernletNetworkInfo& info = kKernletNetworks[c.index];
    SCOPED_TRACE(info.registered_name);
    std::unique_ptr<KernletLayeredNetwork> probe = c.make();
    const KernletArchitecture& arch = probe->architecture();
    const KernletLayerQuantization* quant = probe->quantization();
    const ConstantChain mid = MidRangeChain(arch, quant, kInput);
    ConstantChain high = mid, low = mid;
    high.bias.back() = 1 << 28;
    low.bias.back() = -(1 << 28);
    const size_t input_size =
        static_cast<size_t>(info.input_depth) * info.input_width * info.input_height * 2;
    const size_t output_size =
        static_cast<size_t>(info.output_depth) * info.output_width * info.output_height * 2;
    struct Run {
      const ConstantChain* chain;
      int32_t input;
    };
    // The mid-range chain also on a darker input, whose change reaches the output.
    for (const Run& run : {Run{&mid, kInput}, Run{&mid, kInput - 60}, Run{&high, kInput},
                           Run{&low, kInput}}) {
      const int32_t expected = PredictConstant(arch, quant, *run.chain, run.input);
      std::unique_ptr<KernletLayeredNetwork> model = WithBlob(
          c, kernlet_testing::MakeConstantBlob(info, arch, quant, run.chain->bias, run.chain->step));
      EXPECT_EQ(RunExact(*model, std::vector<uint8_t>(input_size, run.input), 2, &context_),
                std::vector<uint8_t>(output_size, static_cast<uint8_t>(expected)))
          << "input " << run.input;
    }
    const int32_t mid_value = PredictConstant(arch, quant, mid, kInput);
    EXPECT_GT(mid_value, 0);
    EXPECT_LT(mid_value, 255);
    EXPECT_NE(PredictConstant(arch, quant, mid, kInput - 60), mid_value);
    EXPECT_EQ(PredictConstant(arch, quant, high, kInput), 255);
    EXPECT_EQ(PredictConstant(arch, quant, low, kInput), 0);
  }
}

// With random weights an item's output depends on that item alone: each item of a batch of 3
// equals the same input run alone, and a batch of 2 equals the first two items of 3.
TEST_F(GemmTest, BatchItemsAreIndependent) {
  for (const NetworkCase& c : kNetworks) {
    const KernletNetworkInfo& info = kKernletNetworks[c.index];
    SCOPED_TRACE(info.registered_name);
    std::unique_ptr<KernletLayeredNetwork> probe = c.make();
    std::unique_ptr<KernletLayeredNetwork> model =
        WithBlob(c, kernlet_testing::MakeRandomBlob(info, probe->architecture(), 21 + c.index));
    Dims<4> in, out;
    model->InputDims(&in);
    model->OutputDims(&out);
    const size_t in_item = in.strides[3], out_item = out.strides[3];
    const std::vector<uint8_t> batch = kernlet_testing::RandomBytes(3 * in_item, 5 + c.index);
    const std::vector<uint8_t> all = RunExact(*model, batch, 3, &context_);
    ASSERT_EQ(all.size(), 3 * out_item);
    for (int item = 0; item < 3; ++item) {
      const std::vector<uint8_t> alone_input(batch.begin() + item * in_item,
                                             batch.begin() + (item + 1) * in_item);
      const std::vector<uint8_t> alone = RunExact(*model, alone_input, 1, &context_);
      EXPECT_EQ(alone, std::vector<uint8_t>(all.begin() + item * out_item,
                                            all.begin() + (item + 1) * out_item))
          << "item " << item;
    }
    const std::vector<uint8_t> first_two(batch.begin(), batch.begin() + 2 * in_item);
    EXPECT_EQ(RunExact(*model, first_two, 2, &context_),
              std::vector<uint8_t>(all.begin(), all.begin() + 2 * out_item));
    // Random weights give outputs that vary: a network that ignored its input or weights would not.
    EXPECT_NE(std::vector<uint8_t>(all.begin(), all.begin() + out_item),
              std::vector<uint8_t>(all.begin() + out_item, all.begin() + 2 * out_item));
  }
}

// The layer tables: depths chain from the space-to-depth channels to the output, every tensor sits on
// 64 bytes, the payload ends where the blob declares, and the highest region is the scratch size.
TEST(LayerTableTest, ShapesChainAndFillTheDeclaredPayloadAndScratch) {
  for (const NetworkCase& c : kNetworks) {
    const KernletNetworkInfo& info = kKernletNetworks[c.index];
    SCOPED_TRACE(info.registered_name);
    std::unique_ptr<KernletLayeredNetwork> model = c.make();
    const KernletArchitecture& arch = model->architecture();
    int depth = arch.block * arch.block;
    int payload_end = 0;
    int peak = 0;
    const int item_positions = arch.grid_width * arch.grid_height;
    for (int i = 0; i < arch.num_layers; ++i) {
      const KernletLayer& layer = arch.layers[i];
      EXPECT_EQ(layer.input_depth, depth) << i;
      if (layer.kind == KernletLayer::kDepthwise3x3) {
        EXPECT_EQ(layer.output_depth, depth);
      }
      depth = layer.output_depth;
      const int weight_bytes = layer.kind == KernletLayer::kDepthwise3x3
                                   ? 9 * layer.input_depth
                                   : layer.input_depth * layer.output_depth;
      EXPECT_EQ(layer.bias_at % 64, 0);
      EXPECT_EQ(layer.weights_at % 64, 0);
      EXPECT_GE(layer.weights_at, layer.bias_at + 4 * layer.output_depth);
      payload_end = std::max(payload_end, layer.weights_at + weight_bytes);
      if (layer.output_region != kToOutput) {
        peak = std::max(peak, layer.output_region + item_positions * layer.output_depth);
      }
      peak = std::max(peak, layer.input_region + item_positions * layer.input_depth);
    }
    // The payload holds the tensors packed in its own order, each bias directly before its weights
    // and every tensor on the next multiple of 64: the front ends put their depthwise layers first
    // and then their 1 x 1 layers, the detectors put their last layer first and then the others.
    std::vector<int> order;
    if (arch.block == 4) {
      for (int i = 0; i < arch.num_layers; i += 2) order.push_back(i);
      for (int i = 1; i < arch.num_layers; i += 2) order.push_back(i);
    } else {
      order.push_back(arch.num_layers - 1);
      for (int i = 0; i + 1 < arch.num_layers; ++i) order.push_back(i);
    }
    int next = 0;
    for (int i : order) {
      const KernletLayer& layer = arch.layers[i];
      EXPECT_EQ(layer.bias_at, next) << "layer " << i + 1;
      next = (layer.bias_at + 4 * layer.output_depth + 63) / 64 * 64;
      EXPECT_EQ(layer.weights_at, next) << "layer " << i + 1;
      const int weight_bytes = layer.kind == KernletLayer::kDepthwise3x3
                                   ? 9 * layer.input_depth
                                   : layer.input_depth * layer.output_depth;
      next = (layer.weights_at + weight_bytes + 63) / 64 * 64;
    }
    EXPECT_EQ(next, info.payload_size);
    EXPECT_EQ(arch.layers[arch.num_layers - 1].output_region, kToOutput);
    EXPECT_EQ(depth, info.output_depth);
    EXPECT_EQ((payload_end + 63) / 64 * 64, info.payload_size);
    EXPECT_EQ(peak, info.scratch_bytes_per_batch);
    EXPECT_EQ(arch.first_input_zero_point, info.input_width == 256 ? 128 : 0);
  }
}

}  // namespace
}  // namespace glyphon
}  // namespace ocr
