#include "tests/support/chaind.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/platform.h"
#include "tests/support/testsupport.h"

namespace kavo::test {
namespace {

// The current log file's inode, 0 while there is none.
ino_t log_inode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// chaind's own sign that its start is over: at start it takes the
// rotation lock, moves the old current log file aside, makes a new one and
// lets the lock go before it writes its start line there.  Its socket
// accepts before that, so a connectable socket says nothing about the lock.
bool wrote_start_line(const std::string &path, ino_t previous) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_ino != previous &&
         st.st_size > 0;
}

}  // namespace

Chaind::~Chaind() {
  if (pid_ > 0) stop();
}

bool Chaind::start(const std::string &program, const std::string &top,
                   const std::string &err_file,
                   const std::vector<std::string> &extra) {
  top_ = top;
  err_file_ = err_file;
  std::vector<std::string> args = {program, "-e"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int err =
      open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  UTIL_CHILD_FDS fds = {-1, -1, err};
  std::string log = top + "/var/log/chainbook";
  ino_t previous = log_inode(log);
  pid_ = UTIL_spawn(argv.data(), nullptr, &fds);
  if (err >= 0) close(err);
  if (pid_ <= 0) return false;
  auto ready = [&] { return wrote_start_line(log, previous) && connectable(); };
  for (int i = 0; i < 2000 && running() && !ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return running() && ready();
}

std::string Chaind::failure() const { return read_file(err_file_); }

int Chaind::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = -1;
  bool ended = UTIL_waitChild(pid_, 10, &status);
  pid_ = -1;
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Chaind::running() {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string Chaind::socket_path() const {
  return top_ + "/var/run/kavo.chaind.socket";
}

int Chaind::connect_client() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path().c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A daemon that stops answering fails the test instead of hanging it.
  timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool Chaind::connectable() const {
  int fd = connect_client();
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool Chaind::send_raw(const std::string &bytes, uint32_t announced,
                      int wait_seconds) const {
  int fd = connect_client();
  if (fd < 0) return false;
  timeval limit = {wait_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = UTIL_writeAll(fd, &announced, sizeof announced) &&
            UTIL_writeAll(fd, bytes.data(), bytes.size());
  shutdown(fd, SHUT_WR);
  char answer = 1;
  ok = ok && read_chaind_answer(fd, &answer) == 1 && answer == 0;
  close(fd);
  return ok;
}

ssize_t read_chaind_answer(int fd, char *answer) {
  ssize_t n;
  do {
    n = read(fd, answer, 1);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace kavo::test
