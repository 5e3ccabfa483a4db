/*
 * Reads the configuration tree into a snapshot of CA certificates, seal certificates and producer
 * records, and serves look-ups and certificate checks from it. POCO_new makes the first reading
 * and publishes the configuration in g_daemon_config; POCO_refresh reads a second snapshot and
 * installs it only when the whole reading succeeded. The configuration's mutex guards the
 * snapshot, while a record's own mutex guards the ACLs and query list that PODA_replaceAcls
 * exchanges. Records are reference counted, so one that a request still holds outlives the refresh
 * that drops it from the table.
 */
#include "servgate/producer_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/utilities.h"
#include "proxylib/security/certs.h"
#include "proxylib/transport/cert_verify.h"
#include "proxylib/transport/proxy_certs.h"
#include "proxylib/transport/ssl_session.h"

namespace {

using kavo::servgate::QueryList;
using kavo::servgate::TextHash;

using RecordRef = kavo::Ptr<PODA, PODA_free>;

// Fields of a producer's branch.
constexpr const char *kConsumerTimeout = "consumer_timeout";
constexpr const char *kName = "name";
constexpr const char *kPeerIp = "peerip";
constexpr const char *kPeerPort = "peerport";
constexpr const char *kAdapterUri = "adapter_uri";
constexpr const char *kSchemaUri = "schema_uri";
constexpr const char *kCurrentKey = "current_key";
constexpr const char *kRole = "role";
constexpr const char *kTransform = "transform";

// Consumers' proxies resume TLS sessions from one cache shared by every
// producer; each producer's context gets an id context of its own made
// from this prefix and its name, so a session made with one producer is
// never resumed on another's context (which would skip that producer's
// own certificate check).
constexpr std::string_view kSessionIdPrefix = "chi_proxy:";

// The 0 serves as false in the bool readers below, so a failed step can queue its reason and
// return in one statement.
int fail_config(int reason, kavo::err::Site at = {}) {
  return KAVO_FAIL(0, ERR_PRODUCER_error(PRODUCER_F_READ_CONFIGURATION, reason,
                                         at.file, at.line));
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a signed char gives for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What one reading of the configuration yields; it replaces the
// configuration's fields in one step once everything has been read.
struct Snapshot {
  kavo::X509StackPtr ca_certs;
  // Null while the local seal is not active, which POCO_pushLocalSealCert counts as success.
  kavo::X509Ptr local_seal;
  // Null when it could not be read; the reading goes on with a warning, and
  // POCO_pushGlobalSealCert fails later.
  kavo::X509Ptr global_seal;
  // Keyed by the record's lower-case name, which need not equal the name of its branch. Each entry
  // owns one reference to its record.
  std::unordered_map<std::string, RecordRef, TextHash, std::equal_to<>>
      producers;
  // Branch names, spelled as the tree lists them, of producers whose record could not be loaded.
  std::vector<std::string> ignored;
};

}  // namespace

struct POCO_st {
  // Taken for access to the state once the configuration is published. A refresh holds it for its
  // whole reading, so look-ups may wait that long.
  std::mutex mutex;
  Snapshot state;
};

namespace {

// The daemon's one configuration, for the certificate checks that OpenSSL
// and the access checks call without one.
std::atomic<POCO *> g_daemon_config{nullptr};

// ---- reading a producer's branch ----

bool read_int(KTree *tree, const char *field, int *out, int reason) {
  long value = 0;
  // A long can be wider than an int, so a value such as 2147483648 is refused here instead of
  // being changed by the cast. On failure the output keeps its old value.
  if (!KTREE_readInt(tree, field, &value) || value < INT_MIN || value > INT_MAX)
    return fail_config(reason);
  *out = static_cast<int>(value);
  return true;
}

bool read_int_default(KTree *tree, const char *field, int *out, long def,
                      int reason) {
  long value = 0;
  if (!KTREE_readIntDefault(tree, field, &value, def) || value < INT_MIN ||
      value > INT_MAX)
    return fail_config(reason);
  *out = static_cast<int>(value);
  return true;
}

// The name is used as a path component of the tree (meta-services, ACL
// synchronisation) and in certificate field names: one component only.
bool read_name(KTree *tree, std::string *out) {
  kavo::OpenSSLPtr<char> text(KTREE_readString(tree, kName));
  // The text is checked as stored and lower-cased only afterwards. The lower-case form is what the
  // producer table, the certificate look-up and the session id context use.
  if (!text || !UTIL_isPathComponent(text.get()))
    return fail_config(PRODUCER_R_CANNOT_READ_PROXY_NAME);
  *out = lower(text.get());
  return true;
}

// "scheme://a.b.c.d:port" + uri.
bool read_adapter_address(PODA *record, KTree *tree) {
  in_addr_t address = 0;
  if (!KTREE_readIPNumber(tree, kPeerIp, &address))
    return fail_config(PRODUCER_R_CANNOT_READ_ADAPTER_IP);
  kavo::OpenSSLPtr<char> uri(KTREE_readString(tree, kAdapterUri));
  if (!uri) return fail_config(PRODUCER_R_CANNOT_READ_ADAPTER_URI);
  kavo::OpenSSLPtr<char> schema_uri(KTREE_readString(tree, kSchemaUri));
  // The schema address is optional. Its read error is taken off the queue, schema_url stays empty,
  // and PODA_getSchemaUrl then returns null.
  if (!schema_uri) ERR_clear_error();

  // The adapter must have been made before this call, because its protocol chooses both the scheme
  // and the default port: 80 for HTTP, 443 otherwise.
  bool http = APO_getProtocolType(record->adapter.get()) == APO_PROTOCOL_HTTP;
  const char *scheme = http ? "http" : "https";
  int port = 0;
  if (!read_int_default(tree, kPeerPort, &port, http ? 80 : 443,
                        PRODUCER_R_CANNOT_LOAD_ADAPTER_CONF))
    return false;
  // read_int_default checks only the range of an int, so 0 and 65536 get this far and are refused
  // here.
  if (port < 1 || port > 65535)
    return fail_config(PRODUCER_R_CANNOT_LOAD_ADAPTER_CONF);

  char dotted[INET_ADDRSTRLEN] = {0};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, dotted, sizeof dotted);
  std::string base =
      std::string(scheme) + "://" + dotted + ":" + std::to_string(port);
  record->adapter_url = base + uri.get();
  if (schema_uri) {
    std::string path = schema_uri.get();
    // One trailing slash is dropped, so a path of "/" leaves just the base address.
    if (!path.empty() && path.back() == '/') path.pop_back();
    record->schema_url = base + path;
  }
  return true;
}

// The certificate and the CA key lie under the root, read through a handle
// of their own (the caller's read lock covers the whole tree).
bool read_certificates(PODA *record, const char *config_root) {
  kavo::KTreePtr root(KTREE_new(config_root));
  if (!root) return fail_config(PRODUCER_R_CANNOT_LOAD_CERTIFICATE);
  const char *name = record->name.c_str();
  record->certificate.reset(readOrgCert(root.get(), name, 0, 0, 0));
  // The second try differs from the first only in its last argument. The first error is cleared so
  // that a success on the second try leaves no stale entry in the queue.
  if (!record->certificate) {
    ERR_clear_error();
    record->certificate.reset(readOrgCert(root.get(), name, 0, 0, 1));
  }
  if (!record->certificate)
    return fail_config(PRODUCER_R_CANNOT_LOAD_CERTIFICATE);
  record->ca_key.reset(
      KTREE_readCertPubKey(root.get(), PROXY_CERTS_CURRENT_CA));
  if (!record->ca_key) return fail_config(PRODUCER_R_CANNOT_LOAD_CA_KEY);
  return true;
}

bool read_acls(PODA *record, KTree *tree) {
  // The three ACLs and the query list are all needed. If one fails, the record fails, and
  // load_producer ignores the producer rather than serve it with part of its access rules.
  record->user_acl.reset(ACL_openUser(tree));
  if (!record->user_acl) return fail_config(PRODUCER_R_CANNOT_READ_ACL);
  record->group_acl.reset(ACL_openGroup(tree));
  if (!record->group_acl) return fail_config(PRODUCER_R_CANNOT_READ_GACL);
  record->seal_acl.reset(ACL_openSeal(tree));
  if (!record->seal_acl) return fail_config(PRODUCER_R_CANNOT_READ_SACL);
  record->queries.reset(loadQueryListHash(tree));
  if (!record->queries) return fail_config(PRODUCER_R_CANNOT_READ_QUERY_LIST);
  return true;
}

// Looks the configuration up at the time of the check, so even the context of an older record is
// checked against the CA certificates of the latest reading.
int verify_peer_hook(X509 *cert, void *) { return POCO_verifyPeerCert(cert); }

// The producer's server TLS context, made once per record: making a
// context and parsing its key per connection is costly under OpenSSL 3.
bool make_tls_context(PODA *record) {
  kavo::SslCtxPtr ctx(
      UTIL_createServerSSL(record->certificate.get(), record->key.get()));
  if (!ctx)
    return KAVO_FAIL(false, PRODUCERerr(PRODUCER_F_CREATE_SERVER_SSL,
                                        PRODUCER_R_CANNOT_CREATE_SSL_CONTEXT));
  // The context keeps only a pointer to this field, so the field lives in the record beside the
  // context and not on the stack.
  record->peer_check = {verify_peer_hook, nullptr};
  SSL_CTX_set_ex_data(ctx.get(), UTIL_VERIFY_HOOK_INDEX, &record->peer_check);

  std::string id(kSessionIdPrefix);
  id += record->name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  static_assert(sizeof digest <= SSL_MAX_SID_CTX_LENGTH);
  // OpenSSL accepts at most 32 bytes of id context and the prefix takes 10 of them, so a name
  // longer than 22 bytes would not fit. The digest is 32 bytes for a name of any length.
  SHA256(reinterpret_cast<const unsigned char *>(id.data()), id.size(), digest);
  if (!SSL_CTX_set_session_id_context(ctx.get(), digest, sizeof digest))
    return KAVO_FAIL(false,
                     PRODUCERerr(PRODUCER_F_CREATE_SERVER_SSL,
                                 PRODUCER_R_CANNOT_SET_SESSION_ID_CONTEXT));
  use_producer_session_cache(ctx.get());
  // The record receives the context only when it is fully set up; on the earlier returns the local
  // wrapper frees it.
  record->tls = std::move(ctx);
  return true;
}

bool read_record(PODA *record, KTree *tree, const char *config_root,
                 const char *password) {
  record->config_root = config_root;
  // The steps below depend on each other. The name is needed for the adapter, the certificate and
  // the session id context, the adapter for the address, and the certificate and key for the TLS
  // context, which is therefore made last.
  if (!read_int(tree, kConsumerTimeout, &record->consumer_timeout,
                PRODUCER_R_CANNOT_LOAD_CONSUMER_TIMEOUT) ||
      !read_name(tree, &record->name))
    return false;
  record->adapter.reset(APO_new(config_root, record->name.c_str(), nullptr));
  if (!record->adapter) return fail_config(PRODUCER_R_CANNOT_LOAD_ADAPTER_CONF);
  if (!read_adapter_address(record, tree) ||
      !read_certificates(record, config_root))
    return false;
  record->key.reset(KTREE_readKey(tree, kCurrentKey, password));
  if (!record->key) return fail_config(PRODUCER_R_CANNOT_LOAD_KEY);
  return read_acls(record, tree) &&
         read_int_default(tree, kRole, &record->role, 0,
                          PRODUCER_R_CANNOT_READ_ROLE) &&
         read_int_default(tree, kTransform, &record->transform, 0,
                          PRODUCER_R_CANNOT_READ_TRANSFORM) &&
         make_tls_context(record);
}

// ---- reading the whole configuration ----

bool read_seal_certificates(KTree *tree, Snapshot *out) {
  long active = 0;
  if (!KTREE_readIntDefault(tree, POCO_SEAL_LOCAL_ACTIVE, &active, 0))
    return fail_config(PRODUCER_R_CANNOT_LOAD_LOCAL_SEAL_STATUS);
  // An active local seal must have a readable certificate, or the whole reading fails. While it is
  // inactive, the certificate is not looked for.
  if (active) {
    out->local_seal.reset(KTREE_readCert(tree, POCO_SEAL_LOCAL_CERT));
    if (!out->local_seal)
      return fail_config(PRODUCER_R_CANNOT_LOAD_LOCAL_SEAL_CERT);
  }
  out->global_seal.reset(KTREE_readCert(tree, POCO_SEAL_GLOBAL_CERT));
  // The global seal certificate may be absent. The error is logged first and cleared afterwards,
  // so that later failures do not carry it along.
  if (!out->global_seal) {
    LOG_lineStack(LOG_WARNING, "Cannot load global seal certificate");
    ERR_clear_error();
  }
  return true;
}

int fail_producers(int reason, kavo::err::Site at = {}) {
  return KAVO_FAIL(0, ERR_PRODUCER_error(PRODUCER_F_LOAD_PRODUCERS, reason,
                                         at.file, at.line));
}

// One entry of the producers' branch: a record, or a name to ignore.
void load_producer(KTree *tree, const char *entry, const char *config_root,
                   const char *password, Snapshot *out) {
  // The fields are read from where the handle stands, so the caller must have stepped into the
  // entry's branch already.
  RecordRef record(PODA_new(tree, config_root, password));
  // One bad producer does not stop the others: the error is logged, then cleared, and the branch
  // name is kept for POCO_isIgnoredProducer.
  if (!record) {
    LOG_lineStack(LOG_WARNING, "Warning: cannot load producer info");
    LOG_line(LOG_WARNING, "Ignoring producer %s", entry);
    ERR_clear_error();
    out->ignored.emplace_back(entry);
    return;
  }
  // Two branches naming one producer: the one read last serves, as a
  // table insert would have it; the earlier record is released here.
  std::string name = record->name;
  // The key was copied beforehand because this same call moves away the record that holds the
  // name.
  out->producers.insert_or_assign(std::move(name), std::move(record));
}

bool load_producers(KTree *tree, const char *config_root, const char *password,
                    Snapshot *out) {
  int type = KTREE_getFileType(tree, POCO_PRODUCERS_BRANCH);
  if (type == KTREE_TYPE_ERROR)
    return fail_producers(PRODUCER_R_CANNOT_GET_PRODUCER_LIST);
  // A tree without this branch is a valid configuration with no producers; only an error in asking
  // for the type fails the reading.
  if (type != KTREE_TYPE_BRANCH)
    return LOG_line(LOG_INFO, "No producers configured"), true;
  // The handle is not moved back out of this branch at the end, so whatever is read from the top
  // of the tree must be read before this function runs.
  if (!KTREE_forward(tree, POCO_PRODUCERS_BRANCH))
    return fail_producers(PRODUCER_R_CANNOT_GET_PRODUCER_LIST);
  kavo::KTreeStringList entries(KTREE_getFileList(tree));
  if (!entries) return fail_producers(PRODUCER_R_CANNOT_GET_PRODUCER_LIST);
  int count = sk_OPENSSL_STRING_num(entries.get());
  for (int i = 0; i < count; i++) {
    const char *entry = sk_OPENSSL_STRING_value(entries.get(), i);
    // A listed entry that cannot be entered fails the whole reading, while one that is entered but
    // does not load is merely ignored.
    if (!KTREE_forward(tree, entry))
      return fail_producers(PRODUCER_R_CANNOT_LOAD_PRODUCER_INFO);
    load_producer(tree, entry, config_root, password, out);
    // Returns to the producers' branch, because the next entry's name is relative to it.
    KTREE_back(tree);
  }
  if (count == 0) LOG_line(LOG_INFO, "No producers configured");
  return true;
}

bool read_configuration(const char *config_root, const char *password,
                        Snapshot *out) {
  kavo::KTreePtr tree(KTREE_new(config_root));
  if (!tree) return fail_config(PRODUCER_R_CANNOT_OPEN_CONFIGURATION);
  // One read lock spans the certificates and the producers, so that the parts of a snapshot belong
  // together.
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock) return fail_config(PRODUCER_R_CANNOT_LOCK_CONFIGURATION);
  // The seal and CA certificates come first because load_producers leaves the handle inside the
  // producers' branch.
  if (!read_seal_certificates(tree.get(), out)) return false;
  out->ca_certs.reset(readCACerts(tree.get()));
  if (!out->ca_certs) return fail_config(PRODUCER_R_CANNOT_READ_CA_CERTS);
  if (!load_producers(tree.get(), config_root, password, out)) return false;
  // Unlocked by hand to learn whether it worked: a failed unlock rejects the reading even though
  // everything was read.
  if (!lock.unlock())
    return fail_config(PRODUCER_R_CANNOT_UNLOCK_CONFIGURATION);
  return true;
}

