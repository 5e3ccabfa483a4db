/*
 * Gives whole SOAP texts to parse() and checks the record that comes back or, for a refused text,
 * the oldest queued error. The texts are stored messages or are built from strings: newer() and
 * legacy() write a dialect's envelope, tvn() and kavo() one header element, and input_with() puts
 * a changed input element into an otherwise valid request. The error queue outlives a case, so
 * older entries must be cleared before oldest_failure() is read. One test swaps libxml2's
 * allocator for counting functions to bound the memory asked for. The last test calls the decoder
 * of character references directly.
 */
#include "proxylib/soap/soap_reader.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxylib/soap/soap_message.h"
#include "tests/proxylib/soap/soap_test_support.h"

namespace {

using kavo::test::soap::Failure;
using kavo::test::soap::fixture;
using kavo::test::soap::kEnc;
using kavo::test::soap::kEnv;
using kavo::test::soap::Message;
using kavo::test::soap::oldest_failure;
using kavo::test::soap::parse;

// A newer-dialect envelope with the given header elements and body.
std::string newer(const std::string &header, const std::string &body,
                  const std::string &ns = SOAP_NS_TVN_1) {
  // Declares three namespaces, e, tvn and p. The cases at the limit of declarations in scope
  // subtract these three, so another declaration here would push them over it. The arguments are
  // pasted in unescaped, which lets a caller pass markup, and ns may be a namespace the reader
  // does not know.
  return "<e:Envelope xmlns:e=\"" + kEnv + "\" xmlns:tvn=\"" + ns +
         "\" xmlns:p=\"urn:demo\"><e:Header>" + header + "</e:Header><e:Body>" +
         body + "</e:Body></e:Envelope>";
}

std::string legacy(const std::string &header, const std::string &body) {
  // encodingStyle with this value marks the message as legacy. enc and xsi are bound for the
  // attributes of arrays; the prefix in a value such as "xsd:string[3]" stays undeclared, which is
  // no error because an XML parser does not resolve prefixes inside attribute values.
  return "<e:Envelope xmlns:e=\"" + kEnv + "\" e:encodingStyle=\"" + kEnc +
         "\" xmlns:enc=\"" + kEnc +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:kavo=\"" +
         SOAP_NS_KAVO + "\" xmlns:p=\"urn:demo\"><e:Header>" + header +
         "</e:Header><e:Body>" + body + "</e:Body></e:Envelope>";
}

std::string tvn(const std::string &name, const std::string &value) {
  // The value is not escaped. Callers use that to put a CDATA section or nothing at all between
  // the tags.
  return "<tvn:" + name + ">" + value + "</tvn:" + name + ">";
}

// May share its name with the namespace kavo: it sits in the unnamed namespace, and a name before
// "::" is looked up among namespaces and types only, so "kavo::" still means the namespace.
std::string kavo(const std::string &name, const std::string &value) {
  return "<kavo:" + name + ">" + value + "</kavo:" + name + ">";
}

// The usual newer header for producer "demo", less or plus some elements.
std::string tvn_header(const std::string &service = "demo.lookup",
                       const std::string &extra = "") {
  // The service must be the producer name, a dot and the body's method, with or without a version:
  // "demo" and "lookup" give "demo.lookup", which fits kLookup.
  return tvn("consumer", "org") + tvn("producer", "demo") +
         tvn("userId", "EE37702211234") + tvn("id", "q1") +
         tvn("service", service) + extra;
}

std::string kavo_header(const std::string &service = "demo.lookup") {
  // The legacy names for the same five values: agency, registry, personcode and servicename stand
  // where the newer header has consumer, producer, userId and service.
  return kavo("agency", "org") + kavo("registry", "demo") +
         kavo("personcode", "EE37702211234") + kavo("id", "q1") +
         kavo("servicename", service);
}

// Its input element is the newer dialect's request. An accepted legacy query of this method needs
// cargo there, so the legacy cases that use this body are ones refused for their header, before
// the input is looked at.
const std::string kLookup = "<p:lookup><request>x</request></p:lookup>";

class SoapReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libxml2's global state is set up once, before the first test parses; the texts loaded next
    // let errors compare by wording.
    xmlInitParser();
    ERR_load_SOAPR_strings();
  }
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

// ---- Messages from real SOAP stacks ----

TEST_F(SoapReaderTest, LegacyRequestFromSuds) {
  std::string text = fixture("legacy_request.xml");
  Message m = parse(text);
  ASSERT_TRUE(m) << oldest_failure().data;
  EXPECT_EQ(m->type, SOAPM_TYPE_REQUEST);
  EXPECT_EQ(m->rpc_encoded, 1);
  EXPECT_EQ(m->xmlns, SOAP_NS_KAVO);
  EXPECT_STREQ(m->sender, "demo");
  EXPECT_STREQ(m->receiver, "demo");
  EXPECT_STREQ(m->user_id, "EE37702211234");
  EXPECT_STREQ(m->query_id, "q-1");
  EXPECT_STREQ(m->query_name, "demo.lookup.v1");
  EXPECT_STREQ(m->issue, "case 7");
  EXPECT_STREQ(m->user_id_tag_with_prefix, "kavo:personcode");
  EXPECT_STREQ(m->consumer_tag_with_prefix, "kavo:agency");
  EXPECT_TRUE(std::string(m->body_qname).ends_with(":lookup"));
  EXPECT_EQ(m->request_requires_output_request, 1);
  // The kept text is the input byte for byte. That holds for a message with nothing before its
  // first tag to skip and no letter reference to decode.
  EXPECT_EQ(m->xml, text);
  // "demo.lookup.v1" less the 3 bytes of ".v1".
  EXPECT_EQ(SOAPM_queryNameWithoutVersionLength(m.get()), 11u);
}

TEST_F(SoapReaderTest, LegacyArrayRequestFromSuds) {
  Message m = parse(fixture("legacy_array_request.xml"));
  ASSERT_TRUE(m) << oldest_failure().data;
  // The method name decides this, not the dialect: it begins with "legacy", and the items of such
  // a request go to string_array.
  EXPECT_EQ(SOAPM_isLegacyRequest(m.get()), 1);
  EXPECT_EQ(m->request_requires_output_request, 1);
  ASSERT_NE(m->string_array, nullptr);
  ASSERT_EQ(sk_OPENSSL_STRING_num(m->string_array), 3);
  EXPECT_STREQ(sk_OPENSSL_STRING_value(m->string_array, 0), "a1");
  EXPECT_STREQ(sk_OPENSSL_STRING_value(m->string_array, 2), "c3");
}

TEST_F(SoapReaderTest, NewerRequestFromZeep) {
  Message m = parse(fixture("newer_request.xml"));
  ASSERT_TRUE(m) << oldest_failure().data;
  EXPECT_EQ(m->type, SOAPM_TYPE_REQUEST);
  EXPECT_EQ(m->rpc_encoded, 0);
  EXPECT_EQ(m->xmlns, SOAP_NS_TVN_1);
  EXPECT_STREQ(m->query_name, "demo.lookup.v1");
  EXPECT_STREQ(m->issue, "case 9");
  // The record keeps the prefixes the message used. Here the user id and the consumer come with
  // different ones, so a prefix must be taken from each element, not once for the header.
  EXPECT_STREQ(m->user_id_tag_with_prefix, "ns2:userId");
  EXPECT_STREQ(m->consumer_tag_with_prefix, "ns0:consumer");
  EXPECT_STREQ(m->body_qname, "ns0:lookup");
  EXPECT_EQ(m->request_requires_output_request, 1);
}

