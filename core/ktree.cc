/*
 * Stores configuration as a directory tree in which branches are directories and fields are files.
 * A handle carries a current path, and names passed in are checked component by component before
 * they are joined to it. Typed readers and writers convert values and go through
 * KTREE_readFileContents and KTREE_writeFileContents. Branch lists and user records are filled in
 * a temporary branch that is then renamed into place, and leftovers of crashed writers are cleared
 * before the next such write. The semaphore lock is not taken by the field and branch functions:
 * callers who need one take it through the handle.
 */
#include "core/ktree.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/crypto_utils.h"
#include "core/globalstring.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/semlock.h"
#include "core/util_err.h"
#include "core/utilities.h"

// A position in the tree plus what belongs to this handle alone. KTREE_dup copies path, base and
// key; the lock, the guard and the default flag start fresh in the copy.
struct _ktree_impl {
  std::string path;
  // The handle's base path: the handle never goes above it.
  std::string base;
  // Null until the first lock call, see take_lock. Owned by the handle and released in KTREE_free.
  LCK *lock = nullptr;
  // Derived from the base directory when the handle is made and unchanged while the path moves, so
  // handles and their copies on one base use the same semaphores.
  key_t key = -1;
  // Set by the readers that take a default: 1 when the last of them found the field missing, 0
  // when it went on to read.
  int default_was_used = 0;
  // Held on the temporary branch this handle made while it is filled:
  // other writers take only the locks of branches whose writer is gone.
  kavo::Fd temp_guard;
};

namespace {

// ---- Error library ----

const ERRLIB_FUNCTION kFunctions[] = {
    {KTREE_F_ADD_STRING_TO_LIST, "ADD_STRING_TO_LIST"},
    {KTREE_F_CREATE_DIRECTORY_PATH_IMPL, "CREATE_DIRECTORY_PATH_IMPL"},
    {KTREE_F_DELETE_BRANCH, "DELETE_BRANCH"},
    {KTREE_F_MAKE_TEMP_DIR_NAME, "MAKE_TEMP_DIR_NAME"},
    {KTREE_F_MAKE_TEMP_FILE_NAME, "MAKE_TEMP_FILE_NAME"},
    {KTREE_F_PARSE_TO_LINES, "PARSE_TO_LINES"},
    {KTREE_F_READ_FILE_CONTENTS, "READ_FILE_CONTENTS"},
    {KTREE_F_WRITE_BRANCH, "WRITE_BRANCH"},
    {KTREE_F_WRITE_FILE_CONTENTS, "WRITE_FILE_CONTENTS"},
    {KTREE_F_KTREE_CREATE_BRANCH, "KTREE_CREATE_BRANCH"},
    {KTREE_F_KTREE_DELETE_BRANCH, "KTREE_DELETE_BRANCH"},
    {KTREE_F_KTREE_DELETE_FIELD, "KTREE_DELETE_FIELD"},
    {KTREE_F_KTREE_FORWARD, "KTREE_forward"},
    {KTREE_F_KTREE_MOVE_BRANCH, "KTREE_MOVE_BRANCH"},
    {KTREE_F_KTREE_NEW, "KTREE_new"},
    {KTREE_F_KTREE_NEXT_BRANCH, "KTREE_NEXT_BRANCH"},
    {KTREE_F_KTREE_READ_CERT, "KTREE_READ_CERT"},
    {KTREE_F_KTREE_READ_CERT_PUB_KEY, "KTREE_READ_CERT_PUB_KEY"},
    {KTREE_F_KTREE_READ_INT, "KTREE_READ_INT"},
    {KTREE_F_KTREE_READ_IPNUMBER, "KTREE_READ_IPNUMBER"},
    {KTREE_F_KTREE_READ_IP_NUMBER_PTR, "KTREE_READ_IP_NUMBER_PTR"},
    {KTREE_F_KTREE_READ_KEY, "KTREE_READ_KEY"},
    {KTREE_F_KTREE_READ_STRING_LIST, "KTREE_READ_STRING_LIST"},
    {KTREE_F_KTREE_ROOT_DIR, "KTREE_ROOT_DIR"},
    {KTREE_F_KTREE_WRITE_CENTRAL_DEFAULTS, "KTREE_WRITE_CENTRAL_DEFAULTS"},
    {KTREE_F_KTREE_WRITE_CERT, "KTREE_WRITE_CERT"},
    {KTREE_F_KTREE_WRITE_INT, "KTREE_WRITE_INT"},
    {KTREE_F_KTREE_WRITE_KEY, "KTREE_WRITE_KEY"},
    {KTREE_F_KTREE_WRITE_PROXY_DEFAULTS, "KTREE_WRITE_PROXY_DEFAULTS"},
    {KTREE_F_KTREE_WRITE_STRING_LIST, "KTREE_WRITE_STRING_LIST"},
    {KTREE_F_KTREE_WRITE_ENC_STRING, "KTREE_WRITE_ENC_STRING"},
    {KTREE_F_KTREE_READ_ENC_BINARY, "KTREE_READ_ENC_BINARY"},
    {KTREE_F_KTREE_READ_ENC_KEY, "KTREE_READ_ENC_KEY"},
    {KTREE_F_KTREE_WRITE_ENC_KEY, "KTREE_WRITE_ENC_KEY"},
    {KTREE_F_KTREE_READ_ENC_STRING, "KTREE_READ_ENC_STRING"},
    {KTREE_F_KTREE_WRITE_ENC_BINARY, "KTREE_WRITE_ENC_BINARY"},
    {KTREE_F_KTREE_READ_ENC_STRING_BASE64, "KTREE_READ_ENC_STRING_BASE64"},
    {0, nullptr},
};

const ERRLIB_REASON kReasons[] = {
    {KTREE_R_CANNOT_ADD_ITEM_TO_LIST, "cannot add item to list"},
    {KTREE_R_CANNOT_CONVERT_INT_TO_STRING, "cannot convert int to string"},
    {KTREE_R_CANNOT_CONVERT_IP_TO_STRING, "cannot convert ip to string"},
    {KTREE_R_CANNOT_CREATE_DIRECTORIES, "cannot create directories"},
    {KTREE_R_CANNOT_CREATE_DIRECTORY, "cannot create directory"},
    {KTREE_R_CANNOT_CREATE_INTERMEDIATE_DIRECTORIES,
     "cannot create intermediate directories"},
    {KTREE_R_CANNOT_CREATE_LIST, "cannot create list"},
    {KTREE_R_CANNOT_CREATE_TEMPORARY_BRANCH, "cannot create temporary branch"},
    {KTREE_R_CANNOT_CREATE_TEMPORARY_BUFFER, "cannot create temporary buffer"},
    {KTREE_R_CANNOT_DECODE_CERTIFICATE, "cannot decode certificate"},
    {KTREE_R_CANNOT_DELETE_OLD_DIRECTORY, "cannot delete old directory"},
    {KTREE_R_CANNOT_DERIVE_KEY_FOR_LOCK, "cannot derive key for lock"},
    {KTREE_R_CANNOT_ENCODE_CERTIFICATE, "cannot encode certificate"},
    {KTREE_R_CANNOT_ENCODE_KEY, "cannot encode key"},
    {KTREE_R_CANNOT_EXTRACT_PUBLIC_KEY, "cannot extract public key"},
    {KTREE_R_CANNOT_GET_ROOT_DIRECTORY, "cannot get root directory"},
    {KTREE_R_CANNOT_MAKE_RANDOM_BYTES, "cannot make random bytes"},
    {KTREE_R_CANNOT_MOVE_OLD_DIRECTORY, "cannot move old directory"},
    {KTREE_R_CANNOT_PARSE_FILE_CONTENTS, "cannot parse file contents"},
    {KTREE_R_CANNOT_READ_FILE, "cannot read file"},
    {KTREE_R_CANNOT_READ_FILE_CONTENTS, "cannot read file contents"},
    {KTREE_R_CANNOT_RENAME_BRANCH, "cannot rename branch"},
    {KTREE_R_CANNOT_WRITE_ACL, "cannot write acl"},
    {KTREE_R_CANNOT_WRITE_ADAPTER_PORT, "cannot write adapter port"},
    {KTREE_R_CANNOT_WRITE_ANTIDOS_LIST, "cannot write antidos list"},
    {KTREE_R_CANNOT_WRITE_CONSUMER_TIMEOUT, "cannot write consumer timeout"},
    {KTREE_R_CANNOT_WRITE_LOGGING_AUTO_HTTP, "cannot write logging auto http"},
    {KTREE_R_CANNOT_WRITE_LOGGING_HUBRECORDER_PORT,
     "cannot write logging hubrecorder port"},
    {KTREE_R_CANNOT_WRITE_LOGGING_MAX_FILESIZE,
     "cannot write logging max filesize"},
    {KTREE_R_CANNOT_WRITE_LOGGING_SYNC_PERIOD,
     "cannot write logging sync period"},
    {KTREE_R_CANNOT_WRITE_PRODUCER_TIMEOUT, "cannot write producer timeout"},
    {KTREE_R_CANNOT_WRITE_PROXY_ASYNC_BASEDELAY,
     "cannot write proxy async basedelay"},
    {KTREE_R_CANNOT_WRITE_PROXY_ASYNC_MAXDELAY,
     "cannot write proxy async maxdelay"},
    {KTREE_R_CANNOT_WRITE_PROXY_ASYNC_MAXSENDERS,
     "cannot write proxy async maxsenders"},
    {KTREE_R_CANNOT_WRITE_PROXY_LOGGING_SEAL_LOCAL_ACTIVE,
     "cannot write proxy logging seal local active"},
    {KTREE_R_CANNOT_WRITE_SENDHASH_PERIOD, "cannot write sendhash period"},
    {KTREE_R_CANNOT_WRITE_SYNC_PERIOD, "cannot write sync period"},
    {KTREE_R_DIRECTORY_NOT_FOUND, "directory not found"},
    {KTREE_R_ERROR_CHECKING_FILE_PATH, "error checking file path"},
    {KTREE_R_ERROR_READING_FILE, "error reading file"},
    {KTREE_R_FILE_ALREADY_EXISTS, "file already exists"},
    {KTREE_R_FILE_NOT_FOUND, "file not found"},
    {KTREE_R_INVALID_IP_NUMBER, "invalid ip number"},
    {KTREE_R_INVALID_PATH, "invalid path"},
    {KTREE_R_NOT_AN_INTEGER, "not an integer"},
    {KTREE_R_READ_KEY_FROM_BUFFER, "read key from buffer"},
    {KTREE_R_TARGET_IS_A_DIRECTORY, "target is a directory"},
    {KTREE_R_TARGET_IS_DIRECTORY, "target is directory"},
    {KTREE_R_TARGET_NOT_A_DIRECTORY, "target not a directory"},
    {KTREE_R_CANNOT_ENCRYPT_DATA, "cannot encrypt data"},
    {KTREE_R_CANNOT_DECRYPT_DATA, "cannot decrypt data"},
    {KTREE_R_ERROR_READING_ENCRYPTED_STRING, "error reading encrypted string"},
    {KTREE_R_CANNOT_CREATE_BRANCH, "cannot create branch"},
    {KTREE_R_PASSWORD_NOT_ENTERED, "password not entered"},
    {0, nullptr},
};

void add_data(const std::string &text) { ERR_add_error_data(1, text.c_str()); }

// Raises f/r with a path (or other text) as data.
void err_with(int f, int r, const std::string &data, kavo::err::Site at = {}) {
  // The entry must be raised before the text is added, because ERR_add_error_data attaches to the
  // newest entry of the queue.
  ERR_KTREE_error(f, r, at.file, at.line);
  add_data(data);
}

// Bytes from 0x80 up are not control characters here, so UTF-8 names pass.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Names come from scripts whose users choose them: each component must
// name an entry of its branch, so nothing can lead out of the tree, back
// to where the handle began or to the process's working directory.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    // Each round checks one component. "a/b" passes as "a" and "b"; "/a", "a//b" and "a/" fail
    // because one part is empty. Without a slash, substr takes the whole rest.
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (is_control(static_cast<unsigned char>(c))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// A refused name as data, control characters shown as '?'.
void refuse_name(int function, const char *name, kavo::err::Site at = {}) {
  std::string shown = name;
  for (char &c : shown)
    if (is_control(static_cast<unsigned char>(c))) c = '?';
  ERR_KTREE_error(function, KTREE_R_INVALID_PATH, at.file, at.line);
  ERR_add_error_data(3, "name=\"", shown.c_str(), "\"");
}

// The usual gate of the public functions: when it returns false the refusal is already queued
// under the given function code, and the caller just returns its failure value.
bool checked_name(const char *name, int function) {
  if (valid_name(name)) return true;
  refuse_name(function, name);
  return false;
}

// ---- Owned OpenSSL objects ----

template <typename T>
using Owned = kavo::OpenSSLPtr<T>;

// A buffer for secret bytes that is wiped on every way out of its scope. The allocation is at
// least one byte, so a null data always means that memory ran out, and users must test for it.
struct WipedBuffer {
  unsigned char *data = nullptr;
  size_t size = 0;
  explicit WipedBuffer(size_t n)
      : data(static_cast<unsigned char *>(OPENSSL_malloc(n ? n : 1))),
        size(n ? n : 1) {}
  ~WipedBuffer() {
    if (data) OPENSSL_clear_free(data, size);
  }
  // Hands the memory to the caller, who must free it with OPENSSL_free or OPENSSL_clear_free; the
  // destructor then finds null and does nothing.
  unsigned char *release() { return std::exchange(data, nullptr); }
  WipedBuffer(const WipedBuffer &) = delete;
  WipedBuffer &operator=(const WipedBuffer &) = delete;
};

// The master password for one call, wiped afterwards.
struct MasterPassword {
  // Null when no password was entered and also when the slot could not be read; freeing null is
  // allowed.
  char *text = UTIL_globalStringRead();
  ~MasterPassword() { UTIL_globalStringFree(text); }
};

// ---- Paths ----

constexpr mode_t kBranchMode = 0770;
// Passed to UTIL_replaceFile for each field, and like the branch mode it leaves nothing to users
// outside the group.
constexpr mode_t kFieldMode = 0660;
// Names have two characters for each byte. is_temp_name recognises leftovers by this length, so
// after a change the branches left behind by earlier runs would no longer be cleared.
constexpr size_t kTempNameBytes = 20;

std::string join_path(std::string_view a, std::string_view b) {
  // Without this case an empty first part would give "/b" and turn a relative name into an
  // absolute one.
  if (a.empty()) return std::string(b);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// Cuts at the last "/" that is not the first character; no such "/"
// leaves the path empty.
void cut_last_component(std::string &path) {
  // "cfg/a/b" becomes "cfg/a" and "cfg" becomes empty, which join_path then treats as no prefix.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0)
    path.clear();
  else
    path.resize(slash);
}

int stat_type(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0) {
    // ENOTDIR means that a component on the way is a file, so the entry cannot exist and counts as
    // missing. Other failures, such as a lack of permission, are errors and are queued.
    if (errno == ENOENT || errno == ENOTDIR) return KTREE_TYPE_MISSING;
    return KAVO_FAIL(KTREE_TYPE_ERROR,
                     SYSerrPath(SYS_F_STAT, errno, path.c_str()));
  }
  if (S_ISREG(st.st_mode)) return KTREE_TYPE_FIELD;
  if (S_ISDIR(st.st_mode)) return KTREE_TYPE_BRANCH;
  return KTREE_TYPE_OTHER;
}

// Inside the tree, anything that is neither field nor branch is an error.
int path_type(const std::string &path) {
  int type = stat_type(path);
  // Only a failed stat has queued an entry by now; a FIFO or device turns into KTREE_TYPE_ERROR
  // without one.
  return type == KTREE_TYPE_OTHER ? KTREE_TYPE_ERROR : type;
}

// Tree directories are for the installation's group only, whatever the
// process's umask.
int make_branch_dir(const std::string &path, bool may_exist) {
  // The process's umask may remove bits from the mode given to mkdir, which is why chmod sets it
  // again below.
  if (mkdir(path.c_str(), kBranchMode) < 0) {
    // Another process may have made it between our check and mkdir.
    if (may_exist && errno == EEXIST) return 1;
    return KAVO_FAIL(0, SYSerrPath(SYS_F_MKDIR, errno, path.c_str()));
  }
  if (chmod(path.c_str(), kBranchMode) < 0)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_MKDIR, errno, path.c_str()));
  return 1;
}

