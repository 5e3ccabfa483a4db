/*
 * Pushes one producer's access lists to its slave producers and records in the configuration how
 * each push went. run() reads lists and slaves under a read lock, encodes the lists once, then
 * sends them to one slave after another and writes each outcome under a write lock; neither lock
 * is held during an exchange. The tree's position is shared state: load() leaves it at the
 * producer's branch, and record_state() starts there and returns to it. Failures are logged where
 * they occur and reach run() as exit codes or slave states.
 */
#include "permpush/permpush.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/startup.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/client_context.h"

namespace {

constexpr int kExitOk = 0;
// A fault in the arguments, the configuration or the preparation of the payload, or a slave entry
// left out.
constexpr int kExitLocal = 1;
// The states were recorded, but at least one is not PERMPUSH_STATE_SYNCED; a local failure during
// an exchange counts here too.
constexpr int kExitSlaves = 2;

// read_lists() uses one index for this table and for ACLPAY_FIELDS, so the order of the two must
// match.
const char *const kLoadTexts[ACLPAY_FIELD_COUNT] = {
    "Cannot load ACL configuration",
    "Cannot load GACL configuration",
    "Cannot load SACL configuration",
    "Cannot load query list configuration",
    "Cannot load consumer list configuration",
    "Cannot load group list configuration",
};

void log_stack(const char *text) { LOG_lineStack(LOG_ALERT, text); }

// Some texts carry what a slave sent, so the text is an argument and not the format, where a "%"
// in it would be interpreted.
void log_plain(const std::string &text) {
  LOG_line(LOG_ALERT, "%s", text.c_str());
}

// A "%s" must not be given a null pointer, and parts of a fault may be missing.
const char *or_none(const char *s) { return s ? s : "(none)"; }

struct Slave {
  uint32_t address;  // network order
  std::string name;  // the entry name under "slaves"
  std::string dotted;
};

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr in = {address};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Computes the entry name for an address from the command line; entries read from the tree keep
// their own name. The longest name is the 10 digits of 4294967295, so 16 bytes suffice.
Slave make_slave(uint32_t address) {
  char name[16];
  PERMPUSH_slaveName(address, name, sizeof name);
  return {address, name, dotted(address)};
}

// The six fields as read from the producer's branch.
struct Lists {
  kavo::OpenSSLPtr<char> data[ACLPAY_FIELD_COUNT];
  size_t len[ACLPAY_FIELD_COUNT] = {};
  // The view borrows from data, so the Lists must outlive it. A field that was not in the tree
  // gives an empty view.
  std::string_view view(int i) const {
    return data[i] ? std::string_view(data[i].get(), len[i])
                   : std::string_view();
  }
};

bool read_lists(KTree *tree, Lists &lists) {
  for (int i = 0; i < ACLPAY_FIELD_COUNT; ++i) {
    // An absent field is no error and stays empty. One that exists but cannot be read stops the
    // run, so that slaves are not sent an empty list in its place.
    if (!KTREE_fieldExists(tree, ACLPAY_FIELDS[i])) continue;
    size_t len = 0;
    unsigned char *raw = KTREE_readBinary(tree, ACLPAY_FIELDS[i], &len);
    // The comma expression logs first and then returns its right side; other failures below use
    // the same form.
    if (!raw) return log_stack(kLoadTexts[i]), false;
    lists.data[i].reset(reinterpret_cast<char *>(raw));
    lists.len[i] = len;
  }
  return true;
}

// The slave list: the argument alone, or every entry under "slaves";
// *skipped tells that an entry was left out.  kExitOk, or kExitLocal after
// logging.
int read_slaves(KTree *tree, const char *argument, std::vector<Slave> &out,
                bool *skipped) {
  if (argument) {
    struct in_addr in;
    if (inet_pton(AF_INET, argument, &in) != 1)
      return log_plain(std::string("Invalid argument IP-address: ") + argument),
             kExitLocal;
    // Only tests that the branch can be entered before anything is sent; the step back restores
    // the producer's branch.
    if (!KTREE_branchExists(tree, PERMPUSH_SLAVES_BRANCH) ||
        !KTREE_forward(tree, PERMPUSH_SLAVES_BRANCH))
      return log_stack("Cannot load configuration"), kExitLocal;
    KTREE_back(tree);
    out.push_back(make_slave(in.s_addr));
    return kExitOk;
  }
  // No branch means nothing to do and counts as success: out stays empty and run() contacts
  // nobody.
  if (!KTREE_branchExists(tree, PERMPUSH_SLAVES_BRANCH)) {
    LOG_line(LOG_WARNING, "No slave producers found");
    return kExitOk;
  }
  if (!KTREE_forward(tree, PERMPUSH_SLAVES_BRANCH))
    return log_stack("Cannot load configuration"), kExitLocal;
  STACK_OF(OPENSSL_STRING) *names = KTREE_getFileList(tree);
  // Stepping back before names is tested restores the producer's branch on both outcomes.
  KTREE_back(tree);
  if (!names) return log_stack("Cannot load configuration"), kExitLocal;
  for (int i = 0; i < sk_OPENSSL_STRING_num(names); ++i) {
    const char *name = sk_OPENSSL_STRING_value(names, i);
    uint32_t address = 0;
    // A name that is no address would otherwise send this producer's
    // lists to whatever the garbage happened to convert to.  It is left
    // out, and only it: the other slaves are still synchronised.
    if (!PERMPUSH_parseSlaveName(name, &address)) {
      log_plain(std::string("Invalid slave entry name: ") + name);
      *skipped = true;
      continue;
    }
    // Keeps the entry's own spelling instead of computing it: "016777226" parses too, and
    // record_state() finds the branch by this name. The string is a copy, so it outlives names.
    out.push_back({address, name, dotted(address)});
  }
  KTREE_freeStringList(names);
  return kExitOk;
}

// Reads lists and slaves under the read lock; kExitOk or kExitLocal.
int load(KTree *tree, const char *producer, const char *argument, Lists &lists,
         std::vector<Slave> &slaves, bool *skipped) {
  kavo::TreeLock lock(tree, kavo::TreeLock::kRead);
  if (!lock) return log_stack("Cannot lock configuration"), kExitLocal;
  int result = kExitOk;
  // The producer's name comes from the command line and must pass UTIL_isPathComponent() before it
  // is used as a branch name.
  if (!KTREE_forward(tree, TREEPATH_PRODUCERS) ||
      !UTIL_isPathComponent(producer) || !KTREE_branchExists(tree, producer) ||
      !KTREE_forward(tree, producer)) {
    log_stack("Cannot load configuration");
    result = kExitLocal;
  } else if (!read_lists(tree, lists)) {
    result = kExitLocal;
  } else {
    result = read_slaves(tree, argument, slaves, skipped);
  }
  // Good and bad results meet here, so that a failed unlock is noticed and outweighs them.
  if (!lock.unlock())
    return log_stack("Cannot unlock configuration"), kExitLocal;
  return result;
}

// Only CHI_CODE_ACL_SYNC_ANSWER counts as synced. A failed read, both kinds of error message and
// an unknown code are logged and give PERMPUSH_STATE_SLAVE_FAILURE.
int sync_answer(CHI *chi, const Slave &slave) {
  unsigned int code = 0;
  unsigned char *raw = nullptr;
  size_t len = 0;
  if (CHI_read(chi, &code, &raw, &len) <= 0)
    return log_stack("Cannot read sync message response"),
           PERMPUSH_STATE_SLAVE_FAILURE;
  kavo::OpenSSLPtr<unsigned char> body(raw);
  const char *ip = slave.dotted.c_str();
  // A slave's texts may be longer than this; snprintf() cuts the message at 1023 characters and
  // keeps it terminated.
  char line[1024];
  switch (code) {
    case CHI_CODE_ACL_SYNC_ANSWER:
      return PERMPUSH_STATE_SYNCED;
    case CHI_CODE_ERROR_STRINGS: {
      // Null at the start, so that a part decodeFault() leaves unset can still go through
      // or_none() and OPENSSL_free().
      char *f[4] = {nullptr, nullptr, nullptr, nullptr};
      decodeFault(body.get(), len, &f[0], &f[1], &f[2], &f[3]);
      snprintf(line, sizeof line,
               "Received error %s from producer (%s): %s, actor: %s, "
               "detail: %s",
               or_none(f[0]), ip, or_none(f[1]), or_none(f[2]), or_none(f[3]));
      for (char *p : f) OPENSSL_free(p);
      log_plain(line);
      break;
    }
    case CHI_CODE_END_OR_ERROR: {
      long number = 0;
      kavo::OpenSSLPtr<char> text(decodeError(body.get(), len, &number));
      if (text)
        snprintf(line, sizeof line, "Received error %lu from producer (%s): %s",
                 static_cast<unsigned long>(number), ip, text.get());
      else
        snprintf(line, sizeof line,
                 "Cannot extract error message: out of memory");
      log_plain(line);
      break;
    }
    default:
      snprintf(line, sizeof line,
               "Invalid response message type from producer (%s)", ip);
      log_plain(line);
  }
  return PERMPUSH_STATE_SLAVE_FAILURE;
}

int exchange(ConsumerRequestContext *reco, const Slave &slave,
             const std::vector<unsigned char> &payload) {
  kavo::ChiPtr chi(initializeChiProtoForIp(reco, slave.address));
  if (!chi)
    return log_stack("Cannot initialize protocol"),
           PERMPUSH_STATE_SLAVE_FAILURE;
  int version = CHI_getProtocolVersion(chi.get());
  if (version < 0) {
    // Recorded as the attempt that could not be made, as monitoring reads
    // the state: the negotiation is the first exchange over TLS, so a
    // certificate of ours that the slave refuses ends here too.
    log_stack("Internal error: CHI_getProtocolVersion() failed");
    return PERMPUSH_STATE_LOCAL_FAILURE;
  }
  // The sync message needs protocol version 2: a slave that negotiates 1 is sent nothing and is
  // recorded as a slave failure.
  if (version < 2) {
    log_plain("Slave producer (" + slave.dotted +
              ") does not support ACL syncronization");
    return PERMPUSH_STATE_SLAVE_FAILURE;
  }
  if (CHI_write(chi.get(), CHI_CODE_ACL_SYNC, payload.data(),
                static_cast<long>(payload.size())) <= 0)
    return log_stack("Sending sync message failed"),
           PERMPUSH_STATE_SLAVE_FAILURE;
  // Comes before the answer is read, so the session is saved even when the slave answers with an
  // error.
  saveSessionInfo(chi.get(), reco);
  return sync_answer(chi.get(), slave);
}

int sync_slave(const char *producer, const Slave &slave,
               const std::vector<unsigned char> &payload) {
  // Both ends of the context bear the producer's name. Each gets its own copy, which the context
  // takes over; they are freed here only when no context was made.
  char *producer_name = OPENSSL_strdup(producer);
  char *own_name = OPENSSL_strdup(producer);
  if (!producer_name || !own_name) {
    OPENSSL_free(producer_name);
    OPENSSL_free(own_name);
    log_stack("Cannot sync slave");
    return PERMPUSH_STATE_LOCAL_FAILURE;
  }
  kavo::RecoPtr reco(
      RECO_newClient(producer_name, own_name, RECO_SIDE_PRODUCER));
  if (!reco) {
    OPENSSL_free(producer_name);
    OPENSSL_free(own_name);
    log_stack("Cannot create RECO");
    return PERMPUSH_STATE_LOCAL_FAILURE;
  }
  int state = exchange(reco.get(), slave, payload);
  // What this slave left in the error queue must not turn up in the log lines of the next one.
  ERR_clear_error();
  return state;
}

// Records the slave's state (and with 0 the checksum) under the write
// lock, tree at the producer's branch.
bool record_state(KTree *tree, const Slave &slave, int state,
                  const char *checksum) {
  kavo::TreeLock lock(tree, kavo::TreeLock::kWrite);
  if (!lock) return log_stack("Cannot lock configuration"), false;
  bool ok = false;
  // Each step forward that succeeds is matched by one step back, so the next slave starts at the
  // producer's branch whatever failed here.
  if (!KTREE_forward(tree, PERMPUSH_SLAVES_BRANCH)) {
    log_stack("Cannot write configuration");
  } else {
    // The slave's entry must exist already; it is not created here.
    if (!KTREE_branchExists(tree, slave.name.c_str()) ||
        !KTREE_forward(tree, slave.name.c_str())) {
      log_stack("Cannot write configuration");
    } else {
      // The checksum is written only with a synced state, so after a failed push the stored one is
      // left as it was.
      if (!KTREE_writeInt(tree, "state", state))
        log_stack("Cannot write configuration");
      else if (state == PERMPUSH_STATE_SYNCED &&
               !KTREE_writeString(tree, "checksum", checksum))
        log_stack("Cannot write checksum");
      else
        ok = true;
      KTREE_back(tree);
    }
    KTREE_back(tree);
  }
  if (!lock.unlock()) return log_stack("Cannot unlock configuration"), false;
  return ok;
}

int run(const char *producer, const char *argument) {
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return log_stack("Cannot load configuration"), kExitLocal;
  Lists lists;
  std::vector<Slave> slaves;
  bool skipped = false;
  int loaded = load(tree.get(), producer, argument, lists, slaves, &skipped);
  if (loaded != kExitOk) return loaded;

  kavo::aclpay::Fields views;
  // The views point into lists, which has to stay alive and unchanged until the payload and the
  // checksum are made.
  for (int i = 0; i < ACLPAY_FIELD_COUNT; ++i) views[i] = lists.view(i);
  size_t payload_len = 0;
  // Two passes: size() measures, the buffer is made exactly that long, and write() fills it.
  if (!kavo::aclpay::size(views, &payload_len))
    return log_stack("Out of memory"), kExitLocal;
  std::vector<unsigned char> payload(payload_len);
  kavo::Writer writer(payload.data(), payload.size());
  if (!kavo::aclpay::write(views, &writer))
    return log_stack("Out of memory"), kExitLocal;
  // Made from the same views as the payload, so the recorded checksum belongs to what was sent.
  kavo::OpenSSLPtr<char> checksum(kavo::aclpay::checksum(views));
  if (!checksum) return log_stack("Cannot calculate ACL checksum"), kExitLocal;
  bool all_synced = true;
  for (const Slave &slave : slaves) {
    int state = sync_slave(producer, slave, payload);
    if (state != PERMPUSH_STATE_SYNCED) all_synced = false;
    // An outcome that cannot be recorded ends the run at once, and the slaves after it are not
    // contacted. A failed push only clears all_synced, and the loop goes on.
    if (!record_state(tree.get(), slave, state, checksum.get()))
      return kExitLocal;
  }
  // A slave entry left out is a local fault of the configuration: it
  // outweighs the slaves' own failures.
  if (skipped) return kExitLocal;
  return all_synced ? kExitOk : kExitSlaves;
}

}  // namespace

