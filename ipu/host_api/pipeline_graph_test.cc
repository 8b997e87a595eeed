/*
 * Checks saving and loading of translator options, pipelines, pipeline mappings and pipeline
 * shapes, mostly by saving an object, editing the message where needed, loading it and comparing
 * the result with the original. Comparisons go through texts: the options' own print, the
 * pipeline's dump cut down to what a skeleton holds, and one line per buffer record. The pipeline
 * tests share a fixture that builds one test pipeline and saves it before each test; they then
 * change that saved message in place. Error lines are captured and taken out of the log, so the
 * log has to be emptied before the call whose errors a test counts. Conditions that stop the
 * program are covered by death tests matching the fatal log line.
 */
#include "ipu/host_api/pipeline_graph.h"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/pipeline_graph_test_util.h"

namespace {

// Builds the pattern for a fatal line logged from pipeline_graph.cc. The first and last characters
// of ExactRegex's result are dropped, so that the text can be placed between the log prefix and
// the closing newline. The source line stays a number pattern, so moving code within
// pipeline_graph.cc breaks no test.
std::string Fatal(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : pipeline_graph\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

// Gives the options' print as one string, so that two option sets can be compared over everything
// they print, with a readable difference on failure.
std::string Printed(const translation::TranslatorOptions& options) {
  std::ostringstream os;
  options.Print(os);
  return os.str();
}

// Fills the two parallel lists in the order given. Duplicate and unknown names go in unchanged,
// since the tests need messages that a save would not produce.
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

// Repeats the check for presets 0 to 6, so that the order and the value texts are compared over
// several sets of option values and not just the defaults.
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
    // Rebuilds the options' print from the message, one "name value" line per option. The equality
    // below therefore also ties the order in which options print to the order of saved files.
    for (int i = 0; i < 92; ++i) {
      EXPECT_EQ(proto.option_name(i), kSavedOrder[i]);
      printed += proto.option_name(i) + " " + proto.option_value(i) + "\n";
    }
    // Every value text is the one the options print.
    EXPECT_EQ(printed, Printed(options));
    // The loaded options are compared by their print too, so a value that is saved correctly but
    // read back wrongly shows up here.
    EXPECT_EQ(Printed(*ProtoToTranslatorOptions(proto)), Printed(options));
  }
}

