"""Shared pieces of the download benchmarks: a private nginx on 127.0.0.1, the pacing and counting front
(build/bench/dle_front), random files in tmpfs, pinned and measured client runs, interleaved rounds and the
summary lines. The engine benchmark (bench/dle_bench.py) and the package benchmark import this module:

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_support as bs

    with bs.Environment(folder="/dev/shm") as env:
        digest = env.add_file("pkg.zip", prepared_zip)  # or env.add_random_file(name, size)
        size = env.files["pkg.zip"][1]
        front = env.front(rate=20 * bs.MIB)              # or env.start_nginx() for unshaped runs
        url, out, tree = front.url("pkg.zip"), os.path.join(env.out, "pkg.zip"), os.path.join(env.out, "tree")
        clients = [bs.Client("curl", [bs.curl_argv(url, out)], check=bs.md5_check(out, digest), clean=[out]),
                   bs.Client("aria2c then bsdtar", [bs.aria2c_argv(url, out, 12), ["mkdir", "-p", tree],
                                                    ["bsdtar", "-xf", out, "-C", tree]], clean=[out, tree])]
        summary = env.run_interleaved(clients, runs=3, size=size, front=front)
        bs.print_summary("paced", size, summary)
        bs.print_ratio("aria2c then bsdtar / curl", summary["aria2c then bsdtar"].wall / summary["curl"].wall,
                       1.1, at_least=False)

Nothing here asserts: the benchmarks print ratios against their targets.
"""
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_BENCH = os.path.join(ROOT, "build", "bench")
FRONT = os.path.join(BUILD_BENCH, "dle_front")
MIB = 1 << 20
GIB = 1 << 30


# --- files and memory ------------------------------------------------------------------------------------------

def available_memory():
    """MemAvailable of /proc/meminfo, in bytes."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def check_room(folder, need):
    """Exits with a clear line when the folder's file system or the memory cannot hold `need` bytes."""
    stat = os.statvfs(folder)
    room = stat.f_bavail * stat.f_frsize
    memory = available_memory()
    if room < need or memory < need:
        sys.exit(f"not enough room for {need / GIB:.2f} GiB: {folder} has {room / GIB:.2f} GiB free, "
                 f"memory available {memory / GIB:.2f} GiB; choose smaller files (see --help)")


def make_random_file(path, size):
    """Writes `size` random bytes; returns their MD5 (hex)."""
    digest = hashlib.md5()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = os.urandom(min(left, 8 * MIB))
            digest.update(block)
            f.write(block)
            left -= len(block)
    os.chmod(path, 0o644)
    return digest.hexdigest()


