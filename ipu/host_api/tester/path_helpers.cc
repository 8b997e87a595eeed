/*
 * Probes, joins and cuts path strings; the functions share no state, and the string ones return
 * new strings built from the first or last slash or dot.
 */
#include "ipu/host_api/tester/path_helpers.h"

#include <fstream>

bool FileExists(const std::string& path) {
  std::ifstream stream(path);
  return stream.good();
}

std::string JoinPathUnlessAbsolute(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return base + "/" + path;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  // Both views are non-empty here, as back() and front() require.
  const bool first_slash = first.back() == '/';
  const bool second_slash = second.front() == '/';
  if (first_slash && second_slash) return std::string(first) + std::string(second.substr(1));
  if (first_slash || second_slash) return std::string(first) + std::string(second);
  return std::string(first) + "/" + std::string(second);
}

std::string AddTrailingSlash(std::string_view path) {
  if (!path.empty() && path.back() != '/') return std::string(path) + "/";
  return std::string(path);
}

std::string StripExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A slash at position 0 gives "", which JoinPathUnlessAbsolute turns back into "/c.pcg" but
  // JoinPath into "c.pcg".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: for "txt" and ".txt" the unsigned 3 - 4 would wrap and compare
  // would throw.
  return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
