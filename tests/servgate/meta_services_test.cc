// The five meta-services of a producer in both dialects: requests read by
// the project's SOAP reader, answers read back by it and by python's SOAP
// stacks (suds for the legacy dialect where its WSDL describes the answer,
// zeep's parser for the rest), against a real configuration tree and the
// directory on nsd for group rights.
#include "servgate/meta_services.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/platform.h"
#include "proxylib/security/groupcert.h"
#include "servgate/access.h"
#include "tests/servgate/producer_tree.h"
#include "tests/support/directory.h"

namespace {

using kavo::test::TestPki;
using namespace kavo::test::servgate;

// A meta-service request as a consumer's proxy sends it: the header
// naming the service, and the body element of the method with the input
// value (getServiceACL's service) or empty.
std::string request_xml(bool legacy, const std::string &consumer,
                        const std::string &producer, const std::string &method,
                        const std::string &value) {
  std::string service = producer + "." + method;
  if (legacy) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<SOAP-ENV:Envelope xmlns:kavo=\"") +
           SOAP_NS_KAVO +
           "\" xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/"
           "encoding/\"><SOAP-ENV:Header>"
           "<kavo:agency xsi:type=\"xsd:string\">" +
           consumer + "</kavo:agency><kavo:registry xsi:type=\"xsd:string\">" +
           producer +
           "</kavo:registry><kavo:personcode xsi:type=\"xsd:string\">EE1"
           "</kavo:personcode><kavo:id xsi:type=\"xsd:string\">q-1</kavo:id>"
           "<kavo:servicename xsi:type=\"xsd:string\">" +
           service +
           "</kavo:servicename></SOAP-ENV:Header><SOAP-ENV:Body>"
           "<kavo:" +
           method + "><cargo xsi:type=\"xsd:string\">" + value +
           "</cargo></kavo:" + method + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
             "<soap-env:Envelope "
             "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "xmlns:tvn=\"") +
         SOAP_NS_TVN_1 + "\"><soap-env:Header><tvn:consumer>" + consumer +
         "</tvn:consumer><tvn:producer>" + producer +
         "</tvn:producer><tvn:userId>EE1</tvn:userId><tvn:id>q-1</tvn:id>"
         "<tvn:service>" +
         service +
         "</tvn:service></soap-env:Header><soap-env:Body><tvn:" + method +
         "><request>" + value + "</request></tvn:" + method +
         "></soap-env:Body></soap-env:Envelope>";
}

kavo::SoapPtr read_request(bool legacy, const std::string &consumer,
                           const std::string &method,
                           const std::string &value = "") {
  std::string xml = request_xml(legacy, consumer, "p1", method, value);
  kavo::SoapPtr m(SOAPM_newFromXml(xml.data(), xml.size()));
  EXPECT_TRUE(m) << drain_queue() << xml;
  return m;
}

