// The register allocator of the back end: the scan's register choice, constraints, renaming and
// spilling on small fixtures, and whole lowered programs allocated against small register files
// that must compute on the stencil core what they computed before allocation.
#include "ipu/compiler/back_end/register_allocation.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/compiler/back_end/backend_test_util.h"
#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::Input;
using testing::Output;
using testing::ParseTestProgram;
using testing::ProgramPtr;

// ---------------------------------------------------------------------------------------------
// Whole programs

constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-2..2][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";


testing::CoreInputRow Image(const Program& program) {
  testing::CoreInputRow row;
  for (size_t b = 0; b < program.io_buffers().size(); ++b) {
    const InputOutputBuffer& buffer = program.io_buffers()[b];
    if (buffer.type_ != IO_INPUT) continue;
    for (int64_t y = -8; y < 32; ++y) {
      for (int64_t x = -8; x < 32; ++x) {
        const int64_t gx = x + buffer.min_offset_x_;
        const int64_t gy = y + buffer.min_offset_y_;
        row.pixels.push_back({static_cast<int64_t>(b), 0, x, y, (gx * 7 + gy * 13 + gx * gy + 300) & 0x3ff});
      }
    }
  }
  return row;
}

// A description with few registers, so that the kernels below must reuse and spill.
StencilProcessorDescription SmallDescription(int temps, int shifts, int interlocks) {
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  d.number_of_register_[OPERAND_REGISTER_Temp] = temps;
  d.number_of_register_[OPERAND_REGISTER_Shift] = shifts;
  d.number_of_register_[OPERAND_REGISTER_Predicate] = temps + shifts;
  d.number_of_register_[OPERAND_REGISTER_ScalarTemp] = 6;
  d.number_of_register_[OPERAND_REGISTER_ScalarPredicate] = 6;
  d.number_of_register_[OPERAND_REGISTER_Interlock] = interlocks;
  return d;
}

// The allocation phases in the back end's order: interlocks inside a backward schedule, the data
// registers, the predicates, and the spill slots.
// With `refusal`, slot files too small end the slot run with the reason there instead of a fatal.
void AllocateAll(Program* program, const StencilProcessorDescription& d, bool retype,
                 std::string* refusal = nullptr) {
  const auto count = [&](int type) { return static_cast<int>(d.number_of_register_[type]); };
  {
    SchedulingAllocator interlocks(d, program);
    interlocks.AddRegisterType(OPERAND_REGISTER_Interlock, count(OPERAND_REGISTER_Interlock), true,
                               RegisterAllocator::kGiveUp, 0, 0);
    interlocks.Allocate();
  }
  {
    RegisterAllocator registers(d, program);
    registers.AddRegisterType(OPERAND_REGISTER_Temp, count(OPERAND_REGISTER_Temp), true, 0, OPERAND_REGISTER_Spill,
                              OPERAND_REGISTER_Shift);
    registers.AddRegisterType(OPERAND_REGISTER_Shift, count(OPERAND_REGISTER_Shift), true, 0, OPERAND_REGISTER_Sheet,
                              OPERAND_REGISTER_Temp);
    registers.AddRegisterType(OPERAND_REGISTER_ScalarTemp, count(OPERAND_REGISTER_ScalarTemp), true, 0,
                              OPERAND_REGISTER_ScalarSpill, 0);
    registers.set_retype_registers(retype);
    registers.set_optimize_spills(true);
    // Its states compared at every instruction it inserts: none of these programs, which move and
    // spill many values, may be taken for one that never settles.
    registers.set_repeat_check_after(0);
    registers.Allocate();
  }
  {
    RegisterAllocator predicates(d, program);
    predicates.AddRegisterType(OPERAND_REGISTER_Predicate, count(OPERAND_REGISTER_Predicate), true, 2,
                               OPERAND_REGISTER_Spill, 0);
    predicates.AddRegisterType(OPERAND_REGISTER_ScalarPredicate, count(OPERAND_REGISTER_ScalarPredicate), true, 2,
                               OPERAND_REGISTER_ScalarSpill, 0);
    predicates.Allocate();
  }
  {
    RegisterAllocator slots(d, program);
    slots.AddRegisterType(OPERAND_REGISTER_Sheet, count(OPERAND_REGISTER_Sheet), false, 1, 0, 0);
    slots.AddRegisterType(OPERAND_REGISTER_Spill, count(OPERAND_REGISTER_Spill), false, 1, 0, OPERAND_REGISTER_Sheet);
    slots.AddRegisterType(OPERAND_REGISTER_ScalarSpill, count(OPERAND_REGISTER_ScalarSpill), false, 1, 0, 0);
    slots.set_retype_registers(retype);
    slots.set_refusal(refusal);
    slots.Allocate();
    EXPECT_EQ(slots.refused(), refusal != nullptr && !refusal->empty());
  }
}

struct Kernel {
  const char* what;
  std::string body;
  bool spills_in_small_files;
};

std::vector<Kernel> Kernels() {
  std::string wide;
  for (int i = 0; i < 9; ++i) wide += Input("t" + std::to_string(1 + i), i % 3 - 1, i / 3 - 1);
  // Every tap is read again at the end, so all nine stay live across the sums.
  wide += "add.b16 t20 <- t1, t2;\nadd.b16 t21 <- t3, t4;\nadd.b16 t22 <- t5, t6;\nadd.b16 t23 <- t7, t8;\n"
          "max.b16 t24 <- t20, t21;\nmin.b16 t25 <- t22, t23;\nsub.b16 t26 <- t24, t25;\n"
          "xor.b16 t27 <- t26, t9;\nadd.b16 t28 <- t27, t1;\nsub.b16 t29 <- t28, t5;\nadd.b16 t30 <- t29, t9;\n"
          "sub.b16 t31 <- t30, t3;\nadd.b16 t32 <- t31, t7;\n" + Output("t32");
  return {
      {"nine taps live at once", wide, true},
      {"a loop carrying a vector and a scalar, with read-only values from outside",
       Input("t40", 0, 0) + Input("t41", 1, 0) + Input("t42", -1, 0) +
           "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\nmov.b16 st11 <- 5;\n"
           "loop.b16 handle2, st2, null, null, t12, st13 <- null, st1, 3, 1, t0, st11;\n" + Input("t3", 0, 1) +
           Input("t4", 2, 0) +
           "  sub.b16 t5 <- t3, t4;\n  add.b16 t6 <- t12, t5;\n  max.b16 t43 <- t6, t40;\n"
           "  add.b16 t44 <- t43, t41;\n  add.s.b16 st14 <- st13, st2;\n  xor.s.b16 st15 <- st14, 3;\n"
           "endloop.b16 null, st1, null, null, t7, st16 <- handle2, st2, 3, 1, t44, st15;\n"
           "add.b16 t8 <- t7, st16;\nsub.b16 t9 <- t8, t42;\n" + Output("t9"), true},
      // The reference runs unallocated: an if and its endif carry their value in one register, as
      // the hardware's block pairs do, so the kernel names it alike in all four places.
      {"nested loops with an if and a compare",
       "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t12 <- null, st1, 2, 1, t0;\n"
       "  mov.b16 st4 <- 0;\n"
       "  loop.b16 handle3, st5, null, null, t13 <- null, st4, 2, 1, t12;\n" + Input("t3", 1, 1) +
           "    add.b16 t6 <- t13, t3;\n"
           "  endloop.b16 null, st4, null, null, t14 <- handle3, st5, 2, 1, t6;\n"
           "  slt.s.b16 sp9 <- st2, 1;\n"
           "  if.b16 handle8, null, t14 <- null, sp9, t14;\n"
           "    add.b16 t16 <- t14, 100;\n"
           "    max.b16 t14 <- t16, t14;\n"
           "  endif.b16 null, null, t14 <- handle8, sp9, t14;\n"
           "  add.b16 t17 <- t14, 1;\n"
           "endloop.b16 null, st1, null, null, t7 <- handle2, st2, 2, 1, t17;\n"
           "slt.b16 p20 <- t7, 400;\nsel.b16 t21 <- p20, t7, 7;\n" + Output("t21"), false},
      // The outer loop's values are read inside the inner loop, whose result is the next value of
      // the first: the inner loop's pair and the outer one must not be tied into one register.
      {"a loop in a loop whose two carried values the inner loop reads",
       "mov.b16 t0 <- 3;\nmov.b16 t1 <- 5;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t20, t21 <- null, st1, 2, 1, t0, t1;\n"
       "  mov.b16 st4 <- 0;\n  mov.b16 t9 <- 0;\n"
       "  loop.b16 handle3, st5, null, null, t30 <- null, st4, 2, 1, t9;\n" + Input("t3", 1, 1) +
           "    add.b16 t4 <- t3, t20;\n    xor.b16 t5 <- t4, t21;\n    add.b16 t31 <- t30, t5;\n"
           "  endloop.b16 null, st4, null, null, t32 <- handle3, st5, 2, 1, t31;\n"
           "  add.b16 t33 <- t20, t32;\n"
           "endloop.b16 null, st1, null, null, t7, t8 <- handle2, st2, 2, 1, t33, t32;\n"
           "add.b16 t10 <- t7, t8;\n" + Output("t10"), false},
      {"a loop in a loop whose three carried values the inner loop reads, its result the first",
       "mov.b16 t0 <- 3;\nmov.b16 t1 <- 5;\nmov.b16 t2 <- 7;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t20, t21, t22 <- null, st1, 2, 1, t0, t1, t2;\n"
       "  mov.b16 st4 <- 0;\n  mov.b16 t9 <- 1;\n"
       "  loop.b16 handle3, st5, null, null, t30 <- null, st4, 2, 1, t9;\n" + Input("t3", 1, 1) +
           "    add.b16 t4 <- t3, t20;\n    xor.b16 t5 <- t4, t21;\n    sub.b16 t6 <- t5, t22;\n"
           "    add.b16 t31 <- t30, t6;\n"
           "  endloop.b16 null, st4, null, null, t32 <- handle3, st5, 2, 1, t31;\n"
           "  add.b16 t34 <- t21, t20;\n  xor.b16 t35 <- t22, t32;\n"
           "endloop.b16 null, st1, null, null, t7, t8, t11 <- handle2, st2, 2, 1, t32, t34, t35;\n"
           "add.b16 t12 <- t7, t8;\nadd.b16 t13 <- t12, t11;\n" + Output("t13"), false},
      // A sum and an address (a scalar) kept across the outer loop, both read in the inner one.
      {"a loop in a loop carrying a value and an address that the inner loop reads",
       "mov.b16 t0 <- 3;\nmov.b16 st10 <- 2;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t20, st21 <- null, st1, 2, 1, t0, st10;\n"
       "  mov.b16 st4 <- 0;\n  mov.b16 t9 <- 1;\n  mov.b16 st9 <- 0;\n"
       "  loop.b16 handle3, st5, null, null, t40, st30 <- null, st4, 2, 1, t9, st9;\n" + Input("t3", 1, 1) +
           "    add.b16 t4 <- t3, t20;\n    add.b16 t5 <- t4, st21;\n    add.b16 t41 <- t40, t5;\n"
           "    add.b16 st31 <- st30, st21;\n"
           "  endloop.b16 null, st4, null, null, t42, st32 <- handle3, st5, 2, 1, t41, st31;\n"
           "endloop.b16 null, st1, null, null, t7, st8 <- handle2, st2, 2, 1, t42, st32;\n"
           "add.b16 t11 <- t7, st8;\n" + Output("t11"), false},
      // Three levels: each loop's result is its parent's next value while the parent's values
      // are read in the innermost loop.
      {"a loop in a loop of a loop, the outer values read in the innermost",
       "mov.b16 t0 <- 3;\nmov.b16 t1 <- 5;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t20, t21 <- null, st1, 2, 1, t0, t1;\n"
       "  mov.b16 st4 <- 0;\n  mov.b16 t9 <- 1;\n"
       "  loop.b16 handle3, st5, null, null, t40 <- null, st4, 2, 1, t9;\n"
       "    mov.b16 st6 <- 0;\n    mov.b16 t8 <- 2;\n"
       "    loop.b16 handle4, st7, null, null, t50 <- null, st6, 2, 1, t8;\n" + Input("t3", 1, 1) +
           "      add.b16 t4 <- t3, t20;\n      xor.b16 t5 <- t4, t21;\n      sub.b16 t6 <- t5, t40;\n"
           "      add.b16 t51 <- t50, t6;\n"
           "    endloop.b16 null, st6, null, null, t52 <- handle4, st7, 2, 1, t51;\n"
           "  endloop.b16 null, st4, null, null, t42 <- handle3, st5, 2, 1, t52;\n"
           "  add.b16 t43 <- t21, t42;\n"
           "endloop.b16 null, st1, null, null, t7, t10 <- handle2, st2, 2, 1, t42, t43;\n"
           "xor.b16 t11 <- t7, t10;\n" + Output("t11"), false},
      // A neighbour read that merges into its own source writes the source's register: the source,
      // read again after it, once read the neighbour read's result.
      {"a neighbour read merging into its source, which is read after it",
       Input("t1", 0, 0) + Input("t4", 1, 0) +
           "add.b16 t5 <- t1, t4;\nrdnxyi.b16 t2 <- t5, 17, t5;\nrdnxyi.b16 t6 <- t2, 34, t2;\n"
           "sub.b16 t3 <- t6, t5;\nxor.b16 t7 <- t3, t2;\n" + Output("t7"),
       false},
      // Each outer value goes into the inner loop and comes back as the other one's.
      {"two values that swap through a loop in a loop",
       "mov.b16 t0 <- 3;\nmov.b16 t1 <- 5;\nmov.b16 st1 <- 0;\n"
       "loop.b16 handle2, st2, null, null, t20, t21 <- null, st1, 2, 1, t0, t1;\n"
       "  mov.b16 st4 <- 0;\n"
       "  loop.b16 handle3, st5, null, null, t30, t33 <- null, st4, 2, 1, t20, t21;\n" + Input("t3", 1, 1) +
           "    add.b16 t31 <- t30, t3;\n    xor.b16 t34 <- t33, t3;\n"
           "  endloop.b16 null, st4, null, null, t32, t35 <- handle3, st5, 2, 1, t31, t34;\n"
           "endloop.b16 null, st1, null, null, t7, t8 <- handle2, st2, 2, 1, t35, t32;\n"
           "sub.b16 t10 <- t7, t8;\n" + Output("t10"), false},
  };
}

// Values read inside blocks they are not defined in reach them through block imports, as the
// block model of the lowering has it: a loop's carried values read in a loop nested in it too.
void ImportValuesIntoBlocks(Program* program) {
  UpdateInstructionPositions(program);
  const std::vector<Instruction*> list(program->instructions().begin(), program->instructions().end());
  for (Instruction* inst : list) {
    for (Operand* output : inst->Outputs()) {
      if (output->IsRegister() && output->IsData()) ImportIntoConsumerBlocks(output);
    }
  }
  UpdateInstructionPositions(program);
}

// Values of one register file that hold the same register while both are live (from definition
// to last use in list order; a value that dies where another is defined does not overlap it).
std::vector<std::string> SharedRegisters(const Program& program, int register_type) {
  struct Interval {
    const Operand* value;
    int32_t def;
    int32_t end;
  };
  std::vector<Interval> intervals;
  for (const Instruction* inst : program.instructions()) {
    for (const Operand* output : inst->Outputs()) {
      if (!output->IsRegister() || output->RegisterType() != register_type || output->consumers_.empty()) continue;
      int32_t end = inst->position();
      for (const Instruction* consumer : output->consumers_) end = std::max(end, consumer->position());
      intervals.push_back({output, inst->position(), end});
    }
  }
  std::vector<std::string> clashes;
  for (size_t i = 0; i < intervals.size(); ++i) {
    for (size_t j = i + 1; j < intervals.size(); ++j) {
      const Interval& a = intervals[i];
      const Interval& b = intervals[j];
      if (a.value->Index() != b.value->Index()) continue;
      if (a.def < b.end && b.def < a.end) {
        clashes.push_back(a.value->ToString() + "@" + std::to_string(a.def) + ".." + std::to_string(a.end) + " and " +
                          b.value->ToString() + "@" + std::to_string(b.def) + ".." + std::to_string(b.end));
      }
    }
  }
  return clashes;
}

// Block pairs whose values do not all hold one register: the value before the block, inside it,
// at its end and after it (a loop's carried value), as the hardware's block pairs need.
std::vector<std::string> SplitBlockPairs(const Program& program) {
  std::vector<std::string> split;
  for (const Instruction* start : program.instructions()) {
    if (!start->IsBlockStart()) continue;
    const Instruction* end = GetBlockEnd(start);
    if (end == nullptr) continue;
    for (size_t i = GetBlockImportIndex(start); i < start->Inputs().size(); ++i) {
      std::vector<const Operand*> members = {start->Input(i)};
      if (i < start->Outputs().size()) members.push_back(start->Output(i));
      if (i < end->Inputs().size()) members.push_back(end->Input(i));
      if (i < end->Outputs().size()) members.push_back(end->Output(i));
      std::set<int64_t> registers;
      std::string text;
      for (const Operand* member : members) {
        if (!member->IsRegister() || !member->IsData()) continue;
        registers.insert(member->Index());
        text += " " + member->ToString();
      }
      if (registers.size() > 1) split.push_back(start->ToString() + ", pair " + std::to_string(i) + ":" + text);
    }
  }
  return split;
}

// Reads of a register that nothing orders before the register's next write in their block: no
// path of data or order operands leads from the reader to that write, so a scheduler may move the
// write ahead of the read, which then sees the next value.
std::vector<std::string> UnorderedRegisterReuses(const Program& program) {
  const auto reaches = [](const Instruction* from, const Instruction* to) {
    std::set<const Instruction*> seen = {from};
    std::vector<const Instruction*> pending = {from};
    while (!pending.empty()) {
      const Instruction* inst = pending.back();
      pending.pop_back();
      if (inst == to) return true;
      for (const Operand* output : inst->Outputs()) {
        for (const Instruction* consumer : output->consumers_) {
          if (seen.insert(consumer).second) pending.push_back(consumer);
        }
      }
    }
    return false;
  };
  std::vector<std::string> unordered;
  const std::vector<Instruction*> list(program.instructions().begin(), program.instructions().end());
  for (size_t i = 0; i < list.size(); ++i) {
    for (const Operand* value : list[i]->Outputs()) {
      if (!value->IsRegister() || !value->IsData()) continue;
      const int type = value->RegisterType();
      if (type != OPERAND_REGISTER_Temp && type != OPERAND_REGISTER_Shift && type != OPERAND_REGISTER_ScalarTemp) {
        continue;
      }
      const Instruction* next_write = nullptr;
      for (size_t j = i + 1; j < list.size() && next_write == nullptr; ++j) {
        if (list[j]->block_head() != list[i]->block_head()) continue;
        for (const Operand* output : list[j]->Outputs()) {
          if (output->IsData() && output->IsRegister() && output->ToString() == value->ToString()) next_write = list[j];
        }
      }
      if (next_write == nullptr) continue;
      for (const Instruction* reader : value->consumers_) {
        if (reader->block_head() != list[i]->block_head() || reaches(reader, next_write)) continue;
        unordered.push_back(reader->ToString() + " before " + next_write->ToString());
      }
    }
  }
  return unordered;
}

TEST(RegisterAllocationProgramsTest, AllocatedProgramsComputeWhatTheyComputedBefore) {
  const struct Setting {
    int temps;
    int shifts;
    int interlocks;
    bool retype;
  } settings[] = {{16, 8, 8, false}, {4, 4, 2, false}, {4, 4, 1, true}, {3, 2, 2, true}};
  for (const Kernel& kernel : Kernels()) {
    SCOPED_TRACE(kernel.what);
    int unspilled_stores = 0;
    for (const Setting& setting : settings) {
      SCOPED_TRACE(std::to_string(setting.temps) + " temps " + std::to_string(setting.shifts) + " shifts");
      const auto lowered = [&]() {
        ProgramPtr p = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + kernel.body);
        testing::RunPass<TranslateInputOutputInstructions>(p.get());
        ImportValuesIntoBlocks(p.get());
        return p;
      };
      ProgramPtr program = lowered();
      const StencilProcessorDescription d = SmallDescription(setting.temps, setting.shifts, setting.interlocks);
      testing::EquivalenceOptions eq;
      eq.line_buffer_transfers = true;
      ProgramPtr packed = lowered();
      EXPECT_TRUE(testing::ExpectSameResults(d, program.get(), [&](Program* p) { AllocateAll(p, d, setting.retype); },
                                             {Image(*program)}, eq))
          << program->ToString();
      // Packed after allocation, the program still computes the same.
      EXPECT_TRUE(testing::ExpectSameResults(d, packed.get(),
                                             [&](Program* p) {
                                               AllocateAll(p, d, setting.retype);
                                               backend_testing::PackProgram(p, TranslatorOptions());
                                             },
                                             {Image(*packed)}, eq))
          << packed->ToString();
      UpdateInstructionPositions(program.get());
      int stores = 0;
      for (const Instruction* inst : program->instructions()) {
        if (inst->Opcode() == OPCODE_mmov && (inst->Output(0)->Meta() & OPERAND_SRAM) != 0) ++stores;
      }
      // The large files hold every value; the smallest must spill.
      if (setting.temps == 16) unspilled_stores = stores;
      if (setting.temps == 3 && kernel.spills_in_small_files) { EXPECT_GT(stores, unspilled_stores); }
      for (const int type : {OPERAND_REGISTER_Temp, OPERAND_REGISTER_Shift, OPERAND_REGISTER_ScalarTemp,
                             OPERAND_REGISTER_Predicate, OPERAND_REGISTER_Interlock}) {
        EXPECT_EQ(SharedRegisters(*program, type), std::vector<std::string>()) << RegisterTypeName(type);
      }
      EXPECT_EQ(UnorderedRegisterReuses(*program), std::vector<std::string>()) << program->ToString();
      EXPECT_EQ(SplitBlockPairs(*program), std::vector<std::string>()) << program->ToString();
      for (const Instruction* inst : program->instructions()) {
        for (const std::vector<Operand*>* list : {&inst->Inputs(), &inst->Outputs()}) {
          for (const Operand* operand : *list) {
            if (!operand->IsRegister() || operand->RegisterType() == OPERAND_REGISTER_Handle) continue;
            if (operand->RegisterType() == OPERAND_REGISTER_SheetGenerator) continue;
            EXPECT_LT(operand->Index(), d.number_of_register_[operand->RegisterType()])
                << operand->ToString() << " in " << inst->ToString();
          }
        }
      }
    }
  }
}

