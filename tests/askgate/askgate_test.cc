// askgate as a CGI program against a producer peer, the directory on nsd
// and chaind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "core/cursor.h"
#include "core/digest.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"

#include "askgate/async_queue.h"
#include "tests/askgate/askgate_world.h"
#include "tests/proxylib/security/batch_signed.h"
#include "tests/support/monitor_listener.h"
#include "tests/support/pki.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/sysv_cleanup.h"

namespace kavo::test::askgate {
namespace {

class AskgateTest : public ::testing::Test {
 protected:
  // The directory, chaind and a producer that answers q once, with the
  // adapter's header "X-Adapter: yes".
  void start_answering_road(const Query &q) {
    world_.start_directory({"127.0.0.2"});
    world_.start_chaind();
    world_.start_peer(
        {.answers = {{{{0, world_.signed_answer(response_xml(q))},
                       {10, std::string("X-Adapter\0yes\0", 14)}}}}});
  }

  World world_;
};

TEST_F(AskgateTest, OrdinaryQueryIsCarriedAndItsAnswerPrinted) {
  Query q;
  start_answering_road(q);
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 0) << r.output << read_file(world_.file("cgi.err"));
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
  EXPECT_EQ(r.headers["x-adapter"], "yes");
  EXPECT_EQ(world_.log_records(), 1);
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"producer\": \"prod1\""), std::string::npos);
}

// The road an operator sets up: lighttpd runs askgate for plain HTTP,
// HTTPS, and HTTPS with the client's certificate exported to the CGI.
TEST_F(AskgateTest, WebServerRunsAskgateOnEveryPort) {
  Query q;
  start_answering_road(q);
  world_.start_web_server();
  CgiResult plain = world_.post(World::Port::kHttp, request_xml(q));
  EXPECT_EQ(plain.status, 200) << plain.output;
  EXPECT_NE(plain.body.find("Jane Doe"), std::string::npos) << plain.output;
  EXPECT_EQ(plain.headers["x-adapter"], "yes");

  world_.set_peertype("https noauth");
  EXPECT_NE(world_.post(World::Port::kHttp, request_xml(q))
                .body.find("http connections not allowed for that client"),
            std::string::npos);
  CgiResult tls = world_.post(World::Port::kHttps, request_xml(q));
  EXPECT_NE(tls.body.find("Jane Doe"), std::string::npos) << tls.output;

  world_.set_peertype("https");
  world_.allow_client_cert(world_.consumer_cert());
  CgiResult pinned = world_.post(
      World::Port::kHttpsClientCert, request_xml(q), "text/xml", "127.0.0.5",
      world_.file("cons.pem"), world_.file("cons.key"));
  EXPECT_NE(pinned.body.find("Jane Doe"), std::string::npos) << pinned.output;
  CgiResult missing =
      world_.post(World::Port::kHttpsClientCert, request_xml(q));
  EXPECT_NE(missing.body.find("certificate is missing"), std::string::npos)
      << missing.output;
  EXPECT_EQ(world_.log_records(), 3);
}

std::string bytes(const char *data, size_t n) { return std::string(data, n); }

// Every kind of answer a producer's security server gives, one connection
// each, in the order of the table.
TEST_F(AskgateTest, EveryAnswerCodeOfTheProducer) {
  Query q;
  std::string good = world_.signed_answer(response_xml(q));
  std::string headers = bytes("X-Adapter\0yes\0", 14);
  std::string fault_xml =
      read_file(source_dir() + "/tests/proxylib/soap/fixtures/newer_fault.xml");
  struct Case {
    const char *name;
    PeerAnswer answer;
    int status;
    std::vector<std::string> expect;  // texts in the printed answer
    int logged;                       // records added to the query log
  };
  const Case cases[] = {
      {"signed answer", {{{0, good}, {10, headers}}}, 0, {"Jane Doe"}, 1},
      {"invalid signature",
       {{{0, world_.signed_answer(response_xml(q), true)}, {10, headers}}},
       1,
       {"Server.Consumer.ProcessingError", "signature verification failed"},
       0},
      {"error with text",
       {{{1, bytes("\0\0\x01\xf4"
                   "adapter said no",
                   19)}}},
       1,
       {"Received illegal error from producer",
        "Error code: 500, text: adapter said no"},
       0},
      {"error of four bytes",
       {{{1, bytes("\0\0\0\x01", 4)}}},
       1,
       {"Received illegal error from producer and failed to decode it"},
       0},
      {"fault fields with a control character",
       {{{2, bytes("Server.Adapter\0broken \x01 text\0\0the detail", 41)}}},
       1,
       {"<faultcode>Server.Adapter</faultcode>", "broken ? text", "the detail"},
       0},
      {"fault fields: code, three NULs, detail",
       {{{2, bytes("Server.X\0\0\0detail only", 22)}}},
       1,
       {"<faultcode>Server.X</faultcode>", "detail only"},
       0},
      {"full fault",
       {{{3, fault_xml}, {10, headers}}},
       1,
       {"Received message is not SOAP request"},
       0},
      {"full fault that is not XML",
       {{{3, "not xml"}, {10, headers}}},
       1,
       {"Could not extract XML response from fault response"},
       0},
      {"unknown code",
       {{{5, "file"}}},
       1,
       {"invalid response message type"},
       0},
      {"header value with a line break",
       {{{0, good}, {10, bytes("X-Evil\0a\r\nSet-Cookie: b\0", 24)}}},
       1,
       {"cannot add http headers"},
       0},
  };
  std::vector<PeerAnswer> answers;
  for (const Case &c : cases) answers.push_back(c.answer);
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer({.answers = answers});
  int records = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult r = world_.run(request_xml(q));
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const std::string &text : c.expect)
      EXPECT_NE(r.body.find(text), std::string::npos) << text << "\n"
                                                      << r.output;
    EXPECT_EQ(r.headers["content-type"], "text/xml; charset=\"UTF-8\"");
    records += c.logged;
    EXPECT_EQ(world_.log_records(), records);
  }
}

// A batch-signed answer: the signing certificate comes from the directory
// by its imprint, must be valid there, issued by one of our CAs and name
// the producer.
TEST_F(AskgateTest, BatchSignedAnswersTable) {
  Query q;
  TestPki &pki = TestPki::get();
  CertPtr other = pki.issue("prod2");
  pki::CertSpec spec;
  spec.subject = {pki::common_name(kProducer)};
  spec.key = pki.org_key();
  spec.raw_dns_names = {kProducer};
  CertPtr foreign = pki::make_cert(spec);
  CertPtr unpublished = pki.issue(kProducer);
  const struct {
    const char *name;
    X509 *signer;
    const char *refusal;  // null: answered
  } cases[] = {
      {"published, valid, ours", world_.producer_cert(), nullptr},
      {"another organisation's certificate", other.get(),
       "producer sign certificate is not trusted"},
      {"naming the producer but from no CA of ours", foreign.get(),
       "producer sign certificate is not trusted"},
      {"not published", unpublished.get(),
       "producer sign certificate not found"},
  };
  std::vector<PeerAnswer> answers;
  for (const auto &c : cases)
    answers.push_back(
        {{{0, batch_signed(response_xml(q), c.signer, pki.org_key())},
          {10, ""}}});
  world_.start_directory({"127.0.0.2"},
                         {world_.producer_cert(), other.get(), foreign.get()});
  world_.start_chaind();
  world_.start_peer({.answers = answers});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult r = world_.run(request_xml(q));
    if (!c.refusal) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.body.find(c.refusal), std::string::npos) << r.output;
    }
  }
  EXPECT_EQ(world_.log_records(), 1);
}

