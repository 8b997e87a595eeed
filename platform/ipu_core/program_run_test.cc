// Whole programs run on the stencil core: loops, ifs, blocks, branches, stalls on I/O, terminate,
// assertions, interrupts, the register log and a small stencil kernel through the line buffers.
#include <sstream>
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "platform/ipu_core/core_test_util.h"

namespace platform {
namespace {

using namespace testing_support;  // NOLINT

// Runs short instruction sequences on the simulated core and checks what they leave: registers,
// stop pc, step count and messages. A test appends instructions to program_ with Build, executes
// them with Run, then reads core_. An instruction's index in the appended order is its pc, so
// branch targets and expected stop pcs count from zero. A loop, if or block start is tied to its
// end by a shared Dep() operand, an output of the start and an input of the end. A test that runs
// a second program must first replace program_ and reset core_, since Build appends to whatever is
// there.
class ProgramRunTest : public CoreTest {
 protected:
  explicit ProgramRunTest(const StencilCoreConfig& config = SmallConfig()) : CoreTest(config) {}

  // Appends the instructions in order.
  void Build(const std::vector<Instruction*>& instructions) {
    for (Instruction* instruction : instructions) Append(instruction);
  }

  // True when the program halts, even by a stall that cannot be read; false on a failed assertion,
  // an invalid program or when max_steps runs out.
  bool Run(int64_t max_steps = 1000) { return core_.RunFor(program_.get(), max_steps); }

