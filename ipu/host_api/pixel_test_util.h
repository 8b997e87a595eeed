// Test support of the programs that run compiled pipelines on 16-bit images and check their output
// pixels: images in row order, the pixels the host computes for the pipelines' stages, the stages'
// pipeline texts, translator options as the programs' option properties, and the functional model's
// images (pixels by position).
#ifndef IPU_HOST_API_PIXEL_TEST_UTIL_H_
#define IPU_HOST_API_PIXEL_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/device.h"
#include "platform/ipu_core/pixel_port.h"

namespace host_api_testing {

// An image of 16-bit pixels, row after row.
struct Image {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint16_t> pixels;
  // The pixel at (x, y); 0 outside the image (the constant padding of the graph's input).
  uint16_t At(int64_t x, int64_t y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0 : pixels[y * width + x];
  }
};

// A pattern of pixels below 1024; `seed` shifts it.
inline Image Pattern(int64_t width, int64_t height, int64_t seed = 0) {
  Image image{width, height, std::vector<uint16_t>(width * height)};
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      image.pixels[y * width + x] = static_cast<uint16_t>(((x * 7 + y * 13) % 251 + seed * 3) & 0x3ff);
    }
  }
  return image;
}

// `in` with `pixel` applied at every position.
inline Image Map(const Image& in, const std::function<uint16_t(const Image&, int64_t, int64_t)>& pixel) {
  Image out{in.width, in.height, std::vector<uint16_t>(in.pixels.size())};
  for (int64_t y = 0; y < in.height; ++y) {
    for (int64_t x = 0; x < in.width; ++x) out.pixels[y * in.width + x] = pixel(in, x, y);
  }
  return out;
}

// The stages' pixels as the host computes them (16-bit arithmetic).
inline uint16_t Copy(const Image& in, int64_t x, int64_t y) { return in.At(x, y); }
inline uint16_t Increment(const Image& in, int64_t x, int64_t y) { return static_cast<uint16_t>(in.At(x, y) + 1); }
inline uint16_t Scale(const Image& in, int64_t x, int64_t y) { return static_cast<uint16_t>(in.At(x, y) * 3); }
inline uint16_t ShiftAdd(const Image& in, int64_t x, int64_t y) {
  return static_cast<uint16_t>((in.At(x, y) >> 3) + 5);
}
inline uint16_t Box(const Image& in, int64_t x, int64_t y) {
  int sum = 0;
  for (int64_t dy = -1; dy <= 1; ++dy) {
    for (int64_t dx = -1; dx <= 1; ++dx) sum += in.At(x + dx, y + dy);
  }
  return static_cast<uint16_t>(sum);
}

// A pointwise kernel from `in` to `out` computing `body` (vISA lines from t1, the input pixel, to
// `result`); `lines` go before the buffer declarations (properties).
inline std::string PointwiseKernel(const std::string& name, const std::string& in, const std::string& out,
                                   const std::string& body, const std::string& result, const std::string& lines) {
  return "[" + name + "]\n!visa\n" + lines + ".buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\n" + body + "output.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + result + ";\nterminate.b16;\n";
}

inline std::string CopyKernel(const std::string& name, const std::string& in, const std::string& out,
                              const std::string& lines = "") {
  return PointwiseKernel(name, in, out, "", "t1", lines);
}

inline std::string ScaleKernel(const std::string& name, const std::string& in, const std::string& out,
                               const std::string& lines = "") {
  return PointwiseKernel(name, in, out, "mul.b16 t2 <- t1, 3;\n", "t2", lines);
}

// (in >> 3) + 5.
inline std::string ShiftAddKernel(const std::string& name, const std::string& in, const std::string& out,
                                  const std::string& lines = "") {
  return PointwiseKernel(name, in, out, "shr.b16 t2 <- t1, 3;\nadd.b16 t3 <- t2, 5;\n", "t3", lines);
}

// A 3x3 box sum of `in` into `mid`, then (mid >> 3) + 5 into `out`; `lines` go into both programs.
inline std::string BlurThenShiftAddPipeline(const std::string& in, const std::string& mid, const std::string& out,
                                            const std::string& lines = "") {
  return post_processing_testing::BlurKernel("blur", in, mid, 1, lines) + ShiftAddKernel("scale", mid, out, lines);
}

// The option properties that turn `base` (the device's preset) into `wanted` for a program that
// carries them: one ".property __translator_option_<name>=<value>" line for each option whose value
// differs (the dump folder is never taken from a program).
inline std::string OptionProperties(const translation::TranslatorOptions& base,
                                    const translation::TranslatorOptions& wanted) {
  std::ostringstream base_text, wanted_text;
  base.Print(base_text);
  wanted.Print(wanted_text);
  std::map<std::string, std::string> base_values;
  std::istringstream base_lines(base_text.str());
  for (std::string line; std::getline(base_lines, line);) {
    const size_t space = line.find(' ');
    base_values[line.substr(0, space)] = line.substr(space + 1);
  }
  std::string properties;
  std::istringstream wanted_lines(wanted_text.str());
  for (std::string line; std::getline(wanted_lines, line);) {
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space), value = line.substr(space + 1);
    if (name == "dump_path" || base_values[name] == value) continue;
    properties += ".property __translator_option_" + name + "=" + value + "\n";
  }
  return properties;
}

// The option properties that turn `device`'s compile target's preset into `wanted`.
inline std::string DeviceOptionProperties(const UlxDevice& device, const translation::TranslatorOptions& wanted) {
  return OptionProperties(GetTranslatorPresetForTarget(
                              static_cast<proto::CompilerConfig::TranslatorConfig>(device.compiler_config().second)),
                          wanted);
}

// Options with traversal code and pointer updates (commits and consumes) and nothing more:
// no loop pipelining, sheet reuse or sliding buffers; the affinity mapper or the simple one.
inline translation::TranslatorOptions PointerUpdateOptions(bool affinity_mapper = true) {
  translation::TranslatorOptions options;
  options.enable_sliding_buffer_ = false;
  options.generate_final_pisa_ = true;
  options.insert_traversal_code_ = true;
  options.insert_pointer_updates_ = true;
  options.use_affinity_mapper_ = affinity_mapper;
  options.dump_path_.clear();
  return options;
}

// Option preset `preset` (1 to 6) over full-width line buffers.
inline translation::TranslatorOptions PresetOptions(int preset) {
  translation::TranslatorOptions options;
  options.FromPreset(preset);
  options.enable_sliding_buffer_ = false;
  options.dump_path_.clear();
  return options;
}

// The functional model's images: pixels by (x, y).
inline platform::PixelPort::Image ToModelImage(const Image& image) {
  platform::PixelPort::Image model;
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x) model[{x, y}] = image.At(x, y);
  }
  return model;
}

// The `width` x `height` pixels of a model image; false when one is missing.
inline bool FromModelImage(const platform::PixelPort::Image& model, int64_t width, int64_t height, Image* image) {
  *image = Image{width, height, std::vector<uint16_t>(width * height)};
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const auto it = model.find({x, y});
      if (it == model.end()) return false;
      image->pixels[y * width + x] = static_cast<uint16_t>(it->second);
    }
  }
  return true;
}

}  // namespace host_api_testing

#endif  // IPU_HOST_API_PIXEL_TEST_UTIL_H_
