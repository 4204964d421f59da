#!/usr/bin/env bash
# `ostrel http` side by side with a minimal Go tunnel client of the same shape (bench/goclient:
# the reference yamux library, Go's TLS, an httputil.ReverseProxy in front of the local server),
# both logged in to the same ostrel-sandbox relay and reached through its public edge, with nginx
# as the local server and wrk and curl as visitors; the local server reached directly is the
# ceiling. One run measures, for 1, 8 and 256 visitor connections and in two visitor modes:
#   close       every request on a new visitor connection ("Connection: close"), so the edge
#               takes a new work connection for each request;
#   keep-alive  visitors keep their connections; the edge ties a visitor connection to one work
#               connection for its whole life, so requests reuse it;
# requests/s, p50/p99 latency and each client's CPU time per request (from /proc/PID/stat), then
# a 256 MiB download with its SHA-256 checked, and each client's VmHWM idle and after the load,
# beside the floor under any client on the shared OpenSSL (bench/tls_floor.c: one handshake).
# Runs are interleaved (direct, Go, ostrel for each figure, then the next figure) and repeated;
# the table shows medians and the ratios ostrel / Go client. The machine is rarely idle: compare
# ratios within one run only.
#
#   bench/side_by_side.sh [build dir]
#
# Knobs (environment):
#   SECONDS_PER_RUN=4  length of each wrk run        RUNS=3         repetitions (medians of these)
#   CONNS="1 8 256"    visitor connections           MODES="close keep-alive"
#   LARGE_MB=256       download size (0 skips it)    PERF_DIR=dir   perf record -g each client
#                                                                   run and download into dir
#                                                                   (slows them down)
#   BASE=path          a second ostrel binary (say, a build of main before a change) measured
#                      in the same run as a third client; the table adds its column and the
#                      ratios ostrel / base, the before/after of the change
# A longer run: RUNS=5 SECONDS_PER_RUN=10. The default takes about four minutes.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
secs=${SECONDS_PER_RUN:-4}
runs=${RUNS:-3}
conns_list=${CONNS:-1 8 256}
modes=${MODES:-close keep-alive}
large_mb=${LARGE_MB:-256}
perf_dir=${PERF_DIR:-}
base_bin=${BASE:-}
[ -z "$base_bin" ] || [ -x "$base_bin" ] || { echo "BASE=$base_bin is not an executable" >&2; exit 1; }
for tool in nginx wrk curl go sha256sum cc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -z "$perf_dir" ] || command -v perf >/dev/null || { echo "perf is missing (linux-perf)" >&2; exit 1; }
[ -x "$build/ostrel" ] && [ -x "$build/ostrel-sandbox" ] ||
  { echo "build ostrel and ostrel-sandbox first (ninja -C build ostrel ostrel-sandbox)" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-side-XXXXXX)
