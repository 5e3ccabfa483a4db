// Writes one security server's configuration tree from a line script, with
// the configuration tree's own writers, so that the system harness never
// imitates a field format by hand.  The tree is the one under KAVOTOP.
//
//   kavo_systree < SCRIPT
//
// One command per line, words separated by one blank; the last argument
// runs to the end of the line:
//   defaults                  the defaults of a fresh proxy tree
//   branch PATH               a branch (and its parents)
//   int PATH NUMBER
//   string PATH TEXT          TEXT may hold "\n" for a line break
//   file PATH FILE            the bytes of FILE as a text field
//   ip PATH ADDRESS
//   iplist PATH ADDRESS...    a numbered branch of addresses
//   cert PATH FILE            a PEM certificate, stored as DER
//   key PATH FILE             a PEM private key, encrypted with the
//                             master password (KAVO_MASTER_PASSWORD)
//   password                  puts KAVO_MASTER_PASSWORD into this top
//                             directory's master-password slot
// The exit status is 0 when every line was carried out; otherwise the
// failing line and the error queue are on standard error.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/ptr.h"
#include "core/server_defaults.h"

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every parent branch of a field path, so that a script names only fields.
bool make_parents(KTree *tree, const std::string &path, bool whole) {
  std::string::size_type end = whole ? path.size() : path.rfind('/');
  if (end == std::string::npos || end == 0) return true;
  for (std::string::size_type pos = path.find('/');;
       pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, std::min(pos, end));
    if (!KTREE_branchExists(tree, prefix.c_str()) &&
        !KTREE_createBranch(tree, prefix.c_str()))
      return false;
    if (pos == std::string::npos || pos >= end) return true;
  }
}

const char *master_password() {
  const char *pw = getenv("KAVO_MASTER_PASSWORD");
  return pw && *pw ? pw : nullptr;
}

bool write_ip_list(KTree *tree, const std::string &path,
                   const std::string &addresses) {
  STACK_OF(KTREE_IP) *list = sk_KTREE_IP_new_null();
  std::istringstream words(addresses);
  std::string word;
  bool ok = list != nullptr;
  while (ok && words >> word) {
    auto *ip = static_cast<KTREE_IP *>(OPENSSL_malloc(sizeof(KTREE_IP)));
    ok = ip && inet_pton(AF_INET, word.c_str(), &ip->address) == 1 &&
         sk_KTREE_IP_push(list, ip) > 0;
    if (!ok) OPENSSL_free(ip);
  }
  ok = ok && make_parents(tree, path, false) &&
       KTREE_writeIPList(tree, path.c_str(), list);
  KTREE_freeIPList(list);
  return ok;
}

bool run(KTree *tree, const std::string &command, const std::string &path,
         const std::string &arg) {
  if (command == "defaults") return KTREE_writeProxyDefaults() == 1;
  if (command == "password")
    return master_password() &&
           UTIL_globalStringWrite(master_password(), 0600) == 1;
  if (command == "branch") return make_parents(tree, path, true);
  if (command == "iplist") return write_ip_list(tree, path, arg);
  if (!make_parents(tree, path, false)) return false;
  if (command == "int")
    return KTREE_writeInt(tree, path.c_str(), std::stol(arg)) == 1;
  if (command == "string")
    return KTREE_writeString(tree, path.c_str(), unescape(arg).c_str()) == 1;
  if (command == "file")
    return KTREE_writeString(tree, path.c_str(), read_all(arg).c_str()) == 1;
  if (command == "ip") {
    in_addr_t address;
    return inet_pton(AF_INET, arg.c_str(), &address) == 1 &&
           KTREE_writeIPNumber(tree, path.c_str(), address) == 1;
  }
  kavo::BioPtr in(BIO_new_file(arg.c_str(), "r"));
  if (!in) return false;
  if (command == "cert") {
    kavo::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    return cert && KTREE_writeCert(tree, path.c_str(), cert.get()) == 1;
  }
  if (command == "key") {
    kavo::PKeyPtr key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    return key && master_password() &&
           KTREE_writeKey(tree, path.c_str(), key.get(), master_password()) ==
               1;
  }
  std::cerr << "unknown command " << command << "\n";
  return false;
}

}  // namespace

int main() {
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  std::string line;
  int number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::string::size_type a = line.find(' ');
    std::string command = line.substr(0, a);
    std::string path, arg;
    if (a != std::string::npos) {
      std::string::size_type b = line.find(' ', a + 1);
      path = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      if (b != std::string::npos) arg = line.substr(b + 1);
    }
    if (!run(tree.get(), command, path, arg)) {
      std::cerr << "kavo_systree: line " << number << " failed: " << line
                << "\n";
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  return 0;
}
