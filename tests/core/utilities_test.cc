/*
 * Checks the general helpers: joining paths to the top directory, formatting, string and date
 * handling, and setting up signals, sockets and standard input. Much of this depends on
 * process-wide state such as KAVOTOP, TZ, the error queue and descriptor 0, so tests set what they
 * need first and a changed variable takes effect only after UTIL_resetKavoTop or tzset. Strings
 * handed out by the helpers are owned through Text. A replaced mktime lets a test force a
 * conversion failure that is hard to get otherwise.
 */
#include "core/utilities.h"
#include "core/ptr.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/util_err.h"
#include "tests/support/testsupport.h"

namespace {

using Text = kavo::OpenSSLPtr<char>;

// ---- Top directory ----

struct TopCase {
  const char *kavotop;  // null: unset
  const char *path;
  const char *want;
};

// Sets KAVOTOP for one case, and puts things back afterwards.
class KavoTopScope {
 public:
  // The reset has to follow the change of the variable: a top directory remembered from an earlier
  // case could otherwise still be used.
  explicit KavoTopScope(const char *value) {
    if (value)
      setenv("KAVOTOP", value, 1);
    else
      unsetenv("KAVOTOP");
    UTIL_resetKavoTop();
  }
  // Unsets the variable instead of bringing an older value back, so the default /usr/kavo applies
  // afterwards.
  ~KavoTopScope() {
    unsetenv("KAVOTOP");
    UTIL_resetKavoTop();
  }
};

// A slash at the end of the top directory and one at the start of the path merge into one, and a
// missing one is added, even before an empty path.
TEST(TopDirTest, JoinsWithOneSlash) {
  const TopCase cases[] = {
      {nullptr, "var/run/x.pid", "/usr/kavo/var/run/x.pid"},
      {"/opt/k/", "/var/run/x.pid", "/opt/k/var/run/x.pid"},
      {"/opt/k", "/var", "/opt/k/var"},
      {"/opt/k/", "var", "/opt/k/var"},
      {"/opt/k", "", "/opt/k/"},
      {"/opt/k", "//x", "/opt/k//x"},  // only one leading "/" is skipped
  };
  for (const auto &c : cases) {
    KavoTopScope scope(c.kavotop);
    char buf[256];
    ASSERT_EQ(UTIL_appendTopDir(buf, sizeof buf, c.path), 1) << c.path;
    EXPECT_STREQ(buf, c.want);
    // The top directory is reported as it was set, so "/opt/k/" keeps its last slash here although
    // the joined path shows one.
    EXPECT_STREQ(UTIL_peekKavoTop(), c.kavotop ? c.kavotop : "/usr/kavo");
  }
}

TEST(TopDirTest, BufferLimits) {
  const TopCase cases[] = {
      {nullptr, "var/run/x.pid", "/usr/kavo/var/run/x.pid"},
      {"/opt/k/", "/etc/kavo", "/opt/k/etc/kavo"},
  };
  for (const auto &c : cases) {
    KavoTopScope scope(c.kavotop);
    // The extra 1 is for the closing NUL. "/opt/k/etc/kavo" has 15 characters, so sizes 16 and 17
    // succeed while 15, 0 and -1 fail.
    const int exact = static_cast<int>(strlen(c.want)) + 1;
    for (int size : {exact - 1, exact, exact + 1, 0, -1}) {
      // The buffer is larger than the size passed on, so the 'Z' at index exact shows whether a
      // write went past the end.
      std::string buf(exact + 8, 'Z');
      ERR_clear_error();
      int ok = UTIL_appendTopDir(buf.data(), size, c.path);
      EXPECT_EQ(ok, size >= exact ? 1 : 0) << c.want << " size " << size;
      if (ok) {
        EXPECT_STREQ(buf.c_str(), c.want);
      } else {
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), UTIL_R_BUFFER_TOO_SMALL);
        EXPECT_STREQ(ERRLIB_oldestFunction(), "UTIL_APPEND_TO_TOP_DIR");
      }
      EXPECT_EQ(buf[exact], 'Z') << "nothing written past the size";
    }
  }
  ERR_clear_error();
}

TEST(TopDirTest, TmpDir) {
  char buf[32];
  ASSERT_EQ(UTIL_appendTmpDir(buf, sizeof buf, "/x"), 1);
  EXPECT_STREQ(buf, "/var/tmp/x");
  EXPECT_EQ(UTIL_appendTmpDir(buf, 10, "x"), 0);  // needs 11
  ERR_clear_error();
}

