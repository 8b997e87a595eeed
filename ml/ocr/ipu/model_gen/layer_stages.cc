#include "ml/ocr/ipu/model_gen/layer_stages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/program_parts.h"
#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

namespace {

using ocr::glyphon::KernletLayer;

}  // namespace

LayerConstants LayerFromPayload(const ocr::glyphon::KernletArchitecture& architecture,
                                const ocr::glyphon::KernletLayerQuantization* quantization, int index,
                                const uint8_t* payload) {
  CHECK(index >= 0 && index < architecture.num_layers);
  const KernletLayer& table = architecture.layers[index];
  LayerConstants layer;
  layer.kind = table.kind;
  layer.input_depth = table.input_depth;
  layer.output_depth = table.output_depth;
  layer.input_zero_point = index == 0 ? architecture.first_input_zero_point : 0;
  layer.weights_zero_point = quantization[index].weights_zero_point;
  layer.multiplier = quantization[index].multiplier;
  layer.shift = quantization[index].shift;
  layer.bias.resize(table.output_depth);
  memcpy(layer.bias.data(), payload + table.bias_at, layer.bias.size() * sizeof(int32_t));
  const size_t weights = table.kind == KernletLayer::kDepthwise3x3
                             ? size_t{9} * table.input_depth
                             : static_cast<size_t>(table.input_depth) * table.output_depth;
  layer.weights.assign(payload + table.weights_at, payload + table.weights_at + weights);
  return layer;
}

std::string CheckLayer(const LayerConstants& layer) {
  const bool depthwise = layer.kind == KernletLayer::kDepthwise3x3;
  if (layer.input_depth < 1 || layer.output_depth < 1) return "depths must be at least 1";
  if (depthwise && layer.input_depth != layer.output_depth) return "a depthwise layer keeps its depth";
  const size_t weights =
      depthwise ? size_t{9} * layer.input_depth : static_cast<size_t>(layer.input_depth) * layer.output_depth;
  if (layer.weights.size() != weights)
    return "weights: " + Number(layer.weights.size()) + ", expected " + Number(weights);
  if (layer.bias.size() != static_cast<size_t>(layer.output_depth)) return "one bias per output channel expected";
  if (layer.input_zero_point < 0 || layer.input_zero_point > 255) return "input zero point outside 0..255";
  if (layer.weights_zero_point < 0 || layer.weights_zero_point > 255) return "weights zero point outside 0..255";
  if (layer.shift < 0 || layer.shift > 31) return "shift outside 0..31";
  if (layer.left_shift < 0 || layer.left_shift > 31) return "left shift outside 0..31";
  if (layer.left_shift > 0 && layer.shift > 0) return "both a left and a right shift";
  if (layer.output_min < -32768 || layer.output_max > 32767 || layer.output_min > layer.output_max) {
    return "clamp range outside -32768..32767";
  }
  // The accumulator must stay within 32 bits, as on the CPU.
  const int64_t terms = depthwise ? 9 : layer.input_depth;
  for (int32_t bias : layer.bias) {
    if (std::abs(static_cast<int64_t>(bias)) + terms * 255 * 255 > INT32_MAX)
      return "a bias leaves no room for its sums";
  }
  return "";
}

std::string LayerStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                       const std::string& output, int grid_width, int grid_height) {
  StageSpec spec;
  spec.name = stage_name;
  for (int k = 0; k < layer.input_depth; ++k) spec.inputs.push_back({input, k});
  spec.output = output;
  spec.grid_width = grid_width;
  spec.grid_height = grid_height;
  return LayerStagePart(layer, spec);
}

