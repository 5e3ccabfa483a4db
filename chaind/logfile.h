// The hash-chained query-log file of chaind: the current file
// "var/log/chainbook" under the top directory and its rotated predecessors
// ".0" (newest), ".1", ...  Every record line carries the chain value that
// covers its message and every record before it, across rotations and
// restarts:
//
//   start line   "# <b64 DER chain value> - -\n"         (first line of a file)
//   record line  ". <b64 DER chain value> <b64 message> <unix time>\n"
//                ("!" in place of "." once a central log daemon took it)
//
// chain value = SHA-512 imprint of DER(ASN1LinkingStep{previous, SHA-512
// imprint of the message}); the chain starts from the imprint of SHA-512
// over zero bytes.  These are file formats that outside verifiers read.
#ifndef KAVO_CHAIND_LOGFILE_H
#define KAVO_CHAIND_LOGFILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <string>

// The current log file under the top directory.
#define CHAIND_LOG_PATH "/var/log/chainbook"
// Size of the buffer the log path is built in.
#define CHAIND_LOG_PATH_SIZE 4080

// chaind's log lines: syslog under "chaind"; failures (priority 1 and
// more urgent) are also mailed to root.  with_queue appends the error
// queue.
void CHAIND_log(int priority, int with_queue, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes len bytes (len < 0: the NUL-terminated text) at the current file
// position under the log mutex.  0 written, -1 failed (logged).
int writeToLog(const char *bytes, ssize_t len);
// Writes the start line of the current chain value and fsyncs.  0 or -1.
int writeLogStart(void);
// Shifts path, path.0, path.1 ... up to the first free number under the
// rotation lock and creates path afresh (mode 0600, exclusive).  The new
// descriptor, or -1 (logged; the lock is always given back).
int rotateLogfile(const char *path);
// Recovers the chain value from path.0, path.1, ... (the first file with a
// usable line; its last usable line wins).  1 found and made current, 0
// none found, -1 a failure that must end the start.
int findPreviousHash(const char *path);

namespace kavo::chaind {

// The mutex around every write and every use of the log file's position;
// the hash-report thread takes it too.
std::mutex &log_mutex();

// The descriptor of the current log file (-1 when none).  Setting it
// starts the file's offset count at 0: every log file is created empty.
int log_fd();
void set_log_fd(int fd);
// Where the next write lands in the current file.  The offset is counted
// here rather than asked of the kernel: the report thread moves the shared
// file position only under the log mutex and always puts it back.  Read it
// under the log mutex or from the thread that writes the log.
int64_t log_offset();

// Makes the start (genesis) value current.  false on failure (queued).
bool start_chain_from_genesis();
// Forgets the chain value (for a fresh start in the same process).
void reset_chain_value();

// Where a record line's Base64 chain field lies in the text it was
// appended to: what the hash report sends.
struct ChainField {
  size_t offset = 0;
  size_t length = 0;
};

// Appends the record line of message to lines (so that records that
// arrived together go to the file in one write) and advances the chain.
// On failure (logged) lines and the chain value are unchanged and nothing
// is returned.
std::optional<ChainField> append_record_line(std::string &lines,
                                             const unsigned char *message,
                                             size_t len, time_t now);

}  // namespace kavo::chaind

#endif
