// Mangler-key export and import: reading the keys from the configuration
// tree, RSAES-OAEP for the receiver, and the SHA-512 signature of the
// exporting producer.
#include "proxylib/security/mangler_key.h"

#include <string.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "core/check.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/security/certs.h"
#include "proxylib/transport/proxy_certs.h"

namespace {

using kavo::PKeyPtr;
using kavo::Ptr;
using kavo::X509Ptr;
using KeyInfoPtr =
    Ptr<ASN1SignedEncryptedManglerKey, ASN1SignedEncryptedManglerKey_free>;
using AlgorPtr = Ptr<X509_ALGOR, X509_ALGOR_free>;
using OctetsPtr = Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Bytes = kavo::OpenSSLPtr<unsigned char>;
using kavo::asn1::ImprintPtr;

// Bytes that are wiped when freed: mangler keys in the clear.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes over a buffer from OpenSSL's allocator. The size must be that of the whole buffer, as it
  // decides how much is wiped.
  SecretBytes(unsigned char *p, size_t n) : p_(p), n_(n) {}
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  ~SecretBytes() { OPENSSL_clear_free(p_, n_); }
  // Wipes and frees the old buffer before taking the new one, so p must not be the pointer already
  // held.
  void reset(unsigned char *p, size_t n) {
    OPENSSL_clear_free(p_, n_);
    p_ = p;
    n_ = n;
  }
  unsigned char *get() const { return p_; }
  size_t size() const { return n_; }
  // Hands the buffer over unwiped; from then on clearing it is the caller's duty. The size is
  // forgotten as well, so read it beforehand.
  unsigned char *release() {
    unsigned char *p = p_;
    p_ = nullptr;
    n_ = 0;
    return p;
  }

 private:
  unsigned char *p_ = nullptr;
  size_t n_ = 0;
};

// Queues a reason and, when what is given, joins the two texts as its data, such as "producer="
// and "acme" to "producer=acme". The entry must be queued first, since the data is attached to the
// newest one. The site is passed through so that helpers can report their caller's place.
void queue(int function, int reason, const char *what, const char *name,
           kavo::err::Site at = {}) {
  ERR_PROXYLIB_error(function, reason, at.file, at.line);
  if (what) ERR_add_error_data(2, what, name);
}

// Producer names and database ids name branches: one component each.
bool one_component(int function, const char *what, const char *name,
                   kavo::err::Site at = {}) {
  // The names are later joined to a branch with "/", so a name like "a/b" would otherwise lead a
  // level deeper than intended.
  if (UTIL_isPathComponent(name)) return true;
  queue(function, PROXYLIB_R_CANNOT_READ_CONFIGURATION, what, name, at);
  return false;
}

std::string producer_branch(const char *producer) {
  return std::string(MNGLR_PRODUCERS_BRANCH) + "/" + producer;
}

// The tree at its root; null (queued) when it cannot be opened.
kavo::KTreePtr open_root(int function, kavo::err::Site at = {}) {
  kavo::KTreePtr tree = kavo::ktree_open_root();
  if (!tree)
    return KAVO_FAIL(
        nullptr,
        ERR_PROXYLIB_error(function, PROXYLIB_R_CANNOT_OPEN_CONFIGURATION,
                           at.file, at.line));
  return tree;
}

