// The secure-log client against a scripted chaind end on its socket, and
// entry sealing with real RSA keys.
#include "proxylib/security/securelog.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/dynwarning.h"
#include "core/ktree.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/soap/soap_message.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

// MessageWithoutUserIdIsLoggedPlainButNotSealed cuts the user id out by searching for the literal
// "<ns2:userId", so that prefix must stay as it is. The id "q-3" is what the extracted summary is
// checked against.
const char kQuery[] =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<soap-env:Envelope "
    "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap-env:Header>"
    "<ns0:consumer xmlns:ns0=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo"
    "</ns0:consumer>"
    "<ns1:producer xmlns:ns1=\"http://tuvan.example.org/xsd/tuvan.xsd\">demo"
    "</ns1:producer>"
    "<ns2:userId xmlns:ns2=\"http://tuvan.example.org/xsd/tuvan.xsd\">"
    "EE37702211234</ns2:userId>"
    "<ns3:id xmlns:ns3=\"http://tuvan.example.org/xsd/tuvan.xsd\">q-3</ns3:id>"
    "<ns4:service xmlns:ns4=\"http://tuvan.example.org/xsd/tuvan.xsd\">"
    "demo.lookup.v1</ns4:service>"
    "</soap-env:Header><soap-env:Body>"
    "<ns0:lookup xmlns:ns0=\"http://demo.example.org/producer\"/>"
    "</soap-env:Body></soap-env:Envelope>";

struct Party {
  kavo::test::pki::KeyPtr key;
  kavo::test::pki::CertPtr cert;
};

// A self-signed party with a key of its own.
void make_party(Party &p, const char *cn, long serial) {
  namespace pki = kavo::test::pki;
  // The name differs for each party, and so do the subject and the serial below, which keeps the
  // three certificates distinct.
  p.key = pki::test_key(std::string("securelog-") + cn);
  pki::CertSpec spec;
  spec.subject = {{NID_commonName, MBSTRING_ASC, cn}};
  spec.key = p.key.get();
  spec.subject_key_id = false;
  spec.serial = serial;
  spec.not_before = 0;
  spec.not_after = 3600;
  p.cert = pki::make_cert(spec);
}

using Entry = ASN1PlainOrEncryptedSignedMessage;
using EntryPtr = kavo::Ptr<Entry, ASN1PlainOrEncryptedSignedMessage_free>;

// A failed encoding gives a length of zero or less, which becomes an empty string instead of a
// huge size.
std::string der(const Entry *e) {
  unsigned char *out = nullptr;
  int n = i2d_ASN1PlainOrEncryptedSignedMessage(e, &out);
  std::string s(reinterpret_cast<char *>(out), n > 0 ? n : 0);
  OPENSSL_free(out);
  return s;
}
std::string der(const ASN1SignedMessageInfo *i) {
  unsigned char *out = nullptr;
  int n = i2d_ASN1SignedMessageInfo(i, &out);
  std::string s(reinterpret_cast<char *>(out), n > 0 ? n : 0);
  OPENSSL_free(out);
  return s;
}

