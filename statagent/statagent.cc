// statagent: prints one line for the monitoring scripts, a fingerprint item
// for every current certificate and a state item for every producer's
// adapter.  The line is a list of vigilsend triples ("<number> S <value>",
// each after a blank), so a script sends it unchanged as one monitoring
// message; that is why no value may hold a blank.
#include <ctype.h>
#include <stdio.h>
#include <syslog.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/ktree.h"
#include "core/log.h"
#include "core/monitormessage.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/xxxcode.h"
#include "proxylib/startup.h"

namespace {

constexpr const char *kCertBranch = TREEPATH_CURRENT_CERT;
constexpr int kCertBranchDepth = 3;
constexpr const char *kProducerBranch = TREEPATH_PRODUCERS;
constexpr const char *kAdapterState = "adapter_state";
constexpr int kMaxProducerItems = 500;

// A problem with the error queue appended.
void log_stack(const char *text) {
  LOG_lineStack(LOG_ALERT, text);
  ERR_clear_error();
}

// vigilsend gets the line split into words by the shell, so a value with a
// blank (or any other separator) would shift every triple after it.
bool fits_one_word(std::string_view value) {
  for (unsigned char c : value)
    if (isspace(c) || iscntrl(c)) return false;
  return true;
}

// The label of a certificate file: the name without everything up to its
// first "." and without its last extension ("cert.org1.der" -> "org1").
std::optional<std::string> label_of(std::string_view name) {
  size_t first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(first + 1);
  size_t last = rest.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, last));
}

// Base64 of the SHA-1 digest of the certificate's DER; empty on failure
// (logged).
std::string fingerprint_of(X509 *cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!X509_digest(cert, EVP_sha1(), digest, &length))
    return log_stack("Cannot calculate fingerprint"), std::string();
  kavo::OpenSSLPtr<char> text(UTIL_base64Encode(digest, length));
  if (!text)
    return log_stack("Cannot calculate base64 encoding for cert fingerprint"),
           std::string();
  return text.get();
}

void append_item(std::string &line, int number, const std::string &value) {
  line += ' ';
  line += std::to_string(number);
  line += " S ";
  line += value;
}

class Agent {
 public:
  explicit Agent(KTree *tree) : tree_(tree) {}

  // 0 or 1, the exit status, when the line may be written; none when the
  // run ends without output.
  std::optional<int> collect();
  const std::string &line() const { return line_; }

 private:
  // The names in branch, the tree moved there; null (logged) when the
  // branch cannot be entered or read.
  kavo::KTreeStringList list_branch(const char *branch);
  std::optional<int> collect_certificates();
  // The item value of one certificate; none when it cannot be made.
  std::optional<std::string> certificate_value(const char *name);
  std::optional<int> collect_producers();
  // The item value of one producer; none when it cannot be made.
  std::optional<std::string> producer_value(const char *name);

  KTree *tree_;
  std::string line_;
  bool failed_ = false;
};

std::optional<int> Agent::collect() {
  if (!collect_certificates()) return std::nullopt;
  for (int i = 0; i < kCertBranchDepth; ++i) KTREE_back(tree_);
  switch (KTREE_getFileType(tree_, kProducerBranch)) {
    case KTREE_TYPE_ERROR:
      log_stack("Cannot get producer list");
      return std::nullopt;
    case KTREE_TYPE_BRANCH:
      if (!collect_producers()) return std::nullopt;
      break;
    default:
      // A server without producers (a consumer-only one) still reports
      // its certificates.
      ERR_clear_error();
      break;
  }
  return failed_ ? 1 : 0;
}

kavo::KTreeStringList Agent::list_branch(const char *branch) {
  if (!KTREE_forward(tree_, branch))
    return log_stack("Cannot open directory"), nullptr;
  kavo::KTreeStringList names(KTREE_getFileList(tree_));
  if (!names) log_stack("Cannot read conf");
  return names;
}

std::optional<int> Agent::collect_certificates() {
  kavo::KTreeStringList names = list_branch(kCertBranch);
  if (!names) return std::nullopt;
  int number = PARAM_firstCertFingerprintParam;
  for (int i = 0; i < sk_OPENSSL_STRING_num(names.get()); ++i) {
    std::optional<std::string> value =
        certificate_value(sk_OPENSSL_STRING_value(names.get(), i));
    if (!value) {
      failed_ = true;
      continue;
    }
    append_item(line_, number++, *value);
  }
  return 0;
}

std::optional<std::string> Agent::certificate_value(const char *name) {
  kavo::X509Ptr cert(KTREE_readCert(tree_, name));
  if (!cert) return log_stack("Cannot read file"), std::nullopt;
  std::string fingerprint = fingerprint_of(cert.get());
  if (fingerprint.empty()) return std::nullopt;
  std::optional<std::string> label = label_of(name);
  if (!label || !fits_one_word(*label))
    return LOG_line(LOG_ALERT, "Invalid data in conf directory"), std::nullopt;
  return "f_" + *label + "_" + fingerprint;
}

std::optional<int> Agent::collect_producers() {
  kavo::KTreeStringList names = list_branch(kProducerBranch);
  if (!names) return std::nullopt;
  int number = PARAM_firstProducerStateParam;
  for (int i = 0; i < sk_OPENSSL_STRING_num(names.get()); ++i) {
    if (number == PARAM_firstProducerStateParam + kMaxProducerItems) {
      LOG_line(
          LOG_ALERT,
          "There are too many producers, unable to send more than 500 states");
      break;
    }
    std::optional<std::string> value =
        producer_value(sk_OPENSSL_STRING_value(names.get(), i));
    if (!value) {
      failed_ = true;
      continue;
    }
    append_item(line_, number++, *value);
  }
  return 0;
}

std::optional<std::string> Agent::producer_value(const char *name) {
  if (!fits_one_word(name))
    return LOG_line(LOG_ALERT, "Invalid producer name in conf directory: '%s'",
                    name),
           std::nullopt;
  if (!KTREE_forward(tree_, name))
    return log_stack("Cannot open directory"), std::nullopt;
  long state = 0;
  int read = KTREE_readInt(tree_, kAdapterState, &state);
  if (!read) log_stack("Cannot read file");
  KTREE_back(tree_);
  if (!read) return std::nullopt;
  return "s_" + std::string(name) + "_" + std::to_string(state);
}

int run() {
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return log_stack("Cannot open configuration"), 1;
  Agent agent(tree.get());
  std::optional<int> status = agent.collect();
  if (!status) return 1;
  // The whole line or nothing: the items were collected first.
  printf("%s\n", agent.line().c_str());
  fflush(stdout);
  return *status;
}

}  // namespace

int main() {
  UTIL_initLibrary();
  LOG_setup("producer_data", LOG_PID, LOG_USER);
  int status = run();
  UTIL_cleanupLibrary();
  return status;
}
