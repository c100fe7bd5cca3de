#!/bin/sh
# Runs avahi-daemon as a fake scanner in the current network namespace, with
# no D-Bus, its own /run/avahi-daemon and the service files of folder $1/services;
# the daemon's configuration is $1/avahi-daemon.conf. Meant to be started as
#   ip netns exec NS unshare --mount avahi_scanner.sh FOLDER
# so that the mounts stay private to it. The script becomes the daemon.
set -e
D=$1
# A private /run: the daemon's pid file and socket never touch the real one.
mount -t tmpfs tmpfs /run
mkdir /run/avahi-daemon
mount --bind "$D/services" /etc/avahi/services
exec /usr/sbin/avahi-daemon -f "$D/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits
