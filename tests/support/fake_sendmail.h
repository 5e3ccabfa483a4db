// A stand-in mail agent (tests/support/fake-sendmail) with its record
// directory fixed, ready to be put over /usr/lib/sendmail inside the
// namespaces of nsrun.h.
#ifndef KAVO_TESTS_SUPPORT_FAKE_SENDMAIL_H
#define KAVO_TESTS_SUPPORT_FAKE_SENDMAIL_H

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace kavo::test {

class FakeSendmail {
 public:
  // lifetime: that of its record directory (see TempDir).
  explicit FakeSendmail(
      TempDir::Lifetime lifetime = TempDir::Lifetime::kObject);

  // The program to put over the mail agent's path.
  const std::string &program() const { return program_; }
  // Inside the namespaces: puts program() over /usr/lib/sendmail.
  bool install();
  // Later runs exit with this status.
  void set_exit_status(int status);
  // Later runs take this long after reading their input.
  void set_delay(int seconds);

  // Number of runs so far; arguments (without the program name) and
  // standard input of run n, counted from 1.
  int runs() const;
  std::vector<std::string> args(int n) const;
  std::string input(int n) const;

 private:
  TempDir dir_;
  std::string program_;
};

}  // namespace kavo::test

#endif
