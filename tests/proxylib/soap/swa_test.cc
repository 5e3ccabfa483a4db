// The SwA sender and receiver end to end over CHI on a socketpair, with
// documents made by python's email package, and the receiver against
// recorded exchanges that a test then damages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dynwarning.h"
#include "core/errlib.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/xxxcode.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/soap/swa_received.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "tests/proxylib/security/test_pki.h"
#include "tests/proxylib/soap/mime_fixtures.h"
#include "tests/proxylib/soap/soap_test_support.h"
#include "tests/support/nstest.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::hex;

namespace pki = kavo::test::pki;

// ---- fixtures --------------------------------------------------------------

std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string script() {
  return kavo::test::source_dir() + "/tests/proxylib/soap/swa_fixtures.py";
}

const std::string &fixture_dir() {
  static kavo::test::TempDir *dir = [] {
    auto *d = new kavo::test::TempDir(kavo::test::TempDir::Lifetime::kProcess);
    std::string cmd = python() + " '" + script() + "' make '" + d->path() +
                      "' '" + kavo::test::source_dir() +
                      "/tests/proxylib/soap/fixtures/newer_request.xml'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return d;
  }();
  return dir->path();
}

struct Document {
  std::string content_type;
  std::string body;
  // Per attachment: sha1, sha512, sha1 over CR LF + content (hex).
  std::vector<std::array<std::string, 3>> attachments;
};

Document load(const std::string &name) {
  const std::string base = fixture_dir() + "/" + name;
  Document doc;
  doc.content_type = kavo::test::read_file(base + ".ct");
  doc.body = kavo::test::read_file(base + ".body");
  std::istringstream lines(kavo::test::read_file(base + ".att"));
  std::array<std::string, 3> d;
  while (lines >> d[0] >> d[1] >> d[2]) doc.attachments.push_back(d);
  return doc;
}

struct Signer {
  pki::KeyPtr key = pki::test_key("swa");
  pki::CertPtr cert =
      pki::make_cert({.subject = {{NID_commonName, V_ASN1_UTF8STRING, "swa"}},
                      .key = key.get()});
};

Signer &signer() {
  static Signer *s = new Signer;
  return *s;
}

// ---- error queue -----------------------------------------------------------

bool queued(int reason) {
  int lib = ERRLIB_number(&PROXYLIB_error_library);
  for (const auto &e : kavo::err::snapshot())
    if (int(ERR_GET_LIB(e.code)) == lib && ERR_GET_REASON(e.code) == reason)
      return true;
  return false;
}

bool queued_system_error(const std::string &call, int err) {
  for (const auto &e : kavo::err::snapshot())
    if (ERR_GET_LIB(e.code) == ERR_LIB_SYS && ERR_GET_REASON(e.code) == err &&
        e.function_text == call)
      return true;
  return false;
}

bool mime_reason_queued(int reason) {
  for (const auto &e : kavo::err::snapshot())
    if (int(ERR_GET_LIB(e.code)) == MIME_lib_error_code &&
        ERR_GET_REASON(e.code) == reason)
      return true;
  return false;
}

// ---- headers near the parser's cap ----------------------------------------

constexpr size_t kHeaderCap = MIME_DEFAULT_MAX_HEADER_SIZE;

// Fields as real senders add them, padded with X- lines to `bytes` bytes.
std::string realistic_fields(size_t bytes) {
  const std::string fields =
      "Content-Description: the report as filed\r\n"
      "X-Origin: records-office\r\n"
      "X-Correlation: 5f1c2a9e-77b0-4c1e-9d2a-0b8e6f3c1d44\r\n";
  return fields + kavo::test::x_fields(bytes - fields.size());
}

// ---- connections -----------------------------------------------------------

using kavo::ChiPtr;

CHI *make_chi(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  BIO *filter = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(filter, 30);
  BIO_set_dlsocket_timeout(filter, 20);
  return CHI_init(BIO_push(filter, BIO_new_socket(fd, BIO_CLOSE)));
}

