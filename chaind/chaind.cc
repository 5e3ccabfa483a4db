// chaind, the secure query-log daemon: takes signed messages from the
// proxies on its Unix socket, one message per connection, appends each to
// the hash-chained log file, acknowledges it with one byte once it is
// written (and synced when the sync period says so), rotates the file on
// size or SIGHUP, reports the newest chain value to the central log
// daemons once its line is written and synced, and starts the archiver
// after rotations.
//
// The main thread serves many connections at once in one poll loop and is
// the only one that appends records, whole lines in order of arrival, so
// lines are never interleaved.  Records that arrive together go to the file
// in one write and, when syncing, share one fdatasync; each is acknowledged
// only after the write (and sync) that covers it.  A write or sync that
// fails (a full disk, say) leaves nothing of its records in the file and
// acknowledges none of them; records are refused that way until writing
// works again, and the daemon goes on by itself from there, so the file
// always ends with a whole record of an unbroken chain.  Any other failure
// to keep the log sound ends the daemon rather than lose a record silently.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "chaind/logfile.h"
#include "chaind/sendhash.h"
#include "core/cursor.h"
#include "core/daemon.h"
#include "core/dynwarning.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/semlock.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/security/securelog.h"
#include "proxylib/startup.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/th-lock.h"

namespace {

constexpr const char *kPidFile = "/var/run/chaind.pid";
constexpr const char *kArchiver = "/bin/webvault";
constexpr int kListenBacklog = 64;
// Seconds a client has for its whole message.
constexpr int64_t kClientTimeout = 200;
// Seconds a client may stay silent.  The proxies write their message right
// after connecting, so a connection that sends nothing for this long is not
// one of them; closing it keeps a local user from holding every slot.
constexpr int64_t kIdleTimeout = 10;
// Connections served at once; more wait in the listen backlog.
constexpr size_t kMaxClients = 256;
// Every message starts with its length, 4 bytes in host byte order (both
// ends are on this machine).
constexpr size_t kLengthSize = sizeof(uint32_t);
// A client's first read takes up to this much, so that the length and a
// typical message come in one system call.
constexpr size_t kFirstReadSize = 16 * 1024;
// Buffers are reused across connections unless one message made them
// larger than this.
constexpr size_t kMaxPooledBuffer = 256 * 1024;
// Record lines gathered for one write (and one sync); a longer line goes
// alone.
constexpr size_t kMaxBatchBytes = 1024 * 1024;
// The longest wait of the main loop, so that expired clients are noticed.
constexpr int kPollMs = 1000;
// The longest message taken when the configuration names no limit: the
// largest inter-proxy message with room for its signature and seal layers.
constexpr long kDefaultMaxMessageSize = 128L * 1024 * 1024;

struct Settings {
  long sendhash_period = 0;
  int64_t max_filesize = 0;
  long sync_period = 1;
  long hubrecorder_port = 0;
  std::string hosts;  // dotted addresses joined by ", "
  long autohttp = 0;
  long max_message_size = kDefaultMaxMessageSize;
};

// One client connection: the message's length, then the message.
struct Client {
  kavo::Fd fd;
  int64_t deadline = 0;             // monotonic seconds
  int64_t idle_deadline = 0;        // moved on by every byte received
  int64_t received = 0;             // when the whole message was in
  std::vector<unsigned char> data;  // the length field and the message
  size_t have = 0;                  // bytes of data filled
  bool complete = false;

