// The vISA preprocessor on programs read from text: block links and completed closers (run on the
// stencil core), conversion sources, the buffer records derived from the I/O accesses with their
// stops, the preload choice, the whole preprocessing and line-buffer numbering of a text pipeline.
#include "ipu/compiler/translation/visa_preprocessor.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using testing::ProgramPtr;

// The stops that EXPECT_FATAL expects below are CHECKs in this source file. The one stop raised
// elsewhere, in a record's merge, is tested with EXPECT_DEATH instead.
constexpr char kFile[] = "visa_preprocessor.cc";

// A program read from text as the reader leaves it: no block heads.
ProgramPtr Parse(const std::string& text) { return ProgramPtr(ParseProgramFromString("[p]\n!visa\n" + text)); }

// Counts from 0 and walks the list from its front, so `n` must be below the number of
// instructions: the iterator is dereferenced without a check for the end.
Instruction* At(const Program* program, int n) {
  auto it = program->instructions().begin();
  std::advance(it, n);
  return *it;
}

// The verbose lines logged since the last call, one per line, without their "file:line " prefix.
std::string TakeLog() {
  // Taking the log also empties it, so a test calls this once to drop earlier lines and then again
  // after the step it wants to check.
  std::string text;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    // The prefix ends at the first space. An entry without a space is kept whole, since npos + 1
    // wraps to 0.
    std::string line = entry.text.substr(entry.text.find(' ') + 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // Trailing newlines were stripped above, so each entry ends in exactly one, whether or not it
    // was logged with its own.
    text += line + "\n";
  }
  return text;
}

class VisaPreprocessorTest : public ir_testing::FatalTextTest {};

// --- Loop processing ---------------------------------------------------------------------------

// A loop of four steps around an if, both closed without operands; a complete loop after them.
constexpr char kBareBlocks[] = R"(slt.b16 sp1 <- st1, 3;
loop.b16 st2 <- st5, 4, 1;
add.b16 st3 <- st2, 100;
if.b16 <- sp1;
stu.b16 st2 <- st3;
endif;
endloop;
stu.b16 10 <- st1;
loop.b16 handle7, st8, null, null <- null, 0, 2, 1;
stu.b16 11 <- st8;
endloop.b16 null, st9, null, null <- handle7, st8, 2, 1;
)";

// The bare closers have no inputs, which is what makes ProcessLoops attach them to the opener on
// top of its stack. The last loop's closer already has inputs, so it only gets its block head.
TEST_F(VisaPreprocessorTest, ProcessLoopsLinksBlockHeadsAndCompletesBareClosers) {
  ProgramPtr p = Parse(kBareBlocks);
  // Taken before the pass runs, so that the comparison at the end shows the complete loop's text
  // unchanged.
  const std::string complete_loop = At(p.get(), 8)->ToString() + "\n" + At(p.get(), 10)->ToString();
  ProcessLoops(p.get());
  Instruction* loop = At(p.get(), 1);
  Instruction* if_block = At(p.get(), 3);
  Instruction* endif = At(p.get(), 5);
  Instruction* endloop = At(p.get(), 6);
  Instruction* second_loop = At(p.get(), 8);
  // An instruction's head is set before a closer pops the stack and before an opener is pushed. An
  // opener therefore belongs to the block around it (the if at 3 has the loop as head), while a
  // closer has its own opener as head (the endif at 5 has the if). Null stands for the top level.
  const std::vector<Instruction*> heads = {nullptr, nullptr, loop,    loop,        if_block,   if_block,
                                           loop,    nullptr, nullptr, second_loop, second_loop};
  for (int i = 0; i < static_cast<int>(heads.size()); ++i) {
    EXPECT_EQ(At(p.get(), i)->block_head(), heads[i]) << At(p.get(), i)->ToString();
  }
  // The closers take the handle and the block's columns of their openers.
  EXPECT_EQ(GetBlockEnd(loop), endloop);
  // The link between opener and closer must hold for both kinds of block, because ProcessLoops
  // completes them through separate helpers.
  EXPECT_EQ(GetBlockEnd(if_block), endif);
  // The pass picks the handle's number, so the expected text reads it from the loop's first
  // output. The loop variable st2 moves to the second output, and the start value st5 follows a
  // null in the inputs.
  EXPECT_EQ(loop->ToString(), "loop.b16 handle" + std::to_string(loop->Output(0)->Index()) +
                                  ", st2, null, null <- null, st5, 4, 1");
  // An ASSERT, because the lines below index the inputs, and a closer left bare would have none.
  ASSERT_EQ(endloop->Inputs().size(), 4u);
  EXPECT_EQ(endloop->Input(0), loop->Output(0));
  EXPECT_EQ(endloop->Input(1), loop->Output(1));
  ASSERT_EQ(endif->Inputs().size(), 2u);
  EXPECT_EQ(endif->Input(0), if_block->Output(0));
  // Besides the handle, the endif repeats the predicate that its if was written with.
  EXPECT_EQ(endif->Input(1)->ToString(), "sp1");
  // A loop written whole is left as it was.
  EXPECT_EQ(At(p.get(), 8)->ToString() + "\n" + At(p.get(), 10)->ToString(), complete_loop);
  toolkit_testing::ExpectLinksConsistent(p.get());
}

