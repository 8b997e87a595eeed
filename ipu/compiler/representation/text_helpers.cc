/*
 * Splits and trims strings and converts text to and from its quoted form, with each function
 * returning new strings and leaving its input unchanged. UnquoteText expects the text without the
 * surrounding quotes that QuoteText adds, so a caller must strip them first.
 */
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
      // A token of blanks alone becomes empty here and is dropped below, so splitting "a, ,b" at
      // commas gives a and b.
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

std::string QuoteText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string UnquoteText(const std::string& quoted_body) {
  std::string text;
  for (size_t i = 0; i < quoted_body.size(); ++i) {
    const char c = quoted_body[i];
    // Both characters of an escape are consumed together, so two backslashes and an n give a
    // backslash and an n, not a newline. A lone final backslash is kept.
    if (c == '\\' && i + 1 < quoted_body.size()) {
      const char next = quoted_body[i + 1];
      if (next == '\\' || next == '"') {
        text += next;
        ++i;
        continue;
      }
      if (next == 'n') {
        text += '\n';
        ++i;
        continue;
      }
    }
    text += c;
  }
  return text;
}
