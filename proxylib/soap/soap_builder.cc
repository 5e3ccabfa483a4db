// SOAP messages built from the fixed templates of the two dialects.
#include "proxylib/soap/soap_builder.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <syslog.h>

#include "core/asn1_types.h"
#include "core/check.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/security/certs.h"

namespace kavo::soap {

namespace {

// The UTF-8 character at the start of text: its length in bytes (0 when the
// bytes there do not form one) and whether XML 1.0 can hold it.
struct Utf8Char {
  // Stays set for a well-formed character that XML forbids, so the caller can replace the whole
  // character and not each of its bytes.
  size_t length;
  bool allowed;
};

// The text must not be empty, since its first byte is read unchecked. Each later byte adds six
// bits: E2 82 AC starts with code 2, becomes 0x82 and ends as 0x20AC, which is above the smallest
// value, 0x800, that needs three bytes.
Utf8Char next_utf8_char(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t code, smallest;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so both fall
  // through to the failure below. The upper limit F4 for four bytes shuts out leads that could
  // only give codes above 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, smallest = 0x10000;
  } else {
    return {0, false};
  }
  // A character cut off at the end of the text is refused before the loop can read past it.
  if (text.size() < length) return {0, false};
  for (size_t i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0, false};
    code = code << 6 | (b & 0x3Fu);
  }
  // Overlong forms hide other characters and are not UTF-8.
  if (code < smallest || code > 0x10FFFF) return {0, false};
  // These are well-formed in bytes but not allowed, so the length is still returned. ED A0 80
  // gives 0xD800 and ends up as one "?", while a stray FF has length 0 and is replaced on its own.
  bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return {length, !surrogate && code != 0xFFFE && code != 0xFFFF};
}

}  // namespace

// Texts come from peers and from the error queue and need not be UTF-8; a
// single byte XML cannot hold makes the whole answer unreadable, so every
// such byte or character becomes '?'.
std::string xml_escape(std::string_view text, bool attribute) {
  // Pure ASCII without special characters needs just the reserved size; replacements such as
  // "&amp;" may make the text grow beyond it.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      Utf8Char u = next_utf8_char(text.substr(i));
      if (u.allowed)
        out.append(text.substr(i, u.length));
      else
        out += '?';
      // The loop adds one itself, so only the remaining bytes are skipped here. With length 0 the
      // loop moves on by a single byte and tries again from there.
      if (u.length > 0) i += u.length - 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // A double quote would end an attribute value, which attribute() puts between double
        // quotes; in element content it is harmless and stays as it is.
        out += attribute ? "&quot;" : "\"";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        break;
      default:
        // XML 1.0 cannot hold the other control characters, not even as
        // references; a peer's error text holding one would make the whole
        // answer unreadable.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

}  // namespace kavo::soap

