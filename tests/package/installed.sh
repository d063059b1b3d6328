# The packages installed for real (sourced by tests/package/test_package.sh, as root): apt installs
# them, autopkgtest runs debian/tests/ against them, apt purges them, and then neither a file nor a
# package that the installation brought may be left. Uses the caller's packages, dir, dsc, version,
# arch, work, shots, deb(), ok() and fail().

# The paths that installing and purging may touch, without the package tools' own records, caches
# and logs.
filesystem_paths() {
  find /usr /etc /opt /var/lib -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/ucf \
    -o -path /var/cache -o -path /var/log \) -prune -o -print 2>/dev/null | sort
}
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }

try_installed() {
  local debs=() p
  for p in "${packages[@]}"; do debs+=("$(deb "$p")" "$(deb "$p-dbgsym")"); done
  filesystem_paths >"$work/paths.before"
  installed_packages >"$work/packages.before"
  export DEBIAN_FRONTEND=noninteractive
  if apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1; then
    installed_here=1
    ok "installed with apt: $(grep -c '^Setting up' "$work/apt.log") packages set up"
  else
    fail "apt-get install: $(tail -n 5 "$work/apt.log")"
    return
  fi
  # The tests, as Debian's CI runs them, on this machine (autopkgtest's null testbed).
  local status=0
  autopkgtest -q -o "$work/autopkgtest" "${debs[@]}" "$dsc" -- null >"$work/autopkgtest.log" 2>&1 || status=$?
  [ -d "$work/autopkgtest/artifacts" ] && cp -r "$work/autopkgtest/artifacts" "$shots"
  sed 's/^/  autopkgtest: /' "$work/autopkgtest/summary" 2>/dev/null || tail -n 20 "$work/autopkgtest.log"
  # 0: all passed; 2: some skipped, none failed.
  case "$status" in
    0 | 2) ok "autopkgtest: $(awk '{print $1 " " $2}' "$work/autopkgtest/summary" | paste -sd, | sed 's/,/, /g')" ;;
    *) fail "autopkgtest exited with $status: $(tail -n 30 "$work/autopkgtest.log")" ;;
  esac
  # Removed and purged with what apt installed for them and for their tests.
  local brought
  installed_packages >"$work/packages.tested"
  brought="$(comm -13 "$work/packages.before" "$work/packages.tested" | sed 's/:.*//')"
  if apt-get purge -y -q $brought >"$work/purge.log" 2>&1; then
    installed_here=""
  else
    fail "apt-get purge: $(tail -n 5 "$work/purge.log")"
    return
  fi
  installed_packages >"$work/packages.after"
  filesystem_paths >"$work/paths.after"
  local left
  left="$(comm -13 "$work/packages.before" "$work/packages.after" | paste -sd' ')"
  [ -z "$left" ] || fail "packages left after the purge: $left"
  left="$(comm -23 "$work/packages.before" "$work/packages.after" | paste -sd' ')"
  [ -z "$left" ] || fail "packages gone after the purge: $left"
  left="$(comm -13 "$work/paths.before" "$work/paths.after")"
  [ -z "$left" ] || fail "left after the purge: $(head -n 20 <<<"$left" | paste -sd' ')"
  for p in "${packages[@]}"; do
    case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" in
      ii* | rc* | i* | r*) fail "dpkg still holds $p after the purge" ;;
    esac
  done
  ok "purged $(wc -w <<<"$brought") packages; nothing of them left"
}
