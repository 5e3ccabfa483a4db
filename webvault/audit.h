// Audit records and the roles of the web administration interface's users.
// An audit record goes to syslog with the facility LOG_LOCAL5 at LOG_INFO
// under the acting user's name, one open-write-close per record.
#ifndef KAVO_WEBVAULT_AUDIT_H
#define KAVO_WEBVAULT_AUDIT_H

#include "core/ktree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ROLE_SYSTEM_AUDITOR "System Auditor"
#define ROLE_SYSTEM_OPERATOR "System Operator"
#define ROLE_SYSTEM_ADMINISTRATOR "System Administrator"
#define ROLE_REGISTRATION_OFFICER "Registration Officer"
#define ROLE_SECURITY_OFFICER "Security Officer"

// The acting user of the web administration interface; its full name names
// the actor of audit records when set.  Null in the archiver.
extern user *current_user;

// A zeroed record (system allocator); freeUser frees its strings and roles
// (OpenSSL allocator) and the record.
user *newUser(void);
void freeUser(user *record);

// One record under the acting user's name: current_user's full name, else
// the invoking user of a real sudo run as root (SUDO_USER), else the login
// name of the real user.
void auditLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same under the given name.
void auditLogAs(const char *name, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The identity auditLog uses now (borrowed until the next call).
const char *auditIdentity(void);

// Role tests compare role names exactly.  1 when the user holds role.
int hasRole(const user *record, const char *role);
int isSystemAuditor(const user *record);
int isSystemOperator(const user *record);
int isSystemAdministrator(const user *record);
int isRegistrationOfficer(const user *record);
int isSecurityOfficer(const user *record);
// 0 when both lists have the same number of entries and every entry of a
// is in b; -1 otherwise.
int rolesEqual(const STACK_OF(OPENSSL_STRING) * a,
               const STACK_OF(OPENSSL_STRING) * b);
// 1 when the real user's login name is "useradmin".
int isUserAdmin(void);
// 0 when the two roles (in either order) may not be held together, else 1.
int isRolePairOk(const char *role1, const char *role2);
// 1 when {a, b} equals {x, y} in either order.
int matchesRolePair(const char *a, const char *b, const char *x, const char *y);

#ifdef __cplusplus
}
#endif

#endif