// Checks that the completed blocks also behave as blocks when run, not only that their text looks
// right. Each pass that enters the if stores 100 + st2 in cell st2, and the store after the loop
// puts the counter's final value in cell 10.
TEST_F(VisaPreprocessorTest, CompletedClosersRunOnTheCore) {
  // The core keeps a loop's counter in one register: start, variable and final value are st2.
  // The loop counts st2 from 0 to 3; the if runs its body only while st1 < 3.
  ProgramPtr p = Parse("slt.b16 sp1 <- st1, 3;\nloop.b16 st2 <- st2, 4, 1;\nadd.b16 st3 <- st2, 100;\n"
                       "if.b16 <- sp1;\nstu.b16 st2 <- st3;\nendif;\nendloop;\nstu.b16 10 <- st2;\nterminate;\n");
  ProcessLoops(p.get());
  // With st1 = 1 the predicate 1 < 3 holds, so cells 0 to 3 receive 100 to 103. The counter leaves
  // the loop at 4.
  EXPECT_EQ(pass_testing::RunScalar(p.get(), {1, 0}, 11),
            (std::vector<int64_t>{100, 101, 102, 103, 0, 0, 0, 0, 0, 0, 4}));
  // With st1 = 5 the predicate is false and cells 0 to 3 stay 0, yet the loop still counts to 4.
  // An endif tied to the wrong opener would show up here.
  EXPECT_EQ(pass_testing::RunScalar(p.get(), {5, 0}, 11), (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
}

TEST_F(VisaPreprocessorTest, ProcessLoopsStopsOnASecondUnmatchedCloser) {
  // One unmatched closer closes the top level; the next finds nothing open.
  ProgramPtr one = Parse("add.b16 t1 <- t0, 1;\nendif;\nadd.b16 t2 <- t1, 1;\n");
  ProcessLoops(one.get());
  // The popped entry is the null that stands for the top level. There is no opener to attach to,
  // so the closer stays without inputs.
  EXPECT_EQ(At(one.get(), 1)->Inputs().size(), 0u);
  // The stack is empty at this point, and ProcessLoops then uses null as the head instead of
  // reading the back of an empty vector.
  EXPECT_EQ(At(one.get(), 2)->block_head(), nullptr);
  ProgramPtr two = Parse("add.b16 t1 <- t0, 1;\nendif;\nendloop;\n");
  // The endif pops the bottom entry, so the endloop reaches the CHECK with nothing left on the
  // stack.
  EXPECT_FATAL(ProcessLoops(two.get()), kFile, "Check failed: !block_stack.empty() ");
}

// --- Conversion sources --------------------------------------------------------------------------

TEST_F(VisaPreprocessorTest, ConversionsTakeTheWidthAndSignOfTheirSource) {
  struct Case {
    const char* text;
    const char* annotated;  // the conversion (last instruction) afterwards
  };
  // The width comes from the instruction that defines the input, so an 8-bit add appends 8. An i2f
  // also takes over the sign: the first case gains .s and the second loses the .s it was written
  // with. In the third, st3 has no producer, so its first reader, the 32-bit mul, supplies the
  // width.
  const Case cases[] = {
      {"add.s.b8 st3 <- st1, 0;\ni2f.b16.fp st4 <- st3;\n", "i2f.s.b16.fp st4 <- st3, 8"},
      {"add.b32 st3 <- st1, 0;\ni2f.s.b16.fp st4 <- st3;\n", "i2f.b16.fp st4 <- st3, 32"},
      // Without a producer the first reader defines the source; f2i keeps its own signedness.
      {"mul.s.b32 st5 <- st3, 1;\nf2i.b16 st4 <- st3;\n", "f2i.b16 st4 <- st3, 32"},
      // A conversion that names its source width is left alone.
      {"add.s.b8 st3 <- st1, 0;\ni2f.b16.fp st4 <- st3, 16;\n", "i2f.b16.fp st4 <- st3, 16"},
  };
  for (const Case& c : cases) {
    ProgramPtr p = Parse(c.text);
    AnnotateConversionSources(p.get());
    // In each case the conversion is the last instruction, so back() finds it whatever precedes
    // it.
    EXPECT_EQ(p->back()->ToString(), c.annotated) << c.text;
    // A second pass must change nothing. The appended width gives the conversion two inputs, and
    // the annotation skips conversions that do not have exactly one, so no second width is added.
    const std::string once = p->ToString();
    AnnotateConversionSources(p.get());
    EXPECT_EQ(p->ToString(), once) << c.text;
  }
}

// Shows why the sign matters to the result: two copies of one text are run, and only one of them
// is annotated.
TEST_F(VisaPreprocessorTest, ASignedSourceConvertsAsSigned) {
  // -1 held in 8 bits: 255.0 read as unsigned, -1.0 once the i2f takes its source's sign.
  const std::string text = "add.s.b8 st3 <- st1, 0;\ni2f.b16.fp st4 <- st3;\nstu.b16 0 <- st4;\nterminate;\n";
  ProgramPtr before = Parse(text);
  ProgramPtr after = Parse(text);
  AnnotateConversionSources(after.get());
  // The two results as 16-bit floats: 255 is 1.9921875 * 2^7, which gives 0x5BF8, and -1 is
  // 0xBC00.
  const int64_t half_255 = 0x5BF8;
  const int64_t half_minus_1 = 0xBC00;
  // The mask keeps the 16 bits that the store writes, so the upper bits of the returned 64-bit
  // value cannot affect the comparison. This matters for 0xBC00, whose top bit is set.
  EXPECT_EQ(pass_testing::RunScalar(before.get(), {-1}, 1)[0] & 0xFFFF, half_255);
  EXPECT_EQ(pass_testing::RunScalar(after.get(), {-1}, 1)[0] & 0xFFFF, half_minus_1);
}

// --- Buffer derivation -----------------------------------------------------------------------------

// A record in one line: name, type and index, modifiers, scale/divisor x:y, offset and z ranges,
// depth, then what is set of write region, dynamic z, commit and partitions, and the scale records.
std::string Describe(const InputOutputBuffer& b) {
  std::ostringstream os;
  os << b.name_ << " " << InputOutputBufferTypeName(b.type_) << "[" << b.buffer_id_ << "]" << b.modifiers_.ToString()
     << " " << b.scale_x_ << "/" << b.divisor_x_ << ":" << b.scale_y_ << "/" << b.divisor_y_ << " x[" << b.min_offset_x_
     << "," << b.max_offset_x_ << "] y[" << b.min_offset_y_ << "," << b.max_offset_y_ << "] z[" << b.min_z_ << ","
     << b.max_z_ << "] d" << b.count_;
  // Only outputs and accumulating accesses extend the write region, so a record that is merely
  // read prints no "w" part.
  if (b.write_offset_x_.IsValid() || b.write_offset_y_.IsValid()) {
    os << " w" << b.write_offset_x_ << b.write_offset_y_;
  }
  if (b.dynamic_indexing_) os << " dyn";
  if (b.commit_) os << " commit";
  // Without partition bits the buffer is unpartitioned, and the part is left out, so most expected
  // lines need not mention it.
  if (b.partition_parameters_.partition_bits_ != 0) {
    os << " /" << b.partition_parameters_.partitions() << "," << b.partition_parameters_.granularity();
  }
  // The scale record is set by each access in turn, commits included, and so can differ from the
  // scale printed earlier. An output at scale 2 followed by a commit shows 2/2 but sf1.
  os << " sf" << b.scale_factor_x_.max_ << "," << b.scale_factor_y_.max_;
  return os.str();
}

// The derivation adds its records from a map keyed by name, so expected lists are sorted by name
// and not by first access. The number in brackets still shows the order of access within a type.
std::vector<std::string> DescribeAll(const Program* program) {
  std::vector<std::string> records;
  for (const InputOutputBuffer& buffer : program->io_buffers()) records.push_back(Describe(buffer));
  return records;
}

// Value ranges the cases' offsets and indices take.
constexpr char kRanges[] = R"(.symbol_bound __i 0 9
.symbol_bound __lo -2 0
.symbol_bound __hi 0 3
.symbol_bound __w -1 2
)";

std::string Grid(const std::string& x_scale, const std::string& x_offset, const std::string& x_divisor,
                 const std::string& y_offset = "0", const std::string& z = "0") {
  // These are the operands that follow the buffer name: scale, offset and divisor for x, the same
  // for y, then z. Scale and divisor of y are fixed at 1, so a case that needs others writes its
  // operands out in full.
  return "x, " + x_scale + ", " + x_offset + ", " + x_divisor + ", y, 1, " + y_offset + ", 1, " + z;
}

// Bounds inference, then the derivation with the shared description (or `scalar_entries`).
void Derive(Program* program, int32_t scalar_entries = 0) {
  // Must run first: DeriveIOBuffers stops on an empty bounds table, and it reads the range of each
  // offset and index from there.
  BoundsInference(program).Translate();
  StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  // Zero means "keep the shared description". The entry count matters only to group-local buffers,
  // whose depth is divided by it.
  if (scalar_entries != 0) description.scalar_memory_entries_ = scalar_entries;
  DeriveIOBuffers(program, description, TranslatorOptions());
}

// Each case derives the records of a short program and compares them as lines of text. The symbols
// __i, __lo, __hi and __w get their ranges from the bounds placed before each text, so an access
// through __i covers 0 to 9.
TEST_F(VisaPreprocessorTest, DerivedRecordsFollowTheAccesses) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> records;
    // Set to 4 by the group-local case. Its index spans 0 to 9, an extent of 10, and the depth is
    // rounded up: (10 + 4 - 1) / 4 = 3.
    int32_t scalar_entries = 0;
  };
  const std::string load = "load.b16 t1 <- __m, __i;\n";
  const std::string store = "store.b16 __m, 3 <- t1;\n";
  // Expected for both orders of the load and the store. The names of written buffers are collected
  // before any access is classified, so a load that comes before the store is already local and
  // not a block constant. The load's range 0 to 9 gives the depth of 10 and holds the store's
  // index 3.
  const std::vector<std::string> local = {"__m LOCAL[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,9] d10 dyn sf1,1"};
  // With a divisor of 2, an output's offsets appear rounded outward to multiples of 2: offset 1
  // becomes [0,2] and the range -1 to 2 becomes [-2,2]. The input at divisor 1 keeps [-1,2]. A
  // scale held in a register is recorded as equal to its divisor, hence 2/2 for st5 over 2.
  const Case cases[] = {
      {"load then store", load + store, local},
      {"store then load", store + load, local},
      {"loaded only", "load.b16 t1 <- __m, 2;\n", {"__m BLOCK_CONST[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,2] d1 sf1,1"}},
      {"offset ranges merge",
       "input.s.b16 t1 <- __in, " + Grid("1", "__lo", "1") + ";\ninput.s.b16 t2 <- __in, " + Grid("1", "__hi", "1") +
           ";\n",
       {"__in IN[0].s.b16 1/1:1/1 x[-2,3] y[0,0] z[0,0] d1 sf1,1"}},
      {"a register scale is its divisor",
       "input.b16 t1 <- __in, " + Grid("st5", "0", "2") + ";\n",
       {"__in IN[0].b16 2/2:1/1 x[0,0] y[0,0] z[0,0] d1 sf2,1"}},
      {"commit after output keeps the record",
       "output.b16 __o, " + Grid("2", "1", "2") + " <- t1;\ncommit.b16 <- __o;\n",
       {"__o OUT[0].b16 2/2:1/1 x[0,2] y[0,0] z[0,0] d1 w(0:2)(0:0) commit sf1,1"}},
      {"commit alone", "commit.b16 <- __o;\n", {"__o OUT[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 commit sf1,1"}},
      {"written regions widen to divisors",
       "output.s.b16 __o, " + Grid("1", "__w", "2") + " <- t1;\naadd.s.b16 __a, " + Grid("1", "0", "1", "__lo") +
           " <- t1;\ninput.s.b16 t2 <- __in, " + Grid("1", "__w", "1") + ";\n",
       {"__a ACCUM[0].s.b16 1/1:1/1 x[0,0] y[-2,0] z[0,0] d1 w(0:0)(-2:0) sf1,1",
        "__in IN[0].s.b16 1/1:1/1 x[-1,2] y[0,0] z[0,0] d1 sf1,1",
        "__o OUT[0].s.b16 1/2:1/1 x[-2,2] y[0,0] z[0,0] d1 w(-2:2)(0:0) sf1,1"}},
      {"input and output make an accumulator",
       "input.b16 t2 <- __b, " + Grid("1", "-1", "1") + ";\noutput.b16 __b, " + Grid("1", "1", "1") + " <- t2;\n",
       {"__b ACCUM[0].b16 1/1:1/1 x[-1,1] y[0,0] z[0,0] d1 w(1:1)(0:0) sf1,1"}},
      {"group-local depth per scalar entry, counted with local",
       store + "daadd.b16 t9, __g, __i <- t1;\n",
       {"__g GROUP_LOCAL[1].b16 1/1:1/1 x[0,0] y[0,0] z[0,9] d3 w(0:0)(0:0) dyn sf1,1",
        "__m LOCAL[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,3] d1 sf1,1"},
       4},
      {"tables: dynamic lut index, constant table never dynamic",
       "lut.s.b8 t1 <- __t, __i;\nldc.b16 st1 <- __k, __i;\nlut.b16 t2 <- __u, 4;\n",
       {"__k CONST[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,9] d1 sf1,1",
        "__t LUT[0].s.b8 1/1:1/1 x[0,0] y[0,0] z[0,9] d1 dyn sf1,1",
        "__u LUT[1].b16 1/1:1/1 x[0,0] y[0,0] z[0,4] d1 sf1,1"}},
      // A table of 4 entries looked up at an index up to 9 keeps its 4; one of 16 keeps to the
      // entries the index reaches.
      {"declared tables bound the index's reach",
       ".buffer __t LUT[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
       ".buffer __u LUT[1].b16 1/1:1/1 [0..0][0..0][0..15][0..4294967295][0..4294967295] -1 -1 16\n"
       "lut.b16 t1 <- __t, __i;\nlut.b16 t2 <- __u, __i;\n",
       {"__t LUT[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,3] d1 dyn sf1,1",
        "__u LUT[1].b16 1/1:1/1 x[0,0] y[0,0] z[0,9] d1 dyn sf1,1"}},
      // A broadcast's block loads read the buffer at the lane plus the read's offset: past the
      // array (16 x 16 sheets), the record reaches that far, less a sheet.
      {"broadcast lanes past the array, of a read and of a value computed from it",
       "input.b16 t1 <- __in, " + Grid("1", "0", "1") + ";\nbroadcast.b16.s st5 <- t1, 21, 33, 16, 16;\n"
       "add.b16 t2 <- t1, 5;\nbroadcast.b16.s st6 <- t2, 15, -3, 16, 16;\n",
       {"__in IN[0].b16 1/1:1/1 x[0,6] y[-3,18] z[0,0] d1 sf1,1"}},
      {"a lane inside the array widens nothing, a lane in a range by its reach",
       "input.b16 t1 <- __in, " + Grid("1", "0", "1") + ";\nbroadcast.b16.s st5 <- t1, 15, 15, 16, 16;\n"
       "add.b16 st7 <- __i, 20;\nbroadcast.b16.s st6 <- t1, 0, st7, 16, 16;\n",
       {"__in IN[0].b16 1/1:1/1 x[0,0] y[0,14] z[0,0] d1 sf1,1"}},
      {"a lane of unknown reach takes the declared offsets",
       ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..32][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
       "input.b16 t1 <- __in, " + Grid("1", "0", "1") + ";\nbroadcast.b16.s st5 <- t1, 0, st9, 16, 16;\n",
       {"__in IN[0].b16 1/1:1/1 x[0,0] y[0,32] z[0,0] d1 sf1,1"}},
      {"floating point records", "ldc.fp.b32 st1 <- __k, 0;\naaddfp.b16 __f, " + Grid("1", "0", "1") + " <- t1;\n",
       {"__f ACCUM[0].b16.fp 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 w(0:0)(0:0) sf1,1",
        "__k CONST[0].b32.fp 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 sf1,1"}},
      {"partitions by longest prefix",
       ".partition __ta /2,1\n.partition __tab /8,4\nlut.b16 t1 <- __tabc, 0;\nlut.b16 t2 <- __tax, 0;\n"
       "lut.b16 t3 <- __z, 0;\n",
       {"__tabc LUT[0].b16 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 /8,4 sf1,1",
        "__tax LUT[1].b16 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 /2,1 sf1,1",
        "__z LUT[2].b16 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 sf1,1"}},
  };
  // In the broadcast cases a lane reaches past the array by its position less 15, the stride of 16
  // less one. Lanes 21 and 33 thus raise the maxima to 6 and 18, and lane -3 lowers the y minimum
  // to -3. An index of 0 to 9 plus 20 ends at 29 and gives 14. A lane without bounds has an
  // infinite range, so the declared 0 to 32 is used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bounds go in front of the case's own text, so directives such as .buffer and .partition
    // in the case follow them and come before its instructions.
    ProgramPtr p = Parse(kRanges + c.text);
    Derive(p.get(), c.scalar_entries);
    EXPECT_EQ(DescribeAll(p.get()), c.records) << p->ToString();
  }
}