std::string LayerStagePart(const LayerConstants& layer, const StageSpec& spec) {
  const std::string error = CheckLayer(layer);
  CHECK(error.empty()) << error;
  const bool depthwise = layer.kind == KernletLayer::kDepthwise3x3;
  const int out_count = spec.out_count == 0 ? layer.output_depth - spec.out_first : spec.out_count;
  const int in_first = depthwise ? 0 : spec.in_first;
  const int in_count = depthwise            ? layer.input_depth
                       : spec.in_count == 0 ? layer.input_depth - in_first
                                            : spec.in_count;
  CHECK(spec.out_first >= 0 && out_count >= 1 && spec.out_first + out_count <= layer.output_depth);
  CHECK(in_first >= 0 && in_count >= 1 && in_first + in_count <= layer.input_depth);
  CHECK(static_cast<int>(spec.inputs.size()) == layer.input_depth);
  CHECK(!depthwise || (spec.partial_in.empty() && !spec.partial_out)) << "a depthwise layer is split by channels only";
  CHECK(spec.copies.empty() || !spec.partial_out) << "partial sums go to one buffer";
  CHECK(!spec.output.empty() || !spec.copies.empty()) << "a stage needs an output";
  CHECK(spec.output_bits == 16 || (spec.output_bits == 8 && !spec.partial_out));
  CHECK(spec.output_bits == 16 || (layer.output_min >= 0 && layer.output_max <= 255)) << "bytes out of an int16 range";
  for (const OutputCopy& copy : spec.copies) {
    CHECK(!copy.buffer.empty() && !copy.channels.empty());
    for (int channel : copy.channels) CHECK(channel >= 0 && channel < out_count);
  }
  // A part whose weights are all at the zero point adds its taps times 0 when it has no sums to
  // continue (a stage needs an input) or when asked to.
  const bool reads_nothing = (spec.partial_in.empty() || spec.reads_unused_inputs) &&
                             ReadsNothing(layer, spec.out_first, out_count, in_first, in_count);
  StageWriter w;
  // The planes each buffer is read at, for the buffer lines.
  std::map<std::string, int> last_plane;
  // The images read by their space-to-depth, and their blocks.
  std::map<std::string, int> image_block;
  auto note = [&](const PlaneRef& ref) {
    CHECK(!ref.buffer.empty() && ref.plane >= 0);
    if (ref.block != 0) {
      CHECK(ref.block > 0 && ref.block % 2 == 0 && ref.plane < ref.block * ref.block) << "block " << ref.block;
      CHECK(image_block.emplace(ref.buffer, ref.block).first->second == ref.block) << ref.buffer << ": two blocks";
      return;
    }
    last_plane[ref.buffer] = std::max(last_plane[ref.buffer], ref.plane);
  };
  // Input values with the input offset added, as signed 16-bit values (-255 .. 255): a signed
  // 16-bit value times a 16-bit constant added to a 32-bit sum is one wide multiply-add.
  auto value = [&](const std::string& read) {
    return layer.input_zero_point == 0 ? w.Op("mov.b16.s", {read})
                                       : w.Op("sub.b16.s", {read, Number(layer.input_zero_point)});
  };
  auto add_tap = [&](std::string* acc, const std::string& v, uint8_t weight) {
    const int32_t factor = static_cast<int32_t>(weight) - layer.weights_zero_point;
    if (factor != 0 || reads_nothing) *acc = w.Op("mad.b32.s", {v, Number(factor), *acc});  // 0 adds nothing
  };
  // The sum a part starts from: the bias, or the partial sums of the parts before it (lo, hi).
  auto start = [&](int i) {
    if (spec.partial_in.empty()) return w.Op("mov.b32.s", {Number(layer.bias[spec.out_first + i])});
    note({spec.partial_in, 2 * i + 1});
    const std::string lo = w.Input(spec.partial_in, 0, 0, 2 * i);
    const std::string hi = w.Input(spec.partial_in, 0, 0, 2 * i + 1);
    return w.Op("pack.b32", {lo, hi});
  };
  // The end of output channel i of the part: rescaled into plane i, or its sum into planes 2i, 2i+1.
  auto finish = [&](int i, const std::string& acc) {
    if (!spec.partial_out) {
      const std::string result = EmitRescale(&w, layer, acc);
      if (!spec.output.empty()) w.Output(spec.output, i, result, spec.output_bits);
      for (const OutputCopy& copy : spec.copies) {
        for (size_t j = 0; j < copy.channels.size(); ++j) {
          if (copy.channels[j] == i) w.Output(copy.buffer, static_cast<int>(j), result, spec.output_bits);
        }
      }
      return;
    }
    const std::string lo = "t" + std::to_string(w.NewTemp());
    const std::string hi = "t" + std::to_string(w.NewTemp());
    w.Line("unpack.b16 " + lo + ", " + hi + " <- " + acc + ";");
    w.Output(spec.output, 2 * i, lo);
    w.Output(spec.output, 2 * i + 1, hi);
  };
  if (depthwise) {
    // With a grid: the taps outside it are left out by a select on the position; each predicate is
    // made where it is used, so that no predicate lives long.
    const bool masked = spec.grid_width > 0 && spec.grid_height > 0;
    for (int i = 0; i < out_count; ++i) {
      const int c = spec.out_first + i;
      std::string acc = start(i);
      for (int ky = 0; ky < 3; ++ky) {
        for (int kx = 0; kx < 3; ++kx) {
          const uint8_t weight = layer.weights[(ky * 3 + kx) * layer.input_depth + c];
          if (weight == layer.weights_zero_point && !reads_nothing) continue;
          const PlaneRef& ref = spec.inputs[c];
          note(ref);
          std::string v = value(w.Read(ref, kx - 1, ky - 1));
          if (masked && (kx != 1 || ky != 1)) {
            v = w.Op("sel.b16.s",
                     {TapInside(&w, kx - 1, ky - 1, spec.grid_width, spec.grid_height, spec.item_height), v, "0"});
          }
          add_tap(&acc, v, weight);
        }
      }
      finish(i, acc);
    }
  } else {
    // Output channels in groups: each input plane is read once per group and feeds the group's sums,
    // so only the group's sums stay live across the input planes.
    for (int group = 0; group < out_count; group += kOutputGroup) {
      const int count = std::min(kOutputGroup, out_count - group);
      std::vector<std::string> sums;
      for (int i = group; i < group + count; ++i) sums.push_back(start(i));
      for (int k = in_first; k < in_first + in_count; ++k) {
        bool used = false;
        for (int i = group; i < group + count; ++i) {
          used = used || layer.weights[(spec.out_first + i) * layer.input_depth + k] != layer.weights_zero_point;
        }
        if (!used && !reads_nothing) continue;
        const PlaneRef& ref = spec.inputs[k];
        note(ref);
        const std::string v = value(w.Read(ref, 0, 0));
        for (int i = 0; i < count; ++i) {
          add_tap(&sums[i], v, layer.weights[(spec.out_first + group + i) * layer.input_depth + k]);
        }
      }
      for (int i = 0; i < count; ++i) finish(group + i, sums[i]);
    }
  }
  w.Line("terminate.b16;");
  // The header: the stage's name, then a line for every buffer read (window 1 for a depthwise
  // layer's inputs) and for the output.
  std::string header = "[" + spec.name + "]\n!visa\n";
  int id = 0;
  for (const auto& [buffer, last] : last_plane) {
    CHECK(image_block.count(buffer) == 0) << buffer << " is read both as an image and as a tensor";
    const int window = depthwise && buffer != spec.partial_in ? 1 : 0;
    header += BufferLine(buffer, "IN", id++, window, last + 1) + "\n";
  }
  for (const auto& [buffer, block] : image_block) {
    header += SpaceToDepthBufferLine(buffer, id++, depthwise ? 1 : 0, block) + "\n";
  }
  if (!spec.output.empty()) {
    header += BufferLine(spec.output, "OUT", id++, 0, spec.partial_out ? 2 * out_count : out_count,
                         spec.partial_out ? 16 : spec.output_bits) +
              "\n";
  }
  for (const OutputCopy& copy : spec.copies) {
    header += BufferLine(copy.buffer, "OUT", id++, 0, static_cast<int>(copy.channels.size()), spec.output_bits) + "\n";
  }
  return header + w.text();
}
std::vector<std::string> LoopedBuffers(const std::string& name, int planes, int per_buffer) {
  if (planes <= per_buffer) return {name};
  std::vector<std::string> names;
  for (int k = 0; k * per_buffer < planes; ++k) names.push_back(name + Number(k));
  return names;
}

std::string CheckLoopedPointwise(const LayerConstants& layer) {
  std::string error = CheckLayer(layer);
  if (!error.empty()) return error;
  if (layer.kind != KernletLayer::kConv1x1) return "a 1 x 1 layer expected";
  const int d = layer.input_depth;
  if (d % kLanes != 0 || (d > kLoopedPlaneInputs && d % kLoopedPlaneInputs != 0)) {
    return "input depth " + Number(d) + ": 16, 32, 48, 64 or a multiple of 64 expected";
  }
  return "";
}

int LoopedPointwiseWeightPlanes(const LayerConstants& layer) {
  return (InputChunks(layer) + 1) * ((layer.output_depth + kLoopedGroup - 1) / kLoopedGroup);
}

