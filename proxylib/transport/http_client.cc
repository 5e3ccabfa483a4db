#include "proxylib/transport/http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <http_parser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dynwarning.h"
#include "core/errlib.h"
#include "core/httphc.h"
#include "core/platform.h"
#include "core/ptr.h"

const char http_hdr_Connection[] = "Connection";
const char http_hdr_Content_Type[] = "Content-Type";

namespace {

// Bytes moved per read or write call, and per ghttp_process call before the
// caller gets its turn again (its deadline, its flush).
constexpr size_t kIoPiece = 16 * 1024;
constexpr size_t kStepBudget = 256 * 1024;
// Longer URIs are refused; the URI parser keeps offsets in 16 bits.
constexpr size_t kMaxUriLength = 8192;

// A host-name look-up run by glibc's resolver threads (getaddrinfo_a), so
// that the caller waits for it on a descriptor, next to its own deadline
// and wake-up descriptor, instead of in a blocking call.  The descriptor
// turns readable when the look-up ends.  glibc's worker reads the name,
// the service and the hints and writes the control block until it has
// finished, and then starts the completion notice: the record is freed by
// whichever of its owner (through abandon) and the notice lets go last.
class Lookup {
 public:
  // A running look-up, or null with a getaddrinfo code in *rc.
  static Lookup *start(const std::string &host, const std::string &port,
                       int *rc) {
    auto *l = new (std::nothrow) Lookup;
    if (!l) {
      *rc = EAI_MEMORY;
      return nullptr;
    }
    l->event_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!l->event_fd_) {
      *rc = EAI_SYSTEM;
      delete l;
      return nullptr;
    }
    l->name_ = host;
    l->service_ = port;
    l->hints_.ai_family = AF_UNSPEC;
    l->hints_.ai_socktype = SOCK_STREAM;
    l->hints_.ai_flags = AI_NUMERICSERV;
    l->block_.ar_name = l->name_.c_str();
    l->block_.ar_service = l->service_.c_str();
    l->block_.ar_request = &l->hints_;
    l->notice_.sigev_notify = SIGEV_THREAD;
    l->notice_.sigev_notify_function = notify;
    l->notice_.sigev_value.sival_ptr = l;
    gaicb *list[] = {&l->block_};
    *rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &l->notice_);
    if (*rc != 0) {
      // glibc may still send the notice of a request it could not queue:
      // the record is left to it rather than freed under it.
      l->release();
      return nullptr;
    }
    return l;
  }

  int fd() const { return event_fd_.get(); }
  // EAI_INPROGRESS while it runs, then 0 or the failure.
  int result() { return gai_error(&block_); }
  // The addresses found (after a result of 0); the caller frees them.
  addrinfo *take_addresses() {
    return std::exchange(block_.ar_result, nullptr);
  }

  // The owner lets go: a look-up still queued is cancelled and sends no
  // notice; one already running is left to finish on its own.
  void abandon() {
    if (gai_cancel(&block_) == EAI_CANCELED) release();
    release();
  }

 private:
  Lookup() = default;
  ~Lookup() {
    if (block_.ar_result) freeaddrinfo(block_.ar_result);
  }

  static void notify(sigval value) {
    auto *l = static_cast<Lookup *>(value.sival_ptr);
    uint64_t one = 1;
    ssize_t n = write(l->event_fd_.get(), &one, sizeof one);
    (void)n;  // the counter cannot overflow from one write
    l->release();
  }

  void release() {
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<int> holds_{2};  // the owner and the completion notice
  kavo::Fd event_fd_;
  std::string name_;
  std::string service_;
  addrinfo hints_{};
  gaicb block_{};
  sigevent notice_{};
};

// Freeing a look-up abandons it (see Lookup::abandon).
void abandon_lookup(Lookup *l) { l->abandon(); }

enum class Want { kNone, kRead, kWrite };

