// Sheet access lowering: the register words of each transfer decoded field by field, the startio's
// inputs, the run-time merges, the register-write ordering, the start-target patching, the refusals
// and the upsampled coordinates on the stencil core.
#include "ipu/compiler/machine_specific/lower_sheet_accesses.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using ::ir_testing::FatalTextTest;
using testing::DefaultStencilProcessorDescription;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::SheetGeneratorFlagsStencilProcessorDescription;

// Source name that the death tests expect at the head of a fatal message, followed by a colon and
// a number. Rows whose check sits elsewhere, such as in the register .def file or math_helpers.cc,
// carry their own name instead.
constexpr char kFile[] = "lower_sheet_accesses.cc";
// The minimum of -1 in x and y is part of the expected addresses below: a load at position x with
// scale 8 and phase 4 starts at 8 * x - 1 + 4. Tests change scale, divisor and allocation on the
// parsed buffer rather than in this text.
constexpr char kBuffer[] =
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
// Declared after kBuffer so that it becomes buffer 1. The programs that select a buffer by number
// at run time need both indices 0 and 1 to exist.
constexpr char kSecondBuffer[] =
    ".buffer __in2 IN[1].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
// Run-time values for the accesses. Since st1 and st2 come from lx and ly, and sp1 to sp5 from
// comparisons with them, they are not constants, and a pointer update or predicate taken from them
// has to reach the startio as an operand instead of a fixed bit.
constexpr char kPositions[] =
    "mov.b16 st1 <- lx;\nmov.b16 st2 <- ly;\nseq.b16 sp1 <- st1, 0;\nseq.b16 sp2 <- st1, 1;\nseq.b16 sp3 <- st1, 2;\n"
    "seq.b16 sp4 <- st2, 0;\nseq.b16 sp5 <- st2, 1;\n";

// A sheet load of __in with the given modifiers, skips, sizes, shifts and pointer updates x, y, frame.
std::string Load(const std::string& modifiers = "", const std::string& sizes = "0, 0, 16, 20, 0, 0",
                 const std::string& updates = "spf, spf, spf", int interlock = 1) {
  // The number is appended to the sheet names as well, so interlock 1 loads sheet101 and stalls
  // into sheet201, while interlock 2 uses sheet102 and sheet202. Loads on different interlocks
  // therefore share no registers, while two loads with the same number share the interlock.
  const std::string n = std::to_string(interlock);
  // The six sizes are read as skip x, skip y, width, height, shift x, shift y. With "3, 3, 16, 20,
  // 3, 0" the skips shrink the transfer to 13 x 17, and the x shift cancels the x skip.
  return "ldsheet.b16" + modifiers + " interlock" + n + ", sheet10" + n + " <- __in, st1, st2, 0, spt, " + updates +
         ", " + sizes + ";\nstall.b16 sheet20" + n + " <- interlock" + n + ", sheet10" + n + ";\n";
}

std::string Store(const std::string& modifiers = "", const std::string& sizes = "0, 0, 20, 20, 0, 0") {
  // Fixed to interlock 2, which puts its register words at 2 * 16 and up, apart from those of a
  // default load. The datum t5 is the last operand, and the stall names no sheet because a store
  // returns no data.
  return "mov.b16 t5 <- 1;\nstsheet.b16" + modifiers + " interlock2 <- __in, st1, st2, 0, spt, spf, spf, spf, " + sizes +
         ", t5;\nstall.b16 <- interlock2;\n";
}

// Every field of a register set by name.
std::map<std::string, int32_t> Fields(const SheetGeneratorRegisters& r) {
  // The .def file is expanded with a macro that calls one getter per entry, keyed by the entry's
  // lower-case name. A field added to the .def joins the comparisons without a change here, and
  // the keys used in the test tables must match those names exactly.
  std::map<std::string, int32_t> fields;
#define SHG_FIELD(name, Name, word, offset, width, decoding, feature) fields[#name] = r.Name();
#include "ipu/compiler/representation/sheet_generator_registers.def"
#undef SHG_FIELD
  return fields;
}

// The skip count drops only on an instruction with the wanted opcode, because && does not evaluate
// its right side otherwise. So skip 1 gives the second match in program order. With too few
// matches the result is null, which callers check before they dereference it.
const Instruction* First(const Program& program, int opcode, int skip = 0) {
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() == opcode && skip-- == 0) return inst;
  }
  return nullptr;
}

// The registers a startio's words describe: constant sources as they are, a placeholder by the
// value it holds, a run-time phase added to a constant by that constant; other sources (run-time
// merges) leave their word at 0.
SheetGeneratorRegisters Decode(const Instruction* startio, const StencilProcessorDescription& description) {
  SheetGeneratorRegisters registers(description);
  for (int32_t i = 0; i < registers.NumWords(); ++i) {
    const Operand* source = LowerSheetAccesses::GetRegisterWordSource(startio, i);
    // Looks through one add and takes its first input, so the constant has to be input 0 for its
    // fields to be seen. If that input is itself computed or a symbol, the word falls back to 0
    // like other run-time sources.
    if (source->producer() != nullptr && source->producer()->Opcode() == OPCODE_add) {
      source = source->producer()->Input(0);
    }
    uint32_t value = 0;
    // A placeholder's index is the word value it stands for before patching, so it decodes like a
    // constant. A late-bound symbol fails both tests and reads as 0, which is why tests that
    // compare address fields allocate the buffer first.
    if (source->Type() == OPERAND_TYPE_PLACEHOLDER || (source->IsConstant() && source->ConstantType() == OPERAND_CONSTANT_Constant)) {
      value = static_cast<uint32_t>(source->Index());
    }
    registers.DecodeWord(i, value);
  }
  return registers;
}

// The startio pointer points into the program held beside it, so it is valid only as long as this
// struct keeps that program. Keep the whole result in a variable rather than copying out the
// pointer from a temporary.
struct Lowered {
  ProgramPtr program;
  const Instruction* startio = nullptr;
};

// The order matters: the setup edits buffer 0 after parsing and before the pass, since the pass
// takes scale, divisor and allocation from the buffer when it builds the words. A missing startio
// is recorded as a non-fatal failure, so callers still assert on the pointer before using it.
Lowered Lower(const std::string& body, const StencilProcessorDescription& description = DefaultStencilProcessorDescription(),
              const std::function<void(InputOutputBuffer*)>& setup = nullptr) {
  Lowered lowered;
  lowered.program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + kPositions + body);
  if (setup) setup(&lowered.program->GetIOBuffer(0));
  testing::RunPass<LowerSheetAccesses>(lowered.program.get(), description);
  lowered.startio = First(*lowered.program, OPCODE_startio);
  EXPECT_NE(lowered.startio, nullptr);
  return lowered;
}

