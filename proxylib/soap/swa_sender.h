// The SwA sender: takes a SOAP message with attachments (a MIME
// multipart/related document whose first part is the SOAP envelope) as a
// stream of arbitrary chunks, reads and signs the SOAP part, digests every
// attachment and forwards the document as it goes: over the inter-proxy
// connection (code 6 for the SOAP part, one code 7 per attachment) or into
// an open file.  Attachments stream through; nothing holds one whole.
//
// The forwarded document starts with a head of its own: "MIME-Version:
// 1.0", the checked Content-Type line the sender was created with, and the
// empty line.  Preamble text and other lines met before the first
// delimiter are never forwarded.
//
// Results are 1/0 (null for pointers); failures are queued under PROXYLIB
// (proxylib/proxylib_err.h).  After a failure the sender is only freed.
#ifndef KAVO_PROXYLIB_SOAP_SWA_SENDER_H
#define KAVO_PROXYLIB_SOAP_SWA_SENDER_H

#include <stddef.h>
#include <stdio.h>

#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/chi-proto.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SWAS_st SWAS;

// Input accepted before the SOAP part is complete.
#define SWAS_MAX_SOAP_INPUT ((long long)2 * 1024 * 1024)
// Largest code-6 message (document head and SOAP part) either side takes.
#define SWA_MAX_SOAP_MESSAGE_SIZE ((size_t)8 * 1024 * 1024)
// The mangler's time-out for an answer that asks to be encoded, seconds.
#define SWAS_MANGLER_TIMEOUT 200

// content_type is the value of the document's Content-Type header: a
// multipart type with a boundary, in printable ASCII.  chi may be null
// (set it later); digest_nid is NID_sha512 or NID_sha1.
SWAS *SWAS_new(const char *content_type, CHI *chi, int digest_nid);
void SWAS_free(SWAS *swas);

// Feeds one chunk (length 0 only drives the processing).  1 while no error
// has occurred.
int SWAS_addData(SWAS *swas, const void *data, size_t length);
// Set the output once; whatever waited for it is then sent.
int SWAS_setChi(SWAS *swas, CHI *chi);
int SWAS_setFile(SWAS *swas, FILE *file);
// No more data comes; the document must have ended with its closing
// delimiter.
int SWAS_finishData(SWAS *swas);

void SWAS_setGlobalSeal(SWAS *swas, int flag);
// Available once the SOAP part is complete; owned by the sender.
SoapMessage *SWAS_getSoapMessage(SWAS *swas);
SIGM *SWAS_getSignedMessage(SWAS *swas);
// The Content-Type value the document goes on with (see
// kavo::swa::checked_content_type_line), owned by the sender.
const char *SWAS_getContentType(const SWAS *swas);

#ifdef __cplusplus
}

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Pieces both ends of SwA share.
namespace kavo::swa {

// "MIME-Version: 1.0" CRLF, the Content-Type line CRLF, CRLF.
std::string document_head(std::string_view content_type_line);

// A header line that may be written out again as it is: printable ASCII
// and tabs only, so no line break or NUL can hide in it.
bool is_safe_header_text(std::string_view text);

// A parameter value as the parser read it (kavo::mime::Parameter), written
// as a quoted string that every reader takes for the same value; none when
// no quoted string can hold it.
std::optional<std::string> quoted_parameter_value(std::string_view value);

// The Content-Type value a document goes on with, from its field line and
// the media type the parser read: the media type in lower case, then every
// parameter the parser found, in order, names in lower case and given once
// (with the value the parser kept, the last), values as quoted strings.
// Only start is left out: the first part is the SOAP part that is signed,
// whatever start names.  None when the media type is not two tokens, a
// name is not a token, the boundary holds a quote or backslash, or a value
// cannot be quoted.
std::optional<std::string> passed_on_content_type(std::string_view line,
                                                  std::string_view media);

// The document's Content-Type line as it is passed on: "Content-Type: "
// and passed_on_content_type of the document's one Content-Type field.
// None when the field is missing, given twice with different lines, not
// safe, the document is not multipart with a boundary, or the value cannot
// be written in one header line.
std::optional<std::string> checked_content_type_line(const MimeDoc *doc);

// Digests of one attachment's decoded bytes, updated on worker threads once
// the attachment outgrows one block, so that hashing a large attachment
// takes as long as its slowest digest rather than the sum of them.  Memory
// stays within a few blocks whatever the attachment's size.
class AttachmentDigests {
 public:
  struct Spec {
    const EVP_MD *md;
    bool crlf_prefix;  // the digest starts with CR LF
  };
  static constexpr size_t kMaxDigests = 3;

  explicit AttachmentDigests(std::initializer_list<Spec> specs);
  ~AttachmentDigests();
  AttachmentDigests(const AttachmentDigests &) = delete;
  AttachmentDigests &operator=(const AttachmentDigests &) = delete;

  bool update(const void *data, size_t length);
  // The free room of the block being filled, for a producer that writes
  // into it directly: *room (never 0) bytes at the result, then commit()
  // with the count written.  Saves update()'s copy.
  unsigned char *space(size_t *room);
  bool commit(size_t length);
  // Ends the attachment; digest(i) is then valid.  False on failure.
  bool finish();
  std::string_view digest(size_t i) const;
  size_t count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::swa
#endif

#endif
