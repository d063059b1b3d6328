# What the installed-package tests share (sourced from beside them; autopkgtest runs them from the
# source tree). They work from the installed files alone: below / when the packages are installed, or
# below QV_ROOT when tests/package/test_package.sh has unpacked them into a folder of its own (a
# shared developer machine, where nothing is installed for real).
set -euo pipefail

root="${QV_ROOT:-}"
bin="$root/usr/bin"
qml_root="$(echo "$root"/usr/lib/*/qt5/qml)"
work="$(mktemp -d "${AUTOPKGTEST_TMP:-${TMPDIR:-/tmp}}/quorvex-test.XXXXXX")"
failures=0
cleanups=()

cleanup() {
  local c
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  failures=$((failures + 1))
  echo "FAIL: $*" >&2
}
ok() { echo "ok: $*"; }

# The test's verdict: its exit status.
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$(basename "$0"): $failures check(s) failed" >&2
    exit 1
  fi
  echo "$(basename "$0"): passed"
}

# Installed for real, the programs are the system's: then man and dpkg know them too.
installed() { [ -z "$root" ]; }

# The version the installed commands print: the upstream part of the packages' version.
version_of_package() {
  if installed; then
    dpkg-query -W -f='${Version}' "$1" | sed 's/-[^-]*$//'
  else
    echo "${QV_VERSION:?QV_VERSION names the version of the unpacked packages}"
  fi
}

# Runs a command in a network namespace of its own with only the loopback interface (up, with the
# multicast route that the agent's printer search uses): whatever listens on the agent's fixed port
# 18383 there is the test's own, and nothing reaches another host. Made as root, or else in a user
# namespace; returns 77 when neither can be had.
in_private_net() {
  local setup='ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"'
  if unshare --net true 2>/dev/null; then
    unshare --net sh -c "$setup" sh "$@"
  elif unshare --map-root-user --net true 2>/dev/null; then
    unshare --map-root-user --net sh -c "$setup" sh "$@"
  else
    return 77
  fi
}