namespace {

using kavo::soap::xml_escape;

using Text = kavo::OpenSSLPtr<char>;
using OctetStringPtr = kavo::Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr char kBodyOpen[] = "<SOAP-ENV:Body>";
constexpr char kClose[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Envelope openings: which namespaces each template declares.
enum class Opening { L1, L2, L3, L4, N1, N2 };

// Neither name nor value is escaped here. Callers pass fixed texts, or run a value that came from
// outside through xml_escape with attribute set to true first.
std::string attribute(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  out += value;
  out += "\"";
  return out;
}

// tvn_uri is read only for N1; the other openings ignore it. The declarations must cover every
// prefix that the header and body of the message use, or the result is not namespace-well-formed
// XML.
std::string envelope_open(Opening opening, const char *tvn_uri) {
  std::string out = "<SOAP-ENV:Envelope";
  switch (opening) {
    case Opening::L1:
    case Opening::L2:
    case Opening::L4:
      out += attribute("SOAP-ENV:encodingStyle", SOAP_NS_ENCODING);
      out += attribute("xmlns:SOAP-ENV", SOAP_NS_ENVELOPE);
      out += attribute("xmlns:xsd", SOAP_NS_XSD);
      out += attribute("xmlns:xsi", SOAP_NS_XSI);
      // L2 serves the answers with a header and no array, so it can do without SOAP-ENC. L4 serves
      // faults, whose detail holds a SOAP-ENC:string but no kavo element, so it keeps SOAP-ENC and
      // drops kavo.
      if (opening != Opening::L2)
        out += attribute("xmlns:SOAP-ENC", SOAP_NS_ENCODING);
      if (opening != Opening::L4) out += attribute("xmlns:kavo", SOAP_NS_KAVO);
      break;
    // Enough for the legacy adapter queries, whose body is one empty element without xsi:type.
    case Opening::L3:
      out += attribute("SOAP-ENV:encodingStyle", SOAP_NS_ENCODING);
      out += attribute("xmlns:SOAP-ENV", SOAP_NS_ENVELOPE);
      out += attribute("xmlns:kavo", SOAP_NS_KAVO);
      break;
    case Opening::N1:
      out += attribute("xmlns:SOAP-ENV", SOAP_NS_ENVELOPE);
      out += attribute("xmlns:tvn", xml_escape(tvn_uri, true));
      break;
    // Leaves out tvn because adapter_query declares it on the body element itself.
    case Opening::N2:
      out += attribute("xmlns:SOAP-ENV", SOAP_NS_ENVELOPE);
      break;
  }
  out += ">";
  return out;
}

// The dialect of one message: its prefix and the namespace it declares.
struct Dialect {
  // Chooses between the two forms throughout the builders: element names, xsi:type attributes and
  // the envelope opening.
  bool legacy;
  // May be the caller's own xmlns pointer, so it is good only while the message is being built.
  const char *uri;       // what a newer-dialect text declares for tvn
  // The record keeps this pointer without copying it, so dialect_of fills it with a fixed
  // namespace text or null and not with the caller's pointer.
  const char *constant;  // the record's xmlns

  const char *prefix() const { return legacy ? "kavo" : "tvn"; }
};

// The legacy dialect has one namespace, so xmlns is ignored when rpc_encoded is set.
Dialect dialect_of(int rpc_encoded, const char *xmlns) {
  if (rpc_encoded) return {true, SOAP_NS_KAVO, SOAP_NS_KAVO};
  // Without a parsed request there is no namespace to answer in: the
  // dialect's default.
  if (!xmlns) return {false, SOAP_NS_TVN_1, SOAP_NS_TVN_1};
  // Compares by content but returns the matching constant, which outlives the caller's string.
  for (const char *known : {SOAP_NS_TVN_1, SOAP_NS_TVN_2, SOAP_NS_TVN_3})
    if (strcmp(xmlns, known) == 0) return {false, known, known};
  // An unknown namespace is still answered in kind: the text declares it for tvn, while the
  // record's xmlns stays null.
  return {false, xmlns, nullptr};
}

// A simple element with a text value, typed in the legacy dialect.
std::string element(std::string_view name, std::string_view type,
                    std::string_view value) {
  // Only the value is escaped; name and type must be fixed texts. An empty type leaves out the
  // xsi:type attribute, which is how the newer dialect calls this.
  std::string out = "<";
  out += name;
  if (!type.empty()) out += attribute("xsi:type", type);
  out += ">";
  out += xml_escape(value);
  out += "</";
  out += name;
  out += ">";
  return out;
}

// The content is taken as finished XML and is not escaped. Pass it the result of element() or
// another wrap(), since escaping here would turn inner tags into text.
std::string wrap(std::string_view name, std::string_view content) {
  std::string out = "<";
  out += name;
  out += ">";
  out += content;
  out += "</";
  out += name;
  out += ">";
  return out;
}

// The attributes go in as given and must begin with a space, as the result of attribute() does.
std::string empty_element(std::string_view name, std::string_view attributes) {
  std::string element = "<";
  element.append(name).append(attributes).append("/>");
  return element;
}

// A std::string must not be made from a null pointer, so optional C strings pass through here.
std::string text_or_empty(const char *text) { return text ? text : ""; }

// The pointers are borrowed from the caller and must last until set_header has run. The service is
// a std::string because each builder that needs one joins it from two parts.
struct HeaderValues {
  const char *sender;
  const char *receiver;
  const char *user_id;
  const char *query_id;
  std::string service;
  const char *issue;
};

// The names and values are matched by position, so the three arrays must keep the same order and
// length. A null value still gives its element, with nothing inside: without an issue the newer
// dialect ends with an empty tvn:issue.
std::string header_block(const Dialect &d, const HeaderValues &h) {
  static constexpr const char *kLegacy[] = {
      "kavo:agency", "kavo:registry",    "kavo:personcode",
      "kavo:id",     "kavo:servicename", "kavo:casefile"};
  static constexpr const char *kNewer[] = {"tvn:consumer", "tvn:producer",
                                           "tvn:userId",   "tvn:id",
                                           "tvn:service",  "tvn:issue"};
  const std::string values[] = {text_or_empty(h.sender),
                                text_or_empty(h.receiver),
                                text_or_empty(h.user_id),
                                text_or_empty(h.query_id),
                                h.service,
                                text_or_empty(h.issue)};
  std::string out = "<SOAP-ENV:Header>";
  for (size_t i = 0; i < std::size(values); i++)
    out += d.legacy ? element(kLegacy[i], "xsd:string", values[i])
                    : element(kNewer[i], "", values[i]);
  out += "</SOAP-ENV:Header>";
  return out;
}

// Header and body must already be XML. An empty header leaves out the SOAP-ENV:Header element
// altogether.
std::string message_text(Opening opening, const Dialect &d,
                         const std::string &header, const std::string &body) {
  return kDeclaration + envelope_open(opening, d.uri) + header + kBodyOpen +
         body + kClose;
}

// The record of a built text; null with the failed copy's reason queued.
// An empty body_qname leaves the field absent (faults).
kavo::SoapPtr make_record(const Dialect &d, int type, const std::string &xml,
                          const std::string &body_qname) {
  // The owner frees a half-filled record on each early return below.
  kavo::SoapPtr message(SOAPM_new(d.legacy ? 1 : 0));
  if (!message) return nullptr;
  message->type = type;
  // Stored as a pointer, not copied; see Dialect for why it must be a constant.
  message->xmlns = d.constant;
  if (!body_qname.empty() &&
      !(message->body_qname = UTIL_strdup(body_qname.c_str())))
    return nullptr;
  message->xml = UTIL_strdup(xml.c_str());
  if (!message->xml) return nullptr;
  return message;
}

// For messages without a header block: the record still gets its service name, and the other
// header fields are passed as null.
bool set_query_name(SoapMessage *message, const std::string &name) {
  return SOAPM_setHeaderFields(message, nullptr, nullptr, nullptr, nullptr,
                               name.c_str(), nullptr) == 1;
}

// Gives the record the same values that header_block writes into the text, so both must be called
// with the same HeaderValues.
bool set_header(SoapMessage *message, const HeaderValues &h) {
  return SOAPM_setHeaderFields(message, h.sender, h.receiver, h.user_id,
                               h.query_id, h.service.c_str(), h.issue) == 1;
}

// Texts are built in std::string; running out of memory there is queued
// like a failed formatted text.
template <class Build>
SoapMessage *guarded(int library_is_soapm, int function, Build build,
                     kavo::err::Site at = {}) {
  // Exceptions must not leave the C functions that call this, so a failed allocation becomes a
  // queued error and a null result. Only std::bad_alloc is caught, so build must not throw
  // anything else. A null that build itself returns passes through, with nothing added to the
  // queue here.
  try {
    return build();
  } catch (const std::bad_alloc &) {
    if (library_is_soapm)
      ERR_SOAPM_error(function, SOAPM_R_MALLOC_FAILURE, at.file, at.line);
    else
      ERR_UTIL_error(function, UTIL_R_MALLOC_FAILURE, at.file, at.line);
    return nullptr;
  }
}

template <class Build>
SoapMessage *text_built(Build build) {
  // The first argument, 0, puts the error under the UTIL library instead of SOAPM.
  return guarded(0, UTIL_F_UTIL_VSPRINTF, build);
}

// ---- Meta answers ----

struct MetaKind {
  // Used for the response element as well as the service name: "getMethods" gives
  // "tvn:getMethodsResponse" and a service ending in ".getMethods".
  const char *word;              // K
  const char *legacy_item_type;  // the legacy array's element type
};

// Indexed directly by the SOAPM_META_ kind, so the rows must stay in the order of those values. A
// new kind also needs a case in meta_item, unless its entries are plain strings.
constexpr MetaKind kMetaKinds[] = {
    {"listProducers", "SOAP-ENC:Struct"},
    {"listConsumers", "SOAP-ENC:Struct"},
    {"listGroups", "SOAP-ENC:Struct"},
    {"getProducerData", "SOAP-ENC:Struct"},
    {"getConsumerData", "SOAP-ENC:Struct"},
    {"getGroupData", "SOAP-ENC:Struct"},
    {"getProducerACL", "SOAP-ENC:Struct"},
    {"getServiceACL", "SOAP-ENC:Struct"},
    {"allowedMethods", "xsd:string"},
    {"getMethods", "xsd:string"},
};
// Kinds from this one on carry a header block and require its values. The split is a plain
// comparison, so kinds without a header must have lower numbers.
constexpr int kFirstKindWithHeader = SOAPM_META_GET_PRODUCER_ACL;

// One item: children (name, value) in order, or the text itself.
class ItemWriter {
 public:
  explicit ItemWriter(bool legacy) : legacy_(legacy) {}
  // Returns the writer so that calls can be chained; the children appear in the order of the
  // calls.
  ItemWriter &child(std::string_view name, std::string_view value) {
    children_ += element(name, legacy_ ? "xsd:string" : "", value);
    return *this;
  }
  std::string item() const { return wrap("item", children_); }
  // Stands apart from the collected children, which it neither reads nor changes.
  std::string text_item(std::string_view text) const {
    return element("item", legacy_ ? "xsd:string" : "", text);
  }

 private:
  bool legacy_;
  std::string children_;
};

// A null or empty description falls back to the name, so "abc" gives "[abc]"; if the name is
// missing too, the result is "[]".
std::string bracketed_if_empty(const char *description, const char *name) {
  if (description && *description) return description;
  std::string bracketed = "[";
  bracketed.append(text_or_empty(name)).append("]");
  return bracketed;
}

// The item of one list entry; an empty optional skips it.
std::optional<std::string> meta_item(const Dialect &d, int kind, void *entry) {
  // The entry arrives untyped and is cast according to kind alone. A list holding another type
  // than the kind expects would be read as the wrong structure.
  ItemWriter w(d.legacy);
  switch (kind) {
    case SOAPM_META_LIST_PRODUCERS:
    case SOAPM_META_LIST_CONSUMERS: {
      const auto *org = static_cast<const PINFO *>(entry);
      const char *name = PINFO_peekShortName(org);
      return w.child("name", text_or_empty(name))
          .child("description",
                 bracketed_if_empty(PINFO_peekLongName(org), name))
          .item();
    }
    case SOAPM_META_LIST_GROUPS: {
      const auto *group = static_cast<const GINFO *>(entry);
      const char *name = GINFO_peekName(group);
      return w.child("name", text_or_empty(name))
          .child("description", bracketed_if_empty(GINFO_peekDesc(group), name))
          .item();
    }
    case SOAPM_META_GET_PRODUCER_DATA:
    case SOAPM_META_GET_CONSUMER_DATA: {
      auto *cert = static_cast<X509 *>(entry);
      Text hash(CERT_hex_digest(cert, EVP_sha1()));
      // A certificate whose digest fails is logged and skipped, and the rest of the answer is
      // still built.
      if (!hash)
        return LOG_line(LOG_ALERT,
                        "Cannot calculate producer/consumer certificate hash"),
               std::nullopt;
      // A certificate may lack this identifier; the ski element is then written empty.
      OctetStringPtr ski(CERT_getSubjectKeyId(cert));
      std::string ski_text;
      if (ski) {
        Text hex(UTIL_digest_hex_encode(ASN1_STRING_get0_data(ski.get()),
                                        ASN1_STRING_length(ski.get())));
        // Unlike a failed digest, this drops the whole answer: guarded() catches the exception and
        // queues the error.
        if (!hex) throw std::bad_alloc();
        ski_text = hex.get();
      }
      // The two dialects spell this name with different case, and XML names are case-sensitive.
      return w.child(d.legacy ? "certhash" : "certHash", hash.get())
          .child("ski", ski_text)
          .item();
    }
    case SOAPM_META_GET_GROUP_DATA:
      return w
          .child("name", text_or_empty(
                             PINFO_peekShortName(static_cast<PINFO *>(entry))))
          .item();
    case SOAPM_META_GET_PRODUCER_ACL:
    case SOAPM_META_GET_SERVICE_ACL: {
      const auto *ace = static_cast<const SoapMessageAce *>(entry);
      // Only the producer-wide list names the service of each entry. The child is added to the
      // same writer, so it comes before the party and its type.
      if (kind == SOAPM_META_GET_PRODUCER_ACL)
        w.child(d.legacy ? "inquiry" : "service", text_or_empty(ace->query));
      return w.child(d.legacy ? "agency" : "party", text_or_empty(ace->client))
          .child(d.legacy ? "category" : "type",
                 SOAPM_partyTypeName(d.legacy, ace->type))
          .item();
    }
    default:  // allowedMethods, getMethods: the texts themselves
      // The kinds without a case of their own hold plain C strings, and build_meta has already
      // passed over null entries.
      return w.text_item(static_cast<const char *>(entry));
  }
}

// The newer dialect wraps the items in a plain response element and ignores count. The legacy one
// states the size in the array type, so two structures give "SOAP-ENC:Struct[2]", and count must
// equal the number of items in the text.
std::string meta_body(const Dialect &d, int kind, const std::string &items,
                      int count) {
  std::string name =
      std::string(d.prefix()) + ":" + kMetaKinds[kind].word + "Response";
  if (!d.legacy) return wrap(name, wrap("response", items));
  std::string array_type = std::string(kMetaKinds[kind].legacy_item_type) +
                           "[" + std::to_string(count) + "]";
  std::string cargo = "<cargo" + attribute("xsi:type", "SOAP-ENC:Array") +
                      attribute("SOAP-ENC:arrayType", array_type) +
                      attribute("SOAP-ENC:offset", "[0]") + ">" + items +
                      "</cargo>";
  return wrap(name, cargo);
}

SoapMessage *build_meta(const Dialect &d, int kind, const HeaderValues &h,
                        const OPENSSL_STACK *list) {
  std::string items;
  int count = 0;
  // Null entries and those meta_item declines are left out of the count as well, so a list of
  // three with one skipped is announced as two. An empty list gives an answer without items.
  for (int i = 0; i < OPENSSL_sk_num(list); i++) {
    void *entry = OPENSSL_sk_value(list, i);
    if (!entry) continue;
    std::optional<std::string> item = meta_item(d, kind, entry);
    if (!item) continue;
    items += *item;
    count++;
  }
  bool with_header = kind >= kFirstKindWithHeader;
  std::string text = message_text(d.legacy ? Opening::L1 : Opening::N1, d,
                                  with_header ? header_block(d, h) : "",
                                  meta_body(d, kind, items, count));
  kavo::SoapPtr message = make_record(
      d, SOAPM_TYPE_RESPONSE, text,
      std::string(d.prefix()) + ":" + kMetaKinds[kind].word + "Response");
  if (!message) return nullptr;
  // With a header the service is the one joined from receiver and word. Without one it is made of
  // prefix and word, for example "tvn.listProducers".
  bool named = with_header ? set_header(message.get(), h)
                           : set_query_name(message.get(),
                                            std::string(d.prefix()) + "." +
                                                kMetaKinds[kind].word);
  // Ownership goes to the caller on success; otherwise the record is freed as message goes out of
  // scope.
  return named ? message.release() : nullptr;
}

// Both asynchronous answers differ only in word. With "asyncNext" in the newer dialect the body
// element is "tvn:asyncNextResponse" and the record's service "tvn.asyncNext". A null value is
// written as an empty element.
SoapMessage *async_answer(int rpc_encoded, const char *xmlns, const char *word,
                          const char *value) {
  return text_built([&]() -> SoapMessage * {
    Dialect d = dialect_of(rpc_encoded, xmlns);
    std::string name = std::string(d.prefix()) + ":" + word + "Response";
    std::string body =
        d.legacy
            ? wrap(name, element("cargo", "xsd:string", text_or_empty(value)))
            : wrap(name, element("response", "", text_or_empty(value)));
    std::string text =
        message_text(d.legacy ? Opening::L1 : Opening::N1, d, "", body);
    kavo::SoapPtr message = make_record(d, SOAPM_TYPE_RESPONSE, text, name);
    if (!message ||
        !set_query_name(message.get(), std::string(d.prefix()) + "." + word))
      return nullptr;
    return message.release();
  });
}

// The answers with a header: log-only and state.
SoapMessage *header_answer(const Dialect &d, const HeaderValues &h,
                           const std::string &body_name,
                           const std::string &body) {
  // The same values go into the text here and into the record below, so the two agree.
  std::string text = message_text(d.legacy ? Opening::L2 : Opening::N1, d,
                                  header_block(d, h), body);
  kavo::SoapPtr message = make_record(d, SOAPM_TYPE_RESPONSE, text, body_name);
  if (!message || !set_header(message.get(), h)) return nullptr;
  return message.release();
}

SoapMessage *adapter_query(int rpc_encoded, const char *xmlns,
                           const char *word) {
  return text_built([&]() -> SoapMessage * {
    Dialect d = dialect_of(rpc_encoded, xmlns);
    std::string name = std::string(d.prefix()) + ":" + word;
    // The newer form declares tvn on the element, since the N2 opening does not. The namespace may
    // come from the caller, so it is escaped as an attribute value.
    std::string body =
        d.legacy ? empty_element(name, "")
                 : empty_element(
                       name, attribute("xmlns:tvn", xml_escape(d.uri, true)));
    std::string text =
        message_text(d.legacy ? Opening::L3 : Opening::N2, d, "", body);
    // Marked as a request, unlike the other messages built here, which are responses or faults.
    kavo::SoapPtr message = make_record(d, SOAPM_TYPE_REQUEST, text, name);
    if (!message ||
        !set_query_name(message.get(), std::string("system.") + word))
      return nullptr;
    return message.release();
  });
}

}  // namespace

extern "C" {

// The new entry holds its own copies of both texts, so the caller keeps its strings. Release it
// with SoapMessageAce_free.
SoapMessageAce *SoapMessageAce_new(const char *client, const char *query,
                                   int type) {
  KAVO_REQUIRE("SoapMessageAce_new", client && query);
  auto *ace =
      static_cast<SoapMessageAce *>(OPENSSL_zalloc(sizeof(SoapMessageAce)));
  if (!ace)
    return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_SOAP_MESSAGE_ACE_NEW,
                                       SOAPM_R_MALLOC_FAILURE));
  ace->type = type;
  ace->client = UTIL_strdup(client);
  // The query is copied only if the client was, so one test of query below covers both failures.
  ace->query = ace->client ? UTIL_strdup(query) : nullptr;
  if (!ace->query) {
    // The zeroed allocation leaves uncopied fields null, and OPENSSL_free accepts null, so a
    // partly filled entry can be released this way.
    SoapMessageAce_free(ace);
    return nullptr;
  }
  return ace;
}

