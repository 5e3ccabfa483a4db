/*
 * Receives syslog datagrams on a Unix socket and splits them into their fields. The constructor
 * binds the socket, after which the kernel queues what senders write until take drains it, so no
 * reader thread is needed. Each datagram becomes one line, parsed as far as its format allows.
 */
#include "tests/support/syslog_capture.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/nsrun.h"

namespace kavo::test {

namespace {

// "Mmm dd hh:mm:ss " of the C library's BSD-style header.
constexpr size_t kTimestampLength = 16;
constexpr int kReceiveBuffer = 1 << 20;
// A longer datagram would be cut to this size by recv.
constexpr size_t kMaxDatagram = 64 * 1024;

}  // namespace

SyslogCapture::SyslogCapture() : path_(dir_.file("log")) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("syslog capture: socket failed");
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer,
             sizeof kReceiveBuffer);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must remain for the terminating NUL.
  if (path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("syslog capture: path too long");
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    throw std::runtime_error(std::string("syslog capture: bind: ") +
                             strerror(errno));
}

SyslogCapture::~SyslogCapture() {
  if (fd_ >= 0) close(fd_);
}

bool SyslogCapture::install() { return bind_over(path_, "/dev/log"); }

std::vector<SyslogLine> SyslogCapture::take() {
  std::vector<SyslogLine> lines;
  std::string buffer(kMaxDatagram, '\0');
  for (;;) {
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // With MSG_DONTWAIT an empty queue is an error too, which ends the loop instead of blocking.
    if (n < 0) break;
    lines.push_back(parse_syslog_line(buffer.substr(0, n)));
  }
  return lines;
}

// For "<14>Jan  2 03:04:05 app[7]: a: b", 14 gives facility 8 (LOG_USER) and severity 6. The tag
// starts at 3 + 1 + 16 = 20, and the first ": " after it ends it, leaving "a: b" whole. Text that
// does not fit keeps raw and the fields found so far.
SyslogLine parse_syslog_line(const std::string &raw) {
  SyslogLine line;
  line.raw = raw;
  if (raw.empty() || raw[0] != '<') return line;
  size_t close = raw.find('>');
  if (close == std::string::npos) return line;
  int pri = atoi(raw.substr(1, close - 1).c_str());
  line.facility = pri & LOG_FACMASK;
  line.severity = LOG_PRI(pri);
  size_t tag_start = close + 1 + kTimestampLength;
  size_t colon = raw.find(": ", tag_start);
  if (tag_start > raw.size() || colon == std::string::npos) return line;
  line.tag = raw.substr(tag_start, colon - tag_start);
  line.message = raw.substr(colon + 2);
  return line;
}

}  // namespace kavo::test
