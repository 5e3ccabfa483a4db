// The incremental MIME parser used by both sides of SOAP with attachments.
//
// Raw bytes are appended in whatever chunks they arrive; document and part
// headers are consumed as soon as complete lines allow, and part bodies are
// handed out on request exactly as they stand (line ends included, the CRLF
// that precedes a boundary line being the last bytes of a body).  Bodies are
// never held whole: consumed input is dropped after every read, so a
// document of any size passes with a bounded buffer.  Transfer encodings
// are undone by the part decoders (dmime_dec.h).
//
// Driving it: MIME_new; MIME_addRawData until MIME_isInitialized;
// MIME_nextPart; for each part MIME_readPart until it returns 0 with
// MIME_isEOP (feeding more input, and MIME_finalize at its end); then
// MIME_nextPart again until MIME_isEOD; MIME_free.  A bad document stays
// bad.  A null document, buffer or size pointer stops the program.
//
// Headers are bounded: a header line (each physical line of a folded one)
// must end within the line window, and the document header (preamble
// included) and each part header may hold at most MIME_setMaxHeaderSize
// bytes; beyond either the document is bad.  A delimiter line is exactly
// "--" boundary, optionally "--", optionally blanks, then the line end (or
// the end of a finalised input).
#ifndef KAVO_PROXYLIB_SOAP_DMIME_H
#define KAVO_PROXYLIB_SOAP_DMIME_H

#include <stddef.h>
#include <stdint.h>

#include "core/errlib.h"
#include "proxylib/soap/dbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Document state bits.
#define MIME_STATE_INITIALIZED 0x0001u  // document header complete
#define MIME_STATE_EOP 0x0002u          // current part has ended
#define MIME_STATE_EOD 0x0004u          // closing boundary seen
#define MIME_STATE_MULTIPART 0x0008u
#define MIME_STATE_FINALIZED 0x0010u  // no more input will come
#define MIME_STATE_BAD 0x8000u

// Part states (MIME_getPartState).
#define MIME_PART_BEFORE 0u
#define MIME_PART_HEADER 1u
#define MIME_PART_BODY 2u
// Set while the last body bytes handed out ended inside a line.
#define MIME_PART_INSIDE_LINE 0x8000u

// Texts: NUL-terminated copies owned by the document, null when not given.
typedef struct {
  uint32_t state;
  size_t size;   // part Content-Length; (size_t)-1 when unknown
  char *header;  // accepted header lines, each ending in CRLF
  char *contentTypeLine;
  char *contentType;
  char *type;
  char *name;
  char *encoding;
  char *description;
  char *id;
  char *charset;
} MimePart;

// A text being built line by line (private to the parser).
typedef struct {
  size_t length;
  size_t capacity;
} MIME_TEXT_SIZE;

typedef struct {
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t state;
  size_t size;  // document Content-Length; (size_t)-1 when unknown
  char *header;
  char *boundary;
  char *encoding;
  char *description;
  char *id;
  char *start;
  char *contentType;
  char *type;
  char *name;
  DBUF input;  // raw bytes appended and not yet consumed
  MimePart part;

  // Private to the parser.
  MIME_TEXT_SIZE headerSize;
  MIME_TEXT_SIZE partHeaderSize;
  uint64_t lineRest;     // unread bytes of a body line handed out in part
  int lineRestEndsLine;  // that line ends with CRLF
  uint64_t headerScan;   // bytes of a folded header line already scanned
  int keepInput;         // a single-part document will re-read its header
  size_t maxHeaderSize;  // cap on the header being read
  uint64_t headerBytes;  // raw bytes of the header being read so far
} MimeDoc;

// Longest header line the parser takes, without its CRLF (each physical
// line of a folded one).
#define MIME_MAX_HEADER_LINE 999u

// Default cap on the document header and on each part header, in raw
// bytes (line ends included, the empty line that ends a part header not).
#define MIME_DEFAULT_MAX_HEADER_SIZE ((size_t)32 * 1024)

MimeDoc *MIME_new(void);
void MIME_init(MimeDoc *doc);
void MIME_clear(MimeDoc *doc);
void MIME_free(MimeDoc *doc);
// Sets the header cap for the headers not yet read; MIME_init (and so
// MIME_clear) sets MIME_DEFAULT_MAX_HEADER_SIZE.
void MIME_setMaxHeaderSize(MimeDoc *doc, size_t max);