// Null until a POCO_new has succeeded, and again once that configuration is freed, so callers must
// test it.
POCO *daemon_config() { return g_daemon_config.load(); }

int push_copy(X509 *cert, STACK_OF(X509) * stack, int function,
              kavo::err::Site at = {}) {
  kavo::X509Ptr copy(X509_dup(cert));
  if (!copy)
    return KAVO_FAIL(
        0, ERR_PRODUCER_error(function, PRODUCER_R_CANNOT_DUPLICATE_CERTIFICATE,
                              at.file, at.line));
  if (!sk_X509_push(stack, copy.get()))
    return KAVO_FAIL(0, ERR_PRODUCER_error(function, PRODUCER_R_MALLOC_FAILURE,
                                           at.file, at.line));
  // The stack owns the copy from the successful push on, so the wrapper lets go only here. After a
  // failed push it still frees the copy.
  copy.release();
  return 1;
}

// The records learn the configuration that serves them, so that an ACL
// synchronisation finds the current record of its producer.
void adopt_records(POCO *config, Snapshot &snapshot) {
  // A plain pointer that holds nothing alive. It is set before the snapshot becomes visible, so no
  // look-up returns a record without it.
  for (auto &entry : snapshot.producers) entry.second->owner = config;
}

}  // namespace

// ---- the configuration ----

