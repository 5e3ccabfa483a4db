/*
 * Sends signed messages to chaind for logging, optionally sealed for a list of certificates, and
 * opens sealed entries again. SLOG_logSignedMessage builds the DER first, through
 * SLOG_encryptSignedMessage when there are certificates, then connects to the address held in
 * SLOG, writes length and entry, and waits for a one-byte acknowledgement. Sealing nests: each
 * layer encrypts the DER of the whole entry inside it and repeats that entry's summary in the
 * clear, and decrypting removes one layer per call. The rotation lock stands apart from this and
 * is the only state shared across the process.
 */
#include "proxylib/security/securelog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>

#include "core/check.h"
#include "core/ptr.h"
#include "core/semlock.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/bio_dlsocket.h"

namespace {

using EntryPtr = kavo::Ptr<ASN1PlainOrEncryptedSignedMessage,
                           ASN1PlainOrEncryptedSignedMessage_free>;
using LayerPtr =
    kavo::Ptr<ASN1EncryptedSignedMessage, ASN1EncryptedSignedMessage_free>;
using InfoPtr = kavo::Ptr<ASN1SignedMessageInfo, ASN1SignedMessageInfo_free>;

// Entries are sealed with Triple-DES in CBC mode: the readers of sealed
// log entries expect it.
const EVP_CIPHER *seal_cipher() { return EVP_des_ede3_cbc(); }

// The DER of an entry (empty on failure).
kavo::OpenSSLPtr<unsigned char> entry_der(
    const ASN1PlainOrEncryptedSignedMessage *entry, int *len) {
  // Starting from null makes i2d allocate the buffer, which the returned pointer then owns.
  unsigned char *der = nullptr;
  *len = i2d_ASN1PlainOrEncryptedSignedMessage(entry, &der);
  if (*len <= 0) return nullptr;
  return kavo::OpenSSLPtr<unsigned char>(der);
}

// ASN1_STRING_set copies the text, so the field stays valid after the SOAP message it came from is
// freed.
bool set_utf8(ASN1_UTF8STRING *field, const char *text) {
  return ASN1_STRING_set(field, text, static_cast<int>(strlen(text))) == 1;
}

// The summary of a plain entry from its SOAP header.
ASN1SignedMessageInfo *info_from_plain(const ASN1SignedMessage *raw) {
  constexpr int F = SLOG_F_SLOG_EXTRACT_MESSAGE_INFO;
  kavo::SigmPtr sm(SIGM_createFromRaw(raw));
  if (!sm)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_CREATE_SIGNED_MESSAGE));
  kavo::SoapPtr soap(SIGM_getSoapMessage(sm.get()));
  if (!soap)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_EXTRACT_SOAP_MESSAGE));
  // The query id, query name, sender and user id are required: a message lacking one gets no
  // summary, and since each sealed layer needs a summary, it cannot be sealed either. The issue is
  // optional and becomes an empty document field.
  if (!soap->query_id)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_EXTRACT_QUERY_ID));
  if (!soap->query_name)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_EXTRACT_QUERY_NAME));
  if (!soap->sender)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_EXTRACT_SENDER));
  if (!soap->user_id)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_EXTRACT_USER_ID));
  InfoPtr info(ASN1SignedMessageInfo_new());
  const ASN1MessageImprint *cert_hash =
      raw->tbsMessage ? raw->tbsMessage->certificate : nullptr;
  ASN1MessageImprint *cert_copy =
      cert_hash ? ASN1MessageImprint_dup(cert_hash) : nullptr;
  if (!info || !cert_copy || !set_utf8(info->id, soap->query_id) ||
      !set_utf8(info->name, soap->query_name) ||
      !set_utf8(info->sender, soap->sender) ||
      !set_utf8(info->userid, soap->user_id) ||
      !set_utf8(info->document, soap->issue ? soap->issue : "")) {
    // Until it is stored in info, the copy has no owner and must be freed by hand; the free
    // functions accept null.
    ASN1MessageImprint_free(cert_copy);
    SLOGerr(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // ASN1SignedMessageInfo_new may have filled this field already, so the old value is freed before
  // the copy takes its place.
  ASN1MessageImprint_free(info->signingCertificateHash);
  info->signingCertificateHash = cert_copy;
  return info.release();
}

// Encrypts der for cert's public key into layer: encryptedKey, the
// content algorithm with its vector and encryptedMessage.
bool seal_content(ASN1EncryptedSignedMessage *layer, X509 *cert,
                  const unsigned char *der, int der_len) {
  constexpr int F = SLOG_F_SLOG_ENCRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE;
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY *key = X509_get0_pubkey(cert);
  kavo::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !key)
    return KAVO_FAIL(false, SLOGerr(F, SLOG_R_CANNOT_INIT_ENCRYPTION));
  // EVP_PKEY_get_size is the upper bound for a wrapped key; EVP_SealInit reports the length really
  // used in ek_len. The allocation is tested below, before the buffer is used.
  kavo::OpenSSLPtr<unsigned char> wrapped(
      static_cast<unsigned char *>(OPENSSL_malloc(EVP_PKEY_get_size(key))));
  unsigned char iv[EVP_MAX_IV_LENGTH];
  unsigned char *ek = wrapped.get();
  int ek_len = 0;
  // EVP_SealInit makes a fresh random content key and vector for each layer and writes the content
  // key, encrypted with the public key, to ek. It must run before the algorithm and vector are
  // recorded below, since both are taken from this context.
  if (!wrapped ||
      EVP_SealInit(ctx.get(), seal_cipher(), &ek, &ek_len, iv, &key, 1) != 1 ||
      !ASN1_OCTET_STRING_set(layer->encryptedKey, wrapped.get(), ek_len))
    return KAVO_FAIL(false, SLOGerr(F, SLOG_R_CANNOT_INIT_ENCRYPTION));
  ASN1_OBJECT *oid = OBJ_nid2obj(EVP_CIPHER_CTX_get_nid(ctx.get()));
  if (!oid)
    return KAVO_FAIL(false, SLOGerr(F, SLOG_R_CANNOT_SET_ALGORITHM_OID));
  ASN1_OCTET_STRING *iv_param = ASN1_OCTET_STRING_new();
  if (!iv_param ||
      !ASN1_OCTET_STRING_set(iv_param, iv,
                             EVP_CIPHER_CTX_get_iv_length(ctx.get())) ||
      !X509_ALGOR_set0(layer->contentEncryptionAlgorithm, oid,
                       V_ASN1_OCTET_STRING, iv_param)) {
    // X509_ALGOR_set0 takes over the vector only when it succeeds. On failure it is still ours to
    // free; after success it belongs to the layer.
    ASN1_OCTET_STRING_free(iv_param);
    SLOGerr(F, SLOG_R_CANNOT_SET_ALGORITHM_PARAMETERS);
    return false;
  }
  // CBC padding adds between one byte and a full block. With 8-byte blocks, 20 bytes become 24 and
  // 24 bytes become 32, so one extra block is enough. For the 20 bytes, the update writes n = 16
  // and the final step last = 8.
  size_t room =
      static_cast<size_t>(der_len) + EVP_CIPHER_CTX_get_block_size(ctx.get());
  kavo::OpenSSLPtr<unsigned char> out(
      static_cast<unsigned char *>(OPENSSL_malloc(room)));
  int n = 0, last = 0;
  if (!out || EVP_SealUpdate(ctx.get(), out.get(), &n, der, der_len) != 1 ||
      EVP_SealFinal(ctx.get(), out.get() + n, &last) != 1 ||
      !ASN1_OCTET_STRING_set(layer->encryptedMessage, out.get(), n + last))
    return KAVO_FAIL(false, SLOGerr(F, SLOG_R_CANNOT_ENCRYPT));
  return true;
}