// What one phase of the state machine reports back to the loop.
enum class Step { kNext, kWait, kDone, kFail };

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// A value may carry visible characters, blanks and tabs (and obs-text); a
// CR, LF, NUL or other control character would end the header early.
bool is_clean_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Characters a URI may hold on the request line: visible ASCII only.
bool is_clean_uri(std::string_view uri) {
  return std::all_of(uri.begin(), uri.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

std::string_view trim_trailing_ows(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

struct ghttp_request_st {
  // What the caller set.
  bool uri_set = false;
  bool https = false;
  std::string host;         // as looked up: IPv6 without brackets
  std::string host_header;  // as sent
  std::string port;
  std::string target;  // path and query
  ghttp_type type = ghttp_type_get;
  bool async = true;
  std::vector<std::pair<std::string, std::string>> headers;
  const char *body_bytes = nullptr;
  FILE *body_file = nullptr;
  size_t body_len = 0;
  kavo::SslCtxPtr ctx;
  size_t body_limit = GHTTP_DEFAULT_BODY_LIMIT;
  ghttp_address_check address_check = nullptr;
  void *address_check_arg = nullptr;

  // The connection.
  kavo::Ptr<Lookup, abandon_lookup> lookup;  // while the host is looked up
  kavo::Ptr<addrinfo, freeaddrinfo> addresses;
  const addrinfo *next_address = nullptr;
  int last_connect_errno = 0;
  kavo::Fd sock;
  kavo::SslPtr ssl;
  bool handshake_done = false;
  ghttp_proc proc = ghttp_proc_none;
  bool failed = false;
  Want want = Want::kNone;

  // The request on its way out.
  std::string head;
  size_t head_sent = 0;
  size_t body_sent = 0;  // bytes of the body taken out of memory or the file
  std::string piece;     // a piece of a file body
  size_t piece_sent = 0;

  // The answer.
  http_parser parser{};
  int status_code = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string field;
  std::string value;
  bool in_value = false;
  bool headers_complete = false;
  bool message_complete = false;
  std::string received;  // body bytes since the last flush
  std::string body;
  long long bytes_read = 0;
  long long bytes_total = -1;
  std::string callback_error;  // why a parser callback stopped the parser

  std::string error;
  bool has_error = false;
};

namespace {

using Request = ghttp_request_st;

Step fail(Request &r, std::string text) {
  r.failed = true;
  r.want = Want::kNone;
  r.error = std::move(text);
  r.has_error = true;
  r.ssl.reset();
  r.sock.reset();
  r.lookup.reset();
  return Step::kFail;
}

// ---- TLS errors -------------------------------------------------------------

// TLS calls run in a kavo::err::SetAside that drops what they queue: the
// caller's entries are out of the way while OpenSSL works (SSL_get_error
// takes any queued entry for a failure of the call), what the call queues
// is turned into the request's error text and taken off again, and the
// caller's queue is given back holding only the caller's own entries.

using kavo::err::SetAside;

std::string tls_failure(SSL *ssl, int ssl_error, int saved_errno) {
  std::string text;
  if (ssl_error == SSL_ERROR_SSL) {
    unsigned long code = ERR_peek_last_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    text = reason ? reason : "protocol error";
  } else if (ssl_error == SSL_ERROR_SYSCALL) {
    text =
        saved_errno ? kavo::err::system_text(saved_errno) : "connection closed";
  } else if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    text = "connection closed";
  } else {
    text = format("TLS error %d", ssl_error);
  }
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK)
    text += format(" (certificate check: %s)",
                   X509_verify_cert_error_string(verify));
  return text;
}

// ---- the answer parser
// --------------------------------------------------------

Request &of(http_parser *p) { return *static_cast<Request *>(p->data); }

void end_header_pair(Request &r) {
  if (r.field.empty() && !r.in_value) return;
  r.response_headers.emplace_back(std::move(r.field),
                                  std::string(trim_trailing_ows(r.value)));
  r.field.clear();
  r.value.clear();
  r.in_value = false;
}

int on_message_begin(http_parser *p) {
  Request &r = of(p);
  r.status_code = 0;
  r.reason.clear();
  r.response_headers.clear();
  r.field.clear();
  r.value.clear();
  r.in_value = false;
  return 0;
}

int on_status(http_parser *p, const char *at, size_t len) {
  of(p).reason.append(at, len);
  return 0;
}

// Trailer fields of a chunked body arrive through the same callbacks after
// the headers are complete: they are read and dropped, so that nothing sent
// after the body (a Content-Type, say) changes what the headers said.
int on_header_field(http_parser *p, const char *at, size_t len) {
  Request &r = of(p);
  if (r.headers_complete) return 0;
  if (r.in_value) end_header_pair(r);
  r.field.append(at, len);
  return 0;
}

int on_header_value(http_parser *p, const char *at, size_t len) {
  Request &r = of(p);
  if (r.headers_complete) return 0;
  r.in_value = true;
  r.value.append(at, len);
  return 0;
}

bool is_interim(int status) { return status >= 100 && status < 200; }

// Interim answers, 204 and 304 end at their headers whatever length they
// announce; the bytes that follow belong to the next answer.
bool has_no_body(int status) {
  return is_interim(status) || status == 204 || status == 304;
}

int count_headers(const Request &r, std::string_view name) {
  return static_cast<int>(
      std::count_if(r.response_headers.begin(), r.response_headers.end(),
                    [&](const auto &h) { return iequals(h.first, name); }));
}

int on_headers_complete(http_parser *p) {
  Request &r = of(p);
  end_header_pair(r);
  // The parser takes any three digits; 0 would read as "no answer yet".
  if (p->status_code < 100 || p->status_code > 599) {
    r.callback_error = format("invalid answer: status %03u", p->status_code);
    return -1;
  }
  r.status_code = p->status_code;
  if (p->status_code == 101 || p->upgrade) {
    r.callback_error = "server switched protocols";
    return -1;
  }
  // A final answer follows; 1 tells the parser there is no body to read.
  if (is_interim(r.status_code)) return 1;
  // Two media types leave the answer's meaning to whoever reads which.
  if (count_headers(r, http_hdr_Content_Type) > 1) {
    r.callback_error = "answer has more than one Content-Type";
    return -1;
  }
  r.headers_complete = true;
  r.proc = ghttp_proc_response;
  if (has_no_body(r.status_code)) {
    r.bytes_total = 0;
    return 1;
  }
  if (p->flags & F_CONTENTLENGTH)
    r.bytes_total = static_cast<long long>(std::min<uint64_t>(
        p->content_length, static_cast<uint64_t>(LLONG_MAX)));
  // A body with a length or chunks is checked by the parser, which reports
  // a short one whatever TLS says.  A body that ends with the connection
  // has only TLS's close_notify to tell its end from a cut: without it the
  // answer fails (the option stays off).
  if (r.ssl && (p->flags & (F_CHUNKED | F_CONTENTLENGTH)))
    SSL_set_options(r.ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return 0;
}

int on_body(http_parser *p, const char *at, size_t len) {
  Request &r = of(p);
  if (len > r.body_limit - r.received.size()) {
    r.callback_error = format("answer body exceeds %zu bytes", r.body_limit);
    return -1;
  }
  r.received.append(at, len);
  r.bytes_read += static_cast<long long>(len);
  return 0;
}

int on_message_complete(http_parser *p) {
  Request &r = of(p);
  if (is_interim(r.status_code)) return 0;
  r.message_complete = true;
  // Whatever follows the answer is not ours to parse.
  http_parser_pause(p, 1);
  return 0;
}

const http_parser_settings &parser_settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = on_message_begin;
    s.on_status = on_status;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
  }();
  return settings;
}

// Feeds received bytes (an empty view: the end of the connection).
Step feed(Request &r, std::string_view bytes) {
  http_parser_execute(&r.parser, &parser_settings(), bytes.data(),
                      bytes.size());
  if (r.message_complete) return Step::kDone;
  auto err = HTTP_PARSER_ERRNO(&r.parser);
  if (err != HPE_OK) {
    if (!r.callback_error.empty()) return fail(r, r.callback_error);
    if (err == HPE_INVALID_EOF_STATE)
      return fail(r, "connection closed before the answer was complete");
    return fail(r,
                std::string("invalid answer: ") + http_errno_description(err));
  }
  if (r.parser.upgrade) return fail(r, "server switched protocols");
  if (bytes.empty())
    return fail(r, "connection closed before the answer was complete");
  return Step::kNext;
}

// ---- transport
// ------------------------------------------------------------------

// Outcome of one transfer: bytes moved, the end of the stream, or a wait.
struct Io {
  enum Kind { kBytes, kEof, kWait, kFail } kind;
  size_t n = 0;
};

Io plain_recv(Request &r, char *buf, size_t len) {
  for (;;) {
    ssize_t n = recv(r.sock.get(), buf, len, 0);
    if (n > 0) return {Io::kBytes, static_cast<size_t>(n)};
    if (n == 0) return {Io::kEof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.want = Want::kRead;
      return {Io::kWait};
    }
    fail(r, "cannot read answer: " + kavo::err::system_text(errno));
    return {Io::kFail};
  }
}

Io plain_send(Request &r, const char *buf, size_t len) {
  for (;;) {
    ssize_t n = send(r.sock.get(), buf, len, MSG_NOSIGNAL);
    if (n >= 0) return {Io::kBytes, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.want = Want::kWrite;
      return {Io::kWait};
    }
    fail(r, "cannot send request: " + kavo::err::system_text(errno));
    return {Io::kFail};
  }
}

// Sorts out a TLS call that moved nothing.
Io tls_stall(Request &r, int ret, const char *what) {
  int saved_errno = errno;
  int e = SSL_get_error(r.ssl.get(), ret);
  if (e == SSL_ERROR_WANT_READ) {
    r.want = Want::kRead;
    return {Io::kWait};
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    r.want = Want::kWrite;
    return {Io::kWait};
  }
  if (e == SSL_ERROR_ZERO_RETURN) return {Io::kEof};
  if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) ==
                                SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    fail(r, std::string(what) +
                ": connection closed without TLS close_notify, the answer "
                "may be cut");
    return {Io::kFail};
  }
  fail(r, std::string(what) + ": " + tls_failure(r.ssl.get(), e, saved_errno));
  return {Io::kFail};
}

