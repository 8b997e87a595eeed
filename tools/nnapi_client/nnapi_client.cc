// nnapi_client: an application of the NNAPI device "tessarel". It gets the device, prepares a model of
// one OEM operation whose weights come from files (one model pool per file), executes it once on the
// given inputs and prints the output.
//
//   nnapi_client --oem=N [--weights=FILE]... --input=DIMS[:FILE]... --output=DIMS
//       DIMS is like 2x256x256. An input without FILE is zeros. The inputs are byte tensors laid one
//       after the other (each at an 8-byte aligned offset) in request pool 0, the output is pool 1.
//   nnapi_client synth-weights NETWORK SEED FILE   writes synthesised weights of a known network
//   nnapi_client synth-bytes COUNT SEED FILE       writes COUNT pseudo-random bytes
//   nnapi_client compare-detectors WEIGHTS SEED
//       renders a text-like page from SEED, prepares the CPU text detector (OEM 10001, WEIGHTS as its
//       model pool) and the IPU text detector (OEM 2, the server's installed model data), runs the
//       page through both, prints each grid's strongest cells (the five highest sums of a cell's
//       values) and whether the two outputs are byte-identical (exit status 1 when they differ).
//   nnapi_client compare-recognizers FRONT_END_WEIGHTS LSTM_WEIGHTS SEED
//       8 lines of pseudo-random bytes from SEED through the CPU Latin recognizer (OEM 10000, the
//       two files as its model pools) and the IPU Latin recognizer (OEM 3, the server's installed
//       model data): prints each line's best class per step from each path and whether the IPU's
//       output is the summary of the CPU's scores, every step's 16 best classes and their scores
//       (exit status 1 when not).
//
// Exit status 0 when the execution completed with NONE.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>
#include <android/hidl/memory/1.0/IMemory.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/hidl/binder.h"
#include "platform/nnapi_common/testing/nnapi_models.h"

namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using ::android::sp;
using ::android::hardware::hidl_memory;
using ::android::hardware::Return;
using ::android::hardware::Void;

// A launch of the whole detector network on the simulated IPU takes minutes.
constexpr auto kWait = std::chrono::minutes(15);

template <typename T>
class Waiter {
 public:
  void Set(V1_0::ErrorStatus status, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    value_ = value;
    done_ = true;
    cv_.notify_all();
  }
  bool Wait(V1_0::ErrorStatus* status, T* value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [&] { return done_; })) return false;
    *status = status_;
    *value = value_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  V1_0::ErrorStatus status_ = V1_0::ErrorStatus::GENERAL_FAILURE;
  T value_{};
};

struct PreparedCallback : V1_0::IPreparedModelCallback {
  Return<void> notify(V1_0::ErrorStatus status, const sp<V1_0::IPreparedModel>& model) override {
    waiter.Set(status, model);
    return Void();
  }
  Waiter<sp<V1_0::IPreparedModel>> waiter;
};

struct ExecutionCallback : V1_0::IExecutionCallback {
  Return<void> notify(V1_0::ErrorStatus status) override {
    waiter.Set(status, true);
    return Void();
  }
  Waiter<bool> waiter;
};

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// "2x256x256" into dimensions; false for anything else (or a product above 1 GiB).
bool ParseDims(const std::string& text, std::vector<uint32_t>* dims, uint64_t* bytes) {
  dims->clear();
  *bytes = 1;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('x', start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    const uint32_t d = static_cast<uint32_t>(std::stoul(part));
    if (d == 0) return false;
    dims->push_back(d);
    *bytes *= d;
    if (*bytes > (1ull << 30)) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return !dims->empty();
}

// A decimal number of at most `max` into `value`; false for anything else.
bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  const std::string digits = text;
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoull(digits);
  return *value <= max;
}

// A pool holding `bytes` at their offsets.
bool Fill(const hidl_memory& pool, uint64_t offset, const std::vector<uint8_t>& bytes) {
  sp<android::hidl::memory::V1_0::IMemory> mapped = android::hardware::mapMemory(pool);
  if (mapped == nullptr) return false;
  std::memcpy(static_cast<uint8_t*>(mapped->getPointer()) + offset, bytes.data(), bytes.size());
  return true;
}

uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t checksum = 2166136261u;
  for (uint8_t b : bytes) checksum = (checksum ^ b) * 16777619u;
  return checksum;
}

// Prepares `model` on `device`; null (with the reason on stderr) unless the callback said NONE.
sp<V1_0::IPreparedModel> Prepare(const sp<V1_0::IDevice>& device, const V1_0::Model& model, int32_t oem) {
  sp<PreparedCallback> prepared_callback = new PreparedCallback;
  Return<V1_0::ErrorStatus> returned = device->prepareModel(model, prepared_callback);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  sp<V1_0::IPreparedModel> prepared;
  if (!returned.isOk() || !prepared_callback->waiter.Wait(&status, &prepared)) {
    fprintf(stderr, "prepareModel failed: %s\n", returned.description().c_str());
    return nullptr;
  }
  printf("prepare OEM %d with %zu weights pools: status %d\n", oem, model.pools.size(), static_cast<int>(status));
  if (status != V1_0::ErrorStatus::NONE) return nullptr;
  return prepared;
}

// Executes `request` on `prepared`; the status the callback gave (GENERAL_FAILURE when none came).
V1_0::ErrorStatus Execute(const sp<V1_0::IPreparedModel>& prepared, const V1_0::Request& request) {
  sp<ExecutionCallback> executed = new ExecutionCallback;
  Return<V1_0::ErrorStatus> started = prepared->execute(request, executed);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  bool unused = false;
  if (!started.isOk() || !executed->waiter.Wait(&status, &unused)) {
    fprintf(stderr, "execute failed: %s\n", started.description().c_str());
    return V1_0::ErrorStatus::GENERAL_FAILURE;
  }
  return status;
}

// The device the driver registers; null (with a message) when there is none.
sp<V1_0::IDevice> GetDevice() {
  android::hardware::ProcessState::self()->startThreadPool();
  sp<V1_0::IDevice> device = V1_0::IDevice::getService("tessarel");
  if (device == nullptr) fprintf(stderr, "no NNAPI device \"tessarel\"\n");
  return device;
}

// Runs one OCR model (OEM `oem` of operand `shapes`, `weights` as its model pools) on `data`, the
// data (the operation's last input) at `data_offset` of request pool 0; the output, or nothing on
// failure.
std::vector<uint8_t> RunOcr(const sp<V1_0::IDevice>& device, int32_t oem,
                            const std::vector<std::vector<uint32_t>>& shapes,
                            const std::vector<std::vector<uint8_t>>& weights, const std::vector<uint8_t>& data,
                            uint32_t data_offset) {
  sp<V1_0::IPreparedModel> prepared = Prepare(device, nnapi_testing::OemByteModel(oem, shapes, weights), oem);
  if (prepared == nullptr) return {};
  const V1_0::Request request = nnapi_testing::OemByteRequest(shapes, data_offset);
  if (!Fill(request.pools[0], data_offset, data)) return {};
  const auto start = std::chrono::steady_clock::now();
  const V1_0::ErrorStatus status = Execute(prepared, request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("execute OEM %d: status %d in %.1f s\n", oem, static_cast<int>(status), seconds);
  if (status != V1_0::ErrorStatus::NONE) return {};
  sp<android::hidl::memory::V1_0::IMemory> mapped = android::hardware::mapMemory(request.pools[1]);
  if (mapped == nullptr) return {};
  const uint8_t* out = static_cast<const uint8_t*>(mapped->getPointer());
  return std::vector<uint8_t>(out, out + nnapi_testing::TensorBytes(shapes.back()));
}

// The five cells of a 16 x 16 x 7 grid whose seven values have the highest sum (the earlier cell in
// row order first among equal sums), each with its values and their sum.
void PrintStrongestCells(const char* name, const std::vector<uint8_t>& grid) {
  std::vector<int> sums(256, 0);
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 7; ++c) sums[i] += grid[i * 7 + c];
  }
  std::vector<int> cells(256);
  for (int i = 0; i < 256; ++i) cells[i] = i;
  std::stable_sort(cells.begin(), cells.end(), [&](int a, int b) { return sums[a] > sums[b]; });
  printf("%s, strongest cells (row, column: 7 values = sum):\n", name);
  for (int k = 0; k < 5; ++k) {
    const int cell = cells[k];
    printf("  (%2d, %2d):", cell / 16, cell % 16);
    for (int c = 0; c < 7; ++c) printf(" %3u", grid[cell * 7 + c]);
    printf(" = %4d\n", sums[cell]);
  }
}