// Keys are made once for the suite, while the top directory with its socket belongs to a single
// test. SetUp creates var/run because serve_once binds its socket there.
class SecureLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new Party;
    seal1_ = new Party;
    seal2_ = new Party;
    make_party(*signer_, "signer", 1);
    make_party(*seal1_, "seal one", 2);
    make_party(*seal2_, "seal two", 3);
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete seal1_;
    delete seal2_;
  }
  void SetUp() override {
    ERR_load_SLOG_strings();
    top_.make_dir("var/run");
  }
  void TearDown() override { ERR_clear_error(); }

  // A message signed with its body; the body is stored as it is, so a
  // header the SOAP reader would refuse can still be signed and logged.
  kavo::SigmPtr signed_message(const char *xml) {
    kavo::SigmPtr sm(SIGM_new());
    // The body is hashed first and the signature made over the result; both use SHA-1.
    EXPECT_EQ(SIGM_setSoapMessage(sm.get(), xml, strlen(xml), EVP_sha1()), 1);
    EXPECT_EQ(SIGM_sign(sm.get(), signer_->key.get(), signer_->cert.get(),
                        EVP_sha1()),
              1);
    return sm;
  }

  // A scripted chaind: takes one connection, reads the length and the
  // body, then answers with reply (or closes without answering when it
  // is negative).
  std::string serve_once(const std::function<int(SLOG *)> &client, int reply,
                         int *result) {
    // The path must be the one SLOG_create derives from the top directory, or the client would not
    // find this socket.
    std::string path = top_.file("var/run/kavo.chaind.socket");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Listening starts before the thread and the client do, so the client can connect even if the
    // thread has not reached accept4 yet.
    EXPECT_EQ(listen(listener, 1), 0);
    std::string received;
    std::thread server([&] {
      // Blocks until someone connects. The client passed in must therefore connect, or the join
      // below would wait forever.
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      uint32_t len = 0;
      // The length is four raw bytes in host order. MSG_WAITALL keeps a read from returning early
      // with only part of the length or the body.
      if (recv(fd, &len, 4, MSG_WAITALL) == 4) {
        received.resize(len);
        if (len) recv(fd, received.data(), len, MSG_WAITALL);
      }
      // With a negative reply the socket is just closed, and the client sees the end of the stream
      // where it expects its answer byte.
      if (reply >= 0) {
        char byte = static_cast<char>(reply);
        // If the client has already closed its end, MSG_NOSIGNAL turns the SIGPIPE that would end
        // the test process into an error return.
        send(fd, &byte, 1, MSG_NOSIGNAL);
      }
      close(fd);
    });
    kavo::SlogPtr log(SLOG_create());
    EXPECT_TRUE(log);
    *result = client(log.get());
    // The thread writes received, so it may be read only after this join.
    server.join();
    close(listener);
    // Closing a Unix socket leaves its file behind, and a second bind to the same path would fail.
    // Tests call serve_once more than once in one directory.
    unlink(path.c_str());
    return received;
  }

  // Searches the whole queued text, not only the newest reason, since a failure may queue several.
  // Tests therefore clear the queue between checks.
  static bool queue_has(const char *text) {
    char *all = UTIL_dynwarning("", 1);
    bool found = all && strstr(all, text);
    OPENSSL_free(all);
    return found;
  }

  kavo::test::TempTopDir top_;
  static Party *signer_, *seal1_, *seal2_;
};
Party *SecureLog::signer_, *SecureLog::seal1_, *SecureLog::seal2_;

TEST_F(SecureLog, PlainEntryIsExactlyTheSignedMessageDer) {
  kavo::SigmPtr sm = signed_message(kQuery);
  unsigned char *expected = nullptr;
  int n = SIGM_writeToDER(sm.get(), &expected);
  ASSERT_GT(n, 0);
  std::string want(reinterpret_cast<char *>(expected), n);
  OPENSSL_free(expected);
  // A null stack and an empty one must mean the same: no sealing.
  for (STACK_OF(X509) * certs :
       {static_cast<STACK_OF(X509) *>(nullptr), sk_X509_new_null()}) {
    int result = -1;
    std::string got = serve_once(
        [&](SLOG *log) {
          return SLOG_logSignedMessage(log, sm.get(), 5, certs);
        },
        0, &result);
    EXPECT_EQ(result, 1);
    // The length prefix is not part of received, so the body sent is exactly the DER of the
    // message, without a wrapper.
    EXPECT_EQ(got, want);
    sk_X509_free(certs);
  }
}