void SoapMessageAce_free(SoapMessageAce *ace) {
  if (!ace) return;
  OPENSSL_free(ace->client);
  OPENSSL_free(ace->query);
  OPENSSL_free(ace);
}

// The type is an index into both tables: 1 gives "circle" in the legacy dialect and "group" in the
// newer one. A value outside 0 to 2 gets a fallback word, so the result is not null. The texts are
// static and must not be freed.
const char *SOAPM_partyTypeName(int rpc_encoded, int type) {
  static constexpr const char *kLegacy[] = {"agency", "circle", "secrecy"};
  static constexpr const char *kNewer[] = {"consumer", "group", "secure"};
  if (type < 0 || type > 2) return rpc_encoded ? "unrecognised" : "unknown";
  return rpc_encoded ? kLegacy[type] : kNewer[type];
}

SoapMessage *createMetaQueryResponse(int rpc_encoded, const char *xmlns,
                                     int kind, const char *sender,
                                     const char *receiver, const char *user_id,
                                     const char *query_id, const char *issue,
                                     const OPENSSL_STACK *array_items) {
  KAVO_REQUIRE("createMetaQueryResponse", array_items);
  // Checked before anything else uses kind, because it indexes kMetaKinds without further tests.
  if (kind < 0 || kind >= static_cast<int>(std::size(kMetaKinds)))
    return KAVO_FAIL(nullptr, SOAPMerr(SOAPM_F_CERATE_META_QUERY_RESPONSE_XML,
                                       SOAPM_R_INTERNAL_ERROR));
  // Issue is left out of the requirement: it may be null and then gives an empty element.
  if (kind >= kFirstKindWithHeader)
    KAVO_REQUIRE("createMetaQueryResponse",
                 sender && receiver && user_id && query_id);
  return guarded(
      1, SOAPM_F_CERATE_META_QUERY_RESPONSE_XML, [&]() -> SoapMessage * {
        Dialect d = dialect_of(rpc_encoded, xmlns);
        HeaderValues h{sender, receiver, user_id, query_id, "", issue};
        // Receiver may be null for the kinds without a header, so the service is joined only for
        // those that need it. A receiver "abc" asked for its methods gives "abc.getMethods".
        if (kind >= kFirstKindWithHeader)
          h.service = std::string(receiver) + "." + kMetaKinds[kind].word;
        return build_meta(d, kind, h, array_items);
      });
}

