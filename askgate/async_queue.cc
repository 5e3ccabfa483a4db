/*
 * Keeps a persistent message queue for each producer in a directory tree: counters in the queue's
 * own directory, and one numbered branch per message under "messages". A handle from ASQU_new is
 * pointed at a queue by ASQU_useProducer; operations on the counters then go through QueueLock,
 * which joins a lock the handle already holds. A message is stored by calling ASQU_MSG_new,
 * ASQU_MSG_createBody, ASQU_MSG_store and ASQU_MSG_free in that order, with the caller writing the
 * body after the second call. Sending reads the state and the back-off time, notes the attempt
 * with ASQU_countSend and ends with ASQU_deleteFirstMsg. The pair first and count decides which
 * messages exist, so a branch outside that range is treated as rubbish.
 */
#include "askgate/async_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "core/utilities.h"

namespace {

// The closing {0, nullptr} entry marks the end of the table, so new entries go above it.
const ERRLIB_FUNCTION kFunctions[] = {
    {ASYNC_F_ADD_FIELD, "ADD_FIELD"},
    {ASYNC_F_ASQU_DELETEFIRSTMSG, "ASQU_deleteFirstMsg"},
    {ASYNC_F_ASQU_GETMSGBODY, "ASQU_GETMSGBODY"},
    {ASYNC_F_ASQU_MSG_CREATEBODY, "ASQU_MSG_createBody"},
    {ASYNC_F_ASQU_MSG_NEW, "ASQU_MSG_new"},
    {ASYNC_F_ASQU_MSG_STORE, "ASQU_MSG_store"},
    {ASYNC_F_ASQU_NEW, "ASQU_new"},
    {ASYNC_F_ASQU_PRODUCERLIST, "ASQU_producerList"},
    {ASYNC_F_ASQU_USEPRODUCER, "ASQU_useProducer"},
    {ASYNC_F_MALLOC_FAILURE, "MALLOC_FAILURE"},
    {ASYNC_F_MSG_READ_INT, "MSG_READ_INT"},
    {ASYNC_F_NULL_OBJ, "NULL_OBJ"},
    {ASYNC_F_NULL_RESULT, "NULL_RESULT"},
    {ASYNC_F_OPEN_CONF_FILE, "OPEN_CONF_FILE"},
    {ASYNC_F_STORE_FIELDS, "STORE_FIELDS"},
    {ASYNC_F_WRITE_TIME, "WRITE_TIME"},
    {ASYNC_F_OPEN_FILE, "OPEN_FILE"},
    {ASYNC_F_LOCAL_READ_LOCK, "LOCAL_READ_LOCK"},
    {ASYNC_F_QUEUE_READ_LOCK, "QUEUE_READ_LOCK"},
    {ASYNC_F_QUEUE_WRITE_LOCK, "QUEUE_WRITE_LOCK"},
    {ASYNC_F_CREATE_QUEUE_IF_NOT_EXIST, "CREATE_QUEUE_IF_NOT_EXIST"},
    {ASYNC_F_ASQU_GETMSGPROPERTIES, "ASQU_getMsgProperties"},
    {ASYNC_F_FINISH_MESSAGE_STORE, "FINISH_MESSAGE_STORE"},
    {ASYNC_F_READCONF, "READCONF"},
    {ASYNC_F_STRINGSTOESCAPECODES, "STRINGSTOESCAPECODES"},
    {ASYNC_F_VALIDTOKENS, "VALIDTOKENS"},
    {ASYNC_F_ASQU_LASTSUCCESS, "ASQU_lastSuccess"},
    {ASYNC_F_ASQU_SENDRESULTPATH, "ASQU_sendResultPath"},
    // The log module's entries, which share this library and are never
    // raised; on a shared number the queue's entry above is in force.
    {122, "ASLO_append_log"},
    {123, "ASLO_getNext"},
    {124, "ASLO_LINEPARSER"},
    {125, "ASLO_log"},
    {126, "ASLO_read_log"},
    {127, "ASLO_record_new"},
    {128, "ASLO_ESCAPECODESTOSTRINGS"},
    {130, "ASLO_GETDIRECTORYNAME"},
    {131, "ASLO_GETDIRECTORYPATH"},
    {132, "ASLO_OPENFILEFORREADING"},
    {133, "ASLO_STRINGSTOESCAPECODES"},
    {0, nullptr}};

// Reasons are numbered apart from functions: 124 stands in both tables with unrelated texts, so a
// code has to be looked up in the table of its own kind.
const ERRLIB_REASON kReasons[] = {
    {ASYNC_R_BODY_ALREADY_CREATED, "body already created"},
    {ASYNC_R_COULD_NOT_GET_CURRENT_PATH, "could not get current path"},
    {ASYNC_R_FIRST_MESSAGE_NUMBER_MISMATCH, "first message number mismatch"},
    {ASYNC_R_INVALID_FIELD_TYPE, "invalid field type"},
    {ASYNC_R_INVALID_PRODUCER_SHORTNAME, "invalid producer shortname"},
    {ASYNC_R_MALLOC_FAILURE, "malloc failure"},
    {ASYNC_R_MESSAGE_BODY_NOT_CREATED, "message body not created"},
    {ASYNC_R_NO_PRODUCER_IN_USE, "no producer in use"},
    {ASYNC_R_NULL_ARGUMENT, "null argument"},
    {ASYNC_R_NULL_IN_FIELD_LIST, "null in field list"},
    {ASYNC_R_NULL_MSG_PARAMETERS, "null msg parameters"},
    {ASYNC_R_NULL_OBJECT, "null object"},
    {ASYNC_R_NULL_PRODUCER_SHORTNAME, "null producer shortname"},
    {ASYNC_R_NULL_QUEUE, "null queue"},
    {ASYNC_R_NULL_RESULT_POINTER, "null result pointer"},
    {ASYNC_R_TIME_IS_BIGGER_THAN_SUPPORTED, "time is bigger than supported"},
    {ASYNC_R_UNITIALIZED_MSG_PARAMETERS, "unitialized msg parameters"},
    {ASYNC_R_KTREE_DUP_FAILURE, "ktree dup failure"},
    {ASYNC_R_KTREE_NEW_FAILED, "ktree new failed"},
    {ASYNC_R_UNITIALIZED_RESULT_PTR, "unitialized result ptr"},
    {ASYNC_R_READLOCK_FAILURE, "readlock failure"},
    {ASYNC_R_WRITELOCK_FAILURE, "writelock failure"},
    {ASYNC_R_WRITE_LOCK_REQUIRED_BUT_HAS_READ_LOCK,
     "write lock required but has read lock"},
    {ASYNC_R_INCONSISTENT_QUEUE_STATE, "inconsistent queue state"},
    {ASYNC_R_KTREE_MOVEBRANCH_ERROR, "ktree movebranch error"},
    {ASYNC_R_KTREE_WRITEINT_ERROR, "ktree writeint error"},
    {ASYNC_R_NO_MESSAGES, "no messages"},
    {ASYNC_R_CANNOT_SYNC_MESSAGE, "cannot sync message to disk"},
    // The log module's reasons (see the functions above).
    {124, "empty record"},
    {125, "lineparser failed"},
    {126, "log file corrupted"},
    {127, "null file name object"},
    {128, "null file object"},
    {129, "uninitialized result ptr"},
    {130, "util append top dir failed"},
    {131, "wrong log type"},
    {132, "log directory does not exist"},
    {133, "escape codes to strings failed"},
    {134, "strings to escape codes failed"},
    {135, "could not find log files"},
    {136, "getdirecorypath failed"},
    {137, "openfileforreading failed"},
    {138, "path length is over filename max"},
    {139, "incorrect state field"},
    {0, nullptr}};

}  // namespace

