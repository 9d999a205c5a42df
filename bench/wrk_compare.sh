#!/usr/bin/env bash
# Whole-process comparison of plain forwarding: wrk drives the same loads through TamselProxy,
# tinyproxy and squid (caching off, outgoing address 127.0.0.1), all on loopback, with nginx as the
# origin, and also straight at nginx for reference. Each load runs RUNS times for DURATION; the
# medians and the ratios go to bench/results/. Every run of every target happens in a network
# namespace of its own with a fresh origin, so that no target pays for the connections another
# left in TIME_WAIT (runs as root).
#
#   bench/wrk_compare.sh [build-dir]          (default build/transport; needs tamsel-proxy built)
#   RUNS=3 DURATION=5 CONNS=50 bench/wrk_compare.sh
#
# Loads: 1 KiB objects over CONNS keep-alive connections; 1 KiB objects with a new connection per
# request; one connection downloading a 10 MiB object over and over. Reported per target: requests
# per second, p99 latency, proxy CPU time per request (from /proc), resident set during the load,
# and for the download the bytes per second and CPU seconds per GiB.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-50}
export RUNS DURATION CONNS

# shellcheck source=bench/peers.sh
source "$ROOT/bench/peers.sh"

if [ "${1:-}" != --one ]; then
  BUILD=$(cd "${1:-$ROOT/build/transport}" && pwd)
  for tool in wrk nginx tinyproxy squid; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
  done
  [ -x "$BUILD/tamsel-proxy" ] || { echo "build tamsel-proxy in $BUILD first" >&2; exit 1; }
  RESULTS=$(mktemp /tmp/tamsel-wrk-results-XXXXXX)
  trap 'rm -f "$RESULTS"' EXIT
  for run in $(seq 1 "$RUNS"); do
    for name in tamsel tinyproxy squid direct; do
      unshare -n bash "$0" --one "$name" "$BUILD" >>"$RESULTS"
    done
  done
  mkdir -p "$ROOT/bench/results"
  OUT="$ROOT/bench/results/wrk-$(date +%Y%m%d-%H%M%S).txt"
  {
    echo "# runs=$RUNS duration=${DURATION}s conns=$CONNS host=$(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg); medians"
    printf "# load\ttarget\treq/s\tp99 ms\tcpu us/req\trss KiB\tbytes/s\tcpu s/GiB\n"
    sort "$RESULTS" | awk -F'\t' '
      { key = $1 "\t" $2; n[key]++; for (i = 3; i <= 8; i++) v[key, i, n[key]] = $i; if ($9 != "") e[key] = e[key] $9 }
      END {
        for (key in n) {
          line = key
          for (i = 3; i <= 8; i++) {
            m = n[key]; for (a = 1; a <= m; a++) s[a] = v[key, i, a] + 0
            for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (s[b] < s[a]) { t = s[a]; s[a] = s[b]; s[b] = t }
            line = line "\t" s[int((m + 1) / 2)]
          }
          print line (e[key] != "" ? "\t#" e[key] : "")
        }
      }' | sort
  } | tee "$OUT"
  echo "results in $OUT"
  exit 0
fi

# --one NAME BUILD: one run of the three loads against one target, inside a fresh network
# namespace; prints one line of figures per load.
NAME=$2
BUILD=$3
ip link set lo up
peers_workdir wrk

# ---- origin ----
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/www" "$WORK/nginx/logs" "$WORK/nginx/tmp"
head -c 1024 /dev/urandom >"$WORK/nginx/www/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$WORK/nginx/www/10m.bin"
cat >"$WORK/nginx/nginx.conf" <<EOF
user root;
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/tmp;
  sendfile on;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/nginx/www; }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/logs/error.log" &
PIDS+=($!)
wait_port "$NGINX_PORT" >&2

# ---- the target ----
PORT=$(free_port) PID=0
case $NAME in
  tamsel) start_tamsel "$BUILD/tamsel-proxy" "$PORT" >&2; PID=$TAMSEL_PID ;;
  tinyproxy) start_tinyproxy "$PORT" 1000 >&2; PID=$TINY_PID ;;
  squid) start_squid "$PORT" >&2; PID=$SQUID_PID; sleep 1 ;;
  direct) PORT=$NGINX_PORT ;;
esac

cat >"$WORK/proxy.lua" <<'EOF'
-- Absolute-form requests for the proxies; "Connection: close" when NEWCONN is set.
wrk.path = os.getenv("TARGET")
if os.getenv("NEWCONN") == "1" then wrk.headers["Connection"] = "close" end
EOF

TICK=$(getconf CLK_TCK)
RESULTS="$WORK/results.tsv"
: >"$RESULTS"

# run_load NAME PORT PID URL CONNS NEWCONN: one wrk run; appends one line of figures.
run_load() {
  local name=$1 port=$2 pid=$3 url=$4 conns=$5 newconn=$6 load=$7
  local before after rss out
  before=$([ "$pid" = 0 ] && echo 0 || tree_ticks "$pid")
  if [ "$name" = direct ]; then
    wrk -t1 -c"$conns" -d"${DURATION}s" --latency -H "Connection: $([ "$newconn" = 1 ] && echo close || echo keep-alive)" \
      "$url" >"$WORK/wrk.out" 2>&1 &
  else
    TARGET=$url NEWCONN=$newconn wrk -t1 -c"$conns" -d"${DURATION}s" --latency \
      -s "$WORK/proxy.lua" "http://127.0.0.1:$port" >"$WORK/wrk.out" 2>&1 &
  fi
  local wpid=$!
  sleep "$(awk "BEGIN {print $DURATION / 2}")"
  rss=$([ "$pid" = 0 ] && echo 0 || tree_rss "$pid")
  wait "$wpid"
  after=$([ "$pid" = 0 ] && echo 0 || tree_ticks "$pid")
  awk -v name="$name" -v load="$load" -v ticks=$((after - before)) -v tick="$TICK" -v rss="$rss" '
    /Requests\/sec:/ {rps = $2}
    /Transfer\/sec:/ {t = $2; u = substr(t, length(t) - 1); v = substr(t, 1, length(t) - 2) + 0;
                      bps = v * (u == "GB" ? 2^30 : u == "MB" ? 2^20 : u == "KB" ? 2^10 : 1)}
    /^ +99%/ {l = $2; p99 = l + 0; if (l ~ /us$/) p99 /= 1000; else if (l ~ /[^m]s$/) p99 *= 1000}
    /requests in/ {reqs = $1}
    /Non-2xx|Socket errors/ {errs = errs " " $0}
    END {
      cpu = ticks / tick
      printf "%s\t%s\t%.0f\t%.3f\t%.1f\t%.0f\t%.0f\t%.3f\t%s\n", load, name, rps, p99,
             (reqs > 0 ? cpu / reqs * 1e6 : 0), rss, bps, (bps > 0 ? cpu / (bps * '"$DURATION"' / 2^30) : 0), errs
    }' "$WORK/wrk.out" >>"$RESULTS"
}

run_load "$NAME" "$PORT" "$PID" "http://127.0.0.1:$NGINX_PORT/1k.bin" "$CONNS" 0 keepalive-1k
run_load "$NAME" "$PORT" "$PID" "http://127.0.0.1:$NGINX_PORT/1k.bin" "$CONNS" 1 newconn-1k
run_load "$NAME" "$PORT" "$PID" "http://127.0.0.1:$NGINX_PORT/10m.bin" 1 0 download-10m
cat "$RESULTS"
