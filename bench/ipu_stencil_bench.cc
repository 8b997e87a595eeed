// The simulated IPU running a compiled 3x3 stencil: a kernel lowered, packed and assembled by the
// compiler once, loaded into a processor and decoded once, then started, run for one pass over its
// words (a sheet of 16 x 16 pixels read from a line buffer in the pool memory and written to
// another) and stopped, through the device file. Baseline: the functional model running the same
// decoded program on a stencil core of the same configuration over line buffers in plain vectors,
// one pass per iteration. Both report pixels per second; the device should reach at least half
// the functional model's rate (it adds the memory copies at start and stop and its turns).
//
// And a whole image through the host API: a 3x3 blur and a pointwise stage compiled once by
// UlxCompileGraph (traversal code and pointer updates as the programs' option properties), a job
// over a 640 x 480 image loaded once (UlxLoadDeviceConfig: line buffers, programs, decoded at the
// first start), then per iteration one launch (UlxEnqueueJob: DMA buffers attached, DMA and
// processors started; UlxWaitForCompletion). Baselines in the same run: the functional model running
// the same compiled programs, stage after stage, over the same image, and a plain C++ loop computing
// the same pixels, the goal being the device within 10 times the loop's time.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/host_api_bench_env.h"
#include "benchmark/benchmark.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/back_end/lowered_kernel_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/functional_model_test_util.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/pixel_test_util.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"
#include "platform/ipu_core/stencil_core.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

constexpr char kPath[] = "/dev/tessarel-stencil-bench";
constexpr uint32_t kHardwareId = 8;
constexpr uint32_t kStp = 1;
constexpr int32_t kPool = 1;
constexpr uint32_t kOutputBase = 4096;
constexpr int kSheet = 20;  // the array with its halo
constexpr int kArray = 16;
constexpr int64_t kPixelsPerPass = kArray * kArray;

// A 3x3 box sum over the taps at offsets 0 to 2, halved.
std::string BoxKernel() {
  std::string text =
      "[k]\n!visa\n"
      ".buffer __in IN[0].b16 1/1:1/1 [0..2][0..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  std::string sum;
  int temp = 1;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::string tap = "t" + std::to_string(temp++);
      text += translation::testing::Input(tap, x, y);
      if (sum.empty()) {
        sum = tap;
        continue;
      }
      const std::string next = "t" + std::to_string(temp++);
      text += "add.b16 " + next + " <- " + sum + ", " + tap + ";\n";
      sum = next;
    }
  }
  const std::string half = "t" + std::to_string(temp);
  return text + "shr.b16 " + half + " <- " + sum + ", 1;\n" + translation::testing::Output(half) + "terminate;\n";
}

std::vector<uint8_t> CompileKernel(int isa_version) {
  StencilProcessorDescription d = translation::testing::DefaultStencilProcessorDescription();
  d.isa_version_ = isa_version;
  translation::TranslatorOptions options;
  options.generate_final_pisa_ = true;
  translation::testing::ProgramPtr program = translation::testing::ParseTestProgram(BoxKernel());
  translation::lowered_kernel_testing::CompileToWords(program.get(), d, options);
  program->AddSymbol("__k.__in.lb_addr", translation::lowered_kernel_testing::LineBufferWord(kPool, 0), false);
  program->AddSymbol("__k.__out.lb_addr", translation::lowered_kernel_testing::LineBufferWord(kPool, 1), false);
  return translation::lowered_kernel_testing::AssembleProgram(program.get(), isa_version);
}

const std::vector<uint8_t>& Kernel() {
  static const std::vector<uint8_t> code = CompileKernel(platform::IsaVersionOfHardware(kHardwareId));
  return code;
}

int64_t Words() { return static_cast<int64_t>(Kernel().size() / 16); }

uint16_t InputPixel(int x, int y) { return static_cast<uint16_t>((5 * x + 11 * y) & 0xFF); }

// Output pixel (x, y) of the box kernel.
uint16_t BoxPixel(int x, int y) {
  int sum = 0;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) sum += InputPixel(x + i, y + j);
  }
  return static_cast<uint16_t>(sum >> 1);
}

