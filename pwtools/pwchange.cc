// pwchange: sets the master password of a new security server, or changes
// it.  Checks the current password against the challenge file, asks for the
// new one twice, replaces the challenge file, puts the new password into the
// shared-memory slot as user "ui", re-encrypts every stored secret under it
// and runs the make target that refreshes the keys.
#include <errno.h>
#include <grp.h>
#include <libintl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "core/dynwarning.h"
#include "core/errlib.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/startup.h"
#include "pwtools/challenge.h"

#define _(text) gettext(text)

namespace {

// The make run that refreshes what depends on the keys; its makefile lies
// in "etc/" under the top directory.
constexpr const char *kMakePath = "/usr/bin/make";
constexpr const char *kMakefile = "Makefile.proxy";
constexpr const char *kMakeTarget = "keys-update";
constexpr const char *kMakeDir = "etc/";

// Root's first set-up may give the password as "--password PW".
constexpr char kPasswordOption[] = "--password";

using Password = kavo::SecretBuf<MASTER_PASSWORD_BUF>;

// The user that owns the slot, looked up once.
struct SlotOwner {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

void print_queue() {
  if (ERR_peek_error()) UTIL_printErrorStack(stderr, "");
}

// Copies the password of "--password PW" and overwrites the argument at
// once, so it does not stay readable in /proc/<pid>/cmdline.
bool take_password_argument(int argc, char **argv, Password &out) {
  if (argc != 3 ||
      strncmp(argv[1], kPasswordOption, sizeof kPasswordOption - 1) != 0)
    return false;
  strncpy(out.text, argv[2], MASTER_PASSWORD_MAX);
  out.text[MASTER_PASSWORD_MAX] = '\0';
  OPENSSL_cleanse(argv[2], strlen(argv[2]));
  return true;
}

bool lookup_slot_owner(SlotOwner &owner) {
  errno = 0;
  passwd *pw = getpwnam(GLOBALSTRING_OWNER);
  if (!pw) {
    if (errno)
      perror("getpwnam");
    else
      fprintf(stderr, "getpwnam: user '%s' not found\n", GLOBALSTRING_OWNER);
    return false;
  }
  owner = {pw->pw_name, pw->pw_uid, pw->pw_gid};
  return true;
}

// Opens the slot as its owner (creating it empty when missing) and comes
// back to root: the challenge file is replaced only when the new password
// can be stored afterwards.
bool slot_is_usable(const SlotOwner &owner) {
  if (setegid(owner.gid) != 0 || seteuid(owner.uid) != 0) {
    perror("seteuid");
    return false;
  }
  ERR_clear_error();
  kavo::SecretStr current(UTIL_globalStringRead());
  bool ok = current || ERR_peek_error() == 0;
  current.reset();
  if (seteuid(0) != 0 || setegid(0) != 0) return perror("seteuid"), false;
  if (!ok) fputs("Error opening SHM\n", stderr);
  return ok;
}

// Becomes the slot's owner for good (supplementary groups dropped first)
// and stores the password.
int storeMasterPassword(const SlotOwner &owner, const char *password) {
  if (initgroups(owner.name.c_str(), owner.gid) != 0) {
    perror("initgroups");
    return 0;
  }
  if (setgid(owner.gid) != 0) return perror("setgid"), 0;
  if (setuid(owner.uid) != 0) return perror("setuid"), 0;
  if (owner.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    fputs("setuid: root privileges could be regained\n", stderr);
    return 0;
  }
  if (!UTIL_globalStringWrite(password, 0600)) {
    fputs("Error writing to SHM\n", stderr);
    return 0;
  }
  return 1;
}

int promptNewPassword(Password &out) {
  EchoOff quiet(STDIN_FILENO);
  printf(_("Enter the security server's new master password (max %d "
           "characters).\n"),
         MASTER_PASSWORD_MAX);
  fflush(stdout);
  Password again;
  // Both entries are always asked for; only then is either judged.
  int first = readPasswordNoEcho(stdin, out.text, sizeof out.text);
  printf("%s", _("Please retype the new password\n"));
  fflush(stdout);
  int second = readPasswordNoEcho(stdin, again.text, sizeof again.text);
  if (first <= 0 || second <= 0) {
    fputs(_("Error reading password\n"), stderr);
    return 0;
  }
  if (strcmp(out.text, again.text) != 0) {
    fputs(_("Passwords do not match\n"), stderr);
    return 0;
  }
  printf("%s", _("\nWrite down the password entered and store it securely.\n"
                 "WARNING: You cannot recover the keys if the password is "
                 "lost.\n\n"));
  fflush(stdout);
  return 1;
}

// ---- Re-encryption ----
// Each returns true when the field is done (or absent), false after a
// message on standard error.

bool reencryptString(KTree *tree, const char *field, const char *old) {
  if (!KTREE_fieldExists(tree, field)) return true;
  kavo::SecretStr value(old ? KTREE_readEncStringWithPwd(tree, field, old)
                            : KTREE_readString(tree, field));
  if (!value) {
    fprintf(stderr, "Cannot read string from %s\n", field);
    return false;
  }
  bool ok = KTREE_writeEncString(tree, field, value.get()) == 1;
  if (!ok) fprintf(stderr, "Cannot write encrypted string to %s\n", field);
  return ok;
}

bool reencryptKey(KTree *tree, const char *field, const char *old) {
  if (!KTREE_fieldExists(tree, field)) {
    fprintf(stderr, "Warning: key %s does not exist\n", field);
    return true;
  }
  kavo::PKeyPtr key(KTREE_readKey(tree, field, old));
  if (!key) {
    fprintf(stderr, "Cannot read binary data from %s\n", field);
    return false;
  }
  kavo::SecretStr password(UTIL_globalStringRead());
  if (!password) return fputs("Password not entered\n", stderr), false;
  if (!KTREE_writeKey(tree, field, key.get(), password.get())) {
    fprintf(stderr, "Cannot write encrypted private key to %s\n", field);
    return false;
  }
  return true;
}

bool reencryptBinary(KTree *tree, const char *field, const char *old) {
  if (!KTREE_fieldExists(tree, field)) return true;
  size_t len = 0;
  unsigned char *value =
      old ? KTREE_readEncBinaryWithPwd(tree, field, &len, old)
          : KTREE_readBinary(tree, field, &len);
  if (!value) {
    fprintf(stderr, "Cannot read binary data from %s\n", field);
    return false;
  }
  bool ok = KTREE_writeEncBinary(tree, field, value, len) == 1;
  OPENSSL_clear_free(value, len);
  if (!ok) fprintf(stderr, "Cannot write encrypted binary data to %s\n", field);
  return ok;
}

enum class SecretKind { Key, String, Binary };

bool reencryptField(KTree *tree, const char *field, const char *old,
                    SecretKind kind) {
  switch (kind) {
    case SecretKind::Key:
      return reencryptKey(tree, field, old);
    case SecretKind::String:
      return reencryptString(tree, field, old);
    case SecretKind::Binary:
      return reencryptBinary(tree, field, old);
  }
  return false;
}

void back(KTree *tree, int levels) {
  while (levels-- > 0) KTREE_back(tree);
}

// Runs visit inside each organisation listed in the current branch; stops
// at the first organisation that cannot be entered.  The handle ends where
// it began.
template <typename Visit>
bool forEachOrganisation(KTree *tree, Visit visit) {
  kavo::KTreeStringList orgs(KTREE_getFileList(tree));
  if (!orgs) return fputs("Cannot get organisations list\n", stderr), false;
  bool ok = true;
  for (int i = 0; i < sk_OPENSSL_STRING_num(orgs.get()); ++i) {
    if (!KTREE_forward(tree, sk_OPENSSL_STRING_value(orgs.get(), i))) {
      fputs("Cannot get organisation's data\n", stderr);
      return false;
    }
    ok &= visit();
    KTREE_back(tree);
  }
  return ok;
}

// The three components of "proxy/<role>/<role>".
constexpr int kRoleDepth = 3;

// The field of every organisation of one role; the handle ends where it
// began.
bool reencryptOrgKeys(KTree *tree, const char *role, const char *field,
                      const char *old, SecretKind kind) {
  std::string branch = std::string("proxy/") + role + "/" + role;
  if (!KTREE_branchExists(tree, branch.c_str())) {
    fprintf(stderr, "Warning: no %s\n", role);
    return true;
  }
  if (!KTREE_forward(tree, branch.c_str())) {
    fprintf(stderr, "Error reading %s\n", role);
    return false;
  }
  bool ok = forEachOrganisation(
      tree, [&] { return reencryptField(tree, field, old, kind); });
  back(tree, kRoleDepth);
  return ok;
}

// The mangler key of every aggregate database of one organisation, whose
// branch is the current one.
bool reencryptOrgManglerKeys(KTree *tree, const char *old) {
  constexpr const char *kDatabases = "aggregate_dbs";
  if (!KTREE_branchExists(tree, kDatabases)) return true;
  if (!KTREE_forward(tree, kDatabases)) return false;
  bool ok = true;
  kavo::KTreeStringList dbs(KTREE_getFileList(tree));
  if (!dbs) {
    fputs("Cannot get aggregate databases list\n", stderr);
    ok = false;
  }
  for (int i = 0; dbs && i < sk_OPENSSL_STRING_num(dbs.get()); ++i) {
    const char *db = sk_OPENSSL_STRING_value(dbs.get(), i);
    if (!KTREE_forward(tree, db)) {
      fprintf(stderr, "Cannot forward to aggregate database %s\n", db);
      ok = false;
      continue;
    }
    ok &= reencryptBinary(tree, "mangler_key", old);
    KTREE_back(tree);
  }
  KTREE_back(tree);
  return ok;
}

bool reencryptManglerKeys(KTree *tree, const char *old) {
  constexpr const char *kProducers = TREEPATH_PRODUCERS;
  if (!KTREE_branchExists(tree, kProducers)) return true;
  if (!KTREE_forward(tree, kProducers)) {
    fputs("Cannot forward to producers\n", stderr);
    return false;
  }
  bool ok = forEachOrganisation(
      tree, [&] { return reencryptOrgManglerKeys(tree, old); });
  back(tree, kRoleDepth);
  return ok;
}

constexpr const char *kAdapterClientKey = TREEPATH_ADAPTER_CLIENT_KEY;

bool reencryptAll(KTree *tree, const char *old) {
  bool ok = true;
  for (const char *field :
       {"common/monitor_privkey", "proxy/current_sign_key_card_pin",
        "proxy/new_sign_key_card_pin"})
    ok &= reencryptString(tree, field, old);
  for (const char *role : {"consumers", "producers"}) {
    for (const char *field : {"current_key", "new_key"})
      ok &= reencryptOrgKeys(tree, role, field, old, SecretKind::Key);
  }
  ok &= reencryptManglerKeys(tree, old);
  // The adapter's TLS client key exists only where an adapter speaks HTTPS.
  if (KTREE_fieldExists(tree, kAdapterClientKey))
    ok &= reencryptKey(tree, kAdapterClientKey, old);
  return ok;
}

// Every secret of the tree under the password now in the slot; old is the
// previous password, or null when the secrets are plain.  Every field is
// tried; false when any failed.
bool reencryptSecrets(const char *old) {
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return fputs("Cannot create conf\n", stderr), false;
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kWrite);
  if (!lock) return fputs("Cannot lock configuration\n", stderr), false;
  bool ok = reencryptAll(tree.get(), old);
  if (!lock.unlock()) {
    fputs("Cannot unlock configuration\n", stderr);
    ok = false;
  }
  return ok;
}

// Says why make could not be started: the launcher reports a failed exec
// in the parent, under the exec call, and any other failure under fork.
void report_make_start_failure() {
  const char *function = nullptr;
  unsigned long e =
      ERR_peek_last_error_all(nullptr, nullptr, &function, nullptr, nullptr);
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SYS && function != nullptr &&
      ERRLIB_functionCode(ERR_LIB_SYS, function) == SYS_F_EXECVP) {
    fprintf(stderr, "execl: %s\n",
            kavo::err::system_text(ERR_GET_REASON(e)).c_str());
    return;
  }
  fputs("Cannot fork\n", stderr);
}

