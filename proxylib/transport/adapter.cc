/*
 * Talks HTTP and HTTPS to adapter servers: reads connection settings from the configuration tree,
 * posts SOAP queries, reads answers whole or in chunks, downloads files and uploads them. An APO
 * holds the protocol type, client credentials and SSL context and is shared by reference count; an
 * APOQ is one request and keeps a reference to its APO. A query is created, sent and then read:
 * sending only prepares the request, and the reading calls do the network work. They alternate a
 * step of the asynchronous HTTP client with a poll bounded by a deadline, a wait limit and a
 * wake-up descriptor.
 */
#include "proxylib/transport/adapter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/rand.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/ssl_utils.h"

// The count starts at 1 for the creator. The mutex guards refs alone; the other fields are read
// and written without it, so the settings must be complete before the object is shared between
// threads.
struct APO_st {
  int type = APO_PROTOCOL_HTTP;
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  STACK_OF(X509) *trusted = nullptr;
  SSL_CTX *ctx = nullptr;
  int refs = 1;
  std::mutex mutex;

  // Each of these calls accepts null, so an APO whose configuration was read only in part is
  // destroyed the same way as a complete one.
  ~APO_st() {
    // The context first: it points at the trusted list.
    SSL_CTX_free(ctx);
    sk_X509_pop_free(trusted, X509_free);
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace {

using OsslString = kavo::OpenSSLPtr<char>;
void string_list_free(STACK_OF(OPENSSL_STRING) * l) { KTREE_freeStringList(l); }
using StringListPtr = kavo::Ptr<STACK_OF(OPENSSL_STRING), string_list_free>;

// Header values the adapter client sets itself.
constexpr const char *kSoapAction = "SOAPAction";
constexpr const char *kConnectionClose = "close";
// Written into a download's head when the server named no Content-Type.
constexpr const char *kUnknownContentType = "application/unknown";
// The trusted list's slot in an adapter context's ex-data.
constexpr int kTrustedListIndex = 0;
// Longest header line of a query file, without its newline.
constexpr size_t kQueryFileLine = 1023;

// The client's text of the request's failure as error data.
void add_client_error(ghttp_request *request) {
  const char *text = ghttp_get_error(request);
  if (text) ERR_add_error_data(1, text);
}

// The number of path components of a relative path: how far KTREE_back
// must go to undo KTREE_forward.
int components(std::string_view path) {
  // A path without a slash is one component, so the count starts at 1: "proxy/logging/https_certs"
  // gives 3. Leading, trailing or doubled slashes would be counted too, so the path must have
  // none.
  int n = 1;
  for (char c : path) n += c == '/';
  return n;
}

// Enters a branch and leaves it again when it goes out of scope.
class Branch {
 public:
  // When the branch cannot be entered, depth_ stays 0: entered() is then false and the destructor
  // does not move the tree's position.
  Branch(KTree *tree, const std::string &path) : tree_(tree) {
    if (KTREE_forward(tree, path.c_str())) depth_ = components(path);
  }
  // Goes back one level for each component entered, so the tree stands where it stood before, also
  // on an early return.
  ~Branch() {
    while (depth_-- > 0) KTREE_back(tree_);
  }
  Branch(const Branch &) = delete;
  Branch &operator=(const Branch &) = delete;
  bool entered() const { return depth_ > 0; }

 private:
  // Borrowed; the tree must outlive this object.
  KTree *tree_;
  int depth_ = 0;
};

// The name is put into the path as it is. Both callers first check it with UTIL_isPathComponent,
// so it cannot lead to another branch.
std::string producer_branch(const char *producer) {
  return std::string(APO_PRODUCERS_BRANCH) + "/" + producer;
}

// "peertype" of the producer, lower-cased; "http" when it cannot be read.
// Null only when that default cannot be copied.
OsslString read_peertype(KTree *tree) {
  kavo::err::Mark mark;
  OsslString value(KTREE_readString(tree, "peertype"));
  mark.drop();
  if (!value) value.reset(UTIL_strdup("http"));
  if (value) UTIL_strToLower(value.get());
  return value;
}

// Compares exactly, so it relies on read_peertype having lower-cased the text. The caller takes a
// negative result for an unknown protocol, so no APO_PROTOCOL value may be negative.
int protocol_of(const char *peertype) {
  if (strcmp(peertype, "http") == 0) return APO_PROTOCOL_HTTP;
  if (strcmp(peertype, "https") == 0) return APO_PROTOCOL_HTTPS;
  if (strcmp(peertype, "https noauth") == 0) return APO_PROTOCOL_HTTPS_NOAUTH;
  return -1;
}

// Every field of the branch as one trusted certificate.
bool read_trusted(KTree *tree, const std::string &branch_path,
                  STACK_OF(X509) * trusted) {
  constexpr int F = PROXYLIB_F_APO_READ_HTTPS_PARAMETERS;
  // A missing list trusts nobody; it is not an error.
  if (KTREE_getFileType(tree, branch_path.c_str()) != KTREE_TYPE_BRANCH) {
    // Drops whatever the type lookup may have queued. This empties the thread's whole error queue,
    // so earlier entries go as well.
    ERR_clear_error();
    return true;
  }
  Branch branch(tree, branch_path);
  // A branch that cannot be entered and a list that cannot be read both leave names null and end
  // in the same error.
  StringListPtr names(branch.entered() ? KTREE_getFileList(tree) : nullptr);
  if (!names)
    return KAVO_FAIL(
        false, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_ADAPTER_CERTIFICATES));
  for (int i = 0; i < sk_OPENSSL_STRING_num(names.get()); ++i) {
    X509 *cert = KTREE_readCert(tree, sk_OPENSSL_STRING_value(names.get(), i));
    if (!cert)
      return KAVO_FAIL(
          false, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_ADAPTER_CERTIFICATES));
    // The stack takes over the certificate only when the push succeeds; otherwise it must be freed
    // here.
    if (!sk_X509_push(trusted, cert)) {
      X509_free(cert);
      PROXYLIBerr(F, ERR_R_MALLOC_FAILURE);
      return false;
    }
  }
  return true;
}

// ---- the poll loop ----------------------------------------------------------

// Seconds left before the deadline, limited by the wait limit; -1 for no
// limit.  False (queued) once the deadline has passed.
bool next_wait(int function, int64_t deadline, bool in_force, int wait_limit,
               int *seconds, kavo::err::Site at = {}) {
  // With 50 seconds to the deadline and a wait limit of 20 the result is 20; with 10 seconds left
  // it is 10; with neither limit it is -1.
  int64_t wait = -1;
  if (in_force) {
    wait = deadline - UTIL_monotonicTime(nullptr);
    // In the very second of the deadline the rest is 0, which still allows one poll that returns
    // at once. Only a negative rest is a time-out.
    if (wait < 0)
      return KAVO_FAIL(
          false, ERR_PROXYLIB_error(function, PROXYLIB_R_OPERATION_TIMED_OUT,
                                    at.file, at.line));
  }
  // A negative wait here means that no deadline is in force, so the wait limit applies alone.
  if (wait_limit >= 0 && (wait < 0 || wait_limit < wait)) wait = wait_limit;
  *seconds = wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
  return true;
}

// A negative time is passed on as -1, which poll takes as waiting without limit. From 2147484
// seconds on the product would overflow an int, so INT_MAX milliseconds are used instead.
int poll_timeout_ms(int seconds) {
  if (seconds < 0) return -1;
  return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

}  // namespace

// One request with its time limits and reading position. The client keeps pointers into body, so
// the string must not change between sending and the end of the answer.
struct APOQ_st {
  APO *apo = nullptr;
  kavo::HttpRequestPtr request;
  // In seconds of UTIL_monotonicTime; it means something only while timeout is not negative.
  int64_t deadline = 0;
  int timeout = -1;
  // Longest single wait in seconds, counted anew for each poll; -1 for none.
  int wait_limit = -1;
  int wake_fd = -1;
  size_t offset = 0;  // how much of the current body piece was handed out
  // Set by drive() or APOQ_readChunk once the client has the whole answer; after that the client
  // is not called to process the request again.
  bool done = false;
  // Null when no producer was named; APOQ_readSimpleResponse then raises no alert.
  OsslString producer;
  std::string body;  // the request body: the client does not copy it
  std::string content_type;