// The derivation replaces whatever records the program declared, but keeps external types already
// given. Running it again on its own result must be harmless.
TEST_F(VisaPreprocessorTest, DerivationRebuildsRecordsAndSymbols) {
  ProgramPtr p = Parse(std::string(kRanges) +
                       ".buffer __old IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
                       ".external_type __k INT 8\n"
                       "input.s.b16 t1 <- __in, " + Grid("1", "0", "1") + ";\nldc.b16 st1 <- __k, 0;\n"
                       "lut.b8 t2 <- __t, 0;\nldc.s.b32 st2 <- __w32, 0;\nldc.fp.b16 st3 <- __h, 0;\n"
                       "ldc.b64 st4 <- __q, 0;\n");
  Derive(p.get());
  // __old is declared but no instruction accesses it. The old records are cleared at the start,
  // and only accessed buffers are added back.
  EXPECT_FALSE(p->HasIOBufferWithName("__old"));
  EXPECT_FALSE(p->HasSymbol("__old"));
  // Records enter by name; each buffer symbol holds its record's index.
  const std::vector<std::string> names = {"__h", "__in", "__k", "__q", "__t", "__w32"};
  ASSERT_EQ(p->io_buffers().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(p->io_buffers()[i].name_, names[i]);
    // The symbol's value is the position among all records, not the number within a type: __in is
    // the first input, number 0 of its type, but its symbol holds 1.
    EXPECT_EQ(p->LookupSymbol(names[i]), static_cast<int64_t>(i));
  }
  // An external type given before is kept; a 64-bit element has none.
  const std::vector<int32_t> types = {SYMBOL_EXTERNAL_TYPE_FLOAT16, SYMBOL_EXTERNAL_TYPE_INT16,
                                      SYMBOL_EXTERNAL_TYPE_INT8,    SYMBOL_EXTERNAL_TYPE_NONE,
                                      SYMBOL_EXTERNAL_TYPE_UINT8,   SYMBOL_EXTERNAL_TYPE_INT32};
  // __k is read as an unsigned 16-bit element, yet keeps the INT8 it was declared with, because
  // only buffers without an external type are given one.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p->GetSymbolExternalType(names[i]), types[i]) << names[i];
  // A second derivation starts from scratch and comes to the same.
  const std::string once = p->ToString();
  // The bounds table is still filled from the first run, so inference need not be repeated. The
  // external types and the preload list are also in place by now, and the unchanged text shows
  // that they are carried over.
  DeriveIOBuffers(p.get(), testing::DefaultStencilProcessorDescription(), TranslatorOptions());
  EXPECT_EQ(p->ToString(), once);
}

