#pragma once
// VEMORA_INVARIANT(cond): a check of a structure's own invariant, compiled into debug builds
// and the sanitizer build (VEMORA_CHECK_INVARIANTS) and into nothing elsewhere. A failed check
// names the file, line and condition and aborts, so the sanitizer run of the tests reports it.
// The condition must have no effect of its own: release builds never evaluate it.

#include <cstdio>
#include <cstdlib>

#if defined(VEMORA_CHECK_INVARIANTS) || !defined(NDEBUG)
#define VEMORA_INVARIANT(cond)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
#else
#define VEMORA_INVARIANT(cond) \
  do {                         \
  } while (false)
#endif