// Defines a typed front for one kind, so the compiler checks the list's element type before the
// cast drops it. The type named in each use must be the one meta_item casts to for that kind.
#define META_WITHOUT_HEADER(function, kind, type)                              \
  SoapMessage *function(int rpc_encoded, const char *xmlns,                    \
                        const STACK_OF(type) * list) {                         \
    return createMetaQueryResponse(                                            \
        rpc_encoded, xmlns, kind, nullptr, nullptr, nullptr, nullptr, nullptr, \
        reinterpret_cast<const OPENSSL_STACK *>(list));                        \
  }

META_WITHOUT_HEADER(SOAPM_createListProducersResponse,
                    SOAPM_META_LIST_PRODUCERS, PINFO)
META_WITHOUT_HEADER(SOAPM_createListConsumersResponse,
                    SOAPM_META_LIST_CONSUMERS, PINFO)
META_WITHOUT_HEADER(SOAPM_createListGroupsResponse, SOAPM_META_LIST_GROUPS,
                    GINFO)
META_WITHOUT_HEADER(SOAPM_createGetProducerDataResponse,
                    SOAPM_META_GET_PRODUCER_DATA, X509)
META_WITHOUT_HEADER(SOAPM_createGetConsumerDataResponse,
                    SOAPM_META_GET_CONSUMER_DATA, X509)