template <typename T>
void Put(std::vector<uint8_t>& record, size_t offset, T value) {
  memcpy(record.data() + offset, &value, sizeof(value));
}

void StencilSystem(benchmark::State& state) {
  platform::IpuCapabilities caps;
  caps.hardware_id = kHardwareId;
  auto device = std::make_shared<platform::SimulatedIpu>(caps, std::make_shared<platform::ManualDeviceClock>(1000));
  if (!platform::EnableStencilExecution(*device)) {
    state.SkipWithError("no execution engine");
    return;
  }
  // A turn of the processor is one pass over the kernel's words.
  device->SetProcessorStepTime(1, Words());
  platform::RegisterDevice(kPath, device);
  const int fd = platform::Open(kPath, O_RDWR);
  auto by_value = [fd](unsigned long request, uint64_t value) {
    return platform::Ioctl(fd, request, reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
  };
  device->SetLineBufferLayout(kPool, 0, 0, kSheet, 1, kSheet);
  device->SetLineBufferLayout(kPool, 1, kOutputBase, kArray, 1, kArray);
  for (int y = 0; y < kSheet; ++y) {
    for (int x = 0; x < kSheet; ++x) {
      const uint16_t pixel = InputPixel(x, y);
      device->WriteLbpMemory(kPool, static_cast<uint32_t>((y * kSheet + x) * 2), &pixel, 2);
    }
  }
  const int32_t interrupt = 4;
  by_value(ipu_driver::kAllocateStp, kStp);
  by_value(ipu_driver::kAllocateInterrupt, interrupt);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, static_cast<int32_t>(kStp));
  Put<int32_t>(bind, 4, interrupt);
  platform::Ioctl(fd, ipu_driver::kBindStpInterrupt, bind.data());
  const std::vector<uint8_t>& code = Kernel();
  std::vector<uint8_t> load(24, 0);
  Put<int32_t>(load, 0, static_cast<int32_t>(kStp));
  Put<uint64_t>(load, 8, reinterpret_cast<uintptr_t>(code.data()));
  Put<uint64_t>(load, 16, code.size());
  platform::Ioctl(fd, ipu_driver::kSetupStp, load.data());
  // One pass: the turn that the start schedules; the wait runs out before the next one.
  std::vector<uint8_t> wait(48, 0);
  auto run_one_pass = [&]() {
    by_value(ipu_driver::kStartStp, kStp);
    Put<uint32_t>(wait, 0, 1);
    Put<uint32_t>(wait, 4, 1);
    Put<int64_t>(wait, 8, Words() - 1);
    Put<int32_t>(wait, 24 + 16, interrupt);
    wait[24 + 20] = 2;
    const bool ran_out = platform::Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data()) < 0 && errno == ETIMEDOUT;
    by_value(ipu_driver::kStopStp, kStp);
    return ran_out;
  };
  // The first start decodes the program; later ones reuse it.
  if (!run_one_pass() || !device->GetProcessorState(kStp).fault.empty()) {
    state.SkipWithError(("the kernel does not run: " + device->GetProcessorState(kStp).fault).c_str());
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(run_one_pass());
  }
  uint16_t last = 0;
  device->ReadLbpMemory(kPool, kOutputBase + (kArray * kArray - 1) * 2, &last, 2);
  if (last != BoxPixel(kArray - 1, kArray - 1)) state.SkipWithError("the kernel's pixels are wrong");
  platform::Close(fd);
  platform::UnregisterDevice(kPath);
  state.counters["pixels_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPixelsPerPass), benchmark::Counter::kIsRate);
}

