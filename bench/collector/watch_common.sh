# What the benchmarks of watching a stage share (sourced by metrics_cost.sh
# and status_flood.sh): the set-up, the collector built in Release from this
# tree and, with BENCH_BASE (a git revision), from that revision too, free
# ports, and a collector's start. The sourcing script sets `build` first.
root=$PWD
here=$root/bench/collector
out=$build/results
runs=${BENCH_RUNS:-3}
seconds=${BENCH_SECONDS:-10}
base=${BENCH_BASE:-}
jobs=${BENCH_JOBS:-$(nproc)}
export LC_ALL=C.UTF-8
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

say() { printf '== %s\n' "$*"; }
fail() { printf 'bench: %s\n' "$*" >&2; exit 1; }

bash "$root/tools/install-deps.sh" --only cmake g++ make pkg-config nettle-dev \
  libcurl4-openssl-dev libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libpq-dev \
  python3 curl wrk
ulimit -n "$(ulimit -Hn)"

rm -rf "$out"
mkdir -p "$out"
build_collector() {  # $1 source tree, $2 build directory
  { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF &&
    cmake --build "$2" -j"$jobs" --target kelvra-collector; } >"$out/build-$(basename "$2").log" 2>&1 ||
    { cat "$out/build-$(basename "$2").log"; fail "the build in $2 failed"; }
}
say "building $build (Release)"
build_collector "$root" "$build/this"
trees=(this)
if [[ -n $base ]]; then
  say "building $base (Release) for comparison"
  rm -rf "$build/base-src"
  mkdir -p "$build/base-src"
  git -C "$root" archive "$base" | tar -x -C "$build/base-src"
  build_collector "$build/base-src" "$build/base"
  trees=(base this)
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
cport=$(free_port)
mport=$(free_port)

# Starts the collector of tree $1 on database $2 (its log in $3) with the
# further options given, sets cpid and waits (at most 10 s) until it answers.
# Every request comes from 127.0.0.1, so the limit per address is off (in
# a revision that has one).
start_collector() {
  local tree=$1 db=$2 log=$3 binary=$build/$1/collector/kelvra-collector limit=()
  shift 3
  "$binary" serve --help 2>&1 | grep -q -- --max-new-per-address && limit=(--max-new-per-address 0)
  "$binary" serve --database "$db" --listen "127.0.0.1:$cport" --deadline 31.12.2099 \
    "${limit[@]}" "$@" 2>"$log" &
  cpid=$!
  for ((i = 0; i < 100; ++i)); do
    [[ $(curl -s -m 1 "http://127.0.0.1:$cport/healthz" || true) == ok ]] && break
    sleep 0.1
  done
}