// Gives the buffer a fixed address, after which the lowering can write constants where it would
// otherwise use the buffer's symbols. The slice fields are zeroed here, so a caller that wants
// other slice values has to set them after this call. The abstract bounds are left as they were.
void Allocate(InputOutputBuffer* buffer, int32_t pool, int32_t lb, int32_t ptr) {
  LinebufferAccess& address = buffer->GetLineBufferAddress();
  address.pool_id = pool;
  address.lb_id = lb;
  address.ptr_id = ptr;
  address.slice_id_width = 0;
  address.slice_id_lsb = 0;
}

// One row of the field table. The description is used for the row's own access and for the
// baseline it is compared with, so `changed` holds differences caused by the access or the buffer
// and not those caused by the feature set.
struct FieldCase {
  const char* name;
  std::string access;
  std::function<void(InputOutputBuffer*)> setup;
  StencilProcessorDescription description;
  // The fields that differ from those of the plain load of an allocated buffer at pool 0.
  std::map<std::string, int32_t> changed;
};

TEST(LowerSheetAccessesTest, EveryFieldCarriesItsValueAndNoNeighbourChanges) {
  const StencilProcessorDescription d = DefaultStencilProcessorDescription();
  // Differs from the default in the ISA version alone, to show the rounding of upsampled sizes. A
  // width of 5 with divisor 2 stays 5 here but becomes 6 in the ISA 0 row, the next multiple of
  // the divisor.
  StencilProcessorDescription isa1 = d;
  isa1.isa_version_ = 1;
  const StencilProcessorDescription all = SheetGeneratorFlagsStencilProcessorDescription(true, true, true);
  // These helpers return a setup that captures its numbers by value. The table stores the setups
  // and runs them later, after the helper's parameters are gone, so capturing by reference would
  // leave them dangling.
  auto at = [](int32_t pool, int32_t lb, int32_t ptr) {
    return [=](InputOutputBuffer* b) { Allocate(b, pool, lb, ptr); };
  };
  auto scaled = [](int64_t scale_x, int64_t divisor_x, int64_t scale_y, int64_t divisor_y) {
    return [=](InputOutputBuffer* b) {
      Allocate(b, 0, 0, 0);
      b->scale_x_ = scale_x;
      b->divisor_x_ = divisor_x;
      b->scale_y_ = scale_y;
      b->divisor_y_ = divisor_y;
    };
  };
  // The slice fields are assigned after Allocate because Allocate resets them to 0. The bounds are
  // 64-bit on purpose: -40000 and 40000 do not fit the 16-bit register fields and are expected to
  // come out as -32768 and 32767.
  auto spanning = [](int32_t lsb, int32_t width, int64_t x_min, int64_t x_max, int64_t y_min, int64_t y_max) {
    return [=](InputOutputBuffer* b) {
      Allocate(b, 1, 2, 3);
      LinebufferAccess& a = b->GetLineBufferAddress();
      a.slice_id_lsb = lsb;
      a.slice_id_width = width;
      a.x_abstract_min = x_min;
      a.x_abstract_max = x_max;
      a.y_abstract_min = y_min;
      a.y_abstract_max = y_max;
    };
  };
  // With scales 8 and 16 a cell holds 128 samples, and the flag makes a sheet carry one of them.
  // The expected registers keep the scales but have a sample count of 1 in both axes.
  auto single_sample = [](InputOutputBuffer* b) {
    Allocate(b, 0, 0, 0);
    b->scale_x_ = 8;
    b->scale_y_ = 16;
    b->single_sample_sheets_ = true;
  };
  // Array offsets are skip minus shift, wrapped into 0 to 19: shift 1 gives -1 and so 19, shift 21
  // gives -21 and again 19, and skip 3 with shift 3 gives 0. A non-raw store is cut from 20 to 16
  // per axis, while a raw one keeps 20. A run-time pointer update clears the preserve bit and
  // leaves the update bit at 0, because its value arrives through a startio operand.
  const FieldCase cases[] = {
      {"baseline", Load(), at(0, 0, 0), d, {}},
      // stride shares num_samples_x's low bits and is packed after it.
      {"one sample of a scale group too large to move at once", Load(), single_sample, d,
       {{"x_scale_whole", 8}, {"y_scale_whole", 16}, {"num_samples_x", 1}, {"num_samples_y", 1}, {"stride", 1}}},
      {"address high", Load(), at(31, 15, 15), d, {{"lbp_id", 31}, {"lb_id", 15}, {"rdptr_id", 15}}},
      {"address low", Load(), at(1, 1, 1), d, {{"lbp_id", 1}, {"lb_id", 1}, {"rdptr_id", 1}}},
      {"scale 32 in both axes encodes as 0", Load(), scaled(32, 1, 32, 1), d,
       {{"x_scale_whole", 32}, {"y_scale_whole", 32}}},
      {"scale 2", Load(), scaled(2, 1, 3, 1), d, {{"x_scale_whole", 2}, {"y_scale_whole", 3}}},
      {"upsampled by 32 and 2, ISA 1", Load("", "0, 0, 5, 20, 0, 0"), scaled(1, 32, 1, 2), isa1,
       {{"x_scale_whole", 32}, {"x_upsample", 1}, {"y_scale_whole", 2}, {"y_upsample", 1}, {"x_size", 5}}},
      {"upsampled width rounded up on ISA 0", Load("", "0, 0, 5, 19, 0, 0"), scaled(1, 2, 1, 4), d,
       {{"x_scale_whole", 2}, {"x_upsample", 1}, {"y_scale_whole", 4}, {"y_upsample", 1}, {"x_size", 6},
        {"y_size", 20}}},
      {"raw upsampled keeps its size and scale 1", Load(".raw", "0, 0, 5, 19, 0, 0"), scaled(1, 2, 1, 4), d,
       {{"x_size", 5}, {"y_size", 19}}},
      {"flips, check, early response, physical", Load(".phys.chk.nb.flip_x.flip_y"), at(0, 0, 0), d,
       {{"flip_x", 1}, {"flip_y", 1}, {"check", 1}, {"early_rspns", 1}, {"mode", 1}}},
      {"shift 1 wraps to 19", Load("", "0, 0, 16, 20, 1, 1"), at(0, 0, 0), d, {{"array_x", 19}, {"array_y", 19}}},
      {"skip 3 shift 3 is 0, skip 3 alone 3", Load("", "3, 3, 16, 20, 3, 0"), at(0, 0, 0), d,
       {{"array_y", 3}, {"x_size", 13}, {"y_size", 17}}},
      {"skip minus shift -21 wraps to 19", Load("", "0, 0, 16, 20, 21, 0"), at(0, 0, 0), d, {{"array_x", 19}}},
      {"sizes at the low end", Load("", "0, 0, 0, 0, 0, 0"), at(0, 0, 0), d, {{"x_size", 0}, {"y_size", 0}}},
      {"sizes at the limit", Load("", "0, 0, 20, 20, 0, 0"), at(0, 0, 0), d, {{"x_size", 20}}},
      {"pointer updates by constants", Load("", "0, 0, 16, 20, 0, 0", "spt, spf, spt"), at(0, 0, 0), d,
       {{"update_ptr_x", 1}, {"update_ptr_frame", 1}}},
      {"pointer updates at run time", Load("", "0, 0, 16, 20, 0, 0", "sp3, sp4, sp5"), at(0, 0, 0), d,
       {{"preserve_ptr_x", 0}, {"preserve_ptr_y", 0}, {"preserve_ptr_frame", 0}}},
      {"non-raw store clamps to 16", Store(), at(0, 0, 0), d,
       {{"dst", 0}, {"source", 1}, {"x_size", 16}, {"y_size", 16}}},
      {"raw store keeps 20", Store(".raw"), at(0, 0, 0), d, {{"dst", 0}, {"source", 1}, {"x_size", 20}, {"y_size", 20}}},
      {"spanning and padding words, clamped and negative", Load(), spanning(15, 3, -40000, 40000, -5, 7), all,
       {{"lbp_id", 1}, {"lb_id", 2}, {"rdptr_id", 3}, {"slice_id_lsb", 15}, {"slice_id_width", 3},
        {"x_abstract_min", -32768}, {"x_abstract_max", 32767}, {"y_abstract_min", -5}, {"y_abstract_max", 7}}},
      {"spanning words low", Load(), spanning(0, 0, 0, 0, 0, 0), all,
       {{"lbp_id", 1}, {"lb_id", 2}, {"rdptr_id", 3}, {"x_abstract_min", 0}, {"x_abstract_max", 0},
        {"y_abstract_min", 0}, {"y_abstract_max", 0}}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain load is lowered again for each row under the row's description, as ISA version and
    // feature flags can alter the words. Comparing with a baseline of another description would
    // mix those changes with the row's own.
    Lowered baseline = Lower(Load(), c.description, at(0, 0, 0));
    Lowered lowered = Lower(c.access, c.description, c.setup);
    ASSERT_NE(lowered.startio, nullptr);
    std::map<std::string, int32_t> expected = Fields(Decode(baseline.startio, c.description));
    // The baseline: a read of a 16 x 20 sheet of scale 1, pointers preserved, target 1.
    EXPECT_EQ(expected["dst"], 1);
    // The target is still 1 because this pass run does not patch it. The real target is set once
    // registers are allocated.
    EXPECT_EQ(expected["target"], 1);
    EXPECT_EQ(expected["x_size"], 16);
    EXPECT_EQ(expected["y_size"], 20);
    if (baseline.startio != nullptr && c.description.padding_supported_) {
      expected["x_abstract_min"] = expected["y_abstract_min"] = -32768;
    }
    // The row's values go in last so that they override the baseline. A key that is not a field
    // name would be inserted as a new entry and make the map comparison below fail, so a
    // misspelling cannot pass unnoticed.
    for (const auto& field : c.changed) expected[field.first] = field.second;
    EXPECT_EQ(Fields(Decode(lowered.startio, c.description)), expected) << lowered.program->ToString();
  }
}

// A load of one sample of a large scale group: its plane input is plane x 128 + sample; the startio
// reads the plane, and its addresses start at the sample's phase in the cell (x 4, y 7 for sample
// 60), after the buffer's minimum offsets (-1).
TEST(LowerSheetAccessesTest, ASingleSampleLoadReadsItsPlaneFromItsSamplesPhase) {
  // The plane input 188 is 1 * 128 + 60, and sample 60 is 7 * 8 + 4. That gives plane 1, phase x 4
  // and phase y 7, the numbers expected below.
  Lowered lowered = Lower(
      "ldsheet.b16 interlock1, sheet101 <- __in, st1, st2, 188, spt, spf, spf, spf, 0, 0, 16, 20, 0, 0;\n"
      "stall.b16 sheet201 <- interlock1, sheet101;\n",
      DefaultStencilProcessorDescription(), [](InputOutputBuffer* b) {
        // The buffer is left unallocated, so its address word is a symbol. That does not matter
        // here, since the test looks at the plane and address inputs and not at the decoded words.
        b->scale_x_ = 8;
        b->scale_y_ = 16;
        b->single_sample_sheets_ = true;
      });
  ASSERT_NE(lowered.startio, nullptr);
  EXPECT_EQ(ReadConstant(lowered.startio->Input(1)), 1);
  // The constants that scale and move a position into an address.
  auto constants = [](const Operand* address) {
    // Keeps the order of the producer's inputs, so the scale comes first and the offset second.
    // The position itself is a register and is left out.
    std::vector<int64_t> values;
    for (const Operand* input : address->producer()->Inputs()) {
      if (input->IsConstant() && input->ConstantType() == OPERAND_CONSTANT_Constant) values.push_back(ReadConstant(input));
    }
    return values;
  };
  // The lambda dereferences the producer without a check, so both addresses must first be shown to
  // be computed. Input 3 is the x address and input 2 the y address.
  ASSERT_NE(lowered.startio->Input(3)->producer(), nullptr);
  ASSERT_NE(lowered.startio->Input(2)->producer(), nullptr);
  EXPECT_EQ(constants(lowered.startio->Input(3)), (std::vector<int64_t>{8, -1 + 4})) << lowered.program->ToString();
  EXPECT_EQ(constants(lowered.startio->Input(2)), (std::vector<int64_t>{16, -1 + 7})) << lowered.program->ToString();
}

// The value of a scalar operand the lowering computed, from the registers given (by name, whatever
// wrote them): the 16-bit
// scalar arithmetic the lowering emits, wrapping as the lane does.
int64_t Evaluate(const Operand* operand, const std::map<std::string, int64_t>& registers) {
  // The lookup by name comes before the walk to the producer. It stops the recursion at st1 or
  // st2, which would otherwise continue into the mov from lx or ly, for which no value is given.
  if (operand->IsConstant()) return ReadConstant(operand);
  const auto found = registers.find(operand->ToString());
  if (found != registers.end()) return found->second;
  const Instruction* producer = operand->producer();
  if (producer == nullptr) {
    ADD_FAILURE() << "no value for " << operand->ToString();
    return 0;
  }
  std::vector<int64_t> in;
  // Inputs are evaluated recursively before the opcode is looked at, so an address built from a
  // mad over a masked value is computed from the leaves up. There is no caching; a shared operand
  // is simply evaluated again.
  for (const Operand* input : producer->Inputs()) in.push_back(Evaluate(input, registers));
  int64_t value = 0;
  switch (producer->Opcode()) {
    case OPCODE_mov: value = in[0]; break;
    case OPCODE_add: value = in[0] + in[1]; break;
    case OPCODE_sub: value = in[0] - in[1]; break;
    case OPCODE_mul: value = in[0] * in[1]; break;
    case OPCODE_mad: value = in[0] * in[1] + in[2]; break;
    case OPCODE_and: value = in[0] & in[1]; break;
    case OPCODE_shl: value = in[0] << in[1]; break;
    // The cast makes this an arithmetic shift of a signed 16-bit value, so a negative input rounds
    // towards minus infinity: -1 >> 7 stays -1. min and max cast for the same reason, to compare
    // as signed 16-bit numbers.
    case OPCODE_shr: value = static_cast<int16_t>(in[0]) >> in[1]; break;
    case OPCODE_min: value = std::min(static_cast<int16_t>(in[0]), static_cast<int16_t>(in[1])); break;
    case OPCODE_max: value = std::max(static_cast<int16_t>(in[0]), static_cast<int16_t>(in[1])); break;
    default: ADD_FAILURE() << "unexpected " << producer->ToString(); break;
  }
  // Truncating at each level of the recursion makes intermediate results wrap as well as the final
  // one. For example 32767 + 1 becomes -32768 before the next operation uses it.
  return static_cast<int16_t>(value);
}

// A single-sample load whose plane input is computed at run time (plane x 128 + phase x + 8 phase
// y, as the dynamic input emulation makes it): the startio's plane and addresses come out of it on
// the scalar lane, the addresses starting at the phase inside the cell (x 8 st1 - 1 + phase x, y 16
// st2 - 1 + phase y), the plane less the buffer's first (1) and kept within its planes. A plane
// input of unknown make is taken apart by shifts and masks; one whose producers show the parts
// (the plane's mad, the sample's mad, the phases' masks) has them read as they are.
TEST(LowerSheetAccessesTest, ASingleSampleLoadAtARunTimeSampleTakesItsPhaseApartOnTheScalarLane) {
  const std::string load =
      "ldsheet.b16 interlock1, sheet101 <- __in, st1, st2, st3, spt, spf, spf, spf, 0, 0, 16, 20, 0, 0;\n"
      "stall.b16 sheet201 <- interlock1, sheet101;\n";
  // Two ways of producing the same plane input. The flag decides which registers get values in the
  // evaluation, and whether a shift of st3 is expected in the lowered program.
  struct Form {
    const char* name;
    std::string body;
    bool parts;  // the registers hold the parts (st4 phase x, st5 phase y, st6 plane), not st3
  };
  // In the second form st9 is phase y * 8 + phase x and st3 is st6 * 128 + st9, so the producers
  // reveal plane and phases. In the first form st3 is a plain copy of ly, which tells nothing
  // about its parts.
  const Form forms[] = {
      {"taken apart", "mov.b16 st3 <- ly;\n" + load, false},
      {"read as made",
       "mov.b16 st4 <- lx;\nmov.b16 st5 <- ly;\nmov.b16 st6 <- ly;\nand.s.b16 st7 <- st4, 7;\n"
       "and.s.b16 st8 <- st5, 15;\nmad.s.b16 st9 <- st8, 8, st7;\nmad.s.b16 st3 <- st6, 128, st9;\n" + load,
       true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Planes 1 to 3 make the first plane non-zero, so the subtraction of the minimum is visible,
    // and leave startio planes 0 to 2 as the range to clamp to.
    Lowered lowered = Lower(form.body, DefaultStencilProcessorDescription(), [](InputOutputBuffer* b) {
      b->scale_x_ = 8;
      b->scale_y_ = 16;
      b->min_z_ = 1;
      b->max_z_ = 3;
      b->single_sample_sheets_ = true;
    });
    ASSERT_NE(lowered.startio, nullptr);
    // The sheet generator moves one sample of each cell at the buffer's scale.
    const std::map<std::string, int32_t> fields = Fields(Decode(lowered.startio, DefaultStencilProcessorDescription()));
    EXPECT_EQ(fields.at("x_scale_whole"), 8);
    EXPECT_EQ(fields.at("y_scale_whole"), 16);
    EXPECT_EQ(fields.at("num_samples_y"), 1);
    struct Row {
      int64_t plane, phase_x, phase_y;
    };
    // Planes 0 and 5 lie outside the buffer's 1 to 3. Less the first plane they are -1 and 4, and
    // the clamp turns them into 0 and 2. The phases include both corners of the cell, 0, 0 and 7,
    // 15.
    for (const Row& row : {Row{1, 0, 0}, Row{1, 7, 15}, Row{2, 3, 9}, Row{3, 5, 1}, Row{0, 2, 2}, Row{5, 1, 0}}) {
      for (const auto& [x, y] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {3, 5}, {16, 1}}) {
        SCOPED_TRACE("plane " + std::to_string(row.plane) + " phase " + std::to_string(row.phase_x) + ", " +
                     std::to_string(row.phase_y) + " at " + std::to_string(x) + ", " + std::to_string(y));
        std::map<std::string, int64_t> registers = {{"st1", x}, {"st2", y}};
        // The added 8 * 5 and 16 * 3 disappear under the masks 7 and 15. An address that used st4
        // or st5 directly, without the and, would be off by 40 or 48 and fail.
        if (form.parts) {
          // Raw values whose masks give the phases.
          registers["st4"] = row.phase_x + 8 * 5;
          registers["st5"] = row.phase_y + 16 * 3;
          registers["st6"] = row.plane;
        } else {
          // For plane 2 with phase 3, 9 this is 256 + 3 + 72 = 331. The lowering has to get 2, 3
          // and 9 back from that single number.
          registers["st3"] = 128 * row.plane + row.phase_x + 8 * row.phase_y;
        }
        // The minimum is subtracted before the clamp. At position 3, 5 with plane 1 and phase 7,
        // 15 the three inputs are plane 0, y 16 * 5 - 1 + 15 = 94 and x 8 * 3 - 1 + 7 = 30.
        EXPECT_EQ(Evaluate(lowered.startio->Input(1), registers), std::clamp<int64_t>(row.plane - 1, 0, 2));
        EXPECT_EQ(Evaluate(lowered.startio->Input(2), registers), 16 * y - 1 + row.phase_y);
        EXPECT_EQ(Evaluate(lowered.startio->Input(3), registers), 8 * x - 1 + row.phase_x);
      }
    }
    // Read as made, no shift takes the plane input apart.
    bool shifts_plane_input = false;
    // The values alone cannot tell the two forms apart, since both evaluate to the same addresses.
    // Searching for a shr of st3 shows which route the lowering took.
    for (const Instruction* inst : lowered.program->instructions()) {
      shifts_plane_input = shifts_plane_input || (inst->Opcode() == OPCODE_shr && inst->Input(0)->ToString() == "st3");
    }
    EXPECT_EQ(shifts_plane_input, !form.parts) << lowered.program->ToString();
  }
}

TEST(LowerSheetAccessesTest, StartioInputsWordCountsAndLateBoundSymbolsFollowTheFeatureSet) {
  struct FlagCase {
    bool lbp_spanning;
    bool padding;
    int words;
    std::vector<std::string> symbols;
  };
  // Ten words are the base. Spanning adds the span and the x bounds for 13, and padding adds the y
  // bounds for 15. Padding alone still gives 15, because the y bounds come after the spanning
  // words and the words are numbered without gaps.
  const FlagCase cases[] = {
      {false, false, 10, {"lb_addr"}},
      {true, false, 13, {"lb_addr", "lb_span", "lb_x_abstract_min", "lb_x_abstract_max"}},
      {false, true, 15,
       {"lb_addr", "lb_span", "lb_x_abstract_min", "lb_x_abstract_max", "lb_y_abstract_min", "lb_y_abstract_max"}},
      {true, true, 15,
       {"lb_addr", "lb_span", "lb_x_abstract_min", "lb_x_abstract_max", "lb_y_abstract_min", "lb_y_abstract_max"}},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.lbp_spanning) + std::to_string(c.padding));
    const StencilProcessorDescription d = SheetGeneratorFlagsStencilProcessorDescription(c.lbp_spanning, c.padding, true);
    // The store has constant updates and the load run-time ones for y and frame, so one program
    // covers both kinds of startio input. Interlocks 2 and 5 keep their register words apart.
    Lowered lowered = Lower(Store("", "0, 0, 16, 16, 0, 0") + "mov.b16 st7 <- ly;\n" +
                                "ldsheet.b16 interlock5, sheet1, sheet2 <- __in, st1, st2, 0, sp1, spf, sp2, sp3, 0, 0, 16, 16, 0, 0;\n",
                            d);
    EXPECT_TRUE(lowered.program->IsOptionSet("__option_use_shg_io"));
    const Instruction* store = lowered.startio;
    const Instruction* load = First(*lowered.program, OPCODE_startio, 1);
    ASSERT_NE(load, nullptr);
    // The store: predicate, plane, y, x, the three updates (constants as Null), the words, its datum.
    ASSERT_EQ(store->Inputs().size(), static_cast<size_t>(7 + c.words + 1));
    EXPECT_EQ(store->Input(0)->ToString(), "spt");
    EXPECT_EQ(store->Input(1)->ToString(), "0");
    // Constant updates are expressed by bits in the register words, so their three operands are
    // null. In the load below, x is the constant update and input 6 is the null one, because the
    // startio lists frame, y, x while the access lists x, y, frame.
    for (int i = 4; i < 7; ++i) EXPECT_EQ(store->Input(i)->ConstantType(), OPERAND_CONSTANT_Null);
    EXPECT_EQ(store->Input(7 + c.words)->ToString(), "t5");
    // The load: run-time updates frame, y, x in inputs 4 to 6; its words numbered from interlock 5.
    EXPECT_EQ(load->Input(0)->ToString(), "sp1");
    EXPECT_EQ(load->Input(4)->ToString(), "sp3");
    EXPECT_EQ(load->Input(5)->ToString(), "sp2");
    EXPECT_EQ(load->Input(6)->ConstantType(), OPERAND_CONSTANT_Null);
    ASSERT_EQ(load->Inputs().size(), static_cast<size_t>(7 + c.words));
    // Sheet-generator registers are numbered interlock * 16 + word. The load's words on interlock
    // 5 start at 80 and the store's on interlock 2 at 32, and with at most 15 words a bank of 16
    // never runs into the next.
    for (int i = 0; i < c.words; ++i) {
      EXPECT_EQ(load->Input(7 + i)->RegisterType(), OPERAND_REGISTER_SheetGenerator);
      EXPECT_EQ(load->Input(7 + i)->Index(), 5 * 16 + i);
      EXPECT_EQ(store->Input(7 + i)->Index(), 2 * 16 + i);
    }
    EXPECT_EQ(load->Output(0)->ToString(), "interlock5");
    EXPECT_EQ(load->Output(2)->ToString(), "sheet2");
    // The buffer is not allocated: its symbols are the sources of their words.
    std::vector<std::string> symbols;
    // Collects the symbols in word order and cuts off the program and buffer prefix, so the
    // comparison also fixes which symbol comes before which. Constant words are passed over.
    for (int i = 0; i < c.words; ++i) {
      const Operand* source = LowerSheetAccesses::GetRegisterWordSource(load, i);
      if (source->IsSymbol()) symbols.push_back(source->ToString().substr(std::string("__k.__in.").size()));
    }
    EXPECT_EQ(symbols, c.symbols);
  }
}