  bool has_length() const { return have >= kLengthSize; }
  uint32_t length() const {
    uint32_t len = 0;
    kavo::Cursor(data.data(), have).native(&len);
    return len;
  }
  size_t needed() const { return kLengthSize + length(); }
  const unsigned char *message() const { return data.data() + kLengthSize; }
  bool waiting_to_be_stored() const { return complete && fd; }
};

bool read_required_settings(KTree *tree, Settings &s) {
  long max_filesize = 0;
  if (!KTREE_readInt(tree, TREEPATH_SENDHASH_PERIOD, &s.sendhash_period))
    return false;
  CHAIND_log(LOG_DEBUG, 0,
             "Time between sending hashes to central server: %ld seconds",
             s.sendhash_period);
  if (!KTREE_readInt(tree, TREEPATH_LOG_MAX_FILESIZE, &max_filesize))
    return false;
  s.max_filesize = max_filesize;
  CHAIND_log(LOG_DEBUG, 0, "Maximum size of the log files: %" PRId64 " bytes",
             s.max_filesize);
  if (!KTREE_readInt(tree, TREEPATH_LOG_SYNC_PERIOD, &s.sync_period)) {
    ERR_clear_error();
    s.sync_period = 1;
    CHAIND_log(LOG_DEBUG, 0,
               "Failed to read sync period from configuration, using default "
               "value");
  }
  CHAIND_log(LOG_DEBUG, 0, "Syncing log file on every %ld. record",
             s.sync_period);
  kavo::KTreeIPList list(KTREE_readIPList(tree, TREEPATH_DNS_SERVER));
  if (!list) return false;
  s.hosts.clear();
  for (int i = 0; i < sk_KTREE_IP_num(list.get()); ++i) {
    char text[INET_ADDRSTRLEN];
    in_addr address{sk_KTREE_IP_value(list.get(), i)->address};
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return false;
    if (i > 0) s.hosts += ", ";
    s.hosts += text;
  }
  return KTREE_readInt(tree, TREEPATH_HUBRECORDER_PORT, &s.hubrecorder_port);
}

void read_optional_settings(KTree *tree, Settings &s) {
  if (!KTREE_readInt(tree, TREEPATH_AUTOHTTP, &s.autohttp)) {
    ERR_clear_error();
    s.autohttp = 0;
    CHAIND_log(LOG_DEBUG, 0,
               "Configuration does not contain auto archiving value, using "
               "default");
  }
  if (!KTREE_readIntDefault(tree, "proxy/logging/max_message_size",
                            &s.max_message_size, kDefaultMaxMessageSize)) {
    ERR_clear_error();
    s.max_message_size = kDefaultMaxMessageSize;
  }
  CHAIND_log(LOG_DEBUG, 0,
             "Central servers are at %s, hubrecorder listening "
             "on port %ld",
             s.hosts.c_str(), s.hubrecorder_port);
  CHAIND_log(LOG_INFO, 0,
             s.autohttp ? "Autoarchiving ENABLED" : "Autoarchiving DISABLED");
}

// 0 or -1; values read before a failure stay in force.
int readDaemonSettings(Settings &s) {
  kavo::KTreePtr tree = kavo::ktree_open_root();
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock) return CHAIND_log(LOG_EMERG, 1, "Cannot read configuration"), -1;
  bool ok = read_required_settings(tree.get(), s);
  if (ok) read_optional_settings(tree.get(), s);
  if (!ok) CHAIND_log(LOG_EMERG, 1, "Cannot read configuration");
  if (!lock.unlock())
    return CHAIND_log(LOG_EMERG, 1, "Cannot unlock configuration"), -1;
  return ok ? 0 : -1;
}

// SIGTERM and SIGINT stop, SIGHUP rotates; a stop also ends a wait for
// the tree or rotation lock, which a stuck or hostile holder could
// otherwise make endless.
bool install_events(kavo::DaemonEvents &events) {
  if (!events.open(true)) return false;
  LCK_setCancelCheck(
      [](void *e) {
        return static_cast<kavo::DaemonEvents *>(e)->stopping() ? 1 : 0;
      },
      &events);
  return true;
}