// Runs make on the keys-update target and waits for it; true only when
// make ran and succeeded.
bool runKeysUpdate() {
  char dir[4096];
  if (!UTIL_appendTopDir(dir, sizeof dir, kMakeDir)) return false;
  const char *argv[] = {kMakePath, "-f", kMakefile, kMakeTarget,
                        "-C",      dir,  nullptr};
  const UTIL_CHILD_FDS fds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  fflush(nullptr);
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  if (pid < 0) return report_make_start_failure(), false;
  int status = 0;
  if (!UTIL_waitChild(pid, -1, &status)) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fputs("make keys-update failed\n", stderr);
    return false;
  }
  return true;
}

// The steps after the challenge file holds the new password.
int storeAndReencrypt(const SlotOwner &owner, const char *new_password,
                      const char *old_password) {
  if (!storeMasterPassword(owner, new_password)) return 1;
  bool reencrypted = reencryptSecrets(old_password);
  if (!reencrypted)
    fputs(_("Not every secret could be re-encrypted\n"), stderr);
  bool updated = runKeysUpdate();
  return reencrypted && updated ? 0 : 1;
}

int replaceChallenge(const char *path, const char *password,
                     const unsigned char *salt) {
  switch (replaceChallengeFile(path, password, salt)) {
    case 1:
      return 1;
    case -1:
      fputs(_("Cannot set file owner to root\n"), stderr);
      return 0;
    default:
      fputs(_("Cannot write to challenge file\n"), stderr);
      return 0;
  }
}

