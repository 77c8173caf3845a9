#!/usr/bin/env bash
# Load benchmarks of kelvra-collector, each beside its reference measured in
# the same run, with the medians of several runs in a table at the end. As
# root on Debian 12, from anywhere:
#
#     bash bench/collector/run.sh            # 3 runs of 1-5, 10 s per load
#     BENCH_RUNS=5 BENCH_SECONDS=20 bash bench/collector/run.sh
#     BENCH_ONLY=6 BENCH_SECONDS=3 BENCH_GROWTH_ROWS=60000 bash bench/collector/run.sh
#
# It installs what is missing, builds a Release tree of its own
# (build-bench-collector) and measures, all on loopback:
#   1. durable throughput: wrk, 50 keep-alive connections, every request a
#      new random checksum (submit.lua), against `kelvra-collector serve`
#      and against nginx answering `return 200`; p99; every 200 in `export`;
#   2. the same with 1000 keep-alive connections, and the collector's peak
#      memory;
#   3. the surge: 2000 clients, each a new TLS connection with HTTP/2 posting
#      once (h2load), to the shipped example nginx site in front of the
#      collector, and to nginx answering `return 200` over the same TLS;
#   4. bad clients (slow headers, huge bodies, vanishing and silent
#      connections) beside wrk's 50 connections: p99 against the quiet p99;
#   5. fsyncs per 1000 accepted submissions in 1-4 (perf counting the
#      system calls), bytes written per accepted submission, and a CPU
#      profile of load 1 (perf record);
#   6. the rate as the stage fills, once (not BENCH_RUNS times): one
#      collector on a new database, load 1 for BENCH_SECONDS on the empty
#      file, then wrk fills it to a fifth of BENCH_GROWTH_ROWS (default
#      1000000) and to BENCH_GROWTH_ROWS, with load 1 measured again at
#      each. Per measured round: accepted/s, p99, the bytes the process
#      wrote (write_bytes of /proc/PID/io, its checkpoint thread included)
#      per accepted submission and the submissions per batch commit (from
#      its metrics listener, read only between rounds); at the end its peak
#      memory, the rows in `export`, and the start-up time of a new process
#      on the full file until /healthz answers ok. The filling gives up if
#      it would take more than BENCH_GROWTH_FILL_SECONDS (default 1200).
# BENCH_GROWTH=0 leaves 6 out; BENCH_ONLY=6 runs 6 alone.
# Each collector run starts on a new database file in the results directory
# (the disk the repository is on) with a deadline far ahead (31.12.2099), so
# every new checksum is accepted in time. About 6 minutes for 1-5 with the
# defaults; 6 adds about 3 minutes when the collector accepts 7000/s or more
# (the filling takes the target divided by the rate; 20 minutes at most).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
build=$root/build-bench-collector
out=$build/results
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-10}
only=${BENCH_ONLY:-}
growth=${BENCH_GROWTH:-1}
growth_rows=${BENCH_GROWTH_ROWS:-1000000}
fill_limit=${BENCH_GROWTH_FILL_SECONDS:-1200}
deadline=31.12.2099
export LC_ALL=C.UTF-8
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

say() { printf '== %s\n' "$*"; }
fail() { printf 'bench: %s\n' "$*" >&2; exit 1; }

case $only in
  '') run_loads=1 ;;
  6) run_loads=0 ;;
  *) fail "BENCH_ONLY takes 6 (1-5 lean on each other's figures and run together)" ;;
esac
[[ $growth =~ ^[01]$ ]] || fail "BENCH_GROWTH takes 0 or 1"
[[ $growth_rows =~ ^[0-9]+$ ]] && ((growth_rows >= 5)) || fail "BENCH_GROWTH_ROWS wants a count of at least 5"
[[ $fill_limit =~ ^[0-9]+$ ]] && ((fill_limit > 0)) || fail "BENCH_GROWTH_FILL_SECONDS wants a number of seconds"
((run_loads || growth)) || fail "BENCH_ONLY=6 with BENCH_GROWTH=0 leaves nothing to run"