std::pair<ChiPtr, ChiPtr> chi_pair() {
  int sv[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {ChiPtr(make_chi(sv[0])), ChiPtr(make_chi(sv[1]))};
}

using SwasPtr = kavo::Ptr<SWAS, SWAS_free>;
using SwarPtr = kavo::Ptr<SWAR, SWAR_free>;

// ---- sending ---------------------------------------------------------------

struct SendOptions {
  int nid = NID_sha1;
  size_t chunk = 16384;
};

std::string signed_der(SIGM *sm) {
  EXPECT_EQ(SIGM_sign(sm, signer().key.get(), signer().cert.get(), EVP_sha1()),
            1);
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm, &der);
  EXPECT_GT(len, 0);
  std::string out(reinterpret_cast<char *>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

// As the proxies do: the SOAP part first, then the output, the rest of the
// document, the end, and the signed message as code 0.  Returns the
// number of attachment digests in the signed message.
int send_document(const Document &doc, CHI *chi, const SendOptions &opt) {
  SwasPtr s(SWAS_new(doc.content_type.c_str(), nullptr, opt.nid));
  if (!s) return -1;
  size_t at = 0;
  while (SWAS_getSoapMessage(s.get()) == nullptr && at < doc.body.size()) {
    size_t n = std::min(opt.chunk, doc.body.size() - at);
    if (!SWAS_addData(s.get(), doc.body.data() + at, n)) return -1;
    at += n;
  }
  if (!SWAS_setChi(s.get(), chi)) return -1;
  while (at < doc.body.size()) {
    size_t n = std::min(opt.chunk, doc.body.size() - at);
    if (!SWAS_addData(s.get(), doc.body.data() + at, n)) return -1;
    at += n;
  }
  if (!SWAS_finishData(s.get())) return -1;
  SIGM *sm = SWAS_getSignedMessage(s.get());
  std::string der = signed_der(sm);
  if (CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(), long(der.size())) < 0)
    return -1;
  return SIGM_numAttachments(sm);
}

// The receiving side as the proxies run it: the code, the first body, the
// receiver.
SWAR *receive(CHI *chi, int user_seal = 0) {
  unsigned int code = 99;
  if (CHI_readCode(chi, &code) < 0 || code != CHI_CODE_HUGE_SOAP)
    return nullptr;
  unsigned char *first = nullptr;
  size_t len = 0;
  if (!SWAR_readFirstMessage(chi, &first, &len)) return nullptr;
  SWAR *r = SWAR_new(first, len, chi, user_seal);
  OPENSSL_free(first);
  return r;
}

// ---- recorded exchanges ----------------------------------------------------

struct Message {
  unsigned int code;
  std::string body;
};
using Exchange = std::vector<Message>;

// Reads everything a sender sends, message by message.
Exchange record(CHI *chi) {
  Exchange out;
  for (;;) {
    unsigned int code = 0;
    if (CHI_readCode(chi, &code) < 0) {
      ADD_FAILURE() << "recording failed";
      return out;
    }
    Message m{code, {}};
    for (;;) {
      unsigned char *buf = nullptr;
      size_t n = 0;
      EXPECT_GE(CHI_readOneChunk(chi, &buf, &n), 0);
      if (buf == nullptr) break;
      m.body.append(reinterpret_cast<char *>(buf), n);
      OPENSSL_free(buf);
    }
    out.push_back(std::move(m));
    if (code == CHI_CODE_SIGNED_MESSAGE) return out;
  }
}

Exchange record_document(const Document &doc, SendOptions opt = {}) {
  auto [client, server] = chi_pair();
  int digests = 0;
  std::thread sender(
      [&, c = client.get()] { digests = send_document(doc, c, opt); });
  Exchange ex = record(server.get());
  sender.join();
  EXPECT_GE(digests, 0);
  return ex;
}

// Replays an exchange into a receiver.
SwarPtr replay(const Exchange &ex, int user_seal = 0) {
  auto [client, server] = chi_pair();
  std::thread writer([&, c = client.get()] {
    for (const Message &m : ex)
      if (CHI_write(c, m.code, m.body.data(), long(m.body.size())) < 0) break;
  });
  SwarPtr r(receive(server.get(), user_seal));
  // A refused exchange leaves the writer blocked on a full socket: closing
  // our end releases it.
  server.reset();
  writer.join();
  return r;
}

std::string file_contents(FILE *f) {
  std::string out;
  rewind(f);
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

// python's reading of a rebuilt file: the document type, then per part its
// content type and the sha512 of its decoded content.
std::vector<std::string> python_parse(const std::string &contents) {
  kavo::test::TempDir dir;
  kavo::test::write_file(dir.file("doc"), contents);
  std::string cmd =
      python() + " '" + script() + "' parse '" + dir.file("doc") + "'";
  kavo::test::ProgramRun run = kavo::test::run_shell(cmd);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  return lines;
}

class SwaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ERR_load_PROXYLIB_strings();
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
};

// ---- end to end ------------------------------------------------------------

struct EndToEndCase {
  const char *fixture;
  int nid;
  size_t chunk;
};

void PrintTo(const EndToEndCase &c, std::ostream *os) {
  *os << c.fixture << "_" << OBJ_nid2sn(c.nid) << "_" << c.chunk;
}

class SwaEndToEnd : public SwaTest,
                    public ::testing::WithParamInterface<EndToEndCase> {};

TEST_P(SwaEndToEnd, AttachmentsArriveVerifiedAndPythonReadsTheFile) {
  const EndToEndCase &c = GetParam();
  Document doc = load(c.fixture);
  auto [client, server] = chi_pair();
  int digests = -1;
  std::thread sender([&, chi = client.get()] {
    digests = send_document(doc, chi, {c.nid, c.chunk});
  });
  SwarPtr r(receive(server.get()));
  sender.join();
  ASSERT_TRUE(r) << kavo::err::describe("receive", true, true);
  size_t per = c.nid == NID_sha512 ? 1 : 2;
  EXPECT_EQ(digests, int(doc.attachments.size() * per));

  SIGM *sm = SWAR_getSignedMessage(r.get());
  EXPECT_EQ(SIGM_verifySignature(sm, signer().cert.get()), 1);
  for (size_t i = 0; i < doc.attachments.size(); ++i) {
    const unsigned char *d = nullptr;
    size_t len = 0;
    EXPECT_EQ(SIGM_peekAttachment(sm, int(i * per), &d, &len), c.nid);
    EXPECT_EQ(hex(d, len), doc.attachments[i][per == 1 ? 1 : 0]) << i;
    if (per == 2) {
      SIGM_peekAttachment(sm, int(i * per + 1), &d, &len);
      EXPECT_EQ(hex(d, len), doc.attachments[i][2]) << i;
    }
  }
  ASSERT_NE(SWAR_getSoapMessage(r.get()), nullptr);
  EXPECT_STREQ(SWAR_getSoapMessage(r.get())->query_id, "q-3");

  std::string file = file_contents(SWAR_getFile(r.get()));
  // The head carries what the receiver read of the document's type: the
  // media type and its parameters (here the root part's type and the
  // boundary).  The start the sender's document named is left out: the
  // first part is the SOAP part that was signed, and a reader of the file
  // must take it as the root.
  std::string boundary =
      doc.content_type.substr(doc.content_type.find("boundary=\"") + 10);
  boundary = boundary.substr(0, boundary.find('"'));
  EXPECT_NE(doc.content_type.find("start="), std::string::npos);
  EXPECT_EQ(file.rfind("MIME-Version: 1.0\r\nContent-Type: multipart/related; "
                       "type=\"text/xml\"; boundary=\"" +
                           boundary + "\"\r\n\r\n--",
                       0),
            0u)
      << file.substr(0, 300);
  // python reads the rebuilt file as it reads the original document.
  auto parsed = python_parse(file);
  ASSERT_EQ(parsed.size(), doc.attachments.size() + 2) << file.substr(0, 400);
  EXPECT_EQ(parsed, python_parse("Content-Type: " + doc.content_type +
                                 "\r\nMIME-Version: 1.0\r\n\r\n" + doc.body));
  EXPECT_EQ(parsed[0], "multipart/related");
  EXPECT_EQ(parsed[1].rfind("text/xml ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, SwaEndToEnd,
    ::testing::Values(EndToEndCase{"soap_only", NID_sha1, 16384},
                      EndToEndCase{"one_base64", NID_sha1, 16384},
                      EndToEndCase{"one_base64", NID_sha512, 1000},
                      EndToEndCase{"several", NID_sha1, 7},
                      EndToEndCase{"several", NID_sha512, 65536},
                      EndToEndCase{"preamble_epilogue", NID_sha1, 333}));

// With a file as output the sender writes exactly what the receiver
// rebuilds.
TEST_F(SwaTest, FileOutputIsTheRebuiltDocument) {
  Document doc = load("several");
  Exchange ex = record_document(doc);
  SwarPtr r = replay(ex);
  ASSERT_TRUE(r);
  std::string rebuilt = file_contents(SWAR_getFile(r.get()));

  SwasPtr s(SWAS_new(doc.content_type.c_str(), nullptr, NID_sha1));
  ASSERT_TRUE(SWAS_addData(s.get(), doc.body.data(), doc.body.size()));
  // Nothing is written before the output is set; then everything at once.
  FILE *f = tmpfile();
  ASSERT_TRUE(SWAS_setFile(s.get(), f));
  ASSERT_TRUE(SWAS_finishData(s.get()));
  EXPECT_EQ(file_contents(f), rebuilt);
  fclose(f);
  EXPECT_EQ(SWAS_setChi(s.get(), nullptr), 0);
}

// ---- the sender's refusals -------------------------------------------------

TEST_F(SwaTest, SenderRefusesContentTypesItCannotForward) {
  // Short enough to read, too long once every value is quoted.
  std::string growing = "multipart/related; boundary=x";
  for (int i = 0; growing.size() < 960; ++i)
    growing += ";p" + std::to_string(i) + "=v";
  for (const std::string &ct : std::vector<std::string>{
           "multipart/related; type=\"text/xml\"", "text/xml; charset=utf-8",
           "multipart/related; boundary=\"\"",
           "multipart/related; boundary=x\r\nX-Evil: 1",
           "multipart/related; boundary=x\nX-Evil: 1",
           // Longer than a header line may be: it would be forwarded cut.
           "multipart/related; boundary=x; start=\"<" + std::string(1000, 'a') +
               ">\"",
           // Read by this parser as a\ and by others as a"b: no quoted
           // string says the same to both.
           "multipart/related; boundary=x; start-info=\"a\\\"b\"",
           // A boundary readers that unescape would take for another.
           "multipart/related; boundary=\"a\\b\"",
           // A name that is no HTTP token.
           "multipart/related; boundary=x; x{y}=1", growing}) {
    ERR_clear_error();
    EXPECT_EQ(SWAS_new(ct.c_str(), nullptr, NID_sha1), nullptr) << ct;
    EXPECT_TRUE(queued(PROXYLIB_R_MIME_DECODING_ERROR)) << ct;
  }
  EXPECT_EQ(SWAS_new("multipart/related; boundary=x", nullptr, NID_md5),
            nullptr);
  EXPECT_TRUE(queued(PROXYLIB_R_UNSUPPORTED_HASH_ALGORITHM));
}

// What the sender passes on of its caller's type: the media type and every
// parameter it read but start, each name once in lower case, every value
// as a quoted string.
TEST_F(SwaTest, SenderPassesOnTheTypeItRead) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"multipart/related; type=\"text/xml\"; start=\"<soap@kavo>\"; "
       "boundary=\"b1\"",
       "multipart/related; type=\"text/xml\"; boundary=\"b1\""},
      {"Multipart/Related; boundary=b1; x-other=2",
       "multipart/related; boundary=\"b1\"; x-other=\"2\""},
      {"multipart/related; type=text/xml; start=<soap@kavo>; boundary=b1",
       "multipart/related; type=\"text/xml\"; boundary=\"b1\""},
      // An XOP root is described by start-info.
      {"multipart/related; type=\"application/xop+xml\"; "
       "start=\"<root@kavo>\"; start-info=\"text/xml\"; boundary=b1",
       "multipart/related; type=\"application/xop+xml\"; "
       "start-info=\"text/xml\"; boundary=\"b1\""},
      {"Multipart/Related; BOUNDARY=b1; Charset=UTF-8; START=x",
       "multipart/related; boundary=\"b1\"; charset=\"UTF-8\""},
      // A name given twice goes once, with the value the parser kept.
      {"multipart/related; type=a/b; boundary=b1; TYPE=\"text/xml\"",
       "multipart/related; type=\"text/xml\"; boundary=\"b1\""},
      // A token that HTTP would split is quoted.
      {"multipart/related; boundary=b1; x-set={a}",
       "multipart/related; boundary=\"b1\"; x-set=\"{a}\""},
      // An escape inside a quoted string goes on as it came.
      {"multipart/related; boundary=b1; start-info=\"a\\\\b\\ c\"",
       "multipart/related; boundary=\"b1\"; start-info=\"a\\\\b\\ c\""},
      // A parameter the parser did not read does not go on.
      {"multipart/related; boundary=b1; x-broken=\"open; x-kept=1",
       "multipart/related; boundary=\"b1\"; x-kept=\"1\""},
  };
  for (const auto &c : cases) {
    ERR_clear_error();
    SwasPtr s(SWAS_new(c.in, nullptr, NID_sha1));
    ASSERT_TRUE(s) << c.in << kavo::err::describe("", true, true);
    EXPECT_STREQ(SWAS_getContentType(s.get()), c.out) << c.in;
  }
}

