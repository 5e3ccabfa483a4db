// permpush: copies one producer's access-control lists and lists to the
// producer's slave security servers, as the ACL synchronisation message
// (CHI code 8) sent over the inter-proxy link with the producer's own key
// and certificate, and records for every slave whether it took them.
//
//   permpush <producer> [<slave IPv4 address>]
//
// Configuration tree ($KAVOTOP/etc/kavo), under
// proxy/producers/producers/<producer>/:
//   ACLPAY_FIELDS              the six fields of the payload
//                              (core/acl_payload.h), sent as read
//   slaves/<n>/                one branch per slave; n is the slave's IPv4
//                              address as a decimal number, its first octet
//                              lowest (10.0.0.1 is 16777226)
//   slaves/<n>/state           written: 0 synchronised, 1 local failure,
//                              2 the slave failed or refused
//   slaves/<n>/checksum        written with state 0: the ACL checksum of
//                              the six fields (ACLPAY_checksum)
// Exit status: 0 every slave synchronised (or none), 2 some slave not,
// 1 a local failure.
#ifndef KAVO_PERMPUSH_PERMPUSH_H
#define KAVO_PERMPUSH_PERMPUSH_H

#include <stddef.h>
#include <stdint.h>

#include "core/acl_payload.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PERMPUSH_SLAVES_BRANCH "slaves"

#define PERMPUSH_STATE_SYNCED 0
#define PERMPUSH_STATE_LOCAL_FAILURE 1
#define PERMPUSH_STATE_SLAVE_FAILURE 2

// A slave entry's name to its address (network order): decimal digits only,
// the number's lowest byte the first octet.  0 names this host and is
// refused like any non-numeric name.  1 or 0.
int PERMPUSH_parseSlaveName(const char *name, uint32_t *address);
// The entry name of an address (network order), written into buf.
void PERMPUSH_slaveName(uint32_t address, char *buf, size_t size);

int permpush_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
