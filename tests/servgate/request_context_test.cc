// The request context's units that need no peer: the budget of unverified
// bodies, and the fault data and the peer's header block of CHI answers.
#include "servgate/request_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "core/dynwarning.h"
#include "core/httphc.h"
#include "core/ptr.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "servgate/budget.h"
#include "tests/proxylib/transport/tls_pki.h"

using namespace kavo::servgate;

namespace {

// A CHI connection over one end of a socket pair, through the deadline
// filter as in the daemon.
CHI *chi_on(int fd) {
  // Makes the descriptor non-blocking, so a read that finds nothing returns at once and the
  // waiting is left to the filter. F_SETFL replaces all status flags, which loses nothing on a
  // fresh socket pair.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  BIO *filter = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(filter, 30);
  BIO_set_dlsocket_timeout(filter, 20);
  // BIO_push returns the filter, so the connection reads and writes through the top of the chain.
  // BIO_CLOSE closes the descriptor along with its socket BIO, and the tests therefore never close
  // the pair themselves.
  return CHI_init(BIO_push(filter, BIO_new_socket(fd, BIO_CLOSE)));
}

// Unverified message bodies are charged what they hold beyond their free
// part, each organisation beyond its share only while a share stays free
// for the others, and given back whole.
TEST(UnverifiedBudget, ChargesAreBoundedAndGivenBack) {
  SG_BUDGET budget{RECO_UNVERIFIED_BUDGET, RECO_UNVERIFIED_SHARE};
  SG_REQUEST_ENV env = {nullptr, nullptr, nullptr, -1, &budget};
  // a and c carry the same peer name and so count as one organisation with two requests; b is the
  // other organisation.
  ProducerRequestContext a, b, c;
  a.env = b.env = c.env = &env;
  char org_a[] = "a.example", org_b[] = "b.example";
  a.peer_dns_name = c.peer_dns_name = org_a;
  b.peer_dns_name = org_b;
  const size_t free_part = RECO_UNVERIFIED_FREE;
  const size_t mib = 1024 * 1024;
  // The most that one organisation can hold: the whole budget less the one share kept for the
  // others.
  const size_t most = RECO_UNVERIFIED_BUDGET - RECO_UNVERIFIED_SHARE;
  // A body of exactly the free part is accepted and charges nothing.
  EXPECT_EQ(RECO_chargeUnverified(&a, free_part, 0), 1);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 0u);
  ASSERT_EQ(RECO_chargeUnverified(&a, free_part + 40 * mib, 0), 1);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 40 * mib);
  // Growing a charge adds only the difference.
  ASSERT_EQ(RECO_chargeUnverified(&a, free_part + 50 * mib, 0), 1);
  // The second call names the new total and not an addition: 50 MiB are in use, not 40 + 50.
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 50 * mib);
  // The organisation goes beyond its share up to the share kept free for
  // the others, not into it; another organisation has that share.
  EXPECT_EQ(RECO_chargeUnverified(&c, free_part + most - 50 * mib, 0), 1);
  // a holds 50 MiB and c holds most - 50 MiB, so the two requests of one organisation together
  // reach the limit exactly.
  EXPECT_EQ(RECO_unverifiedInUse(&budget), most);
  // Emptied first, so that the error seen after the next call can only come from that call.
  ERR_clear_error();
  EXPECT_EQ(RECO_chargeUnverified(&c, free_part + most - 50 * mib + 1, 0), 0);
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
  // A refused increase leaves the earlier charge as it was: the one byte too many is not counted,
  // and nothing is given back.
  EXPECT_EQ(c.unverified.held, most - 50 * mib);
  EXPECT_EQ(RECO_chargeUnverified(&b, free_part + RECO_UNVERIFIED_SHARE, 0), 1);
  // most plus the kept share is the whole budget, so b has filled it to the last byte.
  EXPECT_EQ(RECO_unverifiedInUse(&budget), RECO_UNVERIFIED_BUDGET);
  RECO_releaseUnverified(&a);
  // Only a's own 50 MiB come back. The charge of c stays, although it belongs to the same
  // organisation.
  EXPECT_EQ(RECO_unverifiedInUse(&budget), RECO_UNVERIFIED_BUDGET - 50 * mib);
  RECO_releaseUnverified(&b);
  RECO_releaseUnverified(&c);
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 0u);
  // The names are arrays on this stack. The pointers are cleared before the contexts end, so no
  // cleanup can take them for heap strings.
  a.peer_dns_name = b.peer_dns_name = c.peer_dns_name = nullptr;
}

