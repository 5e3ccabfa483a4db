// svcprobe: probe rounds driven with the test's own clock against adapter
// servers played by lighttpd (plain HTTP and HTTPS), the mail throttle
// with the stand-in mail agent, and the daemon itself: reload and stop.
#include "svcprobe/svcprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/monitormessage.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "tests/proxylib/transport/tls_pki.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/support/directory.h"
#include "tests/support/fake_sendmail.h"
#include "tests/support/monitor_listener.h"
#include "tests/support/password_tree.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace kavo::test {
namespace {

// SetUp stores it with write_password before KTREE_writeEncKey encrypts the proxy key, and
// TearDownTestSuite removes the slot of the suite's top directory.
constexpr char kPassword[] = "master-secret";
using ListPtr = kavo::Ptr<ProbeList, freeProbeTargets>;

// Each test writes producers into the configuration tree, loads them into a list and calls
// SVCPROBE_probeRound with a time of its own choosing, so no test waits for a real period. Results
// are read from outside the prober: state() reads the tree, hits() the web server's record and
// mails() the mail agent's run count. The producers must be written before loadProbeTargets,
// because a loaded list does not follow later changes in the tree.
class SvcprobeTest : public ::testing::Test {
 protected:
  // One top directory for the suite: the monitoring socket paths are
  // fixed at their first use in the process.
  static void SetUpTestSuite() {
    // The first call enters the private namespaces, so it comes before the top directory and
    // everything else the suite creates.
    mail();
    top_ = new TempTopDir;
    top_->make_dir("var/run");
  }
  static void TearDownTestSuite() {
    // The slot's keys come from ftok of the top directory, which needs the path to exist, so this
    // has to precede the delete.
    remove_password_slot(top_->path());
    delete top_;
    top_ = nullptr;
  }

  // The mail agent is put in place once for the process.
  static FakeSendmail &mail() {
    // The object is never deleted, so its directory has the process lifetime and is removed at
    // exit instead of by a destructor. A failed install is reported with EXPECT because a fatal
    // gtest assertion cannot be used in a function that returns a value.
    static FakeSendmail *agent = [] {
      enter_private_namespaces();
      auto *m = new FakeSendmail(TempDir::Lifetime::kProcess);
      EXPECT_TRUE(m->install());
      return m;
    }();
    return *agent;
  }

  void SetUp() override {
    // The agent counts its runs for the whole process. Taking the count here lets mails() start at
    // 0 in every test.
    mails_before_ = mail().runs();
    tree_ = std::make_unique<PasswordTree>();
    ASSERT_TRUE(tree_->ok());
    ASSERT_TRUE(tree_->write_password(kPassword));
    TestPki &pki = TestPki::get();
    // Both certificates go with the same org_key: the web server gets it beside the localhost
    // certificate, and the tree gets it as proxy/intkey beside the secserver certificate.
    server_cert_ = pki.issue("localhost");
    CertPtr client = pki.issue("secserver");
    ASSERT_TRUE(KTREE_createBranch(tree_->tree(), "proxy"));
    ASSERT_TRUE(KTREE_writeCert(tree_->tree(), "proxy/intcert", client.get()));
    ASSERT_TRUE(
        KTREE_writeEncKey(tree_->tree(), "proxy/intkey", pki.org_key()));
    web_ = std::make_unique<Lighttpd>(dir_, pem_of(server_cert_.get()),
                                      pem_of(pki.org_key()));
    std::string script = read_file(source_dir() + "/tests/svcprobe/adapter.py");
    // The six files have the same contents, so the name in the requested path is what tells one
    // adapter behaviour from another.
    for (const char *mode :
         {"valid", "fault", "other", "request", "ns2", "stall"})
      write_file(web_->www() + "/" + mode + ".py", script);
    write_file(web_->www() + "/ns2.txt", SOAP_NS_TVN_2);
    ASSERT_TRUE(SVCPROBE_createQueries(queries_));
    // Whatever the setup left in the error queue is dropped, so the code under test starts with an
    // empty one.
    ERR_clear_error();
  }

  // The top directory belongs to the suite and outlives the test, so the producers have to be
  // removed from disk as well. The tree object goes last because its root() is needed for that
  // removal.
  void TearDown() override {
    SVCPROBE_freeQueries(queries_);
    web_.reset();
    // The next test starts with no producers.
    EXPECT_EQ(
        system(("rm -rf " + tree_->root() + "/" APO_PRODUCERS_BRANCH).c_str()),
        0);
    tree_.reset();
  }

