// Execution stages built from tests: parameter inputs versus transfer nodes, outputs on DRAM and
// MIPI, internal nodes of padded buffers, symbols and the compile options, on a device of the
// simulated IPU behind the real host API.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/stage_test_util.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

using ::frontend_testing::FrontendOnSimulatedIpu;
using ::frontend_testing::Parse;
using ::testing::ElementsAre;

// Adds nothing to the shared fixture, whose frontend_ member the tests drive; the separate name
// only groups these tests.
class ExecutionStageTest : public FrontendOnSimulatedIpu {};

// Each option as (id, value type, value); a pointer value as its text.
std::vector<std::string> Options(const UlxCompileGraphInfo& cgi) {
  // The strings keep the order of the options in cgi, so comparing them with ElementsAre also
  // fixes the order in which CreateExecutionStage appends them.
  std::vector<std::string> options;
  for (int32_t i = 0; i < cgi.num_options; ++i) {
    const UlxCompileOption& o = cgi.options[i];
    // The type decides which union member may be read. A pointer value is copied into the string
    // here, while the stage that owns the text is still alive.
    options.push_back(std::to_string(o.name) + " " + std::to_string(o.type) + " " +
                      (o.type == ULX_OPTION_VALUE_TYPE_POINTER ? std::string(o.value.pointer_value)
                                                               : std::to_string(o.value.int_value)));
  }
  return options;
}

