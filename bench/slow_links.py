"""vondik and OpenSSH through the same emulated slow links, interleaved;
driven by bench/slow-links.sh.

For each link, each system and each round: Ctrl-C during `yes` and during
`cat` of a large file (1.5 s into the flood) until the shell's prompt is
back, and the bytes printed after the Ctrl-C; keystroke echo p50/p99 with
the link idle and while a second session of the same system floods the same
link; bulk output as a share of the link's rate. The clients run on
pseudo-terminals this script reads as fast as it can, as a terminal would.
Each system has an emulator of its own with the same settings
(bench/link_main.cpp), whose own measurement is printed with the results.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_ssh as c  # noqa: E402

LINK = f"{c.ROOT}/build/release/bench/vondik_link"
# name, bytes per second, round trip in ms
LINKS = [
    ("1 MB/s, 50 ms", 1_000_000, 50),
    ("250 KB/s, 150 ms", 250_000, 150),
    ("10 MB/s, 20 ms", 10_000_000, 20),
]
ALL_LINKS = LINKS
# VONDIK_BENCH_LINKS=1,3 measures only those links (counted from 1).
if os.environ.get("VONDIK_BENCH_LINKS"):
    LINKS = [LINKS[int(i) - 1] for i in os.environ["VONDIK_BENCH_LINKS"].split(",")]
FLOOD_FOR = 1.5  # seconds of flood before the Ctrl-C
ECHO_SAMPLES = 30
BULK_SECONDS = 6


class Link:
    """One emulator in front of a server's port."""

    def __init__(self, to_port, rate, rtt_ms):
        self.p = subprocess.Popen([LINK, "--to-port", str(to_port), "--rate", str(rate), "--rtt", str(rtt_ms)],
                                  stdout=subprocess.PIPE, text=True)
        self.port = int(self.p.stdout.readline())
        self.description = self.p.stdout.readline().strip()

    def stop(self):
        """Its own measurement of what it did."""
        self.p.send_signal(signal.SIGINT)
        out, _ = self.p.communicate(timeout=10)
        return out.strip()