// Runs one detector model (OEM `oem`, `weights` as its model pools) on `page` at `data_offset`;
// the 16 x 16 x 7 grid, or nothing on failure.
std::vector<uint8_t> RunDetector(const sp<V1_0::IDevice>& device, int32_t oem,
                                 const std::vector<std::vector<uint8_t>>& weights,
                                 const std::vector<uint8_t>& page, uint32_t data_offset) {
  return RunOcr(device, oem, {{1}, {1, 256, 256}, {1, 16, 16, 7}}, weights, page, data_offset);
}

// compare-detectors: the page through the CPU detector and the IPU detector of the same weights.
int CompareDetectors(const char* weights_path, uint32_t seed) {
  std::vector<uint8_t> weights;
  if (!ReadFile(weights_path, &weights) || weights.empty()) {
    fprintf(stderr, "weights %s: cannot read\n", weights_path);
    return 1;
  }
  const std::vector<uint8_t> page = kernlet_testing::TextLikeImage(seed);
  sp<V1_0::IDevice> device = GetDevice();
  if (device == nullptr) return 1;
  // The CPU engine reads the page after the small input; the IPU engine reads it in place, from the
  // start of its pool.
  const std::vector<uint8_t> cpu = RunDetector(device, 10001, {weights}, page, 8);
  if (cpu.empty()) return 1;
  const std::vector<uint8_t> ipu = RunDetector(device, 2, {}, page, 0);
  if (ipu.empty()) return 1;
  PrintStrongestCells("CPU detector (OEM 10001)", cpu);
  PrintStrongestCells("IPU detector (OEM 2)", ipu);
  printf("CPU grid checksum (FNV-1a): %08x\n", Fnv1a(cpu));
  printf("IPU grid checksum (FNV-1a): %08x\n", Fnv1a(ipu));
  size_t differing = 0;
  for (size_t i = 0; i < cpu.size(); ++i) differing += cpu[i] != ipu[i];
  if (differing == 0) {
    printf("outputs byte-identical: yes (%zu bytes)\n", cpu.size());
    return 0;
  }
  printf("outputs byte-identical: no (%zu of %zu bytes differ)\n", differing, cpu.size());
  return 1;
}

