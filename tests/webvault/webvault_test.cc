// webvault as a program among real peers, each case in private namespaces:
// chaind writing and rotating real logs, lighttpd with a CGI that stores
// what it receives, reached by an operator's curl upload script, rsyslog
// taking the audit records through a local5 rule, and the stand-in mail
// agent taking the alerts.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ktree.h"
#include "core/platform.h"
#include "proxylib/security/securelog.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/support/chaind.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_sendmail.h"
#include "tests/support/nstest.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"
#include "tests/webvault/gunzip.h"
#include "webvault/archive.h"
#include "webvault/audit.h"

namespace {

using namespace std::chrono_literals;
using kavo::test::read_file;
using kavo::test::source_dir;
using kavo::test::write_file;

using kavo::test::accepts;
using kavo::test::free_port;
using kavo::test::gunzip;
using kavo::test::names_in;

// How long the peers get to reach an expected state.
template <class F>
bool eventually(F cond) {
  return kavo::test::eventually(cond, 30s);
}

// Runs argv to its end (at most 60 seconds); its exit status, -1 otherwise.
int run(const std::vector<std::string> &args, const std::string &err_file,
        const std::vector<std::string> &env = {}) {
  kavo::test::ProgramRun run =
      kavo::test::run_capture(args, 60, kavo::test::Stderr::kWithOutput, env);
  kavo::test::append_file(err_file, run.out);
  return run.status;
}

// A server for the life of the object.
struct Daemon {
  pid_t pid = -1;
  void start(const std::vector<std::string> &args, const std::string &log) {
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int err =
        open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // no input
    UTIL_CHILD_FDS fds = {-1, err, err};
    pid = UTIL_spawn(argv.data(), nullptr, &fds);
    close(err);
  }
  void stop() {
    // Needed before kill: a pid of 0 would signal this process's own group, and -1 every process
    // it may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    UTIL_waitChild(pid, 10, &status);
    pid = -1;
  }
  ~Daemon() { stop(); }
};

// Written to the tree by Peers::configure. The cases fill it by position, so {1, 1, 0, 2} means
// archiving on, POST, no gzip and a two-second upload limit; a new or moved field shifts the
// meaning of those lists.
struct Settings {
  long autohttp = 1;
  long method = 0;
  long gzip = 0;
  long upload_timeout = 0;  // 0: the default
};

// The peers of one case; made inside the namespaces.
class Peers {
 public:
  explicit Peers(const kavo::test::TempTopDir &top) : top_(top) {}

