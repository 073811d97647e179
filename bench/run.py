#!/usr/bin/env python3
"""Benchmarks vek_packer against tar and cat on generated data sets.

Builds a Release binary, generates its data sets in a scratch folder from a fixed seed, and
times the commands side by side: alternating, one warm-up round, then the median of --runs
rounds. Prints wall-time medians, ratios and peak memory (ru_maxrss of each run), and checks
the targets:

- new archives: 20k small members at most 0.8x tar, 8 x 64 MiB at most 1.25x cat, one
  1 GiB member at most 1.3x cat;
- members not in the page cache (evicted before every run of either tool with
  POSIX_FADV_DONTNEED on each file): 20k small members at most 0.6x tar;
- replacing an archive, which waits until the new one is on disk: 8 x 64 MiB at most 1.1x
  `cat ... > out && sync out`, 20k small members at most 0.8x `tar ... && sync out.tar`;
- peak memory at most 16 MiB whatever the members' sizes; cost per member flat from 10k
  to 50k.

Exits with status 1 when a target is missed.

    python3 bench/run.py [--runs 9] [--work FOLDER] [--keep]

Without --work, the data sets go into a new folder of their own in the system's temporary
folder, removed at the end (unless --keep).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIB, MIB = 1024, 1024 * 1024
# Packing over an existing archive waits until the new one is on disk before the rename.
REPACK = "vek_packer, replacing"


def build_release():
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "vek_packer"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build-release", "vek_packer")


def small_members(folder, count, rng):
    """`count` members of 0-4 KiB in 64 sub-folders; a QOR listing with Windows names and a
    tar list naming the same files."""
    names = []
    for i in range(count):
        sub = "d%02d" % (i % 64)
        name = "%s/f%06d.bin" % (sub, i)
        path = os.path.join(folder, "game", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(rng.randbytes(rng.randint(0, 4 * KIB)))
        names.append(name)
    write_lists(folder, names)


def large_members(folder, count, size, rng):
    """`count` members of `size` bytes each, different in every MiB."""
    os.makedirs(os.path.join(folder, "game"), exist_ok=True)
    block = rng.randbytes(MIB)
    names = []
    for i in range(count):
        name = "big%d.bin" % i
        with open(os.path.join(folder, "game", name), "wb") as out:
            for j in range(size // MIB):
                out.write(bytes([i, j % 256]) + block[2:])
        names.append(name)
    write_lists(folder, names)


def write_lists(folder, names):
    with open(os.path.join(folder, "game.QOR"), "wb") as qor:
        qor.write(b"".join(n.replace("/", "\\").encode() + b"\r\n" for n in names))
    with open(os.path.join(folder, "list.txt"), "w") as tar_list:
        tar_list.write("".join("game/" + n + "\n" for n in names))


def evict(folder):
    """Drops the cached pages of every file below `folder` (no root needed)."""
    for where, _, files in os.walk(folder):
        for name in files:
            fd = os.open(os.path.join(where, name), os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


def run_once(command, folder, outputs, cold=False):
    """Wall seconds and peak MiB of one run; outputs are removed first, outside the timing,
    and with `cold` the inputs are evicted from the page cache first.
    The peak comes from /usr/bin/time, since a child forked from Python starts out with
    Python's own resident size and would report that instead."""
    for name in outputs:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            os.remove(path)
    peak_file = os.path.join(os.path.dirname(folder), "peak.txt")
    if cold:
        os.sync()  # written pages must be clean to be dropped
        evict(folder)
    with open(os.devnull, "wb") as out:
        start = time.perf_counter()
        status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                                 cwd=folder, stdout=out, stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - start
    if status != 0:
        sys.exit("%s failed with status %d" % (" ".join(command), status))
    with open(peak_file) as peak:
        return seconds, int(peak.read().split()[-1]) / 1024.0


