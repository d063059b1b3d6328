#!/usr/bin/env bash
# The Debian packages as a distribution and a user get them. Builds them with scripts/package.sh
# unless a folder holding them (the .changes, .dsc and .debs) is given, then checks what each holds
# and needs: control fields, dependencies (the agent's package needs nothing of Qt or X), files (no
# library in the public library folder, nothing outside /usr, run paths only beside the plug-ins, no
# path into the build tree), maintainer scripts (no ldconfig trigger), hardening-check on every
# program and library, lintian --pedantic on the binary and source packages. Then it tries them
# installed with the autopkgtest scripts of debian/tests/ (commands, QML modules, the desktop
# application's window under Xvfb).
#   tests/package/test_package.sh [FOLDER]
# QV_PACKAGE_SOURCE=clone builds from a fresh clone of the committed tree (CI does) instead of the
# working tree. Installing: as root in CI (CI=true) for real with apt, then autopkgtest runs the
# tests, and the packages are purged and nothing of them may be left; elsewhere (a shared developer
# machine) they are unpacked into a throw-away folder and the same test scripts run from there.
# QV_PACKAGE_INSTALL=system or extract chooses. Packages of ours already installed on the machine
# are never replaced nor removed (the test then unpacks). Window grabs of the desktop application
# are kept in build/deb-test/.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$(pwd)"
packages=(quorvex quorvex-studio qml-module-quorvex-slicebridge qml-module-quorvex-meshexport)