  // rsyslog with the audit rule, lighttpd with the store, the mail agent.
  void start() {
    // The ASSERT macros leave just this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // end the case too.
    ASSERT_TRUE(mail_.install());
    std::string conf = file("rsyslog.conf");
    // The plain template yields lines such as "local5.info root: audit probe": %msg% brings its
    // own leading space, so none stands after the tag. The tests compare audit.log as a whole, so
    // a change here breaks them.
    write_file(conf, "global(workDirectory=\"" + dir_.path() +
                         "\")\n"
                         "module(load=\"imuxsock\" SysSock.Name=\"" +
                         file("log.sock") +
                         "\")\n"
                         "template(name=\"plain\" type=\"string\" "
                         "string=\"%syslogfacility-text%.%syslogseverity-text% "
                         "%syslogtag%%msg%\\n\")\n"
                         "local5.* action(type=\"omfile\" file=\"" +
                         file("audit.log") +
                         "\" template=\"plain\")\n"
                         "*.* action(type=\"omfile\" file=\"" +
                         file("all.log") + "\" template=\"plain\")\n");
    // -n keeps rsyslogd in the foreground, so the pid that Daemon holds stays the one to signal.
    rsyslog_.start(
        {"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", file("rsyslog.pid")},
        file("rsyslog.out"));
    ASSERT_TRUE(eventually([&] {
      return !access(file("log.sock").c_str(), F_OK);
    })) << read_file(file("rsyslog.out"));
    ASSERT_TRUE(kavo::test::bind_over(file("log.sock"), "/dev/log"));

    port_ = free_port();
    mkdir(file("www").c_str(), 0755);
    mkdir(file("store").c_str(), 0755);
    symlink((source_dir() + "/tests/webvault/store.py").c_str(),
            file("www/store.py").c_str());
    kavo::test::LighttpdSite site;
    site.root = file("www");
    site.port = port_;
    site.upload_dir = dir_.path();
    site.cgi = {{".py", "/usr/bin/python3"}};
    site.env = {{"STORE_DIR", file("store")}};
    ASSERT_TRUE(web_.start(dir_.path(), site)) << web_.failure();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/store.py";
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  std::string audit() const { return read_file(file("audit.log")); }
  std::string stored(const std::string &method) const {
    return file("store/" + method);
  }
  // Every alert mail so far, one after the other.
  std::string mails() const {
    std::string all;
    for (int i = 1; i <= mail_.runs(); ++i) all += mail_.input(i);
    return all;
  }

  void configure(const Settings &s, const std::string &url) {
    KTree *tree = KTREE_new(top_.file("etc/kavo").c_str());
    ASSERT_TRUE(tree);
    const std::pair<const char *, long> ints[] = {
        {"proxy/logging/sendhash_period", 3600},
        {"proxy/logging/max_filesize", 20000000},
        {"proxy/logging/sync_period", 1},
        {"proxy/logging/hubrecorder_port", 9},
        {"proxy/logging/max_message_size", 1 << 20},
        {"proxy/logging/autohttp", s.autohttp},
        {"proxy/logging/method", s.method},
        {"proxy/logging/gzip", s.gzip},
        // Written every time (0 is the default) so that a short limit of
        // one run never carries over into the next.
        {"proxy/logging/upload_timeout", s.upload_timeout}};
    for (const auto &[key, value] : ints)
      ASSERT_TRUE(KTREE_writeInt(tree, key, value)) << key;
    ASSERT_TRUE(KTREE_writeString(tree, "proxy/logging/url", url.c_str()));
    STACK_OF(KTREE_IP) *list = sk_KTREE_IP_new_null();
    ASSERT_TRUE(KTREE_createBranch(tree, "proxy/dns"));
    ASSERT_TRUE(KTREE_writeIPList(tree, "proxy/dns/server", list));
    KTREE_freeIPList(list);
    KTREE_free(tree);
  }

  void start_chaind() {
    ASSERT_TRUE(chaind_.start(CHAIND_PATH, top_.path(), file("chaind.err")))
        << chaind_.failure();
    // An acknowledged record shows that chaind is answering. It also means that the first log of a
    // case holds "first" ahead of the case's own records.
    ASSERT_EQ(record("first"), 0) << chaind_.failure();
  }
  void stop_chaind() { chaind_.stop(); }
  // chaind rotates; the logs as they were just before.
  std::string rotate() {
    // Read before the signal, since chaind may rename the file at any moment after it.
    std::string before = read_file(log("chainbook"));
    kill(chaind_.pid(), SIGHUP);
    // The rotation is done once the new current file has its start line.
    EXPECT_TRUE(eventually([&] {
      // The start line alone proves nothing, as the old log may begin with one too; content that
      // also differs from before shows the new file.
      return read_file(log("chainbook")).rfind("# ", 0) == 0 &&
             read_file(log("chainbook")) != before;
    }));
    return before;
  }
  // One record through chaind's socket: 0 acknowledged, -1 otherwise.
  int record(const std::string &message) {
    return chaind_.send(message) ? 0 : -1;
  }

  std::string log(const std::string &name) const {
    return top_.file("var/log/" + name);
  }
  // webvault run by hand: its exit status.
  int webvault() {
    return run({top_.file("bin/webvault")}, file("webvault.err"));
  }
  std::string webvault_err() const { return read_file(file("webvault.err")); }

 private:
  const kavo::test::TempTopDir &top_;
  kavo::test::TempDir dir_;
  kavo::test::FakeSendmail mail_;
  Daemon rsyslog_;
  kavo::test::Chaind chaind_;
  kavo::test::Lighttpd web_;
  int port_ = 0;
};

// One top directory serves a whole test and is shared by its cases. Tests that loop call TearDown
// themselves between cases and gtest calls it once more at the end, so it has to work when there
// is nothing left to remove.
class WebvaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A flag of this process, not of the test, so it is cleared on both sides of a test to keep
    // one top directory's state out of the next.
    KTREE_root_initialized = 0;
    for (const char *d : {"var/log", "var/run", "etc/kavo", "bin"})
      top_.make_dir(d);
    // ARCH_isSecureProxy cuts the text at the newline and compares it without regard to case;
    // "proxy" gives 1, which makes ARCH_PROXY_LOG the log to archive. "central" would select
    // ARCH_CENTRAL_LOG.
    write_file(top_.file("etc/kavohosttype"), "proxy\n");
    ASSERT_EQ(symlink(WEBVAULT_PATH, top_.file("bin/webvault").c_str()), 0);
    use_script(read_file(source_dir() + "/tests/webvault/vault-push"));
  }
  void TearDown() override {
    kavo::test::remove_tree_lock(top_.file("etc/kavo"));
    kavo::test::remove_semaphore(top_.file("var/log"),
                                 SLOG_ROTATE_LOCK_PROJECT);
    // A System V semaphore outlives the processes that used it. ARCH_lock derives its key with
    // ftok, which needs an existing directory, so this has to run before top_ is deleted.
    kavo::test::remove_semaphore(top_.file("var/log"), ARCH_LOCK_PROJECT);
    KTREE_root_initialized = 0;
  }
  void use_script(const std::string &text) {
    std::string path = top_.file("etc/vault-push");
    write_file(path, text);
    chmod(path.c_str(), 0755);
  }
  std::set<std::string> rotated_now() const {
    std::set<std::string> names;
    // Everything beside the current file counts, whatever its name, so an empty result also rules
    // out .gz and .part leftovers.
    for (const std::string &n : names_in(top_.file("var/log")))
      if (n != "chainbook") names.insert(n);
    return names;
  }