// Queues a failed system call of the client, then the client's reason.
void client_error(int call, int err, int reason, kavo::err::Site at = {}) {
  ERR_SYS_error(call, err, at.file, at.line);
  ERR_SLOG_error(SLOG_F_SLOG_LOG_SIGNED_MESSAGE, reason, at.file, at.line);
}

// The DER that goes to chaind: the sealed entry or the signed message.
kavo::OpenSSLPtr<unsigned char> build_entry(const SIGM *sm,
                                            STACK_OF(X509) * seal_certs,
                                            int *len) {
  constexpr int F = SLOG_F_SLOG_LOG_SIGNED_MESSAGE;
  unsigned char *der = nullptr;
  // A null stack counts as -1, so null and empty lists both mean unsealed. The two forms differ on
  // the wire: a sealed entry is the DER of an ASN1PlainOrEncryptedSignedMessage, an unsealed one
  // is what SIGM_writeToDER gives for the message itself.
  if (sk_X509_num(seal_certs) > 0) {
    EntryPtr entry(SLOG_encryptSignedMessage(sm, seal_certs));
    if (!entry)
      return KAVO_FAIL(nullptr,
                       SLOGerr(F, SLOG_R_CANNOT_ENCRYPT_SIGNED_MESSAGE));
    auto out = entry_der(entry.get(), len);
    if (!out) SLOGerr(F, SLOG_R_CANNOT_ENCODE_SIGNED_MESSAGE);
    return out;
  }
  *len = SIGM_writeToDER(sm, &der);
  if (*len <= 0)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_ENCODE_SIGNED_MESSAGE));
  return kavo::OpenSSLPtr<unsigned char>(der);
}

