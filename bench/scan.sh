#!/bin/sh
# The first printer scan against its floors (see bench/scan_bench.cpp), in
# namespaces of its own, as root:
#
#   sh bench/scan.sh [BUILD_DIR]
#
# First with up to QUEUES (120) real queues, one per PPD that lpinfo lists
# (install foomatic-db-compressed-ppds and openprinting-ppds for enough of
# them); then with MANY (1000) queues of the generic PostScript driver, as a
# central print server has, where it also measures SESSIONS (32) sessions
# connecting at once.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/isolated.sh" sh -c '
    set -e
    top=$1 build=$2 queues=${QUEUES:-120} many=${MANY:-1000} sessions=${SESSIONS:-32}
    ip link set lo up 2>/dev/null || true
    # The service with its shared reading, then with --own-scans (every
    # client process reading the queues itself) for comparison.
    run_bench() {
        for mode in shared own; do
            opts=""
            [ "$mode" = own ] && opts="--own-scans"
            "$build/zozerode" -D -v debug $opts </dev/null >/dev/null 2>/tmp/scan-daemon.log &
            daemon=$!
            until grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
            if [ "$mode" = shared ]; then
                until grep -q "handle_frame: reading of" /tmp/scan-daemon.log; do sleep 0.1; done
                sleep 1.2
                reader=$(grep -o "printer reader [0-9]*" /tmp/scan-daemon.log | tail -n 1 | cut -d" " -f3)
                echo "shared reading: $(grep -o "reading of [0-9]* destinations, [0-9]* bytes" /tmp/scan-daemon.log | tail -n 1);" \
                    "daemon $(grep VmRSS /proc/$daemon/status | tr -s " \t" " "), reader $(grep VmRSS /proc/$reader/status | tr -s " \t" " ")"
            fi
            echo "$mode:"
            "$build/bench/scan_bench" "$@"
            [ "$mode" = shared ] && echo "sessions from the shared reading: $(grep -c "printers from the shared reading" /tmp/scan-daemon.log)"
            kill "$daemon"
            wait "$daemon" 2>/dev/null || true
        done
    }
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
    echo "$n real queues made"
    run_bench 4

    for q in $(lpstat -v 2>/dev/null | awk "{print \$3}" | tr -d :); do lpadmin -x "$q"; done
    lpadmin -p base -E -v file:///dev/null -m drv:///sample.drv/generic.ppd >/dev/null 2>&1
    i=1
    while [ $i -lt "$many" ]; do
        lpadmin -p "g$i" -E -v file:///dev/null -P "$cups/ppd/base.ppd" >/dev/null 2>&1
        i=$((i + 1))
    done
    echo "$(lpstat -v | wc -l) generic queues made"
    run_bench 4 "$sessions"
' scan "$top" "$build"
