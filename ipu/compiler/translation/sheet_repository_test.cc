// The sheet repository: key order and texts, the sheet grid of each buffer, loads and assembles
// made on demand, and the loads and stores it takes in from the program.
#include "ipu/compiler/translation/sheet_repository.h"

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/shift_amount.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// Given to EXPECT_FATAL together with the message each failing check has to print.
constexpr char kFile[] = "sheet_repository.cc";

// __in: x -1..1, y -2..2 (the y range fits the halo, the x range is assembled).
// __out: one pixel, write offsets x -9..-5, y -2..5.
// __wide: scale 2 in x over offsets 0..3.
// __acc: an accumulator over -1..1 in both axes.
constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][4294967287..4294967291][4294967294..5] -1 -1 16\n"
    ".buffer __wide IN[2].b16 2/1:1/1 [0..3][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __acc ACCUM[3].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __pix OUT[4].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

int Count(const Program& program, int opcode) {
  int count = 0;
  // The comparison yields 0 or 1, so adding it counts the matches.
  for (const Instruction* inst : program.instructions()) count += inst->Opcode() == opcode;
  return count;
}

// Offsets are taken as already relative to the buffer's minimum, so these keys can be compared
// directly with the ones the repository stores.
AccessKey Key(int32_t index, Operand* base_x, int64_t x, Operand* base_y, int64_t y, AffineForm plane = {},
              Instruction* block = nullptr) {
  AccessKey key;
  key.index = index;
  key.offset_x = {base_x, x};
  key.offset_y = {base_y, y};
  key.plane = plane;
  key.block = block;
  return key;
}

class SheetRepositoryTest : public FatalTextTest {
 protected:
  // Each test parses its own program with the five buffers and a single mov, which serves as the
  // place to insert before.
  SheetRepositoryTest() : program_(ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + "mov.b16 st1 <- 0;\n")) {}

  // New instructions go in front of this one, so it stays last and later calls return the same
  // instruction.
  Instruction* Position() const { return program_->instructions().back(); }
  // An operand that no instruction holds, freed with the test.
  Operand* Loose(Operand* operand) {
    loose_.emplace_back(operand);
    return operand;
  }

  // Members are destroyed in reverse order, so these operands outlive the program declared below
  // them.
  std::vector<std::unique_ptr<Operand>> loose_;
  StencilProcessorDescription description_ = testing::DefaultStencilProcessorDescription();
  ProgramPtr program_;
};

