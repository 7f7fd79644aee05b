#!/usr/bin/env bash
# Connect-to-Auth through an HTTP proxy (tinyproxy on loopback, with and
# without Basic authentication) against direct, 200 connections each way,
# alternating; and the tunnel alone (TCP to the proxy and CONNECT), the
# round trip a proxy adds. The proxy should add that and nothing else.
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
need_built "$server" "$gen"
need_packages tinyproxy
start_work

start_server /bin/sh

# tinyproxy in the foreground on a port of its own (its service is never
# started), letting CONNECT through to the server only. With a password
# when one is given.
start_tinyproxy() {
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
  wait_listening "$tp_port" "$tp_pid" || { echo "tinyproxy did not start" >&2; exit 1; }
}

out=bench/results/proxy.md
{
  echo "Machine: $(machine)"
  echo
  echo "Connect to Auth on loopback (TCP, upgrade, Noise handshake, login), 200 connections each way,"
  echo "alternating with direct ones; the tunnel alone is TCP to the proxy and the CONNECT exchange."
  echo
  echo "| | direct p50 | direct p99 | through the proxy p50 | p99 | added p50 | tunnel alone p50 | p99 |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
} >"$out"
row() {  # label, proxy URL
  r=$("$gen" --port "$p" --password bench --proxy "$2" --count 200)
  echo "$r" >&2
  printf '| %s | %s ms | %s ms | %s ms | %s ms | %s ms | %s ms | %s ms |\n' "$1" \
    "$(field direct_p50_ms "$r")" "$(field direct_p99_ms "$r")" "$(field proxy_p50_ms "$r")" \
    "$(field proxy_p99_ms "$r")" \
    "$(awk -v a="$(field proxy_p50_ms "$r")" -v b="$(field direct_p50_ms "$r")" 'BEGIN { printf "%.3f", a - b }')" \
    "$(field tunnel_p50_ms "$r")" "$(field tunnel_p99_ms "$r")" >>"$out"
}
start_tinyproxy open
row "tinyproxy" "http://127.0.0.1:$tp_port"
stop "$tp_pid"
start_tinyproxy auth s3cret
row "tinyproxy, Basic authentication" "http://alice:s3cret@127.0.0.1:$tp_port"
stop "$tp_pid"
stop_server
cat "$out"