extern "C" {
ERRLIB_LIBRARY ASYNC_error_library =
    ERRLIB_DEFINE("Kavo async queue", kFunctions, kReasons);
void ERR_ASYNC_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&ASYNC_error_library, function, reason, file, line);
}
// askgate_main calls this at start-up, before any queue is opened, so that queued errors can be
// printed as text.
void ERR_load_ASYNC_strings(void) { ERRLIB_load(&ASYNC_error_library); }
}

// State behind one handle. The tree is null until ASQU_useProducer succeeds, and every QueueLock
// fails while it is. The lock is described by mode, nesting and outer together, so a change to one
// of them has to keep the other two in step.
struct AsyncQueue_st {
  KTree *tree = nullptr;  // the selected queue
  // The spool directory, with one subdirectory per producer.
  std::string base;
  // base, a slash and the producer's short name; used where files are opened directly instead of
  // through the tree.
  std::string path;
  // Number of live QueueLock guards sharing the tree lock. It stands still while outer is set.
  int nesting = 0;
  int mode = 0;  // 0 none, 1 read, 2 write
  // Set when the caller took the lock with ASQU_readLock or ASQU_writeLock. Guards then leave the
  // lock alone until ASQU_unlock.
  bool outer = false;
  // Number of messages that point at this handle. It has to be zero before the handle is freed or
  // turned to another producer.
  int usage = 0;
};

namespace {

enum class FieldType { kInt, kString };
// One value to be written into the message's branch. The type says which of number and text
// counts; the other keeps its default.
struct Field {
  std::string name;
  FieldType type;
  long number = 0;
  std::string text;
};

}  // namespace

// A message on its way into the queue. It borrows the queue, which therefore has to outlive it,
// and owns the temporary branch until the message is stored.
struct AsyncMessage_st {
  AsyncQueue *queue = nullptr;
  // The first element is the id; ASQU_MSG_new relies on that position.
  std::vector<Field> fields;
  KTree *temp = nullptr;  // the temporary branch, once the body exists
  bool stored = false;
  // The message's number in the queue, or -1 until ASQU_MSG_store has succeeded.
  long number = -1;
};

namespace {

// Files are shared with the group. The umask can take bits away from the mode given to open, so
// the places that create a file also call fchmod.
constexpr mode_t kFileMode = 0660;

void aerr(int f, int r, kavo::err::Site at = {}) {
  ERR_ASYNC_error(f, r, at.file, at.line);
}

// The name is appended to the base directory to form the queue's path, so it has to be a single
// component that cannot lead elsewhere.
bool valid_short_name(const char *name) { return UTIL_isPathComponent(name); }

// Inner use of the queue lock (see the header of every operation): nests
// inside a lock the handle already holds.
class QueueLock {
 public:
  // The constructor cannot return a failure, so callers test the guard before they touch the tree.
  QueueLock(AsyncQueue *queue, bool write) : queue_(queue) {
    ok_ = take(write);
  }
  // A guard that failed to lock has counted nothing and must not count down.
  ~QueueLock() {
    if (ok_) release();
  }
  explicit operator bool() const { return ok_; }

