// Fixtures shared by the tests of every module.
#ifndef KAVO_TESTS_SUPPORT_TESTSUPPORT_H
#define KAVO_TESTS_SUPPORT_TESTSUPPORT_H

#include <string>

namespace kavo::test {

// A directory under $TMPDIR (or /tmp) removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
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

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);
// The source tree, for fixtures committed beside the tests.
std::string source_dir();

}  // namespace kavo::test

#endif
