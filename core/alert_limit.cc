/*
 * Thins out repeated alerts by keeping, for each key, the end of its current period, a count of
 * those held back and the newest of them. admit() lets the first of a kind through and absorbs
 * later ones; expire() sends out a held one when its period ends and drops idle kinds, so the map
 * sheds old keys. The caller supplies the clock, and next_release() tells it when expire() next
 * has something to send.
 */
#include "core/alert_limit.h"

#include <utility>

namespace kavo::alerts {

std::string Alert::text_to_send() const {
  if (held_before == 0) return text;
  return text + "\n(" + std::to_string(held_before) +
         " more like this since the last alert of its kind were held back; "
         "each is in the log)";
}

AlertLimiter::Key AlertLimiter::key_of(const Alert &alert) {
  return {alert.fault_code, alert.mail_root, alert.mail_central, alert.me,
          alert.other_party};
}

Alert AlertLimiter::release(Kind &kind) {
  Alert out = std::move(kind.latest);
  // The alert going out does not count itself: with 3 held it reports 2 others. Callers make sure
  // held is above 0, as 0 - 1 would wrap.
  out.held_before = kind.held - 1;
  kind.held = 0;
  kind.latest = Alert();
  return out;
}

std::optional<Alert> AlertLimiter::admit(Alert alert, int64_t now) {
  auto [it, fresh] = kinds_.try_emplace(key_of(alert));
  Kind &kind = it->second;
  if (!fresh && now < kind.period_end) {
    ++kind.held;
    kind.latest = std::move(alert);
    return std::nullopt;
  }
  // A period that ended before the latest held back went out: this one
  // goes in its place and counts it.
  alert.held_before = kind.held;
  kind = Kind{now + period_, 0, Alert()};
  return alert;
}

std::vector<Alert> AlertLimiter::expire(int64_t now) {
  std::vector<Alert> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind &kind = it->second;
    if (now < kind.period_end) {
      ++it;
    } else if (kind.held == 0) {
      it = kinds_.erase(it);
    } else {
      out.push_back(release(kind));
      kind.period_end = now + period_;
      ++it;
    }
  }
  return out;
}

std::vector<Alert> AlertLimiter::release_all() {
  std::vector<Alert> out;
  for (auto &[key, kind] : kinds_)
    if (kind.held > 0) out.push_back(release(kind));
  kinds_.clear();
  return out;
}

std::optional<int64_t> AlertLimiter::next_release() const {
  std::optional<int64_t> next;
  for (const auto &[key, kind] : kinds_)
    if (kind.held > 0 && (!next || kind.period_end < *next))
      next = kind.period_end;
  return next;
}

}  // namespace kavo::alerts
