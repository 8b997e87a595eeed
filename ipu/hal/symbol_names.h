// Names of the reserved symbols that the compiler gives to loop ranges and buffer parameters.
#ifndef IPU_HAL_SYMBOL_NAMES_H_
#define IPU_HAL_SYMBOL_NAMES_H_

#include <string>

// "__" base "." word "." index, with the word "start" (kind 0), "end" (1), "step" (2) or empty
// for any other kind.
std::string MakeRangeSymbolName(const std::string& base, int kind, int index);

// "__" a "." b "." word "." c, with the word "input", "output", "padding" or "update_bound".
std::string MakeInputSymbolName(const std::string& a, const std::string& b, const std::string& c);
std::string MakeOutputSymbolName(const std::string& a, const std::string& b, const std::string& c);
std::string MakePaddingSymbolName(const std::string& a, const std::string& b,
                                  const std::string& c);
std::string MakeUpdateBoundSymbolName(const std::string& a, const std::string& b,
                                      const std::string& c);

#endif  // IPU_HAL_SYMBOL_NAMES_H_