# --- what the benchmarks need -----------------------------------------------
packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates
          libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev python3 openssl curl procps
          wrk nginx-light nghttp2-client linux-perf)
bash "$root/tools/install-deps.sh" --only "${packages[@]}"
# 1000 connections for wrk and the collector, 4000 descriptors for nginx.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 10000)) || fail "needs 10000 open files (ulimit -n), has $(ulimit -n)"

# --- the build --------------------------------------------------------------
say "building $build (Release)"
rm -rf "$out"
mkdir -p "$out"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF &&
       cmake --build "$build" -j"$(nproc)" --target kelvra-collector; } >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  exit 1
fi
collector=$build/collector/kelvra-collector

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
cport=$(free_port)       # the collector, in every run
mport=$(free_port)       # the collector's metrics listener, in 6
plain_port=$(free_port)  # nginx return 200, HTTP/1.1
tls_port=$(free_port)    # nginx return 200, TLS + HTTP/2
site_port=$(free_port)   # the example site, TLS + HTTP/2, to the collector

{
  echo "date=$(date -u +%Y-%m-%d)"
  echo "cores=$(nproc)"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
  echo "memory=$(free -m | awk '/^Mem:/ {print $2}') MiB"
  echo "kernel=$(uname -r)"
  echo "filesystem=$(df -T "$out" | awk 'NR == 2 {print $2}')"
  echo "load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "runs=$runs"
  echo "seconds=$seconds"
  echo "loads=$run_loads"
  echo "growth=$growth"
  echo "nginx=$(nginx -v 2>&1 | sed 's/^nginx version: //')"
  echo "wrk=$(wrk -v 2>&1 | head -n1 | cut -d' ' -f1-2)"
  echo "h2load=$(h2load --version | head -n1)"
  echo "sqlite=$(python3 -c 'import sqlite3; print(sqlite3.sqlite_version)')"
  # What one durable commit costs on this disk: a 4 KiB write and fdatasync.
  echo "fdatasync_ms=$(python3 - "$out/fsync-probe" <<'EOF'
import os, statistics, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
times = []
for i in range(200):
    os.pwrite(fd, b"x" * 4096, 4096 * (i % 16))
    start = time.perf_counter()
    os.fdatasync(fd)
    times.append(time.perf_counter() - start)
os.close(fd)
os.unlink(sys.argv[1])
print(f"{statistics.median(times) * 1000:.3f}")
EOF
)"
} >"$out/meta.env"

