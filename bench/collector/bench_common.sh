# shellcheck shell=bash
# What the benchmark scripts share (sourced by them once they are at the
# tree's root and have set `build`): the environment, say and fail, free
# loopback ports, a clock in milliseconds, the Release build of the
# collector, and the one server a script runs at a time: its PID in cpid,
# stopped by stop_server and on exit.
export LC_ALL=C.UTF-8
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

# Progress goes to standard error, or to the descriptor in say_fd where a
# script keeps standard output for it.
say() { printf '== %s\n' "$*" >&"${say_fd:-2}"; }
fail() { printf 'bench: %s\n' "$*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Builds kelvra-collector in Release in $build: $1 parallel jobs, $2 the
# name of the file in $build that takes the build's output (named when the
# build fails); further arguments go to cmake.
build_release_collector() {
  # shellcheck disable=SC2154  # build is set by the sourcing script
  local jobs=$1 log=$build/$2
  shift 2
  say "building a Release collector in $build"
  mkdir -p "$build"
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF "$@" &&
    cmake --build "$build" -j"$jobs" --target kelvra-collector; } >"$log" 2>&1 ||
    fail "the build failed; see $log"
}

cpid=
# Waits until the server in cpid answers ok at /healthz on port $1, trying
# $2 times 10 ms apart; fails with the end of its log $3 if it ends first.
await_healthz() {
  local i
  for ((i = 0; i < $2; ++i)); do
    [[ $(curl -s -m 1 "http://127.0.0.1:$1/healthz" || true) == ok ]] && return 0
    kill -0 "$cpid" 2>/dev/null || fail "the collector did not start: $(tail -n 3 "$3")"
    sleep 0.01
  done
  fail "the collector does not answer /healthz"
}
stop_server() {
  if [[ -n $cpid ]]; then
    kill -TERM "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
    cpid=
  fi
}
trap stop_server EXIT
