// Captures the syslog lines of the code under test: a Unix datagram socket
// that takes the place of /dev/log inside the namespaces of nsrun.h, as the
// system logger would.
#ifndef KAVO_TESTS_SUPPORT_SYSLOG_CAPTURE_H
#define KAVO_TESTS_SUPPORT_SYSLOG_CAPTURE_H

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace kavo::test {

// One datagram as the C library sends it:
// "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", where TAG is the identity and, with
// LOG_PID, "[pid]".
struct SyslogLine {
  int facility = -1;  // LOG_USER etc. (already shifted, as in <syslog.h>)
  int severity = -1;  // 0 to 7
  std::string tag;    // identity with "[pid]" when present
  std::string message;
  std::string raw;
};

class SyslogCapture {
 public:
  // Binds the socket in a temporary directory; works in or out of the
  // namespaces (a pathname socket is reachable from any network namespace).
  SyslogCapture();
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;

  const std::string &socket_path() const { return path_; }
  // Inside the namespaces: puts the socket over /dev/log.  Outside, pass
  // {socket_path(), "/dev/log"} as a bind of the options instead.
  bool install();
  // Every line received so far, oldest first; they are not returned again.
  // The C library's syslog() has delivered its datagram when it returns.
  std::vector<SyslogLine> take();

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

SyslogLine parse_syslog_line(const std::string &raw);

}  // namespace kavo::test

#endif