# --- the processes under test -----------------------------------------------
cpid=
nginx_prefix=$out/nginx
cleanup() {
  [[ -n $cpid ]] && kill -TERM "$cpid" 2>/dev/null || true
  [[ -f $nginx_prefix/nginx.pid ]] && kill -TERM "$(cat "$nginx_prefix/nginx.pid")" 2>/dev/null || true
  [[ -n ${attacker:-} ]] && kill -TERM "$attacker" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

# CPU time (clock ticks, user + system) of process $1 and all its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# Starts the collector on a new database $out/$1.db; its log goes to $out/$1.log.
start_collector() {
  local name=$1
  "$collector" serve --database "$out/$name.db" --listen "127.0.0.1:$cport" \
    --deadline "$deadline" --trusted-proxy 127.0.0.1 --max-new-per-address 0 \
    2>"$out/$name.log" &
  cpid=$!
  for ((i = 0; i < 100; ++i)); do
    [[ $(curl -s -m 1 "http://127.0.0.1:$cport/healthz" || true) == ok ]] && break
    kill -0 "$cpid" 2>/dev/null || { cat "$out/$name.log"; fail "the collector did not start"; }
    sleep 0.1
  done
  [[ $(curl -s -m 1 "http://127.0.0.1:$cport/healthz" || true) == ok ]] ||
    fail "the collector does not answer /healthz"
  echo "$(cpu_ticks "$cpid")" >"$out/$name.cpu-start"
  # Counts the collector's fsync and fdatasync calls until stop_collector.
  perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync \
    -p "$cpid" -o "$out/$name.fsyncs" 2>/dev/null &
  fsync_counter=$!
  sleep 0.2  # perf attaches
}

# Keeps the collector's memory and CPU figures, stops it with SIGTERM (it
# must exit 0) and counts the rows of `export`.
stop_collector() {
  local name=$1 status=0
  echo "$(cpu_ticks "$cpid")" >"$out/$name.cpu-end"
  cp "/proc/$cpid/status" "$out/$name.status"
  cp "/proc/$cpid/io" "$out/$name.io"
  kill -INT "$fsync_counter"
  wait "$fsync_counter" || true
  kill -TERM "$cpid"
  wait "$cpid" || status=$?
  cpid=
  ((status == 0)) || fail "the collector ($name) exited with status $status after SIGTERM"
  "$collector" export --database "$out/$name.db" >"$out/$name.csv" ||
    fail "export of $name failed"
  echo $(($(wc -l <"$out/$name.csv") - 1)) >"$out/$name.rows"
}

# Runs wrk with submit.lua: $1 result name, $2 connections, $3 URL, $4 the
# seconds (BENCH_SECONDS when not given).
run_wrk() {
  # One wrk thread leaves the other core to the server under test: with two,
  # wrk and the server fight for the cores and even nginx's p99 goes to
  # 100 ms, a figure of the load generator rather than of the server.
  wrk -t1 -c"$2" -d"${4:-$seconds}s" --timeout 10s -s "$here/submit.lua" "$3" >"$out/$1.wrk" 2>&1 ||
    { cat "$out/$1.wrk"; fail "wrk failed ($1)"; }
}

# Benchmarks 1-5 and the nginx they compare with; BENCH_ONLY=6 leaves them
# out. The block stays unindented so its here-documents stay as they are.
if ((run_loads)); then

# --- nginx ----------------------------------------------------------------
mkdir -p "$nginx_prefix"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$nginx_prefix/key.pem" -out "$nginx_prefix/cert.pem" 2>/dev/null
site=$root/collector/deploy/nginx/kelvra-collector.conf
[[ -f $site ]] || fail "no example site at $site"
# The shipped site with test paths: loopback ports, the throwaway
# certificate, no IPv6 listener, no redirect from port 80, no limit of
# submissions per address (every client is 127.0.0.1). One line is
# added: nginx replaces each body by a new checksum made of its random
# request id, because h2load posts the same body from every client and a
# repeated checksum would not be stored again.
python3 - "$site" "$nginx_prefix/site.conf" "$cport" "$site_port" "$nginx_prefix" <<'EOF'
import re, sys
site, target, cport, port, prefix = sys.argv[1:]
text = open(site, encoding="utf-8").read()
edits = [
    (r"server 127\.0\.0\.1:\d+;", f"server 127.0.0.1:{cport};"),
    (r"listen 443 ssl http2( [^;]*)?;", f"listen 127.0.0.1:{port} ssl http2\\1;"),
    (r"\n[ \t]*listen \[::\]:443 ssl http2[^;]*;", ""),
    # The plain-HTTP server only redirects; it is not measured.
    (r"(?s)\nserver \{\n\s*listen 80;.*?\n\}\n", "\n"),
    (r"(?m)^proxy_cache_path \S+", f"proxy_cache_path {prefix}/log-cache"),
    (r"ssl_certificate \S+;", f"ssl_certificate {prefix}/cert.pem;"),
    (r"ssl_certificate_key \S+;", f"ssl_certificate_key {prefix}/key.pem;"),
    # Every client here is 127.0.0.1: the limit per address is not measured.
    (r"\n[ \t]*limit_req zone=kelvra_submissions [^;]*;", ""),
    (r"([ \t]*)(proxy_pass http://\w+;)",
     "\\1\\2\n\\1proxy_set_body '{\"sha256\":\"$request_id$request_id\"}';"),
]
for pattern, replacement in edits:
    text, n = re.subn(pattern, replacement, text, count=1)
    if n != 1:
        sys.exit(f"bench: the example site changed: no match for {pattern}")
open(target, "w", encoding="utf-8").write(text)
EOF
sed -e "s|@PREFIX@|$nginx_prefix|g" -e "s|@PLAIN_PORT@|$plain_port|g" \
  -e "s|@TLS_PORT@|$tls_port|g" "$here/nginx-bench.conf.in" >"$nginx_prefix/nginx.conf"
nginx -t -q -p "$nginx_prefix" -c "$nginx_prefix/nginx.conf" -e "$nginx_prefix/error.log" ||
  fail "nginx refuses the bench configuration ($nginx_prefix/nginx.conf)"
nginx -p "$nginx_prefix" -c "$nginx_prefix/nginx.conf" -e "$nginx_prefix/error.log"
for ((i = 0; i < 50; ++i)); do
  curl -s -o /dev/null "http://127.0.0.1:$plain_port/" && break
  sleep 0.1
done
nginx_cpu_ticks() {
  local total=0 pid
  for pid in $(pgrep -P "$(cat "$nginx_prefix/nginx.pid")") "$(cat "$nginx_prefix/nginx.pid")"; do
    total=$((total + $(cpu_ticks "$pid")))
  done
  echo "$total"
}

# --- 1. durable throughput, 50 connections ------------------------------------
for ((r = 1; r <= runs; ++r)); do
  say "1/6 run $r/$runs: 50 keep-alive connections, collector then nginx return 200"
  start_collector "c50-$r"
  run_wrk "c50-$r" 50 "http://127.0.0.1:$cport/"
  stop_collector "c50-$r"
  run_wrk "n50-$r" 50 "http://127.0.0.1:$plain_port/"
done

# --- 2. 1000 connections ---------------------------------------------------
for ((r = 1; r <= runs; ++r)); do
  say "2/6 run $r/$runs: 1000 keep-alive connections, collector then nginx return 200"
  start_collector "c1000-$r"
  run_wrk "c1000-$r" 1000 "http://127.0.0.1:$cport/"
  stop_collector "c1000-$r"
  run_wrk "n1000-$r" 1000 "http://127.0.0.1:$plain_port/"
done

# --- 3. the TLS surge ------------------------------------------------------
printf '{"sha256":"%s"}' "$(printf '%064d' 0)" >"$out/surge-body.json"
# Connections the kernel dropped because a listen queue was full (all of
# the machine's, counted from /proc/net/netstat).
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!seen) { for (i = 2; i <= NF; ++i) name[i] = $i; seen = 1 }
                         else for (i = 2; i <= NF; ++i) if (name[i] == "ListenOverflows") print $i }' \
    /proc/net/netstat
}
surge() {  # $1 result name, $2 port
  local before
  before=$(listen_overflows)
  h2load -n 2000 -c 2000 -t 2 -m 1 -d "$out/surge-body.json" \
    -H 'content-type: application/json' "https://127.0.0.1:$2/" >"$out/$1.h2load" 2>&1 ||
    { cat "$out/$1.h2load"; fail "h2load failed ($1)"; }
  echo $(($(listen_overflows) - before)) >"$out/$1.overflows"
}
for ((r = 1; r <= runs; ++r)); do
  say "3/6 run $r/$runs: 2000 new TLS connections (HTTP/2), example site + collector, then nginx return 200"
  start_collector "surge-$r"
  nginx_start=$(nginx_cpu_ticks)
  surge "surge-$r" "$site_port"
  echo "$(($(nginx_cpu_ticks) - nginx_start))" >"$out/surge-$r.nginx-ticks"
  stop_collector "surge-$r"
  nginx_start=$(nginx_cpu_ticks)
  surge "tls-$r" "$tls_port"
  echo "$(($(nginx_cpu_ticks) - nginx_start))" >"$out/tls-$r.nginx-ticks"