TEST_F(SecureLog, AnswersOtherThanZeroFail) {
  kavo::SigmPtr sm = signed_message(kQuery);
  struct Case {
    int reply;
    const char *reason;
  } cases[] = {{-1, "no response from chaind"},
               {1, "negative response from chaind"}};
  // Closing without an answer and answering 1 both fail the call but must leave different reasons.
  for (const Case &c : cases) {
    int result = -1;
    serve_once(
        [&](SLOG *log) {
          return SLOG_logSignedMessage(log, sm.get(), 5, nullptr);
        },
        c.reply, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(queue_has(c.reason)) << c.reason;
    // Without this, the first case's reason would still be queued during the second.
    ERR_clear_error();
  }
}

TEST_F(SecureLog, NoChaindMeansCannotConnect) {
  kavo::SigmPtr sm = signed_message(kQuery);
  // Creating the client succeeds with no socket present; the connection is made only when a
  // message is logged.
  kavo::SlogPtr log(SLOG_create());
  ASSERT_TRUE(log);
  EXPECT_EQ(SLOG_logSignedMessage(log.get(), sm.get(), 5, nullptr), 0);
  EXPECT_TRUE(queue_has("cannot connect"));
}

TEST_F(SecureLog, SocketPathThatDoesNotFitIsRefused) {
  // 100 bytes of name and 27 of "/var/run/kavo.chaind.socket" already exceed the 108 bytes of
  // sun_path on Linux, whatever top_.path() adds.
  std::string deep = top_.path() + "/" + std::string(100, 'd');
  setenv("KAVOTOP", deep.c_str(), 1);
  UTIL_resetKavoTop();
  // The path is checked at creation, so the caller learns of it before there is a message to log.
  EXPECT_EQ(SLOG_create(), nullptr);
  EXPECT_TRUE(queue_has("cannot set socket name"));
}

TEST_F(SecureLog, TwoSealLayersComeOffInReverseOrder) {
  kavo::SigmPtr sm = signed_message(kQuery);
  STACK_OF(X509) *certs = sk_X509_new_null();
  // The stack borrows the certificates: sk_X509_push takes no reference, and sk_X509_free releases
  // only the stack. The fixture keeps owning them.
  sk_X509_push(certs, seal1_->cert.get());
  sk_X509_push(certs, seal2_->cert.get());
  EntryPtr sealed(SLOG_encryptSignedMessage(sm.get(), certs));
  sk_X509_free(certs);
  ASSERT_TRUE(sealed);
  // 0xA0 is the DER byte of the constructed context tag [0], which here marks the encrypted form.
  EXPECT_EQ(static_cast<unsigned char>(der(sealed.get())[0]), 0xA0);

  // The certificate pushed last made the outer layer, so seal2's key must be used first. What
  // comes out is still sealed for seal1.
  EntryPtr inner(SLOG_decryptPlainOrEncryptedSignedMessage(sealed.get(),
                                                           seal2_->key.get()));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->type, ASN1_SIGNED_MESSAGE_ENCRYPTED);
  // The first certificate's key cannot open the outer layer, so the order of the layers matters.
  EXPECT_EQ(SLOG_decryptPlainOrEncryptedSignedMessage(sealed.get(),
                                                      seal1_->key.get()),
            nullptr);
  ERR_clear_error();
  EntryPtr plain(SLOG_decryptPlainOrEncryptedSignedMessage(inner.get(),
                                                           seal1_->key.get()));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->type, ASN1_SIGNED_MESSAGE_PLAIN);
  unsigned char *raw = nullptr;
  int n = SIGM_writeToDER(sm.get(), &raw);
  // Once the layers are off, the entry is byte for byte the signed message that went in.
  EXPECT_EQ(der(plain.get()), std::string(reinterpret_cast<char *>(raw), n));
  OPENSSL_free(raw);

  // The summary is read from the sealed, half-opened and plain entries without any key. Its
  // contents are checked once, on the plain entry; the two equalities below extend that to the
  // others.
  std::string summaries[3];
  const Entry *entries[] = {sealed.get(), inner.get(), plain.get()};
  for (int i = 0; i < 3; ++i) {
    ASN1SignedMessageInfo *info = SLOG_extractMessageInfo(entries[i]);
    ASSERT_TRUE(info);
    summaries[i] = der(info);
    if (i == 2) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(
                    ASN1_STRING_get0_data(info->id))),
                "q-3");
      EXPECT_EQ(ASN1_STRING_length(info->document), 0);
    }
    ASN1SignedMessageInfo_free(info);
  }
  EXPECT_EQ(summaries[0], summaries[1]);
  EXPECT_EQ(summaries[1], summaries[2]);
}

TEST_F(SecureLog, MessageWithoutUserIdIsLoggedPlainButNotSealed) {
  std::string xml = kQuery;
  size_t from = xml.find("<ns2:userId");
  // The end lies behind the closing tag, so the whole element goes and the XML stays well formed.
  size_t to = xml.find("</ns2:userId>") + strlen("</ns2:userId>");
  xml.erase(from, to - from);
  kavo::SigmPtr sm = signed_message(xml.c_str());
  STACK_OF(X509) *certs = sk_X509_new_null();
  sk_X509_push(certs, seal1_->cert.get());
  // Sealing needs a summary beside the encrypted message, so it fails when the summary cannot be
  // made.
  EXPECT_EQ(SLOG_encryptSignedMessage(sm.get(), certs), nullptr);
  // The summary needs the user id; this reader refuses such a header
  // outright, so the reason is one of the "cannot extract" family.
  EXPECT_TRUE(queue_has("cannot extract message info"));
  ERR_clear_error();
  // The entry is built before connecting: with no chaind listening the
  // failure is the sealing, not the connection.
  kavo::SlogPtr log(SLOG_create());
  ASSERT_TRUE(log);
  EXPECT_EQ(SLOG_logSignedMessage(log.get(), sm.get(), 5, certs), 0);
  EXPECT_TRUE(queue_has("cannot encrypt signed message"));
  // Shows the order of steps: had the client connected first, this reason would be queued, as
  // nobody listens yet.
  EXPECT_FALSE(queue_has("cannot connect"));
  ERR_clear_error();
  int result = -1;
  serve_once(
      [&](SLOG *log) {
        // Without certificates no summary is needed, so the same message is accepted.
        return SLOG_logSignedMessage(log, sm.get(), 5, nullptr);
      },
      0, &result);
  EXPECT_EQ(result, 1);
  sk_X509_free(certs);
}

}  // namespace
