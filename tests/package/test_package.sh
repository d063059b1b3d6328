#!/usr/bin/env bash
# The Debian package as a user gets it. Makes it with scripts/package.sh (reusing the release tree)
# unless one is given, reads its control fields and file list, then installs it and works only from
# the installed files: every command's --version, the sample model sliced for the sample printer,
# both QML modules loaded by qmlscene, every manual page rendered, the user unit checked. Last,
# lintian: errors fail the test, warnings are listed.
#   tests/package/test_package.sh [PACKAGE.deb]
# Installing: as root in CI (CI=true) a real `dpkg -i`, then `dpkg -r` and `-P` (also when a check
# fails), so the modules are found on Qt's own import path; elsewhere (a shared developer machine)
# `dpkg -x` into a throw-away folder, with the library and QML paths pointed there. QV_PACKAGE_INSTALL=system
# or extract chooses. A package already installed on the machine is never replaced nor removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
src="$(pwd)"
build="${QV_BUILD_DIR:-build/release}"
deb="${1:-}"
if [ -z "$deb" ]; then
  deb="$(scripts/package.sh | tail -n 1)"
fi
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
build_abs="$(cd "$build" && pwd)"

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
    dpkg -P quorvex >/dev/null 2>&1 || echo "package test: dpkg -P quorvex failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
libdir="usr/lib/$multiarch"
qmldir="$libdir/qt5/qml"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
studio=""
if cmake --build "$build" --target help 2>/dev/null | grep -q '^quorvex-studio:'; then studio=1; fi

# --- Control fields ---------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvex ] || fail "Package is '$(field Package)'"
case "$(field Version)" in
  "$version"-[0-9]*) ok "version $(field Version)" ;;
  *) fail "Version '$(field Version)' is not the project's $version with a revision" ;;
esac
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
for f in Maintainer Description Section; do
  [ -n "$(field "$f")" ] || fail "no $f field"
done
depends="$(field Depends)"
# Computed from the binaries: the agent's libraries and the plug-ins' Qt libraries are named.
names="$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')"
for lib in libc6 libstdc++6 libzip4 libqt5qml5 libqt5network5 libqt53drender5; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
ok "Depends: $depends"
# The QML modules that QML files import are named by their packages (the desktop application's
# dependencies); ours is not among them.
qml_deps="$(cmake -DQML_DIRS="$src/tests/data/package" -P cmake/QmlDepends.cmake 2>&1 | tr '\n' ' ')"
grep -q "qml-module-qtquick2 " <<<"$qml_deps" && ! grep -qi "quorvex\|warning" <<<"$qml_deps" ||
  fail "QML imports gave the packages '$qml_deps'"

# --- Files ----------------------------------------------------------------------------------------
dpkg-deb --contents "$deb" >"$work/contents"
paths="$(awk '{print $6}' "$work/contents" | sed 's,^\./,/,; s,/$,,')"
expected=(
  /usr/bin/quorvex-agent /usr/bin/quorvex-slice /usr/bin/quorvex-printer-sim /usr/bin/quorvex-meshgen
  "/$libdir/libslicebridge.so.1" "/$libdir/libslicebridge.so.1.0.0"
  "/$libdir/libmeshexport.so.1" "/$libdir/libmeshexport.so.1.0.0"
  /usr/lib/systemd/user/quorvex-agent.service
  /usr/share/quorvex/sample-printer/machine.json /usr/share/quorvex/sample-printer/profiles.json
  /usr/share/quorvex/sample-printer/mask.png
  /usr/share/doc/quorvex/copyright /usr/share/doc/quorvex/changelog.Debian.gz
)
for m in SliceBridge:slicebridge MeshExport:meshexport; do
  expected+=("/$qmldir/Quorvex/${m%%:*}/lib${m##*:}plugin.so" "/$qmldir/Quorvex/${m%%:*}/qmldir"
             "/$qmldir/Quorvex/${m%%:*}/plugins.qmltypes")
done
pages=(quorvex-agent quorvex-slice quorvex-printer-sim quorvex-meshgen)
if [ -n "$studio" ]; then
  pages+=(quorvex-studio)
  expected+=(/usr/bin/quorvex-studio /usr/share/applications/quorvex-studio.desktop
             /usr/share/icons/hicolor/scalable/apps/quorvex-studio.svg)
