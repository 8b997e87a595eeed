// Small text helpers of the compiler: splitting and trimming the values of string properties and
// dump arguments, joining dump paths, and the quoting of strings in the text form.
#ifndef IPU_COMPILER_REPRESENTATION_TEXT_HELPERS_H_
#define IPU_COMPILER_REPRESENTATION_TEXT_HELPERS_H_

#include <string>
#include <vector>

// The tokens between the delimiters, in order. With `trim`, trailing blanks, tabs, newlines and
// carriage returns are removed from each token. Empty tokens are dropped.
std::vector<std::string> SplitString(const std::string& text, char delimiter, bool trim);

// `text` without the leading and trailing characters that are in `characters`.
std::string TrimString(const std::string& text, const std::string& characters);

// `text` between double quotes as the text form writes strings: a backslash goes before every
// backslash and double quote, and a newline is written as a backslash and n.
std::string QuoteText(const std::string& text);
// The inverse of QuoteText for the text between the quotes: a backslash followed by a backslash,
// a double quote or n stands for that character (n for a newline); any other backslash is kept.
std::string UnquoteText(const std::string& quoted_body);

#endif  // IPU_COMPILER_REPRESENTATION_TEXT_HELPERS_H_
