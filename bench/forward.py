#!/usr/bin/env python3
"""Port forwarding, vondik against OpenSSH in the same run: one stream's
throughput and CPU per MB through -L, -D and -W, the time from a
connection's open to its first byte, a hundred bulk streams' shares, and
the server's memory per idle stream. See bench/forward.sh."""

import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("VONDIK_BENCH_MB", "1")
import compare_ssh as cs  # noqa: E402  (the servers, the user, the CPU groups)
import slow_links as sl  # noqa: E402  (the link emulator, a shell on a terminal)

# The emulated links: name, bytes per second, round trip in ms.
LINKS = [("10 MB/s, 20 ms", 10_000_000, 20), ("1 MB/s, 50 ms", 1_000_000, 50)]
LINK_SECONDS = 6

STREAM_MB = int(os.environ.get("VONDIK_FORWARD_MB", "400"))
CHUNK = bytes(range(256)) * 4096  # 1 MiB


class Source:
    """A target on loopback that sends `total` bytes to each connection (0:
    a single byte at once, for the first-byte time; -1: nothing, the
    connection held open)."""

    def __init__(self, total):
        self.total = total
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(2048)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        try:
            if self.total < 0:
                self.held.append(conn)
                return
            if self.total == 0:
                conn.sendall(b"x")
                conn.recv(1)
            left = self.total
            while left > 0:
                n = min(left, len(CHUNK))
                conn.sendall(CHUNK[:n])
                left -= n
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            if self.total >= 0:
                conn.close()


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    pids = [int(p) for p in out]
    for p in list(pids):
        pids += children(p)
    return pids