int create_directory_path(const std::string &path) {
  // Checks each prefix from the top down and makes those that are missing. For "/cfg/a" the empty
  // prefix is skipped, then "/cfg" and "/cfg/a" are looked at; the round with end equal to the
  // size covers the last component. On failure the directories made so far stay.
  for (size_t end = 0; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (end == 0) continue;
    std::string prefix = path.substr(0, end);
    switch (path_type(prefix)) {
      case KTREE_TYPE_MISSING:
        if (!make_branch_dir(prefix, true)) return 0;
        break;
      case KTREE_TYPE_BRANCH:
        break;
      case KTREE_TYPE_FIELD:
        err_with(KTREE_F_CREATE_DIRECTORY_PATH_IMPL,
                 KTREE_R_FILE_ALREADY_EXISTS, prefix);
        return 0;
      default:
        return KAVO_FAIL(0, KTREEerr(KTREE_F_CREATE_DIRECTORY_PATH_IMPL,
                                     KTREE_R_ERROR_CHECKING_FILE_PATH));
    }
  }
  return 1;
}

// Makes path a usable branch or fails. Errors are raised under the code for writing file contents,
// whichever caller is at work.
int ensure_directory(const std::string &path) {
  switch (path_type(path)) {
    case KTREE_TYPE_BRANCH:
      return 1;
    case KTREE_TYPE_MISSING:
      if (create_directory_path(path)) return 1;
      err_with(KTREE_F_WRITE_FILE_CONTENTS, KTREE_R_CANNOT_CREATE_DIRECTORY,
               path);
      return 0;
    case KTREE_TYPE_FIELD:
      err_with(KTREE_F_WRITE_FILE_CONTENTS, KTREE_R_TARGET_NOT_A_DIRECTORY,
               path);
      return 0;
    default:
      return 0;
  }
}

// 40 uppercase hexadecimal characters from 20 random bytes; "" on failure.
std::string random_name(int function, kavo::err::Site at = {}) {
  unsigned char bytes[kTempNameBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return KAVO_FAIL(std::string(),
                     ERR_KTREE_error(function, KTREE_R_CANNOT_MAKE_RANDOM_BYTES,
                                     at.file, at.line));
  // A failed encoding also gives the empty string, so callers need just one test for failure.
  Owned<char> hex(UTIL_hexEncode(bytes, sizeof bytes));
  return hex ? std::string(hex.get()) : std::string();
}

// Temporary and discarded branches carry the names random_name makes.
bool is_temp_name(std::string_view name) {
  // Only the form of the name is tested. An ordinary branch must therefore not be given 40
  // uppercase hexadecimal characters as its name: KTREE_getFileList would hide it and
  // remove_stale_temp_branches could delete it.
  if (name.size() != 2 * kTempNameBytes) return false;
  for (char c : name)
    if (!isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F'))
      return false;
  return true;
}

bool is_branch_at(int dir, const dirent *e) {
  // Some file systems report DT_UNKNOWN for each entry, and then the inode must be asked. Symbolic
  // links are not followed, so a link to a directory is no branch.
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string &path) {
  std::string parent = path;
  cut_last_component(parent);
  return parent;
}

// Removes name under dirfd and everything below it without following a
// symbolic link anywhere: a link is removed, never its target.
int remove_at(int parent, const char *name, const std::string &shown) {
  // Works by recursion, with one open directory per level. The argument shown is the path for
  // error messages only; the removal itself uses the descriptor and the bare name.
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return 1;
    return KAVO_FAIL(0, SYSerrPath(SYS_F_STAT, errno, shown.c_str()));
  }
  // Another writer clearing stale branches may remove the same entries:
  // what is gone already counts as removed.
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name, 0) < 0 && errno != ENOENT)
      return KAVO_FAIL(0, SYSerrPath(SYS_F_UNLINK, errno, shown.c_str()));
    return 1;
  }
  // O_NOFOLLOW is needed although the type was just checked: if a link takes the directory's place
  // in between, the open fails instead of leading elsewhere.
  int fd =
      openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return 1;
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    // fdopendir takes over the descriptor when it succeeds and closedir then closes it. Only after
    // a failure is it still ours to close.
    if (fd >= 0) close(fd);
    return KAVO_FAIL(0, SYSerrPath(SYS_F_OPENDIR, errno, shown.c_str()));
  }
  // The names are collected before anything is removed, because whether readdir still returns all
  // entries of a directory that changes meanwhile is not specified.
  std::vector<std::string> entries;
  while (dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    entries.emplace_back(e->d_name);
  }
  int ok = 1;
  for (const std::string &entry : entries) {
    // Goes through the open directory rather than the path, so a rename higher up cannot redirect
    // the removal to another place.
    if (!remove_at(dirfd(dir), entry.c_str(), shown + "/" + entry)) {
      ok = 0;
      break;
    }
  }
  closedir(dir);
  if (!ok) return 0;
  // The directory is empty now unless somebody added an entry meanwhile; in that case this fails
  // and the branch stays.
  if (unlinkat(parent, name, AT_REMOVEDIR) < 0 && errno != ENOENT)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_RMDIR, errno, shown.c_str()));
  return 1;
}

