// The instructions' own lane loops against lane-by-lane execution: two cores start from the same
// registers and memories; one executes every instruction lane by lane (an observer watches its
// lanes), the other through the instructions' lane loops. Every register file, the data memory and
// the fault state must end the same.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "platform/ipu_core/core_test_util.h"

namespace platform {
namespace {

using namespace testing_support;  // NOLINT

// Watching the lanes makes the core execute each instruction lane by lane.
class LaneWatcher : public InstructionObserver {
 public:
  void Observe(Instruction*) override { ++lanes; }
  int64_t lanes = 0;
};

// A value of every size and sign, the same for both cores.
int64_t Mixed(uint64_t seed) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  switch (z % 4) {
    case 0: return static_cast<int64_t>(z % 7) - 3;
    case 1: return static_cast<int16_t>(z >> 8);
    case 2: return static_cast<int32_t>(z >> 4);
    default: return static_cast<int64_t>(z);
  }
}

struct Case;

class LaneLoopTest : public CoreTest {
 public:
  using CoreTest::C;
  using CoreTest::P;
  using CoreTest::S;
  using CoreTest::ST;
  using CoreTest::T;

  explicit LaneLoopTest(const StencilCoreConfig& config = SmallConfig()) : CoreTest(config), reference_(config) {
    reference_.SetObserver(&watcher_);
    reference_.set_report_fatal_checks(true);
    core_.set_report_fatal_checks(true);
    for (StencilCore* core : {&core_, &reference_}) {
      for (int type : kCompared) Fill(&core->Registers(type), static_cast<uint64_t>(type) << 32);
      Fill(&core->data_memory(), uint64_t{99} << 32);
      // Small addresses, some past the data memory, for the loads and stores that take them.
      BoundedMemory& temp = core->Registers(OPERAND_REGISTER_Temp);
      for (uint32_t x = 0; x < temp.columns(); ++x) {
        for (uint32_t y = 0; y < Rows(temp); ++y) temp.Set(kAddresses, x, y, x * 60 + y * 140);
      }
    }
  }

  uint32_t Rows(const BoundedMemory& memory) const {
    return memory.columns() == 1 ? 1 : static_cast<uint32_t>(core_.config().height + core_.config().halo_height);
  }

  void Fill(BoundedMemory* memory, uint64_t seed) {
    for (uint32_t index = 0; index < memory->elements(); ++index) {
      for (uint32_t y = 0; y < Rows(*memory); ++y) {
        for (uint32_t x = 0; x < memory->columns(); ++x) {
          memory->Set(index, x, y, Mixed(seed + (uint64_t{index} << 16) + (y << 8) + x));
        }
      }
    }
  }

  Instruction* Build(int opcode, const std::vector<int>& modifiers, const std::vector<Operand*>& outputs,
                     const std::vector<Operand*>& inputs) {
    return Append(Make(opcode, modifiers, outputs, inputs));
  }

  // A bundle of two new members, in the program; operands added to it go to its members as the
  // compiler adds them.
  BundledInstruction* Bundle(int first_opcode, int second_opcode) {
    auto* bundle = new BundledInstruction(translation::CreateInstruction(first_opcode),
                                          translation::CreateInstruction(second_opcode));
    program_->Append(bundle);
    return bundle;
  }
  // The same with the first member's outputs, the inputs and the second member's outputs added in
  // turn; the fixture owns a tee the first member writes.
  BundledInstruction* Bundle(int first_opcode, int second_opcode, const std::vector<Operand*>& first_outputs,
                             const std::vector<Operand*>& inputs, const std::vector<Operand*>& second_outputs) {
    return Fill(Bundle(first_opcode, second_opcode), first_outputs, inputs, second_outputs);
  }
  // A bundle as a slot for Word (the word owns it), filled as Bundle fills one.
  BundledInstruction* SlotBundle(int first_opcode, int second_opcode, const std::vector<Operand*>& first_outputs,
                                 const std::vector<Operand*>& inputs, const std::vector<Operand*>& second_outputs) {
    auto* slot = new BundledInstruction(translation::CreateInstruction(first_opcode),
                                        translation::CreateInstruction(second_opcode));
    slot->set_program(program_.get());
    return Fill(slot, first_outputs, inputs, second_outputs);
  }
  BundledInstruction* Fill(BundledInstruction* bundle, const std::vector<Operand*>& first_outputs,
                           const std::vector<Operand*>& inputs, const std::vector<Operand*>& second_outputs) {
    for (Operand* output : first_outputs) bundle->AddOutput(output);
    for (Operand* input : inputs) bundle->AddInput(input);
    for (Operand* output : second_outputs) bundle->AddOutput(output);
    OwnTee(bundle);
    return bundle;
  }