TEST_F(SwaTest, SenderRefusesAPreambleThatNamesAnotherBoundary) {
  Document doc = load("one_base64");
  std::string body =
      "Content-Type: multipart/related; boundary=other\r\n\r\n" + doc.body;
  SwasPtr s(SWAS_new(doc.content_type.c_str(), nullptr, NID_sha1));
  EXPECT_EQ(SWAS_addData(s.get(), body.data(), body.size()), 0);
  EXPECT_TRUE(queued(PROXYLIB_R_MIME_DECODING_ERROR));
}

TEST_F(SwaTest, SenderCapsTheInputBeforeTheSoapPart) {
  Document doc = load("soap_only");
  std::string body = doc.body;
  body.insert(0, std::string(size_t(SWAS_MAX_SOAP_INPUT), 'p') + "\r\n");
  SwasPtr s(SWAS_new(doc.content_type.c_str(), nullptr, NID_sha1));
  EXPECT_EQ(SWAS_addData(s.get(), body.data(), body.size()), 0);
  EXPECT_TRUE(queued(PROXYLIB_R_MIME_DECODING_ERROR));
}

struct SenderCapCase {
  const char *what;
  bool document;  // the document head, else the attachment's header
  std::string (*fields)(size_t);
  size_t total;
  bool taken;
};

