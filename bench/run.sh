#!/usr/bin/env bash
# Builds every benchmark in a Release build of its own, runs each and prints
# one table of our figures beside their peers' against the goals in
# bench/goals.txt. It exits 0 whenever it ran: a missed goal is a row of the
# table, not a failure.
#
#   bench/run.sh                 # build in build/bench, run everything
#   BENCH_ONLY="bench_cosxml bench_cosjson" bench/run.sh
#
# BENCH_BUILD_DIR, BENCH_JOBS (3), BENCH_REPETITIONS (5), BENCH_MIN_TIME
# (seconds per round, 0.2) and BENCH_TIMEOUT (seconds per program, 600)
# change the defaults.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
jobs=${BENCH_JOBS:-3}
repetitions=${BENCH_REPETITIONS:-5}
min_time=${BENCH_MIN_TIME:-0.2}
limit=${BENCH_TIMEOUT:-600}
results=$build/bench-results

# What the benchmarks and their peers need; the rest of the build's needs
# come with tools/install-deps.sh too.
needed=(cmake ninja-build python3 libbenchmark-dev libspdlog-dev libpugixml-dev libbz2-dev zip unzip
        libcurl4-openssl-dev nlohmann-json3-dev rapidjson-dev umockdev libumockdev-dev libusb-1.0-0-dev
        iproute2 avahi-daemon python3-zeroconf)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: missing packages: ${missing[*]}"
  if [ "$(id -u)" = 0 ] || command -v sudo > /dev/null; then
    echo "bench: installing them with tools/install-deps.sh"
    OS_WITH_I386=0 "$root/tools/install-deps.sh" || echo "bench: the install failed; what needs them is skipped"
  else
    echo "bench: install them (tools/install-deps.sh); what needs them is skipped"
  fi
fi

mkdir -p "$results"
rm -f "$results"/*.state "$results"/*.json "$results"/*.log

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "bench: configuring $build (Release)"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    > "$results/configure.log" 2>&1; then
  echo "bench: the configure step failed:"
  tail -20 "$results/configure.log"
  exit 0
fi

programs=()
for source in "$root"/bench/bench_*.cpp; do
  programs+=("$(basename "$source" .cpp)")
done
if [ -n "${BENCH_ONLY:-}" ]; then
  read -r -a programs <<< "$BENCH_ONLY"
fi

# A program the configure step left out says why in its output.
targets=()
for p in "${programs[@]}"; do
  if ninja -C "$build" -t query "$p" > /dev/null 2>&1; then
    targets+=("$p")
  else
    why=$(grep -E "(^|[- ])($p|benchmarks) skipped: " "$results/configure.log" | head -1 | sed 's/^-- //')
    echo "not built: ${why:-the configure step left it out}" > "$results/$p.state"
  fi
done

if [ ${#targets[@]} -gt 0 ]; then
  echo "bench: building ${targets[*]}"
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" -- -k 0 > "$results/build.log" 2>&1 ||
    echo "bench: some benchmarks did not build (see $results/build.log)"
fi

wrapper=()
command -v umockdev-wrapper > /dev/null && wrapper=(umockdev-wrapper)

for p in "${targets[@]}"; do
  # A target with work left did not build; an older program must not stand in.
  if ! ninja -C "$build" -n "$p" 2>/dev/null | grep -q "no work to do"; then
    echo "build failed" > "$results/$p.state"
    continue
  fi
  exe=$build/bench/$p
  args=(--benchmark_out="$results/$p.json" --benchmark_out_format=json)
  run=()
  case $p in
    # Far from its bounds and long, or a median of 100 of its own.
    bench_cosfilecompress | bench_usbhttp_event) ;;
    # The zip program's archive is the one both extractors read: the
    # repetitions keep their order.
    bench_coszip) args+=(--benchmark_repetitions=3) ;;
    # Every round starts its own peer process, and where the scheduler puts
    # it decides that round: three times the rounds, each half as long.
    bench_tavrokhost)
      args+=(--benchmark_repetitions=$((repetitions * 3)) --benchmark_enable_random_interleaving=true
             --benchmark_min_time="$(awk -v t="$min_time" 'BEGIN { print t / 2 }')") ;;
    # Short rounds, interleaved, many of them: a burst of load on the shared
    # machine then spoils one round of one side, not a whole side.
    *) args+=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
              --benchmark_min_time="$min_time") ;;
  esac
  # The fake USB scanner lives on umockdev's testbed.
  case $p in
    bench_cosusb | bench_usbhttp_event) run=("${wrapper[@]}") ;;
  esac
  echo "bench: running $p"
  timeout --kill-after=10 "$limit" "${run[@]}" "$exe" "${args[@]}" > "$results/$p.log" 2>&1
  rc=$?
  if [ $rc = 124 ] || [ $rc = 137 ]; then
    echo "timed out after ${limit}s" > "$results/$p.state"
  else
    echo "ran $rc" > "$results/$p.state"
  fi
done

echo
echo "Benchmarks of $(git -C "$root" describe --always --dirty 2>/dev/null || echo "this tree"), Release," \
  "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); figures are the medians of its repetitions."
echo
python3 "$root/bench/report.py" "$root/bench/goals.txt" "$results"
exit 0
