/*
 * Holds one name-to-code table; Initialize must run before Get, which stops the program on an
 * unfilled map, while Has just answers false.
 */
#include "ipu/compiler/assembler/string_hex_map.h"

#include "base/logging.h"

namespace assembler {

void StringHexMap::Initialize(const std::map<std::string, int>& codes, const std::string& name, int width) {
  map_ = codes;
  name_ = name;
  width_ = width;
  valid_ = true;
}

bool StringHexMap::Has(const std::string& name) const { return map_.count(name) != 0; }

int StringHexMap::Get(const std::string& name) const {
  CHECK(valid_) << "Map " << name_ << " is not valid";
  const auto it = map_.find(name);
  // Has(name) is false here, so this always stops before the end iterator is dereferenced.
  if (it == map_.end()) CHECK(Has(name)) << "Map " << name_ << " does not contain name " << name;
  return it->second;
}

}  // namespace assembler