// Builds one stage that takes each path through CreateExecutionStage for inputs, outputs and
// padded buffers, then checks the compile information derived from it. The comments inside the
// configuration text are C++ comments between string literals, so the parser does not see them.
TEST_F(ExecutionStageTest, InputsOutputsNodesAndOptions) {
  frontend_->set_output_base_path("/out");
  const proto::TestConfig test = Parse<proto::TestConfig>(
      "name: 'stage' pipeline {"
      // height 1 without preload, preload true, no height: parameters in host memory
      " input_parameter { name: 'row' width: 4 height: 1 }"
      " input_parameter { name: 'pre' width: 8 height: 8 preload: true }"
      " input_parameter { name: 'noheight' }"
      // preload false with height 1, a plain image: transfer nodes
      " input_parameter { name: 'forced' width: 4 height: 1 preload: false origin_x: 3 origin_y: 2"
      "   linebuffer_config_overrides { skip_configure_dma: true linebuffer_num_consumers: 2 } }"
      " input_parameter { name: 'img' width: 16 height: 8 gather_mode: true"
      "   gather_channel_config { type: GATHER_DATA sheet_width: 2 sheet_height: 3 fifo_id: 7 } }"
      " output_parameter { name: 'o' width: 16 height: 8 stripe_width: 16 }"
      " output_parameter { name: 'm1' width: 16 height: 8 io_type: MIPI mipi_image_parameter { mipi_link_id: 0 } }"
      " output_parameter { name: 'm2' width: 16 height: 8 io_type: MIPI"
      "   mipi_image_parameter { mipi_link_id: 1 mipi_virtual_channel_id: 2 mipi_data_type: 43 } }"
      " image_border_padding_config { location: PAD_IN_INPUT_BUFFER_ONLY"
      "   global_parameter { method: CONSTANT value_or_period: 9 }"
      "   buffer_parameters { method: PERIODIC value_or_period: 1 buffer_name: 't'"
      "     padding_region { x_min: 0 x_max: 9 y_min: 2 y_max: 5 } } }"
      "}");
  // CreateExecutionStage stops the process on a bad configuration instead of returning false, so
  // the checks below rely on everything in the text above having been accepted.
  ASSERT_TRUE(frontend_->CreateExecutionStage(test));
  ExecutionStage& stage = frontend_->execution_stage();
  // The call through the base class must reach the same stage object, because Frontend's own
  // methods fill the stage through execution_stage().
  EXPECT_EQ(&stage, &static_cast<Frontend&>(*frontend_).execution_stage());

  // These three take the host memory path: 'row' because its height is 1, 'pre' because preload is
  // true despite its height of 8, and 'noheight' because neither field is given.
  for (const char* name : {"row", "pre", "noheight"}) {
    SCOPED_TRACE(name);
    const ApiBuffer& b = stage.input_parameters.at(name);
    EXPECT_EQ(b.node_, nullptr);
    EXPECT_EQ(b.device_buffer_, nullptr);
    EXPECT_EQ(b.dma_desc_.memory_space_, BUFFER_MEMORY_SPACE_HOST);
    EXPECT_NE(b.dma_desc_.base_address_, 0);
    // Both descriptions share one allocation, so data written through the semantic description is
    // what the DMA description points at.
    EXPECT_EQ(b.semantic_desc_.base_address_, b.dma_desc_.base_address_);
  }
  // An explicit preload: false overrides the rule that a height of 1 means a parameter, so this
  // input gets a node and a device buffer.
  const ApiBuffer& forced = stage.input_parameters.at("forced");
  ASSERT_NE(forced.node_, nullptr);
  EXPECT_NE(forced.device_buffer_, nullptr);
  EXPECT_EQ(forced.is_mipi_, 0);
  EXPECT_EQ(forced.node_->kind(), UlxNode::kTransferDram);
  // The origin has to survive FillTransferNodeInfo, which sets the minimum of each dimension to 0;
  // CreateTransferNode therefore writes it afterwards.
  EXPECT_EQ(forced.node_->type_.shape.dim[0].min, 3);
  EXPECT_EQ(forced.node_->type_.shape.dim[1].min, 2);
  // The global padding, CONSTANT with value 9, becomes method 1 with value 9. A constant of 0
  // would have given method 0.
  EXPECT_EQ(forced.node_->padding_method_, 1);
  EXPECT_EQ(forced.node_->padding_value_, 9);
  EXPECT_EQ(forced.node_->transfer_node_overrides().skip_configure_dma, 1);
  // The has_ field records that the count was given, apart from the count itself.
  EXPECT_EQ(forced.node_->transfer_node_overrides().has_linebuffer_num_consumers, 1);
  EXPECT_EQ(forced.node_->transfer_node_overrides().linebuffer_num_consumers, 2);
  const ApiBuffer& img = stage.input_parameters.at("img");
  ASSERT_NE(img.node_, nullptr);
  EXPECT_TRUE(img.node_->gather_mode());
  // Every input but "forced" counts as a DMA input, parameters included.
  EXPECT_EQ(stage.num_dma_inputs, 4);

  const ApiBuffer& o = stage.output_parameters.at("o");
  ASSERT_NE(o.node_, nullptr);
  // The stripe width of 16 reaches the node, and it is also what adds the last option in the list
  // checked below.
  EXPECT_EQ(o.node_->stripe_width_, 16);
  EXPECT_EQ(o.is_mipi_, 0);
  for (const char* name : {"m1", "m2"}) {
    const ApiBuffer& m = stage.output_parameters.at(name);
    ASSERT_NE(m.node_, nullptr) << name;
    EXPECT_EQ(m.node_->kind(), UlxNode::kTransferMipi) << name;
    // MIPI outputs have no memory of their own, so the marker takes the place of a device buffer
    // handle.
    EXPECT_EQ(m.device_buffer_, MipiDeviceBufferMarker()) << name;
    EXPECT_EQ(m.is_mipi_, 1) << name;
  }
  EXPECT_EQ(stage.output_parameters.at("m2").node_->mipi_virtual_channel_id_, 2);
  EXPECT_EQ(stage.output_parameters.at("m2").node_->mipi_data_type_, 43);

  ASSERT_EQ(stage.internal_nodes.size(), 1u);
  UlxNode* internal = stage.internal_nodes.at("t");
  ASSERT_NE(internal, nullptr);
  // PERIODIC with a period of 1 maps to method 2; other periods map to method 3.
  EXPECT_EQ(internal->padding_method_, 2);
  // The region's bounds are inclusive: x from 0 to 9 gives an extent of 10.
  EXPECT_EQ(internal->type_.shape.dim[0].extent, 10u);
  EXPECT_EQ(internal->type_.shape.dim[1].min, 2);

  EXPECT_EQ(stage.output_folder, "/out/stage");
  UlxCompileGraphInfo cgi;
  // Filling the structure with a nonzero pattern first shows that FillCompileGraphInfo clears it:
  // without symbols, the settings pointer and count are expected to be null and 0, not leftovers.
  std::memset(&cgi, 0xA5, sizeof(cgi));
  frontend_->FillCompileGraphInfo(&cgi);
  EXPECT_EQ(cgi.device, frontend_->device());
  EXPECT_EQ(cgi.parameter_settings, nullptr);
  EXPECT_EQ(cgi.num_parameter_settings, 0);
  // Each entry is id, type and value: the output folder, the binary pISA and JIT flags at their
  // default of true, and runtime striping caused by output 'o'. No dump folder entry appears.
  EXPECT_THAT(Options(cgi), ElementsAre("0 1 /out/stage", "3 0 1", "2 0 1", "6 0 1"));
  ReleaseStage();
}

