/*
 * Answers one CGI request by fetching a document and writing it to standard output behind CGI
 * headers. process() takes the method and query string from the environment, dispatch() settles
 * the mode, and find_consumers() must admit the caller before either fetch starts. URI mode runs
 * the HTTP client with a callback that vets addresses; producer mode sends one request over a chi
 * connection and relays the reply. Apart from the method check, a failure before output begins
 * ends in reportError(), whose return value is the exit status. Once a status line is out,
 * failures show only in the exit status.
 */
#include "linkfetch/linkfetch.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "linkfetch/parse_params.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/startup.h"
#include "proxylib/transport/adapter.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/client_context.h"
#include "proxylib/transport/http_client.h"

namespace {

constexpr char kConsumersBranch[] = TREEPATH_CONSUMERS;

using ParamsPtr = kavo::Ptr<QueryParam, freeParams>;

// A peer's text as a header value: CR and LF would start a header of the
// peer's choosing in our answer.
std::string header_safe(std::string_view text) {
  // The bytes are dropped, not replaced: "OK\r\nX: 1" comes out as "OKX: 1". Without a NUL inside,
  // the c_str() given to printf covers the whole text.
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// Keeps a peer's number in the three-digit form of a status line: 42 becomes 100, 700 becomes 599,
// 404 stays.
int clamp_status(long status) {
  return static_cast<int>(std::clamp(status, 100L, 599L));
}

// Writes the status line alone; the caller must add any other headers and the empty line that ends
// them.
void print_status(int status, std::string_view reason) {
  printf("Status: %d %s\r\n", clamp_status(status),
         header_safe(reason).c_str());
}

// ---- the caller ------------------------------------------------------

struct Caller {
  std::vector<std::string> consumers;  // those that admit the caller
  // Seconds. Limits a URI download; producer mode does not read it.
  long timeout = LINKFETCH_DEFAULT_TIMEOUT;
};

// The consumers that admit this caller, those that recognised its
// certificate first.  0 when the configuration cannot be read (the page
// is written).
int find_consumers(Caller &caller, int *exit_status) {
  kavo::KTreePtr tree = kavo::ktree_open_root();
  // Declared after the tree, so on an early return the lock is destroyed first, while the tree it
  // refers to still exists.
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock) {
    *exit_status = reportError(500, "Cannot open configuration");
    return 0;
  }
  KTREE_readIntDefault(tree.get(), LINKFETCH_TIMEOUT_KEY, &caller.timeout,
                       LINKFETCH_DEFAULT_TIMEOUT);
  // reportError() logs the error queue, so whatever the optional timeout read left there is
  // dropped before the steps whose failures are reported.
  ERR_clear_error();
  if (!KTREE_forward(tree.get(), kConsumersBranch)) {
    *exit_status =
        reportError(500, "Cannot find configuration for consumer proxy");
    return 0;
  }
  STACK_OF(OPENSSL_STRING) *names = KTREE_getFileList(tree.get());
  if (!names) {
    *exit_status = reportError(500, "Cannot get list of consumers");
    return 0;
  }
  std::vector<std::string> by_cert, others;
  // Each pass must leave the tree where it found it: a consumer that was entered is left again
  // with KTREE_back(), one that could not be entered needs no step back.
  for (int i = 0; i < sk_OPENSSL_STRING_num(names); ++i) {
    const char *name = sk_OPENSSL_STRING_value(names, i);
    if (!KTREE_forward(tree.get(), name)) {
      ERR_clear_error();
      continue;
    }
    int certified = 0;
    if (COCO_checkCaller(tree.get(), &certified))
      (certified ? by_cert : others).push_back(name);
    KTREE_back(tree.get());
  }
  KTREE_freeStringList(names);
  // The names are copied into strings by now, so the lock need not be held during the fetch.
  lock.unlock();
  // If a, b and c admit the caller and only b does so by certificate, the order becomes b, a, c.
  // context_for() tries them in this order.
  caller.consumers = by_cert;
  caller.consumers.insert(caller.consumers.end(), others.begin(), others.end());
  if (caller.consumers.empty()) {
    *exit_status = reportError(403, "Access denied");
    return 0;
  }
  ERR_clear_error();
  return 1;
}

// ---- URI mode --------------------------------------------------------

bool is_refused_v4(const unsigned char *a) {
  return a[0] == 0 || a[0] == 127 || (a[0] == 169 && a[1] == 254);
}

bool is_refused_v6(const struct in6_addr &a) {
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) ||
      IN6_IS_ADDR_LINKLOCAL(&a))
    return true;
  if (IN6_IS_ADDR_V4COMPAT(&a)) return is_refused_v4(a.s6_addr + 12);
  return false;
}