int remove_tree(const std::string &path) {
  // With AT_FDCWD a relative path starts at the working directory and an absolute one is taken as
  // it is.
  return remove_at(AT_FDCWD, path.c_str(), path);
}

int rename_path(const std::string &from, const std::string &to) {
  // Raises nothing: on failure the reason is in errno, which the caller must use before another
  // call changes it.
  return rename(from.c_str(), to.c_str()) == 0;
}

// Takes the guard of a temporary branch without waiting: fails while its
// writer (or another cleaner) holds it.
kavo::Fd lock_temp_branch(int dir, const char *name) {
  kavo::Fd fd(
      openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The lock belongs to the open descriptor, so it also keeps out other handles of the same
  // process, and the kernel drops it when the process dies. An empty result can mean that the
  // branch is missing, that it is a link or that somebody holds it.
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) < 0) fd.reset();
  return fd;
}

// Removes the temporary and discarded branches of path whose writers are
// gone (a crash during a list write leaves one behind).  Best effort: the
// write that follows does not depend on it.
void remove_stale_temp_branches(const std::string &path) {
  kavo::DirPtr dir(opendir(path.c_str()));
  if (!dir) return;
  kavo::err::Mark mark;
  // The names are gathered first, so that the directory is not changed while it is being read.
  std::vector<std::string> stale;
  while (dirent *e = readdir(dir.get()))
    if (is_temp_name(e->d_name) && is_branch_at(dirfd(dir.get()), e))
      stale.emplace_back(e->d_name);
  for (const std::string &name : stale) {
    // The guard is held while the branch is removed, so a second cleaner passes it over. A branch
    // that cannot be locked still has a living writer and is left alone.
    kavo::Fd guard = lock_temp_branch(dirfd(dir.get()), name.c_str());
    if (guard) remove_at(dirfd(dir.get()), name.c_str(), join_path(path, name));
  }
}

}  // namespace

extern "C" {

ERRLIB_LIBRARY KTREE_error_library =
    ERRLIB_DEFINE("Kavo configuration tree", kFunctions, kReasons);

void ERR_KTREE_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&KTREE_error_library, function, reason, file, line);
}

void ERR_load_KTREE_strings(void) { ERRLIB_load(&KTREE_error_library); }

void ERR_unload_KTREE_strings(void) { ERRLIB_unload(&KTREE_error_library); }

// ---- Handle ----

int KTREE_root_initialized = 0;

const char *KTREE_rootDir(void) {
  static char root[4097];
  // The path is worked out once and kept in the static buffer, so the returned pointer stays valid
  // and must not be freed. A failure is not remembered, and the next call tries again. Setting the
  // flag back to 0 makes the next call fill the same buffer anew.
  if (KTREE_root_initialized) return root;
  if (!UTIL_appendTopDir(root, sizeof root, KTREE_ROOT_SUFFIX))
    return KAVO_FAIL(nullptr, KTREEerr(KTREE_F_KTREE_ROOT_DIR,
                                       KTREE_R_CANNOT_GET_ROOT_DIRECTORY));
  KTREE_root_initialized = 1;
  return root;
}

}  // extern "C"

namespace {

// The group of the tree's lock is looked up once per process, and only
// when the lock needs it (it makes the semaphore set, or must check the
// set's group): a look-up goes through NSS (files, systemd...), which may
// load modules of its own, and a missing group is one log line, not one
// per handle.
std::mutex group_mutex;
// This flag and the id below are read and written with group_mutex held only.
bool group_known = false;
gid_t group_id = 0;

gid_t lookup_kavo_group() {
  group gr;
  group *found = nullptr;
  char buf[1024];
  // Every failure, a record too large for buf included, falls back to the group of the process
  // itself.
  if (getgrnam_r("kavo", &gr, buf, sizeof buf, &found) == 0 && found)
    return found->gr_gid;
  gid_t gid = getgid();
  LOG_line(LOG_WARNING, "Can not get gid for group kavo, using default %d",
           static_cast<int>(gid));
  return gid;
}

gid_t kavo_group() {
  // The mutex stays locked during the look-up. Threads that arrive meanwhile wait for its result
  // instead of starting a look-up and writing a log line of their own.
  std::lock_guard<std::mutex> hold(group_mutex);
  if (!group_known) {
    group_id = lookup_kavo_group();
    group_known = true;
  }
  return group_id;
}

}  // namespace

