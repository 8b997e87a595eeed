// The selection of each line's 16 ranked classes on the simulated IPU, its plane copied out as one
// step of a replica's LSTM output and compared with the CPU summary of the same scores, for the
// Latin and the Chinese class counts: rows of distinct scores, of ties at every rank, of ties that
// straddle rank 16, of scores of 0 that must rank by class, with the positions past the last class
// holding the highest score (which no rank may take); and the step's whole softmax and selection,
// from the graphs of its logits tensor, as one program over one step or several, and over all the
// steps of a replica after a stage of the same graph that writes their logits, against the summary
// of the CPU softmax.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/replica_output_test_support.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ml/quantized_ops/quantized_lstm.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr_recognizer_summary::kRecognizerSteps;
using ocr_recognizer_summary::kValuesPerStep;

class TopClassesStageTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  static constexpr int kStep = 13;

  // The plane of a step's rows as step kStep of a replica's output, the other steps holding a
  // pattern, copied out: each line's 32 values of that step (all 8 lines).
  static std::vector<std::vector<uint16_t>> CopiedOutStep(const std::vector<uint16_t>& plane) {
    EXPECT_EQ(plane.size(), kPositions);
    BufferDescription desc(DmaBufferLayout::Create(32, 224, 1, 16));
    desc.AllocateHostMemory();
    EXPECT_EQ(desc.row_stride_in_bytes_, 64);
    uint16_t* ipu = reinterpret_cast<uint16_t*>(desc.GetBaseAddressAsPointer());
    for (int i = 0; i < 32 * 224; ++i) ipu[i] = static_cast<uint16_t>(i * 37);
    std::copy(plane.begin(), plane.begin() + std::min(plane.size(), kPositions),
              ipu + kStep * tessarel_text_recognizer::kMaxBatchesPerBuffer * 32);
    std::vector<uint16_t> out(static_cast<size_t>(kRecognizerSteps) * kSoftmaxLines * kValuesPerStep);
    tessarel_nn::CopyRecognizerLstmOutput(kSoftmaxLines, desc, 0, kSoftmaxLines, out.data());
    desc.FreeHostMemory();
    std::vector<std::vector<uint16_t>> lines;
    for (int j = 0; j < kSoftmaxLines; ++j) {
      const uint16_t* got = out.data() + (kStep * kSoftmaxLines + j) * kValuesPerStep;
      lines.emplace_back(got, got + kValuesPerStep);
    }
    return lines;
  }

  // The instruction words of the largest program the graph compiled last has.
  size_t LargestProgramWords() const {
    size_t words = 0;
    for (const auto& [stp, binary] : compiled_->program_binaries) {
      words = std::max(words, binary.bytes.size() / kInstructionEntryBytes);
    }
    return words;
  }

  // Line j's summary of `scores` (rows of classes values), the lines from `lines` on all 0.
  static std::vector<uint16_t> ExpectedLine(const std::vector<std::vector<uint8_t>>& scores, int lines, int j) {
    std::vector<uint16_t> expected(kValuesPerStep, 0);
    if (j < lines) {
      EXPECT_TRUE(ocr_recognizer_summary::SummarizeStep(scores[j].data(), static_cast<int>(scores[j].size()),
                                                        expected.data()));
    }
    return expected;
  }
};