// Headers that would change how the web server frames or routes our
// answer are not passed on; the others are.
TEST_F(AskgateTest, ProducerHeadersAreFilteredIntoTheCgiAnswer) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  std::string headers =
      packed({{"Status", "302 Found"},
              {"Location", "http://elsewhere/"},
              {"Content-Length", "5"},
              {"Transfer-Encoding", "chunked"},
              {"Content-Type", "multipart/related; boundary=zz"},
              {"Content-Encoding", "gzip"},
              {"X-Ok", "fine"}});
  world_.start_peer({.answers = {{{{0, world_.signed_answer(response_xml(q))},
                                   {10, headers}}}}});
  world_.start_web_server();
  CgiResult r = world_.post(World::Port::kHttp, request_xml(q));
  EXPECT_EQ(r.status, 200) << r.output;
  EXPECT_EQ(r.headers["x-ok"], "fine");
  // The block is not signed: the type is the one of the answer we verified.
  EXPECT_EQ(r.headers["content-type"], "text/xml; charset=\"UTF-8\"");
  EXPECT_EQ(r.headers.count("content-encoding"), 0u) << r.output;
  EXPECT_EQ(r.headers.count("location"), 0u) << r.output;
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
}

// Version 2 carries no header messages either way; version 3 carries the
// request's Content-Type to the producer: the type of the XML as askgate
// read it, whatever parameters the caller added.
TEST_F(AskgateTest, ProtocolVersionsTwoAndThree) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    PeerAnswer answer{{{0, world_.signed_answer(response_xml(q))}}};
    if (version == 3) answer.messages.push_back({10, ""});
    world_.start_peer({.version = version, .answers = {answer}});
    CgiResult r =
        world_.run(request_xml(q),
                   world_.cgi_env("text/xml; charset=iso-8859-1; boundary=zz"));
    EXPECT_EQ(r.status, 0) << r.output;
    world_.stop_peer();
  }
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"version\": 2"), std::string::npos);
  EXPECT_EQ(records[0].find("\"code\": 10"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("\"version\": 3"), std::string::npos);
  // "Content-Type\0text/xml; charset=\"UTF-8\"\0" in Base64.
  EXPECT_NE(records[1].find(
                "{\"code\": 10, \"b64\": "
                "\"Q29udGVudC1UeXBlAHRleHQveG1sOyBjaGFyc2V0PSJVVEYtOCIA\"}"),
            std::string::npos)
      << records[1];
}

TEST_F(AskgateTest, RefusedProducerNames) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  for (auto [byte, text] : {std::pair{1, "invalid producer name"},
                            std::pair{2, "ignored producer name"},
                            std::pair{7, "invalid message from producer"}}) {
    world_.start_peer({.preamble = byte, .answers = {}});
    CgiResult r = world_.run(request_xml(q));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.body.find(text), std::string::npos) << r.output;
    world_.stop_peer();
  }
}

// A listener whose accept queue is full: the kernel drops further SYNs,
// so a connect to it neither completes nor fails.
struct SilentListener {
  explicit SilentListener(const char *address) {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a),
              0);
    EXPECT_EQ(listen(listener.get(), 0), 0);
    filler.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(filler.get(), reinterpret_cast<sockaddr *>(&a), sizeof a),
              0);
  }
  kavo::Fd listener, filler;
};

// The directory lists a dead address (refuses), a silent one (never
// answers) and a live one, in that order: the live one answers well
// within the producer time-out.
TEST_F(AskgateTest, ParallelConnectTakesTheAddressThatAnswers) {
  Query q;
  world_.start_directory({"127.0.0.3", "127.0.0.4", "127.0.0.2"});
  world_.start_chaind();
  SilentListener silent("127.0.0.4");
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}}}});
  auto start = std::chrono::steady_clock::now();
  CgiResult r = world_.run(request_xml(q));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.output;
  // The time-out is 10 seconds; waiting for the silent one would take it.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(world_.peer_records().size(), 1u);
}

TEST_F(AskgateTest, EveryAddressRefusingFailsAtOnce) {
  Query q;
  world_.start_directory({"127.0.0.3", "127.0.0.4"});
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.body.find("cannot connect to host"), std::string::npos)
      << r.output;
}

TEST_F(AskgateTest, OnlySilentAddressesTimeOut) {
  Query q;
  world_.write_int("proxy/consumers/producer_timeout", 2);
  world_.start_directory({"127.0.0.4"});
  SilentListener silent("127.0.0.4");
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.body.find("connection timed out"), std::string::npos) << r.output;
}

// The session of one run is resumed by the next (the producer's side says
// so), and its file is readable by askgate's user only.
TEST_F(AskgateTest, TlsSessionIsResumedByTheNextRun) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  PeerAnswer answer{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}};
  world_.start_peer({.answers = {answer}});
  EXPECT_EQ(world_.run(request_xml(q)).status, 0);
  EXPECT_EQ(world_.run(request_xml(q)).status, 0);
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"resumed\": false"), std::string::npos);
  EXPECT_NE(records[1].find("\"resumed\": true"), std::string::npos)
      << records[1];
  std::string dir = world_.top().file("var/session_cache");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entry.path().filename().string().rfind("127.0.0.2-", 0), 0u);
    ++files;
  }
  ASSERT_EQ(files, 1);

  // A file that decodes but whose master secret is wrong: the producer
  // refuses the resumption, and the run goes on with a full handshake on a
  // new connection, whose session replaces the file.
  std::string path = std::filesystem::directory_iterator(dir)->path().string();
  std::string stored = read_file(path);
  ASSERT_GT(stored.size(), 1u);
  const unsigned char *der =
      reinterpret_cast<const unsigned char *>(stored.data());
  kavo::Ptr<SSL_SESSION, SSL_SESSION_free> session(
      d2i_SSL_SESSION(nullptr, &der, static_cast<long>(stored.size() - 1)));
  ASSERT_TRUE(session);
  unsigned char wrong[48];
  RAND_bytes(wrong, sizeof wrong);
  ASSERT_EQ(SSL_SESSION_set1_master_key(session.get(), wrong, sizeof wrong), 1);
  unsigned char *out = nullptr;
  int len = i2d_SSL_SESSION(session.get(), &out);
  ASSERT_GT(len, 0);
  write_file(path,
             std::string(reinterpret_cast<char *>(out), len) + stored.back());
  OPENSSL_free(out);
  CgiResult damaged = world_.run(request_xml(q));
  EXPECT_EQ(damaged.status, 0) << damaged.output;
  EXPECT_EQ(world_.run(request_xml(q)).status, 0);
  records = world_.peer_records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_NE(records[2].find("\"error\""), std::string::npos) << records[2];
  EXPECT_NE(records[3].find("\"resumed\": false"), std::string::npos)
      << records[3];
  EXPECT_NE(records[4].find("\"resumed\": true"), std::string::npos)
      << records[4];
}

// A resumed session is the one already on file: the run leaves the file as
// it was (same inode, same modification time) instead of writing it again
// on the path to every answer.  A run that makes a new session replaces it.
TEST_F(AskgateTest, ResumedRunLeavesTheSessionFileAsItWas) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  PeerAnswer answer{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}};
  world_.start_peer({.answers = {answer}});
  ASSERT_EQ(world_.run(request_xml(q)).status, 0);
  std::string dir = world_.top().file("var/session_cache");
  std::string path = std::filesystem::directory_iterator(dir)->path().string();
  struct stat first, after;
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  ASSERT_EQ(world_.run(request_xml(q)).status, 0);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_NE(records[1].find("\"resumed\": true"), std::string::npos)
      << records[1];
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // A lost file costs one full handshake, whose new session is stored.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(world_.run(request_xml(q)).status, 0);
  records = world_.peer_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[2].find("\"resumed\": false"), std::string::npos)
      << records[2];
  EXPECT_EQ(stat(path.c_str(), &after), 0);
}

