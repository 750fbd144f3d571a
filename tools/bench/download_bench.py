#!/usr/bin/python3
"""Download benchmark: the launcher's HTTP client (calvenor_fetch) against curl, both fetching the
same files from a local nginx in the same run.

    python3 tools/bench/download_bench.py

Needs the native and win64 builds of calvenor_fetch (it builds nothing). Measures
  * one 1 GiB file: throughput of curl, the native client and the win64 client under wine64;
  * 500 files of 4 KiB, each on a new connection: total time of the same three;
  * peak memory (max RSS) of the native client for the 1 GiB file and a 64 MiB file.
Each figure is the median of 3 runs. The wine figures are the whole wine64 run minus the median
of a run of calvenor_fetch.exe with no address (process and Wine start-up), all in one prefix
made once. Data lives in a temporary folder on the local disk and is removed at the end, as is
the nginx server, also after a failure.
"""

import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TREE, "tests", "support"))
sys.path.insert(0, os.path.join(TREE, "tests", "e2e"))

from local_nginx import LocalNginx  # noqa: E402
import winerig  # noqa: E402

NATIVE_FETCH = os.path.join(TREE, "build", "native", "tools", "bench", "calvenor_fetch")
WINE_FETCH = os.path.join(TREE, "build", "win64", "tools", "bench", "calvenor_fetch.exe")
WINE_TEMPLATE = os.path.join(TREE, "build", "win64", "wine-template")

GIB = 1024 ** 3
MIB = 1024 ** 2
BIG_SIZE = GIB
MID_SIZE = 64 * MIB
SMALL_SIZE = 4096
SMALL_COUNT = 500
RUNS = 3
# Source data, one download target at a time and some room to spare.
DISK_NEEDED = BIG_SIZE * 2 + MID_SIZE + 512 * MIB

TARGET_NATIVE_BIG = 0.95
TARGET_WINE_BIG = 0.80
TARGET_SMALL_TIME = 1.20

# stub_status counts accepted connections, so the 500-file runs can prove one connection a file.
SERVER_BLOCK = "        location = /status { stub_status; }\n"


def fail(message):
    raise SystemExit("download_bench: " + message)


def check_programs():
    missing = [p for p in (NATIVE_FETCH, WINE_FETCH) if not os.path.isfile(p)]
    if missing:
        fail("missing %s\nbuild them first:\n"
             "  cmake --preset native && cmake --build --preset native -j2 --target calvenor_fetch\n"
             "  cmake --preset win64 && cmake --build --preset win64 -j2 --target calvenor_fetch"
             % ", ".join(missing))


def make_file(path, size, seed):
    """Writes `size` pseudo-random bytes and returns their SHA-256."""
    generator = random.Random(seed)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            block = generator.randbytes(min(left, 8 * MIB))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(8 * MIB):
            digest.update(block)
    return digest.hexdigest()


class Runner:
    """Runs a program to its end and returns its wall time; stderr is kept in a file (Wine's
    helper processes would hold a pipe open) and shown when the program fails."""

    def __init__(self, work):
        self.work = work
        self.errors = os.path.join(work, "stderr.txt")

    def measure(self, start):
        with open(self.errors, "wb") as errors:
            began = time.perf_counter()
            process = start(errors)
            code = process.wait()
            elapsed = time.perf_counter() - began
        if code != 0:
            with open(self.errors, "rb") as f:
                fail("%s exited with %d: %s" % (process.args, code,
                                                f.read().decode(errors="replace").strip()))
        return elapsed

    def native(self, argv):
        return self.measure(lambda errors: subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors))

    def peak_memory(self, argv):
        """Max RSS in bytes, from /usr/bin/time: a small parent, so the figure is the program's
        own (a child forked from this Python process would start from Python's high-water mark)."""
        report = os.path.join(self.work, "rss.txt")
        self.native(["/usr/bin/time", "-f", "%M", "-o", report] + argv)
        with open(report) as f:
            return int(f.read().split()[-1]) * 1024


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