 private:
  // There are three outcomes: the first guard locks the tree, a later one joins the lock already
  // held, and a write request under a read lock is refused. A read request under a write lock is
  // granted, since the stronger lock covers it.
  bool take(bool write) {
    if (!queue_->tree)
      return KAVO_FAIL(
          false, aerr(ASYNC_F_LOCAL_READ_LOCK, ASYNC_R_NO_PRODUCER_IN_USE));
    if (queue_->mode == 0) {
      int ok =
          write ? KTREE_writeLock(queue_->tree) : KTREE_readLock(queue_->tree);
      if (!ok)
        return KAVO_FAIL(
            false,
            aerr(write ? ASYNC_F_QUEUE_WRITE_LOCK : ASYNC_F_QUEUE_READ_LOCK,
                 write ? ASYNC_R_WRITELOCK_FAILURE : ASYNC_R_READLOCK_FAILURE));
      // The mode is recorded after the tree lock has succeeded, so a failed attempt leaves the
      // handle unlocked.
      queue_->mode = write ? 2 : 1;
      queue_->nesting = 1;
      return true;
    }
    // A read lock is not upgraded here. A caller that will write has to start with ASQU_writeLock.
    if (write && queue_->mode == 1)
      return KAVO_FAIL(false,
                       aerr(ASYNC_F_QUEUE_WRITE_LOCK,
                            ASYNC_R_WRITE_LOCK_REQUIRED_BUT_HAS_READ_LOCK));
    // This test mirrors the early return in release(). Counting on one side alone would leave
    // nesting wrong once the caller's lock ends.
    if (!queue_->outer) ++queue_->nesting;
    return true;
  }
  void release() {
    if (queue_->outer) return;
    // The last guard out unlocks. In ASQU_getMsgProperties, for example, nesting is 1, goes to 2
    // and back to 1 around each inner read, and drops to 0 when the function returns.
    if (--queue_->nesting == 0) {
      KTREE_unlock(queue_->tree);
      queue_->mode = 0;
    }
  }
  AsyncQueue *queue_;
  bool ok_;
};

// Forces a file, or the entries of a directory, to disk. A new or renamed file survives a power
// failure only when its directory has been synced too, hence the directory mode.
bool sync_path(const std::string &path, bool directory) {
  kavo::Fd fd(
      open(path.c_str(),
           (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  if (!fd || fsync(fd.get()) < 0)
    return KAVO_FAIL(false, SYSerrPath(SYS_F_OPEN, errno, path.c_str()));
  return true;
}

// Path relative to the queue's own branch: 7 gives "messages/7".
std::string message_branch(long n) { return "messages/" + std::to_string(n); }

// The name may also be a path, as in ASQU_setRemoved. f is the caller's function code, so the
// error names the operation and not this helper.
bool write_queue_int(KTree *tree, const char *name, long value, int f) {
  KAVO_ENSURE(KTREE_writeInt(tree, name, value), false,
              aerr(f, ASYNC_R_KTREE_WRITEINT_ERROR));
  return true;
}

// Creates the queue's fields when neither first nor count exists.
bool create_queue_if_missing(AsyncQueue *queue) {
  constexpr int F = ASYNC_F_CREATE_QUEUE_IF_NOT_EXIST;
  long first = 0, count = 0;
  // A field that is absent and one that cannot be read both leave the flag false.
  bool has_first = KTREE_fieldExists(queue->tree, "first") &&
                   KTREE_readInt(queue->tree, "first", &first);
  bool has_count = KTREE_fieldExists(queue->tree, "count") &&
                   KTREE_readInt(queue->tree, "count", &count);
  if (has_first && has_count) return true;
  // One counter without the other is refused, because starting again from zero would forget which
  // numbers are in use.
  KAVO_ENSURE(!has_first && !has_count, false,
              aerr(F, ASYNC_R_INCONSISTENT_QUEUE_STATE));
  // For a new queue the missing fields are expected, so errors from looking for them are dropped.
  // This empties the whole error queue, including anything queued before the call.
  ERR_clear_error();
  // first and count are the fields tested above, so they are written after all the rest: as long
  // as neither exists, the queue still counts as missing.
  return write_queue_int(queue->tree, "sendcount", 0, F) &&
         write_queue_int(queue->tree, "last", 0, F) &&
         write_queue_int(queue->tree, "lastsuccesstime", 0, F) &&
         (KTREE_createBranch(queue->tree, "messages") ||
          KAVO_FAIL(false, aerr(F, ASYNC_R_INCONSISTENT_QUEUE_STATE))) &&
         write_queue_int(queue->tree, "first", 0, F) &&
         write_queue_int(queue->tree, "count", 0, F);
}

// The numbers of a queue's messages run from first to first + count - 1,
// and the next one stored gets first + count: all of them must be numbers.
bool read_first_and_count(AsyncQueue *queue, long *first, long *count, int f) {
  KAVO_ENSURE(KTREE_readInt(queue->tree, "first", first) &&
                  KTREE_readInt(queue->tree, "count", count),
              false, aerr(f, ASYNC_R_INCONSISTENT_QUEUE_STATE));
  // With first=5 and count=3 the messages are 5, 6 and 7, and the next is 8. The limit is written
  // as a subtraction because first + count could itself overflow, and the sign tests come first so
  // that the subtraction cannot. The strict comparison leaves room for the next number and for
  // count + 1.
  if (*count >= 0 && *first >= 0 && *count < LONG_MAX - *first) return true;
  return KAVO_FAIL(false, aerr(f, ASYNC_R_INCONSISTENT_QUEUE_STATE),
                   KAVO_DATA(queue->path + ": first=" + std::to_string(*first) +
                             ", count=" + std::to_string(*count)));
}

// Stops at the first field that fails and leaves the earlier ones written; ASQU_MSG_createBody
// then deletes the whole branch.
bool store_fields(KTree *tree, const std::vector<Field> &fields) {
  for (const Field &field : fields) {
    int ok =
        field.type == FieldType::kInt
            ? KTREE_writeInt(tree, field.name.c_str(), field.number)
            : KTREE_writeString(tree, field.name.c_str(), field.text.c_str());
    KAVO_ENSURE(ok, false,
                aerr(ASYNC_F_STORE_FIELDS, ASYNC_R_INVALID_FIELD_TYPE));
  }
  return true;
}

// A branch at a number the queue does not count is left over from a store
// or a delete that was cut short; it was never acknowledged as stored, or
// was already delivered, so it goes.
void remove_orphan(AsyncQueue *queue, long n) {
  // Both callers hold the write lock. Without it, a message that another process has moved into
  // place but not yet counted would look like an orphan and be deleted.
  std::string branch = message_branch(n);
  if (!KTREE_branchExists(queue->tree, branch.c_str())) return;
  LOG_line(LOG_WARNING, "Removing orphan async message %s/%s",
           queue->path.c_str(), branch.c_str());
  KTREE_deleteBranch(queue->tree, branch.c_str());
  // Removal is a best effort, and its errors must not turn up in the answer of the operation that
  // called it.
  ERR_clear_error();
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

extern "C" {

// *out has to be null on entry, so a live handle is not overwritten, and it is set on success
// alone. A null base selects the default directory under the top directory. The new handle has no
// producer yet.
int ASQU_new(AsyncQueue **out, const char *base) {
  KAVO_ENSURE(out && !*out, 0,
              aerr(ASYNC_F_ASQU_NEW, ASYNC_R_UNITIALIZED_RESULT_PTR));
  auto *queue = new (std::nothrow) AsyncQueue;
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_ASQU_NEW, ASYNC_R_MALLOC_FAILURE));
  if (base) {
    queue->base = base;
  } else {
    char buf[4097];
    if (!UTIL_appendTopDir(buf, sizeof buf, ASQU_DEFAULT_DIR)) {
      delete queue;
      return 0;
    }
    queue->base = buf;
  }
  *out = queue;
  return 1;
}

int ASQU_useProducer(AsyncQueue *queue, const char *short_name) {
  constexpr int F = ASYNC_F_ASQU_USEPRODUCER;
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  // A live message uses this handle's tree and path, so switching now would store it in another
  // producer's queue.
  KAVO_REQUIRE("ASQU_useProducer", queue->usage == 0);
  KAVO_ENSURE(short_name, 0, aerr(F, ASYNC_R_NULL_PRODUCER_SHORTNAME));
  // A refused name returns before the old tree is touched, so the queue selected earlier stays in
  // use.
  if (!valid_short_name(short_name))
    return KAVO_FAIL(0, aerr(F, ASYNC_R_INVALID_PRODUCER_SHORTNAME),
                     KAVO_DATA("producer=", short_name));
  // The old lock is given up while its tree still exists. ASQU_unlock also clears outer, without
  // which guards on the new queue would believe it was already locked by the caller.
  if (queue->tree) {
    ASQU_unlock(queue);
    KTREE_free(queue->tree);
    queue->tree = nullptr;
  }
  queue->path = queue->base + "/" + short_name;
  queue->tree = KTREE_new(queue->path.c_str());
  // The tree is null after this failure, so later operations report that no producer is in use
  // instead of working on the previous queue.
  if (!queue->tree)
    return KAVO_FAIL(0, aerr(F, ASYNC_R_KTREE_NEW_FAILED),
                     KAVO_DATA("producer=", short_name));
  return 1;
}

// Lists the base directory through a tree of its own, so the selected queue and its lock are left
// as they are. This lets processAsyncNext walk the names while it turns the same handle to one
// producer after another. The caller frees the list.
STACK_OF(OPENSSL_STRING) * ASQU_producerList(AsyncQueue *queue) {
  KAVO_ENSURE(queue, nullptr, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  kavo::KTreePtr tree(KTREE_new(queue->base.c_str()));
  KAVO_ENSURE(tree, nullptr,
              aerr(ASYNC_F_ASQU_PRODUCERLIST, ASYNC_R_KTREE_NEW_FAILED));
  return KTREE_getFileList(tree.get());
}

// Messages have to be freed first, because ASQU_MSG_free still reaches into the queue to lower
// usage. A lock still held is given up here.
void ASQU_free(AsyncQueue **queue) {
  if (!queue || !*queue) return;
  KAVO_REQUIRE("ASQU_free", (*queue)->usage == 0);
  ASQU_unlock(*queue);
  KTREE_free((*queue)->tree);
  delete *queue;
  *queue = nullptr;
}

// Takes an ordinary guard and sets outer before the guard is destroyed, so its destructor leaves
// the lock in place. Calls are not counted: one ASQU_unlock ends them all.
int ASQU_readLock(AsyncQueue *queue) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, false);
  if (!lock) return 0;
  queue->outer = true;
  return 1;
}

// Works like ASQU_readLock, but fails when the handle already holds a read lock.
int ASQU_writeLock(AsyncQueue *queue) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, true);
  if (!lock) return 0;
  queue->outer = true;
  return 1;
}

// Drops the lock at whatever depth it is held, and does nothing harmful when there is none;
// consider_queue calls it even after a failed lock. It must not be called while a guard is alive,
// since that guard would then count down from zero.
int ASQU_unlock(AsyncQueue *queue) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  if (queue->mode != 0 && queue->tree) KTREE_unlock(queue->tree);
  queue->mode = 0;
  queue->nesting = 0;
  queue->outer = false;
  return 1;
}