// A stored session skips the producer's certificate check: askgate offers
// it only while the directory still lists that certificate as valid, and
// refuses a revoked producer in the full handshake instead.
TEST_F(AskgateTest, RevokedProducersSessionIsNotResumed) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  PeerAnswer answer{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}};
  world_.start_peer({.answers = {answer, answer}});
  EXPECT_EQ(world_.run(request_xml(q)).status, 0);
  world_.revoke_producer();
  CgiResult refused = world_.run(request_xml(q));
  EXPECT_NE(refused.body.find("Fault"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.body.find("<response>"), std::string::npos)
      << refused.output;
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].find("\"resumed\": true"), std::string::npos)
      << records[1];
}

// A producer certificate the directory cannot vouch for is a directory
// failure: the client's fault says so (not an internal error), the log
// line names the name asked, and no query reaches the producer.
TEST_F(AskgateTest, DirectoryThatGivesNoVerdictIsAFaultSayingSo) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}}}});
  std::string name = world_.unsettle_producer();
  SyslogCapture log;
  ASSERT_TRUE(log.install());
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.body.find("<faultcode>Server.Consumer.DirectoryUnavailable<"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.body.find("Cannot ask the directory whether the producer "
                        "certificate is valid"),
            std::string::npos)
      << r.output;
  bool named = false;
  for (const auto &line : log.take())
    named = named || (line.message.find("Cannot ask the directory") !=
                          std::string::npos &&
                      line.message.find(name) != std::string::npos);
  EXPECT_TRUE(named) << "no log line names " << name;
  for (const std::string &record : world_.peer_records())
    EXPECT_EQ(record.find("\"messages\": [{"), std::string::npos) << record;
}

Query async_next_query(const std::string &filter = kProducer) {
  Query q;
  q.producer = "tvn";
  q.service = "tvn.asyncNext";
  q.body = "<tvn:asyncNext><request>" + filter + "</request></tvn:asyncNext>";
  return q;
}

// The consumer's access check, seen through asyncNext (a query that needs
// access but no producer).
TEST_F(AskgateTest, AccessTable) {
  TestPki &pki = TestPki::get();
  CertPtr stranger = pki.issue("stranger");
  std::string pinned = pem_of(world_.consumer_cert());
  struct Case {
    const char *name;
    const char *peertype;  // "" = field missing
    const char *https;     // null = unset
    const char *local;
    std::string cert;     // SSL_CLIENT_CERT, "" = unset
    const char *refusal;  // null = allowed
  };
  const Case cases[] = {
      {"http", "http", nullptr, nullptr, "", nullptr},
      {"peertype missing", "", "on", "1", pinned,
       "peertype not set for that client"},
      {"peertype in other case", "HTTP", nullptr, nullptr, "",
       "invalid peertype configured for that client"},
      {"noauth over http", "https noauth", nullptr, nullptr, "",
       "http connections not allowed for that client"},
      {"noauth with HTTPS off", "https noauth", "off", nullptr, "",
       "http connections not allowed for that client"},
      {"noauth with HTTPS 0", "https noauth", "0", nullptr, "",
       "http connections not allowed for that client"},
      {"noauth over https", "https noauth", "on", nullptr, "", nullptr},
      {"noauth local", "https noauth", nullptr, "1", "", nullptr},
      {"https over http", "https", nullptr, nullptr, pinned,
       "http connections not allowed for that client"},
      {"https local", "https", nullptr, "", "", nullptr},
      {"https without certificate", "https", "on", nullptr, "",
       "certificate is missing"},
      {"https undecodable certificate", "https", "on", nullptr,
       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END "
       "CERTIFICATE-----\n",
       "cannot decode certificate"},
      {"https pinned certificate", "https", "on", nullptr, pinned, nullptr},
      {"https unpinned certificate", "https", "on", nullptr,
       pem_of(stranger.get()), "this certificate is not authorized"},
  };
  // The stranger's certificate stored under the consumer's fingerprint name.
  world_.allow_client_cert(world_.consumer_cert());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    world_.set_peertype(c.peertype);
    auto env = world_.cgi_env();
    if (c.https) env["HTTPS"] = c.https;
    if (c.local) env["LOCAL"] = c.local;
    if (!c.cert.empty()) env["SSL_CLIENT_CERT"] = c.cert;
    CgiResult r = world_.run(request_xml(async_next_query()), env);
    if (c.refusal) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.body.find(c.refusal), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }
}

TEST_F(AskgateTest, CertificateStoredUnderAnotherCertificatesName) {
  TestPki &pki = TestPki::get();
  CertPtr stranger = pki.issue("stranger");
  // The consumer's fingerprint names the stranger's certificate.
  KTree *t = KTREE_new(world_.top().file("etc/kavo").c_str());
  char *digest = CERT_hex_digest(world_.consumer_cert(), EVP_sha1());
  std::string field = std::string("proxy/consumers/consumers/") + kConsumer +
                      "/https_certs/" + digest;
  OPENSSL_free(digest);
  EXPECT_TRUE(KTREE_writeCert(t, field.c_str(), stranger.get()));
  KTREE_free(t);
  world_.set_peertype("https");
  auto env = world_.cgi_env();
  env["HTTPS"] = "on";
  env["SSL_CLIENT_CERT"] = pem_of(world_.consumer_cert());
  CgiResult r = world_.run(request_xml(async_next_query()), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.body.find("this certificate is not authorized"),
            std::string::npos)
      << r.output;
}

