#include "proxylib/soap/soap_reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/check.h"
#include "core/cursor.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "core/xxxcode.h"

namespace {

// Builds a text from its pieces in one buffer.  Chains of operator+ on
// temporaries trip a -Wrestrict false positive of GCC 12 at -O3.
template <typename... Pieces>
std::string join(const Pieces &...pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ...));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

// ---- Declared encodings ----

// libxml2 lets a document's own declaration override the UTF-8 the reader
// is opened with.  The encodings below it converts the same way as the
// rest of the system reads the bytes; under any other (UTF-7, UTF-16,
// EBCDIC...) the signed bytes, the kept copy and the parsed texts could
// say different things, so such a message is refused before parsing.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

bool is_readable_encoding(std::string_view name) {
  if (equals_ignoring_case(name, "UTF-8") ||
      equals_ignoring_case(name, "US-ASCII"))
    return true;
  constexpr std::string_view kLatin = "ISO-8859-";
  if (name.size() <= kLatin.size() ||
      !equals_ignoring_case(name.substr(0, kLatin.size()), kLatin))
    return false;
  std::string_view part = name.substr(kLatin.size());
  if (part.size() > 2 || part[0] == '0' ||
      !std::all_of(part.begin(), part.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int number = std::atoi(std::string(part).c_str());
  return number >= 1 && number <= 15;
}

// The encoding named by the XML declaration at the start of text; empty
// when there is no declaration or it names none (UTF-8 then).  A
// declaration libxml2 would not accept is left for it to report.
std::string_view declared_encoding(std::string_view text) {
  constexpr std::string_view kStart = "<?xml";
  if (text.substr(0, kStart.size()) != kStart || text.size() == kStart.size() ||
      !is_blank(text[kStart.size()]))
    return {};
  size_t end = text.find("?>");
  std::string_view decl = text.substr(
      kStart.size(), end == std::string_view::npos ? std::string_view::npos
                                                   : end - kStart.size());
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < decl.size() && is_blank(decl[i])) ++i;
  };
  for (;;) {
    skip_blanks();
    size_t name_start = i;
    while (i < decl.size() && !is_blank(decl[i]) && decl[i] != '=') ++i;
    std::string_view name = decl.substr(name_start, i - name_start);
    skip_blanks();
    if (name.empty() || i >= decl.size() || decl[i] != '=') return {};
    ++i;
    skip_blanks();
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    char quote = decl[i++];
    size_t close = decl.find(quote, i);
    if (close == std::string_view::npos) return {};
    std::string_view value = decl.substr(i, close - i);
    i = close + 1;
    if (name == "encoding") return value;
  }
}

// ---- What libxml2's own size limits guarded ----