POCO *POCO_new(const char *config_root, const char *password) {
  KAVO_REQUIRE("POCO_new", config_root != nullptr);
  // Must come before the reading, because the TLS context of each record joins this cache while
  // the record is being made.
  init_producer_session_cache();
  auto config = std::unique_ptr<POCO>(new (std::nothrow) POCO);
  if (!config)
    return KAVO_FAIL(nullptr,
                     PRODUCERerr(PRODUCER_F_POCO_NEW, ERR_R_MALLOC_FAILURE));
  // No lock is needed, since nobody else has the pointer yet. A failure returns before the store
  // below, so a configuration published earlier stays in place.
  if (!read_configuration(config_root, password, &config->state))
    return nullptr;
  adopt_records(config.get(), config->state);
  // A later POCO_new overwrites this pointer, and the certificate checks then follow the newer
  // configuration.
  g_daemon_config.store(config.get());
  return config.release();
}

int POCO_refresh(POCO *config, const char *config_root, const char *password) {
  KAVO_REQUIRE("POCO_refresh", config && config_root);
  // The re-read runs under the mutex, directory look-ups of the adapter
  // settings included: request threads wait rather than see a half-read
  // configuration.
  std::lock_guard<std::mutex> guard(config->mutex);
  // The reading goes into a snapshot of its own, so a failure returns 0 and the running
  // configuration stays as it was.
  Snapshot fresh;
  if (!read_configuration(config_root, password, &fresh)) return 0;
  adopt_records(config, fresh);
  // The table's references drop here; records that requests hold live on
  // until their last reference goes.
  config->state = std::move(fresh);
  return 1;
}