// Eight lines of scores: spread, all equal, a tie cut by rank 16, mostly 0, the highest score at
// both ends, heavy ties near the top, the last class alone above a wide tie, and few values.
std::vector<std::vector<uint8_t>> Rows(int classes, uint32_t seed) {
  std::mt19937 rng(seed);
  auto random = [&](int low, int high) { return ocr_ipu_model_gen_testing::RandomRow(classes, low, high, &rng); };
  auto place = [&](std::vector<uint8_t>* row, int count, uint8_t score) {
    for (int k = 0; k < count; ++k) (*row)[rng() % classes] = score;
  };
  std::vector<std::vector<uint8_t>> rows;
  rows.push_back(random(0, 255));
  rows.push_back(std::vector<uint8_t>(classes, 77));  // every rank a tie: classes 0 .. 15
  // Ten distinct scores above a tie of 20 classes that ranks 10 .. 15 cut, the last class among them.
  std::vector<uint8_t> straddle = random(0, 150);
  place(&straddle, 20, 200);
  straddle[classes - 1] = 200;
  for (int k = 0; k < 10; ++k) straddle[rng() % classes] = static_cast<uint8_t>(210 + 4 * k);
  rows.push_back(straddle);
  // Five classes above 0: the other ranks take the lowest classes of score 0.
  std::vector<uint8_t> zeros(classes, 0);
  for (int k = 0; k < 5; ++k) zeros[rng() % classes] = static_cast<uint8_t>(1 + rng() % 255);
  rows.push_back(zeros);
  // The highest score at the first, the last and one more class.
  std::vector<uint8_t> ends = random(0, 254);
  ends[0] = ends[classes - 1] = ends[classes / 3] = 255;
  rows.push_back(ends);
  rows.push_back(random(250, 255));
  std::vector<uint8_t> last = random(0, 100);
  last[classes - 1] = 180;
  place(&last, 30, 120);
  rows.push_back(last);
  rows.push_back(random(0, 3));
  return rows;
}

TEST_F(TopClassesStageTest, CopiedOutStepEqualsTheCpuSummary) {
  UseWholeDevice();
  // The full 8 lines of both scripts; fewer lines, whose rows past the last must hold 0; and fewer
  // classes than ranks, whose ranks past the last class hold kNoClass and 0.
  struct Case {
    const char* name;
    int classes;
    int lines;
  };
  for (const Case& c : {Case{"Latin", 304, kSoftmaxLines}, Case{"Zh", 7083, kSoftmaxLines}, Case{"Latin", 304, 3},
                        Case{"ten classes", 10, 2}}) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.lines << " lines");
    const int classes = c.classes;
    const std::vector<std::vector<uint8_t>> rows = Rows(classes, static_cast<uint32_t>(classes));
    // Past the last class: the highest score.
    const std::vector<GraphInput> inputs =
        LineInputs("__s", classes, std::vector<std::vector<uint8_t>>(rows.begin(), rows.begin() + c.lines), 255);
    const std::vector<std::vector<uint16_t>> got =
        CopiedOutStep(RunGraph(TopClassesStage("top", "__s", classes, c.lines, "__b"), inputs, 1));
    for (int j = 0; j < kSoftmaxLines; ++j) EXPECT_EQ(got[j], ExpectedLine(rows, c.lines, j)) << "line " << j;
  }
}

// `lines` rows of logits: spread logits, every logit equal (one score for all, ranked by class),
// ties at the maximum, a tie that rank 16 cuts, logits crowded near the top, a lone maximum far
// above the rest, low logits and high ones.
std::vector<std::vector<uint8_t>> LogitRows(int classes, int lines, std::mt19937* rng) {
  auto random = [&](int low, int high) { return ocr_ipu_model_gen_testing::RandomRow(classes, low, high, rng); };
  std::vector<std::vector<uint8_t>> logits;
  logits.push_back(random(0, 255));
  logits.push_back(std::vector<uint8_t>(classes, 140));
  std::vector<uint8_t> top_tie = random(0, 200);
  for (int k = 0; k < 5; ++k) top_tie[(*rng)() % classes] = 230;
  top_tie[classes - 1] = 230;
  logits.push_back(top_tie);
  std::vector<uint8_t> cut = random(100, 180);
  for (int k = 0; k < 30; ++k) cut[(*rng)() % classes] = 200;
  for (int k = 0; k < 10; ++k) cut[(*rng)() % classes] = static_cast<uint8_t>(201 + 5 * k);
  logits.push_back(cut);
  logits.push_back(random(235, 255));
  std::vector<uint8_t> lone = random(0, 60);
  lone[classes / 2] = 255;
  logits.push_back(lone);
  logits.push_back(random(0, 20));
  logits.push_back(random(120, 250));
  logits.resize(lines);
  return logits;
}

