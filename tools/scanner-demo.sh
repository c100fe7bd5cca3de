#!/usr/bin/env bash
# Installs, builds and runs the scanner demo (as root: it makes two network
# namespaces joined by a veth pair). In the scanner's namespace a fake
# network scanner serves on 10.77.0.11 and announces itself over multicast
# DNS; in the other the scanner service (the device monitor in service mode,
# with the demo's driver family installed) finds it and lists it in
# "net.list" and in its family's list, and the sample parent starts the host
# with the scanner driver library, which finds the scanner through the
# scanner object's probe in that family list, opens and locks it, reads an
# image in the scanner object's chunk size and answers with its
# size and SHA-256. Every process it starts is ended by its pid, the
# namespaces deleted and its folder removed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "scanner-demo: run as root (it makes network namespaces)" >&2
  exit 1
fi
OS_WITH_I386=0 bash tools/install-deps.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target tavrokhost tavrok_parent scanner_driver fake_scanner scanner_service

scanner_ip=10.77.0.11
host_ip=10.77.0.1
ns_scanner="tavscan$$"
ns_host="tavhost$$"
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
  ip netns del "$ns_host" 2>/dev/null || true
  ip netns del "$ns_scanner" 2>/dev/null || true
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

mkdir -p "$work/cfg"
export QXR_LOGDIR="$work/cfg" QXR_SHGETFOLDERPATH="$work/cfg"

# Two namespaces, each with its end of the pair as "eth0" and multicast
# routed over it.
ip netns add "$ns_scanner"
ip netns add "$ns_host"
ip link add eth0 netns "$ns_scanner" type veth peer name eth0 netns "$ns_host"
for pair in "$ns_scanner:$scanner_ip" "$ns_host:$host_ip"; do
  ns=${pair%%:*}
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "${pair#*:}/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
done
# Started straight under "ip netns exec", which runs the program in its own
# process: $! is the program's pid.
in_scanner=(ip netns exec "$ns_scanner")
in_host=(ip netns exec "$ns_host")

"${in_scanner[@]}" ./build/plain/samples/fake_scanner "$scanner_ip" 1048576 >"$work/scanner.out" 2>&1 &
pids+=($!)
wait_line "$work/scanner.out" "fake_scanner: ready"
head -1 "$work/scanner.out"
lockout=$(sed -n 's/.* lockout=\([0-9]*\).*/\1/p' "$work/scanner.out" | head -1)
lockin=$(sed -n 's/.* lockin=\([0-9]*\).*/\1/p' "$work/scanner.out" | head -1)
# The announcement runs on the system's Python, where python3-zeroconf is.
"${in_scanner[@]}" /usr/bin/python3 samples/scanner_publish.py "$scanner_ip" "$lockout" "$lockin" FAKENET1 >"$work/publish.out" 2>&1 &
pids+=($!)
wait_line "$work/publish.out" "registered"
echo "scanner_publish: announced $scanner_ip lockout=$lockout lockin=$lockin"

"${in_host[@]}" ./build/plain/samples/scanner_service "$PWD/build/plain/samples/scanner-family/scanner_driver" \
  >"$work/service.out" 2>&1 &
pids+=($!)
wait_line "$work/service.out" "scanner_service: ready"
grep "^scanner_service:" "$work/service.out"
lists=$(sed -n 's/^scanner_service: ready lists=//p' "$work/service.out")

# The service lists the scanner in "net.list" once its family's network
# watch has heard the announcement, and in its family's list
# "scanner_driver.pnp.list" (30 s at most).
entry=""
for _ in $(seq 300); do
  if grep -qs "$scanner_ip" "$lists/net.list" && grep -qs "$scanner_ip" "$lists/scanner_driver.pnp.list"; then
    entry=$(tr -d '\r\n\t' <"$lists/net.list" | sed -e "s|.*<device>\(.*${scanner_ip//./\\.}.*\)</device>.*|\1|")
    break
  fi
  sleep 0.1
done
if [ -z "$entry" ]; then
  echo "scanner-demo: the service lists no network scanner in $lists" >&2
  cat "$work/service.out" >&2
  exit 1
fi
echo "net.list entry: $entry"

# The open task names the model only: the driver finds the scanner through
# the scanner object's probe, which reads the service's list of the driver's
# family. QXR_FORCEPROBE=1 sends the probe to the service's lists: the demo's
# service is not installed as the system's, which is how a driver otherwise
# knows it runs.
QXR_FORCEPROBE=1 "${in_host[@]}" ./build/plain/samples/tavrok_parent ./build/plain/tavrokhost/tavrokhost \
  ./build/plain/samples/scanner_driver.so ScannerDriverEntry samples/scanner-tasks/01-interfaceopen.xml \
  samples/scanner-tasks/02-scan.xml samples/scanner-tasks/03-interfaceclose.xml | tee "$work/parent.out"
bytes=$(sed -n 's|.*<bytes>\([0-9]*\)</bytes>.*|\1|p' "$work/parent.out" | tail -1)
sha=$(sed -n 's|.*<sha256>\([0-9a-f]*\)</sha256>.*|\1|p' "$work/parent.out")
if [ -z "$sha" ]; then
  echo "scanner-demo: the driver read no image" >&2
  exit 1
fi
echo "scanner-demo: read $bytes bytes, SHA-256 $sha"
