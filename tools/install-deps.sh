#!/bin/sh
# Installs what building, running and testing the service needs on Debian 12.
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
    build-essential cmake pkg-config \
    libevent-dev libcups2-dev zlib1g-dev \
    libjpeg62-turbo libjpeg62-turbo-dev libtiff6 libtiff-dev \
    cups cups-client cups-filters cups-ipp-utils dbus-daemon \
    googletest libgtest-dev libbenchmark-dev \
    libjpeg-turbo-progs libtiff-tools \
    clang libclang-rt-14-dev \
    ghostscript dpkg-dev file lintian systemd nlohmann-json3-dev \
    util-linux procps iproute2