class Daemon {
 public:
  explicit Daemon(kavo::DaemonEvents &events) : events_(events) {}
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  bool start();
  // true to go on, false to end (stop flag or failure, see failed()).
  bool run_pass();
  bool failed() const { return failed_; }
  void shut_down();

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool build_paths();
  bool open_socket();
  bool open_log();
  bool reload();
  void launch_archiver();
  void reap_archivers();
  int wait_for_events();
  bool accept_clients(int64_t now);
  bool read_client(Client &client, int64_t now);
  bool make_room(Client &client);
  void drop_client(Client &client, int err);
  void close_client(Client &client);
  void expire_clients(int64_t now);
  void forget_closed_clients();
  bool records_waiting() const;
  void refuse_waiting_records();
  bool store_records();
  bool commit_batch(bool *written);

  kavo::DaemonEvents &events_;
  Settings settings_;
  char log_path_[CHAIND_LOG_PATH_SIZE] = "";
  char socket_path_[SLOG_PATH_BUFFER_SIZE] = "";
  kavo::Fd listen_fd_;
  bool archive_pending_ = false;
  bool rotate_ = false;         // the size limit was passed
  bool start_pending_ = false;  // the current file lacks its start line
  long sync_count_ = 0;
  int64_t next_report_ = 0;  // monotonic seconds
  std::vector<pid_t> archivers_;
  bool failed_ = false;
  // The log before the report: the report marks lines of the log's file.
  kavo::chaind::LogFile log_;
  kavo::chaind::HashReport report_;

  // Connections in order of arrival; pollfds_[kFirstClientPoll + i] was
  // polled for clients_[i].
  std::vector<Client> clients_;
  std::vector<pollfd> pollfds_;
  std::vector<std::vector<unsigned char>> spare_buffers_;
  // The record lines of one write and the records they hold.
  struct Stored {
    size_t client;                   // index into clients_
    int64_t offset;                  // of the line in the log file
    kavo::chaind::ChainField chain;  // in batch_
  };
  std::string batch_;
  std::vector<Stored> stored_;
};

enum { kStopPoll, kHupPoll, kListenPoll, kFirstClientPoll };

bool Daemon::build_paths() {
  if (!UTIL_appendTopDir(log_path_, sizeof log_path_, CHAIND_LOG_PATH))
    return CHAIND_log(LOG_EMERG, 1, "UTIL_appendTopDir() failed"), false;
  if (!SLOG_setSocketName(socket_path_, sizeof socket_path_))
    return CHAIND_log(LOG_EMERG, 1, "SLOG_setSocketName() failed"), false;
  return true;
}