const SenderCapCase kSenderCaps[] = {
    {"realistic part header just under the cap", false, realistic_fields,
     kHeaderCap - 1, true},
    {"part header of X- lines at the cap", false, kavo::test::x_fields,
     kHeaderCap, true},
    {"part header of X- lines past the cap", false, kavo::test::x_fields,
     kHeaderCap + 1, false},
    {"folded part header at the cap", false, kavo::test::folded_field,
     kHeaderCap, true},
    {"folded part header past the cap", false, kavo::test::folded_field,
     kHeaderCap + 1, false},
    {"document head at the cap", true, kavo::test::x_fields, kHeaderCap, true},
    {"document head past the cap", true, kavo::test::x_fields, kHeaderCap + 1,
     false},
};

// An information system or adapter that sends a header without end is
// refused once the header passes the cap, before memory grows with it.
TEST_F(SwaTest, SenderCapsHeaders) {
  const Document base = load("one_base64");
  for (const SenderCapCase &c : kSenderCaps) {
    Document doc = base;
    if (c.document) {
      // The head is the Content-Type line the sender was made with, then
      // what precedes the first delimiter.
      size_t head =
          std::string("Content-Type: \r\n").size() + doc.content_type.size();
      doc.body.insert(0, c.fields(c.total - head));
    } else {
      size_t at = doc.body.find("Content-Type: application/octet-stream");
      size_t size = doc.body.find("\r\n\r\n", at) + 2 - at;
      doc.body.insert(at, c.fields(c.total - size));
    }
    ERR_clear_error();
    SwasPtr s(SWAS_new(doc.content_type.c_str(), nullptr, NID_sha1));
    ASSERT_TRUE(s) << c.what;
    FILE *f = tmpfile();
    bool taken = SWAS_setFile(s.get(), f) &&
                 SWAS_addData(s.get(), doc.body.data(), doc.body.size()) &&
                 SWAS_finishData(s.get());
    fclose(f);
    EXPECT_EQ(taken, c.taken)
        << c.what << ": " << kavo::err::describe("", true, true);
    if (!c.taken) {
      EXPECT_TRUE(mime_reason_queued(MIME_R_MIME_HEADER_TOO_LONG)) << c.what;
    }
  }
}

