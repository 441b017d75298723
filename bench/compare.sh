#!/bin/sh
# Page conversion against its floor and against ImageMagick, in one run on
# the same files. First build/bench/page_bench's in-process figures and
# ratios; then whole process against whole process: bench/page_convert
# (the service's conversion of one page file into its page text) against
# ImageMagick's `convert PAGE -compress none ps:` (its Level 1 hex
# PostScript, the peer of the hex format) and `convert PAGE -compress jpeg
# ps2:` (Level 2 with the JPEG embedded, the peer of the compact format),
# medians of five runs each. ImageMagick's PostScript writer is forbidden by
# Debian's policy; it is allowed here for this run only, in a private mount
# namespace (run as root), never on the system.
#
#   sh bench/compare.sh [BUILD_DIR]      (a Release build: -DCMAKE_BUILD_TYPE=Release)
set -e
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/page_bench" --write-pages "$work" --benchmark_min_time=0.5 | tee "$work/bench.txt"

policy=$(ls /etc/ImageMagick-*/policy.xml 2>/dev/null | head -n 1)
if ! command -v convert >/dev/null || [ -z "$policy" ]; then
    echo "ImageMagick is not installed (apt-get install imagemagick): no peer figures"
    exit 0
fi
cat > "$work/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="2GiB"/>
  <policy domain="resource" name="disk" value="4GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="1GP"/>
</policymap>
XML
unshare -m sh -c '
    work=$1 policy=$2 build=$3
    mount --bind "$work/policy.xml" "$policy"
    # The median of five runs of a command, in milliseconds.
    median_ms() {
        times=""
        for i in 1 2 3 4 5; do
            start=$(date +%s%N)
            "$@" >/dev/null 2>&1
            end=$(date +%s%N)
            times="$times $(( (end - start) / 1000000 ))"
        done
        echo $times | tr " " "\n" | sort -n | sed -n 3p
    }
    echo
    echo "whole processes, medians of 5 (ms):"
    printf "%-24s %8s %10s %8s %12s %13s %8s\n" page hex "magick ps" ratio compact "magick ps2" ratio
    for f in "$work"/*.jpg; do
        name=$(basename "$f" .jpg)
        hex=$(median_ms "$build/bench/page_convert" hex "$f" "$work/out.ps")
        magick=$(median_ms convert "$f" -compress none "ps:$work/out.ps")
        compact=$(median_ms "$build/bench/page_convert" compact "$f" "$work/out.ps")
        magick2=$(median_ms convert "$f" -compress jpeg "ps2:$work/out.ps")
        awk -v n="$name" -v h="$hex" -v m="$magick" -v c="$compact" -v m2="$magick2" \
            "BEGIN {printf \"%-24s %8d %10d %8.2f %12d %13d %8.2f\n\", n, h, m, m / h, c, m2, m2 / c}"
    done' compare "$work" "$policy" "$build"
