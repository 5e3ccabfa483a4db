// How often one kind of alert goes out.  A party outside the system can
// make a resident daemon raise some alerts at will (a failed handshake, a
// refusal under load): each is logged, but the mail and the monitoring
// alert of one kind (the same fault code, mail flags and organisations)
// go out at most once a period.  The alerts held back meanwhile are
// counted; when the period ends the latest of them goes out saying how
// many others there were, so that a burst costs at most one mail a period
// and the operator still learns its size.
#ifndef KAVO_CORE_ALERT_LIMIT_H
#define KAVO_CORE_ALERT_LIMIT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kavo::alerts {

// Seconds within which one kind of alert goes out at most once.
constexpr int64_t kAlertPeriod = 60;

// The alert of one log line: what its mail and monitoring alert are made
// of (an absent name is not the same as an empty one: only an absent one
// leaves the recipients' look-up out).
struct Alert {
  int priority = 0;
  std::optional<std::string> fault_code;
  bool mail_root = false;
  bool mail_central = false;
  std::optional<std::string> me;
  std::optional<std::string> other_party;
  std::string text;
  // Alerts of the same kind held back since the last one that went out.
  uint64_t held_before = 0;

  // The text, followed by a line with the number held back when there
  // were any.
  std::string text_to_send() const;
};

class AlertLimiter {
 public:
  explicit AlertLimiter(int64_t period = kAlertPeriod) : period_(period) {}

  // The alert raised at now (seconds of a monotonic clock) when it goes
  // out now, with the number held back before it; none when an alert of
  // its kind went out less than a period ago: it is then counted and kept
  // as the latest of its kind.
  std::optional<Alert> admit(Alert alert, int64_t now);

  // For every kind whose period has ended by now with alerts held back:
  // the latest of them, to go out now, counting the others; the kind's
  // next period starts now.  Kinds that held nothing back are forgotten.
  std::vector<Alert> expire(int64_t now);
  // The latest alert of every kind that holds some back, whatever its
  // period (when the process ends); everything is forgotten.
  std::vector<Alert> release_all();
  // The earliest end of a period that holds alerts back, if any.
  std::optional<int64_t> next_release() const;

 private:
  using Key =
      std::tuple<std::optional<std::string>, bool, bool,
                 std::optional<std::string>, std::optional<std::string>>;
  struct Kind {
    int64_t period_end = 0;
    uint64_t held = 0;
    Alert latest;  // the latest held back, while held > 0
  };
  static Key key_of(const Alert &alert);
  static Alert release(Kind &kind);

  int64_t period_;
  std::map<Key, Kind> kinds_;
};

}  // namespace kavo::alerts

#endif
