#include "proxylib/soap/swa_sender.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/security/resp_mangler.h"
#include "proxylib/soap/dmime_dec.h"
#include "proxylib/soap/soap_edit.h"

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

namespace kavo::swa {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         OPENSSL_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A "Content-Type" field: the name, optional blanks, a colon.
bool is_content_type_field(std::string_view line) {
  constexpr std::string_view kName = "Content-Type";
  if (!starts_with_nocase(line, kName)) return false;
  size_t i = kName.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace

std::string document_head(std::string_view content_type_line) {
  std::string head = "MIME-Version: 1.0\r\n";
  head.append(content_type_line);
  head.append("\r\n\r\n");
  return head;
}

bool is_safe_header_text(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  return true;
}

namespace {

// A boundary goes on only when every reader takes it for the same bytes: a
// reader that unescapes a quoted string drops a backslash that ours, which
// compares delimiter lines byte for byte, keeps.
bool plain_quotable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c > 0x20 && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_boundary(std::string_view name) { return name == "boundary"; }

}  // namespace

std::optional<std::string> quoted_parameter_value(std::string_view value) {
  // The parser takes a quoted string without undoing its escapes, and a
  // token holds neither quote nor backslash; so between quotes the value
  // reads back as it was read, by our parser and by one that unescapes.
  // Escaping again would double every backslash at each hop.  What cannot
  // be inside a quoted string refuses the value: a control character (the
  // checked line has none, but the value must not depend on that), a
  // quote, even escaped (our parser ends the string there), or a backslash
  // that would escape the closing quote.
  std::string out = "\"";
  bool escaping = false;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c >= 0x7F || c == '"') return std::nullopt;
    escaping = !escaping && c == '\\';
    out.push_back(ch);
  }
  if (escaping) return std::nullopt;
  return out.append("\"");
}

std::optional<std::string> passed_on_content_type(std::string_view line,
                                                  std::string_view media) {
  // A field the parser could only split loosely keeps its parameters in
  // the value.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.remove_suffix(1);
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || !is_token(media.substr(0, slash)) ||
      !is_token(media.substr(slash + 1)))
    return std::nullopt;
  // Each name once, where it first stood, with the value the parser kept
  // (the last); no start: the first part is the SOAP part that is signed.
  std::vector<std::pair<std::string, std::string_view>> params;
  for (const auto &p : kavo::mime::content_type_parameters(line)) {
    std::string name = lower(p.name);
    if (name == "start") continue;
    if (!is_token(name) || (is_boundary(name) && !plain_quotable(p.value)))
      return std::nullopt;
    auto same = std::find_if(params.begin(), params.end(),
                             [&](const auto &q) { return q.first == name; });
    if (same != params.end())
      same->second = p.value;
    else
      params.emplace_back(std::move(name), p.value);
  }
  std::string out = lower(media);
  for (const auto &[name, value] : params) {
    auto quoted = quoted_parameter_value(value);
    if (!quoted) return std::nullopt;
    out.append("; ").append(name).append("=").append(*quoted);
  }
  return out;
}

std::optional<std::string> checked_content_type_line(const MimeDoc *doc) {
  const char *boundary = MIME_getBoundary(doc);
  if (MIME_isBad(doc) || !MIME_isMultipart(doc) || boundary == nullptr ||
      boundary[0] == '\0')
    return std::nullopt;
  const char *header = MIME_getDocHeader(doc);
  std::string_view rest = header ? header : "";
  std::optional<std::string> found;
  while (!rest.empty()) {
    size_t end = rest.find(kCrlf);
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size()
                                                     : end + kCrlf.size());
    if (!is_content_type_field(line)) continue;
    // A stored document carries its own head; a sender that hands it on
    // whole under that same type repeats the line, which changes nothing.
    // Any other second line could make readers disagree.
    if (!is_safe_header_text(line) || (found && *found != line))
      return std::nullopt;
    found.emplace(line);
  }
  if (!found) return std::nullopt;
  const char *media = MIME_getDocContentType(doc);
  auto value = passed_on_content_type(*found, media ? media : "");
  if (!value) return std::nullopt;
  // Quoting can make the line longer than the one read; the next reader
  // must still take it as one line.
  std::string line = "Content-Type: " + *value;
  if (line.size() > MIME_MAX_HEADER_LINE) return std::nullopt;
  return line;
}

