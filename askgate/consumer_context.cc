/*
 * Handles one CGI exchange: it reads a consumer's query from standard input into a ConsumerContext
 * and prints the answer to standard output. COCO_new comes first; it reads a text/xml body whole,
 * but a multipart one only until its SOAP message is there, leaving the rest to later
 * readNextChunk calls. The body readers share input_left, the count of bytes still to come, and
 * xml_query is what the access check and the asynchronous queueing work on.
 * COCO_printErrorOrResponse then prints the response, the spooled answer or a fault, and COCO_free
 * ends the exchange.
 */
#include "askgate/consumer_context.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include <string>
#include <string_view>
#include <vector>

#include "askgate/async_queue.h"
#include "core/check.h"
#include "core/digest.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/fault.h"
#include "proxylib/soap/soap_builder.h"
#include "proxylib/soap/soap_edit.h"
#include "proxylib/soap/soap_reader.h"

namespace {

void cons_err(int function, int reason, kavo::err::Site at = {}) {
  ERR_CONSUMER_error(function, reason, at.file, at.line);
}

constexpr char kDefaultContentType[] = "text/xml";
// Ends with one line break only; write_head adds the second, which makes the blank line that
// closes the head.
constexpr char kDefaultContentTypeLine[] =
    "Content-type: text/xml; charset=\"UTF-8\"\r\n";
constexpr size_t kMaxProducerNameLen = 62;

// The fallback stands in only for a variable that is not set; one that is set but empty is
// returned as it is.
const char *env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value ? value : fallback;
}

// Wall-clock time in milliseconds: 5 seconds and 250000 microseconds give 5250. It can jump when
// the system clock is set.
unsigned long long now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned long long>(tv.tv_sec) * 1000 +
         static_cast<unsigned long long>(tv.tv_usec) / 1000;
}

// The body length the web server announced: -1 when none, -2 when the
// value is not a plain decimal number.
long long content_length() {
  // An absent or empty variable means the length is unknown, so "" gives -1, "1200" gives 1200,
  // and both "12a" and "-5" give -2.
  const char *text = getenv("CONTENT_LENGTH");
  if (!text || !*text) return -1;
  long long value = 0;
  for (const char *p = text; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -2;
    // Tested before the multiplication, so value is at most 2^50 when it is multiplied by ten and
    // the result stays far below the limit of long long.
    if (value > (1LL << 50)) return -2;
    value = value * 10 + (*p - '0');
  }
  return value;
}

// Falls back to the default when the tree cannot be locked, the key cannot be read, or the
// configured value is zero or negative.
long long max_request_size(KTree *tree) {
  long value = COCO_DEFAULT_MAX_REQUEST_SIZE;
  if (kavo::TreeLock lock(tree, kavo::TreeLock::kRead); lock)
    KTREE_readIntDefault(tree, COCO_MAX_REQUEST_SIZE_KEY, &value,
                         COCO_DEFAULT_MAX_REQUEST_SIZE);
  // A missing setting is no failure of the query, so errors from the lookup must not stay queued
  // and turn up among the reasons for a later one.
  ERR_clear_error();
  return value > 0 ? value : COCO_DEFAULT_MAX_REQUEST_SIZE;
}

// Reads at most want bytes of the request body; 0 at its end, -1 on a read
// error (queued).
long read_input(ConsumerContext *ctx, void *buf, size_t want) {
  // Once the announced bytes are consumed, stdin is not touched again: a web server may keep the
  // pipe open, and a further read could then block. With 10 bytes left and a want of 4096, the
  // read is cut to 10 and the next call returns 0 here.
  if (ctx->input_left == 0) return 0;
  if (ctx->input_left > 0 && static_cast<long long>(want) > ctx->input_left)
    want = static_cast<size_t>(ctx->input_left);
  size_t n = fread(buf, 1, want, stdin);
  // An error counts only when no bytes came; bytes read before it are handed out first.
  if (n == 0 && ferror(stdin)) return KAVO_FAIL(-1, SYSerr(SYS_F_READ, errno));
  if (ctx->input_left > 0) {
    ctx->input_left -= static_cast<long long>(n);
    // A body shorter than announced ends where the input ends.
    if (n == 0) ctx->input_left = 0;
  } else if (n == 0) {
    // With no announced length input_left stays -1 until the input ends; setting it to 0 here
    // makes COCO_inputDone true from then on.
    ctx->input_left = 0;
  }
  return static_cast<long>(n);
}