// The reader takes messages as large as its callers let through (their own
// limits decide what size passes, up to 64 MiB and more), so libxml2's
// limits for smaller documents are lifted (XML_PARSE_HUGE): its default
// cap on one text node (10 MB) would refuse answers our limits allow.  That
// also lifts its guard against entity expansion and its depth limit, so
// both are kept here: no document type declaration (the only place
// entities are declared, and one a SOAP message must not have), and no
// nesting deeper than libxml2's usual limit.
constexpr int kMaxDepth = 256;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Whether the prolog of text (what libxml2 reads before the first element:
// an XML declaration, blanks, comments and processing instructions) holds
// a document type declaration.
bool has_doctype(std::string_view text) {
  size_t i = starts_with(text, "\xef\xbb\xbf") ? 3 : 0;
  for (;;) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::string_view rest = text.substr(i);
    size_t end;
    if (starts_with(rest, "<?")) {
      end = text.find("?>", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (starts_with(rest, "<!--")) {
      end = text.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
    } else {
      return starts_with(rest, "<!DOCTYPE");
    }
  }
}

// A name (an encoding, an element) in a reason: what the text said when
// that is a plain name, never a peer's arbitrary bytes.
std::string name_for_reason(std::string_view name) {
  bool plain = !name.empty() && name.size() <= 64 &&
               std::all_of(name.begin(), name.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                        c == '.' || c == ':';
               });
  return plain ? std::string(name) : std::string("(not a name)");
}

// ---- What libxml2 would read at more than linear cost ----

// libxml2's parser compares each attribute of an element with all the
// earlier ones, and looks the namespace of each element and prefixed
// attribute up among the declarations in scope, from the innermost out:
// the attributes of one element cost by their square, and every name up to
// the number of declarations in scope.  One linear pass over the bytes
// bounds both (the limits are in the header), and the depth with them,
// before libxml2 sees the text.

// The attribute named in the unquoted text of a tag before its "=": the
// last name there, without the blanks XML allows before the "=".
std::string_view attribute_name(std::string_view before) {
  auto end = std::find_if_not(before.rbegin(), before.rend(), is_blank);
  auto start = std::find_if(end, before.rend(), is_blank);
  return std::string_view(start.base(), end.base());
}

// The element's name as a tag writes it: up to a blank, "/" or the end.
std::string_view raw_element_name(std::string_view tag) {
  auto end = std::find_if(tag.begin(), tag.end(),
                          [](char c) { return is_blank(c) || c == '/'; });
  return std::string_view(tag.begin(), end);
}

// The element's name as a reason shows it.
std::string element_name(std::string_view tag) {
  return name_for_reason(raw_element_name(tag));
}

constexpr std::string_view kXmlns = "xmlns";

bool is_namespace_declaration(std::string_view attribute) {
  return starts_with(attribute, kXmlns) &&
         (attribute.size() == kXmlns.size() || attribute[kXmlns.size()] == ':');
}

// Whether an attribute's name makes libxml2 look its prefix up: it has
// one, and not "xml", which libxml2 knows without a look-up.
bool is_looked_up(std::string_view attribute) {
  size_t colon = attribute.find(':');
  return colon != std::string_view::npos && attribute.substr(0, colon) != "xml";
}

// How many times c is in the text, counting no further than past most.
uint64_t count_past(std::string_view text, char c, uint64_t most) {
  kavo::TextCursor cursor(text);
  std::string_view skipped;
  uint64_t seen = 0;
  while (seen <= most && cursor.until(c, &skipped)) ++seen;
  return seen;
}

// Whether the text may be over a limit, from counts memchr takes at no
// cost to speak of next to libxml2's.  Every attribute and namespace
// declaration is written with an "=", so a text with no more of them than
// the smaller limit allows is under both (the reader stops at the depth
// limit itself); every element has a "<" and every prefixed attribute a
// ":", and none is charged more declarations than the text has "=", so a
// text with no more "=" than the charge allows per byte is under it.
bool may_be_over_limits(std::string_view text) {
  constexpr uint64_t kMost =
      std::min(SOAPR_MAX_ATTRIBUTES, SOAPR_MAX_NAMESPACES_IN_SCOPE);
  uint64_t equals = count_past(text, '=', kMost);
  if (equals > kMost) return true;
  if (equals <= SOAPR_MAX_LOOKUP_COST_PER_BYTE) return false;
  uint64_t names =
      uint64_t{SOAPR_MAX_LOOKUP_COST_PER_BYTE} * text.size() / equals;
  uint64_t tags = count_past(text, '<', names);
  return tags + count_past(text, ':', names - std::min(tags, names)) > names;
}

// A reason the text is refused before parsing; reason 0: none.
struct ScanFault {
  int reason = 0;
  std::string data;
};

// Splits the text as XML does: character data up to "<", comments, CDATA
// sections, processing instructions (the XML declaration among them), and
// tags, whose quoted values may hold ">", "<" and the other quote.  A text
// that is not well-formed is split the same way up to its first fault,
// where libxml2 stops; what the pass makes of the rest can only refuse a
// message that is refused anyway.
class MarkupScan {
 public:
  explicit MarkupScan(std::string_view text)
      : c_(text),
        max_lookups_(uint64_t{SOAPR_MAX_LOOKUP_COST_PER_BYTE} * text.size()) {
    open_.reserve(kMaxDepth + 1);
  }
  ScanFault run();

 private:
  // next: the character after the "<".
  bool tag(char next);
  bool element(std::string_view name, bool self_closing, size_t declared,
               size_t looked_up);
  void close();
  // False when the text ends inside the construct: libxml2 reports that,
  // and nothing after it is left to read.
  bool skip_past(std::string_view end) {
    std::string_view skipped;
    return c_.until(end, &skipped);
  }
  bool refuse(int reason, std::string data) {
    fault_ = {reason, std::move(data)};
    return false;
  }

  kavo::TextCursor c_;
  // The namespace declarations on each open element, outermost first, and
  // on all of them.
  std::vector<uint32_t> open_;
  size_t in_scope_ = 0;
  // The look-up cost charged so far, and the most the text's size allows.
  uint64_t lookups_ = 0;
  uint64_t max_lookups_;
  ScanFault fault_;
};

ScanFault MarkupScan::run() {
  std::string_view text;
  while (c_.until('<', &text)) {
    // Most markup is tags: one look at the next character keeps them off
    // the tests for the rest.
    char next = c_.empty() ? '\0' : c_.rest().front();
    bool more;
    if (next == '?' && c_.literal("?"))
      more = skip_past("?>");
    else if (next == '!' && c_.literal("!--"))
      more = skip_past("-->");
    else if (next == '!' && c_.literal("![CDATA["))
      more = skip_past("]]>");
    else
      more = tag(next);
    if (!more) break;
  }
  return fault_;
}

// Where the unquoted text of a tag stops: an attribute's "=", a value's
// quote, or the tag's end.
constexpr kavo::CharSet kTagStops("=\"'>");

// A start or end tag, or markup XML does not allow here (no document type
// declaration reaches this pass), which libxml2 refuses where it starts.
bool MarkupScan::tag(char next) {
  bool end = next == '/' && c_.literal("/");
  bool other = next == '!';
  std::string_view unquoted, value, first;
  char met = 0;
  size_t attributes = 0, declared = 0, looked_up = 0;
  for (;;) {
    if (!c_.until_any(kTagStops, &unquoted, &met)) return false;
    if (first.data() == nullptr) first = unquoted;
    if (met == '>') break;
    if (met == '=') {
      if (++attributes > SOAPR_MAX_ATTRIBUTES)
        return refuse(SOAPR_R_TOO_MANY_ATTRIBUTES,
                      join("Element '", element_name(first), "' has more than ",
                           std::to_string(SOAPR_MAX_ATTRIBUTES),
                           " attributes and namespace declarations"));
      std::string_view name = attribute_name(unquoted);
      if (is_namespace_declaration(name))
        ++declared;
      else
        looked_up += is_looked_up(name);
    } else if (!c_.until(met, &value)) {
      return false;
    }
  }
  if (other) return true;
  if (end) {
    close();
    return true;
  }
  return element(raw_element_name(first),
                 !unquoted.empty() && unquoted.back() == '/', declared,
                 looked_up);
}

bool MarkupScan::element(std::string_view name, bool self_closing,
                         size_t declared, size_t looked_up) {
  // The reader refuses the same depth once it gets there.
  if (open_.size() > kMaxDepth)
    return refuse(
        SOAPR_R_INVALID_SOAP_MESSAGE,
        join("Excessive depth in document: ", std::to_string(kMaxDepth)));
  if (in_scope_ + declared > SOAPR_MAX_NAMESPACES_IN_SCOPE)
    return refuse(SOAPR_R_TOO_MANY_NAMESPACES,
                  join("Element '", name_for_reason(name), "' has more than ",
                       std::to_string(SOAPR_MAX_NAMESPACES_IN_SCOPE),
                       " namespace declarations in scope"));
  // The element's namespace (its prefix's, or the default one) and each
  // prefixed attribute's are looked for among the declarations in scope,
  // its own among them; the charge counts them all.
  size_t in_scope = in_scope_ + declared;
  lookups_ += in_scope * (1 + looked_up);
  if (lookups_ > max_lookups_)
    return refuse(SOAPR_R_TOO_MUCH_NAMESPACE_LOOKUP,
                  join("Namespace look-ups at element '", name_for_reason(name),
                       "' (", std::to_string(in_scope),
                       " declarations in scope) cost more than ",
                       std::to_string(SOAPR_MAX_LOOKUP_COST_PER_BYTE),
                       " comparisons per byte of the message"));
  if (self_closing) return true;
  in_scope_ = in_scope;
  open_.push_back(static_cast<uint32_t>(declared));
  return true;
}

void MarkupScan::close() {
  if (open_.empty()) return;
  in_scope_ -= open_.back();
  open_.pop_back();
}

// ---- Element names of the two dialects ----

struct TagNames {
  unsigned int bit;
  const char *legacy;
  const char *newer;
};

constexpr TagNames kTagNames[] = {
    {SOAPR_TAG_ENVELOPE, "Envelope", "Envelope"},
    {SOAPR_TAG_HEADER, "Header", "Header"},
    {SOAPR_TAG_BODY, "Body", "Body"},
    {SOAPR_TAG_CONSUMER, "agency", "consumer"},
    {SOAPR_TAG_PRODUCER, "registry", "producer"},
    {SOAPR_TAG_CLERK, "clerk", "clerk"},
    {SOAPR_TAG_USER_ID, "personcode", "userId"},
    {SOAPR_TAG_ID, "id", "id"},
    {SOAPR_TAG_SERVICE, "servicename", "service"},
    {SOAPR_TAG_ISSUE, "casefile", "issue"},
    {SOAPR_TAG_ASYNC, "deferred", "async"},
    {SOAPR_TAG_ENCRYPT, "conceal", "encrypt"},
    {SOAPR_TAG_ENCRYPTED, "concealed", "encrypted"},
    {SOAPR_TAG_ENCRYPT_CERT, "conceal_by_cert", "encryptCert"},
    {SOAPR_TAG_ENCRYPTED_CERT, "concealed_by_cert", "encryptedCert"},
    {SOAPR_TAG_FAULT, "Fault", "Fault"},
    {SOAPR_TAG_FAULTCODE, "faultcode", "faultcode"},
    {SOAPR_TAG_FAULTACTOR, "faultactor", "faultactor"},
    {SOAPR_TAG_FAULTSTRING, "faultstring", "faultstring"},
    {SOAPR_TAG_DETAIL, "detail", "detail"},
    {SOAPR_TAG_ENCODE, "transcode", "encode"},
};

// Header elements in the order their names are tried.
constexpr unsigned int kHeaderTags[] = {
    SOAPR_TAG_CONSUMER,      SOAPR_TAG_PRODUCER,  SOAPR_TAG_CLERK,
    SOAPR_TAG_USER_ID,       SOAPR_TAG_ID,        SOAPR_TAG_SERVICE,
    SOAPR_TAG_ISSUE,         SOAPR_TAG_ASYNC,     SOAPR_TAG_ENCODE,
    SOAPR_TAG_ENCRYPT,       SOAPR_TAG_ENCRYPTED, SOAPR_TAG_ENCRYPT_CERT,
    SOAPR_TAG_ENCRYPTED_CERT};

// Header elements that an ordinary query must carry with a value.
constexpr unsigned int kRequiredHeaderTags =
    SOAPR_TAG_CONSUMER | SOAPR_TAG_PRODUCER | SOAPR_TAG_CLERK |
    SOAPR_TAG_USER_ID | SOAPR_TAG_ID | SOAPR_TAG_SERVICE;

// Fault elements in the order their names are tried.
constexpr unsigned int kFaultTags[] = {SOAPR_TAG_FAULTCODE,
                                       SOAPR_TAG_FAULTSTRING,
                                       SOAPR_TAG_FAULTACTOR, SOAPR_TAG_DETAIL};

// The "clerk" value is the 11-character personal code; the user id is the
// same code behind a two-letter country prefix.
constexpr size_t kClerkLength = 11;
constexpr std::string_view kClerkCountry = "XX";

constexpr std::string_view kResponseSuffix = "Response";
constexpr std::string_view kLegacyMethodPrefix = "legacy";
constexpr std::string_view kArrayTypeSuffix = "Array";
// The prefix of an array type is all but ":Array".
constexpr size_t kArrayTypeTail = 6;

// Whitespace as the C library's isspace() sees it in the "C" locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view without_response(std::string_view local) {
  if (ends_with(local, kResponseSuffix))
    local.remove_suffix(kResponseSuffix.size());
  return local;
}

// Meta-services named by their body element; the header's service, if
// any, gives way to the dialect's name.  logOnly belongs here: its service
// name is the dialect's own, not producer-qualified.
enum class Next { kDone, kInput };
struct MetaService {
  std::string_view local;
  const char *legacy_name;
  const char *newer_name;
  Next request;
  Next response;
};

