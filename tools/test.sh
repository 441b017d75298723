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
    # The figures the fault, load and hotplug tests print.
    grep -h -E '^(load|backlog|fault|real libudev|demo|install|hardened|subscription|memory)' \
        "$dir/Testing/Temporary/LastTest.log" | sed "s/^/$variant: /" || true
done
# The fuzz targets, built with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, each for FUZZ_SECONDS (60) or FUZZ_RUNS
# executions, whichever ends first, from the seed corpora in
# tests/fuzz/seeds. A finding fails the run; its input is left in
# build-test-fuzz/ (crash-*), to be added to the seeds once fixed.
echo "== fuzzing"
seconds=${FUZZ_SECONDS:-60}
# At most this many executions of each target (-1: no bound but the time).
runs=${FUZZ_RUNS:--1}
fuzz=build-test-fuzz
cmake -S . -B "$fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZERODE_FUZZ=ON
# The whole tree, so that every file also builds with the other compiler.
cmake --build "$fuzz" -j "$jobs"
# Conversations print into a private scheduler of their own, which keeps
# neither documents nor ended jobs and writes its state lazily, as CUPS
# does by default: tens of thousands of jobs a minute would slow it down.
DIRTY_CLEAN_INTERVAL=30 PRESERVE_JOB_HISTORY=No PRESERVE_JOB_FILES=No \
    sh tools/cups-sandbox.sh start "$fuzz/cups" >/dev/null 2>&1
trap 'sh tools/cups-sandbox.sh stop "$fuzz/cups" >/dev/null 2>&1 || true' EXIT
for target in connection image parsers jpeg_check conversation; do
    mkdir -p "$fuzz/corpus/$target"
    if [ "$target" = conversation ]; then
        eval "$(sh tools/cups-sandbox.sh env "$fuzz/cups")"
        export CUPS_SERVER CUPS_SERVERROOT
    fi
    "$fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -runs="$runs" -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$fuzz/" "$fuzz/corpus/$target" "tests/fuzz/seeds/$target" \
        > "$fuzz/$target.log" 2>&1 &
    echo $! > "$fuzz/$target.pid"
done
unset CUPS_SERVER CUPS_SERVERROOT
for target in connection image parsers jpeg_check conversation; do
    if wait "$(cat "$fuzz/$target.pid")"; then
        result=ok
    else
        result=FAILED
        status=1
        grep -A30 -E 'ERROR|runtime error' "$fuzz/$target.log" | head -60
    fi
    execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$fuzz/$target.log")
    echo "fuzz $target: ${execs:-0} executions in at most ${seconds} s, $(ls "$fuzz/corpus/$target" | wc -l) corpus entries: $result"
done

exit $status
