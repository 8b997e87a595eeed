// The log printers of instructions and operands, and the scalar output of an instruction.
#include "ipu/compiler/translation/specialize_broadcast.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/toolkit_test_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

class LogPrinterTest : public ir_testing::FatalTextTest {};

TEST_F(LogPrinterTest, InstructionsAndOperandsPrintIntoLogMessages) {
  ParsedProgram p("add.b16 st1 <- st2, 3;\nadd.b16 t1 <- t2, 3;\n");
  std::vector<std::string> lines;
  {
    base_logging::LogMessage message("printer", 1, base_logging::INFO, &lines);
    message << p.At(0);
    message.stream() << " reads ";
    message << p.At(0)->Input(0);
    message.stream() << " and ";
    message << static_cast<const Operand*>(nullptr) << static_cast<const Instruction*>(nullptr);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("add.b16 st1 <- st2, 3 reads st2 and nullptrnullptr"), std::string::npos) << lines[0];

  EXPECT_EQ(GetScalarOutput(p.At(0)), p.At(0)->Output(0));
  EXPECT_FATAL(GetScalarOutput(p.At(1)), "specialize_broadcast.cc",
               "Check failed: instruction->IsScalar() add.b16 t1 <- t2, 3");
}

}  // namespace
}  // namespace translation