META_WITHOUT_HEADER(SOAPM_createGetGroupDataResponse, SOAPM_META_GET_GROUP_DATA,
                    PINFO)

#define META_WITH_HEADER(function, kind, type)                                \
  SoapMessage *function(int rpc_encoded, const char *xmlns,                   \
                        const char *sender, const char *receiver,             \
                        const char *user_id, const char *query_id,            \
                        const char *issue, const STACK_OF(type) * list) {     \
    return createMetaQueryResponse(                                           \
        rpc_encoded, xmlns, kind, sender, receiver, user_id, query_id, issue, \
        reinterpret_cast<const OPENSSL_STACK *>(list));                       \
  }

META_WITH_HEADER(SOAPM_createGetProducerACLResponse,
                 SOAPM_META_GET_PRODUCER_ACL, SoapMessageAce)
META_WITH_HEADER(SOAPM_createGetServiceACLResponse, SOAPM_META_GET_SERVICE_ACL,
                 SoapMessageAce)
META_WITH_HEADER(SOAPM_createAllowedMethodsResponse, SOAPM_META_ALLOWED_METHODS,
                 OPENSSL_STRING)
META_WITH_HEADER(SOAPM_createGetMethodsResponse, SOAPM_META_GET_METHODS,
                 OPENSSL_STRING)

