// The weights and the checks of a replica's fully-connected layer and step summary as one looping
// program after its LSTM layers (ReplicaLogitsProgram).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"

namespace ocr_ipu_model_gen {
namespace {

// A plane holds one 16-bit value for each of the 16 x 16 lanes. Both weight builders below first
// fill a tensor plane after plane, value l of plane p at p * kPlane + l, and leave the
// interleaving into DRAM inputs to ComponentBuffers. The checks size the same layouts through the
// plane-count functions, so a layout and its count have to change together.
constexpr int kLanes = 16;
constexpr size_t kPlane = kLanes * kLanes;
// Channels of one half of an activation plane (LstmLoopPlanes): lanes j and j + 8 of a plane
// hold channels 64 k + 32 h + 16 b + r of line j as their bytes b, h the half.
constexpr int kHalfChannels = 32;

std::string Number(int64_t value) { return std::to_string(value); }

// The tensor `values` of `planes` planes as DRAM inputs of `per_buffer` planes (alike, so that a
// load can choose among them at run time; `name` alone for one), each plane q's components c the
// tensor's plane components q + c.
std::vector<LoopedWeightsBuffer> ComponentBuffers(const std::string& name, const std::vector<uint16_t>& values,
                                                  int planes, int per_buffer) {
  const int components = kReplicaLogitsWeightsComponents;
  per_buffer = std::min(planes, per_buffer);
  // Rounded up to whole groups of components: 6 planes become 8 at 4 components.
  const int padded = (per_buffer + components - 1) / components * components;
  std::vector<LoopedWeightsBuffer> buffers;
  const std::vector<std::string> names = LoopedBuffers(name, planes, per_buffer);
  for (size_t k = 0; k < names.size(); ++k) {
    LoopedWeightsBuffer buffer{names[k], padded, std::vector<uint16_t>(static_cast<size_t>(padded) * kPlane, 0),
                               components};
    for (int p = 0; p < padded; ++p) {
      const size_t plane = k * per_buffer + p;
      // The last buffer may reach past the tensor's end; what is left of it stays 0, so that it
      // has the size of the others.
      if (plane >= static_cast<size_t>(planes)) break;
      for (size_t l = 0; l < kPlane; ++l) {
        // At 4 components, plane 5 of the buffer is component 1 of the second group, so its lane 3
        // goes to (256 + 3) * 4 + 1 = 1037.
        buffer.values[((p / components) * kPlane + l) * components + p % components] = values[plane * kPlane + l];
      }
    }
    buffers.push_back(buffer);
  }
  return buffers;
}

// The bottleneck's outputs at most: one plane of the LSTM program's layout.
constexpr int kBottleneckOutputs = 64;
// Its weights planes for each half of the activations (two outputs a lane, 32 channels).
constexpr int kBottleneckHalfPlanes = kHalfChannels;

// Returns the first error with `name` in front, or an empty string. The size test has to pass
// before ReplicaLogitsHalves may index the weights.
std::string CheckConstants(const LayerConstants& layer, const std::string& name) {
  if (layer.input_depth < 1 || layer.output_depth < 1) return name + "no input or no output";
  if (layer.weights.size() != static_cast<size_t>(layer.output_depth) * layer.input_depth ||
      layer.bias.size() != static_cast<size_t>(layer.output_depth)) {
    return name + "weights or biases of the wrong size";
  }
  if (layer.shift < 0 || layer.shift > 31 || layer.left_shift != 0 || layer.output_min != 0 ||
      layer.output_max != 255) {
    return name + "a rescaling other than a right shift clamped to bytes";
  }
  // The weight builders pad with the weights' zero point cast to a byte; a value outside 0 .. 255
  // would be cut there, and the padding would no longer cancel out.
  if (layer.input_zero_point < 0 || layer.input_zero_point > 255 || layer.weights_zero_point < 0 ||
      layer.weights_zero_point > 255) {
    return name + "zero points outside the bytes";
  }
  return "";
}

}  // namespace

// Trailing channels whose weights all equal the zero point add nothing to any output, so their
// halves get no planes. If channel 40 is the last to differ, used is 41 and (41 + 31) / 32 gives 2
// halves; if no weight differs, one half is kept.
int ReplicaLogitsHalves(const LayerConstants& layer) {
  int used = 0;  // channels up to the last one whose weights differ from the zero point
  for (int o = 0; o < layer.output_depth; ++o) {
    // Channels below `used` are already counted through an earlier output, so only those behind
    // them can raise it.
    for (int channel = used; channel < layer.input_depth; ++channel) {
      if (layer.weights[static_cast<size_t>(o) * layer.input_depth + channel] != layer.weights_zero_point) {
        used = channel + 1;
      }
    }
  }
  return std::max(1, (used + kHalfChannels - 1) / kHalfChannels);
}

// The biases start behind the weights, which take one plane for each half, each of its 16 values
// of r and each plane of classes, two channels to a value. Two halves and two class planes give 64
// weights planes, so the biases begin at plane 64.
int ReplicaLogitsBiasPlane(const LayerConstants& layer) {
  return ReplicaLogitsHalves(layer) * kLanes * SoftmaxLogitPlanes(layer.output_depth);
}

// Each class plane needs two bias planes, for the low and the high 16 bits: 64 + 4 = 68 planes in
// the example above.
int ReplicaLogitsWeightPlanes(const LayerConstants& layer) {
  return ReplicaLogitsBiasPlane(layer) + 2 * SoftmaxLogitPlanes(layer.output_depth);
}

// Lays the weights out by class: a lane stands for one output, and each plane holds its weights
// for two channels 16 apart.
std::vector<LoopedWeightsBuffer> ReplicaLogitsWeights(const LayerConstants& layer, const std::string& weights) {
  CHECK(layer.output_depth >= 1 && layer.input_depth >= 1) << layer.input_depth << " -> " << layer.output_depth;
  CHECK_EQ(layer.weights.size(), static_cast<size_t>(layer.output_depth) * layer.input_depth);
  CHECK_EQ(layer.bias.size(), static_cast<size_t>(layer.output_depth));
  const int planes = ReplicaLogitsWeightPlanes(layer);
  const int class_planes = SoftmaxLogitPlanes(layer.output_depth);
  // Channels past the kept halves have no planes; those missing from the last half keep the fill
  // value below.
  const int channels = std::min(layer.input_depth, ReplicaLogitsHalves(layer) * kHalfChannels);
  const uint8_t zero = static_cast<uint8_t>(layer.weights_zero_point);
  // Both bytes start as the zero point, so outputs and channels beyond the layer's own weigh
  // nothing.
  std::vector<uint16_t> values(static_cast<size_t>(planes) * kPlane, static_cast<uint16_t>(zero | zero << 8));
  for (int channel = 0; channel < channels; ++channel) {
    // Channel 32 (2 k + h) + 16 b + r: byte b of the planes of (2 k + h, r).
    const int half = channel / kHalfChannels;
    const int b = channel / kLanes % 2;
    const int r = channel % kLanes;
    for (int o = 0; o < layer.output_depth; ++o) {
      // With two class planes, channel 55 has half 1, b 1 and r 7; output 300 is then in plane (16
      // + 7) * 2 + 1 = 47 at lane 44, in the high byte.
      const size_t plane = static_cast<size_t>((half * kLanes + r) * class_planes + o / kPlane);
      uint16_t& at = values[plane * kPlane + o % kPlane];
      const uint8_t weight = layer.weights[static_cast<size_t>(o) * layer.input_depth + channel];
      // The mask keeps the other channel's byte: 0xff00 when b is 0, 0x00ff when b is 1.
      at = static_cast<uint16_t>((at & (0xff00 >> (8 * b))) | weight << (8 * b));
    }
  }
  uint16_t* bias = values.data() + static_cast<size_t>(ReplicaLogitsBiasPlane(layer)) * kPlane;
  // The zero-point fill covered these planes too; without clearing them, lanes without an output
  // would get a bias.
  std::fill(bias, bias + 2 * class_planes * kPlane, 0);
  for (int o = 0; o < layer.output_depth; ++o) {
    // Split as unsigned, so a negative bias keeps its two's complement bits: -2 becomes 0xfffe and
    // 0xffff.
    const uint32_t value = static_cast<uint32_t>(layer.bias[o]);
    bias[(2 * (o / kPlane)) * kPlane + o % kPlane] = static_cast<uint16_t>(value & 0xffff);
    bias[(2 * (o / kPlane) + 1) * kPlane + o % kPlane] = static_cast<uint16_t>(value >> 16);
  }
  return ComponentBuffers(weights, values, planes, kReplicaLogitsBufferPlanes);
}

// Decided with all kReplicaSteps rows, whatever number of steps a program runs, so the choice
// depends on the number of classes alone.
bool ReplicaLogitsPacked(int classes) {
  return kReplicaLogitsGroupLines * SoftmaxLogitPlanes(classes) + kReplicaSteps > kReplicaLogitsLaneBudget;
}

// Packing halves the entries: four lines of 3 class planes take 12 entries unpacked and 6 packed.
int ReplicaLogitsGroupEntries(int classes) {
  return (ReplicaLogitsPacked(classes) ? kReplicaLogitsGroupLines / 2 : kReplicaLogitsGroupLines) *
         SoftmaxLogitPlanes(classes);
}

// Returns the first error or an empty string. The last layer gives the logits; with two layers,
// the first is the bottleneck that reads the activations.
std::string CheckReplicaLogitsProgram(const std::vector<LayerConstants>& layers,
                                      const quantized_ops::SoftmaxParams& params, int steps) {
  if (layers.empty()) return "no fully-connected layer";
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::string error = CheckConstants(layers[i], "layer " + Number(static_cast<int>(i) + 1) + ": ");
    if (!error.empty()) return error;
  }
  const LayerConstants& logits = layers.back();
  const std::string summary = CheckStepSummary(params, logits.output_depth, kLstmLoopLines);
  if (!summary.empty()) return summary;
  if (steps < 1) return Number(steps) + " steps, at least 1 expected";
  const StageLimits limits;
  // The first layer alone reads the LSTM activations, so its depth sets their size, with or
  // without a bottleneck.
  const int input_planes = steps * LstmLoopPlanes(layers.front().input_depth);
  if (input_planes > kLoopedBufferPlanes) {
    return "the activations take " + Number(input_planes) + " planes, more than the " + Number(kLoopedBufferPlanes) +
           " of a DRAM input";
  }
  if (layers.size() > 2) {
    return "a chain of " + Number(static_cast<int>(layers.size())) +
           " fully-connected layers, one or a bottleneck and the logits expected";
  }
  const bool chain = layers.size() == 2;
  if (chain) {
    const std::string error = CheckReplicaBottleneckProgram(layers[0], steps);
    if (!error.empty()) return "layer 1: " + error;
    // The logits layer reads the bottleneck's outputs as its channels, so the two depths must
    // agree exactly.
    if (logits.input_depth != layers[0].output_depth) {
      return "layer 2: input depth " + Number(logits.input_depth) + ", the bottleneck gives " +
             Number(layers[0].output_depth);
    }
  }
  // The activations, each layer's weights and biases, the output and the late-bound parameter.
  int buffers = 3 + static_cast<int>(
                        LoopedBuffers("", ReplicaLogitsWeightPlanes(logits), kReplicaLogitsBufferPlanes).size());
  if (chain) ++buffers;  // the bottleneck's weights, one DRAM input
  if (buffers > limits.max_dram_buffers_per_graph) {
    return "the activations, the weights, the output and the late-bound parameter take " + Number(buffers) +
           " DRAM buffers, more than the " + Number(limits.max_dram_buffers_per_graph) + " of a graph";
  }
  // Behind a bottleneck the steps' rows go to a program of their own.
  const int entries = ReplicaLogitsGroupEntries(logits.output_depth) + (chain ? 0 : steps);
  // Up to kReplicaSteps steps, unpacked logits fit by the choice in ReplicaLogitsPacked, so only
  // packed ones can fail here.
  if (entries > kReplicaLogitsLaneBudget) {
    return "four lines' logits and the steps' rows take " + Number(entries) + " lane-memory entries, more than " +
           Number(kReplicaLogitsLaneBudget);
  }
  return "";
}

