/*
 * Builds SOAP message records by hand, calls one of the record functions on them and compares the
 * result, the fields or the queued OpenSSL error. make() supplies a record and set_header() fills
 * its header, so no XML is read here. The error queue is the state the tests share: the fixture
 * empties it around each test, and oldest_reason() looks at it without removing anything. A wrong
 * or double free shows only under a sanitizer.
 */
#include "proxylib/soap/soap_message.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "core/ptr.h"

namespace {

kavo::SoapPtr make(int type, int legacy = 0) {
  kavo::SoapPtr m(SOAPM_new(legacy));
  m->type = type;
  return m;
}

// A null argument leaves its field as it was. The function returns void because ASSERT_EQ needs
// that, and a failure here leaves this helper but not the calling test.
void set_header(SoapMessage *m, const char *sender, const char *receiver,
                const char *user_id, const char *query_id,
                const char *query_name, const char *issue) {
  ASSERT_EQ(SOAPM_setHeaderFields(m, sender, receiver, user_id, query_id,
                                  query_name, issue),
            1);
}

// The reason text of the oldest queued entry, or "" for an empty queue.
std::string oldest_reason() {
  // Peeking leaves the entry queued, so a second look gives the same answer until the queue is
  // cleared.
  unsigned long code = ERR_peek_error();
  if (code == 0) return "";
  const char *text = ERR_reason_error_string(code);
  return text ? text : "?";
}

class SoapMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_load_SOAPM_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(SoapMessageTest, NewRecordNamesTheUserIdElementOfItsDialect) {
  kavo::SoapPtr legacy(SOAPM_new(1));
  kavo::SoapPtr newer(SOAPM_new(0));
  EXPECT_STREQ(legacy->user_id_tag_with_prefix, "kavo:personcode");
  EXPECT_STREQ(newer->user_id_tag_with_prefix, "tvn:userId");
  EXPECT_EQ(SOAPM_isRpcEncoded(legacy.get()), 1);
  EXPECT_EQ(SOAPM_isRpcEncoded(newer.get()), 0);
  EXPECT_EQ(newer->sender, nullptr);
  EXPECT_EQ(newer->type, SOAPM_TYPE_UNKNOWN);
  SOAPM_free(nullptr);
}

TEST_F(SoapMessageTest, FreeLeavesTheNamespaceConstantAlone) {
  // Kept as a copy of the text, so a free that wrote over or released the constant would show in
  // the comparison.
  std::string before = SOAP_NS_TVN_2;
  kavo::SoapPtr m(SOAPM_new(0));
  m->xmlns = SOAP_NS_TVN_2;
  m.reset();
  EXPECT_EQ(before, SOAP_NS_TVN_2);
}

TEST_F(SoapMessageTest, QueryNameLengthWithoutVersion) {
  struct Case {
    const char *receiver, *query_name;
    // Bytes before the dot of the version: "demo.lookup.v12" has 15, and 15 less 4 for ".v12"
    // leaves 11. The dot is looked for behind the producer name, so "a.b.m.v2" of "a.b" gives 5,
    // not 1.
    size_t length;
  } cases[] = {
      {"p", "p.m", 3},
      {"p", "p.m.v1", 3},
      {"demo", "demo.lookup.v12", 11},
      {"demo", "demo.lookup", 11},
      {"a.b", "a.b.m.v2", 5},
      // Shorter than the producer name: nothing to search, whole length.
      {"producer", "pro", 3},
      {"producer", "producer", 8},
      {"producer", "tvn.logOnly", 11},
  };
  for (const Case &c : cases) {
    kavo::SoapPtr m = make(SOAPM_TYPE_REQUEST);
    set_header(m.get(), nullptr, c.receiver, nullptr, nullptr, c.query_name,
               nullptr);
    EXPECT_EQ(SOAPM_queryNameWithoutVersionLength(m.get()), c.length)
        << c.receiver << " " << c.query_name;
  }
}

TEST_F(SoapMessageTest, LegacyRequestsByMethodName) {
  struct Case {
    int type;
    const char *receiver, *query_name;
    int legacy;
  } cases[] = {
      {SOAPM_TYPE_REQUEST, "demo", "demo.legacy", 1},
      {SOAPM_TYPE_REQUEST, "demo", "demo.LEGACY", 1},
      {SOAPM_TYPE_REQUEST, "demo", "demo.legacyBatch.v2", 1},
      {SOAPM_TYPE_REQUEST, "demo", "demo.lookup", 0},
      {SOAPM_TYPE_REQUEST, "demo", "demo.legac", 0},
      {SOAPM_TYPE_REQUEST, "producer", "tvn.logOnly", 0},
      {SOAPM_TYPE_RESPONSE, "demo", "demo.LEGACY", 0},
      {SOAPM_TYPE_FAULT, "demo", "demo.legacy", 0},
  };
  for (const Case &c : cases) {
    // The record is of the newer dialect in every row, so a 1 comes from the method name alone: it
    // starts with "legacy", in small or capital letters, which "legacyBatch" does and "legac" does
    // not.
    kavo::SoapPtr m = make(c.type);
    set_header(m.get(), nullptr, c.receiver, nullptr, nullptr, c.query_name,
               nullptr);
    EXPECT_EQ(SOAPM_isLegacyRequest(m.get()), c.legacy) << c.query_name;
  }
}

TEST_F(SoapMessageTest, SetHeaderFieldsReplacesOnlyGivenFields) {
  kavo::SoapPtr m = make(SOAPM_TYPE_REQUEST);
  set_header(m.get(), "c", "p", "u", "i", "p.s", "x");
  set_header(m.get(), nullptr, nullptr, nullptr, nullptr, "p.t", nullptr);
  EXPECT_STREQ(m->sender, "c");
  EXPECT_STREQ(m->receiver, "p");
  EXPECT_STREQ(m->user_id, "u");
  EXPECT_STREQ(m->query_id, "i");
  EXPECT_STREQ(m->query_name, "p.t");
  EXPECT_STREQ(m->issue, "x");
}

TEST_F(SoapMessageTest, ConsistencyOfAnswers) {
  struct Case {
    const char *name;
    // Here 1 is a request and 2 a response, the one pair this table accepts.
    int request_type, response_type;
    const char *response_issue;
    const char *request_issue;
    // An answer must repeat the input when the request asks for it; legacy picks the wording of
    // the error, "inquiry" or "request".
    int requires_echo, has_echo, legacy;
    int result;
    const char *reason;
  } cases[] = {
      {"matching answer", 1, 2, "x", "x", 0, 0, 0, 1, ""},
      {"both issues absent", 1, 2, nullptr, nullptr, 0, 0, 0, 1, ""},
      {"issue absent in answer", 1, 2, nullptr, "x", 0, 0, 0, 0,
       "header fields do not match"},
      {"issue differs", 1, 2, "y", "x", 0, 0, 0, 0,
       "header fields do not match"},
      {"query is no request", 2, 2, "x", "x", 0, 0, 0, 0,
       "query has invalid type"},
      {"answer of unknown type", 1, 0, "x", "x", 0, 0, 0, 0,
       "response has invalid type"},
      {"answer echoes the input", 1, 2, "x", "x", 1, 1, 0, 1, ""},
      {"legacy echo missing", 1, 2, "x", "x", 1, 0, 1, 0,
       "required inquiry tag is missing"},
      {"newer echo missing", 1, 2, "x", "x", 1, 0, 0, 0,
       "required request tag is missing"},
  };
  for (const Case &c : cases) {
    // oldest_reason() reads the oldest entry, so one left by an earlier row would be taken for
    // this row's.
    ERR_clear_error();
    kavo::SoapPtr request = make(c.request_type, c.legacy);
    kavo::SoapPtr response = make(c.response_type, c.legacy);
    set_header(request.get(), "c", "p", "u", "i", "p.s", nullptr);
    set_header(response.get(), "c", "p", "u", "i", "p.s", nullptr);
    // The record takes over its strings, so it gets a copy from OpenSSL's allocator instead of the
    // literal; null rows leave the field unset.
    if (c.request_issue) request->issue = OPENSSL_strdup(c.request_issue);
    if (c.response_issue) response->issue = OPENSSL_strdup(c.response_issue);
    request->request_requires_output_request = c.requires_echo;
    response->response_contains_input_request = c.has_echo;
    EXPECT_EQ(SOAPM_checkConsistency(request.get(), response.get()), c.result)
        << c.name;
    // Accepted rows expect "", which also shows that success queues no error.
    EXPECT_EQ(oldest_reason(), c.reason) << c.name;
  }
}

TEST_F(SoapMessageTest, FaultAnswerIsAlwaysConsistent) {
  kavo::SoapPtr request = make(SOAPM_TYPE_REQUEST);
  kavo::SoapPtr fault = make(SOAPM_TYPE_FAULT);
  set_header(request.get(), "c", "p", "u", "i", "p.s", "x");
  // Each header field differs from the request's and no echo is marked, yet a fault passes.
  set_header(fault.get(), "d", "q", "v", "j", "q.t", "y");
  request->request_requires_output_request = 1;
  EXPECT_EQ(SOAPM_checkConsistency(request.get(), fault.get()), 1);
}

std::string dump(const SoapMessage *m) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  SOAPM_dump(out, m);
  // open_memstream sets text and size only when the stream is flushed or closed, so this must come
  // before they are read. The buffer is then the caller's to free.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

// The reader hands over the items of an array in one block; items that a
// caller puts on the same list stay its own allocations.  Freeing the
// record must free each exactly once (the sanitizers watch).
TEST_F(SoapMessageTest, ItemBlockAndOwnItemsShareTheList) {
  kavo::SoapPtr m = make(SOAPM_TYPE_REQUEST);
  m->string_array = sk_OPENSSL_STRING_new_null();
  sk_OPENSSL_STRING_push(m->string_array, OPENSSL_strdup("x"));
  // Six bytes with the literal's own terminator: "a", "" and "bc", each ended by a zero byte.
  const char kItems[] = "a\0\0bc";  // three items, one of them empty
  // The record takes the block over, so it must be heap memory.
  auto *block = static_cast<char *>(OPENSSL_memdup(kItems, sizeof kItems));
  ASSERT_TRUE(kavo::soapm::adopt_item_block(m.get(), block, sizeof kItems, 3));
  sk_OPENSSL_STRING_push(m->string_array, OPENSSL_strdup("y"));

  ASSERT_EQ(sk_OPENSSL_STRING_num(m->string_array), 5);
  const char *expected[] = {"x", "a", "", "bc", "y"};
  for (int i = 0; i < 5; ++i)
    EXPECT_STREQ(sk_OPENSSL_STRING_value(m->string_array, i), expected[i]);
  // The list points into the block: this item is the block's own address, not a copy.
  EXPECT_EQ(sk_OPENSSL_STRING_value(m->string_array, 1), block);

  kavo::SoapPtr empty = make(SOAPM_TYPE_RESPONSE);
  empty->string_array = sk_OPENSSL_STRING_new_null();
  // An empty array has no block; null with zero sizes must succeed and add nothing.
  ASSERT_TRUE(kavo::soapm::adopt_item_block(empty.get(), nullptr, 0, 0));
  EXPECT_EQ(sk_OPENSSL_STRING_num(empty->string_array), 0);
}

TEST_F(SoapMessageTest, DumpOfRequestAndFault) {
  kavo::SoapPtr request = make(SOAPM_TYPE_REQUEST);
  set_header(request.get(), "c", "p", "u", "i", "p.s", nullptr);
  request->xmlns = SOAP_NS_TVN_1;
  request->string_array = sk_OPENSSL_STRING_new_null();
  sk_OPENSSL_STRING_push(request->string_array, OPENSSL_strdup("a"));
  sk_OPENSSL_STRING_push(request->string_array, OPENSSL_strdup("b"));
  // The whole text is compared, so the order and padding of the lines count too; the unset issue
  // and encode print as '(null)'.
  EXPECT_EQ(dump(request.get()),
            std::string("SOAP request\n"
                        "\tconsumer      = 'c'\n"
                        "\tproducer      = 'p'\n"
                        "\tuserId        = 'u'\n"
                        "\tservice       = 'p.s'\n"
                        "\tid            = 'i'\n"
                        "\tissue         = '(null)'\n"
                        "\tasync         = '0'\n"
                        "\tencode        = '(null)'\n"
                        "\tencrypted     = '0'\n"
                        "\tencryptedCert = '0'\n"
                        "\trequest_requires_output_request = '0'\n"
                        "\tresponse_contains_input_request = '0'\n"
                        "\trpc_encoded = '0'\n"
                        "\txmlns = '") +
                SOAP_NS_TVN_1 + "'\n\tstring_array = a,b\n");

  kavo::SoapPtr fault = make(SOAPM_TYPE_FAULT, 1);
  fault->faultcode = OPENSSL_strdup("Server");
  std::string text = dump(fault.get());
  // rfind from position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(text.rfind("SOAP fault\n\tfaultcode     = 'Server'\n", 0), 0u)
      << text;
  EXPECT_EQ(text.find("consumer"), std::string::npos);
}

}  // namespace
