/*
 * Picks the verbose level of a source file from a linked list of file patterns and reports when
 * none matches, so that the caller can use the global level. Setting a level updates or prepends
 * an entry under a spin lock, then raises the generation, which makes cached site words stale and
 * sends their next use back to the list. Readers walk the list without the lock; this relies on
 * entries being complete before they are published and staying in place afterwards. The "logging"
 * initializer feeds the `vmodule` text through the same setter.
 */
#include "base/vlog_is_on.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#ifndef BASE_VLOG_WITHOUT_FLAG_REGISTRY
#include "base/commandlineflags.h"
#endif
#include "base/logging.h"
#include "base/vellorinit.h"

namespace base_logging {

int32_t FLAGS_v = 0;
std::string FLAGS_vmodule;

// Starting at 1 makes it differ from the generation 0 held in an unresolved word.
std::atomic<int32_t> vlog_generation{1};

namespace {

// Once an entry is published, only `level` may change, and it is atomic because readers hold no
// lock.
struct VerboseModuleEntry {
  std::string module_pattern;
  std::atomic<int32_t> level;
  VerboseModuleEntry* next;
};

// Newest entry first; entries are never removed.
std::atomic<VerboseModuleEntry*> module_list_head{nullptr};

// Serializes writers of the list. Created on first call and not destroyed, so it is usable during
// static initialization and at exit.
absl::base_internal::SpinLock& ModuleListLock() {
  static absl::base_internal::SpinLock* lock =
      new absl::base_internal::SpinLock(absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
  return *lock;
}

// Level 2 at generation 5 gives 0x00020005. Only the low 16 bits of each part survive, and the
// unsigned casts keep the shift of a negative level well defined.
inline int32_t SiteWord(int32_t level, int32_t generation) {
  return static_cast<int32_t>((static_cast<uint32_t>(level) << 16) |
                              (static_cast<uint32_t>(generation) & 0xffff));
}

}  // namespace

// Matches the whole text, with no escape character. For "a*c" on "abbbc" the star is tried against
// "bbbc", "bbc", "bc" and "c" until the rest of the pattern fits.
bool GlobMatch(const char* pattern, size_t pattern_length, const char* text, size_t text_length) {
  size_t p = 0;
  size_t t = 0;
  while (true) {
    // With the text used up, only stars may remain, since a star can stand for nothing.
    if (t == text_length) {
      for (; p < pattern_length; ++p) {
        if (pattern[p] != '*') return false;
      }
      return true;
    }
    if (p == pattern_length) return false;
    if (pattern[p] == '*') {
      if (p + 1 == pattern_length) return true;
      for (size_t skip = t; skip <= text_length; ++skip) {
        if (GlobMatch(pattern + p + 1, pattern_length - p - 1, text + skip, text_length - skip)) {
          return true;
        }
      }
      return false;
    }
    if (pattern[p] != '?' && pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
}

int ResolveVerboseSite(std::atomic<int32_t>* site_word, const char* file) {
  // Lets a verbose log statement sit between a failing call and the code that reads its errno.
  const int saved_errno = errno;

  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  // Cuts at the first dot of the file name, so "foo.pb.cc" has the stem "foo".
  const char* dot = strchr(base, '.');
  size_t stem_length = dot ? static_cast<size_t>(dot - base) : strlen(base);
  // The length test keeps the comparison inside the name; a bare "-inl" becomes an empty stem.
  if (stem_length > 3 && strncmp(base + stem_length - 4, "-inl", 4) == 0) stem_length -= 4;
  // The path up to the end of the stem, for patterns with a directory part.
  const size_t path_length = static_cast<size_t>(base - file) + stem_length;

  // Read before the walk: if the list changes meanwhile, the word is stored with the older
  // generation and the site resolves again.
  const int32_t generation = vlog_generation.load(std::memory_order_acquire);
  int32_t old_word = site_word->load(std::memory_order_acquire);

  int32_t level = kVlogNoMatch;
  for (VerboseModuleEntry* entry = module_list_head.load(std::memory_order_acquire);
       entry != nullptr; entry = entry->next) {
    const std::string& pattern = entry->module_pattern;
    const bool matched = pattern.find('/') != std::string::npos
                             ? GlobMatch(pattern.data(), pattern.size(), file, path_length)
                             : GlobMatch(pattern.data(), pattern.size(), base, stem_length);
    if (matched) {
      // Narrowed to 16 bits so that this first answer equals what later uses read from the cached
      // word.
      level = static_cast<int16_t>(entry->level.load(std::memory_order_acquire));
      break;
    }
  }
  // Stores only if the word is unchanged since it was loaded, so a result cached by another thread
  // in between is kept.
  site_word->compare_exchange_strong(old_word, SiteWord(level, generation),
                                     std::memory_order_acq_rel);
  errno = saved_errno;
  return level;
}

int SetVerboseModuleLevel(const char* module_pattern, int level) {
  int result = FLAGS_v;
  const size_t pattern_length = strlen(module_pattern);
  absl::base_internal::SpinLockHolder holder(&ModuleListLock());
  // An entry of this very pattern takes the new level; otherwise the pattern gets an entry of its
  // own at the head, even when an older glob entry covers it (that entry only gives the result).
  bool found = false;
  bool exact = false;
  for (VerboseModuleEntry* entry = module_list_head.load(std::memory_order_acquire);
       entry != nullptr; entry = entry->next) {
    if (entry->module_pattern == module_pattern) {
      // The walk is newest first, so only the first covering entry supplies the returned level.
      if (!found) result = entry->level.load(std::memory_order_acquire);
      entry->level.store(level, std::memory_order_release);
      found = true;
      exact = true;
    } else if (!found && GlobMatch(entry->module_pattern.data(), entry->module_pattern.size(),
                                   module_pattern, pattern_length)) {
      result = entry->level.load(std::memory_order_acquire);
      found = true;
    }
  }
  if (!exact) {
    auto* entry = new VerboseModuleEntry{module_pattern, {level}, nullptr};
    // The entry is linked to the old head before the release store, so a reader that sees it also
    // sees the rest of the list.
    entry->next = module_list_head.load(std::memory_order_acquire);
    module_list_head.store(entry, std::memory_order_release);
  }
  // Must follow the list change; raised earlier, a site could cache the old level under the new
  // generation.
  vlog_generation.fetch_add(1, std::memory_order_acq_rel);
  // Comes after the increment, so a call that makes this very file verbose reports itself.
  // Resolving a site takes no lock, so it may happen while the spin lock is held.
  if (VLOG_IS_ON(1)) {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kInfo, "vlog_is_on.cc", __LINE__,
                                       "Set VLOG level for \"%s\" to %d", module_pattern, level);
  }
  return result;
}

bool ApplyVerboseModules(const char*, const std::string& setting) {
  const char* position = setting.c_str();
  while (true) {
    const char* equals = strchr(position, '=');
    if (equals == nullptr) break;
    const std::string pattern(position, static_cast<size_t>(equals - position));
    int level;
    // An entry whose level is not a number, such as "mod_b=x", is skipped and parsing resumes
    // after the next comma.
    if (sscanf(equals, "=%d", &level) == 1) SetVerboseModuleLevel(pattern.c_str(), level);
    const char* comma = strchr(equals, ',');
    if (comma == nullptr) break;
    position = comma + 1;
  }
  return true;
}

namespace {

#ifndef BASE_VLOG_WITHOUT_FLAG_REGISTRY
// `vmodule` is not a registered flag, so this registration is refused with a warning at start-up.
// (The command processor's revision has no such registry: its library builds this file without it.)
[[maybe_unused]] const bool vmodule_validator_registered =
    base_flags::RegisterValidateFunction(&FLAGS_vmodule, &ApplyVerboseModules);
#endif

// Applies the current `vmodule` text when the "module" initializers run.
const InitializerRegistrar logging_init("module", "logging",
                                        [] { ApplyVerboseModules("vmodule", FLAGS_vmodule); });

}  // namespace

}  // namespace base_logging
