/*
 * Holds the constants of each kernlet network as one table and implements the behaviour the
 * networks share. A subclass picks its row through info(), and the sizes, shapes, quantization and
 * names reported here are read from that row. SetExternalWeights has to succeed before Run can: it
 * checks a blob's header, lets the subclass check the payload, and then takes ownership. Run
 * refuses bad calls and hands the payload, which starts behind the 64-byte header, to the
 * subclass's RunLayers. The owned blob is the only state, and it stays in place until the next
 * accepted blob or destruction.
 */
#include "ocr/glyphon/segmentation/kernlet_networks.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace ocr {
namespace glyphon {

// Expands to three neighbouring fields of a row: signature, weights_source_path and wrapper_path,
// in that order. The argument must be a string literal, because the pieces are joined by literal
// concatenation.
#define KERNLET_PATHS(model) \
  model "_model", "ocr/glyphon/segmentation/" model "_model.copied", \
      "ocr/glyphon/segmentation/" model "_wrapper.copied"

// Rows are matched to KernletNetworkIndex by position alone, so a new network needs its row and
// its enumerator at the same place. Fields are positional too: swapping two ints would still
// compile.
const KernletNetworkInfo kKernletNetworks[kNumKernletNetworks] = {
    {"KernletJaConv", "kernlet_ja_conv", KERNLET_PATHS("kernlet_ja_conv"), 26880, 1, 24, 112, 64,
     6, 28, 0, 0.023528477f, false, 32640},
    {"KernletLatinConvQuant", "kernlet_latin_conv_quant",
     KERNLET_PATHS("kernlet_latin_conv_quant"), 26880, 1, 24, 112, 64, 6, 28, 0, 0.023528477f,
     false, 32640},
    {"KernletZhConv", "kernlet_zh_conv", KERNLET_PATHS("kernlet_zh_conv"), 26880, 1, 24, 112, 64,
     6, 28, 0, 0.023528477f, false, 32640},
    {"KernletJaLstm", "kernlet_ja_lstm", KERNLET_PATHS("kernlet_ja_lstm"), 4736, 384, 1, 1, 3667,
     1, 1, 0, 0.00390625f, true, 881408},
    {"KernletLatinLstmQuant", "kernlet_latin_lstm_quant",
     KERNLET_PATHS("kernlet_latin_lstm_quant"), 2240, 384, 1, 1, 304, 1, 1, 0, 0.00390625f, true,
     291520},
    {"KernletZhLstm", "kernlet_zh_lstm", KERNLET_PATHS("kernlet_zh_lstm"), 7936, 384, 1, 1, 7083,
     1, 1, 0, 0.00390625f, true, 887424},
    {"KernletScriptLstm", "kernlet_script_lstm", KERNLET_PATHS("kernlet_script_lstm"), 1536, 384,
     1, 1, 16, 1, 1, 0, 0.00390625f, true, 150656},
    {"KernletRpnDetectorGraySpaceToDepthQuantized",
     "kernlet_rpn_detector_space_to_depth_gray_quantized",
     KERNLET_PATHS("kernlet_rpn_detector_space_to_depth_gray_quantized"), 131072, 1, 256, 256, 7,
     16, 16, 0, 6.0f / 255.0f, false, 84352},
    {"KernletRpnDetectorGraySpaceToDepthQuantizedV2",
     "kernlet_rpn_detector_space_to_depth_gray_quantized_v2",
     KERNLET_PATHS("kernlet_rpn_detector_space_to_depth_gray_quantized_v2"), 131072, 1, 256, 256,
     7, 16, 16, 0, 6.0f / 255.0f, false, 84352},
    {"KernletRpnDetectorGraySpaceToDepthMiniQuantized",
     "kernlet_rpn_detector_space_to_depth_mini_gray_quantized",
     KERNLET_PATHS("kernlet_rpn_detector_space_to_depth_mini_gray_quantized"), 131072, 1, 256, 256,
     7, 16, 16, 0, 6.0f / 255.0f, false, 63616},
};

#undef KERNLET_PATHS

bool BiasesInRange(const uint8_t* biases, int count, int64_t terms, const KernletNetworkInfo& info,
                   const char* layer, int index) {
  // Computed in 64 bits so that the product cannot wrap. With 9 terms the limit is 2147483647 -
  // 585225 = 2146898422. From 33026 terms on it is negative, and then the test below refuses every
  // bias.
  const int64_t limit = int64_t{INT32_MAX} - terms * 255 * 255;
  for (int i = 0; i < count; ++i) {
    int32_t bias;
    // Copied rather than read through a cast pointer, since a byte pointer promises no int32
    // alignment.
    memcpy(&bias, biases + 4 * static_cast<size_t>(i), sizeof(bias));
    if (bias > limit || bias < -limit) {
      base_logging::LogMessage(info.weights_source_path, 52, base_logging::ERROR).stream()
          << "External weights data has bias " << bias << " of " << layer << " layer " << index
          << " out of range (at most " << limit << " in magnitude)";
      return false;
    }
  }
  return true;
}

int32_t DeclaredPayloadSize(const uint8_t* blob) {
  int32_t payload_size;
  // CheckWeightsBlob calls this before it has checked the alignment, so the field is copied
  // bytewise.
  memcpy(&payload_size, blob + kWeightsPayloadSizeOffset, sizeof(payload_size));
  return payload_size;
}

// No length is passed in, so the caller must guarantee 64 readable bytes. The signature comparison
// includes the terminator when it falls inside the field: "kernlet_ja_conv_model" has 21
// characters, so byte 21 must be zero, and whatever follows it is ignored.
bool CheckWeightsBlob(const uint8_t* blob, const KernletNetworkInfo& info) {
  const char* path = info.weights_source_path;
  if (blob == nullptr) {
    base_logging::LogMessage(path, 30, base_logging::ERROR).stream()
        << "Null external weights file pointer";
    return false;
  }
  // The signature field holds at most 60 bytes; a longer signature is compared by its first 60.
  if (strncmp(reinterpret_cast<const char*>(blob), info.signature, kWeightsSignatureBytes) != 0) {
    base_logging::LogMessage(path, 35, base_logging::ERROR).stream()
        << "External weights data does not start with the expected "
        << "signature: " << info.signature;
    return false;
  }
  const int32_t payload_size = DeclaredPayloadSize(blob);
  // Size alone cannot identify a network: the three conv front ends all declare 32640. The
  // signature tells them apart, while this catches a payload that does not fit the layer tables.
  if (payload_size != info.payload_size) {
    base_logging::LogMessage(path, 41, base_logging::ERROR).stream()
        << "External weights data has the wrong size "
        << "(got " << payload_size << ", expected " << info.payload_size << ")";
    return false;
  }
  // The header is a multiple of 8 bytes long, so this holds exactly when the blob itself starts on
  // an 8-byte boundary.
  if (reinterpret_cast<uintptr_t>(blob + kWeightsHeaderBytes) % 8 != 0) {
    base_logging::LogMessage(path, 47, base_logging::ERROR).stream()
        << "external_weights_file_contents is not properly aligned. ";
    return false;
  }
  return true;
}

// The blob is released with AlignedFree, so it must come from the matching aligned allocator. The
// pointer is still null if no blob was ever accepted.
KernletNetworkBase::~KernletNetworkBase() { AlignedFree()(blob_); }

// A run over n items needs n times this many bytes of scratch.
int KernletNetworkBase::ScratchBytesPerBatch() const { return info().scratch_bytes_per_batch; }

int KernletNetworkBase::ScratchAlignment() const { return kKernletScratchAlignment; }

int KernletNetworkBase::NumOutputs() const { return 1; }

// The last dimension is always 1, so the shape describes a single item; callers multiply by their
// batch size.
void KernletNetworkBase::InputDims(Dims<4>* dims) const {
  const KernletNetworkInfo& i = info();
  *dims = quantized_ops::DenseDims(i.input_depth, i.input_width, i.input_height, 1);
}

void KernletNetworkBase::OutputDims(int index, Dims<4>* dims) const {
  // Index 0 is the only valid one, as NumOutputs() is 1; any other ends the process.
  if (index != 0) LOG(FATAL) << "Out-of-bounds index";
  OutputDims(dims);
}

void KernletNetworkBase::OutputDims(Dims<4>* dims) const {
  const KernletNetworkInfo& i = info();
  *dims = quantized_ops::DenseDims(i.output_depth, i.output_width, i.output_height, 1);
}

void KernletNetworkBase::ReservedOperation1() { LOG(FATAL) << "Not supported"; }

void KernletNetworkBase::ReservedOperation2() { LOG(FATAL) << "Not supported"; }

bool KernletNetworkBase::Run(const uint8_t* input, const std::vector<uint8_t*>& outputs,
                             uint8_t* scratch, gemmlowp::GemmContext* gemm_context,
                             int batch_size) const {
  // A wrong number of outputs ends the process, unlike the conditions in the other form, which
  // make it return false.
  CHECK_EQ(outputs.size(), 1u);
  return Run(input, outputs[0], scratch, gemm_context, batch_size);
}

// The one-output form does the work, so that neither form allocates a list.
bool KernletNetworkBase::Run(const uint8_t* input, uint8_t* output, uint8_t* scratch,
                             gemmlowp::GemmContext* gemm_context, int batch_size) const {
  if (reinterpret_cast<uintptr_t>(scratch) % kKernletScratchAlignment != 0) return false;
  if (blob_ == nullptr) return false;
  // A batch below one item is outside the contract: refused like the two cases above.
  if (batch_size < 1) return false;
  // Reached only after every refusal above, so a false return leaves output and scratch untouched.
  RunLayers(blob_ + kWeightsHeaderBytes, input, output, scratch, gemm_context, batch_size);
  return true;
}

void KernletNetworkBase::ReservedOperation3() { LOG(FATAL) << "Not suppoted"; }

void KernletNetworkBase::OutputQuantization(int index, int32_t* zero_point, float* scale) const {
  if (index != 0) LOG(FATAL) << "Out-of-bounds index";
  OutputQuantization(zero_point, scale);
}

// A byte q stands for scale x (q - zero_point). With scale 0.00390625 and zero point 0, byte 128
// reads as 0.5.
void KernletNetworkBase::OutputQuantization(int32_t* zero_point, float* scale) const {
  *zero_point = info().output_zero_point;
  *scale = info().output_scale;
}

bool KernletNetworkBase::IsQuantized() const { return true; }

bool KernletNetworkBase::IsLstm() const { return info().is_lstm; }

// Does nothing by default; a network that keeps recurrent state in scratch has to override it.
void KernletNetworkBase::ResetLstmState(uint8_t*, int) const {}

bool KernletNetworkBase::UsesExternalWeights() const { return true; }

// Ownership passes only on true. On false the caller still owns the blob, and the network keeps
// the one it had.
bool KernletNetworkBase::SetExternalWeights(uint8_t* blob) {
  // The order matters: CheckPayload runs only once the signature, declared size and alignment have
  // passed, so it can rely on them.
  if (!CheckWeightsBlob(blob, info()) || !CheckPayload(blob + kWeightsHeaderBytes)) return false;
  // Frees the previous blob, so pointers obtained earlier from weights_blob() become invalid and
  // no Run may still be using it.
  AlignedFree()(blob_);
  blob_ = blob;
  return true;
}

std::string KernletNetworkBase::ModelName() const { return info().model_name; }

}  // namespace glyphon
}  // namespace ocr
