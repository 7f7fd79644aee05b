"""vondik vs OpenSSH on one machine; driven by bench/compare-ssh.sh."""
import fcntl
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELAY = f"{ROOT}/build/release/bench/vondik_pty_relay"
USER = "vondikbench"
PASSWORD = "bench-password"
PROMPT = (b"$ ", b"# ")  # sh's prompt, as a user or as root
FILE_MB = int(os.environ.get("VONDIK_BENCH_MB", "200"))
# Another build of vondik (a build directory, say of the commit before a
# change) measured as a third system in the same interleaved rounds.
BASELINE = os.environ.get("VONDIK_BENCH_BASELINE")
# Options for the baseline's server (with the same build as BASELINE, the
# same code with a feature turned off, say).
BASELINE_ARGS = os.environ.get("VONDIK_BENCH_BASELINE_ARGS", "").split()
SYSTEMS = ("vondik", "ssh", "baseline") if BASELINE else ("vondik", "ssh")


def percentile(values, p):
    """The p-quantile (0 to 1) of the values by nearest rank, with no
    interpolation, as the C++ generators take it (bench/measure.hpp): the
    sorted value at index p * (n - 1) rounded to the nearest (half up), so
    0.5 is the middle value (the upper of the two middle ones when n is
    even). 0 for no values."""
    v = sorted(values)
    if not v:
        return 0
    return v[min(int(p * (len(v) - 1) + 0.5), len(v) - 1)]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, limit=10):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class CpuGroup:
    """The CPU time of a server and of everything it starts, counted by a
    control group of its own. Counting the server process and its reaped
    children is not enough: sshd's per-connection process exits without
    waiting for its unprivileged child, which does the session's work, so
    that child's time is never added to anyone's children."""

    def __init__(self, name):
        if os.path.exists("/sys/fs/cgroup/cpuacct/cpuacct.usage"):
            self.path, self.v2 = f"/sys/fs/cgroup/cpuacct/{name}", False
        elif os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            self.path, self.v2 = f"/sys/fs/cgroup/{name}", True
        else:
            raise OSError("no cgroup hierarchy for CPU accounting")
        os.makedirs(self.path, exist_ok=True)

    def add(self, pid):
        with open(f"{self.path}/cgroup.procs", "w") as f:
            f.write(str(pid))

    def seconds(self):
        if not self.v2:
            return int(open(f"{self.path}/cpuacct.usage").read()) / 1e9
        for line in open(f"{self.path}/cpu.stat"):
            key, value = line.split()
            if key == "usage_usec":
                return int(value) / 1e6
        raise OSError("no usage_usec in cpu.stat")

    def remove(self):
        parent = os.path.dirname(self.path)
        for pid in open(f"{self.path}/cgroup.procs").read().split():
            try:
                with open(f"{parent}/cgroup.procs", "w") as f:
                    f.write(pid)
            except OSError:
                pass
        try:
            os.rmdir(self.path)
        except OSError:
            pass