  kavo::test::TempTopDir top_;
};

// chaind rotates and starts the archiver; the server receives the log
// byte for byte, and the chain still verifies from the archived copy into
// the current file.  Any method but 0 is POST, for the script and the
// audit record alike.
TEST_F(WebvaultTest, ArchivesWhatChaindRotated) {
  struct Case {
    long method, gzip;
    const char *stored_as;
    const char *record;
  };
  const Case cases[] = {
      {0, 0, "PUT", "method = PUT, gzip = off"},
      {0, 1, "PUT", "method = PUT, gzip = on"},
      {1, 0, "POST", "method = POST, gzip = off"},
      {2, 1, "POST", "method = POST, gzip = on"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.record));
    for (const std::string &n : names_in(top_.file("var/log")))
      unlink(top_.file("var/log/" + n).c_str());
    kavo::test::expect_in_namespaces([&] {
      Peers peers(top_);
      ASSERT_NO_FATAL_FAILURE(peers.start());
      ASSERT_NO_FATAL_FAILURE(
          peers.configure({1, c.method, c.gzip, 0}, peers.url()));
      ASSERT_NO_FATAL_FAILURE(peers.start_chaind());
      for (int i = 0; i < 20; ++i)
        ASSERT_EQ(peers.record("query " + std::to_string(i) +
                               std::string(300, 'a' + i % 26)),
                  0);
      std::string archived = peers.rotate();
      ASSERT_EQ(peers.record("after the rotation"), 0);
      std::string name = c.gzip ? "chainbook.0.gz" : "chainbook.0";
      std::string got = peers.stored(c.stored_as) + "/" + name;
      // webvault runs on its own behind chaind, so the audit record is the sign that it has
      // uploaded. If it never comes, the alert mails say why.
      ASSERT_TRUE(eventually([&] {
        return peers.audit().find("Query logs archived") != std::string::npos;
      })) << peers.mails();
      EXPECT_EQ(names_in(peers.stored(c.stored_as)),
                std::set<std::string>{name});
      // For gzip the unpacked bytes are compared. A missing file makes gunzip return its
      // "<unreadable ...>" marker, which then fails the comparison.
      std::string bytes = c.gzip ? gunzip(got) : read_file(got);
      EXPECT_TRUE(bytes == archived) << "received file differs";
      write_file(peers.file("received.log"), bytes);
      // The received copy comes first because it is the older part of the chain that chainbook
      // carries on.
      EXPECT_EQ(
          run({"/usr/bin/python3",
               source_dir() + "/tests/chaind/verify_chain.py", "--genesis",
               peers.file("received.log"), peers.log("chainbook")},
              peers.file("verify.err")),
          0)
          << read_file(peers.file("verify.err"));
      // Polled, as webvault may still be cleaning up when its audit record is already visible.
      EXPECT_TRUE(eventually([&] { return rotated_now().empty(); }))
          << "nothing left behind";
      EXPECT_EQ(peers.audit(),
                "local5.info root: Query logs archived over HTTP, url = " +
                    peers.url() + ", " + c.record + ", auto = true\n");
    });
    // Clears the locks for the next case; SetUp does not run again, so the directories and the
    // script stay.
    TearDown();
  }
}

