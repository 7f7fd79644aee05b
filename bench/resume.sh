#!/usr/bin/env bash
# Figures for resumable sessions: the time from the network coming back to
# the first replayed byte (50 breaks, the client's own attempts), on
# loopback and through an emulated link of 50 ms and 150 ms round trips;
# bulk output and CPU per MB with resumption on and off; the server's
# private memory per detached session, empty and with its bound of
# unconfirmed output.
#
#   bench/resume.sh [build-dir]      (default build/release)
#
# With VONDIK_BENCH_BASELINE=DIR (another build, of the code before a
# change), the replay latency is measured for both, taking turns at each
# round trip, and only that, into bench/results/resume-baseline.md.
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
baseline=${VONDIK_BENCH_BASELINE:-}
# Against a baseline: only the replay latency, in a file of its own.
if [ -n "$baseline" ]; then out=bench/results/resume-baseline.md; fi
echo "Machine: $(machine)" >"$out"

# Replay latency: the connection reset and the network away for 0.5-2 s,
# on loopback and behind links of 50 and 150 ms round trips.
latency_row() {  # label, build, rtt
  local label=$1 dir=$2 rtt=$3 r
  server=$dir/src/bin/vondik-server/vondik-server
  start_server /bin/sh --resume-window-secs 600
  r=$("$dir/bench/vondik_resume" --port "$p" --password bench --latency 50 --rtt-ms "$rtt")
  echo "$label $r" >&2
  stop_server
  printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$rtt" "$(field p50_ms "$r")" "$(field p99_ms "$r")" \
    "$(field max_ms "$r")" "$(awk -v a="$(field attempts "$r")" -v b="$(field breaks "$r")" 'BEGIN { printf "%.1f", a / b }')"
}
if [ -n "$baseline" ]; then need_built "$baseline/src/bin/vondik-server/vondik-server" "$baseline/bench/vondik_resume"; fi
{
  echo
  echo "Network back → first replayed byte (50 breaks of 0.5-2 s each; the connection reset, new connections black-holed meanwhile):"
  echo
  echo "| build | round trip, ms | p50, ms | p99, ms | max, ms | attempts per break |"
  echo "|---|---:|---:|---:|---:|---:|"
} >>"$out"
for rtt in 0 50 150; do
  latency_row "this" "$build" "$rtt" >>"$out"
  if [ -n "$baseline" ]; then latency_row "baseline" "$baseline" "$rtt" >>"$out"; fi
done
server=$build/src/bin/vondik-server/vondik-server
if [ -n "$baseline" ]; then
  cat "$out"
  exit 0
fi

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
