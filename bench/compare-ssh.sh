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
# With VONDIK_BENCH_BASELINE=DIR, the vondik programs of another build
# directory (say of the commit before a change, built in a worktree) run as
# a third system in the same rounds, and the table compares the two builds;
# VONDIK_BENCH_BASELINE_ARGS adds options to the baseline's server (with
# BASELINE=build/release: the same build with a feature turned off).
#
# Writes bench/results/compare-ssh.md and bench/results/compare-ssh.png.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh

need_packages openssh-server openssh-client python3 gnuplot-nox
scripts/build >/dev/null
exec python3 bench/compare_ssh.py "${1:-3}"
