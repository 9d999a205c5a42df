#!/usr/bin/env bash
# Builds static OpenSSL 3 libraries for Windows x86-64 with the mingw-w64 cross compiler, from
# Debian's own source package of openssl, and prints the install prefix.
#
# The result is kept outside the clone, keyed by the source package's version:
#   ${TAMSEL_CACHE:-/var/cache/tamsel-proxy}/openssl-mingw64-<debian-version>/{include,lib64}
# A prefix is reused only when its stamp file exists (written last, after a complete install).
#
# Source packages are reached through a deb-src entry derived at run time from this machine's own
# Debian sources (deb822 or one-line form): same URIs, suites and components.
set -euo pipefail

cache=${TAMSEL_CACHE:-/var/cache/tamsel-proxy}
cross=x86_64-w64-mingw32-
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log() { echo "openssl-mingw: $*" >&2; }

# The versions of openssl's source package that the package lists name, newest first; none (and
# no failure) on a machine whose lists have no source entries yet.
src_versions() {
  { apt-cache showsrc openssl 2>/dev/null || true; } | awk '/^Version:/ {print $2}' | sort -rV | uniq
}

srcs_list=/etc/apt/sources.list.d/tamsel-deb-src.list

# Writes one-line deb-src entries for every deb entry of the machine's Debian sources.
write_deb_src() {
  local out
  out=$(mktemp)
  {
    echo "# deb-src entries derived from this machine's Debian sources by scripts/openssl-mingw.sh"
    # deb822 stanzas: Types, URIs, Suites, Components (Signed-By kept when present).
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
            n = split(uris, u, " "); m = split(suites, s, " ")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
              opt = (signed != "") ? "[signed-by=" signed "] " : ""
              print "deb-src " opt u[i] " " s[j] " " comps
            }
          }
          types = ""; uris = ""; suites = ""; comps = ""; signed = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
          key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
          if (key == "Types") types = $0
          else if (key == "URIs") uris = $0
          else if (key == "Suites") suites = $0
          else if (key == "Components") comps = $0
          else if (key == "Signed-By") signed = $0
        }
        END { flush() }
      ' "$f"
    done
    # One-line form: "deb [opts] URI SUITE COMPONENTS..."
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && [ "$f" != "$srcs_list" ] || continue
      sed -n 's/^[ \t]*deb[ \t]\+/deb-src /p' "$f"
    done
  } >"$out"
  if ! grep -q '^deb-src ' "$out"; then
    rm -f "$out"
    log "no Debian sources found to derive a deb-src entry from"
    exit 1
  fi
  $sudo install -m 0644 "$out" "$srcs_list"
  rm -f "$out"
}

prefix_of() { echo "$cache/openssl-mingw64-$1"; }
stamp_name=.complete

# A complete build of any listed version is reused, before anything is fetched.
versions=$(src_versions)
for v in $versions; do
  if [ -f "$(prefix_of "$v")/$stamp_name" ]; then
    prefix_of "$v"
    exit 0
  fi
done
if [ -z "$versions" ]; then
  log "adding deb-src entries and updating the package lists"
  write_deb_src
  $sudo apt-get update -qq
  versions=$(src_versions)
  [ -n "$versions" ] || { log "no source package of openssl is listed"; exit 1; }
  for v in $versions; do
    if [ -f "$(prefix_of "$v")/$stamp_name" ]; then
      prefix_of "$v"
      exit 0
    fi
  done
fi

command -v "${cross}gcc" >/dev/null || { log "${cross}gcc is missing (scripts/deps.sh windows)"; exit 1; }
command -v dpkg-source >/dev/null || { log "dpkg-source is missing (dpkg-dev)"; exit 1; }

$sudo mkdir -p "$cache"
work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The newest version whose source can be fetched (an update suite's pool may lag its list).
version=""
for v in $versions; do
  log "fetching the source of openssl $v"
  if (cd "$work" && apt-get source -qq "openssl=$v" >"$work/source.log" 2>&1); then
    version=$v
    break
  fi
  rm -rf "${work:?}"/openssl*
done
[ -n "$version" ] || { cat "$work/source.log" >&2; log "no source of openssl could be fetched"; exit 1; }
prefix=$(prefix_of "$version")
stamp="$prefix/$stamp_name"
log "building OpenSSL $version for mingw64 in $work"
srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -1)
[ -n "$srcdir" ] || { log "apt-get source gave no source tree"; exit 1; }

stage="$work/prefix"
(
  cd "$srcdir"
  # no-shared: static libraries only; no-tests: nothing the proxy uses, and slow to build.
  # Only the libraries are built (build_libs, install_dev); the providers are built in.
  ./Configure mingw64 --cross-compile-prefix="$cross" --prefix="$prefix" --libdir=lib64 \
    --openssldir="$prefix/ssl" no-shared no-tests no-module no-engine \
    no-dso -DOPENSSL_NO_SECURE_MEMORY >"$work/configure.log" 2>&1 ||
    { tail -30 "$work/configure.log" >&2; exit 1; }
  make -j"$(nproc)" build_libs >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
  make install_dev DESTDIR="$stage" >"$work/install.log" 2>&1 ||
    { tail -40 "$work/install.log" >&2; exit 1; }
)
# install_dev put everything below $stage$prefix; move it into place in one step.
$sudo rm -rf "$prefix"
$sudo mkdir -p "$(dirname "$prefix")"
$sudo mv "$stage$prefix" "$prefix"
[ -f "$prefix/lib64/libssl.a" ] && [ -f "$prefix/lib64/libcrypto.a" ] &&
  [ -f "$prefix/include/openssl/ssl.h" ] || { log "install is incomplete"; exit 1; }
echo "$version" | $sudo tee "$stamp" >/dev/null
log "installed into $prefix"
echo "$prefix"