TEST_F(SwaTest, SenderForwardsOnlyItsOwnHead) {
  Exchange ex = record_document(load("preamble_epilogue"));
  ASSERT_FALSE(ex.empty());
  const std::string &head = ex[0].body;
  EXPECT_EQ(head.find("X-Injected"), std::string::npos);
  EXPECT_EQ(head.find("multi-part message"), std::string::npos);
  EXPECT_EQ(
      head.rfind("MIME-Version: 1.0\r\nContent-Type: multipart/related;", 0),
      0u);
  EXPECT_EQ(ex.back().code, unsigned(CHI_CODE_SIGNED_MESSAGE));
  for (const Message &m : ex)
    EXPECT_EQ(m.body.find("epilogue"), std::string::npos);
}

// A peer's head that names another root part than the one the signature
// covers does not reach the rebuilt file (a reader that honours start would
// take the attachment for the query); its other parameters do.
TEST_F(SwaTest, ReceiverWritesOnlyTheTypeItRead) {
  Exchange ex = record_document(load("one_base64"));
  ASSERT_FALSE(ex.empty());
  std::string &head = ex[0].body;
  size_t at = head.find("Content-Type: multipart/related;");
  ASSERT_NE(at, std::string::npos);
  head.insert(at + 32, " start=\"<att0@kavo>\"; x-note=1;");
  SwarPtr r = replay(ex);
  ASSERT_TRUE(r) << kavo::err::describe("receive", true, true);
  std::string file = file_contents(SWAR_getFile(r.get()));
  std::string file_head = file.substr(0, file.find("\r\n\r\n"));
  EXPECT_EQ(file_head.find("start="), std::string::npos) << file_head;
  EXPECT_NE(file_head.find("; x-note=\"1\"; type=\"text/xml\"; boundary=\""),
            std::string::npos)
      << file_head;
}

// The quoted string of a value as the parser read it: its escapes kept,
// nothing a quoted string cannot hold.
TEST_F(SwaTest, ParameterValuesAreQuotedAsRead) {
  const struct {
    std::string in;
    const char *out;  // null: refused
  } cases[] = {
      {"text/xml", "\"text/xml\""},
      {"", "\"\""},
      {"a b\tc", "\"a b\tc\""},
      {"{a}", "\"{a}\""},
      {"a\\\\b", "\"a\\\\b\""},
      {"a\\ b", "\"a\\ b\""},
      {"a\\\"b", nullptr},
      {"a\\", nullptr},
      {"a\\\\\\", nullptr},
      {"a\"b", nullptr},
      {"a\r\nX-Evil: 1", nullptr},
      {"a\\\n", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"a\x7f", nullptr},
      {"caf\xc3\xa9", nullptr},
  };
  for (const auto &c : cases) {
    auto quoted = kavo::swa::quoted_parameter_value(c.in);
    if (c.out == nullptr)
      EXPECT_FALSE(quoted) << c.in << " -> " << *quoted;
    else
      EXPECT_EQ(quoted.value_or("<refused>"), c.out) << c.in;
  }
}

// ---- the receiver's refusals -----------------------------------------------

using Mutation = std::function<void(Exchange &)>;

struct RefusalCase {
  const char *name;
  Mutation mutate;
  int reason;
  int mime_reason = 0;  // the parser's reason beneath it, unless 0
};

// The raw size of a part or document header at the start of text: up to
// and including the empty line that ends it.  The parser counts the empty
// line of a document header (it is read before the first delimiter), not
// that of a part header.
size_t header_size(const std::string &text, bool document) {
  return text.find("\r\n\r\n") + (document ? 4 : 2);
}

// Pads the header of a code-7 message (or, with document set, the head of
// the code-6 message, after its first line) to `total` bytes.
void pad_header(Message &m, size_t total, bool document,
                std::string (*fields)(size_t)) {
  size_t at = document ? m.body.find("\r\n") + 2 : 0;
  m.body.insert(at, fields(total - header_size(m.body, document)));
}

void flip_in_body(Message &m) {
  // Past the part's headers: a byte of the content.
  size_t at = m.body.find("\r\n\r\n") + 10;
  m.body[at] = char(m.body[at] ^ 0x01);
}

// Re-encodes the SOAP part of the code-6 message in Base64.  A dangling
// character after the text is one that no group completes: the text is
// first lengthened by line breaks to whole groups without padding.
void base64_soap_part(Message &m, bool dangling) {
  std::string &b = m.body;
  const std::string cte = "Content-Transfer-Encoding: 8bit\r\n";
  size_t at = b.find(cte);
  size_t xml = b.find("\r\n\r\n", at) + 4;
  size_t end = b.rfind("\r\n--");
  std::string raw = b.substr(xml, end - xml);
  while (dangling && raw.size() % 3 != 0) raw += '\n';
  std::string tail = dangling ? "Q" : "";
  char *text = UTIL_base64Encode(raw.data(), raw.size());
  b = b.substr(0, at) + "Content-Transfer-Encoding: base64\r\n" +
      b.substr(at + cte.size(), xml - at - cte.size()) + text + tail +
      b.substr(end);
  OPENSSL_free(text);
}

