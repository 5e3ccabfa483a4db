#include "proxylib/soap/swa_received.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/dmime_dec.h"
#include "proxylib/soap/soap_edit.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/disk_free.h"

namespace {
struct Receiver;
}

struct SWAR_st {
  FILE *file = nullptr;
  // The stream's buffer; it outlives the stream (freed after fclose).
  std::unique_ptr<char[]> file_buffer;
  long long bytes = 0;
  SIGM *signed_message = nullptr;
  SoapMessage *soap = nullptr;
  // The reader's state from SWAR_begin to the end of SWAR_finish.
  std::unique_ptr<Receiver> receiver;

  ~SWAR_st();
};

namespace {

constexpr int F = PROXYLIB_F_SWAR_NEW;
// Bytes moved per step from the parser to the decoder and on (see the
// sender).
constexpr size_t kPiece = 32 * 1024;
// The temporary file's stream buffer.  The attachments arrive in chunks of
// some 40 KB; gathered into writes of this size the file system takes them
// at a fraction of the cost, while the buffer still stays in the cache
// between filling and writing.
constexpr size_t kFileBuffer = 256 * 1024;

// Digest slots of one attachment, in the order they are tried.
enum Slot { kSha1, kSha512, kSha1Crlf, kSlots };
using Digests = std::array<std::string, kSlots>;

bool fail(int reason, kavo::err::Site at = {}) {
  ERR_PROXYLIB_error(F, reason, at.file, at.line);
  return false;
}

bool fail_dump(int reason, kavo::err::Site at = {}) {
  ERR_PROXYLIB_error(PROXYLIB_F_DUMP_XML, reason, at.file, at.line);
  return fail(PROXYLIB_R_CHANGING_QUERY_FAILED, at);
}

// An anonymous file in the system's temporary directory, gone when closed.
FILE *make_temp_file(char *buffer) {
  int fd = open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string path = std::string(P_tmpdir) + "/kavo-swa-XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) unlink(path.c_str());
  }
  FILE *file = fd < 0 ? nullptr : fdopen(fd, "w+");
  if (file == nullptr) {
    SYSerr(SYS_F_TMPFILE, errno);
    if (fd >= 0) close(fd);
    fail(PROXYLIB_R_CANNOT_CREATE_TEMPORARY_FILE);
    return nullptr;
  }
  // Only a speed-up: the stream's own buffer serves if this is refused.
  setvbuf(file, buffer, _IOFBF, kFileBuffer);
  return file;
}

// The state of one exchange while it is read.
struct Receiver {
  Receiver(SWAR_st *r, CHI *c) : record(r), chi(c) {}

  SWAR_st *record;
  CHI *chi;
  kavo::Ptr<MimeDoc, MIME_free> doc;
  kavo::Ptr<MimeDecoder, MID_free> decoder;
  std::string raw_soap;  // the SOAP part as received, for the signature
  std::unique_ptr<kavo::swa::AttachmentDigests> digests;
  std::vector<Digests> attachments;
  std::vector<unsigned char> raw_piece = std::vector<unsigned char>(kPiece);
  std::vector<unsigned char> decoded_piece = std::vector<unsigned char>(kPiece);

  // ---- File ----

  bool write_file(std::string_view bytes, int function,
                  kavo::err::Site at = {}) {
    if (bytes.empty() ||
        fwrite(bytes.data(), 1, bytes.size(), record->file) == bytes.size())
      return true;
    if (ferror(record->file))
      ERR_SYS_error(SYS_F_FWRITE, errno ? errno : EIO, at.file, at.line);
    ERR_PROXYLIB_error(function,
                       function == F ? PROXYLIB_R_CANNOT_WRITE_TO_TEMPORARY_FILE
                                     : PROXYLIB_R_CANNOT_WRITE_TO_FILE,
                       at.file, at.line);
    return false;
  }

