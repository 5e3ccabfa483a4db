/*
 * Accepts a producer's access-control lists from a peer bearing the producer's own name and puts
 * them into force on a slave. RECO_syncAcl checks role and peer, then PODA_refreshAcls parses the
 * payload, writes its six blocks to the configuration tree and reloads the lists from there into
 * the producer's current record. After that the AntiDOS list is rebuilt from the tree and
 * reloaded, and SG_exportAcls runs the export. The order matters, as later steps read what earlier
 * ones stored. Steps completed before a failure are not undone.
 */
#include "servgate/acl_sync.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/acl_payload.h"
#include "core/check.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/security/certs.h"
#include "servgate/antidos.h"
#include "servgate/request_env.h"
#include "servgate/servgate_err.h"

using namespace kavo::servgate;

namespace {

using TextPtr = kavo::OpenSSLPtr<char>;
using kavo::acl::AclPtr;

// In the payload's field order.
const int kWriteReasons[ACLPAY_FIELD_COUNT] = {
    PRODUCER_R_CANNOT_WRITE_ACL,           PRODUCER_R_CANNOT_WRITE_GACL,
    PRODUCER_R_CANNOT_WRITE_SACL,          PRODUCER_R_CANNOT_WRITE_QUERY_LIST,
    PRODUCER_R_CANNOT_WRITE_CONSUMER_LIST, PRODUCER_R_CANNOT_WRITE_GROUP_LIST};

int refresh_error(int reason, kavo::err::Site at = {}) {
  return KAVO_FAIL(
      0, ERR_PRODUCER_error(PRODUCER_F_REFRESH_ACLS, reason, at.file, at.line));
}

// A non-negative data value is attached to the error as text, so a make run ending with status 2
// adds "2"; the default of -1 adds nothing.
int export_error(int reason, long data = -1, kavo::err::Site at = {}) {
  ERR_PRODUCER_error(PRODUCER_F_EXPORT_ACL_TO_VEMO, reason, at.file, at.line);
  if (data >= 0) ERR_add_error_data(1, std::to_string(data).c_str());
  return 0;
}

// Stores the six blocks in the producer's branch.
int store_blocks(const char *name, const kavo::aclpay::Fields &fields) {
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return refresh_error(PRODUCER_R_CANNOT_OPEN_CONFIGURATION);
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kWrite);
  if (!lock) return refresh_error(PRODUCER_R_CANNOT_LOCK_CONFIGURATION);
  if (!KTREE_forward(tree.get(), POCO_PRODUCERS_BRANCH) ||
      !KTREE_forward(tree.get(), name)) {
    return refresh_error(PRODUCER_R_CANNOT_WRITE_ACLS);
  }
  // One index serves the payload block, the field name and the failure reason, so the three tables
  // must keep the same order: a failed write at i = 1 reports PRODUCER_R_CANNOT_WRITE_GACL.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!KTREE_writeBinary(tree.get(), ACLPAY_FIELDS[i], fields[i].data(),
                           fields[i].size()))
      return refresh_error(kWriteReasons[i]);
  }
  // Unlocked explicitly because a failed unlock must fail the whole store.
  if (!lock.unlock())
    return refresh_error(PRODUCER_R_CANNOT_UNLOCK_CONFIGURATION);
  return 1;
}

// Reads the three ACLs and the query list back and puts them into the
// producer's current record.
int reload_record(PODA *record) {
  const char *name = PODA_peekMyName(record);
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return refresh_error(PRODUCER_R_CANNOT_OPEN_CONFIGURATION);
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock) return refresh_error(PRODUCER_R_CANNOT_LOCK_CONFIGURATION);
  if (!KTREE_forward(tree.get(), POCO_PRODUCERS_BRANCH) ||
      !KTREE_forward(tree.get(), name)) {
    return refresh_error(PRODUCER_R_CANNOT_READ_ACL);
  }
  // Each list is held by an owner until all have loaded, so an early return frees those already
  // read and leaves the record's lists as they were.
  AclPtr user(ACL_openUser(tree.get()));
  if (!user) return refresh_error(PRODUCER_R_CANNOT_READ_ACL);
  AclPtr group(ACL_openGroup(tree.get()));
  if (!group) return refresh_error(PRODUCER_R_CANNOT_READ_GACL);
  AclPtr seal(ACL_openSeal(tree.get()));
  if (!seal) return refresh_error(PRODUCER_R_CANNOT_READ_SACL);
  // A raw pointer, unlike the three ACLs: each failure exit from here to the handover must free
  // it.
  kavo::servgate::QueryList *queries = loadQueryListHash(tree.get());
  if (!queries) return refresh_error(PRODUCER_R_CANNOT_READ_QUERY_LIST);
  if (!lock.unlock()) {
    PODA_freeQueryList(queries);
    return refresh_error(PRODUCER_R_CANNOT_UNLOCK_CONFIGURATION);
  }
  // The record serving new requests now: a reload since this connection
  // began has replaced the one the connection holds.
  kavo::Ptr<PODA, PODA_free> current(
      POCO_getProducer(PODA_peekConfiguration(record), name));
  if (!current) {
    PODA_freeQueryList(queries);
    return refresh_error(PRODUCER_R_INVALID_PRODUCER);
  }
  // The release calls hand the three ACLs over to the record, so they must not be used here
  // afterwards.
  PODA_replaceAcls(current.get(), user.release(), group.release(),
                   seal.release(), queries);
  return 1;
}

int fail_sync(ProducerRequestContext *ctx, const char *log_text,
              const char *fault_string) {
  // During shutdown the failure is neither logged nor answered; the caller still gets 0.
  if (isShuttingDown()) return 0;
  RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "%s", log_text);
  RECO_writeErrorStack(ctx, "", fault_string);
  return 0;
}

}  // namespace

