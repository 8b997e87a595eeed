/*
 * Checks operand kinds on their own and as parts of a program: the answers a fresh operand gives,
 * reading and writing through an execution context, the exact texts of fatal failures, and an
 * operand's life in a program's registries. Accesses go to a recording processor whose memories
 * append to one shared log, so a test compares whole access sequences instead of stored values.
 * The registry tests tie operands to instructions, and an operand can be deleted through
 * DeleteIfUnused once producer, consumers and holds are gone. That is why those tests disconnect
 * their instructions first and delete by hand the operands they took out of a registry.
 */
#include "ipu/compiler/representation/operand.h"

#include <signal.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"

namespace {

using ir_testing::FatalTextTest;
using ir_testing::TestProgram;

// ---------------------------------------------------------------------------------------------
// The kind table, row by row.

struct KindRow {
  // Doubles as the failure trace, and the test compares it with "Symbol" to pick out the one row
  // that needs special handling.
  const char* name;
  std::function<Operand*()> make;  // index or number 7 where the kind has one
  // Plain numbers, not the enumerators, so the test also pins the numeric values: 1 is a register,
  // 2 a constant, 3 a position and 4 a dependency.
  int type;
  int sub_type;
  // Zero in the rows without a kind_name; the value kinds have a nonzero word here.
  int meta;
  bool scalar;
  bool data;
  bool predicate;
  bool shift_class;
  const char* kind_name;  // null: not a value kind
  const char* text;
  // Not compared for the Symbol row, because a symbol works out this answer from its consumers.
  bool constant;
  // What Index() returns; 0 for the symbol, string and tee rows, whose constructors take no index.
  int64_t index;
};

// Each factory returns a new operand that the caller must delete. Most rows use 7, but Position
// uses 2 and ScalarPosition 1, since those kinds have a name for just a few small indices:
// PositionOperand(7) prints an empty text.
std::vector<KindRow> KindTable() {
  // The tee's two sides live as long as the row that makes tees.
  auto tee_first = std::make_shared<TempOperand>(1);
  auto tee_second = std::make_shared<TempOperand>(2);
  // The rows are copied out of the initializer list into the vector. Copies of the tee factory
  // share the same two temporaries because it captures the shared_ptrs by value; capturing raw
  // pointers would leave them dangling once this function returns.
  return {
      {"Null", [] { return new NullOperand(7); }, 2, 1, 0x3, 1, 1, 0, 0, "Null", "null", true, 7},
      {"PredicateNull", [] { return new PredicateNullOperand(7); }, 2, 2, 0x13, 1, 1, 1, 0, "PredicateNull", "pnull", true, 7},
      {"Constant", [] { return new ConstantOperand(7); }, 2, 3, 0x3, 1, 1, 0, 0, "Constant", "7", true, 7},
      {"PredicateConstant", [] { return new PredicateConstantOperand(7); }, 2, 4, 0x13, 1, 1, 1, 0, "PredicateConstant", "pt", true, 7},
      {"ScalarPredicateConstant", [] { return new ScalarPredicateConstantOperand(7); }, 2, 5, 0x13, 1, 1, 1, 0, "ScalarPredicateConstant", "spt", true, 7},
      {"Temp", [] { return new TempOperand(7); }, 1, 1, 0x4, 0, 1, 0, 0, "Temp", "t7", false, 7},
      {"Shift", [] { return new ShiftOperand(7); }, 1, 2, 0xc, 0, 1, 0, 1, "Shift", "s7", false, 7},
      {"Predicate", [] { return new PredicateOperand(7); }, 1, 3, 0x14, 0, 1, 1, 0, "Predicate", "p7", false, 7},
      {"ScalarTemp", [] { return new ScalarTempOperand(7); }, 1, 4, 0x6, 1, 1, 0, 0, "ScalarTemp", "st7", false, 7},
      {"ScalarPredicate", [] { return new ScalarPredicateOperand(7); }, 1, 5, 0x16, 1, 1, 1, 0, "ScalarPredicate", "sp7", false, 7},
      {"Broadcast", [] { return new BroadcastOperand(7); }, 1, 6, 0x86, 1, 1, 0, 0, "Broadcast", "bcast7", false, 7},
      {"Bypass", [] { return new BypassOperand(7); }, 1, 7, 0x86, 1, 1, 0, 0, "Bypass", "bypass7", false, 7},
      {"PredicateBypass", [] { return new PredicateBypassOperand(7); }, 1, 8, 0x96, 1, 1, 1, 0, "PredicateBypass", "pbypass7", false, 7},
      {"Interlock", [] { return new InterlockOperand(7); }, 1, 9, 0x86, 1, 1, 0, 0, "Interlock", "interlock7", false, 7},
      {"Spill", [] { return new SpillOperand(7); }, 1, 10, 0x44, 0, 1, 0, 0, "Spill", "spill7", false, 7},
      {"ScalarSpill", [] { return new ScalarSpillOperand(7); }, 1, 11, 0x46, 1, 1, 0, 0, "ScalarSpill", "sspill7", false, 7},
      {"ScalarConst", [] { return new ScalarConstOperand(7); }, 1, 12, 0x46, 1, 1, 0, 0, "ScalarConst", "sconst7", false, 7},
      {"Sheet", [] { return new SheetOperand(7); }, 1, 13, 0x4c, 0, 1, 0, 1, "Sheet", "sheet7", false, 7},
      {"SheetGenerator", [] { return new SheetGeneratorOperand(7); }, 1, 14, 0x86, 1, 1, 0, 0, "SheetGenerator", "shg7", false, 7},
      {"Handle", [] { return new HandleOperand(7); }, 1, 15, 0x6, 1, 1, 0, 0, "Handle", "handle7", false, 7},
      {"Vote", [] { return new VoteOperand(7); }, 1, 16, 0x16, 1, 1, 1, 0, "Vote", "vote7", false, 7},
      {"MemImm", [] { return new MemImmOperand(7); }, 2, 6, 0x3, 1, 1, 0, 0, "MemImm", "memimm(7)", true, 7},
      {"Zero", [] { return new ZeroOperand(7); }, 2, 7, 0x3, 1, 1, 0, 0, "Zero", "zero", true, 7},
      {"SourceEncoded", [] { return new SourceEncodedOperand(7); }, 2, 8, 0x3, 1, 1, 0, 0, "SourceEncoded", "src7", true, 7},
      {"InternalConstant", [] { return new InternalConstantOperand(7); }, 2, 9, 0x3, 1, 1, 0, 0, "InternalConstant", "internal7", true, 7},
      {"Position", [] { return new PositionOperand(2); }, 3, 0, 0x28, 0, 1, 0, 1, "Position", "id", false, 2},
      {"ScalarPosition", [] { return new ScalarPositionOperand(1); }, 3, 0, 0x22, 1, 1, 0, 0, "ScalarPosition", "sy", false, 1},
      {"Symbol", [] { return new SymbolOperand("foo"); }, 2, 10, 0, 1, 1, 0, 0, nullptr, "foo", false, 0},
      {"String", [] { return new StringOperand("a b"); }, 6, 0, 0, 1, 0, 0, 0, nullptr, "\"a b\"", false, 0},
      {"Patch", [] { return new PatchOperand(7); }, 5, 0, 0, 1, 1, 0, 0, nullptr, "patch7", false, 7},
      {"Tee", [=] { return new TeeOperand(tee_first.get(), tee_second.get()); }, 6, 0, 0, 0, 1, 0, 0, nullptr, "tee", false, 0},
      {"GenericDependency", [] { return new GenericDependency(7); }, 4, 1, 0, 1, 0, 0, 0, nullptr, "dep7", false, 7},
      {"NullDependency", [] { return new NullDependency(7); }, 4, 2, 0, 1, 0, 0, 0, nullptr, "nulldep7", false, 7},
      {"LocalMemoryDependency", [] { return new LocalMemoryDependency(7); }, 4, 3, 0, 1, 0, 0, 0, nullptr, "lmdep7", false, 7},
      {"GlobalMemoryDependency", [] { return new GlobalMemoryDependency(7); }, 4, 4, 0, 1, 0, 0, 0, nullptr, "gmdep7", false, 7},
      {"ResourceDependency", [] { return new ResourceDependency(7); }, 4, 5, 0, 1, 0, 0, 0, nullptr, "rsdep7", false, 7},
  };
}

// Runs the same questions over each row. An answer that depends on links is the one a newly built
// operand gives, before any instruction refers to it.
TEST(OperandKindTest, EveryKindAnswersAsTheKindTableSays) {
  const std::vector<KindRow> rows = KindTable();
  // 27 value kinds, 4 special operands and 5 dependencies. Adding or removing a row means changing
  // this number too.
  ASSERT_EQ(rows.size(), 36u);
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Operand> op(row.make());
    EXPECT_EQ(op->Type(), row.type);
    EXPECT_EQ(op->SubType(), row.sub_type);
    EXPECT_EQ(op->Meta(), row.meta);
    EXPECT_EQ(op->IsScalar(), row.scalar);
    EXPECT_EQ(op->IsData(), row.data);
    EXPECT_EQ(op->IsPredicate(), row.predicate);
    // The non-virtual forms have to agree with the virtual ones above, so both are compared with
    // the same column.
    EXPECT_EQ(op->IsDataOperand(), row.data);
    EXPECT_EQ(op->IsPredicateOperand(), row.predicate);
    EXPECT_EQ(op->IsShiftClass(), row.shift_class);
    EXPECT_EQ(op->ToString(), row.text);
    EXPECT_EQ(op->Index(), row.index);
    EXPECT_EQ(op->IsRegister(), row.type == OPERAND_TYPE_REGISTER);
    EXPECT_EQ(op->IsPosition(), row.type == OPERAND_TYPE_POSITION);
    EXPECT_EQ(op->IsSymbol(), std::string(row.name) == "Symbol");
    // Asking a symbol without consumers whether it is constant is fatal, so this row must skip the
    // call.
    if (std::string(row.name) != "Symbol") {
      EXPECT_EQ(op->IsConstant(), row.constant);
    }
    // The subtype shows through the accessor that matches the type, and the other two give 0.
    // MemImm, with type 2 and subtype 6, answers 0, 6 and 0 here; GlobalMemoryDependency, with
    // type 4 and subtype 4, answers 0, 0 and 4.
    EXPECT_EQ(op->RegisterType(), row.type == 1 ? row.sub_type : 0);
    EXPECT_EQ(op->ConstantType(), row.type == 2 ? row.sub_type : 0);
    EXPECT_EQ(op->DependencyType(), row.type == 4 ? row.sub_type : 0);
    // Having a kind name and deriving from SimpleOperand go together: a row with a null kind_name
    // must fail this cast. ASSERT_NE is needed before the pointer is used.
    auto* simple = dynamic_cast<SimpleOperand*>(op.get());
    if (row.kind_name != nullptr) {
      ASSERT_NE(simple, nullptr);
      EXPECT_STREQ(simple->kind_name(), row.kind_name);
      // Capturing writes is something a caller has to switch on, so a fresh operand must start
      // with it off.
      EXPECT_FALSE(simple->writable());
    } else {
      EXPECT_EQ(simple, nullptr);
    }
    EXPECT_EQ(dynamic_cast<ImpliedDependency*>(op.get()) != nullptr, row.type == OPERAND_TYPE_DEPENDENCY);
    // Construction alone links nothing: producer, holds and label all start empty, and
    // DeleteIfUnused depends on the links and holds being accurate.
    EXPECT_TRUE(op->HasNoProducer());
    EXPECT_EQ(op->hold_count(), 0);
    EXPECT_TRUE(op->label().empty());
  }
}

