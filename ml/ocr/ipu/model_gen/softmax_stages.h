// The recognizers' softmax and the selection of a step's best classes as stages and programs of the
// IPU, bit for bit as the CPU softmax.
#ifndef ML_OCR_IPU_MODEL_GEN_SOFTMAX_STAGES_H_
#define ML_OCR_IPU_MODEL_GEN_SOFTMAX_STAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ml/quantized_ops/quantized_lstm.h"

namespace ocr_ipu_model_gen {

// The recognizers' softmax on the IPU. A recognizer's LSTM stage writes per line and step the 32
// values that ml/ocr/ipu/testing/recognizer_step_summary.h defines: the 16 classes with the highest
// uint8 softmax scores, highest first and the lower class index first among equal scores, as
// (class index, score) pairs in values 2 i and 2 i + 1 (kNoClass and 0 for ranks past a step's
// classes). The stages below compute the scores of a step's lines. A class's score depends only on its difference d =
// row maximum - logit (0 .. 255) and on the row's sum of exponentials (the sum of quantized_ops::SoftmaxTables's
// accum_raw over the row's differences, cut at 2^31 - 1), so the scores of a line are a table of 256 entries.
//
// SoftmaxScoreStage computes that table for each line of a step from its sum, bit for bit as
// quantized_ops::Softmax does: on the 16 x 16 grid, lane (x, y) computes the score of the
// difference 16 y + x. The normalisation of the sum (count of leading zeros, the reciprocal by
// three Newton-Raphson steps) runs in every lane alike; every doubling high multiply takes the
// 32-bit form of staged_arithmetic.h's formula with both factors split at run time, the saturating shifts
// are clamps, and the final rounding divide by 2^(23 + bits over unit) (up to 2^34) is a shift by
// 22 followed by a rounding shift by 1 + bits over unit, which gives the same result.
constexpr int kSoftmaxLines = 8;
// The tables buffer's values: four planes of the 16 x 16 grid, the low and the high 16 bits of
// exp_raw[16 y + x] at (x, y) in planes 0 and 1, those of accum_raw[16 y + x] in planes 2 and 3.
constexpr int kSoftmaxTablePlanes = 4;
std::vector<uint16_t> SoftmaxTablePlanes(const quantized_ops::SoftmaxParams& params);
// The stage named `stage_name` reading `sums` (planes 2 j and 2 j + 1: the low and high 16 bits of
// line j's sum, the same at every position) and `tables` (SoftmaxTablePlanes), writing plane j of
// `output` (16-bit components: line j's score of difference 16 y + x at (x, y)) for the lines
// 0 .. lines - 1 (1 .. kSoftmaxLines). A sum must lie in 2^19 .. 2^31 - 1, as every row's does (its
// maximum alone adds 2^19).
std::string SoftmaxScoreStage(const std::string& stage_name, const std::string& sums, const std::string& tables,
                              const std::string& output, int lines);

// The logits of the lines on the grid: class c of a line at plane c / 256 of the line's
// SoftmaxLogitPlanes planes, position (c mod 16, c mod 256 / 16), 0 past the last class. Line j's
// planes are planes (j mod L) P .. (j mod L) P + P - 1 of buffer j / L of SoftmaxLogitBuffers,
// with P its planes and L = SoftmaxLinesPerLogitBuffer lines a buffer (as many as 64 planes hold,
// at most kSoftmaxLines): `name` when one buffer holds the lines, else `name`0, `name`1, ..
int SoftmaxLogitPlanes(int classes);
int SoftmaxLinesPerLogitBuffer(int classes);
// With `per_buffer` other than 0, the buffers of `per_buffer` lines each in place of L.
std::vector<std::string> SoftmaxLogitBuffers(const std::string& name, int classes, int lines, int per_buffer = 0);
// The stage named `stage_name` computing each line's sum of exponentials (as SoftmaxScoreStage
// reads them, into `sums`) from the logits of `lines` lines (1 .. kSoftmaxLines) of `classes`
// classes (1 .. 8191) in the buffers of `logits` and from `tables`: the row maximum by a maximum
// over the planes and across the lanes (lane shifts), then lane d counts the classes of difference
// d (each class's logit read for all lanes), and the counts times accum_raw, summed across the
// lanes in unsigned 32 bits (at most 8191 classes of at most 2^19 each stay below 2^32), are cut
// at 2^31 - 1. One loop over the lines of each logits buffer.
std::string SoftmaxSumStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                            const std::string& tables, const std::string& sums);

