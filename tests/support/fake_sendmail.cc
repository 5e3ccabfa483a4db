/*
 * Writes a wrapper that runs the shared fake-sendmail script with this object's record directory,
 * then deals with it only through files there: settings are written to exit and delay, and results
 * are read from runs, args.N and input.N.
 */
#include "tests/support/fake_sendmail.h"

#include <sys/stat.h>

#include <sstream>

#include "tests/support/nsrun.h"

namespace kavo::test {

FakeSendmail::FakeSendmail(TempDir::Lifetime lifetime)
    : dir_(lifetime), program_(dir_.file("sendmail")) {
  // The record directory is fixed in a wrapper, so the stand-in works
  // whatever environment the code under test gives its children.
  write_file(program_, "#!/bin/sh\nKAVO_FAKE_SENDMAIL_DIR='" + dir_.path() +
                           "' exec /bin/sh '" + source_dir() +
                           "/tests/support/fake-sendmail' \"$@\"\n");
  chmod(program_.c_str(), 0755);
}

bool FakeSendmail::install() {
  return bind_over(program_, "/usr/lib/sendmail");
}

void FakeSendmail::set_exit_status(int status) {
  write_file(dir_.file("exit"), std::to_string(status) + "\n");
}

void FakeSendmail::set_delay(int seconds) {
  write_file(dir_.file("delay"), std::to_string(seconds) + "\n");
}

int FakeSendmail::runs() const {
  std::string count = read_file(dir_.file("runs"));
  // Empty text means no run yet; std::stoi would throw on it.
  return count.empty() ? 0 : std::stoi(count);
}

// Each line of the file becomes one entry, and an empty line stays as an empty string. For n = 2
// the file is args.2.
std::vector<std::string> FakeSendmail::args(int n) const {
  std::istringstream in(read_file(dir_.file("args." + std::to_string(n))));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FakeSendmail::input(int n) const {
  return read_file(dir_.file("input." + std::to_string(n)));
}

}  // namespace kavo::test
