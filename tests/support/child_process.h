// Peers that tests run as child programs (scripted servers, real daemons),
// stopped when their owner goes away.
#ifndef KAVO_TESTS_SUPPORT_CHILD_PROCESS_H
#define KAVO_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavo::test {

// A child program, stopped with SIGTERM when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() { stop(); }
  // Starts args[0] (a path) with its standard output on out_fd (-1:
  // /dev/null) and its standard error on err_fd; false when it cannot
  // start.
  bool start(const std::vector<std::string> &args, int out_fd, int err_fd = 2);
  // Starts args[0] and waits for the first line it prints (its port, or
  // that it is ready): the line without its end, "" when the child could
  // not start or ended first.
  std::string start_and_read_line(const std::vector<std::string> &args);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kavo::test

#endif