bool Daemon::open_socket() {
  struct stat st;
  if (stat(socket_path_, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      CHAIND_log(LOG_EMERG, 0, "File %s already exists and is not a socket",
                 socket_path_);
      return false;
    }
    CHAIND_log(LOG_WARNING, 0, "Socket %s already exists, removing it",
               socket_path_);
    if (unlink(socket_path_) != 0) {
      CHAIND_log(LOG_EMERG, 0, "Cannot remove old socket %s: %s", socket_path_,
                 kavo::err::system_text(errno).c_str());
      return false;
    }
  } else if (errno != ENOENT) {
    CHAIND_log(LOG_EMERG, 0, "Cannot stat %s: %s", socket_path_,
               kavo::err::system_text(errno).c_str());
    return false;
  }
  listen_fd_.reset(
      socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_) {
    CHAIND_log(LOG_EMERG, 0, "socket: %s",
               kavo::err::system_text(errno).c_str());
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t len = strlen(socket_path_);
  if (len >= sizeof address.sun_path) {
    CHAIND_log(LOG_EMERG, 0, "bind to %s: %s", socket_path_,
               kavo::err::system_text(ENAMETOOLONG).c_str());
    return false;
  }
  memcpy(address.sun_path, socket_path_, len + 1);
  // The umask of 007 set at start leaves the socket to owner and group.
  if (bind(listen_fd_.get(), reinterpret_cast<sockaddr *>(&address),
           offsetof(sockaddr_un, sun_path) + len + 1) != 0) {
    CHAIND_log(LOG_EMERG, 0, "bind to %s: %s", socket_path_,
               kavo::err::system_text(errno).c_str());
    return false;
  }
  if (listen(listen_fd_.get(), kListenBacklog) != 0) {
    CHAIND_log(LOG_EMERG, 0, "listen on %s: %s", socket_path_,
               kavo::err::system_text(errno).c_str());
    return false;
  }
  return true;
}

bool Daemon::open_log() {
  kavo::Fd fd = rotateLogfile(log_path_);
  if (!fd) return false;
  log_.set_file(std::move(fd));
  return true;
}

bool Daemon::start() {
  if (!build_paths()) return fail();
  if (!kavo::daemon_create_pid_file(kPidFile, [](const char *text) {
        CHAIND_log(LOG_EMERG, 1, "%s", text);
      }))
    return fail();
  if (readDaemonSettings(settings_) != 0) return fail();
  if (!open_socket()) return fail();
  // A record cut off by a kill in its write was never acknowledged; the
  // file that was current must end with a whole line before it is rotated.
  cutUnfinishedLastLine(log_path_);
  if (!open_log()) return fail();
  int found = log_.findPreviousHash(log_path_);
  if (found < 0) return fail();
  if (found) {
    archive_pending_ = true;
  } else {
    CHAIND_log(LOG_WARNING, 0,
               "Could'nt find last hash value from previous logfiles (it's "
               "perfectly normal on first run), starting hashing from "
               "scratch");
    if (!log_.start_chain_from_genesis())
      return CHAIND_log(LOG_EMERG, 1, "Cannot compute the start hash value"),
             fail();
  }
  // A start line that cannot be written yet (a full disk) is written before
  // the first record that can be.
  start_pending_ = log_.writeLogStart() != 0;
  next_report_ = UTIL_monotonicTime(nullptr);
  // Sized once, so that serving allocates nothing per record.
  clients_.reserve(kMaxClients);
  spare_buffers_.reserve(kMaxClients);
  pollfds_.reserve(kFirstClientPoll + kMaxClients);
  batch_.reserve(kMaxBatchBytes);
  stored_.reserve(kMaxClients);
  return true;
}

bool Daemon::reload() {
  CHAIND_log(LOG_INFO, 0, "Reloading configuration and rotating logfiles");
  rotate_ = false;
  if (readDaemonSettings(settings_) != 0) return false;
  {
    std::lock_guard lock(log_.mutex());
    log_.set_file(kavo::Fd());
    kavo::Fd fd = rotateLogfile(log_path_);
    if (!fd) return false;
    log_.set_file(std::move(fd));
  }
  start_pending_ = log_.writeLogStart() != 0;
  archive_pending_ = true;
  next_report_ = 0;
  return true;
}

void Daemon::launch_archiver() {
  archive_pending_ = false;
  char path[1024];
  if (!UTIL_appendTopDir(path, sizeof path, kArchiver)) {
    CHAIND_log(LOG_EMERG, 1,
               "Automatic log archiving failed, error launching webvault");
    ERR_clear_error();
    return;
  }
  CHAIND_log(LOG_DEBUG, 0, "Trying to launch HTTP archiver in background");
  const char *const argv[] = {path, nullptr};
  UTIL_CHILD_FDS fds = {-1, -1, STDERR_FILENO};
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  if (pid < 0) {
    CHAIND_log(LOG_ALERT, 1,
               "Automatic log archiving failed, error launching webvault");
    ERR_clear_error();
    return;
  }
  archivers_.push_back(pid);
}

// The archiver runs on its own; its end is only collected.
void Daemon::reap_archivers() {
  std::erase_if(archivers_, [](pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) != 0;
  });
}

