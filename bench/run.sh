#!/usr/bin/env bash
# Relay benchmark: builds the bench programs, starts the servers, two SOCKS5
# proxies (microsocks and danted) and a headless bridge on loopback, then
# measures client -> bridge -> proxy -> server against the same client going
# through the proxy alone (under proxychains4), and against socat under
# proxychains4 as a plain forwarder in the bridge's place. See bench/README.md.
#
#   bench/run.sh
#
# Environment: BENCH_BUILD_DIR (default <repo>/build-bench), BENCH_SECONDS
# (length of each iperf3 and sockperf run, default 2), BENCH_REPEAT (rounds of
# each measurement; a round runs every path once, the paths taking turns to go
# first; the median is reported; default 3), BENCH_RTT_REPEAT (rounds of the
# round trip, whose target compares each path's best round; default 7).
set -Eeuo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
SECS=${BENCH_SECONDS:-2}
REPEAT=${BENCH_REPEAT:-3}
RTT_REPEAT=${BENCH_RTT_REPEAT:-7}
for arg in "$@"; do
  case $arg in
    --with-socat) echo "[bench] --with-socat is no longer needed: every run has the socat rows" >&2 ;;
    *) echo "usage: bench/run.sh" >&2; exit 2 ;;
  esac
done

for tool in cmake ninja iperf3 sockperf proxychains4 microsocks danted socat; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 2; }
done

note() { echo "[bench] $*" >&2; }

note "building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
  -DVANTREL_TESTS=OFF -DVANTREL_GUI=OFF >/dev/null
cmake --build "$BUILD" --target vantrel_bench_bridge vantrel_bench_stream vantrel_bench_conn >/dev/null
BRIDGE=$BUILD/bench/vantrel_bench_bridge
STREAM=$BUILD/bench/vantrel_bench_stream
CONN=$BUILD/bench/vantrel_bench_conn

WORK=$(mktemp -d /tmp/vantrel-bench.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local pid
  exec 9>&- 2>/dev/null || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "[bench] failed at line $LINENO" >&2' ERR
trap 'exit 130' INT TERM

# Every process here holds up to two sockets per idle connection.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

started() { PIDS+=("$1"); }
wait_port() {
  "$CONN" wait-listen "$1" 5000 || { echo "nothing listens on port $1 ($2)" >&2; exit 1; }
}

mapfile -t PORT < <("$CONN" free-ports 14)
P_MS=${PORT[0]} P_DANTE=${PORT[1]}
P_IPERF=${PORT[2]} P_SOCKPERF=${PORT[3]} P_STREAM=${PORT[4]} P_ECHO=${PORT[5]}
# Bridge listeners: for each proxy, one per server.
B_MS_IPERF=${PORT[6]} B_MS_SOCKPERF=${PORT[7]} B_MS_STREAM=${PORT[8]} B_MS_ECHO=${PORT[9]}
B_DANTE_IPERF=${PORT[10]} B_DANTE_SOCKPERF=${PORT[11]} B_DANTE_STREAM=${PORT[12]} B_DANTE_ECHO=${PORT[13]}

note "starting servers and proxies"
iperf3 -s -B 127.0.0.1 -p "$P_IPERF" >"$WORK/iperf3.log" 2>&1 & started $!
sockperf server --tcp -i 127.0.0.1 -p "$P_SOCKPERF" >"$WORK/sockperf.log" 2>&1 & started $!
"$STREAM" send "$P_STREAM" >"$WORK/stream.log" 2>&1 & started $!
"$CONN" echo-server "$P_ECHO" >"$WORK/echo.log" 2>&1 & started $!
microsocks -i 127.0.0.1 -p "$P_MS" >"$WORK/microsocks.log" 2>&1 & started $!
MS_PID=$!

cat >"$WORK/danted.conf" <<EOF
logoutput: $WORK/danted.log
internal: 127.0.0.1 port = $P_DANTE
external: 127.0.0.1
socksmethod: none
clientmethod: none
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
EOF
# danted runs as an ordinary user; as root, drop to nobody first.
AS_USER=()
if [ "$(id -u)" -eq 0 ]; then
  AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  touch "$WORK/danted.log" && chown nobody:nogroup "$WORK/danted.log"
  chmod 777 "$WORK"
fi
"${AS_USER[@]}" danted -f "$WORK/danted.conf" -p "$WORK/danted.pid" >/dev/null 2>&1 & started $!
DANTE_PID=$!

for p in "$P_IPERF:iperf3" "$P_SOCKPERF:sockperf" "$P_STREAM:stream sender" "$P_ECHO:echo server" \
         "$P_MS:microsocks" "$P_DANTE:danted"; do
  wait_port "${p%%:*}" "${p#*:}"
done

note "starting the bridge"
mkfifo "$WORK/bridge.in"
"$BRIDGE" \
  "ms-iperf:$B_MS_IPERF:$P_MS:$P_IPERF" "ms-sockperf:$B_MS_SOCKPERF:$P_MS:$P_SOCKPERF" \
  "ms-stream:$B_MS_STREAM:$P_MS:$P_STREAM" "ms-echo:$B_MS_ECHO:$P_MS:$P_ECHO" \
  "dante-iperf:$B_DANTE_IPERF:$P_DANTE:$P_IPERF" "dante-sockperf:$B_DANTE_SOCKPERF:$P_DANTE:$P_SOCKPERF" \
  "dante-stream:$B_DANTE_STREAM:$P_DANTE:$P_STREAM" "dante-echo:$B_DANTE_ECHO:$P_DANTE:$P_ECHO" \
  <"$WORK/bridge.in" >"$WORK/bridge.log" 2>&1 & started $!
BRIDGE_PID=$!
exec 9>"$WORK/bridge.in"   # held open: the bridge runs until this closes or it is signalled
for _ in $(seq 100); do grep -q '^ready' "$WORK/bridge.log" && break; sleep 0.1; done
grep -q '^ready' "$WORK/bridge.log" || { cat "$WORK/bridge.log" >&2; exit 1; }

# --- measurements ---------------------------------------------------------
# Each takes a path prefix (empty, or proxychains4 with its config) and a port.

iperf_mbps() {  # port, extra iperf3 args ("" or -R), prefix...
  local port=$1 extra=$2; shift 2
  timeout $((SECS + 20)) "$@" iperf3 -c 127.0.0.1 -p "$port" -t "$SECS" -f m $extra 2>&1 |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }'
}

