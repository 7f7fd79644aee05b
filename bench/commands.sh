#!/usr/bin/env bash
# Remote commands, vondik against OpenSSH on this machine in the same run:
# `HOST true` (start-up), 1 GiB through `cat`, rsync of a 1 GiB tree. Needs
# root (a throwaway user for sshd on loopback, as compare-ssh.sh).
#
#   bench/commands.sh [rounds]      (default 3)
#
# Writes bench/results/commands.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh

need_packages openssh-server openssh-client python3 gnuplot-nox rsync
scripts/build >/dev/null
exec python3 bench/commands.py "${1:-3}"
