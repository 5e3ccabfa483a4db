/*
 * Keeps a producer's access control list in memory as a set of subject and resource pairs and
 * moves it between that set and a text field in the configuration tree. Opening reads the field,
 * splits it into lines and swaps the resulting set in under the list's mutex; decisions, listings
 * and edits then work on that set alone. Edits reach the tree only when the list is saved.
 * Look-ups and edits drop the version from a query name first, so one entry covers all versions of
 * a service. Strings and lists handed to C callers are separate copies made with the OpenSSL
 * allocator.
 */
#include "servgate/acl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/lhash.h>
#include <string.h>
#include <syslog.h>

#include <array>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/cursor.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/utilities.h"

// ---- Line rule ----

namespace kavo::acl {

bool splitLine(std::string_view line, std::string_view *subject,
               std::string_view *resource) {
  // A NUL would cut the entry short wherever it is later used as C text.
  if (line.find('\0') != std::string_view::npos) return false;
  // Both results are views into the line, so they last only as long as the caller's text.
  TextCursor cursor(line);
  if (!cursor.until(' ', subject)) return false;
  *resource = cursor.rest();
  return true;
}

// Each malformed line is logged once per process, not again at every
// reload or meta-service call that reads the same field.
void reportMalformed(std::string_view producer, std::string_view field,
                     std::string_view line, size_t number) {
  static std::mutex mutex;
  // Allocated once and never destroyed, so a call during process exit still finds it. It grows by
  // one key for each distinct malformed line.
  static auto *reported = new std::set<std::string>;
  std::string key = std::string(producer) + '\n' + std::string(field) + '\n' +
                    std::string(line);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported->insert(key).second) return;
  }
  // Views need not end in a NUL, so %s gets real C strings. The mutex is already released here,
  // and logging does not hold up other callers.
  std::string p(producer), f(field);
  LOG_line(LOG_WARNING,
           "Ignoring line %zu of field %s of producer %s: not a "
           "subject, a blank and a resource",
           number, f.c_str(), p.c_str());
}

}  // namespace kavo::acl

// ---- The in-memory list ----

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// One permission. The set compares both halves, so a subject may appear with many resources and a
// resource with many subjects, but each pair is held once.
struct Entry {
  std::string subject;
  std::string resource;
};

// Look-ups hash views so that a decision allocates nothing.
struct EntryHash {
  using is_transparent = void;
  size_t operator()(const Pair &p) const {
    // Scaling only the subject's hash makes the order count: subject "a" with resource "b" hashes
    // differently, as a rule, from subject "b" with resource "a".
    const size_t s = std::hash<std::string_view>{}(p.first);
    return (s * 4) ^ std::hash<std::string_view>{}(p.second);
  }
  // Delegates to the pair overload because a stored entry and a look-up key with the same text
  // must hash alike, or find() would search the wrong bucket.
  size_t operator()(const Entry &e) const {
    return (*this)(Pair{e.subject, e.resource});
  }
};

// Turns either kind of argument into a pair of views, so stored entries and look-up keys are
// compared by the same rule: exact bytes, case included.
struct EntryEq {
  using is_transparent = void;
  static Pair view(const Entry &e) { return {e.subject, e.resource}; }
  static Pair view(const Pair &p) { return p; }
  template <class A, class B>
  bool operator()(const A &a, const B &b) const {
    return view(a) == view(b);
  }
};

using EntrySet = std::unordered_set<Entry, EntryHash, EntryEq>;

}  // namespace

// The path and the field name are set at creation and not changed afterwards, so they are read
// without the mutex; the entries are touched only with it held.
struct ACL_st {
  std::string branch_path;
  std::string field_name;
  mutable std::mutex mutex;  // taken after the producer record's mutex
  EntrySet entries;
};

