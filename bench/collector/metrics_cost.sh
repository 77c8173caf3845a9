#!/usr/bin/env bash
# What the metrics cost the submission path: load 1 of run.sh (wrk, one
# thread, 50 keep-alive connections, every request a new checksum) against
#   base     the collector of an earlier revision without metrics (BENCH_BASE,
#            a git revision; skipped when unset),
#   off      this tree's collector without --metrics-listen (the counters
#            are still kept),
#   scraped  this tree's collector with --metrics-listen, scraped every
#            second (/metrics) while a status page polls /status.json every
#            two seconds, as an open page does.
# The modes take turns within each run, so a machine that gets busier
# during the measurement weighs on all of them alike. As root on Debian 12:
#
#     BENCH_BASE=main BENCH_RUNS=5 BENCH_SECONDS=10 bash bench/collector/metrics_cost.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build-bench-metrics
# shellcheck source=bench/collector/watch_common.sh
source bench/collector/watch_common.sh
modes=(off scraped)
[[ -n $base ]] && modes=(base off scraped)
cpid=
poller=
cleanup() {
  [[ -n $poller ]] && kill -TERM "$poller" 2>/dev/null || true
  [[ -n $cpid ]] && kill -TERM "$cpid" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

run_mode() {  # $1 mode, $2 run number
  local mode=$1 name=$1-$2 tree=this extra=()
  [[ $mode == base ]] && tree=base
  [[ $mode == scraped ]] && extra=(--metrics-listen "127.0.0.1:$mport")
  start_collector "$tree" "$out/$name.db" "$out/$name.log" "${extra[@]}"
  if [[ $mode == scraped ]]; then
    # Bounded: one scrape a second and a page poll every other second for
    # the length of the load and a little more.
    (for ((t = 0; t < seconds + 5; ++t)); do
       curl -s -m 2 -o /dev/null "http://127.0.0.1:$mport/metrics" || true
       ((t % 2)) || curl -s -m 2 -o /dev/null "http://127.0.0.1:$mport/status.json" || true
       sleep 1
     done) &
    poller=$!
  fi
  wrk -t1 -c50 -d"${seconds}s" --timeout 10s -s "$here/submit.lua" "http://127.0.0.1:$cport/" \
    >"$out/$name.wrk" 2>&1 || { cat "$out/$name.wrk"; fail "wrk failed ($name)"; }
  if [[ -n $poller ]]; then
    kill -TERM "$poller" 2>/dev/null || true
    wait "$poller" 2>/dev/null || true
    poller=
    curl -s -m 2 "http://127.0.0.1:$mport/metrics" >"$out/$name.metrics" || true
  fi
  # The collector's CPU time (user + system, all threads), in clock ticks.
  awk '{print $14 + $15}' "/proc/$cpid/stat" >"$out/$name.cpu"
  kill -TERM "$cpid"
  wait "$cpid" || fail "the collector ($name) did not stop cleanly"
  cpid=
}

echo "load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)" >"$out/meta.env"
for ((r = 1; r <= runs; ++r)); do
  for mode in "${modes[@]}"; do
    say "run $r/$runs: $mode"
    run_mode "$mode" "$r"
  done
done
echo "load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.env"
echo "ticks_per_second=$(getconf CLK_TCK)" >>"$out/meta.env"

python3 - "$out" "${modes[@]}" <<'EOF'
import glob, json, os, re, statistics, sys
out, modes = sys.argv[1], sys.argv[2:]
meta = open(os.path.join(out, "meta.env")).read().strip()
print(meta)
ticks = int(re.search(r"ticks_per_second=(\d+)", meta)[1])
print(f"{'mode':8} {'runs':>4} {'req/s (median)':>15} {'each run':>28} {'p50 ms':>7} {'p99 ms':>7} "
      f"{'CPU ms/1000':>11} {'non-200':>8}")
for mode in modes:
    rows = []
    for path in sorted(glob.glob(os.path.join(out, mode + "-*.wrk"))):
        m = re.search(r"^WRK_RESULT (\{.*\})$", open(path).read(), re.M)
        r = json.loads(m[1])
        rate = r["requests"] / (r["duration_us"] / 1e6)
        non200 = sum(n for s, n in r["statuses"].items() if s != "200")
        cpu_s = int(open(path[:-4] + ".cpu").read()) / ticks
        rows.append((rate, r["latency_us"]["p50"] / 1000, r["latency_us"]["p99"] / 1000, non200,
                     cpu_s * 1000 / (r["requests"] / 1000)))
    rates = [x[0] for x in rows]
    print(f"{mode:8} {len(rows):>4} {statistics.median(rates):>15.0f} "
          f"{' '.join(f'{x:.0f}' for x in rates):>28} "
          f"{statistics.median(x[1] for x in rows):>7.2f} {statistics.median(x[2] for x in rows):>7.2f} "
          f"{statistics.median(x[4] for x in rows):>11.0f} {sum(x[3] for x in rows):>8}")
EOF
