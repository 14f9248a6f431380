#!/usr/bin/env python3
"""Download benchmark: the download engine (build/bench/dle_get) against curl and aria2c, side by side in one run.

A private nginx (own prefix, stopped by its pid) serves random files from tmpfs on 127.0.0.1; shaped scenarios go
through build/bench/dle_front, a relay that paces each connection (SO_MAX_PACING_RATE), refuses connections beyond
a cap with a canned 503 and counts the bytes it relayed. Runs are interleaved; each line gives the median and the
minimum wall time, the rate, MB per CPU second, peak RSS and the requests nginx logged, then the ratios the targets
name. bench/setup.sh installs nginx-light, aria2 and curl and builds the programs.

  bench/dle_bench.py [--runs N] [--big-mib N] [--small-mib N] [--scenarios S1,S2,S2b,S5,S6] [--dir FOLDER]
"""
import argparse
import hashlib
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DLE_GET = os.path.join(ROOT, "build", "bench", "dle_get")
FRONT = os.path.join(ROOT, "build", "bench", "dle_front")
MIB = 1 << 20
SEGMENT = 2 * MIB
SHAPED_RATE = 20 * MIB
SLOW_RATE = 2 * MIB
CAP = 4
CLIENT_CPUS = None  # set in main: the upper half of the machine's cores


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(8 * MIB), b""):
            digest.update(block)
    return digest.hexdigest()


class Nginx:
    def __init__(self, work, docroot):
        self.prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(self.prefix, "logs", "access.log")
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 4;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/logs/error.log;
daemon on;
events {{ worker_connections 1024; }}
http {{
  access_log {self.log} combined;
  log_format bench '$request $status $bytes_sent';
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{self.port};
    root {docroot};
    access_log {self.prefix}/logs/bench.log bench;
  }}
}}
""")
        subprocess.run(["nginx", "-p", self.prefix, "-c", conf], check=True)
        self.pid = int(open(os.path.join(self.prefix, "nginx.pid")).read())
        self.bench_log = os.path.join(self.prefix, "logs", "bench.log")

    def requests_since(self, offset):
        """(requests, bytes sent) logged after the byte offset of the log; and the new offset."""
        time.sleep(0.2)
        try:
            with open(self.bench_log) as f:
                f.seek(offset)
                lines = f.read().splitlines()
                end = f.tell()
        except FileNotFoundError:
            return 0, 0, offset
        sent = sum(int(line.rsplit(" ", 1)[1]) for line in lines if line.strip())
        return len(lines), sent, end

    def log_offset(self):
        try:
            return os.path.getsize(self.bench_log)
        except FileNotFoundError:
            return 0

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGQUIT)
        except ProcessLookupError:
            pass


class Front:
    def __init__(self, work, target, rate=0, slow_every=0, slow_rate=0, cap=0):
        self.port = free_port()
        self.stats = os.path.join(work, f"front-{self.port}.stats")
        args = [FRONT, "--listen", str(self.port), "--target", str(target), "--stats", self.stats]
        if rate:
            args += ["--rate", str(rate)]
        if slow_every:
            args += ["--slow-every", str(slow_every), "--slow-rate", str(slow_rate)]
        if cap:
            args += ["--cap", str(cap)]
        self.process = subprocess.Popen(args)
        time.sleep(0.2)

    def counters(self):
        values = {}
        try:
            for line in open(self.stats):
                name, value = line.split()
                values[name] = int(value)
        except (FileNotFoundError, ValueError):
            pass
        return values

    def stop(self):
        self.process.terminate()
        self.process.wait()


def pin_client():
    if CLIENT_CPUS:
        os.sched_setaffinity(0, CLIENT_CPUS)


def run_measured(argv, kill_when=None):
    """Runs a client; returns (ok, wall seconds, cpu seconds, peak RSS MiB). kill_when() → SIGKILL it."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=pin_client)
    killed = False
    while kill_when is not None and process.poll() is None:
        if kill_when():
            process.send_signal(signal.SIGKILL)
            killed = True
            break
        time.sleep(0.005)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    ok = not killed and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    if not ok and not killed:
        sys.stderr.write(process.stderr.read().decode(errors="replace")[-500:])
    return ok, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def clean(out):
    for suffix in ("", ".mamdownload", ".mamdownload.mamd"):
        try:
            os.remove(out + suffix)
        except FileNotFoundError:
            pass


def tools(url, out, threads_list):
    """name → argv for each client of a scenario."""
    result = {}
    for n in threads_list:
        result[f"ours N={n}"] = [DLE_GET, "-n", str(n), "-o", out, url]
    result["ours default"] = [DLE_GET, "--adaptive", "-o", out, url]
    result["curl"] = ["curl", "-s", "-f", "-o", out, url]
    for n in (1, 4, 16):
        result[f"aria2c N={n}"] = ["aria2c", "-q", "--allow-overwrite=true", "--auto-file-renaming=false",
                                   "--file-allocation=none", "-x", str(n), "-s", str(n), "-k", "1M",
                                   "-d", os.path.dirname(out), "-o", os.path.basename(out), url]
    return result


