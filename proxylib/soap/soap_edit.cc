#include "proxylib/soap/soap_edit.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/check.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "proxylib/soap/soap_builder.h"

namespace {

constexpr std::string_view kXmlNamespace =
    "http://www.w3.org/XML/1998/namespace";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes that end a name or can never be part of one (strchr also matches
// the NUL).
bool ends_name(char c) {
  return is_space(c) || std::strchr("/>=<\"'&?!", c) != nullptr;
}

// One start or end tag as the scanner met it; offsets into the text.
struct Tag {
  size_t begin = 0;     // the "<"
  size_t name_end = 0;  // just after the qualified name
  size_t end = 0;       // just after the closing ">"
  std::string_view qname;
  std::string_view ns;   // namespace URI of the element; empty for none
  size_t depth = 0;      // the outermost element has depth 0
  bool closing = false;  // an end tag
  bool empty = false;    // a start tag closed by "/>"

  std::string_view prefix() const {  // "p:" or empty
    size_t colon = qname.find(':');
    return colon == std::string_view::npos ? std::string_view()
                                           : qname.substr(0, colon + 1);
  }
  std::string_view local() const { return qname.substr(prefix().size()); }
};

// A forward scanner over XML text that yields start and end tags with
// their depth and namespace, and skips what the parser never reports as an
// element: comments, CDATA sections, processing instructions and attribute
// values.  It takes nothing on trust: anything it cannot follow exactly
// stops it (failed()), and callers refuse the text.  In fragment mode the
// text may start inside elements (end tags without a start are accepted,
// unknown prefixes have no namespace) and hold several top elements.
class XmlScanner {
 public:
  enum class Mode { kDocument, kFragment };

  XmlScanner(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

  // The next tag; false at the end of the text or when the scanner stops.
  bool next(Tag &tag) {
    while (!failed_) {
      size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) {
        pos_ = text_.size();
        return false;
      }
      pos_ = lt;
      std::string_view rest = text_.substr(lt);
      if (rest.starts_with("<!--")) {
        skip_past(4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        skip_past(9, "]]>");
      } else if (rest.starts_with("<?")) {
        skip_past(2, "?>");
      } else if (rest.starts_with("<!")) {
        // A document type declaration can define entities that expand to
        // elements the text does not show.
        failed_ = true;
      } else if (rest.starts_with("</")) {
        return read_end_tag(tag);
      } else {
        return read_start_tag(tag);
      }
    }
    return false;
  }

  bool failed() const { return failed_; }

  // The whole text was one well-nested element tree.
  bool complete() const {
    return !failed_ && pos_ == text_.size() && open_.empty() && root_seen_;
  }

 private:
  struct Open {
    std::string_view qname;
    std::string_view ns;
    size_t bindings;  // namespace bindings in scope before this element
  };
  struct Binding {
    std::string_view prefix;  // empty for the default namespace
    std::string_view uri;
  };

  bool fail() {
    failed_ = true;
    return false;
  }

  void skip_past(size_t opener, std::string_view closer) {
    size_t at = text_.find(closer, pos_ + opener);
    if (at == std::string_view::npos) {
      failed_ = true;
      return;
    }
    pos_ = at + closer.size();
  }

  std::string_view read_name(size_t &at) const {
    size_t start = at;
    while (at < text_.size() && !ends_name(text_[at])) ++at;
    return text_.substr(start, at - start);
  }

  bool skip_spaces(size_t &at) const {
    size_t start = at;
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at != start;
  }

  // A qualified name: at most one colon, neither side empty, and not the
  // reserved xmlns prefix.
  static bool valid_qname(std::string_view qname) {
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return !qname.empty();
    return colon != 0 && colon + 1 < qname.size() &&
           qname.find(':', colon + 1) == std::string_view::npos &&
           qname.substr(0, colon) != "xmlns";
  }

  bool bind(std::string_view prefix, std::string_view uri, size_t first) {
    // A reference would have to be decoded before the URI is compared;
    // no namespace of this system needs one, so the text is refused.
    if (uri.find('&') != std::string_view::npos) return false;
    if (!prefix.empty() && uri.empty()) return false;
    for (size_t i = first; i < bindings_.size(); ++i)
      if (bindings_[i].prefix == prefix) return false;
    bindings_.push_back({prefix, uri});
    return true;
  }

  std::optional<std::string_view> resolve(std::string_view prefix) const {
    if (prefix == "xml") return kXmlNamespace;
    for (size_t i = bindings_.size(); i-- > 0;)
      if (bindings_[i].prefix == prefix) return bindings_[i].uri;
    if (prefix.empty() || mode_ == Mode::kFragment) return std::string_view();
    return std::nullopt;
  }

  // One attribute from `at` (just after the blanks before it).
  bool read_attribute(size_t &at, size_t first_binding) {
    std::string_view name = read_name(at);
    if (name.empty()) return false;
    skip_spaces(at);
    if (at >= text_.size() || text_[at] != '=') return false;
    ++at;
    skip_spaces(at);
    if (at >= text_.size() || (text_[at] != '"' && text_[at] != '\''))
      return false;
    size_t close = text_.find(text_[at], at + 1);
    if (close == std::string_view::npos) return false;
    std::string_view value = text_.substr(at + 1, close - at - 1);
    at = close + 1;
    if (value.find('<') != std::string_view::npos) return false;
    if (name == "xmlns") return bind(std::string_view(), value, first_binding);
    if (name.starts_with("xmlns:"))
      return bind(name.substr(6), value, first_binding);
    return true;
  }

  bool read_start_tag(Tag &tag) {
    size_t at = pos_ + 1;
    tag = Tag();
    tag.begin = pos_;
    tag.qname = read_name(at);
    tag.name_end = at;
    if (!valid_qname(tag.qname)) return fail();
    if (open_.empty() && root_seen_ && mode_ == Mode::kDocument) return fail();
    size_t first_binding = bindings_.size();
    for (;;) {
      bool blank = skip_spaces(at);
      if (at >= text_.size()) return fail();
      if (text_[at] == '>') {
        at += 1;
        break;
      }
      if (text_.substr(at).starts_with("/>")) {
        tag.empty = true;
        at += 2;
        break;
      }
      if (!blank || !read_attribute(at, first_binding)) return fail();
    }
    std::string_view prefix = tag.prefix();
    std::optional<std::string_view> ns =
        resolve(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
    if (!ns) return fail();
    tag.ns = *ns;
    tag.end = at;
    tag.depth = open_.size();
    if (tag.empty)
      bindings_.resize(first_binding);
    else
      open_.push_back({tag.qname, tag.ns, first_binding});
    if (tag.depth == 0) root_seen_ = true;
    pos_ = at;
    return true;
  }

  bool read_end_tag(Tag &tag) {
    size_t at = pos_ + 2;
    tag = Tag();
    tag.begin = pos_;
    tag.closing = true;
    tag.qname = read_name(at);
    tag.name_end = at;
    skip_spaces(at);
    if (tag.qname.empty() || at >= text_.size() || text_[at] != '>')
      return fail();
    tag.end = at + 1;
    if (open_.empty()) {
      // Closes an element opened before a fragment began.
      if (mode_ == Mode::kDocument) return fail();
    } else {
      if (open_.back().qname != tag.qname) return fail();
      tag.ns = open_.back().ns;
      tag.depth = open_.size() - 1;
      bindings_.resize(open_.back().bindings);
      open_.pop_back();
    }
    pos_ = tag.end;
    return true;
  }

  std::string_view text_;
  Mode mode_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool root_seen_ = false;
  std::vector<Open> open_;
  std::vector<Binding> bindings_;
};

// ---- Where the reader meets the elements that the edits touch ----

enum class Found { kYes, kMissing, kUnscannable };

struct Element {
  Tag start;
  std::optional<Tag> end;  // absent for an empty element
};

bool is_envelope_element(const Tag &tag, std::string_view local) {
  return tag.ns == SOAP_NS_ENVELOPE && tag.local() == local;
}

// The header element the reader takes for (namespace, qualified name): a
// child of the first SOAP Header that comes before the Body.
Found find_header_element(std::string_view text, std::string_view ns,
                          std::string_view qname, Element &out) {
  enum { kBeforeHeader, kInHeader, kPastHeader } phase = kBeforeHeader;
  XmlScanner scanner(text, XmlScanner::Mode::kDocument);
  std::optional<Element> found;
  bool awaiting_end = false;
  Tag tag;
  while (scanner.next(tag)) {
    if (tag.depth == 0 && !tag.closing) {
      if (!is_envelope_element(tag, "Envelope")) return Found::kMissing;
    } else if (tag.depth == 1 && !tag.closing) {
      if (phase == kBeforeHeader && is_envelope_element(tag, "Header"))
        phase = tag.empty ? kPastHeader : kInHeader;
      else if (is_envelope_element(tag, "Body"))
        phase = kPastHeader;
    } else if (tag.depth == 1 && phase == kInHeader) {
      phase = kPastHeader;
    } else if (tag.depth == 2 && phase == kInHeader) {
      if (awaiting_end && tag.closing) {
        found->end = tag;
        awaiting_end = false;
      } else if (!found && !tag.closing && tag.ns == ns && tag.qname == qname) {
        found = Element{tag, std::nullopt};
        awaiting_end = !tag.empty;
      }
    }
  }
  if (!scanner.complete()) return Found::kUnscannable;
  if (!found) return Found::kMissing;
  out = *found;
  return Found::kYes;
}

struct BodyElements {
  Element body;                  // the first element inside SOAP Body
  std::optional<Element> input;  // its first child of the input name
};

// The body element the reader takes (the first child of the first SOAP
// Body) and, among its own children only, the first one whose local name
// is input_local, as the reader's input-element test sees it.
Found find_body_elements(std::string_view text, std::string_view input_local,
                         BodyElements &out) {
  enum { kBeforeBody, kInBody, kInElement, kDone } phase = kBeforeBody;
  XmlScanner scanner(text, XmlScanner::Mode::kDocument);
  std::optional<Element> body, input;
  bool input_open = false;
  Tag tag;
  while (scanner.next(tag)) {
    if (tag.depth == 0 && !tag.closing) {
      if (!is_envelope_element(tag, "Envelope")) return Found::kMissing;
      continue;
    }
    switch (phase) {
      case kBeforeBody:
        if (tag.depth == 1 && !tag.closing && is_envelope_element(tag, "Body"))
          phase = tag.empty ? kDone : kInBody;
        break;
      case kInBody:
        if (tag.depth == 2 && !tag.closing) {
          body = Element{tag, std::nullopt};
          phase = tag.empty ? kDone : kInElement;
        } else if (tag.depth == 1) {
          phase = kDone;
        }
        break;
      case kInElement:
        if (tag.depth == 3 && !tag.closing && !input &&
            tag.local() == input_local) {
          input = Element{tag, std::nullopt};
          input_open = !tag.empty;
        } else if (tag.depth == 3 && tag.closing && input_open) {
          input->end = tag;
          input_open = false;
        } else if (tag.depth == 2 && tag.closing) {
          body->end = tag;
          phase = kDone;
        }
        break;
      case kDone:
        break;
    }
  }
  if (!scanner.complete()) return Found::kUnscannable;
  if (!body) return Found::kMissing;
  out.body = *body;
  out.input = input;
  return Found::kYes;
}

// ---- Building the new text ----

// The pieces joined into one new text: exactly one allocation of the final
// size.  Null when memory runs out (nothing queued).
char *join(std::initializer_list<std::string_view> pieces) {
  size_t size = 1;
  for (std::string_view piece : pieces) size += piece.size();
  char *out = static_cast<char *>(OPENSSL_malloc(size));
  if (out == nullptr) return nullptr;
  char *at = out;
  for (std::string_view piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  *at = '\0';
  return out;
}

void replace_text(SoapMessage *message, char *text) {
  OPENSSL_free(message->xml);
  message->xml = text;
}

// The namespace the message's header elements are in, as the reader found
// it; a record without one has its dialect's first namespace.
const char *message_namespace(const SoapMessage *message) {
  if (message->xmlns != nullptr) return message->xmlns;
  return message->rpc_encoded ? SOAP_NS_KAVO : SOAP_NS_TVN_1;
}

void add_tag_data(const char *before, std::string_view name,
                  const char *after) {
  std::string data = before;
  data.append(name);
  data += after;
  ERR_add_error_data(1, data.c_str());
}

// The seal marker of the message's dialect.  It declares the message's own
// namespace so that the reader, which counts only header elements of that
// namespace, sees it when the message is read again.
std::string seal_marker(const SoapMessage *message, const char *legacy_name,
                        const char *newer_name) {
  bool legacy = message->rpc_encoded != 0;
  std::string marker = "<";
  marker += legacy ? "kavo:" : "tvn:";
  marker += legacy ? legacy_name : newer_name;
  marker += legacy ? " xmlns:kavo=\"" : " xmlns:tvn=\"";
  marker += kavo::soap::xml_escape(message_namespace(message), true);
  marker += "\"/>";
  return marker;
}

int set_seal_done(SoapMessage *message, int &flag, const char *legacy_name,
                  const char *newer_name) {
  if (flag) return 1;
  std::string marker = seal_marker(message, legacy_name, newer_name);
  if (!insertXmlSegmentBeforeTag(message, marker.c_str(),
                                 message->user_id_tag_with_prefix))
    return 0;
  flag = 1;
  return 1;
}

// ---- Acknowledgement ----

bool copy_text(char *&to, const char *from) {
  if (from == nullptr) return true;
  to = UTIL_strdup(from);
  return to != nullptr;
}

// The acknowledgement's text from the request's text and the located body.
char *acknowledgement_text(std::string_view text, bool legacy,
                           std::string_view qname, const BodyElements &found) {
  constexpr std::string_view kSuffix = "Response";
  const Tag &start = found.body.start;
  std::string_view output = legacy ? "<cargo/>" : "<response/>";
  std::string closing = "</" + std::string(qname) + std::string(kSuffix);
  std::string_view head = text.substr(0, start.name_end);

  if (!found.body.end) {
    // An empty body element gets a start tag, the output and an end tag.
    size_t slash = start.end - 2;
    return join({head, kSuffix,
                 text.substr(start.name_end, slash - start.name_end), ">",
                 output, closing, ">", text.substr(start.end)});
  }
  const Tag &end = *found.body.end;
  std::string_view tail = text.substr(end.name_end);
  if (!legacy || !found.input) {
    return join({head, kSuffix,
                 text.substr(start.name_end, end.begin - start.name_end),
                 output, closing, tail});
  }
  // The legacy input element becomes its echo, prefix and attributes kept.
  const Element &input = *found.input;
  std::string open_echo = "<";
  open_echo.append(input.start.prefix()).append("inquiry");
  std::string_view before_input =
      text.substr(start.name_end, input.start.begin - start.name_end);
  if (!input.end) {
    return join(
        {head, kSuffix, before_input, open_echo,
         text.substr(input.start.name_end, end.begin - input.start.name_end),
         output, closing, tail});
  }
  std::string close_echo = "</" + std::string(input.start.prefix()) + "inquiry";
  return join(
      {head, kSuffix, before_input, open_echo,
       text.substr(input.start.name_end,
                   input.end->begin - input.start.name_end),
       close_echo,
       text.substr(input.end->name_end, end.begin - input.end->name_end),
       output, closing, tail});
}

// The acknowledgement's record: the request's header fields and seal
// state, the new text.
kavo::SoapPtr acknowledgement_record(const SoapMessage *request,
                                     bool input_found) {
  kavo::SoapPtr ack(SOAPM_new(request->rpc_encoded));
  if (!ack) return nullptr;
  SoapMessage *m = ack.get();
  m->type = SOAPM_TYPE_RESPONSE;
  if (!copy_text(m->sender, request->sender) ||
      !copy_text(m->receiver, request->receiver) ||
      !copy_text(m->user_id, request->user_id) ||
      !copy_text(m->query_id, request->query_id) ||
      !copy_text(m->query_name, request->query_name) ||
      !copy_text(m->issue, request->issue))
    return nullptr;
  m->async = request->async;
  m->encrypt = request->encrypt;
  m->encrypted = request->encrypted;
  m->encryptedCert = request->encryptedCert;
  if (request->user_seal_cert != nullptr) {
    m->user_seal_cert = X509_dup(request->user_seal_cert);
    if (m->user_seal_cert == nullptr)
      return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT,
                                         SOAPM_R_MALLOC_FAILURE));
  }
  if (request->user_id_tag_with_prefix != nullptr) {
    OPENSSL_free(m->user_id_tag_with_prefix);
    m->user_id_tag_with_prefix = nullptr;
    if (!copy_text(m->user_id_tag_with_prefix,
                   request->user_id_tag_with_prefix))
      return nullptr;
  }
  m->body_qname = join({request->body_qname, "Response"});
  if (m->body_qname == nullptr)
    return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT,
                                       SOAPM_R_MALLOC_FAILURE));
  // The text keeps the request's header namespace, and the seal markers
  // must declare it.
  m->xmlns = request->xmlns;
  m->response_contains_input_request = input_found ? 1 : 0;
  return ack;
}

}  // namespace

