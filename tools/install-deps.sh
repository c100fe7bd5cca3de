#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
pkgs=(build-essential cmake ninja-build zlib1g-dev libssl-dev libgtest-dev libgmock-dev
      libbenchmark-dev libspdlog-dev libpugixml-dev libxml2-utils python3 unzip clang libclang-rt-14-dev binutils
      iproute2 libbz2-dev zip libcurl4-openssl-dev openssl nlohmann-json3-dev rapidjson-dev
      umockdev libumockdev-dev gir1.2-umockdev-1.0 libusb-1.0-0-dev libudev-dev usbutils udev pkg-config
      avahi-daemon avahi-utils python3-zeroconf libnm-dev procps
      libstb-dev pngcheck python3-dbusmock dbus-daemon)
# The host and its tests are built as a 32-bit program too (multiarch i386).
if [ "${OS_WITH_I386:-1}" = 1 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  pkgs+=(g++-multilib zlib1g-dev:i386 libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386
        libcurl4-openssl-dev:i386 libusb-1.0-0-dev:i386 libudev-dev:i386 libnm-dev:i386)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # A foreign architecture just added needs its package lists.
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
