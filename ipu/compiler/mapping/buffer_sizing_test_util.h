// Test support of line-buffer sizing: small pipelines, 64 columns wide, of input and output DMA
// stages and kernels that step down the rows, with the rows each kernel reads and the order of its
// accesses set by hand.
#ifndef IPU_COMPILER_MAPPING_BUFFER_SIZING_TEST_UTIL_H_
#define IPU_COMPILER_MAPPING_BUFFER_SIZING_TEST_UTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_test_util.h"

namespace sizing_testing {

class SizingFixture : public pipeline_testing::PipelineFixture {
 protected:
  // A DMA stage over rows top..bottom moving `width` x `height` pixels per step; it writes `buffer`
  // (input DMA) or reads it (output DMA).
  PipelineStage* Dma(const std::string& name, const std::string& buffer, bool is_input, int32_t height, int64_t top,
                     int64_t bottom, int32_t width = 64) {
    PipelineStage* stage = AddDma(name, buffer, is_input);
    stage->dma_operation()->transfer_region.width = width;
    stage->dma_operation()->transfer_region.height = height;
    stage->set_image_region(base::ImageRegion(0, 63, top, bottom));
    return stage;
  }
  // A kernel over rows top..bottom stepping `stride_y` rows; one record per (buffer, type).
  PipelineStage* Kernel(const std::string& name, const std::vector<std::pair<std::string, int32_t>>& buffers,
                        int32_t stride_y, int64_t top, int64_t bottom) {
    PipelineStage* stage = AddProgram(name, buffers);
    stage->program()->traversal_method().stride_x = 64;
    stage->program()->traversal_method().stride_y = stride_y;
    stage->set_image_region(base::ImageRegion(0, 63, top, bottom));
    return stage;
  }
  // A buffer over rows top..bottom with its writer and readers.
  PipelineBuffer* Buffer(const std::string& name, PipelineStage* writer, const std::vector<PipelineStage*>& readers,
                         int64_t top, int64_t bottom, int32_t kind = PipelineBuffer::INPUT_OUTPUT) {
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, kind);
    buffer->AddWriter(writer);
    for (PipelineStage* reader : readers) buffer->AddReader(reader);
    buffer->set_image_region(base::ImageRegion(0, 63, top, bottom));
    return buffer;
  }
  // The kernel reads rows low..high of `buffer` around the top of each step.
  static void ReadRows(PipelineStage* kernel, const std::string& buffer, int64_t low, int64_t high) {
    kernel->program()->GetIOBufferWithName(buffer)->in_access_ = BufferAccessRegion{0, 63, low, high, 1};
  }
  // The kernel's accesses in this order, along x and along y.
  static void Order(PipelineStage* kernel, const Program::BufferAccessList& events) {
    Program* program = kernel->program();
    program->set_has_buffer_access_lists(true);
    program->buffer_access_list_1() = events;
    program->buffer_access_list_2() = events;
  }
};

}  // namespace sizing_testing

#endif  // IPU_COMPILER_MAPPING_BUFFER_SIZING_TEST_UTIL_H_
