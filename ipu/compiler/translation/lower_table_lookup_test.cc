// Table lookup lowering: constant-table pages, merged partitioned lookups, RAM and line-buffer
// accesses and lane-serial diverged adds, checked for their structure and run on the stencil core
// before and after the pass.
#include "ipu/compiler/translation/lower_table_lookup.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/partition_parameters.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

std::vector<Instruction*> WithOpcode(const Program& program, int opcode) {
  std::vector<Instruction*> found;
  for (Instruction* inst : program.instructions()) {
    if (inst->Opcode() == opcode) found.push_back(inst);
  }
  return found;
}

std::string Record(const std::string& name, const std::string& type, int id, int64_t z_high) {
  return ".buffer " + name + " " + type + "[" + std::to_string(id) + "].b16 1/1:1/1 [0..0][0..0][0.." +
         std::to_string(z_high) + "][0..4294967295][0..4294967295] -1 -1 16\n";
}

// Places the buffer in the lanes' RAM at `base`.
void PlaceInRam(Program* program, int64_t index, int64_t base) {
  InputOutputBuffer& buffer = program->GetIOBuffer(index);
  buffer.base_address_ = base;
  buffer.core_memory_size_ = 64;
}

int64_t TableValue(int64_t entry) { return 1000 + 7 * entry; }

// An ldc loads the page that holds its index into scalar spill registers and reads its pair with
// one vldu; later reads of the same page and pair reuse both.
TEST(LowerTableLookupTest, ConstantReadsShareTheirPageAndPair) {
  const std::string text = Record("__k", "CONST", 0, 63) +
                           "ldc.b16 st1 <- __k, 37;\nldc.b16 st2 <- __k, 36;\nldc.b16 st3 <- __k, 0;\n"
                           "ldc.b16 st4 <- __k, 63;\nldc.b16 st5 <- __k, 47;\nldc.b16 st6 <- __k, 48;\n"
                           "ldc.b16 st7 <- __k, 15;\nldc.b16 st8 <- __k, 16;\n";
  ProgramPtr program = ParseTestProgram(text);
  testing::CoreInputRow row;
  for (int64_t entry = 0; entry < 64; ++entry) {
    row.constant_memory[entry] = TableValue(entry);
    // The core's vector transfer leaves plane k of the block's last lane in page register k.
    row.pixels.push_back({0, entry % 16, (entry / 16) * 4 + 3, 3, TableValue(entry)});
  }
  testing::EquivalenceOptions options;
  options.result_registers = {"st1", "st2", "st3", "st4", "st5", "st6", "st7", "st8"};
  options.line_buffer_transfers = true;
  EXPECT_TRUE(testing::ExpectSameResults(
      testing::DefaultStencilProcessorDescription(), program.get(),
      [](Program* p) { testing::RunPass<LowerTableLookup>(p); }, {row}, options));

  EXPECT_TRUE(WithOpcode(*program, OPCODE_ldc).empty());
  // Pages 32, 0, 48 and 16 once each.
  std::vector<int64_t> pages;
  for (const Instruction* ldvec : WithOpcode(*program, OPCODE_ldvec)) pages.push_back(ldvec->ReadConstantInput(1));
  EXPECT_EQ(pages, (std::vector<int64_t>{32, 0, 48, 16}));
  // Pairs (36, 37), (0, 1), (62, 63), (46, 47), (48, 49), (14, 15), (16, 17).
  EXPECT_EQ(WithOpcode(*program, OPCODE_vldu).size(), 7u);
  const std::vector<Instruction*> movs = WithOpcode(*program, OPCODE_mov);
  ASSERT_EQ(movs.size(), 8u);
  EXPECT_EQ(movs[0]->Input(0)->producer(), movs[1]->Input(0)->producer());
  EXPECT_EQ(movs[0]->Input(0)->producer()->GetOutputIndex(movs[0]->Input(0)), 1);
  EXPECT_EQ(movs[1]->Input(0)->producer()->GetOutputIndex(movs[1]->Input(0)), 0);
}