// The whole softmax and selection of a step (StepSummaryGraphs) from the step's logits tensor: the
// copied-out step equals the summary of the CPU softmax of the lines' logits, for the Latin and the
// Chinese class counts and constants and for fewer lines than a replica's 8. The rows: spread
// logits, every logit equal (one score for all, ranked by class), ties at the maximum, a tie that
// rank 16 cuts, logits crowded near the top, and a lone maximum far above the rest.
TEST_F(TopClassesStageTest, StepSummaryOfTheLogitsEqualsTheCpuSummary) {
  UseWholeDevice();
  struct Case {
    const char* name;
    int classes;
    quantized_ops::SoftmaxParams params;
    int lines;
  };
  for (const Case& c : {Case{"Latin", 304, {1751672936, 23, -248}, kSoftmaxLines},
                        Case{"Zh", 7083, {1616928864, 23, -248}, kSoftmaxLines},
                        Case{"Latin", 304, {1751672936, 23, -248}, 3}}) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.lines << " lines");
    const int classes = c.classes;
    std::mt19937 rng(static_cast<uint32_t>(classes) + 7);
    const std::vector<std::vector<uint8_t>> logits = LogitRows(classes, c.lines, &rng);

    // The step's logits as the logits layer writes them, line j at cell j (the other cells hold
    // logits of other sequences, which no line may take).
    StepTensors tensors;
    std::vector<uint16_t>& step_logits = tensors[kLstmStepLogits];
    step_logits.resize(static_cast<size_t>(classes) * kPositions);
    for (uint16_t& v : step_logits) v = static_cast<uint16_t>(rng() % 256);
    std::vector<std::vector<uint8_t>> scores;
    for (int j = 0; j < c.lines; ++j) {
      for (int k = 0; k < classes; ++k) step_logits[k * kPositions + j] = logits[j][k];
      scores.emplace_back(classes);
      quantized_ops::Softmax(logits[j].data(), classes, 1, c.params, scores.back().data());
    }
    std::vector<LstmStepGraph> graphs;
    ASSERT_EQ(StepSummaryGraphs(c.params, classes, c.lines, kLstmStepLogits, "rows", &graphs), "");
    for (const LstmStepGraph& graph : graphs) RunStepGraph(graph, &tensors);
    const std::vector<std::vector<uint16_t>> got = CopiedOutStep(tensors["rows"]);
    for (int j = 0; j < kSoftmaxLines; ++j) EXPECT_EQ(got[j], ExpectedLine(scores, c.lines, j)) << "line " << j;
  }
}

// A step's softmax and selection as one program (StepSummaryProgram) from the lines' logits, the
// step's tensor in kStepLineLogits' layout (0 past the last class): each copied-out step equals the
// summary of the CPU softmax of its lines' logits, and the program fits the processor's 2048
// instruction words.
class StepSummaryProgramTest : public TopClassesStageTest {
 protected:
  void ExpectCpuSummary(int classes, const quantized_ops::SoftmaxParams& params, int lines, int steps = 1) {
    std::mt19937 rng(static_cast<uint32_t>(classes * 8 + lines));
    const int planes = SoftmaxLogitPlanes(classes);
    const size_t step_values = static_cast<size_t>(planes) * lines * kPositions;
    StepTensors tensors;
    std::vector<uint16_t>& line_logits = tensors[kStepLineLogits];
    line_logits.assign(step_values * steps, 0);
    std::vector<std::vector<std::vector<uint8_t>>> scores(steps);
    for (int s = 0; s < steps; ++s) {
      const std::vector<std::vector<uint8_t>> logits = LogitRows(classes, lines, &rng);
      for (int j = 0; j < lines; ++j) {
        for (int c = 0; c < classes; ++c) {
          line_logits[s * step_values + ((c / kPositions) * lines + j) * kPositions + c % kPositions] = logits[j][c];
        }
        scores[s].emplace_back(classes);
        quantized_ops::Softmax(logits[j].data(), classes, 1, params, scores[s].back().data());
      }
    }
    // What the steps wrote before: no row may keep it.
    tensors["rows"].assign(kPositions * steps, 0x5a5a);
    LstmStepGraph graph;
    ASSERT_EQ(StepSummaryProgram(params, classes, lines, kStepLineLogits, "rows", &graph, steps), "");
    // One stage: one job of one program a processor.
    EXPECT_EQ(graph.text.find("!visa"), graph.text.rfind("!visa"));
    RunStepGraph(graph, &tensors);
    ASSERT_NE(compiled_, nullptr);
    const size_t words = LargestProgramWords();
    EXPECT_LE(words, 2048u);
    std::printf("%d classes, %d lines, %d steps: %zu instruction words\n", classes, lines, steps, words);
    for (int s = 0; s < steps; ++s) {
      SCOPED_TRACE(testing::Message() << "step " << s);
      const std::vector<uint16_t>& rows = tensors["rows"];
      const std::vector<std::vector<uint16_t>> got =
          CopiedOutStep(std::vector<uint16_t>(rows.begin() + s * kPositions, rows.begin() + (s + 1) * kPositions));
      for (int j = 0; j < kSoftmaxLines; ++j) EXPECT_EQ(got[j], ExpectedLine(scores[s], lines, j)) << "line " << j;
    }
  }
};

