#!/usr/bin/env bash
# Builds the Debian package of the agent from the release build: the agent
# zi-zadez-ovurevo, the tools zi-digest, zi-query and zi-check (when the build
# defines it), the hardened systemd unit, the binding drop-in, the
# configuration template and the maintainer scripts (packaging/deb/).
#
#   bash scripts/package.sh [--build-dir DIR] [--out DIR] [--no-build]
#
# --build-dir  the CMake build to take the binaries from (build/release);
#              configured and built as release unless --no-build
# --out        where the .deb goes (build/package); its path is the last line
# --no-build   take the binaries as they are (the package test does this)
#
# Needs only Debian packages: dpkg-deb and dpkg-shlibdeps (dpkg-dev) for the
# package, cmake and the build dependencies of scripts/install-deps.sh for the
# binaries.
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."
root=$(pwd)

build="$root/build/release"
out="$root/build/package"
do_build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "package: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

binaries=(zi-zadez-ovurevo zi-digest zi-query)
# zi-check goes in whenever the build defines it.
# The listing is read whole first: under pipefail, grep -q leaving early would
# make cmake die of SIGPIPE and the target look absent.
has_target() {
  local targets
  if ! targets=$(cmake --build "$build" --target help 2>&1); then
    echo "package: cannot list the targets of $build:" >&2
    echo "$targets" >&2
    exit 1
  fi
  grep -q "^$1:" <<<"$targets"
}

if [[ $do_build == 1 ]]; then
  bash scripts/install-deps.sh >/dev/null
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  echo "== building the release binaries in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE= >/dev/null
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "package: $build is not a CMake build directory" >&2
  exit 1
fi
if has_target zi-check; then binaries+=(zi-check); fi
if [[ $do_build == 1 ]]; then
  cmake --build "$build" -j "${ZI_PACKAGE_JOBS:-$(nproc)}" --target "${binaries[@]}" >/dev/null
fi

# A target's binary, wherever under src/ its folder put it.
binary_of() {
  local f
  f=$(find "$build/src" -type f -name "$1" -perm -u=x -print -quit)
  if [[ -z "$f" ]]; then
    echo "package: no binary $1 under $build/src (build it, or drop --no-build)" >&2
    return 1
  fi
  echo "$f"
}

agent=$(binary_of zi-zadez-ovurevo)
version=$("$agent" --version | awk '{print $NF}')
if [[ ! $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]]; then
  echo "package: cannot read the version from '$agent --version'" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
name=zi-zadez-ovurevo
src="$root/packaging/deb"

work=$(mktemp -d "${TMPDIR:-/tmp}/zi-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps wants a source tree with debian/control and the package's
# files under debian/<package>/.
mkdir -p "$work/debian"
: >"$work/debian/control"
stage="$work/debian/$name"

install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" \
  "$stage/usr/share/$name" "$stage/usr/share/doc/$name"
for b in "${binaries[@]}"; do
  install -m 0755 "$(binary_of "$b")" "$stage/usr/bin/$b"
done
install -m 0644 "$src/$name.service" "$stage/lib/systemd/system/$name.service"
install -m 0644 "$src/binding.conf" "$stage/usr/share/$name/binding.conf"
install -m 0644 "$src/$name.conf" "$stage/usr/share/$name/$name.conf"
install -m 0644 "$src/README.operators" "$stage/usr/share/doc/$name/README.operators"
"$agent" --license >"$stage/usr/share/doc/$name/copyright"
chmod 0644 "$stage/usr/share/doc/$name/copyright"

# The maintainer scripts share the service manager calls of service.sh.
for s in postinst prerm postrm; do
  awk -v lib="$src/service.sh" '
    $0 == "#SERVICE_SH#" { while ((getline line < lib) > 0) print line; next }
    { print }' "$src/$s" >"$stage/DEBIAN/$s"
  chmod 0755 "$stage/DEBIAN/$s"
done

shlibs=$(cd "$work" && dpkg-shlibdeps -O "${binaries[@]/#/debian/$name/usr/bin/}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
if [[ -z "$shlibs" ]]; then
  echo "package: dpkg-shlibdeps found no library dependencies" >&2
  exit 1
fi
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$shlibs, passwd/" "$src/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "== package ($(du -h "$deb" | cut -f1), binaries: ${binaries[*]})"
echo "$deb"
