#!/usr/bin/env bash
# A reader of the SQLite database that never finishes, beside the
# submissions. While a read transaction stays open, the WAL can
# be copied into the database only up to what that reader sees, and cannot
# start again from its beginning. As root on Debian 12, from anywhere:
#
#     bash bench/collector/stuck_reader.sh
#     BENCH_BUILD=build-dev BENCH_READER=export bash bench/collector/stuck_reader.sh
#
# The reader (BENCH_READER):
#   sqlite  (default) a process that opens the database with Python's
#           sqlite3, begins a transaction, reads one row count, and then
#           neither reads on nor ends: the worst a tool such as sqlite3(1)
#           left open at its prompt does;
#   export  `kelvra-collector export` into a pipe nobody reads (it reads
#           every row into memory before it writes, so it holds its read
#           transaction only for that reading).
#
# All on loopback, with a Release tree (build-bench-collector, shared with
# run.sh, unless BENCH_BUILD names another). One collector on a new
# database, and load 1 of run.sh (wrk, one thread, 50 keep-alive
# connections, every request a new random checksum) throughout:
#   before  BENCH_SECONDS (default 20) of load alone: the rate, and the
#           -wal file's largest size, its steady size;
#   during  the reader started and kept for BENCH_READER_SECONDS (default
#           60), the load beside it: the rate, and the -wal file's size
#           every quarter of a second (its maximum);
#   after   the reader ended (by its PID), the load for BENCH_SECONDS more:
#           how long until the -wal file is back to its steady size.
# Goals: the rate during at least 0.9 of the rate before; the -wal file at
# most 64 MiB; back to its steady size within 10 s of the reader's end.
# Results in BUILD/results-stuck-reader; a summary on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/bench/collector
seconds=${BENCH_SECONDS:-20}
reader_seconds=${BENCH_READER_SECONDS:-60}
reader=${BENCH_READER:-sqlite}
build=${BENCH_BUILD:-$root/build-bench-collector}
[[ $build = /* ]] || build=$root/$build
out=$build/results-stuck-reader
# shellcheck source=bench/collector/bench_common.sh
source bench/collector/bench_common.sh

[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 5)) || fail "BENCH_SECONDS wants at least 5"
[[ $reader_seconds =~ ^[0-9]+$ ]] && ((reader_seconds >= 5)) ||
  fail "BENCH_READER_SECONDS wants at least 5"
[[ $reader == sqlite || $reader == export ]] || fail "BENCH_READER wants sqlite or export"
bash tools/install-deps.sh --only cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev \
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev curl wrk python3 >/dev/null
if [[ -z ${BENCH_BUILD:-} ]]; then
  build_release_collector 2 stuck-reader-build.log
fi
collector=$build/collector/kelvra-collector
[[ -x $collector ]] || fail "no $collector"
rm -rf "$out"
mkdir -p "$out"
ulimit -n "$(ulimit -Hn)"
port=$(free_port)
db=$out/stage.db

"$collector" serve --database "$db" --listen "127.0.0.1:$port" --deadline 31.12.2099 \
  --max-new-per-address 0 2>"$out/serve.log" &
cpid=$!
for ((i = 0; i < 100; ++i)); do
  [[ $(curl -s -m 1 "http://127.0.0.1:$port/healthz" || true) == ok ]] && break
  sleep 0.1
done
[[ $(curl -s -m 1 "http://127.0.0.1:$port/healthz" || true) == ok ]] ||
  fail "the collector did not start; see $out/serve.log"
echo "load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)" >"$out/meta.env"

# The phases, the sampling of the -wal file and the reader, in one
# process that keeps the clock. Every process it starts it ends by its
# PID; each phase is bounded by wrk's own duration.
say "before: ${seconds}s; during: ${reader_seconds}s with the $reader reader; after: ${seconds}s"
echo "reader=$reader" >>"$out/meta.env"
python3 - "$collector" "$db" "$port" "$seconds" "$reader_seconds" "$here/submit.lua" "$out" \
  "$reader" <<'EOF'
import json, os, re, subprocess, sys, threading, time

collector, db, port, seconds, reader_seconds, script, out, kind = sys.argv[1:]
seconds, reader_seconds = int(seconds), int(reader_seconds)
wal = db + "-wal"
MIB = 1 << 20

samples = []  # (monotonic time, -wal size in bytes)
sampling = threading.Event()


def sample():
    # Four times a second: the maximum needs no finer grain, and the time
    # back to the steady size is told to a quarter of a second.
    while not sampling.wait(0.25):
        try:
            size = os.stat(wal).st_size
        except FileNotFoundError:
            size = 0
        samples.append((time.monotonic(), size))


def wrk(name, duration):
    with open(os.path.join(out, name + ".wrk"), "w") as f:
        return subprocess.Popen(
            ["wrk", "-t1", "-c50", f"-d{duration}s", "--timeout", "10s", "-s", script,
             f"http://127.0.0.1:{port}/"], stdout=f, stderr=subprocess.STDOUT)


def result(name):
    text = open(os.path.join(out, name + ".wrk")).read()
    m = re.search(r"^WRK_RESULT (\{.*\})$", text, re.M)
    if not m:
        sys.exit(f"bench: wrk gave no result ({name}):\n{text}")
    r = json.loads(m[1])
    non200 = sum(n for s, n in r["statuses"].items() if s != "200")
    return r["requests"] / (r["duration_us"] / 1e6), non200, r["latency_us"]["p99"] / 1000


def max_between(t0, t1):
    return max((s for t, s in samples if t0 <= t <= t1), default=0)


sampler = threading.Thread(target=sample)
sampler.start()
try:
    t0 = time.monotonic()
    w = wrk("before", seconds)
    w.wait(seconds + 30)
    t1 = time.monotonic()
    # The steady size: the largest the -wal file was in the second half of
    # the load alone, once the checkpoints have settled.
    steady = max_between(t0 + seconds / 2, t1)

    w = wrk("during", reader_seconds)
    if kind == "export":
        # An export whose standard output nobody reads.
        command = [collector, "export", "--database", db]
    else:
        # A read transaction begun and never ended; "reading" on standard
        # output once it holds its snapshot.
        command = [sys.executable, "-c",
                   "import sqlite3, sys, time\n"
                   "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                   "db.execute('BEGIN')\n"
                   "db.execute('SELECT count(*) FROM submissions').fetchone()\n"
                   "print('reading', flush=True)\n"
                   "time.sleep(3600)\n", db]
    reader = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if kind == "sqlite" and reader.stdout.readline() != b"reading\n":
        sys.exit("bench: the reader did not begin its transaction")
    t2 = time.monotonic()
    time.sleep(reader_seconds)
    alive = reader.poll() is None
    reader.kill()
    reader.wait(10)
    reader.stdout.close()
    t3 = time.monotonic()
    w.wait(30)

    w = wrk("after", seconds)
    w.wait(seconds + 30)
    t4 = time.monotonic()
finally:
    sampling.set()
    sampler.join()

during_max = max_between(t2, t3)
back = None
for t, s in samples:
    if t >= t3 and s <= steady:
        back = t - t3
        break
before_rate, before_bad, before_p99 = result("before")
during_rate, during_bad, during_p99 = result("during")
after_rate, after_bad, after_p99 = result("after")
with open(os.path.join(out, "wal.csv"), "w") as f:
    f.write("seconds,wal_bytes\n")
    for t, s in samples:
        f.write(f"{t - t0:.2f},{s}\n")
print(f"reader ({kind}) still there after {reader_seconds}s: "
      f"{'yes' if alive else 'no (it ended early)'}")
print(f"{'phase':7} {'req/s':>8} {'p99 ms':>8} {'non-200':>8}")
for name, rate, p99, bad in (("before", before_rate, before_p99, before_bad),
                             ("during", during_rate, during_p99, during_bad),
                             ("after", after_rate, after_p99, after_bad)):
    print(f"{name:7} {rate:>8.0f} {p99:>8.2f} {bad:>8}")
ratio = during_rate / before_rate if before_rate else 0
print(f"rate during / before: {ratio:.2f} (goal >= 0.90): {'met' if ratio >= 0.9 else 'MISSED'}")
print(f"-wal steady size: {steady / MIB:.1f} MiB; largest during the reader: "
      f"{during_max / MIB:.1f} MiB (goal <= 64 MiB): {'met' if during_max <= 64 * MIB else 'MISSED'}")
if back is None:
    print(f"-wal back to its steady size: not within {t4 - t3:.0f}s of the reader's end "
          "(goal <= 10 s): MISSED")
else:
    print(f"-wal back to its steady size {back:.1f}s after the reader's end (goal <= 10 s): "
          f"{'met' if back <= 10 else 'MISSED'}")
EOF
echo "load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/meta.env"
cat "$out/meta.env"
kill -TERM "$cpid"
wait "$cpid" || fail "the collector did not stop cleanly; see $out/serve.log"
cpid=
