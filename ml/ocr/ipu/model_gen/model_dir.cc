// The pieces of a model directory shared by the detector's and the recognizers' writers.
#include "ml/ocr/ipu/model_gen/model_dir.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ipu/hal/buffer_description.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ipu/simulator/utils/image_file.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"

namespace ocr_ipu_model_gen {

namespace {

// The grid of a program's weights planes: the lanes of a sheet.
constexpr int kWeightsGrid = 16;

// A bits value of 0 leaves the field out of the declaration, but the checks and the file's layout
// need the real number, so both ask here.
int BitsOf(const ModelBuffer& buffer) { return buffer.bits == 0 ? 16 : buffer.bits; }

// Keeps three places in step: the unsigned declaration, the filename in the input set and the file
// that WriteBufferFiles writes. A preloaded buffer counts even when its values are empty, so
// CheckModelBuffer rejects it instead of letting it pass as zeros.
bool HasData(const ModelBuffer& buffer) {
  return buffer.kind == ModelBuffer::kPreloaded || (buffer.kind == ModelBuffer::kLateParameter && !buffer.values.empty());
}

// Fields at their defaults are left out: an 8 x 4 run-data input "a" with one component and bits 0
// becomes input_parameter { name: "a" width: 8 height: 4 }.
std::string ParameterLine(const char* field, const ModelBuffer& buffer) {
  std::string line = std::string("    ") + field + " { name: " + Quoted(buffer.name) +
                     " width: " + std::to_string(buffer.width) + " height: " + std::to_string(buffer.height);
  if (buffer.components != 1) line += " components: " + std::to_string(buffer.components);
  if (buffer.components_per_plane != 1) {
    line += " components_per_plane: " + std::to_string(buffer.components_per_plane);
  }
  if (buffer.bits != 0) line += " bits_per_component: " + std::to_string(buffer.bits);
  // A buffer with data is declared as its file holds its values, unsigned: the front end would not
  // convert them to another numeric type.
  if (buffer.is_unsigned || HasData(buffer)) line += " numeric_type: Unsigned";
  // A preloaded input gets a transfer node and a device buffer; a late parameter of more than one
  // row is told to stay a host parameter (one row is one already).
  if (buffer.kind == ModelBuffer::kPreloaded) line += " preload: false";
  if (buffer.kind == ModelBuffer::kLateParameter && buffer.height > 1) line += " preload: true";
  return line + " }\n";
}

std::string DataLine(const ModelBuffer& buffer) {
  std::string line = "    input { name: " + Quoted(buffer.name);
  if (HasData(buffer)) {
    line += " filename: " + Quoted(buffer.file);
  } else if (buffer.kind == ModelBuffer::kLateParameter) {
    line += " value: " + std::to_string(buffer.value);
  } else {
    // Only kRunData reaches this branch, as HasData holds for every preloaded buffer.
    line += " pattern: Zero";
  }
  return line + " }\n";
}

}  // namespace

// The kind stays at its default, kRunData; WeightsBuffer starts from this and then changes it.
// Nothing is validated until CheckModelBuffer.
ModelBuffer RunDataBuffer(const std::string& name, int width, int height, int components, int bits,
                          int components_per_plane) {
  ModelBuffer buffer;
  buffer.name = name;
  buffer.width = width;
  buffer.height = height;
  buffer.components = components;
  buffer.components_per_plane = components_per_plane;
  buffer.bits = bits;
  return buffer;
}

// The empty values are what make DataLine write the number itself instead of a filename; the 1 x 1
// geometry comes from the defaults.
ModelBuffer LateValueParameter(const std::string& name, int64_t value) {
  ModelBuffer buffer;
  buffer.name = name;
  buffer.kind = ModelBuffer::kLateParameter;
  buffer.value = value;
  return buffer;
}

// The text goes in unescaped, so names, file names and option values must hold no quote or
// backslash of their own.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ModelTestText(const std::string& test_name, const std::string& pipeline_file,
                          const std::vector<ModelBuffer>& inputs, const std::vector<ModelBuffer>& outputs,
                          const std::vector<ModelSymbol>& symbols, const std::vector<ModelOption>& options) {
  std::string parameters;
  std::string data;
  // One pass fills two texts, because an input is declared inside the pipeline block but filled in
  // the input_set block after it.
  for (const ModelBuffer& input : inputs) {
    parameters += ParameterLine("input_parameter", input);
    data += DataLine(input);
  }
  for (const ModelBuffer& output : outputs) parameters += ParameterLine("output_parameter", output);
  for (const ModelSymbol& symbol : symbols) {
    parameters += "    symbol { name: " + Quoted(symbol.name) + " value: " + std::to_string(symbol.value) +
                  (symbol.late ? " type: LATE_BOUND" : "") + " }\n";
  }
  std::string compiler_options;
  for (const ModelOption& option : options) {
    compiler_options += "  compiler_option { name: " + Quoted(option.name) + " value: " + Quoted(option.value) + " }\n";
  }
  return "test {\n  name: " + Quoted(test_name) + "\n  pipeline {\n    isa_filename: " + Quoted(pipeline_file) +
         "\n" + parameters + "  }\n  input_set {\n" + data + "  }\n" + compiler_options + "}\n";
}

