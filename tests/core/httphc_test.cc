/*
 * Exercises the HTTPHC header collection: pairs go in one at a time or as packed blocks, and come
 * out as raw packed bytes, by walking, by lookup or as header lines on a stream. The packed form
 * is name, NUL, value, NUL per pair in order of arrival, and tests compare it byte for byte.
 * Refusal tests clear the OpenSSL error queue before each call, because they check the oldest
 * entry on it.
 */
#include "core/httphc.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/ptr.h"
#include "core/util_err.h"

namespace {

// Copies by explicit length, since the data holds NULs and a C-string copy would stop after the
// first name.
std::string packed(const HTTPHC *hc) {
  const char *data = HTTPHC_getData(hc);
  return data ? std::string(data, HTTPHC_getDataLen(hc)) : std::string();
}

std::string written(const HTTPHC *hc, int *result) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  *result = HTTPHC_writeHeaders(hc, f);
  // The close must come before buf and len are read: open_memstream brings them up to date only on
  // a flush or close.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

using namespace std::string_literals;

TEST(HttphcTest, PacksPairsInOrder) {
  kavo::HttphcPtr hc(HTTPHC_new());
  EXPECT_EQ(HTTPHC_getData(hc.get()), nullptr);
  EXPECT_EQ(HTTPHC_getDataLen(hc.get()), 0u);
  ASSERT_EQ(HTTPHC_addHeader(hc.get(), "Content-Type", "text/xml"), 1);
  ASSERT_EQ(HTTPHC_addHeader(hc.get(), "X-Empty", ""), 1);
  ASSERT_EQ(HTTPHC_addHeader(hc.get(), "content-type", "second"), 1);
  // The s suffix keeps the embedded NULs. An empty value shows as two NULs in a row, and a
  // repeated name stays a pair of its own.
  EXPECT_EQ(packed(hc.get()),
            "Content-Type\0text/xml\0X-Empty\0\0content-type\0second\0"s);
  int ok = 0;
  EXPECT_EQ(written(hc.get(), &ok),
            "Content-Type: text/xml\r\nX-Empty: \r\ncontent-type: second\r\n");
  EXPECT_EQ(ok, 1);
}

TEST(HttphcTest, WalksPairsInOrder) {
  kavo::HttphcPtr hc(HTTPHC_new());
  size_t pos = 0;
  const char *name = nullptr, *value = nullptr;
  // The failed call on an empty collection must leave pos at 0, as the same cursor later walks
  // from the first pair.
  EXPECT_EQ(HTTPHC_next(hc.get(), &pos, &name, &value), 0);
  ASSERT_EQ(HTTPHC_addHeader(hc.get(), "A", "1"), 1);
  ASSERT_EQ(HTTPHC_addHeader(hc.get(), "X-Empty", ""), 1);
  ASSERT_EQ(HTTPHC_addHeader(hc.get(), "a", "3"), 1);
  std::string walked;
  while (HTTPHC_next(hc.get(), &pos, &name, &value))
    walked += std::string(name) + "=" + value + ";";
  EXPECT_EQ(walked, "A=1;X-Empty=;a=3;");
  // The cursor is a byte offset: 4 bytes for A, 9 for X-Empty and 4 for a make 17.
  EXPECT_EQ(pos, HTTPHC_getDataLen(hc.get()));
  EXPECT_EQ(HTTPHC_next(hc.get(), &pos, &name, &value), 0) << "stays at end";
}

TEST(HttphcTest, LooksUpFirstMatchWithoutCase) {
  kavo::HttphcPtr hc(HTTPHC_new());
  HTTPHC_addHeader(hc.get(), "Content-Type", "first");
  HTTPHC_addHeader(hc.get(), "CONTENT-TYPE", "second");
  HTTPHC_addHeader(hc.get(), "Content", "short");
  EXPECT_STREQ(HTTPHC_getHeader(hc.get(), "content-type"), "first");
  // The whole name has to match: "content" passes over both Content-Type pairs, and the prefix
  // "Content-Typ" finds nothing.
  EXPECT_STREQ(HTTPHC_getHeader(hc.get(), "content"), "short");
  EXPECT_EQ(HTTPHC_getHeader(hc.get(), "Content-Typ"), nullptr);
  EXPECT_EQ(HTTPHC_getHeader(hc.get(), "first"), nullptr)
      << "values are no names";
}

TEST(HttphcTest, BlocksAppendAsTheyCame) {
  kavo::HttphcPtr from(HTTPHC_new()), to(HTTPHC_new());
  HTTPHC_addHeader(from.get(), "A", "1");
  HTTPHC_addHeader(from.get(), "B", "2");
  HTTPHC_addHeader(to.get(), "Z", "0");
  ASSERT_EQ(HTTPHC_addHeaders(to.get(), HTTPHC_getData(from.get()),
                              HTTPHC_getDataLen(from.get())),
            1);
  // An octal escape takes at most three digits, so \0000 is a NUL followed by the digit 0. Three
  // pairs of 4 bytes give the 12 checked below.
  EXPECT_EQ(packed(to.get()), "Z\0000\0A\0001\0B\0002\0"s);
  EXPECT_STREQ(HTTPHC_getHeader(to.get(), "b"), "2");
  EXPECT_EQ(HTTPHC_addHeaders(to.get(), nullptr, 0), 1);
  EXPECT_EQ(HTTPHC_getDataLen(to.get()), 12u);
}

TEST(HttphcTest, RefusesMalformedBlocks) {
  const std::string cases[] = {
      "A\0001"s,            // no NUL at the end
      "A\0"s,               // a name without value
      "A\0001\0B\0"s,       // odd number of fields
      "\0value\0"s,         // empty name
      "Bad Name\0v\0"s,     // blank in a name
      "Bad:Name\0v\0"s,     // separator in a name
      "N\xC3\xA4me\0v\0"s,  // non-ASCII name
      "A\0line\r\nInjected: 1\0"s,
      "A\0bare\nLF\0"s,
      "A\0bare\rCR\0"s,
      "A\0001\0\0"s,  // a stray NUL makes an empty name
  };
  for (const auto &block : cases) {
    kavo::HttphcPtr hc(HTTPHC_new());
    HTTPHC_addHeader(hc.get(), "Keep", "me");
    // A block is taken whole or not at all: in "A, 1, B" the first pair is valid, yet it must not
    // stay behind.
    const std::string before = packed(hc.get());
    ERR_clear_error();
    EXPECT_EQ(HTTPHC_addHeaders(hc.get(), block.data(), block.size()), 0)
        << testing::PrintToString(block);
    EXPECT_EQ(packed(hc.get()), before) << "collection unchanged";
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), UTIL_R_INVALID_ARGUMENT);
    EXPECT_STREQ(ERRLIB_oldestFunction(), "HTTPHC_ADD_HEADERS");
  }
  ERR_clear_error();
}

