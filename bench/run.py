#!/usr/bin/env python3
"""Benchmarks vek_packer against the floor, tar and cat on generated data sets.

Builds a Release binary and the floor program (bench/floor.c: the bare open, fstat, read,
close loop a packer can't do without, no console, the same archive bytes, which is checked),
generates its data sets in a scratch folder from a fixed seed, and times the commands side
by side: alternating, one warm-up round, then the median of --runs rounds, each ratio being
the median of the rounds' ratios (with their range). Prints wall-time medians, ratios and
peak memory (ru_maxrss of each run), and checks the targets:

- 20k small members, new archive, on four cores or more (where members are read on worker
  threads): console to /dev/null at most 0.5x the floor; on a terminal (a pty made by
  script(1), for both commands) at most 0.6x the floor; to a file, reported; members not in
  the page cache (evicted before every run of either tool with POSIX_FADV_DONTNEED on each
  file) at most 0.25x tar. On fewer cores: 0.9x, 1.0x and 0.3x;
- replacing an archive, which waits until the new one is on disk: 20k small members at most
  0.8x `tar ... && sync out.tar`, 8 x 64 MiB at most 1.1x `cat ... > out && sync out`; each
  such run comes after a journal commit (an fsync of a small file in the same folder), so
  that the disk work the previous command left is not counted;
- new archives of large members, which are on disk before the run says they are complete:
  8 x 64 MiB and one 1 GiB member at most 0.8x `cat ... > out && sync out`; beside
  them, reported, the ways a large member can be copied (bench/copy_choices.c: the system's
  copy, or read/write in pieces of 256 KiB to 4 MiB, each with the member's blocks reserved
  first or not), warm and, for 8 x 64 MiB, not cached;
- the 20k small members again with both commands pinned to four of the cores (where more
  are usable) and to two: at most 0.45x the floor to /dev/null and to a file and 0.55x on a
  terminal on four, 0.95x and 1.1x on two; on one core, reported;
- peak memory at most 16 MiB whatever the members' sizes; cost per member flat from 10k
  to 50k; at 200k members at most 64 bytes a member beyond the listing's own size (the peak
  less that of a run of one member, less the listing).

The cores are those the bench may use (its CPU affinity); the report says how many.

Exits with status 1 when a target is missed.

    python3 bench/run.py [--runs 9] [--work FOLDER] [--keep] [--wine]

With --wine it times only the Windows build under Wine on the 20k small members, against the
floor built for Windows with mingw-w64 (both under the same Wine server), and reports the
ratio without a goal: Wine's file layer is not Windows'.

Without --work, the data sets go into a new folder of their own in the system's temporary
folder, removed at the end (unless --keep).
"""
import argparse
import os
import random
import shlex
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
    floor = os.path.join(ROOT, "build-release", "bench_floor")
    subprocess.run(["cc", "-O2", "-o", floor, os.path.join(ROOT, "bench", "floor.c")], check=True)
    choices = os.path.join(ROOT, "build-release", "bench_copy_choices")
    subprocess.run(["cc", "-O2", "-o", choices, os.path.join(ROOT, "bench", "copy_choices.c")],
                   check=True)
    return os.path.join(ROOT, "build-release", "vek_packer"), floor, choices


def built_with_liburing():
    """Whether the release build found liburing: a build folder configured before it was
    installed keeps reading one member at a time on one core, and its figures say so."""
    with open(os.path.join(ROOT, "build-release", "CMakeCache.txt")) as cache:
        return "LIBURING_FOUND:INTERNAL=1\n" in cache.read()


def small_members(folder, count, rng):
    """`count` members of 0-4 KiB in 8 sub-folders; a QOR listing with Windows names and a
    tar list naming the same files."""
    names = []
    for i in range(count):
        sub = "d%02d" % (i % 8)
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
    # On disk before any run is timed: the first runs would otherwise share the disk and the
    # cores with the writing out of what was just generated.
    os.sync()


