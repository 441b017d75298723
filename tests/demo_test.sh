#!/bin/sh
# The README's run command, as a newcomer would use it, with the build that
# is already there: the sample page ends up rendered and the service keeps
# running; stopping leaves no process and no demo folder behind.
set -e
top=$1
build=$2
ip link set lo up 2>/dev/null || true
SKIP_INSTALL=1 SKIP_BUILD=1 BUILD_DIR="$build" sh "$top/tools/run.sh" start > "$build/demo-run.log" 2>&1 || {
    cat "$build/demo-run.log"
    exit 1
}
grep -q "job completed (office-color-[0-9]*): 1 page on 'office-color' accepted by CUPS" "$build/demo-run.log"
test -s "$build/demo/sample-page.png"
file_magic=$(od -An -tx1 -N4 "$build/demo/sample-page.png" | tr -d ' ')
test "$file_magic" = 89504e47
pid=$(cat "$build/demo/zozerode.pid")
kill -0 "$pid"
cupsd_pid=$(cat "$build/demo/cups/cupsd.pid")
"$build/zozerode-client" printers | grep -q office-mono

BUILD_DIR="$build" sh "$top/tools/run.sh" stop
sleep 0.5
if kill -0 "$pid" 2>/dev/null; then echo "service still running"; exit 1; fi
state=$(awk '/^State:/ {print $2}' /proc/"$cupsd_pid"/status 2>/dev/null || true)
if [ -n "$state" ] && [ "$state" != Z ]; then echo "cupsd still running"; exit 1; fi
test ! -e "$build/demo"
echo "demo: sample page rendered, service ran, stop left nothing behind"
