#!/bin/sh
# Installs the dependencies, builds the service, starts a private CUPS
# scheduler with demo printers and runs the service against it in the
# foreground with info-level logging. Run as root on Debian 12; Ctrl-C ends
# the service and the scheduler.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "${SKIP_INSTALL:-}" != 1 ]; then
    sh tools/install-deps.sh
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

sandbox="$top/build/cups-demo"
sh tools/cups-sandbox.sh start "$sandbox"
trap 'sh tools/cups-sandbox.sh stop "$sandbox"' EXIT INT TERM
CUPS_SERVER="$sandbox/cups.sock"
CUPS_SERVERROOT="$sandbox"
export CUPS_SERVER CUPS_SERVERROOT
echo "Demo printers:"
lpstat -v
build/zozerode -D -v "${LOG_LEVEL:-info}" || true
