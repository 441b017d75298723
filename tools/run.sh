#!/bin/sh
# Installs the dependencies, builds the service and runs it in the
# foreground with info-level logging. Run as root on Debian 12; Ctrl-C ends it.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "${SKIP_INSTALL:-}" != 1 ]; then
    sh tools/install-deps.sh
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/zozerode -D -v "${LOG_LEVEL:-info}"