constexpr MetaService kMetaServices[] = {
    {"listMethods", "system.listMethods", "system.listMethods", Next::kDone,
     Next::kInput},
    {"testSystem", "system.testSystem", "system.testSystem", Next::kDone,
     Next::kDone},
    {"listProducers", "kavo.listProducers", "tvn.listProducers", Next::kDone,
     Next::kDone},
    {"listConsumers", "kavo.listConsumers", "tvn.listConsumers", Next::kDone,
     Next::kDone},
    {"listGroups", "kavo.listGroups", "tvn.listGroups", Next::kDone,
     Next::kDone},
    {"getProducerData", "kavo.getProducerData", "tvn.getProducerData",
     Next::kInput, Next::kDone},
    {"getConsumerData", "kavo.getConsumerData", "tvn.getConsumerData",
     Next::kInput, Next::kDone},
    {"getGroupData", "kavo.getGroupData", "tvn.getGroupData", Next::kInput,
     Next::kDone},
    {"asyncNext", "kavo.asyncNext", "tvn.asyncNext", Next::kInput, Next::kDone},
    {"asyncLast", "kavo.asyncLast", "tvn.asyncLast", Next::kInput, Next::kDone},
    {"logOnly", "kavo.logOnly", "tvn.logOnly", Next::kDone, Next::kDone},
};

const MetaService *find_meta_service(std::string_view name) {
  for (const MetaService &meta : kMetaServices)
    if (meta.local == name) return &meta;
  return nullptr;
}

const char *log_only_name(int legacy) {
  return legacy ? "kavo.logOnly" : "tvn.logOnly";
}

bool is_async_info_name(int legacy, const char *query_name) {
  if (query_name == nullptr) return false;
  std::string_view name(query_name);
  return legacy ? name == "kavo.asyncNext" || name == "kavo.asyncLast"
                : name == "tvn.asyncNext" || name == "tvn.asyncLast";
}

// A service name fits a producer when it is the dialect's logOnly name or
// the producer, ".", a method without further dots and an optional
// version suffix (".v" and digits).
bool is_valid_query_name(int legacy, std::string_view producer,
                         const char *service) {
  std::string_view name(service);
  if (name == log_only_name(legacy)) return true;
  if (name.size() < producer.size() + 2 || !starts_with(name, producer) ||
      name[producer.size()] != '.')
    return false;
  size_t dot = name.find('.', producer.size() + 1);
  return dot == std::string_view::npos ||
         UTIL_isQueryNameVersionPart(service + dot);
}

// The count of a SOAP-ENC:arrayType such as "xsd:string[3]": a decimal
// number, optionally followed by white space, not negative, that fits.
bool parse_array_count(std::string_view text, int64_t *count) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  size_t digits = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return false;
  }
  if (i == digits) return false;
  for (; i < text.size(); ++i)
    if (!is_space(text[i])) return false;
  if (negative && value != 0) return false;
  *count = value;
  return true;
}

std::string_view view(const xmlChar *text) {
  return text ? std::string_view(reinterpret_cast<const char *>(text))
              : std::string_view();
}

std::string_view view(const xmlChar *start, const xmlChar *end) {
  return std::string_view(reinterpret_cast<const char *>(start),
                          static_cast<size_t>(end - start));
}

// An attribute's value as libxml2's parser hands it to the SAX callbacks:
// without entity substitution it writes every '&' of the value as "&#38;"
// (its tree builder reads the value again), and nothing else with '&'.
std::string attribute_value(std::string_view raw) {
  constexpr std::string_view kAmpersand = "&#38;";
  std::string out;
  out.reserve(raw.size());
  for (size_t at = raw.find('&'); at != std::string_view::npos;
       at = raw.find('&')) {
    out.append(raw.substr(0, at));
    out += '&';
    raw.remove_prefix(
        at + (starts_with(raw.substr(at), kAmpersand) ? kAmpersand.size() : 1));
  }
  out.append(raw);
  return out;
}

// Blank as XML and libxml2's blank-node test see it.
bool is_xml_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_blank);
}

using ParserPtr = kavo::Ptr<xmlParserCtxt, xmlFreeParserCtxt>;

// The items of an array body as they are read: NUL-terminated texts end
// to end in one block, which the record takes over once the array is
// complete.  One allocation for the lot instead of one per item.
class ItemBlock {
 public:
  // The room taken at the first item: the text holds every item with its
  // tags, so its size is enough in practice, up to kFirstRoom; the block
  // doubles from there (realloc moves large blocks without copying).
  void expect(size_t text_size) {
    first_room_ = std::min(text_size, kFirstRoom);
  }
  // False when out of memory.
  bool append(std::string_view item);
  size_t count() const { return count_; }
  size_t size() const { return used_; }
  // The block, fitted to its items; the caller owns it.
  char *release();

 private:
  static constexpr size_t kFirstRoom = 256 * 1024;

  bool grow(size_t needed);
  // realloc has taken the old block over and returned this one.
  void reallocated(void *block) {
    (void)block_.release();
    block_.reset(static_cast<char *>(block));
  }

  kavo::OpenSSLPtr<char> block_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t count_ = 0;
  size_t first_room_ = 0;
};

bool ItemBlock::append(std::string_view item) {
  size_t needed = item.size() + 1;
  if (capacity_ - used_ < needed && !grow(needed)) return false;
  char *at = block_.get() + used_;
  std::memcpy(at, item.data(), item.size());
  at[item.size()] = '\0';
  used_ += needed;
  ++count_;
  return true;
}

bool ItemBlock::grow(size_t needed) {
  if (needed > SIZE_MAX / 2 - used_) return false;
  size_t capacity = std::max({used_ + needed, capacity_ * 2, first_room_});
  void *grown = OPENSSL_realloc(block_.get(), capacity);
  if (grown == nullptr) return false;
  reallocated(grown);
  capacity_ = capacity;
  return true;
}

char *ItemBlock::release() {
  if (used_ != 0 && used_ < capacity_) {
    // What the reservation did not use goes back; keeping the larger block
    // is harmless when that fails.
    void *fitted = OPENSSL_realloc(block_.get(), used_);
    if (fitted != nullptr) reallocated(fitted);
  }
  capacity_ = used_ = count_ = 0;
  return block_.release();
}

// The nodes the pass reacts to, in the order a forward reader of the text
// meets them.  Comments, processing instructions, CDATA sections and blank
// text are nodes too, but no state reacts to them.
enum NodeType { kElementNode = 1, kTextNode = 3, kEndNode = 15 };

// The states of the pass: what the next interesting node is.
enum State {
  kSeekEnvelope = 0,
  kSeekHeaderOrBody = 1,
  kInHeader = 2,
  kHeaderValue = 3,
  kSeekBody = 4,
  kSeekBodyElement = 5,
  kInFault = 6,
  kFaultValue = 7,
  kFaultDetail = 8,
  kSeekInputOutput = 9,
  kPlainValue = 10,
  kArrayItems = 11,
  kArrayItemValue = 12,
  kSeekInputOnly = 13,
  kSeekInputEcho = 14,
  kDone = 15,
};

// The reader state for one pass over one text.
class SoapReaderCtx {
 public:
  explicit SoapReaderCtx(kavo::SoapPtr message)
      : message_(std::move(message)) {}

  // Runs the pass over the bytes; the message on success.
  SoapMessage *run(const char *data, size_t size);

 private:
  // ---- Nodes ----
  bool match(int depth, int type, std::string_view local = {},
             std::string_view ns = {}) const;
  bool is_element(int depth) const {
    return depth_ == depth && type_ == kElementNode;
  }
  bool is_text(int depth) const {
    return depth_ == depth && type_ == kTextNode;
  }
  bool is_end(int depth) const { return depth_ == depth && type_ == kEndNode; }
  // An element written as one tag ("<a/>"), with no end tag to come.
  bool empty() const { return node_.empty; }
  std::string_view local() const { return view(node_.local); }
  std::string_view ns() const { return view(node_.uri); }
  std::string written() const {
    if (node_.prefix == nullptr) return std::string(local());
    return join(view(node_.prefix), ":", local());
  }
  const char *text() const { return text_.c_str(); }
  // The element's attribute in the namespace, if it has one.
  bool attribute(std::string_view local, std::string_view uri,
                 std::string *value) const;
  // The namespace the prefix is bound to at the element; empty if none.
  std::string_view lookup_namespace(std::string_view prefix) const;

