/*
 * Supplies the small building blocks that other modules call: paths, string tests and edits, date
 * conversion, signal and socket set-up, and reading standard input. Nearly everything works on its
 * arguments alone; the exceptions are the cached top directory, shared by the whole process, and
 * the login name storage, kept per thread. Both path builders go through join_path, and the IPv4
 * and date parsers share digits_at, whose -1 for a non-digit falls out of their range checks. New
 * strings come from OpenSSL's allocator.
 */
#include "core/utilities.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"

char *UTIL_kavo_top = nullptr;

namespace {

constexpr char kTmpDir[] = "/var/tmp";
constexpr size_t kFirstFormatSize = 2000;
constexpr size_t kStdinPiece = 1000;
constexpr char kIsoFormat[] = "%Y-%m-%dT%H:%M:%S";
// Four digits for the year, five fields of two digits and five separators: 4 + 10 + 5 = 19,
// without the NUL.
constexpr size_t kIsoLength = 19;

// dir + "/" + rel into buf, with one "/" between them whatever the edges.
int join_path(char *buf, int size, std::string_view dir, const char *rel) {
  KAVO_REQUIRE("join_path", buf != nullptr && rel != nullptr);
  std::string_view r(rel);
  if (!r.empty() && r.front() == '/') r.remove_prefix(1);
  const bool need_slash = dir.empty() || dir.back() != '/';
  // The size is settled before anything is written, so a buffer that is too small stays untouched.
  // For "/usr/kavo" and "/etc/x" the second loses its slash and the need is 9 + 1 + 5 + 1 = 16
  // bytes.
  const size_t needed = dir.size() + (need_slash ? 1 : 0) + r.size() + 1;
  if (size <= 0 || needed > static_cast<size_t>(size))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_UTIL_APPEND_TO_TOP_DIR, UTIL_R_BUFFER_TOO_SMALL));
  char *o = buf;
  o = static_cast<char *>(mempcpy(o, dir.data(), dir.size()));
  if (need_slash) *o++ = '/';
  o = static_cast<char *>(mempcpy(o, r.data(), r.size()));
  *o = 0;
  return 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of text[from, from + n) when all are digits, else -1.
int digits_at(std::string_view text, size_t from, size_t n) {
  // The caller must ensure that from + n lies within text. The callers here ask for at most four
  // digits, so the value cannot overflow.
  int value = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The month must already be known to be 1 to 12, since it indexes the table. By the leap rule 2000
// and 2024 have a 29th of February and 1900 does not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

extern "C" {

// ---- Top directory ----

const char *UTIL_peekKavoTop(void) {
  // The value is copied because getenv's storage may change with a later setenv. If the copy fails
  // the cache stays null, and the next call tries again.
  if (!UTIL_kavo_top) {
    const char *env = getenv("KAVOTOP");
    UTIL_kavo_top = OPENSSL_strdup(env ? env : UTIL_DEFAULT_KAVO_TOP);
  }
  return UTIL_kavo_top;
}

// Pointers that UTIL_peekKavoTop returned earlier are dangling after this call.
void UTIL_resetKavoTop(void) {
  OPENSSL_free(UTIL_kavo_top);
  UTIL_kavo_top = nullptr;
}

int UTIL_appendTopDir(char *buf, int size, const char *path) {
  const char *top = UTIL_peekKavoTop();
  if (!top)
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_UTIL_APPEND_TO_TOP_DIR, ERR_R_MALLOC_FAILURE));
  return join_path(buf, size, top, path);
}

int UTIL_appendTmpDir(char *buf, int size, const char *name) {
  return join_path(buf, size, kTmpDir, name);
}

// ---- Strings ----

char *UTIL_strdup(const char *s) {
  if (!s) return nullptr;
  char *copy = OPENSSL_strdup(s);
  if (!copy) UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  return copy;
}

char *UTIL_strndup(const char *s, int n) {
  if (!s) return nullptr;
  // A negative n counts as 0 and gives an empty string; converted directly to size_t it would
  // become a huge limit.
  char *copy = OPENSSL_strndup(s, n < 0 ? 0 : static_cast<size_t>(n));
  if (!copy) UTILerr(UTIL_F_UTIL_STRNDUP, UTIL_R_MALLOC_FAILURE);
  return copy;
}

