/*
 * Joins pairs of compute stages of a pipeline into single programs, as far as the strategy and the
 * merge hints in the program properties allow. Each round fills the shared list candidates_ with
 * pairs that pass the checks, merges the first one, and drops the candidates that touch its
 * stages. The first stage of a pair survives: it takes over the instructions, dependencies and
 * buffers of the second, and its program name becomes both names joined by '.'. Hints are looked
 * up through those name parts, so they still find a stage after it was merged. A producer merged
 * with its consumer also has the buffers between them promoted to local values where possible.
 */
#include "ipu/compiler/mapping/pipeline_stage_merger.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/text_helpers.h"
#include "ipu/compiler/translation/global_to_local_promotion.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/kernel_fusion.h"
#include "ipu/compiler/translation/translator_util.h"

namespace mapping {

namespace {

// A merged stage named "a.b.c" yields a, b and c, so a hint that names b still matches it.
std::vector<std::string> NameComponents(const PipelineStage* stage) {
  return SplitString(stage->program()->name(), '.', true);
}

// The program name of a compute stage, the DMA operation's name of a DMA stage.
std::string RefusalName(const PipelineStage* stage) {
  return stage->IsComputeStage() ? stage->program()->name() : stage->dma_operation()->name;
}

std::string AlignmentText(const Program* program) {
  std::ostringstream os;
  if (program->HasStartAddressAlignment()) {
    translation::operator<<(os, program->GetStartAddressAlignment());
  } else {
    os << "none";
  }
  return os.str();
}

}  // namespace

// Stops at the first bad name: {"a", "b", "a"} fails at the third entry as a duplicate. A name
// with '.' is refused because stage names are split at '.' before hints are compared, so it could
// match no part. Without the property there is nothing to check and the result is true.
// ReadMergeHints dies on dotted and duplicate names, whereas this reports them.
bool ValidateMergeHints(const Program& program, std::string* error) {
  const ProgramProperties& properties = program.properties();
  if (!properties.HasStringProperty(representation::kHintStageMergeGroup)) return true;
  const std::vector<std::string>& group = properties.GetStringProperty(representation::kHintStageMergeGroup);
  std::set<std::string> seen;
  for (const std::string& name : group) {
    const char* why = nullptr;
    if (name.empty()) {
      why = "empty stage name";
    } else if (name.find('.') != std::string::npos) {
      why = "stage names cannot contain '.'";
    } else if (!seen.insert(name).second) {
      why = "duplicate stage name";
    }
    if (why != nullptr) {
      // The caller may pass null when only the verdict matters.
      if (error != nullptr) {
        *error = std::string("Invalid value '") + name + "' for program property " +
                 representation::kHintStageMergeGroup + " of " + program.name() + ": " + why;
      }
      return false;
    }
  }
  return true;
}

// Alignments conflict only through their offsets: when both programs have one, all four offsets
// must be zero, so even two equal offsets of 4 are refused. Differing factors are no obstacle,
// since MergeStartAddressAlignment can combine them.
bool CheckStartAddressAlignment(const PipelineStage* one, const PipelineStage* two) {
  CHECK(one->IsComputeStage());
  CHECK(two->IsComputeStage());
  const Program* a = one->program();
  const Program* b = two->program();
  if (!a->HasStartAddressAlignment() || !b->HasStartAddressAlignment()) return true;
  const StartAddressAlignment x = a->GetStartAddressAlignment();
  const StartAddressAlignment y = b->GetStartAddressAlignment();
  return x.x_offset == 0 && x.y_offset == 0 && y.x_offset == 0 && y.y_offset == 0;
}

void MergeStartAddressAlignment(PipelineStage* one, PipelineStage* two) {
  Program* a = one->program();
  Program* b = two->program();
  if (!a->HasStartAddressAlignment() || !b->HasStartAddressAlignment()) return;
  CHECK(CheckStartAddressAlignment(one, two));
  const StartAddressAlignment x = a->GetStartAddressAlignment();
  const StartAddressAlignment y = b->GetStartAddressAlignment();
  StartAddressAlignment merged;
  // The least common multiple satisfies both programs: factors 4 and 6 give 12, and each multiple
  // of 12 is a multiple of 4 and of 6.
  merged.x_factor = static_cast<int32_t>(Lcm(x.x_factor, y.x_factor));
  merged.y_factor = static_cast<int32_t>(Lcm(x.y_factor, y.y_factor));
  // Both programs get the merged value because the callers fuse them only afterwards, so the two
  // agree when AlignKernelsForFusion sees them.
  a->SetStartAddressAlignment(merged);
  b->SetStartAddressAlignment(merged);
}

PipelineStageMerger::PipelineStageMerger(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                                         const translation::TranslatorOptions& options, int32_t strategy)
    : BaseTransformation(pipeline), stp_desc_(stp_desc), options_(options), strategy_(strategy) {
  // The range test relies on NO_MERGE being the lowest and AGGRESSIVE_MERGE the highest value of
  // the strategies.
  CHECK(strategy_ >= NO_MERGE && strategy_ <= AGGRESSIVE_MERGE) << "Invalid stage merge strategy " << strategy_;
}

// The hints must be read first, since the candidate checks consult them. A vertical merge can give
// a stage new inputs that it shares with others, so horizontal merging is tried again after each
// vertical pass that merged something. The loop ends because every merge removes one stage. Hints
// are verified only at the end, when no further merge can fulfil them.
void PipelineStageMerger::Transform() {
  ReadMergeHints();
  do {
    MergeToFixpoint(true);
  } while (MergeToFixpoint(false));
  VerifyMergeHints();
  pipeline_->UpdateTopologicalOrder();
}

void PipelineStageMerger::ReadMergeHints() {
  for (const PipelineStage* stage : pipeline_->compute_stages()) {
    const ProgramProperties& properties = stage->program()->properties();
    if (!properties.HasStringProperty(representation::kHintStageMergeGroup)) continue;
    const std::vector<std::string>& group = properties.GetStringProperty(representation::kHintStageMergeGroup);
    // A group of one name forms no pair.
    if (group.size() < 2) continue;
    std::set<std::string> merge_set;
    for (const std::string& target : group) {
      CHECK(std::string::npos == target.find('.')) << "merge_stage_group cannot specify stage names containing '.'";
      CHECK(merge_set.count(target) == 0) << "Duplicate entry in merge group: " << target;
      merge_set.insert(target);
    }
    for (const std::string& a : group) {
      for (const std::string& b : group) {
        if (a == b) continue;
        // Stores each pair in both directions, so a group of three names gives six entries. Groups
        // from several programs add up.
        merge_hints_[a].insert(b);
        VLOG(2) << "Merge hint: " << a << " & " << b;
      }
    }
  }
}

PipelineStage* PipelineStageMerger::FindStageByName(const std::string& name) const {
  for (PipelineStage* stage : pipeline_->compute_stages()) {
    for (const std::string& component : NameComponents(stage)) {
      if (component == name) return stage;
    }
  }
  return nullptr;
}

// Returns whether anything was merged. The outer loop searches again after the list has run empty,
// because a merged stage may now fit a partner that neither of its parts was paired with. It ends
// with the first search that finds nothing.
bool PipelineStageMerger::MergeToFixpoint(bool horizontal) {
  bool merged = false;
  while (true) {
    candidates_.clear();
    if (horizontal) {
      FindHorizontalCandidates();
    } else {
      FindVerticalCandidates();
    }
    if (candidates_.empty()) return merged;
    while (!candidates_.empty()) {
      // The list keeps ownership; the pointer is valid until DropOverlappingCandidates removes the
      // group.
      const MergeGroup* group = candidates_.front().get();
      if (group->type() == HORIZONTAL_MERGE) {
        MergeHorizontally(group);
      } else {
        MergeVertically(group);
      }
      merged = true;
      DropOverlappingCandidates(group);
    }
  }
}

// With candidates (a,b), (b,c) and (c,d), merging a and b drops the first two and keeps (c,d) for
// the next turn. The dropped ones include the group itself, which is what lets the caller's loop
// advance.
void PipelineStageMerger::DropOverlappingCandidates(const MergeGroup* group) {
  // Copied first, because the removal below destroys the group while the stages are still being
  // compared. They are compared by address only, as the second one has already left the pipeline.
  const std::vector<PipelineStage*> stages = group->stages();
  candidates_.remove_if([&stages](const std::unique_ptr<MergeGroup>& candidate) {
    for (PipelineStage* stage : candidate->stages()) {
      if (std::find(stages.begin(), stages.end(), stage) != stages.end()) return true;
    }
    return false;
  });
}

// The producer comes first in the group and so is the stage that survives. DMA stages are visited
// too, but CanMergeVertically refuses them.
void PipelineStageMerger::FindVerticalCandidates() {
  for (PipelineStage* producer : pipeline_->stages()) {
    for (PipelineStage* consumer : producer->GetConsumerStages()) {
      if (CanMergeVertically(producer, consumer)) {
        candidates_.push_back(std::make_unique<MergeGroup>(VERTICAL_MERGE, producer, consumer));
      }
    }
  }
}

void PipelineStageMerger::FindHorizontalCandidates() {
  std::vector<PipelineStage*> compute;
  for (PipelineStage* stage : pipeline_->stages()) {
    if (stage->IsComputeStage()) compute.push_back(stage);
  }
  for (size_t i = 0; i < compute.size(); ++i) {
    // Starting at i + 1 tries each pair once and never a stage with itself.
    for (size_t j = i + 1; j < compute.size(); ++j) {
      PipelineStage* s = compute[i];
      PipelineStage* t = compute[j];
      bool shares_input = false;
      for (const PipelineBuffer* buffer : s->input_buffers()) shares_input = shares_input || t->HasInputBuffer(buffer);
      // Stages that have no input in common are paired only on a hint, even under the aggressive
      // strategy.
      if (!IsMergeHinted(s, t) && !shares_input) continue;
      if (CanMergeHorizontally(s, t)) {
        candidates_.push_back(std::make_unique<MergeGroup>(HORIZONTAL_MERGE, s, t));
      }
    }
  }
}

// One hinted pair of parts is enough: "a.b" and "c" count as hinted if a group names a and c.
bool PipelineStageMerger::IsMergeHinted(const PipelineStage* s, const PipelineStage* t) const {
  const std::vector<std::string> s_names = NameComponents(s);
  const std::vector<std::string> t_names = NameComponents(t);
  auto hinted = [this](const std::string& a, const std::string& b) {
    const auto entry = merge_hints_.find(a);
    return entry != merge_hints_.end() && entry->second.count(b) > 0;
  };
  for (const std::string& a : s_names) {
    for (const std::string& b : t_names) {
      if (hinted(a, b) || hinted(b, a)) return true;
    }
  }
  return false;
}

bool PipelineStageMerger::CanMergeVertically(PipelineStage* a, PipelineStage* b) const {
  if (a == b || !a->IsComputeStage() || !b->IsComputeStage()) return false;
  const std::string prefix = "Cannot merge " + RefusalName(a) + " & " + RefusalName(b);
  if (!CheckStartAddressAlignment(a, b)) {
    VLOG(1) << prefix << " due to different alignment: " << ", prod " << AlignmentText(a->program()) << ", cons "
            << AlignmentText(b->program());
    return false;
  }
  // If a also reached b through a third stage c, the merged stage would have to run both before
  // and after c, which is a cycle.
  if (!translation::HasSinglePath(a, b)) {
    VLOG(2) << prefix << " due to multiple paths in DAG";
    return false;
  }
  const std::vector<PipelineBuffer*> buffers = a->GetOutputBuffersReadBy(b);
  for (const PipelineBuffer* buffer : buffers) {
    if (buffer->writers().size() > 1) {
      VLOG(2) << prefix << " due to multiple writers";
      return false;
    }
    if (!buffer->GetWriterProgramBuffer(a)->HasSameSizingFactors(*buffer->GetReaderProgramBuffer(b))) {
      VLOG(2) << prefix << " due to different sizing factors";
      return false;
    }
  }
  // A hint overrides the strategy and the footprint test, but not the checks above. A hinted pair
  // refused there and not joined by other merges makes VerifyMergeHints stop the run.
  if (IsMergeHinted(a, b) || strategy_ == AGGRESSIVE_MERGE) return true;
  // The conservative strategy also demands that the consumer's footprint on each connecting buffer
  // equals the producer's.
  if (strategy_ == CONSERVATIVE_MERGE) {
    for (const PipelineBuffer* buffer : buffers) {
      CHECK(1 == buffer->writers().size());
      if (!buffer->GetWriterProgramBuffer(a)->HasSameFootprint(*buffer->GetReaderProgramBuffer(b))) {
        VLOG(2) << prefix << " due to different access pattern";
        return false;
      }
    }
    return true;
  }
  CHECK(NO_MERGE == strategy_);
  VLOG(2) << prefix << " due to no merge strategy";
  return false;
}

bool PipelineStageMerger::CanMergeHorizontally(PipelineStage* s, PipelineStage* t) const {
  if (s == t) return false;
  const std::string prefix = "Cannot merge " + RefusalName(s) + " & " + RefusalName(t);
  // Merging dependent stages side by side would ignore that one needs the other's results; direct
  // producers and consumers are left to the vertical pass.
  if (s->DependsOn(t) || s->IsUpstreamOf(t)) {
    VLOG(2) << prefix << " due to producer/consumer relation.";
    return false;
  }
  if (!CheckStartAddressAlignment(s, t)) {
    VLOG(1) << prefix << " due to different alignment: " << ", prod " << AlignmentText(s->program()) << ", cons "
            << AlignmentText(t->program());
    return false;
  }
  // Only shared inputs are compared, so a hinted pair without any passes this loop.
  for (const PipelineBuffer* buffer : s->input_buffers()) {
    if (!t->HasInputBuffer(buffer)) continue;
    if (!buffer->GetReaderProgramBuffer(s)->HasSameSizingFactors(*buffer->GetReaderProgramBuffer(t))) {
      VLOG(2) << prefix << " due to different sizing factors.";
      return false;
    }
  }
  if (IsMergeHinted(s, t)) return true;
  // Apart from NO_MERGE, both strategies accept the pair; footprints play no part here.
  return strategy_ != NO_MERGE;
}

// Call this only after AlignKernelsForFusion and after merging the dependencies, since the second
// stage and its program are gone afterwards. The buffers move while that stage is still in the
// pipeline, and its program pointer is cleared before the program is deleted, so it never points
// to freed memory.
void PipelineStageMerger::AbsorbStage(PipelineStage* one, PipelineStage* two) {
  Program* absorbed = two->program();
  one->program()->set_name(one->program()->name() + "." + absorbed->name());
  one->set_merged(true);
  MoveStageBuffers(two, one);
  two->set_program(nullptr);
  pipeline_->RemoveNode(two);
  // Its instructions now belong to the surviving program, which frees their operands with itself.
  delete absorbed;
}

void PipelineStageMerger::MergeVertically(const MergeGroup* group) {
  CHECK(group->type() == PipelineStageMerger::VERTICAL_MERGE);
  CHECK(group->stages().size() == 2);
  PipelineStage* one = group->stages()[0];
  PipelineStage* two = group->stages()[1];
  // Must be collected before AbsorbStage, after which the second stage no longer reads anything.
  const std::vector<PipelineBuffer*> bufs = one->GetOutputBuffersReadBy(two);
  VLOG(2) << "Vertically merging " << one->name() << " & " << two->name();
  one->dependencies().Merge(two->dependencies());
  MergeStartAddressAlignment(one, two);
  translation::AlignKernelsForFusion(one->program(), two->program(), stp_desc_);
  AbsorbStage(one, two);
  // Comes before the promotion, so that the promoted value is already the one that went through
  // the broadcast.
  InsertDivisorBroadcasts(one->program());
  for (PipelineBuffer* buffer : bufs) {
    // A padded buffer stays in the pipeline, with the merged stage as both its writer and a
    // reader.
    if (buffer->padding().method != PADDING_NO_PAD) {
      VLOG(2) << "Buffer has padding method. Shouldn't do promotion: " << buffer->ToString();
      continue;
    }
    bool keep_global = false;
    // The second stage's reads now belong to the first, so any other reader is an outside stage
    // that still needs the stored values. If a feeds both b and c, merging a and b keeps the
    // stores for c.
    for (const PipelineStage* reader : buffer->readers()) keep_global = keep_global || reader != one;
    // A copy, because ResolvePromotedBuffer may remove the buffer before the name is last used.
    const std::string name = buffer->name();
    translation::GlobalToLocalPromotion promotion(one->program(), name);
    promotion.keep_store_instructions_ = keep_global;
    promotion.local_buffer_promotion_ = options_.local_buffer_promotion_;
    promotion.Translate();
    ResolvePromotedBuffer(buffer);
    AddLocalizedBuffers(one, name);
  }
}

void PipelineStageMerger::MergeHorizontally(const MergeGroup* group) {
  CHECK(group->type() == PipelineStageMerger::HORIZONTAL_MERGE);
  CHECK(group->stages().size() == 2);
  PipelineStage* one = group->stages()[0];
  PipelineStage* two = group->stages()[1];
  VLOG(2) << "Horizontally merging " << one->name() << " & " << two->name();
  MergeStartAddressAlignment(one, two);
  translation::AlignKernelsForFusion(one->program(), two->program(), stp_desc_);
  one->dependencies().Merge(two->dependencies());
  AbsorbStage(one, two);
}

// A buffer written by one stage and read by the other ends up with the merged stage on both sides,
// which is the state ResolvePromotedBuffer expects. The lists are copied so that detaching buffers
// does not disturb the loops.
void PipelineStageMerger::MoveStageBuffers(PipelineStage* from, PipelineStage* to) {
  const std::vector<PipelineBuffer*> inputs = from->input_buffers();
  for (PipelineBuffer* buffer : inputs) {
    buffer->RemoveReader(from);
    // An input shared by both stages must not list the surviving stage as reader twice.
    if (!to->HasInputBuffer(buffer)) buffer->AddReader(to);
  }
  const std::vector<PipelineBuffer*> outputs = from->output_buffers();
  for (PipelineBuffer* buffer : outputs) {
    buffer->RemoveWriter(from);
    CHECK(!to->HasOutputBuffer(buffer));
    buffer->AddWriter(to);
  }
}

// Makes the divisors of an output explicit: with divisors 2 and 1, the data first passes through a
// broadcast with the operands data, 0, 0, 2, 1. The outputs are collected beforehand, because the
// second loop inserts into the instruction list that the first one walks.
void PipelineStageMerger::InsertDivisorBroadcasts(Program* program) {
  std::vector<Instruction*> outputs;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_output) continue;
    const InputOutputBuffer* record = GetInputOutputBuffer(inst);
    if (record != nullptr && (record->divisor_x_ != 1 || record->divisor_y_ != 1)) outputs.push_back(inst);
  }
  for (Instruction* output : outputs) {
    const InputOutputBuffer* record = GetInputOutputBuffer(output);
    Operand* data = output->Input(10);
    Instruction* broadcast = translation::CreateInstruction(output, OPCODE_broadcast);
    broadcast->AddInput(data)
        ->AddInput(translation::CreateConstantOperand(OPERAND_CONSTANT_Zero, 0))
        ->AddInput(translation::CreateConstantOperand(OPERAND_CONSTANT_Zero, 0))
        ->AddInput(translation::CreateConstantOperand(OPERAND_CONSTANT_Constant, record->divisor_x_))
        ->AddInput(translation::CreateConstantOperand(OPERAND_CONSTANT_Constant, record->divisor_y_));
    broadcast->AddOutput(translation::CreateRegisterOperand(data->RegisterType(), -1));
    broadcast->set_modifiers(output->modifiers());
    // The broadcast took the old data operand above; only now is the output switched to its
    // result. It is inserted before the output, so the value is defined before its use.
    translation::ReplaceInput(output, 10, broadcast->Output(0));
    program->InsertBefore(output, broadcast);
  }
}

