// Runs a program on a pseudo-terminal and talks to it as an operator would:
// wait for a text, type a line, collect everything it printed.
#ifndef KAVO_TESTS_PWTOOLS_PTY_DRIVER_H
#define KAVO_TESTS_PWTOOLS_PTY_DRIVER_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kavo::test {

class PtyDriver {
 public:
  // A terminal without a program: the slave's path can be put over a fixed
  // device path (e.g. /dev/tty1).
  PtyDriver() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0)
      slave_name_ = name;
  }
  ~PtyDriver() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PtyDriver(const PtyDriver &) = delete;
  PtyDriver &operator=(const PtyDriver &) = delete;

  const std::string &slave_name() const { return slave_name_; }

  // Starts the program under these ids instead of the test's own: the
  // real user, the effective (and saved) user, and the group.
  void run_as(uid_t real_uid, uid_t effective_uid, gid_t gid) {
    ids_ = {true, real_uid, effective_uid, gid};
  }

  // Starts argv[0] with the terminal as standard input, output and error
  // (with_stdio) or with them on /dev/null.
  bool start(const std::vector<std::string> &args, bool with_stdio = true) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setsid();
      int in = with_stdio ? slave_ : open("/dev/null", O_RDWR);
      dup2(in, 0);
      dup2(in, 1);
      dup2(in, 2);
      if (ids_.set &&
          (setgroups(0, nullptr) != 0 ||
           setresgid(ids_.gid, ids_.gid, ids_.gid) != 0 ||
           setresuid(ids_.real, ids_.effective, ids_.effective) != 0))
        _exit(126);
      std::vector<char *> argv;
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }

  // Reads until text appears after what earlier waits consumed.
  bool wait_for(const std::string &text, int timeout_ms = 10000) {
    for (;;) {
      size_t at = output_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!read_some(timeout_ms)) return false;
    }
  }

  void type_line(const std::string &line) {
    std::string l = line + "\n";
    (void)!write(master_, l.data(), l.size());
  }

  // Waits for the program to end, at most timeout_ms (then it is killed);
  // its exit status, or -1.
  int finish(int timeout_ms = 60000) {
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; done == 0 && waited < timeout_ms; waited += 10) {
      done = waitpid(pid_, &status, WNOHANG);
      if (done == 0) read_some(10);  // keeps the terminal from filling up
      if (done < 0 && errno == EINTR) done = 0;
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    while (read_some(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string &output() const { return output_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
  struct {
    bool set = false;
    uid_t real = 0, effective = 0;
    gid_t gid = 0;
  } ids_;
  pid_t pid_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

}  // namespace kavo::test

#endif