// `planes` planes, each read by two sums one after the other, so that every plane's value is live
// across the first sum.
std::string PlanesReadTwice(int planes) {
  std::string text = std::string("[k]\n!visa\n") + ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0.." +
                     std::to_string(planes - 1) + "][0..4294967295][0..4294967295] -1 -1 16\n" +
                     ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] -1 -1 16\n";
  for (int k = 0; k < planes; ++k) {
    text += "input.b16 s" + std::to_string(k) + " <- __in, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(k) + ";\n";
  }
  text += "mov.b16 t100 <- 0;\n";
  for (int k = 0; k < planes; ++k) {
    text += "mad.b16 t" + std::to_string(101 + k) + " <- s" + std::to_string(k) + ", " + std::to_string(k + 2) +
            ", t" + std::to_string(100 + k) + ";\n";
  }
  text += "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t" + std::to_string(100 + planes) + ";\n";
  text += "mov.b16 t200 <- 1;\n";
  for (int k = 0; k < planes; ++k) {
    text += "xor.b16 t" + std::to_string(201 + k) + " <- s" + std::to_string(planes - 1 - k) + ", t" +
            std::to_string(200 + k) + ";\n";
  }
  return text + "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 1 <- t" + std::to_string(200 + planes) + ";\n";
}

// Six plane values live across the first sum with two shift registers: the four spilled ones and
// the loads need five sheet slots. With five the program computes what it computed before; with
// four the slot run is refused with the reason when a refusal is asked for, and fatal otherwise.
TEST(RegisterAllocationProgramsDeathTest, TooFewSheetSlotsAreRefusedOrFatal) {
  const auto lowered = []() {
    ProgramPtr p = ParseTestProgram(PlanesReadTwice(6));
    testing::RunPass<TranslateInputOutputInstructions>(p.get());
    return p;
  };
  StencilProcessorDescription d = SmallDescription(4, 2, 2);
  d.number_of_register_[OPERAND_REGISTER_Sheet] = 5;
  {
    ProgramPtr program = lowered();
    testing::CoreInputRow image;
    for (int k = 0; k < 6; ++k) {
      for (int64_t y = -8; y < 32; ++y) {
        for (int64_t x = -8; x < 32; ++x) image.pixels.push_back({0, k, x, y, (x * 7 + y * 13 + k * 29 + 300) & 0x3ff});
      }
    }
    testing::EquivalenceOptions eq;
    eq.line_buffer_transfers = true;
    std::string refusal;
    EXPECT_TRUE(testing::ExpectSameResults(d, program.get(), [&](Program* p) { AllocateAll(p, d, true, &refusal); },
                                           {image}, eq));
    EXPECT_EQ(refusal, "");
    UpdateInstructionPositions(program.get());
    EXPECT_EQ(SharedRegisters(*program, OPERAND_REGISTER_Sheet), std::vector<std::string>());
  }
  d.number_of_register_[OPERAND_REGISTER_Sheet] = 4;
  {
    ProgramPtr program = lowered();
    std::string refusal;
    AllocateAll(program.get(), d, true, &refusal);
    EXPECT_THAT(refusal, ::testing::StartsWith("program k needs more Sheet slots than the stencil processor has at "));
    EXPECT_THAT(refusal, ::testing::EndsWith(" (4 of 4 hold live values)"));
  }
  EXPECT_DEATH(AllocateAll(lowered().get(), d, true), "Allocation Error!");
}

