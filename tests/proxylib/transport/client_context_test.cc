// The consumer side's session files and the decoders of a producer's error
// and fault messages.
#include "proxylib/transport/client_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/ptr.h"
#include "proxylib/transport/session_file.h"
#include "proxylib/transport/ssl_session.h"
#include "tests/proxylib/transport/tls_pki.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::TempTopDir;
using kavo::test::TestPki;

// Stores real TLS sessions in files named after an address, a certificate and a producer, and
// checks when they may be loaded again; a second group of tests turns raw byte messages into C
// strings. make_session supplies a session of a chosen age, writeSession and readSession carry it
// through a file, and path names that file so that a test can inspect or damage it in between. The
// decoder tests need neither files nor TLS.
constexpr uint32_t kAddress = 0x0900007f;  // 127.0.0.9 in network order

// A real TLS 1.2 session from a handshake over a socket pair.
kavo::SslSessionPtr make_session(long age_seconds) {
  // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
  // process; ignored, it becomes an error return.
  signal(SIGPIPE, SIG_IGN);
  TestPki &pki = TestPki::get();
  kavo::test::CertPtr cert = pki.issue("prod1");
  kavo::test::CtxPtr server(SSL_CTX_new(TLS_server_method()));
  kavo::test::CtxPtr client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_use_certificate(server.get(), cert.get());
  SSL_CTX_use_PrivateKey(server.get(), pki.org_key());
  // In TLS 1.3 the server's tickets follow the handshake, so there might be no resumable session
  // when it ends; in TLS 1.2 the session is settled within it.
  for (SSL_CTX *c : {server.get(), client.get()})
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
  kavo::test::Handshake h = kavo::test::handshake(client.get(), server.get());
  EXPECT_TRUE(h.client.ok && h.client.session);
  kavo::SslSessionPtr s(h.client.session.release());
  if (s) SSL_SESSION_set_time(s.get(), time(nullptr) - age_seconds);
  return s;
}

class SessionFileTest : public ::testing::Test {
 protected:
  std::string path(X509 *cert, const char *producer = "prod1") {
    kavo::OpenSSLPtr<char> name(sessionFileName(kAddress, cert, producer));
    return std::string(sessionCacheDir()) + "/" + name.get();
  }
  TempTopDir top_;
  kavo::test::CertPtr cert_ = TestPki::get().issue("cons1");
};

TEST_F(SessionFileTest, NamesCarryAddressCertificateAndProducer) {
  kavo::OpenSSLPtr<char> name(sessionFileName(kAddress, cert_.get(), "prod1"));
  ASSERT_TRUE(name);
  std::string text = name.get();
  EXPECT_EQ(text.rfind("127.0.0.9-", 0), 0u);
  // 10 characters of address and dash, 20 that depend on the certificate and 6 of producer make
  // 36.
  EXPECT_EQ(text.size(), strlen("127.0.0.9-") + 20 + strlen("-prod1"));
  EXPECT_EQ(text.substr(text.size() - 6), "-prod1");
  kavo::OpenSSLPtr<char> bare(sessionFileName(kAddress, nullptr, "prod1"));
  EXPECT_STREQ(bare.get(), "127.0.0.9");
  // The producer becomes part of a file name, so one with a slash or a bare dot name yields null
  // instead.
  for (const char *bad : {"a/b", "..", "."})
    EXPECT_EQ(sessionFileName(kAddress, cert_.get(), bad), nullptr) << bad;
  kavo::test::CertPtr other = TestPki::get().issue("cons1");
  EXPECT_NE(path(cert_.get()), path(other.get()));
}

