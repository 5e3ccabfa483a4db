// Organisation and CA certificates in the configuration tree.
#include "proxylib/transport/proxy_certs.h"

#include <memory>

#include <openssl/err.h>

#include "core/check.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"

namespace {

constexpr char kCertsBranch[] = TREEPATH_CERTS;
// The CA fields in the order the trusted set lists them.
constexpr const char *kCaFields[] = {PROXY_CERTS_CURRENT_CA, PROXY_CERTS_NEW_CA,
                                     PROXY_CERTS_OLD_CA};

using TextPtr = kavo::OpenSSLPtr<char>;

// The field name for an operation, or null with the operation's reason
// queued.  The ordinary certificate's name has no reason text of its own
// in the library's fixed table: OpenSSL's common reason tells why (memory,
// or a name that is not one path component) and the data says what.
TextPtr field_name(int function, const char *name, int consumer, int next,
                   int new_set, int sign, kavo::err::Site at = {}) {
  TextPtr path(getCertFileName(name, consumer, next, new_set, sign));
  if (path) return path;
  if (sign) {
    ERR_PROXYLIB_error(function, PROXYLIB_R_CANNOT_GET_SIGN_CERT_FILE_NAME,
                       at.file, at.line);
  } else {
    ERR_PROXYLIB_error(function,
                       UTIL_isPathComponent(name)
                           ? ERR_R_MALLOC_FAILURE
                           : ERR_R_PASSED_INVALID_ARGUMENT,
                       at.file, at.line);
    ERR_add_error_data(1, "cannot get cert file name");
  }
  return path;
}

}  // namespace

extern "C" {

char *getCertFileName(const char *name, int consumer, int next, int new_set,
                      int sign) {
  KAVO_REQUIRE("getCertFileName", name);
  // The name becomes part of one path component of the tree: a name from
  // outside must not lead the path elsewhere.
  if (!UTIL_isPathComponent(name)) return nullptr;
  return UTIL_sprintf("%s/%s/%s%s.%s.%s", kCertsBranch,
                      new_set ? "new" : "current", sign ? "sign." : "",
                      consumer ? "consumer" : "producer", name,
                      next ? "new" : "cur");
}

X509 *readCert(KTree *tree, const char *name, int consumer, int next,
               int new_set, int sign) {
  KAVO_REQUIRE("readCert", tree && name);
  TextPtr path =
      field_name(PROXYLIB_F_READ_CERT, name, consumer, next, new_set, sign);
  return path ? KTREE_readCert(tree, path.get()) : nullptr;
}

int writeCert(KTree *tree, const char *name, int consumer, int next,
              int new_set, X509 *cert, int sign) {
  KAVO_REQUIRE("writeCert", tree && name && cert);
  TextPtr path =
      field_name(PROXYLIB_F_WRITE_CERT, name, consumer, next, new_set, sign);
  return path ? KTREE_writeCert(tree, path.get(), cert) : 0;
}

int deleteCert(KTree *tree, const char *name, int consumer, int next,
               int new_set, int sign) {
  KAVO_REQUIRE("deleteCert", tree && name);
  TextPtr path =
      field_name(PROXYLIB_F_DELETE_CERT, name, consumer, next, new_set, sign);
  return path ? KTREE_deleteField(tree, path.get()) : 0;
}

X509 *readOrgCert(KTree *tree, const char *name, int consumer, int next,
                  int new_set) {
  return readCert(tree, name, consumer, next, new_set, 0);
}

int writeOrgCert(KTree *tree, const char *name, int consumer, int next,
                 int new_set, X509 *cert) {
  return writeCert(tree, name, consumer, next, new_set, cert, 0);
}

int deleteOrgCert(KTree *tree, const char *name, int consumer, int next,
                  int new_set) {
  return deleteCert(tree, name, consumer, next, new_set, 0);
}

X509 *readOrgSignCert(KTree *tree, const char *name, int consumer, int next,
                      int new_set) {
  return readCert(tree, name, consumer, next, new_set, 1);
}

int writeOrgSignCert(KTree *tree, const char *name, int consumer, int next,
                     int new_set, X509 *cert) {
  return writeCert(tree, name, consumer, next, new_set, cert, 1);
}

int deleteOrgSignCert(KTree *tree, const char *name, int consumer, int next,
                      int new_set) {
  return deleteCert(tree, name, consumer, next, new_set, 1);
}

STACK_OF(X509) * readCACerts(KTree *tree) {
  KAVO_REQUIRE("readCACerts", tree);
  kavo::X509StackPtr certs(sk_X509_new_null());
  if (!certs)
    return KAVO_FAIL(
        nullptr, PROXYLIBerr(PROXYLIB_F_READ_CA_CERTS, ERR_R_MALLOC_FAILURE));
  for (const char *field : kCaFields) {
    kavo::X509Ptr cert(KTREE_readCert(tree, field));
    if (!cert) {
      // Any of the three may be missing.
      ERR_clear_error();
      continue;
    }
    if (!sk_X509_push(certs.get(), cert.get()))
      return KAVO_FAIL(
          nullptr, PROXYLIBerr(PROXYLIB_F_READ_CA_CERTS, ERR_R_MALLOC_FAILURE));
    cert.release();
  }
  return certs.release();
}

}  // extern "C"
