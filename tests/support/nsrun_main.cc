// kavo_nsrun [--bind SOURCE TARGET]... [--] COMMAND [ARG]...
// Runs COMMAND in private network and mount namespaces (see nsrun.h) and
// exits with its status (128 + signal when a signal ended it).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/nsrun.h"

namespace {

int usage() {
  fprintf(
      stderr,
      "usage: kavo_nsrun [--bind SOURCE TARGET]... [--] COMMAND [ARG]...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  kavo::test::NamespaceOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "--bind") != 0) break;
    if (i + 2 >= argc) return usage();
    options.binds.push_back({argv[i + 1], argv[i + 2]});
    i += 2;
  }
  if (i >= argc) return usage();
  char **command = argv + i;
  int status = kavo::test::run_in_namespaces(options, [command] {
    execvp(command[0], command);
    fprintf(stderr, "kavo_nsrun: %s: %s\n", command[0], strerror(errno));
    return 127;
  });
  return status < 0 ? kavo::test::kNamespaceSetupFailed : status;
}