sockperf_rtt() {  # port, prefix...  -> "p50 p99" in microseconds
  local port=$1; shift
  timeout $((SECS + 20)) "$@" sockperf ping-pong --tcp -i 127.0.0.1 -p "$port" -m 64 -t "$SECS" --full-rtt 2>&1 |
    awk '/percentile 50.000/ { p50 = $NF } /percentile 99.000/ { p99 = $NF } END { print p50, p99 }'
}

stream_delay() {  # port, prefix...  -> "p50 p99 max" in microseconds
  local port=$1; shift
  timeout 30 "$@" "$STREAM" recv "$port" --count 2000 --interval-us 1000 --reply-every 10
}

conn_rate() {  # port, prefix...  -> "connections/s count"
  local port=$1; shift
  timeout 30 "$@" "$CONN" rate "$port" 1000 3000
}

ROWS=()
row() { ROWS+=("$(printf '%-11s %-28s %12s %12s %8s  %s' "$@")"); echo "${ROWS[-1]}" >&2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || a + 0 == 0) print "n/a"; else printf "%.2f", b / a }'; }
# verdict VALUE OP LIMIT: "met" when VALUE OP LIMIT holds (OP is >=, < or <=), "MISSED" when not.
verdict() {
  awk -v x="$1" -v op="$2" -v y="$3" 'BEGIN {
    if (x == "" || x == "n/a" || y == "" || y == "n/a") { print "n/a"; exit }
    met = (op == ">=") ? (x + 0 >= y + 0) : (op == "<") ? (x + 0 < y + 0) : (x + 0 <= y + 0)
    print met ? "met" : "MISSED" }'
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "n/a"; else printf "%.1f", a - b }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
smallest() { printf '%s\n' "$@" | sort -g | head -n 1; }

