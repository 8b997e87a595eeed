/*
 * Forwards the public parsing functions to isa_reader, which does the reading and keeps the error
 * text, and adds a fatal variant for texts that must hold one program.
 */
#include "ipu/compiler/representation/parser_util.h"

#include <iostream>

#include "base/logging.h"
#include "ipu/compiler/representation/isa_reader.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

bool ParsePipelineFromString(const std::string& program_string, Pipeline* pipeline) {
  // Without an error pointer, the text is available only through GetPipelineParseError.
  return isa_reader::Parse(program_string, pipeline, nullptr);
}

bool ParsePipelineFromString(const std::string& program_string, Pipeline* pipeline, std::string* error) {
  return isa_reader::Parse(program_string, pipeline, error);
}

std::string GetPipelineParseError() { return isa_reader::LastError(); }

Program* ParseProgramFromString(const std::string& program_string) {
  Pipeline pipeline;
  std::string error;
  if (!ParsePipelineFromString(program_string, &pipeline, &error)) {
    std::cerr << program_string << "\n" << error << "\n";
    std::cerr.flush();
    CHECK(false);
  }
  CHECK(pipeline.stages().size() == 1);
  // The stage does not own its program, which goes to the caller with the pipeline gone.
  return pipeline.stages()[0]->program();
}

void AddAddressOperands(Operand* base, Operand* multiplier, Operand* addend, Operand* divisor) {
  // Constants for missing parts come from the program being read, so one must exist.
  CHECK(isa_reader::ReadingProgram() != nullptr) << "No program is being read";
  // The order matters: [t2+t4] lacks a multiplier and divisor and becomes t2, 1, t4, 1.
  isa_reader::AppendAddress({base, multiplier, addend, divisor});
}