// `values` sums of the taps of one plane made first and written last, each to a plane of its own,
// with a chain over all taps between, so that in small files the sums live across the chain in
// spill slots and each is filled only for the store that hands it to its output.
std::string ValuesWrittenAfterAChain(int values) {
  std::string text = std::string("[k]\n!visa\n") +
                     ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n" +
                     ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0.." + std::to_string(values) +
                     "][0..4294967295][0..4294967295] -1 -1 16\n";
  for (int i = 0; i < 9; ++i) text += Input("t" + std::to_string(1 + i), i % 3 - 1, i / 3 - 1);
  for (int v = 0; v < values; ++v) {
    text += "mad.b16 t" + std::to_string(20 + v) + " <- t" + std::to_string(1 + v % 9) + ", " +
            std::to_string(v + 3) + ", t" + std::to_string(1 + (v + 4) % 9) + ";\n";
  }
  text += "mov.b16 t100 <- 1;\n";
  for (int k = 0; k < 18; ++k) {
    text += "mad.b16 t" + std::to_string(101 + k) + " <- t" + std::to_string(1 + k % 9) + ", " +
            std::to_string(k + 2) + ", t" + std::to_string(100 + k) + ";\n";
  }
  text += "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t118;\n";
  for (int v = 0; v < values; ++v) {
    text += "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(1 + v) + " <- t" + std::to_string(20 + v) +
            ";\n";
  }
  return text;
}

// Writes whose register nobody reads afterwards: nothing orders them before the register's next
// write, so a scheduler may move them into the next value's live range.
std::vector<std::string> UnreadRegisterWrites(const Program& program) {
  std::vector<std::string> unread;
  for (const Instruction* inst : program.instructions()) {
    for (const Operand* output : inst->Outputs()) {
      if (!output->IsRegister() || !output->IsData() || !output->consumers_.empty()) continue;
      const int type = output->RegisterType();
      if (type == OPERAND_REGISTER_Temp || type == OPERAND_REGISTER_Shift || type == OPERAND_REGISTER_ScalarTemp) {
        unread.push_back(inst->ToString());
      }
    }
  }
  return unread;
}

// Sums spilled across a chain and filled only for their output stores: the clean-up of stores of
// just-filled values leaves no fill behind whose register nobody reads, and the allocated program,
// packed into bundles, still writes every plane as before; with retyping too, where sums spill
// through the Shift file to sheets.
TEST(RegisterAllocationProgramsTest, SumsFilledOnlyForTheirStoresKeepTheirValuesWhenPacked) {
  const struct {
    int values;
    int temps;
    bool retype;
  } cases[] = {{4, 4, false}, {6, 4, false}, {4, 3, false}, {4, 4, true}, {6, 4, true}, {8, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.values) + " sums, " + std::to_string(c.temps) + " temps" +
                 (c.retype ? ", retyping" : ""));
    ProgramPtr program = ParseTestProgram(ValuesWrittenAfterAChain(c.values));
    testing::RunPass<TranslateInputOutputInstructions>(program.get());
    const StencilProcessorDescription d = SmallDescription(c.temps, 2, 2);
    testing::EquivalenceOptions eq;
    eq.line_buffer_transfers = true;
    EXPECT_TRUE(testing::ExpectSameResults(d, program.get(),
                                           [&](Program* p) {
                                             AllocateAll(p, d, c.retype);
                                             EXPECT_EQ(UnreadRegisterWrites(*p), std::vector<std::string>())
                                                 << p->ToString();
                                             EXPECT_EQ(UnorderedRegisterReuses(*p), std::vector<std::string>())
                                                 << p->ToString();
                                             backend_testing::PackProgram(p, TranslatorOptions());
                                           },
                                           {Image(*program)}, eq))
        << program->ToString();
  }
}

// With retyping, sums move into the two Shift registers, whose values are spilled to sheets through
// a Shift register of their own: stores right after an instruction that reads two Shift values and
// writes a third found the file as full as where they were needed. For chains holding a few sums
// up to more than both files hold, the scan ends with every value still computed, Shift values
// spilled to sheets and no register shared by two live values.
TEST(RegisterAllocationProgramsTest, RetypedSumsHeldAcrossAChainAreSpilledThroughTheShiftFile) {
  for (const int temps : {3, 4}) {
    for (const int values : {4, 5, 6, 7, 8}) {
      SCOPED_TRACE(std::to_string(values) + " sums, " + std::to_string(temps) + " temps");
      ProgramPtr program = ParseTestProgram(ValuesWrittenAfterAChain(values));
      testing::RunPass<TranslateInputOutputInstructions>(program.get());
      const StencilProcessorDescription d = SmallDescription(temps, 2, 2);
      testing::EquivalenceOptions eq;
      eq.line_buffer_transfers = true;
      EXPECT_TRUE(testing::ExpectSameResults(d, program.get(), [&](Program* p) { AllocateAll(p, d, true); },
                                             {Image(*program)}, eq))
          << program->ToString();
      UpdateInstructionPositions(program.get());
      bool shift_value_stored = false;
      for (const Instruction* inst : program->instructions()) {
        shift_value_stored = shift_value_stored ||
                             (inst->Opcode() == OPCODE_mmov && inst->Output(0)->RegisterType() == OPERAND_REGISTER_Sheet &&
                              inst->Input(0)->IsRegister() && inst->Input(0)->RegisterType() == OPERAND_REGISTER_Shift);
      }
      EXPECT_TRUE(shift_value_stored) << program->ToString();
      for (const int type : {OPERAND_REGISTER_Temp, OPERAND_REGISTER_Shift, OPERAND_REGISTER_Sheet}) {
        EXPECT_EQ(SharedRegisters(*program, type), std::vector<std::string>()) << RegisterTypeName(type);
      }
    }
  }
}

