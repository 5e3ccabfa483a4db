// dhpost: keeps the security server's DH private key for partner
// encryption in the configuration tree (making one when there is none) and
// posts the public key with the organisations' signatures to the central
// servers, which publish it in the directory.  The post is plain HTTP, as
// the central key intake speaks it: the message is public keys and
// signatures, which the intake checks.
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/digest.h"
#include "core/dns_client.h"
#include "core/dynwarning.h"
#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/pairseal2.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/utilities.h"
#include "dhpost/keymsg.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/startup.h"
#include "proxylib/transport/adapter.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/http_client.h"
#include "proxylib/transport/proxy_certs.h"

namespace {

constexpr char kPrivKeyBranch[] = "common";
constexpr char kPrivKeyField[] = "monitor_privkey";
constexpr char kPushrelayPid[] = "/var/run/pushrelay.pid";
constexpr char kPushrelayName[] = "pushrelay";
constexpr int kPostSeconds = 60;

using Text = kavo::OpenSSLPtr<char>;

// Our writes go under the tree's write lock (kavo::TreeLock), so that
// pwchange re-encrypting the tree, or another dhpost, never interleaves
// with them.
struct KeySender {
  kavo::KeyMessagePtr message;
  std::vector<std::string> queued;  // SHA-1 digest texts sent
  kavo::KTreePtr root;
  kavo::KTreePtr registered;
  bool published = false;
  std::vector<std::string> directoryOrgs;
};

bool listed(const std::vector<std::string> &names, const char *name) {
  for (const auto &n : names)
    if (n == name) return true;
  return false;
}

int KS_addSingleCert(KeySender &ks, EVP_PKEY *key, X509 *cert,
                     const char *organisation, char role) {
  Text digest(CERT_hex_digest(cert, EVP_sha1()));
  if (!digest)
    return LOG_lineStack(LOG_ALERT, "Cannot calculate hash of certificate"), -1;
  if (ks.published && listed(ks.directoryOrgs, organisation) &&
      KTREE_fieldExists(ks.registered.get(), digest.get()))
    return 0;
  if (KEYMSG_add(ks.message.get(), key, EVP_sha512(), cert, role,
                 organisation) != 0)
    return -1;
  ks.queued.emplace_back(digest.get());
  return 0;
}

// The entries of one key generation's certificates, current directory
// then new directory; missing certificates are no error.
int add_generation(KeySender &ks, KTree *root, EVP_PKEY *key,
                   const char *organisation, char role, int next) {
  for (int new_set : {0, 1}) {
    kavo::X509Ptr cert(
        readOrgCert(root, organisation, role == 'C', next, new_set));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    if (KS_addSingleCert(ks, key, cert.get(), organisation, role) != 0)
      return -1;
  }
  return 0;
}

int KS_loadOrgType(KeySender &ks, const char *branch, char role) {
  kavo::KTreePtr root = kavo::ktree_open_root();
  kavo::KTreePtr tree = kavo::ktree_open_root();
  if (!root || !tree)
    return LOG_lineStack(LOG_ALERT, "Cannot open configuration"), -1;
  if (!KTREE_forward(tree.get(), branch)) {
    ERR_clear_error();
    return 0;
  }
  kavo::KTreeStringList orgs(KTREE_getFileList(tree.get()));
  if (!orgs)
    return LOG_lineStack(LOG_ALERT, "Cannot get list of organizations"), -1;
  for (int i = 0; i < sk_OPENSSL_STRING_num(orgs.get()); ++i) {
    const char *org = sk_OPENSSL_STRING_value(orgs.get(), i);
    if (!KTREE_forward(tree.get(), org))
      return LOG_lineStack(LOG_ALERT, "Cannot read organization's data"), -1;
    kavo::SecretStr password(UTIL_globalStringRead());
    if (!password) return LOG_lineStack(LOG_ALERT, "Password not entered"), -1;
    const struct {
      const char *field;
      int next;
    } generations[] = {{"current_key", 0}, {"new_key", 1}};
    for (const auto &g : generations) {
      kavo::PKeyPtr key(KTREE_readKey(tree.get(), g.field, password.get()));
      if (!key) {
        ERR_clear_error();
        continue;
      }
      if (add_generation(ks, root.get(), key.get(), org, role, g.next) != 0)
        return -1;
    }
    if (!KTREE_back(tree.get()))
      return LOG_lineStack(LOG_ALERT, "Cannot read organization's data"), -1;
  }
  return 0;
}

// Moves the handle into the branch of registered certificates, creating it
// under the write lock when it is missing.
bool open_registered(KTree *tree) {
  if (!KTREE_branchExists(tree, TREEPATH_REGISTERED_CERTS)) {
    kavo::TreeLock lock(tree, kavo::TreeLock::kWrite);
    if (!lock || (!KTREE_branchExists(tree, TREEPATH_REGISTERED_CERTS) &&
                  !KTREE_createBranch(tree, TREEPATH_REGISTERED_CERTS)))
      return false;
  }
  return KTREE_forward(tree, TREEPATH_REGISTERED_CERTS) != 0;
}

std::unique_ptr<KeySender> KS_new(const char *private_key) {
  auto ks = std::make_unique<KeySender>();
  Text public_key(getPublicKey(private_key));
  Text name(public_key ? PAIRSEAL2_keyname_md5(public_key.get()) : nullptr);
  if (!name)
    return LOG_lineStack(LOG_ALERT, "Cannot extract key name"), nullptr;

  Text listed_key(DNS_getDHkeyByHash(name.get()));
  ks->published = listed_key && strcmp(listed_key.get(), public_key.get()) == 0;
  ERR_clear_error();
  if (ks->published) {
    kavo::KTreeStringList orgs(DNS_getDHorgByHash(name.get()));
    ERR_clear_error();
    for (int i = 0; orgs && i < sk_OPENSSL_STRING_num(orgs.get()); ++i)
      ks->directoryOrgs.emplace_back(sk_OPENSSL_STRING_value(orgs.get(), i));
  }

  ks->root = kavo::ktree_open_root();
  ks->registered.reset(ks->root ? KTREE_dup(ks->root.get()) : nullptr);
  if (!ks->registered || !open_registered(ks->registered.get()))
    return LOG_lineStack(LOG_ALERT, "Cannot open configuration"), nullptr;

  ks->message.reset(KEYMSG_new(private_key));
  if (!ks->message)
    return LOG_lineStack(LOG_ALERT, "Cannot create key exchange message"),
           nullptr;
  if (KS_loadOrgType(*ks, TREEPATH_PRODUCERS, 'P') != 0 ||
      KS_loadOrgType(*ks, TREEPATH_CONSUMERS, 'C') != 0)
    return nullptr;
  return ks;
}

int sendToCentral(in_addr_t address, const KeyMessage *msg) {
  char ip[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  char url[1000];
  snprintf(url, sizeof url, "http://%s/cgi-bin/dhintake", ip);
  kavo::HttpRequestPtr req(ghttp_request_new());
  if (!req || ghttp_set_uri(req.get(), url) != 0 ||
      ghttp_set_header(req.get(), "Connection", "close") != 0 ||
      ghttp_set_header(req.get(), "Content-Type", "application/octet-stream") !=
          0 ||
      ghttp_set_type(req.get(), ghttp_type_post) != 0 ||
      ghttp_set_body(req.get(),
                     reinterpret_cast<const char *>(KEYMSG_data(msg)),
                     KEYMSG_length(msg)) != 0 ||
      ghttp_set_sync(req.get(), ghttp_async) != 0 ||
      ghttp_prepare(req.get()) != 0)
    return LOG_lineStack(LOG_ALERT, "Cannot prepare HTTP request"), -1;
  if (ghttp_process_async_request(
          req.get(), UTIL_monotonicTime(nullptr) + kPostSeconds, 1) != 1)
    return LOG_lineStack(LOG_ALERT, "Failed to send data to central server"),
           -1;
  const int status = ghttp_status_code(req.get());
  if (status == 200) return 0;
  if (status == 501) return -1;
  const char *reason = ghttp_reason_phrase(req.get());
  LOG_line(LOG_ALERT, "HTTP request failed: %d %s", status,
           reason ? reason : "");
  return -1;
}

int KS_sendMessage(KeySender &ks) {
  if (ks.queued.empty()) return 0;
  kavo::KTreePtr root = kavo::ktree_open_root();
  if (!root) return LOG_line(LOG_ALERT, "Out of memory"), -1;
  kavo::KTreeIPList servers(KTREE_readIPList(root.get(), TREEPATH_DNS_SERVER));
  if (!servers || sk_KTREE_IP_num(servers.get()) == 0)
    return LOG_lineStack(LOG_ALERT,
                         "Cannot read addresses for central servers"),
           -1;
  for (int i = 0; i < sk_KTREE_IP_num(servers.get()); ++i) {
    ERR_clear_error();
    if (sendToCentral(sk_KTREE_IP_value(servers.get(), i)->address,
                      ks.message.get()) == 0)
      return 0;
  }
  return -1;
}

// A record that cannot be written is an error: the run did not do all of
// its job, and the next run sends the same entries again.
int KS_updateConf(KeySender &ks) {
  kavo::TreeLock lock(ks.registered.get(), kavo::TreeLock::kWrite);
  if (!lock) return LOG_lineStack(LOG_ALERT, "Cannot lock configuration"), -1;
  for (const auto &digest : ks.queued)
    if (!KTREE_writeInt(ks.registered.get(), digest.c_str(), 1))
      return LOG_lineStack(LOG_ALERT, "Cannot record registered certificate"),
             -1;
  return 0;
}

int createPidFile() {
  char path[4097];
  if (!UTIL_appendTopDir(path, sizeof path, "/var/run/dhpost.pid"))
    return LOG_lineStack(LOG_ALERT, "UTIL_appendTopDir() failed"), -1;
  if (!UTIL_pidFileCreate(path))
    return LOG_lineStack(LOG_ALERT, "PID file creation failed"), -1;
  return 0;
}

// The process's own name, so that a stale pid file naming some other
// process never gets it a SIGHUP.
bool is_pushrelay(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return comm && std::getline(comm, name) && name == kPushrelayName;
}

void hup_pushrelay() {
  const int pid = UTIL_readPid(kPushrelayPid);
  if (pid < 0) {
    LOG_line(LOG_ALERT, "Cannot read pushrelay pid file to send HUP signal");
    ERR_clear_error();
    return;
  }
  if (pid == 0) return;
  if (!is_pushrelay(pid)) {
    LOG_line(LOG_ALERT, "pushrelay pid file names no pushrelay process");
    return;
  }
  if (kill(pid, SIGHUP) != 0 && errno != ESRCH) {
    LOG_line(LOG_ALERT, "Sending HUP signal to pushrelay failed: %s",
             kavo::err::system_text(errno).c_str());
  }
}

kavo::SecretStr key_failure(const char *text) {
  LOG_lineStack(LOG_ALERT, text);
  LOG_line(LOG_ALERT, "getPrivateKey() failed");
  return nullptr;
}

// The stored key; null with *missing set when the field is absent.
kavo::SecretStr read_private_key(KTree *root, const char *field,
                                 bool *missing) {
  *missing = KTREE_getFileType(root, field) == KTREE_TYPE_MISSING;
  if (*missing) {
    ERR_clear_error();
    return nullptr;
  }
  kavo::SecretStr key(KTREE_readEncString(root, field));
  return key ? std::move(key) : key_failure("Cannot read DH private key");
}

// A new key, stored under the write lock.  Another dhpost may have stored
// one since we looked: then that one is the key.
kavo::SecretStr make_private_key(KTree *root, const char *field) {
  kavo::TreeLock lock(root, kavo::TreeLock::kWrite);
  if (!lock) return key_failure("Cannot lock configuration");
  bool missing = false;
  kavo::SecretStr stored = read_private_key(root, field, &missing);
  if (!missing) return stored;
  kavo::SecretStr key(PAIRSEAL2_generate_key());
  if (!key) return key_failure("Failed to generate DH private key");
  if ((!KTREE_branchExists(root, kPrivKeyBranch) &&
       !KTREE_createBranch(root, kPrivKeyBranch)) ||
      !KTREE_writeEncString(root, field, key.get()))
    return key_failure("Failed to save DH private key");
  return key;
}

// The stored private key, or a new one when the field is absent.  A field
// that is there but cannot be decrypted (no or another master password, a
// damaged field) is an error: replacing it would unpublish the key.
kavo::SecretStr getPrivateKey() {
  kavo::KTreePtr root = kavo::ktree_open_root();
  if (!root) return key_failure("Cannot open configuration");
  const std::string field = std::string(kPrivKeyBranch) + "/" + kPrivKeyField;
  {
    kavo::TreeLock lock(root.get(), kavo::TreeLock::kRead);
    if (!lock) return key_failure("Cannot lock configuration");
    bool missing = false;
    kavo::SecretStr key = read_private_key(root.get(), field.c_str(), &missing);
    if (!missing) return key;
  }
  kavo::SecretStr key = make_private_key(root.get(), field.c_str());
  if (key) hup_pushrelay();
  return key;
}

int run() {
  if (createPidFile() != 0) return 1;
  kavo::SecretStr key = getPrivateKey();
  if (!key) return 1;
  std::unique_ptr<KeySender> ks = KS_new(key.get());
  if (!ks) return LOG_line(LOG_ALERT, "KS_new() failed"), 1;
  if (KS_sendMessage(*ks) != 0)
    return LOG_line(LOG_ALERT, "KS_sendMessage() failed"), 1;
  if (KS_updateConf(*ks) != 0)
    return LOG_line(LOG_ALERT, "KS_updateConf() failed"), 1;
  return 0;
}

}  // namespace

int main() {
  UTIL_initLibrary();
  ERR_load_PROXYLIB_strings();
  ERR_load_MIME_strings();
  LOG_setup("dhpost", 0, LOG_USER);
  const int status = run();
  UTIL_cleanupLibrary();
  return status;
}
