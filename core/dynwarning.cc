/*
 * Turns the calling thread's error queue into one line of text. The C entry points hand their
 * flags to describe, which copies the queue through snapshot, formats the oldest entry or the
 * whole set in a short or verbose form, and returns a C++ string. That string is then copied into
 * OpenSSL memory owned by the C caller.
 */
#include "core/dynwarning.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>

#include <cstdio>
#include <new>

#include "core/util_err.h"

namespace kavo::err {
namespace {

// The error string of the queue in use is limited to this many characters.
constexpr size_t kMaxErrorString = 255;

// The queue stores a function name and no code, so the middle number comes from a reverse look-up
// that gives 0 for an unknown name: library 130, reason 7 ends in "130:0:7".
std::string unregistered(const Entry &entry) {
  int lib = ERR_GET_LIB(entry.code);
  int function = ERRLIB_functionCode(lib, entry.function_text.c_str());
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "UNREGISTERED ERROR CODE %d:%d:%d", lib,
                function, ERR_GET_REASON(entry.code));
  return buffer;
}

std::string verbose_text(const Entry &entry) {
  int lib = ERR_GET_LIB(entry.code);
  int reason = ERR_GET_REASON(entry.code);
  char lib_buffer[32], reason_buffer[32];
  const char *ls = ERR_lib_error_string(entry.code);
  if (!ls) {
    std::snprintf(lib_buffer, sizeof lib_buffer, "lib(%d)", lib);
    ls = lib_buffer;
  }
  std::string rs;
  // For a system error the reason is an errno value, for which ERR_reason_error_string gives null.
  if (lib == ERR_LIB_SYS) {
    rs = system_text(reason);
  } else if (const char *r = ERR_reason_error_string(entry.code)) {
    rs = r;
  } else {
    std::snprintf(reason_buffer, sizeof reason_buffer, "reason(%d)", reason);
    rs = reason_buffer;
  }
  char head[kMaxErrorString + 1];
  // A long text is cut here at 255 characters; file and line are appended afterwards, so they
  // survive the cut.
  std::snprintf(head, sizeof head, "error:%08lX:%s:%s:%s", entry.code, ls,
                entry.function_text.c_str(), rs.c_str());
  // Built by appending in place: GCC 12 at -O3 misreads the overlap of
  // concatenated temporaries (a -Wrestrict false positive).
  std::string out = head;
  out.append(":")
      .append(entry.file)
      .append(":")
      .append(std::to_string(entry.line));
  return out;
}

}  // namespace

std::string system_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

std::string reason_text(const Entry &entry) {
  if (ERR_GET_LIB(entry.code) == ERR_LIB_SYS)
    return system_text(ERR_GET_REASON(entry.code));
  const char *text = ERR_reason_error_string(entry.code);
  return text ? std::string(text) : unregistered(entry);
}

// Text "load" over reasons "a" (with data "x") and "b" gives "load (a: x, b)".
std::string describe(const char *text, bool all, bool verbose) {
  std::string out = text ? text : "";
  std::vector<Entry> entries = snapshot();
  if (entries.empty()) return out;
  // Entries run from oldest to newest, so this keeps the oldest. Without the early return above,
  // resizing an empty vector would invent a blank entry.
  if (!all) entries.resize(1);
  out += " (";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += verbose ? verbose_text(entries[i]) : reason_text(entries[i]);
    if (entries[i].has_data) out.append(": ").append(entries[i].data);
  }
  out += ")";
  return out;
}

}  // namespace kavo::err

namespace {

char *to_openssl(const std::string &text) {
  char *copy = static_cast<char *>(OPENSSL_malloc(text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char *build_errorstack(const char *text, bool all, bool verbose) {
  // An exception must not reach a C caller, so exhausted memory becomes null, as when
  // OPENSSL_malloc fails.
  try {
    return to_openssl(kavo::err::describe(text, all, verbose));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

char *UTIL_dynwarning(const char *text, int all) {
  return build_errorstack(text, all != 0, UTIL_verbose_errors != 0);
}

char *UTIL_dynwarning_verbose(const char *text) {
  return build_errorstack(text, true, true);
}

void UTIL_printErrorStack(FILE *stream, const char *text) {
  char *message = UTIL_dynwarning(text, 1);
  if (message) {
    fprintf(stream, "%s\n", message);
    OPENSSL_free(message);
  } else {
    fprintf(stream, "%s (NULL)\n", text);
  }
}

}  // extern "C"