const RefusalCase kRefusals[] = {
    {"tampered byte", [](Exchange &e) { flip_in_body(e[2]); },
     PROXYLIB_R_INVALID_ATTACHMENT_HASH},
    {"missing attachment", [](Exchange &e) { e.erase(e.begin() + 2); },
     PROXYLIB_R_INVALID_ATTACHMENT_HASH},
    {"missing last attachment", [](Exchange &e) { e.erase(e.end() - 2); },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"repeated attachment", [](Exchange &e) { e.insert(e.begin() + 2, e[2]); },
     PROXYLIB_R_INVALID_ATTACHMENT_HASH},
    {"reordered attachments", [](Exchange &e) { std::swap(e[1], e[2]); },
     PROXYLIB_R_INVALID_ATTACHMENT_HASH},
    {"extra attachment after the end",
     [](Exchange &e) { e.insert(e.end() - 1, e[1]); },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"two parts in one message",
     [](Exchange &e) {
       e[1].body += e[2].body;
       e.erase(e.begin() + 2);
     },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"bytes after the SOAP part",
     [](Exchange &e) { e[0].body += "Content-Type: text/plain\r\n"; },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"headers without body",
     [](Exchange &e) {
       e[1].body = e[1].body.substr(0, e[1].body.find("\r\n\r\n") + 2);
     },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"code 5 in place of an attachment",
     [](Exchange &e) { e[1].code = CHI_CODE_FILE_ANSWER; },
     PROXYLIB_R_INVALID_CHI_MESSAGE_RECEIVED},
    {"code 5 after the closing delimiter",
     [](Exchange &e) {
       e.insert(e.end() - 1, Message{CHI_CODE_FILE_ANSWER, "x"});
     },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"SOAP part with a dangling Base64 character",
     [](Exchange &e) { base64_soap_part(e[0], true); },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"line break hidden in the head",
     [](Exchange &e) {
       e[0].body.insert(e[0].body.find("type="), "\nX-Evil: 1; ");
     },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"second content type in the head",
     [](Exchange &e) {
       e[0].body.insert(e[0].body.find("\r\n\r\n") + 2,
                        "Content-Type: text/plain\r\n");
     },
     PROXYLIB_R_MIME_DECODING_ERROR},
    {"signed message of another exchange",
     [](Exchange &e) { e.back().body.resize(e.back().body.size() - 1); },
     PROXYLIB_R_CANNOT_DECODE_SIGNED_MESSAGE},
    // python reads one long X- field and a body without transfer encoding:
    // the file would deliver other bytes than those whose digest matched.
    {"header line cut by the line window hides the encoding",
     [](Exchange &e) {
       e[1].body.insert(e[1].body.find("Content-Transfer-Encoding"),
                        "X-" + std::string(996, 'a'));
     },
     PROXYLIB_R_MIME_DECODING_ERROR, MIME_R_MIME_HEADER_LINE_TOO_LONG},
    {"part header of X- lines past the cap",
     [](Exchange &e) {
       pad_header(e[1], kHeaderCap + 1, false, kavo::test::x_fields);
     },
     PROXYLIB_R_MIME_DECODING_ERROR, MIME_R_MIME_HEADER_TOO_LONG},
    {"folded part header past the cap",
     [](Exchange &e) {
       pad_header(e[1], kHeaderCap + 1, false, kavo::test::folded_field);
     },
     PROXYLIB_R_MIME_DECODING_ERROR, MIME_R_MIME_HEADER_TOO_LONG},
    {"document head past the cap",
     [](Exchange &e) {
       pad_header(e[0], kHeaderCap + 1, true, kavo::test::x_fields);
     },
     PROXYLIB_R_MIME_DECODING_ERROR, MIME_R_MIME_HEADER_TOO_LONG},
};

TEST_F(SwaTest, ReceiverRefusesDamagedExchanges) {
  for (int nid : {NID_sha1, NID_sha512}) {
    Exchange good = record_document(load("several"), {nid, 16384});
    ASSERT_EQ(good.size(), 6u);  // code 6, four code 7, code 0
    for (const RefusalCase &c : kRefusals) {
      Exchange ex = good;
      c.mutate(ex);
      ERR_clear_error();
      EXPECT_FALSE(replay(ex)) << c.name;
      EXPECT_TRUE(queued(c.reason))
          << c.name << ": " << kavo::err::describe("", true, true);
      if (c.mime_reason != 0) {
        EXPECT_TRUE(mime_reason_queued(c.mime_reason))
            << c.name << ": " << kavo::err::describe("", true, true);
      }
    }
  }
}

