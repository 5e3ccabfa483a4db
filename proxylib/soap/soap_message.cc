/*
 * Creates, fills, compares, prints and frees the SOAP message record; parsing is handed on to the
 * reader. Callers hold a pointer to the public struct, which is the front of a larger private
 * store that also remembers one block of array items. A record therefore has to come from
 * SOAPM_new and go back through SOAPM_free. The block arrives through adopt_item_block, and its
 * address range later tells the freeing code which list items are allocations of their own.
 * Setters and checks work on the fields alone and leave the XML text as it is.
 */
#include "proxylib/soap/soap_message.h"

#include <strings.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <openssl/crypto.h>

#include "core/check.h"
#include "core/utilities.h"
#include "proxylib/soap/soap_reader.h"

#ifndef KAVO_SOAP_NS_HOST_KAVO
// Fallback used only when the build defines no host. The macro is pasted between two string
// literals below, so it must expand to a string literal itself.
#define KAVO_SOAP_NS_HOST_KAVO "kavo.example.org"
#endif
#ifndef KAVO_SOAP_NS_HOST_TVN_1
#define KAVO_SOAP_NS_HOST_TVN_1 "tuvan.example.org"
#endif
#ifndef KAVO_SOAP_NS_HOST_TVN_2
#define KAVO_SOAP_NS_HOST_TVN_2 "tuvan.example.net"
#endif
#ifndef KAVO_SOAP_NS_HOST_TVN_3
#define KAVO_SOAP_NS_HOST_TVN_3 "tuvan.example.com"
#endif

extern "C" {
const char SOAP_NS_KAVO[] = "http://" KAVO_SOAP_NS_HOST_KAVO "/xsd/kavo.xsd";
const char SOAP_NS_TVN_1[] = "http://" KAVO_SOAP_NS_HOST_TVN_1 "/xsd/tuvan.xsd";
const char SOAP_NS_TVN_2[] = "http://" KAVO_SOAP_NS_HOST_TVN_2 "/xsd/tuvan.xsd";
const char SOAP_NS_TVN_3[] = "http://" KAVO_SOAP_NS_HOST_TVN_3 "/xsd/tuvan.xsd";
}

