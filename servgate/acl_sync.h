// ACL synchronisation on a slave: a master security server of the same
// producer connects like a consumer and sends, as its first CHI message
// (code 8), the producer's access-control lists and lists; the slave
// stores them, reloads the record's ACLs, rebuilds the AntiDOS address
// list, refreshes the AntiDOS manager, exports the ACLs to the successor
// system and answers code 9.
//
// The payload's format: core/acl_payload.h.
#ifndef KAVO_SERVGATE_ACL_SYNC_H
#define KAVO_SERVGATE_ACL_SYNC_H

#include <stddef.h>

#include "core/tree_paths.h"
#include "servgate/request_context.h"

namespace kavo::servgate {

// 1 after answering code 9, else 0 (a fault or code 1 was answered).
int RECO_syncAcl(ProducerRequestContext *ctx, const unsigned char *data,
                 size_t length);

}  // namespace kavo::servgate

extern "C" {

// The AntiDOS address list, relative to the configuration root.
#define SG_ANTIDOS_LIST_FIELD TREEPATH_ANTIDOS_LIST
// Seconds the export may take before it is killed.
#define SG_EXPORT_TIMEOUT 300

// Stores the payload in the producer's branch, then reloads the ACLs and
// query list of the producer's current record (found by name, so a reload
// since the connection began is not undone).  1/0 (REFRESH_ACLS).
int PODA_refreshAcls(PODA *record, const unsigned char *data, size_t length);

// Runs the export to the successor system unless the marker file under
// the top directory exists; 1/0 (EXPORT_ACL_TO_VEMO).
int SG_exportAcls(void);

}  // extern "C"

#endif
