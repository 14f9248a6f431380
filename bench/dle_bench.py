#!/usr/bin/env python3
"""Download benchmark: our engine's command-line client against curl and aria2c, side by side in one run.

A private nginx (own prefix in a temporary folder, stopped by its pid) serves random files from tmpfs on 127.0.0.1;
shaped scenarios go through build/bench/dle_front, a relay that paces each connection (SO_MAX_PACING_RATE),
refuses connections beyond a cap with a canned 503 and counts what it relayed. The clients run pinned to their own
cores, interleaved (order reversed every other round), the served file read before each run. Each table line gives
the median and minimum wall time, the rate, MiB per CPU second, the peak RSS, the requests nginx logged (and how
many were ranged), the 503s and the bytes through the front; then the ratios against the targets.

"Ours" is any program with the command line `dle_get [-n N] [--adaptive] -o OUT URL` (exit 0 only when the file
is complete; run again after a kill it resumes); by default build/bench/dle_get. Without it our rows are skipped.

Scenarios (c = curl's rate through the paced front, G = the 2 MiB segment, N = 16):
  S1   unshaped: ours N=16 (and N=1, and the default) vs curl vs aria2c at N=1, 4, 16; curl into /dev/null is the
       server's limit, one writer filling the output folder in 2 MiB blocks (dd) the file system's; the lower of
       the two is the limit
  S2   every connection paced at 20 MiB/s
  S2L  as S2 with S1's (big) file
  S2b  every fifth connection paced at 2 MiB/s, the others at 20 MiB/s
  S5   paced, connections beyond 4 answered with 503 and Retry-After
  S6   paced; SIGKILL once half the file passed the front, then the same command again
  S7   many small segments, unshaped: a 12 MiB file in 64 KiB segments, ours N=12 vs aria2c N=12 (its pieces are
       1 MiB at least); the time per request is what the engine adds to a package of the install

bench/setup.sh installs nginx-light, aria2 and curl and builds the programs.
"""
import argparse
import os
import shutil
import time
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402

MIB = bs.MIB
SEGMENT = 2 * MIB
PACED = 20 * MIB
SLOW = 2 * MIB
CAP = 4
N = 16
ARIA_COUNTS = (1, 4, 16)
SMALL_FILE = 12 * MIB  # S7
SMALL_SEGMENT = 64 * 1024
SMALL_N = 12
BACKLOG = 8 * MIB  # the engine's write backlog
PROGRAM = 8 * MIB  # what the client needs besides its segments and the backlog
EACH_RUN = False  # --each-run


class Tools:
    def __init__(self, dle_get, out):
        self.dle_get = dle_get
        self.out = out
        self.ours = os.access(dle_get, os.X_OK)
        self.curl = shutil.which("curl") is not None
        self.aria2c = shutil.which("aria2c") is not None
        self.leftovers = [out, out + ".mamdownload", out + ".mamdownload.mamd", out + ".aria2"]

    def ours_argv(self, url, n=None, adaptive=False, segment=None):
        argv = [self.dle_get]
        if n is not None:
            argv += ["-n", str(n)]
        if segment is not None:
            argv += ["-s", str(segment)]
        if adaptive:
            argv.append("--adaptive")
        return argv + ["-o", self.out, url]

    def curl_argv(self, url):
        return bs.curl_argv(url, self.out)

    def aria_argv(self, url, n):
        return bs.aria2c_argv(url, self.out, n)

    def client(self, name, argv, digest, served):
        return bs.Client(name, [argv], check=bs.md5_check(self.out, digest), clean=self.leftovers,
                         warm_files=[served])

    def writer(self, size):
        """One writer into the output folder: the file system's limit."""
        return bs.Client(WRITER, [bs.writer_argv(self.out, size)], clean=self.leftovers)


WRITER = "one writer (dd, 2 MiB)"


def download_limit(server, writer):
    """The lower of the server's limit and the writer's (either may be missing): (rate, what it is)."""
    limits = [(s.rate, what) for s, what in ((server, "the server's"), (writer, "one writer's")) if s]
    return min(limits) if limits else (None, "")


def best(summaries, prefix, key):
    rows = [s for name, s in summaries.items() if name.startswith(prefix) and s.valid]
    return max(rows, key=lambda s: getattr(s, key), default=None)


def valid(summaries, name):
    s = summaries.get(name)
    return s if s is not None and s.valid else None