// The switch that turns the access check off counts only as a regular
// file of root's that no one else may change.
TEST_F(AskgateTest, VemoSwitchOnlyAsRootsProtectedFile) {
  world_.set_peertype("");  // refused by the access check
  std::string path = world_.top().file("etc/vemo_activated");
  struct Case {
    const char *name;
    std::function<void()> make;
    bool skips_check;
  };
  const Case cases[] = {
      {"absent", [] {}, false},
      {"regular file 0644",
       [&] {
         write_file(path, "");
         chmod(path.c_str(), 0644);
       },
       true},
      {"group-writable file",
       [&] {
         write_file(path, "");
         chmod(path.c_str(), 0664);
       },
       false},
      {"world-writable file",
       [&] {
         write_file(path, "");
         chmod(path.c_str(), 0646);
       },
       false},
      {"file of another user",
       [&] {
         write_file(path, "");
         chmod(path.c_str(), 0644);
         EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       false},
      {"directory", [&] { mkdir(path.c_str(), 0755); }, false},
      {"link to a root file",
       [&] {
         write_file(world_.file("target"), "");
         chmod(world_.file("target").c_str(), 0644);
         EXPECT_EQ(symlink(world_.file("target").c_str(), path.c_str()), 0);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    CgiResult r = world_.run(request_xml(async_next_query()));
    EXPECT_EQ(r.status, c.skips_check ? 0 : 1) << r.output;
  }
}

Query meta(bool legacy, const std::string &service,
           const std::string &argument = "") {
  Query q;
  q.legacy = legacy;
  q.producer = legacy ? "kavo" : "tvn";
  q.service = q.producer + "." + service;
  std::string element = (legacy ? "kavo:" : "tvn:") + service;
  std::string input = legacy ? "cargo" : "request";
  q.body = argument.empty() ? "<" + element + "/>"
                            : "<" + element + "><" + input + ">" + argument +
                                  "</" + input + "></" + element + ">";
  return q;
}

// Which road each query takes.  The directory services answer whatever the
// access check would say (the consumer here has no peertype, so it says
// no); every other road needs access.
TEST_F(AskgateTest, DispatchTable) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.set_peertype("");
  std::string pem = pem_of(world_.producer_cert());
  struct Case {
    const char *name;
    Query query;
    int status;
    const char *expect;
  };
  const Case cases[] = {
      {"newer listProducers", meta(false, "listProducers"), 0, "prod1"},
      {"legacy listProducers", meta(true, "listProducers"), 0, "prod1"},
      {"newer listConsumers", meta(false, "listConsumers"), 0, "cons1"},
      {"legacy listConsumers", meta(true, "listConsumers"), 0, "cons1"},
      {"newer listGroups", meta(false, "listGroups"), 0, "grp1"},
      {"legacy listGroups", meta(true, "listGroups"), 0, "grp1"},
      {"getProducerData", meta(false, "getProducerData", "prod1"), 0,
       "Response"},
      {"getConsumerData", meta(true, "getConsumerData", "cons1"), 0,
       "Response"},
      {"getGroupData", meta(false, "getGroupData", "grp1"), 0, "cons1"},
      {"getProducerData of nobody", meta(false, "getProducerData", "nosuch"), 1,
       "Server.Consumer.NoProducerCerts"},
      {"asyncNext needs access", async_next_query(), 1,
       "peertype not set for that client"},
      {"ordinary query needs access", Query{}, 1,
       "peertype not set for that client"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult r = world_.run(request_xml(c.query));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << r.output;
  }
}

TEST_F(AskgateTest, LogOnlyWritesTheQueryLog) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  for (bool legacy : {false, true}) {
    Query q;
    q.legacy = legacy;
    q.service = legacy ? "kavo.logOnly" : "tvn.logOnly";
    q.body = legacy ? "<kavo:logOnly/>" : "<tvn:logOnly/>";
    CgiResult r = world_.run(request_xml(q));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.body.find("logOnlyResponse"), std::string::npos) << r.output;
  }
  EXPECT_EQ(world_.log_records(), 2);
  world_.set_peertype("");
  Query q;
  q.service = "tvn.logOnly";
  q.body = "<tvn:logOnly/>";
  EXPECT_EQ(world_.run(request_xml(q)).status, 1);
  EXPECT_EQ(world_.log_records(), 2);
}

Query async_query(const std::string &id,
                  const std::string &producer = kProducer) {
  Query q;
  q.producer = producer;
  q.id = id;
  q.extra_header = "<tvn:async>true</tvn:async>";
  return q;
}

std::string base64_decode(const std::string &text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  out.resize(n > 0 && static_cast<size_t>(n) >= padding
                 ? static_cast<size_t>(n) - padding
                 : 0);
  return out;
}

// The query ids of the code-0 messages the producer received, in order.
std::vector<std::string> received_ids(const std::vector<std::string> &records) {
  std::vector<std::string> ids;
  for (const std::string &record : records) {
    size_t at = record.find("{\"code\": 0, \"b64\": \"");
    if (at == std::string::npos) continue;
    at += 20;
    std::string der =
        base64_decode(record.substr(at, record.find('"', at) - at));
    size_t id = der.find("<tvn:id>");
    if (id != std::string::npos)
      ids.push_back(der.substr(id + 8, der.find('<', id + 8) - id - 8));
  }
  return ids;
}

class AsyncRoadTest : public AskgateTest {
 protected:
  ~AsyncRoadTest() override {
    remove_tree_lock(world_.top().file("var/spool/async/prod1"));
  }
  std::string queue_dir() const {
    return world_.top().file("var/spool/async/prod1");
  }
  long queue_int(const std::string &name) const {
    return atol(read_file(queue_dir() + "/" + name).c_str());
  }
};

// Queued queries are acknowledged at once and replayed in order by the
// outside sender through "askgate --proc-async", which sends them.
TEST_F(AsyncRoadTest, QueuedQueriesAreReplayedInOrder) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  std::vector<PeerAnswer> answers;
  for (const char *id : {"a-1", "a-2", "a-3"}) {
    Query q = async_query(id);
    q.extra_header.clear();
    answers.push_back({{{0, world_.signed_answer(response_xml(q))}, {10, ""}}});
    CgiResult r = world_.run(request_xml(async_query(id)));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.body.find("lookupResponse"), std::string::npos) << r.output;
  }
  EXPECT_EQ(queue_int("count"), 3);
  // asyncNext names the oldest pending query.
  CgiResult next = world_.run(request_xml(async_next_query()));
  EXPECT_NE(next.body.find("a-1"), std::string::npos) << next.output;

  world_.start_peer({.answers = answers});
  for (long n = queue_int("first"), end = n + queue_int("count"); n < end;
       ++n) {
    std::string dir = queue_dir() + "/messages/" + std::to_string(n);
    std::string stored = read_file(dir + "/message");
    // The stored body is the header block and the XML.
    ASSERT_EQ(
        stored.rfind("Content-Type: text/xml; charset=\"UTF-8\"\r\n\r\n", 0),
        0u)
        << stored;
    std::string body = stored.substr(stored.find("\r\n\r\n") + 4);
    auto env = world_.cgi_env(read_file(dir + "/content-type"));
    CgiResult r = world_.run(body, env, {"--proc-async"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
  }
  EXPECT_EQ(received_ids(world_.peer_records()),
            (std::vector<std::string>{"a-1", "a-2", "a-3"}));
  // Replaying queued nothing again.
  EXPECT_EQ(queue_int("count"), 3);
  // The sender records the delivery; asyncLast names it.
  AsyncQueue *queue = nullptr;
  ASSERT_TRUE(ASQU_new(&queue, nullptr));
  ASSERT_TRUE(ASQU_useProducer(queue, kProducer));
  EXPECT_TRUE(ASQU_deleteFirstMsg(queue, 0, "a-1"));
  ASQU_free(&queue);
  Query last = async_next_query();
  last.service = "tvn.asyncLast";
  last.body = "<tvn:asyncLast><request>prod1</request></tvn:asyncLast>";
  CgiResult r = world_.run(request_xml(last));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.body.find("a-1"), std::string::npos) << r.output;
  next = world_.run(request_xml(async_next_query()));
  EXPECT_NE(next.body.find("a-2"), std::string::npos) << next.output;
}