extern "C" {

int PERMPUSH_parseSlaveName(const char *name, uint32_t *address) {
  // At most 10 characters keep n below 10^10, so the 64-bit arithmetic cannot wrap and the range
  // can be tested afterwards: 4294967295 passes, 4294967296 does not.
  if (!name || !*name || strlen(name) > 10) return 0;
  uint64_t n = 0;
  for (const char *p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  // Zero would be 0.0.0.0. On a refusal *address is left untouched.
  if (n == 0 || n > 0xffffffffu) return 0;
  // The name keeps the first octet in its lowest byte, whatever this
  // machine's byte order.
  unsigned char octets[4] = {
      static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  // 16777226 is 0x0100000A, so the octets are 10, 0, 0, 1 and the address in network order is
  // 10.0.0.1.
  memcpy(address, octets, 4);
  return 1;
}

void PERMPUSH_slaveName(uint32_t address, char *buf, size_t size) {
  unsigned char o[4];
  memcpy(o, &address, 4);
  unsigned long n = o[0] | (static_cast<unsigned long>(o[1]) << 8) |
                    (static_cast<unsigned long>(o[2]) << 16) |
                    (static_cast<unsigned long>(o[3]) << 24);
  snprintf(buf, size, "%lu", n);
}

int permpush_main(int argc, char **argv) {
  UTIL_initLibrary();
  ERR_load_CONSUMER_strings();
  ERR_load_PROXYLIB_strings();
  LOG_setup("permpush", 0, LOG_USER);
  int result;
  // One argument takes the slaves from the configuration; a second one names the only slave by its
  // IPv4 address.
  if (argc != 2 && argc != 3) {
    log_plain("Invalid number of arguments");
    result = kExitLocal;
  } else {
    result = run(argv[1], argc == 3 ? argv[2] : nullptr);
  }
  // Reached after a wrong argument count too, so the library is cleaned up either way.
  UTIL_cleanupLibrary();
  return result;
}

}  // extern "C"
