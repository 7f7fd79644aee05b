"""Remote commands, vondik against OpenSSH on one machine, in the same
rounds: start-up (`true`), 1 GiB through `cat`, and rsync of a 1 GiB tree of
mixed files; driven by bench/commands.sh."""
import os
import shutil
import statistics
import subprocess
import sys
import time

os.environ.setdefault("VONDIK_BENCH_MB", "1")  # compare_ssh's own bulk file is not used here
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_ssh as cs  # noqa: E402

GIB = 1 << 30
STARTS = 20  # runs of `true` per round


def tree(root):
    """1 GiB of incompressible files: one of 512 MiB, 96 of 4 MiB, 2 048 of
    64 KiB, in directories."""
    os.makedirs(f"{root}/big", exist_ok=True)
    subprocess.run(["head", "-c", str(512 << 20), "/dev/urandom"], stdout=open(f"{root}/big/one.bin", "wb"), check=True)
    for d in range(8):
        os.makedirs(f"{root}/mid/{d}", exist_ok=True)
        for i in range(12):
            subprocess.run(["head", "-c", str(4 << 20), "/dev/urandom"], stdout=open(f"{root}/mid/{d}/{i}.bin", "wb"),
                           check=True)
    chunk = os.urandom(64 << 10)
    for d in range(32):
        os.makedirs(f"{root}/small/{d}", exist_ok=True)
        for i in range(64):
            with open(f"{root}/small/{d}/{i}.bin", "wb") as f:
                f.write(chunk[i:] + chunk[:i])
    subprocess.run(["chmod", "-R", "a+rX", root], check=True)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    setup = cs.Setup()
    try:
        hosts = f"{setup.dir}/hosts.toml"
        with open(hosts, "w") as f:
            f.write(f'[bench]\nurl = "ws://127.0.0.1:{setup.ports["vondik"]}/"\n')
        os.chmod(hosts, 0o600)
        env = dict(os.environ, VONDIK_PASSWORD=cs.PASSWORD, VONDIK_HOSTS_FILE=hosts)
        client = cs.program("vondik", "client")
        ssh = ["ssh", "-p", str(setup.ssh_port), "-i", f"{setup.dir}/user", "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes"]
        remote = {"vondik": "bench", "ssh": f"{cs.USER}@127.0.0.1"}
        transport = {"vondik": [client], "ssh": ssh}
        src = f"{setup.dir}/tree"
        tree(src)
        home = os.path.expanduser(f"~{cs.USER}")
        dst = {"vondik": f"{setup.dir}/dst-vondik", "ssh": f"{home}/dst-ssh"}

        results = {s: {"start_ms": [], "cat_mb_s": [], "rsync_mb_s": []} for s in ("vondik", "ssh")}
        for r in range(rounds):
            order = ("vondik", "ssh") if r % 2 == 0 else ("ssh", "vondik")
            for system in order:
                argv = transport[system] + [remote[system]]
                times = []
                for _ in range(STARTS):
                    t = time.perf_counter()
                    subprocess.run(argv + ["true"], env=env, stdin=subprocess.DEVNULL, check=True)
                    times.append(time.perf_counter() - t)
                results[system]["start_ms"].append(statistics.median(times) * 1000)

                t = time.perf_counter()
                subprocess.run(f"head -c {GIB} /dev/zero | {' '.join(argv)} cat > /dev/null", shell=True, env=env,
                               check=True)
                results[system]["cat_mb_s"].append(GIB / 1e6 / (time.perf_counter() - t))

                shutil.rmtree(dst[system], ignore_errors=True)
                t = time.perf_counter()
                subprocess.run(["rsync", "-a", "-e", " ".join(transport[system]), f"{src}/",
                                f"{remote[system]}:{dst[system]}/"], env=env, stdin=subprocess.DEVNULL, check=True)
                results[system]["rsync_mb_s"].append(GIB / 1e6 / (time.perf_counter() - t))
                print(f"round {r + 1} {system}: " +
                      " ".join(f"{k}={v[-1]:.1f}" for k, v in results[system].items()), file=sys.stderr)
        med = {s: {k: statistics.median(v) for k, v in m.items()} for s, m in results.items()}
        out = f"{cs.ROOT}/bench/results/commands.md"
        with open(out, "w") as f:
            f.write(f"Machine: {os.cpu_count()} cores, {os.uname().release}, {time.strftime('%Y-%m-%d', time.gmtime())}; "
                    f"{rounds} rounds, the two taking turns to go first; medians\n\n")
            f.write("| measure | vondik | ssh | vondik / ssh |\n|---|---:|---:|---:|\n")
            rows = (("`HOST true`, wall time, ms (median of 20 a round)", "start_ms"),
                    ("1 GiB through `cat`, MB/s", "cat_mb_s"),
                    ("rsync of a 1 GiB tree (1 + 96 + 2 048 files), MB/s", "rsync_mb_s"))
            for label, key in rows:
                v, s = med["vondik"][key], med["ssh"][key]
                f.write(f"| {label} | {v:.1f} | {s:.1f} | {v / s:.2f} |\n")
        print(open(out).read())
    finally:
        setup.close()


if __name__ == "__main__":
    main()
