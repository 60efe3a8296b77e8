#pragma once

// FANOUT_CHECK(condition): in builds that check (debug builds, and any built
// with FANOUT_CHECKS defined, as the sanitizer builds are), a state machine's
// transition that breaks its rules stops the process at once with the place
// it happened; elsewhere it costs nothing and `condition` is not evaluated.

#if !defined(NDEBUG) || defined(FANOUT_CHECKS)
#define FANOUT_CHECKS_ON 1
#include <cstdio>
#include <cstdlib>
#define FANOUT_CHECK(condition)                                                                        \
  do {                                                                                                 \
    if (!(condition)) {                                                                                \
      std::fprintf(stderr, "fanout: broken invariant at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                                    \
    }                                                                                                  \
  } while (false)
#else
#define FANOUT_CHECKS_ON 0
#define FANOUT_CHECK(condition) \
  do {                          \
  } while (false && (condition))
#endif
