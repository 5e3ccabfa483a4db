#include "tests/support/directory.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "core/platform.h"
#include "tests/support/testsupport.h"

namespace kavo::test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr int kStartSeconds = 30;
constexpr int kReadyMilliseconds = 10000;

std::string tool(const char *name) { return source_dir() + "/tools/" + name; }

void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void loopback_up() {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) fail("socket");
  struct ifreq ifr = {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) fail("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) fail("SIOCSIFFLAGS lo");
}

// Runs a tool to its end with its diagnostics on our standard error.
void run_tool(const char *const argv[]) {
  UTIL_CHILD_FDS fds = {-1, -1, 2};
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  int status = 0;
  if (pid < 0 || !UTIL_waitChild(pid, kStartSeconds, &status) ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string(argv[1]) + " " + argv[2] + " failed");
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void enter_private_namespaces() {
  static bool entered = false;
  if (entered) return;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) fail("unshare");
  // Mounts made from here on stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
    fail("mount --make-rprivate /");
  loopback_up();
  entered = true;
}

DirectoryServer::DirectoryServer(const std::string &dir,
                                 const std::string &description)
    : state_(dir + "/directory") {
  enter_private_namespaces();
  std::string described = dir + "/directory.json";
  write_file(described, description);
  std::string script = tool("dirserve.py");
  const char *argv[] = {kPython,        script.c_str(),    "start",
                        state_.c_str(), described.c_str(), nullptr};
  run_tool(argv);
  zone_ = trimmed(read_file(state_ + "/zone-name"));
  setenv("KAVO_DNS_ZONE", zone_.c_str(), 1);
}

DirectoryServer::~DirectoryServer() {
  std::string script = tool("dirserve.py");
  const char *argv[] = {kPython, script.c_str(), "stop", state_.c_str(),
                        nullptr};
  try {
    run_tool(argv);
  } catch (const std::exception &) {
    // The namespace ends with the test process and takes nsd's socket
    // with it; nothing is left on the host.
  }
  // The file behind the mount goes with the test's directory.
  umount2(kResolvConf, MNT_DETACH);
}

ScriptedDnsServer::ScriptedDnsServer(const std::string &dir,
                                     const std::string &script) {
  enter_private_namespaces();
  std::string script_path = dir + "/dns-script.json";
  write_file(script_path, script);
  std::string resolv = dir + "/resolv.conf";
  // One quick try: a reply the resolver drops must not stall the test.
  write_file(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (mount(resolv.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) < 0)
    fail("mount --bind resolv.conf");

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) fail("pipe2");
  Fd out_read(pipe_fds[0]), out_write(pipe_fds[1]);
  // The server ends when this write end closes, with us or in the
  // destructor.
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) fail("pipe2");
  Fd in_read(pipe_fds[0]);
  lifeline_ = pipe_fds[1];
  std::string server = tool("dnsscript.py");
  const char *argv[] = {kPython, server.c_str(), script_path.c_str(), nullptr};
  UTIL_CHILD_FDS fds = {in_read.get(), out_write.get(), 2};
  pid_ = UTIL_spawn(argv, nullptr, &fds);
  if (pid_ < 0) {
    close(lifeline_);
    throw std::runtime_error("cannot start dnsscript.py");
  }
  out_write.reset();
  // The server says "ready" once its socket is bound; end of file means
  // it died first.
  char buf[16];
  if (UTIL_pollOne(out_read.get(), POLLIN, -1, kReadyMilliseconds, nullptr) !=
          UTIL_POLL_READY ||
      read(out_read.get(), buf, sizeof buf) <= 0) {
    kill(pid_, SIGKILL);
    int status;
    UTIL_waitChild(pid_, -1, &status);
    close(lifeline_);
    throw std::runtime_error("dnsscript.py did not start");
  }
}

ScriptedDnsServer::~ScriptedDnsServer() {
  if (lifeline_ >= 0) close(lifeline_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    UTIL_waitChild(pid_, 5, &status);
  }
  umount2(kResolvConf, MNT_DETACH);
}

}  // namespace kavo::test
