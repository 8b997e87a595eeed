// The weights and the checks of a replica's fully-connected layer and step summary as one looping
// program after its LSTM layers (ReplicaLogitsProgram).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"

namespace ocr_ipu_model_gen {
namespace {

constexpr int kLanes = 16;
constexpr size_t kPlane = kLanes * kLanes;
// Channels of one half of an activation plane (LstmLoopPlanes): lanes j and j + 8 of a plane
// hold channels 64 k + 32 h + 16 b + r of line j as their bytes b, h the half.
constexpr int kHalfChannels = 32;

std::string Number(int64_t value) { return std::to_string(value); }

}  // namespace

int ReplicaLogitsHalves(const LayerConstants& layer) {
  int used = 0;  // channels up to the last one whose weights differ from the zero point
  for (int o = 0; o < layer.output_depth; ++o) {
    for (int channel = used; channel < layer.input_depth; ++channel) {
      if (layer.weights[static_cast<size_t>(o) * layer.input_depth + channel] != layer.weights_zero_point) {
        used = channel + 1;
      }
    }
  }
  return std::max(1, (used + kHalfChannels - 1) / kHalfChannels);
}

int ReplicaLogitsBiasPlane(const LayerConstants& layer) {
  return ReplicaLogitsHalves(layer) * kLanes * SoftmaxLogitPlanes(layer.output_depth);
}

int ReplicaLogitsWeightPlanes(const LayerConstants& layer) {
  return ReplicaLogitsBiasPlane(layer) + 2 * SoftmaxLogitPlanes(layer.output_depth);
}

std::vector<LoopedWeightsBuffer> ReplicaLogitsWeights(const LayerConstants& layer, const std::string& weights) {
  CHECK(layer.output_depth >= 1 && layer.input_depth >= 1) << layer.input_depth << " -> " << layer.output_depth;
  CHECK_EQ(layer.weights.size(), static_cast<size_t>(layer.output_depth) * layer.input_depth);
  CHECK_EQ(layer.bias.size(), static_cast<size_t>(layer.output_depth));
  const int planes = ReplicaLogitsWeightPlanes(layer);
  const int class_planes = SoftmaxLogitPlanes(layer.output_depth);
  const int channels = std::min(layer.input_depth, ReplicaLogitsHalves(layer) * kHalfChannels);
  const uint8_t zero = static_cast<uint8_t>(layer.weights_zero_point);
  std::vector<uint16_t> values(static_cast<size_t>(planes) * kPlane, static_cast<uint16_t>(zero | zero << 8));
  for (int channel = 0; channel < channels; ++channel) {
    // Channel 32 (2 k + h) + 16 b + r: byte b of the planes of (2 k + h, r).
    const int half = channel / kHalfChannels;
    const int b = channel / kLanes % 2;
    const int r = channel % kLanes;
    for (int o = 0; o < layer.output_depth; ++o) {
      const size_t plane = static_cast<size_t>((half * kLanes + r) * class_planes + o / kPlane);
      uint16_t& at = values[plane * kPlane + o % kPlane];
      const uint8_t weight = layer.weights[static_cast<size_t>(o) * layer.input_depth + channel];
      at = static_cast<uint16_t>((at & (0xff00 >> (8 * b))) | weight << (8 * b));
    }
  }
  uint16_t* bias = values.data() + static_cast<size_t>(ReplicaLogitsBiasPlane(layer)) * kPlane;
  std::fill(bias, bias + 2 * class_planes * kPlane, 0);
  for (int o = 0; o < layer.output_depth; ++o) {
    const uint32_t value = static_cast<uint32_t>(layer.bias[o]);
    bias[(2 * (o / kPlane)) * kPlane + o % kPlane] = static_cast<uint16_t>(value & 0xffff);
    bias[(2 * (o / kPlane) + 1) * kPlane + o % kPlane] = static_cast<uint16_t>(value >> 16);
  }
  // Buffers of kReplicaLogitsBufferPlanes planes (alike, so that a load can choose among them at
  // run time), each plane q's components c the tensor's plane components q + c.
  const int components = kReplicaLogitsWeightsComponents;
  const int per_buffer = std::min(planes, kReplicaLogitsBufferPlanes);
  const int padded = (per_buffer + components - 1) / components * components;
  std::vector<LoopedWeightsBuffer> buffers;
  const std::vector<std::string> names = LoopedBuffers(weights, planes, kReplicaLogitsBufferPlanes);
  for (size_t k = 0; k < names.size(); ++k) {
    LoopedWeightsBuffer buffer{names[k], padded, std::vector<uint16_t>(static_cast<size_t>(padded) * kPlane, 0),
                               components};
    for (int p = 0; p < padded; ++p) {
      const size_t plane = k * per_buffer + p;
      if (plane >= static_cast<size_t>(planes)) break;
      for (size_t l = 0; l < kPlane; ++l) {
        buffer.values[((p / components) * kPlane + l) * components + p % components] = values[plane * kPlane + l];
      }
    }
    buffers.push_back(buffer);
  }
  return buffers;
}

bool ReplicaLogitsPacked(int classes) {
  return kReplicaLogitsGroupLines * SoftmaxLogitPlanes(classes) + kReplicaSteps > kReplicaLogitsLaneBudget;
}

int ReplicaLogitsGroupEntries(int classes) {
  return (ReplicaLogitsPacked(classes) ? kReplicaLogitsGroupLines / 2 : kReplicaLogitsGroupLines) *
         SoftmaxLogitPlanes(classes);
}

std::string CheckReplicaLogitsProgram(const std::vector<LayerConstants>& layers,
                                      const quantized_ops::SoftmaxParams& params, int steps) {
  if (layers.empty()) return "no fully-connected layer";
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerConstants& layer = layers[i];
    const std::string name = "layer " + Number(static_cast<int>(i) + 1) + ": ";
    if (layer.input_depth < 1 || layer.output_depth < 1) return name + "no input or no output";
    if (layer.weights.size() != static_cast<size_t>(layer.output_depth) * layer.input_depth ||
        layer.bias.size() != static_cast<size_t>(layer.output_depth)) {
      return name + "weights or biases of the wrong size";
    }
    if (layer.shift < 0 || layer.shift > 31 || layer.left_shift != 0 || layer.output_min != 0 ||
        layer.output_max != 255) {
      return name + "a rescaling other than a right shift clamped to bytes";
    }
    if (layer.input_zero_point < 0 || layer.input_zero_point > 255 || layer.weights_zero_point < 0 ||
        layer.weights_zero_point > 255) {
      return name + "zero points outside the bytes";
    }
  }
  const LayerConstants& logits = layers.back();
  const std::string summary = CheckStepSummary(params, logits.output_depth, kLstmLoopLines);
  if (!summary.empty()) return summary;
  if (steps < 1) return Number(steps) + " steps, at least 1 expected";
  const StageLimits limits;
  const int input_planes = steps * LstmLoopPlanes(layers.front().input_depth);
  if (input_planes > kLoopedBufferPlanes) {
    return "the activations take " + Number(input_planes) + " planes, more than the " + Number(kLoopedBufferPlanes) +
           " of a DRAM input";
  }
  // The activations, each layer's weights and biases, the output and the late-bound parameter.
  int buffers = 3;
  for (const LayerConstants& layer : layers) {
    buffers += static_cast<int>(LoopedBuffers("", ReplicaLogitsWeightPlanes(layer), kReplicaLogitsBufferPlanes).size());
  }
  if (buffers > limits.max_dram_buffers_per_graph) {
    return "the activations, the weights, the output and the late-bound parameter take " + Number(buffers) +
           " DRAM buffers, more than the " + Number(limits.max_dram_buffers_per_graph) + " of a graph";
  }
  const int entries = ReplicaLogitsGroupEntries(logits.output_depth) + steps;
  if (entries > kReplicaLogitsLaneBudget) {
    return "four lines' logits and the steps' rows take " + Number(entries) + " lane-memory entries, more than " +
           Number(kReplicaLogitsLaneBudget);
  }
  if (layers.size() > 1) {
    return "a chain of " + Number(static_cast<int>(layers.size())) +
           " fully-connected layers, one from layer 2's activation expected";
  }
  return "";
}

}  // namespace ocr_ipu_model_gen