extern "C" {

size_t SOAPR_bytesBeforeBeginTag(const char *xml,
                                 const char *qualified_tag_name) {
  KAVO_REQUIRE("SOAPR_bytesBeforeBeginTag", xml != nullptr);
  KAVO_REQUIRE("SOAPR_bytesBeforeBeginTag", qualified_tag_name != nullptr);
  std::string_view text(xml);
  XmlScanner scanner(text, XmlScanner::Mode::kFragment);
  Tag tag;
  while (scanner.next(tag))
    if (!tag.closing && tag.qname == qualified_tag_name) return tag.begin;
  return text.size();
}

size_t bytesBeforeEndTag(const char *xml, const char *qualified_tag_name,
                         int inside) {
  KAVO_REQUIRE("bytesBeforeEndTag", xml != nullptr);
  KAVO_REQUIRE("bytesBeforeEndTag", qualified_tag_name != nullptr);
  std::string_view text(xml);
  XmlScanner scanner(text, XmlScanner::Mode::kFragment);
  long depth = inside ? 1 : 0;
  Tag tag;
  while (scanner.next(tag)) {
    if (tag.qname != qualified_tag_name) continue;
    if (tag.closing) {
      if (depth == 1) return tag.begin;
      --depth;
    } else if (tag.empty) {
      // An empty element has no end tag.
      if (depth == 0) return text.size();
    } else {
      ++depth;
    }
  }
  return text.size();
}

int insertXmlSegmentBeforeTag(SoapMessage *message, const char *segment,
                              const char *qualified_tag_name) {
  KAVO_REQUIRE("insertXmlSegmentBeforeTag", message != nullptr);
  KAVO_REQUIRE("insertXmlSegmentBeforeTag", message->xml != nullptr);
  KAVO_REQUIRE("insertXmlSegmentBeforeTag",
               message->user_id_tag_with_prefix != nullptr);
  KAVO_REQUIRE("insertXmlSegmentBeforeTag", segment != nullptr);
  KAVO_REQUIRE("insertXmlSegmentBeforeTag", qualified_tag_name != nullptr);
  std::string_view text(message->xml);
  Element element;
  switch (find_header_element(text, message_namespace(message),
                              qualified_tag_name, element)) {
    case Found::kYes:
      break;
    case Found::kMissing:
      SOAPRerr(SOAPR_F_INSERT_XML_SEGMENT_BEFORE_TAG,
               SOAPR_R_CANNOT_INSERT_XML_SEGMENT);
      add_tag_data("Tag '", qualified_tag_name, "' is missing");
      return 0;
    case Found::kUnscannable:
      SOAPRerr(SOAPR_F_INSERT_XML_SEGMENT_BEFORE_TAG,
               SOAPR_R_CANNOT_INSERT_XML_SEGMENT);
      add_tag_data("Tag '", qualified_tag_name,
                   "' cannot be located in the message text");
      return 0;
  }
  char *edited = join({text.substr(0, element.start.begin), segment,
                       text.substr(element.start.begin)});
  if (edited == nullptr)
    return KAVO_FAIL(0, SOAPRerr(SOAPR_F_INSERT_XML_SEGMENT_BEFORE_TAG,
                                 SOAPR_R_MALLOC_FAILURE));
  replace_text(message, edited);
  return 1;
}

int SOAPM_setUserSealDone(SoapMessage *message) {
  KAVO_REQUIRE("SOAPM_setUserSealDone", message != nullptr);
  KAVO_REQUIRE("SOAPM_setUserSealDone",
               message->user_id_tag_with_prefix != nullptr);
  return set_seal_done(message, message->encryptedCert, "concealed_by_cert",
                       "encryptedCert");
}

int SOAPM_setGlobalSealDone(SoapMessage *message) {
  KAVO_REQUIRE("SOAPM_setGlobalSealDone", message != nullptr);
  KAVO_REQUIRE("SOAPM_setGlobalSealDone",
               message->user_id_tag_with_prefix != nullptr);
  return set_seal_done(message, message->encrypted, "concealed", "encrypted");
}

int SOAPM_replaceConsumer(SoapMessage *message, const char *new_consumer) {
  KAVO_REQUIRE("SOAPM_replaceConsumer", message != nullptr);
  KAVO_REQUIRE("SOAPM_replaceConsumer", message->xml != nullptr);
  KAVO_REQUIRE("SOAPM_replaceConsumer",
               message->consumer_tag_with_prefix != nullptr);
  KAVO_REQUIRE("SOAPM_replaceConsumer", new_consumer != nullptr);
  std::string_view text(message->xml);
  std::string_view tag_name(message->consumer_tag_with_prefix);
  Element element;
  switch (find_header_element(text, message_namespace(message), tag_name,
                              element)) {
    case Found::kYes:
      break;
    case Found::kMissing:
      SOAPRerr(SOAPR_F_REPLACE_CONSUMER, SOAPR_R_CANNOT_FIND_CONSUMER);
      add_tag_data("Tag '", tag_name, "' is missing");
      return 0;
    case Found::kUnscannable:
      SOAPRerr(SOAPR_F_REPLACE_CONSUMER, SOAPR_R_CANNOT_FIND_CONSUMER);
      add_tag_data("Tag '", tag_name,
                   "' cannot be located in the message text");
      return 0;
  }
  if (!element.end) {  // an empty element has no content to replace
    SOAPRerr(SOAPR_F_REPLACE_CONSUMER, SOAPR_R_CANNOT_FIND_CONSUMER);
    return 0;
  }
  // The whole content goes: text hidden behind a comment or CDATA section
  // must not survive next to the new name.
  std::string value = kavo::soap::xml_escape(new_consumer);
  char *edited = join({text.substr(0, element.start.end), value,
                       text.substr(element.end->begin)});
  if (edited == nullptr)
    return KAVO_FAIL(0,
                     SOAPRerr(SOAPR_F_REPLACE_CONSUMER, ERR_R_MALLOC_FAILURE));
  replace_text(message, edited);
  return 1;
}

SoapMessage *SOAPM_createAsyncAcknowledgement(const SoapMessage *request) {
  KAVO_REQUIRE("SOAPM_createAsyncAcknowledgement", request != nullptr);
  KAVO_REQUIRE("SOAPM_createAsyncAcknowledgement", request->xml != nullptr);
  if (request->type != SOAPM_TYPE_REQUEST)
    return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT,
                                       SOAPM_R_QUERY_HAS_INVALID_TYPE));
  bool legacy = request->rpc_encoded != 0;
  std::string_view text(request->xml);
  BodyElements found;
  if (request->body_qname == nullptr ||
      find_body_elements(text, legacy ? "cargo" : "request", found) !=
          Found::kYes ||
      found.body.start.qname != request->body_qname)
    return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT,
                                       SOAPM_R_INTERNAL_ERROR));
  kavo::SoapPtr ack = acknowledgement_record(request, found.input.has_value());
  if (!ack) return nullptr;
  ack->xml = acknowledgement_text(text, legacy, request->body_qname, found);
  if (ack->xml == nullptr)
    return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_CREATE_ASYNC_ACKNOWLEDGEMENT,
                                       SOAPM_R_MALLOC_FAILURE));
  return ack.release();
}

}  // extern "C"
