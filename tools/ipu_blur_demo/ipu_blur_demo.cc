// ipu_blur_demo: compiles a 3x3 box blur followed by a pointwise stage ((sum >> 3) + 5) with the
// compiler driver for the simulated IPU's hardware configuration, runs it on the in-process
// simulated IPU through the hardware abstraction (DMA in, the two stencil processors, DMA out),
// runs the same compiled programs on the functional model, and prints whether every output pixel
// matches. Arguments: [width height] of the 16-bit image (default 128 x 96). Exit status 0 when the
// pixels match.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "ipu/compiler/testing/compiled_pipeline_runner.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

constexpr char kPath[] = "/dev/tessarel-blur-demo";
constexpr int kHardwareId = 8;

int64_t InputPixel(int64_t x, int64_t y) { return (x * 7 + y * 13 + 300) & 0x3ff; }

int64_t ReadSize(const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 16 && value <= 4096 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t width = 128, height = 96;
  if (argc == 3) {
    width = ReadSize(argv[1]);
    height = ReadSize(argv[2]);
  }
  if ((argc != 1 && argc != 3) || width < 0 || height < 0) {
    fprintf(stderr, "usage: %s [width height] (16 to 4096 each)\n", argv[0]);
    return 2;
  }
  compiler_testing::SimulatedIpuWithHal ipu;
  std::string error;
  if (!ipu.Open(kPath, kHardwareId, std::make_shared<platform::ManualDeviceClock>(0), &error)) {
    fprintf(stderr, "ipu_blur_demo: %s\n", error.c_str());
    return 1;
  }
  compiler_testing::PipelineCompilation compilation(
      compiler_testing::BoxSumKernel("blur", "__in", "__blurred") +
          compiler_testing::ScaleKernel("scale", "__blurred", "__out"),
      {{"__in", true, width, height}, {"__out", false, width, height}}, ipu.description(),
      compiler_testing::PointerUpdateOptions());
  if (!compilation.ok()) {
    fprintf(stderr, "ipu_blur_demo: %s\n", compilation.error().c_str());
    return 1;
  }
  printf("compiled blur and scale for hardware id %d (ISA version %d):", kHardwareId, ipu.description().isa_version);
  for (const auto& [stp, binary] : compilation.compiled().programs) {
    printf(" stp%d %zu words;", stp, binary.bytes.size() / 16);
  }
  printf("\n");

  BufferDescription in(DmaBufferLayout::Create(width, height, 1, 16));
  BufferDescription out(DmaBufferLayout::Create(width, height, 1, 16));
  in.AllocateHostMemory();
  out.AllocateHostMemory();
  compiler_testing::Image input;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      input[{x, y}] = InputPixel(x, y);
      in.WriteComponent(x, y, 0, InputPixel(x, y));
      out.WriteComponent(x, y, 0, 0);
    }
  }
  compiler_testing::CompiledPipelineRunner runner(ipu.hal(), &ipu.description());
  const int result = runner.Run(compilation.compiled(), {{"__in", in}, {"__out", out}}, absl::Seconds(100), &error);
  if (result != 0) {
    fprintf(stderr, "ipu_blur_demo: the run on the simulated IPU failed: %s\n", error.c_str());
    return 1;
  }
  printf("ran a %lld x %lld image on the simulated IPU: DMA in, two stencil processors, DMA out\n",
         static_cast<long long>(width), static_cast<long long>(height));

  std::map<std::string, compiler_testing::Image> model;
  if (!compiler_testing::RunOnFunctionalModel(compilation.compiled(), ipu.description().isa_version,
                                              ipu.transaction_register_base(), platform::IpuMemoryLayout(),
                                              {{"__in", input}}, &model, &error)) {
    fprintf(stderr, "ipu_blur_demo: the functional model failed: %s\n", error.c_str());
    return 1;
  }
  const compiler_testing::Image& expected = model.at("__out");
  int64_t matching = 0;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const auto e = expected.find({x, y});
      matching += e != expected.end() && e->second == out.ReadComponent(x, y, 0);
    }
  }
  for (const auto& [x, y] : {std::pair<int64_t, int64_t>{1, 1}, {width / 2, height / 2}, {width - 2, height - 2}}) {
    printf("pixel (%lld, %lld): input %lld, device %lld, functional model %lld\n", static_cast<long long>(x),
           static_cast<long long>(y), static_cast<long long>(InputPixel(x, y)),
           static_cast<long long>(out.ReadComponent(x, y, 0)), static_cast<long long>(expected.at({x, y})));
  }
  const bool match = matching == width * height;
  printf("pixels matching the functional model: %lld of %lld: %s\n", static_cast<long long>(matching),
         static_cast<long long>(width * height), match ? "match" : "MISMATCH");
  in.FreeHostMemory();
  out.FreeHostMemory();
  return match ? 0 : 1;
}