// The flags are changed between building the stage and reading its options, which shows that the
// options are fixed at build time.
TEST_F(ExecutionStageTest, CompileOptionsFollowTheFlags) {
  const proto::TestConfig test = Parse<proto::TestConfig>("name: 'n' pipeline {}");
  FLAGS_api_enable_binary_pisa = false;
  FLAGS_dump_path = "/dump";
  // Without this setting the output folder would be the first option, as in the test above.
  frontend_->set_pass_output_folder(false);
  ASSERT_TRUE(frontend_->CreateExecutionStage(test));
  FLAGS_dump_path = "/changed";  // the stage keeps the folder it was built with
  FLAGS_api_enable_binary_pisa = true;
  FLAGS_dump_path.clear();
  UlxCompileGraphInfo cgi;
  frontend_->FillCompileGraphInfo(&cgi);
  // Binary pISA is 0 and the dump folder is still /dump, the values at build time. The empty
  // pipeline has no striped output, so no striping option follows.
  EXPECT_THAT(Options(cgi), ElementsAre("3 0 0", "2 0 1", "1 1 /dump"));
}

// Covers the split between late bound and early bound symbols, both ends of the 16-bit range, and
// the type each kind of value gets.
TEST_F(ExecutionStageTest, SymbolsBecomeSettings) {
  const proto::TestConfig test = Parse<proto::TestConfig>(
      "name: 'n' pipeline {"
      " symbol { name: 'early' value: 100000 }"
      " symbol { name: 'late_max' value: 32767 type: LATE_BOUND }"
      " symbol { name: 'late_min' value: -32768 type: LATE_BOUND }"
      " symbol { name: 'one' fpvalue: 1.0 }"
      " symbol { name: 'both' value: 5 fpvalue: 2.0 } }");
  ASSERT_TRUE(frontend_->CreateExecutionStage(test));
  const ExecutionStage& stage = frontend_->execution_stage();
  struct Expected {
    const char* name;
    UlxNumericType type;
    int64_t value;  // as read in the setting's type
  };
  auto check = [](const std::vector<UlxParameterSetting>& settings, const std::vector<Expected>& expected) {
    // A failed ASSERT returns from this lambda only, not from the test; it keeps the loop from
    // indexing past the end of expected.
    ASSERT_EQ(settings.size(), expected.size());
    for (size_t i = 0; i < settings.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_STREQ(settings[i].name, expected[i].name);
      EXPECT_EQ(settings[i].type.shape.dimensions, 0u);
      EXPECT_EQ(settings[i].type.element_type, expected[i].type);
      int64_t value = 0;
      // The value is read with the width of its declared type, as a consumer of the setting would
      // read it, so a value stored at the wrong end of its slot shows up here.
      if (expected[i].type == ULX_INT16) {
        int16_t v16 = 0;
        std::memcpy(&v16, settings[i].value, sizeof(v16));
        value = v16;
      } else if (expected[i].type == ULX_INT32) {
        int32_t v32 = 0;
        std::memcpy(&v32, settings[i].value, sizeof(v32));
        value = v32;
      } else {
        // Floats are compared as raw bits, so 1.0 is expected as 0x3F800000.
        uint32_t bits = 0;
        std::memcpy(&bits, settings[i].value, sizeof(bits));
        value = bits;
      }
      EXPECT_EQ(value, expected[i].value);
    }
  };
  check(stage.late_bound_parameters, {{"late_max", ULX_INT16, 32767}, {"late_min", ULX_INT16, -32768}});
  // Settings keep the order of the symbols in the text. 'both' has an integer and a float value,
  // and the integer 5 wins.
  check(stage.compile_parameters,
        {{"early", ULX_INT32, 100000}, {"one", ULX_FLOAT32, 0x3F800000}, {"both", ULX_INT32, 5}});
  UlxCompileGraphInfo cgi;
  frontend_->FillCompileGraphInfo(&cgi);
  // The structure borrows the stage's vector instead of copying it, so the stage must outlive its
  // use. The count of 3 leaves out the two late bound symbols.
  EXPECT_EQ(cgi.parameter_settings, stage.compile_parameters.data());
  EXPECT_EQ(cgi.num_parameter_settings, 3);
}