TEST(LowerTableLookupTest, RamAccessesKeepTheirValuesOnTheCore) {
  // __m lies in RAM at 256, which is where the core keeps buffer 1's local elements.
  const std::string text = Record("__n", "LOCAL", 0, 7) + Record("__m", "LOCAL", 1, 63) +
                           "load.b16 t1 <- __m, 5;\n"
                           "and.b16 t9 <- x, 7;\nadd.b16 t8 <- t9, y;\nload.b16 t2 <- __m, t8;\n"
                           "load.shared.b16 t3 <- __m, 9;\nload.shared.b16 t4 <- __m, t8;\n"
                           "store.b16 __m, 3 <- t1;\nstore.b16 __m, t8 <- t2;\n";
  ProgramPtr program = ParseTestProgram(text);
  PlaceInRam(program.get(), 1, 256);
  testing::CoreInputRow row;
  for (int64_t y = 0; y < 16; ++y) {
    for (int64_t x = 0; x < 16; ++x) {
      for (int64_t e = 0; e < 64; ++e) {
        const int64_t value = 100 * e + 10 * x + y;
        row.local_memory.push_back({256 + e, x, y, value});
        row.data_memory.push_back({256 + e, x, y, value});
      }
    }
  }
  ProgramPtr reference = ParseTestProgram(text);
  PlaceInRam(reference.get(), 1, 256);
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  std::unique_ptr<platform::StencilCore> core_before =
      testing::RunOnStencilCore(description, *reference, {row}, testing::RowLayout::kOneRowPerRun);
  testing::RunPass<LowerTableLookup>(program.get());
  for (int opcode : {OPCODE_load, OPCODE_store}) EXPECT_TRUE(WithOpcode(*program, opcode).empty());
  std::unique_ptr<platform::StencilCore> core_after =
      testing::RunOnStencilCore(description, *program, {row}, testing::RowLayout::kOneRowPerRun);
  ASSERT_NE(core_before, nullptr);
  ASSERT_NE(core_after, nullptr);
  for (int64_t index : {1, 2, 3, 4}) {
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(core_after->Registers(OPERAND_REGISTER_Temp).Get(static_cast<uint32_t>(index), x, y),
                  core_before->Registers(OPERAND_REGISTER_Temp).Get(static_cast<uint32_t>(index), x, y))
            << "t" << index << " at " << x << ", " << y;
      }
    }
  }
  for (uint32_t e = 256; e < 320; ++e) {
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(core_after->data_memory().Get(e, x, y), core_before->local_memory().Get(e, x, y))
            << "element " << e << " at " << x << ", " << y;
      }
    }
  }
}

// A buffer whose indices start above 0 has memory for its entries from its lowest index on: index
// min_z_ is its first entry, and its highest index its last, within the entries it was given.
TEST(LowerTableLookupTest, RamAccessesOfIndicesAbove0StayInTheBuffersEntries) {
  const std::string text =
      Record("__m", "LOCAL", 0, 95) + "add.b16 t1 <- x, 7;\nstore.b16 __m, 95 <- t1;\nadd.b16 t2 <- y, 9;\nstore.b16 __m, 32 <- t2;\n"
      "load.b16 t3 <- __m, 95;\n";
  ProgramPtr program = ParseTestProgram(text);
  PlaceInRam(program.get(), 0, 256);
  // As the access analysis records them (the indices the program reaches).
  program->GetIOBuffer(0).min_z_ = 32;
  program->GetIOBuffer(0).max_z_ = 95;
  testing::RunPass<LowerTableLookup>(program.get());
  for (int opcode : {OPCODE_load, OPCODE_store}) EXPECT_TRUE(WithOpcode(*program, opcode).empty());
  testing::CoreInputRow row;
  std::unique_ptr<platform::StencilCore> core = testing::RunOnStencilCore(
      testing::DefaultStencilProcessorDescription(), *program, {row}, testing::RowLayout::kOneRowPerRun);
  ASSERT_NE(core, nullptr);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      EXPECT_EQ(core->data_memory().Get(256, x, y), y + 9) << x << ", " << y;
      EXPECT_EQ(core->data_memory().Get(256 + 63, x, y), x + 7) << x << ", " << y;
      EXPECT_EQ(core->data_memory().Get(256 + 95, x, y), 0u) << x << ", " << y;
      EXPECT_EQ(core->Registers(OPERAND_REGISTER_Temp).Get(3, x, y), x + 7) << x << ", " << y;
    }
  }
}