extern "C" {

void KTREE_forgetGroup(void) {
  std::lock_guard<std::mutex> hold(group_mutex);
  // Only the flag is reset; the next call of kavo_group looks the group up again and replaces the
  // id.
  group_known = false;
}

KTree *KTREE_new(const char *base_path) {
  KAVO_REQUIRE("KTREE_new", base_path);
  auto tree = std::unique_ptr<KTree>(new (std::nothrow) KTree);
  if (!tree)
    return KAVO_FAIL(nullptr,
                     KTREEerr(KTREE_F_KTREE_NEW, ERR_R_MALLOC_FAILURE));
  // An empty path means the working directory.
  tree->path = *base_path ? base_path : ".";
  // "cfg/" and "cfg" must give the same base, because later joins add their own slash and
  // KTREE_back compares path and base as text. The length test keeps "/" itself.
  if (tree->path.size() > 1 && tree->path.back() == '/') tree->path.pop_back();
  tree->base = tree->path;
  // Must come before ftok, which derives the key from the inode of an existing file. Handles that
  // reach the directory through different spellings of its path therefore share one key.
  if (!create_directory_path(tree->path))
    return KAVO_FAIL(
        nullptr, KTREEerr(KTREE_F_KTREE_NEW, KTREE_R_CANNOT_CREATE_DIRECTORY));
  tree->key = ftok(tree->path.c_str(), KTREE_LOCK_PROJECT);
  if (tree->key == static_cast<key_t>(-1))
    return KAVO_FAIL(
        nullptr, SYSerrPath(SYS_F_FTOK, errno, tree->path.c_str()),
        KTREEerr(KTREE_F_KTREE_NEW, KTREE_R_CANNOT_DERIVE_KEY_FOR_LOCK));
  return tree.release();
}

KTree *KTREE_dup(const KTree *tree) {
  KAVO_REQUIRE("KTREE_dup", tree);
  KTree *copy = new (std::nothrow) KTree;
  if (!copy)
    return KAVO_FAIL(nullptr,
                     KTREEerr(KTREE_F_KTREE_NEW, ERR_R_MALLOC_FAILURE));
  // The copy can be moved about without disturbing the original. It holds no lock, even when the
  // original does.
  copy->path = tree->path;
  copy->base = tree->base;
  copy->key = tree->key;
  return copy;
}

void KTREE_free(KTree *tree) {
  if (!tree) return;
  if (tree->lock) {
    // All levels still held are given back before the lock object goes, so a caller may free a
    // handle while it is locked. Deleting the handle closes temp_guard and with it drops the guard
    // on a temporary branch.
    LCK_unlockAll(tree->lock);
    LCK_free(tree->lock);
  }
  delete tree;
}

const char *KTREE_peekCurrentPath(const KTree *tree) {
  KAVO_REQUIRE("KTREE_peekCurrentPath", tree);
  // Borrowed from the handle and valid only until its path changes or it is freed;
  // KTREE_getCurrentPath gives a copy that the caller owns.
  return tree->path.c_str();
}

char *KTREE_getCurrentPath(const KTree *tree) {
  KAVO_REQUIRE("KTREE_getCurrentPath", tree);
  return UTIL_strdup(tree->path.c_str());
}

int KTREE_defaultWasUsed(const KTree *tree) {
  KAVO_REQUIRE("KTREE_defaultWasUsed", tree);
  return tree->default_was_used;
}

// ---- Navigation ----

int KTREE_forward(KTree *tree, const char *relative_path) {
  KAVO_REQUIRE("KTREE_forward", tree && relative_path);
  if (!checked_name(relative_path, KTREE_F_KTREE_FORWARD)) return 0;
  // The name may have several components, so "a/b" moves two levels at once, while KTREE_back
  // returns one level at a time. The path changes only when the target is an existing branch.
  std::string target = join_path(tree->path, relative_path);
  switch (path_type(target)) {
    case KTREE_TYPE_BRANCH:
      tree->path = target;
      return 1;
    case KTREE_TYPE_MISSING:
      err_with(KTREE_F_KTREE_FORWARD, KTREE_R_DIRECTORY_NOT_FOUND, target);
      return 0;
    case KTREE_TYPE_FIELD:
      err_with(KTREE_F_KTREE_FORWARD, KTREE_R_TARGET_NOT_A_DIRECTORY, target);
      return 0;
    default:
      return 0;
  }
}

// Going above the handle's base would leave the tree, and past the first
// component an empty path that later joins relative to the working
// directory.
int KTREE_back(KTree *tree) {
  KAVO_REQUIRE("KTREE_back", tree);
  if (tree->path == tree->base) {
    err_with(KTREE_F_KTREE_FORWARD, KTREE_R_INVALID_PATH,
             "path=\"" + tree->path + "\" is the handle's base");
    return 0;
  }
  cut_last_component(tree->path);
  return 1;
}

int KTREE_nextBranch(KTree *tree) {
  KAVO_REQUIRE("KTREE_nextBranch", tree);
  const std::string &path = tree->path;
  size_t digits = path.size();
  // Finds where the trailing digits begin. The whole last component must be a number: "cfg/9"
  // leads to "cfg/10", whereas "cfg/a9" is refused because no slash stands before the digits.
  while (digits > 0 && isdigit(static_cast<unsigned char>(path[digits - 1])))
    --digits;
  bool valid = digits < path.size() && digits > 0 && path[digits - 1] == '/' &&
               path.size() - digits <= 18;
  if (!valid)
    return KAVO_FAIL(-1,
                     KTREEerr(KTREE_F_KTREE_NEXT_BRANCH, KTREE_R_INVALID_PATH),
                     KAVO_DATA("path=\"", path.c_str(), "\""));
  // The limit of 18 digits keeps both the conversion and n + 1 within a long long. Leading zeros
  // are not kept, so "007" is followed by "8".
  long long n = std::stoll(path.substr(digits));
  std::string sibling = path.substr(0, digits) + std::to_string(n + 1);
  switch (path_type(sibling)) {
    case KTREE_TYPE_BRANCH:
      tree->path = sibling;
      return 1;
    case KTREE_TYPE_MISSING:
      // The normal end of a walk over numbered branches. The handle stays on the last one and
      // nothing is queued, which sets this apart from -1.
      return 0;
    case KTREE_TYPE_FIELD:
      err_with(KTREE_F_KTREE_NEXT_BRANCH, KTREE_R_TARGET_NOT_A_DIRECTORY,
               sibling);
      return -1;
    default:
      return -1;
  }
}

// ---- Existence ----

int KTREE_getFileType(const KTree *tree, const char *relative_path) {
  KAVO_REQUIRE("KTREE_getFileType", tree && relative_path);
  if (!checked_name(relative_path, KTREE_F_READ_FILE_CONTENTS))
    return KTREE_TYPE_ERROR;
  // Uses stat_type directly, so a caller sees KTREE_TYPE_OTHER for a FIFO or device, which
  // path_type would turn into an error.
  return stat_type(join_path(tree->path, relative_path));
}

int fieldExistsImpl(const KTree *tree, const char *name, int wanted) {
  KAVO_REQUIRE("fieldExistsImpl", tree && name);
  int type = valid_name(name) ? path_type(join_path(tree->path, name))
                              : KTREE_TYPE_ERROR;
  // Empties the whole queue, including entries from before this call. A refused name or a failed
  // stat simply reads as "does not exist".
  ERR_clear_error();
  return type == wanted;
}

int KTREE_fieldExists(const KTree *tree, const char *name) {
  return fieldExistsImpl(tree, name, KTREE_TYPE_FIELD);
}

int KTREE_branchExists(const KTree *tree, const char *name) {
  return fieldExistsImpl(tree, name, KTREE_TYPE_BRANCH);
}

// ---- Branches ----

int KTREE_createBranch(KTree *tree, const char *relative_path) {
  KAVO_REQUIRE("KTREE_createBranch", tree && relative_path);
  if (!checked_name(relative_path, KTREE_F_KTREE_CREATE_BRANCH)) return 0;
  // A branch that already exists counts as created. The handle itself does not move.
  if (create_directory_path(join_path(tree->path, relative_path))) return 1;
  return KAVO_FAIL(0, KTREEerr(KTREE_F_KTREE_CREATE_BRANCH,
                               KTREE_R_CANNOT_CREATE_DIRECTORY));
}

int KTREE_createTempBranch(KTree *tree) {
  KAVO_REQUIRE("KTREE_createTempBranch", tree);
  // The current branch is created when it is missing, since the temporary one goes inside it.
  if (!ensure_directory(tree->path)) return 0;
  std::string name = random_name(KTREE_F_MAKE_TEMP_DIR_NAME);
  if (name.empty()) return 0;
  std::string path = join_path(tree->path, name);
  // The name has to be new, so an existing directory is a failure here and not somebody else's
  // success.
  if (!make_branch_dir(path, false)) return 0;
  // Guarded before anyone can take it for stale; a cleaner that was
  // quicker has removed it already, which the link count shows.
  kavo::Fd guard = lock_temp_branch(AT_FDCWD, path.c_str());
  struct stat st;
  if (!guard || fstat(guard.get(), &st) < 0 || st.st_nlink == 0) {
    err_with(KTREE_F_MAKE_TEMP_DIR_NAME, KTREE_R_CANNOT_CREATE_DIRECTORY, path);
    return 0;
  }
  // The guard lives as long as the handle, or until the handle makes another temporary branch.
  // Freeing the handle too early would let a cleaner take an unfinished branch for stale.
  tree->temp_guard = std::move(guard);
  // The handle now stands inside the new branch, so fields written through it land there. Callers
  // that want to keep their position work on a KTREE_dup.
  tree->path = path;
  return 1;
}

// Works in three steps: an existing target is renamed to a trash name, the source is renamed to
// the target, and the trash is removed. A null source means the current branch. The path of the
// handle is not adjusted, so after such a move it names a directory that is no longer there.
int KTREE_moveBranch(KTree *tree, const char *source, const char *target) {
  KAVO_REQUIRE("KTREE_moveBranch", tree && target);
  if (source && !checked_name(source, KTREE_F_KTREE_MOVE_BRANCH)) return 0;
  // "../name" names a sibling of the current branch, inside the tree only
  // while the current branch is below the handle's base.
  std::string_view sibling(target);
  // At the base up stays false and the "../" is left in place, so valid_name refuses it because of
  // the "..".
  bool up = sibling.substr(0, 3) == "../" && tree->path != tree->base;
  if (up) sibling.remove_prefix(3);
  if (!valid_name(sibling)) {
    refuse_name(KTREE_F_KTREE_MOVE_BRANCH, target);
    return 0;
  }
  std::string from = source ? join_path(tree->path, source) : tree->path;
  std::string to = join_path(tree->path, target);
  std::string name = random_name(KTREE_F_MAKE_TEMP_DIR_NAME);
  if (name.empty()) return 0;
  // For a null source the trash lies beside the current branch, otherwise inside it. With a target
  // "../name" it thus ends up in the directory that holds the target, where the cleaning before a
  // later write finds it if its removal fails.
  std::string trash =
      join_path(source ? tree->path : parent_of(tree->path), name);
  // Held while the old branch lies under its trash name, so that no writer
  // takes it for stale before it is put back or removed.
  kavo::Fd held = lock_temp_branch(AT_FDCWD, to.c_str());
  bool had_target = rename_path(to, trash);
  // ENOENT only says that there was no old branch to replace. For other errors the source has not
  // been touched yet.
  if (!had_target && errno != ENOENT)
    return KAVO_FAIL(
        0, SYSerrPath(SYS_F_RENAME, errno, to.c_str()),
        KTREEerr(KTREE_F_KTREE_MOVE_BRANCH, KTREE_R_CANNOT_MOVE_OLD_DIRECTORY));
  if (!rename_path(from, to)) {
    SYSerr(SYS_F_RENAME, errno);
    ERR_add_error_data(4, "source=", from.c_str(),
                       ", destination=", to.c_str());
    // Leave the tree as it was rather than without its old branch.
    if (had_target) rename_path(trash, to);
    return 0;
  }
  // By now the new branch is in place. A failure here is still reported as 0, although only the
  // old content under its trash name is left over.
  if (had_target && !remove_tree(trash))
    return KAVO_FAIL(0, KTREEerr(KTREE_F_KTREE_MOVE_BRANCH,
                                 KTREE_R_CANNOT_DELETE_OLD_DIRECTORY));
  return 1;
}

int KTREE_deleteBranch(KTree *tree, const char *name) {
  KAVO_REQUIRE("KTREE_deleteBranch", tree && name);
  // The "." stands for the current branch and is let through here because valid_name would refuse
  // it.
  bool current = strcmp(name, ".") == 0;
  if (!current && !checked_name(name, KTREE_F_KTREE_DELETE_BRANCH)) return 0;
  std::string path = current ? tree->path : join_path(tree->path, name);
  switch (path_type(path)) {
    case KTREE_TYPE_MISSING:
      // Deleting what does not exist succeeds, so callers need not look first and may repeat the
      // call.
      return 1;
    case KTREE_TYPE_BRANCH:
      break;
    case KTREE_TYPE_FIELD:
      err_with(KTREE_F_KTREE_DELETE_BRANCH, KTREE_R_TARGET_NOT_A_DIRECTORY,
               path);
      return 0;
    default:
      return 0;
  }
  std::string trash_name = random_name(KTREE_F_MAKE_TEMP_DIR_NAME);
  if (trash_name.empty()) return 0;
  // Renaming first makes the branch vanish at once for readers.
  std::string trash =
      join_path(current ? parent_of(tree->path) : tree->path, trash_name);
  // Keeps cleaners away from the trash while this call removes it. The rename does not depend on
  // getting the lock.
  kavo::Fd held = lock_temp_branch(AT_FDCWD, path.c_str());
  if (!rename_path(path, trash)) {
    SYSerrPath(SYS_F_RENAME, errno, path.c_str());
    err_with(KTREE_F_DELETE_BRANCH, KTREE_R_CANNOT_RENAME_BRANCH, name);
    return 0;
  }
  // When the removal stops half way, the branch is already gone under its own name. The rest has a
  // temporary name and its guard is released on return, so a later cleaning of that directory can
  // take it.
  return remove_tree(trash);
}

int KTREE_deleteCurrentBranch(KTree *tree) {
  return KTREE_deleteBranch(tree, ".");
}

int KTREE_deleteField(KTree *tree, const char *name) {
  KAVO_REQUIRE("KTREE_deleteField", tree && name);
  if (!checked_name(name, KTREE_F_KTREE_DELETE_FIELD)) return 0;
  std::string path = join_path(tree->path, name);
  switch (path_type(path)) {
    case KTREE_TYPE_MISSING:
      // As with branches, a field that is already gone counts as deleted.
      return 1;
    case KTREE_TYPE_FIELD:
      if (unlink(path.c_str()) < 0)
        return KAVO_FAIL(0, SYSerrPath(SYS_F_UNLINK, errno, path.c_str()));
      return 1;
    case KTREE_TYPE_BRANCH:
      err_with(KTREE_F_KTREE_DELETE_FIELD, KTREE_R_TARGET_IS_A_DIRECTORY, path);
      return 0;
    default:
      return 0;
  }
}

void KTREE_freeStringList(STACK_OF(OPENSSL_STRING) * list) {
  // A null list is allowed, which KTREE_freeUserData needs for records that were read only in
  // part.
  sk_OPENSSL_STRING_pop_free(list, [](char *s) { OPENSSL_free(s); });
}

STACK_OF(OPENSSL_STRING) * KTREE_getFileList(const KTree *tree) {
  KAVO_REQUIRE("KTREE_getFileList", tree);
  DIR *dir = opendir(tree->path.c_str());
  if (!dir)
    return KAVO_FAIL(nullptr,
                     SYSerrPath(SYS_F_OPENDIR, errno, tree->path.c_str()));
  // A null list marks failure from here on: it ends the loop, the directory is still closed, and
  // the error is raised once below. The names come in the order readdir gives them, not sorted.
  STACK_OF(OPENSSL_STRING) *list = sk_OPENSSL_STRING_new_null();
  while (list) {
    dirent *e = readdir(dir);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // A branch being written, or left by a writer that crashed, is no
    // entry of its own.
    if (is_temp_name(e->d_name) && is_branch_at(dirfd(dir), e)) continue;
    char *copy = UTIL_strdup(e->d_name);
    if (!copy || !sk_OPENSSL_STRING_push(list, copy)) {
      // The push failed or there was no copy, so the list does not own this string and it must be
      // freed separately.
      OPENSSL_free(copy);
      KTREE_freeStringList(list);
      list = nullptr;
    }
  }
  closedir(dir);
  if (!list) KTREEerr(KTREE_F_ADD_STRING_TO_LIST, ERR_R_MALLOC_FAILURE);
  return list;
}

// ---- Raw fields ----

int KTREE_writeFileContents(const char *base_path, const char *name,
                            const void *bytes, size_t len) {
  KAVO_REQUIRE("KTREE_writeFileContents",
               base_path && name && (bytes || len == 0));
  if (!checked_name(name, KTREE_F_WRITE_FILE_CONTENTS)) return 0;
  std::string base = base_path;
  if (!ensure_directory(base)) return 0;
  std::string path = join_path(base, name);
  std::string parent = parent_of(path);
  // Needed for names with several components: with base "cfg" and name "a/b" the parent is
  // "cfg/a", which is created when missing. For a simple name the parent is no longer than the
  // base, which was ensured above.
  if (parent.size() > base.size() && path_type(parent) != KTREE_TYPE_BRANCH &&
      !create_directory_path(parent))
    return KAVO_FAIL(0,
                     KTREEerr(KTREE_F_WRITE_FILE_CONTENTS,
                              KTREE_R_CANNOT_CREATE_INTERMEDIATE_DIRECTORIES));
  // An empty field may come with a null pointer; the replacing function then gets a valid address
  // and a length of 0.
  static const char kEmpty[1] = {0};
  return UTIL_replaceFile(path.c_str(), bytes ? bytes : kEmpty, len,
                          kFieldMode);
}

char *KTREE_readFileContents(const char *base_path, const char *name,
                             size_t *len_out) {
  KAVO_REQUIRE("KTREE_readFileContents", base_path && name);
  if (!checked_name(name, KTREE_F_READ_FILE_CONTENTS)) return nullptr;
  std::string path = join_path(base_path, name);
  // Checked on what was opened, not before: a field swapped for a FIFO
  // after a look at its type would block the reader (a root daemon) for
  // good, and a link could lead out of the tree.
  kavo::Fd opened(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    // Missing fields get their own reason. Other failures, such as ELOOP for a symbolic link
    // refused by O_NOFOLLOW, are queued as system errors.
    if (errno == ENOENT || errno == ENOTDIR)
      err_with(KTREE_F_READ_FILE_CONTENTS, KTREE_R_FILE_NOT_FOUND, path);
    else
      SYSerrPath(SYS_F_OPEN, errno, path.c_str());
    return nullptr;
  }
  int fd = opened.get();
  struct stat st;
  if (fstat(fd, &st) < 0)
    return KAVO_FAIL(nullptr, SYSerrPath(SYS_F_STAT, errno, path.c_str()));
  if (S_ISDIR(st.st_mode)) {
    err_with(KTREE_F_READ_FILE_CONTENTS, KTREE_R_TARGET_IS_DIRECTORY, path);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    err_with(KTREE_F_READ_FILE_CONTENTS, KTREE_R_ERROR_CHECKING_FILE_PATH,
             path);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // One byte more than the file, so the content can be used as a C string. The caller owns the
  // buffer. Binary content may itself hold NULs, so its length must be taken from len_out.
  char *buf = static_cast<char *>(OPENSSL_malloc(size + 1));
  if (!buf) return nullptr;
  size_t got = 0;
  // read may deliver less than was asked for or be interrupted, so it is repeated until the size
  // seen by fstat is reached. Bytes appended to the file after that are not read.
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_with(KTREE_F_READ_FILE_CONTENTS, KTREE_R_ERROR_READING_FILE, path);
      OPENSSL_clear_free(buf, size + 1);
      return nullptr;
    }
    if (n == 0) break;  // the file shrank while we read it
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  // Reports what was really read, which is less than the size when the file shrank. It is set on
  // success only.
  if (len_out) *len_out = got;
  return buf;
}

// ---- Lock ----

}  // extern "C"