TEST(LowerSheetAccessesTest, BufferChosenAtRunTimeSelectsItsSymbols) {
  // st9 is 1 when sp1 holds and 0 otherwise, so the choice is between __in2 and __in. Neither
  // buffer is allocated, which a run-time choice requires; the refusal test has the opposite case.
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + kSecondBuffer + kPositions +
                                        "sel.b16 st9 <- sp1, 1, 0;\nldsheet.b16 interlock1, sheet101 <- st9, st1, st2, "
                                        "0, spt, spf, spf, spf, 0, 0, 16, 20, 0, 0;\n");
  testing::RunPass<LowerSheetAccesses>(program.get());
  const Instruction* startio = First(*program, OPCODE_startio);
  ASSERT_NE(startio, nullptr);
  // Word 0 is the copy of the buffer choice over the two buffers' address symbols.
  const Operand* word0 = LowerSheetAccesses::GetRegisterWordSource(startio, 0);
  ASSERT_NE(word0->producer(), nullptr);
  // The select of buffer numbers is repeated over symbols with the same predicate and the same
  // order of arms: number 1 becomes the __in2 symbol and number 0 the __in symbol. Swapped arms
  // would access the wrong buffer.
  const Instruction* choice = word0->producer();
  EXPECT_EQ(choice->Opcode(), OPCODE_sel);
  EXPECT_EQ(choice->Input(0)->ToString(), "sp1");
  EXPECT_EQ(choice->Input(1)->ToString(), "__k.__in2.lb_addr");
  EXPECT_EQ(choice->Input(2)->ToString(), "__k.__in.lb_addr");
}