// Covers the texts that depend on the index value. A position index without a name prints as an
// empty string and does not fail, while a predicate constant prints as true for any tested nonzero
// index, -1 as well as 7.
TEST(OperandKindTest, TextsByIndex) {
  struct Case {
    std::function<Operand*()> make;
    std::string text;
  };
  // INT64_MIN is included because its magnitude does not fit in int64_t, so printing must not
  // depend on negating the number first.
  const Case cases[] = {
      {[] { return new PositionOperand(0); }, "x"},
      {[] { return new PositionOperand(1); }, "y"},
      {[] { return new PositionOperand(3); }, "lx"},
      {[] { return new PositionOperand(4); }, "ly"},
      {[] { return new PositionOperand(7); }, ""},
      {[] { return new ScalarPositionOperand(0); }, "sx"},
      {[] { return new ScalarPositionOperand(2); }, ""},
      {[] { return new PredicateConstantOperand(-1); }, "pt"},
      {[] { return new PredicateConstantOperand(0); }, "pf"},
      {[] { return new ScalarPredicateConstantOperand(0); }, "spf"},
      {[] { return new ConstantOperand(-42); }, "-42"},
      // Every digit is kept, however long the number.
      {[] { return new ConstantOperand(INT64_MIN); }, "-9223372036854775808"},
      {[] { return new TempOperand(123456789012345678); }, "t123456789012345678"},
      {[] { return new MemImmOperand(-1234567890123456); }, "memimm(-1234567890123456)"},
      {[] { return new GenericDependency(98765432109876543); }, "dep98765432109876543"},
      {[] { return new PatchOperand(-12345678901234567); }, "patch-12345678901234567"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Operand> op(c.make());
    EXPECT_EQ(op->ToString(), c.text);
  }
}

// One predicate side is enough, in either place, and both the virtual and non-virtual forms must
// say so. The sides are locals that go on being used after each temporary tee is destroyed, so a
// tee must not delete its sides. The same operand may stand on both sides.
TEST(OperandKindTest, TeeIsPredicateWhenEitherSideIs) {
  TempOperand t(1);
  PredicateOperand p(2);
  EXPECT_FALSE(TeeOperand(&t, &t).IsPredicate());
  EXPECT_TRUE(TeeOperand(&t, &p).IsPredicate());
  EXPECT_TRUE(TeeOperand(&p, &t).IsPredicate());
  EXPECT_FALSE(TeeOperand(&t, &t).IsPredicateOperand());
  EXPECT_TRUE(TeeOperand(&t, &p).IsPredicateOperand());
  EXPECT_TRUE(TeeOperand(&p, &t).IsPredicateOperand());
}

// An operand class of its own records no traits: the non-virtual answers ask its overrides.
TEST(OperandKindTest, AClassThatRecordsNoTraitsIsAskedItsOwn) {
  // The two overrides give opposite answers, so a mix-up of data and predicate, or one fixed
  // default for both, would fail one of the expectations.
  class Flag : public Operand {
   public:
    int64_t Read(const ExecutionContext&) const override { return 0; }
    void Write(const ExecutionContext&, int64_t) override {}
    std::string ToString() const override { return "flag"; }
    bool IsData() const override { return false; }
    bool IsPredicate() const override { return true; }
    int Type() const override { return OPERAND_TYPE_STRING; }
  };
  const Flag flag;
  EXPECT_FALSE(flag.IsDataOperand());
  EXPECT_TRUE(flag.IsPredicateOperand());
}

// ---------------------------------------------------------------------------------------------
// Reading and writing.

struct Access {
  // One logged memory access. The tests compare whole vectors of these, so order and count matter
  // as much as the contents.
  std::string what;  // "read" or "write"
  int type;
  uint32_t index, x, y;
  // The value written; a read is logged with 0, since the result is computed separately.
  int64_t value;
  // Held as a std::string, so comparison is by characters and not by the address of the name
  // passed in.
  std::string caller;
  bool operator==(const Access& o) const {
    return what == o.what && type == o.type && index == o.index && x == o.x && y == o.y && value == o.value &&
           caller == o.caller;
  }
};

// Lets gtest print a readable access when two logs differ; without it gtest would fall back to
// dumping the raw bytes.
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << a.what << " type " << a.type << " [" << a.index << "](" << a.x << "," << a.y << ")=" << a.value
            << " " << a.caller;
}

