/*
 * Tests the incremental MIME parser, from single lines up to whole documents. Most tests go
 * through parse, which feeds a document in chosen chunk sizes, walks its parts with MIME_nextPart
 * and MIME_readPart, and returns copies of all it saw in a Result; the others call the API
 * directly to pin down one step. The same document must give the same parts however it is cut.
 * Expected values come from python's email package, from a table of hand-made documents with exact
 * sizes, and from the OpenSSL error queue, which tests clear so that entries do not carry over.
 */
#include "proxylib/soap/dmime.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "proxylib/soap/dmime_dec.h"
#include "tests/proxylib/soap/mime_fixtures.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::read_file;
using kavo::test::sha256_hex;

using DocPtr = kavo::Ptr<MimeDoc, MIME_free>;

// Keeps a missing field, "(null)", apart from an empty one; lower_or_dash relies on this exact
// text.
std::string str(const char *s) { return s ? s : "(null)"; }

// The defaulted comparison covers each field, so comparing two part lists checks headers and
// bodies at once.
struct Part {
  std::string header, content_type, ct_line, encoding, id, charset, body;
  bool operator==(const Part &) const = default;
};

struct Result {
  std::vector<Part> parts;
  bool bad = false, eod = false;
  std::string doc_header;
};

using Chunker = std::function<size_t()>;

// Drives a document the way the proxies do: feed until initialised, then
// for each part read until end of part, feeding (and finally finalising)
// whenever nothing is available.
Result parse(const std::string &doc, const Chunker &chunk, size_t read_size) {
  DocPtr d(MIME_new());
  size_t fed = 0;
  // Makes one step of progress: the next chunk, or the finalising once all is fed. It returns
  // false only when neither is left, which is what ends the loops below on input that never
  // completes.
  auto feed = [&] {
    if (fed < doc.size()) {
      size_t n = std::min(chunk(), doc.size() - fed);
      MIME_addRawData(d.get(), doc.data() + fed, n);
      fed += n;
      return true;
    }
    if (MIME_isFinalized(d.get())) return false;
    MIME_finalize(d.get());
    return true;
  };
  Result r;
  // The work is done by feed() in the condition. It stands last, so no chunk is added once the
  // document is initialised or bad.
  while (!MIME_isInitialized(d.get()) && !MIME_isBad(d.get()) && feed()) {
  }
  std::vector<char> buf(read_size);
  while (!MIME_isBad(d.get()) && MIME_nextPart(d.get())) {
    Part p;
    for (;;) {
      // Zero bytes alone does not mean the end: the part may be over, the document bad, or more
      // input needed. Only in the last case does feed() run, and the read is then tried again.
      size_t n = MIME_readPart(d.get(), buf.data(), buf.size());
      if (n > 0) {
        p.body.append(buf.data(), n);
      } else if (MIME_isEOP(d.get()) || MIME_isBad(d.get()) || !feed()) {
        break;
      }
    }
    // Read after the body and before the next MIME_nextPart, while the document still stands on
    // this part.
    p.header = str(MIME_getPartHeader(d.get()));
    p.content_type = str(MIME_getPartContentType(d.get()));
    p.ct_line = str(MIME_getPartContentTypeLine(d.get()));
    p.encoding = str(MIME_getPartEncoding(d.get()));
    p.id = str(MIME_getPartID(d.get()));
    p.charset = str(MIME_getPartCharset(d.get()));
    r.parts.push_back(p);
    // Goes on only from a part that ended properly in a document that has more to come; a bad or
    // cut-off part ends the walk here.
    if (MIME_isEOD(d.get()) || !MIME_isEOP(d.get())) break;
  }
  r.bad = MIME_isBad(d.get());
  r.eod = MIME_isEOD(d.get());
  r.doc_header = str(MIME_getDocHeader(d.get()));
  return r;
}

Chunker fixed(size_t n) {
  return [n] { return n; };
}

Chunker random_sizes(unsigned seed, size_t max) {
  // Copies of the returned callable share this generator, so a Chunker that is copied into a table
  // goes on with one sequence rather than restarting it.
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, max] {
    return std::uniform_int_distribution<size_t>(1, max)(*rng);
  };
}

