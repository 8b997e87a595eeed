// The encoding tables of one ISA version of the IPU: the code of every mnemonic that can stand in a
// field of a machine word. The assembler and the disassembler each own one set and fill it for the
// ISA version they are configured with; the lookup maps of their lanes are copies made from it.
#ifndef IPU_COMPILER_ASSEMBLER_ASSEMBLER_ENCODING_H_
#define IPU_COMPILER_ASSEMBLER_ASSEMBLER_ENCODING_H_

#include <map>
#include <string>

namespace assembler {

// ISA versions, the values of the hardware description's IsaVersion enumeration.
constexpr int kIsaVersionOskel = 0;
constexpr int kIsaVersionTarvos = 1;
constexpr int kIsaVersionVapora = 2;
constexpr int kIsaVersionBellcourt = 3;

// Whether an ISA version read from a device or a file is one the tables know (0 to 3).
bool IsKnownIsaVersion(int isa_version);

struct EncodingTable {
  std::string name;
  std::map<std::string, int> codes;
};

class EncodingTables {
 public:
  // The nine tables with the names the lookup maps report: "Scalar", "Math", "MAD", "MAD_shift",
  // "Memory", "Register", "Predicate", "Scalar_Register", "Scalar_Predicate"; no rows yet.
  void SetDefaultNames();
  // Replaces the rows of all nine tables with those of `isa_version`; an unknown version stops the
  // program before anything changes.
  void Initialize(int isa_version);

  EncodingTable scalar_;            // scalar-control opcodes of the scalar lane
  EncodingTable math_;              // ALU opcodes of the scalar and math lanes
  EncodingTable mad_;               // multiply-add opcodes
  EncodingTable mad_shift_;         // shift mode of a multiply-add (second opcode field)
  EncodingTable memory_;            // memory-lane opcodes
  EncodingTable register_;          // register names of the math and memory lanes
  EncodingTable predicate_;         // predicate names of the math and memory lanes
  EncodingTable scalar_register_;   // register names of the scalar lane
  EncodingTable scalar_predicate_;  // predicate names of the scalar lane
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_ASSEMBLER_ENCODING_H_