TEST_F(SoapReaderTest, AnswersMatchTheirRequests) {
  for (auto [query, answer] :
       {std::pair{"legacy_request.xml", "legacy_response.xml"},
        std::pair{"newer_request.xml", "newer_response.xml"}}) {
    Message request = parse(fixture(query));
    Message response = parse(fixture(answer));
    ASSERT_TRUE(request && response) << oldest_failure().data;
    EXPECT_EQ(response->type, SOAPM_TYPE_RESPONSE);
    EXPECT_EQ(response->response_contains_input_request, 1);
    // Ties the reader to SOAPM_checkConsistency. Both requests ask for their input to be repeated,
    // as the tests above show, so this passes only if the reader has also noticed the repeated
    // input in the answer.
    EXPECT_EQ(SOAPM_checkConsistency(request.get(), response.get()), 1)
        << answer;
  }
}

TEST_F(SoapReaderTest, AnswerKeepsEncodeAndDecodesLetterReferences) {
  Message newer_answer = parse(fixture("newer_response.xml"));
  ASSERT_TRUE(newer_answer);
  // encode is allowed in an answer; the same element in a request is refused, as the malformed
  // cases show.
  EXPECT_STREQ(newer_answer->encode, "base64");
  EXPECT_EQ(SOAPM_hasEncode(newer_answer.get()), 1);

  Message legacy_answer = parse(fixture("legacy_response.xml"));
  ASSERT_TRUE(legacy_answer);
  std::string xml = legacy_answer->xml;
  // The literal is split after the second escape because a hex escape takes all the hex digits
  // that follow it, and the "e" would be read as one more.
  EXPECT_NE(xml.find("J\xc3\xb5"
                     "e Doe"),
            std::string::npos);
  // The references were replaced in the kept text itself, not just in values taken from it.
  EXPECT_EQ(xml.find("&#x"), std::string::npos);
}

TEST_F(SoapReaderTest, FaultsOfBothDialects) {
  Message legacy_fault = parse(fixture("legacy_fault.xml"));
  ASSERT_TRUE(legacy_fault) << oldest_failure().data;
  EXPECT_EQ(SOAPM_isFault(legacy_fault.get()), 1);
  EXPECT_EQ(legacy_fault->rpc_encoded, 1);
  EXPECT_STREQ(legacy_fault->faultcode, "Server.Producer.NotAllowed");
  EXPECT_STREQ(legacy_fault->faultstring, "Query is not permitted");
  EXPECT_STREQ(legacy_fault->faultactor, "actor://SEARCH_FOR_BODY_TAG");
  // Holds the decoded text, not the XML source, where a bare "&" cannot stand outside a CDATA
  // section.
  EXPECT_STREQ(legacy_fault->detail, "no access & no luck");

  Message newer_fault = parse(fixture("newer_fault.xml"));
  ASSERT_TRUE(newer_fault) << oldest_failure().data;
  EXPECT_EQ(newer_fault->rpc_encoded, 0);
  EXPECT_STREQ(newer_fault->faultcode, "Client.InvalidQuery");
  EXPECT_EQ(newer_fault->faultactor, nullptr);
  EXPECT_STREQ(newer_fault->detail, "details here");
}

// ---- Malformed messages and their fault texts ----

// ASCII text as UTF-16LE with its byte order mark.
std::string utf16le(const std::string &ascii) {
  std::string out = "\xff\xfe";
  // Each character is followed by a zero byte, its high half. The braces matter: they make a
  // string of these two characters, where parentheses would mean c copies of the zero byte.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// One text that must be refused, with the oldest error it must leave. Errors queued after that one
// are not looked at.
struct Malformed {
  const char *name;
  std::string text;
  // Empty to skip the comparison of function and reason, as in the row for empty input.
  const char *function;
  const char *reason;
  // Null where the wording is not compared; if the row names a function, some text must still be
  // present.
  const char *data;
};

const char *kInvalid = "invalid soap message";
// Attributes and namespace declarations of one element are counted together. 200 of one and 57 of
// the other make 257 and are refused, while 192 and 64 make 256 and pass in the test of the
// limits.
const char *kTooManyAttributes = "too many attributes in an element";
// Counts the declarations of all open elements, not of one. The refused row has 3 on the envelope,
// 64 on the input element and 128 - 3 - 63 = 62 on its child: 129, one more than allowed.
const char *kTooManyNamespaces = "too many namespace declarations in scope";
// Bounds names times declarations, which the limit on declarations alone leaves open. With 3 + 64
// + 61 = 128 in scope that limit is just met, but an empty p:s element of 6 bytes allows 6 * 16 =
// 96 comparisons and may need up to 128, so 3000 of them use up what the rest of the message
// allows.
const char *kTooMuchLookUp =
    "too much namespace look-up work for the message's size";

// A document type declaration whose entity l9 expands to 10^9 letters.
std::string billion_laughs() {
  // l0 is three letters and each further entity names the one before it ten times, so l1 is 10
  // copies of them, l2 is 100 and l9 is 10^9. The declaration itself stays under one kilobyte.
  std::string dtd = "<!DOCTYPE e:Envelope [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return dtd + "]>";
}

// n elements, each inside the one before.
std::string nested(int n) {
  // In input_with() four elements lie outside these, Envelope, Body, lookup and request, so
  // nested(253) has 257 open at once and passes, and nested(254) is refused.
  std::string open, close;
  for (int i = 0; i < n; ++i) {
    open += "<n>";
    close += "</n>";
  }
  return open + close;
}

// n levels of the start and end tag around content.
std::string chain(int n, const std::string &start, const std::string &end,
                  const std::string &content) {
  std::string out;
  // start and end are whole pieces of text, not names, so a level can carry attributes. With n =
  // 2, start S, end E and content x the result is SSxEE.
  for (int i = 0; i < n; ++i) out += start;
  out += content;
  for (int i = 0; i < n; ++i) out += end;
  return out;
}

std::string times(int n, const std::string &piece) {
  return chain(n, piece, "", "");
}

// n attributes name0="v", name1="v"... written with the given text
// before each name and around each "=", and the given quoted value.
std::string attributes(int n, const std::string &name,
                       const std::string &before = " ",
                       const std::string &around = "",
                       const std::string &value = "\"v\"") {
  std::string out;
  // The number makes each name different; a repeated name is an error in XML and could be reported
  // instead of the count. before has to bring the blank that separates attributes. With "xmlns:n"
  // as name the same loop writes declarations of the prefixes n0, n1 and so on.
  for (int i = 0; i < n; ++i)
    out += before + name + std::to_string(i) + around + "=" + around + value;
  return out;
}

// A query whose input element carries the given attributes and content.
std::string input_with(const std::string &attributes,
                       const std::string &content = "x") {
  // Header and method fit, so a refusal comes from the input element. The attributes are pasted
  // behind the tag's name without a check. One row uses this to close the start tag at once and
  // open a child: its text begins with ">" and ends with "/", and the ">" written here then closes
  // the child.
  return newer(tvn_header(), "<p:lookup><request" + attributes + ">" + content +
                                 "</request></p:lookup>");
}

