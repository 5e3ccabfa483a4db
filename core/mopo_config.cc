#include "core/mopo_config.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/check.h"
#include "core/digest.h"
#include "core/monitormessage.h"
#include "core/ptr.h"
#include "core/utilities.h"

namespace {

// The listeners' sockets, relative to the top directory, in table order.
enum SocketIndex {
  kMonitor,
  kPushrelay,
  kLocalQuery,
  kAlerter,
  kZabbixSender,
  kNagiosSender,
  kZabbixConfigurator,
  kTallydock,
  kSocketCount
};

constexpr std::array<const char *, kSocketCount> kSocketPaths = {
    "var/run/monitor_socket",
    "var/run/sender_socket",
    "var/run/local_query_socket",
    "var/run/alerter_socket",
    "var/run/zabbix_sender_socket",
    "var/run/nagios_sender_socket",
    "var/run/zabbix_configurator_socket",
    "var/run/tallydock_socket"};

constexpr char kFirstStation[] = "proxy/monitors/0";
constexpr char kAddressField[] = "address";
constexpr char kKeyField[] = "key";

// Paths are kept whole: one too long for a socket address is refused when
// used instead of being cut to a name that belongs to another file.
struct SocketTable {
  std::array<std::string, kSocketCount> paths;
};

std::once_flag table_once;
SocketTable *table = nullptr;

void initSocketPaths() {
  const char *top = UTIL_peekKavoTop();
  if (!top) throw std::bad_alloc();
  auto filled = std::make_unique<SocketTable>();
  for (int i = 0; i < kSocketCount; ++i)
    filled->paths[i] = std::string(top) + "/" + kSocketPaths[i];
  table = filled.release();
}

const char *peekSocket(SocketIndex index) {
  try {
    // A throw leaves the table unfilled, so a later call tries again.
    std::call_once(table_once, initSocketPaths);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return table->paths[index].c_str();
}

// The station of the tree's current branch, or null.
kavo::MonInfoPtr readStation(KTree *tree) {
  kavo::MonInfoPtr station(MONINFO_new());
  if (!station)
    return KAVO_FAIL(
        nullptr, MOPOerr(MOPO_F_MOPO_GET_LOCA_STATIONS, ERR_R_MALLOC_FAILURE));
  in_addr_t address = 0;
  if (!KTREE_readIPNumber(tree, kAddressField, &address)) return nullptr;
  station->address = address;
  station->key = KTREE_readString(tree, kKeyField);
  if (!station->key) return nullptr;
  station->name = PAIRSEAL2_keyname_md5(station->key);
  if (!station->name) return nullptr;
  station->keyName = PAIRSEAL2_keyname(station->key);
  if (!station->keyName) return nullptr;
  return station;
}

}  // namespace

extern "C" {

const char *MOPO_peekMonitorSocket(void) { return peekSocket(kMonitor); }
const char *MOPO_peekPushrelaySocket(void) { return peekSocket(kPushrelay); }
const char *MOPO_peekLocalQuerySocket(void) { return peekSocket(kLocalQuery); }
const char *MOPO_peekAlerterSocket(void) { return peekSocket(kAlerter); }
const char *MOPO_peekZabbixSenderSocket(void) {
  return peekSocket(kZabbixSender);
}
const char *MOPO_peekNagiosSenderSocket(void) {
  return peekSocket(kNagiosSender);
}
const char *MOPO_peekZabbixConfiguratorSocket(void) {
  return peekSocket(kZabbixConfigurator);
}
const char *MOPO_peekTallydockSocket(void) { return peekSocket(kTallydock); }

STACK_OF(MONINFO) * MOPO_getLocalStations(const KTree *tree) {
  KAVO_REQUIRE("MOPO_getLocalStations", tree != nullptr);
  // A walker of our own, so the caller's current branch stays where it is.
  kavo::KTreePtr walker(KTREE_dup(tree));
  if (!walker) return nullptr;
  kavo::MonInfoListPtr stations(sk_MONINFO_new_null());
  if (!stations)
    return KAVO_FAIL(nullptr,
                     MOPOerr(MOPO_F_MOPO_GET_MONITORS, ERR_R_MALLOC_FAILURE));
  // No station 0 means none is configured: not a failure.
  kavo::err::Mark mark;
  if (!KTREE_forward(walker.get(), kFirstStation)) {
    mark.drop();
    return stations.release();
  }
  mark.keep();
  for (;;) {
    kavo::MonInfoPtr station = readStation(walker.get());
    if (!station) return nullptr;
    if (!sk_MONINFO_push(stations.get(), station.get()))
      return KAVO_FAIL(nullptr, MOPOerr(MOPO_F_MOPO_GET_LOCA_STATIONS,
                                        ERR_R_MALLOC_FAILURE));
    station.release();
    switch (KTREE_nextBranch(walker.get())) {
      case 1:
        continue;
      case 0:
        return stations.release();
      default:
        return nullptr;
    }
  }
}

}  // extern "C"
