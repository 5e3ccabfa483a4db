// The record lines and chain step of the log module, checked against the
// chain step made through the ASN.1 templates, for previous values of every
// DER length form; and the file offset it counts for the hash report.
#include "chaind/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/asn1_types.h"
#include "core/xxxcode.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::asn1::ImprintPtr;

std::string der_of(const ASN1MessageImprint *imprint) {
  unsigned char *der = nullptr;
  int len = i2d_ASN1MessageImprint(imprint, &der);
  std::string out(reinterpret_cast<char *>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  return out;
}

std::string b64(const std::string &bytes) {
  std::string out(UTIL_BASE64_ENCODED_LEN(bytes.size()), '\0');
  out.resize(UTIL_base64EncodeBlock(out.data(), bytes.data(), bytes.size()));
  return out;
}

// The chain step as the format defines it, through the ASN.1 templates.
std::string reference_step(const std::string &previous_der,
                           const std::string &message) {
  const unsigned char *p =
      reinterpret_cast<const unsigned char *>(previous_der.data());
  ImprintPtr previous(d2i_ASN1MessageImprint(
      nullptr, &p, static_cast<long>(previous_der.size())));
  ImprintPtr current(
      UTIL_hashBytes(EVP_sha512(), message.data(), message.size()));
  kavo::asn1::LinkingStepPtr step(ASN1LinkingStep_new());
  if (!previous || !current || !step) return {};
  ASN1MessageImprint_free(step->previousHash);
  ASN1MessageImprint_free(step->currentHash);
  step->previousHash = previous.release();
  step->currentHash = current.release();
  ImprintPtr next(UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1LinkingStep),
                                       EVP_sha512(), step.get()));
  return next ? der_of(next.get()) : std::string();
}

// An imprint whose digest has n bytes (longer than any real one, to reach
// the long DER length forms).
std::string imprint_with_digest_size(size_t n) {
  ImprintPtr imprint(UTIL_hashBytes(EVP_sha512(), "", 0));
  std::string digest(n, '\x5a');
  ASN1_OCTET_STRING_set(imprint->hashedMessage,
                        reinterpret_cast<const unsigned char *>(digest.data()),
                        static_cast<int>(n));
  return der_of(imprint.get());
}

std::string field(const std::string &line, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = line.find(' ', start) + 1;
  return line.substr(start, line.find(' ', start) - start);
}

class LogfileTest : public ::testing::Test {
 protected:
  // Makes previous_der the chain value the way a restart finds it.
  void continue_from(const std::string &previous_der) {
    log_.reset_chain_value();
    std::string log = dir_.file("chainbook");
    kavo::test::write_file(log + ".0", "# " + b64(previous_der) + " - -\n");
    ASSERT_EQ(log_.findPreviousHash(log.c_str()), 1);
  }

  kavo::test::TempDir dir_;
  kavo::chaind::LogFile log_;
};

TEST_F(LogfileTest, ChainStepMatchesTheAsn1EncodingForEveryLengthForm) {
  ImprintPtr sha1(UTIL_hashBytes(EVP_sha1(), "x", 1));
  ImprintPtr sha512(UTIL_hashBytes(EVP_sha512(), "x", 1));
  struct Case {
    const char *name;
    std::string previous;
  };
  const Case cases[] = {
      {"SHA-1 previous: short length", der_of(sha1.get())},
      {"SHA-512 previous: one length byte", der_of(sha512.get())},
      {"long previous: two length bytes", imprint_with_digest_size(300)},
  };
  const std::vector<std::string> messages = {"m", std::string(1000, 'q'),
                                             std::string(70000, '\x01')};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    continue_from(c.previous);
    std::string previous = c.previous;
    std::string lines;
    for (const std::string &message : messages) {
      size_t start = lines.size();
      auto chain = log_.append_record_line(
          lines, reinterpret_cast<const unsigned char *>(message.data()),
          message.size(), 1700000000);
      ASSERT_TRUE(chain);
      std::string line = lines.substr(start);
      std::string expected = reference_step(previous, message);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(lines.substr(chain->offset, chain->length), b64(expected));
      EXPECT_EQ(line,
                ". " + b64(expected) + " " + b64(message) + " 1700000000\n");
      previous = expected;
    }
  }
}

TEST_F(LogfileTest, GenesisIsTheImprintOfNothing) {
  ASSERT_TRUE(log_.start_chain_from_genesis());
  std::string lines;
  auto chain = log_.append_record_line(
      lines, reinterpret_cast<const unsigned char *>("a"), 1, 0);
  ASSERT_TRUE(chain);
  ImprintPtr genesis(UTIL_hashBytes(EVP_sha512(), nullptr, 0));
  EXPECT_EQ(field(lines, 1), b64(reference_step(der_of(genesis.get()), "a")));
}

