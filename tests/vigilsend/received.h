// The python datagram listener (dgram_listener.py) as a test peer, and the
// monitoring message it received, decoded by the project's decoder.
#ifndef KAVO_TESTS_VIGILSEND_LISTENER_H
#define KAVO_TESTS_VIGILSEND_LISTENER_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/monitormessage.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "tests/support/testsupport.h"

namespace kavo::test {

// One parameter as "<number> I <value>" or "<number> S <value>", the way
// vigilsend takes it.
using Param = std::string;

struct Received {
  long type = 0;
  std::vector<Param> params;
  std::string der;
};

// Decodes with MM_decode; none when it fails.
inline std::optional<Received> decode_message(const std::string &der) {
  Ptr<MonitorMessage, MM_free> m(MM_decode(
      reinterpret_cast<const unsigned char *>(der.data()), der.size()));
  if (!m) return std::nullopt;
  Received r;
  int type = 0;
  if (MM_getMessageType(m.get(), &type) < 0) return std::nullopt;
  r.type = type;
  r.der = der;
  for (int i = 0; i < sk_ASN1MonitorVariable_num(m->variables); ++i) {
    const ASN1MonitorVariable *v =
        sk_ASN1MonitorVariable_value(m->variables, i);
    std::string p = std::to_string(ASN1_INTEGER_get(v->type));
    if (v->value->type == ASN1_VARIABLE_STRING_VALUE) {
      const ASN1_OCTET_STRING *s = v->value->value.stringValue;
      p += " S " +
           std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
    } else {
      p += " I " + std::to_string(ASN1_INTEGER_get(v->value->value.intValue));
    }
    r.params.push_back(p);
  }
  return r;
}

// Listens at path for at most seconds; take() waits for the listener's end
// and returns the datagram it got.
class DgramListener {
 public:
  DgramListener(const std::string &path, double seconds)
      : out_file_(dir_.file("datagram")) {
    std::string script = source_dir() + "/tests/vigilsend/dgram_listener.py";
    std::string limit = std::to_string(seconds);
    const char *argv[] = {script.c_str(), path.c_str(), out_file_.c_str(),
                          limit.c_str(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    UTIL_CHILD_FDS fds = {-1, out[1], 2};
    pid_ = UTIL_spawn(argv, nullptr, &fds);
    close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ready_ = line == "ready";
  }
  ~DgramListener() { take(); }
  DgramListener(const DgramListener &) = delete;
  DgramListener &operator=(const DgramListener &) = delete;

  bool ready() const { return ready_; }
  // The datagram received; none when nothing came.
  std::optional<std::string> take() {
    if (pid_ > 0) {
      int status;
      UTIL_waitChild(pid_, 30, &status);
      pid_ = -1;
    }
    struct stat st;
    if (stat(out_file_.c_str(), &st) != 0) return std::nullopt;
    return read_file(out_file_);
  }

 private:
  TempDir dir_;
  std::string out_file_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kavo::test

#endif
