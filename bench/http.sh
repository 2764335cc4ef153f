#!/usr/bin/env bash
# http.sh: requests per second and latency of the HTTP platform beside nginx.
#
#   bench/http.sh
#
# Builds bench/http_bench_server (Release, in build-bench/), starts it and an nginx
# answering a fixed body (the shared anchor configuration), and loads both on
# 127.0.0.1 in the same run:
#   h1 GET   wrk GET               ours /healthz, nginx /mcp
#   h1 POST  wrk POST tools/call   both /mcp (the anchors' wrk script)
#   h2 GET   h2load -m 10 over TLS, ours /healthz, nginx /mcp
#   h2 POST  h2load -m 10 over TLS, the tools/call body, both /mcp
# at 1, 16 and 64 keep-alive connections (wrk/h2load threads: min(conns, 8)).
# Each figure is the median of the runs with [min-max]; runs are interleaved
# so that machine noise falls on both servers alike. p50/p99 come from wrk
# --latency, or from h2load's per-request log.
#
# Environment: BENCH_DURATION (s, 10), BENCH_REPS (3), BENCH_CONNS ("1 16 64"),
#   BENCH_BUILD_DIR (build-bench), BENCH_OUT (a new /tmp/http-bench.XXXXXX),
#   BENCH_ANCHORS_DIR (the shared anchors folder with nginx-anchor.conf and
#   tools-call.lua; default ../shared/bench beside the checkout).
# Needs (Debian, for the bench only): nginx wrk nghttp2-client openssl cmake ninja-build.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
OUT=${BENCH_OUT:-$(mktemp -d /tmp/http-bench.XXXXXX)}
mkdir -p "$OUT"
RESULTS=$OUT/results.tsv   # server <TAB> load <TAB> conns <TAB> metric <TAB> value
: > "$RESULTS"

need_tools "nginx wrk nghttp2-client openssl cmake ninja-build" nginx wrk h2load openssl cmake
[[ -f $ANCHORS/nginx-anchor.conf && -f $ANCHORS/tools-call.lua ]] || die "no anchors in $ANCHORS (set BENCH_ANCHORS_DIR)"

cpu_seconds() { # user+system seconds of a pid and its children
  local pids="$1 $(ps -o pid= --ppid "$1" 2>/dev/null | tr '\n' ' ')" total=0 p
  for p in $pids; do
    [[ -r /proc/$p/stat ]] || continue
    total=$(( total + $(awk '{sub(/^.*\) /,""); print $12 + $13}' "/proc/$p/stat") ))
  done
  awk -v t="$total" -v k="$(getconf CLK_TCK)" 'BEGIN{printf "%.3f", t/k}'
}
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >> "$RESULTS"; }
to_ms() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us$/,"",v); printf "%.3f", v/1000}
  else if (v ~ /ms$/) {sub(/ms$/,"",v); printf "%.3f", v} else if (v ~ /s$/) {sub(/s$/,"",v); printf "%.3f", v*1000} else print v }'; }

# ---- build and start -------------------------------------------------------------------------
log "building http_bench_server in $BUILD"
build_targets http_bench_server
make_cert
printf '%s' "$CALL_BODY" > "$OUT/call.json"

"$BUILD/bench/http_bench_server" 127.0.0.1:0 127.0.0.1:0 "$OUT/cert.pem" "$OUT/key.pem" \
  > "$OUT/ours.stdout" 2> "$OUT/ours.stderr" &
OURS_PID=$!; STARTED+=("$OURS_PID")
for _ in $(seq 1 100); do grep -q LISTENING "$OUT/ours.stdout" && break; sleep 0.1; done
OURS_H1=$(sed -n 's/.*http=\([^ ]*\).*/\1/p' "$OUT/ours.stdout")
OURS_H2=$(sed -n 's/.*https=\([^ ]*\).*/\1/p' "$OUT/ours.stdout")
[[ -n $OURS_H1 && -n $OURS_H2 ]] || die "bench server did not start (see $OUT/ours.stderr)"

