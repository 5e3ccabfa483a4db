// The error library ADOS of servgate's AntiDOS manager (servgate/antidos.h,
// also the antidos-list writer): its codes and the raise, load and unload
// routines.  Here, dependency-free, because the common start-up loads its
// texts in every program without reaching into a program's folder.
#ifndef KAVO_PROXYLIB_ANTIDOS_ERR_H
#define KAVO_PROXYLIB_ANTIDOS_ERR_H

#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Function codes of ADOS.
#define ADOS_F_ADD_CONNECTION_IMPL 100
#define ADOS_F_CHECK_FREE_HANDLES 101
#define ADOS_F_CIBU_ADD 102
#define ADOS_F_CIBU_CLOSE_HANDLES 103
#define ADOS_F_CIBU_GET_OLDEST 104
#define ADOS_F_CIBU_SQUEEZE 105
#define ADOS_F_GET_NEXT_CONNECTION_IMPL 106
#define ADOS_F_HODA_MOVE_CONNECTIONS 107
#define ADOS_F_HODA_MOVE_CONNETIONS 108
#define ADOS_F_HODB_LOAD 109
#define ADOS_F_PARSE_LINE 110
#define ADOS_F_REFRESH_IMPL 111
#define ADOS_F_UPDATE_CONF 112

// Reason codes of ADOS.
#define ADOS_R_BUFFER_IS_EMPTY 100
#define ADOS_R_BUFFER_IS_FULL 101
#define ADOS_R_CANNOT_ADD_CONNECTION_TO_LIST 102
#define ADOS_R_CANNOT_ADD_CONNECTION_TO_QUEUE 103
#define ADOS_R_CANNOT_CLOSE_EXESSIVE_CONNECTIONS 104
#define ADOS_R_CANNOT_CLOSE_EXTRA_CONNECTIONS 105
#define ADOS_R_CANNOT_DECODE_IP_NUMBER 106
#define ADOS_R_CANNOT_FIND_OLDEST_HOST 107
#define ADOS_R_CANNOT_GET_NEWEST_CONNECTION 108
#define ADOS_R_CANNOT_GET_PRODUCER_LIST 109
#define ADOS_R_CANNOT_LOAD_ACL 110
#define ADOS_R_CANNOT_LOAD_GACL 111
#define ADOS_R_CANNOT_LOAD_PRODUCER_INFO 112
#define ADOS_R_CANNOT_LOCK_CONFIGURATION 113
#define ADOS_R_CANNOT_MOVE_CONNECTION 114
#define ADOS_R_CANNOT_OPEN_CONFIGURATION 115
#define ADOS_R_CANNOT_REASSOCIATE_CONNECTIONS 116
#define ADOS_R_CANNOT_SQUEEZE_CIRCULAR_BUFFER 117
#define ADOS_R_CANNOT_UNLOCK_CONFIGURATION 118
#define ADOS_R_CANNOT_WRITE_CONFIGURATION 119
#define ADOS_R_FREE_FD_COUNT_TOO_HIGH 120
#define ADOS_R_INVALID_CONFIGURATION 121
#define ADOS_R_MALLOC_FAILURE 122
#define ADOS_R_NO_AVAILABLE_CONNECTIONS 123

extern ERRLIB_LIBRARY ADOS_error_library;
void ERR_ADOS_error(int function, int reason, const char *file, int line);
void ERR_load_ADOS_strings(void);
void ERR_unload_ADOS_strings(void);

#ifdef __cplusplus
}
#endif

#define ADOSerr(f, r) ERR_ADOS_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

#endif