// The defaults are filled in first and replaced as a set: if one of the three settings cannot be
// read, all three defaults stay and the result is still 1. A result of 0 means that the tree could
// not be opened or locked.
int ASQU_readConfig(AsyncConfig *config) {
  constexpr int F = ASYNC_F_READCONF;
  KAVO_REQUIRE("ASQU_readConfig", config);
  config->basedelay = ASQU_DEFAULT_BASEDELAY;
  config->maxdelay = ASQU_DEFAULT_MAXDELAY;
  config->maxsenders = ASQU_DEFAULT_MAXSENDERS;
  kavo::KTreePtr tree = kavo::ktree_open_root();
  KAVO_ENSURE(tree, 0, aerr(F, ASYNC_R_KTREE_NEW_FAILED));
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  KAVO_ENSURE(lock, 0, aerr(F, ASYNC_R_READLOCK_FAILURE));
  long base = 0, max = 0, senders = 0;
  bool all = KTREE_readInt(tree.get(), TREEPATH_ASYNC_BASEDELAY, &base) &&
             KTREE_readInt(tree.get(), TREEPATH_ASYNC_MAXDELAY, &max) &&
             KTREE_readInt(tree.get(), TREEPATH_ASYNC_MAXSENDERS, &senders);
  lock.unlock();
  // A missing setting is normal, so the errors from reading it are dropped.
  ERR_clear_error();
  if (all) {
    // A zero or negative delay would make senders spin; a huge one would
    // overflow the doubling.
    config->basedelay = clamp(base, ASQU_MIN_DELAY, ASQU_MAX_DELAY);
    // The lower bound is the base delay as already clamped, so this line has to follow the one
    // above. With both values within the limits, base=300 and max=60 give a maximum of 300.
    config->maxdelay = clamp(max, config->basedelay, ASQU_MAX_DELAY);
    // With fewer than one sender nothing would go out.
    config->maxsenders = clamp(senders, 1, ASQU_MAX_SENDERS);
  }
  return 1;
}