  // ---- Helpers ----
  bool fail(int function, int reason, const std::string &data = {},
            kavo::err::Site at = {});
  bool copy(char *&field, const char *value);
  const char *tag_name(unsigned int bit) const {
    return SOAPR_tagName(message_->rpc_encoded, bit);
  }
  bool legacy() const { return message_->rpc_encoded != 0; }
  void decide_dialect();
  void set_marker(unsigned int bit);

  // ---- States ----
  void step();
  void on_envelope();
  void on_header_or_body();
  void on_header_element();
  void header_element(unsigned int bit);
  void header_value();
  void header_without_value();
  bool check_query_name();
  void clerk_value(const char *value);
  void user_id_value(const char *value);
  bool seal_certificate(const char *value);
  void on_body(int function = SOAPR_F_SEARCH_FOR_BODY_TAG);
  void body_element();
  void body_type(std::string_view local);
  bool no_encode_in_request();
  bool match_query_names(std::string_view local);
  bool check_header_consistency();
  void on_fault();
  void fault_value();
  void fault_detail();
  void seek_input_output();
  bool array_size(int64_t *expected);
  void plain_value();
  void array_items();
  void array_item_value();
  void seek_input_only();
  void seek_input_echo();

  const char *input_name() const;

  // ---- What libxml2's SAX parser reports ----
  bool parse(const char *data, size_t size);
  static SoapReaderCtx *self(void *ctx) {
    return static_cast<SoapReaderCtx *>(ctx);
  }
  static void on_start(void *ctx, const xmlChar *local, const xmlChar *prefix,
                       const xmlChar *uri, int nb_namespaces,
                       const xmlChar **namespaces, int nb_attributes,
                       int nb_defaulted, const xmlChar **attributes);
  static void on_end(void *ctx, const xmlChar *local, const xmlChar *prefix,
                     const xmlChar *uri);
  static void on_characters(void *ctx, const xmlChar *ch, int len);
  static void on_cdata(void *ctx, const xmlChar *value, int len);
  static void on_comment(void *ctx, const xmlChar *value);
  static void on_pi(void *ctx, const xmlChar *target, const xmlChar *data);
  static void on_parser_error(void *ctx, xmlErrorPtr error);
  // False, with the parse stopped, once the pass has failed.
  bool going();
  // A node that is not an element or its end: refused past the depth limit.
  bool other_node();
  bool check_depth(int depth);
  // Whether the state reads a text node at this depth.
  bool reads_text(int depth) const;
  void flush_text();
  void deliver(int depth, int type);

  // The node under the pass; its pointers live as long as the callback
  // that reports it.
  struct Node {
    const xmlChar *local = nullptr;
    const xmlChar *prefix = nullptr;
    const xmlChar *uri = nullptr;
    bool empty = false;
    int nb_attributes = 0;
    const xmlChar **attributes = nullptr;
  };

  xmlParserCtxt *parser_ = nullptr;
  Node node_;
  // Character data since the last markup: one text node.  Kept only when
  // the state reads it.
  std::string text_;
  bool text_pending_ = false;
  bool text_kept_ = false;
  // The elements open, and which of them were written as one tag.
  int open_ = 0;
  std::vector<bool> one_tag_;
  kavo::SoapPtr message_;
  int state_ = kSeekEnvelope;
  unsigned int seen_ = 0;
  bool decided_ = false;
  unsigned int current_header_ = 0;
  unsigned int current_fault_ = 0;
  int64_t expected_items_ = 0;
  ItemBlock items_;
  size_t input_size_ = 0;
  bool error_ = false;
  // The node under the pass.
  int depth_ = 0;
  int type_ = 0;
};

bool SoapReaderCtx::match(int depth, int type, std::string_view local,
                          std::string_view ns) const {
  if (depth_ != depth || type_ != type) return false;
  if (!local.empty() && this->local() != local) return false;
  if (!ns.empty() && this->ns() != ns) return false;
  return true;
}

bool SoapReaderCtx::fail(int function, int reason, const std::string &data,
                         kavo::err::Site at) {
  ERR_SOAPR_error(function, reason, at.file, at.line);
  if (!data.empty()) ERR_add_error_data(1, data.c_str());
  error_ = true;
  return false;
}

bool SoapReaderCtx::copy(char *&field, const char *value) {
  OPENSSL_free(field);
  field = UTIL_strdup(value);
  if (field == nullptr) error_ = true;  // UTIL_strdup queued the reason
  return field != nullptr;
}

void SoapReaderCtx::on_parser_error(void *ctx, xmlErrorPtr error) {
  // Warnings are not faults; the first error is the cause, later ones are
  // its consequences.
  auto *pass = self(ctx);
  if (error == nullptr || error->level < XML_ERR_ERROR || pass->error_) return;
  pass->fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE,
             error->message ? error->message : "");
}

SoapMessage *SoapReaderCtx::run(const char *data, size_t size) {
  // libxml2 takes the size as an int.
  if (size > INT_MAX) {
    fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_CANNOT_CREATE_XML_READER);
    return nullptr;
  }
  // A document in a 16- or 32-bit form shows a NUL right after its "<"; it
  // names no 8-bit encoding this reader takes.
  if (size >= 2 && data[1] == '\0') {
    fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE,
         "Unsupported document encoding (not an 8-bit encoding)");
    return nullptr;
  }
  std::string_view encoding = declared_encoding(std::string_view(data, size));
  if (!encoding.empty() && !is_readable_encoding(encoding)) {
    fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE,
         join("Unsupported document encoding '", name_for_reason(encoding),
              "' (UTF-8, US-ASCII and ISO-8859-1 to -15 are read)"));
    return nullptr;
  }
  if (has_doctype(std::string_view(data, size))) {
    fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE,
         "A SOAP message must not contain a document type declaration");
    return nullptr;
  }
  if (may_be_over_limits(std::string_view(data, size))) {
    ScanFault scanned = MarkupScan(std::string_view(data, size)).run();
    if (scanned.reason != 0) {
      fail(SOAPR_F_CREATE_FROM_XML, scanned.reason, scanned.data);
      return nullptr;
    }
  }
  input_size_ = size;
  message_->xml = SOAPR_decodeCharRefs(data, size);
  if (message_->xml == nullptr) {
    fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!parse(data, size)) return nullptr;
  if (!(seen_ & SOAPR_TAG_ENVELOPE)) {
    fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE,
         "Tag 'Envelope' is missing");
    return nullptr;
  }
  return message_.release();
}

// libxml2 2.9's text reader feeds its push parser 512 bytes at a time, and
// that parser starts an unfinished construct again at every chunk that
// brings a '>' (a value, comment, PI or CDATA section of them costs by its
// square), and past about 10 MB grows its buffer by a fixed step.  Its
// SAX parser given the whole text reads each byte once, and without a
// tree: the pass turns the callbacks into the nodes a forward reader would
// hand out, and keeps only the text a state reads.
bool SoapReaderCtx::parse(const char *data, size_t size) {
  // run() made sure that the size fits libxml2's int.  The parser reads a
  // NUL-terminated copy of the text.
  ParserPtr parser(xmlCreateMemoryParserCtxt(data, static_cast<int>(size)));
  if (!parser || parser->sax == nullptr)
    return fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_CANNOT_CREATE_XML_READER);
  xmlSAXHandler &sax = *parser->sax;
  sax = xmlSAXHandler{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  // Blank text is a node like any other (see flush_text).
  sax.characters = on_characters;
  sax.ignorableWhitespace = on_characters;
  sax.cdataBlock = on_cdata;
  sax.comment = on_comment;
  sax.processingInstruction = on_pi;
  sax.serror = on_parser_error;
  parser->userData = this;
  // No warnings, no error output: the callback above turns errors into
  // queue entries.  No size limits of libxml2's own (see kMaxDepth).  The
  // text's own declaration names its encoding (UTF-8 without one).
  xmlCtxtUseOptions(parser.get(),
                    XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_HUGE);
  parser_ = parser.get();
  one_tag_.assign(kMaxDepth + 1, false);
  int status = xmlParseDocument(parser.get());
  parser_ = nullptr;
  if (error_) return false;
  // An error the callback did not see (out of memory, for one).
  if (status != 0 || !parser->wellFormed)
    return fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE);
  return true;
}

bool SoapReaderCtx::going() {
  if (!error_) return true;
  xmlStopParser(parser_);
  return false;
}