namespace {

int take_lock(KTree *tree, bool write) {
  if (!tree->lock) {
    // The group is looked up only if the lock needs it.
    tree->lock = LCK_newWithGroupFn(tree->key, kavo_group);
    // The lock stays null after a failure, so the next call tries to create it again.
    if (!tree->lock) return 0;
  }
  // Later calls use the same lock object, which lets it count nested levels for this handle.
  return write ? LCK_writeLock(tree->lock) : LCK_readLock(tree->lock);
}

}  // namespace

extern "C" {

int KTREE_readLock(KTree *tree) {
  KAVO_REQUIRE("KTREE_readLock", tree);
  return take_lock(tree, false);
}

int KTREE_writeLock(KTree *tree) {
  KAVO_REQUIRE("KTREE_writeLock", tree);
  return take_lock(tree, true);
}

int KTREE_unlock(KTree *tree) {
  KAVO_REQUIRE("KTREE_unlock", tree);
  // A handle that never locked has nothing to release, and this counts as success.
  if (!tree->lock) return 1;
  return LCK_unlock(tree->lock);
}

int KTREE_lockLevels(const KTree *tree) {
  KAVO_REQUIRE("KTREE_lockLevels", tree);
  // -1 tells a handle that has no lock object yet from one that has released all its levels, which
  // gives 0.
  if (!tree->lock) return -1;
  return LCK_readLevels(tree->lock) + LCK_writeLevels(tree->lock);
}

}  // extern "C"

// ---- Typed fields ----