Io tls_recv(Request &r, char *buf, size_t len) {
  SetAside tls(SetAside::After::kDrop);
  errno = 0;
  int n = SSL_read(r.ssl.get(), buf, static_cast<int>(std::min(len, kIoPiece)));
  if (n > 0) return {Io::kBytes, static_cast<size_t>(n)};
  return tls_stall(r, n, "cannot read answer");
}

Io tls_send(Request &r, const char *buf, size_t len) {
  SetAside tls(SetAside::After::kDrop);
  errno = 0;
  int n =
      SSL_write(r.ssl.get(), buf, static_cast<int>(std::min(len, kIoPiece)));
  if (n > 0) return {Io::kBytes, static_cast<size_t>(n)};
  return tls_stall(r, n, "cannot send request");
}

Io transport_recv(Request &r, char *buf, size_t len) {
  return r.ssl ? tls_recv(r, buf, len) : plain_recv(r, buf, len);
}

Io transport_send(Request &r, const char *buf, size_t len) {
  return r.ssl ? tls_send(r, buf, len) : plain_send(r, buf, len);
}

// ---- connecting
// -----------------------------------------------------------------

Step connected(Request &r);

// Starts a connection to the next address; a refusal moves on to the one
// after it.
Step connect_next(Request &r) {
  for (; r.next_address; r.next_address = r.next_address->ai_next) {
    const addrinfo *a = r.next_address;
    r.sock.reset(socket(a->ai_family,
                        a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        a->ai_protocol));
    if (r.sock.get() < 0) {
      r.last_connect_errno = errno;
      continue;
    }
    int one = 1;
    setsockopt(r.sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    do {
      rc = connect(r.sock.get(), a->ai_addr, a->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      r.next_address = a->ai_next;
      return connected(r);
    }
    if (errno == EINPROGRESS) {
      r.next_address = a->ai_next;
      r.want = Want::kWrite;
      return Step::kWait;
    }
    r.last_connect_errno = errno;
  }
  return fail(r, format("cannot connect to %s port %s: %s", r.host.c_str(),
                        r.port.c_str(),
                        kavo::err::system_text(r.last_connect_errno).c_str()));
}

// ---- looking up the host
// ---------------------------------------------------------

std::string lookup_failure(const Request &r, int rc, int saved_errno) {
  return format("cannot resolve %s: %s", r.host.c_str(),
                rc == EAI_SYSTEM && saved_errno
                    ? kavo::err::system_text(saved_errno).c_str()
                    : gai_strerror(rc));
}

Step use_addresses(Request &r, addrinfo *found) {
  r.addresses.reset(found);
  r.next_address = found;
  r.last_connect_errno = EHOSTUNREACH;
  if (r.address_check)
    for (const addrinfo *a = found; a; a = a->ai_next)
      if (!r.address_check(a->ai_addr, r.address_check_arg))
        return fail(r, format("address of %s not allowed", r.host.c_str()));
  return Step::kNext;
}

// An address needs no look-up; a name is looked up while the caller waits
// on the look-up's descriptor (ghttp_get_socket) with its own deadline.
Step resolve(Request &r) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &found);
  if (rc == 0) return use_addresses(r, found);
  if (rc != EAI_NONAME) return fail(r, lookup_failure(r, rc, errno));
  r.lookup.reset(Lookup::start(r.host, r.port, &rc));
  if (!r.lookup) return fail(r, lookup_failure(r, rc, errno));
  r.want = Want::kRead;
  return Step::kWait;
}

