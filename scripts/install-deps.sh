#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need.
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libcpp-httplib-dev nlohmann-json3-dev
  libzip-dev zipcmp zipmerge ziptool
  libdeflate-dev zlib1g-dev libpng-dev
  libagg-dev libpolyclipping-dev libstb-dev libtiff-dev
  libcli11-dev libgtest-dev googletest libbenchmark-dev
  qtbase5-dev qtdeclarative5-dev qt3d5-dev qml-module-qtquick2
  # quorvex-studio: the QML modules it imports, and for its tests a display server with Mesa's
  # software OpenGL
  qml-module-qtquick-controls2 qml-module-qtquick-templates2 qml-module-qtquick-layouts
  qml-module-qtquick-window2 qml-module-qt3d qml-module-qtquick-scene3d qml-module-qt-labs-settings
  qml-module-qt-labs-platform xvfb xauth libgl1-mesa-dri
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer
  clang libclang-rt-14-dev
  # used by tests to cross-check our files with independent tools
  python3 python3-pil python3-png imagemagick pngcheck unzip curl
  # the QML modules' type information (qmlplugindump, run by the release build)
  qtdeclarative5-dev-tools
  # the Debian packages (scripts/package.sh builds them with dpkg-buildpackage and debhelper) and
  # their tests: hardening-check (devscripts), lintian, autopkgtest, and what debian/tests needs
  # (manual pages, qmlscene, the desktop entry's check, the user unit's check, a private network's
  # loopback, the application's window: xwininfo)
  dpkg-dev debhelper file lintian devscripts autopkgtest
  man-db qmlscene desktop-file-utils systemd iproute2 x11-utils
)
if [ "${QV_EXTRA_PACKAGES:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${QV_EXTRA_PACKAGES})
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
