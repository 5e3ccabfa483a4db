// webvault: archives the rotated query logs of this host over HTTP.  No
// arguments; chaind starts it after rotations when archiving is on.
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>

#include <openssl/crypto.h>

#include "core/log.h"
#include "proxylib/startup.h"
#include "webvault/webvault.h"

int main() {
  UTIL_initLibrary();
  signal(SIGPIPE, SIG_IGN);
  LOG_setup(nullptr, LOG_PID | LOG_PERROR, LOG_USER);
  LOG_line(LOG_INFO, "Starting");
  ArchiveSettings settings = {};
  int result = readArchiveSettings(&settings);
  if (result == 0) {
    if (!settings.autohttp)
      WEBVAULT_alert("Automatic log archiving is not allowed!");
    else
      result = archiveLogs(&settings);
  }
  OPENSSL_free(settings.url);
  LOG_line(LOG_INFO, "Finished");
  UTIL_cleanupLibrary();
  return result == 0 ? 0 : 255;
}
