#!/bin/sh
# The demo: installs the dependencies, builds the service, starts a private
# CUPS scheduler with two demo printers that print into files, runs
# zozerode against it in the background, prints a sample page through
# zozerode-client and renders what was printed to a PNG file.
#
#   sh tools/run.sh [start]   set up and start everything (as root, Debian 12)
#   sh tools/run.sh stop      stop the service and the scheduler, remove the demo
#
# The machine's own CUPS and its configuration are not touched. SKIP_INSTALL=1
# leaves out the package installation, SKIP_BUILD=1 the build.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build}"
demo="$build/demo"
cups="$demo/cups"
out="$demo/out"

stop() {
    if [ -f "$demo/zozerode.pid" ]; then
        kill "$(cat "$demo/zozerode.pid")" 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$(cat "$demo/zozerode.pid")" 2>/dev/null || break
            sleep 0.2
        done
    fi
    if [ -d "$cups" ]; then
        sh "$top/tools/cups-sandbox.sh" stop "$cups" || true
    fi
    rm -rf "$demo"
}

case "${1:-start}" in
stop)
    stop
    echo "zozerode demo stopped and removed."
    exit 0
    ;;
start) ;;
*)
    echo "usage: $0 [start|stop]" >&2
    exit 2
    ;;
esac

cd "$top"
if [ "${SKIP_INSTALL:-}" != 1 ]; then
    sh tools/install-deps.sh
fi
if [ "${SKIP_BUILD:-}" != 1 ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" -j "$(nproc)" --target zozerode zozerode-client
fi
stop
# The printer reader's account, as the package makes it.
id -u zozerode-reader >/dev/null 2>&1 ||
    useradd --system -M -U -d /nonexistent -s /usr/sbin/nologin zozerode-reader
mkdir -p "$out"
chown lp:lp "$out"

sh tools/cups-sandbox.sh start "$cups" >/dev/null
CUPS_SERVER="$cups/cups.sock"
CUPS_SERVERROOT="$cups"
export CUPS_SERVER CUPS_SERVERROOT
# A monochrome PostScript printer: the generic PostScript driver without colour.
sed 's/^\*ColorDevice:.*/*ColorDevice: False/' "$cups/ppd/generic.ppd" > "$demo/mono.ppd"
lpadmin -p office-mono -E -v "file://$out/office-mono.prn" -P "$demo/mono.ppd"
# A colour printer with two-sided printing.
ppd=$(lpinfo -m 2>/dev/null | awk '/HP-Color_LaserJet_CM3530_MFP-PDF.ppd/ {print $1; exit}')
lpadmin -p office-color -E -v "file://$out/office-color.prn" -m "$ppd" 2>/dev/null
lpadmin -d office-color
for q in generic colorlaser rawq; do lpadmin -x "$q"; done
printf 'Default office-color\n' > "$cups/lpoptions"

setsid "$build/zozerode" -D -v info </dev/null >"$demo/zozerode.out" 2>"$demo/zozerode.log" &
echo $! > "$demo/zozerode.pid"
i=0
until grep -q '@zevi25005' /proc/net/unix; do
    i=$((i + 1))
    [ $i -le 50 ] || { cat "$demo/zozerode.log" >&2; exit 1; }
    sleep 0.1
done

# A sample page: a small PostScript drawing rendered to a JPEG.
cat > "$demo/sample.ps" <<'PS'
%!PS
/Helvetica-Bold findfont 48 scalefont setfont
0.1 0.3 0.7 setrgbcolor 60 700 moveto (zozerode) show
/Helvetica findfont 20 scalefont setfont
0 0 0 setrgbcolor 60 660 moveto (a sample page from a remote session) show
0.9 0.2 0.1 setrgbcolor newpath 150 350 120 0 360 arc fill
0.1 0.6 0.2 setrgbcolor 300 200 200 200 rectfill
showpage
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=jpeg -r72 -sPAPERSIZE=a4 \
    -sOutputFile="$demo/sample.jpg" "$demo/sample.ps"

"$build/zozerode-client" printers
"$build/zozerode-client" print office-color "$demo/sample.jpg"

# What CUPS received for the job, rendered to a picture.
doc=$(ls -t "$cups"/spool/d*-001 | head -n 1)
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r40 -sOutputFile="$demo/sample-page.png" "$doc"

cat <<EOT

zozerode is running (pid $(cat "$demo/zozerode.pid")) against a private CUPS.
  log of the service:        $demo/zozerode.log
  the document CUPS got:      $doc
  that page as a picture:     $demo/sample-page.png
  what the printers wrote:    $out
  use the client:             $build/zozerode-client printers
                              (with CUPS_SERVER=$CUPS_SERVER for lpstat and lpadmin)
  stop and clean up:          sh tools/run.sh stop
EOT
