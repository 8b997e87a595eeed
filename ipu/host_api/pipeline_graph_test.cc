#include "ipu/host_api/pipeline_graph.h"

#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

std::string Fatal(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : pipeline_graph\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

std::string Printed(const translation::TranslatorOptions& options) {
  std::ostringstream os;
  options.Print(os);
  return os.str();
}

precompiled_graph_proto::TranslatorOptions Pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  precompiled_graph_proto::TranslatorOptions proto;
  for (const auto& [name, value] : pairs) {
    proto.add_option_name(name);
    proto.add_option_value(value);
  }
  return proto;
}

// The order of saved files, as the file format fixes it.
const char* const kSavedOrder[] = {
    "use_line_buffer_io", "preload_table_threshold", "constant_table_page_size",
    "use_halo_emulation", "register_map_local_memory", "show_debug_output",
    "insert_traversal_code", "insert_pointer_updates", "lower_dump", "do_pipeline_mapping",
    "hide_memory_latency", "pipeline_loops", "pipeline_inner_loops", "stage_merge_strategy",
    "early_loop_hoisting", "reuse_sheets", "reuse_forwarded_sheets", "use_sheet_repository",
    "match_boundaries", "allow_shifted_dma_stages", "forward_sheets", "automatic_super_pixel",
    "subsample_rate", "supersample_rate", "use_new_pipeliner", "use_specialized_multiplies",
    "emulate_8bit", "emulate_32bit", "emulate_floating_point", "do_spatial_load_balancing",
    "clone_pipeline", "generate_final_pisa", "fuse_instructions", "force_input_alignment",
    "lower_assemble", "propagate_bounds", "register_retyping", "preload_max_loop_iterations",
    "dump_path", "enable_sliding_buffer", "enable_sliding_buffer_for_accumulator",
    "enable_sliding_buffer_for_const_padded_buffers", "generate_blocking_kernel", "print_profile",
    "optimize_shifts", "unroll_loops", "max_unrolled_visa_size", "merge_blocks",
    "align_linebuffer_params", "ignore_immediate_constraints", "ignore_port_constraints",
    "vliw_early_release", "use_affinity_mapper", "validate_pisa", "local_buffer_threshold",
    "use_fb_offset", "local_buffer_promotion", "visa_transform_pipeline", "custom_stride_x",
    "custom_stride_y", "memory_footprint_reduction", "minimize_liveness", "cover_input_regions",
    "estimated_ipc", "memory_slot_config", "dma_transfer_region_width_words",
    "dma_transfer_sheet_height_rows", "dma_transfer_region_height_rows", "linearize_pipeline",
    "optimize_communication", "emulate_upsample", "shift_block_constants", "support_absadd",
    "fb_extra_rows", "lbp_spanning", "enforce_padding_method", "skip_output_pixels",
    "clone_dma_inputs", "use_late_bound_pipeline_symbols", "reserve_sheet_as_spill",
    "optimize_select_tree", "tarvos_extended_isa", "optimize_spills", "support_alignment_x",
    "support_alignment_y", "use_slot_aware_scheduler", "affinity_mapper_nodes_to_try",
    "affinity_mapper_max_iterations", "prune_pipeline", "fast_boundary_matcher",
    "enable_dma_gather", "dump_html"};

TEST(TranslatorOptionsConversionTest, SavesEveryOptionInFileOrderAndRoundTrips) {
  for (int preset = 0; preset <= 6; ++preset) {
    SCOPED_TRACE(preset);
    translation::TranslatorOptions options;
    options.FromPreset(preset);
    precompiled_graph_proto::TranslatorOptions proto;
    TranslatorOptionsToProto(options, &proto);
    ASSERT_EQ(proto.option_name_size(), 92);
    ASSERT_EQ(proto.option_value_size(), 92);
    std::string printed;
    for (int i = 0; i < 92; ++i) {
      EXPECT_EQ(proto.option_name(i), kSavedOrder[i]);
      printed += proto.option_name(i) + " " + proto.option_value(i) + "\n";
    }
    // Every value text is the one the options print.
    EXPECT_EQ(printed, Printed(options));
    EXPECT_EQ(Printed(*ProtoToTranslatorOptions(proto)), Printed(options));
  }
}

TEST(TranslatorOptionsConversionTest, ValueTexts) {
  translation::TranslatorOptions options;
  options.use_line_buffer_io_ = false;
  options.tarvos_extended_isa_ = true;
  options.hide_memory_latency_ = -5;
  options.dump_path_ = "/tmp/a dump path";
  options.lbp_spanning_ = "";
  precompiled_graph_proto::TranslatorOptions proto;
  TranslatorOptionsToProto(options, &proto);
  auto value_of = [&](const std::string& name) {
    for (int i = 0; i < proto.option_name_size(); ++i) {
      if (proto.option_name(i) == name) return proto.option_value(i);
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(value_of("use_line_buffer_io"), "0");
  EXPECT_EQ(value_of("tarvos_extended_isa"), "1");
  EXPECT_EQ(value_of("hide_memory_latency"), "-5");
  EXPECT_EQ(value_of("dump_path"), "/tmp/a dump path");
  EXPECT_EQ(value_of("lbp_spanning"), "");
  auto loaded = ProtoToTranslatorOptions(proto);
  EXPECT_FALSE(loaded->use_line_buffer_io_);
  EXPECT_TRUE(loaded->tarvos_extended_isa_);
  EXPECT_EQ(loaded->hide_memory_latency_, -5);
  EXPECT_EQ(loaded->dump_path_, "/tmp/a dump path");
}

TEST(TranslatorOptionsConversionTest, LoadTimeTextReadings) {
  struct Case {
    const char* text;
    bool flag;
    int32_t integer;
  };
  const Case cases[] = {
      {"1", true, 1},   {"0", false, 0},   {"true", false, 0}, {"2", true, 2},
      {" -7x", true, -7}, {"", false, 0},  {"+12", true, 12},  {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto loaded = ProtoToTranslatorOptions(
        Pairs({{"reuse_sheets", c.text}, {"subsample_rate", c.text}}));
    EXPECT_EQ(loaded->reuse_sheets_, c.flag);
    EXPECT_EQ(loaded->subsample_rate_, c.integer);
  }
  // A name given twice takes its last value; names not given keep their defaults.
  auto loaded = ProtoToTranslatorOptions(
      Pairs({{"estimated_ipc", "3"}, {"estimated_ipc", "9"}, {"skip_output_pixels", "a b"}}));
  EXPECT_EQ(loaded->estimated_ipc_, 9);
  EXPECT_EQ(loaded->skip_output_pixels_, "a b");
  translation::TranslatorOptions defaults;
  loaded->estimated_ipc_ = defaults.estimated_ipc_;
  loaded->skip_output_pixels_ = defaults.skip_output_pixels_;
  EXPECT_EQ(Printed(*loaded), Printed(defaults));
  EXPECT_EQ(Printed(*ProtoToTranslatorOptions(Pairs({}))), Printed(defaults));
}

TEST(TranslatorOptionsConversionDeathTest, UnequalListsAndUnknownNames) {
  translation::TranslatorOptions options;
  precompiled_graph_proto::TranslatorOptions proto;
  TranslatorOptionsToProto(options, &proto);
  proto.mutable_option_value()->RemoveLast();
  EXPECT_DEATH(ProtoToTranslatorOptions(proto),
               Fatal("Check failed: proto_options.option_value_size() == num_options "));
  EXPECT_DEATH(ProtoToTranslatorOptions(Pairs({{"no_such_option", "1"}})),
               Fatal("Unreachable code Unknown translator option: no_such_option"));
}

}  // namespace
