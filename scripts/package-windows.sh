#!/usr/bin/env bash
# Makes build/windows/tamsel-proxy-VERSION-windows-x86_64.zip: tamsel-proxy.exe, the README's
# Windows section as README-windows.txt (CRLF line ends) and the license file when the project has
# one. Builds the .exe first (scripts/build-windows.sh). Prints the zip's path.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
exe=$(scripts/build-windows.sh | tail -1)
version=$(sed -n 's/^project(tamsel-proxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name=tamsel-proxy-$version-windows-x86_64
stage=build/windows/package/$name
rm -rf build/windows/package && mkdir -p "$stage"
cp "$exe" "$stage/tamsel-proxy.exe"
# The section from "## Windows" to the next second-level heading.
awk '/^## / { inside = ($0 == "## Windows") } inside' README.md | sed 's/$/\r/' >"$stage/README-windows.txt"
[ -s "$stage/README-windows.txt" ] || { echo "package-windows: README.md has no Windows section" >&2; exit 1; }
for f in LICENSE LICENSE.txt LICENSE.md COPYING; do
  [ -f "$f" ] && sed 's/$/\r/' "$f" >"$stage/LICENSE.txt" && break
done
zip="$here/build/windows/$name.zip"
rm -f "$zip"
(cd build/windows/package && zip -q -r -X "$zip" "$name")
echo "$zip"