// Three Shift values live at once where the file has two: after an instruction that reads two of
// them and writes the third, or writes two of them while a third is live (each of these also reads
// a Temp value: none computes on shift-class values alone). Each store is placed where it needs no
// register the file lacks, so the scan ends, and the program computes what it did.
TEST(RegisterAllocationProgramsTest, ShiftValuesBeyondTheShiftFileAroundOneInstructionKeepTheirValues) {
  // The taps are Shift values themselves; t3 is computed in a Temp register.
  const std::string taps = Input("t1", 0, 0) + Input("t2", 1, 0) +
                           "add.b16 s1 <- t1, 3;\nsub.b16 s2 <- t2, 5;\nadd.b16 t3 <- t2, t1;\n";
  const struct {
    const char* what;
    std::string body;
  } kernels[] = {
      {"reads two and writes a third",
       taps + "mad.b16 s3 <- s1, s2, t3;\nadd.b16 t4 <- s1, s3;\nxor.b16 t5 <- t4, s2;\n" + Output("t5")},
      {"writes two, one read at once with an input",
       taps + "madww.b16 s3, s4 <- s1, t3, 0, 0;\nadd.b16 t5 <- s3, s1;\nxor.b16 t6 <- t5, s4;\n" + Output("t6")},
      {"writes two, the other read at once with an input",
       taps + "madww.b16 s3, s4 <- t3, s1, 0, 0;\nadd.b16 t5 <- s4, s1;\nxor.b16 t6 <- t5, s3;\n" + Output("t6")},
      {"writes two while an older value is live",
       taps + "madww.b16 s3, s4 <- t3, t3, 0, 0;\nadd.b16 t5 <- s1, 1;\nadd.b16 t6 <- s3, s4;\n"
              "xor.b16 t7 <- t5, t6;\n" + Output("t7")},
  };
  for (const auto& kernel : kernels) {
    for (const bool retype : {false, true}) {
      SCOPED_TRACE(std::string(kernel.what) + (retype ? ", retyping" : ""));
      ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffers + kernel.body);
      testing::RunPass<TranslateInputOutputInstructions>(program.get());
      const StencilProcessorDescription d = SmallDescription(3, 2, 2);
      testing::EquivalenceOptions eq;
      eq.line_buffer_transfers = true;
      EXPECT_TRUE(testing::ExpectSameResults(d, program.get(), [&](Program* p) { AllocateAll(p, d, retype); },
                                             {Image(*program)}, eq))
          << program->ToString();
      UpdateInstructionPositions(program.get());
      EXPECT_EQ(SharedRegisters(*program, OPERAND_REGISTER_Shift), std::vector<std::string>()) << program->ToString();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fixtures

using toolkit_testing::ParsedProgram;

// The allocator with its scan steps open to the tests.
class TestAllocator : public RegisterAllocator {
 public:
  using RegisterAllocator::AddConstraint;
  using RegisterAllocator::AllocateRegister;
  using RegisterAllocator::FreeRegister;
  using RegisterAllocator::RegisterAllocator;
  void SetCurrent(Instruction* inst) { current_instruction_ = inst; }
  void BumpEpoch() { ++epoch_; }
  // The scan from the last instruction down to, not including, `stop`.
  void ScanDownTo(Instruction* stop) {
    for (Instruction* inst = program_->instructions().back(); inst != stop;) {
      Instruction* previous = program_->Previous(inst);
      EXPECT_TRUE(AllocateInstruction(inst)) << inst->ToString();
      previous = program_->Previous(inst);
      RenumberIfDirty();
      inst = previous;
    }
    SetCurrent(stop);
  }
  // The scan from the instruction before `from` to the first.
  void ScanFrom(Instruction* from) {
    UpdateInstructionPositions(program_);
    for (Instruction* inst = program_->Previous(from); inst != nullptr;) {
      Instruction* previous = program_->Previous(inst);
      EXPECT_TRUE(AllocateInstruction(inst)) << inst->ToString();
      previous = program_->Previous(inst);
      RenumberIfDirty();
      inst = previous;
    }
  }
  // Gives every live value's register back, for tests that stop inside a scan.
  void ReleaseAll() {
    for (auto& entry : type_state_) {
      while (!entry.second.live_operands_.empty()) FreeRegister(&entry.second, entry.second.live_operands_.begin()->first);
    }
  }
  void MarkDirty() { ++positions_dirty_; }
};

StencilProcessorDescription Registers(int temps, int shifts) {
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  d.number_of_register_[OPERAND_REGISTER_Temp] = temps;
  d.number_of_register_[OPERAND_REGISTER_Shift] = shifts;
  d.number_of_register_[OPERAND_REGISTER_Predicate] = temps + shifts;
  return d;
}

void AddDataFiles(RegisterAllocator* allocator, const StencilProcessorDescription& d) {
  const auto count = [&](int type) { return static_cast<int>(d.number_of_register_[type]); };
  allocator->AddRegisterType(OPERAND_REGISTER_Temp, count(OPERAND_REGISTER_Temp), true, 0, OPERAND_REGISTER_Spill,
                             OPERAND_REGISTER_Shift);
  allocator->AddRegisterType(OPERAND_REGISTER_Shift, count(OPERAND_REGISTER_Shift), true, 0, OPERAND_REGISTER_Sheet,
                             OPERAND_REGISTER_Temp);
  allocator->AddRegisterType(OPERAND_REGISTER_ScalarTemp, count(OPERAND_REGISTER_ScalarTemp), true, 0,
                             OPERAND_REGISTER_ScalarSpill, 0);
}

// The data registers of `program` allocated with a refusal asked for (after `setup`, which may add
// constraints); whether the run was refused.
bool AllocateOrRefuse(Program* program, const StencilProcessorDescription& d, std::string* refusal,
                      const std::function<void(TestAllocator*)>& setup = nullptr) {
  TestAllocator allocator(d, program);
  AddDataFiles(&allocator, d);
  if (setup) setup(&allocator);
  allocator.set_refusal(refusal);
  allocator.Allocate();
  return allocator.refused();
}

// The output printed as `name`, the first one of the program.
Operand* Value(const Program* program, const std::string& name) {
  for (Instruction* inst : program->instructions()) {
    for (Operand* output : inst->Outputs()) {
      if (output->ToString() == name) return output;
    }
    for (Operand* input : inst->Inputs()) {
      if (input->ToString() == name && input->producer_ == nullptr) return input;
    }
  }
  ADD_FAILURE() << "no value " << name << " in\n" << program->ToString();
  return nullptr;
}

int CountOpcode(const Program* program, int opcode) {
  int count = 0;
  for (const Instruction* inst : program->instructions()) count += inst->Opcode() == opcode ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------------
// The scan

TEST(RegisterAllocatorTest, RegisterChoiceOfTheScan) {
  const struct {
    const char* what;
    const char* program;
    int temps;
    std::vector<std::pair<const char*, int>> registers;  // value (by its text before allocation), register
  } cases[] = {
      // Released registers go to the back of the free list: each value takes the next register.
      {"rotation", "mov.b16 t1 <- 1;\nadd.b16 t2 <- t1, t1;\nadd.b16 t3 <- t2, 1;\nadd.b16 t4 <- t3, 1;\n", 4,
       {{"t4", 0}, {"t3", 1}, {"t2", 2}, {"t1", 3}}},
      // A copy (reuse trait, like ldpm) gives its register back to the front: its input reuses it.
      {"reuse", "mov.b16 t1 <- 1;\ncopy.b16 t2 <- t1;\nadd.b16 t3 <- t2, 1;\n", 4, {{"t3", 0}, {"t2", 1}, {"t1", 1}}},
      {"no reuse", "mov.b16 t1 <- 1;\nmov.b16 t2 <- t1;\nadd.b16 t3 <- t2, 1;\n", 4, {{"t3", 0}, {"t2", 1}, {"t1", 2}}},
      // Two inputs of one instruction, both dying there, in a file of two.
      {"co-inputs", "mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nadd.b16 t3 <- t1, t2;\n", 2, {{"t3", 0}, {"t1", 1}, {"t2", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(c.program);
    std::map<std::string, Operand*> values;
    for (const auto& entry : c.registers) values[entry.first] = Value(p.get(), entry.first);
    const int before = static_cast<int>(p->instructions().size());
    {
      const StencilProcessorDescription d = Registers(c.temps, 2);
      RegisterAllocator allocator(d, p.get());
      AddDataFiles(&allocator, d);
      allocator.Allocate();
    }
    for (const auto& entry : c.registers) EXPECT_EQ(values[entry.first]->Index(), entry.second) << entry.first;
    // The unread last value got an undef that ends its life; nothing else was inserted.
    EXPECT_EQ(static_cast<int>(p->instructions().size()), before + 1);
    EXPECT_EQ(p->instructions().back()->Opcode(), OPCODE_undef);
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_mmov) + CountOpcode(p.get(), OPCODE_copy),
              std::string(c.what) == "reuse" ? 1 : 0);
  }
}

// A loop whose next values rotate (pair i goes round as the body's value i + 1, the last one a new
// value): each pair keeps one register at both loop ends, through copies of the next values.
TEST(RegisterAllocatorTest, RotatingCarriedValuesKeepOneRegisterAPair) {
  for (const char* last : {"t15", "t10"}) {
    SCOPED_TRACE(std::string("the last next value ") + last);
    ParsedProgram p(std::string("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nmov.b16 t3 <- 3;\nmov.b16 t4 <- 4;\n"
                                "mov.b16 st1 <- 0;\n"
                                "loop.b16 handle1, st2, null, null, t10, t11, t12, t13 <- null, st1, 5, 1, t1, t2, t3, t4;\n"
                                "add.b16 t15 <- t10, t11;\n"
                                "endloop.b16 null, st3, null, null, t20, t21, t22, t23 <- handle1, st2, 5, 1, t11, t12, t13, ") +
                    last +
                    ";\nadd.b16 t30 <- t20, t21;\nadd.b16 t31 <- t30, t22;\nadd.b16 t32 <- t31, t23;\n");
    Instruction* start = p.Find("loop.b16");
    Instruction* end = p.Find("endloop.b16");
    std::string refusal;
    ASSERT_FALSE(AllocateOrRefuse(p.get(), Registers(16, 2), &refusal)) << refusal;
    std::set<int64_t> registers;
    for (int i = 4; i < 8; ++i) {
      const int64_t reg = start->Output(i)->Index();
      registers.insert(reg);
      EXPECT_EQ(start->Input(i)->Index(), reg) << i;
      EXPECT_EQ(end->Input(i)->Index(), reg) << i;
      EXPECT_EQ(end->Output(i)->Index(), reg) << i;
    }
    EXPECT_EQ(registers.size(), 4u) << p->ToString();
  }
}

// Two values live together that a constraint ties to one register never settle: each move of one
// out of the other's way inserts a copy that wants the register back. The scan comes back to a
// state it was in and the run is refused at once, with the program still small.
TEST(RegisterAllocatorTest, ValuesThatNeverSettleAreRefusedWhenTheScanRepeats) {
  ParsedProgram p(
      "mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nadd.b16 t3 <- t1, t2;\nadd.b16 t4 <- t3, t1;\nadd.b16 t5 <- t4, t2;\n");
  Instruction* third = p.Find("add.b16 t4");
  Instruction* fourth = p.Find("add.b16 t5");
  std::string refusal;
  EXPECT_TRUE(AllocateOrRefuse(p.get(), Registers(4, 2), &refusal, [&](TestAllocator* allocator) {
    allocator->AddConstraint(new EquivalenceConstraint(third, {{third, false, 1}, {fourth, false, 1}}),
                             {third->Input(1), fourth->Input(1)});
  }));
  EXPECT_THAT(refusal, ::testing::StartsWith("program "));
  EXPECT_THAT(refusal, ::testing::HasSubstr(": the registers of its values do not settle at copy.b16 "));
  EXPECT_LT(p->instructions().size(), 400u) << p->ToString();
}

// A pair of an outer loop tied to a pair of a loop nested in it (its inside value carried in, or
// its next value the inner loop's result) gets a copy of its own only where the two pairs' values
// would be live together; an outer value that goes through the inner loop alone keeps one
// register at all six places.
TEST(RegisterAllocatorTest, PairsTiedToAnInnerLoopsPairAreCopiedWhereTheirValuesMeet) {
  const struct {
    const char* what;
    const char* init;  // of the inner loop
    const char* before;  // the outer body before the inner loop
    const char* body;  // of the inner loop, t30 to t31
    const char* after;
    const char* next;  // the outer loop's next values
    std::vector<std::string> copies;  // what reads each copy made: the inner start or the outer end
  } cases[] = {
      {"the first value going through the inner loop alone", "t20", "", "add.b16 t31 <- t30, 1;\n",
       "add.b16 t33 <- t21, 1;\n", "t32, t33", {}},
      {"the values read inside, the inner result the first's next", "t9", "", "add.b16 t31 <- t30, t20;\n",
       "add.b16 t33 <- t21, 1;\n", "t32, t33", {"outer end"}},
      {"the first value carried in and read inside", "t20", "", "add.b16 t31 <- t30, t20;\n",
       "add.b16 t33 <- t21, 1;\n", "t32, t33", {"inner start", "outer end"}},
      {"the first's next value made before the inner loop", "t20", "mov.b16 t34 <- 9;\n", "add.b16 t31 <- t30, 1;\n",
       "", "t34, t21", {"inner start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("mov.b16 t0 <- 3;\nmov.b16 t1 <- 5;\nmov.b16 st1 <- 0;\n"
                                         "loop.b16 handle2, st2, null, null, t20, t21 <- null, st1, 2, 1, t0, t1;\n") +
                             c.before + "mov.b16 t9 <- 0;\nmov.b16 st4 <- 0;\nloop.b16 handle3, st5, null, null, t30 <- null, st4, 2, 1, " +
                             c.init + ";\n" + c.body +
                             "endloop.b16 null, st4, null, null, t32 <- handle3, st5, 2, 1, t31;\n" + c.after +
                             "endloop.b16 null, st1, null, null, t7, t8 <- handle2, st2, 2, 1, " + c.next +
                             ";\nadd.b16 t10 <- t7, t8;\n";
    const StencilProcessorDescription d = Registers(8, 4);
    {
      ParsedProgram p(text);
      ImportValuesIntoBlocks(p.get());
      Instruction* inner_start = p.Find("loop.b16 handle3");
      Instruction* outer_end = p.Find("endloop.b16 null, st1");
      RegisterAllocator allocator(d, p.get());
      AddDataFiles(&allocator, d);
      allocator.PrepareProgram();
      std::vector<std::string> copies;
      for (const Instruction* inst : p->instructions()) {
        if (inst->Opcode() != OPCODE_copy) continue;
        const auto& readers = inst->Output(0)->consumers_;
        copies.push_back(readers.count(inner_start) != 0 ? "inner start"
                         : readers.count(outer_end) != 0 ? "outer end"
                                                         : inst->ToString());
      }
      EXPECT_EQ(copies, c.copies) << p->ToString();
    }
    ParsedProgram p(text);
    ImportValuesIntoBlocks(p.get());
    Instruction* outer_start = p.Find("loop.b16 handle2");
    Instruction* inner_start = p.Find("loop.b16 handle3");
    {
      RegisterAllocator allocator(d, p.get());
      AddDataFiles(&allocator, d);
      allocator.Allocate();
    }
    UpdateInstructionPositions(p.get());
    EXPECT_EQ(SplitBlockPairs(*p.get()), std::vector<std::string>()) << p->ToString();
    EXPECT_EQ(SharedRegisters(*p.get(), OPERAND_REGISTER_Temp), std::vector<std::string>()) << p->ToString();
    if (c.copies.empty()) {
      EXPECT_EQ(outer_start->Output(4)->Index(), inner_start->Output(4)->Index()) << p->ToString();
    }
  }
}

TEST(RegisterAllocatorTest, ReadsOrderedBeforeTheNextWriteOfTheRegister) {
  ParsedProgram p("mov.b16 t1 <- 1;\nadd.b16 t2 <- t1, 1;\nmov.b16 t3 <- 5;\nadd.b16 t4 <- t3, t2;\n");
  const StencilProcessorDescription d = Registers(2, 2);
  {
    RegisterAllocator allocator(d, p.get());
    AddDataFiles(&allocator, d);
    allocator.Allocate();
  }
  // t1 and t3 share a register: the read of t1 must stay before the write of t3.
  Instruction* reader = p.Find("add.b16 t");
  bool ordered = false;
  for (const Operand* output : reader->Outputs()) {
    if (output->Type() != OPERAND_TYPE_DEPENDENCY || output->DependencyType() != OPERAND_DEPENDENCY_Resource) continue;
    for (const Instruction* consumer : output->consumers_) {
      ordered = ordered || (consumer->Opcode() == OPCODE_mov && consumer->Output(0)->Index() == reader->Input(0)->Index());
    }
  }
  EXPECT_TRUE(ordered) << p->ToString();
}

TEST(RegisterAllocatorDeathTest, FailureReportsTheRegisterState) {
  EXPECT_DEATH(
      {
        ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nadd.b16 t3 <- t1, t2;\n");
        const StencilProcessorDescription d = Registers(1, 2);
        RegisterAllocator allocator(d, p.get());
        AddDataFiles(&allocator, d);
        allocator.Allocate();
      },
      "Error when allocating add.b16(.|\n)*Register state:(.|\n)*Temp Available (.|\n)*Live t(.|\n)*"
      "Not allocated yet(.|\n)*Already allocated(.|\n)*Allocation Error!");
}

// The interlocks of line-buffer transfers live from the transfer to its stall; at most as many as
// there are Interlock registers are in flight at any point of the scheduled program.
int MaxTransfersInFlight(const Program& program) {
  int in_flight = 0;
  int most = 0;
  for (const Instruction* inst : program.instructions()) {
    for (const Operand* input : inst->Inputs()) {
      if (input->IsRegister() && input->RegisterType() == OPERAND_REGISTER_Interlock) --in_flight;
    }
    for (const Operand* output : inst->Outputs()) {
      if (output->IsRegister() && output->RegisterType() == OPERAND_REGISTER_Interlock) ++in_flight;
    }
    most = std::max(most, in_flight);
  }
  return most;
}

// Six loads: every one issued before the first stall; or besides, the last load ordered after the
// others (as a load that moves the buffer's pointer is) with its stall right after it, before theirs.
// In the second program the schedule must wait for the first loads before it takes registers for
// their stalls: had it taken them all, the last load's stall would find none, and neither it nor
// the first loads (which it waits for) could ever be scheduled.
// Allocates `interlocks` interlock registers in `program` with the scheduling allocator on a
// processor of that many, and checks the allocated program computes what it computed before.
void ExpectInterlocksAllocatedAlike(Program* program, int interlocks) {
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  d.number_of_register_[OPERAND_REGISTER_Interlock] = interlocks;
  testing::EquivalenceOptions eq;
  eq.line_buffer_transfers = true;
  EXPECT_TRUE(testing::ExpectSameResults(d, program,
                                         [&](Program* p) {
                                           SchedulingAllocator allocator(d, p);
                                           allocator.AddRegisterType(OPERAND_REGISTER_Interlock, interlocks, true,
                                                                     RegisterAllocator::kGiveUp, 0, 0);
                                           allocator.Allocate();
                                         },
                                         {Image(*program)}, eq));
}

TEST(SchedulingAllocatorTest, NoMoreTransfersInFlightThanInterlockRegisters) {
  std::string buffers;
  std::string body;
  for (int i = 0; i < 6; ++i) {
    buffers += ".buffer __in" + std::to_string(i) + " IN[" + std::to_string(i) +
               "].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    body += "input.b16 t" + std::to_string(1 + i) + " <- __in" + std::to_string(i) + ", x, 1, 0, 1, y, 1, 0, 1, 0;\n";
  }
  buffers += ".buffer __out OUT[6].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  body += "add.b16 t20 <- t1, t2;\nadd.b16 t21 <- t20, t3;\nadd.b16 t22 <- t21, t4;\nadd.b16 t23 <- t22, t5;\n"
          "add.b16 t24 <- t23, t6;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t24;\n";
  for (const bool last_waits : {false, true}) {
    for (const int interlocks : {1, 2, 4, 5}) {
      SCOPED_TRACE(std::string(last_waits ? "the last load waits for the others, " : "") + std::to_string(interlocks) +
                   " interlocks");
      ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + buffers + body);
      testing::RunPass<TranslateInputOutputInstructions>(program.get());
      // Every load starts before the first stall.
      std::vector<Instruction*> loads;
      for (Instruction* inst : program->instructions()) {
        if (inst->Opcode() == OPCODE_ldsheet) loads.push_back(inst);
      }
      ASSERT_EQ(loads.size(), 6u);
      for (auto it = loads.rbegin(); it != loads.rend(); ++it) {
        program->Remove(*it);
        program->InsertBefore(program->instructions().front(), *it);
      }
      if (last_waits) {
        Instruction* last = loads.back();
        Instruction* stall = nullptr;
        for (Instruction* consumer : last->Output(0)->consumers_) {
          if (consumer->Opcode() == OPCODE_stall) stall = consumer;
        }
        ASSERT_NE(stall, nullptr) << last->ToString();
        program->Remove(stall);
        program->InsertAfter(last, stall);
        for (size_t i = 0; i + 1 < loads.size(); ++i) InsertDependency(OPERAND_DEPENDENCY_GlobalMemory, loads[i], last);
      }
      UpdateInstructionPositions(program.get());
      ASSERT_GT(MaxTransfersInFlight(*program), 4);
      ExpectInterlocksAllocatedAlike(program.get(), interlocks);
      EXPECT_LE(MaxTransfersInFlight(*program), interlocks) << program->ToString();
      for (const Instruction* inst : program->instructions()) {
        for (const Operand* output : inst->Outputs()) {
          if (output->IsRegister() && output->RegisterType() == OPERAND_REGISTER_Interlock) {
            EXPECT_LT(output->Index(), interlocks);
          }
        }
      }
    }
  }
}

// Loads started before a loop whose stalls come after it, as many as there are interlock registers,
// and a loop that loads too. Going backward the stalls come first; had they taken every register
// before the loop, which is scheduled whole, its load would find none and nothing could give one
// back. The loads before the loop go after it instead, and the program computes what it did.
TEST(SchedulingAllocatorTest, TransfersHeldAcrossALoopLeaveItARegister) {
  for (const int interlocks : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(interlocks) + " interlocks");
    std::string buffers;
    std::string before;
    std::string after = "mov.b16 t30 <- t7;\n";
    for (int i = 0; i <= interlocks; ++i) {
      buffers += ".buffer __in" + std::to_string(i) + " IN[" + std::to_string(i) +
                 "].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    }
    for (int i = 0; i < interlocks; ++i) {
      const std::string value = "t" + std::to_string(40 + i);
      before += "input.b16 " + value + " <- __in" + std::to_string(i) + ", x, 1, 0, 1, y, 1, 0, 1, 0;\n";
      after += "add.b16 t" + std::to_string(31 + i) + " <- t" + std::to_string(30 + i) + ", " + value + ";\n";
    }
    buffers += ".buffer __out OUT[" + std::to_string(interlocks + 1) +
               "].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    const std::string in_loop = "__in" + std::to_string(interlocks);
    const std::string text = "[k]\n!visa\n" + buffers + before +
                             "mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
                             "loop.b16 handle2, st2, null, null, t12 <- null, st1, 3, 1, t0;\n"
                             "  input.b16 t3 <- " + in_loop + ", x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                             "  add.b16 t6 <- t12, t3;\n"
                             "endloop.b16 null, st1, null, null, t7 <- handle2, st2, 3, 1, t6;\n" +
                             after + "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t" +
                             std::to_string(30 + interlocks) + ";\n";
    ProgramPtr program = ParseTestProgram(text);
    testing::RunPass<TranslateInputOutputInstructions>(program.get());
    // The stalls of the loads before the loop go right after it, with the moves of their values.
    UpdateInstructionPositions(program.get());
    Instruction* endloop = nullptr;
    for (Instruction* inst : program->instructions()) {
      if (inst->Opcode() == OPCODE_endloop) endloop = inst;
    }
    ASSERT_NE(endloop, nullptr);
    const Instruction* top = endloop->block_head()->block_head();
    std::vector<Instruction*> held;
    for (Instruction* inst : program->instructions()) {
      if (inst->Opcode() == OPCODE_stall && inst->block_head() == top && inst->position() < endloop->position() &&
          !inst->Inputs().empty() && inst->Input(0)->producer() != nullptr &&
          inst->Input(0)->producer()->Opcode() == OPCODE_ldsheet) {
        held.push_back(inst);
      }
    }
    ASSERT_EQ(held.size(), static_cast<size_t>(interlocks)) << program->ToString();
    for (Instruction* stall : held) {
      std::vector<Instruction*> readers;
      for (Operand* value : stall->Outputs()) {
        for (Instruction* reader : value->consumers_) readers.push_back(reader);
      }
      program->Remove(stall);
      program->InsertAfter(endloop, stall);
      for (Instruction* reader : readers) {
        ASSERT_EQ(reader->Opcode(), OPCODE_mmov) << reader->ToString();
        program->Remove(reader);
        program->InsertAfter(stall, reader);
      }
    }
    UpdateInstructionPositions(program.get());
    ASSERT_EQ(MaxTransfersInFlight(*program), interlocks + 1);
    ExpectInterlocksAllocatedAlike(program.get(), interlocks);
    EXPECT_LE(MaxTransfersInFlight(*program), interlocks) << program->ToString();
  }
}

// A stall that waits for two loads at once cannot be scheduled with one interlock register: with a
// refusal set the allocation is refused with the reason, not stopped by a fatal check.
TEST(SchedulingAllocatorTest, AStallWaitingForMoreTransfersThanRegistersIsRefused) {
  ProgramPtr program = ParseTestProgram(
      "[k]\n!visa\n"
      ".buffer __in0 IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __in1 IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __out OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __in0, x, 1, 0, 1, y, 1, 0, 1, 0;\ninput.b16 t2 <- __in1, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
      "add.b16 t3 <- t1, t2;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n");
  testing::RunPass<TranslateInputOutputInstructions>(program.get());
  std::vector<Instruction*> loads;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_ldsheet) loads.push_back(inst);
  }
  ASSERT_EQ(loads.size(), 2u);
  // Both loads first, the first one's stall waiting for the second load too.
  program->Remove(loads[1]);
  program->InsertAfter(loads[0], loads[1]);
  Instruction* stall = nullptr;
  for (Instruction* consumer : loads[0]->Output(0)->consumers_) {
    if (consumer->Opcode() == OPCODE_stall) stall = consumer;
  }
  ASSERT_NE(stall, nullptr);
  stall->AddInput(loads[1]->Output(0));
  UpdateInstructionPositions(program.get());
  StencilProcessorDescription d = testing::DefaultStencilProcessorDescription();
  for (const int interlocks : {1, 2}) {
    SCOPED_TRACE(std::to_string(interlocks) + " interlocks");
    ProgramPtr copy = ParseTestProgram(program->ToString());
    std::string refusal;
    SchedulingAllocator allocator(d, copy.get());
    allocator.AddRegisterType(OPERAND_REGISTER_Interlock, interlocks, true, RegisterAllocator::kGiveUp, 0, 0);
    allocator.set_refusal(&refusal);
    allocator.Allocate();
    EXPECT_EQ(allocator.refused(), interlocks == 1);
    if (interlocks == 1) {
      EXPECT_THAT(refusal, ::testing::HasSubstr("not all instructions were scheduled in backward scheduling"));
      EXPECT_THAT(refusal,
                  ::testing::HasSubstr("the interlock registers (1) cannot take the transfers in flight at stall"));
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_LE(MaxTransfersInFlight(*copy), 2);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Constraints

TEST(RegisterConstraintsTest, NamesFollowFromRelatedOperands) {
  // A loop-carried value: the register of the value after the loop pins all four block operands.
  {
    ParsedProgram p("mov.b16 t0 <- 0;\nmov.b16 st1 <- 0;\n"
                    "loop.b16 handle2, st2, null, null, t12 <- null, st1, 3, 1, t0;\n"
                    "  add.b16 t6 <- t12, 1;\n"
                    "endloop.b16 null, st1, null, null, t7 <- handle2, st2, 3, 1, t6;\n"
                    "add.b16 t8 <- t7, 1;\n");
    const StencilProcessorDescription d = Registers(8, 4);
    TestAllocator allocator(d, p.get());
    AddDataFiles(&allocator, d);
    allocator.PrepareProgram();
    Instruction* endloop = p.Find("endloop");
    allocator.SetCurrent(endloop);
    allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_Temp), endloop->Output(4), 3);
    for (Operand* operand : {p.Find("loop")->Input(4), p.Find("loop")->Output(4), endloop->Input(4), endloop->Output(4)}) {
      RegisterAllocator::ConstraintState state(&allocator);
      EXPECT_EQ(allocator.GetConstrainedName(&state, operand), 3) << operand->ToString();
    }
    allocator.ReleaseAll();
  }
  // An ldsheet's sheet outputs form a vector; each is paired with the input from 14 on.
  {
    ParsedProgram p(".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
                    "ldsheet.b16 interlock1, sheet1, sheet2, sheet3 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 20, "
                    "20, 0, 0, sheet4, sheet5, sheet6;\n"
                    "mov.b16 t1 <- 0;\n");
    const StencilProcessorDescription d = Registers(8, 4);
    TestAllocator allocator(d, p.get());
    allocator.AddRegisterType(OPERAND_REGISTER_Sheet, 16, false, RegisterAllocator::kFatal, 0, 0);
    UpdateInstructionPositions(p.get());
    Instruction* ldsheet = p.Find("ldsheet");
    allocator.CollectConstraints(ldsheet);
    allocator.SetCurrent(p.Find("mov"));
    allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_Sheet), ldsheet->Output(2), 7);
    const std::pair<Operand*, int> expected[] = {{ldsheet->Output(1), 6}, {ldsheet->Output(3), 8},
                                                 {ldsheet->Input(14), 6}, {ldsheet->Input(15), 7},
                                                 {ldsheet->Input(16), 8}};
    for (const auto& e : expected) {
      RegisterAllocator::ConstraintState state(&allocator);
      EXPECT_EQ(allocator.GetConstrainedName(&state, e.first), e.second) << e.first->ToString();
    }
    allocator.ReleaseAll();
  }
  // Predicates are named like the register they select with, past the Shift registers for Temps.
  {
    ParsedProgram p("sel.b16 t3 <- p1, t1, t2;\nsel.b16 s3 <- p2, s1, s2;\nsel.s.b16 st3 <- sp1, st1, st2;\n"
                    "sel.b16 t6 <- p4, t4, t5;\nmov.b16 t9 <- 0;\n");
    const StencilProcessorDescription d = Registers(8, 4);
    TestAllocator allocator(d, p.get());
    AddDataFiles(&allocator, d);
    allocator.AddRegisterType(OPERAND_REGISTER_Predicate, 12, true, RegisterAllocator::kMustMove, OPERAND_REGISTER_Spill, 0);
    allocator.AddRegisterType(OPERAND_REGISTER_ScalarPredicate, 8, true, RegisterAllocator::kMustMove,
                              OPERAND_REGISTER_ScalarSpill, 0);
    UpdateInstructionPositions(p.get());
    for (Instruction* inst : p->instructions()) allocator.CollectConstraints(inst);
    allocator.SetCurrent(p.Find("mov.b16 t9"));
    Instruction* sel_t = p.Find("sel.b16 t3");
    Instruction* sel_s = p.Find("sel.b16 s3");
    Instruction* sel_st = p.Find("sel.s.b16");
    Instruction* sel_p = p.Find("sel.b16 t6");
    allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_Temp), sel_t->Input(1), 2);
    allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_Shift), sel_s->Input(1), 2);
    allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_ScalarTemp), sel_st->Input(1), 2);
    allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_Predicate), sel_p->Input(0), 9);
    const std::pair<Operand*, int> expected[] = {
        {sel_t->Input(0), 2 + 4}, {sel_s->Input(0), 2}, {sel_st->Input(0), 2},
        // The naming is indexed under the predicate only: a named predicate does not name its register.
        {sel_p->Input(1), -1}};
    for (const auto& e : expected) {
      RegisterAllocator::ConstraintState state(&allocator);
      EXPECT_EQ(allocator.GetConstrainedName(&state, e.first), e.second) << e.first->ToString();
    }
    allocator.ReleaseAll();
  }
}