def md5_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(8 * MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def md5_check(path, expected):
    """A client check: the output exists and has the expected MD5."""
    return lambda: os.path.isfile(path) and md5_file(path) == expected


def remove_files(paths):
    for path in paths:
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        except FileNotFoundError:
            pass


def warm(paths):
    """Reads files once so their pages are resident before a timed run."""
    for path in paths:
        with open(path, "rb") as f:
            while f.readinto(bytearray(8 * MIB)):
                pass


# --- cores -----------------------------------------------------------------------------------------------------

def core_sets():
    """Disjoint core lists for (web server, front, clients) when there are at least four cores, else all shared."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return cpus, cpus, cpus
    quarter = max(1, len(cpus) // 4)
    return cpus[:quarter], cpus[quarter:2 * quarter], cpus[2 * quarter:]


def taskset(cores, argv):
    return ["taskset", "-c", ",".join(str(c) for c in cores)] + list(argv)


# --- tools -----------------------------------------------------------------------------------------------------

def first_line(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = (done.stdout or done.stderr).strip()
    return text.splitlines()[0] if text else None


def tool_versions(extra=()):
    """One text naming the versions of nginx, curl, aria2c and any further (name, argv) pairs."""
    pairs = [("nginx", ["nginx", "-v"]), ("curl", ["curl", "--version"]), ("aria2c", ["aria2c", "--version"])]
    parts = []
    for name, argv in pairs + list(extra):
        line = first_line(argv)
        parts.append(line if line else f"{name} missing")
    return "; ".join(parts)


def curl_argv(url, out):
    return ["curl", "-s", "-f", "-o", out, url]


def curl_null_argv(url):
    """curl reading the body into /dev/null: what the server sends on one connection with no file written."""
    return ["curl", "-s", "-f", "-o", "/dev/null", url]


WRITER_BLOCK = 2 * MIB


def writer_argv(out, size):
    """One writer filling `out` with `size` bytes in 2 MiB blocks (dd from /dev/zero): what the file system takes
    from one thread writing as a downloader's writer does, with no network; the limit of a download into it."""
    return ["dd", "if=/dev/zero", f"of={out}", f"bs={WRITER_BLOCK}", f"count={size}", "iflag=count_bytes",
            "status=none"]


def aria2c_argv(url, out, connections):
    """aria2c with `connections` connections to the one server, pieces down to its 1 MiB minimum, waiting 1 s
    before a retry (it retries a 503 only with a wait), no preallocation; a control file left by a killed run is
    resumed."""
    return ["aria2c", "-q", "--allow-overwrite=true", "--auto-file-renaming=false", "--file-allocation=none",
            "--retry-wait=1", "--max-tries=0", "-x", str(connections), "-s", str(connections), "-k", "1M",
            "-d", os.path.dirname(out) or ".", "-o", os.path.basename(out), url]


# --- nginx -----------------------------------------------------------------------------------------------------

class LogEntry:
    __slots__ = ("status", "method", "uri", "range", "bytes", "connection")

    def __init__(self, line):
        # format bench: $status $request_method $uri "$http_range" $body_bytes_sent $connection
        head, quoted, tail = line.split('"')
        self.status, self.method, self.uri = head.split()
        self.range = None if quoted in ("", "-") else quoted
        sent, connection = tail.split()
        self.bytes = int(sent)
        self.connection = int(connection)


class Nginx:
    """A private nginx serving `docroot` on 127.0.0.1 (free port), own prefix under `work`, stopped by its pid."""

    def __init__(self, work, docroot, cores=None):
        self.prefix = os.path.join(work, "nginx")
        for sub in ("logs", "temp"):
            os.makedirs(os.path.join(self.prefix, sub), exist_ok=True)
        self.log = os.path.join(self.prefix, "logs", "access.log")
        self.pid_file = os.path.join(self.prefix, "nginx.pid")
        self.pid = None
        workers = max(1, len(cores)) if cores else 2
        temp = os.path.join(self.prefix, "temp")
        for attempt in range(5):
            self.port = free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"""worker_processes {workers};
pid {self.pid_file};
error_log {self.prefix}/logs/error.log;
daemon on;
events {{ worker_connections 4096; }}
http {{
  log_format bench '$status $request_method $uri "$http_range" $body_bytes_sent $connection';
  access_log {self.log} bench;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  etag on;
  server {{
    listen 127.0.0.1:{self.port};
    root {docroot};
  }}
}}
""")
            argv = ["nginx", "-p", self.prefix, "-e", os.path.join(self.prefix, "logs", "error.log"), "-c", conf]
            if cores:
                argv = taskset(cores, argv)
            if subprocess.run(argv).returncode == 0:
                for _ in range(100):
                    if os.path.exists(self.pid_file):
                        break
                    time.sleep(0.02)
                self.pid = int(open(self.pid_file).read())
                return
        raise RuntimeError("nginx did not start; see " + os.path.join(self.prefix, "logs", "error.log"))

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def log_offset(self):
        try:
            return os.path.getsize(self.log)
        except FileNotFoundError:
            return 0

    def entries_since(self, offset):
        """The requests logged after a byte offset of the access log."""
        try:
            with open(self.log) as f:
                f.seek(offset)
                return [LogEntry(line) for line in f.read().splitlines() if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if not self.pid:
            return
        try:
            os.kill(self.pid, signal.SIGQUIT)
            for _ in range(200):
                os.kill(self.pid, 0)
                time.sleep(0.02)
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.pid = None


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the front -------------------------------------------------------------------------------------------------

class Front:
    """build/bench/dle_front before a target port: pacing per connection, 503 beyond a cap, byte counters."""

    def __init__(self, work, target_port, rate=0, slow_every=0, slow_rate=0, cap=0, retry_after=1, cores=None,
                 binary=FRONT):
        if not os.access(binary, os.X_OK):
            raise FileNotFoundError(f"{binary} is missing: run bench/setup.sh")
        self.rate, self.slow_every, self.slow_rate, self.cap = rate, slow_every, slow_rate, cap
        tag = f"{len(os.listdir(work))}-{time.monotonic_ns()}"
        self.stats = os.path.join(work, f"front-{tag}.stats")
        self.output = os.path.join(work, f"front-{tag}.out")
        argv = [binary, "--listen", "0", "--target", str(target_port), "--stats", self.stats,
                "--retry-after", str(retry_after)]
        if rate:
            argv += ["--rate", str(rate)]
        if slow_every:
            argv += ["--slow-every", str(slow_every), "--slow-rate", str(slow_rate)]
        if cap:
            argv += ["--cap", str(cap)]
        if cores:
            argv = taskset(cores, argv)
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(argv, stdout=out)
        self.port = None
        for _ in range(250):
            text = open(self.output).read()
            if text.startswith("port ") and "\n" in text:
                self.port = int(text.split()[1])
                break
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        if self.port is None:
            self.stop()
            raise RuntimeError("the front did not start")

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def counters(self):
        values = {}
        try:
            with open(self.stats) as f:
                for line in f:
                    name, value = line.split()
                    values[name] = int(value)
        except (FileNotFoundError, ValueError):
            pass
        return values

    def reset_peaks(self):
        """Starts the peak counters again from the connections open now (they are maxima since the last reset)."""
        self.process.send_signal(signal.SIGUSR2)
        time.sleep(0.03)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# --- measured runs ---------------------------------------------------------------------------------------------

class Sample:
    """One measured run of a client: wall and CPU seconds, peak RSS (MiB), success, and the server-side counts."""

    def __init__(self):
        self.ok = False
        self.completed = False  # every command exited 0
        self.wall = 0.0
        self.cpu = 0.0
        self.rss = 0.0
        self.requests = 0
        self.ranged = 0
        self.statuses = {}
        self.refused = 0
        self.front_bytes = 0
        self.peak_caps = 0
        self.peak_open = 0
        self.error = ""
        self.killed = False

    def verdict(self):
        return "md5 right" if self.ok else ("output WRONG" if self.completed else "did not complete")


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError, ValueError):
        return []