fi
for p in "${pages[@]}"; do expected+=("/usr/share/man/man1/$p.1.gz"); done
for e in "${expected[@]}"; do
  grep -qxF "$e" <<<"$paths" || fail "the package lacks $e"
done
# The SONAME links point at the versioned files; no development link, nothing outside /usr, and
# the unit is not enabled by the package (no link in a .wants folder).
for l in libslicebridge libmeshexport; do
  grep -qF "./$libdir/$l.so.1 -> $l.so.1.0.0" "$work/contents" || fail "$l.so.1 is not a link to $l.so.1.0.0"
done
unexpected="$(grep -E "^(/$libdir/lib[a-z]+\.so$|/etc|/usr/local|/home|/root|/tmp|.*\.wants)" <<<"$paths" || true)"
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"
ok "$(grep -c . <<<"$paths") paths, the expected ${#expected[@]} among them"

# No path into the source or build tree: no RUNPATH/RPATH in any ELF file, and no file that names
# either tree.
dpkg-deb -x "$deb" "$work/root"
elves=0
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ]; then
    elves=$((elves + 1))
    if readelf -d "$f" | grep -Eq "\((RPATH|RUNPATH)\)"; then
      fail "${f#"$work/root"} has a run path: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"
    fi
  fi
done < <(find "$work/root" -type f -print0)
named="$(grep -rlF -e "$src" -e "$build_abs" "$work/root" || true)"
[ -z "$named" ] || fail "files that name the source or build tree: $named"
ok "$elves ELF files without a run path; no file names $src"

# --- Installed ------------------------------------------------------------------------------------
mode="${QV_PACKAGE_INSTALL:-}"
if [ -z "$mode" ]; then
  if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then mode=system; else mode=extract; fi
fi
if [ "$mode" = system ] && dpkg-query -W -f='${Status}' quorvex 2>/dev/null | grep -q "ok installed"; then
  echo "package test: quorvex is installed on this machine already; checking an extracted copy" >&2
  mode=extract
fi
if [ "$mode" = system ]; then
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  installed_here=1
  prefix=""
else
  prefix="$work/root"
  export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export QML2_IMPORT_PATH="$prefix/$qmldir"
fi
echo "installed ($mode) from $(basename "$deb")"
bin="$prefix/usr/bin"

for c in quorvex-agent quorvex-slice quorvex-printer-sim quorvex-meshgen; do
  out="$("$bin/$c" --version 2>&1)" || fail "$c --version exited with $?"
  [ "$out" = "$c $version" ] || fail "$c --version printed '$out', not '$c $version'"
done
ok "--version of every command"

# The sample model, sliced for the sample printer into an archive.
printer="$prefix/usr/share/quorvex/sample-printer"
if "$bin/quorvex-meshgen" vase "$work/vase.stl" >/dev/null &&
  "$bin/quorvex-slice" "$work/vase.stl" -o "$work/vase.quorvex" --machine "$printer/machine.json" \
    --profiles "$printer/profiles.json" --quiet 2>"$work/slice.err"; then
  layers="$(unzip -Z1 "$work/vase.quorvex" | grep -c '^[0-9]*\.png$' || true)"
  unzip -Z1 "$work/vase.quorvex" | grep -qx plate.json || fail "the sliced archive has no plate.json"
  # 40 mm at the sample printer's first profile (50 um layers).
  [ "$layers" -eq 800 ] || fail "the sliced vase has $layers layers, not 800"
  ok "the vase sliced for the sample printer: $layers layers"
else
  fail "slicing the sample model failed: $(cat "$work/slice.err")"
fi

