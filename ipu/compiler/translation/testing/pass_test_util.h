// Test support of the compiler passes: the stencil-processor descriptions the tests assume, a
// runner that reads a program from text, runs one pass on it and verifies the result, and the
// equivalence check that runs a program before and after a rewrite on the stencil core and compares
// everything the rewrite may not change.
#ifndef IPU_COMPILER_TRANSLATION_TESTING_PASS_TEST_UTIL_H_
#define IPU_COMPILER_TRANSLATION_TESTING_PASS_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/default_description.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/hardware_setup.h"
#include "platform/ipu_core/stencil_core.h"

namespace platform {
class StencilCore;
}

namespace translation {
namespace testing {

// The default with ISA version 1.
StencilProcessorDescription IsaVersion1StencilProcessorDescription();
// The default with the three sheet-generator flags as given.
StencilProcessorDescription SheetGeneratorFlagsStencilProcessorDescription(bool lbp_spanning_supported,
                                                                          bool padding_supported,
                                                                          bool check_unimplemented_fields);
// The default with only `interlocks` interlock registers.
StencilProcessorDescription SmallInterlockStencilProcessorDescription(int64_t interlocks = 2);

// Deletes a program with the operands only it reaches.
struct ProgramDeleter {
  void operator()(Program* program) const;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// Reads one program from `text` (a body in the text form; a header "[name]" line with "!visa" or
// "!pisa" is added when the text has none) and sets the block heads as the preprocessor would.
ProgramPtr ParseTestProgram(const std::string& text);
// Sets every instruction's block head: the innermost open block start (for a block end its own).
void SetBlockHeads(Program* program);
// A copy of `program` the stencil core can run: registers that passes numbered from the process-wide
// counters (index 512 and up) renumbered from 512 on, and a terminate at the end when there is none.
// Null (and a test failure) when the registers do not fit the core.
ProgramPtr MakeRunnableCopy(const Program& program);

// Builds pass `Pass` on `program` with the arguments its constructor takes among (description,
// options), runs Translate once and verifies the program.
template <typename Pass>
void RunPass(Program* program, const StencilProcessorDescription& description = DefaultStencilProcessorDescription(),
             const TranslatorOptions& options = TranslatorOptions(), bool allow_halo_compute = false) {
  if constexpr (std::is_constructible_v<Pass, Program*, const StencilProcessorDescription&,
                                        const TranslatorOptions&>) {
    Pass pass(program, description, options);
    pass.Translate();
  } else if constexpr (std::is_constructible_v<Pass, Program*, const StencilProcessorDescription&>) {
    Pass pass(program, description);
    pass.Translate();
  } else if constexpr (std::is_constructible_v<Pass, Program*, const TranslatorOptions&>) {
    Pass pass(program, options);
    pass.Translate();
  } else {
    Pass pass(program);
    pass.Translate();
  }
  VerifyProgram(program, allow_halo_compute);
}

// One pixel of a line buffer: buffer index, plane, x, y and value.
struct PixelValue {
  int64_t buffer = 0;
  int64_t plane = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t value = 0;
};

// One element of a lane-addressed memory (input memory): index, x, y and value.
struct MemoryValue {
  int64_t index = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t value = 0;
};

// One row of inputs. Registers are named by their printed form in the program ("t1", "st2",
// "p0"); a vector register takes its value at the row's lane (one row per lane) or at every lane
// (one row per run). Everything else is written into the core as given.
struct CoreInputRow {
  std::map<std::string, int64_t> registers;
  std::map<int64_t, int64_t> scalar_memory;
  std::map<int64_t, int64_t> constant_memory;
  std::map<int64_t, int64_t> table_memory;
  std::vector<MemoryValue> input_memory;
  // The per-lane data memory: entry index at lane (x, y).
  std::vector<MemoryValue> data_memory;
  // The per-lane local memory, the same way.
  std::vector<MemoryValue> local_memory;
  std::vector<PixelValue> pixels;
  // The traversal position the scalar position operands read.
  int64_t origin_x = 0;
  int64_t origin_y = 0;
};

enum class RowLayout {
  // All rows run together: row i gives the vector registers of lane (i % width, i / width); the
  // rest of every row is written in row order.
  kOneRowPerLane,
  // Each row is a run of its own on fresh cores.
  kOneRowPerRun,
};

struct EquivalenceOptions {
  RowLayout layout = RowLayout::kOneRowPerRun;
  // Registers compared after the runs, by printed name (index below 512).
  std::vector<std::string> result_registers;
  int64_t max_steps = 1000000;
  // Sheet and vector transfers move pixels of the cores' line-buffer stores (seeded from the rows'
  // pixels); without it they leave registers and pixels untouched.
  bool line_buffer_transfers = false;
  // Steps after which an I/O start completes on both cores (StencilCoreConfig::io_latency_steps).
  int64_t io_latency_steps = 0;
  // Instructions with a halo result run on its halo lanes too, as on the device
  // (StencilCoreConfig::execute_in_halo).
  bool execute_in_halo = false;
};

// Proves a rewrite sound on the given inputs: keeps a clone of `program` as the reference, applies
// `rewrite` to `program` itself (passes refuse clones), then runs reference and rewritten program
// to halt on two stencil cores configured from `description`, seeded alike from `rows`, and
// compares output and accumulator memories, line-buffer pixels, commit and consume counts and the
// result registers. Every mismatch is a test failure naming the lane, the input row and both values.
// Returns true when everything matched.
bool ExpectSameResults(const StencilProcessorDescription& description, Program* program,
                       const std::function<void(Program*)>& rewrite, const std::vector<CoreInputRow>& rows,
                       const EquivalenceOptions& options);

// The configuration of the cores the runners above use for `description`: its array, halo, lane
// groups, ISA version and vote delay, with register files and memories sized for test programs.
platform::StencilCoreConfig CoreConfig(const StencilProcessorDescription& description);

// Runs a runnable copy of `program` to halt on one stencil core configured from `description` and
// seeded from `rows` as one run, and hands the core back for inspection (its memories hold what
// the program left). Null, with a test failure, when the program does not run to halt. For
// rewrites that change where data lies, which ExpectSameResults cannot compare.
std::unique_ptr<platform::StencilCore> RunOnStencilCore(const StencilProcessorDescription& description,
                                                        const Program& program, const std::vector<CoreInputRow>& rows,
                                                        RowLayout layout = RowLayout::kOneRowPerLane,
                                                        int64_t max_steps = 1000000, int64_t io_latency_steps = 0);

// The number of the I/O record of buffer `name` with type `type` (IO_INPUT, IO_OUTPUT) within its
// type, the id its grid accesses address memories by; -1 when the program has no such record.
int64_t GridBufferId(const Program& program, const std::string& name, int32_t type);

// Runs a runnable copy of `program` to halt once per sheet of the 3 x 3 sheets around the origin,
// in raster order as a traversal visits them, on one core configured from `description` whose grid
// accesses reach buffer coordinates (StencilCoreConfig::absolute_grid_coordinates). `link` may
// change the copy's records and gives the core's linked outputs; `seed` fills the core's memories
// (both get the copy, for its buffer ids). Null, with a test failure, when a sheet does not halt.
std::unique_ptr<platform::StencilCore> RunSheetsAroundOrigin(
    const StencilProcessorDescription& description, const Program& program,
    const std::function<std::map<int64_t, int64_t>(Program*)>& link,
    const std::function<void(const Program&, platform::StencilCore*)>& seed);
// The same over the sheets at `origins`, in their order.
std::unique_ptr<platform::StencilCore> RunSheetsAt(
    const StencilProcessorDescription& description, const Program& program,
    const std::vector<std::pair<int64_t, int64_t>>& origins,
    const std::function<std::map<int64_t, int64_t>(Program*)>& link,
    const std::function<void(const Program&, platform::StencilCore*)>& seed);

// A chain of two kernels against the one kernel that replaces them (a fusion or a merge): the
// upstream reads `source` and writes `between`, the downstream reads `between` and writes `result`,
// the combined kernel does both through its own `between` line buffer.
struct KernelChain {
  const Program* upstream = nullptr;
  const Program* downstream = nullptr;
  const Program* combined = nullptr;
  std::string source;
  std::string between;
  std::string result;
  // Pixel (x, y) of `source` (one plane); it is defined three sheets wide and high around the sheet
  // at the origin.
  std::function<int64_t(int64_t x, int64_t y)> source_pixel;
};

// Proves the combined kernel sound on the sheet at the origin, pixel for pixel, each program run by
// RunSheetsAroundOrigin. The reference runs the upstream over all nine sheets, hands what it wrote to
// `between` to the downstream as its input, and runs the downstream over the nine; the combined
// kernel runs over the nine with its output `between` linked to its input `between`
// (StencilCoreConfig::linked_outputs), so it reads what its own earlier sheets and the upstream
// part of the same sheet wrote, and a pixel no sheet has written yet reads 0. Then the `result`
// pixels of the sheet at the origin must be equal and written; every mismatch of the first row
// that has any is a test failure naming the pixel. Returns true when all matched.
bool ExpectCombinedKernelComputesChain(const StencilProcessorDescription& description, const KernelChain& chain);

// Statement texts of whole test programs over the buffers `__in` and `__out` (both b16): an `input`
// of `__in` at offset (x, y) into `reg`, and an `output` of `value` to `__out` at the lane.
inline std::string Input(const std::string& reg, int x, int y) {
  return "input.b16 " + reg + " <- __in, x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
         ", 1, 0;\n";
}

inline std::string Output(const std::string& value) {
  return "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + value + ";\n";
}

// A 3 x 3 kernel `name`: the taps of `in` around the pixel, each shifted left by its own amount
// (so that a tap taken from the wrong pixel shows), summed with `bias` into `out`.
inline std::string Stencil3x3Text(const std::string& name, const std::string& in, const std::string& out, int bias,
                                  const std::string& properties = "") {
  std::string text = "[" + name + "]\n!visa\n" + properties + ".buffer " + in +
                     " IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n" +
                     ".buffer " + out +
                     " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  std::string sum = std::to_string(bias);
  int temp = 1;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const std::string tap = "t" + std::to_string(temp++);
      const std::string shifted = "t" + std::to_string(temp++);
      const std::string next = "t" + std::to_string(temp++);
      text += "input.b16 " + tap + " <- " + in + ", x, 1, " + std::to_string(dx) + ", 1, y, 1, " + std::to_string(dy) +
              ", 1, 0;\nshl.b16 " + shifted + " <- " + tap + ", " + std::to_string((dx + 1 + 2 * (dy + 1)) % 3) +
              ";\nadd.b16 " + next + " <- " + sum + ", " + shifted + ";\n";
      sum = next;
    }
  }
  return text + "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate.b16;\n";
}

}  // namespace testing
}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TESTING_PASS_TEST_UTIL_H_