// Line buffers in plain vectors: `width` pixels of one entry a row, rows wrapping.
class VectorPort : public platform::LineBufferPort {
 public:
  VectorPort() : input_(kSheet * kSheet), output_(kArray * kArray) {
    for (int y = 0; y < kSheet; ++y) {
      for (int x = 0; x < kSheet; ++x) input_[static_cast<size_t>(y * kSheet + x)] = InputPixel(x, y);
    }
  }
  bool Read(int32_t, int32_t line_buffer, int64_t, int64_t x, int64_t y, int64_t* value, std::string* message) override {
    if (line_buffer != 0 || x < 0 || x >= kSheet || y < 0) return Refuse(message);
    *value = input_[static_cast<size_t>((y % kSheet) * kSheet + x)];
    return true;
  }
  uint16_t output(int x, int y) const { return output_[static_cast<size_t>(y * kArray + x)]; }
  bool Write(int32_t, int32_t line_buffer, int64_t, int64_t x, int64_t y, int64_t value, std::string* message) override {
    if (line_buffer != 1 || x < 0 || x >= kArray || y < 0) return Refuse(message);
    output_[static_cast<size_t>((y % kArray) * kArray + x)] = static_cast<uint16_t>(value);
    return true;
  }

 private:
  static bool Refuse(std::string* message) {
    *message = "outside the line buffer";
    return false;
  }
  std::vector<uint16_t> input_;
  std::vector<uint16_t> output_;
};

struct ProgramDeleter {
  void operator()(Program* program) const { DeleteProgramAndOperands(program); }
};

