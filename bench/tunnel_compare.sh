#!/usr/bin/env bash
# Whole-process comparison of CONNECT tunnels: TamselProxy, tinyproxy and squid side by side in one
# run, on loopback, against the load generator's own target; a direct connection for reference.
# Each target is measured in a network namespace of its own (so connections one left in TIME_WAIT
# do not use up the ports of the next).
#
#   bench/tunnel_compare.sh [build-dir]     (default build/release; needs tamsel-proxy and
#                                            bench/tunnel_load built there; runs as root)
#   RUNS=3 MIB=1024 RATE_SECONDS=3 CLIENTS=8 IDLE=5000 bench/tunnel_compare.sh
#
# Figures: one tunnel's throughput (MB/s) and the proxy's CPU seconds per GiB relayed; new tunnels
# per second (connect, CONNECT, 200, 100-byte echo, close); resident set growth per idle tunnel
# with IDLE tunnels open. Medians of RUNS runs; results also go to bench/results/.

set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export RUNS=${RUNS:-3} MIB=${MIB:-1024} RATE_SECONDS=${RATE_SECONDS:-3} CLIENTS=${CLIENTS:-8}
export IDLE=${IDLE:-5000}

if [ "${1:-}" != --one ]; then
  BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
  for f in "$BUILD/tamsel-proxy" "$BUILD/bench/tunnel_load"; do
    [ -x "$f" ] || { echo "build $f first" >&2; exit 1; }
  done
  lines=()
  for name in direct tamsel tinyproxy squid; do
    lines+=("$(unshare -n bash "$0" --one "$name" "$BUILD")")
  done
  mkdir -p "$ROOT/bench/results"
  report=$ROOT/bench/results/tunnels-$(date +%Y%m%d-%H%M%S).txt
  printf '%s\n' "${lines[@]}" | awk -v hdr="runs=$RUNS mib=$MIB rate_seconds=$RATE_SECONDS clients=$CLIENTS idle=$IDLE (medians)" '
    BEGIN { print hdr; printf "%-10s %10s %10s %10s %18s\n", "target", "MB/s", "CPU s/GiB", "tunnels/s", "bytes/idle tunnel" }
    { name[NR] = $1; mbs[$1] = $2; cpu[$1] = $3; rate[$1] = $4; idle[$1] = $5 " (" $6 " tunnels)"
      printf "%-10s %10s %10s %10s %18s\n", $1, $2, $3, $4, ($1 == "direct" ? "-" : idle[$1]) }
    END {
      bm = mbs["tinyproxy"] > mbs["squid"] ? mbs["tinyproxy"] : mbs["squid"]
      br = rate["tinyproxy"] > rate["squid"] ? rate["tinyproxy"] : rate["squid"]
      bc = cpu["tinyproxy"] < cpu["squid"] ? cpu["tinyproxy"] : cpu["squid"]
      printf "throughput: %.2fx the best peer, %.0f%% of direct\n", mbs["tamsel"] / bm, 100 * mbs["tamsel"] / mbs["direct"]
      printf "CPU per GiB: %.0f%% of the best peer\n", (bc > 0 ? 100 * cpu["tamsel"] / bc : 0)
      printf "new tunnels per second: %.2fx the best peer, %.0f%% of direct\n", rate["tamsel"] / br, 100 * rate["tamsel"] / rate["direct"]
    }' | tee "$report"
  exit 0
fi

# --one NAME BUILD: measure one target inside a fresh network namespace; prints one line:
# NAME MB/s CPU-s/GiB tunnels/s bytes-per-idle-tunnel idle-tunnels-opened
NAME=$2
BUILD=$3
LOAD=$BUILD/bench/tunnel_load
ip link set lo up
# shellcheck source=bench/peers.sh
source "$ROOT/bench/peers.sh"
peers_workdir tunnels
ulimit -n 20000 2>/dev/null || true

PORT=$(free_port)
addr=127.0.0.1:$PORT pid= rsspid=
case $NAME in
  direct) addr=direct ;;
  tamsel) start_tamsel "$BUILD/tamsel-proxy" "$PORT" >&2; pid=$TAMSEL_PID ;;
  tinyproxy) start_tinyproxy "$PORT" $((IDLE + 100)) >&2; pid=$TINY_PID ;;
  squid) start_squid "$PORT" >&2; pid=$SQUID_PID; sleep 1 ;;
esac
rsspid=$pid
[ "$NAME" = squid ] && rsspid=$(pgrep -P "$SQUID_PID" | head -n 1 || echo "$SQUID_PID")
TICK=$(getconf CLK_TCK)
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

mbs=() cpu=() rate=()
for _ in $(seq 1 "$RUNS"); do
  before=0; [ -n "$pid" ] && before=$(tree_ticks "$pid")
  out=$(timeout 150 "$LOAD" throughput "$addr" "$MIB" || true)
  mbs+=("$(echo "$out" | field mb_per_s)")
  if [ -n "$pid" ]; then
    after=$(tree_ticks "$pid")
    cpu+=("$(awk -v t=$((after - before)) -v hz="$TICK" -v m="$MIB" 'BEGIN {printf "%.3f", t / hz / (m / 1024)}')")
  fi
done
for _ in $(seq 1 "$RUNS"); do
  out=$(timeout 60 "$LOAD" rate "$addr" "$RATE_SECONDS" "$CLIENTS" || true)
  rate+=("$(echo "$out" | field per_second)")
done
idle="- -"
if [ -n "$pid" ]; then
  out=$(timeout 150 "$LOAD" idle "$addr" "$IDLE" "$rsspid" || true)
  idle="$(echo "$out" | field bytes_per_tunnel) $(echo "$out" | field tunnels)"
fi
echo "$NAME $(median "${mbs[@]}") $([ -n "$pid" ] && median "${cpu[@]}" || echo -) $(median "${rate[@]}") $idle"