// Most pairs let a less important field point the other way, so a comparison that looks at the
// fields in the wrong order gives the wrong answer.
TEST_F(SheetRepositoryTest, KeyOrder) {
  Operand* low = Loose(CreateScalarTempOperand(3));
  Operand* high = Loose(CreateScalarTempOperand(4));  // created later: the larger id
  Operand* alike = Loose(CreateScalarTempOperand(3));  // prints like `low`
  // The lone mov stands in for a block, since the order reads nothing of a block but its position.
  Instruction* block_a = program_->instructions().front();
  // Both directions are listed because equal keys must be false in both, while an ordered pair
  // must be true in exactly one.
  const struct {
    const char* what;
    AccessKey a;
    AccessKey b;
    bool a_less;
    bool b_less;
  } cases[] = {
      {"index first", Key(0, nullptr, 9, nullptr, 9), Key(1, nullptr, 0, nullptr, 0), true, false},
      {"y before x", Key(0, nullptr, 9, nullptr, 0), Key(0, nullptr, 0, nullptr, 1), true, false},
      {"x when y is equal", Key(0, nullptr, 0, nullptr, 1), Key(0, nullptr, 1, nullptr, 1), true, false},
      {"null base before any base", Key(0, nullptr, 100, nullptr, 0), Key(0, low, -100, nullptr, 0), true, false},
      {"base ids before offsets", Key(0, low, 5, nullptr, 0), Key(0, high, 0, nullptr, 0), true, false},
      {"same base by offset", Key(0, low, -1, nullptr, 0), Key(0, low, 0, nullptr, 0), true, false},
      {"negative offsets signed", Key(0, nullptr, 0, nullptr, -3), Key(0, nullptr, 0, nullptr, 2), true, false},
      {"plane by scale", Key(0, nullptr, 0, nullptr, 0, {low, 1, 9}), Key(0, nullptr, 0, nullptr, 0, {low, 2, 0}),
       true, false},
      {"plane without base first", Key(0, nullptr, 0, nullptr, 0, {nullptr, 0, 7}),
       Key(0, nullptr, 0, nullptr, 0, {low, 1, 0}), true, false},
      {"planes with bases that print alike stay apart", Key(0, nullptr, 0, nullptr, 0, {low, 1, 0}),
       Key(0, nullptr, 0, nullptr, 0, {alike, 1, 0}), true, false},
      {"top level block first", Key(0, nullptr, 0, nullptr, 0), Key(0, nullptr, 0, nullptr, 0, {}, block_a),
       true, false},
      {"equal keys", Key(2, low, 1, high, 2, {low, 2, 3}), Key(2, low, 1, high, 2, {low, 2, 3}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a < c.b, c.a_less);
    // Checking the reverse direction catches an order that claims both a < b and b < a.
    EXPECT_EQ(c.b < c.a, c.b_less);
  }
}

TEST_F(SheetRepositoryTest, KeysDifferingOnlyInBlockAreDistinct) {
  Instruction* first = program_->instructions().front();
  std::map<AccessKey, int> keys;
  keys[Key(0, nullptr, 1, nullptr, 2)] = 1;
  keys[Key(0, nullptr, 1, nullptr, 2, {}, first)] = 2;
  // Has the same fields as the first key, so it overwrites the value 1 instead of adding a third
  // entry.
  keys[Key(0, nullptr, 1, nullptr, 2)] = 3;
  ASSERT_EQ(keys.size(), 2u);
  // The key without a block sorts first and holds the overwritten value.
  EXPECT_EQ(keys.begin()->second, 3);
}

// Many random forms over few bases, two of which print alike: the order must be a strict weak
// order, and a map keyed by the forms must keep every distinct one.
TEST(AffineFormOrderTest, IsAStrictWeakOrderOverRandomForms) {
  // The first two operands have the same number and kind but are separate objects, so an order
  // based on printed text would merge them.
  std::unique_ptr<Operand> owned[] = {std::unique_ptr<Operand>(CreateScalarTempOperand(2)),
                                      std::unique_ptr<Operand>(CreateScalarTempOperand(2)),
                                      std::unique_ptr<Operand>(CreateScalarTempOperand(10)),
                                      std::unique_ptr<Operand>(CreateTempOperand(2))};
  Operand* bases[] = {nullptr, owned[0].get(), owned[1].get(), owned[2].get(), owned[3].get()};
  // The fixed seed gives the same forms on each run, so a failure can be repeated.
  std::mt19937 random(41);
  std::vector<AffineForm> forms;
  // Five bases, three scales and five offsets allow only 75 different forms, so 120 draws are
  // certain to contain duplicates.
  for (int i = 0; i < 120; ++i) {
    // The casts come before the subtraction so that it is signed: scales run from -1 to 1 and
    // offsets from -2 to 2.
    forms.push_back({bases[random() % 5], static_cast<int64_t>(random() % 3) - 1,
                     static_cast<int64_t>(random() % 5) - 2});
  }
  // Two forms count as the same for a map when neither sorts before the other.
  auto equivalent = [](const AffineForm& a, const AffineForm& b) { return !(a < b) && !(b < a); };
  // Walks all 120 * 120 * 120 triples, checking that no form is less than itself and that both the
  // order and the equivalence are transitive.
  for (const AffineForm& a : forms) {
    EXPECT_FALSE(a < a);
    for (const AffineForm& b : forms) {
      for (const AffineForm& c : forms) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c);
        }
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c));
        }
      }
    }
  }
  std::map<AffineForm, int> map;
  std::vector<AffineForm> distinct;
  for (const AffineForm& form : forms) {
    map[form] = 1;
    bool seen = false;
    // Duplicates are found with ==, independently of the order, so the size check below also
    // proves that < and == agree on which forms are equal.
    for (const AffineForm& d : distinct) seen = seen || d == form;
    if (!seen) distinct.push_back(form);
  }
  // A smaller map would mean that the order merges forms that == tells apart.
  EXPECT_EQ(map.size(), distinct.size());
}