int changePassword(FILE *challenge, const char *path, const SlotOwner &owner) {
  Password current;
  int got;
  {
    EchoOff quiet(STDIN_FILENO);
    printf("%s", _("Enter the security server's current master password\n"));
    fflush(stdout);
    got = readPasswordNoEcho(stdin, current.text, sizeof current.text);
  }
  if (got <= 0) return fputs(_("Error reading password\n"), stderr), 1;
  unsigned char salt[CHALLENGE_SALT_LEN];
  if (!readChallengeSalt(challenge, salt)) {
    fputs(_("Error reading salt\n"), stderr);
    return 1;
  }
  switch (checkPasswordVerifier(challenge, current.text, salt)) {
    case 1:
      break;
    case 0:
      fputs(_("Wrong password\n"), stderr);
      return 1;
    default:
      fputs(_("Error reading challenge file\n"), stderr);
      return 1;
  }
  Password fresh;
  if (!promptNewPassword(fresh)) return 1;
  if (!slot_is_usable(owner)) return 1;
  if (!replaceChallenge(path, fresh.text, salt)) return 1;
  return storeAndReencrypt(owner, fresh.text, current.text);
}

int firstSetUp(const char *path, const SlotOwner &owner, Password &fresh,
               bool have_password) {
  if (!have_password && !promptNewPassword(fresh)) return 1;
  // An empty argument is judged like an empty entry: a challenge for the
  // empty password would accept anyone and could encrypt nothing.
  if (have_password && fresh.text[0] == '\0') {
    fputs(_("Error reading password\n"), stderr);
    return 1;
  }
  unsigned char salt[CHALLENGE_SALT_LEN];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    fputs(_("Cannot generate random salt\n"), stderr);
    return 1;
  }
  if (!slot_is_usable(owner)) return 1;
  if (!replaceChallenge(path, fresh.text, salt)) return 1;
  return storeAndReencrypt(owner, fresh.text, nullptr);
}

int run(int argc, char **argv) {
  Password given;
  bool have_password = take_password_argument(argc, argv, given);
  if (getuid() != 0) {
    printf("%s", _("This program must be run as root\n"));
    return 1;
  }
  char path[CHALLENGE_PATH_BUF];
  if (!getChallengePath(path, sizeof path)) {
    fputs("getChallengePath(..) failed\n", stderr);
    return 1;
  }
  SlotOwner owner;
  if (!lookup_slot_owner(owner)) return 1;
  kavo::FilePtr challenge(openChallengeFile(path));
  if (challenge) return changePassword(challenge.get(), path, owner);
  // Only a missing file means "not set up yet": a file that exists but
  // cannot be read must not be replaced with a new salt.
  if (errno != ENOENT) {
    fprintf(stderr, "%s: %s\n", path, challengeOpenError(errno).c_str());
    return 1;
  }
  return firstSetUp(path, owner, given, have_password);
}

}  // namespace

int main(int argc, char **argv) {
  UTIL_initLibrary();
  int status = run(argc, argv);
  print_queue();
  UTIL_cleanupLibrary();
  return status;
}