std::string decode(const Part &p) {
  kavo::Ptr<MimeDecoder, MID_free> dec(MID_new(p.encoding.c_str()));
  // The body still carries the CRLF in front of the delimiter. The decoder holds that back, so the
  // result can be compared with the original file byte for byte.
  EXPECT_EQ(MID_addRawData(dec.get(), p.body.data(), p.body.size()), 1);
  MID_finalize(dec.get());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = MID_readData(dec.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(MID_isEOD(dec.get()), 1) << p.id;
  return out;
}

// ---- Documents made by python's email package ----

class MimeFixtureTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kavo::test::TempDir;
    ASSERT_EQ(kavo::test::write_mime_fixtures(dir_->path()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static kavo::test::TempDir *dir_;
};
kavo::test::TempDir *MimeFixtureTest::dir_ = nullptr;

TEST_P(MimeFixtureTest, PartsMatchPythonAtEveryChunking) {
  std::string doc = read_file(dir_->file(GetParam() + ".mime"));
  // The parse in one piece is the reference: it is checked against python's list first, and the
  // other splits are then only compared with it.
  Result ref = parse(doc, fixed(doc.size()), 4096);
  ASSERT_FALSE(ref.bad);
  EXPECT_TRUE(ref.eod);

  std::istringstream rows(read_file(dir_->file(GetParam() + ".parts")));
  std::string row;
  // Declared outside the loop because its final value is the number of python's rows, which must
  // equal our number of parts; otherwise surplus parts would go unnoticed.
  size_t i = 0;
  for (; std::getline(rows, row); ++i) {
    ASSERT_LT(i, ref.parts.size());
    std::istringstream fields(row);
    std::string type, encoding, id, file;
    std::getline(fields, type, '\t');
    std::getline(fields, encoding, '\t');
    std::getline(fields, id, '\t');
    std::getline(fields, file, '\t');
    const Part &p = ref.parts[i];
    EXPECT_EQ(p.content_type, type);
    EXPECT_EQ(p.encoding, encoding);
    EXPECT_EQ(p.id, id);
    // The empty line between header and body must be swallowed; if it were handed out as content,
    // the body would begin with CRLF.
    EXPECT_EQ(p.body.substr(0, 2) == "\r\n", false) << "separator leaked";
    EXPECT_EQ(decode(p), read_file(dir_->file(file))) << id;
  }
  EXPECT_EQ(i, ref.parts.size());
  EXPECT_EQ(ref.parts[0].charset, "utf-8");
  // The folded Content-Type comes joined, its folding blank kept.
  EXPECT_NE(ref.parts[1].ct_line.find("; name*0*="), std::string::npos);
  EXPECT_NE(ref.parts[1].ct_line.find(".bin"), std::string::npos);

  struct Split {
    const char *what;
    Chunker chunk;
    size_t read_size;
  } splits[] = {
      {"1-byte", fixed(1), 4096},
      {"4096", fixed(4096), 4096},
      {"random", random_sizes(1, 700), 4096},
      {"random reads", random_sizes(2, 5000), 77},
      {"tiny reads", fixed(3), 2},
  };
  // Chunks vary how input arrives and read sizes how output leaves; both must be invisible in the
  // parts and in the document header.
  for (const auto &s : splits) {
    Result r = parse(doc, s.chunk, s.read_size);
    EXPECT_FALSE(r.bad) << s.what;
    EXPECT_EQ(r.doc_header, ref.doc_header) << s.what;
    EXPECT_TRUE(r.parts == ref.parts) << s.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Python, MimeFixtureTest,
                         ::testing::Values("related", "preamble"));

TEST_P(MimeFixtureTest, DocumentFields) {
  std::string doc = read_file(dir_->file(GetParam() + ".mime"));
  DocPtr d(MIME_new());
  ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1);
  EXPECT_TRUE(MIME_isMultipart(d.get()));
  EXPECT_EQ(str(MIME_getDocContentType(d.get())), "multipart/related");
  EXPECT_EQ(str(MIME_getDocType(d.get())), "text/xml");
  EXPECT_EQ(str(MIME_getStart(d.get())), "<soap@kavo>");
  EXPECT_EQ(str(MIME_getBoundary(d.get())).substr(0, 3), "===");
  std::string header = str(MIME_getDocHeader(d.get()));
  // The text before the first delimiter is kept in the document header, so it must be found for
  // the "preamble" fixture and must be absent for the other.
  EXPECT_EQ(header.find("\r\nThis is a preamble.\r\n") != std::string::npos,
            GetParam() == "preamble");
}

// ---- Behaviour on hand-made documents ----

std::string multipart(const std::string &parts) {
  // The blank line here ends the document header, so `parts` has to start with its own delimiter
  // line.
  return "Content-Type: multipart/related; boundary=XYZ\r\n\r\n" + parts;
}

TEST(MimeTest, HeaderSplitInsideALineIsParsedOnceComplete) {
  DocPtr d(MIME_new());
  std::string a = "Content-Type: multipart/rel", b = "ated; boundary=XYZ\r\n";
  ASSERT_EQ(MIME_addRawData(d.get(), a.data(), a.size()), 1);
  // The line has no end yet, so nothing may be concluded from "multipart/rel"; the type is known
  // only when the rest of the line arrives.
  EXPECT_FALSE(MIME_isMultipart(d.get()));
  ASSERT_EQ(MIME_addRawData(d.get(), b.data(), b.size()), 1);
  // These 9 bytes are the empty line that ends the header and the first delimiter line, after
  // which the document counts as initialised.
  ASSERT_EQ(MIME_addRawData(d.get(), "\r\n--XYZ\r\n", 9), 1);
  EXPECT_TRUE(MIME_isMultipart(d.get()));
  EXPECT_TRUE(MIME_isInitialized(d.get()));
  EXPECT_EQ(str(MIME_getBoundary(d.get())), "XYZ");
}

TEST(MimeTest, VersionLines) {
  struct Case {
    std::string line;
    uint32_t major, minor;
  } cases[] = {
      {"MIME-Version: 1.(comment)2", 1, 2},
      {"MIME-Version : 2 . 3 (c)", 2, 3},
      {"mime-version: 4.5", 1, 0},
      {"MIME-Version: 1.x", 1, 0},
  };
  // Comments in parentheses and blanks around the dot are skipped, so "1.(comment)2" reads as 1.2.
  // The last two rows are not taken as versions and report 1.0.
  for (const auto &c : cases) {
    DocPtr d(MIME_new());
    std::string doc = c.line + "\r\nContent-Type: text/xml\r\n\r\n";
    ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1);
    uint32_t major, minor;
    MIME_getVersion(d.get(), &major, &minor);
    EXPECT_EQ(major, c.major) << c.line;
    EXPECT_EQ(minor, c.minor) << c.line;
    // Position 0 shows that the line stays in the header text as it was sent, whether or not a
    // version was read from it.
    EXPECT_EQ(str(MIME_getDocHeader(d.get())).find(c.line), 0u) << c.line;
  }
}

TEST(MimeTest, MultipartWithoutBoundaryIsBad) {
  for (std::string ct :
       {"multipart/related", "multipart/mixed; boundary=\"\""}) {
    // ERR_peek_error returns the oldest entry, so anything left in the queue would be taken for
    // this document's error.
    ERR_clear_error();
    // Registers the reason texts; without them ERR_reason_error_string has no text to return for
    // these codes.
    ERR_load_MIME_strings();
    DocPtr d(MIME_new());
    std::string doc = "Content-Type: " + ct + "\r\n\r\n";
    EXPECT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 0) << ct;
    EXPECT_TRUE(MIME_isBad(d.get()));
    EXPECT_STREQ(ERR_reason_error_string(ERR_peek_error()),
                 "boundary must be defined for a multipart document");
    // Being bad is final: even one harmless byte is refused afterwards.
    EXPECT_EQ(MIME_addRawData(d.get(), "x", 1), 0);
    ERR_clear_error();
  }
}