// Stands in for one register memory. It stores nothing: a write adds to the log and has no effect
// on later reads. The log is borrowed and must outlive the memory. The using-declarations keep
// other Read and Write overloads of the base visible, which the overrides would otherwise hide.
class RecordingMemory : public Memory {
 public:
  RecordingMemory(int type, std::vector<Access>* log) : type_(type), log_(log) {}
  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override {
    log_->push_back({"read", type_, index, x, y, 0, caller});
    // Encodes both the memory and the index in the result, so a read sent to the wrong memory
    // shows up at once: type 5 with index 2 gives 5002.
    return 1000 * type_ + index;
  }
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override {
    log_->push_back({"write", type_, index, x, y, value, caller});
  }
  bool IsReadable(uint32_t, uint32_t, uint32_t) override { return true; }
  using Memory::Read;
  using Memory::Write;

 private:
  int type_;
  std::vector<Access>* log_;
};

// Sends each register type's accessor to a recording memory of that type, with all of them writing
// to the one public log. The memories keep the address of that log, so a copied processor would go
// on logging into the original; the tests use each processor in place.
class RecordingProcessor : public Processor {
 public:
  RecordingProcessor() : Processor(4, 16, 8, 4, 4) {
    // Starts at 0 although the register subtypes in the table start at 1, so that a type number
    // can index memories_ directly. The vector does not grow after the constructor, which keeps
    // the references handed out by the accessors valid.
    for (int type = 0; type < OPERAND_REGISTER_LAST; ++type) memories_.emplace_back(type, &log);
  }
// Expands, for Temp, to an override of TempMemory() that returns the entry at
// OPERAND_REGISTER_Temp. The override keyword turns a name without a matching virtual in the base
// into a compile error.
#define RECORDING_MEMORY(Type) \
  Memory& Type##Memory() override { return memories_[OPERAND_REGISTER_##Type]; }
  RECORDING_MEMORY(Temp)
  RECORDING_MEMORY(Shift)
  RECORDING_MEMORY(Predicate)
  RECORDING_MEMORY(ScalarTemp)
  RECORDING_MEMORY(ScalarPredicate)
  RECORDING_MEMORY(Broadcast)
  RECORDING_MEMORY(Bypass)
  RECORDING_MEMORY(PredicateBypass)
  RECORDING_MEMORY(Interlock)
  RECORDING_MEMORY(Spill)
  RECORDING_MEMORY(ScalarSpill)
  RECORDING_MEMORY(ScalarConst)
  RECORDING_MEMORY(Sheet)
  RECORDING_MEMORY(SheetGenerator)
  RECORDING_MEMORY(Handle)
  RECORDING_MEMORY(Vote)
#undef RECORDING_MEMORY