TEST(TopDirTest, FixtureGivesEachTestItsOwnTop) {
  std::string first;
  {
    kavo::test::TempTopDir top;
    first = top.path();
    EXPECT_EQ(UTIL_peekKavoTop(), top.path());
    char buf[512];
    UTIL_appendTopDir(buf, sizeof buf, "etc/kavo");
    EXPECT_EQ(buf, top.file("etc/kavo"));
  }
  // Leaving the block must undo the fixture's setting, both in the environment and in the
  // remembered value.
  EXPECT_EQ(getenv("KAVOTOP"), nullptr);
  EXPECT_STREQ(UTIL_peekKavoTop(), "/usr/kavo");
  kavo::test::TempTopDir second;
  EXPECT_NE(second.path(), first);
  EXPECT_EQ(UTIL_peekKavoTop(), second.path());
}

// ---- Formatting ----

TEST(FormatTest, AroundTheFirstBuffer) {
  // "|42|end" adds 7 characters, so a length of 2000 makes 2007 in all. A va_list cannot be walked
  // twice, and the number and the last word would come out wrong if a second pass reused it.
  for (size_t len : {0, 1, 1998, 1999, 2000, 2001, 4000, 100000}) {
    std::string body(len, 'x');
    // Arguments after the text must survive the second formatting.
    Text t(UTIL_sprintf("%s|%d|%s", body.c_str(), 42, "end"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t.get(), body + "|42|end") << len;
  }
}

TEST(FormatTest, UnrenderableTextFails) {
  ERR_clear_error();
  // A wide character the C locale cannot convert: vsnprintf answers -1.
  const wchar_t unconvertible[] = {0x100, 0};
  // 3000 good characters come before the bad one. The negative answer must end in a null result
  // and not be taken for a length.
  EXPECT_EQ(
      UTIL_sprintf("%s%ls", std::string(3000, 'x').c_str(), unconvertible),
      nullptr);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "UTIL_vsprintf");
  ERR_clear_error();
}

// ---- Strings ----

TEST(StringTest, Copies) {
  // Null in gives null out, whereas a length of 0 further down gives an allocated empty string.
  EXPECT_EQ(UTIL_strdup(nullptr), nullptr);
  EXPECT_STREQ(Text(UTIL_strdup("abc")).get(), "abc");
  EXPECT_EQ(UTIL_strndup(nullptr, 3), nullptr);
  EXPECT_STREQ(Text(UTIL_strndup("abcdef", 3)).get(), "abc");
  // The copy ends at the first NUL even though the limit of 5 reaches beyond it.
  EXPECT_STREQ(Text(UTIL_strndup("ab\0cd", 5)).get(), "ab");
  EXPECT_STREQ(Text(UTIL_strndup("ab", 0)).get(), "");
}

TEST(StringTest, EqualAndEndsWith) {
  EXPECT_EQ(UTIL_strEqual(nullptr, nullptr), 1);
  EXPECT_EQ(UTIL_strEqual("a", nullptr), 0);
  EXPECT_EQ(UTIL_strEqual(nullptr, "a"), 0);
  EXPECT_EQ(UTIL_strEqual("a", "a"), 1);
  EXPECT_EQ(UTIL_strEqual("a", "ab"), 0);
  // A null suffix matches whatever the string is, null included. A null string has no other
  // suffix, and one longer than the string cannot match.
  struct Case {
    const char *s, *suffix;
    int want;
  } cases[] = {
      {nullptr, nullptr, 1}, {nullptr, "a", 0}, {"a", nullptr, 1},
      {"abc", "", 1},        {"abc", "bc", 1},  {"abc", "abc", 1},
      {"bc", "abc", 0},      {"abc", "bd", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(UTIL_strEndsWith(c.s, c.suffix), c.want)
        << (c.s ? c.s : "(null)") << " / " << (c.suffix ? c.suffix : "(null)");
}

// The stack only: its items are string literals.
void free_stack(STACK_OF(OPENSSL_STRING) * s) { sk_OPENSSL_STRING_free(s); }

TEST(StringTest, StackContainsByPrefix) {
  kavo::Ptr<STACK_OF(OPENSSL_STRING), free_stack> list(
      sk_OPENSSL_STRING_new_null());
  sk_OPENSSL_STRING_push(list.get(), const_cast<char *>("Registration"));
  sk_OPENSSL_STRING_push(list.get(), const_cast<char *>("System Auditor"));
  // An item matches when it begins with the wanted text: "System" finds "System Auditor". "System
  // Auditors" is longer than the item, and "Auditor" stands in its middle.
  EXPECT_EQ(UTIL_stackContains(list.get(), "System"), 1);
  EXPECT_EQ(UTIL_stackContains(list.get(), "System Auditor"), 1);
  EXPECT_EQ(UTIL_stackContains(list.get(), "System Auditors"), 0);
  EXPECT_EQ(UTIL_stackContains(list.get(), "Auditor"), 0);
  // The null item now comes first. The search stops there with an error and does not reach the
  // match behind it.
  sk_OPENSSL_STRING_insert(list.get(), nullptr, 0);
  ERR_clear_error();
  EXPECT_EQ(UTIL_stackContains(list.get(), "System"), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), UTIL_R_NULL_VALUE_FROM_STACK);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "STACK_CONTAINS");
  ERR_clear_error();
}

