// The SOAP reader's CPU per byte on hostile shapes against a plain query of
// the same size (bench/common/rounds.h alternates each shape with it in
// rounds): a peer chooses the shape of what it sends, so no shape may cost
// much more than an ordinary message.  Goal: at most 5x the CPU per byte of
// the plain query, at 1, 8 and 64 MB (shapes of one construct also at 12
// and 24 MiB), with the peak memory a read adds a small multiple of the
// message (printed per byte of it).
//
// Shapes "over the limit", and those charged more namespace look-up work
// than the reader allows, are refused before libxml2 sees them; the others
// are well-formed queries whose input element holds the shape, so libxml2
// reads every byte of them.  Each case checks that the reader accepts or
// refuses as the shape expects.
//
// Usage: soap_shapes_bench [SHAPE...]  (default: every shape; sizes from
//        BENCH_SIZES_MB, e.g. "1,8", default "1,8,12,24,64")
//        soap_shapes_bench --once SHAPE|plain [MB]  (one read in this
//        process, for valgrind --tool=callgrind; default 1 MB)
#include <openssl/err.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "bench/common/rounds.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"
#include "proxylib/startup.h"

namespace {

const std::string kEnv = "http://schemas.xmlsoap.org/soap/envelope/";

// A newer-dialect query whose input element holds content.  The input
// element is at depth 3, so content may nest 253 levels below it.
std::string query(const std::string &content,
                  const std::string &encoding = "utf-8") {
  return "<?xml version=\"1.0\" encoding=\"" + encoding +
         "\"?>"
         "<e:Envelope xmlns:e=\"" +
         kEnv + "\" xmlns:tvn=\"" + SOAP_NS_TVN_1 +
         "\" xmlns:q=\"urn:q\"><e:Header><tvn:consumer>org</tvn:consumer>"
         "<tvn:producer>demo</tvn:producer>"
         "<tvn:userId>EE37702211234</tvn:userId><tvn:id>q1</tvn:id>"
         "<tvn:service>demo.store.v1</tvn:service></e:Header>"
         "<e:Body><p:store xmlns:p=\"urn:demo\"><request>" +
         content + "</request></p:store></e:Body></e:Envelope>";
}
constexpr int kFreeDepth = 253;
// The query declares four namespaces on the way to its input element.
constexpr int kFreeNamespaces = SOAPR_MAX_NAMESPACES_IN_SCOPE - 4;

// Repeats piece until content reaches size.
std::string repeat(const std::string &piece, size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

// The floor: records as a consumer's information system writes them.
std::string plain(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i)
    out += "<record><id>" + std::to_string(i) +
           "</id><name>K&#xf5;rts &amp; Co</name><note>plain text of the "
           "record</note></record>";
  return out;
}

std::string attributes(int n, const char *name) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += " " + std::string(name) + std::to_string(i) + "=\"v\"";
  return out;
}

std::string many_attributes(size_t size) {
  return repeat("<r" + attributes(SOAPR_MAX_ATTRIBUTES, "a") + "/>", size);
}

std::string many_namespaces(size_t size) {
  std::string piece = "<r";
  for (int i = 0; i < std::min(SOAPR_MAX_ATTRIBUTES, kFreeNamespaces); ++i)
    piece +=
        " xmlns:n" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
  return repeat(piece + "/>", size);
}

std::string one_element_over_limit(size_t size, const char *name) {
  std::string out = "<r";
  for (int i = 0; out.size() < size; ++i)
    out += " " + std::string(name) + std::to_string(i) + "=\"v\"";
  return out + "/>";
}

// Elements whose name is half the message, up to 4 MiB: libxml2 refuses
// a name over 10 MB.
std::string long_name(size_t size) {
  std::string name(std::min(size / 2, size_t(4) << 20), 'n');
  return repeat("<" + name + ">x</" + name + ">", size);
}

std::string char_refs(size_t size) {
  return "<t>" + repeat("&#xf5;&#65;&amp;&#x20AC;", size) + "</t>";
}

// Chains of elements down to the depth limit, one after another.
std::string deep(size_t size) {
  std::string open, close;
  for (int i = 0; i < kFreeDepth; ++i) {
    open += "<d>";
    close += "</d>";
  }
  return repeat(open + close, size);
}

// At the bottom of a chain to the depth limit, siblings whose names and
// attributes use a prefix declared at the envelope: libxml2 looks every
// such name up through the ancestors and the declarations in scope.
std::string deep_prefixed(size_t size, int declared,
                          int depth = kFreeDepth - 1) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<d";
    for (int k = 0; k < SOAPR_MAX_ATTRIBUTES && declared > 0; ++k, --declared)
      open += " xmlns:n" + std::to_string(k) + "=\"urn:n\"";
    open += ">";
    close += "</d>";
  }
  size_t room =
      size > open.size() + close.size() ? size - open.size() - close.size() : 0;
  return open +
         repeat("<q:s" + attributes(SOAPR_MAX_ATTRIBUTES, "q:a") + "/>", room) +
         close;
}