  // The fixture owns the tee that a fused bundle's first member writes when its result goes to the
  // bypass and to a register other than a temp.
  void OwnTee(BundledInstruction* bundle) {
    for (Operand* output : bundle->inst_a()->Outputs()) {
      if (dynamic_cast<TeeOperand*>(output) != nullptr) Own(output);
    }
  }

  // A word of slots made by Slot, in the program. The fixture owns the operands: a hold keeps the
  // word from deleting them.
  Instruction* Word(const std::vector<Instruction*>& slots) {
    auto* word = new VeryLargeInstructionWord();
    for (Instruction* slot : slots) {
      for (Operand* operand : slot->Inputs()) operand->Hold();
      for (Operand* operand : slot->Outputs()) operand->Hold();
      word->AddSlot(slot);
    }
    program_->Append(word);
    return word;
  }
  // A slot for Word: the word owns it.
  Instruction* Slot(int opcode, const std::vector<int>& modifiers, const std::vector<Operand*>& outputs,
                    const std::vector<Operand*>& inputs) {
    Instruction* slot = translation::CreateInstruction(opcode);
    slot->set_program(program_.get());
    for (int modifier : modifiers) slot->AddModifier(modifier);
    for (Operand* input : inputs) slot->AddInput(input);
    for (Operand* output : outputs) slot->AddOutput(output);
    return slot;
  }

  void Run(const std::vector<Case>& cases);

  // Both cores, the fast one first.
  std::vector<StencilCore*> Cores() { return {&core_, &reference_}; }

  // Steps both cores `steps` times from the program's start.
  void StepBoth(int steps) {
    for (StencilCore* core : Cores()) {
      core->SetPc(0);
      for (int i = 0; i < steps; ++i) core->Step();
    }
  }
  // `passes` times StepBoth(steps): after each, both cores alike and the program not refused.
  void ExpectSamePasses(int passes, int steps) {
    for (int pass = 0; pass < passes; ++pass) {
      SCOPED_TRACE(pass);
      watcher_.lanes = 0;
      StepBoth(steps);
      EXPECT_GT(watcher_.lanes, 0);
      ExpectSameState();
      EXPECT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
    }
  }

  // Sets a Temp register element of both cores.
  void SetTemp(uint32_t index, uint32_t x, uint32_t y, int64_t value) {
    for (StencilCore* core : {&core_, &reference_}) core->Registers(OPERAND_REGISTER_Temp).Set(index, x, y, value);
  }

  // Executes the instruction on both cores and compares everything they hold; `fault` (may be
  // null) is a text the fault message must hold.
  void ExpectSameAsLaneByLane(Instruction* instruction, const char* fault) {
    watcher_.lanes = 0;
    for (StencilCore* core : {&core_, &reference_}) {
      core->SetProgram(program_.get());
      core->ExecuteInstruction(instruction);
    }
    EXPECT_GT(watcher_.lanes, 0);
    EXPECT_EQ(core_.invalid_program(), reference_.invalid_program());
    EXPECT_EQ(core_.invalid_program_message(), reference_.invalid_program_message());
    EXPECT_EQ(core_.halted(), reference_.halted());
    if (fault != nullptr) {
      EXPECT_NE(core_.invalid_program_message().find(fault), std::string::npos) << core_.invalid_program_message();
    } else {
      EXPECT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
    }
    for (int type : kCompared) ExpectSame(core_.Registers(type), reference_.Registers(type), type);
    ExpectSame(core_.data_memory(), reference_.data_memory(), -1);
    core_.ClearHalt();
    reference_.ClearHalt();
  }

