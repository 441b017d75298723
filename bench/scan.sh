#!/bin/sh
# The first printer scan with many real queues against its floor (see
# bench/scan_bench.cpp): a private CUPS gets up to QUEUES (120) queues, one
# per PPD that lpinfo lists (install foomatic-db-compressed-ppds and
# openprinting-ppds for enough of them), in namespaces of its own. As root:
#
#   sh bench/scan.sh [BUILD_DIR]
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/isolated.sh" sh -c '
    set -e
    top=$1 build=$2 queues=${QUEUES:-120}
    ip link set lo up 2>/dev/null || true
    cups=/tmp/scan-cups
    NO_QUEUES=1 sh "$top/tools/cups-sandbox.sh" start "$cups" >/dev/null 2>&1
    trap "sh \"$top/tools/cups-sandbox.sh\" stop $cups" EXIT
    CUPS_SERVER=$cups/cups.sock CUPS_SERVERROOT=$cups
    export CUPS_SERVER CUPS_SERVERROOT
    n=0
    for ppd in $(lpinfo -m 2>/dev/null | awk "{print \$1}" | grep -v -E "^(everywhere|raw|driverless)" | head -n "$queues"); do
        n=$((n + 1))
        lpadmin -p "q$n" -E -v file:///dev/null -m "$ppd" >/dev/null 2>&1 || n=$((n - 1))
    done
    echo "$n queues made"
    "$build/zozerode" -D </dev/null >/dev/null 2>&1 &
    daemon=$!
    until grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
    "$build/bench/scan_bench"
    kill "$daemon"
' scan "$top" "$build"