// A streamed query's SOAP part is charged while it is read; once it is
// parsed its charge goes back, before the attachments, which may take
// days, have arrived.
TEST(UnverifiedBudget, StreamedQueryGivesItsChargeBackOnceTheSoapPartIsIn) {
  SG_BUDGET budget{RECO_UNVERIFIED_BUDGET, RECO_UNVERIFIED_SHARE};
  SG_REQUEST_ENV env = {nullptr, nullptr, nullptr, -1, &budget};
  // The padding of 1.5 MiB makes the SOAP part larger than its free part, so there is a charge to
  // watch.
  const std::string soap =
      std::string(
          "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
          "xmlns:SOAP-ENV=\"" SOAP_NS_ENVELOPE "\" xmlns:tvn=\"") +
      SOAP_NS_TVN_1 +
      "\"><SOAP-ENV:Header><tvn:consumer>c1</tvn:consumer><tvn:producer>p1"
      "</tvn:producer><tvn:userId>EE1</tvn:userId><tvn:id>q-1</tvn:id>"
      "<tvn:service>p1.echo</tvn:service></SOAP-ENV:Header><SOAP-ENV:Body>"
      "<ns1:echo xmlns:ns1=\"urn:demo\"><request><pad>" +
      std::string(1536 * 1024, 'x') +
      "</pad></request></ns1:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // The head ends after the attachment's own headers. The SOAP part is thus closed by its
  // delimiter and can be parsed while the attachment has not a byte yet.
  const std::string head =
      "--b1\r\nContent-Type: text/xml\r\n\r\n" + soap +
      "\r\n--b1\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string rest = "attached\r\n--b1--\r\n";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  kavo::ChiPtr client(chi_on(sv[0])), server(chi_on(sv[1]));
  std::promise<void> go;
  // The sender needs its own thread: a part this large need not fit the socket's buffer, so
  // writing it can block until the other end reads.
  std::thread consumer([&] {
    kavo::Ptr<SWAS, SWAS_free> swas(
        SWAS_new("multipart/related; type=\"text/xml\"; boundary=\"b1\"",
                 client.get(), NID_sha1));
    bool sent = swas && SWAS_addData(swas.get(), head.data(), head.size());
    EXPECT_TRUE(sent) << kavo::err::describe("", true, true);
    // Ends the connection after a failed send, so that the reading side sees the end of the stream
    // instead of waiting for more.
    if (!sent) shutdown(sv[0], SHUT_RDWR);
    // Holds the attachment back until the main thread has looked at the budget.
    go.get_future().wait();
    if (!sent || !SWAS_addData(swas.get(), rest.data(), rest.size()) ||
        !SWAS_finishData(swas.get()))
      return;
    SIGM *sm = SWAS_getSignedMessage(swas.get());
    kavo::test::TestPki &pki = kavo::test::TestPki::get();
    kavo::test::CertPtr cert = pki.issue("c1");
    unsigned char *der = nullptr;
    // If signing fails, len is 0 and no signature message is sent.
    int len = SIGM_sign(sm, pki.org_key(), cert.get(), EVP_sha1())
                  ? SIGM_writeToDER(sm, &der)
                  : 0;
    kavo::OpenSSLPtr<> owned(der);
    if (len > 0) CHI_write(client.get(), CHI_CODE_SIGNED_MESSAGE, der, len);
    CHI_write(client.get(), CHI_CODE_HTTP_HEADERS, "", 0);
  });
  ProducerRequestContext ctx;
  char peer[] = "c1";
  ctx.env = &env;
  ctx.chi = server.get();
  ctx.dlbio = CHI_peekBio(server.get());
  ctx.peer_dns_name = peer;
  ctx.request_headers = HTTPHC_new();
  unsigned int code = 0;
  unsigned char *body = nullptr;
  size_t length = 0;
  std::atomic<int> done{-1};
  std::thread producer;
  if (CHI_readCode(server.get(), &code) >= 0 && code == CHI_CODE_HUGE_SOAP &&
      SWAR_readFirstMessage(server.get(), &body, &length) &&
      RECO_chargeUnverified(&ctx, length, 0)) {
    // Shows that something was charged; without this, the zero expected later would prove nothing.
    EXPECT_GT(RECO_unverifiedInUse(&budget), 256u * 1024);
    producer = std::thread(
        [&] { done = RECO_setHugeRequestData(&ctx, body, length); });
    // Polls for about two seconds (400 times 5 ms), since the charge goes back at some moment
    // within the other thread.
    for (int i = 0; i < 400 && RECO_unverifiedInUse(&budget) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else {
    // body is still null if no first message was read, and OPENSSL_free accepts that.
    OPENSSL_free(body);
    ADD_FAILURE() << "no code-6 message";
  }
  EXPECT_EQ(RECO_unverifiedInUse(&budget), 0u);
  EXPECT_EQ(done.load(), -1);  // the stream goes on
  // Runs on the failure path too, as the consumer would otherwise wait forever and the join would
  // hang.
  go.set_value();
  consumer.join();
  if (producer.joinable()) producer.join();
  EXPECT_EQ(done.load(), 1) << kavo::err::describe("", true, true);
  SWAR_free(ctx.huge_request);
  HTTPHC_free(ctx.request_headers);
  // The name is a stack array and the connection belongs to server, so both pointers are taken out
  // of the context before it ends.
  ctx.peer_dns_name = nullptr;
  ctx.chi = nullptr;
}

TEST(CHIAnswers, FaultDataJoinsFourTextsWithThreeSeparators) {
  // Expected texts are built with an explicit length, because a plain literal would stop at its
  // first NUL. "Server.X" has 8 characters and three separators, which makes 11; a null text
  // counts as an empty one.
  struct Row {
    const char *code, *string, *actor, *detail;
    std::string expected;
  } rows[] = {
      {"a", "b", "c", "d", std::string("a\0b\0c\0d", 7)},
      {"Server.X", "", nullptr, nullptr, std::string("Server.X\0\0\0", 11)},
      {nullptr, nullptr, nullptr, nullptr, std::string("\0\0\0", 3)},
  };
  for (const Row &r : rows) {
    size_t length = 0;
    kavo::OpenSSLPtr<char> data(
        makeFaultData(r.code, r.string, r.actor, r.detail, &length));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data.get(), length), r.expected);
  }
}