namespace {

using StringList = kavo::Ptr<STACK_OF(OPENSSL_STRING), ACL_freeStringList>;

// Where the version part of a query name begins, or npos.  Only a name of
// the form producer.service[...].vN has one; the producer part itself is
// never taken for a version.
size_t version_offset(const char *query) {
  const char *first = strchr(query, '.');
  if (!first) return std::string_view::npos;
  // The search starts behind the first dot, so "acme.v1" has no second dot and is kept whole. In
  // "acme.getX.v1" it finds the dot at offset 9, which leaves "acme.getX" as the name.
  const char *last = strrchr(first + 1, '.');
  if (!last || !UTIL_isQueryNameVersionPart(last))
    return std::string_view::npos;
  return static_cast<size_t>(last - query);
}

// The producer's name: the last component of its branch path.
std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text of line number (from 1) of a field.
std::string_view line_at(std::string_view field, size_t number) {
  // Walks the field again from the start with the same cursor type that counted the lines in
  // parse_entries, so the numbers agree. This cost arises only for malformed lines.
  kavo::TextCursor cursor(field);
  std::string_view line;
  for (size_t i = 0; i < number && cursor.line(&line); ++i) {
  }
  return line;
}

std::string_view stripped(const char *query) {
  std::string_view q(query);
  // Without a version the offset is npos, and substr then yields the whole name. The result points
  // into the caller's string.
  return q.substr(0, version_offset(query));
}

// Parses a whole field.  A malformed line is skipped (its number goes to
// *skipped) and the rest of the field stays in force.
void parse_entries(std::string_view text, EntrySet *out,
                   std::vector<size_t> *skipped) {
  size_t number = 0;
  kavo::TextCursor cursor(text);
  for (std::string_view line; cursor.line(&line);) {
    // Empty lines are counted before they are skipped, so a reported number matches the line's
    // place in the field.
    ++number;
    if (line.empty()) continue;
    std::string_view subject, resource;
    if (!kavo::acl::splitLine(line, &subject, &resource)) {
      skipped->push_back(number);
      continue;
    }
    Entry e{std::string(subject), std::string(resource)};
    out->erase(e);  // a later duplicate replaces the earlier one
    out->insert(std::move(e));
  }
}

bool push_copy(STACK_OF(OPENSSL_STRING) * list, std::string_view text) {
  // The view may end in the middle of a longer string, so the copy is made by length and gets its
  // own terminator.
  char *copy = OPENSSL_strndup(text.data(), text.size());
  if (!copy) return false;
  if (sk_OPENSSL_STRING_push(list, copy) <= 0) {
    // A failed push has not taken the copy over, so it is freed here.
    OPENSSL_free(copy);
    return false;
  }
  return true;
}

STACK_OF(OPENSSL_STRING) * to_list(const std::vector<std::string_view> &items) {
  // The owner frees the list and the copies already pushed if a later one fails. No items give an
  // empty list, so null means only that memory ran out.
  StringList list(sk_OPENSSL_STRING_new_null());
  if (!list) return nullptr;
  for (std::string_view item : items)
    if (!push_copy(list.get(), item)) return nullptr;
  return list.release();
}

// Reads a field's raw bytes: missing -> empty text; anything that is there
// but cannot be read is a failure, never an empty list.
bool read_raw_field(KTree *tree, const char *name, std::string *out,
                    bool *exists) {
  *exists = false;
  // The type is asked first because a failed read alone could not tell a missing field from an
  // unreadable one. The first means an empty list, the second must stop the load.
  const int type = KTREE_getFileType(tree, name);
  if (type == KTREE_TYPE_MISSING) {
    out->clear();
    return true;
  }
  if (type != KTREE_TYPE_FIELD) return false;
  size_t len = 0;
  char *raw = KTREE_readFileContents(KTREE_peekCurrentPath(tree), name, &len);
  if (!raw) return false;
  // Assigned by length, so NUL bytes in the field survive and reach the line check, which rejects
  // the lines that hold them.
  out->assign(raw, len);
  OPENSSL_free(raw);
  *exists = true;
  return true;
}

// A checksummed field's raw contents (empty when missing).
bool read_checksum_field(KTree *tree, const char *field_name,
                         std::string *raw) {
  bool exists = false;
  KAVO_ENSURE(read_raw_field(tree, field_name, raw, &exists), false,
              ACLerr(ACL_F_ADD_CHECKSUM_DATA, ACL_R_CANNOT_READ_DATA));
  return true;
}

void free_string(char *text) { OPENSSL_free(text); }

const char *collect_subject(const ACLE *entry) { return entry->subject; }
const char *collect_resource(const ACLE *entry) { return entry->resource; }

}  // namespace

