#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need, and the
# system user `ui` that owns the master-password slot.  Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  libssl-dev openssl libxml2-dev libxml2-utils
  # askgate links libxml2 and what it needs statically (cmake/kavo.cmake)
  libicu-dev liblzma-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  # tests
  python3 util-linux iproute2 procps
  # local-time date tests name a zone with daylight saving time
  tzdata
  # SOAP fixtures from real SOAP stacks (rpc/encoded and document style)
  python3-suds python3-zeep
  # a second, independent DER reader for the ASN.1 fixture checks
  dumpasn1
  # an independent X.509 reader for the certificates the library makes
  python3-cryptography
  # directory tests: a real DNS server, and a scripted one for broken answers
  nsd python3-dnslib
  # the caching resolver each organisation runs in front of the directory
  unbound
  # HTTP client: answer parser, and a real web server (HTTP and HTTPS) as adapter
  libhttp-parser-dev lighttpd lighttpd-mod-openssl
  # adapter client: a real SOAP service as adapter server
  python3-spyne
  # Ruby extension modules (headers, interpreter, bundled minitest)
  ruby ruby-dev
  # the system harness and demo: namespaces and veth (iproute2, util-linux),
  # curl as a consumer, zeep's HTTP stack, lxml for the adapter
  curl python3-requests python3-lxml
  # the time client's tests: a real RFC 868 time service
  xinetd
  # log archiving: in-process gzip, and a real system logger for the audit
  # records (the upload target is lighttpd with a CGI, reached by curl)
  zlib1g-dev rsyslog
  # the audit identity of a run under sudo
  sudo
  # benchmarks: the TLS reverse proxy that is servgate's throughput floor
  nginx-light
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! getent passwd ui >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ui
fi