// Appends bytes and parses as far as complete lines allow.  1 while the
// document is not bad; 0 when it is bad, already finalised, or the bytes
// could not be stored.  Length 0 only reports the state.
int MIME_addRawData(MimeDoc *doc, const void *bytes, size_t length);
// No more input will come; parses on.
void MIME_finalize(MimeDoc *doc);
// Moves to the next part once the current one has ended.  1 when not bad;
// 0 otherwise, also when no part has ended.
int MIME_nextPart(MimeDoc *doc);
// Copies the next body bytes of the current part (never splitting a CRLF
// unless size is 1) and returns their count; 0 when nothing is available.
size_t MIME_readPart(MimeDoc *doc, void *buffer, size_t size);

int MIME_isInitialized(const MimeDoc *doc);
int MIME_isMultipart(const MimeDoc *doc);
int MIME_isFinalized(const MimeDoc *doc);
int MIME_isBad(const MimeDoc *doc);
int MIME_isEOD(const MimeDoc *doc);
int MIME_isEOP(const MimeDoc *doc);
// No unread input.
int MIME_isOOD(const MimeDoc *doc);
uint32_t MIME_getDocState(const MimeDoc *doc);
uint32_t MIME_getPartState(const MimeDoc *doc);

void MIME_getVersion(const MimeDoc *doc, uint32_t *major, uint32_t *minor);
size_t MIME_getDocSize(const MimeDoc *doc);
const char *MIME_getDocHeader(const MimeDoc *doc);
const char *MIME_getBoundary(const MimeDoc *doc);
const char *MIME_getDocEncoding(const MimeDoc *doc);
const char *MIME_getDocDescription(const MimeDoc *doc);
const char *MIME_getDocID(const MimeDoc *doc);
const char *MIME_getStart(const MimeDoc *doc);
const char *MIME_getDocContentType(const MimeDoc *doc);
const char *MIME_getDocType(const MimeDoc *doc);
const char *MIME_getDocName(const MimeDoc *doc);
size_t MIME_getPartSize(const MimeDoc *doc);
const char *MIME_getPartHeader(const MimeDoc *doc);
const char *MIME_getPartContentTypeLine(const MimeDoc *doc);
const char *MIME_getPartContentType(const MimeDoc *doc);
const char *MIME_getPartType(const MimeDoc *doc);
const char *MIME_getPartName(const MimeDoc *doc);
const char *MIME_getPartEncoding(const MimeDoc *doc);
const char *MIME_getPartDescription(const MimeDoc *doc);
const char *MIME_getPartID(const MimeDoc *doc);
const char *MIME_getPartCharset(const MimeDoc *doc);

// 1 when a Content-Type value is, after leading blanks, type "/" subtype
// (either case, no blanks around the slash) followed by optional blanks
// and then ";" or the end; otherwise 0.
int CTYPE_matches(const char *value, const char *type, const char *subtype);

// Error library of the module.
#define MIME_F_MIME_CHECK_STATE 100
#define MIME_F_MIME_NEW 101
#define MIME_F_MIME_SKIP 102
#define MIME_F_CHECK_LINE_DOC 103
#define MIME_F_CHECK_LINE_PART 104
#define MIME_F_MIME_ADD_RAW_DATA 105
#define MIME_F_MIME_READLN 106
#define MIME_F_MIME_READ_HEADER_LN 107

#define MIME_R_BOUNDARY_MUST_BE_DEFINED_FOR_A_MULTIPART_DOCUMENT 100
#define MIME_R_MULTIPART_DOCUMENT_LACKS_END_OF_DOCUMENT_BOUNDARY 101
#define MIME_R_MIME_HEADER_LINE_MUST_CONTAIN_ASCII_CHARACTERS_EVEN_IN_COMMENTS_AND_QUOTED_STRINGS \
  102
#define MIME_R_COULD_NOT_ADD_DATA_TO_BUFFER 103
#define MIME_R_MIME_HEADER_LINE_TOO_LONG 104
#define MIME_R_MIME_HEADER_TOO_LONG 105

extern int MIME_lib_error_code;
extern ERRLIB_LIBRARY MIME_error_library;

void ERR_MIME_error(int function, int reason, const char *file, int line);
void ERR_load_MIME_strings(void);
void ERR_unload_MIME_strings(void);

#ifdef __cplusplus
}

#include <string_view>
#include <vector>

namespace kavo::mime {

// A parameter as the parser reads it: the value without its surrounding
// double quotes, backslashes inside kept as written.
struct Parameter {
  std::string_view name;
  std::string_view value;
};

// Every parameter of a Content-Type field line, in order, as the parser
// finds them: each ";" starts a try, and what does not match is skipped.
// The document's and a part's fields take theirs from this walk, so
// whoever passes the parameters on passes what was read.  Views into line.
std::vector<Parameter> content_type_parameters(std::string_view line);

}  // namespace kavo::mime
#endif

#define MIMEerr(f, r) ERR_MIME_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

#endif
