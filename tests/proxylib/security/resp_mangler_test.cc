/*
 * Checks how a producer and a database name become a mangler key id, and how an answer's text is
 * sent to a mangler process over a Unix socket and replaced by the reply. ManglerTest gives each
 * test its own top directory; start() runs a Python script there in a chosen mode, answer() builds
 * the message and reason() reads why a call failed. The script writes what it received to
 * record.json, so both directions can be checked. What is left in m->xml shows how far a failed
 * call got: the text survives a failure before sending and is gone after one.
 */
#include "proxylib/security/resp_mangler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/support/testsupport.h"

namespace {

// A null id is shown as "(refused)", which lets refusals stand in the same table as real ids.
std::string key_id(const char *producer, const char *db) {
  char *id = MNGLR_keyId(producer, db);
  std::string out = id ? id : "(refused)";
  OPENSSL_free(id);
  return out;
}

TEST(ManglerKeyId, NoDatabaseIdNamesAnotherProducersKey) {
  // The id is producer, underscore, database. A producer may contain underscores but a database
  // may not, so the last underscore marks the border: "p_1_db7" can only mean p_1 and db7.
  struct Case {
    const char *producer, *db, *id;
  } cases[] = {
      {"p1", "db7", "p1_db7"},
      {"p_1", "db7", "p_1_db7"},
      // "p" + "1_db7" would be p_1's key id.
      {"p", "1_db7", "(refused)"},
      {"p1", "", "(refused)"},
      {"p1", "../x", "(refused)"},
      {"p1", "a/b", "(refused)"},
      {"p1", "..", "(refused)"},
  };
  for (const auto &c : cases) EXPECT_EQ(key_id(c.producer, c.db), c.id) << c.db;
}

class ManglerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_PROXYLIB_strings();
    ERR_clear_error();
    top_.make_dir("var/run");
    // Called after top_ has been constructed, so that the code under test looks up the top
    // directory again and finds this test's one.
    UTIL_resetKavoTop();
  }
  void TearDown() override { UTIL_resetKavoTop(); }

  void start(const char *mode) {
    // The stand-in prints a line once it listens.
    mangler_.start_and_read_line(
        {"/usr/bin/python3",
         kavo::test::source_dir() +
             "/tests/proxylib/security/mangler_standin.py",
         top_.file("var/run/kavo.mangler.socket"), mode,
         top_.file("record.json")});
  }
  // The receiver p1 and the encode value form the key id, so "db7" gives "p1_db7".
  kavo::SoapPtr answer(const char *encode, int legacy = 0) {
    kavo::SoapPtr m(SOAPM_new(legacy));
    m->xml = OPENSSL_strdup("<answer>x</answer>");
    m->receiver = OPENSSL_strdup("p1");
    m->encode = encode ? OPENSSL_strdup(encode) : nullptr;
    return m;
  }
  std::string reason() {
    const char *r = ERR_reason_error_string(ERR_peek_last_error());
    return r ? r : "";
  }

  // Members are destroyed in reverse order, so the process object goes before the directory that
  // holds its socket.
  kavo::test::TempTopDir top_;
  kavo::test::ChildProcess mangler_;
};

TEST_F(ManglerTest, TheTextIsReplaced) {
  // One process serves the three exchanges of this test; record.json is read after each of them
  // and holds the latest.
  start("ok");
  for (int legacy : {0, 1}) {
    kavo::SoapPtr m = answer("db7", legacy);
    ASSERT_EQ(MNGLR_mangleXml(m.get(), 5), 1);
    EXPECT_STREQ(m->xml, "MANGLED:<answer>x</answer>");
    // "p1_db7" has six characters, hence key_len 6.
    EXPECT_EQ(kavo::test::read_file(top_.file("record.json")),
              "{\"key\": \"p1_db7\", \"key_len\": 6, \"legacy\": " +
                  std::to_string(legacy) +
                  ", \"text\": \"<answer>x</answer>\"}");
  }
  // The caller's producer name wins over the answer's receiver.
  kavo::SoapPtr m = answer("db7");
  ASSERT_EQ(MNGLR_mangleXmlFor(m.get(), "p2", 5), 1);
  EXPECT_NE(kavo::test::read_file(top_.file("record.json")).find("p2_db7"),
            std::string::npos);
}

TEST_F(ManglerTest, FailedExchanges) {
  struct Case {
    const char *mode;
    const char *reason;
  } cases[] = {
      {"refuse", "negative response from mangler"},
      {"code3", "invalid response code from mangler"},
      {"zero", "no response xml from mangler"},
      {"close", "no response from mangler"},
      {"huge", "no response from mangler"},
  };
  for (const auto &c : cases) {
    start(c.mode);
    ERR_clear_error();
    // A new message for each mode, because a failed exchange uses up the text.
    kavo::SoapPtr m = answer("db7");
    EXPECT_EQ(MNGLR_mangleXml(m.get(), 5), 0) << c.mode;
    EXPECT_EQ(reason(), c.reason) << c.mode;
    // The text went to the mangler and is gone.
    EXPECT_EQ(m->xml, nullptr);
    // The next mode starts another process on the same socket path, so this one has to end first.
    mangler_.stop();
  }
}

TEST_F(ManglerTest, RefusedBeforeConnecting) {
  // An underscore in the database name makes the key id fail before any connection. No mangler
  // runs in this test, so "cannot connect" would show if the order changed.
  kavo::SoapPtr m = answer("x_y");
  EXPECT_EQ(MNGLR_mangleXml(m.get(), 5), 0);
  EXPECT_EQ(reason(), "cannot create mangler key id");
  EXPECT_NE(m->xml, nullptr);

  ERR_clear_error();
  m = answer("db7");
  EXPECT_EQ(MNGLR_mangleXml(m.get(), 5), 0);
  EXPECT_EQ(reason(), "cannot connect");
  EXPECT_NE(m->xml, nullptr);
}

TEST(ManglerSocketPath, ALongTopDirectoryIsRefused) {
  kavo::test::TempDir dir;
  // The name alone takes 100 bytes and "/var/run/kavo.mangler.socket" another 28, more than the
  // 108 that sun_path holds on Linux. The directory need not exist.
  std::string top = dir.file(std::string(100, 'x'));
  setenv("KAVOTOP", top.c_str(), 1);
  UTIL_resetKavoTop();
  ERR_load_PROXYLIB_strings();
  kavo::SoapPtr m(SOAPM_new(0));
  m->xml = OPENSSL_strdup("<a/>");
  m->receiver = OPENSSL_strdup("p1");
  m->encode = OPENSSL_strdup("db7");
  EXPECT_EQ(MNGLR_mangleXml(m.get(), 5), 0);
  EXPECT_EQ(std::string(ERR_reason_error_string(ERR_peek_last_error())),
            "cannot set socket name");
  // The environment outlives the test, so the variable is removed and the top directory reset.
  unsetenv("KAVOTOP");
  UTIL_resetKavoTop();
}

}  // namespace
