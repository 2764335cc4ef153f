# lib.sh: what the bench scripts share, sourced by them (not run): settings,
# logging, processes stopped by pid on exit, ports, the Release build, a
# self-signed certificate, nginx with the shared anchor configuration, and
# reading h2load's results.
#
# Settings from the environment: BENCH_DURATION (s, 10), BENCH_REPS (3),
#   BENCH_CONNS ("1 16 64"), BENCH_BUILD_DIR (build-bench), BENCH_ANCHORS_DIR
#   (the shared anchors folder; default ../shared/bench beside the checkout).
# The sourcing script sets OUT, its output folder, before it builds or starts
# anything.

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ANCHORS=${BENCH_ANCHORS_DIR:-$(cd "$REPO/.." && pwd)/shared/bench}
DUR=${BENCH_DURATION:-10}
REPS=${BENCH_REPS:-3}
CONNS=${BENCH_CONNS:-"1 16 64"}
BUILD=${BENCH_BUILD_DIR:-$REPO/build-bench}
CALL_BODY='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"agent.ping","arguments":{}}}'

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
need_tools() { # "packages to install" tool...
  local hint=$1 t; shift
  for t in "$@"; do command -v "$t" >/dev/null || die "$t missing (apt-get install -y $hint)"; done
}

# ---- processes we start, stopped by pid -----------------------------------------------------
STARTED=()
stop_pid() {
  local pid=$1 sig=${2:-TERM}
  kill -0 "$pid" 2>/dev/null || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() { local p; for p in "${STARTED[@]:-}"; do [[ -n $p ]] && stop_pid "$p"; done; }
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# ---- build, certificate, nginx ----------------------------------------------------------------
build_targets() { # target...
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$OUT/cmake.log" 2>&1 || die "cmake failed (see $OUT/cmake.log)"
  cmake --build "$BUILD" --target "$@" -j4 > "$OUT/build.log" 2>&1 || die "build failed (see $OUT/build.log)"
}

# A P-256 certificate for 127.0.0.1 in $OUT/cert.pem and $OUT/key.pem; further
# arguments go to openssl req.
make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=127.0.0.1 "$@" -keyout "$OUT/key.pem" -out "$OUT/cert.pem" 2>/dev/null
}

# nginx with the anchor configuration on two free ports (plain and TLS, with
# $OUT's certificate) under $OUT/nginx; sets NGINX_PORT, NGINX_H2PORT and
# NGINX_PID.
start_nginx() {
  mkdir -p "$OUT/nginx"
  NGINX_PORT=$(free_port); NGINX_H2PORT=$(free_port)
  while [[ $NGINX_H2PORT == "$NGINX_PORT" ]]; do NGINX_H2PORT=$(free_port); done
  sed -e "s#@PREFIX@#$OUT/nginx#g" -e "s#@PORT@#$NGINX_PORT#g" -e "s#@H2PORT@#$NGINX_H2PORT#g" \
      -e "s#@CERT@#$OUT/cert.pem#g" -e "s#@KEY@#$OUT/key.pem#g" "$ANCHORS/nginx-anchor.conf" > "$OUT/nginx/nginx.conf"
  nginx -p "$OUT/nginx" -c "$OUT/nginx/nginx.conf" > "$OUT/nginx/stdout.log" 2>&1 &
  NGINX_PID=$!; STARTED+=("$NGINX_PID")
  wait_port "$NGINX_PORT" && wait_port "$NGINX_H2PORT" || die "nginx did not start (see $OUT/nginx/error.log)"
}

# ---- h2load's results ---------------------------------------------------------------------------
h2load_rps() { awk '/^finished in/{gsub(/,/,""); print $4}' "$1"; }
# Failed requests and answers other than 2xx, from its summary.
h2load_bad() {
  awk '/^requests:/{gsub(/,/,""); f=$10+$12+$14} /^status codes:/{gsub(/,/,""); n=$5+$7+$9} END{print f+n+0}' "$1"
}
# "p50 p99" in ms from a --log-file, "- -" when it is empty.
h2load_p50_p99() {
  awk -F'\t' '{print $3}' "$1" | sort -n | awk '{v[NR]=$1} END{
    if (NR==0) {print "- -"; exit}
    i=int(NR*0.50); if(i<1)i=1; j=int(NR*0.99); if(j<1)j=1; printf "%.3f %.3f\n", v[i]/1000, v[j]/1000}'
}
