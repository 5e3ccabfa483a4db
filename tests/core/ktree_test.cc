/*
 * Tests the KTREE functions, which store settings as directories (branches) and files (fields), by
 * calling them and then looking at the file system directly, or by planting files for them to
 * read. The fixture opens a handle on a root below a temporary top directory and keeps the root
 * path for building absolute names. KTREE_root_initialized, the System V objects and the OpenSSL
 * error queue outlive a single test, so teardown resets or removes them. Tests of locks, blocking
 * reads and killed writers fork a child and watch it from the parent.
 */
#include "core/ktree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/globalstring.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/semlock.h"
#include "core/server_defaults.h"
#include "core/util_err.h"
#include "tests/support/nstest.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using kavo::test::read_file;
using kavo::test::write_file;

// Takes over the string and frees it. Null becomes "(null)", so a failed read shows as a mismatch;
// building a std::string from null would be undefined.
std::string take(char *s) {
  std::string out = s ? s : "(null)";
  OPENSSL_free(s);
  return out;
}

// Peeks without removing, so an entry remains the newest until another is raised or the queue is
// cleared.
int newest_reason() { return ERR_GET_REASON(ERR_peek_last_error()); }

// Copies the strings out and gives the list up, so a reader's result can be passed straight in but
// not used afterwards.
std::vector<std::string> names(STACK_OF(OPENSSL_STRING) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i)
    out.push_back(sk_OPENSSL_STRING_value(list, i));
  KTREE_freeStringList(list);
  return out;
}

// Each string is a heap copy, so the list does not depend on items staying alive. The caller
// releases it with KTREE_freeStringList.
STACK_OF(OPENSSL_STRING) * make_list(const std::vector<std::string> &items) {
  STACK_OF(OPENSSL_STRING) *list = sk_OPENSSL_STRING_new_null();
  for (const std::string &item : items)
    sk_OPENSSL_STRING_push(list, OPENSSL_strdup(item.c_str()));
  return list;
}

// A fresh tree at <top>/etc/kavo; its lock and slot are removed afterwards.
class KtreeTest : public ::testing::Test {
 protected:
  // The flag is cleared before KTREE_rootDir is asked, because each test has a new top directory
  // and a root found for an earlier one would be wrong.
  void SetUp() override {
    KTREE_root_initialized = 0;
    ERR_load_UTIL_strings();
    ERR_load_KTREE_strings();
    const char *root = KTREE_rootDir();
    ASSERT_NE(root, nullptr);
    root_ = root;
    tree_ = KTREE_new(root);
    ASSERT_NE(tree_, nullptr);
    // Some tests expect an empty queue, so nothing from the set-up may remain on it.
    ERR_clear_error();
  }
  // The lock and slot are removed while the directories still exist: their keys come from ftok on
  // those paths, which fails once a path is gone.
  void TearDown() override {
    KTREE_free(tree_);
    kavo::test::remove_tree_lock(root_);
    remove_slot();
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }
  void remove_slot() { kavo::test::remove_password_slot(top_.path()); }
  std::string path(const std::string &rel) { return root_ + "/" + rel; }
  std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
      out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to allow comparing whole lists. Such
    // a comparison also reveals leftover temporary entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Constructed before SetUp asks for the root, and destroyed after TearDown has used its path.
  kavo::test::TempTopDir top_;
  std::string root_;
  KTree *tree_ = nullptr;
};

TEST_F(KtreeTest, NewCreatesThePathAndTrimsASlash) {
  KTree *t = KTREE_new((top_.path() + "/a/b/").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(KTREE_peekCurrentPath(t)), top_.path() + "/a/b");
  EXPECT_TRUE(fs::is_directory(top_.path() + "/a/b"));
  // Tree directories are for owner and group whatever the umask.
  EXPECT_EQ(fs::status(top_.path() + "/a").permissions(),
            fs::perms::owner_all | fs::perms::group_all);
  KTREE_free(t);
}

// Handles are opened many times per query: the group is looked up once,
// and a missing one is logged once.  It is looked up only when a lock
// needs it: a handle that reads through the lock set another made, with
// root's group, never asks NSS.
TEST_F(KtreeTest, GroupIsLookedUpOncePerProcessAndOnlyForTheLock) {
  kavo::test::expect_in_namespaces([&] {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.install());
    LOG_setup("ktreetest", 0, LOG_USER);
    // The checks below rely on each call counting only the lines logged since the previous one.
    auto warnings = [&log] {
      size_t n = 0;
      for (const kavo::test::SyslogLine &line : log.take())
        if (line.message.find("Can not get gid for group kavo") !=
            std::string::npos)
          ++n;
      return n;
    };
    auto read_locked = [this] {
      KTree *t = KTREE_new(root_.c_str());
      ASSERT_NE(t, nullptr);
      EXPECT_TRUE(KTREE_readLock(t));
      EXPECT_TRUE(KTREE_unlock(t));
      KTREE_free(t);
    };
    // The machine running the test may or may not have the group, so the expected number of
    // warnings is 0 or 1.
    size_t missing = getgrnam("kavo") ? 0u : 1u;
    // Drops what an earlier lookup in this process may have remembered, so that the counting
    // starts afresh.
    KTREE_forgetGroup();
    for (int i = 0; i < 3; ++i) KTREE_free(KTREE_new(root_.c_str()));
    EXPECT_EQ(warnings(), 0u);
    // The first lock makes the set, with the group.
    for (int i = 0; i < 3; ++i) read_locked();
    // Three handles took the lock, yet a missing group is reported once, not three times.
    EXPECT_EQ(warnings(), missing);
    // A process that joins the set (root's group) never needs it.
    KTREE_forgetGroup();
    read_locked();
    EXPECT_EQ(warnings(), 0u);
  });
}

