// Parameter buffer allocation: which symbols become entries, the buffer record, the loads that
// replace the reads, and a kernel that computes the same with its parameters fetched from memory.
#include "ipu/compiler/translation/parameter_buffer_allocation.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_symbol_table.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::DefaultStencilProcessorDescription;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// The true flag is what makes the pass treat a symbol as a parameter. The values do not matter to
// the rewriting, which turns the reads into loads.
void DeclareParameters(Program* program, const std::map<std::string, int64_t>& values) {
  for (const auto& entry : values) program->symbol_table().AddSymbol(entry.first, entry.second, true);
}

// The z range is 0 to size - 1, and `base` is the address the pass compares when it looks for the
// lowest constant buffer.
InputOutputBuffer ConstantBuffer(const std::string& name, int64_t number, int64_t base, int64_t size) {
  InputOutputBuffer buffer(name, IO_CONSTANTS, InstructionModifiers(), number, 1, 1, 1, 1, 0, 0, 0, size - 1);
  buffer.base_address_ = base;
  buffer.core_memory_size_ = size;
  return buffer;
}

// The printed loads of the program, in order.
std::vector<std::string> Loads(const Program& program) {
  std::vector<std::string> loads;
  for (const Instruction* inst : program.instructions()) {
    // The address is the first input of a load; the pass makes it a constant, so it prints as a
    // plain number.
    if (inst->Opcode() == OPCODE_ldu) loads.push_back(inst->Input(0)->ToString());
  }
  return loads;
}

