// What every kernlet network answers about itself, as one table, and the frame all networks share:
// ownership and check of the weights blob, the common checks of a run, and the fixed answers.
#ifndef OCR_GLYPHON_SEGMENTATION_KERNLET_NETWORKS_H_
#define OCR_GLYPHON_SEGMENTATION_KERNLET_NETWORKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ocr/glyphon/segmentation/kernlet_model_interface.h"

namespace ocr {
namespace glyphon {

// Weights blob layout: signature field, payload size field, payload.
constexpr int kWeightsSignatureBytes = 60;
constexpr int kWeightsPayloadSizeOffset = 60;
constexpr int kWeightsHeaderBytes = 64;
constexpr int kKernletScratchAlignment = 64;

struct KernletNetworkInfo {
  const char* registered_name;  // the class name
  const char* model_name;       // ModelName(); the signature is this + "_model"
  const char* signature;
  const char* weights_source_path;  // where the blob check's log lines come from
  const char* wrapper_path;         // the path the network registers with
  int scratch_bytes_per_batch;
  int input_depth, input_width, input_height;
  int output_depth, output_width, output_height;
  int32_t output_zero_point;
  float output_scale;
  bool is_lstm;
  int32_t payload_size;
};

enum KernletNetworkIndex {
  kKernletJaConv,
  kKernletLatinConvQuant,
  kKernletZhConv,
  kKernletJaLstm,
  kKernletLatinLstmQuant,
  kKernletZhLstm,
  kKernletScriptLstm,
  kKernletRpnDetectorGraySpaceToDepthQuantized,
  kKernletRpnDetectorGraySpaceToDepthQuantizedV2,
  kKernletRpnDetectorGraySpaceToDepthMiniQuantized,
  kNumKernletNetworks,
};

// The ten networks, in the order of KernletNetworkIndex.
extern const KernletNetworkInfo kKernletNetworks[kNumKernletNetworks];

// The blob check every network makes before it takes a blob. Logs the reason at ERROR (with the
// network's weights source path) and answers false when the blob is refused.
bool CheckWeightsBlob(const uint8_t* blob, const KernletNetworkInfo& info);

// The payload size a blob declares at byte 60 (the caller has checked that 64 bytes are there).
int32_t DeclaredPayloadSize(const uint8_t* blob);

// Whether the `count` int32 biases at `biases` keep a layer's sums within 32 bits: each output adds
// `terms` products of two 8-bit values taken from their zero points (at most 255 x 255 each) to its
// bias, so a bias may be at most 2^31 - 1 - terms x 65025 in magnitude. Logs the first one out of range
// at ERROR (with the network's weights source path, naming `layer`).
bool BiasesInRange(const uint8_t* biases, int count, int64_t terms, const KernletNetworkInfo& info,
                   const char* layer, int index);

// The frame of every network: holds the owned blob (and nothing else) and answers from its row
// of kKernletNetworks. Subclasses give their row and their layers.
class KernletNetworkBase : public KernletModelInterface {
 public:
  ~KernletNetworkBase() override;
  int ScratchBytesPerBatch() const override;
  int ScratchAlignment() const override;
  int NumOutputs() const override;
  void InputDims(Dims<4>* dims) const override;
  void OutputDims(int index, Dims<4>* dims) const override;
  void OutputDims(Dims<4>* dims) const override;
  void ReservedOperation1() override;
  void ReservedOperation2() override;
  bool Run(const uint8_t* input, const std::vector<uint8_t*>& outputs, uint8_t* scratch,
           gemmlowp::GemmContext* gemm_context, int batch_size) const override;
  bool Run(const uint8_t* input, uint8_t* output, uint8_t* scratch,
           gemmlowp::GemmContext* gemm_context, int batch_size) const override;
  void ReservedOperation3() override;
  void OutputQuantization(int index, int32_t* zero_point, float* scale) const override;
  void OutputQuantization(int32_t* zero_point, float* scale) const override;
  bool IsQuantized() const override;
  bool IsLstm() const override;
  void ResetLstmState(uint8_t* scratch, int batch_size) const override;
  bool UsesExternalWeights() const override;
  bool SetExternalWeights(uint8_t* blob) override;
  std::string ModelName() const override;

  // The blob the network owns (null before a successful SetExternalWeights).
  const uint8_t* weights_blob() const { return blob_; }

 protected:
  virtual const KernletNetworkInfo& info() const = 0;
  // The checks of the payload's values that the blob check cannot make (false refuses the blob).
  virtual bool CheckPayload(const uint8_t* /*payload*/) const { return true; }
  // Runs the layers once the common checks passed; the payload is blob + 64.
  virtual void RunLayers(const uint8_t* payload, const uint8_t* input, uint8_t* output,
                         uint8_t* scratch, gemmlowp::GemmContext* gemm_context,
                         int batch_size) const = 0;

 private:
  uint8_t* blob_ = nullptr;
};

}  // namespace glyphon
}  // namespace ocr

#endif  // OCR_GLYPHON_SEGMENTATION_KERNLET_NETWORKS_H_
