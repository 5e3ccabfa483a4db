// The configuration tree: directories are branches, regular files are
// fields holding one value each.  A KTree handle remembers a current branch,
// reads and atomically replaces fields, and takes the tree-wide System V
// read/write lock (ftok(base path, 42)) around groups of reads and writes.
// Typed values (texts, integers, addresses, keys, certificates, encrypted
// values, lists, user records) are encoded as the on-disk format requires;
// the error library KTREE reports failures.
#ifndef KAVO_CORE_KTREE_H
#define KAVO_CORE_KTREE_H

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <time.h>

#include "core/errlib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Function codes of KTREE.
#define KTREE_F_ADD_STRING_TO_LIST 100
#define KTREE_F_CREATE_DIRECTORY_PATH_IMPL 101
#define KTREE_F_DELETE_BRANCH 102
#define KTREE_F_MAKE_TEMP_DIR_NAME 103
#define KTREE_F_MAKE_TEMP_FILE_NAME 104
#define KTREE_F_PARSE_TO_LINES 105
#define KTREE_F_READ_FILE_CONTENTS 106
#define KTREE_F_WRITE_BRANCH 107
#define KTREE_F_WRITE_FILE_CONTENTS 108
#define KTREE_F_KTREE_CREATE_BRANCH 109
#define KTREE_F_KTREE_DELETE_BRANCH 110
#define KTREE_F_KTREE_DELETE_FIELD 111
#define KTREE_F_KTREE_FORWARD 112
#define KTREE_F_KTREE_MOVE_BRANCH 113
#define KTREE_F_KTREE_NEW 114
#define KTREE_F_KTREE_NEXT_BRANCH 115
#define KTREE_F_KTREE_READ_CERT 116
#define KTREE_F_KTREE_READ_CERT_PUB_KEY 117
#define KTREE_F_KTREE_READ_INT 118
#define KTREE_F_KTREE_READ_IPNUMBER 119
#define KTREE_F_KTREE_READ_IP_NUMBER_PTR 120
#define KTREE_F_KTREE_READ_KEY 121
#define KTREE_F_KTREE_READ_STRING_LIST 122
#define KTREE_F_KTREE_ROOT_DIR 123
#define KTREE_F_KTREE_WRITE_CENTRAL_DEFAULTS 124
#define KTREE_F_KTREE_WRITE_CERT 125
#define KTREE_F_KTREE_WRITE_INT 126
#define KTREE_F_KTREE_WRITE_KEY 127
#define KTREE_F_KTREE_WRITE_PROXY_DEFAULTS 128
#define KTREE_F_KTREE_WRITE_STRING_LIST 129
#define KTREE_F_KTREE_WRITE_ENC_STRING 130
#define KTREE_F_KTREE_READ_ENC_BINARY 131
#define KTREE_F_KTREE_READ_ENC_KEY 132
#define KTREE_F_KTREE_WRITE_ENC_KEY 133
#define KTREE_F_KTREE_READ_ENC_STRING 134
#define KTREE_F_KTREE_WRITE_ENC_BINARY 135
#define KTREE_F_KTREE_READ_ENC_STRING_BASE64 136

