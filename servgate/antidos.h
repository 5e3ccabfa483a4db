// The AntiDOS manager: every accepted socket that no request thread serves
// yet waits in the FIFO of its client's IPv4 address, and the thread
// manager is handed sockets one client address at a time, round robin, so
// that one client opening many connections cannot starve the others.
// Addresses of the antidos list (field "proxy/producers/antidos_list": one
// dotted IPv4 address per line) get a queue each; every other address
// shares the catch-all queue of 0.0.0.0.  When fewer than the reserve of
// descriptors are free, the newest waiting sockets of the busiest clients
// are closed.  The list is reloaded in place without losing a socket.
//
// Every operation runs under the manager's mutex; waits end when the
// cancel callback says so after ADOS_interruptWaitingOperation.
#ifndef KAVO_SERVGATE_ANTIDOS_H
#define KAVO_SERVGATE_ANTIDOS_H

#include <netinet/in.h>
#include <stdint.h>

#include "core/tree_paths.h"
#include "proxylib/antidos_err.h"

#ifdef __cplusplus
extern "C" {
#endif

// servgate's list field and descriptor reserve.
#define ADOS_LIST_FIELD TREEPATH_ANTIDOS_LIST
#define ADOS_DEFAULT_RESERVE 650
// Waiting sockets closed at once when the reserve is not free.
#define ADOS_CLOSE_BATCH 10

typedef struct ADOS_st ADOS;
// Non-zero when waiting must stop (servgate: isShuttingDown).
typedef int (*ADOS_CANCEL)(void);

// Loads the list (path relative to the configuration root).  At the first
// call the process's soft descriptor limit is raised to its hard limit.
ADOS *ADOS_new(const char *field_path, int reserve, ADOS_CANCEL cancel);
// Closes every waiting socket.  Call after all users have stopped.
void ADOS_free(ADOS *ados);

// Queues an accepted socket of a client (address in network byte order; 0
// counts as unlisted; arrival in ms since the epoch).  1: the manager owns the
// socket (it may already have been closed as surplus); 0: refused, the caller
// still owns and closes it.
int ADOS_addConnection(ADOS *ados, int fd, in_addr_t address,
                       uint64_t arrival_ms);
// Blocks for the next socket: the socket (>= 0), -2 when cancelled, -1 on
// error.  The caller owns the socket.
int ADOS_waitForConnection(ADOS *ados, uint64_t *arrival_ms);
// The next socket without waiting: the socket, -1 when none waits, -2 on
// error.
int ADOS_getNextConnection(ADOS *ados, uint64_t *arrival_ms);
// Wakes every waiter so that it checks the cancel callback.
int ADOS_interruptWaitingOperation(ADOS *ados);
// Reloads the list and moves every waiting socket, oldest first, to its new
// queue; on failure (malformed list included) the old list stays.
int ADOS_refresh(ADOS *ados, const char *field_path);
// 1 when the list names the address (it has a queue of its own), else 0.
int ADOS_isListed(ADOS *ados, in_addr_t address);
// Total of waiting sockets.
int ADOS_getConnectionCount(ADOS *ados, int *count);

// Recomputes the address list from every producer's ACLs (their consumers
// and the members of their groups, asked of the directory) and writes it
// to ADOS_LIST_FIELD; 1/0 (UPDATE_CONF).  ADOS_refresh then loads it.
int ADOS_updateConf(void);

#ifdef __cplusplus
}
#endif

#endif