// Created by the first SLOG_rotateLock that succeeds in making it and then kept for later calls in
// this process.
LCK *g_rotate_lock = nullptr;

}  // namespace

// Holds only the address, filled by SLOG_create and just read afterwards. No connection is kept
// here: each logged message opens and closes its own.
struct SLOG_st {
  sockaddr_un address;
  socklen_t address_len;
};

extern "C" {

int SLOG_setSocketName(char *buf, int size) {
  if (!UTIL_appendTopDir(buf, size, SLOG_SOCKET_PATH))
    return KAVO_FAIL(
        0, SLOGerr(SLOG_F_SLOG_CREATE, SLOG_R_CANNOT_SET_SOCKET_NAME));
  return 1;
}

SLOG *SLOG_create(void) {
  std::unique_ptr<SLOG> log(new (std::nothrow) SLOG());
  if (!log)
    return KAVO_FAIL(nullptr,
                     SLOGerr(SLOG_F_SLOG_CREATE, ERR_R_MALLOC_FAILURE));
  char path[SLOG_PATH_BUFFER_SIZE];
  if (!SLOG_setSocketName(path, sizeof path)) return nullptr;
  // The path and its NUL must both fit in sun_path, hence the refusal at equality: where sun_path
  // has 108 bytes, 107 characters are the most accepted.
  size_t len = strlen(path);
  // A cut path would name another socket: refuse it instead.
  if (len >= sizeof log->address.sun_path)
    return KAVO_FAIL(nullptr,
                     SLOGerr(SLOG_F_SLOG_CREATE, SLOG_R_CANNOT_SET_SOCKET_NAME),
                     KAVO_DATA("path too long: ", path));
  log->address.sun_family = AF_UNIX;
  memcpy(log->address.sun_path, path, len + 1);
  // Counts the bytes before sun_path, the path and its NUL. With an offset of 2, a path of 30
  // characters gives 2 + 30 + 1 = 33.
  log->address_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
  return log.release();
}

void SLOG_free(SLOG *log) { delete log; }

// Returns 1 only when chaind answered SLOG_ACK. A 0 after the entry was written means that no
// acknowledgement was received, not that chaind never saw the entry.
int SLOG_logSignedMessage(SLOG *log, const SIGM *sm, int timeout,
                          STACK_OF(X509) * seal_certs) {
  constexpr int F = SLOG_F_SLOG_LOG_SIGNED_MESSAGE;
  KAVO_REQUIRE("SLOG_logSignedMessage", log && sm);
  // Everything that can fail without chaind is done before connecting.
  int der_len = 0;
  auto der = build_entry(sm, seal_certs, &der_len);
  if (!der) return 0;

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KAVO_FAIL(0, SYSerr(SYS_F_SOCKET, errno));
  // With BIO_CLOSE the BIO owns the descriptor, so the returns after this check close it through
  // chain. If no BIO was made, nothing owns it yet and it is closed by hand.
  kavo::Ptr<BIO, BIO_free_all> chain(BIO_new_socket(fd, BIO_CLOSE));
  if (!chain) {
    close(fd);
    SLOGerr(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // Connecting comes before O_NONBLOCK is set, so there is no connection in progress to wait for.
  // The filter's time limits need the non-blocking mode set afterwards and cover the writes and
  // the read.
  if (connect(fd, reinterpret_cast<const sockaddr *>(&log->address),
              log->address_len) != 0)
    return KAVO_FAIL(0,
                     client_error(SYS_F_CONNECT, errno, SLOG_R_CANNOT_CONNECT));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    SYSerr(SYS_F_FCNTL, errno);
    SLOGerr(F, SLOG_R_CANNOT_SET_NONBLOCK);
    return 0;
  }
  BIO *filter = BIO_new(BIO_s_dlsocket());
  if (!filter) return KAVO_FAIL(0, SLOGerr(F, ERR_R_MALLOC_FAILURE));
  // BIO_push returns the filter as the new head of the chain, so chain must be reset to it for
  // BIO_free_all to free both BIOs. Reads and writes go through the filter from here on, and its
  // limits are set before the first of them.
  chain.reset(BIO_push(filter, chain.release()));
  BIO_set_dlsocket_deadline(filter, timeout);
  BIO_set_dlsocket_timeout(filter, timeout);

  uint32_t len = static_cast<uint32_t>(der_len);  // host byte order
  // A short write counts as a failure, because chaind needs the whole length and the whole entry.
  // An entry of 1000 bytes goes out as 4 bytes of length followed by the 1000 bytes.
  if (BIO_write(filter, &len, sizeof len) != sizeof len ||
      BIO_write(filter, der.get(), der_len) != der_len)
    return KAVO_FAIL(0, SLOGerr(F, SLOG_R_BIO_WRITE_FAILED));
  unsigned char answer = 0xff;
  if (BIO_read(filter, &answer, 1) != 1)
    return KAVO_FAIL(0, SLOGerr(F, SLOG_R_NO_RESPONSE_FROM_CHAIND));
  if (answer != SLOG_ACK)
    return KAVO_FAIL(0, SLOGerr(F, SLOG_R_NEGATIVE_RESPONSE_FROM_CHAIND));
  return 1;
}

ASN1PlainOrEncryptedSignedMessage *SLOG_encryptSignedMessage(const SIGM *sm,
                                                             STACK_OF(X509) *
                                                                 seal_certs) {
  constexpr int F = SLOG_F_SLOG_ENCRYPT_SIGNED_MESSAGE;
  EntryPtr entry(ASN1PlainOrEncryptedSignedMessage_new());
  ASN1SignedMessage *raw = SIGM_getRaw(sm);
  if (!entry || !raw) {
    // The entry does not own the raw message until it is assigned below, so this path frees it
    // separately.
    ASN1SignedMessage_free(raw);
    SLOGerr(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The type selects which member of value is in use, including when the entry is freed, so both
  // are set together.
  entry->type = ASN1_SIGNED_MESSAGE_PLAIN;
  entry->value.signedMessage = raw;
  // The first certificate gives the innermost layer and the last the outermost. For certificates A
  // and B, the message is sealed for A and the result for B, so B's key is needed first to open
  // it. With no certificates the plain entry is returned.
  for (int i = 0; i < sk_X509_num(seal_certs); ++i) {
    EntryPtr outer(SLOG_encryptPlainOrEncryptedSignedMessage(
        entry.get(), sk_X509_value(seal_certs, i)));
    if (!outer) return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_ENCRYPT));
    // The assignment frees the previous entry, which is no longer needed: its DER is already
    // inside the new layer's ciphertext.
    entry = std::move(outer);
  }
  return entry.release();
}

ASN1PlainOrEncryptedSignedMessage *SLOG_encryptPlainOrEncryptedSignedMessage(
    const ASN1PlainOrEncryptedSignedMessage *entry, X509 *cert) {
  constexpr int F = SLOG_F_SLOG_ENCRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE;
  LayerPtr layer(ASN1EncryptedSignedMessage_new());
  if (!layer) return KAVO_FAIL(nullptr, SLOGerr(F, ERR_R_MALLOC_FAILURE));
  // For a plain entry the summary is read from the SOAP header; for a sealed one it is copied from
  // its outer layer. The message is thus parsed once however many layers are added, and the
  // outermost summary stays readable without a key.
  InfoPtr info(SLOG_extractMessageInfo(entry));
  if (!info)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_EXTRACT_MESSAGE_INFO));
  ASN1SignedMessageInfo_free(layer->messageInfo);
  layer->messageInfo = info.release();
  // Points into the layer, which keeps ownership. Issuer and serial number together tell a reader
  // which certificate's private key opens this layer.
  PKCS7_ISSUER_AND_SERIAL *ias = layer->keyEncryptionCertificate;
  if (!X509_NAME_set(&ias->issuer, X509_get_issuer_name(cert)))
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_COPY_CERT_ISSUER_NAME));
  ASN1_INTEGER *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
  if (!serial)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_COPY_CERT_SERIAL));
  // The old serial is freed only once its replacement exists, so an early return never leaves the
  // layer with a freed pointer. The key algorithm below is replaced the same way.
  ASN1_INTEGER_free(ias->serial);
  ias->serial = serial;
  int der_len = 0;
  auto der = entry_der(entry, &der_len);
  if (!der)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_ENCODE_INPUT_DATA));
  // Points into the certificate after the call, so it has to be duplicated before the layer, which
  // frees its own members, can hold it.
  X509_ALGOR *key_alg = nullptr;
  X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &key_alg,
                         X509_get_X509_PUBKEY(cert));
  X509_ALGOR *key_alg_copy = key_alg ? X509_ALGOR_dup(key_alg) : nullptr;
  if (!key_alg_copy)
    return KAVO_FAIL(nullptr,
                     SLOGerr(F, SLOG_R_CANNOT_COPY_CERT_KEY_ALGORITHM));
  X509_ALGOR_free(layer->keyEncryptionAlgorithm);
  layer->keyEncryptionAlgorithm = key_alg_copy;
  if (!seal_content(layer.get(), cert, der.get(), der_len)) return nullptr;
  // The layer is released into its wrapper only after the wrapper exists; until then LayerPtr
  // frees it on failure.
  EntryPtr sealed(ASN1PlainOrEncryptedSignedMessage_new());
  if (!sealed) return KAVO_FAIL(nullptr, SLOGerr(F, ERR_R_MALLOC_FAILURE));
  sealed->type = ASN1_SIGNED_MESSAGE_ENCRYPTED;
  sealed->value.encryptedSignedMessage = layer.release();
  return sealed.release();
}

