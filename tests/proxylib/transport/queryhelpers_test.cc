/*
 * Runs the transport helpers against real system objects: a small tmpfs for the free space limit,
 * a captured syslog for fault lines and a Unix socket for query notifications. Tests that mount or
 * capture run inside private namespaces, so the host is left alone. The error queue is part of
 * what is checked: some helpers must report through it, others must leave it untouched.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "core/monitormessage.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/transport/disk_free.h"
#include "proxylib/transport/fault_msg.h"
#include "proxylib/transport/send_query.h"
#include "tests/support/nstest.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/testsupport.h"

namespace {

// A file system of known size: a tmpfs of 40 MiB in private namespaces,
// filled so that exactly 30 MiB stay free, then one block more.
TEST(FreeSpace, ThirtyMebibytesAreEnough) {
  kavo::test::TempDir dir;
  kavo::test::expect_in_namespaces([&] {
    std::string top = dir.file("top");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", top.c_str(), "tmpfs", 0, "size=40m"), 0);
    // These directories are made before the usage is read, and the check below still finds the
    // full 40 MiB available, so they do not disturb the count of blocks.
    ASSERT_EQ(mkdir((top + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/var/log").c_str(), 0755), 0);
    setenv("KAVOTOP", top.c_str(), 1);
    // Follows the setenv so that freeSpaceAvailable(), which takes no path, measures the tmpfs.
    UTIL_resetKavoTop();
    FsUsage usage{};
    ASSERT_EQ(FS_getUsage(top.c_str(), nullptr, &usage), 0);
    ASSERT_EQ(usage.block_size, 4096u);
    ASSERT_EQ(usage.blocks_available * usage.block_size, 40ull << 20);

    FILE *fill = fopen((top + "/fill").c_str(), "w");
    ASSERT_NE(fill, nullptr);
    std::string block(4096, 'x');
    // 40 MiB is 10240 blocks of 4096 bytes; 2560 of them are 10 MiB, leaving 7680 blocks or
    // exactly 30 MiB. The single block written later leaves 7679, and the answer turns from 1 to
    // 0.
    for (int i = 0; i < 2560; ++i) fwrite(block.data(), 1, block.size(), fill);
    // Bytes still in stdio's buffer occupy no blocks, so each measurement needs a flush before it.
    fflush(fill);
    EXPECT_EQ(freeSpaceAvailable(), 1);
    EXPECT_EQ(freeSpaceAvailableAt(top.c_str()), 1);
    EXPECT_EQ(freeSpaceAvailableFd(fileno(fill)), 1);
    fwrite(block.data(), 1, block.size(), fill);
    fflush(fill);
    EXPECT_EQ(freeSpaceAvailable(), 0);
    EXPECT_EQ(freeSpaceAvailableFd(fileno(fill)), 0);
    // The root file system is not what is measured.
    EXPECT_EQ(freeSpaceAvailableAt("/"), 1);
    fclose(fill);
  });
}

TEST(FreeSpace, AFileSystemThatCannotBeAsked) {
  ERR_load_PROXYLIB_strings();
  ERR_clear_error();
  FsUsage usage{};
  EXPECT_EQ(FS_getUsage("/no/such/path", nullptr, &usage), -1);
  // FS_getUsage() only returns -1 and queues nothing; freeSpaceAvailableAt() adds the error. The
  // answer has three values, so -1 must not be taken for "enough" in a plain truth test.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(freeSpaceAvailableAt("/no/such/path"), -1);
  EXPECT_STREQ(ERR_reason_error_string(ERR_peek_last_error()),
               "cannot determine free space");
  EXPECT_EQ(freeSpaceAvailableFd(-1), -1);
  ERR_clear_error();
}

TEST(FaultMessage, EveryFieldOrNone) {
  kavo::test::expect_in_namespaces([] {
    kavo::test::SyslogCapture log;
    ASSERT_TRUE(log.install());
    LOG_setup("faulttest", 0, LOG_USER);
    // The first line is logged with only faultstring set, so the three null fields must print as
    // "(none)"; the second has all four.
    SoapMessage *fault = SOAPM_new(0);
    fault->faultstring = OPENSSL_strdup("boom");
    LOG_logFaultMessage(LOG_ERR, 0, 0, nullptr, nullptr, fault,
                        "Received error message from adapter server");
    fault->faultcode = OPENSSL_strdup("Server.X");
    fault->faultactor = OPENSSL_strdup("actor://A");
    fault->detail = OPENSSL_strdup("d");
    LOG_logFaultMessage(LOG_ERR, 0, 0, nullptr, nullptr, fault, "text");
    SOAPM_free(fault);
    auto lines = log.take();
    // Stops here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message,
              "message: Received error message from adapter server (code: "
              "(none), message: boom, actor: (none), detail: (none))");
    EXPECT_EQ(lines[1].message,
              "message: text (code: Server.X, message: boom, actor: "
              "actor://A, detail: d)");
    EXPECT_EQ(lines[1].severity, LOG_ERR);
  });
}

TEST(QueryInfo, OneNotificationPerQuery) {
  ERR_load_MOPO_strings();
  kavo::test::TempDir dir;
  std::string path = dir.file("listener");
  // The listener exists before the send, so the message can wait in the socket and one thread can
  // do both ends.
  int listener = MOPO_listenUnix(path.c_str());
  ASSERT_GE(listener, 0);
  // The 9 is the length of the name to report: "p1.lookup.v1" is cut to "p1.lookup", without its
  // version. The end time is the largest 64-bit unsigned value, which would print as -1 if it were
  // treated as signed.
  sendQueryInfo(path.c_str(), "c1", "p1.lookup.v1", 9, "q-3", "EE1",
                1700000000123ull, 18446744073709551615ull);
  MonitorMessage *raw = nullptr;
  int timed_out = 0;
  ASSERT_EQ(MOPO_readMessage(listener, &raw, 5, &timed_out, nullptr), 0);
  kavo::Ptr<MonitorMessage, MM_free> message(raw);
  ASSERT_TRUE(message);
  int type = 0;
  MM_getMessageType(message.get(), &type);
  EXPECT_EQ(type, MSG_QueryNotification);
  struct Param {
    int number;
    const char *value;
  } params[] = {{PARAM_queryConsumer, "c1"},
                {PARAM_queryUserID, "EE1"},
                {PARAM_queryName, "p1.lookup"},
                {PARAM_queryID, "q-3"},
                {PARAM_queryStartTime, "1700000000123"},
                {PARAM_queryEndTime, "18446744073709551615"}};
  // Together with the six look-ups below, the count shows that no further parameter is sent.
  EXPECT_EQ(MM_getParamCount(message.get()), 6);
  for (const auto &p : params) {
    unsigned char *bytes = nullptr;
    size_t len = 0;
    // The value comes with a length and in memory that the caller must free.
    ASSERT_EQ(MM_getString(message.get(), p.number, &bytes, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), p.value);
    OPENSSL_free(bytes);
  }
  close(listener);

  // Nobody listening: quiet, and the caller's queue is left as it was.
  ERR_clear_error();
  // Plants an entry to compare with: if the failed send queued anything newer, or emptied the
  // queue, the last error would differ. The call also passes a null query id.
  ERR_raise(ERR_LIB_SYS, 1);
  unsigned long before = ERR_peek_last_error();
  sendQueryInfo(dir.file("nobody").c_str(), "c1", "q", 0, nullptr, "u", 0, 0);
  EXPECT_EQ(ERR_peek_last_error(), before);
  ERR_clear_error();
}

}  // namespace