TEST_F(SheetRepositoryTest, Texts) {
  Operand* px = program_->GetScalarPositionOperand(0);
  Operand* py = program_->GetScalarPositionOperand(1);
  Operand* plane = Loose(CreateScalarTempOperand(7));
  // The base texts are taken from the operands, so the expectations do not depend on how position
  // operands are named.
  const std::string x = px->ToString();
  const std::string y = py->ToString();
  // The plus sign is written whatever the sign of the offset, hence "+-4", and a base keeps its
  // "+0". A missing base leaves the bare offset, and a plane scale of 1 is not printed.
  const struct {
    AccessKey key;
    std::string text;
    std::string log;
  } cases[] = {
      {Key(2, nullptr, 3, nullptr, -1), "[2:x 3,y -1,idx 0]", "2[3][-1][0]"},
      {Key(0, px, 16, py, 0, {plane, 1, 2}), "[0:x " + x + "+16,y " + y + "+0,idx st7+2]",
       "0[" + x + "+16][" + y + "+0][st7+2]"},
      {Key(1, nullptr, 0, py, -4, {plane, 4, -1}), "[1:x 0,y " + y + "+-4,idx st7*4+-1]",
       "1[0][" + y + "+-4][st7*4+-1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.ToString(), c.text);
    std::ostringstream log;
    log << c.key;
    EXPECT_EQ(log.str(), c.log);
  }
  // The start is left out when both of its parts are zero and printed in full as soon as one is
  // not.
  EXPECT_EQ(RectangleToString({0, 0, 16, 20}), "(16x20)");
  EXPECT_EQ(RectangleToString({3, 0, 16, 16}), "(16x16)[3,0]");
  EXPECT_EQ(RectangleToString({0, 2, 5, 6}), "(5x6)[0,2]");
}

TEST_F(SheetRepositoryTest, ShiftAmountsMergeAndPrintLikeRectangles) {
  ShiftAmount shift{0, 0, 3, -2};
  // Merging keeps the larger end per axis: 3 against 1 and -2 against 4 give 3x4.
  shift.Merge({0, 0, 1, 4});
  std::ostringstream log;
  log << shift << " " << ShiftAmount{1, 0, 2, 2};
  EXPECT_EQ(log.str(), "(3x4) (2x2)[1,0]");
  // A top of 1 breaks the rule that a merged shift starts at zero. EXPECT_DEATH runs the statement
  // in a child process, so the test itself goes on.
  ShiftAmount offset{0, 1, 0, 0};
  EXPECT_DEATH(offset.Merge(shift), "Check failed: 0 == top");
}

TEST_F(SheetRepositoryTest, SheetGridOfEachBuffer) {
  SheetRepository repository(description_, program_.get());
  // One entry per buffer line in kBuffers; the table below checks four of the five.
  ASSERT_EQ(repository.sheet_table().size(), 5u);
  // For y of __in the range is 4, so the limit is 4 + 1 + 15 = 20, the same as the widened height.
  // For __acc only x is assembled: 2 + 1 + 15 = 18 in both axes, plus 16 in x.
  const struct {
    const char* name;
    int32_t width, height, step_x, step_y, limit_x, limit_y, phase_x, phase_y;
  } cases[] = {
      // y fits the halo: widened sheets stepped by 1; x is assembled: the limit reaches one more sheet.
      {"__in", 16, 20, 16, 1, 34, 20, 0, 0},
      // phases from the write start (-9 mod 16, -2 mod 16), limit x cut to 16 + (-5).
      {"__out", 16, 16, 16, 1, 11, 16, 7, 14},
      // scale 2: limit (3 + 1 + 2 * 15) / 2 plus one sheet.
      {"__wide", 16, 16, 16, 1, 33, 16, 0, 0},
      // accumulators never take the halo.
      {"__acc", 16, 16, 16, 16, 34, 18, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffers sit in one vector, so the distance from its first element is the buffer's index.
    const LinebufferSheetInfo& info = repository.sheet_info(static_cast<int32_t>(
        program_->GetIOBufferWithName(c.name) - &program_->io_buffers()[0]));
    EXPECT_EQ(info.reserved0, 0);
    EXPECT_EQ(info.reserved1, 0);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.step_x, c.step_x);
    EXPECT_EQ(info.step_y, c.step_y);
    EXPECT_EQ(info.limit_x, c.limit_x);
    EXPECT_EQ(info.limit_y, c.limit_y);
    EXPECT_EQ(info.phase_x, c.phase_x);
    EXPECT_EQ(info.phase_y, c.phase_y);
  }
}

// The divisor 3 is in x only, yet y loses its halo and its step of 1 as well, because one failing
// axis switches both to whole sheets.
TEST_F(SheetRepositoryTest, DivisorsThatDoNotSplitTheSheetKeepWholeSheets) {
  ProgramPtr program = ParseTestProgram(
      "[k]\n!visa\n"
      ".buffer __in IN[0].b16 1/3:1/1 [0..2][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "mov.b16 st1 <- 0;\n");
  SheetRepository first_isa(description_, program.get());
  EXPECT_EQ(first_isa.sheet_info(0).step_x, 16);
  EXPECT_EQ(first_isa.sheet_info(0).step_y, 16);
  EXPECT_EQ(first_isa.sheet_info(0).height, 16);
  // Only the ISA version differs from the first description, so the changed grid can come from
  // nothing else.
  StencilProcessorDescription later = description_;
  later.isa_version_ = 1;
  SheetRepository later_isa(later, program.get());
  EXPECT_EQ(later_isa.sheet_info(0).step_y, 1);
  // The y range of 4 fits the halo again, which widens the sheet from 16 to 20.
  EXPECT_EQ(later_isa.sheet_info(0).height, 20);
}

TEST_F(SheetRepositoryTest, WriteRangeInOnlyOneAxisIsRefused) {
  // The buffer is changed after parsing and the repository is built afterwards, because the check
  // runs in the constructor.
  program_->GetIOBufferWithName("__pix")->write_offset_x_ = base::Range(0, 3);
  EXPECT_FATAL(SheetRepository(description_, program_.get()), kFile,
               "Check failed: buffer.write_offset_y_.IsValid() ");
  // Clearing x again leaves y as the only axis with a range, so the opposite check is the one that
  // fails.
  program_->GetIOBufferWithName("__pix")->write_offset_x_ = base::Range();
  program_->GetIOBufferWithName("__pix")->write_offset_y_ = base::Range(0, 3);
  EXPECT_FATAL(SheetRepository(description_, program_.get()), kFile,
               "Check failed: !buffer.write_offset_y_.IsValid() ");
}

// An on-grid access whose right and lower neighbours hold no valid data takes the grid sheets.
TEST_F(SheetRepositoryTest, OnGridAccessTakesTheGridSheets) {
  SheetRepository repository(description_, program_.get());
  // __pix is read at a single offset, so its limits equal the sheet size of 16 and 16 - 16 = 0
  // lanes are left for each neighbour.
  const AccessKey key = Key(4, nullptr, 0, nullptr, 0);
  const std::vector<Operand*> sheets = repository.GetSheets(Position(), key);
  EXPECT_EQ(Count(*program_, OPCODE_ldsheet), 1);
  EXPECT_EQ(Count(*program_, OPCODE_stall), 1);
  // With one quadrant loaded, its registers are handed out directly.
  EXPECT_EQ(Count(*program_, OPCODE_assemble), 0);
  ASSERT_EQ(sheets.size(), 1u);
  Instruction* stall = sheets[0]->producer();
  ASSERT_EQ(stall->Opcode(), OPCODE_stall);
  EXPECT_EQ(sheets[0]->RegisterType(), OPERAND_REGISTER_Sheet);
  // Goes back from the register through the stall to the load, the path that the repository relies
  // on when it records loads.
  Instruction* ldsheet = stall->Input(0)->producer();
  ASSERT_EQ(ldsheet->Opcode(), OPCODE_ldsheet);
  EXPECT_EQ(ldsheet->Input(0)->ToString(), "__pix");
  // Inputs 8 to 11 hold x0, y0, x1 and y1.
  const int64_t rectangle[] = {0, 0, 16, 16};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadConstant(ldsheet->Input(8 + i)), rectangle[i]) << i;
  ASSERT_NE(repository.FindSheets(key), nullptr);
  // The access lies on the grid, so its key is also the key of the loaded sheet and both lookups
  // give the same registers.
  EXPECT_EQ(*repository.FindSheets(key), sheets);
  EXPECT_EQ(repository.GetStalls(sheets), std::vector<Instruction*>{stall});

  // A second request creates nothing.
  const size_t size = program_->instructions().size();
  EXPECT_EQ(repository.GetSheets(Position(), key), sheets);
  EXPECT_EQ(program_->instructions().size(), size);
}

// x offset 1 of __in lies between two sheets of the x grid; y needs no neighbour below.
TEST_F(SheetRepositoryTest, OffGridAccessAssemblesItsQuadrants) {
  SheetRepository repository(description_, program_.get());
  Operand* px = program_->GetScalarPositionOperand(0);
  // The offset has a base, which must be carried into the keys of the grid sheets looked up
  // further down.
  const AccessKey key = Key(0, px, 1, nullptr, 0);
  const std::vector<Operand*> sheets = repository.GetSheets(Position(), key);
  // Only the two upper quadrants are loaded. The y limit of 20 equals the sheet height, so the
  // lower rectangles are empty.
  EXPECT_EQ(Count(*program_, OPCODE_ldsheet), 2);
  ASSERT_EQ(Count(*program_, OPCODE_assemble), 1);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0]->RegisterType(), OPERAND_REGISTER_Shift);
  Instruction* assemble = sheets[0]->producer();
  ASSERT_EQ(assemble->Opcode(), OPCODE_assemble);
  // One lane past the grid origin in x, sheet width 16, no shift in y, and the height of 20 with
  // the halo.
  const int64_t geometry[] = {1, 16, 0, 20};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadConstant(assemble->Input(i)), geometry[i]) << i;
  // The offset of 1 is rounded down to 0 for the left sheet, and the right one lies one width
  // further at 16.
  const std::vector<Operand*>* top_left = repository.FindSheets(Key(0, px, 0, nullptr, 0));
  const std::vector<Operand*>* top_right = repository.FindSheets(Key(0, px, 16, nullptr, 0));
  ASSERT_NE(top_left, nullptr);
  ASSERT_NE(top_right, nullptr);
  EXPECT_EQ(assemble->Input(4), (*top_left)[0]);
  EXPECT_EQ(assemble->Input(5), (*top_right)[0]);
  // Top right comes before bottom left among the inputs, although the quadrants are loaded in the
  // other order.
  EXPECT_EQ(assemble->Input(6)->ConstantType(), OPERAND_CONSTANT_Null);
  EXPECT_EQ(assemble->Input(7)->ConstantType(), OPERAND_CONSTANT_Null);
  // An empty rectangle leaves no entry behind, so the lookup finds nothing.
  EXPECT_EQ(repository.FindSheets(Key(0, px, 0, nullptr, 20)), nullptr);
  // The right sheet is cut to the valid region: 34 - 16 lanes.
  Instruction* right_load = (*top_right)[0]->producer()->Input(0)->producer();
  // The 18 lanes left up to the limit are capped to the sheet width.
  EXPECT_EQ(ReadConstant(right_load->Input(10)), 16);
  EXPECT_EQ(ReadConstant(right_load->Input(11)), 20);

  // Stalls through nested assembles, in operand order, depth first.
  Instruction* outer = CreateInstruction(OPCODE_assemble, Position());
  outer->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 16))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 16))
      ->AddInput((*top_right)[0])
      ->AddInput(sheets[0])
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  outer->AddOutput(CreateShiftOperand(-1));
  program_->InsertBefore(Position(), outer);
  Instruction* left_stall = (*top_left)[0]->producer();
  Instruction* right_stall = (*top_right)[0]->producer();
  // The direct input gives the right stall first, then the inner assemble gives left and right.
  // The repeat is kept, and the loose operand, which has no producer, is skipped.
  EXPECT_EQ(repository.GetStalls({outer->Output(0), Loose(CreateTempOperand(3))}),
            (std::vector<Instruction*>{right_stall, left_stall, right_stall}));
}

