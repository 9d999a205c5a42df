# Shared pieces of the comparison scripts: a work directory cleaned up on exit, free ports,
# waiting for a listener, an origin namespace behind a veth pair, starting nginx as the origin,
# starting TamselProxy, tinyproxy, squid and Apache Traffic Server listening on loopback with
# OUT_IP as the outgoing address (127.0.0.1 unless origin_namespace changed it), and reading a
# process tree's CPU time, resident set and futex calls. Source it, then call peers_workdir; every
# started process is appended to PIDS and stopped on exit, and a namespace made by
# origin_namespace is removed.

OUT_IP=127.0.0.1

# peers_workdir NAME: sets WORK to a fresh temporary directory; on exit, stops every process in
# PIDS and removes WORK.
peers_workdir() {
  WORK=$(mktemp -d "/tmp/tamsel-$1-XXXXXX")
  chmod 755 "$WORK"
  PIDS=()
  ORIGIN_NS=
  trap peers_cleanup EXIT
  trap 'exit 143' TERM INT
}

peers_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$ORIGIN_NS" ]; then
    # Whatever still runs in the origin's namespace was started here (children of the origin).
    for pid in $(ip netns pids "$ORIGIN_NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ORIGIN_NS" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}

# origin_namespace: a second network namespace joined to this one by a veth pair, so that traffic
# between proxy and origin leaves loopback (where the kernel reuses TIME_WAIT ports freely). This
# side gets 10.77.0.1 (it becomes OUT_IP), the origin side 10.77.0.2 (ORIGIN_IP); neither
# namespace has any other link or route. Run the origin with `in_origin COMMAND...`.
origin_namespace() {
  ORIGIN_NS=tamsel-origin-$$
  ORIGIN_IP=10.77.0.2
  OUT_IP=10.77.0.1
  ip netns add "$ORIGIN_NS"
  ip link add tbench0 type veth peer name tbench1 netns "$ORIGIN_NS"
  ip addr add "$OUT_IP/24" dev tbench0
  ip link set tbench0 up
  ip netns exec "$ORIGIN_NS" ip addr add "$ORIGIN_IP/24" dev tbench1
  ip netns exec "$ORIGIN_NS" ip link set tbench1 up
  ip netns exec "$ORIGIN_NS" ip link set lo up
}
# origin_addresses N: N addresses on the origin's end of the pair, ORIGIN_IP first and those after
# it (10.77.0.2 to 10.77.0.N+1, at most 200), all on the one link; prints them, one a line.
origin_addresses() {
  local n=$1 i
  [ "$n" -le 200 ] || { echo "at most 200 origin addresses" >&2; return 1; }
  for i in $(seq 3 $((n + 1))); do echo "addr add 10.77.0.$i/24 dev tbench1"; done |
    ip -n "$ORIGIN_NS" -batch -
  for i in $(seq 2 $((n + 1))); do echo "10.77.0.$i"; done
}
# nsenter runs COMMAND in place (ip netns exec would fork, and $! would not be the command).
in_origin() { nsenter --net="/run/netns/$ORIGIN_NS" "$@"; }

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # PORT [HOST]; bounded: at most 10 s
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/"${2:-127.0.0.1}"/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on ${2:-127.0.0.1}:$1" >&2
  return 1
}

# start_tamsel BINARY PORT [NAME=VALUE...]: the proxy with the settings NAME=VALUE in its
# environment; sets TAMSEL_PID.
start_tamsel() {
  env "${@:3}" "$1" -listen "127.0.0.1:$2" -ip "$OUT_IP" -dns 127.0.0.1 2>"$WORK/tamsel.log" &
  TAMSEL_PID=$!
  PIDS+=("$TAMSEL_PID")
  wait_port "$2"
}

# start_tinyproxy PORT MAXCLIENTS: sets TINY_PID.
start_tinyproxy() {
  cat >"$WORK/tinyproxy.conf" <<CONF
Port $1
Listen 127.0.0.1
Bind $OUT_IP
Timeout 600
MaxClients $2
LogLevel Critical
PidFile "$WORK/tinyproxy.pid"
Allow 127.0.0.1
DisableViaHeader Yes
CONF
  tinyproxy -d -c "$WORK/tinyproxy.conf" 2>"$WORK/tinyproxy.log" &
  TINY_PID=$!
  PIDS+=("$TINY_PID")
  wait_port "$1"
}

# start_nginx HOST PORT [PREFIX...]: nginx serving WORK/nginx/www (made here; put the objects there
# before or after) on HOST:PORT, with one worker, no access log and unlimited keep-alive requests;
# PREFIX runs it elsewhere (in_origin: in the origin's namespace); with NGINX_ALL=1 it listens on
# every address of its namespace at PORT (HOST is then only where start-up is awaited); sets
# NGINX_PID.
start_nginx() {
  local host=$1 port=$2
  shift 2
  mkdir -p "$WORK/nginx/www" "$WORK/nginx/logs" "$WORK/nginx/tmp"
  cat >"$WORK/nginx/nginx.conf" <<CONF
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
  server { listen $([ "${NGINX_ALL:-0}" = 1 ] && echo "*" || echo "$host"):$port; root $WORK/nginx/www; }
}
CONF
  "$@" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/logs/error.log" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_port "$port" "$host"
}

