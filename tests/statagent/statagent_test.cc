// statagent run for real on a configuration tree with certificates and
// producers, its syslog lines captured in private namespaces; and its line
// handed to vigilsend the way a monitoring script does.
#include <syslog.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ktree.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/monitor_listener.h"
#include "tests/support/nstest.h"
#include "tests/support/pki.h"
#include "tests/support/run_capture.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/testsupport.h"
#include "tests/vigilsend/received.h"

namespace {

using kavo::test::run_capture;

const std::string kProgram = STATAGENT_PATH;
// Branches of the tree, relative to its root. The program's items for the first are numbered from
// 550, those for the second from 50.
constexpr const char *kCerts = "proxy/certs/current";
constexpr const char *kProducers = "proxy/producers/producers";

// What a producer's adapter_state field holds.
struct State {
  std::optional<long> value;  // written as an integer
  std::string raw;            // else written as this text (none when empty)
};

// A producer or certificate and the item value it should give (none: it
// is refused).
struct Entry {
  std::string name;
  std::optional<std::string> value;
};

// "p" and the number: the producers the tests make.
std::string producer_name(int i) {
  std::string name = "p";
  name += std::to_string(i);
  return name;
}

// What one run of the program left behind. The status stays -1 until a run has filled it in.
struct Outcome {
  int status = -1;
  std::string out;
  std::vector<std::string> log;  // syslog messages
};

// Each test builds a tree under a temporary top directory, runs the program on it and compares the
// printed line with one computed from the same entries. The expected order is read back from the
// tree, so no test depends on how the file system sorts names.
class StatagentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global to the process. It is reset before and after each test, so that state of
    // one test's root does not carry over to the next.
    KTREE_root_initialized = 0;
    ERR_load_KTREE_strings();
    root_ = top_.make_dir("etc/kavo");
    tree_ = KTREE_new(root_.c_str());
    ASSERT_NE(tree_, nullptr);
    key_ = kavo::test::pki::test_key("statagent");
  }
  void TearDown() override {
    KTREE_free(tree_);
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }

  // Adds a certificate; the value of its item.
  std::string add_cert(const std::string &file, long serial = 1) {
    // Subject and key are the same for each certificate. The serial is what makes two of them
    // differ, and with them their fingerprints, so a mix-up of items would show.
    kavo::test::pki::CertSpec spec;
    spec.subject = {kavo::test::pki::common_name("org")};
    spec.key = key_.get();
    spec.serial = serial;
    auto cert = kavo::test::pki::make_cert(spec);
    EXPECT_EQ(KTREE_writeCert(tree_, (std::string(kCerts) + "/" + file).c_str(),
                              cert.get()),
              1);
    std::string der = kavo::test::pki::der_of(cert.get());
    // The fingerprint is the SHA-1 of the DER form. Its 20 bytes become 28 base64 characters, and
    // the NUL that EVP_EncodeBlock adds makes 29.
    unsigned char digest[20];
    EVP_Q_digest(nullptr, "SHA1", nullptr, der.data(), der.size(), digest,
                 nullptr);
    unsigned char b64[29];
    EVP_EncodeBlock(b64, digest, sizeof digest);
    return reinterpret_cast<char *>(b64);
  }
  // A state with neither a number nor a text creates the producer's branch without an
  // adapter_state field.
  void add_producer(const std::string &name, const State &state) {
    std::string branch = std::string(kProducers) + "/" + name;
    ASSERT_EQ(KTREE_createBranch(tree_, branch.c_str()), 1);
    std::string field = branch + "/adapter_state";
    if (state.value) {
      ASSERT_EQ(KTREE_writeInt(tree_, field.c_str(), *state.value), 1);
    } else if (!state.raw.empty()) {
      ASSERT_EQ(KTREE_writeString(tree_, field.c_str(), state.raw.c_str()), 1);
    }
  }
  // The names of a branch in the order the tree lists them, which is the
  // order of the items.
  std::vector<std::string> listed(const char *branch) {
    // Works on a duplicate, because KTREE_forward moves the handle and tree_ has to stay at the
    // root for later calls.
    KTree *t = KTREE_dup(tree_);
    std::vector<std::string> names;
    // A branch that cannot be entered gives an empty list; the error this leaves is cleared below.
    if (KTREE_forward(t, branch)) {
      STACK_OF(OPENSSL_STRING) *list = KTREE_getFileList(t);
      for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i)
        names.push_back(sk_OPENSSL_STRING_value(list, i));
      KTREE_freeStringList(list);
    }
    KTREE_free(t);
    ERR_clear_error();
    return names;
  }
  // The expected line: the entries' items in listing order, numbered
  // without gaps.
  std::string line_of(const std::vector<Entry> &certs,
                      const std::vector<Entry> &producers) {
    std::string line;
    auto append = [&](const char *branch, const std::vector<Entry> &entries,
                      int number) {
      std::map<std::string, std::optional<std::string>> by_name;
      for (const auto &e : entries) by_name[e.name] = e.value;
      for (const auto &name : listed(branch)) {
        // at() throws for a listed name the test did not declare, so a stray file cannot pass
        // unnoticed.
        const auto &value = by_name.at(name);
        // Skipped before number is raised, so a refused entry leaves no gap: with the second of
        // three refused, the items are 50 and 51.
        if (!value) continue;
        line += ' ';
        line += std::to_string(number++);
        line += " S ";
        line += *value;
      }
    };
    // Certificates come first although their numbers are higher. Every item starts with a blank,
    // so the line does too, and without items it is just the line break.
    append(kCerts, certs, 550);
    append(kProducers, producers, 50);
    return line + "\n";
  }

  Outcome run() {
    // The body runs apart from this process, so variables set there would not reach the test.
    // Status, output and log messages go through files in result_ instead.
    kavo::test::expect_in_namespaces([&] {
      kavo::test::SyslogCapture log;
      ASSERT_TRUE(log.install());
      auto r = run_capture({kProgram});
      EXPECT_EQ(r.err, "");
      std::string messages;
      // The start-up's own warnings (of the test host) are not ours.
      for (const auto &line : log.take()) {
        // rfind with position 0 is a prefix test: the tag must begin with this name and an opening
        // bracket.
        EXPECT_EQ(line.tag.rfind("producer_data[", 0), 0u) << line.tag;
        // Only alerts are kept, each ended by a line break, at which the text is split again
        // below.
        if (line.severity == LOG_ALERT) messages += line.message + "\n";
      }
      kavo::test::write_file(result_.file("status"), std::to_string(r.status));
      kavo::test::write_file(result_.file("out"), r.out);
      kavo::test::write_file(result_.file("log"), messages);
    });
    Outcome o;
    o.status = std::stoi(kavo::test::read_file(result_.file("status")));
    o.out = kavo::test::read_file(result_.file("out"));
    std::string messages = kavo::test::read_file(result_.file("log"));
    // Takes the text up to each line break as one message. An empty file gives no messages, not
    // one empty message.
    for (size_t at = 0, end;
         (end = messages.find('\n', at)) != std::string::npos; at = end + 1)
      o.log.push_back(messages.substr(at, end - at));
    return o;
  }

  static bool logged(const Outcome &o, const std::string &text) {
    for (const auto &line : o.log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  kavo::test::TempTopDir top_;
  kavo::test::TempDir result_;
  std::string root_;
  KTree *tree_ = nullptr;
  kavo::test::pki::KeyPtr key_;
};

// The label is what stands between the first and the last dot of the file name: "org1" from
// cert.org1.der, "b.c" from a.b.c.der, and nothing from a..der, which is still accepted and gives
// two underscores in a row.
TEST_F(StatagentTest, OneItemPerCertificateAndProducer) {
  std::string org1 = add_cert("cert.org1.der", 1);
  std::string bc = add_cert("a.b.c.der", 2);
  std::string empty = add_cert("a..der", 3);
  add_producer("alpha", {0, ""});
  add_producer("beta", {1, ""});
  std::vector<Entry> certs = {{"cert.org1.der", "f_org1_" + org1},
                              {"a.b.c.der", "f_b.c_" + bc},
                              {"a..der", "f__" + empty}};
  std::vector<Entry> producers = {{"alpha", "s_alpha_0"}, {"beta", "s_beta_1"}};
  Outcome o = run();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, line_of(certs, producers));
  EXPECT_EQ(o.log, std::vector<std::string>{});
}

