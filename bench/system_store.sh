#!/usr/bin/env bash
# The whole job as a contestant at a school machine runs it: the checksum
# and the submission through the school's proxy (squid) to the collection
# server (nginx), trusting the server's CA through the system's store, as
# nobody there sets SSL_CERT_FILE. Beside it, what the contestant could run
# instead: sha256sum, then curl with the same JSON through the same proxy,
# also trusting the system's store. Then both again with the CA named by
# SSL_CERT_FILE (curl: --cacert), and the program once more loading the
# system's whole bundle, as it did before it looked its roots up in the
# hashed directory. As root on Debian 12, from anywhere:
#
#     bash bench/system_store.sh
#
# Everything runs in private mount and network namespaces: a loopback of
# their own, where nginx listens on 443 with a certificate from a throwaway
# CA and squid on 3128, and a copy of /etc/ssl/certs, holding that CA both
# in the bundle and as a hashed link, bound over the real one. Nothing
# leaves the namespaces and nothing outside them changes. About two
# minutes on 2 cores (a first build of build-bench adds about a minute).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
out=$build/results-system-store
deadline=31.12.2099
host=sumy.kelvra.invalid
server_url=https://$host/
runs=${BENCH_RUNS:-15}      # per command and round
rounds=${BENCH_ROUNDS:-4}

say() { printf '== %s\n' "$*"; }

if [[ ${1:-} != --inside ]]; then
  unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy \
    NO_PROXY no_proxy SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE SSLKEYLOGFILE \
    LD_PRELOAD LD_DEBUG FAKETIME
  export LC_ALL=C.UTF-8
  packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates
            python3 openssl coreutils util-linux iproute2 hyperfine curl nginx-light squid)
  bash "$root/tools/install-deps.sh" --only "${packages[@]}"
  say "building $build (Release, deadline $deadline, server $server_url)"
  mkdir -p "$build"
  rm -rf "$out"
  mkdir -p "$out"
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF \
           -DKELVRA_BUILD_COLLECTOR=OFF -DKELVRA_CONTEST_DEADLINE="$deadline" \
           -DKELVRA_SERVER_URL="$server_url" &&
         cmake --build "$build" -j"$(nproc)" --target kelvra-checksum; } >"$out/build.log" 2>&1
  then
    cat "$out/build.log"
    exit 1
  fi
  exec unshare --mount --net --propagation private bash "$root/bench/system_store.sh" --inside
fi

# --- inside the namespaces ---------------------------------------------------
PATH=$PATH:/usr/sbin
ip link set lo up
work=$(mktemp -d /tmp/kelvra-bench-store-XXXXXX)
chmod 755 "$work"  # squid runs as user proxy
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

say "a throwaway CA and the server's certificate"
cd "$work"
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 2 -subj "/CN=Kelvra bench CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout leaf.key -out leaf.csr -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile leaf.ext -out leaf.pem 2>/dev/null

say "the system's store with the CA in both forms, bound over /etc/ssl/certs"
cp -a /etc/ssl/certs store
cp ca.pem store/kelvra-bench-ca.pem
hash=$(openssl x509 -hash -noout -in ca.pem)
n=0
while [[ -e store/$hash.$n ]]; do n=$((n + 1)); done
ln -s kelvra-bench-ca.pem "store/$hash.$n"
cat ca.pem >>store/ca-certificates.crt
mount --bind "$work/store" /etc/ssl/certs
system_bundle=/etc/ssl/certs/ca-certificates.crt
echo "certificates in the bundle: $(grep -c 'BEGIN CERTIFICATE' "$system_bundle")"

