#!/usr/bin/env bash
# mcp_bench.sh: tools/call through the MCP streamable transport beside nginx, and
# the memory of open event streams.
#
#   bench/mcp_bench.sh
#
# Builds bench/mcp_bench_server (Release, in build-bench/): the MCP server with one
# trivial tool, agent.ping, on plain HTTP and on HTTPS (HTTP/1.1 + HTTP/2). Then:
#  1. The shared anchors driver (anchors.sh) loads nginx answering a fixed
#     tools/call result and our server with the same POST /mcp tools/call,
#     interleaved: wrk over HTTP/1.1 (req/s, p50, p99) beside nginx-h1, then
#     h2load -m 10 over TLS HTTP/2 (req/s) beside nginx-h2, at 1, 16 and 64
#     keep-alive connections, with the servers' CPU and RSS.
#  2. HTTP/2 latency, which the driver does not give: h2load --log-file against our
#     server and an nginx of the same configuration, p50/p99 per connection count.
#  3. 256 open GET event streams (one session each) over HTTP/1.1 and over HTTP/2:
#     the server's RSS before and after they open, and per stream.
#  4. 10,000 idle kept-alive connections (one GET /healthz answered on each, then
#     silence) of each kind: plain HTTP/1.1, TLS HTTP/1.1 and HTTP/2; then 2,000 TLS
#     handshakes stalled after the ClientHello. Each on a fresh server: its
#     descriptors, threads and RSS before and after they open, per connection, and
#     the time a new client takes for initialize and for a tools/call with none
#     held and while they are held (medians of 5, and the ratio).
#
# Environment: BENCH_DURATION (s, 10), BENCH_REPS (3), BENCH_CONNS ("1 16 64"),
#   BENCH_STREAMS (256), BENCH_IDLE (10000), BENCH_STALLED (2000), BENCH_IDLE_CLIENTS (5),
#   BENCH_SECTIONS ("1 2 3 4"), BENCH_BUILD_DIR (build-bench), BENCH_OUT (a new
#   /tmp/mcp-bench.XXXXXX), BENCH_ANCHORS_DIR (the shared anchors folder; default
#   ../shared/bench beside the checkout).
# Needs (Debian, for the bench only): nginx wrk nghttp2-client curl openssl python3
#   cmake ninja-build.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
NSTREAMS=${BENCH_STREAMS:-256}
NIDLE=${BENCH_IDLE:-10000}
NSTALLED=${BENCH_STALLED:-2000}
NIDLE_CLIENTS=${BENCH_IDLE_CLIENTS:-5}
SECTIONS=${BENCH_SECTIONS:-"1 2 3 4"}
has() { [[ " $SECTIONS " == *" $1 "* ]]; }
# Idle connections need a descriptor each, on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
OUT=${BENCH_OUT:-$(mktemp -d /tmp/mcp-bench.XXXXXX)}
mkdir -p "$OUT"
INIT_BODY='{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'

need="curl openssl python3 cmake"
if has 1 || has 2; then need="$need nginx wrk h2load"; fi
need_tools "nginx wrk nghttp2-client curl openssl python3 cmake ninja-build" $need
if has 1 || has 2; then
  [[ -x $ANCHORS/anchors.sh && -f $ANCHORS/nginx-anchor.conf ]] || die "no anchors in $ANCHORS (set BENCH_ANCHORS_DIR)"
fi

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/{print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }

log "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" > "$OUT/env.txt"

# ---- build and start ---------------------------------------------------------------------------
log "building mcp_bench_server and mcp_stream_holder in $BUILD"
build_targets mcp_bench_server mcp_stream_holder
make_cert -addext subjectAltName=IP:127.0.0.1
printf '%s' "$CALL_BODY" > "$OUT/call.json"

start_server() {
  : > "$OUT/ours.stdout"
  MCP_BEARER=x "$BUILD/bench/mcp_bench_server" 127.0.0.1:0 127.0.0.1:0 "$OUT/cert.pem" "$OUT/key.pem" \
    > "$OUT/ours.stdout" 2>> "$OUT/ours.stderr" &
  OURS_PID=$!; STARTED+=("$OURS_PID")
  for _ in $(seq 1 100); do grep -q LISTENING "$OUT/ours.stdout" && break; sleep 0.1; done
  read -r _ H1PORT H2PORT < <(grep LISTENING "$OUT/ours.stdout") || die "server did not start (see $OUT/ours.stderr)"
  log "ours: http://127.0.0.1:$H1PORT https://127.0.0.1:$H2PORT (pid $OURS_PID)"
}
start_server