// ---- AttachmentDigests ----------------------------------------------------

namespace {

// Work is handed to the hashing threads in blocks of this size; an
// attachment smaller than one block is hashed on the calling thread.  Large
// blocks keep the wake-ups of the hashing threads rare.
constexpr size_t kBlockSize = 512 * 1024;
// Most blocks in flight: filled by the caller, hashed by every digest's
// thread, then filled again.  They are allocated as the slowest digest
// falls behind, so a fast machine touches few of them; the depth lets each
// thread lose its processor for a while without stalling the others.
constexpr size_t kPoolBlocks = 8;

}  // namespace

struct AttachmentDigests::Impl {
  struct Digest {
    kavo::MdCtxPtr ctx;
    std::deque<size_t> queue;  // blocks to hash, in order
    std::thread thread;
    bool ok = true;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
  };
  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
    size_t readers = 0;  // digests that have still to hash it
  };

  std::vector<Digest> digests;
  // Never grows past its reserved capacity, so a block's address stays put
  // while a hashing thread reads it without the lock.
  std::vector<Block> pool;
  std::deque<size_t> free_blocks;
  size_t current = 0;  // the block being filled
  bool threaded = false;
  bool closing = false;
  bool ok = true;
  std::mutex mu;
  std::condition_variable work, space;

  static bool add_block(std::vector<Block> *to) {
    auto bytes = std::unique_ptr<unsigned char[]>(
        new (std::nothrow) unsigned char[kBlockSize]);
    if (bytes == nullptr) return false;
    to->emplace_back().bytes = std::move(bytes);
    return true;
  }

  void run(Digest *d) {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return !d->queue.empty() || closing; });
      if (d->queue.empty()) return;
      size_t index = d->queue.front();
      d->queue.pop_front();
      Block &block = pool[index];
      lock.unlock();
      bool updated =
          EVP_DigestUpdate(d->ctx.get(), block.bytes.get(), block.size) == 1;
      lock.lock();
      if (!updated) d->ok = false;
      if (--block.readers == 0) {
        free_blocks.push_back(index);
        space.notify_all();
      }
    }
  }

  bool start_threads() {
    try {
      for (auto &d : digests) d.thread = std::thread(&Impl::run, this, &d);
    } catch (const std::exception &) {
      stop_threads();
      return false;
    }
    threaded = true;
    return true;
  }

  void stop_threads() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    work.notify_all();
    for (auto &d : digests)
      if (d.thread.joinable()) d.thread.join();
    threaded = false;
  }

  bool hash_inline(const Block &block) {
    for (auto &d : digests)
      if (EVP_DigestUpdate(d.ctx.get(), block.bytes.get(), block.size) != 1)
        return false;
    return true;
  }

  // The next block to fill: a free one, a new one while the pool may still
  // grow, or the first one the hashing threads give back.
  void take_free_block(std::unique_lock<std::mutex> &lock) {
    if (free_blocks.empty() && pool.size() < kPoolBlocks && add_block(&pool))
      free_blocks.push_back(pool.size() - 1);
    space.wait(lock, [&] { return !free_blocks.empty(); });
    current = free_blocks.front();
    free_blocks.pop_front();
    pool[current].size = 0;
  }

  // Passes the current block on and takes an empty one.
  bool hand_over() {
    if (pool[current].size == 0) return true;
    if (!threaded && !closing && !start_threads()) closing = true;
    Block &full = pool[current];
    if (!threaded) {
      bool done = hash_inline(full);
      full.size = 0;
      return done;
    }
    std::unique_lock lock(mu);
    full.readers = digests.size();
    for (auto &d : digests) d.queue.push_back(current);
    work.notify_all();
    take_free_block(lock);
    return true;
  }
};