shm=$(mktemp -d /dev/shm/ostrel-side-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
start_time=$(date +%s)

echo "side by side: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load at start:$(uptime | sed 's/.*load average//')"
echo "ostrel $(git -C "$src" describe --always --dirty 2>/dev/null || echo '?'), ${secs}s per run, $runs runs, medians"

# The Go client, built offline from Debian's packages.
(cd "$work" && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/gocache" \
  go build -o "$work/goclient" "$src/bench/goclient/main.go") ||
  { echo "go build of bench/goclient failed (golang-go, golang-github-hashicorp-yamux-dev)" >&2; exit 1; }

cc -O2 -o "$work/tls_floor" "$src/bench/tls_floor.c" -lssl -lcrypto ||
  { echo "cc of bench/tls_floor.c failed (gcc, libssl-dev)" >&2; exit 1; }

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# The local server: nginx with a small page and a large file of random bytes.
web_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf 'hello, world\n' >"$work/www/small"
if [ "$large_mb" -gt 0 ]; then
  head -c $((large_mb << 20)) /dev/urandom >"$work/www/large"
  large_sum=$(sha256sum <"$work/www/large" | cut -d' ' -f1)
fi
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 8192;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$web_port backlog=4096;
    root $work/www;
    keepalive_requests 1000000;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

"$build/ostrel-sandbox" --dir "$work/sandbox" >"$work/sandbox.json" 2>"$work/sandbox.log" &
sandbox_pid=$!
pids+=($sandbox_pid)
for _ in $(seq 100); do [ -s "$work/sandbox.json" ] && break; sleep 0.1; done
field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",]*\)\"\{0,1\}[,}].*/\1/p" "$2"; }
api=$(field api "$work/sandbox.json")
edge=$(field edge "$work/sandbox.json")
relay=$(field relay "$work/sandbox.json")
[ -n "$api" ] && [ -n "$edge" ] || { cat "$work/sandbox.log" >&2; exit 1; }

# Each client gets a temporary address of its own from the sandbox.
curl -s -X POST "$api/api/temp" -H 'Content-Type: application/json' -d '{}' >"$work/temp.json"
go_name=$(field name "$work/temp.json")
go_ticket=$(field ticket "$work/temp.json")
"$work/goclient" -relay "$relay" -ca "$work/sandbox/ca.pem" -token "$go_ticket" -name "$go_name" \
  -local "127.0.0.1:$web_port" >"$work/goclient.out" 2>&1 &
go_pid=$!
pids+=($go_pid)

OSTREL_HOME="$work/home" OSTREL_SERVER="$api" SSL_CERT_FILE="$work/sandbox/ca.pem" NO_COLOR=1 \
  "$build/ostrel" http "$web_port" >"$work/ostrel.out" 2>&1 &
ostrel_pid=$!
pids+=($ostrel_pid)

targets="direct go ostrel"
if [ -n "$base_bin" ]; then
  OSTREL_HOME="$work/home-base" OSTREL_SERVER="$api" SSL_CERT_FILE="$work/sandbox/ca.pem" NO_COLOR=1 \
    "$base_bin" http "$web_port" >"$work/base.out" 2>&1 &
  base_pid=$!
  pids+=($base_pid)
  targets="direct go base ostrel"
fi

for _ in $(seq 200); do
  grep -q "online" "$work/ostrel.out" && grep -q "^online" "$work/goclient.out" &&
    { [ -z "$base_bin" ] || grep -q "online" "$work/base.out"; } && break
  sleep 0.1
done
grep -q "online" "$work/ostrel.out" || { echo "ostrel did not come online:" >&2; cat "$work/ostrel.out" >&2; exit 1; }
grep -q "^online" "$work/goclient.out" || { echo "goclient did not come online:" >&2; cat "$work/goclient.out" >&2; exit 1; }
ostrel_name=$(grep -o 'https://[a-z0-9-]*' "$work/ostrel.out" | head -1 | sed 's,https://,,')
if [ -n "$base_bin" ]; then
  grep -q "online" "$work/base.out" || { echo "BASE did not come online:" >&2; cat "$work/base.out" >&2; exit 1; }
  base_name=$(grep -o 'https://[a-z0-9-]*' "$work/base.out" | head -1 | sed 's,https://,,')
fi
"$work/tls_floor" "$relay" "$work/sandbox/ca.pem" >"$work/floor.out" 2>&1 &
floor_pid=$!
pids+=($floor_pid)
sleep 1
grep -q "^ready" "$work/floor.out" || { echo "tls_floor did not connect:" >&2; cat "$work/floor.out" >&2; exit 1; }

status() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; } # user + system, every thread
nfds() { ls "/proc/$1/fd" | wc -l; }
tick_us=$((1000000 / $(getconf CLK_TCK)))
hwm_idle_go=$(status "$go_pid" VmHWM)
hwm_idle_ostrel=$(status "$ostrel_pid" VmHWM)
threads_idle_ostrel=$(status "$ostrel_pid" Threads)
fds_idle_ostrel=$(nfds "$ostrel_pid")
[ -z "$base_bin" ] || hwm_idle_base=$(status "$base_pid" VmHWM)
hwm_floor=$(status "$floor_pid" VmHWM)
kill "$floor_pid"

declare -A url host pid
url[direct]="http://127.0.0.1:$web_port"; host[direct]=""; pid[direct]=""
url[go]="$edge"; host[go]="$go_name.localhost"; pid[go]=$go_pid
url[ostrel]="$edge"; host[ostrel]="$ostrel_name.localhost"; pid[ostrel]=$ostrel_pid
[ -z "$base_bin" ] || { url[base]="$edge"; host[base]="$base_name.localhost"; pid[base]=$base_pid; }

to_ms() { # "1.23ms" / "456.00us" / "1.2s" -> milliseconds
  awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); print v/1000}
    else if (v ~ /ms$/) {sub(/ms$/,"",v); print v+0}
    else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000} else print v }'
}

