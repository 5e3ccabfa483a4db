#include "core/log.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/alert_limit.h"
#include "core/alerts.h"
#include "core/dynwarning.h"
#include "core/errlib.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"

namespace {

using kavo::alerts::Alert;

const char *log_ident = nullptr;
int log_option = 0;
int log_facility = LOG_USER;

// closelog() forgets the identity, so one thread's close would make another
// thread's line go out under the program's name: each open, write and close
// happens as one step.
std::mutex syslog_mutex;

// A mail agent that neither takes the message nor ends must not hold the
// logging thread for good.
constexpr int kMailTimeoutSeconds = 60;
// What the alert sender still has to send when the process stops gets
// this long in all.
constexpr int kStopSeconds = 10;
// Alerts waiting for the sender at most; the limit keeps them to one a
// period per kind, so only a mail agent that hangs lets this many gather.
constexpr size_t kMaxQueuedAlerts = 1000;

const char *or_empty(const char *s) { return s ? s : ""; }

void write_syslog(int priority, const std::string &line) {
  std::lock_guard lock(syslog_mutex);
  openlog(log_ident, log_option, log_facility);
  syslog(priority, "%s", line.c_str());
  closelog();
}

// Lines that mail nobody and send no monitoring alert, for the mail path's
// own trouble.
void log_plain(int priority, const std::string &text) {
  LOG_line(priority, "%s", text.c_str());
}

// A recipient goes into the To line as it is, so anything that could end
// the header or name a second address there is refused.
bool is_plain_address(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == ',') return false;
  return true;
}

// Control characters of outside text made visible for a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Header values lose CR and LF so that they stay one line.
std::string header_value(const char *text) {
  std::string out;
  for (const char *p = or_empty(text); *p; ++p)
    if (*p != '\r' && *p != '\n') out += *p;
  return out;
}

std::vector<std::string> plain_recipients(const STACK_OF(OPENSSL_STRING) *
                                          recipients) {
  std::vector<std::string> plain;
  for (int i = 0; i < sk_OPENSSL_STRING_num(recipients); ++i) {
    const char *address = sk_OPENSSL_STRING_value(recipients, i);
    if (address && is_plain_address(address)) {
      plain.emplace_back(address);
    } else {
      log_plain(LOG_WARNING,
                "Dropped alert mail recipient that is not a plain address: " +
                    printable(or_empty(address)));
    }
  }
  return plain;
}

std::string compose_mail(int priority, const std::vector<std::string> &to,
                         const char *fault_code, const char *me,
                         const char *text) {
  // Several recipients are separated by commas: mail agents that read the
  // To line by RFC 5322 take a blank-separated list as one bad address.
  std::string mail = "To: ";
  for (size_t i = 0; i < to.size(); ++i) {
    if (i) mail += ",";
    mail += " " + to[i];
  }
  mail += "\n";
  std::string proxy = header_value(me);
  if (priority == LOG_INFO)
    mail += "Subject: info from proxy " + proxy + "\n\n";
  else if (fault_code)
    mail += "Subject: alert " + header_value(fault_code) + " from proxy " +
            proxy + "\n\n";
  else
    mail += "Subject: alert from proxy " + proxy + "\n\n";
  mail += text;
  mail += "\n";
  return mail;
}

// The launcher queues a failed fork or exec under those calls; anything
// else (a failed feed, a time-out, an exit status) means the agent ran.
const kavo::err::Entry *start_failure(
    const std::vector<kavo::err::Entry> &entries) {
  for (const kavo::err::Entry &entry : entries) {
    if (ERR_GET_LIB(entry.code) != SYS_lib_error_code) continue;
    int function =
        ERRLIB_functionCode(SYS_lib_error_code, entry.function_text.c_str());
    if (function == SYS_F_EXECVP || function == SYS_F_FORK) return &entry;
  }
  return nullptr;
}

void run_mail_agent(const std::string &mail, int timeout_seconds) {
  static const char *const argv[] = {LOG_MTA_PATH, "-t", "-i", nullptr};
  if (UTIL_runProgram(argv, mail.data(), mail.size(), timeout_seconds)) return;
  std::vector<kavo::err::Entry> entries = kavo::err::snapshot();
  const kavo::err::Entry *failed = start_failure(entries);
  std::string line =
      failed ? "Failed to execute MTA: " + kavo::err::reason_text(*failed)
             : kavo::err::describe("Failed to send alert mail", true,
                                   UTIL_verbose_errors != 0);
  ERR_clear_error();
  log_plain(LOG_ALERT, line);
}