  // Free space is checked each time the attachments cross another step,
  // on the file system that holds the temporary file.
  bool check_space(size_t incoming) {
    uint64_t before = static_cast<uint64_t>(record->bytes);
    uint64_t last = before + incoming - 1;
    uint64_t crossed_before = before == 0 ? 0 : (before - 1) / SWAR_MAX_CHUNK;
    if (incoming == 0 || last / SWAR_MAX_CHUNK <= crossed_before) return true;
    switch (freeSpaceAvailableFd(fileno(record->file))) {
      case 1:
        return true;
      case 0:
        return fail(PROXYLIB_R_NOT_ENOUGH_DISK_SPACE);
      default:
        return fail(PROXYLIB_R_CANNOT_DETERMINE_AVAILABLE_DISK_SPACE);
    }
  }

  // ---- Parts ----

  MimeDoc *mdoc() { return doc.get(); }

  template <typename Sink>
  bool drain(Sink sink) {
    unsigned char *out = decoded_piece.data();
    for (;;) {
      ssize_t n = MID_readData(decoder.get(), out, kPiece);
      if (n < 0) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
      if (n == 0) return true;
      if (!sink(out, static_cast<size_t>(n))) return false;
    }
  }

  // An attachment's decoded bytes go straight into the digests' block.
  bool drain(kavo::swa::AttachmentDigests *to) {
    for (;;) {
      size_t room = 0;
      unsigned char *out = to->space(&room);
      ssize_t n = MID_readData(decoder.get(), out, room);
      if (n < 0) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
      if (n == 0) return true;
      if (!to->commit(static_cast<size_t>(n)))
        return fail(ERR_R_MALLOC_FAILURE);
    }
  }

  template <typename Sink>
  bool pump(Sink sink) {
    unsigned char *raw = raw_piece.data();
    for (;;) {
      size_t n = MIME_readPart(mdoc(), raw, kPiece);
      if (MIME_isBad(mdoc())) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
      if (n == 0) return true;
      if (!MID_addRawData(decoder.get(), raw, n))
        return fail(ERR_R_MALLOC_FAILURE);
      if (!drain(sink)) return false;
    }
  }

  template <typename Sink>
  bool close_decoder(Sink sink) {
    MID_finalize(decoder.get());
    bool drained = drain(sink);
    decoder.reset();
    return drained;
  }

  // The SOAP part must come whole: its decoder, once finalised, has handed
  // out everything (a dangling Base64 character, for one, is a damaged
  // part).
  template <typename Sink>
  bool close_decoder_at_end(Sink sink) {
    MID_finalize(decoder.get());
    if (!drain(sink)) return false;
    bool clean = MID_isEOD(decoder.get()) == 1;
    decoder.reset();
    return clean || fail(PROXYLIB_R_MIME_DECODING_ERROR);
  }

  bool open_decoder() {
    decoder.reset(MID_new(MIME_getPartEncoding(mdoc())));
    return decoder != nullptr || fail(ERR_R_MALLOC_FAILURE);
  }

  // The part has ended at its delimiter and nothing follows it in the
  // message: a message carries exactly one part.
  bool part_ends_message() { return MIME_isEOP(mdoc()) && MIME_isOOD(mdoc()); }

  // ---- SOAP part (the code-6 message) ----

  bool read_soap_part(const unsigned char *data, size_t length) {
    if (length > SWA_MAX_SOAP_MESSAGE_SIZE)
      return fail(PROXYLIB_R_CHI_MESSAGE_TOO_BIG);
    doc.reset(MIME_new());
    if (doc == nullptr || !MIME_addRawData(mdoc(), data, length) ||
        !MIME_isInitialized(mdoc()) || !MIME_nextPart(mdoc()) ||
        MIME_getPartState(mdoc()) != MIME_PART_BODY)
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    auto to_raw = [this](const unsigned char *p, size_t n) {
      raw_soap.append(reinterpret_cast<const char *>(p), n);
      return true;
    };
    if (!open_decoder() || !pump(to_raw)) return false;
    if (!part_ends_message()) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (!close_decoder_at_end(to_raw)) return false;
    record->soap = SOAPM_newFromXml(raw_soap.data(), raw_soap.size());
    return record->soap != nullptr || fail(PROXYLIB_R_INVALID_SOAP_PART);
  }