// Each row is a pipeline that must end the process with the given message.
TEST_F(ExecutionStageTest, RefusedConfigurationsStop) {
  // The threadsafe style runs each death test in a freshly started process instead of only
  // forking, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* pipeline;
    const char* message;
  };
  // The texts include the condition as spelled in the source, since FRONTEND_CHECK prints it
  // unexpanded; rewording a condition in the front end breaks the matching row. The symbol rows
  // use 32768 and -32769, the first values outside the accepted range.
  const std::vector<Row> rows = {
      {"input_parameter { name: 'a' width: 16 height: 8 stripe_width: 16 }",
       "Check failed: input.stripe_width() == 0 Only output parameter can have non-zero stripe_width field."},
      {"input_parameter { name: 'a' height: 8 }", "Check failed: param.has_width() "},
      {"output_parameter { name: 'a' width: 16 height: 8 gather_mode: true gather_channel_config { fifo_id: 8 } }",
       "We cannot have fifo id which is larger than 8 (1/2 of channel numbers)"},
      {"symbol { name: 's' value: 32768 type: LATE_BOUND }",
       "Check failed: symbol.value() <= static_cast<int64_t>((32767)) Late bound parameter cannot be larger "
       "than INT16_MAX (32767)"},
      {"symbol { name: 's' value: -32769 type: LATE_BOUND }",
       "Check failed: symbol.value() >= static_cast<int64_t>((-32768)) Late bound parameter cannot be smaller "
       "than INT16_MIN (-32768)"},
      {"symbol { name: 's' fpvalue: 1.5 type: LATE_BOUND }",
       "Check failed: symbol.type() == proto::Symbol::EARLY_BOUND "},
      {"symbol { name: 's' }", "Check failed: false No value specified for symbol s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pipeline);
    const proto::TestConfig test =
        Parse<proto::TestConfig>(std::string("name: 'n' pipeline { ") + row.pipeline + " }");
      // EXPECT_DEATH matches a regular expression, and these messages contain parentheses and
      // dots, so they are passed through Literally.
      EXPECT_DEATH(frontend_->CreateExecutionStage(test), frontend_testing::Literally(row.message));
  }
}

}  // namespace
