// The parts of programs that generators in several files of this folder write (not for callers
// outside it): the detector's first layers fused, the frame of a whole-network program, and a
// line's softmax and selection within a program.
#ifndef ML_OCR_IPU_MODEL_GEN_PROGRAM_PARTS_H_
#define ML_OCR_IPU_MODEL_GEN_PROGRAM_PARTS_H_

#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

// Planes of a DRAM input of a graph, at most.
constexpr int kMaxInputPlanes = 64;

// A program of described layers keeps its activations in one lane buffer of kDescribedEntries
// entries, two 8-bit channels an entry (the even channel in the low byte): the tensors of the
// layers take turns at entries 0 and kRegionEntries (at most 64 channels each), the program's
// input (up to 128 channels) starts at either (at kRegionEntries when it is wider than 64
// channels). Every index a body computes is bounded by the layout, not by the layer, so that the
// compiler sizes the buffer once for all of them.
constexpr int kRegionEntries = 32;
constexpr int kDescribedEntries = 3 * kRegionEntries;

// The first two layers fused, from the image into the lane-local buffer `lane_buffer` (the second
// layer's channels, two an entry). A loop over groups of `group` of the second layer's output
// channels carries their sums in registers (channel c goes to channel first_channel + c of the
// buffer); inside it a loop over the image block's 128
// components, 16 / group of them an iteration, computes each component's two first-layer channels
// (EmitSpaceToDepthComponent) and adds them into the sums. The second layer's factors come as raw
// weights, a byte of each channel pair per lane (one block of `factors` an iteration), so the
// weights zero point times the sum of the inputs is added once after the loop. The first layer is
// computed again for every group.
void EmitLoopedFirstLayers(StageWriter* w, LoopWriter* l, const LayerConstants& first, const LayerConstants& second,
                           const std::string& image, const std::string& weights, const std::string& factors,
                           const std::string& lane_buffer, int group, int first_channel = 0);

// The start of a whole-network program of `options`: the traversal's rows, and the late-bound
// parameter (a launch count, 0 .. 32767), read and its value used so that the compiler keeps its
// buffer: shifted right by 15 it is the 0 the first loop starts from.
void StartLoopedNetwork(const LoopedNetworkOptions& options, StageWriter* w, LoopWriter* l);

// The steps a looping program over a replica's steps runs at the traversal's position: all of them
// on the first sheet (its row block's), none on the others. An output taller or wider than a sheet
// (the replica output, 32 x 224) makes the traversal run the program once for every sheet, and
// every stage of the graph with it: the work is done once, and lane memory keeps what the later
// sheets write.
std::string StepsOnTheFirstSheet(LoopWriter* l, int row_base, int steps);

// The text of a whole-network program written by `w`: its header (the image's buffer line, the
// weights buffers, the output of `depth` planes, the late-bound parameter) and its body.
std::string LoopedNetworkText(const std::string& stage_name, const std::string& image_line,
                              const std::vector<LoopedWeightsBuffer>& buffers, const std::string& output, int depth,
                              const LoopedNetworkOptions& options, StageWriter* w);

// Every weights buffer of a whole-network program is a DRAM input of 1 to 64 planes, 1 to
// kLstmTensorGrids grids tall.
void CheckWeightsBuffers(const std::vector<LoopedWeightsBuffer>& buffers);

// Where the loops over a line's planes (its SoftmaxLogitPlanes planes of logits or scores) read
// them: Plane gives plane p (a scalar) for all lanes; Reads the DRAM reads of plane p, of which Lane
// takes one lane for every lane (only from a line of one buffer).
class LinePlanes {
 public:
  // The line's planes from `first_plane` (a scalar or a number) of `buffer`.
  LinePlanes(LoopWriter* l, StageWriter* w, const std::string& buffer, const std::string& first_plane)
      : l_(l), w_(w), parts_{{buffer, first_plane, ""}} {}
  // Line `line` (a scalar, 0 .. lines - 1) of the SoftmaxLogitBuffers of `name` (`per_buffer` lines
  // a buffer), chosen at run time: every buffer is read at the line's planes within it (at its
  // first line's for a buffer that does not hold the line), and the values of the buffers that do
  // not hold the line count 0.
  LinePlanes(LoopWriter* l, StageWriter* w, const std::string& name, int classes, int lines, const std::string& line,
             int per_buffer = 0)
      : l_(l), w_(w) {
    if (per_buffer == 0) per_buffer = SoftmaxLinesPerLogitBuffer(classes);
    const std::vector<std::string> buffers = SoftmaxLogitBuffers(name, classes, lines, per_buffer);
    const std::string planes = Number(SoftmaxLogitPlanes(classes));
    if (buffers.size() == 1) {
      parts_.push_back({buffers[0], l->Scalar("mul.b16", {line, planes}), ""});
      return;
    }
    for (size_t k = 0; k < buffers.size(); ++k) {
      const int count = std::min(per_buffer, lines - static_cast<int>(k) * per_buffer);
      // in = 0 <= a < count for the line's place a in the buffer (a sign bit each way).
      const std::string a = l->Scalar("sub.b16", {line, Number(static_cast<int>(k) * per_buffer)});
      const std::string below_count = l->Scalar("shr.b16", {l->Scalar("sub.b16", {a, Number(count)}), "15"});
      const std::string from_first = l->Scalar("sub.b16", {"1", l->Scalar("shr.b16", {a, "15"})});
      const std::string in = l->Scalar("and.b16", {below_count, from_first});
      // The line's place where the buffer holds it, else 0; the mask bounds it for the compiler (a
      // buffer holds at most 64 lines).
      const std::string place = l->Scalar("and.b16", {l->Scalar("mul.b16", {a, in}), Number(kLoopedBufferPlanes - 1)});
      parts_.push_back({buffers[k], l->Scalar("mul.b16", {place, planes}), in});
    }
  }