TEST(LowerSheetAccessesTest, WordFiveHoldsAPlaceholderExceptForStreams) {
  Lowered lowered = Lower(Load() + "ldvec.b16 interlock3, t9 <- __in, 8, 4, 0, spt, spf, spf, spf, 0, 0, 16;\n"
                                   "consume.b16 interlock4 <- __in, 0, 0, 0, spt, spf, spf, spf;\n"
                                   "commit.b16 interlock6 <- __in, 0, 0, 0, spt, spf, spf, spf;\n");
  // In program order: sheet load, vector load, consume, commit. The first two bring data into
  // registers, so their target is known only after allocation and needs a placeholder. The last
  // two move no data, have sizes of 0, and get a final word 5 at once.
  const bool placeholder[] = {true, true, false, false};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Instruction* startio = First(*lowered.program, OPCODE_startio, i);
    ASSERT_NE(startio, nullptr);
    const Operand* word5 = LowerSheetAccesses::GetRegisterWordSource(startio, 5);
    EXPECT_EQ(word5->Type() == OPERAND_TYPE_PLACEHOLDER, placeholder[i]) << startio->ToString();
    // Decoding treats placeholder and constant alike, so the target check holds for the four
    // accesses. The vector load at 8, 4 becomes x 8 / 4 = 2 and y 4 * 4 = 16 with a 4 x 4 size.
    const SheetGeneratorRegisters registers = Decode(startio, DefaultStencilProcessorDescription());
    EXPECT_EQ(registers.Target(), 1);
    if (i == 1) {
      // A vector of 16 pixels: 4 x 4 blocks at x / 4 and y * 4.
      EXPECT_EQ(registers.XSize(), 4);
      EXPECT_EQ(registers.YSize(), 4);
      EXPECT_EQ(startio->Input(3)->ToString(), "2");
      EXPECT_EQ(startio->Input(2)->ToString(), "16");
    }
    if (i >= 2) { EXPECT_TRUE(registers.XSize() == 0 && registers.YSize() == 0); }
  }
}