def run_measured(argv, cores=None, kill_when=None, timeout=None):
    """Runs one command pinned to `cores`; returns (exit ok, wall s, cpu s, peak RSS MiB, stderr tail, killed).

    CPU time and peak RSS come from GNU time, which forks the command from its own small process: a child
    forked from this interpreter would count the interpreter's resident pages in its peak. kill_when, when given,
    is polled every 5 ms and a true answer SIGKILLs the command."""
    if cores:
        argv = taskset(cores, argv)
    report = tempfile.NamedTemporaryFile(prefix="bench-time-", delete=False)
    report.close()
    start = time.monotonic()
    process = subprocess.Popen(["/usr/bin/time", "-q", "-o", report.name, "-f", "%x %U %S %M"] + list(argv),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    killed = False
    deadline = None if timeout is None else start + timeout
    # The error pipe is drained at the end: the tools write little there.
    while kill_when is not None or deadline is not None:
        if process.poll() is not None:
            break
        if (kill_when is not None and kill_when()) or (deadline is not None and time.monotonic() > deadline):
            for child in _children(process.pid):
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            killed = True
            break
        time.sleep(0.005)
    process.wait()
    wall = time.monotonic() - start
    error = process.stderr.read().decode(errors="replace")[-800:]
    process.stderr.close()
    with open(report.name) as f:
        fields = f.read().split()
    os.remove(report.name)
    try:
        # With -q, a command ended by a signal still gets its line, its exit status then reads as the signal's.
        status, user, system, rss_kib = int(fields[-4]), float(fields[-3]), float(fields[-2]), int(fields[-1])
    except (IndexError, ValueError):
        status, user, system, rss_kib = -1, 0.0, 0.0, 0
    ok = not killed and process.returncode == 0 and status == 0
    return ok, wall, user + system, rss_kib / 1024.0, error, killed


class Client:
    """A named client: one or more commands run one after the other and measured together (wall and CPU summed,
    RSS the peak), a check of the result made outside the timing, files removed before each run, files read
    before each run (warm)."""

    def __init__(self, name, commands, check=None, clean=(), warm_files=(), kill_when=None):
        self.name = name
        self.commands = commands
        self.check = check
        self.clean = list(clean)
        self.warm_files = list(warm_files)
        self.kill_when = kill_when


def measure(client, cores=None, nginx=None, front=None, timeout=None):
    remove_files(client.clean)
    warm(client.warm_files)
    sample = Sample()
    offset = nginx.log_offset() if nginx else 0
    if front:
        front.reset_peaks()
    before = front.counters() if front else {}
    sample.completed = True
    for argv in client.commands:
        ok, wall, cpu, rss, error, killed = run_measured(argv, cores, client.kill_when, timeout)
        sample.wall += wall
        sample.cpu += cpu
        sample.rss = max(sample.rss, rss)
        sample.killed = sample.killed or killed
        if not ok:
            sample.completed = False
            sample.error = error.strip()
            break
    if nginx:
        time.sleep(0.05)  # nginx logs a request when it ends; the last one may trail the client's exit
        entries = nginx.entries_since(offset)
        sample.requests = len(entries)
        sample.ranged = sum(1 for e in entries if e.range)
        for e in entries:
            sample.statuses[e.status] = sample.statuses.get(e.status, 0) + 1
    if front:
        time.sleep(0.03)  # the front writes its counters every 10 ms
        after = front.counters()
        sample.refused = after.get("refused", 0) - before.get("refused", 0)
        sample.front_bytes = after.get("bytes", 0) - before.get("bytes", 0)
        sample.peak_caps = after.get("peak_caps", 0)
        sample.peak_open = after.get("peak_open", 0)
    sample.ok = sample.completed and (client.check is None or client.check())
    return sample


class Summary:
    """Median and minimum over a client's good runs."""

    def __init__(self, name, samples, size):
        self.name = name
        self.samples = samples
        self.good = [s for s in samples if s.ok]
        self.size = size
        if not self.good:
            return
        self.wall = statistics.median(s.wall for s in self.good)
        self.wall_min = min(s.wall for s in self.good)
        self.rate = size / MIB / self.wall  # MiB/s
        self.per_cpu = size / MIB / max(statistics.median(s.cpu for s in self.good), 1e-3)  # MiB per CPU second
        self.cpu = statistics.median(s.cpu for s in self.good)
        self.rss = max(s.rss for s in self.good)
        self.requests = statistics.median(s.requests for s in self.good)
        self.ranged = statistics.median(s.ranged for s in self.good)
        self.refused = statistics.median(s.refused for s in self.good)
        self.front_bytes = statistics.median(s.front_bytes for s in self.good)

    @property
    def valid(self):
        return bool(self.good)


class Environment:
    """The work folder in tmpfs with its docroot, the private nginx and any fronts; torn down on exit."""

    def __init__(self, folder="/dev/shm", cores=None):
        self.folder = folder
        self.server_cores, self.front_cores, self.client_cores = cores or core_sets()
        self.work = None
        self.nginx = None
        self.fronts = []
        self.files = {}

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="dl-bench-", dir=self.folder)
        os.chmod(self.work, 0o755)
        self.docroot = os.path.join(self.work, "www")
        os.makedirs(self.docroot, mode=0o755)
        self.out = os.path.join(self.work, "out")
        os.makedirs(self.out)
        return self

    def __exit__(self, *exc):
        for front in self.fronts:
            front.stop()
        if self.nginx:
            self.nginx.stop()
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def add_random_file(self, name, size):
        """A random file served as /name; returns its MD5."""
        path = os.path.join(self.docroot, name)
        self.files[name] = (path, size, make_random_file(path, size))
        return self.files[name][2]

    def add_file(self, name, source):
        """Copies a prepared file into the docroot; returns its MD5."""
        path = os.path.join(self.docroot, name)
        shutil.copyfile(source, path)
        os.chmod(path, 0o644)
        self.files[name] = (path, os.path.getsize(path), md5_file(path))
        return self.files[name][2]

    def start_nginx(self):
        if not self.nginx:
            self.nginx = Nginx(self.work, self.docroot, self.server_cores)
        return self.nginx

    def front(self, **shaping):
        front = Front(self.work, self.start_nginx().port, cores=self.front_cores, **shaping)
        self.fronts.append(front)
        return front

    def header(self, extra_versions=()):
        return (f"nproc {os.cpu_count()}; cores: web server {self.server_cores}, front {self.front_cores}, "
                f"clients {self.client_cores}\n{tool_versions(extra_versions)}")

    def run_interleaved(self, clients, runs, size, front=None, timeout=None, each_run=False):
        """`runs` rounds over all clients, the order reversed every other round; name -> Summary. each_run prints
        a line per run."""
        samples = {c.name: [] for c in clients}
        for round_index in range(runs):
            order = clients if round_index % 2 == 0 else list(reversed(clients))
            for client in order:
                sample = measure(client, self.client_cores, self.start_nginx(), front, timeout)
                samples[client.name].append(sample)
                if each_run:
                    print(f"  run {round_index + 1} {client.name:<22} {sample.verdict()}, "
                          f"{sample.wall:.2f} s, CPU {sample.cpu:.2f} s, RSS {sample.rss:.1f} MiB, "
                          f"{sample.requests} requests ({sample.ranged} ranged, statuses {sample.statuses}), "
                          f"503s {sample.refused}, front {sample.front_bytes / MIB:.1f} MiB", flush=True)
                if not sample.ok:
                    why = sample.error.splitlines()[-1] if sample.error else "wrong output"
                    print(f"  ({client.name}: run {round_index + 1} failed: {why})", flush=True)
        return {name: Summary(name, rows, size) for name, rows in samples.items()}