void StencilFunctionalModel(benchmark::State& state) {
  const int isa_version = platform::IsaVersionOfHardware(kHardwareId);
  assembler::Disassembler disassembler;
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  disassembler.SetOptions(options);
  disassembler.Initialize();
  assembler::ProgramBinary binary;
  binary.name = "k";
  binary.bytes = Kernel();
  std::unique_ptr<Program, ProgramDeleter> program(disassembler.Disassemble(binary));
  platform::StencilCore core(platform::ExecutionCoreConfig(kStp, isa_version, 2048, platform::IpuMemoryLayout()));
  VectorPort port;
  core.set_line_buffer_port(&port);
  auto run_one_pass = [&]() {
    core.Reset();
    core.Start(program.get());
    for (int64_t i = 0; i < Words() && !core.halted(); ++i) core.Step();
    return core.invalid_program();
  };
  if (run_one_pass()) {
    state.SkipWithError(("the kernel does not run: " + core.invalid_program_message()).c_str());
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(run_one_pass());
  }
  if (port.output(kArray - 1, kArray - 1) != BoxPixel(kArray - 1, kArray - 1)) {
    state.SkipWithError("the kernel's pixels are wrong");
  }
  state.counters["pixels_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPixelsPerPass), benchmark::Counter::kIsRate);
}

// The blur-and-scale pipeline over a 640 x 480 image on the simulated IPU and on the functional
// model.
constexpr char kPipelinePath[] = "/dev/tessarel-pipeline-bench";
constexpr int64_t kImageWidth = 640;
constexpr int64_t kImageHeight = 480;

using host_api_testing::Image;

// The device, the compiled graph and a job over the image, made once; `ok` when all of them are.
struct ImagePipeline {
  ImagePipeline() {
    if (!simulated.SetUp("ipu_stencil_bench", kPipelinePath) || !platform::EnableStencilExecution(*simulated.ipu)) {
      return;
    }
    UlxDevice* device = simulated.device.get();
    UlxTransferNodeInfo in_info = ImageTransferNodeInfo(ULX_TRANSFER_DRAM_INPUT, kImageWidth, kImageHeight, ULX_UINT16);
    UlxTransferNodeInfo out_info =
        ImageTransferNodeInfo(ULX_TRANSFER_DRAM_OUTPUT, kImageWidth, kImageHeight, ULX_UINT16);
    if (UlxCreateTransferNode(&in_info, &in) != ULX_SUCCESS || UlxCreateTransferNode(&out_info, &out) != ULX_SUCCESS) {
      return;
    }
    const std::string properties =
        host_api_testing::DeviceOptionProperties(*device, host_api_testing::PointerUpdateOptions());
    const std::string text = host_api_testing::BlurThenShiftAddPipeline("__a", "__t", "__b", properties);
    UlxNode* nodes[] = {in, out};
    const char* names[] = {"__a", "__b"};
    UlxCompileOption option = {};
    option.name = ULX_OPTION_USE_ASSEMBLER;
    option.type = ULX_OPTION_VALUE_TYPE_INT64;
    option.value.int_value = 1;
    UlxCompileGraphInfo info{device, nullptr, 0, &option, 1};
    if (UlxOskelCreateGraph("blur", text.c_str(), nodes, names, 2, &graph) != ULX_SUCCESS ||
        UlxCompileGraph(graph, &info, &compiled) != ULX_SUCCESS) {
      fprintf(stderr, "ipu_stencil_bench: the pipeline does not compile\n");
      return;
    }
    input = host_api_testing::Pattern(kImageWidth, kImageHeight);
    const uint64_t bytes = input.pixels.size() * 2;
    void* address = nullptr;
    if (UlxOskelCreateDeviceBufferSimple(bytes, 0, &in_buffer) != ULX_SUCCESS ||
        UlxOskelCreateDeviceBufferSimple(bytes, 0, &out_buffer) != ULX_SUCCESS ||
        UlxLockDeviceBuffer(in_buffer, &address) != ULX_SUCCESS) {
      return;
    }
    memcpy(address, input.pixels.data(), bytes);
    UlxUnlockDeviceBuffer(in_buffer);
    const UlxFinalizeBufferInfo buffers[] = {{in, {ULX_DEVICE_BUFFER, in_buffer, 0, {0, 0, 0, 0}}},
                                             {out, {ULX_DEVICE_BUFFER, out_buffer, 0, {0, 0, 0, 0}}}};
    if (UlxCreateJob(compiled, &job) != ULX_SUCCESS || UlxFinalizeBuffers(job, buffers, 2) != ULX_SUCCESS) return;
    ok = true;
  }
  // The output buffer's pixels.
  Image Output() const {
    Image output{kImageWidth, kImageHeight, std::vector<uint16_t>(kImageWidth * kImageHeight)};
    void* address = nullptr;
    if (UlxLockDeviceBuffer(out_buffer, &address) == ULX_SUCCESS) {
      memcpy(output.pixels.data(), address, output.pixels.size() * 2);
      UlxUnlockDeviceBuffer(out_buffer);
    }
    return output;
  }

  bench::HostApiBenchDevice simulated;
  UlxNode* in = nullptr;
  UlxNode* out = nullptr;
  UlxGraph* graph = nullptr;
  UlxCompiledGraph* compiled = nullptr;
  UlxDeviceBufferHandle in_buffer = nullptr;
  UlxDeviceBufferHandle out_buffer = nullptr;
  UlxJob* job = nullptr;
  Image input;
  bool ok = false;
};

// Made once and kept for the process: its graphs and buffers live as long as the benchmarks run.
ImagePipeline& Pipeline640x480() {
  static ImagePipeline* pipeline = new ImagePipeline;
  return *pipeline;
}

// The functional model's output of the pipeline, worked out once.
const Image* ModelOutput() {
  static const Image* output = [] {
    ImagePipeline& p = Pipeline640x480();
    if (!p.ok) return static_cast<Image*>(nullptr);
    auto* image = new Image;
    std::string error;
    if (!host_api_testing::RunCompiledGraphOnFunctionalModel(p.compiled, "__a", p.input, "__b", image, &error)) {
      fprintf(stderr, "ipu_stencil_bench: %s\n", error.c_str());
      delete image;
      return static_cast<Image*>(nullptr);
    }
    return static_cast<Image*>(image);
  }();
  return output;
}

void PipelineOnDevice(benchmark::State& state) {
  ImagePipeline& p = Pipeline640x480();
  const Image* expected = ModelOutput();
  if (!p.ok || expected == nullptr) {
    state.SkipWithError("the pipeline does not compile or run on the functional model");
    return;
  }
  UlxError status = UlxLoadDeviceConfig(p.job);
  if (status == ULX_SUCCESS) {
    for (auto _ : state) {
      status = UlxEnqueueJob(p.job);
      if (status == ULX_SUCCESS) status = UlxWaitForCompletion(p.job);
      if (status != ULX_SUCCESS) break;
    }
    UlxUnloadDeviceConfig(p.job);
  }
  if (status != ULX_SUCCESS) {
    state.SkipWithError(("the pipeline does not run: status " + std::to_string(status)).c_str());
  } else if (p.Output().pixels != expected->pixels) {
    state.SkipWithError("the device's pixels differ from the functional model's");
  }
  state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kImageWidth * kImageHeight),
                                                      benchmark::Counter::kIsRate);
}