// The value of a word source computed from st3 and st4, as 16-bit operations compute it.
int64_t EvaluateWord(const Operand* operand, const std::map<std::string, int64_t>& registers) {
  // Values are kept unsigned in 16 bits here, unlike in Evaluate, because the result is a register
  // word to be decoded and not a signed coordinate. A constant -1 becomes 0xffff.
  if (operand->IsConstant()) return operand->Index() & 0xffff;
  auto found = registers.find(operand->ToString());
  if (found != registers.end()) return found->second & 0xffff;
  const Instruction* p = operand->producer();
  if (p == nullptr) {
    ADD_FAILURE() << operand->ToString();
    return 0;
  }
  const int64_t a = EvaluateWord(p->Input(0), registers);
  // A mov may have a single input, so the second value defaults to 0 instead of being read.
  const int64_t b = p->Inputs().size() > 1 ? EvaluateWord(p->Input(1), registers) : 0;
  switch (p->Opcode()) {
    case OPCODE_mov:
      return a;
    case OPCODE_and:
      return a & b;
    case OPCODE_or:
      return a | b;
    case OPCODE_shl:
      return (a << b) & 0xffff;
    case OPCODE_sub:
      return (a - b) & 0xffff;
    default:
      ADD_FAILURE() << p->ToString();
      return 0;
  }
}