class Nginx:
    """nginx terminating TLS in front of vondik's server, with a test CA of
    its own: the proxy a company puts before its servers. Through it, the
    client is given the CA (--ca-file)."""

    def __init__(self, server_port):
        self.dir = tempfile.mkdtemp(prefix="vondik-nginx-")
        os.chmod(self.dir, 0o755)
        d = self.dir

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=vondik bench CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
        with open(f"{d}/ext.cnf", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext.cnf", "-out", f"{d}/server.pem")
        for name in ("server.pem", "server.key"):
            os.chmod(f"{d}/{name}", 0o644)
        self.ca = f"{d}/ca.pem"
        self.port = c.free_port()
        # nginx's defaults otherwise: its proxy buffers, its TLS records.
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{}}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    location / {{
      proxy_pass http://127.0.0.1:{server_port};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 1h;
    }}
  }}
}}
""")
        self.p = subprocess.Popen(["/usr/sbin/nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        c.wait_port(self.port)

    def stop(self):
        self.p.terminate()
        self.p.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """A client on a terminal, read by a thread of its own as fast as the
    output comes, which counts the bytes and looks for the prompt."""

    def __init__(self, setup, system, port):
        argv, env = setup.client(system, port)
        self.p, self.master = c.start_on_pty(argv, env, stdout_pipe=False)
        self.lock = threading.Condition()
        self.total = 0
        self.tail = b""
        self.prompts = 0  # prompts seen so far
        self.echoes = 0   # "x" seen so far
        self.ended = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.wait(lambda: self.prompts >= 1, 30)

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 1 << 16)
            except OSError:
                chunk = b""
            with self.lock:
                if not chunk:
                    self.ended = True
                    self.lock.notify_all()
                    return
                self.total += len(chunk)
                joined = self.tail + chunk
                self.prompts += sum(joined.count(p) for p in c.PROMPT) - sum(self.tail.count(p) for p in c.PROMPT)
                self.echoes += chunk.count(b"x")
                self.tail = joined[-8:]
                self.lock.notify_all()

    def wait(self, predicate, limit):
        with self.lock:
            if not self.lock.wait_for(lambda: predicate() or self.ended, limit):
                raise RuntimeError("timed out")
            if self.ended and not predicate():
                raise RuntimeError("the session ended")

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        self.write(b"\x03")
        time.sleep(0.2)
        self.write(b"\x15exit\n")
        self.p.wait(30)
        self.thread.join(5)
        os.close(self.master)


def interrupt(setup, system, port, command):
    """Ctrl-C 1.5 s into the flood until the prompt: seconds, bytes after."""
    s = Session(setup, system, port)
    try:
        prompts = s.prompts
        s.write(command.encode() + b"\n")
        s.wait(lambda: s.total > 4096, 30)
        time.sleep(FLOOD_FOR)
        with s.lock:
            before = s.total
        start = time.perf_counter()
        s.write(b"\x03")
        s.wait(lambda: s.prompts > prompts, 120)
        seconds = time.perf_counter() - start
        with s.lock:
            after = s.total - before
    finally:
        s.close()
    return seconds, after


def echo(setup, system, port, flood_port=None):
    """Keystroke echo p50/p99 in ms; with `flood_port`, while a second
    session through the same link runs `yes`."""
    flood = None
    if flood_port is not None:
        flood = Session(setup, system, flood_port)
        flood.write(b"yes\n")
        flood.wait(lambda: flood.total > 65536, 30)
        time.sleep(FLOOD_FOR)
    s = Session(setup, system, port)
    samples = []
    try:
        with s.lock:
            seen = s.echoes
        for i in range(ECHO_SAMPLES):
            start = time.perf_counter()
            s.write(b"x")
            s.wait(lambda: s.echoes > seen + i, 30)
            samples.append((time.perf_counter() - start) * 1e3)
    finally:
        s.close()
        if flood:
            flood.close()
    return c.percentile(samples, 0.5), c.percentile(samples, 0.99)


def bulk(setup, system, port, rate):
    """Output as a share of the link's rate: `head -c N` of the file to a
    pipe, timed from the first byte of it to the last."""
    n = min(rate * BULK_SECONDS // 100 * 100, setup.file_bytes)
    argv, env = setup.client(system, port)
    p, master = c.start_on_pty(argv, env, stdout_pipe=True)
    out = p.stdout
    c.read_until(out, c.PROMPT, 30)
    expected = n + n // 100  # each line's newline becomes CR LF
    os.write(master, f"head -c {n} {setup.file}; exit\n".encode())
    total, first, last = 0, None, None
    give_up = time.perf_counter() + 5 * BULK_SECONDS + 30
    while True:
        r, _, _ = select.select([out], [], [], 5)
        if time.perf_counter() > give_up:
            # Far slower than the link: reported as nothing (nan), and the
            # client ended.
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            os.close(out)
            os.close(master)
            return float("nan")
        if not r:
            continue
        chunk = os.read(out, 1 << 20)
        if not chunk:
            break
        if first is None:
            first = time.perf_counter()
        total += len(chunk)
        if last is None and total >= expected:
            last = time.perf_counter()
    p.wait(30)
    os.close(out)
    os.close(master)
    if last is None:
        raise RuntimeError(f"{system}: {total} bytes of output, {expected} expected")
    return expected / (last - first) / rate


METRICS = [
    ("yes_s", "Ctrl-C during `yes` until the prompt, s"),
    ("yes_bytes", "output after that Ctrl-C, KB"),
    ("cat_s", "Ctrl-C during `cat` until the prompt, s"),
    ("cat_bytes", "output after that Ctrl-C, KB"),
    ("echo_p50", "echo p50 idle, ms"),
    ("echo_p99", "echo p99 idle, ms"),
    ("flood_p50", "echo p50 while another session floods, ms"),
    ("flood_p99", "echo p99 while another session floods, ms"),
    ("bulk", "bulk output, share of the link's rate"),
]


class ThroughNginx:
    """The setup, with one more system: "vondik+nginx", vondik's client
    through the link to nginx, which terminates TLS in front of vondik's
    server (the link between the user and the company's proxy)."""

    def __init__(self, setup, nginx):
        self.setup = setup
        self.nginx = nginx

    def client(self, system, port=None):
        if system != "vondik+nginx":
            return self.setup.client(system, port)
        argv, env = self.setup.client("vondik", port)
        return [argv[0], "--url", f"wss://localhost:{port}/", "--ca-file", self.nginx.ca], env

    def __getattr__(self, name):
        return getattr(self.setup, name)


def target_port(setup, system):
    if system == "ssh":
        return setup.ssh_port
    if system == "vondik+nginx":
        return setup.nginx.port
    return setup.ports["vondik"]


def measure(setup, system, link, rounds_results):
    name, rate, rtt = link
    target = target_port(setup, system)
    emulator = Link(target, rate, rtt)
    try:
        r = rounds_results
        t, b = interrupt(setup, system, emulator.port, "yes")
        r["yes_s"].append(t)
        r["yes_bytes"].append(b / 1e3)
        t, b = interrupt(setup, system, emulator.port, f"cat {setup.file}")
        r["cat_s"].append(t)
        r["cat_bytes"].append(b / 1e3)
        p50, p99 = echo(setup, system, emulator.port)
        r["echo_p50"].append(p50)
        r["echo_p99"].append(p99)
        p50, p99 = echo(setup, system, emulator.port, flood_port=emulator.port)
        r["flood_p50"].append(p50)
        r["flood_p99"].append(p99)
        r["bulk"].append(bulk(setup, system, emulator.port, rate))
    finally:
        stats = emulator.stop()
    return emulator.description, stats


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    setup = c.Setup()
    lines = [f"Machine: {os.cpu_count()} cores, {os.uname().release}, {time.strftime('%Y-%m-%d')}; "
             f"{rounds} interleaved rounds per link, medians; "
             f"{subprocess.run(['ssh', '-V'], capture_output=True, text=True).stderr.strip()}", ""]
    emulator_lines = []
    medians = []  # (link name, {system: {metric: median}})
    try:
        for link in LINKS:
            results = {s: {m: [] for m, _ in METRICS} for s in ("vondik", "ssh")}
            for r in range(rounds):
                for system in (("vondik", "ssh") if r % 2 == 0 else ("ssh", "vondik")):
                    description, stats = measure(setup, system, link, results[system])
                    emulator_lines.append(f"- {link[0]}, {system}, round {r + 1}: {description}; "
                                          + stats.replace("\n", "; "))
                    print(f"{link[0]} round {r + 1} {system}: " +
                          ", ".join(f"{m}={results[system][m][-1]:.4g}" for m, _ in METRICS), file=sys.stderr)
            med = {s: {m: c.percentile(v, 0.5) for m, v in results[s].items()} for s in results}
            medians.append((link[0], med))
            lines += [f"### {link[0]}", "", "| figure | vondik | ssh | vondik / ssh |", "|---|---:|---:|---:|"]
            for m, label in METRICS:
                v, s = med["vondik"][m], med["ssh"][m]
                lines.append(f"| {label} | {v:.3g} | {s:.3g} | {v / s if s else float('nan'):.2f} |")
            lines.append("")
        if not os.environ.get("VONDIK_BENCH_NO_NGINX"):
            try:
                lines += through_nginx(setup, rounds, emulator_lines, medians)
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                # The tables above stand without it.
                lines += [f"Through nginx: not measured ({e}).", ""]
    finally:
        setup.close()
    lines += ["The emulator's own measurement, each run:", ""] + emulator_lines
    table = "\n".join(lines) + "\n"
    os.makedirs(f"{c.ROOT}/bench/results", exist_ok=True)
    with open(f"{c.ROOT}/bench/results/slow-links.md", "w") as f:
        f.write(table)
    print(table)
    plot(medians)


def through_nginx(setup, rounds, emulator_lines, medians):
    """The first link once more, with nginx terminating TLS between it and
    vondik's server, interleaved with vondik direct; ssh's figures are
    those of the first link's table, when it was measured."""
    link = ALL_LINKS[0]
    nginx = Nginx(setup.ports["vondik"])
    systems = ("vondik+nginx", "vondik")
    try:
        wrapped = ThroughNginx(setup, nginx)
        results = {s: {m: [] for m, _ in METRICS} for s in systems}
        for r in range(rounds):
            for system in (systems if r % 2 == 0 else systems[::-1]):
                description, stats = measure(wrapped, system, link, results[system])
                emulator_lines.append(f"- {link[0]} through nginx, {system}, round {r + 1}: {description}; "
                                      + stats.replace("\n", "; "))
                print(f"{link[0]} via nginx round {r + 1} {system}: " +
                      ", ".join(f"{m}={results[system][m][-1]:.4g}" for m, _ in METRICS), file=sys.stderr)
    finally:
        nginx.stop()
    med = {s: {m: c.percentile(v, 0.5) for m, v in results[s].items()} for s in results}
    ssh = next((m for name, m in medians if name == link[0]), None)
    lines = [f"### {link[0]}, through nginx terminating TLS in front of the server", "",
             "| figure | vondik through nginx | vondik direct | ssh (above) | through nginx / ssh |",
             "|---|---:|---:|---:|---:|"]
    for m, label in METRICS:
        v, d = med["vondik+nginx"][m], med["vondik"][m]
        sv = ssh["ssh"][m] if ssh else float("nan")
        lines.append(f"| {label} | {v:.3g} | {d:.3g} | {sv:.3g} | {v / sv if sv else float('nan'):.2f} |")
    return lines + [""]


# The figures drawn, one row of panels per link.
PLOTTED = ["yes_s", "cat_s", "flood_p50", "bulk"]


def plot(medians):
    """vondik beside ssh for each link and plotted figure, drawn by gnuplot
    into bench/results/slow-links.png."""
    labels = dict(METRICS)
    data = f"{c.ROOT}/bench/results/slow-links.dat"
    panels = []
    with open(data, "w") as f:
        i = 0
        for name, med in medians:
            for m in PLOTTED:
                f.write(f'{i} "{m}" {med["vondik"][m]} {med["ssh"][m]}\n')
                panels.append(c.pair_panel(f'{name}: {labels[m].replace("`", "")}', data, i, font=8))
                i += 1
    c.draw(f"{c.ROOT}/bench/results/slow-links.png", 1400, 300 * len(medians), len(medians), len(PLOTTED), panels,
           data)


if __name__ == "__main__":
    main()