TEST_F(VisaPreprocessorTest, AProgramWithoutAccessesHasNoRecordsAndAnEmptyList) {
  ProgramPtr p = Parse("add.b16 st1 <- st2, 1;\n");
  // The add makes no I/O access, so no record comes out of it, but the bounds table must still
  // hold an entry for the derivation to get past its first check.
  Derive(p.get());
  EXPECT_TRUE(p->io_buffers().empty());
  // Checked before the list is read below: the selection stores its list even when it chose
  // nothing.
  ASSERT_TRUE(p->properties().HasStringProperty(representation::kPreloadBufferList));
  EXPECT_TRUE(p->properties().GetStringProperty(representation::kPreloadBufferList).empty());
}

TEST_F(VisaPreprocessorTest, DerivationStops) {
  const StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
  const TranslatorOptions options;
  {
    // Bounds inference is left out on purpose, so the bounds table is still empty when the
    // derivation starts.
    ProgramPtr p = Parse("input.b16 t1 <- __in, " + Grid("1", "0", "1") + ";\n");
    EXPECT_FATAL(DeriveIOBuffers(p.get(), description, options), kFile, "Check failed: !program->bounds().empty() ");
  }
  {
    ProgramPtr p = Parse("load.b16 t1 <- __m, 0;\n");
    BoundsInference(p.get()).Translate();
    // The name is blanked only after inference, so the check on the bounds table passes and the
    // one on the name is reached. The load's constant index is bounded and cannot stop the
    // derivation earlier.
    SetInput(p->front(), 0, new SymbolOperand(""), true);
    EXPECT_FATAL(DeriveIOBuffers(p.get(), description, options), kFile,
                 "Check failed: !name.empty() load.b16 t1 <- , 0");
  }
  struct Stop {
    std::string text;
    std::string message;
  };
  // A 32-bit offset spans 2^32 values.
  const std::string wide = "add.s.b32 st7 <- st6, 0;\n";
  // The scale and divisor checks run while an access is classified, before the range checks on x,
  // y and z in that order. Each text breaks one rule only, so the message shows which check fired.
  // A scale may be a scalar register but not a vector such as t5, whereas a divisor must be a
  // constant.
  const Stop stops[] = {
      {wide + "input.b16 t1 <- __in, " + Grid("1", "st7", "1") + ";\n",
       "Check failed: x_bounds.Range() < max_range (4.29497e+09 vs. 1.67772e+07) Unable to determine tight bounds "
       "for x offset in input.b16 t1 <- __in, x, 1, st7, 1, y, 1, 0, 1, 0"},
      {wide + "input.b16 t1 <- __in, " + Grid("1", "0", "1", "st7") + ";\n",
       "Check failed: y_bounds.Range() < max_range (4.29497e+09 vs. 1.67772e+07) Unable to determine tight bounds "
       "for y offset in input.b16 t1 <- __in, x, 1, 0, 1, y, 1, st7, 1, 0"},
      // An index with no producer has no bounds entry: unbounded.
      {"ldc.b16 st1 <- __k, st9;\n",
       "Check failed: z_bounds.Range() < max_range (inf vs. 1.67772e+07) Unable to determine tight bounds for z in "
       "ldc.b16 st1 <- __k, st9 (-inf - inf)"},
      {"input.b16 t1 <- __in, " + Grid("t5", "0", "1") + ";\n",
       "Check failed: inst->Input(GRID_X_COORD + GRID_COORD_SCALE)->IsScalar() input.b16 t1 <- __in, x, t5, 0, 1, "
       "y, 1, 0, 1, 0"},
      {"input.b16 t1 <- __in, " + Grid("1", "0", "st5") + ";\n",
       "Check failed: inst->Input(GRID_X_COORD + GRID_COORD_DIVISOR)->IsConstant() input.b16 t1 <- __in, x, 1, 0, "
       "st5, y, 1, 0, 1, 0"},
      {"input.b16 t1 <- __in, x, 1, 0, 1, y, t5, 0, 1, 0;\n",
       "Check failed: inst->Input(GRID_Y_COORD + GRID_COORD_SCALE)->IsScalar() input.b16 t1 <- __in, x, 1, 0, 1, "
       "y, t5, 0, 1, 0"},
      {"input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, st5, 0;\n",
       "Check failed: inst->Input(GRID_Y_COORD + GRID_COORD_DIVISOR)->IsConstant() input.b16 t1 <- __in, x, 1, 0, 1, "
       "y, 1, 0, st5, 0"},
  };
  for (const Stop& stop : stops) {
    ProgramPtr p = Parse(stop.text);
    // Without this step each text would stop at the check for an empty bounds table instead of its
    // own.
    BoundsInference(p.get()).Translate();
    EXPECT_FATAL(DeriveIOBuffers(p.get(), description, options), kFile, stop.message);
  }
  // Conflicting accesses to one buffer stop in the record's merge.
  ProgramPtr conflict = Parse("lut.b16 t1 <- __t, 0;\nldc.b16 st1 <- __t, 0;\n");
  BoundsInference(conflict.get()).Translate();
  // EXPECT_DEATH matches a regular expression, so the message is escaped: the brackets in LUT[0]
  // would otherwise be read as a character class.
  EXPECT_DEATH(DeriveIOBuffers(conflict.get(), description, options),
               ir_testing::Escaped("Check failed: false Invalid type change from 2 to 3, __t LUT[0].b16"));
}