// Chains of prefixed elements down to the depth limit, the prefix declared
// at the envelope: few "=", but every name is looked up through every
// ancestor.
std::string deep_prefixed_names(size_t size) {
  std::string open, close;
  for (int i = 0; i < kFreeDepth; ++i) {
    open += "<q:d>";
    close += "</q:d>";
  }
  return repeat(open + close, size);
}

// At the bottom of a chain to the depth limit, below the given
// declarations, empty siblings whose prefix is declared at the envelope:
// no "=" at all, and each name is looked up through every declaration in
// scope (and, by a tree builder, through every ancestor).
std::string deep_prefixed_siblings(size_t size, int declared,
                                   const std::string &sibling = "<q:s/>") {
  std::string open, close;
  for (int i = 0; i < kFreeDepth - 1; ++i) {
    open += "<d";
    for (int k = 0; k < SOAPR_MAX_ATTRIBUTES && declared > 0; ++k, --declared)
      open += " xmlns:n" + std::to_string(k) + "=\"urn:n\"";
    open += ">";
    close += "</d>";
  }
  size_t room =
      size > open.size() + close.size() ? size - open.size() - close.size() : 0;
  return open + repeat(sibling, room) + close;
}

// The same chains unprefixed under one default namespace declaration.
std::string deep_default_namespace(size_t size) {
  std::string open, close;
  for (int i = 0; i < kFreeDepth - 1; ++i) {
    open += "<d>";
    close += "</d>";
  }
  return "<w xmlns=\"urn:w\">" + repeat(open + close, size) + "</w>";
}

std::string siblings(size_t size) { return repeat("<s/>", size); }

std::string long_text(size_t size) {
  return "<t>" + repeat("plain text ", size) + "</t>";
}

std::string comments(size_t size) {
  return repeat("<!-- a comment --><c a=\"1\"/>", size);
}

std::string long_comment(size_t size) {
  return "<!--" + repeat("a comment <a b=\"1\"/> ", size) + "-->";
}

// A '>' inside a construct that has not ended: libxml2 2.9's push parser,
// fed 512 bytes at a time, started the construct again at every chunk that
// brought one.
std::string gt_value(size_t size) {
  return "<v a=\"" + std::string(size, '>') + "\"/>";
}

std::string gt_comment(size_t size) {
  return "<!--" + repeat("x>", size) + "-->";
}

std::string gt_pi(size_t size) { return "<?pi " + repeat("x>", size) + "?>"; }

std::string gt_cdata(size_t size) {
  return "<![CDATA[" + repeat("x>", size) + "]]>";
}

// One '>' every 1001 bytes of a value.
std::string gt_sparse(size_t size) {
  return "<v a=\"" + repeat(std::string(1000, 'v') + ">", size) + "\"/>";
}

// One construct as large as the message, without a '>' in it: past about
// 10 MB libxml2 2.9's push parser grew its buffer by a fixed step.
std::string one_comment(size_t size) {
  return "<!--" + repeat("a comment ", size) + "-->";
}

std::string one_cdata(size_t size) {
  return "<![CDATA[" + repeat("cdata text ", size) + "]]>";
}

std::string one_pi(size_t size) {
  return "<?pi " + repeat("pi text ", size) + "?>";
}

std::string one_value(size_t size) {
  return "<v a=\"" + repeat("value text ", size) + "\"/>";
}

// Plain records in a declared 8-bit encoding, which libxml2 converts as
// it reads.
std::string latin1(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i)
    out += "<record><id>" + std::to_string(i) +
           "</id><name>K\xf5rts &amp; Co</name><note>plain text of the "
           "record</note></record>";
  return out;
}

// Rows with one attribute per column, as database exports write them.
std::string rows(size_t size, int columns) {
  return repeat("<row" + attributes(columns, "c") + "/>", size);
}

struct Shape {
  const char *name;
  std::string (*content)(size_t);
  bool accepted;
  // Also measured at 12 and 24 MiB: one construct the size of the message.
  bool single = false;
  const char *encoding = "utf-8";
};