bool SoapReaderCtx::check_depth(int depth) {
  // libxml2 holds the open elements; the pass refuses what it would not
  // read at its usual limit.
  if (depth <= kMaxDepth) return true;
  fail(SOAPR_F_CREATE_FROM_XML, SOAPR_R_INVALID_SOAP_MESSAGE,
       join("Excessive depth in document: ", std::to_string(kMaxDepth)));
  return going();
}

bool SoapReaderCtx::other_node() {
  if (!going()) return false;
  flush_text();
  return check_depth(open_) && going();
}

void SoapReaderCtx::deliver(int depth, int type) {
  if (state_ == kDone) return;
  depth_ = depth;
  type_ = type;
  step();
}

bool SoapReaderCtx::reads_text(int depth) const {
  switch (state_) {
    case kHeaderValue:
      return depth == 3;
    case kFaultValue:
    case kPlainValue:
      return depth == 4;
    case kFaultDetail:
    case kArrayItemValue:
      return depth == 5;
    default:
      return false;
  }
}

// A text node ends at the next markup.  One of blanks only is a blank node,
// which no state reads; nor does a state read text at another depth than
// its own.
void SoapReaderCtx::flush_text() {
  if (!text_pending_) return;
  text_pending_ = false;
  if (text_kept_ && !is_xml_blank(text_)) {
    node_ = Node{};
    deliver(open_, kTextNode);
  }
  text_.clear();
  text_kept_ = false;
}

void SoapReaderCtx::on_characters(void *ctx, const xmlChar *ch, int len) {
  SoapReaderCtx *pass = self(ctx);
  if (!pass->going()) return;
  if (!pass->text_pending_) {
    if (!pass->check_depth(pass->open_)) return;
    pass->text_pending_ = true;
    pass->text_kept_ = pass->reads_text(pass->open_);
  }
  if (pass->text_kept_)
    pass->text_.append(reinterpret_cast<const char *>(ch),
                       static_cast<size_t>(len));
}

void SoapReaderCtx::on_cdata(void *ctx, const xmlChar *, int) {
  self(ctx)->other_node();
}

void SoapReaderCtx::on_comment(void *ctx, const xmlChar *) {
  self(ctx)->other_node();
}

void SoapReaderCtx::on_pi(void *ctx, const xmlChar *, const xmlChar *) {
  self(ctx)->other_node();
}

void SoapReaderCtx::on_start(void *ctx, const xmlChar *local,
                             const xmlChar *prefix, const xmlChar *uri, int,
                             const xmlChar **, int nb_attributes, int,
                             const xmlChar **attributes) {
  SoapReaderCtx *pass = self(ctx);
  if (!pass->other_node()) return;
  // The parser reports the element with its position at the end of the
  // start tag: "/>" or ">".
  const xmlChar *at = pass->parser_->input->cur;
  bool one_tag = at != nullptr && at[0] == '/' && at[1] == '>';
  int depth = pass->open_++;
  pass->one_tag_[static_cast<size_t>(depth)] = one_tag;
  pass->node_ = {local, prefix, uri, one_tag, nb_attributes, attributes};
  pass->deliver(depth, kElementNode);
  pass->going();
}

void SoapReaderCtx::on_end(void *ctx, const xmlChar *local,
                           const xmlChar *prefix, const xmlChar *uri) {
  SoapReaderCtx *pass = self(ctx);
  if (!pass->going()) return;
  pass->flush_text();
  if (!pass->going() || pass->open_ == 0) return;
  int depth = --pass->open_;
  // An element written as one tag has no end node.
  if (pass->one_tag_[static_cast<size_t>(depth)]) return;
  pass->node_ = {local, prefix, uri, false, 0, nullptr};
  pass->deliver(depth, kEndNode);
  pass->going();
}

bool SoapReaderCtx::attribute(std::string_view local, std::string_view uri,
                              std::string *value) const {
  // Five pointers each: local name, prefix, namespace, value, value's end.
  for (int i = 0; i < node_.nb_attributes; ++i) {
    const xmlChar **a = node_.attributes + 5 * i;
    if (view(a[0]) == local && view(a[2]) == uri) {
      *value = attribute_value(view(a[3], a[4]));
      return true;
    }
  }
  return false;
}

std::string_view SoapReaderCtx::lookup_namespace(
    std::string_view prefix) const {
  // The parser's declarations in scope, innermost last: prefix, namespace.
  for (int i = parser_->nsNr - 2; i >= 0; i -= 2) {
    const xmlChar *declared = parser_->nsTab[i];
    if (declared != nullptr && !prefix.empty() && view(declared) == prefix)
      return view(parser_->nsTab[i + 1]);
  }
  return {};
}

void SoapReaderCtx::step() {
  switch (state_) {
    case kSeekEnvelope:
      return on_envelope();
    case kSeekHeaderOrBody:
      return on_header_or_body();
    case kInHeader:
      return on_header_element();
    case kHeaderValue:
      if (is_text(3)) return header_value();
      if (is_end(2)) return header_without_value();
      return;
    case kSeekBody:
      return on_body();
    case kSeekBodyElement:
      return body_element();
    case kInFault:
      return on_fault();
    case kFaultValue:
      return fault_value();
    case kFaultDetail:
      return fault_detail();
    case kSeekInputOutput:
      return seek_input_output();
    case kPlainValue:
      return plain_value();
    case kArrayItems:
      return array_items();
    case kArrayItemValue:
      return array_item_value();
    case kSeekInputOnly:
      return seek_input_only();
    case kSeekInputEcho:
      return seek_input_echo();
    default:
      return;
  }
}

// ---- Envelope, Header and Body ----

void SoapReaderCtx::on_envelope() {
  if (!match(0, kElementNode, "Envelope", SOAP_NS_ENVELOPE)) return;
  seen_ |= SOAPR_TAG_ENVELOPE;
  if (empty()) {
    fail(SOAPR_F_SEARCH_FOR_ENVELOPE_TAG, SOAPR_R_INVALID_SOAP_MESSAGE,
         join("'", written(), "' tag value is missing"));
    return;
  }
  std::string style;
  if (attribute("encodingStyle", SOAP_NS_ENVELOPE, &style)) {
    if (style != SOAP_NS_ENCODING) {
      fail(SOAPR_F_SEARCH_FOR_ENVELOPE_TAG, SOAPR_R_INVALID_SOAP_MESSAGE,
           "Unsupported value of attribute 'encodingStyle'");
      return;
    }
    message_->rpc_encoded = 1;
    message_->xmlns = SOAP_NS_KAVO;
    decided_ = true;
  } else {
    message_->rpc_encoded = 0;
    message_->xmlns = SOAP_NS_TVN_1;
  }
  state_ = kSeekHeaderOrBody;
}

void SoapReaderCtx::on_header_or_body() {
  if (match(1, kElementNode, "Header", SOAP_NS_ENVELOPE)) {
    seen_ |= SOAPR_TAG_HEADER;
    state_ = empty() ? kSeekBody : kInHeader;
  } else {
    // An empty Body met here is reported under the header search.
    on_body(SOAPR_F_SEARCH_FOR_HEADER_TAG);
  }
}

