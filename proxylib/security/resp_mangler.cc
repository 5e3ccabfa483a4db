/*
 * Replaces a message's XML text with the one a local service returns, in a single exchange over a
 * fresh connection. MNGLR_mangleXmlFor drives it: it makes the key id with MNGLR_keyId, connects,
 * writes the head from request_head and then the text, and takes the result from read_answer. The
 * old text is freed between writing and reading, so a failure before that point leaves the message
 * as it was and a later one leaves it without text. No state is kept between calls.
 */
#include "proxylib/security/resp_mangler.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/check.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/security/local_service.h"

namespace {

// Shared by the helpers and the entry points, so errors from every stage of an exchange are queued
// under one function code.
constexpr int F = PROXYLIB_F_MANGLE_XML;

using OsslString = kavo::OpenSSLPtr<char>;
using kavo::local_service::read_all;
using kavo::local_service::write_all;

// The deadline filter over a connected, non-blocking socket to the
// mangler; null (queued) on failure.
kavo::BioPtr connect_mangler(int timeout) {
  static const kavo::local_service::Errors errors = {
      ERR_PROXYLIB_error,
      F,
      PROXYLIB_R_CANNOT_SET_SOCKET_NAME,
      PROXYLIB_R_CANNOT_CONNECT,
      PROXYLIB_R_CANNOT_SET_NONBLOCK,
      ERR_R_MALLOC_FAILURE,
      false};
  return kavo::local_service::connect(MNGLR_SOCKET_PATH, timeout, errors);
}

// The request up to the text: key id length, key id, legacy flag, text
// length, in host byte order.
std::string request_head(const std::string &key_id, uint16_t legacy,
                         uint32_t text_len) {
  // The caller has refused ids longer than UINT16_MAX, so the cast drops nothing. Fields are
  // appended with explicit sizes because they may hold zero bytes: id "p1_x", legacy 0 and a text
  // of 100 bytes give a head of 2 + 4 + 2 + 4 = 12 bytes.
  uint16_t key_len = static_cast<uint16_t>(key_id.size());
  std::string head;
  head.append(reinterpret_cast<const char *>(&key_len), sizeof key_len);
  head.append(key_id);
  head.append(reinterpret_cast<const char *>(&legacy), sizeof legacy);
  head.append(reinterpret_cast<const char *>(&text_len), sizeof text_len);
  return head;
}

// Reads the answer; its text (NUL-terminated) in *text.  The code, or -1
// (queued).
int read_answer(BIO *bio, OsslString *text) {
  uint16_t code = 0;
  if (!read_all(bio, &code, sizeof code))
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER));
  if (code != MNGLR_CODE_OK && code != MNGLR_CODE_REFUSED)
    return KAVO_FAIL(
        -1, PROXYLIBerr(F, PROXYLIB_R_INVALID_RESPONSE_CODE_FROM_MANGLER));
  uint32_t length = 0;
  if (!read_all(bio, &length, sizeof length))
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER));
  size_t len = length;
  if (len == 0)
    return KAVO_FAIL(-1,
                     PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_XML_FROM_MANGLER));
  // Checked before allocating, so the length the peer sends cannot ask for more than
  // MNGLR_MAX_RESPONSE_LEN plus one byte for the NUL.
  if (len > MNGLR_MAX_RESPONSE_LEN)
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER),
                     KAVO_DATA("answer too long"));
  text->reset(static_cast<char *>(OPENSSL_malloc(len + 1)));
  if (!*text) return KAVO_FAIL(-1, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  if (!read_all(bio, text->get(), len))
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER));
  text->get()[len] = '\0';
  return code;
}

}  // namespace

extern "C" {

char *MNGLR_keyId(const char *producer, const char *database_id) {
  KAVO_REQUIRE("MNGLR_keyId", producer != nullptr && database_id != nullptr);
  // The key id splits at its last "_": a database id with "_" in it could
  // name another producer's database ("p1" + "x_y" = "p1_x" + "y").
  if (!UTIL_isPathComponent(database_id) || strchr(database_id, '_'))
    return nullptr;
  // Only the database id is restricted. A producer may contain "_" because the split is at the
  // last one: "p1_x" and "y" give "p1_x_y".
  return UTIL_sprintf("%s_%s", producer, database_id);
}

int MNGLR_mangleXml(SoapMessage *message, int timeout) {
  KAVO_REQUIRE("MNGLR_mangleXml", message != nullptr);
  return MNGLR_mangleXmlFor(message, message->receiver, timeout);
}

int MNGLR_mangleXmlFor(SoapMessage *message, const char *producer,
                       int timeout) {
  KAVO_REQUIRE("MNGLR_mangleXml",
               message != nullptr && message->xml != nullptr);
  // A null producer or encode value gives no key id and ends in the same failure as a refused
  // database id, before anything is connected or freed.
  OsslString key_id(producer && message->encode
                        ? MNGLR_keyId(producer, message->encode)
                        : nullptr);
  // The id's length travels in two bytes, so 65535 is the longest that can be sent.
  if (!key_id || strlen(key_id.get()) > UINT16_MAX) {
    PROXYLIBerr(F, PROXYLIB_R_CANNOT_CREATE_MANGLER_KEY_ID);
    if (message->encode && !key_id)
      ERR_add_error_data(1,
                         "database id must be one path component "
                         "without \"_\"");
    return 0;
  }
  size_t text_len = strlen(message->xml);
  if (text_len > UINT32_MAX)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_BIO_WRITE_FAILED),
                     KAVO_DATA("text too long"));
  kavo::BioPtr bio = connect_mangler(timeout);
  if (!bio) return 0;
  std::string head = request_head(key_id.get(), message->rpc_encoded ? 1 : 0,
                                  static_cast<uint32_t>(text_len));
  if (!write_all(bio.get(), head.data(), head.size()) ||
      !write_all(bio.get(), message->xml, text_len))
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_BIO_WRITE_FAILED));
  // The text now belongs to the exchange.
  OPENSSL_free(message->xml);
  // Cleared because the failure returns below hand the message back to its owner, who would
  // otherwise hold a freed pointer.
  message->xml = nullptr;
  OsslString text;
  int code = read_answer(bio.get(), &text);
  if (code < 0) return 0;
  if (code == MNGLR_CODE_REFUSED)
    return KAVO_FAIL(0,
                     PROXYLIBerr(F, PROXYLIB_R_NEGATIVE_RESPONSE_FROM_MANGLER),
                     KAVO_DATA(text.get()));
  // The buffer came from OPENSSL_malloc and the text it replaces was freed with OPENSSL_free, so
  // ownership passes to the message without a copy.
  message->xml = text.release();
  return 1;
}

}  // extern "C"