  // A timeout of 0 is in force and runs out almost at once; only a negative one means no overall
  // limit.
  bool deadline_in_force() const { return timeout >= 0; }
  ~APOQ_st() {
    // The request goes first: it points into body and was given the APO's SSL context, and the
    // APO_free below may destroy that context. Left to the member destructors, body would be gone
    // before the request.
    request.reset();
    APO_free(apo);
  }
};

namespace {

// Sets hc's forwardable pairs.  Headers that change how the body is read
// are left out: they come from the caller, who knows what it verified.
void add_headers(ghttp_request *request, const HTTPHC *hc) {
  if (!hc) return;
  size_t pos = 0;
  const char *name = nullptr, *value = nullptr;
  while (HTTPHC_next(hc, &pos, &name, &value)) {
    // Framing and hop-by-hop headers are the client's own; a header the
    // client refuses is left out like them.
    if (HTTPHC_isForwardable(name) && !HTTPHC_isBodyHeader(name))
      ghttp_set_header(request, name, value);
  }
}

// Puts hc's pairs, the Content-Type and the SOAP headers on the request.
bool set_query_headers(ghttp_request *request, const HTTPHC *hc,
                       const char *content_type) {
  // A pair of hc that the client refuses is passed over, but the three headers set after it are
  // required: if one is refused, the query fails.
  add_headers(request, hc);
  return ghttp_set_header(request, http_hdr_Content_Type, content_type) == 0 &&
         ghttp_set_header(request, http_hdr_Connection, kConnectionClose) ==
             0 &&
         ghttp_set_header(request, kSoapAction, "") == 0;
}

// The last step of both send functions: URI, headers and body must be set before it. The function
// code is the caller's, so the error names the send function and not this helper.
bool prepare(APOQ *query, int function, kavo::err::Site at = {}) {
  if (ghttp_prepare(query->request.get()) != 0) {
    ERR_PROXYLIB_error(function, PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST,
                       at.file, at.line);
    add_client_error(query->request.get());
    return false;
  }
  return true;
}

// Runs the request to its end or, with stop_at_headers, until the headers are in. A later call
// goes on from there, so the headers can be looked at first and the body read afterwards.
bool drive(APOQ *query, bool stop_at_headers) {
  // A finished request is not processed again: the client would hand out
  // an empty body in place of the answer it already holds.
  if (query->done) return true;
  int ok = ghttp_process_async_request_impl(
      query->request.get(), query->deadline, query->deadline_in_force(),
      stop_at_headers, query->wait_limit, query->wake_fd);
  // Stopping at the headers also returns success, so the client's own stage decides whether the
  // answer is complete.
  if (ok && ghttp_get_status(query->request.get()).proc == ghttp_proc_done)
    query->done = true;
  return ok;
}

// True for a "MIME-Version" field: the SwA sender heads every document
// with one, and it tells an HTTP request nothing.
bool is_mime_version_field(std::string_view line) {
  static constexpr std::string_view kName = "mime-version:";
  return line.size() >= kName.size() &&
         strncasecmp(line.data(), kName.data(), kName.size()) == 0;
}

// The Content-Type header of a query file: header lines up to an empty
// line, continuation lines joined whole, a MIME-Version line left out.
// False (queued) for anything else.
bool read_query_file_header(FILE *file, std::string *header) {
  constexpr int F = PROXYLIB_F_APOQ_SEND_MULTIPART_REQUEST;
  // Room for 1023 characters, the newline and the NUL. A carriage return before the newline counts
  // among the 1023.
  char line[kQueryFileLine + 2];
  std::vector<std::string> fields;
  for (;;) {
    // A line that begins with a NUL byte would give an empty view, on which back() below must not
    // be called.
    if (!fgets(line, sizeof line, file) || line[0] == '\0')
      return KAVO_FAIL(false,
                       PROXYLIBerr(F, PROXYLIB_R_PREMATURE_END_OF_QUERY_FILE));
    std::string_view text(line);
    // The newline is missing when the line did not fit, when the file ended within it, or when a
    // NUL byte cut the view short. All three end in this error.
    if (text.back() != '\n')
      return KAVO_FAIL(
          false, PROXYLIBerr(F, PROXYLIB_R_QUERY_FILE_HEADER_LINE_TOO_LONG));
    text.remove_suffix(1);
    // Takes lines ended by CR LF as well as by LF alone.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) break;
    // A continuation keeps its leading blank, so "multipart/related;" followed by a line with a
    // tab and "boundary=x" becomes one field with the tab inside. A continuation with no field
    // before it is refused.
    if (text.front() == ' ' || text.front() == '\t') {
      if (fields.empty())
        return KAVO_FAIL(
            false, PROXYLIBerr(F, PROXYLIB_R_INVALID_HEADERS_IN_QUERY_FILE));
      fields.back().append(text);
    } else {
      fields.emplace_back(text);
    }
  }
  // Done after the joining, so that a MIME-Version field goes together with its continuation lines
  // and does not count as a second header.
  std::erase_if(fields,
                [](const std::string &f) { return is_mime_version_field(f); });
  // At most one other field may remain. With none the header is empty and this function still
  // succeeds; content_type_value then refuses it.
  if (fields.size() > 1)
    return KAVO_FAIL(false,
                     PROXYLIBerr(F, PROXYLIB_R_TOO_MANY_HEADERS_IN_QUERY_FILE));
  header->assign(fields.empty() ? std::string() : fields.front());
  return true;
}

// The value of a "Content-Type:" header line, or false (queued).
bool content_type_value(const std::string &header, std::string *value) {
  static constexpr std::string_view kName = "content-type:";
  if (header.size() < kName.size() ||
      strncasecmp(header.data(), kName.data(), kName.size()) != 0)
    return KAVO_FAIL(false,
                     PROXYLIBerr(PROXYLIB_F_APOQ_SEND_MULTIPART_REQUEST,
                                 PROXYLIB_R_INVALID_HEADERS_IN_QUERY_FILE));
  // In "Content-Type: text/xml" the name with its colon takes 13 characters, the search finds the
  // "t" at 14, and the value is "text/xml". A header with only blanks after the colon gives an
  // empty value and still succeeds.
  size_t start = header.find_first_not_of(" \t", kName.size());
  value->assign(start == std::string::npos ? "" : header.substr(start));
  return true;
}

// ---- uploads ----------------------------------------------------------------

// Longest single wait of an upload; an upload has no overall deadline.
constexpr int kUploadWaitLimit = 120;
// Boundaries are drawn from the characters RFC 2046 allows (without "," and
// the blank) and are always this long.
constexpr std::string_view kBoundaryChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_-./:=?";
// Well within the 70 characters RFC 2046 allows for a boundary.
constexpr size_t kBoundaryLength = 31;
// Each draw may cost one reading of the whole file, so the number of tries is bounded.
constexpr int kBoundaryDraws = 12;
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHttpsPort = ":443";
constexpr std::string_view kFileNameMark = "%f";
// Recognises a compressed file by its path in APO_sendFileWakeup, and is appended to the upload's
// name.
constexpr std::string_view kCompressedSuffix = ".gz";
// The form field that carries the file, and its part's type.
constexpr std::string_view kFormField = "fail";
constexpr std::string_view kFormPartType = "application/octet-stream";
// Room for the host name and the modification time of an upload's name.
constexpr size_t kPrefixMax = 256;
// Piece read at a time while looking for a boundary in the file.
constexpr size_t kScanPiece = 64 * 1024;

using kavo::Fd;

// "<host>-<mtime>": the part of an upload's name that names its origin.
bool file_prefix(const struct stat &status, std::string *prefix) {
  constexpr int F = PROXYLIB_F_FILE_PREFIX;
  char host[kPrefixMax];
  if (gethostname(host, sizeof host) != 0)
    return KAVO_FAIL(false,
                     PROXYLIBerr(F, errno == ENAMETOOLONG
                                        ? PROXYLIB_R_PREFIX_BUFFER_TOO_SHORT
                                        : PROXYLIB_R_CANNOT_GET_HOSTNAME));
  // A name that just fills or exceeds the buffer may come back without its NUL, so the last byte
  // is set in any case.
  host[sizeof host - 1] = '\0';
  struct tm local;
  char stamp[kPrefixMax];
  // The stamp is the file's modification time in the host's local time zone. strftime gives 0 when
  // the text does not fit.
  if (!localtime_r(&status.st_mtime, &local) ||
      strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0)
    return KAVO_FAIL(false, PROXYLIBerr(F, PROXYLIB_R_PREFIX_BUFFER_TOO_SHORT));
  *prefix = std::string(host) + "-" + stamp;
  return true;
}

// The upload's name: the prefix, the current time (so that uploads of one
// file do not overwrite each other) and ".gz" for a compressed file.
bool upload_name(const struct stat &status, bool compressed,
                 std::string *name) {
  if (!file_prefix(status, name)) return false;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char stamp[64];
  // Seconds and microseconds, not padded: 5 s and 7000000 ns give "-5-7000". Two longs with their
  // dashes take at most 42 characters, so the 64 bytes suffice.
  snprintf(stamp, sizeof stamp, "-%ld-%ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_nsec / 1000));
  *name += stamp;
  if (compressed) *name += kCompressedSuffix;
  return true;
}

// The template with every "%f" replaced by name, as an OPENSSL_malloc'ed
// string; null (queued) when it is longer than APO_UPLOAD_URL_MAX.
char *expand_template(std::string_view url_template, const std::string &name) {
  // The template is consumed from the left and the inserted name is not searched again, so a "%f"
  // inside the name cannot make the loop endless. The template "/in/%f?n=%f" with the name "a"
  // gives "/in/a?n=a".
  std::string url;
  for (size_t at;
       (at = url_template.find(kFileNameMark)) != std::string_view::npos;) {
    url.append(url_template.substr(0, at));
    url.append(name);
    url_template.remove_prefix(at + kFileNameMark.size());
  }
  url.append(url_template);
  // The limit applies to the expanded text, including a port that with_https_port added.
  if (url.size() > APO_UPLOAD_URL_MAX)
    return KAVO_FAIL(nullptr, PROXYLIBerr(PROXYLIB_F_CREATE_URL,
                                          PROXYLIB_R_CALCULATED_URL_TOO_LONG));
  return UTIL_strdup(url.c_str());
}

// An "https" URL whose authority names no port gets ":443" after its host,
// so the upload's Host header always carries the port.
std::string with_https_port(std::string_view url) {
  if (url.size() < kHttpsScheme.size() ||
      strncasecmp(url.data(), kHttpsScheme.data(), kHttpsScheme.size()) != 0)
    return std::string(url);
  size_t start = kHttpsScheme.size();
  // The authority ends at the first of these or at the end of the URL, so a colon in the path or
  // query is not taken for a port.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The colons of an IPv6 literal are not a port.
  size_t host_end =
      authority.empty() || authority.front() != '[' ? 0 : authority.find(']');
  // For a bracketed host the search for a colon starts at the closing bracket. If that bracket is
  // missing, the URL is left as it is.
  if (host_end == std::string_view::npos ||
      authority.find(':', host_end) != std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, end));
  out += kHttpsPort;
  out += url.substr(end);
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

// Whether needle occurs in the first size bytes of the file, read in pieces
// that overlap by the needle's length less one.
bool occurs_in_file(int fd, const char *path, uint64_t size,
                    std::string_view needle, bool *found) {
  // The kept bytes number at most the needle's length less one, so they and a full piece always
  // fit.
  std::vector<char> buffer(kScanPiece + needle.size());
  size_t kept = 0;
  for (uint64_t offset = 0; offset < size;) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(kScanPiece, size - offset));
    // Reading at an explicit offset leaves the descriptor's own position alone, and the scan can
    // be repeated for another boundary.
    ssize_t got = pread(fd, buffer.data() + kept, want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return KAVO_FAIL(false, SYSerrPath(SYS_F_READ, errno, path));
    if (got == 0) break;  // the file shrank: nothing more to look at
    offset += static_cast<uint64_t>(got);
    std::string_view window(buffer.data(), kept + static_cast<size_t>(got));
    if (window.find(needle) != std::string_view::npos) {
      *found = true;
      return true;
    }
    // For a boundary of 31 characters the last 30 bytes are carried over. An occurrence across two
    // pieces then lies whole in the next window, while one that ended earlier has already been
    // found.
    kept = std::min(window.size(), needle.size() - 1);
    // In a short window the two ranges can overlap, which memcpy does not allow: with 40 bytes
    // read and 30 kept, bytes 10 to 39 move to 0 to 29.
    memmove(buffer.data(), window.data() + window.size() - kept, kept);
  }
  *found = false;
  return true;
}

// A boundary of kBoundaryLength characters, every one equally likely.
bool draw_boundary(std::string *boundary) {
  // Bytes at or above this would make the first characters likelier.
  constexpr unsigned kFair = 256 - 256 % kBoundaryChars.size();
  unsigned char bytes[kBoundaryLength];
  boundary->clear();
  while (boundary->size() < kBoundaryLength) {
    // Nothing is queued by this function on failure; file_boundary leaves its loop and reports it.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    for (unsigned char b : bytes) {
      // The 73 characters make kFair 219, so three byte values stand for each character and the
      // values 219 to 255 are thrown away. When too few bytes pass, the outer loop draws another
      // 31.
      if (b >= kFair) continue;
      boundary->push_back(kBoundaryChars[b % kBoundaryChars.size()]);
      if (boundary->size() == kBoundaryLength) break;
    }
  }
  return true;
}

// A boundary that does not occur in the file; false (queued) after
// kBoundaryDraws tries or a failed read.
bool file_boundary(int fd, const char *path, uint64_t size,
                   std::string *boundary) {
  // Each new boundary is looked for in the whole file. A failed read returns at once with its own
  // error, while a failed draw ends the loop and is reported like running out of tries.
  for (int draw = 0; draw < kBoundaryDraws; ++draw) {
    bool found = false;
    if (!draw_boundary(boundary)) break;
    if (!occurs_in_file(fd, path, size, *boundary, &found)) return false;
    if (!found) return true;
  }
  return KAVO_FAIL(
      false, PROXYLIBerr(PROXYLIB_F_PREPARE_POST_BODY,
                         PROXYLIB_R_CANNOT_GENERATE_RANDOM_MIME_BOUNDARY));
}

// The request body of an upload: head, the file's first size bytes, tail,
// read as one stream so that the client takes it in pieces and the file is
// never held whole.  A file that ends early ends the stream early, which
// the client reports.
struct UploadBody {
  // Head and tail stay empty for a PUT, and the stream is then the bare file.
  std::string head;
  std::string tail;
  // Borrowed from APO_sendFileWakeup, which keeps the descriptor open for as long as the body is
  // read.
  int fd = -1;
  uint64_t file_size = 0;
  uint64_t position = 0;  // in the whole body

