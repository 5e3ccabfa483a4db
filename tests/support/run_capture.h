// Runs a program to its end and keeps what it wrote, for tests of the
// command-line tools.
#ifndef KAVO_TESTS_SUPPORT_RUN_CAPTURE_H
#define KAVO_TESTS_SUPPORT_RUN_CAPTURE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/platform.h"

namespace kavo::test {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// How the child's standard error is kept.
enum class Stderr { kApart, kWithOutput };

// Runs args[0] (a path) with standard input from /dev/null and reads its
// standard output and error until both close; the child is killed after
// timeout_seconds.  With Stderr::kWithOutput both go, interleaved as
// written, into out.  env ("NAME=value" entries) replaces the environment
// when it is not empty.
inline ProgramRun run_capture(const std::vector<std::string> &args,
                              int timeout_seconds = 60,
                              Stderr stderr_to = Stderr::kApart,
                              const std::vector<std::string> &env = {}) {
  ProgramRun run;
  std::vector<const char *> argv, envp;
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  for (const auto &e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  const bool apart = stderr_to == Stderr::kApart;
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (apart && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  UTIL_CHILD_FDS fds = {-1, out[1], apart ? err[1] : out[1]};
  pid_t pid =
      UTIL_spawn(argv.data(), env.empty() ? nullptr : envp.data(), &fds);
  close(out[1]);
  if (apart) close(err[1]);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sink[2] = {&run.out, &run.err};
  int open_count = apart ? 2 : 1;
  char buf[4096];
  while (pid > 0 && open_count > 0 && poll(p, 2, timeout_seconds * 1000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto &f : p)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  if (pid > 0 && UTIL_waitChild(pid, timeout_seconds, &status) &&
      WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  return run;
}

// Runs command with /bin/sh -c, as run_capture does.
inline ProgramRun run_shell(const std::string &command,
                            Stderr stderr_to = Stderr::kApart,
                            int timeout_seconds = 60) {
  return run_capture({"/bin/sh", "-c", command}, timeout_seconds, stderr_to);
}

}  // namespace kavo::test

#endif