const Shape kShapes[] = {
    {"attributes", many_attributes, true},
    {"attributes-over", [](size_t s) { return one_element_over_limit(s, "a"); },
     false},
    {"namespaces", many_namespaces, true},
    {"namespaces-over",
     [](size_t s) { return one_element_over_limit(s, "xmlns:n"); }, false},
    {"long-name", long_name, true},
    {"char-refs", char_refs, true},
    {"depth-limit", deep, true},
    {"depth-prefixed", [](size_t s) { return deep_prefixed(s, 0); }, true},
    {"depth-namespaces",
     [](size_t s) { return deep_prefixed(s, kFreeNamespaces); }, true},
    {"depth-namespaces-over",
     [](size_t s) { return deep_prefixed(s, kFreeNamespaces + 1); }, false},
    {"depth-prefixed-siblings",
     [](size_t s) { return deep_prefixed_siblings(s, 0); }, true},
    {"depth-namespaces-siblings",
     [](size_t s) { return deep_prefixed_siblings(s, kFreeNamespaces); },
     false},
    // Each sibling is charged the 128 declarations in scope: at 8 bytes,
    // the charge's limit per byte.
    {"depth-namespaces-admitted",
     [](size_t s) {
       return deep_prefixed_siblings(s, kFreeNamespaces, "<q:sss/>");
     },
     true},
    {"depth-prefixed-names", deep_prefixed_names, true},
    {"depth-default-namespace", deep_default_namespace, true},
    {"siblings", siblings, true},
    {"long-text", long_text, true},
    {"comments", comments, true},
    {"long-comment", long_comment, true},
    {"gt-value", gt_value, true},
    {"gt-comment", gt_comment, true},
    {"gt-pi", gt_pi, true},
    {"gt-cdata", gt_cdata, true},
    {"gt-sparse", gt_sparse, true},
    {"one-comment", one_comment, true, true},
    {"one-cdata", one_cdata, true, true},
    {"one-pi", one_pi, true, true},
    {"one-value", one_value, true, true},
    {"rows-65", [](size_t s) { return rows(s, 65); }, true},
    {"rows-120", [](size_t s) { return rows(s, 120); }, true},
    {"rows-250", [](size_t s) { return rows(s, 250); }, true},
    {"iso-8859-1", latin1, true, false, "ISO-8859-1"},
};

// Bytes per measured run, so that each run takes long enough for the CPU
// time's resolution.
constexpr size_t kBytesPerRun = size_t(24) << 20;

// The resident bytes of this process now.
double resident_bytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr || fscanf(f, "%ld %ld", &pages, &resident) != 2) abort();
  fclose(f);
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// Reads the text; the work's own figure is the peak memory the reads added
// to the process (whose texts were made before), per byte of the text.
kavo::bench::Work read_all(const std::string &text, bool accepted,
                           size_t calls = 0) {
  const double before = resident_bytes();
  if (calls == 0) calls = std::max<size_t>(1, kBytesPerRun / text.size());
  for (size_t i = 0; i < calls; ++i) {
    SoapMessage *m = SOAPM_newFromXml(text.data(), text.size());
    if ((m != nullptr) != accepted) {
      fprintf(stderr, "reader %s the shape\n", m ? "accepted" : "refused");
      ERR_print_errors_fp(stderr);
      exit(1);
    }
    SOAPM_free(m);
    ERR_clear_error();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak = double(usage.ru_maxrss) * 1024;
  return {double(calls) * double(text.size()),
          std::max(0.0, peak - before) / double(text.size())};
}

// The sizes in MiB: BENCH_SIZES_MB="1,8" or the default; single
// constructs are also read at 12 and 24 MiB, the other shapes only at 1, 8
// and 64.
std::vector<size_t> sizes_mb() {
  const char *given = getenv("BENCH_SIZES_MB");
  std::string list = given ? given : "1,8,12,24,64";
  std::vector<size_t> out;
  for (size_t at = 0; at < list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(
        std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10));
    at = comma + 1;
  }
  return out;
}

bool wanted(const char *name, int argc, char **argv) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// One read of one shape in this process, for a profiler.
int once(const char *name, size_t size) {
  if (std::strcmp(name, "plain") == 0) {
    read_all(query(plain(size)), true, 1);
    return 0;
  }
  for (const Shape &shape : kShapes) {
    if (std::strcmp(shape.name, name) != 0) continue;
    read_all(query(shape.content(size), shape.encoding), shape.accepted, 1);
    return 0;
  }
  fprintf(stderr, "unknown shape %s\n", name);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // The heap as the programs keep it (the reader and its floor run under
  // it).
  UTIL_tuneHeap();
  xmlInitParser();
  ERR_load_SOAPR_strings();
  if (argc >= 3 && std::strcmp(argv[1], "--once") == 0)
    return once(argv[2], (argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 1)
                             << 20);
  int rounds = kavo::bench::rounds_from_env(3);
  bool all = true;
  for (size_t mb : sizes_mb()) {
    const size_t size = mb << 20;
    const bool single_only = mb != 1 && mb != 8 && mb != 64;
    const std::string floor = query(plain(size));
    for (const Shape &shape : kShapes) {
      if (!wanted(shape.name, argc, argv) || (single_only && !shape.single))
        continue;
      const std::string text = query(shape.content(size), shape.encoding);
      kavo::bench::Goal goal;
      goal.min_ratio = 0.2;
      goal.by_cpu = true;
      goal.max_cpu_ratio = 5;
      goal.extra_name = "peak memory per byte";
      goal.note = "floor: a plain query of the same size, per byte";
      std::string name = std::string("SOAP reader shape ") + shape.name + " " +
                         std::to_string(mb) + " MB";
      all &= kavo::bench::compare(
          name, rounds, [&] { return read_all(text, shape.accepted); },
          [&] { return read_all(floor, true); }, goal);
    }
  }
  return all ? 0 : 1;
}