// Reports the first problem found. The order matters: the sizes are known to be positive before
// one divides another or they are multiplied.
std::string CheckModelBuffer(const ModelBuffer& buffer) {
  const std::string name = buffer.name.empty() ? std::string("a buffer without a name") : buffer.name;
  if (buffer.width < 1 || buffer.height < 1 || buffer.components < 1 || buffer.components_per_plane < 1) {
    return name + ": its width, height, components and components a plane must be at least 1";
  }
  if (buffer.components % buffer.components_per_plane != 0) {
    return name + ": " + std::to_string(buffer.components) + " components are no whole number of planes of " +
           std::to_string(buffer.components_per_plane);
  }
  const int bits = BitsOf(buffer);
  if (bits != 8 && bits != 16) return name + ": " + std::to_string(bits) + " bits a component (8 or 16 expected)";
  if (!HasData(buffer)) return "";
  if (buffer.file.empty()) return name + ": no file for its values";
  // The cast comes first so that the whole product is computed as size_t, not int.
  const size_t expected = static_cast<size_t>(buffer.width) * buffer.height * buffer.components;
  if (buffer.values.size() != expected) {
    return name + ": " + std::to_string(buffer.values.size()) + " values for " + std::to_string(expected) +
           " components";
  }
  for (const uint16_t value : buffer.values) {
    if (bits == 8 && value > 255) return name + ": the value " + std::to_string(value) + " does not fit 8 bits";
  }
  return "";
}

// The planes of the weights become the buffer's components, and their components become its
// components per plane. With 2 grids, 8 planes and 2 components the buffer is 16 x 32 with 8
// components, in 4 planes of 2.
ModelBuffer WeightsBuffer(const LoopedWeightsBuffer& weights, const std::string& file) {
  ModelBuffer buffer = RunDataBuffer(weights.name, kWeightsGrid, kWeightsGrid * weights.grids, weights.planes, 16,
                                     weights.components);
  buffer.kind = ModelBuffer::kPreloaded;
  buffer.is_unsigned = true;
  buffer.file = file;
  // With one component a plane both orders are the same, so the values are copied as they are.
  if (weights.components == 1) {
    buffer.values = weights.values;
    return buffer;
  }
  // The weights hold a position's components innermost; a model buffer holds component after
  // component (program plane c q + k is component k of the input's plane q).
  const size_t positions = static_cast<size_t>(buffer.width) * buffer.height;
  const size_t components = static_cast<size_t>(weights.components);
  buffer.values.assign(weights.values.size(), 0);
  // For 1 grid (256 positions) and 2 components, value 515 has q = 515 / 512 = 1, position = 257 %
  // 256 = 1 and k = 1, so it moves to (1 * 2 + 1) * 256 + 1 = 769.
  for (size_t i = 0; i < weights.values.size(); ++i) {
    const size_t q = i / (positions * components);
    const size_t position = i / components % positions;
    const size_t k = i % components;
    buffer.values[(q * components + k) * positions + position] = weights.values[i];
  }
  return buffer;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes what is still buffered, so a write that fails only then also shows in the
  // state tested below. A failed open leaves the stream failed as well.
  file.close();
  return static_cast<bool>(file);
}

// The values are read without a bounds check, so their count must be exactly width * height *
// components, as CheckModelBuffer ensures.
bool WriteBufferFile(const std::string& path, const ModelBuffer& buffer) {
  BufferDescription image(DmaBufferLayout::CreateWithLayout(BUFFER_LAYOUT_LINEAR, buffer.width, buffer.height,
                                                            buffer.components / buffer.components_per_plane,
                                                            BitsOf(buffer), buffer.components_per_plane));
  image.numeric_type_ = BUFFER_NUMERIC_TYPE_UINT;
  image.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  image.AllocateHostMemory();
  const BufferAccessor accessor(&image);
  size_t next = 0;
  // k counts components, not planes, and the nesting follows the order of the values: in a 16 x 16
  // buffer, component 1 at (3, 2) is value 256 + 32 + 3 = 291.
  for (int k = 0; k < buffer.components; ++k) {
    for (int y = 0; y < buffer.height; ++y) {
      for (int x = 0; x < buffer.width; ++x) accessor.Write(x, y, k, buffer.values[next++]);
    }
  }
  // The result is kept until the host memory is freed, so a failed save releases it too.
  const bool written = SaveTmpImage(path, image);
  image.FreeHostMemory();
  return written;
}

// Stops at the first failure, leaving files already written in place. The buffers are not checked
// here, so CheckModelBuffer must have accepted each one before.
std::string WriteBufferFiles(const std::string& folder, const std::vector<ModelBuffer>& buffers) {
  for (const ModelBuffer& buffer : buffers) {
    if (!HasData(buffer)) continue;
    const std::string path = folder + "/" + buffer.file;
    if (!WriteBufferFile(path, buffer)) return "cannot write " + path;
  }
  return "";
}

}  // namespace ocr_ipu_model_gen
