// chaind as a test peer: one launcher for every test that needs the log
// daemon.  It runs with "-e" on a prepared top directory (its settings in
// the tree under proxy/logging), as a child for the life of the object.
#ifndef KAVO_TESTS_SUPPORT_CHAIND_H
#define KAVO_TESTS_SUPPORT_CHAIND_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kavo::test {

class Chaind {
 public:
  Chaind() = default;
  Chaind(const Chaind &) = delete;
  Chaind &operator=(const Chaind &) = delete;
  ~Chaind();

  // Starts program (the built chaind) with "-e" and extra for the top
  // directory top (KAVOTOP names it), its standard error appended to
  // err_file; true once it has opened its new log file (it holds the
  // rotation lock no more) and its socket accepts, false when it ended or
  // was not ready within 10 seconds (failure() then has its standard
  // error).
  bool start(const std::string &program, const std::string &top,
             const std::string &err_file,
             const std::vector<std::string> &extra = {});
  std::string failure() const;

  // Sends sig and waits (10 seconds at most, then kills): the exit status,
  // 128 + the signal when a signal ended it, -1 when it had to be killed.
  int stop(int sig = SIGTERM);
  bool running();
  pid_t pid() const { return pid_; }

  std::string socket_path() const;
  // A client connection (its answers waited for at most 10 seconds), or -1.
  int connect_client() const;
  bool connectable() const;
  // Sends bytes announced as announced bytes long and says whether chaind
  // acknowledged them with the byte 0 within wait_seconds.
  bool send_raw(const std::string &bytes, uint32_t announced,
                int wait_seconds = 10) const;
  // One record: whether chaind acknowledged it.
  bool send(const std::string &message, int wait_seconds = 10) const {
    return send_raw(message, static_cast<uint32_t>(message.size()),
                    wait_seconds);
  }

 private:
  std::string top_, err_file_;
  pid_t pid_ = -1;
};

// One answer byte from chaind; a signal that interrupts the wait (the test
// process hears about chaind stopping and continuing) is not an answer.
ssize_t read_chaind_answer(int fd, char *answer);

}  // namespace kavo::test

#endif
