#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr {
namespace glyphon {
namespace {

constexpr KernletNetworkIndex kLstmNetworks[] = {kKernletJaLstm, kKernletLatinLstmQuant,
                                                 kKernletZhLstm, kKernletScriptLstm};

const KernletLstmArchitecture& ArchitectureOf(KernletNetworkIndex index) {
  static const KernletJaLstm ja;
  static const KernletLatinLstmQuant latin;
  static const KernletZhLstm zh;
  static const KernletScriptLstm script;
  switch (index) {
    case kKernletJaLstm:
      return ja.architecture();
    case kKernletLatinLstmQuant:
      return latin.architecture();
    case kKernletZhLstm:
      return zh.architecture();
    default:
      return script.architecture();
  }
}

// A network with random weights, run on scratch and output buffers of exactly the declared size (so
// ASan sees any access outside them).
class LstmNetwork {
 public:
  LstmNetwork(KernletNetworkIndex index, uint32_t seed) : info_(kKernletNetworks[index]) {
    const std::vector<uint8_t> blob =
        kernlet_testing::MakeRandomLstmBlob(info_, ArchitectureOf(index), seed);
    model_ = CreateKernletModel(info_.registered_name, blob.data(), blob.size());
    context_.set_max_num_threads(1);
  }
  bool ok() const { return model_ != nullptr; }
  KernletModelInterface* model() { return model_.get(); }

  void Reset(int n) {
    n_ = n;
    scratch_ = AlignedAlloc(64, static_cast<size_t>(info_.scratch_bytes_per_batch) * n);
    memset(scratch_.get(), 0x3c, static_cast<size_t>(info_.scratch_bytes_per_batch) * n);
    model_->ResetLstmState(scratch_.get(), n);
  }
  // One step of the n sequences: input n x 384 bytes; answers n x classes bytes.
  std::vector<uint8_t> Step(const std::vector<uint8_t>& input) {
    EXPECT_EQ(input.size(), static_cast<size_t>(384 * n_));
    std::vector<uint8_t> output(static_cast<size_t>(info_.output_depth) * n_, 0xee);
    EXPECT_TRUE(model_->Run(input.data(), output.data(), scratch_.get(), &context_, n_));
    return output;
  }
  // The four state blocks (S1, A1, S2, A2) as they stand.
  std::vector<uint8_t> State(const KernletLstmArchitecture& arch) const {
    std::vector<uint8_t> state;
    for (const KernletLstmLayer& layer : arch.lstm) {
      const uint8_t* s = scratch_.get() + layer.state_region * n_;
      const uint8_t* a = scratch_.get() + layer.activ_region * n_;
      state.insert(state.end(), s, s + 2 * layer.units * n_);
      state.insert(state.end(), a, a + layer.units * n_);
    }
    return state;
  }

