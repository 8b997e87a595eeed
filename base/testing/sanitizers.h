// Test support: which sanitizer a test binary was built with, so that a test that cannot run under
// one of them is skipped there by name (and runs everywhere else).
#ifndef BASE_TESTING_SANITIZERS_H_
#define BASE_TESTING_SANITIZERS_H_

namespace base_testing {

#if defined(__SANITIZE_ADDRESS__)
#define BASE_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BASE_TESTING_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define BASE_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BASE_TESTING_TSAN 1
#endif
#endif

#ifdef BASE_TESTING_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#ifdef BASE_TESTING_TSAN
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace base_testing

// Skips the current test in a build with AddressSanitizer (`reason` says why it cannot run there).
#define SKIP_UNDER_ADDRESS_SANITIZER(reason) \
  if (::base_testing::kAddressSanitizer) GTEST_SKIP() << "not under AddressSanitizer: " << reason
// Skips the current test in a build with ThreadSanitizer.
#define SKIP_UNDER_THREAD_SANITIZER(reason) \
  if (::base_testing::kThreadSanitizer) GTEST_SKIP() << "not under ThreadSanitizer: " << reason

#endif  // BASE_TESTING_SANITIZERS_H_
