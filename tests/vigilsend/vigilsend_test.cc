// vigilsend run for real: what the monitoring listener receives, read back
// with the project's decoder and with openssl asn1parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/monitor_listener.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"
#include "tests/vigilsend/received.h"

namespace {

using kavo::test::decode_message;
using kavo::test::MonitorListener;
using kavo::test::run_capture;

// Each test starts the real program as a child process against a MonitorListener on a socket in
// the fixture's temporary directory, then checks exit status, both output streams and what
// arrived. The listener is created before the program runs, so the name is there to send to. A
// delivered datagram is read by two independent routes, decode_message for type and parameters and
// asn1parse for the raw structure. Refusals compare status and error text, then ask the same
// listener that nothing came.
const std::string kProgram = VIGILSEND_PATH;

// The program prints the name it was started with, so the text is built from the same path that
// run_capture is given.
std::string usage() {
  return "Usage: " + kProgram +
         " <socket name> <msg. type> <variable list>\n"
         "Where variable list consists of triples:\n"
         "\t<variable ID> <variable type> <value>\n"
         "Variable type is either S or I\n";
}

// openssl asn1parse's lines without offsets and lengths:
// "<depth> <kind>[:<value>]", one per element.
std::vector<std::string> asn1parse(const std::string &der) {
  kavo::test::TempDir dir;
  kavo::test::write_file(dir.file("m.der"), der);
  auto run = run_capture({"/usr/bin/openssl", "asn1parse", "-inform", "DER",
                          "-in", dir.file("m.der")});
  // A fatal ASSERT needs a void function; here a failure is recorded and the lines found so far
  // are still returned, possibly none.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = run.out.substr(start, end - start);
    size_t d = line.find("d=");
    // Searching from " l=" skips the offset and header length. In "2:d=1  hl=2 l=   1 prim:
    // INTEGER      :01" the match is the one after "prim", and the result is "1 INTEGER:01".
    // Without " l=" the search starts at npos, finds nothing, and the line is skipped.
    size_t kind = line.find(": ", line.find(" l="));
    if (d == std::string::npos || kind == std::string::npos) continue;
    std::string text = line.substr(kind + 2);
    size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    // Names are padded with blanks up to the value; without this trim no expected text would
    // match.
    name.erase(name.find_last_not_of(' ') + 1);
    std::string depth = line.substr(d + 2, line.find(' ', d) - d - 2);
    lines.push_back(depth + " " + name +
                    (colon == std::string::npos ? "" : text.substr(colon)));
  }
  return lines;
}

class VigilsendTest : public ::testing::Test {
 protected:
  kavo::test::TempDir dir_;
  // Built from dir_, so dir_ must stay declared above it.
  std::string socket_ = dir_.file("monitor.sock");
};

