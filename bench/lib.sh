# shellcheck shell=bash
# What the benchmark scripts share. A script changes to the top of the
# repository and sources this file from there:
#
#   cd "$(dirname "$0")/.."
#   . bench/lib.sh
#
# Servers are started as SHELL with the password "bench" and log to
# $work/server.log; a script sets $server to the vondik-server it runs.

# need_built FILE...: stops the script unless every FILE is an executable.
need_built() {
  local f
  for f; do
    [ -x "$f" ] || { echo "build first: scripts/build" >&2; exit 1; }
  done
}

# need_packages PACKAGE...: installs the Debian packages that are missing.
need_packages() {
  local p need=()
  for p; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if ((${#need[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    # Installing is not a reason to start a service (nginx's, sshd's):
    # unless the machine already says so, policy-rc.d says so meanwhile.
    local policy=/usr/sbin/policy-rc.d placed=''
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
      placed=1
    fi
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
    if [ -n "$placed" ]; then rm -f "$policy"; fi
  fi
}

# start_work: sets work, a directory removed when the script exits, and
# pids, the processes the script started in the background (add each with
# pids+=("$!")), which are killed then. A process the script has waited for
# leaves the list (forget), so that its number, free for the system to give
# to another process, is never killed.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
# forget PID...: takes the processes off the list cleanup kills.
forget() {
  local gone keep=() p
  for p in "${pids[@]}"; do
    for gone; do [ "$p" = "$gone" ] && continue 2; done
    keep+=("$p")
  done
  pids=("${keep[@]}")
}
# stop PID...: ends processes the script started and waits for them. One
# that has already ended (a server that crashed) fails the script.
stop() {
  kill "$@"
  wait "$@" 2>/dev/null || true
  forget "$@"
}

# The machine a table was measured on: cores, kernel, date.
machine() { echo "$(nproc) cores, $(uname -r), $(date -u +%Y-%m-%d)"; }

port() {  # a loopback port nobody listens on
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# wait_listening PORT [PID]: 0 once something listens on PORT, 1 when the
# process PID has exited first; after 10 s it stops the script with the
# server's log.
wait_listening() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    [ -z "${2:-}" ] || kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1
}

# start_server SHELL [OPTION...]: sets p (port), pid and server_cmd (its
# command line as text, to be recorded). VONDIK_LOG and VONDIK_E2EE_KEY
# pass through. Another port when someone took the chosen one meanwhile.
start_server() {
  local shell=$1; shift
  for _ in 1 2 3 4 5; do
    p=$(port)
    # shellcheck disable=SC2034  # for the script to record
    server_cmd="vondik-server --listen 127.0.0.1:$p --shell $shell${*:+ $*}"
    # shellcheck disable=SC2154  # set by the script
    VONDIK_PASSWORD=bench "$server" --listen "127.0.0.1:$p" --shell "$shell" "$@" >"$work/server.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    if wait_listening "$p" "$pid"; then return 0; fi
    forget "$pid"
    grep -q "Address already in use" "$work/server.log" || break
  done
  echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1
}
stop_server() { stop "$pid"; }

# field KEY LINE: the value of KEY=value in a generator's result line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