  // The length announced to the client, so head, tail and file_size must be final before it is
  // asked for.
  uint64_t length() const { return head.size() + file_size + tail.size(); }

  // Each call serves one of the three regions and does not cross into the next, so a short count
  // is normal and the reader asks again. With a head of 100 bytes and a file of 1000, position
  // 1100 is the first byte of the tail. At the end of the tail the result is 0, the end of the
  // stream.
  ssize_t read(char *out, size_t size) {
    if (position < head.size()) return from(head, 0, out, size);
    uint64_t in_file = position - head.size();
    if (in_file < file_size) {
      // Stops at the size measured when the file was opened, so that bytes appended during the
      // upload do not push the tail beyond the announced length.
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(size, file_size - in_file));
      ssize_t got;
      do {
        got = pread(fd, out, want, static_cast<off_t>(in_file));
      } while (got < 0 && errno == EINTR);
      if (got > 0) position += static_cast<uint64_t>(got);
      return got;
    }
    return from(tail, head.size() + file_size, out, size);
  }

  // Gives read() the signature fopencookie calls; the cookie is the UploadBody itself.
  static ssize_t read_cookie(void *cookie, char *out, size_t size) {
    return static_cast<UploadBody *>(cookie)->read(out, size);
  }

 private:
  ssize_t from(const std::string &text, uint64_t start, char *out,
               size_t size) {
    // Needs position to lie between start and the end of text; read() sees to that by its choice
    // of region. At the end of text nothing is copied and the result is 0.
    size_t at = static_cast<size_t>(position - start);
    size_t n = std::min(size, text.size() - at);
    memcpy(out, text.data() + at, n);
    position += n;
    return static_cast<ssize_t>(n);
  }
};

