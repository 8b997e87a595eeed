/*
 * Serializes a program's printed text into bytes in place of encoded instructions.
 */
#include "ipu/host_api/fake_assembler.h"

#include <string>

#include "ipu/compiler/representation/program.h"

namespace assembler {

ProgramBinary FakeAssembler::Assemble(Program* program) {
  ProgramBinary binary;
  binary.name = program->name();
  const std::string text = "//<FakeBinaryPisa>\n" + program->ToString();
  // No terminating zero is copied; 35 characters, for example, then take 13 line ends to reach 48.
  binary.bytes.assign(text.begin(), text.end());
  while (binary.bytes.size() % 16 != 0) binary.bytes.push_back('\n');
  return binary;
}

}  // namespace assembler