AttachmentDigests::AttachmentDigests(std::initializer_list<Spec> specs)
    : impl_(std::make_unique<Impl>()) {
  impl_->digests.reserve(specs.size());
  for (const Spec &spec : specs) {
    Impl::Digest &d = impl_->digests.emplace_back();
    d.ctx.reset(EVP_MD_CTX_new());
    if (d.ctx == nullptr ||
        EVP_DigestInit_ex(d.ctx.get(), spec.md, nullptr) != 1 ||
        (spec.crlf_prefix &&
         EVP_DigestUpdate(d.ctx.get(), kCrlf.data(), kCrlf.size()) != 1))
      impl_->ok = false;
  }
  impl_->pool.reserve(kPoolBlocks);
  if (!Impl::add_block(&impl_->pool)) throw std::bad_alloc();
}

AttachmentDigests::~AttachmentDigests() {
  if (impl_->threaded) impl_->stop_threads();
}

unsigned char *AttachmentDigests::space(size_t *room) {
  const Impl::Block &block = impl_->pool[impl_->current];
  *room = kBlockSize - block.size;
  return block.bytes.get() + block.size;
}

bool AttachmentDigests::commit(size_t length) {
  Impl &im = *impl_;
  Impl::Block &block = im.pool[im.current];
  block.size += std::min(length, kBlockSize - block.size);
  if (im.ok && block.size == kBlockSize && !im.hand_over()) im.ok = false;
  return im.ok;
}

bool AttachmentDigests::update(const void *data, size_t length) {
  auto *bytes = static_cast<const unsigned char *>(data);
  while (length > 0 && impl_->ok) {
    size_t room = 0;
    unsigned char *to = space(&room);
    size_t n = std::min(length, room);
    std::memcpy(to, bytes, n);
    bytes += n;
    length -= n;
    commit(n);
  }
  return impl_->ok;
}

bool AttachmentDigests::finish() {
  Impl &im = *impl_;
  if (im.ok && im.threaded) {
    if (!im.hand_over()) im.ok = false;
  } else if (im.ok) {
    im.ok = im.hash_inline(im.pool[im.current]);
  }
  if (im.threaded) im.stop_threads();
  for (auto &d : im.digests) {
    if (!d.ok || !im.ok ||
        EVP_DigestFinal_ex(d.ctx.get(), d.value, &d.length) != 1)
      im.ok = false;
  }
  return im.ok;
}

std::string_view AttachmentDigests::digest(size_t i) const {
  const auto &d = impl_->digests.at(i);
  return {reinterpret_cast<const char *>(d.value), d.length};
}

size_t AttachmentDigests::count() const { return impl_->digests.size(); }

}  // namespace kavo::swa

// ---------------------------------------------------------------------------
// The sender
// ---------------------------------------------------------------------------

using kavo::swa::AttachmentDigests;

struct SWAS_st {
  MimeDoc *mdoc = nullptr;
  MimeDecoder *mid = nullptr;
  int nid = 0;
  std::unique_ptr<AttachmentDigests> digests;
  CHI *chi = nullptr;
  FILE *file = nullptr;
  std::string content_type_line;
  std::string expected_boundary;
  std::string dump;
  bool dump_pending = false;
  std::string raw_soap;
  SoapMessage *soap = nullptr;
  int part_no = 0;
  SIGM *signed_message = nullptr;
  long long bytes = 0;
  int global_seal = 0;
  // The closing delimiter has been met: later input is epilogue.
  bool ended = false;
  // Everything up to the closing delimiter has gone to the output.
  bool forwarded = false;
  std::vector<unsigned char> raw_piece, decoded_piece;

  ~SWAS_st() {
    MIME_free(mdoc);
    MID_free(mid);
    SOAPM_free(soap);
    SIGM_free(signed_message);
  }
};