// A null key is simply not RSA, so callers need no test of their own. Keys restricted to PSS have
// another base id and are refused too.
bool is_rsa(EVP_PKEY *key) {
  return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// A context for key with OAEP padding (SHA-1, MGF1), or null.
kavo::PKeyCtxPtr oaep_context(EVP_PKEY *key, bool encrypt) {
  // The operation must be initialised before the padding can be set. Encryption and decryption
  // both get their context here, which keeps their OAEP parameters equal; a change on one side
  // only would make exported keys undecryptable.
  kavo::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx ||
      (encrypt ? EVP_PKEY_encrypt_init(ctx.get())
               : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1)
    return nullptr;
  return ctx;
}

// The mangler key encrypted for the receiving certificate's RSA key.
bool encrypt_for(X509 *receiver, const SecretBytes &plain,
                 std::vector<unsigned char> *out) {
  constexpr int F = PROXYLIB_F_GET_KEY_FOR_EXPORT;
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY *key = X509_get0_pubkey(receiver);
  KAVO_ENSURE(key, false, PROXYLIBerr(F, PROXYLIB_R_CANNOT_EXTRACT_PUBLIC_KEY));
  KAVO_ENSURE(is_rsa(key), false,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_GET_RSA_PUBLIC_KEY));
  kavo::PKeyCtxPtr ctx = oaep_context(key, true);
  size_t len = 0;
  // With a null output this only asks for the room needed, the modulus size. A 2048-bit key gives
  // 256 bytes, of which OAEP with SHA-1 takes 42, so a mangler key of more than 214 bytes cannot
  // be encrypted for it.
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.get(),
                               plain.size()) != 1)
    return KAVO_FAIL(false,
                     PROXYLIBerr(F, PROXYLIB_R_CANNOT_ENCRYPT_MANGLER_KEY));
  out->resize(len);
  if (EVP_PKEY_encrypt(ctx.get(), out->data(), &len, plain.get(),
                       plain.size()) != 1)
    return KAVO_FAIL(false,
                     PROXYLIBerr(F, PROXYLIB_R_CANNOT_ENCRYPT_MANGLER_KEY));
  // The length went in as the room available and came back as the bytes written, so the vector is
  // cut to the real size.
  out->resize(len);
  return true;
}

// What the export reads under the tree's lock.
struct ExportInputs {
  // Everything here is owned, so the tree can be unlocked and closed before the encryption and
  // signing start. The mangler key is wiped when the structure goes out of scope.
  X509Ptr cert;
  PKeyPtr key;
  SecretBytes mangler_key;
};

// Collects the certificate, private key and mangler key under one read lock, so that all three
// come from the same state of the configuration. Both names must already have passed
// one_component, as they are joined into branch paths here.
bool read_export_inputs(const char *producer, const char *database_id,
                        ExportInputs *in) {
  constexpr int F = PROXYLIB_F_GET_KEY_FOR_EXPORT;
  kavo::KTreePtr tree = open_root(F);
  if (!tree) return false;
  // Declared after the tree, so on an early return the lock goes before the tree it refers to.
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  KAVO_ENSURE(lock, false,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_LOCK_CONFIGURATION));
  in->cert.reset(readOrgCert(tree.get(), producer, 0, 0, 0));
  if (!in->cert) {
    // The first attempt may fail without harm, so its errors are dropped before the second one,
    // which differs only in the last argument. This empties the whole queue, entries from before
    // the call included.
    ERR_clear_error();
    in->cert.reset(readOrgCert(tree.get(), producer, 0, 0, 1));
  }
  if (!in->cert) {
    queue(F, PROXYLIB_R_CANNOT_LOAD_PRODUCER_CERTIFICATE,
          "producer=", producer);
    return false;
  }
  KAVO_ENSURE(KTREE_forward(tree.get(), producer_branch(producer).c_str()),
              false, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_CONFIGURATION));
  {
    // The password lives only in this block. It opens both the producer's private key and the
    // mangler key, so both must be read before the block ends.
    kavo::SecretStr password(UTIL_globalStringRead());
    KAVO_ENSURE(password, false,
                PROXYLIBerr(F, PROXYLIB_R_PASSWORD_NOT_ENTERED));
    in->key.reset(KTREE_readKey(tree.get(), "current_key", password.get()));
    if (!in->key) {
      queue(F, PROXYLIB_R_CANNOT_LOAD_PRODUCER_KEY, "producer=", producer);
      return false;
    }
    std::string db = std::string(MNGLR_DATABASES_BRANCH) + "/" + database_id;
    KAVO_ENSURE(KTREE_forward(tree.get(), db.c_str()), false,
                PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_CONFIGURATION));
    size_t len = 0;
    unsigned char *bytes = KTREE_readEncBinaryWithPwd(
        tree.get(), MNGLR_KEY_FIELD, &len, password.get());
    KAVO_ENSURE(bytes, false,
                PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_MANGLER_KEY));
    // The length goes along with the bytes because it determines how much is wiped later.
    in->mangler_key.reset(bytes, len);
  }
  // Unlocked explicitly so that a failure can be reported. The export then stops, even though
  // everything has been read.
  KAVO_ENSURE(lock.unlock(), false,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_UNLOCK_CONFIGURATION));
  return true;
}

