#!/usr/bin/env bash
# Installs, builds and runs the scanner demo: a fake network scanner on a
# loopback address and the scanner service run side by side; the sample
# parent starts the host with the scanner driver library, which finds the
# scanner from its device-list entry, opens and locks it, reads an image in
# the scanner object's chunk size and answers with its size and SHA-256.
# Every process it starts is ended by its pid, and its folder removed.
set -euo pipefail
cd "$(dirname "$0")/.."
OS_WITH_I386=0 bash tools/install-deps.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target tavrokhost tavrok_parent scanner_driver fake_scanner scanner_service

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -f "$work/scanner.out" ] && tail -n +3 "$work/scanner.out"
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the file has a line starting with the text (10 s at most).
wait_line() {
  for _ in $(seq 100); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "scanner-demo: no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

mkdir -p "$work/cfg" "$work/tasks"
export QXR_LOGDIR="$work/cfg" QXR_SHGETFOLDERPATH="$work/cfg"

./build/plain/tools/fake_scanner 127.0.0.77 1048576 >"$work/scanner.out" 2>&1 &
pids+=($!)
wait_line "$work/scanner.out" "fake_scanner: ready"
head -1 "$work/scanner.out"

./build/plain/tools/scanner_service "$work/shared" >"$work/service.out" 2>&1 &
pids+=($!)
wait_line "$work/service.out" "scanner_service: ready"
cat "$work/service.out"

# The scanner service lists a network scanner in "net.list" once a driver
# family installed here watches the network; without one the scanner's own
# entry, in the same device-list form, is what the driver is given.
lists="$work/shared/vmscannerservice/lists"
entry=""
for _ in $(seq 20); do
  if [ -f "$lists/net.list" ] && grep -q "127.0.0.77" "$lists/net.list"; then
    entry=$(tr -d '\r\n' <"$lists/net.list" | sed -e 's|.*<device>\(.*127\.0\.0\.77.*\)</device>.*|\1|')
    break
  fi
  sleep 0.1
done
if [ -n "$entry" ]; then
  echo "net.list entry: $entry"
else
  echo "net.list: the service lists no network scanner (no network-capable driver family is installed);"
  entry=$(sed -n 2p "$work/scanner.out")
  echo "scanner entry: $entry"
fi

# The open task carries the entry; its bytes attribute is its whole length.
body=$'\t<interfaceopen>\n\t\t<model>FakeModel</model>\n\t\t<wire>2</wire>\n\t\t<device>'"$entry"$'</device>\n\t</interfaceopen>\n'
head_text=$(printf "<task bytes='%020d' id='%020d' reply='%020d'>" 0 1 0)
total=$((${#head_text} + 1 + ${#body} + 7))
printf "<task bytes='%020d' id='%020d' reply='%020d'>\n%s</task>" "$total" 1 0 "$body" >"$work/tasks/01-interfaceopen.xml"

./build/plain/tools/tavrok_parent ./build/plain/tavrokhost/tavrokhost ./build/plain/tools/scanner_driver.so \
  ScannerDriverEntry "$work/tasks/01-interfaceopen.xml" tools/scanner-tasks/02-scan.xml \
  tools/scanner-tasks/03-interfaceclose.xml | tee "$work/parent.out"
bytes=$(sed -n 's|.*<bytes>\([0-9]*\)</bytes>.*|\1|p' "$work/parent.out" | tail -1)
sha=$(sed -n 's|.*<sha256>\([0-9a-f]*\)</sha256>.*|\1|p' "$work/parent.out")
if [ -z "$sha" ]; then
  echo "scanner-demo: the driver read no image" >&2
  exit 1
fi
echo "scanner-demo: read $bytes bytes, SHA-256 $sha"
