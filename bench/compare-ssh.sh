#!/usr/bin/env bash
# vondik against OpenSSH on this machine, in the same run, repetitions
# interleaved: bulk output (as is and after `stty raw -echo`), CPU per MB,
# keystroke echo round trip, start to first output; and as references the
# bare pseudo-terminal (the ceiling) and a bare relay without encryption.
# Needs root (it creates a throwaway user whose login shell is /bin/sh and
# starts sshd on loopback).
#
#   bench/compare-ssh.sh [rounds]      (default 3)
#
# Writes bench/results/compare-ssh.md and bench/results/compare-ssh.png.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in openssh-server openssh-client python3 gnuplot-nox; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi
scripts/build >/dev/null
exec python3 bench/compare_ssh.py "${1:-3}"