// Frames the file as the one field of a multipart/form-data form, under a
// boundary that does not occur in it.
bool frame_as_form(const std::string &name, const char *path, UploadBody *body,
                   std::string *content_type) {
  // Expects fd and file_size to be set already, because the boundary is chosen by searching
  // exactly the bytes that will be sent.
  std::string boundary;
  if (!file_boundary(body->fd, path, body->file_size, &boundary)) return false;
  *content_type = "multipart/form-data; boundary=\"" + boundary + "\"";
  // The empty line at the end closes the part's headers; the next byte of the stream is the first
  // of the file.
  body->head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
               std::string(kFormField) + "\"; filename=\"" + name +
               "\"\r\nContent-type: " + std::string(kFormPartType) + "\r\n\r\n";
  // The leading CR LF belongs to the delimiter and not to the file's content; the two dashes at
  // the end close the form.
  body->tail = "\r\n--" + boundary + "--\r\n";
  return true;
}

FILE *open_body_stream(UploadBody *body) {
  // Only reading is provided: the stream runs forward once and cannot seek. There is no close
  // function either, so closing the stream leaves the UploadBody to its owner, and it must outlive
  // the stream.
  cookie_io_functions_t io = {UploadBody::read_cookie, nullptr, nullptr,
                              nullptr};
  return fopencookie(body, "r", io);
}

// The error data of a failed upload: the client's text and the answer.
void add_upload_failure(ghttp_request *request) {
  const char *reason = ghttp_reason_phrase(request);
  char reply[64];
  snprintf(reply, sizeof reply, "HTTP reply: %03d ",
           ghttp_status_code(request));
  const char *text = ghttp_get_error(request);
  // The count of 4 must match the strings that follow, so a missing text is passed as an empty
  // string and not left out.
  ERR_add_error_data(4, text ? text : "", text ? "; " : "", reply,
                     reason ? reason : "");
}
}  // namespace

extern "C" {

// ---- adapter settings -------------------------------------------------------

APO *APO_new(const char *config_root, const char *producer, void * /*unused*/) {
  kavo::require(config_root != nullptr, "APO_new", "null configuration root");
  std::unique_ptr<APO> apo(new (std::nothrow) APO());
  if (!apo)
    return KAVO_FAIL(nullptr,
                     PROXYLIBerr(PROXYLIB_F_APO_NEW, ERR_R_MALLOC_FAILURE));
  // When reading fails, the unique_ptr frees the APO with whatever had been stored in it.
  if (!APO_readConfiguration(apo.get(), producer, config_root)) return nullptr;
  return apo.release();
}

// Fills apo under one read lock on the tree. A failure may leave apo partly filled; what was
// stored stays owned by it and goes with APO_free.
int APO_readConfiguration(APO *apo, const char *producer,
                          const char *config_root) {
  constexpr int F = PROXYLIB_F_READ_CONFIGURATION;
  kavo::require(apo && config_root, "APO_readConfiguration", "null argument");
  kavo::KTreePtr tree(KTREE_new(config_root));
  if (!tree)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_OPEN_CONFIGURATION));
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_LOCK_CONFIGURATION));
  OsslString peertype;
  if (producer) {
    // The name becomes a path in the tree: it must be one component.
    if (!UTIL_isPathComponent(producer))
      return KAVO_FAIL(
          0, PROXYLIBerr(PROXYLIB_F_APO_READ_HTTPS_PARAMETERS,
                         PROXYLIB_R_CANNOT_READ_ADAPTER_CERTIFICATES));
    // The branch is left again at the end of this block. That matters because
    // APO_readHTTPSParameters looks up its paths from the starting position, the producer's branch
    // among them.
    Branch branch(tree.get(), producer_branch(producer));
    if (!branch.entered())
      return KAVO_FAIL(
          0, PROXYLIBerr(PROXYLIB_F_APO_READ_HTTPS_PARAMETERS,
                         PROXYLIB_R_CANNOT_READ_ADAPTER_CERTIFICATES));
    peertype = read_peertype(tree.get());
  } else {
    // Without a producer there is no field to read, and the adapter is plain HTTP.
    peertype.reset(UTIL_strdup("http"));
  }
  if (!peertype)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_ADAPTER_TYPE));
  int type = protocol_of(peertype.get());
  if (type < 0)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_INVALID_PROTOCOL),
                     KAVO_DATA(peertype.get()));
  // Must be stored before APO_readHTTPSParameters runs, which picks the certificate check by it.
  apo->type = type;
  if (type != APO_PROTOCOL_HTTP &&
      !APO_readHTTPSParameters(apo, producer, tree.get()))
    return 0;
  // Unlocked explicitly so that a failure to unlock fails the whole reading.
  if (!lock.unlock())
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_UNLOCK_CONFIGURATION));
  if (type == APO_PROTOCOL_HTTPS_NOAUTH)
    LOG_line(LOG_WARNING,
             "Adapter server of producer %s is reached over HTTPS "
             "without any check of its certificate (peertype \"https "
             "noauth\")",
             producer ? producer : "(none)");
  return 1;
}

