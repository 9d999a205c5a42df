#!/usr/bin/env bash
# Whole-process comparison of plain forwarding: wrk drives the same loads through TamselProxy,
# Apache Traffic Server, squid and tinyproxy (caching off), with nginx as the origin, and straight
# at nginx for reference. Every run of every load against every target happens in network
# namespaces of its own with a fresh origin and a fresh proxy, so that no measurement pays for
# connections another left in TIME_WAIT (runs as root).
#
#   bench/wrk_compare.sh [build-dir]          (default build/release; needs tamsel-proxy built)
#   RUNS=3 DURATION=5 CONNS=50 NET=loopback bench/wrk_compare.sh build/release
#   NET=veth TARGETS="tamsel ats" LOADS=keepalive-1k bench/wrk_compare.sh build/release
#   TARGETS="tamsel tamsel:IDLE_PER_ORIGIN=64,ORIGIN_KEEPALIVE=1 ats squid" \
#     LOADS="keepalive-1k-many keepalive-1k newconn-1k" bench/wrk_compare.sh build/release
#
# NET=loopback (default): client, proxy and origin share one namespace and talk over 127.0.0.1.
# NET=veth: client and proxy in one namespace, nginx in another, joined by a veth pair; the proxy
# sends from 10.77.0.1 to the origin at 10.77.0.2, where a closed connection's TIME_WAIT holds its
# port (on loopback the kernel reuses such ports).
#
# Loads (LOADS, all by default): keepalive-1k, 1 KiB objects over CONNS keep-alive connections;
# newconn-1k, 1 KiB objects with a new client connection per request ("Connection: close");
# download-10m, one connection downloading a 10 MiB object over and over. A 1 KiB load named with
# "-many" after it (keepalive-1k-many, newconn-1k-many) spreads its requests over 100 origins, as
# a forward proxy's traffic is: nginx listens on every address, and each request goes to the next
# of 127.0.0.2-101 (with NET=veth, of 10.77.0.2-101 on the origin's end of the pair) in turn;
# direct then asks the first of them only. Targets (TARGETS): tamsel ats squid tinyproxy direct;
# tamsel:NAME=VALUE,NAME=VALUE runs TamselProxy with TAMSEL_NAME=VALUE in its environment (e.g.
# tamsel:IDLE_PER_ORIGIN=64,ORIGIN_KEEPALIVE=1), a target of its own in the figures. With
# BASELINE=BINARY, the targets baseline and baseline:NAME=VALUE,... run that binary instead (an
# earlier build, measured in the same run). tamsel-metrics is TamselProxy with
# TAMSEL_METRICS_LISTEN set and its /metrics read every second during the run.
#
# Reported per load and target, medians of RUNS runs: requests per second; p99 latency; the
# proxy's CPU time per request (utime+stime of the process tree from /proc over the whole run);
# futex calls and all system calls per request (perf at the syscall tracepoints, over the whole
# run); the resident set
# at half time and the sockets in TIME_WAIT towards the origin port (the most seen, sampled every
# half second); for the download bytes per second and CPU seconds per GiB. Then the ratios of
# TamselProxy (and every target) to the fastest peer of that load (Traffic Server, squid or
# tinyproxy, by requests or bytes per second) and to direct. Output goes to bench/results/.
# PERF_RECORD=DIR keeps a call-graph profile (perf record -g) of every proxy run in DIR.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
CONNS=${CONNS:-50}
NET=${NET:-loopback}
TARGETS=${TARGETS:-tamsel ats squid tinyproxy direct}
LOADS=${LOADS:-keepalive-1k newconn-1k download-10m}
export RUNS DURATION CONNS NET

# shellcheck source=bench/peers.sh
source "$ROOT/bench/peers.sh"

