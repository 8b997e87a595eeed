// Steps of the LSTM recognizers (both LSTM layers and the fully-connected layers up to the logits)
// as the graphs of LstmStepGraphs, compiled and run on the simulated IPU, against the CPU network's
// states, activations and fully-connected outputs, and with the step's softmax and selection
// appended, against the summary of the CPU network's scores: the Latin network's first and second
// step, the first step of the Japanese network (3667 classes) and of the Chinese one (a 64-unit
// layer before its 7083 classes).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {
namespace {

class LstmStepTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  // The values of `count` per-sequence entries of `bytes` bytes (1: uint8, 2: int16) at scratch
  // region `region` of n = kPositions sequences, as planes (entry u of sequence p at u kPositions
  // + p), the int16 values as their patterns.
  static std::vector<uint16_t> RegionPlanes(const uint8_t* scratch, int region, int count, int bytes) {
    const uint8_t* at = scratch + static_cast<size_t>(region) * kPositions;
    std::vector<uint16_t> planes(count * kPositions);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int u = 0; u < count; ++u) {
        uint16_t v = at[(p * count + u) * bytes];
        if (bytes == 2) memcpy(&v, at + (p * count + u) * 2, 2);
        planes[u * kPositions + p] = v;
      }
    }
    return planes;
  }

  // Entries of `got` unlike `want` (planes of the grid), the first few reported.
  static int Mismatch(const std::string& what, const std::vector<uint16_t>& got, const std::vector<uint16_t>& want) {
    if (got.size() != want.size()) {
      ADD_FAILURE() << what << ": " << got.size() << " values, expected " << want.size();
      return 1;
    }
    int wrong = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      if (got[k] != want[k] && ++wrong <= 4) {
        ADD_FAILURE() << what << " " << k / kPositions << " of sequence " << k % kPositions << ": " << got[k]
                      << ", expected " << want[k];
      }
    }
    return wrong;
  }

  // Every cell of the grid a sequence with random feature columns (those of step k from seed 10 k +
  // 1), random weights near their zero points. From the reset state the CPU network runs `before`
  // steps; the IPU's step then starts from the CPU's states and activations (which the previous
  // step's test shows to be the IPU's own), and its new states, activations and fully-connected
  // outputs must equal the CPU's next step.
  void CheckStep(ocr::glyphon::KernletLstmNetwork* network, int before) {
    const std::vector<uint8_t> blob = ocr_ipu_model_gen_testing::LstmBlob(41, 6, network);
    ASSERT_FALSE(blob.empty());
    const ocr::glyphon::KernletLstmArchitecture& arch = network->architecture();
    std::vector<LstmStepGraph> graphs;
    ASSERT_EQ(LstmStepGraphs(arch, blob.data() + ocr::glyphon::kWeightsHeaderBytes, &graphs), "");
    const int n = static_cast<int>(kPositions);
    ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network->ScratchBytesPerBatch() * n);
    const int fcs = arch.num_fully_connected;
    std::vector<uint8_t> scores(static_cast<size_t>(arch.fully_connected[fcs - 1].output_depth) * n);
    gemmlowp::GemmContext context;
    context.set_max_num_threads(1);
    network->ResetLstmState(scratch.get(), n);
    const int depth = arch.lstm[0].input_depth;
    for (int step = 0; step < before; ++step) {
      const std::vector<uint8_t> input = RandomInput(depth, 10 * step + 1);
      ASSERT_TRUE(network->Run(input.data(), scores.data(), scratch.get(), &context, n));
    }
    StepTensors tensors;
    for (int l = 0; l < 2; ++l) {
      const ocr::glyphon::KernletLstmLayer& layer = arch.lstm[l];
      tensors[LstmStepActivation(l + 1)] = RegionPlanes(scratch.get(), layer.activ_region, layer.units, 1);
      tensors[LstmStepState(l + 1)] = RegionPlanes(scratch.get(), layer.state_region, layer.units, 2);
    }
    if (before == 0) {
      ASSERT_EQ(tensors[LstmStepActivation(1)], std::vector<uint16_t>(arch.lstm[0].units * n, 128));
      ASSERT_EQ(tensors[LstmStepState(2)], std::vector<uint16_t>(arch.lstm[1].units * n, 0));
    }
    const std::vector<uint8_t> input = RandomInput(depth, 10 * before + 1);
    ASSERT_TRUE(network->Run(input.data(), scores.data(), scratch.get(), &context, n));
    tensors[kLstmStepInput] = Planes(input, depth);
    for (const LstmStepGraph& graph : graphs) RunStepGraph(graph, &tensors);

    int wrong = 0;
    for (int l = 0; l < 2; ++l) {
      const ocr::glyphon::KernletLstmLayer& layer = arch.lstm[l];
      const std::vector<uint16_t> activ = RegionPlanes(scratch.get(), layer.activ_region, layer.units, 1);
      const std::vector<uint16_t> state = RegionPlanes(scratch.get(), layer.state_region, layer.units, 2);
      // The activations spread (not all at the clamp or at zero).
      int inside = 0;
      for (uint16_t a : activ) inside += a > 0 && a < 255 && a != 128;
      EXPECT_GT(inside, static_cast<int>(activ.size()) / 2) << "layer " << l + 1;
      wrong += Mismatch("activation of layer " + std::to_string(l + 1) + ", unit",
                        tensors[LstmStepNewActivation(l + 1)], activ);
      wrong += Mismatch("state of layer " + std::to_string(l + 1) + ", unit", tensors[LstmStepNewState(l + 1)],
                        state);
    }
    // Every fully-connected layer's output as the CPU left it in its region (the later layers'
    // regions lie past the earlier ones').
    for (int i = 0; i < fcs; ++i) {
      const ocr::glyphon::KernletFullyConnectedLayer& fc = arch.fully_connected[i];
      const std::vector<uint16_t> outputs = RegionPlanes(scratch.get(), fc.output_region, fc.output_depth, 1);
      int inside = 0;
      for (uint16_t v : outputs) inside += v > 0 && v < 255;
      EXPECT_GT(inside, static_cast<int>(outputs.size()) / 4) << "fully-connected layer " << i + 1;
      const bool logits = i + 1 == fcs;
      wrong += Mismatch(logits ? "logit" : "output of fully-connected layer " + std::to_string(i + 1) + ", channel",
                        tensors[logits ? std::string(kLstmStepLogits) : LstmStepFullyConnected(i + 1)], outputs);
    }
    EXPECT_EQ(wrong, 0);

    // The step's softmax and selection appended to its graphs, the lines the sequences of cells 0 ..
    // 7: each line's 32 values as they summarise the CPU network's scores of its sequence (value v of
    // line j at 32 j + v of the plane of the step's rows).
    const int classes = arch.fully_connected[fcs - 1].output_depth;
    std::vector<LstmStepGraph> summary;
    ASSERT_EQ(StepSummaryGraphs(arch.softmax, classes, kSoftmaxLines, kLstmStepLogits, "rows", &summary), "");
    for (const LstmStepGraph& graph : summary) RunStepGraph(graph, &tensors);
    const std::vector<uint16_t>& rows = tensors["rows"];
    ASSERT_EQ(rows.size(), kPositions);
    for (int j = 0; j < kSoftmaxLines; ++j) {
      std::vector<uint16_t> expected(ocr_recognizer_summary::kValuesPerStep);
      ASSERT_TRUE(ocr_recognizer_summary::SummarizeStep(scores.data() + static_cast<size_t>(j) * classes, classes,
                                                        expected.data()));
      EXPECT_EQ(std::vector<uint16_t>(rows.begin() + expected.size() * j, rows.begin() + expected.size() * (j + 1)),
                expected)
          << "line " << j;
    }
  }
};