// Every failure keeps the files for the next run: a script that fails or
// hangs, nothing to archive, a run already going.  Without permission
// nothing is touched.
TEST_F(WebvaultTest, FailedRunsKeepTheLogs) {
  struct Case {
    const char *name;
    const char *script;  // null: the operator's script
    Settings settings;
    bool rotated;  // chaind rotated twice before
    bool hold_lock;
    // 255 is how an exit status of -1 reads, since just eight bits are kept.
    int status;
    const char *alert;
  };
  const char *failing = "#!/bin/sh\nexit 1\n";
  // exec makes sleep take over the shell's process, so the kill at the limit hits sleep itself and
  // leaves no child behind.
  const char *hanging = "#!/bin/sh\nexec sleep 60\n";
  const Case cases[] = {
      {"failing script",
       failing,
       {1, 0, 1, 0},
       true,
       false,
       255,
       "Automatic log archiving failed, cannot archive log files"},
      {"hanging script",
       hanging,
       {1, 1, 0, 2},
       true,
       false,
       255,
       "Automatic log archiving failed, cannot archive log files"},
      {"not allowed",
       nullptr,
       {0, 0, 1, 0},
       true,
       false,
       0,
       "Automatic log archiving is not allowed!"},
      {"nothing to archive",
       nullptr,
       {1, 0, 1, 0},
       false,
       false,
       255,
       "Automatic log archiving failed, cannot prepare log files for "
       "archiving"},
      {"run already going",
       nullptr,
       {1, 0, 1, 0},
       true,
       true,
       255,
       "failed to lock archiving system"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &n : names_in(top_.file("var/log")))
      unlink(top_.file("var/log/" + n).c_str());
    use_script(c.script
                   ? c.script
                   : read_file(source_dir() + "/tests/webvault/vault-push"));
    kavo::test::expect_in_namespaces([&] {
      Peers peers(top_);
      ASSERT_NO_FATAL_FAILURE(peers.start());
      // Automatic archiving is off while chaind rotates, so the logs stay for the webvault that is
      // run by hand below.
      ASSERT_NO_FATAL_FAILURE(peers.configure({0, 0, 0, 0}, peers.url()));
      ASSERT_NO_FATAL_FAILURE(peers.start_chaind());
      std::vector<std::string> logs;
      if (c.rotated) {
        ASSERT_EQ(peers.record("one"), 0);
        logs.push_back(peers.rotate());
        ASSERT_EQ(peers.record("two"), 0);
        logs.push_back(peers.rotate());
      }
      // With chaind gone, nothing else rotates or starts an archiver while the manual run is
      // judged.
      peers.stop_chaind();
      ASSERT_NO_FATAL_FAILURE(peers.configure(c.settings, peers.url()));
      if (c.hold_lock) {
        // ARCH_lock tries once and does not wait, so webvault fails at once while this process
        // holds the lock.
        ASSERT_EQ(ARCH_lock(), 0);
      }
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(peers.webvault(), c.status) << peers.webvault_err();
      // The hanging script would sleep for 60 seconds; its limit is 2, so staying under 20 shows
      // that the limit ended it.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      EXPECT_NE(peers.mails().find(c.alert), std::string::npos)
          << peers.mails() << peers.webvault_err();
      EXPECT_EQ(peers.audit(), "");
      // Oldest first: chainbook.1 holds the first rotated log.
      std::set<std::string> expected;
      // With two logs, i = 0 gives chainbook.1 and i = 1 gives chainbook.0; with none the set
      // stays empty. The names carry no .gz, so files compressed before the failure must have been
      // expanded again.
      for (size_t i = 0; i < logs.size(); ++i)
        expected.insert("chainbook." + std::to_string(logs.size() - 1 - i));
      EXPECT_EQ(rotated_now(), expected);
      // move_back numbers a file k + n + 1, where n is -1 when the log directory holds no rotated
      // file: chainbook.1 becomes 1 - 1 + 1 = 1. So a log that was moved has to return under its
      // old number with its old bytes.
      for (size_t i = 0; i < logs.size(); ++i)
        EXPECT_TRUE(read_file(peers.log("chainbook." +
                                        std::to_string(logs.size() - 1 - i))) ==
                    logs[i]);
      // Leaves the lambda only, so TearDown and the following cases still run. There is nothing to
      // take in the one case, and the lock is still held in the other.
      if (!c.rotated || c.hold_lock) return;
      // The next run with a working script takes them.
      use_script(read_file(source_dir() + "/tests/webvault/vault-push"));
      ASSERT_NO_FATAL_FAILURE(peers.configure({1, 0, 0, 0}, peers.url()));
      EXPECT_EQ(peers.webvault(), 0) << peers.webvault_err();
      EXPECT_EQ(names_in(peers.stored("PUT")),
                (std::set<std::string>{"chainbook.0", "chainbook.1"}));
      EXPECT_TRUE(rotated_now().empty());
    });
    TearDown();
  }
}