TEST_F(VigilsendTest, SendsTheMessageOfItsArguments) {
  struct Case {
    const char *what;
    std::vector<std::string> args;  // after the socket name
    long type;
    std::vector<std::string> params;
    std::string der_hex;  // when the bytes are known
  } cases[] = {
      {"no parameters", {"2"}, 2, {}, "30050201023000"},
      {"one integer",
       {"1", "4", "I", "17"},
       1,
       {"4 I 17"},
       "300d020101300830060201040201"
       "11"},
      {"one string",
       {"3", "30", "S", "abc"},
       3,
       {"30 S abc"},
       "300f020103300a30080201"
       "1e0403616263"},
      {"lower-case types, kept in order",
       {"1", "30", "s", "abc", "4", "i", "17", "30", "S", "again"},
       1,
       {"30 S abc", "4 I 17", "30 S again"},
       ""},
      {"integer text that is no number",
       {"1", "4", "I", "many"},
       1,
       {"4 I 0"},
       ""},
      {"negative value, numbers after blanks",
       {" 1", " 4", "I", "-5"},
       1,
       {"4 I -5"},
       ""},
      {"blanks and an empty value",
       {"3", "31", "S", "two words", "30", "S", ""},
       3,
       {"31 S two words", "30 S "},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh listener for each case, gone at the end of the iteration, so the next can use the
    // same name.
    MonitorListener listener(socket_);
    std::vector<std::string> args{kProgram, socket_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_capture(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    auto der = listener.next();
    ASSERT_TRUE(der);
    auto message = decode_message(*der);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, c.type);
    EXPECT_EQ(message->params, c.params);
    // An empty der_hex skips the byte check. For "4 I 17", 30 0d wraps 02 01 01 (the type), 30 08
    // the list and 30 06 the pair 02 01 04 and 02 01 11, hex 11 being 17.
    if (!c.der_hex.empty()) {
      EXPECT_EQ(
          kavo::test::hex(reinterpret_cast<const unsigned char *>(der->data()),
                          der->size()),
          c.der_hex);
    }
    // An independent reader sees one whole message.
    auto parsed = asn1parse(*der);
    ASSERT_FALSE(parsed.empty());
    EXPECT_EQ(parsed[0], "0 SEQUENCE");
  }
}

TEST_F(VigilsendTest, AsnParseSeesTheMessageStructure) {
  MonitorListener listener(socket_);
  auto run = run_capture(
      {kProgram, socket_, "1", "4", "I", "-5", "550", "S", "f_org1_x"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto der = listener.next();
  ASSERT_TRUE(der);
  // Each variable is its own sequence at depth 2. 550 is hex 0226 and takes two bytes. Comparing
  // the whole list also catches an extra element.
  std::vector<std::string> expected = {
      "0 SEQUENCE", "1 INTEGER:01",   "1 SEQUENCE",
      "2 SEQUENCE", "3 INTEGER:04",   "3 INTEGER:-05",
      "2 SEQUENCE", "3 INTEGER:0226", "3 OCTET STRING:f_org1_x",
  };
  EXPECT_EQ(asn1parse(*der), expected);
}

// Nothing reaches the listener in any of these.
TEST_F(VigilsendTest, RefusalsSendNothing) {
  std::string long_socket = dir_.path() + "/";
  // Fills the name to exactly MOPO_MAX_PATH characters. The directory part must be shorter than
  // that, or the unsigned subtraction wraps.
  long_socket += std::string(MOPO_MAX_PATH - long_socket.size(), 's');
  // A value this long makes a datagram larger than a socket takes.
  std::string huge(120000, 'v');
  struct Case {
    const char *what;
    std::string listen_at;
    std::vector<std::string> args;  // after the program
    // 100 goes with the usage text for a wrong argument count, 1 with a bad type or a failed send.
    int status;
    std::string err;  // the whole text, or its start when it ends in "*"
  } cases[] = {
      {"socket name only", socket_, {socket_}, 100, usage()},
      {"incomplete triple", socket_, {socket_, "1", "4", "I"}, 100, usage()},
      {"unknown type",
       socket_,
       {socket_, "1", "4", "X", "1"},
       1,
       "Invalid variable type: X\n"},
      {"type of two letters",
       socket_,
       {socket_, "1", "4", "SS", "x"},
       1,
       "Invalid variable type: SS\n"},
      {"bad triple after a good one",
       socket_,
       {socket_, "1", "4", "I", "1", "5", "Y", "2"},
       1,
       "Invalid variable type: Y\n"},
      {"no listener at the name",
       socket_,
       {dir_.file("nobody.sock"), "1"},
       1,
       "Cannot send message (No such file or directory*"},
      // Cut to the address's room, the name would be the listener's.
      {"name longer than the address holds",
       long_socket,
       {long_socket + "x", "1", "4", "I", "1"},
       1,
       "Cannot send message (pathname too long)\n"},
      {"message larger than a datagram",
       socket_,
       {socket_, "3", "31", "S", huge, "31", "S", huge},
       1,
       "Cannot send message (Message too long*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MonitorListener listener(c.listen_at);
    std::vector<std::string> args{kProgram};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_capture(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    if (!c.err.empty() && c.err.back() == '*') {
      // rfind from position 0 can match only at the start, so this is a prefix test; the text
      // after the system's error message is left open.
      EXPECT_EQ(run.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u)
          << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    // Asked after the program has ended, when anything it sent would already be queued.
    EXPECT_TRUE(listener.nothing_before_mark());
  }
}

}  // namespace
