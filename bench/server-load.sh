#!/usr/bin/env bash
# Load figures for vondik-server: N concurrent sessions with /bin/cat as the
# shell (connect-to-Auth and keystroke round trip, private memory per idle
# session), and the bulk output of one session whose shell prints a file.
#
#   bench/server-load.sh [build-dir]      (default build/release)
#
# Writes the table to bench/results/server-load.md and prints it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh
build=${1:-build/release}
server=$build/src/bin/vondik-server/vondik-server
load=$build/bench/vondik_load
need_built "$server" "$load"
start_work
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }

out=bench/results/server-load.md
{
  echo "Machine: $(machine)"
  echo
  echo "| sessions | echoing | connect→Auth p50 | p99 | keystroke RTT p50 | p99 | server USS per idle session |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
} >"$out"

for n in 100 500 1000; do
  start_server /bin/cat
  # Warm the server up (allocator arenas, thread caches) before the baseline.
  "$load" --port "$p" --password bench --sessions 10 --rounds 1 >/dev/null
  sleep 1
  r=$("$load" --port "$p" --password bench --sessions "$n" --rounds 3 --server-pid "$pid")
  echo "$r" >&2
  printf '| %s | %s | %s ms | %s ms | %s µs | %s µs | %s KiB |\n' "$n" "$(field echoing "$r")" \
    "$(ms "$(field connect_p50_us "$r")")" "$(ms "$(field connect_p99_us "$r")")" \
    "$(field rtt_p50_us "$r")" "$(field rtt_p99_us "$r")" "$(field uss_per_session_kib "$r")" >>"$out"
  stop_server
done

# Connect-to-Auth when the server is not also starting the previous
# session's shell: 20 ms between logins.
start_server /bin/cat
"$load" --port "$p" --password bench --sessions 10 --rounds 1 >/dev/null
r=$("$load" --port "$p" --password bench --sessions 200 --rounds 1 --pause-ms 20)
echo "$r" >&2
{
  echo
  printf 'Connect→Auth with 20 ms between logins (200 sessions): p50 %s ms, p99 %s ms\n' \
    "$(ms "$(field connect_p50_us "$r")")" "$(ms "$(field connect_p99_us "$r")")"
} >>"$out"
stop_server

# Bulk: one session whose shell cats a 100 MB text file.
head -c 75000000 /dev/urandom | base64 >"$work/bulk.txt"
start_server /bin/sh
r=$("$load" --port "$p" --password bench --bulk "$work/bulk.txt")
echo "$r" >&2
{
  echo
  # shellcheck disable=SC2016  # the backquotes are Markdown
  printf 'Bulk output of one session (`cat` of a %s MB text file through the pty): %s MB/s\n' \
    "$(( $(stat -c %s "$work/bulk.txt") / 1000000 ))" "$(field bulk_mb_per_s "$r")"
} >>"$out"
cat "$out"