// Reason codes of KTREE.
#define KTREE_R_CANNOT_ADD_ITEM_TO_LIST 100
#define KTREE_R_CANNOT_CONVERT_INT_TO_STRING 101
#define KTREE_R_CANNOT_CONVERT_IP_TO_STRING 102
#define KTREE_R_CANNOT_CREATE_DIRECTORIES 103
#define KTREE_R_CANNOT_CREATE_DIRECTORY 104
#define KTREE_R_CANNOT_CREATE_INTERMEDIATE_DIRECTORIES 105
#define KTREE_R_CANNOT_CREATE_LIST 106
#define KTREE_R_CANNOT_CREATE_TEMPORARY_BRANCH 107
#define KTREE_R_CANNOT_CREATE_TEMPORARY_BUFFER 108
#define KTREE_R_CANNOT_DECODE_CERTIFICATE 109
#define KTREE_R_CANNOT_DELETE_OLD_DIRECTORY 110
#define KTREE_R_CANNOT_DERIVE_KEY_FOR_LOCK 111
#define KTREE_R_CANNOT_ENCODE_CERTIFICATE 112
#define KTREE_R_CANNOT_ENCODE_KEY 113
#define KTREE_R_CANNOT_EXTRACT_PUBLIC_KEY 114
#define KTREE_R_CANNOT_GET_ROOT_DIRECTORY 115
#define KTREE_R_CANNOT_MAKE_RANDOM_BYTES 116
#define KTREE_R_CANNOT_MOVE_OLD_DIRECTORY 117
#define KTREE_R_CANNOT_PARSE_FILE_CONTENTS 118
#define KTREE_R_CANNOT_READ_FILE 119
#define KTREE_R_CANNOT_READ_FILE_CONTENTS 120
#define KTREE_R_CANNOT_RENAME_BRANCH 121
#define KTREE_R_CANNOT_WRITE_ACL 122
#define KTREE_R_CANNOT_WRITE_ADAPTER_PORT 123
#define KTREE_R_CANNOT_WRITE_ANTIDOS_LIST 124
#define KTREE_R_CANNOT_WRITE_CONSUMER_TIMEOUT 125
#define KTREE_R_CANNOT_WRITE_LOGGING_AUTO_HTTP 126
#define KTREE_R_CANNOT_WRITE_LOGGING_HUBRECORDER_PORT 127
#define KTREE_R_CANNOT_WRITE_LOGGING_MAX_FILESIZE 128
#define KTREE_R_CANNOT_WRITE_LOGGING_SYNC_PERIOD 129
#define KTREE_R_CANNOT_WRITE_PRODUCER_TIMEOUT 130
#define KTREE_R_CANNOT_WRITE_PROXY_ASYNC_BASEDELAY 131
#define KTREE_R_CANNOT_WRITE_PROXY_ASYNC_MAXDELAY 132
#define KTREE_R_CANNOT_WRITE_PROXY_ASYNC_MAXSENDERS 133
#define KTREE_R_CANNOT_WRITE_PROXY_LOGGING_SEAL_LOCAL_ACTIVE 134
#define KTREE_R_CANNOT_WRITE_SENDHASH_PERIOD 135
#define KTREE_R_CANNOT_WRITE_SYNC_PERIOD 136
#define KTREE_R_DIRECTORY_NOT_FOUND 137
#define KTREE_R_ERROR_CHECKING_FILE_PATH 138
#define KTREE_R_ERROR_READING_FILE 139
#define KTREE_R_FILE_ALREADY_EXISTS 140
#define KTREE_R_FILE_NOT_FOUND 141
#define KTREE_R_INVALID_IP_NUMBER 142
#define KTREE_R_INVALID_PATH 143
#define KTREE_R_NOT_AN_INTEGER 144
#define KTREE_R_READ_KEY_FROM_BUFFER 145
#define KTREE_R_TARGET_IS_A_DIRECTORY 146
#define KTREE_R_TARGET_IS_DIRECTORY 147
#define KTREE_R_TARGET_NOT_A_DIRECTORY 148
#define KTREE_R_CANNOT_ENCRYPT_DATA 149
#define KTREE_R_CANNOT_DECRYPT_DATA 150
#define KTREE_R_ERROR_READING_ENCRYPTED_STRING 153
#define KTREE_R_CANNOT_CREATE_BRANCH 154
#define KTREE_R_PASSWORD_NOT_ENTERED 155

extern ERRLIB_LIBRARY KTREE_error_library;
void ERR_KTREE_error(int function, int reason, const char *file, int line);
void ERR_load_KTREE_strings(void);
void ERR_unload_KTREE_strings(void);

#define KTREEerr(f, r) ERR_KTREE_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