done

# --- 4. bad clients ---------------------------------------------------------
# The quiet figure is load 1 of the same run.
for ((r = 1; r <= runs; ++r)); do
  say "4/6 run $r/$runs: 50 keep-alive connections beside 350 bad clients"
  start_collector "bad-$r"
  python3 "$root/collector/tests/e2e/collector_bad_clients.py" --port "$cport" \
    --seconds $((seconds + 5)) >"$out/bad-$r.attack" 2>&1 &
  attacker=$!
  sleep 3  # every bad connection open before the measurement starts
  run_wrk "bad-$r" 50 "http://127.0.0.1:$cport/"
  wait "$attacker" || { cat "$out/bad-$r.attack"; fail "the bad clients failed"; }
  attacker=
  stop_collector "bad-$r"
done

# --- 5. where the time goes ---------------------------------------------------
say "5/6 CPU profile of the collector under load 1"
start_collector profile
perf record -F 999 -p "$cpid" -o "$out/perf.data" -- sleep "$seconds" >/dev/null 2>&1 &
profiler=$!
run_wrk profile 50 "http://127.0.0.1:$cport/"
wait "$profiler" || true
stop_collector profile
# The collector's threads (the event loop, the writer), the shared objects
# (the kernel, the program, SQLite, libc) and the functions.
for sort in pid dso dso,symbol; do
  perf report -i "$out/perf.data" --stdio --no-children -g none --percent-limit 0.8 \
    --sort "$sort" 2>/dev/null | sed -e 's/[[:space:]]*$//' -e '/^#/d' -e '/^$/d' \
    >"$out/profile-${sort/,/-}.txt"
