#!/bin/sh
# Runs a command in network and mount namespaces of its own with a private
# /tmp, so that the service's abstract socket and lock file belong to it
# alone. Without the right to make namespaces the command runs as it is.
if [ "$(id -u)" = 0 ] && unshare -mn true 2>/dev/null; then
    exec unshare -mn --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' isolated "$@"
fi
exec "$@"