SoapMessage *SOAPM_createAsyncNextResponse(int rpc_encoded, const char *xmlns,
                                           const char *value) {
  return async_answer(rpc_encoded, xmlns, "asyncNext", value);
}

SoapMessage *SOAPM_createAsyncLastResponse(int rpc_encoded, const char *xmlns,
                                           const char *value) {
  return async_answer(rpc_encoded, xmlns, "asyncLast", value);
}

SoapMessage *SOAPM_createLogOnlyResponse(int rpc_encoded, const char *xmlns,
                                         const char *sender,
                                         const char *receiver,
                                         const char *user_id,
                                         const char *query_id,
                                         const char *issue) {
  KAVO_REQUIRE("SOAPM_createLogOnlyResponse",
               sender && receiver && user_id && query_id);
  return text_built([&]() -> SoapMessage * {
    Dialect d = dialect_of(rpc_encoded, xmlns);
    // The service begins with the dialect's prefix, as in "tvn.logOnly", whereas the state answer
    // uses the receiver's name.
    HeaderValues h{sender,
                   receiver,
                   user_id,
                   query_id,
                   std::string(d.prefix()) + ".logOnly",
                   issue};
    std::string name = std::string(d.prefix()) + ":logOnlyResponse";
    return header_answer(d, h, name, empty_element(name, ""));
  });
}