// Copies the data. The ASN.1 call takes an int, so lengths above INT32_MAX are refused first; 2^31
// would otherwise turn into a negative number.
bool set_octets(ASN1_OCTET_STRING *s, const void *data, size_t len) {
  return len <= INT32_MAX &&
         ASN1_OCTET_STRING_set(s, static_cast<const unsigned char *>(data),
                               static_cast<int>(len)) == 1;
}

// Signs the body's DER with key under md into key_info->signature; the
// failures under the two signature-calculation function codes.
bool calculate_signature(ASN1SignedEncryptedManglerKey *key_info, EVP_PKEY *key,
                         const EVP_MD *md) {
  constexpr int F = PROXYLIB_F_CALCULATE_SIGNAURE;
  unsigned char *der = nullptr;
  int len =
      i2d_ASN1TBSEncryptedManglerKey(key_info->tbsEncryptedManglerKey, &der);
  // Frees the encoding on every path below, while der stays in use as a borrowed pointer. The
  // signature covers this body only: the encrypted key and the database id, not the algorithms and
  // certificate imprints beside it.
  Bytes body(der);
  if (len <= 0) return false;
  // The algorithm identifier names RSA.
  KAVO_ENSURE(is_rsa(key), false,
              PROXYLIBerr(F, PROXYLIB_R_SIGNATURE_CALCULATION_FAILED));
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t sig_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, der,
                     static_cast<size_t>(len)) != 1)
    return KAVO_FAIL(false,
                     PROXYLIBerr(F, PROXYLIB_R_SIGNATURE_CALCULATION_FAILED));
  std::vector<unsigned char> sig(sig_len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, der,
                     static_cast<size_t>(len)) != 1 ||
      sig_len == 0)
    return KAVO_FAIL(false,
                     PROXYLIBerr(F, PROXYLIB_R_SIGNATURE_CALCULATION_FAILED));
  OctetsPtr signature(ASN1_OCTET_STRING_new());
  if (!signature || !set_octets(signature.get(), sig.data(), sig_len))
    return KAVO_FAIL(
        false, PROXYLIBerr(F, PROXYLIB_R_CANNOT_CREATE_SIGNATURE_OCTET_STRING));
  // The old signature is replaced only once the new one is complete, so a failure above leaves it
  // untouched.
  ASN1_OCTET_STRING_free(key_info->signature);
  key_info->signature = signature.release();
  return true;
}

// The imprint names an algorithm; its bytes are compared by length first.
bool same_id(const ASN1_OCTET_STRING *id, const char *database_id) {
  // The stored id has no terminating NUL, so its length must match as well. Otherwise "db1" would
  // match an id "db10" by its first three bytes.
  size_t len = strlen(database_id);
  return id && static_cast<size_t>(ASN1_STRING_length(id)) == len &&
         memcmp(ASN1_STRING_get0_data(id), database_id, len) == 0;
}

}  // namespace

