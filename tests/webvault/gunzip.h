// Reading back the gzip files that webvault and the archiver write.
#ifndef KAVO_TESTS_WEBVAULT_GUNZIP_H
#define KAVO_TESTS_WEBVAULT_GUNZIP_H

#include <zlib.h>

#include <string>

namespace kavo::test {

// The uncompressed contents of a gzip file, or a marker naming the file
// when it cannot be opened.
inline std::string gunzip(const std::string &path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<unreadable " + path + ">";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

}  // namespace kavo::test

#endif