char *UTIL_vsprintf(const char *format, va_list args) {
  KAVO_REQUIRE("UTIL_vsprintf", format != nullptr);
  // vsnprintf returns the length the whole text needs, so the second try fits. A text of 2500
  // characters fails at 2000 bytes and is rendered again into 2501; one of exactly 2000 also needs
  // the second round, for its NUL.
  size_t size = kFirstFormatSize;
  kavo::OpenSSLPtr<char> buf;
  for (;;) {
    buf.reset(static_cast<char *>(OPENSSL_malloc(size)));
    if (!buf)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_UTIL_VSPRINTF, UTIL_R_MALLOC_FAILURE));
    // Each try consumes its own copy: a va_list cannot be walked twice.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf.get(), size, format, copy);
    va_end(copy);
    if (n < 0)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_UTIL_VSPRINTF, UTIL_R_INVALID_ARGUMENT));
    if (static_cast<size_t>(n) < size) return buf.release();
    size = static_cast<size_t>(n) + 1;  // the exact size fits next time
  }
}

char *UTIL_sprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = UTIL_vsprintf(format, args);
  va_end(args);
  return text;
}

int UTIL_strEqual(const char *a, const char *b) {
  // With one null and one string the pointers differ, so the answer is 0 and strcmp never sees a
  // null.
  if (!a || !b) return a == b ? 1 : 0;
  return strcmp(a, b) == 0 ? 1 : 0;
}

int UTIL_strEndsWith(const char *s, const char *suffix) {
  if (!suffix) return 1;
  if (!s) return 0;
  return std::string_view(s).ends_with(suffix) ? 1 : 0;
}

int UTIL_stackContains(const STACK_OF(OPENSSL_STRING) * list,
                       const char *needle) {
  KAVO_REQUIRE("UTIL_stackContains", list != nullptr && needle != nullptr);
  // Items are tested in order, so a match that stands before a null item is still found. The
  // comparison is by prefix: the needle "abc" matches the item "abc.v2".
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i) {
    const char *item = sk_OPENSSL_STRING_value(list, i);
    if (!item)
      return KAVO_FAIL(
          0, UTILerr(UTIL_F_STACK_CONTAINS, UTIL_R_NULL_VALUE_FROM_STACK));
    if (std::string_view(item).starts_with(needle)) return 1;
  }
  return 0;
}

void UTIL_strToLower(char *s) {
  KAVO_REQUIRE("UTIL_strToLower", s != nullptr);
  // The conversion to unsigned char is required: tolower is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  for (; *s; ++s)
    *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

int isTrimSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

void UTIL_trim(char *s) {
  KAVO_REQUIRE("UTIL_trim", s != nullptr);
  char *start = s;
  while (isTrimSpace(static_cast<unsigned char>(*start))) ++start;
  size_t len = strlen(start);
  while (len > 0 && isTrimSpace(static_cast<unsigned char>(start[len - 1])))
    --len;
  // Source and target overlap, hence memmove. The length excludes the old NUL, so a new one is
  // written after the move; text of whitespace only ends up empty.
  memmove(s, start, len);
  s[len] = 0;
}

void UTIL_trim_backwards(char *s) {
  KAVO_REQUIRE("UTIL_trim_backwards", s != nullptr);
  size_t len = strlen(s);
  size_t end = len;
  while (end > 0 && isTrimSpace(static_cast<unsigned char>(s[end - 1]))) --end;
  if (end > 0) s[end] = 0;  // whitespace only stays as it is
}

int UTIL_isQueryNameVersionPart(const char *s) {
  if (!s) return 0;
  std::string_view v(s);
  // The length test refuses a bare ".v", which the digit loop would otherwise accept because it
  // has nothing to check.
  if (!v.starts_with(".v") || v.size() < 3) return 0;
  for (char c : v.substr(2))
    if (!is_digit(c)) return 0;
  return 1;
}

int numberOK(const char *start, const char *end) {
  // An empty part fails here, which is how UTIL_isCorrectIP refuses "1..2.3". "0" and "255" pass,
  // while "00", "010" and "256" do not.
  if (!start || !end || end <= start) return 0;
  std::string_view part(start, static_cast<size_t>(end - start));
  if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return 0;
  int value = digits_at(part, 0, part.size());
  return value >= 0 && value < 256 ? 1 : 0;
}

int UTIL_isCorrectIP(const char *s) {
  if (!s) return 0;
  const char *start = s;
  int parts = 0;
  // The NUL ends a part just as a dot does, so the last number gets the same check. A trailing
  // dot, as in "1.2.3.4.", leaves an empty fifth part and is refused.
  for (const char *p = s;; ++p) {
    if (*p == '.' || *p == 0) {
      if (!numberOK(start, p) || ++parts > 4) return 0;
      if (*p == 0) break;
      start = p + 1;
    }
  }
  return parts == 4 ? 1 : 0;
}

int UTIL_asnStrEqual(const char *s, const ASN1_STRING *a) {
  if (!s || !a) return !s && !a ? 1 : 0;
  // Lengths are compared first because an ASN.1 string may contain NUL bytes; one that does never
  // equals s, whose length stops at its first NUL.
  const size_t len = strlen(s);
  return static_cast<size_t>(ASN1_STRING_length(a)) == len &&
                 memcmp(s, ASN1_STRING_get0_data(a), len) == 0
             ? 1
             : 0;
}

char *UTIL_generatePin(int n) {
  if (n < 0)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GENERATE_PIN, UTIL_R_INVALID_ARGUMENT));
  // Each character of the result carries 4 random bits. For n = 5, ten digits are made from five
  // bytes and the first five are kept, so only the first three bytes matter.
  std::vector<unsigned char> random(static_cast<size_t>(n));
  if (n > 0 && RAND_bytes(random.data(), n) != 1)
    return KAVO_FAIL(
        nullptr, UTILerr(UTIL_F_GENERATE_PIN, UTIL_R_CANNOT_MAKE_RANDOM_BYTES));
  char *pin = UTIL_hexEncode(random.data(), random.size());
  // The raw bytes are wiped before the result is tested, so they are cleared even when encoding
  // fails.
  OPENSSL_cleanse(random.data(), random.size());
  if (!pin)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_GENERATE_PIN, UTIL_R_MALLOC_FAILURE));
  pin[n] = 0;  // 2n digits cut to n
  return pin;
}