  // Items 1 to 6 of the file: our own head, then the SOAP part re-headed.
  bool write_head(int user_seal) {
    constexpr int D = PROXYLIB_F_DUMP_XML;
    auto content_type = kavo::swa::checked_content_type_line(mdoc());
    if (!content_type) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    const char *ct_line = MIME_getPartContentTypeLine(mdoc());
    if (ct_line == nullptr)
      return KAVO_FAIL(
          fail_dump(PROXYLIB_R_CANNOT_WRITE_TO_FILE),
          PROXYLIBerr(D, PROXYLIB_R_MIME_PART_CONTENT_TYPE_IS_MISSING));
    const char *id = MIME_getPartID(mdoc());
    if (!kavo::swa::is_safe_header_text(ct_line) ||
        (id != nullptr && !kavo::swa::is_safe_header_text(id)))
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    SoapMessage *soap = record->soap;
    if (user_seal && !SOAPM_setUserSealDone(soap))
      return fail_dump(PROXYLIB_R_CANNOT_SET_USER_SEAL_STATUS);
    if (soap->xml == nullptr) return fail_dump(PROXYLIB_R_CANNOT_CONVERT_QUERY);
    std::string_view boundary = MIME_getBoundary(mdoc());
    std::string head = kavo::swa::document_head(*content_type);
    head.append("--").append(boundary).append("\r\n");
    head.append(ct_line).append("\r\nContent-Transfer-Encoding: 8bit\r\n");
    if (id != nullptr) head.append("Content-ID: ").append(id).append("\r\n");
    head.append("\r\n").append(soap->xml).append("\r\n--").append(boundary);
    head.append(MIME_isEOD(mdoc()) ? "--\r\n" : "\r\n");
    if (!write_file(head, D)) return fail(PROXYLIB_R_CHANGING_QUERY_FAILED);
    return true;
  }

  // ---- Attachments (code-7 messages) ----

  bool take_chunk(const unsigned char *chunk, size_t length) {
    if (length > SWAR_MAX_CHUNK) return fail(PROXYLIB_R_CHI_MESSAGE_TOO_BIG);
    if (MIME_isEOP(mdoc())) return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (!check_space(length)) return false;
    if (!write_file({reinterpret_cast<const char *>(chunk), length}, F))
      return false;
    record->bytes += static_cast<long long>(length);
    if (!MIME_addRawData(mdoc(), chunk, length))
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (MIME_getPartState(mdoc()) != MIME_PART_BODY) return true;
    if (decoder == nullptr && !open_decoder()) return false;
    if (!pump(digests.get())) return false;
    if (MIME_isEOP(mdoc()) && !MIME_isOOD(mdoc()))
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    return true;
  }

  // Any message but the signed one opens the next part, whatever its code:
  // after the closing delimiter that is a decoding error before it is a
  // wrong code.
  bool next_part() {
    if (!MIME_isEOP(mdoc()) || MIME_isEOD(mdoc()) || !MIME_nextPart(mdoc()))
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    return true;
  }

