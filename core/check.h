// One failure exit for every module: queue the error, return at once, and
// let the happy path read straight down.
//
//   if (!len) return KAVO_FAIL(0, KTREEerr(F, R));
//   if (!ok) return KAVO_FAIL(0, KTREEerr(F, R), KAVO_DATA("file=", name));
//   KAVO_ENSURE(fd >= 0, -1, SYSerr(SYS_F_OPEN, errno));
//   KAVO_REQUIRE("CHI_write", chi != nullptr);
//
// The raise arguments are any module's XXXerr(...) calls (void
// expressions), run in order and only on the failure path; KAVO_DATA among
// them attaches its texts (C strings or std::string) to the entry raised
// just before, exactly as ERR_add_error_data(n, ...) would.
#ifndef KAVO_CORE_CHECK_H
#define KAVO_CORE_CHECK_H

#include "core/errlib.h"

// Runs the raise expressions, then yields value: `return KAVO_FAIL(0, ...)`.
#define KAVO_FAIL(value, ...) ((__VA_ARGS__), (value))

// The newest entry's error data, with the count taken from the call.
#define KAVO_DATA(...) ::kavo::err::add_data(__VA_ARGS__)

// Returns value with the error (and its texts) queued when cond does not
// hold.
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