// A queue whose counters cannot be read or do not fit is a fault naming
// it: an empty answer would say that nothing waits there.
TEST_F(AsyncRoadTest, UnreadableQueueIsAFaultNamingIt) {
  ASSERT_EQ(world_.run(request_xml(async_query("a-1"))).status, 0);
  Query last = async_next_query();
  last.service = "tvn.asyncLast";
  last.body = "<tvn:asyncLast><request>prod1</request></tvn:asyncLast>";
  const struct {
    const char *name;
    const char *first, *count;
  } cases[] = {
      {"count not a number", "0", "12x"},
      {"first + count past the largest number", "9223372036854775806", "5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(queue_dir() + "/first", c.first);
    write_file(queue_dir() + "/count", c.count);
    for (const Query &q : {async_next_query(), last}) {
      CgiResult r = world_.run(request_xml(q));
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_NE(r.body.find("Cannot read asynchronous queue"),
                std::string::npos)
          << r.output;
      EXPECT_NE(r.body.find("producer=prod1"), std::string::npos) << r.output;
    }
  }
}

// Asked about every queue, asyncNext and asyncLast answer from the queues
// that can be read; one that cannot is logged and alerted, and is a fault
// only when it is the one asked about or no queue can be read at all.
TEST_F(AsyncRoadTest, UnreadableQueueAmongOthersIsSkippedAndReported) {
  for (const char *id : {"a-1", "a-2"})
    ASSERT_EQ(world_.run(request_xml(async_query(id))).status, 0);
  ASSERT_EQ(world_.run(request_xml(async_query("b-1", "prod2"))).status, 0);
  const std::string other = world_.top().file("var/spool/async/prod2");
  write_file(other + "/count", "12x");
  AsyncQueue *queue = nullptr;
  ASSERT_TRUE(ASQU_new(&queue, nullptr));
  ASSERT_TRUE(ASQU_useProducer(queue, kProducer));
  EXPECT_TRUE(ASQU_deleteFirstMsg(queue, 0, "a-1"));
  ASQU_free(&queue);
  auto async_last = [](const std::string &filter) {
    Query q = async_next_query(filter);
    q.service = "tvn.asyncLast";
    q.body = "<tvn:asyncLast><request>" + filter + "</request></tvn:asyncLast>";
    return q;
  };
  SyslogCapture log;
  ASSERT_TRUE(log.install());
  const struct {
    const char *name;
    Query query;
    const char *answer;
  } cases[] = {
      {"asyncNext", async_next_query(""), "a-2"},
      {"asyncLast", async_last(""), "a-1"},
  };
  for (const auto &c : cases) {
    MonitorListener alerts(world_.top().file("var/run/sender_socket"));
    SCOPED_TRACE(c.name);
    CgiResult r = world_.run(request_xml(c.query));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.output;
    bool logged = false;
    for (const auto &line : log.take())
      logged =
          logged || (line.message.find("Cannot read asynchronous queue") !=
                         std::string::npos &&
                     line.message.find("producer=prod2") != std::string::npos);
    EXPECT_TRUE(logged);
    std::optional<Recorded> alert = alerts.next_message();
    ASSERT_TRUE(alert);
    bool coded = false;
    for (const auto &[n, v] : alert->strings)
      coded = coded || (n == 30 && v == "Server.Consumer.AsyncQueue");
    EXPECT_TRUE(coded);
  }
  // The broken queue asked about by name, or no queue readable: a fault.
  write_file(queue_dir() + "/count", "1x");
  const struct {
    const char *name;
    Query query;
    std::vector<std::string> named;
  } faults[] = {
      {"asyncNext of prod2", async_next_query("prod2"), {"prod2"}},
      {"asyncLast of prod2", async_last("prod2"), {"prod2"}},
      {"asyncNext, none readable", async_next_query(""), {"prod1", "prod2"}},
      {"asyncLast, none readable", async_last(""), {"prod1", "prod2"}},
  };
  for (const auto &c : faults) {
    SCOPED_TRACE(c.name);
    CgiResult r = world_.run(request_xml(c.query));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.body.find("Cannot read asynchronous queue"), std::string::npos)
        << r.output;
    for (const std::string &producer : c.named)
      EXPECT_NE(r.body.find("producer=" + producer), std::string::npos)
          << r.output;
    log.take();  // a full socket would hold up the next run's logging
  }
  remove_tree_lock(other);
}

// Only the exact argument replays; anything else is an ordinary run.
TEST_F(AsyncRoadTest, ProcAsyncMatchesExactly) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  for (const char *arg : {"--proc-async=1", "--PROC-ASYNC", "--proc-asyn"}) {
    CgiResult r = world_.run(request_xml(async_query("x")), {}, {arg});
    EXPECT_EQ(r.status, 0) << arg << r.output;
  }
  EXPECT_EQ(queue_int("count"), 3);
  Query plain = async_query("x");
  plain.extra_header.clear();
  world_.start_peer(
      {.answers = {
           {{{0, world_.signed_answer(response_xml(plain))}, {10, ""}}}}});
  CgiResult r = world_.run(request_xml(async_query("x")), {}, {"--proc-async"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(queue_int("count"), 3);
  EXPECT_EQ(world_.peer_records().size(), 1u);
}

TEST_F(AsyncRoadTest, QueueNamesOfProducers) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(62, 'p'), true},
      {std::string(63, 'p'), false},
      {"1prod", false},
      {"prod-", false},
      {"pro_d", false},
      {"Prod-2", true},
  };
  for (const auto &[name, queued] : cases) {
    SCOPED_TRACE(name);
    CgiResult r = world_.run(request_xml(async_query("n", name)));
    EXPECT_EQ(r.status, queued ? 0 : 1) << r.output;
    if (!queued) {
      EXPECT_NE(r.body.find("invalid producer name"), std::string::npos);
    }
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(tolower(c));
    EXPECT_EQ(std::filesystem::exists(
                  world_.top().file("var/spool/async/" + lower + "/count")),
              queued);
    remove_tree_lock(world_.top().file("var/spool/async/" + lower));
  }
}

// A disk that fills up while a query is stored leaves no message behind,
// numbered or temporary, and the consumer gets a fault, not an
// acknowledgement.
TEST_F(AsyncRoadTest, FullDiskLeavesNothingBehind) {
  std::string spool = world_.top().make_dir("var/spool/async");
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=64k"), 0);
  Query q = async_query("big");
  q.body = "<p:lookup><request><code>" + std::string(200000, '1') +
           "</code></request></p:lookup>";
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 1) << r.output.substr(0, 300);
  EXPECT_NE(r.body.find("saving message failed"), std::string::npos)
      << r.output.substr(0, 2000);
  EXPECT_EQ(queue_int("count"), 0);
  int entries = 0;
  for (const auto &e :
       std::filesystem::directory_iterator(queue_dir() + "/messages")) {
    ADD_FAILURE() << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 0);
  // The next small query is stored as message 0.
  EXPECT_EQ(world_.run(request_xml(async_query("small"))).status, 0);
  EXPECT_TRUE(std::filesystem::exists(queue_dir() + "/messages/0/message"));
  umount2(spool.c_str(), MNT_DETACH);
}

// What the web server hands askgate, and what askgate makes of it.
TEST_F(AskgateTest, IntakeTable) {
  world_.write_int("proxy/consumers/max_request_size", 2000);
  std::string good = request_xml(async_next_query());
  struct Case {
    const char *name;
    std::map<std::string, std::string> env;  // changes; "" value unsets
    std::string body;
    const char *refusal;  // null: answered
  };
  std::map<std::string, std::set<std::string>> refusal_at;  // file:line
  const Case cases[] = {
      {"POST", {}, good, nullptr},
      {"post in lower case", {{"REQUEST_METHOD", "post"}}, good, nullptr},
      {"method unset", {{"REQUEST_METHOD", ""}}, good, nullptr},
      {"GET",
       {{"REQUEST_METHOD", "GET"}},
       good,
       "must use post request method"},
      {"content type unset", {{"CONTENT_TYPE", ""}}, good, nullptr},
      {"content type with parameters",
       {{"CONTENT_TYPE", "text/xml; charset=utf-8"}},
       good,
       nullptr},
      {"other content type",
       {{"CONTENT_TYPE", "application/json"}},
       good,
       "invalid content type"},
      {"empty body", {}, "", "failed to read from buffer"},
      {"not SOAP", {}, "<a>b</a>", "failed to read query"},
      {"not XML", {}, "x", "failed to read query"},
      {"length beyond the cap",
       {{"CONTENT_LENGTH", "2001"}},
       good + std::string(2001 - good.size(), ' '),
       "request body too large"},
      {"no length, body beyond the cap",
       {{"CONTENT_LENGTH", "-"}},
       good + std::string(3000, ' '),
       "request body too large"},
      {"no length, body within the cap",
       {{"CONTENT_LENGTH", "-"}},
       good,
       nullptr},
      {"length that is not a number",
       {{"CONTENT_LENGTH", "12ab"}},
       good,
       "invalid environment"},
      {"bytes after the announced length",
       {{"CONTENT_LENGTH", std::to_string(good.size())}},
       good + "<trailing garbage",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto env = world_.cgi_env();
    for (const auto &[k, v] : c.env) {
      if (v.empty())
        env.erase(k);
      else
        env[k] = v;
    }
    CgiResult r = world_.run(c.body, env);
    if (c.refusal) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.body.find("Server.Consumer.ProcessingError"),
                std::string::npos);
      EXPECT_NE(r.body.find(c.refusal), std::string::npos) << r.output;
      // Every library names itself, and every entry names the line that
      // failed by its path in the source tree.
      EXPECT_EQ(r.body.find("lib("), std::string::npos) << r.body;
      static const std::regex kLocation(":([^:() ]+\\.cc):([0-9]+)");
      std::string last;
      for (std::sregex_iterator it(r.body.begin(), r.body.end(), kLocation),
           end;
           it != end; ++it) {
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>((*it)[1].str()[0])))
            << it->str();
        last = (*it)[1].str() + ":" + (*it)[2].str();
      }
      ASSERT_FALSE(last.empty()) << r.body;
      refusal_at[last].insert(c.refusal);
    } else {
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }
  for (const auto &[at, refusals] : refusal_at)
    EXPECT_EQ(refusals.size(), 1u) << at << " raised " << *refusals.begin()
                                   << " and " << *refusals.rbegin();
}

