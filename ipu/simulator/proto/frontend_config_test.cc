// The front-end configuration schema as the text-format parser reads it: presence, defaults,
// enumeration names, refused files (missing required fields, unknown names), and a file that sets
// every ignored field.
#include <google/protobuf/text_format.h>

#include <string>

#include "gtest/gtest.h"
#include "simulator/proto/frontend_config.pb.h"
#include "simulator/proto/hardware_config.pb.h"

namespace {

// The text parser gives false for an unknown field or enumeration name and also for a required
// field left out, so this one result covers both kinds of refusal.
bool Parse(const std::string& text, proto::FrontendConfig* config) {
  return google::protobuf::TextFormat::ParseFromString(text, config);
}

TEST(FrontendConfigSchemaTest, DefaultsPresenceAndNames) {
  proto::FrontendConfig config;
  // ASSERT rather than EXPECT, because the lines below index into test(0) and its lists, which may
  // be empty after a failed parse.
  ASSERT_TRUE(Parse(R"pb(
    test {
      name: "blur"
      pipeline {
        isa_filename: "blur.visa"
        input_parameter { name: "in" }
        input_parameter { name: "tall" height: 2 preload: true numeric_type: SNorm layout: TiledPlanar }
        output_parameter { name: "out" encoding: RAW10 io_type: MIPI mipi_image_parameter {} dma_stripe_height: -1 }
        symbol { name: "gain" value: 3 type: LATE_BOUND }
        symbol { name: "scale" fpvalue: 0.5 }
        image_border_padding_config {
          location: PAD_IN_INPUT_BUFFER_ONLY
          global_parameter { method: CONSTANT }
          buffer_parameters { method: PERIODIC value_or_period: 2 buffer_name: "mid"
                              padding_region { x_min: 0 x_max: 3 y_min: 0 y_max: 1 } }
        }
      }
      input_set { input { name: "in" pattern: XYZ } input { name: "tall" value: [1, 2] } }
      compiler_option { name: "unroll" value: "2" }
    }
  )pb", &config));
  // Presence and value are separate: a field left out reads as its default while its has_ method
  // stays false. Code that must know whether the file set a field cannot decide by comparing with
  // the default.
  EXPECT_FALSE(config.has_hardware_config_file());
  EXPECT_EQ(config.hardware_config_file(), "ipu_default.hwcfg");
  const proto::PipelineConfig& pipeline = config.test(0).pipeline();
  const proto::ImageParameter& in = pipeline.input_parameter(0);
  EXPECT_EQ(in.width(), 1);
  EXPECT_EQ(in.height(), 1);
  // The height reads as 1 above although the file never gave one; the buffer named tall below
  // shows the opposite case, with height 2 and presence true.
  EXPECT_FALSE(in.has_height());
  EXPECT_EQ(in.bits_per_component(), 16);
  EXPECT_EQ(in.numeric_type(), proto::UNorm);
  EXPECT_EQ(in.layout(), proto::ImageParameter::Linear);
  EXPECT_EQ(in.encoding(), proto::ImageParameter::Flat);
  EXPECT_EQ(in.io_type(), proto::ImageParameter::DRAM);
  EXPECT_EQ(in.preferred_file_type(), proto::ImageParameter::TMP);
  EXPECT_FALSE(in.has_preload());
  // The conversion to buffer descriptions writes a stripe height only when this is present, so
  // absence must stay distinguishable from every number.
  EXPECT_FALSE(in.has_dma_stripe_height());
  EXPECT_TRUE(pipeline.normalize_pixelrate_to_inputs());
  const proto::ImageParameter& tall = pipeline.input_parameter(1);
  EXPECT_TRUE(tall.has_height());
  EXPECT_TRUE(tall.preload());
  EXPECT_EQ(tall.numeric_type(), proto::SNorm);
  const proto::ImageParameter& out = pipeline.output_parameter(0);
  // The file gives an empty mipi_image_parameter block, so the 16 comes from the nested message's
  // own default.
  EXPECT_EQ(out.mipi_image_parameter().mipi_data_type(), 16);
  EXPECT_TRUE(out.has_dma_stripe_height());
  // A negative height is accepted by the schema, which means that any range check has to come
  // after parsing.
  EXPECT_EQ(out.dma_stripe_height(), -1);
  EXPECT_EQ(pipeline.symbol(0).type(), proto::Symbol::LATE_BOUND);
  EXPECT_EQ(pipeline.symbol(1).type(), proto::Symbol::EARLY_BOUND);
  // The symbol named scale carries only fpvalue. Presence is what tells a floating-point symbol
  // from an integer one, since value would still read as a number.
  EXPECT_FALSE(pipeline.symbol(1).has_value());
  EXPECT_FLOAT_EQ(pipeline.symbol(1).fpvalue(), 0.5f);
  EXPECT_EQ(pipeline.image_border_padding_config().global_parameter().value_or_period(), 0);
  // An input's numeric type defaults to Unknown, while an image parameter's defaults to UNorm.
  // Changing one default must not be assumed to change the other.
  EXPECT_EQ(config.test(0).input_set(0).input(0).numeric_type(), proto::Unknown);
  // The bracketed list [1, 2] is the short text form of a repeated field and adds two elements.
  EXPECT_EQ(config.test(0).input_set(0).input(1).value_size(), 2);
  // Built without any text, so these two values can only be the schema's defaults.
  proto::GatherChannelConfig gather;
  EXPECT_EQ(gather.sheet_width(), 4);
  EXPECT_EQ(gather.type(), proto::GatherChannelConfig::GATHER_COORDINATE);
  // Serialized messages carry enumeration numbers rather than names, so renumbering would change
  // the meaning of existing data without any parse error.
  EXPECT_EQ(proto::ImageData::ShadedCheckerboardSum, 3);
  EXPECT_EQ(proto::PaddingParameter::DO_NOT_PAD, 0);
  // Files that import the schema find it by this registered path, so moving the schema means
  // changing them as well.
  EXPECT_EQ(proto::FrontendConfig::descriptor()->file()->name(), "simulator/proto/frontend_config.proto");
  // The schema shares its package with the hardware description; both load into one process.
  EXPECT_NE(proto::HardwareConfig::descriptor(), nullptr);
}

TEST(FrontendConfigSchemaTest, RefusedFiles) {
  // A false result does not say which defect caused it, so each text should hold a single one. The
  // entries without a remark lack, in order, the symbol's name, the padding location, the padding
  // method and the compiler option's value; then come an unknown type name, an unknown field, an
  // unknown location and a dump without its scale factor.
  const char* const refused[] = {
      R"pb(test { pipeline {} })pb",                                     // no test name
      R"pb(test { name: "t" })pb",                                       // no pipeline
      R"pb(test { name: "t" pipeline { input_parameter { width: 3 } } })pb",  // no buffer name
      R"pb(test { name: "t" pipeline { symbol { value: 1 } } })pb",
      R"pb(test { name: "t" pipeline { image_border_padding_config { global_parameter { method: CONSTANT } } } })pb",
      R"pb(test { name: "t" pipeline { image_border_padding_config { location: PAD_IN_INPUT_BUFFER_ONLY
                                                                     global_parameter {} } } })pb",
      R"pb(test { name: "t" pipeline {} compiler_option { name: "x" } })pb",
      R"pb(test { name: "t" pipeline { input_parameter { name: "in" numeric_type: Half } } })pb",
      R"pb(test { name: "t" pipeline { no_such_field: 1 } })pb",
      R"pb(test { name: "t" pipeline { image_border_padding_config { location: PAD_EVERYWHERE } } })pb",
      R"pb(test { name: "t" pipeline {} debug_config { image_dump_config { buffer_name: "b" } } })pb",
  };
  for (const char* text : refused) {
    proto::FrontendConfig config;
    // EXPECT keeps the loop going, so one text that is wrongly accepted does not hide the results
    // of those after it.
    EXPECT_FALSE(Parse(text, &config)) << text;
  }
}

TEST(FrontendConfigSchemaTest, IgnoredFieldsParse) {
  proto::FrontendConfig config;
  ASSERT_TRUE(Parse(R"pb(
    command_line_option { name: "a" value: "b" }
    is_mipi_test: true
    hardware_config_file: "ipu_default.hwcfg"
    test {
      name: "t"
      pipeline {
        normalize_pixelrate_to_inputs: false
        input_parameter { name: "in" preferred_file_type: PNG partitions: 4 vector_width: 8 variable_height: true }
      }
      debug_config { image_dump_config { buffer_name: "in" scale_factor: 2 } }
      mipi_input_base_path: "/in"
      mipi_output_base_path: "/out"
      input_set { name: "s" golden_performance_report: "r" input { name: "in" filename: "in.png" } }
    }
  )pb", &config));
  // The text names the same file as the default, yet presence must be true: setting a field to its
  // default still counts as setting it.
  EXPECT_TRUE(config.has_hardware_config_file());
  // Reading a value back shows that such a field is stored in the message, not merely skipped by
  // the parser.
  EXPECT_EQ(config.test(0).pipeline().input_parameter(0).partitions(), 4);
}

}  // namespace
