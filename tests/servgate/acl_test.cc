/*
 * Tests an access list of subject and resource pairs: version stripping, line splitting, loading,
 * look-up, edits, saving, the checksum and use from several threads. Tests that need files run in
 * a fixture that builds one branch in a fresh tree. They write raw field text there, open it as an
 * ACL and read the pairs back as a sorted set, so table order does not matter. Failures are
 * checked through the OpenSSL error queue, which is cleared between steps so that old entries do
 * not reach later checks.
 */
#include "servgate/acl.h"

#include <openssl/err.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ktree.h"
#include "core/util_err.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

using Entries = std::set<std::pair<std::string, std::string>>;

constexpr const char *kBranch = "proxy/producers/producers/p1";

// Takes ownership of the list: the strings are copied out before it is freed. Sorting lets callers
// compare with a fixed vector whatever order the list came in.
std::vector<std::string> take(STACK_OF(OPENSSL_STRING) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i)
    out.push_back(sk_OPENSSL_STRING_value(list, i));
  ACL_freeStringList(list);
  std::sort(out.begin(), out.end());
  return out;
}

// The entries, read back through the listing interface.
Entries entries_of(ACL *acl) {
  // A set hides a pair that is listed twice, so tests that care about duplicates also check
  // ACL_entryCount.
  Entries out;
  for (const std::string &subject : take(ACL_listSubjects(acl)))
    for (const std::string &resource :
         take(ACL_listBySubject(acl, subject.c_str())))
      out.emplace(subject, resource);
  return out;
}

// Function name and reason of every queued entry, oldest first.
std::vector<std::pair<std::string, int>> drain() {
  std::vector<std::pair<std::string, int>> out;
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    out.emplace_back(e.function_text, ERR_GET_REASON(e.code));
  // Empties the queue, so a later drain returns just what was queued after this one.
  ERR_clear_error();
  return out;
}

// A producer branch in a fresh tree under a temporary top directory.
class AclTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is cleared before the root is asked for, so a root remembered from an earlier test
    // is not reused. top_ is a member and therefore already exists here.
    KTREE_root_initialized = 0;
    ERR_load_KTREE_strings();
    ERR_load_ACL_strings();
    const char *root = KTREE_rootDir();
    ASSERT_NE(root, nullptr);
    root_ = root;
    tree_ = KTREE_new(root);
    ASSERT_NE(tree_, nullptr);
    ASSERT_EQ(KTREE_createBranch(tree_, kBranch), 1);
    ASSERT_EQ(KTREE_forward(tree_, kBranch), 1);
    // The set-up may leave entries of its own; tests that look at the queue must start from an
    // empty one.
    ERR_clear_error();
  }
  void TearDown() override {
    KTREE_free(tree_);
    // Runs while top_ still exists, since members are destroyed after TearDown. The lock's key is
    // made with ftok, which needs an existing path.
    kavo::test::remove_tree_lock(root_);
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }
  void write_field(const char *name, const std::string &text) {
    // The length is passed explicitly, so text with a NUL inside is written whole. A failed ASSERT
    // here leaves this helper but not the calling test.
    ASSERT_EQ(KTREE_writeFileContents(KTREE_peekCurrentPath(tree_), name,
                                      text.data(), text.size()),
              1);
  }
  std::string field_path(const char *name) {
    return std::string(KTREE_peekCurrentPath(tree_)) + "/" + name;
  }

  kavo::test::TempTopDir top_;
  std::string root_;
  KTree *tree_ = nullptr;
};

// ---- Version stripping ----

TEST(AclStripTest, VersionPartFollowsTheServiceOnly) {
  // A version is a final part made of a small v and at least one digit, and it must come after a
  // second dot. In "p.v2" the v2 stands in the service's place and stays, while "p..v3" loses its
  // end because an empty service still counts as one.
  const std::pair<const char *, const char *> cases[] = {
      {"p.s.v2", "p.s"},
      {"p.a.b.v10", "p.a.b"},
      {"p.s.v007", "p.s"},
      {"p.v2", "p.v2"},
      {"p.s.v", "p.s.v"},
      {"p.s.v2x", "p.s.v2x"},
      {"p.s", "p.s"},
      {"p", "p"},
      {"", ""},
      {"p.s.V2", "p.s.V2"},
      {"p.s.v2.x", "p.s.v2.x"},
      {"p..v3", "p."},
      {"p.s..v3", "p.s."},
  };
  for (const auto &[query, want] : cases) {
    char *got = ACL_stripQueryVersion(query);
    ASSERT_NE(got, nullptr) << query;
    EXPECT_STREQ(got, want) << query;
    // The caller owns the result even when nothing was stripped, as with "p.s".
    OPENSSL_free(got);
  }
}