TEST_F(KtreeTest, ForwardBackAndNextBranch) {
  ASSERT_TRUE(KTREE_createBranch(tree_, "list/0"));
  ASSERT_TRUE(KTREE_createBranch(tree_, "list/1"));
  ASSERT_TRUE(KTREE_writeString(tree_, "list/x", "field"));
  ASSERT_TRUE(KTREE_forward(tree_, "list/0"));
  // The next branch is the sibling with the next number: list/0 leads to list/1. As list/2 does
  // not exist, the second call returns 0 and leaves the handle where it was.
  EXPECT_EQ(KTREE_nextBranch(tree_), 1);
  EXPECT_EQ(std::string(KTREE_peekCurrentPath(tree_)), path("list/1"));
  EXPECT_EQ(KTREE_nextBranch(tree_), 0);
  EXPECT_EQ(std::string(KTREE_peekCurrentPath(tree_)), path("list/1"));
  // Back drops one component and does not undo the whole two-part forward: the handle is now at
  // list, which is why "x" below means list/x.
  ASSERT_TRUE(KTREE_back(tree_));
  EXPECT_FALSE(KTREE_forward(tree_, "missing"));
  EXPECT_EQ(newest_reason(), KTREE_R_DIRECTORY_NOT_FOUND);
  EXPECT_FALSE(KTREE_forward(tree_, "x"));
  EXPECT_EQ(newest_reason(), KTREE_R_TARGET_NOT_A_DIRECTORY);

  KTree *t = KTREE_new((top_.path() + "/list/x").c_str());
  ASSERT_NE(t, nullptr);
  // A last component that is not a number has no successor. That is an error, -1, and differs from
  // 0 for the end of the list.
  EXPECT_EQ(KTREE_nextBranch(t), -1);
  EXPECT_EQ(newest_reason(), KTREE_R_INVALID_PATH);
  KTREE_free(t);

  // Back never goes above the handle's base: past the first component the
  // path would be empty and later names relative to the working directory.
  KTree *rel = KTREE_new((top_.path() + "/a").c_str());
  ASSERT_NE(rel, nullptr);
  EXPECT_FALSE(KTREE_back(rel));
  EXPECT_EQ(newest_reason(), KTREE_R_INVALID_PATH);
  EXPECT_EQ(std::string(KTREE_peekCurrentPath(rel)), top_.path() + "/a");
  ASSERT_TRUE(KTREE_createBranch(rel, "b"));
  ASSERT_TRUE(KTREE_forward(rel, "b"));
  EXPECT_TRUE(KTREE_back(rel));
  // One forward allows one back; the second would leave the base again.
  EXPECT_FALSE(KTREE_back(rel));
  KTREE_free(rel);
}

// Every name a call takes stays inside the tree: names come from scripts
// whose users choose them.
TEST_F(KtreeTest, NamesAreCheckedComponentByComponent) {
  ASSERT_TRUE(KTREE_createBranch(tree_, "a"));
  write_file(path("a/f"), "v");
  // The refused forms are parent and single-dot components, absolute paths, empty components (also
  // from a trailing slash) and control characters, including 0x7f.
  const char *bad[] = {
      "../../escape", "..",  "a/../../escape", "/tmp/escape", "a//f", "a/", "",
      "./a",          "a/.", "a\nb",           "a\x7f",       "x\tb"};
  for (const char *name : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    EXPECT_FALSE(KTREE_writeString(tree_, name, "x"));
    EXPECT_EQ(newest_reason(), KTREE_R_INVALID_PATH);
    EXPECT_EQ(KTREE_readString(tree_, name), nullptr);
    EXPECT_EQ(newest_reason(), KTREE_R_INVALID_PATH);
    EXPECT_FALSE(KTREE_forward(tree_, name));
    EXPECT_FALSE(KTREE_createBranch(tree_, name));
    // Deleting something that is missing counts as success, so a false result here and on the next
    // line comes from the name itself.
    EXPECT_FALSE(KTREE_deleteField(tree_, name));
    EXPECT_FALSE(KTREE_deleteBranch(tree_, name));
    EXPECT_FALSE(KTREE_moveBranch(tree_, name, "moved"));
    // The source exists, so only the target name can make this fail. The check of a/f after the
    // loop shows that the branch was not moved.
    EXPECT_FALSE(KTREE_moveBranch(tree_, "a", name));
    EXPECT_EQ(KTREE_getFileType(tree_, name), KTREE_TYPE_ERROR);
    EXPECT_FALSE(KTREE_fieldExists(tree_, name));
    EXPECT_FALSE(KTREE_writeFileContents(root_.c_str(), name, "x", 1));
    EXPECT_EQ(KTREE_readFileContents(root_.c_str(), name, nullptr), nullptr);
    long v = 0;
    // A missing field would give the default and success; a bad name must fail instead of being
    // taken for a missing one.
    EXPECT_FALSE(KTREE_readIntDefault(tree_, name, &v, 1));
    ERR_clear_error();
  }
  // These are the places the names would reach: from <top>/etc/kavo, "../../escape" leads to
  // <top>/escape and "a/../../escape" to <top>/etc/escape.
  EXPECT_FALSE(fs::exists(top_.path() + "/escape"));
  EXPECT_FALSE(fs::exists(top_.path() + "/etc/escape"));
  EXPECT_EQ(std::string(KTREE_peekCurrentPath(tree_)), root_);
  EXPECT_EQ(read_file(path("a/f")), "v");

  // Dots are refused only when they make up a whole component; as part of a longer name they are
  // ordinary characters, and so is a blank.
  for (const char *good : {"proxy/intkey", "a.b", "..a", "b..", "x y"}) {
    EXPECT_TRUE(KTREE_writeString(tree_, good, "ok")) << good;
    EXPECT_EQ(take(KTREE_readString(tree_, good)), "ok") << good;
  }
  // A sibling as move target only from below the base.
  EXPECT_FALSE(KTREE_moveBranch(tree_, nullptr, "../outside"));
  EXPECT_FALSE(fs::exists(top_.path() + "/etc/outside"));
  ASSERT_TRUE(KTREE_forward(tree_, "a"));
  // A null source moves the branch the handle stands on. From a, "../c" is a sibling inside the
  // tree, while "../../d" would land beside the root.
  EXPECT_TRUE(KTREE_moveBranch(tree_, nullptr, "../c"));
  EXPECT_FALSE(KTREE_moveBranch(tree_, nullptr, "../../d"));
  EXPECT_EQ(read_file(path("c/f")), "v");
}