// --- Preload selection -----------------------------------------------------------------------------

// A record of `type` with the given scales and z range 0 .. planes - 1.
InputOutputBuffer Record(const std::string& name, int32_t type, int64_t scale_x = 1, int64_t scale_y = 1,
                         int64_t planes = 1) {
  InstructionModifiers modifiers;
  modifiers.UpdateWithDefaultWidth();
  return InputOutputBuffer(name, type, modifiers, 0, scale_x, scale_y, 1, 1, 0, 0, 0, planes - 1);
}

// Covers the choice by type, by table size and by name. Inputs, outputs and accumulators follow
// the line-buffer option, while lookup tables and group-local memory are preloaded even at 1000
// planes and local memory is not preloaded.
TEST_F(VisaPreprocessorTest, PreloadByTypeAndSize) {
  struct Case {
    InputOutputBuffer record;
    bool use_line_buffer_io;
    bool preloaded;
  };
  // The threshold itself is excluded: 255 entries are preloaded and 256 are not. For the block
  // constants, scales of 2 by 2 put the cut between 63 and 64 planes, which fits 2 * 2 * 63 = 252
  // and 2 * 2 * 64 = 256.
  const Case cases[] = {
      {Record("__in", IO_INPUT), true, false},
      {Record("__in", IO_INPUT), false, true},
      {Record("__out", IO_OUTPUT), true, false},
      {Record("__out", IO_OUTPUT), false, true},
      {Record("__acc", IO_ACCUMULATOR), true, false},
      {Record("__acc", IO_ACCUMULATOR), false, true},
      {Record("__lut", IO_LUT, 1, 1, 1000), true, true},
      {Record("__g", IO_GROUP_LOCAL, 1, 1, 1000), true, true},
      {Record("__loc", IO_LOCAL), false, false},
      // Tables below the threshold (256 entries) are preloaded.
      {Record("__k", IO_CONSTANTS, 1, 1, 255), true, true},
      {Record("__k", IO_CONSTANTS, 1, 1, 256), true, false},
      {Record("__k", IO_CONSTANTS, 1, 1, 300), true, false},
      {Record("__bc", IO_BLOCK_CONSTANTS, 2, 2, 63), true, true},
      {Record("__bc", IO_BLOCK_CONSTANTS, 2, 2, 64), true, false},
      // The parameter buffer always is.
      {Record("__p.ipu_params", IO_INPUT), true, true},
      {Record(".ipu_params", IO_INPUT), true, true},
      {Record("ipu_params", IO_INPUT), true, false},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh program. The first selection stores its list in the program, and a
    // later selection would follow that list instead of the options.
    Program program;
    program.AddIOBuffer(c.record);
    TranslatorOptions options;
    options.use_line_buffer_io_ = c.use_line_buffer_io;
    SelectPreloadBuffers(&program, options);
    EXPECT_EQ(program.io_buffers()[0].preload_, c.preloaded) << c.record.ToString() << " " << c.use_line_buffer_io;
    // The list holds what the selection by size chose (the parameter rule comes after it).
    const bool listed = program.properties().GetStringProperty(representation::kPreloadBufferList).size() == 1;
    // A parameter buffer is preloaded without being listed, so its name is exempted here. The name
    // without a leading dot is not preloaded at all, and so is not listed either.
    EXPECT_EQ(listed, c.preloaded && c.record.name_.find("ipu_params") == std::string::npos) << c.record.ToString();
  }
}