// Feeds the body to the multipart parser chunk by chunk and stops as soon as the SOAP message is
// available. Attachments may still be unread on return, and whoever handles the query must read on
// until COCO_inputDone.
bool init_multipart(ConsumerContext *ctx, const char *content_type) {
  constexpr int F = CONSUMER_F_INIT_MULTIPART_CONTEXT;
  ctx->is_multipart_in = 1;
  ctx->swas = SWAS_new(content_type, nullptr, NID_sha1);
  KAVO_ENSURE(ctx->swas, false,
              cons_err(F, CONSUMER_R_CANNOT_INITIALIZE_SWA_SENDER));
  bool chunk_ok = true;
  while (!SWAS_getSoapMessage(ctx->swas) && !COCO_inputDone(ctx) && chunk_ok)
    chunk_ok = readNextChunk(ctx);
  // The message still belongs to swas. It must not be freed on its own, which is why COCO_free
  // looks at is_multipart_in, and it is valid only as long as swas is.
  ctx->xml_query = SWAS_getSoapMessage(ctx->swas);
  if (!ctx->xml_query) {
    cons_err(F, CONSUMER_R_COULD_NOT_GET_SOAP_MESSAGE);
    SWAS_free(ctx->swas);
    ctx->swas = nullptr;
    return false;
  }
  return true;
}

// 1 to 62 letters, digits and '-', starting with a letter and not ending
// with '-': the producer names that can name a queue directory.
bool valid_queue_producer(const char *name) {
  // The length test comes first because name[len - 1] below needs at least one character.
  size_t len = strlen(name);
  if (len < 1 || len > kMaxProducerNameLen) return false;
  if (!isalpha(static_cast<unsigned char>(name[0])) || name[len - 1] == '-')
    return false;
  for (const char *p = name; *p; ++p)
    if (!isascii(static_cast<unsigned char>(*p)) ||
        (!isalnum(static_cast<unsigned char>(*p)) && *p != '-'))
      return false;
  return true;
}

// Moves the tree to the consumer's own branch and lets COCO_checkCaller decide there. The caller
// must hold a read lock, pass a tree whose position it can give up, and have checked that sender
// is a plain path component.
int check_access(ConsumerContext *ctx, KTree *tree) {
  KAVO_ENSURE(
      KTREE_forward(tree, TREEPATH_CONSUMERS) &&
          KTREE_branchExists(tree, ctx->xml_query->sender) &&
          KTREE_forward(tree, ctx->xml_query->sender),
      0,
      cons_err(CONSUMER_F_CHECK_HTTPS, CONSUMER_R_CANNOT_READ_CONFIGURATION));
  return COCO_checkCaller(tree, nullptr);
}

bool write_body_file(ConsumerContext *ctx, FILE *file) {
  if (!ctx->is_multipart_in) {
    KAVO_ENSURE(writeXMLToFile(file, ctx->xml_query, ctx->request_headers),
                false,
                cons_err(CONSUMER_F_ASYNC_QUEUE_MESSAGE,
                         CONSUMER_R_SAVING_MESSAGE_FAILED));
    return true;
  }
  // The output file is set before the remaining chunks are read, so that the attachments can go to
  // it while they are parsed. SWAS_finishData runs only when all input was taken without an error.
  bool ok = SWAS_setFile(ctx->swas, file);
  while (ok && !COCO_inputDone(ctx)) ok = readNextChunk(ctx);
  ok = ok && SWAS_finishData(ctx->swas);
  KAVO_ENSURE(ok, false,
              cons_err(CONSUMER_F_ASYNC_QUEUE_MESSAGE,
                       CONSUMER_R_SAVING_MULTIPART_MESSAGE_FAILED));
  return true;
}

// The type the query goes on with, as COCO_new set it.
const char *request_content_type(const ConsumerContext *ctx) {
  const char *type = HTTPHC_getHeader(ctx->request_headers, "Content-Type");
  return type ? type : kDefaultContentType;
}

