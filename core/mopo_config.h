// Where the monitoring messages go: the fixed socket paths of the listeners
// (all outside the system) under "var/run" of the top directory, and the
// monitoring stations configured locally in the configuration tree.
#ifndef KAVO_CORE_MOPO_CONFIG_H
#define KAVO_CORE_MOPO_CONFIG_H

#include "core/dns_client.h"
#include "core/ktree.h"

#ifdef __cplusplus
extern "C" {
#endif

// Socket paths, borrowed for the life of the process.  The table is built
// from the top directory on first use (safe when several threads ask at
// once) and never changes afterwards, even when KAVOTOP does.  Null only
// when memory runs out on first use.
const char *MOPO_peekMonitorSocket(void);
const char *MOPO_peekPushrelaySocket(void);
const char *MOPO_peekLocalQuerySocket(void);
const char *MOPO_peekAlerterSocket(void);
const char *MOPO_peekZabbixSenderSocket(void);
const char *MOPO_peekNagiosSenderSocket(void);
const char *MOPO_peekZabbixConfiguratorSocket(void);
const char *MOPO_peekTallydockSocket(void);

// The stations of "proxy/monitors/0", "proxy/monitors/1", ... up to the
// first missing number: address and key read from the tree, the key's MD5
// key name as name and its SHA-512 key name as keyName.  An empty list
// when there is no station 0; null when any station cannot be read (one
// bad station makes the whole list unavailable).  The caller's current
// branch does not move.  Free with sk_MONINFO_pop_free(list, MONINFO_free).
STACK_OF(MONINFO) * MOPO_getLocalStations(const KTree *tree);

#ifdef __cplusplus
}
#endif

#endif
