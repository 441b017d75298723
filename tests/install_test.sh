#!/bin/sh
# Installation into a staging folder and the Debian package.
set -e
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/usr" >/dev/null
for f in usr/sbin/zozerode usr/bin/zozerode-client usr/lib/systemd/system/zozerode.service \
         usr/share/man/man8/zozerode.8 usr/share/man/man1/zozerode-client.1; do
    test -f "$stage/$f" || { echo "missing $f"; exit 1; }
done
grep -q "^ExecStart=$stage/usr/sbin/zozerode -D" "$stage/usr/lib/systemd/system/zozerode.service"
grep -q '^KillMode=process' "$stage/usr/lib/systemd/system/zozerode.service"
grep -q '^Restart=on-failure' "$stage/usr/lib/systemd/system/zozerode.service"
(cd "$build" && cpack -G DEB -B "$stage/pkg" >/dev/null)
deb=$(ls "$stage"/pkg/*.deb)
info=$(dpkg-deb -I "$deb")
echo "$info" | grep -E '^ (Depends|Recommends):'
for dep in libevent-2.1-7 libcups2 libjpeg62-turbo libtiff6; do
    echo "$info" | grep -q "Depends:.*$dep" || { echo "no dependency on $dep"; exit 1; }
done
echo "$info" | grep -q 'Recommends:.*libudev1'
dpkg-deb -c "$deb" | grep -q './usr/lib/systemd/system/zozerode.service'
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/zozerode.service | grep -q '^ExecStart=/usr/sbin/zozerode -D'
echo "install: binaries, unit and manual pages staged; package built"