SoapMessage *SOAPM_createGetStateResponse(int rpc_encoded, const char *xmlns,
                                          const char *sender,
                                          const char *receiver,
                                          const char *user_id,
                                          const char *query_id,
                                          const char *issue, int state) {
  KAVO_REQUIRE("SOAPM_createGetStateResponse",
               sender && receiver && user_id && query_id);
  return text_built([&]() -> SoapMessage * {
    Dialect d = dialect_of(rpc_encoded, xmlns);
    // The strings are only borrowed; the lambda runs before this function returns, so they remain
    // valid throughout.
    HeaderValues h{sender,
                   receiver,
                   user_id,
                   query_id,
                   std::string(receiver) + ".getState",
                   issue};
    std::string name = std::string(d.prefix()) + ":getStateResponse";
    std::string value = std::to_string(state);
    // The legacy cargo is typed xsd:int here, while the other single-value answers use xsd:string.
    std::string body = d.legacy ? wrap(name, element("cargo", "xsd:int", value))
                                : wrap(name, element("response", "", value));
    return header_answer(d, h, name, body);
  });
}

SoapMessage *SOAPM_createTestSystemRequest(int rpc_encoded, const char *xmlns) {
  return adapter_query(rpc_encoded, xmlns, "testSystem");
}

SoapMessage *SOAPM_createListMethodsRequest(int rpc_encoded,
                                            const char *xmlns) {
  return adapter_query(rpc_encoded, xmlns, "listMethods");
}