// Removes exactly one layer. The result may itself be sealed, in which case the caller calls again
// with the key for the next certificate inward. A plain or null entry is refused.
ASN1PlainOrEncryptedSignedMessage *SLOG_decryptPlainOrEncryptedSignedMessage(
    const ASN1PlainOrEncryptedSignedMessage *entry, EVP_PKEY *key) {
  constexpr int F = SLOG_F_SLOG_DECRYPT_PLAIN_OR_ENCRYPTED_SIGNED_MESSAGE;
  if (!entry || entry->type != ASN1_SIGNED_MESSAGE_ENCRYPTED ||
      !entry->value.encryptedSignedMessage)
    return KAVO_FAIL(nullptr,
                     SLOGerr(F, SLOG_R_INVALID_TYPE_OF_INPUT_STRUCTURE));
  const ASN1EncryptedSignedMessage *layer = entry->value.encryptedSignedMessage;
  const ASN1_OBJECT *oid = nullptr;
  int param_type = V_ASN1_UNDEF;
  const void *param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, layer->contentEncryptionAlgorithm);
  // The cipher comes from the entry and not from seal_cipher, so a change of the sealing cipher
  // would not stop older entries from being opened, as long as the library still finds their
  // cipher.
  const EVP_CIPHER *cipher = oid ? EVP_get_cipherbyobj(oid) : nullptr;
  if (!cipher)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_INVALID_OR_UNSUPPORTED_CIPHER));
  const unsigned char *iv = nullptr;
  if (param_type == V_ASN1_OCTET_STRING && param) {
    const auto *iv_string = static_cast<const ASN1_OCTET_STRING *>(param);
    // The decryption reads as many vector bytes as the cipher requires whatever the string holds,
    // so the lengths must agree: 8 bytes for Triple-DES in CBC mode.
    if (ASN1_STRING_length(iv_string) != EVP_CIPHER_get_iv_length(cipher))
      return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_INIT_DECRYPTION));
    iv = ASN1_STRING_get0_data(iv_string);
  } else if (param_type != V_ASN1_UNDEF) {
    SLOGerr(F, SLOG_R_CANNOT_INIT_DECRYPTION);
    return nullptr;
  }
  kavo::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_OpenInit(
                  ctx.get(), cipher, ASN1_STRING_get0_data(layer->encryptedKey),
                  ASN1_STRING_length(layer->encryptedKey), iv, key) != 1)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_INIT_DECRYPTION));
  // The plaintext is no longer than the ciphertext, so its length is enough room. The added byte
  // keeps the request above zero for an empty ciphertext, since OPENSSL_malloc returns null for a
  // size of 0.
  int in_len = ASN1_STRING_length(layer->encryptedMessage);
  kavo::OpenSSLPtr<unsigned char> out(static_cast<unsigned char *>(
      OPENSSL_malloc(static_cast<size_t>(in_len) + 1)));
  int n = 0, last = 0;
  if (!out ||
      EVP_OpenUpdate(ctx.get(), out.get(), &n,
                     ASN1_STRING_get0_data(layer->encryptedMessage),
                     in_len) != 1 ||
      EVP_OpenFinal(ctx.get(), out.get() + n, &last) != 1)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_DECRYPT));
  auto inner = kavo::asn1::decode_whole<ASN1PlainOrEncryptedSignedMessage,
                                        ASN1PlainOrEncryptedSignedMessage_free>(
      ASN1_ITEM_rptr(ASN1PlainOrEncryptedSignedMessage), out.get(),
      static_cast<size_t>(n + last));
  // The buffer holds the decrypted entry, so it is wiped before the decoding result is tested, and
  // thereby on both outcomes.
  OPENSSL_cleanse(out.get(), static_cast<size_t>(n + last));
  if (!inner)
    return KAVO_FAIL(nullptr, SLOGerr(F, SLOG_R_CANNOT_DECODE_RESULT));
  return inner.release();
}