failures=()
fail() {
  failures+=("$*")
  echo "FAIL: $*" >&2
}
ok() { echo "ok: $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvex-package.XXXXXX")"
installed_here=""
cleanup() {
  if [ -n "$installed_here" ]; then
    apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || echo "package test: apt-get purge failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The packages -----------------------------------------------------------------------------------
if [ $# -gt 0 ]; then
  dir="$(cd "$1" && pwd)"
elif [ "${QV_PACKAGE_SOURCE:-}" = clone ]; then
  git clone --quiet "$src" "$work/clone"
  QV_PACKAGE_DIR="$src/build/deb" "$work/clone/scripts/package.sh" >/dev/null
  dir="$src/build/deb"
else
  scripts/package.sh >/dev/null
  dir="$src/build/deb"
fi
changes="$(echo "$dir"/*.changes)"
dsc="$(echo "$dir"/*.dsc)"
[ -f "$changes" ] && [ -f "$dsc" ] || { echo "package test: no .changes and .dsc in $dir" >&2; exit 1; }
stage="$(echo "$dir"/quorvex-*/)"
stage="${stage%/}"
revision="$(dpkg-parsechangelog -l debian/changelog -S Version | sed 's/.*-//')"
version="$(sed -n 's/^project(quorvex .*VERSION \([0-9][0-9.]*\)).*/\1/p' CMakeLists.txt)-$revision"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
qmldir="usr/lib/$multiarch/qt5/qml"
deb() { echo "$dir/${1}_${version}_$arch.deb"; }
for p in "${packages[@]}"; do
  [ -f "$(deb "$p")" ] || fail "no package $p $version"
  [ -f "$(deb "$p-dbgsym")" ] || fail "no debug symbols package $p-dbgsym"
done
[ ${#failures[@]} -eq 0 ] || exit 1
echo "packages $version in $dir"

# --- Control fields and dependencies ----------------------------------------------------------------
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The package names in a dependency field, one a line.
names() { field "$1" "$2" | tr ',|' '\n\n' | awk 'NF {print $1}'; }
check_fields() {
  local p f
  for p in "${packages[@]}"; do
    [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version is '$(field "$p" Version)'"
    [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture is '$(field "$p" Architecture)'"
    for f in Maintainer Description Section Priority; do
      [ -n "$(field "$p" "$f")" ] || fail "$p: no $f field"
    done
    ! names "$p" Depends | grep -qxF "$p" || fail "$p depends on itself"
  done
  # What each role needs, computed from its binaries; the agent's package none of Qt, X or OpenGL.
  local -A needs=(
    [quorvex]="libc6 libstdc++6 libzip4 libcpp-httplib0.11 libtiff6"
    [quorvex-studio]="quorvex qml-module-quorvex-slicebridge qml-module-quorvex-meshexport libqt5quick5
                      qml-module-qtquick-controls2 qml-module-qtquick-scene3d qml-module-qt3d"
    [qml-module-quorvex-slicebridge]="quorvex libqt5qml5 libqt5network5"
    [qml-module-quorvex-meshexport]="libqt5qml5 libqt53drender5"
  )
  for p in "${packages[@]}"; do
    for f in ${needs[$p]}; do
      names "$p" Depends | grep -qxF "$f" || fail "$p does not depend on $f: $(field "$p" Depends)"
    done
  done
  local heavy
  heavy="$(names quorvex Depends | grep -E '^(libqt|qml-|libx|libgl|libegl|libwayland)' || true)"
  [ -z "$heavy" ] || fail "the agent's package needs $heavy"
  # Our packages of one build go together: exact versions between them.
  field quorvex-studio Depends | grep -qF "quorvex (= $version)" || fail "quorvex-studio needs another quorvex"
  for p in "${packages[@]}"; do ok "$p depends on: $(field "$p" Depends)"; done
}
check_fields

# The QML modules that QML files import are named by their packages (the desktop application's
# dependencies); ours is not among them.
qml_deps="$(cmake -DQML_DIRS="$src/tests/data/package" -P cmake/QmlDepends.cmake 2>&1 | tr '\n' ' ')"
grep -q "qml-module-qtquick2 " <<<"$qml_deps" && ! grep -qi "quorvex\|warning" <<<"$qml_deps" ||
  fail "QML imports gave the packages '$qml_deps'"

# --- Files ------------------------------------------------------------------------------------------
paths() { dpkg-deb --contents "$(deb "$1")" | awk '{print $6}' | sed 's,^\./,/,; s,/$,,'; }
check_files() {
  local p e
  local -A expected=(
    [quorvex]="/usr/bin/quorvex-agent /usr/bin/quorvex-slice /usr/bin/quorvex-printer-sim
               /usr/bin/quorvex-meshgen /usr/lib/systemd/user/quorvex-agent.service
               /usr/share/quorvex/sample-printer/machine.json /usr/share/quorvex/sample-printer/profiles.json
               /usr/share/quorvex/sample-printer/mask.png /usr/share/man/man1/quorvex-agent.1.gz
               /usr/share/man/man1/quorvex-slice.1.gz /usr/share/man/man1/quorvex-printer-sim.1.gz
               /usr/share/man/man1/quorvex-meshgen.1.gz"
    [quorvex-studio]="/usr/bin/quorvex-studio /usr/share/applications/quorvex-studio.desktop
                      /usr/share/icons/hicolor/scalable/apps/quorvex-studio.svg
                      /usr/share/man/man1/quorvex-studio.1.gz"
    [qml-module-quorvex-slicebridge]="/$qmldir/Quorvex/SliceBridge/libslicebridgeplugin.so
      /$qmldir/Quorvex/SliceBridge/libslicebridge.so.1 /$qmldir/Quorvex/SliceBridge/qmldir
      /$qmldir/Quorvex/SliceBridge/plugins.qmltypes"
    [qml-module-quorvex-meshexport]="/$qmldir/Quorvex/MeshExport/libmeshexportplugin.so
      /$qmldir/Quorvex/MeshExport/libmeshexport.so.1 /$qmldir/Quorvex/MeshExport/qmldir
      /$qmldir/Quorvex/MeshExport/plugins.qmltypes"
  )
  : >"$work/all-paths"
  for p in "${packages[@]}"; do
    paths "$p" >"$work/$p.paths"
    for e in ${expected[$p]} "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.Debian.gz"; do
      grep -qxF "$e" "$work/$p.paths" || fail "$p lacks $e"
    done
    # The printer library comes with the agent and the command-line tools.
    [ "$p" != quorvex ] || grep -qE '^/usr/share/quorvex/printers/[^/]+\.json$' "$work/$p.paths" ||
      fail "quorvex lacks the printer library /usr/share/quorvex/printers/"
    # Folders may be shared; a file belongs to one package.
    dpkg-deb --contents "$(deb "$p")" | awk '$1 !~ /^d/ {print $6}' >>"$work/all-paths"
    ok "$p holds $(dpkg-deb --contents "$(deb "$p")" | grep -vc '^d') files, the $(wc -w <<<"${expected[$p]}") named ones among them"
  done
  local shared
  shared="$(sort "$work/all-paths" | uniq -d)"
  [ -z "$shared" ] || fail "files in more than one package: $shared"
  # Nothing in the public library folder (the QML modules' libraries lie in their module folders),
  # no development link, nothing outside /usr, and no unit enabled by a link in a .wants folder.
  local unexpected
  unexpected="$(cat "$work"/*.paths | grep -E "^(/usr/lib/$multiarch/[^/]+\.so[.0-9]*$|.*/lib(slicebridge|meshexport)\.so$|/etc|/usr/local|/home|/root|/tmp|/var|/opt|/lib/|.*\.wants)" || true)"
  [ -z "$unexpected" ] || fail "unexpected files: $unexpected"
}
check_files

# Maintainer scripts: only those that keep an enabled user unit and forget it on purge; no ldconfig
# trigger (no library of ours is where ldconfig looks).
check_scripts() {
  local p
  for p in "${packages[@]}"; do
    dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -t | sed 's,^\./,,' | grep -vxE '|control|md5sums' >"$work/ctrl" || true
    if [ "$p" = quorvex ]; then
      [ "$(paste -sd' ' "$work/ctrl")" = "postinst postrm" ] || fail "quorvex's scripts: $(paste -sd' ' "$work/ctrl")"
      dpkg-deb -I "$(deb quorvex)" postinst | grep -q 'deb-systemd-helper --user enable' &&
        ! dpkg-deb -I "$(deb quorvex)" postinst | grep -q 'was-enabled' &&
        fail "quorvex's postinst enables the user unit"
    else
      [ ! -s "$work/ctrl" ] || fail "$p has maintainer files: $(paste -sd' ' "$work/ctrl")"
    fi
  done
}
check_scripts

# --- Binaries ---------------------------------------------------------------------------------------
check_binaries() {
  local root="$work/root" f elves=0 plugins=0
  mkdir -p "$root"
  for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$root"; done
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    elves=$((elves + 1))
    # A run path only in the plug-ins, to the module's library beside them.
    local runpath
    runpath="$(readelf -d "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p')"
    case "$f" in
      */qt5/qml/Quorvex/*/lib*plugin.so)
        plugins=$((plugins + 1))
        [ "$runpath" = 'RUNPATH $ORIGIN' ] || fail "${f#"$root"}: run path '$runpath'" ;;
      *) [ -z "$runpath" ] || fail "${f#"$root"} has a run path: $runpath" ;;
    esac
    # Every hardening feature but control flow protection, which Debian 12's own C start files
    # lack (no program there has it). The libraries' only fortifiable calls are memcpy in Qt's
    # inline templates, of sizes only known at run time, which no compiler can check: their build
    # flags are checked instead (below).
    local skip=(--nocfprotection)
    case "$f" in */qt5/qml/Quorvex/*/lib*.so.*) skip+=(--nofortify) ;; esac
    hardening-check --quiet "${skip[@]}" "$f" >"$work/hardening" 2>&1 ||
      fail "hardening-check ${f#"$root"}: $(grep -v '^/' "$work/hardening" | paste -sd' ')"
  done < <(find "$root" -type f -print0)
  [ "$plugins" -eq 2 ] || fail "$plugins QML plug-ins, not 2"
  ok "$elves ELF files hardened, run paths only in the $plugins plug-ins"
  # No file names the folders the packages were built in.
  local named
  named="$(grep -rlF -e "$stage" -e "$src" -e "$dir" "$root" || true)"
  [ -z "$named" ] || fail "files that name the build folders: $named"
  # Every compile step of the package build had Debian's hardening flags and the path map that
  # keeps the build folder out of the binaries.
  local commands="$stage/obj-$multiarch/compile_commands.json"
  if [ -f "$commands" ]; then
    local missing
    missing="$(grep '"command"' "$commands" | while IFS= read -r c; do
      for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -ffile-prefix-map=; do
        [[ "$c" == *"$flag"* ]] || { echo "$flag"; break; }
      done
    done | sort -u | paste -sd' ')"
    [ -z "$missing" ] || fail "compile steps without $missing"
    ok "$(grep -c '"command"' "$commands") compile steps with the hardening flags"
  fi
}
check_binaries

# --- lintian ----------------------------------------------------------------------------------------
# Errors, warnings and pedantic remarks fail the test, but for those about uploading to Debian's
# archive (a package of ours is not uploaded there). Other remarks are listed.
upload_tags='^(initial-upload-closes-no-bugs|bad-distribution-in-changes-file|changed-by-|distribution-and-changes-mismatch|no-nmu-in-changelog|source-nmu-has-incorrect-version-number|backports-)'
lintian --pedantic -I --tag-display-limit 0 "$changes" "$dsc" >"$work/lintian.log" 2>&1 || true
# "W: quorvex source: tag details" → "W quorvex-source tag"
sed -n 's/^\([EWIPX]\): \([^ :]*\)\( source\)\{0,1\}: \([^ ]*\).*/\1 \2\3 \4/p' "$work/lintian.log" |
  sed 's/ source / source /' >"$work/lintian.tags"
bad="$(awk '$1 ~ /^[EWP]$/ {print $NF}' "$work/lintian.tags" | grep -vE "$upload_tags" || true)"
[ -z "$bad" ] || fail "lintian: $(grep -E '^[EWP]: ' "$work/lintian.log" | paste -sd'|')"
ok "lintian --pedantic: $(awk '$1 ~ /^[EWP]$/' "$work/lintian.tags" | grep -c . || true) errors, warnings or pedantic remarks"
awk '$1 ~ /^[IX]$/' "$work/lintian.tags" | sort | uniq -c | sed 's/^/  lintian /' || true

# --- Installed --------------------------------------------------------------------------------------
mode="${QV_PACKAGE_INSTALL:-}"
if [ -z "$mode" ]; then
  if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then mode=system; else mode=extract; fi
fi
if [ "$mode" = system ]; then
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
      echo "package test: $p is installed on this machine already; trying an unpacked copy" >&2
      mode=extract
    fi
  done
fi
shots="$src/build/deb-test"
rm -rf "$shots"
if [ "$mode" = system ]; then
  # shellcheck source=tests/package/installed.sh
  . tests/package/installed.sh
  try_installed
else
  # The autopkgtest scripts from the source package's tree, on the unpacked files.
  for t in commands qml-modules studio; do
    status=0
    (cd "$stage" && QV_ROOT="$work/root" QV_VERSION="${version%-*}" AUTOPKGTEST_ARTIFACTS="$shots" \
      "debian/tests/$t") >"$work/$t.log" 2>&1 || status=$?
    sed 's/^/  /' "$work/$t.log"
    case "$status" in
      0) ok "test $t" ;;
      77) echo "skipped: test $t" ;;
      *) fail "test $t" ;;
    esac
  done
fi

if [ ${#failures[@]} -gt 0 ]; then
  echo "package test: ${#failures[@]} check(s) failed" >&2
  exit 1
fi
echo "package test: passed ($version, installed: $mode)"
