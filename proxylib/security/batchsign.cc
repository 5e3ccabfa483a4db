// The batch-signing client: the exchange with the local batch-signing
// service and the checks of its answer before a message takes it.
#include "proxylib/security/batchsign.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <openssl/err.h>

#include "core/asn1_types.h"
#include "core/check.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/transport/bio_dlsocket.h"

namespace {

constexpr int F = UTIL_F_CALCULATE_BATCH_SIGNATURE;
// The largest piece handed to one BIO call (which takes an int).
constexpr size_t kIoPiece = size_t(1) << 30;

using kavo::BioPtr;
using kavo::asn1::ImprintPtr;
using kavo::asn1::TBSCombinedMessagePtr;
using Bytes = kavo::OpenSSLPtr<unsigned char>;
using OctetsPtr = kavo::Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// What the service answered, not yet part of any message.
struct BatchAnswer {
  std::string signature;
  TBSCombinedMessagePtr combined;
};

bool socket_address(sockaddr_un *address, socklen_t *len, std::string *path) {
  char buf[BATCH_PATH_BUFFER_SIZE];
  if (!UTIL_appendTopDir(buf, sizeof buf, BATCH_SOCKET_PATH))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_CANNOT_SET_SOCKET_NAME));
  *path = buf;
  // A cut path would name another socket.
  if (path->size() >= sizeof address->sun_path) {
    UTILerr(F, UTIL_R_CANNOT_SET_SOCKET_NAME);
    ERR_add_error_data(2, "path too long: ", buf);
    return false;
  }
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path->c_str(), path->size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() +
                                1);
  return true;
}

// The deadline filter over a connected, non-blocking socket to the
// service; null (queued) on failure.
BioPtr connect_service(int timeout) {
  sockaddr_un address;
  socklen_t address_len = 0;
  std::string path;
  if (!socket_address(&address, &address_len, &path)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KAVO_FAIL(nullptr, SYSerr(SYS_F_SOCKET, errno));
  BioPtr chain(BIO_new_socket(fd, BIO_CLOSE));
  if (!chain) {
    close(fd);
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_MALLOC_FAILURE));
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), address_len) !=
      0) {
    SYSerr(SYS_F_CONNECT, errno);
    ERR_add_error_data(1, path.c_str());
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_CONNECT));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    SYSerr(SYS_F_FCNTL, errno);
    return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_CANNOT_SET_NONBLOCK));
  }
  BIO *filter = BIO_new(BIO_s_dlsocket());
  if (!filter) return KAVO_FAIL(nullptr, UTILerr(F, UTIL_R_MALLOC_FAILURE));
  chain.reset(BIO_push(filter, chain.release()));
  BIO_set_dlsocket_deadline(filter, timeout);
  BIO_set_dlsocket_timeout(filter, timeout);
  return chain;
}

bool write_all(BIO *bio, const std::string &data) {
  const char *p = data.data();
  size_t len = data.size();
  while (len > 0) {
    int n = static_cast<int>(std::min(len, kIoPiece));
    if (BIO_write(bio, p, n) != n) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(BIO *bio, void *data, size_t len) {
  char *p = static_cast<char *>(data);
  while (len > 0) {
    int n = static_cast<int>(std::min(len, kIoPiece));
    if (BIO_read(bio, p, n) != n) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A length field of 4 bytes and that many bytes, at most cap.
bool read_counted(BIO *bio, size_t cap, std::string *out) {
  uint32_t length = 0;
  if (!read_all(bio, &length, sizeof length))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON));
  size_t len = length;
  if (len > cap) {
    UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON);
    ERR_add_error_data(1, "answer too long");
    return false;
  }
  out->assign(len, '\0');
  if (!read_all(bio, out->data(), len))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON));
  return true;
}

