// STP debug messages read against values written into the simulated IPU's memories, the operand
// references, and the DMA channel dumps read from a debug file system under the path root.
#include "ipu/host_api/debug.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/array2d.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/host_api/ipu_config_debug_utils.h"
#include "ipu/host_api/job_test_fixture.h"

#include "platform/temp_folder.h"
namespace {

using host_api_testing::JobTest;
using host_api_testing::Logged;
using platform::StpMemoryKind;

// The path root is read once per process, on first use: only the debug-file test reads paths under
// it, so it points the root at a folder of its own before its first read.
std::string MakeDebugfsRoot() {
  // mkdtemp overwrites the X characters in place, hence the mutable buffer. setenv copies the
  // value, so the local string may go away afterwards.
  std::string folder_path = platform_testing::TempPath("ipu_host_api_debug_test_XXXXXX");
  char* folder = folder_path.data();
  CHECK(mkdtemp(folder) != nullptr);
  setenv("VENDOR_PATH_ROOT", folder, 1);
  return folder;
}

// For a refused token only the first two columns matter, as the loop moves on before comparing the
// rest.
struct OperandCase {
  const char* token;
  bool valid;
  const char* prefix;
  uint64_t index;
  common::hardware::MemoryType type;
};

// The refusals cover each way to fail: an unknown or empty prefix, a character that is neither
// letter nor digit, letters after the digits, and an index past 2147483647.
TEST(ParseDebugOperandTest, PrefixesIndicesAndRefusals) {
  const std::vector<OperandCase> cases = {
      {"sheet3", true, "sheet", 3, common::hardware::STP_SHEET_MEMORY},
      {"sconst12", true, "sconst", 12, common::hardware::STP_SCALAR_CONSTANT_MEMORY},
      {"sspill1", true, "sspill", 1, common::hardware::STP_SCALAR_DATA_MEMORY},
      {"spill7", true, "spill", 7, common::hardware::STP_SPILL_MEMORY},
      {"s2", true, "s", 2, common::hardware::STP_SHIFT_REGISTER},
      {"t0", true, "t", 0, common::hardware::STP_TEMP_REGISTER},
      {"sheet", true, "sheet", 0, common::hardware::STP_SHEET_MEMORY},
      {"x1", false, "", 0, {}},
      {"", false, "", 0, {}},
      {"s-1", false, "", 0, {}},
      {"sheet3x", false, "", 0, {}},
      {"t99999999999", false, "", 0, {}},
  };
  for (const OperandCase& c : cases) {
    SCOPED_TRACE(c.token);
    DebugOperand operand;
    std::string error;
    ASSERT_EQ(ParseDebugOperand(c.token, &operand, &error), c.valid) << error;
    if (!c.valid) {
      // The reason must quote the offending token, so that a log line alone identifies it.
      EXPECT_NE(error.find(std::string("'") + c.token + "'"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(operand.prefix, c.prefix);
    EXPECT_EQ(operand.index, c.index);
    EXPECT_EQ(operand.memory_type, c.type);
  }
}

// Every test works on STP 1 with a new graph and job. Message adds entries to graph_ after the job
// was made, so the tests depend on the job seeing that same graph.
class StpDebugMessageTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    NewGraph();
    job_ = CreateJob();
  }
  void Message(int32_t number, int32_t code, std::vector<std::string> arguments) {
    graph_->interrupt_infos[1][number] = {code, std::move(arguments)};
  }
  // Words are 16 bits wide while the memory is addressed in bytes, so word 3 is written at offset
  // 6.
  void Word(StpMemoryKind kind, uint32_t index, uint16_t value) {
    ASSERT_TRUE(ipu_->WriteStpMemory(1, kind, 0, index * 2, &value, 2));
  }
  // A grid of `width` x `height` lanes of `plane` of the vector memory (sub-kind 0) or register file,
  // each lane holding seed + y * 100 + x.
  Array2d<int64_t> Lanes(uint32_t sub_kind, uint32_t plane, int32_t width, int32_t height, int seed) {
    Array2d<int64_t> grid(width, height);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // The value encodes its position: seed 7 at x 2, y 1 gives 109. Swapped axes, a wrong
        // plane or a wrong seed therefore change the printed grid.
        const uint16_t value = static_cast<uint16_t>(seed + y * 100 + x);
        EXPECT_TRUE(ipu_->WriteStpLane(1, sub_kind, plane, x, y, value));
        grid(x, y) = value;
      }
    }
    return grid;
  }
  // Expected values go through the same formatter as the code under test, so these tests check
  // which values are read and how they are paired, not how a grid is laid out.
  std::string Scalar(int64_t value, int bits) { return FormatLaneValues({{value}}, false, bits, nullptr); }

  UlxJob* job_ = nullptr;
};