TEST(RegisterConstraintsTest, CyclesEndAndVectorBasesWaitForTheNextAssignment) {
  ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nmov.b16 t3 <- 3;\nmov.b16 t9 <- 0;\n");
  const StencilProcessorDescription d = Registers(8, 4);
  TestAllocator allocator(d, p.get());
  AddDataFiles(&allocator, d);
  UpdateInstructionPositions(p.get());
  Instruction* a = p.Find("mov.b16 t1");
  Instruction* b = p.Find("mov.b16 t2");
  Instruction* c = p.Find("mov.b16 t3");
  // Two equivalences over the same pair: each refers to the other.
  allocator.AddConstraint(new EquivalenceConstraint(a, {{a, true, 0}, {b, true, 0}}), {a->Output(0), b->Output(0)});
  allocator.AddConstraint(new EquivalenceConstraint(b, {{b, true, 0}, {a, true, 0}}), {b->Output(0), a->Output(0)});
  auto* vector = new VectorConstraint(c, {b->Output(0), c->Output(0)}, 1);
  allocator.AddConstraint(vector, {b->Output(0), c->Output(0)});
  allocator.SetCurrent(p.Find("mov.b16 t9"));
  const auto name = [&](const Operand* operand) {
    RegisterAllocator::ConstraintState state(&allocator);
    return allocator.GetConstrainedName(&state, operand);
  };
  EXPECT_EQ(name(a->Output(0)), -1);
  EXPECT_EQ(name(c->Output(0)), -1);
  EXPECT_EQ(vector->base(), -1);
  allocator.AllocateRegister(allocator.GetState(OPERAND_REGISTER_Temp), a->Output(0), 4);
  EXPECT_EQ(name(b->Output(0)), 4);
  // The vector tried at this epoch already: it waits for the next assignment.
  EXPECT_EQ(name(c->Output(0)), -1);
  allocator.BumpEpoch();
  EXPECT_EQ(name(c->Output(0)), 5);
  EXPECT_EQ(vector->base(), 4);
  {
    RegisterAllocator::ConstraintState state(&allocator);
    allocator.GetConstrainedName(&state, c->Output(0));
    EXPECT_EQ(state.vector_count_, 2);
    EXPECT_EQ(state.vector_position_, 1);
  }
  EXPECT_NE(vector->ToString().find("Vector(t2 t3 )"), std::string::npos) << vector->ToString();
  allocator.ReleaseAll();
}