TEST_F(SheetRepositoryTest, ScaledBufferLoadsOneSheetPerScaleStep) {
  SheetRepository repository(description_, program_.get());
  // The x limit of __wide is 33, so min(33 - 16, 16) = 16 lanes remain on the right, and even
  // offset 0 has a neighbour to join.
  const std::vector<Operand*> sheets = repository.GetSheets(Position(), Key(2, nullptr, 0, nullptr, 0));
  EXPECT_EQ(sheets.size(), 2u);
  // Each of the two sheets in the scale group gets an assemble of its own.
  EXPECT_EQ(Count(*program_, OPCODE_assemble), 2);
}

// A store made like a load of the same key.
Instruction* AddStore(Program* program, Instruction* position, const std::string& buffer, int64_t x, int64_t y,
                      Operand* data) {
  // Buffer, offsets and plane use the same slots as in LoadSheets, so KeyOfTransfer gives a store
  // and a load of one place equal keys.
  IoOperands operands;
  operands.operands[0] = program->GetSymbolOperand(buffer);
  operands.operands[1] = CreateConstantOperand(OPERAND_CONSTANT_Constant, x);
  operands.operands[2] = CreateConstantOperand(OPERAND_CONSTANT_Constant, y);
  operands.operands[3] = CreateConstantOperand(OPERAND_CONSTANT_Constant, 0);
  operands.operands[10] = CreateConstantOperand(OPERAND_CONSTANT_Constant, 16);
  operands.operands[11] = CreateConstantOperand(OPERAND_CONSTANT_Constant, 16);
  // Data travels as an extra operand, behind the fixed slots, where RecordSheetStore looks for it.
  operands.extra_operands.push_back(data);
  // The first half of the pair is the store itself; the second is its stall.
  return CreateIOInstructionWithStall(position, OPCODE_stsheet, position->modifiers(), operands).first;
}