// The Body element, or the envelope's end without one; function names the
// search that reports an empty Body.
void SoapReaderCtx::on_body(int function) {
  if (match(1, kElementNode, "Body", SOAP_NS_ENVELOPE)) {
    seen_ |= SOAPR_TAG_BODY;
    if (empty()) {
      fail(function, SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Tag '", written(), "' is empty"));
      return;
    }
    state_ = kSeekBodyElement;
  } else if (match(0, kEndNode, "Envelope", SOAP_NS_ENVELOPE)) {
    fail(SOAPR_F_SEARCH_FOR_BODY_TAG, SOAPR_R_INVALID_SOAP_MESSAGE,
         "Tag 'Body' is missing");
  }
}

// Without an encoding style the first header or body element in one of the
// dialect namespaces decides.
void SoapReaderCtx::decide_dialect() {
  if (decided_) return;
  std::string_view uri = ns();
  if (uri == SOAP_NS_KAVO) {
    message_->rpc_encoded = 1;
    message_->xmlns = SOAP_NS_KAVO;
  } else if (uri == SOAP_NS_TVN_1) {
    message_->xmlns = SOAP_NS_TVN_1;
  } else if (uri == SOAP_NS_TVN_2) {
    message_->xmlns = SOAP_NS_TVN_2;
  } else if (uri == SOAP_NS_TVN_3) {
    message_->xmlns = SOAP_NS_TVN_3;
  } else {
    return;
  }
  decided_ = true;
}

// ---- Header ----

void SoapReaderCtx::on_header_element() {
  if (is_end(1)) {
    if (match(1, kEndNode, "Header", SOAP_NS_ENVELOPE)) state_ = kSeekBody;
    return;
  }
  if (!is_element(2)) return;
  decide_dialect();
  if (ns() != message_->xmlns) return;
  std::string_view name = local();
  for (unsigned int bit : kHeaderTags) {
    if (name == tag_name(bit)) return header_element(bit);
  }
}

void SoapReaderCtx::set_marker(unsigned int bit) {
  if (bit == SOAPR_TAG_ENCRYPT) message_->encrypt = 1;
  if (bit == SOAPR_TAG_ENCRYPTED) message_->encrypted = 1;
  if (bit == SOAPR_TAG_ENCRYPTED_CERT) message_->encryptedCert = 1;
}

void SoapReaderCtx::header_element(unsigned int bit) {
  if (seen_ & bit) {
    fail(SOAPR_F_PROCESS_HEADER_SUB_NODE, SOAPR_R_INVALID_SOAP_MESSAGE,
         join("Header has duplicate tag '", written(), "'"));
    return;
  }
  seen_ |= bit;
  if (empty()) {
    set_marker(bit);
    if (bit & kRequiredHeaderTags)
      fail(SOAPR_F_PROCESS_HEADER_SUB_NODE, SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Header tag '", written(), "' is empty"));
    return;
  }
  if (bit == SOAPR_TAG_CLERK || bit == SOAPR_TAG_USER_ID) {
    if (!copy(message_->user_id_tag_with_prefix, written().c_str())) return;
  } else if (bit == SOAPR_TAG_CONSUMER) {
    if (!copy(message_->consumer_tag_with_prefix, written().c_str())) return;
  }
  current_header_ = bit;
  state_ = kHeaderValue;
}

void SoapReaderCtx::header_value() {
  const char *value = text();
  SoapMessage *m = message_.get();
  state_ = kInHeader;
  switch (current_header_) {
    case SOAPR_TAG_CONSUMER:
      copy(m->sender, value);
      return;
    case SOAPR_TAG_PRODUCER:
      if (copy(m->receiver, value) && m->query_name) check_query_name();
      return;
    case SOAPR_TAG_SERVICE:
      if (copy(m->query_name, value) && m->receiver) check_query_name();
      return;
    case SOAPR_TAG_CLERK:
      return clerk_value(value);
    case SOAPR_TAG_USER_ID:
      return user_id_value(value);
    case SOAPR_TAG_ID:
      copy(m->query_id, value);
      return;
    case SOAPR_TAG_ISSUE:
      copy(m->issue, value);
      return;
    case SOAPR_TAG_ASYNC: {
      char *flag = UTIL_strdup(value);
      if (flag == nullptr) {
        error_ = true;
        return;
      }
      UTIL_trim(flag);
      m->async = std::strcmp(flag, "1") == 0 || std::strcmp(flag, "true") == 0;
      OPENSSL_free(flag);
      return;
    }
    case SOAPR_TAG_ENCRYPT:
    case SOAPR_TAG_ENCRYPTED:
    case SOAPR_TAG_ENCRYPTED_CERT:
      set_marker(current_header_);
      return;
    case SOAPR_TAG_ENCRYPT_CERT:
      seal_certificate(value);
      return;
    case SOAPR_TAG_ENCODE:
      copy(m->encode, value);
      return;
    default:
      return;
  }
}

bool SoapReaderCtx::check_query_name() {
  if (is_valid_query_name(message_->rpc_encoded, message_->receiver,
                          message_->query_name))
    return true;
  return fail(SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE,
              SOAPR_R_INVALID_SOAP_MESSAGE,
              std::string("Invalid query name '") + message_->query_name + "'");
}

std::string user_ids_differ(const char *user_id_name, const char *first,
                            const char *second) {
  return std::string("Header tags 'clerk' and '") + user_id_name +
         "' do not match: '" + first + "', '" + second + "'";
}

void SoapReaderCtx::clerk_value(const char *value) {
  std::string_view clerk(value);
  const char *user_id = message_->user_id;
  if (user_id != nullptr) {
    std::string_view id(user_id);
    if (id.size() != kClerkCountry.size() + kClerkLength ||
        clerk.size() != kClerkLength ||
        id.substr(kClerkCountry.size()) != clerk)
      fail(SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE,
           SOAPR_R_INVALID_SOAP_MESSAGE,
           user_ids_differ(tag_name(SOAPR_TAG_USER_ID), value, user_id));
    return;
  }
  if (clerk.size() != kClerkLength) {
    fail(SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE, SOAPR_R_INVALID_SOAP_MESSAGE,
         std::string("Tag 'clerk' has incorrect value: '") + value + "'");
    return;
  }
  copy(message_->user_id, (std::string(kClerkCountry) + value).c_str());
}

void SoapReaderCtx::user_id_value(const char *value) {
  const char *user_id = message_->user_id;
  if (user_id != nullptr) {
    if (std::strcmp(user_id, value) != 0)
      fail(SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE,
           SOAPR_R_INVALID_SOAP_MESSAGE,
           user_ids_differ(tag_name(SOAPR_TAG_USER_ID), user_id, value));
    return;
  }
  copy(message_->user_id, value);
}

bool SoapReaderCtx::seal_certificate(const char *value) {
  size_t length = 0;
  kavo::OpenSSLPtr<> der(UTIL_base64Decode(value, -1, &length));
  const unsigned char *cursor = der.get();
  // The decoder's own entries would hide the reason peers are told.
  kavo::err::Mark mark;
  X509 *cert = der && length <= LONG_MAX
                   ? d2i_X509(nullptr, &cursor, static_cast<long>(length))
                   : nullptr;
  mark.drop();
  if (cert == nullptr)
    return fail(SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE,
                SOAPR_R_CANNOT_GET_USER_SEAL_CERT);
  X509_free(message_->user_seal_cert);
  message_->user_seal_cert = cert;
  return true;
}

void SoapReaderCtx::header_without_value() {
  state_ = kInHeader;
  set_marker(current_header_);
  if (current_header_ & kRequiredHeaderTags)
    fail(SOAPR_F_SEARCH_FOR_HEADER_SUB_TAG_VALUE, SOAPR_R_INVALID_SOAP_MESSAGE,
         std::string("'") + tag_name(current_header_) +
             "' tag value is missing");
}

// ---- Body element ----

void SoapReaderCtx::body_type(std::string_view local) {
  message_->type = ends_with(local, kResponseSuffix) ? SOAPM_TYPE_RESPONSE
                                                     : SOAPM_TYPE_REQUEST;
}

bool SoapReaderCtx::no_encode_in_request() {
  if (message_->type != SOAPM_TYPE_REQUEST || !(seen_ & SOAPR_TAG_ENCODE))
    return true;
  return fail(SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS, SOAPR_R_INVALID_SOAP_MESSAGE,
              std::string("Header tag '") + tag_name(SOAPR_TAG_ENCODE) +
                  "' not allowed");
}

void SoapReaderCtx::body_element() {
  if (match(1, kEndNode, "Body", SOAP_NS_ENVELOPE)) {
    fail(SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS, SOAPR_R_INVALID_SOAP_MESSAGE,
         "Tag 'Body' has not required sub tag");
    return;
  }
  if (!is_element(2)) return;
  decide_dialect();
  std::string_view name = local();
  std::string_view uri = ns();

  if (name == "Fault" && uri == SOAP_NS_ENVELOPE) {
    seen_ |= SOAPR_TAG_FAULT;
    if (empty()) {
      fail(SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS, SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Tag '", written(), "' is empty"));
      return;
    }
    message_->type = SOAPM_TYPE_FAULT;
    state_ = kInFault;
    return;
  }

  body_type(name);
  bool request = message_->type == SOAPM_TYPE_REQUEST;
  if (uri == message_->xmlns) {
    // A meta-service, or a service in the dialect's own namespace.
    if (!no_encode_in_request() ||
        !copy(message_->body_qname, written().c_str()))
      return;
    // A response is named by the service with "Response" appended.
    const MetaService *meta =
        find_meta_service(request ? name : without_response(name));
    Next next;
    if (meta != nullptr) {
      if (!copy(message_->query_name,
                legacy() ? meta->legacy_name : meta->newer_name))
        return;
      next = request ? meta->request : meta->response;
    } else {
      if (!match_query_names(name)) return;
      if (request) {
        if (name == "getCharge" || name == "loadClassificator") {
          state_ = kSeekInputOnly;
          return;
        }
        next = name == "getServiceACL" ? Next::kInput : Next::kDone;
      } else {
        if (name == "getChargeResponse" ||
            name == "loadClassificatorResponse") {
          state_ = kSeekInputEcho;
          return;
        }
        next = Next::kDone;
      }
    }
    if (next == Next::kInput && empty()) {
      fail(SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS, SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Tag '", written(), "' is empty"));
      return;
    }
    state_ = next == Next::kInput ? kSeekInputOutput : kDone;
    return;
  }

  // A service in the producer's own namespace.
  if (!match_query_names(name) || !no_encode_in_request() ||
      !copy(message_->body_qname, written().c_str()))
    return;
  if (!request) {
    state_ = kSeekInputEcho;
  } else if (starts_with(name, kLegacyMethodPrefix)) {
    if (empty()) {
      fail(SOAPR_F_SEARCH_FOR_BODY_SUB_TAGS, SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Tag '", written(), "' is empty"));
      return;
    }
    message_->request_requires_output_request = 1;
    state_ = kSeekInputOutput;
  } else {
    state_ = kSeekInputOnly;
  }
}

bool SoapReaderCtx::check_header_consistency() {
  if (!(seen_ & SOAPR_TAG_HEADER))
    return fail(SOAPR_F_CHECK_HEADER_CONSISTENCY, SOAPR_R_INVALID_SOAP_MESSAGE,
                "Tag 'Header' is missing");
  struct Required {
    unsigned int bits;
    unsigned int named;
  };
  constexpr Required kRequired[] = {
      {SOAPR_TAG_CONSUMER, SOAPR_TAG_CONSUMER},
      {SOAPR_TAG_PRODUCER, SOAPR_TAG_PRODUCER},
      {SOAPR_TAG_CLERK | SOAPR_TAG_USER_ID, SOAPR_TAG_USER_ID},
      {SOAPR_TAG_ID, SOAPR_TAG_ID},
      {SOAPR_TAG_SERVICE, SOAPR_TAG_SERVICE},
  };
  for (const Required &r : kRequired) {
    if (!(seen_ & r.bits))
      return fail(
          SOAPR_F_CHECK_HEADER_CONSISTENCY, SOAPR_R_INVALID_SOAP_MESSAGE,
          std::string("Header sub tag '") + tag_name(r.named) + "' is missing");
  }
  return true;
}

// The body element must name the header's method: the text after the
// producer name and "." up to the version suffix.
bool SoapReaderCtx::match_query_names(std::string_view local) {
  if (!check_header_consistency()) return false;
  std::string_view method = without_response(local);
  const char *query_name = message_->query_name;
  bool same = false;
  if (query_name != nullptr && message_->receiver != nullptr) {
    std::string_view name(query_name);
    size_t start = std::strlen(message_->receiver) + 1;
    if (start <= name.size()) {
      std::string_view rest = name.substr(start);
      same = starts_with(rest, method) &&
             (rest.size() == method.size() || rest[method.size()] == '.');
    }
  }
  if (same) return true;
  const char *shown = query_name ? query_name : "";
  std::string body(local);
  LOG_line(1, "Query names do not match: '%s', '%s'", shown, body.c_str());
  return fail(
      SOAPR_F_MATCH_QUERY_NAMES, SOAPR_R_INVALID_SOAP_MESSAGE,
      std::string("Query names do not match: '") + shown + "', '" + body + "'");
}

// ---- Fault ----

void SoapReaderCtx::on_fault() {
  if (match(2, kEndNode, "Fault", SOAP_NS_ENVELOPE)) {
    for (unsigned int bit : {SOAPR_TAG_FAULTCODE, SOAPR_TAG_FAULTSTRING}) {
      if (!(seen_ & bit)) {
        fail(SOAPR_F_SEARCH_FOR_FAULT_SUB_TAGS, SOAPR_R_INVALID_SOAP_MESSAGE,
             std::string("Tag '") + tag_name(bit) + "' is missing");
        return;
      }
    }
    state_ = kDone;
    return;
  }
  if (!is_element(3)) return;
  std::string_view name = local();
  for (unsigned int bit : kFaultTags) {
    if (name != tag_name(bit)) continue;
    if (seen_ & bit) {
      fail(SOAPR_F_PROCESS_FAULT_NODE, SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Fault message has duplicate tag '", written(), "'"));
      return;
    }
    seen_ |= bit;
    if (empty()) {
      if (bit == SOAPR_TAG_FAULTCODE)
        fail(SOAPR_F_PROCESS_FAULT_NODE, SOAPR_R_INVALID_SOAP_MESSAGE,
             join("Tag '", written(), "' is empty"));
      return;
    }
    current_fault_ = bit;
    state_ = kFaultValue;
    return;
  }
}

void SoapReaderCtx::fault_value() {
  if (is_text(4)) {
    SoapMessage *m = message_.get();
    state_ = kInFault;
    if (current_fault_ == SOAPR_TAG_FAULTACTOR) copy(m->faultactor, text());
    if (current_fault_ == SOAPR_TAG_FAULTSTRING) copy(m->faultstring, text());
    if (current_fault_ == SOAPR_TAG_FAULTCODE) copy(m->faultcode, text());
    return;
  }
  if (is_element(4) &&
      ((local() == "string" && ns() == SOAP_NS_ENCODING) ||
       (local() == "faultDetail" && ns() == message_->xmlns))) {
    if (current_fault_ != SOAPR_TAG_DETAIL) {
      fail(SOAPR_F_SEARCH_FOR_FAULT_SUB_TAG_VALUE, SOAPR_R_INVALID_SOAP_MESSAGE,
           std::string("Tag '") + tag_name(current_fault_) +
               "' contains XML element");
      return;
    }
    state_ = empty() ? kInFault : kFaultDetail;
    return;
  }
  if (is_end(3)) {
    if (current_fault_ == SOAPR_TAG_FAULTCODE) {
      fail(SOAPR_F_SEARCH_FOR_FAULT_SUB_TAG_VALUE, SOAPR_R_INVALID_SOAP_MESSAGE,
           std::string("Tag '") + tag_name(SOAPR_TAG_FAULTCODE) +
               "' value is missing");
      return;
    }
    state_ = kInFault;
  }
}

void SoapReaderCtx::fault_detail() {
  if (is_text(5)) {
    state_ = kInFault;
    copy(message_->detail, text());
  } else if (is_end(4)) {
    state_ = kInFault;
  }
}

// ---- Input and output element ----

const char *SoapReaderCtx::input_name() const {
  if (legacy()) return "cargo";
  return message_->type == SOAPM_TYPE_RESPONSE ? "response" : "request";
}

void SoapReaderCtx::seek_input_output() {
  if (is_end(2)) {
    fail(SOAPR_F_SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG,
         SOAPR_R_INVALID_SOAP_MESSAGE, "Tag 'Body' has not required sub tag");
    return;
  }
  if (!is_element(3) || local() != input_name()) return;
  std::string_view name(message_->query_name ? message_->query_name : "");
  bool array = name == "system.listMethods" ||
               name.find(".legacy") != std::string_view::npos;
  int64_t expected = 0;
  if (array && legacy() && !array_size(&expected)) return;
  if (array) {
    message_->string_array = sk_OPENSSL_STRING_new_null();
    if (message_->string_array == nullptr) {
      fail(SOAPR_F_SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG,
           SOAPR_R_MALLOC_FAILURE);
      return;
    }
    items_.expect(input_size_);
  }
  expected_items_ = expected;
  if (empty()) {
    bool allowed =
        array ? expected == 0
              : is_async_info_name(message_->rpc_encoded, message_->query_name);
    if (!allowed) {
      fail(SOAPR_F_SEARCH_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG,
           SOAPR_R_INVALID_SOAP_MESSAGE,
           join("Tag '", written(), "' is empty"));
      return;
    }
    state_ = kDone;
    return;
  }
  state_ = array ? kArrayItems : kPlainValue;
}

// A legacy array announces its size: xsi:type="SOAP-ENC:Array" and
// SOAP-ENC:arrayType="xsd:string[n]".
bool SoapReaderCtx::array_size(int64_t *expected) {
  *expected = 0;
  std::string type;
  if (!attribute("type", SOAP_NS_XSI, &type)) return true;
  std::string_view type_value = type;
  bool encoding_array =
      ends_with(type_value, kArrayTypeSuffix) &&
      type_value.size() >= kArrayTypeTail &&
      lookup_namespace(type_value.substr(
          0, type_value.size() - kArrayTypeTail)) == SOAP_NS_ENCODING;
  if (!encoding_array)
    return fail(SOAPR_F_CHECK_STRING_ARRAY_SIZE, SOAPR_R_INVALID_SOAP_MESSAGE,
                join("Tag '", written(), "' has ivalid type attribute value"));
  std::string array_type;
  if (!attribute("arrayType", SOAP_NS_ENCODING, &array_type))
    return fail(
        SOAPR_F_CHECK_STRING_ARRAY_SIZE, SOAPR_R_INVALID_SOAP_MESSAGE,
        join("Tag '", written(), "' has not required arrayType attribute"));
  std::string_view value = array_type;
  size_t open = value.find('[');
  size_t close = value.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open)
    return fail(SOAPR_F_CHECK_STRING_ARRAY_SIZE, SOAPR_R_INVALID_SOAP_MESSAGE,
                join("Tag '", written(), "' has invalid arrayType attribute"));
  if (!parse_array_count(value.substr(open + 1, close - open - 1), expected))
    return fail(SOAPR_F_CHECK_STRING_ARRAY_SIZE, SOAPR_R_INVALID_SOAP_MESSAGE,
                join("Tag '", written(),
                     "' has invalid arrayType attribute value: ", value));
  return true;
}

void SoapReaderCtx::plain_value() {
  if (is_text(4)) {
    state_ = kDone;
    copy(message_->value, text());
  } else if (is_end(3)) {
    if (!is_async_info_name(message_->rpc_encoded, message_->query_name)) {
      fail(SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_TAG_VALUE,
           SOAPR_R_INVALID_SOAP_MESSAGE,
           std::string("Tag '") + input_name() + "' value is missing");
      return;
    }
    state_ = kDone;
  }
}

void SoapReaderCtx::array_items() {
  if (is_element(4)) {
    if (!empty())
      state_ = kArrayItemValue;
    else if (legacy())
      --expected_items_;
  } else if (is_end(3)) {
    auto stored = static_cast<int64_t>(items_.count());
    if (legacy() && stored != expected_items_) {
      fail(SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS,
           SOAPR_R_INVALID_SOAP_MESSAGE,
           "Array tag 'cargo' has invalid size of items");
      return;
    }
    expected_items_ = stored;
    state_ = kDone;
    size_t size = items_.size();
    size_t count = items_.count();
    if (!kavo::soapm::adopt_item_block(message_.get(), items_.release(), size,
                                       count))
      fail(SOAPR_F_SEARCH_FOR_INPUT_REQUEST_OR_OUTPUT_RESPONSE_SUB_TAGS,
           SOAPR_R_MALLOC_FAILURE);
  }
}

void SoapReaderCtx::array_item_value() {
  if (is_text(5)) {
    state_ = kArrayItems;
    if (!items_.append(text())) {
      // An item is a copy of a text and fails as every copy of the pass.
      UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
      error_ = true;
    }
  } else if (is_end(4)) {
    state_ = kArrayItems;
    if (legacy()) --expected_items_;
  }
}

void SoapReaderCtx::seek_input_only() {
  const char *input = legacy() ? "cargo" : "request";
  if (is_element(3) && local() == input) {
    message_->request_requires_output_request = 1;
    state_ = kDone;
  } else if (is_end(2)) {
    fail(SOAPR_F_SEARCH_FOR_INPUT_REQUEST_TAG_ONLY,
         SOAPR_R_INVALID_SOAP_MESSAGE,
         std::string("Tag '") + input + "' is missing");
  }
}

void SoapReaderCtx::seek_input_echo() {
  const char *echo = legacy() ? "inquiry" : "request";
  if (is_element(3) && local() == echo) {
    message_->response_contains_input_request = 1;
    state_ = kDone;
  } else if (is_end(2)) {
    state_ = kDone;
  }
}

// ---- Character references ----

// The eight letters that some consumers send as hexadecimal references and
// that the signed text must carry as UTF-8.
bool is_decoded_letter(unsigned long code) {
  switch (code) {
    case 0xC4:
    case 0xD5:
    case 0xD6:
    case 0xDC:
    case 0xE4:
    case 0xF5:
    case 0xF6:
    case 0xFC:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kHexRefStart = "&#x";
// The ";" is looked for within this many bytes after "&#x".
constexpr size_t kRefWindow = 7;
constexpr size_t kMaxRefDigits = 4;

// The length of a reference to one of the letters at the start of in (and
// its code), or 0.
size_t decodable_ref(std::string_view in, unsigned long *code) {
  if (in.size() < 4 || !starts_with(in, kHexRefStart)) return 0;
  std::string_view window =
      in.substr(kHexRefStart.size(), kRefWindow);  // clipped at the end
  size_t semicolon = window.find(';');
  if (semicolon == std::string_view::npos || semicolon < 1 ||
      semicolon > kMaxRefDigits)
    return 0;
  // Read the way strtoul reads base 16 (blanks, sign and "0x" included).
  char digits[kMaxRefDigits + 1] = {};
  window.copy(digits, semicolon);
  *code = std::strtoul(digits, nullptr, 16);
  if (!is_decoded_letter(*code)) return 0;
  return kHexRefStart.size() + semicolon + 1;
}

}  // namespace

extern "C" {

const char *SOAPR_tagName(int rpc_encoded, unsigned int tag) {
  for (const TagNames &names : kTagNames)
    if (names.bit == tag) return rpc_encoded ? names.legacy : names.newer;
  return "unknown tag";
}

char *SOAPR_decodeCharRefs(const char *data, size_t size) {
  auto *out = static_cast<char *>(OPENSSL_malloc(size + 1));
  if (out == nullptr) return nullptr;
  std::string_view in(data, size);
  char *w = out;
  while (!in.empty()) {
    size_t amp = in.find('&');
    size_t plain = amp == std::string_view::npos ? in.size() : amp;
    std::memcpy(w, in.data(), plain);
    w += plain;
    in.remove_prefix(plain);
    if (in.empty()) break;
    unsigned long code = 0;
    size_t length = decodable_ref(in, &code);
    if (length == 0) {
      *w++ = '&';
      in.remove_prefix(1);
      continue;
    }
    // U+00C0..U+00FF in UTF-8: C3, then 80 + the low six bits.
    *w++ = static_cast<char>(0xC3);
    *w++ = static_cast<char>(0x80 | (code & 0x3F));
    in.remove_prefix(length);
  }
  *w = '\0';
  return out;
}

char *SOAPR_contentType(const char *xml_data, size_t size) {
  KAVO_REQUIRE("SOAPR_contentType", xml_data != nullptr);
  std::string_view text(xml_data, size);
  text.remove_prefix(std::min(text.size(), text.find('<')));
  std::string_view declared = declared_encoding(text);
  std::string charset = declared.empty() || !is_readable_encoding(declared)
                            ? std::string("UTF-8")
                            : std::string(declared);
  for (char &c : charset)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string value = "text/xml; charset=\"" + charset + "\"";
  return OPENSSL_strndup(value.data(), value.size());
}

SoapMessage *SOAPR_createFromXml(const char *xml_data, size_t size) {
  KAVO_REQUIRE("SOAPR_createFromXml", xml_data != nullptr);
  // Whatever precedes the first "<" (white space, a byte-order mark) is
  // not part of the message.
  const void *start = std::memchr(xml_data, '<', size);
  size_t skipped = start ? static_cast<const char *>(start) - xml_data : size;
  xml_data += skipped;
  size -= skipped;

  std::unique_ptr<SoapReaderCtx> ctx;
  {
    kavo::SoapPtr message(SOAPM_new(0));
    if (!message) return nullptr;
    ctx.reset(new (std::nothrow) SoapReaderCtx(std::move(message)));
    if (!ctx)
      return KAVO_FAIL(nullptr,
                       SOAPRerr(SOAPR_F_CTX_NEW, SOAPR_R_MALLOC_FAILURE));
  }
  return ctx->run(xml_data, size);
}

}  // extern "C"