std::vector<uint16_t> LoopedPointwiseWeights(const LayerConstants& layer) {
  const std::string error = CheckLoopedPointwise(layer);
  CHECK(error.empty()) << error;
  const int groups = (layer.output_depth + kLoopedGroup - 1) / kLoopedGroup;
  const int chunks = InputChunks(layer);
  std::vector<uint16_t> values(kPlane * (chunks + 1) * groups, 0);
  for (int o = 0; o < layer.output_depth; ++o) {
    const int g = o / kLoopedGroup;
    const int j = o % kLoopedGroup;
    for (int i = 0; i < layer.input_depth; ++i) {
      const int plane = i / kLoopedPlaneInputs * groups + g;
      const int row = kLoopedGroup * (i % kLoopedPlaneInputs / kLanes) + j;
      values[plane * kPlane + row * kLanes + i % kLanes] =
          Factor(layer, static_cast<size_t>(o) * layer.input_depth + i);
    }
    const uint32_t bias = static_cast<uint32_t>(layer.bias[o]);
    values[(chunks * groups + g) * kPlane + j] = static_cast<uint16_t>(bias & 0xffff);
    values[(chunks * groups + g) * kPlane + kLanes + j] = static_cast<uint16_t>(bias >> 16);
  }
  return values;
}

namespace {

// Where a looped layer reads its input channels and writes its output channels: planes of buffers
// of the graph (channel c in buffer c / 64 at plane c mod 64, see LoopedBuffers), or bytes of a
// lane-local buffer (two 8-bit channels an entry, the even one in the low byte), at run-time
// indices.
struct LoopedTensor {
  std::vector<std::string> buffers;
  bool local = false;
};

// Channel first + u of `in` (`first` a multiple of 4 at run time): from a buffer of the graph
// `first` is the plane within `buffer`; from lane memory the channel is base + first + u.
std::string ReadChannel(StageWriter* w, LoopWriter* l, const LoopedTensor& in, int buffer, const std::string& first,
                        int u, int base = 0) {
  if (!in.local) return l->Read(in.buffers[buffer], l->Scalar("add.b16", {first, Number(u)}));
  const std::string pair =
      l->Load(in.buffers[0], l->Scalar("add.b16", {l->Scalar("shr.b16", {first, "1"}), Number((base + u) / 2)}));
  return u % 2 == 0 ? w->Op("and.b16", {pair, "255"}) : w->Op("shr.b16", {pair, "8"});
}

// Writes `results` (bytes) to channels first, first + 1, .. of `out`, `first` a multiple of 4 at
// run time and the results an even number: to a buffer of the graph `first` is the plane within
// `buffer`; to lane memory it is the channel.
void WriteChannels(StageWriter* w, LoopWriter* l, const LoopedTensor& out, int buffer, const std::string& first,
                   const std::vector<std::string>& results) {
  if (!out.local) {
    for (size_t u = 0; u < results.size(); ++u) {
      l->Write(out.buffers[buffer], l->Scalar("add.b16", {first, Number(static_cast<int64_t>(u))}), results[u]);
    }
    return;
  }
  const std::string first_entry = l->Scalar("shr.b16", {first, "1"});
  for (size_t k = 0; k + 1 < results.size(); k += 2) {
    const std::string pair = w->Op("or.b16", {results[k], w->Op("shl.b16", {results[k + 1], "8"})});
    l->Store(out.buffers[0], l->Scalar("add.b16", {first_entry, Number(static_cast<int64_t>(k / 2))}), pair);
  }
}

// The buffer of `tensor` that holds channel (or weights plane) `index`.
int BufferOf(const LoopedTensor& tensor, int index) {
  return tensor.local ? 0 : index / kLoopedBufferPlanes;
}

// The runs of consecutive iterations 0 .. count - 1 that share their `key` (the buffers they use):
// each run is one loop, since a loop cannot choose a buffer at run time.
template <typename Key>
std::vector<std::pair<int, int>> Runs(int count, Key key) {
  std::vector<std::pair<int, int>> runs;
  for (int i = 0; i < count; ++i) {
    if (runs.empty() || key(i) != key(runs.back().first)) {
      runs.push_back({i, i + 1});
    } else {
      runs.back().second = i + 1;
    }
  }
  return runs;
}

// The loops of the 1 x 1 `layer` from `in` to `out`, its weights and biases in the planes of
// `weights` from `first_plane` on (LoopedPointwiseWeights). An input of more than 64 channels is
// taken 64 channels at a time (each part its own weights planes, its loops written out once per
// part); the groups run in one loop for each run of groups whose output, weights and bias planes
// lie in the same buffers.
void EmitLoopedPointwise(StageWriter* w, LoopWriter* l, const LayerConstants& layer, const LoopedTensor& in,
                         const LoopedTensor& out, const LoopedTensor& weights, int first_plane) {
  const int groups = (layer.output_depth + kLoopedGroup - 1) / kLoopedGroup;
  const int chunks = InputChunks(layer);
  const int bias_first = first_plane + chunks * groups;
  // The rows of 4 x 4 blocks a group's plane fills (one per 16 input channels). The counters count
  // blocks (not lanes), so that the channel indices computed from them have tight bounds.
  const int rows = std::min(layer.input_depth, kLoopedPlaneInputs) / kLanes;
  auto buffers_of = [&](int g) {
    std::vector<int> key{BufferOf(out, kLoopedGroup * g), BufferOf(weights, bias_first + g)};
    for (int c = 0; c < chunks; ++c) key.push_back(BufferOf(weights, first_plane + c * groups + g));
    return key;
  };
  // Output channels 4 g .. 4 g + count - 1 of group g = counter + a (without a counter, g = a).
  auto group_body = [&](const std::string& counter, int a, int count) {
    const std::vector<int> key = buffers_of(a);
    // The group's biases start its sums.
    const std::string bias_plane =
        l->Read(weights.buffers[key[1]], CounterAt(l, counter, 0, bias_first + a - kLoopedBufferPlanes * key[1]));
    std::vector<std::string> sums;
    for (int j = 0; j < kLoopedGroup; ++j) {
      sums.push_back(
          w->Op("mov.b32.s", {l->Pack(l->Lane(bias_plane, Number(j), "0"), l->Lane(bias_plane, Number(j), "1"))}));
    }
    for (int c = 0; c < chunks; ++c) {
      const int wb = key[2 + c];
      const std::string weights_plane =
          CounterAt(l, counter, 0, first_plane + c * groups + a - kLoopedBufferPlanes * wb);
      // Block rows (4 output channels by 16 input channels each), then 4 x 4 blocks along the row.
      const std::vector<std::string> in_rows = l->Temps(kLoopedGroup);
      const LoopWriter::Loop row = l->Open(rows, 1, sums, in_rows);
      const std::vector<std::string> in_block = l->Temps(kLoopedGroup);
      const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, in_rows, in_block);
      const std::string block = l->Read(weights.buffers[wb], weights_plane);
      const std::string block_x = l->Scalar("shl.b16", {column.counter, "2"});
      const std::string block_y = l->Scalar("shl.b16", {row.counter, "2"});
      const std::string first_input = l->Scalar("add.b16", {l->Scalar("shl.b16", {row.counter, "4"}), block_x});
      std::vector<std::string> lane_rows;
      for (int j = 0; j < kLoopedGroup; ++j) lane_rows.push_back(l->Scalar("add.b16", {block_y, Number(j)}));
      std::vector<std::string> block_sums = in_block;
      for (int u = 0; u < kLoopedGroup; ++u) {
        const std::string value =
            InputValue(w, layer, ReadChannel(w, l, in, in.local ? 0 : c, first_input, u, kLoopedPlaneInputs * c));
        const std::string lane_x = l->Scalar("add.b16", {block_x, Number(u)});
        for (int j = 0; j < kLoopedGroup; ++j) {
          block_sums[j] = w->Op("mad.b32.s", {value, l->Lane(block, lane_x, lane_rows[j]), block_sums[j]});
        }
      }
      const std::vector<std::string> after_block = l->Temps(kLoopedGroup);
      l->Close(column, block_sums, after_block);
      sums = l->Temps(kLoopedGroup);
      l->Close(row, after_block, sums);
    }
    std::vector<std::string> results;
    for (int j = 0; j < count; ++j) results.push_back(EmitRescale(w, layer, sums[j]));
    const int first_out = kLoopedGroup * a - (out.local ? 0 : kLoopedBufferPlanes * key[0]);
    WriteChannels(w, l, out, key[0], CounterAt(l, counter, 2, first_out), results);
  };
  const int whole = layer.output_depth / kLoopedGroup;
  for (const auto& [a, b] : Runs(whole, buffers_of)) {
    if (b - a == 1) {
      group_body("", a, kLoopedGroup);
      continue;
    }
    const LoopWriter::Loop group = l->Open(b - a, 1, {}, {});
    group_body(group.counter, a, kLoopedGroup);
    l->Close(group, {}, {});
  }
  // A last group of fewer channels (its plane's other factors are 0) runs once after the loop.
  if (layer.output_depth % kLoopedGroup != 0) group_body("", whole, layer.output_depth % kLoopedGroup);
}

