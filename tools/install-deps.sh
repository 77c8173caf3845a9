#!/usr/bin/env bash
# Installs, as root on Debian 12, what building and testing need and the
# machine lacks. Safe to run again: it installs nothing that is there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  nettle-dev libcurl4-openssl-dev   # SHA-256 and the HTTPS client
  libboost1.81-dev libboost-json1.81-dev   # the collector: HTTP (Beast/Asio), JSON
  libsqlite3-dev sqlite3            # the collector's store, and its shell for tests
  libgtest-dev                      # unit tests
  python3 openssl faketime          # end-to-end tests
  util-linux mount                  # the collector's fault tests: unshare, nsenter, tmpfs
  nghttp2-server                    # an HTTP/2 server for them
  libpq-dev                         # the collector's PostgreSQL store
  postgresql-15                     # a real server for its tests
  patroni etcd-server python3-etcd  # a cluster of three under Patroni, with one etcd
  nginx-light                       # nginx (TLS, HTTP/2) for the collector's end-to-end tests
  strace systemd                    # the collector's calls against its unit's filter
  prometheus                        # metrics: a real server and promtool for the tests
  chromium                          # the status page in a headless browser
  chromium-driver python3-selenium  # the lookup page driven as a contestant uses it
  libnss3-tools                     # certutil: that browser's trust in the test CA
  locales tzdata                    # a Polish locale and foreign zones
  ca-certificates
  curl file dpkg-dev                # the README's hand submission; the Release build (cpack)
)
case "${1:-}" in
  --runtime-only)  # enough to build and run the program
    packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates) ;;
  --collector)  # enough to build and run the collector (the quick start)
    packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev
              libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev sqlite3 ca-certificates
              curl) ;;
  --fuzz)  # the fuzz targets: clang with libFuzzer and its sanitizer runtimes
    packages+=(clang libclang-rt-14-dev) ;;
  --only)  # exactly the packages named after it (the benchmarks' lists)
    shift
    packages=("$@") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  # nginx-light, nginx-core or nginx-full: any nginx serves.
  [[ $p == nginx-light ]] && command -v nginx >/dev/null && continue
  missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi
