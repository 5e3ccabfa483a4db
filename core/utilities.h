// Shared helpers of every program: the installation's top directory and
// paths under it, string and date helpers, the message catalogue, signal
// and socket set-up, and reading a CGI request body.
//
// Returned strings are new and freed by the caller with OPENSSL_free,
// unless a function says it returns a borrowed pointer.  Failures are
// queued under the UTIL library (core/util_err.h) or as system errors.
#ifndef KAVO_CORE_UTILITIES_H
#define KAVO_CORE_UTILITIES_H

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/safestack.h>
#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#include "core/digest.h"
#include "core/httphc.h"
#include "core/xxxcode.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Top directory and paths under it ----

// The installation's top directory: $KAVOTOP, or "/usr/kavo" when unset.
// Filled on first use without a lock (the common start-up fills it before
// threads start); null until then and after UTIL_resetKavoTop.
extern char *UTIL_kavo_top;

#define UTIL_DEFAULT_KAVO_TOP "/usr/kavo"

// The top directory, borrowed; null only when memory runs out on first use.
const char *UTIL_peekKavoTop(void);

// Frees the cached top directory so that the next use reads $KAVOTOP
// again.  For the clean-up at exit and for tests that change KAVOTOP; never
// call it while other threads may use the top directory.
void UTIL_resetKavoTop(void);

// Writes top + "/" + path into buf (no doubled "/" when top ends in one;
// one leading "/" of path skipped).  The result and its NUL must fit in
// size bytes, else "buffer too small".  1 or 0 (UTIL_APPEND_TO_TOP_DIR).
int UTIL_appendTopDir(char *buf, int size, const char *path);

// The same for "/var/tmp/" + name.
int UTIL_appendTmpDir(char *buf, int size, const char *name);

// ---- Strings ----

// A copy; null for null (nothing queued) or out of memory (queued).
char *UTIL_strdup(const char *s);
// A copy of at most n bytes, ending early at a NUL, NUL-terminated.
char *UTIL_strndup(const char *s, int n);

// The formatted text in a new buffer; null with UTIL_vsprintf queued when
// memory runs out or the format cannot be rendered.
char *UTIL_vsprintf(const char *format, va_list args)
    __attribute__((format(printf, 1, 0)));
char *UTIL_sprintf(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// 1 when both are null or both are equal strings.
int UTIL_strEqual(const char *a, const char *b);
// 1 when both are null or only suffix is null; 0 when only s is null;
// otherwise whether s ends with suffix (an empty suffix always does).
int UTIL_strEndsWith(const char *s, const char *suffix);

// 1 when some item of list begins with needle.  A null item ends the
// search with STACK_CONTAINS "null value from stack" and the answer 0.
int UTIL_stackContains(const STACK_OF(OPENSSL_STRING) * list,
                       const char *needle);

// Lower-cases s in place (the C library's tolower).
void UTIL_strToLower(char *s);

// Blank, tab, newline, carriage return, vertical tab and form feed.
int isTrimSpace(int c);
// Removes leading and trailing whitespace in place.
void UTIL_trim(char *s);
// Removes trailing whitespace in place; a string of whitespace only is
// left unchanged.
void UTIL_trim_backwards(char *s);

// 1 when s is "." "v" and one or more decimal digits (".v12"); null: 0.
int UTIL_isQueryNameVersionPart(const char *s);

// 1 for dotted IPv4 text: four parts of one to three decimal digits, each
// below 256 and without leading zeros ("0" itself is fine: C library
// parsers read "010" as octal, so such text would mean another address).
int UTIL_isCorrectIP(const char *s);
// 1 when [start, end) is one such part.
int numberOK(const char *start, const char *end);

// 1 when both are null or s's bytes equal the ASN.1 string's bytes.
int UTIL_asnStrEqual(const char *s, const ASN1_STRING *a);

// n random bytes as uppercase hexadecimal cut to n characters; null with
// GENERATE_PIN "cannot make random bytes".
char *UTIL_generatePin(int n);

// The login name of the real user, borrowed: valid in the calling thread
// until its next call (storage is per thread).  Null with UTIL_WHOAMI
// "getpwuid failed".
const char *UTIL_whoAmI(void);

// ---- Dates (local time) ----

// "%Y-%m-%dT%H:%M:%S" of t; null with DATE_TO_ISO8601 queued on failure.
char *UTIL_dateToISO8601(time_t t);
// Reads "YYYY-MM-DDThh:mm:ss" (further characters are ignored) as local
// time into *out.  1, or 0 for a text that is shorter, holds a non-digit
// or a wrong separator, or names a field out of range; nothing queued.
int UTIL_dateFromISO8601(const char *text, time_t *out);

// ---- Process and sockets ----

// LANG=en_US.UTF-8, message locale from the environment, text domain "kavo"
// bound to /usr/share/locale in UTF-8.
void UTIL_init_i18n(void);

// Installs handler for sig with flags; block_others blocks every other
// signal while the handler runs.  1 or 0 (nothing queued).
int UTIL_set_signal(int sig, void (*handler)(int), int flags, int block_others);

// SO_REUSEADDR, SO_OOBINLINE, SO_KEEPALIVE and O_NONBLOCK.  1 or 0.
int UTIL_prepareSocket(int s);
// TCP_NODELAY.  1 or 0.
int UTIL_prepareTCPSocket(int s);

// All of standard input in a memory BIO, followed by one NUL byte; null
// with READ_INCOMING_QUERY queued.  The caller frees it with BIO_free.
BIO *UTIL_readStdinToMemBio(void);
// The same, failing with "failed to read query" once more than max bytes
// arrive (CGI bodies should be capped by their callers).
BIO *UTIL_readStdinToMemBioLimited(size_t max);

#ifdef __cplusplus
}
#endif

#endif
