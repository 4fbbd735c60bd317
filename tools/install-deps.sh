#!/bin/sh
# Installs, with apt-get, only the build and test packages that are missing.
set -e
pkgs="build-essential cmake ninja-build pkg-config libsndfile1-dev libgtest-dev \
flex bison gettext libmpg123-dev libbenchmark-dev"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
fi