// The Latin class count and constants: a replica's 8 lines, and fewer, whose rows must hold 0; one
// step a launch, and several steps in one program (a step's lines at their own planes, its rows at
// its own place).
TEST_F(StepSummaryProgramTest, LatinStepsEqualTheCpuSummary) {
  UseWholeDevice();
  struct Case {
    int lines;
    int steps;
  };
  for (const Case& c : {Case{kSoftmaxLines, 1}, Case{3, 1}, Case{kSoftmaxLines, 3}, Case{3, 2}}) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, " << c.steps << " steps");
    ExpectCpuSummary(304, {1751672936, 23, -248}, c.lines, c.steps);
  }
}

// The Japanese and the Chinese class counts, the lines in several buffers chosen at run time.
TEST_F(StepSummaryProgramTest, JapaneseAndChineseStepsEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("a step over 7083 classes runs for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a step over 7083 classes runs for minutes there");
  UseWholeDevice();
  {
    SCOPED_TRACE("Ja");
    ExpectCpuSummary(3667, {1751672936, 23, -248}, kSoftmaxLines);
  }
  {
    SCOPED_TRACE("Zh, two steps");
    ExpectCpuSummary(7083, {1616928864, 23, -248}, kSoftmaxLines, 2);
  }
}

// All the steps of a replica in one graph: a stage writing the steps' logits (StepLogitsStage,
// standing in for the logits layer) and the summary after it (AppendStepSummary), the logits passed
// between the two stages' programs inside the graph. Either all the steps in one sheet (every
// step's 8 lines made from one step's 8 rows of logits and the line's number across the steps), or
// one step a sheet of the traversal (each sheet's 8 lines from rows of its own). Several replicas
// in one graph, each from rows of its own. Each replica's output, copied out as the recognizer
// copies it, equals for every step and line the summary of the CPU softmax of that line's logits.
class StepSummaryTailTest : public TopClassesStageTest {
 protected:
  void ExpectCpuSummary(int classes, const quantized_ops::SoftmaxParams& params, int lines, int steps, bool as_sheets,
                        int replicas = 1) {
    std::mt19937 rng(static_cast<uint32_t>(classes + steps));
    LstmStepGraph graph;
    graph.sheets = as_sheets ? steps : 1;
    // source[r][s]: the source rows of replica r's sheet s; its DRAM input, a plane sheet after sheet.
    std::vector<std::vector<std::vector<std::vector<uint8_t>>>> source(replicas);
    for (int r = 0; r < replicas; ++r) {
      const std::string replica = replicas == 1 ? "" : std::to_string(r);
      const std::string name = "__src" + replica;
      const size_t first_input = graph.inputs.size();
      for (int s = 0; s < graph.sheets; ++s) {
        source[r].push_back(LogitRows(classes, kSoftmaxLines, &rng));
        const std::vector<GraphInput> sheet = LineInputs(name, classes, source[r].back(), 0);
        graph.inputs.resize(first_input + sheet.size());
        for (size_t k = 0; k < sheet.size(); ++k) {
          LstmStepBuffer& in = graph.inputs[first_input + k];
          in.name = sheet[k].name;
          in.planes = sheet[k].planes;
          in.values.resize(sheet[k].values.size() * graph.sheets);
          for (int q = 0; q < sheet[k].planes; ++q) {
            std::copy_n(sheet[k].values.begin() + q * kPositions, kPositions,
                        in.values.begin() + (static_cast<size_t>(q) * graph.sheets + s) * kPositions);
          }
        }
      }
      graph.text += StepLogitsStage("logits" + replica, name, classes, lines, as_sheets ? 1 : steps,
                                    ReplicaStepLogits(replica));
      ASSERT_EQ(AppendStepSummary(params, classes, lines, steps, "rows" + replica, &graph, replica), "");
    }
    // Two stages a replica, one program each; one table.
    EXPECT_EQ(std::count(graph.text.begin(), graph.text.end(), '!'), 2 * replicas);
    EXPECT_EQ(graph.tables.size(), 1u);
    StepTensors tensors;
    RunStepGraph(graph, &tensors);
    ASSERT_NE(compiled_, nullptr);
    const size_t words = LargestProgramWords();
    EXPECT_LE(words, 2048u);
    std::printf("%d classes, %d replicas of %d lines, %d steps: %zu instruction words at most, %.1f s compiling, "
                "%.1f s running\n",
                classes, replicas, lines, steps, words, compile_seconds_, job_seconds_);
    for (int r = 0; r < replicas; ++r) {
      SCOPED_TRACE(testing::Message() << "replica " << r);
      // Plane after plane or sheet after sheet: the same 512 bytes a step.
      const std::vector<uint16_t>& rows = tensors["rows" + (replicas == 1 ? "" : std::to_string(r))];
      ASSERT_EQ(rows.size(), kPositions * steps);
      const std::vector<uint16_t> out = ocr_ipu_model_gen_testing::CopiedOutReplicaOutput(rows, lines);
      for (int s = 0; s < steps; ++s) {
        for (int j = 0; j < lines; ++j) {
          // The line's number among the lines its logits stage wrote.
          const int n = as_sheets ? j : s * lines + j;
          const std::vector<uint8_t>& row = source[r][as_sheets ? s : 0][n % kSoftmaxLines];
          std::vector<uint8_t> logits(classes);
          for (int c = 0; c < classes; ++c) logits[c] = StepLogit(row[c], n);
          std::vector<uint8_t> scores(classes);
          quantized_ops::Softmax(logits.data(), classes, 1, params, scores.data());
          std::vector<uint16_t> expected(kValuesPerStep);
          ASSERT_TRUE(ocr_recognizer_summary::SummarizeStep(scores.data(), classes, expected.data()));
          const uint16_t* got = out.data() + static_cast<size_t>(s * lines + j) * kValuesPerStep;
          EXPECT_EQ(std::vector<uint16_t>(got, got + kValuesPerStep), expected) << "step " << s << ", line " << j;
        }
      }
    }
  }
};