// Rows of name, text, function, reason and data, built at run time from the helpers above. Two
// kinds of row need a second look. An array must hold as many elements as it announces, and
// 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, just the number of items in that row,
// so the overflow itself has to be noticed. And a service that comes before its producer in the
// header is still checked against it, so the check cannot depend on the order of the elements.
std::vector<Malformed> malformed_cases() {
  // Left open: the rows add the children and the end tag themselves.
  const std::string fault_start = "<e:Fault>";
  return {
      // Envelope, Header and Body
      {"no envelope", "<a/>", "CREATE_FROM_XML", kInvalid,
       "Tag 'Envelope' is missing"},
      {"empty envelope", "<e:Envelope xmlns:e=\"" + kEnv + "\"/>",
       "SEARCH_FOR_ENVELOPE_TAG", kInvalid,
       "'e:Envelope' tag value is missing"},
      {"other encoding style",
       "<e:Envelope xmlns:e=\"" + kEnv +
           "\" e:encodingStyle=\"urn:x\"><e:Body/></e:Envelope>",
       "SEARCH_FOR_ENVELOPE_TAG", kInvalid,
       "Unsupported value of attribute 'encodingStyle'"},
      {"empty body first",
       "<e:Envelope xmlns:e=\"" + kEnv + "\"><e:Body/></e:Envelope>",
       "SEARCH_FOR_HEADER_TAG", kInvalid, "Tag 'e:Body' is empty"},
      {"empty body after header",
       "<e:Envelope xmlns:e=\"" + kEnv + "\"><e:Header/><e:Body/></e:Envelope>",
       "SEARCH_FOR_BODY_TAG", kInvalid, "Tag 'e:Body' is empty"},
      {"no body",
       "<e:Envelope xmlns:e=\"" + kEnv + "\"><e:Header/></e:Envelope>",
       "SEARCH_FOR_BODY_TAG", kInvalid, "Tag 'Body' is missing"},
      {"body without element", newer(tvn_header(), "text"),
       "SEARCH_FOR_BODY_SUB_TAGS", kInvalid,
       "Tag 'Body' has not required sub tag"},
      // Header elements
      {"duplicate id", newer(tvn_header() + tvn("id", "q2"), kLookup),
       "PROCESS_HEADER_SUB_NODE", kInvalid,
       "Header has duplicate tag 'tvn:id'"},
      {"empty consumer", newer("<tvn:consumer/>", kLookup),
       "PROCESS_HEADER_SUB_NODE", kInvalid,
       "Header tag 'tvn:consumer' is empty"},
      {"producer without text", newer(tvn("producer", ""), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "'producer' tag value is missing"},
      {"id only as CDATA", newer(tvn("id", "<![CDATA[q1]]>"), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "'id' tag value is missing"},
      {"legacy service without text", legacy(kavo("servicename", ""), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "'servicename' tag value is missing"},
      {"service of another producer",
       newer(tvn_header("other.lookup"), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Invalid query name 'other.lookup'"},
      {"service with a second dot", newer(tvn_header("demo.look.up"), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Invalid query name 'demo.look.up'"},
      {"service is the producer only", newer(tvn_header("demo."), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Invalid query name 'demo.'"},
      {"service before producer",
       newer(tvn("service", "x.lookup") + tvn("producer", "demo"), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Invalid query name 'x.lookup'"},
      {"clerk too short", newer(tvn("clerk", "1234567890"), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Tag 'clerk' has incorrect value: '1234567890'"},
      {"clerk after a different user id",
       newer(tvn("userId", "EE37702211234") + tvn("clerk", "37702211235"),
             kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Header tags 'clerk' and 'userId' do not match: '37702211235', "
       "'EE37702211234'"},
      {"user id after a different clerk",
       legacy(
           kavo("clerk", "37702211234") + kavo("personcode", "EE37702211234"),
           kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", kInvalid,
       "Header tags 'clerk' and 'personcode' do not match: 'XX37702211234', "
       "'EE37702211234'"},
      {"seal certificate not a certificate",
       newer(tvn("encryptCert", "bm90IGEgY2VydA=="), kLookup),
       "SEARCH_FOR_HEADER_SUB_TAG_VALUE", "cannot get user seal cert", ""},
      // Header against body
      {"no header",
       "<e:Envelope xmlns:e=\"" + kEnv + "\" xmlns:p=\"urn:demo\"><e:Body>" +
           kLookup + "</e:Body></e:Envelope>",
       "CHECK_HEADER_CONSISTENCY", kInvalid, "Tag 'Header' is missing"},
      {"id missing",
       newer(tvn("consumer", "org") + tvn("producer", "demo") +
                 tvn("userId", "u") + tvn("service", "demo.lookup"),
             kLookup),
       "CHECK_HEADER_CONSISTENCY", kInvalid, "Header sub tag 'id' is missing"},
      {"legacy user id missing",
       legacy(kavo("agency", "org") + kavo("registry", "demo"), kLookup),
       "CHECK_HEADER_CONSISTENCY", kInvalid,
       "Header sub tag 'personcode' is missing"},
      {"header elements of another namespace",
       newer(tvn_header(), kLookup, "urn:elsewhere"),
       "CHECK_HEADER_CONSISTENCY", kInvalid,
       "Header sub tag 'consumer' is missing"},
      {"body names another method", newer(tvn_header("demo.other"), kLookup),
       "MATCH_QUERY_NAMES", kInvalid,
       "Query names do not match: 'demo.other', 'lookup'"},
      {"body method is a prefix of the service",
       newer(tvn_header("demo.lookupAll"), kLookup), "MATCH_QUERY_NAMES",
       kInvalid, "Query names do not match: 'demo.lookupAll', 'lookup'"},
      {"encode in a request",
       newer(tvn_header("demo.lookup", tvn("encode", "b")), kLookup),
       "SEARCH_FOR_BODY_SUB_TAGS", kInvalid, "Header tag 'encode' not allowed"},
      {"input element missing",
       newer(tvn_header(), "<p:lookup><other>x</other></p:lookup>"),
       "SEARCH_FOR_INPUT_REQUEST_TAG_ONLY", kInvalid,
       "Tag 'request' is missing"},
      {"legacy input element missing",
       legacy(kavo_header(), "<p:lookup><x>1</x></p:lookup>"),
       "SEARCH_FOR_INPUT_REQUEST_TAG_ONLY", kInvalid, "Tag 'cargo' is missing"},
      // Meta-services and inputs
      {"empty getProducerData", legacy("", "<kavo:getProducerData/>"),
       "SEARCH_FOR_BODY_SUB_TAGS", kInvalid,
       "Tag 'kavo:getProducerData' is empty"},
      {"empty listMethodsResponse", legacy("", "<kavo:listMethodsResponse/>"),
       "SEARCH_FOR_BODY_SUB_TAGS", kInvalid,
       "Tag 'kavo:listMethodsResponse' is empty"},
      {"getProducerData without cargo",
       legacy("", "<kavo:getProducerData><x>1</x></kavo:getProducerData>"),
       "SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG", kInvalid,
       "Tag 'Body' has not required sub tag"},
      {"getProducerData with empty cargo",
       legacy("", "<kavo:getProducerData><cargo/></kavo:getProducerData>"),
       "SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG", kInvalid,
       "Tag 'cargo' is empty"},
      {"getProducerData cargo without text",
       legacy(
           "",
           "<kavo:getProducerData><cargo><x/></cargo></kavo:getProducerData>"),
       "SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG_VALUE", kInvalid,
       "Tag 'cargo' value is missing"},
      {"newer getGroupData request without text",
       newer("", "<tvn:getGroupData><request></request></tvn:getGroupData>"),
       "SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG_VALUE", kInvalid,
       "Tag 'request' value is missing"},
      // Legacy arrays
      {"array with too few items",
       legacy(kavo_header("demo.legacyBatch"),
              "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
              "enc:arrayType=\"xsd:string[3]\"><i>a</i><i>b</i></cargo>"
              "</p:legacyBatch>"),
       "SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS", kInvalid,
       "Array tag 'cargo' has invalid size of items"},
      {"array items without a type",
       legacy(kavo_header("demo.legacyBatch"),
              "<p:legacyBatch><cargo><i>a</i></cargo></p:legacyBatch>"),
       "SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS", kInvalid,
       "Array tag 'cargo' has invalid size of items"},
      {"array type of another namespace",
       legacy(
           kavo_header("demo.legacyBatch"),
           "<p:legacyBatch><cargo xsi:type=\"p:Array\" "
           "enc:arrayType=\"xsd:string[1]\"><i>a</i></cargo></p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has ivalid type attribute value"},
      {"array type too short",
       legacy(
           kavo_header("demo.legacyBatch"),
           "<p:legacyBatch><cargo xsi:type=\"Array\" "
           "enc:arrayType=\"xsd:string[1]\"><i>a</i></cargo></p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has ivalid type attribute value"},
      {"array without arrayType",
       legacy(kavo_header("demo.legacyBatch"),
              "<p:legacyBatch><cargo xsi:type=\"enc:Array\"><i>a</i></cargo>"
              "</p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has not required arrayType attribute"},
      {"arrayType without brackets",
       legacy(
           kavo_header("demo.legacyBatch"),
           "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
           "enc:arrayType=\"xsd:string]1[\"><i>a</i></cargo></p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has invalid arrayType attribute"},
      {"arrayType count not a number",
       legacy(
           kavo_header("demo.legacyBatch"),
           "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
           "enc:arrayType=\"xsd:string[1x]\"><i>a</i></cargo></p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has invalid arrayType attribute value: xsd:string[1x]"},
      {"arrayType count negative",
       legacy(
           kavo_header("demo.legacyBatch"),
           "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
           "enc:arrayType=\"xsd:string[-1]\"><i>a</i></cargo></p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has invalid arrayType attribute value: xsd:string[-1]"},
      {"arrayType count overflows",
       legacy(kavo_header("demo.legacyBatch"),
              "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
              "enc:arrayType=\"xsd:string[4294967297]\"><i>a</i></cargo>"
              "</p:legacyBatch>"),
       "CHECK_STRING_ARRAY_SIZE", kInvalid,
       "Tag 'cargo' has invalid arrayType attribute value: "
       "xsd:string[4294967297]"},
      {"empty array announcing items",
       legacy(kavo_header("demo.legacyBatch"),
              "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
              "enc:arrayType=\"xsd:string[2]\"/></p:legacyBatch>"),
       "SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG", kInvalid,
       "Tag 'cargo' is empty"},
      // Faults
      {"empty fault", legacy("", "<e:Fault/>"), "SEARCH_FOR_BODY_SUB_TAGS",
       kInvalid, "Tag 'e:Fault' is empty"},
      {"fault without faultstring",
       newer("", fault_start + "<faultcode>c</faultcode></e:Fault>"),
       "SEARCH_FOR_FAULT_SUB_TAGS", kInvalid, "Tag 'faultstring' is missing"},
      {"empty faultcode", newer("", fault_start + "<faultcode/></e:Fault>"),
       "PROCESS_FAULT_NODE", kInvalid, "Tag 'faultcode' is empty"},
      {"duplicate faultcode",
       newer("",
             fault_start +
                 "<faultcode>a</faultcode><faultcode>b</faultcode></e:Fault>"),
       "PROCESS_FAULT_NODE", kInvalid,
       "Fault message has duplicate tag 'faultcode'"},
      {"faultcode without text",
       newer("", fault_start + "<faultcode><x>c</x></faultcode></e:Fault>"),
       "SEARCH_FOR_FAULT_SUB_TAG_VALUE", kInvalid,
       "Tag 'faultcode' value is missing"},
      {"faultstring holding a detail element",
       legacy("", fault_start +
                      "<faultcode>c</faultcode><faultstring><enc:string>s"
                      "</enc:string></faultstring></e:Fault>"),
       "SEARCH_FOR_FAULT_SUB_TAG_VALUE", kInvalid,
       "Tag 'faultstring' contains XML element"},
      // Not XML, or not namespace-well-formed
      {"unbound prefix", newer(tvn_header(), "<x:lookup/>"), "CREATE_FROM_XML",
       kInvalid, nullptr},
      {"mismatched tags", "<e:Envelope xmlns:e=\"" + kEnv + "\"><a></b>",
       "CREATE_FROM_XML", kInvalid, nullptr},
      {"empty input", "", "", "", nullptr},
      // Declared encodings other than UTF-8, US-ASCII and ISO-8859-n
      {"declared UTF-7",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" +
           newer(tvn_header(), kLookup),
       "CREATE_FROM_XML", kInvalid,
       "Unsupported document encoding 'UTF-7' (UTF-8, US-ASCII and "
       "ISO-8859-1 to -15 are read)"},
      {"declared UTF-16 in single quotes",
       "<?xml version='1.0' encoding = 'utf-16'?>" +
           newer(tvn_header(), kLookup),
       "CREATE_FROM_XML", kInvalid,
       "Unsupported document encoding 'utf-16' (UTF-8, US-ASCII and "
       "ISO-8859-1 to -15 are read)"},
      {"declared EBCDIC",
       "<?xml version=\"1.0\" encoding=\"IBM037\" standalone=\"yes\"?>" +
           newer(tvn_header(), kLookup),
       "CREATE_FROM_XML", kInvalid,
       "Unsupported document encoding 'IBM037' (UTF-8, US-ASCII and "
       "ISO-8859-1 to -15 are read)"},
      {"an ISO-8859 part that does not exist",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-16\"?>" +
           newer(tvn_header(), kLookup),
       "CREATE_FROM_XML", kInvalid,
       "Unsupported document encoding 'ISO-8859-16' (UTF-8, US-ASCII and "
       "ISO-8859-1 to -15 are read)"},
      {"written in UTF-16", utf16le("<?xml version=\"1.0\"?><a/>"),
       "CREATE_FROM_XML", kInvalid,
       "Unsupported document encoding (not an 8-bit encoding)"},
      // Entities that expand to gigabytes in an attribute of the first
      // element, which libxml2 reads before it hands out any node.
      {"a document type declaration",
       "<?xml version=\"1.0\"?>\n<!-- c -->" + billion_laughs() +
           "<e:Envelope xmlns:e=\"" + kEnv + "\" a=\"&l9;\"/>",
       "CREATE_FROM_XML", kInvalid,
       "A SOAP message must not contain a document type declaration"},
      // Elements that libxml2 would read at quadratic cost (the envelope
      // declares three namespaces)
      {"one attribute over the limit",
       input_with(attributes(SOAPR_MAX_ATTRIBUTES + 1, "a")), "CREATE_FROM_XML",
       kTooManyAttributes,
       "Element 'request' has more than 256 attributes and namespace "
       "declarations"},
      {"one namespace declaration over the limit",
       input_with(attributes(SOAPR_MAX_ATTRIBUTES + 1, "xmlns:n")),
       "CREATE_FROM_XML", kTooManyAttributes,
       "Element 'request' has more than 256 attributes and namespace "
       "declarations"},
      {"attributes and declarations together over the limit",
       input_with(attributes(200, "a") + attributes(57, "xmlns:n")),
       "CREATE_FROM_XML", kTooManyAttributes,
       "Element 'request' has more than 256 attributes and namespace "
       "declarations"},
      {"over the limit on lines of their own, blanks around each =",
       input_with(attributes(SOAPR_MAX_ATTRIBUTES + 1, "a", "\r\n\t", " \n")),
       "CREATE_FROM_XML", kTooManyAttributes,
       "Element 'request' has more than 256 attributes and namespace "
       "declarations"},
      {"over the limit with brackets and the other quote in the values",
       input_with(
           attributes(SOAPR_MAX_ATTRIBUTES + 1, "a", " ", "", "'>\"/>'")),
       "CREATE_FROM_XML", kTooManyAttributes,
       "Element 'request' has more than 256 attributes and namespace "
       "declarations"},
      {"over the limit on an element whose name is not plain",
       input_with("><x\xc3\xb5" + attributes(SOAPR_MAX_ATTRIBUTES + 1, "a") +
                  "/"),
       "CREATE_FROM_XML", kTooManyAttributes,
       "Element '(not a name)' has more than 256 attributes and namespace "
       "declarations"},
      {"one namespace declaration in scope over the limit",
       input_with(
           attributes(64, "xmlns:n"),
           "<c" +
               attributes(SOAPR_MAX_NAMESPACES_IN_SCOPE - 3 - 63, "xmlns:m") +
               "/>"),
       "CREATE_FROM_XML", kTooManyNamespaces,
       "Element 'c' has more than 128 namespace declarations in scope"},
      // Short names that libxml2 looks up among all 128 declarations in
      // scope (the envelope declares three)
      {"empty prefixed siblings below 128 declarations",
       input_with(attributes(64, "xmlns:n"), "<c" + attributes(61, "xmlns:m") +
                                                 ">" + times(3000, "<p:s/>") +
                                                 "</c>"),
       "CREATE_FROM_XML", kTooMuchLookUp,
       "Namespace look-ups at element 'p:s' (128 declarations in scope) cost "
       "more than 16 comparisons per byte of the message"},
      {"short prefixed attributes below 128 declarations",
       input_with(attributes(64, "xmlns:n"),
                  "<c" + attributes(61, "xmlns:m") + ">" +
                      times(3000, "<s p:a=\"1\" p:b=\"2\"/>") + "</c>"),
       "CREATE_FROM_XML", kTooMuchLookUp,
       "Namespace look-ups at element 's' (128 declarations in scope) cost "
       "more than 16 comparisons per byte of the message"},
      {"one element deeper than the limit", input_with("", nested(254)),
       "CREATE_FROM_XML", kInvalid, "Excessive depth in document: 256"},
      {"nested deeper than 256 elements",
       newer(tvn_header(),
             "<p:lookup><request>" + nested(300) + "</request></p:lookup>"),
       "CREATE_FROM_XML", kInvalid, "Excessive depth in document: 256"},
  };
}

TEST_F(SoapReaderTest, MalformedMessagesAndTheirFaultTexts) {
  for (const Malformed &c : malformed_cases()) {
    ERR_clear_error();
    Message m = parse(c.text);
    // EXPECT, not ASSERT: a row that fails must not keep the rest of the table from running.
    EXPECT_FALSE(m) << c.name;
    Failure f = oldest_failure();
    if (*c.function) {
      EXPECT_EQ(f.function, c.function) << c.name;
      EXPECT_EQ(f.reason, c.reason) << c.name;
    }
    if (c.data) {
      EXPECT_EQ(f.data, c.data) << c.name;
    } else if (*c.function) {
      EXPECT_FALSE(f.data.empty()) << c.name << ": libxml2's message";
    }
  }
}

// What the limits on attributes and namespace declarations let through:
// elements at the limits, declarations that do not add up across siblings
// or once their element is closed, and what only looks like attributes in
// text, comments, CDATA sections, processing instructions and values.
TEST_F(SoapReaderTest, AttributeLimitsAndWhatIsNotCounted) {
  // The envelope declares three namespaces; the input element is at depth 3.
  const int in_scope_left = SOAPR_MAX_NAMESPACES_IN_SCOPE - 3;
  // As an element this is refused. Below it stands in a comment, a CDATA section and a processing
  // instruction, where a count that looked for equals signs without following the XML would go
  // wrong.
  const std::string over =
      "<x" + attributes(SOAPR_MAX_ATTRIBUTES + 1, "a") + "/>";
  // A start tag only; the cases close it. Three siblings with 64 declarations each would make 3 +
  // 192 = 195 if they added up, so the count has to fall again at each end tag and, for an empty
  // element, at the end of its only tag.
  const std::string declaring = "<c" + attributes(64, "xmlns:n") + ">";
  // The deep cases use the full depth: chain(252) with one level inside, or a w element around
  // chain(251) with one level inside, is 253 levels, as many as nested(253). They must pass in
  // spite of the limit on look-up work.
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"attributes at the limit",
       input_with(attributes(SOAPR_MAX_ATTRIBUTES, "a"))},
      {"attributes and declarations at the limit",
       input_with(attributes(192, "a") + attributes(64, "xmlns:n"))},
      {"at the limit on lines of their own, blanks around each =",
       input_with(attributes(SOAPR_MAX_ATTRIBUTES, "a", "\r\n\t", " \n"))},
      {"declarations in scope at the limit",
       input_with(attributes(64, "xmlns:n"),
                  "<c" + attributes(in_scope_left - 64, "xmlns:m") + "/>")},
      {"declarations of siblings do not add up",
       input_with("", "<c" + attributes(64, "xmlns:n") + "/>" + declaring +
                          "y</c>" + declaring + "y</c>")},
      {"declarations leave scope with their element",
       input_with("", declaring + "<d/></c>" + declaring + "<e" +
                          attributes(in_scope_left - 64, "xmlns:m") +
                          "/></c>")},
      // What toolkits write: rows with one attribute per column (database
      // exports), and a root declaring every namespace of its schema
      {"rows of 65 attributes",
       input_with("", times(50, "<row" + attributes(65, "c") + "/>"))},
      {"rows of 120 attributes",
       input_with("", times(50, "<row" + attributes(120, "c") + "/>"))},
      {"rows of 250 attributes",
       input_with("", times(50, "<row" + attributes(250, "c") + "/>"))},
      {"a root declaring 70 namespaces",
       input_with("",
                  "<j:root" + attributes(70, "xmlns:j", " ", "", "\"urn:j\"") +
                      " xmlns:j=\"urn:j\">" +
                      times(200, "<j0:item><j69:name>n</j69:name></j0:item>") +
                      "</j:root>")},
      // Names far below their declaration: a tree builder walks up to it,
      // the parser does not
      {"prefixed names deep below their declaration",
       input_with("", chain(252, "<n>", "</n>", times(300, "<p:s/>")))},
      {"prefixed attributes deep below their declaration",
       input_with("", chain(252, "<n>", "</n>",
                            times(8, "<s" + attributes(64, "p:a") + "/>")))},
      {"names under a default namespace deep below it, past prefixed "
       "ancestors",
       input_with("", "<w xmlns=\"urn:w\">" +
                          chain(251, "<p:n>", "</p:n>", times(300, "<s/>")) +
                          "</w>")},
      {"over the limit in a comment", input_with("", "<!--" + over + "-->")},
      {"over the limit in a CDATA section",
       input_with("", "<![CDATA[" + over + "]]>")},
      {"over the limit in a processing instruction",
       "<?xml version=\"1.0\"?><?pi " + over + "?>" + input_with("")},
      {"equals signs in the text",
       input_with("", "a=b c=\"d\" " + attributes(100, "e", " ", "", "f"))},
      {"equals signs, > and the other quote in values",
       input_with(" a='" + attributes(100, "b") + " >' c=\"'=>'\"")},
      {"nesting at the depth limit", input_with("", nested(253))},
      // Deep, but libxml2 finds each prefix on a near ancestor
      {"a few prefixed names at the depth limit",
       input_with("", chain(252, "<n>", "</n>",
                            "<p:s p:a=\"1\"/><p:s/><s xml:lang=\"et\"/>"))},
      {"every element and attribute prefixed, at the depth limit",
       input_with("", chain(252, "<p:n p:a=\"1\" xml:lang=\"et\">", "</p:n>",
                            "<p:s/>"))},
      {"under a default namespace, at the depth limit",
       input_with("", "<w xmlns=\"urn:w\">" +
                          chain(251, "<n>", "</n>", "<s/><s/>") + "</w>")},
      {"many prefixed attributes at a usual depth",
       input_with("", times(2000, "<p:s p:a=\"1\" p:b=\"2\"/>"))},
  };
  for (const Case &c : cases) {
    ERR_clear_error();
    Message m = parse(c.text);
    EXPECT_TRUE(m) << c.name << ": " << oldest_failure().data;
  }
}

// ---- Cost linear in the size ----

// Bytes libxml2 asks its allocator for while a case is read: one pass over
// the text asks for a few times its size, whatever the shape.
size_t g_xml_bytes = 0;

// Adds up what is asked for and subtracts nothing on a free, so the total measures work, not the
// peak. The counter is a plain global: the counted parsing has to stay on one thread.
void *counting_malloc(size_t n) {
  g_xml_bytes += n;
  return malloc(n);
}

void *counting_realloc(void *p, size_t n) {
  // The whole new size is added, as the block may be copied. A buffer that doubles up to 16 MiB
  // adds 16 + 8 + 4 and so on, under 32 MiB, while one grown by fixed steps adds a sum that rises
  // with the square of its size.
  g_xml_bytes += n;
  return realloc(p, n);
}

char *counting_strdup(const char *s) {
  // strdup does not go through counting_malloc, so its bytes, terminator included, are added here.
  g_xml_bytes += strlen(s) + 1;
  return strdup(s);
}

// libxml2's allocator counts while this lives; the functions are the C
// library's either way, so blocks may change hands.
class CountedXmlAllocations {
 public:
  CountedXmlAllocations() {
    // The functions in force must be read before they are replaced, or the destructor could not
    // put them back.
    xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
    xmlMemSetup(free, counting_malloc, counting_realloc, counting_strdup);
    // Each object starts the shared counter from zero, so two of them must not live at once.
    g_xml_bytes = 0;
  }
  ~CountedXmlAllocations() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
  size_t bytes() const { return g_xml_bytes; }

 private:
  xmlFreeFunc free_ = nullptr;
  xmlMallocFunc malloc_ = nullptr;
  xmlReallocFunc realloc_ = nullptr;
  xmlStrdupFunc strdup_ = nullptr;
};

// The result has at least size bytes and less than one piece more, and the reserve covers that, so
// the text is not moved while it grows. 12 MiB in pieces of 11 bytes takes 1143902 copies and ends
// 10 bytes over. piece must not be empty, or the loop would not end.
std::string repeated(const std::string &piece, size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

// Constructs of 16 MiB with '>' inside and of 12 MiB without are read,
// with memory in proportion to the text.  libxml2's push parser, fed 512
// bytes at a time, started such a construct again at every chunk that
// brought a '>', and grew its buffer for one past 10 MB by a fixed step:
// its CPU time grew with the square of the construct, and these cases took
// it longer than the test's time-out (each '>' case alone, over four
// minutes) where one pass takes seconds.
TEST_F(SoapReaderTest, LongConstructsAreReadInOnePass) {
  const size_t kMiB = size_t{1} << 20;
  // Made one at a time: together they would be 130 MiB.
  auto gt_pairs = [&] { return repeated("x>", 16 * kMiB); };
  // No '>' in it: these cases are about the length alone.
  auto words = [&] { return repeated("plain text ", 12 * kMiB); };
  struct Case {
    const char *name;
    std::function<std::string()> text;
  } cases[] = {
      {"a value of '>'",
       [&] {
         return input_with(" a=\"" + std::string(16 * kMiB, '>') + "\"");
       }},
      {"a comment of \"x>\"",
       [&] { return input_with("", "<!--" + gt_pairs() + "-->"); }},
      {"a processing instruction of \"x>\"",
       [&] { return input_with("", "<?pi " + gt_pairs() + "?>"); }},
      {"a CDATA section of \"x>\"",
       [&] { return input_with("", "<![CDATA[" + gt_pairs() + "]]>"); }},
      {"a value with a '>' every 1001 bytes",
       [&] {
         return input_with(" a=\"" +
                           repeated(std::string(1000, 'v') + ">", 16 * kMiB) +
                           "\"");
       }},
      {"a comment of 12 MiB",
       [&] { return input_with("", "<!--" + words() + "-->"); }},
      {"a CDATA section of 12 MiB",
       [&] { return input_with("", "<![CDATA[" + words() + "]]>"); }},
      {"a processing instruction of 12 MiB",
       [&] { return input_with("", "<?pi " + words() + "?>"); }},
      {"a value of 12 MiB",
       [&] { return input_with(" a=\"" + words() + "\""); }},
  };
  for (const Case &c : cases) {
    ERR_clear_error();
    const std::string text = c.text();
    size_t asked;
    {
      // Declared before m, so m is destroyed first and the old functions return only after the
      // record is gone.
      CountedXmlAllocations counted;
      Message m = parse(text);
      asked = counted.bytes();
      EXPECT_TRUE(m) << c.name << ": " << oldest_failure().data;
    }
    // 16 MiB of text may ask for 128 MiB in all. That leaves room for several buffers that double
    // as they fill, at about twice the text each, yet not for one that grows by small fixed steps.
    EXPECT_LT(asked, 8 * text.size()) << c.name;
  }
}

// The encodings whose conversion by libxml2 the system relies on are read,
// whatever case the declaration writes them in.
TEST_F(SoapReaderTest, DeclaredEncodingsThatAreRead) {
  // Plain ASCII, so its bytes mean the same in each of the encodings listed and only the
  // declaration differs from case to case.
  const std::string body = newer(tvn_header(), kLookup);
  for (const char *decl : {
           "",
           "<?xml version=\"1.0\"?>",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
           "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>",
           "<?xml version='1.0' encoding='US-ASCII'?>",
           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
           "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?>",
       }) {
    Message m = parse(decl + body);
    EXPECT_TRUE(m) << decl << ": " << oldest_failure().data;
  }
}

// A value in a declared 8-bit encoding is read in UTF-8, wherever in the
// text it is.
TEST_F(SoapReaderTest, DeclaredLatin1ValueIsReadInUtf8) {
  // First near the start, then behind 100000 bytes of comment, so the conversion has to hold for
  // text far into the message, not only for its beginning.
  for (size_t padding : {size_t{0}, size_t{100000}}) {
    Message m =
        parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
              legacy(kavo_header("demo.getProducerData"),
                     "<!--" + std::string(padding, 'c') +
                         "--><kavo:getProducerData><cargo>K\xf5rts</cargo>"
                         "</kavo:getProducerData>"));
    ASSERT_TRUE(m) << padding << ": " << oldest_failure().data;
    // The letter is the single byte F5 in ISO-8859-1 and the pair C3 B5 in UTF-8. value holds the
    // text of this meta-service's input.
    EXPECT_STREQ(m->value, "K\xc3\xb5rts") << padding;
  }
}

// ---- Meta-services and logOnly ----

TEST_F(SoapReaderTest, MetaServicesNeedNoHeaderAndNameTheQuery) {
  // The query name is made from the body's element, not the header. listMethods and testSystem get
  // "system." in front, the other meta-services here the dialect's own prefix, and a Response
  // ending is dropped and makes the type 2. A service in the header gives way: demo.lookup is
  // replaced by tvn.listProducers. getState is different: with a producer's header it keeps the
  // header's name, demo.getState.
  struct Case {
    const char *name;
    std::string text;
    int type;
    const char *query_name;
  } cases[] = {
      {"empty legacy listMethods", legacy("", "<kavo:listMethods/>"), 1,
       "system.listMethods"},
      {"newer listProducers replaces the header service",
       newer(tvn("service", "demo.lookup"), "<tvn:listProducers/>"), 1,
       "tvn.listProducers"},
      {"legacy getProducerData",
       legacy("",
              "<kavo:getProducerData><cargo>demo"
              "</cargo></kavo:getProducerData>"),
       1, "kavo.getProducerData"},
      {"empty asyncNext input",
       newer("", "<tvn:asyncNext><request/></tvn:asyncNext>"), 1,
       "tvn.asyncNext"},
      {"asyncLast input without text",
       legacy("", "<kavo:asyncLast><cargo></cargo></kavo:asyncLast>"), 1,
       "kavo.asyncLast"},
      {"testSystemResponse", newer("", "<tvn:testSystemResponse/>"), 2,
       "system.testSystem"},
      {"getState of a producer in the dialect namespace",
       newer(tvn_header("demo.getState"), "<tvn:getState/>"), 1,
       "demo.getState"},
  };
  for (const Case &c : cases) {
    ERR_clear_error();
    Message m = parse(c.text);
    ASSERT_TRUE(m) << c.name << ": " << oldest_failure().data;
    EXPECT_EQ(m->type, c.type) << c.name;
    EXPECT_STREQ(m->query_name, c.query_name) << c.name;
  }
}

TEST_F(SoapReaderTest, ListMethodsAnswerCarriesTheMethods) {
  // The array announces 3 and has three elements, one of them empty. The empty one counts towards
  // the announced size but is not put on the list, so 2 remain and index 1 is the third element.
  Message m = parse(
      legacy("",
             "<kavo:listMethodsResponse><cargo xsi:type=\"enc:Array\" "
             "enc:arrayType=\"xsd:string[3]\"><i>demo.a</i><i/><i>demo.b</i>"
             "</cargo></kavo:listMethodsResponse>"));
  ASSERT_TRUE(m) << oldest_failure().data;
  ASSERT_EQ(sk_OPENSSL_STRING_num(m->string_array), 2);
  EXPECT_STREQ(sk_OPENSSL_STRING_value(m->string_array, 1), "demo.b");

  Message n = parse(
      newer("",
            "<tvn:listMethodsResponse><response><item>demo.a</item><item>demo.b"
            "</item></response></tvn:listMethodsResponse>"));
  ASSERT_TRUE(n) << oldest_failure().data;
  EXPECT_EQ(sk_OPENSSL_STRING_num(n->string_array), 2);
}

// The items are kept in one block that grows as they come: a list far past
// its first room keeps every item whole and in order, entity and character
// references decoded, and the record frees the items with itself even when
// a caller has added its own.
TEST_F(SoapReaderTest, LongArrayKeepsEveryItem) {
  constexpr int kItems = 30000;  // about 400 KB of item text
  auto item = [](int i) {
    char text[32];
    // Six digits make each item 18 characters, so the buffer of 32 has room, and the number shows
    // the position the item must have.
    snprintf(text, sizeof text, "demo.method-%06d", i);
    return std::string(text);
  };
  std::string items;
  for (int i = 0; i < kItems; ++i) items += "<i>" + item(i) + "</i>";
  // One item with both kinds of reference and one empty. The empty one is announced, hence kItems
  // + 2, but not kept, hence kItems + 1 on the list.
  items += "<i>K&#xf5;rts &amp; Co</i><i/>";
  Message m = parse(legacy(kavo_header("demo.legacyBatch"),
                           "<p:legacyBatch><cargo xsi:type=\"enc:Array\" "
                           "enc:arrayType=\"xsd:string[" +
                               std::to_string(kItems + 2) + "]\">" + items +
                               "</cargo></p:legacyBatch>"));
  ASSERT_TRUE(m) << oldest_failure().data;
  ASSERT_EQ(sk_OPENSSL_STRING_num(m->string_array), kItems + 1);
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(sk_OPENSSL_STRING_value(m->string_array, i), item(i)) << i;
  EXPECT_STREQ(sk_OPENSSL_STRING_value(m->string_array, kItems),
               "K\xc3\xb5rts & Co");

  ASSERT_GT(sk_OPENSSL_STRING_push(m->string_array, OPENSSL_strdup("own")), 0);
  // Takes the first item off the list. It points into the block, which the record must still free
  // as a whole, so it must not be freed here. The next step puts a separate string in front, so
  // the record cannot find the block by the list's first entry.
  char *first = sk_OPENSSL_STRING_shift(m->string_array);
  ASSERT_GT(
      sk_OPENSSL_STRING_unshift(m->string_array, OPENSSL_strdup("own too")), 0);
  EXPECT_EQ(std::string(first), item(0));
}

// The dialect's own logOnly name is not producer-qualified; it must pass
// whatever the length of the producer name.
TEST_F(SoapReaderTest, LogOnlyRequestsOfAnyProducer) {
  // The names are shorter than "tvn", as long as it, longer, and longer than all of "tvn.logOnly"
  // (23 bytes against 11). With "abc" the dot falls where a producer-qualified name would have it;
  // with the last one a comparison over the producer's length would run past the service's end.
  for (const char *producer : {"p", "abc", "demo", "producer-with-long-name"}) {
    std::string p = producer;
    Message n = parse(newer(tvn("consumer", "org") + tvn("producer", p) +
                                tvn("userId", "u") + tvn("id", "q") +
                                tvn("service", "tvn.logOnly"),
                            "<tvn:logOnly><request>x</request></tvn:logOnly>"));
    ASSERT_TRUE(n) << p << ": " << oldest_failure().data;
    EXPECT_STREQ(n->query_name, "tvn.logOnly");
    EXPECT_STREQ(n->receiver, producer);

    // The legacy answer has just two header elements and an empty body element, and is still
    // accepted. Its Response ending makes it a response.
    Message l =
        parse(legacy(kavo("registry", p) + kavo("servicename", "kavo.logOnly"),
                     "<kavo:logOnlyResponse/>"));
    ASSERT_TRUE(l) << p << ": " << oldest_failure().data;
    EXPECT_EQ(l->type, SOAPM_TYPE_RESPONSE);
    EXPECT_STREQ(l->query_name, "kavo.logOnly");
  }
}

// A body element outside the dialect namespace is matched against the
// header's service; a service name shorter than the producer name must be
// rejected without reading past it.
TEST_F(SoapReaderTest, ShortServiceNameAgainstLongProducer) {
  // "tvn.logOnly" has 11 bytes and "producer-long" 13, so nothing is left behind the producer name
  // to compare. The same service passes in the test above; the difference is the prefix p, bound
  // to urn:demo, which makes this element an ordinary method.
  Message m = parse(newer(
      tvn("consumer", "org") + tvn("producer", "producer-long") +
          tvn("userId", "u") + tvn("id", "q") + tvn("service", "tvn.logOnly"),
      "<p:logOnly><request>x</request></p:logOnly>"));
  EXPECT_FALSE(m);
  Failure f = oldest_failure();
  EXPECT_EQ(f.function, "MATCH_QUERY_NAMES");
  EXPECT_EQ(f.data, "Query names do not match: 'tvn.logOnly', 'logOnly'");
}

// ---- Header details ----

TEST_F(SoapReaderTest, ClerkBecomesTheUserId) {
  Message m = parse(legacy(
      kavo("agency", "org") + kavo("registry", "demo") +
          kavo("clerk", "37702211234") + kavo("personcode", "XX37702211234") +
          kavo("id", "q") + kavo("servicename", "demo.lookup"),
      "<p:lookup><cargo>x</cargo></p:lookup>"));
  ASSERT_TRUE(m) << oldest_failure().data;
  // A clerk's number is stored with "XX" in front: 37702211234 becomes XX37702211234 and matches
  // the personcode. A personcode of EE37702211234 after the same clerk is refused among the
  // malformed cases.
  EXPECT_STREQ(m->user_id, "XX37702211234");
  // When both elements are there, the tag kept is the user id's; with a clerk alone, below, it is
  // the clerk's.
  EXPECT_STREQ(m->user_id_tag_with_prefix, "kavo:personcode");

  Message only_clerk =
      parse(newer(tvn("consumer", "org") + tvn("producer", "demo") +
                      tvn("clerk", "37702211234") + tvn("id", "q") +
                      tvn("service", "demo.lookup"),
                  kLookup));
  ASSERT_TRUE(only_clerk) << oldest_failure().data;
  EXPECT_STREQ(only_clerk->user_id, "XX37702211234");
  EXPECT_STREQ(only_clerk->user_id_tag_with_prefix, "tvn:clerk");
}

TEST_F(SoapReaderTest, MarkersAsyncAndSplitValues) {
  Message m = parse(newer(
      tvn("consumer", "org") + tvn("producer", "demo") + tvn("userId", "u") +
          "<tvn:id>q<!-- split -->1</tvn:id>" +
          tvn("service", "demo.lookup.v3") + tvn("async", " true ") +
          "<tvn:encrypt/>" + tvn("encrypted", "") + tvn("encryptedCert", "yes"),
      kLookup));
  ASSERT_TRUE(m) << oldest_failure().data;
  // The comment splits the text into two nodes, and only the first is taken: "q", not "q1".
  EXPECT_STREQ(m->query_id, "q");
  EXPECT_EQ(m->async, 1);
  // For these three the element's presence sets the flag: one is empty, one has empty text and one
  // says "yes".
  EXPECT_EQ(m->encrypt, 1);
  EXPECT_EQ(m->encrypted, 1);
  EXPECT_EQ(m->encryptedCert, 1);
  EXPECT_EQ(m->issue, nullptr);
}

TEST_F(SoapReaderTest, SecondNewerNamespaceIsKept) {
  Message m = parse(newer(tvn_header(), kLookup, SOAP_NS_TVN_2));
  ASSERT_TRUE(m) << oldest_failure().data;
  EXPECT_EQ(m->xmlns, SOAP_NS_TVN_2);
  EXPECT_EQ(m->rpc_encoded, 0);
}

TEST_F(SoapReaderTest, KavoHeaderWithoutEncodingStyleIsLegacy) {
  // No encodingStyle here: the namespace of the header elements alone makes the message legacy.
  std::string text = "<e:Envelope xmlns:e=\"" + kEnv + "\" xmlns:kavo=\"" +
                     SOAP_NS_KAVO + "\" xmlns:p=\"urn:demo\"><e:Header>" +
                     kavo_header() +
                     "</e:Header><e:Body><p:lookup><cargo>x"
                     "</cargo></p:lookup></e:Body></e:Envelope>";
  Message m = parse(text);
  ASSERT_TRUE(m) << oldest_failure().data;
  EXPECT_EQ(m->rpc_encoded, 1);
  EXPECT_EQ(m->xmlns, SOAP_NS_KAVO);
}

TEST_F(SoapReaderTest, TextBeforeTheFirstTagIsSkipped) {
  std::string body = newer(tvn_header(), kLookup);
  // A UTF-8 byte order mark, a blank and a line end; the kept text starts at the first "<", so the
  // record does not hold them.
  Message m = parse("\xef\xbb\xbf \r\n" + body);
  ASSERT_TRUE(m) << oldest_failure().data;
  EXPECT_EQ(m->xml, body);
}

TEST_F(SoapReaderTest, DetailIsKeptOnlyInItsWrapper) {
  // The fault is accepted and only its detail is dropped: text directly inside the detail element
  // is not kept.
  Message bare = parse(
      newer("",
            "<e:Fault><faultcode>c</faultcode><faultstring>s</faultstring>"
            "<detail>plain</detail></e:Fault>"));
  ASSERT_TRUE(bare) << oldest_failure().data;
  EXPECT_EQ(bare->detail, nullptr);
}

// Up to the size the callers let through: libxml2's own cap on one text
// node (10 MB) is not ours.
TEST_F(SoapReaderTest, LargeValueIsReadWhole) {
  // The second size is 12 * 2^20 = 12582912 bytes, past the 10 MB cap; the first lies well below
  // it.
  for (size_t size : {size_t{300000}, size_t{12} << 20}) {
    std::string value(size, 'v');
    Message m = parse(legacy("", "<kavo:getProducerData><cargo>" + value +
                                     "</cargo></kavo:getProducerData>"));
    ASSERT_TRUE(m) << size << ": " << oldest_failure().data;
    // A plain comparison in EXPECT_TRUE keeps a failure from printing megabytes of both strings.
    EXPECT_TRUE(m->value == value) << size;
  }
}

TEST_F(SoapReaderTest, TagNames) {
  EXPECT_STREQ(SOAPR_tagName(1, SOAPR_TAG_CONSUMER), "agency");
  EXPECT_STREQ(SOAPR_tagName(0, SOAPR_TAG_CONSUMER), "consumer");
  EXPECT_STREQ(SOAPR_tagName(1, SOAPR_TAG_ENCODE), "transcode");
  EXPECT_STREQ(SOAPR_tagName(0, SOAPR_TAG_ENCRYPTED_CERT), "encryptedCert");
  // 3 is no tag id, and the answer is still a string, so a caller can print it.
  EXPECT_STREQ(SOAPR_tagName(0, 3), "unknown tag");
}

// ---- Character references ----

std::string decoded(const std::string &text) {
  // An exact copy on the heap without a terminator, so a read past the given size leaves the block
  // and a sanitizer can see it. The data() of an empty vector may be null, hence the "" passed in
  // that case.
  std::vector<char> exact(text.begin(), text.end());
  char *out =
      SOAPR_decodeCharRefs(exact.empty() ? "" : exact.data(), exact.size());
  std::string result = out ? out : "<null>";
  OPENSSL_free(out);
  return result;
}

TEST_F(SoapReaderTest, CharacterReferencesOfTheEightLetters) {
  // A reference is replaced when it has a small x, at most four characters before the semicolon
  // and one of the eight codes, its hex digits in either case; the rest is copied as it stands.
  // 00f5 has four characters and is decoded, 000f5 has five and is not. The shortest reference has
  // six bytes and becomes two, so the result does not outgrow the input.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"J&#xf5;e",
       "J\xc3\xb5"
       "e"},
      {"&#xC4;&#xd5;&#xD6;&#xdc;&#xe4;&#xF6;&#xfc;",
       "\xc3\x84\xc3\x95\xc3\x96\xc3\x9c\xc3\xa4\xc3\xb6\xc3\xbc"},
      {"&#x00f5;", "\xc3\xb5"},
      {"&#x f5;", "\xc3\xb5"},     // read the way strtoul reads
      {"&#x0xf5;", "\xc3\xb5"},    // "0x" prefix too
      {"&#Xf5;", "&#Xf5;"},        // capital X is not a reference here
      {"&#xf5", "&#xf5"},          // no semicolon
      {"&#x000f5;", "&#x000f5;"},  // five digits
      {"&#x;", "&#x;"},
      {"&#xe9;", "&#xe9;"},  // not one of the eight
      {"&#245;", "&#245;"},  // decimal references stay
      {"a&#x", "a&#x"},      // ends inside a reference
      {"&#xf", "&#xf"},
      {"&#xf5;&", "\xc3\xb5&"},
      {"&amp;&#xfc;", "&amp;\xc3\xbc"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
}

}  // namespace