TEST(MimeTest, QuotedParametersLoseTheirQuotes) {
  DocPtr d(MIME_new());
  std::string doc =
      "Content-Type: Multipart/Related; boundary=\"b;1\"; "
      "type=\"application/xop+xml\"; start=\"<root@x>\"\r\n\r\n";
  ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1);
  EXPECT_TRUE(MIME_isMultipart(d.get()));
  // The semicolon inside the quotes is part of the value. Splitting at it would give the boundary
  // "b" and miss the real delimiters.
  EXPECT_EQ(str(MIME_getBoundary(d.get())), "b;1");
  EXPECT_EQ(str(MIME_getDocType(d.get())), "application/xop+xml");
  EXPECT_EQ(str(MIME_getStart(d.get())), "<root@x>");
  // The type is recognised whatever its case, yet it is reported in the sender's spelling.
  EXPECT_EQ(str(MIME_getDocContentType(d.get())), "Multipart/Related");
}

TEST(MimeTest, NonAsciiContentLineIsBad) {
  DocPtr d(MIME_new());
  std::string doc = "Content-Type: text/xml; name=\"caf\xc3\xa9\"\r\n\r\n";
  EXPECT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 0);
  EXPECT_TRUE(MIME_isBad(d.get()));
  DocPtr nul(MIME_new());
  // The length is given because the literal holds a NUL: 13 bytes, the NUL, "b" and two CRLFs make
  // 19. Without it the string would stop after the "a".
  std::string with_nul("Content-ID: a\0b\r\n\r\n", 19);
  EXPECT_EQ(MIME_addRawData(nul.get(), with_nul.data(), with_nul.size()), 0);
  ERR_clear_error();
}

// ---- A table of whole documents ----

constexpr size_t kCap = MIME_DEFAULT_MAX_HEADER_SIZE;
using kavo::test::folded_field;
using kavo::test::x_fields;

// A part header as real senders write them, padded with X- lines to
// exactly `bytes` bytes.
std::string realistic_part_header(size_t bytes) {
  std::string fields =
      "Content-Type: application/octet-stream;\r\n"
      "\tname=\"quarterly-report-" +
      std::string(60, 'r') +
      ".pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-ID: <report@example.org>\r\n"
      "Content-Description: the report as filed\r\n"
      "MIME-Version: 1.0\r\n";
  // `bytes` must not be smaller than the real fields, since the unsigned subtraction would wrap to
  // a huge padding.
  return fields + x_fields(bytes - fields.size());
}

