# Shared pieces of the comparison scripts: a work directory cleaned up on exit, free ports,
# waiting for a listener, starting TamselProxy, tinyproxy and squid on loopback with 127.0.0.1 as
# the outgoing address, and reading a process tree's CPU time and resident set from /proc. Source
# it, then call peers_workdir; every started process is appended to PIDS and stopped on exit.

# peers_workdir NAME: sets WORK to a fresh temporary directory; on exit, stops every process in
# PIDS and removes WORK.
peers_workdir() {
  WORK=$(mktemp -d "/tmp/tamsel-$1-XXXXXX")
  chmod 755 "$WORK"
  PIDS=()
  trap peers_cleanup EXIT
}

peers_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # bounded: at most 10 s
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

# start_tamsel BINARY PORT: sets TAMSEL_PID.
start_tamsel() {
  "$1" -listen "127.0.0.1:$2" -ip 127.0.0.1 -dns 127.0.0.1 2>"$WORK/tamsel.log" &
  TAMSEL_PID=$!
  PIDS+=("$TAMSEL_PID")
  wait_port "$2"
}

# start_tinyproxy PORT MAXCLIENTS: sets TINY_PID.
start_tinyproxy() {
  cat >"$WORK/tinyproxy.conf" <<CONF
Port $1
Listen 127.0.0.1
Bind 127.0.0.1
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

# start_squid PORT: caching off; sets SQUID_PID (squid works in a child of that process).
start_squid() {
  mkdir -p "$WORK/squid"
  cat >"$WORK/squid.conf" <<CONF
http_port 127.0.0.1:$1
http_access allow all
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $WORK/squid/cache.log
pid_filename $WORK/squid/squid.pid
coredump_dir $WORK/squid
tcp_outgoing_address 127.0.0.1
max_filedescriptors 20000
workers 1
forwarded_for delete
via off
shutdown_lifetime 0 seconds
CONF
  chown -R proxy "$WORK/squid" 2>/dev/null || true
  squid -N -f "$WORK/squid.conf" 2>"$WORK/squid.log" &
  SQUID_PID=$!
  PIDS+=("$SQUID_PID")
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

# median of the numbers given as arguments
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
