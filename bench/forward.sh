#!/usr/bin/env bash
# Port forwarding, vondik against OpenSSH on this machine in the same run,
# rounds alternated: one stream's throughput and CPU per MB (client and
# server together) through -L, -D (SOCKS 5) and -W; the time from opening a
# connection through -L to its first byte; 100 bulk streams at once (each
# one's share against the mean); and the server's memory per idle stream
# (1000 of them). Needs root (a throwaway user, sshd on loopback).
#
#   bench/forward.sh [rounds]      (default 3; VONDIK_FORWARD_MB: MiB a stream, 400)
#
# Writes bench/results/forward.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh

need_packages openssh-server openssh-client python3
scripts/build >/dev/null
exec python3 bench/forward.py "${1:-3}"