// Project number of the tree lock's key: ftok(base path, 42).
#define KTREE_LOCK_PROJECT 42
// The tree's place under the top directory.
#define KTREE_ROOT_SUFFIX "/etc/kavo"

// Kinds returned by KTREE_getFileType (and the path-type helper).
#define KTREE_TYPE_ERROR 0
#define KTREE_TYPE_MISSING 1
#define KTREE_TYPE_FIELD 2
#define KTREE_TYPE_BRANCH 3
#define KTREE_TYPE_OTHER 4

typedef struct _ktree_impl KTree;

// Handle.  Strings returned as "new" are freed with OPENSSL_free.
// The group "kavo" that the tree lock is made for is looked up by the
// first KTREE_new of the process (a missing group is logged then, once);
// KTREE_forgetGroup makes the next KTREE_new look it up again.
KTree *KTREE_new(const char *base_path);
void KTREE_forgetGroup(void);
KTree *KTREE_dup(const KTree *tree);
void KTREE_free(KTree *tree);
const char *KTREE_peekCurrentPath(const KTree *tree);
char *KTREE_getCurrentPath(const KTree *tree);
int KTREE_defaultWasUsed(const KTree *tree);

// Top directory + "/etc/kavo", built once; null on failure.
const char *KTREE_rootDir(void);
extern int KTREE_root_initialized;

// Every name a call takes is relative to the current branch and checked
// component by component: no empty component (so no leading or doubled
// "/"), no "." or "..", no control characters; "proxy/intkey" is fine.  A
// refused name fails with "invalid path".  The one exception: the target
// of KTREE_moveBranch may be "../" + name while the current branch is
// below the handle's base path.

// Navigation: 1 success, 0 failure; KTREE_nextBranch 1 moved, 0 no
// sibling, -1 error.  KTREE_back refuses to go above the base path given
// to KTREE_new.
int KTREE_forward(KTree *tree, const char *relative_path);
int KTREE_back(KTree *tree);
int KTREE_nextBranch(KTree *tree);

// Existence.  The two tests return 1 or 0 and empty the error queue.
int KTREE_getFileType(const KTree *tree, const char *relative_path);
int KTREE_fieldExists(const KTree *tree, const char *name);
int KTREE_branchExists(const KTree *tree, const char *name);
// 1 when name is of the wanted kind (KTREE_TYPE_FIELD or KTREE_TYPE_BRANCH),
// else 0; the test behind the two above.
int fieldExistsImpl(const KTree *tree, const char *name, int wanted);

// Branches.
int KTREE_createBranch(KTree *tree, const char *relative_path);
int KTREE_createTempBranch(KTree *tree);
int KTREE_moveBranch(KTree *tree, const char *source, const char *target);
int KTREE_deleteBranch(KTree *tree, const char *name);
int KTREE_deleteCurrentBranch(KTree *tree);
int KTREE_deleteField(KTree *tree, const char *name);
// Branches named like temporary ones (40 uppercase hexadecimal digits)
// are not listed: they are being written or were left by a crash.
STACK_OF(OPENSSL_STRING) * KTREE_getFileList(const KTree *tree);
// Frees a list of strings from this module.
void KTREE_freeStringList(STACK_OF(OPENSSL_STRING) * list);

// Raw fields.  A write replaces the field durably and atomically; a read
// returns a new buffer with a NUL after the bytes read, and reads only a
// regular file that is not a symbolic link.
int KTREE_writeFileContents(const char *base_path, const char *name,
                            const void *bytes, size_t len);
char *KTREE_readFileContents(const char *base_path, const char *name,
                             size_t *len_out);

// The tree lock (advisory; callers nest on one handle).
int KTREE_readLock(KTree *tree);
int KTREE_writeLock(KTree *tree);
int KTREE_unlock(KTree *tree);
// The levels the handle holds, or -1 when it never took the lock (an unlock
// then has nothing to give back and succeeds).  With 0, one more unlock is
// the programming error that stops the program.
int KTREE_lockLevels(const KTree *tree);