extern "C" {

// ---- Creation ----

ACL *ACL_create(const char *branch_path, const char *field_name) {
  KAVO_REQUIRE("ACL_create", branch_path && field_name);
  ACL *acl = new (std::nothrow) ACL;
  if (!acl)
    return KAVO_FAIL(nullptr, ACLerr(ACL_F_ACL_CREATE, ERR_R_MALLOC_FAILURE));
  // String assignment can throw, and an exception must not leave a function that C code may call.
  // It is turned into a queued error and null.
  try {
    acl->branch_path = branch_path;
    acl->field_name = field_name;
  } catch (const std::bad_alloc &) {
    delete acl;
    return KAVO_FAIL(nullptr, ACLerr(ACL_F_ACL_CREATE, ERR_R_MALLOC_FAILURE));
  }
  return acl;
}

ACL *ACL_create_user(const char *branch_path) {
  return ACL_create(branch_path, ACL_FIELD_USER);
}

ACL *ACL_create_group(const char *branch_path) {
  return ACL_create(branch_path, ACL_FIELD_GROUP);
}

ACL *ACL_create_seal(const char *branch_path) {
  return ACL_create(branch_path, ACL_FIELD_SEAL);
}

void ACL_free(ACL *acl) { delete acl; }

const char *ACL_peekBranchPath(const ACL *acl) {
  KAVO_REQUIRE("ACL_peekBranchPath", acl);
  return acl->branch_path.c_str();
}

const char *ACL_peekFieldName(const ACL *acl) {
  KAVO_REQUIRE("ACL_peekFieldName", acl);
  return acl->field_name.c_str();
}

size_t ACL_entryCount(const ACL *acl) {
  // A null list counts as empty, which the group check in access.cc answers with a refusal before
  // asking the directory.
  if (!acl) return 0;
  std::lock_guard<std::mutex> lock(acl->mutex);
  return acl->entries.size();
}

// ---- Loading ----

int ACL_parseText(ACL *acl, const char *text, size_t len) {
  KAVO_REQUIRE("ACL_parseText", acl && (text || len == 0));
  try {
    // The new set is built aside. If memory runs out on the way, the list in force stays as it
    // was.
    EntrySet fresh;
    std::vector<size_t> skipped;
    std::string_view field(text ? text : "", len);
    parse_entries(field, &fresh, &skipped);
    std::string_view producer = last_component(acl->branch_path);
    for (size_t number : skipped)
      kavo::acl::reportMalformed(producer, acl->field_name,
                                 line_at(field, number), number);
    // Only the swap needs the mutex, so a concurrent decision sees the whole old list or the whole
    // new one. The lock is declared after the new set and so is released before the old entries,
    // now held there, are destroyed.
    std::lock_guard<std::mutex> lock(acl->mutex);
    acl->entries.swap(fresh);
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, ACLerr(ACL_F_ACL_OPEN, ACL_R_CANNOT_LOAD_ACL));
  }
  return 1;
}

ACL *ACL_open(KTree *tree, ACL_CREATOR creator) {
  KAVO_REQUIRE("ACL_open", tree && creator);
  // The creator chooses the field name, and through it which of the producer's lists is read from
  // the tree's current path.
  kavo::acl::AclPtr acl(creator(KTREE_peekCurrentPath(tree)));
  if (!acl)
    return KAVO_FAIL(nullptr, ACLerr(ACL_F_ACL_OPEN, ACL_R_CANNOT_LOAD_ACL));
  std::string text;
  bool exists = false;
  if (!read_raw_field(tree, acl->field_name.c_str(), &text, &exists))
    return KAVO_FAIL(
        nullptr, ACLerr(ACL_F_LOAD_DATABASE, ACL_R_CANNOT_OPEN_ACL_DATABASE),
        ACLerr(ACL_F_ACL_OPEN, ACL_R_CANNOT_LOAD_ACL));
  // The parser queues its own error, so none is added here. A missing field arrives as empty text
  // and gives a valid list that allows nobody.
  if (!ACL_parseText(acl.get(), text.data(), text.size())) return nullptr;
  return acl.release();
}

ACL *ACL_openUser(KTree *tree) { return ACL_open(tree, ACL_create_user); }
ACL *ACL_openGroup(KTree *tree) { return ACL_open(tree, ACL_create_group); }
ACL *ACL_openSeal(KTree *tree) { return ACL_open(tree, ACL_create_seal); }

