// A step's softmax and the selection of its lines' 16 best classes as one graph of one stage
// (StepSummaryStage): one program a stencil processor, intermediate values in lane memory.
#include <algorithm>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"

namespace ocr_ipu_model_gen {

// Returns an empty string when the step can be built, else the reason it cannot. Both builders
// below call it before anything else is derived from classes or lines, and the ranges are tested
// before the table's length is computed.
std::string CheckStepSummary(const quantized_ops::SoftmaxParams& params, int classes, int lines) {
  if (lines < 1 || lines > kSoftmaxLines) {
    return std::to_string(lines) + " lines, 1 to " + std::to_string(kSoftmaxLines) + " expected";
  }
  // The selection's keys take 8191 - class above 0 (TopClassesStage).
  if (classes < 1 || classes > 8190) return std::to_string(classes) + " classes, 1 to 8190 expected";
  const int differences = SoftmaxSumTableDifferences(params);
  if (differences > kStepSummaryMaxTableDifferences) {
    return "the exponentials add to the sum over " + std::to_string(differences) + " differences, at most " +
           std::to_string(kStepSummaryMaxTableDifferences) + " fit the table";
  }
  return "";
}

// Builds a graph that stands alone, reading the logits from line_logits. The result is assembled
// in a local graph and assigned only at the end, so a refused call leaves *graph empty, whatever
// it held before.
std::string StepSummaryProgram(const quantized_ops::SoftmaxParams& params, int classes, int lines,
                               const std::string& line_logits, const std::string& step_rows, LstmStepGraph* graph,
                               int steps) {
  *graph = LstmStepGraph();
  const std::string error = CheckStepSummary(params, classes, lines);
  if (!error.empty()) return error;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const int total = steps * lines;
  // The step's lines: every line of every step, line j of step s at s lines + j.
  const std::vector<std::string> line_buffers = SoftmaxLogitBuffers("__sl", classes, std::max(total, 1));
  // One of the graph's DRAM buffers is kept back for the output, and the logits may take the rest.
  const int most = StageLimits().max_dram_buffers_per_graph - 1;
  if (steps < 1 || static_cast<int>(line_buffers.size()) > most) {
    return std::to_string(steps) + " steps of " + std::to_string(lines) + " lines take " +
           std::to_string(line_buffers.size()) + " logits buffers, at least 1 step and at most " +
           std::to_string(most) + " buffers expected";
  }
  LstmStepGraph made;
  // Each logits buffer of the lines made of the lines' planes, line after line.
  for (size_t k = 0; k < line_buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    // The last buffer holds only the lines that remain.
    const int count = std::min(per_buffer, total - first);
    LstmStepBuffer buffer;
    buffer.name = line_buffers[k];
    buffer.planes = count * planes;
    for (int n = first; n < first + count; ++n) {
      const int step_base = n / lines * planes * lines;
      for (int block = 0; block < planes; ++block) {
        buffer.parts.push_back({line_logits, step_base + block * lines + n % lines, 1});
      }
    }
    made.inputs.push_back(buffer);
  }
  made.outputs.push_back({"__sr", steps, 0, {{step_rows, 0, steps}}, {}});
  const int differences = SoftmaxSumTableDifferences(params);
  made.tables.push_back({kStepSummaryExpTable, SoftmaxExpTable(params, differences)});
  made.text = StepSummaryStage("summary", "__sl", classes, lines, kStepSummaryExpTable, differences, "__sr", steps);
  *graph = made;
  return "";
}

// Adds the summary to a graph in which another stage writes the logits under
// ReplicaStepLogits(replica); no input is added for them here. Every check comes before the first
// change, so a refused call leaves the graph untouched.
std::string AppendStepSummary(const quantized_ops::SoftmaxParams& params, int classes, int lines, int steps,
                              const std::string& step_rows, LstmStepGraph* graph, const std::string& replica) {
  const std::string error = CheckStepSummary(params, classes, lines);
  if (!error.empty()) return error;
  if (steps < 1) return std::to_string(steps) + " steps, at least 1 expected";
  const bool as_sheets = graph->sheets != 1;
  if (as_sheets && graph->sheets != steps) {
    return "a traversal of " + std::to_string(graph->sheets) + " sheets for " + std::to_string(steps) +
           " steps, 1 or one a step expected";
  }
  // Steps are either the sheets of the traversal, with one output plane a sheet, or planes of a
  // single sheet: 28 steps give 1 plane with 28 sheets and 28 planes with 1.
  const int planes = as_sheets ? 1 : steps;
  const int differences = SoftmaxSumTableDifferences(params);
  // The suffix keeps the stage and output names of several replicas in one graph apart.
  const std::string output = "__sr" + replica;
  graph->text += StepSummaryStage("summary" + replica, ReplicaStepLogits(replica), classes, lines, kStepSummaryExpTable,
                                  differences, output, planes, ReplicaLinesPerLogitBuffer(classes));
  graph->outputs.push_back({output, planes, 0, {{step_rows, 0, planes}}, {}});
  // Replicas share one exponential table, added by the first call. Later calls keep it as it is,
  // so they must pass the same params.
  const bool has_table = std::any_of(graph->tables.begin(), graph->tables.end(),
                                     [](const LstmStepTable& table) { return table.name == kStepSummaryExpTable; });
  if (!has_table) graph->tables.push_back({kStepSummaryExpTable, SoftmaxExpTable(params, differences)});
  return "";
}

}  // namespace ocr_ipu_model_gen