void POCO_free(POCO *config) {
  if (!config) return;
  POCO *expected = config;
  // Clears the pointer only while it still names this configuration, and does so before the
  // delete. A newer configuration stored in the meantime stays published. The separate variable is
  // needed because a failed exchange writes the current value into it.
  g_daemon_config.compare_exchange_strong(expected, nullptr);
  delete config;
}

// Lends the pointer without taking ownership. The record must not be null here, unlike in the
// getters below.
POCO *PODA_peekConfiguration(PODA *record) { return record->owner; }

PODA *POCO_getProducer(POCO *config, const char *name) {
  if (!config || !name) return nullptr;
  // The table's keys are lower-case, so "Tax" and "tax" find the same record.
  std::string key = lower(name);
  std::lock_guard<std::mutex> guard(config->mutex);
  auto it = config->state.producers.find(key);
  if (it == config->state.producers.end()) return nullptr;
  // The reference is taken while the mutex is held; otherwise a refresh could free the record
  // between the look-up and the count. The caller gives it back with PODA_free.
  return PODA_ref(it->second.get());
}

int POCO_isIgnoredProducer(POCO *config, const char *name) {
  if (!config || !name) return 0;
  // Text equality, as the entries were listed: the answer to a preamble
  // tells an ignored producer from an unknown one only for its exact name.
  std::lock_guard<std::mutex> guard(config->mutex);
  const auto &ignored = config->state.ignored;
  return std::find(ignored.begin(), ignored.end(), std::string_view(name)) !=
         ignored.end();
}