TEST(StringTest, TrimAndLower) {
  struct Case {
    const char *in, *trim, *backwards;
  } cases[] = {
      {"  a b  ", "a b", "  a b"},
      {"   ", "", "   "},  // whitespace only: trimmed away / left alone
      {"", "", ""},
      {"\t\r\n\v\fx\f\v\n\r\t", "x", "\t\r\n\v\fx"},
      {"x", "x", "x"},
  };
  for (const auto &c : cases) {
    // Both functions edit in place, so each gets its own copy.
    std::string a = c.in, b = c.in;
    UTIL_trim(a.data());
    UTIL_trim_backwards(b.data());
    EXPECT_STREQ(a.c_str(), c.trim) << '"' << c.in << '"';
    EXPECT_STREQ(b.c_str(), c.backwards) << '"' << c.in << '"';
  }
  char s[] = "MiXeD-1";
  UTIL_strToLower(s);
  EXPECT_STREQ(s, "mixed-1");
}

TEST(StringTest, QueryNameVersionPart) {
  // Accepted is ".v" followed by at least one digit and nothing else: ".v" lacks the digit and
  // ".v1a" has a letter after it.
  struct Case {
    const char *s;
    int want;
  } cases[] = {{".v12", 1}, {".v1", 1},  {".v", 0}, {".vx", 0},  {"v12", 0},
               {".v1a", 0}, {"x.v1", 0}, {"", 0},   {nullptr, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(UTIL_isQueryNameVersionPart(c.s), c.want)
        << (c.s ? c.s : "(null)");
}

TEST(StringTest, CorrectIP) {
  // Four decimal parts from 0 to 255 without leading zeros or extra characters. "010" is refused
  // because other parsers read it as octal 8.
  struct Case {
    const char *s;
    int want;
  } cases[] = {
      {"10.0.0.1", 1},  {"255.255.255.255", 1}, {"0.0.0.0", 1},
      {"256.1.1.1", 0}, {"1.2.3", 0},           {"1.2.3.4.5", 0},
      {"1..2.3", 0},    {"1.2.3.4 ", 0},        {"", 0},
      {"010.1.1.1", 0}, {"1.2.3.00", 0},        {"1.2.3.0255", 0},
      {".1.2.3", 0},    {"1.2.3.", 0},          {"1.2.3.-4", 0},
      {"a.b.c.d", 0},   {nullptr, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(UTIL_isCorrectIP(c.s), c.want) << (c.s ? c.s : "(null)");
}

TEST(StringTest, AsnStrEqual) {
  kavo::Ptr<ASN1_STRING, ASN1_STRING_free> a(ASN1_STRING_new());
  // The stored value has a length of its own, so the comparison must cover it in full: "ab" is too
  // short and "abcd" too long.
  ASN1_STRING_set(a.get(), "abc", 3);
  EXPECT_EQ(UTIL_asnStrEqual("abc", a.get()), 1);
  EXPECT_EQ(UTIL_asnStrEqual("ab", a.get()), 0);
  EXPECT_EQ(UTIL_asnStrEqual("abcd", a.get()), 0);
  EXPECT_EQ(UTIL_asnStrEqual(nullptr, nullptr), 1);
  EXPECT_EQ(UTIL_asnStrEqual(nullptr, a.get()), 0);
  EXPECT_EQ(UTIL_asnStrEqual("abc", nullptr), 0);
}

TEST(StringTest, Pin) {
  // The argument counts hex digits, not bytes. Odd values such as 7 and 33 need half a byte at the
  // end.
  for (int n : {0, 1, 7, 8, 33}) {
    Text pin(UTIL_generatePin(n));
    ASSERT_TRUE(pin);
    std::string s = pin.get();
    EXPECT_EQ(s.size(), static_cast<size_t>(n));
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  // A generator that returned a fixed or repeated value would fail here.
  EXPECT_STRNE(Text(UTIL_generatePin(32)).get(),
               Text(UTIL_generatePin(32)).get());
}

TEST(StringTest, WhoAmIPerThread) {
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because a later getpwuid call may overwrite the record that pw points to.
  const std::string want = pw->pw_name;
  const char *mine = UTIL_whoAmI();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine, want);
  const char *theirs = nullptr;
  std::string theirs_text;
  std::thread t([&] {
    theirs = UTIL_whoAmI();
    // The text is copied inside the thread, since its storage may be gone after the join. From
    // then on theirs is compared as an address and not read.
    theirs_text = theirs ? theirs : "";
  });
  t.join();
  EXPECT_EQ(theirs_text, want);
  EXPECT_NE(theirs, mine) << "each thread has its own storage";
  EXPECT_EQ(std::string(mine), want) << "another thread left ours alone";
}

// ---- Dates ----

// This binary is linked with mktime wrapped, so that a test can make it
// fail the way it does where time_t cannot hold a date.
std::atomic<bool> g_fail_mktime{false};

}  // namespace

// With the linker's wrap option, calls to mktime land in __wrap_mktime and __real_mktime reaches
// the C library. The linker looks for these exact names, so they need C linkage and stand outside
// the unnamed namespace.
extern "C" time_t __real_mktime(struct tm *tm);
extern "C" time_t __wrap_mktime(struct tm *tm) {
  if (g_fail_mktime) {
    // The value -1 is also the valid time one second before the epoch, so errno is set as mktime
    // does for a date it cannot hold.
    errno = EOVERFLOW;
    return static_cast<time_t>(-1);
  }
  return __real_mktime(tm);
}

namespace {

TEST(DateTest, RoundTripInLocalTime) {
  setenv("TZ", "Europe/Tallinn", 1);
  tzset();
  // In Tallinn 1711846800 is 04:00 on 31 March 2024, the first moment of summer time. 1729983600
  // is 02:00 on 27 October, ahead of the hour that occurs twice, so its text has one meaning.
  for (time_t t : {time_t{0}, time_t{1700000000}, time_t{1711846800},
                   time_t{1729983600}}) {  // incl. both DST changes' days
    Text text(UTIL_dateToISO8601(t));
    ASSERT_TRUE(text);
    // 19 characters are date, "T" and time without a zone, so the text can be read back correctly
    // only under the same TZ.
    EXPECT_EQ(strlen(text.get()), 19u);
    time_t back = 0;
    ASSERT_EQ(UTIL_dateFromISO8601(text.get(), &back), 1) << text.get();
    EXPECT_EQ(back, t) << text.get();
  }
  time_t t = 0;
  ASSERT_EQ(UTIL_dateFromISO8601("2023-11-15T00:13:20", &t), 1);
  EXPECT_EQ(t, 1700000000);  // Tallinn is UTC+2 in November
  // 2000 is a leap year because it divides by 400. The list of refused texts has 2100, which does
  // not.
  for (const char *last_day :
       {"2024-02-29T12:00:00", "2000-02-29T12:00:00", "2023-12-31T23:59:59"}) {
    ASSERT_EQ(UTIL_dateFromISO8601(last_day, &t), 1) << last_day;
    Text back(UTIL_dateToISO8601(t));
    EXPECT_STREQ(back.get(), last_day);
  }
  unsetenv("TZ");
  tzset();
}

TEST(DateTest, RefusesGarbage) {
  for (const char *text : {
           "2023-11-14T22:13:2",  // short
           "",
           "2023/11/14T22:13:20",  // wrong separators
           "2023-11-14 22:13:20",
           "2023-11-14T22.13.20",
           "2O23-11-14T22:13:20",  // letter O
           "2023-1a-14T22:13:20",
           "2023- 1-14T22:13:20",
           "2023-13-14T22:13:20",  // out of range
           "2023-00-14T22:13:20",
           "2023-11-00T22:13:20",
           "2023-11-31T22:13:20",  // past the month's last day
           "2023-02-29T12:00:00",  // not a leap year
           "2100-02-29T12:00:00",
           "2023-11-14T24:00:00",
           "2023-11-14T22:60:00",
           "+023-11-14T22:13:20",
           "2023-11-14T22:13:20.123Z",  // text after the seconds
           "2023-11-14T22:13:20Z",
           "2023-11-14T22:13:20 ",
       }) {
    // The 123 must survive: a refused text leaves the caller's variable as it was.
    time_t t = 123;
    EXPECT_EQ(UTIL_dateFromISO8601(text, &t), 0) << text;
    EXPECT_EQ(t, 123) << text;
  }
  time_t t = 123;
  // The text is valid and was refused in the loop only with defects, so the forced mktime failure
  // is what counts here. The flag goes back at once because it affects the whole binary.
  g_fail_mktime = true;
  EXPECT_EQ(UTIL_dateFromISO8601("2023-11-14T22:13:20", &t), 0)
      << "a date the system cannot convert";
  g_fail_mktime = false;
  EXPECT_EQ(t, 123);
  // One second before the epoch is a date, not a failure.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(UTIL_dateFromISO8601("1969-12-31T23:59:59", &t), 1);
  EXPECT_EQ(t, -1);
  unsetenv("TZ");
  tzset();
}

// ---- Process and sockets ----

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

TEST(ProcessTest, SetSignal) {
  // SIGTERM serves as the probe: it is in the handler's mask when block is 1 and missing when it
  // is 0.
  for (int block : {0, 1}) {
    ASSERT_EQ(UTIL_set_signal(SIGUSR1, count_signal, SA_RESTART, block), 1);
    struct sigaction now {};
    // A null second argument makes sigaction report the present setting without changing it.
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, count_signal);
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGTERM), block);
    g_signals = 0;
    // raise returns after the handler has run, so the count can be checked right away.
    raise(SIGUSR1);
    EXPECT_EQ(g_signals, 1);
  }
  // The kernel lets nobody catch SIGKILL, so the helper has to report the failure.
  EXPECT_EQ(UTIL_set_signal(SIGKILL, count_signal, 0, 0), 0);
  signal(SIGUSR1, SIG_DFL);
}

int option(int s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(s, level, name, &v, &len);
  return v;
}

TEST(ProcessTest, PrepareSockets) {
  // Opened with close-on-exec so that the check below can tell whether setting O_NONBLOCK left the
  // descriptor flags alone.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(UTIL_prepareSocket(s), 1);
  EXPECT_NE(option(s, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(option(s, SOL_SOCKET, SO_OOBINLINE), 0);
  EXPECT_NE(option(s, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC) << "flags kept";
  ASSERT_EQ(UTIL_prepareTCPSocket(s), 1);
  EXPECT_NE(option(s, IPPROTO_TCP, TCP_NODELAY), 0);
  close(s);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ERR_clear_error();
  EXPECT_EQ(UTIL_prepareSocket(fds[0]), 0) << "a pipe is no socket";
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
  close(fds[0]);
  close(fds[1]);
}

// Runs reader with standard input coming from a pipe holding input.
BIO *with_stdin(const std::string &input, BIO *(*reader)(size_t), size_t max) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // All input is written before anybody reads. 250000 bytes exceed the usual 64 KiB pipe, and this
  // single thread would block in write without the larger size.
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  EXPECT_EQ(write(fds[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // The reader sees the end of input only when the last write end is closed.
  close(fds[1]);
  // Keeps the real standard input so that it can be put back after the reader is done, whatever
  // the reader returned.
  int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  BIO *bio = reader(max);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return bio;
}

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  // data points into the BIO's own memory, so a copy is returned. The length is used because the
  // content holds a NUL.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The BIO holds the input plus one NUL, so empty input gives 1 byte. The s suffix keeps that NUL
// in the expected string, where a plain "\0" would add nothing.
TEST(ProcessTest, ReadsStdinWithNul) {
  using namespace std::string_literals;
  for (size_t len : {0, 1, 999, 1000, 1001, 250000}) {
    std::string input(len, 'q');
    kavo::BioPtr bio(with_stdin(
        input, [](size_t) { return UTIL_readStdinToMemBio(); }, 0));
    ASSERT_TRUE(bio);
    EXPECT_EQ(bio_text(bio.get()), input + "\0"s) << len;
  }
  kavo::BioPtr bio(
      with_stdin(std::string(5000, 'q'), UTIL_readStdinToMemBioLimited, 4999));
  // The limit is inclusive: 5000 bytes fail with 4999 and pass with 5000. Too much input gives no
  // BIO at all instead of a shortened one.
  EXPECT_FALSE(bio);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), UTIL_R_FAILED_TO_READ_QUERY);
  ERR_clear_error();
  bio.reset(
      with_stdin(std::string(5000, 'q'), UTIL_readStdinToMemBioLimited, 5000));
  EXPECT_TRUE(bio);
}

TEST(ProcessTest, InitI18n) {
  // A different value is set first to show that the call replaces LANG even when it is already
  // there.
  setenv("LANG", "C", 1);
  UTIL_init_i18n();
  EXPECT_STREQ(getenv("LANG"), "en_US.UTF-8");
  // textdomain with null asks for the current domain and leaves it unchanged.
  EXPECT_STREQ(textdomain(nullptr), "kavo");
}

}  // namespace