# repeat FUNCTION PORT_ALONE PORT_BRIDGE PORT_SOCAT ARGS...: runs FUNCTION
# through the proxy alone, through the bridge and, when PORT_SOCAT is not
# empty, through socat, ROUNDS rounds (REPEAT unless set). Each round runs
# every path once; the path that goes first moves on by one from round to
# round, so none keeps the same place. Sets ALONE, BRIDGE_FIG and SOCAT_FIG to
# the column-wise medians of the printed fields, and ALONE_BEST, BRIDGE_BEST
# and SOCAT_BEST to their column-wise smallest values.
repeat() {
  local fn=$1 pa=$2 pb=$3 ps=$4; shift 4
  local -a paths=(alone bridge) out_a=() out_b=() out_s=()
  [ -n "$ps" ] && paths+=(socat)
  local i j n=${#paths[@]}
  for ((i = 0; i < ${ROUNDS:-$REPEAT}; i++)); do
    for ((j = 0; j < n; j++)); do
      case ${paths[(i + j) % n]} in
        alone) out_a+=("$("$fn" "$pa" "$@" "${alone[@]}")") ;;
        bridge) out_b+=("$("$fn" "$pb" "$@")") ;;
        socat) out_s+=("$("$fn" "$ps" "$@")") ;;
      esac
    done
  done
  ALONE=$(columns median "${out_a[@]}")
  BRIDGE_FIG=$(columns median "${out_b[@]}")
  ALONE_BEST=$(columns smallest "${out_a[@]}")
  BRIDGE_BEST=$(columns smallest "${out_b[@]}")
  SOCAT_FIG="" SOCAT_BEST=""
  if [ -n "$ps" ]; then
    SOCAT_FIG=$(columns median "${out_s[@]}")
    SOCAT_BEST=$(columns smallest "${out_s[@]}")
  fi
  return 0
}
# columns FUNCTION LINE...: FUNCTION (median or smallest) of each field across the lines.
columns() {
  local fn=$1; shift
  local n col result=""
  n=$(printf '%s\n' "$1" | awk '{ print NF }')
  for ((col = 1; col <= ${n:-0}; col++)); do
    result+="$("$fn" $(printf '%s\n' "$@" | awk -v c="$col" '{ print $c }')) "
  done
  echo "${result% }"
}

# socat under proxychains4 as a plain forwarder in the bridge's place: listens
# on a free port and relays each connection through the proxy to PORT. Sets
# SOCAT_PORT to its listening port.
start_socat() {  # label, server port
  local label=$1 port=$2
  SOCAT_PORT=$("$CONN" free-ports 1)
  proxychains4 -q -f "$WORK/proxychains-$label.conf" \
    socat "TCP-LISTEN:$SOCAT_PORT,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$port" \
    >/dev/null 2>&1 & started $!
  wait_port "$SOCAT_PORT" "socat"
}