// The controls of the cap refusals: headers up to the cap are taken.
TEST_F(SwaTest, ReceiverTakesHeadersUpToTheCap) {
  const std::pair<const char *, Mutation> cases[] = {
      {"realistic part header just under the cap",
       [](Exchange &e) {
         pad_header(e[1], kHeaderCap - 1, false, realistic_fields);
       }},
      {"part header of X- lines at the cap",
       [](Exchange &e) {
         pad_header(e[1], kHeaderCap, false, kavo::test::x_fields);
       }},
      {"folded part header at the cap",
       [](Exchange &e) {
         pad_header(e[1], kHeaderCap, false, kavo::test::folded_field);
       }},
      {"document head at the cap",
       [](Exchange &e) {
         pad_header(e[0], kHeaderCap, true, kavo::test::x_fields);
       }},
  };
  Exchange good = record_document(load("several"));
  for (const auto &[what, mutate] : cases) {
    Exchange ex = good;
    mutate(ex);
    ERR_clear_error();
    EXPECT_TRUE(replay(ex))
        << what << ": " << kavo::err::describe("", true, true);
  }
}

// The control of the dangling-character refusal: the same SOAP part in
// clean Base64 is taken, and the file carries it decoded.
TEST_F(SwaTest, ReceiverDecodesABase64SoapPart) {
  Exchange ex = record_document(load("one_base64"));
  SwarPtr plain = replay(ex);
  ASSERT_TRUE(plain);
  base64_soap_part(ex[0], false);
  SwarPtr r = replay(ex);
  ASSERT_TRUE(r) << kavo::err::describe("", true, true);
  EXPECT_EQ(file_contents(SWAR_getFile(r.get())),
            file_contents(SWAR_getFile(plain.get())));
}

// In two steps: the SOAP part is parsed before any attachment is on the
// wire, the code-6 body can be freed then, and the rest reads as in one.
TEST_F(SwaTest, ReceiverInTwoStepsIsDoneWithTheFirstBodyEarly) {
  Exchange ex = record_document(load("several"));
  SwarPtr whole = replay(ex);
  ASSERT_TRUE(whole);
  ASSERT_GT(ex.size(), 2u);
  auto [client, server] = chi_pair();
  std::promise<void> go;
  std::thread writer([&, c = client.get()] {
    CHI_write(c, ex[0].code, ex[0].body.data(), long(ex[0].body.size()));
    go.get_future().wait();
    for (size_t i = 1; i < ex.size(); ++i)
      if (CHI_write(c, ex[i].code, ex[i].body.data(), long(ex[i].body.size())) <
          0)
        break;
  });
  unsigned int code = 99;
  unsigned char *first = nullptr;
  size_t len = 0;
  SwarPtr r;
  if (CHI_readCode(server.get(), &code) >= 0 &&
      SWAR_readFirstMessage(server.get(), &first, &len))
    r.reset(SWAR_begin(first, len, server.get(), 0));
  OPENSSL_free(first);
  bool parsed = r && SWAR_getSoapMessage(r.get()) != nullptr;
  go.set_value();
  EXPECT_TRUE(parsed) << kavo::err::describe("", true, true);
  EXPECT_EQ(r ? SWAR_finish(r.get()) : 0, 1)
      << kavo::err::describe("", true, true);
  server.reset();
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(file_contents(SWAR_getFile(r.get())),
            file_contents(SWAR_getFile(whole.get())));
  EXPECT_EQ(SWAR_finish(r.get()), 0);
  ERR_clear_error();
}

TEST_F(SwaTest, ReceiverDropsAnOldPeersPreambleFromTheHead) {
  Exchange ex = record_document(load("one_base64"));
  std::string &head = ex[0].body;
  head.insert(head.find("\r\n\r\n") + 2,
              "X-Forwarded: yes\r\nSOAPAction: \"x\"\r\nsome preamble\r\n");
  SwarPtr r = replay(ex);
  ASSERT_TRUE(r) << kavo::err::describe("", true, true);
  std::string file = file_contents(SWAR_getFile(r.get()));
  EXPECT_EQ(file.find("preamble"), std::string::npos);
  EXPECT_EQ(file.find("X-Forwarded"), std::string::npos);
  EXPECT_EQ(file.find("SOAPAction"), std::string::npos);
}

