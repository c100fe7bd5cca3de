#!/usr/bin/env bash
# Installs, builds and runs the main job: the sample parent starts the host
# with the sample driver library and relays the sample tasks through it,
# the host's own passthrough task among them.
set -euo pipefail
cd "$(dirname "$0")/.."
OS_WITH_I386=0 bash tools/install-deps.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target tavrokhost tavrok_parent sample_driver
mkdir -p build/demo-log
QXR_DEBUG=1 QXR_LOGDIR="$PWD/build/demo-log" QXR_SHGETFOLDERPATH="$PWD/build/demo-log" \
  ./build/plain/samples/tavrok_parent ./build/plain/tavrokhost/tavrokhost ./build/plain/samples/sample_driver.so \
  SampleDriverEntry samples/tasks/*.xml
echo "host log: $(find build/demo-log -name tavrokhost.log | head -1)"