// A forced rotation asks the chaind of the pid file to rotate first, so the
// file it was writing is archived too.
TEST_F(WebvaultTest, ForcedRotationAsksTheRunningChaind) {
  kavo::test::expect_in_namespaces([&] {
    Peers peers(top_);
    // Nothing is uploaded here, so the URL is a filler and start() is not called; with autohttp
    // off, the rotated log stays for the call below.
    ASSERT_NO_FATAL_FAILURE(peers.configure({0, 0, 0, 0}, "http://unused/"));
    ASSERT_NO_FATAL_FAILURE(peers.start_chaind());
    ASSERT_EQ(peers.record("to be archived"), 0);
    std::string current = read_file(peers.log("chainbook"));
    // With the force flag set, this signals chaind, sleeps kRotateWaitSeconds (5) and then moves
    // the rotated files into backup_tmp, without a size limit or gzip. On success it returns with
    // the archiving lock held, so the caller has to release it.
    ASSERT_EQ(ARCH_separateLogs(nullptr, 1, 0, 0), 0);
    std::string temp = top_.file("var/log/backup_tmp");
    EXPECT_EQ(names_in(temp), std::set<std::string>{"chainbook.0"});
    EXPECT_TRUE(read_file(temp + "/chainbook.0") == current);
    EXPECT_EQ(ARCH_removeTemp(0), 0);
    EXPECT_EQ(ARCH_unlock(), 0);
  });
}