TEST(LowerSheetAccessesTest, RunTimeShiftsAndSizesChangeOnlyTheirOwnFields) {
  const StencilProcessorDescription d = DefaultStencilProcessorDescription();
  // The skips are 0 and 2, the width is st4, and both shifts are st3. The zeros moved into st3 and
  // st4 only make them defined registers; the evaluation replaces them by name with each row's
  // values.
  Lowered lowered = Lower("mov.b16 st3 <- 0;\nmov.b16 st4 <- 0;\n" + Load("", "0, 2, st4, 20, st3, st3"), d,
                          [](InputOutputBuffer* b) { Allocate(b, 0, 0, 0); });
  struct Row {
    int64_t shift;
    int64_t width;
    int32_t array;  // the 6-bit field of 0 - shift, sign-extended
    int32_t x_size;
  };
  // The rows sit at the edges of the fields. Width 256 needs a ninth bit and must read as 0, while
  // 255 just fits. Shift 32 gives -32, the lowest value of 6 signed bits, and -31 gives 31, the
  // highest. For array_y the OR with 2 turns shift 0 into 2 and shift 32 into 34, which reads as
  // -30.
  const Row rows[] = {{1, 256, -1, 0}, {-3, 255, 3, 255}, {0, 16, 0, 16}, {-31, 1, 31, 1}, {32, 0, -32, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.shift) + " " + std::to_string(row.width));
    const std::map<std::string, int64_t> values = {{"st3", row.shift}, {"st4", row.width}};
    SheetGeneratorRegisters registers(d);
    // Only words 4 and 6 are evaluated, as they hold the array offsets and the sizes. Going
    // through the unsigned 16-bit value keeps a stray high bit visible to DecodeWord if a merge
    // fails to cut its field.
    registers.DecodeWord(4, static_cast<uint32_t>(EvaluateWord(LowerSheetAccesses::GetRegisterWordSource(lowered.startio, 4), values)));
    registers.DecodeWord(6, static_cast<uint32_t>(EvaluateWord(LowerSheetAccesses::GetRegisterWordSource(lowered.startio, 6), values)));
    EXPECT_EQ(registers.ArrayX(), row.array);
    // array_y: the constant skip 2 OR-ed with the run-time field of 0 - shift.
    EXPECT_EQ(registers.ArrayY(), static_cast<int32_t>(((((-row.shift) & 63) | 2) ^ 32) - 32));
    // These fields share a word with the merged values. A shift of 1 gives -1, whose upper bits
    // would spill into neighbouring fields without the 6-bit cut, and an uncut width of 256 would
    // change the height from 18 to 19. The 18 is the height 20 less the skip 2.
    EXPECT_EQ(registers.PreserveX(), 0);
    EXPECT_EQ(registers.PreserveY(), 0);
    EXPECT_EQ(registers.PreserveC(), 0);
    EXPECT_EQ(registers.XSize(), row.x_size);
    EXPECT_EQ(registers.YSize(), 18);
  }
}

TEST(LowerSheetAccessesTest, SecondAccessOnAnInterlockWaitsForTheFirstStall) {
  ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + kPositions + Load() + Load() +
                                        Load("", "0, 0, 16, 20, 0, 0", "spf, spf, spf", 2));
  // The pass object is driven by hand because the test needs a second phase. The dependencies can
  // be added only after Translate, since the register-word movs do not exist before it.
  LowerSheetAccesses pass(program.get(), DefaultStencilProcessorDescription(), TranslatorOptions());
  pass.Translate();
  pass.AddRegisterWriteDependencies();
  VerifyProgram(program.get(), false);
  const Instruction* first_stall = First(*program, OPCODE_stall, 0);
  std::vector<int> waits;  // per word mov: 1 when it depends on the first stall
  for (const Instruction* inst : program->instructions()) {
    // Skips the movs that compute positions and keeps those that write sheet-generator registers,
    // so the vector has one entry per register word in program order.
    if (inst->Opcode() != OPCODE_mov || inst->Output(0)->RegisterType() != OPERAND_REGISTER_SheetGenerator) continue;
    int wait = 0;
    for (const Operand* input : inst->Inputs()) {
      // The wait is an extra input of the mov marked as a resource dependency, not a value it
      // copies. Both loads on interlock 1 write the same registers, so without that edge a later
      // reordering could overwrite words while the first transfer is still pending.
      if (input->DependencyType() == OPERAND_DEPENDENCY_Resource && input->producer() == first_stall) wait = 1;
    }
    waits.push_back(wait);
  }
  // Three loads of ten words. Indices 0 to 9 are the first load, 10 to 19 the second on the same
  // interlock, and 20 to 29 the load on interlock 2.
  ASSERT_EQ(waits.size(), 30u);
  // The first access's words wait for nothing, the second's for the first stall, those of interlock
  // 2 for nothing.
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], (i >= 10 && i < 20) ? 1 : 0) << i;
}