// The loops of the depthwise `layer` from `in` to `out`, its weights and biases in the planes of
// `weights` from `first_plane` on (LoopedDepthwiseWeights), one loop over the weights planes for
// each run of planes whose input, output and weights lie in the same buffers. From a buffer of the
// graph the taps outside the grid read its padding; from lane memory the neighbours come by shifts
// and the taps outside the grid are left out by the position (each predicate made where it is
// used, so that no predicate lives long).
void EmitLoopedDepthwise(StageWriter* w, LoopWriter* l, const LayerConstants& layer, const LoopedTensor& in,
                         const LoopedTensor& out, const LoopedTensor& weights, int first_plane) {
  auto buffers_of = [&](int r) {
    return std::vector<int>{BufferOf(in, kLanes * r), BufferOf(out, kLanes * r), BufferOf(weights, first_plane + r)};
  };
  for (const auto& [a, b] : Runs(LoopedDepthwiseWeightPlanes(layer), buffers_of)) {
    const std::vector<int> key = buffers_of(a);
    const LoopWriter::Loop plane = l->Open(b - a, 1, {}, {});
    const LoopWriter::Loop column = l->Open(kLanes / kLoopedGroup, 1, {}, {});
    const std::string constants = l->Read(
        weights.buffers[key[2]], CounterAt(l, plane.counter, 0, first_plane + a - kLoopedBufferPlanes * key[2]));
    const std::string block_x = l->Scalar("shl.b16", {column.counter, "2"});
    // The first of the 4 channels: the channel in lane memory, or the plane within the buffer.
    std::map<int, std::string> firsts;
    auto first_at = [&, a = a](const LoopedTensor& tensor, int buffer) {
      const int constant = kLanes * a - (tensor.local ? 0 : kLoopedBufferPlanes * buffer);
      auto found = firsts.find(constant);
      if (found != firsts.end()) return found->second;
      std::string first = l->Scalar("add.b16", {CounterAt(l, plane.counter, 4, constant), block_x});
      firsts[constant] = first;
      return first;
    };
    const std::string first_in = first_at(in, key[0]);
    std::vector<std::string> results;
    for (int u = 0; u < kLoopedGroup; ++u) {
      const std::string lane_x = l->Scalar("add.b16", {block_x, Number(u)});
      std::string acc = w->Op("mov.b32.s", {l->Pack(l->Lane(constants, lane_x, Number(kDepthwiseBiasRow)),
                                                    l->Lane(constants, lane_x, Number(kDepthwiseBiasRow + 1)))});
      const std::string channel = in.local ? "" : l->Scalar("add.b16", {first_in, Number(u)});
      const std::string centre = in.local ? ReadChannel(w, l, in, 0, first_in, u) : "";
      for (int tap = 0; tap < 9; ++tap) {
        const int dx = tap % 3 - 1;
        const int dy = tap / 3 - 1;
        std::string value;
        if (!in.local) {
          value = InputValue(w, layer, l->Read(in.buffers[key[0]], channel, dx, dy));
        } else {
          const std::string read = dx == 0 && dy == 0 ? centre : w->Op("shift.b16", {centre, Number(dx), Number(dy)});
          value = InputValue(w, layer, read);
          if (dx != 0 || dy != 0) value = w->Op("sel.b16.s", {TapInside(w, dx, dy, kLanes, kLanes), value, "0"});
        }
        acc = w->Op("mad.b32.s", {value, l->Lane(constants, lane_x, Number(tap)), acc});
      }
      results.push_back(EmitRescale(w, layer, acc));
    }
    WriteChannels(w, l, out, key[1], first_at(out, key[1]), results);
    l->Close(column, {}, {});
    l->Close(plane, {}, {});
  }
}

}  // namespace

std::string LoopedPointwiseStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                                 const std::string& weights, const std::string& output) {
  return LoopedChain({layer}, stage_name, input, weights, output);
}