TEST(LowerTableLookupTest, SharedLoadScalesItsBaseByTheLanesOfABank) {
  ProgramPtr program =
      ParseTestProgram(Record("__m", "LOCAL", 0, 63) + "add.b16 st5 <- sx, 1;\nload.shared.b16 t1 <- __m, st5;\n");
  PlaceInRam(program.get(), 0, 10);
  testing::RunPass<LowerTableLookup>(program.get());
  const std::vector<Instruction*> lddm = WithOpcode(*program, OPCODE_lddm);
  ASSERT_EQ(lddm.size(), 1u);
  const Instruction* add = lddm[0]->Input(2)->producer();
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->ReadConstantInput(1), 80);
  EXPECT_EQ(lddm[0]->Input(1)->ConstantType(), OPERAND_CONSTANT_MemImm);
  EXPECT_EQ(lddm[0]->ReadConstantInput(1), 255);
}

// Lanes of a bank that hit the same cell update it one after the other.
TEST(LowerTableLookupTest, DivergedAddBecomesALaneSerialChain) {
  ProgramPtr program = ParseTestProgram(Record("__g", "LOCAL", 0, 15) +
                                        "and.b16 t7 <- x, 1;\nmov.b16 t9 <- 3;\ndaadd.b16 t5, __g, t7 <- t9;\n");
  PlaceInRam(program.get(), 0, 4);
  testing::RunPass<LowerTableLookup>(program.get());
  const std::vector<Instruction*> lddm = WithOpcode(*program, OPCODE_lddm);
  const std::vector<Instruction*> stdm = WithOpcode(*program, OPCODE_stdm);
  const std::vector<Instruction*> add = WithOpcode(*program, OPCODE_add);
  ASSERT_EQ(lddm.size(), 8u);
  ASSERT_EQ(stdm.size(), 8u);
  ASSERT_EQ(add.size(), 9u);  // the address and the eight sums
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(lddm[i]->ReadConstantInput(1), int64_t{1} << i);
    EXPECT_EQ(stdm[i]->ReadConstantInput(0), int64_t{1} << i);
    EXPECT_EQ(lddm[i]->Output(0)->Index(), lddm[0]->Output(0)->Index());
    if (i > 0) { EXPECT_EQ(lddm[i]->Input(0), lddm[i - 1]->Output(0)); }
  }
  EXPECT_EQ(add.back()->Output(0)->ToString(), "t5");

  // On the core: lanes of a bank that share a cell all land in it. The core's masked divergent
  // store addresses the whole array and its masked load the lane group: on a core of one lane
  // group the two agree.
  testing::CoreInputRow row;
  // Lanes with even x add 3 to cell 0 of their group, the others 3 to cell 1.
  const std::string kernel = Record("__g", "LOCAL", 0, 15) + "and.b16 t7 <- x, 1;\nmov.b16 t9 <- 3;\n"
                                                             "daadd.b16 t5, __g, t7 <- t9;\n";
  ProgramPtr reference = ParseTestProgram(kernel);
  ProgramPtr lowered = ParseTestProgram(kernel);
  PlaceInRam(lowered.get(), 0, 0);
  StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  description.simd_width_ = 4;
  description.simd_height_ = 2;
  description.halo_width_ = 0;
  description.halo_height_ = 0;
  std::unique_ptr<platform::StencilCore> core_before =
      testing::RunOnStencilCore(description, *reference, {row}, testing::RowLayout::kOneRowPerRun);
  testing::RunPass<LowerTableLookup>(lowered.get());
  std::unique_ptr<platform::StencilCore> core_after =
      testing::RunOnStencilCore(description, *lowered, {row}, testing::RowLayout::kOneRowPerRun);
  ASSERT_NE(core_before, nullptr);
  ASSERT_NE(core_after, nullptr);
  // The counts handed to the lanes of one cell are the same set in either order of the lanes.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::multiset<int64_t>> counts_before, counts_after;
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(core_after->data_memory().Get(0, x, y), core_before->local_memory().Get(0, x, y));
      const std::tuple<uint32_t, uint32_t, uint32_t> cell{x / 4, y / 2, x % 2};
      counts_before[cell].insert(core_before->Registers(OPERAND_REGISTER_Temp).Get(5, x, y));
      counts_after[cell].insert(core_after->Registers(OPERAND_REGISTER_Temp).Get(5, x, y));
    }
  }
  EXPECT_EQ(counts_after, counts_before);
  // Four lanes add to cell 0 (lane 0's element 0) and four to cell 1, each once.
  EXPECT_EQ(core_after->data_memory().Get(0, 0, 0), 12);
  EXPECT_EQ(core_after->data_memory().Get(0, 1, 0), 12);
  EXPECT_EQ(counts_after[std::make_tuple(0u, 0u, 0u)], (std::multiset<int64_t>{3, 6, 9, 12}));
}