  // Both cores hold the same registers, data memory and fault state.
  void ExpectSameState() {
    EXPECT_EQ(core_.invalid_program_message(), reference_.invalid_program_message());
    EXPECT_EQ(core_.GetPc(), reference_.GetPc());
    for (int type : kCompared) ExpectSame(core_.Registers(type), reference_.Registers(type), type);
    ExpectSame(core_.data_memory(), reference_.data_memory(), -1);
  }

  void ExpectSame(const BoundedMemory& fast, const BoundedMemory& lane_by_lane, int type) {
    int differences = 0;
    for (uint32_t index = 0; index < fast.elements(); ++index) {
      for (uint32_t y = 0; y < Rows(fast); ++y) {
        for (uint32_t x = 0; x < fast.columns(); ++x) {
          if (fast.Get(index, x, y) == lane_by_lane.Get(index, x, y) || ++differences > 3) continue;
          ADD_FAILURE() << "register type " << type << " element " << index << " lane " << x << ", " << y << ": "
                        << fast.Get(index, x, y) << " instead of " << lane_by_lane.Get(index, x, y);
        }
      }
    }
  }

  Operand* Zero() { return Own(new ZeroOperand()); }
  Operand* Null() { return Own(new NullOperand()); }
  Operand* MemImm(int64_t address) { return Own(new MemImmOperand(address)); }
  Operand* Bypass(int64_t index) { return Own(new BypassOperand(index)); }

  static constexpr int kCompared[] = {OPERAND_REGISTER_Temp,       OPERAND_REGISTER_Shift,
                                      OPERAND_REGISTER_Predicate,  OPERAND_REGISTER_ScalarTemp,
                                      OPERAND_REGISTER_ScalarPredicate, OPERAND_REGISTER_Bypass};
  // The Temp register that holds the addresses.
  static constexpr uint32_t kAddresses = 40;

  StencilCore reference_;
  LaneWatcher watcher_;
};

constexpr int LaneLoopTest::kCompared[];

struct Case {
  const char* name;
  std::function<Instruction*(LaneLoopTest&)> make;
  const char* fault = nullptr;
};

void LaneLoopTest::Run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsLaneByLane(c.make(*this), c.fault);
  }
}

