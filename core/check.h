// One failure exit for every module: queue the error, return at once, and
// let the happy path read straight down.
//
//   if (!len) return KAVO_FAIL(0, KTREEerr(F, R));
//   KAVO_ENSURE(fd >= 0, -1, SYSerr(SYS_F_OPEN, errno));
//   KAVO_REQUIRE("CHI_write", chi != nullptr);
//
// The raise argument is any module's XXXerr(...) call (a void expression);
// it runs only on the failure path.
#ifndef KAVO_CORE_CHECK_H
#define KAVO_CORE_CHECK_H

// Runs the raise expression, then yields value: `return KAVO_FAIL(0, ...)`.
#define KAVO_FAIL(value, ...) ((__VA_ARGS__), (value))

// Returns value with the error queued when cond does not hold.
#define KAVO_ENSURE(cond, value, ...)                  \
  do {                                                 \
    if (!(cond)) return KAVO_FAIL(value, __VA_ARGS__); \
  } while (0)

// A null required argument or a broken invariant is a bug in the caller,
// not a run-time condition: stop with the operation's name and the check.
#define KAVO_REQUIRE(op, cond) ::kavo::require((cond), (op), #cond)

#include <stdio.h>
#include <stdlib.h>

namespace kavo {

[[noreturn]] inline void programming_error(const char *operation,
                                           const char *what) {
  fprintf(stderr, "%s: assertion failed: %s\n", operation, what);
  abort();
}

inline void require(bool ok, const char *operation, const char *what) {
  if (!ok) programming_error(operation, what);
}

}  // namespace kavo

#endif