done

kill -TERM "$(cat "$nginx_prefix/nginx.pid")"
rm -f "$nginx_prefix/nginx.pid"

fi  # run_loads

# --- 6. the rate as the stage fills -----------------------------------------
# One collector process does it all: the flags of start_collector plus a
# metrics listener, which is read only between rounds. It runs in a subshell
# of its own, so that a failure here still leaves the table of 1-5; the
# reason goes to growth.failed and the script ends with status 1.
growth_status=0
if ((growth)); then
set +e
(
  set -e
  trap cleanup EXIT
  fail() { echo "$*" >"$out/growth.failed"; printf 'bench: %s\n' "$*" >&2; exit 1; }
  database=$out/growth.db
  url=http://127.0.0.1:$cport/
  stored=0      # answers 2xx so far: every one a checksum never sent before, so a row
  last_rate=0   # accepted/s of the last round
  fill_rounds=0
  fill_start=

  # Starts the collector on $database and writes to $out/$1.startup-ms the
  # time from its start until /healthz answered ok (5 minutes at most).
  start_growth_collector() {
    local name=$1 started i
    started=$(date +%s%N)
    "$collector" serve --database "$database" --listen "127.0.0.1:$cport" \
      --deadline "$deadline" --trusted-proxy 127.0.0.1 --max-new-per-address 0 \
      --metrics-listen "127.0.0.1:$mport" 2>>"$out/growth.log" &
    cpid=$!
    for ((i = 0; i < 3000; ++i)); do
      if [[ $(curl -s -m 1 "http://127.0.0.1:$cport/healthz" || true) == ok ]]; then
        echo $((($(date +%s%N) - started) / 1000000)) >"$out/$name.startup-ms"
        return 0
      fi
      kill -0 "$cpid" 2>/dev/null || { tail -n 20 "$out/growth.log"; fail "the collector ($name) did not start"; }
      (($(date +%s%N) - started < 300 * 1000000000)) || break
      sleep 0.05
    done
    fail "the collector ($name) did not answer /healthz ok within 5 minutes"
  }
  stop_growth_collector() {
    local status=0
    kill -TERM "$cpid"
    wait "$cpid" || status=$?
    cpid=
    ((status == 0)) || fail "the collector exited with status $status after SIGTERM"
  }
  # What the process wrote and holds, and its metrics page, now: $1 file stem.
  take_snapshot() {
    cp "/proc/$cpid/io" "$out/$1.io"
    cp "/proc/$cpid/status" "$out/$1.status"
    curl -s -m 5 "http://127.0.0.1:$mport/metrics" >"$out/$1.metrics" || true
  }
  # Adds the 2xx answers of wrk round $1 to the rows and keeps its rate.
  count_round() {
    local counts ok fresh us
    counts=$(python3 -B - "$out/$1.wrk" "$here" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from report import wrk_result
r = wrk_result(sys.argv[1])
print(sum(n for s, n in r["statuses"].items() if s.startswith("2")), r["fresh"], r["duration_us"])
EOF
)
    read -r ok fresh us <<<"$counts"
    stored=$((stored + ok))
    last_rate=$((fresh * 1000000 / (us > 0 ? us : 1)))
  }
  # A measured round of load 1, between two snapshots of the process.
  measure_round() {
    local name=growth-$1
    say "6/6 measured round at $stored rows: 50 keep-alive connections, ${seconds} s"
    echo "$stored" >"$out/$name.rows-before"
    take_snapshot "$name.before"
    run_wrk "$name" 50 "$url"
    take_snapshot "$name.after"
    count_round "$name"
  }
  # wrk rounds of at most 30 s until the database holds $1 rows. The time
  # bound is for the whole filling, to the last target: it stops as soon
  # as the last rate says the rest would not fit.
  fill_to() {
    local target=$1 chunk projected
    [[ -n $fill_start ]] || fill_start=$SECONDS
    while ((stored < target)); do
      ((fill_rounds < 200)) || fail "200 fill rounds and still $stored rows of $target"
      ((last_rate > 0)) || fail "the last round accepted nothing, at $stored rows"
      projected=$((SECONDS - fill_start + (growth_rows - stored) / last_rate))
      ((projected <= fill_limit)) ||
        fail "filling to $growth_rows rows would take about $projected s at $last_rate/s, at $stored rows (bound: BENCH_GROWTH_FILL_SECONDS=$fill_limit)"
      chunk=$(((target - stored) / last_rate + 1))
      ((chunk <= 30)) || chunk=30
      ((chunk >= 2)) || chunk=2
      fill_rounds=$((fill_rounds + 1))
      say "6/6 filling: $stored of $target rows, wrk for $chunk s at about $last_rate/s"
      run_wrk "fill-$fill_rounds" 50 "$url" "$chunk"
      count_round "fill-$fill_rounds"
    done
  }

  start_growth_collector growth-start
  measure_round empty
  fill_to $((growth_rows / 5))
  measure_round fifth
  fill_to "$growth_rows"
  measure_round full
  echo "$((SECONDS - fill_start)) $fill_rounds" >"$out/growth.fill"
  echo "$stored" >"$out/growth.answered"
  cp "/proc/$cpid/status" "$out/growth.status"
  stop_growth_collector
  say "6/6 start-up on the database of $stored rows"
  start_growth_collector growth-restart
  cp "/proc/$cpid/status" "$out/growth-restart.status"
  stop_growth_collector
  rows=$("$collector" export --database "$database" | wc -l) || fail "export of $database failed"
  echo $((rows - 1)) >"$out/growth.rows"
  ls -l "$database"* >"$out/growth.files"
)
growth_status=$?
set -e
if ((growth_status != 0)); then
  [[ -f $out/growth.failed ]] || echo "stopped with status $growth_status" >"$out/growth.failed"
fi
fi  # growth
trap - EXIT

say "done; raw results in $out"
echo
python3 -B "$here/report.py" "$out" | tee "$out/summary.txt"
((growth_status == 0)) || fail "benchmark 6 failed: $(cat "$out/growth.failed")"
