// Signing and verifying a query as the proxies do (create with body, sign,
// DER out, DER in, verify) at body sizes from 1 KB to 4 MB, in rounds
// alternated with a floor (bench/common/rounds.h): bare RSA-2048 sign and
// verify with the same key plus the digests the message needs (SHA-1 over
// the body on each side).  Goal: at most 1.3 times the floor at every
// size, i.e. ratio (floor time / project time) >= 0.77 by CPU.  The body
// is copied once, into the DER that goes on the wire: the signer's message
// refers to the caller's body (SIGM_setSoapMessageRef) and the reader's
// keeps it inside the DER it was handed (SIGM_readFromOwnedDER).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench/common/rounds.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/startup.h"

namespace {

struct Pki {
  EVP_PKEY *key = EVP_RSA_gen(2048);
  X509 *cert = X509_new();
  Pki() {
    if (key == nullptr || cert == nullptr) abort();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    if (!X509_sign(cert, key, EVP_sha256())) abort();
  }
};

std::string query_of(size_t size) {
  std::string xml =
      "<?xml version=\"1.0\"?><soap-env:Envelope xmlns:soap-env="
      "\"http://schemas.xmlsoap.org/soap/envelope/\"><soap-env:Body>";
  while (xml.size() + 40 < size) xml += "<item>0123456789abcdef</item>";
  return xml + "</soap-env:Body></soap-env:Envelope>";
}

kavo::bench::Work sign_verify(const Pki &p, const std::string &xml, int calls) {
  for (int i = 0; i < calls; ++i) {
    SIGM *sm = SIGM_new();
    SIGM_setSoapMessageRef(sm, xml.data(), xml.size(), EVP_sha1());
    if (!SIGM_sign(sm, p.key, p.cert, EVP_sha1())) abort();
    unsigned char *der = nullptr;
    int len = SIGM_writeToDER(sm, &der);
    SIGM *received = SIGM_readFromOwnedDER(der, static_cast<size_t>(len));
    if (SIGM_verifySignature(received, p.cert) != 1) abort();
    SIGM_free(received);
    SIGM_free(sm);
  }
  return {double(calls), 0};
}

kavo::bench::Work bare(const Pki &p, const std::string &xml, int calls) {
  unsigned char sig[256];
  for (int i = 0; i < calls; ++i) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // The signer's digest of the body, then the verifier's.
    for (int side = 0; side < 2; ++side)
      if (!EVP_Digest(xml.data(), xml.size(), digest, &dlen, EVP_sha1(),
                      nullptr))
        abort();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(p.key, nullptr);
    size_t sig_len = sizeof sig;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    if (EVP_PKEY_sign(ctx, sig, &sig_len, digest, dlen) != 1) abort();
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    if (EVP_PKEY_verify(ctx, sig, sig_len, digest, dlen) != 1) abort();
    EVP_PKEY_CTX_free(ctx);
  }
  return {double(calls), 0};
}

}  // namespace

int main() {
  // The heap as the programs keep it (both sides run under it).
  UTIL_tuneHeap();
  Pki p;
  int rounds = kavo::bench::rounds_from_env(5);
  bool all = true;
  for (size_t size :
       {1u << 10, 10u << 10, 100u << 10, 300u << 10, 1u << 20, 4u << 20}) {
    std::string xml = query_of(size);
    int calls = static_cast<int>(std::clamp<size_t>(
        (200u * (64u << 10)) / std::max<size_t>(size, 64u << 10), 30, 200));
    kavo::bench::Goal goal;
    goal.min_ratio = 1 / 1.3;
    goal.by_cpu = true;
    goal.note = "floor: bare RSA-2048 sign+verify + SHA-1 of the body twice";
    std::string name =
        "sign+verify " + (size >= (1u << 20)
                              ? std::to_string(size >> 20) + " MB"
                              : std::to_string(size >> 10) + " KB");
    all &= kavo::bench::compare(
        name, rounds, [&] { return sign_verify(p, xml, calls); },
        [&] { return bare(p, xml, calls); }, goal);
  }
  return all ? 0 : 1;
}