// The request: serial length, serial, imprint length, imprint.
bool make_request(const char *card_serial, const std::string &imprint,
                  std::string *request) {
  size_t serial_len = strlen(card_serial);
  if (serial_len > UINT16_MAX || imprint.size() > UINT32_MAX) {
    UTILerr(F, UTIL_R_INVALID_ARGUMENT);
    ERR_add_error_data(1, "card serial number too long");
    return false;
  }
  uint16_t serial_field = static_cast<uint16_t>(serial_len);
  uint32_t imprint_field = static_cast<uint32_t>(imprint.size());
  request->append(reinterpret_cast<const char *>(&serial_field),
                  sizeof serial_field);
  request->append(card_serial, serial_len);
  request->append(reinterpret_cast<const char *>(&imprint_field),
                  sizeof imprint_field);
  request->append(imprint);
  return true;
}

// The DER of the imprint of tbsMessage's DER under md; empty on failure.
std::string tbs_imprint(const ASN1SignedMessage *message, const EVP_MD *md) {
  if (!message->tbsMessage) return {};
  ImprintPtr imprint(UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1TBSMessage), md,
                                          message->tbsMessage));
  unsigned char *der = nullptr;
  int len = imprint ? i2d_ASN1MessageImprint(imprint.get(), &der) : 0;
  Bytes owned(der);
  if (len <= 0) return {};
  return std::string(reinterpret_cast<char *>(der), static_cast<size_t>(len));
}

// 1 when one of the combined message's imprints encodes to exactly the
// imprint that was sent.
bool lists_imprint(const ASN1TBSCombinedMessage *combined,
                   const std::string &imprint) {
  const STACK_OF(ASN1MessageImprint) *listed = combined->tbsMessageHashes;
  for (int i = 0; i < sk_ASN1MessageImprint_num(listed); ++i) {
    unsigned char *der = nullptr;
    int len =
        i2d_ASN1MessageImprint(sk_ASN1MessageImprint_value(listed, i), &der);
    Bytes owned(der);
    if (len > 0 && static_cast<size_t>(len) == imprint.size() &&
        memcmp(der, imprint.data(), imprint.size()) == 0)
      return true;
  }
  return false;
}

// Reads the answer into *answer; 1, or 0 (queued).
bool read_answer(BIO *bio, BatchAnswer *answer) {
  uint16_t code = 0;
  if (!read_all(bio, &code, sizeof code))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON));
  if (code != BATCH_CODE_OK && code != BATCH_CODE_REFUSED)
    return KAVO_FAIL(false,
                     UTILerr(F, UTIL_R_INVALID_RESPONSE_CODE_FROM_SIGN_DAEMON));
  std::string data;
  if (!read_counted(bio, BATCH_MAX_DATA_LEN, &data)) return false;
  if (code == BATCH_CODE_REFUSED) {
    UTILerr(F, UTIL_R_NEGATIVE_RESPONSE_FROM_SIGN_DAEMON);
    ERR_add_error_data(1, data.c_str());
    return false;
  }
  std::string combined;
  if (!read_counted(bio, BATCH_MAX_COMBINED_LEN, &combined)) return false;
  answer->signature = std::move(data);
  answer->combined = kavo::asn1::decode_whole<ASN1TBSCombinedMessage,
                                              ASN1TBSCombinedMessage_free>(
      ASN1_ITEM_rptr(ASN1TBSCombinedMessage),
      reinterpret_cast<const unsigned char *>(combined.data()),
      combined.size());
  if (!answer->combined)
    return KAVO_FAIL(false,
                     UTILerr(F, UTIL_R_CANNOT_DECODE_TBS_COMBINED_MESSAGE));
  return true;
}

