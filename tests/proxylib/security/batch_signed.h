// A batch-signed message as the batch-signing service makes it: the
// signature covers a list of message imprints, one of them this message's,
// and the signing certificate is named by its imprint, to be found in the
// directory.
#ifndef KAVO_TESTS_PROXYLIB_SECURITY_BATCH_SIGNED_H
#define KAVO_TESTS_PROXYLIB_SECURITY_BATCH_SIGNED_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "core/asn1_types.h"
#include "core/ptr.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/soap_message.h"

namespace kavo::test {

// The DER of xml batch-signed with key under signer; empty on failure.
inline std::string batch_signed(const std::string &xml, X509 *signer,
                                EVP_PKEY *key) {
  kavo::Ptr<SoapMessage, SOAPM_free> m(
      SOAPM_newFromXml(xml.data(), xml.size()));
  kavo::SigmPtr sm(m ? SIGM_create(m.get(), 1, EVP_sha1()) : nullptr);
  if (!sm || !SIGM_sign(sm.get(), key, signer, EVP_sha1())) return "";
  ASN1SignedMessage *raw = sm->message;
  raw->tbsCombinedMessage = ASN1TBSCombinedMessage_new();
  sk_ASN1MessageImprint_push(raw->tbsCombinedMessage->tbsMessageHashes,
                             UTIL_hashBytes(EVP_sha1(), "other", 5));
  sk_ASN1MessageImprint_push(
      raw->tbsCombinedMessage->tbsMessageHashes,
      UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1TBSMessage), EVP_sha1(),
                           raw->tbsMessage));
  unsigned char *combined = nullptr;
  int combined_len =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(raw->tbsCombinedMessage),
                    &combined, ASN1_ITEM_rptr(ASN1TBSCombinedMessage));
  kavo::OpenSSLPtr<> owned(combined);
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char sig[512];
  size_t sig_len = sizeof sig;
  if (combined_len <= 0 ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, combined,
                     static_cast<size_t>(combined_len)) != 1)
    return "";
  ASN1_OCTET_STRING_set(raw->signature, sig, static_cast<int>(sig_len));
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm.get(), &der);
  std::string out(reinterpret_cast<char *>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  return out;
}

}  // namespace kavo::test

#endif
