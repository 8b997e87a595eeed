// The recurrent kernlet networks: the Japanese, Latin and Chinese line recognizers and the script
// classifier. Each is two quantised LSTM layers followed by fully-connected layers and softmax;
// one Run is one time step of every sequence of the batch, and the recurrent state lives in four
// blocks of the caller's scratch that survive from one Run to the next (ResetLstmState starts a
// new set of sequences).
#ifndef OCR_GLYPHON_SEGMENTATION_KERNLET_LSTM_NETWORKS_H_
#define OCR_GLYPHON_SEGMENTATION_KERNLET_LSTM_NETWORKS_H_

#include <cstdint>

#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr {
namespace glyphon {

// Scratch regions below are in bytes per sequence: region k holds the n sequences of a batch of n
// at scratch + k x n, sequence b's part at b x (its bytes per sequence).

// One LSTM layer: weights [4 x units][input depth + units] at `weights_at`, int32 bias
// [4 x units] at `bias_at` (payload offsets), and its regions.
struct KernletLstmLayer {
  int input_depth;
  int units;
  int weights_at;
  int bias_at;
  int32_t weights_zero_point;
  int32_t accum_multiplier;
  int accum_exponent;
  int state_region;  // S: int16 per unit, kept between steps
  int activ_region;  // A: uint8 per unit (zero point 128), kept between steps
  int activ_fill;    // bytes per sequence ResetLstmState fills with 128 from the A region
  int new_activ_region;
  int new_state_region;
  int concat_region;
  int gates_region;  // int16, 4 x units
};

// One fully-connected layer: weights [output][input] at `weights_at`, int32 bias at `bias_at`,
// right shift `shift`, output clamped to 0..255.
struct KernletFullyConnectedLayer {
  int input_depth;
  int output_depth;
  int input_region;
  int output_region;
  int weights_at;
  int bias_at;
  int32_t input_zero_point;
  int32_t weights_zero_point;
  int32_t output_zero_point;
  int32_t multiplier;
  int shift;
};

// A softmax over the output of one fully-connected layer, into `region` or, when that is
// kToOutput, straight into the network's output.
struct KernletSoftmaxHead {
  int fully_connected;
  int region;
};

struct KernletLstmArchitecture {
  KernletLstmLayer lstm[2];
  const KernletFullyConnectedLayer* fully_connected;  // run in order on layer 2's new activation
  int num_fully_connected;
  const KernletSoftmaxHead* heads;  // each sequence's output is the heads' scores in this order
  int num_heads;
  quantized_ops::SoftmaxParams softmax;
  int payload_end;  // where the last tensor ends
};

class KernletLstmNetwork : public KernletNetworkBase {
 public:
  virtual const KernletLstmArchitecture& architecture() const = 0;
  // Zeroes S1 and S2 and fills A1 and A2 with 128 (activation 0) for n sequences; nothing else.
  void ResetLstmState(uint8_t* scratch, int batch_size) const override;

 protected:
  void RunLayers(const uint8_t* payload, const uint8_t* input, uint8_t* output, uint8_t* scratch,
                 gemmlowp::GemmContext* gemm_context, int batch_size) const override;
  bool CheckPayload(const uint8_t* payload) const override;
};

#define KERNLET_DECLARE_LSTM_NETWORK(Name)                    \
  class Name : public KernletLstmNetwork {                    \
   public:                                                    \
    const KernletLstmArchitecture& architecture() const override; \
                                                              \
   protected:                                                 \
    const KernletNetworkInfo& info() const override;          \
  }

KERNLET_DECLARE_LSTM_NETWORK(KernletJaLstm);
KERNLET_DECLARE_LSTM_NETWORK(KernletLatinLstmQuant);
KERNLET_DECLARE_LSTM_NETWORK(KernletZhLstm);
KERNLET_DECLARE_LSTM_NETWORK(KernletScriptLstm);

}  // namespace glyphon
}  // namespace ocr

#endif  // OCR_GLYPHON_SEGMENTATION_KERNLET_LSTM_NETWORKS_H_