  // Tests treat 0 as "never written", so an instruction expected not to run writes a nonzero
  // marker.
  int64_t Scalar(int64_t index) { return core_.Registers(OPERAND_REGISTER_ScalarTemp).Get(static_cast<uint32_t>(index)); }
};

TEST_F(ProgramRunTest, LoopSumsItsCounterAndLeavesTheResultInTheEndloop) {
  // sum = 0; for (i = 0; i < 5; i += 1) sum += i;  with a per-lane accumulation of lx beside it.
  Operand* link = Dep();
  // Inputs 1 to 3 of loop and endloop are counter, limit and step; carried values start at
  // position 4 and pair up by position. The loop's ST(4) is ST(1) on the first pass and the
  // endloop's ST(5) afterwards: 0, 0, 1, 3, 6, then 10 leaves through ST(6). The limit is
  // exclusive: 4 + 1 = 5 ends the loop.
  Build({
      Make(OPCODE_mov, {}, {ST(1)}, {C(0)}),
      Make(OPCODE_mov, {}, {ST(2)}, {C(0)}),
      Make(OPCODE_mov, {}, {T(1)}, {C(0)}),
      Make(OPCODE_loop, {}, {link, ST(3), Dep(), Dep(), ST(4), T(2)}, {Dep(), ST(2), C(5), C(1), ST(1), T(1)}),
      Make(OPCODE_add, {}, {ST(5)}, {ST(4), ST(3)}),
      Make(OPCODE_add, {}, {T(3)}, {T(2), Pos(3)}),
      Make(OPCODE_endloop, {}, {Dep(), ST(2), Dep(), Dep(), ST(6), T(4)}, {link, ST(3), C(5), C(1), ST(5), T(3)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run()) << core_.invalid_program_message();
  EXPECT_EQ(Scalar(6), 10);
  EXPECT_EQ(Scalar(2), 5);  // the counter that ended the loop
  // Each of the five passes adds the lane's own x, so lane 3 ends at 15.
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(At(T(4), x, 1), 5 * x);
  EXPECT_EQ(core_.GetStopPc(), 7);
}

TEST_F(ProgramRunTest, LoopAtItsLimitSkipsTheBody) {
  Operand* link = Dep();
  // The counter starts at its limit, 3, so control goes past the endloop, whose outputs must still
  // be filled: from the loop's own start value and carried input, not from ST(3) and ST(4).
  Build({
      Make(OPCODE_mov, {}, {ST(1)}, {C(7)}),
      Make(OPCODE_loop, {}, {link, ST(3), Dep(), Dep(), ST(4)}, {Dep(), C(3), C(3), C(1), ST(1)}),
      Make(OPCODE_mov, {}, {ST(9)}, {C(1)}),
      Make(OPCODE_endloop, {}, {Dep(), ST(2), Dep(), Dep(), ST(6)}, {link, ST(3), C(3), C(1), ST(4)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar(2), 3);  // the counter, in the endloop's output 1
  EXPECT_EQ(Scalar(6), 7);  // the loop's carried input
  EXPECT_EQ(Scalar(9), 0);  // the body never ran
}

TEST_F(ProgramRunTest, IfRunsOrSkipsItsBody) {
  for (const bool condition : {true, false}) {
    SCOPED_TRACE(condition);
    program_ = std::make_unique<Program>("kernel");
    core_.Reset();
    // The first pass leaves 15 in ST(3), and the skipped body of the second must find 0 there.
    core_.Registers(OPERAND_REGISTER_ScalarTemp).Fill(0);
    Operand* link = Dep();
    // Taken, 5 travels ST(1), ST(2), then 15 through ST(3) back to ST(1). Skipped, the endif's
    // output takes the if's carried input, so ST(1) stays 5.
    Build({
        Make(OPCODE_mov, {}, {ST(1)}, {C(5)}),
        Make(OPCODE_if, {}, {link, Dep(), ST(2)}, {Dep(), C(condition ? 1 : 0), ST(1)}),
        Make(OPCODE_add, {}, {ST(3)}, {ST(2), C(10)}),
        Make(OPCODE_endif, {}, {Dep(), Dep(), ST(1)}, {link, Dep(), ST(3)}),
        Make(OPCODE_terminate, {}, {}, {}),
    });
    ASSERT_TRUE(Run());
    EXPECT_EQ(Scalar(1), condition ? 15 : 5);
    EXPECT_EQ(Scalar(3), condition ? 15 : 0);
  }
}

TEST_F(ProgramRunTest, BlocksSkipAndRepeat) {
  // A skipped block, then a block repeated while its counter is positive.
  Operand* skipped = Dep();
  Operand* repeated = Dep();
  // A nonzero second input of block_start skips the block; a nonzero second input of block_end
  // repeats it. The repeat test comes after the body, so ST(1) goes 3, 2, 1, 0 over three passes
  // and ST(2) gains 10 in each.
  Build({
      Make(OPCODE_block_start, {}, {skipped}, {Dep(), C(1)}),
      Make(OPCODE_mov, {}, {ST(9)}, {C(1)}),
      Make(OPCODE_block_end, {}, {Dep()}, {skipped, C(0)}),
      Make(OPCODE_mov, {}, {ST(1)}, {C(3)}),
      Make(OPCODE_mov, {}, {ST(2)}, {C(0)}),
      Make(OPCODE_block_start, {}, {repeated}, {Dep(), C(0)}),
      Make(OPCODE_sub, {}, {ST(1)}, {ST(1), C(1)}),
      Make(OPCODE_add, {}, {ST(2)}, {ST(2), C(10)}),
      Make(OPCODE_sne, {}, {SP(1)}, {ST(1), C(0)}),
      Make(OPCODE_block_end, {}, {Dep()}, {repeated, SP(1)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run());
  EXPECT_EQ(Scalar(9), 0);
  EXPECT_EQ(Scalar(1), 0);
  EXPECT_EQ(Scalar(2), 30);
}

TEST_F(ProgramRunTest, BlocksCarryTheirImportsAsOneRegisterEach) {
  // A block repeated three times whose end hands the start its two imports swapped: every pass
  // reads them after the last swap, so the copies take all values before writing any. A vector
  // import crosses a skipped block into its end's export at every lane.
  Operand* repeated = Dep();
  Operand* skipped = Dep();
  // A different value in every lane, so a copy that reuses one lane or mixes up x and y shows.
  SetLanes(OPERAND_REGISTER_Temp, 1, [](int32_t x, int32_t y) { return 10 * x + y; });
  // ST(9) counts passes and repeats the block while below 3. The end writes ST(2), ST(1) back into
  // the start's import registers ST(1), ST(2), on the last pass too. Copying one at a time would
  // make both 2 after the first pass, and ST(10) would reach 1 + 2 + 2 = 5 instead of 4.
  Build({
      Make(OPCODE_mov, {}, {ST(1)}, {C(1)}),
      Make(OPCODE_mov, {}, {ST(2)}, {C(2)}),
      Make(OPCODE_block_start, {}, {repeated, Dep(), ST(3), ST(4)}, {Dep(), C(0), ST(1), ST(2)}),
      Make(OPCODE_add, {}, {ST(9)}, {ST(9), C(1)}),
      Make(OPCODE_add, {}, {ST(10)}, {ST(10), ST(3)}),
      Make(OPCODE_slt, {}, {SP(1)}, {ST(9), C(3)}),
      Make(OPCODE_block_end, {}, {Dep(), Dep(), ST(5), ST(6)}, {repeated, SP(1), ST(2), ST(1)}),
      Make(OPCODE_block_start, {}, {skipped, Dep(), T(2)}, {Dep(), C(1), T(1)}),
      Make(OPCODE_mov, {}, {T(4)}, {C(7)}),
      Make(OPCODE_block_end, {}, {Dep(), Dep(), T(3)}, {skipped, C(0), T(4)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run()) << core_.invalid_program_message();
  EXPECT_EQ(Scalar(9), 3);
  EXPECT_EQ(Scalar(10), 1 + 2 + 1);  // the first export of each pass: 1, 2, 1
  EXPECT_EQ(Scalar(1), 2);            // the imports after the third swap
  EXPECT_EQ(Scalar(2), 1);
  EXPECT_EQ(Scalar(5), 2);            // the exports: the last pass's imports swapped
  EXPECT_EQ(Scalar(6), 1);
  // Had the skipped body run, T(3) would hold the 7 moved into T(4); instead it takes the start's
  // import, T(1).
  for (int32_t x = 0; x < 4; ++x) {
    for (int32_t y = 0; y < 2; ++y) {
      EXPECT_EQ(At(T(3), x, y), 10 * x + y);
      EXPECT_EQ(At(T(2), x, y), 0);  // the skipped block's own export is never written
    }
  }
}

TEST_F(ProgramRunTest, BranchTakesEffectAfterItsDelaySlot) {
  // (condition, target), and the back end's (Null, predicate, target).
  for (const bool back_end_form : {false, true}) {
    for (const bool taken : {true, false}) {
      SCOPED_TRACE(std::string(back_end_form ? "null, predicate, target" : "condition, target") +
                   (taken ? ", taken" : ", not taken"));
      program_ = std::make_unique<Program>("kernel");
      // The step counts checked below are per program, so they rely on this reset.
      core_.Reset();
      core_.Registers(OPERAND_REGISTER_ScalarTemp).Fill(0);
      std::vector<Operand*> inputs = {PT(taken), C(3)};
      if (back_end_form) inputs.insert(inputs.begin(), Own(new NullOperand(0)));
      // Target 3 is the terminate. Taken, the core executes pcs 0, 1 and 3, three steps; not
      // taken, all four instructions.
      Build({
          Make(OPCODE_branch, {}, {}, inputs),
          Make(OPCODE_mov, {}, {ST(1)}, {C(1)}),
          Make(OPCODE_mov, {}, {ST(2)}, {C(2)}),
          Make(OPCODE_terminate, {}, {}, {}),
      });
      ASSERT_TRUE(Run());
      EXPECT_EQ(Scalar(1), 1);  // the delay slot
      EXPECT_EQ(Scalar(2), taken ? 0 : 2);
      EXPECT_EQ(core_.steps(), taken ? 3 : 4);
    }
  }
}

TEST_F(ProgramRunTest, TerminateStopsTheRest) {
  Build({
      Make(OPCODE_mov, {}, {ST(1)}, {C(1)}),
      Make(OPCODE_terminate, {}, {}, {}),
      Make(OPCODE_mov, {}, {ST(2)}, {C(2)}),
  });
  ASSERT_TRUE(Run());
  EXPECT_TRUE(core_.halted());
  // The stop pc is that of the terminate itself, not of the instruction after it.
  EXPECT_EQ(core_.GetStopPc(), 1);
  EXPECT_EQ(Scalar(2), 0);
}

class ProgramIoTest : public ProgramRunTest {
 protected:
  // Static because the constructor calls it to build the base class's argument, before the object
  // exists. A latency of 3 makes the stalls visible in the step count.
  static StencilCoreConfig SlowIo() {
    StencilCoreConfig config = SmallConfig();
    config.io_latency_steps = 3;
    return config;
  }
  ProgramIoTest() : ProgramRunTest(SlowIo()) {}
};

TEST_F(ProgramIoTest, StallWaitsForTheInterlock) {
  // The I/O starts at step 2 on interlock 4, so with a latency of 3 the stall passes at step 5. As
  // it passes, it copies its second input, 42, to ST(2).
  Build({
      Make(OPCODE_mov, {}, {ST(1)}, {C(42)}),
      Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(4), C(0), C(0), C(0), C(0), C(0), C(0)}),
      Make(OPCODE_stalli, {}, {ST(2)}, {C(4), ST(1)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run());
  // mov, startioi, two stalled steps, the stall that passes, terminate.
  EXPECT_EQ(core_.steps(), 6);
  EXPECT_EQ(Scalar(2), 42);
  EXPECT_EQ(core_.Registers(OPERAND_REGISTER_Interlock).Get(4), 0);
}

TEST_F(ProgramIoTest, StallOnTheInterlockRegisterOfItsOperand) {
  // The interlock is named by a register operand here, not by a number. Started at step 1, it lets
  // the stall pass at step 4, and terminate is step 5.
  Build({
      Make(OPCODE_startio, {}, {IL(2)}, {C(1), C(0), C(0), C(0), C(0), C(0), C(0), IL(32)}),
      Make(OPCODE_stall, {}, {}, {IL(2)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run());
  EXPECT_EQ(core_.steps(), 5);
}

TEST_F(ProgramRunTest, StallOnAnUnreadableInterlockHalts) {
  // There is no terminate: if the stall let execution through, the mov would run and the program
  // would run off its end, making Run return false.
  Build({
      Make(OPCODE_stalli, {}, {}, {C(9999)}),
      Make(OPCODE_mov, {}, {ST(1)}, {C(1)}),
  });
  ASSERT_TRUE(Run());
  EXPECT_EQ(core_.GetStopPc(), 0);
  EXPECT_EQ(Scalar(1), 0);
}

TEST_F(ProgramRunTest, AssertionsAndInterrupts) {
  std::vector<int64_t> interrupts;
  core_.set_interrupt_callback([&](int64_t number) { interrupts.push_back(number); });
  // The first input of interrupt is its condition, so 12 reaches the callback and 13 does not. The
  // assert at pc 2 holds and prints nothing; the one at pc 3 stops the program before the mov.
  Build({
      Make(OPCODE_interrupt, {}, {}, {C(1), C(12)}),
      Make(OPCODE_interrupt, {}, {}, {C(0), C(13)}),
      Make(OPCODE_assert, {}, {}, {C(1)}),
      Make(OPCODE_assert, {}, {}, {C(0)}),
      Make(OPCODE_mov, {}, {ST(1)}, {C(1)}),
  });
  // Failure messages go to standard output, so capture has to start before the run.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Run());
  // assert is a vector instruction: every lane whose condition fails reports.
  std::string expected;
  // Eight lanes: four across by two down.
  for (int lane = 0; lane < 8; ++lane) expected += "Assertion Failure: assert <- 0\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_TRUE(core_.assertion_failed());
  EXPECT_EQ(core_.GetStopPc(), 3);
  EXPECT_EQ(interrupts, std::vector<int64_t>{12});
  EXPECT_EQ(Scalar(1), 0);
}

TEST_F(ProgramRunTest, InvalidProgramsStopTheCoreNotTheProcess) {
  Build({
      Make(OPCODE_mov, {}, {ST(1)}, {C(1)}),
      Make(OPCODE_div, {}, {ST(2)}, {ST(1), C(0)}),
      Make(OPCODE_mov, {}, {ST(3)}, {C(1)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  EXPECT_FALSE(Run());
  // The text is that of the failed check inside the division, trailing space included, so
  // rewording that check changes this expectation.
  EXPECT_EQ(core_.invalid_program_message(), "Check failed: b != 0 ");
  EXPECT_EQ(core_.GetStopPc(), 1);
  EXPECT_EQ(Scalar(3), 0);
}

TEST_F(ProgramRunTest, RunningOffTheEndOrForeverIsReported) {
  // After the lone mov the pc is 1, one past the last instruction.
  Build({Make(OPCODE_mov, {}, {ST(1)}, {C(1)})});
  EXPECT_FALSE(Run());
  EXPECT_EQ(core_.invalid_program_message(), "Program counter 1 is outside the program of 1 instructions");

  program_ = std::make_unique<Program>("forever");
  core_.Reset();
  Operand* block = Dep();
  // The end's repeat input is the constant 1, so the block never exits and the step budget given
  // to Run has to stop it.
  Build({
      Make(OPCODE_block_start, {}, {block}, {Dep(), C(0)}),
      Make(OPCODE_block_end, {}, {Dep()}, {block, C(1)}),
  });
  EXPECT_FALSE(Run(100));
  EXPECT_EQ(core_.invalid_program_message(), "The program did not halt within 100 steps");
}

TEST_F(ProgramRunTest, RegisterLog) {
  std::ostringstream log;
  core_.StartLogging(&log);
  // One lane register, one predicate and one scalar, to cover the three layouts and widths in the
  // log.
  Build({
      Make(OPCODE_mov, {}, {T(1)}, {Pos(3)}),
      Make(OPCODE_seq, {}, {P(2)}, {Pos(4), C(0)}),
      Make(OPCODE_mov, {kB32}, {ST(3)}, {C(-1)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run());
  // Every instruction logs its pc, then the register it writes; terminate writes none. Lane
  // registers start on a new line with one line per row of four, while scalars stay on the header
  // line. Values are hex padded to the width: four digits for 16 bits, one for a predicate, and
  // ffffffff for -1 at 32 bits.
  EXPECT_EQ(log.str(),
            "LAUNCH stp_id:3\n"
            "REGISTER stage:3 pc:0 reg:pc bits:16 0000\n"
            "REGISTER stage:3 pc:0 reg:t1 bits:16\n0000 0001 0002 0003\n0000 0001 0002 0003\n"
            "REGISTER stage:3 pc:1 reg:pc bits:16 0001\n"
            "REGISTER stage:3 pc:1 reg:p2 bits:1\n1 1 1 1\n0 0 0 0\n"
            "REGISTER stage:3 pc:2 reg:pc bits:16 0002\n"
            "REGISTER stage:3 pc:2 reg:st3 bits:32 ffffffff\n"
            "REGISTER stage:3 pc:3 reg:pc bits:16 0003\n");
}

TEST_F(ProgramRunTest, StencilKernelThroughTheLineBuffers) {
  // out(x, y) = in(x - 1, y) + in(x, y) + in(x + 1, y), with in(x, y) = x + 100 * y.
  core_.set_line_buffer_model(&core_.line_buffers());
  const int64_t in = AddBuffer("in", IO_INPUT, 0);
  const int64_t out = AddBuffer("out", IO_OUTPUT, 0);
  // The output covers x 0 to 3 and y 0 to 1, and the kernel reaches one pixel further left and
  // right; the filled area goes beyond that on every side.
  for (int64_t y = -2; y < 4; ++y) {
    for (int64_t x = -2; x < 8; ++x) core_.line_buffers().SetPixel(in, 0, x, y, x + 100 * y);
  }
  // Builds the 14 inputs that the load and the store share; the store then needs its data sheet,
  // S(5), appended as the fifteenth.
  auto access = [&](int64_t buffer) {
    std::vector<Operand*> inputs = {C(buffer), C(0), C(0), C(0), C(1)};
    for (int i = 5; i < 14; ++i) inputs.push_back(C(0));
    return inputs;
  };
  std::vector<Operand*> store = access(out);
  store.push_back(S(5));
  // The sheet is loaded with its surrounding pixels, and the kS operations keep them, so a shift
  // by one brings real neighbors into the edge lanes. The two shifted copies are added, so the sum
  // is the same whichever sign means left.
  Build({
      Make(OPCODE_ldsheet, {}, {ST(1), S(1)}, access(in)),
      Make(OPCODE_shift, {kS}, {T(2)}, {S(1), C(-1), C(0)}),
      Make(OPCODE_shift, {kS}, {T(3)}, {S(1), C(1), C(0)}),
      Make(OPCODE_add, {kS}, {T(4)}, {T(2), S(1)}),
      Make(OPCODE_add, {kS}, {S(5)}, {T(4), T(3)}),
      Make(OPCODE_stsheet, {}, {ST(2)}, store),
      Make(OPCODE_commit, {}, {}, {C(out), C(0), C(0), C(0), C(1), C(0), C(0), C(0)}),
      Make(OPCODE_terminate, {}, {}, {}),
  });
  ASSERT_TRUE(Run()) << core_.invalid_program_message();
  for (int64_t y = 0; y < 2; ++y) {
    // The x offsets cancel: at (2, 1) the inputs 101, 102 and 103 sum to 306, which is 3 * 2 +
    // 300.
    for (int64_t x = 0; x < 4; ++x) EXPECT_EQ(core_.line_buffers().GetPixel(out, 0, x, y), 3 * x + 300 * y);
  }
  EXPECT_EQ(core_.line_buffers().commits(out), 1);
}

}  // namespace
}  // namespace platform