class Bench:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "root")
        self.out = os.path.join(work, "out")
        os.makedirs(os.path.join(self.root, "small"))
        self.runner = Runner(work)
        self.nginx = None
        self.rig = None

    def prepare(self):
        print("making data in %s ..." % self.work, flush=True)
        self.big_sha = make_file(os.path.join(self.root, "big.bin"), BIG_SIZE, 1)
        make_file(os.path.join(self.root, "mid.bin"), MID_SIZE, 2)
        generator = random.Random(3)
        self.small = []
        for i in range(SMALL_COUNT):
            name = "f%03d.bin" % i
            data = generator.randbytes(SMALL_SIZE)
            with open(os.path.join(self.root, "small", name), "wb") as f:
                f.write(data)
            self.small.append((name, data))
        self.nginx = LocalNginx(self.root, os.path.join(self.work, "nginx"), SERVER_BLOCK)
        self.base = "http://%s/" % self.nginx.host
        self.small_urls = [self.base + "small/" + name for name, _ in self.small]
        print("starting the wine prefix ...", flush=True)
        self.rig = winerig.Rig(winerig.ensure_template(WINE_TEMPLATE))
        # The first program of a prefix also starts Wine's services: not part of any figure.
        self.wine([])

    def close(self):
        if self.rig:
            self.rig.close()
        if self.nginx:
            self.nginx.close()

    def accepted(self):
        with urllib.request.urlopen(self.base + "status", timeout=10) as reply:
            lines = reply.read().decode().splitlines()
        accepts, _, requests = (int(n) for n in lines[2].split())
        return accepts, requests

    def fresh_out(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        return self.out

    def wine(self, args):
        return self.runner.measure(lambda errors: self.rig.start(
            WINE_FETCH, [wine_path(self.out)] + args, stdout=subprocess.DEVNULL,
            stderr=errors).popen)

    # Each client fetches a list of addresses into self.out; curl on one connection per file.
    def curl(self, urls):
        argv = ["curl", "-s", "-f", "-H", "Connection: close", "--output-dir", self.out,
                "--remote-name-all"] + urls
        return self.runner.native(argv)

    def native(self, urls):
        return self.runner.native([NATIVE_FETCH, self.out] + urls)

    def check_big(self, with_hash):
        path = os.path.join(self.out, "big.bin")
        if os.path.getsize(path) != BIG_SIZE:
            fail("big.bin has %d bytes" % os.path.getsize(path))
        if with_hash and sha256_of(path) != self.big_sha:
            fail("big.bin differs from the served file")

    def check_small(self):
        for name, data in self.small:
            with open(os.path.join(self.out, name), "rb") as f:
                if f.read() != data:
                    fail("small file %s differs from the served file" % name)

    def run(self):
        clients = {"curl": self.curl, "native": self.native, "wine": self.wine}
        big = {name: [] for name in clients}
        small = {name: [] for name in clients}
        connections = {name: [] for name in clients}
        wine_start = []
        for run in range(RUNS):
            print("run %d of %d ..." % (run + 1, RUNS), flush=True)
            self.fresh_out()
            wine_start.append(self.wine([]))
            for name, fetch in clients.items():
                self.fresh_out()
                big[name].append(fetch([self.base + "big.bin"]))
                self.check_big(with_hash=run == 0)
                self.fresh_out()
                before = self.accepted()
                small[name].append(fetch(self.small_urls))
                after = self.accepted()
                self.check_small()
                # The status request itself is one more connection and request.
                connections[name].append((after[0] - before[0] - 1, after[1] - before[1] - 1))
        big_rss, mid_rss = [], []
        for _ in range(RUNS):
            for name, sizes in (("big.bin", big_rss), ("mid.bin", mid_rss)):
                self.fresh_out()
                sizes.append(self.runner.peak_memory([NATIVE_FETCH, self.out, self.base + name]))
        shutil.rmtree(self.out, ignore_errors=True)
        return big, small, connections, big_rss, mid_rss, wine_start


def verdict(ratio, target, higher_is_better):
    ok = ratio >= target if higher_is_better else ratio <= target
    return "%s target %s %.2f" % ("met, " if ok else "MISSED,", ">=" if higher_is_better else "<=",
                                  target)


def report(big, small, connections, big_rss, mid_rss, wine_start):
    start = statistics.median(wine_start)
    big_time = {name: statistics.median(times) for name, times in big.items()}
    small_time = {name: statistics.median(times) for name, times in small.items()}
    big_time["wine"] -= start
    small_time["wine"] -= start
    rate = {name: BIG_SIZE / seconds / 1e6 for name, seconds in big_time.items()}

    print()
    print("Medians of %d runs; MB = 10^6 bytes. Wine figures: whole wine64 run minus %.3f s, the"
          % (RUNS, start))
    print("median run of calvenor_fetch.exe with no address (start-up), all in one prefix.")
    print()
    print("1 GiB file, one connection      throughput    vs curl")
    print("  curl -s --remote-name-all   %8.0f MB/s" % rate["curl"])
    for name, target in (("native", TARGET_NATIVE_BIG), ("wine", TARGET_WINE_BIG)):
        ratio = rate[name] / rate["curl"]
        print("  calvenor_fetch %-7s      %8.0f MB/s    %.2fx  (%s)" % (
            name, rate[name], ratio, verdict(ratio, target, True)))
    print("  runs (s): " + "; ".join("%s %s" % (n, ", ".join("%.2f" % t for t in times))
                                     for n, times in big.items()))
    print()
    print("%d files of %d bytes, one connection each   time    vs curl" % (SMALL_COUNT,
                                                                          SMALL_SIZE))
    print("  curl, one process, Connection: close %7.3f s" % small_time["curl"])
    for name in ("native", "wine"):
        ratio = small_time[name] / small_time["curl"]
        print("  calvenor_fetch %-7s              %7.3f s   %.2fx  (%s)" % (
            name, small_time[name], ratio, verdict(ratio, TARGET_SMALL_TIME, False)))
    print("  runs (s): " + "; ".join("%s %s" % (n, ", ".join("%.3f" % t for t in times))
                                     for n, times in small.items()))
    print("  connections/requests nginx saw in each run: " + "; ".join(
        "%s %s" % (n, ", ".join("%d/%d" % c for c in counts)) for n, counts in connections.items()))
    print()
    print("Peak memory (max RSS, /usr/bin/time, most of %d runs) of the native client" % RUNS)
    print("  64 MiB file  %8.1f MiB" % (max(mid_rss) / MIB))
    print("  1 GiB file   %8.1f MiB" % (max(big_rss) / MIB))
    bad = [n for n, counts in connections.items()
           if any(c != (SMALL_COUNT, SMALL_COUNT) for c in counts)]
    if bad:
        fail("not one connection per file for: " + ", ".join(bad))


def main():
    check_programs()
    temp_root = tempfile.gettempdir()
    free = shutil.disk_usage(temp_root).free
    if free < DISK_NEEDED:
        fail("%s has %.1f GiB free; the benchmark needs %.1f GiB" % (
            temp_root, free / GIB, DISK_NEEDED / GIB))
    work = tempfile.mkdtemp(prefix="calvenor-bench-", dir=temp_root)
    bench = Bench(work)
    try:
        bench.prepare()
        results = bench.run()
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    report(*results)


if __name__ == "__main__":
    main()