// A body that libxml2 would read at quadratic cost is refused before it is
// parsed, and the consumer reads the reader's reason in the fault.
TEST_F(AskgateTest, ElementOverTheAttributeLimitIsAFaultNamingIt) {
  Query q;
  std::string attributes;
  for (int i = 0; i <= SOAPR_MAX_ATTRIBUTES; ++i)
    attributes += " a" + std::to_string(i) + "=\"v\"";
  q.body = "<p:lookup><request" + attributes + ">x</request></p:lookup>";
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.body.find("Server.Consumer.ProcessingError"), std::string::npos)
      << r.output;
  EXPECT_NE(r.body.find("too many attributes in an element"), std::string::npos)
      << r.output;
}

// What toolkits write is carried: rows with one attribute per column, as
// database exports write them, under a payload root that declares every
// namespace of its schema.
TEST_F(AskgateTest, AttributeCentricRowsAndManyDeclarationsAreCarried) {
  std::string rows;
  for (int columns : {65, 120, 250}) {
    rows += "<row";
    for (int i = 0; i < columns; ++i)
      rows += " c" + std::to_string(i) + "=\"v\"";
    rows += "/>";
  }
  std::string declarations;
  for (int i = 0; i < 70; ++i)
    declarations +=
        " xmlns:j" + std::to_string(i) + "=\"urn:j" + std::to_string(i) + "\"";
  Query q;
  q.body = "<p:lookup><request><j0:root" + declarations + ">" + rows +
           "<j69:item>x</j69:item></j0:root></request></p:lookup>";
  start_answering_road(q);
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
}

// A refusal is a fault in the consumer's own dialect.
TEST_F(AskgateTest, FaultsSpeakTheConsumersDialect) {
  Query legacy;
  legacy.legacy = true;
  world_.set_peertype("");
  CgiResult r = world_.run(request_xml(legacy));
  EXPECT_EQ(r.status, 1);
  // The legacy dialect types every value.
  EXPECT_NE(r.body.find("<faultcode xsi:type=\"xsd:QName\">"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.body.find("peertype not set"), std::string::npos) << r.output;
}

const char kBoundary[] = "b0undary";

std::string multipart(const std::string &xml, const std::string &attachment) {
  return std::string("--") + kBoundary +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: "
         "<soap@kavo>\r\n\r\n" +
         xml + "\r\n--" + kBoundary +
         "\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: binary\r\nContent-ID: "
         "<att0@kavo>\r\n\r\n" +
         attachment + "\r\n--" + kBoundary + "--\r\n";
}

std::string multipart_type() {
  return std::string(
             "multipart/related; type=\"text/xml\"; start=\"<soap@kavo>\"; "
             "boundary=\"") +
         kBoundary + "\"";
}

// A query with an attachment streams to the producer: the SOAP part, the
// attachment, then the signature over both.
TEST_F(AskgateTest, AttachmentStreamsToTheProducer) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}}}});
  std::string attachment = pattern(300000);
  // start does not go on: it would name another part than the one askgate
  // signed as the SOAP part.  Every other parameter does.
  CgiResult r = world_.run(
      multipart(request_xml(q), attachment),
      world_.cgi_env(std::string("Multipart/Related; start=\"<att0@kavo>\"; "
                                 "type=\"text/xml\"; x-other=1; boundary=") +
                     kBoundary));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 1u);
  auto body_of = [&](const std::string &code) {
    size_t at = records[0].find("{\"code\": " + code + ", \"b64\": \"");
    if (at == std::string::npos) return std::string();
    at = records[0].find("\"b64\": \"", at) + 8;
    return base64_decode(records[0].substr(at, records[0].find('"', at) - at));
  };
  std::string type = std::string(
                         "multipart/related; type=\"text/xml\"; x-other=\"1\"; "
                         "boundary=\"") +
                     kBoundary + "\"";
  EXPECT_EQ(body_of("10"),
            std::string("Content-Type\0", 13) + type + std::string("\0", 1));
  EXPECT_EQ(body_of("6").rfind(
                "MIME-Version: 1.0\r\nContent-Type: " + type + "\r\n", 0),
            0u)
      << body_of("6").substr(0, 300);
  size_t six = records[0].find("{\"code\": 6,");
  size_t seven = records[0].find("{\"code\": 7,");
  size_t zero = records[0].find("{\"code\": 0,");
  EXPECT_TRUE(six < seven && seven < zero && zero != std::string::npos)
      << records[0].substr(0, 300);
  size_t at = seven + 20;
  std::string part =
      base64_decode(records[0].substr(at, records[0].find('"', at) - at));
  EXPECT_NE(part.find(attachment), std::string::npos);
}

// The body of the first message with this code in a peer's record.
std::string message_body(const std::string &record, int code) {
  size_t at =
      record.find("{\"code\": " + std::to_string(code) + ", \"b64\": \"");
  if (at == std::string::npos) return {};
  at = record.find("\"b64\": \"", at) + 8;
  return base64_decode(record.substr(at, record.find('"', at) - at));
}

