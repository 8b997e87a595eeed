// Test support of the pipeline post-processing tests: small vISA kernels as text, and pipelines read
// from text with load and store DMA stages added by buffer name.
#ifndef IPU_COMPILER_MAPPING_POST_PROCESSING_TEST_UTIL_H_
#define IPU_COMPILER_MAPPING_POST_PROCESSING_TEST_UTIL_H_

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/hardware_setup.h"

namespace post_processing_testing {

template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// A pointwise kernel named `name` that reads `in` and writes `out`; `lines` are extra directives.
inline std::string Kernel(const std::string& name, const std::string& in, const std::string& out,
                          const std::string& lines = "") {
  return "[" + name + "]\n!visa\n" + lines + ".buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 t2 <- t1, 1;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
}

// A kernel that reads `in` at an x offset of `left` for the sheets that start left of x = `split`
// and `right` for the others, adds 1 and writes `out` (a gather when the offsets are more than 128
// pixels apart); `lines` are extra directives.
inline std::string GatherKernel(const std::string& name, const std::string& in, const std::string& out,
                                const std::string& lines = "", int split = 8, int left = -100, int right = 100) {
  const std::string bounds = "[" + std::to_string(std::min(left, right)) + ".." + std::to_string(std::max(left, right)) + "]";
  return "[" + name + "]\n!visa\n" + lines + ".buffer " + in + " IN[0].b16 1/1:1/1 " + bounds +
         "[0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "slt.s.b16 sp1 <- sx, " + std::to_string(split) + ";\nsel.s.b16 st0 <- sp1, " + std::to_string(left) + ", " +
         std::to_string(right) + ";\ninput.b16 t1 <- " + in + ", x, 1, st0, 1, y, 1, 0, 1, 0;\nadd.b16 t2 <- t1, 1;\n"
         "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
}

// A kernel that sums `in` over the offsets [-radius, radius] in x and y (a blur for radius 1), read at
// scale/divisor `ratio` in x ("1/1" or e.g. "2/3"), and writes the sum to `out`.
inline std::string BlurKernel(const std::string& name, const std::string& in, const std::string& out, int radius,
                              const std::string& lines = "", int scale_x = 1, int divisor_x = 1) {
  const std::string r = std::to_string(radius);
  const std::string ratio = std::to_string(scale_x) + "/" + std::to_string(divisor_x);
  std::string text = "[" + name + "]\n!visa\n" + lines + ".buffer " + in + " IN[0].b16 " + ratio + ":1/1 [-" + r + ".." +
                     r + "][-" + r + ".." + r + "][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
                     " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  std::string sum = "0";
  int temp = 1;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const std::string t = "t" + std::to_string(temp++);
      text += "input.b16 " + t + " <- " + in + ", x, " + std::to_string(scale_x) + ", " + std::to_string(dx) + ", " +
              std::to_string(divisor_x) + ", y, 1, " + std::to_string(dy) + ", 1, 0;\n";
      const std::string s = "t" + std::to_string(temp++);
      text += "add.b16 " + s + " <- " + sum + ", " + t + ";\n";
      sum = s;
    }
  }
  return text + "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate.b16;\n";
}

// One plane of a buffer that a kernel reads or writes at offset 0.
struct PlaneAccess {
  std::string buffer;
  int plane = 0;
};

// A kernel named `name` that sums its reads and writes the sum to each of `writes`.
inline std::string SumKernel(const std::string& name, const std::vector<PlaneAccess>& reads,
                             const std::vector<PlaneAccess>& writes) {
  std::string text = "[" + name + "]\n!visa\n";
  std::string sum = "0";
  int temp = 1;
  for (const PlaneAccess& read : reads) {
    const std::string t = "t" + std::to_string(temp++);
    const std::string s = "t" + std::to_string(temp++);
    text += "input.b16 " + t + " <- " + read.buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(read.plane) +
            ";\nadd.b16 " + s + " <- " + sum + ", " + t + ";\n";
    sum = s;
  }
  for (const PlaneAccess& write : writes) {
    text += "output.b16 " + write.buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(write.plane) + " <- " + sum +
            ";\n";
  }
  return text + "terminate.b16;\n";
}

// Pixels of images by buffer name: (plane, x, y) -> value.
using PlaneImages = std::map<std::string, std::map<std::tuple<int64_t, int64_t, int64_t>, int64_t>>;