const std::string kDocHead =
    "Content-Type: multipart/related; boundary=XYZ\r\n";

// A multipart document whose document header, from its Content-Type line
// to the empty line before the first delimiter, is exactly `bytes` bytes.
std::string doc_header_of(size_t bytes) {
  // The 2 is the CRLF of the empty line, which counts towards the document header. A part header
  // is measured without its empty line, so part_with_header takes its text at full size.
  return kDocHead + x_fields(bytes - kDocHead.size() - 2) +
         "\r\n--XYZ\r\n\r\nb\r\n--XYZ--\r\n";
}

// A part whose header is `header` and whose body is "b".
std::string part_with_header(const std::string &header) {
  return multipart("--XYZ\r\n" + header + "\r\nb\r\n--XYZ--\r\n");
}

// An X- field line, line end excluded, of `bytes` bytes.
std::string long_field(size_t bytes) {
  // "X-Long: " takes 8 bytes, so 999 gives 991 letters; fewer than 8 would wrap around.
  return "X-Long: " + std::string(bytes - 8, 'a');
}

// One row of the table. A good document is judged by its bodies and a bad one by `reason`, so each
// row fills only the fields that matter to it.
struct DocCase {
  const char *what;
  std::string doc;
  std::vector<std::string> bodies;  // when not bad
  bool bad = false;
  int reason = 0;  // queued when bad, unless 0
};

const std::vector<DocCase> &document_cases() {
  // Built once and never deleted, so the returned reference holds until the program ends. The
  // cut-line rows put a field name exactly 998 bytes into a line, as "X-" plus 996 letters or a
  // blank plus 997. If the rest were read as a line of its own, it would pass for a real header
  // field, so these documents must be bad.
  static const auto *cases = new std::vector<DocCase>{
      {"delimiters and the closing delimiter",
       multipart("--XYZ\r\n\r\nfirst\r\n--XYZ\r\n\r\nsecond\r\n--XYZ--\r\n"
                 "epilogue"),
       {"first\r\n", "second\r\n"}},
      {"a line that only begins with a delimiter is body",
       multipart("--XYZ\r\n\r\nfirst\r\n--XYZabc\r\n--XYZ-x\r\n--XYZ--x\r\n"
                 "--XYZ --\r\n--XYZ--\r\n"),
       {"first\r\n--XYZabc\r\n--XYZ-x\r\n--XYZ--x\r\n--XYZ --\r\n"}},
      {"a longer boundary does not end a signed part",
       "Content-Type: multipart/related; boundary=b1\r\n\r\n--b1\r\n"
       "Content-Type: text/plain\r\n\r\nsigned\r\n--b1X\r\n"
       "Content-Type: text/plain\r\n\r\nhidden\r\n--b1--\r\n",
       {"signed\r\n--b1X\r\nContent-Type: text/plain\r\n\r\nhidden\r\n"}},
      {"transport padding after delimiters",
       multipart("--XYZ \t\r\n\r\nfirst\r\n--XYZ\t\r\n\r\nsecond\r\n"
                 "--XYZ--  \r\n"),
       {"first\r\n", "second\r\n"}},
      {"closing delimiter at the end of the input",
       multipart("--XYZ\r\n\r\nfirst\r\n--XYZ--"),
       {"first\r\n"}},
      {"delimiter-like line in the preamble",
       "Content-Type: multipart/related; boundary=XYZ\r\n\r\npre\r\n"
       "--XYZabc\r\n--XYZ\r\n\r\nfirst\r\n--XYZ--\r\n",
       {"first\r\n"}},
      {"header line cut by the line window hides a field",
       multipart("--XYZ\r\nX-" + std::string(996, 'a') +
                 "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n"
                 "--XYZ--\r\n"),
       {},
       true,
       MIME_R_MIME_HEADER_LINE_TOO_LONG},
      {"continuation line cut by the line window",
       multipart("--XYZ\r\nX-Long: a\r\n " + std::string(997, 'b') +
                 "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n"
                 "--XYZ--\r\n"),
       {},
       true,
       MIME_R_MIME_HEADER_LINE_TOO_LONG},
      {"document header line cut by the line window",
       kDocHead + "X-" + std::string(996, 'a') +
           "Content-Type: text/plain\r\n\r\n--XYZ\r\n\r\nb\r\n--XYZ--\r\n",
       {},
       true,
       MIME_R_MIME_HEADER_LINE_TOO_LONG},
      {"longest header line the window holds",
       multipart("--XYZ\r\n" + long_field(999) +
                 "\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n"
                 "--XYZ--\r\n"),
       {"QUJD\r\n"}},
      {"body line longer than the window",
       multipart("--XYZ\r\nContent-Type: text/plain\r\n\r\n" +
                 std::string(3000, 'c') + "\r\n--XYZ--\r\n"),
       {std::string(3000, 'c') + "\r\n"}},
      {"overlong first body line without a separator",
       multipart("--XYZ\r\n" + std::string(3000, 'c') + "\r\n--XYZ--\r\n"),
       {std::string(3000, 'c') + "\r\n"}},
      {"part header of X- lines at the cap",
       part_with_header(x_fields(kCap)),
       {"b\r\n"}},
      {"part header of X- lines past the cap",
       part_with_header(x_fields(kCap + 1)),
       {},
       true,
       MIME_R_MIME_HEADER_TOO_LONG},
      {"folded field at the cap",
       part_with_header(folded_field(kCap)),
       {"b\r\n"}},
      {"folded field past the cap",
       part_with_header(folded_field(kCap + 1)),
       {},
       true,
       MIME_R_MIME_HEADER_TOO_LONG},
      {"document header at the cap", doc_header_of(kCap), {"b\r\n"}},
      {"document header past the cap",
       doc_header_of(kCap + 1),
       {},
       true,
       MIME_R_MIME_HEADER_TOO_LONG},
      {"realistic part header just under the cap",
       part_with_header(realistic_part_header(kCap - 1)),
       {"b\r\n"}},
  };
  return *cases;
}

