// Monitoring messages: parameters, their DER (checked byte for byte and with
// openssl asn1parse) and the reasons of every refusal.
#include "core/monitormessage.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdio.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/errlib.h"
#include "core/ptr.h"
#include "tests/support/run_capture.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char *text(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

// The encoder allocates the buffer and the caller frees it with OPENSSL_free. EXPECT is used
// because gtest's ASSERT macros need a function returning void.
Bytes encode(const MonitorMessage *m) {
  unsigned char *der = nullptr;
  size_t len = 0;
  EXPECT_EQ(MM_encode(m, &der, &len), 0);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// A refused input gives an empty pointer, so callers test the result before reading from it.
kavo::MonitorMessagePtr decode(const Bytes &der) {
  return kavo::MonitorMessagePtr(MM_decode(der.data(), der.size()));
}

// The reason and data of the newest queued entry of the MOPO library.
struct Failure {
  int reason = 0;
  std::string function;
  std::string data;
};

// Each match overwrites the one before, so the last in the snapshot remains; reason stays 0 if
// none matches. The queue is emptied afterwards, which lets a loop call this once per case without
// seeing older failures.
Failure last_failure() {
  Failure f;
  for (const kavo::err::Entry &e : kavo::err::snapshot()) {
    // Entries of other libraries, such as OpenSSL's own, may sit in the same queue and are
    // skipped.
    if (static_cast<int>(ERR_GET_LIB(e.code)) !=
        ERRLIB_number(&MOPO_error_library))
      continue;
    f = {ERR_GET_REASON(e.code), e.function_text, e.data};
  }
  ERR_clear_error();
  return f;
}

class MonitorMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_MOPO_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(MonitorMessageTest, WorkedEncodings) {
  kavo::MonitorMessagePtr info(MM_new(MSG_MonitorInfo));
  ASSERT_EQ(MM_addInteger(info.get(), PARAM_waitingConnections, 17), 0);
  kavo::MonitorMessagePtr alert(MM_new(MSG_Alert));
  ASSERT_EQ(MM_addString(alert.get(), PARAM_errorCode, text("abc"), 3), 0);
  // A message without variables still encodes its list, as the empty SEQUENCE 30 00.
  kavo::MonitorMessagePtr empty(MM_new(MSG_QueryNotification));
  EXPECT_EQ(MM_getParamCount(empty.get()), 0);

  // Reading the first: 30 0D wraps 13 bytes, 02 01 01 is the message type, 30 08 the list and 30
  // 06 one variable, made of number 4 (02 01 04) and value 17 (02 01 11). In the second the value
  // is an OCTET STRING, 04 03 followed by "abc".
  struct Case {
    const MonitorMessage *message;
    Bytes der;
  } cases[] = {
      {info.get(),
       {0x30, 0x0D, 0x02, 0x01, 0x01, 0x30, 0x08, 0x30, 0x06, 0x02, 0x01, 0x04,
        0x02, 0x01, 0x11}},
      {alert.get(),
       {0x30, 0x0F, 0x02, 0x01, 0x03, 0x30, 0x0A, 0x30, 0x08, 0x02, 0x01, 0x1E,
        0x04, 0x03, 0x61, 0x62, 0x63}},
      {empty.get(), {0x30, 0x05, 0x02, 0x01, 0x02, 0x30, 0x00}},
  };
  // Encoding the decoded message again must give the same bytes, so nothing is lost or reordered
  // on the way.
  for (const Case &c : cases) {
    EXPECT_EQ(encode(c.message), c.der);
    kavo::MonitorMessagePtr back = decode(c.der);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(back.get()), c.der);
  }
}

