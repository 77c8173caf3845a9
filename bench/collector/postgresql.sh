#!/usr/bin/env bash
# Durable accepted submissions per second with the collector on PostgreSQL,
# one collector and two behind nginx, beside the collector on SQLite and
# beside nginx answering `return 200`, all in the same run. As root on
# Debian 12, from anywhere:
#
#     bash bench/collector/postgresql.sh            # 3 runs of each, 10 s per load
#     BENCH_RUNS=5 BENCH_SECONDS=20 bash bench/collector/postgresql.sh
#
# It installs what is missing, builds the Release tree build-bench-collector
# (the one run.sh uses) and runs pg_bench.py: PostgreSQL 15 made by initdb
# in a temporary directory with fsync and synchronous_commit on, wrk with
# one thread and 50 keep-alive connections posting new random checksums
# (submit.lua), every acknowledged checksum counted in `export`; then one
# collector on a lone PostgreSQL over TCP and one on three Patroni nodes
# with one etcd made from collector/deploy/patroni (a synchronous standby). About
# six minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-bench-collector
out=$build/results-postgresql
export LC_ALL=C.UTF-8
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

packages=(cmake g++ make pkg-config nettle-dev libcurl4-openssl-dev ca-certificates
          libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev postgresql-15
          python3 wrk nginx-light patroni etcd-server python3-etcd)
bash "$root/tools/install-deps.sh" --only "${packages[@]}"
ulimit -n "$(ulimit -Hn)"

mkdir -p "$out"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF &&
       cmake --build "$build" -j"$(nproc)" --target kelvra-collector; } >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  exit 1
fi
python3 "$root/bench/collector/pg_bench.py" --collector "$build/collector/kelvra-collector" \
  --out "$out" --runs "${BENCH_RUNS:-3}" --seconds "${BENCH_SECONDS:-10}" | tee "$out/summary.txt"
