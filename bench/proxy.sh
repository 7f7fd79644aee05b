#!/usr/bin/env bash
# Connect-to-Auth through an HTTP proxy (tinyproxy on loopback, with and
# without Basic authentication, and behind socat's TLS as an https://
# proxy) against direct, 200 connections each way, alternating; and the
# tunnel alone (TCP to the proxy and CONNECT), the round trip a proxy adds.
# Then the same across an emulated link with a 20 ms round trip between the
# client and both the proxy and the server (bench/vondik_link), where round
# trips dominate: the proxy should add one and nothing else.
#
#   bench/proxy.sh [build-dir]      (default build/release)
#
# Writes the table to bench/results/proxy.md and prints it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh
build=${1:-build/release}
server=$build/src/bin/vondik-server/vondik-server
gen=$build/bench/vondik_proxy
link=$build/bench/vondik_link
need_built "$server" "$gen" "$link"
need_packages tinyproxy socat openssl
start_work

start_server /bin/sh

# tinyproxy in the foreground on a port of its own (its service is never
# started), letting CONNECT through to the server only. With a password
# when one is given.
try_tinyproxy() {
  local conf=$work/tinyproxy-$1.conf
  tp_port=$(port)
  {
    echo "Port $tp_port"
    echo "Listen 127.0.0.1"
    echo "Timeout 60"
    echo "MaxClients 100"
    echo "LogLevel Warning"
    echo "LogFile \"$work/tinyproxy-$1.log\""
    echo "PidFile \"$work/tinyproxy-$1.pid\""
    echo "Allow 127.0.0.1"
    echo "DisableViaHeader Yes"
    echo "ConnectPort $p"
    [ -z "${2:-}" ] || echo "BasicAuth alice $2"
  } >"$conf"
  tinyproxy -d -c "$conf" >/dev/null 2>&1 &
  pids+=("$!")
  tp_pid=$!
  wait_listening "$tp_port" "$tp_pid"
}
start_tinyproxy() {  # name [password]; another port when the chosen one was taken meanwhile
  for _ in 1 2 3 4 5; do
    if try_tinyproxy "$@"; then return 0; fi
    forget "$tp_pid"
  done
  echo "tinyproxy did not start" >&2
  exit 1
}

out=bench/results/proxy.md
{
  echo "Machine: $(machine)"
  echo
  echo "Connect to Auth (TCP, upgrade, Noise handshake, login) through the proxy and directly,"
  echo "alternating; the tunnel alone is TCP to the proxy and the CONNECT exchange (TLS first for"
  echo "https://). On loopback, and across an emulated 20 ms round trip."
  echo
  echo "| | direct p50 | direct p99 | through the proxy p50 | p99 | added p50 | tunnel alone p50 | p99 |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
} >"$out"
row() {  # label, proxy URL, generator options...
  local label=$1 url=$2
  shift 2
  r=$("$gen" --port "$p" --password bench --proxy "$url" "$@")
  echo "$r" >&2
  printf '| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n' "$label" \
    "$(field direct_p50_ms "$r")" "$(field direct_p99_ms "$r")" "$(field proxy_p50_ms "$r")" \
    "$(field proxy_p99_ms "$r")" \
    "$(awk -v a="$(field proxy_p50_ms "$r")" -v b="$(field direct_p50_ms "$r")" 'BEGIN { print a - b }')" \
    "$(field tunnel_p50_ms "$r")" "$(field tunnel_p99_ms "$r")" >>"$out"
}
start_tinyproxy open
row "tinyproxy" "http://127.0.0.1:$tp_port" --count 200
stop "$tp_pid"
start_tinyproxy auth s3cret
row "tinyproxy, Basic authentication" "http://alice:s3cret@127.0.0.1:$tp_port" --count 200

# The same tinyproxy behind socat's TLS, with a self-signed certificate
# for 127.0.0.1 given as the CA. With nodelay: without it socat holds its
# answer back behind its own session tickets until the client's delayed
# acknowledgement (40 ms, every time).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=proxy \
  -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE \
  -keyout "$work/proxy.key" -out "$work/proxy.pem" 2>/dev/null
tls_port=$(port)
socat "OPENSSL-LISTEN:$tls_port,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=$work/proxy.pem,key=$work/proxy.key,nodelay" \
  "TCP:127.0.0.1:$tp_port" 2>/dev/null &
pids+=("$!")
socat_pid=$!
wait_listening "$tls_port" "$socat_pid" || { echo "socat did not start" >&2; exit 1; }
row "tinyproxy behind TLS (https://), Basic authentication" "https://alice:s3cret@127.0.0.1:$tls_port" \
  --count 200 --ca-file "$work/proxy.pem"
stop "$socat_pid" "$tp_pid"

# 20 ms round trips: one emulated link in front of tinyproxy, one in front
# of the server; tinyproxy reaches the server directly.
start_link() {  # the port to forward to; sets link_port
  "$link" --listen-port 0 --to-port "$1" --rate 100000000 --rtt 20 >"$work/link-$1.out" &
  pids+=("$!")
  link_pid=$!
  for _ in $(seq 100); do
    link_port=$(head -n 1 "$work/link-$1.out" 2>/dev/null || true)
    [ -n "$link_port" ] && return 0
    sleep 0.05
  done
  echo "vondik_link did not start" >&2; exit 1
}
start_tinyproxy far
start_link "$tp_port"; proxy_link=$link_pid; proxy_link_port=$link_port
start_link "$p"; server_link=$link_pid; server_link_port=$link_port
row "tinyproxy, 20 ms round trip to it and to the server (50 each way)" "http://127.0.0.1:$proxy_link_port" \
  --count 50 --direct-port "$server_link_port"
stop "$proxy_link" "$server_link" "$tp_pid"
stop_server
cat "$out"
