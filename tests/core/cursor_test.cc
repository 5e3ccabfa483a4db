// The writer twin of the cursor and the text cursor's lines.
#include "core/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The writer is given 7 of the 8 bytes, exactly 1 + 2 + 4 for the three fields, so the eighth byte
// shows whether the refused put wrote past the limit.
TEST(Writer, PutsBigEndianFieldsAndNeverPastTheEnd) {
  unsigned char buf[8] = {};
  kavo::Writer w(buf, 7);
  ASSERT_TRUE(w.put_u8(0x01) && w.put_u16(0x0203) && w.put_u32(0x04050607));
  EXPECT_EQ(w.left(), 0u);
  EXPECT_FALSE(w.put_u8(0xff));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 8),
            std::string("\1\2\3\4\5\6\7\0", 8))
      << "a failed put writes nothing";
  // Lies over the bytes already written: a partly written 0xffffffff would overwrite the 1 at the
  // start.
  kavo::Writer three(buf, 3);
  EXPECT_FALSE(three.put_u32(0xffffffffu));
  EXPECT_EQ(three.left(), 3u);
  EXPECT_EQ(buf[0], 1) << "a field that does not fit is not begun";
  uint32_t back = 0;
  // Reads back the four bytes behind the first two fields, so both classes must agree on the byte
  // order.
  kavo::Cursor c(buf + 3, 4);
  ASSERT_TRUE(c.u32(&back));
  EXPECT_EQ(back, 0x04050607u);
}

// A newline ends a line and does not start another, so "a\nb\n" and "a\nb" both give two lines,
// while "\n" gives one empty line. A carriage return stays in the line.
TEST(TextCursor, LinesWithAndWithoutTheLastNewline) {
  struct Row {
    const char *text;
    std::vector<std::string> lines;
  } rows[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a b\r\n", {"a b\r"}},
  };
  for (const Row &r : rows) {
    kavo::TextCursor cursor(r.text);
    std::vector<std::string> got;
    for (std::string_view line; cursor.line(&line);) got.emplace_back(line);
    EXPECT_EQ(got, r.lines) << r.text;
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(TextCursor, UntilAStringOrAnyOfASet) {
  // Each successful search also consumes what it found: after '=' is met the rest starts at the
  // quote. The single "--" inside the comment does not end it.
  kavo::TextCursor c("a<!-- x -- y -->b=\"c>\"");
  std::string_view before;
  char met = 0;
  ASSERT_TRUE(c.literal("a<!--") && c.until("-->", &before));
  EXPECT_EQ(before, " x -- y ");
  ASSERT_TRUE(c.until_any(kavo::CharSet("=>"), &before, &met));
  EXPECT_EQ(before, "b");
  EXPECT_EQ(met, '=');
  EXPECT_FALSE(c.until("-->", &before));
  EXPECT_FALSE(c.until_any(kavo::CharSet("<'"), &before, &met));
  EXPECT_EQ(c.rest(), "\"c>\"") << "a failed search moves nothing";
  // Being constexpr, this also requires that a set can be built at compile time.
  constexpr kavo::CharSet kQuoteOrClose("\">");
  ASSERT_TRUE(c.until_any(kQuoteOrClose, &before, &met));
  EXPECT_EQ(met, '"');
  // The quote is the very first character left, so the text before it is empty, yet the search
  // counts as a success.
  EXPECT_TRUE(before.empty());
}

}  // namespace