TEST_F(LaneLoopTest, ArithmeticAndWideFamiliesMatchLaneByLane) {
  Run({
      {"madww into a temp and a shift",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {}, {c.T(5), c.S(6)}, {c.S(1), c.ST(2), c.T(3), c.S(4)});
       }},
      {"signed saturating madww with a null high half",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {kS, kSat}, {c.Null(), c.S(7)}, {c.S(1), c.ST(2), c.Zero(), c.Zero()});
       }},
      {"madnw at 32 bits",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madnw, {kB32}, {c.T(8), c.T(9)}, {c.T(1), c.ST(2), c.T(3), c.Zero()});
       }},
      {"sub from a scalar",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_sub, {}, {c.S(3)}, {c.S(1), c.ST(6)});
       }},
      {"add with a carry in and out",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kB16}, {c.T(10), c.P(2)}, {c.T(1), c.T(2), c.P(1)});
       }},
      {"saturating signed add at 8 bits",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kSat, kS, kB8}, {c.T(11)}, {c.T(1), c.C(100)});
       }},
      {"sne into a predicate",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_sne, {}, {c.P(3)}, {c.ST(2), c.Zero()});
       }},
      {"signed slt at 16 bits into a predicate",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_slt, {kS, kB16}, {c.P(6)}, {c.T(1), c.S(2)});
       }},
      {"sub at 32 bits",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_sub, {kB32}, {c.T(44)}, {c.T(1), c.S(2)});
       }},
      {"signed add at 32 bits",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kS, kB32}, {c.T(45)}, {c.T(1), c.ST(2)});
       }},
      {"add at 8 bits",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kB8}, {c.S(16)}, {c.T(1), c.T(2)});
       }},
      {"signed shr at 16 bits",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_shr, {kS, kB16}, {c.T(46)}, {c.T(1), c.C(3)});
       }},
      {"sel of a shift and a temp",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_sel, {}, {c.S(8)}, {c.P(1), c.T(1), c.S(2)});
       }},
      // Rows of lanes computed before they are written: into a register an input is, from a value
      // spread over the lanes, with a carry in.
      {"add in place",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kB16}, {c.T(1)}, {c.T(1), c.T(2)});
       }},
      {"add of a scalar into the shift it reads",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kS, kB16}, {c.S(4)}, {c.ST(3), c.S(4)});
       }},
      {"mov of a constant", [](LaneLoopTest& c) { return c.Build(OPCODE_mov, {}, {c.T(47)}, {c.C(-5)}); }},
      {"add with a carry in",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_add, {kB16}, {c.T(48)}, {c.T(1), c.T(2), c.P(1)});
       }},
      // Every lane reads the scalar the lane before it wrote: the lanes run in order, x outer.
      {"a scalar written and read lane after lane",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {}, {c.T(12), c.ST(6)}, {c.ST(6), c.T(1), c.T(2), c.T(3)});
       }},
      {"an output register past the file",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_sub, {}, {c.T(70)}, {c.T(1), c.T(2)});
       },
       "Trying to write to outside"},
      {"an input register past the file",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {}, {c.T(13), c.T(14)}, {c.T(1), c.S(90), c.T(3), c.T(4)});
       },
       "Trying to read from outside"},
      {"a bundle of two lane-wise members",
       [](LaneLoopTest& c) {
         return c.Bundle(OPCODE_sub, OPCODE_shr, {c.T(23)}, {c.T(1), c.T(2), c.S(1), c.ST(2)}, {c.S(10)});
       }},
      // The bypass is one register of all lanes: the second member reads it at each lane just
      // after the first member wrote it there.
      {"a bundle fused through the bypass",
       [](LaneLoopTest& c) {
         BundledInstruction* bundle =
             c.Bundle(OPCODE_add, OPCODE_sub, {c.T(23)}, {c.T(1), c.T(2), c.Bypass(0), c.T(3)}, {c.T(24)});
         EXPECT_EQ(bundle->Opcode(), OPCODE_FUSED);
         return bundle;
       }},
      // The first member's result goes to the bypass and to its own register (a tee).
      {"a bundle fused through the bypass and a shift",
       [](LaneLoopTest& c) {
         BundledInstruction* bundle =
             c.Bundle(OPCODE_sub, OPCODE_and, {c.S(24)}, {c.T(1), c.S(2), c.Bypass(1), c.T(3)}, {c.P(7)});
         EXPECT_EQ(bundle->Opcode(), OPCODE_FUSED);
         return bundle;
       }},
      {"msubww at 32 bits, signed",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_msubww, {kB32, kS}, {c.T(25), c.T(26)}, {c.T(1), c.S(2), c.T(3), c.T(4)});
       }},
      {"madww at 8 bits, signed",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {kB8, kS}, {c.T(41), c.T(42)}, {c.T(1), c.S(2), c.T(3), c.T(4)});
       }},
      {"madnw at 32 bits, unsigned, into one output",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madnw, {kB32}, {c.T(43)}, {c.T(1), c.T(2), c.T(3), c.T(4)});
       }},
      {"signed msubww at 16 bits in place",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_msubww, {kB16, kS}, {c.T(3), c.T(4)}, {c.T(1), c.T(2), c.T(3), c.T(4)});
       }},
      {"msubnw into one output",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_msubnw, {kS}, {c.T(27)}, {c.T(1), c.T(2), c.S(3), c.Zero()});
       }},
      {"madww with a precision and rounding",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {kF4, kRtn, kS}, {c.T(28), c.T(29)}, {c.T(1), c.T(2), c.T(3), c.T(4)});
       }},
      // Saturating at widths saturation knows, the lanes cannot refuse the program; at another
      // narrowed width the first lane refuses it.
      {"saturating signed madww at 16 bits with a precision",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {kSat, kS, kB16, kF2}, {c.T(49), c.T(50)}, {c.T(1), c.T(2), c.T(3), c.T(4)});
       }},
      {"saturating msubnw at 16 bits into one output",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_msubnw, {kSat, kB16}, {c.T(51)}, {c.T(1), c.ST(2), c.T(3), c.Zero()});
       }},
      {"saturating madww whose narrowed intermediate saturation does not know",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {kSat, kS, kB16, kF4}, {c.T(52), c.T(53)}, {c.T(1), c.T(2), c.T(3), c.T(4)});
       },
       "Unsupported instruction width: 30"},
      {"packed madww",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_madww, {kPk}, {c.T(30), c.T(31)}, {c.S(1), c.T(2), c.T(3), c.T(4)});
       }},
      {"addw with a carry in",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_addw, {kS}, {c.T(32), c.T(33)}, {c.T(1), c.T(2), c.T(3), c.T(4), c.P(1)});
       }},
      {"mad with a precision",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_mad, {kF2, kS}, {c.T(34)}, {c.T(1), c.S(2), c.T(3)});
       }},
      {"mov of a scalar", [](LaneLoopTest& c) { return c.Build(OPCODE_mov, {kB16}, {c.S(11)}, {c.ST(3)}); }},
      {"signed shr by lane amounts",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_shr, {kS}, {c.T(35)}, {c.T(1), c.T(kAddresses)});
       }},
      {"and of a scalar and a temp",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_and, {}, {c.T(37)}, {c.ST(7), c.T(2)});
       }},
      // The word's neighbour read in place holds the shift file's writes back; the other slot's
      // writes to that file wait with them, and it reads the values from before the word.
      {"a word whose neighbour read in place holds the file back",
       [](LaneLoopTest& c) {
         Operand* ring = c.S(5);
         return c.Word({c.Slot(OPCODE_rdnxyi, {}, {ring}, {ring, c.C(0x101)}),
                        c.Slot(OPCODE_madww, {}, {c.S(12), c.T(36)}, {ring, c.T(1), c.T(2), c.T(3)}),
                        c.Slot(OPCODE_sub, {}, {c.S(13)}, {ring, c.T(2)})});
       }},
      // The second member writes the register the first reads: at each lane the first reads it
      // before the second writes it.
      {"a bundle whose second member writes what the first reads",
       [](LaneLoopTest& c) {
         return c.Bundle(OPCODE_add, OPCODE_sub, {c.T(47)}, {c.T(48), c.T(2), c.T(3), c.T(4)}, {c.T(48)});
       }},
      {"a bundle whose members write one register",
       [](LaneLoopTest& c) {
         return c.Bundle(OPCODE_max, OPCODE_min, {c.T(49)}, {c.T(1), c.T(2), c.S(1), c.T(49)}, {c.T(49)});
       }},
      {"a bundle fused through the bypass read twice",
       [](LaneLoopTest& c) {
         BundledInstruction* bundle =
             c.Bundle(OPCODE_sub, OPCODE_add, {c.T(50)}, {c.T(1), c.S(2), c.Bypass(2), c.Bypass(2)}, {c.S(17)});
         EXPECT_EQ(bundle->Opcode(), OPCODE_FUSED);
         return bundle;
       }},
      // The first member stops at the lane whose divisor is 0; the second has run at the lanes
      // before it, each reading the bypass its first member wrote there.
      {"a bundle fused through the bypass whose first member divides by zero",
       [](LaneLoopTest& c) {
         c.SetTemp(20, 2, 1, 0);
         BundledInstruction* bundle =
             c.Bundle(OPCODE_div, OPCODE_add, {c.T(51)}, {c.T(1), c.T(20), c.Bypass(3), c.T(3)}, {c.T(52)});
         EXPECT_EQ(bundle->Opcode(), OPCODE_FUSED);
         return bundle;
       },
       "b != 0"},
      // A divisor of 0 at one lane refuses the program there: the later lanes are not executed.
      {"a division by zero at one lane",
       [](LaneLoopTest& c) {
         c.SetTemp(20, 2, 1, 0);
         return c.Build(OPCODE_div, {}, {c.T(15)}, {c.T(1), c.T(20)});
       },
       "b != 0"},
  });
}

