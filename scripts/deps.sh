#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose: build, test or bench.
# Usage: scripts/deps.sh build|test|bench|package|windows
set -euo pipefail

build=(cmake ninja-build g++ ccache pkg-config libasio-dev libssl-dev zlib1g-dev)
# package: cpack's DEB generator finds the binaries with file and computes their dependencies with
# dpkg-shlibdeps.
package=("${build[@]}" dpkg-dev file)
# The install and package tests also check the manual page (man, col), the units
# (systemd-analyze), the logrotate snippet (logrotate) and the package (lintian); the load test
# drives the proxy with wrk; the fuzz targets build with clang; the upstream tests chain the proxy
# to squid and to stunnel in front of it; the metrics tests check the exposition with promtool and
# a Prometheus server (prometheus) and render the status page in headless Chromium (chromium).
test=("${package[@]}" libgtest-dev libgmock-dev libbenchmark-dev curl nginx-light openssl iproute2 util-linux
  procps systemd man-db bsdextrautils logrotate lintian wrk clang-14 libclang-rt-14-dev squid stunnel4
  prometheus chromium)
bench=("${test[@]}" tinyproxy trafficserver linux-perf)
# windows: the cross compiler (posix threads), zlib for it, GoogleTest's sources, what builds
# OpenSSL from Debian's source package (dpkg-dev for apt-get source, perl and make), Wine to run
# the .exe and its tests, zip and wixl (msitools' msiinfo to check it) for the packages.
windows_build=(cmake ninja-build ccache libasio-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev perl make zip wixl msitools)
windows=("${test[@]}" "${windows_build[@]}" googletest wine64)

case "${1:-build}" in
  build) want=("${build[@]}") ;;
  test) want=("${test[@]}") ;;
  bench) want=("${bench[@]}") ;;
  package) want=("${package[@]}") ;;
  windows-build) want=("${windows_build[@]}") ;;
  windows) want=("${windows[@]}") ;;
  *) echo "usage: $0 build|test|bench|package|windows|windows-build" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