  bool read_attachment() {
    digests = std::make_unique<kavo::swa::AttachmentDigests>(
        std::initializer_list<kavo::swa::AttachmentDigests::Spec>{
            {EVP_sha1(), false}, {EVP_sha512(), false}, {EVP_sha1(), true}});
    for (;;) {
      unsigned char *chunk = nullptr;
      size_t length = 0;
      if (CHI_readOneChunk(chi, &chunk, &length) < 0)
        return fail(PROXYLIB_R_CHI_ERROR);
      kavo::OpenSSLPtr<> owned(chunk);
      if (chunk == nullptr) break;
      if (!take_chunk(chunk, length)) return false;
    }
    // The part had a body, and it ended at its delimiter in this message.
    if (decoder == nullptr || !part_ends_message())
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (!close_decoder(digests.get())) return false;
    if (!digests->finish()) return fail(ERR_R_MALLOC_FAILURE);
    Digests &d = attachments.emplace_back();
    for (size_t i = 0; i < kSlots; ++i) d[i] = digests->digest(i);
    digests.reset();
    return true;
  }

  // ---- Signed message (the code-0 message) ----

  bool read_signed_message() {
    MIME_finalize(mdoc());
    if (MIME_isBad(mdoc()) || !MIME_isEOD(mdoc()))
      return fail(PROXYLIB_R_MIME_DECODING_ERROR);
    if (fflush(record->file) != 0)
      return KAVO_FAIL(fail(PROXYLIB_R_CANNOT_WRITE_TO_TEMPORARY_FILE),
                       SYSerr(SYS_F_FFLUSH, errno ? errno : EIO));
    unsigned char *body = nullptr;
    size_t length = 0;
    if (CHI_readBody(chi, &body, &length) < 0)
      return fail(PROXYLIB_R_CHI_ERROR);
    kavo::OpenSSLPtr<> owned(body);
    record->signed_message = SIGM_readFromDER(body, length);
    if (record->signed_message == nullptr)
      return fail(PROXYLIB_R_CANNOT_DECODE_SIGNED_MESSAGE);
    if (!SIGM_setSoapMessage(record->signed_message, raw_soap.data(),
                             raw_soap.size(), EVP_sha1()))
      return fail(PROXYLIB_R_CANNOT_SET_XML_MESSAGE);
    return bind_attachments() || fail(PROXYLIB_R_INVALID_ATTACHMENT_HASH);
  }

  // The signed list must be exactly the attachments that arrived, in order:
  // one SHA-512 digest each, or a pair of SHA-1 digests each (over the
  // content, and over CR LF and the content, so that a signer that counted
  // the delimiter's line break into the content still matches).
  bool bind_attachments() {
    const SIGM *sm = record->signed_message;
    int listed = SIGM_numAttachments(sm);
    if (listed < 0) return false;
    if (attachments.empty()) return listed == 0;
    int nid = SIGM_peekAttachment(sm, 0, nullptr, nullptr);
    size_t per = nid == NID_sha512 ? 1 : nid == NID_sha1 ? 2 : 0;
    if (per == 0 || static_cast<size_t>(listed) != attachments.size() * per)
      return false;
    for (size_t i = 0; i < attachments.size(); ++i) {
      std::array<std::string_view, 2> signed_digests;
      for (size_t j = 0; j < per; ++j) {
        const unsigned char *data = nullptr;
        size_t len = 0;
        if (SIGM_peekAttachment(sm, static_cast<int>(i * per + j), &data,
                                &len) != nid)
          return false;
        signed_digests[j] = {reinterpret_cast<const char *>(data), len};
      }
      if (!matches(attachments[i], signed_digests, per)) return false;
    }
    return true;
  }

  static bool matches(const Digests &ours,
                      const std::array<std::string_view, 2> &listed,
                      size_t per) {
    if (per == 1) return listed[0] == ours[kSha512];
    for (size_t j = 0; j < per; ++j)
      if (listed[j] == ours[kSha1] || listed[j] == ours[kSha1Crlf]) return true;
    return false;
  }

  // ---- The exchange ----

  bool begin(const unsigned char *data, size_t length, int user_seal) {
    record->file_buffer = std::make_unique_for_overwrite<char[]>(kFileBuffer);
    record->file = make_temp_file(record->file_buffer.get());
    if (record->file == nullptr) return false;
    return read_soap_part(data, length) && write_head(user_seal);
  }

