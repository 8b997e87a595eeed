/*
 * Cuts a path at its last slash; "a/b/" gives "a/b".
 */
#include "ipu/command/base/path.h"

std::string PathDirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