def socks_connect(port, host, target_port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", target_port))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    assert reply[1] == 0, reply
    return s


def read_all(s):
    total = 0
    buf = bytearray(1 << 20)
    while True:
        n = s.recv_into(buf)
        if n == 0:
            return total
        total += n


class Tunnel:
    """One system's client forwarding: -L to `target` on `local`, -D on
    `socks`, both in one process."""

    def __init__(self, setup, system, target, local, socks, port=None):
        argv, env = setup.client(system, port)
        if system == "ssh":
            argv = [a for a in argv if a != "-tt"]
            argv[1:1] = ["-N", "-L", f"{local}:127.0.0.1:{target}", "-D", str(socks)]
        else:
            argv += ["-N", "-L", f"{local}:127.0.0.1:{target}", "-D", str(socks)]
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cs.wait_port(local)
        cs.wait_port(socks)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def stdio_throughput(setup, system, target):
    argv, env = setup.client(system)
    if system == "ssh":
        argv = [a for a in argv if a != "-tt"]
        argv[1:1] = ["-W", f"127.0.0.1:{target}"]
    else:
        argv += ["-W", f"127.0.0.1:{target}"]
    before = setup.server_cpu(system)
    started = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    got = 0
    while True:
        b = p.stdout.read1(1 << 20)
        if not b:
            break
        got += len(b)
    took = time.monotonic() - started
    p.stdin.close()
    p.wait()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return got, took, setup.server_cpu(system) - before, usage


def one_stream(setup, system, tunnel, connect):
    before_server = setup.server_cpu(system)
    before_client = process_cpu(tunnel.proc.pid)
    started = time.monotonic()
    s = connect()
    got = read_all(s)
    took = time.monotonic() - started
    s.close()
    cpu = setup.server_cpu(system) - before_server + process_cpu(tunnel.proc.pid) - before_client
    assert got == STREAM_MB << 20, (system, got)
    mb = got / 1e6
    return mb / took, cpu * 1000 / mb


def first_byte(connect, n=50):
    times = []
    for _ in range(n):
        started = time.monotonic()
        s = connect()
        assert s.recv(1) == b"x"
        times.append((time.monotonic() - started) * 1000)
        s.sendall(b"y")
        s.close()
    return statistics.median(times)


def fairness(local, n=100, seconds=4.0):
    """n streams at once; each one's bytes in the same interval, against
    the mean."""
    socks = [socket.create_connection(("127.0.0.1", local)) for _ in range(n)]
    counts = [0] * n
    stop = time.monotonic() + seconds

    def reader(i):
        buf = bytearray(1 << 16)
        while time.monotonic() < stop:
            k = socks[i].recv_into(buf)
            if k == 0:
                return
            counts[i] += k

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    mean = sum(counts) / n
    return min(counts) / mean, max(counts) / mean, sum(counts) / seconds / 1e6


def idle_memory(setup, system, target, n=1000):
    """The server's memory per idle stream: n connections through -L held
    open and silent. vondik's server is a fresh one (a long-lived one
    reuses what the bulk runs freed, and would show nothing); ssh's
    sessions are processes of their own."""
    server = None
    if system == "ssh":
        port = None
    else:
        port = cs.free_port()
        server = subprocess.Popen([cs.program(system, "server"), "--listen", f"127.0.0.1:{port}", "--shell", "/bin/sh"],
                                  env=dict(os.environ, VONDIK_PASSWORD=cs.PASSWORD),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cs.wait_port(port)
    local, socks_port = cs.free_port(), cs.free_port()
    tunnel = Tunnel(setup, system, target, local, socks_port, port)
    try:
        time.sleep(1)  # the session is up
        pids = children(setup.servers["ssh"].pid) if system == "ssh" else [server.pid]
        before = rss_kib(pids)
        socks = [socket.create_connection(("127.0.0.1", local)) for _ in range(n)]
        time.sleep(2)  # the opens reach the server and its connections are made
        pids = children(setup.servers["ssh"].pid) if system == "ssh" else [server.pid]
        after = rss_kib(pids)
        for s in socks:
            s.close()
        return (after - before) / n
    finally:
        tunnel.close()
        if server is not None:
            server.kill()
            server.wait()


class WithForward:
    """The setup's clients with a -L forward added to each: a shell on a
    terminal that also forwards, through one connection."""

    def __init__(self, setup, forward):
        self.setup = setup
        self.forward = forward

    def client(self, system, port=None):
        argv, env = self.setup.client(system, port)
        if system == "ssh":
            argv[1:1] = ["-L", self.forward]
        else:
            argv += ["-L", self.forward]
        return argv, env


def over_link(setup, system, link, endless):
    """Through an emulated link: one stream's share of the link's rate, and
    keystroke echo p50 in the same session's shell, idle and while the
    stream saturates the link."""
    _, rate, rtt = link
    emulator = sl.Link(setup.ports[system] if system != "ssh" else setup.ssh_port, rate, rtt)
    local = cs.free_port()
    session = sl.Session(WithForward(setup, f"{local}:127.0.0.1:{endless.port}"), system, emulator.port)
    try:
        def echo_p50():
            samples = []
            with session.lock:
                seen = session.echoes
            for i in range(sl.ECHO_SAMPLES):
                start = time.perf_counter()
                session.write(b"x")
                session.wait(lambda: session.echoes > seen + i, 30)
                samples.append((time.perf_counter() - start) * 1e3)
            return cs.percentile(samples, 0.5)

        idle = echo_p50()
        s = socket.create_connection(("127.0.0.1", local))
        counted = [0, None, None]  # bytes, from, to
        stop = threading.Event()

        def reader():
            buf = bytearray(1 << 16)
            warm = time.monotonic() + 1.0  # the window opens first
            while not stop.is_set():
                k = s.recv_into(buf)
                if k == 0:
                    return
                now = time.monotonic()
                if now >= warm:
                    if counted[1] is None:
                        counted[1] = now
                    counted[0] += k
                    counted[2] = now

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        time.sleep(1.5)
        busy = echo_p50()
        time.sleep(max(0.0, LINK_SECONDS - (time.monotonic() - (counted[1] or time.monotonic()))))
        stop.set()
        share = counted[0] / (counted[2] - counted[1]) / rate if counted[1] and counted[2] > counted[1] else float("nan")
        s.close()
        t.join(5)
        return share, idle, busy
    finally:
        session.close()
        emulator.stop()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    setup = cs.Setup()
    bulk = Source(STREAM_MB << 20)
    quick = Source(0)
    endless = Source(1 << 40)
    held = Source(-1)
    results = {}
    systems = [s for s in cs.SYSTEMS]
    try:
        for r in range(rounds):
            for system in systems if r % 2 == 0 else reversed(systems):
                row = results.setdefault(system, {})
                row.setdefault("idle stream KiB (server)", []).append(idle_memory(setup, system, held.port))
                for name, target in (("bulk", bulk), ("first", quick), ("fair", endless)):
                    local, socks = cs.free_port(), cs.free_port()
                    tunnel = Tunnel(setup, system, target.port, local, socks)
                    try:
                        if name == "bulk":
                            rate, cpu = one_stream(setup, system, tunnel,
                                                   lambda: socket.create_connection(("127.0.0.1", local)))
                            row.setdefault("L MB/s", []).append(rate)
                            row.setdefault("L CPU ms/MB", []).append(cpu)
                            rate, cpu = one_stream(setup, system, tunnel,
                                                   lambda: socks_connect(socks, "localhost", bulk.port))
                            row.setdefault("D MB/s", []).append(rate)
                            row.setdefault("D CPU ms/MB", []).append(cpu)
                        elif name == "first":
                            row.setdefault("open to first byte ms", []).append(
                                first_byte(lambda: socket.create_connection(("127.0.0.1", local))))
                        else:
                            lo, hi, total = fairness(local)
                            row.setdefault("100 streams min/mean", []).append(lo)
                            row.setdefault("100 streams max/mean", []).append(hi)
                            row.setdefault("100 streams MB/s", []).append(total)
                    finally:
                        tunnel.close()
                got, took, _, _ = stdio_throughput(setup, system, bulk.port)
                assert got == STREAM_MB << 20, (system, got)
                row.setdefault("W MB/s", []).append(got / 1e6 / took)
                print(f"round {r + 1} {system}: " + ", ".join(f"{k} {v[-1]:.2f}" for k, v in row.items()), flush=True)
        if not os.environ.get("VONDIK_FORWARD_NO_LINKS"):
            for r in range(rounds):
                for link in LINKS:
                    for system in systems if r % 2 == 0 else reversed(systems):
                        share, idle, busy = over_link(setup, system, link, endless)
                        row = results[system]
                        row.setdefault(f"{link[0]}: one stream's share of the link", []).append(share)
                        row.setdefault(f"{link[0]}: echo p50 idle, ms", []).append(idle)
                        row.setdefault(f"{link[0]}: echo p50 beside the stream, ms", []).append(busy)
                        print(f"round {r + 1} {system} {link[0]}: share {share:.2f}, echo {idle:.0f} / {busy:.0f} ms",
                              flush=True)
    finally:
        setup.close()
    metrics = list(results[systems[0]].keys())
    lines = ["| | " + " | ".join(systems) + " |", "|---|" + "---:|" * len(systems)]
    for m in metrics:
        cells = []
        for system in systems:
            v = results[system][m]
            cells.append(f"{statistics.median(v):.2f} ({min(v):.2f}–{max(v):.2f})")
        lines.append(f"| {m} | " + " | ".join(cells) + " |")
    table = "\n".join(lines)
    print(table)
    os.makedirs(f"{cs.ROOT}/bench/results", exist_ok=True)
    with open(f"{cs.ROOT}/bench/results/forward.md", "w") as f:
        f.write(f"# Port forwarding against OpenSSH ({rounds} rounds, {STREAM_MB} MiB a stream; median (range))\n\n")
        f.write(table + "\n")


if __name__ == "__main__":
    main()
