/*
 * Checks how queued errors are turned into text, and how the queue is marked, set aside and looked
 * up. Tests raise entries with macros such as UTILerr and read them back as warning strings, as
 * snapshots or through OpenSSL's own calls. They share the thread's error queue, the loaded string
 * tables and the UTIL_verbose_errors flag, so the ErrorText fixture resets queue and flag before
 * and after its tests. The ErrorTables tests have no fixture and look names and codes up directly.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/check.h"
#include "core/dynwarning.h"
#include "core/util_err.h"

namespace {

// A library of this test only, so loading and unloading don't disturb UTIL.
const ERRLIB_FUNCTION kFunctions[] = {
    {100, "TEST_FIRST"}, {101, "TEST_second"}, {0, nullptr}};
// Function and reason codes are numbered apart: 100 is "TEST_FIRST" as a function and "first
// reason" as a reason.
const ERRLIB_REASON kReasons[] = {
    {100, "first reason"}, {101, "second reason"}, {0, nullptr}};
ERRLIB_LIBRARY test_library =
    ERRLIB_DEFINE("test library", kFunctions, kReasons);

// Takes ownership of the text and frees it after copying. Null becomes "<null>", which no expected
// string here equals.
std::string take(char *text) {
  std::string s = text ? text : "<null>";
  OPENSSL_free(text);
  return s;
}

// With all at 0 only the oldest entry is added to the text; with 1 the whole queue is, oldest
// first.
std::string warning(const char *text, int all) {
  return take(UTIL_dynwarning(text, all));
}

class ErrorText : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ERR_load_UTIL_strings();
    ERR_load_SYS_strings();
    UTIL_verbose_errors = 0;
  }
  // Runs after a failed ASSERT too, so a test that ends with the verbose flag set does not change
  // the form of later texts.
  void TearDown() override {
    ERR_clear_error();
    UTIL_verbose_errors = 0;
  }
};

// With nothing queued, not even empty parentheses are added.
TEST_F(ErrorText, EmptyQueueLeavesTextUnchanged) {
  EXPECT_EQ(warning("abc", 0), "abc");
  EXPECT_EQ(warning("abc", 1), "abc");
  EXPECT_EQ(take(UTIL_dynwarning_verbose("abc")), "abc");
}

TEST_F(ErrorText, OldestOnlyOrAllInOrderAndQueueUnchanged) {
  UTILerr(UTIL_F_UTIL_APPEND_TO_TOP_DIR, UTIL_R_BUFFER_TOO_SMALL);
  UTILerr(UTIL_F_CHI_READ, UTIL_R_OPERATION_TIMEOUT);
  // The data goes to the newest entry, so this call must stand between the CHI_READ raise and the
  // next one.
  ERR_add_error_data(1, "var/run/x");
  UTILerr(UTIL_F_LCK_NEW, UTIL_R_CANNOT_INITIALIZE_LOC);

  EXPECT_EQ(warning("failed", 0), "failed (buffer too small)");
  EXPECT_EQ(warning("failed", 1),
            "failed (buffer too small, operation timeout: var/run/x, cannot "
            "initialize loc)");
  // Reading the texts twice gives the same answer: the queue is intact.
  EXPECT_EQ(warning("failed", 1),
            "failed (buffer too small, operation timeout: var/run/x, cannot "
            "initialize loc)");
  EXPECT_STREQ(ERRLIB_oldestFunction(), "UTIL_APPEND_TO_TOP_DIR");
  // Counting removes the entries, so it has to come after every check that reads the queue.
  int count = 0;
  while (ERR_get_error()) ++count;
  EXPECT_EQ(count, 3);
}

// Relies on test_library not being loaded, which is why the test that loads it also unloads it at
// the end. The three numbers are library, function and reason.
TEST_F(ErrorText, UnregisteredCodeShowsNumbers) {
  int lib = ERRLIB_number(&test_library);
  ERRLIB_raise(&test_library, 101, 101, "f.cc", 7);
  EXPECT_EQ(warning("x", 1),
            "x (UNREGISTERED ERROR CODE " + std::to_string(lib) + ":101:101)");
}

// Loads are not counted: two of them are undone by a single unload. The entry is raised once and
// holds only codes, so its text changes with the table that is loaded when it is read.
TEST_F(ErrorText, LoadTwiceThenUnloadAndLoadAgain) {
  ERRLIB_load(&test_library);
  ERRLIB_load(&test_library);
  ERRLIB_raise(&test_library, 100, 100, "f.cc", 7);
  EXPECT_EQ(warning("x", 0), "x (first reason)");
  ERRLIB_unload(&test_library);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(warning("x", 0).rfind("x (UNREGISTERED ERROR CODE", 0), 0u);
  ERRLIB_load(&test_library);
  EXPECT_EQ(warning("x", 0), "x (first reason)");
  ERRLIB_unload(&test_library);
}

TEST_F(ErrorText, VerboseFormNamesFileAndLine) {
  // The line after this must follow it directly, because it works out this raise's line number as
  // __LINE__ - 1. Anything put between the two makes the expected number wrong.
  UTILerr(UTIL_F_CHI_READ, UTIL_R_OPERATION_TIMEOUT);
  int line = __LINE__ - 1;
  UTILerr(UTIL_F_CHI_WRITE, UTIL_R_TOTAL_TIMEOUT);
  UTIL_verbose_errors = 1;
  std::string text = warning("v", 0);
  EXPECT_NE(text.find(":Kavo utilities:CHI_read:operation timeout:"),
            std::string::npos)
      << text;
  // The closing parenthesis right after the number shows that no data and no second entry follow.
  EXPECT_NE(text.find("errlib_test.cc:" + std::to_string(line) + ")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("total timeout"), std::string::npos) << text;
  UTIL_verbose_errors = 0;
  // The flag is off again, yet this function still gives the long form, and it covers the whole
  // queue.
  std::string all = take(UTIL_dynwarning_verbose("v"));
  EXPECT_NE(all.find("total timeout"), std::string::npos) << all;
  EXPECT_EQ(all.rfind("v (error:", 0), 0u) << all;
}

TEST_F(ErrorText, SystemErrorShowsOperatingSystemText) {
  EXPECT_EQ(SYS_lib_error_code, 2);
  // For a system error the reason is the errno value itself, so the text comes from strerror, and
  // the path is attached as data.
  SYSerrPath(SYS_F_STAT, ENOENT, "/no/such");
  EXPECT_EQ(warning("stat", 1),
            std::string("stat (") + strerror(ENOENT) + ": /no/such)");
  EXPECT_STREQ(ERRLIB_oldestFunction(), "STAT");
  UTIL_verbose_errors = 1;
  std::string verbose = warning("stat", 1);
  EXPECT_NE(verbose.find(":STAT:"), std::string::npos) << verbose;
}

TEST_F(ErrorText, PrintErrorStackWritesOneLine) {
  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  UTIL_printErrorStack(stream, "oops");
  // The stream must be closed before buffer and size are read, as open_memstream sets them only on
  // flush or close. The memory comes from malloc, hence plain free below.
  fclose(stream);
  EXPECT_EQ(std::string(buffer, size), "oops (malloc failure)\n");
  free(buffer);
}

// KAVO_DATA attaches its texts to the entry raised just before it, as
// ERR_add_error_data with the count written out would.
TEST_F(ErrorText, FailWithDataIsTheFourLineBlock) {
  auto fail = [](const char *name, const std::string &more) {
    return KAVO_FAIL(-1, UTILerr(UTIL_F_CHI_READ, UTIL_R_OPERATION_TIMEOUT),
                     KAVO_DATA("file=", name, more));
  };
  EXPECT_EQ(fail("a", "; b"), -1);
  UTILerr(UTIL_F_CHI_READ, UTIL_R_OPERATION_TIMEOUT);
  ERR_add_error_data(3, "file=", "a", "; b");
  std::vector<kavo::err::Entry> both = kavo::err::snapshot();
  // Both entries must exist before they are indexed: the first comes from the macro, the second
  // from the calls written out.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].data, "file=a; b");
  EXPECT_EQ(both[0].code, both[1].code);
  EXPECT_EQ(both[0].data, both[1].data);
}

// A mark drops what was raised after it, unless kept.
TEST_F(ErrorText, MarkDropsOrKeepsWhatCameAfterIt) {
  UTILerr(UTIL_F_CHI_READ, UTIL_R_OPERATION_TIMEOUT);
  {
    kavo::err::Mark mark;
    UTILerr(UTIL_F_LCK_NEW, UTIL_R_CANNOT_INITIALIZE_LOC);
  }
  EXPECT_EQ(kavo::err::snapshot().size(), 1u);
  {
    kavo::err::Mark mark;
    UTILerr(UTIL_F_LCK_NEW, UTIL_R_CANNOT_INITIALIZE_LOC);
    // Without this the destructor would drop the second entry, as it does in the block above.
    mark.keep();
  }
  EXPECT_EQ(kavo::err::snapshot().size(), 2u);
  // Had the kept mark stayed set, this pop would stop there and leave the first entry. An empty
  // queue therefore shows that keep() gives up the mark as well.
  ERR_pop_to_mark();  // no mark is left: the whole queue goes
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Work in a SetAside sees an empty queue; what was queued before comes
// back, with its data, in front of what the work queued or instead of it.
TEST_F(ErrorText, SetAsideRunsWorkOverAnEmptyQueue) {
  using After = kavo::err::SetAside::After;
  struct Row {
    After after;
    std::vector<int> reasons;  // the queue afterwards, oldest first
  } rows[] = {
      {After::kKeep, {UTIL_R_OPERATION_TIMEOUT, UTIL_R_CANNOT_INITIALIZE_LOC}},
      {After::kDrop, {UTIL_R_OPERATION_TIMEOUT}},
  };
  for (const Row &r : rows) {
    ERR_clear_error();
    UTILerr(UTIL_F_CHI_READ, UTIL_R_OPERATION_TIMEOUT);
    ERR_add_error_data(1, "held");
    {
      // The old entries return when this goes out of scope, so the snapshot is taken after the
      // block.
      kavo::err::SetAside aside(r.after);
      EXPECT_EQ(ERR_peek_error(), 0u);
      UTILerr(UTIL_F_LCK_NEW, UTIL_R_CANNOT_INITIALIZE_LOC);
    }
    std::vector<kavo::err::Entry> queue = kavo::err::snapshot();
    std::vector<int> reasons;
    for (const kavo::err::Entry &e : queue)
      reasons.push_back(ERR_GET_REASON(e.code));
    EXPECT_EQ(reasons, r.reasons);
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue[0].data, "held");
  }
  // Over an empty queue it changes nothing.
  ERR_clear_error();
  {
    // Built without an argument, it leaves the new entry in place, which matches kKeep.
    kavo::err::SetAside aside;
    UTILerr(UTIL_F_LCK_NEW, UTIL_R_CANNOT_INITIALIZE_LOC);
  }
  EXPECT_EQ(kavo::err::snapshot().size(), 1u);
}

TEST(ErrorTables, FunctionNamesMapBothWays) {
  int lib = ERRLIB_number(&UTIL_error_library);
  EXPECT_STREQ(ERRLIB_functionName(lib, UTIL_F_DNS_GET_FULLANME),
               "DNS_GET_FULLANME");
  // Codes are compared as plain numbers here, so renumbering a table fails the test even if names
  // and constants still agree.
  EXPECT_EQ(ERRLIB_functionCode(lib, "HTTPHC_ADD_HEADERS"), 234);
  EXPECT_EQ(ERRLIB_functionCode(ERR_LIB_SYS, "EXECVP"), 147);
  EXPECT_EQ(UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_3, 289);
}

// Rows added after the published SYS table extend it; the queue's own codes
// keep the queue's names.
TEST(ErrorTables, SystemCallsBeyondThePublishedTable) {
  const struct {
    int code;
    const char *name;
  } rows[] = {{SYS_F_POLL, "POLL"},       {SYS_F_INET_PTON, "INET_PTON"},
              {SYS_F_CONNECT, "connect"}, {SYS_F_SOCKET, "socket"},
              {SYS_F_BIND, "bind"},       {SYS_F_OPENDIR, "opendir"}};
  for (const auto &row : rows) {
    EXPECT_STREQ(ERRLIB_functionName(ERR_LIB_SYS, row.code), row.name);
    EXPECT_EQ(ERRLIB_functionCode(ERR_LIB_SYS, row.name), row.code);
  }
  // One past EXECVP, which has 147.
  EXPECT_EQ(SYS_F_POLL, 148);
  SYSerr(SYS_F_POLL, ETIMEDOUT);
  const char *function = nullptr;
  // Takes the oldest entry and removes it, so the queue must be empty before the raise; the
  // lookups above may not leave anything on it.
  unsigned long code =
      ERR_get_error_all(nullptr, nullptr, &function, nullptr, nullptr);
  EXPECT_EQ(ERR_GET_LIB(code), ERR_LIB_SYS);
  EXPECT_EQ(ERR_GET_REASON(code), ETIMEDOUT);
  EXPECT_STREQ(function, "POLL");
}

}  // namespace
