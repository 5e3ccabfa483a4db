// Reader throughput against its floor: libxml2's text reader walking the
// same bytes with the same options and doing nothing with the nodes.  The
// ratio floor time / reader time is the figure to watch (goal: 0.7 or
// better).  Two shapes: a query whose input holds many records (the reader
// stops looking once it has found the input element) and a legacy array
// query (every item is examined and copied).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <openssl/err.h>

#include <cstdlib>
#include <string>

#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"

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

void BM_Floor(benchmark::State &state) {
  const std::string &text = query(state.range(0), state.range(1));
  for (auto _ : state) {
    xmlTextReaderPtr reader = xmlReaderForMemory(
        text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
        XML_PARSE_NOBLANKS | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    int nodes = 0;
    while (xmlTextReaderRead(reader) == 1) ++nodes;
    benchmark::DoNotOptimize(nodes);
    xmlFreeTextReader(reader);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_Reader(benchmark::State &state) {
  const std::string &text = query(state.range(0), state.range(1));
  for (auto _ : state) {
    SoapMessage *m = SOAPM_newFromXml(text.data(), text.size());
    if (m == nullptr) {
      state.SkipWithError("query rejected");
      break;
    }
    SOAPM_free(m);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

// shape (0 records, 1 legacy array), size in bytes
void Sizes(benchmark::internal::Benchmark *b) {
  for (int shape : {0, 1})
    for (int size : {10 * 1024, 1024 * 1024}) b->Args({shape, size});
}

BENCHMARK(BM_Floor)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reader)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  xmlInitParser();
  ERR_load_SOAPR_strings();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