int POCO_producerCount(POCO *config) {
  if (!config) return 0;
  std::lock_guard<std::mutex> guard(config->mutex);
  // Ignored entries are not counted, and two branches that name the same producer count once.
  return static_cast<int>(config->state.producers.size());
}

int POCO_verifyPeerCert(X509 *cert) {
  POCO *config = daemon_config();
  // Without a certificate or a configuration the result is an OpenSSL error code and not 0,
  // because 0 is X509_V_OK and would mean acceptance.
  if (!cert || !config) return X509_V_ERR_APPLICATION_VERIFICATION;
  // Held during the whole verification, because a refresh would otherwise free the CA stack while
  // it is in use.
  std::lock_guard<std::mutex> guard(config->mutex);
  return verifyWithCACerts(cert, config->state.ca_certs.get());
}

int POCO_verifyGroupCertificate(const STACK_OF(GROUPCERT) * certs,
                                const char *group, const char *org) {
  KAVO_REQUIRE("POCO_verifyGroupCertificate", group && org);
  POCO *config = daemon_config();
  auto fail = [&](int reason, kavo::err::Site at = {}) {
    return KAVO_FAIL(0,
                     ERR_PRODUCER_error(PRODUCER_F_VERIFY_GROUP_CERTIFICATE,
                                        reason, at.file, at.line),
                     KAVO_DATA("group=", group, "consumer=", org));
  };
  if (!config) return fail(PRODUCER_R_CANNOT_FIND_CERTIFICATE_ISSUER);
  std::lock_guard<std::mutex> guard(config->mutex);
  // For a null or empty list the count is -1 or 0, so the loop is skipped and the call ends with
  // the missing-issuer failure.
  for (int i = 0; i < sk_GROUPCERT_num(certs); i++) {
    const GROUPCERT *gc = sk_GROUPCERT_value(certs, i);
    X509 *issuer = CERT_findByKeyIdentifier(config->state.ca_certs.get(),
                                            gc->keyIdentifier);
    // Certificates of unknown issuers are passed over. If the first of three has an unknown issuer
    // and the second a known one but a bad signature, the call fails at the second and the third
    // is not tried.
    if (!issuer) continue;
    // The first certificate with a known issuer decides.
    EVP_PKEY *key = X509_get0_pubkey(issuer);
    if (!key) return 0;
    if (GROUPCERT_verifyMemberSignature(key, group, org, gc->signature,
                                        gc->signatureLength) == 1)
      return 1;
    return fail(PRODUCER_R_BAD_GROUP_CERTIFICATE);
  }
  // Drops what the look-ups may have queued, so that the missing issuer is the error reported.
  ERR_clear_error();
  return fail(PRODUCER_R_CANNOT_FIND_CERTIFICATE_ISSUER);
}

