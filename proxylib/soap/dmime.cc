#include "proxylib/soap/dmime.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/cursor.h"

namespace {

// ---- Error library ----

const ERRLIB_FUNCTION kFunctions[] = {
    {MIME_F_MIME_CHECK_STATE, "MIME_CHECK_STATE"},
    {MIME_F_MIME_NEW, "MIME_NEW"},
    {MIME_F_MIME_SKIP, "MIME_SKIP"},
    {MIME_F_CHECK_LINE_DOC, "CHECK_LINE_DOC"},
    {MIME_F_CHECK_LINE_PART, "CHECK_LINE_PART"},
    {MIME_F_MIME_ADD_RAW_DATA, "MIME_ADD_RAW_DATA"},
    {MIME_F_MIME_READLN, "MIME_READLN"},
    {MIME_F_MIME_READ_HEADER_LN, "MIME_READHEADERLN"},
    {0, nullptr},
};

const ERRLIB_REASON kReasons[] = {
    {MIME_R_BOUNDARY_MUST_BE_DEFINED_FOR_A_MULTIPART_DOCUMENT,
     "boundary must be defined for a multipart document"},
    {MIME_R_MULTIPART_DOCUMENT_LACKS_END_OF_DOCUMENT_BOUNDARY,
     "multipart document lacks end of document boundary"},
    {MIME_R_MIME_HEADER_LINE_MUST_CONTAIN_ASCII_CHARACTERS_EVEN_IN_COMMENTS_AND_QUOTED_STRINGS,
     "mime header line must contain ascii characters even in comments and "
     "quoted strings"},
    {MIME_R_COULD_NOT_ADD_DATA_TO_BUFFER, "could not add data to buffer"},
    {MIME_R_MIME_HEADER_LINE_TOO_LONG, "mime header line too long"},
    {MIME_R_MIME_HEADER_TOO_LONG, "mime header too long"},
    {0, nullptr},
};

// ---- Lines ----

constexpr std::string_view kCrlf = "\r\n";
// Body lines longer than this (line end included) are handed on in pieces
// of kPieceLength bytes; a header line that long makes the document bad,
// since what follows a cut would otherwise be read as a header line of its
// own.  The cut depends only on the first kLineWindow bytes of a line, so a
// document parses the same however its input is chunked, and no search ever
// looks further than that window.
constexpr size_t kLineWindow = MIME_MAX_HEADER_LINE + kCrlf.size();
constexpr size_t kPieceLength = 998;

constexpr size_t kUnknownSize = static_cast<size_t>(-1);

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

bool ends_with_crlf(std::string_view line) { return line.ends_with(kCrlf); }

// The line without its line end and trailing blanks (MIME_cmpLineLength).
std::string_view trimmed(std::string_view line) {
  if (ends_with_crlf(line)) line.remove_suffix(2);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

bool is_empty_line(std::string_view line) { return trimmed(line).empty(); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         OPENSSL_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

// ---- Header grammar (RFC 2045 tokens, comments, quoted strings) ----
//
// A small cursor matcher rather than regular expressions: it works on the
// exact bytes whatever the locale, and a NUL inside a line cannot hide the
// rest of it.  A NUL is refused wherever bytes 0x80 to 0xFF are, since the
// values become NUL-terminated texts.

constexpr size_t kNoMatch = std::string_view::npos;

bool is_high_or_nul(unsigned char c) { return c >= 0x80 || c == 0; }

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// End of the token starting at i, or kNoMatch when none starts there.
size_t match_token(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && is_token_char(s[j])) ++j;
  return j > i ? j : kNoMatch;
}

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// Blanks and parenthesised comments; always matches, possibly nothing.
size_t match_blank_run(std::string_view s, size_t i) {
  for (;;) {
    i = skip_blanks(s, i);
    if (i >= s.size() || s[i] != '(') return i;
    size_t j = i + 1;
    while (j < s.size() && s[j] != '(' && s[j] != ')' && !is_high_or_nul(s[j]))
      ++j;
    if (j >= s.size() || s[j] != ')') return i;
    i = j + 1;
  }
}

size_t match_digits(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return j > i ? j : kNoMatch;
}

// A value: tokens joined by "/" (blanks allowed around it), or a quoted
// string.  *text gets the value without surrounding quotes.
size_t match_value(std::string_view s, size_t i, std::string_view *text) {
  if (i < s.size() && s[i] == '"') {
    size_t j = i + 1;
    while (j < s.size() && s[j] != '"' && !is_high_or_nul(s[j])) ++j;
    if (j >= s.size() || s[j] != '"') return kNoMatch;
    *text = s.substr(i + 1, j - i - 1);
    return j + 1;
  }
  size_t end = match_token(s, i);
  if (end == kNoMatch) return kNoMatch;
  for (;;) {
    size_t slash = skip_blanks(s, end);
    if (slash >= s.size() || s[slash] != '/') break;
    size_t next = match_token(s, skip_blanks(s, slash + 1));
    if (next == kNoMatch) break;
    end = next;
  }
  *text = s.substr(i, end - i);
  return end;
}

using Param = kavo::mime::Parameter;

// ";" name "=" value with blank runs around each; i must point at ";".
size_t match_parameter(std::string_view s, size_t i, Param *param) {
  if (i >= s.size() || s[i] != ';') return kNoMatch;
  size_t name_start = match_blank_run(s, i + 1);
  size_t name_end = match_token(s, name_start);
  if (name_end == kNoMatch) return kNoMatch;
  size_t eq = match_blank_run(s, name_end);
  if (eq >= s.size() || s[eq] != '=') return kNoMatch;
  size_t end = match_value(s, match_blank_run(s, eq + 1), &param->value);
  if (end == kNoMatch) return kNoMatch;
  param->name = s.substr(name_start, name_end - name_start);
  return match_blank_run(s, end);
}

// Field name and the position after its colon.
size_t match_field_name(std::string_view s, std::string_view *name) {
  size_t end = match_token(s, 0);
  if (end == kNoMatch) return kNoMatch;
  size_t colon = skip_blanks(s, end);
  if (colon >= s.size() || s[colon] != ':') return kNoMatch;
  *name = s.substr(0, end);
  return colon + 1;
}

bool match_structured(std::string_view s, std::string_view *name,
                      std::string_view *value) {
  size_t i = match_field_name(s, name);
  if (i == kNoMatch) return false;
  i = match_value(s, match_blank_run(s, i), value);
  if (i == kNoMatch) return false;
  i = match_blank_run(s, i);
  Param param;
  for (size_t next; (next = match_parameter(s, i, &param)) != kNoMatch;)
    i = next;
  if (i < s.size() && s[i] == ';') i = match_blank_run(s, i + 1);
  return i == s.size();
}

bool match_loose(std::string_view s, std::string_view *name,
                 std::string_view *value) {
  size_t i = match_field_name(s, name);
  if (i == kNoMatch) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (is_high_or_nul(s[j])) return false;
  *value = s.substr(skip_blanks(s, i));
  return true;
}

// MIME_parseSimpleLine: the field name and its value (for a structured
// line the first value unquoted, otherwise everything after the colon).
bool parse_simple_line(std::string_view line, std::string_view *name,
                       std::string_view *value) {
  if (line.empty()) return false;
  return match_structured(line, name, value) || match_loose(line, name, value);
}

std::optional<uint32_t> parse_u32(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// MIME_parseVersion: "MIME-Version" ":" digits "." digits, case-sensitive.
bool parse_version(std::string_view s, uint32_t *major, uint32_t *minor) {
  constexpr std::string_view kName = "MIME-Version";
  if (!s.starts_with(kName)) return false;
  size_t i = skip_blanks(s, kName.size());
  if (i >= s.size() || s[i] != ':') return false;
  size_t a = match_blank_run(s, i + 1);
  size_t a_end = match_digits(s, a);
  if (a_end == kNoMatch) return false;
  size_t dot = match_blank_run(s, a_end);
  if (dot >= s.size() || s[dot] != '.') return false;
  size_t b = match_blank_run(s, dot + 1);
  size_t b_end = match_digits(s, b);
  if (b_end == kNoMatch || match_blank_run(s, b_end) != s.size()) return false;
  auto maj = parse_u32(s.substr(a, a_end - a));
  auto min = parse_u32(s.substr(b, b_end - b));
  if (!maj || !min) return false;
  *major = *maj;
  *minor = *min;
  return true;
}

std::optional<size_t> parse_size(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kUnknownSize - 1 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- Owned texts ----

bool set_string(char **field, std::string_view value) {
  char *copy = OPENSSL_strndup(value.data(), value.size());
  if (copy == nullptr) return false;
  OPENSSL_free(*field);
  *field = copy;
  return true;
}

void free_string(char **field) {
  OPENSSL_free(*field);
  *field = nullptr;
}

// MIME_appendToString: the line without its end and trailing blanks, then
// CRLF.  The size record keeps appends linear however long a preamble is.
bool append_header_line(char **text, MIME_TEXT_SIZE *size,
                        std::string_view line) {
  std::string_view body = trimmed(line);
  size_t needed = size->length + body.size() + kCrlf.size() + 1;
  if (needed > size->capacity) {
    size_t capacity = size->capacity < 256 ? 256 : size->capacity;
    while (capacity < needed) capacity *= 2;
    void *grown = OPENSSL_realloc(*text, capacity);
    if (grown == nullptr) return false;
    *text = static_cast<char *>(grown);
    size->capacity = capacity;
  }
  std::memcpy(*text + size->length, body.data(), body.size());
  std::memcpy(*text + size->length + body.size(), kCrlf.data(), kCrlf.size());
  size->length += body.size() + kCrlf.size();
  (*text)[size->length] = '\0';
  return true;
}

// ---- Document state ----

bool has(const MimeDoc *doc, uint32_t bit) { return (doc->state & bit) != 0; }

void set_bad(MimeDoc *doc) { doc->state |= MIME_STATE_BAD; }

void malloc_failure(MimeDoc *doc) {
  MIMEerr(MIME_F_MIME_READLN, ERR_R_MALLOC_FAILURE);
  set_bad(doc);
}

uint32_t part_phase(const MimeDoc *doc) {
  return doc->part.state & ~MIME_PART_INSIDE_LINE;
}

std::string_view unread_input(const MimeDoc *doc) {
  const DBUF *in = &doc->input;
  if (in->data == nullptr) return {};
  return {reinterpret_cast<const char *>(in->data + in->position),
          static_cast<size_t>(in->length - in->position)};
}

void advance_input(MimeDoc *doc, size_t n) {
  DBUF_seek(&doc->input, static_cast<int64_t>(n));
}

// MIME_readLn over the unread input: each line comes with its line end,
// a line longer than the window in pieces.  Reading moves only this
// reader; the input moves when the caller advances it.
class Lines {
 public:
  explicit Lines(const MimeDoc *doc)
      : in_(unread_input(doc)),
        size_(in_.left()),
        finalized_(has(doc, MIME_STATE_FINALIZED)) {}

  // The next line or piece; false while none is complete yet.
  bool next(std::string_view *line) {
    size_t n = next_length();
    return n > 0 && in_.bytes(n, line);
  }
  // The next n bytes, which the caller knows to be (the rest of) a line.
  bool take(size_t n, std::string_view *line) { return in_.bytes(n, line); }
  bool skip(size_t n) { return in_.skip(n); }

  // Whether the line just read is a piece of a longer one: it has no line
  // end and input follows it.
  bool cut(std::string_view line) const {
    return !ends_with_crlf(line) && !in_.empty();
  }
  // Whether the line just read is the last of a finalised input, which
  // needs no line end.
  bool at_end() const { return finalized_ && in_.empty(); }
  // The bytes read so far.
  size_t consumed() const { return size_ - in_.left(); }

 private:
  size_t next_length() const {
    std::string_view rest = in_.view();
    if (rest.empty()) return 0;
    size_t cr = rest.substr(0, kLineWindow).find(kCrlf);
    if (cr != std::string_view::npos) return cr + kCrlf.size();
    if (rest.size() >= kLineWindow) return kPieceLength;
    return finalized_ ? rest.size() : 0;
  }

  kavo::Cursor in_;
  size_t size_;
  bool finalized_;
};

enum class Delimiter { kNone, kNext, kClose };

// MIME_lineIsBoundary: "--" boundary, optionally "--", optionally blanks
// (transport padding), then the line end.  Anything else after the
// boundary makes an ordinary line, as standard MIME readers take it: a
// looser match would end a part where they see none, and the document
// rebuilt for a backend would mean something else than what was checked.
Delimiter delimiter_of(const MimeDoc *doc, std::string_view line, bool at_end) {
  if (!has(doc, MIME_STATE_MULTIPART) || doc->boundary == nullptr)
    return Delimiter::kNone;
  if (ends_with_crlf(line))
    line.remove_suffix(kCrlf.size());
  else if (!at_end)
    return Delimiter::kNone;
  kavo::TextCursor c(line);
  if (!c.literal("--") || !c.literal(doc->boundary)) return Delimiter::kNone;
  bool closing = c.literal("--");
  c.skip_blanks();
  if (!c.empty()) return Delimiter::kNone;
  return closing ? Delimiter::kClose : Delimiter::kNext;
}

void pass_delimiter(MimeDoc *doc, Delimiter d) {
  if (d == Delimiter::kClose) doc->state |= MIME_STATE_EOD;
}

struct HeaderLine {
  std::string text;  // continuation lines joined
  Delimiter delimiter = Delimiter::kNone;
};

bool is_header_field(std::string_view line) {
  return starts_with_nocase(line, "MIME-Version") ||
         starts_with_nocase(line, "X-") || starts_with_nocase(line, "Content-");
}

// Whether a line that starts a header item belongs to the header being
// read (and so may be folded and counts against the cap): in a part, the
// fields the parser takes; before the first delimiter of a multipart
// document, every line, the preamble included.  Any other line ends the
// header and is read again as body, so it is taken alone.
bool belongs_to_header(const MimeDoc *doc, std::string_view first) {
  if (is_header_field(first)) return true;
  if (has(doc, MIME_STATE_INITIALIZED)) return false;
  return has(doc, MIME_STATE_MULTIPART) ||
         starts_with_nocase(first, "SOAPAction");
}

int header_fault(MimeDoc *doc, int reason, kavo::err::Site at = {}) {
  ERR_MIME_error(MIME_F_MIME_READ_HEADER_LN, reason, at.file, at.line);
  set_bad(doc);
  return -1;
}

bool over_cap(const MimeDoc *doc, size_t extent) {
  return doc->headerBytes + extent > doc->maxHeaderSize;
}

// The bytes of the header item starting the unread input: the first line
// (just read from lines) and its continuation lines.  A line is held back
// until the first byte after it shows that no continuation follows (or no
// more input will come), so a folded header reads the same whichever chunk
// its continuation arrives in.  0 while that is not known, -1 when bad.
long header_extent(MimeDoc *doc, Lines lines, std::string_view first) {
  if (lines.cut(first))
    return header_fault(doc, MIME_R_MIME_HEADER_LINE_TOO_LONG);
  // Continuation lines an earlier call already checked are not read again.
  if (doc->headerScan > first.size())
    lines.skip(doc->headerScan - first.size());
  for (;;) {
    if (over_cap(doc, lines.consumed()))
      return header_fault(doc, MIME_R_MIME_HEADER_TOO_LONG);
    size_t extent = lines.consumed();
    std::string_view next;
    if (!lines.next(&next)) {
      if (has(doc, MIME_STATE_FINALIZED)) return static_cast<long>(extent);
      doc->headerScan = extent;
      return 0;
    }
    if (!is_blank(next[0])) return static_cast<long>(extent);
    if (lines.cut(next))
      return header_fault(doc, MIME_R_MIME_HEADER_LINE_TOO_LONG);
  }
}

// MIME_readHeaderLn: the next header line with its continuation lines
// joined, or a line that is not one (the empty line, a delimiter, a body
// line) alone.  1 with the input moved past it; 0 while more input is
// needed; -1 when the document has turned bad.
int read_header_line(MimeDoc *doc, HeaderLine *out) {
  Lines lines(doc);
  std::string_view first;
  if (!lines.next(&first)) return 0;
  out->delimiter = delimiter_of(doc, first, lines.at_end());
  bool header =
      out->delimiter == Delimiter::kNone && belongs_to_header(doc, first);
  size_t extent = first.size();
  if (header && first != kCrlf) {
    long n = header_extent(doc, lines, first);
    if (n <= 0) return static_cast<int>(n);
    extent = static_cast<size_t>(n);
  }
  if (header) {
    if (over_cap(doc, extent))
      return header_fault(doc, MIME_R_MIME_HEADER_TOO_LONG);
    doc->headerBytes += extent;
  }
  out->text.clear();
  Lines item(doc);
  for (std::string_view line; item.consumed() < extent && item.next(&line);) {
    if (ends_with_crlf(out->text)) out->text.resize(out->text.size() - 2);
    out->text.append(line);
  }
  advance_input(doc, extent);
  doc->headerScan = 0;
  return 1;
}

// ---- Field handling ----

struct ContentType {
  std::string_view media;
  std::optional<std::string_view> type, name, charset, boundary, start;
};

// MIME_parseContentType: the media type and the parameters the fields
// keep.
void find_parameters(std::string_view line, ContentType *ct) {
  for (const Param &p : kavo::mime::content_type_parameters(line)) {
    if (equals_nocase(p.name, "type")) ct->type = p.value;
    if (equals_nocase(p.name, "name")) ct->name = p.value;
    if (equals_nocase(p.name, "charset")) ct->charset = p.value;
    if (equals_nocase(p.name, "boundary")) ct->boundary = p.value;
    if (equals_nocase(p.name, "start")) ct->start = p.value;
  }
}

bool set_optional(char **field, const std::optional<std::string_view> &v) {
  return !v || set_string(field, *v);
}

enum class FieldKind { kType, kEncoding, kDescription, kId, kLength, kOther };

FieldKind field_kind(std::string_view name) {
  if (equals_nocase(name, "Content-Type")) return FieldKind::kType;
  if (equals_nocase(name, "Content-Transfer-Encoding"))
    return FieldKind::kEncoding;
  if (equals_nocase(name, "Content-Description"))
    return FieldKind::kDescription;
  if (equals_nocase(name, "Content-ID")) return FieldKind::kId;
  if (equals_nocase(name, "Content-Length")) return FieldKind::kLength;
  return FieldKind::kOther;
}

// The fields a document and a part share.
struct Fields {
  char **encoding;
  char **description;
  char **id;
  size_t *size;
};

bool store_simple_field(FieldKind kind, std::string_view value,
                        const Fields &f) {
  switch (kind) {
    case FieldKind::kEncoding:
      return set_string(f.encoding, value);
    case FieldKind::kDescription:
      return set_string(f.description, value);
    case FieldKind::kId:
      return set_string(f.id, value);
    case FieldKind::kLength:
      if (auto n = parse_size(value)) *f.size = *n;
      return true;
    default:
      return true;
  }
}

bool is_content_line(std::string_view line) {
  return starts_with_nocase(line, "Content-");
}

void raise_not_ascii(int function) {
  MIMEerr(
      function,
      MIME_R_MIME_HEADER_LINE_MUST_CONTAIN_ASCII_CHARACTERS_EVEN_IN_COMMENTS_AND_QUOTED_STRINGS);
}

bool store_doc_content_type(MimeDoc *doc, std::string_view line,
                            std::string_view media) {
  ContentType ct;
  find_parameters(line, &ct);
  if (!set_string(&doc->contentType, media) ||
      !set_optional(&doc->type, ct.type) ||
      !set_optional(&doc->name, ct.name) ||
      !set_optional(&doc->boundary, ct.boundary) ||
      !set_optional(&doc->start, ct.start)) {
    malloc_failure(doc);
    return false;
  }
  if (starts_with_nocase(media, "multipart"))
    doc->state |= MIME_STATE_MULTIPART;
  // An empty boundary would make every line starting with "--" a delimiter.
  if (has(doc, MIME_STATE_MULTIPART) &&
      (doc->boundary == nullptr || doc->boundary[0] == '\0')) {
    MIMEerr(MIME_F_MIME_SKIP,
            MIME_R_BOUNDARY_MUST_BE_DEFINED_FOR_A_MULTIPART_DOCUMENT);
    set_bad(doc);
    return false;
  }
  return true;
}

void append_doc_header(MimeDoc *doc, std::string_view line) {
  if (!append_header_line(&doc->header, &doc->headerSize, line))
    malloc_failure(doc);
}

void complete_doc_header(MimeDoc *doc) {
  doc->state |= MIME_STATE_INITIALIZED | MIME_STATE_EOP;
  // A single-part document reads its header again as the part header.
  if (!has(doc, MIME_STATE_MULTIPART)) doc->keepInput = 1;
}

// MIME_checkLineDoc.
void check_line_doc(MimeDoc *doc, const HeaderLine &header) {
  std::string_view raw = header.text;
  std::string_view line = trimmed(raw);
  if (starts_with_nocase(line, "MIME-Version")) {
    append_doc_header(doc, raw);
    parse_version(line, &doc->versionMajor, &doc->versionMinor);
    return;
  }
  if (starts_with_nocase(line, "SOAPAction") ||
      starts_with_nocase(line, "X-")) {
    append_doc_header(doc, raw);
    return;
  }
  if (is_content_line(line)) {
    append_doc_header(doc, raw);
    if (has(doc, MIME_STATE_BAD)) return;
    std::string_view name, value;
    if (!parse_simple_line(line, &name, &value)) {
      raise_not_ascii(MIME_F_CHECK_LINE_DOC);
      set_bad(doc);
      return;
    }
    FieldKind kind = field_kind(name);
    if (kind == FieldKind::kType) {
      store_doc_content_type(doc, line, value);
      return;
    }
    if (!store_simple_field(
            kind, value,
            {&doc->encoding, &doc->description, &doc->id, &doc->size}))
      malloc_failure(doc);
    return;
  }
  if (has(doc, MIME_STATE_MULTIPART) && header.delimiter == Delimiter::kNone) {
    append_doc_header(doc, raw);
    return;
  }
  pass_delimiter(doc, header.delimiter);
  complete_doc_header(doc);
}

void append_part_header(MimeDoc *doc, std::string_view line) {
  if (!append_header_line(&doc->part.header, &doc->partHeaderSize, line))
    malloc_failure(doc);
}

// MIME_checkLinePart: 1 accepted, 0 not a header line, -1 rejected.
int check_line_part(MimeDoc *doc, std::string_view raw) {
  std::string_view line = trimmed(raw);
  if (starts_with_nocase(line, "MIME-Version") ||
      starts_with_nocase(line, "X-")) {
    append_part_header(doc, raw);
    return has(doc, MIME_STATE_BAD) ? -1 : 1;
  }
  if (!is_content_line(line)) return 0;
  std::string_view name, value;
  if (!parse_simple_line(line, &name, &value)) {
    raise_not_ascii(MIME_F_CHECK_LINE_PART);
    return -1;
  }
  append_part_header(doc, raw);
  if (has(doc, MIME_STATE_BAD)) return -1;
  MimePart *part = &doc->part;
  FieldKind kind = field_kind(name);
  bool ok = true;
  if (kind == FieldKind::kType) {
    ContentType ct;
    find_parameters(line, &ct);
    ok = set_string(&part->contentTypeLine, line) &&
         set_string(&part->contentType, value) &&
         set_optional(&part->type, ct.type) &&
         set_optional(&part->name, ct.name) &&
         set_optional(&part->charset, ct.charset);
  } else {
    ok = store_simple_field(
        kind, value,
        {&part->encoding, &part->description, &part->id, &part->size});
  }
  if (!ok) {
    malloc_failure(doc);
    return -1;
  }
  return 1;
}

void init_part(MimeDoc *doc) {
  doc->part = MimePart{};
  doc->part.size = kUnknownSize;
  doc->partHeaderSize = MIME_TEXT_SIZE{};
  doc->lineRest = 0;
  doc->headerBytes = 0;
}

void clear_part(MimeDoc *doc) {
  MimePart *p = &doc->part;
  for (char **text :
       {&p->header, &p->contentTypeLine, &p->contentType, &p->type, &p->name,
        &p->encoding, &p->description, &p->id, &p->charset})
    free_string(text);
  init_part(doc);
}

// MIME_checkEODState.
void check_eod_state(MimeDoc *doc) {
  if (!has(doc, MIME_STATE_FINALIZED) || DBUF_dataAvailable(&doc->input) ||
      has(doc, MIME_STATE_EOD) || has(doc, MIME_STATE_BAD))
    return;
  if (has(doc, MIME_STATE_MULTIPART)) {
    MIMEerr(MIME_F_MIME_CHECK_STATE,
            MIME_R_MULTIPART_DOCUMENT_LACKS_END_OF_DOCUMENT_BOUNDARY);
    set_bad(doc);
    return;
  }
  // A single-part document whose input ends inside its header has a
  // complete header; its part is read after MIME_nextPart rewinds.
  if (!has(doc, MIME_STATE_INITIALIZED)) {
    complete_doc_header(doc);
    return;
  }
  if (doc->keepInput) return;
  doc->state |= MIME_STATE_EOP | MIME_STATE_EOD;
}

void parse_doc_header(MimeDoc *doc) {
  HeaderLine line;
  while (!has(doc, MIME_STATE_INITIALIZED) && !has(doc, MIME_STATE_BAD)) {
    if (read_header_line(doc, &line) <= 0) return;
    check_line_doc(doc, line);
  }
}

void parse_part_header(MimeDoc *doc) {
  HeaderLine header;
  while (!has(doc, MIME_STATE_BAD)) {
    uint64_t start = DBUF_getPos(&doc->input);
    if (read_header_line(doc, &header) <= 0) return;
    const std::string &line = header.text;
    switch (check_line_part(doc, line)) {
      case 1:
        doc->part.state = MIME_PART_HEADER;
        continue;
      case 0:
        // The header has ended.  An empty line is its separator and is
        // dropped whole; anything else is the first line of the body.
        if (!is_empty_line(line)) DBUF_seekPos(&doc->input, start);
        doc->part.state = MIME_PART_BODY;
        return;
      default:
        set_bad(doc);
        return;
    }
  }
}

// Drops the consumed input and shrinks the storage, but only once the
// consumed bytes outnumber the unread ones: moving the unread rest after
// every read would copy a chunk several times over when the caller feeds
// more than it reads at once.  The storage stays within twice what is
// unread, so memory stays bounded however large the document.
void discard_consumed(MimeDoc *doc) {
  uint64_t consumed = DBUF_getPos(&doc->input);
  if (consumed > 0 && consumed >= DBUF_dataAvailable(&doc->input))
    DBUF_compact(&doc->input);
}

// MIME_skip.
void skip(MimeDoc *doc) {
  if (has(doc, MIME_STATE_BAD)) return;
  parse_doc_header(doc);
  if (has(doc, MIME_STATE_INITIALIZED) && !has(doc, MIME_STATE_EOP) &&
      part_phase(doc) != MIME_PART_BODY)
    parse_part_header(doc);
  check_eod_state(doc);
  // Consumed header bytes are dropped, except those a single-part document
  // still has to read again (before its header is complete it is not yet
  // known whether it is one).
  if (has(doc, MIME_STATE_INITIALIZED) && !doc->keepInput)
    discard_consumed(doc);
}

// Copies as much of one body line as fits; returns the bytes copied.
// `ends_line` says whether the line (of which this may be the rest) ends
// with CRLF.
size_t copy_line_piece(MimeDoc *doc, std::string_view line, bool ends_line,
                       char *out, size_t room) {
  size_t n = line.size();
  if (n > room) {
    n = room;
    // Never leave a lone LF behind: the CRLF goes whole into the next read.
    if (ends_line && line.size() - room == 1) n = line.size() - 2;
    if (n == 0) n = room;  // a 1-byte read cannot hold a CRLF
  }
  std::memcpy(out, line.data(), n);
  advance_input(doc, n);
  doc->lineRest = line.size() - n;
  doc->lineRestEndsLine = ends_line;
  // Until a line has been handed out to its CRLF, what follows is still
  // inside it (the rest of a split line, or the next piece of an overlong
  // one) and must not be taken for a boundary however it begins.
  if (doc->lineRest == 0 && ends_line)
    doc->part.state &= ~MIME_PART_INSIDE_LINE;
  else
    doc->part.state |= MIME_PART_INSIDE_LINE;
  return n;
}

// The rest of a line partly handed out, or the next line; empty while none
// is complete.  *last says whether it ends a finalised input.
std::string_view next_body_line(const MimeDoc *doc, bool *last) {
  Lines lines(doc);
  std::string_view line;
  bool ok =
      doc->lineRest > 0 ? lines.take(doc->lineRest, &line) : lines.next(&line);
  *last = ok && lines.at_end();
  return line;
}

}  // namespace

namespace kavo::mime {

std::vector<Parameter> content_type_parameters(std::string_view line) {
  std::vector<Parameter> found;
  for (size_t i = 0; i < line.size();) {
    Parameter p;
    size_t end = line[i] == ';' ? match_parameter(line, i, &p) : kNoMatch;
    if (end == kNoMatch) {
      ++i;
      continue;
    }
    found.push_back(p);
    i = end > i ? end : i + 1;
  }
  return found;
}

}  // namespace kavo::mime

extern "C" {

int MIME_lib_error_code = 0;
ERRLIB_LIBRARY MIME_error_library =
    ERRLIB_DEFINE("Kavo mime", kFunctions, kReasons);

void ERR_MIME_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&MIME_error_library, function, reason, file, line);
  MIME_lib_error_code = MIME_error_library.lib;
}

void ERR_load_MIME_strings(void) {
  ERRLIB_load(&MIME_error_library);
  MIME_lib_error_code = MIME_error_library.lib;
}

void ERR_unload_MIME_strings(void) { ERRLIB_unload(&MIME_error_library); }

MimeDoc *MIME_new(void) {
  auto *doc = static_cast<MimeDoc *>(OPENSSL_zalloc(sizeof(MimeDoc)));
  if (doc == nullptr)
    return KAVO_FAIL(nullptr, MIMEerr(MIME_F_MIME_NEW, ERR_R_MALLOC_FAILURE));
  MIME_init(doc);
  return doc;
}

void MIME_init(MimeDoc *doc) {
  KAVO_REQUIRE("MIME_init", doc != nullptr);
  *doc = MimeDoc{};
  doc->versionMajor = 1;
  doc->versionMinor = 0;
  doc->size = kUnknownSize;
  doc->maxHeaderSize = MIME_DEFAULT_MAX_HEADER_SIZE;
  DBUF_init(&doc->input);
  init_part(doc);
}

void MIME_clear(MimeDoc *doc) {
  KAVO_REQUIRE("MIME_clear", doc != nullptr);
  for (char **text :
       {&doc->header, &doc->boundary, &doc->encoding, &doc->description,
        &doc->id, &doc->start, &doc->contentType, &doc->type, &doc->name})
    free_string(text);
  clear_part(doc);
  DBUF_clear(&doc->input);
  MIME_init(doc);
}

void MIME_free(MimeDoc *doc) {
  if (doc == nullptr) return;
  MIME_clear(doc);
  OPENSSL_free(doc);
}

void MIME_setMaxHeaderSize(MimeDoc *doc, size_t max) {
  KAVO_REQUIRE("MIME_setMaxHeaderSize", doc != nullptr);
  doc->maxHeaderSize = max;
}

int MIME_addRawData(MimeDoc *doc, const void *bytes, size_t length) {
  KAVO_REQUIRE("MIME_addRawData", doc != nullptr);
  if (has(doc, MIME_STATE_BAD) || has(doc, MIME_STATE_FINALIZED)) return 0;
  if (length == 0) return 1;
  KAVO_REQUIRE("MIME_addRawData", bytes != nullptr);
  if (!DBUF_appendData(&doc->input, bytes, length))
    return KAVO_FAIL(0, MIMEerr(MIME_F_MIME_ADD_RAW_DATA,
                                MIME_R_COULD_NOT_ADD_DATA_TO_BUFFER));
  skip(doc);
  return has(doc, MIME_STATE_BAD) ? 0 : 1;
}

void MIME_finalize(MimeDoc *doc) {
  KAVO_REQUIRE("MIME_finalize", doc != nullptr);
  doc->state |= MIME_STATE_FINALIZED;
  skip(doc);
}

int MIME_nextPart(MimeDoc *doc) {
  KAVO_REQUIRE("MIME_nextPart", doc != nullptr);
  if (has(doc, MIME_STATE_BAD) || !has(doc, MIME_STATE_EOP) ||
      has(doc, MIME_STATE_EOD))
    return 0;
  clear_part(doc);
  doc->state &= ~MIME_STATE_EOP;
  if (doc->keepInput) {
    DBUF_seekPos(&doc->input, 0);
    doc->keepInput = 0;
    doc->headerScan = 0;
  }
  skip(doc);
  return has(doc, MIME_STATE_BAD) ? 0 : 1;
}

size_t MIME_readPart(MimeDoc *doc, void *buffer, size_t size) {
  KAVO_REQUIRE("MIME_readPart", doc != nullptr && buffer != nullptr);
  if (has(doc, MIME_STATE_BAD) || size == 0 ||
      part_phase(doc) != MIME_PART_BODY || has(doc, MIME_STATE_EOP) ||
      DBUF_dataAvailable(&doc->input) == 0)
    return 0;
  auto *out = static_cast<char *>(buffer);
  size_t copied = 0;
  for (;;) {
    bool last = false;
    std::string_view line = next_body_line(doc, &last);
    if (line.empty()) break;
    if (!(doc->part.state & MIME_PART_INSIDE_LINE)) {
      Delimiter d = delimiter_of(doc, line, last);
      if (d != Delimiter::kNone) {
        pass_delimiter(doc, d);
        doc->state |= MIME_STATE_EOP;
        advance_input(doc, line.size());
        break;
      }
    }
    bool ends_line =
        doc->lineRest > 0 ? doc->lineRestEndsLine != 0 : ends_with_crlf(line);
    copied +=
        copy_line_piece(doc, line, ends_line, out + copied, size - copied);
    if (doc->lineRest > 0 || size - copied < 2) break;
  }
  discard_consumed(doc);
  check_eod_state(doc);
  return copied;
}

int MIME_isInitialized(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isInitialized", doc != nullptr);
  return has(doc, MIME_STATE_INITIALIZED);
}
int MIME_isMultipart(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isMultipart", doc != nullptr);
  return has(doc, MIME_STATE_MULTIPART);
}
int MIME_isFinalized(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isFinalized", doc != nullptr);
  return has(doc, MIME_STATE_FINALIZED);
}
int MIME_isBad(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isBad", doc != nullptr);
  return has(doc, MIME_STATE_BAD);
}
int MIME_isEOD(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isEOD", doc != nullptr);
  return has(doc, MIME_STATE_EOD);
}
int MIME_isEOP(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isEOP", doc != nullptr);
  return has(doc, MIME_STATE_EOP);
}
int MIME_isOOD(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_isOOD", doc != nullptr);
  return DBUF_dataAvailable(&doc->input) == 0;
}
uint32_t MIME_getDocState(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_getDocState", doc != nullptr);
  return doc->state;
}
uint32_t MIME_getPartState(const MimeDoc *doc) {
  KAVO_REQUIRE("MIME_getPartState", doc != nullptr);
  return part_phase(doc);
}

void MIME_getVersion(const MimeDoc *doc, uint32_t *major, uint32_t *minor) {
  KAVO_REQUIRE("MIME_getVersion",
               doc != nullptr && major != nullptr && minor != nullptr);
  *major = doc->versionMajor;
  *minor = doc->versionMinor;
}

#define MIME_GETTER(type, getter, expr)    \
  type getter(const MimeDoc *doc) {        \
    KAVO_REQUIRE(#getter, doc != nullptr); \
    return doc->expr;                      \
  }

MIME_GETTER(size_t, MIME_getDocSize, size)
MIME_GETTER(const char *, MIME_getDocHeader, header)
MIME_GETTER(const char *, MIME_getBoundary, boundary)
MIME_GETTER(const char *, MIME_getDocEncoding, encoding)
MIME_GETTER(const char *, MIME_getDocDescription, description)
MIME_GETTER(const char *, MIME_getDocID, id)
MIME_GETTER(const char *, MIME_getStart, start)
MIME_GETTER(const char *, MIME_getDocContentType, contentType)
MIME_GETTER(const char *, MIME_getDocType, type)
MIME_GETTER(const char *, MIME_getDocName, name)
MIME_GETTER(size_t, MIME_getPartSize, part.size)
MIME_GETTER(const char *, MIME_getPartHeader, part.header)
MIME_GETTER(const char *, MIME_getPartContentTypeLine, part.contentTypeLine)
MIME_GETTER(const char *, MIME_getPartContentType, part.contentType)
MIME_GETTER(const char *, MIME_getPartType, part.type)
MIME_GETTER(const char *, MIME_getPartName, part.name)
MIME_GETTER(const char *, MIME_getPartEncoding, part.encoding)
MIME_GETTER(const char *, MIME_getPartDescription, part.description)
MIME_GETTER(const char *, MIME_getPartID, part.id)
MIME_GETTER(const char *, MIME_getPartCharset, part.charset)

int CTYPE_matches(const char *value, const char *type, const char *subtype) {
  KAVO_REQUIRE("CTYPE_matches",
               value != nullptr && type != nullptr && subtype != nullptr);
  std::string_view v = value;
  std::string_view t = type, s = subtype;
  v.remove_prefix(skip_blanks(v, 0));
  if (!starts_with_nocase(v, t)) return 0;
  v.remove_prefix(t.size());
  if (v.empty() || v[0] != '/') return 0;
  v.remove_prefix(1);
  if (!starts_with_nocase(v, s)) return 0;
  v.remove_prefix(skip_blanks(v, s.size()));
  return v.empty() || v[0] == ';';
}

}  // extern "C"