Step step_lookup(Request &r) {
  int rc = r.lookup->result();
  if (rc == EAI_INPROGRESS) {
    r.want = Want::kRead;
    return Step::kWait;
  }
  // The worker's errno is not passed on with EAI_SYSTEM.
  if (rc != 0) return fail(r, lookup_failure(r, rc, 0));
  addrinfo *found = r.lookup->take_addresses();
  r.lookup.reset();
  if (use_addresses(r, found) == Step::kFail) return Step::kFail;
  return connect_next(r);
}

Step step_connect(Request &r) {
  if (r.lookup) return step_lookup(r);
  pollfd p{r.sock.get(), POLLOUT, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(r, "poll: " + kavo::err::system_text(errno));
  if (rc == 0) {
    r.want = Want::kWrite;
    return Step::kWait;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(r.sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0)
    err = errno;
  if (err == 0) return connected(r);
  r.last_connect_errno = err;
  return connect_next(r);
}

// The TLS connection's socket: plain send and recv, but a write to a peer
// that has gone is EPIPE, never SIGPIPE.
int nosig_write(BIO *b, const char *data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len),
             MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int nosig_read(BIO *b, char *data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = recv(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  // TLS asks for this to tell a peer's close from a failure.
  if (n == 0 && len > 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long nosig_ctrl(BIO *b, int cmd, long num, void *ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void *>(
                          static_cast<intptr_t>(*static_cast<int *>(ptr))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD: {
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr) *static_cast<int *>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      (void)num;
      return 0;
  }
}

const BIO_METHOD *nosig_socket_method() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
        "kavo http socket");
    if (m) {
      BIO_meth_set_write(m, nosig_write);
      BIO_meth_set_read(m, nosig_read);
      BIO_meth_set_ctrl(m, nosig_ctrl);
    }
    return m;
  }();
  return method;
}

// A socket BIO for fd that leaves the descriptor to its owner.
BIO *nosig_socket_bio(int fd) {
  const BIO_METHOD *m = nosig_socket_method();
  BIO *b = m ? BIO_new(m) : nullptr;
  if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

bool is_ip_literal(const std::string &host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Step start_tls(Request &r) {
  kavo::err::Mark mark;
  r.ssl.reset(SSL_new(r.ctx.get()));
  if (!r.ssl) return fail(r, "cannot start TLS");
  SSL *s = r.ssl.get();
  BIO *bio = nosig_socket_bio(r.sock.get());
  if (!bio) return fail(r, "cannot start TLS");
  SSL_set_bio(s, bio, bio);
  bool ok = SSL_set_min_proto_version(s, TLS1_2_VERSION) == 1 &&
            SSL_set_max_proto_version(s, TLS1_3_VERSION) == 1 &&
            SSL_set_cipher_list(s, GHTTP_TLS12_CIPHERS) == 1;
  // Server name indication is for names only.
  if (ok && !is_ip_literal(r.host))
    ok = SSL_set_tlsext_host_name(s, r.host.c_str()) == 1;
  if (!ok) return fail(r, "cannot start TLS");
  SSL_set_mode(
      s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_clear_mode(s, SSL_MODE_AUTO_RETRY);
  SSL_set_connect_state(s);
  return Step::kNext;
}

Step connected(Request &r) {
  r.proc = ghttp_proc_request;
  r.addresses.reset();
  r.next_address = nullptr;
  if (r.https) return start_tls(r);
  r.handshake_done = true;
  return Step::kNext;
}

Step step_handshake(Request &r) {
  SetAside tls(SetAside::After::kDrop);
  errno = 0;
  int rc = SSL_do_handshake(r.ssl.get());
  if (rc == 1) {
    r.handshake_done = true;
    return Step::kNext;
  }
  Io io = tls_stall(r, rc, "TLS handshake failed");
  if (io.kind == Io::kWait) return Step::kWait;
  if (io.kind == Io::kEof)
    return fail(r, "TLS handshake failed: connection closed");
  return Step::kFail;
}

// ---- sending
// -------------------------------------------------------------------

// The bytes to send next: the rest of the head, then of the body.  Empty
// when everything is out.
bool next_out(Request &r, std::string_view &out) {
  if (r.head_sent < r.head.size()) {
    out = std::string_view(r.head).substr(r.head_sent);
    return true;
  }
  if (r.body_bytes) {
    out =
        std::string_view(r.body_bytes + r.body_sent, r.body_len - r.body_sent);
    return true;
  }
  if (r.body_file && r.piece_sent == r.piece.size() &&
      r.body_sent < r.body_len) {
    size_t want = std::min(kIoPiece, r.body_len - r.body_sent);
    r.piece.resize(want);
    size_t got = fread(r.piece.data(), 1, want, r.body_file);
    if (got < want) {
      fail(r, ferror(r.body_file)
                  ? "cannot read request body: " + kavo::err::system_text(errno)
                  : std::string("request body file ended early"));
      return false;
    }
    r.piece_sent = 0;
    r.body_sent += got;
  }
  out = std::string_view(r.piece).substr(r.piece_sent);
  return true;
}

void advance_out(Request &r, size_t n) {
  if (r.head_sent < r.head.size())
    r.head_sent += n;
  else if (r.body_bytes)
    r.body_sent += n;
  else
    r.piece_sent += n;
}

Step step_send(Request &r) {
  size_t budget = kStepBudget;
  for (;;) {
    std::string_view out;
    if (!next_out(r, out)) return Step::kFail;
    if (out.empty()) break;
    if (budget == 0) {
      r.want = Want::kWrite;
      return Step::kWait;
    }
    Io io = transport_send(r, out.data(), std::min(out.size(), budget));
    if (io.kind == Io::kWait) return Step::kWait;
    if (io.kind != Io::kBytes) return Step::kFail;
    advance_out(r, io.n);
    budget -= std::min(budget, io.n);
  }
  r.proc = ghttp_proc_response_hdrs;
  r.piece.clear();
  r.piece.shrink_to_fit();
  return Step::kNext;
}

// ---- receiving
// -----------------------------------------------------------------

Step step_receive(Request &r) {
  char buf[kIoPiece];
  size_t taken = 0;
  for (;;) {
    // Stop for the caller once enough came in, but only when TLS holds
    // nothing back: bytes it has buffered would not wake a poll.
    if (taken >= kStepBudget && !(r.ssl && SSL_has_pending(r.ssl.get()))) {
      r.want = Want::kRead;
      return Step::kWait;
    }
    Io io = transport_recv(r, buf, sizeof buf);
    if (io.kind == Io::kWait) return Step::kWait;
    if (io.kind == Io::kFail) return Step::kFail;
    std::string_view bytes =
        io.kind == Io::kEof ? std::string_view() : std::string_view(buf, io.n);
    taken += bytes.size();
    Step s = feed(r, bytes);
    if (s != Step::kNext) return s;
  }
}

// ---- the end
// -------------------------------------------------------------------

void finish(Request &r) {
  if (r.ssl) {
    SetAside tls(SetAside::After::kDrop);
    SSL_shutdown(r.ssl.get());  // best effort: we are not waiting for it
  }
  r.ssl.reset();
  r.sock.reset();
  r.proc = ghttp_proc_done;
  r.want = Want::kNone;
  ghttp_flush_response_buffer(&r);
}

Step run_phase(Request &r) {
  switch (r.proc) {
    case ghttp_proc_connect:
      return step_connect(r);
    case ghttp_proc_request:
      return r.handshake_done ? step_send(r) : step_handshake(r);
    case ghttp_proc_response_hdrs:
    case ghttp_proc_response:
      return step_receive(r);
    default:
      return fail(r, "request not prepared");
  }
}

ghttp_status process_once(Request &r) {
  if (r.failed) return ghttp_error;
  if (r.proc == ghttp_proc_done) {
    ghttp_flush_response_buffer(&r);
    return ghttp_done;
  }
  for (;;) {
    switch (run_phase(r)) {
      case Step::kNext:
        continue;
      case Step::kWait:
        return ghttp_not_done;
      case Step::kDone:
        finish(r);
        return ghttp_done;
      case Step::kFail:
        return ghttp_error;
    }
  }
}

// ---- preparing
// -----------------------------------------------------------------

std::string build_head(const Request &r) {
  static const char *const kMethods[] = {"GET", "", "", "POST", "PUT"};
  std::string head;
  head.reserve(256);
  head += kMethods[r.type];
  head += ' ';
  head += r.target;
  head += " HTTP/1.1\r\nHost: ";
  head += r.host_header;
  head += "\r\n";
  for (const auto &[name, value] : r.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (r.body_bytes || r.body_file || r.type != ghttp_type_get)
    head += "Content-Length: " + std::to_string(r.body_len) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string_view url_field(const char *uri, const http_parser_url &u, int f) {
  if (!(u.field_set & (1 << f))) return {};
  return std::string_view(uri + u.field_data[f].off, u.field_data[f].len);
}

// Headers the client writes itself or that have no place in a request to a
// web server; "Connection: close" is what it sends anyway.
bool may_set_header(std::string_view name, std::string_view value) {
  if (iequals(name, http_hdr_Connection)) return iequals(value, "close");
  return HTTPHC_isForwardable(std::string(name).c_str());
}

}  // namespace

// ---- the interface
// ---------------------------------------------------------------

ghttp_request *ghttp_request_new(void) {
  auto *r = new (std::nothrow) ghttp_request_st;
  if (!r) return nullptr;
  http_parser_init(&r->parser, HTTP_RESPONSE);
  r->parser.data = r;
  return r;
}

void ghttp_request_destroy(ghttp_request *request) { delete request; }

int ghttp_set_uri(ghttp_request *r, const char *uri) {
  if (!r || !uri || r->proc != ghttp_proc_none) return -1;
  size_t len = strlen(uri);
  if (len == 0 || len > kMaxUriLength || !is_clean_uri({uri, len})) return -1;
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(uri, len, 0, &u) != 0) return -1;
  std::string_view scheme = url_field(uri, u, UF_SCHEMA);
  std::string_view host = url_field(uri, u, UF_HOST);
  bool https = iequals(scheme, "https");
  if ((!https && !iequals(scheme, "http")) || host.empty() ||
      (u.field_set & (1 << UF_USERINFO)))
    return -1;
  bool explicit_port = u.field_set & (1 << UF_PORT);
  if (explicit_port && u.port == 0) return -1;
  std::string_view path = url_field(uri, u, UF_PATH);
  std::string_view query = url_field(uri, u, UF_QUERY);

  r->https = https;
  r->host.assign(host);
  bool ipv6 = host.find(':') != std::string_view::npos;
  r->host_header = ipv6 ? "[" + r->host + "]" : r->host;
  r->port = std::to_string(explicit_port ? u.port : https ? 443 : 80);
  if (explicit_port) r->host_header += ":" + r->port;
  r->target.assign(path.empty() ? "/" : path);
  if (u.field_set & (1 << UF_QUERY)) {
    r->target += '?';
    r->target += query;
  }
  r->uri_set = true;
  return 0;
}

int ghttp_set_type(ghttp_request *r, ghttp_type type) {
  if (!r || r->proc != ghttp_proc_none) return -1;
  if (type != ghttp_type_get && type != ghttp_type_post &&
      type != ghttp_type_put)
    return -1;
  r->type = type;
  return 0;
}

int ghttp_set_sync(ghttp_request *r, ghttp_sync_mode mode) {
  if (!r || (mode != ghttp_sync && mode != ghttp_async)) return -1;
  r->async = mode == ghttp_async;
  return 0;
}

int ghttp_set_header(ghttp_request *r, const char *name, const char *value) {
  if (!r || !name || !value || r->proc != ghttp_proc_none) return -1;
  if (!HTTPHC_isToken(name) || !is_clean_value(value) ||
      !may_set_header(name, value))
    return -1;
  if (iequals(name, http_hdr_Connection)) return 0;
  for (auto &h : r->headers)
    if (iequals(h.first, name)) {
      h.second = value;
      return 0;
    }
  r->headers.emplace_back(name, value);
  return 0;
}

int ghttp_set_body(ghttp_request *r, const char *body, size_t len) {
  if (!r || (!body && len) || r->proc != ghttp_proc_none) return -1;
  r->body_file = nullptr;
  r->body_bytes = body ? body : "";
  r->body_len = len;
  return 0;
}

int ghttp_set_body_file(ghttp_request *r, FILE *file, size_t len) {
  if (!r || !file || r->proc != ghttp_proc_none) return -1;
  r->body_bytes = nullptr;
  r->body_file = file;
  r->body_len = len;
  return 0;
}

int ghttp_set_ssl_ctx(ghttp_request *r, SSL_CTX *ctx) {
  if (!r || !ctx || r->proc != ghttp_proc_none || !SSL_CTX_up_ref(ctx))
    return -1;
  r->ctx.reset(ctx);
  return 0;
}

int ghttp_set_body_limit(ghttp_request *r, size_t limit) {
  if (!r || limit == 0) return -1;
  r->body_limit = limit;
  return 0;
}

int ghttp_set_address_check(ghttp_request *r, ghttp_address_check check,
                            void *arg) {
  if (!r || r->proc != ghttp_proc_none) return -1;
  r->address_check = check;
  r->address_check_arg = arg;
  return 0;
}

int ghttp_prepare(ghttp_request *r) {
  if (!r) return -1;
  if (r->proc != ghttp_proc_none || r->failed) {
    fail(*r, "request already prepared");
    return -1;
  }
  if (!r->uri_set) {
    fail(*r, "no URI set");
    return -1;
  }
  if (r->https && !r->ctx) {
    fail(*r, "HTTPS needs a TLS context");
    return -1;
  }
  r->head = build_head(*r);
  r->proc = ghttp_proc_connect;
  Step s = resolve(*r);
  if (s == Step::kNext) s = connect_next(*r);
  if (s == Step::kFail) return -1;
  // Connected at once: the request (or the TLS handshake) starts by writing.
  if (s == Step::kNext) r->want = Want::kWrite;
  return 0;
}

ghttp_status ghttp_process(ghttp_request *r) {
  if (!r) return ghttp_error;
  ghttp_status status = process_once(*r);
  while (!r->async && status == ghttp_not_done) {
    short events = r->want == Want::kRead ? POLLIN : POLLOUT;
    if (UTIL_pollOne(ghttp_get_socket(r), events, -1, -1, nullptr) ==
        UTIL_POLL_FAILED) {
      fail(*r, "poll: " + kavo::err::system_text(errno));
      return ghttp_error;
    }
    status = process_once(*r);
  }
  return status;
}

int ghttp_get_socket(ghttp_request *r) {
  if (!r) return -1;
  return r->lookup ? r->lookup->fd() : r->sock.get();
}

int ghttp_wants_read_from_socket(ghttp_request *r) {
  return r && r->want == Want::kRead;
}

int ghttp_wants_write_to_socket(ghttp_request *r) {
  return r && r->want == Want::kWrite;
}

ghttp_current_status ghttp_get_status(ghttp_request *r) {
  if (!r) return {ghttp_proc_none, 0, -1};
  return {r->proc, r->bytes_read, r->bytes_total};
}

void ghttp_flush_response_buffer(ghttp_request *r) {
  if (!r) return;
  r->body = std::move(r->received);
  r->received.clear();
}

int ghttp_status_code(ghttp_request *r) { return r ? r->status_code : 0; }

const char *ghttp_reason_phrase(ghttp_request *r) {
  return r && r->status_code ? r->reason.c_str() : nullptr;
}

const char *ghttp_get_header(ghttp_request *r, const char *name) {
  if (!r || !name || !r->headers_complete) return nullptr;
  for (const auto &h : r->response_headers)
    if (iequals(h.first, name)) return h.second.c_str();
  return nullptr;
}

const char *ghttp_get_body(ghttp_request *r) {
  return r ? r->body.c_str() : "";
}

size_t ghttp_get_body_len(ghttp_request *r) { return r ? r->body.size() : 0; }

const char *ghttp_get_error(ghttp_request *r) {
  return r && r->has_error ? r->error.c_str() : nullptr;
}

ghttp_status ghttp_feed_answer(ghttp_request *r, const char *bytes,
                               size_t len) {
  if (!r || (!bytes && len) || r->failed) return ghttp_error;
  if (r->proc == ghttp_proc_none)
    r->proc = ghttp_proc_response_hdrs;
  else if (r->proc == ghttp_proc_done)
    return process_once(*r);
  else if (r->sock.get() >= 0 || r->lookup ||
           (r->proc != ghttp_proc_response_hdrs &&
            r->proc != ghttp_proc_response))
    return ghttp_error;  // a request on a connection reads only from it
  switch (feed(*r, std::string_view(bytes, len))) {
    case Step::kDone:
      finish(*r);
      return ghttp_done;
    case Step::kFail:
      return ghttp_error;
    default:
      r->want = Want::kRead;
      return ghttp_not_done;
  }
}
