// Logging and alerting: every program writes its log lines through these
// calls.  A line goes to syslog under the program's name and, depending on
// its context, raises an alert: a mail through the local mail transfer
// agent and a monitoring message (core/alerts.h chooses the recipients and
// sends the monitoring alert).  None of the calls reports a failure to its
// caller, and none leaves entries on the caller's error queue.
#ifndef KAVO_CORE_LOG_H
#define KAVO_CORE_LOG_H

#include <openssl/safestack.h>

#ifdef __cplusplus
extern "C" {
#endif

// The mail transfer agent; it reads the recipients from the To line ("-t")
// and does not end the message at a line holding a single dot ("-i").
#define LOG_MTA_PATH "/usr/lib/sendmail"

// Stores the syslog identity (kept, not copied: it must outlive all
// logging), the openlog options and the facility.  Until it runs, the
// identity is null (syslog uses the program's name), the options 0 and the
// facility LOG_USER.  Call it before threads start.
void LOG_setup(const char *ident, int option, int facility);

// Formats the text and logs it with its context: the line
// "<prefix>message: <text>" at priority, where the prefix names me, the
// other party and its address (concat_pairs).  A mail goes to the
// recipients that the flags and names pick (prepareRecipients), and a
// fault code also sends a monitoring alert.  Names and address may be null.
void LOG_logAndAlert(int priority, const char *fault_code, int mail_root,
                     int mail_central, const char *me, const char *other_party,
                     const char *other_party_ip, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

// The same for text followed by the error queue (UTIL_dynwarning with all);
// the queue itself is left unchanged.  Logs nothing when the text cannot be
// built.
void LOG_logAndAlertStack(int priority, const char *fault_code, int mail_root,
                          int mail_central, const char *me,
                          const char *other_party, const char *other_party_ip,
                          const char *text, int all);

// The short forms for a line with no context: no fault code, no mail
// flags, no names (LOG_logAndAlert(priority, 0, 0, 0, 0, 0, 0, ...)), and
// the same followed by the whole error queue (LOG_logAndAlertStack with
// all = 1).
void LOG_line(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void LOG_lineStack(int priority, const char *text);

// A line "<prefix>: <text + error queue>" mailed to root only, with the
// prefix in place of the fault code and no organisation in the subject; no
// directory look-up, no monitoring alert.
void LOG_logAndAlertLocal(int priority, const char *prefix, int all,
                          const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// "name: value; " for every pair (names and values alternate in pairs,
// count slots in all) whose value is present and not empty, in order.  A
// new string freed with free(); null when no pair qualifies.
char *concat_pairs(const char *const *pairs, int count);

// Mails text to the recipients: subject "info from proxy <me>" at priority
// 6 (LOG_INFO), else "alert <fault code> from proxy <me>" or "alert from
// proxy <me>".  Nothing happens for an empty list or a null text.
// Recipients that are not plain addresses are dropped and logged; a mail
// agent that cannot be started, or that fails, is logged.
void LOG_mailAlert(int priority, const STACK_OF(OPENSSL_STRING) * recipients,
                   const char *fault_code, const char *me, const char *text);

// For a resident daemon whose alerts a party outside it can trigger at
// will: from now on the alerts of LOG_logAndAlert and LOG_logAndAlertStack
// (recipients, mail, monitoring alert) are raised by a thread of their
// own, which blocks every signal, and at most one of a kind (fault code,
// mail flags, me, other party) goes out a minute; the next says how many
// were held back (core/alert_limit.h).  Every line is still logged at
// once.  Without it, as in short-lived programs, each call raises its
// alert before it returns.  1, or 0 (logged) when the thread cannot start.
int LOG_startAlertSender(void);
// Raises what was queued or held back, within a few seconds in all, and
// ends the thread; later alerts are raised by the calls again.
void LOG_stopAlertSender(void);

#ifdef __cplusplus
}
#endif

#endif
