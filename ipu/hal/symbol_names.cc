/*
 * Builds symbol names as dotted text behind two underscores. The buffer names share one joiner and
 * differ in the word before the last part: "a", "b" and "c" give "__a.b.input.c" for an input.
 */
#include "ipu/hal/symbol_names.h"

namespace {

std::string JoinBufferSymbol(const std::string& a, const std::string& b, const char* word,
                             const std::string& c) {
  return "__" + a + "." + b + "." + word + "." + c;
}

}  // namespace

// Kinds 0 to 2 choose the word, so base "x", kind 1 and index 2 give "__x.end.2". Another kind
// leaves the word empty and the two dots adjacent, as in "__x..2".
std::string MakeRangeSymbolName(const std::string& base, int kind, int index) {
  const char* word = "";
  switch (kind) {
    case 0:
      word = "start";
      break;
    case 1:
      word = "end";
      break;
    case 2:
      word = "step";
      break;
    default:
      break;
  }
  return "__" + base + "." + word + "." + std::to_string(index);
}

std::string MakeInputSymbolName(const std::string& a, const std::string& b, const std::string& c) {
  return JoinBufferSymbol(a, b, "input", c);
}

std::string MakeOutputSymbolName(const std::string& a, const std::string& b, const std::string& c) {
  return JoinBufferSymbol(a, b, "output", c);
}

std::string MakePaddingSymbolName(const std::string& a, const std::string& b,
                                  const std::string& c) {
  return JoinBufferSymbol(a, b, "padding", c);
}

std::string MakeUpdateBoundSymbolName(const std::string& a, const std::string& b,
                                      const std::string& c) {
  return JoinBufferSymbol(a, b, "update_bound", c);
}
