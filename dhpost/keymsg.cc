/*
 * Builds the binary key message in one growing buffer that KeyMessage owns. KEYMSG_new derives the
 * public key text and writes it first; each KEYMSG_add then appends an entry whose signature
 * covers that same text. All writes end in KEYMSG_addBuf, and nothing is rolled back: after a
 * failed append the message may hold part of an entry and must be dropped.
 */
#include "dhpost/keymsg.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "core/check.h"
#include "core/cursor.h"
#include "core/log.h"
#include "core/pairseal2.h"
#include "core/ptr.h"

// length never exceeds capacity. keyText is kept apart from its copy in buffer because each
// signature needs it as a C string, and buffer can move when it grows.
struct KeyMessage {
  char *keyText = nullptr;
  unsigned char *buffer = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

namespace {

constexpr size_t kGrowth = 1000;
constexpr size_t kSha1Length = 20;

void log_plain(const char *text) { LOG_line(LOG_ALERT, "%s", text); }
void log_queue(const char *text) { LOG_lineStack(LOG_ALERT, text); }

}  // namespace

extern "C" {

char *getPublicKey(const char *private_key_text) {
  kavo::Ptr<PAIRSEAL2, PAIRSEAL2_free> ctx(PAIRSEAL2_new());
  if (!ctx) return log_queue("Cannot create SKIP context"), nullptr;
  char *text = nullptr;
  // PAIRSEAL2_set_me reports success as 0, unlike the OpenSSL calls below, which return 1.
  if (PAIRSEAL2_set_me(ctx.get(), private_key_text) == 0)
    text = PAIRSEAL2_my_public(ctx.get());
  if (!text) log_queue("Cannot extract public DH key from private key");
  return text;
}

KeyMessage *KEYMSG_new(const char *private_key_text) {
  KAVO_REQUIRE("KEYMSG_new", private_key_text != nullptr);
  auto *msg = new (std::nothrow) KeyMessage;
  if (!msg) return log_plain("Out of memory"), nullptr;
  msg->keyText = getPublicKey(private_key_text);
  if (!msg->keyText ||
      KEYMSG_addBufAndLen(msg, msg->keyText, strlen(msg->keyText)) != 0) {
    // Copes with a half-built message, since OPENSSL_free accepts the null fields.
    KEYMSG_free(msg);
    return nullptr;
  }
  return msg;
}

void KEYMSG_free(KeyMessage *msg) {
  if (!msg) return;
  OPENSSL_free(msg->keyText);
  OPENSSL_free(msg->buffer);
  delete msg;
}

int KEYMSG_addBuf(KeyMessage *msg, const void *bytes, size_t n) {
  KAVO_REQUIRE("KEYMSG_addBuf", msg && (bytes || n == 0));
  // Subtracting cannot wrap, as length <= capacity, while length + n could. The bytes must not lie
  // in this buffer, which realloc may move.
  if (msg->capacity - msg->length < n) {
    if (n > SIZE_MAX - msg->length - kGrowth)
      return log_plain("Out of memory"), -1;
    // With 990 of 1004 bytes used, adding 128 gives 990 + 128 + 1000 = 2118; the spare room spares
    // later small appends a realloc.
    const size_t capacity = msg->length + n + kGrowth;
    auto *grown =
        static_cast<unsigned char *>(OPENSSL_realloc(msg->buffer, capacity));
    if (!grown) return log_plain("Out of memory"), -1;
    // Assigned only after success, so on failure the message still owns its old buffer.
    msg->buffer = grown;
    msg->capacity = capacity;
  }
  // An empty append may pass a null pointer, which memcpy must not get.
  if (n > 0) memcpy(msg->buffer + msg->length, bytes, n);
  msg->length += n;
  return 0;
}

int KEYMSG_addBufAndLen(KeyMessage *msg, const void *bytes, size_t n) {
  if (n > 0xFFFFFFFFu) return log_plain("Out of memory"), -1;
  unsigned char len[4];
  // A length of 300 becomes 00 00 01 2C.
  kavo::Writer(len, sizeof len).put_u32(static_cast<uint32_t>(n));
  if (KEYMSG_addBuf(msg, len, sizeof len) != 0) return -1;
  return KEYMSG_addBuf(msg, bytes, n);
}

int KEYMSG_addSignature(KeyMessage *msg, EVP_PKEY *key, const EVP_MD *md) {
  KAVO_REQUIRE("KEYMSG_addSignature", msg && key && md);
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call without an output buffer yields only the largest possible size. The second call sets
  // the real length, which can be smaller (ECDSA), so the length prefix is written after signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<unsigned char *>(msg->keyText),
                     strlen(msg->keyText)) != 1 ||
      len == 0)
    return log_queue("Failed to sign DH public key"), -1;
  kavo::OpenSSLPtr<> sig(static_cast<unsigned char *>(OPENSSL_malloc(len)));
  if (!sig ||
      EVP_DigestSign(ctx.get(), sig.get(), &len,
                     reinterpret_cast<unsigned char *>(msg->keyText),
                     strlen(msg->keyText)) != 1 ||
      len == 0)
    return log_queue("Failed to sign DH public key"), -1;
  return KEYMSG_addBufAndLen(msg, sig.get(), len);
}

int KEYMSG_add(KeyMessage *msg, EVP_PKEY *key, const EVP_MD *md, X509 *cert,
               char role, const char *organisation) {
  KAVO_REQUIRE("KEYMSG_add", msg && key && md && cert && organisation);
  KAVO_REQUIRE("KEYMSG_add", role == 'P' || role == 'C');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // The digest goes out without a length, so a reader can find the next field only if it is
  // exactly 20 bytes.
  if (X509_digest(cert, EVP_sha1(), digest, &digest_len) != 1 ||
      digest_len != kSha1Length)
    return log_queue("Cannot calculate digest of certificate"), -1;
  // The role is a single bare byte. For a 4-character name and a 256-byte signature the entry
  // takes 1 + 8 + 20 + 260 = 289 bytes.
  if (KEYMSG_addBuf(msg, &role, 1) != 0 ||
      KEYMSG_addBufAndLen(msg, organisation, strlen(organisation)) != 0 ||
      KEYMSG_addBuf(msg, digest, digest_len) != 0)
    return -1;
  return KEYMSG_addSignature(msg, key, md);
}

// The pointer holds only until the next append or KEYMSG_free.
const unsigned char *KEYMSG_data(const KeyMessage *msg) { return msg->buffer; }
size_t KEYMSG_length(const KeyMessage *msg) { return msg->length; }
size_t KEYMSG_capacity(const KeyMessage *msg) { return msg->capacity; }

}  // extern "C"
