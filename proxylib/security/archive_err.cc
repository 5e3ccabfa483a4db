/*
 * Supplies the texts for errors met while log files are moved, packed and restored. Two tables,
 * one for function names and one for reasons, feed a single library object. A failure is raised as
 * a pair of codes against that object, and load and unload work on the same object, so codes and
 * texts meet only there.
 */
#include "proxylib/security/archive_err.h"

namespace {

// Function names and reason texts are published: keep them as they are.
const ERRLIB_FUNCTION kFunctions[] = {
    {ARCH_F_ARCH_GETLOGSSIZE, "ARCH_getLogsSize"},
    {ARCH_F_ARCH_ISSECUREPROXY, "ARCH_ISSECUREPROXY"},
    {ARCH_F_ARCH_LAUNCHSCRIPT, "ARCH_launchScript"},
    {ARCH_F_ARCH_LOCK, "ARCH_LOCK"},
    {ARCH_F_ARCH_REMOVETEMP, "ARCH_removeTemp"},
    {ARCH_F_ARCH_SEPARATELOGS, "ARCH_separateLogs"},
    {ARCH_F_ARCH_UNLOCK, "ARCH_UNLOCK"},
    {ARCH_F_DOAPPEND, "DOAPPEND"},
    {ARCH_F_DO_OPENDIR, "DO_OPENDIR"},
    {ARCH_F_FORCEROTATE, "FORCEROTATE"},
    {ARCH_F_GET_NEW_PATH, "GET_NEW_PATH"},
    {ARCH_F_INTERNALRESTORELOGS, "INTERNALRESTORELOGS"},
    {ARCH_F_LOG_LIST, "LOG_LIST"},
    {ARCH_F_LOG_READDIR, "LOG_READDIR"},
    {ARCH_F_MOVE_BACK, "MOVE_BACK"},
    {ARCH_F_MOVE_LOGS, "MOVE_LOGS"},
    {ARCH_F_MSK_NEW, "MSK_NEW"},
    {ARCH_F_READPID, "READPID"},
    {ARCH_F_SENDSIG, "SENDSIG"},
    {0, nullptr}};

// Each row carries its own code, so its position says nothing about its number; the chaind row,
// for one, stands outside the alphabetical order. The texts cannot be derived from the macro names
// either: among the functions, ARCH_getLogsSize is in mixed case and ARCH_LOCK is not. The zero
// row marks the end and has to stay last.
const ERRLIB_REASON kReasons[] = {
    {ARCH_R_CALCULATING_NEW_PATH_FAILED, "calculating new path failed"},
    {ARCH_R_COULD_NOT_GET_SERVER_TYPE, "could not get server type"},
    {ARCH_R_EXECUTED_PROGRAM_GUNZIP_FAILED, "executed program gunzip failed"},
    {ARCH_R_EXECUTED_PROGRAM_GZIP_FAILED, "executed program gzip failed"},
    {ARCH_R_EXECUTION_NOT_ALLOWED, "execution not allowed"},
    {ARCH_R_FAILED_TO_CREATE_FILELIST, "failed to create filelist"},
    {ARCH_R_FAILED_TO_DELETE_LOGFILE, "failed to delete logfile"},
    {ARCH_R_FAILED_TO_DELETE_TEMP_DIR, "failed to delete temp dir"},
    {ARCH_R_FAILED_TO_GET_ARCHIVING_LOCK_KEY,
     "failed to get archiving lock key"},
    {ARCH_R_FAILED_TO_LOCK_ARCHIVING_SYSTEM, "failed to lock archiving system"},
    {ARCH_R_FAILED_TO_LOCK_LOGFILES, "failed to lock logfiles"},
    {ARCH_R_FAILED_TO_MOVE_BACK_LOGFILE, "failed to move back logfile"},
    {ARCH_R_FAILED_TO_OPEN_LOGDIR, "failed to open logdir"},
    {ARCH_R_FAILED_TO_READ_SERVER_TYPE_FILE, "failed to read server type file"},
    {ARCH_R_FAILED_TO_SEND_SIGNAL_FOR_ROTATING,
     "failed to send signal for rotating"},
    {ARCH_R_FAILED_TO_UNLOCK_ARCHIVING_SYSTEM,
     "failed to unlock archiving system"},
    {ARCH_R_FAILED_TO_UNLOCK_LOGFILES, "failed to unlock logfiles"},
    {ARCH_R_INVALID_LOGFILE_PATH_DEFINED, "invalid logfile path defined"},
    {ARCH_R_LISTING_LOGFILES_FAILED, "listing logfiles failed"},
    {ARCH_R_MOVING_LOGS_TO_TEMP_DIR_FAILED, "moving logs to temp dir failed"},
    {ARCH_R_NOTHING_TO_ARCHIVE, "nothing to archive"},
    {ARCH_R_PROGRAM_EXECUTION_FAILED, "program execution failed"},
    {ARCH_R_PROGRAM_NOT_FOUND, "program not found"},
    {ARCH_R_SCRIPT_RETURNED_ERROR, "script returned error"},
    {ARCH_R_SCRIPT_STOPPED_BY_SIGNAL, "script stopped by signal"},
    {ARCH_R_SCRIPT_TERMINATED_BY_SIGNAL, "script terminated by signal"},
    {ARCH_R_SERVER_TYPE_FILE_MISSING, "server type file missing"},
    {ARCH_R_SK_NEW_NULL_FAILED, "sk new null failed"},
    {ARCH_R_SK_PUSH_FAILED, "sk push failed"},
    {ARCH_R_SK_VALUE_RETURNED_NULL, "sk value returned null"},
    {ARCH_R_CHAIND_AND_HUBRECORDER_BOTH_RUNNING,
     "chaind and hubrecorder both running"},
    {ARCH_R_STRDUPCAT_FAILED, "strdupcat failed"},
    {ARCH_R_SYSTEM_COMMAND_FAILED, "system command failed"},
    {ARCH_R_UNKNOWN_SERVER_TYPE, "unknown server type"},
    {ARCH_R_UTIL_APPEND_TOP_DIR_FAILED, "util append top dir failed"},
    {ARCH_R_UTIL_STRDUP_FAILED, "util strdup failed"},
    {0, nullptr}};

}  // namespace

extern "C" {

// Has external linkage, while the tables it points to are private to this source file. That is why
// other error libraries can name their own tables kFunctions and kReasons without a clash.
ERRLIB_LIBRARY ARCH_error_library =
    ERRLIB_DEFINE("Kavo log archive", kFunctions, kReasons);

// File and line come from the caller, because taking them here would report this wrapper as the
// place of each error.
void ERR_ARCH_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&ARCH_error_library, function, reason, file, line);
}
// Takes the address of the object that raised errors refer to, so the loaded texts belong to those
// errors.
void ERR_load_ARCH_strings(void) { ERRLIB_load(&ARCH_error_library); }
void ERR_unload_ARCH_strings(void) { ERRLIB_unload(&ARCH_error_library); }

}  // extern "C"
