// Helpers over program properties: joining name parts and the sheet entries left to a program.
#ifndef IPU_COMPILER_REPRESENTATION_PROGRAM_PROPERTIES_HELPER_H_
#define IPU_COMPILER_REPRESENTATION_PROGRAM_PROPERTIES_HELPER_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

class Program;

// The strings joined with `separator` between neighbours; "" for an empty list.
std::string JoinStringList(const std::vector<std::string>& list, char separator);

// The sheet entries of a memory with `sheet_entry_capacity` entries, of which `used_sheet_entries`
// are taken, that remain once the program's "__reserve_sheet_as_spill" entries are set aside as
// spill entries. The reservation must not be negative and must fit in what remains after
// "__reserve_sheet_entries".
int64_t GetAvailableSheetEntries(int64_t sheet_entry_capacity, const Program& program, int64_t used_sheet_entries);

// The same for a stencil processor: its sheet entries (the halo-capable entries of the lanes'
// private memory) less the translator option "reserve_sheet_as_spill", and the program's
// reservation. A template over the description and option types, so that the IR needs no link to
// the hardware description or the translator.
template <typename Description, typename Options,
          typename = std::enable_if_t<std::is_class_v<Description> && std::is_class_v<Options>>>
int64_t GetAvailableSheetEntries(const Description& description, const Program& program, const Options& options) {
  return GetAvailableSheetEntries(description.private_memory_halo_entries_, program, options.reserve_sheet_as_spill_);
}

#endif  // IPU_COMPILER_REPRESENTATION_PROGRAM_PROPERTIES_HELPER_H_
