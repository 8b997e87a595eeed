// Reading the text form of programs and pipelines (vISA and pISA).
//
// A text holds one or more programs; each program read becomes a compute stage of the pipeline
// that the caller passes in. The reader keeps process-wide state, so every parse holds one
// process-wide lock: parses from several threads run one after another.
#ifndef IPU_COMPILER_REPRESENTATION_PARSER_UTIL_H_
#define IPU_COMPILER_REPRESENTATION_PARSER_UTIL_H_

#include <string>

class Operand;
class Pipeline;
class Program;

// Reads `program_string` into `pipeline` (not null): each program read is appended as a compute
// stage, whose program then belongs to the caller. True when the whole text was read without
// error; the pipeline's operand table is then rebuilt. On failure the error text says what went
// wrong ("Line <n>: <message>" per error, joined without separator); the pipeline keeps the
// programs completed before the first error, and nothing of the program being read is left.
bool ParsePipelineFromString(const std::string& program_string, Pipeline* pipeline);

// The error text of the most recent parse (empty after a successful one).
std::string GetPipelineParseError();

// ParsePipelineFromString, with the error text of this very parse in `error` (when not null).
bool ParsePipelineFromString(const std::string& program_string, Pipeline* pipeline, std::string* error);

// Reads a text that must hold exactly one program and returns it; the caller owns it. The text
// comes from the compiler itself: an error is fatal, after the text and the error were written to
// standard error.
Program* ParseProgramFromString(const std::string& program_string);

// Appends an address (base, multiplier, addend, divisor) to the reader's operand list, with the
// current program's constants 1, 0 and 1 for a missing (null) multiplier, addend or divisor.
// Only meaningful while a parse runs (the reader's address shorthand uses it).
void AddAddressOperands(Operand* base, Operand* multiplier, Operand* addend, Operand* divisor);

#endif  // IPU_COMPILER_REPRESENTATION_PARSER_UTIL_H_
