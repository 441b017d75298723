#!/bin/sh
# Jobs through the service and a private CUPS against their floors (see
# bench/job_bench.cpp), for both page formats, in network and mount
# namespaces of their own so that a running service is not disturbed. Run as
# root with a Release build:
#
#   sh bench/jobs.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
#
# With a second build (another checkout's Release build), its service is
# measured first in the same run, labelled "baseline", with its default
# page format.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
baseline=
[ -n "${2:-}" ] && baseline=$(cd "$2" && pwd)
exec "$top/tests/isolated.sh" sh -c '
    set -e
    top=$1 build=$2 baseline=$3
    ip link set lo up 2>/dev/null || true
    cups=/tmp/bench-cups
    # Printed documents are dropped: the hex pages alone are gigabytes.
    PRESERVE_JOB_FILES=No sh "$top/tools/cups-sandbox.sh" start "$cups" >/dev/null 2>&1
    trap "sh \"$top/tools/cups-sandbox.sh\" stop $cups" EXIT
    CUPS_SERVER=$cups/cups.sock CUPS_SERVERROOT=$cups
    export CUPS_SERVER CUPS_SERVERROOT
    # A queue without filters, so that CUPS only spools.
    lpadmin -p benchq -E -v file:///dev/null
    measure() { # LABEL FORMAT SERVICE [OPTIONS]
        label=$1 format=$2 service=$3
        shift 3
        "$service" -D "$@" </dev/null >/dev/null 2>&1 &
        daemon=$!
        until grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
        "$build/bench/job_bench" benchq "$daemon" "$format" | sed "s/^$format pages:/$label:/"
        kill "$daemon"
        wait "$daemon" 2>/dev/null || true
        while grep -q @zevi25005 /proc/net/unix; do sleep 0.1; done
    }
    [ -n "$baseline" ] && measure baseline hex "$baseline/zozerode"
    for format in hex compact; do
        measure "$format pages" "$format" "$build/zozerode" -f "$format"
    done
' jobs "$top" "$build" "$baseline"
