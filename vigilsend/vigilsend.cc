// vigilsend: builds one monitoring message from its arguments and sends it
// as one datagram to a local socket, for scripts that report from the
// shell (statagent's line among them).
//
//   vigilsend <socket name> <msg. type> [<variable ID> <variable type>
//   <value>]...
//
// Every triple is added before the socket is made, so a bad triple sends
// nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/dynwarning.h"
#include "core/monitormessage.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "proxylib/startup.h"

namespace {

constexpr int kUsageStatus = 100;

void usage(const char *program) {
  fprintf(stderr,
          "Usage: %s <socket name> <msg. type> <variable list>\n"
          "Where variable list consists of triples:\n"
          "\t<variable ID> <variable type> <value>\n"
          "Variable type is either S or I\n",
          program);
}

// Scripts have always passed numbers unchecked: what strtol reads, 0 for
// text that holds none.
int number_of(const char *text) {
  return static_cast<int>(strtol(text, nullptr, 10));
}

bool is_type(const char *text, char upper) {
  return (text[0] == upper || text[0] == upper - 'A' + 'a') && text[1] == '\0';
}

// Adds one triple; false after writing why.
bool add_variable(MonitorMessage *message, const char *id, const char *type,
                  const char *value) {
  int rc;
  if (is_type(type, 'I')) {
    rc = MM_addInteger(message, number_of(id), number_of(value));
  } else if (is_type(type, 'S')) {
    rc = MM_addString(message, number_of(id),
                      reinterpret_cast<const unsigned char *>(value),
                      strlen(value));
  } else {
    fprintf(stderr, "Invalid variable type: %s\n", type);
    return false;
  }
  if (rc < 0) {
    UTIL_printErrorStack(stderr, "Cannot add variable to message");
    return false;
  }
  return true;
}

int send(MonitorMessage *message, const char *path) {
  kavo::Fd fd(MOPO_createSocket());
  if (fd.get() < 0) {
    UTIL_printErrorStack(stderr, "Cannot create connection");
    return 1;
  }
  // A path too long for the socket address is refused here rather than
  // cut to another file's name.
  if (MOPO_sendMessage(fd.get(), message, path) < 0) {
    UTIL_printErrorStack(stderr, "Cannot send message");
    return 1;
  }
  return 0;
}

int run(int argc, char **argv) {
  if (argc < 3 || (argc - 3) % 3 != 0) {
    usage(argv[0]);
    return kUsageStatus;
  }
  kavo::MonitorMessagePtr message(MM_new(number_of(argv[2])));
  if (!message) {
    UTIL_printErrorStack(stderr, "Cannot create message");
    return 1;
  }
  for (int i = 3; i + 2 < argc; i += 3)
    if (!add_variable(message.get(), argv[i], argv[i + 1], argv[i + 2]))
      return 1;
  return send(message.get(), argv[1]);
}

}  // namespace

int main(int argc, char **argv) {
  UTIL_initLibrary();
  int status = run(argc, argv);
  UTIL_cleanupLibrary();
  return status;
}
