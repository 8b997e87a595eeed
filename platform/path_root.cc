#include "platform/path_root.h"

#include <cstdlib>

namespace platform {

const std::string& PathRoot() {
  // A plain static, not a heap block left for the process's end: a library that is loaded and unloaded
  // (a camera plug-in) frees it at unload instead of leaving it unreachable.
  static const std::string root = [] {
    const char* value = std::getenv(kPathRootVariable);
    return std::string(value != nullptr ? value : "");
  }();
  return root;
}

std::string PathUnderRoot(std::string_view absolute_path) {
  return PathUnderRoot(PathRoot(), absolute_path);
}

std::string PathUnderRoot(std::string_view root, std::string_view absolute_path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || absolute_path.empty() || absolute_path.front() != '/') {
    return std::string(absolute_path);
  }
  std::string path;
  path.reserve(root.size() + absolute_path.size());
  path.append(root);
  path.append(absolute_path);
  return path;
}

}  // namespace platform
