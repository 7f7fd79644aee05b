#!/usr/bin/env bash
# Figures for vondik-server under attack, all over loopback:
#   (a) online guessing from one source with 8 connections (and a few
#       variants): straight from loopback (never refused, only delayed) and
#       as a forwarded address behind a trusted proxy (refused after a few
#       failures), with the source's lines in the server's log;
#   (b) the real user's connect-to-Auth, idle and while 2000 half-open
#       connections, 500 connections that break the framing rules and a
#       guessing source are active;
#   (c) the server's memory under a client that writes 200 MB as fast as it
#       can to a shell that does not read.
#
#   bench/attack.sh [build-dir]      (default build/release)
#
# Writes the tables and the command lines to bench/results/attack.md and
# prints it. Takes about three and a half minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh
build=${1:-build/release}
server=$build/src/bin/vondik-server/vondik-server
attack=$build/bench/vondik_attack
need_built "$server" "$attack"

# 2500 connections held by the tool, and as many accepted by the server:
# both inherit this limit.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

start_work
# Copies, so that a rebuild during the run changes nothing.
cp "$server" "$work/vondik-server"
cp "$attack" "$work/vondik_attack"
server=$work/vondik-server
attack=$work/vondik_attack

# The command lines, in order, in a file: tool runs inside $(...).
record() { echo "$*" >>"$work/commands"; }
# tool ARG...: runs vondik_attack against the current server, records the
# command line, prints its result line (its errors go to attack.err).
tool() {
  record "vondik_attack --port $p $*"
  "$attack" --port "$p" "$@" 2>>"$work/attack.err" || true
}
note_server() { record "${1:-}${server_cmd//$work\//}"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# Written in the work directory and moved into place at the end, so that a
# failed run leaves the previous results.
result=bench/results/attack.md
out=$work/attack.md
{
  echo "# vondik-server under attack"
  echo
  echo "Machine: $(machine). All traffic over loopback; the"
  echo "server pauses 1 s before a negative answer and holds at most 128 connections waiting for"
  echo "their login (the default)."
} >"$out"

# ---- (a) guessing --------------------------------------------------------
{
  echo
  echo "## Online guessing from one source"
  echo
  echo "A guess counts once the attacker knows it was wrong: the server ended the connection"
  echo "after handshake message 1 under a wrong key (or answered a Login with a wrong password"
  echo "negatively), or, for an attacker that does not wait, the given time passed without the"
  echo "answer a right guess gets at once. Refused: HTTP 429 or the connection ended before the"
  echo "upgrade response; the tool retries at once. \"After the first batch\": the rate after as"
  echo "many guesses as there are connections. The last two columns count the source's lines in"
  echo "the server's log (whole run, including the guesses still in their pause at the end):"
  echo "failed logins (wrong key or password, the lines the fail2ban filter matches) and"
  echo "connections closed to make room for newer ones."
  echo
  echo "| source | guess | connections | seconds | guesses | guesses/s | after the first batch | after 10 s | refused | guess→verdict p50 | log: failed logins | log: closed to make room |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >>"$out"

# guess_row SOURCE-TEXT GUESS-TEXT CONNECTIONS SECONDS [TOOL OPTION...]
# The source's log lines are those with peer=SOURCE-TEXT's first word.
guess_row() {
  local source=$1 what=$2 conns=$3 secs=$4; shift 4
  local r lines after10=–
  r=$(tool --guess --connections "$conns" --seconds "$secs" --warmup "$conns" "$@")
  echo "$r" >&2
  sleep 1.2  # guesses still in their pause reach the log
  [ "$secs" -gt 10 ] && after10=$(field guesses_per_s_after_10s "$r")
  lines=$(grep -F "peer=${source%% *}" "$work/server.log" || true)
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s ms | %s | %s |\n' "$source" "$what" "$conns" "$secs" \
    "$(field guesses "$r")" "$(field guesses_per_s "$r")" "$(field "guesses_per_s_after_first_$conns" "$r")" \
    "$after10" "$(field refused "$r")" "$(field verdict_wait_p50_ms "$r")" \
    "$(grep -c -E 'error=(decrypt error|authentication failed)' <<<"$lines" || true)" \
    "$(grep -c 'closed before its login' <<<"$lines" || true)" >>"$out"
  guess_result=$r
  # What the server really tested: its failed-login lines, per second. An
  # attacker that does not wait also takes a connection closed to make room
  # (never tested) for a wrong guess.
  tested_rate=$(awk -v n="$(grep -c -E 'error=(decrypt error|authentication failed)' <<<"$lines" || true)" \
    -v s="$secs" 'BEGIN { printf "%.2f", n / s }')
}
after_batch() { field "guesses_per_s_after_first_$1" "$guess_result"; }

# The server's own lines only for (a), colourless.
export VONDIK_LOG=warn NO_COLOR=1
start_server /bin/cat; note_server
guess_row "127.0.0.1 (loopback)" "wrong key, waits for the verdict" 8 30
loopback_rate=$(after_batch 8)
stop_server

start_server /bin/cat --trusted-proxy 127.0.0.1; note_server
guess_row "203.0.113.7 via trusted proxy" "wrong key, waits for the verdict" 8 30 --forwarded-for 203.0.113.7
forwarded_rate=$(after_batch 8)
stop_server

start_server /bin/cat; note_server
guess_row "127.0.0.1 (loopback)" "wrong key, gives up after 50 ms" 8 10 --give-up-ms 50
impatient_rate=$tested_rate
stop_server
start_server /bin/cat; note_server
guess_row "127.0.0.1 (loopback)" "wrong key, gives up after 5 ms" 32 10 --give-up-ms 5
impatient32_rate=$tested_rate
stop_server

start_server /bin/cat --trusted-proxy 127.0.0.1; note_server
guess_row "203.0.113.8 via trusted proxy" "wrong key, gives up after 50 ms" 8 10 --forwarded-for 203.0.113.8 --give-up-ms 50
guess_row "203.0.113.9 via trusted proxy" "wrong key, waits for the verdict" 120 10 --forwarded-for 203.0.113.9
batch120=$(field guesses "$guess_result")
stop_server

VONDIK_E2EE_KEY=bench-key start_server /bin/cat; note_server "VONDIK_E2EE_KEY=bench-key "
guess_row "127.0.0.1 (loopback)" "right key, wrong password in the Login" 8 10 --through-login --key bench-key
stop_server

# A forwarded source guessing while half-open connections fill the waiting
# list: its connections are closed in their pause.
start_server /bin/cat --trusted-proxy 127.0.0.1; note_server
record "vondik_attack --port $p --half-open 2000 --seconds 15 &"
"$attack" --port "$p" --half-open 2000 --seconds 15 >/dev/null 2>>"$work/attack.err" &
half_pid=$!
pids+=("$half_pid")
sleep 3
guess_row "203.0.113.10 via trusted proxy" "wrong key, waits, beside 2000 half-open" 8 10 --forwarded-for 203.0.113.10
flood_logged=$(grep -F "peer=203.0.113.10" "$work/server.log" | grep -c -E 'error=(decrypt error|authentication failed)' || true)
flood_guesses=$(field guesses "$guess_result")
wait "$half_pid" || true
forget "$half_pid"
stop_server
unset VONDIK_LOG NO_COLOR

# ---- (b) the real user under a flood -------------------------------------
{
  echo
  echo "## The real user's connect-to-Auth under a flood"
  echo
  echo "Logins one after another (20 ms apart), each session closed before the next; the user"
  echo "runs in a process of its own. The flood: 2000 connections that send nothing or half an"
  echo "upgrade request, 500 that upgrade and then send an unmasked frame, each opened again"
  echo "0.5 to 1.5 s after the server ends it, and one source guessing from loopback with 8"
  echo "connections. A distant user spends 50 ms after the TCP connect and 50 ms after the"
  echo "upgrade (a round trip each, as over a long path). The user connects from 127.0.0.2,"
  echo "the flood from 127.0.0.1: two sources, as a user and an attacker are on the internet."
  echo
  echo "| user | flood | logins | failed | connect→Auth p50 | p90 | max |"
  echo "|---|---|---:|---:|---:|---:|---:|"
} >>"$out"
login_row() {
  local who=$1 flood=$2 r=$3
  echo "$r" >&2
  printf '| %s | %s | %s | %s | %s ms | %s ms | %s ms |\n' "$who" "$flood" "$(field logins "$r")" \
    "$(field login_failed "$r")" "$(field login_p50_ms "$r")" "$(field login_p90_ms "$r")" \
    "$(field login_max_ms "$r")" >>"$out"
}

start_server /bin/cat; note_server
r=$(tool --password bench --login-latency --rounds 100 --from 127.0.0.2); login_row "nearby" "none" "$r"
idle_p50=$(field login_p50_ms "$r")
r=$(tool --password bench --login-latency --rounds 20 --think-ms 50 --from 127.0.0.2); login_row "distant" "none" "$r"
flood_args=(--half-open 2000 --violators 500 --guess --connections 8 --seconds 30 --reopen-ms 1000 --warmup 8)
record "vondik_attack --port $p ${flood_args[*]} &"
"$attack" --port "$p" "${flood_args[@]}" >"$work/flood.out" 2>>"$work/attack.err" &
flood_pid=$!
pids+=("$flood_pid")
sleep 5  # the flood has reached its steady rate
r=$(tool --password bench --login-latency --rounds 100 --from 127.0.0.2); login_row "nearby" "2000 half-open, 500 violating, 8 guessing" "$r"
flood_p50=$(field login_p50_ms "$r")
flood_failed=$(field login_failed "$r")
r=$(tool --password bench --login-latency --rounds 20 --think-ms 50 --from 127.0.0.2); login_row "distant" "2000 half-open, 500 violating, 8 guessing" "$r"
distant_failed=$(field login_failed "$r")
wait "$flood_pid" || true
forget "$flood_pid"
flood=$(cat "$work/flood.out")
echo "$flood" >&2
hwm=$(sed -n 's/^VmHWM:\s*\([0-9]*\).*/\1/p' "/proc/$pid/status")
stop_server
{
  echo
  echo "The flood as the attacker saw it (30 s): the server ended $(field half_open_cut_per_s "$flood") half-open"
  echo "connections a second, each after $(field half_open_held_p50_ms "$flood") ms (p50; max $(field half_open_held_max_ms "$flood") ms);"
  echo "it ended $(field violators_cut_per_s "$flood") violating connections a second, $(field violators_held_p50_ms "$flood") ms after the frame (p50; max"
  echo "$(field violators_held_max_ms "$flood") ms), and $(field violators_failed "$flood") violators lost their connection before the upgrade"
  echo "completed. The guessing source meanwhile: $(field guesses "$flood") guesses, $(field guesses_per_s "$flood")/s, the verdict after"
  echo "$(field verdict_wait_p50_ms "$flood") ms (p50; $(field early "$flood") of them closed before the 1 s pause was over)."
  echo "The server's peak resident memory over the run: $(mb "$hwm") MiB."
} >>"$out"

# ---- (c) a writer faster than its shell ----------------------------------
{
  echo
  echo "## A client that writes faster than its shell reads"
  echo
  echo "After its login the client sends 16 KiB data packets as fast as the connection takes"
  echo "them, up to 200 MB or 10 s, and reads what comes back; the server's VmRSS is sampled"
  echo "every 10 ms (before: before the login; VmHWM: the kernel's peak over the server's life)."
  echo
  echo "| shell | MB sent in 10 s | MB received | RSS before | after login | peak | VmHWM |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
} >>"$out"
printf '#!/bin/sh\nexec sleep 600\n' >"$work/sleeper"
chmod +x "$work/sleeper"
writer_row() {
  local shell_text=$1 r
  tool --password bench --login-latency --rounds 3 >/dev/null  # warm up
  sleep 0.5
  r=$(tool --password bench --fast-writer 200 --server-pid "$pid" --seconds 10)
  echo "$r" >&2
  printf '| %s | %s | %s | %s KiB | %s KiB | %s KiB | %s KiB |\n' "$shell_text" "$(field writer_sent_mb "$r")" \
    "$(field writer_received_mb "$r")" "$(field rss_before_kb "$r")" "$(field rss_login_kb "$r")" \
    "$(field rss_peak_kb "$r")" "$(field vmhwm_kb "$r")" >>"$out"
  writer_result=$r
}
start_server "$work/sleeper"; note_server
# shellcheck disable=SC2016  # the backquotes are Markdown
writer_row '`sleep 600` (never reads)'
sleeper_growth=$(( $(field rss_peak_kb "$writer_result") - $(field rss_login_kb "$writer_result") ))
stop_server
start_server /bin/cat; note_server
# shellcheck disable=SC2016
writer_row '`/bin/cat` (reads, echoes)'
stop_server

# ---- goals ---------------------------------------------------------------
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "missed"; fi; }
{
  echo
  echo "## Goals"
  echo
  echo "- one forwarded source below 1 guess/s after its first failures: $forwarded_rate/s after its first 8 with 8"
  echo "  connections ($(verdict "$forwarded_rate < 1")); with 120 connections its first batch alone was $batch120 guesses"
  echo "- one loopback source at most cap/pause = 128 guesses/s: $loopback_rate/s waiting for the verdict ($(verdict "$loopback_rate <= 128")),"
  echo "  guesses the server tested (its failed-login lines) from an attacker giving up after 50 ms: $impatient_rate/s"
  echo "  ($(verdict "$impatient_rate <= 128")), with 32 connections giving up after 5 ms: $impatient32_rate/s ($(verdict "$impatient32_rate <= 128"))"
  echo "- every failed login in the log (for fail2ban): $flood_logged of $flood_guesses beside the half-open flood ($(verdict "$flood_logged >= $flood_guesses"))"
  echo "- the nearby user's login p50 under the flood within 2x idle: $flood_p50 ms against $idle_p50 ms ($(verdict "$flood_p50 <= 2 * $idle_p50")), $flood_failed failed"
  echo "- the distant user's logins under the flood: $distant_failed of 20 failed ($(verdict "$distant_failed == 0"))"
  echo "- memory bounded under the fast writer: $sleeper_growth KiB growth after the login ($(verdict "$sleeper_growth < 65536"))"
} >>"$out"

{
  echo
  echo "## Command lines"
  echo
  echo "Each server: \`VONDIK_PASSWORD=bench\`, and \`VONDIK_LOG=warn NO_COLOR=1\` for the guessing runs; the"
  echo "ports were picked at random. In order:"
  echo
  echo '```'
  cat "$work/commands"
  echo '```'
} >>"$out"
mv "$out" "$result"
cat "$result"
