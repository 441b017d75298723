#!/bin/sh
# Pages a second with many clients of many users at once, against CUPS
# taking in the same documents with lp (see bench/throughput_bench.cpp), in
# namespaces of its own, as root, with a Release build:
#
#   sh bench/throughput.sh [BUILD_DIR]
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/isolated.sh" sh -c '
    set -e
    top=$1 build=$2
    ip link set lo up 2>/dev/null || true
    id -u zozerode-reader >/dev/null 2>&1 ||
        useradd --system -M -U -d /nonexistent -s /usr/sbin/nologin zozerode-reader
    # On disk: 32 clients of 10 large pages spool more than the private /tmp holds.
    cups=/var/tmp/zozerode-throughput-cups
    # Printed documents are dropped; up to 32 jobs at once.
    PRESERVE_JOB_FILES=No NO_QUEUES=1 sh "$top/tools/cups-sandbox.sh" start "$cups" >/dev/null 2>&1
    trap "sh \"$top/tools/cups-sandbox.sh\" stop $cups" EXIT
    CUPS_SERVER=$cups/cups.sock CUPS_SERVERROOT=$cups
    export CUPS_SERVER CUPS_SERVERROOT
    # A queue without a driver (CUPS only spools) and one of the generic
    # PostScript driver, said to take Level 3 (its filters run as each job
    # is printed).
    lpadmin -p rawq -E -v file:///dev/null 2>/dev/null
    lpadmin -p psq -E -v file:///dev/null -m drv:///sample.drv/generic.ppd
    ppd=$(find "$cups" -name psq.ppd | head -n 1)
    sed "s/^\*LanguageLevel:.*/*LanguageLevel: \"3\"/" "$ppd" > "$cups/level3.ppd"
    lpadmin -p psq -P "$cups/level3.ppd"
    "$build/zozerode" -D </dev/null >/dev/null 2>/tmp/throughput-daemon.log &
    daemon=$!
    until grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
    sleep 2
    level=$(grep "^\*LanguageLevel" "$(find "$cups" -name psq.ppd | head -n 1)" | tr -dc 0-9)
    "$build/bench/throughput_bench" rawq:0 "psq:$level"
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
' throughput "$top" "$build"