start_nginx
log "ours: http://$OURS_H1 https://$OURS_H2 (pid $OURS_PID); nginx: $NGINX_PORT/$NGINX_H2PORT (pid $NGINX_PID)"

# url_of server load -> URL
url_of() {
  local path=/mcp
  [[ $1 == ours && $2 == *GET ]] && path=/healthz
  case $1:$2 in
    ours:h1*) echo "http://$OURS_H1$path" ;;
    ours:h2*) echo "https://$OURS_H2$path" ;;
    nginx:h1*) echo "http://127.0.0.1:$NGINX_PORT$path" ;;
    nginx:h2*) echo "https://127.0.0.1:$NGINX_H2PORT$path" ;;
  esac
}
pid_of() { [[ $1 == ours ]] && echo "$OURS_PID" || echo "$NGINX_PID"; }

for s in ours nginx; do for l in "h1 GET" "h1 POST" "h2 GET" "h2 POST"; do
  u=$(url_of $s "$l")
  if [[ $l == *POST ]]; then code=$(curl -sk -o /dev/null -w '%{http_code}' -X POST -d "$CALL_BODY" "$u")
  else code=$(curl -sk -o /dev/null -w '%{http_code}' "$u"); fi
  [[ $code == 200 ]] || die "$s $l $u answered $code"
done; done

# ---- one run ---------------------------------------------------------------------------------
run_load() { # server load conns rep
  local s=$1 l=$2 c=$3 rep=$4 t url f cpu0 cpu1 pid
  t=$(( c < 8 ? c : 8 )); url=$(url_of "$s" "$l"); pid=$(pid_of "$s")
  f="$OUT/${s}.${l// /-}.c$c.r$rep"
  cpu0=$(cpu_seconds "$pid")
  case $l in
    "h1 GET")  wrk -t"$t" -c"$c" -d"${DUR}s" --latency "$url" > "$f.txt" 2>&1 || true ;;
    "h1 POST") MCP_SESSION_ID=bench MCP_PATH=/mcp wrk -t"$t" -c"$c" -d"${DUR}s" --latency \
                 -s "$ANCHORS/tools-call.lua" "${url%/mcp}" > "$f.txt" 2>&1 || true ;;
    "h2 GET")  h2load -c "$c" -t "$t" -m 10 -D "$DUR" --log-file="$f.log" "$url" > "$f.txt" 2>&1 || true ;;
    "h2 POST") h2load -c "$c" -t "$t" -m 10 -D "$DUR" --log-file="$f.log" -d "$OUT/call.json" \
                 -H 'authorization: Bearer x' -H 'accept: application/json, text/event-stream' \
                 -H 'content-type: application/json' -H 'mcp-session-id: bench' \
                 -H 'mcp-protocol-version: 2025-06-18' "$url" > "$f.txt" 2>&1 || true ;;
  esac
  cpu1=$(cpu_seconds "$pid")
  local rps p50 p99 bad
  if [[ $l == h1* ]]; then
    rps=$(awk '/^Requests\/sec:/{print $2}' "$f.txt")
    p50=$(to_ms "$(awk '$1=="50%"{print $2}' "$f.txt")")
    p99=$(to_ms "$(awk '$1=="99%"{print $2}' "$f.txt")")
    bad=$(awk '/Non-2xx or 3xx responses:/{n=$NF} /Socket errors:/{gsub(/,/,""); e=$4+$6+$8+$10} END{print n+e+0}' "$f.txt")
  else
    rps=$(h2load_rps "$f.txt")
    read -r p50 p99 < <(h2load_p50_p99 "$f.log")
    bad=$(h2load_bad "$f.txt")
    rm -f "$f.log"
  fi
  record "$s" "$l" "$c" rps "${rps:-0}"; record "$s" "$l" "$c" p50_ms "$p50"; record "$s" "$l" "$c" p99_ms "$p99"
  record "$s" "$l" "$c" cpu "$(awk -v a="$cpu0" -v b="$cpu1" -v d="$DUR" 'BEGIN{printf "%.2f", (b-a)/d}')"
  record "$s" "$l" "$c" bad "${bad:-0}"
  log "$s $l c=$c rep=$rep: ${rps:-?} req/s p50=${p50}ms p99=${p99}ms bad=${bad:-?}"
}

