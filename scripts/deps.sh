#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, packaging and the demo need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsane-dev            # the SANE API header (no SANE library is linked)
  libgtest-dev googletest
  sane-utils             # scanimage and saned, the real front-ends of the tests and the demo
  python3-sane           # python-sane for the front-end tests
  libimage-sane-perl libtry-tiny-perl   # Image::Sane, the Perl binding gscan2pdf scans through
  gir1.2-libinsane-1.0 python3-gi       # libinsane over GObject introspection, as Paperwork uses it
  usbutils               # lsusb
  util-linux iproute2    # unshare and ip for the network-namespace tests, setpriv for the check's tests
  acl                    # setfacl, for mq4410-check's device node cases
  udev                   # udevadm and the udev rules the packaging test checks against
  lintian fakeroot file man-db dpkg-dev   # packaging checks
  imagemagick            # checks the demo's PNG files
  clang-format           # the source style check
  libc6-i386 lib32stdc++6   # the i386 loader: mq4410-check's 32-bit fixture programs really run
  clang-14 llvm-14 libclang-rt-14-dev   # the fuzz build (libFuzzer, sanitizers) and its coverage report
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
