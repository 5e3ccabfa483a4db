/*
 * Holds the texts for the errors of the connection-limiting code: one table names functions, the
 * other reasons, and a single library object refers to both. Errors are raised against that object
 * and its texts are loaded and unloaded through it, so a new code in the header also needs its row
 * here.
 */
#include "proxylib/antidos_err.h"

namespace {

// Function names and reason texts reach peers in faults: keep them exactly
// as published, misspellings included.
const ERRLIB_FUNCTION kFunctions[] = {
    {ADOS_F_ADD_CONNECTION_IMPL, "ADD_CONNECTION_IMPL"},
    {ADOS_F_CHECK_FREE_HANDLES, "CHECK_FREE_HANDLES"},
    {ADOS_F_CIBU_ADD, "CIBU_ADD"},
    {ADOS_F_CIBU_CLOSE_HANDLES, "CIBU_CLOSE_HANDLES"},
    {ADOS_F_CIBU_GET_OLDEST, "CIBU_GET_OLDEST"},
    {ADOS_F_CIBU_SQUEEZE, "CIBU_SQUEEZE"},
    {ADOS_F_GET_NEXT_CONNECTION_IMPL, "GET_NEXT_CONNECTION_IMPL"},
    {ADOS_F_HODA_MOVE_CONNECTIONS, "HODA_MOVE_CONNECTIONS"},
    {ADOS_F_HODA_MOVE_CONNETIONS, "HODA_MOVE_CONNETIONS"},
    {ADOS_F_HODB_LOAD, "HODB_LOAD"},
    {ADOS_F_PARSE_LINE, "PARSE_LINE"},
    {ADOS_F_REFRESH_IMPL, "REFRESH_IMPL"},
    {ADOS_F_UPDATE_CONF, "UPDATE_CONF"},
    {0, nullptr}};

// The zero row closes the list; a row added below it would lie past the end mark. Function names
// work the same way: HODA_MOVE_CONNECTIONS (107) and HODA_MOVE_CONNETIONS (108) are two codes, so
// neither row can stand in for the other.
const ERRLIB_REASON kReasons[] = {
    {ADOS_R_BUFFER_IS_EMPTY, "buffer is empty"},
    {ADOS_R_BUFFER_IS_FULL, "buffer is full"},
    {ADOS_R_CANNOT_ADD_CONNECTION_TO_LIST, "cannot add connection to list"},
    {ADOS_R_CANNOT_ADD_CONNECTION_TO_QUEUE, "cannot add connection to queue"},
    {ADOS_R_CANNOT_CLOSE_EXESSIVE_CONNECTIONS,
     "cannot close exessive connections"},
    {ADOS_R_CANNOT_CLOSE_EXTRA_CONNECTIONS, "cannot close extra connections"},
    {ADOS_R_CANNOT_DECODE_IP_NUMBER, "cannot decode ip number"},
    {ADOS_R_CANNOT_FIND_OLDEST_HOST, "cannot find oldest host"},
    {ADOS_R_CANNOT_GET_NEWEST_CONNECTION, "cannot get newest connection"},
    {ADOS_R_CANNOT_GET_PRODUCER_LIST, "cannot get producer list"},
    {ADOS_R_CANNOT_LOAD_ACL, "cannot load acl"},
    {ADOS_R_CANNOT_LOAD_GACL, "cannot load gacl"},
    {ADOS_R_CANNOT_LOAD_PRODUCER_INFO, "cannot load producer info"},
    {ADOS_R_CANNOT_LOCK_CONFIGURATION, "cannot lock configuration"},
    {ADOS_R_CANNOT_MOVE_CONNECTION, "cannot move connection"},
    {ADOS_R_CANNOT_OPEN_CONFIGURATION, "cannot open configuration"},
    {ADOS_R_CANNOT_REASSOCIATE_CONNECTIONS, "cannot reassociate connections"},
    {ADOS_R_CANNOT_SQUEEZE_CIRCULAR_BUFFER, "cannot squeeze circular buffer"},
    {ADOS_R_CANNOT_UNLOCK_CONFIGURATION, "cannot unlock configuration"},
    {ADOS_R_CANNOT_WRITE_CONFIGURATION, "cannot write configuration"},
    {ADOS_R_FREE_FD_COUNT_TOO_HIGH, "free fd count too high"},
    {ADOS_R_INVALID_CONFIGURATION, "invalid configuration"},
    {ADOS_R_MALLOC_FAILURE, "malloc failure"},
    {ADOS_R_NO_AVAILABLE_CONNECTIONS, "no available connections"},
    {0, nullptr}};

}  // namespace

extern "C" {

ERRLIB_LIBRARY ADOS_error_library =
    ERRLIB_DEFINE("Kavo antidos", kFunctions, kReasons);

void ERR_ADOS_error(int function, int reason, const char *file, int line) {
  // ADOSerr(ADOS_F_PARSE_LINE, ADOS_R_CANNOT_DECODE_IP_NUMBER) arrives here as 110 and 106, which
  // the tables pair with PARSE_LINE and "cannot decode ip number".
  ERRLIB_raise(&ADOS_error_library, function, reason, file, line);
}

void ERR_load_ADOS_strings(void) { ERRLIB_load(&ADOS_error_library); }

void ERR_unload_ADOS_strings(void) { ERRLIB_unload(&ADOS_error_library); }

}  // extern "C"
