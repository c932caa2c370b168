#!/usr/bin/env bash
# Builds the Debian package libsane-mq4410 from this source tree and checks it with lintian.
#
#   scripts/package.sh [BUILD_DIR]      (default: build-deb)
#
# The package uses the /usr prefix and /etc as sysconfdir, the only places that Debian's dll
# backend looks in, and Debian's own build flags (hardening included). It prints the path of the
# .deb last; lintian errors make it fail. It installs the Debian packages it needs first.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}
cd "$src"
scripts/deps.sh

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S "$src" -B "$build" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_SYSCONFDIR=/etc \
  -DMQ4410_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$(nproc)"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "package.sh: expected one .deb in $build/packages" >&2; exit 1; }

lintian --fail-on error "${debs[0]}"
echo "${debs[0]}"
