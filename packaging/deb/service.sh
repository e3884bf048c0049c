# Shared by the maintainer scripts (copied into each at build time): the
# service manager calls, made the same way whatever the target.
#
# DPKG_ROOT (dpkg --root with --force-script-chrootless) names another root:
# unit files are enabled and disabled there offline, and nothing is started
# or stopped. Without a running systemd the same holds for /.
# ZI_PKG_DRY_RUN=1 prints every service manager call instead of making it, as
# if systemd ran; the package test checks the scripts' decisions with it.
root=${DPKG_ROOT:-}

say() { echo "zi-zadez-ovurevo: $*"; }

systemd_running() { [ -z "$root" ] && [ -d /run/systemd/system ]; }

svc() { # systemctl verb and arguments
  if [ -n "${ZI_PKG_DRY_RUN:-}" ]; then
    say "dry-run: systemctl $*"
    return 0
  fi
  # Without systemd the agent runs under whatever the operator chooses.
  if ! command -v systemctl >/dev/null 2>&1; then return 0; fi
  case "$1" in
    enable | disable | is-enabled)
      if [ -n "$root" ]; then
        systemctl --root="$root" "$@"
      else
        systemctl "$@"
      fi
      ;;
    *)
      if systemd_running; then systemctl "$@"; fi
      ;;
  esac
}