// Pins the text form of each kind of value: flags as digits, a negative integer with its sign, and
// texts with spaces or without any characters kept as they are.
TEST(TranslatorOptionsConversionTest, ValueTexts) {
  translation::TranslatorOptions options;
  options.use_line_buffer_io_ = false;
  options.tarvos_extended_isa_ = true;
  options.hide_memory_latency_ = -5;
  options.dump_path_ = "/tmp/a dump path";
  // An empty text still needs its entry in the value list; leaving it out would shift later values
  // to the wrong names and make the two lists unequal in length.
  options.lbp_spanning_ = "";
  precompiled_graph_proto::TranslatorOptions proto;
  TranslatorOptionsToProto(options, &proto);
  // Looks a value up by its name's index in the parallel list. A name that is not found gives
  // "<missing>", which keeps it distinct from the empty value expected for lbp_spanning.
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

// Fixes how value texts from a file are read. Odd texts do not fail; they give a value, and saved
// files depend on which one.
TEST(TranslatorOptionsConversionTest, LoadTimeTextReadings) {
  struct Case {
    const char* text;
    bool flag;
    int32_t integer;
  };
  // A number is read from the start of the text and reading stops at the first character that does
  // not fit: " -7x" gives -7, "0x10" stops at the x and gives 0, and "true" or an empty text gives
  // 0. A flag is set when that number is not 0, so "2" sets it while "true" leaves it clear.
  const Case cases[] = {
      {"1", true, 1},   {"0", false, 0},   {"true", false, 0}, {"2", true, 2},
      {" -7x", true, -7}, {"", false, 0},  {"+12", true, 12},  {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes to a flag and to an integer option, so both readings are checked from one
    // load.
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
  // The two options that were set are put back to their defaults; if the prints then agree, the
  // load changed no other printed option.
  loaded->estimated_ipc_ = defaults.estimated_ipc_;
  loaded->skip_output_pixels_ = defaults.skip_output_pixels_;
  EXPECT_EQ(Printed(*loaded), Printed(defaults));
  EXPECT_EQ(Printed(*ProtoToTranslatorOptions(Pairs({}))), Printed(defaults));
}

// Both conditions end the process instead of returning a result, so a caller has to rule them out
// before converting.
TEST(TranslatorOptionsConversionDeathTest, UnequalListsAndUnknownNames) {
  translation::TranslatorOptions options;
  precompiled_graph_proto::TranslatorOptions proto;
  TranslatorOptionsToProto(options, &proto);
  // Leaves 92 names but 91 values, so the last name has no value to pair with.
  proto.mutable_option_value()->RemoveLast();
  EXPECT_DEATH(ProtoToTranslatorOptions(proto),
               Fatal("Check failed: proto_options.option_value_size() == num_options "));
  EXPECT_DEATH(ProtoToTranslatorOptions(Pairs({{"no_such_option", "1"}})),
               Fatal("Unreachable code Unknown translator option: no_such_option"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipelines, mappings and shapes

namespace {

using host_api_testing::kLogError;
using host_api_testing::TakeLogLines;

// The compiled pipeline of the test pipeline, saved.
class PipelineConversionTest : public ::testing::Test {
 protected:
  // The capture is installed first so that later log lines can be read back. The pipeline must be
  // built before it is saved, and the final call throws away errors logged so far, so that a test
  // counts only its own.
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    ASSERT_TRUE(test_pipeline_.Build());
    PipelineToProto(pipeline_, &saved_);
    TakeLogLines(kLogError);
  }

  // The edge of the saved message from `source` to `dest` (node names).
  precompiled_graph_proto::PipelineEdge* Edge(const std::string& source, const std::string& dest) {
    for (precompiled_graph_proto::PipelineEdge& edge : *saved_.mutable_edge()) {
      if (edge.source() == source && edge.dest() == dest) return &edge;
    }
    // Records the failure without ending the test. The first edge is returned so that callers,
    // which use the pointer at once, still have an edge to work on.
    ADD_FAILURE() << source << " -> " << dest;
    return saved_.mutable_edge(0);
  }
  // Turns a program's buffer name such as "__in" into the label that names the node in saved
  // edges. The buffer must exist, because the lookup result is used unchecked.
  std::string NodeName(const std::string& buffer_name) { return pipeline_.FindBufferByName(buffer_name)->label(); }
  // Does the same for stages. An unknown name gives an empty string, which Edge then reports as an
  // edge it cannot find.
  std::string StageName(const std::string& name) {
    for (PipelineStage* stage : pipeline_.stages()) {
      if (stage->name() == name) return stage->label();
    }
    return "";
  }

  host_api_testing::TestPipeline test_pipeline_;
  // Refers into test_pipeline_, which has to stay declared above it because members are
  // initialized in declaration order.
  Pipeline& pipeline_ = test_pipeline_.pipeline;
  // Tests edit this message in place, and the pointers that Edge returns point into it. They must
  // be looked up again once the message has been replaced.
  precompiled_graph_proto::PipelineGraph saved_;
};

// The pipeline's dump without what a skeleton does not carry (the programs' full records, the DMA
// operations' memory layouts) and without the lines of `skip`.
std::string SkeletonDump(const Pipeline& pipeline, const std::string& skip) {
  std::istringstream in(pipeline.ToString());
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The check for an empty `skip` is needed because searching for an empty string succeeds at
    // position 0, which would drop each line of the dump.
    if (!skip.empty() && line.find(skip) != std::string::npos) continue;
    // Cuts the line at the start of either marker and keeps what stands before it, so the stage or
    // operation is still compared while its details are not.
    for (const char* cut : {", params: ", " buffer: "}) {
      const size_t at = line.find(cut);
      if (at != std::string::npos) line.resize(at);
    }
    out += line + "\n";
  }
  return out;
}

// The members of a record that saved edges carry: both sides for a record that is read and
// written, else the side of its edge.
std::string SavedRecordText(const InputOutputBuffer& record) {
  std::ostringstream os;
  os << record.name_ << " type " << record.type_ << " scale " << record.scale_x_ << "/" << record.divisor_x_ << ":"
     << record.scale_y_ << "/" << record.divisor_y_ << " z " << record.min_z_ << ".." << record.max_z_;
  // A record of type IO_ACCUMULATOR is neither IO_OUTPUT nor IO_INPUT, so it passes both this test
  // and the one below and prints its read side and its write side.
  if (record.type_ != IO_OUTPUT) {
    const BufferAccessRegion& r = record.in_access_;
    os << " read " << record.min_offset_x_ << ".." << record.max_offset_x_ << "," << record.min_offset_y_ << ".."
       << record.max_offset_y_ << " access " << r.x_low << "," << r.x_high << "," << r.y_low << "," << r.y_high
       << " it " << record.input_access_iteration_;
  }
  if (record.type_ != IO_INPUT) {
    const BufferAccessRegion& r = record.out_access_;
    os << " write " << record.write_offset_x_ << record.write_offset_y_ << " access " << r.x_low << "," << r.x_high
       << "," << r.y_low << "," << r.y_high << " it " << record.output_access_iteration_;
  }
  // A late-bound factor prints the name of the buffer that supplies it. Other factors print just
  // "fixed", so their constant value takes no part in the comparison.
  for (const ScaleFactor* factor : {&record.scale_factor_x_, &record.scale_factor_y_}) {
    os << (factor->is_late_bound_ ? " late " + factor->buffer_name_ : " fixed");
  }
  return os.str();
}

// Every compute stage's saved records and dependencies, by stage label.
std::string SavedProgramsText(const Pipeline& pipeline) {
  std::ostringstream os;
  for (const PipelineStage* stage : pipeline.compute_stages()) {
    os << stage->label() << ":\n";
    std::map<std::string, std::string> records;  // by name: edges may come in any order
    // The "__lut" record is left out because the original programs have it while the rebuilt ones
    // cannot: its buffer and edges are not saved.
    for (const InputOutputBuffer& record : stage->program()->io_buffers()) {
      if (record.name_ != "__lut") records[record.name_] = SavedRecordText(record);
    }
    for (const auto& entry : records) os << "  " << entry.second << "\n";
    // Lists which inputs each output depends on. "__lut" is left out here as well, or the
    // original's text would name an input that the rebuilt pipeline does not have.
    for (const auto& [output, inputs] : stage->dependencies().dependencies()) {
      os << "  " << output << " <-";
      for (const std::string& input : inputs) {
        if (input != "__lut") os << " " << input;
      }
      os << "\n";
    }
  }
  return os.str();
}

// Follows one pipeline through save, load and a second save. It checks the message itself, then
// the skeleton against the original, then the second message against the first.
TEST_F(PipelineConversionTest, SavedAndRebuiltPipelineKeepsStagesBuffersEdgesAndRecords) {
  // The lookup table is preloaded (no DMA writes it): neither it nor its connections are saved.
  for (const auto& buffer : saved_.buffer()) EXPECT_NE(buffer.program_buffer_name(), "__lut");
  // The stages are blur, tone, load and store; the buffers are __in, __acc, __a and __out.
  ASSERT_EQ(saved_.stage_size(), 4);
  ASSERT_EQ(saved_.buffer_size(), 4);
  EXPECT_FALSE(saved_.stage(0).has_node_id());
  EXPECT_FALSE(saved_.buffer(0).has_node_id());
  // DMA edges carry the identity mapping and the buffer's planes; an input DMA names the buffer it
  // writes, an output DMA the one it reads.
  const precompiled_graph_proto::PipelineEdge* load = Edge(StageName("load"), NodeName("__in"));
  EXPECT_EQ(load->offset_z().start(), 0);
  EXPECT_EQ(load->offset_z().end(), 2);
  EXPECT_EQ(load->scale().x(), 1);
  EXPECT_FALSE(load->has_min_iteration());
  EXPECT_FALSE(load->has_access_region());
  // The name is the program's buffer name, not the node label used by the edges.
  for (const auto& stage : saved_.stage()) {
    if (stage.program_or_dma_name() == "load") {
      EXPECT_EQ(stage.dma_buffer_name(), "__in");
    } else if (stage.program_or_dma_name() == "store") {
      EXPECT_EQ(stage.dma_buffer_name(), "__out");
    }
  }
  // The scale of this read in y is late-bound, so the edge carries the name of the buffer that
  // holds it.
  EXPECT_EQ(Edge(NodeName("__a"), StageName("tone"))->scale_buffer_name_y(), "__scale");

  RebuiltPipeline rebuilt;
  ASSERT_TRUE(ProtoToPipeline(saved_, &rebuilt));
  // Only the original's dump skips "__lut" lines. The rebuilt side is dumped with nothing skipped,
  // so a lookup table that turned up there would make the texts differ.
  EXPECT_EQ(SkeletonDump(*rebuilt.pipeline, ""), SkeletonDump(pipeline_, "__lut"));
  EXPECT_EQ(SavedProgramsText(*rebuilt.pipeline), SavedProgramsText(pipeline_));
  // The owned objects match the stage kinds: two programs for blur and tone, two DMA operations
  // for load and store.
  EXPECT_EQ(rebuilt.programs.size(), 2u);
  ASSERT_EQ(rebuilt.dma_operations.size(), 2u);
  // The input DMA's first description takes the planes of its write edge.
  EXPECT_EQ(rebuilt.pipeline->FindDmaStageByName("load")->dma_operation()->buffer->components_per_plane_, 3);
  EXPECT_EQ(rebuilt.pipeline->FindDmaStageByName("load")->dma_operation()->num_dimensions, 3);
  // The buffer that blur reads and writes ends as one record of both kinds.
  const InputOutputBuffer* acc = rebuilt.pipeline->compute_stages()[0]->program()->GetIOBufferWithName("__acc");
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->type_, IO_ACCUMULATOR);
  EXPECT_EQ(rebuilt.pipeline->topological_order().size(), 4u);

  // Saving the rebuilt pipeline gives the same message.
  precompiled_graph_proto::PipelineGraph again;
  PipelineToProto(*rebuilt.pipeline, &again);
  // Comparing the serialized bytes also covers the order of stages, buffers and edges, which a
  // comparison by name would miss.
  EXPECT_EQ(again.SerializeAsString(), saved_.SerializeAsString());
  EXPECT_TRUE(TakeLogLines(kLogError).empty());
}

// Shows what the loader does not depend on: the order of a record's two edges, the text of buffer
// names, and optional fields of write edges.
TEST_F(PipelineConversionTest, EdgeOrderNamesAndAbsentWriteIterationsLoadAsThePartSays) {
  // Read edge of acc before its write edge: the same record.
  RebuiltPipeline forward;
  // Loaded before the message is edited, to serve as the reference for the swapped edges.
  ASSERT_TRUE(ProtoToPipeline(saved_, &forward));
  const std::string acc_edge_source = StageName("blur");
  int write = -1, read = -1;
  for (int i = 0; i < saved_.edge_size(); ++i) {
    if (saved_.edge(i).source() == acc_edge_source && saved_.edge(i).dest() == NodeName("__acc")) write = i;
    if (saved_.edge(i).source() == NodeName("__acc")) read = i;
  }
  // Confirms that the save puts the write edge first, so that the swap below really produces the
  // opposite order.
  ASSERT_LT(write, read);
  saved_.mutable_edge()->SwapElements(write, read);
  // A buffer's message name is only the key of its edges.
  for (auto& buffer : *saved_.mutable_buffer()) {
    // A copy is needed because set_name on the next line replaces the text, and the old name is
    // still used to find the edges that have to follow the change. An edge left with the old name
    // would make the loader refuse the message.
    const std::string old_name = buffer.name();
    buffer.set_name("node_" + buffer.program_buffer_name());
    for (auto& edge : *saved_.mutable_edge()) {
      if (edge.source() == old_name) edge.set_source(buffer.name());
      if (edge.dest() == old_name) edge.set_dest(buffer.name());
    }
  }
  // A write edge without minimum iteration or access region loads with 0 and the default region.
  precompiled_graph_proto::PipelineEdge* a_write = Edge(StageName("blur"), "node___a");
  // The same two fields are required on a read edge, where the loader refuses a message without
  // them.
  a_write->clear_min_iteration();
  a_write->clear_access_region();
  RebuiltPipeline reversed;
  ASSERT_TRUE(ProtoToPipeline(saved_, &reversed));
  const Program* blur_forward = forward.pipeline->compute_stages()[0]->program();
  const Program* blur_reversed = reversed.pipeline->compute_stages()[0]->program();
  EXPECT_EQ(SavedRecordText(*blur_reversed->GetIOBufferWithName("__acc")),
            SavedRecordText(*blur_forward->GetIOBufferWithName("__acc")));
  // Labels of rebuilt buffers come from the buffer id, so the buffer with id 3 is "buffer3"
  // whatever name the message gave it.
  for (const PipelineBuffer* buffer : reversed.pipeline->buffers()) {
    EXPECT_EQ(buffer->label(), "buffer" + std::to_string(buffer->buffer_id()));
  }
  const InputOutputBuffer* a = blur_reversed->GetIOBufferWithName("__a");
  EXPECT_EQ(a->output_access_iteration_, 0);
  EXPECT_EQ(a->out_access_.x_low, 0);
  EXPECT_EQ(a->out_access_.x_high, 0);
}

// Edge values must reach the record without being rounded, shifted or normalized.
TEST_F(PipelineConversionTest, RecordsTakeTheirEdgesValuesAsTheyStand) {
  // A read edge whose offsets are not whole divisors and whose planes start above 0, and a record
  // read and written whose two edges both start at plane 1.
  precompiled_graph_proto::PipelineEdge* a_read = Edge(NodeName("__a"), StageName("tone"));
  // With divisor 2, the offsets -3 and 3 are not multiples of the divisor, so any rounding to
  // whole steps would change them.
  a_read->mutable_divisor()->set_y(2);
  a_read->mutable_offset_y()->set_start(-3);
  a_read->mutable_offset_y()->set_end(3);
  a_read->mutable_offset_z()->set_start(1);
  a_read->mutable_offset_z()->set_end(1);
  // Both edges describe the same record and are changed together, so that they still agree when
  // the second one is merged into it.
  for (precompiled_graph_proto::PipelineEdge* acc :
       {Edge(StageName("blur"), NodeName("__acc")), Edge(NodeName("__acc"), StageName("blur"))}) {
    acc->mutable_offset_z()->set_start(1);
    acc->mutable_offset_z()->set_end(2);
  }
  RebuiltPipeline rebuilt;
  ASSERT_TRUE(ProtoToPipeline(saved_, &rebuilt)) << TakeLogLines(kLogError).size();
  const InputOutputBuffer* a = rebuilt.pipeline->compute_stages()[1]->program()->GetIOBufferWithName("__a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->divisor_y_, 2);
  EXPECT_EQ(a->min_offset_y_, -3);
  EXPECT_EQ(a->max_offset_y_, 3);
  EXPECT_EQ(a->min_z_, 1);
  EXPECT_EQ(a->max_z_, 1);
  // The late-bound y scale is the edge's; x keeps the constant default.
  EXPECT_TRUE(a->scale_factor_y_.is_late_bound_);
  EXPECT_FALSE(a->scale_factor_x_.is_late_bound_);
  const InputOutputBuffer* acc = rebuilt.pipeline->compute_stages()[0]->program()->GetIOBufferWithName("__acc");
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->type_, IO_ACCUMULATOR);
  EXPECT_EQ(acc->min_z_, 1);
  EXPECT_EQ(acc->max_z_, 2);
}

// Each case breaks one thing in a message that otherwise loads, and expects a single error that
// begins with the given text.
TEST_F(PipelineConversionTest, InconsistentMessagesAreRefusedWithTheFailedCondition) {
  const std::string blur = StageName("blur");
  const std::string load = StageName("load");
  const std::string in = NodeName("__in");
  const std::string acc = NodeName("__acc");
  // Names are copied before any change, because the expected texts are put together while the
  // table is built and the message is edited later.
  const std::string first_buffer = saved_.buffer(0).name();
  const std::string second_buffer = saved_.buffer(1).name();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string error;
  };
  // The changes capture by reference and run later, one per case, so each Edge lookup works on the
  // message as it stands at that moment.
  const Case cases[] = {
      {"read edge without minimum iteration",
       [&] { Edge(in, blur)->clear_min_iteration(); },
       "Check failed: edge.has_min_iteration() " + in + " -> " + blur},
      {"read edge without access region",
       [&] { Edge(in, blur)->clear_access_region(); },
       "Check failed: edge.has_access_region() " + in + " -> " + blur},
      {"DMA edge scale", [&] { Edge(load, in)->mutable_scale()->set_x(2); },
       "Check failed: scale.x == 1 "},
      {"DMA edge offset", [&] { Edge(load, in)->mutable_offset_y()->set_end(1); },
       "Check failed: offset_y.end() == 0 "},
      {"input DMA planes not from 0",
       [&] { Edge(load, in)->mutable_offset_z()->set_start(1); },
       "Check failed: offset_z.start() == 0 " + load + " -> " + in},
      {"alignment without offset",
       [&] { saved_.mutable_stage(0)->clear_alignment_offset(); },
       "Check failed: stage.has_alignment_offset() " + blur},
      {"alignment of a DMA stage",
       [&] {
         *saved_.mutable_stage(2)->mutable_alignment_base() = saved_.stage(0).alignment_base();
         *saved_.mutable_stage(2)->mutable_alignment_offset() = saved_.stage(0).alignment_offset();
       },
       "Check failed: pipeline_stage->IsComputeStage() " + load},
      {"stage without edges", [&] { saved_.clear_edge(); },
       "Check failed: has_incoming || has_outgoing " + blur},
      {"unknown buffer id", [&] { saved_.mutable_stage(0)->add_input_buffer_id(99); },
       "Unknown input buffer id 99 of " + blur},
      {"unknown stage id", [&] { saved_.mutable_buffer(0)->add_reader_stage_id(-7); },
       "Unknown reader stage id -7 of " + first_buffer},
      {"duplicate stage id",
       [&] { saved_.mutable_stage(1)->set_stage_id(saved_.stage(0).stage_id()); },
       "Check failed: pipeline_stage->stage_id() == stage.stage_id() " + StageName("tone")},
      {"largest stage id (no id after it)",
       [&] { saved_.mutable_stage(1)->set_stage_id(std::numeric_limits<int32_t>::max()); },
       "Check failed: pipeline_stage->stage_id() == stage.stage_id() " + StageName("tone")},
      {"largest buffer id (no id after it)",
       [&] { saved_.mutable_buffer(1)->set_buffer_id(std::numeric_limits<int32_t>::max()); },
       "Check failed: pipeline_buffer->buffer_id() == buffer.buffer_id() " + second_buffer},
      {"edge from an unknown node", [&] { Edge(in, blur)->set_source("nowhere"); },
       "Check failed: buffer_name_map.count(edge.source()) > 0 nowhere"},
      {"edge the stage does not list",
       [&] { saved_.mutable_stage(0)->clear_input_buffer_id(); },
       "Check failed: reader->HasInputBuffer(buffer) "},
      {"second edge disagrees", [&] { Edge(acc, blur)->mutable_scale()->set_x(3); },
       "Check failed: program_buffer.scale_x_ == scale.x "},
      {"zero divisor", [&] { Edge(in, blur)->mutable_divisor()->set_y(0); },
       "Check failed: divisor != 0 " + in + " -> " + blur},
      {"two late-bound names",
       [&] {
         // Blur's write and read of this buffer form one record, which can take its x scale from
         // one buffer only, so the second name conflicts with the first.
         Edge(blur, acc)->set_scale_buffer_name_x("__s1");
         Edge(acc, blur)->set_scale_buffer_name_x("__s2");
       },
       "Check failed: buffer_name_ == buffer_name __s1 vs. __s2"},
      {"slice field wider than an address",
       [&] { saved_.mutable_buffer(1)->set_slice_id_width(20); },
       "Slice field of buffer " + second_buffer + " does not fit a line-buffer address: slice_id_width 20, slice_id_lsb 0"},
  };
  const precompiled_graph_proto::PipelineGraph good = saved_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts again from the intact message, so that changes do not add up from case to case.
    saved_ = good;
    c.change();
    RebuiltPipeline rebuilt;
    // The good load gives `rebuilt` something to lose; with an empty one, the check that a refused
    // message leaves it alone would prove nothing.
    ASSERT_TRUE(ProtoToPipeline(good, &rebuilt));
    const Pipeline* before = rebuilt.pipeline.get();
    // Empties the log just before the call under test, so that the count of one error below
    // belongs to that call.
    TakeLogLines(kLogError);
    EXPECT_FALSE(ProtoToPipeline(saved_, &rebuilt));
    const std::vector<std::string> errors = TakeLogLines(kLogError, "pipeline_graph.cc");
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, so a failed condition may be followed by further details
    // such as the values involved.
    EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error);
    // A refused message leaves the earlier load in place.
    EXPECT_EQ(rebuilt.pipeline.get(), before);
  }
}

// The stage "second" reads b1 and writes b2, which gives it both an input and an output buffer.
// This comes from the compiler's own objects and not from a file, so saving stops the program
// instead of returning an error.
TEST(PipelineToProtoDeathTest, DmaStageWithInputAndOutputBuffers) {
  // Declared before the pipeline so that it is destroyed after it, since the stages are created
  // with plain pointers to these operations.
  std::vector<std::unique_ptr<DmaOperation>> operations;
  Pipeline pipeline;
  operations.push_back(CreateDmaOperation("first"));
  operations.push_back(CreateDmaOperation("second"));
  PipelineStage* first = pipeline.CreateDmaStage(operations[0].get());
  PipelineStage* second = pipeline.CreateDmaStage(operations[1].get());
  pipeline.CreateBuffer("b1", PipelineBuffer::INPUT_OUTPUT)->AddWriter(first);
  pipeline.buffers()[0]->AddReader(second);
  pipeline.CreateBuffer("b2", PipelineBuffer::INPUT_OUTPUT)->AddWriter(second);
  precompiled_graph_proto::PipelineGraph proto;
  EXPECT_DEATH(PipelineToProto(pipeline, &proto), Fatal("Unreachable code "));
}

// Entries are added out of order to show that the save sorts them, and copies with changed values
// are appended to show which entry a load keeps.
TEST(PipelineMappingConversionTest, AscendingOnSaveFirstEntryWinsOnLoad) {
  mapping::PipelineMapping original;
  original.AddComputeStageMapping(4, 2);
  original.AddComputeStageMapping(1, 3);
  original.AddDmaStageMapping(7, {5, 1});
  // A DMA stage without channels is still an entry of its own and must be saved with an empty
  // channel list, not dropped.
  original.AddDmaStageMapping(0, {});
  // Buffer mappings are keyed by buffer id and then slice id, so the three added here are saved in
  // the order (1, 2), (3, 0), (3, 1). The last of them holds the 200 checked below.
  original.AddBufferMapping(3, 1, 2, 4, 100, 200, 64);
  original.AddBufferMapping(3, 0, 1, 5, 0, -1, 32);
  original.AddBufferMapping(1, 2, 0, 0, 8, 9, 16);
  precompiled_graph_proto::PipelineMapping proto;
  PipelineMappingToProto(original, &proto);
  ASSERT_EQ(proto.compute_stage_mapping_size(), 2);
  EXPECT_EQ(proto.compute_stage_mapping(0).stage_id(), 1);
  EXPECT_EQ(proto.dma_stage_mapping(0).stage_id(), 0);
  EXPECT_EQ(proto.dma_stage_mapping(0).channel_id_size(), 0);
  ASSERT_EQ(proto.buffer_mapping_size(), 3);
  EXPECT_EQ(proto.buffer_mapping(0).buffer_id(), 1);
  EXPECT_EQ(proto.buffer_mapping(1).slice_id(), 0);
  EXPECT_EQ(proto.buffer_mapping(2).sb_base_address(), 200);

  // Later duplicates of a key are dropped.
  precompiled_graph_proto::PipelineMapping with_duplicates = proto;
  *with_duplicates.add_buffer_mapping() = proto.buffer_mapping(0);
  // The copy keeps its key but gets another value, so a load that let later entries overwrite
  // earlier ones would differ from the original.
  with_duplicates.mutable_buffer_mapping(3)->set_lb_id(9);
  *with_duplicates.add_compute_stage_mapping() = proto.compute_stage_mapping(0);
  with_duplicates.mutable_compute_stage_mapping(2)->set_stp_id(6);
  *with_duplicates.add_dma_stage_mapping() = proto.dma_stage_mapping(1);
  // Index 1 is stage 7 with channels 5 and 1. Its copy has none, so keeping the copy would lose
  // the channels.
  with_duplicates.mutable_dma_stage_mapping(2)->clear_channel_id();
  const std::unique_ptr<mapping::PipelineMapping> loaded = ProtoToPipelineMapping(with_duplicates);
  EXPECT_EQ(loaded->compute_stage_mappings(), original.compute_stage_mappings());
  EXPECT_EQ(loaded->dma_stage_mappings(), original.dma_stage_mappings());
  ASSERT_EQ(loaded->buffer_mappings().size(), original.buffer_mappings().size());
  // The sizes were compared first, so looking up each original key is enough to show that the two
  // maps hold the same keys. The values are compared member by member.
  for (const auto& [key, value] : original.buffer_mappings()) {
    const mapping::BufferMapping& back = loaded->GetBufferMapping(key.first, key.second);
    EXPECT_EQ(std::make_tuple(back.lbp_id, back.lb_id, back.fb_base_address, back.sb_base_address, back.allocated_size),
              std::make_tuple(value.lbp_id, value.lb_id, value.fb_base_address, value.sb_base_address,
                              value.allocated_size));
  }
}

// Covers the same sorting and first-entry rule for shapes, and also a buffer shape that carries
// nothing but its id.
TEST(PipelineShapeConversionTest, AscendingOnSaveFirstEntryWinsAndDefaultsOnLoad) {
  mapping::PipelineShape original;
  // The third argument is the top edge, here -2, so a region that starts above the origin is saved
  // with its sign.
  original.mutable_stage_shape_map()[5] = base::ImageRegion(0, 63, -2, 17);
  original.mutable_stage_shape_map()[2] = base::ImageRegion(4, 7, 0, 0);
  original.mutable_buffer_shape_map()[3] = {base::ImageRegion(0, 31, 0, 7), base::Range(0, 2),
                                            LineBufferSize::FullWidth(4, 1)};
  precompiled_graph_proto::PipelineShape proto;
  PipelineShapeToProto(original, &proto);
  ASSERT_EQ(proto.stage_shape_size(), 2);
  EXPECT_EQ(proto.stage_shape(0).stage_id(), 2);
  EXPECT_EQ(proto.stage_shape(1).image_region().top(), -2);

  *proto.add_stage_shape() = proto.stage_shape(0);
  // The copy of stage 2 gets left edge 99 where the original has 4, so the comparison of the stage
  // maps fails if the later entry wins.
  proto.mutable_stage_shape(2)->mutable_image_region()->set_left(99);
  // Only the id is set, so region, component range and line-buffer size are absent from the
  // message.
  proto.add_buffer_shape()->set_buffer_id(8);
  const std::unique_ptr<mapping::PipelineShape> loaded = ProtoToPipelineShape(proto);
  EXPECT_EQ(loaded->stage_shape_map(), original.stage_shape_map());
  const mapping::BufferShape& kept = loaded->buffer_shape_map().at(3);
  EXPECT_EQ(kept.image_region, base::ImageRegion(0, 31, 0, 7));
  EXPECT_EQ(kept.component_range, base::Range(0, 2));
  EXPECT_EQ(kept.line_buffer_size, LineBufferSize::FullWidth(4, 1));
  // The missing members load as zero regions and ranges and an unknown line-buffer type; the entry
  // itself is kept.
  const mapping::BufferShape& bare = loaded->buffer_shape_map().at(8);
  EXPECT_EQ(bare.image_region, base::ImageRegion(0, 0, 0, 0));
  EXPECT_EQ(bare.component_range, base::Range(0, 0));
  EXPECT_EQ(bare.line_buffer_size.type, MAPPING_UNKNOWN);
}

}  // namespace
