// Builders against golden texts, xmllint, the system's own reader and the
// python SOAP stacks; fault texts from the error queue.
#include "proxylib/soap/soap_builder.h"
#include "core/ptr.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/dynwarning.h"
#include "core/platform.h"
#include "core/util_err.h"
#include "proxylib/soap/fault.h"
#include "proxylib/soap/soap_reader.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::read_file;
using kavo::test::source_dir;
using kavo::test::TempDir;
using kavo::test::write_file;
namespace pki = kavo::test::pki;

using kavo::SoapPtr;
using Text = kavo::OpenSSLPtr<char>;

// Copies the text onto OpenSSL's heap, so it has to be released with OPENSSL_free, as StringList
// does. Null stays null, which lets a list entry carry a missing text (P2 in list_producers) as
// well as an empty one (P3).
char *dup(const char *s) { return s ? OPENSSL_strdup(s) : nullptr; }

// Owns both the stack and its entries and frees them together when it goes out of scope. In
// golden_cases() that happens as the build lambda returns, before the test looks at the message,
// so a builder must have taken what it needs from the list by then. Pass it by reference: a copy
// would share the pointer and free it twice. add() returns the list itself so that calls can be
// chained.
struct PinfoList {
  STACK_OF(PINFO) *list = sk_PINFO_new_null();
  ~PinfoList() { sk_PINFO_pop_free(list, PINFO_free); }
  PinfoList &add(const char *s, const char *l) {
    sk_PINFO_push(list, PINFO_new(dup(s), dup(l)));
    return *this;
  }
};
// Works like PinfoList. A null entry may be pushed straight onto the stack, as list_groups does,
// because sk_GINFO_pop_free does not call the free function for null entries.
struct GinfoList {
  STACK_OF(GINFO) *list = sk_GINFO_new_null();
  ~GinfoList() { sk_GINFO_pop_free(list, GINFO_free); }
  GinfoList &add(const char *n, const char *d) {
    sk_GINFO_push(list, GINFO_new(dup(n), dup(d)));
    return *this;
  }
};
// Passes its strings on as const pointers, where the other lists hand over copies made by dup().
// The types used with it (0, 1, 2 and 7) are numbers that the PartyTypes test also looks up, 7
// being one without a name of its own.
struct AceList {
  STACK_OF(SoapMessageAce) *list = sk_SoapMessageAce_new_null();
  ~AceList() { sk_SoapMessageAce_pop_free(list, SoapMessageAce_free); }
  AceList &add(const char *client, const char *query, int type) {
    sk_SoapMessageAce_push(list, SoapMessageAce_new(client, query, type));
    return *this;
  }
};
struct StringList {
  STACK_OF(OPENSSL_STRING) *list = sk_OPENSSL_STRING_new_null();
  ~StringList() {
    // OPENSSL_free is a macro and has no address to pass, hence the lambda around it.
    sk_OPENSSL_STRING_pop_free(list, [](char *s) { OPENSSL_free(s); });
  }
  StringList &add(const char *s) {
    sk_OPENSSL_STRING_push(list, dup(s));
    return *this;
  }
};

std::string golden_dir() {
  return source_dir() + "/tests/proxylib/soap/builder_golden";
}

// Handed to the builders for both dialects. Legacy messages are expected to report SOAP_NS_KAVO
// all the same, so only the newer texts show its effect.
const char kNewerNs[] = "http://tuvan.example.net/xsd/tuvan.xsd";

// Every template kind in both dialects: name, builder, expected type.
struct GoldenCase {
  // Stem of the two golden files, see file_name(). ReadBackByTheSystemsReader also picks its cases
  // by this name.
  std::string name;
  // Gives the caller a new message to own; the tests wrap it in a SoapPtr at once.
  std::function<SoapMessage *(int legacy)> build;
  int type;
  // Null in this field and the next means that the message must have no query name, as with the
  // faults.
  const char *query_name_legacy;
  const char *query_name_newer;
};