TEST(LowerTableLookupTest, UnpartitionedLookupReadsTheLaneGroupsTable) {
  const std::string text = Record("__t", "LUT", 0, 63) +
                           "mul.b16 t9 <- x, 3;\nadd.b16 t8 <- t9, y;\nand.b16 t7 <- t8, 63;\nlut.b16 t1 <- __t, t7;\n"
                           "lut.b16 t2 <- __t, 0;\nlut.b16 t3 <- __t, 63;\n";
  ProgramPtr reference = ParseTestProgram(text);
  ProgramPtr lowered = ParseTestProgram(text);
  PlaceInRam(lowered.get(), 0, 8);
  testing::CoreInputRow row;
  for (int64_t entry = 0; entry < 64; ++entry) row.table_memory[entry] = TableValue(entry);
  // Every lane group keeps the table in its bank: entry e at lane e mod 8 of the group.
  for (int64_t y = 0; y < 16; ++y) {
    for (int64_t x = 0; x < 16; ++x) {
      const int64_t lane = x % 4 + 4 * (y % 2);
      for (int64_t e = lane; e < 64; e += 8) row.data_memory.push_back({8 + e / 8, x, y, TableValue(e)});
    }
  }
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  std::unique_ptr<platform::StencilCore> core_before =
      testing::RunOnStencilCore(description, *reference, {row}, testing::RowLayout::kOneRowPerRun);
  testing::RunPass<LowerTableLookup>(lowered.get());
  EXPECT_TRUE(WithOpcode(*lowered, OPCODE_lut).empty());
  std::unique_ptr<platform::StencilCore> core_after =
      testing::RunOnStencilCore(description, *lowered, {row}, testing::RowLayout::kOneRowPerRun);
  ASSERT_NE(core_before, nullptr);
  ASSERT_NE(core_after, nullptr);
  for (uint32_t r : {1u, 2u, 3u}) {
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(core_after->Registers(OPERAND_REGISTER_Temp).Get(r, x, y),
                  core_before->Registers(OPERAND_REGISTER_Temp).Get(r, x, y))
            << "t" << r << " at " << x << ", " << y;
      }
    }
  }
}