  bool finish() {
    for (;;) {
      unsigned int code = 0;
      if (CHI_readCode(chi, &code) < 0) return fail(PROXYLIB_R_CHI_ERROR);
      if (code == CHI_CODE_SIGNED_MESSAGE) return read_signed_message();
      if (!next_part()) return false;
      if (code != CHI_CODE_ATTACHMENT)
        return fail(PROXYLIB_R_INVALID_CHI_MESSAGE_RECEIVED);
      if (!read_attachment()) return false;
    }
  }
};

}  // namespace

SWAR_st::~SWAR_st() {
  receiver.reset();
  if (file != nullptr) fclose(file);
  SIGM_free(signed_message);
  SOAPM_free(soap);
}

extern "C" {

int SWAR_readFirstMessage(CHI *chi, unsigned char **data, size_t *length) {
  if (data == nullptr || length == nullptr) return fail(PROXYLIB_R_CHI_ERROR);
  *data = nullptr;
  *length = 0;
  try {
    std::string body;
    for (;;) {
      unsigned char *chunk = nullptr;
      size_t n = 0;
      if (CHI_readOneChunk(chi, &chunk, &n) < 0)
        return fail(PROXYLIB_R_CHI_ERROR);
      kavo::OpenSSLPtr<> owned(chunk);
      if (chunk == nullptr) break;
      if (n > SWA_MAX_SOAP_MESSAGE_SIZE - body.size())
        return fail(PROXYLIB_R_CHI_MESSAGE_TOO_BIG);
      body.append(reinterpret_cast<const char *>(chunk), n);
    }
    auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(body.size() + 1));
    if (copy == nullptr) return fail(ERR_R_MALLOC_FAILURE);
    std::memcpy(copy, body.data(), body.size());
    copy[body.size()] = 0;
    *data = copy;
    *length = body.size();
    return 1;
  } catch (const std::bad_alloc &) {
    return fail(ERR_R_MALLOC_FAILURE);
  }
}

SWAR *SWAR_begin(const unsigned char *first_data, size_t first_length, CHI *chi,
                 int user_seal) {
  if ((first_data == nullptr && first_length > 0) || chi == nullptr) {
    fail(PROXYLIB_R_MIME_DECODING_ERROR);
    return nullptr;
  }
  try {
    auto record = std::make_unique<SWAR_st>();
    record->receiver = std::make_unique<Receiver>(record.get(), chi);
    if (!record->receiver->begin(
            first_data ? first_data
                       : reinterpret_cast<const unsigned char *>(""),
            first_length, user_seal))
      return nullptr;
    return record.release();
  } catch (const std::bad_alloc &) {
    fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
}

int SWAR_finish(SWAR *swar) {
  if (swar == nullptr || swar->receiver == nullptr)
    return fail(PROXYLIB_R_CHI_ERROR);
  bool done = false;
  try {
    done = swar->receiver->finish();
  } catch (const std::bad_alloc &) {
    fail(ERR_R_MALLOC_FAILURE);
  }
  swar->receiver.reset();
  return done ? 1 : 0;
}

SWAR *SWAR_new(const unsigned char *first_data, size_t first_length, CHI *chi,
               int user_seal) {
  kavo::Ptr<SWAR, SWAR_free> swar(
      SWAR_begin(first_data, first_length, chi, user_seal));
  if (!swar || !SWAR_finish(swar.get())) return nullptr;
  return swar.release();
}

void SWAR_free(SWAR *swar) { delete swar; }

FILE *SWAR_getFile(SWAR *swar) { return swar ? swar->file : nullptr; }

SIGM *SWAR_getSignedMessage(SWAR *swar) {
  return swar ? swar->signed_message : nullptr;
}

SoapMessage *SWAR_getSoapMessage(SWAR *swar) {
  return swar ? swar->soap : nullptr;
}

}  // extern "C"