namespace {

char *read_field(KTree *tree, const char *name, size_t *len) {
  return KTREE_readFileContents(tree->path.c_str(), name, len);
}

int write_field(KTree *tree, const char *name, const void *bytes, size_t len) {
  return KTREE_writeFileContents(tree->path.c_str(), name, bytes, len);
}

// A name that is refused is not missing: the read that follows says why.
bool field_missing(const KTree *tree, const char *name) {
  if (!valid_name(name)) return false;
  int type = path_type(join_path(tree->path, name));
  // The failed stat is forgotten because the read that follows raises its own error. An entry that
  // cannot be examined does not count as missing, so a default never hides it.
  if (type == KTREE_TYPE_ERROR) ERR_clear_error();
  return type == KTREE_TYPE_MISSING;
}

int write_text(KTree *tree, const char *name, const std::string &text) {
  return write_field(tree, name, text.data(), text.size());
}

// Reads a password-encrypted field into a wiped buffer of its size plus
// one, so a text can be terminated; null with "cannot decrypt data".
unsigned char *read_encrypted(KTree *tree, const char *name,
                              const char *password, size_t *len_out) {
  size_t len = 0;
  char *raw = read_field(tree, name, &len);
  if (!raw) return nullptr;
  // The plaintext of CBC is no longer than its ciphertext, so len + 1 also holds the terminating
  // NUL. When decryption fails, the destructor wipes what was written so far.
  WipedBuffer plain(len + 1);
  size_t plain_len = 0;
  int ok = plain.data &&
           aes_cbc_decrypt(reinterpret_cast<unsigned char *>(raw), len,
                           plain.data, password, strlen(password), &plain_len);
  OPENSSL_clear_free(raw, len + 1);
  if (!ok)
    return KAVO_FAIL(nullptr, KTREEerr(KTREE_F_KTREE_READ_ENC_BINARY,
                                       KTREE_R_CANNOT_DECRYPT_DATA));
  plain.data[plain_len] = '\0';
  *len_out = plain_len;
  return plain.release();
}

int write_encrypted(KTree *tree, const char *name, const void *bytes,
                    size_t len, const char *password) {
  WipedBuffer out(getAESCBCOutputBufSize(len));
  size_t out_len = 0;
  // A failed allocation and a failed encryption are reported alike. Nothing has been written to
  // the tree yet, so the old field stays.
  if (!out.data ||
      !aes_cbc_encrypt(static_cast<const unsigned char *>(bytes), len, out.data,
                       password, strlen(password), &out_len))
    return KAVO_FAIL(0, KTREEerr(KTREE_F_KTREE_WRITE_ENC_STRING,
                                 KTREE_R_CANNOT_ENCRYPT_DATA));
  return write_field(tree, name, out.data, out_len);
}

// Strict decimal: optional leading whitespace and sign, digits in range,
// then only whitespace.  An empty or blank field reads 0.
bool parse_long(const char *text, long *value) {
  // " -12\n" gives -12. "12x" and "0x10" fail because characters remain after the digits, and "-"
  // fails because strtol finds no digits at all. The value is left alone on failure.
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') {
    *value = 0;
    return true;
  }
  // strtol sets errno only on overflow and does not clear it, so an old ERANGE would otherwise be
  // mistaken for one of this call.
  errno = 0;
  char *end = nullptr;
  long v = strtol(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  while (isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

extern "C" {

int KTREE_writeString(KTree *tree, const char *name, const char *text) {
  KAVO_REQUIRE("KTREE_writeString", tree && name && text);
  return write_field(tree, name, text, strlen(text));
}

char *KTREE_readString(KTree *tree, const char *name) {
  KAVO_REQUIRE("KTREE_readString", tree && name);
  size_t len = 0;
  char *text = read_field(tree, name, &len);
  // Drops one final newline, so a field written with a text editor reads like one written by
  // KTREE_writeString. Further newlines and other whitespace stay.
  if (text && len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
  return text;
}

char *KTREE_readStringDefault(KTree *tree, const char *name,
                              const char *default_value) {
  // A null password selects the plain reading in the shared function, so both variants treat
  // defaults alike.
  return KTREE_readEncStringDefault(tree, name, default_value, nullptr);
}

char *KTREE_readEncStringDefault(KTree *tree, const char *name,
                                 const char *default_value,
                                 const char *password) {
  KAVO_REQUIRE("KTREE_readEncStringDefault", tree && name);
  if (field_missing(tree, name)) {
    tree->default_was_used = 1;
    // The result is a copy the caller must free. With a null default the result is null as for a
    // failure; KTREE_defaultWasUsed then tells the two apart.
    return default_value ? UTIL_strdup(default_value) : nullptr;
  }
  tree->default_was_used = 0;
  return password ? KTREE_readEncStringWithPwd(tree, name, password)
                  : KTREE_readString(tree, name);
}

int KTREE_writeInt(KTree *tree, const char *name, long value) {
  KAVO_REQUIRE("KTREE_writeInt", tree && name);
  return write_text(tree, name, std::to_string(value));
}

int KTREE_readInt(KTree *tree, const char *name, long *value) {
  KAVO_REQUIRE("KTREE_readInt", tree && name && value);
  Owned<char> text(read_field(tree, name, nullptr));
  if (!text)
    return KAVO_FAIL(
        0, KTREEerr(KTREE_F_KTREE_READ_INT, KTREE_R_CANNOT_READ_FILE));
  if (!parse_long(text.get(), value)) {
    // The offending text goes into the queue as data; the caller's value has not been changed.
    err_with(KTREE_F_KTREE_READ_INT, KTREE_R_NOT_AN_INTEGER, text.get());
    return 0;
  }
  return 1;
}

int KTREE_readIntDefault(KTree *tree, const char *name, long *value,
                         long default_value) {
  KAVO_REQUIRE("KTREE_readIntDefault", tree && name && value);
  if (field_missing(tree, name)) {
    tree->default_was_used = 1;
    *value = default_value;
    // The default counts as success. A field that exists but holds no number still fails below and
    // is not replaced by the default.
    return 1;
  }
  tree->default_was_used = 0;
  return KTREE_readInt(tree, name, value);
}

int KTREE_writeIPNumber(KTree *tree, const char *name, in_addr_t address) {
  KAVO_REQUIRE("KTREE_writeIPNumber", tree && name);
  in_addr in;
  // The address is in network byte order, both here and in what KTREE_readIPNumber returns;
  // nothing is converted.
  in.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in, text, sizeof text))
    return KAVO_FAIL(0, KTREEerr(KTREE_F_KTREE_WRITE_INT,
                                 KTREE_R_CANNOT_CONVERT_IP_TO_STRING));
  return write_field(tree, name, text, strlen(text));
}

int KTREE_readIPNumber(KTree *tree, const char *name, in_addr_t *address) {
  KAVO_REQUIRE("KTREE_readIPNumber", tree && name && address);
  Owned<char> text(read_field(tree, name, nullptr));
  if (!text)
    return KAVO_FAIL(
        0, KTREEerr(KTREE_F_KTREE_READ_IPNUMBER, KTREE_R_CANNOT_READ_FILE));
  std::string trimmed = text.get();
  // Strips a final newline or blanks left by an editor. Whitespace at the front is not removed.
  while (!trimmed.empty() &&
         isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.pop_back();
  in_addr in;
  // inet_aton also takes short forms, so "127.1" reads as 127.0.0.1. The value 0 means failure
  // here, unlike in most system calls.
  if (inet_aton(trimmed.c_str(), &in) == 0) {
    err_with(KTREE_F_KTREE_READ_IPNUMBER, KTREE_R_INVALID_IP_NUMBER,
             text.get());
    return 0;
  }
  *address = in.s_addr;
  return 1;
}

int KTREE_writeDateTimeTime_t(KTree *tree, const char *name, time_t when) {
  KAVO_REQUIRE("KTREE_writeDateTimeTime_t", tree && name);
  tm utc;
  char text[64];
  if (!gmtime_r(&when, &utc))
    return KAVO_FAIL(0, KTREEerr(KTREE_F_KTREE_WRITE_INT,
                                 KTREE_R_CANNOT_CONVERT_INT_TO_STRING));
  // The fields of tm count years from 1900 and months from 0, hence the corrections. Time 0 is
  // written as "19700101000000Z", always in UTC.
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return write_field(tree, name, text, strlen(text));
}

int KTREE_writeDateTimeStr(KTree *tree, const char *name, const char *text) {
  return KTREE_writeString(tree, name, text);
}

char *KTREE_readDateTime(KTree *tree, const char *name) {
  KAVO_REQUIRE("KTREE_readDateTime", tree && name);
  // Returns the content as stored: unlike KTREE_readString, it keeps a final newline.
  return read_field(tree, name, nullptr);
}

int KTREE_writeBinary(KTree *tree, const char *name, const void *bytes,
                      size_t len) {
  KAVO_REQUIRE("KTREE_writeBinary", tree && name);
  return write_field(tree, name, bytes, len);
}

unsigned char *KTREE_readBinary(KTree *tree, const char *name,
                                size_t *len_out) {
  KAVO_REQUIRE("KTREE_readBinary", tree && name);
  // The buffer has a NUL after the content, which the reported length does not count.
  return reinterpret_cast<unsigned char *>(read_field(tree, name, len_out));
}

int KTREE_writeBase64(KTree *tree, const char *name, const void *bytes,
                      size_t len) {
  KAVO_REQUIRE("KTREE_writeBase64", tree && name);
  // An empty value becomes an empty file without going through the encoder.
  if (len == 0) return write_field(tree, name, nullptr, 0);
  Owned<char> text(UTIL_base64Encode(bytes, len));
  if (!text) return 0;
  return write_field(tree, name, text.get(), strlen(text.get()));
}

unsigned char *KTREE_readBase64(KTree *tree, const char *name,
                                size_t *len_out) {
  KAVO_REQUIRE("KTREE_readBase64", tree && name);
  size_t len = 0;
  Owned<char> text(read_field(tree, name, &len));
  if (!text) return nullptr;
  size_t out_len = 0;
  unsigned char *bytes =
      UTIL_base64Decode(text.get(), static_cast<ssize_t>(len), &out_len);
  // The length is stored only when decoding succeeded, so callers must test the returned pointer
  // first.
  if (bytes && len_out) *len_out = out_len;
  return bytes;
}

// ---- Encrypted values ----

int KTREE_writeEncBinaryWithPwd(KTree *tree, const char *name,
                                const void *bytes, size_t len,
                                const char *password) {
  KAVO_REQUIRE("KTREE_writeEncBinaryWithPwd",
               tree && name && password && (bytes || len == 0));
  // The ciphertext is written through the same path as plain fields, and nothing in the file marks
  // it as encrypted. The reader has to know which function to use.
  return write_encrypted(tree, name, bytes, len, password);
}

int KTREE_writeEncStringWithPwd(KTree *tree, const char *name, const char *text,
                                const char *password) {
  KAVO_REQUIRE("KTREE_writeEncStringWithPwd", tree && name && text && password);
  return write_encrypted(tree, name, text, strlen(text), password);
}

unsigned char *KTREE_readEncBinaryWithPwd(KTree *tree, const char *name,
                                          size_t *len_out,
                                          const char *password) {
  KAVO_REQUIRE("KTREE_readEncBinaryWithPwd", tree && name && password);
  size_t len = 0;
  unsigned char *plain = read_encrypted(tree, name, password, &len);
  if (plain && len_out) *len_out = len;
  return plain;
}

char *KTREE_readEncStringWithPwd(KTree *tree, const char *name,
                                 const char *password) {
  KAVO_REQUIRE("KTREE_readEncStringWithPwd", tree && name && password);
  size_t len = 0;
  // read_encrypted has put a NUL after the text, so the length can be dropped. A text that
  // contains a NUL itself would end there for the caller.
  return reinterpret_cast<char *>(read_encrypted(tree, name, password, &len));
}

}  // extern "C"

namespace {

// Runs op with the master password, or fails with "password not entered"
// under function when the slot holds none.
template <typename Result, typename Op>
Result with_master_password(int function, Result failed, Op op,
                            kavo::err::Site at = {}) {
  // The password exists until op has returned and is wiped by the destructor on each way out, so
  // op must not keep the pointer. A slot that could not be read is reported in the same way as an
  // empty one.
  MasterPassword password;
  if (!password.text)
    return KAVO_FAIL(
        failed, ERR_KTREE_error(function, KTREE_R_PASSWORD_NOT_ENTERED, at.file,
                                at.line));
  return op(password.text);
}

}  // namespace

extern "C" {

int KTREE_writeEncBinary(KTree *tree, const char *name, const void *bytes,
                         size_t len) {
  return with_master_password(
      KTREE_F_KTREE_WRITE_ENC_BINARY, 0, [&](const char *pwd) {
        // The arguments are checked in the function called here, so only after a password was
        // found. The other wrappers for the master password work the same way.
        return KTREE_writeEncBinaryWithPwd(tree, name, bytes, len, pwd);
      });
}

int KTREE_writeEncString(KTree *tree, const char *name, const char *text) {
  return with_master_password(
      KTREE_F_KTREE_WRITE_ENC_STRING, 0, [&](const char *pwd) {
        return KTREE_writeEncStringWithPwd(tree, name, text, pwd);
      });
}

unsigned char *KTREE_readEncBinary(KTree *tree, const char *name,
                                   size_t *len_out) {
  return with_master_password(
      KTREE_F_KTREE_READ_ENC_BINARY, static_cast<unsigned char *>(nullptr),
      [&](const char *pwd) {
        return KTREE_readEncBinaryWithPwd(tree, name, len_out, pwd);
      });
}

char *KTREE_readEncString(KTree *tree, const char *name) {
  return with_master_password(
      KTREE_F_KTREE_READ_ENC_STRING, static_cast<char *>(nullptr),
      [&](const char *pwd) {
        return KTREE_readEncStringWithPwd(tree, name, pwd);
      });
}

// ---- Keys and certificates ----

}  // extern "C"

namespace {

// Salt and iteration count are stored with each encrypted key, so changing these two affects newly
// written keys only and older ones stay readable.
constexpr int kPkcs8SaltLen = 8;
constexpr int kPkcs8Iterations = 2048;

using P8Info = kavo::Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using P8Encrypted = kavo::Ptr<X509_SIG, X509_SIG_free>;

// The key as DER PKCS #8, encrypted when a password is given; length -1
// on failure.
int encode_key(EVP_PKEY *key, const char *password, unsigned char **der) {
  P8Info info(EVP_PKEY2PKCS8(key));
  if (!info) return -1;
  // i2d allocates the output only when *der is null on entry, so callers must pass a pointer
  // initialised to null and free the result.
  if (!password) return i2d_PKCS8_PRIV_KEY_INFO(info.get(), der);
  // The stored format: PKCS #12 PBE with SHA-1 and 3-key 3DES.
  P8Encrypted enc(PKCS8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr,
                                password, static_cast<int>(strlen(password)),
                                nullptr, kPkcs8SaltLen, kPkcs8Iterations,
                                info.get()));
  if (!enc) return -1;
  return i2d_X509_SIG(enc.get(), der);
}

EVP_PKEY *decode_key(const unsigned char *der, size_t len,
                     const char *password) {
  // d2i moves this pointer past what it has parsed, while der stays at the start. Comparing the
  // two shows whether the structure fills the whole field.
  const unsigned char *p = der;
  long n = static_cast<long>(len);
  P8Info info;
  if (password) {
    P8Encrypted enc(d2i_X509_SIG(nullptr, &p, n));
    // Bytes after the structure make the field invalid, so a damaged or mixed-up file is not taken
    // for a key.
    if (!enc || p != der + len) return nullptr;
    info.reset(
        PKCS8_decrypt(enc.get(), password, static_cast<int>(strlen(password))));
  } else {
    // Without a password the field must be plain PKCS #8. Encrypted and plain keys have different
    // structures, so reading one as the other gives null.
    info.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
    if (info && p != der + len) return nullptr;
  }
  return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
}

}  // namespace

extern "C" {

int KTREE_writeKey(KTree *tree, const char *name, EVP_PKEY *key,
                   const char *password) {
  KAVO_REQUIRE("KTREE_writeKey", tree && name && key);
  unsigned char *der = nullptr;
  int len = encode_key(key, password, &der);
  if (len < 0)
    return KAVO_FAIL(
        0, KTREEerr(KTREE_F_KTREE_WRITE_KEY, KTREE_R_CANNOT_ENCODE_KEY));
  if (len == 0) {
    OPENSSL_free(der);
    return KAVO_FAIL(
        0, KTREEerr(KTREE_F_KTREE_WRITE_KEY, KTREE_R_READ_KEY_FROM_BUFFER));
  }
  int ok = write_field(tree, name, der, static_cast<size_t>(len));
  // Without a password these bytes are the bare private key, so they are wiped whether or not the
  // write succeeded.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return ok;
}

EVP_PKEY *KTREE_readKey(KTree *tree, const char *name, const char *password) {
  KAVO_REQUIRE("KTREE_readKey", tree && name);
  size_t len = 0;
  char *der = read_field(tree, name, &len);
  if (!der)
    return KAVO_FAIL(
        nullptr, KTREEerr(KTREE_F_KTREE_READ_KEY, KTREE_R_CANNOT_READ_FILE));
  EVP_PKEY *key =
      decode_key(reinterpret_cast<unsigned char *>(der), len, password);
  // The key object has its own copy by now, so the encoded bytes can be wiped before the result is
  // even looked at.
  OPENSSL_clear_free(der, len + 1);
  return key;
}

int KTREE_writeEncKey(KTree *tree, const char *name, EVP_PKEY *key) {
  return with_master_password(
      KTREE_F_KTREE_WRITE_ENC_KEY, 0,
      [&](const char *pwd) { return KTREE_writeKey(tree, name, key, pwd); });
}

EVP_PKEY *KTREE_readEncKey(KTree *tree, const char *name) {
  return with_master_password(
      KTREE_F_KTREE_READ_ENC_KEY, static_cast<EVP_PKEY *>(nullptr),
      [&](const char *pwd) { return KTREE_readKey(tree, name, pwd); });
}

int KTREE_writeCert(KTree *tree, const char *name, X509 *cert) {
  KAVO_REQUIRE("KTREE_writeCert", tree && name && cert);
  unsigned char *der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0)
    return KAVO_FAIL(0, KTREEerr(KTREE_F_KTREE_WRITE_CERT,
                                 KTREE_R_CANNOT_ENCODE_CERTIFICATE));
  // Frees the encoding on return, after the write. A certificate is public, so a plain free
  // without wiping is enough.
  Owned<unsigned char> owned(der);
  return write_field(tree, name, der, static_cast<size_t>(len));
}

X509 *KTREE_readCert(KTree *tree, const char *name) {
  KAVO_REQUIRE("KTREE_readCert", tree && name);
  size_t len = 0;
  Owned<char> der(read_field(tree, name, &len));
  if (!der)
    return KAVO_FAIL(
        nullptr, KTREEerr(KTREE_F_KTREE_READ_CERT, KTREE_R_CANNOT_READ_FILE));
  const unsigned char *p = reinterpret_cast<unsigned char *>(der.get());
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(len));
  // As with keys, bytes after the certificate make the field invalid. The certificate that was
  // parsed must then be freed here, since the caller gets null.
  if (cert && p != reinterpret_cast<unsigned char *>(der.get()) + len) {
    X509_free(cert);
    cert = nullptr;
  }
  if (!cert)
    KTREEerr(KTREE_F_KTREE_READ_CERT, KTREE_R_CANNOT_DECODE_CERTIFICATE);
  return cert;
}

EVP_PKEY *KTREE_readCertPubKey(KTree *tree, const char *name) {
  X509 *cert = KTREE_readCert(tree, name);
  if (!cert) return nullptr;
  EVP_PKEY *key = X509_get_pubkey(cert);
  // The key holds its own reference, so it outlives the certificate and the caller frees it
  // separately.
  X509_free(cert);
  if (!key)
    KTREEerr(KTREE_F_KTREE_READ_CERT_PUB_KEY,
             KTREE_R_CANNOT_EXTRACT_PUBLIC_KEY);
  return key;
}

}  // extern "C"