TEST_F(MonitorMessageTest, OpensslReadsTheDer) {
  kavo::MonitorMessagePtr m(MM_new(MSG_QueryNotification));
  // Length 0 means the text runs up to its terminating zero; a text with a zero byte inside needs
  // its length given, as for queryName below.
  ASSERT_EQ(MM_addString(m.get(), PARAM_queryConsumer, text("ORG1"), 0), 0);
  ASSERT_EQ(MM_addInteger(m.get(), PARAM_queryTime, -2), 0);
  ASSERT_EQ(MM_addString(m.get(), PARAM_queryName, text("a\0b"), 3), 0);
  kavo::test::TempDir dir;
  Bytes der = encode(m.get());
  kavo::test::write_file(dir.file("m.der"),
                         std::string(der.begin(), der.end()));

  // asn1parse prints INTEGERs in hexadecimal, so 15, 14 and 17 are parameter numbers in base 16.
  // The zero byte in queryName makes it print a hex dump, 610062, instead of text.
  std::string command =
      "openssl asn1parse -inform DER -in " + dir.file("m.der");
  kavo::test::ProgramRun run =
      kavo::test::run_shell(command, kavo::test::Stderr::kWithOutput);
  const std::string &out = run.out;
  ASSERT_EQ(run.status, 0) << out;
  for (const char *expected :
       {"INTEGER           :02", "INTEGER           :15",
        "OCTET STRING      :ORG1", "INTEGER           :14",
        "INTEGER           :-02", "INTEGER           :17",
        "OCTET STRING      [HEX DUMP]:610062"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

TEST_F(MonitorMessageTest, IntegersRoundTripAsSigned32Bit) {
  // The values sit where the DER length or sign changes: 127 fits one byte, 128 needs a leading
  // zero byte to stay positive, -129 needs two bytes, and the limits take four.
  for (int value : {0, 1, -2, 127, 128, -129, INT_MAX, INT_MIN}) {
    kavo::MonitorMessagePtr m(MM_new(MSG_MonitorInfo));
    ASSERT_EQ(MM_addInteger(m.get(), PARAM_diskFree, value), 0);
    kavo::MonitorMessagePtr back = decode(encode(m.get()));
    ASSERT_TRUE(back);
    int read = 0;
    ASSERT_EQ(MM_getInteger(back.get(), PARAM_diskFree, &read), 0) << value;
    EXPECT_EQ(read, value);
  }
  // A wider INTEGER from a peer is read as its low 32 bits: 2^32 + 7.
  Bytes wide = {0x30, 0x11, 0x02, 0x01, 0x01, 0x30, 0x0C, 0x30, 0x0A, 0x02,
                0x01, 0x05, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x07};
  // The value's five bytes are 01 00 00 00 07; the leading 01 is what gets lost.
  kavo::MonitorMessagePtr m = decode(wide);
  ASSERT_TRUE(m);
  int read = 0;
  ASSERT_EQ(MM_getInteger(m.get(), PARAM_diskFree, &read), 0);
  EXPECT_EQ(read, 7);
}

// Adding a number twice keeps both entries, hence the count of 3, but a reader returns the earlier
// one.
TEST_F(MonitorMessageTest, ReadersTakeTheFirstOfANumber) {
  kavo::MonitorMessagePtr m(MM_new(MSG_QueryNotification));
  ASSERT_EQ(MM_addString(m.get(), PARAM_queryName, text("first"), 0), 0);
  ASSERT_EQ(MM_addString(m.get(), PARAM_queryName, text("second"), 0), 0);
  ASSERT_EQ(MM_addString(m.get(), PARAM_queryID, text("x\0y"), 3), 0);
  EXPECT_EQ(MM_getParamCount(m.get()), 3);
  struct Case {
    int number;
    std::string value;
  } cases[] = {{PARAM_queryName, "first"},
               {PARAM_queryID, std::string("x\0y", 3)}};
  for (const Case &c : cases) {
    unsigned char *bytes = nullptr;
    size_t len = 0;
    ASSERT_EQ(MM_getString(m.get(), c.number, &bytes, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), c.value);
    // A zero byte follows the value without being counted in len. It allows use as a C string,
    // though "x\0y" would then look one byte long. The caller owns the buffer.
    EXPECT_EQ(bytes[len], '\0');
    OPENSSL_free(bytes);
  }
  int type = 0;
  ASSERT_EQ(MM_getMessageType(m.get(), &type), 0);
  EXPECT_EQ(type, MSG_QueryNotification);
}

TEST_F(MonitorMessageTest, ReadersRefuseWithTheirReasons) {
  kavo::MonitorMessagePtr m(MM_new(MSG_MonitorInfo));
  ASSERT_EQ(MM_addString(m.get(), PARAM_errorString, text(""), 0), 0);
  // -1 can be stored but not read back: the reader refuses it as too big, while -2 and -129 pass
  // the round trip above.
  ASSERT_EQ(MM_addInteger(m.get(), PARAM_errorCount, -1), 0);
  ASSERT_EQ(MM_addString(m.get(), PARAM_keyID, text("k"), 0), 0);
  ASSERT_EQ(MM_addInteger(m.get(), PARAM_queryCount, 3), 0);
  // The empty text is stored as an empty OCTET STRING.
  Bytes der = encode(m.get());
  // Parameter number 1F followed by an OCTET STRING of length zero.
  const Bytes empty_string = {0x02, 0x01, 0x1F, 0x04, 0x00};
  EXPECT_NE(std::search(der.begin(), der.end(), empty_string.begin(),
                        empty_string.end()),
            der.end());

  // Both readers share the lookup, so a missing parameter is reported under MM_FIND_VARIABLE with
  // its English name as data, or "Unknown" if it has none. Empty, oversized and wrongly typed
  // values are reported under the reader itself, without data.
  struct Case {
    int number;
    bool as_string;
    int reason;
    std::string function;
    std::string data;
  } cases[] = {
      {PARAM_errorString, true, MOPO_R_EMPTY_VARIABLE, "MM_GET_STRING", ""},
      {PARAM_errorCount, false, MOPO_R_INTEGER_TOO_BIG, "MM_GET_INTEGER", ""},
      {PARAM_keyID, false, MOPO_R_INVALID_VARIABLE_TYPE, "MM_GET_INTEGER", ""},
      {PARAM_queryCount, true, MOPO_R_INVALID_VARIABLE_TYPE, "MM_GET_STRING",
       ""},
      {PARAM_memFree, false, MOPO_R_VARIABLE_NOT_FOUND, "MM_FIND_VARIABLE",
       "Memory free"},
      {PARAM_senderIP, true, MOPO_R_VARIABLE_NOT_FOUND, "MM_FIND_VARIABLE",
       "Unknown"},
  };
  for (const Case &c : cases) {
    if (c.as_string) {
      unsigned char *bytes = nullptr;
      size_t len = 0;
      EXPECT_EQ(MM_getString(m.get(), c.number, &bytes, &len), -1);
      // After a refusal the output pointer is still null, so there is nothing to free.
      EXPECT_EQ(bytes, nullptr);
    } else {
      int value = 0;
      EXPECT_EQ(MM_getInteger(m.get(), c.number, &value), -1);
    }
    Failure f = last_failure();
    EXPECT_EQ(f.reason, c.reason) << c.number;
    EXPECT_EQ(f.function, c.function) << c.number;
    EXPECT_EQ(f.data, c.data) << c.number;
  }
}

TEST_F(MonitorMessageTest, DecodingRefusesWhatIsNotOneMessage) {
  // The third and fourth inputs vary the valid seven-byte empty message: one stops a byte short of
  // its stated length, the other has a byte left over. Leaving out the list altogether, as in the
  // second, is not the same as an empty list and is refused.
  const Bytes bad[] = {
      {},
      {0x30, 0x03, 0x02, 0x01, 0x02},                    // variables missing
      {0x30, 0x05, 0x02, 0x01, 0x02, 0x30},              // cut
      {0x30, 0x05, 0x02, 0x01, 0x02, 0x30, 0x00, 0x00},  // bytes after it
      {0x30, 0x0A, 0x02, 0x01, 0x01, 0x30, 0x05, 0x30, 0x03, 0x02, 0x01,
       0x04},  // a variable without its value
      {0x30, 0x0C, 0x02, 0x01, 0x01, 0x30, 0x07, 0x30, 0x05, 0x02, 0x01, 0x04,
       0x05, 0x00},  // a value of neither kind (NULL)
  };
  for (const Bytes &der : bad) {
    // The inputs all differ in length, so the printed size tells which one failed.
    EXPECT_FALSE(decode(der)) << der.size();
    ERR_clear_error();
  }
}

// The type byte FF is the INTEGER -1. Decoding accepts it, and only asking for the message type
// fails.
TEST_F(MonitorMessageTest, MessageTypeMinusOneIsInvalid) {
  kavo::MonitorMessagePtr m =
      decode({0x30, 0x05, 0x02, 0x01, 0xFF, 0x30, 0x00});
  ASSERT_TRUE(m);
  int type = 0;
  EXPECT_EQ(MM_getMessageType(m.get(), &type), -1);
  EXPECT_EQ(last_failure().reason, MOPO_R_INVALID_MESSAGE);
}

TEST(MonitorParamNames, EnglishTexts) {
  // A number without a text of its own gives "Unknown" rather than null, so the result can be
  // printed directly.
  struct Case {
    int number;
    const char *text;
  } cases[] = {{PARAM_loadAverage, "CPU load"},
               {PARAM_unused, "Unknown"},
               {PARAM_senderIP, "Unknown"},
               {PARAM_senderExtIP, "Sender's external IP"},
               {PARAM_queryEndTime, "Query answering time"},
               {PARAM_firstProducerStateParam, "Unknown"},
               {1, "Unknown"}};
  for (const Case &c : cases) {
    EXPECT_STREQ(MOPO_getParamName(c.number, 0), c.text);
    // Without a catalogue the translation is the English text.
    EXPECT_STREQ(MOPO_getParamName(c.number, 1), c.text);
  }
}

TEST(MonitorErrorTexts, ReasonsAreLoaded) {
  ERR_load_MOPO_strings();
  // The reason's text is found only because the strings were loaded first; the code by itself
  // holds just numbers.
  MOPOerr(MOPO_F_MOPO_SEND_DATA, MOPO_R_PATHNAME_TOO_LONG);
  unsigned long code = ERR_get_error();
  EXPECT_STREQ(ERR_reason_error_string(code), "pathname too long");
  ERR_clear_error();
}

}  // namespace
