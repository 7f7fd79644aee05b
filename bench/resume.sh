#!/usr/bin/env bash
# Figures for resumable sessions: the time from the network coming back to
# the first replayed byte (50 breaks, the client's default back-off); bulk
# output and CPU per MB with resumption on and off; the server's private
# memory per detached session, empty and with its bound of unconfirmed
# output.
#
#   bench/resume.sh [build-dir]      (default build/release)
#
# Writes the table to bench/results/resume.md and prints it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh
build=${1:-build/release}
server=$build/src/bin/vondik-server/vondik-server
gen=$build/bench/vondik_resume
need_built "$server" "$gen"
start_work
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

out=bench/results/resume.md
echo "Machine: $(machine)" >"$out"

# Replay latency: the connection reset and the network away for 0.5-2 s.
start_server /bin/sh --resume-window-secs 600
r=$("$gen" --port "$p" --password bench --latency 50)
echo "$r" >&2
{
  echo
  printf 'Network back → first replayed byte (%s breaks of 0.5-2 s, new connections black-holed meanwhile): p50 %s ms, p99 %s ms, max %s ms\n' \
    "$(field breaks "$r")" "$(field p50_ms "$r")" "$(field p99_ms "$r")" "$(field max_ms "$r")"
} >>"$out"
stop_server

# Bulk: a 100 MB text file, five runs each way, alternating; medians.
head -c 75000000 /dev/urandom | base64 >"$work/bulk.txt"
start_server /bin/sh; off_pid=$pid; off_port=$p
start_server /bin/sh --resume-window-secs 600; on_pid=$pid; on_port=$p
for _ in 1 2 3 4 5; do
  "$gen" --port "$off_port" --password bench --bulk "$work/bulk.txt" --server-pid "$off_pid" >>"$work/off"
  "$gen" --port "$on_port" --password bench --bulk "$work/bulk.txt" --server-pid "$on_pid" --resume >>"$work/on"
done
cat "$work/off" "$work/on" >&2
{
  echo
  echo "| bulk output (\`cat\` of 100 MB) | MB/s | client CPU ms/MB | server CPU ms/MB |"
  echo "|---|---:|---:|---:|"
  for mode in off on; do
    printf '| resumption %s | %s | %s | %s |\n' "$mode" \
      "$(while read -r l; do field mb_per_s "$l"; done <"$work/$mode" | median)" \
      "$(while read -r l; do field client_cpu_ms_per_mb "$l"; done <"$work/$mode" | median)" \
      "$(while read -r l; do field server_cpu_ms_per_mb "$l"; done <"$work/$mode" | median)"
  done
} >>"$out"
stop "$off_pid" "$on_pid"

# Memory: 100 sessions each way, idle, then each with output its client
# does not read (with flow control the window holds it back; without, the
# bound).
{
  echo
  echo "| 100 sessions, each | server private memory per session |"
  echo "|---|---:|"
} >>"$out"
row() {  # label, options...
  local label=$1
  shift
  start_server /bin/sh --resume-window-secs 600
  r=$("$gen" --port "$p" --password bench --detached 100 --server-pid "$pid" "$@")
  echo "$r" >&2
  printf '| %s | %s KiB |\n' "$label" "$(field server_uss_per_session_kib "$r")" >>"$out"
  stop_server
}
row "not resumable, connected, idle" --base
row "not resumable, connected, its client not reading a 4 MB output" --base --fill
row "resumable, detached, nothing unconfirmed"
row "resumable, detached, its client not reading a 4 MB output" --fill
cat "$out"
