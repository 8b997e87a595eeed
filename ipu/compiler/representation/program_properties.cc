/*
 * Stores a program's named integers and string lists in two separate maps, so one name can exist
 * in both kinds. Reading requires that the name is present and a CHECK stops the process
 * otherwise, so callers test with the Has methods first. Setting replaces an earlier value, while
 * merging never overwrites one.
 */
#include "ipu/compiler/representation/program_properties.h"

#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/text_helpers.h"

bool ProgramProperties::HasIntegerProperty(const std::string& name) const {
  return integer_properties_.count(name) != 0;
}

bool ProgramProperties::HasStringProperty(const std::string& name) const {
  return string_properties_.count(name) != 0;
}

int32_t ProgramProperties::GetIntegerProperty(const std::string& name) const {
  CHECK(HasIntegerProperty(name));
  return integer_properties_.at(name);
}

const std::vector<std::string>& ProgramProperties::GetStringProperty(const std::string& name) const {
  CHECK(HasStringProperty(name));
  // The reference is to the stored list itself, so a later set or merge of this name changes what
  // the caller sees.
  return string_properties_.at(name);
}

void ProgramProperties::SetIntegerProperty(const std::string& name, int32_t value) {
  integer_properties_[name] = value;
}

void ProgramProperties::SetStringProperty(const std::string& name, const std::vector<std::string>& values) {
  string_properties_[name] = values;
}

void ProgramProperties::RemoveIntegerProperty(const std::string& name) { integer_properties_.erase(name); }

void ProgramProperties::Merge(const ProgramProperties& other) {
  for (const auto& entry : other.integer_properties_) {
    const std::string& name = entry.first;
    if (!HasIntegerProperty(name)) {
      SetIntegerProperty(name, entry.second);
      continue;
    }
    // Integers have no way to combine: 1 against 1 passes, 1 against 2 ends the process.
    CHECK_EQ(GetIntegerProperty(name), other.GetIntegerProperty(name));
  }
  for (const auto& entry : other.string_properties_) {
    // The lookup creates an empty list for a new name, so adding and appending share one path.
    // Duplicates stay: {a} merged with {a, b} gives {a, a, b}.
    std::vector<std::string>& values = string_properties_[entry.first];
    values.insert(values.end(), entry.second.begin(), entry.second.end());
  }
}

std::string ProgramProperties::ToString() const {
  std::ostringstream os;
  for (const auto& entry : integer_properties_) {
    os << ".property " << entry.first << "=" << entry.second << "\n";
  }
  for (const auto& entry : string_properties_) {
    os << ".property " << entry.first << "=";
    // Without this case an empty list would leave nothing after the "=".
    if (entry.second.empty()) {
      os << QuoteText("");
    } else {
      for (size_t i = 0; i < entry.second.size(); ++i) {
        if (i != 0) os << ",";
        os << QuoteText(entry.second[i]);
      }
    }
    os << "\n";
  }
  return os.str();
}