TEST_F(LaneLoopTest, DataMemoryLoadsAndStoresMatchLaneByLane) {
  Run({
      {"ldp at an immediate", [](LaneLoopTest& c) {
         return c.Build(OPCODE_ldp, {}, {c.T(16)}, {c.MemImm(5)});
       }},
      // Some lanes' addresses lie past the data memory: they load nothing.
      {"ldp at lane addresses", [](LaneLoopTest& c) {
         return c.Build(OPCODE_ldp, {kSat, kS}, {c.T(17)}, {c.T(kAddresses)});
       }},
      {"stia of a shift register", [](LaneLoopTest& c) {
         return c.Build(OPCODE_stia, {}, {}, {c.C(9), c.S(1)});
       }},
      // The first lane whose address lies past the data memory stops the core with the fault.
      {"stp at lane addresses", [](LaneLoopTest& c) {
         return c.Build(OPCODE_stp, {}, {}, {c.T(kAddresses), c.T(1)});
       }, "Trying to write to outside"},
      // One address for all lanes: inside the memory every lane's element is reached at once.
      {"ldp at a scalar register into a predicate", [](LaneLoopTest& c) {
         c.SetTemp(0, 0, 0, 0);
         for (StencilCore* core : c.Cores()) core->Registers(OPERAND_REGISTER_ScalarTemp).Set(9, 0, 0, 3);
         return c.Build(OPCODE_ldp, {}, {c.P(4)}, {c.ST(9)});
       }},
      {"signed ldp at 8 bits into a shift", [](LaneLoopTest& c) {
         return c.Build(OPCODE_ldp, {kS, kB8}, {c.S(14)}, {c.MemImm(2)});
       }},
      {"saturating ldp at an immediate", [](LaneLoopTest& c) {
         return c.Build(OPCODE_ldp, {kSat, kS, kB8}, {c.T(38)}, {c.MemImm(6)});
       }},
      {"ldp past the data memory at every lane", [](LaneLoopTest& c) {
         return c.Build(OPCODE_ldp, {}, {c.T(39)}, {c.MemImm(100000)});
       }},
      {"stp at an immediate, signed at 8 bits", [](LaneLoopTest& c) {
         return c.Build(OPCODE_stp, {kS, kB8}, {}, {c.MemImm(3), c.T(2)});
       }},
      {"saturating stp of a scalar", [](LaneLoopTest& c) {
         return c.Build(OPCODE_stp, {kSat, kB16}, {}, {c.MemImm(1), c.ST(4)});
       }},
      {"stia past the data memory", [](LaneLoopTest& c) {
         return c.Build(OPCODE_stia, {}, {}, {c.C(100000), c.S(1)});
       }, "Trying to write to outside"},
  });
}