// A field is read only when what was opened is a regular file: a FIFO in
// its place would block the reader for good, a link could lead anywhere.
TEST_F(KtreeTest, ReadsOnlyRegularFieldsWithoutBlocking) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  write_file(top_.path() + "/outside", "secret");
  ASSERT_EQ(symlink((top_.path() + "/outside").c_str(), path("link").c_str()),
            0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a reader blocked in open ends here, failing the test
    char *fifo = KTREE_readString(tree_, "fifo");
    // Saved before the next read, which may put a newer entry on the queue.
    int fifo_reason = newest_reason();
    char *link = KTREE_readString(tree_, "link");
    _exit(!fifo && fifo_reason == KTREE_R_ERROR_CHECKING_FILE_PATH && !link
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // SIGALRM kills a blocked child, so it does not count as exited and the test stops here.
  ASSERT_TRUE(WIFEXITED(status)) << "reader blocked or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(KTREE_createBranch(tree_, "dir"));
  EXPECT_EQ(KTREE_readString(tree_, "dir"), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_TARGET_IS_DIRECTORY);
  ERR_clear_error();
  EXPECT_EQ(KTREE_readString(tree_, "missing"), nullptr);
  // Looks at the oldest entry, the first cause, so the check holds even if outer calls add entries
  // of their own. The queue was cleared above for that reason.
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), KTREE_R_FILE_NOT_FOUND);
}

// A crash during a list write leaves its temporary branch: listings do not
// show it, and the next list writer removes it unless its writer is alive.
TEST_F(KtreeTest, TemporaryBranchesAreNotListedAndStaleOnesGo) {
  // Temporary branches have names of forty upper-case hex digits. Both names here fit that form
  // and differ only in whether a writer holds them.
  const std::string stale = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string live = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  top_.make_dir("etc/kavo/" + stale);
  write_file(path(stale + "/0"), "half");
  top_.make_dir("etc/kavo/" + live);
  write_file(path("0123456789abcdef0123456789abcdef01234567"), "a field");
  ASSERT_TRUE(KTREE_createBranch(tree_, "users"));
  std::vector<std::string> listed = names(KTREE_getFileList(tree_));
  std::sort(listed.begin(), listed.end());
  // A field with such a name (lower case, too) is an entry like any other.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "0123456789abcdef0123456789abcdef01234567", "users"}));

  // An exclusive flock on the directory marks its writer as alive. The lock belongs to this open
  // file, so it also conflicts with a second open in the same process, and no child is needed; it
  // lasts until the descriptor closes.
  kavo::Fd writer(open(path(live).c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(flock(writer.get(), LOCK_EX), 0);
  STACK_OF(OPENSSL_STRING) *list = make_list({"p"});
  // Writing any list in this directory triggers the clean-up; the new list has nothing to do with
  // the stale branch.
  ASSERT_TRUE(KTREE_writeStringListBranch(tree_, "list", list));
  KTREE_freeStringList(list);
  EXPECT_FALSE(fs::exists(path(stale)));
  EXPECT_TRUE(fs::exists(path(live)));
  EXPECT_EQ(entries(path("list")), std::vector<std::string>{"0"});
}

TEST_F(KtreeTest, ExistenceTestsEmptyTheQueue) {
  ASSERT_TRUE(KTREE_writeString(tree_, "f", "v"));
  ASSERT_TRUE(KTREE_createBranch(tree_, "b"));
  // Puts an unrelated error on the queue, to show that an existence test also clears what was
  // there before it.
  KTREEerr(KTREE_F_KTREE_NEW, KTREE_R_INVALID_PATH);
  EXPECT_FALSE(KTREE_fieldExists(tree_, "b"));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(KTREE_fieldExists(tree_, "f"));
  EXPECT_TRUE(KTREE_branchExists(tree_, "b"));
  EXPECT_FALSE(KTREE_branchExists(tree_, "f"));
  // Missing is a type of its own, apart from KTREE_TYPE_ERROR, which a bad name gives.
  EXPECT_EQ(KTREE_getFileType(tree_, "nope"), KTREE_TYPE_MISSING);
}

TEST_F(KtreeTest, FieldWritesCreateBranchesAndReplaceAtomically) {
  ASSERT_TRUE(KTREE_writeString(tree_, "a/b/c", "value"));
  EXPECT_TRUE(fs::is_directory(path("a/b")));
  EXPECT_EQ(read_file(path("a/b/c")), "value");
  // Mode 0660 exactly: the group may write the field too, and others get nothing.
  EXPECT_EQ(fs::status(path("a/b/c")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read | fs::perms::group_write);
  ASSERT_TRUE(KTREE_writeString(tree_, "a/b/c", "new"));
  // A replaced field leaves no temporary file beside it.
  EXPECT_EQ(entries(path("a/b")), std::vector<std::string>{"c"});

  ASSERT_TRUE(KTREE_writeString(tree_, "empty", ""));
  // Starts at a wrong value so that the 0 below must have been stored by the call.
  size_t len = 99;
  char *content = KTREE_readFileContents(root_.c_str(), "empty", &len);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(len, 0u);
  // An empty field gives an allocated empty string, not null, which is kept for failure.
  EXPECT_STREQ(content, "");
  OPENSSL_free(content);

  EXPECT_EQ(KTREE_readFileContents(root_.c_str(), "missing", &len), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_FILE_NOT_FOUND);
  EXPECT_EQ(KTREE_readFileContents(root_.c_str(), "a", &len), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_TARGET_IS_DIRECTORY);
}

TEST_F(KtreeTest, FailedWriteKeepsTheOldValue) {
  ASSERT_TRUE(KTREE_writeString(tree_, "f", "old"));
  ASSERT_TRUE(KTREE_createBranch(tree_, "d"));
  ASSERT_TRUE(KTREE_writeString(tree_, "d/x", "in d"));
  EXPECT_FALSE(KTREE_writeString(tree_, "d", "over a branch"));
  // The refused write must leave no temporary file in the root, so the whole listing is compared.
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"d", "f"}));
  EXPECT_FALSE(KTREE_writeString(tree_, "f/sub", "under a field"));
  EXPECT_EQ(read_file(path("f")), "old");
}

