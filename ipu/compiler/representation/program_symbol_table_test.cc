/*
 * Exercises the symbol table both directly and through the calls of Program that reach it, then
 * the partition parameters, the properties and the sheet entry helpers. Each test builds the
 * objects it needs, but order matters within a test, as later expectations rest on symbols, types
 * and placements set earlier. Fatal cases give the source file's name and the message, which
 * quotes the failed condition, so renaming a variable inside a CHECK or rewording its message
 * means changing the text here too.
 */
#include "ipu/compiler/representation/program_symbol_table.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/partition_parameters.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/program_properties_helper.h"

namespace {

using ProgramSymbolTableTest = ir_testing::FatalTextTest;

// Only the name and type vary between calls. The binding tests need the name, which BindToBuffer
// looks up in the program; the other arguments are fixed filler for these tests.
InputOutputBuffer MakeBuffer(const std::string& name, int32_t type) {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  modifiers.Update();
  return InputOutputBuffer(name, type, modifiers, 0, 1, 1, 1, 1, 0, 0, 0, 0);
}

TEST_F(ProgramSymbolTableTest, DeclarationsAndLookups) {
  Program program("p");
  ProgramSymbolTable& table = program.symbol_table();
  // The overload decides the kind: two arguments declare a label, three an external symbol whose
  // last argument says whether it is late bound.
  table.AddSymbol("loop", 7);
  table.AddBufferSymbol("buf", 2);
  program.AddSymbol("__k", -5, false);
  program.AddSymbol("__late", 3, true);

  EXPECT_EQ(table.GetSymbolInfo("loop").kind, SYMBOL_LABEL);
  EXPECT_EQ(table.Lookup("loop"), 7);
  EXPECT_EQ(table.GetSymbolInfo("buf").kind, SYMBOL_BUFFER);
  EXPECT_EQ(program.LookupSymbol("__k"), -5);
  EXPECT_FALSE(program.IsLateBoundSymbol("__k"));
  EXPECT_TRUE(program.IsLateBoundSymbol("__late"));
  const SymbolInfo& late = table.GetSymbolInfo("__late");
  // Declaring a late-bound symbol gives it no slot; it holds "null" and -1 until it is bound.
  EXPECT_EQ(late.buffer_name, "null");
  EXPECT_EQ(late.buffer_index, SymbolInfo::kInvalidBufferIndex);
  EXPECT_FALSE(late.IsAllocatedInBuffer());

  // An agreeing repeat changes nothing.
  program.AddSymbol("__k", -5, false);
  EXPECT_EQ(program.LookupSymbol("__k"), -5);
  // Declaring "__k" with 11 would be a conflict at this point; SetSymbolValue replaces the value
  // without comparing.
  table.SetSymbolValue("__k", 11);
  EXPECT_EQ(program.LookupSymbol("__k"), 11);
  table.RemoveSymbol("__k");
  EXPECT_FALSE(program.HasSymbol("__k"));
  // Removing a name that was never declared passes quietly, unlike setting its value below.
  table.RemoveSymbol("__never");

  // Lookup and IsLateBoundSymbol both fetch the record through GetSymbolInfo, hence the same
  // message for an unknown name.
  EXPECT_FATAL(table.Lookup("__missing"), "program_symbol_table.cc",
               "Check failed: HasSymbol(name) Unknown symbol: __missing");
  EXPECT_FATAL(program.IsLateBoundSymbol("__missing"), "program_symbol_table.cc",
               "Check failed: HasSymbol(name) Unknown symbol: __missing");
  // "__late" is declared, so the lookup gets past the unknown-name check and stops at the
  // late-bound one.
  EXPECT_FATAL(program.LookupSymbol("__late"), "program_symbol_table.cc",
               "Check failed: !IsLateBoundSymbol(name) Cannot look up late bound symbol: __late");
  // This CHECK adds no message of its own, so the expected text ends right after the condition and
  // a space.
  EXPECT_FATAL(table.SetSymbolValue("__missing", 1), "program_symbol_table.cc", "Check failed: HasSymbol(name) ");
}

TEST_F(ProgramSymbolTableTest, ConflictingDeclarations) {
  Program program("p");
  program.AddSymbol("__k", 4, false);
  // Kind is compared first, then value, then buffer storage. This case and the next each change
  // one field of the stored (external, 4, false), so each reaches its own check.
  EXPECT_FATAL(program.AddSymbol("__k", 5, false), "program_symbol_table.cc",
               "Check failed: old_symbol.value == new_symbol.value (4 vs. 5) Conflicting symbol value for __k");
  EXPECT_FATAL(program.AddSymbol("__k", 4, true), "program_symbol_table.cc",
               "Check failed: old_symbol.store_in_buffer == new_symbol.store_in_buffer (0 vs. 1) Conflicting symbol "
               "property(store_in_buffer) for __k");
  // The kind check comes first, so the label is refused as 2 vs. 0 whatever its position is.
  EXPECT_FATAL(program.AddLabel("__k"), "program_symbol_table.cc",
               "Check failed: old_symbol.kind == new_symbol.kind (2 vs. 0) Conflicting symbol kind for __k");
  // From here on a new symbol is refused only if it is stored in a buffer, so "__after" still goes
  // in and "__late_after" does not.
  program.MarkPhaseDone(representation::kPhaseParameterBufferAllocation);
  program.AddSymbol("__after", 1, false);
  EXPECT_FATAL(program.AddSymbol("__late_after", 1, true), "program_symbol_table.cc",
               "Check failed: !program_->IsPhaseDone(representation::kPhaseParameterBufferAllocation) Cannot add a "
               "symbol in buffer after parameter buffer allocation");
}

TEST_F(ProgramSymbolTableTest, BindToBuffer) {
  Program program("p");
  // The buffer has to be in the program before the binding below, which checks for it by name.
  program.AddIOBuffer(MakeBuffer("__p.ipu_params", IO_CONSTANTS));
  program.AddSymbol("__late", 3, true);
  program.AddSymbol("__k", 3, false);
  ProgramSymbolTable& table = program.symbol_table();
  table.BindToBuffer("__late", "__p.ipu_params", 4);
  EXPECT_EQ(table.GetSymbolInfo("__late").buffer_name, "__p.ipu_params");
  EXPECT_EQ(table.GetSymbolInfo("__late").buffer_index, 4);
  EXPECT_TRUE(table.GetSymbolInfo("__late").IsAllocatedInBuffer());
  // A repeated declaration keeps the binding.
  program.AddSymbol("__late", 3, true);
  EXPECT_EQ(table.GetSymbolInfo("__late").buffer_index, 4);
  // Declares and places the symbol in one call, so no separate BindToBuffer is needed.
  program.AddLateBoundSymbolInBuffer("__late2", 9, "__p.ipu_params", 1);
  EXPECT_EQ(table.GetSymbolInfo("__late2").buffer_index, 1);

  // The buffer exists, but "__k" is not late bound, and that is checked before the buffer name is
  // looked at.
  EXPECT_FATAL(table.BindToBuffer("__k", "__p.ipu_params", 0), "program_symbol_table.cc",
               "Check failed: info.store_in_buffer ");
  // "null" is accepted only together with index -1.
  EXPECT_FATAL(table.BindToBuffer("__late", "null", 2), "program_symbol_table.cc",
               "Check failed: SymbolInfo::kInvalidBufferIndex == buffer_index (-1 vs. 2) ");
  EXPECT_FATAL(table.BindToBuffer("__late", "nowhere", 0), "program_symbol_table.cc",
               "Check failed: program_->HasIOBufferWithName(buffer_name) ");
  // Even the pair "null" and -1, which places nothing, needs a declared symbol, because the record
  // is fetched first.
  EXPECT_FATAL(table.BindToBuffer("__gone", "null", -1), "program_symbol_table.cc",
               "Check failed: HasSymbol(name) Unknown symbol: __gone");
}

TEST_F(ProgramSymbolTableTest, ExternalTypesAndPartitions) {
  Program program("p");
  program.AddIOBuffer(MakeBuffer("lut", IO_LUT));
  program.AddSymbol("__k", 1, false);
  program.AddLabel("label");
  program.SetSymbolExternalType("__k", SYMBOL_EXTERNAL_TYPE_UINT16);
  program.SetSymbolExternalType("lut", SYMBOL_EXTERNAL_TYPE_INT8);
  // A type may be recorded for a name that has no declaration, since the kind check lets unknown
  // names through.
  program.SetSymbolExternalType("__undeclared", SYMBOL_EXTERNAL_TYPE_FLOAT32);
  EXPECT_EQ(program.GetSymbolExternalType("__k"), SYMBOL_EXTERNAL_TYPE_UINT16);
  EXPECT_EQ(program.GetSymbolExternalType("__other"), SYMBOL_EXTERNAL_TYPE_NONE);
  // The check counts entries and does not compare types, so setting UINT16 a second time would
  // fail as well.
  EXPECT_FATAL(program.SetSymbolExternalType("__k", SYMBOL_EXTERNAL_TYPE_INT8), "program_symbol_table.cc",
               "Check failed: 0 == symbol_external_types_.count(name) ");
  // One text serves all four calls because setters and getters of types and partitions share
  // CheckTypedKind. Even reading is fatal for a label.
  const std::string kind_text =
      "Check failed: symbols_.at(name).kind == SYMBOL_BUFFER || symbols_.at(name).kind == SYMBOL_EXTERNAL ";
  EXPECT_FATAL(program.SetSymbolExternalType("label", 1), "program_symbol_table.cc", kind_text);
  EXPECT_FATAL(program.GetSymbolExternalType("label"), "program_symbol_table.cc", kind_text);
  EXPECT_FATAL(program.SetSymbolPartition("label", 2, 2), "program_symbol_table.cc", kind_text);
  EXPECT_FATAL(program.GetSymbolPartition("label"), "program_symbol_table.cc", kind_text);

  program.SetSymbolPartition("lut", 2, 1);
  // Accepted although "lut" already covers this name: setting goes by the exact name, and prefixes
  // count only when reading.
  program.SetSymbolPartition("lut.a", 8, 4);
  struct Case {
    const char* name;
    int32_t partitions;
    int32_t granularity;
  };
  // "lut.ab" begins with both recorded names and takes the longer one, so a prefix need not end at
  // a dot. "lu" is shorter than either and gets the default of 1 and 1.
  for (const Case& c : std::vector<Case>{{"lut", 2, 1}, {"lut.b", 2, 1}, {"lut.a", 8, 4}, {"lut.ab", 8, 4},
                                         {"lu", 1, 1}, {"other", 1, 1}}) {
    const PartitionParameters parameters = program.GetSymbolPartition(c.name);
    EXPECT_EQ(parameters.partitions(), c.partitions) << c.name;
    EXPECT_EQ(parameters.granularity(), c.granularity) << c.name;
  }
  EXPECT_FATAL(program.SetSymbolPartition("lut", 2, 2), "program_symbol_table.cc",
               "Check failed: 0 == symbol_partition_parameters_.count(name) ");
  // An empty recorded name never wins.
  program.SetSymbolPartition("", 4, 4);
  // The empty name was recorded with 4 partitions, which would give 2 bits; 0 bits shows that the
  // default of one partition was returned.
  EXPECT_EQ(program.GetSymbolPartition("other").partition_bits_, 0);
}

TEST_F(ProgramSymbolTableTest, PartitionParameters) {
  struct Case {
    int32_t partitions, granularity, partition_bits, granularity_bits;
  };
  // The bit fields are base-2 logarithms: 8 partitions give 3 bits and granularity 4 gives 2.
  for (const Case& c : std::vector<Case>{{1, 1, 0, 0}, {2, 8, 1, 3}, {4, 2, 2, 1}, {8, 4, 3, 2}}) {
    const PartitionParameters parameters(c.partitions, c.granularity);
    EXPECT_EQ(parameters.partition_bits_, c.partition_bits);
    EXPECT_EQ(parameters.granularity_bits_, c.granularity_bits);
  }
  // 3 fails as it is not a power of two; 16 below is one but exceeds the limit of 8.
  EXPECT_FATAL(PartitionParameters(3, 1), "partition_parameters.cc",
               "Check failed: base::is_power_of_two(partitions) && partitions <= 8 number of partitions must be 1, 2, "
               "4, or 8");
  EXPECT_FATAL(PartitionParameters(16, 1), "partition_parameters.cc",
               "Check failed: base::is_power_of_two(partitions) && partitions <= 8 number of partitions must be 1, 2, "
               "4, or 8");
  // The partition count is valid here, so the failure comes from the granularity.
  EXPECT_FATAL(PartitionParameters(2, 6), "partition_parameters.cc",
               "Check failed: base::is_power_of_two(granularity) && granularity <= 8 granularity must be 1, 2, 4, or 8");
  // Zero is stopped by a different check, v > 0, and so has a different message from 3 and 16.
  EXPECT_FATAL(PartitionParameters(0, 1), "partition_parameters.cc", "Check failed: v > 0 (0 vs. 0) ");
}

TEST_F(ProgramSymbolTableTest, MergeTakesExternalSymbolsAndTypes) {
  Program first("a");
  Program second("b");
  // The source holds an external symbol, a late-bound one, a label, a type and a partition, so
  // that what is taken can be told from what is left behind.
  second.AddSymbol("__k", 5, false);
  second.AddSymbol("__late", 1, true);
  second.AddLabel("label");
  second.SetSymbolExternalType("__k", SYMBOL_EXTERNAL_TYPE_INT32);
  second.SetSymbolPartition("__k", 2, 2);
  // A type that only the receiving program has must survive the merge.
  first.SetSymbolExternalType("__mine", SYMBOL_EXTERNAL_TYPE_INT8);
  first.symbol_table().Merge(second.symbol_table());
  EXPECT_EQ(first.LookupSymbol("__k"), 5);
  EXPECT_TRUE(first.IsLateBoundSymbol("__late"));
  EXPECT_FALSE(first.HasSymbol("label"));
  EXPECT_EQ(first.GetSymbolExternalType("__k"), SYMBOL_EXTERNAL_TYPE_INT32);
  EXPECT_EQ(first.GetSymbolExternalType("__mine"), SYMBOL_EXTERNAL_TYPE_INT8);
  // The source has 2 partitions for "__k"; the answer 1 is the default, as partitions are not
  // taken over.
  EXPECT_EQ(first.GetSymbolPartition("__k").partitions(), 1);
  // Merging again agrees with what was taken.
  first.symbol_table().Merge(second.symbol_table());

  // This program declares no symbol, only a type, so the symbol loop has nothing to do and the
  // type loop fails with INT32 (3) against INT8 (1).
  Program conflicting("c");
  conflicting.SetSymbolExternalType("__k", SYMBOL_EXTERNAL_TYPE_INT8);
  EXPECT_FATAL(first.symbol_table().Merge(conflicting.symbol_table()), "program_symbol_table.cc",
               "Check failed: symbol_external_types_.at(name) == type (3 vs. 1)  for symbol __k");
  // Here the conflict is found by AddSymbol, which Merge calls for each external symbol, so the
  // message is that of a conflicting declaration.
  Program other_value("d");
  other_value.AddSymbol("__k", 6, false);
  EXPECT_FATAL(first.symbol_table().Merge(other_value.symbol_table()), "program_symbol_table.cc",
               "Check failed: old_symbol.value == new_symbol.value (5 vs. 6) Conflicting symbol value for __k");
  // "__p" is new to the receiving program and would not conflict; it is refused only because it
  // already has a slot in a buffer.
  Program placed("e");
  placed.AddIOBuffer(MakeBuffer("params", IO_CONSTANTS));
  placed.AddLateBoundSymbolInBuffer("__p", 0, "params", 0);
  EXPECT_FATAL(first.symbol_table().Merge(placed.symbol_table()), "program_symbol_table.cc",
               "Check failed: !other_info.IsAllocatedInBuffer() ");
}

TEST_F(ProgramSymbolTableTest, Text) {
  Program program("p");
  program.AddIOBuffer(MakeBuffer("lut", IO_LUT));
  // "__b" is declared before "__a" so that the expected text shows name order rather than
  // declaration order.
  program.AddSymbol("__b", -2, false);
  program.AddSymbol("__a", 7, true);
  program.AddIOBuffer(MakeBuffer("params", IO_CONSTANTS));
  program.AddLateBoundSymbolInBuffer("__c", 1, "params", 3);
  program.AddLabel("label");
  program.SetSymbolExternalType("__b", SYMBOL_EXTERNAL_TYPE_FLOAT16);
  program.SetSymbolExternalType("__a", SYMBOL_EXTERNAL_TYPE_UINT8);
  program.SetSymbolPartition("lut", 4, 2);
  // "__a" is late bound without a slot and prints "null[-1]", "__c" prints its slot, and "__b" has
  // no suffix because it is not late bound. The label gets no line.
  EXPECT_EQ(program.symbol_table().ToString(),
            ".set __a=7 null[-1]\n"
            ".set __b=-2\n"
            ".set __c=1 params[3]\n"
            ".external_type __a UINT 8\n"
            ".external_type __b FLOAT 16\n"
            ".partition lut /4,2\n");
  const std::vector<const char*> names = {"INT 8", "INT 16", "INT 32", "UINT 8", "UINT 16", "UINT 32", "FLOAT 16",
                                          "FLOAT 32"};
  // Code 0 means no type, so the names start at code 1 and index i stands for code i + 1.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(ExternalTypeName(static_cast<int32_t>(i + 1)), names[i]);
  // Recording code 9 succeeds; the failure comes only when ToString asks for its name.
  program.SetSymbolExternalType("__bad", 9);
  EXPECT_FATAL(program.symbol_table().ToString(), "program_symbol_table.cc", "Unreachable code ");
}

TEST_F(ProgramSymbolTableTest, Properties) {
  ProgramProperties properties;
  // Set out of name order on purpose: the text below lists "__a" first, and integer properties
  // before string ones.
  properties.SetIntegerProperty("__b", -3);
  properties.SetIntegerProperty("__a", 1);
  properties.SetStringProperty("__list", {"x", "say \"hi\""});
  // A property with an empty list still exists and prints as a pair of quotes.
  properties.SetStringProperty("__empty", {});
  EXPECT_TRUE(properties.HasIntegerProperty("__a"));
  EXPECT_FALSE(properties.HasStringProperty("__a"));
  EXPECT_EQ(properties.GetStringProperty("__list").size(), 2u);
  EXPECT_EQ(properties.ToString(),
            ".property __a=1\n"
            ".property __b=-3\n"
            ".property __empty=\"\"\n"
            ".property __list=\"x\",\"say \\\"hi\\\"\"\n");
  properties.RemoveIntegerProperty("__b");
  // Removing an absent property does nothing, while reading one is fatal.
  properties.RemoveIntegerProperty("__absent");
  EXPECT_FALSE(properties.HasIntegerProperty("__b"));
  EXPECT_FATAL(properties.GetIntegerProperty("__b"), "program_properties.cc",
               "Check failed: HasIntegerProperty(name) ");
  EXPECT_FATAL(properties.GetStringProperty("__none"), "program_properties.cc",
               "Check failed: HasStringProperty(name) ");

  ProgramProperties other;
  other.SetIntegerProperty("__a", 1);
  other.SetIntegerProperty("__c", 4);
  other.SetStringProperty("__list", {"x", "y"});
  other.SetStringProperty("__new", {"z"});
  // Merging appends string lists without dropping duplicates, so "x" appears twice in "__list".
  // Integer properties must agree where both sides have them, as "__a" does with 1.
  properties.Merge(other);
  EXPECT_EQ(properties.GetIntegerProperty("__c"), 4);
  EXPECT_EQ(properties.GetStringProperty("__list"), (std::vector<std::string>{"x", "say \"hi\"", "x", "y"}));
  EXPECT_EQ(properties.GetStringProperty("__new"), std::vector<std::string>{"z"});
  ProgramProperties disagreeing;
  disagreeing.SetIntegerProperty("__a", 2);
  EXPECT_FATAL(properties.Merge(disagreeing), "program_properties.cc",
               "Check failed: GetIntegerProperty(name) == other.GetIntegerProperty(name) (1 vs. 2) ");
}

TEST_F(ProgramSymbolTableTest, Helpers) {
  // An empty list and a single element produce no separator.
  EXPECT_EQ(JoinStringList({}, '.'), "");
  EXPECT_EQ(JoinStringList({"a"}, '.'), "a");
  EXPECT_EQ(JoinStringList({"__p", "buf", "input", "x"}, '.'), "__p.buf.input.x");

  Program program("p");
  // Without a spill reservation the result is simply 100 - 30.
  EXPECT_EQ(GetAvailableSheetEntries(100, program, 30), 70);
  program.SetIntegerProperty(representation::kReserveSheetAsSpill, 60);
  program.SetIntegerProperty(representation::kReserveSheetEntries, 10);
  // 70 available, 60 of them reserved as spill once 10 are set aside: exactly what fits.
  EXPECT_EQ(GetAvailableSheetEntries(100, program, 30), 10);
  // One more used entry leaves 69, and 59 once 10 are set aside, which is one short of the 60
  // reserved.
  EXPECT_FATAL(GetAvailableSheetEntries(100, program, 31), "program_properties_helper.cc",
               "Check failed: reserve_entries <= sheet_entries .property reserve_sheet_as_spill tries to reserve 60 "
               "sheet entries as spill entries, but system only has 59 sheet entries available");
  program.SetIntegerProperty(representation::kReserveSheetAsSpill, -1);
  // The sign is checked before the fit; -1 would otherwise pass as smaller than the 90 entries
  // left.
  EXPECT_FATAL(GetAvailableSheetEntries(100, program, 0), "program_properties_helper.cc",
               "Check failed: reserve_entries >= 0 .property reserve_sheet_as_spill cannot have negative values = -1.");
}

}  // namespace