// A startio of interlock 1 whose words describe a transfer (read or write) with sizes 16 x 20 and
// a placeholder target, with `data` as its loaded outputs or stored inputs.
std::string PatchFixture(bool read, const std::string& data) {
  // A store needs its data registers written beforehand, so t3 to t5 are defined for it. A read
  // gets no such movs, which also leaves "<- 2;" in word 3 as its first occurrence, something the
  // refusal test relies on when it edits this text.
  std::string text = read ? "" : "mov.b16 t3 <- 1;\nmov.b16 t4 <- 2;\nmov.b16 t5 <- 3;\n";
  const int word3 = read ? 2 : 16;
  for (int i = 0; i < 10; ++i) {
    // Word 3 tells a read (2) from a write (16). Word 5 is the placeholder to patch, whose value
    // 7168 has three bits set. Word 6 holds the sizes as 20 * 256 + 16 = 5136. The register index
    // 16 + i is interlock 1 times 16 plus the word.
    const std::string source = i == 3 ? std::to_string(word3) : i == 5 ? "patch7168" : i == 6 ? "5136" : "0";
    text += "mov.b16 shg" + std::to_string(16 + i) + " <- " + source + ";\n";
  }
  std::string words;
  for (int i = 0; i < 10; ++i) words += ", shg" + std::to_string(16 + i);
  // A read lists the data as outputs after the interlock, whereas a write appends it as inputs
  // behind the ten words. The patching has to find the data on the matching side.
  if (read) return text + "startio.s.b16 interlock1, " + data + " <- spt, 0, 0, 0, null, null, null" + words + ";\n";
  return text + "startio.s.b16 interlock1 <- spt, 0, 0, 0, null, null, null" + words + ", " + data + ";\n";
}

TEST(LowerSheetAccessesTest, StartTargetsFollowTheDataRegisters) {
  struct Row {
    bool read;
    std::string data;
    int32_t target;
    int32_t address;
  };
  // The first data operand decides. Target 0 is for t and s registers, with t shifted by 4, so t3
  // is at 7 and s2 at 2. Target 1 is for RAM: spill5 is at 64 + 5, sheet5 at 5, and sspill32 at 32
  // / 16 = 2. A leading null gives target 1 with address 0, even when a real register follows it.
  const Row rows[] = {
      {true, "t3, t4, t5", 0, 3 + 4},  {true, "s2, s3", 0, 2},         {true, "spill5, spill6", 1, 5 + 64},
      {true, "sheet5, null", 1, 5},    {true, "sspill32", 1, 2},        {false, "t3, t4, t5", 0, 7},
      {false, "null, t4", 1, 0},       {false, "null", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + PatchFixture(row.read, row.data));
    // The fixture is already in lowered form, so Translate must not run: it refuses a program that
    // contains a startio. Patching needs nothing from an earlier call on the same object.
    LowerSheetAccesses(program.get(), DefaultStencilProcessorDescription(), TranslatorOptions()).PatchStartioTargets();
    const Instruction* startio = First(*program, OPCODE_startio);
    ASSERT_NE(startio, nullptr) << program->ToString();
    const Operand* word5 = LowerSheetAccesses::GetRegisterWordSource(startio, 5);
    // The patched source has to be a real constant and no longer a placeholder. Its word is then
    // decoded to check target and address separately from the bits that must survive.
    ASSERT_EQ(word5->ConstantType(), OPERAND_CONSTANT_Constant) << word5->ToString();
    SheetGeneratorRegisters registers(DefaultStencilProcessorDescription());
    registers.DecodeWord(5, static_cast<uint32_t>(word5->Index()));
    EXPECT_EQ(registers.Target(), row.target);
    EXPECT_EQ(registers.RamRfAddress(), row.address);
    // The preserve bits of the placeholder are kept.
    EXPECT_EQ(registers.PreservePtrX() + registers.PreservePtrY() + registers.PreservePtrFrame(), 3);
  }
}

// ComputeUpsampledCoordinate's sequence before a store of its result and remainder, on the core.
TEST(LowerSheetAccessesTest, UpsampledCoordinatesAreFloorDivisionsOnTheCore) {
  for (int64_t divisor : {1, 2, 3, 4}) {
    for (int64_t offset : {-32768, -1000, -3, 0, 2, 1000, 32767}) {
      SCOPED_TRACE(std::to_string(divisor) + " " + std::to_string(offset));
      // Two stores give the sequence somewhere to deliver its results. Both start out storing st1;
      // the first is rewired to the quotient and the second to the remainder.
      ProgramPtr program = ParseTestProgram("stu.b16 0 <- st1;\nstu.b16 1 <- st1;\n");
      Instruction* store = program->front();
      Operand* remainder = nullptr;
      // The computation is inserted before the first store, so both of its results are ready for
      // the two stores. The coordinate passed in is that store's current input, st1, and it must
      // be read before ReplaceInput changes it.
      LowerSheetAccesses pass(program.get(), DefaultStencilProcessorDescription(), TranslatorOptions());
      Operand* scale = CreateConstantOperand(OPERAND_CONSTANT_Constant, 1);
      Operand* result =
          pass.ComputeUpsampledCoordinate(store, false, store->Input(1), divisor, scale, offset, &remainder);
      // An integer divisor does not scale.
      EXPECT_TRUE(scale->consumers().empty());
      // The constant was created by the test and ends up without a consumer, so it has to be
      // released explicitly.
      scale->DeleteIfUnused(program.get());
      ASSERT_NE(remainder, nullptr);
      // Rewiring happens after the sequence is built. Doing it earlier would feed the sequence its
      // own output in place of st1.
      ReplaceInput(store, 1, result);
      ReplaceInput(program->Next(store), 1, remainder);
      for (int64_t x : pass_testing::SampleValues()) {
        const int64_t t = x + offset;
        // Sums that leave the signed 16-bit range are skipped, so the test makes no statement
        // about a wrapped coordinate. With offset 32767, for instance, a positive x is passed
        // over.
        if (t < -32768 || t > 32767) continue;
        // C++ division truncates towards zero, so negative sums are handled apart. For t = -5 and
        // divisor 3 this is -((5 + 2) / 3) = -2, and the remainder is -5 + 6 = 1, which keeps it
        // in 0 to divisor - 1.
        const int64_t quotient = t >= 0 ? t / divisor : -((-t + divisor - 1) / divisor);
        const std::vector<int64_t> stored = pass_testing::RunScalar(program.get(), {x}, 2);
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(static_cast<int16_t>(stored[0]), quotient) << "x " << x;
        EXPECT_EQ(static_cast<int16_t>(stored[1]), t - quotient * divisor) << "x " << x;
      }
    }
  }
}

// The name ends in DeathTest, which makes GoogleTest run this suite ahead of the ordinary ones,
// before other tests can start threads that a forking death test would have to cope with.
class LowerSheetAccessesDeathTest : public FatalTextTest {};