void PipelineFunctionalModel(benchmark::State& state) {
  ImagePipeline& p = Pipeline640x480();
  if (!p.ok || ModelOutput() == nullptr) {
    state.SkipWithError("the pipeline does not compile or run on the functional model");
    return;
  }
  std::string error;
  for (auto _ : state) {
    Image image;
    if (!host_api_testing::RunCompiledGraphOnFunctionalModel(p.compiled, "__a", p.input, "__b", &image, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(image);
  }
  state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kImageWidth * kImageHeight),
                                                      benchmark::Counter::kIsRate);
}

// The same pipeline as a plain C++ loop over the same image: the 3x3 box sum with the graph's
// constant padding of 0, then (sum >> 3) + 5, in 16-bit arithmetic, into a new image.
void NativeLoop(const Image& input, Image* output) {
  const int64_t w = input.width;
  const int64_t h = input.height;
  std::vector<uint16_t> padded(static_cast<size_t>((w + 2) * (h + 2)), 0);
  for (int64_t y = 0; y < h; ++y) {
    std::copy(input.pixels.begin() + y * w, input.pixels.begin() + (y + 1) * w, padded.begin() + (y + 1) * (w + 2) + 1);
  }
  output->width = w;
  output->height = h;
  output->pixels.resize(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y) {
    const uint16_t* above = padded.data() + y * (w + 2);
    const uint16_t* row = above + (w + 2);
    const uint16_t* below = row + (w + 2);
    uint16_t* out = output->pixels.data() + y * w;
    for (int64_t x = 0; x < w; ++x) {
      const uint16_t sum = static_cast<uint16_t>(above[x] + above[x + 1] + above[x + 2] + row[x] + row[x + 1] +
                                                 row[x + 2] + below[x] + below[x + 1] + below[x + 2]);
      out[x] = static_cast<uint16_t>((sum >> 3) + 5);
    }
  }
}

void PipelineNativeLoop(benchmark::State& state) {
  ImagePipeline& p = Pipeline640x480();
  const Image* expected = ModelOutput();
  if (!p.ok || expected == nullptr) {
    state.SkipWithError("the pipeline does not compile or run on the functional model");
    return;
  }
  Image image;
  for (auto _ : state) {
    NativeLoop(p.input, &image);
    benchmark::DoNotOptimize(image.pixels.data());
  }
  if (image.pixels != expected->pixels) state.SkipWithError("the loop's pixels differ from the functional model's");
  state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kImageWidth * kImageHeight),
                                                      benchmark::Counter::kIsRate);
}

// The kernel must compile and assemble to whole words.
bool CheckKernel() {
  if (Kernel().empty() || Kernel().size() % 16 != 0) {
    fprintf(stderr, "ipu_stencil_bench: the kernel did not assemble\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Register("stencil/system", StencilSystem)->Arg(kPixelsPerPass);
  bench::Register("stencil/functional_model", StencilFunctionalModel)->Arg(kPixelsPerPass);
  bench::Register("stencil_image/system", PipelineOnDevice)->Arg(kImageWidth * kImageHeight)->Unit(benchmark::kMillisecond);
  bench::Register("stencil_image/functional_model", PipelineFunctionalModel)
      ->Arg(kImageWidth * kImageHeight)
      ->Unit(benchmark::kMillisecond);
  bench::Register("stencil_image/native_loop", PipelineNativeLoop)
      ->Arg(kImageWidth * kImageHeight)
      ->Unit(benchmark::kMillisecond);
  bench::SetGoal("stencil_image", 10, "native_loop");
  return bench::RunBenchmarks(CheckKernel, [] { return true; });
}
