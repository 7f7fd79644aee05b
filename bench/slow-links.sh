#!/usr/bin/env bash
# vondik against OpenSSH through the same emulated slow links (1 MB/s with a
# 50 ms round trip, 250 KB/s with 150 ms, 10 MB/s with 20 ms), systems
# interleaved, clients on pseudo-terminals: Ctrl-C during a flood until the
# prompt is back and what is printed after it, keystroke echo idle and while
# a second session floods the same link, bulk output as a share of the
# link's rate. Each system goes through an emulator of its own
# (build/release/bench/vondik_link), whose own measurement is printed with
# the results. Then the first link once more with nginx terminating TLS in
# front of vondik's server (the client given nginx's test CA with
# --ca-file), interleaved with vondik direct; VONDIK_BENCH_NO_NGINX=1 skips
# that. Needs root, as bench/compare-ssh.sh.
#
#   bench/slow-links.sh [rounds]      (default 3)
#
# Writes bench/results/slow-links.md and slow-links.png.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=SCRIPTDIR/lib.sh
. bench/lib.sh

need_packages openssh-server openssh-client python3 gnuplot-nox nginx openssl
scripts/build >/dev/null
VONDIK_BENCH_MB=${VONDIK_BENCH_MB:-200} exec python3 bench/slow_links.py "${1:-3}"
