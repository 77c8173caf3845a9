#!/usr/bin/env bash
# Benchmark 1 of run.sh (wrk, one thread, 50 keep-alive connections, every
# request a new checksum) for several numbers of event loops, beside nginx
# answering `return 200`, in rounds that take turns, so that the default of
# `serve --threads` can be chosen by what measures fastest on this machine.
# As root on Debian 12, from anywhere:
#
#     bash bench/collector/loops.sh
#     BENCH_ROUNDS=5 BENCH_LOOPS="1 2 3 default" bash bench/collector/loops.sh
#
# BENCH_LOOPS lists the settings (a number for --threads N, `default` for
# none); BENCH_ROUNDS rounds (default 3) of BENCH_SECONDS (default 10) each.
# Each collector run starts on a new database with a deadline far ahead. It
# uses the Release tree build-bench-collector (shared with run.sh, built when
# missing) unless BENCH_COLLECTOR names a binary. Per round: the load
# average at its start, each setting's accepted/s and p99, nginx's rate,
# and the ratio to it; every answer must be 200. Results in
# BUILD/results-loops.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-10}
read -r -a loops <<<"${BENCH_LOOPS:-1 2 default}"
build=$root/build-bench-collector
out=$build/results-loops
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev curl wrk nginx-light >/dev/null
collector=${BENCH_COLLECTOR:-}
if [[ -z $collector ]]; then
  build_release_collector "$(nproc)" loops-build.log
  collector=$build/collector/kelvra-collector
fi
[[ -x $collector ]] || fail "no collector at $collector"
for l in "${loops[@]}"; do
  [[ $l == default || $l =~ ^[1-9][0-9]*$ ]] || fail "BENCH_LOOPS: '$l' is neither a number nor default"
done
ulimit -n "$(ulimit -Hn)"
rm -rf "$out"
mkdir -p "$out/nginx"
cport=$(free_port)
nport=$(free_port)

npid=
cpid=
cleanup() {
  local p
  for p in $cpid $npid; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $cpid $npid; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

n=$out/nginx
cat >"$n/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $n/body;
    proxy_temp_path $n/proxy;
    fastcgi_temp_path $n/fastcgi;
    uwsgi_temp_path $n/uwsgi;
    scgi_temp_path $n/scgi;
    server {
        listen 127.0.0.1:$nport backlog=4096;
        keepalive_requests 100000000;
        location / { return 200; }
    }
}
EOF
nginx -p "$n" -c "$n/nginx.conf" -e "$n/error.log" &
npid=$!

wait_ok() {  # $1 URL, $2 PID
  for ((i = 0; i < 1000; ++i)); do
    curl -s -m 1 -o /dev/null -w '%{http_code}' "$1" 2>/dev/null | grep -qx 200 && return 0
    kill -0 "$2" 2>/dev/null || fail "the server under test ended"
    sleep 0.01
  done
  fail "nothing answers at $1"
}
wait_ok "http://127.0.0.1:$nport/" "$npid"

# wrk against $2 into $out/$1.wrk; prints accepted (or answered) per second
# and the p99 in ms; fails on any answer that is not 200.
measure() {
  wrk -t1 -c50 -d"${seconds}s" --timeout 10s -s "$here/submit.lua" "$2" >"$out/$1.wrk" 2>&1 ||
    fail "wrk failed ($1)"
  python3 -B - "$out/$1.wrk" "$here" "$3" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from report import wrk_result
r = wrk_result(sys.argv[1])
if r["non200"] or r["errors_total"]:
    sys.exit(f"{sys.argv[1]}: {r['non200']} answers not 200, {r['errors_total']} errors")
rate = r["rate"] if sys.argv[3] == "nginx" else r["accepted_rate"]
print(f"{rate:.0f} {r['latency_us']['p99'] / 1000:.2f}")
EOF
}

for ((r = 1; r <= rounds; ++r)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  read -r nrate _ <<<"$(measure "nginx-$r" "http://127.0.0.1:$nport/" nginx)"
  line="$r $load nginx $nrate"
  for l in "${loops[@]}"; do
    say "round $r/$rounds: $l loops"
    extra=()
    [[ $l == default ]] || extra=(--threads "$l")
    "$collector" serve --database "$out/$l-$r.db" --listen "127.0.0.1:$cport" --deadline 31.12.2099 \
      --max-new-per-address 0 "${extra[@]}" 2>"$out/$l-$r.log" &
    cpid=$!
    wait_ok "http://127.0.0.1:$cport/healthz" "$cpid"
    read -r rate p99 <<<"$(measure "$l-$r" "http://127.0.0.1:$cport/" collector)"
    kill -TERM "$cpid"
    status=0
    wait "$cpid" || status=$?
    cpid=
    ((status == 0)) || fail "the collector ($l loops) ended with status $status"
    rm -f "$out/$l-$r.db"*
    line+=" $l $rate $p99"
  done
  echo "$line" | tee -a "$out/rounds.txt"
done

echo
header="| round | load average | nginx |"
rule="|---|---|---|"
for l in "${loops[@]}"; do header+=" $l loops: accepted/s (ratio), p99 |"; rule+="---|"; done
echo "$header"
echo "$rule"
awk '{
  row = "| " $1 " | " $2 " | " $4 " |"
  for (i = 5; i + 2 <= NF; i += 3) row = row sprintf(" %s (%.2f), %s ms |", $(i + 1), $(i + 1) / $4, $(i + 2))
  print row
}' "$out/rounds.txt"
