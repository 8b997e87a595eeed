// Test support of the assembler tests: single words assembled from the text form and read back
// field by field.
#ifndef IPU_COMPILER_ASSEMBLER_ASSEMBLER_TEST_UTIL_H_
#define IPU_COMPILER_ASSEMBLER_ASSEMBLER_TEST_UTIL_H_

#include <map>
#include <string>
#include <utility>

#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/representation/parser_test_util.h"

namespace assembler_testing {

// A death-test pattern that matches `text` anywhere in the output: regex characters are escaped.
inline std::string Literal(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Word positions (offset, width) of the fields, written out from the layout table: 9 padding bits;
// the scalar lane from 9 (mode bits Sc, Ma, 32; two 6-bit opcodes; two destinations and five
// sources of 4 bits); the math lane from 52 (mode bits Vm, 32; two opcodes; two destinations and
// four sources); the memory lane from 90 (opcode, destination, source of 4 bits); the immediate
// from 102 and the memory immediate from 118.
inline const std::map<std::string, std::pair<int, int>>& WordFields() {
  static const std::map<std::string, std::pair<int, int>> fields = {
      {"Padding", {0, 9}}, {"Sc", {9, 1}},    {"Ma", {10, 1}},   {"S32", {11, 1}},  {"Sop0", {12, 6}},
      {"Sop1", {18, 6}},   {"Sd0", {24, 4}},  {"Sd1", {28, 4}},  {"Ss0", {32, 4}},  {"Ss1", {36, 4}},
      {"Ss2", {40, 4}},    {"Ss3", {44, 4}},  {"Ss4", {48, 4}},  {"Vm", {52, 1}},   {"V32", {53, 1}},
      {"Vop0", {54, 6}},   {"Vop1", {60, 6}}, {"Vd0", {66, 4}},  {"Vd1", {70, 4}},  {"Vs0", {74, 4}},
      {"Vs1", {78, 4}},    {"Vs2", {82, 4}},  {"Vs3", {86, 4}},  {"Mop", {90, 4}},  {"Md0", {94, 4}},
      {"Ms0", {98, 4}},    {"Imm", {102, 16}}, {"MemImm", {118, 10}},
  };
  return fields;
}

// The value of a field of a 128-character word string.
inline int Field(const std::string& word, const std::string& label) {
  const std::pair<int, int>& field = WordFields().at(label);
  return assembler::DecodeValue(assembler::GetBits(word, field.first, field.second));
}

// A pISA program of `words` (one VLIW word per line) with the header the text reader needs.
inline std::string PisaProgram(const std::string& words, const std::string& header = "") {
  return "[k]\n!pisa\n" + header + words;
}

// The bit string of a program's binary, assembled for `isa_version` with `options`.
inline std::string AssembleToBits(Program* program, int isa_version, assembler::AssemblerOptions options = {}) {
  options.isa_version = isa_version;
  assembler::Assembler assembler(isa_version);
  assembler.SetOptions(options);
  assembler.Initialize();
  return assembler::BytesToBitString(assembler.Assemble(program).bytes);
}

// One word read from text and assembled; empty when the text does not read.
inline std::string AssembleWordText(const std::string& word, int isa_version, assembler::AssemblerOptions options = {}) {
  parser_testing::ParsedPipeline pipeline(PisaProgram(word + ";\n"));
  if (!pipeline.ok()) return "";
  return AssembleToBits(pipeline.program(), isa_version, options);
}

}  // namespace assembler_testing

#endif  // IPU_COMPILER_ASSEMBLER_ASSEMBLER_TEST_UTIL_H_
