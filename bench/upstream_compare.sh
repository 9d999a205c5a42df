#!/usr/bin/env bash
# Upstream proxies, whole-process: plain keep-alive requests (1 KiB objects) through squid alone,
# through TamselProxy going direct, and through TamselProxy with squid as its HTTP_PROXY; then one
# CONNECT tunnel through TamselProxy going direct, through squid as a plain HTTPS_PROXY, and
# through stunnel in front of squid as a TLS HTTPS_PROXY (certificate from a CA made here).
# Everything runs in a network namespace of its own: the origin (nginx) listens on 10.78.0.1, a
# second address of that namespace's own loopback link, since 127.0.0.0/8 destinations never go
# through an upstream.
#
#   bench/upstream_compare.sh [build-dir]     (default build/release; needs tamsel-proxy and
#                                              bench/tunnel_load built there; runs as root)
#   RUNS=3 DURATION=5 CONNS=50 MIB=1024 bench/upstream_compare.sh
#
# Figures (medians of RUNS runs): requests per second and CPU microseconds per request of
# TamselProxy and of squid; the ratio of TamselProxy's CPU per request through squid to its CPU
# per request going direct, both to nginx and to a second squid serving as the origin (so that
# both paths face an equally slow, equally heavy peer). For tunnels: MB/s and TamselProxy's CPU seconds per GiB.

set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export RUNS=${RUNS:-3} DURATION=${DURATION:-5} CONNS=${CONNS:-50} MIB=${MIB:-1024}

if [ "${1:-}" != --inside ]; then
  BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
  for f in "$BUILD/tamsel-proxy" "$BUILD/bench/tunnel_load"; do
    [ -x "$f" ] || { echo "build $f first" >&2; exit 1; }
  done
  for tool in wrk nginx squid stunnel4 openssl; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
  done
  mkdir -p "$ROOT/bench/results"
  report=$ROOT/bench/results/upstream-$(date +%Y%m%d-%H%M%S).txt
  timeout $((RUNS * (4 * (DURATION + 10) + 3 * 150) + 120)) unshare -n bash "$0" --inside "$BUILD" |
    tee "$report"
  echo "results in $report"
  exit 0
fi

BUILD=$2
ip link set lo up
ip addr add 10.78.0.1/32 dev lo
# shellcheck source=bench/peers.sh
source "$ROOT/bench/peers.sh"
peers_workdir upstream
ulimit -n 20000 2>/dev/null || true
OUT_IP=10.78.0.1
ORIGIN=10.78.0.1
TICK=$(getconf CLK_TCK)
export TUNNEL_TARGET_IP=$ORIGIN

# ---- origin ----
NGINX_PORT=$(free_port)
start_nginx "$ORIGIN" "$NGINX_PORT" >&2
head -c 1024 /dev/urandom >"$WORK/nginx/www/1k.bin"
URL=http://$ORIGIN:$NGINX_PORT/1k.bin

# ---- squid, stunnel in front of it, and three proxies ----
SQ_PORT=$(free_port)
start_squid "$SQ_PORT" >&2
SQ_PID=$SQUID_PID
sleep 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$WORK/up.key" -out "$WORK/up.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$WORK/up.ext"
openssl x509 -req -in "$WORK/up.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 2 -extfile "$WORK/up.ext" -out "$WORK/up.pem" 2>/dev/null
ST_PORT=$(free_port)
cat >"$WORK/stunnel.conf" <<CONF
foreground = yes
pid =
[upstream]
accept = 127.0.0.1:$ST_PORT
connect = 127.0.0.1:$SQ_PORT
cert = $WORK/up.pem
key = $WORK/up.key
CONF
stunnel4 "$WORK/stunnel.conf" 2>"$WORK/stunnel.log" &
PIDS+=($!)
wait_port "$ST_PORT" >&2

# The same squid once more, as the origin itself (a reverse proxy in front of nginx): the direct
# path to it faces a peer as slow and as heavy on the caches as the upstream path does.
AC_PORT=$(free_port)
start_squid "$AC_PORT" accel 127.0.0.2 "accel defaultsite=origin.test no-vhost" \
  "cache_peer $ORIGIN parent $NGINX_PORT 0 no-query originserver name=origin
cache_peer_access origin allow all" >&2
ACCEL_PID=$SQUID_PID
ACCEL_URL=http://127.0.0.2:$AC_PORT/1k.bin

start_proxy() {  # NAME PORT ENV...: sets PID_<NAME>
  local name=$1 port=$2
  shift 2
  env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy \
    SSL_CERT_FILE="$WORK/ca.pem" "$@" \
    "$BUILD/tamsel-proxy" -listen "127.0.0.1:$port" -ip "$OUT_IP" -dns 127.0.0.1 \
    2>"$WORK/$name.log" &
  PIDS+=($!)
  eval "PID_$name=$!"
  wait_port "$port" >&2
}
P_DIRECT=$(free_port)
start_proxy direct "$P_DIRECT"
P_VIA=$(free_port)
start_proxy via "$P_VIA" HTTP_PROXY="http://127.0.0.1:$SQ_PORT" HTTPS_PROXY="http://127.0.0.1:$SQ_PORT"
P_TLS=$(free_port)
start_proxy tls "$P_TLS" HTTPS_PROXY="https://localhost:$ST_PORT"

