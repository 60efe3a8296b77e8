#pragma once

// FANOUT_TEST_SANITIZED: defined when the test is built with AddressSanitizer
// or ThreadSanitizer, whose own threads and reserved address space some
// tests cannot run beside.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FANOUT_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FANOUT_TEST_SANITIZED 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FANOUT_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define FANOUT_TEST_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FANOUT_TEST_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define FANOUT_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace fanout_test {

#ifdef FANOUT_TEST_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#ifdef FANOUT_TEST_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace fanout_test
