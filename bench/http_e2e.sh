#!/usr/bin/env bash
# "ostrel http" end to end: wrk against a local nginx reached directly, and through the sandbox's
# public edge, relay, the tunnel client and the request inspector, in one run. Reports requests
# per second, p50/p99 latency for a small response, MB/s for a large one, the ratios, and the
# resident memory of the ostrel process idle and at its peak under load.
#
#   bench/http_e2e.sh [build dir]        (SECONDS_PER_RUN, CONNECTIONS, LARGE_MB override)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${SECONDS_PER_RUN:-5}
conns=${CONNECTIONS:-32}
large_mb=${LARGE_MB:-256}
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ostrel-http-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# The local server: nginx with a small page and a large file.
web_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf 'hello, world\n' >"$work/www/small"
head -c $((large_mb << 20)) /dev/zero >"$work/www/large"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$web_port;
    root $work/www;
    keepalive_requests 1000000;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

"$build/ostrel-sandbox" --dir "$work/sandbox" >"$work/sandbox.json" 2>"$work/sandbox.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sandbox.json" ] && break; sleep 0.1; done
api=$(sed -n 's/.*"api":"\([^"]*\)".*/\1/p' "$work/sandbox.json")
edge=$(sed -n 's/.*"edge":"\([^"]*\)".*/\1/p' "$work/sandbox.json")

OSTREL_HOME="$work/home" OSTREL_SERVER="$api" SSL_CERT_FILE="$work/sandbox/ca.pem" \
  "$build/ostrel" http "$web_port" >"$work/ostrel.out" 2>&1 &
ostrel_pid=$!
pids+=($ostrel_pid)
for _ in $(seq 200); do grep -q "● online" "$work/ostrel.out" && break; sleep 0.1; done
grep -q "● online" "$work/ostrel.out" || { cat "$work/ostrel.out" >&2; exit 1; }
name=$(grep -o 'https://[a-z0-9-]*' "$work/ostrel.out" | head -1 | sed 's,https://,,')
sleep 1
rss() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }
idle_rss=$(rss "$ostrel_pid" VmRSS)
idle_anon=$(rss "$ostrel_pid" RssAnon)
idle_file=$(rss "$ostrel_pid" RssFile)

# wrk output: requests/s, and latency percentiles from --latency.
run_wrk() { # url [host]
  local hdr=()
  [ -n "${2:-}" ] && hdr=(-H "Host: $2")
  wrk -t2 -c"$conns" -d"${secs}s" --latency "${hdr[@]}" "$1"
}
to_ms() { # "1.23ms" / "456.00us" / "1.2s"
  awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000}
    else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0}
    else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print v }'
}
summary() { # label, wrk output
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$2")
  p50=$(to_ms "$(awk '$1=="50%" {print $2}' <<<"$2")")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$2")")
  printf '%-8s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms\n' "$1" "$rps" "$p50" "$p99"
  echo "$rps $p50 $p99" >"$work/$1.fig"
}
echo "small response, $conns connections, ${secs}s each (machine shared: figures are indicative)"
summary direct "$(run_wrk "http://127.0.0.1:$web_port/small")"
summary tunnel "$(run_wrk "$edge/small" "$name.localhost")"
peak_rss=$(rss "$ostrel_pid" VmHWM)

mbps() { # url [host] -> MB/s of one download
  local t
  t=$(curl -s -o /dev/null -w '%{time_total}' ${2:+-H "Host: $2"} "$1")
  awk -v t="$t" -v mb="$large_mb" 'BEGIN{printf "%.0f", mb/t}'
}
d_mb=$(mbps "http://127.0.0.1:$web_port/large")
t_mb=$(mbps "$edge/large" "$name.localhost")
read -r d_rps d_p50 d_p99 <"$work/direct.fig"
read -r t_rps t_p50 t_p99 <"$work/tunnel.fig"
echo "large response (${large_mb} MiB, one connection): direct $d_mb MB/s, tunnel $t_mb MB/s"
awk -v dr="$d_rps" -v tr="$t_rps" -v d5="$d_p50" -v t5="$t_p50" -v dm="$d_mb" -v tm="$t_mb" 'BEGIN{
  printf "ratios: tunnel/direct req/s %.2f, added p50 %.3f ms, tunnel/direct MB/s %.2f\n", tr/dr, t5-d5, tm/dm }'
echo "ostrel http RSS: idle $idle_rss kB ($idle_anon kB private, $idle_file kB mapped files and shared libraries), peak under load $peak_rss kB"