// The exchange, and the check that the batch lists the message.
bool exchange(const ASN1SignedMessage *message, const char *card_serial,
              const EVP_MD *md, int timeout, BatchAnswer *answer) {
  std::string imprint = tbs_imprint(message, md);
  if (imprint.empty()) return false;
  std::string request;
  if (!make_request(card_serial, imprint, &request)) return false;
  BioPtr bio = connect_service(timeout);
  if (!bio) return false;
  if (!write_all(bio.get(), request))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_BIO_WRITE_FAILED));
  if (!read_answer(bio.get(), answer)) return false;
  if (!lists_imprint(answer->combined.get(), imprint))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_TBSMESSAGE_HASH_DOES_NOT_MATCH));
  return true;
}

// The answer's signature over the combined message's DER, checked with the
// card's certificate under md.
bool signature_verifies(const BatchAnswer &answer, X509 *cert,
                        const EVP_MD *md) {
  unsigned char *der = nullptr;
  int len = i2d_ASN1TBSCombinedMessage(answer.combined.get(), &der);
  Bytes owned(der);
  EVP_PKEY *key = X509_get0_pubkey(cert);
  // The algorithm identifier names RSA.
  if (len <= 0 || !key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return false;
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(
             ctx.get(),
             reinterpret_cast<const unsigned char *>(answer.signature.data()),
             answer.signature.size(), der, static_cast<size_t>(len)) == 1;
}

// Gives the message the answer's signature and combined message.
bool take_answer(ASN1SignedMessage *message, BatchAnswer *answer) {
  if (answer->signature.size() > INT32_MAX) return false;
  OctetsPtr signature(ASN1_OCTET_STRING_new());
  if (!signature ||
      !ASN1_OCTET_STRING_set(
          signature.get(),
          reinterpret_cast<const unsigned char *>(answer->signature.data()),
          static_cast<int>(answer->signature.size())))
    return KAVO_FAIL(false,
                     UTILerr(F, UTIL_R_CANNOT_CREATE_SIGNATURE_OCTET_STRING));
  ASN1_OCTET_STRING_free(message->signature);
  message->signature = signature.release();
  ASN1TBSCombinedMessage_free(message->tbsCombinedMessage);
  message->tbsCombinedMessage = answer->combined.release();
  return true;
}

}  // namespace

extern "C" {

int calculateBatchSignature(ASN1SignedMessage *message, const char *card_serial,
                            const EVP_MD *md) {
  KAVO_REQUIRE("calculateBatchSignature",
               message != nullptr && card_serial != nullptr && md != nullptr);
  BatchAnswer answer;
  return exchange(message, card_serial, md, BATCH_SIGN_TIMEOUT, &answer) &&
                 take_answer(message, &answer)
             ? 1
             : 0;
}

int SIGM_batchSign(SIGM *sm, const char *card_serial, X509 *cert,
                   const EVP_MD *md) {
  return SIGM_batchSignWithin(sm, card_serial, cert, md, BATCH_SIGN_TIMEOUT);
}

int SIGM_batchSignWithin(SIGM *sm, const char *card_serial, X509 *cert,
                         const EVP_MD *md, int timeout) {
  KAVO_REQUIRE("SIGM_batchSign", sm != nullptr && sm->message != nullptr);
  KAVO_REQUIRE("SIGM_batchSign",
               card_serial != nullptr && cert != nullptr && md != nullptr);
  constexpr int G = UTIL_F_BATCH_SIGM_SIGN;
  ASN1SignedMessage *message = sm->message;
  if (!SIGM_encodeAttachments(sm) || !SIGM_setSignatureAlgorithm(sm, md))
    return 0;
  if (!SIGM_setCertificateHash(sm, cert, md))
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_HASH_CERTIFICATE));
  BatchAnswer answer;
  if (!exchange(message, card_serial, md, timeout, &answer))
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  if (!signature_verifies(answer, cert, md)) {
    ERR_clear_error();
    UTILerr(F, UTIL_R_SIGNATURE_CALCULATION_FAILED);
    ERR_add_error_data(1,
                       "batch signature does not verify with the card's "
                       "certificate");
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  }
  if (!take_answer(message, &answer))
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  return 1;
}

}  // extern "C"
