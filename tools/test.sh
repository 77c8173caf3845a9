#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# ordinary build and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. A compiler warning fails the build. Ends with
# CTest's summary of the last run.
#
# Both trees are this script's own (build-test, build-test-sanitize) and it
# sets every option the tests rely on, so a tree configured by hand for
# something else (say, without the collector) cannot shrink the run. Both
# trees must list the same tests; both run even when the first fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
jobs=$(nproc)
options=(-DKELVRA_BUILD_TESTS=ON -DKELVRA_BUILD_COLLECTOR=ON -DKELVRA_FUZZ=OFF
         -DKELVRA_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_SANITIZE=OFF "${options[@]}"
cmake --build build-test -j"$jobs"

cmake -S . -B build-test-sanitize -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON "${options[@]}"
cmake --build build-test-sanitize -j"$jobs"

listed() { (cd "$1" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort); }
if ! diff <(listed build-test) <(listed build-test-sanitize) >/dev/null; then
  echo "the two trees list different tests:" >&2
  diff <(listed build-test) <(listed build-test-sanitize) >&2 || true
  exit 1
fi
echo "$(listed build-test | wc -l) tests in each tree"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd build-test && ctest --output-on-failure -j"$jobs") || status=1
(cd build-test-sanitize && ctest --output-on-failure -j"$jobs") || status=1
exit $status