// Brings the pipeline graph into line with what the promotion left in the program. No record means
// the program no longer touches the buffer, so it is detached on both sides and removed. An output
// record means it is only written, so the stage stops being a reader. An accumulator is still read
// and written, so both links stay.
void PipelineStageMerger::ResolvePromotedBuffer(PipelineBuffer* buffer) {
  PipelineStage* writer = buffer->GetUniqueWriter();
  CHECK(writer->IsComputeStage());
  const InputOutputBuffer* record = writer->program()->GetIOBufferWithName(buffer->name());
  if (record == nullptr) {
    if (writer->HasInputBuffer(buffer)) buffer->RemoveReader(writer);
    buffer->RemoveWriter(writer);
    writer->dependencies().RemoveBuffer(buffer);
    pipeline_->RemoveNode(buffer);
    return;
  }
  switch (record->type_) {
    case IO_OUTPUT:
      if (writer->HasInputBuffer(buffer)) buffer->RemoveReader(writer);
      writer->dependencies().RemoveInput(buffer);
      return;
    case IO_ACCUMULATOR:
      return;
    default:
      LOG(FATAL) << "Unreachable code " << "Invalid buffer type after register promotion: " << record->type_;
  }
}

void PipelineStageMerger::AddLocalizedBuffers(PipelineStage* stage, const std::string& name) {
  // The trailing dot keeps names apart: the prefix for "b1" does not match "b10.localized.0".
  const std::string prefix = name + ".localized.";
  std::vector<InputOutputBuffer> records;
  for (const InputOutputBuffer& io_buffer : stage->program()->io_buffers()) {
    if ((io_buffer.type_ == IO_LOCAL || io_buffer.type_ == IO_GROUP_LOCAL) &&
        io_buffer.name_.compare(0, prefix.size(), prefix) == 0) {
      records.push_back(io_buffer);
    }
  }
  for (const InputOutputBuffer& io_buffer : records) {
    // The stage must not know the buffer yet, or the pipeline would hold two buffers for one
    // record.
    CHECK(stage->FindInputBufferByName(io_buffer.name_) == nullptr);
    CHECK(stage->FindOutputBufferByName(io_buffer.name_) == nullptr);
    PipelineBuffer* local = pipeline_->CreateBuffer(io_buffer.name_, PipelineBuffer::LOCAL);
    // The stage is both writer and reader, as the buffer is local to its program.
    local->AddWriter(stage);
    local->AddReader(stage);
  }
}

// Two hinted names are merged when both lead to the same stage, as A and B do for "A.B". A name
// that no compute stage carries stops the run as well.
void PipelineStageMerger::VerifyMergeHints() const {
  for (const auto& [a, set] : merge_hints_) {
    for (const std::string& b : set) {
      const PipelineStage* stage_one = FindStageByName(a);
      const PipelineStage* stage_two = FindStageByName(b);
      CHECK(stage_one != nullptr);
      CHECK(stage_two != nullptr);
      CHECK(stage_one == stage_two) << "Stages failed to merge: " << a << " & " << b;
    }
  }
}

}  // namespace mapping