  // A producer whose adapter is the script path (port 0: a closed one).
  void producer(const std::string &name, const std::string &path,
                const std::string &peertype = "http", long period = 60,
                const char *ip = "127.0.0.1", long state = -1) {
    std::string b = std::string(APO_PRODUCERS_BRANCH) + "/" + name;
    // Everything but the exact text "http" gets the TLS address, so "HTTPS" and "https noauth"
    // both lead to the HTTPS port.
    bool tls = peertype != "http";
    std::string url = web_->url(path, tls);
    // The port is the number after the last colon, and atol stops at the slash behind it: a URL
    // ending in ":8443/valid.py" gives 8443. The path itself must therefore hold no colon.
    long port =
        path.empty() ? closed_port() : atol(url.c_str() + url.rfind(':') + 1);
    ASSERT_TRUE(KTREE_createBranch(tree_->tree(), b.c_str()));
    in_addr_t address = inet_addr(ip);
    ASSERT_TRUE(
        KTREE_writeIPNumber(tree_->tree(), (b + "/peerip").c_str(), address));
    ASSERT_TRUE(KTREE_writeInt(tree_->tree(), (b + "/peerport").c_str(), port));
    ASSERT_TRUE(KTREE_writeString(tree_->tree(), (b + "/adapter_uri").c_str(),
                                  ("/" + path).c_str()));
    ASSERT_TRUE(KTREE_writeInt(tree_->tree(),
                               (b + "/adapter_test_period").c_str(), period));
    ASSERT_TRUE(KTREE_writeString(tree_->tree(), (b + "/peertype").c_str(),
                                  peertype.c_str()));
    // The default of -1 leaves the field unwritten, so a state read later can only come from the
    // prober.
    if (state >= 0) {
      ASSERT_TRUE(
          KTREE_writeInt(tree_->tree(), (b + "/adapter_state").c_str(), state));
    }
    // Only "HTTPS" gets the server's certificate in its branch. "https noauth" has none and is
    // still expected to succeed.
    if (peertype == "HTTPS") {
      ASSERT_TRUE(
          KTREE_createBranch(tree_->tree(), (b + "/https_certs").c_str()));
      ASSERT_TRUE(KTREE_writeCert(
          tree_->tree(), (b + "/https_certs/c0").c_str(), server_cert_.get()));
    }
  }

  // free_port closes its socket before returning, so nothing of the test listens there. The number
  // is chosen once and shared by all producers with an empty path.
  static long closed_port() {
    static long port = free_port();
    return port;
  }

  // A missing or unreadable field gives -1, which is no state of the prober. The error of the
  // failed read is cleared so that polling does not fill the queue.
  long state(const std::string &name) {
    std::string f = std::string(APO_PRODUCERS_BRANCH) + "/" + name +
                    "/" SVCPROBE_STATE_FIELD;
    long value = -1;
    if (!KTREE_readInt(tree_->tree(), f.c_str(), &value)) ERR_clear_error();
    return value;
  }

  // Before the first request there is no hits.txt. read_file then returns an empty string and the
  // count is 0.
  int hits() {
    std::string h = read_file(web_->www() + "/hits.txt");
    return static_cast<int>(std::count(h.begin(), h.end(), '\n'));
  }

  int mails() { return mail().runs() - mails_before_; }