// The mail of LOG_mailAlert, with the agent's time limit given.
void mail_alert(int priority, const STACK_OF(OPENSSL_STRING) * recipients,
                const char *fault_code, const char *me, const char *text,
                int timeout_seconds) {
  if (!text || sk_OPENSSL_STRING_num(recipients) <= 0) return;
  kavo::alerts::QueueGuard guard;
  std::vector<std::string> to = plain_recipients(recipients);
  if (to.empty()) return;
  run_mail_agent(compose_mail(priority, to, fault_code, me, text),
                 timeout_seconds);
}

const char *or_null(const std::optional<std::string> &s) {
  return s ? s->c_str() : nullptr;
}

// Steps 3 to 5 of a log line: the recipients, the mail and the monitoring
// alert.
void raise_alert(const Alert &alert, int mail_timeout_seconds) {
  const char *code = or_null(alert.fault_code);
  const char *me = or_null(alert.me);
  std::string text = alert.text_to_send();
  kavo::StringStackPtr recipients(prepareRecipients(
      alert.mail_root, alert.mail_central, me, or_null(alert.other_party)));
  if (sk_OPENSSL_STRING_num(recipients.get()) > 0)
    mail_alert(alert.priority, recipients.get(), code, me, text.c_str(),
               mail_timeout_seconds);
  sendToMonitors(code, text.c_str());
}

int64_t monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Raises the alerts of a resident process in a thread of its own, at most
// one of a kind a period (kavo::alerts::AlertLimiter): the threads that
// log never wait for the directory or the mail agent, and a party that can
// make the process log at will cannot fill anyone's mailbox.
class AlertSender {
 public:
  bool start();
  void stop();
  // Takes the alert of a line: true when it is the sender's now (queued,
  // held back, or dropped for a full queue), false when no sender runs
  // and the caller raises it itself.
  bool post(const Alert &alert);

 private:
  enum class Taken { kNo, kYes, kDropped };
  Taken take(const Alert &alert);
  void run();
  // Raises the queued alerts until the stop's time is up.
  void drain(std::unique_lock<std::mutex> &lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Alert> queue_;
  kavo::alerts::AlertLimiter limiter_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

bool AlertSender::start() {
  std::lock_guard lock(mutex_);
  if (running_ || thread_.joinable()) return true;
  // Signals stay with the threads that wait for them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread(&AlertSender::run, this);
  } catch (const std::system_error &) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  running_ = thread_.joinable();
  stopping_ = false;
  return running_;
}

void AlertSender::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // Lines logged from now on raise their alerts themselves.
    running_ = false;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

AlertSender::Taken AlertSender::take(const Alert &alert) {
  std::lock_guard lock(mutex_);
  if (!running_) return Taken::kNo;
  std::optional<Alert> out = limiter_.admit(alert, monotonic_seconds());
  if (!out) return Taken::kYes;
  if (queue_.size() >= kMaxQueuedAlerts) return Taken::kDropped;
  queue_.push_back(std::move(*out));
  wake_.notify_one();
  return Taken::kYes;
}

bool AlertSender::post(const Alert &alert) {
  Taken taken = take(alert);
  if (taken == Taken::kDropped)
    log_plain(LOG_ALERT, "Alert mail dropped: the mail agent is behind");
  return taken != Taken::kNo;
}

void AlertSender::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    for (Alert &alert : limiter_.expire(monotonic_seconds()))
      queue_.push_back(std::move(alert));
    if (queue_.empty()) {
      std::optional<int64_t> next = limiter_.next_release();
      if (next)
        wake_.wait_for(lock, std::chrono::seconds(*next - monotonic_seconds()));
      else
        wake_.wait(lock);
      continue;
    }
    Alert alert = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      raise_alert(alert, kMailTimeoutSeconds);
    } catch (const std::bad_alloc &) {
    }
    lock.lock();
  }
  drain(lock);
  lock.unlock();
  OPENSSL_thread_stop();
}

void AlertSender::drain(std::unique_lock<std::mutex> &lock) {
  // What was held back goes out too: the operator learns how many.
  for (Alert &alert : limiter_.release_all())
    queue_.push_back(std::move(alert));
  int64_t deadline = monotonic_seconds() + kStopSeconds;
  while (!queue_.empty()) {
    int64_t left = deadline - monotonic_seconds();
    if (left <= 0) break;
    Alert alert = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      raise_alert(alert, static_cast<int>(
                             std::min<int64_t>(left, kMailTimeoutSeconds)));
    } catch (const std::bad_alloc &) {
    }
    lock.lock();
  }
  size_t unsent = queue_.size();
  queue_.clear();
  if (unsent > 0) {
    lock.unlock();
    log_plain(LOG_ALERT,
              "Alert mails not sent at the end: " + std::to_string(unsent));
    lock.lock();
  }
}

// Global because the log calls are plain functions that any thread may
// call; never destroyed, so that no exit handler meets a running thread.
AlertSender &alert_sender() {
  static AlertSender *sender = new AlertSender;
  return *sender;
}

