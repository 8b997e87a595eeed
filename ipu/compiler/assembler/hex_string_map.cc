/*
 * Inverts a mnemonic-to-code table and answers lookups by code; Initialize has to run before Get.
 */
#include "ipu/compiler/assembler/hex_string_map.h"

#include <sstream>

#include "base/logging.h"

namespace assembler {

void HexStringMap::Initialize(const std::map<std::string, int>& codes, const std::string& name, int width) {
  map_.clear();
  for (const auto& entry : codes) map_.emplace(entry.second, entry.first);  // keeps the first name
  name_ = name;
  width_ = width;
  valid_ = true;
}

bool HexStringMap::Has(int value) const { return map_.count(value) != 0; }

const std::string& HexStringMap::Get(int value) const {
  CHECK(valid_) << "Map " << name_ << " is not valid";
  const auto it = map_.find(value);
  if (it == map_.end()) {
    std::ostringstream code;
    code << std::hex << value;
    // The test is bound to fail here; it is repeated so that the fatal report names Has(value) as
    // the failed condition.
    CHECK(Has(value)) << "Map " << name_ << " does not contain value 0x" << code.str();
  }
  return it->second;
}

}  // namespace assembler