// Polls the wake-up descriptors, the listening socket (while there is room
// for more clients) and every client still sending; does not wait when
// records are ready to be stored.  poll's result.
int Daemon::wait_for_events() {
  pollfds_.clear();
  pollfds_.push_back({events_.stop_fd(), POLLIN, 0});
  pollfds_.push_back({events_.reload_fd(), POLLIN, 0});
  pollfds_.push_back(
      {clients_.size() < kMaxClients ? listen_fd_.get() : -1, POLLIN, 0});
  for (const Client &c : clients_)
    pollfds_.push_back({c.complete ? -1 : c.fd.get(), POLLIN, 0});
  return poll(pollfds_.data(), pollfds_.size(),
              records_waiting() ? 0 : kPollMs);
}

bool Daemon::run_pass() {
  int ready = wait_for_events();
  if (ready < 0 && errno != EINTR) {
    CHAIND_log(LOG_EMERG, 0, "Cannot select: %s",
               kavo::err::system_text(errno).c_str());
    return fail();
  }
  if (events_.stopping()) return false;
  if (events_.take_reload() || rotate_) {
    if (!reload()) return fail();
  }
  if (archive_pending_ && settings_.autohttp) launch_archiver();
  archive_pending_ = false;
  if (!archivers_.empty()) reap_archivers();

  int64_t now = UTIL_monotonicTime(nullptr);
  if (ready > 0) {
    // Clients polled before new ones are accepted: records keep the order
    // of arrival.
    for (size_t i = 0; kFirstClientPoll + i < pollfds_.size(); ++i)
      if (pollfds_[kFirstClientPoll + i].revents &&
          !read_client(clients_[i], now))
        return fail();
    if ((pollfds_[kListenPoll].revents & POLLIN) && !accept_clients(now))
      return fail();
  }
  expire_clients(now);
  if (!store_records()) return fail();
  forget_closed_clients();
  return true;
}

// Takes every waiting connection while there is room for it.
bool Daemon::accept_clients(int64_t now) {
  while (clients_.size() < kMaxClients) {
    int fd = accept4(listen_fd_.get(), nullptr, nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EINTR) return true;
      CHAIND_log(LOG_EMERG, 0, "accept on %s: %s", socket_path_,
                 kavo::err::system_text(errno).c_str());
      return false;
    }
    Client &client = clients_.emplace_back();
    client.fd.reset(fd);
    client.deadline = now + kClientTimeout;
    client.idle_deadline = now + kIdleTimeout;
    if (!spare_buffers_.empty()) {
      client.data = std::move(spare_buffers_.back());
      spare_buffers_.pop_back();
    }
    // A client writes its message right after connecting: reading at once
    // mostly saves a trip through poll.
    if (!read_client(client, now)) return false;
  }
  return true;
}

// Gives the client room for its next read: the first read's size, then as
// much as the message needs, grown as its bytes come in (so that a length
// alone never makes the daemon hold much memory).  false when the memory
// cannot be had.
bool Daemon::make_room(Client &client) {
  size_t size = client.data.size();
  size_t want = kFirstReadSize;
  if (client.has_length()) {
    if (client.have < size || size >= client.needed()) return true;
    want = std::min(client.needed(), std::max(2 * size, kFirstReadSize));
  } else if (size >= want) {
    return true;
  }
  try {
    client.data.resize(want);
  } catch (const std::bad_alloc &) {
    CHAIND_log(
        LOG_EMERG, 0, "Cannot allocate %" PRIu32 " bytes for signed message",
        client.has_length() ? client.length() : static_cast<uint32_t>(want));
    return false;
  }
  return true;
}

// Reads what the client has sent so far.  false only for a failure that
// must end the daemon; a bad client only loses its connection.
bool Daemon::read_client(Client &client, int64_t now) {
  for (;;) {
    if (!make_room(client)) return false;
    size_t limit = client.data.size();
    if (client.has_length()) limit = std::min(limit, client.needed());
    ssize_t n = read(client.fd.get(), client.data.data() + client.have,
                     limit - client.have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      drop_client(client, n < 0 ? errno : 0);
      return true;
    }
    bool had_length = client.has_length();
    client.have += static_cast<size_t>(n);
    client.idle_deadline = now + kIdleTimeout;
    if (client.has_length() && !had_length) {
      uint32_t len = client.length();
      if (len == 0 ||
          len > static_cast<unsigned long>(settings_.max_message_size)) {
        CHAIND_log(LOG_ALERT, 0,
                   "Refusing a message of %" PRIu32
                   " bytes from the slog socket (limit %ld bytes)",
                   len, settings_.max_message_size);
        close_client(client);
        return true;
      }
    }
    if (client.has_length() && client.have >= client.needed()) {
      client.complete = true;
      client.received = now;
      return true;
    }
    // A read that did not fill its room took all there was.
    if (client.have < limit) return true;
  }
}