std::string CheckLoopedChain(const std::vector<LayerConstants>& layers) {
  if (layers.empty()) return "no layers";
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string error =
        layers[i].kind == KernletLayer::kConv1x1 ? CheckLoopedPointwise(layers[i]) : CheckLoopedDepthwise(layers[i]);
    if (error.empty() && i > 0 && layers[i].input_depth != layers[i - 1].output_depth) {
      error = "input depth " + Number(layers[i].input_depth) + ", the layer before gives " +
              Number(layers[i - 1].output_depth);
    }
    if (error.empty() && i > 0 && layers[i].input_zero_point != layers[i - 1].output_zero_point) {
      error = "input zero point differs from the output zero point of the layer before";
    }
    if (error.empty() && i + 1 < layers.size() && layers[i].output_depth > kLaneBufferChannels) {
      error = "output depth " + Number(layers[i].output_depth) + " does not fit a lane buffer (at most " +
              Number(kLaneBufferChannels) + " channels)";
    }
    if (!error.empty()) return "layer " + Number(static_cast<int64_t>(i) + 1) + ": " + error;
  }
  return "";
}

namespace {

int LoopedWeightPlanes(const LayerConstants& layer) {
  return layer.kind == KernletLayer::kConv1x1 ? LoopedPointwiseWeightPlanes(layer) : LoopedDepthwiseWeightPlanes(layer);
}

}  // namespace

int LoopedChainWeightPlanes(const std::vector<LayerConstants>& layers) {
  int planes = 0;
  for (const LayerConstants& layer : layers) planes += LoopedWeightPlanes(layer);
  return planes;
}

std::vector<uint16_t> LoopedChainWeights(const std::vector<LayerConstants>& layers) {
  const std::string error = CheckLoopedChain(layers);
  CHECK(error.empty()) << error;
  std::vector<uint16_t> values;
  for (const LayerConstants& layer : layers) {
    const std::vector<uint16_t> planes =
        layer.kind == KernletLayer::kConv1x1 ? LoopedPointwiseWeights(layer) : LoopedDepthwiseWeights(layer);
    values.insert(values.end(), planes.begin(), planes.end());
  }
  return values;
}

std::string LoopedChain(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                        const std::string& input, const std::string& weights, const std::string& output) {
  const std::string error = CheckLoopedChain(layers);
  CHECK(error.empty()) << error;
  StageWriter w;
  LoopWriter l(&w);
  int first_plane = 0;
  const LoopedTensor weight_planes{LoopedBuffers(weights, LoopedChainWeightPlanes(layers)), false};
  LoopedTensor in{LoopedBuffers(input, layers.front().input_depth), false};
  // The lane buffer the next activations go to. A depthwise layer of more than 64 channels reading
  // lane memory writes its output over its input (each entry is read before it is written, by the
  // same iteration): two buffers of 64 entries would take the whole lane memory.
  int next_buffer = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool last = i + 1 == layers.size();
    const bool in_place =
        in.local && layers[i].kind == KernletLayer::kDepthwise3x3 && layers[i].input_depth > kLaneBufferChannels / 2;
    LoopedTensor out = in;
    if (last) {
      out = LoopedTensor{LoopedBuffers(output, layers.back().output_depth), false};
    } else if (!in_place) {
      out = LoopedTensor{{"__act" + Number(next_buffer)}, true};
      next_buffer = 1 - next_buffer;
    }
    if (layers[i].kind == KernletLayer::kConv1x1) {
      EmitLoopedPointwise(&w, &l, layers[i], in, out, weight_planes, first_plane);
    } else {
      EmitLoopedDepthwise(&w, &l, layers[i], in, out, weight_planes, first_plane);
    }
    first_plane += LoopedWeightPlanes(layers[i]);
    in = out;
  }
  w.Line("terminate.b16;");
  const int window = layers.front().kind == KernletLayer::kDepthwise3x3 ? 1 : 0;
  return LoopedHeader(stage_name, input, layers.front().input_depth, window, weights, first_plane, output,
                      layers.back().output_depth) +
         w.text();
}

std::string CheckLoopedDepthwise(const LayerConstants& layer) {
  std::string error = CheckLayer(layer);
  if (!error.empty()) return error;
  if (layer.kind != KernletLayer::kDepthwise3x3) return "a depthwise 3 x 3 layer expected";
  if (layer.input_depth % kLanes != 0) return "depth " + Number(layer.input_depth) + " is not a multiple of 16";
  return "";
}

int LoopedDepthwiseWeightPlanes(const LayerConstants& layer) {
  return layer.input_depth / kLanes;
}

std::vector<uint16_t> LoopedDepthwiseWeights(const LayerConstants& layer) {
  const std::string error = CheckLoopedDepthwise(layer);
  CHECK(error.empty()) << error;
  std::vector<uint16_t> values(kPlane * LoopedDepthwiseWeightPlanes(layer), 0);
  for (int c = 0; c < layer.input_depth; ++c) {
    uint16_t* column = &values[c / kLanes * kPlane + c % kLanes];
    for (int tap = 0; tap < 9; ++tap)
      column[tap * kLanes] = Factor(layer, static_cast<size_t>(tap) * layer.input_depth + c);
    const uint32_t bias = static_cast<uint32_t>(layer.bias[c]);
    column[kDepthwiseBiasRow * kLanes] = static_cast<uint16_t>(bias & 0xffff);
    column[(kDepthwiseBiasRow + 1) * kLanes] = static_cast<uint16_t>(bias >> 16);
  }
  return values;
}

std::string LoopedDepthwiseStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                                 const std::string& weights, const std::string& output) {
  return LoopedChain({layer}, stage_name, input, weights, output);
}