// A vldpm's four sheets must be consecutive. Once the backward scan has placed the group's later
// members (sheet2 to sheet4 at 5 to 7, read again below), register 4 is held for sheet1, which the
// scan reaches at the vldpm: neither a single value nor another group's members take it while
// another register is free, and it is still taken when it is the only one left.
TEST(RegisterChoiceTest, AGroupsPlaceForItsLaterMemberIsHeld) {
  ParsedProgram p(".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
                  "vldpm.b16 s1 <- zero, memimm(255), s0, internal1, sheet1, sheet2, sheet3, sheet4;\n"
                  "ldsheet.b16 interlock1, sheet11, sheet12, sheet13, sheet14 <- __in, sx, sy, 0, spt, spf, spf, "
                  "spf, 0, 0, 20, 20, 0, 0;\n"
                  "mov.b16 t1 <- sheet9;\nmov.b16 t2 <- sheet10;\nmov.b16 t3 <- 0;\n");
  const StencilProcessorDescription d = Registers(8, 4);
  TestAllocator allocator(d, p.get());
  allocator.AddRegisterType(OPERAND_REGISTER_Sheet, 16, false, RegisterAllocator::kFatal, 0, 0);
  RegisterAllocator::RegisterTypeState* sheets = allocator.GetState(OPERAND_REGISTER_Sheet);
  UpdateInstructionPositions(p.get());
  Instruction* vldpm = p.Find("vldpm");
  Instruction* ldsheet = p.Find("ldsheet");
  allocator.CollectConstraints(vldpm);
  allocator.CollectConstraints(ldsheet);
  allocator.SetCurrent(p.Find("mov.b16 t3"));
  for (int k = 1; k < 4; ++k) allocator.AllocateRegister(sheets, vldpm->Input(4 + k), 4 + k);
  // A value freed from register 4 puts it at the front of the free list.
  Operand* earlier = Value(p.get(), "sheet9");
  allocator.AllocateRegister(sheets, earlier, 4);
  allocator.FreeRegister(sheets, earlier);
  ASSERT_EQ(sheets->available_regs_.front(), 4);
  Operand* single = Value(p.get(), "sheet10");
  EXPECT_NE(allocator.ChooseCheapestRegister(single, sheets), 4);
  // The free list from 1 on: bases 1 to 4 would cover register 4.
  sheets->available_regs_.remove(0);
  sheets->available_regs_.remove(4);
  sheets->available_regs_.push_back(4);
  const int base = allocator.ChooseVectorBase(ldsheet->Output(1), sheets, 4, 0, 1);
  EXPECT_TRUE(base + 3 < 4 || base > 4) << base;
  // With register 4 the only free one it is still given.
  std::vector<Operand*> fillers;
  while (sheets->available_regs_.size() > 1) {
    const int reg = sheets->available_regs_.front() == 4 ? sheets->available_regs_.back() : sheets->available_regs_.front();
    fillers.push_back(CreateRegisterOperand(OPERAND_REGISTER_Sheet, -1));
    allocator.AllocateRegister(sheets, fillers.back(), reg);
  }
  EXPECT_EQ(allocator.ChooseCheapestRegister(single, sheets), 4);
  allocator.ReleaseAll();
  for (Operand* filler : fillers) delete filler;
}

// A loop carries a sheet through slots that its block end fixes; inside the loop a vldpm's group of
// four sheets is made while that sheet is live, and the group's later members are read again
// after the carried sheet's last read. The backward scan places the group at its last member,
// before it reaches the carried sheet inside the loop: a base that gives another member the
// carried sheet's slot would meet it there, and in the file of fixed slots the run would be
// refused with most slots free. The group goes around it.
TEST(RegisterChoiceTest, AGroupAvoidsTheSlotAValueLiveBesideItMustHave) {
  ParsedProgram p("mmov.b16 sheet1 <- s0;\nmov.b16 st1 <- 0;\n"
                  "loop.b16 handle2, st2, null, null, sheet3 <- null, st1, 3, 1, sheet1;\n"
                  "  mmov.b16 sheet11 <- s0;\n  mmov.b16 sheet12 <- s0;\n  mmov.b16 sheet13 <- s0;\n"
                  "  mmov.b16 sheet14 <- s0;\n"
                  "  vldpm.b16 s1 <- zero, memimm(255), s0, internal1, sheet11, sheet12, sheet13, sheet14;\n"
                  "  mmov.b16 s2 <- sheet3;\n"
                  "  mmov.b16 s3 <- sheet12;\n  mmov.b16 s4 <- sheet13;\n  mmov.b16 s5 <- sheet14;\n"
                  "  mmov.b16 sheet4 <- s5;\n"
                  "endloop.b16 null, st1, null, null, sheet5 <- handle2, st2, 3, 1, sheet4;\n"
                  "mmov.b16 sheet6 <- s0;\nmmov.b16 sheet7 <- s0;\n"
                  "mmov.b16 s6 <- sheet5;\nmmov.b16 s7 <- sheet6;\nmmov.b16 s8 <- sheet7;\n");
  const StencilProcessorDescription d = Registers(8, 4);
  std::string refusal;
  {
    RegisterAllocator slots(d, p.get());
    slots.AddRegisterType(OPERAND_REGISTER_Sheet, 8, false, RegisterAllocator::kFatal, 0, 0);
    slots.set_refusal(&refusal);
    slots.Allocate();
  }
  EXPECT_EQ(refusal, "");
  Instruction* loop = p.Find("loop");
  Instruction* endloop = p.Find("endloop");
  const int64_t carried = endloop->Output(4)->Index();
  for (const Operand* operand : {loop->Input(4), loop->Output(4), endloop->Input(4)}) {
    EXPECT_EQ(operand->Index(), carried) << operand->ToString();
  }
  Instruction* vldpm = p.Find("vldpm");
  for (int k = 1; k < 4; ++k) EXPECT_EQ(vldpm->Input(4 + k)->Index(), vldpm->Input(4)->Index() + k) << p->ToString();
  UpdateInstructionPositions(p.get());
  EXPECT_EQ(SharedRegisters(*p.get(), OPERAND_REGISTER_Sheet), std::vector<std::string>()) << p->ToString();
}

// A loop carries a spill slot that its block end fixes. Inside the loop v is stored before the
// carried value's read and read after it, beside it; w is stored after that read and read after
// the next value's store, beside v and beside the next value. In two fixed slots no placement
// exists (v beside the carried value, w beside v and beside the next value, which share a slot).
// The backward scan meets v's read where the carried slot is the only free one: a slot fixed to a
// value live beside v is no choice, so v goes to the sheet file when it may, and the run is
// refused at v, saying so, when it may not. Taking the slot failed later, at the carried value's
// read, with slots free.
TEST(RegisterChoiceTest, AValueNeverTakesASlotFixedToAValueLiveBesideIt) {
  constexpr char kProgram[] =
      "mmov.b16 spill1 <- s0;\nmov.b16 st1 <- 0;\n"
      "loop.b16 handle2, st2, null, null, spill3 <- null, st1, 3, 1, spill1;\n"
      "  mmov.b16 spill10 <- s0;\n"
      "  mmov.b16 s2 <- spill3;\n"
      "  mmov.b16 spill11 <- s1;\n"
      "  mmov.b16 s3 <- spill10;\n"
      "  mmov.b16 spill4 <- s2;\n"
      "  mmov.b16 s4 <- spill11;\n"
      "endloop.b16 null, st1, null, null, spill5 <- handle2, st2, 3, 1, spill4;\n"
      "mmov.b16 s6 <- spill5;\n";
  struct Case {
    bool retype;
    const char* refusal;
  };
  for (const Case& c : {Case{true, ""},
                        Case{false, "program p needs more Spill slots than the stencil processor has at mmov.b16 s3 "
                                    "<- spill10 (1 of 2 hold live values; 1 free slot is fixed to a value live beside "
                                    "spill10)"}}) {
    SCOPED_TRACE(c.retype ? "retyping" : "no retyping");
    ParsedProgram p(kProgram);
    const StencilProcessorDescription d = Registers(8, 4);
    std::string refusal;
    {
      RegisterAllocator slots(d, p.get());
      slots.AddRegisterType(OPERAND_REGISTER_Sheet, 1, false, RegisterAllocator::kFatal, 0, 0);
      slots.AddRegisterType(OPERAND_REGISTER_Spill, 2, false, RegisterAllocator::kFatal, 0, OPERAND_REGISTER_Sheet);
      slots.set_retype_registers(c.retype);
      slots.set_refusal(&refusal);
      slots.Allocate();
    }
    EXPECT_EQ(refusal, c.refusal);
    if (!c.retype) continue;
    Instruction* loop = p.Find("loop");
    Instruction* endloop = p.Find("endloop");
    const int64_t carried = endloop->Output(4)->Index();
    for (const Operand* operand : {loop->Input(4), loop->Output(4), endloop->Input(4)}) {
      EXPECT_EQ(operand->Index(), carried) << operand->ToString();
    }
    // One of v and w moved to the sheet file; nothing shares a slot while live.
    const Operand* v = p.Find("mmov.b16 s3")->Input(0);
    const Operand* w = p.Find("mmov.b16 s4")->Input(0);
    EXPECT_NE(v->RegisterType() == OPERAND_REGISTER_Sheet, w->RegisterType() == OPERAND_REGISTER_Sheet)
        << p->ToString();
    UpdateInstructionPositions(p.get());
    EXPECT_EQ(SharedRegisters(*p.get(), OPERAND_REGISTER_Spill), std::vector<std::string>()) << p->ToString();
    EXPECT_EQ(SharedRegisters(*p.get(), OPERAND_REGISTER_Sheet), std::vector<std::string>()) << p->ToString();
  }
}

