/*
 * Exercises the functions that splice seal markers into a SOAP message, replace its consumer,
 * build an asynchronous acknowledgement from a request, and find the byte offset of a tag. Texts
 * come from fixture files or from the builders newer() and legacy(); parse() turns them into
 * messages, and the edited xml is then parsed again or compared byte for byte with an expected
 * text. Failure cases also check that the message is left as it was. They read the OpenSSL error
 * queue through oldest_failure(), so an earlier entry has to be cleared before the next failure is
 * checked.
 */
#include "proxylib/soap/soap_edit.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <vector>

#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"
#include "tests/proxylib/soap/soap_test_support.h"

namespace {

using kavo::test::soap::Failure;
using kavo::test::soap::fixture;
using kavo::test::soap::kEnc;
using kavo::test::soap::kEnv;
using kavo::test::soap::Message;
using kavo::test::soap::oldest_failure;
using kavo::test::soap::parse;

// The search resumes behind the inserted text. This matters where the new text contains the old
// one: turning "p:lookup" into "p:lookupResponse" would otherwise match the same place for ever.
// An empty search text would never end either, so callers must not pass one.
std::string replace_all(std::string text, const std::string &from,
                        const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Moves on by one byte after each hit, so overlapping hits count too: "aa" occurs twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

const std::string kXsi = "http://www.w3.org/2001/XMLSchema-instance";

// Tests also use these elements as search keys and as lengths to cut out, so a header built from
// them must contain them unchanged.
const char kConsumer[] = "<tvn:consumer>demo</tvn:consumer>";
const char kProducer[] = "<tvn:producer>demo</tvn:producer>";
const char kUserId[] = "<tvn:userId>EE37702211234</tvn:userId>";
const char kRest[] =
    "<tvn:id>q-1</tvn:id><tvn:service>demo.lookup</tvn:service>";

// A newer-dialect request of demo.lookup with the given header content.
std::string newer(const std::string &header,
                  const std::string &body =
                      "<p:lookup "
                      "xmlns:p=\"urn:demo\"><request>1</"
                      "request></p:lookup>",
                  const std::string &ns = SOAP_NS_TVN_1) {
  // The prefix tvn is bound on the envelope, so passing another namespace moves every tvn element
  // of the header at once without touching the header text.
  return "<e:Envelope xmlns:e=\"" + kEnv + "\" xmlns:tvn=\"" + ns +
         "\"><e:Header>" + header + "</e:Header><e:Body>" + body +
         "</e:Body></e:Envelope>";
}

std::string standard_header(const std::string &before_consumer = "",
                            const std::string &before_user_id = "") {
  // With no first argument the consumer element starts at offset 0, and tests rely on that when
  // they swap it with replace(0, strlen(kConsumer), ...). The second argument lands directly in
  // front of the user id, which is where decoys for the seal marker have to stand.
  return before_consumer + kConsumer + kProducer + before_user_id + kUserId +
         kRest;
}

// A legacy request of demo.lookup with the given body element content.
std::string legacy(const std::string &body_content,
                   const std::string &body_name = "p:lookup") {
  // The body name is written into both the start and the end tag, and the p declaration is added
  // even when the name uses another prefix such as kavo, so expected texts have to carry it as
  // well.
  return "<e:Envelope xmlns:e=\"" + kEnv + "\" xmlns:kavo=\"" + SOAP_NS_KAVO +
         "\" xmlns:xsi=\"" + kXsi + "\" e:encodingStyle=\"" + kEnc +
         "\"><e:Header><kavo:agency>demo</kavo:agency>"
         "<kavo:registry>demo</kavo:registry>"
         "<kavo:personcode>EE37702211234</kavo:personcode><kavo:id>q-1</"
         "kavo:id><kavo:servicename>demo.lookup</kavo:servicename></"
         "e:Header><e:Body><" +
         body_name + " xmlns:p=\"urn:demo\">" + body_content + "</" +
         body_name + "></e:Body></e:Envelope>";
}

class SoapEditTest : public ::testing::Test {
 protected:
  // The error strings must be registered before any test runs, because the failure tests compare
  // reasons as text and not as numeric codes.
  static void SetUpTestSuite() {
    xmlInitParser();
    ERR_load_SOAPR_strings();
    ERR_load_SOAPM_strings();
  }
  // The OpenSSL error queue outlives a test within its thread. Without this, oldest_failure()
  // could return an entry left behind by the previous test.
  void SetUp() override { ERR_clear_error(); }
};

// ---- The edits survive the system's own reader, in every dialect ----

struct Namespaced {
  // Fixture file name, used only to label a failing round.
  const char *name;
  std::string text;
  // Namespace the reader has to report for this text. It is compared as a pointer, so it must be
  // one of the SOAP_NS constants and not a copy of the string.
  const char *xmlns;
};

// The fixtures in the legacy namespace and in each of the three newer
// ones (the newer fixtures moved to the second and third namespace).
std::vector<Namespaced> dialect_fixtures() {
  std::vector<Namespaced> out;
  for (const char *name : {"legacy_request.xml", "legacy_array_request.xml",
                           "legacy_response.xml"})
    out.push_back({name, fixture(name), SOAP_NS_KAVO});
  for (const char *name : {"newer_request.xml", "newer_response.xml"}) {
    // Loaded once and passed by value to replace_all, so each namespace starts from the untouched
    // fixture. With the first namespace the replacement changes nothing. In total this gives 3
    // legacy texts and 2 times 3 newer ones, nine entries.
    std::string text = fixture(name);
    for (const char *ns : {SOAP_NS_TVN_1, SOAP_NS_TVN_2, SOAP_NS_TVN_3})
      out.push_back({name, replace_all(text, SOAP_NS_TVN_1, ns), ns});
  }
  return out;
}

// Leaves out the sender on purpose: after a consumer replacement the edited message still holds
// the old name in that field, while the message read again holds the new one. Callers that expect
// equal senders check that themselves.
void expect_same_header(const SoapMessage *a, const SoapMessage *b) {
  EXPECT_STREQ(a->receiver, b->receiver);
  EXPECT_STREQ(a->user_id, b->user_id);
  EXPECT_STREQ(a->query_id, b->query_id);
  EXPECT_STREQ(a->query_name, b->query_name);
  EXPECT_STREQ(a->issue, b->issue);
  // Both sides are C string pointers, so this compares addresses: the reader has to point at the
  // same constant for both messages.
  EXPECT_EQ(a->xmlns, b->xmlns);
  EXPECT_EQ(a->rpc_encoded, b->rpc_encoded);
}

TEST_F(SoapEditTest, SealMarkersAreSeenWhenTheMessageIsReadAgain) {
  for (const Namespaced &f : dialect_fixtures()) {
    SCOPED_TRACE(std::string(f.name) + " in " + f.xmlns);
    // An unedited twin of the message, kept to show that the markers disturb none of the other
    // header fields.
    Message original = parse(f.text);
    ASSERT_TRUE(original) << oldest_failure().data;
    ASSERT_EQ(original->xmlns, f.xmlns);
    Message m = parse(f.text);
    ASSERT_EQ(SOAPM_setGlobalSealDone(m.get()), 1);
    ASSERT_EQ(SOAPM_setUserSealDone(m.get()), 1);
    // A repeated call still reports success, but it must not add a second marker; the count below
    // proves that.
    ASSERT_EQ(SOAPM_setGlobalSealDone(m.get()), 1);  // once only
    EXPECT_EQ(m->encrypted, 1);
    EXPECT_EQ(m->encryptedCert, 1);
    std::string text = m->xml;
    // The trailing space keeps "encryptedCert" from being counted as the global marker. The
    // marker's name is followed by a space because it carries its own xmlns attribute.
    const char *global = f.xmlns == SOAP_NS_KAVO ? "concealed " : "encrypted ";
    EXPECT_EQ(count(text, global), 1u);

    Message again = parse(text);
    ASSERT_TRUE(again) << oldest_failure().data;
    EXPECT_EQ(again->encrypted, 1);
    EXPECT_EQ(again->encryptedCert, 1);
    expect_same_header(original.get(), again.get());
    EXPECT_STREQ(again->sender, original->sender);
  }
}

// The name holds the characters that need escaping in element content, plus quotes, which may stay
// as they are there. The text must show the escaped form, and reading it again must give back the
// raw name.
TEST_F(SoapEditTest, ReplacedConsumerIsReadBackAndEscaped) {
  const std::string name = "new & <odd> \"org\"";
  for (const Namespaced &f : dialect_fixtures()) {
    SCOPED_TRACE(std::string(f.name) + " in " + f.xmlns);
    Message m = parse(f.text);
    ASSERT_TRUE(m);
    ASSERT_EQ(SOAPM_replaceConsumer(m.get(), name.c_str()), 1);
    EXPECT_STREQ(m->sender, "demo");  // only the text changes
    std::string text = m->xml;
    EXPECT_NE(text.find(">new &amp; &lt;odd&gt; \"org\"</"), std::string::npos);
    // The old name must not survive in front of the consumer's end tag. The tag name is taken from
    // the message because prefix and element name differ between the dialects.
    EXPECT_EQ(text.find("demo</" + std::string(m->consumer_tag_with_prefix)),
              std::string::npos);

    Message again = parse(text);
    ASSERT_TRUE(again) << oldest_failure().data;
    EXPECT_EQ(again->sender, name);
    // Works although the two senders now differ, since the helper does not compare them.
    expect_same_header(m.get(), again.get());
  }
}

TEST_F(SoapEditTest, AcknowledgementIsAConsistentAnswer) {
  for (const Namespaced &f : dialect_fixtures()) {
    Message request = parse(f.text);
    ASSERT_TRUE(request);
    // The fixture list also holds responses, which cannot be acknowledged; a later test covers
    // that refusal.
    if (!SOAPM_isRequest(request.get())) continue;
    SCOPED_TRACE(std::string(f.name) + " in " + f.xmlns);
    Message ack(SOAPM_createAsyncAcknowledgement(request.get()));
    ASSERT_TRUE(ack) << oldest_failure().reason;
    EXPECT_EQ(ack->response_contains_input_request, 1);
    // Only the suffix is added, so the prefix of the body element is kept.
    EXPECT_EQ(std::string(ack->body_qname),
              std::string(request->body_qname) + "Response");

    Message again = parse(ack->xml);
    ASSERT_TRUE(again) << oldest_failure().data;
    EXPECT_TRUE(SOAPM_isResponse(again.get()));
    EXPECT_EQ(again->response_contains_input_request, 1);
    EXPECT_STREQ(again->body_qname, ack->body_qname);
    expect_same_header(request.get(), again.get());
    EXPECT_EQ(SOAPM_checkConsistency(request.get(), again.get()), 1);
    // Checked on the built object too, not just on the one read from its text: the fields set
    // while building must agree with what the reader finds.
    EXPECT_EQ(SOAPM_checkConsistency(request.get(), ack.get()), 1);
    // The acknowledgement can take the seal markers in turn.
    EXPECT_EQ(SOAPM_setUserSealDone(ack.get()), 1);
    // Parses the text again after the marker went in, which shows that the stored tag names and
    // text of an acknowledgement still fit together for a further edit.
    Message sealed = parse(ack->xml);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->encryptedCert, 1);
  }
}

// ---- Exact texts ----

TEST_F(SoapEditTest, MarkersDeclareTheMessagesOwnNamespace) {
  struct Case {
    std::string text;
    // Full marker element as it must appear. It declares its prefix itself instead of leaning on
    // the envelope's declaration.
    std::string marker;
  } cases[] = {
      {newer(standard_header()),
       "<tvn:encrypted xmlns:tvn=\"" + std::string(SOAP_NS_TVN_1) + "\"/>"},
      {newer(standard_header(), "<tvn:listProducers/>", SOAP_NS_TVN_2),
       "<tvn:encrypted xmlns:tvn=\"" + std::string(SOAP_NS_TVN_2) + "\"/>"},
      // The marker comes first in the header and so decides the namespace
      // on the next reading.
      {newer(std::string(kUserId) + kConsumer + kProducer + kRest,
             "<tvn:listProducers/>", SOAP_NS_TVN_3),
       "<tvn:encrypted xmlns:tvn=\"" + std::string(SOAP_NS_TVN_3) + "\"/>"},
      {legacy("<cargo>1</cargo>"),
       "<kavo:concealed xmlns:kavo=\"" + std::string(SOAP_NS_KAVO) + "\"/>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Message m = parse(c.text);
    ASSERT_TRUE(m) << oldest_failure().data;
    // Remembered before the edit, so that the second reading can be held against what the first
    // one found.
    const char *xmlns = m->xmlns;
    ASSERT_EQ(SOAPM_setGlobalSealDone(m.get()), 1);
    std::string user_id_start = "<" + std::string(m->user_id_tag_with_prefix);
    std::string expected = c.text;
    // The expected text is the input with the marker directly in front of the user id's start tag
    // and no other byte changed. Searching for the first match is enough here, as these texts
    // contain no look-alikes.
    expected.insert(expected.find(user_id_start), c.marker);
    EXPECT_EQ(m->xml, expected);
    Message again = parse(m->xml);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->xmlns, xmlns);
    EXPECT_EQ(again->encrypted, 1);
  }
}

// Pins down the shape of the answer. Both body tags gain "Response". In the legacy dialect the
// input is renamed from cargo to inquiry, with prefix and attributes kept, and an empty cargo
// follows as the result; in the newer one request stays and an empty response follows. A
// self-closed body element is opened up: only its final slash goes, while the "/>" inside the
// attribute value remains.
TEST_F(SoapEditTest, AcknowledgementTexts) {
  struct Case {
    const char *name;
    std::string request, ack;
    // Expected response_contains_input_request: 1 if the body element has an input as a direct
    // child, even an empty one, and 0 if there is nothing to echo.
    int echoed;
  } cases[] = {
      {"legacy input keeps its attributes on the echo",
       legacy("<cargo xsi:type=\"xsd:string\">7</cargo>"),
       replace_all(legacy("<inquiry xsi:type=\"xsd:string\">7</inquiry>"
                          "<cargo/>"),
                   "p:lookup", "p:lookupResponse"),
       1},
      {"legacy prefixed input keeps its prefix", legacy("<p:cargo>7</p:cargo>"),
       replace_all(legacy("<p:inquiry>7</p:inquiry><cargo/>"), "p:lookup",
                   "p:lookupResponse"),
       1},
      {"legacy empty input", legacy("<cargo/>"),
       replace_all(legacy("<inquiry/><cargo/>"), "p:lookup",
                   "p:lookupResponse"),
       1},
      {"newer input stays as it is", newer(standard_header()),
       newer(standard_header(),
             "<p:lookupResponse xmlns:p=\"urn:demo\"><request>1</"
             "request><response/></p:lookupResponse>"),
       1},
      {"empty body element",
       newer(standard_header(), "<tvn:listProducers a=\"/>\" />"),
       newer(standard_header(),
             "<tvn:listProducersResponse a=\"/>\" ><response/></"
             "tvn:listProducersResponse>"),
       0},
      {"legacy empty body element",
       replace_all(legacy(""), "xmlns:p=\"urn:demo\"></p:lookup>",
                   "xmlns:p=\"urn:demo\"/>"),
       replace_all(legacy("<cargo/>"), "p:lookup", "p:lookupResponse"), 0},
      {"legacy input outside the body element is left alone",
       replace_all(legacy("", "kavo:listProducers"), "</e:Body>",
                   "<cargo>x</cargo></e:Body>"),
       replace_all(
           replace_all(replace_all(legacy("", "kavo:listProducers"),
                                   "</e:Body>", "<cargo>x</cargo></e:Body>"),
                       "<kavo:listProducers ", "<kavo:listProducersResponse "),
           "</kavo:listProducers>", "<cargo/></kavo:listProducersResponse>"),
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Message request = parse(c.request);
    ASSERT_TRUE(request) << oldest_failure().data;
    Message ack(SOAPM_createAsyncAcknowledgement(request.get()));
    ASSERT_TRUE(ack) << oldest_failure().reason;
    EXPECT_EQ(ack->xml, c.ack);
    EXPECT_EQ(ack->response_contains_input_request, c.echoed);
    EXPECT_EQ(ack->type, SOAPM_TYPE_RESPONSE);
    // An exact match alone would not show that the reader accepts the expected text, so it is
    // parsed as well.
    EXPECT_TRUE(parse(ack->xml)) << oldest_failure().data;
  }
}

TEST_F(SoapEditTest, AcknowledgementOfAnythingButARequestFails) {
  Message response = parse(fixture("newer_response.xml"));
  ASSERT_TRUE(response);
  // Copied as a string, since comparing the pointer later would not reveal a change made inside
  // the buffer.
  std::string before = response->xml;
  EXPECT_EQ(SOAPM_createAsyncAcknowledgement(response.get()), nullptr);
  Failure f = oldest_failure();
  EXPECT_EQ(f.function, "CREATE_ASYNC_ACKNOWLEDGEMENT");
  EXPECT_EQ(f.reason, "query has invalid type");
  EXPECT_EQ(response->xml, before);
}

// ---- Hostile texts: a name that is not the element never takes a splice

struct Decoy {
  const char *name;
  std::string text;
};

// Look-alikes of the element in front of it that the reader never takes.
std::vector<Decoy> header_decoys(const std::string &element) {
  // Has the same qualified name as the real element but the content "fake", so a field or splice
  // that picked the wrong one shows at once.
  std::string fake = "<tvn:" + element + ">fake</tvn:" + element + ">";
  return {
      {"comment", "<!--" + fake + "-->"},
      {"processing instruction", "<?note " + fake + "?>"},
      {"CDATA", "<tvn:issue>x<![CDATA[" + fake + "]]></tvn:issue>"},
      {"other namespace", "<tvn:" + element +
                              " xmlns:tvn=\"urn:other\">fake</tvn:" + element +
                              ">"},
      {"nested deeper", "<tvn:issue>" + fake + "</tvn:issue>"},
  };
}

TEST_F(SoapEditTest, SealMarkerGoesBeforeTheElementTheReaderTook) {
  for (const Decoy &d : header_decoys("userId")) {
    SCOPED_TRACE(d.name);
    std::string text = newer(standard_header("", d.text));
    Message m = parse(text);
    ASSERT_TRUE(m) << oldest_failure().data;
    // Confirms first that the reader skipped the decoy; only then does the position of the splice
    // say whether the editor agrees with the reader.
    ASSERT_STREQ(m->user_id, "EE37702211234");
    ASSERT_EQ(SOAPM_setUserSealDone(m.get()), 1);
    std::string expected = text;
    // The search key includes the real user id, so it cannot hit the decoy, which comes earlier in
    // the text.
    expected.insert(expected.find(kUserId), "<tvn:encryptedCert xmlns:tvn=\"" +
                                                std::string(SOAP_NS_TVN_1) +
                                                "\"/>");
    EXPECT_EQ(m->xml, expected);
  }
}

TEST_F(SoapEditTest, ConsumerReplacementGoesIntoTheElementTheReaderTook) {
  for (const Decoy &d : header_decoys("consumer")) {
    SCOPED_TRACE(d.name);
    std::string text = newer(standard_header(d.text));
    Message m = parse(text);
    ASSERT_TRUE(m) << oldest_failure().data;
    ASSERT_STREQ(m->sender, "demo");
    ASSERT_EQ(SOAPM_replaceConsumer(m.get(), "other"), 1);
    // The offset found in the input is valid here because the expected text is built from the same
    // header before the replacement.
    EXPECT_EQ(m->xml, newer(standard_header(d.text))
                          .replace(text.find(kConsumer), strlen(kConsumer),
                                   "<tvn:consumer>other</tvn:consumer>"));
  }
}

// Two properties in turn: the start tag is kept up to its true end, attributes included, and
// everything between start and end tag is dropped, not just the first piece of text.
TEST_F(SoapEditTest, ConsumerContentIsReplacedWhole) {
  {
    // A ">" in an attribute value is not the end of the start tag.
    std::string consumer = "<tvn:consumer a=\"x>y\">demo</tvn:consumer>";
    std::string text =
        newer(standard_header().replace(0, strlen(kConsumer), consumer));
    Message m = parse(text);
    ASSERT_TRUE(m) << oldest_failure().data;
    ASSERT_EQ(SOAPM_replaceConsumer(m.get(), "other"), 1);
    EXPECT_EQ(m->xml, newer(standard_header().replace(
                          0, strlen(kConsumer),
                          "<tvn:consumer a=\"x>y\">other</tvn:consumer>")));
  }
  // Text behind a comment or CDATA section would reach the producer's
  // adapter next to the new name.
  std::string text = newer(standard_header().replace(
      0, strlen(kConsumer),
      "<tvn:consumer>demo<!--c--><![CDATA[hidden]]>tail</tvn:consumer>"));
  Message m = parse(text);
  ASSERT_TRUE(m) << oldest_failure().data;
  ASSERT_EQ(SOAPM_replaceConsumer(m.get(), "other"), 1);
  EXPECT_EQ(m->xml,
            newer(standard_header().replace(
                0, strlen(kConsumer), "<tvn:consumer>other</tvn:consumer>")));
}

TEST_F(SoapEditTest, AcknowledgementEchoesTheInputTheReaderTook) {
  // Stands behind the decoy in each text, so an editor that took the first "<cargo>" by plain
  // search would rename the wrong one. The expected answer keeps the decoy byte for byte and turns
  // only this element into inquiry.
  const std::string real = "<cargo>real</cargo>";
  for (const Decoy &d : std::vector<Decoy>{
           {"comment", "<!--<cargo>x</cargo>-->"},
           {"processing instruction", "<?note <cargo>x</cargo>?>"},
           {"CDATA", "<![CDATA[<cargo>x</cargo>]]>"},
           {"nested deeper", "<wrap><cargo>x</cargo></wrap>"},
           {"attribute value", "<wrap a=\"&lt;cargo>\"/>"},
       }) {
    SCOPED_TRACE(d.name);
    Message request = parse(legacy(d.text + real));
    ASSERT_TRUE(request) << oldest_failure().data;
    Message ack(SOAPM_createAsyncAcknowledgement(request.get()));
    ASSERT_TRUE(ack) << oldest_failure().reason;
    EXPECT_EQ(ack->xml,
              replace_all(legacy(d.text + "<inquiry>real</inquiry><cargo/>"),
                          "p:lookup", "p:lookupResponse"));
  }
}

// Texts the scanner cannot follow with certainty are refused, and the
// message stays as it was.
TEST_F(SoapEditTest, UnscannableTextsAreRefused) {
  const std::string base = newer(standard_header());
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"document type declaration",
       "<!DOCTYPE e:Envelope [<!ENTITY u \"x\">]>" + base},
      {"less-than in an attribute value",
       newer(standard_header("",
                             "<tvn:issue a=\"<tvn:userId>\">x</"
                             "tvn:issue>"))},
      {"reference in a namespace declaration",
       replace_all(base, "xmlns:tvn=\"http", "xmlns:tvn=\"&#104;ttp")},
      {"undeclared prefix", newer(standard_header("", "<q:x>1</q:x>"))},
      {"unbalanced", base.substr(0, base.size() - 1)},
      {"two top elements", base + "<x/>"},
      {"unterminated comment", base + "<!--"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a valid message so that all fields are filled in, then swaps the text
    // underneath. That way the editor's own scanner is tested even on texts that the reader might
    // reject first.
    Message m = parse(base);
    ASSERT_TRUE(m);
    // The message owns this buffer, so the old one is freed and the new one comes from the OpenSSL
    // allocator as well.
    OPENSSL_free(m->xml);
    m->xml = OPENSSL_strdup(c.text.c_str());
    ERR_clear_error();
    EXPECT_EQ(SOAPM_setGlobalSealDone(m.get()), 0);
    Failure f = oldest_failure();
    EXPECT_EQ(f.function, "INSERT_XML_SEGMENT_BEFORE_TAG");
    EXPECT_EQ(f.reason, "cannot insert xml segment");
    // The flag must follow the text: a refused splice may not leave the message claiming a marker
    // it does not have.
    EXPECT_EQ(m->encrypted, 0);
    EXPECT_EQ(m->xml, c.text);
    // The failed seal call left its entry in the queue, and oldest_failure() would report that one
    // again.
    ERR_clear_error();
    EXPECT_EQ(SOAPM_replaceConsumer(m.get(), "x"), 0);
    EXPECT_EQ(oldest_failure().reason, "cannot find consumer");
    EXPECT_EQ(m->xml, c.text);
    // Sets the type outright, so that the null result below cannot come from the check that
    // refuses anything but a request.
    m->type = SOAPM_TYPE_REQUEST;
    EXPECT_EQ(SOAPM_createAsyncAcknowledgement(m.get()), nullptr);
  }
}

TEST_F(SoapEditTest, MissingElementsFailWithTheirNames) {
  // A user-id element in another namespace is not the header's.
  std::string text = newer(standard_header());
  Message m = parse(text);
  ASSERT_TRUE(m);
  // Changes only the field, not the text. The elements still carry the expected prefix and name,
  // but their prefix is bound to the first namespace, so a lookup by name and namespace finds none
  // of them.
  m->xmlns = SOAP_NS_TVN_2;
  EXPECT_EQ(SOAPM_setUserSealDone(m.get()), 0);
  Failure f = oldest_failure();
  EXPECT_EQ(f.reason, "cannot insert xml segment");
  EXPECT_EQ(f.data, "Tag 'tvn:userId' is missing");
  EXPECT_EQ(m->encryptedCert, 0);
  ERR_clear_error();
  EXPECT_EQ(SOAPM_replaceConsumer(m.get(), "x"), 0);
  f = oldest_failure();
  EXPECT_EQ(f.function, "REPLACE_CONSUMER");
  EXPECT_EQ(f.data, "Tag 'tvn:consumer' is missing");
  EXPECT_EQ(m->xml, text);
}

// ---- The positional helpers ----

TEST_F(SoapEditTest, BytesBeforeBeginTag) {
  struct Case {
    // The fragments need not be whole documents, and b is never declared: the helper goes by the
    // written name. A hit is the offset of the "<", so "<a><b:cd><b:c>" gives 3 + 6 = 9 because
    // the longer name does not count, and the CDATA case gives 3 + 9 + 5 + 3 = 20.
    const char *text;
    size_t expected;  // SIZE_MAX: the length of the text
  } cases[] = {
      {"<a><b:c>", 3},
      {"<a><b:c/>", 3},
      {"<a><b:c x='1'>", 3},
      {"<a><b:cd><b:c>", 9},
      {"<!--<b:c>--><b:c>", 12},
      {"<?p <b:c>?><b:c>", 11},
      {"<a><![CDATA[<b:c>]]><b:c>", 20},
      {"<a x='<b:c>'><b:c>", SIZE_MAX},  // not XML: never a match
      {"<a x='>'><b:c>", 9},
      {"<a></b:c>", SIZE_MAX},
      {"<!--<b:c>", SIZE_MAX},
      {"", SIZE_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Not found is reported as the text's length, which is 0 for the empty text. A caller
    // therefore has to compare with the length, not with zero.
    size_t expected = c.expected == SIZE_MAX ? strlen(c.text) : c.expected;
    EXPECT_EQ(SOAPR_bytesBeforeBeginTag(c.text, "b:c"), expected);
  }
}

TEST_F(SoapEditTest, BytesBeforeEndTag) {
  struct Case {
    const char *text;
    // With 1 the text starts within an open c element, so the first unmatched end tag is the
    // answer; with 0 the element has to be opened in the text first. Nested elements of the same
    // name are balanced: "<c><c>x</c></c>" gives 3 + 3 + 1 + 4 = 11, the outer end tag. In
    // "x<c/></c>" the empty element adds no level, hence 1 + 4 = 5.
    int inside;
    size_t expected;  // SIZE_MAX: the length of the text
  } cases[] = {
      {"<c>x</c>", 0, 4},
      {"<c><c>x</c></c>", 0, 11},
      {"x<c/></c>", 1, 5},
      {"<!--</c>--><c a='/>'>y</c >", 0, 22},
      {"<c/><c>y</c>", 0, SIZE_MAX},  // an empty element has no end tag
      {"<![CDATA[</c>]]></c>", 1, 16},
      {"<c>", 0, SIZE_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    size_t expected = c.expected == SIZE_MAX ? strlen(c.text) : c.expected;
    EXPECT_EQ(bytesBeforeEndTag(c.text, "c", c.inside), expected);
  }
}

}  // namespace