# Both QML modules from the import path, each type made once. Making a Netlib starts no agent here
# (none lies beside qmlscene) but it calls port 18383 when it ends: run in a private network
# namespace when one can be made, else only import the modules.
cat >"$work/load.qml" <<'EOF'
import QtQuick 2.0
import Quorvex.SliceBridge 1.0
import Quorvex.MeshExport 1.0
Item {
  id: root
  property var types: TYPES
  // Once qmlscene's event loop runs (a quit before it would be lost).
  Timer {
    interval: 0
    running: true
    onTriggered: {
      var made = [];
      for (var i = 0; i < root.types.length; ++i)
        made.push(Qt.createQmlObject("import Quorvex.SliceBridge 1.0; import Quorvex.MeshExport 1.0; "
                                     + root.types[i] + " {}", root) ? root.types[i] : "none");
      console.log("made: " + made.join(" "));
      Qt.quit();
    }
  }
}
EOF
# Qt Quick's software renderer: the offscreen platform has no OpenGL to show qmlscene's window.
qml_run=(env QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software qmlscene)
if unshare --net true 2>/dev/null; then
  sed -i 's/TYPES/["Exportlib", "Netlib"]/' "$work/load.qml"
  qml_run=(unshare --net "${qml_run[@]}")
  want="made: Exportlib Netlib"
else
  sed -i 's/TYPES/["Exportlib"]/' "$work/load.qml"
  want="made: Exportlib"
fi
if timeout 60 "${qml_run[@]}" "$work/load.qml" >"$work/qml.log" 2>&1 && grep -qF "$want" "$work/qml.log"; then
  ok "QML modules loaded ($want)"
else
  fail "qmlscene could not load the modules: $(tail -n 5 "$work/qml.log")"
fi

# Every manual page renders without a warning; installed for real, man finds it by name.
for p in "${pages[@]}"; do
  page="$prefix/usr/share/man/man1/$p.1.gz"
  if ! MANWIDTH=80 man --warnings -l "$page" >"$work/man.out" 2>"$work/man.err" || [ -s "$work/man.err" ] ||
    ! grep -q "NAME" "$work/man.out"; then
    fail "man -l $p: $(head -n 3 "$work/man.err")"
  fi
  if [ "$mode" = system ] && [ "$(man -w "$p" 2>/dev/null)" != "/usr/share/man/man1/$p.1.gz" ]; then
    fail "man does not find $p"
  fi
done
ok "manual pages: ${pages[*]}"

# The user unit: it runs the installed agent and systemd reads it without a complaint.
unit="$prefix/usr/lib/systemd/user/quorvex-agent.service"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ -x "$prefix$exec_start" ] || fail "the unit's ExecStart=$exec_start is not an installed program"
if [ "$mode" = system ] && command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/unit.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/unit.log")"
fi
ok "user unit runs $exec_start"
# systemctl --user stop sends SIGTERM: the installed agent (on a free port) ends on it.
"$bin/quorvex-agent" 0 >"$work/agent.log" 2>&1 &
agent=$!
sleep 1
kill -TERM "$agent" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$agent" 2>/dev/null; then
  fail "the agent still runs 10 s after SIGTERM"
  kill -KILL "$agent" 2>/dev/null || true
fi
wait "$agent" 2>/dev/null || true

if [ -n "$studio" ] && command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/usr/share/applications/quorvex-studio.desktop" || fail "the desktop entry is not valid"
fi

if [ "$mode" = system ]; then
  # Removed and purged (CPack's maintainer scripts keep a removed package known until purged).
  dpkg -r quorvex >"$work/dpkg.log" 2>&1 && dpkg -P quorvex >>"$work/dpkg.log" 2>&1 ||
    fail "dpkg -r/-P failed: $(cat "$work/dpkg.log")"
  installed_here=""
  left="$(ls /usr/bin/quorvex-* "/$qmldir/Quorvex" "/$libdir"/libslicebridge* 2>/dev/null || true)"
  [ -z "$left" ] || fail "left after dpkg -r: $left"
  ! dpkg-query -W quorvex >/dev/null 2>&1 || fail "dpkg still lists quorvex after a purge"
  ok "removed"
fi

# --- lintian --------------------------------------------------------------------------------------
if lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  ok "lintian: no errors"
else
  fail "lintian found errors"
fi
grep -E '^[EWI]: ' "$work/lintian.log" | sort | uniq -c | sed 's/^/  lintian /' || true

if [ ${#failures[@]} -gt 0 ]; then
  echo "package test: ${#failures[@]} check(s) failed" >&2
  exit 1
fi
echo "package test: passed ($(basename "$deb"))"
