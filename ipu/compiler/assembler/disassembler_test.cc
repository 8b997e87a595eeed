// The disassembler and its lane decoders: words assembled from text or built field by field come
// back as text that reads and assembles to the same bytes.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/representation/program.h"

namespace assembler {
namespace {

using assembler_testing::AssembleToBits;
using assembler_testing::AssembleWordText;
using assembler_testing::Literal;
using assembler_testing::PisaProgram;
using assembler_testing::WordFields;
using parser_testing::ParsedPipeline;

// A disassembled program, deleted with its operands.
struct ProgramDeleter {
  void operator()(Program* program) const { DeleteProgramAndOperands(program); }
};
using OwnedProgram = std::unique_ptr<Program, ProgramDeleter>;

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

// With `sink` a decode failure gives "decode failed: " and its text; without, it stops.
std::string DisassembleBits(const std::string& bits, int isa_version, bool reverse = false, bool sink = true) {
  Disassembler disassembler;
  AssemblerOptions options;
  options.isa_version = isa_version;
  options.reverse_bytes = reverse;
  disassembler.SetOptions(options);
  disassembler.Initialize();
  std::string failure;
  if (sink) disassembler.SetFailureSink([&failure](const std::string& text) { failure = text; });
  const std::string text = disassembler.DisassembleToText("k", bits);
  return text.empty() ? "decode failed: " + failure : text;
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

// Every opcode of every table in each lane mode where it stands, every MAD shift, every register
// and predicate name, for every ISA version, in plain and reversed byte order.
using Fields = std::map<std::string, int>;

std::vector<Fields> TableWords(int isa) {
  EncodingTables tables;
  tables.SetDefaultNames();
  tables.Initialize(isa);
  std::vector<Fields> words;
  for (const auto& row : tables.math_.codes) {
    const std::string& name = row.first;
    const int code = row.second;
    const bool unary = name == "abs" || name == "clz" || name == "mov" || name == "not" || name == "popc" || name == "pnot";
    if (name == "nop" || name == "divit" || name.rfind("sel", 0) == 0 || name.rfind("satu", 0) == 0) continue;
    words.push_back(Fields({{"Vop0", code}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", unary ? 13 : 7}}));
    words.push_back(Fields({{"Sop0", code}, {"Sd0", 1}, {"Ss0", 2}, {"Ss1", unary ? 15 : 3}}));
  }
  for (const auto& row : tables.mad_.codes) {
    if (row.first == "nop") continue;
    const bool two_outputs = row.first.find("w") != std::string::npos;
    const bool wide_accumulator = row.first.find("ww") != std::string::npos;
    for (const auto& shift : tables.mad_shift_.codes) {
      words.push_back(Fields({{"Vm", 1}, {"Vop0", row.second}, {"Vop1", shift.second}, {"Vd0", 5}, {"Vd1", two_outputs ? 4 : 13}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", wide_accumulator ? 8 : 13}, {"Vs3", 9}}));
    }
  }
  // Scalar control: the register fields each opcode reads; branch and ldu/ldw take the 12-bit
  // memory immediate (Sop1 and the low bits of Sop0 above, Ss3 below). Its nop is the plain nop.
  const std::map<std::string, Fields> kScalarControl = {
      {"branch", {{"Sd0", 15}, {"Ss0", 14}, {"Ss1", 3}, {"Sop1", 1}}},
      {"interrupt", {{"Ss0", 2}, {"Ss1", 3}}},
      {"ldu", {{"Sd0", 1}, {"Ss0", 14}, {"Sop1", 1}}},
      {"ldw", {{"Sd0", 1}, {"Sd1", 2}, {"Ss0", 14}, {"Sop1", 1}}},
      {"rdstat", {{"Sd0", 1}, {"Ss0", 2}}},
      {"stall", {{"Sd0", 15}, {"Ss0", 2}}},
      {"stalli", {{"Sd0", 15}, {"Ss0", 2}}},
      {"startio", {{"Sd0", 3}, {"Ss0", 2}, {"Ss1", 3}, {"Ss2", 4}, {"Ss3", 5}}},
      {"startioi", {{"Sd0", 15}, {"Ss0", 2}, {"Ss1", 3}, {"Ss2", 4}}},
      {"stu", {{"Ss0", 2}, {"Ss1", 3}}},
      {"stw", {{"Sd0", 15}, {"Ss0", 2}, {"Ss1", 3}, {"Ss2", 4}}},
  };
  for (const auto& row : tables.scalar_.codes) {
    if (row.first == "nop") continue;
    Fields fields = kScalarControl.at(row.first);
    fields["Sc"] = 1;
    fields["Sop0"] = row.second;
    words.push_back(fields);
  }
  for (const auto& row : tables.memory_.codes) {
    const bool nop = row.first == "nop";
    const bool memory_immediate = row.first == "stia" || row.first == "stdm" || row.first == "stpm" ||
                                  row.first == "lddm" || row.first == "ldpm" || row.first == "rdnxyi";
    // Stores write no register; the stored pixel of stp, stpm and stdm comes through the math
    // lane's source field 2.
    const bool no_output = row.first.rfind("st", 0) == 0 || row.first == "voteand";
    const bool math_operand = row.first == "stp" || row.first == "stpm" || row.first == "stdm";
    words.push_back(Fields({{"Mop", row.second}, {"Md0", nop || no_output ? 13 : 5}, {"Ms0", nop ? 13 : 6},
                               {"MemImm", memory_immediate ? 17 : 0}, {"Vs2", math_operand ? 7 : 13}}));
  }
  // Each name as a source; names that can be written also as the destination. The reserved
  // "unused" codes have no name in the text form.
  const auto named = [](const std::string& name) { return name.find("unused") == std::string::npos; };
  const auto writable = [](const std::string& name) { return name != "imm" && name != "memimm" && name != "simm"; };
  for (const auto& row : tables.register_.codes) {
    if (!named(row.first)) continue;
    words.push_back(Fields({{"Vop0", 16}, {"Vd0", writable(row.first) ? row.second : 5}, {"Vs0", row.second},
                               {"Vs1", 4}, {"MemImm", row.first == "memimm" ? 1023 : 0}}));
  }
  for (const auto& row : tables.predicate_.codes) {
    if (!named(row.first)) continue;
    words.push_back(Fields({{"Vop0", 45}, {"Vd0", row.second}, {"Vs0", row.second}, {"Vs1", 4}}));
  }
  for (const auto& row : tables.scalar_register_.codes) {
    words.push_back(Fields({{"Sop0", 16}, {"Sd0", writable(row.first) ? row.second : 1}, {"Ss0", row.second},
                               {"Ss1", 4}, {"Imm", row.first == "simm" ? 65535 : 0}}));
  }
  for (const auto& row : tables.scalar_predicate_.codes) {
    words.push_back(Fields({{"Sop0", 45}, {"Sd0", row.second}, {"Ss0", row.second}, {"Ss1", 4}}));
  }
  return words;
}

// Each 16-byte word of `bits` with its bytes in reverse order.
std::string ReverseEachWord(const std::string& bits) {
  std::string reversed;
  for (size_t i = 0; i < bits.size(); i += 128) reversed += ReverseBytes(bits.substr(i, 128));
  return reversed;
}

TEST(DisassemblerTest, EveryTableEntryRoundTrips) {
  for (int isa = kIsaVersionOskel; isa <= kIsaVersionBellcourt; ++isa) {
    for (const Fields& fields : TableWords(isa)) {
      const std::string word = BuildWord(fields);
      ASSERT_EQ(RoundTripError(word, isa), "") << "ISA version " << isa;
      ASSERT_EQ(RoundTripError(ReverseEachWord(word), isa, true), "") << "ISA version " << isa << ", reversed";
    }
  }
}

// Random words made of the lanes of the table words (fixed seed): a lane keeps its own fields, the
// immediates come from the lanes that use them.
TEST(DisassemblerTest, RandomLegalWordsRoundTrip) {
  std::mt19937 random(20261218);
  for (int isa = kIsaVersionOskel; isa <= kIsaVersionBellcourt; ++isa) {
    std::vector<Fields> scalar, math, memory;
    for (const Fields& fields : TableWords(isa)) {
      const bool uses_scalar = fields.count("Sop0") != 0 || fields.count("Sc") != 0 || fields.count("Ma") != 0;
      const bool uses_math = fields.count("Vop0") != 0 || fields.count("Vm") != 0;
      (uses_scalar ? scalar : uses_math ? math : memory).push_back(fields);
    }
    std::string bits;
    int words = 0;
    while (words < 1000) {
      Fields word;
      int imm = 0, mem_imm = 0;
      bool conflict = false;
      bool math_uses_source2 = false;
      for (const std::vector<Fields>* lane : {&scalar, &math, &memory}) {
        const Fields& pick = (*lane)[random() % lane->size()];
        for (const auto& field : pick) {
          if (field.first == "Imm" || field.first == "MemImm") {
            int& shared = field.first == "Imm" ? imm : mem_imm;
            if (field.second != 0 && shared != 0 && shared != field.second) conflict = true;
            if (field.second != 0) shared = field.second;
          } else if (field.first == "Vs2" && lane == &memory) {
            if (field.second != 13 && math_uses_source2) conflict = true;
            if (field.second != 13) word[field.first] = field.second;
          } else {
            if (field.first == "Vs2" && field.second != 13) math_uses_source2 = true;
            word[field.first] = field.second;
          }
        }
      }
      if (conflict) continue;
      word["Imm"] = imm;
      word["MemImm"] = mem_imm;
      bits += BuildWord(word);
      ++words;
      if (words % 100 == 0) {
        ASSERT_EQ(RoundTripError(bits, isa), "") << "ISA version " << isa;
        bits.clear();
      }
    }
  }
}

// Words written as text by hand (every mode, fused and bundled slots, broadcasts, scalar control,
// the memory lane's immediates) assemble, disassemble and assemble again to the same bytes.
TEST(DisassemblerTest, HandWrittenWordsRoundTrip) {
  const char* const kWords[] = {
      "nop | nop | add.s.b16 t1 <- t2, t3 | nop",
      "nop | nop | add.ci.co.b16 t1, p5 <- t2, t3, p6 | nop",
      "nop | nop | sub.s.ci.ov.b16 t0, p4 <- t1, t2, p5 | nop",
      "nop | nop | addw.b16 t0, t1 <- t2, t3, t4, t5 | nop",
      "nop | nop | shrw.b16 t0, t1 <- t2, t3, t4, t5 | nop",
      "nop | nop | sel.b16 t1 <- p6, t2, t3 | nop",
      "nop | nop | satu.b16 t1 <- p6, t2, t3 | nop",
      "nop | nop | clz.b16 t1 <- t2 | nop",
      "nop | nop | divit.b16 t0, t1 <- t2, t3, t4, t5 | nop",
      "nop | nop | madnn.s.b16 t0 <- t1, t2, t3 | nop",
      "nop | nop | madnn.pk.f8.rtn.b16 t0 <- t1, t2, t3 | nop",
      "nop | nop | madww.b16 t0, t1 <- t2, t3, t4, t5 | nop",
      "nop | nop | add.b16&sub.b16 t1, t2 <- t3, t4, t5, t0 | nop",
      "nop | nop | add.b16&shl.b16 null, t5 <- t1, t2, bypass0, t4 | nop",
      "nop | nop | slt.b16&sel.b16 pnull, t1 <- t2, t3, pbypass0, t2, t4 | nop",
      "nop | por.b16 sp1 <- spt, sp2 | nop | nop",
      "nop | ldu.b16 st1 <- 100 | nop | nop",
      "nop | ldu.b16 st1 <- 4095 | nop | nop",
      "nop | branch.b16 null <- st1, 20 | nop | nop",
      "nop | stall.b16 <- interlock3 | nop | nop",
      "set.b16 bcast0 <- 7 | nop | add.b16 t1 <- t2, bcast0 | nop",
      "set.b16 bcast0 <- -1 | nop | add.s.b16 t1 <- t2, -1 | nop",
      "set.b16 bcast0 <- st3 | nop | nop | nop",
      "set.b16 bcast0 <- st1 | add.b16 st2 <- st3, 3 | add.b16 t1 <- t2, 3 | nop",
      "nop | nop | nop | stp.b16 t1 <- t2",
      "nop | nop | nop | stpm.b16 12, t1 <- t2",
      "nop | nop | nop | ldp.b16 t1 <- 5",
      "nop | nop | nop | lddm.b16 t1 <- t1, 9, t2",
      "nop | nop | nop | rdnx.b16 t1 <- t2, t3",
      "nop | nop | nop | rdnxyi.b16 t1 <- t2, 1000",
      "nop | nop | madnn.b16 t0 <- t1, t2, t3 | stp.b16 t4 <- t5",
      "nop | mov.b16 st1 <- st2 | mov.b16&add.b16 t1, t2 <- t3, null, t4, t5 | nop",
  };
  for (const char* text : kWords) {
    const std::string bits = AssembleWordText(text, kIsaVersionBellcourt);
    ASSERT_EQ(bits.size(), 128u) << text;
    EXPECT_EQ(RoundTripError(bits, kIsaVersionBellcourt), "") << text;
    EXPECT_EQ(RoundTripError(ReverseEachWord(bits), kIsaVersionBellcourt, true), "") << text;
  }
}

// A whole program (several words, fused and bundled slots, broadcasts, scalar control) goes
// through the binary form both ways, also with reversed bytes.
TEST(DisassemblerTest, ProgramsRoundTripByteForByte) {
  const std::string kProgram =
      "set.b16 bcast0 <- 7 | ldu.b16 st1 <- 100 | add.b16 t1 <- t2, bcast0 | ldp.b16 t3 <- 5;\n"
      "nop | add.b16 st2 <- st1, st3 | add.b16&sub.b16 t1, t2 <- t3, t4, t5, t0 | stp.b16 t4 <- t5;\n"
      "nop | mov.b16 st1 <- st2 | mov.b16&add.b16 t1, t2 <- t3, null, t4, t5 | nop;\n"
      "nop | nop | slt.b16&sel.b16 pnull, t1 <- t2, t3, pbypass0, t2, t4 | lddm.b16 t1 <- t1, 9, t2;\n"
      "nop | branch.b16 null <- st1, 20 | madnn.pk.f8.rtn.b16 t0 <- t1, t2, t3 | nop;\n";
  for (bool reverse : {false, true}) {
    ParsedPipeline pipeline(PisaProgram(kProgram));
    ASSERT_TRUE(pipeline.ok()) << pipeline.error();
    AssemblerOptions options;
    options.isa_version = kIsaVersionBellcourt;
    options.reverse_bytes = reverse;
    Assembler assembler(kIsaVersionBellcourt);
    assembler.SetOptions(options);
    assembler.Initialize();
    ProgramBinary binary = assembler.Assemble(pipeline.program());
    binary.name = "stage";
    ASSERT_EQ(binary.bytes.size(), 5u * 16u);
    Disassembler disassembler;
    disassembler.SetOptions(options);
    disassembler.Initialize();
    OwnedProgram program(disassembler.Disassemble(binary));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->name(), "stage");
    const ProgramBinary again = assembler.Assemble(program.get());
    EXPECT_EQ(again.bytes, binary.bytes) << disassembler.DisassembleToText("stage", BytesToBitString(binary.bytes));
  }
}

// Lane bits in, lane text out.
TEST(DisassemblerTest, DecodesLanes) {
  struct Case {
    int isa;
    Fields fields;
    std::string text;  // the word's text after the header
  };
  const Case kCases[] = {
      {0, {{"Vop0", 16}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 0}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | add.b16 t1 <- t2, s0 | nop.b16 null <- zero;"},
      // The second nop's first input is dropped whatever it holds.
      {0, {{"Vop0", 16}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 0}, {"Vs2", 7}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | add.b16 t1 <- t2, s0 | nop.b16 null <- zero;"},
      {1, {{"Vop0", 32}, {"Vd0", 1}}, "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | seq.b16 p1 <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Vop0", 18}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 7}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | add.co.b16 t1, p5 <- t2, t3 | nop.b16 null <- zero;"},
      {1, {{"Vop0", 32}, {"Vd0", 13}}, "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | seq.b16 pnull <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Vop0", 16}, {"Vd0", 5}, {"Vs0", 15}, {"Vs1", 14}, {"MemImm", 1023}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | add.b16 t1 <- bcast0, memimm(1023) | nop.b16 null <- zero;"},
      // The scalar immediate: signed with a signed opcode.
      {1, {{"Sop0", 17}, {"Sd0", 1}, {"Ss0", 14}, {"Ss1", 2}, {"Imm", 65535}},
       "set.b16 bcast0 <- zero | add.s.b16 st1 <- -1, st2 | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Sop0", 16}, {"Sd0", 1}, {"Ss0", 14}, {"Ss1", 2}, {"Imm", 65535}},
       "set.b16 bcast0 <- zero | add.b16 st1 <- 65535, st2 | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Vm", 1}, {"V32", 1}, {"Vop0", 16}, {"Vop1", 24}, {"Vd0", 5}, {"Vd1", 4}, {"Vs0", 6}, {"Vs1", 7}, {"Vs3", 8}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | add.b16&sub.b16 t1, t0 <- t2, t3, bypass0, t4 | nop.b16 null <- zero;"},
      {1, {{"Vm", 1}, {"V32", 1}, {"Vop0", 32}, {"Vop1", 45}, {"Vd0", 5}, {"Vd1", 4}, {"Vs0", 6}, {"Vs1", 7}, {"Vs3", 8}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | seq.b16&por.b16 p5, p4 <- t2, t3, pbypass0, p8 | nop.b16 null <- zero;"},
      // Scalar control: field 0 of 0 reads as branch (code 3), the predicate first; 60 as nop.
      {1, {{"Sc", 1}, {"Sop0", 0}, {"Sop1", 0}, {"Sd0", 15}, {"Ss0", 2}, {"Ss1", 3}},
       "set.b16 bcast0 <- zero | branch.b16 null <- sp3, st2 | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Sc", 1}, {"Sop0", 60}, {"Sd0", 15}, {"Ss0", 15}, {"Ss1", 15}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Sc", 1}, {"Sop0", 27}, {"Sd0", 3}, {"Ss0", 1}, {"Ss1", 2}, {"Ss2", 4}, {"Ss3", 5}},
       "set.b16 bcast0 <- zero | startio.b16 interlock3 <- sp1, st2, st4, st5, sp2, sp4, sp5, shg48 | "
       "nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Sc", 1}, {"Sop0", 7}, {"Ss0", 2}}, "set.b16 bcast0 <- zero | stall.b16  <- interlock2 | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Sc", 1}, {"Sop0", 31}, {"Sd0", 1}, {"Ss0", 7}}, "set.b16 bcast0 <- zero | rdstat.b16 st1 <- src7 | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      // 32-bit mode; divit alone even in normal mode, without "w".
      {1, {{"V32", 1}, {"Vop0", 19}, {"Vop1", 19}, {"Vd0", 5}, {"Vd1", 4}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 8}, {"Vs3", 9}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | addw.s.ov.b16 t1, t0, p4 <- t2, t3, t4, t5 | nop.b16 null <- zero;"},
      {1, {{"V32", 1}, {"Vop0", 61}, {"Vop1", 61}, {"Vd0", 5}, {"Vd1", 4}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 8}, {"Vs3", 9}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | divit.b16 t1, t0 <- t2, t3, t4, t5 | nop.b16 null <- zero;"},
      {1, {{"Vop0", 61}, {"Vop1", 16}, {"Vd0", 5}, {"Vd1", 4}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 8}, {"Vs3", 9}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | divit.b16 t1, t0 <- t2, t3, t4, t5 | nop.b16 null <- zero;"},
      // MAD: shift from field 1, inputs 2 and 3 swapped.
      {1, {{"Vm", 1}, {"Vop0", 17}, {"Vop1", 34}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 8}, {"Vs3", 9}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | madnn.s.f12.rtn.b16 t1 <- t2, t3, t5, t4 | nop.b16 null <- zero;"},
      // Memory lane immediates and the math operand.
      {1, {{"Mop", 0}, {"Md0", 13}, {"Ms0", 6}, {"MemImm", 12}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | nop.b16 null <- zero, zero | stia.b16 12 <- t2;"},
      {1, {{"Mop", 7}, {"Md0", 5}, {"Ms0", 6}, {"MemImm", 12}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | nop.b16 null <- zero, zero | ldpm.b16 t1 <- t1, 12, t2;"},
      {1, {{"Mop", 2}, {"Md0", 13}, {"Ms0", 6}, {"Vs2", 15}},
       "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | nop.b16 null <- zero, zero | stp.b16 t2 <- bcast0;"},
      // Broadcasts.
      {1, {{"Ss4", 3}}, "set.b16 bcast0 <- st3 | nop.b16 null <- zero, zero | nop.b16 null <- zero, zero | nop.b16 null <- zero;"},
      {1, {{"Ss4", 14}, {"Imm", 65535}, {"Mop", 8}, {"Md0", 5}, {"Ms0", 6}},
       "set.b16 bcast0 <- -1 | nop.b16 null <- zero, zero | nop.b16 null <- zero, zero | rdnx.b16 t1 <- t2, zero;"},
      // Versions name code 0 differently.
      {0, {{"Vop0", 0}, {"Vd0", 5}, {"Vs0", 6}}, "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | abs.b16 t1 <- t2, zero | nop.b16 null <- zero;"},
      {2, {{"Vop0", 0}, {"Vd0", 5}, {"Vs0", 6}}, "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | absadd.b16 t1 <- t2, zero | nop.b16 null <- zero;"},
  };
  for (const Case& c : kCases) {
    const std::string text = DisassembleBits(BuildWord(c.fields), c.isa);
    EXPECT_EQ(text.substr(PisaHeader("k").size()), c.text + "\n");
  }
}

TEST(DisassemblerTest, DecodingTwiceGivesTheSameText) {
  const std::string first = BuildWord({{"Sc", 1}, {"Sop0", 27}, {"Sd0", 3}, {"Ss0", 1}, {"Ss1", 2}, {"Ss2", 4}, {"Ss3", 5}});
  const std::string second = BuildWord({{"Mop", 7}, {"Md0", 5}, {"Ms0", 6}, {"MemImm", 12}});
  const std::string together = DisassembleBits(first + second + first + second, 1);
  const std::string apart = DisassembleBits(first + second, 1);
  EXPECT_EQ(together, apart + apart.substr(PisaHeader("k").size()));
}

TEST(DisassemblerTest, ProgramsCarryTheBinaryNameAndTheHeader) {
  Disassembler disassembler;
  disassembler.Initialize();
  EXPECT_EQ(disassembler.DisassembleToText("empty", ""), PisaHeader("empty"));
  EXPECT_EQ(PisaHeader("x").size(), 3u + 261u);
  ProgramBinary binary;
  binary.name = "kernel";
  binary.bytes = BitStringToBytes(BuildWord({}) + BuildWord({{"Vop0", 16}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 7}}));
  OwnedProgram program(disassembler.Disassemble(binary));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->name(), "kernel");
  EXPECT_EQ(AssembleToBits(program.get(), 0), BytesToBitString(binary.bytes));
}

// Words the decoders cannot read: the text of the fatal check, and with a failure sink the same
// text recorded while the call gives up and the disassembler stays usable.
struct BadWord {
  int isa;
  Fields fields;
  std::string message;
};

const std::vector<BadWord>& BadWords() {
  static const std::vector<BadWord> words = {
      {1, {{"V32", 1}, {"Vop0", 16}, {"Vop1", 17}}, "Check failed: opcode0 == opcode1 32-bit instruction with mismatched opcodes"},
      {1, {{"Sc", 1}, {"Ma", 0}, {"S32", 1}}, "Check failed: false Unknown mode 101"},
      {1, {{"Vop0", 16}, {"Vd0", 5}, {"Vd1", 4}, {"Vs0", 6}, {"Vs1", 7}}, "Check failed: find_index > 0 Unexpected second nop"},
      {1, {{"Vm", 1}, {"Vop0", 16}, {"Vop1", 3}}, "Map MAD_shift does not contain value 0x3"},
      {0, {{"Vop0", 7}}, "Map Math does not contain value 0x7"},
  };
  return words;
}

TEST(DisassemblerDeathTest, UndecodableWordsStop) {
  for (const BadWord& bad : BadWords()) {
    EXPECT_DEATH(DisassembleBits(BuildWord(bad.fields), bad.isa, false, false).size(), Literal(bad.message));
  }
  Disassembler disassembler;
  disassembler.Initialize();
  EXPECT_DEATH(disassembler.DisassembleToText("k", std::string(120, '0')), Literal("Check failed: 0 == a % b"));
  ProgramBinary fifteen;
  fifteen.bytes.resize(15);
  EXPECT_DEATH(disassembler.Disassemble(fifteen), Literal("Check failed: 0 == a % b"));
  Disassembler uninitialized;
  EXPECT_DEATH(uninitialized.Disassemble(fifteen), "Initialize must be called before disassembling");
}

TEST(DisassemblerTest, FailureSinkTakesUndecodableWords) {
  for (const BadWord& bad : BadWords()) {
    Disassembler disassembler;
    AssemblerOptions options;
    options.isa_version = bad.isa;
    disassembler.SetOptions(options);
    disassembler.Initialize();
    std::vector<std::string> failures;
    disassembler.SetFailureSink([&failures](const std::string& text) { failures.push_back(text); });
    const std::string good = BuildWord({{"Vop0", 16}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 7}});
    ProgramBinary binary;
    binary.bytes = BitStringToBytes(good + BuildWord(bad.fields));
    EXPECT_EQ(disassembler.Disassemble(binary), nullptr);
    EXPECT_EQ(disassembler.DisassembleWord(BuildWord(bad.fields)), "");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find(bad.message), std::string::npos) << failures[0];
    // The next word decodes as if nothing had happened.
    EXPECT_EQ(disassembler.DisassembleWord(good),
              "set.b16 bcast0 <- zero | nop.b16 null <- zero, zero | add.b16 t1 <- t2, t3 | nop.b16 null <- zero;");
  }
  Disassembler disassembler;
  disassembler.Initialize();
  std::string failure;
  disassembler.SetFailureSink([&failure](const std::string& text) { failure = text; });
  EXPECT_EQ(disassembler.DisassembleToText("k", std::string(120, '0')), "");
  EXPECT_NE(failure.find("0 == a % b"), std::string::npos);
  // Words that decode into names the reader refuses, and a name that splits the text.
  ProgramBinary reserved;
  reserved.bytes = BitStringToBytes(BuildWord({{"Vop0", 16}, {"Vd0", 5}, {"Vs0", 10}, {"Vs1", 7}}));
  failure.clear();
  EXPECT_EQ(disassembler.Disassemble(reserved), nullptr);
  EXPECT_FALSE(failure.empty());
  ProgramBinary two_stages;
  two_stages.name = "a]\n!pisa\n[b";
  two_stages.bytes = BitStringToBytes(BuildWord({}));
  failure.clear();
  EXPECT_EQ(disassembler.Disassemble(two_stages), nullptr);
  EXPECT_FALSE(failure.empty());
}

}  // namespace
}  // namespace assembler