// Reads the four counters under one lock, so they describe the same moment. On failure the state
// may be partly filled and is not to be used.
int ASQU_getState(AsyncQueue *queue, AsyncQueueState *state) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, false);
  if (!lock) return 0;
  return read_first_and_count(queue, &state->first, &state->count,
                              ASYNC_F_MSG_READ_INT) &&
         KTREE_readInt(queue->tree, "sendcount", &state->sendcount) &&
         KTREE_readInt(queue->tree, "last", &state->last);
}

// Exponential back-off from the last attempt. With basedelay=10 and maxdelay=100, a sendcount of 1
// waits 10 seconds, 2 waits 20 and 4 waits 80; 5 doubles to 160 and is cut to 100.
long ASQU_nextSendTime(const AsyncQueueState *state,
                       const AsyncConfig *config) {
  // Zero means that no waiting is needed: last is 0 when no attempt has been noted since the
  // counters were reset. An empty queue gives zero as well, so the caller has to look at count
  // itself.
  if (state->count <= 0 || state->last == 0) return 0;
  int64_t delay = config->basedelay;
  // Doubling stops once the maximum is reached, so a large sendcount neither overflows the delay
  // nor lengthens the loop.
  for (long i = 1; i < state->sendcount && delay < config->maxdelay; ++i)
    delay *= 2;
  if (delay > config->maxdelay) delay = config->maxdelay;
  return state->last + static_cast<long>(delay);
}