bool mime_error_queued(int reason) {
  bool found = false;
  // Takes all entries out instead of stopping at the first match. The queue is empty afterwards,
  // so a second call for the same parse finds nothing.
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    if (int(ERR_GET_LIB(e)) == MIME_lib_error_code &&
        ERR_GET_REASON(e) == reason)
      found = true;
  return found;
}

TEST(MimeTest, DocumentTable) {
  ERR_load_MIME_strings();
  for (const DocCase &c : document_cases()) {
    // One byte cuts at all places, 7 falls across lines and is paired with 5-byte reads, 1000 lies
    // close to the length of the longest header lines, and the last size gives the document whole.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, c.doc.size()}) {
      ERR_clear_error();
      Result r = parse(c.doc, fixed(chunk), chunk == 7 ? 5 : 4096);
      EXPECT_EQ(r.bad, c.bad) << c.what << ", chunk " << chunk;
      if (c.bad) {
        if (c.reason != 0) {
          EXPECT_TRUE(mime_error_queued(c.reason)) << c.what;
        }
        // The parts of a bad document are not compared, because how many were delivered before the
        // error may depend on the chunking.
        continue;
      }
      EXPECT_TRUE(r.eod) << c.what;
      std::vector<std::string> bodies;
      for (const Part &p : r.parts) bodies.push_back(p.body);
      EXPECT_EQ(bodies, c.bodies) << c.what << ", chunk " << chunk;
    }
  }
  ERR_clear_error();
}

TEST(MimeTest, HeaderCapIsConfigurable) {
  std::string doc = part_with_header(x_fields(200));
  // The limit is inclusive: a header of 200 bytes passes with a cap of 200 and fails with 199.
  for (size_t cap : {size_t{199}, size_t{200}}) {
    DocPtr d(MIME_new());
    MIME_setMaxHeaderSize(d.get(), cap);
    // Succeeds for both caps, since the document header is short. The part header is measured only
    // when MIME_nextPart reads it, so the failure shows there.
    ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1) << cap;
    EXPECT_EQ(MIME_nextPart(d.get()), cap == 200 ? 1 : 0) << cap;
    EXPECT_EQ(MIME_isBad(d.get()), cap == 200 ? 0 : 1) << cap;
  }
  ERR_clear_error();
}

TEST(MimeTest, LongLinesComeInPiecesOf998) {
  DocPtr d(MIME_new());
  std::string pre = multipart("--XYZ\r\n\r\n");
  ASSERT_EQ(MIME_addRawData(d.get(), pre.data(), pre.size()), 1);
  ASSERT_EQ(MIME_nextPart(d.get()), 1);
  std::string body(5000, 'a');
  ASSERT_EQ(MIME_addRawData(d.get(), body.data(), body.size()), 1);
  std::vector<char> buf(998);
  // Five pieces of 998 make 4990 of the 5000 bytes. The last 10 have no line end and do not fill a
  // piece, so the read after the loop returns 0.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(MIME_readPart(d.get(), buf.data(), buf.size()), 998u) << i;
  EXPECT_EQ(MIME_readPart(d.get(), buf.data(), buf.size()), 0u);
  // The CRLF completes the waiting 10 bytes, which gives the 12 read below; the closing delimiter
  // then ends both the part and the document.
  ASSERT_EQ(MIME_addRawData(d.get(), "\r\n--XYZ--\r\n", 11), 1);
  MIME_finalize(d.get());
  EXPECT_EQ(MIME_readPart(d.get(), buf.data(), buf.size()), 12u);
  EXPECT_EQ(MIME_readPart(d.get(), buf.data(), buf.size()), 0u);
  EXPECT_TRUE(MIME_isEOP(d.get()));
  EXPECT_TRUE(MIME_isEOD(d.get()));
}

