#!/usr/bin/env bash
# N concurrent GETs to one loopback nginx that answers after 100 ms, by IP
# and by host name (names bound into a mount namespace of the run's own, as
# root), from three clients in the same run: this library's HTTP path (fanout), the
# bridge approach (curl multi on a thread of its own, through Completion),
# Go's net/http with a goroutine per request, and the floor (raw sockets on
# one thread, no HTTP client: what the kernel costs any client). Prints one
# row per client and N, and each figure as a ratio to Go's.
# Usage: compare.sh HTTP_CLIENTS NGINX ECHO_MODULE [N...]
# CLIENTS="go fanout" picks the clients (go first, for the ratios; "fanout:4"
# is this library on a runtime of four workers of its own);
# PREFIX="perf record -g -o FILE" runs this library's clients under a
# profiler.
set -euo pipefail
# By name: eight names in a test /etc/hosts, seen only inside the namespace.
if [ -z "${FANOUT_BENCH_HOSTS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  hosts=$(mktemp)
  { cat /etc/hosts; for i in 1 2 3 4 5 6 7 8; do echo "127.0.0.$i fanout-bench-$i.test"; done; } >"$hosts"
  status=0
  FANOUT_BENCH_HOSTS=$hosts unshare --mount --propagation private \
    sh -c 'mount --bind "$FANOUT_BENCH_HOSTS" /etc/hosts && exec "$0" "$@"' bash "$0" "$@" || status=$?
  rm -f "$hosts"
  exit "$status"
fi
modes="ip"
[ -n "${FANOUT_BENCH_HOSTS:-}" ] && modes="ip name"
clients=$1
nginx=$2
echo_module=$3
shift 3
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1000 10000)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT

ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
command -v go >/dev/null || { echo "needs Go (Debian's golang-go)"; exit 1; }
GOCACHE=$work/go-cache GOPATH=$work/go GO111MODULE=off go build -o "$work/go_http_client" "$here/go/main.go"

# Several loopback addresses, so that 10,000 connections per client and run
# do not run short of ports.
port=$((20000 + RANDOM % 20000))
listens=""
ip_urls=()
name_urls=()
for i in 1 2 3 4 5 6 7 8; do
  listens+="    listen 127.0.0.$i:$port backlog=65535;"$'\n'
  ip_urls+=("http://127.0.0.$i:$port/slow")
  name_urls+=("http://fanout-bench-$i.test:$port/slow")
done
mkdir -p "$work/nginx"
user=""
[ "$(id -u)" = 0 ] && user="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
load_module $echo_module;
$user
daemon off;
worker_processes 2;
worker_rlimit_nofile 200000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 100000; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
$listens
    location = /slow { echo_sleep 0.1; echo "slow"; }
  }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
server=$!
for _ in $(seq 1 500); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.01
done

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs visible"
printf '%-5s %-7s %-7s %10s %9s %8s %6s %10s %13s %12s\n' by N client "wall/100ms" "cpu s" threads fds "KiB/req" \
  "wall vs Go" "cpu vs Go"
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
for mode in $modes; do
if [ "$mode" = ip ]; then urls=("${ip_urls[@]}"); else urls=("${name_urls[@]}"); fi
for n in "${sizes[@]}"; do
  declare -A line=()
  for client in ${CLIENTS:-go fanout bridge floor}; do
    if [ "$client" = go ]; then
      line[$client]=$("$work/go_http_client" "$n" "${urls[@]}" || true)
    else
      # shellcheck disable=SC2086 # the prefix is words
      line[$client]=$(${PREFIX:-} "$clients" "$client" "$n" "${urls[@]}" 2>/dev/null || true)
    fi
    sleep 1  # let the server settle between clients
  done
  go_wall=$(field wall_ms "${line[go]:-}")
  go_cpu=$(field cpu_s "${line[go]:-}")
  [ -n "$go_wall" ] || { echo "Go's client failed at N=$n: ${line[go]:-not run}"; continue; }
  for client in ${CLIENTS:-go fanout bridge floor}; do
    result=${line[$client]}
    wall=$(field wall_ms "$result")
    cpu=$(field cpu_s "$result")
    if [ -z "$wall" ]; then
      echo "$n $client failed: $result"
      continue
    fi
    printf '%-5s %-7s %-7s %10.2f %9.3f %8s %6s %10s %13.2f %12.2f   ok=%s\n' "$mode" "$n" "$client" \
      "$(echo "$wall / 100" | bc -l)" "$cpu" "$(field peak_threads "$result")" "$(field peak_fds "$result")" \
      "$(field rss_per_request_kib "$result")" "$(echo "$wall / $go_wall" | bc -l)" \
      "$(echo "$cpu / $go_cpu" | bc -l)" "$(field ok "$result")"
  done
done
done