// Collects the message in memory; on disk it does no more than create the queue's fields when they
// are missing. The caller gets the message through params->out on success and has to release it
// with ASQU_MSG_free.
int ASQU_MSG_new(const AsyncMessageParams *params) {
  constexpr int F = ASYNC_F_ASQU_MSG_NEW;
  KAVO_ENSURE(params, 0, aerr(F, ASYNC_R_NULL_MSG_PARAMETERS));
  KAVO_ENSURE(params->out && !*params->out, 0,
              aerr(F, ASYNC_R_UNITIALIZED_MSG_PARAMETERS));
  AsyncQueue *queue = params->queue;
  KAVO_ENSURE(queue, 0, aerr(F, ASYNC_R_NULL_QUEUE));
  {
    // Unless the caller holds the lock itself, it ends with this block. The body can then be
    // written at leisure without keeping others out of the queue, and ASQU_MSG_store locks again.
    QueueLock lock(queue, true);
    if (!lock || !create_queue_if_missing(queue)) return 0;
  }
  const struct {
    const char *name;
    const char *text;
  } texts[] = {{"id", params->id},
               {"content-type", params->content_type},
               {"consumer", params->consumer},
               {"query", params->query},
               {"user", params->user}};
  auto *message = new (std::nothrow) AsyncMessage;
  KAVO_ENSURE(message, 0, aerr(ASYNC_F_ADD_FIELD, ASYNC_R_MALLOC_FAILURE));
  message->queue = queue;
  // Pairs with the decrement in ASQU_MSG_free, which the failure path below already uses.
  ++queue->usage;
  // A place is kept for the id at the front, and the loop below fills it in.
  message->fields.push_back({"id", FieldType::kString, 0, ""});
  message->fields.push_back(
      {"received", FieldType::kInt, static_cast<long>(params->received), ""});
  // Zero means pending; ASQU_setRemoved replaces it with a time.
  message->fields.push_back({"removed", FieldType::kInt, 0, ""});
  for (const auto &t : texts) {
    // A missing text is refused and named in the error. ASQU_MSG_free undoes the usage count, and
    // params->out stays null.
    if (!t.text) {
      aerr(ASYNC_F_ADD_FIELD, ASYNC_R_NULL_ARGUMENT);
      ERR_add_error_data(1, t.name);
      ASQU_MSG_free(&message);
      return 0;
    }
    if (strcmp(t.name, "id") == 0)
      message->fields[0].text = t.text;
    else
      message->fields.push_back({t.name, FieldType::kString, 0, t.text});
  }
  *params->out = message;
  return 1;
}

// Makes a temporary branch with the message's fields and returns its empty body file for writing.
// The caller has to close or flush the file before ASQU_MSG_store, which syncs it by path and
// cannot see data still in the stream's buffer.
FILE *ASQU_MSG_createBody(AsyncMessage *message) {
  constexpr int F = ASYNC_F_ASQU_MSG_CREATEBODY;
  KAVO_ENSURE(message, nullptr, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  KAVO_ENSURE(!message->temp, nullptr, aerr(F, ASYNC_R_BODY_ALREADY_CREATED));
  // Works on a duplicate, so that moving down into "messages" does not shift the position of the
  // queue's own tree.
  kavo::KTreePtr temp(KTREE_dup(message->queue->tree));
  KAVO_ENSURE(temp, nullptr, aerr(F, ASYNC_R_KTREE_DUP_FAILURE));
  // The temporary branch is made inside "messages", so that storing is a move to a sibling name.
  if (!KTREE_forward(temp.get(), "messages") ||
      !KTREE_createTempBranch(temp.get()))
    return nullptr;
  FILE *file = nullptr;
  if (store_fields(temp.get(), message->fields)) {
    const char *dir = KTREE_peekCurrentPath(temp.get());
    if (!dir) {
      aerr(ASYNC_F_OPEN_CONF_FILE, ASYNC_R_COULD_NOT_GET_CURRENT_PATH);
    } else {
      std::string path = std::string(dir) + "/message";
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    kFileMode);
      // fdopen takes over the descriptor only when it succeeds, which is why the failure path
      // below closes it.
      if (fd >= 0 && fchmod(fd, kFileMode) == 0) file = fdopen(fd, "wb");
      if (!file) {
        // errno is read before close, which could change it.
        SYSerrPath(SYS_F_OPEN, errno, path.c_str());
        if (fd >= 0) close(fd);
      }
    }
  }
  // Any failure takes the half-made branch away again. message->temp is still null, so
  // ASQU_MSG_free will not try to delete it a second time.
  if (!file) {
    KTREE_deleteCurrentBranch(temp.get());
    return nullptr;
  }
  // From here on ASQU_MSG_free deletes the branch unless the message is stored.
  message->temp = temp.release();
  return file;
}