// compare-recognizers: lines through the CPU Latin recognizer and the IPU one made from the same
// weights. The IPU writes each step's 16 best classes and their scores for every line, which the
// CPU's scores of the step must give.
int CompareRecognizers(const char* front_end_path, const char* lstm_path, uint32_t seed) {
  constexpr uint32_t kLines = 8;
  constexpr uint32_t kClasses = 304;
  constexpr uint32_t kSteps = ocr_recognizer_summary::kRecognizerSteps;
  std::vector<std::vector<uint8_t>> weights(2);
  for (int i = 0; i < 2; ++i) {
    const char* path = i == 0 ? front_end_path : lstm_path;
    if (!ReadFile(path, &weights[i]) || weights[i].empty()) {
      fprintf(stderr, "weights %s: cannot read\n", path);
      return 1;
    }
  }
  const std::vector<uint8_t> lines = kernlet_testing::RandomBytes(kLines * 112 * 24, seed);
  sp<V1_0::IDevice> device = GetDevice();
  if (device == nullptr) return 1;
  // The CPU engine reads the lines after the two small inputs; the IPU engine reads them in place.
  const std::vector<uint8_t> cpu =
      RunOcr(device, 10000, {{1}, {1}, {kLines, 112, 24}, {kSteps, kLines, kClasses}}, weights, lines, 8);
  if (cpu.empty()) return 1;
  const std::vector<uint8_t> ipu = RunOcr(device, 3, {{1}, {1}, {kLines, 112, 24}, {kSteps, kLines, 64}}, {}, lines, 0);
  if (ipu.empty()) return 1;
  const std::vector<uint16_t> expected =
      ocr_recognizer_summary::SummarizeRecognizerOutput(cpu.data(), cpu.size(), kLines, kClasses);
  if (expected.size() * 2 != ipu.size()) {
    fprintf(stderr, "the IPU output holds %zu bytes, the summaries %zu\n", ipu.size(), 2 * expected.size());
    return 1;
  }
  const uint32_t values = ocr_recognizer_summary::kValuesPerStep;
  // Rank 0's class of every step: the CPU's from its scores (the lower class first among equal
  // scores), the IPU's from its output.
  for (uint32_t line = 0; line < kLines; ++line) {
    for (int path = 0; path < 2; ++path) {
      printf("line %u, best class per step (%s):", line, path == 0 ? "CPU" : "IPU");
      for (uint32_t t = 0; t < kSteps; ++t) {
        const size_t at = static_cast<size_t>(t * kLines + line) * values;
        printf(" %u", path == 0 ? expected[at] : ipu[2 * at] | ipu[2 * at + 1] << 8);
      }
      printf("\n");
    }
  }
  size_t differing = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    differing += static_cast<uint16_t>(ipu[2 * i] | ipu[2 * i + 1] << 8) != expected[i];
  }
  printf("CPU scores' summaries checksum (FNV-1a): %08x\n",
         Fnv1a(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(expected.data()),
                                    reinterpret_cast<const uint8_t*>(expected.data() + expected.size()))));
  printf("IPU output checksum (FNV-1a): %08x\n", Fnv1a(ipu));
  if (differing == 0) {
    printf("IPU output equals the CPU scores' summaries: yes (%zu values)\n", expected.size());
    return 0;
  }
  printf("IPU output equals the CPU scores' summaries: no (%zu of %zu values differ)\n", differing, expected.size());
  return 1;
}