namespace {

// The two channels 2 i and 2 i + 1 (of block row dy = first_row + i / 8, component q = i mod 8)
// of the depthwise layer over the space-to-depth of `image` for iteration i (`counter`) of a loop
// over the components of the block rows from `first_row` on, rescaled (bytes): the component read
// at run-time offsets (one single-sample load of the image), the weights as
// LoopedSpaceToDepthWeights lays them out in `weights` from plane `first_plane` on: the weights
// plane is 2 dy + q / 4 = 2 first_row + i / 4, the first weights lane 4 (q mod 4) = 4 i - 16 (i / 4)
// (a multiple of 4 the compiler sees).
std::vector<std::string> EmitSpaceToDepthComponent(StageWriter* w, LoopWriter* l, const LayerConstants& layer,
                                                   const std::string& image, const std::string& weights,
                                                   const std::string& counter, int first_row, int first_plane = 0) {
  // Image row 16 y + dy of the traversal's row y is row 16 (y - row_base) + block row.
  // (a signed sum, so that its bounds stay those of the rows read).
  const std::string block_row = l->Scalar("shr.b16", {counter, "3"});
  const int row_offset = first_row - kLanes * w->row_base();
  const std::string dy = w->row_base() == 0 ? CounterAt(l, block_row, 0, first_row)
                                            : l->Scalar("add.b16.s", {block_row, Number(row_offset)});
  const std::string x = l->Scalar("and.b16", {counter, "7"});
  const std::string quarter = l->Scalar("shr.b16", {counter, "2"});
  const std::string plane = CounterAt(l, quarter, 0, 2 * first_row + first_plane);
  const std::string first_lane =
      l->Scalar("sub.b16", {l->Scalar("shl.b16", {counter, "2"}), l->Scalar("shl.b16", {quarter, "4"})});
  const std::string constants = l->Read(weights, plane);
  const std::string component = "t" + Number(w->NewTemp());
  w->Line("input.b16 " + component + " <- " + image + ", x, " + Number(kLanes / 2) + ", " + x + ", 1, y, " +
          Number(kLanes) + ", " + dy + ", 1, 0;");
  std::vector<std::string> results;
  for (int byte = 0; byte < 2; ++byte) {
    const std::string lane_x = l->Scalar("add.b16", {first_lane, Number(byte)});
    const std::string centre = byte == 0 ? w->Op("and.b16", {component, "255"}) : w->Op("shr.b16", {component, "8"});
    std::string acc = w->Op("mov.b32.s", {l->Pack(l->Lane(constants, lane_x, Number(kDepthwiseBiasRow)),
                                                  l->Lane(constants, lane_x, Number(kDepthwiseBiasRow + 1)))});
    for (int tap = 0; tap < 9; ++tap) {
      const int tx = tap % 3 - 1;
      const int ty = tap / 3 - 1;
      const std::string read = tx == 0 && ty == 0 ? centre : w->Op("shift.b16", {centre, Number(tx), Number(ty)});
      std::string value = InputValue(w, layer, read);
      if (tx != 0 || ty != 0) value = w->Op("sel.b16.s", {TapInside(w, tx, ty, kLanes, kLanes), value, "0"});
      acc = w->Op("mad.b32.s", {value, l->Lane(constants, lane_x, Number(tap)), acc});
    }
    results.push_back(EmitRescale(w, layer, acc));
  }
  return results;
}

// The loop of the depthwise layer over the space-to-depth of `image` for the block rows
// first_row .. first_row + rows - 1 into planes 16 (dy - first_row) + dx of `output`, one
// component (two channels) an iteration (EmitSpaceToDepthComponent): iteration i's first output
// plane is 16 (dy - first_row) + 2 q = 2 i.
void EmitSpaceToDepthComponentLoop(StageWriter* w, LoopWriter* l, const LayerConstants& layer, const std::string& image,
                                   const std::string& weights, const std::string& output, int first_row, int rows) {
  const LoopWriter::Loop step = l->Open(kLanes / 2 * rows, 1, {}, {});
  const std::vector<std::string> results =
      EmitSpaceToDepthComponent(w, l, layer, image, weights, step.counter, first_row);
  const std::string first = l->Scalar("shl.b16", {step.counter, "1"});
  for (int byte = 0; byte < 2; ++byte) l->Write(output, l->Scalar("add.b16", {first, Number(byte)}), results[byte]);
  l->Close(step, {}, {});
}

}  // namespace

int LoopedSpaceToDepthWeightPlanes(const LayerConstants& layer) {
  return 2 * layer.input_depth / kLanes;
}

std::vector<uint16_t> LoopedSpaceToDepthWeights(const LayerConstants& layer) {
  const std::vector<uint16_t> rows = LoopedDepthwiseWeights(layer);
  std::vector<uint16_t> values(kPlane * LoopedSpaceToDepthWeightPlanes(layer), 0);
  for (int c = 0; c < layer.input_depth; ++c) {
    const int dy = c / kLanes;
    const int q = c % kLanes / 2;
    const int column = 4 * (q % 4) + c % 2;
    for (int r = 0; r < kLanes; ++r) {
      values[(2 * dy + q / 4) * kPlane + r * kLanes + column] = rows[dy * kPlane + r * kLanes + c % kLanes];
    }
  }
  return values;
}

std::string LoopedSpaceToDepthDepthwiseStage(const LayerConstants& layer, const std::string& stage_name,
                                             const std::string& image, const std::string& weights,
                                             const std::string& output, int first_row, int rows) {
  const std::string error = CheckLoopedDepthwise(layer);
  CHECK(error.empty()) << error;
  CHECK(layer.input_depth == kLanes * kLanes) << "depth " << layer.input_depth;
  CHECK(rows >= 1 && first_row >= 0 && first_row + rows <= kLanes && kLanes * rows <= kLoopedBufferPlanes)
      << "rows " << first_row << " + " << rows;
  StageWriter w;
  LoopWriter l(&w);
  EmitSpaceToDepthComponentLoop(&w, &l, layer, image, weights, output, first_row, rows);
  w.Line("terminate.b16;");
  return "[" + stage_name + "]\n!visa\n" + SpaceToDepthBufferLine(image, 0, 0, kLanes) + "\n" +
         BufferLine(weights, "IN", 1, 0, LoopedSpaceToDepthWeightPlanes(layer)) + "\n" +
         BufferLine(output, "OUT", 2, 0, kLanes * rows) + "\n" + SheetAlignment() + w.text();
}

std::string LoopedSpaceToDepthDepthwiseLayer(const LayerConstants& layer, const std::string& stage_name,
                                             const std::string& image, const std::string& weights,
                                             const std::string& output) {
  const std::string error = CheckLoopedDepthwise(layer);
  CHECK(error.empty()) << error;
  CHECK(layer.input_depth == kLanes * kLanes) << "depth " << layer.input_depth;
  StageWriter w;
  LoopWriter l(&w);
  const std::vector<std::string> outputs = LoopedBuffers(output, layer.input_depth);
  constexpr int kRowsPerBuffer = kLoopedBufferPlanes / kLanes;
  std::string header = "[" + stage_name + "]\n!visa\n" + SpaceToDepthBufferLine(image, 0, 0, kLanes) + "\n" +
                       BufferLine(weights, "IN", 1, 0, LoopedSpaceToDepthWeightPlanes(layer)) + "\n";
  for (size_t k = 0; k < outputs.size(); ++k) {
    header += BufferLine(outputs[k], "OUT", 2 + static_cast<int>(k), 0, kLoopedBufferPlanes) + "\n";
    EmitSpaceToDepthComponentLoop(&w, &l, layer, image, weights, outputs[k], kRowsPerBuffer * static_cast<int>(k),
                                  kRowsPerBuffer);
  }
  w.Line("terminate.b16;");
  return header + SheetAlignment() + w.text();
}