// The audit identity: the invoking user only for a real sudo run whose
// variables agree; otherwise the real user.
TEST_F(WebvaultTest, AuditIdentityUnderSudo) {
  struct Case {
    const char *name;
    std::vector<std::string> command;
    std::vector<std::string> env;
    const char *identity;
  };
  const std::string probe = AUDIT_PROBE_PATH;
  // setpriv turns root into nobody first, so sudo sees a real unprivileged caller; -n makes it
  // fail instead of asking for a password.
  const std::vector<std::string> as_nobody = {
      "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
      "--clear-groups",   "/usr/bin/sudo",  "-n"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the second row the variables agree with each other, yet no sudo ran, so the answer stays
  // root. In the last, sudo sets SUDO_UID for nobody while env changes SUDO_USER to root; the two
  // disagree, and the real user, root, is recorded.
  const Case cases[] = {
      {"root", {probe}, {}, "root"},
      {"variables set by hand",
       {probe},
       {"SUDO_USER=nobody", "SUDO_UID=65534", "PATH=/usr/bin:/bin"},
       "root"},
      {"sudo from nobody", with(as_nobody, {probe}), {}, "nobody"},
      {"sudo with a changed SUDO_USER",
       with(as_nobody, {"/usr/bin/env", "SUDO_USER=root", probe}),
       {},
       "root"},
  };
  kavo::test::expect_in_namespaces([&] {
    Peers peers(top_);
    ASSERT_NO_FATAL_FAILURE(peers.start());
    std::string sudoers = peers.file("sudoers");
    write_file(sudoers,
               "Defaults env_reset\nnobody ALL=(root) NOPASSWD: ALL\n");
    chmod(sudoers.c_str(), 0440);
    ASSERT_TRUE(kavo::test::bind_over(sudoers, "/etc/sudoers"));
    std::string expected;
    for (const Case &c : cases) {
      EXPECT_EQ(run(c.command, peers.file("probe.err"), c.env), 0)
          << c.name << read_file(peers.file("probe.err"));
      // Built up in case order and compared whole below, so a missing, extra or swapped record
      // fails.
      expected += std::string("local5.info ") + c.identity + ": audit probe\n";
    }
    EXPECT_TRUE(eventually([&] { return peers.audit() == expected; }))
        << peers.audit();
  });
}

// Role names are compared whole: a role that only begins like another is
// not that role.
TEST(RolesTest, ComparesRoleNamesExactly) {
  auto roles = [](std::initializer_list<const char *> names) {
    STACK_OF(OPENSSL_STRING) *list = sk_OPENSSL_STRING_new_null();
    for (const char *n : names) sk_OPENSSL_STRING_push(list, OPENSSL_strdup(n));
    return list;
  };
  user *u = newUser();
  // The first role begins with "System Auditor", so a prefix comparison would answer 1 below; the
  // second shows that the search goes past the first entry.
  u->roles = roles({"System Auditor Trainee", "Security Officer"});
  EXPECT_EQ(isSystemAuditor(u), 0);
  EXPECT_EQ(isSecurityOfficer(u), 1);
  EXPECT_EQ(isSystemOperator(nullptr), 0);
  // equal is the result expected of rolesEqual: 0 for the same roles in another order, -1 when a
  // name is just the beginning of the other or one list is longer.
  const struct {
    std::initializer_list<const char *> a, b;
    int equal;
  } lists[] = {
      {{"System Operator", "Security Officer"},
       {"Security Officer", "System Operator"},
       0},
      {{"System"}, {"System Operator"}, -1},
      {{"System Operator"}, {"System Operator", "System Auditor"}, -1},
  };
  for (const auto &l : lists) {
    STACK_OF(OPENSSL_STRING) *a = roles(l.a), *b = roles(l.b);
    EXPECT_EQ(rolesEqual(a, b), l.equal);
    sk_OPENSSL_STRING_pop_free(a, [](char *s) { OPENSSL_free(s); });
    sk_OPENSSL_STRING_pop_free(b, [](char *s) { OPENSSL_free(s); });
  }
  // The first two rows are one pair in both orders, so the answer must not depend on the order. An
  // auditor may be paired with an operator, but not with an officer or an administrator.
  const struct {
    const char *r1, *r2;
    int ok;
  } pairs[] = {
      {ROLE_SYSTEM_AUDITOR, ROLE_SECURITY_OFFICER, 0},
      {ROLE_SECURITY_OFFICER, ROLE_SYSTEM_AUDITOR, 0},
      {ROLE_REGISTRATION_OFFICER, ROLE_SYSTEM_AUDITOR, 0},
      {ROLE_SYSTEM_ADMINISTRATOR, ROLE_SECURITY_OFFICER, 0},
      {ROLE_SYSTEM_AUDITOR, ROLE_SYSTEM_ADMINISTRATOR, 0},
      {ROLE_SYSTEM_OPERATOR, ROLE_SYSTEM_AUDITOR, 1},
      {ROLE_REGISTRATION_OFFICER, ROLE_SECURITY_OFFICER, 1},
  };
  for (const auto &p : pairs)
    EXPECT_EQ(isRolePairOk(p.r1, p.r2), p.ok) << p.r1 << " + " << p.r2;
  EXPECT_EQ(isUserAdmin(), 0);  // root
  freeUser(u);
}

}  // namespace