say "nginx on 127.0.0.1:443, squid on 127.0.0.1:3128"
mkdir -p nginx squid
chown proxy:proxy squid
cat >nginx/nginx.conf <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:443 ssl http2;
    server_name $host;
    ssl_certificate $work/leaf.pem;
    ssl_certificate_key $work/leaf.key;
    location = / { default_type text/plain; return 200 "przyjeto\n"; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
echo "127.0.0.1 $host" >squid/hosts
cat >squid/squid.conf <<EOF
http_port 127.0.0.1:3128
http_access allow all
cache deny all
cache_mem 8 MB
access_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
hosts_file $work/squid/hosts
coredump_dir $work/squid
shutdown_lifetime 1 seconds
EOF
squid -N -f "$work/squid/squid.conf" &
pids+=($!)
for ((i = 0; i < 100; ++i)); do
  curl -q -sS -o /dev/null --max-time 2 -x http://127.0.0.1:3128 \
    "https://$host/" 2>/dev/null && break
  sleep 0.2
done

bin=$build/kelvra-checksum
sol=$work/rozwiazanie.cpp
python3 - "$sol" <<'EOF'
import sys
line = b"    for (int i = 0; i < n; ++i) suma += a[i] * (i % 7);\n"
data = (b"#include <cstdio>\nint a[1000], n, suma;\nint main() {\n" + line * 4000)
open(sys.argv[1], "wb").write(data[:200000])
EOF
printf 't\n' >"$work/tak"
export HTTPS_PROXY=http://127.0.0.1:3128 BENCH_SOLUTION=$sol BENCH_SERVER_URL=$server_url
q() { printf '%q' "$1"; }
ours="$(q "$bin") $(q "$sol") < $(q "$work/tak")"
pipeline=". $(q "$root/bench/sha256sum_curl.sh")"

# Each must really reach the server before its time means anything.
check() {
  local name=$1 expect=$2
  shift 2
  local got
  got=$(env "$@" sh -c "$cmd" </dev/null 2>&1) || true
  if ! grep -q "$expect" <<<"$got"; then
    echo "$name does not reach the server:"
    tail -n 5 <<<"$got"
    tail -n 5 "$work/squid/cache.log" "$work/nginx/error.log"
    exit 1
  fi
}
cmd=$ours check "the program (system store)" 'OK! Odpowiedź serwera: przyjeto'
cmd=$pipeline check "sha256sum + curl (system store)" '^przyjeto' 
cmd=$ours check "the program (SSL_CERT_FILE)" 'OK! Odpowiedź serwera: przyjeto' \
  SSL_CERT_FILE="$work/ca.pem"

# Where a curl exchange spends its time: seconds from its start to the
# tunnel's TCP connection, to the end of the TLS handshake (which includes
# loading the trusted roots), to the answer's first byte and to the end;
# with the system's store and with the CA file alone.
phases='%{time_connect} %{time_appconnect} %{time_starttransfer} %{time_total}\n'
for i in 1 2 3 4 5; do
  curl -q -sS -o /dev/null -w "$phases" "$server_url"
done >"$out/curl-phases-system-store.txt"
for i in 1 2 3 4 5; do
  curl -q -sS -o /dev/null -w "$phases" --cacert "$work/ca.pem" --capath /nonexistent "$server_url"
done >"$out/curl-phases-ca-file.txt"

# hyperfine runs all runs of one command before the next; on a shared
# machine the load drifts meanwhile, so the measurement is taken in rounds,
# each of every command, and the rounds are pooled.
for ((r = 1; r <= rounds; ++r)); do
  say "round $r/$rounds: system store, program vs sha256sum + curl ($runs runs each)"
  hyperfine --shell=sh --style basic --warmup 3 --runs "$runs" \
    --export-json "$out/system-store-$r.json" \
    -n 'kelvra-checksum' "$ours" \
    -n 'sha256sum + curl' "$pipeline" >"$out/system-store-$r.txt"
  say "round $r/$rounds: SSL_CERT_FILE, the same; the program loading the whole bundle"
  hyperfine --shell=sh --style basic --warmup 3 --runs "$runs" \
    --export-json "$out/cert-file-$r.json" \
    -n 'kelvra-checksum' "SSL_CERT_FILE=$(q "$work/ca.pem") $ours" \
    -n 'sha256sum + curl' "SSL_CERT_FILE=$(q "$work/ca.pem") $pipeline" \
    -n 'kelvra-checksum, whole bundle' "SSL_CERT_FILE=$system_bundle $ours" \
    >"$out/cert-file-$r.txt"
done

{
  echo "date=$(date -u +%Y-%m-%d)"
  echo "cores=$(nproc)"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "openssl=$(openssl version)"
  echo "curl=$(curl --version | head -n1 | cut -d' ' -f1-2)"
  echo "squid=$(squid -v | head -n1)"
  echo "nginx=$(nginx -v 2>&1)"
} >"$out/meta.env"

echo
python3 - "$out" <<'EOF'
import glob, json, os, statistics, sys
out = sys.argv[1]

def pooled(kind):
    """command -> {"times": all runs, "cpu": mean user+system} over the rounds."""
    pools = {}
    for path in sorted(glob.glob(os.path.join(out, kind + "-*.json"))):
        with open(path) as f:
            for r in json.load(f)["results"]:
                p = pools.setdefault(r["command"], {"times": [], "cpu": []})
                p["times"] += r["times"]
                p["cpu"].append(r["user"] + r["system"])
    return pools

def describe(p):
    t = p["times"]
    return (f'mean {statistics.mean(t) * 1000:.1f} ms ± {statistics.stdev(t) * 1000:.1f}, '
            f'median {statistics.median(t) * 1000:.1f} ms, '
            f'CPU {statistics.mean(p["cpu"]) * 1000:.1f} ms, {len(t)} runs')

def handshake(name):
    rows = [line.split() for line in open(os.path.join(out, name)).read().splitlines()]
    return statistics.median(float(r[1]) - float(r[0]) for r in rows) * 1000

meta = dict(line.split("=", 1) for line in open(os.path.join(out, "meta.env")).read().splitlines())
print(f'{meta["date"]}, {meta["cores"]} cores, {meta["cpu"]}, load {meta["load"]}')
store, certfile = pooled("system-store"), pooled("cert-file")
for title, pools in (("system store", store), ("SSL_CERT_FILE", certfile)):
    ours, ref = pools["kelvra-checksum"], pools["sha256sum + curl"]
    mean = statistics.mean(ours["times"]) / statistics.mean(ref["times"])
    median = statistics.median(ours["times"]) / statistics.median(ref["times"])
    cpu = statistics.mean(ours["cpu"]) / statistics.mean(ref["cpu"])
    goal = "met" if mean <= 0.6 else "missed"
    print(f'{title}:\n  kelvra-checksum   {describe(ours)}\n  sha256sum + curl  {describe(ref)}\n'
          f'  ratio of means {mean:.2f} (goal <= 0.6, {goal}), of medians {median:.2f}, '
          f'of CPU {cpu:.2f}')
print(f'whole bundle:\n  kelvra-checksum   {describe(certfile["kelvra-checksum, whole bundle"])}')
print(f'curl, TCP to the end of TLS (median of 5): system store '
      f'{handshake("curl-phases-system-store.txt"):.1f} ms, CA file alone '
      f'{handshake("curl-phases-ca-file.txt"):.1f} ms')
EOF
