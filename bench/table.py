#!/usr/bin/env python3
"""Every benchmark of the speed-and-memory table in one run, then the table: each row with ours beside the tools a
user would pick instead, the target and whether it is met.

Rows, and what runs them:
  downloads (bench_support's private nginx and pacing front, the clients of bench/dle_bench.py):
    2 GiB unshaped, MiB/s            ours N=16, curl, aria2c N=1/4/8/16; target >= 0.95 of the limit: the lower
                                     of the server's (curl writing to /dev/null) and one writer's
    the limit                        one writer filling the output folder in 2 MiB blocks (dd from /dev/zero),
                                     same runs; printed, with ours against it
    CPU per byte, MiB per CPU-second same runs; target >= 1.0 x curl
    peak resident memory, MiB        same runs; target <= 48
    paced 20 MiB/s per connection    512 MiB (and the 2 GiB file), N=16: rate / (N x cap); target >= 0.95
    64 KiB segments                  a 12 MiB file, unshaped, ours N=12 against aria2c N=12 (dle_bench.py's S7):
                                     time / aria2c's; target <= 3
  ZIP (build/bench/unzip_bench, build/bench/zip_limit_bench):
    one big deflated entry           ours against bsdtar, and against one core's inflate + CRC + write limit on the
                                     same archive (zip_limit_bench); target >= 0.97 of that limit
    10,000 small files               ours against bsdtar; target >= 4x bsdtar
  package workflow (bench/pdm_bench.py's scenario, one big entry, unshaped):
    overlapped / max(download, extraction); target <= 1.15; aria2c then bsdtar beside
  time to an installed product (build/bench/silent_install_bench and interactive_install_bench, run in private
  roots by the end-to-end harness; as root; the interactive one under xvfb-run when there is no display):
    silent install from the media against bsdtar -xf of its package ZIPs; target <= 1.5x
    the interactive run's download and install (from the first download state to the product installed) against
    aria2c then bsdtar of the same payload; target <= 3x

Nothing here asserts; it prints. The machine may be shared: judge by the ratios of one run.

  bench/table.py [--quick] [--runs N] [--install-runs N] [--only ROWS] [--dir FOLDER]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402
import dle_bench  # noqa: E402
import pdm_bench  # noqa: E402

MIB = bs.MIB
N = 16
CAP = 20 * MIB
ARIA_COUNTS = (1, 4, 8, 16)
GROUPS = ("download", "zip", "pdm", "install")


class Row:
    """One line of the table: what, the others' figures, ours, the target and whether it is met (None: not
    judged)."""

    def __init__(self, what, others, ours, target, met):
        self.what, self.others, self.ours, self.target, self.met = what, others, ours, target, met


ROWS = []


def add(what, others, ours, target, met):
    ROWS.append(Row(what, others, ours, target, met))


def missing(what, target, why):
    add(what, "-", f"not measured: {why}", target, None)


def section(title):
    print(f"\n===== {title} =====", flush=True)


# --- downloads -------------------------------------------------------------------------------------------------

def download_rows(options):
    section("downloads: ours against curl and aria2c (private nginx)")
    if not shutil.which("nginx"):
        for what in ("2 GiB unshaped", "the limit", "CPU per byte", "peak resident memory", "paced, share of N x cap",
                     "64 KiB segments"):
            missing(what, "-", "nginx is missing (bench/setup.sh)")
        return
    big, small = options.big_mib * MIB, options.small_mib * MIB
    bs.check_room(options.dir, big + small + big + 256 * MIB)
    with bs.Environment(options.dir) as env:
        tools = dle_bench.Tools(options.dle_get, os.path.join(env.out, "file.bin"))
        print(env.header(), flush=True)
        big_digest = env.add_random_file("big.bin", big)
        small_digest = env.add_random_file("small.bin", small)
        path = env.files["big.bin"][0]
        url = env.start_nginx().url("big.bin")
        clients = []
        if tools.ours:
            clients.append(tools.client(f"ours N={N}", tools.ours_argv(url, N), big_digest, path))
        else:
            print(f"ours: {options.dle_get} not found: our rows are skipped")
        if tools.curl:
            clients.append(tools.client("curl", tools.curl_argv(url), big_digest, path))
            clients.append(bs.Client("curl to /dev/null", [bs.curl_argv(url, "/dev/null")], warm_files=[path]))
        if tools.aria2c:
            clients += [tools.client(f"aria2c N={n}", tools.aria_argv(url, n), big_digest, path) for n in ARIA_COUNTS]
        if shutil.which("dd"):
            clients.append(tools.writer(big))
        s1 = env.run_interleaved(clients, options.runs, big)
        bs.print_summary("unshaped, straight to nginx", big, s1)
        ours, curl, server = (dle_bench.valid(s1, name) for name in (f"ours N={N}", "curl", "curl to /dev/null"))
        writer = dle_bench.valid(s1, dle_bench.WRITER)
        limit, limit_name = dle_bench.download_limit(server, writer)
        # aria2c at its best connection count by rate, for all three rows, as the table reads.
        aria = dle_bench.best(s1, "aria2c", "rate")
        aria_name = aria.name[len("aria2c "):] if aria else ""
        label = f"{big / MIB:.0f} MiB unshaped, MiB/s"
        others = (f"aria2c {aria.rate:.0f} ({aria_name}); " if aria else "aria2c -; ") + \
                 (f"curl {curl.rate:.0f}" if curl else "curl -")
        target = ">= 0.95 of the limit (the lower of the server's and one writer's)"
        if ours and limit:
            share = ours.rate / limit
            add(label, others, (f"{ours.rate:.0f}: {ours.rate / curl.rate:.2f}x curl, " if curl else
                                f"{ours.rate:.0f}: ") + f"{share:.2f} of {limit_name} {limit:.0f}",
                target, share >= 0.95)
        else:
            missing(label, target, "no good run of ours, or none of curl to /dev/null and of the writer")
        label = "the limit: the server's (curl to /dev/null) and one writer filling tmpfs in 2 MiB blocks (dd), MiB/s"
        others = (f"server {server.rate:.0f}" if server else "server -") + \
                 (f"; one writer {writer.rate:.0f}" if writer else "; one writer -")
        if ours and (server or writer):
            add(label, others, ", ".join(f"{ours.rate / s.rate:.2f} of {what}" for s, what in
                                         ((server, "the server"), (writer, "the writer")) if s), "printed", None)
        else:
            missing(label, "printed", "no good run of ours, or none of the server and of the writer")
        others = (f"aria2c {aria.per_cpu:.0f} ({aria_name}); " if aria else "aria2c -; ") + \
                 (f"curl {curl.per_cpu:.0f}" if curl else "curl -")
        if ours and curl:
            add("CPU per byte, MiB per CPU-second", others,
                f"{ours.per_cpu:.0f} ({ours.per_cpu / curl.per_cpu:.2f}x curl)", ">= 1.0x curl",
                ours.per_cpu >= 1.0 * curl.per_cpu)
        else:
            missing("CPU per byte, MiB per CPU-second", ">= 1.0x curl", "no good run of ours or of curl")
        others = (f"aria2c {aria.rss:.0f} ({aria_name}); " if aria else "aria2c -; ") + \
                 (f"curl {curl.rss:.0f}" if curl else "curl -")
        if ours:
            add("peak resident memory, MiB", others, f"{ours.rss:.0f}", "<= 48", ours.rss <= 48)
        else:
            missing("peak resident memory, MiB", "<= 48", "no good run of ours")

        paced = [("small.bin", small, small_digest)]
        if options.capped_big:
            paced.append(("big.bin", big, big_digest))
        front = env.front(rate=CAP)
        for name, size, digest in paced:
            served = env.files[name][0]
            purl = front.url(name)
            clients = []
            if tools.ours:
                clients.append(tools.client(f"ours N={N}", tools.ours_argv(purl, N), digest, served))
            if tools.aria2c:
                clients.append(tools.client(f"aria2c N={N}", tools.aria_argv(purl, N), digest, served))
            s2 = env.run_interleaved(clients, options.runs, size, front)
            bs.print_summary(f"each connection paced at {CAP // MIB} MiB/s", size, s2)
            ours, aria = dle_bench.valid(s2, f"ours N={N}"), dle_bench.valid(s2, f"aria2c N={N}")
            limit = N * CAP / MIB
            label = f"{size / MIB:.0f} MiB, each connection capped at {CAP // MIB} MiB/s, N={N}, share of N x cap"
            others = f"aria2c {aria.rate / limit:.2f}" if aria else "aria2c -"
            if ours:
                add(label, others, f"{ours.rate / limit:.2f}", ">= 0.95", ours.rate / limit >= 0.95)
            else:
                missing(label, ">= 0.95", "no good run of ours")

        digest = env.add_random_file("segments.bin", dle_bench.SMALL_FILE)
        served = env.files["segments.bin"][0]
        surl = env.start_nginx().url("segments.bin")
        n = dle_bench.SMALL_N
        clients = []
        if tools.ours:
            clients.append(tools.client(f"ours N={n}", tools.ours_argv(surl, n, segment=dle_bench.SMALL_SEGMENT),
                                        digest, served))
        if tools.aria2c:
            clients.append(tools.client(f"aria2c N={n}", tools.aria_argv(surl, n), digest, served))
        s7 = env.run_interleaved(clients, options.runs, dle_bench.SMALL_FILE)
        bs.print_summary(f"{dle_bench.SMALL_SEGMENT // 1024} KiB segments, unshaped", dle_bench.SMALL_FILE, s7)
        ours, aria = dle_bench.valid(s7, f"ours N={n}"), dle_bench.valid(s7, f"aria2c N={n}")
        label = (f"{dle_bench.SMALL_FILE / MIB:.0f} MiB in {dle_bench.SMALL_SEGMENT // 1024} KiB segments, unshaped, "
                 f"N={n}, s")
        if ours and aria:
            add(label, f"aria2c {aria.wall:.3f} (its pieces 1 MiB)",
                f"{ours.wall:.3f} = {ours.wall / aria.wall:.2f}x aria2c ({ours.requests:.0f} requests, "
                f"{ours.wall / max(ours.requests, 1) * n * 1000:.1f} ms each per connection)",
                "<= 3x aria2c", ours.wall <= 3 * aria.wall)
        else:
            missing(label, "<= 3x aria2c", "no good run of ours or of aria2c")


# --- ZIP -------------------------------------------------------------------------------------------------------

def parse_unzip_bench(text):
    """{section label: {"lines": [...], tool: median seconds}} from unzip_bench's output."""
    sections, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = sections.setdefault(line.strip(), {"lines": []})
            continue
        if current is None:
            continue
        current["lines"].append(line.strip())
        fields = line.split()
        if len(fields) >= 2:
            try:
                current[fields[0]] = float(fields[1])
            except ValueError:
                pass
    return sections