# ---- 1. the anchors driver with our server as the target ------------------------------------------
# The plain and the TLS listener are two servers with session tables of their own,
# and the driver opens its one session on ANCHOR_TARGET_URL: so HTTP/1.1 (beside
# nginx-h1) and HTTP/2 (beside nginx-h2, with wrk over HTTPS/1.1 as a by-product)
# are two driver runs, each interleaved with its nginx.
anchors() { # name only url [h2url]
  log "anchors run $1"
  ANCHOR_ONLY="$2" ANCHOR_DURATION=$DUR ANCHOR_REPS=$REPS ANCHOR_CONNS="$CONNS" \
    ANCHOR_TARGET_URL=$3 ANCHOR_TARGET_H2_URL=${4:-} ANCHOR_TARGET_PID=$OURS_PID \
    ANCHOR_OUT="$OUT/anchors-$1" MCP_BEARER=x CURL_CA_BUNDLE="$OUT/cert.pem" \
    "$ANCHORS/anchors.sh" > "$OUT/anchors-$1.txt" 2> "$OUT/anchors-$1.err" || die "anchors.sh failed (see $OUT/anchors-$1.err)"
}
if has 1; then
  anchors h1 "nginx-h1 target" "http://127.0.0.1:$H1PORT"
  anchors h2 "nginx-h2 target" "https://127.0.0.1:$H2PORT" "https://127.0.0.1:$H2PORT"
fi

# ---- 2. HTTP/2 latency: ours and nginx, h2load per-request log ------------------------------------
if has 2; then
start_nginx

SID=$(curl -sk --http2 -D - -o /dev/null -X POST "https://127.0.0.1:$H2PORT/mcp" -H 'Authorization: Bearer x' \
  -H 'Content-Type: application/json' -d "$INIT_BODY" | tr -d '\r' | awk 'tolower($1)=="mcp-session-id:"{print $2}')
[[ -n $SID ]] || die "initialize over HTTP/2 failed"
h2lat() { # name url conns -> "rps p50 p99 bad"
  local f="$OUT/h2lat.$1.c$3" t=$(( $3 < 8 ? $3 : 8 ))
  h2load -c "$3" -t "$t" -m 10 -D "$DUR" --log-file="$f.log" -d "$OUT/call.json" \
    -H 'authorization: Bearer x' -H 'accept: application/json, text/event-stream' \
    -H 'content-type: application/json' -H "mcp-session-id: $SID" \
    -H 'mcp-protocol-version: 2025-06-18' "$2/mcp" > "$f.txt" 2>&1 || true
  local rps bad
  rps=$(h2load_rps "$f.txt")
  bad=$(h2load_bad "$f.txt")
  printf '%s %s %s\n' "${rps:-0}" "$(h2load_p50_p99 "$f.log")" "$bad"
  rm -f "$f.log"
}
{
  printf '%-10s %5s %12s %10s %10s %5s\n' server conns "req/s" "p50 ms" "p99 ms" bad
  for c in $CONNS; do
    for s in ours nginx; do
      if [[ $s == ours ]]; then u=https://127.0.0.1:$H2PORT; else u=https://127.0.0.1:$NGINX_H2PORT; fi
      read -r rps p50 p99 bad < <(h2lat "$s" "$u" "$c")
      printf '%-10s %5s %12s %10s %10s %5s\n' "$s-h2" "$c" "$rps" "$p50" "$p99" "$bad"
    done
  done
} > "$OUT/h2latency.txt"
stop_pid "$NGINX_PID" QUIT
fi

