#!/bin/sh
# Many idle sessions of many users on a scheduler with CUPS's default
# limits (see bench/sessions_bench.cpp), in namespaces of its own, as root:
#
#   sh bench/sessions.sh [BUILD_DIR]
#
# SESSIONS (500) sessions of as many users, QUEUES (20) queues of the
# generic PostScript driver, IDLE (20) seconds of idleness measured.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/isolated.sh" sh -c '
    set -e
    top=$1 build=$2 sessions=${SESSIONS:-500} queues=${QUEUES:-20} idle=${IDLE:-20}
    ip link set lo up 2>/dev/null || true
    id -u zozerode-reader >/dev/null 2>&1 ||
        useradd --system -M -U -d /nonexistent -s /usr/sbin/nologin zozerode-reader
    cups=/tmp/sessions-cups
    # CUPS'"'"'s own limits: 100 connections, 100 subscriptions.
    NO_QUEUES=1 MAX_SUBSCRIPTIONS=100 MAX_CLIENTS=100 sh "$top/tools/cups-sandbox.sh" start "$cups" >/dev/null 2>&1
    trap "sh \"$top/tools/cups-sandbox.sh\" stop $cups" EXIT
    CUPS_SERVER=$cups/cups.sock CUPS_SERVERROOT=$cups
    export CUPS_SERVER CUPS_SERVERROOT
    i=1
    while [ $i -le "$queues" ]; do
        lpadmin -p "q$i" -E -v file:///dev/null -m drv:///sample.drv/generic.ppd 2>/dev/null
        i=$((i + 1))
    done
    echo "$(lpstat -v | wc -l) queues"
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    "$build/zozerode" -D -v info </dev/null >/dev/null 2>/tmp/sessions-daemon.log &
    daemon=$!
    until grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
    until grep -q "printer reader" /tmp/sessions-daemon.log || [ -n "$(pgrep -P $daemon zozerode-scan)" ]; do sleep 0.1; done
    sleep 2
    "$build/bench/sessions_bench" "$daemon" "$cups/cups.sock" "$sessions" "$idle"
    echo "daemon log: $(grep -c " E " /tmp/sessions-daemon.log || true) error lines, $(grep -c "too many" /tmp/sessions-daemon.log || true) of too many"
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
' sessions "$top" "$build"