# One wrk run; appends "rps p50 p99 us_per_request errors" to $work/<target>-<conns>-<mode>.
measure() { # target conns mode run
  local t=$1 c=$2 m=$3 r=$4 hdr=() out before after cpu_us reqs perf_pid=""
  [ -n "${host[$t]}" ] && hdr+=(-H "Host: ${host[$t]}")
  [ "$m" = close ] && hdr+=(-H "Connection: close")
  if [ -n "$perf_dir" ] && [ -n "${pid[$t]}" ]; then
    perf record -q -g -p "${pid[$t]}" -o "$perf_dir/$t-$c-$m-$r.data" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.3
  fi
  [ -n "${pid[$t]}" ] && before=$(cpu_ticks "${pid[$t]}")
  out=$(wrk -t$((c < 2 ? 1 : 2)) -c"$c" -d"${secs}s" --latency "${hdr[@]}" "${url[$t]}/small")
  [ -n "${pid[$t]}" ] && after=$(cpu_ticks "${pid[$t]}")
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu_us=-
  [ -n "${pid[$t]}" ] && [ "${reqs:-0}" -gt 0 ] && cpu_us=$(( (after - before) * tick_us / reqs ))
  local errs
  errs=$(awk '/Socket errors/ {gsub(",",""); s+=$4+$6+$8+$10} /Non-2xx/ {s+=$NF} END{print s+0}' <<<"$out")
  [ "$errs" = 0 ] || grep -E 'Socket errors|Non-2xx' <<<"$out" | sed "s/^/  $t $c $m run $r: /" >>"$work/errors"
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(to_ms "$(awk '$1=="50%" {print $2}' <<<"$out")") $(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")") $cpu_us $errs" \
    >>"$work/$t-$c-$m"
}

download() { # target -> appends "MiB/s client-CPU-us/MiB", checks the SHA-256
  local t=$1 secs_taken sum before after cpu_us=- perf_pid=""
  if [ -n "$perf_dir" ] && [ -n "${pid[$t]}" ]; then
    perf record -q -g -p "${pid[$t]}" -o "$perf_dir/$t-download-$r.data" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.3
  fi
  [ -n "${pid[$t]}" ] && before=$(cpu_ticks "${pid[$t]}")
  secs_taken=$(curl -s -o "$shm/large" -w '%{time_total}' ${host[$t]:+-H "Host: ${host[$t]}"} "${url[$t]}/large")
  [ -n "${pid[$t]}" ] && after=$(cpu_ticks "${pid[$t]}") && cpu_us=$(( (after - before) * tick_us / large_mb ))
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; fi
  sum=$(sha256sum <"$shm/large" | cut -d' ' -f1)
  rm -f "$shm/large"
  if [ "$sum" != "$large_sum" ]; then
    echo "$t: the downloaded file's SHA-256 differs" >&2
    echo "bad" >>"$work/$t-dl"
    return
  fi
  awk -v t="$secs_taken" -v mb="$large_mb" -v c="$cpu_us" 'BEGIN{printf "%.0f %s\n", mb/t, c}' >>"$work/$t-dl"
}

for r in $(seq "$runs"); do
  for m in $modes; do
    for c in $conns_list; do
      for t in $targets; do measure "$t" "$c" "$m" "$r"; done
    done
  done
  if [ "$large_mb" -gt 0 ]; then
    for t in $targets; do download "$t"; done
  fi
done
hwm_load_go=$(status "$go_pid" VmHWM)
hwm_load_ostrel=$(status "$ostrel_pid" VmHWM)
[ -z "$base_bin" ] || hwm_load_base=$(status "$base_pid" VmHWM)
threads_load_ostrel=$(status "$ostrel_pid" Threads)
fds_load_ostrel=$(nfds "$ostrel_pid")

# Median of column k of a file (numbers only).
median() {
  awk -v k="$2" '$k ~ /^[0-9.]+$/ {print $k}' "$1" 2>/dev/null | sort -g |
    awk '{v[NR]=$1} END{ if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2 }'
}
column_list() { awk -v k="$2" '{printf "%s%s", (NR>1?" ":""), $k}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (a=="-" || b=="-" || b==0) print "-"; else printf "%.2fx", a/b }'; }
goal() { # value-ratio op target -> met / MISSED
  awk -v v="${1%x}" -v op="$2" -v g="$3" 'BEGIN{ if (v=="-") print ""; else if ((op==">=" && v>=g) || (op=="<=" && v<=g)) print "met"; else print "MISSED" }'
}

echo
echo "load at end:$(uptime | sed 's/.*load average//'); took $(( $(date +%s) - start_time ))s"
# With BASE, two more columns: the base binary's figure and ostrel / base.
if [ -n "$base_bin" ]; then
  printf '%-34s %10s %10s %10s %10s %8s %8s  %s\n' figure direct "Go client" base ostrel ostrel/Go \
    ostrel/base "goal (ostrel/Go)"
else
  printf '%-34s %10s %10s %10s %8s  %s\n' figure direct "Go client" ostrel ostrel/Go "goal"