def scenario(name, nginx, url, size, expected_md5, out, clients, runs, front=None):
    """Interleaved runs of every client; prints a table and returns name → summary."""
    samples = {client: [] for client in clients}
    for _ in range(runs):
        for client, argv in clients.items():
            clean(out)
            offset = nginx.log_offset()
            before = front.counters() if front else {}
            ok, wall, cpu, rss = run_measured(argv)
            requests, sent, _ = nginx.requests_since(offset)
            after = front.counters() if front else {}
            right = ok and os.path.exists(out) and md5(out) == expected_md5
            samples[client].append(dict(ok=right, wall=wall, cpu=cpu, rss=rss, requests=requests, sent=sent,
                                        refused=after.get("refused", 0) - before.get("refused", 0)))
    print(f"\n{name}: {size // MIB} MiB, {runs} runs")
    print(f"  {'client':<16} {'median s':>9} {'min s':>7} {'MB/s':>8} {'MB/CPU-s':>9} {'RSS MiB':>8} "
          f"{'requests':>9} {'503s':>5} ok")
    summary = {}
    for client, rows in samples.items():
        good = [r for r in rows if r["ok"]]
        if not good:
            print(f"  {client:<16} failed")
            continue
        wall = statistics.median(r["wall"] for r in good)
        rate = size / 1e6 / wall
        per_cpu = size / 1e6 / statistics.median(max(r["cpu"], 1e-3) for r in good)
        rss = max(r["rss"] for r in good)
        summary[client] = dict(wall=wall, rate=rate, per_cpu=per_cpu, rss=rss,
                               requests=statistics.median(r["requests"] for r in good),
                               refused=statistics.median(r["refused"] for r in good))
        print(f"  {client:<16} {wall:9.2f} {min(r['wall'] for r in good):7.2f} {rate:8.1f} {per_cpu:9.1f} "
              f"{rss:8.1f} {summary[client]['requests']:9.0f} {summary[client]['refused']:5.0f} "
              f"{len(good)}/{len(rows)}")
    return summary


def ratio(label, value, target):
    verdict = "meets" if value >= target else "below"
    print(f"  {label}: {value:.3f} (target {target:.3f}) {verdict}")


def curl_rate(url, out, front_bytes=64 * MIB):
    """curl's rate through the front on the first bytes of the file (MB/s)."""
    clean(out)
    ok, wall, _, _ = run_measured(["curl", "-s", "-f", "-r", f"0-{front_bytes - 1}", "-o", out, url])
    return front_bytes / 1e6 / wall if ok else 0.0