// Meant for an APO that has no credentials yet: key, certificate, list and context are assigned
// without freeing earlier ones. The type must already be set.
int APO_readHTTPSParameters(APO *apo, const char *producer, KTree *tree) {
  constexpr int F = PROXYLIB_F_APO_READ_HTTPS_PARAMETERS;
  kavo::require(apo && tree, "APO_readHTTPSParameters", "null argument");
  // Like every private key of the tree, the client key is stored
  // encrypted under the master password.
  apo->key = KTREE_readEncKey(tree, APO_CLIENT_KEY_FIELD);
  if (!apo->key)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_INTERNAL_KEY));
  apo->cert = KTREE_readCert(tree, APO_CLIENT_CERT_FIELD);
  if (!apo->cert)
    return KAVO_FAIL(
        0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_INTERNAL_CERTIFICATE));
  apo->trusted = sk_X509_new_null();
  if (!apo->trusted) return KAVO_FAIL(0, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  if (producer && !UTIL_isPathComponent(producer))
    return KAVO_FAIL(
        0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_ADAPTER_CERTIFICATES));
  // APO_readConfiguration comes here only with a producer, since without one the type is HTTP. The
  // logging list therefore serves direct callers that pass null.
  std::string list = producer ? producer_branch(producer) + "/https_certs"
                              : std::string("proxy/logging/https_certs");
  if (!read_trusted(tree, list, apo->trusted)) return 0;
  apo->ctx = UTIL_createClientSSL(apo->cert, apo->key, 1);
  if (!apo->ctx)
    return KAVO_FAIL(0, PROXYLIBerr(PROXYLIB_F_READ_CONFIGURATION,
                                    PROXYLIB_R_CANNOT_CREATE_SSL_CONTEXT));
  // Adapters are not in the directory: their own check replaces it.
  SSL_CTX_set_cert_verify_callback(apo->ctx,
                                   apo->type == APO_PROTOCOL_HTTPS_NOAUTH
                                       ? APO_acceptAnyCert
                                       : APO_verifyAdapterCert,
                                   nullptr);
  // The context gets the bare pointer and does not own the list; APO_verifyAdapterCert fetches it
  // from the same slot during the handshake.
  SSL_CTX_set_ex_data(apo->ctx, kTrustedListIndex, apo->trusted);
  return 1;
}