int ASQU_MSG_store(AsyncMessage *message) {
  constexpr int F = ASYNC_F_ASQU_MSG_STORE;
  KAVO_ENSURE(message, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  // A repeated call succeeds without storing a second copy.
  if (message->stored) return 1;
  KAVO_ENSURE(message->temp, 0, aerr(F, ASYNC_R_MESSAGE_BODY_NOT_CREATED));
  AsyncQueue *queue = message->queue;
  // Everything the message is made of reaches the disk before it gets its
  // number; the number itself (count) is written durably last.
  std::string temp_path = KTREE_peekCurrentPath(message->temp);
  std::string messages_dir = queue->path + "/messages";
  // Syncing is slow, so it is done before the lock is taken and other users of the queue do not
  // wait for it.
  KAVO_ENSURE(
      sync_path(temp_path + "/message", false) && sync_path(temp_path, true), 0,
      aerr(F, ASYNC_R_CANNOT_SYNC_MESSAGE));
  QueueLock lock(queue, true);
  if (!lock) return 0;
  long first = 0, count = 0;
  if (!read_first_and_count(queue, &first, &count, F)) return 0;
  // With first=5 and count=2, messages 5 and 6 exist and this one becomes 7.
  long n = first + count;
  // Clears the target name, which a store that was cut short may have left occupied.
  remove_orphan(queue, n);
  // Relative to the temporary branch, so "../7" is its sibling in "messages".
  std::string target = "../" + std::to_string(n);
  KAVO_ENSURE(KTREE_moveBranch(message->temp, nullptr, target.c_str()), 0,
              aerr(F, ASYNC_R_KTREE_MOVEBRANCH_ERROR));
  // The directory is synced before count is raised. In the other order, a power failure could
  // leave a count that includes a message whose directory entry was lost.
  bool ok = sync_path(messages_dir, true) &&
            write_queue_int(queue->tree, "count", count + 1, F);
  if (!ok) {
    // Not counted: take it away again so no number is left behind.
    KTREE_deleteBranch(queue->tree, message_branch(n).c_str());
    return 0;
  }
  // The temporary branch is gone; the handle now names nothing.
  KTREE_free(message->temp);
  // A null temp tells ASQU_MSG_free that there is nothing left on disk to delete.
  message->temp = nullptr;
  message->stored = true;
  message->number = n;
  return 1;
}

long ASQU_MSG_number(const AsyncMessage *message) {
  return message ? message->number : -1;
}

// Also the way to give up a message: one that was not stored loses its temporary branch, body
// included. A stored message stays in the queue and only the memory goes.
void ASQU_MSG_free(AsyncMessage **message) {
  if (!message || !*message) return;
  AsyncMessage *m = *message;
  if (m->temp) {
    if (!m->stored) KTREE_deleteCurrentBranch(m->temp);
    KTREE_free(m->temp);
  }
  --m->queue->usage;
  delete m;
  *message = nullptr;
}

int ASQU_readQueueInt(AsyncQueue *queue, const char *field, long *value) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, false);
  // The lock is tested first because the tree may be null when it fails.
  return lock && KTREE_readInt(queue->tree, field, value);
}

// n is the message's own number and not its position: with first=5 the oldest message is 5.
// Callers that walk a queue take the range from ASQU_getState under the same lock.
int ASQU_readMsgInt(AsyncQueue *queue, long n, const char *field, long *value) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, false);
  std::string name = message_branch(n) + "/" + field;
  KAVO_ENSURE(lock && KTREE_readInt(queue->tree, name.c_str(), value), 0,
              aerr(ASYNC_F_MSG_READ_INT, ASYNC_R_NULL_RESULT_POINTER));
  return 1;
}

// The string belongs to the caller, who releases it with OPENSSL_free. Null means failure.
char *ASQU_readMsgString(AsyncQueue *queue, long n, const char *field) {
  KAVO_ENSURE(queue, nullptr, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, false);
  if (!lock) return nullptr;
  std::string name = message_branch(n) + "/" + field;
  return KTREE_readString(queue->tree, name.c_str());
}

// Holds one guard across all the reads, so that the message cannot be deleted between two fields.
// The body is not included; ASQU_getMsgBody opens it. Old contents of *out are overwritten without
// being freed.
int ASQU_getMsgProperties(AsyncQueue *queue, long n,
                          AsyncMessageProperties *out) {
  constexpr int F = ASYNC_F_ASQU_GETMSGPROPERTIES;
  KAVO_ENSURE(out, 0, aerr(F, ASYNC_R_NULL_RESULT_POINTER));
  *out = {};
  QueueLock lock(queue, false);
  if (!lock) return 0;
  bool ok =
      ASQU_readMsgInt(queue, n, "received", &out->received) &&
      ASQU_readMsgInt(queue, n, "removed", &out->removed) &&
      (out->id = ASQU_readMsgString(queue, n, "id")) &&
      (out->content_type = ASQU_readMsgString(queue, n, "content-type")) &&
      (out->consumer = ASQU_readMsgString(queue, n, "consumer")) &&
      (out->user = ASQU_readMsgString(queue, n, "user")) &&
      (out->query = ASQU_readMsgString(queue, n, "query"));
  // *out was zeroed at the start, so this frees the strings read so far and skips those not
  // reached.
  if (!ok) ASQU_freeMsgProperties(out);
  return ok;
}

// Leaves the struct zeroed, so a second call finds nothing to free.
void ASQU_freeMsgProperties(AsyncMessageProperties *p) {
  if (!p) return;
  OPENSSL_free(p->id);
  OPENSSL_free(p->content_type);
  OPENSSL_free(p->consumer);
  OPENSSL_free(p->user);
  OPENSSL_free(p->query);
  *p = {};
}

// Opens the body without taking the lock, so a long read does not block the queue. The caller
// closes the descriptor. Failure is -1 because 0 is a valid descriptor.
int ASQU_getMsgBody(AsyncQueue *queue, long n) {
  KAVO_ENSURE(queue && queue->tree, -1,
              aerr(ASYNC_F_ASQU_GETMSGBODY, ASYNC_R_NO_PRODUCER_IN_USE));
  std::string path = queue->path + "/" + message_branch(n) + "/message";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) SYSerrPath(SYS_F_OPEN, errno, path.c_str());
  return fd;
}

// Notes an attempt to send, which moves the time that ASQU_nextSendTime computes. Going from 2 to
// 3, sendcount raises the wait from twice to four times the base delay, up to the maximum. The
// write lock covers both the read and the write, so two senders cannot store the same number.
int ASQU_countSend(AsyncQueue *queue) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, true);
  long sendcount = 0;
  return lock && KTREE_readInt(queue->tree, "sendcount", &sendcount) &&
         write_queue_int(queue->tree, "sendcount", sendcount + 1,
                         ASYNC_F_WRITE_TIME) &&
         write_queue_int(queue->tree, "last", static_cast<long>(time(nullptr)),
                         ASYNC_F_WRITE_TIME);
}

