#!/bin/sh
# Installation into a staging folder, the service unit as systemd reads it,
# the Debian package as lintian judges it, and its maintainer scripts run
# against stand-ins for systemctl and the debhelper tools.
set -e
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
unit="$stage/usr/lib/systemd/system/zozerode.service"
for f in usr/sbin/zozerode usr/bin/zozerode-client usr/lib/systemd/system/zozerode.service \
         usr/lib/systemd/system/zozerode.socket \
         usr/share/man/man8/zozerode.8.gz usr/share/man/man1/zozerode-client.1.gz \
         usr/share/doc/zozerode/copyright usr/share/doc/zozerode/changelog.Debian.gz \
         usr/share/doc/zozerode/README.md.gz; do
    test -f "$stage/$f" || { echo "missing $f"; exit 1; }
done
grep -q "^ExecStart=$stage/usr/sbin/zozerode -D -v \${ZOZERODE_LOG_LEVEL} \$ZOZERODE_OPTIONS" "$unit"
grep -q '^Environment=ZOZERODE_LOG_LEVEL=info ZOZERODE_OPTIONS=$' "$unit"
grep -q '^StandardOutput=null' "$unit"
grep -q '^StandardError=journal' "$unit"
grep -q '^Type=notify' "$unit"
grep -q '^KillMode=process' "$unit"
grep -q '^Restart=on-failure' "$unit"
grep -q '^Requires=zozerode.socket' "$unit"
grep -q '^ListenStream=@zevi25005$' "$stage/usr/lib/systemd/system/zozerode.socket"

# The unit as systemd reads it, and how exposed it leaves the system.
if command -v systemd-analyze >/dev/null; then
    # Other units it names (cups.service) need not be on this machine.
    systemd-analyze verify --man=no "$unit" "$stage/usr/lib/systemd/system/zozerode.socket" 2>&1 | grep -v -e 'cups.service' -e '^$' | tee "$stage/verify.log"
    test ! -s "$stage/verify.log" || { echo "systemd-analyze verify complained"; exit 1; }
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
               awk '/Overall exposure level/ {print $(NF-2)}')
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e < 4.0) }' || {
        echo "unit exposure ${exposure:-unknown}, not below 4.0"
        exit 1
    }
    unit_result="unit verified, exposure $exposure"
else
    unit_result="systemd-analyze missing: unit checks skipped"
fi

(cd "$build" && cpack -G DEB -B "$stage/pkg" >/dev/null)
deb=$(ls "$stage"/pkg/*.deb)
case "$(basename "$deb")" in
zozerode_2.0.1.4-1_*.deb) ;;
*) echo "package file named $(basename "$deb")"; exit 1 ;;
esac
info=$(dpkg-deb -I "$deb")
for dep in libevent-2.1-7 libcups2 libjpeg62-turbo libtiff6; do
    echo "$info" | grep -q "Depends:.*$dep" || { echo "no dependency on $dep"; exit 1; }
done
echo "$info" | grep -q 'Recommends:.*libudev1'
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/zozerode.service |
    grep -q '^ExecStart=/usr/sbin/zozerode -D'
# Every file with its mode set: 0755 programs, 0644 the rest.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $1 !~ /^l/ {
    want = ($6 ~ /\/s?bin\//) ? "-rwxr-xr-x" : "-rw-r--r--"
    if ($1 != want) { print "mode " $1 " of " $6 ", not " want; bad = 1 }
} END { exit bad }'
# Stripped binaries.
mkdir "$stage/root"
dpkg-deb -x "$deb" "$stage/root"
for b in usr/sbin/zozerode usr/bin/zozerode-client; do
    file "$stage/root/$b" | grep -q ', stripped' || { echo "$b is not stripped"; exit 1; }
done
if command -v lintian >/dev/null; then
    lintian --no-tag-display-limit "$deb" > "$stage/lintian.log" 2>&1 || true
    if grep -E '^(E|W):' "$stage/lintian.log"; then
        echo "lintian found errors or warnings"
        exit 1
    fi
    lintian_result="lintian clean"
else
    lintian_result="lintian missing: not checked"
fi

# The maintainer scripts, with a service manager running (a /run of their
# own) and stand-ins that record what they were asked.
mkdir "$stage/control" "$stage/bin"
dpkg-deb -e "$deb" "$stage/control"
for tool in systemctl deb-systemd-helper deb-systemd-invoke adduser; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$stage" > "$stage/bin/$tool"
    chmod 755 "$stage/bin/$tool"
done
# An account not there yet: made.
printf '#!/bin/sh\necho "getent $*" >> "%s/calls"\nexit 2\n' "$stage" > "$stage/bin/getent"
chmod 755 "$stage/bin/getent"
run_script() {
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' \
        sh env PATH="$stage/bin:$PATH" sh "$stage/control/$1" "$2"
}
expect_calls() {
    if [ "$(cat "$stage/calls")" != "$1" ]; then
        echo "maintainer script calls:"; cat "$stage/calls"; echo "expected:"; echo "$1"
        exit 1
    fi
    rm -f "$stage/calls"
}
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    run_script postinst configure
    expect_calls "getent passwd zozerode-reader
adduser --system --group --no-create-home --home /nonexistent --quiet zozerode-reader
deb-systemd-helper debian-installed zozerode.service
deb-systemd-helper unmask zozerode.service
deb-systemd-helper --quiet was-enabled zozerode.service
deb-systemd-helper enable zozerode.service
systemctl --system daemon-reload
deb-systemd-invoke restart zozerode.service"
    run_script prerm remove
    expect_calls "deb-systemd-invoke stop zozerode.service zozerode.socket"
    run_script postrm remove
    expect_calls "systemctl --system daemon-reload
deb-systemd-helper mask zozerode.service zozerode.socket"
    run_script postrm purge
    expect_calls "deb-systemd-helper purge zozerode.service zozerode.socket
deb-systemd-helper unmask zozerode.service zozerode.socket"
    scripts_result="maintainer scripts make the reader's account, enable, start, stop and forget the unit"
else
    scripts_result="maintainer scripts not run (needs root and mount namespaces)"
fi
echo "install: staged; $unit_result; package $(basename "$deb"), $lintian_result; $scripts_result"