// Needs no key. The caller owns the summary in both cases. A null entry, an unknown type or a type
// whose value is missing falls through to the error at the end.
ASN1SignedMessageInfo *SLOG_extractMessageInfo(
    const ASN1PlainOrEncryptedSignedMessage *entry) {
  constexpr int F = SLOG_F_SLOG_EXTRACT_MESSAGE_INFO;
  if (entry && entry->type == ASN1_SIGNED_MESSAGE_ENCRYPTED &&
      entry->value.encryptedSignedMessage) {
    ASN1SignedMessageInfo *copy = ASN1SignedMessageInfo_dup(
        entry->value.encryptedSignedMessage->messageInfo);
    if (!copy) SLOGerr(F, SLOG_R_CANNOT_COPY_MESSAGE_INFO);
    return copy;
  }
  if (entry && entry->type == ASN1_SIGNED_MESSAGE_PLAIN &&
      entry->value.signedMessage)
    return info_from_plain(entry->value.signedMessage);
  SLOGerr(F, SLOG_R_INVALID_INPUT_STRUCTURE);
  return nullptr;
}

int SLOG_rotateLock(void) {
  if (!g_rotate_lock) {
    char dir[SLOG_PATH_BUFFER_SIZE];
    if (!UTIL_appendTopDir(dir, sizeof dir, SLOG_ROTATE_LOCK_DIR)) return 0;
    // ftok gives the same key for the same existing directory and project number, which lets
    // separate processes reach one lock. It fails when the directory does not exist, and since
    // nothing is stored then, a later call tries again.
    key_t key = ftok(dir, SLOG_ROTATE_LOCK_PROJECT);
    if (key == static_cast<key_t>(-1)) {
      SYSerrPath(SYS_F_FTOK, errno, dir);
      SLOGerr(SLOG_F_SLOG_ROTATE_LOCK, SLOG_R_CANNOT_DERIVE_KEY_FOR_LOCK);
      return 0;
    }
    g_rotate_lock = LCK_new(key, getgid());
    if (!g_rotate_lock) return 0;
  }
  return LCK_writeLock(g_rotate_lock);
}

// Without a lock object this process has never held the lock, so there is nothing to release and
// the call succeeds.
int SLOG_rotateUnlock(void) {
  if (!g_rotate_lock) return 1;
  return LCK_unlock(g_rotate_lock);
}

}  // extern "C"