TEST_F(SessionFileTest, StoredPrivatelyAndReadBack) {
  auto session = make_session(0);
  ASSERT_TRUE(writeSession(kAddress, session.get(), cert_.get(), "prod1"))
      << ERR_error_string(ERR_peek_error(), nullptr);
  struct stat st;
  ASSERT_EQ(stat(sessionCacheDir(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path(cert_.get()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kavo::SslSessionPtr back(readSession(kAddress, cert_.get(), "prod1"));
  ASSERT_TRUE(back);
  // Session ids are binary and may hold zero bytes, so they are compared with their lengths. The
  // pointers belong to the sessions, which must stay alive until then.
  unsigned int len = 0;
  const unsigned char *id = SSL_SESSION_get_id(back.get(), &len);
  unsigned int want_len = 0;
  const unsigned char *want = SSL_SESSION_get_id(session.get(), &want_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(id), len),
            std::string(reinterpret_cast<const char *>(want), want_len));
  // No session: the file goes; a second removal is no error.
  EXPECT_TRUE(writeSession(kAddress, nullptr, cert_.get(), "prod1"));
  EXPECT_FALSE(std::filesystem::exists(path(cert_.get())));
  EXPECT_TRUE(deleteSession(kAddress, cert_.get(), "prod1"));
}

TEST_F(SessionFileTest, FilesThatAreNotUsed) {
  struct Case {
    const char *name;
    std::function<void(const std::string &)> spoil;
    long age;
  };
  // Only the first case expects a session back. Changing the owner takes root rights, without
  // which that case fails at chown.
  const Case cases[] = {
      {"sound", [](const std::string &) {}, 0},
      {"older than the producer keeps sessions", [](const std::string &) {},
       SSL_SESSION_CACHE_LIFETIME + 5},
      {"without the trailing byte",
       [](const std::string &p) {
         std::string bytes = kavo::test::read_file(p);
         bytes.pop_back();
         kavo::test::write_file(p, bytes);
       },
       0},
      {"readable by others",
       [](const std::string &p) { chmod(p.c_str(), 0644); }, 0},
      {"owned by another user",
       [](const std::string &p) { EXPECT_EQ(chown(p.c_str(), 65534, 0), 0); },
       0},
      {"not DER", [](const std::string &p) { kavo::test::write_file(p, "xy"); },
       0},
      // What a crash may leave of a file written without syncing.
      {"empty", [](const std::string &p) { kavo::test::write_file(p, ""); }, 0},
      {"torn",
       [](const std::string &p) {
         std::string bytes = kavo::test::read_file(p);
         kavo::test::write_file(p, bytes.substr(0, bytes.size() / 2));
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(c.age);
    ASSERT_TRUE(writeSession(kAddress, session.get(), cert_.get(), "prod1"));
    c.spoil(path(cert_.get()));
    kavo::SslSessionPtr back(readSession(kAddress, cert_.get(), "prod1"));
    EXPECT_EQ(back != nullptr, std::string(c.name) == "sound");
    // A refused file is no error to the caller: whatever parsing put on OpenSSL's queue must be
    // gone.
    EXPECT_EQ(ERR_peek_error(), 0u);
    deleteSession(kAddress, cert_.get(), "prod1");
  }
}

struct Fault {
  const char *code, *string, *actor, *detail;
};

// EXPECT_EQ on two char pointers compares addresses, and a std::string cannot be built from null;
// this gives both sides comparable text.
std::string or_null(const char *s) { return s ? s : "(null)"; }

TEST(FaultDecoders, FaultFields) {
  struct Case {
    std::string body;
    Fault expect;
  };
  // Lengths are given because the bodies hold zeros. 8 takes in the zero after "d" and 7 leaves it
  // out, with the same result; 13 is 4 + 3 + 6, where the empty fields become null. 15 and 16 also
  // take in the literal's own closing zero.
  const Case cases[] = {
      {std::string("c\0s\0a\0d\0", 8), {"c", "s", "a", "d"}},
      {std::string("c\0s\0a\0d", 7), {"c", "s", "a", "d"}},
      {std::string("code\0\0\0detail", 13),
       {"code", nullptr, nullptr, "detail"}},
      {"only", {"only", nullptr, nullptr, nullptr}},
      {"", {nullptr, nullptr, nullptr, nullptr}},
      {std::string("c\0bad \x01\x1f text\0", 15),
       {"c", "bad ?? text", nullptr, nullptr}},
      {std::string("c\0tab\tand\nline\0", 16),
       {"c", "tab\tand\nline", nullptr, nullptr}},
  };
  for (const Case &c : cases) {
    char *code, *string, *actor, *detail;
    // Has to set each of the four pointers, to null for an absent field, since they are read and
    // freed below whatever the body held.
    decodeFault(reinterpret_cast<const unsigned char *>(c.body.data()),
                c.body.size(), &code, &string, &actor, &detail);
    EXPECT_EQ(or_null(code), or_null(c.expect.code));
    EXPECT_EQ(or_null(string), or_null(c.expect.string));
    EXPECT_EQ(or_null(actor), or_null(c.expect.actor));
    EXPECT_EQ(or_null(detail), or_null(c.expect.detail));
    OPENSSL_free(code);
    OPENSSL_free(string);
    OPENSSL_free(actor);
    OPENSSL_free(detail);
  }
}

TEST(FaultDecoders, ErrorNumberAndText) {
  long number = -1;
  const unsigned char four[] = {0, 0, 1, 0xf4};
  EXPECT_EQ(decodeError(four, sizeof four, &number), nullptr);
  // The number is big-endian: 0, 0, 1, 0xf4 is 256 + 244 = 500. Here the top bit is set too, and
  // the result must stay positive in a 64-bit long. The text has no closing zero; the decoder adds
  // it and turns byte 2 into a question mark.
  const unsigned char body[] = {0x80, 0, 1, 0xf4, 'n', 'o', 0x02};
  kavo::OpenSSLPtr<char> text(decodeError(body, sizeof body, &number));
  ASSERT_TRUE(text);
  EXPECT_EQ(number, 0x800001f4L);
  EXPECT_STREQ(text.get(), "no?");
}

}  // namespace