// A client that closed, failed or ran out of time before its message was
// in: its connection is closed without an answer.
void Daemon::drop_client(Client &client, int err) {
  if (err) SYSerr(SYS_F_READ, err);
  CHAIND_log(LOG_ALERT, 1,
             client.has_length()
                 ? "Failed to read message from the slog socket"
                 : "Failed to read message length from the slog socket");
  ERR_clear_error();
  close_client(client);
}

void Daemon::close_client(Client &client) { client.fd.reset(); }

// A silent connection is closed with a plain log line: an alert (and its
// mail) for each would let whoever opens them stall the loop instead.
void Daemon::expire_clients(int64_t now) {
  for (Client &c : clients_) {
    if (!c.fd || c.complete) continue;
    if (now >= c.deadline) {
      drop_client(c, ETIMEDOUT);
    } else if (now >= c.idle_deadline) {
      CHAIND_log(LOG_WARNING, 0,
                 "Closing a connection that sent nothing for %d seconds",
                 static_cast<int>(kIdleTimeout));
      close_client(c);
    }
  }
}

// Closed connections leave; their buffers are kept for new ones.
void Daemon::forget_closed_clients() {
  for (Client &c : clients_) {
    if (c.fd || c.data.capacity() > kMaxPooledBuffer ||
        spare_buffers_.size() >= kMaxClients)
      continue;
    c.data.resize(std::min(c.data.size(), kFirstReadSize));
    spare_buffers_.push_back(std::move(c.data));
  }
  std::erase_if(clients_, [](const Client &c) { return !c.fd; });
}

bool Daemon::records_waiting() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const Client &c) { return c.waiting_to_be_stored(); });
}

// Closes the connections of every message that is in without an answer:
// the client reports the log as unavailable, as when chaind is down.
void Daemon::refuse_waiting_records() {
  for (Client &c : clients_)
    if (c.waiting_to_be_stored()) close_client(c);
}

// Appends every message that is in, in order of arrival, a batch of lines
// at a time.  A line that takes the file past its size limit still goes
// into it and ends the batch; the records after it wait for the rotation
// at the start of the next pass.  While the file cannot be written, the
// records of a failed write are refused and the rest wait for the next
// pass, which tries again.
bool Daemon::store_records() {
  if (start_pending_ && records_waiting()) {
    start_pending_ = log_.writeLogStart() != 0;
    if (start_pending_) {
      refuse_waiting_records();
      return true;
    }
  }
  size_t next = 0;
  bool written = true;
  while (!rotate_ && written) {
    batch_.clear();
    stored_.clear();
    time_t wall = time(nullptr);
    int64_t file_offset = log_.offset();
    bool limit_passed = false;
    for (; next < clients_.size() && batch_.size() < kMaxBatchBytes; ++next) {
      Client &c = clients_[next];
      if (!c.waiting_to_be_stored()) continue;
      size_t line_start = batch_.size();
      auto chain =
          log_.append_record_line(batch_, c.message(), c.length(), wall);
      if (!chain)
        return CHAIND_log(LOG_EMERG, 0, "Cannot create a line for logfile"),
               false;
      int64_t offset = file_offset + static_cast<int64_t>(line_start);
      stored_.push_back({next, offset, *chain});
      if (offset + static_cast<int64_t>(batch_.size() - line_start) >
          settings_.max_filesize) {
        limit_passed = true;
        ++next;
        break;
      }
    }
    if (stored_.empty()) break;
    if (!commit_batch(&written)) return false;
    rotate_ = written && limit_passed;
  }
  // One huge message must not keep its memory for good.
  if (batch_.capacity() > 2 * kMaxBatchBytes) {
    std::string().swap(batch_);
    batch_.reserve(kMaxBatchBytes);
  }
  return true;
}