// Unlike the logits layer, every input channel counts, even one with nothing but zero-point
// weights. The 4 planes at the end are a lane's two 32-bit biases in 16-bit parts: 100 inputs take
// 4 * 32 + 4 = 132 planes.
int ReplicaBottleneckWeightPlanes(const LayerConstants& layer) {
  return (layer.input_depth + kHalfChannels - 1) / kHalfChannels * kBottleneckHalfPlanes + 4;
}

// Lays the weights out by line: the eight lanes of a row that share x / 8 hold the same values,
// one lane for each line. The outputs' places match the activation layout described at
// kHalfChannels, h being x / 8 and r being y; lane (10, 3) has outputs 35 and 51.
std::vector<LoopedWeightsBuffer> ReplicaBottleneckWeights(const LayerConstants& layer, const std::string& weights) {
  CHECK(layer.output_depth >= 1 && layer.output_depth <= kBottleneckOutputs && layer.input_depth >= 1)
      << layer.input_depth << " -> " << layer.output_depth;
  CHECK_EQ(layer.weights.size(), static_cast<size_t>(layer.output_depth) * layer.input_depth);
  CHECK_EQ(layer.bias.size(), static_cast<size_t>(layer.output_depth));
  const int planes = ReplicaBottleneckWeightPlanes(layer);
  const int bias_plane = planes - 4;
  const uint8_t zero = static_cast<uint8_t>(layer.weights_zero_point);
  std::vector<uint16_t> values(static_cast<size_t>(planes) * kPlane, 0);
  for (int x = 0; x < kLanes; ++x) {
    for (int y = 0; y < kLanes; ++y) {
      const size_t lane = static_cast<size_t>(y) * kLanes + x;
      // The lane's two outputs, low byte and high byte.
      const int outputs[2] = {kHalfChannels * (x / kLstmLoopLines) + y, kHalfChannels * (x / kLstmLoopLines) + kLanes + y};
      for (int plane = 0; plane < bias_plane; ++plane) {
        // Plane 8 (4 n + q) + 2 i + b: channel 32 n + 16 b + 4 q + i.
        const int chunk = plane / 8;
        // Plane 45 is in chunk 5, so n and q are 1, b is 1 and i is 2: channel 32 + 16 + 4 + 2 =
        // 54.
        const int channel = kHalfChannels * (chunk / 4) + kLanes * (plane % 2) + 4 * (chunk % 4) + plane % 8 / 2;
        uint16_t value = 0;
        for (int half = 0; half < 2; ++half) {
          const int o = outputs[half];
          const uint8_t weight = o < layer.output_depth && channel < layer.input_depth
                                     ? layer.weights[static_cast<size_t>(o) * layer.input_depth + channel]
                                     : zero;
          value = static_cast<uint16_t>(value | weight << (8 * half));
        }
        values[static_cast<size_t>(plane) * kPlane + lane] = value;
      }
      // Planes 0 and 1 of the four take the low-byte output's bias, planes 2 and 3 the high-byte
      // output's; an absent output gets 0.
      for (int half = 0; half < 2; ++half) {
        const int o = outputs[half];
        const uint32_t bias = o < layer.output_depth ? static_cast<uint32_t>(layer.bias[o]) : 0;
        values[static_cast<size_t>(bias_plane + 2 * half) * kPlane + lane] = static_cast<uint16_t>(bias & 0xffff);
        values[static_cast<size_t>(bias_plane + 2 * half + 1) * kPlane + lane] = static_cast<uint16_t>(bias >> 16);
      }
    }
  }
  // A buffer as large as the tensor gives a single DRAM input under the plain name, which the
  // buffer count in CheckReplicaLogitsProgram relies on.
  return ComponentBuffers(weights, values, planes, planes);
}