TEST_F(LowerSheetAccessesDeathTest, RefusalsStopWithTheirTexts) {
  const StencilProcessorDescription d = DefaultStencilProcessorDescription();
  auto allocated = [](InputOutputBuffer* b) { Allocate(b, 0, 0, 0); };
  struct Row {
    const char* name;
    std::string body;
    std::function<void(InputOutputBuffer*)> setup;
    std::string file;
    std::string text;
  };
  // The failed check prints the offending instruction, so this must equal the text that Load
  // builds for these sizes, without the semicolon. Changing Load's operand order or register names
  // means changing it too.
  const std::string load21 = "ldsheet.b16 interlock1, sheet101 <- __in, st1, st2, 0, spt, spf, spf, spf, 0, 0, 21, 20, 0, 0";
  const Row rows[] = {
      {"width 21", Load("", "0, 0, 21, 20, 0, 0"), allocated, kFile, "Check failed: x_size <= 20 (21 vs. 20) " + load21},
      {"upsampled height past 20", Load("", "0, 0, 16, 19, 0, 0"),
       [](InputOutputBuffer* b) {
         // The height 19 is itself within the limit; rounding it up to a multiple of 3 gives 21.
         // The row shows that the limit is tested after the rounding.
         Allocate(b, 0, 0, 0);
         b->divisor_y_ = 3;
       },
       kFile, "Check failed: y_size <= 20 (21 vs. 20) "},
      {"scale with a divisor", Load(), [](InputOutputBuffer* b) {
         // An axis is either scaled or upsampled. Scale 2 over divisor 2 is refused as it stands
         // and not reduced to 1.
         b->scale_x_ = 2;
         b->divisor_x_ = 2;
       },
       kFile, "Check failed: 1 == buffer.scale_x_ (1 vs. 2) "},
      {"scale past the field", Load(), [](InputOutputBuffer* b) { b->scale_y_ = 33; }, kFile,
       "Check failed: registers->YScaleWhole() >= 1 && registers->YScaleWhole() <= 32 "},
      {"fractional raw load", Load(".raw"),
       [](InputOutputBuffer* b) {
         // With both scale and divisor above 1 the raw load is treated as fractional, and that
         // path accepts a single denominator, 4096. A ratio of 2 to 3 must therefore be expressed
         // over 4096 beforehand.
         b->scale_x_ = 2;
         b->divisor_x_ = 3;
       },
       kFile, "Check failed: divisor == representation::kFractionalCoordinateDenominator (3 vs. 4096) "},
      {"abstract minimum without the feature", Load(),
       [](InputOutputBuffer* b) {
         // The bound is set after allocation so that it reaches the registers as a constant. The
         // default feature set has no word for it, so a value other than -32768 cannot be encoded
         // and stops in the .def file's check.
         Allocate(b, 0, 0, 0);
         b->GetLineBufferAddress().x_abstract_min = -5;
       },
       "sheet_generator_registers.def",
       "Check failed: x_abstract_min == x_abstract_min_ (-5 vs. -32768) SHG field XAbstractMin not supported by "
       "feature set"},
      {"interlock output", "ldsheet.b16 st9, sheet101 <- __in, st1, st2, 0, spt, spf, spf, spf, 0, 0, 16, 20, 0, 0;\n",
       allocated, kFile, "Check failed: interlock->RegisterType() == OPERAND_REGISTER_Interlock "},
      {"startio in the input", "startio.s.b16 interlock1 <- spt, 0, 0, 0, null, null, null, shg16;\n", allocated,
       kFile, "Unimplemented code "},
      {"run-time choice of an allocated buffer",
       "sel.b16 st9 <- sp1, 0, 1;\nldsheet.b16 interlock1, sheet101 <- st9, st1, st2, 0, spt, spf, spf, spf, 0, 0, 16, "
       "20, 0, 0;\n",
       allocated, kFile, "Check failed: !buffer.IsAllocated() "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both buffers are declared for the whole table because the last row selects between numbers 0
    // and 1. The setup touches buffer 0 alone, so that row mixes an allocated candidate with an
    // unallocated one.
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + kBuffer + kSecondBuffer + kPositions + row.body);
    if (row.setup) row.setup(&program->GetIOBuffer(0));
    // The pass runs in a child process, so its abort leaves this process intact. The expected text
    // is escaped because it contains parentheses and other regex characters; only the number after
    // the file name is matched as a pattern.
    EXPECT_DEATH(testing::RunPass<LowerSheetAccesses>(program.get(), d),
                 ::ir_testing::Escaped(row.file + ":") + "[0-9]+ " + ::ir_testing::Escaped(row.text));
  }
}

TEST_F(LowerSheetAccessesDeathTest, PatchingRefusals) {
  const StencilProcessorDescription d = DefaultStencilProcessorDescription();
  struct Row {
    const char* name;
    std::string program;
    std::string file;
    std::string text;
  };
  std::string constant_target = PatchFixture(true, "t3");
  // The length 9 covers "patch7168" exactly, leaving the plain number as a constant source. If the
  // fixture's text changes so that find fails, replace throws instead of silently testing an
  // unedited program.
  constant_target.replace(constant_target.find("patch7168"), 9, "7168");
  std::string not_a_mov = PatchFixture(true, "t3");
  // Register shg19 is word 3 of interlock 1. The opcode is swapped first and then a second operand
  // is added, since an add needs two inputs; the first "<- 2;" in a read fixture is the one in
  // that same line.
  not_a_mov.replace(not_a_mov.find("mov.b16 shg19"), 7, "add.b16");
  not_a_mov.replace(not_a_mov.find("<- 2;"), 5, "<- 2, 0;");
  // Neighbouring data must follow the first operand by one: after t3 the check expects index 4 and
  // finds 5, for loads and stores alike. A scalar spill must lie on a multiple of 16, and 33
  // leaves a remainder of 1. The last row fails on word 3, so patching reads more than the word it
  // rewrites.
  const Row rows[] = {
      {"loaded registers apart", PatchFixture(true, "t3, t5"), kFile,
       "Check failed: base + i * stride == operand->Index() (4 vs. 5) Operands are not contiguous startio"},
      {"stored registers apart", PatchFixture(false, "t3, t5"), kFile,
       "Check failed: base + i * stride == operand->Index() (4 vs. 5) Operands are not contiguous startio"},
      {"scalar spill off the 16 grid", PatchFixture(true, "sspill33"), "math_helpers.cc", "Check failed: 0 == a % b"},
      {"predicate target", PatchFixture(true, "p3"), kFile, "Check failed: false Unexpected type 3"},
      {"constant target", constant_target, kFile,
       "Check failed: target_operand->Type() == OPERAND_TYPE_PLACEHOLDER startio"},
      {"word not from a mov", not_a_mov, kFile, "Check failed: OPCODE_mov == mov->Opcode() add.b16 shg19 <- 2, 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + row.program);
    // Construction and patching both happen inside the macro's statement, so they run in the child
    // process and the parent's program stays unpatched.
    EXPECT_DEATH(LowerSheetAccesses(program.get(), d, TranslatorOptions()).PatchStartioTargets(),
                 ::ir_testing::Escaped(row.file + ":") + "[0-9]+ " + ::ir_testing::Escaped(row.text));
  }
}

}  // namespace
}  // namespace translation
