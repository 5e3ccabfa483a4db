// Texts of the thread's error queue for logs, faults and standard error.
// Every function leaves the queue as it found it.
#ifndef KAVO_CORE_DYNWARNING_H
#define KAVO_CORE_DYNWARNING_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// text + " (" + entries + ")"; all = 0 names only the oldest entry.  The
// result is freed with OPENSSL_free; null when memory runs out.
char *UTIL_dynwarning(const char *text, int all);
// The same with every entry in the verbose form (file and line).
char *UTIL_dynwarning_verbose(const char *text);
// Writes UTIL_dynwarning(text, 1) and a newline to the stream.
void UTIL_printErrorStack(FILE *stream, const char *text);

#ifdef __cplusplus
}

#include <string>

#include "core/errlib.h"

namespace kavo::err {

// The operating system's text for an errno value.
std::string system_text(int err);
// The reason text of one entry in the short form.
std::string reason_text(const Entry &entry);
// The whole text; verbose adds the code, names, file and line.
std::string describe(const char *text, bool all, bool verbose);

}  // namespace kavo::err
#endif

#endif