TEST_F(KtreeTest, KilledWriterLeavesOldOrNewNeverPart) {
  // The two values differ in both length and letter, so a truncated or mixed file equals neither.
  const std::string old_value(64 * 1024, 'o');
  const std::string new_value(256 * 1024, 'n');
  ASSERT_TRUE(KTREE_writeString(tree_, "big", old_value.c_str()));
  // The delays spread the kill over different moments, from before the child's first write to some
  // way into its loop.
  for (int delay_us : {0, 100, 500, 2000}) {
    pid_t pid = fork();
    if (pid == 0) {
      KTree *t = KTREE_new(root_.c_str());
      // The loop has no exit; SIGKILL ends the child without letting it clean up, as a crash
      // would.
      for (;;) {
        KTREE_writeString(t, "big", new_value.c_str());
        KTREE_writeString(t, "big", old_value.c_str());
      }
    }
    usleep(delay_us);
    kill(pid, SIGKILL);
    // Waits until the child is gone, so that nothing can change the file while it is read.
    waitpid(pid, nullptr, 0);
    std::string got = read_file(path("big"));
    EXPECT_TRUE(got == old_value || got == new_value) << got.size();
  }
}

TEST_F(KtreeTest, MoveBranchReplacesTheTarget) {
  ASSERT_TRUE(KTREE_writeString(tree_, "src/new", "1"));
  ASSERT_TRUE(KTREE_writeString(tree_, "dst/old", "2"));
  ASSERT_TRUE(KTREE_moveBranch(tree_, "src", "dst"));
  // The target is replaced, not merged: its old field is gone, and neither the source nor a
  // set-aside copy remains in the root.
  EXPECT_EQ(entries(root_), std::vector<std::string>{"dst"});
  EXPECT_EQ(entries(path("dst")), std::vector<std::string>{"new"});
}

TEST_F(KtreeTest, FailedMovePutsTheOldBranchBack) {
  ASSERT_TRUE(KTREE_writeString(tree_, "dst/old", "2"));
  // The source does not exist. After the failure the target must stand under its own name with its
  // old content, and the root must hold nothing else.
  EXPECT_FALSE(KTREE_moveBranch(tree_, "missing", "dst"));
  EXPECT_EQ(entries(root_), std::vector<std::string>{"dst"});
  EXPECT_EQ(entries(path("dst")), std::vector<std::string>{"old"});
}

TEST_F(KtreeTest, DeleteBranchAndField) {
  // Deleting is about the end state, so a missing branch is a success, and a field may be deleted
  // twice. A target of the wrong kind is refused.
  EXPECT_TRUE(KTREE_deleteBranch(tree_, "missing"));
  ASSERT_TRUE(KTREE_writeString(tree_, "f", "v"));
  EXPECT_FALSE(KTREE_deleteBranch(tree_, "f"));
  EXPECT_EQ(newest_reason(), KTREE_R_TARGET_NOT_A_DIRECTORY);
  ASSERT_TRUE(KTREE_createBranch(tree_, "b"));
  EXPECT_FALSE(KTREE_deleteField(tree_, "b"));
  EXPECT_EQ(newest_reason(), KTREE_R_TARGET_IS_A_DIRECTORY);
  EXPECT_TRUE(KTREE_deleteField(tree_, "f"));
  EXPECT_TRUE(KTREE_deleteField(tree_, "f"));

  // A link inside a deleted branch goes, the directory it names stays.
  std::string outside = top_.make_dir("outside");
  write_file(outside + "/keep", "k");
  ASSERT_TRUE(KTREE_writeString(tree_, "b/x", "1"));
  // Following this link while deleting would empty a directory outside the tree.
  fs::create_directory_symlink(outside, path("b/link"));
  EXPECT_TRUE(KTREE_deleteBranch(tree_, "b"));
  EXPECT_TRUE(entries(root_).empty());
  EXPECT_EQ(read_file(outside + "/keep"), "k");
}