def zip_limit(options):
    """(ours / one core's limit, a note) from build/bench/zip_limit_bench on unzip_bench's big entry."""
    program = os.path.join(bs.BUILD_BENCH, "zip_limit_bench")
    if not os.access(program, os.X_OK):
        return None, f"{program} is missing"
    done = subprocess.run([program, "--big-mib", str(options.zip_mib), "--runs", str(options.runs), "--dir",
                           options.dir], capture_output=True, text=True)
    print(done.stdout + done.stderr, end="", flush=True)
    for line in done.stdout.splitlines():
        if line.startswith("RESULT ") and "measured=1" in line:
            fields = dict(field.split("=", 1) for field in line.split()[2:])
            mib = options.zip_mib
            return float(fields["share"]), (f"limit {mib / float(fields['limit_median']):.0f} MiB/s, ours "
                                            f"{mib / float(fields['ours_median']):.0f} MiB/s")
    return None, f"zip_limit_bench measured nothing (exit {done.returncode})"


def zip_rows(options):
    section("ZIP extraction: build/bench/unzip_bench")
    program = os.path.join(bs.BUILD_BENCH, "unzip_bench")
    big_label, small_label = "ZIP, one big deflated entry", f"ZIP, {options.zip_files:,} small files"
    if not os.access(program, os.X_OK):
        missing(big_label, ">= 0.97 of one core's limit", f"{program} is missing")
        missing(small_label, ">= 4x bsdtar", f"{program} is missing")
        return
    argv = [program, "--big-mib", str(options.zip_mib), "--files", str(options.zip_files), "--runs",
            str(options.runs), "--dir", options.dir]
    done = subprocess.run(argv, capture_output=True, text=True)
    print(done.stdout + done.stderr, end="", flush=True)
    sections = parse_unzip_bench(done.stdout)
    deflated = next((v for k, v in sections.items() if k.startswith("one deflated entry")), None)
    small = next((v for k, v in sections.items() if "small files" in k), None)

    def speed(part):
        if not part or "UnzipHandler" not in part or "bsdtar" not in part:
            return None
        return part["bsdtar"] / part["UnzipHandler"]

    share, limit_line = zip_limit(options)
    value = speed(deflated)
    target = ">= 0.97 of one core's inflate + CRC + write limit"
    if value is None:
        missing(big_label, target, "unzip_bench gave no figures")
    else:
        ours = f"{value:.2f}x bsdtar; " + (f"{share:.2f} of one core's limit ({limit_line})" if share is not None
                                            else f"one core's limit not measured: {limit_line}")
        add(f"{big_label} of {options.zip_mib} MiB", f"bsdtar {deflated['bsdtar']:.3f} s", ours, target,
            None if share is None else share >= 0.97)
    value = speed(small)
    if value is None:
        missing(small_label, ">= 4x bsdtar", "unzip_bench gave no figures")
    else:
        add(small_label, f"bsdtar {small['bsdtar']:.3f} s", f"{value:.2f}x bsdtar ({small['UnzipHandler']:.3f} s)",
            ">= 4x bsdtar", value >= 4)


