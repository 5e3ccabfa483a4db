// The monitoring listener of every test: a Unix datagram socket bound at a
// path that records what arrives and decodes it on its own (with the ASN.1
// item, not through the module under test).
#ifndef KAVO_TESTS_SUPPORT_MONITOR_LISTENER_H
#define KAVO_TESTS_SUPPORT_MONITOR_LISTENER_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/asn1_types.h"

namespace kavo::test {

// A decoded monitoring message: its type and parameters in order.
struct Recorded {
  long type = 0;
  std::vector<std::pair<long, std::string>> strings;
  std::vector<std::pair<long, long>> integers;
};

class MonitorListener {
 public:
  explicit MonitorListener(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path)
      throw std::runtime_error("recorder socket");
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
      throw std::runtime_error("recorder bind " + path);
  }
  ~MonitorListener() {
    close(fd_);
    unlink(path_.c_str());
  }
  MonitorListener(const MonitorListener &) = delete;
  MonitorListener &operator=(const MonitorListener &) = delete;

  // The next datagram, waiting at most timeout_ms; none when nothing came.
  std::optional<std::string> next(int timeout_ms = 2000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    std::string buf(70000, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Whether nothing came before now: a mark sent from here after the
  // program under test has ended is the first datagram queued.  A datagram
  // socket keeps the order of arrival, so whatever the program sent would
  // be read first; no waiting for something that should not come.
  bool nothing_before_mark() {
    static const std::string kMark = "nothing-before-mark";
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ssize_t sent =
        sendto(s, kMark.data(), kMark.size(), 0,
               reinterpret_cast<sockaddr *>(&address), sizeof address);
    close(s);
    if (sent != static_cast<ssize_t>(kMark.size())) return false;
    std::optional<std::string> first = next();
    return first && *first == kMark;
  }

  // The next datagram decoded as a monitoring message; none when nothing
  // came or it does not decode.
  std::optional<Recorded> next_message(int timeout_ms = 2000) {
    std::optional<std::string> der = next(timeout_ms);
    if (!der) return std::nullopt;
    return decode(*der);
  }

  static std::optional<Recorded> decode(const std::string &der) {
    auto message =
        kavo::asn1::decode_whole<ASN1MonitorMessage, ASN1MonitorMessage_free>(
            ASN1_ITEM_rptr(ASN1MonitorMessage),
            reinterpret_cast<const unsigned char *>(der.data()), der.size());
    if (!message) return std::nullopt;
    Recorded r;
    r.type = ASN1_INTEGER_get(message->messageType);
    for (int i = 0; i < sk_ASN1MonitorVariable_num(message->variables); ++i) {
      const ASN1MonitorVariable *v =
          sk_ASN1MonitorVariable_value(message->variables, i);
      long number = ASN1_INTEGER_get(v->type);
      if (v->value->type == ASN1_VARIABLE_STRING_VALUE) {
        const ASN1_OCTET_STRING *s = v->value->value.stringValue;
        r.strings.emplace_back(number,
                               std::string(reinterpret_cast<const char *>(
                                               ASN1_STRING_get0_data(s)),
                                           ASN1_STRING_length(s)));
      } else {
        r.integers.emplace_back(number,
                                ASN1_INTEGER_get(v->value->value.intValue));
      }
    }
    return r;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kavo::test

#endif