// The texts of the elements with this local name, in order; the
// project's reader checks an answer's header and kind, not the items of a
// meta answer, so the test picks them out of the text itself.
std::vector<std::string> element_texts(const std::string &xml,
                                       const std::string &local) {
  std::vector<std::string> out;
  for (size_t at = xml.find('<'); at != std::string::npos;
       at = xml.find('<', at + 1)) {
    size_t end = xml.find_first_of(" >", at);
    if (end == std::string::npos) break;
    std::string name = xml.substr(at + 1, end - at - 1);
    name = name.substr(
        name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
    size_t text = xml.find('>', at);
    if (name != local || text == std::string::npos) continue;
    out.push_back(xml.substr(text + 1, xml.find('<', text) - text - 1));
  }
  return out;
}

std::vector<std::string> sorted_items(const SoapMessage *answer) {
  std::vector<std::string> items = element_texts(answer->xml, "item");
  std::sort(items.begin(), items.end());
  return items;
}

std::string state_of(const SoapMessage *answer) {
  std::vector<std::string> texts =
      element_texts(answer->xml, answer->rpc_encoded ? "cargo" : "response");
  return texts.size() == 1 ? texts[0] : "(not one)";
}

// Reads an answer back with the project's reader: a response of the
// service, header values of the request.
kavo::SoapPtr read_back(const SoapMessage *answer, const std::string &service) {
  kavo::SoapPtr m(SOAPM_newFromXml(answer->xml, strlen(answer->xml)));
  EXPECT_TRUE(m) << drain_queue() << answer->xml;
  if (!m) return m;
  EXPECT_EQ(m->type, SOAPM_TYPE_RESPONSE);
  EXPECT_STREQ(m->query_name, service.c_str());
  EXPECT_STREQ(m->user_id, "EE1");
  EXPECT_STREQ(m->query_id, "q-1");
  return m;
}

class MetaServices : public ProducerP1Test {
 protected:
  void SetUp() override {
    load_p1({{"query_list", "p1.s1\np1.s2\np1.s3\n"},
             {"acl", "C1 p1.s1\nC1 p1.s2\nC3 p1.s3\n"},
             {"gacl", "G1 p1.s1\n"},
             {"sacl", "C1 p1.s1\n"}});
  }
};

TEST_F(MetaServices, GetStateTable) {
  struct Case {
    const char *state, *period;  // null: field missing
    int answered;                // -1: the answer fails
    const char *reason;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, ""},  // nothing recorded yet
      {"2", nullptr, 2, ""},      // the period counts as 60
      {"2", "0", 0, ""},          // no prober for this producer
      {"3", "30", 3, ""},
      {"1", "-5", 0, ""},
      {"x", "30", -1, "cannot load adapter state"},
      {"1", "often", -1, "cannot load adapter test period"},
  };
  for (bool legacy : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(legacy ? "legacy " : "newer ") +
                   (c.state ? c.state : "-") + "/" +
                   (c.period ? c.period : "-"));
      ERR_clear_error();
      KTREE_deleteField(
          tree_->tree(),
          (ProducerTree::branch("p1") + "/adapter_state").c_str());
      KTREE_deleteField(
          tree_->tree(),
          (ProducerTree::branch("p1") + "/adapter_test_period").c_str());
      if (c.state) tree_->set("p1", "adapter_state", c.state);
      if (c.period) tree_->set("p1", "adapter_test_period", c.period);
      kavo::SoapPtr request = read_request(legacy, "C1", "getState");
      ASSERT_TRUE(request);
      kavo::SoapPtr answer(
          PODA_createGetStateResponse(record_.get(), request.get()));
      if (c.answered < 0) {
        EXPECT_FALSE(answer);
        EXPECT_NE(drain_queue().find(c.reason), std::string::npos);
        continue;
      }
      ASSERT_TRUE(answer) << drain_queue();
      kavo::SoapPtr back = read_back(answer.get(), "p1.getState");
      ASSERT_TRUE(back);
      EXPECT_EQ(state_of(answer.get()), std::to_string(c.answered));
    }
  }
}

// The state is read from the record's own branch, never from a branch the
// request's producer header names.
TEST_F(MetaServices, GetStateReadsTheRecordsOwnBranch) {
  tree_->set("p1", "adapter_state", "2");
  tree_->add_producer("other", "other");
  tree_->set("other", "adapter_state", "1");
  std::string xml = request_xml(false, "C1", "other", "getState", "");
  kavo::SoapPtr request(SOAPM_newFromXml(xml.data(), xml.size()));
  ASSERT_TRUE(request) << drain_queue();
  kavo::SoapPtr answer(
      PODA_createGetStateResponse(record_.get(), request.get()));
  ASSERT_TRUE(answer) << drain_queue();
  EXPECT_EQ(state_of(answer.get()), "2");
}

