// Hardware configuration files: the message as the setup's record, and the files the reader refuses.
#include "ipu/hal/hardware_config_file.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "ipu/hal/hal_test_util.h"

namespace {

using ::ipu_hal_testing::LogLine;
using ::ipu_hal_testing::TakeLog;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

// Gives each test a fresh folder of its own and an empty log. Files made through Write are
// remembered and removed in TearDown together with the folder.
class HardwareConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/hwcfg-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // Discards lines logged before the test, so that a later TakeLog returns only what the test
    // itself caused.
    TakeLog();
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty folder. A name written several times
    // is listed several times; the repeated unlink calls fail and their result is ignored.
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(folder_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it. An existing file of that name is truncated, so the rows of
    // a table can reuse one name.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }

  std::string folder_;
  std::vector<std::string> files_;
};

// Sets some fields in nearly every block and leaves out their neighbours, so that copied values
// and defaults are checked side by side. The two listed processors differ in name and width, which
// shows which of them reaches the record.
TEST_F(HardwareConfigFileTest, TheMessageBecomesTheRecordWithSchemaDefaultsForAbsentFields) {
  proto::HardwareConfig message;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "hardware_id: 8 num_stencil_processors: 2 num_line_buffer_pools: 3\n"
      "stencil_processor_config { name: 'first' alu_array_width: 8\n"
      "  sheet_generator_config { sheet_request_delay: 29 } request_throttle_rate: 0.5 }\n"
      "stencil_processor_config { name: 'second' alu_array_width: 32 }\n"
      "line_buffer_pool_config { size_kbytes: 256 lbp_version: OSKEL }\n"
      "dma_config { num_channels: 12 aligned_offsets: false }\n"
      "interrupt_controller_config { num_interrupts: 30 }\n"
      "dram_config { latency_in_cycles: 85 }\n"
      "compiler_config { linebuffer_latency: 12 ulx_api_translator_config: TARVOS }\n"
      "mipi_config { num_mipi_input_interfaces: 1 mipi_output_first_dma_channel_id: 10 }\n"
      "cache_config { num_ways: 8 } noc_config { type: 'ring' }\n"
      "clock_period_ps: 1666 has_mipi: true isa_version: TARVOS memory_base_addr: 2147483648\n",
      &message));
  const hwcfg::HardwareConfig record = HardwareConfigFromProto(message);
  // An untouched record, for comparing defaults without repeating their values here.
  const hwcfg::HardwareConfig defaults;
  EXPECT_EQ(record.hardware_id, 8);
  EXPECT_EQ(record.num_stencil_processors, 2);
  EXPECT_EQ(record.num_line_buffer_pools, 3);
  // One processor record: the first the message lists.
  EXPECT_EQ(record.stencil_processor_config.name, "first");
  EXPECT_EQ(record.stencil_processor_config.alu_array_width, 8);
  // Absent from the first processor's text, so the schema default must arrive even though the
  // message around it is present.
  EXPECT_EQ(record.stencil_processor_config.alu_array_height, 16);
  EXPECT_EQ(record.stencil_processor_config.sheet_generator_config.sheet_request_delay, 29);
  // The same one level deeper: sheet_generator_config is present but sets only the delay.
  EXPECT_EQ(record.stencil_processor_config.sheet_generator_config.transaction_register_base, 2048);
  EXPECT_FLOAT_EQ(record.stencil_processor_config.request_throttle_rate, 0.5f);
  EXPECT_EQ(record.line_buffer_pool_config.size_kbytes, 256);
  EXPECT_EQ(record.line_buffer_pool_config.lbp_version, proto::LineBufferPoolConfig::OSKEL);
  EXPECT_EQ(record.line_buffer_pool_config.type, "infinite");
  EXPECT_EQ(record.dma_config.num_channels, 12);
  EXPECT_FALSE(record.dma_config.aligned_offsets);
  EXPECT_TRUE(record.dma_config.storage_enable);
  EXPECT_EQ(record.interrupt_controller_config.num_interrupts, 30);
  EXPECT_EQ(record.dram_config.latency_in_cycles, 85);
  EXPECT_EQ(record.dram_config.requests_in_flight, 128);
  EXPECT_EQ(record.compiler_config.linebuffer_latency, 12);
  EXPECT_EQ(record.compiler_config.ulx_api_translator_config, proto::CompilerConfig::TARVOS);
  EXPECT_EQ(record.mipi_config.num_mipi_input_interfaces, 1);
  EXPECT_EQ(record.mipi_config.mipi_output_first_dma_channel_id, 10);
  EXPECT_EQ(record.mipi_config.num_streams_per_mipi_input_interface, 4);
  EXPECT_EQ(record.cache_config.num_ways, 8);
  EXPECT_EQ(record.noc_config.type, "ring");
  EXPECT_EQ(record.clock_period_ps, 1666);
  EXPECT_EQ(record.stp_clock_period_ps, -1);
  EXPECT_TRUE(record.has_mipi);
  EXPECT_EQ(record.isa_version, proto::HardwareConfig::TARVOS);
  // 2^31, the first value that a signed 32-bit field could not hold.
  EXPECT_EQ(record.memory_base_addr, 2147483648);
  EXPECT_EQ(record.memory_space_size, defaults.memory_space_size);
  // mmu_config is missing from the text altogether; the expected value is read from a fresh
  // message, that is, from the schema itself.
  EXPECT_EQ(record.mmu_config.type, proto::MmuConfig().type());

  // A message with only its required field reads the record's defaults, which are the schema's.
  proto::HardwareConfig only_id;
  // Any value satisfies the required field. The conversion does not judge it, so -1 will do.
  only_id.set_hardware_id(-1);
  const hwcfg::HardwareConfig plain = HardwareConfigFromProto(only_id);
  // No processor is listed in this message, so the conversion leaves the record's own initial
  // value. The DMA and MIPI fields below are copied from the schema's defaults instead, and their
  // equality ties the two sets of defaults together.
  EXPECT_EQ(plain.stencil_processor_config.scalar_memory_entries,
            defaults.stencil_processor_config.scalar_memory_entries);
  EXPECT_EQ(plain.dma_config.num_channels, defaults.dma_config.num_channels);
  EXPECT_EQ(plain.mipi_config.mipi_output_first_dma_channel_id,
            defaults.mipi_config.mipi_output_first_dma_channel_id);
  EXPECT_EQ(plain.execution_platform, defaults.execution_platform);
}

