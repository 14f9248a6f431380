#!/usr/bin/env python3
"""Package benchmark: our package workflow (build/bench/pdm_bench on the download engine) against aria2c followed by
bsdtar, side by side in one run, on the download benchmark's private nginx and pacing front (bench/bench_support.py).

Archives: one big deflated entry of real binaries, and 10,000 small files; signature files with 2 MiB segments.
Each scenario (unshaped; paced so that downloading and inflating take similar times) runs, in alternating order:
ours checked (manifest, segments checked, no actions), ours unchecked (one file), ours extracting alone, ours
overlapped (unpacking while downloading), aria2c (16 connections) then bsdtar -xf. Extracted trees are checked
against the archive's CRCs outside the timing. Prints median and minimum and the ratios:
overlapped / max(checked download, extraction) (target <= 1.1), overlapped / (aria2c then bsdtar), and the check's
cost (checked / unchecked, MD5 CPU seconds per GiB). bench/setup.sh installs nginx-light, aria2 and
libarchive-tools and builds the programs.

  bench/pdm_bench.py [--runs N] [--big-mib N] [--small-files N] [--dir FOLDER]
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402  (the private nginx, the pacing front and measured runs)

ROOT = bs.ROOT
PDM = os.path.join(ROOT, "build", "bench", "pdm_bench")
MIB = 1 << 20
SEGMENT = 2 * MIB


def real_binaries(limit):
    """Bytes of installed libraries and programs, up to limit."""
    out = bytearray()
    for pattern in ("/usr/lib/x86_64-linux-gnu/*.so*", "/usr/bin/*", "/usr/lib/x86_64-linux-gnu/*/*.so*"):
        for path in sorted(glob.glob(pattern)):
            if len(out) >= limit:
                return bytes(out[:limit])
            if os.path.isfile(path) and not os.path.islink(path):
                try:
                    out += open(path, "rb").read()
                except OSError:
                    pass
    return bytes(out)


def make_archives(docroot, big_mib, small_files):
    data = real_binaries(big_mib * MIB)
    archives = {}
    big = os.path.join(docroot, "big.zip")
    with zipfile.ZipFile(big, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("payload/binaries.bin", data)
    archives["one big entry"] = big
    small = os.path.join(docroot, "small.zip")
    with zipfile.ZipFile(small, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        at = 0
        for i in range(small_files):
            size = 1024 + (i * 7919) % 7168
            z.writestr(f"tree/{i % 100:02d}/file{i:05d}.bin", data[at:at + size])
            at = (at + size) % max(1, len(data) - 8192)
    archives[f"{small_files} small files"] = small
    for path in archives.values():
        subprocess.run([PDM, "sign", path, path + ".xml", str(SEGMENT)], check=True)
        os.chmod(path, 0o644)
        os.chmod(path + ".xml", 0o644)
    return archives


def manifest(base, name, size, folder):
    text = (f"<manifest><version>1</version><asset_list><asset><asset_type>ZIP</asset_type>"
            f"<validation_data>{base}/{name}.xml</validation_data><asset_path>{base}/{name}</asset_path>"
            f"<sequence_no>1</sequence_no><asset_size>{size}</asset_size></asset></asset_list></manifest>")
    path = os.path.join(folder, f"{name}-{base.rsplit(':', 1)[1]}.manifest.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def tree_matches(archive, folder):
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if info.is_dir():
                continue
            try:
                data = open(os.path.join(folder, info.filename), "rb").read()
            except OSError:
                return False
            if zlib.crc32(data) & 0xFFFFFFFF != info.CRC:
                return False
    return True


def fresh(*folders):
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)


def summary(times):
    return statistics.median(times), min(times)


def run_scenario(label, base, archive, work, runs):
    name = os.path.basename(archive)
    size = os.path.getsize(archive)
    man = manifest(base, name, size, work)
    out, ext = os.path.join(work, "out"), os.path.join(work, "ext")
    results = {k: [] for k in ("checked", "unchecked", "extract", "overlapped", "aria2c+bsdtar")}
    cpu = {"checked": [], "unchecked": []}

    def checked():
        fresh(out)
        ok, wall, cpu_s, *_ = bs.run_measured([PDM, "checked", man, out])
        cpu["checked"].append(cpu_s)
        return ok, wall

    def unchecked():
        fresh(out)
        ok, wall, cpu_s, *_ = bs.run_measured([PDM, "get", f"{base}/{name}", out])
        cpu["unchecked"].append(cpu_s)
        return ok, wall

    def extract():
        fresh(ext)
        ok, wall, _, *_ = bs.run_measured([PDM, "extract", archive, ext])
        return ok and tree_matches(archive, ext), wall

    def overlapped():
        fresh(out, ext)
        ok, wall, _, *_ = bs.run_measured([PDM, "overlapped", man, out, ext])
        return ok and tree_matches(archive, ext), wall

    def tools():
        fresh(out, ext)
        ok1, w1, _, *_ = bs.run_measured(["aria2c", "-q", "-x16", "-s16", "-k2M", "--allow-overwrite=true",
                                                "-d", out, "-o", name, f"{base}/{name}"])
        ok2, w2, _, *_ = bs.run_measured(["bsdtar", "-xf", os.path.join(out, name), "-C", ext])
        return ok1 and ok2 and tree_matches(archive, ext), w1 + w2

    order = [("checked", checked), ("unchecked", unchecked), ("extract", extract), ("overlapped", overlapped),
             ("aria2c+bsdtar", tools)]
    for r in range(runs):
        for key, step in (order if r % 2 == 0 else list(reversed(order))):
            ok, wall = step()
            if not ok:
                print(f"  {label}: {key} failed", flush=True)
                continue
            results[key].append(wall)
    print(f"{label}: {size / MIB:.1f} MiB archive")
    for key, times in results.items():
        if times:
            med, low = summary(times)
            print(f"  {key:14s} median {med:7.3f} s  min {low:7.3f} s")
    if all(results[k] for k in results):
        m = {k: statistics.median(v) for k, v in results.items()}
        overlap_ratio = m["overlapped"] / max(m["checked"], m["extract"])
        print(f"  overlapped / max(download alone, extraction alone) = {overlap_ratio:.3f} (target <= 1.1)")
        print(f"  overlapped / (aria2c then bsdtar) = {m['overlapped'] / m['aria2c+bsdtar']:.3f}")
        print(f"  checked / unchecked = {m['checked'] / m['unchecked']:.3f}")
        md5_cpu = (statistics.median(cpu["checked"]) - statistics.median(cpu["unchecked"])) / (size / (1 << 30))
        print(f"  check's CPU cost = {md5_cpu:.2f} s per GiB")
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--big-mib", type=int, default=256)
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    for tool in (PDM, bs.FRONT, shutil.which("nginx"), shutil.which("aria2c"), shutil.which("bsdtar")):
        if not tool or not os.path.exists(tool):
            sys.exit(f"missing {tool}: run bench/setup.sh")
    work = tempfile.mkdtemp(prefix="pdm-bench-", dir=args.dir)
    os.chmod(work, 0o755)  # nginx's workers read the archives as their own user
    docroot = os.path.join(work, "docroot")
    os.makedirs(docroot)
    os.chmod(docroot, 0o755)
    nginx = None
    fronts = []
    try:
        archives = make_archives(docroot, args.big_mib, args.small_files)
        nginx = bs.Nginx(work, docroot)
        print(f"nproc {os.cpu_count()}; runs {args.runs}; segments {SEGMENT // MIB} MiB")
        for label, archive in archives.items():
            base = f"http://127.0.0.1:{nginx.port}"
            run_scenario(f"{label}, unshaped", base, archive, work, args.runs)
            # Paced: each of the 16 connections gets a share of the rate at which we inflate this archive.
            ext = os.path.join(work, "ext")
            fresh(ext)
            _, inflate, *_ = bs.run_measured([PDM, "extract", archive, ext])
            rate = max(64 * 1024, int(os.path.getsize(archive) / max(inflate, 0.01) / 16))
            front = bs.Front(work, nginx.port, rate=rate)
            fronts.append(front)
            run_scenario(f"{label}, paced at {rate * 16 / MIB:.0f} MiB/s in all", f"http://127.0.0.1:{front.port}",
                         archive, work, args.runs)
    finally:
        for front in fronts:
            front.stop()
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