// The parameter buffer starts at L - n, where L is the lower of the top of scalar memory, here
// 1280, and the lowest constant buffer. Three parameters start at 1277; with buffers at 100 and 80
// they start at 80 - 3 = 77; four reserved entries and one parameter give 1280 - 4 - 1 = 1275.
// Entries follow name order while loads follow program order, so reading __b, __a, __c loads 1278,
// 1277, 1279.
TEST(ParameterBufferAllocationTest, ProgramsWithAndWithoutParameters) {
  const struct {
    const char* name;
    const char* text;
    std::map<std::string, int64_t> parameters;
    std::vector<std::pair<int64_t, int64_t>> constant_buffers;  // (base, size)
    std::map<std::string, int32_t> entries;                     // bound entries
    std::vector<std::string> loads;                             // addresses loaded, in program order
    // A base of -1 marks the rows that expect no buffer; it is not compared there.
    int64_t base;
    int64_t number;
    int64_t reserved = 0;  // scalar entries the program reserves at the top
  } cases[] = {
      {"name order, one unused",
       "mov.b16 st0 <- 1;\nadd.b16 st1 <- st0, __b;\nadd.b16 st2 <- __a, __c;\n",
       {{"__b", 0}, {"__a", 0}, {"__c", 0}, {"__d", 0}},
       {},
       {{"__a", 0}, {"__b", 1}, {"__c", 2}},
       {"1278", "1277", "1279"},
       1277,
       0},
      {"one parameter used twice by one instruction", "add.b16 st2 <- __a, __a;\n", {{"__a", 0}}, {},
       {{"__a", 0}}, {"1279", "1279"}, 1279, 0},
      {"below the constant buffers",
       "add.b16 st2 <- __a, __b;\nsub.b16 st3 <- __c, st2;\n",
       {{"__a", 0}, {"__b", 0}, {"__c", 0}},
       {{100, 4}, {80, 20}},
       {{"__a", 0}, {"__b", 1}, {"__c", 2}},
       {"77", "78", "79"},
       77,
       2},
      {"below a constant buffer at the bottom of the constant area", "add.b16 st2 <- __a, 1;\n", {{"__a", 0}},
       {{1024, 256}}, {{"__a", 0}}, {"1023"}, 1023, 1},
      {"below the reserved entries", "add.b16 st2 <- __a, 1;\n", {{"__a", 0}}, {}, {{"__a", 0}}, {"1275"}, 1275, 0,
       4},
      {"none used", "mov.b16 st0 <- 1;\n", {{"__a", 0}}, {}, {}, {}, -1, 0},
      {"none declared", "mov.b16 st0 <- 1;\n", {}, {{1200, 1}}, {}, {}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program's name, k, becomes part of the buffer's name, "__k.ipu_params".
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + c.text);
    DeclareParameters(program.get(), c.parameters);
    program->symbol_table().AddSymbol("__fixed", 3, false);  // an ordinary symbol stays
    // The reservation must be in place before the pass runs, since it lowers the top that the base
    // is computed from.
    if (c.reserved != 0) program->SetIntegerProperty("__reserve_scalar_entries", c.reserved);
    // Constant buffers are numbered from 0, so the parameter buffer, which takes the highest
    // number plus one, gets their count as its number.
    int64_t number = 0;
    for (const auto& buffer : c.constant_buffers) {
      program->AddIOBuffer(ConstantBuffer("c" + std::to_string(number), number, buffer.first, buffer.second));
      ++number;
    }
    testing::RunPass<ParameterBufferAllocation>(program.get());

    EXPECT_TRUE(program->HasSymbol("__fixed"));
    for (const auto& entry : c.parameters) {
      // A parameter survives only if an instruction reads it. The "none used" row checks that the
      // removal happens even when no buffer is made.
      EXPECT_EQ(program->HasSymbol(entry.first), c.entries.count(entry.first) != 0) << entry.first;
    }
    EXPECT_EQ(Loads(*program), c.loads);
    const InputOutputBuffer* buffer = program->GetIOBufferWithName("__k.ipu_params");
    // Without a parameter left the pass returns early: it adds no buffer and does not set the
    // phase property.
    if (c.entries.empty()) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_FALSE(program->properties().HasIntegerProperty("__phase_parameter_buffer_allocation"));
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(program->GetParameterBuffer(), buffer);
    EXPECT_EQ(buffer->type_, IO_CONSTANTS);
    EXPECT_EQ(buffer->base_address_, c.base);
    EXPECT_EQ(buffer->buffer_id_, c.number);
    EXPECT_EQ(buffer->min_z_, 0);
    EXPECT_EQ(buffer->max_z_, static_cast<int64_t>(c.entries.size()) - 1);
    EXPECT_EQ(buffer->scale_x_, 1);
    EXPECT_EQ(buffer->divisor_y_, 1);
    EXPECT_EQ(buffer->modifiers_.width(), 16);
    EXPECT_TRUE(buffer->modifiers_.is_signed());
    EXPECT_STREQ(ExternalTypeName(program->GetSymbolExternalType("__k.ipu_params")), "INT 16");
    EXPECT_EQ(program->properties().GetIntegerProperty("__phase_parameter_buffer_allocation"), 1);
    for (const auto& entry : c.entries) {
      const SymbolInfo& info = program->symbol_table().GetSymbolInfo(entry.first);
      EXPECT_EQ(info.buffer_name, "__k.ipu_params") << entry.first;
      EXPECT_EQ(info.buffer_index, entry.second) << entry.first;
    }
    // No instruction reads a parameter any more; every load feeds the first instruction after the
    // loads placed before it.
    for (const Instruction* inst : program->instructions()) {
      for (const Operand* input : inst->Inputs()) EXPECT_EQ(c.entries.count(input->ToString()), 0u);
      if (inst->Opcode() == OPCODE_ldu) {
        // Each read gets its own load, even when one instruction reads the same parameter twice:
        // add of __a and __a yields two loads with one consumer each.
        EXPECT_EQ(inst->Output(0)->consumers().size(), 1u);
        // Loads are inserted directly before their reader, so the first of two loads is followed
        // by the second, and the reader is the first instruction that is not a load.
        const Instruction* reader = program->Next(inst);
        while (reader->Opcode() == OPCODE_ldu) reader = program->Next(reader);
        EXPECT_EQ(inst->Output(0)->consumers().front(), reader);
      }
    }
  }
}

