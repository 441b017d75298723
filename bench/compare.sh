#!/bin/sh
# Page conversion against its floor and against ImageMagick, in one run on
# the same files: build/bench/page_bench's figures and ratios, then the time
# ImageMagick's `convert PAGE -compress none ps:` takes for each JPEG page
# and how much faster the service's conversion is. ImageMagick's PostScript
# writer is forbidden by Debian's policy; it is allowed here for this run
# only, in a private mount namespace (run as root), never on the system.
#
#   sh bench/compare.sh [BUILD_DIR]      (a Release build: -DCMAKE_BUILD_TYPE=Release)
set -e
build=${1:-build}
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
# Median of five runs of one ImageMagick conversion, in milliseconds.
unshare -m sh -c '
    mount --bind "$1/policy.xml" "$2"
    echo
    printf "%-24s %12s %12s %8s\n" page "convert ms" "magick ms" "faster"
    for f in "$1"/*.jpg; do
        name=$(basename "$f" .jpg)
        times=""
        for i in 1 2 3 4 5; do
            start=$(date +%s%N)
            convert "$f" -compress none "ps:$1/out.ps"
            end=$(date +%s%N)
            times="$times $(( (end - start) / 1000000 ))"
        done
        magick=$(echo $times | tr " " "\n" | sort -n | sed -n 3p)
        ours=$(awk -v n="$name" "\$1 == n {print \$2}" "$1/bench.txt")
        awk -v n="$name" -v o="$ours" -v m="$magick" "BEGIN {printf \"%-24s %12.1f %12d %8.2fx\n\", n, o, m, m / o}"
    done' compare "$work" "$policy"
