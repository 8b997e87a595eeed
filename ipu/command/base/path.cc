#include "ipu/command/base/path.h"

std::string JoinPath(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  const bool first_slash = first.back() == '/';
  const bool second_slash = second.front() == '/';
  if (first_slash && second_slash) return first + second.substr(1);
  if (first_slash || second_slash) return first + second;
  return first + "/" + second;
}

std::string PathDirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