# --- printing --------------------------------------------------------------------------------------------------

def print_summary(title, size, summaries):
    print(f"\n{title}: {size / MIB:.0f} MiB", flush=True)
    print(f"  {'client':<22} {'median s':>9} {'min s':>7} {'MiB/s':>8} {'MiB/CPU-s':>10} {'RSS MiB':>8} "
          f"{'requests':>9} {'ranged':>7} {'503s':>5} {'front MiB':>10}  ok")
    for s in summaries.values():
        if not s.valid:
            print(f"  {s.name:<22} {'failed':>9}{'':>72}  0/{len(s.samples)}")
            continue
        print(f"  {s.name:<22} {s.wall:9.2f} {s.wall_min:7.2f} {s.rate:8.1f} {s.per_cpu:10.1f} {s.rss:8.1f} "
              f"{s.requests:9.0f} {s.ranged:7.0f} {s.refused:5.0f} {s.front_bytes / MIB:10.1f}  "
              f"{len(s.good)}/{len(s.samples)}", flush=True)


def print_ratio(label, value, target, at_least=True):
    """A ratio against its target: at_least (value >= target) or at most (value <= target)."""
    if value is None:
        print(f"  {label}: not measured", flush=True)
        return
    met = value >= target if at_least else value <= target
    sign = ">=" if at_least else "<="
    print(f"  {label}: {value:.3f} (target {sign} {target:.3f}) {'meets' if met else 'MISSES'}", flush=True)
