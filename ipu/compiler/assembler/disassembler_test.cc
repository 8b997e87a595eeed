// The disassembler and its lane decoders: words assembled from text or built field by field come
// back as text that reads and assembles to the same bytes.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/assembler/disassembler.h"

namespace assembler {
namespace {

using assembler_testing::AssembleToBits;
using assembler_testing::AssembleWordText;
using assembler_testing::Literal;
using assembler_testing::PisaProgram;
using assembler_testing::WordFields;
using parser_testing::ParsedPipeline;

// A word of all-nop lanes with `fields` (labels of WordFields) set.
std::string BuildWord(const std::map<std::string, int>& fields) {
  std::map<std::string, int> all = {{"Sop0", 63}, {"Sop1", 63}, {"Sd0", 15}, {"Sd1", 15}, {"Ss0", 15},
                                    {"Ss1", 15},  {"Ss2", 15},  {"Ss3", 15}, {"Ss4", 15}, {"Vop0", 63},
                                    {"Vop1", 63}, {"Vd0", 13},  {"Vd1", 13}, {"Vs0", 13}, {"Vs1", 13},
                                    {"Vs2", 13},  {"Vs3", 13},  {"Mop", 15}, {"Md0", 13}, {"Ms0", 13}};
  for (const auto& field : fields) all[field.first] = field.second;
  std::string word(128, '0');
  for (const auto& field : all) {
    const std::pair<int, int>& place = WordFields().at(field.first);
    SetBits(EncodeValue(field.second, place.second), place.first, &word);
  }
  return word;
}

std::string DisassembleBits(const std::string& bits, int isa_version, bool reverse = false) {
  Disassembler disassembler;
  AssemblerOptions options;
  options.isa_version = isa_version;
  options.reverse_bytes = reverse;
  disassembler.SetOptions(options);
  disassembler.Initialize();
  return disassembler.DisassembleToText("k", bits);
}

// Disassembles `bits`, reads the text back and assembles it again; an empty string when all agree,
// else what went wrong with the word's bytes and both texts.
std::string RoundTripError(const std::string& bits, int isa_version, bool reverse = false) {
  const std::string text = DisassembleBits(bits, isa_version, reverse);
  ParsedPipeline pipeline(text);
  std::string bytes;
  for (uint8_t byte : BitStringToBytes(bits)) bytes += std::to_string(byte) + " ";
  if (!pipeline.ok()) return "does not read: " + pipeline.error() + "\nbytes: " + bytes + "\ntext:\n" + text;
  AssemblerOptions options;
  options.reverse_bytes = reverse;
  options.allow_undefined_symbols = true;
  const std::string again = AssembleToBits(pipeline.program(), isa_version, options);
  if (again == bits) return "";
  const std::string again_text = again.size() == bits.size() ? DisassembleBits(again, isa_version, reverse) : "";
  return "assembles differently\nbytes: " + bytes + "\ntext:\n" + text + "\nagain:\n" + again_text;
}

TEST(DisassemblerTest, Probe) {
  for (int isa = 0; isa < 4; ++isa) {
    const std::string nop = AssembleWordText("nop | nop | nop | nop", isa);
    EXPECT_EQ(RoundTripError(nop, isa), "") << isa;
    EXPECT_EQ(RoundTripError(BuildWord({}), isa), "") << isa;
    std::cerr << DisassembleBits(nop, isa);
  }
}

}  // namespace
}  // namespace assembler
