#!/usr/bin/env bash
# Benchmarks of kelvra-checksum, each measured in the same run beside what a
# contestant could use instead, with the ratios and goals in a table at the
# end. As root on Debian 12, from anywhere:
#
#     bash bench/run.sh
#
# It installs what is missing, builds a Release tree of its own
# (build-bench) and measures:
#   1. SHA-256 in process (Google Benchmark) against `openssl speed`;
#   2. the checksum run with answer no, whole process, against sha256sum;
#   3. checksum plus submission through a loopback CONNECT proxy with TLS,
#      against sha256sum followed by curl through the same proxy;
#   4. CPU time spent while the server holds back its reply for the whole
#      30-second time limit;
#   5. TCP connections and TLS handshakes per exchange, redirects included.
# One to two minutes on 2 cores, half of it the 30-second wait (a first
# build adds about a minute).
#
# The build serves a stage whose deadline lies in the future (31.12.2099),
# so the contest question is not asked; the code is the same as in any
# other build. Its collection server is https://sumy.kelvra.invalid/, a
# name that resolves nowhere: every exchange goes to the loopback fixture.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
out=$build/results
deadline=31.12.2099
server_url=https://sumy.kelvra.invalid/

# The runs see no proxy, CA or preload setting of the caller's shell, and
# tools speak English.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy \
  NO_PROXY no_proxy SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE SSLKEYLOGFILE \
  LD_PRELOAD LD_DEBUG FAKETIME
export LC_ALL=C.UTF-8

say() { printf '== %s\n' "$*"; }

# --- what the benchmarks need -----------------------------------------------
packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates
          libbenchmark-dev python3 openssl coreutils hyperfine time curl)
bash "$root/tools/install-deps.sh" --only "${packages[@]}"

# --- the build --------------------------------------------------------------
say "building $build (Release, deadline $deadline, server $server_url)"
mkdir -p "$build"
rm -rf "$out"
mkdir -p "$out"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BENCH=ON \
         -DKELVRA_BUILD_TESTS=OFF -DKELVRA_BUILD_COLLECTOR=OFF -DKELVRA_CONTEST_DEADLINE="$deadline" \
         -DKELVRA_SERVER_URL="$server_url" &&
       cmake --build "$build" -j"$(nproc)"; } >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  exit 1
fi
bin=$build/kelvra-checksum

# A solution of the largest accepted size, and the answers.
sol=$out/rozwiazanie.cpp
python3 - "$sol" <<'EOF'
import sys
line = b"    for (int i = 0; i < n; ++i) suma += a[i] * (i % 7);\n"
data = (b"#include <cstdio>\nint a[1000], n, suma;\nint main() {\n" + line * 4000)
open(sys.argv[1], "wb").write(data[:200000])
EOF
yes_answer=$out/odpowiedz-tak
printf 't\n' >"$yes_answer"

{
  echo "cores=$(nproc)"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
  echo "load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "kernel=$(uname -r)"
  echo "deadline=$deadline"
  echo "server_url=$server_url"
  echo "nettle=$(pkg-config --modversion nettle)"
  echo "openssl=$(openssl version)"
  echo "curl=$(curl --version | head -n1 | cut -d' ' -f1-2)"
  echo "hyperfine=$(hyperfine --version)"
} >"$out/meta.env"

# --- 1. hashing -------------------------------------------------------------
say "1/5 SHA-256 in process vs openssl speed"
"$build/bench/kelvra_bench" --benchmark_min_time=1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/gbench.json" --benchmark_out_format=json \
  >"$out/gbench.txt" 2>&1
for i in 1 2 3 4 5; do
  openssl speed -mr -seconds 1 -bytes 200000 -evp sha256 >"$out/openssl-$i.txt" 2>&1
done

