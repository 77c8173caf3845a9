#!/usr/bin/env bash
# What the contestants' lookups cost the collector, with a public log of
# BENCH_ROWS entries (default 1000000):
#   1. the event loop's CPU time per answer, over BENCH_LOOKUPS requests
#      (default 20000) one after another on one kept-alive connection, each
#      for a stored checksum drawn at random: GET /log/lookup/<sha256>,
#      GET /sprawdz?sha256=<sha256> (the page as the server answers it
#      without JavaScript) and, for reference, GET /healthz; read from the
#      collector's event loop (its main thread) in /proc/PID/task/*/schedstat,
#      with the client's latencies;
#   2. load 1 of run.sh (wrk, one thread, 50 keep-alive connections, every
#      request a new checksum) on that collector alone, beside about
#      BENCH_LOOKUP_RATE (default 200) requests a second of /healthz (what a
#      second client itself costs on a small machine), and beside as many
#      lookups of stored checksums (a second wrk, lookup.lua); the three
#      take turns within each of BENCH_RUNS runs (default 3) of BENCH_SECONDS
#      each (default 10). Besides the rates: the event loop's share of a core
#      and its CPU time per accepted submission.
# The database is made by the collector, then filled by fill_rows.py
# (random checksums, arrivals in the past, all on time), so the log is read
# from it at start-up as after a day of a stage. As root on Debian 12:
#
#     bash bench/collector/lookup_cost.sh
#     BENCH_ROWS=200000 BENCH_RUNS=5 bash bench/collector/lookup_cost.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
build=$root/build-bench-lookup
out=$build/results
rows=${BENCH_ROWS:-1000000}
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-10}
lookups=${BENCH_LOOKUPS:-20000}
rate=${BENCH_LOOKUP_RATE:-200}
# Four connections, each pausing this long before each request (whole
# milliseconds, the answer's own time coming on top): about the rate asked for.
pause=$((4000 / rate > 1 ? 4000 / rate - 1 : 1))
export LC_ALL=C.UTF-8
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

say() { printf '== %s\n' "$*"; }
fail() { printf 'bench: %s\n' "$*" >&2; exit 1; }

[[ $rows =~ ^[0-9]+$ ]] && ((rows >= 1000)) || fail "BENCH_ROWS wants a count of at least 1000"
[[ $rate =~ ^[0-9]+$ ]] && ((rate >= 1 && rate <= 4000)) || fail "BENCH_LOOKUP_RATE wants 1 to 4000"

bash "$root/tools/install-deps.sh" --only cmake g++ make pkg-config nettle-dev \
  libcurl4-openssl-dev libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev \
  sqlite3 python3 python3-cryptography curl wrk
ulimit -n "$(ulimit -Hn)"

rm -rf "$out"
mkdir -p "$out"
say "building $build (Release)"
{ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF &&
  cmake --build "$build" -j2 --target kelvra-collector; } >"$out/build.log" 2>&1 ||
  { cat "$out/build.log"; fail "the build failed"; }
