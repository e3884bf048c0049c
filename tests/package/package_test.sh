#!/usr/bin/env bash
# The Debian package, built from a finished build and installed into
# throw-away roots with dpkg --root (maintainer scripts run chrootless with
# DPKG_ROOT, so nothing of this machine changes):
#   - the package holds exactly the expected files, modes and control fields;
#   - the unit passes systemd-analyze verify, alone and with the binding
#     drop-in, and its restart rules match the agent's exit codes;
#   - the maintainer scripts pass shellcheck, create the user and the
#     directories, enable and start the service only when configured, restart
#     it on upgrade, stop it on removal, and purge what they made;
#   - the agent from the package stops on the template configuration with an
#     exit code that the unit does not restart on.
#
#   package_test.sh SOURCE_DIR BUILD_DIR BINARY...
# Exit 77 (skipped) without root: dpkg --root needs it.
set -euo pipefail
src=$1
build=$2
shift 2
expected_binaries=()
for b in "$@"; do [[ -n "$b" ]] && expected_binaries+=("$b"); done

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: needs root for dpkg --root; skipped"
  exit 77
fi
for tool in dpkg dpkg-deb dpkg-shlibdeps systemd-analyze systemctl shellcheck useradd; do
  command -v "$tool" >/dev/null || { echo "package test: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/zi-package-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
expect_eq() { # what got want
  if [[ "$2" == "$3" ]]; then ok "$1"; else fail "$1: got '$2', want '$3'"; fi
}
expect_grep() { # what pattern file
  if grep -Eq -- "$2" "$3"; then ok "$1"; else fail "$1: no /$2/ in $3:"; sed 's/^/  | /' "$3" >&2; fi
}
expect_no_grep() { # what pattern file
  if grep -Eq -- "$2" "$3"; then fail "$1: /$2/ in $3:"; sed 's/^/  | /' "$3" >&2; else ok "$1"; fi
}

name=zi-zadez-ovurevo
unit=$name.service

# ---- the package
bash "$src/scripts/package.sh" --no-build --build-dir "$build" --out "$tmp/out" >"$tmp/package.log" 2>&1 ||
  { cat "$tmp/package.log" >&2; exit 1; }
deb=$(tail -n 1 "$tmp/package.log")
[[ -f "$deb" ]] || { echo "package test: no package at '$deb'" >&2; exit 1; }
version=$("$build/src/agent/$name" --version | awk '{print $NF}')
expect_eq "package file name" "$(basename "$deb")" "${name}_${version}_$(dpkg --print-architecture).deb"
expect_eq "control Package" "$(dpkg-deb -f "$deb" Package)" "$name"
expect_eq "control Version" "$(dpkg-deb -f "$deb" Version)" "$version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in 'libc6 \(>= ' 'libssl3' 'libcurl4' 'passwd'; do
  if [[ $depends =~ $dep ]]; then ok "depends on $dep"; else fail "Depends '$depends' lacks $dep"; fi
done

# Every file with its mode and owner; directories only as parents.
{
  for b in "${expected_binaries[@]}"; do echo "-rwxr-xr-x root/root ./usr/bin/$b"; done
  echo "-rw-r--r-- root/root ./lib/systemd/system/$unit"
  echo "-rw-r--r-- root/root ./usr/share/$name/binding.conf"
  echo "-rw-r--r-- root/root ./usr/share/$name/$name.conf"
  echo "-rw-r--r-- root/root ./usr/share/doc/$name/README.operators"
  echo "-rw-r--r-- root/root ./usr/share/doc/$name/copyright"
} | sort >"$tmp/files.want"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$tmp/files.got"
if diff -u "$tmp/files.want" "$tmp/files.got" >"$tmp/files.diff"; then
  ok "package files: ${expected_binaries[*]}, unit, drop-in, template, docs (no logrotate: the agent rotates)"
else
  fail "package files differ:"; cat "$tmp/files.diff" >&2
fi
dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm postrm; do
  if shellcheck -s sh "$tmp/control/$s"; then ok "shellcheck $s"; else fail "shellcheck $s"; fi
done
if shellcheck "$src/scripts/package.sh" "$src/tests/package/package_test.sh"; then
  ok "shellcheck package.sh and this test"
else
  fail "shellcheck package.sh or this test"
fi

# ---- throw-away roots
new_root() { # dir
  local r=$1
  mkdir -p "$r/etc" "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/log" "$r/usr/lib/systemd"
  : >"$r/var/lib/dpkg/status"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$r/etc/passwd"
  echo 'root:x:0:' >"$r/etc/group"
  echo 'root:*:19000:0:99999:7:::' >"$r/etc/shadow"
  echo 'root:*::' >"$r/etc/gshadow"
  chmod 0640 "$r/etc/shadow" "$r/etc/gshadow"
  # The host's own units, so that systemd-analyze finds the targets.
  cp -a /usr/lib/systemd/system "$r/usr/lib/systemd/"
}
dpkg_in() { # root, dpkg arguments...
  local r=$1
  shift
  dpkg --root="$r" --log="$r/var/log/dpkg.log" --force-script-chrootless --force-depends "$@"
}
wants="etc/systemd/system/multi-user.target.wants/$unit"

# A first install without configuration.
a="$tmp/root-a"
new_root "$a"
dpkg_in "$a" -i "$deb" >"$tmp/install-a.log" 2>&1 || { cat "$tmp/install-a.log" >&2; exit 1; }
expect_eq "installed" "$(dpkg --root="$a" -s "$name" | sed -n 's/^Status: //p')" "install ok installed"
user_line=$(grep "^$name:" "$a/etc/passwd" || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$user_line"
if [[ -n "$user_line" && $uid -lt 1000 && $uid -gt 0 ]]; then ok "system user $name ($uid)"; else fail "user: '$user_line'"; fi
expect_eq "user's home and shell" "$home $shell" "/nonexistent /usr/sbin/nologin"
expect_eq "user's group" "$(awk -F: -v n="$name" '$1 == n { print $3 }' "$a/etc/group")" "$gid"
expect_eq "configuration from the template" "$(cat "$a/etc/kestrova/$name.conf")" "$(cat "$src/packaging/deb/$name.conf")"
expect_eq "configuration owner and mode" "$(stat -c '%u:%g %a' "$a/etc/kestrova/$name.conf")" "0:$gid 640"
expect_eq "log directory owner and mode" "$(stat -c '%u:%g %a' "$a/var/log/kestrova")" "$uid:$gid 750"
if [[ -L "$a/$wants" ]]; then fail "unconfigured install enabled the service"; else ok "unconfigured: not enabled"; fi
expect_grep "unconfigured: says what to do" "service not started: set host-id and api-token" "$tmp/install-a.log"

# ---- the unit
verify() { # root, what
  if systemd-analyze verify --root="$1" "$unit" >"$tmp/verify.log" 2>&1 && [[ ! -s "$tmp/verify.log" ]]; then
    ok "systemd-analyze verify: $2"
  else
    fail "systemd-analyze verify: $2:"; cat "$tmp/verify.log" >&2
  fi
  systemd-analyze security --offline=true --root="$1" "$unit" >"$tmp/security.log" 2>&1 || true
}
verify "$a" "the unit"
expect_grep "exposure level OK" "Overall exposure level for $unit: [0-1]\.[0-9] OK|Overall exposure level for $unit: 2\.[0-4] OK" "$tmp/security.log"
expect_grep "no capabilities" "Service has no administrator privileges" "$tmp/security.log"
expect_grep "no network namespaces" "Service cannot create network namespaces" "$tmp/security.log"
u="$a/lib/systemd/system/$unit"
for line in User=$name ExecStart=/usr/bin/$name NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes CPUQuota=100% Restart=on-failure RestartForceExitStatus=0 LogsDirectory=kestrova \
  RuntimeDirectory=lock/kestrova; do
  expect_grep "unit sets $line" "^$line\$" "$u"
done
# The unit's restart rules name the agent's exit codes: no restart after a
# configuration error (fatal, no api-token, bad proxy) or a held lock.
code() { sed -n "s/.*$1 = \([0-9]*\);.*/\1/p" "$src/src/base/exit_codes.h"; }
prevent="$(code kExitFatal) $(code kExitNoApiToken) $(code kExitNetwork) $(code kExitLocked)"
expect_eq "no restart after exit codes" "$(sed -n 's/^RestartPreventExitStatus=//p' "$u")" "$prevent"
expect_eq "restart after exit code" "$(sed -n 's/^RestartForceExitStatus=//p' "$u")" "$(code kExitOk)"

mkdir -p "$a/etc/systemd/system/$unit.d"
cp "$a/usr/share/$name/binding.conf" "$a/etc/systemd/system/$unit.d/"
verify "$a" "the unit with the binding drop-in"
expect_grep "binding: CAP_SYS_ADMIN" "Service has administrator privileges" "$tmp/security.log"
expect_grep "binding: CAP_SYS_PTRACE" "Service has ptrace\(\) debugging abilities" "$tmp/security.log"
expect_grep "binding: network namespaces" "Service may create network namespaces" "$tmp/security.log"
expect_grep "binding: still no user namespaces" "Service cannot create user namespaces" "$tmp/security.log"
rm -r "$a/etc/systemd/system/$unit.d"

# ---- the agent on the template configuration: exit code 1, which the unit
# does not restart on.
set +e
"$a/usr/bin/$name" --config-file="$a/etc/kestrova/$name.conf" --log-type=stderr >"$tmp/agent.log" 2>&1
status=$?
set -e
expect_eq "agent on the template: exit code" "$status" "$(code kExitFatal)"
expect_grep "agent on the template: reason" "host-id flag required" "$tmp/agent.log"

# ---- the maintainer scripts' service manager calls (dry runs in root a)
postinst="$a/var/lib/dpkg/info/$name.postinst"
prerm="$a/var/lib/dpkg/info/$name.prerm"
configured='{"host-id": "17", "api-token": "t0k3n"}'
# configuration | script arguments | calls wanted (space separated) | calls not wanted
cases=(
  "template|postinst configure||enable start try-restart"
  "$configured|postinst configure|enable start|try-restart"
  '{"host-id": 17, "api-token": "t0k3n"}|postinst configure|enable start|try-restart'
  '{"host-id": "17", "api-token": ""}|postinst configure||enable start'
  '{"host-id": "0", "api-token": "t0k3n"}|postinst configure||enable start'
  "$configured|postinst configure 1.9.0|try-restart|enable start"
  "$configured|prerm remove|stop disable|start"
  "$configured|prerm upgrade 1.9.200||stop disable"
)
for c in "${cases[@]}"; do
  IFS='|' read -r conf cmd want dont <<<"$c"
  if [[ $conf == template ]]; then
    cp "$src/packaging/deb/$name.conf" "$a/etc/kestrova/$name.conf"
  else
    echo "$conf" >"$a/etc/kestrova/$name.conf"
  fi
  read -r script args <<<"$cmd"
  script_path=$postinst
  [[ $script == prerm ]] && script_path=$prerm
  # shellcheck disable=SC2086 # args are words
  DPKG_ROOT="$a" ZI_PKG_DRY_RUN=1 sh "$script_path" $args >"$tmp/dry.log" 2>&1 || fail "$cmd with $conf failed"
  for verb in $want; do expect_grep "$cmd with $conf: $verb" "dry-run: systemctl $verb $unit\$" "$tmp/dry.log"; done
  for verb in $dont; do expect_no_grep "$cmd with $conf: no $verb" "dry-run: systemctl $verb " "$tmp/dry.log"; done
done

# ---- a first install with a configuration already in place: enabled (in a
# root other than / nothing is started), the file kept; a reinstall keeps the
# one user and the file.
b="$tmp/root-b"
new_root "$b"
mkdir -p "$b/etc/kestrova"
echo "$configured" >"$b/etc/kestrova/$name.conf"
dpkg_in "$b" -i "$deb" >"$tmp/install-b.log" 2>&1 || { cat "$tmp/install-b.log" >&2; exit 1; }
if [[ -L "$b/$wants" ]]; then ok "configured: enabled"; else fail "configured install did not enable the service"; fi
expect_grep "configured: not started outside /" "service enabled, not started" "$tmp/install-b.log"
expect_eq "configured: file kept" "$(cat "$b/etc/kestrova/$name.conf")" "$configured"
dpkg_in "$b" -i "$deb" >"$tmp/reinstall-b.log" 2>&1 || { cat "$tmp/reinstall-b.log" >&2; exit 1; }
expect_eq "reinstall: one user" "$(grep -c "^$name:" "$b/etc/passwd")" "1"
expect_eq "reinstall: file kept" "$(cat "$b/etc/kestrova/$name.conf")" "$configured"

# A group of the user's name already there (an earlier install's): the new
# user joins it.
c="$tmp/root-c"
new_root "$c"
echo "$name:x:995:" >>"$c/etc/group"
dpkg_in "$c" -i "$deb" >"$tmp/install-c.log" 2>&1 || { cat "$tmp/install-c.log" >&2; exit 1; }
expect_eq "existing group: the user's group" "$(awk -F: -v n="$name" '$1 == n { print $4 }' "$c/etc/passwd")" "995"
expect_eq "existing group: one group" "$(grep -c "^$name:" "$c/etc/group")" "1"

# ---- removal and purge
dpkg_in "$b" -r "$name" >"$tmp/remove-b.log" 2>&1 || { cat "$tmp/remove-b.log" >&2; exit 1; }
if [[ -L "$b/$wants" ]]; then fail "removal left the service enabled"; else ok "removal disables the service"; fi
if [[ -e "$b/usr/bin/$name" ]]; then fail "removal left the agent"; else ok "removal removes the agent"; fi
expect_eq "removal keeps the configuration" "$(cat "$b/etc/kestrova/$name.conf")" "$configured"
echo "log line" >"$b/var/log/kestrova/${name}_17.log"
echo "old" >"$b/var/log/kestrova/${name}_17.log.20260101.0000"
dpkg_in "$b" -P "$name" >"$tmp/purge-b.log" 2>&1 || { cat "$tmp/purge-b.log" >&2; exit 1; }
leftover=$(cd "$b" && { find etc/kestrova var/log/kestrova "usr/share/$name" "lib/systemd/system/$unit" 2>/dev/null || true; })
expect_eq "purge leaves none of the package's files" "$leftover" ""
expect_eq "purge keeps the user" "$(grep -c "^$name:" "$b/etc/passwd")" "1"

if [[ $failures -ne 0 ]]; then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: all passed"
