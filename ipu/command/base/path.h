// Path text helpers of the command processor's base library.
#ifndef IPU_COMMAND_BASE_PATH_H_
#define IPU_COMMAND_BASE_PATH_H_

#include <string>

// The two pieces with exactly one '/' between them; an empty piece yields the other.
std::string JoinPath(const std::string& first, const std::string& second);

// The text before the last '/': "/" when the only '/' is the first character, "" when there is
// no '/' at all.
std::string PathDirname(const std::string& path);

#endif  // IPU_COMMAND_BASE_PATH_H_