def scenario_s1(env, tools, name, digest, size, runs):
    path = env.files[name][0]
    url = env.start_nginx().url(name)
    clients = []
    if tools.ours:
        clients += [tools.client(f"ours N={N}", tools.ours_argv(url, N), digest, path),
                    tools.client("ours N=1", tools.ours_argv(url, 1), digest, path),
                    tools.client("ours default", tools.ours_argv(url, adaptive=True), digest, path)]
    if tools.curl:
        clients.append(tools.client("curl", tools.curl_argv(url), digest, path))
        clients.append(bs.Client("curl > /dev/null", [bs.curl_null_argv(url)], warm_files=[path]))
    if tools.aria2c:
        clients += [tools.client(f"aria2c N={n}", tools.aria_argv(url, n), digest, path) for n in ARIA_COUNTS]
    if shutil.which("dd"):
        clients.append(tools.writer(size))
    s1 = env.run_interleaved(clients, runs, size, each_run=EACH_RUN)
    bs.print_summary("S1 unshaped, straight to nginx", size, s1)
    ours, curl, limit = valid(s1, f"ours N={N}"), valid(s1, "curl"), valid(s1, "curl > /dev/null")
    writer = valid(s1, WRITER)
    aria_rate, aria_cpu = best(s1, "aria2c", "rate"), best(s1, "aria2c", "per_cpu")
    if not ours:
        print("  S1 ratios: skipped, no good run of ours")
        return
    bs.print_ratio(f"S1 ours N={N} / curl (rate)", ours.rate / curl.rate if curl else None, 1.0)
    bs.print_ratio(f"S1 ours N={N} / the server's limit (curl > /dev/null) (rate)",
                   ours.rate / limit.rate if limit else None, 0.95)
    bs.print_ratio(f"S1 ours N={N} / one writer's limit ({WRITER}) (rate)",
                   ours.rate / writer.rate if writer else None, 0.95)
    rate, what = download_limit(limit, writer)
    bs.print_ratio(f"S1 ours N={N} / the limit ({what}) (rate)", ours.rate / rate if rate else None, 0.95)
    bs.print_ratio(f"S1 ours N={N} / curl (MiB per CPU-s)", ours.per_cpu / curl.per_cpu if curl else None, 1.0)
    bs.print_ratio(f"S1 ours N={N} / best aria2c ({aria_rate.name if aria_rate else '-'}) (rate)",
                   ours.rate / aria_rate.rate if aria_rate else None, 1.5)
    bs.print_ratio(f"S1 ours N={N} / best aria2c ({aria_cpu.name if aria_cpu else '-'}) (MiB per CPU-s)",
                   ours.per_cpu / aria_cpu.per_cpu if aria_cpu else None, 1.0)
    memory = (N * SEGMENT + BACKLOG + PROGRAM) / MIB
    bs.print_ratio(f"S1 peak RSS ours N={N} / (N·G + backlog + program = {memory:.0f} MiB): {ours.rss:.1f} MiB",
                   ours.rss / memory, 1.0, at_least=False)
    one = valid(s1, "ours N=1")
    if one:
        limit = one.rss + 2 * N * SEGMENT / MIB
        bs.print_ratio(f"S1 peak RSS ours N={N} / (ours N=1 + 2·N·G = {limit:.0f} MiB)", ours.rss / limit, 1.0,
                       at_least=False)
    default = valid(s1, "ours default")
    if default:
        print(f"  S1 ours default (adaptive, printed only): {default.rate:.1f} MiB/s, {default.rss:.0f} MiB RSS")


def paced_clients(tools, url, digest, path, with_curl=True):
    clients = []
    if tools.ours:
        clients.append(tools.client(f"ours N={N}", tools.ours_argv(url, N), digest, path))
    if tools.aria2c:
        clients.append(tools.client(f"aria2c N={N}", tools.aria_argv(url, N), digest, path))
    if with_curl and tools.curl:
        clients.append(tools.client("curl", tools.curl_argv(url), digest, path))
    return clients