if [ "${1:-}" != --one ]; then
  BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
  case $NET in loopback | veth) ;; *) echo "NET is loopback or veth" >&2; exit 2 ;; esac
  # The peers' programs are needed only when they are among the targets.
  tools="wrk nginx perf"
  for name in $TARGETS; do
    case $name in ats) tools+=" traffic_server" ;; squid | tinyproxy) tools+=" $name" ;; esac
  done
  for tool in $tools; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
  done
  [ -x "$BUILD/tamsel-proxy" ] || { echo "build tamsel-proxy in $BUILD first" >&2; exit 1; }
  case " $TARGETS" in
    *" baseline"*) [ -x "${BASELINE:-}" ] || { echo "BASELINE names no binary" >&2; exit 1; } ;;
  esac
  RESULTS=$(mktemp /tmp/tamsel-wrk-results-XXXXXX)
  trap 'rm -f "$RESULTS"' EXIT
  for run in $(seq 1 "$RUNS"); do
    for load in $LOADS; do
      for name in $TARGETS; do
        # A run that fails leaves its target out of this run's figures; the others go on.
        timeout $((DURATION + 60)) unshare -n bash "$0" --one "$name" "$BUILD" "$load" >>"$RESULTS" ||
          echo "run $run: $load against $name failed" >&2
      done
    done
  done
  mkdir -p "$ROOT/bench/results"
  OUT="$ROOT/bench/results/wrk-$NET-$(date +%Y%m%d-%H%M%S).txt"
  {
    echo "# net=$NET runs=$RUNS duration=${DURATION}s conns=$CONNS host=$(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg)"
    /usr/bin/python3 - "$RESULTS" <<'PY'
import statistics, sys

COLS = ["req/s", "p99 ms", "cpu us/req", "futex/req", "sys/req", "rss KiB", "TIME_WAIT", "bytes/s", "cpu s/GiB"]
PEERS = ("ats", "squid", "tinyproxy")
runs, notes = {}, {}
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("\t")
    if len(f) < 2 + len(COLS):
        continue
    key = (f[0], f[1])
    runs.setdefault(key, []).append([None if v == "-" else float(v) for v in f[2:2 + len(COLS)]])
    if len(f) > 2 + len(COLS) and f[-1]:
        notes.setdefault(key, []).append(f[-1])

def median(rows, i):
    vals = [r[i] for r in rows if r[i] is not None]
    return statistics.median(vals) if vals else None

def show(v):
    if v is None:
        return "-"
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.3g}"

med = {k: [median(rows, i) for i in range(len(COLS))] for k, rows in runs.items()}
for load in sorted({k[0] for k in med}):
    rate = COLS.index("bytes/s" if load.startswith("download") else "req/s")
    targets = sorted((t for l, t in med if l == load), key=lambda t: (t.split(":")[0], t))
    peers = [t for t in targets if t in PEERS and med[(load, t)][rate]]
    best = max(peers, key=lambda t: med[(load, t)][rate]) if peers else None
    direct = med.get((load, "direct"))
    print(f"\n## {load} (medians of {max(len(runs[(load, t)]) for t in targets)} runs; "
          f"fastest peer: {best or '-'})")
    print("target\t" + "\t".join(COLS) + "\trate/fastest\tcpu/fastest\tp99/fastest\trate/direct\truns")
    for t in targets:
        m = med[(load, t)]
        cells = [show(v) for v in m]
        def ratio(i, ref):
            return show(m[i] / ref[i]) if ref and m[i] is not None and ref[i] else "-"
        b = med[(load, best)] if best else None
        cpu = COLS.index("cpu s/GiB" if load.startswith("download") else "cpu us/req")
        cells += [ratio(rate, b), ratio(cpu, b), ratio(1, b), ratio(rate, direct),
                  str(len(runs[(load, t)]))]
        print(t + "\t" + "\t".join(cells))
    for t in targets:
        for n in notes.get((load, t), []):
            print(f"# {t}: {n}")
PY
  } | tee "$OUT"
  echo "results in $OUT"
  exit 0
fi

# --one NAME BUILD LOAD: one run of one load against one target, inside a fresh network namespace
# (and, for NET=veth, a fresh origin namespace); prints one line of figures.
NAME=$2
BUILD=$3
LOAD=$4
ip link set lo up
peers_workdir wrk
ulimit -n 20000 2>/dev/null || true

# ---- origin ----
ORIGIN_HOST=127.0.0.1
RUN_ORIGIN=()
MANY=0
case $LOAD in *-many) MANY=1 ;; esac
if [ "$NET" = veth ]; then
  origin_namespace
  ORIGIN_HOST=$ORIGIN_IP
  RUN_ORIGIN=(in_origin)
  # The first origin address is ORIGIN_IP itself.
  [ "$MANY" = 1 ] && origin_addresses 100 >"$WORK/origins"