// ---- Look-up and changes ----

int ACL_isAllowedQuery(ACL *acl, const char *query, const char *subject) {
  KAVO_REQUIRE("ACL_isAllowedQuery", acl && query && subject);
  // With an entry for "acme.getX", the queries "acme.getX.v1" and "acme.getX.v2" give the same key
  // and the same answer. The key borrows the caller's strings, which must stay unchanged during
  // the call.
  const Pair key{subject, stripped(query)};
  std::lock_guard<std::mutex> lock(acl->mutex);
  return acl->entries.find(key) != acl->entries.end() ? 1 : 0;
}

char *ACL_stripQueryVersion(const char *query) {
  KAVO_REQUIRE("ACL_stripQueryVersion", query);
  const std::string_view name = stripped(query);
  // The caller owns the copy and releases it with OPENSSL_free.
  char *copy = OPENSSL_strndup(name.data(), name.size());
  if (!copy) ACLerr(ACL_F_STRIP_QUERY_VERSION, ERR_R_MALLOC_FAILURE);
  return copy;
}

int ACL_addEntry(ACL *acl, const char *query, const char *subject) {
  KAVO_REQUIRE("ACL_addEntry", acl && query && subject);
  try {
    // Stored without its version, since look-ups search for the stripped name: adding
    // "acme.getX.v2" allows every version of "acme.getX".
    Entry e{subject, std::string(stripped(query))};
    std::lock_guard<std::mutex> lock(acl->mutex);
    acl->entries.erase(e);
    acl->entries.insert(std::move(e));
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, ACLerr(ACL_F_ACL_ADD_ENTRY, ERR_R_MALLOC_FAILURE));
  }
  return 1;
}

void ACL_removeEntry(ACL *acl, const char *query, const char *subject) {
  KAVO_REQUIRE("ACL_removeEntry", acl && query && subject);
  const Pair key{subject, stripped(query)};
  std::lock_guard<std::mutex> lock(acl->mutex);
  // Removing any one version withdraws the permission for all of them, as they share one entry. A
  // pair that is not in the list is left without an error.
  auto it = acl->entries.find(key);
  if (it != acl->entries.end()) acl->entries.erase(it);
}

// ---- Listing ----

STACK_OF(OPENSSL_STRING) *
    ACL_list(ACL *acl, const char *item, int by_resource) {
  KAVO_REQUIRE("ACL_list", acl && item);
  const std::string_view wanted(item);
  try {
    std::lock_guard<std::mutex> lock(acl->mutex);
    std::vector<std::string_view> found;
    for (const Entry &e : acl->entries) {
      // The flag decides which half is matched and which is returned: by resource it yields the
      // subjects allowed that query, otherwise the resources open to that subject. Pairs are
      // unique, so no value comes twice; the order is that of the hash set.
      if (by_resource ? e.resource == wanted : e.subject == wanted)
        found.push_back(by_resource ? e.subject : e.resource);
    }
    // The views point into the entries, so they are copied while the mutex is still held; a
    // removal by another thread would otherwise leave them dangling.
    STACK_OF(OPENSSL_STRING) *list = to_list(found);
    if (!list) ACLerr(ACL_F_ACL_LIST, ERR_R_MALLOC_FAILURE);
    return list;
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(nullptr, ACLerr(ACL_F_ACL_LIST, ERR_R_MALLOC_FAILURE));
  }
}

STACK_OF(OPENSSL_STRING) * ACL_listBySubject(ACL *acl, const char *subject) {
  return ACL_list(acl, subject, 0);
}

STACK_OF(OPENSSL_STRING) * ACL_listByResource(ACL *acl, const char *query) {
  KAVO_REQUIRE("ACL_listByResource", acl && query);
  // The item is compared with stored names as it stands, so the version must go before the search.
  kavo::OpenSSLPtr<char> name(ACL_stripQueryVersion(query));
  if (!name) {
    return KAVO_FAIL(nullptr,
                     ACLerr(ACL_F_ACL_LIST, ACL_R_CANNOT_STRIP_VERSION_NUMBER),
                     KAVO_DATA("query=", query));
  }
  return ACL_list(acl, name.get(), 1);
}