# --- 2. the checksum run, answer no -----------------------------------------
# hyperfine 1.15 gives every command /dev/null as stdin: end of input, which
# the program takes as no at both questions. No shell is needed (-N).
say "2/5 checksum run (answer no) vs sha256sum"
q() { printf '%q' "$1"; }
hyperfine -N --style basic --warmup 30 --runs 300 --export-json "$out/checksum.json" \
  -n kelvra-checksum "$(q "$bin") $(q "$sol")" \
  -n sha256sum "sha256sum $(q "$sol")" >"$out/checksum.txt" 2>&1
for i in 1 2 3; do
  /usr/bin/time -v -o "$out/time-checksum-ours-$i.txt" "$bin" "$sol" </dev/null >/dev/null
  /usr/bin/time -v -o "$out/time-checksum-sha256sum-$i.txt" sha256sum "$sol" </dev/null >/dev/null
done
LD_DEBUG=statistics LD_DEBUG_OUTPUT="$out/lddebug-checksum-ours" "$bin" "$sol" \
  </dev/null >/dev/null
LD_DEBUG=statistics LD_DEBUG_OUTPUT="$out/lddebug-checksum-sha256sum" sha256sum "$sol" \
  >/dev/null
ldd "$bin" >"$out/ldd-ours.txt"
ldd "$(command -v sha256sum)" >"$out/ldd-sha256sum.txt"

# --- the collection server --------------------------------------------------
say "starting the loopback fixture (CA, CONNECT proxies)"
python3 "$root/bench/serve_fixture.py" --url "$server_url" --stats "$out/stats.json" \
  --lifetime 900 >"$out/fixture.env" 2>"$out/fixture.log" &
fixture_pid=$!
stop_fixture() {
  if kill -0 "$fixture_pid" 2>/dev/null; then
    kill "$fixture_pid"
    wait "$fixture_pid" 2>/dev/null || true
  fi
}
trap stop_fixture EXIT
for ((i = 0; i < 600; ++i)); do
  grep -qx 'READY=1' "$out/fixture.env" && break
  kill -0 "$fixture_pid" 2>/dev/null || { cat "$out/fixture.log"; exit 1; }
  sleep 0.1
done
grep -qx 'READY=1' "$out/fixture.env" || { echo "the fixture did not start"; exit 1; }
PROXY_OK=$(sed -n 's/^PROXY_OK=//p' "$out/fixture.env")
PROXY_REDIRECTS=$(sed -n 's/^PROXY_REDIRECTS=//p' "$out/fixture.env")
PROXY_SLOW=$(sed -n 's/^PROXY_SLOW=//p' "$out/fixture.env")
CA_FILE=$(sed -n 's/^CA_FILE=//p' "$out/fixture.env")

# Writes what the fixture's proxies have seen so far to $1.
dump_stats() {
  rm -f "$out/stats.json"
  kill -USR1 "$fixture_pid"
  for ((i = 0; i < 100; ++i)); do
    [[ -f $out/stats.json ]] && break
    sleep 0.1
  done
  mv "$out/stats.json" "$1"
}

export SSL_CERT_FILE=$CA_FILE BENCH_SOLUTION=$sol BENCH_SERVER_URL=$server_url
pipeline=". $(q "$root/bench/sha256sum_curl.sh")"

# --- 3. checksum and submission ---------------------------------------------
say "3/5 checksum + submission vs sha256sum + curl (through the same proxy)"
export HTTPS_PROXY=$PROXY_OK
# Both must really reach the server before their time means anything.
"$bin" "$sol" <"$yes_answer" >"$out/submission-ours.out" 2>&1
sh -c "$pipeline" >"$out/submission-pipeline.out" 2>&1 </dev/null
grep -q 'OK! Odpowiedź serwera: przyjeto' "$out/submission-ours.out" ||
  { echo "the program's submission failed:"; cat "$out/submission-ours.out"; exit 1; }
grep -qx 'przyjeto' "$out/submission-pipeline.out" ||
  { echo "the curl submission failed:"; cat "$out/submission-pipeline.out"; exit 1; }