def compare(folder, commands, runs, cold=False):
    """commands: [(label, argv, outputs)]; alternates them round by round."""
    times = {label: [] for label, *_ in commands}
    peaks = {label: 0.0 for label, *_ in commands}
    for round_number in range(runs + 1):
        for label, argv, outputs in commands:
            seconds, peak = run_once(argv, folder, outputs, cold)
            if round_number > 0:  # round 0 warms the caches
                times[label].append(seconds)
                peaks[label] = max(peaks[label], peak)
    return {label: (statistics.median(times[label]), peaks[label]) for label in times}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", help="the folder for the data sets (it is emptied first)")
    parser.add_argument("--keep", action="store_true", help="keep the generated data")
    args = parser.parse_args()
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs /usr/bin/time for peak memory (Debian: apt-get install time)")
    packer = build_release()
    if args.work:
        shutil.rmtree(args.work, ignore_errors=True)
    else:
        args.work = tempfile.mkdtemp(prefix="vek_bench_")
    rng = random.Random(20261222)
    rows, checks = [], []

    def row(case, label, median, peak, ratio_to=None):
        rows.append((case, label, median, peak, ratio_to))

    def versus(case, folder, ours, theirs, target, cold=False):
        """Times `ours` against `theirs`, each (label, argv, outputs), adds both rows and the
        check that ours takes at most `target` times theirs; returns the timings."""
        result = compare(folder, [ours, theirs], args.runs, cold)
        ratio = result[ours[0]][0] / result[theirs[0]][0]
        row(case, ours[0], *result[ours[0]], "%.2fx %s" % (ratio, theirs[0]))
        row(case, theirs[0], *result[theirs[0]])
        checks.append(("%s, %s: at most %gx %s" % (case, ours[0], target, theirs[0]),
                       ratio <= target, "%.2fx" % ratio))
        return result

    # 20,000 small members against tar on the same files and list: cached, not cached (both
    # evicted before every run), and replacing (both write over their previous output and
    # wait for the disk).
    small = os.path.join(args.work, "small20k")
    small_members(small, 20000, rng)
    tar = ["tar", "-cf", "out.tar", "-T", "list.txt"]
    case = "20k x 0-4 KiB"
    versus(case, small, ("vek_packer", [packer, "game.QOR"], ["game.VEK"]),
           ("tar -cf", tar, ["out.tar"]), 0.8)
    versus(case, small, ("vek_packer, not cached", [packer, "game.QOR"], ["game.VEK"]),
           ("tar -cf, not cached", tar, ["out.tar"]), 0.6, cold=True)
    versus(case, small, (REPACK, [packer, "game.QOR"], []),
           ("tar && sync", ["sh", "-c", " ".join(tar) + " && sync out.tar"], []), 0.8)
    shutil.rmtree(small, ignore_errors=True)

    def peak_check(case, result, label):
        peak = result[label][1]
        checks.append(("%s, %s: peak at most 16 MiB" % (case, label), peak <= 16.0,
                       "%.1f MiB" % peak))

    # Large members against cat of the same files into one file: 8 of 64 MiB, new and
    # replacing, and one of 1 GiB.
    for case, count, size, new_target in (("8 x 64 MiB", 8, 64 * MIB, 1.25),
                                          ("1 x 1 GiB", 1, 1024 * MIB, 1.3)):
        large = os.path.join(args.work, "large%d" % count)
        large_members(large, count, size, rng)
        cat = "cat %s > out.bin" % " ".join(os.path.join("game", "big%d.bin" % i)
                                            for i in range(count))
        result = versus(case, large, ("vek_packer", [packer, "game.QOR"], ["game.VEK"]),
                        ("cat", ["sh", "-c", cat], ["out.bin"]), new_target)
        peak_check(case, result, "vek_packer")
        if count == 8:
            result = versus(case, large, (REPACK, [packer, "game.QOR"], []),
                            ("cat && sync", ["sh", "-c", cat + " && sync out.bin"], []), 1.1)
            peak_check(case, result, REPACK)
        shutil.rmtree(large, ignore_errors=True)

    # Scaling: cost per member at 10,000 and at 50,000 small members.
    per_member = {}
    for count in (10000, 50000):
        folder = os.path.join(args.work, "scale%d" % count)
        small_members(folder, count, rng)
        result = compare(folder, [("vek_packer", [packer, "game.QOR"], ["game.VEK"])], args.runs)
        median, peak = result["vek_packer"]
        per_member[count] = median / count
        row("%dk x 0-4 KiB" % (count // 1000), "vek_packer", median, peak,
            "%.1f us/member" % (per_member[count] * 1e6))
        shutil.rmtree(folder, ignore_errors=True)
    growth = per_member[50000] / per_member[10000]
    checks.append(("cost per member 10k -> 50k grows at most 1.3x", growth <= 1.3, "%.2fx" % growth))

    print("\nvek_packer benchmark: %d cores, median of %d alternating runs after a warm-up\n"
          % (os.cpu_count(), args.runs))
    print("| data set | command | wall median | peak memory | ratio |")
    print("|---|---|---|---|---|")
    for case, label, median, peak, note in rows:
        print("| %s | %s | %.3f s | %.1f MiB | %s |" % (case, label, median, peak, note or ""))
    print()
    for text, ok, measured in checks:
        print("%s %s: %s" % ("PASS" if ok else "MISS", text, measured))
    if not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    if not all(ok for _, ok, _ in checks):
        sys.exit(1)


if __name__ == "__main__":
    main()
