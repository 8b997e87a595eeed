// A model directory of the text-line recognizer's geometry for tests, for one script class.
//
// Stage 0 (the CNN) reads "__INOUT0", 16 lines of 2688 bytes as 16 planes of 32 x 42 16-bit
// components (line n is plane n: component (x, r) is the byte pair at 64 r + 2 x of the line), and
// writes "__INOUT10", 16 planes of 32 x 28: plane n, row t, column c is component (c, t) of line n
// plus the stage's late-bound value. Stage 1 (the LSTM) has one input and one output per replica,
// named as the class names them: the input is a chunk of the CNN output (8 planes of 32 x 28, half a
// CNN output), the output 32 x 224 16-bit components with row 8 t + j holding step t of line j of the
// chunk: value c of it is plane j, row t, column c of the input plus t plus the stage's late-bound
// value. Both stages have the late-bound parameter "__brenmoor_preload_buffer0" and the same symbol
// and compiler option, as the installed graphs have. So value c of step
// t of line n in the caller's output is
//   (component (c, t) of line n + late of job 0 + t + late of job 1) mod 65536,
// and every line, step and value of a run shows where it came from.
#ifndef ML_OCR_IPU_TESTING_RECOGNIZER_TEST_MODEL_H_
#define ML_OCR_IPU_TESTING_RECOGNIZER_TEST_MODEL_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"

