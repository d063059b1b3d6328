#!/usr/bin/env bash
# Makes the Debian package: installs what building it needs, builds the release tree (the one that
# scripts/run.sh uses; what is built already is kept) and has CPack pack what the install() rules
# install (cmake/Install.cmake, cmake/Package.cmake). The package's path is the last line printed.
#   scripts/package.sh      → build/release/package/quorvex_<version>-<revision>_amd64.deb
# Install it with `apt install ./build/release/package/quorvex_*.deb`, remove it with
# `apt purge quorvex`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target qv_package_contents
rm -rf "$build/package"
# The files of the package belong to root whoever builds it (CPack writes them so); the folder
# permissions must not depend on the builder's umask.
(umask 022 && cd "$build" && cpack -G DEB --config CPackConfig.cmake >cpack.log 2>&1) || {
  cat "$build/cpack.log" >&2
  echo "package: cpack failed" >&2
  exit 1
}
debs=("$build"/package/quorvex_*.deb)
[ -f "${debs[0]}" ] || { echo "package: no package made" >&2; exit 1; }
echo "${debs[0]}"