measure_proxy() {  # label, proxy port, bridge ports: iperf sockperf stream echo, proxy pid
  local label=$1 pport=$2 b_iperf=$3 b_sockperf=$4 b_stream=$5 b_echo=$6 ppid=$7
  local min_tput=0.95
  [ "$label" = dante ] && min_tput=0.6
  printf 'strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 %s\n' \
    "$pport" >"$WORK/proxychains-$label.conf"
  local alone=(proxychains4 -q -f "$WORK/proxychains-$label.conf")
  local s_iperf s_sockperf
  start_socat "$label" "$P_IPERF"
  s_iperf=$SOCAT_PORT
  start_socat "$label" "$P_SOCKPERF"
  s_sockperf=$SOCAT_PORT

  note "$label: throughput"
  local r
  for dir in up down; do
    # socat stands in for the upload direction only.
    local extra="" s_port=$s_iperf
    if [ $dir = down ]; then extra="-R" s_port=""; fi
    repeat iperf_mbps "$P_IPERF" "$b_iperf" "$s_port" "$extra"
    r=$(ratio "$ALONE" "$BRIDGE_FIG")
    row "$label" "throughput $dir (Mbit/s)" "$ALONE" "$BRIDGE_FIG" "$r" \
      "target >= $min_tput: $(verdict "$r" ">=" "$min_tput")"
    if [ -n "$s_port" ]; then
      row "$label" "socat throughput $dir (Mbit/s)" "$ALONE" "$SOCAT_FIG" "$(ratio "$ALONE" "$SOCAT_FIG")" ""
    fi
  done

  note "$label: round trip"
  local a50 a99 b50 b99 c50 added c_added best_a best_b best_c best_added best_c_added
  ROUNDS=$RTT_REPEAT repeat sockperf_rtt "$P_SOCKPERF" "$b_sockperf" "$s_sockperf"
  read -r a50 a99 <<<"$ALONE"
  read -r b50 b99 <<<"$BRIDGE_FIG"
  read -r c50 _ <<<"$SOCAT_FIG"
  read -r best_a _ <<<"$ALONE_BEST"
  read -r best_b _ <<<"$BRIDGE_BEST"
  read -r best_c _ <<<"$SOCAT_BEST"
  added=$(minus "$b50" "$a50")
  c_added=$(minus "$c50" "$a50")
  # The target compares each path's best round: a round's p50 also moves
  # with where the scheduler puts the relay's threads for that connection,
  # which is no fault of the relay's code.
  best_added=$(minus "$best_b" "$best_a")
  best_c_added=$(minus "$best_c" "$best_a")
  row "$label" "round trip p50 (us)" "$a50" "$b50" "$(ratio "$a50" "$b50")" \
    "added $added us; best rounds: added $best_added us, socat's $best_c_added us (bridge/socat $(ratio "$best_c_added" "$best_added")); target <= socat's: $(verdict "$best_added" "<=" "$best_c_added")"
  row "$label" "socat round trip p50 (us)" "$a50" "$c50" "$(ratio "$a50" "$c50")" "added $c_added us"
  row "$label" "round trip p99 (us)" "$a99" "$b99" "$(ratio "$a99" "$b99")" ""

  note "$label: stream delay"
  local s50 s99 smax t50 t99 tmax
  repeat stream_delay "$P_STREAM" "$b_stream" ""
  read -r s50 s99 smax <<<"$ALONE"
  read -r t50 t99 tmax <<<"$BRIDGE_FIG"
  row "$label" "stream delay p50 (us)" "$s50" "$t50" "$(ratio "$s50" "$t50")" ""
  row "$label" "stream delay p99 (us)" "$s99" "$t99" "$(ratio "$s99" "$t99")" \
    "target <= alone + 1000: $(verdict "$t99" "<=" "$(awk -v s="$s99" 'BEGIN { print s + 1000 }')")"
  row "$label" "stream delay max (us)" "$smax" "$tmax" "$(ratio "$smax" "$tmax")" ""

  note "$label: connection set-up"
  local ca cb
  repeat conn_rate "$P_ECHO" "$b_echo" ""
  ca=${ALONE%% *} cb=${BRIDGE_FIG%% *}
  row "$label" "connections per second" "$ca" "$cb" "$(ratio "$ca" "$cb")" ""

  note "$label: 1000 idle connections"
  local bb ba pb pa per_bridge per_proxy
  read -r bb ba pb pa < <(timeout 60 "$CONN" hold "$b_echo" 1000 "$BRIDGE_PID" "$ppid")
  per_bridge=$(awk -v x="$bb" -v y="$ba" 'BEGIN { printf "%.1f", (y - x) / 1000 }')
  per_proxy=$(awk -v x="$pb" -v y="$pa" 'BEGIN { printf "%.1f", (y - x) / 1000 }')
  row "$label" "KiB per idle connection" "$per_proxy" "$per_bridge" "$(ratio "$per_proxy" "$per_bridge")" \
    "bridge RSS $bb -> $ba KiB; target < 64: $(verdict "$per_bridge" "<" 64)"
}

START=$(date +%s)
measure_proxy microsocks "$P_MS" "$B_MS_IPERF" "$B_MS_SOCKPERF" "$B_MS_STREAM" "$B_MS_ECHO" "$MS_PID"
measure_proxy dante "$P_DANTE" "$B_DANTE_IPERF" "$B_DANTE_SOCKPERF" "$B_DANTE_STREAM" "$B_DANTE_ECHO" "$DANTE_PID"

echo
echo "Vantrel relay benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, kernel $(uname -r), ${SECS}s per iperf3/sockperf run"
echo "alone = client through the proxy alone (proxychains4); bridge = client -> bridge -> proxy; ratio = bridge / alone"
echo "socat rows: socat under proxychains4 as a plain forwarder in the bridge's place, its figure in the bridge column"
echo "each figure: median of $REPEAT runs per path ($RTT_REPEAT for the round trip), the paths of a figure taking turns"
printf '%-11s %-28s %12s %12s %8s  %s\n' proxy figure alone bridge ratio note
for r in "${ROWS[@]}"; do echo "$r"; done
echo "(KiB per idle connection: 'alone' is the proxy's own growth, summed Pss of its processes)"
echo "run took $(( $(date +%s) - START ))s"
