#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ and runs every target for a
# bounded time, side by side, each on a scratch copy of its seed corpus (the
# repository is not touched). Fails on any crash, sanitizer report, hang or
# disagreement with the reference models; the failing input is kept under
# build-fuzz/artifacts/. Ends with the number of executions per target.
#
#   bash tools/fuzz-smoke.sh            # 30 seconds per target
#   bash tools/fuzz-smoke.sh 3600       # an hour per target
#
# Needs clang and clang's fuzzer and sanitizer runtimes (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi
targets=(command_line prompt exchange_decision collector_request)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKELVRA_FUZZ=ON -DKELVRA_BUILD_TESTS=OFF
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for target in "${targets[@]}"; do
  mkdir "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  options=(
    -max_total_time="$seconds"
    -timeout=10                      # a question that never returns is a hang
    -print_final_stats=1
    -artifact_prefix="$artifacts/$target-"
  )
  [[ -f fuzz/$target.dict ]] && options+=(-dict="fuzz/$target.dict")
  # Past the prompt's 4096-byte buffer a second question sees the rest.
  [[ $target == prompt ]] && options+=(-max_len=8200)
  build-fuzz/fuzz/"$target"_fuzz "${options[@]}" "$work/$target" >"$work/$target.log" 2>&1 &
  pids+=("$!")
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "=== ${target}_fuzz FAILED; the end of its output:"
    tail -n 60 "$work/$target.log"
    echo "=== failing input: $(ls -t "$artifacts"/"$target"-* 2>/dev/null | head -n 1)"
  fi
done
pids=()

echo
echo "executions per target ($seconds s each):"
for target in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  printf '  %-24s %s\n' "${target}_fuzz" "${runs:-unknown}"
done
if ((failed)); then
  echo "fuzzing found a failure" >&2
  exit 1
fi
echo "no crash, no disagreement"
