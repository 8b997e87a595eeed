// The assembler: Assemble of a 2,000-word pISA program (scalar, math, multiply-add, bundled, fused,
// broadcast, scalar-control and memory words). Baseline: the same number of words packed from field
// codes looked up by mnemonic in hash maps and shifted into two 64-bit halves, which is the least
// any encoder of this word format does per word.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

namespace {

// Sets the length of the generated text, the items counted per iteration, the byte count
// CheckProgram expects and the size argument that pairs the two benchmarks.
constexpr int kWords = 2000;

// One line per word; the kinds repeat with varying registers and values.
std::string MakeProgram(int count) {
  // The .set line defines __k, which the words of case 5 read, so it has to stand ahead of them.
  std::string text = "[bench.pisa]\n!pisa\n.set __k=5\n";
  // snprintf cuts a longer line instead of overrunning the buffer; a cut line would lose its
  // closing semicolon, so a longer format needs a larger buffer.
  char line[200];
  for (int i = 0; i < count; ++i) {
    // The remainders keep t registers within 0 to 5 and st registers within 0 to 13. For i = 9 the
    // kind is 1, with a = 3, b = 4, c = 5 and v = 9, so the word sets bcast0 to 9, subtracts into
    // t3 from t4 and loads t5 from 9.
    const int a = i % 6, b = (i + 1) % 6, c = (i + 2) % 6, s = i % 14, v = i % 1000;
    switch (i % 8) {
      case 0:
        snprintf(line, sizeof(line), "nop | add.b16 st%d <- st%d, st%d | add.b16 t%d <- t%d, t%d | nop;\n", s,
                 (s + 1) % 14, (s + 2) % 14, a, b, c);
        break;
      case 1:
        snprintf(line, sizeof(line), "set.b16 bcast0 <- %d | nop | sub.s.b16 t%d <- t%d, bcast0 | ldp.b16 t%d <- %d;\n",
                 v, a, b, c, v % 1000);
        break;
      case 2:
        snprintf(line, sizeof(line), "nop | nop | madnn.s.f8.rtn.b16 t%d <- t%d, t%d, t%d | stp.b16 t%d <- t%d;\n",
                 a, b, c, a, b, c);
        break;
      case 3:
        snprintf(line, sizeof(line), "nop | ldu.b16 st%d <- %d | add.b16&sub.b16 t1, t2 <- t3, t4, t5, t0 | nop;\n",
                 s, v);
        break;
      case 4:
        snprintf(line, sizeof(line),
                 "nop | nop | add.b16&shl.b16 null, t%d <- t%d, t%d, bypass0, t%d | rdnx.b16 t%d <- t%d, t%d;\n", a,
                 b, c, a, b, c, a);
        break;
      case 5:
        snprintf(line, sizeof(line), "set.b16 bcast0 <- __k | stall.b16 <- interlock%d | addw.b16 t0, t1 <- t2, t3, t4, t5 | "
                 "stia.b16 %d <- t%d;\n", i % 8, v, a);
        break;
      case 6:
        snprintf(line, sizeof(line), "set.b16 bcast0 <- st%d | sel.b16 st1 <- sp2, st2, st3 | abs.b16 t%d <- t%d | "
                 "lddm.b16 t%d <- zero, %d, t%d;\n", s, a, b, c, v, a);
        break;
      default:
        snprintf(line, sizeof(line), "nop | por.b16 sp1 <- pt, sp2 | por.b16 p%d <- pf, p%d | block_end.b16;\n", a, b);
        break;
    }
    text += line;
  }
  return text;
}

// Global because a benchmark function receives nothing but its State. main sets it before any run
// and deletes it after the last one.
Program* program = nullptr;

void AssemblerSystem(benchmark::State& state) {
  // Set up once outside the timed loop, so an iteration pays for Assemble and the release of its
  // result only.
  assembler::Assembler assembler(0);
  assembler.Initialize();
  for (auto _ : state) {
    assembler::ProgramBinary binary = assembler.Assemble(program);
    benchmark::DoNotOptimize(binary.bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}

// Field codes by mnemonic, placed into the two halves of a 128-bit word, written out as 16 bytes.
void AssemblerPacking(benchmark::State& state) {
  // Each code is below 64 and so fits the 6-bit step used below. A mnemonic in fields needs an
  // entry here, since at() throws on a missing key.
  const std::unordered_map<std::string, uint64_t> codes = {
      {"nop", 63}, {"add", 16}, {"sub.s", 25}, {"shl", 53}, {"sel", 1}, {"por", 45}, {"t0", 4}, {"t1", 5},
      {"t2", 6},   {"t3", 7},   {"st1", 1},    {"st2", 2},  {"zero", 13}, {"imm", 15}, {"stp", 2}, {"ldp", 6}};
  const std::vector<std::string> fields = {"nop", "add", "st1", "st2", "sub.s", "t0", "t1", "imm", "ldp", "t2", "t3"};
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    // A new buffer per iteration keeps one allocation inside the measurement; the reserve of
    // 32,000 bytes spares the loop any regrowth.
    bytes.reserve(kWords * 16);
    for (int word = 0; word < kWords; ++word) {
      uint64_t high = 0;
      uint64_t low = static_cast<uint64_t>(word);
      int shift = 0;
      for (const std::string& field : fields) {
        const uint64_t code = codes.at(field);
        // Ten fields land in the high half at shifts 0 to 54. The eleventh, t3 at shift 60, goes
        // to the low half instead: 7 << 2 = 28, merged with the word index.
        if (shift < 58) {
          high |= code << shift;
        } else {
          low |= code << (shift - 58);
        }
        shift += 6;
      }
      // Most significant byte first, high half before low half.
      for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(high >> (8 * i)));
      for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(low >> (8 * i)));
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}

// The program must read and assemble to 16 bytes per word.
bool CheckProgram() {
  assembler::Assembler assembler(0);
  assembler.Initialize();
  const size_t size = assembler.Assemble(program).bytes.size();
  // 2,000 words must give 32,000 bytes. A false result makes RunBenchmarks stop before timing
  // anything, so no figures appear for a program of the wrong length.
  if (size != static_cast<size_t>(kWords) * 16) {
    fprintf(stderr, "assembler_bench: %zu bytes for %d words\n", size, kWords);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Pipeline pipeline;
  std::string error;
  if (!ParsePipelineFromString(MakeProgram(kWords), &pipeline, &error)) {
    fprintf(stderr, "assembler_bench: the generated program does not read: %s\n", error.c_str());
    return 1;
  }
  program = pipeline.compute_stages()[0]->program();
  // Both benchmarks need the same argument, because the ratio table pairs only entries whose
  // arguments match; neither function reads it.
  bench::Register("assembler/system", AssemblerSystem)->Arg(kWords)->Unit(benchmark::kMillisecond);
  bench::Register("assembler/packing", AssemblerPacking)->Arg(kWords)->Unit(benchmark::kMillisecond);
  const int status = bench::RunBenchmarks(CheckProgram, [] { return true; });
  // The check and the benchmarks read the program inside RunBenchmarks, so it can go only now, and
  // the status is kept until after the deletion.
  DeleteProgramAndOperands(program);
  return status;
}