// The strings are plain text, not XML: element() escapes them for the message, while the record
// keeps them as given. An actor "a&b" is therefore "a&amp;b" in the XML and "a&b" in faultactor.
SoapMessage *SOAPM_createFault(int rpc_encoded, const char *xmlns,
                               const char *fault_code, const char *fault_string,
                               const char *actor, const char *detail) {
  KAVO_REQUIRE("SOAPM_createFault", fault_code && fault_string);
  return text_built([&]() -> SoapMessage * {
    Dialect d = dialect_of(rpc_encoded, xmlns);
    // All four fields are written even without an actor or detail, as empty elements. The detail
    // text sits in a child element whose name depends on the dialect.
    std::string fields =
        d.legacy
            ? element("faultcode", "xsd:QName", fault_code) +
                  element("faultstring", "xsd:string", fault_string) +
                  element("faultactor", "xsd:anyURI", text_or_empty(actor)) +
                  wrap("detail",
                       element("SOAP-ENC:string", "", text_or_empty(detail)))
            : element("faultcode", "", fault_code) +
                  element("faultstring", "", fault_string) +
                  element("faultactor", "", text_or_empty(actor)) +
                  wrap("detail",
                       element("tvn:faultDetail", "", text_or_empty(detail)));
    std::string text = message_text(d.legacy ? Opening::L4 : Opening::N1, d, "",
                                    wrap("SOAP-ENV:Fault", fields));
    // The empty name leaves body_qname absent, and no service name is set for a fault.
    kavo::SoapPtr message = make_record(d, SOAPM_TYPE_FAULT, text, "");
    if (!message) return nullptr;
    message->faultcode = UTIL_strdup(fault_code);
    message->faultstring = UTIL_strdup(fault_string);
    if (!message->faultcode || !message->faultstring) return nullptr;
    // A null actor or detail leaves the record's field unset, so a reader of the record can tell a
    // missing text from an empty one, which the XML does not show.
    if (actor && !(message->faultactor = UTIL_strdup(actor))) return nullptr;
    if (detail && !(message->detail = UTIL_strdup(detail))) return nullptr;
    return message.release();
  });
}

}  // extern "C"