TEST_F(LaneLoopTest, NeighbourReadsMatchLaneByLane) {
  Run({
      {"rdnxyi along x with a mask",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.T(18)}, {c.S(1), c.C(0x11), c.C(-3)});
       }},
      {"rdnxyi along y, backwards",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.T(19)}, {c.S(1), c.C(0x100 | 0xC)});
       }},
      {"rdnxyi along x at every lane",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.T(23)}, {c.S(1), c.C(0x2)});
       }},
      {"rdnxyi along y with a mask, kept from a temp",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.T(24)}, {c.S(1), c.C(0x100 | 0x10 | 0x3), c.T(5)});
       }},
      {"rdnxyi of a temp, whose halo reads 0",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.T(21)}, {c.T(2), c.C(0x3)});
       }},
      // Into the register it reads: the writes wait until every lane has read.
      {"rdnxyi in place",
       [](LaneLoopTest& c) {
         Operand* ring = c.S(5);
         return c.Build(OPCODE_rdnxyi, {}, {ring}, {ring, c.C(0x101)});
       }},
      {"rdnxyi with a control word per lane",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.T(22)}, {c.S(1), c.T(3), c.T(4)});
       }},
      {"rdnxyi along y with a mask into a predicate",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.P(5)}, {c.S(2), c.C(0x100 | 0x10 | 0x2), c.P(1)});
       }},
      {"rdnxyi along x with the top mask bit, kept from a scalar",
       [](LaneLoopTest& c) {
         return c.Build(OPCODE_rdnxyi, {}, {c.S(15)}, {c.S(3), c.C(0x200 | 0xE), c.ST(1)});
       }},
      // The first lane writes the control word the later lanes read.
      {"rdnxyi controlled by the bypass it writes",
       [](LaneLoopTest& c) {
         for (StencilCore* core : c.Cores()) core->Registers(OPERAND_REGISTER_Bypass).Set(3, 0, 0, 0x101);
         return c.Build(OPCODE_rdnxyi, {}, {c.Bypass(3)}, {c.S(1), c.Bypass(3)});
       }},
  });
}

