// Local datagram sockets: sending to a recorder, round trips through our
// own listener, path limits, full queues, time-outs and refused datagrams.
#include "core/unix_proto.h"
#include "core/platform.h"
#include "core/ptr.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/errlib.h"
#include "core/util_err.h"
#include "tests/support/monitor_listener.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::MonitorListener;

using kavo::Fd;

// Library, function name and reason of the newest queued entry; the queue
// is emptied.
struct Failure {
  int lib = 0;
  std::string function;
  int reason = 0;
};

// The loop overwrites f with one entry after the other, so the last one stays. An empty queue
// gives 0, "" and 0.
Failure last_failure() {
  Failure f;
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    f = {ERR_GET_LIB(e.code), e.function_text, ERR_GET_REASON(e.code)};
  ERR_clear_error();
  return f;
}

// The length 0 stands for the whole NUL-terminated text, as the recorder's comparison below
// confirms.
kavo::MonitorMessagePtr alert(const char *code) {
  kavo::MonitorMessagePtr m(MM_new(MSG_Alert));
  MM_addString(m.get(), PARAM_errorCode,
               reinterpret_cast<const unsigned char *>(code), 0);
  return m;
}

// A path of exactly n characters inside dir.
std::string path_of_length(const kavo::test::TempDir &dir, size_t n) {
  // n must not be smaller than the directory path plus its slash, or the unsigned subtraction
  // wraps. With a path of 20 characters and n = 100, p has 21 and 79 times 's' are added.
  std::string p = dir.path() + "/";
  return p + std::string(n - p.size(), 's');
}

class UnixProtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_MOPO_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }

  kavo::test::TempDir dir_;
};

TEST_F(UnixProtoTest, SentMessageReachesTheRecorder) {
  // The recorder comes first, because the path must be bound before a datagram can be sent to it.
  MonitorListener recorder(dir_.file("monitor_socket"));
  Fd s(MOPO_createSocket());
  ASSERT_GE(s.get(), 0);
  kavo::MonitorMessagePtr m = alert("Server.Proxy.Failed");
  MM_addInteger(m.get(), PARAM_errorCount, 12);
  ASSERT_EQ(
      MOPO_sendMessage(s.get(), m.get(), dir_.file("monitor_socket").c_str()),
      0);
  auto got = recorder.next_message();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, MSG_Alert);
  EXPECT_EQ(got->strings, (std::vector<std::pair<long, std::string>>{
                              {PARAM_errorCode, "Server.Proxy.Failed"}}));
  EXPECT_EQ(got->integers,
            (std::vector<std::pair<long, long>>{{PARAM_errorCount, 12}}));
}

TEST_F(UnixProtoTest, RoundTripThroughOurListener) {
  std::string path = dir_.file("listener");
  Fd listener(MOPO_listenUnix(path.c_str()));
  ASSERT_GE(listener.get(), 0);
  // A second listener takes the place of the first one's file.
  Fd again(MOPO_listenUnix(path.c_str()));
  ASSERT_GE(again.get(), 0);

  // This socket is connected, so the message below is sent with a null path. It must arrive at
  // again, which now owns the file name, while the first listener keeps an open descriptor that
  // the path no longer leads to.
  Fd sender(MOPO_connectUnix(path.c_str()));
  ASSERT_GE(sender.get(), 0);
  kavo::MonitorMessagePtr m = alert("Client.X");
  ASSERT_EQ(MOPO_sendMessage(sender.get(), m.get(), nullptr), 0);

  MonitorMessage *received = nullptr;
  // Starts at -1 so that the 0 checked below proves the call wrote it.
  int timed_out = -1;
  ASSERT_EQ(MOPO_readMessage(again.get(), &received, 5, &timed_out, nullptr),
            0);
  // Ownership passes to the smart pointer before the next assertion, which may leave the test
  // early.
  kavo::MonitorMessagePtr owned(received);
  ASSERT_TRUE(owned);
  EXPECT_EQ(timed_out, 0);
  unsigned char *code = nullptr;
  size_t len = 0;
  ASSERT_EQ(MM_getString(owned.get(), PARAM_errorCode, &code, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(code), len), "Client.X");
  // MM_getString hands out a buffer that the caller has to free.
  OPENSSL_free(code);
}