// Accepts the server only if its certificate is itself one of the trusted list. This replaces
// OpenSSL's chain verification, so an issuer in the list does not vouch for other certificates,
// and neither validity period nor host name is looked at here.
int APO_verifyAdapterCert(X509_STORE_CTX *store, void * /*unused*/) {
  SSL *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX *ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  auto *trusted = ctx ? static_cast<STACK_OF(X509) *>(
                            SSL_CTX_get_ex_data(ctx, kTrustedListIndex))
                      : nullptr;
  X509 *cert = X509_STORE_CTX_get0_cert(store);
  // With no list or no certificate to compare, the handshake is refused. An empty list passes this
  // test but matches nothing, so it ends in refusal too.
  if (!trusted || !cert) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT);
    return 0;
  }
  for (int i = 0; i < sk_X509_num(trusted); ++i) {
    if (X509_cmp(cert, sk_X509_value(trusted, i)) == 0) {
      // The stored code is what SSL_get_verify_result reports later, so it is set along with the
      // return value.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

// The check for "https noauth": the connection is encrypted, but whoever answers is accepted.
// APO_readConfiguration logs a warning when this type is configured.
int APO_acceptAnyCert(X509_STORE_CTX *store, void * /*unused*/) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

int APO_getProtocolType(const APO *apo) {
  kavo::require(apo != nullptr, "APO_getProtocolType", "null APO");
  return apo->type;
}

// Changes the stored number only. An SSL context that already exists keeps the certificate check
// it was created with.
void APO_setProtocolType(APO *apo, int type) {
  kavo::require(apo != nullptr, "APO_setProtocolType", "null APO");
  apo->type = type;
}

// Null for an adapter without HTTPS parameters. The context stays the APO's; the caller gets no
// reference of its own.
SSL_CTX *APO_peekSSLContext(const APO *apo) {
  kavo::require(apo != nullptr, "APO_peekSSLContext", "null APO");
  return apo->ctx;
}

// Returns the same pointer; each reference taken needs an APO_free of its own.
APO *APO_ref(APO *apo) {
  if (!apo) return nullptr;
  std::lock_guard<std::mutex> guard(apo->mutex);
  ++apo->refs;
  return apo;
}

void APO_free(APO *apo) {
  if (!apo) return;
  {
    // The inner block releases the mutex before the delete below, because the mutex is part of the
    // object being deleted.
    std::lock_guard<std::mutex> guard(apo->mutex);
    if (--apo->refs > 0) return;
  }
  delete apo;
}

// ---- driving requests -------------------------------------------------------

ghttp_request *APO_prepareRequest(APO *apo, const char *url, int method) {
  kavo::require(apo != nullptr, "APO_prepareRequest", "null APO");
  kavo::HttpRequestPtr request(ghttp_request_new());
  // The chain stops at the first step that fails. Asynchronous mode is essential: ghttp_process
  // then returns when it would have to wait, and the poll loop can apply its limits. Without a
  // context, as for plain HTTP, that step is skipped.
  bool ok =
      request && url && ghttp_set_uri(request.get(), url) == 0 &&
      ghttp_set_type(request.get(), static_cast<ghttp_type>(method)) == 0 &&
      ghttp_set_sync(request.get(), ghttp_async) == 0 &&
      (!apo->ctx || ghttp_set_ssl_ctx(request.get(), apo->ctx) == 0);
  if (!ok) {
    PROXYLIBerr(PROXYLIB_F_APO_PREPARE_REQUEST,
                PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST);
    if (request) add_client_error(request.get());
    return nullptr;
  }
  return request.release();
}

void addHTTPHeaders(ghttp_request *request, const HTTPHC *hc) {
  kavo::require(request != nullptr, "addHTTPHeaders", "null request");
  add_headers(request, hc);
}

// Accepts text/xml alone, and gives a missing header and a different type separate reasons. The
// answer's headers must be in before it is called.
int APO_checkContentType(ghttp_request *request) {
  kavo::require(request != nullptr, "APO_checkContentType", "null request");
  const char *type = ghttp_get_header(request, http_hdr_Content_Type);
  if (!type)
    return KAVO_FAIL(0, PROXYLIBerr(PROXYLIB_F_APO_CHECK_CONTENT_TYPE,
                                    PROXYLIB_R_CONTENT_TYPE_MISSING));
  if (CTYPE_matches(type, "text", "xml")) return 1;
  return KAVO_FAIL(0,
                   PROXYLIBerr(PROXYLIB_F_APO_MAKE_REQUEST,
                               PROXYLIB_R_INVALID_CONTENT_TYPE_FROM_DATASTORE),
                   KAVO_DATA(type));
}

int APO_doSelect(ghttp_request *request, int seconds) {
  return APO_doSelectWakeup(request, seconds, -1);
}

int APO_doSelectWakeup(ghttp_request *request, int seconds, int wake_fd) {
  kavo::require(request != nullptr, "APO_doSelect", "null request");
  // Waits only for the directions the client asks for at this moment.
  short events = (ghttp_wants_read_from_socket(request) ? POLLIN : 0) |
                 (ghttp_wants_write_to_socket(request) ? POLLOUT : 0);
  // The socket can change while connecting: ask for it before each wait.
  int fd = ghttp_get_socket(request);
  // With nothing to wait for, the caller should simply process again, so this counts as ready.
  if (events == 0 || fd < 0) return 1;
  switch (
      UTIL_pollOne(fd, events, wake_fd, poll_timeout_ms(seconds), nullptr)) {
    case UTIL_POLL_READY:
      return 1;
    case UTIL_POLL_TIMEOUT:
      return KAVO_FAIL(0, PROXYLIBerr(PROXYLIB_F_APO_DO_SELECT,
                                      PROXYLIB_R_OPERATION_TIMED_OUT));
    // Reported as ECANCELED, which lets a caller tell a wait that was called off from a time-out.
    case UTIL_POLL_WOKEN:
      SYSerr(SYS_F_SELECT, ECANCELED);
      return 0;
    default:
      return KAVO_FAIL(0, SYSerr(SYS_F_SELECT, errno));
  }
}

int ghttp_process_async_request_impl(ghttp_request *request, int64_t deadline,
                                     int deadline_in_force, int stop_at_headers,
                                     int wait_limit, int wake_fd) {
  constexpr int F = PROXYLIB_F_APO_PROCESS_REQUEST_IMPL;
  kavo::require(request != nullptr, "ghttp_process_async_request_impl",
                "null request");
  // The response stage means that the headers are complete and the body is being read.
  auto headers_in = [&] {
    return stop_at_headers &&
           ghttp_get_status(request).proc == ghttp_proc_response;
  };
  // Asked before the first step too, so that a repeated call does not take in more of the body.
  if (headers_in()) return 1;
  for (;;) {
    switch (ghttp_process(request)) {
      // Also ends a call that wanted only the headers, since a short answer can be complete within
      // one step.
      case ghttp_done:
        return 1;
      case ghttp_error:
        PROXYLIBerr(F, PROXYLIB_R_REQUEST_TO_DATASTORE_FAILED);
        add_client_error(request);
        return 0;
      case ghttp_not_done:
        break;
    }
    if (headers_in()) return 1;
    int seconds = -1;
    // The remaining time is worked out anew for each round, whereas the wait limit starts afresh.
    // A transfer without a deadline can thus go on for as long as each single wait stays within
    // the limit.
    if (!next_wait(F, deadline, deadline_in_force, wait_limit, &seconds))
      return 0;
    if (!APO_doSelectWakeup(request, seconds, wake_fd)) return 0;
  }
}

int ghttp_process_async_request(ghttp_request *request, int64_t deadline,
                                int deadline_in_force) {
  return ghttp_process_async_request_impl(request, deadline, deadline_in_force,
                                          0, -1, -1);
}

// ---- queries ----------------------------------------------------------------

APOQ *APOQ_new(APO *apo, const char *url, int timeout, const char *producer) {
  constexpr int F = PROXYLIB_F_APOQ_NEW;
  kavo::require(apo && url, "APOQ_new", "null argument");
  std::unique_ptr<APOQ> query(new (std::nothrow) APOQ());
  if (!query) return KAVO_FAIL(nullptr, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  // The query holds a reference of its own, so the caller may free its APO while the query is
  // still in use.
  query->apo = APO_ref(apo);
  if (producer) {
    query->producer.reset(UTIL_strdup(producer));
    if (!query->producer)
      return KAVO_FAIL(
          nullptr, PROXYLIBerr(F, PROXYLIB_R_CANNOT_DUPLICATE_PRODUCER_NAME));
  }
  query->request.reset(APO_prepareRequest(apo, url, ghttp_type_post));
  if (!query->request)
    return KAVO_FAIL(nullptr,
                     PROXYLIBerr(F, PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST));
  // Bounds what is read whole; streamed answers are flushed piece by piece
  // and stay far below it.
  ghttp_set_body_limit(query->request.get(), APO_SIMPLE_RESPONSE_LIMIT);
  // The time-out starts here, at creation, and so covers preparing, sending and reading together.
  APOQ_setTimeouts(query.get(), timeout, -1);
  return query.release();
}

void APOQ_setTimeouts(APOQ *query, int timeout, int wait_limit) {
  kavo::require(query != nullptr, "APOQ_setTimeouts", "null query");
  // Each call starts the clock again: 30 at time 1000 gives a deadline of 1030. For a negative
  // timeout the sum is meaningless and deadline_in_force() keeps it from being used.
  query->deadline = UTIL_monotonicTime(nullptr) + timeout;
  query->timeout = timeout;
  query->wait_limit = wait_limit;
}

// The descriptor is not closed by the query; it must stay open while the query waits.
void APOQ_setWakeup(APOQ *query, int wake_fd) {
  kavo::require(query != nullptr, "APOQ_setWakeup", "null query");
  query->wake_fd = wake_fd;
}

void APOQ_free(APOQ *query) { delete query; }

int APOQ_sendSimpleRequest(APOQ *query, const SoapMessage *message,
                           const HTTPHC *hc) {
  constexpr int F = PROXYLIB_F_APOQ_SEND_SIMPLE_REQUEST;
  kavo::require(query && message, "APOQ_sendSimpleRequest", "null argument");
  if (!message->xml)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_WRITE_QUERY));
  ghttp_request *request = query->request.get();
  // The text is kept in the query because the client reads it only while the request is driven,
  // when the message may already be gone.
  query->body.assign(message->xml);
  OsslString content_type(
      SOAPR_contentType(query->body.data(), query->body.size()));
  if (!content_type || !set_query_headers(request, hc, content_type.get()) ||
      ghttp_set_body(request, query->body.data(), query->body.size()) != 0)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST));
  return prepare(query, F);
}