int Usage(const char* program) {
  fprintf(stderr,
          "usage: %s --oem=N [--weights=FILE]... --input=DIMS[:FILE]... --output=DIMS\n"
          "       %s synth-weights NETWORK SEED FILE\n"
          "       %s synth-bytes COUNT SEED FILE\n"
          "       %s compare-detectors WEIGHTS SEED\n"
          "       %s compare-recognizers FRONT_END_WEIGHTS LSTM_WEIGHTS SEED\n",
          program, program, program, program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Seeds are 32-bit; a byte count is at most 1 GiB, as for a tensor.
  uint64_t seed = 0;
  uint64_t count = 0;
  if (argc == 5 && std::strcmp(argv[1], "synth-weights") == 0) {
    if (!ParseNumber(argv[3], UINT32_MAX, &seed)) return Usage(argv[0]);
    return WriteFile(argv[4], kernlet_testing::MakeRandomBlobFor(argv[2], static_cast<uint32_t>(seed))) ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "synth-bytes") == 0) {
    if (!ParseNumber(argv[2], 1ull << 30, &count) || !ParseNumber(argv[3], UINT32_MAX, &seed)) return Usage(argv[0]);
    return WriteFile(argv[4], kernlet_testing::RandomBytes(static_cast<size_t>(count), static_cast<uint32_t>(seed)))
               ? 0
               : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "compare-recognizers") == 0) {
    if (!ParseNumber(argv[4], UINT32_MAX, &seed)) return Usage(argv[0]);
    return CompareRecognizers(argv[2], argv[3], static_cast<uint32_t>(seed));
  }
  if (argc == 4 && std::strcmp(argv[1], "compare-detectors") == 0) {
    if (!ParseNumber(argv[3], UINT32_MAX, &seed)) return Usage(argv[0]);
    return CompareDetectors(argv[2], static_cast<uint32_t>(seed));
  }

  int32_t oem = 0;
  bool have_oem = false;
  std::vector<std::string> weight_files;
  struct Input {
    std::vector<uint32_t> dims;
    uint64_t bytes = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Input> inputs;
  std::vector<uint32_t> out_dims;
  uint64_t out_bytes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--oem=", 0) == 0) {
      oem = static_cast<int32_t>(strtol(arg.c_str() + 6, nullptr, 10));
      have_oem = true;
    } else if (arg.rfind("--weights=", 0) == 0) {
      weight_files.push_back(arg.substr(10));
    } else if (arg.rfind("--input=", 0) == 0) {
      const std::string spec = arg.substr(8);
      const size_t colon = spec.find(':');
      Input input;
      if (!ParseDims(spec.substr(0, colon), &input.dims, &input.bytes)) return Usage(argv[0]);
      input.data.assign(input.bytes, 0);
      if (colon != std::string::npos) {
        if (!ReadFile(spec.substr(colon + 1), &input.data) || input.data.size() != input.bytes) {
          fprintf(stderr, "input %s: cannot read %llu bytes\n", spec.c_str(),
                  static_cast<unsigned long long>(input.bytes));
          return 1;
        }
      }
      inputs.push_back(std::move(input));
    } else if (arg.rfind("--output=", 0) == 0) {
      if (!ParseDims(arg.substr(9), &out_dims, &out_bytes)) return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
  }
  if (!have_oem || inputs.empty() || out_dims.empty()) return Usage(argv[0]);

  // The model: the OEM number as an INT32 constant, the inputs, the output; the weights as pools.
  std::vector<std::vector<uint32_t>> shapes;
  for (const Input& input : inputs) shapes.push_back(input.dims);
  shapes.push_back(out_dims);
  std::vector<std::vector<uint8_t>> weights;
  for (const std::string& path : weight_files) {
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes) || bytes.empty()) {
      fprintf(stderr, "weights %s: cannot read\n", path.c_str());
      return 1;
    }
    weights.push_back(std::move(bytes));
  }
  const V1_0::Model model = nnapi_testing::OemByteModel(oem, shapes, weights);
  sp<V1_0::IDevice> device = GetDevice();
  if (device == nullptr) return 1;
  sp<V1_0::IPreparedModel> prepared = Prepare(device, model, oem);
  if (prepared == nullptr) return 1;

  // The request: inputs in pool 0 at 8-byte aligned offsets, the output in pool 1.
  V1_0::Request request;
  std::vector<V1_0::RequestArgument> args;
  uint64_t offset = 0;
  for (const Input& input : inputs) {
    args.push_back({false, {0, static_cast<uint32_t>(offset), static_cast<uint32_t>(input.bytes)}, {}});
    offset = (offset + input.bytes + 7) / 8 * 8;
  }
  request.inputs = args;
  request.outputs =
      std::vector<V1_0::RequestArgument>{{false, {1, 0, static_cast<uint32_t>(out_bytes)}, {}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(offset), nnapi_testing::AshmemMemory(out_bytes)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!Fill(request.pools[0], args[i].location.offset, inputs[i].data)) return 1;
  }
  const V1_0::ErrorStatus status = Execute(prepared, request);
  printf("execute: status %d, %llu output bytes\n", static_cast<int>(status),
         static_cast<unsigned long long>(out_bytes));
  if (status != V1_0::ErrorStatus::NONE) return 1;

  // The output by rows of its last dimension (at most 16 rows of at most 32 values), and a checksum.
  sp<android::hidl::memory::V1_0::IMemory> mapped = android::hardware::mapMemory(request.pools[1]);
  if (mapped == nullptr) return 1;
  const uint8_t* out = static_cast<const uint8_t*>(mapped->getPointer());
  const uint64_t row = out_dims.back();
  for (uint64_t r = 0; r < out_bytes / row && r < 16; ++r) {
    printf("row %3llu:", static_cast<unsigned long long>(r));
    for (uint64_t i = 0; i < row && i < 32; ++i) printf(" %3u", out[r * row + i]);
    printf(row > 32 ? " ...\n" : "\n");
  }
  printf("output checksum (FNV-1a): %08x\n", Fnv1a(std::vector<uint8_t>(out, out + out_bytes)));
  return 0;
}
