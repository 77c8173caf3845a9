#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# ordinary build and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. A compiler warning fails the build. Then a
# third tree with ThreadSanitizer builds only the collector and its unit
# tests and runs what runs on several threads at once: the threaded unit
# tests (group commit, event writer, checksum index, store) and one
# end-to-end load test on several event loops; any report fails them. Ends
# with CTest's summary of the last run.
#
# Both trees are this script's own (build-test, build-test-sanitize) and it
# sets every option the tests rely on, so a tree configured by hand for
# something else (say, without the collector) cannot shrink the run. Both
# trees must list the same tests; both run even when the first fails.
#
# Each tree's tests get a temporary directory (TMPDIR) of their own, which
# must be empty when they end: a test that leaves files behind fails the
# run. With KELVRA_KEEP_TEST_DIR=1 (tests keep their directories for
# inspection) it is kept and its path printed instead.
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

cmake -S . -B build-test-thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_SANITIZE=thread \
  "${options[@]}"
cmake --build build-test-thread -j"$jobs" --target kelvra-collector kelvra_collector_tests
thread_tests='^(GroupCommitTest|EventWriterTest|ChecksumIndex[A-Za-z]*|SqliteStoreTest)\.|^e2e_collector_threads$'

listed() { (cd "$1" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort); }
if ! diff <(listed build-test) <(listed build-test-sanitize) >/dev/null; then
  echo "the two trees list different tests:" >&2
  diff <(listed build-test) <(listed build-test-sanitize) >&2 || true
  exit 1
fi
echo "$(listed build-test | wc -l) tests in each tree"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# GCC's ThreadSanitizer knows the address layouts of kernels that randomise
# mmap with at most 28 bits; with the layout's randomisation off (setarch
# -R, for the tests it starts) it runs on any kernel.
launcher=()
# run_tests TREE [CTEST ARGUMENTS...]
run_tests() {
  local tree=$1 tmp rc=0
  shift
  # Reachable for the unprivileged users that some tests run servers as.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-tests-XXXXXX")
  chmod 0755 "$tmp"
  (cd "$tree" && TMPDIR=$tmp "${launcher[@]}" ctest --output-on-failure -j"$jobs" "$@") || rc=1
  if [[ "${KELVRA_KEEP_TEST_DIR:-}" == 1 ]]; then
    echo "KELVRA_KEEP_TEST_DIR=1: the temporary files of $tree's tests are in $tmp"
  elif [[ -n "$(ls -A "$tmp")" ]]; then
    echo "tests of $tree left files behind in their temporary directory:" >&2
    ls -lA "$tmp" >&2
    rm -rf "$tmp"
    rc=1
  else
    rmdir "$tmp"
  fi
  return $rc
}
status=0
run_tests build-test || status=1
if setarch "$(uname -m)" -R true 2>/dev/null; then launcher=(setarch "$(uname -m)" -R); fi
run_tests build-test-thread --no-tests=error -R "$thread_tests" || status=1
launcher=()
run_tests build-test-sanitize || status=1
exit $status
