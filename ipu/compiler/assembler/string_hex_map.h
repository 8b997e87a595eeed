// Mnemonic-to-code lookup of one encoding table, as the lane encoders use it.
#ifndef IPU_COMPILER_ASSEMBLER_STRING_HEX_MAP_H_
#define IPU_COMPILER_ASSEMBLER_STRING_HEX_MAP_H_

#include <map>
#include <string>

namespace assembler {

class StringHexMap {
 public:
  // Takes a copy of `codes`; the map is valid from here on.
  void Initialize(const std::map<std::string, int>& codes, const std::string& name, int width);
  bool Has(const std::string& name) const;
  // The code of `name`; the map must be valid and hold the name.
  int Get(const std::string& name) const;

  const std::string& name() const { return name_; }
  int width() const { return width_; }
  bool valid() const { return valid_; }

 private:
  std::map<std::string, int> map_;
  std::string name_;
  int width_ = 0;
  bool valid_ = false;
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_STRING_HEX_MAP_H_
