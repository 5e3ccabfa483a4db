// Signing and verifying a 10 KB query as the proxies do (create with body,
// sign, DER out, DER in, verify), against bare RSA-2048 sign + verify of one
// digest with the same key.  sigm_bench.sh adds `openssl speed rsa2048`
// from the same run; goal: a signed query costs at most 1.3x bare RSA.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "proxylib/security/signedmessage.h"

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

Pki &pki() {
  static Pki p;
  return p;
}

std::string query_of(size_t size) {
  std::string xml =
      "<?xml version=\"1.0\"?><soap-env:Envelope xmlns:soap-env="
      "\"http://schemas.xmlsoap.org/soap/envelope/\"><soap-env:Body>";
  while (xml.size() + 40 < size) xml += "<item>0123456789abcdef</item>";
  return xml + "</soap-env:Body></soap-env:Envelope>";
}

void BM_SignVerifyQuery(benchmark::State &state) {
  std::string xml = query_of(static_cast<size_t>(state.range(0)));
  Pki &p = pki();
  for (auto _ : state) {
    SIGM *sm = SIGM_new();
    SIGM_setSoapMessage(sm, xml.data(), xml.size(), EVP_sha1());
    if (!SIGM_sign(sm, p.key, p.cert, EVP_sha1())) abort();
    unsigned char *der = nullptr;
    int len = SIGM_writeToDER(sm, &der);
    SIGM *received = SIGM_readFromDER(der, static_cast<size_t>(len));
    if (SIGM_verifySignature(received, p.cert) != 1) abort();
    SIGM_free(received);
    OPENSSL_free(der);
    SIGM_free(sm);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignVerifyQuery)->Arg(10 * 1024)->Unit(benchmark::kMicrosecond);

void BM_BareRsaSignVerify(benchmark::State &state) {
  Pki &p = pki();
  unsigned char digest[20] = {1};
  unsigned char sig[256];
  for (auto _ : state) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(p.key, nullptr);
    size_t sig_len = sizeof sig;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    if (EVP_PKEY_sign(ctx, sig, &sig_len, digest, sizeof digest) != 1) abort();
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    if (EVP_PKEY_verify(ctx, sig, sig_len, digest, sizeof digest) != 1) abort();
    EVP_PKEY_CTX_free(ctx);
  }
}
BENCHMARK(BM_BareRsaSignVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
