#!/usr/bin/env bash
# The audit of a public log of a million entries: time and peak memory of
# `kelvra-collector audit` against a collector serving it on loopback, the
# first run (no state) and a second one (consistency with the first), and
# the serving collector's start-up on that database. As root on Debian 12,
# from anywhere:
#
#     bash bench/collector/log_audit.sh
#     BENCH_LOG_ROWS=200000 BENCH_BUILD=build-dev bash bench/collector/log_audit.sh
#
# The database is made by the collector (so its schema is the real one),
# then filled by bench/collector/fill_rows.py with BENCH_LOG_ROWS (default
# 1000000) generated rows in one transaction, which takes half a minute
# where submitting them would take many: random checksums, arrivals 10 ms apart with the
# deadline in the middle, marked as the collector marks them. A collector
# with a signing key and that deadline then serves the log; the audit
# checks every entry, every hash tile, the checkpoint and the deadline
# checkpoint over HTTP. Builds a Release tree of its own
# (build-bench-collector, shared with run.sh) unless BENCH_BUILD names one.
# Results, with the collector's log, in BUILD/results-log-audit.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
rows=${BENCH_LOG_ROWS:-1000000}
build=${BENCH_BUILD:-$root/build-bench-collector}
[[ $build = /* ]] || build=$root/$build
out=$build/results-log-audit
deadline=01.07.2025
deadline_ms=1751328000000
port=${BENCH_LOG_PORT:-18931}
say_fd=1
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev sqlite3 curl time python3-cryptography >/dev/null
mkdir -p "$build"
if [[ -z ${BENCH_BUILD:-} ]]; then
  build_release_collector 2 log-audit-build.log -DKELVRA_BUILD_COLLECTOR=ON
fi
collector=$build/collector/kelvra-collector
[[ -x $collector ]] || fail "no $collector"
rm -rf "$out"
mkdir -p "$out"
db=$out/log.db

wait_for() {  # URL PATTERN SECONDS: until the body of URL matches PATTERN
  local limit=$((SECONDS + $3))
  until curl -sf "$1" 2>/dev/null | grep -qE "$2"; do
    ((SECONDS < limit)) || fail "no '$2' at $1 within $3 s"
    sleep 0.2
  done
}

say "a database made by the collector, filled with $rows generated rows"
"$collector" keygen --signing-key "$out/key" bench.kelvra.test/log >"$out/vkey"
"$collector" serve --database "$db" --listen "127.0.0.1:$port" --deadline $deadline \
  --max-new-per-address 0 2>"$out/serve-create.log" &
cpid=$!
wait_for "http://127.0.0.1:$port/healthz" . 30
stop_server
fill_start=$(date +%s.%N)
# Half the arrivals before the deadline, half after; late exactly when the
# whole second is past the deadline's; receipts the database's key gives.
python3 bench/collector/fill_rows.py "$db" "$rows" $((deadline_ms - rows / 2 * 10 + 10)) 10 \
  "$deadline_ms" || fail "filling the database failed"
fill_end=$(date +%s.%N)
say "filled in $(awk "BEGIN {print $fill_end - $fill_start}") s; $(du -h "$db" | cut -f1) on disk"

say "serving the log"
start=$(date +%s.%N)
"$collector" serve --database "$db" --listen "127.0.0.1:$port" --deadline $deadline \
  --signing-key "$out/key" 2>"$out/serve.log" &
cpid=$!
wait_for "http://127.0.0.1:$port/log/deadline" "^$rows\$" 600
ready=$(date +%s.%N)
server_rss=$(awk '/VmHWM/ {print $2}' "/proc/$cpid/status")
say "checkpoint and deadline checkpoint of $rows entries after $(awk "BEGIN {print $ready - $start}") s; serving collector's peak RSS ${server_rss} kB"

audit() {  # NAME ARGS...: one audit under /usr/bin/time
  local name=$1
  shift
  /usr/bin/time -f '%e %M %U %S' -o "$out/$name.time" \
    "$collector" audit --log "http://127.0.0.1:$port/log/" --verifier-key "$out/vkey" \
    --state "$out/state" --deadline $deadline "$@" >"$out/$name.out" 2>"$out/$name.err" ||
    fail "audit $name failed: $(cat "$out/$name.err")"
  read -r wall rss user sys <"$out/$name.time"
  printf '%-28s %8s s wall %8s s user %8s s sys %10s kB peak RSS\n' "$name" "$wall" "$user" "$sys" \
    "$rss"
}
say "audits of $rows entries over HTTP on loopback"
audit first-run
audit second-run
audit with-csv --csv "$out/on-time.csv"
audit with-prove --prove "$(sed -n '2p' "$out/on-time.csv" | cut -d, -f1)"
cat "$out/second-run.out" "$out/with-prove.out"
say "on-time rows in the CSV: $(($(wc -l <"$out/on-time.csv") - 1))"
stop_server
say "results in $out"
