/*
 * Runs one child program per object: starting it records its process id in pid_, and stopping
 * signals that process, waits for it and resets pid_, so a second stop does nothing.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/platform.h"

namespace kavo::test {

bool ChildProcess::start(const std::vector<std::string> &args, int out_fd,
                         int err_fd) {
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  UTIL_CHILD_FDS fds = {-1, out_fd, err_fd};
  pid_ = UTIL_spawn(argv.data(), nullptr, &fds);
  return pid_ > 0;
}

std::string ChildProcess::start_and_read_line(
    const std::vector<std::string> &args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  bool started = start(args, out[1]);
  // Closed before the loop: while this process held a write end, read could not report end of file
  // for a child that ends without a newline.
  close(out[1]);
  std::string line;
  char c;
  while (started && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return line;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  UTIL_waitChild(pid_, 5, &status);
  pid_ = -1;
}

}  // namespace kavo::test
