// The answer parser against crafted messages, and the query against a
// scripted DNS server that sends them for real through the resolver.
#include "core/dns_common.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/util_err.h"
#include "tests/support/directory.h"
#include "tests/support/testsupport.h"

namespace {

// Spaces are dropped before the digits are paired, so test data can group its hex by field. "c0
// 0e" and "c00e" both give the bytes 0xc0, 0x0e.
std::vector<unsigned char> bytes(const std::string &hex) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  // The bound i + 1 keeps substr on whole pairs. A last odd digit is left out without an error, so
  // a message written with one comes out a byte shorter than meant.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(
        std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Header (id, flags, counts) and the question "a.dir.test" TXT IN.
const std::string kQuestion = "01 61 03 646972 04 74657374 00 0010 0001";
// Twelve bytes come out: id, flags 8180 (a response with rcode 0), one question, the answer count,
// and zero for the other two sections. The count is printed as four hex digits, so 2 becomes
// "0002". It is a claim only and need not match the records that follow.
std::string header(int answers) {
  char h[64];
  snprintf(h, sizeof h, "4b56 8180 0001 %04x 0000 0000 ", answers);
  return h;
}
// The question takes offsets 12 to 27, so the first record starts at 28 (0x1c). Compression
// pointers in the tests rely on this layout: c00c is "a.dir.test", c00e skips the label "a" and
// gives "dir.test", and c01c is the first record itself. Changing the question's length moves
// these targets.
std::string message(int answers, const std::string &records) {
  return header(answers) + kQuestion + " " + records;
}

// A TXT record owned by the question's name (pointer to offset 12).
const std::string kHello = "c00c 0010 0001 0000003c 0006 05 68656c6c6f";

// The UTIL reasons on the queue, oldest first; the queue is emptied.
std::vector<int> util_reasons() {
  return kavo::test::drain_reasons(&UTIL_error_library);
}

// Owns one parsed list and frees it at the end of the scope, so an ASSERT that returns early does
// not leak it. Pointers from at() are borrowed and end with this object.
struct Answers {
  explicit Answers(STACK_OF(Q_ANSWER) * list) : list(list) {}
  ~Answers() { Q_ANSWER_freeList(list); }
  STACK_OF(Q_ANSWER) * list;
  const Q_ANSWER *at(int i) const { return sk_Q_ANSWER_value(list, i); }
};

// The text belongs to the caller and is released here after copying. Null turns into "<null>",
// which keeps a failed read apart from a record whose text is empty.
std::string txt_of(const Q_ANSWER *answer) {
  char *text = DNS_get_T_TXT(answer);
  std::string s = text ? text : "<null>";
  OPENSSL_free(text);
  return s;
}

class DnsParser : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  // The message bytes are destroyed on return while the tests go on reading the answers, so a
  // parsed answer must not refer to the buffer it came from.
  STACK_OF(Q_ANSWER) * parse(const std::string &hex, int empty_allowed = 0) {
    std::vector<unsigned char> msg = bytes(hex);
    return DNS_parseAnswer(msg.data(), msg.size(), empty_allowed);
  }
};

TEST_F(DnsParser, ReadsRecordsWithExpandedNames) {
  // The second record's owner is "b" followed by a pointer to "dir.test".
  Answers a(parse(
      message(2, kHello + " 01 62 c0 0e 0001 0001 00000e10 0004 7f000001")));
  ASSERT_NE(a.list, nullptr);
  ASSERT_EQ(sk_Q_ANSWER_num(a.list), 2);
  EXPECT_STREQ(a.at(0)->name, "a.dir.test");
  EXPECT_EQ(a.at(0)->type, DNS_TYPE_TXT);
  EXPECT_EQ(a.at(0)->dnsClass, DNS_CLASS_IN);
  EXPECT_EQ(a.at(0)->ttl, 60u);
  EXPECT_EQ(txt_of(a.at(0)), "hello");
  EXPECT_STREQ(a.at(1)->name, "b.dir.test");
  EXPECT_EQ(a.at(1)->type, DNS_TYPE_A);
  EXPECT_EQ(a.at(1)->ttl, 3600u);
  // An ASSERT, because the next line indexes the data.
  ASSERT_EQ(a.at(1)->dataLength, 4);
  EXPECT_EQ(a.at(1)->data[0], 0x7f);
  EXPECT_TRUE(util_reasons().empty());
}

