/*
 * Exercises a byte buffer with a read position, and the memory search d_memstr. The fixture
 * initialises one buffer before a test and clears it after, and the tests fill it through append.
 * They then check return values together with the buffer's length, capacity and data fields, since
 * reading moves the position while copying leaves it alone.
 */
#include "proxylib/soap/dbuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class DbufTest : public ::testing::Test {
 protected:
  void SetUp() override { DBUF_init(&buf_); }
  void TearDown() override { DBUF_clear(&buf_); }
  void append(const std::string &s) {
    ASSERT_EQ(DBUF_appendData(&buf_, s.data(), s.size()), 1);
  }
  // Copies without consuming, so a test can look at the unread bytes and still go on from the same
  // position.
  std::string unread() {
    std::string out(DBUF_dataAvailable(&buf_), '\0');
    DBUF_copyData(&buf_, out.data(), out.size());
    return out;
  }
  DBUF buf_;
};

TEST_F(DbufTest, AppendGrowsExactlyAndReadAdvances) {
  // 5 bytes and then 3, one of them a NUL, must give exactly 8 for both length and capacity.
  append("hello");
  append(std::string("\0wo", 3));
  EXPECT_EQ(buf_.length, 8u);
  EXPECT_EQ(buf_.capacity, 8u);
  char out[4];
  EXPECT_EQ(DBUF_readData(&buf_, out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "hell");
  EXPECT_EQ(DBUF_getPos(&buf_), 4u);
  EXPECT_EQ(unread(), std::string("o\0wo", 4));
  EXPECT_EQ(DBUF_appendData(&buf_, nullptr, 0), 1);
}

TEST_F(DbufTest, CopyTakesOnlyWhatIsUnread) {
  append("abc");
  char out[10];
  EXPECT_EQ(DBUF_copyData(&buf_, out, sizeof out), 3u);
  EXPECT_EQ(DBUF_getPos(&buf_), 0u);
}

TEST_F(DbufTest, SeekStaysWithinTheStoredBytes) {
  append("0123456789");
  EXPECT_EQ(DBUF_seekPos(&buf_, 10), 1);
  EXPECT_EQ(DBUF_seekPos(&buf_, 11), 0);
  EXPECT_EQ(DBUF_getPos(&buf_), 10u);
  // seek is relative: from 10, -4 lands on 6. From there -7 would fall before the start and 5
  // would reach 11, past the 10 stored bytes; a refused seek leaves the position at 6.
  EXPECT_EQ(DBUF_seek(&buf_, -4), 1);
  EXPECT_EQ(DBUF_getPos(&buf_), 6u);
  EXPECT_EQ(DBUF_seek(&buf_, -7), 0);
  EXPECT_EQ(DBUF_seek(&buf_, INT64_MIN), 0);
  EXPECT_EQ(DBUF_seek(&buf_, 5), 0);
  EXPECT_EQ(DBUF_getPos(&buf_), 6u);
  EXPECT_EQ(DBUF_seek(&buf_, 4), 1);
  EXPECT_EQ(DBUF_dataAvailable(&buf_), 0u);
}

TEST_F(DbufTest, RequestBufLenFindsTheDelimiterAmongUnreadBytes) {
  append("ab\r\ncd\r\n");
  // The count includes the delimiter and starts at the read position, so "ab\r\n" gives 4; 0 means
  // no match or an empty delimiter.
  EXPECT_EQ(DBUF_requestBufLen(&buf_, "\r\n", 2), 4u);
  DBUF_seekPos(&buf_, 4);
  EXPECT_EQ(DBUF_requestBufLen(&buf_, "\r\n", 2), 4u);  // at the very end
  EXPECT_EQ(DBUF_requestBufLen(&buf_, "x", 1), 0u);
  EXPECT_EQ(DBUF_requestBufLen(&buf_, "", 0), 0u);
}

TEST_F(DbufTest, ReadUntilStopsAfterTheDelimiterOrTheRoom) {
  append("line1\nline2");
  char out[16];
  EXPECT_EQ(DBUF_readUntil(&buf_, out, sizeof out, "\n"), 6u);
  EXPECT_EQ(std::string(out, 6), "line1\n");
  // Room for 3 yields "lin", which leaves "e2" for the next call; that one returns 2 although no
  // delimiter follows.
  EXPECT_EQ(DBUF_readUntil(&buf_, out, 3, "\n"), 3u);
  EXPECT_EQ(DBUF_readUntil(&buf_, out, sizeof out, "\n"), 2u);
  EXPECT_EQ(DBUF_readUntil(&buf_, out, sizeof out, "\n"), 0u);
}

TEST_F(DbufTest, CompactOfAFullyReadBufferFreesIt) {
  append("abcdef");
  DBUF_seekPos(&buf_, 2);
  DBUF_compact(&buf_);
  EXPECT_EQ(buf_.length, 4u);
  EXPECT_EQ(buf_.capacity, 4u);
  EXPECT_EQ(unread(), "cdef");
  DBUF_seekPos(&buf_, 4);
  DBUF_compact(&buf_);
  EXPECT_EQ(buf_.data, nullptr);
  EXPECT_EQ(buf_.capacity, 0u);
  EXPECT_EQ(buf_.length, 0u);
  append("new");
  EXPECT_EQ(unread(), "new");
}

TEST(DMemstrTest, Cases) {
  struct Case {
    std::string hay, needle;
    long where;  // -1: not found
  } cases[] = {
      {"abcabd", "abd", 3},
      {"abc", "", 0},
      {"ab", "abc", -1},
      {"aaab", "aab", 1},
      {"abc", "c", 2},
      {"abc", "x", -1},
      {std::string("a\0b", 3), std::string("\0b", 2), 1},
  };
  for (const auto &c : cases) {
    const void *found =
        d_memstr(c.hay.data(), c.hay.size(), c.needle.data(), c.needle.size());
    // Turns the returned pointer into an offset in the haystack, the form the table uses.
    long where = found ? static_cast<const char *>(found) - c.hay.data() : -1;
    EXPECT_EQ(where, c.where) << c.hay << " / " << c.needle;
  }
  EXPECT_EQ(d_memstr(nullptr, 0, "a", 1), nullptr);
  EXPECT_EQ(d_memstr(nullptr, 0, nullptr, 0), nullptr);
}

}  // namespace
