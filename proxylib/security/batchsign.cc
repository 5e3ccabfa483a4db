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
#include "proxylib/security/local_service.h"

namespace {

// The function code of the errors raised by the exchange and its helpers, whichever public call
// started them. SIGM_batchSignWithin queues a second error under its own code on top.
constexpr int F = UTIL_F_CALCULATE_BATCH_SIGNATURE;

using kavo::BioPtr;
using kavo::asn1::ImprintPtr;
using kavo::asn1::TBSCombinedMessagePtr;
using kavo::local_service::read_all;
using Bytes = kavo::OpenSSLPtr<unsigned char>;
using OctetsPtr = kavo::Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// What the service answered, not yet part of any message.
struct BatchAnswer {
  std::string signature;
  // The signature covers the DER of this object, not the message itself, so the two fields are
  // only of use together.
  TBSCombinedMessagePtr combined;
};

// The deadline filter over a connected, non-blocking socket to the
// service; null (queued) on failure.
BioPtr connect_service(int timeout) {
  // The initialisers go by position: the raise function, the function code, then one reason for
  // each step that can fail. With them the shared connector queues its failures as errors of this
  // exchange.
  static const kavo::local_service::Errors errors = {
      ERR_UTIL_error,
      F,
      UTIL_R_CANNOT_SET_SOCKET_NAME,
      UTIL_R_CANNOT_CONNECT,
      UTIL_R_CANNOT_SET_NONBLOCK,
      UTIL_R_MALLOC_FAILURE,
      true};
  return kavo::local_service::connect(BATCH_SOCKET_PATH, timeout, errors);
}

// A length field of 4 bytes and that many bytes, at most cap.
bool read_counted(BIO *bio, size_t cap, std::string *out) {
  // Read straight into the integer, without a byte swap: both ends run on the same host.
  uint32_t length = 0;
  if (!read_all(bio, &length, sizeof length))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON));
  size_t len = length;
  // Checked before the buffer is made, as the field could otherwise ask for almost 4 GiB. With a
  // cap of 65536, a length of 65536 passes and 65537 is refused.
  if (len > cap)
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON),
                     KAVO_DATA("answer too long"));
  out->assign(len, '\0');
  if (!read_all(bio, out->data(), len))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_NO_RESPONSE_FROM_SIGN_DAEMON));
  return true;
}

// The request: serial length, serial, imprint length, imprint.
bool make_request(const char *card_serial, const std::string &imprint,
                  std::string *request) {
  size_t serial_len = strlen(card_serial);
  // A longer serial would be cut by the cast below: 65536 would be sent as length 0 and the
  // service would read the serial's bytes as the next field.
  if (serial_len > UINT16_MAX || imprint.size() > UINT32_MAX)
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_INVALID_ARGUMENT),
                     KAVO_DATA("card serial number too long"));
  uint16_t serial_field = static_cast<uint16_t>(serial_len);
  uint32_t imprint_field = static_cast<uint32_t>(imprint.size());
  // Neither field ends in a NUL; the lengths alone separate them. Serial "1234" with a 50-byte
  // imprint makes 2 + 4 + 4 + 50 = 60 bytes.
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
  // With a null pointer the encoder allocates the buffer itself; owned frees it once the string
  // has its copy.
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
  // Compares whole encodings, so the hash algorithm has to match as well as the digest. A missing
  // list counts as -1 entries, which skips the loop and gives false.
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
  // A refusal ends here, because no combined message follows it. Its data is text for the error
  // queue and must not reach answer->signature.
  if (code == BATCH_CODE_REFUSED)
    return KAVO_FAIL(false,
                     UTILerr(F, UTIL_R_NEGATIVE_RESPONSE_FROM_SIGN_DAEMON),
                     KAVO_DATA(data.c_str()));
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
  // Made before connecting, so a message that cannot be hashed never opens a connection. The same
  // string is sent and later looked for in the answer.
  std::string imprint = tbs_imprint(message, md);
  if (imprint.empty()) return false;
  std::string request;
  if (!make_request(card_serial, imprint, &request)) return false;
  BioPtr bio = connect_service(timeout);
  if (!bio) return false;
  if (!kavo::local_service::write_all(bio.get(), request.data(),
                                      request.size()))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_BIO_WRITE_FAILED));
  if (!read_answer(bio.get(), answer)) return false;
  // The service signs only the combined message. If that does not list this imprint, even a valid
  // signature says nothing about this message.
  if (!lists_imprint(answer->combined.get(), imprint))
    return KAVO_FAIL(false, UTILerr(F, UTIL_R_TBSMESSAGE_HASH_DOES_NOT_MATCH));
  return true;
}