// The second record holds three bytes, 0a 68 69. The length byte promises ten characters but two
// remain, so the text is cut to "hi".
TEST_F(DnsParser, TextsNeverReachPastTheRecord) {
  // A record without data, and one whose length byte claims more than it
  // holds.
  Answers a(parse(message(2,
                          "c00c 0010 0001 0000003c 0000 "
                          "c00c 0010 0001 0000003c 0003 0a 6869")));
  ASSERT_NE(a.list, nullptr);
  EXPECT_EQ(a.at(0)->dataLength, 0);
  EXPECT_EQ(txt_of(a.at(0)), "");
  EXPECT_EQ(txt_of(a.at(1)), "hi");
}

TEST_F(DnsParser, NoAnswerIsEmptyOnlyWhenAllowed) {
  Answers allowed(parse(message(0, ""), 1));
  ASSERT_NE(allowed.list, nullptr);
  EXPECT_EQ(sk_Q_ANSWER_num(allowed.list), 0);
  // The queue is not emptied after the allowed parse, so finding exactly one reason below also
  // shows that the allowed parse queued nothing.
  EXPECT_EQ(parse(message(0, ""), 0), nullptr);
  EXPECT_EQ(util_reasons(),
            std::vector<int>{UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER});
}

// One message that must be refused. The reasons are the whole expected queue, oldest first, so an
// extra entry fails the case as well.
struct Broken {
  const char *what;
  std::string hex;
  std::vector<int> reasons;
};

// GoogleTest finds this by its name and prints the label instead of the object's raw bytes.
void PrintTo(const Broken &b, std::ostream *os) { *os << b.what; }

class DnsParserBroken : public DnsParser,
                        public ::testing::WithParamInterface<Broken> {};

// Empty answers are allowed here, so a refusal has to come from the damage and not from a missing
// record.
TEST_P(DnsParserBroken, FailsWithReason) {
  EXPECT_EQ(parse(GetParam().hex, 1), nullptr);
  EXPECT_EQ(util_reasons(), GetParam().reasons);
}

const std::vector<int> kInvalid = {UTIL_R_INVALID_DATA_RECORD};
const std::vector<int> kNoExpand = {UTIL_R_DN_EXPAND_FAILED};

// Most damage is found by walking lengths: "short header" has 9 of 12 bytes, and "data past the
// end" claims 255 bytes with 2 present. Label byte 0x41 has top bits 01, neither a plain label nor
// a pointer. The last two rows have intact lengths and fail only when the name is expanded: c01c
// points at itself, and c0ff points to offset 255 of a 40-byte message.
INSTANTIATE_TEST_SUITE_P(
    Messages, DnsParserBroken,
    ::testing::Values(
        Broken{"short header", "4b56 8180 0001 0001 00", kInvalid},
        Broken{"question name cut", header(1) + "01 61 03 6469", kInvalid},
        Broken{"question type cut", header(1) + "01 61 00 0010", kInvalid},
        Broken{"nothing after question", message(1, ""), kInvalid},
        Broken{"extended label type",
               header(1) + "41 61 00 0010 0001 " + kHello, kInvalid},
        Broken{"fixed fields cut", message(1, "c00c 0010 0001 0000"), kInvalid},
        Broken{"data length cut", message(1, "c00c 0010 0001 0000003c 00"),
               kInvalid},
        Broken{"data past the end",
               message(1, "c00c 0010 0001 0000003c 00ff 05 68"), kInvalid},
        Broken{"fewer records than counted", message(2, kHello), kInvalid},
        Broken{"pointer loop", message(1, "c0 1c 0010 0001 0000003c 0000"),
               kNoExpand},
        Broken{"pointer past the end",
               message(1, "c0 ff 0010 0001 0000003c 0000"), kNoExpand}),
    [](const ::testing::TestParamInfo<Broken> &info) {
      // Test names may not contain spaces, so "short header" becomes "short_header". Labels must
      // stay distinct after this change. The cast is needed because isalnum is undefined for
      // negative char values.
      std::string name;
      for (const char *p = info.param.what; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(DnsParser, DnExpandFailureNamesTheSystemCall) {
  EXPECT_EQ(parse(message(1, "c0 1c 0010 0001 0000003c 0000")), nullptr);
  // The system error comes first, then the module's reason.
  unsigned long first = ERR_peek_error();
  // Peeking leaves the entry queued, which the function lookup below still needs; the queue is
  // cleared only afterwards.
  EXPECT_EQ(ERR_GET_LIB(first), ERR_LIB_SYS);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "DN_EXPAND");
  ERR_clear_error();
}

TEST(DnsNames, ZoneIsAppendedAndNamesAreChecked) {
  // The zone is given with its final dot, yet both the joined name and DNS_peekZone come back
  // without it. The variable stays set for the rest of the process.
  setenv("KAVO_DNS_ZONE", "dir.test.", 1);
  ERR_clear_error();
  char *name = DNS_nameInZone("sign.consumers.C1.");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "sign.consumers.C1.dir.test");
  OPENSSL_free(name);
  EXPECT_STREQ(DNS_peekZone(), "dir.test");

  // In order: a final dot that is escaped, an empty label, an empty name, no final dot, and a
  // decimal escape (\046 is a dot) that would smuggle in a label break.
  for (const char *bad :
       {"a\\.", "consumers..", "", "consumers.C1", "x.\\046evil.com."}) {
    EXPECT_EQ(DNS_nameInZone(bad), nullptr) << bad;
    EXPECT_EQ(util_reasons(), std::vector<int>{UTIL_R_INVALID_DNS_NAME}) << bad;
  }
  // A DNS label holds at most 63 bytes, so 64 is the first length to be refused.
  std::string long_label(64, 'a');
  EXPECT_EQ(DNS_nameInZone((long_label + ".").c_str()), nullptr);
  util_reasons();
}

// The same faults sent by a server through the system resolver.
class DnsQuery : public ::testing::Test {
 protected:
  // Only records are scripted here. In "loop.dir.test" the question is three bytes longer than in
  // "a.dir.test", so its first record starts at 31 and the self-pointer is c01f instead of c01c.
  void SetUp() override {
    ERR_clear_error();
    server_ = std::make_unique<kavo::test::ScriptedDnsServer>(dir_.path(), R"({
      "ok.dir.test": {"answers": 1, "hex": ")" + kHello + R"("},
      "empty-txt.dir.test": {"answers": 1, "hex": "c00c 0010 0001 0000003c 0000"},
      "past-end.dir.test": {"answers": 1, "hex": "c00c 0010 0001 0000003c 00ff 05 68"},
      "cut.dir.test": {"answers": 1, "hex": "c00c 0010 0001 00"},
      "loop.dir.test": {"answers": 1, "hex": "c0 1f 0010 0001 0000003c 0000"},
      "servfail.dir.test": {"rcode": 2},
      "nodata.dir.test": {"answers": 0}
    })");
  }
  kavo::test::TempDir dir_;
  // Declared after dir_ so that it is destroyed first, while the directory it was given still
  // exists.
  std::unique_ptr<kavo::test::ScriptedDnsServer> server_;
};