extern "C" {

// Any non-zero new_key selects the field "new_key", zero the field "current_key". The caller owns
// the returned key and frees it.
EVP_PKEY *readProducerKey(const char *producer, int new_key) {
  constexpr int F = PROXYLIB_F_READ_PRODUCER_KEY;
  KAVO_REQUIRE("readProducerKey", producer != nullptr);
  if (!one_component(F, "producer=", producer)) return nullptr;
  kavo::KTreePtr tree = open_root(F);
  if (!tree) return nullptr;
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  KAVO_ENSURE(lock, nullptr,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_LOCK_CONFIGURATION));
  KAVO_ENSURE(KTREE_forward(tree.get(), producer_branch(producer).c_str()),
              nullptr, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_CONFIGURATION));
  // Declared outside the block so that the key outlives the password needed to read it.
  PKeyPtr key;
  {
    kavo::SecretStr password(UTIL_globalStringRead());
    KAVO_ENSURE(password, nullptr,
                PROXYLIBerr(F, PROXYLIB_R_PASSWORD_NOT_ENTERED));
    key.reset(KTREE_readKey(tree.get(), new_key ? "new_key" : "current_key",
                            password.get()));
  }
  if (!key) {
    queue(F,
          new_key ? PROXYLIB_R_CANNOT_LOAD_PRODUCER_NEW_KEY
                  : PROXYLIB_R_CANNOT_LOAD_PRODUCER_CURRENT_KEY,
          "producer=", producer);
    return nullptr;
  }
  // If unlocking fails, the key is freed by its owner and the caller gets null.
  KAVO_ENSURE(lock.unlock(), nullptr,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_UNLOCK_CONFIGURATION));
  return key.release();
}

// Builds the structure around a mangler key that is already encrypted for the receiver; nothing is
// encrypted here. The result carries no signature yet and must go through MNGLR_signManglerKey
// before MNGLR_verifyManglerKey can accept it.
ASN1SignedEncryptedManglerKey *createManglerKey(const unsigned char *encrypted,
                                                size_t len,
                                                const char *database_id,
                                                X509 *receiver) {
  constexpr int F = PROXYLIB_F_CREATE_MANGLER_KEY;
  KAVO_REQUIRE("createManglerKey", encrypted != nullptr &&
                                       database_id != nullptr &&
                                       receiver != nullptr);
  KeyInfoPtr key_info(ASN1SignedEncryptedManglerKey_new());
  if (!key_info ||
      !set_octets(key_info->tbsEncryptedManglerKey->encryptedKey, encrypted,
                  len) ||
      !set_octets(key_info->tbsEncryptedManglerKey->aggregateDbId, database_id,
                  strlen(database_id)))
    return KAVO_FAIL(nullptr, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  X509_ALGOR *algorithm = nullptr;
  // Only the algorithm is asked for. It still belongs to the receiver's certificate, so the
  // structure gets a duplicate; storing the pointer itself would free it twice.
  X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm,
                         X509_get_X509_PUBKEY(receiver));
  AlgorPtr copy(algorithm ? X509_ALGOR_dup(algorithm) : nullptr);
  KAVO_ENSURE(copy, nullptr,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_COPY_CERT_KEY_ALGORITHM));
  X509_ALGOR_free(key_info->keyEncryptionAlgorithm);
  key_info->keyEncryptionAlgorithm = copy.release();
  // Identifies the receiving certificate by the SHA-512 digest of its complete DER encoding.
  ImprintPtr imprint(
      UTIL_hashDEREncoding(ASN1_ITEM_rptr(X509), EVP_sha512(), receiver));
  KAVO_ENSURE(
      imprint, nullptr,
      PROXYLIBerr(F, PROXYLIB_R_CANNOT_HASH_KEY_ENCRYPTION_CERTIFICATE));
  ASN1MessageImprint_free(key_info->keyEncryptionCertificate);
  key_info->keyEncryptionCertificate = imprint.release();
  return key_info.release();
}

