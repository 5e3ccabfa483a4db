/*
 * Writes audit records to syslog under the name of the acting person and answers questions about
 * user roles. auditLog takes the name from auditIdentity, while auditLogAs takes it from its
 * caller; both then format and send through write_record. The role predicates go through hasRole
 * to an exact string search, and isRolePairOk checks two roles against a fixed table of forbidden
 * pairs. The global current_user, when it has a full name, decides the identity before the
 * process's own account is considered.
 */
#include "webvault/audit.h"

#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <charconv>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/utilities.h"

namespace {

constexpr const char *kSudoPath = "/usr/bin/sudo";
constexpr const char *kUserAdmin = "useradmin";

struct ForbiddenPair {
  const char *role;
  const char *other;
};
// Roles whose duties must stay with different people.
constexpr ForbiddenPair kForbiddenPairs[] = {
    {ROLE_SECURITY_OFFICER, ROLE_SYSTEM_AUDITOR},
    {ROLE_REGISTRATION_OFFICER, ROLE_SYSTEM_AUDITOR},
    {ROLE_SYSTEM_ADMINISTRATOR, ROLE_SECURITY_OFFICER},
    {ROLE_SYSTEM_ADMINISTRATOR, ROLE_SYSTEM_AUDITOR},
};

// Holds the copy behind the pointer auditIdentity returns, so that pointer is good only until the
// same thread calls auditIdentity again.
thread_local std::string t_identity;

bool contains_exactly(const STACK_OF(OPENSSL_STRING) * list, const char *s) {
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i) {
    const char *item = sk_OPENSSL_STRING_value(list, i);
    if (item && strcmp(item, s) == 0) return true;
  }
  return false;
}

// SUDO_USER is only an environment variable: anyone who starts a root
// process (a daemon, a cron job) may have set it.  It names the actor only
// when this root process was started by sudo itself and the variable agrees
// with the SUDO_UID that sudo sets beside it.
const char *sudo_user() {
  if (getuid() != 0 || geteuid() != 0) return nullptr;
  const char *name = getenv("SUDO_USER");
  const char *uid_text = getenv("SUDO_UID");
  if (!name || !*name || !uid_text) return nullptr;
  char exe[PATH_MAX];
  std::string link = "/proc/" + std::to_string(getppid()) + "/exe";
  // readlink adds no terminator, so one byte of the buffer is kept back for it.
  ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  if (strcmp(exe, kSudoPath) != 0) return nullptr;
  std::string_view uid_view = uid_text;
  uid_t uid = 0;
  auto [end, ec] =
      std::from_chars(uid_view.data(), uid_view.data() + uid_view.size(), uid);
  // The whole text must be a number in range: "1000" passes, while "1000x" stops early and an
  // empty or overflowing value sets ec.
  if (ec != std::errc() || end != uid_view.data() + uid_view.size())
    return nullptr;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // getpwnam_r also returns 0 for an unknown name, leaving found null, so both are tested before
  // the uid is compared.
  if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found ||
      found->pw_uid != uid)
    return nullptr;
  return name;
}

void write_record(const char *identity, const char *format, va_list args) {
  char *text = UTIL_vsprintf(format, args);
  if (!text) {
    ERR_clear_error();
    return;
  }
  openlog(identity, 0, LOG_LOCAL5);
  // The finished text goes in as an argument, so a percent sign in it is not read as a format
  // again.
  syslog(LOG_INFO, "%s", text);
  closelog();
  OPENSSL_free(text);
}

}  // namespace

extern "C" {

user *current_user = nullptr;

// The zeroed record has no name and no roles, so hasRole gives 0 for it until roles are set.
user *newUser(void) { return static_cast<user *>(calloc(1, sizeof(user))); }

void freeUser(user *record) {
  if (!record) return;
  KTREE_freeUserData(record);
  free(record);
}

const char *auditIdentity(void) {
  const char *name = nullptr;
  if (current_user && current_user->fullname)
    name = current_user->fullname;
  else if (!(name = sudo_user()))
    name = UTIL_whoAmI();
  if (!name) {
    ERR_clear_error();
    name = "unknown";
  }
  t_identity = name;
  return t_identity.c_str();
}

void auditLog(const char *format, ...) {
  const char *identity = auditIdentity();
  va_list args;
  va_start(args, format);
  write_record(identity, format, args);
  va_end(args);
}

void auditLogAs(const char *name, const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_record(name, format, args);
  va_end(args);
}

int hasRole(const user *record, const char *role) {
  return record && record->roles && role &&
         contains_exactly(record->roles, role);
}

int isSystemAuditor(const user *record) {
  return hasRole(record, ROLE_SYSTEM_AUDITOR);
}
int isSystemOperator(const user *record) {
  return hasRole(record, ROLE_SYSTEM_OPERATOR);
}
int isSystemAdministrator(const user *record) {
  return hasRole(record, ROLE_SYSTEM_ADMINISTRATOR);
}
int isRegistrationOfficer(const user *record) {
  return hasRole(record, ROLE_REGISTRATION_OFFICER);
}
int isSecurityOfficer(const user *record) {
  return hasRole(record, ROLE_SECURITY_OFFICER);
}

// Returns 0 for equal and -1 otherwise, unlike the role predicates, which return 1 for a match.
// Order is ignored, two empty lists are equal, and a null list equals nothing, not even another
// null.
int rolesEqual(const STACK_OF(OPENSSL_STRING) * a,
               const STACK_OF(OPENSSL_STRING) * b) {
  if (!a || !b || sk_OPENSSL_STRING_num(a) != sk_OPENSSL_STRING_num(b))
    return -1;
  for (int i = 0; i < sk_OPENSSL_STRING_num(a); ++i) {
    const char *item = sk_OPENSSL_STRING_value(a, i);
    if (!item || !contains_exactly(b, item)) return -1;
  }
  return 0;
}

int isUserAdmin(void) {
  const char *me = UTIL_whoAmI();
  if (!me) {
    ERR_clear_error();
    return 0;
  }
  return strcmp(me, kUserAdmin) == 0;
}

int matchesRolePair(const char *a, const char *b, const char *x,
                    const char *y) {
  KAVO_REQUIRE("matchesRolePair", a && b && x && y);
  return (strcmp(a, x) == 0 && strcmp(b, y) == 0) ||
         (strcmp(a, y) == 0 && strcmp(b, x) == 0);
}

// The order of the arguments does not matter: auditor with security officer matches the first
// table row swapped and gives 0. A pair not in the table gives 1.
int isRolePairOk(const char *role1, const char *role2) {
  KAVO_REQUIRE("isRolePairOk", role1 && role2);
  for (const ForbiddenPair &p : kForbiddenPairs)
    if (matchesRolePair(role1, role2, p.role, p.other)) return 0;
  return 1;
}

}  // extern "C"
