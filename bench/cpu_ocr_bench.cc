// One CPU OCR request end to end: the client end of the simulated link sends it to netrund (a
// child process), which runs the detector (OEM model 10001) on 8 images or the Latin recognizer
// (10000) on 16 lines and sends the output back; beside it the same networks' Run called directly
// in this process on the same data.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "ml/netrund/testing/netrund_child.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace {

using tessarel_nn::ModelData;
using tessarel_nn::OcrOperationCpu;
using Type = OcrOperationCpu::OcrOperationType;

// One network with its input, in the form both paths need. Prepare fills it once; Request and
// Direct then work from the same weights and the same pool0, so their times differ by the path
// taken and not by the data.
struct Served {
  tessarel_nn::Model model;
  tessarel_nn::Request request;
  std::string pool0;  // 8 unread bytes, then the images or lines
  std::vector<std::vector<uint8_t>> weights;
  std::unique_ptr<OcrOperationCpu> direct;
  // Sized by Prepare for one whole reply. Direct writes into it, while Request uses just its size
  // to check the reply.
  std::vector<uint8_t> output;
};

std::unique_ptr<tessarel_nn::testing::NetrundChild> child;
std::unique_ptr<tessarel_nn::testing::Client> client;
Served detector, latin;

// Builds the model, request, weights and input for `n` images or lines, then loads the weights
// both into an in-process network and, through `client`, into the child. Needs a connected client;
// false when either side refuses.
bool Prepare(Served* s, int64_t id, int32_t oem, uint32_t n, Type type) {
  if (type == Type::DETECTOR) {
    s->weights = {kernlet_testing::MakeRandomBlobFor(tessarel_nn::kOcrDetectorNetwork, 1)};
  } else {
    // The recognizer takes two blobs, convolution first and LSTM second; sizes, data and the pools
    // sent to the child all keep this order. The fixed seeds give the same weights in each run.
    s->weights = {kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrConvNetwork(type), 2),
                  kernlet_testing::MakeRandomBlobFor(tessarel_nn::OcrLstmNetwork(type), 3)};
  }
  std::vector<uint64_t> sizes;
  std::vector<ModelData> data;
  for (const auto& w : s->weights) {
    sizes.push_back(w.size());
    data.push_back({w.data(), w.size()});
  }
  s->model = tessarel_nn::testing::OcrModel(id, oem, n, sizes);
  s->request = tessarel_nn::testing::OcrRequest(s->model);
  // The pool size counts the 8 leading bytes, so they are taken off here and put back in front as
  // zeros when pool0 is built.
  const std::vector<uint8_t> input = kernlet_testing::RandomBytes(
      tessarel_nn::testing::OcrInputPoolBytes(s->model) - 8, static_cast<uint32_t>(id));
  s->pool0 = std::string(8, '\0') + std::string(input.begin(), input.end());
  s->output.resize(tessarel_nn::testing::OcrOutputPoolBytes(s->model));
  s->direct = OcrOperationCpu::Create(type, data);
  if (s->direct == nullptr) return false;

  return tessarel_nn::testing::PrepareWithPools(client.get(), s->model, s->weights) ==
         tessarel_nn::NONE;
}

void Request(benchmark::State& state, Served* s) {
  for (auto _ : state) {
    tessarel_nn::ErrorStatus status;
    const std::string output =
        tessarel_nn::testing::ExecuteWithPool(client.get(), s->request, s->pool0, &status);
    // A reply whose size differs from the prepared output counts as a failure, even with status
    // NONE.
    if (status != tessarel_nn::NONE || output.size() != s->output.size()) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
}

void Direct(benchmark::State& state, Served* s) {
  // The last model input is the one whose dimensions Run gets. The shapes are copied before the
  // loop to keep that work out of the measured time.
  const tessarel_nn::Operand& in = s->model.operands(s->model.inputindexes(s->model.inputindexes_size() - 1));
  const tessarel_nn::Operand& out = s->model.operands(s->model.outputindexes(0));
  const std::vector<uint32_t> in_dims(in.dimensions().begin(), in.dimensions().end());
  const std::vector<uint32_t> out_dims(out.dimensions().begin(), out.dimensions().end());
  for (auto _ : state) {
    // Skips the 8 leading bytes of pool0, which belong to the request's layout and not to the
    // pixels.
    s->direct->Run(in_dims, reinterpret_cast<const uint8_t*>(s->pool0.data()) + 8, out_dims,
                   s->output.data());
    benchmark::DoNotOptimize(s->output.data());
  }
}

void BM_DetectorRequest(benchmark::State& state) { Request(state, &detector); }
void BM_DetectorDirect(benchmark::State& state) { Direct(state, &detector); }
void BM_LatinRequest(benchmark::State& state) { Request(state, &latin); }
void BM_LatinDirect(benchmark::State& state) { Direct(state, &latin); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setenv(tessarel_nn::kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR, 1);
  // The argument just completes the benchmark's name, since neither function reads state.range.
  // The real count is the `n` passed to Prepare in the set-up, so 8 here and 16 below must change
  // together with it.
  bench::Register("cpu_ocr_detector/system", BM_DetectorRequest)->Arg(8);
  bench::Register("cpu_ocr_detector/direct", BM_DetectorDirect)->Arg(8);
  bench::Register("cpu_ocr_latin/system", BM_LatinRequest)->Arg(16);
  bench::Register("cpu_ocr_latin/direct", BM_LatinDirect)->Arg(16);
  return bench::RunBenchmarks(
      [] {
        child = std::make_unique<tessarel_nn::testing::NetrundChild>();
        if (!child->SetUp() ||
            !child->Start(NETRUND_PROGRAM,
                          {{tessarel_nn::kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR}})) {
          return false;
        }
        client = tessarel_nn::testing::Client::Connect();
        // The order matters: Prepare uses the global client, so the null check comes first. The
        // ids 1 and 2 keep the two models apart and also seed their inputs.
        return client != nullptr && Prepare(&detector, 1, 10001, 8, Type::DETECTOR) &&
               Prepare(&latin, 2, 10000, 16, Type::LATIN_RECOGNIZER);
      },
      [] {
        // The client goes before the process it talks to. This also runs after a failed set-up,
        // when either pointer may still be null, and reset accepts that.
        client.reset();
        child.reset();
        return true;
      });
}
