#!/bin/sh
# Runs a command in network and mount namespaces of its own with a private
# /tmp and /run/zozerode, so that the service's abstract socket and lock file belong to it
# alone. Folders under the real /tmp that the command needs (a checkout or a
# build there) are bound back into the private one. Without the right to
# make namespaces the command runs as it is.
if [ "$(id -u)" = 0 ] && unshare -mn true 2>/dev/null; then
    exec unshare -mn --propagation private sh -c '
        keep=""
        for p in "$PWD" "$@"; do
            case "$p" in
            /tmp/?*) top=${p#/tmp/}; keep="$keep ${top%%/*}" ;;
            esac
        done
        cd /tmp || exit 1
        mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
        # The records the daemon keeps of its client processes, too.
        mkdir -p /run/zozerode && mount -t tmpfs -o mode=0711 tmpfs /run/zozerode || exit 1
        # The working directory still is the real /tmp.
        for name in $keep; do
            if [ ! -e "/tmp/$name" ]; then
                mkdir -p "/tmp/$name" && mount --no-canonicalize --bind "./$name" "/tmp/$name" || exit 1
            fi
        done
        cd "$0" || exit 1
        exec "$@"' "$PWD" "$@"
fi
exec "$@"
