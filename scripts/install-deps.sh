#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone, and apt is not touched
# at all when nothing is missing, so repeated runs cost well under a second.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3
  # libraries the agent links
  libssl-dev libcurl4-openssl-dev zlib1g-dev libre2-dev libexpat1-dev
  nlohmann-json3-dev libfmt-dev
  # black-box peers of the test SQL Server (tests/fakes)
  freetds-bin tshark openssl
  # FreeTDS db-lib as the black-box peer of bench/compare_tds.sh
  freetds-dev
  # source positions of stack frames in rate-limited error reports
  libdw-dev
  # libFuzzer targets (clang 16 is the first Debian clang that compiles
  # libstdc++ 12's <expected>)
  clang-16 libclang-rt-16-dev
  # the formatting gate of the test command (the same LLVM release as the fuzz build)
  clang-format-16
  # digest benchmark peers (bench/compare_digest.sh)
  libpg-query-dev percona-toolkit
  # test peers of the network layer: an HTTP proxy, a SOCKS5 server, the CA bundle we embed
  tinyproxy microsocks ca-certificates
  # the network-namespace test: unshare and ip, to run the test SQL Server in a namespace of its own
  iproute2 util-linux
  # the demo's calls to the test service API's control port (scripts/demo.sh)
  curl
  # the Debian package (scripts/package.sh) and its test: dpkg-deb and
  # dpkg-shlibdeps, systemd-analyze verify for the unit, shellcheck for the
  # maintainer scripts, useradd for the user in a throw-away root
  dpkg-dev systemd shellcheck passwd
  # the profiling option: gperftools' CPU profiler (linked) and tcmalloc with
  # its heap profiler (preloaded for heap profiles); google-pprof reads them
  libgoogle-perftools-dev google-perftools
)

missing=()
for p in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != *'install ok installed'* ]]; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark's package would otherwise ask whether to install dumpcap setuid.
echo 'wireshark-common wireshark-common/install-setuid boolean false' | $SUDO debconf-set-selections
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