// Returns 1 on failure as well as success: the query has been dealt with here and must not also be
// sent to the producer. After a failure no response is set, so COCO_printErrorOrResponse answers
// with a fault.
int store_async(ConsumerContext *ctx, const char *producer) {
  constexpr int F = CONSUMER_F_QUEUE_ASYNC_MESSAGE;
  time_t received = time(nullptr);
  AsyncQueue *raw = nullptr;
  KAVO_ENSURE(ASQU_new(&raw, nullptr), 1,
              cons_err(F, CONSUMER_R_CANNOT_ALLOCATE_QUEUE_OBJECT));
  kavo::Ptr<AsyncQueue *, ASQU_free> queue_slot(&raw);
  KAVO_ENSURE(ASQU_useProducer(raw, producer), 1,
              cons_err(F, CONSUMER_R_CANNOT_OPEN_PRODUCERS_QUEUE));
  const SoapMessage *q = ctx->xml_query;
  AsyncMessage *message = nullptr;
  AsyncMessageParams params = {
      &message,  raw,        q->query_id,  received, request_content_type(ctx),
      q->sender, q->user_id, q->query_name};
  KAVO_ENSURE(ASQU_MSG_new(&params) && message, 1,
              cons_err(F, CONSUMER_R_CANNOT_ALLOCATE_NEW_MESSAGE_IN_QUEUE));
  // Declared after queue_slot and therefore destroyed before it, so the message is released while
  // its queue still exists.
  kavo::Ptr<AsyncMessage *, ASQU_MSG_free> message_slot(&message);
  FILE *file = ASQU_MSG_createBody(message);
  KAVO_ENSURE(file, 1, cons_err(F, CONSUMER_R_CANNOT_OPEN_QUEUE_FILE));
  bool written = write_body_file(ctx, file);
  // The file is closed before either result is looked at, so it is closed on failure too. Closing
  // also writes out buffered data, so a full disk may show only here, and it must happen before
  // ASQU_MSG_store moves the message to its number.
  bool closed = fclose(file) == 0;
  if (!written) return 1;
  if (!closed) return KAVO_FAIL(1, SYSerr(SYS_F_FCLOSE, errno));
  KAVO_ENSURE(ASQU_MSG_store(message), 1,
              cons_err(F, CONSUMER_R_CANNOT_STORE_MESSAGE_IN_QUEUE));
  // Built only after the store succeeded, because the acknowledgement promises the consumer that
  // the query is kept.
  SoapMessage *ack = SOAPM_createAsyncAcknowledgement(q);
  KAVO_ENSURE(ack, 1,
              cons_err(F, CONSUMER_R_CANNOT_CREATE_ASYNC_ACKNOWLEDGEMENT));
  COCO_setXMLResponse(ctx, ack);
  return 1;
}

// The header names and values a producer's answer may carry into our CGI
// answer: a token name, not a framing or CGI control header, and a value
// without line breaks (the packed form cannot hold a NUL).  How the body is
// read (its type, its encodings) is never the producer's header block's to
// say: the block is not signed, the body is, and we write its type.
bool printable_header(const char *name, const char *value) {
  return HTTPHC_isToken(name) && HTTPHC_isForwardable(name) &&
         !HTTPHC_isBodyHeader(name) && !strpbrk(value, "\r\n");
}

// A header that may not pass is left out without an error; only a failed write makes this return
// false.
bool write_filtered_headers(FILE *stream, const HTTPHC *headers) {
  size_t pos = 0;
  const char *name = nullptr, *value = nullptr;
  while (HTTPHC_next(headers, &pos, &name, &value)) {
    if (!printable_header(name, value)) continue;
    if (fprintf(stream, "%s: %s\r\n", name, value) < 0) return false;
  }
  return true;
}

// The head of an answer: the allowed headers of the block, then the type of
// the body we write (text/xml in UTF-8 where none is given).
bool write_head(FILE *stream, const HTTPHC *headers, const char *type) {
  if (headers && !write_filtered_headers(stream, headers)) return false;
  int rc = type ? fprintf(stream, "Content-Type: %s\r\n\r\n", type)
                : fprintf(stream, "%s\r\n", kDefaultContentTypeLine);
  return rc >= 0;
}

}  // namespace

