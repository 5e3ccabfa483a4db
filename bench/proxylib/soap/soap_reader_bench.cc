// Reader throughput in rounds alternated with its floor
// (bench/common/rounds.h): libxml2's SAX parser reading the same bytes
// with the same options and the same kind of error handler, taking the
// elements, their ends and their text and doing nothing with them but
// counting the elements: the least any reader built on it must do.  The floor's
// parser is made exactly as the SOAP reader makes its own, so that the only
// difference left is the SOAP reader's own work.  Goal: ratio (floor time /
// reader time) 0.7 or better.  Two shapes: a query whose input holds many
// records (the reader stops looking once it has found the input element) and a
// legacy array query (every item is examined and copied).
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <openssl/err.h>

#include <cstdlib>
#include <string>

#include "bench/common/rounds.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/startup.h"

namespace {

const std::string kEnv = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kEnc = "http://schemas.xmlsoap.org/soap/encoding/";

std::string records_query(size_t size) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<e:Envelope xmlns:e=\"" +
      kEnv + "\" xmlns:tvn=\"" + SOAP_NS_TVN_1 +
      "\"><e:Header><tvn:consumer>org"
      "</tvn:consumer><tvn:producer>demo</tvn:producer>"
      "<tvn:userId>EE37702211234</tvn:userId><tvn:id>q1</tvn:id>"
      "<tvn:service>demo.store.v1</tvn:service></e:Header>"
      "<e:Body><p:store xmlns:p=\"urn:demo\"><request>";
  for (int i = 0; text.size() < size; ++i)
    text += "<record><id>" + std::to_string(i) +
            "</id><name>K&#xf5;rts &amp; Co</name><note>plain text of the "
            "record</note></record>";
  return text + "</request></p:store></e:Body></e:Envelope>";
}

std::string array_query(size_t size) {
  std::string items;
  int count = 0;
  for (; items.size() < size; ++count)
    items += "<item>demo.method" + std::to_string(count) + "</item>";
  return "<e:Envelope xmlns:e=\"" + kEnv + "\" e:encodingStyle=\"" + kEnc +
         "\" xmlns:enc=\"" + kEnc +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:kavo=\"" +
         SOAP_NS_KAVO +
         "\"><e:Header><kavo:agency>org"
         "</kavo:agency><kavo:registry>demo</kavo:registry><kavo:personcode>"
         "EE37702211234</kavo:personcode><kavo:id>q1</kavo:id>"
         "<kavo:servicename>demo.legacyBatch</kavo:servicename></e:Header>"
         "<e:Body><p:legacyBatch xmlns:p=\"urn:demo\"><cargo xsi:type="
         "\"enc:Array\" enc:arrayType=\"xsd:string[" +
         std::to_string(count) + "]\">" + items +
         "</cargo></p:legacyBatch></e:Body></e:Envelope>";
}

const std::string &query(int shape, size_t size) {
  static std::string cache[2][2];
  std::string &text = cache[shape][size > 100000];
  if (text.empty()) text = shape ? array_query(size) : records_query(size);
  return text;
}

void ignore_error(void *, xmlErrorPtr) {}

void count_element(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *,
                   int, const xmlChar **, int, int, const xmlChar **) {
  ++*static_cast<int *>(ctx);
}

void ignore_end(void *, const xmlChar *, const xmlChar *, const xmlChar *) {}

void ignore_text(void *, const xmlChar *, int) {}

kavo::bench::Work floor_walk(const std::string &text, int calls) {
  for (int i = 0; i < calls; ++i) {
    xmlParserCtxtPtr parser =
        xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
    *parser->sax = xmlSAXHandler{};
    parser->sax->initialized = XML_SAX2_MAGIC;
    parser->sax->startElementNs = count_element;
    parser->sax->endElementNs = ignore_end;
    parser->sax->characters = ignore_text;
    parser->sax->serror = ignore_error;
    int elements = 0;
    parser->userData = &elements;
    xmlCtxtUseOptions(parser,
                      XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_HUGE);
    xmlParseDocument(parser);
    if (elements == 0) abort();
    xmlFreeParserCtxt(parser);
  }
  return {double(calls), 0};
}

kavo::bench::Work read_queries(const std::string &text, int calls) {
  for (int i = 0; i < calls; ++i) {
    SoapMessage *m = SOAPM_newFromXml(text.data(), text.size());
    if (m == nullptr) {
      fprintf(stderr, "query rejected\n");
      exit(1);
    }
    SOAPM_free(m);
  }
  return {double(calls), 0};
}

}  // namespace

int main() {
  // The heap as the programs keep it (the reader and its floor run under
  // it).
  UTIL_tuneHeap();
  xmlInitParser();
  ERR_load_SOAPR_strings();
  int rounds = kavo::bench::rounds_from_env(7);
  bool all = true;
  for (int shape : {0, 1})
    for (size_t size : {size_t(10) * 1024, size_t(1024) * 1024}) {
      const std::string &text = query(shape, size);
      int calls = size > 100000 ? 40 : 4000;
      kavo::bench::Goal goal;
      goal.min_ratio = 0.7;
      goal.by_cpu = true;
      goal.note = "floor: libxml2 SAX parser, same bytes and options";
      std::string name = std::string("SOAP reader, ") +
                         (shape ? "array" : "records") + " " +
                         std::to_string(size >> 10) + " KB";
      all &= kavo::bench::compare(
          name, rounds, [&] { return read_queries(text, calls); },
          [&] { return floor_walk(text, calls); }, goal);
    }
  return all ? 0 : 1;
}
