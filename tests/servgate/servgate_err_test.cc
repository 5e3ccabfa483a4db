/*
 * Checks the error texts and function names of three libraries, and the process-wide shutdown
 * flag. The texts are looked up through OpenSSL's error tables, so a library's strings must be
 * loaded before its lookups succeed. Those tables are shared by the tests, which therefore load or
 * unload what they need themselves. The flag has no way back: its test needs a process in which
 * nothing has set it yet.
 */
#include "servgate/servgate_err.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxylib/acl_err.h"
#include "proxylib/antidos_err.h"

namespace {

// Packs the library's number and the reason into an error code with function 0, as the text
// depends only on these two. An unknown reason gives "" instead of null.
std::string reason_text(ERRLIB_LIBRARY *library, int reason) {
  const char *text =
      ERR_reason_error_string(ERR_PACK(ERRLIB_number(library), 0, reason));
  return text ? text : "";
}

// Each library's texts as published (misspellings are part of what peers
// and operators match on), spot-checked at the edges and the odd ones.
TEST(ServgateErrorTest, ReasonTextsAndFunctionNames) {
  ERR_load_PRODUCER_strings();
  ERR_load_ACL_strings();
  ERR_load_ADOS_strings();
  const struct {
    ERRLIB_LIBRARY *library;
    int reason;
    const char *text;
  } reasons[] = {
      {&PRODUCER_error_library, PRODUCER_R_BAD_GROUP_CERTIFICATE,
       "bad group certificate"},
      {&PRODUCER_error_library, PRODUCER_R_MALLOC_FAULURE, "malloc faulure"},
      {&PRODUCER_error_library, PRODUCER_R_MALLOC_FAILURE, "malloc failure"},
      {&PRODUCER_error_library, 177, "script terminated by signal"},
      {&ACL_error_library, ACL_R_INVALID_ACL, "invalid acl"},
      {&ADOS_error_library, ADOS_R_CANNOT_CLOSE_EXESSIVE_CONNECTIONS,
       "cannot close exessive connections"},
      {&ADOS_error_library, 123, "no available connections"},
  };
  for (const auto &r : reasons)
    EXPECT_EQ(reason_text(r.library, r.reason), r.text) << r.reason;
  // Outside the table: no text of this library.
  EXPECT_EQ(reason_text(&PRODUCER_error_library, 178), "");

  const struct {
    ERRLIB_LIBRARY *library;
    int function;
    const char *name;
  } functions[] = {
      {&PRODUCER_error_library, PRODUCER_F_POCO_NEW, "POCO_new"},
      {&PRODUCER_error_library, PRODUCER_F_RECO_NEW, "RECO_new"},
      {&PRODUCER_error_library, 134, "WRITE_RESPONSE"},
      {&ACL_error_library, ACL_F_ACL_SAVE, "ACL_save"},
      {&ADOS_error_library, ADOS_F_HODA_MOVE_CONNETIONS,
       "HODA_MOVE_CONNETIONS"},
  };
  for (const auto &f : functions) {
    EXPECT_STREQ(ERRLIB_functionName(ERRLIB_number(f.library), f.function),
                 f.name);
  }
  // Both checks below look at the oldest entry of the queue, so anything left from before must go
  // first.
  ERR_clear_error();
  PRODUCERerr(PRODUCER_F_PODA_IS_SEAL_ALLOWED, PRODUCER_R_PERMISSION_DENIED);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "PODA_IS_SEAL_ALLOWED");
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), PRODUCER_R_PERMISSION_DENIED);
  ERR_clear_error();
}

TEST(ServgateErrorTest, LoadTwiceUnloadTwice) {
  // The first call drops whatever an earlier test loaded; the second then meets an unloaded
  // library.
  ERR_unload_PRODUCER_strings();
  ERR_unload_PRODUCER_strings();  // not loaded: nothing happens
  EXPECT_EQ(reason_text(&PRODUCER_error_library, 100), "");
  ERR_load_PRODUCER_strings();
  ERR_load_PRODUCER_strings();
  // A second load leaves the text in place.
  EXPECT_EQ(reason_text(&PRODUCER_error_library, 100), "bad group certificate");
}

// Set once, seen by every thread, never cleared.
TEST(ServgateShutdownTest, FlagIsSetOnceForGood) {
  // Holds only on the first run in a process: repeating the test in the same process would find
  // the flag set.
  EXPECT_EQ(isShuttingDown(), 0);
  std::atomic<bool> seen{false};
  // Spins until it sees the flag set by the main thread. If the change never became visible here,
  // the join would hang.
  std::thread reader([&] {
    while (!isShuttingDown()) std::this_thread::yield();
    seen = true;
  });
  setShuttingDown();
  reader.join();
  EXPECT_TRUE(seen);
  setShuttingDown();
  EXPECT_EQ(isShuttingDown(), 1);
}

}  // namespace