// Stepping a program: the core finds out once how to execute each word and executes it so at every
// later step (the lanes' own loops, the slots' lane modes, the file held back by an in-place
// neighbour read, the nops that write nothing); each pass over the words, and a word put in place
// of another, must leave both cores alike. A nop with an output writes 0 there.
TEST_F(LaneLoopTest, SteppedWordsMatchLaneByLane) {
  Operand* ring = S(5);
  Word({Slot(OPCODE_madww, {kS}, {T(24), T(25)}, {T(1), S(2), T(24), T(25)}),
        Slot(OPCODE_sub, {}, {ST(4)}, {ST(4), ST(5)}), Slot(OPCODE_nop, {}, {}, {}),
        Slot(OPCODE_nop, {}, {Null()}, {ST(3)}), Slot(OPCODE_nop, {}, {ST(9)}, {}),
        Slot(OPCODE_nop, {}, {T(29)}, {T(1)})});
  Word({Slot(OPCODE_rdnxyi, {}, {ring}, {ring, C(0x11)}), Slot(OPCODE_add, {}, {S(6)}, {ring, T(24)}),
        Slot(OPCODE_stia, {}, {}, {C(7), S(6)})});
  Word({Slot(OPCODE_ldp, {}, {T(26)}, {MemImm(7)}), Slot(OPCODE_mad, {}, {T(1)}, {T(26), ST(4), T(1)})});
  // Past the words that are stepped: put in place of the second one later.
  Instruction* other = Word({Slot(OPCODE_msubww, {}, {T(27), T(28)}, {T(1), T(2), T(3), T(4)})});
  for (StencilCore* core : {&core_, &reference_}) core->Start(program_.get());
  ExpectSamePasses(3, 3);
  for (StencilCore* core : {&core_, &reference_}) core->SetInstruction(1, other);
  StepBoth(3);
  ExpectSameState();
  EXPECT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
}

