// servgate's in-memory image of the producers it serves.
//
// POCO (one per daemon) holds the CA certificates that consumers' TLS and
// group certificates chain to, the seal certificates of the secure log, the
// names of producers whose branches could not be loaded, and one PODA per
// configured producer.  A PODA holds a producer's name, TLS certificate and
// key (with its server TLS context, made once when the record is loaded),
// adapter settings, ACLs, query list and options.  Records are reference
// counted: a reload (POCO_refresh) replaces every record while requests that
// took one earlier finish with it; the last reference frees it.
//
// Lock order: the configuration's mutex, then a record's mutex, then an
// ACL's own mutex.  Nothing here holds a record's mutex while it waits for
// the configuration's.  POCO_refresh holds the configuration's mutex for the
// whole re-read, directory look-ups of the adapter settings included;
// look-ups by request threads wait meanwhile.
//
// Failures are queued under the PRODUCER library (servgate_err.h).
#ifndef KAVO_SERVGATE_PRODUCER_CONFIG_H
#define KAVO_SERVGATE_PRODUCER_CONFIG_H

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>

#include "core/ktree.h"
#include "core/tree_paths.h"
#include "proxylib/security/groupcert.h"
#include "proxylib/security/signedmessage.h"
#include "servgate/acl.h"
#include "servgate/servgate_err.h"

#include <string>
#include <string_view>
#include <unordered_set>

namespace kavo::servgate {

// Hashes texts and the views of texts alike, so a look-up by a
// std::string_view allocates nothing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// A producer's query list: the names it offers, exact text.
class QueryList {
 public:
  bool contains(std::string_view name) const {
    return names_.find(name) != names_.end();
  }
  void add(std::string name) { names_.insert(std::move(name)); }
  size_t size() const { return names_.size(); }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

 private:
  std::unordered_set<std::string, TextHash, std::equal_to<>> names_;
};

}  // namespace kavo::servgate