// ---- Lists ----

namespace {

using StringList = STACK_OF(OPENSSL_STRING);

int push_line(StringList *list, std::string_view line) {
  // The length is cast to int, so lines longer than INT_MAX must be kept out by the caller, as
  // parse_to_lines does.
  char *item = UTIL_strndup(line.data(), static_cast<int>(line.size()));
  if (!item)
    return KAVO_FAIL(
        0, KTREEerr(KTREE_F_ADD_STRING_TO_LIST, ERR_R_MALLOC_FAILURE));
  if (!sk_OPENSSL_STRING_push(list, item)) {
    // Only a successful push hands the item over to the list.
    OPENSSL_free(item);
    return KAVO_FAIL(0, KTREEerr(KTREE_F_ADD_STRING_TO_LIST,
                                 KTREE_R_CANNOT_ADD_ITEM_TO_LIST));
  }
  return 1;
}

// Lines of text, empty ones skipped, a last line without "\n" included.
StringList *parse_to_lines(std::string_view text) {
  kavo::KTreeStringList list(sk_OPENSSL_STRING_new_null());
  if (!list)
    return KAVO_FAIL(
        nullptr, KTREEerr(KTREE_F_PARSE_TO_LINES, KTREE_R_CANNOT_CREATE_LIST));
  // "a\n\nb" gives "a" and "b". An empty text gives an empty list, so a null result always means
  // an error.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.size() <= INT_MAX && !push_line(list.get(), line))
      return KAVO_FAIL(nullptr, KTREEerr(KTREE_F_KTREE_READ_STRING_LIST,
                                         KTREE_R_CANNOT_PARSE_FILE_CONTENTS));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return list.release();
}

// Fills a new temporary branch and swaps it in place of branch in one
// rename, so readers see the old or the new content whole.
template <typename Fill>
int replace_branch(KTree *tree, const char *branch, Fill fill) {
  // The name is put behind "../" below, so it must be checked in its bare form first.
  if (!checked_name(branch, KTREE_F_WRITE_BRANCH)) return 0;
  // Temporary branches are made inside the current branch, so that is the place to look for the
  // ones crashed writers left.
  remove_stale_temp_branches(tree->path);
  // Work goes on in a copy because making the temporary branch moves the handle. The copy also
  // holds the guard until this function returns, hence past the rename.
  kavo::KTreePtr temp(KTREE_dup(tree));
  if (!temp || !KTREE_createTempBranch(temp.get()))
    return KAVO_FAIL(0, KTREEerr(KTREE_F_WRITE_BRANCH,
                                 KTREE_R_CANNOT_CREATE_TEMPORARY_BRANCH));
  // The branch is moved only when fill has written everything. From inside the temporary branch
  // the target is its sibling, hence the "../".
  int ok = fill(temp.get()) &&
           KTREE_moveBranch(temp.get(), nullptr,
                            (std::string("../") + branch).c_str());
  if (!ok) {
    kavo::err::Mark mark;
    // Removes the unfinished branch. If the move had already succeeded and only the clean-up after
    // it failed, the temporary path is gone and this does nothing.
    KTREE_deleteCurrentBranch(temp.get());
  }
  return ok;
}

// Writes items 0..n-1 as fields "0", "1", ... of branch.
using ItemWriter = int (*)(KTree *tree, const char *name, const void *item);

int write_branch(KTree *tree, const char *branch, int count,
                 const void *(*item_at)(const void *list, int i),
                 const void *list, ItemWriter writer) {
  // The whole branch is replaced, so nothing of a longer old list survives: two items written over
  // five leave only the fields "0" and "1". A count of 0 leaves an empty branch.
  return replace_branch(tree, branch, [&](KTree *temp) {
    for (int i = 0; i < count; ++i)
      if (!writer(temp, std::to_string(i).c_str(), item_at(list, i))) return 0;
    return 1;
  });
}

// Reads fields "0", "1", ... until the first missing one.  Any other
// failure fails the whole read: a list silently cut short could drop
// entries such as ACL rows.
using ItemReader = void *(*)(KTree *tree, const char *name);

int read_branch(KTree *tree, const char *branch, ItemReader reader,
                int (*push)(void *list, void *item), void *list) {
  kavo::KTreePtr walker(KTREE_dup(tree));
  // A missing branch is a failure, not an empty list. The caller's own handle stays where it is.
  if (!walker || !KTREE_forward(walker.get(), branch)) return 0;
  for (int i = 0;; ++i) {
    std::string name = std::to_string(i);
    // The numbers must have no gap: with fields "0", "1" and "3" the reading ends after two items.
    if (field_missing(walker.get(), name.c_str())) return 1;
    void *item = reader(walker.get(), name.c_str());
    if (!item) return 0;
    if (!push(list, item)) {
      // The list did not take the item. Strings and addresses both come from OPENSSL_malloc, so
      // one way of freeing fits both readers.
      OPENSSL_free(item);
      return KAVO_FAIL(0, KTREEerr(KTREE_F_ADD_STRING_TO_LIST,
                                   KTREE_R_CANNOT_ADD_ITEM_TO_LIST));
    }
  }
}

const void *string_at(const void *list, int i) {
  // The list type was erased to let strings and addresses share write_branch. Each accessor must
  // be passed together with a list and a writer of its own type.
  return sk_OPENSSL_STRING_value(static_cast<const StringList *>(list), i);
}

const void *block_at(const void *list, int i) {
  return sk_KTREE_IP_value(static_cast<const STACK_OF(KTREE_IP) *>(list), i);
}

int write_string_item(KTree *tree, const char *name, const void *item) {
  return KTREE_writeString(tree, name, static_cast<const char *>(item));
}

int write_ip_item(KTree *tree, const char *name, const void *item) {
  return KTREE_writeIPNumber(tree, name,
                             static_cast<const KTREE_IP *>(item)->address);
}

void *read_string_item(KTree *tree, const char *name) {
  return KTREE_readString(tree, name);
}

void *read_ip_item(KTree *tree, const char *name) {
  in_addr_t address;
  // The address is read into a local first, so nothing has been allocated yet when the field is
  // bad.
  if (!KTREE_readIPNumber(tree, name, &address)) return nullptr;
  auto *item = static_cast<KTREE_IP *>(OPENSSL_malloc(sizeof(KTREE_IP)));
  if (!item)
    return KAVO_FAIL(nullptr, KTREEerr(KTREE_F_KTREE_READ_IP_NUMBER_PTR,
                                       ERR_R_MALLOC_FAILURE));
  item->address = address;
  return item;
}

int push_string(void *list, void *item) {
  // The push returns the new number of items, so success is non-zero and failure is 0, as
  // read_branch expects.
  return sk_OPENSSL_STRING_push(static_cast<StringList *>(list),
                                static_cast<char *>(item));
}

int push_block(void *list, void *item) {
  return sk_KTREE_IP_push(static_cast<STACK_OF(KTREE_IP) *>(list),
                          static_cast<KTREE_IP *>(item));
}

// A newline inside an item would split it into two on reading.
bool list_is_writable(const StringList *list, int function,
                      kavo::err::Site at = {}) {
  // A list that is not writable is refused before anything is stored. Empty items pass: they
  // become blank lines, which parse_to_lines skips.
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i) {
    const char *item = sk_OPENSSL_STRING_value(list, i);
    if (!item || strchr(item, '\n'))
      return KAVO_FAIL(
          false, ERR_KTREE_error(function, KTREE_R_CANNOT_ADD_ITEM_TO_LIST,
                                 at.file, at.line));
  }
  return true;
}

}  // namespace