TEST_F(KtreeTest, TextsIntegersAddressesAndDates) {
  write_file(path("t1"), "abc\n");
  write_file(path("t2"), "abc\n\n");
  // A single final newline is dropped, as an editor would add it; "abc\n\n" therefore keeps one.
  EXPECT_EQ(take(KTREE_readString(tree_, "t1")), "abc");
  EXPECT_EQ(take(KTREE_readString(tree_, "t2")), "abc\n");

  // Blanks around the number are allowed and an empty field counts as 0. Trailing letters are
  // refused, and so is a number too large for a long, which must not be clipped.
  struct IntCase {
    const char *content;
    bool ok;
    long value;
  } ints[] = {{" 42 \n", true, 42}, {"-7", true, -7},
              {"", true, 0},        {"42x", false, 0},
              {"x", false, 0},      {"99999999999999999999", false, 0}};
  for (const IntCase &c : ints) {
    write_file(path("i"), c.content);
    // Starts at -1 so that the 0 expected for an empty field cannot be left over from before the
    // call.
    long v = -1;
    EXPECT_EQ(KTREE_readInt(tree_, "i", &v), c.ok ? 1 : 0) << c.content;
    if (c.ok)
      EXPECT_EQ(v, c.value) << c.content;
    else
      EXPECT_EQ(newest_reason(), KTREE_R_NOT_AN_INTEGER) << c.content;
  }
  // The value needs more than 32 bits, so passing through an int would damage it.
  ASSERT_TRUE(KTREE_writeInt(tree_, "i", -1234567890123L));
  EXPECT_EQ(read_file(path("i")), "-1234567890123");

  long v = 0;
  EXPECT_TRUE(KTREE_readIntDefault(tree_, "nope", &v, 77));
  EXPECT_EQ(v, 77);
  // The flag tells about the latest call with a default: 1 after the missing field, back to 0 once
  // an existing field is read.
  EXPECT_EQ(KTREE_defaultWasUsed(tree_), 1);
  EXPECT_TRUE(KTREE_readIntDefault(tree_, "i", &v, 77));
  EXPECT_EQ(KTREE_defaultWasUsed(tree_), 0);
  EXPECT_FALSE(KTREE_readInt(tree_, "nope", &v));
  EXPECT_EQ(newest_reason(), KTREE_R_CANNOT_READ_FILE);

  EXPECT_EQ(take(KTREE_readStringDefault(tree_, "nope", "dflt")), "dflt");
  EXPECT_EQ(KTREE_defaultWasUsed(tree_), 1);

  in_addr_t a = 0;
  write_file(path("ip"), "10.1.2.3\n");
  ASSERT_TRUE(KTREE_readIPNumber(tree_, "ip", &a));
  EXPECT_EQ(a, inet_addr("10.1.2.3"));
  write_file(path("ip"), "10.1.2");
  ASSERT_TRUE(KTREE_readIPNumber(tree_, "ip", &a));
  // In the short form the last part fills the remaining 16 bits, so "10.1.2" means 10.1.0.2.
  EXPECT_EQ(a, inet_addr("10.1.0.2"));
  write_file(path("ip"), "not.an.ip");
  EXPECT_FALSE(KTREE_readIPNumber(tree_, "ip", &a));
  EXPECT_EQ(newest_reason(), KTREE_R_INVALID_IP_NUMBER);
  ASSERT_TRUE(KTREE_writeIPNumber(tree_, "ip", inet_addr("192.168.0.1")));
  EXPECT_EQ(read_file(path("ip")), "192.168.0.1");

  // Time 0 is the start of 1970 in UTC, stored with a four-digit year and a final Z.
  ASSERT_TRUE(KTREE_writeDateTimeTime_t(tree_, "when", 0));
  EXPECT_EQ(read_file(path("when")), "19700101000000Z");
}

TEST_F(KtreeTest, BinaryAndBase64) {
  // Starts with a NUL and ends with a newline: a binary read must neither stop at the first nor
  // drop the second, as text handling would.
  const unsigned char bytes[] = {0, 1, 2, 0xFF, '\n'};
  ASSERT_TRUE(KTREE_writeBinary(tree_, "bin", bytes, sizeof bytes));
  size_t len = 0;
  unsigned char *got = KTREE_readBinary(tree_, "bin", &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), len),
            std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
  OPENSSL_free(got);

  ASSERT_TRUE(KTREE_writeBase64(tree_, "b64", bytes, sizeof bytes));
  // Five bytes make eight characters with one padding sign, stored without a line end. The next
  // read shows that line breaks and blanks inside the text are skipped.
  EXPECT_EQ(read_file(path("b64")), "AAEC/wo=");
  write_file(path("b64"), "AAE\n C/wo=\n");
  got = KTREE_readBase64(tree_, "b64", &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(len, sizeof bytes);
  OPENSSL_free(got);
}

TEST_F(KtreeTest, EncryptedFieldsWithAPassword) {
  struct Case {
    const char *text;
    // Padding adds at least one byte: 15 characters fill one 16-byte block, but 16 need a second.
    // With 16 bytes for the IV, that makes 32 and 48.
    size_t on_disk;
  } cases[] = {{"fifteen chars!!", 32}, {"sixteen chars!!!", 48}};
  for (const Case &c : cases) {
    ASSERT_TRUE(KTREE_writeEncStringWithPwd(tree_, "enc", c.text, "pw"));
    EXPECT_EQ(fs::file_size(path("enc")), c.on_disk);
    EXPECT_EQ(take(KTREE_readEncStringWithPwd(tree_, "enc", "pw")), c.text);
  }
  // A wrong password passes the padding check about once in 256 tries (the
  // IV is fresh on every write): it must never give the value back.
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(KTREE_writeEncStringWithPwd(tree_, "enc", "value", "pw"));
    ERR_clear_error();
    char *got = KTREE_readEncStringWithPwd(tree_, "enc", "wrong-password-1");
    if (got == nullptr) {
      EXPECT_EQ(newest_reason(), KTREE_R_CANNOT_DECRYPT_DATA);
      ++refused;
    } else {
      EXPECT_STRNE(got, "value");
    }
    OPENSSL_free(got);
  }
  // At about 1 in 256 per try, eight accepted wrong passwords in a row are practically impossible,
  // so at least one refusal can be demanded.
  EXPECT_GT(refused, 0);
  ASSERT_TRUE(
      KTREE_writeEncStringWithPwd(tree_, "enc", "sixteen chars!!!", "pw"));
  EXPECT_EQ(take(KTREE_readEncStringDefault(tree_, "nope", "d", "pw")), "d");
  // The default stands in for a missing field; an existing one is decrypted and returned.
  EXPECT_EQ(take(KTREE_readEncStringDefault(tree_, "enc", "d", "pw")),
            "sixteen chars!!!");
}