# --- package workflow ------------------------------------------------------------------------------------------

def pdm_rows(options):
    section("package workflow: bench/pdm_bench.py's one big entry, unshaped")
    label = "package workflow, one one-entry archive, unshaped"
    target = "<= 1.15 x max(download, extraction)"
    for tool in (pdm_bench.PDM, bs.FRONT, shutil.which("nginx"), shutil.which("aria2c"), shutil.which("bsdtar")):
        if not tool or not os.path.exists(tool):
            missing(label, target, f"{tool} is missing (bench/setup.sh)")
            return
    work = tempfile.mkdtemp(prefix="table-pdm-", dir=options.dir)
    os.chmod(work, 0o755)
    docroot = os.path.join(work, "docroot")
    os.makedirs(docroot)
    os.chmod(docroot, 0o755)
    nginx = None
    try:
        archives = pdm_bench.make_archives(docroot, options.pdm_mib, 10)
        archive = archives["one big entry"]
        nginx = bs.Nginx(work, docroot)
        results = pdm_bench.run_scenario("one big entry, unshaped", f"http://127.0.0.1:{nginx.port}", archive, work,
                                         options.runs)
    finally:
        if nginx:
            nginx.stop()
        size = os.path.getsize(os.path.join(docroot, "big.zip")) if os.path.exists(docroot) else 0
        shutil.rmtree(work, ignore_errors=True)
    label = f"package workflow, one {size / MIB:.0f} MiB one-entry archive, unshaped"
    if not all(results.get(k) for k in ("checked", "extract", "overlapped", "aria2c+bsdtar")):
        missing(label, target, "a step of pdm_bench failed")
        return
    median = {k: sorted(v)[len(v) // 2] for k, v in results.items() if v}
    ratio = median["overlapped"] / max(median["checked"], median["extract"])
    add(label, f"aria2c then bsdtar {median['aria2c+bsdtar']:.2f} s",
        f"{median['overlapped']:.2f} s = {ratio:.2f} x max(download {median['checked']:.2f} s, extraction "
        f"{median['extract']:.2f} s)", target, ratio <= 1.15)


# --- time to an installed product ------------------------------------------------------------------------------

def run_install_bench(program, runs, display):
    argv = [program, "--runs", str(runs)]
    if display and not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            return None, "no display and no xvfb-run"
        argv = ["xvfb-run", "-a"] + argv
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    result = None
    for line in process.stdout:
        print(line, end="", flush=True)
        if line.startswith("RESULT "):
            result = dict(field.split("=", 1) for field in line.split()[2:])
    process.wait()
    if result is None or result.get("measured") != "1":
        return None, f"{os.path.basename(program)} measured nothing (exit {process.returncode}; see above)"
    return {k: float(v) for k, v in result.items()}, ""


def install_rows(options):
    section("time to an installed product (private roots of the end-to-end harness)")
    silent = os.path.join(bs.BUILD_BENCH, "silent_install_bench")
    interactive = os.path.join(bs.BUILD_BENCH, "interactive_install_bench")
    label = "silent install from the media (build/esd/), private root"
    silent_target, interactive_target = "<= 1.5x bsdtar -xf", "<= 3x aria2c then bsdtar"
    if os.geteuid() != 0:
        missing(label, silent_target, "needs root")
        missing("interactive run's download and install, local services", interactive_target, "needs root")
        return
    if not os.access(silent, os.X_OK):
        missing(label, silent_target, f"{silent} is missing")
    else:
        r, why = run_install_bench(silent, options.install_runs, display=False)
        if r:
            add(label, f"bsdtar -xf of its ZIPs {r['bsdtar_median']:.3f} s (min {r['bsdtar_min']:.3f})",
                f"{r['ours_median']:.2f} s (min {r['ours_min']:.2f}) = {r['ours_median'] / r['bsdtar_median']:.1f}x "
                f"bsdtar (min/min {r['ours_min'] / r['bsdtar_min']:.1f}x)", silent_target,
                r['ours_median'] <= 1.5 * r['bsdtar_median'])
        else:
            missing(label, silent_target, why)
    label = "interactive run's download and install, local services"
    if not os.access(interactive, os.X_OK):
        missing(label, interactive_target, f"{interactive} is missing")
        return
    r, why = run_install_bench(interactive, options.install_runs, display=True)
    if r:
        add(label, f"aria2c then bsdtar {r['tools_median']:.3f} s (min {r['tools_min']:.3f})",
            f"{r['ours_median']:.2f} s from the first download state (min {r['ours_min']:.2f}) = "
            f"{r['ours_median'] / r['tools_median']:.1f}x; {r['click_median']:.2f} s from the click = "
            f"{r['click_median'] / r['tools_median']:.1f}x", interactive_target,
            r['ours_median'] <= 3 * r['tools_median'])
    else:
        missing(label, interactive_target, why)


# --- the table -------------------------------------------------------------------------------------------------

def print_table():
    section("the table")
    print("| what | the others | ours | target | met |")
    print("|---|---|---|---|---|")
    for row in ROWS:
        met = "-" if row.met is None else ("yes" if row.met else "NO")
        print(f"| {row.what} | {row.others} | {row.ours} | {row.target} | {met} |")
    print(flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and one run of each, for a check that everything runs (minutes)")
    parser.add_argument("--runs", type=int, help="rounds of each download, ZIP and package benchmark (default 3)")
    parser.add_argument("--install-runs", type=int, help="rounds of each install benchmark (default 3)")
    parser.add_argument("--big-mib", type=int, help="the unshaped download's file (default 2048)")
    parser.add_argument("--small-mib", type=int, help="the paced download's file (default 512)")
    parser.add_argument("--zip-mib", type=int, help="unzip_bench's big entry (default 512)")
    parser.add_argument("--zip-files", type=int, help="unzip_bench's small files (default 10000)")
    parser.add_argument("--pdm-mib", type=int, help="pdm_bench's big entry before compression (default 256)")
    parser.add_argument("--no-capped-big", dest="capped_big", action="store_false", default=None,
                        help="leave out the paced run of the big file")
    parser.add_argument("--only", default=",".join(GROUPS), help=f"comma-separated groups of {', '.join(GROUPS)}")
    parser.add_argument("--dir", default="/dev/shm", help="tmpfs folder for the files (default /dev/shm)")
    parser.add_argument("--dle-get", default=os.path.join(bs.BUILD_BENCH, "dle_get"), help="our download client")
    options = parser.parse_args()
    quick = options.quick
    defaults = {"runs": 1 if quick else 3, "install_runs": 1 if quick else 3, "big_mib": 128 if quick else 2048,
                "small_mib": 64 if quick else 512, "zip_mib": 64 if quick else 512,
                "zip_files": 2000 if quick else 10000, "pdm_mib": 32 if quick else 256,
                "capped_big": not quick}
    for name, value in defaults.items():
        if getattr(options, name) is None:
            setattr(options, name, value)
    wanted = set(options.only.split(","))
    unknown = wanted - set(GROUPS)
    if unknown:
        sys.exit(f"unknown groups: {', '.join(sorted(unknown))}")
    print(f"nproc {os.cpu_count()}; runs {options.runs}, install runs {options.install_runs}"
          + ("; quick sizes" if quick else ""), flush=True)
    for group, step in (("download", download_rows), ("zip", zip_rows), ("pdm", pdm_rows),
                        ("install", install_rows)):
        if group in wanted:
            step(options)
    print_table()


if __name__ == "__main__":
    main()
