// Fixtures shared by the tests of every module.
#ifndef KAVO_TESTS_SUPPORT_TESTSUPPORT_H
#define KAVO_TESTS_SUPPORT_TESTSUPPORT_H

#include <stdint.h>

#include <chrono>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errlib.h"

namespace kavo::test {

// A directory under $TMPDIR (or /tmp) removed with everything in it when
// the object goes away, or, for a fixture the process keeps in a static
// that is never destroyed (kProcess), when the process that made it exits.
class TempDir {
 public:
  enum class Lifetime { kObject, kProcess };
  explicit TempDir(Lifetime lifetime = Lifetime::kObject);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &relative) const {
    return path_ + "/" + relative;
  }

 private:
  std::string path_;
};

// A fresh top directory for one test: a temporary directory that KAVOTOP
// names while the object lives, with the core library's cached top
// directory dropped on the way in and out so that every test sees its own.
// Keep one as a member of a test fixture; the previous KAVOTOP comes back
// when it goes away.  The first one of a process (made on its main thread)
// gives the process an IPC namespace of its own, so that the SysV keys of
// its tops never meet another test's.
class TempTopDir {
 public:
  TempTopDir();
  ~TempTopDir();
  TempTopDir(const TempTopDir &) = delete;
  TempTopDir &operator=(const TempTopDir &) = delete;
  const std::string &path() const { return dir_.path(); }
  // The absolute path of a path relative to the top directory.
  std::string file(const std::string &relative) const {
    return dir_.file(relative);
  }
  // Creates a directory (and its parents) below the top directory.
  std::string make_dir(const std::string &relative) const;

 private:
  TempDir dir_;
  bool had_previous_ = false;
  std::string previous_;
};

// A free TCP port on 127.0.0.1, and whether something accepts on a port.
int free_port();
bool accepts(int port, const char *address = "127.0.0.1");

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
void append_file(const std::string &path, const std::string &contents);
// The source tree, for fixtures committed beside the tests.
std::string source_dir();

// n bytes of a fixed, recognisable pattern (i % 251), for payloads whose
// every byte must arrive in place.
std::string pattern(size_t n);
// Lower-case hexadecimal, as python's hashlib prints digests.
std::string hex(const unsigned char *data, size_t len);
// Lower-case hexadecimal SHA-256.
std::string sha256_hex(const std::string &data);

// The reasons queued under the library, oldest first; the whole queue is
// emptied.
std::vector<int> drain_reasons(ERRLIB_LIBRARY *library);

// Header pairs in their packed wire form: name, NUL, value, NUL.
inline std::string packed(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto &[name, value] : pairs) {
    out += name;
    out += '\0';
    out += value;
    out += '\0';
  }
  return out;
}

// A 32-bit number in network byte order.
inline std::string be32(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The names in a directory but "." and ".."; none when it cannot be read.
std::set<std::string> names_in(const std::string &dir);

// Waits until cond holds, checking every 20 milliseconds, at most limit;
// whether it held at the end.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace kavo::test

#endif