TEST_F(SwaTest, ReceiverCapsTheSoapMessage) {
  std::string big(SWA_MAX_SOAP_MESSAGE_SIZE + 1, 'x');
  auto [client, server] = chi_pair();
  EXPECT_EQ(SWAR_new(reinterpret_cast<const unsigned char *>(big.data()),
                     big.size(), server.get(), 0),
            nullptr);
  EXPECT_TRUE(queued(PROXYLIB_R_CHI_MESSAGE_TOO_BIG));

  ERR_clear_error();
  std::thread writer([&, c = client.get()] {
    CHI_write(c, CHI_CODE_HUGE_SOAP, big.data(), long(big.size()));
  });
  unsigned int code = 0;
  ASSERT_GE(CHI_readCode(server.get(), &code), 0);
  unsigned char *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(SWAR_readFirstMessage(server.get(), &data, &len), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(queued(PROXYLIB_R_CHI_MESSAGE_TOO_BIG));
  server.reset();
  writer.join();
}

// A signer that hashed the content together with the line break in front
// of it still matches, through the second digest of the pair.
TEST_F(SwaTest, ReceiverAcceptsEitherSha1DigestOfThePair) {
  Document doc = load("one_base64");
  Exchange ex = record_document(doc);
  SIGM *sm = SIGM_readFromDER(
      reinterpret_cast<const unsigned char *>(ex.back().body.data()),
      ex.back().body.size());
  ASSERT_NE(sm, nullptr);
  SIGM *other = SIGM_new();
  ASSERT_TRUE(SIGM_setSoapMessage(other, "x", 1, EVP_sha1()));
  const unsigned char *d = nullptr;
  size_t len = 0;
  SIGM_peekAttachment(sm, 1, &d, &len);
  // The pair as such a signer lists it: CR LF + content, then a digest
  // over something else.
  unsigned char junk[20] = {1};
  ASSERT_TRUE(SIGM_addAttachment(other, d, len, NID_sha1));
  ASSERT_TRUE(SIGM_addAttachment(other, junk, sizeof junk, NID_sha1));
  ex.back().body = signed_der(other);
  SIGM_free(sm);
  SIGM_free(other);
  EXPECT_TRUE(replay(ex)) << kavo::err::describe("", true, true);
}

TEST_F(SwaTest, ReceiverPutsTheUserSealMarkerIntoTheFile) {
  Exchange ex = record_document(load("one_base64"));
  SwarPtr r = replay(ex, 1);
  ASSERT_TRUE(r) << kavo::err::describe("", true, true);
  std::string file = file_contents(SWAR_getFile(r.get()));
  EXPECT_NE(file.find("encryptedCert"), std::string::npos);
  // The signature still covers the text as it was sent.
  EXPECT_EQ(
      SIGM_verifySignature(SWAR_getSignedMessage(r.get()), signer().cert.get()),
      1);
}

// ---- a full disk -----------------------------------------------------------

// One SOAP part and one binary attachment of size bytes (short lines).
Document with_attachment(size_t size) {
  const std::string b = "kavo-disk";
  std::string data;
  data.reserve(size + 80);
  while (data.size() < size)
    data += std::string(78, char('a' + data.size() % 26)) + "\r\n";
  data.resize(size);
  Document doc;
  doc.content_type =
      "multipart/related; type=\"text/xml\"; start=\"<soap@kavo>\"; "
      "boundary=\"" +
      b + "\"";
  doc.body = "--" + b +
             "\r\nContent-Type: text/xml; charset=utf-8\r\n"
             "Content-Transfer-Encoding: 8bit\r\n"
             "Content-ID: <soap@kavo>\r\n\r\n" +
             kavo::test::soap::fixture("newer_request.xml") + "\r\n--" + b +
             "\r\nContent-Type: application/octet-stream\r\n"
             "Content-Transfer-Encoding: binary\r\n"
             "Content-ID: <att@kavo>\r\n\r\n" +
             data + "\r\n--" + b + "--\r\n";
  return doc;
}

struct FullDiskCase {
  const char *what;
  const char *tmpfs;  // mount options of the temporary directory
  size_t attachment;
  int reason;
  const char *system_call;  // queued with ENOSPC under the system library
};

constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;

// The file's stream writes in blocks of 256 KiB: with 1152 KiB of room and
// some 1.2 MiB to write, every block written on the way fits and only the
// flush before the signed message finds the disk full.
const FullDiskCase kFullDisk[] = {
    {"a write fails", "size=1m,mode=1777", 4 * kMiB,
     PROXYLIB_R_CANNOT_WRITE_TO_TEMPORARY_FILE, "FWRITE"},
    {"the last flush fails", "size=1152k,mode=1777", 1200 * kKiB,
     PROXYLIB_R_CANNOT_WRITE_TO_TEMPORARY_FILE, "FFLUSH"},
    {"the check at 3 MiB finds too little room", "size=8m,mode=1777", 4 * kMiB,
     PROXYLIB_R_NOT_ENOUGH_DISK_SPACE, nullptr},
};

// The temporary directory is a small file system of its own in a private
// mount namespace; the upload stops with the reason, and neither a name
// nor a block of the file is left on it.
TEST_F(SwaTest, ReceiverFailsCleanlyWhenTheTemporaryDiskFills) {
  for (const FullDiskCase &c : kFullDisk) {
    SCOPED_TRACE(c.what);
    Exchange ex = record_document(with_attachment(c.attachment));
    ASSERT_EQ(ex.size(), 3u);
    kavo::test::expect_in_namespaces([&] {
      ASSERT_EQ(mount("tmpfs", P_tmpdir, "tmpfs", 0, c.tmpfs), 0)
          << strerror(errno);
      ERR_clear_error();
      SwarPtr r = replay(ex);
      EXPECT_FALSE(r) << "a receive that did not fit was taken as a success";
      EXPECT_TRUE(queued(c.reason)) << kavo::err::describe("", true, true);
      if (c.system_call != nullptr) {
        EXPECT_TRUE(queued_system_error(c.system_call, ENOSPC))
            << kavo::err::describe("", true, true);
      }
      EXPECT_TRUE(std::filesystem::is_empty(P_tmpdir));
      struct statvfs st;
      ASSERT_EQ(statvfs(P_tmpdir, &st), 0);
      EXPECT_EQ(st.f_bfree, st.f_blocks) << "blocks of the file still held";
    });
  }
}

}  // namespace