// Fills in the signature algorithm, the signer's imprint and the signature. When it fails,
// key_info may already hold the new algorithm or imprint beside an old or absent signature, so it
// should be discarded, as MNGLR_getKeyForExport does.
int MNGLR_signManglerKey(ASN1SignedEncryptedManglerKey *key_info, EVP_PKEY *key,
                         X509 *cert, const EVP_MD *md) {
  constexpr int F = PROXYLIB_F_SIGN_MANGLER_KEY;
  KAVO_REQUIRE("MNGLR_signManglerKey", key_info != nullptr && key != nullptr &&
                                           cert != nullptr && md != nullptr);
  int sig_nid = NID_undef;
  // Finds the identifier for the digest joined with RSA: SHA-512 gives sha512WithRSAEncryption.
  // That is the only one MNGLR_verifyManglerKey accepts, so another digest may sign successfully
  // but is refused on import.
  if (!OBJ_find_sigid_by_algs(&sig_nid, EVP_MD_get_type(md), NID_rsaEncryption))
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_CALCULATE_SIGNATURE));
  if (!key_info->signatureAlgorithm) {
    key_info->signatureAlgorithm = X509_ALGOR_new();
    if (!key_info->signatureAlgorithm)
      return KAVO_FAIL(0, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  }
  // V_ASN1_UNDEF leaves the algorithm's parameters out. The verification reads only the object
  // identifier, so it does not depend on them.
  X509_ALGOR_set0(key_info->signatureAlgorithm, OBJ_nid2obj(sig_nid),
                  V_ASN1_UNDEF, nullptr);
  // This imprint is how the importer finds the signer: CERT_findByDigest hashes its candidates
  // with the algorithm named in it and compares. It must therefore be made from the certificate
  // that belongs to the signing key.
  ImprintPtr imprint(UTIL_hashDEREncoding(ASN1_ITEM_rptr(X509), md, cert));
  KAVO_ENSURE(imprint, 0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_HASH_CERTIFICATE));
  ASN1MessageImprint_free(key_info->certificate);
  key_info->certificate = imprint.release();
  if (!calculate_signature(key_info, key, md))
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_CALCULATE_SIGNATURE));
  return 1;
}

// Gives 1 for a valid signature, 0 for one that does not match and -1 when it could not be
// checked. Callers must keep 0 and -1 apart, and must not treat the result as a plain truth value,
// since -1 is non-zero.
int MNGLR_verifyManglerKey(const ASN1SignedEncryptedManglerKey *key_info,
                           X509 *cert) {
  constexpr int F = PROXYLIB_F_VERIFY_MANGLER_KEY;
  KAVO_REQUIRE("MNGLR_verifyManglerKey",
               key_info != nullptr && cert != nullptr);
  if (!key_info->signatureAlgorithm || !key_info->signature)
    return KAVO_FAIL(
        -1, PROXYLIBerr(
                F, PROXYLIB_R_INVAL_SIGNED_ENCRYPTED_MANGLER_KEY_STRUCTURE));
  const ASN1_OBJECT *oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, key_info->signatureAlgorithm);
  if (OBJ_obj2nid(oid) != NID_sha512WithRSAEncryption)
    return KAVO_FAIL(
        -1, PROXYLIBerr(F, PROXYLIB_R_UNSUPPORTED_SIGNATURE_ALGORITHM));
  unsigned char *der = nullptr;
  // The body is encoded anew from the decoded structure, so this has to yield the very bytes that
  // calculate_signature signed.
  int len =
      i2d_ASN1TBSEncryptedManglerKey(key_info->tbsEncryptedManglerKey, &der);
  Bytes body(der);
  if (len <= 0)
    return KAVO_FAIL(
        -1,
        PROXYLIBerr(PROXYLIB_F_VERIFY_SIGNATURE_VALUE,
                    PROXYLIB_R_INVALID_SIGNED_ENCRYPTED_MANGLER_KEY_STRUCTURE));
  EVP_PKEY *key = X509_get0_pubkey(cert);
  // Also catches a certificate whose public key cannot be read, because is_rsa is false for null.
  if (!is_rsa(key))
    return KAVO_FAIL(
        -1, PROXYLIBerr(F, PROXYLIB_R_UNSUPPORTED_SIGNATURE_ALGORITHM));
  kavo::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key) != 1)
    return -1;
  int rc = EVP_DigestVerify(
      ctx.get(), ASN1_STRING_get0_data(key_info->signature),
      static_cast<size_t>(ASN1_STRING_length(key_info->signature)), der,
      static_cast<size_t>(len));
  return rc == 1 ? 1 : rc == 0 ? 0 : -1;
}