// The Latin class count and constants over a few steps of 8 lines, in one sheet and one step a
// sheet (also under the sanitizers).
TEST_F(StepSummaryTailTest, LatinStepsEqualTheCpuSummary) {
  UseWholeDevice();
  for (const bool as_sheets : {false, true}) {
    SCOPED_TRACE(as_sheets ? "one step a sheet" : "one sheet");
    ExpectCpuSummary(304, {1751672936, 23, -248}, kSoftmaxLines, 3, as_sheets);
  }
}

// The same over a replica's 28 steps (some 10 s each in a plain build, 100 s and more under
// ThreadSanitizer).
TEST_F(StepSummaryTailTest, LatinReplicaStepsInOneSheetEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("a replica's 28 steps run for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a replica's 28 steps run for minutes there");
  UseWholeDevice();
  ExpectCpuSummary(304, {1751672936, 23, -248}, kSoftmaxLines, kRecognizerSteps, false);
}

TEST_F(StepSummaryTailTest, LatinReplicaStepsOneASheetEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("a replica's 28 steps run for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a replica's 28 steps run for minutes there");
  UseWholeDevice();
  ExpectCpuSummary(304, {1751672936, 23, -248}, kSoftmaxLines, kRecognizerSteps, true);
}

// The Latin stage's 4 replicas in one graph, 8 programs, each replica's 28 steps one a sheet
// (some 35 s in a plain build).
TEST_F(StepSummaryTailTest, FourLatinReplicasInOneGraphEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("four replicas' 28 steps run for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("four replicas' 28 steps run for minutes there");
  UseWholeDevice();
  ExpectCpuSummary(304, {1751672936, 23, -248}, kSoftmaxLines, kRecognizerSteps, true, 4);
}

// The Chinese class count and constants, a line's planes over several buffers: over 3 steps in one
// sheet (the line buffers hold them all; 28 would not fit the pools), and over a replica's 28 steps
// one a sheet (some 50 s in a plain build).
TEST_F(StepSummaryTailTest, ChineseStepsInOneSheetEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("steps over 7083 classes run for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("steps over 7083 classes run for minutes there");
  UseWholeDevice();
  ExpectCpuSummary(7083, {1616928864, 23, -248}, kSoftmaxLines, 3, false);
}

TEST_F(StepSummaryTailTest, ChineseReplicaStepsOneASheetEqualTheCpuSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("steps over 7083 classes run for minutes there");
  SKIP_UNDER_THREAD_SANITIZER("steps over 7083 classes run for minutes there");
  UseWholeDevice();
  ExpectCpuSummary(7083, {1616928864, 23, -248}, kSoftmaxLines, kRecognizerSteps, true);
}

// What the graphs, the one program and the summary after a logits stage cannot be made for (the
// last leaves the graph as it was): the program also refuses steps whose logits buffers leave no
// room in a graph for the tables and the output.
TEST(StepSummaryGraphsTest, Refusals) {
  const quantized_ops::SoftmaxParams latin{1751672936, 23, -248};
  struct Case {
    quantized_ops::SoftmaxParams params;
    int classes;
    int lines;
    int steps;
    const char* error;
  };
  // A beta so small that exponentials far below the maximum still score.
  const quantized_ops::SoftmaxParams flat{1073741824, 20, -248};
  for (const Case& c : {Case{latin, 304, 0, 1, "0 lines, 1 to 8 expected"}, Case{latin, 304, 9, 1, "9 lines, 1 to 8 expected"},
                        Case{latin, 8191, 8, 1, "8191 classes, 1 to 8190 expected"},
                        Case{latin, 0, 8, 1, "0 classes, 1 to 8190 expected"},
                        Case{flat, 304, 8, 1, "the exponentials add to the sum over 249 differences, at most 160"},
                        Case{latin, 304, 8, 0, "0 steps of 8 lines take 1 logits buffers"},
                        Case{latin, 304, 8, 16, "16 steps of 8 lines take 16 logits buffers, at least 1 step and at most 15"},
                        Case{latin, 7083, 8, 4, "4 steps of 8 lines take 16 logits buffers"}}) {
    SCOPED_TRACE(c.error);
    if (c.steps == 1) {
      std::vector<LstmStepGraph> graphs(1);
      const std::string error = StepSummaryGraphs(c.params, c.classes, c.lines, "l", "r", &graphs);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_TRUE(graphs.empty());
      LstmStepGraph before;
      before.text = "[logits]\n";
      EXPECT_EQ(AppendStepSummary(c.params, c.classes, c.lines, kRecognizerSteps, "r", &before).rfind(c.error, 0), 0u);
      EXPECT_EQ(before.text, "[logits]\n");
      EXPECT_TRUE(before.outputs.empty() && before.tables.empty());
    }
    LstmStepGraph graph;
    graph.text = "left over";
    const std::string error = StepSummaryProgram(c.params, c.classes, c.lines, "l", "r", &graph, c.steps);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(graph.text.empty() && graph.inputs.empty() && graph.tables.empty());
  }
  LstmStepGraph before;
  EXPECT_EQ(AppendStepSummary(latin, 304, 8, 0, "r", &before), "0 steps, at least 1 expected");
  before.sheets = 27;
  EXPECT_EQ(AppendStepSummary(latin, 304, 8, 28, "r", &before),
            "a traversal of 27 sheets for 28 steps, 1 or one a step expected");
  EXPECT_TRUE(before.text.empty() && before.outputs.empty() && before.tables.empty());
  // 15 steps of the Latin 8 lines fit, beside the output.
  LstmStepGraph graph;
  EXPECT_EQ(StepSummaryProgram(latin, 304, 8, "l", "r", &graph, 15), "");
  EXPECT_EQ(graph.inputs.size(), 15u);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
