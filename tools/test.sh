#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a plain build, one under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a 32-bit (i386) build.
#   tools/test.sh                  install what is missing, all three builds
#   tools/test.sh --quick [group]  the plain build only, nothing installed; the
#                                  tests labelled with the group (all without)
# TEST_JOBS sets how many jobs the builds and ctest run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
group=""
if [ "${1:-}" = --quick ]; then
  quick=1
  group=${2:-}
elif [ "$#" -gt 0 ]; then
  echo "usage: tools/test.sh [--quick [group]]" >&2
  exit 2
fi
[ "$quick" = 1 ] || bash tools/install-deps.sh
# Every include of the library against its group order.
python3 tools/check_includes.py
jobs=${TEST_JOBS:-$(nproc)}
# The ctest label of the group's tests (os_test and os_fuzzer set it), matched
# whole; a group without tests is an error.
ctest_select=()
[ -z "$group" ] || ctest_select=(-L "^${group}\$" --no-tests=error)

# The tests that needed their second try, over every configuration run so
# far ("name (configuration)"); printed once more when the script ends, also
# when it ends early.
retried_all=()
suites_run=0

# The names of the tests in a ctest log that failed and then passed: ctest
# prints a start line with the full name and a result line per try, so a
# test (by number: names may share their start) with more than one result
# whose last one passed was retried.
retried_in_log() {
  awk '
    /^ *Start +[0-9]+: / {
      line = $0
      sub(/^ *Start +/, "", line)
      number = line
      sub(/:.*/, "", number)
      sub(/^[0-9]+: /, "", line)
      name[number] = line
    }
    /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / {
      number = $0
      sub(/^ *([0-9]+\/[0-9]+ )?Test +#/, "", number)
      sub(/:.*/, "", number)
      if (!(number in tries)) order[++count] = number
      tries[number]++
      passed[number] = ($0 ~ / Passed +[0-9.]+ sec$/)
    }
    END {
      for (i = 1; i <= count; i++) {
        number = order[i]
        if (tries[number] > 1 && passed[number]) print name[number]
      }
    }' "$1"
}

print_retried() {
  if [ "$#" -eq 0 ]; then echo "retried: none"; else echo "retried: $*"; fi
}

print_retried_all() {
  [ "$suites_run" -gt 0 ] || return 0
  echo "== tests that needed their second try =="
  print_retried "${retried_all[@]}"
}
trap print_retried_all EXIT

run_suite() {
  local label=$1 dir=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A test that fails under the load of the parallel run gets one more try;
  # a real fault fails both, and the first failure stays in the output. The
  # tests that passed only on their second try are named, so that a flaky
  # test is seen.
  local log="$dir/ctest-run.log" rc=0
  suites_run=$((suites_run + 1))
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 "${ctest_select[@]}" 2>&1 |
    tee "$log" || rc=$?
  local retried=() name
  while IFS= read -r name; do
    retried+=("$name")
    retried_all+=("$name ($label)")
  done < <(retried_in_log "$log")
  print_retried "${retried[@]}"
  return "$rc"
}

echo "== plain build =="
run_suite plain build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
[ "$quick" = 0 ] || exit 0
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize build/sanitize -DCMAKE_BUILD_TYPE=Debug -DOS_SANITIZE=ON -DOS_BUILD_BENCH=OFF

echo "== i386 build (32-bit host with its address-space reserve) =="
echo "skipped in i386: the USB testbed tests (os_test ... USB): the umockdev rig answers 64-bit clients only"
run_suite i386 build/i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DOS_BUILD_BENCH=OFF

# Every fuzzer for a short time under libFuzzer with the sanitizers, where
# clang is there.
if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzzers (libFuzzer, 15 s each) =="
  bash tools/fuzz.sh 15
fi
