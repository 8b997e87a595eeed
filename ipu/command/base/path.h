// Path text helpers of the command processor's base library.
#ifndef IPU_COMMAND_BASE_PATH_H_
#define IPU_COMMAND_BASE_PATH_H_

#include <string>

// JoinPath comes from the path helpers, shared with the rest of the system.
#include "ipu/host_api/tester/path_helpers.h"

// The text before the last '/': "/" when the only '/' is the first character, "" when there is
// no '/' at all.
std::string PathDirname(const std::string& path);

#endif  // IPU_COMMAND_BASE_PATH_H_