int POCO_pushGlobalSealCert(STACK_OF(X509) * stack) {
  KAVO_REQUIRE("POCO_pushGlobalSealCert", stack != nullptr);
  POCO *config = daemon_config();
  if (!config)
    return KAVO_FAIL(
        0, PRODUCERerr(PRODUCER_F_POCO_PUSH_GLOBAL_SEAL_CERT,
                       PRODUCER_R_GLOBAL_SEAL_CERTIFICATE_IS_MISSING));
  std::lock_guard<std::mutex> guard(config->mutex);
  X509 *cert = config->state.global_seal.get();
  // Unlike the local seal certificate, a missing global one is a failure for the caller.
  if (!cert)
    return KAVO_FAIL(
        0, PRODUCERerr(PRODUCER_F_POCO_PUSH_GLOBAL_SEAL_CERT,
                       PRODUCER_R_GLOBAL_SEAL_CERTIFICATE_IS_MISSING));
  return push_copy(cert, stack, PRODUCER_F_POCO_PUSH_GLOBAL_SEAL_CERT);
}

int POCO_pushLocalSealCert(STACK_OF(X509) * stack) {
  KAVO_REQUIRE("POCO_pushLocalSealCert", stack != nullptr);
  POCO *config = daemon_config();
  if (!config) return 1;
  std::lock_guard<std::mutex> guard(config->mutex);
  X509 *cert = config->state.local_seal.get();
  // No local seal certificate means that there is nothing to add, so the stack is left alone and
  // the call succeeds. Callers cannot tell from the 1 whether one was pushed.
  if (!cert) return 1;
  return push_copy(cert, stack, PRODUCER_F_POCO_PUSH_LOCAL_SEAL_CERT);
}

