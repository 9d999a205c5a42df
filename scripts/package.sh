#!/usr/bin/env bash
# Builds the Debian package from a Release build: build/package/tamsel-proxy_VERSION_ARCH.deb.
# Install it with: apt install ./build/package/tamsel-proxy_*.deb
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" package
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build/release" --target tamsel-proxy >&2
cpack --config "$here/build/release/CPackConfig.cmake" -G DEB -B "$here/build/package" >&2
debs=("$here"/build/package/tamsel-proxy_*.deb)
# Debian's package checker, where it is installed (scripts/deps.sh test brings it): an error
# fails the build of the package.
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "${debs[@]}" >&2
fi
ls "${debs[@]}"
