#!/usr/bin/env bash
# What watching costs the submission path: load 1 of run.sh (wrk, one
# thread, 50 keep-alive connections, every request a new checksum) against
# the collector with --metrics-listen while 32 keep-alive connections (the
# metrics listener's most) loop as fast as they can on
#   404s     a path the metrics listener does not serve (the cost of the
#            requests themselves: reading, parsing, writing a short answer),
#   status   /status.json, as 32 status pages polling without pause would,
#   metrics  /metrics, as 32 scrapers without pause would.
# The goal: submissions beside "status" at 0.9 or more of their rate beside
# "404s". With BENCH_BASE (a git revision) that revision's collector runs
# the same modes for comparison. The modes take turns within each run, so
# a machine that gets busier during the measurement weighs on all of them
# alike. As root on Debian 12:
#
#     BENCH_RUNS=3 BENCH_SECONDS=10 bash bench/collector/status_flood.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build-bench-status
# shellcheck source=bench/collector/watch_common.sh
source bench/collector/watch_common.sh
floods=(404s status metrics)
cpid=
flood=
cleanup() {
  [[ -n $flood ]] && kill -TERM "$flood" 2>/dev/null || true
  [[ -n $cpid ]] && kill -TERM "$cpid" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

run_mode() {  # $1 tree, $2 flood, $3 run number
  local tree=$1 what=$2 name=$1-$2-$3 path
  case $what in
    404s) path=/nope ;;
    status) path=/status.json ;;
    metrics) path=/metrics ;;
  esac
  start_collector "$tree" "$out/$name.db" "$out/$name.log" --metrics-listen "127.0.0.1:$mport"
  # The flood runs a little longer than the load, so that it covers all of it.
  wrk -t1 -c32 -d"$((seconds + 2))s" --timeout 10s "http://127.0.0.1:$mport$path" \
    >"$out/$name.flood" 2>&1 &
  flood=$!
  sleep 1
  wrk -t1 -c50 -d"${seconds}s" --timeout 10s -s "$here/submit.lua" "http://127.0.0.1:$cport/" \
    >"$out/$name.wrk" 2>&1 || { cat "$out/$name.wrk"; fail "wrk failed ($name)"; }
  wait "$flood" || { cat "$out/$name.flood"; fail "the flood failed ($name)"; }
  flood=
  kill -TERM "$cpid"
  wait "$cpid" || fail "the collector ($name) did not stop cleanly"
  cpid=
}

echo "load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)" >"$out/meta.env"
for ((r = 1; r <= runs; ++r)); do
  for tree in "${trees[@]}"; do
    for what in "${floods[@]}"; do
      say "run $r/$runs: $tree, flood of $what"
      run_mode "$tree" "$what" "$r"
    done
  done
done
echo "load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.env"

python3 - "$out" "${trees[@]}" <<'EOF2'
import glob, json, os, re, statistics, sys
out, trees = sys.argv[1], sys.argv[2:]
print(open(os.path.join(out, "meta.env")).read().strip())
print(f"{'tree':5} {'flood':8} {'runs':>4} {'submissions/s':>14} {'each run':>24} {'p99 ms':>7} "
      f"{'flood req/s':>12} {'non-200':>8}")
for tree in trees:
    base_rate = None
    for what in ("404s", "status", "metrics"):
        rows = []
        for path in sorted(glob.glob(os.path.join(out, f"{tree}-{what}-*.wrk"))):
            r = json.loads(re.search(r"^WRK_RESULT (\{.*\})$", open(path).read(), re.M)[1])
            rate = r["requests"] / (r["duration_us"] / 1e6)
            non200 = sum(n for s, n in r["statuses"].items() if s != "200")
            m = re.search(r"Requests/sec:\s+([0-9.]+)", open(path[:-4] + ".flood").read())
            rows.append((rate, r["latency_us"]["p99"] / 1000, float(m[1]) if m else 0.0, non200))
        if not rows:
            continue
        rate = statistics.median(x[0] for x in rows)
        if what == "404s":
            base_rate = rate
        ratio = f"  {rate / base_rate:.2f} of 404s" if base_rate and what != "404s" else ""
        print(f"{tree:5} {what:8} {len(rows):>4} {rate:>14.0f} "
              f"{' '.join(f'{x[0]:.0f}' for x in rows):>24} "
              f"{statistics.median(x[1] for x in rows):>7.2f} "
              f"{statistics.median(x[2] for x in rows):>12.0f} {sum(x[3] for x in rows):>8}{ratio}")
EOF2