// ---- records ----

PODA *PODA_new(KTree *tree, const char *config_root, const char *password) {
  KAVO_REQUIRE("PODA_new", tree && config_root);
  RecordRef record(new (std::nothrow) PODA);
  if (!record)
    return KAVO_FAIL(nullptr,
                     PRODUCERerr(PRODUCER_F_PODA_OPEN, ERR_R_MALLOC_FAILURE));
  // On failure the wrapper frees the partly read record through PODA_free. On success its
  // reference passes to the caller.
  if (!read_record(record.get(), tree, config_root, password)) return nullptr;
  return record.release();
}

PODA *PODA_ref(PODA *record) {
  if (!record) return nullptr;
  // Relaxed order is enough, because the caller must already hold a reference or, as in
  // POCO_getProducer, the mutex that keeps the table's reference alive.
  record->references.fetch_add(1, std::memory_order_relaxed);
  return record;
}

void PODA_free(PODA *record) {
  if (!record) return;
  // fetch_sub gives the count before the subtraction: with two references the first call sees 2
  // and leaves the record, the second sees 1 and deletes it. The acquire-release order lets the
  // deleting thread see what the others wrote before they let go.
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete record;
}

uint64_t PODA_refCount(PODA *record) {
  // A momentary value: other threads may change the count before the caller looks at it.
  return record ? record->references.load() : 0;
}

int PODA_getConsumerTimeout(PODA *record) {
  return record ? record->consumer_timeout : -1;
}

const char *PODA_peekMyName(const PODA *record) {
  // Points into the record and is valid only while the caller keeps a reference; PODA_getMyName
  // gives a copy that the caller frees with OPENSSL_free.
  return record ? record->name.c_str() : nullptr;
}

char *PODA_getMyName(PODA *record) {
  return record ? OPENSSL_strdup(record->name.c_str()) : nullptr;
}

int PODA_isMyName(PODA *record, const char *name) {
  if (!record || !name) return -1;
  // The comparison is exact and the stored name is lower-case, so "Tax" does not match a record
  // named "tax". A null argument gives -1, so test the result against 1 and not for being
  // non-zero.
  return record->name == name ? 1 : 0;
}