std::string CheckLoopedFirstLayers(const LayerConstants& first, const LayerConstants& second, int group) {
  CHECK(group == 4 || group == 8 || group == 16) << "group " << group;
  std::string error = CheckLoopedDepthwise(first);
  if (error.empty() && first.input_depth != kLanes * kLanes)
    error = "depth " + Number(first.input_depth) + ", 256 expected";
  if (!error.empty()) return "layer 1: " + error;
  error = CheckLayer(second);
  if (error.empty() && second.kind != KernletLayer::kConv1x1) error = "a 1 x 1 layer expected";
  if (error.empty() && second.input_depth != first.output_depth) {
    error = "input depth " + Number(second.input_depth) + ", the layer before gives " + Number(first.output_depth);
  }
  if (error.empty() && second.input_zero_point != first.output_zero_point) {
    error = "input zero point differs from the output zero point of the layer before";
  }
  if (error.empty() && (second.output_depth % group != 0 || second.output_depth > kLaneBufferChannels)) {
    error = "output depth " + Number(second.output_depth) + ": a multiple of " + Number(group) + " up to " +
            Number(kLaneBufferChannels) + " expected";
  }
  return error.empty() ? "" : "layer 2: " + error;
}

namespace {

// Sheet entries the fused program hands to its spills. The lane buffer of 64 entries leaves no
// lane memory to spill into, so the group's sums (two slots each) and the first layer's values
// spill into sheet entries: the program asks for 32 (of 64; its loads need some 14). The 16 the
// compiler hands over by itself, or 24, take them as well.
constexpr int kFirstLayersSheetsAsSpill = 32;

// The image components of the fused program's iteration: a block of 4 x 4 lanes holds the second
// layer's factors of an iteration, 16 pairs of channels: `group` channels by the iteration's
// components.
int FirstLayersComponents(int group) {
  return kLanes / group;
}

// Block k of a plane (of 16 blocks of 4 x 4 lanes) lies at column 4 (k mod 4), row 4 (k / 4 mod 4).
int BlockColumn(int k) {
  return 4 * (k % 4);
}
int BlockRow(int k) {
  return 4 * (k / 4 % 4);
}

// Where the second layer's bias of channel c = group g + j lies (see LoopedFirstLayersWeights),
// from the first bias plane on.
size_t FirstLayersBiasIndex(int c, int half, int group) {
  const int j = c % group;
  const int k = std::max(1, group / 8) * (c / group) + j / 8;
  return static_cast<size_t>(k / kLanes) * kPlane + static_cast<size_t>(BlockRow(k) + 2 * (j % 8 / 4) + half) * kLanes +
         BlockColumn(k) + j % 4;
}

int FirstLayersBiasPlanes(const LayerConstants& second, int group) {
  const int blocks = std::max(1, group / 8) * (second.output_depth / group);
  return (blocks + kLanes - 1) / kLanes;
}

}  // namespace

int LoopedFirstLayersWeightPlanes(const LayerConstants& first, const LayerConstants& second, int group) {
  return LoopedSpaceToDepthWeightPlanes(first) + FirstLayersBiasPlanes(second, group);
}

std::vector<uint16_t> LoopedFirstLayersWeights(const LayerConstants& first, const LayerConstants& second, int group) {
  const std::string error = CheckLoopedFirstLayers(first, second, group);
  CHECK(error.empty()) << error;
  std::vector<uint16_t> values = LoopedSpaceToDepthWeights(first);
  const size_t bias_plane = values.size();
  values.resize(values.size() + kPlane * FirstLayersBiasPlanes(second, group), 0);
  for (int c = 0; c < second.output_depth; ++c) {
    const uint32_t bias = static_cast<uint32_t>(second.bias[c]);
    values[bias_plane + FirstLayersBiasIndex(c, 0, group)] = static_cast<uint16_t>(bias & 0xffff);
    values[bias_plane + FirstLayersBiasIndex(c, 1, group)] = static_cast<uint16_t>(bias >> 16);
  }
  return values;
}

int LoopedFirstLayersFactorPlanes(const LayerConstants& second) {
  return second.output_depth * second.input_depth / 2 / 16 / kLanes;
}

std::vector<uint16_t> LoopedFirstLayersFactors(const LayerConstants& second, int group) {
  CHECK((group == 4 || group == 8 || group == 16) && second.kind == KernletLayer::kConv1x1 &&
        second.output_depth % group == 0 && second.input_depth % (2 * kLanes) == 0)
      << "a 1 x 1 layer of " << second.input_depth << " -> " << second.output_depth << " in groups of " << group;
  const int per_iteration = FirstLayersComponents(group);
  const int iterations = second.input_depth / 2 / per_iteration;
  std::vector<uint16_t> values(kPlane * LoopedFirstLayersFactorPlanes(second), 0);
  for (int o = 0; o < second.output_depth; ++o) {
    const size_t row = static_cast<size_t>(o) * second.input_depth;
    for (int i = 0; i < second.input_depth / 2; ++i) {
      const int k = o / group * iterations + i / per_iteration;
      const int e = i % per_iteration * group + o % group;
      const size_t index = static_cast<size_t>(k / kLanes) * kPlane +
                           static_cast<size_t>(BlockRow(k) + e / 4) * kLanes + BlockColumn(k) + e % 4;
      values[index] = static_cast<uint16_t>(second.weights[row + 2 * i] | second.weights[row + 2 * i + 1] << 8);
    }
  }
  return values;
}

namespace {

// Column and row of block k (`k` a scalar register; its plane aside) on the scalar lane:
// multiples of 4, as a broadcast's lanes must be (plus a constant).
std::pair<std::string, std::string> BlockLanes(LoopWriter* l, const std::string& k) {
  const std::string x = l->Scalar("shl.b16", {l->Scalar("and.b16", {k, "3"}), "2"});
  const std::string y = l->Scalar("shl.b16", {l->Scalar("and.b16", {l->Scalar("shr.b16", {k, "2"}), "3"}), "2"});
  return {x, y};
}

}  // namespace