cat >"$WORK/proxy.lua" <<'LUA'
wrk.path = os.getenv("TARGET")
LUA

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# plain PORT TAMSEL_PID [URL SQUID_PID]: one wrk run through the proxy on PORT; prints req/s,
# TamselProxy's and squid's CPU microseconds per request (TAMSEL_PID 0: none).
plain() {
  local port=$1 pid=$2 url=${3:-$URL} squid=${4:-$SQ_PID} t0=0 t1=0 s0 s1 reqs secs
  curl -s -o /dev/null -x "http://127.0.0.1:$port" "$url" || true
  [ "$pid" != 0 ] && t0=$(tree_ticks "$pid")
  s0=$(tree_ticks "$squid")
  TARGET=$url timeout $((DURATION + 10)) wrk -t1 -c"$CONNS" -d"${DURATION}s" -s "$WORK/proxy.lua" \
    "http://127.0.0.1:$port" >"$WORK/wrk.out" 2>&1
  [ "$pid" != 0 ] && t1=$(tree_ticks "$pid")
  s1=$(tree_ticks "$squid")
  reqs=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
  awk -v r="$reqs" -v d="$DURATION" -v t=$((t1 - t0)) -v s=$((s1 - s0)) -v hz="$TICK" \
    'BEGIN {printf "%.0f %.2f %.2f\n", r / d, t / hz / r * 1e6, s / hz / r * 1e6}'
}

# tunnel PORT TAMSEL_PID: one tunnel of MIB mebibytes; prints MB/s and TamselProxy's CPU s/GiB.
tunnel() {
  local port=$1 pid=$2 t0 t1 out
  t0=$(tree_ticks "$pid")
  out=$(timeout 150 "$BUILD/bench/tunnel_load" throughput "127.0.0.1:$port" "$MIB" || true)
  t1=$(tree_ticks "$pid")
  echo "$out" | sed -n 's/.*mb_per_s=\([0-9.]*\).*/\1/p' | tr '\n' ' '
  awk -v t=$((t1 - t0)) -v hz="$TICK" -v m="$MIB" 'BEGIN {printf "%.3f\n", t / hz / (m / 1024)}'
}

declare -A rows
for _ in $(seq 1 "$RUNS"); do
  rows[squid]+="$(plain "$SQ_PORT" 0)"$'\n'
  rows[direct]+="$(plain "$P_DIRECT" "$PID_direct")"$'\n'
  rows[via]+="$(plain "$P_VIA" "$PID_via")"$'\n'
  rows[heavy]+="$(plain "$P_DIRECT" "$PID_direct" "$ACCEL_URL" "$ACCEL_PID")"$'\n'
done
col() { echo "${rows[$1]}" | awk -v c="$2" 'NF {print $c}' | median; }

echo "# plain keep-alive, 1 KiB objects: runs=$RUNS duration=${DURATION}s conns=$CONNS host=$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (medians)"
printf '%-28s %10s %18s %16s\n' path req/s "tamsel cpu us/req" "squid cpu us/req"
printf '%-28s %10s %18s %16s\n' "squid alone" "$(col squid 1)" - "$(col squid 3)"
printf '%-28s %10s %18s %16s\n' "tamsel direct" "$(col direct 1)" "$(col direct 2)" -
printf '%-28s %10s %18s %16s\n' "tamsel -> squid" "$(col via 1)" "$(col via 2)" "$(col via 3)"
printf '%-28s %10s %18s %16s\n' "tamsel -> squid as origin" "$(col heavy 1)" "$(col heavy 2)" "$(col heavy 3)"
awk -v a="$(col via 2)" -v b="$(col direct 2)" -v h="$(col heavy 2)" 'BEGIN {
  printf "tamsel cpu per request through squid: %.0f%% of its direct path to nginx, %.0f%% of its direct path to squid as the origin\n", 100 * a / b, 100 * a / h}'

declare -A tun
for _ in $(seq 1 "$RUNS"); do
  tun[direct]+="$(tunnel "$P_DIRECT" "$PID_direct")"$'\n'
  tun[via]+="$(tunnel "$P_VIA" "$PID_via")"$'\n'
  tun[tls]+="$(tunnel "$P_TLS" "$PID_tls")"$'\n'
done
tcol() { echo "${tun[$1]}" | awk -v c="$2" 'NF {print $c}' | median; }
echo
echo "# one tunnel, $MIB MiB client -> target (medians of $RUNS runs)"
printf '%-36s %10s %18s\n' path MB/s "tamsel cpu s/GiB"
printf '%-36s %10s %18s\n' "tamsel direct" "$(tcol direct 1)" "$(tcol direct 2)"
printf '%-36s %10s %18s\n' "tamsel -> squid (plain upstream)" "$(tcol via 1)" "$(tcol via 2)"
printf '%-36s %10s %18s\n' "tamsel -> stunnel -> squid (TLS)" "$(tcol tls 1)" "$(tcol tls 2)"