// Runs the compute stages of a connected pipeline in topological order on the stencil core, each
// over the 3 x 3 sheets around the origin at buffer coordinates
// (translation::testing::RunSheetsAroundOrigin): a stage reads the images of its input buffers as
// the stages before it wrote them (`source_pixel` of plane 0 for `source`, three sheets around the
// origin), and what it writes is added to the images. Every image the stages wrote, by name.
inline PlaneImages RunPipelineStages(const StencilProcessorDescription& d, const Pipeline& pipeline,
                                     const std::string& source,
                                     const std::function<int64_t(int64_t x, int64_t y)>& source_pixel) {
  PlaneImages images;
  auto& input = images[source];
  for (int64_t y = -2 * d.simd_height_; y < 3 * d.simd_height_; ++y) {
    for (int64_t x = -2 * d.simd_width_; x < 3 * d.simd_width_; ++x) input[{0, x, y}] = source_pixel(x, y);
  }
  for (const PipelineStage* stage : pipeline.topological_order()) {
    if (!stage->IsComputeStage()) continue;
    const Program& program = *stage->program();
    std::unique_ptr<platform::StencilCore> core = translation::testing::RunSheetsAroundOrigin(
        d, program, [](Program*) { return std::map<int64_t, int64_t>(); },
        [&](const Program& runnable, platform::StencilCore* c) {
          for (const InputOutputBuffer& record : runnable.io_buffers()) {
            if (record.type_ != IO_INPUT || images.count(record.name_) == 0) continue;
            for (const auto& [key, value] : images.at(record.name_)) {
              const auto& [plane, x, y] = key;
              const int64_t component = plane - record.min_z_;
              if (component < 0 || component >= 1024) continue;
              c->input_memory().Set(static_cast<uint32_t>(1024 * record.buffer_id_ + component),
                                    static_cast<uint32_t>(x), static_cast<uint32_t>(y), value);
            }
          }
        });
    if (core == nullptr) return {};
    for (const auto& [key, value] : core->output_memory().values()) {
      const auto& [index, x, y] = key;
      for (const InputOutputBuffer& record : program.io_buffers()) {
        if (record.type_ != IO_OUTPUT || record.buffer_id_ != index / 1024) continue;
        images[record.name_][{index % 1024 + record.min_z_, static_cast<int32_t>(x), static_cast<int32_t>(y)}] = value;
      }
    }
  }
  images.erase(source);
  return images;
}

// The names of `stages`, in order.
inline std::vector<std::string> StageNames(const std::vector<PipelineStage*>& stages) {
  std::vector<std::string> names;
  for (const PipelineStage* stage : stages) names.push_back(stage->name());
  return names;
}

// A pipeline read from text with DMA stages added by name and connected.
class DmaPipeline {
 public:
  explicit DmaPipeline(const std::string& text) : parsed_(text) { EXPECT_TRUE(parsed_.ok()) << parsed_.error(); }
  // A transfer of w x h pixels of `planes` planes at (x, y) that loads (is_input) or stores `buffer`.
  void AddDma(const std::string& buffer, bool is_input, int32_t x, int32_t y, int64_t w, int64_t h,
              int64_t planes = 1) {
    operations_.push_back(CreateDmaOperation((is_input ? "load_" : "store_") + buffer));
    DmaOperation* operation = operations_.back().get();
    operation->output_name = is_input ? buffer : "";
    operation->input_name = is_input ? "" : buffer;
    operation->origin_x = x;
    operation->origin_y = y;
    operation->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create(w, h, planes, 16));
    pipeline().CreateDmaStage(operation);
  }
  DmaOperation* Operation(const std::string& name) { return Stage(name)->dma_operation(); }
  // Connects the stages and sets the traversal strides of 16 x 16 stencil processors.
  void Connect() {
    pipeline().ConnectStages();
    IpuDescription description;
    description.stp_desc.simd_width_ = 16;
    description.stp_desc.simd_height_ = 16;
    pipeline().SetTraversalStrides(description, translation::TranslatorOptions());
  }
  Pipeline& pipeline() { return parsed_.pipeline(); }
  std::string Region(const std::string& buffer) { return Text(pipeline().FindBufferByName(buffer)->image_region()); }
  PipelineStage* Stage(const std::string& name) {
    for (PipelineStage* stage : pipeline().stages()) {
      if (stage->name() == name) return stage;
    }
    ADD_FAILURE() << name;
    return nullptr;
  }

 private:
  parser_testing::ParsedPipeline parsed_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
};

}  // namespace post_processing_testing

#endif  // IPU_COMPILER_MAPPING_POST_PROCESSING_TEST_UTIL_H_