// Undoes encrypt_for with the private key. The length is set only on success, and the caller owns
// the returned bytes, which are secret.
unsigned char *decryptKey(const unsigned char *encrypted, size_t len,
                          EVP_PKEY *key, size_t *out_len) {
  constexpr int F = PROXYLIB_F_DECRYPT_KEY;
  KAVO_REQUIRE("decryptKey",
               encrypted != nullptr && key != nullptr && out_len != nullptr);
  KAVO_ENSURE(is_rsa(key), nullptr,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_GET_RSA_PU_KEY));
  kavo::PKeyCtxPtr ctx = oaep_context(key, false);
  // The plain text is never longer than the modulus, so this much room is enough. With a 2048-bit
  // key and a 32-byte mangler key, 256 bytes are allocated, n comes back as 32 and the other 224
  // are wiped.
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  SecretBytes plain(static_cast<unsigned char *>(OPENSSL_malloc(size)), size);
  KAVO_ENSURE(plain.get(), nullptr, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  size_t n = size;
  if (!ctx || EVP_PKEY_decrypt(ctx.get(), plain.get(), &n, encrypted, len) != 1)
    return KAVO_FAIL(nullptr,
                     PROXYLIBerr(F, PROXYLIB_R_CANNOT_DECRYPT_MANGLER_KEY));
  // Only the plain bytes remain; the tail of the buffer is wiped.
  OPENSSL_cleanse(plain.get() + n, size - n);
  *out_len = n;
  // The buffer is larger than the reported length, but as its tail is already wiped, clearing that
  // many bytes is enough for the caller.
  return plain.release();
}