// Each class's own score, written where SoftmaxLogitBuffers puts the logits: the score of class c
// is the score table's entry of its difference d = row maximum - logit, computed in the class's
// own lane from exp_raw[d] and from the line's sum as SoftmaxScoreStage computes it. The lane
// looks exp_raw[d] up (`lut`, in every lane its own entry) in a table of the program: a LUT
// buffer, kept in the processor's vector memory, not a DRAM buffer; the job receives its values
// (SoftmaxExpTable) as a late parameter of the buffer's name.
//
// The table holds the differences whose exponential can give a score above 0: the score rounds
// (scale x exp_raw / 2^31) / 2^(23 + bits over unit), the scale at most 2^31 - 1, so an exp_raw
// below 2^22 scores 0 for every sum. Those are the first SoftmaxExpTableDifferences(params)
// differences (62 for the Latin and Japanese constants, 67 for the Chinese ones: exp_raw falls
// with the difference); entries 2 d and 2 d + 1 hold the low and the high 16 bits of exp_raw[d],
// and a last pair of 0 stands for every difference past them.
constexpr int32_t kSoftmaxLeastScoringExp = 1 << 22;
// The most differences ClassScoresStage's table may hold (its entries take vector memory:
// 2 (differences + 1) / 8 of a lane's 128 entries).
constexpr int kSoftmaxMaxTableDifferences = 127;
int SoftmaxExpTableDifferences(const quantized_ops::SoftmaxParams& params);
std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params);
// The differences whose accum_raw is above 0 (136 for the Latin constants, 148 for the Chinese
// ones), and the table of the first `differences` exponentials (0 .. 256) laid out as
// SoftmaxExpTable's.
int SoftmaxSumTableDifferences(const quantized_ops::SoftmaxParams& params);
std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params, int differences);
// The stage named `stage_name` reading the logits of `lines` lines (1 .. kSoftmaxLines) of
// `classes` classes (1 .. 8191) in the buffers of `logits`, their sums in `sums` (as
// SoftmaxScoreStage reads them) and the table `exp_table` of `differences` differences
// (SoftmaxExpTableDifferences, at most kSoftmaxMaxTableDifferences), writing the scores into the
// buffers of SoftmaxLogitBuffers of `scores` (16-bit components; at the positions past the last
// class the score of a logit of 0). One loop over the lines of each logits buffer: the row
// maximum, the line's scale, then a loop over its planes.
std::string ClassScoresStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& sums, const std::string& exp_table, int differences,
                             const std::string& scores);

// The lines' logits from a step's logits tensor (kLstmStepLogits: logit c of the sequence at a cell
// in plane c at that cell), line j the sequence at cell (j mod 16, j / 16). LineLogitsStage reads
// block b of the classes, 256 b .. 256 b + 255 (fewer in the last block), from
// LineLogitsInputs(classes, b) buffers `logits`0, `logits`1, .. of 64 planes each (the last the
// rest: classes 256 b + 64 i + t at plane t of buffer i), and writes line j's block to plane j of
// `output` where SoftmaxLogitBuffers puts it within a line (class 256 b + k at position (k mod 16,
// k / 16), 0 past the last class), for the lines 0 .. lines - 1 (1 .. kSoftmaxLines). One loop over
// each input buffer's planes carrying the lines' blocks; each plane's logit of a line read from the
// line's cell for all lanes and kept at the class's lane.
int LineLogitsInputs(int classes, int block);
std::string LineLogitsStage(const std::string& stage_name, const std::string& logits, int classes, int block, int lines,
                            const std::string& output);

// The selection of the 16 ranked classes of a step. A class's key, score x 8192 + 8191 - class, orders
// the classes by score and then the lower index first, and every key of a step differs; a key of 0
// stands for no class. `scores` holds the lines' scores where SoftmaxLogitBuffers puts the logits
// (class c of a line at plane c / 256, position (c mod 16, c mod 256 / 16), whatever past the last
// class).
//
// TopClassesStage writes two stages. The first, `stage_name`_rounds, takes 16 rounds per line,
// round i the largest key below that of round i - 1 (over the line's planes, then across the lanes
// by lane shifts), and writes rank i of line j to plane 16 (j mod 4) + i of rank buffer j / 4
// (TopClassesRankBuffers): its class and score at their positions in the output, 0 elsewhere. The
// second, `stage_name`, adds the rank planes into one plane of 16-bit components of the 16 x 16
// grid, `output`: value v of line j at (v mod 16, 2 j + v / 16). Its 512 bytes are the 8 rows of
// 32 values (64 bytes a row) of one step in a replica's LSTM output, row j line j's 32 values;
// rows of lines past `lines` hold 0.
constexpr int kTopClasses = 16;
constexpr int kTopClassesLinesPerRankBuffer = 4;
std::vector<std::string> TopClassesRankBuffers(const std::string& stage_name, int lines);
std::string TopClassesStage(const std::string& stage_name, const std::string& scores, int classes, int lines,
                            const std::string& output);