// Texts and numbers.
int KTREE_writeString(KTree *tree, const char *name, const char *text);
char *KTREE_readString(KTree *tree, const char *name);
char *KTREE_readStringDefault(KTree *tree, const char *name,
                              const char *default_value);
char *KTREE_readEncStringDefault(KTree *tree, const char *name,
                                 const char *default_value,
                                 const char *password);
int KTREE_writeInt(KTree *tree, const char *name, long value);
int KTREE_readInt(KTree *tree, const char *name, long *value);
int KTREE_readIntDefault(KTree *tree, const char *name, long *value,
                         long default_value);
// Addresses are IPv4 in network order.
int KTREE_writeIPNumber(KTree *tree, const char *name, in_addr_t address);
int KTREE_readIPNumber(KTree *tree, const char *name, in_addr_t *address);
int KTREE_writeDateTimeTime_t(KTree *tree, const char *name, time_t when);
int KTREE_writeDateTimeStr(KTree *tree, const char *name, const char *text);
char *KTREE_readDateTime(KTree *tree, const char *name);

// Bytes (reads add a NUL that the length does not count).
int KTREE_writeBinary(KTree *tree, const char *name, const void *bytes,
                      size_t len);
unsigned char *KTREE_readBinary(KTree *tree, const char *name, size_t *len_out);
int KTREE_writeBase64(KTree *tree, const char *name, const void *bytes,
                      size_t len);
unsigned char *KTREE_readBase64(KTree *tree, const char *name, size_t *len_out);

// Encrypted values: WithPwd under the given password, the others under the
// master password from the shared-memory slot.
int KTREE_writeEncBinaryWithPwd(KTree *tree, const char *name,
                                const void *bytes, size_t len,
                                const char *password);
int KTREE_writeEncStringWithPwd(KTree *tree, const char *name, const char *text,
                                const char *password);
unsigned char *KTREE_readEncBinaryWithPwd(KTree *tree, const char *name,
                                          size_t *len_out,
                                          const char *password);
char *KTREE_readEncStringWithPwd(KTree *tree, const char *name,
                                 const char *password);
int KTREE_writeEncBinary(KTree *tree, const char *name, const void *bytes,
                         size_t len);
int KTREE_writeEncString(KTree *tree, const char *name, const char *text);
unsigned char *KTREE_readEncBinary(KTree *tree, const char *name,
                                   size_t *len_out);
char *KTREE_readEncString(KTree *tree, const char *name);

// Private keys (PKCS #8 DER; encrypted with pbeWithSHAAnd3-KeyTripleDES-CBC
// when a password is given) and certificates (DER).
int KTREE_writeKey(KTree *tree, const char *name, EVP_PKEY *key,
                   const char *password);
EVP_PKEY *KTREE_readKey(KTree *tree, const char *name, const char *password);
int KTREE_writeEncKey(KTree *tree, const char *name, EVP_PKEY *key);
EVP_PKEY *KTREE_readEncKey(KTree *tree, const char *name);
int KTREE_writeCert(KTree *tree, const char *name, X509 *cert);
X509 *KTREE_readCert(KTree *tree, const char *name);
EVP_PKEY *KTREE_readCertPubKey(KTree *tree, const char *name);

// One item of an address list: IPv4 in network order, OPENSSL_malloc'ed.
typedef struct ktree_ip_st {
  in_addr_t address;
} KTREE_IP;
DEFINE_STACK_OF(KTREE_IP)

// Lists: of texts in one field, and numbered branches of texts or of
// addresses.
int KTREE_writeStringList(KTree *tree, const char *name,
                          const STACK_OF(OPENSSL_STRING) * list);
STACK_OF(OPENSSL_STRING) * KTREE_readStringList(KTree *tree, const char *name);
int KTREE_writeStringListBranch(KTree *tree, const char *branch,
                                const STACK_OF(OPENSSL_STRING) * list);