class Setup:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vondik-vs-ssh-")
        os.chmod(self.dir, 0o755)
        self.file = f"{self.dir}/bulk.txt"
        with open(self.file, "wb") as f:
            line = (b"The quick brown fox jumps over the lazy dog 0123456789 " * 2)[:99] + b"\n"
            f.write(line * (FILE_MB * 10_000))
        self.file_bytes = len(line) * FILE_MB * 10_000
        self.file_lines = FILE_MB * 10_000
        os.chmod(self.file, 0o644)
        try:
            pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["useradd", "-m", "-s", "/bin/sh", USER], check=True)
        # "*": no password, but not locked (sshd refuses locked accounts).
        subprocess.run(["usermod", "-p", "*", USER], check=True)
        home = pwd.getpwnam(USER).pw_dir
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{self.dir}/host"], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{self.dir}/user"], check=True)
        os.makedirs(f"{home}/.ssh", exist_ok=True)
        shutil.copy(f"{self.dir}/user.pub", f"{home}/.ssh/authorized_keys")
        subprocess.run(["chown", "-R", f"{USER}:", f"{home}/.ssh"], check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        self.ssh_port = free_port()
        with open(f"{self.dir}/sshd_config", "w") as f:
            f.write(f"Port {self.ssh_port}\nListenAddress 127.0.0.1\nHostKey {self.dir}/host\n"
                    f"PidFile {self.dir}/sshd.pid\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nStrictModes no\nPrintMotd no\nPrintLastLog no\n"
                    "AcceptEnv none\n")
        self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{self.dir}/sshd_config"],
                                     stderr=subprocess.DEVNULL)
        env = dict(os.environ, VONDIK_PASSWORD=PASSWORD)
        self.ports = {"ssh": self.ssh_port}
        self.servers = {"ssh": self.sshd}
        for system in SYSTEMS:
            if system != "ssh":
                self.ports[system] = free_port()
                self.servers[system] = subprocess.Popen(
                    [program(system, "server"), "--listen", f"127.0.0.1:{self.ports[system]}", "--shell", "/bin/sh"]
                    + (BASELINE_ARGS if system == "baseline" else []),
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Each server, with every session and shell it starts, in a group of its own.
        self.groups = {}
        for system, server in self.servers.items():
            self.groups[system] = CpuGroup(f"vondik-bench-{system}-{os.getpid()}")
            self.groups[system].add(server.pid)
        for port in self.ports.values():
            wait_port(port)

    def client(self, system, port=None):
        """The client's command line and environment, to the system's server
        or to `port` (an emulated link in front of it, say)."""
        if system != "ssh":
            return ([program(system, "client"), "--url", f"ws://127.0.0.1:{port or self.ports[system]}"],
                    dict(os.environ, VONDIK_PASSWORD=PASSWORD))
        return (["ssh", "-tt", "-p", str(port or self.ssh_port), "-i", f"{self.dir}/user", "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
                 f"{USER}@127.0.0.1"], dict(os.environ))

    def server_cpu(self, system):
        return self.groups[system].seconds()

    def close(self):
        for p in self.servers.values():
            p.kill()
            p.wait()
        time.sleep(0.5)  # sessions still ending leave the groups
        for g in self.groups.values():
            g.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


def program(system, side):
    """The path of vondik's server or client for a vondik system."""
    build = BASELINE if system == "baseline" else f"{ROOT}/build/release"
    return f"{build}/src/bin/vondik-{side}/vondik-{side}"


class Spawned:
    """A client started by start_on_pty: its pid and, when asked for, the
    read end of the pipe on its standard output."""

    def __init__(self, pid, stdout):
        self.pid = pid
        self.stdout = stdout

    def wait(self, limit=None):
        """The exit status; with `limit`, kills the client after that many seconds."""
        end = None if limit is None else time.time() + limit
        while True:
            pid, status = os.waitpid(self.pid, 0 if end is None else os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            if time.time() > end:
                os.kill(self.pid, signal.SIGKILL)
                end = None
            else:
                time.sleep(0.01)


def start_on_pty(argv, env, stdout_pipe):
    """The client with a terminal the script owns as its controlling one.

    posix_spawn starts a new session and opens the terminal in the child
    (a session leader that opens a terminal makes it its controlling one), so
    the client starts the way a shell starts it. Python's subprocess with a
    preexec_fn forks the whole interpreter instead, which took about 13 ms on
    this machine before the client's first instruction (measured with
    /bin/echo: 17 ms to its output against 4 ms), the same for both systems
    and no part of either."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    name = os.ttyname(slave)
    actions = [(os.POSIX_SPAWN_OPEN, 0, name, os.O_RDWR, 0)]
    read_end = write_end = None
    if stdout_pipe:
        read_end, write_end = os.pipe()
        actions.append((os.POSIX_SPAWN_DUP2, write_end, 1))
    else:
        actions.append((os.POSIX_SPAWN_DUP2, 0, 1))
    actions.append((os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0))
    pid = os.posix_spawn(argv[0] if os.path.isabs(argv[0]) else shutil.which(argv[0]), argv, env,
                         file_actions=actions, setsid=True)
    os.close(slave)
    if write_end is not None:
        os.close(write_end)
    return Spawned(pid, read_end), master


def read_until(fd, needle, limit=20):
    """Reads until `needle` (bytes, or a tuple of alternatives) has come."""
    needles = needle if isinstance(needle, tuple) else (needle,)
    got = b""
    end = time.time() + limit
    while not any(n in got for n in needles):
        if time.time() > end:
            raise RuntimeError(f"timed out waiting for {needle!r}: {got[-200:]!r}")
        r, _, _ = select.select([fd], [], [], 0.5)
        if r:
            got += os.read(fd, 65536)
    return got


def drain(fd, mark=None):
    """Reads `fd` as fast as possible until its end. Returns the number of
    bytes and the time at which they first reached `mark` (None if never)."""
    total = 0
    reached = None
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return total, reached
        total += len(chunk)
        if reached is None and mark is not None and total >= mark:
            reached = time.perf_counter()


def bulk(setup, system, raw):
    """MB/s of the file through the remote shell to a pipe, timed to the
    arrival of the file's last byte, so that how fast a session ends (ssh
    sometimes takes most of a second after a raw-mode cat) does not count;
    CPU s per MB of the server side (server, session, shell and cat) plus
    the client, over the whole session."""
    argv, env = setup.client(system)
    server_cpu = setup.server_cpu(system)
    p, master = start_on_pty(argv, env, stdout_pipe=True)
    out = p.stdout
    read_until(out, PROMPT)
    prefix = "stty raw -echo; " if raw else ""
    # The terminal turns each newline into CR LF unless raw. The echo of the
    # command line comes first, so the mark is reached that many bytes early
    # (tens of bytes in hundreds of megabytes).
    expected = setup.file_bytes + (0 if raw else setup.file_lines)
    start = time.perf_counter()
    os.write(master, f"{prefix}cat {setup.file}; exit\n".encode())
    total, arrived = drain(out, expected)
    _, _, usage = os.wait4(p.pid, 0)
    os.close(out)
    os.close(master)
    if arrived is None:
        raise RuntimeError(f"{system}: {total} bytes of output, {expected} expected")
    time.sleep(0.3)  # the server side ends its session
    cpu = usage.ru_utime + usage.ru_stime + setup.server_cpu(system) - server_cpu
    mb = expected / 1e6
    return mb / (arrived - start), cpu / mb


def echo_rtt(setup, system, n=1000):
    """Keystroke to echo, through the whole chain, in microseconds."""
    argv, env = setup.client(system)
    p, master = start_on_pty(argv, env, stdout_pipe=False)
    read_until(master, PROMPT)
    samples = []
    for _ in range(n):
        start = time.perf_counter()
        os.write(master, b"x")
        read_until(master, b"x")
        samples.append((time.perf_counter() - start) * 1e6)
    os.write(master, b"\x15exit\n")
    p.wait()
    os.close(master)
    return percentile(samples, 0.5), percentile(samples, 0.99)


def first_output(setup, system):
    argv, env = setup.client(system)
    start = time.perf_counter()
    p, master = start_on_pty(argv, env, stdout_pipe=False)
    select.select([master], [], [], 20)
    seconds = time.perf_counter() - start
    os.write(master, b"exit\n")
    p.wait(10)
    os.close(master)
    return seconds * 1e3


def pty_probe(setup):
    """The bare pseudo-terminal: cat of the file on a pty, the master read by
    a reader that never sleeps. On this virtual machine a reader that blocks
    pays for waking an idle virtual CPU at every hand-over and measures that
    as much as the terminal (see pty_probe_blocking)."""
    master, slave = pty.openpty()
    fcntl.fcntl(master, fcntl.F_SETFL, os.O_NONBLOCK)
    start = time.perf_counter()
    p = subprocess.Popen(["cat", setup.file], stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    total = 0
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except BlockingIOError:
            continue
        except OSError:  # EIO: the terminal side is closed and drained
            break
        if not chunk:
            break
        total += len(chunk)
    p.wait()
    os.close(master)
    return total / 1e6 / (time.perf_counter() - start)


def pty_probe_blocking(setup):
    """The same with the master read by dd in blocking 8 KiB reads."""
    master, slave = pty.openpty()
    start = time.perf_counter()
    reader = subprocess.Popen(["dd", "bs=8192", "of=/dev/null"], stdin=master, stderr=subprocess.PIPE)
    writer = subprocess.Popen(["cat", setup.file], stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    writer.wait()
    # dd ends with EIO once the terminal side is closed and drained.
    report = reader.communicate()[1].decode(errors="replace")
    seconds = time.perf_counter() - start
    os.close(master)
    copied = re.search(r"(\d+) bytes", report)
    if not copied:
        raise RuntimeError(f"dd said: {report!r}")
    return int(copied.group(1)) / 1e6 / seconds


def pty_relay_probe(setup):
    """The bare relay (bench/pty_relay_probe.cpp): the pty read in blocking
    8 KiB reads, each read sent over loopback TCP to a second process that
    writes it to a pipe read here; what any remote shell has to do at the
    least, without encryption or framing."""
    start = time.perf_counter()
    p = subprocess.Popen([RELAY, setup.file], stdout=subprocess.PIPE)
    total, _ = drain(p.stdout.fileno())
    if p.wait() != 0:
        raise RuntimeError(f"vondik_pty_relay failed with status {p.returncode}")
    return total / 1e6 / (time.perf_counter() - start)


METRICS = [
    ("bulk", "bulk output, MB/s", True),
    ("bulk_raw", "bulk output after stty raw -echo, MB/s", True),
    ("cpu", "CPU s per MB (server side with the shell, + client)", False),
    ("rtt_p50", "keystroke echo p50, µs", False),
    ("rtt_p99", "keystroke echo p99, µs", False),
    ("first", "start to first output, ms", False),
]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    setup = Setup()
    results = {s: {m: [] for m, _, _ in METRICS} for s in SYSTEMS}
    probe = []
    probe_blocking = []
    relay = []
    try:
        for r in range(rounds):
            probe.append(pty_probe(setup))
            probe_blocking.append(pty_probe_blocking(setup))
            relay.append(pty_relay_probe(setup))
            # Each system starts a round as often as the others.
            order = SYSTEMS[r % len(SYSTEMS):] + SYSTEMS[:r % len(SYSTEMS)]
            for system in order:
                mbps, cpu = bulk(setup, system, raw=False)
                results[system]["bulk"].append(mbps)
                results[system]["cpu"].append(cpu)
                results[system]["bulk_raw"].append(bulk(setup, system, raw=True)[0])
                p50, p99 = echo_rtt(setup, system)
                results[system]["rtt_p50"].append(p50)
                results[system]["rtt_p99"].append(p99)
                results[system]["first"].append(first_output(setup, system))
                print(f"round {r + 1} {system}: " +
                      ", ".join(f"{m}={results[system][m][-1]:.4g}" for m, _, _ in METRICS), file=sys.stderr)
    finally:
        setup.close()

    med = {s: {m: percentile(v, 0.5) for m, v in results[s].items()} for s in results}
    ceiling = percentile(probe, 0.5)
    lines = [f"Machine: {os.cpu_count()} cores, {os.uname().release}, {time.strftime('%Y-%m-%d')}; "
             f"{rounds} interleaved rounds, medians; file {FILE_MB} MB; "
             + (f"baseline: {BASELINE} {' '.join(BASELINE_ARGS)}; " if BASELINE else "") +
             f"{subprocess.run(['ssh', '-V'], capture_output=True, text=True).stderr.strip()}",
             "",
             "| metric | vondik | ssh | vondik / ssh |",
             "|---|---:|---:|---:|"]
    if BASELINE:
        lines[-2] = "| metric | vondik | ssh | vondik / ssh | baseline | baseline / ssh | vondik / baseline |"
        lines[-1] = "|---|---:|---:|---:|---:|---:|---:|"
    for m, label, _ in METRICS:
        v, s = med["vondik"][m], med["ssh"][m]
        line = f"| {label} | {v:.4g} | {s:.4g} | {v / s:.2f} |"
        if BASELINE:
            b = med["baseline"][m]
            line += f" {b:.4g} | {b / s:.2f} | {v / b:.2f} |"
        lines.append(line)
    lines.append(f"| bare pty, spinning reader (ceiling), MB/s | {ceiling:.4g} | | vondik bulk at "
                 f"{100 * med['vondik']['bulk'] / ceiling:.0f}% of it |")
    blocking = percentile(probe_blocking, 0.5)
    lines.append(f"| bare pty, blocking 8 KiB reads, MB/s | {blocking:.4g} | | vondik bulk at "
                 f"{100 * med['vondik']['bulk'] / blocking:.0f}% of it |")
    bare_relay = percentile(relay, 0.5)
    lines.append(f"| bare relay over loopback TCP, no encryption, MB/s | {bare_relay:.4g} | | vondik bulk at "
                 f"{100 * med['vondik']['bulk'] / bare_relay:.0f}% of it |")
    table = "\n".join(lines) + "\n"
    os.makedirs(f"{ROOT}/bench/results", exist_ok=True)
    with open(f"{ROOT}/bench/results/compare-ssh.md", "w") as f:
        f.write(table)
    print(table)
    plot(med)


def plot(med):
    """One panel per metric, vondik beside ssh, drawn by gnuplot."""
    data = f"{ROOT}/bench/results/compare-ssh.dat"
    with open(data, "w") as f:
        for i, (m, label, _) in enumerate(METRICS):
            f.write(f'{i} "{label}" {med["vondik"][m]} {med["ssh"][m]}\n')
    panels = [pair_panel(label, data, i) for i, (_, label, _) in enumerate(METRICS)]
    draw(f"{ROOT}/bench/results/compare-ssh.png", 1500, 300, 1, len(METRICS), panels, data)


def pair_panel(title, data, row, font=9):
    """gnuplot for one panel: vondik beside ssh, from line `row` of `data`
    (lines of: index, "label", vondik's figure, ssh's)."""
    return (f'set title "{title}" font ",{font}"; set xrange [-0.5:1.5]; set yrange [0:*]; unset key; '
            f'set xtics ("vondik" 0, "ssh" 1); set style fill solid 0.8; set boxwidth 0.6; '
            f'plot "{data}" every ::{row}::{row} using (0):3 with boxes lc rgb "#33aa77", '
            f'"" every ::{row}::{row} using (1):4 with boxes lc rgb "#999999"')


def draw(png, width, height, rows, columns, panels, data):
    """The panels in a grid, drawn by gnuplot into `png`; `data` is removed."""
    script = (f'set terminal pngcairo size {width},{height}; set output "{png}"; '
              f'set multiplot layout {rows},{columns}; ' + "; ".join(panels) + "; unset multiplot")
    try:
        subprocess.run(["gnuplot", "-e", script], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"no plot: {e}", file=sys.stderr)
    os.remove(data)


if __name__ == "__main__":
    main()