int PODA_transformEnabled(PODA *record) {
  return record ? record->transform : -1;
}

int PODA_getRole(PODA *record) { return record ? record->role : -1; }

int PODA_isSlave(PODA *record) {
  // The -1 for a null record also counts as true in a plain condition, so compare with 1.
  return record ? record->role == PODA_ROLE_SLAVE : -1;
}

char *PODA_getAdapterUrl(PODA *record) {
  return record ? OPENSSL_strdup(record->adapter_url.c_str()) : nullptr;
}

char *PODA_getSchemaUrl(PODA *record) {
  // An empty text means that no schema address was read, and callers get null for it instead of an
  // empty string.
  if (!record || record->schema_url.empty()) return nullptr;
  return OPENSSL_strdup(record->schema_url.c_str());
}

void PODA_replaceAcls(PODA *record, ACL *user, ACL *group, ACL *seal,
                      kavo::servgate::QueryList *queries) {
  KAVO_REQUIRE("PODA_replaceAcls", record && user && group && seal && queries);
  // Ownership of all four arguments passes to these wrappers at once, so the caller must not free
  // them afterwards.
  kavo::acl::AclPtr u(user), g(group), s(seal);
  std::unique_ptr<QueryList> q(queries);
  {
    // The four swaps share one lock, so a reader holding the mutex sees lists from the same set
    // and not a mixture of old and new.
    std::lock_guard<std::mutex> guard(record->mutex);
    record->user_acl.swap(u);
    record->group_acl.swap(g);
    record->seal_acl.swap(s);
    record->queries.swap(q);
  }
  // The old lists are freed here, outside the record's mutex.
}

QueryList *loadQueryListHash(KTree *tree) {
  KAVO_REQUIRE("loadQueryListHash", tree != nullptr);
  kavo::KTreeStringList lines(KTREE_readStringList(tree, ACL_FIELD_QUERY_LIST));
  // An unreadable query list is null here, which read_acls turns into a failed record. A list that
  // was read but has no lines gives an empty QueryList.
  if (!lines) return nullptr;
  auto queries = std::unique_ptr<QueryList>(new (std::nothrow) QueryList);
  if (!queries) return nullptr;
  for (int i = 0; i < sk_OPENSSL_STRING_num(lines.get()); i++)
    queries->add(sk_OPENSSL_STRING_value(lines.get(), i));
  return queries.release();
}

void PODA_freeQueryList(QueryList *queries) { delete queries; }

BIO *PODA_createSSLBIO(PODA *record, BIO *socket_bio, SSL_CTX **ctx_out) {
  KAVO_REQUIRE("PODA_createSSLBIO", record && socket_bio);
  // The context was made with the record; the filter starts in server
  // mode and the handshake completes on the first read.
  BIO *tls = UTIL_createSSLBIO(record->tls.get(), socket_bio, 0);
  if (!tls)
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_PODA_GET_CONNECTION_BIO,
                                          PRODUCER_R_CANNOT_CREATE_DLBIO));
  // The context is only lent: it stays the record's, so the caller must not free it and needs the
  // record for as long as it uses the pointer.
  if (ctx_out) *ctx_out = record->tls.get();
  return tls;
}

int PODA_signMessage(PODA *record, SIGM *message) {
  // The signature uses the record's own key and certificate with a SHA-1 digest. A 0 means that
  // the message was not signed, with the reason queued.
  KAVO_REQUIRE("PODA_signMessage", record && message);
  // The key and certificate never change after the record is made, and
  // OpenSSL signs with one key from many threads: no lock, so answers of
  // one producer are not signed one at a time.
  if (!SIGM_sign(message, record->key.get(), record->certificate.get(),
                 EVP_sha1()))
    return KAVO_FAIL(0, PRODUCERerr(PRODUCER_F_PODA_SIGN_MESSAGE,
                                    PRODUCER_R_CANNOT_SIGN_QUERY_RESPONSE));
  return 1;
}