// Builds a fresh vector on every call, and each lambda makes its own input, so no test can change
// what another one sees. A new case needs a _legacy.xml and a _newer.xml golden file. The name
// fault_bare is also tested for in GoldenTextsAndRecords, so renaming it here means changing it
// there.
std::vector<GoldenCase> golden_cases() {
  return {
      {"async_next",
       [](int l) {
         // The id holds characters that are reserved in XML. The python stacks must get id<1>&"2"
         // back from the golden text, which shows that the escaping is undone to exactly the same
         // string.
         return SOAPM_createAsyncNextResponse(l, kNewerNs, "id<1>&\"2\"");
       },
       SOAPM_TYPE_RESPONSE, "kavo.asyncNext", "tvn.asyncNext"},
      {"async_last",
       [](int l) {
         return SOAPM_createAsyncLastResponse(l, kNewerNs, nullptr);
       },
       SOAPM_TYPE_RESPONSE, "kavo.asyncLast", "tvn.asyncLast"},
      {"log_only",
       [](int l) {
         return SOAPM_createLogOnlyResponse(l, kNewerNs, "C1", "P1",
                                            "EE37702211234", "q-1", nullptr);
       },
       SOAPM_TYPE_RESPONSE, "kavo.logOnly", "tvn.logOnly"},
      {"get_state",
       [](int l) {
         // The query name expected here is P1.getState in both dialects: it starts with the
         // producer's name, whereas names such as kavo.listProducers and tvn.listProducers start
         // with a prefix that changes with the dialect.
         return SOAPM_createGetStateResponse(l, kNewerNs, "C1", "P1", "EE1",
                                             "q-2", "case <7>", 2);
       },
       SOAPM_TYPE_RESPONSE, "P1.getState", "P1.getState"},
      {"list_producers",
       [](int l) {
         PinfoList p;
         // Three kinds of description: one that needs escaping, one that is null and one that is
         // empty. The golden text fixes what the builder makes of each.
         p.add("P1", "Producer & Sons").add("P2", nullptr).add("P3", "");
         return SOAPM_createListProducersResponse(l, kNewerNs, p.list);
       },
       SOAPM_TYPE_RESPONSE, "kavo.listProducers", "tvn.listProducers"},
      {"list_producers_empty",
       [](int l) {
         // The list exists but has no entries, which is a different input from a null list.
         PinfoList p;
         return SOAPM_createListProducersResponse(l, kNewerNs, p.list);
       },
       SOAPM_TYPE_RESPONSE, "kavo.listProducers", "tvn.listProducers"},
      {"list_consumers",
       [](int l) {
         PinfoList p;
         p.add("C1", "Consumer <One>");
         return SOAPM_createListConsumersResponse(l, kNewerNs, p.list);
       },
       SOAPM_TYPE_RESPONSE, "kavo.listConsumers", "tvn.listConsumers"},
      {"list_groups",
       [](int l) {
         GinfoList g;
         g.add("G1", "Group one").add("G2", "");
         // A null entry after two real ones: the builder must get past it without reading through
         // it.
         sk_GINFO_push(g.list, nullptr);
         return SOAPM_createListGroupsResponse(l, kNewerNs, g.list);
       },
       SOAPM_TYPE_RESPONSE, "kavo.listGroups", "tvn.listGroups"},
      {"get_group_data",
       [](int l) {
         PinfoList p;
         p.add("C1", "x").add("P1", "y");
         return SOAPM_createGetGroupDataResponse(l, kNewerNs, p.list);
       },
       SOAPM_TYPE_RESPONSE, "kavo.getGroupData", "tvn.getGroupData"},
      {"get_producer_acl",
       [](int l) {
         AceList a;
         // One entry for each of the types 0, 1 and 2, then 7 to reach the fallback name for an
         // unknown type. G&1 checks that names are escaped here too.
         a.add("C1", "P1.lookup", 0)
             .add("G&1", "P1.list", 1)
             .add("S1", "P1.x", 2)
             .add("Z", "P1.y", 7);
         return SOAPM_createGetProducerACLResponse(l, kNewerNs, "C1", "P1",
                                                   "EE1", "q-3", "i", a.list);
       },
       SOAPM_TYPE_RESPONSE, "P1.getProducerACL", "P1.getProducerACL"},
      {"get_service_acl",
       [](int l) {
         AceList a;
         a.add("C1", "P1.lookup", 0).add("G1", "P1.lookup", 1);
         return SOAPM_createGetServiceACLResponse(
             l, kNewerNs, "C1", "P1", "EE1", "q-4", nullptr, a.list);
       },
       SOAPM_TYPE_RESPONSE, "P1.getServiceACL", "P1.getServiceACL"},
      {"allowed_methods",
       [](int l) {
         StringList s;
         s.add("P1.lookup.v1").add("P1.a<b");
         return SOAPM_createAllowedMethodsResponse(l, kNewerNs, "C1", "P1",
                                                   "EE1", "q-5", "i", s.list);
       },
       SOAPM_TYPE_RESPONSE, "P1.allowedMethods", "P1.allowedMethods"},
      {"get_methods",
       [](int l) {
         StringList s;
         s.add("P1.lookup.v1");
         return SOAPM_createGetMethodsResponse(l, kNewerNs, "C1", "P1", "EE1",
                                               "q-6", "i", s.list);
       },
       SOAPM_TYPE_RESPONSE, "P1.getMethods", "P1.getMethods"},
      {"test_system",
       [](int l) { return SOAPM_createTestSystemRequest(l, kNewerNs); },
       SOAPM_TYPE_REQUEST, "system.testSystem", "system.testSystem"},
      {"list_methods",
       [](int l) { return SOAPM_createListMethodsRequest(l, kNewerNs); },
       SOAPM_TYPE_REQUEST, "system.listMethods", "system.listMethods"},
      {"fault",
       [](int l) {
         return SOAPM_createFault(l, kNewerNs, "Server.Consumer.Test",
                                  "Bad <thing> & more", "actor://X_Y",
                                  "details (a \"b\")");
       },
       SOAPM_TYPE_FAULT, nullptr, nullptr},
      {"fault_bare",
       [](int l) {
         // Without actor and detail, and the one case with a null namespace, so the newer dialect
         // has to fall back to its default.
         return SOAPM_createFault(l, nullptr, "Server.Consumer.Test", "plain",
                                  nullptr, nullptr);
       },
       SOAPM_TYPE_FAULT, nullptr, nullptr},
  };
}

