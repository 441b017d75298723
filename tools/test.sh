#!/bin/sh
# Installs the dependencies, builds the service twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole suite
# on each build. Run as root on Debian 12.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "${SKIP_INSTALL:-}" != 1 ]; then
    sh tools/install-deps.sh
fi
jobs=$(nproc)
status=0
for variant in plain sanitize; do
    dir="build-test-$variant"
    flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
    [ "$variant" = sanitize ] && flags="-DCMAKE_BUILD_TYPE=Debug -DZOZERODE_SANITIZE=ON"
    echo "== $variant build"
    cmake -S . -B "$dir" $flags
    cmake --build "$dir" -j "$jobs"
    echo "== $variant tests"
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
done
exit $status