TEST_F(KtreeTest, EncryptedFieldsWithTheMasterPassword) {
  // No slot has been written yet, so there is no master password. The write has to fail before it
  // creates the field, and not store the value in the clear.
  EXPECT_FALSE(KTREE_writeEncString(tree_, "enc", "value"));
  EXPECT_EQ(newest_reason(), KTREE_R_PASSWORD_NOT_ENTERED);
  EXPECT_FALSE(fs::exists(path("enc")));
  EXPECT_EQ(KTREE_readEncString(tree_, "enc"), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_PASSWORD_NOT_ENTERED);

  ASSERT_TRUE(UTIL_globalStringWrite("master", 0600));
  ASSERT_TRUE(KTREE_writeEncString(tree_, "enc", "value"));
  // The stored form is the same in both cases: a field written with the master password opens when
  // that password is given explicitly.
  EXPECT_EQ(take(KTREE_readEncStringWithPwd(tree_, "enc", "master")), "value");
  EXPECT_EQ(take(KTREE_readEncString(tree_, "enc")), "value");
  // The open handle must use the slot's new content, not the password of its earlier calls.
  ASSERT_TRUE(UTIL_globalStringWrite("other", 0600));
  ERR_clear_error();
  EXPECT_EQ(KTREE_readEncString(tree_, "enc"), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_CANNOT_DECRYPT_DATA);
}

// Makes a new P-256 key at each call; the caller frees it.
EVP_PKEY *make_key() { return EVP_EC_gen("P-256"); }

TEST_F(KtreeTest, KeysWithAndWithoutPassword) {
  EVP_PKEY *key = make_key();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(KTREE_writeKey(tree_, "plain", key, nullptr));
  ASSERT_TRUE(KTREE_writeKey(tree_, "locked", key, "pw"));
  EVP_PKEY *back = KTREE_readKey(tree_, "plain", nullptr);
  ASSERT_NE(back, nullptr);
  // Compared with 1 because EVP_PKEY_eq can also return negative values, which would pass as true.
  EXPECT_EQ(EVP_PKEY_eq(key, back), 1);
  EVP_PKEY_free(back);
  back = KTREE_readKey(tree_, "locked", "pw");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, back), 1);
  EVP_PKEY_free(back);
  // The password has to fit in both directions: a locked key needs one, and giving one for a plain
  // key is a failure too, not ignored.
  EXPECT_EQ(KTREE_readKey(tree_, "locked", nullptr), nullptr);
  EXPECT_EQ(KTREE_readKey(tree_, "plain", "pw"), nullptr);
  EXPECT_EQ(KTREE_readKey(tree_, "locked", "wrong"), nullptr);
  EXPECT_EQ(KTREE_readKey(tree_, "missing", nullptr), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_CANNOT_READ_FILE);

  // The stored form is PKCS #12 PBE with 3-key 3DES.
  std::string der = read_file(path("locked"));
  // The decoder moves this pointer forward, so it is a separate variable and der keeps the bytes.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
  X509_SIG *sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(sig, nullptr);
  const X509_ALGOR *alg = nullptr;
  // The get0 calls lend pointers into sig, so sig may be freed only after the last use of alg, obj
  // and param.
  X509_SIG_get0(sig, &alg, nullptr);
  const ASN1_OBJECT *obj = nullptr;
  int param_type = 0;
  const void *param = nullptr;
  X509_ALGOR_get0(&obj, &param_type, &param, alg);
  EXPECT_EQ(OBJ_obj2nid(obj), NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  // Readers of the stored keys expect an 8-byte salt and 2048 iterations.
  ASSERT_EQ(param_type, V_ASN1_SEQUENCE);
  // The parameters are still encoded inside the algorithm. Unpacking makes a new object, which is
  // freed on its own.
  auto *pbe = static_cast<PBEPARAM *>(ASN1_item_unpack(
      static_cast<const ASN1_STRING *>(param), ASN1_ITEM_rptr(PBEPARAM)));
  ASSERT_NE(pbe, nullptr);
  EXPECT_EQ(ASN1_STRING_length(pbe->salt), 8);
  EXPECT_EQ(ASN1_INTEGER_get(pbe->iter), 2048);
  PBEPARAM_free(pbe);
  X509_SIG_free(sig);

  // A self-signed certificate with just a key, a serial number and one hour of validity is enough:
  // the test compares and decodes it but verifies no chain.
  X509 *cert = X509_new();
  X509_set_pubkey(cert, key);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  // X509_sign returns the signature's size, so success is any value above 0.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  ASSERT_TRUE(KTREE_writeCert(tree_, "cert", cert));
  X509 *cert_back = KTREE_readCert(tree_, "cert");
  ASSERT_NE(cert_back, nullptr);
  EXPECT_EQ(X509_cmp(cert, cert_back), 0);
  X509_free(cert_back);
  EVP_PKEY *pub = KTREE_readCertPubKey(tree_, "cert");
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, pub), 1);
  EVP_PKEY_free(pub);
  write_file(path("cert"), "garbage");
  EXPECT_EQ(KTREE_readCert(tree_, "cert"), nullptr);
  EXPECT_EQ(newest_reason(), KTREE_R_CANNOT_DECODE_CERTIFICATE);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(KtreeTest, StringListField) {
  // Empty lines are skipped, and the last item needs no line end when read; the writer ends each
  // item with one.
  write_file(path("l"), "a\n\nb");
  EXPECT_EQ(names(KTREE_readStringList(tree_, "l")),
            (std::vector<std::string>{"a", "b"}));
  write_file(path("l"), "");
  EXPECT_TRUE(names(KTREE_readStringList(tree_, "l")).empty());

  STACK_OF(OPENSSL_STRING) *list = make_list({"x", "y"});
  ASSERT_TRUE(KTREE_writeStringList(tree_, "l", list));
  EXPECT_EQ(read_file(path("l")), "x\ny\n");
  KTREE_freeStringList(list);

  // An item with a line break would come back as two, so the whole list is refused and the field
  // keeps its previous content.
  list = make_list({"ok", "two\nlines"});
  EXPECT_FALSE(KTREE_writeStringList(tree_, "l", list));
  EXPECT_EQ(read_file(path("l")), "x\ny\n");
  KTREE_freeStringList(list);
}