  std::vector<Access> log;

 private:
  std::vector<RecordingMemory> memories_;
};

// Each register kind must pick its own memory, pass its index, choose the right coordinates and
// give its class and method name as the caller.
TEST(OperandAccessTest, RegistersReadAndWriteTheirTypesMemoryAtTheRightLane) {
  struct Case {
    std::function<Operand*()> make;
    int type;
    // Vector registers pass the lane on to memory; scalar ones replace it with (0,0), whatever
    // lane the context names.
    bool vector;
    // Predicate registers turn any nonzero value into -1 before storing it.
    bool predicate;
    std::string class_name;
  };
  const Case cases[] = {
      {[] { return new TempOperand(5); }, 1, true, false, "TempOperand"},
      {[] { return new ShiftOperand(5); }, 2, true, false, "ShiftOperand"},
      {[] { return new PredicateOperand(5); }, 3, true, true, "PredicateOperand"},
      {[] { return new ScalarTempOperand(5); }, 4, false, false, "ScalarTempOperand"},
      {[] { return new ScalarPredicateOperand(5); }, 5, false, true, "ScalarPredicateOperand"},
      {[] { return new BroadcastOperand(5); }, 6, false, false, "BroadcastOperand"},
      {[] { return new BypassOperand(5); }, 7, false, false, "BypassOperand"},
      {[] { return new PredicateBypassOperand(5); }, 8, false, true, "PredicateBypassOperand"},
      {[] { return new InterlockOperand(5); }, 9, false, false, "InterlockOperand"},
      {[] { return new SpillOperand(5); }, 10, true, false, "SpillOperand"},
      {[] { return new ScalarSpillOperand(5); }, 11, false, false, "ScalarSpillOperand"},
      {[] { return new ScalarConstOperand(5); }, 12, false, false, "ScalarConstOperand"},
      {[] { return new SheetOperand(5); }, 13, true, false, "SheetOperand"},
      {[] { return new SheetGeneratorOperand(5); }, 14, false, false, "SheetGeneratorOperand"},
      {[] { return new HandleOperand(5); }, 15, false, false, "HandleOperand"},
      {[] { return new VoteOperand(5); }, 16, false, true, "VoteOperand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    // A new processor per case, so the log starts empty and can be compared as a whole.
    RecordingProcessor processor;
    std::unique_ptr<Operand> op(c.make());
    ExecutionContext context{&processor, 3, 2};
    // For example 1005 for TempOperand and 16005 for VoteOperand.
    EXPECT_EQ(op->Read(context), 1000 * c.type + 5);
    op->Write(context, 5);
    const uint32_t x = c.vector ? 3 : 0;
    const uint32_t y = c.vector ? 2 : 0;
    // With the context at (3,2), writing 5 through TempOperand logs 5 at (3,2), while VoteOperand
    // logs -1 at (0,0).
    EXPECT_EQ(processor.log, (std::vector<Access>{{"read", c.type, 5, x, y, 0, c.class_name + "::Read"},
                                                  {"write", c.type, 5, x, y, c.predicate ? -1 : 5,
                                                   c.class_name + "::Write"}}));
    processor.log.clear();
    // Zero must stay zero for predicates too; a conversion that mapped every value to -1 would
    // pass the check above and fail here.
    op->Write(context, 0);
    ASSERT_EQ(processor.log.size(), 1u);
    EXPECT_EQ(processor.log[0].value, 0);
  }
}

TEST(OperandAccessTest, ConstantsReadTheirValueAndCaptureOnlyWhileWritable) {
  // The null processor shows that constants neither read nor write through it.
  ExecutionContext context{nullptr, -1, -1};
  ConstantOperand c(9);
  EXPECT_EQ(c.Read(context), 9);
  // Not an error: a constant that is not writable drops the write silently, unlike the fatal
  // writes of kinds such as MemImm and Zero.
  c.Write(context, 5);
  EXPECT_EQ(c.Read(context), 9);
  c.set_writable(true);
  c.Write(context, 5);
  EXPECT_EQ(c.Read(context), 5);
  // The captured value replaces the old one in the text as well, so the operand no longer prints
  // as 9.
  EXPECT_EQ(c.ToString(), "5");

  PredicateConstantOperand p(0);
  p.set_writable(true);
  // Captured predicates are normalized like predicate registers: 3 is kept as -1, and 0 stays 0.
  p.Write(context, 3);
  EXPECT_EQ(p.Read(context), -1);
  p.Write(context, 0);
  EXPECT_EQ(p.Read(context), 0);

  ScalarPredicateConstantOperand sp(0);
  sp.Write(context, 1);  // not writable: ignored
  EXPECT_EQ(sp.Read(context), 0);
  sp.set_writable(true);
  sp.Write(context, 1);
  EXPECT_EQ(sp.Read(context), -1);

  NullOperand null(4);
  null.Write(context, 8);
  // A null operand reads as 0 and not as its index 4. The predicate form below gives 0 even after
  // a write made while it is writable, so nothing is captured.
  EXPECT_EQ(null.Read(context), 0);
  PredicateNullOperand pnull(4);
  pnull.set_writable(true);
  pnull.Write(context, 8);
  EXPECT_EQ(pnull.Read(context), 0);
  // These kinds read back the number they were built with, except Zero, which gives 0 whatever its
  // index.
  EXPECT_EQ(MemImmOperand(6).Read(context), 6);
  EXPECT_EQ(ZeroOperand(6).Read(context), 0);
  EXPECT_EQ(SourceEncodedOperand(6).Read(context), 6);
  EXPECT_EQ(InternalConstantOperand(6).Read(context), 6);
  EXPECT_EQ(PatchOperand(11).Read(context), 11);
}

TEST(OperandAccessTest, PositionsReadOriginLaneAndLaneId) {
  RecordingProcessor processor;  // width 16, halo width 4
  processor.SetOrigin(100, 200);
  ExecutionContext lane{&processor, 3, 2};
  EXPECT_EQ(PositionOperand(0).Read(lane), 103);
  EXPECT_EQ(PositionOperand(1).Read(lane), 202);
  // Lane ids count along rows that include the halo, so the row stride is 16 + 4 = 20 and lane
  // (3,2) has id 43. A stride of 16 would give 35.
  EXPECT_EQ(PositionOperand(2).Read(lane), 3 + 2 * 20);
  EXPECT_EQ(PositionOperand(3).Read(lane), 3);
  EXPECT_EQ(PositionOperand(4).Read(lane), 2);
  // The scalar forms give the origin alone; the lane (3,2) in the context does not count.
  EXPECT_EQ(ScalarPositionOperand(0).Read(lane), 100);
  EXPECT_EQ(ScalarPositionOperand(1).Read(lane), 200);

  // A run for all lanes sees coordinate 0.
  ExecutionContext all{&processor, ExecutionContext::kAllLanes, ExecutionContext::kAllLanes};
  EXPECT_EQ(PositionOperand(0).Read(all), 100);
  EXPECT_EQ(PositionOperand(4).Read(all), 0);

  // Writes are ignored.
  PositionOperand x(0);
  x.Write(lane, 77);
  ScalarPositionOperand sx(0);
  sx.Write(lane, 77);
  EXPECT_EQ(x.Read(lane), 103);
  // Positions are computed from the processor's origin and the lane, so none of these reads or
  // writes may reach a register memory.
  EXPECT_TRUE(processor.log.empty());
}

// The first side is written before the second, and each applies its own rules to the same value:
// the temp stores 6 at lane (1,1), and the scalar predicate stores -1 at (0,0).
TEST(OperandAccessTest, TeeWritesBothSidesInOrder) {
  RecordingProcessor processor;
  TempOperand t(1);
  ScalarPredicateOperand p(2);
  TeeOperand tee(&t, &p);
  tee.Write(ExecutionContext{&processor, 1, 1}, 6);
  EXPECT_EQ(processor.log, (std::vector<Access>{{"write", 1, 1, 1, 1, 6, "TempOperand::Write"},
                                                {"write", 5, 2, 0, 0, -1, "ScalarPredicateOperand::Write"}}));
}

// Gives 0 for horizontal and 1 for vertical, whether the position is absolute, local or scalar.
// Index 2, the lane id, mixes both and is fatal. Each temporary unique_ptr lives to the end of its
// full expression, so the raw pointer stays valid during the call.
TEST(OperandAccessTest, PositionDimensions) {
  EXPECT_EQ(GetPositionDimension(std::make_unique<PositionOperand>(0).get()), 0);
  EXPECT_EQ(GetPositionDimension(std::make_unique<PositionOperand>(1).get()), 1);
  EXPECT_EQ(GetPositionDimension(std::make_unique<PositionOperand>(3).get()), 0);
  EXPECT_EQ(GetPositionDimension(std::make_unique<PositionOperand>(4).get()), 1);
  EXPECT_EQ(GetPositionDimension(std::make_unique<ScalarPositionOperand>(1).get()), 1);
}

// Empty on purpose: TEST_F takes the suite name from the class, so these tests get their own name
// and keep the fixture's behavior.
class OperandFatalTest : public FatalTextTest {};

// Pins the source file and message of each failure. A text with two numbers shows the compared
// values, so changing an enumerator or a check's wording means updating the text here.
TEST_F(OperandFatalTest, FailuresStopWithTheirTexts) {
  // With no processor, the operand's own check has to fire before anything is looked up through
  // the context.
  ExecutionContext none{nullptr, 0, 0};
  GenericDependency dep(1);
  StringOperand text("s");
  PatchOperand patch(1);
  SymbolOperand symbol("sym");
  TempOperand t(1);
  TeeOperand tee(&t, &t);
  // Building a position with an index out of range is allowed; the failure comes when it is read
  // or asked for its dimension.
  PositionOperand bad_position(5);
  PositionOperand lane_id(2);
  ScalarPositionOperand bad_scalar(2);
  EXPECT_FATAL(dep.Read(none), "operand.cc", "Unimplemented code Cannot read a non-data operand.");
  EXPECT_FATAL(dep.Write(none, 1), "operand.cc", "Unimplemented code Cannot write a non-data operand.");
  EXPECT_FATAL(text.Read(none), "operand.cc", "Unimplemented code Cannot read a non-data operand.");
  EXPECT_FATAL(text.Write(none, 1), "operand.cc", "Unimplemented code Cannot write a non-data operand.");
  EXPECT_FATAL(patch.Write(none, 1), "operand.cc", "Unimplemented code Cannot write a patch operand.");
  EXPECT_FATAL(symbol.Write(none, 1), "operand.cc", "Unimplemented code Cannot write a symbol operand.");
  EXPECT_FATAL(MemImmOperand(1).Write(none, 1), "operand.cc", "Check failed: false ");
  EXPECT_FATAL(ZeroOperand(1).Write(none, 1), "operand.cc", "Check failed: false ");
  EXPECT_FATAL(SourceEncodedOperand(1).Write(none, 1), "operand.cc", "Check failed: false ");
  EXPECT_FATAL(InternalConstantOperand(1).Write(none, 1), "operand.cc", "Check failed: false ");
  EXPECT_FATAL(tee.Read(none), "operand.cc", "Check failed: false Cannot read from TeeOperand");
  RecordingProcessor processor;
  ExecutionContext lane{&processor, 0, 0};
  EXPECT_FATAL(bad_position.Read(lane), "operand.cc", "Check failed: false ");
  EXPECT_FATAL(bad_scalar.Read(lane), "operand.cc", "Check failed: index_ < 2 (2 vs. 2) ");
  EXPECT_FATAL(t.set_writable(true), "operand.cc", "Check failed: OPERAND_TYPE_CONSTANT == Type() (2 vs. 1) ");
  EXPECT_FATAL(dep.SetIndex(3), "operand.cc", "Unimplemented code ");
  // The two symbol reads fail at successive checks: first for the missing processor, then, once
  // there is one, for its missing program.
  EXPECT_FATAL(symbol.Read(none), "operand.cc", "Check failed: context.processor_ != nullptr ");
  EXPECT_FATAL(symbol.Read(lane), "operand.cc", "Check failed: context.processor_->GetProgram() != nullptr ");
  // A symbol finds its program through its consumers, so without a consumer there is no answer to
  // give, and the call stops instead of returning false.
  EXPECT_FATAL(symbol.IsConstant(), "operand.cc", "Check failed: !consumers_.empty()  no consumers for symbol sym");
  EXPECT_FATAL(GetPositionDimension(&t), "operand.cc", "Check failed: operand->IsPosition() ");
  // The lane id passes the IsPosition check that stopped the temp above, and then fails because it
  // belongs to no single dimension.
  EXPECT_FATAL(GetPositionDimension(&lane_id), "operand.cc", "Check failed: false Unhandled operand.");
  EXPECT_FATAL(GetPositionDimension(&bad_position), "operand.cc", "Check failed: false Unhandled operand.");
  // The plain processor has no register memory.
  Processor plain(0, 4, 4, 0, 0);
  // The failure comes from memory.cc, and its message carries the index, lane and caller that the
  // operand passed down, which is what lets a reader trace it back to the operand kind.
  EXPECT_FATAL(t.Read(ExecutionContext{&plain, 1, 2}), "memory.cc",
               "Check failed: false Trying to read from inaccessible memory, index=1, x=1, y=2 from TempOperand::Read");
  EXPECT_FATAL(t.Write(ExecutionContext{&plain, 1, 2}, 3), "memory.cc",
               "Check failed: false Trying to write to inaccessible memory, index=1, x=1, y=2 from TempOperand::Write");
}

TEST_F(OperandFatalTest, DestroyingTwiceIsFatal) {
#if defined(IR_TESTING_SANITIZED)
  // The second destruction works on an object whose lifetime has ended: the sanitizers report that
  // and stop the process before the destructor's own check can print its text.
  GTEST_SKIP() << "a destroyed object cannot be destroyed again under the sanitizers";
#endif
  // Raw aligned storage keeps the compiler and the heap from destroying or freeing the object
  // themselves, so the two explicit destructor calls are the only ones.
  alignas(TempOperand) unsigned char storage[sizeof(TempOperand)];
  // The first destruction leaves id_ at -1, and the base destructor checks for id_ >= 0 on entry.
  // The qualified call names Operand directly and so skips virtual dispatch.
  EXPECT_FATAL(
      {
        TempOperand* op = new (storage) TempOperand(1);
        op->~TempOperand();
        op->Operand::~Operand();  // a second, non-virtual destruction
      },
      "operand.cc", "Check failed: id_ >= 0 (-1 vs. 0) ");
}

// ---------------------------------------------------------------------------------------------
// Registries, cloning and deletion.

TEST(OperandRegistryTest, GetSharesOperandsWithinAProgramOnly) {
  // Two programs, to show that sharing stops at the program's border: the same kind and index give
  // one operand within a program and different ones across programs.
  TestProgram a, b;
  ConstantOperand* five = a.GetConstantOperand(5);
  EXPECT_EQ(a.GetConstantOperand(5), five);
  EXPECT_NE(b.GetConstantOperand(5), five);
  EXPECT_NE(a.GetConstantOperand(6), five);
  EXPECT_EQ(five->Index(), 5);
  EXPECT_STREQ(five->kind_name(), "Constant");
  EXPECT_EQ(a.GetTempOperand(5)->ToString(), "t5");
  // Index 5 is in use in both registries at once, as each kind has its own map. The casts to the
  // common base make the two pointer types comparable.
  EXPECT_NE(static_cast<Operand*>(a.GetTempOperand(5)), static_cast<Operand*>(a.GetSpillOperand(5)));
  EXPECT_EQ(a.GetIndexedScalarPositionOperand(1)->ToString(), "sy");
  EXPECT_EQ(a.GetIndexedScalarPositionOperand(1), a.GetIndexedScalarPositionOperand(1));
  EXPECT_EQ(a.GetGenericDependency(3)->ToString(), "dep3");
  EXPECT_EQ(a.GetGenericDependency(3), a.GetGenericDependency(3));
  EXPECT_EQ(a.GetResourceDependency(3)->ToString(), "rsdep3");

  // Erase is by index alone and leaves the operand alone.
  a.EraseConstantOperand(5);
  EXPECT_EQ(five->Index(), 5);
  // The lookup now misses, so Get builds a new operand. The old one is still alive, which means
  // the two addresses cannot coincide.
  ConstantOperand* other_five = a.GetConstantOperand(5);
  EXPECT_NE(other_five, five);
  // No registry entry leads to this operand any more, and registries do not own what they hold, so
  // the test has to delete it.
  delete five;
}

TEST(OperandRegistryTest, CloneIntoGivesTheProgramANewOperandOfTheSameIndex) {
  TestProgram program;
  TempOperand* t7 = program.GetTempOperand(7);
  addInstruction producer;
  producer.AddOutput(t7);
  // The clone takes over the registry entry for index 7, while the original keeps its producer and
  // lives on unregistered. Links are not copied.
  Operand* clone = t7->CloneInto(&program);
  EXPECT_NE(clone, t7);
  // Ids grow with creation, so the clone's must be higher. Later tests rely on this to tell a new
  // operand from an old one.
  EXPECT_GT(clone->id(), t7->id());
  EXPECT_EQ(clone->ToString(), "t7");
  EXPECT_NE(dynamic_cast<TempOperand*>(clone), nullptr);
  EXPECT_EQ(program.GetTempOperand(7), clone);
  EXPECT_EQ(t7->producer(), &producer);
  EXPECT_EQ(clone->producer(), nullptr);

  // Operands without a registry are their own clone.
  GenericDependency dep(1);
  SymbolOperand symbol("s");
  EXPECT_EQ(dep.CloneInto(&program), &dep);
  EXPECT_EQ(symbol.CloneInto(&program), &symbol);

  // Without a program the clone is a fresh unregistered operand.
  std::unique_ptr<Operand> loose(clone->CloneInto(nullptr));
  EXPECT_NE(loose.get(), clone);
  EXPECT_EQ(loose->ToString(), "t7");
  EXPECT_EQ(program.GetTempOperand(7), clone);
  // t7 left the registry: once its producer lets go, nothing uses it.
  producer.DisconnectOperands();
  t7->DeleteIfUnused(&program);
}

// A producer alone, a consumer alone or a hold alone is enough to keep an operand; the three cases
// are tested separately.
TEST(OperandRegistryTest, DeleteIfUnusedKeepsUsedOperands) {
  TestProgram program;
  TempOperand* produced = program.GetTempOperand(1);
  TempOperand* consumed = program.GetTempOperand(2);
  addInstruction add;
  add.AddOutput(produced);
  add.AddInput(consumed);
  produced->DeleteIfUnused(&program);
  consumed->DeleteIfUnused(&program);
  EXPECT_EQ(program.GetTempOperand(1), produced);
  EXPECT_EQ(program.GetTempOperand(2), consumed);

  SymbolOperand* symbol = program.GetSymbolOperand("sym");
  // The program itself holds the symbols it hands out, so this one survives without any
  // instruction using it.
  EXPECT_EQ(symbol->hold_count(), 1);
  symbol->DeleteIfUnused(&program);
  EXPECT_EQ(program.GetSymbolOperand("sym"), symbol);
  EXPECT_EQ(symbol->ToString(), "sym");
  EXPECT_EQ(symbol->id(), program.GetSymbolOperand("sym")->id());
}

TEST(OperandRegistryTest, TheProgramsHoldsEndWithIt) {
  // An operand still read by an instruction outlives the program, without its hold, until its last
  // use lets it go; the unused ones go with the program (the leak checker of the sanitizer build
  // sees them).
  movInstruction reader;
  SymbolOperand* symbol = nullptr;
  ScalarPositionOperand* position = nullptr;
  {
    Program program;
    symbol = program.GetSymbolOperand("n");
    position = program.GetScalarPositionOperand(1);
    program.GetSymbolOperand("unused");
    program.GetScalarPositionOperand(0);
    reader.AddInput(symbol)->AddInput(position);
    ASSERT_EQ(symbol->hold_count(), 1);
    ASSERT_EQ(position->hold_count(), 1);
  }
  // The program's destruction gave up its holds but left the operands alive, because the reader
  // still consumes them. They are read safely here for that reason alone.
  EXPECT_EQ(symbol->hold_count(), 0);
  EXPECT_EQ(position->hold_count(), 0);
  EXPECT_EQ(reader.ToString(), "mov <- n, sy");
  reader.DisconnectOperands();
  // The program is gone, so null is passed in its place; with the reader disconnected and the
  // holds at 0, these calls destroy the operands.
  symbol->DeleteIfUnused(nullptr);
  position->DeleteIfUnused(nullptr);
}

TEST(OperandRegistryTest, DeleteIfUnusedErasesOnlyItsOwnRegistryEntry) {
  TestProgram program;
  TempOperand* first = program.GetTempOperand(7);
  addInstruction a, b;
  // Both instructions need the program, since the second definition below has to get its new
  // operand from there.
  a.set_program(&program);
  b.set_program(&program);
  a.AddOutput(first);
  b.AddOutput(first);  // second definition: b produces the program's new t7
  Operand* second = b.Output(0);
  ASSERT_NE(second, first);
  ASSERT_EQ(program.GetTempOperand(7), second);

  // The older copy goes away; the registry keeps the newer one.
  a.DisconnectOperands();
  // The entry for index 7 now belongs to the second operand. Erasing by index alone would drop it,
  // so the entry may go only when it holds the operand being deleted.
  first->DeleteIfUnused(&program);
  EXPECT_EQ(program.GetTempOperand(7), second);

  // The registered operand, once unused, leaves its entry: the next get creates another operand.
  b.DisconnectOperands();
  // Saved before the deletion, since the operand cannot be read afterwards. Ids are compared and
  // not addresses, because the allocator may give the new operand the freed address.
  const int32_t second_id = second->id();
  second->DeleteIfUnused(&program);
  Operand* third = program.GetTempOperand(7);
  EXPECT_GT(third->id(), second_id);
}

// Dependencies follow the same rule as values: deletion clears the entry, so the next get builds a
// new one with a higher id instead of returning a dangling pointer.
TEST(OperandRegistryTest, DeletedDependencyLeavesItsRegistry) {
  TestProgram program;
  GenericDependency* dep = program.GetGenericDependency(4);
  const int32_t id = dep->id();
  dep->DeleteIfUnused(&program);
  EXPECT_GT(program.GetGenericDependency(4)->id(), id);
}

// Samples one value kind and one dependency kind. Both old operands stay alive until the end, so
// comparing addresses is sound here, and they must be deleted by hand because the registries have
// let them go.
TEST(OperandRegistryTest, ReleaseEmptiesEveryRegistry) {
  TestProgram program;
  ConstantOperand* c = program.GetConstantOperand(1);
  NullDependency* d = program.GetNullDependency(1);
  program.ReleaseOperandRegistries();
  EXPECT_NE(program.GetConstantOperand(1), c);
  EXPECT_NE(program.GetNullDependency(1), d);
  delete c;
  delete d;
}

// The answer comes from the symbol table of the consumer's program. A late-bound symbol is not
// constant even though a value, 7, was given for it, and an unknown one answers false without
// failing.
TEST(SymbolOperandTest, ConstantWhenTheConsumersProgramKnowsItAndItIsNotLateBound) {
  Program program;
  program.AddSymbol("known", 42, false);
  program.AddSymbol("late", 7, true);
  SymbolOperand* known = program.GetSymbolOperand("known");
  SymbolOperand* late = program.GetSymbolOperand("late");
  SymbolOperand* unknown = program.GetSymbolOperand("unknown");
  movInstruction reader;
  // Without this link the known symbol would not count as constant either, as the unattached
  // reader further down shows.
  reader.set_program(&program);
  reader.AddInput(known)->AddInput(late)->AddInput(unknown);
  EXPECT_TRUE(known->IsConstant());
  EXPECT_FALSE(late->IsConstant());
  EXPECT_FALSE(unknown->IsConstant());
  EXPECT_EQ(known->Read(program.ConstantContext()), 42);
  EXPECT_EQ(reader.ReadConstantInput(0), 42);

  // A consumer without a program knows no symbol.
  SymbolOperand loose("known");
  movInstruction free_reader;
  free_reader.AddInput(&loose);
  EXPECT_FALSE(loose.IsConstant());
  free_reader.DisconnectOperands();
  reader.DisconnectOperands();
}

class SymbolFatalTest : public FatalTextTest {};

// Getting an operand for such a symbol is fine; reading it is what fails. The late-bound check
// stops the lookup even though the table holds a value for the name.
TEST_F(SymbolFatalTest, LookupsOfUnknownAndLateBoundSymbols) {
  Program program;
  program.AddSymbol("late", 7, true);
  SymbolOperand* late = program.GetSymbolOperand("late");
  SymbolOperand* unknown = program.GetSymbolOperand("unknown");
  EXPECT_FATAL(late->Read(program.ConstantContext()), "program_symbol_table.cc",
               "Check failed: !IsLateBoundSymbol(name) Cannot look up late bound symbol: late");
  EXPECT_FATAL(unknown->Read(program.ConstantContext()), "program_symbol_table.cc",
               "Check failed: HasSymbol(name) Unknown symbol: unknown");
}

// Goes from null, to the earliest added consumer, to the producer, which takes precedence even
// though it was attached last.
TEST(OperandLinksTest, DefiningOrFirstUse) {
  TempOperand t(1);
  EXPECT_EQ(t.DefiningOrFirstUse(), nullptr);
  movInstruction reader1, reader2, writer;
  reader1.AddInput(&t);
  reader2.AddInput(&t);
  EXPECT_EQ(t.DefiningOrFirstUse(), &reader1);
  writer.AddOutput(&t);
  EXPECT_EQ(t.DefiningOrFirstUse(), &writer);
  // The operand is a local shared by three instructions, so each drops its link before any of them
  // goes out of scope.
  reader1.DisconnectOperands();
  reader2.DisconnectOperands();
  writer.DisconnectOperands();
}

}  // namespace