// Consecutive lookups of a 4-partition table at offsets 8 to 11 of an aligned base become one
// lookup with four outputs; offset 12 opens the next group.
TEST(LowerTableLookupTest, ConsecutiveLookupsMergeUpToThePartitionCount) {
  ProgramPtr program = ParseTestProgram(Record("__t", "LUT", 0, 63) +
                                        "mov.b16 t20 <- sx;\nshl.b16 t9 <- t20, 2;\nadd.b16 t10 <- t9, 8;\nadd.b16 t11 <- t9, 9;\n"
                                        "add.b16 t12 <- t9, 10;\nadd.b16 t13 <- t9, 11;\nadd.b16 t14 <- t9, 12;\n"
                                        "lut.b16 t1 <- __t, t10;\nlut.b16 t2 <- __t, t11;\nlut.b16 t3 <- __t, t12;\n"
                                        "lut.b16 t4 <- __t, t13;\nlut.b16 t5 <- __t, t14;\n");
  program->GetIOBuffer(0).partition_parameters_ = PartitionParameters(4, 1);
  TranslatorOptions options;
  LowerTableLookup pass(program.get(), testing::DefaultStencilProcessorDescription(), options);
  pass.MergeLookups();
  const std::vector<Instruction*> luts = WithOpcode(*program, OPCODE_lut);
  ASSERT_EQ(luts.size(), 2u);
  std::vector<std::string> outputs;
  for (const Operand* output : luts[0]->Outputs()) outputs.push_back(output->ToString());
  EXPECT_EQ(outputs, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(luts[1]->Outputs().size(), 4u);
  EXPECT_EQ(luts[1]->Output(0)->ToString(), "t5");
  pass.Translate();
  EXPECT_TRUE(WithOpcode(*program, OPCODE_lut).empty());
  // One register-group store per partition and group; every used output is a copy of its element.
  EXPECT_EQ(WithOpcode(*program, OPCODE_vstpm).size(), 8u);
  EXPECT_EQ(WithOpcode(*program, OPCODE_mmov).size(), 5u);
}

class LowerTableLookupDeathTest : public ir_testing::FatalTextTest {};

TEST_F(LowerTableLookupDeathTest, Refusals) {
  // 0 counts as a power of two and stops at the size.
  for (int64_t page_size : {24, 8, 0}) {
    SCOPED_TRACE(page_size);
    TranslatorOptions options;
    options.constant_table_page_size_ = static_cast<int32_t>(page_size);
    EXPECT_FATAL(
        {
          ProgramPtr program = ParseTestProgram(Record("__k", "CONST", 0, 63) + "ldc.b16 st1 <- __k, 3;\n");
          LowerTableLookup(program.get(), testing::DefaultStencilProcessorDescription(), options);
        },
        "lower_table_lookup.cc",
        page_size != 24 ? "Check failed: page_size >= NOC_DATA_BLOCK_SIZE " : "Check failed: base::is_power_of_two(page_size) ");
  }
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram(Record("__t", "LUT", 0, 63) +
                                              "mov.b16 t20 <- sx;\nshl.b16 t9 <- t20, 4;\nlut.b16 t1 <- __t, t9;\n");
        program->GetIOBuffer(0).partition_parameters_ = PartitionParameters(8, 1);
        program->GetIOBuffer(0).partition_parameters_.partition_bits_ = 4;
        testing::RunPass<LowerTableLookup>(program.get());
      },
      "lower_table_lookup.cc", "Check failed: num_partitions <= 8 Only up to 8 partitions supported.");
  EXPECT_FATAL(
      {
        ProgramPtr program =
            ParseTestProgram(Record("__l", "LUT", 0, 63) + "and.b16 t9 <- x, 7;\nload.b16 t1 <- __l, t9;\n");
        testing::RunPass<LowerTableLookup>(program.get());
      },
      "lower_table_lookup.cc",
      "Check failed: inst->Input(LOAD_INPUT_INDEX)->IsScalar() Divergent input not supported for buffers in LBP "
      "load.b16 t1 <- __l, t9");
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram(Record("__b", "BLOCK_CONST", 0, 3) + "load.b16 t1 <- __b, 1;\n");
        AddShiftedBlockConstantBuffers(program.get());
        LowerTableLookup pass(program.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
        pass.ShiftBlockConstants();
        pass.ShiftBlockConstants();
      },
      "lower_table_lookup.cc",
      "Check failed: !base::ends_with(buffer.name_, representation::kShiftedBlockConstantsSuffix) ");
}

// A store to a line-buffer table takes a vector index: it becomes a sheet store of the lanes.
TEST(LowerTableLookupTest, LineBufferStoreTakesAVectorIndex) {
  ProgramPtr program =
      ParseTestProgram(Record("__l", "LUT", 0, 63) + "and.b16 t9 <- x, 7;\nmov.b16 t1 <- y;\n"
                                                     "store.b16 __l, t9 <- t1;\nmov.b16 st3 <- 2;\nload.b16 t2 <- __l, st3;\n");
  testing::RunPass<LowerTableLookup>(program.get());
  ASSERT_EQ(WithOpcode(*program, OPCODE_stsheet).size(), 1u);
  ASSERT_EQ(WithOpcode(*program, OPCODE_ldsheet).size(), 1u);
  EXPECT_TRUE(WithOpcode(*program, OPCODE_stsheet)[0]->HasModifier(INSTRUCTION_MODIFIER_phys));
  EXPECT_TRUE(program->GetIOBuffer(0).modifiers_.Has(INSTRUCTION_MODIFIER_phys));
  // x = index * 16 * 16 / 4.
  EXPECT_EQ(WithOpcode(*program, OPCODE_stsheet)[0]->Input(1)->producer()->ReadConstantInput(1), 64);
}

}  // namespace
}  // namespace translation
