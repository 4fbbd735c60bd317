#!/bin/sh
# Installs the build into a scratch prefix, builds examples/render.c against
# it with pkg-config alone and renders the example piece with it and with
# the installed quarel program, which finds its own plug-ins there without
# any variable set and plays through the real-time module.
set -eu
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name quarel.pc)
test -n "$pc"
test -f "$prefix/include/quarel.h"
test -d "$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=plugindir quarel)"
# The real-time module is installed where the loader looks for plug-ins.
test -f "$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=plugindir quarel)/libhaikurt.so"
# The shared library carries its soname version.
lib=$(find "$prefix" -name 'libquarel.so.*.*.*' | head -1)
objdump -p "$lib" | grep -q 'SONAME *libquarel\.so\.5$'

export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir quarel)
cc "$source/examples/render.c" $(pkg-config --cflags --libs quarel) -Wl,-rpath,"$libdir" \
    -o "$scratch/render"
cd "$scratch"
# Nothing from the caller's environment points the engine anywhere.
clean() { env -i PATH="$PATH" HOME="$scratch" "$@"; }
clean ./render -d -o render.wav "$source/examples/hello.qld" 2>render.log || { cat render.log; exit 1; }
test -s render.wav
# A log in a file gets no terminal escapes from the library's own message
# routine unless the option asks for them.
esc=$(printf '\033')
if grep -q "$esc" render.log; then
    echo "escape codes in a log file:"; cat -v render.log; exit 1
fi
clean ./render -d -+msg_color=1 -o colour.wav "$source/examples/hello.qld" 2>colour.log || { cat colour.log; exit 1; }
grep -q "$esc" colour.log || { echo "-+msg_color=1 gave no colours:"; cat colour.log; exit 1; }
clean "$prefix/bin/quarel" -d -o host.wav "$source/examples/hello.qld" 2>host.log || { cat host.log; exit 1; }
cmp render.wav host.wav

printf 'sr = 44100\nksmps = 10\nnchnls = 1\ninstr 1\n  a1 = 8192\n  out a1\nendin\n' >rt.orc
printf 'i 1 0 0.1\ne\n' >rt.sco
clean "$prefix/bin/quarel" -d -odac rt.orc rt.sco 2>rt.log || { cat rt.log; exit 1; }
grep -q 'rtaudio: Haiku module enabled' rt.log || { cat rt.log; exit 1; }
grep -q 'sample blks of 32-bit floats written to dac' rt.log || { cat rt.log; exit 1; }
for log in render.log host.log rt.log; do
    if grep 'plugin directory' "$log"; then
        exit 1
    fi
done