// ---------------------------------------------------------------------------------------------
// Renaming and spilling

// v (t1) is live across the instruction `add t3 <- t2, 1`, whose input is forced into v's register.
constexpr char kForced[] = "mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nadd.b16 t3 <- t2, 1;\nadd.b16 t4 <- t1, t3;\n";

TEST(RenamingTest, ALiveValueMovesWithACopyWhenARegisterIsFree) {
  ParsedProgram p(kForced);
  const StencilProcessorDescription d = Registers(3, 2);
  {
    TestAllocator allocator(d, p.get());
    AddDataFiles(&allocator, d);
    UpdateInstructionPositions(p.get());
    allocator.PrepareProgram();
    Instruction* inst = p.Find("add.b16 t3");
    Instruction* definition = p.Find("mov.b16 t1");
    Operand* v = Value(p.get(), "t1");
    allocator.ScanDownTo(inst);
    RegisterAllocator::RegisterTypeState* temps = allocator.GetState(OPERAND_REGISTER_Temp);
    const int v_reg = static_cast<int>(v->Index());
    // The scan at the instruction: its output goes, and its input is forced into v's register.
    allocator.FreeRegister(temps, inst->Output(0));
    ASSERT_TRUE(allocator.RenameOperand(temps, inst, 0, v_reg));
    EXPECT_EQ(inst->Input(0)->Index(), v_reg);
    Instruction* copy = p->Next(inst);
    ASSERT_EQ(copy->Opcode(), OPCODE_copy) << p->ToString();
    EXPECT_EQ(copy->Output(0), v);
    EXPECT_NE(copy->Input(0)->Index(), v_reg);
    EXPECT_EQ(copy->Input(0)->id(), v->id());  // the replacement carries the value's id
    EXPECT_EQ(definition->Output(0), copy->Input(0));
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_mmov), 0);
    allocator.MarkDirty();
    allocator.ScanFrom(inst);
  }
}

TEST(RenamingTest, ALiveValueIsSpilledWhenTheFreeRegistersWereLastWrittenByTheInstruction) {
  ParsedProgram p(kForced);
  const StencilProcessorDescription d = Registers(2, 2);
  {
    TestAllocator allocator(d, p.get());
    AddDataFiles(&allocator, d);
    allocator.PrepareProgram();
    Instruction* inst = p.Find("add.b16 t3");
    Instruction* definition = p.Find("mov.b16 t1");
    Operand* v = Value(p.get(), "t1");
    allocator.ScanDownTo(inst);
    RegisterAllocator::RegisterTypeState* temps = allocator.GetState(OPERAND_REGISTER_Temp);
    const int v_reg = static_cast<int>(v->Index());
    allocator.FreeRegister(temps, inst->Output(0));  // its register was last written here
    ASSERT_TRUE(allocator.RenameOperand(temps, inst, 0, v_reg));
    // Stored right after its definition, filled right before the instruction after this one.
    Instruction* store = p->Next(definition);
    ASSERT_EQ(store->Opcode(), OPCODE_mmov) << p->ToString();
    EXPECT_EQ(store->Output(0)->RegisterType(), OPERAND_REGISTER_Spill);
    Instruction* fill = p->Next(inst);
    ASSERT_EQ(fill->Opcode(), OPCODE_mmov) << p->ToString();
    EXPECT_EQ(fill->Input(0), store->Output(0));
    EXPECT_EQ(fill->Output(0), v);
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_copy), 0);
    allocator.ScanFrom(inst);
  }
}

TEST(RenamingTest, TheFillOfAValueReadAfterTheLoopGoesAfterTheLoop) {
  ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 st1 <- 0;\n"
                  "loop.b16 handle2, st2 <- null, st1, 2, 1;\n"
                  "  mov.b16 t2 <- 2;\n  add.b16 t3 <- t2, 1;\n  add.b16 t5 <- t3, 1;\n"
                  "endloop.b16 null, st1 <- handle2, st2, 2, 1;\n"
                  "add.b16 t4 <- t1, 1;\n");
  const StencilProcessorDescription d = Registers(3, 2);
  TestAllocator allocator(d, p.get());
  AddDataFiles(&allocator, d);
  UpdateInstructionPositions(p.get());
  Instruction* inst = p.Find("add.b16 t3");
  Operand* v = Value(p.get(), "t1");
  const RegisterAllocator::SplitPoints split = allocator.FindSplitPoints(inst, v);
  EXPECT_EQ(split.spill_after, p.Find("mov.b16 t1"));
  EXPECT_EQ(split.fill_before, p.Find("add.b16 t4"));  // the instruction after the loop's end
  // Without a later use there is nothing to fill.
  const RegisterAllocator::SplitPoints last = allocator.FindSplitPoints(p.Find("add.b16 t4"), Value(p.get(), "t3"));
  EXPECT_EQ(last.fill_before, nullptr);
  EXPECT_EQ(last.spill_after, p.Find("add.b16 t5"));
  // A value nobody reads is stored after its definition.
  const RegisterAllocator::SplitPoints unread = allocator.FindSplitPoints(p.Find("add.b16 t4"), Value(p.get(), "t5"));
  EXPECT_EQ(unread.spill_after, p.Find("add.b16 t5"));
  EXPECT_EQ(unread.fill_before, nullptr);
}

TEST(RenamingTest, ANextUseInABlockBesideTheInstructionIsFilledAtTheirCommonLevel) {
  // t1's next use lies in the second loop, which does not enclose the instruction in the first one
  // (t1 reaches it without an import): the fill goes after the first loop, at the level of both.
  ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 st1 <- 0;\n"
                  "loop.b16 handle2, st2 <- null, st1, 2, 1;\n"
                  "  mov.b16 t2 <- 2;\n  add.b16 t3 <- t2, 1;\n"
                  "endloop.b16 null, st1 <- handle2, st2, 2, 1;\n"
                  "mov.b16 st3 <- 0;\n"
                  "loop.b16 handle4, st4 <- null, st3, 2, 1;\n"
                  "  add.b16 t4 <- t1, 1;\n"
                  "endloop.b16 null, st3 <- handle4, st4, 2, 1;\n");
  const StencilProcessorDescription d = Registers(3, 2);
  RegisterAllocator allocator(d, p.get());
  UpdateInstructionPositions(p.get());
  const RegisterAllocator::SplitPoints split = allocator.FindSplitPoints(p.Find("add.b16 t3"), Value(p.get(), "t1"));
  EXPECT_EQ(split.spill_after, p.Find("mov.b16 t1"));
  EXPECT_EQ(split.fill_before, p.Find("mov.b16 st3"));
}

// Three Shift values live after the instruction that reads two of them and writes the third, with two
// Shift registers: a store after that reader would find both registers taken again, so the store of
// the spilled input goes right before the reader, which holds the value in its register anyway.
TEST(RenamingTest, AStoreWhereTheFileIsAsFullGoesBeforeTheLatestReader) {
  ParsedProgram p("mov.b16 s1 <- 1;\nmov.b16 s2 <- 2;\nadd.b16 s3 <- s1, s2;\n"
                  "add.b16 t4 <- s1, s3;\nadd.b16 t5 <- t4, s2;\nadd.b16 t6 <- t5, 1;\n");
  const StencilProcessorDescription d = Registers(3, 2);
  TestAllocator allocator(d, p.get());
  AddDataFiles(&allocator, d);
  Instruction* reader = p.Find("add.b16 s3");
  Instruction* later_reader = p.Find("add.b16 t5");
  allocator.Allocate();
  Instruction* store = p->Previous(reader);
  ASSERT_TRUE(store != nullptr && store->Opcode() == OPCODE_mmov) << p->ToString();
  EXPECT_EQ(store->Output(0)->RegisterType(), OPERAND_REGISTER_Sheet);
  EXPECT_EQ(store->Input(0), reader->Input(1)) << p->ToString();
  Instruction* fill = p->Previous(later_reader);
  ASSERT_EQ(fill->Opcode(), OPCODE_mmov) << p->ToString();
  EXPECT_EQ(fill->Input(0), store->Output(0));
  EXPECT_EQ(fill->Output(0), later_reader->Input(1));
  EXPECT_EQ(CountOpcode(p.get(), OPCODE_mmov), 2) << p->ToString();
}

TEST(RenamingDeathTest, PoliciesOfPredicatesAndInterlocks) {
  // An Interlock register that is taken: the attempt fails and nothing changes.
  {
    ParsedProgram p("mov.b16 t1 <- 1;\nmov.b16 t2 <- 2;\nadd.b16 t3 <- t2, t1;\n");
    const StencilProcessorDescription d = Registers(2, 2);
    TestAllocator allocator(d, p.get());
    allocator.AddRegisterType(OPERAND_REGISTER_Temp, 2, true, RegisterAllocator::kGiveUp, 0, 0);
    UpdateInstructionPositions(p.get());
    Instruction* inst = p.Find("add.b16 t3");
    allocator.SetCurrent(inst);
    RegisterAllocator::RegisterTypeState* state = allocator.GetState(OPERAND_REGISTER_Temp);
    allocator.AllocateRegister(state, inst->Input(1), 0);
    const std::string before = p->ToString();
    EXPECT_FALSE(allocator.RenameOperand(state, inst, 0, 0));
    EXPECT_EQ(p->ToString(), before);
    EXPECT_EQ(inst->Input(0)->Index(), 2);
    allocator.ReleaseAll();
  }
  // A Predicate value that cannot move (no free register) is fatal.
  EXPECT_DEATH(
      {
        ParsedProgram p("slt.b16 p1 <- t8, 1;\nslt.b16 p2 <- t9, 2;\nsel.b16 t3 <- p2, t8, t9;\nsel.b16 t4 <- p1, t3, t9;\n");
        const StencilProcessorDescription d = Registers(2, 2);
        TestAllocator allocator(d, p.get());
        allocator.AddRegisterType(OPERAND_REGISTER_Predicate, 1, true, RegisterAllocator::kMustMove, OPERAND_REGISTER_Spill, 0);
        UpdateInstructionPositions(p.get());
        Instruction* inst = p.Find("sel.b16 t3");
        allocator.SetCurrent(inst);
        RegisterAllocator::RegisterTypeState* state = allocator.GetState(OPERAND_REGISTER_Predicate);
        allocator.AllocateRegister(state, Value(p.get(), "p1"), 0);
        allocator.RenameOperand(state, inst, 0, 0);
      },
      "RenameConflictingOperand\\(state, inst, conflicting\\)");
}