// Compares family and address but not the port, so an interface matches a connection to any of its
// ports. The null test matters because ifa_addr is null for an interface without an address.
bool same_address(const struct sockaddr *x, const struct sockaddr *y) {
  if (!x || !y || x->sa_family != y->sa_family) return false;
  if (x->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(x)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in *>(y)->sin_addr.s_addr;
  if (x->sa_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(x)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(y)->sin6_addr,
                  16) == 0;
  return false;
}

// A connection to an IPv4-mapped IPv6 address goes to the IPv4 address it
// carries, so that is the address every check looks at (the ranges and
// this machine's interfaces alike).
const struct sockaddr *unmapped(const struct sockaddr *sa, sockaddr_in *v4) {
  if (sa->sa_family != AF_INET6) return sa;
  const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return sa;
  *v4 = sockaddr_in{};
  v4->sin_family = AF_INET;
  memcpy(&v4->sin_addr, a.s6_addr + 12, sizeof v4->sin_addr);
  return reinterpret_cast<const sockaddr *>(v4);
}

// A family other than IPv4 and IPv6 is refused. A null local would skip the comparison with this
// machine's interfaces, so callers stop on a failed listing before they get here.
bool is_refused(const struct sockaddr *sa, const struct ifaddrs *local) {
  sockaddr_in v4;
  sa = unmapped(sa, &v4);
  if (sa->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    if (is_refused_v4(reinterpret_cast<const unsigned char *>(&in->sin_addr)))
      return true;
  } else if (sa->sa_family == AF_INET6) {
    if (is_refused_v6(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr))
      return true;
  } else {
    return true;
  }
  for (const struct ifaddrs *i = local; i; i = i->ifa_next)
    if (same_address(sa, i->ifa_addr)) return true;
  return false;
}

using LocalAddresses = kavo::Ptr<struct ifaddrs, freeifaddrs>;

// Null means that the listing failed; callers treat it as an error, not as a machine without
// addresses.
LocalAddresses local_addresses() {
  struct ifaddrs *local = nullptr;
  return LocalAddresses(getifaddrs(&local) == 0 ? local : nullptr);
}

// The HTTP client's check of every address it is about to connect to.
struct AddressCheck {
  // Borrowed: the list must outlive the request that calls back with this struct.
  const struct ifaddrs *local;
  // Lets fetch_uri() tell a refused address (403) from a failed download (500).
  bool refused = false;
};

// Refusal is sticky: after one refused address the answer is 0 for later ones too, even for those
// that would pass alone.
int address_allowed(const struct sockaddr *address, void *arg) {
  auto *check = static_cast<AddressCheck *>(arg);
  if (is_refused(address, check->local)) check->refused = true;
  return check->refused ? 0 : 1;
}

// The host of an http or https URI, or empty.
std::string uri_host(std::string_view uri) {
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"})
    if (uri.size() > scheme.size() &&
        strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
      rest = uri.substr(scheme.size());
  if (rest.empty()) return "";
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed address is cut at its "]", since its own colons would defeat the port split below:
  // [::1]:443 gives ::1.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// The host is looked up once, by the HTTP client, and every address it
// yields is checked before the client connects to any: a second look-up
// could answer with an address that was never checked.
int fetch_uri(const char *uri, long timeout) {
  // uri_host() serves here as a filter on scheme and form; the addresses behind the host are
  // judged in the callback.
  if (uri_host(uri).empty()) return reportError(403, "URI not allowed");
  LocalAddresses local = local_addresses();
  if (!local) return reportError(500, "Cannot read local addresses");
  // local and check are declared before the request and so destroyed after it: the pointers the
  // client holds stay valid as long as it can call back.
  AddressCheck check{local.get()};
  kavo::HttpRequestPtr request(ghttp_request_new());
  if (!request) return reportError(500, "Out of memory");
  // The address check must be in place before ghttp_prepare(), which may already connect.
  // Asynchronous mode goes with ghttp_process_async_request(), which is given a deadline of the
  // current monotonic time plus timeout.
  if (ghttp_set_uri(request.get(), uri) != 0 ||
      ghttp_set_type(request.get(), ghttp_type_get) != 0 ||
      ghttp_set_header(request.get(), http_hdr_Connection, "close") != 0 ||
      ghttp_set_sync(request.get(), ghttp_async) != 0 ||
      ghttp_set_address_check(request.get(), address_allowed, &check) != 0)
    return reportError(500, "Internal error");
  // A host given as an address is connected to here already.
  if (ghttp_prepare(request.get()) != 0 ||
      !ghttp_process_async_request(request.get(),
                                   UTIL_monotonicTime(nullptr) + timeout, 1))
    return check.refused ? reportError(403, "URI not allowed")
                         : reportError(500, "Cannot download file");
  // A null reason is written as empty text, a null or empty type as the default one. The peer's
  // own status is passed on, so its 404 is written as a 404 and still ends with exit status 0 once
  // the body is out.
  const char *reason = ghttp_reason_phrase(request.get());
  const char *type = ghttp_get_header(request.get(), http_hdr_Content_Type);
  print_status(ghttp_status_code(request.get()), reason ? reason : "");
  printf("Content-type: %s\r\n\r\n", type && *type
                                         ? header_safe(type).c_str()
                                         : LINKFETCH_DEFAULT_CONTENT_TYPE);
  // The headers are out by now, so a failed write is told by exit status 1 without an error page.
  return writeBody(ghttp_get_body(request.get()),
                   ghttp_get_body_len(request.get())) == 0
             ? 0
             : 1;
}

// ---- producer mode ---------------------------------------------------

// The file answer begins with the producer's content-type line and an
// empty line; anything else there would put the peer's own headers into
// our answer.
bool file_header_ok(std::string_view body) {
  // For "Content-Type: text/xml\r\n\r\n<a/>" end is 22 and line is the text before it. A second
  // header line would leave a CR or LF inside line, which the last test refuses.
  size_t end = body.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = body.substr(0, end);
  constexpr std::string_view kName = "content-type:";
  return line.size() > kName.size() &&
         strncasecmp(line.data(), kName.data(), kName.size()) == 0 &&
         line.find_first_of("\r\n") == std::string_view::npos;
}

// Decodes and checks the message before the first printf, so a malformed one is refused while an
// error page can still be written.
int print_answer(unsigned code, const unsigned char *body, size_t len) {
  constexpr int F = CONSUMER_F_DOWNLOAD_FROM_PRODUCER;
  if (code == CHI_CODE_END_OR_ERROR) {
    long number = 0;
    kavo::OpenSSLPtr<char> text(decodeError(body, len, &number));
    if (!text)
      return KAVO_FAIL(
          -1, CONSUMERerr(F, CONSUMER_R_INVALID_RESPONSE_MESSAGE_TYPE));
    // The producer's error is relayed as a status line with an empty body and counts as a
    // delivered answer.
    print_status(number, text.get());
    printf("\r\n");
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char *>(body), len);
  if (code != CHI_CODE_FILE_ANSWER || !file_header_ok(bytes))
    return KAVO_FAIL(-1,
                     CONSUMERerr(F, CONSUMER_R_INVALID_RESPONSE_MESSAGE_TYPE));
  // The body is sent whole: its own content-type line and empty line complete the header block
  // begun here.
  printf("Status: 200 OK\r\n");
  return writeBody(bytes.data(), bytes.size()) == 0 ? 0 : 1;
}

// -1 before anything was written, else the exit status.
int downloadFromProducer(ConsumerRequestContext *reco, const char *file_name) {
  constexpr int F = CONSUMER_F_DOWNLOAD_FROM_PRODUCER;
  kavo::ChiPtr chi(initializeChiProto(reco, nullptr));
  if (!chi) return -1;
  // The name travels without its terminating NUL. An absent filename arrives as "", which sends a
  // request of length 0.
  if (CHI_write(chi.get(), CHI_CODE_FILE_REQUEST, file_name,
                static_cast<long>(strlen(file_name))) <= 0)
    return KAVO_FAIL(-1, CONSUMERerr(F, CONSUMER_R_CANNOT_SEND_REQUEST));
  saveSessionInfo(chi.get(), reco);
  unsigned int code = 0;
  unsigned char *raw = nullptr;
  size_t len = 0;
  if (CHI_read(chi.get(), &code, &raw, &len) <= 0)
    return KAVO_FAIL(-1, CONSUMERerr(F, CONSUMER_R_CANNOT_READ_RESPONSE));
  // Takes over the buffer from CHI_read(), so it is freed whichever way print_answer() ends.
  kavo::OpenSSLPtr<unsigned char> body(raw);
  return print_answer(code, body.get(), len);
}

// Takes the first consumer with which a context can be made; null when none works or the list is
// empty.
kavo::RecoPtr context_for(const char *producer, const Caller &caller) {
  for (const std::string &consumer : caller.consumers) {
    // After success the copies belong to the context; they are freed here only when none came
    // back, so each attempt needs new ones.
    char *p = OPENSSL_strdup(producer);
    char *c = OPENSSL_strdup(consumer.c_str());
    ConsumerRequestContext *reco =
        p && c ? RECO_newClient(p, c, RECO_SIDE_CONSUMER) : nullptr;
    if (reco) return kavo::RecoPtr(reco);
    OPENSSL_free(p);
    OPENSSL_free(c);
    ERR_clear_error();
  }
  return nullptr;
}

// The producer and file name of producer mode; false when the parameters
// are not "producer" and "filename", each at most once, with a producer.
bool producer_params(const QueryParam *params, const char **producer,
                     const char **file_name) {
  // Both outputs must come in as null: a slot already filled reveals a repeated name, even if its
  // value was empty. The strings stay owned by params.
  for (const QueryParam *p = params; p->name; ++p) {
    const char **slot = strcmp(p->name, "producer") == 0   ? producer
                        : strcmp(p->name, "filename") == 0 ? file_name
                                                           : nullptr;
    if (!slot || *slot) return false;
    *slot = p->value;
  }
  // The name goes into the preamble and the TLS session file's name.
  return *producer != nullptr && UTIL_isPathComponent(*producer);
}

int fetch_from_producer(const char *producer, const char *file_name,
                        const Caller &caller) {
  // Producer names are lower-case, as the directory and certificates
  // write them.
  std::string name = producer;
  // tolower() is defined only for unsigned char values and EOF, hence the cast for bytes above
  // 127.
  for (char &c : name)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  kavo::RecoPtr reco = context_for(name.c_str(), caller);
  if (!reco) return reportError(500, "No consumer can reach the producer");
  int result = downloadFromProducer(reco.get(), file_name ? file_name : "");
  // With 0 or 1 output has already started, so an error page would land in the middle of the
  // answer.
  if (result < 0) return reportError(500, "Cannot download file from producer");
  return result;
}

// The parameters are judged before the configuration is opened, so a malformed request gets its
// 400 whoever sends it. The first name picks the mode: uri must stand alone, while producer and
// filename may come in either order.
int dispatch(const QueryParam *params) {
  if (!params[0].name) return reportError(400, "No parameters");
  bool uri_mode = strcmp(params[0].name, "uri") == 0;
  const char *producer = nullptr;
  const char *file_name = nullptr;
  if (uri_mode && params[1].name)
    return reportError(400, "Too many parameters");
  if (!uri_mode && strcmp(params[0].name, "producer") != 0 &&
      strcmp(params[0].name, "filename") != 0)
    return reportError(400, "Invalid parameter");
  if (!uri_mode && !producer_params(params, &producer, &file_name))
    return reportError(400, "Invalid parameters");
  Caller caller;
  int status = 1;
  if (!find_consumers(caller, &status)) return status;
  return uri_mode ? fetch_uri(params[0].value, caller.timeout)
                  : fetch_from_producer(producer, file_name, caller);
}

int process() {
  const char *method = getenv("REQUEST_METHOD");
  if (!method || strcmp(method, "GET") != 0) {
    printf(
        "Status: 405 Method Not Allowed\nContent-Type: text/plain\nAllow: "
        "GET\n\nMust use GET\n");
    return 1;
  }
  // Owns the strings that dispatch() and the fetches point into, so it has to live until they
  // return. An absent QUERY_STRING gives null here and ends in a 400, like a malformed one.
  ParamsPtr params(parseParams(getenv("QUERY_STRING")));
  if (!params) return reportError(400, "Cannot parse query parameters");
  return dispatch(params.get());
}

}  // namespace

extern "C" {

int writeBody(const char *bytes, size_t len) {
  // fwrite() may take only a part: if 4 of 10 bytes go out, bytes moves on by 4 and len becomes 6.
  // An empty body goes straight to the flush.
  while (len > 0) {
    size_t done = fwrite(bytes, 1, len, stdout);
    if (done == 0) {
      SYSerr(SYS_F_FWRITE, errno);
      LOG_lineStack(LOG_ALERT, "Cannot write message body to stdout");
      return -1;
    }
    bytes += done;
    len -= done;
  }
  // Buffered bytes may fail to go out only now, so the flush counts towards the result.
  return fflush(stdout) == 0 ? 0 : -1;
}

int reportError(int status, const char *text) {
  // The queue names files, addresses and settings of this server: it goes
  // to the log only.
  LOG_lineStack(LOG_ALERT, text);
  // text goes into the status line as it stands, so it must be a single line without CR or LF; the
  // callers here pass literals.
  printf("Status: %d %s\r\nContent-type: text/plain\r\n\r\n", status, text);
  printf("Error downloading schema: %s\n", text);
  fflush(stdout);
  ERR_clear_error();
  return 1;
}

// Does its own look-up and judges the addresses of that moment. One refused address rejects the
// URI even beside acceptable ones, and a failed look-up or interface listing gives 0 too.
// fetch_uri() does not use this answer, as its client checks the addresses it connects to.
int LINKFETCH_uriAllowed(const char *uri) {
  if (!uri) return 0;
  std::string host = uri_host(uri);
  if (host.empty()) return 0;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo() would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return 0;
  kavo::Ptr<struct addrinfo, freeaddrinfo> addresses(found);
  LocalAddresses local = local_addresses();
  if (!local) return 0;
  for (struct addrinfo *a = found; a; a = a->ai_next)
    if (is_refused(a->ai_addr, local.get())) return 0;
  return 1;
}

char *LINKFETCH_uriHost(const char *uri) {
  std::string host = uri ? uri_host(uri) : "";
  return host.empty() ? nullptr : OPENSSL_strndup(host.data(), host.size());
}

int linkfetch_main(void) {
  UTIL_initLibrary();
  ERR_load_CONSUMER_strings();
  ERR_load_PROXYLIB_strings();
  ERR_load_MIME_strings();
  LOG_setup("linkfetch", 0, LOG_USER);
  int result = process();
  // process() can return with output still buffered, as after a producer's error status.
  fflush(stdout);
  UTIL_cleanupLibrary();
  return result;
}

}  // extern "C"