// ---- The line rule ----

TEST(AclLineTest, SplitAtTheFirstBlankOrRefuse) {
  struct Case {
    std::string line;
    bool ok;
    const char *subject;
    const char *resource;
  };
  // Further blanks belong to the resource, and either side may be empty. A tab does not separate.
  // The last row has a blank, so it is the NUL among its six bytes that gets it refused.
  const Case cases[] = {
      {"c1 p.s", true, "c1", "p.s"},
      {"c1 p.s x", true, "c1", "p.s x"},
      {" p.s", true, "", "p.s"},
      {"c1 ", true, "c1", ""},
      {"c1", false, nullptr, nullptr},
      {"c1\tp.s", false, nullptr, nullptr},
      {std::string("c1 p\0s", 6), false, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // Null at the start, so the frees below do no harm when a refused line sets neither pointer.
    char *subject = nullptr, *resource = nullptr;
    EXPECT_EQ(ACL_splitLine(c.line.data(), c.line.size(), &subject, &resource),
              c.ok ? 1 : 0)
        << c.line;
    if (c.ok) {
      EXPECT_STREQ(subject, c.subject);
      EXPECT_STREQ(resource, c.resource);
    }
    OPENSSL_free(subject);
    OPENSSL_free(resource);

    // The loader applies the same rule to the same line, and skips a
    // line the rule refuses.
    ACL *acl = ACL_create_user("b");
    // The result is 1 for refused lines too: skipping a line does not make the load fail.
    EXPECT_EQ(ACL_parseText(acl, c.line.data(), c.line.size()), 1) << c.line;
    const Entries want = c.ok ? Entries{{c.subject, c.resource}} : Entries{};
    EXPECT_EQ(entries_of(acl), want) << c.line;
    ACL_free(acl);
    ERR_clear_error();
  }
}

TEST(AclLineTest, NextTokenCutsAtTheDelimiter) {
  // A writable array, because the cut is made in place: the delimiter becomes a NUL and the return
  // value points just past it. The first call turns "c1 p.s\nc2" into "c1" and returns "p.s\nc2".
  char text[] = "c1 p.s\nc2";
  char *rest = ACL_nextToken(text, ' ');
  EXPECT_STREQ(text, "c1");
  EXPECT_STREQ(rest, "p.s\nc2");
  char *after = ACL_nextToken(rest, '\n');
  EXPECT_STREQ(rest, "p.s");
  char *end = ACL_nextToken(after, ' ');  // no blank: the final NUL
  EXPECT_STREQ(after, "c2");
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(ACL_nextToken(end, ' '), nullptr);  // already empty
}

// ---- Loading ----

TEST_F(AclTreeTest, FieldParsingTable) {
  struct Case {
    std::string text;
    Entries want;
  };
  // The last row is 15 bytes long: 7 for the first line, then 8 for c2, the NUL, " p.t" and the
  // newline. Its second line does contain a blank but is still dropped because of the NUL.
  const Case cases[] = {
      {"c1 p.s\nc2 p.t\n", {{"c1", "p.s"}, {"c2", "p.t"}}},
      {"c1 p.s x\n", {{"c1", "p.s x"}}},
      {"c1 p.s", {{"c1", "p.s"}}},  // last line without newline
      {"\n\nc1 p.s\n\n", {{"c1", "p.s"}}},
      {"c1 p.s\nc1 p.s\n", {{"c1", "p.s"}}},
      {"c1 p.s.v2\n", {{"c1", "p.s.v2"}}},  // stored as it stands
      {"", {}},
      // A line without a blank is skipped, never glued to the next one
      // into a wrong subject; the rest of the field stays.
      {"c1\nc2 p.s\n", {{"c2", "p.s"}}},
      {"c1 p.s\nc2", {{"c1", "p.s"}}},
      {"c1 p.s\nc2\nc3 p.t", {{"c1", "p.s"}, {"c3", "p.t"}}},
      {std::string("c1 p.s\nc2\0 p.t\n", 15), {{"c1", "p.s"}}},
  };
  for (const Case &c : cases) {
    write_field(ACL_FIELD_USER, c.text);
    ACL *acl = ACL_openUser(tree_);
    ASSERT_NE(acl, nullptr) << c.text;
    EXPECT_EQ(entries_of(acl), c.want) << c.text;
    EXPECT_STREQ(ACL_peekFieldName(acl), "acl");
    EXPECT_EQ(std::string(ACL_peekBranchPath(acl)),
              std::string(KTREE_peekCurrentPath(tree_)));
    ACL_free(acl);
  }
}

TEST_F(AclTreeTest, MissingFieldIsEmptyUnreadableFieldFails) {
  // SetUp writes no fields, so this opens a list whose field does not exist. That gives a usable
  // empty list, which answers 0 and not an error.
  ACL *acl = ACL_openSeal(tree_);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(ACL_entryCount(acl), 0u);
  EXPECT_EQ(ACL_isAllowedQuery(acl, "p.s", "c1"), 0);
  ACL_free(acl);

  // A field that is there but cannot be read is never taken as empty.
  ASSERT_EQ(KTREE_createBranch(tree_, "gacl"), 1);
  // The branch just created sits under the name of the group list's field, so there is something
  // to open but no text to read.
  EXPECT_EQ(ACL_openGroup(tree_), nullptr);
  const auto queued = drain();
  // Just the two newest entries are fixed, the load failure and then the open failure around it.
  // Lower layers may queue others before them.
  ASSERT_GE(queued.size(), 2u);
  EXPECT_EQ(queued[queued.size() - 2],
            std::make_pair(std::string("LOAD_DATABASE"),
                           ACL_R_CANNOT_OPEN_ACL_DATABASE));
  EXPECT_EQ(queued.back(),
            std::make_pair(std::string("ACL_OPEN"), ACL_R_CANNOT_LOAD_ACL));
}

// ---- Look-up, changes, lists ----

TEST_F(AclTreeTest, LookUpIgnoresTheAskedVersion) {
  write_field(ACL_FIELD_USER, "c1 p.s\nc2 p.t\n");
  ACL *acl = ACL_openUser(tree_);
  ASSERT_NE(acl, nullptr);
  // "p.s.v3x" does not end in a version, so it is compared whole and matches nothing. The subject
  // "c" shows that a prefix of "c1" is not enough.
  const struct {
    const char *query;
    const char *subject;
    int want;
  } cases[] = {
      {"p.s", "c1", 1},    {"p.s.v3", "c1", 1}, {"p.t", "c1", 0},
      {"p.t.v1", "c2", 1}, {"p.s", "c2", 0},    {"p.s.v3x", "c1", 0},
      {"p.s", "c", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ACL_isAllowedQuery(acl, c.query, c.subject), c.want)
        << c.subject << " " << c.query;
  ACL_free(acl);
}

TEST_F(AclTreeTest, AddRemoveAndListStripTheVersion) {
  ACL *acl = ACL_create_group(KTREE_peekCurrentPath(tree_));
  // Four adds leave three entries: "p.s.v2" is stored as "p.s", so the second add repeats it, and
  // still returns 1.
  ASSERT_EQ(ACL_addEntry(acl, "p.s.v2", "g1"), 1);
  ASSERT_EQ(ACL_addEntry(acl, "p.s", "g1"), 1);  // same entry
  ASSERT_EQ(ACL_addEntry(acl, "p.t", "g1"), 1);
  ASSERT_EQ(ACL_addEntry(acl, "p.s", "g2"), 1);
  EXPECT_EQ(ACL_entryCount(acl), 3u);
  EXPECT_EQ(take(ACL_listBySubject(acl, "g1")),
            (std::vector<std::string>{"p.s", "p.t"}));
  EXPECT_EQ(take(ACL_listByResource(acl, "p.s.v9")),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(take(ACL_listSubjects(acl)),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(take(ACL_listResources(acl)),
            (std::vector<std::string>{"p.s", "p.t"}));
  EXPECT_TRUE(take(ACL_listBySubject(acl, "nobody")).empty());

  // The version is stripped here too, so this removes g1's "p.s" while g2's entry for the same
  // resource stays.
  ACL_removeEntry(acl, "p.s.v5", "g1");
  ACL_removeEntry(acl, "p.x", "g1");  // absent: nothing happens
  EXPECT_EQ(entries_of(acl), (Entries{{"g1", "p.t"}, {"g2", "p.s"}}));
  ACL_free(acl);
}

TEST_F(AclTreeTest, SaveWritesWhatLoads) {
  ACL *acl = ACL_create_seal(KTREE_peekCurrentPath(tree_));
  ASSERT_EQ(ACL_addEntry(acl, "p.s.v1", "c1"), 1);
  // The resource holds a blank. It survives the round trip because the saved line "c2 p.a b" is
  // split at its first blank.
  ASSERT_EQ(ACL_addEntry(acl, "p.a b", "c2"), 1);
  ASSERT_EQ(ACL_save(acl), 1);
  ACL *back = ACL_openSeal(tree_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(entries_of(back), (Entries{{"c1", "p.s"}, {"c2", "p.a b"}}));
  ACL_free(back);

  // An empty list writes an empty field, which loads as an empty list.
  ACL_removeEntry(acl, "p.s", "c1");
  ACL_removeEntry(acl, "p.a b", "c2");
  ASSERT_EQ(ACL_save(acl), 1);
  EXPECT_EQ(kavo::test::read_file(field_path(ACL_FIELD_SEAL)), "");
  ACL_free(acl);
}

// The save takes the tree's write lock itself: while another process holds
// the read lock, the save waits on the tree's semaphore and writes nothing.
TEST_F(AclTreeTest, SaveWaitsForTheTreeLock) {
  // One pipe reports that the child has tried to take the lock, the other tells it to let go, so
  // the order of events does not depend on timing.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the tree for itself and leaves through _exit, so the fixture's TearDown and
    // destructors do not run in it and remove the directory the parent still uses. Exit codes 2
    // and 3 tell which pipe failed.
    KTree *t = KTREE_new(root_.c_str());
    char c = t && KTREE_readLock(t) ? 'L' : 'E';
    if (write(from_child[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    KTREE_unlock(t);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  ACL *acl = ACL_create_user(KTREE_peekCurrentPath(tree_));
  ASSERT_EQ(ACL_addEntry(acl, "p.s", "c1"), 1);
  int saved = -1;
  // The save blocks, so it needs its own thread while this one watches the semaphore. saved is
  // read after the join, which makes the access free of a race.
  std::thread saver([&] { saved = ACL_save(acl); });
  // Bounded: until the saver is seen waiting on the lock's semaphore.
  const int semid = semget(ftok(root_.c_str(), KTREE_LOCK_PROJECT), 0, 0);
  ASSERT_GE(semid, 0);
  int waiting = 0;
  // At most 10000 tries with a pause of 1 ms, so roughly ten seconds. GETNCNT counts those waiting
  // for the semaphore to rise; an error gives -1, which ends the loop and fails the check below.
  for (int i = 0; i < 10000 && waiting == 0; ++i) {
    waiting = semctl(semid, 0, GETNCNT);
    if (waiting == 0) usleep(1000);
  }
  EXPECT_GT(waiting, 0);
  EXPECT_FALSE(KTREE_fieldExists(tree_, ACL_FIELD_USER));
  // Any byte ends the child's read. It then unlocks, which lets the waiting save go on.
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  saver.join();
  EXPECT_EQ(saved, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kavo::test::read_file(field_path(ACL_FIELD_USER)), "c1 p.s\n");
  ACL_free(acl);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
    close(fd);
}

// ---- Checksum ----

// The independent computation: openssl dgst over the concatenated bytes.
std::string openssl_sha1(const std::string &bytes) {
  kavo::test::TempDir dir;
  const std::string path = dir.file("data");
  kavo::test::write_file(path, bytes);
  const std::string cmd = "openssl dgst -sha1 -c " + path;
  std::string out = kavo::test::run_shell(cmd).out;
  // The tool prints the digest after "= ". Output without that mark gives an empty string.
  if (out.find("= ") == std::string::npos) return "";
  out = out.substr(out.find("= ") + 2);
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back())))
    out.pop_back();
  // The -c option prints lower-case pairs with colons, while the checksum is upper case: "da:39"
  // becomes "DA:39".
  for (char &ch : out) ch = static_cast<char>(toupper(ch));
  return out;
}

TEST_F(AclTreeTest, ChecksumMatchesOpensslOverTheSixFields) {
  using Fields = std::vector<std::pair<const char *, std::string>>;
  // Written in a shuffled order: the checksum's order is fixed.
  const Fields cases[] = {
      {},
      {{ACL_FIELD_SEAL, "c1 p.s\n"}, {ACL_FIELD_USER, "c1 p.s\nc2 p.t\n"}},
      {{ACL_FIELD_GROUP_LIST, "g1\n"},
       {ACL_FIELD_QUERY_LIST, "p.s\np.t\n"},
       {ACL_FIELD_CONSUMER_LIST, "c1\nc2\n"},
       {ACL_FIELD_GROUP, "g1 p.s"},
       {ACL_FIELD_USER, ""},
       {ACL_FIELD_SEAL, "c1 p.s\n"},
       {"other", "not counted"}},
  };
  // The order in which the fields enter the checksum. Nothing is put between them, so a text
  // without a final newline runs straight into the next field's.
  const char *order[] = {"acl",        "gacl",          "sacl",
                         "query_list", "consumer_list", "group_list"};
  for (const Fields &fields : cases) {
    // Fields left by the previous case would count in this one. Deleting one that is absent may
    // queue an error, hence the clearing.
    for (const char *name : order) KTREE_deleteField(tree_, name);
    ERR_clear_error();
    for (const auto &[name, text] : fields) write_field(name, text);
    // Fields absent from the case add nothing, so the first case is the digest of zero bytes.
    // "other" matches no name in the order and drops out.
    std::string concatenated;
    for (const char *name : order)
      for (const auto &[field, text] : fields)
        if (std::string(field) == name) concatenated += text;
    char *sum = ACL_computeChecksum(tree_);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(std::string(sum), openssl_sha1(concatenated));
    OPENSSL_free(sum);
  }
}

TEST_F(AclTreeTest, ChecksumRefusesAnUnreadableField) {
  // A branch in the field's place makes the read fail. The result must then be null, not a
  // checksum over the remaining fields.
  ASSERT_EQ(KTREE_createBranch(tree_, "query_list"), 1);
  EXPECT_EQ(ACL_computeChecksum(tree_), nullptr);
  const auto queued = drain();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back(), std::make_pair(std::string("ADD_CHECKSUM_DATA"),
                                          ACL_R_CANNOT_READ_DATA));
}

// ---- Entries ----

TEST(AclEntryTest, HashAndCompareFollowBothStrings) {
  ACLE *a = ACLE_new("c1", "p.s");
  // The entry takes over the allocated resource string, so the test does not free it; ACLE_free
  // does.
  ACLE *b = ACLE_newSwallowResource("c1", OPENSSL_strdup("p.s"));
  ACLE *c = ACLE_new("c1", "p.t");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ACLE_cmp(a, b), 0);
  EXPECT_EQ(ACLE_hash(a), ACLE_hash(b));
  EXPECT_NE(ACLE_cmp(a, c), 0);
  // Equal entries must hash alike for the table to find them. The shift keeps the two strings'
  // roles apart: a plain XOR would give the same value with subject and resource swapped, and 0
  // when both are equal.
  EXPECT_EQ(ACLE_hash(a),
            (OPENSSL_LH_strhash("c1") << 2) ^ OPENSSL_LH_strhash("p.s"));
  ACLE_free(a);
  ACLE_free(b);
  ACLE_free(c);
}

// ---- Concurrency (run under the thread sanitizer too) ----

// Look-ups while the list is replaced and edited: an entry present in every
// version is always found, and no look-up fails.
TEST(AclConcurrencyTest, LookUpsDuringReplacementAndEdits) {
  // "b" is just a branch path to store; nothing is opened or saved, so no tree is needed.
  ACL *acl = ACL_create_user("b");
  const std::string base = "keep p.s\n";
  ASSERT_EQ(ACL_parseText(acl, base.data(), base.size()), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        if (ACL_isAllowedQuery(acl, "p.s.v1", "keep") != 1) ++bad;
        // This entry comes and goes, so 0 and 1 are both right and just a negative result counts
        // as a failure.
        if (ACL_isAllowedQuery(acl, "p.t", "other") < 0) ++bad;
        ACL_freeStringList(ACL_listSubjects(acl));
      }
    });
  }
  // Each round loads a full text that again holds "keep p.s", then edits other entries. At no
  // point may a reader see the list without the kept one.
  for (int i = 0; i < 2000; ++i) {
    const std::string text =
        base + "other p.t\nc" + std::to_string(i) + " p.x\n";
    ASSERT_EQ(ACL_parseText(acl, text.data(), text.size()), 1);
    ASSERT_EQ(ACL_addEntry(acl, "p.u.v2", "other"), 1);
    ACL_removeEntry(acl, "p.t", "other");
  }
  stop = true;
  // The readers must have ended before bad is judged and the list they use is freed.
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad, 0);
  ACL_free(acl);
}

}  // namespace