# ---- 3. open event streams and their memory ------------------------------------------------------
# Each on a fresh server process: threads that served earlier requests stay parked
# for reuse, and a stream that takes one over shows no memory of its own. One session per
# stream, opened first (RSS "before" includes the sessions); then one client
# process opens a GET stream on each and reports when all are open.
streams() { # proto scheme
  local proto=$1 scheme=$2 port before_rss before_thr after_rss after_thr holder line
  stop_pid "$OURS_PID"
  start_server
  if [[ $proto == h1 ]]; then port=$H1PORT; else port=$H2PORT; fi
  python3 - "$scheme" "$port" "$NSTREAMS" "$OUT/sids.$proto" <<'PY'
import http.client, ssl, sys
scheme, port, n, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
body = '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}'
ids = []
for _ in range(n):
    if scheme == "https":
        c = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
    else:
        c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/mcp", body, {"Authorization": "Bearer x", "Content-Type": "application/json"})
    r = c.getresponse(); r.read()
    ids.append(r.getheader("Mcp-Session-Id"))
    c.close()
open(out, "w").write("\n".join(ids) + "\n")
PY
  sleep 2
  before_rss=$(rss_kb "$OURS_PID"); before_thr=$(threads "$OURS_PID")
  "$BUILD/bench/mcp_stream_holder" "$scheme://127.0.0.1:$port/mcp" x "$OUT/sids.$proto" "$proto" > "$OUT/holder.$proto" 2>&1 &
  holder=$!; STARTED+=("$holder")
  for _ in $(seq 1 300); do grep -q OPEN "$OUT/holder.$proto" && break; sleep 0.1; done
  sleep 2
  after_rss=$(rss_kb "$OURS_PID"); after_thr=$(threads "$OURS_PID")
  read -r _ open failed conns < <(grep OPEN "$OUT/holder.$proto" || echo "OPEN 0 $NSTREAMS 0")
  printf '%-3s %d streams open (%d failed) on %d connections; server threads %d -> %d; RSS %d KiB -> %d KiB; per stream %.1f KiB\n' \
    "$proto" "$open" "$failed" "$conns" "$before_thr" "$after_thr" "$before_rss" "$after_rss" \
    "$(awk -v a="$before_rss" -v b="$after_rss" -v n="$open" 'BEGIN{print n ? (b-a)/n : 0}')"
  stop_pid "$holder"
  sleep 2
}
if has 3; then
  {
    streams h1 http
    streams h2 https
  } > "$OUT/streams.txt"
fi