// The answer's signature over the combined message's DER, checked with the
// card's certificate under md.
bool signature_verifies(const BatchAnswer &answer, X509 *cert,
                        const EVP_MD *md) {
  // Encodes the decoded object again instead of using the received bytes, so the check covers what
  // the message will carry.
  unsigned char *der = nullptr;
  int len = i2d_ASN1TBSCombinedMessage(answer.combined.get(), &der);
  Bytes owned(der);
  EVP_PKEY *key = X509_get0_pubkey(cert);
  // The algorithm identifier names RSA.
  if (len <= 0 || !key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return false;
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for an error, so only 1
  // counts as verified.
  return ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(
             ctx.get(),
             reinterpret_cast<const unsigned char *>(answer.signature.data()),
             answer.signature.size(), der, static_cast<size_t>(len)) == 1;
}

// Gives the message the answer's signature and combined message.
bool take_answer(ASN1SignedMessage *message, BatchAnswer *answer) {
  // ASN1_OCTET_STRING_set takes an int length. Answers that came through read_answer are far below
  // this, at 64 KiB or less.
  if (answer->signature.size() > INT32_MAX) return false;
  OctetsPtr signature(ASN1_OCTET_STRING_new());
  if (!signature ||
      !ASN1_OCTET_STRING_set(
          signature.get(),
          reinterpret_cast<const unsigned char *>(answer->signature.data()),
          static_cast<int>(answer->signature.size())))
    return KAVO_FAIL(false,
                     UTILerr(F, UTIL_R_CANNOT_CREATE_SIGNATURE_OCTET_STRING));
  // Everything that can fail is done by now, so a failure above leaves the message's old fields in
  // place. The old values are freed before the new ones take over, and release() passes ownership
  // to the message.
  ASN1_OCTET_STRING_free(message->signature);
  message->signature = signature.release();
  ASN1TBSCombinedMessage_free(message->tbsCombinedMessage);
  message->tbsCombinedMessage = answer->combined.release();
  return true;
}

}  // namespace

extern "C" {

// Does not check the signature against a certificate, and sets no signature algorithm or
// certificate hash. The caller must have finished tbsMessage first, since its hash is what gets
// signed.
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

int readBatchAnswer(BIO *bio, unsigned char **signature, size_t *signature_len,
                    ASN1TBSCombinedMessage **combined) {
  KAVO_REQUIRE("readBatchAnswer",
               bio && signature && signature_len && combined);
  BatchAnswer answer;
  if (!read_answer(bio, &answer)) return 0;
  // One byte more, so that an empty signature is a buffer too.
  auto *bytes =
      static_cast<unsigned char *>(OPENSSL_malloc(answer.signature.size() + 1));
  if (!bytes) return KAVO_FAIL(0, UTILerr(F, UTIL_R_MALLOC_FAILURE));
  // Nothing from here on can fail, so the three outputs are set together or, on an earlier return,
  // not at all.
  memcpy(bytes, answer.signature.data(), answer.signature.size());
  *signature = bytes;
  *signature_len = answer.signature.size();
  *combined = answer.combined.release();
  return 1;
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
  // These steps and the certificate hash come before the exchange, which hashes tbsMessage as it
  // then stands; a later change to it would no longer match the imprint in the batch. What they
  // set stays in the message if the exchange fails.
  if (!SIGM_encodeAttachments(sm) || !SIGM_setSignatureAlgorithm(sm, md))
    return 0;
  if (!SIGM_setCertificateHash(sm, cert, md))
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_HASH_CERTIFICATE));
  BatchAnswer answer;
  if (!exchange(message, card_serial, md, timeout, &answer))
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  if (!signature_verifies(answer, cert, md)) {
    // Drops whatever the crypto library queued, so that a mismatch, a key that is not RSA and an
    // internal failure all report the same reason.
    ERR_clear_error();
    UTILerr(F, UTIL_R_SIGNATURE_CALCULATION_FAILED);
    ERR_add_error_data(1,
                       "batch signature does not verify with the card's "
                       "certificate");
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  }
  // Comes last, so the message never holds a signature that did not verify.
  if (!take_answer(message, &answer))
    return KAVO_FAIL(0, UTILerr(G, UTIL_R_CANNOT_CALCULATE_SIGNATURE));
  return 1;
}

}  // extern "C"