// For example, async_next gives async_next_legacy.xml for legacy 1 and async_next_newer.xml for
// legacy 0.
std::string file_name(const GoldenCase &c, int legacy) {
  return c.name + (legacy ? "_legacy.xml" : "_newer.xml");
}

// Checks only that the file is well-formed, as no schema is given. Any result other than 1 counts
// as a refusal, including a program that could not be run. The error queue is emptied so that a
// failed run leaves nothing behind for later checks.
bool xmllint_accepts(const std::string &path) {
  const char *argv[] = {"/usr/bin/xmllint", "--noout", path.c_str(), nullptr};
  int ok = UTIL_runProgram(argv, nullptr, 0, 30);
  ERR_clear_error();
  return ok == 1;
}

// Each test gets its own temporary directory and leaves an empty error queue, which OpenSSL keeps
// per thread and which would otherwise carry over into the next test.
class Builders : public ::testing::Test {
 protected:
  void TearDown() override { ERR_clear_error(); }
  TempDir dir_;
};

TEST_F(Builders, GoldenTextsAndRecords) {
  // The golden files are written by hand and checked by tools other than
  // the builders (xmllint here, the reader and the python stacks below), so
  // a builder that drifts fails here instead of rewriting its own answer.
  for (const GoldenCase &c : golden_cases()) {
    for (int legacy : {1, 0}) {
      std::string name = file_name(c, legacy);
      SCOPED_TRACE(name);
      SoapPtr m(c.build(legacy));
      // A null message ends the whole test, not just this case, because the checks below read
      // through the pointer. The EXPECT checks go on, so one run can report several drifting
      // texts.
      ASSERT_TRUE(m);
      std::string golden = golden_dir() + "/" + name;
      EXPECT_TRUE(xmllint_accepts(golden));
      // Compares the full text, so even a change in white space or attribute order fails, although
      // a parser would read both texts alike.
      EXPECT_EQ(m->xml, read_file(golden));
      EXPECT_EQ(m->type, c.type);
      EXPECT_EQ(m->rpc_encoded, legacy);
      const char *qn = legacy ? c.query_name_legacy : c.query_name_newer;
      if (qn)
        EXPECT_STREQ(m->query_name, qn);
      else
        EXPECT_EQ(m->query_name, nullptr);
      // A newer text without a namespace answers in the default one.
      const char *ns = legacy                   ? SOAP_NS_KAVO
                       : c.name == "fault_bare" ? SOAP_NS_TVN_1
                                                : SOAP_NS_TVN_2;
      EXPECT_EQ(m->xmlns, ns);
    }
  }
}