# The answer needs a redirection, so both run in hyperfine's shell, whose
# start-up hyperfine measures and subtracts; the pipeline is sourced into
# that same shell rather than started in a second one.
hyperfine --shell=sh --style basic --warmup 5 --runs 60 --export-json "$out/submission.json" \
  -n kelvra-checksum "$(q "$bin") $(q "$sol") < $(q "$yes_answer")" \
  -n 'sha256sum + curl' "$pipeline" >"$out/submission.txt" 2>&1
for i in 1 2 3; do
  /usr/bin/time -v -o "$out/time-submission-ours-$i.txt" "$bin" "$sol" \
    <"$yes_answer" >/dev/null
  /usr/bin/time -v -o "$out/time-submission-pipeline-$i.txt" sh -c "$pipeline" \
    </dev/null >/dev/null
done
LD_DEBUG=statistics LD_DEBUG_OUTPUT="$out/lddebug-submission-ours" "$bin" "$sol" \
  <"$yes_answer" >/dev/null
# CPU time of a prompt exchange, to tell in benchmark 4 what waiting adds.
sum=$(sha256sum "$sol")
curl_post=(curl -q -sS -m 30 --cacert "$CA_FILE" -H 'Content-Type: application/json'
           --data-raw "{\"sha256\":\"${sum%% *}\"}" "$server_url")
for i in 1 2 3 4 5; do
  python3 "$root/bench/rusage.py" "$out/rusage-prompt-ours-$i.json" "$yes_answer" \
    /dev/null -- "$bin" "$sol"
  python3 "$root/bench/rusage.py" "$out/rusage-prompt-curl-$i.json" /dev/null \
    /dev/null -- "${curl_post[@]}"
done

# --- 5. connections and handshakes per exchange ----------------------------
say "5/5 TCP connections and TLS handshakes per exchange"
dump_stats "$out/stats-single-before.json"
"$bin" "$sol" <"$yes_answer" >"$out/single.out" 2>&1
dump_stats "$out/stats-single-after.json"
export HTTPS_PROXY=$PROXY_REDIRECTS
dump_stats "$out/stats-redirects-before.json"
"$bin" "$sol" <"$yes_answer" >"$out/redirects.out" 2>&1
dump_stats "$out/stats-redirects-after.json"

# --- 4. waiting -------------------------------------------------------------
# The program's CPU time comes from three runs under rusage.py (to the
# microsecond), its peak memory from a fourth under /usr/bin/time -v; curl
# with the same limit waits beside them, once each way, for reference. All
# only wait; their starts are a second apart so that no two start-ups meet.
say "4/5 CPU time while the server holds back its reply (30 s)"
export HTTPS_PROXY=$PROXY_SLOW
waiters=()
for i in 1 2 3; do
  python3 "$root/bench/rusage.py" "$out/rusage-slow-ours-$i.json" "$yes_answer" \
    "$out/slow-ours-$i.out" -- "$bin" "$sol" &
  waiters+=($!)
  sleep 1
done
/usr/bin/time -v -o "$out/time-slow-ours.txt" "$bin" "$sol" <"$yes_answer" \
  >"$out/slow-ours-time.out" 2>&1 &
waiters+=($!)
sleep 1
python3 "$root/bench/rusage.py" "$out/rusage-slow-curl.json" /dev/null \
  "$out/slow-curl.out" -- "${curl_post[@]}" &
waiters+=($!)
sleep 1
# curl exits 28 when its time runs out.
/usr/bin/time -v -o "$out/time-slow-curl.txt" "${curl_post[@]}" </dev/null \
  >"$out/slow-curl-time.out" 2>&1 || true
for p in "${waiters[@]}"; do wait "$p" || true; done

stop_fixture
trap - EXIT

say "done; raw results in $out"
echo
python3 "$root/bench/report.py" "$out" | tee "$out/summary.txt"
