#include "ipu/host_api/pipeline_graph.h"

#include <cstdint>
#include <sstream>
#include <string>

#include "base/logging.h"

namespace {

// One saved option: its name and the member that holds its value (exactly one is set).
struct SavedOption {
  const char* name;
  bool translation::TranslatorOptions::*flag;
  int32_t translation::TranslatorOptions::*integer;
  std::string translation::TranslatorOptions::*text;
};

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
    proto_options->add_option_name(option.name);
    proto_options->add_option_value(value.str());
  }
}

std::unique_ptr<translation::TranslatorOptions> ProtoToTranslatorOptions(
    const precompiled_graph_proto::TranslatorOptions& proto_options) {
  auto options = std::make_unique<translation::TranslatorOptions>();
  const int num_options = proto_options.option_name_size();
  CHECK(proto_options.option_value_size() == num_options);
  for (int i = 0; i < num_options; ++i) {
    const std::string& name = proto_options.option_name(i);
    if (!options->SetOption(name, proto_options.option_value(i))) {
      LOG(FATAL) << "Unreachable code " << "Unknown translator option: " << name;
    }
  }
  return options;
}
