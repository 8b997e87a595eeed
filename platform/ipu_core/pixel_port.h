// A line-buffer port that keeps every pixel a transfer writes, by pool, line buffer, component and
// buffer coordinates, with no bounds and no flow control: a pixel never written reads 0. The
// functional model's line buffers when compiled programs run on a StencilCore outside the device.
#ifndef PLATFORM_IPU_CORE_PIXEL_PORT_H_
#define PLATFORM_IPU_CORE_PIXEL_PORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "platform/ipu_core/stencil_core.h"

namespace platform {

class PixelPort : public LineBufferPort {
 public:
  // A line buffer by its pool and its number in the pool.
  using Address = std::pair<int32_t, int32_t>;
  // Pixels of component 0 by (x, y).
  using Image = std::map<std::pair<int64_t, int64_t>, int64_t>;

  bool Read(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t* value,
            std::string*) override {
    const auto it = pixels_.find({pool, line_buffer, component, x, y});
    *value = it == pixels_.end() ? 0 : it->second;
    return true;
  }
  bool Write(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t value,
             std::string*) override {
    pixels_[{pool, line_buffer, component, x, y}] = value;
    return true;
  }
  // Writes the image into component 0 of the line buffer.
  void Fill(const Address& line_buffer, const Image& image) {
    for (const auto& entry : image) {
      pixels_[{line_buffer.first, line_buffer.second, 0, entry.first.first, entry.first.second}] = entry.second;
    }
  }
  // Component 0 of the line buffer: every pixel written.
  Image Get(const Address& line_buffer) const {
    Image image;
    for (const auto& [key, value] : pixels_) {
      if (std::get<0>(key) == line_buffer.first && std::get<1>(key) == line_buffer.second && std::get<2>(key) == 0) {
        image[{std::get<3>(key), std::get<4>(key)}] = value;
      }
    }
    return image;
  }

 private:
  std::map<std::tuple<int32_t, int32_t, int64_t, int64_t, int64_t>, int64_t> pixels_;
};

}  // namespace platform

#endif  // PLATFORM_IPU_CORE_PIXEL_PORT_H_