TEST_F(HardwareConfigFileTest, AGoodFileIsRead) {
  hwcfg::HardwareConfig config;
  // The MIPI block is absent, so its defaults are checked against the 16 channels given here and
  // must fit them. The line starting with # shows that comments in the file are accepted.
  ASSERT_EQ(ReadHardwareConfigFile(Write("board.hwcfg", "hardware_id: 8\n"
                                                         "num_stencil_processors: 2\n"
                                                         "# a comment\n"
                                                         "dma_config { num_channels: 16 }\n"),
                                   &config),
            0);
  EXPECT_EQ(config.hardware_id, 8);
  EXPECT_EQ(config.num_stencil_processors, 2);
  // A successful read logs nothing, not even at a lower priority.
  EXPECT_TRUE(TakeLog().empty());
}

// Runs the reader over a table of faults, from a missing file through parser errors to records
// that HardwareConfigProblem refuses. Each row must give its result code, log its reason and leave
// the caller's record alone.
TEST_F(HardwareConfigFileTest, BadFilesAreRefusedWithTheReasonAndLeaveTheRecord) {
  struct Row {
    const char* name;
    const char* text;  // null: no file
    int result;
    const char* log;   // part of the ERROR line
  };
  // Apart from the two rows that omit it on purpose and those that fail in opening or parsing, the
  // texts set hardware_id, so that the intended fault is the one reported. The last two rows guard
  // the arithmetic: a huge count times 0 streams would pass as a product of 0, and 65536 * 65536 =
  // 4294967296 has 32 low zero bits, so a 32-bit product could look like 0 as well.
  const std::vector<Row> rows = {
      {"no file", nullptr, -ENOENT, "Cannot open hardware configuration file "},
      {"syntax error", "hardware_id: 8 {", -EINVAL, "Expected identifier"},
      {"unknown field", "hardware_id: 8 no_such_field: 1", -EINVAL, "no_such_field"},
      {"value out of range", "hardware_id: 99999999999", -EINVAL, "Integer out of range"},
      {"empty file", "", -EINVAL, "missing required fields: hardware_id"},
      {"without hardware id", "num_stencil_processors: 2", -EINVAL,
       "missing required fields: hardware_id"},
      {"binary bytes", "\x08\x08\xff\xfe", -EINVAL, "Error parsing hardware configuration file"},
      {"no processors", "hardware_id: 8 num_stencil_processors: 0", -EINVAL,
       "num_stencil_processors must be at least 1"},
      {"negative pools", "hardware_id: 8 num_line_buffer_pools: -3", -EINVAL,
       "num_line_buffer_pools must be at least 1"},
      {"no DMA channels", "hardware_id: 8 dma_config { num_channels: 0 }", -EINVAL,
       "dma_config.num_channels must be at least 1"},
      {"no interrupts", "hardware_id: 8 interrupt_controller_config { num_interrupts: 0 }",
       -EINVAL, "num_interrupts must be at least 1"},
      {"no scalar memory",
       "hardware_id: 8 stencil_processor_config { scalar_memory_entries: 0 }", -EINVAL,
       "scalar_memory_entries must be at least 1"},
      {"no ALU array", "hardware_id: 8 stencil_processor_config { alu_array_height: 0 }", -EINVAL,
       "alu_array_height must be at least 1"},
      {"halo beyond the private memory",
       "hardware_id: 8 stencil_processor_config { private_memory_halo_entries: 129 }", -EINVAL,
       "private_memory_halo_entries must lie in 0 to private_memory_entries"},
      {"MIPI outputs beyond the channels", "hardware_id: 8 dma_config { num_channels: 14 }",
       -EINVAL, "the MIPI streams need more than the 14 DMA channels"},
      {"MIPI inputs beyond the channels",
       "hardware_id: 8 mipi_config { num_mipi_input_interfaces: 5 }", -EINVAL,
       "the MIPI streams need more than the 16 DMA channels"},
      {"negative first channel",
       "hardware_id: 8 mipi_config { mipi_input_first_dma_channel_id: -1 }", -EINVAL,
       "mipi_input_first_dma_channel_id must lie in 0 to the 16 DMA channels"},
      {"huge interface count",
       "hardware_id: 8 mipi_config { num_mipi_input_interfaces: 2147483647 "
       "num_streams_per_mipi_input_interface: 0 }",
       -EINVAL, "num_mipi_input_interfaces must lie in 0 to the 16 DMA channels"},
      {"product beyond 32 bits",
       "hardware_id: 8 dma_config { num_channels: 2147483647 } mipi_config { "
       "num_mipi_input_interfaces: 65536 num_streams_per_mipi_input_interface: 65536 }",
       -EINVAL, "the MIPI streams need more than the 2147483647 DMA channels"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below, since all rows share the same assertions.
    SCOPED_TRACE(row.name);
    // The absent path is never written, so opening it fails; the other rows overwrite the same
    // file in turn.
    const std::string path =
        row.text != nullptr ? Write("bad.hwcfg", row.text) : folder_ + "/absent.hwcfg";
    hwcfg::HardwareConfig config;
    // A marker that no row's text contains: if it is still there after the call, the reader has
    // not assigned the record.
    config.hardware_id = 77;
    EXPECT_EQ(ReadHardwareConfigFile(path, &config), row.result);
    EXPECT_EQ(config.hardware_id, 77);
    const std::vector<LogLine> log = TakeLog();
    // Fatal on purpose: log.back() below needs at least one line.
    ASSERT_FALSE(log.empty());
    bool found = false;
    // A parser failure logs more than one line, the collector's report and the reader's own. All
    // of them must be errors that name the file, while the expected reason has to appear in just
    // one.
    for (const LogLine& line : log) {
      EXPECT_EQ(line.priority, 6) << line.text;
      EXPECT_THAT(line.text, HasSubstr(path));
      if (line.text.find(row.log) != std::string::npos) found = true;
    }
    // On failure the last line logged is printed, which shows the reason that was given instead.
    EXPECT_TRUE(found) << log.back().text;
  }
}

}  // namespace