const char *UTIL_whoAmI(void) {
  // The answer stays valid in this thread until its next call.
  thread_local struct passwd entry;
  // The strings in entry point into this storage, so both must outlive the call. It keeps its
  // grown size for later calls in the thread.
  thread_local std::vector<char> storage;
  if (storage.empty()) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    storage.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  }
  for (;;) {
    struct passwd *found = nullptr;
    int rc =
        getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &found);
    // ERANGE means the record did not fit, so the storage doubles and the lookup repeats. Once it
    // has reached 1 MiB, a further ERANGE counts as failure.
    if (rc == ERANGE && storage.size() < (1u << 20)) {
      storage.resize(storage.size() * 2);
      continue;
    }
    if (rc != 0 || !found)
      return KAVO_FAIL(nullptr,
                       UTILerr(UTIL_F_UTIL_WHOAMI, UTIL_R_GETPWUID_FAILED));
    return found->pw_name;
  }
}

// ---- Dates ----

char *UTIL_dateToISO8601(time_t t) {
  struct tm local;
  // Holds exactly the 19 characters and the NUL. A five-digit year would need one byte more, so
  // strftime returns 0 and the conversion fails instead of giving cut text.
  char text[kIsoLength + 1];
  if (!localtime_r(&t, &local) ||
      strftime(text, sizeof text, kIsoFormat, &local) != kIsoLength)
    return KAVO_FAIL(nullptr,
                     UTILerr(UTIL_F_DATE_TO_ISO8601, UTIL_R_STRFTIME_FAILED));
  char *copy = OPENSSL_strdup(text);
  if (!copy) UTILerr(UTIL_F_DATE_TO_ISO8601, UTIL_R_MALLOC_FAILURE);
  return copy;
}

