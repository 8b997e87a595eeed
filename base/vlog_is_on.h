// Verbose-logging gates: a VLOG of level n is written only when the level that applies to its
// source file is at least n. The level comes from the module list (the `vmodule` setting: file
// patterns with levels) or, when no pattern matches, from the global level (the `v` setting).
//
// Every site caches the level it resolved in one 32-bit word: bits 0..15 hold the generation of
// the module list the word was computed at, bits 16..31 the level as a signed 16-bit number, where
// -32768 means that no pattern matched and the global level applies.
#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace base_logging {

// Level -32768 at generation 0: every site resolves on its first use.
constexpr int32_t kVlogSiteUnresolved = INT32_MIN;
constexpr int32_t kVlogNoMatch = -32768;

// The global verbose level (`v`) and the module list text (`vmodule`). The base library does not
// register them under a name, so the command line cannot reach them and they keep their defaults.
extern int32_t FLAGS_v;
extern std::string FLAGS_vmodule;

// Incremented every time the module list changes; starts at 1.
extern std::atomic<int32_t> vlog_generation;

// Resolves one site against the module list and caches the result in its word.
int ResolveVerboseSite(std::atomic<int32_t>* site_word, const char* file);

inline bool VLogIsOn(std::atomic<int32_t>* site_word, int level, const char* file) {
  const int32_t word = site_word->load(std::memory_order_acquire);
  int32_t site_level;
  if (((word ^ vlog_generation.load(std::memory_order_acquire)) & 0xffff) == 0) {
    site_level = word >> 16;
  } else {
    site_level = ResolveVerboseSite(site_word, file);
  }
  if (site_level == kVlogNoMatch) site_level = FLAGS_v;
  return site_level >= level;
}

// Sets the level of one module pattern; returns the previous level that applied to it.
int SetVerboseModuleLevel(const char* module_pattern, int level);

// Parses a `vmodule` text ("pattern=level,...") and applies each entry; always true.
bool ApplyVerboseModules(const char* flag_name, const std::string& setting);

// Glob matching: '?' any one character, '*' any run of characters.
bool GlobMatch(const char* pattern, size_t pattern_length, const char* text, size_t text_length);

}  // namespace base_logging

#endif  // BASE_VLOG_IS_ON_H_
