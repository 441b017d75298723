#!/bin/sh
# The service confined as its systemd unit confines it — only CAP_SETUID and
# CAP_SETGID in its bounding set, no new privileges, the system and the
# homes read-only — still serves a user other than root: user nobody prints
# a page through it into the private scheduler (reached at SERVER, when
# given, instead of its socket).
set -e
top=$1
build=$2
sandbox=$3
server=${4:-}
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
    echo "hardened: skipped (needs root and setpriv)"
    exit 0
fi
eval "$(sh "$top/tools/cups-sandbox.sh" env "$sandbox")"
[ -z "$server" ] || CUPS_SERVER=$server
export CUPS_SERVER CUPS_SERVERROOT
work=$(mktemp -d)
chmod 755 "$work"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# A small colour page.
printf 'P6\n32 24\n255\n' > "$work/page.ppm"
head -c $((32 * 24 * 3)) /dev/urandom >> "$work/page.ppm"
cjpeg -quality 90 "$work/page.ppm" > "$work/page.jpg"
chmod 644 "$work/page.jpg"

# ProtectSystem=strict and ProtectHome=read-only: every mount but the
# private /tmp and the kernel's own file systems read-only.
for m in $(awk '{print $5}' /proc/self/mountinfo | sort -u); do
    case "$m" in
    /tmp|/tmp/*|/proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/run/zozerode) ;;
    *) mount -o remount,bind,ro "$m" 2>/dev/null || true ;;
    esac
done
if touch /usr/zozerode-write-test 2>/dev/null; then
    rm -f /usr/zozerode-write-test
    echo "hardened: the system is still writable"
    exit 1
fi

setpriv --bounding-set=-all,+setuid,+setgid --inh-caps=-all --no-new-privs \
    "$build/zozerode" -D -v info > "$work/out" 2> "$work/log" &
pid=$!
i=0
until grep -q '@zevi25005' /proc/net/unix; do
    i=$((i + 1))
    [ $i -le 50 ] || { cat "$work/log"; exit 1; }
    sleep 0.1
done
grep -q '^CapBnd:[[:space:]]*00000000000000c0$' /proc/$pid/status || {
    grep ^Cap /proc/$pid/status
    echo "hardened: capability bounding set not as the unit's"
    exit 1
}
grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/$pid/status

printer=$(awk '/^Default/ {print $2}' "$CUPS_SERVERROOT/lpoptions" 2>/dev/null || true)
printer=${printer:-generic}
result=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$build/zozerode-client" print "$printer" "$work/page.jpg" --timeout 60) || {
    echo "$result"
    cat "$work/log"
    exit 1
}
echo "$result" | grep -q "job completed" || { echo "$result"; cat "$work/log"; exit 1; }
grep -q 'nobody (uid 65534) connected with client ' "$work/log"
grep -q "of nobody (uid 65534) on '$printer'.*printed" "$work/log"
echo "hardened: confined as the unit confines it, served user nobody: $result"
