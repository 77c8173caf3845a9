#!/usr/bin/env bash
# Memory and start-up of the collector on large stages: for each size, a
# database of that many rows (fill_rows.py, written straight into the file;
# kept between runs in the results directory), started with and without
# the public log. As root on Debian 12, from anywhere:
#
#     bash bench/collector/log_scale.sh
#     BENCH_SCALE_ROWS="1000000 10000000" BENCH_RUNS=3 bash bench/collector/log_scale.sh
#
# For each start: the time until /healthz answers ok, and with the log until
# /log/checkpoint names every row; every answer of /log/checkpoint before
# that, polled every 20 ms, must be 503 (a checkpoint of fewer rows fails the
# benchmark); then the resident memory (VmRSS) and its peak (VmHWM), and the
# CPU time the process used (user + system), which the machine's load
# changes far less than the wall-clock times. The load average is printed
# beside each start. Results in BUILD/results-log-scale; a table on standard
# output.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
runs=${BENCH_RUNS:-1}
sizes=${BENCH_SCALE_ROWS:-1000000 10000000}
build=${BENCH_BUILD:-$root/build-bench-collector}
[[ $build = /* ]] || build=$root/$build
out=$build/results-log-scale
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev sqlite3 curl \
  python3-cryptography >/dev/null
if [[ -z ${BENCH_BUILD:-} ]]; then
  build_release_collector "$(nproc)" log-scale-build.log
fi
collector=${BENCH_COLLECTOR:-$build/collector/kelvra-collector}
[[ -x $collector ]] || fail "no $collector"
mkdir -p "$out"
rm -f "$out/startup.txt"
port=$(free_port)
[[ -f $out/key ]] || "$collector" keygen --signing-key "$out/key" bench.kelvra.test/log >"$out/vkey"

status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$cpid/status"; }
cpu_ms() {  # user + system time of the process, from /proc/PID/stat
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / hz)}' \
    "/proc/$cpid/stat"
}

for rows in $sizes; do
  db=$out/stage-$rows.db
  if [[ ! -f $db ]]; then
    say "a database of $rows rows (kept in $db for later runs)"
    "$collector" serve --database "$db.new" --listen "127.0.0.1:$port" --deadline 31.12.2099 \
      2>"$out/create.log" &
    cpid=$!
    for ((i = 0; i < 500; ++i)); do
      [[ $(curl -s -m 1 "http://127.0.0.1:$port/healthz" || true) == ok ]] && break
      sleep 0.02
    done
    stop_server
    python3 "$here/fill_rows.py" "$db.new" "$rows" 1751300000000 1 4102358400000 ||
      fail "filling the database failed"
    mv "$db.new" "$db"
  fi
  for ((r = 1; r <= runs; ++r)); do
    for mode in plain log; do
      extra=()
      [[ $mode == log ]] && extra=(--signing-key "$out/key")
      say "$rows rows, $mode, run $r/$runs (load $(cut -d' ' -f1 /proc/loadavg))"
      load=$(cut -d' ' -f1 /proc/loadavg)
      began=$(now_ms)
      "$collector" serve --database "$db" --listen "127.0.0.1:$port" --deadline 31.12.2099 \
        --max-new-per-address 0 "${extra[@]}" 2>"$out/serve-$rows-$mode.log" &
      cpid=$!
      healthy=
      ready=
      early=0
      while [[ -z $ready ]]; do
        kill -0 "$cpid" 2>/dev/null || fail "the collector ended: $(tail -n 3 "$out/serve-$rows-$mode.log")"
        (($(now_ms) - began < 600000)) || fail "not ready within 600 s"
        if [[ -z $healthy ]]; then
          [[ $(curl -s -m 1 "http://127.0.0.1:$port/healthz" || true) == ok ]] && healthy=$(($(now_ms) - began))
        fi
        if [[ -n $healthy && $mode == plain ]]; then
          ready=$healthy
        elif [[ -n $healthy ]]; then
          answer=$(curl -s -m 1 -w '\n%{http_code}' "http://127.0.0.1:$port/log/checkpoint" || true)
          code=$(tail -n 1 <<<"$answer")
          if [[ $code == 200 ]]; then
            size=$(sed -n 2p <<<"$answer")
            [[ $size == "$rows" ]] || fail "a checkpoint of $size entries before the one of $rows"
            ready=$(($(now_ms) - began))
          elif [[ $code == 503 ]]; then
            early=$((early + 1))
          else
            fail "/log/checkpoint answered $code while starting"
          fi
        fi
        [[ -n $ready ]] || sleep 0.02
      done
      echo "$rows $mode $healthy $ready $(cpu_ms) $(status_kib VmRSS) $(status_kib VmHWM) $early $load $(cut -d' ' -f1 /proc/loadavg)" \
        >>"$out/startup.txt"
      stop_server
    done
  done
done

python3 - "$out" <<'PY'
import collections, statistics, sys
out = sys.argv[1]
runs = collections.defaultdict(list)
for line in open(f"{out}/startup.txt"):
    rows, mode, *values = line.split()
    runs[(int(rows), mode)].append([float(v) for v in values])
print("| rows | log | /healthz ok | checkpoint of every row | CPU time | VmRSS | VmHWM | MiB per million rows (peak) | 503s before it | load before, after |")
print("|---|---|---|---|---|---|---|---|---|---|")
for (rows, mode), values in sorted(runs.items()):
    med = [statistics.median(v[i] for v in values) for i in range(len(values[0]))]
    healthy, ready, cpu, rss, hwm, early, before, after = med
    print(f"| {rows:,} | {'yes' if mode == 'log' else 'no'} | {healthy / 1000:.2f} s | "
          f"{ready / 1000:.2f} s | {cpu / 1000:.2f} s | {rss / 1024:.0f} MiB | {hwm / 1024:.0f} MiB | "
          f"{hwm / 1024 / (rows / 1e6):.0f} | {early:.0f} | {before:.1f}, {after:.1f} |")
PY
