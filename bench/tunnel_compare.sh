#!/usr/bin/env bash
# Whole-process comparison of CONNECT tunnels: TamselProxy, Apache Traffic Server, squid and
# tinyproxy side by side in one run, against the load generator's own target; a direct connection
# for reference. Each target is measured in a network namespace of its own (so connections one
# left in TIME_WAIT do not use up the ports of the next).
#
#   bench/tunnel_compare.sh [build-dir]     (default build/release; needs tamsel-proxy and
#                                            bench/tunnel_load built there; runs as root)
#   RUNS=3 MIB=1024 RATE_SECONDS=3 CLIENTS=8 IDLE=5000 NET=loopback bench/tunnel_compare.sh
#
# NET=loopback (default): the target listens on 127.0.0.1 beside client and proxy. NET=veth: the
# target listens on 10.77.0.2 in a namespace of its own, joined to the client's and proxy's by a
# veth pair; the proxy sends from 10.77.0.1. TARGETS picks the targets (direct tamsel ats tinyproxy
# squid).
#
# Figures: one tunnel's throughput (MB/s) and the proxy's CPU seconds per GiB relayed; new tunnels
# per second (connect, CONNECT, 200, 100-byte echo, close); resident set growth per idle tunnel
# with IDLE tunnels open. Medians of RUNS runs; results also go to bench/results/.

set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export RUNS=${RUNS:-3} MIB=${MIB:-1024} RATE_SECONDS=${RATE_SECONDS:-3} CLIENTS=${CLIENTS:-8}
export IDLE=${IDLE:-5000} NET=${NET:-loopback}
TARGETS=${TARGETS:-direct tamsel ats tinyproxy squid}

if [ "${1:-}" != --one ]; then
  BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
  for f in "$BUILD/tamsel-proxy" "$BUILD/bench/tunnel_load"; do
    [ -x "$f" ] || { echo "build $f first" >&2; exit 1; }
  done
  case $NET in loopback | veth) ;; *) echo "NET is loopback or veth" >&2; exit 2 ;; esac
  lines=()
  for name in $TARGETS; do
    # Bounded as the load runs are: at most 150 s per throughput run, 60 s per rate run, 150 s
    # for the idle run.
    line=$(timeout $((RUNS * 210 + 200)) unshare -n bash "$0" --one "$name" "$BUILD") ||
      echo "$name failed" >&2
    [ -n "$line" ] && lines+=("$line")
  done
  mkdir -p "$ROOT/bench/results"
  report=$ROOT/bench/results/tunnels-$NET-$(date +%Y%m%d-%H%M%S).txt
  printf '%s\n' "${lines[@]}" | awk -v hdr="net=$NET runs=$RUNS mib=$MIB rate_seconds=$RATE_SECONDS clients=$CLIENTS idle=$IDLE (medians)" '
    BEGIN { print hdr; printf "%-10s %10s %10s %10s %18s\n", "target", "MB/s", "CPU s/GiB", "tunnels/s", "bytes/idle tunnel" }
    { name[NR] = $1; mbs[$1] = $2; cpu[$1] = $3; rate[$1] = $4; idle[$1] = $5 " (" $6 " tunnels)"
      printf "%-10s %10s %10s %10s %18s\n", $1, $2, $3, $4, ($1 == "direct" ? "-" : idle[$1]) }
    END {
      # The best peer for each figure: highest throughput and rate, lowest CPU per GiB.
      split("ats squid tinyproxy", peers, " ")
      for (i in peers) {
        p = peers[i]
        if (!(p in mbs)) continue
        if (mbs[p] + 0 > bm) { bm = mbs[p] + 0; bmn = p }
        if (rate[p] + 0 > br) { br = rate[p] + 0; brn = p }
        if (cpu[p] + 0 > 0 && (bc == 0 || cpu[p] + 0 < bc)) { bc = cpu[p] + 0; bcn = p }
      }
      if (!("tamsel" in mbs)) exit
      printf "throughput:"
      if (bm > 0) printf " %.2fx the best peer (%s)", mbs["tamsel"] / bm, bmn
      if (mbs["direct"] > 0) printf " %.0f%% of direct", 100 * mbs["tamsel"] / mbs["direct"]
      printf "\n"
      if (bc > 0) printf "CPU per GiB: %.0f%% of the best peer (%s)\n", 100 * cpu["tamsel"] / bc, bcn
      printf "new tunnels per second:"
      if (br > 0) printf " %.2fx the best peer (%s)", rate["tamsel"] / br, brn
      if (rate["direct"] > 0) printf " %.0f%% of direct", 100 * rate["tamsel"] / rate["direct"]
      printf "\n"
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
if [ "$NET" = veth ]; then
  origin_namespace
  export TUNNEL_TARGET_NETNS=/run/netns/$ORIGIN_NS TUNNEL_TARGET_IP=$ORIGIN_IP
fi

PORT=$(free_port)
addr=127.0.0.1:$PORT pid= rsspid=
case $NAME in
  direct) addr=direct ;;
  tamsel) start_tamsel "$BUILD/tamsel-proxy" "$PORT" >&2; pid=$TAMSEL_PID ;;
  ats) start_ats "$PORT" >&2; pid=$ATS_PID ;;
  tinyproxy) start_tinyproxy "$PORT" $((IDLE + 100)) >&2; pid=$TINY_PID ;;
  squid) start_squid "$PORT" >&2; pid=$SQUID_PID; sleep 1 ;;
esac
rsspid=$pid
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