// Its messages carry no layer name, since CheckReplicaLogitsProgram puts "layer 1: " in front of
// them.
std::string CheckReplicaBottleneckProgram(const LayerConstants& layer, int steps) {
  const std::string error = CheckConstants(layer, "");
  if (!error.empty()) return error;
  if (layer.output_depth > kBottleneckOutputs) {
    return Number(layer.output_depth) + " outputs, at most " + Number(kBottleneckOutputs) + " expected";
  }
  if (steps < 1 || steps > kReplicaSteps) {
    return Number(steps) + " steps, 1 to " + Number(kReplicaSteps) + " expected";
  }
  const int input_planes = steps * LstmLoopPlanes(layer.input_depth);
  if (input_planes > kLoopedBufferPlanes) {
    return "the activations take " + Number(input_planes) + " planes, more than the " + Number(kLoopedBufferPlanes) +
           " of a DRAM input";
  }
  // One DRAM input of at most 64 planes of 4 components.
  const int planes = ReplicaBottleneckWeightPlanes(layer);
  // At 64 planes of 4 components the limit is 256: 224 inputs take 228 planes and pass, 225 take
  // 260 and do not.
  if (planes > kLoopedBufferPlanes * kReplicaLogitsWeightsComponents) {
    return "the weights take " + Number(planes) + " planes, more than one DRAM input's " +
           Number(kLoopedBufferPlanes * kReplicaLogitsWeightsComponents);
  }
  return "";
}

}  // namespace ocr_ipu_model_gen
