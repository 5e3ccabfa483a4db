// bootunlock: asks for the master password on the first console while the
// machine boots, checks it against the challenge file and puts it into the
// shared-memory slot, so the daemons can start unattended.  Three attempts,
// then the boot goes on without it.
#include <errno.h>
#include <libintl.h>
#include <pwd.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>

#include "core/dynwarning.h"
#include "core/globalstring.h"
#include "core/log.h"
#include "core/ptr.h"
#include "proxylib/startup.h"
#include "pwtools/challenge.h"

#define _(text) gettext(text)

namespace {

constexpr const char *kConsole = "/dev/tty1";
constexpr int kAttempts = 3;

using Password = kavo::SecretBuf<MASTER_PASSWORD_BUF>;

bool become_owner(uid_t uid) {
  if (seteuid(uid) == 0) return true;
  LOG_line(LOG_ALERT, "cannot set EUID to user 'ui'\n");
  return false;
}

bool become_root() {
  if (seteuid(0) == 0) return true;
  LOG_line(LOG_ALERT, "cannot set EUID back to root\n");
  return false;
}

// 1 when the slot holds a password, 0 when not, -1 on failure.
int slot_holds_password(uid_t owner) {
  if (!become_owner(owner)) return -1;
  kavo::SecretStr current(UTIL_globalStringRead());
  int held = current && current.get()[0] != '\0';
  current.reset();
  if (!become_root()) return -1;
  return held;
}

int store_password(uid_t owner, const char *password) {
  if (!become_owner(owner)) return 1;
  int stored = UTIL_globalStringWrite(password, 0600);
  if (!stored) LOG_lineStack(LOG_ALERT, "error writing to SHM");
  // Root again for the rest of the run, as before the slot was touched.
  if (!become_root()) return 1;
  return stored ? 0 : 1;
}

// The prompts on the console; the challenge file is open.
int ask(FILE *challenge, uid_t owner) {
  kavo::FilePtr out(fopen(kConsole, "we"));
  if (!out) return LOG_line(LOG_ALERT, "cannot open tty1 for writing"), 1;
  kavo::FilePtr in(fopen(kConsole, "re"));
  if (!in) return LOG_line(LOG_ALERT, "cannot open tty1 for reading"), 1;
  EchoOff quiet(fileno(in.get()));
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    fprintf(out.get(),
            _("Enter security server's master password (attempt %d of 3)\n"),
            attempt);
    fflush(out.get());
    Password password;
    if (readPasswordNoEcho(in.get(), password.text, sizeof password.text) <= 0)
      continue;
    switch (checkChallengeFile(challenge, password.text)) {
      case 1:
        return store_password(owner, password.text);
      case 0:
        fputs(_("Wrong password\n"), out.get());
        fflush(out.get());
        break;
      default:
        fputs(_("Error reading challenge file\n"), out.get());
        return 1;
    }
  }
  fputs(_("Continuing without master password...\n"
          "WARNING: The security server will not function unless\n"
          "the master password is entered upon reboot or in the Web UI\n"),
        out.get());
  return 1;
}

int run() {
  passwd *pw = getpwnam(GLOBALSTRING_OWNER);
  if (!pw) return fputs("User 'ui' not found\n", stderr), 1;
  uid_t owner = pw->pw_uid;
  switch (slot_holds_password(owner)) {
    case 1:
      return 0;
    case 0:
      break;
    default:
      return 1;
  }
  char path[CHALLENGE_PATH_BUF];
  if (!getChallengePath(path, sizeof path))
    return LOG_line(LOG_ALERT, "getChallengePath(..) failed\n"), 1;
  kavo::FilePtr challenge(openChallengeFile(path));
  if (!challenge) {
    // Only a missing file means that no password was set up yet.
    if (errno == ENOENT) return 0;
    LOG_line(LOG_ALERT, "cannot open challenge file %s: %s", path,
             challengeOpenError(errno).c_str());
    return 1;
  }
  return ask(challenge.get(), owner);
}

}  // namespace

int main() {
  UTIL_initLibrary();
  LOG_setup("bootunlock", 0, LOG_USER);
  int status = run();
  if (ERR_peek_error()) UTIL_printErrorStack(stderr, "");
  UTIL_cleanupLibrary();
  return status;
}