TEST_F(VisaPreprocessorTest, TheStoredListIsFollowedLater) {
  // The selection logs its steps as verbose lines, so the level is raised for this module to make
  // them visible to TakeLog.
  base_logging::SetVerboseModuleLevel("preload_buffer_selection", 2);
  Program program;
  program.set_name("kernel");
  program.AddIOBuffer(Record("__k", IO_CONSTANTS, 1, 1, 100));
  program.AddIOBuffer(Record("__big", IO_CONSTANTS, 1, 1, 1000));
  program.AddIOBuffer(Record("__in", IO_INPUT));
  program.AddIOBuffer(Record("__g", IO_GROUP_LOCAL));
  program.AddIOBuffer(Record("__p.ipu_params", IO_CONSTANTS, 1, 1, 1000));
  // Drops whatever was logged before the selection, so the next comparison starts from an empty
  // log.
  TakeLog();
  SelectPreloadBuffers(&program, TranslatorOptions());
  EXPECT_EQ(TakeLog(),
            "Select preload buffers for kernel\n"
            "No preload_buffer_list in the proram. Select based on threshold: 256\n"
            "  Buffer __k is set to preload buffer.\n"
            "  Buffer __g is set to preload buffer.\n");
  // The list keeps the order of the records. __big is over the threshold, __in goes through a line
  // buffer, and the parameter buffer is preloaded by its own rule, so none of them is listed.
  EXPECT_EQ(program.properties().GetStringProperty(representation::kPreloadBufferList),
            (std::vector<std::string>{"__k", "__g"}));
  // Reads the flags from the records in program order, which shows buffers that were preloaded
  // without a log line, such as the parameter buffer.
  auto preloaded = [&program]() {
    std::string names;
    for (const InputOutputBuffer& b : program.io_buffers()) names += b.preload_ ? b.name_ + " " : "";
    return names;
  };
  EXPECT_EQ(preloaded(), "__k __g __p.ipu_params ");

  // Another threshold and another line-buffer choice change nothing once the list is there; names
  // without a record are ignored.
  TranslatorOptions options;
  // Chosen so that a selection by threshold would give another result: at 10000 the table __big
  // would be preloaded as well.
  options.preload_table_threshold_ = 10000;
  options.use_line_buffer_io_ = false;
  program.properties().SetStringProperty(representation::kPreloadBufferList, {"__k", "__ghost", "__in"});
  SelectPreloadBuffers(&program, options);
  EXPECT_EQ(TakeLog(),
            "Select preload buffers for kernel\n"
            "preload_buffer_list specified in the proram.\n"
            "  Buffer __k is set to preload buffer.\n"
            "  Buffer __in is set to preload buffer.\n");
  // __g is no longer in the list and the log does not name it, yet it stays preloaded: following a
  // list sets flags and does not clear those of the earlier selection. The names come out in
  // record order, so __in stands before __g.
  EXPECT_EQ(preloaded(), "__k __in __g __p.ipu_params ");
  // The verbose level outlives this test, so it is put back to keep later tests from logging these
  // lines.
  base_logging::SetVerboseModuleLevel("preload_buffer_selection", -1);
}

