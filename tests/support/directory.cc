/*
 * Runs DNS servers for tests as Python tools in child processes. Each server's constructor enters
 * the private namespaces, writes its input under dir and starts its tool through
 * start_with_lifeline, which returns once the tool has written something. The LifelineChild then
 * owns the process id and the write end of the tool's standard input, and closing that end asks
 * the tool to exit. Both destructors stop the server before they detach what is mounted over
 * /etc/resolv.conf.
 */
#include "tests/support/directory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "core/platform.h"
#include "tests/support/nsrun.h"
#include "tests/support/testsupport.h"

namespace kavo::test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr int kStartSeconds = 30;
constexpr int kReadyMilliseconds = 10000;
constexpr int kStopSeconds = 5;

std::string tool(const char *name) { return source_dir() + "/tools/" + name; }

// Reads errno, so call it straight after the system call that failed.
void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

using kavo::Fd;

// Strips newlines and spaces from the end only: "a.test \n" becomes "a.test", and a text made only
// of them becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void enter_private_namespaces() {
  if (!enter_namespaces_in_place())
    throw std::runtime_error("cannot enter private namespaces");
}

DirectoryServer::DirectoryServer(const std::string &dir,
                                 const std::string &description)
    : state_(dir + "/directory"), described_(dir + "/directory.json") {
  enter_private_namespaces();
  write_file(described_, description);
  std::string script = tool("dirserve.py");
  // nsd and the resolver live as long as this serve run, which ends when
  // its standard input closes: with the object, or with the test process
  // however it ends.
  const char *argv[] = {kPython,        script.c_str(),     "serve",
                        state_.c_str(), described_.c_str(), nullptr};
  server_ = start_with_lifeline(argv, kStartSeconds * 1000);
  // Read only after the server has reported that it is ready, since nothing here writes this file.
  zone_ = trimmed(read_file(state_ + "/zone-name"));
  setenv("KAVO_DNS_ZONE", zone_.c_str(), 1);
}

// The serving process stays in server_; a second, short run of the same tool works on the same
// state directory. The description file is overwritten first because that run gets its path.
void DirectoryServer::replace(const std::string &description) {
  write_file(described_, description);
  std::string script = tool("dirserve.py");
  const char *argv[] = {kPython,        script.c_str(),     "replace",
                        state_.c_str(), described_.c_str(), nullptr};
  if (!UTIL_runProgram(argv, nullptr, 0, kStartSeconds))
    throw std::runtime_error("the directory was not replaced");
}

DirectoryServer::~DirectoryServer() {
  server_.stop();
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
  // The namespaces must be entered before this, or the mount would cover the host's own file.
  if (mount(resolv.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) < 0)
    fail("mount --bind resolv.conf");
  std::string server = tool("dnsscript.py");
  const char *argv[] = {kPython, server.c_str(), script_path.c_str(), nullptr};
  server_ = start_with_lifeline(argv, kReadyMilliseconds);
}

ScriptedDnsServer::~ScriptedDnsServer() {
  server_.stop();
  umount2(kResolvConf, MNT_DETACH);
}

LifelineChild start_with_lifeline(const char *const argv[],
                                  int ready_milliseconds) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) fail("pipe2");
  Fd out_read(pipe_fds[0]), out_write(pipe_fds[1]);
  // Close-on-exec matters for the write end: a child that inherited it would hold its own standard
  // input open and never see it end.
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) fail("pipe2");
  Fd in_read(pipe_fds[0]);
  LifelineChild child;
  // Handed over before the spawn, so that stop() closes it on the failure paths too.
  child.lifeline = pipe_fds[1];
  UTIL_CHILD_FDS fds = {in_read.get(), out_write.get(), 2};
  child.pid = UTIL_spawn(argv, nullptr, &fds);
  if (child.pid < 0) {
    child.stop();
    throw std::runtime_error(std::string("cannot start ") + argv[1]);
  }
  // With this copy closed the child holds the write end, so its death shows up below as a read of
  // 0 bytes.
  out_write.reset();
  // The server writes a line once it serves; end of file means it died
  // first.
  char buf[256];
  if (UTIL_pollOne(out_read.get(), POLLIN, -1, ready_milliseconds, nullptr) !=
          UTIL_POLL_READY ||
      read(out_read.get(), buf, sizeof buf) <= 0) {
    // Killed first, so that stop() only has to collect it and does not spend kStopSeconds on a
    // server that hangs.
    kill(child.pid, SIGKILL);
    child.stop();
    throw std::runtime_error(std::string(argv[1]) + " did not start");
  }
  return child;
}

// The source is left with -1 in both fields, so its destructor neither closes the pipe nor waits
// for the server.
LifelineChild::LifelineChild(LifelineChild &&other) noexcept
    : pid(std::exchange(other.pid, -1)),
      lifeline(std::exchange(other.lifeline, -1)) {}

LifelineChild &LifelineChild::operator=(LifelineChild &&other) noexcept {
  if (this != &other) {
    stop();
    pid = std::exchange(other.pid, -1);
    lifeline = std::exchange(other.lifeline, -1);
  }
  return *this;
}

LifelineChild::~LifelineChild() { stop(); }

void LifelineChild::stop() {
  if (lifeline >= 0) close(std::exchange(lifeline, -1));
  if (pid > 0) {
    int status;
    // Closing the lifeline asks it to end; a server that does not is
    // ended.
    if (!UTIL_waitChild(pid, kStopSeconds, &status)) {
      kill(pid, SIGKILL);
      UTIL_waitChild(pid, -1, &status);
    }
    pid = -1;
  }
  // Empties the calling thread's whole OpenSSL error queue, including entries from before this
  // call.
  ERR_clear_error();
}

}  // namespace kavo::test