// A spool written by the previous version: each message's content-type is
// the caller's type as it came (start and all), a plain body is that type's
// header line and the XML, and a multipart body is the document headed by
// the caller's Content-Type line, with or without "MIME-Version".  After an
// upgrade asyncNext still names the oldest of them, and the outside sender
// still delivers each through "askgate --proc-async".
TEST_F(AsyncRoadTest, QueueOfThePreviousVersionIsReadAndDelivered) {
  const std::string plain_type =
      "text/xml; charset=utf-8; action=\"urn:lookup\"";
  const std::string parted_type =
      std::string(
          "multipart/related; type=\"text/xml\"; start=\"<soap@kavo>\"; "
          "start-info=\"text/xml\"; boundary=\"") +
      kBoundary + "\"";
  const std::string attachment = pattern(5000);
  auto document = [&](const Query &q) {
    // As the sender of the time rebuilt it: the SOAP part re-headed as 8bit.
    std::string doc = multipart(request_xml(q), attachment);
    std::string ct = "Content-Type: text/xml; charset=utf-8\r\n";
    doc.insert(doc.find(ct) + ct.size(), "Content-Transfer-Encoding: 8bit\r\n");
    return doc;
  };
  const struct {
    const char *id;
    std::string type, body;
  } stored[] = {
      {"old-plain", plain_type,
       "Content-Type: " + plain_type + "\r\n\r\n" +
           request_xml(async_query("old-plain"))},
      {"old-parted", parted_type,
       "Content-Type: " + parted_type + "\r\n\r\n" +
           document(async_query("old-parted"))},
      {"old-versioned", parted_type,
       "MIME-Version: 1.0\r\nContent-Type: " + parted_type + "\r\n\r\n" +
           document(async_query("old-versioned"))},
  };
  const long first = 4;
  std::string queue = queue_dir();
  std::filesystem::create_directories(queue + "/messages");
  auto field = [](const std::string &path, const std::string &text) {
    write_file(path, text);
    chmod(path.c_str(), 0660);
  };
  for (const auto &[name, value] :
       {std::pair<const char *, long>{"first", first},
        {"count", static_cast<long>(std::size(stored))},
        {"sendcount", 0},
        {"last", 0},
        {"lastsuccesstime", 0}})
    field(queue + "/" + name, std::to_string(value));
  for (size_t i = 0; i < std::size(stored); ++i) {
    std::string dir = queue + "/messages/" + std::to_string(first + i);
    std::filesystem::create_directories(dir);
    Query q = async_query(stored[i].id);
    field(dir + "/id", stored[i].id);
    field(dir + "/received", std::to_string(1700000000 + i));
    field(dir + "/removed", "0");
    field(dir + "/content-type", stored[i].type);
    field(dir + "/consumer", q.consumer);
    field(dir + "/query", q.producer + ".lookup.v1");
    field(dir + "/user", "EE37702211234");
    field(dir + "/message", stored[i].body);
  }
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();

  CgiResult next = world_.run(request_xml(async_next_query()));
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_NE(next.body.find("old-plain"), std::string::npos) << next.output;

  // The outside sender hands a stored header block to the CGI variables
  // and a multipart document on whole, as the system's replay does.
  std::vector<PeerAnswer> answers;
  for (const auto &m : stored) {
    Query q = async_query(m.id);
    q.extra_header.clear();
    answers.push_back({{{0, world_.signed_answer(response_xml(q))}, {10, ""}}});
  }
  world_.start_peer({.answers = answers});
  for (size_t i = 0; i < std::size(stored); ++i) {
    SCOPED_TRACE(stored[i].id);
    std::string dir = queue + "/messages/" + std::to_string(first + i);
    std::string type = read_file(dir + "/content-type");
    std::string body = read_file(dir + "/message");
    if (type.rfind("multipart/", 0) != 0)
      body = body.substr(body.find("\r\n\r\n") + 4);
    CgiResult r = world_.run(body, world_.cgi_env(type), {"--proc-async"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
  }
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), std::size(stored));
  EXPECT_EQ(received_ids({records[0]}),
            (std::vector<std::string>{"old-plain"}));
  // The multipart queries went on with their attachment, headed by the type
  // as askgate read it: without start, with the rest.
  for (size_t i = 1; i < records.size(); ++i) {
    std::string head = message_body(records[i], 6);
    EXPECT_NE(head.find(std::string("<tvn:id>") + stored[i].id),
              std::string::npos)
        << head.substr(0, 600);
    EXPECT_EQ(head.rfind("MIME-Version: 1.0\r\nContent-Type: "
                         "multipart/related; type=\"text/xml\"; "
                         "start-info=\"text/xml\"; boundary=\"" +
                             std::string(kBoundary) + "\"\r\n\r\n",
                         0),
              0u)
        << head.substr(0, 300);
    EXPECT_NE(message_body(records[i], 7).find(attachment), std::string::npos);
  }
  EXPECT_EQ(queue_int("count"), static_cast<long>(std::size(stored)));
}

// A multipart query queued today is delivered the same way: its stored
// document, head and all, handed on whole under the stored type.
TEST_F(AsyncRoadTest, QueuedMultipartQueryIsDeliveredWhole) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  std::string attachment = pattern(5000);
  CgiResult queued =
      world_.run(multipart(request_xml(async_query("a-parted")), attachment),
                 world_.cgi_env(multipart_type()));
  EXPECT_EQ(queued.status, 0) << queued.output;
  ASSERT_EQ(queue_int("count"), 1);
  std::string dir =
      queue_dir() + "/messages/" + std::to_string(queue_int("first"));
  Query q = async_query("a-parted");
  q.extra_header.clear();
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}}}});
  CgiResult r = world_.run(read_file(dir + "/message"),
                           world_.cgi_env(read_file(dir + "/content-type")),
                           {"--proc-async"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(message_body(records[0], 6).find("<tvn:id>a-parted"),
            std::string::npos);
  EXPECT_NE(message_body(records[0], 7).find(attachment), std::string::npos);
}

std::string param(const Recorded &m, long number) {
  for (const auto &[n, v] : m.strings)
    if (n == number) return v;
  return "<missing>";
}

// Monitoring hears of every answered query on the local query socket, and
// of an unreachable producer on the sender socket.
TEST_F(AskgateTest, MonitoringNotices) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  MonitorListener queries(world_.top().file("var/run/local_query_socket"));
  MonitorListener states(world_.top().file("var/run/sender_socket"));
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))}, {10, ""}}}}});
  EXPECT_EQ(world_.run(request_xml(q)).status, 0);
  std::optional<Recorded> done = queries.next_message();
  ASSERT_TRUE(done);
  EXPECT_EQ(param(*done, 21), kConsumer);
  EXPECT_EQ(param(*done, 23), "prod1.lookup.v1");
  EXPECT_EQ(param(*done, 26), "q-1");

  world_.stop_peer();
  EXPECT_EQ(world_.run(request_xml(q)).status, 1);
  std::optional<Recorded> state = states.next_message();
  ASSERT_TRUE(state);
  EXPECT_EQ(param(*state, 21), kConsumer);
  EXPECT_EQ(param(*state, 23), "prod1.state");
}