TEST_F(KtreeTest, NumberedListBranches) {
  STACK_OF(OPENSSL_STRING) *five = make_list({"a", "b", "c", "d", "e"});
  ASSERT_TRUE(KTREE_writeStringListBranch(tree_, "list", five));
  KTREE_freeStringList(five);
  // The second list is shorter on purpose: if items were only overwritten, 2 to 4 would remain and
  // the list would read p, q, c, d, e.
  STACK_OF(OPENSSL_STRING) *two = make_list({"p", "q"});
  ASSERT_TRUE(KTREE_writeStringListBranch(tree_, "list", two));
  KTREE_freeStringList(two);
  EXPECT_EQ(entries(path("list")), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(entries(root_), std::vector<std::string>{"list"});
  EXPECT_EQ(names(KTREE_readStringListBranch(tree_, "list")),
            (std::vector<std::string>{"p", "q"}));
  // The list calls must leave the handle at the branch where the caller had it.
  EXPECT_STREQ(KTREE_peekCurrentPath(tree_), root_.c_str());

  // A gap ends the list; an unreadable item fails the whole read.
  write_file(path("list/3"), "after gap");
  // Items 0 and 1 are read, 2 is missing, so 3 is not reached.
  EXPECT_EQ(names(KTREE_readStringListBranch(tree_, "list")).size(), 2u);
  // Now 2 exists but is a branch. The result is null, not a list of two, so the caller does not
  // take a damaged list for a complete one.
  fs::create_directory(path("list/2"));
  EXPECT_EQ(KTREE_readStringListBranch(tree_, "list"), nullptr);

  STACK_OF(KTREE_IP) *ips = sk_KTREE_IP_new_null();
  for (const char *text : {"10.0.0.1", "10.0.0.2"}) {
    // The stack stores pointers, so each address needs its own allocation rather than a loop
    // variable.
    auto *ip = static_cast<KTREE_IP *>(OPENSSL_malloc(sizeof(KTREE_IP)));
    ip->address = inet_addr(text);
    sk_KTREE_IP_push(ips, ip);
  }
  ASSERT_TRUE(KTREE_writeIPList(tree_, "ips", ips));
  KTREE_freeIPList(ips);
  EXPECT_EQ(read_file(path("ips/1")), "10.0.0.2");
  ips = KTREE_readIPList(tree_, "ips");
  ASSERT_NE(ips, nullptr);
  ASSERT_EQ(sk_KTREE_IP_num(ips), 2);
  EXPECT_EQ(sk_KTREE_IP_value(ips, 0)->address, inet_addr("10.0.0.1"));
  KTREE_freeIPList(ips);
}

TEST_F(KtreeTest, UserRecords) {
  unsigned char hash[KTREE_PWD_HASH_LEN];
  for (int i = 0; i < KTREE_PWD_HASH_LEN; ++i)
    hash[i] = static_cast<unsigned char>(i);
  // This record borrows literals and a local array, and only its roles are allocated. It must not
  // go to KTREE_freeUserData, unlike the one filled by the reader below.
  user u = {};
  u.name = const_cast<char *>("alice");
  u.pwd_hash = hash;
  u.fullname = const_cast<char *>("Alice A");
  u.roles = make_list({"admin", "viewer"});
  u.status = 1;
  u.attempts = 2;
  ASSERT_TRUE(KTREE_writeUserData(tree_, &u));
  // Writing a user again replaces the whole branch, so a field that is not part of the record
  // disappears. The name is not a field either: it is the branch's own name.
  write_file(path("alice/stale"), "x");
  ASSERT_TRUE(KTREE_writeUserData(tree_, &u));
  EXPECT_EQ(entries(path("alice")),
            (std::vector<std::string>{"attempts", "fullname", "pwd_hash",
                                      "roles", "status"}));
  EXPECT_EQ(entries(root_), std::vector<std::string>{"alice"});

  user back = {};
  ASSERT_TRUE(KTREE_readUserData(tree_, "alice", &back));
  EXPECT_STREQ(back.name, "alice");
  EXPECT_STREQ(back.fullname, "Alice A");
  EXPECT_EQ(memcmp(back.pwd_hash, hash, sizeof hash), 0);
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.attempts, 2);
  EXPECT_EQ(sk_OPENSSL_STRING_num(back.roles), 2);
  KTREE_freeUserData(&back);
  EXPECT_STREQ(KTREE_peekCurrentPath(tree_), root_.c_str());

  // A user name must be a single component, so even "a/b", which is valid as a field name, is
  // refused.
  for (const char *bad : {"../evil", "a/b", "..", ""}) {
    u.name = const_cast<char *>(bad);
    EXPECT_FALSE(KTREE_writeUserData(tree_, &u)) << bad;
    EXPECT_FALSE(KTREE_readUserData(tree_, bad, &back)) << bad;
  }
  u.name = const_cast<char *>("bob");
  // Kept aside because u.roles is set to null next and the list still has to be freed.
  STACK_OF(OPENSSL_STRING) *roles = u.roles;
  u.roles = nullptr;
  // A record without roles is incomplete. It is refused as a whole, and no branch for bob may
  // appear.
  EXPECT_FALSE(KTREE_writeUserData(tree_, &u));
  EXPECT_FALSE(fs::exists(path("bob")));
  KTREE_freeStringList(roles);

  // Five bytes cannot be a hash of KTREE_PWD_HASH_LEN, so the whole record is refused rather than
  // returned with a short buffer.
  write_file(path("alice/pwd_hash"), "short");
  EXPECT_FALSE(KTREE_readUserData(tree_, "alice", &back));
}