int UTIL_dateFromISO8601(const char *text, time_t *out) {
  KAVO_REQUIRE("UTIL_dateFromISO8601", text != nullptr && out != nullptr);
  // One more character is looked at so that text after the seconds (a
  // fraction, a zone) is refused rather than read as local time.
  std::string_view t(text, strnlen(text, kIsoLength + 1));
  // The length is tested first because the fixed positions read afterwards rely on it.
  if (t.size() != kIsoLength || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
      t[13] != ':' || t[16] != ':')
    return 0;
  // A field with a non-digit becomes -1 and fails the range test below. Second 60 is let through,
  // as struct tm allows for a leap second.
  const int year = digits_at(t, 0, 4), month = digits_at(t, 5, 2),
            day = digits_at(t, 8, 2), hour = digits_at(t, 11, 2),
            minute = digits_at(t, 14, 2), second = digits_at(t, 17, 2);
  // Out-of-range fields would be silently carried into the next ones
  // (mktime reads the 30th of February as the 2nd of March).
  if (year < 0 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return 0;
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // the system decides
  // (time_t)-1 is also one second before the epoch; a failure is told apart
  // by mktime leaving the fields alone.
  local.tm_wday = -1;
  time_t converted = mktime(&local);
  if (converted == static_cast<time_t>(-1) && local.tm_wday == -1) return 0;
  *out = converted;
  return 1;
}

// ---- Process and sockets ----

void UTIL_init_i18n(void) {
  // LANG must be set before setlocale, which reads the environment when given an empty name.
  // LC_ALL or LC_MESSAGES, if set, still takes precedence over LANG. Changing the environment is
  // not thread-safe, so this belongs before other threads start.
  setenv("LANG", "en_US.UTF-8", 1);
  setlocale(LC_MESSAGES, "");
  bindtextdomain("kavo", "/usr/share/locale");
  bind_textdomain_codeset("kavo", "UTF-8");
  textdomain("kavo");
}

int UTIL_set_signal(int sig, void (*handler)(int), int flags,
                    int block_others) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  // Even with the empty mask, sig itself stays blocked while its handler runs unless flags contain
  // SA_NODEFER.
  if (block_others)
    sigfillset(&action.sa_mask);
  else
    sigemptyset(&action.sa_mask);
  return sigaction(sig, &action, nullptr) == 0 ? 1 : 0;
}

int UTIL_prepareSocket(int s) {
  KAVO_REQUIRE("UTIL_prepareSocket", s >= 0);
  static constexpr int kOptions[] = {SO_REUSEADDR, SO_OOBINLINE, SO_KEEPALIVE};
  const int on = 1;
  for (int option : kOptions) {
    if (setsockopt(s, SOL_SOCKET, option, &on, sizeof on) != 0)
      return KAVO_FAIL(0, SYSerr(SYS_F_SETSOCKOPT, errno));
  }
  // The current flags are read first so that adding O_NONBLOCK keeps the others. On failure the
  // descriptor remains open and belongs to the caller, with the options set so far still in force.
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_FCNTL, errno),
                     UTILerr(UTIL_F_UTIL_PREPARE_SOCKET, UTIL_R_FCNTL_FAILED));
  return 1;
}

int UTIL_prepareTCPSocket(int s) {
  KAVO_REQUIRE("UTIL_prepareTCPSocket", s >= 0);
  const int on = 1;
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged. The socket must be a TCP one, or the call fails.
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_SETSOCKOPT, errno));
  return 1;
}

BIO *UTIL_readStdinToMemBioLimited(size_t max) {
  kavo::Ptr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (!bio)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_READ_INCOMING_QUERY,
                                      UTIL_R_FAILED_TO_CREATE_TEMPORARY_BIO));
  char piece[kStdinPiece];
  size_t total = 0;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return KAVO_FAIL(
          nullptr, SYSerr(SYS_F_READ, errno),
          UTILerr(UTIL_F_READ_INCOMING_QUERY, UTIL_R_FAILED_TO_READ_QUERY));
    if (got == 0) break;
    // The total is checked before the piece is stored, so the BIO never holds more than max bytes
    // of input. With max 1500 and two reads of 1000, the second makes 2000 and fails; exactly 1500
    // would pass.
    total += static_cast<size_t>(got);
    if (total > max ||
        BIO_write(bio.get(), piece, static_cast<int>(got)) != got)
      return KAVO_FAIL(nullptr, UTILerr(UTIL_F_READ_INCOMING_QUERY,
                                        UTIL_R_FAILED_TO_READ_QUERY));
  }
  // This byte is not counted against the limit, so a body of max bytes leaves max + 1 in the BIO.
  if (BIO_write(bio.get(), "", 1) != 1)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_READ_INCOMING_QUERY,
                                      UTIL_R_FAILED_TO_READ_QUERY));
  return bio.release();
}

BIO *UTIL_readStdinToMemBio(void) {
  // No total can exceed SIZE_MAX, so the limit test never fires and only memory bounds the input.
  return UTIL_readStdinToMemBioLimited(SIZE_MAX);
}

}  // extern "C"