elif [ "$MANY" = 1 ]; then
  # All of 127.0.0.0/8 is this host's; nginx listening on every address answers on each.
  ORIGIN_HOST=127.0.0.2
  seq 2 101 | sed 's/^/127.0.0./' >"$WORK/origins"
fi
NGINX_PORT=$(free_port)
NGINX_ALL=$MANY start_nginx "$ORIGIN_HOST" "$NGINX_PORT" "${RUN_ORIGIN[@]}" >&2
case $LOAD in
  *-1k | *-1k-many) OBJECT=1k.bin; head -c 1024 /dev/urandom >"$WORK/nginx/www/$OBJECT" ;;
  download-10m) OBJECT=10m.bin; head -c $((10 * 1024 * 1024)) /dev/urandom >"$WORK/nginx/www/$OBJECT" ;;
  *) echo "unknown load $LOAD" >&2; exit 2 ;;
esac

# ---- the target ----
PORT=$(free_port) PID=0
case $NAME in
  tamsel | tamsel:* | baseline | baseline:*)
    # tamsel:A=1,B=2 sets TAMSEL_A=1 and TAMSEL_B=2.
    settings=()
    case $NAME in *:*) IFS=, read -ra settings <<<"${NAME#*:}" ;; esac
    binary=$BUILD/tamsel-proxy
    case $NAME in baseline*) binary=$BASELINE ;; esac
    start_tamsel "$binary" "$PORT" "${settings[@]/#/TAMSEL_}" >&2
    PID=$TAMSEL_PID
    ;;
  tamsel-metrics)
    # The same with metrics on, scraped every second as Prometheus would (the scraper's own CPU
    # is not the proxy's: it is outside the proxy's process tree).
    METRICS_PORT=$(free_port)
    export TAMSEL_METRICS_LISTEN=127.0.0.1:$METRICS_PORT
    start_tamsel "$BUILD/tamsel-proxy" "$PORT" >&2; PID=$TAMSEL_PID
    unset TAMSEL_METRICS_LISTEN
    (while kill -0 "$PID" 2>/dev/null; do
      curl -s -o /dev/null "http://127.0.0.1:$METRICS_PORT/metrics" || true
      sleep 1
    done) &
    PIDS+=("$!") ;;
  ats) start_ats "$PORT" >&2; PID=$ATS_PID ;;
  tinyproxy) start_tinyproxy "$PORT" 1000 >&2; PID=$TINY_PID ;;
  squid) start_squid "$PORT" >&2; PID=$SQUID_PID; sleep 1 ;;
  direct) ;;
  *) echo "unknown target $NAME" >&2; exit 2 ;;
esac

cat >"$WORK/proxy.lua" <<'EOF'
-- Absolute-form requests for the proxies; "Connection: close" when NEWCONN is set. With ORIGINS
-- (a file of addresses, one a line) each request names the next origin address in turn, with
-- PORT and OBJECT.
wrk.path = os.getenv("TARGET")
if os.getenv("NEWCONN") == "1" then wrk.headers["Connection"] = "close" end
local list = os.getenv("ORIGINS")
if list and list ~= "" then
  local paths = {}
  for addr in io.lines(list) do
    paths[#paths + 1] = "http://" .. addr .. ":" .. os.getenv("PORT") .. "/" .. os.getenv("OBJECT")
  end
  local turn = 0
  request = function()
    turn = turn % #paths + 1
    return wrk.format(nil, paths[turn])
  end
end
EOF

# One warm-up request through the target, so start-up work is not measured.
curl -s -o /dev/null $([ "$NAME" = direct ] || echo "-x http://127.0.0.1:$PORT") \
  "http://$ORIGIN_HOST:$NGINX_PORT/$OBJECT" >&2 || true

conns=$CONNS newconn=0
case $LOAD in
  newconn-1k*) newconn=1 ;;
  download-10m) conns=1 ;;