// Entries that give no item: the others keep consecutive numbers and the
// exit status is 1.
TEST_F(StatagentTest, RefusedEntriesUseNoNumber) {
  // Each case adds its refused entries to two good certificates and two good producers, so the
  // line has to survive them.
  struct Case {
    const char *what;
    std::vector<std::string> cert_files;                   // refused ones
    std::vector<std::pair<std::string, State>> producers;  // refused ones
    std::string log;
  } cases[] = {
      {"certificate name without a label",
       {"cert.der"},
       {},
       "Invalid data in conf directory"},
      {"certificate name without a dot",
       {"certder"},
       {},
       "Invalid data in conf directory"},
      {"certificate label with a blank",
       {"cert.org 1.der"},
       {},
       "Invalid data in conf directory"},
      {"producer name with a blank",
       {},
       {{"bad name", {3, ""}}},
       "Invalid producer name in conf directory: 'bad name'"},
      {"producer without a state", {}, {{"nostate", {}}}, "Cannot read file"},
      {"producer state no integer",
       {},
       {{"text", {std::nullopt, "up"}}},
       "Cannot read file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes both branches, so that entries of the case before do not count in this one.
    ASSERT_EQ(KTREE_deleteBranch(tree_, "proxy"), 1);
    std::vector<Entry> certs = {
        {"cert.first.der", "f_first_" + add_cert("cert.first.der")},
        {"cert.last.der", "f_last_" + add_cert("cert.last.der", 2)}};
    for (const auto &file : c.cert_files) {
      // The returned fingerprint is not needed: the file can be written to the tree, but the
      // program gives no item for it.
      add_cert(file, 3);
      certs.push_back({file, std::nullopt});
    }
    std::vector<Entry> producers = {{"p1", "s_p1_0"}, {"p2", "s_p2_2"}};
    add_producer("p1", {0, ""});
    add_producer("p2", {2, ""});
    for (const auto &[name, state] : c.producers) {
      add_producer(name, state);
      producers.push_back({name, std::nullopt});
    }
    Outcome o = run();
    // The exit status reports the refused entry even though the line with the good items is
    // printed in full.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, line_of(certs, producers));
    EXPECT_TRUE(logged(o, c.log)) << testing::PrintToString(o.log);
  }
}

TEST_F(StatagentTest, BranchesMissingOrEmpty) {
  // The two branches are not alike. A missing producers branch is no error and is not logged,
  // whereas a missing certificate branch stops the run with status 1 and no output, even with a
  // producer present.
  struct Case {
    const char *what;
    bool cert_branch;
    int certs;
    bool producer_branch;
    int producers;
    int status;
    bool output;
    std::string log;
  } cases[] = {
      {"no producers branch: the certificates still count", true, 2, false, 0,
       0, true, ""},
      {"both empty: an empty line", true, 0, true, 0, 0, true, ""},
      {"no certificates, three producers", true, 0, true, 3, 0, true, ""},
      {"no certificate branch", false, 0, true, 1, 1, false,
       "Cannot open directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The result is not checked, and an error the call may leave is cleared, so it does not reach
    // the steps of this case.
    KTREE_deleteBranch(tree_, "proxy");
    ERR_clear_error();
    std::vector<Entry> certs, producers;
    if (c.cert_branch) {
      // Made explicitly, because a case without certificates needs a branch that is there but
      // empty.
      ASSERT_EQ(KTREE_createBranch(tree_, kCerts), 1);
    }
    for (int i = 0; i < c.certs; ++i) {
      std::string file = "cert.o" + std::to_string(i) + ".der";
      certs.push_back(
          {file, "f_o" + std::to_string(i) + "_" + add_cert(file, i + 1)});
    }
    if (c.producer_branch) {
      ASSERT_EQ(KTREE_createBranch(tree_, kProducers), 1);
    }
    for (int i = 0; i < c.producers; ++i) {
      std::string name = producer_name(i);
      add_producer(name, {i, ""});
      producers.push_back({name, "s_" + name + "_" + std::to_string(i)});
    }
    Outcome o = run();
    EXPECT_EQ(o.status, c.status);
    // No output means not even a line break, unlike the case of two empty branches, which prints
    // one.
    EXPECT_EQ(o.out, c.output ? line_of(certs, producers) : "");
    if (c.log.empty()) {
      EXPECT_EQ(o.log, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(logged(o, c.log)) << testing::PrintToString(o.log);
    }
  }
}

TEST_F(StatagentTest, AtMostFiveHundredProducerStates) {
  // The empty certificate branch is needed, since without it the program would print nothing at
  // all.
  ASSERT_EQ(KTREE_createBranch(tree_, kCerts), 1);
  // One more than fits. Items 50 to 549 are the 500 numbers just below the certificates' first
  // number, 550.
  for (int i = 0; i < 501; ++i) add_producer(producer_name(i), {1, ""});
  Outcome o = run();
  EXPECT_EQ(o.status, 0);
  // The listing order decides which producer is left out: the one at index 500, whatever its name.
  std::vector<std::string> names = listed(kProducers);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    expected += ' ';
    expected += std::to_string(50 + i);
    expected += " S s_";
    expected += names[i];
    expected += "_1";
  }
  EXPECT_EQ(o.out, expected + "\n");
  // Going over the limit is logged but does not change the exit status, which is 0 above.
  EXPECT_TRUE(logged(
      o, "There are too many producers, unable to send more than 500 states"));
}

// The line as a monitoring script sends it: word-split after the socket
// name and the message type.
TEST_F(StatagentTest, LineSentWithVigilsend) {
  std::string fp = add_cert("cert.org1.der");
  add_producer("alpha", {0, ""});
  add_producer("beta", {1, ""});
  // Refused for its blank, so the program itself exits with 1 here. The shell goes on all the
  // same, and the status checked below is that of the sender it turns into.
  add_producer("with blank", {1, ""});
  kavo::test::TempDir dir;
  std::string socket = dir.file("monitor.sock");
  kavo::test::MonitorListener listener(socket);
  // After the script, sh takes the program as $0, the sender as $1 and the socket as $2. $line is
  // left unquoted so that it splits at its blanks; base64 text holds no blank or wildcard, so a
  // fingerprint stays one word.
  auto r = run_capture({"/bin/sh", "-c",
                        "line=$(\"$0\"); exec \"$1\" \"$2\" 1 $line", kProgram,
                        VIGILSEND_PATH, socket});
  EXPECT_EQ(r.status, 0) << r.err;
  auto der = listener.next();
  ASSERT_TRUE(der);
  auto message = kavo::test::decode_message(*der);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, 1);
  // The sender gets three words for each item and puts them together again: 550, S and the value
  // arrive as one parameter.
  std::vector<std::string> expected = {"550 S f_org1_" + fp};
  int number = 50;
  // The number is raised only for accepted names, so alpha and beta get 50 and 51 in whichever
  // order the tree lists them.
  for (const auto &name : listed(kProducers))
    if (name != "with blank")
      expected.push_back(std::to_string(number++) + " S s_" + name + "_" +
                         (name == "alpha" ? "0" : "1"));
  EXPECT_EQ(message->params, expected);
}

}  // namespace