int APOQ_sendMultipartRequest(APOQ *query, FILE *file, const HTTPHC *hc) {
  constexpr int F = PROXYLIB_F_APOQ_SEND_MULTIPART_REQUEST;
  kavo::require(query && file, "APOQ_sendMultipartRequest", "null argument");
  // The file must be seekable: its size is measured at the end before reading starts again at the
  // beginning.
  if (fseeko(file, 0, SEEK_END) != 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_FSEEK, errno));
  off_t size = ftello(file);
  if (size < 0) return KAVO_FAIL(0, SYSerr(SYS_F_FTELL, errno));
  if (fseeko(file, 0, SEEK_SET) != 0)
    return KAVO_FAIL(0, SYSerr(SYS_F_FSEEK, errno));
  std::string header;
  if (!read_query_file_header(file, &header) ||
      !content_type_value(header, &query->content_type))
    return 0;
  // The body is what follows the header's empty line: in a file of 5000 bytes with a header of
  // 120, it is 4880 bytes long.
  off_t position = ftello(file);
  if (position < 0) return KAVO_FAIL(0, SYSerr(SYS_F_FTELL, errno));
  ghttp_request *request = query->request.get();
  if (!set_query_headers(request, hc, query->content_type.c_str()))
    return KAVO_FAIL(0,
                     PROXYLIBerr(F, PROXYLIB_R_INVALID_HEADERS_IN_QUERY_FILE));
  // The file is read while the request is driven, so the caller must keep it open and leave its
  // position alone until then.
  if (ghttp_set_body_file(request, file,
                          static_cast<size_t>(size - position)) != 0)
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST));
  return prepare(query, F);
}

// Reads from the current position and leaves the file just after the header's empty line. The
// caller frees the result with OPENSSL_free.
char *APO_readQueryFileType(FILE *file) {
  kavo::require(file != nullptr, "APO_readQueryFileType", "null file");
  std::string header, type;
  if (!read_query_file_header(file, &header) ||
      !content_type_value(header, &type))
    return nullptr;
  return OPENSSL_strndup(type.data(), type.size());
}

// Runs the request to its end and judges the answer by Content-Type and body. The HTTP status is
// not looked at, so a SOAP answer sent with status 500 is read like any other.
SoapMessage *APOQ_readSimpleResponse(APOQ *query, int alert) {
  constexpr int F = PROXYLIB_F_APOQ_READ_SIMPLE_RESPONSE;
  kavo::require(query != nullptr, "APOQ_readSimpleResponse", "null query");
  if (!drive(query, false)) return nullptr;
  ghttp_request *request = query->request.get();
  if (!APO_checkContentType(request)) {
    // A wrong Content-Type is logged only when the producer is known, and alert decides whether
    // the producer's name goes along.
    if (query->producer)
      LOG_logAndAlertStack(LOG_ALERT, "Server.NoResponse", 0, 0,
                           alert ? query->producer.get() : nullptr, nullptr,
                           nullptr, "Invalid response from adapter", 1);
    return nullptr;
  }
  size_t len = ghttp_get_body_len(request);
  if (len == 0)
    return KAVO_FAIL(nullptr,
                     PROXYLIBerr(F, PROXYLIB_R_RESPONSE_CONTAINED_NO_DATA));
  SoapMessage *answer = SOAPR_createFromXml(ghttp_get_body(request), len);
  if (!answer) PROXYLIBerr(F, PROXYLIB_R_CANNOT_READ_RESPONSE);
  return answer;
}

// Drives the request no further than the headers, so that the body can then be fetched with
// APOQ_readChunk. The result belongs to the request and must not be used after the query is freed.
const char *APOQ_getMimeContentType(APOQ *query) {
  kavo::require(query != nullptr, "APOQ_getMimeContentType", "null query");
  if (!drive(query, true)) return nullptr;
  const char *type =
      ghttp_get_header(query->request.get(), http_hdr_Content_Type);
  if (!type)
    PROXYLIBerr(PROXYLIB_F_APOQ_GET_MIME_CONTENT_TYPE,
                PROXYLIB_R_CONTENT_TYPE_MISSING);
  return type;
}

// Fills the buffer completely unless the answer ends first, so a count below size means the end
// and 0 that nothing was left. The result is -1 on failure, even if some bytes had been copied.
// The count is returned as an int, hence the limit on size.
int APOQ_readChunk(APOQ *query, char *buffer, size_t size) {
  constexpr int F = PROXYLIB_F_APOQ_READ_CHUNK;
  kavo::require(query && buffer && size <= INT_MAX, "APOQ_readChunk",
                "bad argument");
  ghttp_request *request = query->request.get();
  // For a size of 100 and a piece of 60, the first round copies 60. If the next piece has 70
  // bytes, 40 of them complete the buffer, offset stays at 40, and the next call begins with the
  // remaining 30.
  size_t copied = 0;
  for (;;) {
    // What is left of the current piece goes first.
    std::string_view piece(ghttp_get_body(request),
                           ghttp_get_body_len(request));
    piece.remove_prefix(std::min(query->offset, piece.size()));
    size_t n = std::min(piece.size(), size - copied);
    memcpy(buffer + copied, piece.data(), n);
    copied += n;
    query->offset += n;
    // Past this point the current piece is used up, since otherwise the buffer would be full. Only
    // then may the flush replace it and offset return to 0.
    if (copied == size || query->done) return static_cast<int>(copied);
    // Bytes that came in with an earlier step need no wait.
    ghttp_flush_response_buffer(request);
    query->offset = 0;
    if (ghttp_get_body_len(request) > 0) continue;
    int seconds = -1;
    if (!next_wait(F, query->deadline, query->deadline_in_force(),
                   query->wait_limit, &seconds) ||
        !APO_doSelectWakeup(request, seconds, query->wake_fd))
      return -1;
    switch (ghttp_process(request)) {
      case ghttp_error:
        PROXYLIBerr(F, PROXYLIB_R_REQUEST_TO_DATASTORE_FAILED);
        add_client_error(request);
        return -1;
      // The loop goes round once more to hand out these bytes before done ends it; offset is
      // already 0 for them.
      case ghttp_done:
        // The client has flushed the last bytes into the body.
        query->done = true;
        break;
      case ghttp_not_done:
        break;
    }
  }
}

SoapMessage *APO_makeSimpleQuery(APO *apo, const char *url,
                                 const SoapMessage *request, int timeout,
                                 int alert) {
  kavo::require(apo && url && request, "APO_makeSimpleQuery", "null argument");
  // The message's receiver serves as the producer's name, which is used if the answer calls for an
  // alert.
  kavo::ApoqPtr query(APOQ_new(apo, url, timeout, request->receiver));
  if (!query || !APOQ_sendSimpleRequest(query.get(), request, nullptr))
    return nullptr;
  return APOQ_readSimpleResponse(query.get(), alert);
}

