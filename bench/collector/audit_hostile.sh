#!/usr/bin/env bash
# The audit against a log that would wear it out: time, peak memory and the
# verdict of `kelvra-collector audit` against a server on loopback that
# signs an enormous tree size and serves one valid entry bundle for every
# bundle asked for. Before the audit bounded the sizes it takes and found
# repeats as entries arrive, such a log kept it reading with no output and
# no end (1.29 GB of memory after 25 s). As root on Debian 12, from anywhere:
#
#     bash bench/collector/audit_hostile.sh
#     BENCH_BUILD=build-dev bash bench/collector/audit_hostile.sh
#
# The server is a few lines of Python (python3-cryptography signs its
# checkpoints with a key made by `keygen`). Each case runs under
# /usr/bin/time with a limit of its own (timeout 120 s), so an audit that
# would not end shows as one that was stopped. Builds a Release tree of its
# own (build-bench-collector, shared with run.sh) unless BENCH_BUILD names
# one. Results in BUILD/results-audit-hostile.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BENCH_BUILD:-$root/build-bench-collector}
[[ $build = /* ]] || build=$root/$build
out=$build/results-audit-hostile
say_fd=1
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev time python3-cryptography >/dev/null
mkdir -p "$build"
if [[ -z ${BENCH_BUILD:-} ]]; then
  build_release_collector 2 audit-hostile-build.log -DKELVRA_BUILD_COLLECTOR=ON
fi
collector=$build/collector/kelvra-collector
[[ -x $collector ]] || fail "no $collector"
rm -rf "$out"
mkdir -p "$out"
"$collector" keygen --signing-key "$out/key" hostile.bench.test/log >"$out/vkey"

serve() {  # SIZE: a log that signs SIZE and serves one bundle for every bundle
  stop_server
  /usr/bin/python3 - "$out/key" "$1" "$out/port" <<'EOF' &
import base64, hashlib, http.server, os, secrets, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
secret, size, port_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
_, _, name, key_hash, data = open(secret).read().strip().split("+", 4)
signer = Ed25519PrivateKey.from_private_bytes(base64.b64decode(data)[1:])
text = f"{name}\n{size}\n{base64.b64encode(bytes(32)).decode()}\n".encode()
signature = bytes.fromhex(key_hash) + signer.sign(text)
checkpoint = text + b"\n\xe2\x80\x94 " + name.encode() + b" " + base64.b64encode(signature) + b"\n"
entries = [f"{secrets.token_hex(32)} 2025-01-01T00:00:00.000Z on-time\n".encode()
           for _ in range(256)]
bundle = b"".join(len(e).to_bytes(2, "big") + e for e in entries)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = checkpoint if self.path == "/log/checkpoint" else \
            bundle if self.path.startswith("/log/tile/entries/") else None
        self.send_response(200 if body is not None else 404)
        body = body if body is not None else b""
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".new", "w") as f:
    f.write(str(httpd.server_address[1]))
os.rename(port_file + ".new", port_file)
httpd.serve_forever()
EOF
  cpid=$!
  for _ in $(seq 100); do [[ -s $out/port ]] && break; sleep 0.1; done
  [[ -s $out/port ]] || fail "the hostile server did not start"
  port=$(cat "$out/port")
  rm -f "$out/port"
}

audit() {  # NAME ARGS...: one audit under /usr/bin/time, at most 120 s
  local name=$1 status=0
  shift
  /usr/bin/time -f '%e %M' -o "$out/$name.time" timeout 120 \
    "$collector" audit --log "http://127.0.0.1:$port/log/" --verifier-key "$out/vkey" \
    --state "$out/state-$name" "$@" >"$out/$name.out" 2>"$out/$name.err" || status=$?
  read -r wall rss < <(tail -n 1 "$out/$name.time")
  printf '%-34s status %3s %8s s wall %10s kB peak RSS  %s\n' "$name" "$status" "$wall" "$rss" \
    "$(head -c 150 "$out/$name.err")"
}

say "a log that signs 2^62 entries and serves one bundle for every bundle"
serve $((1 << 62))
audit 'size 2^62'
say "the same at sizes the audit takes"
serve 10000000
audit 'size 10^7 (the default limit)'
serve 1000000000
audit 'size 10^9, --max-entries 10^9' --max-entries 1000000000
stop_server
say "results in $out"
