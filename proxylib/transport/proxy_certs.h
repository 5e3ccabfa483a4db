// The organisation and CA certificates kept in the configuration tree
// under "proxy/certs".  The caller holds the tree's read or write lock
// around every call.  Failures are queued under PROXYLIB (the tree's own
// under its library).
#ifndef KAVO_PROXYLIB_TRANSPORT_PROXY_CERTS_H
#define KAVO_PROXYLIB_TRANSPORT_PROXY_CERTS_H

#include <openssl/x509.h>

#include "core/ktree.h"

#ifdef __cplusplus
extern "C" {
#endif

// The CA certificate fields, read in this order.
#define PROXY_CERTS_CURRENT_CA "proxy/certs/current_ca"
#define PROXY_CERTS_NEW_CA "proxy/certs/new_ca"
#define PROXY_CERTS_OLD_CA "proxy/certs/old_ca"

// The field of an organisation's certificate:
// "proxy/certs/" ("new" | "current") "/" ["sign."] ("consumer" |
// "producer") "." name "." ("new" | "cur").  A new text, or null when
// memory runs out or name is not one path component (UTIL_isPathComponent).
char *getCertFileName(const char *name, int consumer, int next, int new_set,
                      int sign);

// The certificate in that field (a new certificate), or null.
X509 *readCert(KTree *tree, const char *name, int consumer, int next,
               int new_set, int sign);
// Writes it as DER; 1 or 0.
int writeCert(KTree *tree, const char *name, int consumer, int next,
              int new_set, X509 *cert, int sign);
// Deletes the field; a missing field counts as deleted.  1 or 0.
int deleteCert(KTree *tree, const char *name, int consumer, int next,
               int new_set, int sign);

X509 *readOrgCert(KTree *tree, const char *name, int consumer, int next,
                  int new_set);
int writeOrgCert(KTree *tree, const char *name, int consumer, int next,
                 int new_set, X509 *cert);
int deleteOrgCert(KTree *tree, const char *name, int consumer, int next,
                  int new_set);
X509 *readOrgSignCert(KTree *tree, const char *name, int consumer, int next,
                      int new_set);
int writeOrgSignCert(KTree *tree, const char *name, int consumer, int next,
                     int new_set, X509 *cert);
int deleteOrgSignCert(KTree *tree, const char *name, int consumer, int next,
                      int new_set);

// The CA certificates that exist, current, new, old (possibly none), as a
// new stack freed with sk_X509_pop_free(..., X509_free); null on failure.
STACK_OF(X509) * readCACerts(KTree *tree);

#ifdef __cplusplus
}
#endif

#endif
