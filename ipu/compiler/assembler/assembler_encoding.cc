/*
 * Holds constant rows that pair a mnemonic with its code and a range of ISA versions, and turns
 * them into the name-to-code maps of an EncodingTables. Initialize rejects an unknown version,
 * then rebuilds each map from the rows valid for that version. Plain tables are filtered row by
 * row, multiply-add opcodes are composed from a base and a variant, and scalar register and
 * predicate names are generated from a prefix and a number. The rows never change, so separate
 * EncodingTables objects share no mutable state.
 */
#include "ipu/compiler/assembler/assembler_encoding.h"

#include <string>

#include "base/logging.h"

namespace assembler {
namespace {

// A table row and the versions that carry it, first to last inclusive.
struct Row {
  // The map key, complete with its suffixes; lookups need the exact spelling, so "add.s.ci" is
  // found and "add.ci.s" is not.
  const char* mnemonic;
  int code;
  // For example, popc starts at version 2, so it is absent from versions 0 and 1 and present in 2
  // and 3.
  int first_version;
  int last_version;
};

// Stands for the lowest version, so it means every version only when paired with kLast. The row
// for abs pairs it with kIsaVersionOskel and so exists in version 0 alone, which frees code 0 for
// absadd from version 1 on.
constexpr int kAll = kIsaVersionOskel;
// The upper end of open-ended rows. A newer version needs this constant and the bound in
// IsKnownIsaVersion moved together.
constexpr int kLast = kIsaVersionBellcourt;

// Scalar-control opcodes: every code is 4k + 3, so its two low bits are 11.
constexpr Row kScalarRows[] = {
    {"branch", 3, kAll, kLast},     {"stall", 7, kAll, kLast},
    {"ldu", 11, kAll, kLast},       {"stu", 15, kAll, kLast},
    {"ldw", 19, kAll, kLast},       {"stw", 23, kAll, kLast},
    {"startio", 27, kAll, kLast},   {"rdstat", 31, kAll, kLast},
    {"interrupt", 35, kAll, kLast}, {"stalli", 39, kIsaVersionTarvos, kLast},
    {"startioi", 59, kIsaVersionTarvos, kLast}, {"nop", 63, kAll, kLast},
};

// ALU opcodes. The add and subtract families: base + 1 for ".s", + 2 for a carry or overflow
// output, + 4 for a carry input.
constexpr Row kMathRows[] = {
    {"abs", 0, kAll, kIsaVersionOskel},
    {"absadd", 0, kIsaVersionTarvos, kLast},
    {"sel", 1, kAll, kLast},
    {"clz", 5, kAll, kLast},
    {"popc", 7, kIsaVersionVapora, kLast},
    {"max", 8, kAll, kLast},
    {"max.s", 9, kAll, kLast},
    {"satu", 10, kIsaVersionTarvos, kLast},
    {"satu.s", 11, kIsaVersionTarvos, kLast},
    {"min", 12, kAll, kLast},
    {"min.s", 13, kAll, kLast},
    {"add", 16, kAll, kLast},
    {"add.s", 17, kAll, kLast},
    {"add.co", 18, kIsaVersionTarvos, kLast},
    {"add.s.ov", 19, kIsaVersionTarvos, kLast},
    {"add.ci", 20, kIsaVersionTarvos, kLast},
    {"add.s.ci", 21, kIsaVersionTarvos, kLast},
    {"add.ci.co", 22, kIsaVersionTarvos, kLast},
    {"add.s.ci.ov", 23, kIsaVersionTarvos, kLast},
    {"sub", 24, kAll, kLast},
    {"sub.s", 25, kAll, kLast},
    {"sub.co", 26, kIsaVersionTarvos, kLast},
    {"sub.s.ov", 27, kIsaVersionTarvos, kLast},
    {"sub.ci", 28, kIsaVersionTarvos, kLast},
    {"sub.s.ci", 29, kIsaVersionTarvos, kLast},
    {"sub.ci.co", 30, kIsaVersionTarvos, kLast},
    {"sub.s.ci.ov", 31, kIsaVersionTarvos, kLast},
    {"seq", 32, kAll, kLast},
    {"sne", 33, kAll, kLast},
    {"slt", 36, kAll, kLast},
    {"slt.s", 37, kAll, kLast},
    {"sle", 40, kAll, kLast},
    {"sle.s", 41, kAll, kLast},
    {"pand", 44, kAll, kLast},
    {"por", 45, kAll, kLast},
    {"pnot", 46, kAll, kLast},
    {"shr", 48, kAll, kLast},
    {"shr.s", 49, kAll, kLast},
    {"avg", 52, kAll, kLast},
    {"shl", 53, kAll, kLast},
    {"avg.s", 54, kIsaVersionTarvos, kLast},
    {"and", 56, kAll, kLast},
    {"or", 57, kAll, kLast},
    {"xor", 58, kAll, kLast},
    {"not", 59, kAll, kLast},
    {"divit", 61, kAll, kLast},
    {"mov", 62, kAll, kLast},
    {"nop", 63, kAll, kLast},
};

// Multiply-add bases; a variant adds 1 for ".s", 2 for ".pk", 4 for ".ov", written in that order.
// The first ISA version keeps only each base and its ".s" form.
constexpr Row kMadBases[] = {
    {"madnw", 0, kAll, kLast},  {"msubnw", 8, kAll, kLast}, {"madnn", 16, kAll, kLast},
    {"msubnn", 24, kAll, kLast}, {"madww", 32, kAll, kLast}, {"msubww", 40, kAll, kLast},
};
// Bases lie 8 apart and offsets run from 0 to 7, so no two combinations collide: madnn.s.pk.ov is
// 16 + 7 = 23, and the next base, msubnn, starts at 24.
constexpr Row kMadVariants[] = {
    {"", 0, kAll, kLast},
    {".s", 1, kAll, kLast},
    {".pk", 2, kIsaVersionTarvos, kLast},
    {".s.pk", 3, kIsaVersionTarvos, kLast},
    {".ov", 4, kIsaVersionTarvos, kLast},
    {".s.ov", 5, kIsaVersionTarvos, kLast},
    {".pk.ov", 6, kIsaVersionTarvos, kLast},
    {".s.pk.ov", 7, kIsaVersionTarvos, kLast},
};
// Kept out of the bases because it takes no variants: "nop.s" would come out as 64, which no
// longer fits in six bits.
constexpr Row kMadNop = {"nop", 63, kAll, kLast};

// ".rtn" adds 32.
constexpr Row kMadShiftRows[] = {
    {"f0", 0, kAll, kLast},      {"f8", 1, kAll, kLast},      {"f12", 2, kAll, kLast},
    {"f0.rtn", 32, kAll, kLast}, {"f8.rtn", 33, kAll, kLast}, {"f12.rtn", 34, kAll, kLast},
};

// The codes 0 to 15 are all taken, so four bits leave no room for another opcode in the same
// version. The nop is 15 here, not 63 as in the opcode tables of the other lanes.
constexpr Row kMemoryRows[] = {
    {"stia", 0, kAll, kLast},     {"stdm", 1, kAll, kLast},    {"stp", 2, kAll, kLast},
    {"stpm", 3, kAll, kLast},     {"ldd", 4, kAll, kLast},     {"lddm", 5, kAll, kLast},
    {"ldp", 6, kAll, kLast},      {"ldpm", 7, kAll, kLast},    {"rdnx", 8, kAll, kLast},
    {"rdny", 9, kAll, kLast},     {"mmov", 10, kAll, kLast},   {"rdstat", 11, kAll, kLast},
    {"rdnxyi", 12, kAll, kLast},  {"voteand", 13, kAll, kLast}, {"quadrant", 14, kAll, kLast},
    {"nop", 15, kAll, kLast},
};

// Each of the sixteen four-bit codes has a name, including the unused ones, so any field value can
// be mapped back to a name.
constexpr Row kRegisterRows[] = {
    {"s0", 0, kAll, kLast},       {"s1", 1, kAll, kLast},       {"s2", 2, kAll, kLast},
    {"s3", 3, kAll, kLast},       {"t0", 4, kAll, kLast},       {"t1", 5, kAll, kLast},
    {"t2", 6, kAll, kLast},       {"t3", 7, kAll, kLast},       {"t4", 8, kAll, kLast},
    {"t5", 9, kAll, kLast},       {"unused0", 10, kAll, kLast}, {"unused1", 11, kAll, kLast},
    {"unused2", 12, kAll, kLast}, {"zero", 13, kAll, kLast},    {"memimm", 14, kAll, kLast},
    {"imm", 15, kAll, kLast},
};

// These codes do not carry over to the scalar lane: pt is 15 here, while spt is 14 and 15 belongs
// to spf.
constexpr Row kPredicateRows[] = {
    {"p0", 0, kAll, kLast},       {"p1", 1, kAll, kLast},       {"p2", 2, kAll, kLast},
    {"p3", 3, kAll, kLast},       {"p4", 4, kAll, kLast},       {"p5", 5, kAll, kLast},
    {"p6", 6, kAll, kLast},       {"p7", 7, kAll, kLast},       {"p8", 8, kAll, kLast},
    {"p9", 9, kAll, kLast},       {"unused0", 10, kAll, kLast}, {"unused1", 11, kAll, kLast},
    {"unused2", 12, kAll, kLast}, {"pf", 13, kAll, kLast},      {"pt_unused", 14, kAll, kLast},
    {"pt", 15, kAll, kLast},
};

// The scalar register and predicate names: "st0" to "st13" and "sp0" to "sp13" carry their
// number as code, then two fixed names.
constexpr int kNumberedScalarNames = 14;
// Codes 14 and 15 follow directly on the numbered names 0 to 13, filling the four-bit range.
constexpr Row kScalarRegisterFixed[] = {{"simm", 14, kAll, kLast}, {"szero", 15, kAll, kLast}};
constexpr Row kScalarPredicateFixed[] = {{"spt", 14, kAll, kLast}, {"spf", 15, kAll, kLast}};

bool InVersion(const Row& row, int isa_version) {
  return row.first_version <= isa_version && isa_version <= row.last_version;
}

// The array size is deduced, so rows can be added without touching a count. If a mnemonic occurs
// twice for one version, emplace keeps the first row and drops the second silently; two names
// sharing a code are both kept.
template <size_t N>
std::map<std::string, int> Rows(const Row (&rows)[N], int isa_version) {
  std::map<std::string, int> codes;
  for (const Row& row : rows) {
    if (InVersion(row, isa_version)) codes.emplace(row.mnemonic, row.code);
  }
  return codes;
}

// Crosses every base with the variants of the version. Version 0 gives 6 * 2 + 1 = 13 entries,
// later ones 6 * 8 + 1 = 49. Only the variant's version range is consulted, so a range set on a
// base or on the nop has no effect here.
std::map<std::string, int> MadRows(int isa_version) {
  std::map<std::string, int> codes;
  for (const Row& base : kMadBases) {
    for (const Row& variant : kMadVariants) {
      if (InVersion(variant, isa_version)) codes.emplace(std::string(base.mnemonic) + variant.mnemonic, base.code + variant.code);
    }
  }
  codes.emplace(kMadNop.mnemonic, kMadNop.code);
  return codes;
}

// Adds fourteen generated names to the two fixed ones, sixteen in all. The generated names are the
// same in every version; only the fixed rows are filtered.
template <size_t N>
std::map<std::string, int> NumberedRows(const char* prefix, const Row (&fixed)[N], int isa_version) {
  std::map<std::string, int> codes = Rows(fixed, isa_version);
  for (int i = 0; i < kNumberedScalarNames; ++i) codes.emplace(prefix + std::to_string(i), i);
  return codes;
}

}  // namespace

// Relies on the version numbers being contiguous. It only answers, so callers can turn down a bad
// value themselves, whereas Initialize ends the program.
bool IsKnownIsaVersion(int isa_version) {
  return kIsaVersionOskel <= isa_version && isa_version <= kIsaVersionBellcourt;
}

// Touches the names only, and Initialize touches the codes only, so one call lasts through any
// number of later Initialize calls.
void EncodingTables::SetDefaultNames() {
  scalar_.name = "Scalar";
  math_.name = "Math";
  mad_.name = "MAD";
  mad_shift_.name = "MAD_shift";
  memory_.name = "Memory";
  register_.name = "Register";
  predicate_.name = "Predicate";
  scalar_register_.name = "Scalar_Register";
  scalar_predicate_.name = "Scalar_Predicate";
}

// Each assignment replaces a whole map, so rows of the previous version do not linger: going from
// version 0 to 2 removes abs. The check comes first, ahead of any assignment.
void EncodingTables::Initialize(int isa_version) {
  if (!IsKnownIsaVersion(isa_version)) CHECK(false) << "Unknown isa_version " << isa_version;
  scalar_.codes = Rows(kScalarRows, isa_version);
  math_.codes = Rows(kMathRows, isa_version);
  mad_.codes = MadRows(isa_version);
  mad_shift_.codes = Rows(kMadShiftRows, isa_version);
  memory_.codes = Rows(kMemoryRows, isa_version);
  register_.codes = Rows(kRegisterRows, isa_version);
  predicate_.codes = Rows(kPredicateRows, isa_version);
  scalar_register_.codes = NumberedRows("st", kScalarRegisterFixed, isa_version);
  scalar_predicate_.codes = NumberedRows("sp", kScalarPredicateFixed, isa_version);
}

}  // namespace assembler
