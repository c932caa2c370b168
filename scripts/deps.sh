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

# A package counts as there when dpkg has it unpacked and configured, also while its triggers still
# wait to run (another dpkg run on the machine may be doing that right now) and when it is held.
missing=()
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  case "$state" in
    installed | triggers-pending | triggers-awaited) ;;
    *) missing+=("$p") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# How long to wait for another package manager run (an unattended upgrade, a second CI job) to
# let go of its locks: long enough for a typical install, short enough that a stuck one is named.
lock_wait=${DEPS_LOCK_WAIT:-600}
deadline=$((SECONDS + lock_wait))

# The processes that hold a file open (dpkg and apt keep their lock files open while they hold
# them); another user's are seen only by root.
holders() {
  local fd who=""
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$1" ] || continue
    fd=${fd#/proc/}
    who+="${fd%%/*} ($(tr '\0' ' ' <"/proc/${fd%%/*}/cmdline" 2>/dev/null | cut -c1-80)); "
  done
  echo "${who:-no process this user can see}"
}

# Runs an apt-get command; while it fails because another run holds a lock, tries again until the
# deadline. DPkg::Lock::Timeout makes apt wait for dpkg's lock itself, but not for the lists lock
# of apt-get update or the archives lock, so those come back here.
apt_locked() {
  local err
  err=$(mktemp)
  while :; do
    if $sudo apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$err"; then
      rm -f "$err"
      return 0
    fi
    local lock
    lock=$(grep -o -m1 -E '/var/[^ ]*lock[^ ]*' "$err" | tr -d "'\"." || true)
    if ! grep -q -E 'Could not get lock|Unable to acquire|is held by process' "$err" ||
      [ $SECONDS -ge $deadline ]; then
      cat "$err" >&2
      [ -n "$lock" ] && echo "deps.sh: gave up on apt-get $1 after ${lock_wait} s; ${lock:-the lock} is held by: $(holders "$lock")" >&2
      rm -f "$err"
      return 1
    fi
    sleep 5
  done
}

apt_locked update -qq
apt_locked install -y -qq --no-install-recommends "${missing[@]}"