// Writes the batch (synced as configured, and always when it holds a line
// to report) and, once it is in the file, starts the hash report when one
// is due and acknowledges the batch's records.  A batch that could not be
// written (*written false) is not in the file and its records are refused.
// false only for a failure that must end the daemon.
bool Daemon::commit_batch(bool *written) {
  // A chain value reported to the central servers must stay provable, so
  // a batch with a line to report is synced whatever the sync period: at
  // most one extra sync per sendhash period.
  bool report_due =
      std::any_of(stored_.begin(), stored_.end(), [this](const Stored &s) {
        return clients_[s.client].received >= next_report_;
      });
  bool sync = report_due || (settings_.sync_period > 0 &&
                             sync_count_ + static_cast<long>(stored_.size()) >=
                                 settings_.sync_period);
  *written = log_.writeToLog(batch_.data(), static_cast<ssize_t>(batch_.size()),
                             sync ? kavo::chaind::LogFile::Sync::kData
                                  : kavo::chaind::LogFile::Sync::kNone) == 0;
  if (!*written) {
    for (const Stored &s : stored_) close_client(clients_[s.client]);
    return true;
  }
  if (settings_.sync_period > 0)
    sync_count_ = sync ? 0 : sync_count_ + static_cast<long>(stored_.size());
  // Reported only once written and synced: a line that is taken back, or
  // lost with the machine, must never have been reported.
  for (const Stored &s : stored_) {
    int64_t received = clients_[s.client].received;
    if (received < next_report_) continue;
    if (report_.sendHash(settings_.hosts.c_str(),
                         static_cast<int>(settings_.hubrecorder_port),
                         batch_.data() + s.chain.offset, s.chain.length, log_,
                         s.offset) != 0)
      return false;
    next_report_ = received + settings_.sendhash_period;
  }
  static const unsigned char kAck = SLOG_ACK;
  for (const Stored &s : stored_) {
    Client &c = clients_[s.client];
    // A client gone by now changes nothing.
    send(c.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close_client(c);
  }
  return true;
}

void Daemon::shut_down() {
  for (Client &c : clients_) close_client(c);
  report_.sendHashCancel();
  log_.set_file(kavo::Fd());
  if (listen_fd_) {
    listen_fd_.reset();
    if (unlink(socket_path_) != 0)
      CHAIND_log(LOG_ALERT, 0, "unlink(%s): %s", socket_path_,
                 kavo::err::system_text(errno).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  kavo::DaemonOptions options = kavo::daemon_read_options(argc, argv, argv[0]);
  umask(007);
  kavo::daemon_open_log("chaind", options);
  UTIL_threadLockSetup();
  atexit(UTIL_threadLockCleanup);
  UTIL_initLibrary();
  CHAIND_log(LOG_INFO, 0, "Starting");

  kavo::DaemonEvents events;
  Daemon daemon(events);
  bool orderly = false;
  if (!install_events(events)) {
    CHAIND_log(LOG_EMERG, 0, "Cannot install signal handlers: %s",
               kavo::err::system_text(errno).c_str());
  } else if (daemon.start()) {
    while (daemon.run_pass()) {
    }
    orderly = !daemon.failed();
  }
  daemon.shut_down();
  if (orderly)
    CHAIND_log(LOG_INFO, 0, "Finished");
  else
    kavo::daemon_abnormal_pause(options.exit_sleep);
  // The check reaches events, which ends with main.
  LCK_setCancelCheck(nullptr, nullptr);
  UTIL_cleanupLibrary();
  return orderly ? 0 : 1;
}