STACK_OF(OPENSSL_STRING) * ACL_listAll(ACL *acl, ACL_COLLECTOR collector) {
  KAVO_REQUIRE("ACL_listAll", acl && collector);
  try {
    // The collector runs with this mutex held and must not call a function that locks the same
    // list, or the thread would block on itself.
    std::lock_guard<std::mutex> lock(acl->mutex);
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> distinct;
    for (const Entry &e : acl->entries) {
      // The view lends the entry's own strings. The casts only fit the C struct: a collector must
      // neither change nor free them.
      const ACLE view{const_cast<char *>(e.subject.c_str()),
                      const_cast<char *>(e.resource.c_str())};
      // For the entries "a x", "a y" and "b x" the subject collector gives a, a and b, and the
      // list keeps a and b. A null from the collector leaves the entry out.
      const char *value = collector(&view);
      if (!value) continue;
      // The value points into the entry, which outlives this walk.
      if (seen.insert(value).second) distinct.push_back(value);
    }
    STACK_OF(OPENSSL_STRING) *list = to_list(distinct);
    if (!list) ACLerr(ACL_F_ACL_LIST, ERR_R_MALLOC_FAILURE);
    return list;
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(nullptr, ACLerr(ACL_F_ACL_LIST, ERR_R_MALLOC_FAILURE));
  }
}

STACK_OF(OPENSSL_STRING) * ACL_listSubjects(ACL *acl) {
  return ACL_listAll(acl, collect_subject);
}

STACK_OF(OPENSSL_STRING) * ACL_listResources(ACL *acl) {
  return ACL_listAll(acl, collect_resource);
}

void ACL_freeStringList(STACK_OF(OPENSSL_STRING) * list) {
  sk_OPENSSL_STRING_pop_free(list, free_string);
}

// ---- Saving ----

int ACL_save(ACL *acl) {
  KAVO_REQUIRE("ACL_save", acl);
  std::string text;
  try {
    // The text is built under the list's mutex, which is released before the tree lock is taken,
    // so decisions do not wait for the disk. The format is the one parse_entries reads: subject,
    // blank, resource, newline.
    std::lock_guard<std::mutex> lock(acl->mutex);
    for (const Entry &e : acl->entries) {
      text += e.subject;
      text += ' ';
      text += e.resource;
      text += '\n';
    }
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, ACLerr(ACL_F_ACL_SAVE, ERR_R_MALLOC_FAILURE));
  }
  // The tree-wide lock is keyed on the root, so it is taken through a
  // handle there; the field itself is written under the ACL's branch.  A
  // caller must not hold the tree lock through another handle meanwhile.
  kavo::KTreePtr tree(kavo::ktree_open_root());
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kWrite);
  KAVO_ENSURE(lock, 0, ACLerr(ACL_F_ACL_SAVE, ACL_R_CANNOT_OPEN_CONFIGURATION));
  const int written =
      KTREE_writeFileContents(acl->branch_path.c_str(), acl->field_name.c_str(),
                              text.data(), text.size());
  // Unlocking by hand, before the write result is tested, makes its outcome count too. A 0 from
  // this function therefore does not prove that the field is unchanged.
  const bool unlocked = lock.unlock();
  KAVO_ENSURE(written && unlocked, 0,
              ACLerr(ACL_F_ACL_SAVE, ACL_R_CANNOT_WRITE_DATABASE));
  return 1;
}

// ---- Checksum ----

int addChecksumData(BUF_MEM *buffer, KTree *tree, const char *field_name) {
  KAVO_REQUIRE("addChecksumData", buffer && tree && field_name);
  std::string raw;
  if (!read_checksum_field(tree, field_name, &raw)) return 0;
  // BUF_MEM_grow returns the new length, so an empty field added to an empty buffer would give 0
  // and look like a failure.
  if (raw.empty()) return 1;
  const size_t old = buffer->length;
  KAVO_ENSURE(BUF_MEM_grow(buffer, old + raw.size()) != 0, 0,
              ACLerr(ACL_F_ADD_CHECKSUM_DATA, ERR_R_MALLOC_FAILURE));
  // The data pointer is read after the growth, which may move the block. With 5 bytes present and
  // a field of 3, the length becomes 8 and the copy fills offsets 5 to 7.
  memcpy(buffer->data + old, raw.data(), raw.size());
  return 1;
}