namespace {

// Bytes moved per step from the parser to the decoder and on.  Large
// enough that the parser's compaction after each read stays cheap, small
// enough to live beside every open sender.
constexpr size_t kPiece = 32 * 1024;
constexpr int F_ADD = PROXYLIB_F_SWAS_ADD_DATA;

void raise(int function, int reason, kavo::err::Site at = {}) {
  ERR_PROXYLIB_error(function, reason, at.file, at.line);
}

bool fail(int reason, kavo::err::Site at = {}) {
  raise(F_ADD, reason, at);
  return false;
}

bool has_output(const SWAS *s) {
  return s->chi != nullptr || s->file != nullptr;
}

std::string_view boundary(const SWAS *s) { return MIME_getBoundary(s->mdoc); }

// ---- Output ----

bool file_write(SWAS *s, const void *data, size_t length) {
  if (length == 0 || fwrite(data, 1, length, s->file) == length) return true;
  SYSerr(SYS_F_FWRITE, errno ? errno : EIO);
  return fail(PROXYLIB_R_CANNOT_WRITE_TO_FILE);
}

bool output(SWAS *s, std::string_view bytes) {
  if (s->file != nullptr) return file_write(s, bytes.data(), bytes.size());
  if (bytes.empty() || CHI_writeChunk(s->chi, bytes.data(),
                                      static_cast<long>(bytes.size())) >= 0)
    return true;
  return fail(PROXYLIB_R_CHI_ERROR);
}

bool begin_message(SWAS *s) {
  if (s->chi == nullptr || CHI_writeCode(s->chi, CHI_CODE_ATTACHMENT) >= 0)
    return true;
  return fail(PROXYLIB_R_CHI_ERROR);
}

bool finish_message(SWAS *s) {
  if (s->chi == nullptr || CHI_writeFinish(s->chi) >= 0) return true;
  return fail(PROXYLIB_R_CHI_ERROR);
}

bool send_dump(SWAS *s) {
  bool sent;
  if (s->file != nullptr) {
    sent = file_write(s, s->dump.data(), s->dump.size());
  } else {
    sent = CHI_write(s->chi, CHI_CODE_HUGE_SOAP, s->dump.data(),
                     static_cast<long>(s->dump.size())) >= 0;
    if (!sent) fail(PROXYLIB_R_CHI_ERROR);
  }
  if (!sent) return false;
  s->dump = std::string();
  s->dump_pending = false;
  return true;
}

bool finish_output(SWAS *s) {
  s->forwarded = true;
  if (s->file == nullptr || fflush(s->file) == 0) return true;
  SYSerr(SYS_F_FFLUSH, errno ? errno : EIO);
  return fail(PROXYLIB_R_CANNOT_WRITE_TO_FILE);
}

// ---- Parts ----

// Decoded bytes of the current part, handed to sink in pieces.
template <typename Sink>
bool drain_decoder(SWAS *s, Sink sink) {
  unsigned char *decoded = s->decoded_piece.data();
  for (;;) {
    ssize_t n = MID_readData(s->mid, decoded, kPiece);
    if (n < 0) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (n == 0) return true;
    if (!sink(decoded, static_cast<size_t>(n))) return false;
  }
}

// An attachment's decoded bytes go straight into the digests' block.
bool drain_decoder(SWAS *s, AttachmentDigests *digests) {
  for (;;) {
    size_t room = 0;
    unsigned char *to = digests->space(&room);
    ssize_t n = MID_readData(s->mid, to, room);
    if (n < 0) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (n == 0) return true;
    if (!digests->commit(static_cast<size_t>(n)))
      return fail(ERR_R_MALLOC_FAILURE);
  }
}

// Raw body bytes from the parser to the decoder (and forward, unless
// forward_raw is false), decoded bytes to sink.
template <typename Sink>
bool pump_body(SWAS *s, bool forward_raw, Sink sink) {
  unsigned char *raw = s->raw_piece.data();
  for (;;) {
    size_t n = MIME_readPart(s->mdoc, raw, kPiece);
    if (MIME_isBad(s->mdoc)) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (n == 0) return true;
    if (!MID_addRawData(s->mid, raw, n)) return fail(ERR_R_MALLOC_FAILURE);
    if (forward_raw && !output(s, {reinterpret_cast<const char *>(raw), n}))
      return false;
    if (!drain_decoder(s, sink)) return false;
  }
}

template <typename Sink>
bool close_decoder(SWAS *s, Sink sink) {
  MID_finalize(s->mid);
  bool drained = drain_decoder(s, sink);
  MID_free(s->mid);
  s->mid = nullptr;
  return drained;
}

bool open_decoder(SWAS *s) {
  s->mid = MID_new(MIME_getPartEncoding(s->mdoc));
  return s->mid != nullptr || fail(ERR_R_MALLOC_FAILURE);
}

// SWAS_private_initMID for the SOAP part.
bool open_soap_decoder(SWAS *s) {
  const char *type = MIME_getPartContentType(s->mdoc);
  if (type == nullptr) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
  if (!CTYPE_matches(type, "text", "xml") &&
      !CTYPE_matches(type, "application", "xop+xml"))
    return fail(PROXYLIB_R_MIME_FIRST_PART_IS_NOT_TEXT_XML);
  return open_decoder(s);
}

// The code-6 content: document head, SOAP part re-headed as 8bit, and the
// delimiter that follows it.
bool build_dump(SWAS *s) {
  constexpr int F = PROXYLIB_F_DUMP_XML;
  const char *ct_line = MIME_getPartContentTypeLine(s->mdoc);
  if (ct_line == nullptr) {
    raise(F, PROXYLIB_R_MIME_PART_CONTENT_TYPE_IS_MISSING);
    raise(F, PROXYLIB_R_CANNOT_WRITE_TO_FILE);
    return fail(PROXYLIB_R_CHANGING_QUERY_FAILED);
  }
  if (s->soap->xml == nullptr) {
    raise(F, PROXYLIB_R_CANNOT_CONVERT_QUERY);
    return fail(PROXYLIB_R_CHANGING_QUERY_FAILED);
  }
  const char *id = MIME_getPartID(s->mdoc);
  if (!kavo::swa::is_safe_header_text(ct_line) ||
      (id != nullptr && !kavo::swa::is_safe_header_text(id)))
    return fail(PROXYLIB_R_MIME_DECODING_ERROR);
  std::string &d = s->dump;
  d = kavo::swa::document_head(s->content_type_line);
  d.append("--").append(boundary(s)).append("\r\n");
  d.append(ct_line).append("\r\nContent-Transfer-Encoding: 8bit\r\n");
  if (id != nullptr) d.append("Content-ID: ").append(id).append("\r\n");
  d.append("\r\n").append(s->soap->xml);
  d.append("\r\n--").append(boundary(s));
  if (MIME_isEOD(s->mdoc)) d.append("--");
  d.append("\r\n");
  if (d.size() > SWA_MAX_SOAP_MESSAGE_SIZE)
    return fail(PROXYLIB_R_CHI_MESSAGE_TOO_BIG);
  s->dump_pending = true;
  return true;
}

// Seal marker and mangler, as the message asks.
bool edit_soap(SWAS *s) {
  if (s->global_seal && !SOAPM_isFault(s->soap) &&
      !SOAPM_setGlobalSealDone(s->soap))
    return fail(PROXYLIB_R_CANNOT_SET_GLOBAL_SEAL_STATUS);
  if (SOAPM_isResponse(s->soap) && SOAPM_hasEncode(s->soap) &&
      !MNGLR_mangleXml(s->soap, SWAS_MANGLER_TIMEOUT))
    return fail(PROXYLIB_R_CANNOT_MANGLE_RESPONSE);
  return true;
}

bool complete_soap_part(SWAS *s) {
  auto to_raw = [s](const unsigned char *p, size_t n) {
    s->raw_soap.append(reinterpret_cast<const char *>(p), n);
    return true;
  };
  if (!close_decoder(s, to_raw)) return false;
  s->soap = SOAPM_newFromXml(s->raw_soap.data(), s->raw_soap.size());
  if (s->soap == nullptr) return fail(PROXYLIB_R_INVALID_SOAP_PART);
  if (!edit_soap(s)) return false;
  s->raw_soap = std::string();
  if (!build_dump(s)) return false;
  s->signed_message = SIGM_create(s->soap, 0, EVP_sha1());
  if (s->signed_message == nullptr)
    return fail(PROXYLIB_R_CANNOT_CREATE_SIGNED_MESSAGE);
  s->ended = MIME_isEOD(s->mdoc);
  if (!s->ended && !MIME_nextPart(s->mdoc))
    return fail(PROXYLIB_R_MIME_DECODING_ERROR);
  s->part_no = 2;
  return true;
}

// The document's head may only be the Content-Type line this sender was
// made with: a preamble line that the parser takes for another one would
// change the boundary under the forwarded head.
bool check_document_head(SWAS *s) {
  auto line = kavo::swa::checked_content_type_line(s->mdoc);
  if (!line || *line != s->content_type_line)
    return fail(PROXYLIB_R_MIME_DECODING_ERROR);
  return true;
}

enum class Step { kFailed, kWaiting, kDone };

// Feeding steps up to the signed message.
Step read_soap_part(SWAS *s) {
  if (s->bytes > SWAS_MAX_SOAP_INPUT || MIME_isBad(s->mdoc)) {
    fail(PROXYLIB_R_MIME_DECODING_ERROR);
    return Step::kFailed;
  }
  // A preamble line that the parser takes for a Content-Type field would
  // split the document at another boundary than the forwarded head names.
  const char *now = MIME_getBoundary(s->mdoc);
  if (now != nullptr && s->expected_boundary != now) {
    fail(PROXYLIB_R_MIME_DECODING_ERROR);
    return Step::kFailed;
  }
  if (!MIME_isInitialized(s->mdoc)) return Step::kWaiting;
  if (s->part_no == 0) {
    if (!check_document_head(s)) return Step::kFailed;
    if (!MIME_nextPart(s->mdoc)) {
      fail(PROXYLIB_R_MIME_DECODING_ERROR);
      return Step::kFailed;
    }
    s->part_no = 1;
  }
  if (MIME_isBad(s->mdoc)) {
    fail(PROXYLIB_R_MIME_DECODING_ERROR);
    return Step::kFailed;
  }
  if (MIME_getPartState(s->mdoc) != MIME_PART_BODY) return Step::kWaiting;
  if (s->mid == nullptr && !open_soap_decoder(s)) return Step::kFailed;
  auto to_raw = [s](const unsigned char *p, size_t n) {
    s->raw_soap.append(reinterpret_cast<const char *>(p), n);
    return true;
  };
  if (!pump_body(s, false, to_raw)) return Step::kFailed;
  if (!MIME_isEOP(s->mdoc)) return Step::kWaiting;
  return complete_soap_part(s) ? Step::kDone : Step::kFailed;
}

std::unique_ptr<AttachmentDigests> new_digests(int nid) {
  if (nid == NID_sha512)
    return std::make_unique<AttachmentDigests>(
        std::initializer_list<AttachmentDigests::Spec>{{EVP_sha512(), false}});
  return std::make_unique<AttachmentDigests>(
      std::initializer_list<AttachmentDigests::Spec>{{EVP_sha1(), false},
                                                     {EVP_sha1(), true}});
}

bool begin_attachment(SWAS *s) {
  if (!open_decoder(s) || !begin_message(s)) return false;
  const char *header = MIME_getPartHeader(s->mdoc);
  if (!output(s, header ? header : "") || !output(s, "\r\n")) return false;
  s->digests = new_digests(s->nid);
  return true;
}

bool end_attachment(SWAS *s) {
  if (!close_decoder(s, s->digests.get())) return false;
  if (!s->digests->finish()) return fail(ERR_R_MALLOC_FAILURE);
  for (size_t i = 0; i < s->digests->count(); ++i) {
    std::string_view d = s->digests->digest(i);
    if (!SIGM_addAttachment(s->signed_message,
                            reinterpret_cast<const unsigned char *>(d.data()),
                            d.size(), s->nid))
      return fail(PROXYLIB_R_CANNOT_ADD_ATTACHMENT_TO_SIGNED_MESSAGE);
  }
  s->digests.reset();
  bool last = MIME_isEOD(s->mdoc);
  if (!last && !MIME_nextPart(s->mdoc))
    return fail(PROXYLIB_R_MIME_DECODING_ERROR);
  std::string delimiter = "--";
  delimiter.append(boundary(s)).append(last ? "--\r\n" : "\r\n");
  if (!output(s, delimiter) || !finish_message(s)) return false;
  ++s->part_no;
  s->ended = last;
  return true;
}

// Attachments, each forwarded as it arrives.
bool stream_attachments(SWAS *s) {
  while (!s->ended) {
    if (MIME_isBad(s->mdoc)) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (MIME_getPartState(s->mdoc) != MIME_PART_BODY) return true;
    if (s->mid == nullptr && !begin_attachment(s)) return false;
    if (!pump_body(s, true, s->digests.get())) return false;
    if (!MIME_isEOP(s->mdoc)) return true;
    if (!end_attachment(s)) return false;
  }
  return s->forwarded || finish_output(s);
}

// The processing that every entry point runs (SWAS_addData with no data).
bool process(SWAS *s) {
  if (s->signed_message == nullptr) {
    Step step = read_soap_part(s);
    if (step != Step::kDone) return step == Step::kWaiting;
  }
  if (!has_output(s)) return true;
  if (s->dump_pending && !send_dump(s)) return false;
  return stream_attachments(s);
}

bool guarded(int function, bool (*body)(SWAS *), SWAS *s) {
  try {
    return body(s);
  } catch (const std::bad_alloc &) {
    raise(function, ERR_R_MALLOC_FAILURE);
    return false;
  }
}

bool finish_document(SWAS *s) {
  MIME_finalize(s->mdoc);
  if (!process(s)) return false;
  return s->forwarded || fail(PROXYLIB_R_MIME_DECODING_ERROR);
}

}  // namespace

