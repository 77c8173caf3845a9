#!/usr/bin/env bash
# Bytes written per accepted submission on a stage that already holds
# BENCH_ROWS rows (default 200000), for one or more builds of the collector
# taking turns, so that a change to the store can be weighed cause by cause
# on the same machine in the same minutes. As root on Debian 12, from
# anywhere:
#
#     bash bench/collector/write_cost.sh
#     BENCH_COLLECTORS="before=/tmp/a/kelvra-collector after=build-release/collector/kelvra-collector" \
#       BENCH_RUNS=3 bash bench/collector/write_cost.sh
#
# BENCH_COLLECTORS is a list of NAME=BINARY (default: the Release tree
# build-bench-collector, shared with run.sh, built when missing). One
# database of BENCH_ROWS rows is made once (serve, then fill_rows.py); each
# run of each collector starts on a copy of it with the flags of run.sh's
# benchmark 6 (no log key, no limit per address, a metrics listener), runs
# load 1 (wrk, one thread, 50 keep-alive connections, every request a new
# checksum) for BENCH_WARMUP seconds (default 3) so that its write-ahead
# log reaches its steady length, then for BENCH_SECONDS (default 10)
# between two readings of write_bytes in /proc/PID/io (the bytes the
# process, its checkpoint thread included, sent to the disk). Per run and
# collector: accepted/s, bytes per accepted submission, submissions per
# commit; then the medians. Results in BUILD/results-write-cost.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-10}
warmup=${BENCH_WARMUP:-3}
rows=${BENCH_ROWS:-200000}
build=$root/build-bench-collector
out=$build/results-write-cost
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev curl wrk \
  python3-cryptography >/dev/null
collectors=(${BENCH_COLLECTORS:-})
if ((${#collectors[@]} == 0)); then
  build_release_collector "$(nproc)" write-cost-build.log
  collectors=("now=$build/collector/kelvra-collector")
fi
for c in "${collectors[@]}"; do
  [[ $c == *=* && -x ${c#*=} ]] || fail "BENCH_COLLECTORS: '$c' is not NAME=an executable"
done
rm -rf "$out"
mkdir -p "$out"
port=$(free_port)
mport=$(free_port)

# Starts collector $1 on database $2, its standard error into $3; waits
# until /healthz answers ok.
start() {
  "$1" serve --database "$2" --listen "127.0.0.1:$port" --deadline 31.12.2099 \
    --trusted-proxy 127.0.0.1 --max-new-per-address 0 --metrics-listen "127.0.0.1:$mport" 2>"$3" &
  cpid=$!
  await_healthz "$port" 6000 "$3"
}
written() { awk '/^write_bytes/ {print $2}' "/proc/$cpid/io"; }
# The sum and count of the commits' batch sizes on the metrics page.
batches() {
  curl -s -m 5 "http://127.0.0.1:$mport/metrics" |
    awk '/^kelvra_collector_commit_batch_size_(sum|count) / {printf "%s ", $2}'
}
field() {  # $1 wrk output, $2 a key of WRK_RESULT
  python3 -B - "$1" "$2" "$here" <<'EOF'
import sys
sys.path.insert(0, sys.argv[3])
from report import wrk_result
print(wrk_result(sys.argv[1])[sys.argv[2]])
EOF
}

say "a database of $rows rows"
first=${collectors[0]#*=}
start "$first" "$out/template.db" "$out/template.log"
stop_server
python3 "$here/fill_rows.py" "$out/template.db" "$rows" 1751300000000 10 4102358400000 ||
  fail "filling the database failed"

for ((r = 1; r <= runs; ++r)); do
  for c in "${collectors[@]}"; do
    name=${c%%=*}
    say "run $r/$runs, $name: ${warmup} s, then ${seconds} s measured"
    cp "$out/template.db" "$out/run.db"
    start "${c#*=}" "$out/run.db" "$out/$name-$r.log"
    wrk -t1 -c50 -d"${warmup}s" --timeout 10s -s "$here/submit.lua" "http://127.0.0.1:$port/" \
      >"$out/$name-$r.warmup.wrk" 2>&1 || fail "wrk failed"
    read -r sum_before count_before <<<"$(batches)"
    before=$(written)
    wrk -t1 -c50 -d"${seconds}s" --timeout 10s -s "$here/submit.lua" "http://127.0.0.1:$port/" \
      >"$out/$name-$r.wrk" 2>&1 || fail "wrk failed"
    after=$(written)
    read -r sum_after count_after <<<"$(batches)"
    stop_server
    rm -f "$out/run.db"
    fresh=$(field "$out/$name-$r.wrk" fresh)
    rate=$(field "$out/$name-$r.wrk" accepted_rate)
    per_commit=$(awk "BEGIN {c = $count_after - $count_before; printf \"%.1f\", (c > 0 ? ($sum_after - $sum_before) / c : 0)}")
    printf '%s %s %.0f %d %s\n' "$name" "$r" "$rate" "$(((after - before) / (fresh > 0 ? fresh : 1)))" \
      "$per_commit" | tee -a "$out/runs.txt"
  done
done
rm -f "$out/template.db"*

echo
echo "| collector | accepted/s (median) | bytes written per accepted submission (median; runs) | submissions per commit |"
echo "|---|---|---|---|"
for c in "${collectors[@]}"; do
  name=${c%%=*}
  awk -v n="$name" '
    $1 == n { rate[++k] = $3; bytes[k] = $4; per[k] = $5; all = all (all ? ", " : "") $4 }
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { printf "| %s | %.0f | %.0f (%s) | %.1f |\n", n, median(rate, k), median(bytes, k), all, median(per, k) }
  ' "$out/runs.txt"
done
