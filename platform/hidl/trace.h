// Tracing of the platform (the libcutils calls): an enabled-tags word and named sections.
//
// Sections are opened and closed only when their tag is enabled. On this machine the word comes from
// VENDOR_TRACE_TAGS (read on first use, decimal or 0x-hex) or from `atrace_set_enabled_tags`, and the
// sections go to the sink that a test or tool installs (nowhere otherwise).
#ifndef PLATFORM_HIDL_TRACE_H_
#define PLATFORM_HIDL_TRACE_H_

#include <cstdint>
#include <functional>

#define ATRACE_TAG_HAL (1ull << 11)
#define ATRACE_TAG_NNAPI (1ull << 25)

uint64_t atrace_get_enabled_tags();
inline bool atrace_is_tag_enabled(uint64_t tag) { return (atrace_get_enabled_tags() & tag) != 0; }
void atrace_begin(uint64_t tag, const char* name);
void atrace_end(uint64_t tag);

// For tests and tools: replaces the enabled-tags word; receives each section begin (with its name) and
// end. The sink is called on the thread that opens or closes the section.
void atrace_set_enabled_tags(uint64_t tags);
void atrace_set_sink(std::function<void(bool begin, const char* name)> sink);

// A section of the NNAPI category that closes when the object goes.
class ScopedTrace {
 public:
  explicit ScopedTrace(const char* name) : open_(atrace_is_tag_enabled(ATRACE_TAG_NNAPI)) {
    if (open_) atrace_begin(ATRACE_TAG_NNAPI, name);
  }
  ~ScopedTrace() {
    if (open_) atrace_end(ATRACE_TAG_NNAPI);
  }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  bool open_;
};
#define ATRACE_CONCAT_INNER(a, b) a##b
#define ATRACE_CONCAT(a, b) ATRACE_CONCAT_INNER(a, b)
#define ATRACE_NAME(name) ScopedTrace ATRACE_CONCAT(atrace_scope_, __LINE__)(name)

#endif  // PLATFORM_HIDL_TRACE_H_