TEST_F(DnsQuery, WellFormedAndEmptyTexts) {
  Answers ok(DNS_ask("ok.dir.test", DNS_TYPE_TXT, 0));
  ASSERT_NE(ok.list, nullptr);
  EXPECT_STREQ(ok.at(0)->name, "ok.dir.test");
  EXPECT_EQ(txt_of(ok.at(0)), "hello");
  // One record without data is still an answer, so this succeeds although empty answers are not
  // allowed.
  Answers empty(DNS_ask("empty-txt.dir.test", DNS_TYPE_TXT, 0));
  ASSERT_NE(empty.list, nullptr);
  EXPECT_EQ(txt_of(empty.at(0)), "");
}

TEST_F(DnsQuery, BrokenAnswersAndResolverFailures) {
  struct Case {
    const char *name;
    // Set for the server failure and for the name without data, to show that neither is taken for
    // a permitted empty answer.
    int empty_allowed;
    int reason;
  } cases[] = {
      {"past-end.dir.test", 0, UTIL_R_INVALID_DATA_RECORD},
      {"cut.dir.test", 0, UTIL_R_INVALID_DATA_RECORD},
      {"loop.dir.test", 0, UTIL_R_DN_EXPAND_FAILED},
      {"servfail.dir.test", 1,
       UTIL_R_NON_AUTHORITATIVE_HOST_NOT_FOUND_OR_SERVERFAIL},
      {"nodata.dir.test", 1, UTIL_R_NO_NEEDED_DATA_RECORD},
      {"missing.dir.test", 0, UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DNS_ask(c.name, DNS_TYPE_TXT, c.empty_allowed), nullptr)
        << c.name;
    std::vector<int> reasons = util_reasons();
    ASSERT_FALSE(reasons.empty()) << c.name;
    // Only the newest reason is compared, so other entries may come before it. The ASSERT above
    // keeps back() off an empty vector.
    EXPECT_EQ(reasons.back(), c.reason) << c.name;
  }
  // A name that does not exist is an empty answer when that is allowed.
  Answers missing(DNS_ask("missing.dir.test", DNS_TYPE_TXT, 1));
  ASSERT_NE(missing.list, nullptr);
  EXPECT_EQ(sk_Q_ANSWER_num(missing.list), 0);
  EXPECT_TRUE(util_reasons().empty());
}

}  // namespace