TEST(MimeTest, FinalisedRemainderWithoutLineEndIsOnePiece) {
  DocPtr d(MIME_new());
  std::string doc = "Content-Type: text/plain\r\n\r\n" + std::string(10, 'z');
  ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1);
  ASSERT_EQ(MIME_nextPart(d.get()), 1);
  char buf[64];
  // The 10 bytes are held because a line end could still follow; finalising settles that none
  // will, and they come out as they are.
  EXPECT_EQ(MIME_readPart(d.get(), buf, sizeof buf), 0u);
  MIME_finalize(d.get());
  EXPECT_EQ(MIME_readPart(d.get(), buf, sizeof buf), 10u);
  EXPECT_TRUE(MIME_isEOD(d.get()));
  EXPECT_FALSE(MIME_isBad(d.get()));
}

TEST(MimeTest, BoundaryTextInsideAnOverlongLineIsBody) {
  // A delimiter counts only at the start of a line. Here it stands 1200 bytes into one, behind the
  // first 998-byte piece, so a parser that took a later piece for a new line could be misled.
  std::string line = std::string(1200, 'q') + "--XYZ--\r\n";
  std::string doc = multipart("--XYZ\r\n\r\n" + line + "\r\n--XYZ--\r\n");
  for (size_t chunk : {size_t{1}, size_t{100}, doc.size()}) {
    Result r = parse(doc, fixed(chunk), 4096);
    ASSERT_EQ(r.parts.size(), 1u) << chunk;
    // The extra CRLF is the empty line before the real delimiter, which belongs to the body as
    // well.
    EXPECT_EQ(r.parts[0].body, line + "\r\n") << chunk;
    EXPECT_TRUE(r.eod);
  }
}

TEST(MimeTest, ReadsNeverSplitACrlf) {
  // With 4097 the line is 4095 letters and a CRLF, so a 4096-byte buffer would end between CR and
  // LF. The read stops at 4095 and the pair follows alone. With 4096 the whole line fits exactly.
  for (size_t len : {size_t{4097}, size_t{4096}}) {
    std::string line = std::string(len - 2, 'b') + "\r\n";
    std::string doc = multipart("--XYZ\r\n\r\n" + line + "--XYZ--\r\n");
    DocPtr d(MIME_new());
    ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1);
    ASSERT_EQ(MIME_nextPart(d.get()), 1);
    std::vector<char> buf(4096);
    size_t first = MIME_readPart(d.get(), buf.data(), buf.size());
    if (len == 4097) {
      EXPECT_EQ(first, 4095u);
      ASSERT_EQ(MIME_readPart(d.get(), buf.data(), buf.size()), 2u);
      EXPECT_EQ(std::string(buf.data(), 2), "\r\n");
    } else {
      EXPECT_EQ(first, 4096u);
    }
    EXPECT_EQ(MIME_readPart(d.get(), buf.data(), buf.size()), 0u);
    EXPECT_TRUE(MIME_isEOP(d.get()));
  }
}

TEST(MimeTest, OneByteReadsStillFinishTheBody) {
  std::string doc = multipart("--XYZ\r\n\r\nab\r\n\r\n--XYZ--\r\n");
  // A one-byte buffer can never take CR and LF together, so here the pair has to be split;
  // otherwise reads would return 0 for ever and the body would not finish.
  Result r = parse(doc, fixed(5), 1);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].body, "ab\r\n\r\n");
  EXPECT_TRUE(r.eod);
}

TEST(MimeTest, MissingClosingBoundaryMakesAFinalisedMultipartBad) {
  ERR_load_MIME_strings();
  std::string doc = multipart("--XYZ\r\n\r\nbody\r\n");
  // The body itself is complete; the document turns bad only because parse finalises it and no
  // closing delimiter can follow any more.
  Result r = parse(doc, fixed(doc.size()), 4096);
  EXPECT_TRUE(r.bad);
  EXPECT_STREQ(ERR_reason_error_string(ERR_peek_error()),
               "multipart document lacks end of document boundary");
  ERR_clear_error();
}

TEST(MimeTest, PartHeaderEndings) {
  struct Case {
    const char *what, *part, *body;
  } cases[] = {
      {"empty line", "Content-Type: text/plain\r\n\r\nbody\r\n", "body\r\n"},
      {"blank-only line skipped whole",
       "Content-Type: text/plain\r\n  \t\r\nb\r\n", "b\r\n"},
      {"no separator", "Content-Type: text/plain\r\nbody line\r\n",
       "body line\r\n"},
      {"no header", "\r\nbody\r\n", "body\r\n"},
      {"empty part", "", ""},
  };
  // A header ends at an empty line, at a line of blanks, which is dropped, or at the first line
  // that is no field, which already is body. Two delimiters with nothing between them still make
  // one part with an empty body.
  for (const auto &c : cases) {
    std::string doc =
        multipart(std::string("--XYZ\r\n") + c.part + "--XYZ--\r\n");
    for (size_t chunk : {size_t{1}, doc.size()}) {
      Result r = parse(doc, fixed(chunk), 4096);
      ASSERT_EQ(r.parts.size(), 1u) << c.what;
      EXPECT_EQ(r.parts[0].body, c.body) << c.what << " chunk " << chunk;
      EXPECT_FALSE(r.bad) << c.what;
    }
  }
}