 private:
  const KernletNetworkInfo& info_;
  std::unique_ptr<KernletModelInterface> model_;
  gemmlowp::GemmContext context_;
  AlignedBlob scratch_;
  int n_ = 0;
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t size) {
  return std::vector<uint8_t>(v.begin() + at, v.begin() + at + size);
}

// The tables: tensors do not overlap and end where the payload ends; the layers chain; every region
// lies inside the declared scratch.
TEST(LstmTableTest, TensorsFillThePayloadAndRegionsFitTheScratch) {
  for (KernletNetworkIndex index : kLstmNetworks) {
    const KernletNetworkInfo& info = kKernletNetworks[index];
    SCOPED_TRACE(info.registered_name);
    const KernletLstmArchitecture& arch = ArchitectureOf(index);
    std::vector<std::pair<int, int>> tensors;  // [start, end)
    std::vector<std::pair<int, int>> regions;  // [start, end) per sequence
    for (const KernletLstmLayer& l : arch.lstm) {
      const int total = l.input_depth + l.units;
      tensors.push_back({l.weights_at, l.weights_at + 4 * l.units * total});
      tensors.push_back({l.bias_at, l.bias_at + 16 * l.units});
      regions.push_back({l.state_region, l.state_region + 2 * l.units});
      regions.push_back({l.activ_region, l.activ_region + std::max(l.units, l.activ_fill)});
      regions.push_back({l.new_activ_region, l.new_activ_region + l.units});
      regions.push_back({l.new_state_region, l.new_state_region + 2 * l.units});
      regions.push_back({l.concat_region, l.concat_region + total});
      regions.push_back({l.gates_region, l.gates_region + 8 * l.units});
    }
    EXPECT_EQ(arch.lstm[0].input_depth, info.input_depth);
    EXPECT_EQ(arch.lstm[1].input_depth, arch.lstm[0].units);
    EXPECT_EQ(arch.fully_connected[0].input_region, arch.lstm[1].new_activ_region);
    int classes = 0;
    for (int i = 0; i < arch.num_fully_connected; ++i) {
      const KernletFullyConnectedLayer& fc = arch.fully_connected[i];
      tensors.push_back({fc.weights_at, fc.weights_at + fc.input_depth * fc.output_depth});
      tensors.push_back({fc.bias_at, fc.bias_at + 4 * fc.output_depth});
      regions.push_back({fc.output_region, fc.output_region + fc.output_depth});
    }
    for (int h = 0; h < arch.num_heads; ++h) {
      const int depth = arch.fully_connected[arch.heads[h].fully_connected].output_depth;
      classes += depth;
      if (arch.heads[h].region != kToOutput) {
        regions.push_back({arch.heads[h].region, arch.heads[h].region + depth});
      }
    }
    EXPECT_EQ(classes, info.output_depth);
    std::sort(tensors.begin(), tensors.end());
    for (size_t i = 1; i < tensors.size(); ++i) {
      EXPECT_LE(tensors[i - 1].second, tensors[i].first) << "tensor " << i;
      EXPECT_EQ(tensors[i].first % 4, 0) << "tensor " << i;
    }
    EXPECT_EQ(tensors.front().first, 0);
    EXPECT_EQ(tensors.back().second, arch.payload_end);
    EXPECT_LE(arch.payload_end, info.payload_size);
    EXPECT_LT(info.payload_size - arch.payload_end, 64);
    for (const auto& r : regions) {
      EXPECT_GE(r.first, 0);
      EXPECT_LE(r.second, info.scratch_bytes_per_batch) << "region at " << r.first;
      EXPECT_EQ(r.first % 2, 0);
    }
  }
  // The Chinese logits run from 832 x n to 7915 x n, just above the bottleneck's output.
  const KernletLstmArchitecture& zh = ArchitectureOf(kKernletZhLstm);
  EXPECT_EQ(zh.fully_connected[1].output_region + zh.fully_connected[1].output_depth, 7915);
  EXPECT_EQ(zh.fully_connected[0].output_region + zh.fully_connected[0].output_depth,
            zh.fully_connected[1].output_region);
}

// The reset fills exactly the state blocks of the scratch table: S1 and S2 with zero bytes, A1 and
// A2 with 128 (for the Latin network 128 bytes per sequence though its activations are 96).
TEST(LstmNetworkTest, ResetFillsExactlyTheStateBlocks) {
  struct Block {
    int at, bytes;
    uint8_t fill;
  };
  struct Row {
    KernletNetworkIndex index;
    std::vector<Block> blocks;
  };
  const Row rows[] = {
      {kKernletJaLstm, {{0, 256, 0}, {256, 128, 128}, {384, 256, 0}, {640, 128, 128}}},
      {kKernletZhLstm, {{0, 256, 0}, {256, 128, 128}, {384, 256, 0}, {640, 128, 128}}},
      {kKernletLatinLstmQuant, {{0, 192, 0}, {192, 128, 128}, {320, 192, 0}, {512, 128, 128}}},
      {kKernletScriptLstm, {{0, 128, 0}, {128, 64, 128}, {192, 128, 0}, {320, 64, 128}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kKernletNetworks[row.index].registered_name);
    const int size = kKernletNetworks[row.index].scratch_bytes_per_batch;
    LstmNetwork network(row.index, 1);
    ASSERT_TRUE(network.ok());
    for (int n : {1, 3}) {
      std::vector<uint8_t> scratch(size * n, 0xa5);
      std::vector<uint8_t> expected = scratch;
      for (const Block& b : row.blocks) {
        std::fill(expected.begin() + b.at * n, expected.begin() + (b.at + b.bytes) * n, b.fill);
      }
      network.model()->ResetLstmState(scratch.data(), n);
      EXPECT_EQ(scratch, expected) << "n = " << n;
      // No sequences: nothing is touched.
      std::vector<uint8_t> untouched(size, 0xa5);
      network.model()->ResetLstmState(untouched.data(), 0);
      EXPECT_EQ(untouched, std::vector<uint8_t>(size, 0xa5));
    }
  }
}

// The state carries from one step to the next: two steps on the same input differ from two single
// steps with a reset between them, which agree with each other.
TEST(LstmNetworkTest, StateCarriesFromOneStepToTheNext) {
  for (KernletNetworkIndex index : kLstmNetworks) {
    SCOPED_TRACE(kKernletNetworks[index].registered_name);
    const KernletLstmArchitecture& arch = ArchitectureOf(index);
    LstmNetwork network(index, 11);
    ASSERT_TRUE(network.ok());
    const std::vector<uint8_t> input = kernlet_testing::RandomBytes(384, 12);
    network.Reset(1);
    const std::vector<uint8_t> reset_state = network.State(arch);
    const std::vector<uint8_t> first = network.Step(input);
    const std::vector<uint8_t> after_first = network.State(arch);
    const std::vector<uint8_t> second = network.Step(input);
    EXPECT_NE(after_first, reset_state);
    EXPECT_NE(network.State(arch), after_first);
    EXPECT_NE(second, first);
    network.Reset(1);
    EXPECT_EQ(network.State(arch), reset_state);
    EXPECT_EQ(network.Step(input), first);
    network.Reset(1);
    EXPECT_EQ(network.Step(input), first);
  }
}

// Sequence b of a batch of n gives the same outputs, step after step, as the same sequence alone.
TEST(LstmNetworkTest, SequencesOfABatchAreIndependent) {
  constexpr int kSteps = 3, kBatch = 3;
  for (KernletNetworkIndex index : kLstmNetworks) {
    const KernletNetworkInfo& info = kKernletNetworks[index];
    SCOPED_TRACE(info.registered_name);
    LstmNetwork batch(index, 21), alone(index, 21);
    ASSERT_TRUE(batch.ok());
    std::vector<std::vector<uint8_t>> inputs;
    for (int t = 0; t < kSteps; ++t) {
      inputs.push_back(kernlet_testing::RandomBytes(384 * kBatch, 100 + t));
    }
    std::vector<std::vector<uint8_t>> batch_outputs;
    batch.Reset(kBatch);
    for (int t = 0; t < kSteps; ++t) batch_outputs.push_back(batch.Step(inputs[t]));
    for (int b = 0; b < kBatch; ++b) {
      alone.Reset(1);
      for (int t = 0; t < kSteps; ++t) {
        const std::vector<uint8_t> out = alone.Step(Slice(inputs[t], 384 * b, 384));
        ASSERT_EQ(out, Slice(batch_outputs[t], info.output_depth * b, info.output_depth))
            << "sequence " << b << " step " << t;
      }
    }
  }
}

// Each softmax head of each sequence sums to about 256. Byte logits of thousands of classes are
// flat unless one class stands out (with 3667 classes near the maximum every score rounds to 0),
// so one class of each head gets a bias far above the others, at a place that differs per head.
TEST(LstmNetworkTest, EachSoftmaxHeadSumsToAbout256) {
  for (KernletNetworkIndex index : kLstmNetworks) {
    const KernletNetworkInfo& info = kKernletNetworks[index];
    SCOPED_TRACE(info.registered_name);
    const KernletLstmArchitecture& arch = ArchitectureOf(index);
    std::vector<uint8_t> blob = kernlet_testing::MakeRandomLstmBlob(info, arch, 31);
    for (int h = 0; h < arch.num_heads; ++h) {
      const KernletFullyConnectedLayer& fc = arch.fully_connected[arch.heads[h].fully_connected];
      const int32_t peak = 1 << 22;
      memcpy(blob.data() + kWeightsHeaderBytes + fc.bias_at + 4 * ((7 + 5 * h) % fc.output_depth),
             &peak, 4);
    }
    std::unique_ptr<KernletModelInterface> model =
        CreateKernletModel(info.registered_name, blob.data(), blob.size());
    ASSERT_NE(model, nullptr);
    gemmlowp::GemmContext context;
    constexpr int kBatch = 2;
    AlignedBlob scratch = AlignedAlloc(64, info.scratch_bytes_per_batch * kBatch);
    model->ResetLstmState(scratch.get(), kBatch);
    for (int t = 0; t < 3; ++t) {
      const std::vector<uint8_t> input = kernlet_testing::RandomBytes(384 * kBatch, t);
      std::vector<uint8_t> out(info.output_depth * kBatch);
      ASSERT_TRUE(model->Run(input.data(), out.data(), scratch.get(), &context, kBatch));
      for (int b = 0; b < kBatch; ++b) {
        int at = info.output_depth * b;
        for (int h = 0; h < arch.num_heads; ++h) {
          const int classes = arch.fully_connected[arch.heads[h].fully_connected].output_depth;
          int sum = 0;
          for (int c = 0; c < classes; ++c) sum += out[at + c];
          EXPECT_NEAR(sum, 256, 6) << "step " << t << " sequence " << b << " head " << h;
          EXPECT_GE(out[at + (7 + 5 * h) % classes], 128);
          at += classes;
        }
      }
    }
  }
}

// The script classifier's heads are its two softmaxes, one per head: with n = 2 each 16-byte row
// holds head A (12) then head B (4) of its own sequence, as a run of each sequence alone shows.
TEST(LstmNetworkTest, ScriptHeadsAreGatheredPerSequence) {
  LstmNetwork pair(kKernletScriptLstm, 41), alone(kKernletScriptLstm, 41);
  ASSERT_TRUE(pair.ok());
  const std::vector<uint8_t> input = kernlet_testing::RandomBytes(768, 42);
  pair.Reset(2);
  const std::vector<uint8_t> out = pair.Step(input);
  ASSERT_EQ(out.size(), 32u);
  for (int b = 0; b < 2; ++b) {
    alone.Reset(1);
    EXPECT_EQ(alone.Step(Slice(input, 384 * b, 384)), Slice(out, 16 * b, 16));
    int a = 0, h = 0;
    for (int c = 0; c < 12; ++c) a += out[16 * b + c];
    for (int c = 12; c < 16; ++c) h += out[16 * b + c];
    EXPECT_NEAR(a, 256, 6);
    EXPECT_NEAR(h, 256, 2);
  }
}

}  // namespace
}  // namespace glyphon
}  // namespace ocr