TEST(LoopImportSpillingTest, ReadOnlyImportsGoFirstUntilTwoRegistersAreLeft) {
  const struct {
    int pure;
    int carried;
    int temps;
    int pure_spilled;
    int carried_spilled;
  } cases[] = {
      {2, 2, 4, 2, 0},  // 4 imports, keep 2: both read-only ones go
      {3, 2, 5, 2, 0},  // keep 3: the third read-only import stays
      {1, 3, 4, 1, 1},  // then the loop-carried ones, in import order
      {0, 2, 2, 0, 2},  // fewer than two registers left for the body: every import goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pure) + " read-only, " + std::to_string(c.carried) + " carried, " +
                 std::to_string(c.temps) + " Temps");
    std::string defs;
    std::string loop_outputs;
    std::string loop_inputs;
    std::string end_outputs;
    std::string end_inputs;
    std::string body;
    std::string after = "mov.b16 t90 <- 0;\n";
    int last = 90;
    for (int i = 0; i < c.pure; ++i) {
      const std::string v = "t" + std::to_string(10 + i);
      defs += "mov.b16 " + v + " <- " + std::to_string(3 + i) + ";\n";
      loop_outputs += ", null";
      loop_inputs += ", " + v;
      end_outputs += ", null";
      end_inputs += ", " + v;
      body += "  add.b16 t" + std::to_string(30 + i) + " <- " + v + ", st2;\n  add.b16 t" + std::to_string(60 + i) +
              " <- t" + std::to_string(30 + i) + ", 1;\n";
      after += "add.b16 t" + std::to_string(last + 1) + " <- t" + std::to_string(last) + ", " + v + ";\n";
      ++last;
    }
    for (int i = 0; i < c.carried; ++i) {
      const std::string v = "t" + std::to_string(20 + i);
      defs += "mov.b16 " + v + " <- " + std::to_string(7 + i) + ";\n";
      loop_outputs += ", t" + std::to_string(40 + i);
      loop_inputs += ", " + v;
      end_outputs += ", t" + std::to_string(70 + i);
      end_inputs += ", t" + std::to_string(50 + i);
      body += "  add.b16 t" + std::to_string(50 + i) + " <- t" + std::to_string(40 + i) + ", st2;\n";
      after += "add.b16 t" + std::to_string(last + 1) + " <- t" + std::to_string(last) + ", t" + std::to_string(70 + i) +
               ";\n";
      ++last;
    }
    const std::string text = "[k]\n!visa\n" + std::string(kBuffers) + defs + "mov.b16 st1 <- 0;\n" +
                             "loop.b16 handle2, st2, null, null" + loop_outputs + " <- null, st1, 3, 1" + loop_inputs +
                             ";\n" + body + "endloop.b16 null, st1, null, null" + end_outputs + " <- handle2, st2, 3, 1" +
                             end_inputs + ";\n" + after + Output("t" + std::to_string(last));
    ProgramPtr program = ParseTestProgram(text);
    const StencilProcessorDescription d = Registers(c.temps, 2);
    {
      TestAllocator allocator(d, program.get());
      AddDataFiles(&allocator, d);
      allocator.PrepareProgram();
      Instruction* loop = nullptr;
      for (Instruction* inst : program->instructions()) {
        if (inst->Opcode() == OPCODE_loop) loop = inst;
      }
      int pure_left = 0;
      int carried_left = 0;
      int slots = 0;
      for (int i = GetBlockImportIndex(loop); i < static_cast<int>(loop->Inputs().size()); ++i) {
        const Operand* input = loop->Input(i);
        if (input->IsRegister() && input->RegisterType() == OPERAND_REGISTER_Temp) {
          (IsPureLoopImport(loop, i) ? pure_left : carried_left) += 1;
        }
        slots += input->IsRegister() && input->RegisterType() == OPERAND_REGISTER_Spill ? 1 : 0;
      }
      EXPECT_EQ(pure_left, c.pure - c.pure_spilled) << program->ToString();
      EXPECT_EQ(carried_left, c.carried - c.carried_spilled) << program->ToString();
      EXPECT_EQ(slots, c.pure_spilled + c.carried_spilled) << program->ToString();
      allocator.ReleaseAll();
    }
    // The whole allocation with these imports computes what the program computed.
    ProgramPtr fresh = ParseTestProgram(text);
    testing::EquivalenceOptions eq;
    eq.line_buffer_transfers = true;
    EXPECT_TRUE(testing::ExpectSameResults(
        d, fresh.get(),
        [&](Program* p) {
          RegisterAllocator registers(d, p);
          AddDataFiles(&registers, d);
          registers.Allocate();
          RegisterAllocator slots(d, p);
          slots.AddRegisterType(OPERAND_REGISTER_Spill, 32, false, RegisterAllocator::kFatal, 0, 0);
          slots.AddRegisterType(OPERAND_REGISTER_Sheet, 8, false, RegisterAllocator::kFatal, 0, 0);
          slots.Allocate();
        },
        {Image(*fresh)}, eq))
        << fresh->ToString();
  }
}

// The pairs (a, b) of instructions, by their "order_id" annotations, such that b comes after a
// through values or dependencies; (a, a) for every instruction that has one but no def (a def in a
// removed instruction's place is no instruction of the program's computation).
std::set<std::pair<std::string, std::string>> Orders(const Program& program) {
  std::set<std::pair<std::string, std::string>> orders;
  for (const Instruction* inst : program.instructions()) {
    const auto id = inst->annotations().find("order_id");
    if (id == inst->annotations().end() || inst->Opcode() == OPCODE_def) continue;
    orders.insert({id->second, id->second});
    std::set<const Instruction*> seen;
    std::vector<const Instruction*> pending = {inst};
    while (!pending.empty()) {
      const Instruction* from = pending.back();
      pending.pop_back();
      for (const Operand* output : from->Outputs()) {
        for (const Instruction* consumer : output->consumers_) {
          if (!seen.insert(consumer).second) continue;
          pending.push_back(consumer);
          const auto other = consumer->annotations().find("order_id");
          if (other != consumer->annotations().end() && consumer->Opcode() != OPCODE_def) {
            orders.insert({id->second, other->second});
          }
        }
      }
    }
  }
  return orders;
}

// The registers of the data file operands among `operands`, by name.
std::set<std::string> DataRegisters(const std::vector<Operand*>& operands) {
  std::set<std::string> names;
  for (const Operand* operand : operands) {
    if (operand == nullptr || !operand->IsRegister() || !operand->IsData()) continue;
    const int type = operand->RegisterType();
    if (type == OPERAND_REGISTER_Temp || type == OPERAND_REGISTER_Shift || type == OPERAND_REGISTER_ScalarTemp) {
      names.insert(operand->ToString());
    }
  }
  return names;
}

TEST(SpillCleanUpTest, AStoreOfAValueJustFilledBecomesADef) {
  // `defs`: the store's and, where the store was the fill's only reader, the fill's (a register
  // write nobody reads would be ordered before no later write of the register).
  const struct {
    const char* what;
    const char* program;
    bool removed;
    int defs;
  } cases[] = {
      {"stored, filled, stored again",
       "mov.b16 t1 <- 1;\nmmov.b16 spill1 <- t1;\nmmov.b16 t2 <- spill1;\nmmov.b16 spill2 <- t2;\n"
       "mmov.b16 t3 <- spill2;\nadd.b16 t4 <- t3, 1;\nmmov.b16 spill9 <- t4;\n",
       true, 2},
      {"the register is read before the fill and written after the store",
       "mov.b16 t1 <- 1;\nmmov.b16 spill1 <- t1;\nmov.b16 t2 <- 7;\nadd.b16 t5, rsdep1 <- t2, 1;\n"
       "mmov.b16 t2 <- spill1, rsdep1;\nmmov.b16 spill2, rsdep2 <- t2;\nmov.b16 t2 <- 9, rsdep2;\n"
       "mmov.b16 t3 <- spill2;\nadd.b16 t4 <- t3, t2;\nadd.b16 t6 <- t4, t5;\nmmov.b16 spill9 <- t6;\n",
       true, 2},
      {"the filled value is read beside the store",
       "mov.b16 t1 <- 1;\nmmov.b16 spill1 <- t1;\nmmov.b16 t2 <- spill1;\nmmov.b16 spill2 <- t2;\n"
       "add.b16 t5 <- t2, 2;\nmmov.b16 t3 <- spill2;\nadd.b16 t4 <- t3, t5;\nmmov.b16 spill9 <- t4;\n",
       true, 1},
      {"the slot was never stored",
       "mmov.b16 t2 <- spill1;\nmmov.b16 spill2 <- t2;\nmmov.b16 t3 <- spill2;\nadd.b16 t4 <- t3, 1;\n"
       "mmov.b16 spill9 <- t4;\n",
       false, 0},
      {"another slot type", "mov.b16 s1 <- 1;\nmmov.b16 sheet1 <- s1;\nmmov.b16 t2 <- sheet1;\nmmov.b16 spill2 <- t2;\n"
                            "mmov.b16 t3 <- spill2;\nadd.b16 t4 <- t3, 1;\nmmov.b16 spill9 <- t4;\n",
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(c.program);
    Instruction* last_fill = p.Find("mmov.b16 t3");
    Operand* older = p.Find("mmov.b16 t2")->Input(0);
    const StencilProcessorDescription d = Registers(4, 2);
    // Every instruction that stays and reads or writes a register before a later write of it stays
    // ordered before that write (through values or dependencies): a register's reuse hangs on it.
    int id = 0;
    for (Instruction* inst : p->instructions()) inst->annotations()["order_id"] = std::to_string(id++);
    const std::set<std::pair<std::string, std::string>> orders = Orders(*p.get());
    RegisterAllocator allocator(d, p.get());
    allocator.OptimizeSpills();
    const std::set<std::pair<std::string, std::string>> kept = Orders(*p.get());
    std::map<std::string, const Instruction*> staying;
    for (const Instruction* inst : p->instructions()) {
      if (inst->Opcode() != OPCODE_def) staying[inst->annotations().at("order_id")] = inst;
    }
    for (const auto& [before, after] : orders) {
      if (before == after || !staying.count(before) || !staying.count(after)) continue;
      const std::set<std::string> written = DataRegisters(staying[after]->Outputs());
      std::set<std::string> touched = DataRegisters(staying[before]->Inputs());
      for (const std::string& r : DataRegisters(staying[before]->Outputs())) touched.insert(r);
      if (!std::any_of(written.begin(), written.end(), [&](const std::string& r) { return touched.count(r) != 0; })) {
        continue;
      }
      EXPECT_TRUE(kept.count({before, after}))
          << staying[before]->ToString() << " no longer comes before " << staying[after]->ToString() << " in\n"
          << p->ToString();
    }
    const std::string text = p->ToString();
    EXPECT_EQ(text.find("mmov.b16 spill2 <- t2") == std::string::npos, c.removed) << text;
    EXPECT_EQ(text.find("mmov.b16 t2 <- ") == std::string::npos, c.defs == 2) << text;
    EXPECT_EQ(CountOpcode(p.get(), OPCODE_def), c.defs);
    EXPECT_EQ(UnreadRegisterWrites(*p.get()), std::vector<std::string>()) << p->ToString();
    if (c.removed) { EXPECT_EQ(last_fill->Input(0), older) << p->ToString(); }
  }
}

TEST(RetypingTest, OnlyUnconstrainedPlainValuesMoveToTheOtherFile) {
  const struct {
    const char* what;
    const char* program;
    const char* value;
    bool retyped;
  } cases[] = {
      {"plain Temp", "mov.b16 t1 <- 1;\nadd.b16 t2 <- t1, 1;\n", "t1", true},
      {"read by rdnx", "mov.b16 t1 <- 1;\nrdnx.b16 s2 <- t1;\n", "t1", false},
      {"a Shift value", "mov.b16 s1 <- 1;\nadd.b16 t2 <- s1, 1;\n", "s1", false},
      {"made by a copy", "mov.b16 t0 <- 1;\ncopy.b16 t1 <- t0;\nadd.b16 t2 <- t1, 1;\n", "t1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedProgram p(c.program);
    // No Temp register is free, the Shift file has some.
    const StencilProcessorDescription d = Registers(0, 2);
    TestAllocator allocator(d, p.get());
    AddDataFiles(&allocator, d);
    allocator.set_retype_registers(true);
    UpdateInstructionPositions(p.get());
    Operand* value = Value(p.get(), c.value);
    Instruction* producer = value->producer_;
    RegisterAllocator::RegisterTypeState* state = allocator.GetState(value->RegisterType());
    EXPECT_EQ(allocator.TryRetype(state, value), c.retyped);
    EXPECT_EQ(producer->Output(0)->RegisterType(), c.retyped ? OPERAND_REGISTER_Shift : value->RegisterType());
  }
}

// A value written by a fused pair moves to the other file in the pair's members too: a member that
// kept the old operand would write a register of the old file (and hold an operand the retyping
// released, which the deletion of a refused program then read).
TEST(RetypingTest, AFusedPairsValueMovesInItsMembersToo) {
  // Only the add and the sub pair: every other value has two readers or a multiply reads it.
  ParsedProgram p(
      "mov.b16 t20 <- 1;\nmov.b16 t21 <- 2;\nmov.b16 t22 <- 3;\nadd.b16 t1 <- t20, t21;\nsub.b16 t2 <- t1, t22;\n"
      "mul.b16 t3 <- t2, t20;\nmul.b16 t4 <- t2, t21;\nmul.b16 t5 <- t20, t22;\n");
  testing::RunPass<InstructionFusion>(p.get());
  Instruction* fused = nullptr;
  for (Instruction* inst : p->instructions()) {
    if (inst->Opcode() == OPCODE_FUSED) fused = inst;
  }
  ASSERT_NE(fused, nullptr) << p->ToString();
  const StencilProcessorDescription d = Registers(0, 2);
  TestAllocator allocator(d, p.get());
  AddDataFiles(&allocator, d);
  allocator.set_retype_registers(true);
  UpdateInstructionPositions(p.get());
  Operand* value = Value(p.get(), "t2");
  ASSERT_EQ(value->producer_, fused);
  // The members' outputs that are the pair's own (the first member's bypass is not).
  std::vector<std::pair<Instruction*, int>> written;
  for (Instruction* member : fused->Slots()) {
    for (int o = 0; o < static_cast<int>(member->Outputs().size()); ++o) {
      if (member->Output(o) == value) written.push_back({member, o});
    }
  }
  ASSERT_FALSE(written.empty()) << fused->ToString();
  const int index = fused->GetOutputIndex(value);
  ASSERT_TRUE(allocator.TryRetype(allocator.GetState(OPERAND_REGISTER_Temp), value));
  const Operand* retyped = fused->Output(index);
  EXPECT_EQ(retyped->RegisterType(), OPERAND_REGISTER_Shift);
  for (const auto& [member, o] : written) EXPECT_EQ(member->Output(o), retyped) << "output " << o << " of a member";
}

}  // namespace
}  // namespace translation
