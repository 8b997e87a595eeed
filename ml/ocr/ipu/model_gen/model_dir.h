// The pieces of a model directory that the detector's and the recognizers' writers share: a stage's
// buffers as its front-end configuration declares them, the text of a stage's test entry, and the
// files of the buffers whose data the model carries.
#ifndef ML_OCR_IPU_MODEL_GEN_MODEL_DIR_H_
#define ML_OCR_IPU_MODEL_GEN_MODEL_DIR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ocr_ipu_model_gen {

// One input or output of a stage, as its test entry declares it (an `input_parameter` or
// `output_parameter`) and fills it (its `input` of the input set; outputs have none).
struct ModelBuffer {
  enum Kind {
    // A buffer each run points at its own data (the configuration loads zeros, which the model
    // drops when it is prepared); every output.
    kRunData,
    // A DRAM input whose data the executor loads from `file` once, when it prepares the model.
    kPreloaded,
    // A host parameter that the job receives as a late parameter: `value` when `values` is empty
    // (the launch count, set again at every run), else the data of `file` (a table).
    kLateParameter,
  };
  std::string name;
  Kind kind = kRunData;
  int width = 1;
  int height = 1;
  int components = 1;
  int components_per_plane = 1;
  // 0: the schema's default (16).
  int bits = 0;
  // Declared with the unsigned numeric type (else the schema's default); a buffer with data always
  // is, as its file holds unsigned values.
  bool is_unsigned = false;
  int64_t value = 0;
  // The components of a buffer with data, component by component, each row by row (component k's
  // (x, y) at k width height + y width + x); every value within `bits` (16 when 0).
  std::vector<uint16_t> values;
  // The file in the model directory that holds `values` (".tmp", as the front end loads it).
  std::string file;
};

// A symbol of a stage's pipeline (EARLY_BOUND unless `late`), and a compiler option of a stage.
struct ModelSymbol {
  std::string name;
  int64_t value = 0;
  bool late = false;
};
struct ModelOption {
  std::string name;
  std::string value;
};

// A kRunData buffer of the geometry.
ModelBuffer RunDataBuffer(const std::string& name, int width, int height, int components, int bits,
                          int components_per_plane = 1);

// A one-value kLateParameter (1 x 1) of that value.
ModelBuffer LateValueParameter(const std::string& name, int64_t value);

std::string Quoted(const std::string& text);

// A program's weights buffer (planes of 16 x 16 unsigned 16-bit values, each as many grids tall as
// the buffer's) as a preloaded input whose values the model directory's `file` holds; weights of
// several components a plane as planes of that many components, each component's values together.
struct LoopedWeightsBuffer;
ModelBuffer WeightsBuffer(const LoopedWeightsBuffer& weights, const std::string& file);

// The test entry of one stage: its name, its pipeline file, its buffers and their data, and the
// symbols and compiler options.
std::string ModelTestText(const std::string& test_name, const std::string& pipeline_file,
                          const std::vector<ModelBuffer>& inputs, const std::vector<ModelBuffer>& outputs,
                          const std::vector<ModelSymbol>& symbols = {},
                          const std::vector<ModelOption>& options = {});

// Empty when `buffer` can be written as declared (its geometry, and its values: as many as its
// components, each within its bits); otherwise why not.
std::string CheckModelBuffer(const ModelBuffer& buffer);

// Writes `text` to `path`; false when the file cannot be written whole.
bool WriteText(const std::string& path, const std::string& text);

// Writes the values of `buffer` (which CheckModelBuffer accepts) to `path` as a ".tmp" image of its
// geometry; false when the file cannot be written.
bool WriteBufferFile(const std::string& path, const ModelBuffer& buffer);

// Writes the files of the buffers with data among `buffers` into `folder`: empty when written,
// otherwise "cannot write " and the path.
std::string WriteBufferFiles(const std::string& folder, const std::vector<ModelBuffer>& buffers);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_MODEL_DIR_H_