TEST_F(Builders, HeaderFieldsOfAnswers) {
  // The null namespace selects the default one and the null issue must stay null rather than
  // become an empty string. The last argument, 2, is the state and comes out as
  // <response>2</response>.
  SoapPtr state(SOAPM_createGetStateResponse(0, nullptr, "C1", "P1", "EE1",
                                             "q-2", nullptr, 2));
  ASSERT_TRUE(state);
  EXPECT_STREQ(state->sender, "C1");
  EXPECT_STREQ(state->receiver, "P1");
  EXPECT_STREQ(state->user_id, "EE1");
  EXPECT_STREQ(state->query_id, "q-2");
  EXPECT_EQ(state->issue, nullptr);
  EXPECT_STREQ(state->body_qname, "tvn:getStateResponse");
  EXPECT_NE(std::string(state->xml)
                .find("<tvn:getStateResponse><response>2</response>"
                      "</tvn:getStateResponse>"),
            std::string::npos);

  // In contrast to getState, this answer is built without any parties, so sender stays null. The
  // body's prefix follows the dialect: kavo: here, tvn: above.
  PinfoList p;
  p.add("P1", "x");
  SoapPtr list(SOAPM_createListProducersResponse(1, nullptr, p.list));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->sender, nullptr);
  EXPECT_STREQ(list->body_qname, "kavo:listProducersResponse");
}

TEST_F(Builders, ReadBackByTheSystemsReader) {
  // The golden answers with a header and the faults, as peers read them:
  // the same fields as the builders put in.
  for (const char *name :
       {"log_only", "get_state", "get_producer_acl", "get_service_acl",
        "allowed_methods", "get_methods", "fault", "fault_bare"}) {
    for (int legacy : {1, 0}) {
      // Filled by copy, since the vector from golden_cases() is gone after the loop. A name that
      // matches no case would leave build empty, and calling it throws std::bad_function_call, so
      // the names above must be kept in step with golden_cases().
      GoldenCase c;
      for (GoldenCase &g : golden_cases())
        if (g.name == name) c = g;
      SCOPED_TRACE(file_name(c, legacy));
      SoapPtr built(c.build(legacy));
      ASSERT_TRUE(built);
      std::string golden = read_file(golden_dir() + "/" + file_name(c, legacy));
      // Parses the golden file, not built->xml, so the reader is tested against text that did not
      // come from the builder.
      SoapPtr read(SOAPM_newFromXml(golden.c_str(), golden.size()));
      ASSERT_TRUE(read) << kavo::err::describe("read", true, false);
      EXPECT_EQ(read->type, built->type);
      EXPECT_EQ(read->rpc_encoded, legacy);
      // Faults are compared by code and string, since they carry no query name; the other messages
      // are compared by their header fields and namespace.
      if (built->type == SOAPM_TYPE_FAULT) {
        EXPECT_STREQ(read->faultcode, built->faultcode);
        EXPECT_STREQ(read->faultstring, built->faultstring);
      } else {
        EXPECT_STREQ(read->sender, built->sender);
        EXPECT_STREQ(read->query_name, built->query_name);
        EXPECT_STREQ(read->query_id, built->query_id);
        EXPECT_EQ(read->xmlns, built->xmlns);
      }
    }
  }
}

