#!/usr/bin/env bash
# Runs a Windows program (a cross-built .exe) under Wine: scripts/wine-run.sh PROGRAM.exe [ARGS...]
# `scripts/wine-run.sh --prepare` only makes the prefix (a first start takes several seconds).
#
# The Wine prefix is made once and then shared read-mostly by every run:
#   ${TAMSEL_WINEPREFIX:-${TAMSEL_CACHE:-/var/cache/tamsel-proxy}/wineprefix}
# Each run gets a wineserver of its own: Wine's sockets are created by the wineserver, so it has to
# live in the caller's network namespace (the end-to-end tests make one per test). The server's
# rendezvous folder is made private to the run with a mount namespace of its own when this runs
# as root (WINE_RUN_SHARED_SERVER=1 turns that off); otherwise one shared server is used.
# The program's exit status and standard streams are the run's; killing the run kills the program.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM.exe [ARGS...]" >&2; exit 2; }

wine=""
for w in /usr/lib/wine/wine64 /usr/bin/wine64 "$(command -v wine64 || true)"; do
  [ -n "$w" ] && [ -x "$w" ] && { wine=$w; break; }
done
[ -n "$wine" ] || { echo "wine-run: wine64 is not installed (scripts/deps.sh windows)" >&2; exit 127; }

export WINEPREFIX=${TAMSEL_WINEPREFIX:-${TAMSEL_CACHE:-/var/cache/tamsel-proxy}/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration, no Gecko/Mono installers: a console program needs none of them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}
export DISPLAY=

# Makes the prefix once. Several runs may start at the same time: the first one makes it under a
# lock, the others wait for it.
if [ ! -f "$WINEPREFIX/.tamsel-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.tamsel-ready" ]; then
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "${wine%/*}/wineserver" -w 2>/dev/null || true
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: could not make $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.tamsel-ready"
  fi
  flock -u 9
  exec 9>&-
fi

program=$1
shift
[ "$program" = --prepare ] && exit 0
if [ "$(id -u)" -eq 0 ] && [ -z "${WINE_RUN_SHARED_SERVER:-}" ]; then
  # The wineserver's rendezvous folder is /tmp/NAME, NAME written in the prefix's file
  # `wineserver` (Debian's Wine); without that file, /tmp/.wine-UID. A tmpfs over it, in a mount
  # namespace of this run's own (same process: unshare without --fork), gives the run a server of
  # its own. The server is started first with its output thrown away, so that nothing of Wine's
  # own lands in the program's standard error; it ends a second after its last program.
  rendezvous=/tmp/.wine-0
  [ -s "$WINEPREFIX/wineserver" ] && rendezvous=/tmp/$(cat "$WINEPREFIX/wineserver")
  mkdir -p -m 0700 "$rendezvous"
  export WINE_RUN_RENDEZVOUS=$rendezvous
  exec unshare --mount --propagation private -- /bin/sh -c '
    mount -t tmpfs -o mode=0700 tamsel-wine "$WINE_RUN_RENDEZVOUS" &&
    "${0%/*}/wineserver" -p1 </dev/null >/dev/null 2>&1 &&
    exec "$0" "$@"' "$wine" "$program" "$@"
fi
exec "$wine" "$program" "$@"
