#!/usr/bin/env bash
# What the public log costs the collector, each figure beside the same run
# without it. As root on Debian 12, from anywhere:
#
#     bash bench/collector/log_cost.sh
#     BENCH_RUNS=5 BENCH_SECONDS=20 BENCH_LOG_ROWS=1000000 bash bench/collector/log_cost.sh
#
# All on loopback, with a Release tree (build-bench-collector, shared with
# run.sh, unless BENCH_BUILD names another):
#   1. load 1 of run.sh (wrk, one thread, 50 keep-alive connections, every
#      request a new random checksum) against a collector on a new database,
#      without --signing-key and with it, alternating, BENCH_RUNS times each:
#      accepted/s, p99, and the bytes the process wrote per accepted
#      submission (write_bytes of /proc/PID/io);
#   2. the start-up on a database of BENCH_LOG_ROWS rows (fill_rows.py):
#      until /healthz answers ok without the log, and with it until
#      /log/checkpoint names every row; the peak memory of each;
#   3. the event loop's time per request on that database, from the rate of
#      one loop saturated by wrk (8 connections): GET /healthz, which does
#      least, then /log/checkpoint, a full hash tile and a full entry bundle.
# Results in BUILD/results-log-cost; a table on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-10}
rows=${BENCH_LOG_ROWS:-1000000}
build=${BENCH_BUILD:-$root/build-bench-collector}
[[ $build = /* ]] || build=$root/$build
out=$build/results-log-cost
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev sqlite3 curl wrk \
  python3-cryptography >/dev/null
if [[ -z ${BENCH_BUILD:-} ]]; then
  build_release_collector "$(nproc)" log-cost-build.log
fi
collector=$build/collector/kelvra-collector
[[ -x $collector ]] || fail "no $collector"
rm -rf "$out"
mkdir -p "$out"
port=$(free_port)
"$collector" keygen --signing-key "$out/key" bench.kelvra.test/log >"$out/vkey"

# Starts the collector: $1 database, $2 "log" or "plain", $3 log file;
# waits until /healthz answers ok.
start() {
  local extra=()
  [[ $2 == log ]] && extra=(--signing-key "$out/key")
  "$collector" serve --database "$1" --listen "127.0.0.1:$port" --deadline 31.12.2099 \
    --max-new-per-address 0 "${extra[@]}" 2>"$3" &
  cpid=$!
  await_healthz "$port" 3000 "$3"
}
written() { awk '/^write_bytes/ {print $2}' "/proc/$cpid/io"; }
field() {  # $1 wrk output, $2 a key of WRK_RESULT (a.b for nested)
  python3 - "$1" "$2" <<'EOF'
import json, sys
line = next(l for l in open(sys.argv[1]) if l.startswith("WRK_RESULT "))
value = json.loads(line[len("WRK_RESULT "):])
for key in sys.argv[2].split("."):
    value = value[key]
print(value)
EOF
}

# --- 1. load 1, without and with the log -----------------------------------
for ((r = 1; r <= runs; ++r)); do
  for mode in plain log; do
    say "1. run $r/$runs, $mode: wrk, 50 connections, ${seconds} s"
    start "$out/load-$mode-$r.db" "$mode" "$out/load-$mode-$r.log"
    before=$(written)
    wrk -t1 -c50 -d"${seconds}s" --timeout 10s -s "$here/submit.lua" "http://127.0.0.1:$port/" \
      >"$out/load-$mode-$r.wrk" 2>&1 || fail "wrk failed"
    after=$(written)
    stop_server
    fresh=$(field "$out/load-$mode-$r.wrk" fresh)
    duration=$(field "$out/load-$mode-$r.wrk" duration_us)
    p99=$(field "$out/load-$mode-$r.wrk" latency_us.p99)
    echo "$mode $(awk "BEGIN {printf \"%.0f\", $fresh / ($duration / 1e6)}") $(awk "BEGIN {printf \"%.2f\", $p99 / 1000}") $(((after - before) / (fresh > 0 ? fresh : 1)))" \
      >>"$out/load.txt"
  done
done

# --- 2. start-up on a large stage ------------------------------------------
say "2. a database of $rows rows"
start "$out/big.db" plain "$out/big-create.log"
stop_server
python3 "$here/fill_rows.py" "$out/big.db" "$rows" 1751300000000 10 4102358400000 ||
  fail "filling the database failed"
for mode in plain log; do
  began=$(now_ms)
  start "$out/big.db" "$mode" "$out/big-$mode.log"
  healthy=$(now_ms)
  ready=$healthy
  if [[ $mode == log ]]; then
    until [[ $(curl -s -m 1 "http://127.0.0.1:$port/log/checkpoint" | sed -n 2p) == "$rows" ]]; do
      kill -0 "$cpid" 2>/dev/null || fail "the collector ended: $(tail -n 3 "$out/big-log.log")"
      (($(now_ms) - began < 120000)) || fail "no checkpoint of $rows entries within 120 s"
      sleep 0.01
    done
    ready=$(now_ms)
  fi
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$cpid/status")
  echo "$mode $((healthy - began)) $((ready - began)) $peak" >>"$out/startup.txt"
  if [[ $mode == log ]]; then
    # --- 3. the event loop's time per request, on the large stage ---------
    for path in healthz log/checkpoint log/tile/0/001 log/tile/entries/001; do
      say "3. GET /$path, ${seconds} s"
      wrk -t1 -c8 -d"${seconds}s" "http://127.0.0.1:$port/$path" >"$out/get.wrk" 2>&1 ||
        fail "wrk failed on /$path"
      rate=$(awk '/^Requests\/sec:/ {print $2}' "$out/get.wrk")
      bytes=$(curl -s "http://127.0.0.1:$port/$path" | wc -c)
      echo "/$path $rate $bytes" >>"$out/gets.txt"
    done
  fi
  stop_server
done

# --- the table ---------------------------------------------------------------
python3 - "$out" "$runs" "$rows" <<'EOF'
import statistics, sys
out, runs, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
load = {"plain": [], "log": []}
for line in open(f"{out}/load.txt"):
    mode, rate, p99, per = line.split()
    load[mode].append((float(rate), float(p99), int(per)))
def med(mode, i):
    return statistics.median(x[i] for x in load[mode])
print(f"| figure (median of {runs} runs) | without the log | with the log | ratio |")
print("|---|---|---|---|")
print(f"| load 1: accepted/s | {med('plain', 0):.0f} | {med('log', 0):.0f} | "
      f"{med('log', 0) / med('plain', 0):.2f} |")
print(f"| load 1: p99 (ms) | {med('plain', 1):.2f} | {med('log', 1):.2f} | |")
print(f"| load 1: bytes written per accepted submission | {med('plain', 2)} | {med('log', 2)} | |")
start = {line.split()[0]: line.split()[1:] for line in open(f"{out}/startup.txt")}
print(f"| start-up on {rows} rows: /healthz ok (ms) | {start['plain'][0]} | {start['log'][0]} | |")
print(f"| start-up on {rows} rows: checkpoint of every row (ms) | | {start['log'][1]} | |")
print(f"| start-up on {rows} rows: peak memory (MiB) | {int(start['plain'][2]) // 1024} | "
      f"{int(start['log'][2]) // 1024} | |")
gets = [line.split() for line in open(f"{out}/gets.txt")]
print()
print(f"| GET on {rows} entries (one loop, 8 connections) | requests/s | µs of the loop per request | bytes |")
print("|---|---|---|---|")
for path, rate, size in gets:
    print(f"| {path} | {float(rate):.0f} | {1e6 / float(rate):.0f} | {size} |")
EOF
