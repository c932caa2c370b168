#!/usr/bin/env bash
# Builds the library and lists the scanners through scanimage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build
cmake --build build -j "$(nproc)"
demo=build/demo
mkdir -p "$demo/bin" "$demo/sane.d"
printf '#!/bin/sh\necho "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410"\n' > "$demo/bin/lsusb"
chmod +x "$demo/bin/lsusb"
echo mq4410 > "$demo/sane.d/dll.conf"
cd "$demo"
PATH="$PWD/bin:$PATH" SANE_CONFIG_DIR="$PWD/sane.d" LD_LIBRARY_PATH="$(cd ../testlib && pwd)" scanimage -L