extern "C" {

typedef struct POCO_st POCO;
typedef struct PODA_st PODA;

// Where the producers' branches lie, relative to the configuration root.
#define POCO_PRODUCERS_BRANCH TREEPATH_PRODUCERS
#define POCO_SEAL_LOCAL_ACTIVE TREEPATH_SEAL_LOCAL_ACTIVE
#define POCO_SEAL_LOCAL_CERT TREEPATH_SEAL_LOCAL_CERT
#define POCO_SEAL_GLOBAL_CERT "proxy/logging/seal_global_cert"

// Roles of a producer ("role").
#define PODA_ROLE_MASTER 0
#define PODA_ROLE_SLAVE 1

// ---- the configuration ----

// Reads everything under config_root (the configuration tree's root path)
// with the master password, which is not kept.  The new configuration is
// also the daemon's one (the one POCO_verifyPeerCert,
// POCO_verifyGroupCertificate and the seal-certificate pushes use) until
// another is made or it is freed.  Null with the failure queued.
POCO *POCO_new(const char *config_root, const char *password);
// Re-reads everything under the configuration's mutex; 1/0.  A failure
// leaves the configuration partly replaced (the daemon then stops).
int POCO_refresh(POCO *config, const char *config_root, const char *password);
// Drops the table's reference on every record and frees the rest; null is
// ignored.
void POCO_free(POCO *config);

// A new counted reference to the record of that name (compared in lower
// case, as records are stored), or null (nothing queued when there is
// none).  Free it with PODA_free.
PODA *POCO_getProducer(POCO *config, const char *name);
// The configuration the record was loaded into (borrowed; null for a record
// made alone).
POCO *PODA_peekConfiguration(PODA *record);
// 1 when name (lower-cased) is a branch that failed to load, else 0.
int POCO_isIgnoredProducer(POCO *config, const char *name);
// The number of records loaded (for the daemon's start-up message).
int POCO_producerCount(POCO *config);

// 0 when cert verifies against the daemon's CA certificates, else the
// X.509 verify error number; X509_V_ERR_APPLICATION_VERIFICATION for a
// null certificate or when there is no configuration.
int POCO_verifyPeerCert(X509 *cert);
// 1 when the first group certificate whose issuer is one of the CA
// certificates proves that org belongs to group; else 0 with
// VERIFY_GROUP_CERTIFICATE "bad group certificate" or "cannot find
// certificate issuer" (error data "group=" group "consumer=" org).
int POCO_verifyGroupCertificate(const STACK_OF(GROUPCERT) * certs,
                                const char *group, const char *org);
// Push a copy of the global / local seal certificate onto the stack; 1/0.
// Without a local seal certificate nothing is pushed and the result is 1.
int POCO_pushGlobalSealCert(STACK_OF(X509) * stack);
int POCO_pushLocalSealCert(STACK_OF(X509) * stack);

// ---- records ----

// A record read from the producer's branch (tree positioned there, read
// lock held by the caller; config_root is the tree's root, where the
// certificates and the adapter settings are read) with one reference; null
// with the failure queued.  The record's server TLS context is made here,
// once, with a session id context of the producer's own.
PODA *PODA_new(KTree *tree, const char *config_root, const char *password);
// One more reference; null for null.
PODA *PODA_ref(PODA *record);
// Drops one reference; the last frees the record.  Null is ignored.
void PODA_free(PODA *record);
// The number of references (for tests and diagnosis).
uint64_t PODA_refCount(PODA *record);

// Accessors; -1 (or null) for a null record.
int PODA_getConsumerTimeout(PODA *record);
// The lower-case name itself (it never changes); borrowed.
const char *PODA_peekMyName(const PODA *record);
// A copy freed with OPENSSL_free.
char *PODA_getMyName(PODA *record);
// 1 when name is byte-equal to the record's name, else 0.
int PODA_isMyName(PODA *record, const char *name);
int PODA_transformEnabled(PODA *record);
int PODA_getRole(PODA *record);
int PODA_isSlave(PODA *record);
// The adapter URL "scheme://address:port/uri" and the schema URL (null when
// "schema_uri" is not set); copies freed with OPENSSL_free.
char *PODA_getAdapterUrl(PODA *record);
char *PODA_getSchemaUrl(PODA *record);

// Replaces the record's three ACLs and its query list (taking ownership of
// the new ones, freeing the old ones) under the record's mutex, so that
// concurrent checks see either the old set or the new one.  For the ACL
// synchronisation of a slave; null arguments are a programming error.
void PODA_replaceAcls(PODA *record, ACL *user, ACL *group, ACL *seal,
                      kavo::servgate::QueryList *queries);

// The set of the names in "query_list" of the branch the tree is at (a
// name listed twice is one member; empty lines skipped), or null when the
// field cannot be read.  Free it with PODA_freeQueryList.
kavo::servgate::QueryList *loadQueryListHash(KTree *tree);
void PODA_freeQueryList(kavo::servgate::QueryList *queries);

// A server TLS filter (the record's context) pushed on the socket BIO,
// handshake started, or null (PODA_GET_CONNECTION_BIO "cannot create
// dlbio"; the socket BIO stays the caller's).  *ctx_out (may be null)
// receives the context, borrowed from the record.
BIO *PODA_createSSLBIO(PODA *record, BIO *socket_bio, SSL_CTX **ctx_out);
// Signs with the record's key and certificate and SHA-1; 1/0
// (PODA_SIGN_MESSAGE "cannot sign query response").
int PODA_signMessage(PODA *record, SIGM *message);

}  // extern "C"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/ptr.h"
#include "proxylib/transport/adapter.h"
#include "proxylib/transport/ssl_utils.h"

// The record itself, for the record's own modules (access checks and
// meta-services); everyone else goes through the functions above.  Every
// field but the ACLs and the query list is fixed once the record is made;
// those two are swapped by PODA_replaceAcls and read under `mutex`.
struct PODA_st {
  std::mutex mutex;
  std::atomic<uint64_t> references{1};
  std::string name;         // lower case
  std::string config_root;  // the tree the record was read from
  POCO *owner = nullptr;    // the configuration serving it; null in tests
  int consumer_timeout = 0;
  int role = PODA_ROLE_MASTER;
  int transform = 0;
  kavo::X509Ptr certificate;
  kavo::PKeyPtr key;
  kavo::PKeyPtr ca_key;
  kavo::Ptr<APO, APO_free> adapter;
  std::string adapter_url;
  std::string schema_url;  // empty: none
  kavo::acl::AclPtr user_acl;
  kavo::acl::AclPtr group_acl;
  kavo::acl::AclPtr seal_acl;
  std::unique_ptr<kavo::servgate::QueryList> queries;
  // The peer check reached through the TLS context's slot 0; it lives as
  // long as the context, which the record owns.
  VerifyHook peer_check{};
  kavo::SslCtxPtr tls;
};

#endif
