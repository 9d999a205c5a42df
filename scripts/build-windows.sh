#!/usr/bin/env bash
# Builds tamsel-proxy.exe for Windows x86-64 (one static program, no DLL beside it) into
# build/windows/. Installs what is missing, builds OpenSSL for it once (cached, see
# scripts/openssl-mingw.sh), then cross-compiles with cmake/mingw-w64-x86_64.cmake.
# Usage: scripts/build-windows.sh [--tests]   (--tests also builds the unit test programs)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
if [ $tests = ON ]; then scripts/deps.sh windows; else scripts/deps.sh windows-build; fi

openssl=$(scripts/openssl-mingw.sh)
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DOPENSSL_ROOT_DIR="$openssl" \
  -DTAMSEL_TESTS=$tests -DTAMSEL_BENCH=OFF >/dev/null
# The build's own output goes to standard error: standard output carries only the path.
cmake --build build/windows -j"$(nproc)" >&2
exe=build/windows/tamsel-proxy.exe
# Only the system's own DLLs may be imported: everything else is linked in.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
allowed='^(kernel32|advapi32|user32|ws2_32|mswsock|iphlpapi|crypt32|bcrypt|msvcrt|ucrtbase|api-ms-win-.*)\.dll$'
if bad=$(echo "$imports" | grep -Ev "$allowed"); then
  echo "build-windows: $exe imports DLLs that are not the system's: $bad" >&2
  exit 1
fi
echo "$here/$exe"
