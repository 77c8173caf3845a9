#!/usr/bin/env bash
# Installs, as root on Debian 12, what building and testing need and the
# machine lacks. Safe to run again: it installs nothing that is there.
#
#   install-deps.sh              build and run every test (a build or test machine)
#   install-deps.sh --package    build the release packages, nothing more
#   install-deps.sh --collector  build and run the collector (the quick start)
#   install-deps.sh --runtime-only  build and run the contestants' program
#   install-deps.sh --fuzz       everything, plus clang for the fuzz targets
#   install-deps.sh --only P...  exactly the packages named
#
# The tests and benchmarks start their own PostgreSQL, nginx, etcd, Patroni,
# Prometheus and squid, on loopback ports and in directories of their own;
# they need the packages only for the programs. Debian would enable the
# system's own instances and start them, some on every address (Prometheus
# on *:9090, nginx's default site on port 80). The services of packages
# that a run of this script installs are kept from starting while it runs
# and are disabled afterwards (and stopped, where systemd runs).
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
  golang-go golang-golang-x-mod-dev # the public log checked by Go's sumdb/note and sumdb/tlog
  nodejs                            # the lookup page's checks under node --test
)
case "${1:-}" in
  --runtime-only)  # enough to build and run the program
    packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates) ;;
  --package)  # enough to build both release packages (cpack -G DEB)
    packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev
              libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev
              dpkg-dev file) ;;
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
((${#missing[@]})) || exit 0

# The system services that the tests and benchmarks run copies of their own of.
services=(postgresql nginx etcd patroni prometheus prometheus-node-exporter squid)
unit_dirs=(/etc/systemd/system /lib/systemd/system /usr/lib/systemd/system)
unit_file() {
  local dir
  for dir in "${unit_dirs[@]}"; do
    [[ -e $dir/$1.service ]] && return 0
  done
  return 1
}
present=()
for s in "${services[@]}"; do unit_file "$s" && present+=("$s"); done

# While apt-get runs, a policy-rc.d (invoke-rc.d's and deb-systemd-invoke's
# hook) refuses to start these services; others start as usual. A machine
# that has a policy-rc.d of its own (a container image's, which refuses
# everything) keeps it.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  trap 'rm -f "$policy"' EXIT
  cat >"$policy" <<EOF
#!/bin/sh
# Written by install-deps.sh for the length of its apt-get run.
for arg; do
  case \$arg in --*) continue ;; esac
  case \${arg%.service} in
    $(IFS='|'; echo "${services[*]}")) exit 101 ;;
  esac
  exit 0
done
exit 0
EOF
  chmod 0755 "$policy"
fi

echo "installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"

# The services this run brought: disabled, so that a boot does not start
# them, and stopped where systemd runs (a container or chroot without it
# has nothing running to stop).
for s in "${services[@]}"; do
  [[ " ${present[*]} " == *" $s "* ]] && continue
  unit_file "$s" || continue
  systemctl disable --quiet "$s.service" 2>/dev/null ||
    echo "install-deps: could not disable $s.service" >&2
  done_what=disabled
  if [[ -d /run/systemd/system ]]; then
    if systemctl stop "$s.service"; then
      done_what="disabled and stopped"
    else
      echo "install-deps: could not stop $s.service" >&2
    fi
  fi
  echo "install-deps: the system's own $s.service is $done_what (the tests start their own)"
done
