/*
 * Builds keys and certificates with OpenSSL and turns them into PEM or DER text. Keys go through a
 * directory of files next to the test program, so a name gives the same key again in later runs
 * and in other programs of that directory. Certificates are built in memory from a spec, in an
 * order that matters: names and public key first, then the extensions derived from them, and the
 * signature last. Failures to make a key, add a text extension or sign are thrown as
 * runtime_error.
 */
#include "tests/support/pki.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kavo::test::pki {
namespace {

// Found from the running executable, not the working directory, so it does not matter where a test
// is started.
std::filesystem::path key_dir() {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path dir = exe.parent_path() / "test_pki.keys";
  std::filesystem::create_directories(dir);
  return dir;
}

// Null for a missing file and for one that does not parse; test_key then makes a new key in both
// cases.
KeyPtr read_key(const std::filesystem::path &path) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  return key;
}

void add_extension(X509 *cert, X509V3_CTX *ctx, int nid,
                   const std::string &value) {
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext || !X509_add_ext(cert, ext, -1))
    throw std::runtime_error("extension " + value);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Builds the extension from structures, since the text syntax would interpret some bytes: a comma
// would split the name and a NUL end it.
void add_raw_dns_name(X509 *cert, const std::string &bytes) {
  GENERAL_NAMES *names = GENERAL_NAMES_new();
  GENERAL_NAME *name = GENERAL_NAME_new();
  ASN1_IA5STRING *text = ASN1_IA5STRING_new();
  ASN1_STRING_set(text, bytes.data(), static_cast<int>(bytes.size()));
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  sk_GENERAL_NAME_push(names, name);
  X509_EXTENSION *ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // The name owns text and the stack owns the name, so this releases all three.
  GENERAL_NAMES_free(names);
}

// What write puts into a memory BIO.
template <class Write>
std::string bio_text(Write write) {
  kavo::Ptr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1)
    throw std::runtime_error("cannot write PEM");
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

KeyPtr test_key(const std::string &name) {
  std::filesystem::path path = key_dir() / (name + ".pem");
  if (KeyPtr key = read_key(path)) return key;
  KeyPtr key(EVP_RSA_gen(2048));
  // Racing test processes each write their own and keep the one renamed
  // into place last; every one of them is a valid key.
  std::string tmp = path.string() + "." + std::to_string(getpid());
  FILE *f = fopen(tmp.c_str(), "we");
  if (!key || !f ||
      !PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr,
                            nullptr))
    throw std::runtime_error("cannot make key " + name);
  fclose(f);
  // The file is closed, hence complete, before it gets its final name. The rename stays within one
  // directory and is atomic, so a concurrent reader finds no key or a whole one.
  std::filesystem::rename(tmp, path);
  // Read back rather than returning the key made above, because another process may have replaced
  // the file meanwhile.
  return read_key(path);
}

CertPtr make_cert(const CertSpec &spec) {
  CertPtr cert(X509_new());
  X509 *c = cert.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after);
  X509_NAME *name = X509_get_subject_name(c);
  for (const NameEntry &e : spec.subject)
    X509_NAME_add_entry_by_NID(
        name, e.nid, e.type,
        reinterpret_cast<const unsigned char *>(e.bytes.data()),
        static_cast<int>(e.bytes.size()), -1, 0);
  X509_set_issuer_name(c,
                       spec.issuer ? X509_get_subject_name(spec.issuer) : name);
  X509_set_pubkey(c, spec.key);
  X509V3_CTX ctx;
  // The context supplies what the extension texts refer to: "hash" is computed from the subject's
  // public key, "keyid" is taken from the issuer, so both must be set by now.
  X509V3_set_ctx(&ctx, spec.issuer ? spec.issuer : c, c, nullptr, nullptr, 0);
  if (spec.subject_key_id)
    add_extension(c, &ctx, NID_subject_key_identifier, "hash");
  if (spec.authority_key_id && spec.issuer)
    add_extension(c, &ctx, NID_authority_key_identifier, "keyid:always");
  for (const auto &[nid, value] : spec.extensions)
    add_extension(c, &ctx, nid, value);
  for (const std::string &dns : spec.raw_dns_names) add_raw_dns_name(c, dns);
  EVP_PKEY *signer = spec.issuer_key ? spec.issuer_key : spec.key;
  if (!X509_sign(c, signer, EVP_sha256()))
    throw std::runtime_error("cannot sign certificate");
  return cert;
}

CertStackPtr cert_stack(std::initializer_list<X509 *> certs) {
  CertStackPtr stack(sk_X509_new_null());
  for (X509 *c : certs) {
    // The stack gets a reference of its own, so callers keep and free theirs as before.
    if (c) X509_up_ref(c);
    sk_X509_push(stack.get(), c);
  }
  return stack;
}

std::string pem_of(X509 *cert) {
  return bio_text([cert](BIO *bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string pem_of(EVP_PKEY *key) {
  return bio_text([key](BIO *bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

std::string der_of(X509 *cert) {
  unsigned char *der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it is freed here after the copy.
  int len = i2d_X509(cert, &der);
  std::string s(reinterpret_cast<char *>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  return s;
}

}  // namespace kavo::test::pki