TEST_F(SheetRepositoryTest, RebuildTakesLoadsAndOptionallyStores) {
  const AccessKey key = Key(4, nullptr, 0, nullptr, 0);
  std::vector<Operand*> loaded;
  {
    // The repository is gone after this scope but its load stays in the program, so the later one
    // can learn of it only through Rebuild.
    SheetRepository maker(description_, program_.get());
    loaded = maker.GetSheets(Position(), key);
  }
  Operand* stored = CreateSheetOperand(-1);
  // Writes the register before it is stored, so its producer is a mov and not a stall.
  Instruction* writer = CreateInstruction(OPCODE_mov, Position());
  writer->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1))->AddOutput(stored);
  program_->InsertBefore(Position(), writer);
  // Comes after the load of the same key, which lets the two Rebuild calls below give different
  // answers.
  AddStore(program_.get(), Position(), "__pix", 0, 0, stored);
  // An ldsheet whose buffer is chosen at run time is skipped.
  IoOperands dynamic;
  Operand* chosen = CreateScalarTempOperand(-1);
  // Selecting between 0 and 4 leaves the buffer index unknown until run time, although both
  // choices are valid buffers.
  Instruction* choose = CreateInstruction(OPCODE_sel, Position());
  choose->AddInput(CreateScalarPredicateOperand(-1))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0))
      ->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 4))
      ->AddOutput(chosen);
  program_->InsertBefore(Position(), choose);
  dynamic.operands[0] = chosen;
  for (int i : {1, 2, 10, 11}) dynamic.operands[i] = CreateConstantOperand(OPERAND_CONSTANT_Constant, 0);
  dynamic.output_count = 1;
  dynamic.output_register_type = OPERAND_REGISTER_Sheet;
  CreateIOInstructionWithStall(Position(), OPCODE_ldsheet, Position()->modifiers(), dynamic);

  SheetRepository repository(description_, program_.get());
  // Stores are passed over, so the entry still holds the registers of the earlier load.
  repository.Rebuild(false);
  ASSERT_NE(repository.FindSheets(key), nullptr);
  EXPECT_EQ(*repository.FindSheets(key), loaded);

  // Starts again from empty maps and now meets the store after the load, so the stored register
  // replaces the loaded ones.
  repository.Rebuild(true);
  ASSERT_NE(repository.FindSheets(key), nullptr);
  EXPECT_EQ(*repository.FindSheets(key), std::vector<Operand*>{stored});
  // Sheet forwarding: the load after the store takes the stored register and makes no ldsheet.
  const int loads = Count(*program_, OPCODE_ldsheet);
  // Only the top left quadrant of this key holds data, so the stored register comes back without
  // an assemble around it.
  EXPECT_EQ(repository.GetSheets(Position(), key), std::vector<Operand*>{stored});
  EXPECT_EQ(Count(*program_, OPCODE_ldsheet), loads);
}