extern "C" {

int PODA_refreshAcls(PODA *record, const unsigned char *data, size_t length) {
  kavo::aclpay::Fields fields;
  // The whole payload is parsed before the tree is opened, so malformed data changes nothing.
  if (!data || !kavo::aclpay::read(kavo::Cursor(data, length), &fields))
    return refresh_error(PRODUCER_R_INVALID_ACL_DATA);
  const char *name = PODA_peekMyName(record);
  if (!store_blocks(name, fields)) return 0;
  return reload_record(record);
}

int SG_exportAcls(void) {
  char marker[4097];
  char etc_dir[4097];
  if (!UTIL_appendTopDir(marker, sizeof marker, "/etc/vemo_promoted") ||
      !UTIL_appendTopDir(etc_dir, sizeof etc_dir, "/etc/")) {
    return export_error(PRODUCER_R_CANNOT_FORK);
  }
  struct stat st;
  // An existing marker counts as success without running anything.
  if (stat(marker, &st) == 0) return 1;
  // make changes to the -C directory before it reads makefiles, so Makefile.proxy is looked up in
  // etc_dir. The closing null ends the argument list.
  const char *argv[] = {
      "/usr/bin/make",   "-f",   "Makefile.proxy", "-C", etc_dir,
      "vemo-serverconf", nullptr};
  pid_t pid = UTIL_spawn(argv, nullptr, nullptr);
  if (pid < 0) return export_error(PRODUCER_R_CANNOT_FORK);
  int status = 0;
  if (!UTIL_waitChild(pid, SG_EXPORT_TIMEOUT, &status)) return 0;
  if (WIFSIGNALED(status))
    return export_error(PRODUCER_R_SCRIPT_TERMINATED_BY_SIGNAL,
                        WTERMSIG(status));
  // SIGKILL ends even a stopped process, which could not finish by itself.
  if (WIFSTOPPED(status)) {
    kill(pid, SIGKILL);
    return export_error(PRODUCER_R_SCRIPT_STOPPED_BY_SIGNAL, WSTOPSIG(status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return export_error(PRODUCER_R_SCRIPT_RETURNED_ERROR, WEXITSTATUS(status));
  return 1;
}

}  // extern "C"

namespace kavo::servgate {

int RECO_syncAcl(ProducerRequestContext *ctx, const unsigned char *data,
                 size_t length) {
  int slave = PODA_isSlave(ctx->producer);
  if (slave == 0) {
    if (isShuttingDown()) return 0;
    RECO_log(ctx, LOG_WARNING, nullptr, 0, 0,
             "RP: Received unexpected ACL sync message");
    RECO_writeSimpleError(ctx, 0, "Producer is not slave");
    return 0;
  }
  if (slave < 0)
    return fail_sync(ctx, "RP: Failed to check producer role",
                     "Failed to check producer role");
  // Drops errors left by earlier work, so that an error stack written below describes this
  // synchronisation.
  ERR_clear_error();
  if (!ctx->peer_cert) ctx->peer_cert = CHI_getPeerCert(ctx->chi);
  if (!ctx->peer_cert)
    return fail_sync(ctx, "RP: Cannot determine peer certificate",
                     "Cannot determine peer certificate");
  TextPtr peer_name(CERT_get_dnsname(ctx->peer_cert));
  if (!peer_name)
    return fail_sync(ctx, "RP: Cannot get DNS name from peer certificate",
                     "Cannot get DNS name from peer certificate");
  // Lower-cased in place before the comparison, since DNS names do not depend on case.
  UTIL_strToLower(peer_name.get());
  int mine = PODA_isMyName(ctx->producer, peer_name.get());
  if (mine < 0)
    return fail_sync(ctx, "RP: Failed to check peer name",
                     "Failed to check peer name");
  // A foreign peer is turned away before its payload is parsed or stored.
  if (mine == 0) {
    if (isShuttingDown()) return 0;
    RECO_log(ctx, LOG_WARNING, nullptr, 0, 0,
             "RP: Foreign peer '%s' sent ACL sync message", peer_name.get());
    ERR_clear_error();
    RECO_writeErrorStack(ctx, "", "Foreign peer");
    return 0;
  }
  if (!PODA_refreshAcls(ctx->producer, data, length))
    return fail_sync(ctx, "RP: Failed to refresh ACLs",
                     "Failed to refresh ACLs");
  // Collects consumers and groups from the stored ACLs of every producer, not just this one, so
  // the new lists must already be in the tree and its write lock released.
  if (!ADOS_updateConf())
    return fail_sync(ctx, "RP: Failed to update AntiDOS configuration",
                     "Failed to update AntiDOS configuration");
  if (!ADOS_refresh(ctx->env->ados, SG_ANTIDOS_LIST_FIELD))
    return fail_sync(ctx, "RP: Failed to refresh AntiDOS list",
                     "Failed to refresh AntiDOS list");
  // Runs before the answer, so the peer may wait for as long as the export takes.
  if (!SG_exportAcls())
    return fail_sync(ctx, "RP: Failed to export ACL to VEMO",
                     "Failed to export ACL to VEMO");
  // If this write fails, it is only logged, as the answer channel itself has failed; the new lists
  // stay in force.
  if (CHI_write(ctx->chi, CHI_CODE_ACL_SYNC_ANSWER, "", 0) < 0) {
    if (!isShuttingDown())
      RECO_log(ctx, LOG_ALERT, nullptr, 0, 1, "RP: Could not write response");
    return 0;
  }
  return 1;
}

}  // namespace kavo::servgate