TEST_F(StpDebugMessageTest, TextPiecesAndOperandsOfEveryPrefix) {
  const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
  const int32_t sheet_width = stp.GetSheetWidth(true);
  const int32_t sheet_height = stp.GetSheetHeight(true);
  Word(StpMemoryKind::kConstant, 3, 0x1234);
  Word(StpMemoryKind::kScalar, 1, 0x0003);
  Word(StpMemoryKind::kScalar, 2, 0x0005);
  // Planes 0 and 2 get different seeds, so reading the wrong sheet index cannot match by chance.
  const Array2d<int64_t> sheet0 = Lanes(0, 0, sheet_width, sheet_height, 1);
  const Array2d<int64_t> sheet2 = Lanes(0, 2, sheet_width, sheet_height, 7);
  const int32_t shift_registers = stp.number_of_register_[OPERAND_REGISTER_Shift];
  // In the register file the temp registers follow the shift registers, so t1 is plane
  // shift_registers + 1. Its grid has no halo, unlike the shift register's below.
  const Array2d<int64_t> temp1 = Lanes(1, shift_registers + 1, stp.simd_width_, stp.simd_height_, 30);
  const Array2d<int64_t> shift1 = Lanes(1, 1, sheet_width, sheet_height, 50);

  // The code decides on pairing: the same two sspill operands give one 32-bit value under code 32
  // and two 16-bit values under code 16.
  struct Case {
    const char* name;
    int32_t code;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"scalar constant", 16, {"\"v=\"", "sconst3", "\"\\n\""}, "v=" + Scalar(0x1234, 16) + "\n"},
      {"a 32-bit pair", 32, {"sspill1", "sspill2"}, Scalar(0x00050003, 32)},
      {"a pair of other classes", 32, {"sspill1", "sheet2"},
       Scalar(3, 16) + FormatLaneValues(sheet2, false, 16, nullptr)},
      {"16-bit codes read alone", 16, {"sspill1", "sspill2"}, Scalar(3, 16) + Scalar(5, 16)},
      {"a prefix alone reads index 0", 16, {"sheet"}, FormatLaneValues(sheet0, false, 16, nullptr)},
      {"temp registers", 16, {"\"t:\"", "t1"}, "t:" + FormatLaneValues(temp1, false, 16, nullptr)},
      {"shift registers with their halo", 16, {"s1"}, FormatLaneValues(shift1, false, 16, nullptr)},
      {"a bad operand ends the text", 16, {"\"a\"", "q1", "\"b\""}, "a"},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a message number of its own, so no case can read the arguments of an earlier
    // one.
    Message(++number, c.code, c.arguments);
    EXPECT_EQ(FormatStpDebugMessage(1, number, job_), c.expected);
  }
  // The text alone shows only that output stopped after "a"; the log shows that q1 was the cause.
  EXPECT_TRUE(Logged("Unknown operand prefix: 'q1'"));
}

// Covers both an unknown message number on a known STP and a known number on another STP. The
// captured "x" also proves that printing adds no line end and that the unknown message adds
// nothing.
TEST_F(StpDebugMessageTest, AnUnknownInterruptNumberPrintsNothing) {
  Message(1, 16, {"\"x\""});
  EXPECT_EQ(FormatStpDebugMessage(1, 2, job_), "");
  EXPECT_EQ(FormatStpDebugMessage(2, 1, job_), "");
  testing::internal::CaptureStdout();
  PrintStpDebugMessage(1, 1, job_);
  PrintStpDebugMessage(1, 7, job_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x");
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(DmaChannelDebugfsTest, ReadsTheDriversFilesUnderThePathRoot) {
  base_testing::InstallAndroidLogCapture();
  const std::string root = MakeDebugfsRoot();
  std::string folder = root;
  std::vector<std::string> folders;
  // mkdir makes one level at a time, so the path grows part by part, and each level is remembered
  // for removal later.
  for (const char* part : {"/sys", "/kernel", "/debug", "/tessarel", "/dma", "/channel3"}) {
    folder += part;
    mkdir(folder.c_str(), 0755);
    folders.push_back(folder);
  }
  // Longer than one read buffer, with lines of their own.
  std::string regs;
  // The product is written in decimal after the 0x, so the last line holds 19 x 17 = 323, the text
  // looked for in the log below.
  for (int i = 0; i < 20; ++i) regs += "reg" + std::to_string(i) + " = 0x" + std::to_string(i * 17) + "\n";
  WriteFile(folder + "/regs", regs);
  WriteFile(folder + "/stats", "transfers: 4\n");
  EXPECT_EQ(ReadDmaChannelRegs(3), regs);
  EXPECT_EQ(ReadDmaChannelStats(3), "transfers: 4\n");

  // Empties the captured log first, so the count of lines below covers only the dump.
  base_testing::TakeAndroidLog();
  LogDmaChannelDebugfsState(3);
  std::vector<std::string> lines;
  for (const auto& entry : base_testing::TakeAndroidLog()) lines.push_back(entry.text);
  // One heading and one entry of contents for the registers, then the same for the statistics.
  // Finding reg19 in the second entry shows that the long text was logged whole.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("(debugfs) DmaChannel CSRs for channel: 3"), std::string::npos);
  EXPECT_NE(lines[1].find("reg19 = 0x323"), std::string::npos);
  EXPECT_NE(lines[2].find("(debugfs) DmaChannel Stats for channel: 3"), std::string::npos);
  EXPECT_NE(lines[3].find("transfers: 4"), std::string::npos);

  // A channel without files reads as empty text, with an ERROR naming the path.
  EXPECT_EQ(ReadDmaChannelStats(5), "");
  EXPECT_TRUE(Logged("tessarel/dma/channel5/stats"));
  // rmdir removes only empty folders, so the files go first, then the folders from the deepest up,
  // and the root last.
  unlink((folder + "/regs").c_str());
  unlink((folder + "/stats").c_str());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) rmdir(it->c_str());
  rmdir(root.c_str());
}

}  // namespace