TEST_F(MetaServices, MethodLists) {
  // The stored list changes after the load: getMethods answers what was
  // loaded, allowedMethods what is stored (and allowed).
  tree_->set("p1", "query_list", "p1.s2\np1.s4\n");
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "newer");
    kavo::SoapPtr request = read_request(legacy, "C1", "getMethods");
    ASSERT_TRUE(request);
    kavo::SoapPtr methods(
        PODA_createGetMethodsResponse(record_.get(), request.get()));
    ASSERT_TRUE(methods) << drain_queue();
    kavo::SoapPtr back = read_back(methods.get(), "p1.getMethods");
    ASSERT_TRUE(back);
    EXPECT_EQ(sorted_items(methods.get()),
              (std::vector<std::string>{"p1.s1", "p1.s2", "p1.s3"}));

    request = read_request(legacy, "C1", "allowedMethods");
    kavo::SoapPtr allowed(
        PODA_createAllowedMethodsResponse(record_.get(), request.get()));
    ASSERT_TRUE(allowed) << drain_queue();
    back = read_back(allowed.get(), "p1.allowedMethods");
    ASSERT_TRUE(back);
    EXPECT_EQ(sorted_items(allowed.get()), std::vector<std::string>{"p1.s2"});
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// A consumer that no ACL names gets an empty list; one allowed only
// through its group (with a valid certificate) gets the group's queries.
TEST_F(MetaServices, AllowedMethodsForNobodyAndThroughAGroup) {
  std::string signature = signature_hex("G1", "C2");
  ASSERT_FALSE(HasFailure());
  kavo::test::DirectoryServer directory(
      dir_.path(),
      R"({"zone": "dir.test", "groups": {"G1": {"members": ["C2"],
          "certs": {"C2": [{"keyid": ")" +
          ca_key_id() + R"(", "signature": ")" + signature + R"("}]}}}})");
  struct Case {
    const char *consumer;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"C6", {}},
      {"C2", {"p1.s1"}},
      {"C3", {"p1.s3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.consumer);
    kavo::SoapPtr request = read_request(false, c.consumer, "allowedMethods");
    ASSERT_TRUE(request);
    kavo::SoapPtr answer(
        PODA_createAllowedMethodsResponse(record_.get(), request.get()));
    ASSERT_TRUE(answer) << drain_queue();
    kavo::SoapPtr back = read_back(answer.get(), "p1.allowedMethods");
    ASSERT_TRUE(back);
    EXPECT_EQ(sorted_items(answer.get()), c.allowed);
  }
}

std::vector<std::string> entries(const STACK_OF(SoapMessageAce) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_SoapMessageAce_num(list); i++) {
    const SoapMessageAce *a = sk_SoapMessageAce_value(list, i);
    out.push_back(std::to_string(a->type) + ":" + a->client + ":" + a->query);
  }
  return out;
}

