/*
 * Converts pipelines, translator options, mappings and shapes to protocol buffer messages and
 * back. Writing keeps only the stages and buffers that need mapping, and stores a connection
 * twice: as ids in the messages of both nodes, and as an edge, by name, that carries scales,
 * offsets and access region. Reading rebuilds the nodes first, then connects them by id, then
 * applies the edges, and last checks the graph as a whole. A pipeline message that fails a check
 * is logged and gives false, whereas a bad option list, or an offset beyond 32 bits when writing,
 * stops the program.
 */
#include "ipu/host_api/pipeline_graph.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/host_api/compiled_graph_values.h"

namespace {

// One saved option: its name and the member that holds its value (exactly one is set).
struct SavedOption {
  // The name as saved, without the member's trailing underscore. On loading, this text goes to
  // SetOption, which has to know it.
  const char* name;
  // Pointers to members, not to values, so the one constant table serves any options object. The
  // two left null tell the writer how to print the third.
  bool translation::TranslatorOptions::*flag;
  int32_t translation::TranslatorOptions::*integer;
  std::string translation::TranslatorOptions::*text;
};

// One word gives both the saved name and the member: FLAG(lower_dump) pairs "lower_dump" with
// lower_dump_. Renaming a member therefore changes the name in newly saved files, while files
// saved earlier still hold the old one, which SetOption must go on accepting if they are to load.
#define FLAG(n) {#n, &translation::TranslatorOptions::n##_, nullptr, nullptr}
#define INT(n) {#n, nullptr, &translation::TranslatorOptions::n##_, nullptr}
#define TEXT(n) {#n, nullptr, nullptr, &translation::TranslatorOptions::n##_}

// The order of the lists in every saved file. It is fixed here, not by the options object.
constexpr SavedOption kSavedOptions[] = {
    FLAG(use_line_buffer_io),
    INT(preload_table_threshold),
    INT(constant_table_page_size),
    FLAG(use_halo_emulation),
    FLAG(register_map_local_memory),
    FLAG(show_debug_output),
    FLAG(insert_traversal_code),
    FLAG(insert_pointer_updates),
    FLAG(lower_dump),
    FLAG(do_pipeline_mapping),
    INT(hide_memory_latency),
    FLAG(pipeline_loops),
    FLAG(pipeline_inner_loops),
    INT(stage_merge_strategy),
    FLAG(early_loop_hoisting),
    FLAG(reuse_sheets),
    FLAG(reuse_forwarded_sheets),
    FLAG(use_sheet_repository),
    FLAG(match_boundaries),
    FLAG(allow_shifted_dma_stages),
    FLAG(forward_sheets),
    FLAG(automatic_super_pixel),
    INT(subsample_rate),
    INT(supersample_rate),
    FLAG(use_new_pipeliner),
    FLAG(use_specialized_multiplies),
    FLAG(emulate_8bit),
    FLAG(emulate_32bit),
    FLAG(emulate_floating_point),
    FLAG(do_spatial_load_balancing),
    INT(clone_pipeline),
    FLAG(generate_final_pisa),
    FLAG(fuse_instructions),
    FLAG(force_input_alignment),
    FLAG(lower_assemble),
    FLAG(propagate_bounds),
    FLAG(register_retyping),
    INT(preload_max_loop_iterations),
    TEXT(dump_path),
    FLAG(enable_sliding_buffer),
    FLAG(enable_sliding_buffer_for_accumulator),
    FLAG(enable_sliding_buffer_for_const_padded_buffers),
    FLAG(generate_blocking_kernel),
    FLAG(print_profile),
    FLAG(optimize_shifts),
    FLAG(unroll_loops),
    INT(max_unrolled_visa_size),
    FLAG(merge_blocks),
    FLAG(align_linebuffer_params),
    FLAG(ignore_immediate_constraints),
    FLAG(ignore_port_constraints),
    FLAG(vliw_early_release),
    FLAG(use_affinity_mapper),
    FLAG(validate_pisa),
    INT(local_buffer_threshold),
    FLAG(use_fb_offset),
    FLAG(local_buffer_promotion),
    FLAG(visa_transform_pipeline),
    INT(custom_stride_x),
    INT(custom_stride_y),
    FLAG(memory_footprint_reduction),
    FLAG(minimize_liveness),
    FLAG(cover_input_regions),
    INT(estimated_ipc),
    INT(memory_slot_config),
    INT(dma_transfer_region_width_words),
    INT(dma_transfer_sheet_height_rows),
    INT(dma_transfer_region_height_rows),
    FLAG(linearize_pipeline),
    FLAG(optimize_communication),
    FLAG(emulate_upsample),
    FLAG(shift_block_constants),
    FLAG(support_absadd),
    TEXT(fb_extra_rows),
    TEXT(lbp_spanning),
    TEXT(enforce_padding_method),
    TEXT(skip_output_pixels),
    FLAG(clone_dma_inputs),
    FLAG(use_late_bound_pipeline_symbols),
    INT(reserve_sheet_as_spill),
    FLAG(optimize_select_tree),
    FLAG(tarvos_extended_isa),
    FLAG(optimize_spills),
    INT(support_alignment_x),
    INT(support_alignment_y),
    FLAG(use_slot_aware_scheduler),
    INT(affinity_mapper_nodes_to_try),
    INT(affinity_mapper_max_iterations),
    FLAG(prune_pipeline),
    FLAG(fast_boundary_matcher),
    FLAG(enable_dma_gather),
    FLAG(dump_html),
};

#undef FLAG
#undef INT
#undef TEXT

}  // namespace

// Writes each option of the table, whether or not it differs from its default, so a saved file
// does not depend on what the defaults are when it is loaded. Values become text whatever their
// type: a set flag is "1", an integer 16 is "16", and a text option is copied.
void TranslatorOptionsToProto(const translation::TranslatorOptions& options,
                              precompiled_graph_proto::TranslatorOptions* proto_options) {
  for (const SavedOption& option : kSavedOptions) {
    std::ostringstream value;
    if (option.flag != nullptr) {
      value << (options.*option.flag ? 1 : 0);
    } else if (option.integer != nullptr) {
      value << options.*option.integer;
    } else {
      value << options.*option.text;
    }
    // Name and value are paired by position alone, so the two adds must stay together; the loader
    // CHECKs that the lists have equal length.
    proto_options->add_option_name(option.name);
    proto_options->add_option_value(value.str());
  }
}