// --- The whole preprocessing -----------------------------------------------------------------------

TEST_F(VisaPreprocessorTest, PreprocessingPreparesAProgramReadFromText) {
  // The text gives each step some work: a loop and closer without a handle, a constant sum 2 + 3
  // used as an offset, a conversion without its source width, and accesses without declared
  // buffers.
  ProgramPtr p = Parse(".symbol_bound __n 0 3\n"
                       "loop.b16 st2 <- 0, __n, 1;\n"
                       "add.b16 st5 <- 2, 3;\n"
                       "input.s.b8 t1 <- __in, x, 1, st5, 1, y, 1, 0, 1, 0;\n"
                       "i2f.b16.fp t2 <- t1;\n"
                       "output.b16.fp __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
                       "endloop;\n");
  // Switched on so that the check after the call can show that preprocessing turns debug output
  // off.
  SetDebugOutput(true);
  PreprocessVisaProgram(p.get());
  EXPECT_FALSE(IsDebugOutputOn());
  // The constant offset is folded into the input, which lies in the completed loop.
  Instruction* input = p->Next(p->front());
  // The add is gone after folding, so the input directly follows the loop. An ASSERT, because the
  // checks below index this instruction's operands.
  ASSERT_EQ(input->Opcode(), OPCODE_input) << p->ToString();
  EXPECT_TRUE(input->Input(GRID_X_COORD + GRID_COORD_OFFSET)->IsConstant());
  EXPECT_EQ(input->block_head(), p->front());
  EXPECT_EQ(GetBlockEnd(p->front()), p->back());
  EXPECT_EQ(p->Next(input)->ToString(), "i2f.s.b16.fp t2 <- t1, 8");
  // The folded offset 2 + 3 shows up as the x range [5,5], which depends on folding running before
  // bounds inference and the derivation.
  EXPECT_EQ(DescribeAll(p.get()), (std::vector<std::string>{
                                      "__in IN[0].s.b8 1/1:1/1 x[5,5] y[0,0] z[0,0] d1 sf1,1",
                                      "__out OUT[0].b16.fp 1/1:1/1 x[0,0] y[0,0] z[0,0] d1 w(0:0)(0:0) sf1,1"}));
  EXPECT_EQ(p->GetSymbolExternalType("__in"), SYMBOL_EXTERNAL_TYPE_INT8);
  EXPECT_EQ(p->GetSymbolExternalType("__out"), SYMBOL_EXTERNAL_TYPE_FLOAT16);
  // Both buffers go through line buffers under the default options, so nothing is chosen for
  // preloading.
  EXPECT_TRUE(p->properties().GetStringProperty(representation::kPreloadBufferList).empty());
  // Bounds and alignments are inferred, positions current.
  EXPECT_EQ(p->bounds().at(p->front()->Output(1)->id()), Bounds(0, 2));
  EXPECT_FALSE(p->alignments().empty());
  int position = 0;
  // Positions must count up from 0 without gaps even though folding removed an instruction, which
  // is why they are updated once more as the last step.
  for (const Instruction* inst : p->instructions()) EXPECT_EQ(inst->position(), position++);
}