TEST(MimeTest, FoldedPartHeaderArrivingLaterIsJoined) {
  std::string doc = multipart(
      "--XYZ\r\nContent-Type: text/plain;\r\n\tcharset=\"latin1\"\r\n"
      "X-Other: 1\r\n\r\nbody\r\n--XYZ--\r\n");
  // Small chunks can stop just after "text/plain;" and its CRLF. The field is not finished there,
  // because the next line may begin with a blank and continue it.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, doc.size()}) {
    Result r = parse(doc, fixed(chunk), 4096);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].charset, "latin1") << chunk;
    EXPECT_EQ(r.parts[0].ct_line,
              "Content-Type: text/plain;\tcharset=\"latin1\"");
    // Joining removes the CRLF inside the folded field and keeps its tab; the CRLF that ends each
    // complete field stays.
    EXPECT_EQ(
        r.parts[0].header,
        "Content-Type: text/plain;\tcharset=\"latin1\"\r\nX-Other: 1\r\n");
    EXPECT_EQ(r.parts[0].body, "body\r\n");
  }
}

TEST(MimeTest, SinglePartDocumentRereadsItsHeader) {
  std::string doc =
      "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"x\"\r\n"
      "\r\n<a/>\r\n";
  for (size_t chunk : {size_t{1}, doc.size()}) {
    // Without a multipart type the whole document is one part, which takes its type and charset
    // from the document's own Content-Type line. What follows that line, SOAPAction and the empty
    // line included, is expected as body.
    Result r = parse(doc, fixed(chunk), 4096);
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].content_type, "text/xml");
    EXPECT_EQ(r.parts[0].charset, "utf-8");
    EXPECT_EQ(r.parts[0].body, "SOAPAction: \"x\"\r\n\r\n<a/>\r\n");
    EXPECT_TRUE(r.eod);
    EXPECT_FALSE(r.bad);
  }
}

TEST(MimeTest, FieldsOfAPartHeader) {
  std::string doc = multipart(
      "--XYZ\r\nContent-Type: image/png; name=\"a b.png\" (c)\r\n"
      "Content-Transfer-Encoding: Base64\r\nContent-ID: <p1@x>\r\n"
      "Content-Description: two words\r\nContent-Length: 42\r\n"
      "MIME-Version: 1.0\r\n\r\nQQ==\r\n--XYZ--\r\n");
  DocPtr d(MIME_new());
  ASSERT_EQ(MIME_addRawData(d.get(), doc.data(), doc.size()), 1);
  ASSERT_EQ(MIME_nextPart(d.get()), 1);
  // The state is BODY before anything has been read: MIME_nextPart has already consumed the
  // complete part header, so the fields below are available.
  EXPECT_EQ(MIME_getPartState(d.get()), MIME_PART_BODY);
  EXPECT_EQ(str(MIME_getPartContentType(d.get())), "image/png");
  EXPECT_EQ(str(MIME_getPartName(d.get())), "a b.png");
  EXPECT_EQ(str(MIME_getPartEncoding(d.get())), "Base64");
  EXPECT_EQ(str(MIME_getPartID(d.get())), "<p1@x>");
  EXPECT_EQ(str(MIME_getPartDescription(d.get())), "two words");
  EXPECT_EQ(MIME_getPartSize(d.get()), 42u);
  // Compared with nullptr directly, because an absent parameter must be null and not an empty
  // string.
  EXPECT_EQ(MIME_getPartCharset(d.get()), nullptr);
}

TEST(MimeTest, NothingIsAcceptedAfterFinalize) {
  DocPtr d(MIME_new());
  MIME_finalize(d.get());
  EXPECT_EQ(MIME_addRawData(d.get(), "x", 1), 0);
  // An empty finalised document still offers one part, without content, and reaches its end
  // cleanly through the usual calls.
  EXPECT_EQ(MIME_nextPart(d.get()), 1);
  char buf[8];
  EXPECT_EQ(MIME_readPart(d.get(), buf, sizeof buf), 0u);
  EXPECT_TRUE(MIME_isEOD(d.get()));
}

TEST(CtypeTest, Matches) {
  struct Case {
    const char *value;
    int expected;
  } cases[] = {
      {"  Text/XML; charset=utf-8", 1},
      {"text/xml", 1},
      {"text/xml  ", 1},
      {"text/xml ;x=y", 1},
      {"text/xmlx", 0},
      {"text / xml", 0},
      {"text/html", 0},
      {"", 0},
      {"text/", 0},
  };
  // Case, outer blanks and parameters do not matter, but the subtype must match as a whole:
  // "text/xmlx" fails, and so do blanks around the slash.
  for (const auto &c : cases)
    EXPECT_EQ(CTYPE_matches(c.value, "text", "xml"), c.expected) << c.value;
}