// Reads the inputs, encrypts the mangler key for the receiver, wraps it with the database id and
// signs the result as the producer. The caller frees the returned DER with OPENSSL_free; on
// failure the length stays 0.
unsigned char *MNGLR_getKeyForExport(const char *producer,
                                     const char *database_id, X509 *receiver,
                                     size_t *len) {
  constexpr int F = PROXYLIB_F_GET_KEY_FOR_EXPORT;
  KAVO_REQUIRE("MNGLR_getKeyForExport",
               producer != nullptr && database_id != nullptr &&
                   receiver != nullptr && len != nullptr);
  *len = 0;
  if (!one_component(F, "producer=", producer) ||
      !one_component(F, "database=", database_id))
    return nullptr;
  // Its destructor wipes the plain mangler key on every return below.
  ExportInputs in;
  if (!read_export_inputs(producer, database_id, &in)) return nullptr;
  // A key that does not belong to the certificate would sign what no
  // receiver can check.
  if (X509_check_private_key(in.cert.get(), in.key.get()) != 1) {
    // Drops what OpenSSL queued about the mismatch, so that the entry naming the producer is the
    // one left.
    ERR_clear_error();
    queue(F, PROXYLIB_R_CANNOT_LOAD_PRODUCER_KEY,
          "key does not match the certificate of producer=", producer);
    return nullptr;
  }
  std::vector<unsigned char> encrypted;
  if (!encrypt_for(receiver, in.mangler_key, &encrypted)) return nullptr;
  KeyInfoPtr key_info(createManglerKey(encrypted.data(), encrypted.size(),
                                       database_id, receiver));
  if (!key_info) return nullptr;
  // SHA-512 is required here, because the importing side refuses other signature algorithms.
  if (!MNGLR_signManglerKey(key_info.get(), in.key.get(), in.cert.get(),
                            EVP_sha512()))
    return KAVO_FAIL(nullptr,
                     PROXYLIBerr(F, PROXYLIB_R_CANNOT_CALCULATE_SIGNATURE));
  unsigned char *der = nullptr;
  int n = i2d_ASN1SignedEncryptedManglerKey(key_info.get(), &der);
  if (n <= 0) {
    OPENSSL_free(der);
    return KAVO_FAIL(nullptr, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  }
  *len = static_cast<size_t>(n);
  return der;
}

// Checks in a fixed order: decoding, database, signer, signature, and only then decryption. The
// producer's private key is thus used only on a message signed by one of the senders. Each way out
// sets its own status, so the caller can tell the cases apart without reading the error queue.
unsigned char *MNGLR_extractImportedKey(const char *producer,
                                        const char *database_id,
                                        const STACK_OF(X509) * senders,
                                        const unsigned char *der,
                                        size_t der_len, size_t *key_len,
                                        int *status) {
  constexpr int F = PROXYLIB_F_EXTRACT_IMPORTERD_KEY;
  KAVO_REQUIRE("MNGLR_extractImportedKey",
               producer != nullptr && database_id != nullptr &&
                   senders != nullptr && (der != nullptr || der_len == 0));
  int ignored = 0;
  // Local variables take the place of outputs the caller does not want, so the code below can
  // write to them without testing.
  if (!status) status = &ignored;
  size_t ignored_len = 0;
  if (!key_len) key_len = &ignored_len;
  *key_len = 0;
  // Records the status and yields null, so one expression serves as the return value of each
  // failure.
  auto fail = [&](int code) -> unsigned char * {
    *status = code;
    return nullptr;
  };

  auto key_info = kavo::asn1::decode_whole<ASN1SignedEncryptedManglerKey,
                                           ASN1SignedEncryptedManglerKey_free>(
      ASN1_ITEM_rptr(ASN1SignedEncryptedManglerKey), der, der_len);
  if (!key_info)
    return KAVO_FAIL(fail(MNGLR_IMPORT_UNDECODABLE),
                     PROXYLIBerr(F, PROXYLIB_R_CANNOT_DECODE_KEY));
  const ASN1TBSEncryptedManglerKey *body = key_info->tbsEncryptedManglerKey;
  // Compared before the signature is checked, to give a mismatch its own status. The id is part of
  // the signed body, so the verification below covers it too.
  if (!same_id(body->aggregateDbId, database_id))
    return KAVO_FAIL(fail(MNGLR_IMPORT_OTHER_DATABASE),
                     PROXYLIBerr(F, PROXYLIB_R_AGGREGATE_DB_ID_DOES_NOT_MATCH));
  // The imprint only selects a certificate from senders; whether that sender really signed is
  // decided afterwards. A message without an imprint is handled like one from an unknown signer.
  X509 *signer = key_info->certificate
                     ? CERT_findByDigest(senders, key_info->certificate)
                     : nullptr;
  if (!signer) {
    queue(F, PROXYLIB_R_INVALID_SIGNATURE, "signer not among the certificates",
          "");
    return fail(MNGLR_IMPORT_UNKNOWN_SIGNER);
  }
  int valid = MNGLR_verifyManglerKey(key_info.get(), signer);
  // The check itself could not be carried out, which is kept apart from a signature that was
  // checked and found not to match.
  if (valid < 0) return fail(MNGLR_IMPORT_CHECK_FAILED);
  if (valid == 0)
    return KAVO_FAIL(fail(MNGLR_IMPORT_INVALID),
                     PROXYLIBerr(F, PROXYLIB_R_INVALID_SIGNATURE));
  // Encrypted for the current key, or for the new one during a change.
  for (int new_key : {0, 1}) {
    PKeyPtr key(readProducerKey(producer, new_key));
    // Ends the search for either key. If the current key does not decrypt the message and no new
    // key can be read, the status is therefore MNGLR_IMPORT_NO_KEY and not MNGLR_IMPORT_INVALID.
    if (!key) return fail(MNGLR_IMPORT_NO_KEY);
    unsigned char *plain =
        decryptKey(ASN1_STRING_get0_data(body->encryptedKey),
                   static_cast<size_t>(ASN1_STRING_length(body->encryptedKey)),
                   key.get(), key_len);
    // The length needs no reset between attempts, since decryptKey writes it only when it
    // succeeds.
    if (plain) {
      *status = MNGLR_IMPORT_OK;
      return plain;
    }
    // Failing with the current key is expected while keys are being changed. Clearing the queue
    // keeps that failure from showing after a success with the new key, or beside the final reason
    // below.
    ERR_clear_error();
  }
  // Reached when both keys could be read but neither decrypts the message; it shares status and
  // reason with a signature that does not match.
  return KAVO_FAIL(fail(MNGLR_IMPORT_INVALID),
                   PROXYLIBerr(F, PROXYLIB_R_INVALID_SIGNATURE));
}

}  // extern "C"
