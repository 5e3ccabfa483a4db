// The error library ACL of servgate's ACL database (servgate/acl.h): its
// codes and the raise, load and unload routines.  Here, dependency-free,
// because the common start-up loads its texts in every program without
// reaching into a program's folder.
#ifndef KAVO_PROXYLIB_ACL_ERR_H
#define KAVO_PROXYLIB_ACL_ERR_H

#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Function codes of ACL.
#define ACL_F_ACL_ADD_ENTRY 100
#define ACL_F_ACL_CREATE 101
#define ACL_F_ACL_IS_ALLOWED_QUERY 102
#define ACL_F_ACL_LIST 103
#define ACL_F_ACL_OPEN 104
#define ACL_F_ACL_REMOVE_ENTRY 105
#define ACL_F_ACL_SAVE 106
#define ACL_F_ADD_CHECKSUM_DATA 107
#define ACL_F_LOAD_DATABASE 108
#define ACL_F_STRIP_QUERY_VERSION 109

// Reason codes of ACL.
#define ACL_R_CANNOT_INITIALIZE_MUTEX 100
#define ACL_R_CANNOT_LOAD_ACL 101
#define ACL_R_CANNOT_OPEN_ACL_DATABASE 102
#define ACL_R_CANNOT_OPEN_CONFIGURATION 103
#define ACL_R_CANNOT_READ_DATA 104
#define ACL_R_CANNOT_STRIP_VERSION_NUMBER 105
#define ACL_R_CANNOT_WRITE_DATABASE 106
#define ACL_R_INVALID_ACL 107

extern ERRLIB_LIBRARY ACL_error_library;
void ERR_ACL_error(int function, int reason, const char *file, int line);
void ERR_load_ACL_strings(void);
void ERR_unload_ACL_strings(void);

#ifdef __cplusplus
}
#endif

#define ACLerr(f, r) ERR_ACL_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

#endif