void EmitLoopedFirstLayers(StageWriter* w, LoopWriter* l, const LayerConstants& first, const LayerConstants& second,
                           const std::string& image, const std::string& weights, const std::string& factors,
                           const std::string& lane_buffer, int group, int first_channel) {
  const int per_iteration = FirstLayersComponents(group);
  const int iterations = first.output_depth / 2 / per_iteration;
  const int bias_blocks = std::max(1, group / 8);
  const LoopWriter::Loop groups = l->Open(second.output_depth / group, 1, {}, {});
  const std::string bias_base =
      group >= 8 ? CounterAt(l, groups.counter, __builtin_ctz(bias_blocks), 0) : groups.counter;
  std::vector<std::string> sums;
  for (int b = 0; b < bias_blocks; ++b) {
    const std::string k = b == 0 ? bias_base : l->Scalar("add.b16", {bias_base, Number(b)});
    const std::string biases =
        l->Read(weights, CounterAt(l, l->Scalar("shr.b16", {k, "4"}), 0, LoopedSpaceToDepthWeightPlanes(first)));
    const auto [bx, by] = BlockLanes(l, k);
    for (int e = 0; e < std::min(group, 8); ++e) {
      const std::string lx = l->Scalar("add.b16", {bx, Number(e % 4)});
      const std::string low = l->Lane(biases, lx, l->Scalar("add.b16", {by, Number(2 * (e / 4))}));
      const std::string high = l->Lane(biases, lx, l->Scalar("add.b16", {by, Number(2 * (e / 4) + 1)}));
      sums.push_back(w->Op("mov.b32.s", {l->Pack(low, high)}));
    }
  }
  const bool corrects = second.weights_zero_point != 0;
  if (corrects) sums.push_back(w->Op("mov.b32.s", {"0"}));
  const std::vector<std::string> inside = l->Temps(static_cast<int>(sums.size()));
  const LoopWriter::Loop step = l->Open(iterations, 1, sums, inside);
  // The iteration's block of factors: k = iterations g + step, in plane k / 16.
  const std::string plane =
      l->Scalar("add.b16", {l->Scalar("shl.b16", {groups.counter, Number(__builtin_ctz(iterations / kLanes))}),
                            l->Scalar("shr.b16", {step.counter, "4"})});
  const std::string block = l->Read(factors, plane);
  const auto [fx, fy] = BlockLanes(l, step.counter);
  std::vector<std::string> next = inside;
  for (int p = 0; p < per_iteration; ++p) {
    const std::string component =
        per_iteration == 1 ? step.counter : CounterAt(l, step.counter, __builtin_ctz(per_iteration), p);
    const std::vector<std::string> channels = EmitSpaceToDepthComponent(w, l, first, image, weights, component, 0);
    const std::string x0 = InputValue(w, second, channels[0]);
    const std::string x1 = InputValue(w, second, channels[1]);
    for (int j = 0; j < group; ++j) {
      const int e = p * group + j;
      const std::string pair =
          l->Lane(block, l->Scalar("add.b16", {fx, Number(e % 4)}), l->Scalar("add.b16", {fy, Number(e / 4)}));
      next[j] = w->Op("mad.b32.s", {x0, l->Scalar("and.b16", {pair, "255"}), next[j]});
      next[j] = w->Op("mad.b32.s", {x1, l->Scalar("shr.b16", {pair, "8"}), next[j]});
    }
    if (corrects) {
      next[group] = w->Op("mad.b32.s", {w->Op("add.b16.s", {x0, x1}), Number(-second.weights_zero_point), next[group]});
    }
  }
  const std::vector<std::string> after = l->Temps(static_cast<int>(sums.size()));
  l->Close(step, next, after);
  std::vector<std::string> results;
  for (int j = 0; j < group; ++j) {
    const std::string sum = corrects ? w->Op("add.b32.s", {after[j], after[group]}) : after[j];
    results.push_back(EmitRescale(w, second, sum));
  }
  WriteChannels(w, l, LoopedTensor{{lane_buffer}, true}, 0,
                CounterAt(l, groups.counter, __builtin_ctz(group), first_channel), results);
  l->Close(groups, {}, {});
}

std::string LoopedFirstLayers(const LayerConstants& first, const LayerConstants& second, const std::string& stage_name,
                              const std::string& image, const std::string& weights, const std::string& factors,
                              const std::string& output, int group) {
  const std::string error = CheckLoopedFirstLayers(first, second, group);
  CHECK(error.empty()) << error;
  StageWriter w;
  LoopWriter l(&w);
  EmitLoopedFirstLayers(&w, &l, first, second, image, weights, factors, kFirstLayersLaneBuffer, group);
  // The lane buffer's channels out to the output buffers, 64 planes (32 entries) each.
  const std::vector<std::string> outputs = LoopedBuffers(output, second.output_depth);
  std::string header = "[" + stage_name + "]\n!visa\n" + SpaceToDepthBufferLine(image, 0, 0, kLanes) + "\n" +
                       BufferLine(weights, "IN", 1, 0, LoopedFirstLayersWeightPlanes(first, second, group)) + "\n" +
                       BufferLine(factors, "IN", 2, 0, LoopedFirstLayersFactorPlanes(second)) + "\n";
  for (size_t k = 0; k < outputs.size(); ++k) {
    const int planes = std::min(kLoopedBufferPlanes, second.output_depth - kLoopedBufferPlanes * static_cast<int>(k));
    header += BufferLine(outputs[k], "OUT", 3 + static_cast<int>(k), 0, planes) + "\n";
    const LoopWriter::Loop entry = l.Open(planes / 2, 1, {}, {});
    const std::string pair =
        l.Load(kFirstLayersLaneBuffer, CounterAt(&l, entry.counter, 0, kLoopedBufferPlanes / 2 * static_cast<int>(k)));
    const std::string plane = l.Scalar("shl.b16", {entry.counter, "1"});
    l.Write(outputs[k], plane, w.Op("and.b16", {pair, "255"}));
    l.Write(outputs[k], l.Scalar("add.b16", {plane, "1"}), w.Op("shr.b16", {pair, "8"}));
    l.Close(entry, {}, {});
  }
  w.Line("terminate.b16;");
  return header + SheetAlignment() + ".property __reserve_sheet_as_spill = " + Number(kFirstLayersSheetsAsSpill) +
         "\n" + w.text();
}

}  // namespace ocr_ipu_model_gen