// The entries as stored: every "acl" line, then "gacl", then "sacl"; a
// missing field is an empty list; a field that exists and cannot be
// parsed fails.
TEST_F(MetaServices, ProducerAclEntries) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char *what;
    const char *acl, *gacl, *sacl;  // null: the field is missing
    Lines expected;
    bool fails;
  };
  const Case cases[] = {
      {"all three",
       "C1 p1.s1\nC1 p1 s x\n",
       "G1 p1.s1\n",
       "C1 p1.s1",
       {"0:C1:p1.s1", "0:C1:p1 s x", "1:G1:p1.s1", "2:C1:p1.s1"},
       false},
      {"no gacl",
       "C1 p1.s1\n",
       nullptr,
       "C1 p1.s2\n",
       {"0:C1:p1.s1", "2:C1:p1.s2"},
       false},
      {"no sacl",
       "C1 p1.s1\n",
       "G1 p1.s1\n",
       nullptr,
       {"0:C1:p1.s1", "1:G1:p1.s1"},
       false},
      {"none at all", nullptr, nullptr, nullptr, {}, false},
      // A malformed line is skipped, the rest of the field answered.
      {"an acl line without a blank",
       "C1 p1.s1\nC2\n",
       "",
       "",
       {"0:C1:p1.s1"},
       false},
      {"a sacl line without a blank", "", "", "nobody", {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const char *fields[] = {"acl", "gacl", "sacl"};
    const char *values[] = {c.acl, c.gacl, c.sacl};
    for (int i = 0; i < 3; i++) {
      KTREE_deleteField(tree_->tree(),
                        (ProducerTree::branch("p1") + "/" + fields[i]).c_str());
      if (values[i]) tree_->set("p1", fields[i], values[i]);
    }
    ERR_clear_error();
    kavo::Ptr<STACK_OF(SoapMessageAce),
              [](STACK_OF(SoapMessageAce) * s) {
                sk_SoapMessageAce_pop_free(s, SoapMessageAce_free);
              }>
        list(formatAcls(record_.get()));
    for (bool legacy : {true, false}) {
      kavo::SoapPtr request = read_request(legacy, "C1", "getProducerACL");
      ASSERT_TRUE(request);
      kavo::SoapPtr answer(
          PODA_createGetProducerACLResponse(record_.get(), request.get()));
      EXPECT_EQ(answer == nullptr, c.fails);
      if (answer) read_back(answer.get(), "p1.getProducerACL");
    }
    if (c.fails) {
      EXPECT_FALSE(list);
      EXPECT_NE(drain_queue().find("cannot read acl[p1]"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(list) << drain_queue();
    EXPECT_EQ(entries(list.get()), c.expected);
  }
}

// The same answers, read by the python stacks a consumer's system uses.
TEST_F(MetaServices, AnswersReadByPythonSoapStacks) {
  tree_->set("p1", "adapter_state", "2");
  struct Item {
    const char *file;
    bool legacy;
    const char *method;
    const char *value;
  };
  const Item items[] = {
      {"legacy_state", true, "getState", ""},
      {"newer_state", false, "getState", ""},
      {"legacy_methods", true, "getMethods", ""},
      {"newer_methods", false, "getMethods", ""},
      {"legacy_allowed", true, "allowedMethods", ""},
      {"newer_allowed", false, "allowedMethods", ""},
      {"legacy_acl", true, "getProducerACL", ""},
      {"newer_acl", false, "getProducerACL", ""},
      {"legacy_service_acl", true, "getServiceACL", "p1.s1.v2"},
      {"newer_service_acl", false, "getServiceACL", "p1.s1.v2"},
  };
  for (const Item &item : items) {
    kavo::SoapPtr request =
        read_request(item.legacy, "C1", item.method, item.value);
    ASSERT_TRUE(request);
    PODA *r = record_.get();
    std::string m = item.method;
    kavo::SoapPtr answer(
        m == "getState"     ? PODA_createGetStateResponse(r, request.get())
        : m == "getMethods" ? PODA_createGetMethodsResponse(r, request.get())
        : m == "allowedMethods"
            ? PODA_createAllowedMethodsResponse(r, request.get())
        : m == "getProducerACL"
            ? PODA_createGetProducerACLResponse(r, request.get())
            : PODA_createGetServiceACLResponse(r, request.get()));
    ASSERT_TRUE(answer) << item.file << " " << drain_queue();
    kavo::test::write_file(dir_.file(std::string(item.file) + ".xml"),
                           answer->xml);
  }
  std::string script =
      kavo::test::source_dir() + "/tests/servgate/meta_peer.py";
  std::string wsdl = kavo::test::source_dir() + "/tests/proxylib/soap/fixtures";
  std::string out = dir_.file("peer.out");
  const char *argv[] = {"/usr/bin/python3",  script.c_str(), wsdl.c_str(),
                        dir_.path().c_str(), out.c_str(),    nullptr};
  ASSERT_EQ(UTIL_runProgram(argv, nullptr, 0, 60), 1) << drain_queue();
  EXPECT_EQ(kavo::test::read_file(out),
            "legacy_state: 2\n"
            "newer_state: 2\n"
            "legacy_methods: p1.s1,p1.s2,p1.s3\n"
            "newer_methods: p1.s1,p1.s2,p1.s3\n"
            "legacy_allowed: p1.s1,p1.s2\n"
            "newer_allowed: p1.s1,p1.s2\n"
            "legacy_acl: agency:C1:p1.s1,agency:C1:p1.s2,agency:C3:p1.s3,"
            "circle:G1:p1.s1,secrecy:C1:p1.s1\n"
            "newer_acl: consumer:C1:p1.s1,consumer:C1:p1.s2,consumer:C3:p1.s3,"
            "group:G1:p1.s1,secure:C1:p1.s1\n"
            "legacy_service_acl: agency:C1,circle:G1,secrecy:C1\n"
            "newer_service_acl: consumer:C1,group:G1,secure:C1\n");
}

// True when another process can take the tree's write lock within a few
// seconds: no reader left its lock behind.
bool tree_lock_is_free(const std::string &root) {
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    KTree *tree = KTREE_new(root.c_str());
    _exit(tree && KTREE_writeLock(tree) && KTREE_unlock(tree) ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every way out of a meta-service that read the tree, failures included,
// releases the tree's lock and handle (else pwchange and the adapter
// prober would wait for ever).
TEST_F(MetaServices, FailuresReleaseTheTreeLock) {
  tree_->set("p1", "adapter_state", "broken");
  // A field that cannot be read as a list: a branch in its place.
  tree_->remove("p1", "acl");
  ASSERT_EQ(
      mkdir((tree_->root() + "/" + ProducerTree::branch("p1") + "/acl").c_str(),
            0700),
      0);
  tree_->remove("p1", "query_list");
  for (bool legacy : {true, false}) {
    kavo::SoapPtr state = read_request(legacy, "C1", "getState");
    EXPECT_FALSE(PODA_createGetStateResponse(record_.get(), state.get()));
    kavo::SoapPtr acl = read_request(legacy, "C1", "getProducerACL");
    EXPECT_FALSE(PODA_createGetProducerACLResponse(record_.get(), acl.get()));
    kavo::SoapPtr allowed = read_request(legacy, "C1", "allowedMethods");
    EXPECT_FALSE(
        PODA_createAllowedMethodsResponse(record_.get(), allowed.get()));
    ERR_clear_error();
  }
  EXPECT_TRUE(tree_lock_is_free(tree_->root()));
}

TEST_F(MetaServices, RequestsThatCannotBeAnswered) {
  // A response is not a request; a request without the header values the
  // answer repeats cannot be answered (and never reaches the builders).
  kavo::SoapPtr response(SOAPM_new(0));
  response->type = SOAPM_TYPE_RESPONSE;
  EXPECT_FALSE(PODA_createGetStateResponse(record_.get(), response.get()));
  EXPECT_EQ(drain_queue(), "invalid request;");
  kavo::SoapPtr bare(SOAPM_new(0));
  bare->type = SOAPM_TYPE_REQUEST;
  EXPECT_FALSE(PODA_createGetMethodsResponse(record_.get(), bare.get()));
  EXPECT_FALSE(PODA_createAllowedMethodsResponse(record_.get(), bare.get()));
  EXPECT_FALSE(PODA_createGetProducerACLResponse(record_.get(), bare.get()));
  EXPECT_FALSE(PODA_createGetServiceACLResponse(record_.get(), bare.get()));
  EXPECT_EQ(drain_queue(),
            "invalid request;invalid request;invalid request;invalid request;");
  // The producer's branch gone: the stored lists cannot be read.
  ASSERT_TRUE(
      KTREE_deleteBranch(tree_->tree(), ProducerTree::branch("p1").c_str()));
  kavo::SoapPtr request = read_request(false, "C1", "allowedMethods");
  EXPECT_FALSE(PODA_createAllowedMethodsResponse(record_.get(), request.get()));
  EXPECT_NE(drain_queue().find("cannot get allowed methods"),
            std::string::npos);
  request = read_request(false, "C1", "getServiceACL", "p1.s1");
  EXPECT_FALSE(PODA_createGetServiceACLResponse(record_.get(), request.get()));
  EXPECT_NE(drain_queue().find("cannot get service acl"), std::string::npos);
}

}  // namespace