TEST_F(KtreeTest, DnsKeyFilesStayInTheirBranch) {
  // The field holds only the base name; the reader looks in the keyfiles branch and adds ".key".
  write_file(path("keyname"), "Kzone.+005+1234");
  top_.make_dir("etc/kavo/keyfiles");
  write_file(path("keyfiles/Kzone.+005+1234.key"), "key bytes");
  size_t len = 0;
  unsigned char *bytes = KTREE_readDNSKey(tree_, "keyname", &len);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), "key bytes");
  OPENSSL_free(bytes);
  // MD5 gives 16 bytes: 32 hex digits and 15 separators make 47 characters.
  EXPECT_EQ(take(KTREE_hashDNSKey(tree_, "keyname", EVP_md5())).size(), 47u);

  // This time the path comes from the content of a field and not from the caller's argument.
  write_file(path("keyname"), "../../secret");
  EXPECT_EQ(KTREE_readDNSKey(tree_, "keyname", &len), nullptr);
}

TEST_F(KtreeTest, ProxyAndCentralDefaults) {
  // A value set earlier does not survive: the defaults overwrite 99 with 10.
  ASSERT_TRUE(KTREE_writeInt(tree_, "proxy/logging/sync_period", 99));
  ASSERT_TRUE(KTREE_writeProxyDefaults());
  struct Row {
    const char *field;
    const char *value;
  } rows[] = {{"proxy/producers/antidos_list", ""},
              {"proxy/consumers/producer_timeout", "60"},
              {"proxy/logging/sendhash_period", "3600"},
              {"proxy/logging/sync_period", "10"},
              {"proxy/logging/max_filesize", "20000000"},
              {"proxy/logging/hubrecorder_port", "5556"},
              {"proxy/logging/autohttp", "0"},
              {"proxy/async/basedelay", "300"},
              {"proxy/async/maxdelay", "18000"},
              {"proxy/async/maxsenders", "1000"},
              {"proxy/logging/seal_local_active", "0"}};
  for (const Row &r : rows)
    EXPECT_EQ(read_file(path(r.field)), r.value) << r.field;
  for (const char *b : {"proxy/consumers/consumers", "proxy/certs/current",
                        "proxy/certs/new", "proxy/registered_certs"})
    EXPECT_TRUE(fs::is_directory(path(b))) << b;

  ASSERT_TRUE(KTREE_writeCentralDefaults());
  EXPECT_EQ(read_file(path("central/logging/tcp_port")), "5556");
  EXPECT_EQ(read_file(path("central/logging/sync_period")), "1");
  EXPECT_TRUE(fs::is_directory(path("central/primdns/monitoring/secserver")));

  // The first failing row stops the writer with its own reason.
  fs::remove_all(path("proxy"));
  // With a field named proxy, no branch can be made below it, so the first row fails. The reason
  // expected below names that row, the antidos list.
  write_file(path("proxy"), "a field in the way");
  EXPECT_FALSE(KTREE_writeProxyDefaults());
  EXPECT_EQ(newest_reason(), KTREE_R_CANNOT_WRITE_ANTIDOS_LIST);
}

TEST_F(KtreeTest, TreeLockAcrossProcesses) {
  // The child reports over ready that it holds the lock, and keeps it until a byte arrives on go.
  // This fixes the order without sleeping.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    KTree *t = KTREE_new(root_.c_str());
    char c = t && KTREE_writeLock(t) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    _exit(KTREE_unlock(t) ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int semid = semget(ftok(root_.c_str(), KTREE_LOCK_PROJECT), 0, 0);
  ASSERT_GE(semid, 0);
  // A writer takes the whole semaphore, from LCK_FREE_VALUE down to 0.
  EXPECT_EQ(semctl(semid, 0, GETVAL), 0);
  // The go-ahead must be sent before the read lock below is requested; the other way round, both
  // processes would wait for each other.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // Waits until the writer lets go.
  ASSERT_TRUE(KTREE_readLock(tree_));
  ASSERT_TRUE(KTREE_readLock(tree_));
  // Two read locks on one handle take a single unit: the second only adds a level inside the
  // handle.
  EXPECT_EQ(semctl(semid, 0, GETVAL), LCK_FREE_VALUE - 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(KTREE_unlock(tree_));
  ASSERT_TRUE(KTREE_unlock(tree_));
  // Two locks need two unlocks before the unit is back.
  EXPECT_EQ(semctl(semid, 0, GETVAL), LCK_FREE_VALUE);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// The guard gives its level back on every way out, unlock() reports, and a
// moved guard releases once.
TEST_F(KtreeTest, TreeLockGuardReleasesOnEveryWayOut) {
  {
    kavo::TreeLock write(tree_, kavo::TreeLock::kWrite);
    // A guard tests true only while it holds a level, so this check shows that the lock was
    // obtained.
    ASSERT_TRUE(write);
    EXPECT_EQ(KTREE_lockLevels(tree_), 1);
  }
  EXPECT_EQ(KTREE_lockLevels(tree_), 0);
  {
    kavo::TreeLock first(tree_, kavo::TreeLock::kRead);
    ASSERT_TRUE(first);
    kavo::TreeLock read(tree_, kavo::TreeLock::kRead);
    EXPECT_EQ(KTREE_lockLevels(tree_), 2);
    // The level passes to moved and read is left empty, so its destructor gives nothing back.
    kavo::TreeLock moved(std::move(read));
    EXPECT_FALSE(read);
    EXPECT_TRUE(moved.unlock());
    EXPECT_FALSE(moved);
    // Unlocking an empty guard succeeds and does nothing: the count below is 1, the level that
    // first still holds.
    EXPECT_TRUE(moved.unlock());
    EXPECT_EQ(KTREE_lockLevels(tree_), 1);
  }
  EXPECT_EQ(KTREE_lockLevels(tree_), 0);
  // Without a tree there is nothing to lock, and the guard tests false.
  EXPECT_FALSE(kavo::TreeLock(nullptr, kavo::TreeLock::kRead));
  kavo::KTreePtr root = kavo::ktree_open_root();
  ASSERT_TRUE(root);
  EXPECT_STREQ(KTREE_peekCurrentPath(root.get()), root_.c_str());
}

}  // namespace