extern "C" {

void KTREE_freeIPList(STACK_OF(KTREE_IP) * list) {
  sk_KTREE_IP_pop_free(list, [](KTREE_IP *p) { OPENSSL_free(p); });
}

int KTREE_writeStringList(KTree *tree, const char *name,
                          const STACK_OF(OPENSSL_STRING) * list) {
  KAVO_REQUIRE("KTREE_writeStringList", tree && name && list);
  switch (path_type(tree->path)) {
    case KTREE_TYPE_BRANCH:
      break;
    case KTREE_TYPE_MISSING:
      // The current branch may not exist yet, for example when it was deleted after the handle
      // moved there; it is then made again.
      if (create_directory_path(tree->path)) break;
      err_with(KTREE_F_KTREE_WRITE_STRING_LIST, KTREE_R_CANNOT_CREATE_DIRECTORY,
               tree->path);
      return 0;
    case KTREE_TYPE_FIELD:
      err_with(KTREE_F_KTREE_WRITE_STRING_LIST, KTREE_R_TARGET_NOT_A_DIRECTORY,
               tree->path);
      return 0;
    default:
      return 0;
  }
  if (!list_is_writable(list, KTREE_F_KTREE_WRITE_STRING_LIST)) return 0;
  std::string content;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i) {
    content += sk_OPENSSL_STRING_value(list, i);
    // Each item ends with a newline, the last one too. An empty list gives an empty field, which
    // reads back as an empty list.
    content += '\n';
  }
  return write_text(tree, name, content);
}

STACK_OF(OPENSSL_STRING) * KTREE_readStringList(KTree *tree, const char *name) {
  KAVO_REQUIRE("KTREE_readStringList", tree && name);
  size_t len = 0;
  Owned<char> text(read_field(tree, name, &len));
  if (!text)
    return KAVO_FAIL(nullptr, KTREEerr(KTREE_F_KTREE_READ_STRING_LIST,
                                       KTREE_R_CANNOT_READ_FILE_CONTENTS));
  return parse_to_lines(std::string_view(text.get(), len));
}

int KTREE_writeStringListBranch(KTree *tree, const char *branch,
                                const STACK_OF(OPENSSL_STRING) * list) {
  KAVO_REQUIRE("KTREE_writeStringListBranch", tree && branch && list);
  // Unlike KTREE_writeStringList, this gives each item a field of its own, so an item may contain
  // newlines inside it.
  return write_branch(tree, branch, sk_OPENSSL_STRING_num(list), string_at,
                      list, write_string_item);
}

STACK_OF(OPENSSL_STRING) *
    KTREE_readStringListBranch(KTree *tree, const char *branch) {
  KAVO_REQUIRE("KTREE_readStringListBranch", tree && branch);
  kavo::KTreeStringList list(sk_OPENSSL_STRING_new_null());
  if (!list)
    return KAVO_FAIL(
        nullptr, KTREEerr(KTREE_F_PARSE_TO_LINES, KTREE_R_CANNOT_CREATE_LIST));
  // On failure the items read so far are freed together with the list when its owner goes out of
  // scope.
  if (!read_branch(tree, branch, read_string_item, push_string, list.get()))
    return nullptr;
  return list.release();
}

int KTREE_writeIPList(KTree *tree, const char *branch,
                      const STACK_OF(KTREE_IP) * list) {
  KAVO_REQUIRE("KTREE_writeIPList", tree && branch && list);
  return write_branch(tree, branch, sk_KTREE_IP_num(list), block_at, list,
                      write_ip_item);
}

STACK_OF(KTREE_IP) * KTREE_readIPList(KTree *tree, const char *branch) {
  KAVO_REQUIRE("KTREE_readIPList", tree && branch);
  kavo::KTreeIPList list(sk_KTREE_IP_new_null());
  if (!list)
    return KAVO_FAIL(
        nullptr, KTREEerr(KTREE_F_PARSE_TO_LINES, KTREE_R_CANNOT_CREATE_LIST));
  if (!read_branch(tree, branch, read_ip_item, push_block, list.get()))
    return nullptr;
  return list.release();
}

// ---- Users ----

}  // extern "C"

namespace {

// User names come from the web interface: one path component only.
bool valid_component(const char *name, int function, kavo::err::Site at = {}) {
  // Stricter than checked_name, which would also accept "a/b". A null name is refused too, just
  // without data in the queue.
  if (name && UTIL_isPathComponent(name)) return true;
  ERR_KTREE_error(function, KTREE_R_INVALID_PATH, at.file, at.line);
  if (name) ERR_add_error_data(3, "name=\"", name, "\"");
  return false;
}

int write_user_fields(KTree *temp, const user *record) {
  // Stops at the first field that fails. It writes into the temporary branch, so an incomplete
  // record is discarded and never replaces the old one. The hash must have exactly
  // KTREE_PWD_HASH_LEN bytes, as no length comes with it.
  return KTREE_writeBinary(temp, "pwd_hash", record->pwd_hash,
                           KTREE_PWD_HASH_LEN) &&
         KTREE_writeString(temp, "fullname", record->fullname) &&
         KTREE_writeInt(temp, "status", record->status) &&
         KTREE_writeInt(temp, "attempts", record->attempts) &&
         KTREE_writeStringList(temp, "roles", record->roles);
}

}  // namespace

extern "C" {

int KTREE_writeUserData(KTree *tree, const user *record) {
  KAVO_REQUIRE("KTREE_writeUserData", tree && record);
  if (!record->pwd_hash || !record->fullname || !record->roles) return 0;
  if (!valid_component(record->name, KTREE_F_WRITE_BRANCH)) return 0;
  // KTREE_writeStringList checks the roles again, but here a bad list is refused before a
  // temporary branch is made.
  if (!list_is_writable(record->roles, KTREE_F_WRITE_BRANCH)) return 0;
  return replace_branch(tree, record->name, [record](KTree *temp) {
    return write_user_fields(temp, record);
  });
}

void KTREE_freeUserData(user *record) {
  if (!record) return;
  OPENSSL_free(record->name);
  // Wipes a fixed number of bytes, so the hash must be null or at least that long;
  // KTREE_readUserData makes sure of it before calling this.
  OPENSSL_clear_free(record->pwd_hash, KTREE_PWD_HASH_LEN);
  OPENSSL_free(record->fullname);
  KTREE_freeStringList(record->roles);
  // The record itself belongs to the caller and is only cleared. The null pointers make a second
  // call harmless.
  memset(record, 0, sizeof *record);
}

int KTREE_readUserData(KTree *tree, const char *name, user *record) {
  KAVO_REQUIRE("KTREE_readUserData", tree && name && record);
  if (!valid_component(name, KTREE_F_READ_FILE_CONTENTS)) return 0;
  kavo::KTreePtr branch(KTREE_dup(tree));
  if (!branch || !KTREE_forward(branch.get(), name)) return 0;
  // Everything is read into this zeroed local, so a failure at any step can free what is there
  // already. The caller's record is written on success only; what it held before is overwritten,
  // not freed.
  user got = {};
  size_t hash_len = 0;
  got.name = UTIL_strdup(name);
  got.fullname =
      got.name ? KTREE_readString(branch.get(), "fullname") : nullptr;
  // Each step runs only when the one before gave a result, so a non-null hash means that name and
  // full name are there too.
  got.pwd_hash = got.fullname
                     ? KTREE_readBinary(branch.get(), "pwd_hash", &hash_len)
                     : nullptr;
  int ok = got.pwd_hash != nullptr;
  if (ok && hash_len != KTREE_PWD_HASH_LEN) {
    err_with(KTREE_F_READ_FILE_CONTENTS, KTREE_R_CANNOT_PARSE_FILE_CONTENTS,
             join_path(branch->path, "pwd_hash"));
    ok = 0;
  }
  ok = ok && KTREE_readInt(branch.get(), "attempts", &got.attempts) &&
       KTREE_readInt(branch.get(), "status", &got.status);
  if (ok) {
    got.roles = KTREE_readStringList(branch.get(), "roles");
    ok = got.roles != nullptr;
  }
  if (!ok) {
    // A hash of the wrong length is freed here with its real size, the extra byte for the NUL
    // included. KTREE_freeUserData would wipe the fixed length and could run past the end of a
    // shorter one.
    if (got.pwd_hash && hash_len != KTREE_PWD_HASH_LEN) {
      OPENSSL_clear_free(got.pwd_hash, hash_len + 1);
      got.pwd_hash = nullptr;
    }
    KTREE_freeUserData(&got);
    return 0;
  }
  *record = got;
  return 1;
}

// ---- DNS key files ----

unsigned char *KTREE_readDNSKey(KTree *tree, const char *name,
                                size_t *len_out) {
  KAVO_REQUIRE("KTREE_readDNSKey", tree && name);
  // The named field does not hold the key but the name of the file that does, so two reads are
  // needed.
  Owned<char> value(KTREE_readString(tree, name));
  if (!value) return nullptr;
  // The value becomes part of a path below, so it must be a single component and cannot lead out
  // of the keyfiles directory.
  if (!valid_component(value.get(), KTREE_F_READ_FILE_CONTENTS)) return nullptr;
  std::string dir = name;
  // The key files lie beside the field: the name "dns/key" with the value "k1" gives
  // "dns/keyfiles/k1.key", and the plain name "key" gives "keyfiles/k1.key".
  cut_last_component(dir);
  std::string path =
      dir + (dir.empty() ? "" : "/") + "keyfiles/" + value.get() + ".key";
  return KTREE_readBinary(tree, path.c_str(), len_out);
}

char *KTREE_hashDNSKey(KTree *tree, const char *name, const EVP_MD *md) {
  KAVO_REQUIRE("KTREE_hashDNSKey", tree && name && md);
  size_t len = 0;
  // The digest is taken over the file's bytes exactly as stored, so a changed newline or blank in
  // the file gives another hash.
  Owned<unsigned char> bytes(KTREE_readDNSKey(tree, name, &len));
  if (!bytes) return nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(bytes.get(), len, digest, &digest_len, md, nullptr))
    return nullptr;
  return UTIL_digest_hex_encode(digest, digest_len);
}

}  // extern "C"
