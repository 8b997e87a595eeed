// Test support: a small compiled pipeline read from the compiler's text form, with DMA stages,
// access regions, iterations, a late-bound scale, an alignment, a DMA split and padding, as saved
// graphs carry them.
#ifndef IPU_HOST_API_PIPELINE_GRAPH_TEST_UTIL_H_
#define IPU_HOST_API_PIPELINE_GRAPH_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

namespace host_api_testing {

// load -> in -> blur (keeps a running sum in acc) -> a -> tone (with a lookup table nothing writes,
// so it is not placed on the IPU) -> out -> store. blur reads three planes of `in` and writes `a` at
// twice the width and half the height.
class TestPipeline {
 public:
  // Reads the pipeline and connects its stages; false (with the reader's error) on a parse error.
  bool Build(std::string* error = nullptr) {
    std::string parse_error;
    if (!ParsePipelineFromString(Text(), &pipeline, &parse_error)) {
      if (error != nullptr) *error = parse_error;
      return false;
    }
    for (PipelineStage* stage : pipeline.stages()) programs.emplace_back(stage->program());
    AddDma("load", "__in", true, 3);
    AddDma("store", "__out", false, 1);
    pipeline.ConnectStages();
    Program* blur = programs[0].get();
    blur->SetStartAddressAlignment({4, 2, 1, 0});
    InputOutputBuffer* in = blur->GetIOBufferWithName("__in");
    in->in_access_ = {-1, 17, -2, 9, 5};
    in->input_access_iteration_ = 3;
    InputOutputBuffer* a = blur->GetIOBufferWithName("__a");
    a->out_access_ = {0, 31, 0, 3, 2};
    a->output_access_iteration_ = 1;
    programs[1]->GetIOBufferWithName("__a")->scale_factor_y_.SetLateBound("__scale");
    DmaOperation* load = pipeline.FindDmaStageByName("load")->dma_operation();
    load->split_width = 64;
    load->split_boundary = 16;
    load->num_dimensions = 3;
    pipeline.FindBufferByName("__a")->set_cloned(true);
    PaddingParameter padding;
    padding.method = PADDING_PERIODIC;
    padding.value_or_period = 2;
    padding.padding_region = base::ImageRegion(-2, 33, -1, 9);
    pipeline.FindBufferByName("__in")->SetPadding(padding);
    return true;
  }

  // Declared first so that the pipeline, which points to them, goes first.
  std::vector<std::unique_ptr<Program>> programs;
  std::vector<std::unique_ptr<DmaOperation>> operations;
  Pipeline pipeline;

 private:
  // A record line of the pipeline text.
  static std::string Record(const std::string& name, const std::string& type, int index, const std::string& scaling,
                            const std::string& offsets) {
    return ".buffer __" + name + " " + type + "[" + std::to_string(index) + "].b16 " + scaling + " " + offsets +
           " -1 -1 16\n";
  }
  static std::string Text() {
    const std::string unbounded = "[0..4294967295][0..4294967295]";
    return "[blur]\n!pisa\n" + Record("in", "IN", 0, "1/1:1/1", "[-1..1][-2..2][0..2]" + unbounded) +
           Record("acc", "ACCUM", 1, "1/1:1/1", "[0..0][0..0][0..0][0..0][0..0]") +
           Record("a", "OUT", 2, "2/1:1/2", "[0..0][0..0][0..0][0..1][-1..0]") + "nop.b16                  ;\n" +
           "[tone]\n!pisa\n" + Record("a", "IN", 0, "1/1:1/1", "[0..0][-1..1][0..0]" + unbounded) +
           Record("lut", "LUT", 1, "1/1:1/1", "[0..0][0..0][0..0]" + unbounded) +
           Record("out", "OUT", 2, "1/1:1/1", "[0..0][0..0][0..0][0..0][0..0]") + "nop.b16                  ;\n";
  }
  // An input DMA writing `buffer` of `components` components, or an output DMA reading it.
  void AddDma(const std::string& name, const std::string& buffer, bool is_input, int64_t components) {
    operations.push_back(CreateDmaOperation(name));
    DmaOperation* operation = operations.back().get();
    operation->output_name = is_input ? buffer : "";
    operation->input_name = is_input ? "" : buffer;
    operation->buffer = std::make_unique<BufferDescription>();
    operation->buffer->components_per_plane_ = components;
    pipeline.CreateDmaStage(operation);
  }
};

}  // namespace host_api_testing

#endif  // IPU_HOST_API_PIPELINE_GRAPH_TEST_UTIL_H_
