// Pid files of the daemons and tools, and the daemons' usage text.
#ifndef KAVO_PROXYLIB_TRANSPORT_PIDFILE_H
#define KAVO_PROXYLIB_TRANSPORT_PIDFILE_H

#ifdef __cplusplus
extern "C" {
#endif

// The pid in the file: 0 when path is null, the file is missing or holds
// no number; -1 (queued) when it cannot be opened.
int readPidFile(const char *path);
// The same for a path relative to the top directory.
int UTIL_readPid(const char *relative_path);

// Writes this process's pid file at path (replacing a stale one) and holds
// an exclusive flock on it for the life of the process; removes it at
// exit.  1, or 0 with the queue filled.
int UTIL_pidFileCreate(const char *path);
int UTIL_pidFileRemove(void);

// Default seconds a daemon sleeps before exiting after a failure.
#define UTIL_DEFAULT_EXIT_SLEEP 30
// Prints the daemons' usage text to standard error and exits with 1.
[[noreturn]] void usage(const char *program);

#ifdef __cplusplus
}
#endif

#endif
