// Graph compilation, the host API's expensive path: UlxCompileGraph of a two-stage pipeline between a
// DRAM input and a DRAM output, for a device on the simulated IPU, with the real assembler; each
// iteration builds the graph afresh from its text, since compilation transforms the pipeline.
// Baseline: the same two kernels read from text and translated to VLIW words by TranslateVisaProgram
// alone. The ratio is what graph compilation adds to the kernels' translation: pipeline
// transformation, shapes and buffer sizes, mapping, DMA set-up, assembling and the application.
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "bench/host_api_bench_env.h"
#include "benchmark/benchmark.h"
#include "ipu/compiler/driver/translator_pipeline.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/node.h"

namespace {

constexpr char kIpuPath[] = "/dev/tessarel-graph-compile-bench";

std::string Buffers(const std::string& in, const std::string& out) {
  return ".buffer " + in + " IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " +
         out + " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

// A 3 x 3 box filter of `in` into `out`.
std::string Blur(const std::string& name, const std::string& in, const std::string& out) {
  std::string text = "[" + name + "]\n!visa\n" + Buffers(in, out);
  std::string sum = "0";
  int t = 1;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const std::string tap = "t" + std::to_string(t++), next = "t" + std::to_string(t++);
      text += "input.b16 " + tap + " <- " + in + ", x, 1, " + std::to_string(dx) + ", 1, y, 1, " + std::to_string(dy) +
              ", 1, 0;\nadd.b16 " + next + " <- " + sum + ", " + tap + ";\n";
      sum = next;
    }
  }
  return text + "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate.b16;\n";
}

const std::string& PipelineText() {
  static const std::string text = Blur("blur", "__a", "__t") + Blur("blur2", "__t", "__b");
  return text;
}

struct Environment {
  bench::HostApiBenchDevice simulated;
  UlxNode* in = nullptr;
  UlxNode* out = nullptr;
};
Environment* env = nullptr;

UlxNode* MakeNode(int32_t mode) {
  UlxTransferNodeInfo info;
  UlxDefaultCreateTransferNodeInfo(&info);
  info.transfer_mode = mode;
  info.type.shape.dimensions = 2;
  info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, 128, 0};
  info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, 64, 0};
  UlxNode* node = nullptr;
  return UlxCreateTransferNode(&info, &node) == ULX_SUCCESS ? node : nullptr;
}

// One compile; the compiled graph and the graph are deleted again. False when compiling fails.
bool CompileOnce() {
  UlxNode* nodes[] = {env->in, env->out};
  const char* names[] = {"__a", "__b"};
  UlxGraph* graph = nullptr;
  if (UlxOskelCreateGraph("bench", PipelineText().c_str(), nodes, names, 2, &graph) != ULX_SUCCESS) return false;
  UlxCompileOption option{};
  option.name = ULX_OPTION_USE_ASSEMBLER;
  option.type = ULX_OPTION_VALUE_TYPE_INT64;
  option.value.int_value = 1;
  UlxCompileGraphInfo info{env->simulated.device.get(), nullptr, 0, &option, 1};
  UlxCompiledGraph* compiled = nullptr;
  const bool ok = UlxCompileGraph(graph, &info, &compiled) == ULX_SUCCESS && compiled->program_binaries.size() == 2;
  UlxDeleteCompiledGraph(compiled);
  UlxDeleteGraph(graph);
  return ok;
}

void GraphCompileSystem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CompileOnce());
}

void GraphCompileTranslateOnly(benchmark::State& state) {
  const std::string kernels[] = {Blur("blur", "__a", "__t"), Blur("blur2", "__t", "__b")};
  const StencilProcessorDescription& description = env->simulated.device->ipu_desc().stp_desc;
  translation::TranslatorOptions options;
  options.FromPreset(3);
  options.dump_path_.clear();
  for (auto _ : state) {
    for (const std::string& text : kernels) {
      Program* program = ParseProgramFromString(text);
      translation::TranslateVisaProgram(program, description, options);
      benchmark::DoNotOptimize(program->GetInstructionCount());
      DeleteProgramAndOperands(program);
    }
  }
}

bool SetUp() {
  env = new Environment;
  if (!env->simulated.SetUp("graph_compile_bench", kIpuPath)) return false;
  env->in = MakeNode(ULX_TRANSFER_DRAM_INPUT);
  env->out = MakeNode(ULX_TRANSFER_DRAM_OUTPUT);
  if (env->in == nullptr || env->out == nullptr || !CompileOnce()) {
    fprintf(stderr, "graph_compile_bench: the pipeline does not compile\n");
    return false;
  }
  return true;
}

bool TearDown() {
  UlxDeleteNode(env->in);
  UlxDeleteNode(env->out);
  env->simulated.TearDown();
  delete env;
  env = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("graph_compile/system", GraphCompileSystem)->Unit(benchmark::kMillisecond);
  bench::Register("graph_compile/translate_only", GraphCompileTranslateOnly)->Unit(benchmark::kMillisecond);
  return bench::RunBenchmarks(SetUp, TearDown);
}