char *ACL_computeChecksum(KTree *tree) {
  KAVO_REQUIRE("ACL_computeChecksum", tree);
  // Slaves store this value and the ACL pusher records it: one definition,
  // beside the payload whose fields it covers.
  std::array<std::string, ACLPAY_FIELD_COUNT> raw;
  kavo::aclpay::Fields fields;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A missing field enters the checksum as empty text, but an unreadable one ends the
    // computation: a sum over part of the data would pass for a real one.
    if (!read_checksum_field(tree, ACLPAY_FIELDS[i], &raw[i])) return nullptr;
    fields[i] = raw[i];
  }
  char *sum = kavo::aclpay::checksum(fields);
  KAVO_ENSURE(sum, nullptr,
              ACLerr(ACL_F_ADD_CHECKSUM_DATA, ERR_R_MALLOC_FAILURE));
  return sum;
}

// ---- Tokens and entries ----

char *ACL_nextToken(char *text, char delimiter) {
  KAVO_REQUIRE("ACL_nextToken", text);
  if (*text == '\0') return nullptr;
  // Cuts the text in place and returns the start of the next token, not the current one. With ','
  // the text "a,b" becomes "a" and the result points to "b". The delimiter must not be NUL, as
  // strchr would find the terminator and the result would lie behind the text.
  char *at = strchr(text, delimiter);
  // The last token returns its own end, so the loop gets null on the following call. "a," ends in
  // the same way as "a", without an extra empty token.
  if (!at) return text + strlen(text);
  *at = '\0';
  return at + 1;
}

int ACL_splitLine(const char *line, size_t len, char **subject,
                  char **resource) {
  KAVO_REQUIRE("ACL_splitLine", line && subject && resource);
  std::string_view s, r;
  if (!kavo::acl::splitLine({line, len}, &s, &r)) return 0;
  kavo::OpenSSLPtr<char> sub(OPENSSL_strndup(s.data(), s.size()));
  kavo::OpenSSLPtr<char> res(OPENSSL_strndup(r.data(), r.size()));
  // The outputs are written only when both copies exist, so on 0 the caller has nothing to free.
  // That 0 stands for a malformed line as well as for lack of memory.
  if (!sub || !res) return 0;
  *subject = sub.release();
  *resource = res.release();
  return 1;
}

ACLE *ACLE_new(const char *subject, const char *resource) {
  KAVO_REQUIRE("ACLE_new", subject && resource);
  // A failed copy is passed on as null, which the callee answers with null.
  return ACLE_newSwallowResource(subject, OPENSSL_strdup(resource));
}

ACLE *ACLE_newSwallowResource(const char *subject, char *resource) {
  KAVO_REQUIRE("ACLE_newSwallowResource", subject);
  // Ownership passes here, before anything else can fail, so the resource is freed on the error
  // paths too and the caller must not free it again.
  kavo::OpenSSLPtr<char> res(resource);
  if (!res) return nullptr;
  kavo::OpenSSLPtr<char> sub(OPENSSL_strdup(subject));
  auto *entry = static_cast<ACLE *>(OPENSSL_malloc(sizeof(ACLE)));
  // Both allocations are tested together; the smart pointers release the strings, and OPENSSL_free
  // accepts a null entry.
  if (!sub || !entry) {
    OPENSSL_free(entry);
    return nullptr;
  }
  entry->subject = sub.release();
  entry->resource = res.release();
  return entry;
}

void ACLE_free(ACLE *entry) {
  if (!entry) return;
  OPENSSL_free(entry->subject);
  OPENSSL_free(entry->resource);
  OPENSSL_free(entry);
}

// Covers the same two strings that ACLE_cmp compares, so entries that compare equal hash equally,
// as a hash table needs. The shift keeps swapped halves from cancelling out.
unsigned long ACLE_hash(const ACLE *entry) {
  KAVO_REQUIRE("ACLE_hash", entry);
  return (OPENSSL_LH_strhash(entry->subject) << 2) ^
         OPENSSL_LH_strhash(entry->resource);
}

int ACLE_cmp(const ACLE *a, const ACLE *b) {
  KAVO_REQUIRE("ACLE_cmp", a && b);
  // Orders by subject first and by resource only within one subject; 0 means both texts are equal.
  const int c = strcmp(a->subject, b->subject);
  return c != 0 ? c : strcmp(a->resource, b->resource);
}

}  // extern "C"