// A block is a run of names and values, each ended by a NUL. The odd-count row has a good X-A pair
// before the lone X-B, yet nothing is kept, so a block is checked to its end before any header is
// added. The lower-case content-transfer-encoding shows that names match in either case.
TEST(CHIAnswers, PeerHeaderBlockIsCheckedWholeAndFiltered) {
  struct Row {
    const char *what;
    std::string block;
    int ok;
    std::string kept;
  } rows[] = {
      {"empty", "", 1, ""},
      {"kept and dropped",
       std::string("X-A\0one\0Connection\0close\0Host\0h\0", 32), 1,
       std::string("X-A\0one\0", 8)},
      {"body headers dropped",
       std::string("Content-Type\0multipart/related; boundary=zz\0"
                   "content-transfer-encoding\0base64\0"
                   "Content-Encoding\0gzip\0X-B\0two\0",
                   107),
       1, std::string("X-B\0two\0", 8)},
      {"no final NUL", std::string("X-A\0one", 7), 0, ""},
      {"odd field count", std::string("X-A\0one\0X-B\0", 12), 0, ""},
      {"line break in value", std::string("X-A\0a\r\nB: c\0", 12), 0, ""},
      {"blank in name", std::string("X A\0v\0", 6), 0, ""},
  };
  for (const Row &r : rows) {
    kavo::HttphcPtr hc(HTTPHC_new());
    EXPECT_EQ(
        RECO_addPeerHeaders(
            hc.get(), reinterpret_cast<const unsigned char *>(r.block.data()),
            r.block.size()),
        r.ok)
        << r.what;
    // The data may be null when no header was kept, and a std::string must not be built from null.
    const char *data = HTTPHC_getData(hc.get());
    EXPECT_EQ(std::string(data ? data : "", HTTPHC_getDataLen(hc.get())),
              r.kept)
        << r.what;
    ERR_clear_error();
  }
}

}  // namespace