TEST_F(LogfileTest, OffsetCountsEveryByteWrittenToTheCurrentFile) {
  kavo::Fd fd(open(dir_.file("log").c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  int raw = fd.get();
  log_.set_file(std::move(fd));
  EXPECT_EQ(log_.offset(), 0);
  ASSERT_EQ(log_.writeToLog("first line\n", -1), 0);
  ASSERT_EQ(log_.writeToLog("second\n", 7), 0);
  EXPECT_EQ(log_.offset(), 18);
  EXPECT_EQ(lseek(raw, 0, SEEK_CUR), 18);
  log_.set_file(kavo::Fd(open(dir_.file("log2").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
  ASSERT_GE(log_.fd(), 0);
  EXPECT_EQ(log_.offset(), 0);  // a new file starts at 0
  // The file before is closed once another takes its place.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
  log_.set_file(kavo::Fd());
}

// A line whose write fails is not in the file, so the chain goes on from
// the last line that is: the next line continues the value before it.
TEST_F(LogfileTest, AFailedWriteTakesTheChainBackToTheLastLineWritten) {
  ASSERT_TRUE(log_.start_chain_from_genesis());
  log_.set_file(kavo::Fd(open("/dev/full", O_WRONLY | O_CLOEXEC)));
  ASSERT_GE(log_.fd(), 0);
  std::string lost;
  ASSERT_TRUE(log_.append_record_line(
      lost, reinterpret_cast<const unsigned char *>("lost"), 4, 0));
  EXPECT_EQ(log_.writeToLog(lost.data(), static_cast<ssize_t>(lost.size())),
            -1);
  EXPECT_EQ(log_.offset(), 0);
  std::string kept;
  ASSERT_TRUE(log_.append_record_line(
      kept, reinterpret_cast<const unsigned char *>("kept"), 4, 0));
  ImprintPtr genesis(UTIL_hashBytes(EVP_sha512(), nullptr, 0));
  EXPECT_EQ(field(kept, 1), b64(reference_step(der_of(genesis.get()), "kept")));
  log_.set_file(kavo::Fd());
}

// What a restart recovers from the rotated files: the last usable line of
// the first file (in number order) that has one, whatever its mark; the
// search gives up after three missing numbers in a row.
TEST_F(LogfileTest, PreviousHashComesFromTheNewestRotatedFileWithAValue) {
  auto value_of = [](const char *text) {
    ImprintPtr imprint(UTIL_hashBytes(EVP_sha512(), text, strlen(text)));
    return b64(der_of(imprint.get()));
  };
  const std::string a = value_of("a"), b = value_of("b");
  const std::string long_message(700, 'm');
  struct Case {
    const char *what;
    std::vector<std::pair<int, std::string>> files;  // number, content
    std::string expected;                            // empty: none found
  } cases[] = {
      {"a reported last line still counts",
       {{0, "# " + a + " - -\n. " + a + " bW0= 1\n! " + b + " bW0= 2\n"}},
       b},
      {"only a start line", {{0, "# " + a + " - -\n"}}, a},
      {"a long line is judged by its start",
       {{0, ". " + a + " " + long_message + " 1\n. " + b + " " + long_message +
                " 2\n"}},
       b},
      {"newest file first",
       {{0, "# " + a + " - -\n"}, {1, "# " + b + " - -\n"}},
       a},
      {"a file without a value is passed over",
       {{0, "no chain here\n"}, {1, "# " + b + " - -\n"}},
       b},
      {"two numbers missing", {{2, "# " + b + " - -\n"}}, b},
      {"three numbers missing", {{3, "# " + b + " - -\n"}}, ""},
      // A crash can leave the end of a file filled with zero bytes, here
      // right where a piece of a long line ends.
      {"a zero-filled tail after a long line",
       {{0, ". " + a + " bW0= 1\n. " + b + " " +
                std::string(511 - 3 - b.size(), 'm') + std::string(600, '\0')}},
       a},
      {"a line with a NUL is not the start of the next one",
       {{0, "# " + a + " - -\n. " + a + " bW0=" + std::string(1, '\0') +
                " 1\n. " + b + " bW0= 2\n"}},
       b},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kavo::test::TempDir dir;
    std::string log = dir.file("chainbook");
    for (const auto &[n, content] : c.files)
      kavo::test::write_file(log + "." + std::to_string(n), content);
    kavo::chaind::LogFile logfile;
    int found = logfile.findPreviousHash(log.c_str());
    EXPECT_EQ(found, c.expected.empty() ? 0 : 1);
    if (found != 1) continue;
    // The recovered value is what the next start line carries.
    kavo::Fd fd(open(dir.file("current").c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    logfile.set_file(std::move(fd));
    EXPECT_EQ(logfile.writeLogStart(), 0);
    logfile.set_file(kavo::Fd());
    EXPECT_EQ(kavo::test::read_file(dir.file("current")),
              "# " + c.expected + " - -\n");
  }
}

}  // namespace