TEST_F(Builders, CertificateItems) {
  pki::KeyPtr key = pki::test_key("org");
  pki::CertPtr with_ski =
      pki::make_cert({.subject = {{NID_commonName, V_ASN1_UTF8STRING, "a"}},
                      .key = key.get()});
  pki::CertPtr without_ski =
      pki::make_cert({.subject = {{NID_commonName, V_ASN1_UTF8STRING, "b"}},
                      .key = key.get(),
                      .subject_key_id = false});
  // The null between the two certificates must be skipped and not counted: the expected array size
  // below is Struct[2], not 3.
  auto certs = pki::cert_stack({with_ski.get(), nullptr, without_ski.get()});
  Text hash_a(CERT_hex_digest(with_ski.get(), nullptr));
  Text hash_b(CERT_hex_digest(without_ski.get(), nullptr));
  // Points into with_ski and must not be freed, which is why it is not held in a Text like the
  // strings around it.
  const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(with_ski.get());
  Text ski_a(UTIL_digest_hex_encode(ASN1_STRING_get0_data(ski),
                                    ASN1_STRING_length(ski)));

  // The legacy text spells the element certhash and the newer one certHash. In both, a certificate
  // without a key identifier still gets an empty ski element, so every item has the same two
  // children.
  SoapPtr legacy(SOAPM_createGetProducerDataResponse(1, nullptr, certs.get()));
  ASSERT_TRUE(legacy);
  std::string s =
      "<cargo xsi:type=\"SOAP-ENC:Array\" "
      "SOAP-ENC:arrayType=\"SOAP-ENC:Struct[2]\" "
      "SOAP-ENC:offset=\"[0]\"><item><certhash "
      "xsi:type=\"xsd:string\">" +
      std::string(hash_a.get()) + "</certhash><ski xsi:type=\"xsd:string\">" +
      ski_a.get() + "</ski></item><item><certhash xsi:type=\"xsd:string\">" +
      hash_b.get() +
      "</certhash><ski xsi:type=\"xsd:string\"></ski></item>"
      "</cargo>";
  EXPECT_NE(std::string(legacy->xml).find(s), std::string::npos) << legacy->xml;

  SoapPtr newer(SOAPM_createGetConsumerDataResponse(0, nullptr, certs.get()));
  ASSERT_TRUE(newer);
  std::string n = "<tvn:getConsumerDataResponse><response><item><certHash>" +
                  std::string(hash_a.get()) + "</certHash><ski>" + ski_a.get() +
                  "</ski></item><item><certHash>" + hash_b.get() +
                  "</certHash><ski></ski></item></response>"
                  "</tvn:getConsumerDataResponse>";
  EXPECT_NE(std::string(newer->xml).find(n), std::string::npos) << newer->xml;
}