extern "C" {

// With an unknown length the end shows only after a read has run into it, so a 0 here does not
// promise that more bytes will come.
int COCO_inputDone(ConsumerContext *ctx) {
  if (ctx->input_left == 0) return 1;
  if (ctx->input_left < 0 && feof(stdin)) return 1;
  return 0;
}

// On most failures *out is already set when 0 is returned, so the caller must pass the context to
// COCO_free in that case too. Zeroed memory keeps fields that were never reached null.
int COCO_new(ConsumerContext **out, int never_queue) {
  KAVO_REQUIRE("COCO_new", out);
  ERR_clear_error();
  auto *ctx =
      static_cast<ConsumerContext *>(OPENSSL_zalloc(sizeof(ConsumerContext)));
  *out = ctx;
  if (!ctx) return 0;
  ctx->never_queue = never_queue;
  // A tree that cannot be opened fails the readers that need it, each with
  // its own reason.
  const char *root = KTREE_rootDir();
  ctx->tree = root ? KTREE_new(root) : nullptr;
  ctx->request_headers = HTTPHC_new();
  ctx->response_headers = HTTPHC_new();
  if (!ctx->request_headers || !ctx->response_headers) return 0;
  // A missing REQUEST_METHOD counts as POST, and a missing CONTENT_TYPE below counts as text/xml.
  KAVO_ENSURE(strcasecmp(env_or("REQUEST_METHOD", "POST"), "POST") == 0, 0,
              cons_err(CONSUMER_F_PROCESS_QUERY,
                       CONSUMER_R_MUST_USE_POST_REQUEST_METHOD));
  // A length of -1 (unknown) is accepted and the body is read to the end of input; -2 (malformed)
  // is refused just below.
  ctx->input_left = content_length();
  KAVO_ENSURE(
      ctx->input_left >= -1, 0,
      cons_err(CONSUMER_F_PROCESS_QUERY, CONSUMER_R_INVALID_ENVIRONMENT));
  const char *content_type = env_or("CONTENT_TYPE", kDefaultContentType);
  // What goes on with the query is the type as our reader read the body,
  // never the caller's text: a parameter we did not read could make the
  // producer read the body another way than we signed it.
  std::string forwarded;
  int result = 0;
  if (CTYPE_matches(content_type, "text", "xml")) {
    ctx->is_multipart_in = 0;
    ctx->xml_query = readIncomingQuery(ctx, max_request_size(ctx->tree));
    result = ctx->xml_query != nullptr;
    kavo::OpenSSLPtr<char> type(
        result ? SOAPR_contentType(ctx->xml_query->xml,
                                   strlen(ctx->xml_query->xml))
               : nullptr);
    forwarded = type ? type.get() : kDefaultContentType;
  } else if (CTYPE_matches(content_type, "multipart", "related")) {
    result = init_multipart(ctx, content_type);
    if (ctx->swas) forwarded = SWAS_getContentType(ctx->swas);
  } else {
    cons_err(CONSUMER_F_PROCESS_QUERY, CONSUMER_R_INVALID_CONTENT_TYPE);
    return 0;
  }
  // The Content-Type travels with the query; without it the producer's
  // adapter could not read the body, so this is a failure too.
  if (!HTTPHC_addHeader(ctx->request_headers, "Content-Type",
                        forwarded.c_str()))
    return 0;
  // Taken after the body, or its SOAP part, was read, so time spent waiting for a slow consumer is
  // not counted.
  ctx->start_time = now_ms();
  return result;
}

SoapMessage *readIncomingQuery(ConsumerContext *ctx, long long max_size) {
  constexpr int F = CONSUMER_F_READ_INCOMING_QUERY;
  // An announced length over the limit is refused before a byte is read. An unknown length is -1
  // and passes, so the running total below has to catch it.
  KAVO_ENSURE(ctx->input_left <= max_size, nullptr,
              cons_err(F, CONSUMER_R_REQUEST_BODY_TOO_LARGE));
  std::string body;
  std::vector<char> buf(COCO_CHUNK_SIZE);
  for (;;) {
    long n = read_input(ctx, buf.data(), buf.size());
    if (n < 0)
      return KAVO_FAIL(nullptr, cons_err(F, CONSUMER_R_FAILED_TO_READ_QUERY));
    if (n == 0) break;
    // Checked before the append: with a limit of 1000, 990 bytes held and 20 more read, the sum
    // 1010 is refused and the body never grows past the limit.
    KAVO_ENSURE(static_cast<long long>(body.size()) + n <= max_size, nullptr,
                cons_err(F, CONSUMER_R_REQUEST_BODY_TOO_LARGE));
    body.append(buf.data(), static_cast<size_t>(n));
  }
  KAVO_ENSURE(!body.empty(), nullptr,
              cons_err(F, CONSUMER_R_FAILED_TO_READ_FROM_BUFFER));
  SoapMessage *message = SOAPM_newFromXml(body.data(), body.size());
  KAVO_ENSURE(message, nullptr, cons_err(F, CONSUMER_R_FAILED_TO_READ_QUERY));
  return message;
}

int readNextChunk(ConsumerContext *ctx) {
  constexpr int F = CONSUMER_F_READ_NEXT_CHUNK;
  unsigned char buf[COCO_CHUNK_SIZE];
  long n = read_input(ctx, buf, sizeof buf);
  KAVO_ENSURE(n >= 0, 0,
              cons_err(F, CONSUMER_R_READING_MULTIPART_INPUT_FAILED));
  // The end of input is a success, not a failure, so a loop around this function must also test
  // COCO_inputDone or it would never stop.
  if (n == 0) return 1;
  KAVO_ENSURE(SWAS_addData(ctx->swas, buf, static_cast<size_t>(n)), 0,
              cons_err(F, CONSUMER_R_READING_MULTIPART_INPUT_FAILED));
  return 1;
}

SoapMessage *COCO_getXMLQuery(ConsumerContext *ctx) {
  return ctx ? ctx->xml_query : nullptr;
}

// The context takes ownership of message and frees the response it held before. Setting the same
// message again is harmless, since it is then not freed.
int COCO_setXMLResponse(ConsumerContext *ctx, SoapMessage *message) {
  KAVO_REQUIRE("COCO_setXMLResponse", ctx);
  if (ctx->response != message) SOAPM_free(ctx->response);
  ctx->response = message;
  return 1;
}

int COCO_checkHTTPS(ConsumerContext *ctx) {
  constexpr int F = CONSUMER_F_CHECK_HTTPS;
  KAVO_REQUIRE("COCO_checkHTTPS", ctx);
  const char *consumer = ctx->xml_query ? ctx->xml_query->sender : nullptr;
  // The sender comes from the message and is used as a branch name, so it must be a single path
  // component before it reaches the tree.
  KAVO_ENSURE(consumer && UTIL_isPathComponent(consumer), 0,
              cons_err(F, CONSUMER_R_FAULTY_SOAP_MESSAGE));
  // check_access moves its tree forward, so it works on a duplicate and the position of ctx->tree
  // stays as it was. The lock is declared after the tree and is thus released before the tree is
  // freed.
  kavo::KTreePtr tree(ctx->tree ? KTREE_dup(ctx->tree) : nullptr);
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  KAVO_ENSURE(lock, 0, cons_err(F, CONSUMER_R_CANNOT_READ_CONFIGURATION));
  return check_access(ctx, tree.get());
}

// Returns 0 when the query is to be sent on directly, and 1 when it was handled here, whether
// stored or failed.
int COCO_queueAsyncMessage(ConsumerContext *ctx) {
  constexpr int F = CONSUMER_F_QUEUE_ASYNC_MESSAGE;
  KAVO_REQUIRE("COCO_queueAsyncMessage", ctx && ctx->xml_query);
  if (ctx->never_queue || !ctx->xml_query->async) return 0;
  const char *receiver = ctx->xml_query->receiver;
  KAVO_ENSURE(receiver, 1,
              cons_err(F, CONSUMER_R_CANNOT_GET_PRODUCER_NAME_FROM_MESSAGE));
  // The receiver is text from the message that will name a queue directory, so it is checked
  // before any queue is opened.
  if (!valid_queue_producer(receiver)) {
    cons_err(F, CONSUMER_R_INVALID_PRODUCER_NAME);
    ERR_add_error_data(2, "producer=", receiver);
    LOG_logAndAlertStack(LOG_ALERT, nullptr, 0, 0, ctx->xml_query->sender,
                         receiver, nullptr,
                         "Invalid produer name in async message", 1);
    return 1;
  }
  // Names that differ only in case share one queue: "Abc-Reg" and "abc-reg" both become "abc-reg".
  // Lower-casing cannot break the rules checked above.
  std::string producer = receiver;
  for (char &c : producer) c = static_cast<char>(tolower(c));
  return store_async(ctx, producer.c_str());
}

int writeHeaders(FILE *stream, const HTTPHC *headers) {
  return write_head(stream, headers, nullptr);
}

// Writes head and body, taking the content type from the XML itself rather than from headers. A
// message without XML has no type and fails before anything is written; a later failure can leave
// part of the output behind.
int writeXMLToFile(FILE *stream, const SoapMessage *message,
                   const HTTPHC *headers) {
  size_t len = message && message->xml ? strlen(message->xml) : 0;
  kavo::OpenSSLPtr<char> type(
      message && message->xml ? SOAPR_contentType(message->xml, len) : nullptr);
  bool ok = type && write_head(stream, headers, type.get()) &&
            fwrite(message->xml, 1, len, stream) == len;
  KAVO_ENSURE(ok, 0,
              cons_err(CONSUMER_F_WRITE_XML_TO_FILE,
                       CONSUMER_R_FAILED_TO_WRITE_RESPONSE));
  return 1;
}

// The last resort when no fault can be built or written: the text is fixed and needs neither the
// context nor a SoapMessage.
void printInternalError(void) {
  writeHeaders(stdout, nullptr);
  fputs(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><SOAP-ENV:Fault>"
      "<faultcode>Server.InternalError</faultcode>"
      "<faultstring>Server internal error</faultstring>"
      "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>",
      stdout);
  fflush(stdout);
}

int copyFileToStdout(FILE *stream) {
  // The stream was just written to, so it is flushed and rewound before reading, as C requires
  // when changing direction. No head is added here, so the file must already begin with its header
  // lines.
  KAVO_ENSURE(fflush(stream) == 0, 0, SYSerr(SYS_F_FFLUSH, errno));
  clearerr(stream);
  rewind(stream);
  std::vector<char> buf(COCO_CHUNK_SIZE);
  for (;;) {
    size_t n = fread(buf.data(), 1, buf.size(), stream);
    if (n == 0) {
      // A read of zero bytes means either the end or an error, and only ferror tells them apart.
      KAVO_ENSURE(!ferror(stream), 0, SYSerr(SYS_F_READ, errno));
      break;
    }
    KAVO_ENSURE(fwrite(buf.data(), 1, n, stdout) == n, 0,
                SYSerr(SYS_F_FWRITE, errno));
  }
  return fflush(stdout) == 0;
}

// Returns 0 when a proper answer was printed and 1 when it was a fault or an internal error. A
// response takes precedence over a spooled answer; if writing the response fails, control falls
// through to the fault below.
int COCO_printErrorOrResponse(ConsumerContext *ctx) {
  KAVO_REQUIRE("COCO_printErrorOrResponse", ctx);
  if (ctx->response) {
    if (writeXMLToFile(stdout, ctx->response, ctx->response_headers) &&
        fflush(stdout) == 0)
      return SOAPM_isFault(ctx->response) ? 1 : 0;
  } else if (ctx->spooled_answer) {
    if (copyFileToStdout(SWAR_getFile(ctx->spooled_answer))) {
      SoapMessage *soap = SWAR_getSoapMessage(ctx->spooled_answer);
      return soap && !SOAPM_isFault(soap) ? 0 : 1;
    }
    printInternalError();
    return 1;
  }
  // The query may be null when reading it failed. Otherwise its encoding style and namespace are
  // passed on so that the fault matches the form the consumer used.
  const SoapMessage *q = ctx->xml_query;
  kavo::SoapPtr fault(SOAPM_createFaultStack(
      q ? q->rpc_encoded : 0, q ? q->xmlns : nullptr,
      "Server.Consumer.ProcessingError", "Internal error"));
  if (!fault || !writeXMLToFile(stdout, fault.get(), nullptr) ||
      fflush(stdout) != 0)
    printInternalError();
  return 1;
}

void COCO_free(ConsumerContext *ctx) {
  if (!ctx) return;
  // A multipart query is owned by swas and goes with it below; freeing it here as well would free
  // it twice.
  if (!ctx->is_multipart_in) SOAPM_free(ctx->xml_query);
  HTTPHC_free(ctx->request_headers);
  HTTPHC_free(ctx->response_headers);
  SOAPM_free(ctx->response);
  RECO_freeClient(ctx->reco);
  CHI_free(ctx->chi);
  SWAS_free(ctx->swas);
  SWAR_free(ctx->spooled_answer);
  KTREE_free(ctx->tree);
  OPENSSL_free(ctx);
}

}  // extern "C"