// The answer fixtures of the SOAP stacks, for our consumer and producer.
std::string fixture_answer(const std::string &name) {
  std::string text =
      read_file(source_dir() + "/tests/proxylib/soap/fixtures/" + name);
  auto replace = [&text](const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace(">demo<", ">@<");
  replace("demo.lookup.v1", "prod1.lookup.v1");
  replace("<tvn:consumer>@<", "<tvn:consumer>cons1<");
  replace("<tvn:producer>@<", "<tvn:producer>prod1<");
  replace("<tvn:encode>base64</tvn:encode>", "");
  replace("\">@</kavo:agency>", "\">cons1</kavo:agency>");
  replace("\">@</kavo:registry>", "\">prod1</kavo:registry>");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Consumers' real SOAP stacks, both dialects, through the web server.
TEST_F(AskgateTest, SoapStacksOfBothDialects) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer(
      {.answers = {
           {{{0, world_.signed_answer(fixture_answer("newer_response.xml"))},
             {10, ""}}},
           {{{0, world_.signed_answer(fixture_answer("legacy_response.xml"))},
             {10, ""}}}}});
  world_.start_web_server();
  EXPECT_EQ(world_.soap_client("zeep"), "answer: Jane Doe\n");
  // suds reads the answer's first part, the echoed inquiry.
  EXPECT_EQ(world_.soap_client("suds"), "answer: 11223344\n");
  EXPECT_EQ(world_.log_records(), 2);
  // A refused consumer gets a fault its stack understands.
  world_.set_peertype("");
  std::string refused = world_.soap_client("zeep");
  EXPECT_EQ(refused.rfind("fault: Server.Consumer.ProcessingError", 0), 0u)
      << refused;
}

// The CHI messages a producer sends for a multipart answer, made by our
// own SwA sender over a socket pair and signed with the producer's key:
// code 6 (head and SOAP part), code 7 per attachment, code 0.
std::vector<std::pair<unsigned, std::string>> multipart_answer(
    World &world, const std::string &document) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string wire;
  std::thread peer([&] {
    char offer[4];
    EXPECT_EQ(read(sv[1], offer, 4), 4);
    const char version[4] = {0, 0, 0, 3};
    EXPECT_EQ(write(sv[1], version, 4), 4);
    char buf[65536];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
      wire.append(buf, static_cast<size_t>(n));
  });
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  BIO *socket = BIO_new_socket(sv[0], BIO_CLOSE);
  BIO *filter = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(filter, 30);
  BIO_set_dlsocket_timeout(filter, 30);
  BIO_push(filter, socket);
  CHI *chi = CHI_init(filter);
  SWAS *swas = SWAS_new(multipart_type().c_str(), chi, NID_sha1);
  EXPECT_TRUE(SWAS_addData(swas, document.data(), document.size()));
  EXPECT_TRUE(SWAS_finishData(swas));
  SIGM *sm = SWAS_getSignedMessage(swas);
  EXPECT_TRUE(SIGM_sign(sm, TestPki::get().org_key(), world.producer_cert(),
                        EVP_sha1()));
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm, &der);
  EXPECT_GT(CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der, len), 0);
  OPENSSL_free(der);
  SWAS_free(swas);
  CHI_free(chi);
  peer.join();
  close(sv[1]);
  // Messages: code word, chunks with length words, a zero length.
  std::vector<std::pair<unsigned, std::string>> messages;
  kavo::Cursor c(wire);
  uint32_t code = 0, n = 0;
  while (c.u32(&code)) {
    std::string body;
    std::string_view data;
    while (c.u32(&n) && n > 0 && c.bytes(n, &data)) body += data;
    messages.push_back({code, body});
  }
  return messages;
}

// An answer with an attachment comes back as the multipart document; an
// attachment changed on the way is refused.
TEST_F(AskgateTest, AttachmentStreamsBackAndTamperingIsRefused) {
  Query q;
  std::string attachment = pattern(200000);
  auto answer =
      multipart_answer(world_, multipart(response_xml(q), attachment));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0].first, 6u);
  EXPECT_EQ(answer[1].first, 7u);
  auto tampered = answer;
  size_t at = tampered[1].second.find(attachment.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  tampered[1].second[at + 1000] ^= 0x20;
  answer.push_back({10, ""});
  tampered.push_back({10, ""});
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer({.answers = {{answer}, {tampered}}});
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  EXPECT_NE(r.headers["content-type"].find("multipart/related"),
            std::string::npos)
      << r.output.substr(0, 500);
  EXPECT_NE(r.body.find(attachment), std::string::npos);
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos);
  EXPECT_EQ(world_.log_records(), 1);

  CgiResult bad = world_.run(request_xml(q));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.body.find("cannot read multipart response from producer"),
            std::string::npos)
      << bad.output.substr(0, 2000);
  EXPECT_EQ(bad.body.find(attachment.substr(0, 1000)), std::string::npos);
  EXPECT_EQ(world_.log_records(), 1);
}

// An answer that cannot be logged or does not belong to the query is not
// printed; each failure frees the answer once (the sanitizer runs see a
// second free).
TEST_F(AskgateTest, AnswersThatAreNotDelivered) {
  Query q;
  Query other = q;
  other.id = "q-other";
  world_.start_directory({"127.0.0.2"});
  world_.start_peer(
      {.answers = {
           {{{0, world_.signed_answer(response_xml(q))}, {10, ""}}},
           {{{0, world_.signed_answer(response_xml(other))}, {10, ""}}}}});
  // chaind is not running: the answer cannot be logged.
  CgiResult unlogged = world_.run(request_xml(q));
  EXPECT_EQ(unlogged.status, 1);
  EXPECT_NE(unlogged.body.find("logging response failed"), std::string::npos)
      << unlogged.output;
  EXPECT_EQ(unlogged.body.find("Jane Doe"), std::string::npos);
  world_.start_chaind();
  CgiResult foreign = world_.run(request_xml(q));
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.body.find("logging response failed"), std::string::npos)
      << foreign.output;
  EXPECT_EQ(world_.log_records(), 0);
}

// A producer whose server dies in the middle of the exchange (the
// connection is reset while askgate writes): the client gets a SOAP fault,
// not a web server's error page, and the log says what happened.
TEST_F(AskgateTest, ProducerGoneMidExchangeIsAFaultAndALogLine) {
  Query q;
  Query big = q;
  // Larger than what the sockets buffer: askgate is still writing when
  // the connection is reset.
  big.body = "<p:lookup><request>";
  for (int i = 0; i < 16; ++i)
    big.body += "<code>" + std::string(1 << 20, '1') + "</code>";
  big.body += "</request></p:lookup>";
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer({.answers = {{{}, false, true}}});
  SyslogCapture log;
  ASSERT_TRUE(log.install());
  const struct {
    const char *name;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"simple query", request_xml(big), "text/xml"},
      {"query with an attachment", multipart(request_xml(q), pattern(1 << 20)),
       multipart_type()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult r = world_.run(c.body, world_.cgi_env(c.content_type));
    EXPECT_EQ(r.status, 1) << r.output.substr(0, 2000);
    EXPECT_NE(r.body.find("<SOAP-ENV:Fault>"), std::string::npos)
        << r.output.substr(0, 2000);
    bool logged = false;
    for (const auto &line : log.take())
      logged = logged ||
               line.message.find("Communication failed") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(world_.log_records(), 0);
}

// A producer that answers while the query's attachment is still on its
// way stops the upload; its answer is read and printed.  Also when the
// producer refuses in the middle of the stream and closes a moment later
// under askgate's writes: askgate sends nothing more, not even the end of
// its turn, and reads the fault already on its socket.
TEST_F(AskgateTest, EarlyAnswerStopsTheUpload) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  const std::string fault("Server.Producer.TooBig\0too big\0", 31);
  const struct {
    const char *what;
    double linger;  // seconds the producer reads on; negative: to the end
  } rows[] = {
      {"the producer reads the rest of the turn", -1},
      {"the producer closes 0.3 s after its answer", 0.3},
      {"the producer closes at once", 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    PeerAnswer answer{{{2, fault}}, true};
    answer.linger = row.linger;
    world_.start_peer({.answers = {answer}});
    CgiResult r = world_.run(multipart(request_xml(q), pattern(8 << 20)),
                             world_.cgi_env(multipart_type()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.body.find("Server.Producer.TooBig"), std::string::npos)
        << r.output.substr(0, 2000);
    world_.stop_peer();
  }
}

// Sealing log entries with the user's certificate is for members of the
// sealing group only; anyone else is refused before anything is sent or
// logged.
TEST_F(AskgateTest, UserSealOutsideTheGroupIsRefused) {
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  std::string der = pki::der_of(world_.consumer_cert());
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                          reinterpret_cast<const unsigned char *>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  Query q;
  q.extra_header = "<tvn:encryptCert>" + b64 + "</tvn:encryptCert>";
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.body.find("Server.Consumer.LogSealNotAllowed"), std::string::npos)
      << r.output;
  EXPECT_EQ(world_.log_records(), 0);
}

}  // namespace
}  // namespace kavo::test::askgate