def scenario_s2(env, tools, name, digest, size, runs, want_s2b):
    path = env.files[name][0]
    front = env.front(rate=PACED)
    s2 = env.run_interleaved(paced_clients(tools, front.url(name), digest, path), runs, size, front,
                             each_run=EACH_RUN)
    bs.print_summary(f"S2 paced {PACED // MIB} MiB/s per connection", size, s2)
    curl = valid(s2, "curl")
    c = curl.rate if curl else None
    ours = valid(s2, f"ours N={N}")
    print(f"  c (curl through the paced front) = {c:.1f} MiB/s" if c else "  c: curl did not run")
    if ours and c:
        bs.print_ratio(f"S2 ours N={N} / (N·c)", ours.rate / (N * c), 0.95)
    if not want_s2b:
        return c
    slow = env.front(rate=PACED, slow_every=5, slow_rate=SLOW)
    s2b = env.run_interleaved(paced_clients(tools, slow.url(name), digest, path, with_curl=False), runs, size, slow,
                              each_run=EACH_RUN)
    bs.print_summary(f"S2b every fifth connection {SLOW // MIB} MiB/s, the others {PACED // MIB} MiB/s", size, s2b)
    ours_b = valid(s2b, f"ours N={N}")
    if ours_b and ours and c:
        caps = sorted(s.peak_caps for s in ours_b.good)[len(ours_b.good) // 2] / MIB
        if caps > 0:
            bound = 1.1 * (ours.wall * N * c / caps + SEGMENT / SLOW)
            print(f"  S2b caps in use (peak sum of the open connections' rates, ours): {caps:.0f} MiB/s")
            bs.print_ratio(f"S2b T(ours) / 1.1·(T(S2)·N·c/Σcaps + G/slow) = {ours_b.wall:.2f} s / {bound:.2f} s",
                           ours_b.wall / bound, 1.0, at_least=False)
    aria, aria_b = valid(s2, f"aria2c N={N}"), valid(s2b, f"aria2c N={N}")
    if aria and aria_b:
        print(f"  S2b/S2 aria2c N={N} (printed): {aria_b.wall / aria.wall:.2f}"
              + (f"; ours: {ours_b.wall / ours.wall:.2f}" if ours and ours_b else ""))
    return c


def scenario_s2l(env, tools, name, digest, size, runs, c):
    """S2's pacing with the big file; c is curl's rate through the paced front from S2, else the pace itself."""
    path = env.files[name][0]
    front = env.front(rate=PACED)
    s2l = env.run_interleaved(paced_clients(tools, front.url(name), digest, path, with_curl=False), runs, size, front,
                              each_run=EACH_RUN)
    bs.print_summary(f"S2L paced {PACED // MIB} MiB/s per connection, the big file", size, s2l)
    ours = valid(s2l, f"ours N={N}")
    if c is None:
        c = PACED / MIB
        print(f"  c: S2 did not measure it; the pace, {c:.1f} MiB/s, stands in")
    if ours:
        bs.print_ratio(f"S2L ours N={N} / (N·c)", ours.rate / (N * c), 0.95)


def scenario_s5(env, tools, name, digest, size, runs):
    path = env.files[name][0]
    front = env.front(rate=PACED, cap=CAP)
    s5 = env.run_interleaved(paced_clients(tools, front.url(name), digest, path), runs, size, front,
                             each_run=EACH_RUN)
    bs.print_summary(f"S5 paced, connections beyond {CAP} answered 503 (Retry-After: 1)", size, s5)
    curl, ours, aria = valid(s5, "curl"), valid(s5, f"ours N={N}"), valid(s5, f"aria2c N={N}")
    if ours and curl:
        bs.print_ratio(f"S5 ours N={N} / ({CAP}·c)", ours.rate / (CAP * curl.rate), 0.9)
    if ours and aria:
        print(f"  S5 503s: ours {ours.refused:.0f}, aria2c {aria.refused:.0f} (printed; target ours <= 2 × aria2c: "
              + ("meets" if ours.refused <= 2 * aria.refused else "MISSES") + ")")


def scenario_s6(env, tools, name, digest, size, runs):
    path = env.files[name][0]
    front = env.front(rate=PACED)
    url = front.url(name)
    rows = []
    if tools.ours:
        rows.append((f"ours N={N}", tools.ours_argv(url, N)))
    if tools.aria2c:
        rows.append((f"aria2c N={N}", tools.aria_argv(url, N)))
    print(f"\nS6 paced; SIGKILL once half the file passed the front, then the same command: {size / MIB:.0f} MiB")
    limit = N * SEGMENT
    for run in range(runs):
        for label, argv in (rows if run % 2 == 0 else list(reversed(rows))):
            bs.remove_files(tools.leftovers)
            bs.warm([path])
            start = front.counters().get("bytes", 0)
            half = lambda: front.counters().get("bytes", 0) - start >= size // 2  # noqa: E731
            first = bs.run_measured(argv, env.client_cores, kill_when=half)
            second = bs.run_measured(argv, env.client_cores)
            time.sleep(0.03)
            total = front.counters().get("bytes", 0) - start
            right = second[0] and bs.md5_check(tools.out, digest)()
            extra = total - size
            verdict = ("meets" if right and extra <= limit else "MISSES") if label.startswith("ours") else "printed"
            print(f"  run {run + 1} {label:<14} killed {'yes' if first[5] else 'no (ended first)'}, md5 "
                  f"{'right' if right else 'WRONG'}, bytes sent in both runs − size = {extra / MIB:.1f} MiB "
                  f"(target <= N·G = {limit / MIB:.0f} MiB): {verdict}", flush=True)
            if not second[0] and second[4]:
                print("    " + second[4].strip().splitlines()[-1])


def scenario_s7(env, tools, name, digest, size, runs):
    path = env.files[name][0]
    url = env.start_nginx().url(name)
    clients = []
    if tools.ours:
        clients.append(tools.client(f"ours N={SMALL_N}", tools.ours_argv(url, SMALL_N, segment=SMALL_SEGMENT),
                                    digest, path))
    if tools.aria2c:
        clients.append(tools.client(f"aria2c N={SMALL_N}", tools.aria_argv(url, SMALL_N), digest, path))
    s7 = env.run_interleaved(clients, runs, size, each_run=EACH_RUN)
    bs.print_summary(f"S7 {SMALL_SEGMENT // 1024} KiB segments, unshaped", size, s7)
    ours, aria = valid(s7, f"ours N={SMALL_N}"), valid(s7, f"aria2c N={SMALL_N}")
    if ours:
        requests = max(ours.requests, 1)
        print(f"  S7 ours: {ours.wall / requests * SMALL_N * 1000:.1f} ms per request per connection "
              f"({ours.requests:.0f} requests, {SMALL_N} connections)")
    if ours and aria:
        bs.print_ratio(f"S7 T(ours N={SMALL_N}) / T(aria2c N={SMALL_N})", ours.wall / aria.wall, 3.0,
                       at_least=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="rounds per scenario (default 3)")
    parser.add_argument("--big-mib", type=int, default=2048, help="S1's file (default 2048)")
    parser.add_argument("--small-mib", type=int, default=512, help="the other scenarios' file (default 512)")
    parser.add_argument("--mib", type=int, help="both files this size, for quick runs (e.g. 64)")
    parser.add_argument("--scenarios", default="S1,S2,S2b,S2L,S5,S6,S7", help="comma-separated (default all)")
    parser.add_argument("--dir", default="/dev/shm", help="tmpfs folder for the files (default /dev/shm)")
    parser.add_argument("--dle-get", default=os.path.join(bs.BUILD_BENCH, "dle_get"),
                        help="our client (default build/bench/dle_get)")
    parser.add_argument("--each-run", action="store_true", help="also a line per run (md5, requests, 503s, ...)")
    options = parser.parse_args()
    global EACH_RUN
    EACH_RUN = options.each_run
    if options.mib:
        options.big_mib = options.small_mib = options.mib
    wanted = set(options.scenarios.split(","))
    unknown = wanted - {"S1", "S2", "S2b", "S2L", "S5", "S6", "S7"}
    if unknown:
        sys.exit(f"unknown scenarios: {', '.join(sorted(unknown))}")
    if not shutil.which("nginx"):
        sys.exit("nginx is missing: run bench/setup.sh")
    big, small = options.big_mib * MIB, options.small_mib * MIB
    need_big = bool(wanted & {"S1", "S2L"})
    need_small = bool(wanted - {"S1", "S2L", "S7"})
    need_segments = "S7" in wanted
    served = (big if need_big else 0) + (small if need_small else 0) + (SMALL_FILE if need_segments else 0)
    bs.check_room(options.dir, served + max(big if need_big else 0, small if need_small else 0) + 256 * MIB)

    with bs.Environment(options.dir) as env:
        tools = Tools(options.dle_get, os.path.join(env.out, "file.bin"))
        print(env.header())
        if not tools.ours:
            print(f"ours: {options.dle_get} not found: our rows and their ratios are skipped "
                  "(bench/setup.sh builds it once the engine's entry points are in the tree)")
        for present, tool in ((tools.curl, "curl"), (tools.aria2c, "aria2c")):
            if not present:
                print(f"{tool} not found: its rows are skipped (bench/setup.sh installs it)")
        print(f"{options.runs} runs per scenario, interleaved; N = {N}, G = {SEGMENT // MIB} MiB", flush=True)
        if need_big:
            big_digest = env.add_random_file("big.bin", big)
        if need_small:
            small_digest = env.add_random_file("small.bin", small)
        if need_segments:
            segments_digest = env.add_random_file("segments.bin", SMALL_FILE)
        env.start_nginx()
        if "S1" in wanted:
            scenario_s1(env, tools, "big.bin", big_digest, big, options.runs)
        c = None
        if "S2" in wanted or "S2b" in wanted:
            c = scenario_s2(env, tools, "small.bin", small_digest, small, options.runs, "S2b" in wanted)
        if "S2L" in wanted:
            scenario_s2l(env, tools, "big.bin", big_digest, big, options.runs, c)
        if "S5" in wanted:
            scenario_s5(env, tools, "small.bin", small_digest, small, options.runs)
        if "S6" in wanted:
            scenario_s6(env, tools, "small.bin", small_digest, small, options.runs)
        if "S7" in wanted:
            scenario_s7(env, tools, "segments.bin", segments_digest, SMALL_FILE, options.runs)


if __name__ == "__main__":
    main()