// The texts declare no buffers, so the names, types and offsets checked here come from the
// accesses in the instructions.
TEST_F(VisaPreprocessorTest, LineBufferIdsOfATextPipelineComeFromItsInstructions) {
  Pipeline pipeline;
  std::string error;
  ASSERT_TRUE(ParsePipelineFromString("[first]\n!visa\n"
                                      "input.b16 t1 <- __img, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                                      "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n"
                                      "[second]\n!visa\n"
                                      "input.b16 t1 <- __mid, x, 1, -1, 1, y, 1, 0, 1, 0;\n"
                                      "ldc.b16 st1 <- __k, 0;\n"
                                      "output.b16 __res, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n",
                                      &pipeline, &error))
      << error;
  std::vector<ProgramPtr> programs;
  for (PipelineStage* stage : pipeline.stages()) programs.emplace_back(stage->program());
  // An ASSERT, since both programs are indexed below.
  ASSERT_EQ(programs.size(), 2u);
  pipeline.AssignLineBufferIds();
  auto ids = [](const Program* program) {
    std::string text;
    for (const InputOutputBuffer& b : program->io_buffers()) {
      text += b.name_ + ":" + InputOutputBufferTypeName(b.type_) + ":" +
              std::to_string(b.GetLineBufferAddress().lb_id) + " ";
    }
    return text;
  };
  // Ids are handed out across the whole pipeline. __mid has id 1 both as the first stage's output
  // and as the second stage's input, so the two stages meet in one line buffer, while __k and
  // __res continue with 2 and 3.
  EXPECT_EQ(ids(programs[0].get()), "__img:IN:0 __mid:OUT:1 ");
  EXPECT_EQ(ids(programs[1].get()), "__k:CONST:2 __mid:IN:1 __res:OUT:3 ");
  // The second stage reads __mid at x offset -1, and the record must reach back that far.
  EXPECT_EQ(programs[1]->GetIOBufferWithName("__mid")->min_offset_x_, -1);
}

}  // namespace
}  // namespace translation
