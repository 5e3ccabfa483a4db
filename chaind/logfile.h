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

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform.h"

// The current log file under the top directory.
#define CHAIND_LOG_PATH "/var/log/chainbook"
// Size of the buffer the log path is built in.
#define CHAIND_LOG_PATH_SIZE 4080

// chaind's log lines: syslog under "chaind"; failures (priority 1 and
// more urgent) are also mailed to root.  with_queue appends the error
// queue.
void CHAIND_log(int priority, int with_queue, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Shifts path, path.0, path.1 ... up to the first free number under the
// rotation lock and creates path afresh (mode 0600, exclusive).  The new
// descriptor, or none (logged; the lock is always given back).
kavo::Fd rotateLogfile(const char *path);

// Cuts an unfinished last line (a record whose write was cut off when the
// daemon was killed in it; never acknowledged) off the file at path, so
// that the file ends with its last whole line.  0 done or nothing to cut
// (also when the file does not exist), -1 failed (logged).
int cutUnfinishedLastLine(const char *path);

namespace kavo::chaind {

// Where a record line's Base64 chain field lies in the text it was
// appended to: what the hash report sends.
struct ChainField {
  size_t offset = 0;
  size_t length = 0;
};

// The current log file and the chain value that its next record line
// continues.  The daemon owns one; the thread that appends records is the
// only one that writes through it, and the hash report only marks lines
// already written (with pwrite, under mutex()).
class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile &) = delete;
  LogFile &operator=(const LogFile &) = delete;

  // The mutex around every write to the file, so that the report's mark
  // and the appended lines never cross.
  std::mutex &mutex() { return mutex_; }
  // The descriptor of the current file (-1 when none).
  int fd() const { return fd_.get(); }
  // Makes fd the current file (closing the one before) and starts its
  // offset count at 0: every log file is created empty.  A failed cut of
  // the file before stays with that file.
  void set_file(kavo::Fd fd);
  // Where the next write lands in the current file.  Counted here rather
  // than asked of the kernel, since the file is only ever appended to by
  // this object.  Read it from the thread that writes the log.
  int64_t offset() const { return offset_; }

  // What follows a write before it counts as done.
  enum class Sync { kNone, kData, kFull };

  // Writes len bytes (len < 0: the NUL-terminated text) at the end of the
  // current file under the mutex, then syncs as asked.  0 written, -1
  // failed (logged).  A failed write or sync leaves nothing of the bytes
  // behind: the file is cut back to where they began, and the chain value
  // goes back to the one the file ends with, since the lines built for
  // them are not in it.  The next write goes on from there, so the daemon
  // keeps serving once the file can be written again.
  int writeToLog(const char *bytes, ssize_t len, Sync sync = Sync::kNone);
  // Writes the start line of the current chain value and fsyncs.  0 or -1
  // (then nothing of it is in the file).
  int writeLogStart();

  // Recovers the chain value from path.0, path.1, ... (the first file with
  // a usable line; its last usable line wins).  1 found and made current,
  // 0 none found, -1 a failure that must end the start.
  int findPreviousHash(const char *path);
  // Makes the start (genesis) value current.  false on failure (queued).
  bool start_chain_from_genesis();
  // Forgets the chain value (for a fresh start with the same object).
  void reset_chain_value();

  // Appends the record line of message to lines (so that records that
  // arrived together go to the file in one write) and advances the chain.
  // On failure (logged) lines and the chain value are unchanged and
  // nothing is returned.
  std::optional<ChainField> append_record_line(std::string &lines,
                                               const unsigned char *message,
                                               size_t len, time_t now);

 private:
  struct Chain;
  bool cut_back();
  void write_failed(const std::string &what);
  void write_done();

  std::mutex mutex_;
  kavo::Fd fd_;
  // The end of the last whole write: written under mutex_, by the
  // appending thread.
  int64_t offset_ = 0;
  std::unique_ptr<Chain> chain_;
  // While writes fail, one alert starts the run of failures, the ones
  // after it are only counted, and the first success ends the run.
  bool failing_ = false;
  bool torn_ = false;  // bytes past offset_ could not be cut off
  unsigned long failed_writes_ = 0;
  int64_t next_alert_ = 0;  // monotonic seconds
};

}  // namespace kavo::chaind

#endif