TEST_F(SheetRepositoryTest, RecordRefusesOtherInstructions) {
  SheetRepository repository(description_, program_.get());
  // Position() is a mov, which neither method accepts; the opcode check comes before any entry is
  // touched.
  EXPECT_FATAL(repository.RecordSheetLoad(Position()), kFile, "Check failed: ldsheet->Opcode() == OPCODE_ldsheet ");
  EXPECT_FATAL(repository.RecordSheetStore(Position()), kFile,
               "Check failed: stsheet->Opcode() == OPCODE_stsheet ");
}

TEST_F(SheetRepositoryTest, MakeAccessKeyIsRelativeToTheMinimumOffsets) {
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers +
                                        "input.b16 t1 <- __in, x, 1, 1, 1, y, 1, -2, 1, 0;\n"
                                        "mov.b16 t2 <- t1;\n");
  SheetRepository repository(description_, program.get());
  // The instruction has x offset 1 in input 3 and y offset -2 in input 7. Minimums of -1 and -2
  // turn them into 1 + 1 = 2 and -2 + 2 = 0.
  const AccessKey key = MakeAccessKey(repository, program->front());
  EXPECT_EQ(key.ToString(), "[0:x 2,y 0,idx 0]");
  // An instruction at the top level has no block head.
  EXPECT_EQ(key.block, nullptr);
}

}  // namespace
}  // namespace translation