// With last back at 0, ASQU_nextSendTime returns 0 and the first message may be tried at once.
int ASQU_resetSend(AsyncQueue *queue) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, true);
  return lock &&
         write_queue_int(queue->tree, "sendcount", 0, ASYNC_F_WRITE_TIME) &&
         write_queue_int(queue->tree, "last", 0, ASYNC_F_WRITE_TIME);
}

// Takes the oldest message off the queue. An id means that it was delivered and is kept for
// ASQU_lastSuccess; a null id drops the message without recording a success.
int ASQU_deleteFirstMsg(AsyncQueue *queue, long n, const char *id) {
  constexpr int F = ASYNC_F_ASQU_DELETEFIRSTMSG;
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, true);
  if (!lock) return 0;
  long first = 0, count = 0;
  if (!read_first_and_count(queue, &first, &count, F)) return 0;
  // -1 accepts whichever message is first. Any other number still has to be the first, so a sender
  // does not delete a different message when the queue has moved on in the meantime.
  KAVO_ENSURE(n == -1 || n == first, 0,
              aerr(F, ASYNC_R_FIRST_MESSAGE_NUMBER_MISMATCH));
  KAVO_ENSURE(count > 0, 0, aerr(F, ASYNC_R_NO_MESSAGES));
  // The id is written before the time, because ASQU_lastSuccess takes a nonzero time as a sign
  // that the id is there.
  if (id && (!KTREE_writeString(queue->tree, "lastsuccessid", id) ||
             !write_queue_int(queue->tree, "lastsuccesstime",
                              static_cast<long>(time(nullptr)), F)))
    return 0;
  // The counters change before the branch is deleted: first=5 and count=3 become 6 and 2, and then
  // "messages/5" goes. If the work stops before that deletion, the branch is an orphan that the
  // next call finds at first - 1. Resetting last and sendcount gives the next message a fresh
  // back-off.
  if (!write_queue_int(queue->tree, "last", 0, F) ||
      !write_queue_int(queue->tree, "sendcount", 0, F) ||
      !write_queue_int(queue->tree, "first", first + 1, F) ||
      !write_queue_int(queue->tree, "count", count - 1, F))
    return 0;
  // One left behind by a delete that was cut short goes with this one.
  if (first > 0) remove_orphan(queue, first - 1);
  // A failure here is returned although the message is no longer counted.
  return KTREE_deleteBranch(queue->tree, message_branch(first).c_str());
}

// Marks a message without deleting it or changing the counters, so it keeps its number and its
// place. oldest_pending passes over marked messages; a nonzero clear makes the message pending
// again.
int ASQU_setRemoved(AsyncQueue *queue, long n, int clear) {
  KAVO_ENSURE(queue, 0, aerr(ASYNC_F_NULL_OBJ, ASYNC_R_NULL_OBJECT));
  QueueLock lock(queue, true);
  std::string name = message_branch(n) + "/removed";
  return lock && write_queue_int(queue->tree, name.c_str(),
                                 clear ? 0 : static_cast<long>(time(nullptr)),
                                 ASYNC_F_WRITE_TIME);
}

// Returns 1 with the time and id of the last delivery, 0 when there has been none, and -1 on
// failure. *id has to be null on entry, and the caller frees the string it receives.
int ASQU_lastSuccess(AsyncQueue *queue, long *when, char **id) {
  constexpr int F = ASYNC_F_ASQU_LASTSUCCESS;
  KAVO_ENSURE(queue && when && id, -1, aerr(F, ASYNC_R_NULL_ARGUMENT));
  KAVO_ENSURE(!*id, -1, aerr(F, ASYNC_R_UNITIALIZED_RESULT_PTR));
  QueueLock lock(queue, false);
  if (!lock) return -1;
  if (!KTREE_readInt(queue->tree, "lastsuccesstime", when)) return -1;
  // Zero is what a new queue starts with, so it stands for no delivery so far.
  if (*when == 0) return 0;
  *id = KTREE_readString(queue->tree, "lastsuccessid");
  return *id ? 1 : -1;
}

// The file lies beside the counters and not in a message's branch, so deleting a message leaves it
// in place. The path is built without checking that the file exists, and the caller frees it.
char *ASQU_sendResultPath(AsyncQueue *queue) {
  KAVO_ENSURE(queue && queue->tree, nullptr,
              aerr(ASYNC_F_ASQU_SENDRESULTPATH, ASYNC_R_NO_PRODUCER_IN_USE));
  return UTIL_strdup((queue->path + "/lastsendresult").c_str());
}

// flags are those of open, so the caller chooses between reading and writing, and closes the
// descriptor. As elsewhere, the mode is set again after creation because of the umask.
int ASQU_openSendResult(AsyncQueue *queue, int flags) {
  kavo::OpenSSLPtr<char> path(ASQU_sendResultPath(queue));
  if (!path) return -1;
  int fd = open(path.get(), flags | O_CLOEXEC, kFileMode);
  if (fd < 0) return KAVO_FAIL(-1, SYSerrPath(SYS_F_OPEN, errno, path.get()));
  if ((flags & O_CREAT) && fchmod(fd, kFileMode) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // extern "C"