// ---- python's reading of every document of the corpus ----

std::string lower_or_dash(const std::string &text) {
  // The text str gives for a missing field becomes "-", so that a row never has to hold a null.
  if (text == "(null)") return "-";
  std::string out = text;
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // may hold for bytes above 127.
  for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Our reading of a document in the terms of mime_parts.py.
std::vector<std::string> our_rows(const std::string &doc) {
  Result r = parse(doc, fixed(doc.size()), 4096);
  std::vector<std::string> rows;
  for (const Part &p : r.parts) {
    std::string body = p.body;
    // Our bodies keep the CRLF in front of the delimiter. Exactly one is removed, so "b\r\n\r\n"
    // becomes "b\r\n" and real blank lines still count.
    if (body.ends_with("\r\n")) body.resize(body.size() - 2);
    // Size and digest stand for the content, which keeps each part on one line even when the body
    // is binary.
    rows.push_back(lower_or_dash(p.content_type) + "\t" +
                   lower_or_dash(p.encoding) + "\t" +
                   std::to_string(body.size()) + "\t" + sha256_hex(body));
  }
  return rows;
}

bool is_multipart(const std::string &doc) {
  DocPtr d(MIME_new());
  MIME_addRawData(d.get(), doc.data(), doc.size());
  MIME_finalize(d.get());
  // Judges the headers only, as no part has been read yet; a document that passes here can still
  // turn bad later.
  return MIME_isMultipart(d.get()) && !MIME_isBad(d.get());
}

// The multipart documents of the fuzz corpus, of python's fixtures and of
// the document table that we accept.
std::map<std::string, std::string> corpus(const kavo::test::TempDir &dir) {
  std::map<std::string, std::string> docs;
  std::string fuzz = kavo::test::source_dir() + "/tests/fuzz/corpus/mime";
  for (const auto &e : std::filesystem::directory_iterator(fuzz)) {
    // Two leading bytes choose the fuzzer's chunking.
    std::string doc = read_file(e.path()).substr(2);
    // The prefix keeps equal names from the three sources apart; without it one document would
    // replace another in the map.
    docs["fuzz " + e.path().filename().string()] = doc;
  }
  EXPECT_EQ(kavo::test::write_mime_fixtures(dir.path()), 0);
  for (const char *name : {"related", "preamble"})
    docs[std::string("python ") + name] =
        read_file(dir.file(std::string(name) + ".mime"));
  for (const DocCase &c : document_cases())
    if (!c.bad) docs[std::string("table ") + c.what] = c.doc;
  // Keeps what we accept to the end. The full parse is needed besides is_multipart, because an
  // overlong part header or a missing closing delimiter shows only while parts are read.
  std::erase_if(docs, [](const auto &d) {
    return !is_multipart(d.second) ||
           parse(d.second, fixed(d.second.size()), 4096).bad;
  });
  return docs;
}

// A part boundary, header or encoding that python's email package reads
// differently would let the file rebuilt for a backend say something else
// than what the signature was checked against.
TEST(MimeCorpus, PythonReadsTheSamePartsInEveryDocument) {
  kavo::test::TempDir dir;
  std::map<std::string, std::string> docs = corpus(dir);
  // The comparison below loops over the documents and would pass with none at all, so a nearly
  // empty corpus must fail here.
  ASSERT_GE(docs.size(), 10u);
  std::map<std::string, std::string> by_file;
  std::string cmd = "python3 '" + kavo::test::source_dir() +
                    "/tests/proxylib/soap/mime_parts.py'";
  int n = 0;
  for (const auto &[name, doc] : docs) {
    // Numbered files keep the document names, which contain blanks, off the command line; by_file
    // leads from the path back to the name. One python run then serves all documents.
    std::string file = dir.file("doc" + std::to_string(n++));
    kavo::test::write_file(file, doc);
    by_file[file] = name;
    cmd += " '" + file + "'";
  }
  std::map<std::string, std::vector<std::string>> theirs;
  kavo::test::ProgramRun run = kavo::test::run_shell(cmd);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream rows(run.out);
  std::string current;
  for (std::string row; std::getline(rows, row);) {
    // The output is a "doc " line with the path, followed by one row for each part of that
    // document.
    if (row.starts_with("doc ")) {
      current = by_file[row.substr(4)];
      // Creates the entry even if no row follows, so a document in which python finds no parts
      // differs from one it never reported.
      theirs[current];
    } else {
      theirs[current].push_back(row);
    }
  }
  for (const auto &[name, doc] : docs) {
    ASSERT_TRUE(theirs.count(name)) << name;
    EXPECT_EQ(our_rows(doc), theirs[name]) << name;
  }
}

}  // namespace
