// Kernlet networks take their weights blob from the client. The first byte picks the network (low
// four bits) and the form: with bit 7 the rest is handed to `CreateKernletModel` as it is; otherwise
// the rest becomes the payload of a blob with the network's signature and declared size (repeated to
// fill it, zeros when empty), so that any weights reach the kernels. A network that comes back is
// run once over an input made of the same bytes, with scratch and buffers of exactly the declared
// sizes; a recurrent one is reset and stepped three times.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"

#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace {

using ocr::glyphon::AlignedAlloc;
using ocr::glyphon::AlignedBlob;
using ocr::glyphon::KernletModelInterface;
using ocr::glyphon::KernletNetworkInfo;

// Fills `size` bytes at `to` with `bytes` over and over (zeros when there are none).
void Fill(uint8_t* to, size_t size, const uint8_t* bytes, size_t count) {
  if (count == 0) {
    memset(to, 0, size);
    return;
  }
  for (size_t i = 0; i < size; i += count) memcpy(to + i, bytes, size - i < count ? size - i : count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const KernletNetworkInfo& info = ocr::glyphon::kKernletNetworks[(data[0] & 0x0f) % ocr::glyphon::kNumKernletNetworks];
  const bool raw = data[0] & 0x80;
  data += 1;
  size -= 1;
  std::unique_ptr<KernletModelInterface> model;
  if (raw) {
    // A copy of exactly the input, so that a read past its end is caught.
    const std::vector<uint8_t> blob(data, data + size);
    model = ocr::glyphon::CreateKernletModel(info.registered_name, blob.data(), blob.size());
  } else {
    std::vector<uint8_t> blob(ocr::glyphon::kWeightsHeaderBytes + static_cast<size_t>(info.payload_size));
    strncpy(reinterpret_cast<char*>(blob.data()), info.signature, ocr::glyphon::kWeightsSignatureBytes);
    memcpy(blob.data() + ocr::glyphon::kWeightsPayloadSizeOffset, &info.payload_size, sizeof(info.payload_size));
    Fill(blob.data() + ocr::glyphon::kWeightsHeaderBytes, static_cast<size_t>(info.payload_size), data, size);
    model = ocr::glyphon::CreateKernletModel(info.registered_name, blob.data(), blob.size());
  }
  if (model == nullptr) return 0;

  Dims<4> in, out;
  model->InputDims(&in);
  model->OutputDims(&out);
  const size_t input_bytes = static_cast<size_t>(in.strides[3]);
  const size_t output_bytes = static_cast<size_t>(out.strides[3]);
  AlignedBlob input = AlignedAlloc(64, input_bytes);
  AlignedBlob output = AlignedAlloc(64, output_bytes);
  AlignedBlob scratch = AlignedAlloc(64, static_cast<size_t>(model->ScratchBytesPerBatch()));
  if (input == nullptr || output == nullptr || scratch == nullptr) __builtin_trap();
  Fill(input.get(), input_bytes, data, size);
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  if (model->IsLstm()) {
    model->ResetLstmState(scratch.get(), 1);
    for (int step = 0; step < 3; ++step) {
      if (!model->Run(input.get(), output.get(), scratch.get(), &context, 1)) __builtin_trap();
    }
  } else if (!model->Run(input.get(), output.get(), scratch.get(), &context, 1)) {
    __builtin_trap();
  }
  return 0;
}
