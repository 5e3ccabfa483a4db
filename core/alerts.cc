#include "core/alerts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <unistd.h>

#include <memory>

#include "core/dns_client.h"
#include "core/monitormessage.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/utilities.h"

namespace kavo::alerts {

QueueGuard::QueueGuard() : saved_(kavo::err::snapshot()) { ERR_clear_error(); }

QueueGuard::~QueueGuard() {
  ERR_clear_error();
  for (const kavo::err::Entry &entry : saved_) kavo::err::push(entry);
}

}  // namespace kavo::alerts

namespace {

// Moves the addresses of one directory look-up into the recipients; a
// look-up that finds nothing (or fails) adds nothing.
bool add_found(STACK_OF(OPENSSL_STRING) * recipients,
               STACK_OF(OPENSSL_STRING) * found) {
  kavo::StringStackPtr owned(found);
  return !owned || moveListItems(owned.get(), recipients);
}

// An organisation's contacts; an empty name (a log line that knows no
// organisation) is not a directory name and is not looked up.
STACK_OF(OPENSSL_STRING) * contacts_of(const char *name) {
  if (!name || !*name) return nullptr;
  return DNS_getEmailByName(name);
}

}  // namespace

extern "C" {

STACK_OF(OPENSSL_STRING) * prepareRecipients(int mail_root, int mail_central,
                                             const char *me,
                                             const char *other_party) {
  if (!mail_root && !mail_central && !me && !other_party) return nullptr;
  kavo::alerts::QueueGuard guard;
  kavo::StringStackPtr recipients(sk_OPENSSL_STRING_new_null());
  if (!recipients) return nullptr;
  if (mail_root) {
    char *root = UTIL_strdup("root");
    if (!root || !sk_OPENSSL_STRING_push(recipients.get(), root)) {
      OPENSSL_free(root);
      return nullptr;
    }
  }
  if (mail_central && !add_found(recipients.get(), DNS_getCentralEmail()))
    return nullptr;
  if (!add_found(recipients.get(), contacts_of(me))) return nullptr;
  if (!add_found(recipients.get(), contacts_of(other_party))) return nullptr;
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
  if (!fault_code) return;
  kavo::alerts::QueueGuard guard;
  kavo::Fd socket(MOPO_createSocket());
  if (socket.get() < 0) return;
  kavo::MonitorMessagePtr message(MM_new(MSG_Alert));
  if (!message) return;
  const auto *code = reinterpret_cast<const unsigned char *>(fault_code);
  if (MM_addString(message.get(), PARAM_errorCode, code, 0) < 0) return;
  if (text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    if (MM_addString(message.get(), PARAM_errorString, bytes, 0) < 0) return;
  }
  const char *pushrelay = MOPO_peekPushrelaySocket();
  if (pushrelay) MOPO_sendMessage(socket.get(), message.get(), pushrelay);
}

}  // extern "C"