  // The line's planes from entry `first_entry` (a scalar or a number) of the lane-local buffer
  // `buffer` (plane p at entry first_entry + p); with a `byte_shift` (a scalar, 0 or 8), the byte
  // of each entry that shift takes down (entries that hold two lines' bytes).
  static LinePlanes InLaneMemory(LoopWriter* l, StageWriter* w, const std::string& buffer,
                                 const std::string& first_entry, const std::string& byte_shift = "") {
    LinePlanes line(l, w, buffer, first_entry);
    line.local_ = true;
    line.byte_shift_ = byte_shift;
    return line;
  }

  std::vector<std::string> Reads(const std::string& p) const {
    CHECK(!local_) << "DRAM reads of a line in lane memory";
    std::vector<std::string> reads;
    for (const Part& part : parts_) {
      reads.push_back(l_->Read(part.buffer, l_->Scalar("add.b16", {part.first_plane, p})));
    }
    return reads;
  }
  // The sum of the buffers' reads of plane p times their `in`.
  std::string Plane(const std::string& p) const {
    if (local_) {
      const std::string entry = l_->Load(parts_[0].buffer, l_->Scalar("add.b16", {parts_[0].first_plane, p}));
      return byte_shift_.empty() ? entry : LaneByte(w_, entry, byte_shift_);
    }
    const std::vector<std::string> reads = Reads(p);
    if (parts_.size() == 1) return reads[0];
    std::string total;
    for (size_t k = 0; k < parts_.size(); ++k) {
      const std::string term = w_->Op("mul.b16", {reads[k], parts_[k].in});
      total = total.empty() ? term : w_->Op("add.b16", {total, term});
    }
    return total;
  }
  // A lane of one buffer's read (a line of one buffer only).
  std::string Lane(const std::vector<std::string>& reads, const std::string& lane_x, const std::string& lane_y) const {
    CHECK_EQ(parts_.size(), 1u) << "a lane of a line whose buffer is chosen at run time";
    return l_->Lane(reads[0], lane_x, lane_y);
  }

 private:
  struct Part {
    std::string buffer;
    std::string first_plane;
    std::string in;  // 1 when the buffer holds the line, else 0 (empty: the only buffer)
  };

  LoopWriter* l_;
  StageWriter* w_;
  std::vector<Part> parts_;
  bool local_ = false;      // parts_[0] a lane-local buffer
  std::string byte_shift_;  // of a lane-local buffer of two lines' bytes
};

// One line's softmax and selection within a program: from the line's logits (`line`, each read in
// its own lane only), the plane `rows` with line `line_index`'s (a scalar) 32 values added at rows
// 2 j and 2 j + 1 (StepSummaryStage): the new plane. The scores go to lane memory, plane p at entry
// `scores_first` + p (a scalar or a number) of `scores`; over the logits' own entries when the line
// is in lane memory there (each plane's score is stored after its logit is read). With a
// `scores_shift` (a scalar, 0 or 8), the scores are the byte of their entries that shift takes
// down, the other byte kept (entries that hold two lines' bytes).
std::string EmitLineSummary(LoopWriter* l, StageWriter* w, const LinePlanes& line, int classes,
                            const std::string& exp_table, int differences, const std::string& line_index,
                            const std::string& rows, const std::string& scores = kStepSummaryScores,
                            const std::string& scores_first = "0", const std::string& scores_shift = "");

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_PROGRAM_PARTS_H_
