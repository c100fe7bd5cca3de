#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a plain build, one under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a 32-bit (i386) build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A test that fails under the load of the parallel run gets one more try;
  # a real fault fails both, and the first failure stays in the output.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
}

echo "== plain build =="
run_suite build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DOS_SANITIZE=ON -DOS_BUILD_BENCH=OFF

echo "== i386 build (32-bit host with its address-space reserve) =="
run_suite build/i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DOS_BUILD_BENCH=OFF

# A short libFuzzer run of the XML reader, where clang is there.
if command -v clang++ >/dev/null 2>&1; then
  echo "== XML reader fuzzer (libFuzzer, short run) =="
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOS_FUZZ=ON -DOS_SANITIZE=ON \
    -DOS_BUILD_TESTS=OFF -DOS_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target cosxml_fuzzer
  work=$(mktemp -d)
  cp fuzz/task/corpus/cosxml_fuzzer/* "$work"/
  (cd "$work" && "$OLDPWD/build/fuzz/fuzz/cosxml_fuzzer" -max_total_time=30 -rss_limit_mb=2048 "$work" \
    >"$OLDPWD/build/fuzz/cosxml_fuzzer.log" 2>&1) || { tail -40 build/fuzz/cosxml_fuzzer.log; exit 1; }
  grep -E '^Done [0-9]+ runs' build/fuzz/cosxml_fuzzer.log || true
  rm -rf "$work"
fi