// Goes by the names in the message and not by the table, so the order of the entries need not
// match kSavedOptions. An option the message does not mention keeps the value a new
// TranslatorOptions has. A name or value that SetOption turns down ends the program, with no
// partly filled object returned.
std::unique_ptr<translation::TranslatorOptions> ProtoToTranslatorOptions(
    const precompiled_graph_proto::TranslatorOptions& proto_options) {
  auto options = std::make_unique<translation::TranslatorOptions>();
  const int num_options = proto_options.option_name_size();
  // Checked before the loop, which reads both lists with one index.
  CHECK(proto_options.option_value_size() == num_options);
  for (int i = 0; i < num_options; ++i) {
    const std::string& name = proto_options.option_name(i);
    if (!options->SetOption(name, proto_options.option_value(i))) {
      LOG(FATAL) << "Unreachable code " << "Unknown translator option: " << name;
    }
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Pipelines to messages

namespace {

// Stops the program when a value does not fit the 32-bit message field. 2147483648 would otherwise
// be stored as -2147483648 and turn up on loading as a valid but different offset.
int32_t OffsetToInt32(int64_t value) {
  CHECK(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
      << "offset " << value << " does not fit 32 bits";
  return static_cast<int32_t>(value);
}

precompiled_graph_proto::Range OffsetRangeToProto(int64_t first, int64_t last) {
  return RangeToProto(base::Range(OffsetToInt32(first), OffsetToInt32(last)));
}

precompiled_graph_proto::ImageRegion AccessRegionToProto(const BufferAccessRegion& access) {
  return ImageRegionToProto(base::ImageRegion(access.x_low, access.x_high, access.y_low, access.y_high));
}

// A DMA stage has no program record to take numbers from, so its edge states the identity mapping:
// scale and divisor 1, offsets 0 to 0. Only the plane range varies. CheckDmaEdge demands the same
// numbers on loading, so the two must be changed together. No access region or minimum iteration
// is set, and AddEdge asks for neither on a DMA edge.
void AddDmaEdge(const PipelineNode* source, const PipelineNode* dest, const base::Range& z_range,
                precompiled_graph_proto::PipelineGraph* proto_pipeline) {
  precompiled_graph_proto::PipelineEdge* edge = proto_pipeline->add_edge();
  edge->set_source(source->label());
  edge->set_dest(dest->label());
  *edge->mutable_scale() = CoordinatePairToProto({1, 1});
  *edge->mutable_divisor() = CoordinatePairToProto({1, 1});
  *edge->mutable_offset_x() = RangeToProto(base::Range(0, 0));
  *edge->mutable_offset_y() = RangeToProto(base::Range(0, 0));
  *edge->mutable_offset_z() = RangeToProto(z_range);
}

// An edge on the write side (`write`) or the read side of a compute stage's record of the buffer.
void AddProgramEdge(const PipelineNode* source, const PipelineNode* dest, const InputOutputBuffer& record, bool write,
                    const base::Range& z_range, precompiled_graph_proto::PipelineGraph* proto_pipeline) {
  precompiled_graph_proto::PipelineEdge* edge = proto_pipeline->add_edge();
  edge->set_source(source->label());
  edge->set_dest(dest->label());
  *edge->mutable_scale() =
      CoordinatePairToProto({OffsetToInt32(record.scale_x_), OffsetToInt32(record.scale_y_)});
  *edge->mutable_divisor() =
      CoordinatePairToProto({OffsetToInt32(record.divisor_x_), OffsetToInt32(record.divisor_y_)});
  // A stage that reads and writes the same buffer has one record with separate offsets for the two
  // sides. `write` picks the side here and again for the access region and the iteration below;
  // scale and divisor are common to both.
  if (write) {
    *edge->mutable_offset_x() = RangeToProto(record.write_offset_x_);
    *edge->mutable_offset_y() = RangeToProto(record.write_offset_y_);
  } else {
    *edge->mutable_offset_x() = OffsetRangeToProto(record.min_offset_x_, record.max_offset_x_);
    *edge->mutable_offset_y() = OffsetRangeToProto(record.min_offset_y_, record.max_offset_y_);
  }
  *edge->mutable_offset_z() = RangeToProto(z_range);
  *edge->mutable_access_region() = AccessRegionToProto(write ? record.out_access_ : record.in_access_);
  edge->set_min_iteration(write ? record.output_access_iteration_ : record.input_access_iteration_);
  // The name is set only for a late-bound factor. On loading, its mere presence marks the factor
  // as late bound, so setting it for a fixed scale would change the meaning.
  if (record.scale_factor_x_.is_late_bound_) edge->set_scale_buffer_name_x(record.scale_factor_x_.buffer_name_);
  if (record.scale_factor_y_.is_late_bound_) edge->set_scale_buffer_name_y(record.scale_factor_y_.buffer_name_);
}

void StageToProto(const PipelineStage* stage, precompiled_graph_proto::PipelineStage* proto_stage) {
  // The label is what edges call this stage. AddStage looks it up among the edge ends to find out
  // whether the stage reads or writes.
  proto_stage->set_name(stage->label());
  proto_stage->set_stage_id(stage->stage_id());
  proto_stage->set_is_cloned(stage->is_cloned());
  // The loader takes a stage for a DMA when dma_buffer_name is present, so this branch must set
  // that field and the compute branch must not.
  if (stage->IsDmaStage()) {
    const DmaOperation* operation = stage->dma_operation();
    proto_stage->set_program_or_dma_name(operation->name);
    const bool has_inputs = !stage->input_buffers().empty();
    // A DMA stage either reads pipeline buffers or writes them. The message has one buffer name
    // for it and no field for the direction, which the loader works out from the edges.
    if (has_inputs && !stage->output_buffers().empty()) LOG(FATAL) << "Unreachable code ";
    // The name of the pipeline buffer the DMA reads (an output DMA) or writes (an input DMA).
    proto_stage->set_dma_buffer_name(has_inputs ? operation->input_name : operation->output_name);
    proto_stage->set_dma_split_width(operation->split_width);
    proto_stage->set_dma_split_boundary(operation->split_boundary);
    proto_stage->set_dma_num_dimensions(operation->num_dimensions);
  } else {
    const Program* program = stage->program();
    proto_stage->set_program_or_dma_name(program->name());
    // Outputs already handled. An output listed twice would have its dependencies written twice,
    // and AddStage refuses a stage with a repeated pair.
    std::set<const PipelineBuffer*> done;
    for (const PipelineBuffer* output : stage->output_buffers()) {
      if (!done.insert(output).second || !stage->dependencies().HasDependencies(output)) continue;
      if (!mapping::DoesRequireMapping(output)) continue;
      for (const PipelineBuffer* input : stage->dependencies().GetInputBuffers(output)) {
        // Only mapped buffers are saved, so a dependency on any other would name a buffer that the
        // rebuilt stage lacks, and CheckDependencies would refuse the pipeline.
        if (!mapping::DoesRequireMapping(input)) continue;
        precompiled_graph_proto::PipelineStage::BufferDependency* dependency = proto_stage->add_buffer_dependency();
        dependency->set_input(input->name());
        dependency->set_output(output->name());
      }
    }
    // Base and offset are written together or not at all; AddStage refuses a base that has no
    // offset.
    if (program->HasStartAddressAlignment()) {
      const StartAddressAlignment alignment = program->GetStartAddressAlignment();
      *proto_stage->mutable_alignment_base() = CoordinatePairToProto({alignment.x_factor, alignment.y_factor});
      *proto_stage->mutable_alignment_offset() = CoordinatePairToProto({alignment.x_offset, alignment.y_offset});
    }
  }
  *proto_stage->mutable_stride() = CoordinatePairToProto(stage->GetTraversalStride());
  // Ids of buffers that need no mapping are left out, since no message describes them and Connect
  // refuses an id it cannot resolve. The writer and reader lists in BufferToProto are filtered for
  // the same reason.
  for (const PipelineBuffer* buffer : stage->input_buffers()) {
    if (mapping::DoesRequireMapping(buffer)) proto_stage->add_input_buffer_id(buffer->buffer_id());
  }
  for (const PipelineBuffer* buffer : stage->output_buffers()) {
    if (mapping::DoesRequireMapping(buffer)) proto_stage->add_output_buffer_id(buffer->buffer_id());
  }
}

// Writes the buffer and also the edges that touch it. An edge joins a stage to a buffer, so going
// through the buffers alone yields each connection once; writing edges from the stages as well
// would double them, and AddProgramEdge refuses a second edge in the same direction.
void BufferToProto(const PipelineBuffer* buffer, precompiled_graph_proto::PipelineGraph* proto_pipeline) {
  precompiled_graph_proto::PipelineBuffer* proto_buffer = proto_pipeline->add_buffer();
  // The buffer has two names in the message. The label identifies the node in edges, while name(),
  // stored as program_buffer_name, ties the buffer to its record in a program and to the
  // dependencies of a stage.
  proto_buffer->set_name(buffer->label());
  proto_buffer->set_buffer_id(buffer->buffer_id());
  // Converted by number, so a kind must have the same number on both sides of the cast.
  proto_buffer->set_kind(static_cast<precompiled_graph_proto::PipelineBuffer::Kind>(buffer->kind()));
  proto_buffer->set_is_cloned(buffer->is_cloned());
  proto_buffer->set_program_buffer_name(buffer->name());
  proto_buffer->set_slice_id_lsb(buffer->preferred_mapping().address.slice_id_lsb);
  proto_buffer->set_slice_id_width(buffer->preferred_mapping().address.slice_id_width);
  *proto_buffer->mutable_padding() = PaddingParameterToProto(buffer->padding());
  for (const PipelineStage* writer : buffer->writers()) {
    if (mapping::DoesStageRequireMapping(writer)) proto_buffer->add_writer_stage_id(writer->stage_id());
  }
  for (const PipelineStage* reader : buffer->readers()) {
    if (mapping::DoesStageRequireMapping(reader)) proto_buffer->add_reader_stage_id(reader->stage_id());
  }
  // One plane range serves all edges of this buffer. That matters when a stage both reads and
  // writes it: the loader then builds one record from two edges and refuses them if their ranges
  // differ.
  const base::Range z_range = mapping::GetBufferPlaneRange(buffer, true);
  for (const PipelineStage* writer : buffer->writers()) {
    if (!mapping::DoesStageRequireMapping(writer)) continue;
    if (writer->IsDmaStage()) {
      AddDmaEdge(writer, buffer, z_range, proto_pipeline);
    } else {
      AddProgramEdge(writer, buffer, *buffer->GetWriterProgramBuffer(writer), true, z_range, proto_pipeline);
    }
  }
  for (const PipelineStage* reader : buffer->readers()) {
    if (!mapping::DoesStageRequireMapping(reader)) continue;
    if (reader->IsDmaStage()) {
      AddDmaEdge(buffer, reader, z_range, proto_pipeline);
    } else {
      AddProgramEdge(buffer, reader, *buffer->GetReaderProgramBuffer(reader), false, z_range, proto_pipeline);
    }
  }
}

}  // namespace

// Nodes that need no mapping are dropped, together with the edges to them. The message is only
// appended to, so the caller should pass an empty one: nodes already in it would stay, and
// repeated ids are refused on loading.
void PipelineToProto(const Pipeline& pipeline, precompiled_graph_proto::PipelineGraph* proto_pipeline) {
  for (const PipelineStage* stage : pipeline.stages()) {
    if (mapping::DoesStageRequireMapping(stage)) StageToProto(stage, proto_pipeline->add_stage());
  }
  for (const PipelineBuffer* buffer : pipeline.buffers()) {
    if (mapping::DoesRequireMapping(buffer)) BufferToProto(buffer, proto_pipeline);
  }
}

// ---------------------------------------------------------------------------------------------
// Messages to pipelines

namespace {

// The widest slice field of a line-buffer address that a loaded buffer may carry (a slice per
// pool), and the width that marks a buffer without slices to map.
constexpr int32_t kMaxSliceIdWidth = 8;
constexpr int32_t kUnslicedSliceIdWidth = 31;

// Builds one pipeline from a message; every refusal is logged at ERROR and gives false.
class PipelineRebuilder {
 public:
  explicit PipelineRebuilder(const precompiled_graph_proto::PipelineGraph& proto) : proto_(proto) {}

  // The steps depend on one another. Stages need the names at the edge ends to tell input from
  // output DMAs, connecting needs the nodes, edges need the connections and the name maps, and
  // dependencies can be checked only once the input buffers are connected. `*out` is assigned at
  // the very end, so a refusal leaves the caller's object as it was. That move also empties out_,
  // so a rebuilder is good for one build.
  bool Build(RebuiltPipeline* out) {
    out_.pipeline = std::make_unique<Pipeline>();
    for (const precompiled_graph_proto::PipelineEdge& edge : proto_.edge()) {
      edge_dests_.insert(edge.dest());
      edge_sources_.insert(edge.source());
    }
    for (const precompiled_graph_proto::PipelineStage& stage : proto_.stage()) {
      if (!AddStage(stage)) return false;
    }
    for (const precompiled_graph_proto::PipelineBuffer& buffer : proto_.buffer()) {
      if (!AddBuffer(buffer)) return false;
    }
    if (!Connect()) return false;
    for (const precompiled_graph_proto::PipelineEdge& edge : proto_.edge()) {
      if (!AddEdge(edge)) return false;
    }
    if (!CheckDependencies()) return false;
    // Comes before the ordering below, because a topological order exists only for a graph without
    // cycles.
    if (mapping::CreateStageGraph(out_.pipeline.get())->HasCycle()) {
      return Refuse("Pipeline shouldn't have cycles except in HISA path.");
    }
    out_.pipeline->UpdateTopologicalOrder();
    *out = std::move(out_);
    return true;
  }

 private:
  // Returns false so that a caller can log and give up in a single return statement.
  static bool Refuse(const std::string& text) {
    LOG(ERROR) << text;
    return false;
  }
  // Gives the line the look of a failed CHECK, but the program goes on. The condition is only text
  // here; the caller has already tested it, so the two must be kept in step by hand.
  static bool RefuseCheck(const std::string& condition, const std::string& detail = "") {
    return Refuse("Check failed: " + condition + " " + detail);
  }

  // Creates a DMA stage when the message has dma_buffer_name, and otherwise a compute stage with a
  // new Program. That Program starts with its name, stride, dependencies and alignment; its buffer
  // records come later, from AddProgramEdge.
  bool AddStage(const precompiled_graph_proto::PipelineStage& stage) {
    Pipeline* pipeline = out_.pipeline.get();
    // Seen from the stage: an incoming edge means that it reads a buffer, an outgoing one that it
    // writes one.
    const bool has_incoming = edge_dests_.count(stage.name()) > 0;
    const bool has_outgoing = edge_sources_.count(stage.name()) > 0;
    if (!has_incoming && !has_outgoing) return RefuseCheck("has_incoming || has_outgoing", stage.name());
    // The pipeline numbers the ids after the largest taken, so the largest int32 leaves it none.
    const bool id_free = stage.stage_id() >= 0 && stage.stage_id() < std::numeric_limits<int32_t>::max() &&
                         pipeline->FindStageById(stage.stage_id()) == nullptr;
    PipelineStage* pipeline_stage = nullptr;
    if (stage.has_dma_buffer_name()) {
      // Neither direction was refused above, so equality here means that the DMA both reads and
      // writes. With one direction left, incoming edges make it an output DMA and outgoing ones an
      // input DMA.
      if (has_incoming == has_outgoing) {
        return RefuseCheck("(has_incoming && !has_outgoing) || (!has_incoming && has_outgoing)", stage.name());
      }
      if (!id_free) {
        return RefuseCheck("pipeline()->stages().back()->stage_id() == stage.stage_id()", stage.name());
      }
      std::unique_ptr<DmaOperation> operation = CreateDmaOperation(stage.program_or_dma_name());
      // An output DMA (it reads the buffer) names it as its input, an input DMA as its output.
      operation->output_name.clear();
      (has_incoming ? operation->input_name : operation->output_name) = stage.dma_buffer_name();
      operation->split_width = stage.dma_split_width();
      operation->split_boundary = stage.dma_split_boundary();
      operation->num_dimensions = stage.dma_num_dimensions();
      // AddEdge writes the number of components into this description when the stage is an input
      // DMA, so it has to exist by then.
      operation->buffer = std::make_unique<BufferDescription>();
      operation->ipu_buffer = std::make_unique<BufferDescription>();
      const std::pair<int32_t, int32_t> stride = ProtoToCoordinatePair(stage.stride());
      // The saved stride of a DMA stage comes back as its transfer region; a compute stage gets it
      // as the stride of its raster scan.
      operation->transfer_region.width = stride.first;
      operation->transfer_region.height = stride.second;
      // out_ owns the operation and the stage gets a plain pointer to it. The list holds
      // unique_ptrs, so the operation itself stays in place when later stages make the list grow.
      // The programs below are kept in the same way.
      out_.dma_operations.push_back(std::move(operation));
      pipeline_stage = pipeline->CreateDmaStage(out_.dma_operations.back().get(), stage.stage_id());
    } else {
      if (!id_free) return RefuseCheck("pipeline_stage->stage_id() == stage.stage_id()", stage.name());
      out_.programs.push_back(std::make_unique<Program>(stage.program_or_dma_name()));
      Program* program = out_.programs.back().get();
      const std::pair<int32_t, int32_t> stride = ProtoToCoordinatePair(stage.stride());
      program->traversal_method().type = TraversalMethod::FIXED_RASTER_SCAN;
      program->traversal_method().stride_x = stride.first;
      program->traversal_method().stride_y = stride.second;
      pipeline_stage = pipeline->CreateComputeStage(program, stage.stage_id());
      pipeline_stage->dependencies().Reset(pipeline_stage);
      for (const auto& dependency : stage.buffer_dependency()) {
        const auto& existing = pipeline_stage->dependencies().dependencies();
        // The map goes from an output to the names of its inputs. After a -> c and b -> c it holds
        // c with a and b, so a second a -> c is found here and refused, while a -> d is new and
        // passes. Whether the names exist is left to CheckDependencies, as no buffer has been
        // created yet.
        const auto inputs = existing.find(dependency.output());
        if (inputs != existing.end() &&
            std::find(inputs->second.begin(), inputs->second.end(), dependency.input()) != inputs->second.end()) {
          return RefuseCheck("std::find(input_names.begin(), input_names.end(), input) == input_names.end()",
                             stage.name() + " " + dependency.input() + " -> " + dependency.output());
        }
        pipeline_stage->dependencies().AddDependency(dependency.input(), dependency.output());
      }
    }
    if (stage.has_alignment_base()) {
      if (!stage.has_alignment_offset()) return RefuseCheck("stage.has_alignment_offset()", stage.name());
      // Has to come before the use of program() below: a DMA stage was created from an operation
      // and has no Program to hold an alignment.
      if (!pipeline_stage->IsComputeStage()) return RefuseCheck("pipeline_stage->IsComputeStage()", stage.name());
      if (stage.alignment_base().x() <= 0 || stage.alignment_base().y() <= 0) {
        return RefuseCheck("alignment_base > 0", stage.name());
      }
      StartAddressAlignment alignment;
      alignment.x_factor = stage.alignment_base().x();
      alignment.y_factor = stage.alignment_base().y();
      alignment.x_offset = stage.alignment_offset().x();
      alignment.y_offset = stage.alignment_offset().y();
      pipeline_stage->program()->SetStartAddressAlignment(alignment);
    }
    pipeline_stage->set_cloned(stage.is_cloned());
    // The id was free, so this does not replace an earlier stage. Connect relies on finding an
    // entry for each stage in the message.
    stages_by_id_[stage.stage_id()] = pipeline_stage;
    return true;
  }

  bool AddBuffer(const precompiled_graph_proto::PipelineBuffer& buffer) {
    Pipeline* pipeline = out_.pipeline.get();
    // The id is tested before the buffer is created. The largest int32 is refused for the same
    // reason as in AddStage: ids are numbered after the largest taken.
    if (buffer.buffer_id() < 0 || buffer.buffer_id() == std::numeric_limits<int32_t>::max() ||
        pipeline->FindBufferById(buffer.buffer_id()) != nullptr) {
      return RefuseCheck("pipeline_buffer->buffer_id() == buffer.buffer_id()", buffer.name());
    }
    // Programs look up their records by this name, so a buffer without one could not be matched in
    // AddProgramEdge.
    if (buffer.program_buffer_name().empty()) return RefuseCheck("!program_buffer_name().empty()", buffer.name());
    const int32_t width = buffer.slice_id_width();
    const int32_t lsb = buffer.slice_id_lsb();
    // The field must end within 31 bits, so width 8 allows an lsb of 0 to 23 and width 0 allows 0
    // to 31. Widths 9 to 30 are refused whatever the lsb, and width 31 passes only with lsb 0.
    const bool fits = width == kUnslicedSliceIdWidth
                          ? lsb == 0
                          : width >= 0 && width <= kMaxSliceIdWidth && lsb >= 0 && lsb <= 31 - width;
    if (!fits) {
      return Refuse("Slice field of buffer " + buffer.name() + " does not fit a line-buffer address: slice_id_width " +
                    std::to_string(width) + ", slice_id_lsb " + std::to_string(lsb));
    }
    PipelineBuffer* pipeline_buffer =
        pipeline->CreateBuffer(buffer.program_buffer_name(), buffer.kind(), buffer.buffer_id());
    pipeline_buffer->set_cloned(buffer.is_cloned());
    pipeline_buffer->SetPadding(ProtoToPaddingParameter(buffer.padding()));
    pipeline_buffer->preferred_mapping().address.slice_id_lsb = lsb;
    pipeline_buffer->preferred_mapping().address.slice_id_width = width;
    pipeline_buffer->ResizeIpuNodes();
    buffers_by_id_[buffer.buffer_id()] = pipeline_buffer;
    return true;
  }

  // Gives nullptr for a missing key, where at() would throw and operator[] would add an entry. The
  // callers can therefore turn an unknown id or name in the message into an ordinary refusal.
  template <typename Map>
  static auto Find(const Map& map, const typename Map::key_type& key) -> typename Map::mapped_type {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }

  // Appends the node of every id through `append`; an id without a node is refused.
  template <typename Node, typename Append>
  static bool AppendById(const google::protobuf::RepeatedField<int32_t>& ids, const std::map<int32_t, Node*>& nodes,
                         const char* what, const std::string& owner, Append append) {
    // Nodes are appended one at a time, so an unknown id leaves the earlier ones connected. The
    // refusal makes Build give up the whole pipeline, and the half-connected nodes do not reach
    // the caller.
    for (int32_t id : ids) {
      Node* node = Find(nodes, id);
      if (node == nullptr) return Refuse(std::string("Unknown ") + what + " id " + std::to_string(id) + " of " + owner);
      append(node);
    }
    return true;
  }

  // Connects each node from its own lists: a stage names its buffers and a buffer names its
  // stages. The two halves are compared only in AddEdge, which asks the stage and the buffer about
  // each other, so an edge whose connection is recorded on one side alone is refused there.
  bool Connect() {
    for (const precompiled_graph_proto::PipelineStage& stage : proto_.stage()) {
      // AddStage entered each id of the message, so at() finds it.
      PipelineStage* node = stages_by_id_.at(stage.stage_id());
      if (!AppendById(stage.input_buffer_id(), buffers_by_id_, "input buffer", stage.name(),
                      [node](PipelineBuffer* buffer) { node->AppendPredecessor(buffer); }) ||
          !AppendById(stage.output_buffer_id(), buffers_by_id_, "output buffer", stage.name(),
                      [node](PipelineBuffer* buffer) { node->AppendSuccessor(buffer); })) {
        return false;
      }
      // Filled here for AddEdge, which resolves names where this function resolves ids. emplace
      // keeps an existing entry, so of two stages with the same name the first one gets the edges.
      stages_by_name_.emplace(stage.name(), node);
    }
    for (const precompiled_graph_proto::PipelineBuffer& buffer : proto_.buffer()) {
      PipelineBuffer* node = buffers_by_id_.at(buffer.buffer_id());
      if (!AppendById(buffer.writer_stage_id(), stages_by_id_, "writer stage", buffer.name(),
                      [node](PipelineStage* stage) { node->AppendPredecessor(stage); }) ||
          !AppendById(buffer.reader_stage_id(), stages_by_id_, "reader stage", buffer.name(),
                      [node](PipelineStage* stage) { node->AppendSuccessor(stage); })) {
        return false;
      }
      buffers_by_name_.emplace(buffer.name(), node);
    }
    return true;
  }

  // Dependencies name input buffers of their stage.
  bool CheckDependencies() const {
    // AddStage could only store the names, since the buffers did not exist yet. With the stages
    // connected, each input name must belong to a buffer the stage reads.
    for (const PipelineStage* stage : out_.pipeline->compute_stages()) {
      for (const auto& entry : stage->dependencies().dependencies()) {
        for (const std::string& input : entry.second) {
          if (stage->FindInputBufferByName(input) == nullptr) {
            return Refuse("Buffer dependency " + input + " -> " + entry.first + " of " + stage->label() +
                          " names no input buffer of the stage");
          }
        }
      }
    }
    return true;
  }

  // The identity mapping of a DMA edge.
  static bool CheckDmaEdge(const std::pair<int32_t, int32_t>& scale, const std::pair<int32_t, int32_t>& divisor,
                           const base::Range& offset_x, const base::Range& offset_y) {
    // Each rule stands next to its text, so the log shows the first one broken: offsets in x from
    // 0 to 3 pass `offset_x.start() == 0` and are refused with `offset_x.end() == 0`. The plane
    // range is not part of the identity and is left to AddEdge.
    const std::pair<bool, const char*> rules[] = {
        {scale.first == 1, "scale.x == 1"},          {scale.second == 1, "scale.y == 1"},
        {divisor.first == 1, "divisor.x == 1"},      {divisor.second == 1, "divisor.y == 1"},
        {offset_x.first == 0, "offset_x.start() == 0"}, {offset_x.last == 0, "offset_x.end() == 0"},
        {offset_y.first == 0, "offset_y.start() == 0"}, {offset_y.last == 0, "offset_y.end() == 0"},
    };
    for (const auto& rule : rules) {
      if (!rule.first) return RefuseCheck(rule.second);
    }
    return true;
  }

  bool AddEdge(const precompiled_graph_proto::PipelineEdge& edge) {
    // The message does not state the direction; it follows from the names. A source that is a
    // known stage makes this a write edge, and any other source is looked up as a buffer. A name
    // shared by a stage and a buffer therefore counts as the stage.
    const bool is_read = stages_by_name_.count(edge.source()) == 0;
    PipelineStage* stage = nullptr;
    PipelineBuffer* buffer = nullptr;
    if (is_read) {
      buffer = Find(buffers_by_name_, edge.source());
      if (buffer == nullptr) return RefuseCheck("buffer_name_map.count(edge.source()) > 0", edge.source());
      stage = Find(stages_by_name_, edge.dest());
      if (stage == nullptr) return RefuseCheck("stage_name_map.count(edge.dest()) > 0", edge.dest());
      if (!stage->HasInputBuffer(buffer)) return RefuseCheck("reader->HasInputBuffer(buffer)", EdgeText(edge));
      if (!buffer->HasReader(stage)) return RefuseCheck("buffer->HasReader(reader)", EdgeText(edge));
    } else {
      // Not null: this branch is taken only when the source is in the map of stages.
      stage = Find(stages_by_name_, edge.source());
      buffer = Find(buffers_by_name_, edge.dest());
      if (buffer == nullptr) return RefuseCheck("buffer_name_map.count(edge.dest()) > 0", edge.dest());
      if (!stage->HasOutputBuffer(buffer)) return RefuseCheck("writer->HasOutputBuffer(buffer)", EdgeText(edge));
      if (!buffer->HasWriter(stage)) return RefuseCheck("buffer->HasWriter(writer)", EdgeText(edge));
    }
    const std::pair<int32_t, int32_t> scale = ProtoToCoordinatePair(edge.scale());
    const std::pair<int32_t, int32_t> divisor = ProtoToCoordinatePair(edge.divisor());
    const base::Range offset_x = ProtoToRange(edge.offset_x());
    const base::Range offset_y = ProtoToRange(edge.offset_y());
    const base::Range offset_z = ProtoToRange(edge.offset_z());
    if (stage->IsDmaStage()) {
      if (!CheckDmaEdge(scale, divisor, offset_x, offset_y)) return false;
      // A read by a DMA has nothing more to store; the component count is set only where the DMA
      // writes the buffer.
      if (is_read) return true;
      if (offset_z.first != 0) return RefuseCheck("offset_z.start() == 0", EdgeText(edge));
      // Planes 0 to 2 give 2 - 0 + 1 = 3 components. An empty range, 0 to -1, gives 0 and is
      // accepted, while 0 to -2 gives -1 and is refused. The sum is done in 64 bits because a last
      // plane of 2147483647 would overflow 32.
      const int64_t components = int64_t{offset_z.last} - offset_z.first + 1;
      if (components < 0) return RefuseCheck("length >= 0", EdgeText(edge));
      stage->dma_operation()->buffer->components_per_plane_ = components;
      return true;
    }
    return AddProgramEdge(edge, is_read, stage, buffer, scale, divisor, offset_x, offset_y, offset_z);
  }

  static std::string EdgeText(const precompiled_graph_proto::PipelineEdge& edge) {
    return edge.source() + " -> " + edge.dest();
  }

  // Enters one edge into the program of a compute stage. The first edge for a buffer creates the
  // record as input or output. A second edge in the other direction completes it as an
  // accumulator, in whichever order the two arrive. A further edge, or a second one in the same
  // direction, fails the type tests and is refused.
  bool AddProgramEdge(const precompiled_graph_proto::PipelineEdge& edge, bool is_read, PipelineStage* stage,
                      PipelineBuffer* buffer, const std::pair<int32_t, int32_t>& scale,
                      const std::pair<int32_t, int32_t>& divisor, const base::Range& offset_x,
                      const base::Range& offset_y, const base::Range& offset_z) {
    // What a buffer record demands of its offsets, scales and divisors.
    if (offset_x.first > offset_x.last) return RefuseCheck("offset_x.start() <= offset_x.end()", EdgeText(edge));
    if (offset_y.first > offset_y.last) return RefuseCheck("offset_y.start() <= offset_y.end()", EdgeText(edge));
    // Unlike x and y, which need at least one offset, the planes may be an empty range such as 0
    // to -1.
    if (int64_t{offset_z.last} - offset_z.first + 1 < 0) return RefuseCheck("length >= 0", EdgeText(edge));
    if (scale.first == 0 || scale.second == 0) return RefuseCheck("scale != 0", EdgeText(edge));
    if (divisor.first == 0 || divisor.second == 0) return RefuseCheck("divisor != 0", EdgeText(edge));
    Program* program = stage->program();
    InputOutputBuffer* record = program->GetIOBufferWithName(buffer->name());
    if (record != nullptr) {
      if (is_read && record->type_ != IO_OUTPUT) return RefuseCheck("program_buffer->type_ == IO_OUTPUT", EdgeText(edge));
      if (!is_read && record->type_ != IO_INPUT) return RefuseCheck("program_buffer->type_ == IO_INPUT", EdgeText(edge));
      // The record has one scale, one divisor and one plane range for both directions, so the
      // second edge must repeat those of the first. Offsets, access region and iteration are kept
      // per side and may differ.
      const std::pair<bool, const char*> rules[] = {
          {record->scale_x_ == scale.first, "program_buffer.scale_x_ == scale.x"},
          {record->scale_y_ == scale.second, "program_buffer.scale_y_ == scale.y"},
          {record->divisor_x_ == divisor.first, "program_buffer.divisor_x_ == divisor.x"},
          {record->divisor_y_ == divisor.second, "program_buffer.divisor_y_ == divisor.y"},
          {record->min_z_ == offset_z.first, "program_buffer.min_z_ == offset_z.start()"},
          {record->max_z_ == offset_z.last, "program_buffer.max_z_ == offset_z.end()"},
      };
      for (const auto& rule : rules) {
        if (!rule.first) return RefuseCheck(rule.second, record->DebugString());
      }
      record->type_ = IO_ACCUMULATOR;
      // If the write edge came first, it left its own offsets on the read side too, and they are
      // replaced here: after a write at 0 to 0, a read at -1 to 1 sets the minimum to -1 and the
      // maximum to 1. If the read edge came first, only the write offsets are still to be filled
      // in.
      if (is_read) {
        record->min_offset_x_ = offset_x.first;
        record->max_offset_x_ = offset_x.last;
        record->min_offset_y_ = offset_y.first;
        record->max_offset_y_ = offset_y.last;
      } else {
        record->write_offset_x_ = offset_x;
        record->write_offset_y_ = offset_y;
      }
    } else {
      // A write edge gives the record its offsets on both sides.
      HostApiBufferDescription description;
      description.name = buffer->name();
      description.type = is_read ? IO_INPUT : IO_OUTPUT;
      description.scale_x = scale.first;
      description.scale_y = scale.second;
      description.divisor_x = divisor.first;
      description.divisor_y = divisor.second;
      description.offset_x = offset_x;
      description.offset_y = offset_y;
      if (!is_read) {
        description.write_offset_x = offset_x;
        description.write_offset_y = offset_y;
      }
      description.z = offset_z;
      program->AddIOBuffer(InputOutputBuffer(description));
      // Looked up again because the record was passed in as a temporary. What follows has to
      // change the one the program holds.
      record = program->GetIOBufferWithName(buffer->name());
    }
    // Only a read edge must carry these two fields. A write edge without them gets the defaults of
    // the message.
    if (is_read) {
      if (!edge.has_access_region()) return RefuseCheck("edge.has_access_region()", EdgeText(edge));
      if (!edge.has_min_iteration()) return RefuseCheck("edge.has_min_iteration()", EdgeText(edge));
    }
    const base::ImageRegion region = ProtoToImageRegion(edge.access_region());
    // Picked by direction, so the two edges of an accumulator do not overwrite each other's
    // region.
    BufferAccessRegion& access = is_read ? record->in_access_ : record->out_access_;
    access.x_low = region.left;
    access.x_high = region.right;
    access.y_low = region.top;
    access.y_high = region.bottom;
    (is_read ? record->input_access_iteration_ : record->output_access_iteration_) = edge.min_iteration();
    // A null name means that the message has none for this axis, and the factor then stays as it
    // is.
    const std::pair<const std::string*, ScaleFactor*> late_bound[] = {
        {edge.has_scale_buffer_name_x() ? &edge.scale_buffer_name_x() : nullptr, &record->scale_factor_x_},
        {edge.has_scale_buffer_name_y() ? &edge.scale_buffer_name_y() : nullptr, &record->scale_factor_y_},
    };
    for (const auto& [name, factor] : late_bound) {
      if (name == nullptr) continue;
      // Both edges of an accumulator arrive at the same factor. Repeating the name is fine, but a
      // different one is refused, since a factor can be bound to only one buffer.
      if (factor->is_late_bound_ && factor->buffer_name_ != *name) {
        return RefuseCheck("buffer_name_ == buffer_name", factor->buffer_name_ + " vs. " + *name);
      }
      factor->SetLateBound(*name);
    }
    return true;
  }

  // A reference, so the message must live as long as the rebuilder.
  const precompiled_graph_proto::PipelineGraph& proto_;
  // Owns the programs and DMA operations that the pipeline's stages point to, so these must be
  // handed over together, as the move at the end of Build does.
  RebuiltPipeline out_;
  std::set<std::string> edge_sources_;
  std::set<std::string> edge_dests_;
  // The pointers in these four maps refer to nodes of out_.pipeline and own nothing.
  std::map<int32_t, PipelineStage*> stages_by_id_;
  std::map<int32_t, PipelineBuffer*> buffers_by_id_;
  std::map<std::string, PipelineStage*> stages_by_name_;
  // Keyed by the node name that edges use, not by the program buffer name, which may differ from
  // it.
  std::map<std::string, PipelineBuffer*> buffers_by_name_;
};

}  // namespace

// Uses a new rebuilder for each call, so no ids or names carry over from one message to the next.
// `*rebuilt` changes only when the result is true.
bool ProtoToPipeline(const precompiled_graph_proto::PipelineGraph& proto_pipeline, RebuiltPipeline* rebuilt) {
  return PipelineRebuilder(proto_pipeline).Build(rebuilt);
}

// ---------------------------------------------------------------------------------------------
// Mappings and shapes

void PipelineMappingToProto(const mapping::PipelineMapping& pipeline_mapping,
                            precompiled_graph_proto::PipelineMapping* proto_mapping) {
  for (const auto& [stage_id, stp_id] : pipeline_mapping.compute_stage_mappings()) {
    precompiled_graph_proto::ComputeStageMapping* entry = proto_mapping->add_compute_stage_mapping();
    entry->set_stage_id(stage_id);
    entry->set_stp_id(stp_id);
  }
  // A DMA stage may use several channels; they share one entry and keep their order.
  for (const auto& [stage_id, channel_ids] : pipeline_mapping.dma_stage_mappings()) {
    precompiled_graph_proto::DmaStageMapping* entry = proto_mapping->add_dma_stage_mapping();
    entry->set_stage_id(stage_id);
    for (int32_t channel_id : channel_ids) entry->add_channel_id(channel_id);
  }
  // The key is a pair of buffer id and slice id, so a buffer with three mapped slices gives three
  // entries that repeat its buffer id.
  for (const auto& [key, buffer_mapping] : pipeline_mapping.buffer_mappings()) {
    precompiled_graph_proto::BufferMapping* entry = proto_mapping->add_buffer_mapping();
    entry->set_buffer_id(key.first);
    entry->set_slice_id(key.second);
    entry->set_lbp_id(buffer_mapping.lbp_id);
    entry->set_lb_id(buffer_mapping.lb_id);
    entry->set_fb_base_address(buffer_mapping.fb_base_address);
    entry->set_sb_base_address(buffer_mapping.sb_base_address);
    entry->set_allocated_size(buffer_mapping.allocated_size);
  }
}

// Rebuilds the three maps by adding the entries one by one. The ids are taken as they stand: no
// pipeline is passed in, so matching them against its stages and buffers is up to the caller.
std::unique_ptr<mapping::PipelineMapping> ProtoToPipelineMapping(
    const precompiled_graph_proto::PipelineMapping& proto_mapping) {
  auto pipeline_mapping = std::make_unique<mapping::PipelineMapping>();
  for (const precompiled_graph_proto::ComputeStageMapping& entry : proto_mapping.compute_stage_mapping()) {
    pipeline_mapping->AddComputeStageMapping(entry.stage_id(), entry.stp_id());
  }
  for (const precompiled_graph_proto::DmaStageMapping& entry : proto_mapping.dma_stage_mapping()) {
    pipeline_mapping->AddDmaStageMapping(entry.stage_id(),
                                         std::vector<int32_t>(entry.channel_id().begin(), entry.channel_id().end()));
  }
  for (const precompiled_graph_proto::BufferMapping& entry : proto_mapping.buffer_mapping()) {
    pipeline_mapping->AddBufferMapping(entry.buffer_id(), entry.slice_id(), entry.lbp_id(), entry.lb_id(),
                                       entry.fb_base_address(), entry.sb_base_address(), entry.allocated_size());
  }
  return pipeline_mapping;
}

void PipelineShapeToProto(const mapping::PipelineShape& pipeline_shape,
                          precompiled_graph_proto::PipelineShape* proto_shape) {
  for (const auto& [stage_id, region] : pipeline_shape.stage_shape_map()) {
    precompiled_graph_proto::StageShape* entry = proto_shape->add_stage_shape();
    entry->set_stage_id(stage_id);
    *entry->mutable_image_region() = ImageRegionToProto(region);
  }
  // A buffer needs more than a stage does: its region, its component range and its line-buffer
  // size. The loader reads all three, so a field added to the shape has to be added on both sides.
  for (const auto& [buffer_id, shape] : pipeline_shape.buffer_shape_map()) {
    precompiled_graph_proto::BufferShape* entry = proto_shape->add_buffer_shape();
    entry->set_buffer_id(buffer_id);
    *entry->mutable_image_region() = ImageRegionToProto(shape.image_region);
    *entry->mutable_components() = RangeToProto(shape.component_range);
    *entry->mutable_line_buffer_size() = LineBufferSizeToProto(shape.line_buffer_size);
  }
}

// emplace does not replace an entry, so if an id occurs twice in the message, the first shape is
// the one kept. As with the mappings, the ids are not compared with a pipeline.
std::unique_ptr<mapping::PipelineShape> ProtoToPipelineShape(const precompiled_graph_proto::PipelineShape& proto_shape) {
  auto pipeline_shape = std::make_unique<mapping::PipelineShape>();
  for (const precompiled_graph_proto::StageShape& entry : proto_shape.stage_shape()) {
    pipeline_shape->mutable_stage_shape_map().emplace(entry.stage_id(), ProtoToImageRegion(entry.image_region()));
  }
  for (const precompiled_graph_proto::BufferShape& entry : proto_shape.buffer_shape()) {
    mapping::BufferShape shape;
    shape.image_region = ProtoToImageRegion(entry.image_region());
    shape.component_range = ProtoToRange(entry.components());
    shape.line_buffer_size = ProtoToLineBufferSize(entry.line_buffer_size());
    pipeline_shape->mutable_buffer_shape_map().emplace(entry.buffer_id(), shape);
  }
  return pipeline_shape;
}
