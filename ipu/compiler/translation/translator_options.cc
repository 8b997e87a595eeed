/*
 * Keeps one table with a row for each named option and serves setting by name and printing from
 * it, so both follow the same names and the same order. A row holds a member pointer, and the
 * helpers apply it to the object at hand. Presets bypass the table and assign members directly
 * after a reset to the defaults. The two validators only read: one answers whether sheets go
 * through a repository, the other checks the ranges of the back end's options. Setting a value
 * does no range check, so a caller validates after the last change.
 */
#include "ipu/compiler/translation/translator_options.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/logging.h"

namespace translation {
namespace {

// One row of the option table: the name and where the value lives.
struct OptionRow {
  const char* name;
  bool TranslatorOptions::*flag;
  int32_t TranslatorOptions::*integer;
  std::string TranslatorOptions::*text;
};

// The type of the member pointer picks the overload, and each overload fills exactly one of the
// three pointers. Readers of a row test the flag first, then the integer, and take the text when
// both are null.
constexpr OptionRow MakeRow(const char* name, bool TranslatorOptions::*member) {
  return {name, member, nullptr, nullptr};
}
constexpr OptionRow MakeRow(const char* name, int32_t TranslatorOptions::*member) {
  return {name, nullptr, member, nullptr};
}
constexpr OptionRow MakeRow(const char* name, std::string TranslatorOptions::*member) {
  return {name, nullptr, nullptr, member};
}

constexpr OptionRow kOptionRows[] = {
#define TRANSLATOR_OPTION(type, name, default_value) MakeRow(#name, &TranslatorOptions::name##_),
#include "ipu/compiler/translation/translator_options.def"
};

// The leading decimal number of `text` as strtol reads it in base 10, clamped to the int32 range:
// the same value as atoi for every text whose number fits, and no undefined behaviour otherwise.
int32_t ParseLeadingInteger(const std::string& text) {
  // strtol itself saturates at the limits of long, so the two comparisons below also catch texts
  // too long for 64 bits. "7abc" gives 7, "true" gives 0 and "2147483648" gives 2147483647.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

const int TranslatorOptions::kNumOptions = sizeof(kOptionRows) / sizeof(kOptionRows[0]);

void TranslatorOptions::FromPreset(int preset) {
  CHECK(preset >= 0 && preset <= 6) << "Unknown translator options preset " << preset;
  // Every option back to its default (texts are assigned), then the preset's own values.
  *this = TranslatorOptions();
  // Preset 0 leaves before the values that presets 1 to 6 share.
  if (preset == 0) return;

  use_halo_emulation_ = true;
  insert_traversal_code_ = true;
  insert_pointer_updates_ = true;
  do_pipeline_mapping_ = true;
  pipeline_loops_ = true;
  reuse_sheets_ = true;
  forward_sheets_ = true;
  generate_final_pisa_ = true;
  generate_blocking_kernel_ = true;
  hide_memory_latency_ = 3;

  // Preset 3 is the shared set alone, and preset 6 is preset 5 with the profile printed.
  switch (preset) {
    case 1:
      automatic_super_pixel_ = true;
      stage_merge_strategy_ = 1;
      break;
    case 2:
      automatic_super_pixel_ = true;
      stage_merge_strategy_ = 2;
      use_new_pipeliner_ = true;
      break;
    case 3:
      break;
    case 4:
      emulate_floating_point_ = true;
      break;
    case 5:
    case 6:
      emulate_floating_point_ = true;
      support_absadd_ = true;
      tarvos_extended_isa_ = true;
      affinity_mapper_nodes_to_try_ = 4;
      affinity_mapper_max_iterations_ = 16;
      print_profile_ = (preset == 6);
      break;
  }
}

bool TranslatorOptions::SetOption(const std::string& name, const std::string& value) {
  // Names are compared whole and the first match ends the search, so an unknown name falls out of
  // the loop with the object untouched.
  for (const OptionRow& row : kOptionRows) {
    if (name != row.name) continue;
    if (row.flag != nullptr) {
      this->*row.flag = ParseLeadingInteger(value) != 0;
    } else if (row.integer != nullptr) {
      this->*row.integer = ParseLeadingInteger(value);
    } else {
      this->*row.text = value;
    }
    return true;
  }
  LOG(ERROR) << "Unknown translator option: " << name;
  return false;
}

bool TranslatorOptions::Validate() const {
  // The check comes before the result, so a true forward_sheets_ reaches the return only together
  // with the repository.
  CHECK(!(forward_sheets_ && !use_sheet_repository_)) << "Sheet forwarding requires sheet repository to be active";
  return use_sheet_repository_ && (reuse_sheets_ || forward_sheets_);
}

bool TranslatorOptions::ValidateBackEndOptions(std::string* error) const {
  struct Range {
    const char* name;
    int32_t value;
    int32_t low;
    int32_t high;
  };
  // Delays are latencies of at most a few hundred cycles times estimated_ipc; 64 keeps them far
  // from overflowing.
  const Range ranges[] = {{"memory_slot_config", memory_slot_config_, 0, 3},
                          {"estimated_ipc", estimated_ipc_, 1, 64},
                          {"hide_memory_latency", hide_memory_latency_, 0, 3}};
  // The table order decides which option is named when several are out of range:
  // memory_slot_config, then estimated_ipc, then hide_memory_latency.
  for (const Range& range : ranges) {
    if (range.value >= range.low && range.value <= range.high) continue;
    if (error != nullptr) {
      *error = "Invalid value " + std::to_string(range.value) + " for translator option " + range.name +
               ": expected " + std::to_string(range.low) + " to " + std::to_string(range.high);
    }
    return false;
  }
  return true;
}

void TranslatorOptions::Print(std::ostream& os) const {
  for (const OptionRow& row : kOptionRows) {
    os << row.name << ' ';
    if (row.flag != nullptr) {
      os << (this->*row.flag ? 1 : 0);
    } else if (row.integer != nullptr) {
      os << this->*row.integer;
    } else {
      os << this->*row.text;
    }
    os << '\n';
  }
}

}  // namespace translation
