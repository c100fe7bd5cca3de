#!/usr/bin/env bash
# Builds every fuzzer as a libFuzzer program under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs each for a short time, several
# at once, each on a copy of its seeds. Any finding fails the run and shows
# the end of that fuzzer's log.
#   tools/fuzz.sh [seconds per fuzzer, default 15]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
jobs=$(nproc)
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOS_FUZZ=ON -DOS_SANITIZE=ON \
  -DOS_BUILD_TESTS=OFF -DOS_BUILD_BENCH=OFF >/dev/null
# "group name" of every fuzzer, from its os_fuzzer line.
mapfile -t fuzzers < <(sed -n 's/^os_fuzzer(\([a-z]*\) \([a-z0-9_]*\).*/\1 \2/p' fuzz/CMakeLists.txt)
targets=()
for entry in "${fuzzers[@]}"; do targets+=("${entry#* }"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_one() {
  local group=$1 name=$2 seconds=$3 build=$4 work=$5
  local corpus="$work/$name" log="$build/$name.log"
  mkdir -p "$corpus"
  cp -r "fuzz/$group/corpus/$name/." "$corpus/" 2>/dev/null || true
  # Each fuzzer runs in a folder of its own, where it leaves any crash file
  # and the temporary files a crash cut short.
  mkdir -p "$work/$name.run"
  if (cd "$work/$name.run" && TMPDIR="$work/$name.run" "$OLDPWD/$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -timeout=25 "$corpus" >"$OLDPWD/$log" 2>&1); then
    echo "$name: $(grep -Eo '^Done [0-9]+ runs' "$log" || echo done)"
  else
    echo "$name: FAILED"
    tail -40 "$log"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${fuzzers[@]}" |
  xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1" '"$seconds $build $work"