# start_squid PORT [NAME HOST PORT_OPTIONS EXTRA]: caching off, no ICMP helper, no Via or
# X-Forwarded-For; listens on HOST:PORT (127.0.0.1 by default) with PORT_OPTIONS after it (accel
# ...: a reverse proxy), keeps its files in WORK/NAME (squid by default), and ends its
# configuration with the lines EXTRA; sets SQUID_PID (with -N the process that serves).
start_squid() {
  local port=$1 name=${2:-squid} host=${3:-127.0.0.1} options=${4:-} extra=${5:-}
  mkdir -p "$WORK/$name"
  cat >"$WORK/$name.conf" <<CONF
http_port $host:$port $options
http_access allow all
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $WORK/$name/cache.log
pid_filename $WORK/$name/squid.pid
coredump_dir $WORK/$name
tcp_outgoing_address $OUT_IP
max_filedescriptors 20000
workers 1
forwarded_for delete
via off
shutdown_lifetime 0 seconds
pinger_enable off
$extra
CONF
  chown -R proxy "$WORK/$name" 2>/dev/null || true
  squid -N -f "$WORK/$name.conf" 2>"$WORK/$name.log" &
  SQUID_PID=$!
  PIDS+=("$SQUID_PID")
  wait_port "$port" "$host"
}

# start_ats PORT: Apache Traffic Server as a plain forward proxy with caching off, in a layout of
# its own under WORK (configuration, logs, runtime files), staying root ("#-1": no user switch;
# "root" by name it refuses), its event threads
# sized to the cores as it does by default; sets ATS_PID.
start_ats() {
  local d=$WORK/ats
  mkdir -p "$d/etc" "$d/log" "$d/run" "$d/cache"
  cat >"$d/runroot.yaml" <<CONF
prefix: $d
exec_prefix: $d
bindir: /usr/bin
sbindir: /usr/bin
sysconfdir: $d/etc
datadir: $d
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $d
runtimedir: $d/run
logdir: $d/log
cachedir: $d/cache
CONF
  cat >"$d/etc/records.config" <<CONF
CONFIG proxy.config.http.server_ports STRING $1
CONFIG proxy.config.http.cache.http INT 0
CONFIG proxy.config.cache.ram_cache.size INT 0
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.admin.user_id STRING #-1
LOCAL proxy.local.outgoing_ip_to_bind STRING $OUT_IP
CONFIG proxy.config.http.connect_ports STRING 1-65535
CONFIG proxy.config.http.insert_request_via_str INT 0
CONFIG proxy.config.http.insert_response_via_str INT 0
CONFIG proxy.config.http.insert_client_ip INT 0
CONFIG proxy.config.http.insert_squid_x_forwarded_for INT 0
CONFIG proxy.config.http.keep_alive_no_activity_timeout_in INT 600
CONFIG proxy.config.http.transaction_no_activity_timeout_in INT 600
CONFIG proxy.config.http.transaction_no_activity_timeout_out INT 600
CONFIG proxy.config.net.connections_throttle INT 10000
CONFIG proxy.config.log.logging_enabled INT 0
CONFIG proxy.config.diags.debug.enabled INT 0
CONF
  cat >"$d/etc/ip_allow.yaml" <<CONF
ip_allow:
  - apply: in
    ip_addrs: 0/0
    action: allow
    methods: ALL
CONF
  # No cache disks, no remapping, no plugins; the remaining files only have to exist.
  for f in storage.config remap.config plugin.config cache.config hosting.config parent.config \
    socks.config splitdns.config ssl_multicert.config volume.config sni.yaml strategies.yaml \
    logging.yaml; do
    : >"$d/etc/$f"
  done
  cp -r /etc/trafficserver/body_factory "$d/etc/"
  traffic_server --run-root="$d/runroot.yaml" >"$WORK/ats.log" 2>&1 &
  ATS_PID=$!
  PIDS+=("$ATS_PID")
  wait_port "$1"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU ticks and resident set of a process and its children.
tree_ticks() {
  local total=0
  for p in $1 $(pgrep -P "$1" || true); do total=$((total + $(cpu_ticks "$p"))); done
  echo "$total"
}
tree_rss() {
  local total=0
  for p in $1 $(pgrep -P "$1" || true); do total=$((total + $(rss_kib "$p"))); done
  echo "$total"
}

# tree_pids PID: the process and its children, separated by commas.
tree_pids() { { echo "$1"; pgrep -P "$1" || true; } | paste -sd, -; }

# with_futex_count PIDS FILE COMMAND...: runs COMMAND while perf counts the futex(2) calls made by
# the processes PIDS (all their threads) at the syscall tracepoint; the count goes to FILE (0 when
# the processes never ran meanwhile), and the count of all system calls to FILE.all.
with_futex_count() {
  local pids=$1 file=$2
  shift 2
  local status=0
  perf stat -x, -o "$file.perf" -e syscalls:sys_enter_futex -e raw_syscalls:sys_enter \
    -p "$pids" -- "$@" || status=$?
  awk -F, '/sys_enter_futex/ {n = ($1 ~ /^[0-9]+$/ ? $1 : 0)} END {print n + 0}' "$file.perf" >"$file"
  awk -F, '/raw_syscalls:sys_enter/ {n = ($1 ~ /^[0-9]+$/ ? $1 : 0)} END {print n + 0}' \
    "$file.perf" >"$file.all"
  return $status
}

# median of the numbers given as arguments
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