// The program is run before and after the rewriting and the named registers are compared. With __a
// = 7 and __b = -3, st1 is 12 and st2 is -21 in both rows, while t1 is t0 + 3.
TEST(ParameterBufferAllocationTest, KernelComputesTheSameWithParametersFromMemory) {
  ProgramPtr program = ParseTestProgram(
      "[k]\n!visa\nmov.b16 st0 <- 5;\nadd.b16 st1 <- st0, __a;\nmul.b16 st2 <- __b, __a;\nsub.b16.s t1 <- t0, __b;\n");
  const std::map<std::string, int64_t> values = {{"__a", 7}, {"__b", -3}};
  // The symbols start with known values and the false flag, so the reference run can read them
  // directly.
  for (const auto& entry : values) program->symbol_table().AddSymbol(entry.first, entry.second, false);
  // The reference reads the values as symbols; the rewritten program loads them from the entries
  // the pass binds: 1278 for __a and 1279 for __b.
  std::vector<testing::CoreInputRow> rows(2);
  // Two entries below 1280 start at 1278, and name order puts __a first. The rows differ only in
  // t0, whose second value is the lowest signed 16-bit number.
  rows[0].scalar_memory = {{1278, 7}, {1279, -3}};
  rows[0].registers = {{"t0", 100}};
  rows[1].scalar_memory = {{1278, 7}, {1279, -3}};
  rows[1].registers = {{"t0", -32768}};
  testing::EquivalenceOptions options;
  options.result_registers = {"st1", "st2", "t1"};
  EXPECT_TRUE(testing::ExpectSameResults(
      DefaultStencilProcessorDescription(), program.get(),
      [&values](Program* p) {
        // Each symbol is declared anew with the true flag, because the pass would leave an
        // ordinary symbol alone and insert no loads.
        for (const auto& entry : values) {
          p->RemoveSymbol(entry.first);
          p->symbol_table().AddSymbol(entry.first, entry.second, true);
        }
        ParameterBufferAllocation(p, DefaultStencilProcessorDescription()).Translate();
      },
      rows, options));
  // __a and __b are read twice each, and there is one load per read, not one per parameter.
  EXPECT_EQ(Loads(*program).size(), 4u);
}

class ParameterBufferAllocationDeathTest : public ir_testing::FatalTextTest {};

TEST_F(ParameterBufferAllocationDeathTest, Refusals) {
  const char* file = "parameter_buffer_allocation.cc";
  // `prepare` changes the program before the pass sees it, so each case breaks one precondition.
  // The instruction reads __a, so the symbol is not dropped as unused before the checks.
  const auto run = [](const std::function<void(Program*)>& prepare) {
    ProgramPtr program = ParseTestProgram("[k]\n!visa\nadd.b16 st2 <- __a, 1;\n");
    prepare(program.get());
    ParameterBufferAllocation(program.get(), DefaultStencilProcessorDescription()).Translate();
  };
  // The symbol is still unbound by name but already has an entry index. The pass refuses this
  // contradiction while collecting parameters, before it builds the buffer.
  EXPECT_FATAL(run([](Program* p) {
                 SymbolInfo info("__a", SYMBOL_EXTERNAL, 0, true);
                 info.buffer_index = 3;
                 p->symbol_table().AddSymbol(info);
               }),
               file, "Check failed: representation::SymbolInfo::kInvalidBufferIndex == info.buffer_index ");
  // A buffer with the name the pass would use already exists. The check stops the pass before it
  // computes an address or adds a record.
  EXPECT_FATAL(run([](Program* p) {
                 DeclareParameters(p, {{"__a", 0}});
                 p->AddIOBuffer(ConstantBuffer("__k.ipu_params", 0, 1279, 1));
               }),
               file, "Check failed: !program_->HasIOBufferWithName(buffer_name) ");
}

}  // namespace
}  // namespace translation