namespace {

constexpr char kLegacyUserIdTag[] = "kavo:personcode";
constexpr char kNewerUserIdTag[] = "tvn:userId";
// The dot is part of the prefix, so a match can only begin where the method part begins.
constexpr std::string_view kLegacyMethodPrefix = ".legacy";

void free_text(char *&text) {
  OPENSSL_free(text);
  text = nullptr;
}

// What SOAPM_new allocates: the public record, then what only this module
// sees.  The record comes first, so a SoapMessage pointer is a pointer to
// its store.
struct SoapMessageStore {
  SoapMessage message;
  // The items of an array body that was read: one allocation for them all.
  char *item_block;
  size_t item_block_size;
};
// These two checks are what make the cast in store_of valid: a standard-layout struct shares its
// address with its first member. A member placed before `message` stops the build here.
static_assert(std::is_standard_layout_v<SoapMessageStore>);
static_assert(offsetof(SoapMessageStore, message) == 0);

// Valid only for records made by SOAPM_new; a SoapMessage declared on its own has no store around
// it, and reading item_block would run past its end.
SoapMessageStore *store_of(SoapMessage *message) {
  return reinterpret_cast<SoapMessageStore *>(message);
}

// Addresses are compared as integers because ordering pointers from different allocations is not
// defined by the language. Subtracting after the `at >= start` test cannot wrap and avoids
// computing an end address. With a block at 0x1000 of size 6, 0x1005 is inside and 0x1006 is not.
bool in_block(const char *item, const SoapMessageStore &store) {
  auto at = reinterpret_cast<uintptr_t>(item);
  auto start = reinterpret_cast<uintptr_t>(store.item_block);
  return store.item_block != nullptr && at >= start &&
         at - start < store.item_block_size;
}

// The list and the items that are allocations of their own; those in the
// block go with the block.
void free_items(const SoapMessageStore &store) {
  STACK_OF(OPENSSL_STRING) *items = store.message.string_array;
  // A record without a list needs no special case: OpenSSL reports -1 items for a null stack, so
  // the loop is skipped, and freeing a null stack does nothing.
  for (int i = 0; i < sk_OPENSSL_STRING_num(items); ++i) {
    char *item = sk_OPENSSL_STRING_value(items, i);
    if (!in_block(item, store)) OPENSSL_free(item);
  }
  sk_OPENSSL_STRING_free(items);
}

// Two absent texts are equal; an absent one never equals a present one.
bool same_text(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

const char *shown(const char *text) { return text ? text : "(null)"; }

// Replaces a field with a copy of the value; false when the copy failed
// (the field is then absent, UTIL_strdup has queued the reason).
bool replace_text(char *&field, const char *value) {
  // The old text goes before the copy is made, so `value` must not point into the field being
  // replaced.
  free_text(field);
  field = UTIL_strdup(value);
  return field != nullptr;
}

}  // namespace

extern "C" {

SoapMessage *SOAPM_new(int rpc_encoded) {
  // Zeroed memory gives a new record null texts, no list, no block and type SOAPM_TYPE_UNKNOWN, so
  // SOAPM_free can take it at any stage of filling.
  auto *store =
      static_cast<SoapMessageStore *>(OPENSSL_zalloc(sizeof(SoapMessageStore)));
  if (store == nullptr)
    return KAVO_FAIL(nullptr,
                     SOAPMerr(SOAPM_F_SOAPM_NEW, SOAPM_R_MALLOC_FAILURE));
  SoapMessage *message = &store->message;
  message->rpc_encoded = rpc_encoded;
  // The dialect's usual tag name is the starting value, so a record that was not read from a text
  // has one too.
  message->user_id_tag_with_prefix =
      UTIL_strdup(rpc_encoded ? kLegacyUserIdTag : kNewerUserIdTag);
  if (message->user_id_tag_with_prefix == nullptr) {
    // Nothing else has been allocated yet, so releasing the store alone is enough.
    OPENSSL_free(store);
    return nullptr;
  }
  return message;
}

void SOAPM_free(SoapMessage *message) {
  if (message == nullptr) return;
  // Each owned text field has to be in this list, or it leaks; a new one must be added here.
  // `xmlns` is left out because it points to a constant. Fields still null are harmless to
  // OPENSSL_free.
  for (char **text :
       {&message->sender, &message->receiver, &message->user_id,
        &message->query_id, &message->query_name, &message->issue,
        &message->encode, &message->body_qname, &message->value,
        &message->faultcode, &message->faultstring, &message->faultactor,
        &message->detail, &message->user_id_tag_with_prefix,
        &message->consumer_tag_with_prefix, &message->xml})
    OPENSSL_free(*text);
  X509_free(message->user_seal_cert);
  SoapMessageStore *store = store_of(message);
  free_items(*store);
  OPENSSL_free(store->item_block);
  // Frees the public record as well, since it is the store's first member.
  OPENSSL_free(store);
}

SoapMessage *SOAPM_newFromXml(const char *data, size_t size) {
  return SOAPR_createFromXml(data, size);
}

int SOAPM_isRequest(const SoapMessage *message) {
  return message->type == SOAPM_TYPE_REQUEST;
}

int SOAPM_isResponse(const SoapMessage *message) {
  return message->type == SOAPM_TYPE_RESPONSE;
}

int SOAPM_isFault(const SoapMessage *message) {
  return message->type == SOAPM_TYPE_FAULT;
}

int SOAPM_isRpcEncoded(const SoapMessage *message) {
  return message->rpc_encoded != 0;
}

// Absence is a null pointer, so an empty encoding text still counts as present.
int SOAPM_hasEncode(const SoapMessage *message) {
  return message->encode != nullptr;
}

size_t SOAPM_queryNameWithoutVersionLength(const SoapMessage *message) {
  KAVO_REQUIRE("SOAPM_queryNameWithoutVersionLength",
               message != nullptr && message->receiver != nullptr &&
                   message->query_name != nullptr);
  std::string_view name(message->query_name);
  // A query name shorter than the producer name has no method part to
  // search; find() past the end gives npos.
  size_t dot = name.find('.', std::strlen(message->receiver) + 1);
  return dot == std::string_view::npos ? name.size() : dot;
}

int SOAPM_isLegacyRequest(const SoapMessage *request) {
  KAVO_REQUIRE("SOAPM_isLegacyRequest", request != nullptr &&
                                            request->receiver != nullptr &&
                                            request->query_name != nullptr);
  if (!SOAPM_isRequest(request)) return 0;
  std::string_view name(request->query_name);
  size_t producer = std::strlen(request->receiver);
  // Keeps the comparison below inside the name. For receiver "abc" at least 3 + 7 = 10 characters
  // are needed: "abc.legacy" just passes, "abc.get" gives 0.
  if (name.size() < producer + kLegacyMethodPrefix.size()) return 0;
  // Letter case is ignored, so "abc.Legacy1" matches too. Only the producer's length is used; its
  // text is not compared with the start of the name.
  return strncasecmp(name.data() + producer, kLegacyMethodPrefix.data(),
                     kLegacyMethodPrefix.size()) == 0;
}

int SOAPM_setHeaderFields(SoapMessage *message, const char *sender,
                          const char *receiver, const char *user_id,
                          const char *query_id, const char *query_name,
                          const char *issue) {
  struct Field {
    char **field;
    const char *value;
  };
  for (Field f :
       {Field{&message->sender, sender}, Field{&message->receiver, receiver},
        Field{&message->user_id, user_id}, Field{&message->query_id, query_id},
        Field{&message->query_name, query_name},
        Field{&message->issue, issue}}) {
    // A null argument keeps the present value, so this function cannot clear a field. After a
    // failure the fields handled earlier keep their new values.
    if (f.value != nullptr && !replace_text(*f.field, f.value)) return 0;
  }
  return 1;
}

int SOAPM_checkConsistency(const SoapMessage *request,
                           const SoapMessage *response) {
  KAVO_REQUIRE("SOAPM_checkConsistency",
               request != nullptr && response != nullptr);
  if (!SOAPM_isRequest(request))
    return KAVO_FAIL(0, SOAPMerr(SOAPM_F_SOAPM_CHECK_CONSISTENCY,
                                 SOAPM_R_QUERY_HAS_INVALID_TYPE));
  // A fault answers any request, so it is accepted before the header comparison, which it need not
  // satisfy.
  if (SOAPM_isFault(response)) return 1;
  if (!SOAPM_isResponse(response))
    return KAVO_FAIL(0, SOAPMerr(SOAPM_F_SOAPM_CHECK_CONSISTENCY,
                                 SOAPM_R_RESPONSE_HAS_INVALID_TYPE));
  // A field missing on both sides matches; one missing on a single side does not, even if the
  // other is an empty string.
  if (!same_text(request->sender, response->sender) ||
      !same_text(request->receiver, response->receiver) ||
      !same_text(request->user_id, response->user_id) ||
      !same_text(request->query_id, response->query_id) ||
      !same_text(request->query_name, response->query_name) ||
      !same_text(request->issue, response->issue))
    return KAVO_FAIL(0, SOAPMerr(SOAPM_F_SOAPM_CHECK_CONSISTENCY,
                                 SOAPM_R_HEADER_FIELDS_DO_NOT_MATCH));
  // The rule runs one way: an echo that was not asked for is accepted. The dialect only selects
  // which reason is queued.
  if (request->request_requires_output_request &&
      !response->response_contains_input_request)
    return KAVO_FAIL(0,
                     SOAPMerr(SOAPM_F_SOAPM_CHECK_CONSISTENCY,
                              request->rpc_encoded
                                  ? SOAPM_R_REQUIRED_INQUIRY_TAG_IS_MISSING
                                  : SOAPM_R_REQUIRED_REQUEST_TAG_IS_MISSING));
  return 1;
}

void SOAPM_dump(FILE *out, const SoapMessage *m) {
  KAVO_REQUIRE("SOAPM_dump", m != nullptr);
  // Indexed by `type`, so the order must follow the SOAPM_TYPE_* values 0 to 3.
  static const char *const kKinds[] = {"SOAP -- unknown message --\n",
                                       "SOAP request\n", "SOAP response\n",
                                       "SOAP fault\n"};
  // A type outside the table prints no heading, and the header fields still follow because only
  // SOAPM_TYPE_FAULT takes the other branch.
  if (m->type >= 0 && m->type <= SOAPM_TYPE_FAULT) fputs(kKinds[m->type], out);
  if (!SOAPM_isFault(m)) {
    fprintf(out, "\tconsumer      = '%s'\n", shown(m->sender));
    fprintf(out, "\tproducer      = '%s'\n", shown(m->receiver));
    fprintf(out, "\tuserId        = '%s'\n", shown(m->user_id));
    fprintf(out, "\tservice       = '%s'\n", shown(m->query_name));
    fprintf(out, "\tid            = '%s'\n", shown(m->query_id));
    fprintf(out, "\tissue         = '%s'\n", shown(m->issue));
    fprintf(out, "\tasync         = '%d'\n", m->async);
    fprintf(out, "\tencode        = '%s'\n", shown(m->encode));
    fprintf(out, "\tencrypted     = '%d'\n", m->encrypted);
    fprintf(out, "\tencryptedCert = '%d'\n", m->encryptedCert);
  } else {
    fprintf(out, "\tfaultcode     = '%s'\n", shown(m->faultcode));
    fprintf(out, "\tfaultstring   = '%s'\n", shown(m->faultstring));
    fprintf(out, "\tfaultactor    = '%s'\n", shown(m->faultactor));
    fprintf(out, "\tdetail        = '%s'\n", shown(m->detail));
  }
  fprintf(out, "\trequest_requires_output_request = '%d'\n",
          m->request_requires_output_request);
  fprintf(out, "\tresponse_contains_input_request = '%d'\n",
          m->response_contains_input_request);
  fprintf(out, "\trpc_encoded = '%d'\n", m->rpc_encoded);
  fprintf(out, "\txmlns = '%s'\n", shown(m->xmlns));
  if (m->string_array != nullptr) {
    fputs("\tstring_array = ", out);
    for (int i = 0; i < sk_OPENSSL_STRING_num(m->string_array); ++i)
      fprintf(out, "%s%s", i ? "," : "",
              sk_OPENSSL_STRING_value(m->string_array, i));
    fputc('\n', out);
  }
}

}  // extern "C"

namespace kavo::soapm {

bool adopt_item_block(SoapMessage *message, char *block, size_t size,
                      size_t count) {
  KAVO_REQUIRE("adopt_item_block",
               message != nullptr && message->string_array != nullptr &&
                   store_of(message)->item_block == nullptr);
  // With no block the size is forced to 0, so the check below reads nothing and the walk ends at
  // once.
  if (block == nullptr) size = 0;
  // The walk below stays inside the block: its last text ends in it.
  KAVO_REQUIRE("adopt_item_block", size == 0 || block[size - 1] == '\0');
  SoapMessageStore *store = store_of(message);
  // Ownership is recorded before the list is touched, so on either false return below SOAPM_free
  // still releases the block and the caller must not.
  store->item_block = block;
  store->item_block_size = size;
  STACK_OF(OPENSSL_STRING) *items = message->string_array;
  // OpenSSL stacks count in int; this test keeps the cast and the resulting total within range.
  // `count` only sizes the list, while the walk over `size` bytes decides how many items are
  // added.
  if (count > static_cast<size_t>(INT_MAX - sk_OPENSSL_STRING_num(items)) ||
      !sk_OPENSSL_STRING_reserve(items, static_cast<int>(count)))
    return false;
  // A failed push leaves a shorter list of items that are all in the
  // record's block, which the record frees as usual.
  for (char *item = block, *end = block + size; item != end;
       item += std::strlen(item) + 1)
    if (!sk_OPENSSL_STRING_push(items, item)) return false;
  return true;
}

}  // namespace kavo::soapm