std::optional<std::string> optional_text(const char *s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

void log_and_alert_text(int priority, const char *fault_code, int mail_root,
                        int mail_central, const char *me,
                        const char *other_party, const char *other_party_ip,
                        const char *text) {
  const char *pairs[] = {
      "me", me, "other party", other_party, "other party ip", other_party_ip};
  kavo::Ptr<char, free> prefix(concat_pairs(pairs, 6));
  write_syslog(priority,
               std::string(or_empty(prefix.get())) + "message: " + text);

  // A line with none of these raises no alert and looks nothing up.
  if (!fault_code && !mail_root && !mail_central && !me && !other_party) return;
  Alert alert{priority,
              optional_text(fault_code),
              mail_root != 0,
              mail_central != 0,
              optional_text(me),
              optional_text(other_party),
              text,
              0};
  if (!alert_sender().post(alert)) raise_alert(alert, kMailTimeoutSeconds);
}

// The same for a text that may be missing (it could not be built); running
// out of memory drops the line.
void log_and_alert_built(int priority, const char *fault_code, int mail_root,
                         int mail_central, const char *me,
                         const char *other_party, const char *other_party_ip,
                         const char *text) {
  if (!text) return;
  try {
    log_and_alert_text(priority, fault_code, mail_root, mail_central, me,
                       other_party, other_party_ip, text);
  } catch (const std::bad_alloc &) {
  }
}

// Formats without leaving a failure on the caller's queue.
kavo::OpenSSLPtr<char> format_text(const char *format, va_list args) {
  kavo::err::Mark mark;
  return kavo::OpenSSLPtr<char>(UTIL_vsprintf(format, args));
}

}  // namespace

extern "C" {

void LOG_setup(const char *ident, int option, int facility) {
  log_ident = ident;
  log_option = option;
  log_facility = facility;
}

char *concat_pairs(const char *const *pairs, int count) {
  try {
    std::string out;
    for (int i = 0; i + 1 < count; i += 2) {
      const char *value = pairs[i + 1];
      if (!value || !*value) continue;
      out += or_empty(pairs[i]);
      out += ": ";
      out += value;
      out += "; ";
    }
    if (out.empty()) return nullptr;
    return strdup(out.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void LOG_logAndAlert(int priority, const char *fault_code, int mail_root,
                     int mail_central, const char *me, const char *other_party,
                     const char *other_party_ip, const char *format, ...) {
  va_list args;
  va_start(args, format);
  auto text = format_text(format, args);
  va_end(args);
  log_and_alert_built(priority, fault_code, mail_root, mail_central, me,
                      other_party, other_party_ip, text.get());
}

void LOG_logAndAlertStack(int priority, const char *fault_code, int mail_root,
                          int mail_central, const char *me,
                          const char *other_party, const char *other_party_ip,
                          const char *text, int all) {
  kavo::OpenSSLPtr<char> line(UTIL_dynwarning(text, all));
  log_and_alert_built(priority, fault_code, mail_root, mail_central, me,
                      other_party, other_party_ip, line.get());
}

void LOG_line(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  auto text = format_text(format, args);
  va_end(args);
  log_and_alert_built(priority, nullptr, 0, 0, nullptr, nullptr, nullptr,
                      text.get());
}

void LOG_lineStack(int priority, const char *text) {
  LOG_logAndAlertStack(priority, nullptr, 0, 0, nullptr, nullptr, nullptr, text,
                       1);
}

void LOG_logAndAlertLocal(int priority, const char *prefix, int all,
                          const char *format, ...) {
  va_list args;
  va_start(args, format);
  auto text = format_text(format, args);
  va_end(args);
  if (!text) return;
  kavo::OpenSSLPtr<char> line(UTIL_dynwarning(text.get(), all));
  if (!line) return;
  try {
    write_syslog(priority, std::string(or_empty(prefix)) + ": " + line.get());
    kavo::StringStackPtr root(prepareRecipients(1, 0, nullptr, nullptr));
    if (sk_OPENSSL_STRING_num(root.get()) > 0)
      LOG_mailAlert(priority, root.get(), prefix, nullptr, line.get());
  } catch (const std::bad_alloc &) {
  }
}

void LOG_mailAlert(int priority, const STACK_OF(OPENSSL_STRING) * recipients,
                   const char *fault_code, const char *me, const char *text) {
  try {
    mail_alert(priority, recipients, fault_code, me, text, kMailTimeoutSeconds);
  } catch (const std::bad_alloc &) {
  }
}

int LOG_startAlertSender(void) {
  if (alert_sender().start()) return 1;
  LOG_line(LOG_ALERT,
           "Cannot start the alert sender: alerts are raised by "
           "the threads that log them");
  return 0;
}

void LOG_stopAlertSender(void) { alert_sender().stop(); }

}  // extern "C"
