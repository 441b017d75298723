#!/bin/sh
# The service printing through a scheduler on another host: a private
# scheduler in a network namespace of its own, reached over a veth pair at
# a non-loopback address, with the service confined as its unit confines
# it (see hardened_test.sh). Run in namespaces of its own (isolated.sh).
set -e
top=$1
build=$2
if [ "$(id -u)" != 0 ] || ! command -v nsenter >/dev/null ||
    ! ip link add zz-here type veth peer name zz-there 2>/dev/null; then
    echo "remote: skipped (needs root, nsenter and the right to make a veth pair)"
    exit 0
fi
ip link set lo up
dir=/tmp/cups-remote
# The other host: a network namespace held by a process that waits.
unshare -n sleep 600 &
host=$!
cleanup() {
    sh "$top/tools/cups-sandbox.sh" stop "$dir" >/dev/null 2>&1 || true
    kill "$host" 2>/dev/null || true
}
trap cleanup EXIT
sleep 0.2
ip link set zz-there netns "$host"
ip addr add 10.203.0.1/24 dev zz-here
ip link set zz-here up
nsenter -t "$host" -n ip addr add 10.203.0.2/24 dev zz-there
nsenter -t "$host" -n ip link set zz-there up
nsenter -t "$host" -n ip link set lo up
LISTEN=10.203.0.2:8631 nsenter -t "$host" -n sh "$top/tools/cups-sandbox.sh" start "$dir" >/dev/null 2>&1
# Nothing of the other host is reached but over the link.
if CUPS_SERVER=127.0.0.1:8631 lpstat -r 2>/dev/null | grep -q "is running"; then
    echo "remote: the scheduler is reachable on this host's loopback"
    exit 1
fi
CUPS_SERVER=10.203.0.2:8631 lpstat -r | grep -q "is running"
sh "$top/tests/hardened_test.sh" "$top" "$build" "$dir" 10.203.0.2:8631
echo "remote: printed through the scheduler at 10.203.0.2:8631"
