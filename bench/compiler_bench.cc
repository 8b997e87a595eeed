// The compiler's vISA phase pipeline: a filter kernel with a loop over rows and two inputs read from
// text and translated to VLIW words by TranslateVisaProgram, without a dump folder. Baseline: the
// same program read from text and printed again (ParseProgramFromString and Program::ToString).
// Both paths read the text, so the ratio is the cost of translation over reading and printing.
// The size argument repeats the kernel's body: a pass that is quadratic in the program's size shows
// as a ratio at 4 that grows well beyond the ratio at 1.
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "benchmark/benchmark.h"
#include "ipu/compiler/driver/translator_pipeline.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace {

// A 3 x 3 filter over `__in` and a pointwise term of `__aux`, `copies` times over with different
// weights, summed by a loop over three rows.
std::string MakeKernel(int copies) {
  std::string text =
      "[bench]\n!visa\n"
      ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..3][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __aux IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __out OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  int t = 1;
  std::string total = "0";
  for (int copy = 0; copy < copies; ++copy) {
    const std::string start = "st" + std::to_string(t++), sum_in = "t" + std::to_string(t++);
    const std::string handle = "handle" + std::to_string(copy + 1), counter = "st" + std::to_string(t++);
    const std::string carried = "t" + std::to_string(t++), carried_out = "t" + std::to_string(t++);
    text += "mov.b16 " + sum_in + " <- " + total + ";\nmov.b16 " + start + " <- 0;\n";
    text += "loop.b16 " + handle + ", " + counter + ", null, null, " + carried + " <- null, " + start + ", 3, 1, " +
            sum_in + ";\n";
    std::string row = carried;
    for (int dx = -1; dx <= 1; ++dx) {
      const std::string tap = "t" + std::to_string(t++), weighted = "t" + std::to_string(t++);
      const std::string next = "t" + std::to_string(t++);
      text += "  input.b16 " + tap + " <- __in, x, 1, " + std::to_string(dx) + ", 1, y, 1, " + std::to_string(copy % 2) +
              ", 1, 0;\n";
      text += "  mul.b16 " + weighted + " <- " + tap + ", " + std::to_string(copy + dx + 3) + ";\n";
      text += "  add.b16 " + next + " <- " + row + ", " + weighted + ";\n";
      row = next;
    }
    text += "endloop.b16 null, " + counter + ", null, null, " + carried_out + " <- " + handle + ", " + counter +
            ", 3, 1, " + row + ";\n";
    const std::string aux = "t" + std::to_string(t++), sum = "t" + std::to_string(t++);
    text += "input.b16 " + aux + " <- __aux, x, 1, 0, 1, y, 1, 0, 1, 0;\n";
    text += "add.b16 " + sum + " <- " + carried_out + ", " + aux + ";\n";
    total = sum;
  }
  const std::string shifted = "t" + std::to_string(t++);
  text += "shr.b16 " + shifted + " <- " + total + ", 4;\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + shifted +
          ";\nterminate;\n";
  return text;
}

translation::TranslatorOptions Options() {
  translation::TranslatorOptions options;
  options.generate_final_pisa_ = true;
  options.dump_path_.clear();
  return options;
}

void CompilerSystem(benchmark::State& state) {
  const std::string text = MakeKernel(static_cast<int>(state.range(0)));
  const StencilProcessorDescription description = translation::testing::DefaultStencilProcessorDescription();
  const translation::TranslatorOptions options = Options();
  for (auto _ : state) {
    Program* program = ParseProgramFromString(text);
    translation::testing::SetBlockHeads(program);
    translation::TranslateVisaProgram(program, description, options);
    benchmark::DoNotOptimize(program->GetInstructionCount());
    DeleteProgramAndOperands(program);
  }
}

void CompilerText(benchmark::State& state) {
  const std::string text = MakeKernel(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Program* program = ParseProgramFromString(text);
    std::string printed = program->ToString();
    benchmark::DoNotOptimize(printed.data());
    DeleteProgramAndOperands(program);
  }
}

// The kernel must translate to VLIW words at both sizes.
bool CheckKernel() {
  for (int copies : {1, 4}) {
    Program* program = ParseProgramFromString(MakeKernel(copies));
    if (program == nullptr) {
      fprintf(stderr, "compiler_bench: the kernel of size %d does not read\n", copies);
      return false;
    }
    translation::testing::SetBlockHeads(program);
    translation::TranslateVisaProgram(program, translation::testing::DefaultStencilProcessorDescription(), Options());
    bool words = program->GetInstructionCount() > 0;
    for (const Instruction* inst : program->instructions()) words = words && inst->Opcode() == OPCODE_VLIW;
    DeleteProgramAndOperands(program);
    if (!words) {
      fprintf(stderr, "compiler_bench: the kernel of size %d did not end in VLIW words\n", copies);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int copies : {1, 4}) {
    bench::Register("compiler/system", CompilerSystem)->Arg(copies)->Unit(benchmark::kMicrosecond);
    bench::Register("compiler/text", CompilerText)->Arg(copies)->Unit(benchmark::kMicrosecond);
  }
  return bench::RunBenchmarks(CheckKernel, [] { return true; });
}