collector=$build/collector/kelvra-collector

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
cport=$(free_port)
db=$out/lookup.db
cpid=
client=
cleanup() {
  [[ -n $client ]] && kill -TERM "$client" 2>/dev/null || true
  [[ -n $cpid ]] && kill -TERM "$cpid" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

start_collector() {  # $1 log name
  "$collector" serve --database "$db" --listen "127.0.0.1:$cport" --deadline 31.12.2099 \
    --signing-key "$out/log.key" 2>"$out/$1.log" &
  cpid=$!
  for ((i = 0; i < 600; ++i)); do
    [[ $(curl -s -m 1 "http://127.0.0.1:$cport/healthz" || true) == ok ]] && return 0
    kill -0 "$cpid" 2>/dev/null || { cat "$out/$1.log"; fail "the collector did not start"; }
    sleep 0.1
  done
  fail "the collector does not answer /healthz"
}
# Seconds since $1 (a date +%s.%N).
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
stop_collector() {
  kill -TERM "$cpid"
  wait "$cpid" || fail "the collector did not stop cleanly"
  cpid=
}
# The tree size of the latest checkpoint (0 while there is none).
log_size() {
  curl -s -m 2 "http://127.0.0.1:$cport/log/checkpoint" | sed -n 2p | grep -E '^[0-9]+$' || echo 0
}

{
  echo "date=$(date -u +%Y-%m-%d)"
  echo "cores=$(nproc)"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
  echo "kernel=$(uname -r)"
  echo "load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "rows=$rows"
  echo "runs=$runs"
  echo "seconds=$seconds"
  echo "sqlite=$(sqlite3 --version | cut -d' ' -f1)"
} >"$out/meta.env"

# --- the database -------------------------------------------------------------
"$collector" keygen --signing-key "$out/log.key" bench.test/lookup >"$out/verifier.key"
start_collector create
stop_collector
say "filling $db with $rows rows"
fill_start=$(date +%s.%N)
# Random checksums, receipts the database's key gives, arrivals 10 ms
# apart ending a day ago, all on time (the deadline is far ahead).
now_ms=$(($(date +%s) * 1000))
python3 "$root/bench/collector/fill_rows.py" "$db" "$rows" $((now_ms - 86400000 - rows * 10)) 10 \
  4102358400000 || fail "filling the database failed"
echo "fill_seconds=$(since "$fill_start")" >>"$out/meta.env"
sqlite3 "$db" "SELECT sha256 FROM submissions ORDER BY random() LIMIT 5000" >"$out/sample.txt"

say "starting the collector on $rows rows"
started=$(date +%s.%N)
start_collector serve
for ((i = 0; i < 3000; ++i)); do
  (($(log_size) >= rows)) && break
  sleep 0.1
done
(($(log_size) >= rows)) || fail "the public log did not reach $rows entries"
echo "log_ready_seconds=$(since "$started")" >>"$out/meta.env"
grep VmHWM "/proc/$cpid/status" | awk '{print "peak_memory_kib=" $2}' >>"$out/meta.env"
# The event loop is the main thread: its id is the process's.
echo "collector_pid=$cpid" >>"$out/meta.env"

# --- 1. a lookup's cost to the event loop --------------------------------------
for kind in healthz lookup page; do
  say "1/2: $lookups sequential requests: $kind"
  python3 "$here/lookup_client.py" cost --port "$cport" --pid "$cpid" --sample "$out/sample.txt" \
    --count "$lookups" --kind "$kind" >"$out/cost-$kind.txt" ||
    { cat "$out/cost-$kind.txt"; fail "the $kind client failed"; }
done

# --- 2. lookups beside load 1 -------------------------------------------------
for ((r = 1; r <= runs; ++r)); do
  for mode in alone healthz lookup; do
    say "2/2 run $r/$runs: load 1, $mode"
    if [[ $mode != alone ]]; then
      # wrk again, a second instance, as cheap a client as the load's own.
      wrk -t1 -c4 -d"$((seconds + 2))s" --timeout 10s -s "$here/lookup.lua" \
        "http://127.0.0.1:$cport/" -- "$out/sample.txt" "$mode" "$pause" >"$out/$mode-$r.paced" 2>&1 &
      client=$!
      sleep 1
    fi
    python3 "$here/lookup_client.py" threads --pid "$cpid" >"$out/$mode-$r.cpu-before"
    wrk -t1 -c50 -d"${seconds}s" --timeout 10s -s "$here/submit.lua" "http://127.0.0.1:$cport/" \
      >"$out/$mode-$r.wrk" 2>&1 || { cat "$out/$mode-$r.wrk"; fail "wrk failed ($mode)"; }
    python3 "$here/lookup_client.py" threads --pid "$cpid" >"$out/$mode-$r.cpu-after"
    if [[ -n $client ]]; then
      wait "$client" || { cat "$out/$mode-$r.paced"; fail "the paced client failed"; }
      client=
    fi
  done
done
stop_collector
echo "load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.env"

python3 - "$out" "$runs" <<'EOF'
import json, os, re, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
def read(name):
    with open(os.path.join(out, name)) as f:
        return f.read()
print(read("meta.env").strip())
loop_tid = re.search(r"^collector_pid=(\d+)$", read("meta.env"), re.M)[1]
print()
print("1. one request at a time, one connection; CPU per answer in microseconds")
print(f"{'request':10} {'event loop':>10} {'process':>8} {'p50 us':>7} {'p99 us':>7} {'max us':>7}  statuses")
for kind in ("healthz", "lookup", "page"):
    c = json.loads(re.search(r"^COST (\{.*\})$", read(f"cost-{kind}.txt"), re.M)[1])
    print(f"{kind:10} {c['event_loop_us_per_request']:>10} {c['all_threads_us_per_request']:>8} "
          f"{c['p50_us']:>7} {c['p99_us']:>7} {c['max_us']:>7}  {c['statuses']}")
print()
print("2. load 1 (wrk, 50 connections, new checksums): accepted per second; the event loop's")
print("   share of a core and its CPU time per accepted submission (all it did, lookups included)")
rates, ratios = {}, {}
print(f"{'beside':8} {'median/s':>9} {'p99 ms':>7} {'loop busy':>9} {'loop us/acc':>11}  each run (/s)")
for mode in ("alone", "healthz", "lookup"):
    each, p99, busy, per, extra = [], [], [], [], []
    for r in range(1, runs + 1):
        w = json.loads(re.search(r"^WRK_RESULT (\{.*\})$", read(f"{mode}-{r}.wrk"), re.M)[1])
        accepted, duration = w["statuses"].get("200", 0), w["duration_us"] / 1e6
        each.append(accepted / duration)
        p99.append(w["latency_us"]["p99"] / 1000)
        before = json.loads(read(f"{mode}-{r}.cpu-before").split(" ", 1)[1])
        after = json.loads(read(f"{mode}-{r}.cpu-after").split(" ", 1)[1])
        loop = (after[loop_tid] - before[loop_tid]) / 1e9
        busy.append(loop / duration)
        per.append(loop * 1e6 / max(accepted, 1))
        if mode != "alone":
            p = json.loads(re.search(r"^LOOKUP_RESULT (\{.*\})$", read(f"{mode}-{r}.paced"),
                                     re.M)[1])
            extra.append(f"{p['requests'] / (p['duration_us'] / 1e6):.0f}/s, p50 "
                         f"{p['latency_us']['p50'] / 1000:.2f} ms, p99 "
                         f"{p['latency_us']['p99'] / 1000:.1f} ms, {p['statuses']}")
    rates[mode] = statistics.median(each)
    ratios[mode] = each
    print(f"{mode:8} {rates[mode]:>9.0f} {statistics.median(p99):>7.1f} "
          f"{100 * statistics.median(busy):>8.0f}% {statistics.median(per):>11.1f}  "
          f"{' '.join(f'{x:.0f}' for x in each)}")
    if extra:
        print(f"{'':8} its client: {extra[len(extra) // 2]}")
print()
for mode in ("healthz", "lookup"):
    paired = statistics.median(b / a - 1 for a, b in zip(ratios["alone"], ratios[mode]))
    print(f"beside {mode}: {100 * (rates[mode] / rates['alone'] - 1):+.1f} % of the median rate "
          f"alone; median of the runs' own ratios {100 * paired:+.1f} %")
EOF