extern "C" {

SWAS *SWAS_new(const char *content_type, CHI *chi, int digest_nid) {
  constexpr int F = PROXYLIB_F_SWAS_NEW;
  if (digest_nid != NID_sha512 && digest_nid != NID_sha1) {
    raise(F, PROXYLIB_R_UNSUPPORTED_HASH_ALGORITHM);
    return nullptr;
  }
  try {
    auto s = std::make_unique<SWAS_st>();
    s->nid = digest_nid;
    s->chi = chi;
    s->raw_piece.resize(kPiece);
    s->decoded_piece.resize(kPiece);
    s->mdoc = MIME_new();
    if (s->mdoc == nullptr) {
      raise(F, PROXYLIB_R_MIME_DECODING_ERROR);
      return nullptr;
    }
    std::string first =
        std::string("Content-Type: ") + (content_type ? content_type : "");
    // The head forwarded later is this line; it must be one safe line of a
    // multipart type with a boundary.
    MimeDoc *probe = MIME_new();
    bool usable =
        probe != nullptr && content_type != nullptr &&
        kavo::swa::is_safe_header_text(content_type) &&
        MIME_addRawData(probe, (first + "\r\n\r\n").data(), first.size() + 4);
    // A line longer than the parser's line window makes the probe bad.
    auto checked =
        usable ? kavo::swa::checked_content_type_line(probe) : std::nullopt;
    if (checked) s->expected_boundary = MIME_getBoundary(probe);
    MIME_free(probe);
    if (!checked) {
      raise(F, PROXYLIB_R_MIME_DECODING_ERROR);
      return nullptr;
    }
    s->content_type_line = *checked;
    first.append("\r\n");
    if (!MIME_addRawData(s->mdoc, first.data(), first.size())) {
      raise(F, PROXYLIB_R_MIME_DECODING_ERROR);
      return nullptr;
    }
    return s.release();
  } catch (const std::bad_alloc &) {
    raise(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
}

void SWAS_free(SWAS *swas) { delete swas; }

int SWAS_addData(SWAS *swas, const void *data, size_t length) {
  if (swas == nullptr || (data == nullptr && length > 0)) {
    raise(F_ADD, PROXYLIB_R_SWAS_ADD_DATA_FAILED);
    return 0;
  }
  swas->bytes += static_cast<long long>(length);
  // Bytes after the closing delimiter are the epilogue: never forwarded,
  // so never kept.
  if (length > 0 && !swas->ended &&
      !MIME_addRawData(swas->mdoc, data, length)) {
    raise(F_ADD, PROXYLIB_R_MIME_DECODING_ERROR);
    return 0;
  }
  return guarded(F_ADD, process, swas) ? 1 : 0;
}

int SWAS_setChi(SWAS *swas, CHI *chi) {
  constexpr int F = PROXYLIB_F_SWAS_SET_CHI;
  if (swas == nullptr || chi == nullptr) {
    raise(F, PROXYLIB_R_CHI_ERROR);
    return 0;
  }
  if (swas->chi != nullptr) {
    raise(F, PROXYLIB_R_CHI_ALREADY_SET);
    return 0;
  }
  if (swas->file != nullptr) {
    raise(F, PROXYLIB_R_CANNOT_USE_BOTH_CHI_AND_FILE);
    return 0;
  }
  swas->chi = chi;
  if (guarded(F, process, swas)) return 1;
  raise(F, PROXYLIB_R_SWAS_ADD_DATA_FAILED);
  return 0;
}

int SWAS_setFile(SWAS *swas, FILE *file) {
  constexpr int F = PROXYLIB_F_SWAS_SET_FILE;
  if (swas == nullptr || file == nullptr) {
    raise(F, PROXYLIB_R_CANNOT_WRITE_TO_FILE);
    return 0;
  }
  if (swas->file != nullptr) {
    raise(F, PROXYLIB_R_FILE_ALREADY_SET);
    return 0;
  }
  if (swas->chi != nullptr) {
    raise(F, PROXYLIB_R_CANNOT_USE_BOTH_CHI_AND_FILE);
    return 0;
  }
  swas->file = file;
  if (guarded(F, process, swas)) return 1;
  raise(F, PROXYLIB_R_SWAS_ADD_DATA_FAILED);
  return 0;
}

int SWAS_finishData(SWAS *swas) {
  constexpr int F = PROXYLIB_F_SWAS_FINISH_DATA;
  if (swas == nullptr) {
    raise(F, PROXYLIB_R_SWAS_ADD_DATA_FAILED);
    return 0;
  }
  if (!guarded(F, process, swas) || !guarded(F, finish_document, swas)) {
    raise(F, PROXYLIB_R_SWAS_ADD_DATA_FAILED);
    return 0;
  }
  return 1;
}

void SWAS_setGlobalSeal(SWAS *swas, int flag) {
  if (swas != nullptr) swas->global_seal = flag;
}

SoapMessage *SWAS_getSoapMessage(SWAS *swas) {
  return swas != nullptr && swas->signed_message != nullptr ? swas->soap
                                                            : nullptr;
}

SIGM *SWAS_getSignedMessage(SWAS *swas) {
  return swas != nullptr ? swas->signed_message : nullptr;
}

const char *SWAS_getContentType(const SWAS *swas) {
  constexpr std::string_view kName = "Content-Type: ";
  return swas != nullptr ? swas->content_type_line.c_str() + kName.size()
                         : nullptr;
}

}  // extern "C"
