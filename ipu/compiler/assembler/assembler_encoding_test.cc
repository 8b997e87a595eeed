// The encoding tables of the four ISA versions.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/assembler_test_util.h"

namespace assembler {
namespace {

using assembler_testing::Literal;

// Returns a fresh, independent set by value, so tests can hold several versions side by side.
EncodingTables TablesFor(int isa_version) {
  EncodingTables tables;
  tables.SetDefaultNames();
  tables.Initialize(isa_version);
  return tables;
}

// The pointers refer into the argument, which must outlive the result; callers therefore pass a
// named object and not a temporary. The order has to match the names and row counts that the first
// test indexes by position.
std::vector<const EncodingTable*> All(const EncodingTables& tables) {
  return {&tables.scalar_,   &tables.math_,      &tables.mad_,
          &tables.mad_shift_, &tables.memory_,   &tables.register_,
          &tables.predicate_, &tables.scalar_register_, &tables.scalar_predicate_};
}

// Counts follow from the rows. Math goes from 31 to 46 as abs leaves and 16 rows arrive, then to
// 47 with popc. Multiply-adds go from 6 * 2 + 1 = 13 to 6 * 8 + 1 = 49. Adding or retiring a row
// means updating this list for each version it covers.
TEST(EncodingTablesTest, EveryVersionHasItsRowCountsAndUniqueCodes) {
  // Rows per table, in member order, for OSKEL, TARVOS, VAPORA and BELLCOURT.
  const std::vector<std::vector<size_t>> expected = {
      {10, 31, 13, 6, 16, 16, 16, 16, 16},
      {12, 46, 49, 6, 16, 16, 16, 16, 16},
      {12, 47, 49, 6, 16, 16, 16, 16, 16},
      {12, 47, 49, 6, 16, 16, 16, 16, 16},
  };
  const std::vector<std::string> names = {"Scalar",   "Math",      "MAD",
                                          "MAD_shift", "Memory",   "Register",
                                          "Predicate", "Scalar_Register", "Scalar_Predicate"};
  for (int version = 0; version <= 3; ++version) {
    const EncodingTables tables = TablesFor(version);
    const std::vector<const EncodingTable*> all = All(tables);
    for (size_t t = 0; t < all.size(); ++t) {
      EXPECT_EQ(all[t]->name, names[t]);
      EXPECT_EQ(all[t]->codes.size(), expected[static_cast<size_t>(version)][t]) << names[t] << " v" << version;
      std::set<int> codes;
      for (const auto& row : all[t]->codes) {
        // The second member of the insert result is false when the code is already in the set,
        // which exposes two mnemonics sharing a code within one version.
        EXPECT_TRUE(codes.insert(row.second).second) << names[t] << " v" << version << ": " << row.first;
        EXPECT_GE(row.second, 0);
        // Memory opcodes and the register and predicate tables, index 5 and up, must fit in four
        // bits; the remaining opcode tables have six.
        EXPECT_LT(row.second, names[t] == "Memory" || t >= 5 ? 16 : 64) << row.first;
      }
    }
  }
}

// Initializes the same object twice, since a fresh one could not show rows left over from the
// earlier version.
TEST(EncodingTablesTest, LaterVersionsReplaceTheRowsOfEarlierCalls) {
  EncodingTables tables = TablesFor(0);
  EXPECT_EQ(tables.math_.codes.at("abs"), 0);
  EXPECT_EQ(tables.math_.codes.count("add.ci"), 0u);
  tables.Initialize(2);
  EXPECT_EQ(tables.math_.codes.count("abs"), 0u);
  EXPECT_EQ(tables.math_.codes.at("absadd"), 0);
  EXPECT_EQ(tables.math_.codes.at("popc"), 7);

  const EncodingTables vapora = TablesFor(2);
  const EncodingTables bellcourt = TablesFor(3);
  const std::vector<const EncodingTable*> a = All(vapora);
  const std::vector<const EncodingTable*> b = All(bellcourt);
  // Versions 2 and 3 have identical rows in every table; a row that starts or ends between them
  // will fail here.
  for (size_t t = 0; t < a.size(); ++t) EXPECT_EQ(a[t]->codes, b[t]->codes) << a[t]->name;
  EXPECT_EQ(TablesFor(1).math_.codes.count("popc"), 0u);
}

// Samples single codes across all versions, then checks the additive suffix rules on version 1,
// the first to carry the full set of suffixes.
TEST(EncodingTablesTest, CodesFollowTheFieldRules) {
  for (int version = 0; version <= 3; ++version) {
    const EncodingTables tables = TablesFor(version);
    // Scalar-control codes end in 11: the decoders read the opcode's low bits as immediate bits.
    for (const auto& row : tables.scalar_.codes) EXPECT_EQ(row.second & 3, 3) << row.first;
    EXPECT_EQ(tables.scalar_.codes.at("nop"), 63);
    EXPECT_EQ(tables.math_.codes.at("nop"), 63);
    EXPECT_EQ(tables.mad_.codes.at("nop"), 63);
    EXPECT_EQ(tables.memory_.codes.at("nop"), 15);
    EXPECT_EQ(tables.scalar_.codes.at("rdstat"), 31);
    EXPECT_EQ(tables.memory_.codes.at("rdstat"), 11);
    EXPECT_EQ(tables.math_.codes.at("shl"), 53);
    EXPECT_EQ(tables.mad_shift_.codes.at("f12.rtn"), 34);
    EXPECT_EQ(tables.register_.codes.at("unused0"), 10);
    EXPECT_EQ(tables.predicate_.codes.at("unused0"), 10);
    EXPECT_EQ(tables.scalar_register_.codes.at("st13"), 13);
    EXPECT_EQ(tables.scalar_predicate_.codes.at("spf"), 15);
  }
  const EncodingTables tarvos = TablesFor(1);
  // Add and subtract: base, + 1 signed, + 2 carry or overflow out, + 4 carry in.
  const std::map<std::string, int> arithmetic = {{"add.s.ci.ov", 23}, {"add.ci.co", 22}, {"sub.co", 26},
                                                 {"sub.s.ci", 29},    {"avg.s", 54},     {"satu.s", 11}};
  // For example, add.s.ci.ov is 16 + 1 + 2 + 4 = 23 and sub.s.ci is 24 + 1 + 4 = 29. The entries
  // avg.s and satu.s are not built by this rule and are compared as plain rows.
  for (const auto& row : arithmetic) EXPECT_EQ(tarvos.math_.codes.at(row.first), row.second) << row.first;
  // Multiply-adds: base, + 1 ".s", + 2 ".pk", + 4 ".ov".
  const std::map<std::string, int> mad = {{"madnn.s.pk.ov", 23}, {"msubww.pk", 42}, {"madnw", 0}, {"msubnn.s.ov", 29}};
  // Here madnn.s.pk.ov is 16 + 1 + 2 + 4 = 23 and msubww.pk is 40 + 2 = 42.
  for (const auto& row : mad) EXPECT_EQ(tarvos.mad_.codes.at(row.first), row.second) << row.first;
  const EncodingTables oskel = TablesFor(0);
  EXPECT_EQ(oskel.mad_.codes.at("madww.s"), 33);
  EXPECT_EQ(oskel.mad_.codes.count("madnn.pk"), 0u);
  EXPECT_EQ(oskel.scalar_.codes.count("stalli"), 0u);
}

TEST(EncodingTablesDeathTest, AnUnknownVersionStopsBeforeAnythingChanges) {
  // The nearest values on either side of the known range 0 to 3.
  for (int version : {4, -1}) {
    // The statement runs in a child process, so the fatal check ends the child and the loop goes
    // on. The pattern also asks for the source file name ahead of the message.
    EXPECT_DEATH(TablesFor(version),
                 "assembler_encoding.*" + Literal("Check failed: false Unknown isa_version " + std::to_string(version)));
  }
  EXPECT_TRUE(IsKnownIsaVersion(3));
  EXPECT_FALSE(IsKnownIsaVersion(4));
  EXPECT_FALSE(IsKnownIsaVersion(-1));
}

}  // namespace
}  // namespace assembler