fi
row() { # label direct go ostrel base [op target]
  local rt
  rt=$(ratio "$4" "$3")
  if [ -n "$base_bin" ]; then
    printf '%-34s %10s %10s %10s %10s %8s %8s  %s\n' "$1" "$2" "$3" "$5" "$4" "$rt" "$(ratio "$4" "$5")" \
      "${6:+$6 ${7}x $(goal "$rt" "$6" "$7")}"
  else
    printf '%-34s %10s %10s %10s %8s  %s\n' "$1" "$2" "$3" "$4" "$rt" \
      "${6:+$6 ${7}x $(goal "$rt" "$6" "$7")}"
  fi
}
mib() { [ -n "$1" ] && awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}' || echo -; }
for m in $modes; do
  for c in $conns_list; do
    f() { if [ "$1" = base ] && [ -z "$base_bin" ]; then echo -; else median "$work/$1-$c-$m" "$2"; fi; }
    op_rps="" g_rps="" op_p50="" g_p50="" op_p99="" g_p99="" op_cpu="" g_cpu=""
    if [ "$m" = close ] && [ "$c" = 8 ]; then op_rps=">="; g_rps=1.5; op_cpu="<="; g_cpu=0.4; fi
    if [ "$m" = close ] && [ "$c" = 256 ]; then op_rps=">="; g_rps=1.5; op_p99="<="; g_p99=0.7; fi
    if [ "$m" = close ] && [ "$c" = 1 ]; then op_p50="<="; g_p50=0.7; op_p99="<="; g_p99=0.5; fi
    if [ "$m" = keep-alive ] && [ "$c" = 8 ]; then op_cpu="<="; g_cpu=0.3; fi
    row "$m $c conn: requests/s" "$(f direct 1)" "$(f go 1)" "$(f ostrel 1)" "$(f base 1)" $op_rps $g_rps
    row "$m $c conn: p50 ms" "$(f direct 2)" "$(f go 2)" "$(f ostrel 2)" "$(f base 2)" $op_p50 $g_p50
    row "$m $c conn: p99 ms" "$(f direct 3)" "$(f go 3)" "$(f ostrel 3)" "$(f base 3)" $op_p99 $g_p99
    row "$m $c conn: client CPU us/request" "-" "$(f go 4)" "$(f ostrel 4)" "$(f base 4)" $op_cpu $g_cpu
  done
done
if [ "$large_mb" -gt 0 ]; then
  base_dl=-
  [ -z "$base_bin" ] || base_dl=$(median "$work/base-dl" 1)
  row "${large_mb} MiB download: MiB/s" "$(median "$work/direct-dl" 1)" "$(median "$work/go-dl" 1)" \
    "$(median "$work/ostrel-dl" 1)" "$base_dl" ">=" 1.3
  [ -z "$base_bin" ] || base_dl=$(median "$work/base-dl" 2)
  row "  client CPU us/MiB" "-" "$(median "$work/go-dl" 2)" "$(median "$work/ostrel-dl" 2)" "$base_dl"
fi
row "VmHWM idle: MiB" "-" "$(mib "$hwm_idle_go")" "$(mib "$hwm_idle_ostrel")" "$(mib "${hwm_idle_base:-}")" "<=" 1.0
row "  floor: one OpenSSL handshake" "-" "$(mib "$hwm_idle_go")" "$(mib "$hwm_floor")" "-"
row "VmHWM after the load: MiB" "-" "$(mib "$hwm_load_go")" "$(mib "$hwm_load_ostrel")" \
  "$(mib "${hwm_load_base:-}")"

echo
echo "every run (requests/s | client CPU us/request | errors), in order:"
for m in $modes; do
  for c in $conns_list; do
    for t in ${targets#direct }; do
      printf '  %-10s %-6s %4s conn: %s | %s | %s\n' "$m" "$t" "$c" "$(column_list "$work/$t-$c-$m" 1)" \
        "$(column_list "$work/$t-$c-$m" 4)" "$(column_list "$work/$t-$c-$m" 5)"
    done
  done
done
[ "$large_mb" -gt 0 ] && echo "  downloads MiB/s: direct $(column_list "$work/direct-dl" 1); go $(column_list "$work/go-dl" 1);${base_bin:+ base $(column_list "$work/base-dl" 1);} ostrel $(column_list "$work/ostrel-dl" 1) (SHA-256 checked)"
echo "  ostrel threads idle/after $threads_idle_ostrel/$threads_load_ostrel, descriptors $fds_idle_ostrel/$fds_load_ostrel"
[ ! -s "$work/errors" ] || { echo "errors seen by wrk:"; cat "$work/errors"; }
[ -z "$perf_dir" ] || echo "  profiles in $perf_dir (perf report -i FILE --no-children)"