namespace ocr_recognizer_testing {

constexpr int kCnnLines = 16;
constexpr int kReplicaLines = 8;
constexpr int kSteps = 28;
constexpr int kValues = 32;
// One line as the CNN reads it: 42 rows of 32 components.
constexpr int kLineRows = 42;

inline std::string BufferRange() { return " [0..4294967295][0..4294967295] -1 -1 16\n"; }

// The CNN stage's program (see the head of this file).
inline std::string RecognizerCnnProgram() {
  std::string text = "[cnn]\n!visa\n";
  text += ".buffer __INOUT0 IN[0].b16 1/1:1/1 [0..0][0..0][0..15]" + BufferRange();
  text += ".buffer __INOUT10 OUT[1].b16 1/1:1/1 [0..0][0..0][0..15]" + BufferRange();
  text += ".buffer __brenmoor_preload_buffer0 CONST[2].b16 1/1:1/1 [0..0][0..0][0..0]" + BufferRange();
  text += "ldc.b16 st1 <- __brenmoor_preload_buffer0, 0;\n";
  for (int p = 0; p < kCnnLines; ++p) {
    const std::string in = "t" + std::to_string(1 + p), sum = "t" + std::to_string(20 + p);
    text += "input.b16 " + in + " <- __INOUT0, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(p) + ";\n";
    text += "add.b16 " + sum + " <- " + in + ", st1;\n";
    text += "output.b16 __INOUT10, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(p) + " <- " + sum + ";\n";
  }
  return text + "terminate.b16;\n";
}

// The LSTM stage's program for the replicas' buffer names (see the head of this file). It runs over
// the 32 x 28 grid of the steps and writes each step of the 8 lines of a chunk as a column of 8 rows.
inline std::string RecognizerLstmProgram(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs) {
  const int replicas = static_cast<int>(inputs.size());
  std::string text = "[lstm]\n!visa\n";
  for (int r = 0; r < replicas; ++r) {
    text += ".buffer " + inputs[r] + " IN[" + std::to_string(r) + "].b16 1/1:1/1 [0..0][0..0][0..7]" + BufferRange();
  }
  for (int r = 0; r < replicas; ++r) {
    text += ".buffer " + outputs[r] + " OUT[" + std::to_string(replicas + r) + "].b16 1/1:8/1 [0..0][0..7][0..0]" +
            BufferRange();
  }
  text += ".buffer __brenmoor_preload_buffer0 CONST[" + std::to_string(2 * replicas) +
          "].b16 1/1:1/1 [0..0][0..0][0..0]" + BufferRange();
  // t1: the step (y) plus the late-bound value.
  text += "ldc.b16 st1 <- __brenmoor_preload_buffer0, 0;\nadd.b16 t1 <- y, st1;\n";
  for (int r = 0; r < replicas; ++r) {
    for (int j = 0; j < kReplicaLines; ++j) {
      const std::string in = "t" + std::to_string(10 + 20 * r + 2 * j), sum = "t" + std::to_string(11 + 20 * r + 2 * j);
      text += "input.b16 " + in + " <- " + inputs[r] + ", x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(j) + ";\n";
      text += "add.b16 " + sum + " <- " + in + ", t1;\n";
      text += "output.b16 " + outputs[r] + ", x, 1, 0, 1, y, 8, " + std::to_string(j) + ", 1, 0 <- " + sum + ";\n";
    }
  }
  return text + "terminate.b16;\n";
}

// The two-stage configuration; it names the programs `prefix` + "_cnn.visa" and `prefix` + "_lstm.visa".
inline std::string RecognizerTestConfig(const std::string& prefix, const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& outputs) {
  const std::string late_parameter = "  input_parameter { name: \"__brenmoor_preload_buffer0\" width: 1 height: 1 }\n";
  const std::string late_value = "  input { name: \"__brenmoor_preload_buffer0\" value: 1 }\n";
  // The same symbols and compiler options in both stages.
  const std::string symbols = "  symbol { name: \"__lines_per_chunk\" value: 8 }\n";
  const std::string options = " compiler_option { name: \"emulate_upsample\" value: \"1\" }\n";
  std::string config =
      "test {\n name: \"cnn\"\n pipeline {\n  isa_filename: \"" + prefix + "_cnn.visa\"\n"
      "  input_parameter { name: \"__INOUT0\" width: 32 height: 42 components: 16 }\n" +
      late_parameter +
      "  output_parameter { name: \"__INOUT10\" width: 32 height: 28 components: 16 }\n" +
      symbols + " }\n input_set {\n  input { name: \"__INOUT0\" pattern: XYZ }\n" + late_value + " }\n" + options +
      "}\n";
  std::string lstm_inputs, lstm_outputs, lstm_data;
  for (size_t r = 0; r < inputs.size(); ++r) {
    lstm_inputs += "  input_parameter { name: \"" + inputs[r] + "\" width: 32 height: 28 components: 8 }\n";
    lstm_outputs += "  output_parameter { name: \"" + outputs[r] + "\" width: 32 height: 224 }\n";
    lstm_data += "  input { name: \"" + inputs[r] + "\" pattern: XYZ }\n";
  }
  config += "test {\n name: \"lstm\"\n pipeline {\n  isa_filename: \"" + prefix + "_lstm.visa\"\n" + lstm_inputs +
            late_parameter + lstm_outputs + symbols + " }\n input_set {\n" + lstm_data + late_value + " }\n" + options +
            "}\n";
  return config;
}

// Writes the configuration file `config_file_name` for the replicas' buffer names and its programs
// (named after the file) into the existing folder `dir`; false when a file cannot be written.
inline bool WriteRecognizerTestModel(const std::string& dir, const std::string& config_file_name,
                                     const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  const std::string prefix = config_file_name.substr(0, config_file_name.find('.'));
  std::ofstream cnn(dir + "/" + prefix + "_cnn.visa");
  cnn << RecognizerCnnProgram();
  std::ofstream lstm(dir + "/" + prefix + "_lstm.visa");
  lstm << RecognizerLstmProgram(inputs, outputs);
  std::ofstream config(dir + "/" + config_file_name);
  config << RecognizerTestConfig(prefix, inputs, outputs);
  return static_cast<bool>(cnn) && static_cast<bool>(lstm) && static_cast<bool>(config);
}

// Writes the test models of the three script classes into the existing folder `dir`, each with the
// replicas' buffer names the installed graphs have; false when a file cannot be written.
inline bool WriteRecognizerTestModels(const std::string& dir) {
  return WriteRecognizerTestModel(dir, tessarel_nn::OcrRecognizerIpuLatin::ConfigFileName(),
                                  {"__INOUT0", "__INOUT10", "__INOUT20", "__INOUT30"},
                                  {"__INOUT16", "__INOUT56", "__INOUT36", "__INOUT76"}) &&
         WriteRecognizerTestModel(dir, tessarel_nn::OcrRecognizerIpuJa::ConfigFileName(), {"__INOUT0", "__INOUT10"},
                                  {"__INOUT30", "__INOUT40"}) &&
         WriteRecognizerTestModel(dir, tessarel_nn::OcrRecognizerIpuZh::ConfigFileName(), {"__INOUT0", "__INOUT10"},
                                  {"__INOUT30", "__INOUT40"});
}

// The model's value c of step t for `line` (2688 bytes) with the late-bound values of both jobs.
inline uint16_t ExpectedRecognizerValue(const uint8_t* line, int t, int c, int cnn_late, int lstm_late) {
  const int component = line[64 * t + 2 * c] | (line[64 * t + 2 * c + 1] << 8);
  return static_cast<uint16_t>(component + cnn_late + t + lstm_late);
}

}  // namespace ocr_recognizer_testing

#endif  // ML_OCR_IPU_TESTING_RECOGNIZER_TEST_MODEL_H_
