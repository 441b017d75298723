#!/bin/sh
# Jobs through the service and a private CUPS against their floors (see
# bench/job_bench.cpp), in network and mount namespaces of their own so that
# a running service is not disturbed. Run as root with a Release build:
#
#   sh bench/jobs.sh [BUILD_DIR]
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/isolated.sh" sh -c '
    set -e
    top=$1 build=$2
    ip link set lo up 2>/dev/null || true
    cups=/tmp/bench-cups
    sh "$top/tools/cups-sandbox.sh" start "$cups" >/dev/null 2>&1
    trap "sh \"$top/tools/cups-sandbox.sh\" stop $cups" EXIT
    CUPS_SERVER=$cups/cups.sock CUPS_SERVERROOT=$cups
    export CUPS_SERVER CUPS_SERVERROOT
    # A queue without filters, so that CUPS only spools.
    lpadmin -p benchq -E -v file:///dev/null
    "$build/zozerode" -D </dev/null >/dev/null 2>&1 &
    daemon=$!
    until grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
    "$build/bench/job_bench" benchq "$daemon"
    kill "$daemon"
' jobs "$top" "$build"
