// Paths in the configuration tree that more than one module reads or
// writes, from the tree's root.  Each is spelled here only, so a reader
// finds every user of a path by its name.  (The scripting bindings publish
// the whole catalogue of key names separately.)
#ifndef KAVO_CORE_TREE_PATHS_H
#define KAVO_CORE_TREE_PATHS_H

// One branch per producer, named by the producer in lower case.
#define TREEPATH_PRODUCERS "proxy/producers/producers"
// One branch per consumer.
#define TREEPATH_CONSUMERS "proxy/consumers/consumers"
// The consumers' addresses that get AntiDOS queues of their own.
#define TREEPATH_ANTIDOS_LIST "proxy/producers/antidos_list"
#define TREEPATH_PRODUCER_TIMEOUT "proxy/consumers/producer_timeout"
#define TREEPATH_REGISTERED_CERTS "proxy/registered_certs"
#define TREEPATH_DNS_SERVER "proxy/dns/server"
// The key and certificate towards the adapters.
#define TREEPATH_ADAPTER_CLIENT_KEY "proxy/intkey"
// The security server's certificates and the current one.
#define TREEPATH_CERTS "proxy/certs"
#define TREEPATH_CURRENT_CERT "proxy/certs/current"

#define TREEPATH_SEAL_LOCAL_ACTIVE "proxy/logging/seal_local_active"
#define TREEPATH_SEAL_LOCAL_CERT "proxy/logging/seal_local_cert"
#define TREEPATH_AUTOHTTP "proxy/logging/autohttp"
#define TREEPATH_HUBRECORDER_PORT "proxy/logging/hubrecorder_port"
#define TREEPATH_LOG_MAX_FILESIZE "proxy/logging/max_filesize"
#define TREEPATH_SENDHASH_PERIOD "proxy/logging/sendhash_period"
#define TREEPATH_LOG_SYNC_PERIOD "proxy/logging/sync_period"

#define TREEPATH_ASYNC_BASEDELAY "proxy/async/basedelay"
#define TREEPATH_ASYNC_MAXDELAY "proxy/async/maxdelay"
#define TREEPATH_ASYNC_MAXSENDERS "proxy/async/maxsenders"

#endif
