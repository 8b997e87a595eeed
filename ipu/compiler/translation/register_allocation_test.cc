// The register allocator of the back end: the scan's register choice, constraints, renaming and
// spilling on small fixtures, and whole lowered programs allocated against small register files
// that must compute on the stencil core what they computed before allocation.
#include "ipu/compiler/translation/register_allocation.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/vliw_scheduler.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/instruction_bundling.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

// ---------------------------------------------------------------------------------------------
// Whole programs

constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-2..2][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Offsets have to stay within the -2..2 window that kBuffers declares for __in in both directions.
// For example, t1 with x = -1 and y = 0 gives "input.b16 t1 <- __in, x, 1, -1, 1, y, 1, 0, 1, 0;".
std::string Input(const std::string& reg, int x, int y) {
  return "input.b16 " + reg + " <- __in, x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
         ", 1, 0;\n";
}

std::string Output(const std::string& value) {
  return "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + value + ";\n";
}

// Gives each input buffer a 40 by 40 patch of pixels, from -8 to 31 in both directions. The first
// field of a pixel is the buffer's index in io_buffers(), so the loop counts output buffers too,
// even though it skips them.
testing::CoreInputRow Image(const Program& program) {
  testing::CoreInputRow row;
  for (size_t b = 0; b < program.io_buffers().size(); ++b) {
    const InputOutputBuffer& buffer = program.io_buffers()[b];
    if (buffer.type_ != IO_INPUT) continue;
    for (int64_t y = -8; y < 32; ++y) {
      for (int64_t x = -8; x < 32; ++x) {
        const int64_t gx = x + buffer.min_offset_x_;
        const int64_t gy = y + buffer.min_offset_y_;
        // The value depends on the position after the buffer's minimum offset is added, and the
        // mask keeps it in 0 to 1023. At gx = 1, gy = 2 it is 7 + 26 + 2 + 300 = 335, while gx =
        // 2, gy = 1 gives 14 + 13 + 2 + 300 = 329, so taps that get mixed up can change the
        // result.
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
  // Predicates grow and shrink with the data registers: 3 temps and 2 shifts give 5. The scalar
  // files stay at 6 in all settings, so the pressure varies only in the other files.
  d.number_of_register_[OPERAND_REGISTER_Predicate] = temps + shifts;
  d.number_of_register_[OPERAND_REGISTER_ScalarTemp] = 6;
  d.number_of_register_[OPERAND_REGISTER_ScalarPredicate] = 6;
  d.number_of_register_[OPERAND_REGISTER_Interlock] = interlocks;
  return d;
}

// The allocation phases in the back end's order: interlocks inside a backward schedule, the data
// registers, the predicates, and the spill slots.
void AllocateAll(Program* program, const StencilProcessorDescription& d, bool retype) {
  const auto count = [&](int type) { return static_cast<int>(d.number_of_register_[type]); };
  {
    // Each phase has its own scope, so one allocator is gone before the next starts. Interlocks
    // name no spill type and pass kGiveUp instead, unlike the data registers and predicates below.
    SchedulingAllocator interlocks(d, program);
    interlocks.AddRegisterType(OPERAND_REGISTER_Interlock, count(OPERAND_REGISTER_Interlock), true,
                               RegisterAllocator::kGiveUp, 0, 0);
    interlocks.Allocate();
  }
  {
    RegisterAllocator registers(d, program);
    // Temps and shifts go through one allocator, and each names the other in its last argument,
    // while scalar temps name no partner. Their spill types differ as well: temps go to Spill and
    // shifts to Sheet, and both get their slots only in the last phase.
    registers.AddRegisterType(OPERAND_REGISTER_Temp, count(OPERAND_REGISTER_Temp), true, 0, OPERAND_REGISTER_Spill,
                              OPERAND_REGISTER_Shift);
    registers.AddRegisterType(OPERAND_REGISTER_Shift, count(OPERAND_REGISTER_Shift), true, 0, OPERAND_REGISTER_Sheet,
                              OPERAND_REGISTER_Temp);
    registers.AddRegisterType(OPERAND_REGISTER_ScalarTemp, count(OPERAND_REGISTER_ScalarTemp), true, 0,
                              OPERAND_REGISTER_ScalarSpill, 0);
    registers.set_retype_registers(retype);
    registers.set_optimize_spills(true);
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
    // This phase has to come last, because the two before it create the spilled values whose slots
    // are picked here. SmallDescription leaves these three counts at their defaults, so the room
    // for spills doesn't shrink with the register files.
    RegisterAllocator slots(d, program);
    slots.AddRegisterType(OPERAND_REGISTER_Sheet, count(OPERAND_REGISTER_Sheet), false, 1, 0, 0);
    slots.AddRegisterType(OPERAND_REGISTER_Spill, count(OPERAND_REGISTER_Spill), false, 1, 0, OPERAND_REGISTER_Sheet);
    slots.AddRegisterType(OPERAND_REGISTER_ScalarSpill, count(OPERAND_REGISTER_ScalarSpill), false, 1, 0, 0);
    slots.set_retype_registers(retype);
    slots.Allocate();
  }
}

// The back-end phases after allocation: fusion, bundling and VLIW packing.
void Pack(Program* program) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  const TranslatorOptions options;
  testing::RunPass<InstructionFusion>(program);
  testing::RunPass<InstructionBundling>(program, description, options);
  VliwifyProgram(description, options, program);
  program->set_type(1);
}

// The body holds instructions only; the test puts the program header and kBuffers in front of it.
// The flag is looked at just for the setting with 3 temps, and false there means that nothing is
// claimed about spilling, not that the kernel must do without it.
struct Kernel {
  const char* what;
  std::string body;
  bool spills_in_small_files;
};

std::vector<Kernel> Kernels() {
  std::string wide;
  // The index walks a 3 by 3 window row by row: 0 puts t1 at (-1, -1), 4 puts t5 at (0, 0) and 8
  // puts t9 at (1, 1).
  for (int i = 0; i < 9; ++i) wide += Input("t" + std::to_string(1 + i), i % 3 - 1, i / 3 - 1);
  // Every tap is read again at the end, so all nine stay live across the sums.
  wide += "add.b16 t20 <- t1, t2;\nadd.b16 t21 <- t3, t4;\nadd.b16 t22 <- t5, t6;\nadd.b16 t23 <- t7, t8;\n"
          "max.b16 t24 <- t20, t21;\nmin.b16 t25 <- t22, t23;\nsub.b16 t26 <- t24, t25;\n"
          "xor.b16 t27 <- t26, t9;\nadd.b16 t28 <- t27, t1;\nsub.b16 t29 <- t28, t5;\nadd.b16 t30 <- t29, t9;\n"
          "sub.b16 t31 <- t30, t3;\nadd.b16 t32 <- t31, t7;\n" + Output("t32");
  // In the second kernel t40 and t41 are read inside the loop but missing from its operand list,
  // so ImportValuesIntoBlocks has to carry them in. t42 is read only after the loop and must
  // survive it, while t12 and st13 change on each pass and are listed by the kernel itself.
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
  };
}

// Values read inside blocks they are not defined in reach them through block imports, as the
// block model of the lowering has it.
void ImportValuesIntoBlocks(Program* program) {
  UpdateInstructionPositions(program);
  // The walk runs over a copy, so changes that an import makes to the program's own list can't
  // disturb it.
  const std::vector<Instruction*> list(program->instructions().begin(), program->instructions().end());
  for (Instruction* inst : list) {
    // Only results of ordinary instructions are carried in. What a block start or end outputs
    // stays as the kernel wrote it: the nested loops, for example, pass t12 to the inner loop as
    // an operand of their own accord.
    if (inst->IsBlockStart() || inst->IsBlockEnd()) continue;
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
      // Both comparisons are strict, so sharing an endpoint is allowed: 3..7 and 7..9 may use one
      // register, because 7 < 7 is false, but 3..8 and 7..9 clash. Positions have to be current
      // when this runs, so the caller updates them first.
      if (a.def < b.end && b.def < a.end) {
        clashes.push_back(a.value->ToString() + "@" + std::to_string(a.def) + ".." + std::to_string(a.end) + " and " +
                          b.value->ToString() + "@" + std::to_string(b.def) + ".." + std::to_string(b.end));
      }
    }
  }
  return clashes;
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
    // Filled in by the first setting, the one with 16 temps, and compared against in the last, so
    // the large files must stay ahead of the small ones in the settings list.
    int unspilled_stores = 0;
    for (const Setting& setting : settings) {
      SCOPED_TRACE(std::to_string(setting.temps) + " temps " + std::to_string(setting.shifts) + " shifts");
      // Parses and lowers the kernel afresh on each call. Allocation changes a program in place,
      // and the plain and the packed comparison each need one that hasn't been allocated yet.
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
                                               // Allocation and packing run in one step, so the
                                               // packed words are compared with the unallocated
                                               // program and not merely with the allocated one.
                                               AllocateAll(p, d, setting.retype);
                                               Pack(p);
                                             },
                                             {Image(*packed)}, eq))
          << packed->ToString();
      // Allocation may add and move instructions, and SharedRegisters measures lifetimes by
      // position, so the numbering is renewed before the checks.
      UpdateInstructionPositions(program.get());
      int stores = 0;
      for (const Instruction* inst : program->instructions()) {
        // Counts moves that write to memory; those that read a spilled value back have a register
        // as output and are left out. The count is compared with the large setting's rather than
        // with zero, so stores that aren't spills don't matter.
        if (inst->Opcode() == OPCODE_mmov && (inst->Output(0)->Meta() & OPERAND_SRAM) != 0) ++stores;
      }
      // The large files hold every value; the smallest must spill.
      if (setting.temps == 16) unspilled_stores = stores;
      if (setting.temps == 3 && kernel.spills_in_small_files) EXPECT_GT(stores, unspilled_stores);
      for (const int type : {OPERAND_REGISTER_Temp, OPERAND_REGISTER_Shift, OPERAND_REGISTER_ScalarTemp,
                             OPERAND_REGISTER_Predicate, OPERAND_REGISTER_Interlock}) {
        // Comparing with an empty list, rather than asking for its size, makes a failure print the
        // clashing values and their ranges.
        EXPECT_EQ(SharedRegisters(*program, type), std::vector<std::string>()) << RegisterTypeName(type);
      }
      for (const Instruction* inst : program->instructions()) {
        for (const std::vector<Operand*>* list : {&inst->Inputs(), &inst->Outputs()}) {
          for (const Operand* operand : *list) {
            // Handles and sheet generators are given to none of the allocators in AllocateAll, so
            // the limits don't apply to them. For the rest the index must be below the file's
            // size: with 3 temps, only 0 to 2 are allowed.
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

}  // namespace
}  // namespace translation
