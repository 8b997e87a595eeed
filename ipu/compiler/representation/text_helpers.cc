#include "ipu/compiler/representation/text_helpers.h"

namespace {

constexpr char kTrailingBlanks[] = " \t\n\r";

}  // namespace

std::vector<std::string> SplitString(const std::string& text, char delimiter, bool trim) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(start, end - start);
    if (trim) {
      const size_t last = token.find_last_not_of(kTrailingBlanks);
      token.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (!token.empty()) tokens.push_back(token);
    start = end + 1;
  }
  return tokens;
}

std::string TrimString(const std::string& text, const std::string& characters) {
  const size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::string JoinPathUnlessAbsolute(const std::string& first, const std::string& second) {
  if (!second.empty() && second[0] == '/') return second;
  return first + "/" + second;
}