def evict(folder):
    """Drops the cached pages of every file below `folder` (no root needed)."""
    for where, _, files in os.walk(folder):
        for name in files:
            fd = os.open(os.path.join(where, name), os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


def commit_journal(folder):
    """Writes and fsyncs a small file in `folder`: the file system's journal commit then
    carries what earlier commands left to write, before the next timing starts."""
    path = os.path.join(folder, "journal.commit")
    with open(path, "wb") as out:
        out.write(b"x")
        out.flush()
        os.fsync(out.fileno())
    os.remove(path)


def run_once(command, folder, outputs, cold=False, console="null", settle=False, peak=False):
    """Wall seconds of one run, and with `peak` its peak MiB instead; outputs are removed
    first, outside the timing, with `cold` the inputs are evicted from the page cache first,
    and with `settle` the journal is committed first. `console`: "null" (/dev/null), "file" (a
    file in the work folder) or "pty" (the command runs under script(1), whose own output goes
    to /dev/null). The peak comes from /usr/bin/time, since a child forked from Python starts
    out with Python's own resident size and would report that instead; the timed runs are
    Python's own children, as a program between (time, a shell) adds its own start and end
    to the figure, about 15 ms here."""
    for name in outputs:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            os.remove(path)
    peak_file = os.path.join(os.path.dirname(folder), "peak.txt")
    if cold:
        os.sync()  # written pages must be clean to be dropped
        evict(folder)
    if settle:
        commit_journal(folder)
    timed = (["/usr/bin/time", "-f", "%M", "-o", peak_file] if peak else []) + command
    if console == "pty":
        timed = ["script", "-qec", " ".join(shlex.quote(word) for word in timed), "/dev/null"]
    target = os.path.join(os.path.dirname(folder), "console.txt") if console == "file" else os.devnull
    with open(target, "wb") as out:
        start = time.perf_counter()
        status = subprocess.call(timed, cwd=folder, stdout=out, stderr=subprocess.STDOUT)
        seconds = time.perf_counter() - start
    if status != 0:
        sys.exit("%s failed with status %d" % (" ".join(command), status))
    if not peak:
        return seconds
    with open(peak_file) as measured:
        return int(measured.read().split()[-1]) / 1024.0


def compare(folder, commands, runs, cold=False, console="null", settle=False):
    """commands: [(label, argv, outputs)]; alternates them round by round, then measures each
    one's peak in a run of its own. Returns each label's median seconds, peak MiB and its
    seconds round by round."""
    times = {label: [] for label, *_ in commands}
    for round_number in range(runs + 1):
        for label, argv, outputs in commands:
            seconds = run_once(argv, folder, outputs, cold, console, settle)
            if round_number > 0:  # round 0 warms the caches
                times[label].append(seconds)
    peaks = {label: run_once(argv, folder, outputs, cold, console, settle, peak=True)
             for label, argv, outputs in commands}
    return {label: (statistics.median(times[label]), peaks[label], times[label]) for label in times}


def wine_bench(args):
    subprocess.run(["cmake", "--preset", "windows"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "windows", "--target", "vek_packer"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    packer = os.path.join(ROOT, "build-windows", "vek_packer.exe")
    floor = os.path.join(ROOT, "build-windows", "bench_floor.exe")
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", floor,
                    os.path.join(ROOT, "bench", "floor.c")], check=True)
    os.environ["WINEDEBUG"] = "-all"
    os.environ.setdefault("WINEPREFIX", os.path.join(ROOT, "build-windows", "wine"))
    # One Wine server for every run, so that its start is not timed.
    server = subprocess.Popen(["wineserver", "-f", "-p"])
    try:
        subprocess.run(["wine", "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        work = args.work or tempfile.mkdtemp(prefix="vek_bench_")
        small = os.path.join(work, "small20k")
        small_members(small, 20000, random.Random(20261222))
        result = compare(small, [("vek_packer.exe", ["wine", packer, "game.QOR"], ["game.VEK"]),
                                 ("floor.exe", ["wine", floor, "game.QOR", "floor.VEK"],
                                  ["floor.VEK"])], args.runs)
        ratios = [a / b for a, b in zip(result["vek_packer.exe"][2], result["floor.exe"][2])]
        print("\nUnder Wine, %d cores, 20k x 0-4 KiB: vek_packer.exe %.3f s, floor.exe %.3f s, "
              "%.2fx the floor (%.2f-%.2f)" % (len(os.sched_getaffinity(0)),
                                               result["vek_packer.exe"][0], result["floor.exe"][0],
                                               statistics.median(ratios), min(ratios), max(ratios)))
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    finally:
        subprocess.run(["wineserver", "-k"])
        server.wait()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", help="the folder for the data sets (it is emptied first)")
    parser.add_argument("--keep", action="store_true", help="keep the generated data")
    parser.add_argument("--wine", action="store_true", help="time the Windows build under Wine")
    args = parser.parse_args()
    if args.wine:
        return wine_bench(args)
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs /usr/bin/time for peak memory (Debian: apt-get install time)")
    packer, floor, choices = build_release()
    if args.work:
        shutil.rmtree(args.work, ignore_errors=True)
    else:
        args.work = tempfile.mkdtemp(prefix="vek_bench_")
    rng = random.Random(20261222)
    rows, checks = [], []
    cores = len(os.sched_getaffinity(0))
    many_cores = cores >= 4
    targets = (0.5, 0.6, 0.25) if many_cores else (0.9, 1.0, 0.3)

    def row(case, label, median, peak, ratio_to=None):
        rows.append((case, label, median, peak, ratio_to))

    def versus(case, folder, ours, theirs, target, cold=False, console="null", settle=False):
        """Times `ours` against `theirs`, each (label, argv, outputs), adds both rows and the
        check that ours takes at most `target` times theirs (None: only reported); the ratio
        is the median of the rounds' ratios. Returns the timings."""
        result = compare(folder, [ours, theirs], args.runs, cold, console, settle)
        ratios = [a / b for a, b in zip(result[ours[0]][2], result[theirs[0]][2])]
        ratio = statistics.median(ratios)
        row(case, ours[0], *result[ours[0]][:2],
            "%.2fx %s (%.2f-%.2f)" % (ratio, theirs[0], min(ratios), max(ratios)))
        row(case, theirs[0], *result[theirs[0]][:2])
        if target is not None:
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
    new = ("vek_packer", [packer, "game.QOR"], ["game.VEK"])
    bare = ("floor", [floor, "game.QOR", "floor.VEK"], ["floor.VEK"])
    run_once(new[1], small, new[2])
    run_once(bare[1], small, bare[2])
    with open(os.path.join(small, "game.VEK"), "rb") as a, open(os.path.join(small, "floor.VEK"), "rb") as b:
        same = a.read() == b.read()
    checks.append(("%s: the floor writes the very archive vek_packer writes" % case, same,
                   "same bytes" if same else "different bytes"))
    versus(case, small, new, bare, targets[0])
    versus(case, small, ("vek_packer, console to a file",) + new[1:], bare, None, console="file")
    versus(case, small, ("vek_packer, console on a terminal",) + new[1:], ("floor, under script",) + bare[1:],
           targets[1], console="pty")
    versus(case, small, ("vek_packer, not cached", [packer, "game.QOR"], ["game.VEK"]),
           ("tar -cf, not cached", tar, ["out.tar"]), targets[2], cold=True)
    versus(case, small, (REPACK, [packer, "game.QOR"], []),
           ("tar && sync", ["sh", "-c", " ".join(tar) + " && sync out.tar"], []), 0.8, settle=True)

    # The same on four and on two of those cores (the first of them), both commands pinned;
    # one core reported.
    usable = sorted(os.sched_getaffinity(0))
    for count, goals in ((4, (0.45, 0.45, 0.55)), (2, (0.95, 0.95, 1.1)), (1, (None,) * 3)):
        if cores < count or (count == 4 and cores == 4):
            continue
        pin = ["taskset", "-c", ",".join(str(cpu) for cpu in usable[:count])]
        pinned = "%s, %d core%s" % (case, count, "s" if count > 1 else "")
        ours = ("vek_packer", pin + new[1], new[2])
        theirs = ("floor", pin + bare[1], bare[2])
        versus(pinned, small, ours, theirs, goals[0])
        versus(pinned, small, ("vek_packer, console to a file",) + ours[1:], theirs, goals[1],
               console="file")
        versus(pinned, small, ("vek_packer, console on a terminal",) + ours[1:],
               ("floor, under script",) + theirs[1:], goals[2], console="pty")
    shutil.rmtree(small, ignore_errors=True)

    def copy_choices(case, folder, count, cold=False):
        """The ways to copy large members (bench/copy_choices.c) side by side against cat,
        reported only: what vek_packer's copy was chosen from."""
        files = [os.path.join("game", "big%d.bin" % i) for i in range(count)]
        cat = ("cat", ["sh", "-c", "cat %s > out.bin" % " ".join(files)], ["out.bin"])
        ways = [("system's copy", ["system"]), ("256 KiB pieces", ["256"]),
                ("1 MiB pieces", ["1024"]), ("4 MiB pieces", ["4096"])]
        commands = [cat]
        for label, way in ways:
            for reserve in ([], ["reserve"]):
                commands.append((label + (", reserved first" if reserve else ""),
                                 [choices, "choice.bin"] + way + reserve + files,
                                 ["choice.bin"]))
        result = compare(folder, commands, args.runs, cold)
        title = "%s, copy choices%s" % (case, ", not cached" if cold else "")
        for label, *_ in commands[1:]:
            ratios = [a / b for a, b in zip(result[label][2], result["cat"][2])]
            row(title, label, *result[label][:2], "%.2fx cat (%.2f-%.2f)" % (
                statistics.median(ratios), min(ratios), max(ratios)))
        row(title, "cat", *result["cat"][:2])

    def peak_check(case, result, label):
        peak = result[label][1]
        checks.append(("%s, %s: peak at most 16 MiB" % (case, label), peak <= 16.0,
                       "%.1f MiB" % peak))

    # Large members against cat of the same files into one file, and sync: 8 of 64 MiB, new and
    # replacing, and one of 1 GiB.
    for case, count, size, new_target in (("8 x 64 MiB", 8, 64 * MIB, 0.8),
                                          ("1 x 1 GiB", 1, 1024 * MIB, 0.8)):
        large = os.path.join(args.work, "large%d" % count)
        large_members(large, count, size, rng)
        cat = "cat %s > out.bin" % " ".join(os.path.join("game", "big%d.bin" % i)
                                            for i in range(count))
        # A new archive is on disk before the run says it is complete: against cat and sync.
        result = versus(case, large, ("vek_packer", [packer, "game.QOR"], ["game.VEK"]),
                        ("cat && sync", ["sh", "-c", cat + " && sync out.bin"], ["out.bin"]),
                        new_target, settle=True)
        peak_check(case, result, "vek_packer")
        copy_choices(case, large, count)
        if count == 8:
            copy_choices(case, large, count, cold=True)
            result = versus(case, large, (REPACK, [packer, "game.QOR"], []),
                            ("cat && sync", ["sh", "-c", cat + " && sync out.bin"], []), 1.1,
                            settle=True)
            peak_check(case, result, REPACK)
        shutil.rmtree(large, ignore_errors=True)

    # Scaling: cost per member at 10,000 and at 50,000 small members.
    per_member = {}
    for count in (10000, 50000):
        folder = os.path.join(args.work, "scale%d" % count)
        small_members(folder, count, rng)
        result = compare(folder, [("vek_packer", [packer, "game.QOR"], ["game.VEK"])], args.runs)
        median, peak, _ = result["vek_packer"]
        per_member[count] = median / count
        row("%dk x 0-4 KiB" % (count // 1000), "vek_packer", median, peak,
            "%.1f us/member" % (per_member[count] * 1e6))
        shutil.rmtree(folder, ignore_errors=True)
    growth = per_member[50000] / per_member[10000]
    checks.append(("cost per member 10k -> 50k grows at most 1.3x", growth <= 1.3, "%.2fx" % growth))

    # Memory a member: 200,000 members of 0-99 bytes, against a run of one member.
    many = os.path.join(args.work, "many200k")
    names = []
    for i in range(200000):
        name = "d%02d/f%06d.bin" % (i % 64, i)
        path = os.path.join(many, "game", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(b"m" * (i % 100))
        names.append(name)
    write_lists(many, names)
    one = os.path.join(args.work, "one")
    os.makedirs(os.path.join(one, "game"))
    with open(os.path.join(one, "game", "a.bin"), "wb") as out:
        out.write(b"a")
    write_lists(one, ["a.bin"])
    one_peak = run_once([packer, "game.QOR"], one, ["game.VEK"], peak=True)
    result = compare(many, [("vek_packer", [packer, "game.QOR"], ["game.VEK"])], 3)
    median, peak, _ = result["vek_packer"]
    listing_mib = os.path.getsize(os.path.join(many, "game.QOR")) / MIB
    per = (peak - one_peak - listing_mib) * MIB / 200000
    row("200k x 0-99 B", "vek_packer", median, peak,
        "%.0f bytes/member beyond the listing (%.1f MiB)" % (per, listing_mib))
    checks.append(("200k members: at most 64 bytes a member beyond the listing", per <= 64,
                   "%.0f bytes" % per))
    shutil.rmtree(many, ignore_errors=True)
    shutil.rmtree(one, ignore_errors=True)

    print("\nvek_packer benchmark: %d cores, median of %d alternating runs after a warm-up%s\n"
          % (cores, args.runs, "" if built_with_liburing() else
             "; built without liburing (one core reads one member at a time: install "
             "liburing-dev and remove build-release/CMakeCache.txt)"))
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
