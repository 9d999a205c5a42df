#!/usr/bin/env bash
# Whole-process comparison of CONNECT tunnels: TamselProxy, tinyproxy and squid side by side in one
# run, on loopback, against the load generator's own target; a direct connection for reference.
#
#   bench/tunnel_compare.sh [build-dir]     (default build/release; needs tamsel-proxy and
#                                            bench/tunnel_load built there)
#   RUNS=5 MIB=1024 RATE_SECONDS=5 CLIENTS=8 IDLE=5000 bench/tunnel_compare.sh
#
# Figures: one tunnel's throughput (MB/s) and the proxy's CPU seconds per GiB relayed; new tunnels
# per second (connect, CONNECT, 200, 100-byte echo, close); resident set growth per idle tunnel
# with IDLE tunnels open. Medians of RUNS runs; results also go to bench/results/.

set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
RUNS=${RUNS:-5}
MIB=${MIB:-1024}
RATE_SECONDS=${RATE_SECONDS:-5}
CLIENTS=${CLIENTS:-8}
IDLE=${IDLE:-5000}
LOAD=$BUILD/bench/tunnel_load
for f in "$BUILD/tamsel-proxy" "$LOAD"; do [ -x "$f" ] || { echo "build $f first" >&2; exit 1; }; done

WORK=$(mktemp -d /tmp/tamsel-tunnels-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# shellcheck source=bench/peers.sh
source "$ROOT/bench/peers.sh"
ulimit -n 20000 2>/dev/null || true

T_PORT=$(free_port); start_tamsel "$BUILD/tamsel-proxy" "$T_PORT"
Y_PORT=$(free_port); start_tinyproxy "$Y_PORT" $((IDLE + 100))
S_PORT=$(free_port); start_squid "$S_PORT"
sleep 1
S_WORKER=$(pgrep -P "$SQUID_PID" | head -n 1 || true)
S_WORKER=${S_WORKER:-$SQUID_PID}
TICK=$(getconf CLK_TCK)

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

declare -A MBS CPU RATE IDLEB
for name in direct tamsel tinyproxy squid; do
  case $name in
    direct) addr=direct pid= ;;
    tamsel) addr=127.0.0.1:$T_PORT pid=$TAMSEL_PID ;;
    tinyproxy) addr=127.0.0.1:$Y_PORT pid=$TINY_PID ;;
    squid) addr=127.0.0.1:$S_PORT pid=$SQUID_PID ;;
  esac
  mbs=() cpu=() rate=()
  for _ in $(seq 1 "$RUNS"); do
    before=0; [ -n "$pid" ] && before=$(tree_ticks "$pid")
    out=$(timeout 150 "$LOAD" throughput "$addr" "$MIB")
    mbs+=("$(echo "$out" | field mb_per_s)")
    if [ -n "$pid" ]; then
      after=$(tree_ticks "$pid")
      cpu+=("$(awk -v t=$((after - before)) -v hz="$TICK" -v m="$MIB" 'BEGIN {printf "%.3f", t / hz / (m / 1024)}')")
    fi
    out=$(timeout 60 "$LOAD" rate "$addr" "$RATE_SECONDS" "$CLIENTS")
    rate+=("$(echo "$out" | field per_second)")
  done
  MBS[$name]=$(median "${mbs[@]}")
  RATE[$name]=$(median "${rate[@]}")
  [ -n "$pid" ] && CPU[$name]=$(median "${cpu[@]}")
done
for name in tamsel tinyproxy squid; do
  case $name in
    tamsel) addr=127.0.0.1:$T_PORT pid=$TAMSEL_PID ;;
    tinyproxy) addr=127.0.0.1:$Y_PORT pid=$TINY_PID ;;
    squid) addr=127.0.0.1:$S_PORT pid=$S_WORKER ;;
  esac
  out=$(timeout 150 "$LOAD" idle "$addr" "$IDLE" "$pid" || true)
  IDLEB[$name]="$(echo "$out" | field bytes_per_tunnel) ($(echo "$out" | field tunnels) tunnels)"
done

mkdir -p "$ROOT/bench/results"
report=$ROOT/bench/results/tunnels-$(date +%Y%m%d-%H%M%S).txt
{
  echo "runs=$RUNS mib=$MIB rate_seconds=$RATE_SECONDS clients=$CLIENTS idle=$IDLE (medians)"
  printf '%-10s %12s %14s %12s %22s\n' target "MB/s" "CPU s/GiB" "tunnels/s" "bytes/idle tunnel"
  for name in direct tamsel tinyproxy squid; do
    printf '%-10s %12s %14s %12s %22s\n' "$name" "${MBS[$name]}" "${CPU[$name]:--}" "${RATE[$name]}" "${IDLEB[$name]:--}"
  done
  best_mbs=$(printf '%s\n' "${MBS[tinyproxy]}" "${MBS[squid]}" | sort -g | tail -n 1)
  best_rate=$(printf '%s\n' "${RATE[tinyproxy]}" "${RATE[squid]}" | sort -g | tail -n 1)
  best_cpu=$(printf '%s\n' "${CPU[tinyproxy]}" "${CPU[squid]}" | sort -g | head -n 1)
  awk -v t="${MBS[tamsel]}" -v b="$best_mbs" -v d="${MBS[direct]}" \
    'BEGIN {printf "throughput: %.2fx the best peer, %.0f%% of direct\n", t / b, 100 * t / d}'
  awk -v t="${CPU[tamsel]}" -v b="$best_cpu" 'BEGIN {printf "CPU per GiB: %.0f%% of the best peer\n", b > 0 ? 100 * t / b : 0}'
  awk -v t="${RATE[tamsel]}" -v b="$best_rate" 'BEGIN {printf "new tunnels per second: %.2fx the best peer\n", t / b}'
} | tee "$report"