STACK_OF(OPENSSL_STRING) *
    KTREE_readStringListBranch(KTree *tree, const char *branch);
int KTREE_writeIPList(KTree *tree, const char *branch,
                      const STACK_OF(KTREE_IP) * list);
STACK_OF(KTREE_IP) * KTREE_readIPList(KTree *tree, const char *branch);
void KTREE_freeIPList(STACK_OF(KTREE_IP) * list);

// A user of the web administration interface.
#define KTREE_PWD_HASH_LEN 64
typedef struct user_st {
  char *name;
  unsigned char *pwd_hash;  // KTREE_PWD_HASH_LEN bytes
  char *fullname;
  STACK_OF(OPENSSL_STRING) * roles;
  long status;
  long attempts;
} user;

// The user's branch under the current branch; the name must be one path
// component.
int KTREE_writeUserData(KTree *tree, const user *record);
int KTREE_readUserData(KTree *tree, const char *name, user *record);
// Frees the members of a record filled by KTREE_readUserData.
void KTREE_freeUserData(user *record);

// DNS key files: the field names a file "keyfiles/<value>.key" beside it.
unsigned char *KTREE_readDNSKey(KTree *tree, const char *name, size_t *len_out);
char *KTREE_hashDNSKey(KTree *tree, const char *name, const EVP_MD *md);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {

// Owners of a handle and of the lists this module returns.
using KTreePtr = Ptr<KTree, KTREE_free>;
using KTreeStringList = Ptr<STACK_OF(OPENSSL_STRING), KTREE_freeStringList>;
using KTreeIPList = Ptr<STACK_OF(KTREE_IP), KTREE_freeIPList>;

// A handle on the tree at KTREE_rootDir(); null when the root cannot be
// built or the handle cannot be made (the queue says why).
inline KTreePtr ktree_open_root() {
  const char *root = KTREE_rootDir();
  return KTreePtr(root ? KTREE_new(root) : nullptr);
}

// The tree lock held on one handle for a scope, so that every way out of
// the scope gives it back.  A failed release on the way out is left on the
// queue unreported; where the release's result matters, call unlock().
//
//   kavo::TreeLock lock(tree.get(), kavo::TreeLock::kWrite);
//   if (!lock) return KAVO_FAIL(0, XXXerr(F, XXX_R_CANNOT_LOCK));
//   ...
//   if (!lock.unlock()) return KAVO_FAIL(0, XXXerr(F, XXX_R_CANNOT_UNLOCK));
class TreeLock {
 public:
  enum Mode { kRead, kWrite };

  TreeLock() = default;
  // Takes the lock; a null handle takes nothing (and is not held).
  TreeLock(KTree *tree, Mode mode)
      : tree_(tree),
        held_(tree != nullptr && (mode == kWrite ? KTREE_writeLock(tree)
                                                 : KTREE_readLock(tree)) == 1) {
  }
  ~TreeLock() {
    if (held_) KTREE_unlock(tree_);
  }
  TreeLock(TreeLock &&other) noexcept : tree_(other.tree_), held_(other.held_) {
    other.held_ = false;
  }
  TreeLock &operator=(TreeLock &&other) noexcept {
    if (this != &other) {
      if (held_) KTREE_unlock(tree_);
      tree_ = other.tree_;
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  TreeLock(const TreeLock &) = delete;
  TreeLock &operator=(const TreeLock &) = delete;

  explicit operator bool() const { return held_; }
  bool held() const { return held_; }
  // Gives the lock back now: true when released (or not held), false with
  // the queue saying why.
  bool unlock() {
    if (!held_) return true;
    held_ = false;
    return KTREE_unlock(tree_) == 1;
  }

 private:
  KTree *tree_ = nullptr;
  bool held_ = false;
};

}  // namespace kavo
#endif

#endif