esac
url=http://$ORIGIN_HOST:$NGINX_PORT/$OBJECT
TICK=$(getconf CLK_TCK)
before=$([ "$PID" = 0 ] && echo 0 || tree_ticks "$PID")
echo - >"$WORK/futex"
echo - >"$WORK/futex.all"
origins=$([ "$MANY" = 1 ] && echo "$WORK/origins" || true)
if [ "$NAME" = direct ]; then
  wrk -t1 -c"$conns" -d"${DURATION}s" --latency \
    -H "Connection: $([ "$newconn" = 1 ] && echo close || echo keep-alive)" "$url" >"$WORK/wrk.out" 2>&1 &
else
  # perf counts over exactly the span of the wrk run, so the count divides by wrk's request count.
  TARGET=$url NEWCONN=$newconn ORIGINS=$origins PORT=$NGINX_PORT OBJECT=$OBJECT \
    with_futex_count "$(tree_pids "$PID")" "$WORK/futex" \
    wrk -t1 -c"$conns" -d"${DURATION}s" --latency -s "$WORK/proxy.lua" "http://127.0.0.1:$PORT" \
    >"$WORK/wrk.out" 2>&1 &
fi
wpid=$!
recorder=0
if [ -n "${PERF_RECORD:-}" ] && [ "$PID" != 0 ]; then
  # A call-graph profile of the proxy over the run, kept in PERF_RECORD.
  perf record -q -g -o "$PERF_RECORD/$LOAD-$NAME-$$.data" -p "$(tree_pids "$PID")" >/dev/null 2>&1 &
  recorder=$!
fi
echo 0 >"$WORK/timewait"
# Sockets in TIME_WAIT towards the origin's port, sampled every half second while wrk runs.
(
  max=0
  while kill -0 "$wpid" 2>/dev/null; do
    n=$(ss -Htan state time-wait "( dport = :$NGINX_PORT )" | wc -l)
    [ "$n" -gt "$max" ] && max=$n && echo "$max" >"$WORK/timewait"
    sleep 0.5
  done
) &
sampler=$!
sleep "$(awk "BEGIN {print $DURATION / 2}")"
rss=0
[ "$PID" = 0 ] || rss=$(tree_rss "$PID")
wait "$wpid"
if [ "$recorder" != 0 ]; then kill -INT "$recorder"; wait "$recorder" || true; fi
wait "$sampler" || true
after=$([ "$PID" = 0 ] && echo 0 || tree_ticks "$PID")
awk -v name="$NAME" -v load="$LOAD" -v ticks=$((after - before)) -v tick="$TICK" -v rss="$rss" \
  -v futex="$(cat "$WORK/futex")" -v sys="$(cat "$WORK/futex.all")" -v tw="$(cat "$WORK/timewait")" -v dur="$DURATION" -v proxy=$((PID != 0)) '
  /Requests\/sec:/ {rps = $2}
  /Transfer\/sec:/ {t = $2; u = substr(t, length(t) - 1); v = substr(t, 1, length(t) - 2) + 0;
                    bps = v * (u == "GB" ? 2^30 : u == "MB" ? 2^20 : u == "KB" ? 2^10 : 1)}
  /^ +99%/ {l = $2; p99 = l + 0; if (l ~ /us$/) p99 /= 1000; else if (l ~ /[^m]s$/) p99 *= 1000}
  /requests in/ {reqs = $1}
  /Non-2xx|Socket errors/ {sub(/^ +/, ""); errs = errs (errs == "" ? "" : "; ") $0}
  END {
    cpu = ticks / tick
    f = (futex == "-" || reqs == 0) ? "-" : sprintf("%.4f", futex / reqs)
    s = (sys == "-" || reqs == 0) ? "-" : sprintf("%.3f", sys / reqs)
    printf "%s\t%s\t%.0f\t%.3f\t%s\t%s\t%s\t%s\t%d\t%.0f\t%s\t%s\n", load, name, rps, p99,
           (proxy && reqs > 0 ? sprintf("%.1f", cpu / reqs * 1e6) : "-"), f, s, (proxy ? rss : "-"), tw,
           bps, (proxy && bps > 0 ? sprintf("%.3f", cpu / (bps * dur / 2^30)) : "-"), errs
  }' "$WORK/wrk.out"
