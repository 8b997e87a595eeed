// Test support of the text-form tests: pipelines read from text that free what they read.
#ifndef IPU_COMPILER_REPRESENTATION_PARSER_TEST_UTIL_H_
#define IPU_COMPILER_REPRESENTATION_PARSER_TEST_UTIL_H_

#include <sstream>
#include <string>

#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

namespace parser_testing {

// A pipeline read from `text`. Its programs, and every operand they hold, go with it.
class ParsedPipeline {
 public:
  explicit ParsedPipeline(const std::string& text) { ok_ = ParsePipelineFromString(text, &pipeline_, &error_); }
  ~ParsedPipeline() {
    for (PipelineStage* stage : pipeline_.compute_stages()) DeleteProgramAndOperands(stage->program());
  }
  ParsedPipeline(const ParsedPipeline&) = delete;
  ParsedPipeline& operator=(const ParsedPipeline&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  Pipeline& pipeline() { return pipeline_; }
  size_t size() const { return pipeline_.stages().size(); }
  Program* program(size_t index = 0) const { return pipeline_.stages().at(index)->program(); }
  // The pipeline text, as the reader takes it back.
  std::string Text() const {
    std::ostringstream os;
    pipeline_.WritePipelineText(os, false);
    return os.str();
  }

 private:
  Pipeline pipeline_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace parser_testing

#endif  // IPU_COMPILER_REPRESENTATION_PARSER_TEST_UTIL_H_
