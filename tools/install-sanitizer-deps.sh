#!/bin/sh
# Installs, with apt-get, the clang toolchain that the sanitizer and fuzzing
# builds of CI need (compiler, sanitizer and libFuzzer runtimes, symbolizer),
# only the packages that are missing.
set -e
pkgs="clang libclang-rt-dev llvm"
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
