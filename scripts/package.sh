#!/usr/bin/env bash
# Makes the Debian packages from the source package in debian/, the Debian way: installs what
# building needs, copies the tree as git knows it (uncommitted edits included; build trees and other
# ignored files left out) into build/deb/quorvex-<version>/, makes the source package from it
# (quorvex_<version>.orig.tar.xz, the .dsc and the debian tarball) and builds the binary packages
# there with `dpkg-buildpackage -b -us -uc` (debhelper and the CMake build, in its own build tree
# with Debian's build flags; a compiler cache keeps a rebuild short). Prints the paths of the binary
# packages, one a line, debug symbols last.
#   scripts/package.sh     → build/deb/quorvex_<version>_amd64.deb, quorvex-studio_…,
#                            qml-module-quorvex-slicebridge_…, qml-module-quorvex-meshexport_…,
#                            and a -dbgsym package for each
# Install them with `sudo apt install ./build/deb/*.deb`. QV_PACKAGE_DIR overrides build/deb;
# QV_JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
out="${QV_PACKAGE_DIR:-build/deb}"

version="$(dpkg-parsechangelog -S Version)"
upstream="${version%-*}"
project="$(sed -n 's/^project(quorvex .*VERSION \([0-9][0-9.]*\)).*/\1/p' CMakeLists.txt)"
if [ "$upstream" != "$project" ]; then
  echo "package: debian/changelog is at $version, the project at $project: add a changelog entry" >&2
  exit 1
fi
# The date of the last changelog entry is the time of every file in the packages.
epoch="$(dpkg-parsechangelog -S Timestamp)"

rm -rf "$out"
stage="$out/quorvex-$upstream"
umask 022
mkdir -p "$stage"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar -c --null --no-recursion -T - | tar -x -C "$stage"
else
  tar -c --exclude=./build --exclude=./.git . | tar -x -C "$stage"
fi
# Times from the changelog and the modes git knows (the builder's umask aside), so that the same
# tree gives the same source and binary packages wherever, whenever and by whomever it is copied.
find "$stage" -exec touch -h -d "@$epoch" {} +
find "$stage" \( -type d -o -type f -perm /u+x \) -exec chmod 0755 {} +
find "$stage" -type f ! -perm /u+x -exec chmod 0644 {} +

# The upstream tarball: the tree without debian/, in a fixed order with fixed owners and times.
tar -c --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --exclude="quorvex-$upstream/debian" \
  -C "$out" "quorvex-$upstream" | xz -6 -T1 >"$out/quorvex_$upstream.orig.tar.xz"
log="$out/build.log"
(cd "$stage" && dpkg-source -b .) >"$log" 2>&1 || {
  cat "$log" >&2
  echo "package: dpkg-source failed" >&2
  exit 1
}

# The project's scripts build with warnings as errors (debian/rules passes it on).
(cd "$stage" && QV_WERROR=ON dpkg-buildpackage -b -us -uc -j"${QV_JOBS:-$(nproc)}") >>"$log" 2>&1 || {
  tail -n 60 "$log" >&2
  echo "package: dpkg-buildpackage failed (the whole log: $log)" >&2
  exit 1
}
debs=("$out"/*.deb)
[ -f "${debs[0]}" ] || { echo "package: no package made" >&2; exit 1; }
printf '%s\n' "${debs[@]}" | grep -v -- '-dbgsym_'
printf '%s\n' "${debs[@]}" | grep -- '-dbgsym_' || true