{
  echo "date: $(date -Is)"; echo "cpu: $(nproc) x $(awk -F': ' '/model name/{print $2; exit}' /proc/cpuinfo)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "nginx: $(nginx -v 2>&1 | sed 's/.*nginx\///')  wrk: $(wrk -v 2>&1 | head -1 | awk '{print $2}')  h2load: $(h2load --version 2>&1 | head -1 | awk '{print $NF}')"
  echo "duration: ${DUR}s per run, reps: $REPS, conns: $CONNS"
} > "$OUT/env.txt"
log "output in $OUT"

# warm-up, not recorded
for s in ours nginx; do wrk -t8 -c64 -d2s "$(url_of $s "h1 GET")" >/dev/null 2>&1 || true; done

for rep in $(seq 1 "$REPS"); do
  log "=== rep $rep/$REPS ==="
  for l in "h1 GET" "h1 POST" "h2 GET" "h2 POST"; do
    for c in $CONNS; do
      for s in ours nginx; do run_load "$s" "$l" "$c" "$rep"; done
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/env.txt"

# ---- table: median [min-max] over reps ------------------------------------------------------
cat "$OUT/env.txt"; echo
awk -F'\t' '
  { k = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4; vals[k] = (k in vals) ? vals[k] " " $5 : $5
    row = $2 SUBSEP $3; if (!(row in seen)) { seen[row] = 1; rows[++n] = row } }
  function stat(k,   a, m, i, j, t, s) {
    if (!(k in vals)) return "-"
    m = split(vals[k], a, " "); if (a[1] == "-") return "-"
    for (i = 2; i <= m; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j+1] = a[j]; a[j+1] = t }
    s = (m % 2) ? a[(m+1)/2] : (a[m/2] + a[m/2+1]) / 2
    return (m == 1) ? fmt(s) : fmt(s) " [" fmt(a[1]) "-" fmt(a[m]) "]"
  }
  function med(k,   a, m, i, j, t) {
    if (!(k in vals)) return 0
    m = split(vals[k], a, " ")
    for (i = 2; i <= m; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j+1] = a[j]; a[j+1] = t }
    return (m % 2) ? a[(m+1)/2] : (a[m/2] + a[m/2+1]) / 2
  }
  function fmt(v) { return (v >= 100) ? sprintf("%.0f", v) : (v >= 10 ? sprintf("%.1f", v) : (v >= 1 ? sprintf("%.2f", v) : sprintf("%.3f", v))) }
  function sum(k,   a, m, i, s) { if (!(k in vals)) return 0; m = split(vals[k], a, " "); for (i = 1; i <= m; i++) s += a[i]; return s }
  END {
    printf "%-8s %5s %-8s %-26s %-22s %-22s %-6s %-5s %s\n", "load", "conns", "server", "req/s median [min-max]", "p50 ms", "p99 ms", "cores", "bad", "ours/nginx"
    for (r = 1; r <= n; r++) {
      split(rows[r], rc, SUBSEP)
      for (si = 1; si <= 2; si++) {
        s = (si == 1) ? "ours" : "nginx"; k = s SUBSEP rc[1] SUBSEP rc[2] SUBSEP
        ratio = ""
        if (s == "ours" && med("nginx" SUBSEP rc[1] SUBSEP rc[2] SUBSEP "rps") > 0)
          ratio = sprintf("%.2f", med(k "rps") / med("nginx" SUBSEP rc[1] SUBSEP rc[2] SUBSEP "rps"))
        printf "%-8s %5s %-8s %-26s %-22s %-22s %-6s %-5d %s\n", rc[1], rc[2], s, stat(k "rps"), stat(k "p50_ms"), stat(k "p99_ms"), stat(k "cpu"), sum(k "bad"), ratio
      }
    }
  }' "$RESULTS" | tee "$OUT/table.txt"
echo
echo "raw results: $RESULTS   logs: $OUT"