TEST_F(LstmStepTest, LatinFirstStepFromTheResetStateEqualsTheCpuNetwork) {
  ocr::glyphon::KernletLatinLstmQuant network;
  CheckStep(&network, 0);
}

// The second step, from the states and activations the first one moved.
TEST_F(LstmStepTest, LatinSecondStepEqualsTheCpuNetwork) {
  ocr::glyphon::KernletLatinLstmQuant network;
  CheckStep(&network, 1);
}

// The larger networks take minutes under a sanitizer (31 and 40 graphs, some 80 s each in a plain
// build); the sanitizer suites run the Latin steps and the Chinese fully-connected chain over fewer
// classes (lstm_logits_test) instead.
TEST_F(LstmStepTest, JapaneseFirstStepFromTheResetStateEqualsTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the network's 31 graphs take too long there");
  SKIP_UNDER_THREAD_SANITIZER("the network's 31 graphs take too long there");
  ocr::glyphon::KernletJaLstm network;
  CheckStep(&network, 0);
}

TEST_F(LstmStepTest, ChineseFirstStepFromTheResetStateEqualsTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the network's 40 graphs take too long there");
  SKIP_UNDER_THREAD_SANITIZER("the network's 40 graphs take too long there");
  ocr::glyphon::KernletZhLstm network;
  CheckStep(&network, 0);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