// ---- file downloads ---------------------------------------------------------

void get_request_init(GET_REQUEST *request, const char *file_name,
                      int timeout) {
  kavo::require(request && file_name, "get_request_init", "null argument");
  *request = GET_REQUEST{};
  request->file_name = file_name;
  request->timeout = timeout;
  // Stands until an answer arrives, so a request that fails earlier reads as a server error.
  request->status = 500;
  request->wake_fd = -1;
}

void get_request_free(GET_REQUEST *request) {
  if (!request) return;
  OPENSSL_free(request->full_url);
  OPENSSL_free(request->reason_phrase);
  // Downloaded content is wiped before its memory is released. The structure itself and file_name
  // are left to the caller.
  OPENSSL_clear_free(request->data, request->data_len);
  // With the pointers cleared, a second call does nothing more.
  request->full_url = request->reason_phrase = request->data = nullptr;
  request->data_len = 0;
}

// A result of 1 means that the server answered, not that the file was received: the caller must
// look at status. A result of 0 means that no usable answer came.
int APO_makeGetRequest(APO *apo, GET_REQUEST *get) {
  constexpr int F = PROXYLIB_F_APO_MAKE_GET_REQUEST;
  kavo::require(apo && get && get->full_url, "APO_makeGetRequest",
                "null argument");
  kavo::HttpRequestPtr request(
      APO_prepareRequest(apo, get->full_url, ghttp_type_get));
  if (!request) return 0;
  if (ghttp_set_header(request.get(), http_hdr_Connection, kConnectionClose) !=
          0 ||
      ghttp_prepare(request.get()) != 0) {
    PROXYLIBerr(F, PROXYLIB_R_CANNOT_PREPARE_HTTP_REQUEST);
    add_client_error(request.get());
    return 0;
  }
  int64_t deadline = UTIL_monotonicTime(nullptr) + get->timeout;
  if (!ghttp_process_async_request_impl(request.get(), deadline,
                                        get->timeout >= 0, 0, -1, get->wake_fd))
    return 0;
  int status = ghttp_status_code(request.get());
  // Data from an earlier call is left untouched here; only status and reason phrase change.
  if (status != 200) {
    get->status = status;
    OPENSSL_free(get->reason_phrase);
    get->reason_phrase = UTIL_strdup(ghttp_reason_phrase(request.get()));
    return 1;
  }
  std::string_view body(ghttp_get_body(request.get()),
                        ghttp_get_body_len(request.get()));
  if (body.empty())
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_RESPONSE_CONTAINED_NO_DATA));
  const char *type = ghttp_get_header(request.get(), http_hdr_Content_Type);
  // The data starts with a small header of its own, so the type travels with the content:
  // "text/xml" puts 26 bytes in front of the body.
  std::string head = std::string("Content-type: ") +
                     (type ? type : kUnknownContentType) + "\r\n\r\n";
  size_t len = head.size() + body.size();
  char *data = static_cast<char *>(OPENSSL_malloc(len + 1));
  if (!data) return KAVO_FAIL(0, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  memcpy(data, head.data(), head.size());
  memcpy(data + head.size(), body.data(), body.size());
  // The closing NUL is not counted in data_len. The body may hold NUL bytes itself, so the length
  // is what counts.
  data[len] = '\0';
  // The old data goes only after the new block is complete, so a failed allocation leaves it in
  // place.
  OPENSSL_clear_free(get->data, get->data_len);
  get->data = data;
  get->data_len = len;
  get->status = status;
  return 1;
}

// ---- file uploads -----------------------------------------------------------

char *APO_expandFileTemplate(const char *url_template,
                             const struct stat *status, int compressed) {
  kavo::require(url_template && status, "APO_expandFileTemplate",
                "null argument");
  std::string name;
  // The name contains the current time, so two calls for the same file normally give different
  // URLs.
  if (!upload_name(*status, compressed != 0, &name)) return nullptr;
  return expand_template(url_template, name);
}

int APO_sendFile(APO *apo, const char *url_template, int method,
                 const char *path) {
  return APO_sendFileWakeup(apo, url_template, method, path, -1);
}

// Returns 0 on success and -1 on failure, unlike the functions here that return 1 and 0.
int APO_sendFileWakeup(APO *apo, const char *url_template, int method,
                       const char *path, int wake_fd) {
  constexpr int F = PROXYLIB_F_APO_SEND_FILE;
  kavo::require(apo && url_template && path, "APO_sendFile", "null argument");
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return KAVO_FAIL(-1, SYSerrPath(SYS_F_OPEN, errno, path));
  struct stat status;
  // Asks the open descriptor and not the path, so size and time belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &status) != 0)
    return KAVO_FAIL(-1, SYSerrPath(SYS_F_STAT, errno, path));
  // Only a regular file has the length the request announces.
  if (!S_ISREG(status.st_mode))
    return KAVO_FAIL(
        -1, SYSerrPath(SYS_F_READ, S_ISDIR(status.st_mode) ? EISDIR : EINVAL,
                       path));
  std::string name;
  if (!upload_name(status, ends_with(path, kCompressedSuffix), &name))
    return -1;
  // The port is added before the name is filled in, so the authority is judged from the template
  // alone.
  OsslString url(expand_template(with_https_port(url_template), name));
  if (!url) return -1;

  // Declared ahead of stream and request and so destroyed after them; the stream reads through it.
  UploadBody body;
  body.fd = fd.get();
  body.file_size = static_cast<uint64_t>(status.st_size);
  std::string content_type;
  // A POST wraps the file in a form and sets its Content-Type. A PUT sends the bare bytes and sets
  // none.
  if (method == ghttp_type_post) {
    if (!frame_as_form(name, path, &body, &content_type)) return -1;
  } else if (method != ghttp_type_put) {
    PROXYLIBerr(F, PROXYLIB_R_UNSUPPORTED_REQUEST_METHOD);
    return -1;
  }
  kavo::FilePtr stream(open_body_stream(&body));
  if (!stream) return KAVO_FAIL(-1, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));

  kavo::HttpRequestPtr request(APO_prepareRequest(apo, url.get(), method));
  if (!request) return -1;
  // Everything must succeed in this order: headers and body first, then preparing, then the
  // transfer itself. No deadline is in force, but each single wait is limited to 120 seconds.
  bool sent =
      (content_type.empty() ||
       ghttp_set_header(request.get(), http_hdr_Content_Type,
                        content_type.c_str()) == 0) &&
      ghttp_set_body_file(request.get(), stream.get(), body.length()) == 0 &&
      ghttp_prepare(request.get()) == 0 &&
      ghttp_process_async_request_impl(request.get(), 0, 0, 0, kUploadWaitLimit,
                                       wake_fd);
  int code = ghttp_status_code(request.get());
  // Both conditions count: a status from 200 to 299 is not enough if the transfer itself failed.
  if (sent && code >= 200 && code <= 299) return 0;
  PROXYLIBerr(F, PROXYLIB_R_UPLOADING_FILE_FAILED);
  add_upload_failure(request.get());
  return -1;
}

}  // extern "C"
