// Small string functions that build file names for the graph executor, the host API, the
// precompiled-graph files, the compiler's dumps and the OCR engines. They work on plain strings (only
// FileExists touches the file system) and normalise nothing: ".", "..", repeated and trailing slashes
// stay as they are except where a function says otherwise. Callers rely on the small differences
// between the two joiners.
#ifndef IPU_HOST_API_TESTER_PATH_HELPERS_H_
#define IPU_HOST_API_TESTER_PATH_HELPERS_H_

#include <string>
#include <string_view>

// Whether `path` opens as an input file (a file that exists but cannot be read counts as missing).
bool FileExists(const std::string& path);
// `path` when it starts with '/', else base + "/" + path (the slash always goes in).
std::string JoinPathUnlessAbsolute(const std::string& base, const std::string& path);
// first and second with exactly one slash at the seam where either had one or neither did; an empty
// side gives the other. Only one slash at the seam is removed.
std::string JoinPath(std::string_view first, std::string_view second);
// `path` ending in '/' (an empty path stays empty).
std::string AddTrailingSlash(std::string_view path);
// Everything before the last '.' anywhere in the string (a dot in a folder name counts), or the whole
// string without one.
std::string StripExtension(const std::string& path);
// The part after the last '/' (the whole string without one; empty when it ends in '/').
std::string Basename(const std::string& path);
// The part before the last '/' ("." without one; empty when the only '/' is the first character).
std::string Dirname(const std::string& path);
// Whether `text` ends with `suffix`, byte by byte (an empty suffix always matches).
bool EndsWith(const std::string& text, const std::string& suffix);

#endif  // IPU_HOST_API_TESTER_PATH_HELPERS_H_
