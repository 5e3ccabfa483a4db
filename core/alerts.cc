#include "core/alerts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>

#include "core/utilities.h"

namespace kavo::alerts {

QueueGuard::QueueGuard() : saved_(kavo::err::snapshot()) { ERR_clear_error(); }

QueueGuard::~QueueGuard() {
  ERR_clear_error();
  for (const kavo::err::Entry &entry : saved_) kavo::err::push(entry);
}

}  // namespace kavo::alerts

namespace {

void free_string(char *s) { OPENSSL_free(s); }

struct StringListFree {
  void operator()(STACK_OF(OPENSSL_STRING) * list) const {
    sk_OPENSSL_STRING_pop_free(list, free_string);
  }
};
using StringList = std::unique_ptr<STACK_OF(OPENSSL_STRING), StringListFree>;

}  // namespace

extern "C" {

STACK_OF(OPENSSL_STRING) * prepareRecipients(int mail_root, int mail_central,
                                             const char *me,
                                             const char *other_party) {
  if (!mail_root && !mail_central && !me && !other_party) return nullptr;
  kavo::alerts::QueueGuard guard;
  StringList recipients(sk_OPENSSL_STRING_new_null());
  if (!recipients) return nullptr;
  if (mail_root) {
    char *root = UTIL_strdup("root");
    if (!root || !sk_OPENSSL_STRING_push(recipients.get(), root)) {
      OPENSSL_free(root);
      return nullptr;
    }
  }
  // TODO(directory client): append the central contacts
  // (DNS_getCentralEmail) when mail_central is set, then the contacts of me
  // and of other_party (DNS_getEmailByName, an empty name included), each
  // found list moved in with moveListItems and then freed.  The guard above
  // already keeps their errors off the caller's queue.  Until then these
  // add no recipient.
  return recipients.release();
}

int moveListItems(STACK_OF(OPENSSL_STRING) * from,
                  STACK_OF(OPENSSL_STRING) * to) {
  int count = sk_OPENSSL_STRING_num(from);
  if (count <= 0) return 1;
  // With room reserved the pushes cannot fail, so no item ends up owned by
  // both lists.
  if (!sk_OPENSSL_STRING_reserve(to, sk_OPENSSL_STRING_num(to) + count))
    return 0;
  for (int i = 0; i < count; ++i)
    sk_OPENSSL_STRING_push(to, sk_OPENSSL_STRING_value(from, i));
  sk_OPENSSL_STRING_zero(from);
  return 1;
}

void ERR_clear_last_error(void) {
  std::vector<kavo::err::Entry> entries = kavo::err::snapshot();
  if (entries.empty()) return;
  ERR_clear_error();
  entries.pop_back();
  for (const kavo::err::Entry &entry : entries) kavo::err::push(entry);
}

void sendToMonitors(const char *fault_code, const char *text) {
  // TODO(monitoring messages): with a fault code, a message of type 3 with
  // string parameter 30 = fault code and, when present, 31 = text, sent
  // from a fresh unbound local datagram socket to the pushrelay socket;
  // any failure ends the alert silently.
  (void)fault_code;
  (void)text;
}

}  // extern "C"
