// Code-to-mnemonic lookup of one encoding table, as the lane decoders use it.
#ifndef IPU_COMPILER_ASSEMBLER_HEX_STRING_MAP_H_
#define IPU_COMPILER_ASSEMBLER_HEX_STRING_MAP_H_

#include <map>
#include <string>

namespace assembler {

class HexStringMap {
 public:
  // Inverts `codes`, taking the mnemonics in ascending order: of two mnemonics with one code the
  // smaller one wins. The map is valid from here on.
  void Initialize(const std::map<std::string, int>& codes, const std::string& name, int width);
  bool Has(int value) const;
  // The mnemonic of `value`; the map must be valid and hold the code.
  const std::string& Get(int value) const;

  const std::string& name() const { return name_; }
  int width() const { return width_; }
  bool valid() const { return valid_; }

 private:
  std::map<int, std::string> map_;
  std::string name_;
  int width_ = 0;
  bool valid_ = false;
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_HEX_STRING_MAP_H_