TEST(PartyTypes, NamesByDialect) {
  struct Case {
    // 7 and -1 lie on either side of the known range 0 to 2 and must both give the fallback name
    // instead of reading outside a table.
    int type;
    const char *legacy, *newer;
  } cases[] = {{0, "agency", "consumer"},
               {1, "circle", "group"},
               {2, "secrecy", "secure"},
               {7, "unrecognised", "unknown"},
               {-1, "unrecognised", "unknown"}};
  for (const Case &c : cases) {
    EXPECT_STREQ(SOAPM_partyTypeName(1, c.type), c.legacy);
    EXPECT_STREQ(SOAPM_partyTypeName(0, c.type), c.newer);
  }
}

TEST(MetaKinds, UnknownKindIsRefused) {
  StringList s;
  // 10 stands for no known kind, so the call must return null and leave SOAPM_R_INTERNAL_ERROR as
  // the latest error. The list is cast because the function takes an untyped stack; it still
  // belongs to s.
  EXPECT_EQ(createMetaQueryResponse(0, nullptr, 10, "a", "b", "c", "d", nullptr,
                                    reinterpret_cast<OPENSSL_STACK *>(s.list)),
            nullptr);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SOAPM_R_INTERNAL_ERROR);
  // This test has no fixture to empty the queue, so it does so itself.
  ERR_clear_error();
}

TEST(XmlEscape, ReservedCharacters) {
  // Double quotes are left alone by default, which is enough for element text; the second argument
  // turns on their escaping, as an attribute value needs.
  EXPECT_EQ(kavo::soap::xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;\"c'");
  EXPECT_EQ(kavo::soap::xml_escape("\"x\"", true), "&quot;x&quot;");
  // XML 1.0 forbids most control characters even in escaped form, so 0x01 and 0x1F each become a
  // question mark. Tab, carriage return, line feed and 0x7F are allowed and stay.
  EXPECT_EQ(kavo::soap::xml_escape("a\x01\tb\x1f\r\nc\x7f"), "a?\tb?\r\nc\x7f");
}

// ---- Fault texts from the error queue ----

