#!/usr/bin/env bash
# The demo: installs the Debian packages, builds, then drives a simulated mq-4410 with scanimage
# through the library, as any SANE front-end would: lists the scanner and scans a two-sheet batch
# in colour at 150 dpi to PNG files. Apart from the packages, it changes nothing outside build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

scripts/deps.sh
cmake -S . -B "$build"
# The library (both flavours) and the simulated scanner; the test suite is not needed here.
cmake --build "$build" -j "$(nproc)" --target sane-mq4410 sane-mq4410-cwd mq4410-sim

# A folder in the build tree that stands in for the machine: a fake lsusb that shows one
# mq-4410, SANE's dll backend told to load mq4410, and the simulated scanner in the place of the
# driver package's backend program. The library's cwd flavour looks for that program under
# ./opt and keeps its log in ., both relative to the working directory.
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/sane.d" "$demo/opt/mq4410" "$demo/pages"
cat > "$demo/bin/lsusb" <<'LSUSB'
#!/bin/sh
echo "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub"
echo "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410"
LSUSB
chmod +x "$demo/bin/lsusb"
echo mq4410 > "$demo/sane.d/dll.conf"
ln -s "$build/sim/mq4410-sim" "$demo/opt/mq4410/orvixsc_backendmq4410"
: > "$demo/libsane-mq4410.log" # its presence switches the library's log on

cd "$demo"
export PATH="$demo/bin:$PATH" SANE_CONFIG_DIR="$demo/sane.d" LD_LIBRARY_PATH="$build/cwdlib"

echo
echo "\$ scanimage -L"
scanimage -L
echo
echo "\$ scanimage -d mq4410:libusb:002:010 --batch=pages/page-%d.png --format=png --mode Color --resolution 150 --sheets 2"
scanimage -d mq4410:libusb:002:010 --batch=pages/page-%d.png --format=png \
  --mode Color --resolution 150 --sheets 2

echo
echo "The scanned pages:"
for f in "$demo"/pages/page-*.png; do
  echo "  $f: $(file -b "$f")"
done
echo "The library's log: $demo/libsane-mq4410.log"