  int mails_before_ = 0;
  TempDir dir_;
  static TempTopDir *top_;
  std::unique_ptr<PasswordTree> tree_;
  CertPtr server_cert_;
  std::unique_ptr<Lighttpd> web_;
  // Null from the start, because gtest runs TearDown, and with it SVCPROBE_freeQueries, even when
  // SetUp stopped at an assertion before the queries were created.
  SoapMessage *queries_[SVCPROBE_NAMESPACES] = {nullptr, nullptr, nullptr};
};

TempTopDir *SvcprobeTest::top_ = nullptr;

TEST_F(SvcprobeTest, AdapterBehavioursGiveTheirStates) {
  struct Case {
    const char *name;
    const char *path;
    const char *peertype;
    long first, second;  // states after the first and second test
    const char *scheme;
  };
  // State 1 is expected of an adapter that answers properly, 2 of one that gives no answer or a
  // wrong one. The port, scheme and certificate all follow from the path and the peertype.
  const Case cases[] = {
      {"valid", "valid.py", "http", 1, 1, "http://"},
      {"noanswer", "", "http", 2, 2, "http://"},
      {"fault", "fault.py", "http", 2, 2, "http://"},
      {"other", "other.py", "http", 2, 2, "http://"},
      {"request", "request.py", "http", 2, 2, "http://"},
      // Found at the second test, in the second namespace.
      {"ns2", "ns2.py", "http", 2, 1, "http://"},
      {"tls", "valid.py", "HTTPS", 1, 1, "https://"},
      {"noauth", "valid.py", "https noauth", 1, 1, "https://"},
  };
  for (const Case &c : cases) producer(c.name, c.path, c.peertype);
  ListPtr list(loadProbeTargets());
  ASSERT_TRUE(list);
  ASSERT_EQ(probeTargetCount(list.get()), static_cast<int>(std::size(cases)));
  // The targets are matched by name, so the test does not depend on the order in which the tree
  // lists its branches.
  for (int i = 0; i < probeTargetCount(list.get()); ++i) {
    ProducerProbe *p = peekProbeTarget(list.get(), i);
    for (const Case &c : cases) {
      if (std::string(c.name) != p->name) continue;
      EXPECT_EQ(std::string(p->url).rfind(c.scheme, 0), 0u) << p->url;
    }
  }
  SVCPROBE_probeRound(list.get(), queries_, 1000, -1);
  for (const Case &c : cases) EXPECT_EQ(state(c.name), c.first) << c.name;
  // Not due yet: nothing is sent.
  int sent = hits();
  SVCPROBE_probeRound(list.get(), queries_, 1059, -1);
  EXPECT_EQ(hits(), sent);
  // The period is 60 and the first test was at 1000, so the next is due at 1060 exactly: 1059 is
  // still too early and 1060 is not.
  SVCPROBE_probeRound(list.get(), queries_, 1060, -1);
  for (const Case &c : cases) EXPECT_EQ(state(c.name), c.second) << c.name;
  // After a reload the search starts again with the first namespace.
  list.reset(loadProbeTargets());
  SVCPROBE_probeRound(list.get(), queries_, 2000, -1);
  EXPECT_EQ(state("ns2"), 2);
}

TEST_F(SvcprobeTest, UntestedProducersKeepOrResetTheirState) {
  // A period of 0 means no tests. The producer stays in the list, and its stored state 2 must
  // survive both rounds.
  producer("never", "valid.py", "http", 0, "127.0.0.1", 2);
  producer("noadapter", "valid.py", "http", 60, "0.0.0.0", 1);
  producer("badport", "valid.py", "http", 60, "127.0.0.1", 1);
  // producer() wrote a valid port; this replaces it with text that cannot be read as a number.
  // Like the zero address of "noadapter", it keeps the producer out of the list and sets its state
  // from 1 to 0.
  KTREE_writeString(
      tree_->tree(),
      (std::string(APO_PRODUCERS_BRANCH) + "/badport/peerport").c_str(),
      "eighty");
  ListPtr list(loadProbeTargets());
  ASSERT_TRUE(list);
  EXPECT_EQ(probeTargetCount(list.get()), 1);
  // Written while loading, so the read lock was given back first.
  EXPECT_EQ(state("noadapter"), 0);
  EXPECT_EQ(state("badport"), 0);
  SVCPROBE_probeRound(list.get(), queries_, 1000, -1);
  // Even 4000 seconds later "never" is not due, and the two producers left out of the list cannot
  // be probed, so hits() stays 0.
  SVCPROBE_probeRound(list.get(), queries_, 5000, -1);
  EXPECT_EQ(state("never"), 2);
  EXPECT_EQ(hits(), 0);
}

TEST_F(SvcprobeTest, FailuresAlertEveryTestButMailRootEvery900Seconds) {
  producer("down", "", "http", 60);
  ListPtr list(loadProbeTargets());
  ASSERT_TRUE(list);
  // The listener has to be in place before the first round, or the alert of that round would have
  // no receiver.
  MonitorListener monitor(top_->file("var/run/sender_socket"));
  // Pairs of time and total mails so far. After the mail at 1000 the next may go at 1900, so 1840,
  // only 840 seconds later, adds none. The mail at 1900 starts a new interval, which ends at 2800.
  const std::pair<int64_t, int> rounds[] = {{1000, 1}, {1060, 1}, {1840, 1},
                                            {1900, 2}, {1960, 2}, {2800, 3}};
  for (const auto &[now, expected] : rounds) {
    SVCPROBE_probeRound(list.get(), queries_, now, -1);
    EXPECT_EQ(mails(), expected) << now;
    // Monitoring hears of every failed test, mail or not.
    auto alert = monitor.next_message();
    ASSERT_TRUE(alert) << now;
    EXPECT_EQ(alert->type, MSG_Alert);
    ASSERT_FALSE(alert->strings.empty());
    EXPECT_EQ(alert->strings[0],
              std::make_pair(static_cast<long>(PARAM_errorCode),
                             std::string("Server.NoResponse")));
  }
  // Runs are numbered from 1 over the whole process, so this is the first mail sent by this test.
  std::string text = mail().input(mails_before_ + 1);
  EXPECT_NE(text.find("Could not get response from adapter server 'down'"),
            std::string::npos)
      << text;
}

TEST_F(SvcprobeTest, AFailedStateWriteIsRetriedAtTheNextRound) {
  producer("valid", "valid.py");
  ListPtr list(loadProbeTargets());
  ASSERT_TRUE(list);
  // A directory where the field should be: the write fails.
  std::string field =
      tree_->root() + "/" APO_PRODUCERS_BRANCH "/valid/" SVCPROBE_STATE_FIELD;
  ASSERT_EQ(mkdir(field.c_str(), 0700), 0);
  SVCPROBE_probeRound(list.get(), queries_, 1000, -1);
  // The directory cannot be read as a number either, so state() reports -1.
  EXPECT_EQ(state("valid"), -1);
  ASSERT_EQ(rmdir(field.c_str()), 0);
  // The next round writes it, though the next test is a period away.
  int sent = hits();
  SVCPROBE_probeRound(list.get(), queries_, 1001, -1);
  EXPECT_EQ(state("valid"), 1);
  // The test at 1000 is not due again before 1060. An unchanged count shows that the 1 now in the
  // tree is the remembered result and not that of a new query.
  EXPECT_EQ(hits(), sent);
}

// Owns one running svcprobe. The destructor kills and collects it when a failed assertion leaves
// the test before stop(), so no daemon outlives its test.
class Daemon {
 public:
  explicit Daemon(const std::string &log) {
    const char *argv[] = {SVCPROBE_PATH, "-e", nullptr};
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    UTIL_CHILD_FDS fds = {-1, fd, fd};
    pid_ = UTIL_spawn(argv, nullptr, &fds);
    // The child has its own copies of the log descriptor by now, and this one is of no further
    // use.
    close(fd);
  }
  ~Daemon() {
    // After stop() pid_ is -1, and kill with -1 would signal every process the test is allowed to
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      UTIL_waitChild(pid_, 10, &status);
    }
  }
  // The exit status after SIGTERM, or -1 when it took longer than seconds.
  int stop(int seconds) {
    kill(pid_, SIGTERM);
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    // The wait is five seconds longer than the limit so that a late daemon is still collected; the
    // clock then decides. With stop(5), an exit after 6 seconds is collected but returns -1.
    bool ended = UTIL_waitChild(pid_, seconds + 5, &status);
    pid_ = -1;
    if (!ended || std::chrono::steady_clock::now() - start >
                      std::chrono::seconds(seconds))
      return -1;
    // An end by a signal also gives -1, so 0 means that the daemon handled SIGTERM and exited by
    // itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to 20 s for the producer's state.
bool reaches(const std::function<long()> &state, long wanted) {
  for (int i = 0; i < 200; ++i) {
    if (state() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(SvcprobeTest, TheDaemonReloadsOnHangupAndStopsOnTerm) {
  producer("prod", "valid.py");
  auto prod = [this] { return state("prod"); };
  std::string pid_file = top_->file("var/run/svcprobe.pid");
  Daemon daemon(dir_.file("svcprobe.log"));
  // The producer was written without a state, so the 1 must come from the daemon's first round.
  ASSERT_TRUE(reaches(prod, 1)) << read_file(dir_.file("svcprobe.log"));
  EXPECT_EQ(atoi(read_file(pid_file).c_str()), daemon.pid());
  // The new adapter path is tested at once after the reload, not a
  // period later.
  ASSERT_TRUE(KTREE_writeString(
      tree_->tree(), APO_PRODUCERS_BRANCH "/prod/adapter_uri", "/fault.py"));
  kill(daemon.pid(), SIGHUP);
  // The period is 60 seconds and reaches() gives up after about 20, so this passes only when the
  // reload itself brings on a test.
  EXPECT_TRUE(reaches(prod, 2)) << read_file(dir_.file("svcprobe.log"));
  // A stop ends a query under way at once.
  ASSERT_TRUE(KTREE_writeString(
      tree_->tree(), APO_PRODUCERS_BRANCH "/prod/adapter_uri", "/stall.py"));
  kill(daemon.pid(), SIGHUP);
  // Waits up to about 10 seconds for the request to reach the server. Without this, SIGTERM could
  // arrive before the query had begun, and the stop would not be tested against a query under way.
  for (int i = 0;
       i < 100 &&
       read_file(web_->www() + "/hits.txt").find("stall") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(daemon.stop(5), 0) << read_file(dir_.file("svcprobe.log"));
  EXPECT_EQ(state("prod"), 2);
  // The pid file was there while the daemon ran and must be gone after an orderly stop.
  EXPECT_NE(access(pid_file.c_str(), F_OK), 0);
}

TEST_F(SvcprobeTest, BadCommandLinesPrintTheUsage) {
  // An option value that is no number, an option that is to be refused and a stray word: each must
  // end with status 1 instead of starting the daemon.
  for (std::vector<const char *> args :
       {std::vector<const char *>{"-s", "abc"}, {"-x"}, {"extra"}}) {
    std::vector<std::string> argv = {SVCPROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_capture(argv, 10).status, 1) << args[0];
  }
}

}  // namespace
}  // namespace kavo::test