TEST_F(UnixProtoTest, PathLimits) {
  // MOPO_MAX_PATH counts characters without the closing NUL: a path of just that length can be
  // bound, and one more is refused.
  std::string fits = path_of_length(dir_, MOPO_MAX_PATH);
  std::string too_long = path_of_length(dir_, MOPO_MAX_PATH + 1);
  Fd ok(MOPO_listenUnix(fits.c_str()));
  EXPECT_GE(ok.get(), 0);

  EXPECT_EQ(MOPO_listenUnix(too_long.c_str()), -1);
  Failure f = last_failure();
  EXPECT_EQ(f.function, "MOPO_LISTEN_UNIX");
  EXPECT_EQ(f.reason, MOPO_R_PATHNAME_TOO_LONG);

  // The same limit holds for connecting, and the function name in the entry tells which call
  // refused the path.
  EXPECT_EQ(MOPO_connectUnix(too_long.c_str()), -1);
  f = last_failure();
  EXPECT_EQ(f.function, "MOPO_CONNECT_UNIX");
  EXPECT_EQ(f.reason, MOPO_R_PATHNAME_TOO_LONG);
}

TEST_F(UnixProtoTest, TooLongPathIsNotCutToAnotherListener) {
  // A listener sits where the path would end if it were cut to fit.
  std::string too_long = path_of_length(dir_, MOPO_MAX_PATH + 1);
  // Dropping the last 's' gives a valid path in the same directory, so a silent cut would deliver
  // the byte to this listener.
  std::string cut = too_long.substr(0, MOPO_MAX_PATH);
  Fd listener(MOPO_listenUnix(cut.c_str()));
  ASSERT_GE(listener.get(), 0);
  Fd s(MOPO_createSocket());
  EXPECT_EQ(MOPO_sendData(s.get(), too_long.c_str(), "x", 1), -1);
  Failure f = last_failure();
  EXPECT_EQ(f.function, "MOPO_SEND_DATA");
  EXPECT_EQ(f.reason, MOPO_R_PATHNAME_TOO_LONG);
  char byte;
  // MSG_DONTWAIT turns an empty queue into EAGAIN, where a plain recv could block the test.
  EXPECT_EQ(recv(listener.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(UnixProtoTest, SendingToNobodyFails) {
  Fd s(MOPO_createSocket());
  EXPECT_EQ(MOPO_sendData(s.get(), dir_.file("nobody").c_str(), "x", 1), -1);
  Failure f = last_failure();
  EXPECT_EQ(f.lib, ERR_LIB_SYS);
  EXPECT_EQ(f.function, "SENDTO");
  // ENOENT means that there is no such file, ECONNREFUSED that a socket file has nobody behind it.
  EXPECT_TRUE(f.reason == ENOENT || f.reason == ECONNREFUSED) << f.reason;
  // The same over an unconnected socket without a path: write fails.
  EXPECT_EQ(MOPO_sendData(s.get(), nullptr, "x", 1), -1);
  EXPECT_EQ(last_failure().function, "WRITE");
}

TEST_F(UnixProtoTest, FullListenerQueueDropsWithoutFailing) {
  // Nothing reads from this listener, so its queue fills up during the loop.
  Fd listener(MOPO_listenUnix(dir_.file("full").c_str()));
  Fd s(MOPO_createSocket());
  // The kernel queues a handful of datagrams per listener; the rest would
  // block the non-blocking sender and are dropped.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(MOPO_sendData(s.get(), dir_.file("full").c_str(), "x", 1), 0)
        << i;
  // A dropped datagram counts as sent: the result is 0 and no entry is left in the error queue.
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(UnixProtoTest, ReadTimesOutWithoutMessage) {
  Fd listener(MOPO_listenUnix(dir_.file("silent").c_str()));
  // A non-null start value that is not dereferenced here. It shows that the call itself sets the
  // pointer to null.
  MonitorMessage *m = reinterpret_cast<MonitorMessage *>(this);
  int timed_out = 0;
  // Running out of time is not an error: the result is 0, and timed_out tells this from a received
  // message.
  ASSERT_EQ(MOPO_readMessage(listener.get(), &m, 1, &timed_out, nullptr), 0);
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(m, nullptr);
}

TEST_F(UnixProtoTest, RefusedDatagramsHandNoMessageOut) {
  std::string path = dir_.file("listener");
  Fd listener(MOPO_listenUnix(path.c_str()));
  Fd s(MOPO_createSocket());
  kavo::MonitorMessagePtr good = alert("A");

  struct Case {
    const char *name;
    std::string datagram;
    // Asks MOPO_recvFrom for the sender's IPv4 address by passing a non-null pointer.
    bool want_sender;
    int reason;  // of the newest MOPO or ASN1 entry; 0: any
  } cases[] = {
      // A local sender has no IPv4 address.
      {"unix sender", "", true, MOPO_R_RECEIVED_INVALID_ADDRESS},
      {"garbage", "not DER", false, 0},
      // Longer than the receive buffer: cut, so it does not decode.
      {"oversized", "", false, 0},
  };
  {
    // The first case gets a properly encoded message, so the missing IPv4 address is what has to
    // make it fail.
    unsigned char *der = nullptr;
    size_t len = 0;
    ASSERT_EQ(MM_encode(good.get(), &der, &len), 0);
    cases[0].datagram.assign(reinterpret_cast<char *>(der), len);
    OPENSSL_free(der);
    // 100 bytes more than the receive buffer, and 7 are put in front, so the datagram cannot fit.
    std::string big(MOPO_RECV_BUFFER + 100, 'x');
    // A valid header of an OCTET STRING that claims the whole datagram.
    cases[2].datagram = std::string("\x30\x82\x4E\x84\x02\x01\x03", 7) + big;
  }
  for (const Case &c : cases) {
    // Each datagram is received before the next one is sent, so a case cannot pick up another
    // one's data.
    ASSERT_EQ(MOPO_sendData(s.get(), path.c_str(), c.datagram.data(),
                            c.datagram.size()),
              0)
        << c.name;
    MonitorMessage *m = reinterpret_cast<MonitorMessage *>(this);
    struct in_addr sender;
    EXPECT_EQ(
        MOPO_recvFrom(listener.get(), &m, c.want_sender ? &sender : nullptr),
        -1)
        << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    Failure f = last_failure();
    // Where reason is 0 the test settles for the -1 and the null message, since the decoder's
    // exact complaint is not fixed.
    if (c.reason) {
      EXPECT_EQ(f.reason, c.reason) << c.name;
    }
  }
}

TEST_F(UnixProtoTest, StreamSocketsConnectToo) {
  std::string path = dir_.file("stream");
  Fd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr *>(&address),
                 sizeof address),
            0);
  // With a backlog the connect below completes before accept is called, so one thread can play
  // both sides.
  ASSERT_EQ(listen(server.get(), 1), 0);
  Fd client(MOPO_connectUnixType(path.c_str(), SOCK_STREAM, 0));
  ASSERT_GE(client.get(), 0);
  Fd peer(accept(server.get(), nullptr, nullptr));
  // On a connected stream socket a null path makes MOPO_sendData write the bytes to the peer.
  ASSERT_EQ(MOPO_sendData(client.get(), nullptr, "abc", 3), 0);
  char buf[3];
  ASSERT_EQ(read(peer.get(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  // Nothing is bound at this path, so connect itself fails and its errno becomes the reason.
  EXPECT_EQ(MOPO_connectUnixType(dir_.file("none").c_str(), SOCK_STREAM, 0),
            -1);
  Failure f = last_failure();
  EXPECT_EQ(f.function, "connect");
  EXPECT_EQ(f.reason, ENOENT);
}

}  // namespace
