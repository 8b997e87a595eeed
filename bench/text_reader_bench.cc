// The compiler's text reader: ParsePipelineFromString of a 5,000-instruction vISA program and the
// program's ToString, with the program freed again. Baseline: the same text read line by line from
// a std::istringstream into strings and written back line by line into a std::ostringstream.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

namespace {

// Also the least number of instructions that CheckProgram accepts.
constexpr int kInstructions = 5000;

// A vISA program of `count` instructions in the printed form: plain, bundled and carry forms, loads
// and stores with their address operands, constants and symbols, on registers of several kinds.
std::string MakeProgram(int count) {
  // The text has to be spelled exactly as ToString prints it, down to spaces and the final
  // newline, because CheckProgram compares the two as strings. It holds one stage, which
  // TextReaderSystem relies on.
  std::string text =
      "[bench.visa]\n"
      "!visa\n"
      ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __loc LOCAL[1].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] 0 2 16\n"
      ".set __k=5\n"
      ".property __preload_buffer_list=\"\"\n"
      "start:\n";
  char line[160];
  for (int i = 0; i < count; ++i) {
    // Different moduli keep the register combinations varied, and the added 1 avoids register 0.
    // For i = 100 they are 4, 78, 56 and 27, and 100 % 8 = 4 selects the bundled form.
    const int a = 1 + i % 97, b = 1 + (i * 7) % 89, c = 1 + (i * 13) % 83, d = 1 + (i * 5) % 79;
    switch (i % 8) {
      case 0:
        snprintf(line, sizeof(line), "add.b16 t%d <- t%d, t%d;\n", a, b, c);
        break;
      case 1:
        snprintf(line, sizeof(line), "mul.b32 t%d <- t%d, __k;\n", a, b);
        break;
      case 2:
        snprintf(line, sizeof(line), "mad.sat.b16.f8.rtn t%d <- t%d, t%d, t%d;\n", a, b, c, d);
        break;
      case 3:
        // Subtracting 2500 gives constants of both signs, from -2497 at i = 3 to 2495 at i = 4995.
        snprintf(line, sizeof(line), "mov.b16 st%d <- %d;\n", a, i - 2500);
        break;
      case 4:
        snprintf(line, sizeof(line), "add.b16&mul.b16 t%d, t%d <- t%d, t%d, t%d, t%d;\n", a, b, c, d, a, b);
        break;
      case 5:
        snprintf(line, sizeof(line), "load.s.b32 t%d <- __in, x, 2, 1, 1, y, 1, 3, 2, t%d;\n", a, b);
        break;
      case 6:
        snprintf(line, sizeof(line), "store.b16 __loc, x, 1, 0, 1, y, 1, 0, 1, 0 <- t%d, dep2;\n", a);
        break;
      default:
        // Predicate numbers are folded into 1 to 16.
        snprintf(line, sizeof(line), "and.b8 p%d <- p%d, pt;\n", a % 16 + 1, b % 16 + 1);
        break;
    }
    text += line;
  }
  text += "end:\n";
  return text;
}

// Points at a local of main, which is set before the benchmarks run and outlives them.
std::string* program_text = nullptr;

void TextReaderSystem(benchmark::State& state) {
  for (auto _ : state) {
    Pipeline pipeline;
    std::string error;
    // The stage count is looked at only after a successful parse. It must be 1 because just the
    // first stage's program is printed and freed.
    if (!ParsePipelineFromString(*program_text, &pipeline, &error) || pipeline.compute_stages().size() != 1) {
      state.SkipWithError(("the program does not read: " + error).c_str());
      break;
    }
    Program* program = pipeline.compute_stages()[0]->program();
    std::string text = program->ToString();
    benchmark::DoNotOptimize(text.data());
    // Freed inside the timed loop, and only after ToString has produced the text.
    DeleteProgramAndOperands(program);
  }
  // The text is counted once per iteration although it is both read and written. TextReaderStreams
  // counts the same way, so the rates compare.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(program_text->size()));
}

void TextReaderStreams(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream in(*program_text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    std::ostringstream out;
    // getline drops the line ends, so they are put back here.
    for (const std::string& line : lines) out << line << '\n';
    std::string text = out.str();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(program_text->size()));
}

// The program must read, and should print back as it was written.
bool CheckProgram() {
  Pipeline pipeline;
  std::string error;
  if (!ParsePipelineFromString(*program_text, &pipeline, &error)) {
    fprintf(stderr, "text_reader_bench: the generated program does not read: %s\n", error.c_str());
    return false;
  }
  Program* program = pipeline.compute_stages()[0]->program();
  // Everything needed from the program is taken before it is freed below.
  const bool same = program->ToString() == *program_text;
  const size_t instructions = program->instructions().size();
  DeleteProgramAndOperands(program);
  if (!same) fprintf(stderr, "text_reader_bench: the program prints back differently\n");
  // A lower bound, not an exact count: more entries than generated lines are accepted.
  if (instructions < kInstructions) {
    fprintf(stderr, "text_reader_bench: %zu instructions read, %d written\n", instructions, kInstructions);
    return false;
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string text = MakeProgram(kInstructions);
  // Must be set before RunBenchmarks, since CheckProgram and both benchmarks read the text through
  // this pointer.
  program_text = &text;
  bench::Register("text_reader/system", TextReaderSystem)->Arg(kInstructions)->Unit(benchmark::kMillisecond);
  bench::Register("text_reader/streams", TextReaderStreams)->Arg(kInstructions)->Unit(benchmark::kMillisecond);
  return bench::RunBenchmarks(CheckProgram, [] { return true; });
}
