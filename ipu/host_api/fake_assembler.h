// The assembler of devices whose target asks for no machine code: the "binary" of a program is its
// text, so that a compiled graph can be inspected and saved without an encoder for the device.
#ifndef IPU_HOST_API_FAKE_ASSEMBLER_H_
#define IPU_HOST_API_FAKE_ASSEMBLER_H_

#include "ipu/compiler/assembler/assembler.h"

namespace assembler {

class FakeAssembler : public AssemblerInterface {
 public:
  ~FakeAssembler() override = default;
  // "//<FakeBinaryPisa>\n" and the program's text, padded with line ends to a multiple of 16 bytes,
  // named like the program.
  ProgramBinary Assemble(Program* program) override;
  void SetOptions(const AssemblerOptions&) override {}
  void Initialize() override {}
};

}  // namespace assembler

#endif  // IPU_HOST_API_FAKE_ASSEMBLER_H_
