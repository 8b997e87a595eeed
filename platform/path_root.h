// Path root: where the platform's absolute paths (sysfs, procfs, debugfs, device nodes, data folders)
// are found on this machine.
//
// On the phone the root is empty and every path is used as it is. Tests and local runs point the root at
// a folder of their own by setting VENDOR_PATH_ROOT; the variable is read once, on first use.
#ifndef PLATFORM_PATH_ROOT_H_
#define PLATFORM_PATH_ROOT_H_

#include <string>
#include <string_view>

namespace platform {

// Name of the environment variable that holds the root.
inline constexpr char kPathRootVariable[] = "VENDOR_PATH_ROOT";

// The root in force: the value of VENDOR_PATH_ROOT when first asked, "" when it is unset.
const std::string& PathRoot();

// `absolute_path` under the root in force ("/sys/x" becomes "<root>/sys/x"). A relative path, or any path
// while the root is empty, comes back unchanged.
std::string PathUnderRoot(std::string_view absolute_path);

// The same for an explicit root; a trailing '/' of the root is ignored.
std::string PathUnderRoot(std::string_view root, std::string_view absolute_path);

}  // namespace platform

#endif  // PLATFORM_PATH_ROOT_H_
