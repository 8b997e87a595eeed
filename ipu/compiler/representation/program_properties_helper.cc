/*
 * Joins strings with a separator and works out how many sheet entries a program has left after its
 * spill reservation, failing fatally when that reservation is negative or does not fit.
 */
#include "ipu/compiler/representation/program_properties_helper.h"

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"

std::string JoinStringList(const std::vector<std::string>& list, char separator) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += separator;
    text += list[i];
  }
  return text;
}

int64_t GetAvailableSheetEntries(int64_t sheet_entry_capacity, const Program& program, int64_t used_sheet_entries) {
  const int64_t available = sheet_entry_capacity - used_sheet_entries;
  const ProgramProperties& properties = program.properties();
  if (!properties.HasIntegerProperty(representation::kReserveSheetAsSpill)) return available;
  const int64_t reserve_entries = properties.GetIntegerProperty(representation::kReserveSheetAsSpill);
  CHECK(reserve_entries >= 0) << ".property reserve_sheet_as_spill "
                              << "cannot have negative values = " << reserve_entries << ".";
  int64_t sheet_entries = available;
  if (properties.HasIntegerProperty(representation::kReserveSheetEntries)) {
    sheet_entries -= properties.GetIntegerProperty(representation::kReserveSheetEntries);
  }
  // The second reservation only tightens this check and is not taken off the result. With capacity
  // 100, 30 used, 10 set aside and 60 for spill, 60 must fit in 100 - 30 - 10 = 60, and 100 - 30 -
  // 60 = 10 is returned.
  CHECK(reserve_entries <= sheet_entries) << ".property reserve_sheet_as_spill "
                                          << "tries to reserve " << reserve_entries << " "
                                          << "sheet entries as spill entries, "
                                          << "but system only has " << sheet_entries << " "
                                          << "sheet entries available";
  return available - reserve_entries;
}