// A step's whole softmax and selection in one stage, one program: from the logits of `lines` lines
// (1 .. kSoftmaxLines) of `classes` classes (1 .. 8190) in the buffers of `logits`
// (SoftmaxLogitBuffers, 0 past the last class) and the table `exp_table` of the first `differences`
// exponentials (a LUT buffer laid out as SoftmaxExpTable's, every difference whose accum_raw is above
// 0: SoftmaxSumTableDifferences), plane 0 of `output` as TopClassesStage writes it: the step's 8
// rows of the replica output. One loop over the lines, a line's buffer chosen at run time (the
// buffers that do not hold it read and counted 0): its row maximum; its sum, each class's accum_raw
// from its own exponential rounded by 2^12 (each logit read in its own lane only: no lane
// broadcasts); each class's score as ClassScoresStage computes it, kept in lane memory
// (kStepSummaryScores, entry p for the line's plane p); and the 16 rounds of TopClassesStage over
// those scores, each adding its two values to the output plane that the loops carry. With `steps`
// steps the program loops over them: step s's lines are lines s lines .. s lines + lines - 1 of the
// buffers of `logits` (SoftmaxLogitBuffers of steps x lines lines), its rows plane s of `output`.
constexpr char kStepSummaryScores[] = "__line_scores";
// Where the program gathers a line's logits first when they are spread over several buffers (entry
// p for the line's plane p), so that its loops read each logit once a loop, from lane memory.
constexpr char kStepSummaryLine[] = "__line_logits";
// With `lines_per_buffer` other than 0, the buffers of `logits` hold that many lines each
// (SoftmaxLogitBuffers of `per_buffer`). When the lines are in several buffers, a line's planes are
// first gathered into lane memory (kStepSummaryLine).
std::string StepSummaryStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& exp_table, int differences, const std::string& output, int steps = 1,
                             int lines_per_buffer = 0);

// The summary of all the steps of a replica after the stage that computes their logits, in the
// same graph: the logits go from that stage to the summary's program through buffers of the graph
// (line buffers, not DRAM), so that the graph's DMA buffers do not bound the steps.
//
// The layout the logits stage writes: the buffers ReplicaStepLogitBuffers(classes, lines, steps),
// every step's lines one after the other, line j of step s the buffers' line n = s lines + j. Line
// n is in buffer n / L at planes (n mod L) P .. (n mod L) P + P - 1, with
// L = ReplicaLinesPerLogitBuffer(classes) (as many lines as 64 planes hold) and
// P = SoftmaxLogitPlanes(classes); the buffers are named ReplicaStepLogits(replica) followed by
// their number (that name alone when one buffer holds every line). Plane b of a line
// holds its classes 256 b .. 256 b + 255, class 256 b + 16 y + x at lane (x, y), 16-bit, 0 past
// the last class (the row maximum reads them). Latin (304 classes): 2 planes a line, 32 lines a
// buffer, so 28 steps of 8 lines take 7 buffers of 64 planes; Chinese (7083): 28 planes a line,
// 2 lines a buffer. A logits layer computing one class a lane writes each line's planes so.
//
// Or one step a sheet: with graph->sheets equal to `steps` (more than 1), the traversal runs over
// the steps one below the other, the logits stage writing step s's lines at sheet s of the buffers
// ReplicaStepLogitBuffers(classes, lines, 1) (laid out as above for one step), and the summary
// reading them step by step; the line buffers then hold one step, not the replica's 28. The
// traversal's row y is then 16 s + the lane's row: a program takes its lane's row as y mod 16.
//
// The replicas of a graph are told apart by a name of the caller's choice, `replica` (empty for a
// graph of one): it goes into the names of their logits buffers, of the summary's stage and of its
// output.
constexpr char kReplicaStepLogits[] = "__step_logits";
// kReplicaStepLogits, followed by `replica` and "_" when `replica` is not empty.
std::string ReplicaStepLogits(const std::string& replica);
int ReplicaLinesPerLogitBuffer(int classes);
std::vector<std::string> ReplicaStepLogitBuffers(int classes, int lines, int steps, const std::string& replica = "");

// A stage standing in for the logits layer in front of AppendStepSummary: from 8 lines of logits
// in `source` (SoftmaxLogitBuffers of `source` for kSoftmaxLines lines, 0 past the last class) it
// writes `steps` steps' logits as the summary reads them into the buffers of `output`
// (ReplicaStepLogits of a replica: ReplicaStepLogitBuffers' layout under that name): class c of line n (step
// n / lines, line n mod lines) is StepLogit(logit c of source line n mod 8, n) for the classes, 0
// past them, so that every step's lines differ. Over a traversal of several sheets (one step a
// sheet, `steps` 1), each sheet from the source's rows at that sheet. A buffer's lines in a loop,
// the planes of a line in a loop in it.
std::string StepLogitsStage(const std::string& stage_name, const std::string& source, int classes, int lines, int steps,
                            const std::string& output);
// (logit x (2 n + 1) + 37 n) mod 256: a permutation of the bytes for each n.
uint8_t StepLogit(uint8_t source_logit, int line);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_SOFTMAX_STAGES_H_