// Vector bundles and wide instructions in words: the core resolves their lane loops once, when it
// first executes the word, and runs them so at every later step; a bundle fused through the bypass
// passes the first member's lanes to the second through a lane array and leaves the bypass as the
// last lane wrote it.
TEST_F(LaneLoopTest, SteppedVectorBundlesMatchLaneByLane) {
  Instruction* fused = SlotBundle(OPCODE_add, OPCODE_sub, {T(30)}, {T(30), T(2), Bypass(0), T(3)}, {T(31)});
  EXPECT_EQ(fused->Opcode(), OPCODE_FUSED);
  Instruction* fused_to_shift = SlotBundle(OPCODE_sub, OPCODE_and, {S(20)}, {T(31), S(2), Bypass(1), T(30)}, {T(32)});
  EXPECT_EQ(fused_to_shift->Opcode(), OPCODE_FUSED);
  Word({fused, Slot(OPCODE_madww, {kS}, {T(33), T(34)}, {T(30), S(2), T(33), T(34)})});
  Word({fused_to_shift, SlotBundle(OPCODE_max, OPCODE_shr, {T(35)}, {T(32), S(20), T(35), ST(2)}, {T(36)})});
  Word({Slot(OPCODE_addw, {}, {T(37), T(38)}, {T(37), T(38), T(35), T(36)}),
        Slot(OPCODE_sel, {}, {T(39)}, {P(1), T(37), T(30)})});
  for (StencilCore* core : Cores()) core->Start(program_.get());
  ExpectSamePasses(3, 3);
}

// The benchmarks' lane operations: each slot a step executes counts the lanes it ran at (a bundle
// one slot), a scalar slot one, a nop too; a stalled word counts again each time it executes.
TEST_F(LaneLoopTest, LaneOperationsCountEachExecutedSlotAtItsLanes) {
  Word({Slot(OPCODE_add, {}, {T(30)}, {T(1), T(2)}), Slot(OPCODE_sub, {}, {ST(4)}, {ST(4), ST(5)}),
        SlotBundle(OPCODE_add, OPCODE_sub, {T(31)}, {T(1), T(2), T(3), T(4)}, {T(32)}), Slot(OPCODE_nop, {}, {}, {})});
  Word({Slot(OPCODE_stall, {}, {}, {IL(2)})});
  core_.Registers(OPERAND_REGISTER_Interlock).Set(2, 0, 0, 1);
  core_.Start(program_.get());
  const uint64_t lanes = static_cast<uint64_t>(core_.config().width) * static_cast<uint64_t>(core_.config().height);
  core_.Step();
  EXPECT_EQ(core_.lane_operations(), 2 * lanes + 2);
  for (int step = 1; step <= 2; ++step) {
    core_.Step();
    EXPECT_TRUE(core_.stalled());
    EXPECT_EQ(core_.lane_operations(), 2 * lanes + 2 + step);
  }
}

// A scalar bundle executes once for all lanes: stepped, both members run from their resolved
// operands, the second after the first, through the bypass when fused (the first member's result
// going to its register too); a member that divides by 0 refuses the program before the second
// runs.
TEST_F(LaneLoopTest, SteppedScalarBundlesMatchLaneByLane) {
  Word({SlotBundle(OPCODE_add, OPCODE_sub, {ST(20)}, {ST(1), ST(2), ST(3), ST(20)}, {ST(21)}),
        Slot(OPCODE_sub, {}, {ST(4)}, {ST(4), ST(5)})});
  Instruction* fused = SlotBundle(OPCODE_add, OPCODE_sub, {ST(22)}, {ST(1), ST(21), Bypass(0), ST(3)}, {ST(23)});
  EXPECT_EQ(fused->Opcode(), OPCODE_FUSED);
  Word({fused, SlotBundle(OPCODE_mov, OPCODE_and, {ST(24)}, {ST(22), ST(23), ST(24)}, {ST(25)})});
  Word({SlotBundle(OPCODE_div, OPCODE_add, {ST(26)}, {ST(1), ST(27), ST(26), ST(2)}, {ST(28)})});
  for (StencilCore* core : Cores()) {
    core->Registers(OPERAND_REGISTER_ScalarTemp).Set(27, 0, 0, 5);
    core->Start(program_.get());
  }
  ExpectSamePasses(3, 3);
  for (StencilCore* core : Cores()) core->Registers(OPERAND_REGISTER_ScalarTemp).Set(27, 0, 0, 0);
  StepBoth(3);
  ExpectSameState();
  EXPECT_NE(core_.invalid_program_message().find("b != 0"), std::string::npos) << core_.invalid_program_message();
}

}  // namespace
}  // namespace platform
