#!/usr/bin/env bash
# Takes the README's picture of a desktop application: simple-scan, on a virtual X server, scans
# all pages from the feeder of the simulated scanner through the library, and a screenshot of its
# window goes to docs/simple-scan.png (or the path given as the first argument).
#
# Not part of CI. It installs what it needs (apt-get; sudo when not root), builds into build/, and
# keeps everything else under build/screenshots: the fake lsusb, the simulator's link, the
# library's log, simple-scan's home and settings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
out=${1:-$root/docs/simple-scan.png}
case $out in /*) ;; *) out=$root/$out ;; esac

scripts/deps.sh
packages=(xvfb simple-scan xdotool imagemagick dbus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build"
cmake --build "$build" -j "$(nproc)" --target sane-mq4410-cwd mq4410-sim

# The machine as the demo fakes it: one mq-4410 on the bus, the simulator as its backend program.
work=$build/screenshots
rm -rf "$work"
mkdir -p "$work/bin" "$work/sane.d" "$work/opt/mq4410" "$work/home"
printf '#!/bin/sh\necho "Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410"\n' > "$work/bin/lsusb"
chmod +x "$work/bin/lsusb"
echo mq4410 > "$work/sane.d/dll.conf"
ln -s "$build/sim/mq4410-sim" "$work/opt/mq4410/orvixsc_backendmq4410"
: > "$work/libsane-mq4410.log" # the library's log tells when the scan is done
cd "$work"

# A display number nobody uses.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

Xvfb ":$display" -screen 0 1100x900x24 -nolisten tcp > xvfb.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# simple-scan keeps its settings in memory and its files in a home of its own here.
export DISPLAY=":$display" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
  PATH="$work/bin:$PATH" SANE_CONFIG_DIR="$work/sane.d" LD_LIBRARY_PATH="$build/cwdlib"
dbus-run-session -- simple-scan mq4410:libusb:002:010 > simple-scan.log 2>&1 &
pids+=($!)

window=$(xdotool search --sync --onlyvisible --name "Document Scanner" | head -n 1)
xdotool windowmove "$window" 0 0 windowsize "$window" 1100 900

starts() { grep -c "sane_mq4410_start start" libsane-mq4410.log || true; }
# Ctrl+F scans all pages from the feeder once the device is open; until then it does nothing.
for _ in $(seq 60); do
  [ "$(starts)" -ge 1 ] && break
  # No window manager runs here: the window gets the focus from us, the keys come through XTEST.
  xdotool windowfocus --sync "$window" key ctrl+f 2>/dev/null
  sleep 1
done
# simple-scan starts again until the feeder is empty: done once no start came for three seconds.
last=0 quiet=0
while [ "$quiet" -lt 6 ]; do
  now=$(starts)
  if [ "$now" -ne "$last" ]; then last=$now quiet=0; else quiet=$((quiet + 1)); fi
  sleep 0.5
done
[ "$last" -ge 2 ] || { echo "simple-scan did not scan from the feeder; see $work" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
import -display ":$display" -window "$window" "png:$out"
echo "screenshot: $out ($(identify -format '%wx%h' "$out"))"