TEST(HttphcTest, RefusesBadSingleHeaders) {
  struct Case {
    const char *name;
    const char *value;
  } cases[] = {
      {"", "v"},    {"A B", "v"}, {"A:", "v"},    {"A", "x\r\nB: y"},
      {"A", "x\n"}, {"A", "\r"},  {nullptr, "v"}, {"A", nullptr},
  };
  for (const auto &c : cases) {
    kavo::HttphcPtr hc(HTTPHC_new());
    ERR_clear_error();
    EXPECT_EQ(HTTPHC_addHeader(hc.get(), c.name, c.value), 0)
        << (c.name ? c.name : "(null)");
    EXPECT_EQ(HTTPHC_getDataLen(hc.get()), 0u);
    EXPECT_STREQ(ERRLIB_oldestFunction(), "HTTPHC_ADD_HEADER");
  }
  ERR_clear_error();
  kavo::HttphcPtr hc(HTTPHC_new());
  // These are the punctuation marks HTTP allows in a token, with samples of digits and letters. A
  // tab is accepted in a value, unlike CR and LF.
  EXPECT_EQ(HTTPHC_addHeader(hc.get(), "!#$%&'*+-.^_`|~09azAZ", "tab\tok"), 1);
}

TEST(HttphcTest, WriteFailureIsReported) {
  kavo::HttphcPtr hc(HTTPHC_new());
  HTTPHC_addHeader(hc.get(), "A", std::string(100, 'x').c_str());
  FILE *f = fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // /dev/full opens normally but fails writes. Without a buffer the error arises at the write
  // itself; otherwise this short text could sit in the buffer until fclose.
  setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(HTTPHC_writeHeaders(hc.get(), f), 0);
  fclose(f);
}

TEST(HttphcTest, ForwardableNames) {
  struct Case {
    const char *name;
    int want;
    int body;  // changes how the body is read
  } cases[] = {
      {"Content-Type", 1, 1},
      {"content-transfer-encoding", 1, 1},
      {"Content-Encoding", 1, 1},
      {"Content-Language", 1, 0},
      {"SOAPAction", 1, 0},
      {"X-Trace-Id", 1, 0},
      {"content-length", 0, 0},
      {"Transfer-Encoding", 0, 1},
      {"CONNECTION", 0, 0},
      {"Keep-Alive", 0, 0},
      {"Host", 0, 0},
      {"te", 0, 0},
      {"Trailer", 0, 0},
      {"Upgrade", 0, 0},
      {"Expect", 0, 0},
      {"Proxy-Authorization", 0, 0},
      {"proxy-connection", 0, 0},
      {"Status", 0, 0},
      {"Location", 0, 0},
      {"Proxy", 1, 0},
  };
  // The two answers are independent: Transfer-Encoding is not forwarded but changes the body,
  // Content-Language is the reverse. Plain "Proxy" is forwarded, so testing for that prefix alone
  // would be too broad.
  for (const auto &c : cases) {
    EXPECT_EQ(HTTPHC_isForwardable(c.name), c.want) << c.name;
    EXPECT_EQ(HTTPHC_isBodyHeader(c.name), c.body) << c.name;
  }
}

}  // namespace