# ---- 4. idle connections: what they cost, and a new client meanwhile ----------------------------
# One fresh server per kind. tests/connswarm.py holds the connections from one process on
# non-blocking sockets: idle ones had one GET /healthz answered and are then silent (plain
# HTTP/1.1; TLS with ALPN http/1.1; TLS with ALPN h2); a stalled handshake sent its
# ClientHello and nothing more (reopened when the server gives up on it). A new client
# (curl, the same protocol; for stalled handshakes HTTP/2) times initialize and tools/call,
# each on a connection of its own, NIDLE_CLIENTS times with nothing held and again while
# they are held: medians, and held/none.
new_client() { # scheme port curl-option -> "init_ms code call_ms"
  local url="$1://127.0.0.1:$2/mcp" t_init t_call sid
  t_init=$(curl -sk "$3" -o /dev/null -D "$OUT/client.head" -w '%{time_total}' -X POST "$url" \
    -H 'Authorization: Bearer x' -H 'Content-Type: application/json' -d "$INIT_BODY") || true
  sid=$(tr -d '\r' < "$OUT/client.head" | awk 'tolower($1)=="mcp-session-id:"{print $2}')
  t_call=$(curl -sk "$3" -o "$OUT/client.call" -w '%{http_code} %{time_total}' -X POST "$url" \
    -H 'Authorization: Bearer x' -H 'Content-Type: application/json' -H 'Accept: application/json' \
    -H "Mcp-Session-Id: $sid" -H 'MCP-Protocol-Version: 2025-06-18' -d "$CALL_BODY") || true
  [[ -n $sid ]] || t_call="000 ${t_call#* }"
  awk -v i="${t_init:-0}" -v c="${t_call:-000 0}" 'BEGIN{split(c, a, " "); printf "%.3f %s %.3f\n", i*1000, a[1], a[2]*1000}'
}
median() { sort -n | awk '{v[NR]=$1} END{print NR ? v[int((NR+1)/2)] : 0}'; }
new_clients() { # scheme port curl-option -> "median_init_ms codes median_call_ms"
  local i runs codes
  runs=$(for i in $(seq 1 "$NIDLE_CLIENTS"); do new_client "$@"; done)
  # The tools/call statuses: "200", or each status with its count, e.g. "000x3,200x2".
  codes=$(awk '{n[$2]++} END{for (k in n) printf "%s%s\n", k, (n[k]==NR ? "" : "x" n[k])}' <<< "$runs" | sort | paste -sd,)
  printf '%s %s %s\n' "$(awk '{print $1}' <<< "$runs" | median)" "$codes" "$(awk '{print $3}' <<< "$runs" | median)"
}
idle() { # label kind count scheme curl-option
  local label=$1 kind=$2 n=$3 scheme=$4 opt=$5 port holder before after what open failed
  local n_init n_codes n_call h_init h_codes h_call bfd bthr brss afd athr arss
  stop_pid "$OURS_PID"
  start_server
  if [[ $scheme == http ]]; then port=$H1PORT; else port=$H2PORT; fi
  sleep 1
  before="$(fds "$OURS_PID") $(threads "$OURS_PID") $(rss_kb "$OURS_PID")"
  read -r n_init n_codes n_call < <(new_clients "$scheme" "$port" "$opt")
  python3 "$REPO/tests/connswarm.py" "127.0.0.1:$port" "$kind" "$n" > "$OUT/idle.$label" 2>&1 &
  holder=$!; STARTED+=("$holder")
  for _ in $(seq 1 1800); do grep -q OPEN "$OUT/idle.$label" && break; sleep 0.1; done
  # Stalled handshakes are measured well inside the server's 10 s handshake time-out.
  sleep 2
  after="$(fds "$OURS_PID") $(threads "$OURS_PID") $(rss_kb "$OURS_PID")"
  read -r h_init h_codes h_call < <(new_clients "$scheme" "$port" "$opt")
  read -r _ open failed _ < <(grep OPEN "$OUT/idle.$label" || echo "OPEN 0 $n")
  read -r bfd bthr brss <<< "$before"
  read -r afd athr arss <<< "$after"
  if [[ $kind == hello ]]; then what="stalled TLS handshakes"; else what="idle connections"; fi
  printf '%-5s %d %s open (%d failed); server descriptors %d -> %d, threads %d -> %d, RSS %d KiB -> %d KiB (%.1f KiB per connection); new client meanwhile: initialize %.1f ms, tools/call HTTP %s in %.1f ms; with none held: initialize %.1f ms, tools/call HTTP %s in %.1f ms (held/none: initialize x%.2f, tools/call x%.2f)\n' \
    "$label" "$open" "$what" "$failed" "$bfd" "$afd" "$bthr" "$athr" "$brss" "$arss" \
    "$(awk -v a="$brss" -v b="$arss" -v n="$open" 'BEGIN{print n ? (b-a)/n : 0}')" \
    "$h_init" "$h_codes" "$h_call" "$n_init" "$n_codes" "$n_call" \
    "$(awk -v h="$h_init" -v n="$n_init" 'BEGIN{print (n > 0 ? h / n : 0)}')" \
    "$(awk -v h="$h_call" -v n="$n_call" 'BEGIN{print (n > 0 ? h / n : 0)}')"
  stop_pid "$holder"
  sleep 2
}
if has 4; then
  {
    idle http h1 "$NIDLE" http --http1.1
    idle https tls "$NIDLE" https --http1.1
    idle h2 h2 "$NIDLE" https --http2
    idle hello hello "$NSTALLED" https --http2
  } > "$OUT/idle.txt"
fi

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/env.txt"
if has 1; then
  echo "== tools/call over HTTP/1.1 (wrk); target = our server =="
  sed -n '/^anchor/,/^$/p' "$OUT/anchors-h1.txt"
  echo "== tools/call over TLS: target = wrk HTTPS/1.1, target-h2 and nginx-h2 = h2load -m 10 =="
  sed -n '/^anchor/,/^$/p' "$OUT/anchors-h2.txt"
  echo
fi
if has 2; then
  echo "== HTTP/2 latency (h2load -m 10, per-request log), one run each =="
  cat "$OUT/h2latency.txt"
  echo
fi
if has 3; then
  echo "== open GET event streams =="
  cat "$OUT/streams.txt"
  echo
fi
if has 4; then
  echo "== $NIDLE idle kept-alive connections of each kind, then $NSTALLED stalled TLS handshakes; a new client's times are medians of $NIDLE_CLIENTS =="
  cat "$OUT/idle.txt"
  echo
fi
cat "$OUT/env.txt"
echo "logs: $OUT"
