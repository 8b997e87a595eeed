// The free-form properties of a program: integer and string-list values by name, through which the
// compiler driver, the passes and the text form hand options, phase marks and layout facts to each
// other. Names that the compiler reserves begin with "__".
#ifndef IPU_COMPILER_REPRESENTATION_PROGRAM_PROPERTIES_H_
#define IPU_COMPILER_REPRESENTATION_PROGRAM_PROPERTIES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace representation {

constexpr char kOptionConsumeAndCommit[] = "__option_consume_and_commit";
constexpr char kOptionFinalPisa[] = "__option_final_pisa";
constexpr char kOptionEmulate32BitIo[] = "__option_emulate_32bit_io";
constexpr char kOptionPreloadTables[] = "__option_preload_tables";
constexpr char kOptionTraversalLoops[] = "__option_traversal_loops";
constexpr char kOptionUseLinebufferIo[] = "__option_use_linebuffer_io";
constexpr char kOptionUseShgIo[] = "__option_use_shg_io";
// A translator option carried into the program text: this prefix and the option's name.
constexpr char kTranslatorOptionPrefix[] = "__translator_option_";
constexpr char kStartAddressAlignmentX[] = "__start_address_alignment_x";
constexpr char kStartAddressAlignmentY[] = "__start_address_alignment_y";
constexpr char kStartAddressAlignmentXOffset[] = "__start_address_alignment_x_offset";
constexpr char kStartAddressAlignmentYOffset[] = "__start_address_alignment_y_offset";
constexpr char kPhaseParameterBufferAllocation[] = "__phase_parameter_buffer_allocation";
constexpr char kReserveSheetAsSpill[] = "__reserve_sheet_as_spill";
constexpr char kReserveSheetEntries[] = "__reserve_sheet_entries";
constexpr char kReserveSpillEntries[] = "__reserve_spill_entries";
constexpr char kReserveScalarEntries[] = "__reserve_scalar_entries";
constexpr char kMappedStpId[] = "__mapped_stp_id";
constexpr char kHintStageMergeGroup[] = "__hint_stage_merge_group";
constexpr char kPreloadBufferList[] = "__preload_buffer_list";
constexpr char kImplicitUpdateInputBufferList[] = "__implicit_update_input_buffer_list";
constexpr char kImplicitUpdateOutputBufferList[] = "__implicit_update_output_buffer_list";
// The one positional property: the start of a code overlay.
constexpr char kStartCodeOverlay[] = "__start_code_overlay";
// The label of the traversal preamble.
constexpr char kPreambleLabel[] = "__preamble";

}  // namespace representation

class ProgramProperties {
 public:
  bool HasIntegerProperty(const std::string& name) const;
  bool HasStringProperty(const std::string& name) const;
  // The value of a present property.
  int32_t GetIntegerProperty(const std::string& name) const;
  const std::vector<std::string>& GetStringProperty(const std::string& name) const;
  void SetIntegerProperty(const std::string& name, int32_t value);
  void SetStringProperty(const std::string& name, const std::vector<std::string>& values);
  // Absent names are ignored.
  void RemoveIntegerProperty(const std::string& name);

  // Takes over what `other` has: absent integer properties are added and present ones must agree;
  // absent string properties are added and present ones get `other`'s values appended.
  void Merge(const ProgramProperties& other);

  // One ".property" line per integer property, then one per string property, each in name order.
  std::string ToString() const;

  const std::map<std::string, int32_t>& integer_properties() const { return integer_properties_; }
  const std::map<std::string, std::vector<std::string>>& string_properties() const { return string_properties_; }

 private:
  std::map<std::string, int32_t> integer_properties_;
  std::map<std::string, std::vector<std::string>> string_properties_;
};

#endif  // IPU_COMPILER_REPRESENTATION_PROGRAM_PROPERTIES_H_