class Faults : public ::testing::Test {
 protected:
  // The reason and function names must be loaded because the tests compare them as text. Clearing
  // the queue matters just as much: any error left there would become part of the fault string.
  void SetUp() override {
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(Faults, EmptyQueue) {
  // With nothing queued, the actor is the bare prefix, the detail is null and the fault string is
  // the given text with no parentheses added.
  Text actor(FAULT_getActor());
  EXPECT_STREQ(actor.get(), "actor://");
  EXPECT_EQ(FAULT_getDetail(), nullptr);
  SoapPtr f(SOAPM_createFaultStack(1, nullptr, "Server.X", "Text"));
  ASSERT_TRUE(f);
  EXPECT_STREQ(f->faultstring, "Text");
  EXPECT_STREQ(f->faultactor, "actor://");
  EXPECT_EQ(f->detail, nullptr);
}

TEST_F(Faults, QueueBecomesStringActorAndDetail) {
  // The order of these two calls is part of the test. The actor comes from the function of the
  // oldest error, here CERT_check_dnsname, and the reasons are listed from oldest to newest.
  UTILerr(UTIL_F_CERT_CHECK_DNSNAME, UTIL_R_INVALID_DNS_NAME);
  UTILerr(UTIL_F_DNS_GETGROUPCERTIFICATES,
          UTIL_R_CANNOT_DECODE_GROUP_CERTIFICATE);
  // Peeking leaves the entry in place. The value is compared again after each fault is built, to
  // show that building one does not consume the queue.
  unsigned long oldest = ERR_peek_error();

  Text actor(FAULT_getActor());
  EXPECT_STREQ(actor.get(), "actor://CERT_check_dnsname");
  Text detail(FAULT_getDetail());
  // Made while the same two errors are queued, so it must equal the detail, which is expected to
  // be this very text.
  Text verbose(UTIL_dynwarning_verbose("details"));
  ASSERT_TRUE(detail && verbose);
  EXPECT_STREQ(detail.get(), verbose.get());
  EXPECT_EQ(std::string(detail.get()).rfind("details", 0), 0u);

  for (int legacy : {1, 0}) {
    SoapPtr f(SOAPM_createFaultStack(
        legacy, nullptr, "Server.Consumer.ProcessingError", "Internal error"));
    ASSERT_TRUE(f);
    EXPECT_STREQ(f->faultcode, "Server.Consumer.ProcessingError");
    // The given text, then the reasons in parentheses, joined by a comma and a space: "Internal
    // error" with two queued errors gives "Internal error (invalid dns name, cannot decode group
    // certificate)".
    EXPECT_STREQ(f->faultstring,
                 "Internal error (invalid dns name, cannot decode group "
                 "certificate)");
    EXPECT_STREQ(f->faultactor, "actor://CERT_check_dnsname");
    EXPECT_STREQ(f->detail, detail.get());
    EXPECT_EQ(f->xmlns, legacy ? SOAP_NS_KAVO : SOAP_NS_TVN_1);
    // The queue is left as it was.
    EXPECT_EQ(ERR_peek_error(), oldest);
    SoapPtr read(SOAPM_newFromXml(f->xml, strlen(f->xml)));
    ASSERT_TRUE(read);
    EXPECT_STREQ(read->faultstring, f->faultstring);
    EXPECT_STREQ(read->faultactor, f->faultactor);
    EXPECT_STREQ(read->detail, f->detail);
  }
}

// A peer's error text may hold control characters or bytes that are not
// UTF-8; the answer must still be XML.
TEST_F(Faults, TextsXmlCannotHoldStillMakeXml) {
  struct Case {
    const char *what;
    std::string text;
    std::string read_back;
  } cases[] = {
      {"control characters", "peer said \x01\x1b[31mno\x07",
       "peer said ??[31mno?"},
      {"Latin-1 bytes", "caf\xe9 ferm\xe9", "caf? ferm?"},
      {"a byte 0xFF", "a\xff-z", "a?-z"},
      {"U+FFFE", "x\xef\xbf\xbey", "x?y"},
      {"U+FFFF and a surrogate", "\xef\xbf\xbf-\xed\xa0\x80", "?-?"},
      {"cut and overlong sequences", "\xe2\x82 \xc0\xaf", "?? ??"},
      {"UTF-8 is kept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (int legacy : {1, 0}) {
      // The same text goes in as fault string and as detail, so both paths are held to the same
      // replacement rule.
      SoapPtr f(SOAPM_createFault(legacy, nullptr, "Server.X", c.text.c_str(),
                                  nullptr, c.text.c_str()));
      ASSERT_TRUE(f);
      SoapPtr read(SOAPM_newFromXml(f->xml, strlen(f->xml)));
      // The parse is the main point: a single forbidden byte let through would make the entire
      // answer unreadable to the peer.
      ASSERT_TRUE(read) << f->xml;
      EXPECT_EQ(std::string(read->faultstring), c.read_back);
      EXPECT_EQ(std::string(read->detail), c.read_back);
    }
  }
}

// ---- The python SOAP stacks ----

// What suds and zeep see in the texts of dir (named as builder_peer.py
// expects); empty when the peer fails.
std::string read_by_python_stacks(const std::string &dir) {
  std::string script = source_dir() + "/tests/proxylib/soap/builder_peer.py";
  std::string wsdl = source_dir() + "/tests/proxylib/soap/fixtures";
  std::string out = dir + "/peer.out";
  // Holds pointers into script, wsdl, dir and out, which must live until the program has ended.
  // The null marks the end of the list.
  const char *argv[] = {"/usr/bin/python3", script.c_str(), wsdl.c_str(),
                        dir.c_str(),        out.c_str(),    nullptr};
  if (UTIL_runProgram(argv, nullptr, 0, 60) != 1) {
    // Records the failure with the reason from the error queue and goes on; the empty result then
    // fails the caller's comparison as well.
    ADD_FAILURE() << kavo::err::describe("peer", true, false);
    return {};
  }
  return read_file(out);
}

TEST_F(Builders, ReadByPythonSoapStacks) {
  std::string dir = dir_.path();
  StringList methods;
  methods.add("P1.lookup.v1").add("P1.a<b");
  // Built by the current code, while GoldenTextsReadByPythonSoapStacks gives the peer the golden
  // files. A failure in just one of the two tests tells whether the builder or the golden text is
  // off.
  SoapPtr texts[] = {
      SoapPtr(SOAPM_createFault(1, nullptr, "Server.Consumer.Test",
                                "Bad <thing> & more", "actor://X_Y",
                                "details (a)")),
      SoapPtr(SOAPM_createFault(0, SOAP_NS_TVN_3, "Server.Consumer.Test",
                                "Bad <thing> & more", "actor://X_Y",
                                "details (a)")),
      SoapPtr(SOAPM_createAsyncNextResponse(1, nullptr, "id<1>&")),
      SoapPtr(SOAPM_createGetStateResponse(1, nullptr, "C1", "P1", "EE1", "q",
                                           nullptr, 2)),
      SoapPtr(SOAPM_createAllowedMethodsResponse(1, nullptr, "C1", "P1", "EE1",
                                                 "q", nullptr, methods.list)),
      SoapPtr(SOAPM_createGetStateResponse(0, nullptr, "C1", "P1", "EE1", "q",
                                           nullptr, 2)),
  };
  // Runs parallel to texts: entry i names the file for texts[i], so both arrays must be changed
  // together. The expected output below lists its lines in this order.
  const char *names[] = {"legacy_fault", "newer_fault",    "legacy_async",
                         "legacy_state", "legacy_methods", "newer_state"};
  for (size_t i = 0; i < std::size(texts); i++) {
    ASSERT_TRUE(texts[i]);
    write_file(dir + "/" + names[i] + ".xml", texts[i]->xml);
  }
  EXPECT_EQ(read_by_python_stacks(dir),
            "legacy_fault: Server.Consumer.Test|Bad <thing> & more|"
            "actor://X_Y|details (a)\n"
            "newer_fault: Server.Consumer.Test|Bad <thing> & more|"
            "actor://X_Y|details (a)\n"
            "legacy_async: id<1>&\n"
            "legacy_state: 2\n"
            "legacy_methods: P1.lookup.v1,P1.a<b\n"
            "newer_state: 2\n");
}

TEST_F(Builders, GoldenTextsReadByPythonSoapStacks) {
  // Golden file on the left, the name the peer looks for on the right. The two put the dialect at
  // opposite ends: fault_legacy is copied to legacy_fault.xml.
  const char *pairs[][2] = {
      {"fault_legacy", "legacy_fault"},
      {"fault_newer", "newer_fault"},
      {"async_next_legacy", "legacy_async"},
      {"get_state_legacy", "legacy_state"},
      {"allowed_methods_legacy", "legacy_methods"},
      {"get_state_newer", "newer_state"},
  };
  std::string dir = dir_.path();
  for (auto &[golden, name] : pairs)
    write_file(dir + "/" + name + ".xml",
               read_file(golden_dir() + "/" + golden + ".xml"));
  // Differs from the previous test only where the golden input does: the quoted "b" in the fault
  // details and the quoted "2" in the async id.
  EXPECT_EQ(read_by_python_stacks(dir),
            "legacy_fault: Server.Consumer.Test|Bad <thing> & more|"
            "actor://X_Y|details (a \"b\")\n"
            "newer_fault: Server.Consumer.Test|Bad <thing> & more|"
            "actor://X_Y|details (a \"b\")\n"
            "legacy_async: id<1>&\"2\"\n"
            "legacy_state: 2\n"
            "legacy_methods: P1.lookup.v1,P1.a<b\n"
            "newer_state: 2\n");
}

}  // namespace