def main():
    global CLIENT_CPUS
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--big-mib", type=int, default=2048)
    parser.add_argument("--small-mib", type=int, default=512)
    parser.add_argument("--scenarios", default="S1,S2,S2b,S5,S6")
    parser.add_argument("--dir", default="/dev/shm")
    options = parser.parse_args()
    wanted = set(options.scenarios.split(","))
    for program in (DLE_GET, FRONT):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: run bench/setup.sh")
    cpus = sorted(os.sched_getaffinity(0))
    CLIENT_CPUS = set(cpus[len(cpus) // 2:]) or None
    work = tempfile.mkdtemp(prefix="dle-bench-", dir=options.dir)
    os.chmod(work, 0o755)  # nginx's workers read the files as an unprivileged user
    docroot = os.path.join(work, "www")
    os.makedirs(docroot, mode=0o755)
    nginx = None
    fronts = []
    try:
        files = {}
        for name, mib in (("big.bin", options.big_mib), ("small.bin", options.small_mib)):
            path = os.path.join(docroot, name)
            with open(path, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(MIB))
            os.chmod(path, 0o644)
            files[name] = (mib * MIB, md5(path))
        nginx = Nginx(work, docroot)
        os.sched_setaffinity(nginx.pid, set(cpus[: len(cpus) // 2]) or set(cpus))
        out = os.path.join(work, "out", "file.bin")
        os.makedirs(os.path.dirname(out))
        versions = [subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
                    for argv in (["curl", "--version"], ["aria2c", "--version"])]
        nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
        print(f"nproc {os.cpu_count()}; client cores {sorted(CLIENT_CPUS or [])}; {nginx_version}; "
              + "; ".join(versions))

        direct = f"http://127.0.0.1:{nginx.port}/"
        if "S1" in wanted:
            size, digest = files["big.bin"]
            s1 = scenario("S1 unshaped", nginx, direct + "big.bin", size, digest, out,
                          tools(direct + "big.bin", out, (1, 16)), options.runs)
            ours = s1.get("ours N=16")
            if ours:
                aria = max((v for k, v in s1.items() if k.startswith("aria2c")), key=lambda v: v["rate"],
                           default=None)
                if "curl" in s1:
                    ratio("S1 ours N=16 / curl (rate)", ours["rate"] / s1["curl"]["rate"], 1.0)
                if aria:
                    ratio("S1 ours N=16 / best aria2c (rate)", ours["rate"] / aria["rate"], 1.5)
                    ratio("S1 ours N=16 / best aria2c (MB per CPU-s)", ours["per_cpu"] / aria["per_cpu"], 1.0)
                if "ours N=1" in s1:
                    limit = s1["ours N=1"]["rss"] + 2 * 16 * SEGMENT / MIB
                    print(f"  S1 peak RSS ours N=16: {ours['rss']:.1f} MiB (limit {limit:.1f}) "
                          + ("meets" if ours["rss"] <= limit else "above"))
                if "ours default" in s1:
                    print(f"  S1 ours default (adaptive, printed only): {s1['ours default']['rate']:.1f} MB/s")

        size, digest = files["small.bin"]
        if "S2" in wanted or "S2b" in wanted:
            front = Front(work, nginx.port, rate=SHAPED_RATE)
            fronts.append(front)
            url = f"http://127.0.0.1:{front.port}/small.bin"
            c = curl_rate(url, out)
            print(f"\nc (curl through the shaped front) = {c:.1f} MB/s")
            clients = {"ours N=16": [DLE_GET, "-n", "16", "-o", out, url],
                       "aria2c N=16": tools(url, out, ())["aria2c N=16"]}
            s2 = scenario("S2 shaped 20 MiB/s per connection", nginx, url, size, digest, out, clients, options.runs,
                          front)
            if "ours N=16" in s2 and c > 0:
                ratio("S2 ours N=16 / (N·c)", s2["ours N=16"]["rate"] / (16 * c), 0.93)
            if "S2b" in wanted:
                slow = Front(work, nginx.port, rate=SHAPED_RATE, slow_every=5, slow_rate=SLOW_RATE)
                fronts.append(slow)
                url_b = f"http://127.0.0.1:{slow.port}/small.bin"
                clients_b = {"ours N=16": [DLE_GET, "-n", "16", "-o", out, url_b],
                             "aria2c N=16": tools(url_b, out, ())["aria2c N=16"]}
                s2b = scenario("S2b every fifth connection 2 MiB/s", nginx, url_b, size, digest, out, clients_b,
                               options.runs, slow)
                if "ours N=16" in s2b and "ours N=16" in s2 and c > 0:
                    caps = 16 * c * 1e6
                    connections = 16
                    slow_count = connections // 5
                    sum_caps = (connections - slow_count) * SHAPED_RATE + slow_count * SLOW_RATE
                    bound = 1.1 * (s2["ours N=16"]["wall"] * caps / sum_caps + SEGMENT / SLOW_RATE)
                    print(f"  S2b ours: {s2b['ours N=16']['wall']:.2f} s (bound {bound:.2f} s) "
                          + ("meets" if s2b["ours N=16"]["wall"] <= bound else "above"))
                if "aria2c N=16" in s2b and "aria2c N=16" in s2:
                    print(f"  S2b/S2 aria2c (printed): {s2b['aria2c N=16']['wall'] / s2['aria2c N=16']['wall']:.2f}")

        if "S5" in wanted:
            capped = Front(work, nginx.port, rate=SHAPED_RATE, cap=CAP)
            fronts.append(capped)
            url = f"http://127.0.0.1:{capped.port}/small.bin"
            c = curl_rate(url, out)
            clients = {"ours N=16": [DLE_GET, "-n", "16", "-o", out, url],
                       "aria2c N=16": tools(url, out, ())["aria2c N=16"]}
            s5 = scenario(f"S5 connections beyond {CAP} refused with 503", nginx, url, size, digest, out, clients,
                          options.runs, capped)
            if "ours N=16" in s5 and c > 0:
                ratio("S5 ours N=16 / (4·c)", s5["ours N=16"]["rate"] / (CAP * c), 0.9)
            if "ours N=16" in s5 and "aria2c N=16" in s5:
                print(f"  S5 503s ours {s5['ours N=16']['refused']:.0f}, aria2c {s5['aria2c N=16']['refused']:.0f} "
                      f"(target ours ≤ 2 × aria2c; printed)")

        if "S6" in wanted:
            counting = Front(work, nginx.port)
            fronts.append(counting)
            url = f"http://127.0.0.1:{counting.port}/small.bin"
            print(f"\nS6 kill once half the file passed the front, then the same command ({size // MIB} MiB, N=16)")
            for run in range(options.runs):
                clean(out)
                start = counting.counters().get("bytes", 0)
                argv = [DLE_GET, "-n", "16", "-o", out, url]
                run_measured(argv, kill_when=lambda: counting.counters().get("bytes", 0) - start >= size // 2)
                ok, _, _, _ = run_measured(argv)
                total = counting.counters().get("bytes", 0) - start
                right = ok and md5(out) == digest
                extra = total - size
                print(f"  run {run + 1}: md5 {'right' if right else 'WRONG'}, bytes sent − size = {extra / MIB:.1f} MiB "
                      f"(limit {16 * SEGMENT / MIB:.0f} MiB) " + ("meets" if right and extra <= 16 * SEGMENT else "above"))
    finally:
        for front in fronts:
            front.stop()
        if nginx:
            nginx.stop()
        time.sleep(0.3)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
